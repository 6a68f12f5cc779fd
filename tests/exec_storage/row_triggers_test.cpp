// Triggers around row changes through doubles at the procedures seam (TriggerServices) on
// a real database file: the order of the before, after, row and statement lists; INSTEAD OF
// leaving the row out and the values as they were; UPDATE OF (a) not firing for an update
// of note alone; a trigger changing its own table not firing again; and the transition
// tables of a multi-row update (a row changed twice keeps its first old and last new
// image, and the rows an update deferred are there too).
#include <algorithm>
#include <functional>
#include <map>

#include "catalog/table_parts.h"
#include "exec/work_table.h"
#include "row_drivers_support.h"

namespace row_triggers_test {

using namespace row_drivers;

// Runs nothing but a recording and an optional action; UPDATE OF columns by trigger id.
class TriggerDoubles final : public TriggerServices {
 public:
  bool update_columns(const TriggerDef* t, const uint16_t** cols, uint32_t* count) override {
    auto it = update_of.find(t->trigger_id);
    if (it == update_of.end()) return false;
    *cols = it->second.data();
    *count = static_cast<uint32_t>(it->second.size());
    return true;
  }
  uint32_t second_flags(const TriggerDef*) override { return 0; }
  bool prepare(TriggerDef*, TriggerContext*) override { return true; }
  void run(TriggerDef* t, TriggerContext* c) override {
    fired.push_back(t->trigger_id);
    if (action) action(t, c);
  }
  std::vector<uint32_t> fired;
  std::map<uint32_t, std::vector<uint16_t>> update_of;
  std::function<void(TriggerDef*, TriggerContext*)> action;
};

class RowTriggersTest : public RowDriversTest {
 protected:
  void SetUp() override {
    RowDriversTest::SetUp();
    trg_set_services(&doubles);
  }
  // A trigger of list `list` (appended), row level unless it is a statement list.
  TriggerDef* add_trigger(uint32_t list, uint32_t id, int32_t timing = 0, uint32_t flags = TRIG_FLAG_ROW) {
    auto* t = new TriggerDef();
    t->trigger_id = id;
    t->timing = timing;
    t->flags = flags;
    t->refs = 1;
    t->table = table;
    auto** link = reinterpret_cast<TriggerDef**>(&table->trigger_lists[list]);
    while (*link != nullptr) link = &(*link)->next;
    *link = t;
    return t;
  }
  void triggers_on() { thr_current_task()->dml_flags |= DML_TASK_TRIGGERS; }
  TriggerDoubles doubles;
};

TEST_F(RowTriggersTest, ListsFireInTheirOrderAroundEachChange) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    triggers_on();
    // Per operation: before row (two), before statement (fired by the executor, not here),
    // after row, after statement.
    for (uint32_t base : {TRG_BASE_INSERT, TRG_BASE_DELETE, TRG_BASE_UPDATE}) {
      add_trigger(base + 0, base * 10 + 1);
      add_trigger(base + 0, base * 10 + 2);
      add_trigger(base + 1, base * 10 + 5, 0, 0);
      add_trigger(base + 2, base * 10 + 3);
      add_trigger(base + 3, base * 10 + 4, 0, 0);
    }
    ASSERT_EQ(insert(1, 1, "x"), 0u);
    ASSERT_EQ(insert(2, 1, "y"), 0u);
    EXPECT_EQ(doubles.fired, (std::vector<uint32_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    doubles.fired.clear();
    cursor.ids = ids_of({1, 2});
    assign(nullptr, int_node(9), nullptr);
    EXPECT_EQ(dml_update_all_rows(&statement, 0), 2u);
    EXPECT_EQ(doubles.fired, (std::vector<uint32_t>{81, 82, 83, 81, 82, 83, 84}));
    doubles.fired.clear();
    cursor.ids = ids_of({1, 2});
    EXPECT_EQ(dml_delete_all_rows(&statement, 0), 2u);
    EXPECT_EQ(doubles.fired, (std::vector<uint32_t>{41, 42, 43, 41, 42, 43, 44}));
    ASSERT_FALSE(err_pending()) << err_current_number();
    EXPECT_EQ(rows(), Rows{});
    drop_table();
  });
}

// An INSTEAD OF insert trigger: the row is never stored and a value the trigger assigned is
// put back; the context has exactly the row and INSTEAD OF flags.
TEST_F(RowTriggersTest, InsteadOfLeavesTheRowOutAndTheValuesAsTheyWere) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    triggers_on();
    add_trigger(TRG_BASE_INSERT + 0, 7, TRG_TIMING_INSTEAD_OF);
    ExprNode* other = int_node(555);
    uint32_t flags_seen = 0;
    doubles.action = [&](TriggerDef*, TriggerContext* c) {
      flags_seen = c->flags;
      *expr_vector_at(c->instance->assigned, 1) = other;
    };
    ExprNode* kn = int_node(1);
    ExprNode* an = int_node(2);
    assign(kn, an, nullptr);
    ExprNode* assigned_a = *expr_vector_at(inst->assigned, 1);
    EXPECT_EQ(dml_insert_row(&statement, inst), 0u);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(flags_seen, TRG_ROW | TRG_INSTEAD_OF);
    EXPECT_EQ(*expr_vector_at(inst->assigned, 1), assigned_a) << "the assigned value is back";
    EXPECT_EQ(rows(), Rows{});
    drop_table();
  });
}

// UPDATE OF (a): not fired for an update of note alone; fired for an update of a; an
// after-row UPDATE OF (a) trigger does not fire when a keeps its value.
TEST_F(RowTriggersTest, UpdateOfFiresOnlyForItsColumns) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    ASSERT_EQ(insert(1, 1, "x"), 0u);
    triggers_on();
    add_trigger(TRG_BASE_UPDATE + 0, 1);
    add_trigger(TRG_BASE_UPDATE + 2, 2);
    doubles.update_of[1] = {1};
    doubles.update_of[2] = {1};
    struct Case {
      const char* name;
      bool a_assigned;
      int32_t a;
      std::vector<uint32_t> want;
    };
    const Case cases[] = {{"note alone", false, 0, {}},
                          {"a changed", true, 5, {1, 2}},
                          {"a assigned its own value", true, 5, {1}}};
    int n = 0;
    for (const Case& c : cases) {
      const auto trace = c.name;  // (gtest traces are per thread; a task may move)
      doubles.fired.clear();
      cursor.ids = ids_of({1});
      const std::string note = "v" + std::to_string(n++);
      assign(nullptr, c.a_assigned ? int_node(c.a) : nullptr, g_default_expr_builder.new_string_literal(note.c_str()));
      EXPECT_EQ(dml_update_all_rows(&statement, 0), 1u) << trace;
      ASSERT_FALSE(err_pending()) << trace << ": " << err_current_number();
      EXPECT_EQ(doubles.fired, c.want) << trace;
    }
    drop_table();
  });
}

// A row trigger that inserts into its own table (flags bit 1: its table is the running one)
// does not fire again for that insert.
TEST_F(RowTriggersTest, ATriggerChangingItsOwnTableDoesNotFireAgain) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    triggers_on();
    add_trigger(TRG_BASE_INSERT + 2, 1, 0, TRIG_FLAG_ROW | 0x2);
    TableInstance* second = sctx_new_table_instance(nullptr, table);
    ASSERT_NE(second, nullptr);
    second->table = table;
    second->table_name = "t";
    doubles.action = [&](TriggerDef*, TriggerContext*) {
      ASSERT_TRUE(tinst_assign_value(second, columns[0], int_node(100)));
      ASSERT_TRUE(tinst_assign_value(second, columns[1], int_node(0)));
      EXPECT_EQ(dml_insert_row(&statement, second), 0u) << err_current_number();
    };
    ASSERT_EQ(insert(1, 1, "x"), 0u) << err_current_number();
    EXPECT_EQ(doubles.fired, (std::vector<uint32_t>{1}));
    EXPECT_EQ(conn.running_trigger_table, nullptr) << "restored after the trigger";
    EXPECT_EQ(rows().size(), 2u);
    tinst_destroy(second);
    drop_table();
  });
}

// An after-statement update trigger reads both transition tables: one old and one new row
// per changed row, a row changed twice keeping its first old image and its last new one,
// and the rows the update deferred (k + 1 colliding with rows not yet moved) included.
TEST_F(RowTriggersTest, TransitionTablesHoldEachChangedRowOnce) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    for (int32_t k = 1; k <= 4; ++k) ASSERT_EQ(insert(k, k * 10, nullptr), 0u);
    triggers_on();
    add_trigger(TRG_BASE_UPDATE + 3, 9, 0, 0);
    std::map<int32_t, int32_t> old_rows, new_rows;  // k -> a
    auto read = [](WorkTable* w, std::map<int32_t, int32_t>* out) {
      TableInstance* wi = trg_transition_instance(w);
      NodeVector* nodes = wt_column_nodes(w, wi, 0);
      for (uint32_t r = wt_fetch(wi, true); r == 1; r = wt_fetch(wi, false)) {
        const int32_t k = int_of(*expr_vector_at(nodes, 0));
        EXPECT_EQ(out->count(k), 0u) << "row " << k << " twice";
        (*out)[k] = int_of(*expr_vector_at(nodes, 1));
      }
      wt_free_column_nodes(nodes);
    };
    doubles.action = [&](TriggerDef*, TriggerContext* c) {
      ASSERT_NE(c->old_rows, nullptr);
      ASSERT_NE(c->new_rows, nullptr);
      read(c->old_rows, &old_rows);
      read(c->new_rows, &new_rows);
    };
    // a = a + 1 with row 2 listed twice: its new image is a = 22, its old one a = 20.
    plus_delta() = 1;
    cursor.ids = ids_of({2, 3, 2});
    assign(nullptr, plus_node(dml_ensure_column_node_at(inst, 1)), nullptr);
    EXPECT_EQ(dml_update_all_rows(&statement, 0), 3u);
    ASSERT_FALSE(err_pending()) << err_current_number();
    EXPECT_EQ(old_rows, (std::map<int32_t, int32_t>{{2, 20}, {3, 30}}));
    EXPECT_EQ(new_rows, (std::map<int32_t, int32_t>{{2, 22}, {3, 31}}));
    // k = k + 1 in ascending order: rows 1 to 3 are deferred, row 4 moves at once.
    old_rows.clear();
    new_rows.clear();
    cursor.ids = ids_of({1, 2, 3, 4});
    assign(plus_node(dml_ensure_column_node_at(inst, 0)), nullptr, nullptr);
    EXPECT_EQ(dml_update_all_rows(&statement, 0), 4u);
    ASSERT_FALSE(err_pending()) << err_current_number();
    EXPECT_EQ(old_rows, (std::map<int32_t, int32_t>{{1, 10}, {2, 22}, {3, 31}, {4, 40}}));
    EXPECT_EQ(new_rows, (std::map<int32_t, int32_t>{{2, 10}, {3, 22}, {4, 31}, {5, 40}}));
    drop_table();
  });
}

// An after-row update trigger reads each row's old and new values, also for the rows the
// update deferred (their old values travel in the deferral table's extra columns): k = k + 1
// over 1..4 in ascending order defers rows 1 to 3 and moves row 4 at once, and the trigger
// sees every (old k, new k) pair once, with the row's own a.
TEST_F(RowTriggersTest, AfterRowTriggersOfDeferredRowsReadTheirOldAndNewValues) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    for (int32_t k = 1; k <= 4; ++k) ASSERT_EQ(insert(k, k * 10, nullptr), 0u);
    triggers_on();
    add_trigger(TRG_BASE_UPDATE + 2, 3);
    struct Seen {
      int32_t old_k, new_k, old_a, new_a;
      bool operator<(const Seen& o) const { return old_k < o.old_k; }
      bool operator==(const Seen& o) const {
        return old_k == o.old_k && new_k == o.new_k && old_a == o.old_a && new_a == o.new_a;
      }
    };
    std::vector<Seen> seen;
    doubles.action = [&](TriggerDef*, TriggerContext* c) {
      auto value = [](NodeVector* v, NodeVector* fallback, uint32_t i) {
        ExprNode* n = v != nullptr && i < v->count ? *expr_vector_at(v, i) : nullptr;
        if (n == nullptr) n = *expr_vector_at(fallback, i);
        if ((n->flags & EXPR_EVALUATED) == 0) expr_evaluate(n);
        return int_of(n);
      };
      TableInstance* i = c->instance;
      seen.push_back(Seen{value(i->current_values, i->current_values, 0), value(i->assigned, i->current_values, 0),
                          value(i->current_values, i->current_values, 1), value(i->assigned, i->current_values, 1)});
    };
    plus_delta() = 1;
    cursor.ids = ids_of({1, 2, 3, 4});
    assign(plus_node(dml_ensure_column_node_at(inst, 0)), nullptr, nullptr);
    EXPECT_EQ(dml_update_all_rows(&statement, 0), 4u);
    ASSERT_FALSE(err_pending()) << err_current_number();
    std::sort(seen.begin(), seen.end());
    const std::vector<Seen> want = {{1, 2, 10, 10}, {2, 3, 20, 20}, {3, 4, 30, 30}, {4, 5, 40, 40}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(rows(), (Rows{{2, Row{10, {}}}, {3, Row{20, {}}}, {4, Row{30, {}}}, {5, Row{40, {}}}}));
    drop_table();
  });
}

}  // namespace row_triggers_test
