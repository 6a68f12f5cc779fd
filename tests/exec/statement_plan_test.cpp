// Statement roots: cursor moves against a vector model, row status, sub-plans (exists,
// scalar, the result cache) and the positioned-change checks.
#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec/exec_registry.h"
#include "exec/plan_services.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/client_channel.h"
#include "values/expr_node.h"

namespace statement_plan_test {

// A scrollable input over rows 1..n: its output node holds the current row number, and the
// rows in `deleted` are reported through its table instance's lock record as deleted since
// they were read.
class RowsInput final : public PlanIterator {
 public:
  // Read at every move and not saved at open, so a test can change it to give the next run another
  // number of rows.
  int32_t n = 0;
  int32_t k = 0;  // 0 before the first row, n + 1 after the last
  std::set<int32_t> deleted;
  TableInstance instance;
  // One node, rewritten in place at each move. The plan's result column is this same node, so the
  // current row is visible there without a copy.
  ExprNode* value = nullptr;
  // A fetch targets rows from 1 up, so -1 switches the failure off.
  int fail_at_row = -1;  // a fetch landing on this row fails

  // Built in a plan heap block because the input is handed to a plan, and destroying that plan is
  // the tests' only cleanup for it.
  static RowsInput* make(int32_t rows) {
    void* block = plan_alloc(sizeof(RowsInput), nullptr, HEAP_TAG_PLAN_TABLE_SCAN);
    auto* in = new (block) RowsInput();
    in->n = rows;
    in->value = g_default_expr_builder.new_literal_int(0, TYPE_INT, 0);
    return in;
  }
  ~RowsInput() override { expr_free(value); }

  TableInstance* scanned_instance() override { return &instance; }
  // Opening stands outside the rows, before the first or after the last by direction, so the first
  // fetch lands on an end row.
  int do_open(int d) override { return place(d == IT_FORWARD ? 0 : n + 1); }
  int do_rewind(int d) override { return place(d == IT_FORWARD ? 0 : n + 1); }
  // Moves one row. Running off an end parks the scan just outside it, so a fetch the other way
  // returns the end row: with 3 rows, a forward fetch from 3 parks at 4 and a backward one gives 3
  // again.
  int do_next(int d) override {
    const int32_t to = k + (d == IT_FORWARD ? 1 : -1);
    if (to < 1) return place(0), IT_NO_ROW;
    if (to > n) return place(n + 1), IT_NO_ROW;
    // The position stays where it was and no error number is recorded, which the failed-move test
    // relies on.
    if (to == fail_at_row) return IT_ERROR;
    place(to);
    return IT_OK;
  }
  // Does not go through place(), so the lock flags are not worked out again. A test that deletes
  // the current row must set the flag itself.
  int do_refetch(int) override { return k >= 1 && k <= n ? IT_OK : IT_NO_ROW; }
  int do_close() override { return IT_OK; }

 private:
  // Every change of position comes through here, which keeps the row number, the output node and
  // the deleted mark in step.
  int place(int32_t to) {
    k = to;
    value->value.i64 = 0;
    value->value.i32 = to;
    instance.row_lock.lock.flags = deleted.count(to) != 0 ? ROWLOCK_DELETED_MARK : 0;
    return IT_OK;
  }
};

// The caller destroys only the plan; the input belongs to it from here on.
StatementPlan* make_plan(RowsInput* input) {
  NodeSpec shape;
  StatementPlan* plan = StatementPlan::create(&shape);
  plan->set_input(input);
  plan->add_result_column(input->value, nullptr);
  return plan;
}

// The model: row index k (0 before the first, n + 1 after the last) and the end the
// position counts from.
struct CursorModel {
  int32_t n;
  std::set<int32_t> deleted;
  int32_t k = 0;
  // Positive when the position counts from the start, negative when it counts from the end. Only
  // an absolute move changes it.
  int origin = 1;

  // From the start, standing before the first row is position 1. From the end, standing after the
  // last row is -1, so with 5 rows the last one is -(5 + 2 - 5) = -2.
  int32_t position() const { return origin > 0 ? k + 1 : -(n + 2 - k); }
  int status() const { return deleted.count(k) != 0 ? CURSOR_ROW_DELETED : CURSOR_ROW; }
  // Moves m rows and sets *out to the part of the move that went beyond the range, with the sign
  // of the direction. A move of 0 reports the current row again.
  int relative(int32_t m, int32_t* out) {
    *out = 0;
    if (m == 0) return k == 0 || k == n + 1 ? CURSOR_NO_ROW : status();
    // Computed in 64 bits, because a position plus INT32_MAX does not fit in 32.
    const int64_t t = int64_t(k) + m;
    if (t >= 1 && t <= n) {
      k = int32_t(t);
      return status();
    }
    // With 5 rows, a move of 3 from row 4 aims at 7. Standing after the last row is 6, so one row
    // is left over.
    if (t > n) {
      k = n + 1;
      *out = int32_t(t - (n + 1));
    } else {
      k = 0;
      *out = int32_t(t);  // negative: the rows not moved backward
    }
    return CURSOR_NO_ROW;
  }
  // The sign picks the end to start from and the rest is a relative move: -1 over 5 rows starts at
  // 6 and lands on row 5. Zero stops before the first row.
  int absolute(int32_t m, int32_t* out) {
    origin = m >= 0 ? 1 : -1;
    k = m >= 0 ? 0 : n + 1;
    *out = 0;
    if (m == 0) return CURSOR_NO_ROW;
    return relative(m, out);
  }
};

TEST(StatementPlanTest, CursorMovesFollowTheVectorModel) {
  // The fixed seed makes a failing move repeatable.
  std::mt19937 rng(4711);
  for (int32_t rows = 0; rows <= 50; ++rows) {
    for (int round = 0; round < 4; ++round) {
      RowsInput* input = RowsInput::make(rows);
      CursorModel model{rows, {}};
      for (int32_t r = 1; r <= rows; ++r) {
        // The same draw marks the row in the input and in the model, so both agree on which rows
        // are deleted.
        if (rng() % 5 == 0) {
          input->deleted.insert(r);
          model.deleted.insert(r);
        }
      }
      StatementPlan* plan = make_plan(input);
      err_clear();
      ASSERT_EQ(plan->open_cursor(), 1);
      EXPECT_EQ(plan->position(), 1);
      // Steps reach three rows past the range in either direction, so overshoot and its leftover
      // count are covered.
      std::uniform_int_distribution<int32_t> step(-rows - 3, rows + 3);
      for (int move = 0; move < 60; ++move) {
        const bool absolute = rng() % 3 == 0;
        const int32_t m = rng() % 7 == 0 ? 0 : step(rng);
        // Both start from a value the model always overwrites, so a move that fails to set its
        // output is noticed.
        int32_t got_out = 99, want_out = 99;
        const int got = absolute ? plan->move_absolute(m, &got_out) : plan->move_relative(m, &got_out);
        const int want = absolute ? model.absolute(m, &want_out) : model.relative(m, &want_out);
        SCOPED_TRACE("rows " + std::to_string(rows) + " move " + std::to_string(move) +
                     (absolute ? " absolute " : " relative ") + std::to_string(m));
        ASSERT_EQ(got, want);
        ASSERT_EQ(cursor_status_row(got), cursor_status_row(want));
        ASSERT_EQ(got_out, want_out);
        ASSERT_EQ(plan->position(), model.position());
        ASSERT_EQ(plan->on_row(), model.k >= 1 && model.k <= rows);
        if (plan->on_row()) {
          // Checks that the input itself stands on the row, not only that the plan's own count is
          // right.
          ASSERT_EQ(input->k, model.k);
          ASSERT_EQ(plan->row_status(), model.status());
        }
      }
      EXPECT_EQ(plan->close_cursor(), 1);
      EXPECT_EQ(plan->state(), IT_STATE_CLOSED);
      plan->destroy(1);
    }
  }
  EXPECT_FALSE(err_pending());
}

TEST(StatementPlanTest, MoveEdgeCasesAndStatusRows) {
  err_clear();
  RowsInput* input = RowsInput::make(5);
  StatementPlan* plan = make_plan(input);
  ASSERT_EQ(plan->open_cursor(), 1);
  int32_t out = 0;
  // Two rows left (the current one and one more): a move of 3 leaves one row not moved.
  EXPECT_EQ(plan->move_absolute(4, &out), CURSOR_ROW);
  // From row 4, one step reaches row 5 and the next leaves the range; the third is the one not
  // moved.
  EXPECT_EQ(plan->move_relative(3, &out), CURSOR_NO_ROW);
  EXPECT_EQ(out, 1);
  // From after the last row a move of +1 moves no row.
  EXPECT_EQ(plan->move_relative(1, &out), CURSOR_NO_ROW);
  EXPECT_EQ(out, 1);
  // Absolute -1 is the last row, counted from the end; absolute 0 is no row.
  EXPECT_EQ(plan->move_absolute(-1, &out), CURSOR_ROW);
  EXPECT_EQ(input->k, 5);
  // Counted from the end, -1 is the place after the last row, so row 5 is -2.
  EXPECT_EQ(plan->position(), -2);
  EXPECT_EQ(plan->move_absolute(0, &out), CURSOR_NO_ROW);
  EXPECT_EQ(out, 0);
  EXPECT_FALSE(plan->on_row());
  // Status rows of the four move results.
  EXPECT_EQ(cursor_status_row(CURSOR_ROW), 473);
  EXPECT_EQ(cursor_status_row(CURSOR_ROW_UPDATED), 478);
  EXPECT_EQ(cursor_status_row(CURSOR_ROW_DELETED), 363);
  EXPECT_EQ(cursor_status_row(CURSOR_NO_ROW), 474);
  // The widest moves: every row of the range is counted, none overflows.
  EXPECT_EQ(plan->move_absolute(INT32_MIN, &out), CURSOR_NO_ROW);
  // The move starts after the last row, at 6, and needs 6 steps to get before the first. Those are
  // taken off the count.
  EXPECT_EQ(out, INT32_MIN + 6);
  EXPECT_EQ(plan->move_relative(INT32_MIN, &out), CURSOR_NO_ROW);  // from before the first row
  // Already before the first row, so no step is used up and the whole count comes back.
  EXPECT_EQ(out, INT32_MIN);
  EXPECT_EQ(plan->move_absolute(INT32_MAX, &out), CURSOR_NO_ROW);
  // From before the first row it takes 6 steps to pass all 5 rows.
  EXPECT_EQ(out, INT32_MAX - 6);
  EXPECT_EQ(plan->move_relative(INT32_MAX, &out), CURSOR_NO_ROW);  // from after the last row
  EXPECT_EQ(out, INT32_MAX);
  // The refresh re-reads the row in place.
  EXPECT_EQ(plan->move_absolute(2, &out), CURSOR_ROW);
  input->deleted.insert(2);
  // The refresh refetches in place, so the lock flag is set by hand; adding the row to the set
  // alone would not be seen.
  input->instance.row_lock.lock.flags = ROWLOCK_DELETED_MARK;
  EXPECT_EQ(plan->refresh_current(), CURSOR_ROW_DELETED);
  EXPECT_EQ(plan->move_relative(0, &out), CURSOR_ROW_DELETED);
  // A row the table reports changed counts as deleted too.
  struct Hooks final : PlanStatementHooks {
    RowsInput* input = nullptr;
    // Only row 4 is reported as changed, so the step from 2 to 3 is normal and the next one counts
    // as deleted.
    bool row_changed(TableInstance*) override { return input->k == 4; }
  } hooks;
  hooks.input = input;
  plan_set_statement_hooks(&hooks);
  EXPECT_EQ(plan->move_relative(1, &out), CURSOR_ROW);
  EXPECT_EQ(plan->move_relative(1, &out), CURSOR_ROW_DELETED);
  // The hooks object is local, so it is uninstalled before it goes out of scope.
  plan_set_statement_hooks(nullptr);
  plan->destroy(1);
}

TEST(StatementPlanTest, AFailedMoveClosesThePlanAndLaterMovesRaise28) {
  err_clear();
  RowsInput* input = RowsInput::make(5);
  input->fail_at_row = 3;
  StatementPlan* plan = make_plan(input);
  ASSERT_EQ(plan->open_cursor(), 1);
  int32_t out = 0;
  // Rows 1 and 2 are passed and the fetch of row 3 fails in the middle of the move.
  EXPECT_EQ(plan->move_relative(4, &out), CURSOR_FAILED);
  EXPECT_EQ(plan->state(), IT_STATE_FAILED);
  EXPECT_EQ(input->state(), IT_STATE_FAILED);
  // No error was recorded by the failing node: the next move reports the failed cursor.
  EXPECT_EQ(plan->move_relative(1, &out), CURSOR_FAILED);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_CURSOR_FAILED));
  // With an error pending nothing moves.
  EXPECT_EQ(plan->move_absolute(1, &out), CURSOR_FAILED);
  err_clear();
  // Closing still succeeds after a failure, once the pending error has been cleared.
  EXPECT_EQ(plan->close_cursor(), 1);
  plan->destroy(1);
}

TEST(StatementPlanTest, ScalarSubPlanWithTwoRowsRaises374) {
  // An error number of 473 stands for no error in these cases. No row gives NULL, one row gives
  // its value, and a second row is an error.
  struct Case {
    int32_t rows;
    bool want_null;
    int32_t want_value;
    uint32_t want_error;
  };
  const Case cases[] = {{0, true, 0, 473}, {1, false, 1, 473}, {2, false, 1, ERR_SUBQUERY_MANY_ROWS}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rows " + std::to_string(c.rows));
    err_clear();
    RowsInput* input = RowsInput::make(c.rows);
    StatementPlan* plan = make_plan(input);
    // No row has the value -7, so a target that was never filled cannot pass the check.
    ExprNode* target = g_default_expr_builder.new_literal_int(-7, TYPE_INT, 0);
    plan->evaluate_scalar(target);
    EXPECT_EQ(err_current_number(), c.want_error);
    if (c.want_error == 473) {
      EXPECT_EQ((target->flags & EXPR_NULL) != 0, c.want_null);
      if (!c.want_null) {
        EXPECT_EQ(target->value.i32, c.want_value);
      }
    }
    // The plan is closed afterwards in the error case too, which allows the second evaluation
    // below.
    EXPECT_EQ(plan->state(), IT_STATE_CLOSED);
    err_clear();
    // Through the expression side: the plan fills a value node.
    plan->value(target);
    EXPECT_EQ(err_current_number(), c.want_error);
    err_clear();
    expr_free(target);
    plan->destroy(1);
  }
}

// A truth cache keyed by the first correlation parameter's value.
class TestTruthCache final : public SubqueryCache {
 public:
  NodeList* parameters = nullptr;
  std::vector<std::pair<int32_t, bool>> answers;
  int hits = 0, resets = 0;
  static int made;

  // Answers 0 for an unknown key, 2 for a stored true and 3 for a stored false. The key is read
  // from the parameter node at the call, so the outer value must be in place by then.
  int lookup_truth() override {
    const int32_t key = parameters->first->item->value.i32;
    for (auto& a : answers) {
      if (a.first == key) return ++hits, a.second ? 2 : 3;
    }
    return 0;
  }
  void store_truth(bool answer) override { answers.push_back({parameters->first->item->value.i32, answer}); }
  // Only exists answers are cached; a scalar value is always reported as missing.
  bool lookup_value(ExprNode*) override { return false; }
  void store_value(const ExprNode*) override {}
  void reset() override {
    ++resets;
    answers.clear();
  }
};
int TestTruthCache::made = 0;

SubqueryCache* make_test_cache(StatementPlan*, NodeList* parameters, ExprNode*) {
  // The cache sits in a plan heap block because the sub-plan that uses it also destroys it.
  void* block = plan_alloc(sizeof(TestTruthCache), nullptr, HEAP_TAG_PLAN_TRUTH_CACHE);
  auto* cache = new (block) TestTruthCache();
  cache->parameters = parameters;
  ++TestTruthCache::made;
  return cache;
}

TEST(StatementPlanTest, ExistsOfACorrelatedSubPlanIsAnsweredFromTheCacheTheSecondTime) {
  err_clear();
  plan_set_result_cache_maker(make_test_cache);
  RowsInput* outer_input = RowsInput::make(1);
  StatementPlan* outer = make_plan(outer_input);
  RowsInput* input = RowsInput::make(3);
  StatementPlan* sub = make_plan(input);
  ExprNode* parameter = g_default_expr_builder.new_literal_int(0, TYPE_INT, 0);
  ASSERT_TRUE(sub->add_correlation_parameter(parameter));
  outer->set_sub_plans(sub);
  EXPECT_EQ(sub->owning_plan(), outer);
  EXPECT_EQ(sub->sub_plan_number(), 1u);
  sub->attach_result_cache();
  auto* cache = static_cast<TestTruthCache*>(sub->result_cache());
  ASSERT_NE(cache, nullptr);

  ExprNode* outer_value = g_default_expr_builder.new_literal_int(10, TYPE_INT, 0);
  // Outer values in the order of the correlation parameters. The evaluation puts each into its
  // parameter, which is how 10 gets there below.
  ExprNode* const row[1] = {outer_value};
  EXPECT_TRUE(sub->evaluate_exists(row));
  EXPECT_EQ(cache->hits, 0);
  EXPECT_EQ(parameter->value.i32, 10);
  EXPECT_EQ(sub->top_plan(), outer);
  EXPECT_EQ(outer->top_plan(), outer);
  EXPECT_EQ(sub->top_expr_builder(), outer->expr_builder());
  EXPECT_TRUE(sub->scans_table(&input->instance));
  EXPECT_FALSE(sub->scans_table(&outer_input->instance));
  input->n = 0;  // the sub-plan would now find no row: only the cache can answer true
  EXPECT_TRUE(sub->evaluate_exists(row));
  EXPECT_EQ(cache->hits, 1);
  outer_value->value.i32 = 11;  // another outer value is not cached
  // The key 11 is unknown, so the sub-plan really runs, and it now has no rows.
  EXPECT_FALSE(sub->evaluate_exists(row));
  EXPECT_EQ(cache->hits, 1);
  // Closing the outer statement resets its sub-plans' caches.
  ASSERT_EQ(outer->open_cursor(), 1);
  EXPECT_EQ(outer->close_cursor(), 1);
  // Exactly one reset: opening the outer statement does not clear the cache, closing it does.
  EXPECT_EQ(cache->resets, 1);
  // With caching switched off no cache is made.
  g_subplan_result_cache = 0;
  RowsInput* input2 = RowsInput::make(1);
  StatementPlan* other = make_plan(input2);
  ExprNode* parameter2 = g_default_expr_builder.new_literal_int(0, TYPE_INT, 0);
  ASSERT_TRUE(other->add_correlation_parameter(parameter2));
  other->attach_result_cache();
  EXPECT_EQ(other->result_cache(), nullptr);
  // The switch is global and is put back so that later tests have caching again.
  g_subplan_result_cache = 1;
  plan_set_result_cache_maker(nullptr);
  other->destroy(1);
  outer->destroy(1);  // destroys the sub-plan and its cache
  // The plans do not own the outer value or the parameter nodes, so these are freed here, after
  // the plans that read them.
  expr_free(outer_value);
  expr_free(parameter);
  expr_free(parameter2);
  EXPECT_FALSE(err_pending());
}

// Allocated singly on the heap because a plan that still has the list attached when it is
// destroyed frees it.
ChangeTarget* make_target(const char* table, const char* correlation, int32_t creator, uint32_t flags) {
  void* block = heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(ChangeTarget));
  return new (block) ChangeTarget{nullptr, creator, table, correlation, flags, nullptr, nullptr};
}

TEST(StatementPlanTest, PositionedChangeChecks) {
  struct Hooks final : PlanStatementHooks {
    // Counts how often a delete gets past the checks to the row driver.
    int deletes = 0;
    // Only "dba" is known and maps to 1, the creator of both "orders" targets.
    int32_t user_id_by_name(const char* owner) override { return std::string(owner) == "dba" ? 1 : -1; }
    int delete_row(StatementPlan*, ChangeTarget*) override { return ++deletes, 0; }
  } hooks;
  plan_set_statement_hooks(&hooks);
  RowsInput* input = RowsInput::make(3);
  StatementPlan* plan = make_plan(input);
  ChangeTarget* a = make_target("orders", "o1", 1, TARGET_USABLE);
  a->next = make_target("orders", "o2", 1, TARGET_USABLE);
  a->next->next = make_target("items", nullptr, 2, 0);
  plan->set_change_targets(a);
  err_clear();
  ASSERT_EQ(plan->open_cursor(), 1);
  struct Case {
    const char* owner;
    const char* table;
    bool on_row;
    uint32_t want_error;
  };
  // Each case fails at one check or passes them all; the correlation names o1 and o2 separate the
  // two targets that share a table.
  const Case cases[] = {
      {nullptr, "orders", true, ERR_TABLE_NOT_REACHABLE},  // two targets share the table: 410
      {nullptr, "o1", false, ERR_CURSOR_NOT_ON_ROW},
      {nullptr, "o1", true, 473},
      {"dba", "o2", true, 473},
      {"nobody", "o2", true, ERR_OBJECT_NOT_FOUND},  // an unknown owner never matches
      {nullptr, "customers", true, ERR_OBJECT_NOT_FOUND},
      {nullptr, "items", true, ERR_VIEW_NOT_UPDATABLE},  // not usable as a target
      {nullptr, nullptr, true, ERR_VIEW_NOT_UPDATABLE},  // no single target
  };
  int32_t out = 0;
  int want_deletes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table ? c.table : "(none)"));
    err_clear();
    // Moving to 1 puts the cursor on a row, moving to 0 puts it before the first.
    plan->move_absolute(c.on_row ? 1 : 0, &out);
    const bool done = plan->delete_current(c.owner, c.table, true);
    EXPECT_EQ(err_current_number(), c.want_error);
    EXPECT_EQ(done, c.want_error == 473);
    if (done) ++want_deletes;
    // A refused delete must not reach the hook, so the count rises only with the successful cases.
    EXPECT_EQ(hooks.deletes, want_deletes);
  }
  // Without the row drivers a positioned update is "not available".
  err_clear();
  ChangeTarget* single = make_target("orders", nullptr, 1, TARGET_USABLE);
  // The first list is only detached here, not freed; it is attached again at the end.
  plan->set_change_targets(single);
  plan->move_absolute(1, &out);
  EXPECT_FALSE(plan->update_current(false));
  // The hooks above override no update, so the request passes the target checks and ends in the
  // default answer.
  EXPECT_EQ(err_current_number(), uint32_t(ERR_FATAL));
  err_clear();
  // Inserts: a target whose definition forbids them, then the row drivers' answer.
  single->flags |= TARGET_NO_INSERT;
  EXPECT_EQ(plan->insert_rows(true), 0);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_VIEW_NOT_UPDATABLE));
  err_clear();
  single->flags &= ~TARGET_NO_INSERT;
  EXPECT_EQ(plan->insert_rows(true), 0);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_FATAL));
  err_clear();
  // A failed plan refuses every positioned change with 28.
  plan->set_state(IT_STATE_FAILED);
  EXPECT_FALSE(plan->update_current(false));
  EXPECT_EQ(err_current_number(), uint32_t(ERR_CURSOR_FAILED));
  err_clear();
  EXPECT_EQ(plan->insert_rows(true), 0);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_CURSOR_FAILED));
  err_clear();
  plan->set_state(IT_STATE_ON_ROW);
  heap_free(single);
  plan->set_change_targets(nullptr);
  EXPECT_FALSE(plan->update_current(false));
  EXPECT_EQ(err_current_number(), uint32_t(ERR_VIEW_NOT_UPDATABLE));
  err_clear();
  plan->set_read_only(true);
  EXPECT_FALSE(plan->delete_current(nullptr, "o1", true));
  // No target is attached at this point, so this error also shows that read-only is tested before
  // the target lookup.
  EXPECT_EQ(err_current_number(), uint32_t(ERR_CURSOR_READ_ONLY));
  err_clear();
  // Gives the first list back to the plan, which frees it when destroyed.
  plan->set_change_targets(a);
  plan_set_statement_hooks(nullptr);
  plan->destroy(1);
}

TEST(StatementPlanTest, RowNodesAreRecycledAfterEachRowAndNamesResolveAgainstTargets) {
  err_clear();
  RowsInput* input = RowsInput::make(2);
  StatementPlan* plan = make_plan(input);
  ExprBuilder* b = plan->expr_builder();
  ASSERT_NE(b, nullptr);
  // Before the plan runs a node lives with the plan.
  ExprNode* kept = plan->finish_node(b->new_node(0));
  EXPECT_EQ(kept->flags & EXPR_PLAN_HELD, 0u);
  ASSERT_EQ(plan->open_cursor(), 1);
  int32_t out = 0;
  ASSERT_EQ(plan->move_relative(1, &out), CURSOR_ROW);
  ExprNode* per_row = plan->register_row_node(b->new_node(0));
  EXPECT_NE(per_row->flags & EXPR_PLAN_HELD, 0u);
  EXPECT_EQ(plan->row_node_count(), 1u);
  // Points the column at a node of this row. Recycling must reset the pointer, or it would refer
  // to a node that is gone.
  plan->result_columns()->converted = per_row;
  plan->recycle_row_nodes();
  EXPECT_EQ(plan->row_node_count(), 0u);
  EXPECT_EQ(plan->result_columns()->converted, nullptr);

  // Names against the change targets.
  ExprNode* col_a = b->new_node(0);
  ExprNode* col_b = b->new_node(0);
  ChangeTarget* t1 = make_target("orders", "o1", 1, TARGET_USABLE);
  ChangeTarget* t2 = make_target("orders", "o2", 1, TARGET_USABLE);
  t1->next = t2;
  auto column = [](const char* name, ExprNode* node) {
    void* block = heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(TargetColumn));
    return new (block) TargetColumn{nullptr, name, nullptr, node, true};
  };
  // Both targets have a column of the same name bound to different nodes, so the node returned
  // tells which target matched.
  t1->columns = column("qty", col_a);
  t2->columns = column("qty", col_b);
  plan->set_change_targets(t1);
  // The correlation name selects the second target, and the column name matches without regard to
  // case.
  EXPECT_EQ(plan->resolve_name("o2", "QTY"), col_b);
  EXPECT_EQ(plan->find_target_by_names("o1", "orders"), t1);
  // An unknown name is no error, just no node. A name found in two targets, as below, gives no
  // node and an error as well.
  EXPECT_EQ(plan->resolve_name(nullptr, "price"), nullptr);
  EXPECT_FALSE(err_pending());
  EXPECT_EQ(plan->resolve_name(nullptr, "qty"), nullptr);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_AMBIGUOUS_COLUMN));
  err_clear();
  plan->destroy(1);
  // The column nodes are not freed with the targets that refer to them.
  expr_free(col_a);
  expr_free(col_b);
}

// A scan standing on a chosen row position.
class PositionedScan final : public PlanIterator {
 public:
  uint32_t page = 0;
  // Starts on no row, which the second position check below depends on.
  uint8_t slot = PLAN_NO_ROW_SLOT;
  TableInstance instance;
  void current_row_position(uint32_t* p, uint8_t* s) override {
    *p = page;
    *s = slot;
  }
  TableInstance* scanned_instance() override { return &instance; }
  int do_open(int) override { return IT_OK; }
  int do_rewind(int) override { return IT_OK; }
  // Never delivers rows; the tests only ask it for its table instance and position.
  int do_next(int) override { return IT_NO_ROW; }
  int do_refetch(int) override { return IT_NO_ROW; }
  int do_close() override { return IT_OK; }
};

TEST(StatementPlanTest, PlanServicesRunSubqueryNodesAndGiveColumnRowPositions) {
  err_clear();
  PlanServices* services = exec_plan_services();
  RowsInput* input = RowsInput::make(1);
  StatementPlan* plan = make_plan(input);
  // Starts at -1 so that the 1 fetched by the sub-plan can be told from the old value.
  ExprNode* node = g_default_expr_builder.new_literal_int(-1, TYPE_INT, 0);
  expr_set_plan_object(node, static_cast<PlanIterator*>(plan));
  services->run_subquery(node);
  EXPECT_EQ(node->flags & EXPR_NULL, 0u);
  EXPECT_EQ(node->value.i32, 1);
  // The same plan now finds two rows, so running it again raises the scalar error.
  input->n = 2;
  services->run_subquery(node);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_SUBQUERY_MANY_ROWS));
  err_clear();
  expr_set_plan_object(node, nullptr);
  services->run_subquery(node);
  // With no plan attached the node becomes NULL instead of keeping its earlier value.
  EXPECT_NE(node->flags & EXPR_NULL, 0u);

  PositionedScan scan;
  scan.instance.table_id = 77;
  ExprNode* column = g_default_expr_builder.new_literal_int(0, TYPE_INT, 0);
  // Filled with values that are not expected, so a failing call has to clear the table id itself.
  ValueRowPosition position{9, 9, 9, 9, true};
  EXPECT_FALSE(services->column_row_position(column, &position));  // no scan
  EXPECT_EQ(position.table_id, 0u);
  expr_set_plan_object(column, static_cast<PlanIterator*>(&scan));
  EXPECT_FALSE(services->column_row_position(column, &position));  // the scan is on no row
  scan.page = 1234;
  scan.slot = 5;
  ASSERT_TRUE(services->column_row_position(column, &position));
  // The table id comes from the scan's instance, the page and slot from its current position.
  EXPECT_EQ(position.table_id, 77u);
  EXPECT_EQ(position.page, 1234u);
  EXPECT_EQ(position.slot, 5);
  expr_free(column);
  expr_free(node);
  plan->destroy(1);
}

}  // namespace statement_plan_test
