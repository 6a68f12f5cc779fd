// Join and block plan choices, and join nodes built by the join builders over real join
// members:
//   - every join method's node code, keyed flag and node kind, with and without join
//     predicates: a keyed method without them falls back to the unkeyed node of the same
//     join type (left outer for 7, 8, 9; full outer for 11; inner only for the inner ones);
//   - the hash join's parameter words at the large-input boundary and under the spill budget;
//   - the duplicate-elimination and grouping choices under every setting of switches 9 to
//     15, checked against the rules written out independently;
//   - the nested-loop, simple and merge joins the builders make from a member's predicates
//     give the rows of a brute-force model, whichever method is forced; the outer fallbacks
//     keep the preserved rows that an inner fallback would drop.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "exec/iter_test_support.h"
#include "exec/join_iterators.h"
#include "exec/join_services.h"
#include "exec/plan_block.h"
#include "exec/plan_builder.h"
#include "exec/plan_join.h"
#include "exec/rows_test_support.h"
#include "optimizer/join_methods.h"
#include "optimizer/join_table.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "optimizer/predicate_classes.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "common/task_trace.h"

namespace plan_join_test {

using namespace iter_test;

// ---- Choices ------------------------------------------------------------------------------------

struct MethodCase {
  int method;
  int code_with_keys;
  bool keyed;
  int kind_with_keys;
  int code_without_keys;
  int kind_without_keys;
};

TEST(PlanJoinChoice, EveryMethodGetsItsNodeAndKeyedOuterMethodsKeepTheirJoinType) {
  const MethodCase cases[] = {
      {1, JOIN_NODE_NL_INNER, false, PLAN_KIND_NL_JOIN_INNER, JOIN_NODE_NL_INNER, PLAN_KIND_NL_JOIN_INNER},
      {6, JOIN_NODE_NL_LEFT, false, PLAN_KIND_NL_JOIN_LEFT, JOIN_NODE_NL_LEFT, PLAN_KIND_NL_JOIN_LEFT},
      {10, JOIN_NODE_NL_FULL, false, PLAN_KIND_NL_JOIN_FULL, JOIN_NODE_NL_FULL, PLAN_KIND_NL_JOIN_FULL},
      {5, JOIN_NODE_SIMPLE, false, PLAN_KIND_SIMPLE_JOIN, JOIN_NODE_SIMPLE, PLAN_KIND_SIMPLE_JOIN},
      {2, JOIN_NODE_HASH_TABLE, true, PLAN_KIND_GROUP_JOIN_INNER, JOIN_NODE_NL_INNER, PLAN_KIND_NL_JOIN_INNER},
      {3, JOIN_NODE_MERGE_INNER, true, PLAN_KIND_MERGE_JOIN_INNER, JOIN_NODE_NL_INNER, PLAN_KIND_NL_JOIN_INNER},
      {4, JOIN_NODE_HASH_INNER, true, PLAN_KIND_HASH_JOIN_INNER, JOIN_NODE_NL_INNER, PLAN_KIND_NL_JOIN_INNER},
      // The outer keyed methods: never an inner join without keys.
      {7, JOIN_NODE_HASH_TABLE_LEFT, true, PLAN_KIND_GROUP_JOIN_LEFT, JOIN_NODE_NL_LEFT, PLAN_KIND_NL_JOIN_LEFT},
      {8, JOIN_NODE_MERGE_LEFT, true, PLAN_KIND_MERGE_JOIN_LEFT, JOIN_NODE_NL_LEFT, PLAN_KIND_NL_JOIN_LEFT},
      {9, JOIN_NODE_HASH_OUTER, true, PLAN_KIND_HASH_JOIN_OUTER, JOIN_NODE_NL_LEFT, PLAN_KIND_NL_JOIN_LEFT},
      {11, JOIN_NODE_MERGE_FULL, true, PLAN_KIND_MERGE_JOIN_FULL, JOIN_NODE_NL_FULL, PLAN_KIND_NL_JOIN_FULL},
  };
  for (const MethodCase& c : cases) {
    TASK_TRACE(c.method);
    const JoinNodeChoice with = plan_join_choose_node(c.method, true);
    EXPECT_EQ(with.code, c.code_with_keys);
    EXPECT_EQ(with.keyed, c.keyed);
    EXPECT_EQ(plan_join_node_kind(with.code), c.kind_with_keys);
    const JoinNodeChoice without = plan_join_choose_node(c.method, false);
    EXPECT_EQ(without.code, c.code_without_keys);
    EXPECT_FALSE(without.keyed);
    EXPECT_EQ(plan_join_node_kind(without.code), c.kind_without_keys);
    // The join type survives the fallback.
    EXPECT_EQ(plan_join_is_outer(with.code), plan_join_is_outer(without.code));
  }
  for (int method : {0, 12, 13, -1, 99}) EXPECT_EQ(plan_join_choose_node(method, true).code, JOIN_NODE_NONE);
}

TEST(PlanJoinChoice, HashJoinWordsAtTheLargeInputBoundary) {
  struct Case {
    uint32_t budget;
    double rows;
    uint32_t filter;
    uint32_t blocks;
    uint32_t estimate;
  };
  const Case cases[] = {
      {PLAN_WORK_BUDGET_BYTES, 0.0, 0, 0, 0},
      {PLAN_WORK_BUDGET_BYTES, HASH_JOIN_LARGE_ROWS, 0, 0, uint32_t(HASH_JOIN_LARGE_ROWS)},  // exactly: no filter
      {PLAN_WORK_BUDGET_BYTES, HASH_JOIN_LARGE_ROWS + 1, 1, HASH_JOIN_LARGE_FILTER_BLOCKS,
       uint32_t(HASH_JOIN_LARGE_ROWS) + 1},
      {1, 1e12, 1, HASH_JOIN_LARGE_FILTER_BLOCKS, 4294967295u},  // the spill budget; the estimate clamped
      {1, -5.0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TASK_TRACE(c.rows);
    uint32_t words[JOIN_HASH_PARAMETER_WORDS];
    plan_hash_join_words(c.budget, c.rows, words);
    EXPECT_EQ(words[JOIN_WORD_PAGE_LIMIT], c.budget);
    EXPECT_EQ(words[JOIN_WORD_FILTER], c.filter);
    EXPECT_EQ(words[JOIN_WORD_FILTER_BLOCKS], c.blocks);
    EXPECT_EQ(words[JOIN_WORD_ROW_ESTIMATE], c.estimate);
    EXPECT_EQ(words[JOIN_WORD_DIVISOR_A], HASH_JOIN_SIZING_DIVISOR);
    EXPECT_EQ(words[JOIN_WORD_DIVISOR_B], HASH_JOIN_SIZING_DIVISOR);
    const HashParams p = join_hash_params(words);
    EXPECT_EQ(p.page_limit, c.budget);
    EXPECT_EQ(p.filter_flag, int32_t(c.filter));
  }
}

// The rules as a list of allowed methods in preference order, written apart from the code.
BlockNodeChoice model_distinct(bool no_hash, bool no_sorted, bool no_memory, bool ordered, bool small) {
  struct Step {
    bool applies;
    BlockNodeChoice choice;
  };
  const Step steps[] = {
      {!no_sorted && ordered, {PLAN_KIND_SORTED_DISTINCT, false}},
      {!no_memory && small, {PLAN_KIND_WORKTABLE_DISTINCT, false}},
      {!no_hash, {PLAN_KIND_HASH_DISTINCT, false}},
      {!no_memory, {PLAN_KIND_WORKTABLE_DISTINCT, false}},
      {!no_sorted, {PLAN_KIND_SORTED_DISTINCT, true}},
  };
  for (const Step& s : steps)
    if (s.applies) return s.choice;
  return {PLAN_KIND_WORKTABLE_DISTINCT, false};
}

BlockNodeChoice model_grouping(bool no_sorted, bool no_hash, bool no_memory, uint32_t g, bool ordered, bool small) {
  if (g == 0) return {PLAN_KIND_SCALAR_AGGREGATE, false};
  if (!no_sorted && ordered) return {PLAN_KIND_SORTED_GROUP, false};
  if (!no_memory && small) return {PLAN_KIND_WORKTABLE_GROUP, false};
  if (!no_hash) return {PLAN_KIND_HASH_GROUP, false};
  if (!no_memory) return {PLAN_KIND_WORKTABLE_GROUP, false};
  if (!no_sorted) return {PLAN_KIND_SORTED_GROUP, true};
  return {PLAN_KIND_WORKTABLE_GROUP, false};
}

TEST(PlanBlockChoice, DistinctAndGroupingUnderEverySwitchSetting) {
  for (uint32_t bits = 0; bits < (1u << 7); ++bits) {  // switches 9 to 15
    OptimizerSwitches sw{};
    for (uint32_t i = 0; i < 7; ++i) sw.on[9 + i] = (bits >> i) & 1;
    const bool s9 = sw.on[9], s10 = sw.on[10], s11 = sw.on[11], s12 = sw.on[12], s14 = sw.on[14], s15 = sw.on[15];
    for (bool ordered : {false, true}) {
      for (double rows : {0.0, PLAN_SMALL_INPUT_ROWS - 1, PLAN_SMALL_INPUT_ROWS, 1e7}) {
        TASK_TRACE(testing::Message() << "switches " << bits << " ordered " << ordered << " rows " << rows);
        const bool small = rows < PLAN_SMALL_INPUT_ROWS;
        const BlockNodeChoice d = plan_choose_distinct(&sw, ordered, rows);
        const BlockNodeChoice md = model_distinct(s9, s10, s11, ordered, small);
        EXPECT_EQ(d.kind, md.kind);
        EXPECT_EQ(d.sort_first, md.sort_first);
        for (uint32_t g : {0u, 1u, 3u}) {
          const BlockNodeChoice c = plan_choose_grouping(&sw, g, ordered, rows);
          const BlockNodeChoice mc = model_grouping(s12, s14, s15, g, ordered, small);
          EXPECT_EQ(c.kind, mc.kind);
          EXPECT_EQ(c.sort_first, mc.sort_first);
        }
      }
    }
  }
  // The edge cases by name: with 9, 10 and 11 all on the in-memory node remains; a block
  // without group keys aggregates its whole input whatever the switches say.
  OptimizerSwitches all{};
  for (uint32_t i = 9; i <= 15; ++i) all.on[i] = 1;
  EXPECT_EQ(plan_choose_distinct(&all, true, 1e9).kind, PLAN_KIND_WORKTABLE_DISTINCT);
  EXPECT_EQ(plan_choose_grouping(&all, 0, false, 1e9).kind, PLAN_KIND_SCALAR_AGGREGATE);
  EXPECT_EQ(plan_choose_grouping(&all, 2, true, 1e9).kind, PLAN_KIND_WORKTABLE_GROUP);
}

// ---- Join nodes over real members -----------------------------------------------------------------

Rows random_side(uint32_t n, std::mt19937* rng, int range, int payload_base) {
  Rows rows;
  for (uint32_t i = 0; i < n; ++i) {
    Value key = (*rng)() % 8 == 0 ? std::nullopt : Value(int32_t((*rng)() % uint32_t(range)));
    rows.push_back(Row{key, payload_base + int32_t(i)});
  }
  return rows;
}

enum class JoinType { kInner, kLeft, kFull };

JoinType type_of(int32_t code) {
  switch (code) {
    case JOIN_NODE_NL_LEFT:
    case JOIN_NODE_MERGE_LEFT:
    case JOIN_NODE_HASH_OUTER:
    case JOIN_NODE_HASH_TABLE_LEFT: return JoinType::kLeft;
    case JOIN_NODE_NL_FULL:
    case JOIN_NODE_MERGE_FULL: return JoinType::kFull;
    default: return JoinType::kInner;
  }
}

// Pairs on equal non-NULL keys (every pair when `cross`), null-extended by join type.
Rows model_join(const Rows& left, const Rows& right, JoinType type, bool cross) {
  Rows out;
  std::vector<bool> right_matched(right.size(), false);
  for (const Row& l : left) {
    bool matched = false;
    for (size_t j = 0; j < right.size(); ++j) {
      const Row& r = right[j];
      if (cross || (l[0] && r[0] && *l[0] == *r[0])) {
        out.push_back(Row{l[0], l[1], r[0], r[1]});
        matched = true;
        right_matched[j] = true;
      }
    }
    if (!matched && type != JoinType::kInner) out.push_back(Row{l[0], l[1], std::nullopt, std::nullopt});
  }
  if (type == JoinType::kFull) {
    for (size_t j = 0; j < right.size(); ++j)
      if (!right_matched[j]) out.push_back(Row{std::nullopt, std::nullopt, right[j][0], right[j][1]});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// NULL keys first, then ascending: the order merge-join inputs arrive in.
void sort_on_key(Rows* rows) {
  std::stable_sort(rows->begin(), rows->end(), [](const Row& a, const Row& b) {
    if (!a[0] || !b[0]) return !a[0] && b[0];
    return *a[0] < *b[0];
  });
}

// A block with two members, a (placed first) and b (joined to it), over two vector inputs;
// b's join predicate is a.key = b.key in the group's predicate list.
class PlanJoinNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    err_clear();
    optimizer_ = opt_alloc_optimizer(&token_, nullptr, nullptr, &flags_);
    ASSERT_NE(optimizer_, nullptr);
    optimizer_->state |= OPT_STATE_MARK;  // no measurement nodes: the join node is the result
    block_ = opt_new<QueryBlockPlanner>(optimizer_, PLANNER_QUERY_HEAP_TAG, optimizer_, nullptr, false, true);
    ASSERT_NE(block_, nullptr);
    a_ = opt_new_join_table(nullptr, block_, JOIN_REF_ORDINARY, nullptr);
    b_ = opt_new_join_table(nullptr, block_, JOIN_REF_ORDINARY, nullptr);
    preds_ = optlist_new(block_, 4, false);
    group_ = opt_new_join_group(block_, block_->tables, nullptr, preds_, nullptr, nullptr);
    ASSERT_NE(group_, nullptr);
    a_->enclosing = group_;
    b_->enclosing = group_;
    b_->predecessor = a_;
    b_->available = optbits_new(nullptr, block_->tables);
    optbits_add(b_->available, a_->position);
    builder_.optimizer = optimizer_;
  }
  void TearDown() override {
    // The tables' delivered columns are the test inputs' node vectors, not the tables' own.
    a_->delivered = nullptr;
    b_->delivered = nullptr;
    b_->method_set = nullptr;
    if (set_ != nullptr) opt_destroy(set_);
    block_->predicates = nullptr;
    opt_destroy(block_);
    optlist_delete(preds_);
    opt_delete_optimizer(optimizer_);
    err_clear();
  }

  // The inputs of one join, with the key equality as b's join predicate when `keyed`.
  struct Inputs {
    VecIterator* left;
    VecIterator* right;
    NodeVector* row;
  };
  Inputs make_inputs(const Rows* l, const Rows* r, bool with_predicate) {
    Inputs in{VecIterator::make(l, 2), VecIterator::make(r, 2), expr_vector_new(nullptr, 4)};
    for (uint32_t i = 0; i < 2; ++i) {
      *expr_vector_at(in.row, i) = in.left->node(i);
      *expr_vector_at(in.row, 2 + i) = in.right->node(i);
    }
    // The inputs' nodes stand for the two tables' columns.
    for (uint32_t i = 0; i < 2; ++i) {
      in.left->node(i)->flags |= EXPR_COLUMN_REF;
      in.right->node(i)->flags |= EXPR_COLUMN_REF;
    }
    a_->delivered = in.left->nodes();
    b_->delivered = in.right->nodes();
    optbits_delete(b_->join_predicates);
    b_->join_predicates = optbits_new(nullptr, preds_);
    optlist_clear(preds_, false);
    if (with_predicate) {
      // Written with b's column first: the split puts each side with its own input.
      CmpPred* eq = pred_new_comparison(optimizer_, CMP_KIND_EQ, in.right->node(0), in.left->node(0), nullptr,
                                        nullptr, nullptr, nullptr);
      EXPECT_NE(eq, nullptr);
      optlist_append(preds_, eq);
      optbits_add(b_->join_predicates, 0);
    }
    return in;
  }
  Rows read(PlanIterator* node, NodeVector* row) {
    int flag = -1;
    NodeVector* out = node->bind_output(row, &flag);
    EXPECT_NE(out, nullptr) << err_current_number();
    if (out == nullptr) return {};
    Rows rows = drain(node, out, IT_FORWARD);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // b's chosen method: an ordered method whose inputs come ordered (no orderings to sort on).
  void choose_method(int code) {
    if (set_ == nullptr) set_ = opt_new<JoinMethodSet>(block_, JOIN_METHOD_SET_HEAP_TAG, nullptr);
    if (set_->current.method != nullptr) opt_destroy(set_->current.method);
    set_->current.method = opt_new<JoinMethod>(block_, JOIN_METHOD_HEAP_TAG, nullptr, code, nullptr);
    set_->current.code = code;
    b_->method_set = set_;
    b_->method = code;
  }

  int token_ = 0;
  uint32_t flags_ = 0;
  QueryOptimizer* optimizer_ = nullptr;
  QueryBlockPlanner* block_ = nullptr;
  JoinTable* a_ = nullptr;
  JoinTable* b_ = nullptr;
  JoinGroup* group_ = nullptr;
  OptPtrList* preds_ = nullptr;
  JoinMethodSet* set_ = nullptr;
  PlanBuilder builder_;
  rows_test::NoDatabaseInstalled no_database_;
};

// Each method that runs without a database forced in turn: the same rows as the model.
TEST_F(PlanJoinNodes, EveryForcedMethodGivesTheModelRows) {
  std::mt19937 rng(61);
  for (int round = 0; round < 6; ++round) {
    Rows left = random_side(rng() % 12, &rng, 5, 100);
    Rows right = random_side(rng() % 12, &rng, 5, 200);
    sort_on_key(&left);
    sort_on_key(&right);
    for (int method : {1, 6, 10, 5, 3, 8, 11}) {
      TASK_TRACE(testing::Message() << "round " << round << " method " << method);
      Inputs in = make_inputs(&left, &right, true);
      choose_method(method);
      const JoinNodeChoice c = plan_join_choose_node(method, true);
      PlanIterator* node = c.keyed ? plan_build_keyed_join(&builder_, c.code, b_, in.left, in.right)
                                   : plan_build_unkeyed_join(&builder_, c.code, b_, in.left, in.right);
      ASSERT_NE(node, nullptr) << err_current_number();
      EXPECT_EQ(node->kind(), plan_join_node_kind(c.code));
      EXPECT_EQ(read(node, in.row), model_join(left, right, type_of(c.code), false));
      node->destroy(1);
      expr_vector_free(in.row);
      ASSERT_FALSE(err_pending()) << err_current_number();
    }
  }
}

// A simple join without join predicates evaluates a constant-true predicate of its own.
TEST_F(PlanJoinNodes, SimpleJoinWithoutPredicatesPairsEveryRow) {
  const Rows left = {{1, 10}, {2, 11}};
  const Rows right = {{3, 20}, {std::nullopt, 21}, {1, 22}};
  Inputs in = make_inputs(&left, &right, false);
  PlanIterator* node = plan_build_unkeyed_join(&builder_, JOIN_NODE_SIMPLE, b_, in.left, in.right);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->kind(), PLAN_KIND_SIMPLE_JOIN);
  auto* join = static_cast<TwoInputIterator*>(node);
  ASSERT_NE(join->join_predicate(), nullptr);
  EXPECT_EQ(join->join_predicate()->kind(), PRED_KIND_CONSTANT);
  EXPECT_EQ(read(node, in.row), model_join(left, right, JoinType::kInner, true));
  node->destroy(1);
  expr_vector_free(in.row);
}

// The fault case: a keyed outer method whose member has no join predicate. Its fallback
// keeps the preserved rows (the inner side has none to pair with); the inner nested loop
// the plain rule would build returns nothing.
TEST_F(PlanJoinNodes, KeyedOuterMethodWithoutJoinPredicatesKeepsUnmatchedRows) {
  const Rows some = {{1, 10}, {std::nullopt, 11}, {2, 12}};
  const Rows none = {};
  for (int method : {7, 8, 9, 11}) {
    TASK_TRACE(method);
    const JoinNodeChoice c = plan_join_choose_node(method, false);
    ASSERT_FALSE(c.keyed);
    Inputs in = make_inputs(&some, &none, false);
    PlanIterator* node = plan_build_unkeyed_join(&builder_, c.code, b_, in.left, in.right);
    ASSERT_NE(node, nullptr);
    const Rows got = read(node, in.row);
    EXPECT_EQ(got, model_join(some, none, type_of(c.code), true));
    EXPECT_EQ(got.size(), some.size());
    node->destroy(1);
    expr_vector_free(in.row);
    if (method == 11) {
      // Full outer: the other side's rows survive too.
      Inputs other = make_inputs(&none, &some, false);
      PlanIterator* full = plan_build_unkeyed_join(&builder_, c.code, b_, other.left, other.right);
      ASSERT_NE(full, nullptr);
      EXPECT_EQ(read(full, other.row).size(), some.size());
      full->destroy(1);
      expr_vector_free(other.row);
    }
  }
  // What the unguarded rule would have built.
  Inputs in = make_inputs(&some, &none, false);
  PlanIterator* inner = plan_build_unkeyed_join(&builder_, JOIN_NODE_NL_INNER, b_, in.left, in.right);
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(read(inner, in.row).empty());
  inner->destroy(1);
  expr_vector_free(in.row);
}

// The keys are split by the side they name, whatever side of the comparison they stand on.
TEST_F(PlanJoinNodes, JoinKeysFollowTheirInputs) {
  const Rows rows = {{1, 1}};
  Inputs in = make_inputs(&rows, &rows, true);
  NodeVector* outer_keys = nullptr;
  NodeVector* inner_keys = nullptr;
  ASSERT_TRUE(plan_split_join_keys(&builder_, b_, in.left, in.right, &outer_keys, &inner_keys));
  ASSERT_NE(outer_keys, nullptr);
  ASSERT_EQ(outer_keys->count, 1u);
  EXPECT_EQ(expr_vector_node(outer_keys, 0), in.left->node(0));
  EXPECT_EQ(expr_vector_node(inner_keys, 0), in.right->node(0));
  expr_vector_free(outer_keys);
  expr_vector_free(inner_keys);
  in.left->destroy(1);
  in.right->destroy(1);
  expr_vector_free(in.row);
}

}  // namespace plan_join_test
