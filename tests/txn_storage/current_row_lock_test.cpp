// The lock of a table instance's current row over a real stored table (the instance made by
// the stored-table factory through sctx_open_table_instance), with the real lock manager:
// the cases of isolation level, update, temporary kinds, catalog tables and provider
// tables; and two connections where one deletes or changes the row the other stands on,
// so that the row deleted meanwhile is dropped and the changed row is read again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "common/task_trace.h"
#include "../cache/cache_test_services.h"
#include "../runtime/task_harness.h"
#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "exec/exec_registry.h"
#include "exec/filter_iterators.h"
#include "exec/plan_protocol.h"
#include "exec/statement_connection.h"
#include "exec/statement_context.h"
#include "exec/statement_hooks.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/task.h"
#include "stored_table_test_support.h"
#include "table_instance_test_support.h"
#include "values/expr_node.h"
#include "values/node_vector.h"

namespace current_row_lock_test {

using namespace stored_table_fixture;
using namespace tinst_fixture;

// A forward scan of a statement root: over a stored table's rows when it has an instance
// (each row made current with stab_set_row, which attaches its lock in mode none), else
// over `count` rows of nothing. Counts closes; `destroyed` counts destroyed scans.
int g_scans_destroyed = 0;
class StoredScan final : public PlanIterator {
 public:
  TableInstance* inst = nullptr;
  std::vector<BtreeRowId> rows;
  size_t count = 0;
  size_t k = 0;
  int closes = 0;

  static StoredScan* make() {
    void* block = plan_alloc(sizeof(StoredScan), nullptr, HEAP_TAG_PLAN_TABLE_SCAN);
    return new (block) StoredScan();
  }
  ~StoredScan() override { ++g_scans_destroyed; }
  TableInstance* scanned_instance() override { return inst; }
  int do_open(int) override { return k = 0, IT_OK; }
  int do_rewind(int) override { return k = 0, IT_OK; }
  int do_next(int d) override {
    if (d != IT_FORWARD) return IT_NO_ROW;
    const size_t n = inst != nullptr ? rows.size() : count;
    if (k >= n) return IT_NO_ROW;
    if (inst != nullptr && stab_set_row(&inst->stored, rows[k]) != STAB_OK) return IT_ERROR;
    ++k;
    return IT_OK;
  }
  int do_refetch(int) override { return IT_OK; }
  int do_close() override { return ++closes, IT_OK; }
};

StatementPlan* make_root(StatementContext* context, StoredScan* scan) {
  NodeSpec shape;
  shape.input = context;
  StatementPlan* plan = StatementPlan::create(&shape);
  EXPECT_NE(plan, nullptr);
  plan->set_input(scan);
  return plan;
}

// The INT value nodes of one row of the model table.
class RowNodes {
 public:
  explicit RowNodes(const RowLayout& layout) {
    for (uint32_t i = 0; i < layout.column_count; ++i) nodes_.push_back(tcur_new_node(layout.columns[i]));
  }
  RowNodes(const RowLayout& layout, const Row& r) : RowNodes(layout) {
    for (size_t i = 0; i < r.size(); ++i) {
      tcur_clear_node(nodes_[i]);
      nodes_[i]->type.descriptor->set_int(nodes_[i], r[i]);
      nodes_[i]->flags = (nodes_[i]->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    }
  }
  ~RowNodes() {
    for (ExprNode* n : nodes_) tcur_free_node(n);
  }
  RowNodes(const RowNodes&) = delete;
  RowNodes& operator=(const RowNodes&) = delete;
  ExprNode* const* values() const { return nodes_.data(); }
  ExprNode* operator[](size_t i) const { return nodes_[i]; }
  Row row() const {
    Row r;
    for (ExprNode* n : nodes_) r.push_back(int_of(n));
    return r;
  }

 private:
  std::vector<ExprNode*> nodes_;
};

class CurrentRowLockTest : public StoredIntTableTest {
 protected:
  void SetUp() override {
    StoredIntTableTest::SetUp();
    conn_install_statement_services();
  }
  void TearDown() override {
    tinst_set_storage_factory(nullptr);
    sctx_set_connection_services(nullptr);
    StoredIntTableTest::TearDown();
  }
  // The model table with rows 10, 20 and 30, and its definition (kind, creator).
  void make_table(bool latched, int32_t kind, uint32_t creator) {
    open_int_table();
    layout_.latched = latched;
    factory_ = std::make_unique<StoredTableInstanceFactory>(&tables_);
    tinst_set_storage_factory(factory_.get());
    TableInstance loader;
    tinst_open(&loader, ts_, &layout_, index_list_, 2, 7, 0, 0);
    loader.table_name = "t";
    for (int32_t k : {10, 20, 30}) {
      RowNodes v(layout_, Row{k, 1, k});
      ASSERT_EQ(tinst_insert_row(&loader, v.values()), STAB_OK);
    }
    tinst_close(&loader);
    rows(&ids_);
    def_ = new TableDef();
    def_->table_id.store(txntest::kTable);
    def_->kind = kind;
    def_->owner = creator;
    def_->column_count = txntest::kColumns;
    def_->set_flag(TDEF_HAS_STORAGE);
    if (kind == TABLE_KIND_BASE && creator != 0) def_->set_flag(TDEF_OWNED_BASE);
  }
  void drop_table() {
    EXPECT_EQ(def_->refs.load(), 1) << "an instance kept its reference to the definition";
    def_->release();
    def_ = nullptr;
    close_int_table();
  }
  // A statement at an isolation level with an instance of the table on row k.
  TableInstance* open_on(StatementContext** context, int isolation, int32_t k) {
    *context = sctx_create(nullptr, 0);
    EXPECT_NE(*context, nullptr);
    sctx_set_isolation(*context, isolation, false, false);
    TableInstance* inst = sctx_open_table_instance(*context, def_);
    EXPECT_NE(inst, nullptr);
    if (inst == nullptr) return nullptr;
    EXPECT_EQ(stab_set_row(&inst->stored, ids_[k]), STAB_OK);
    return inst;
  }
  void close(StatementContext* context, TableInstance* inst) {
    tinst_destroy(inst);
    sctx_destroy(context);
    lk_release_at_end();
  }

  std::unique_ptr<StoredTableInstanceFactory> factory_;
  std::map<int32_t, BtreeRowId> ids_;
  TableDef* def_ = nullptr;
};

TEST_F(CurrentRowLockTest, LockFollowsIsolationUpdateAndTableKind) {
  constexpr LockMode kRange = LK_MODE_QUALIFIED_B | LK_QUALIFIER_TABLE;
  struct Case {
    const char* name;
    int32_t kind;
    uint32_t creator;
    int isolation;
    bool update;
    bool changed;         // the row's lock carries the changed-page mark first
    int expected;
    LockMode row_mode;    // the row lock's mode after the call
    bool table_locked;    // the row-range table lock was taken
    LockMode held_mode;
  };
  const Case cases[] = {
      {"isolation 0", TABLE_KIND_BASE, 5, 0, false, false, 1, LK_MODE_NONE, false, LK_MODE_NONE},
      {"isolation 1", TABLE_KIND_BASE, 5, 1, false, false, 1, LK_LOCAL_ONLY, false, LK_MODE_SHARED},
      {"isolation 2", TABLE_KIND_BASE, 5, 2, false, false, 1, LK_MODE_SHARED, false, LK_MODE_SHARED},
      {"isolation 3", TABLE_KIND_BASE, 5, 3, false, false, 1, LK_MODE_NONE, false, LK_MODE_NONE},
      {"isolation 0 for update", TABLE_KIND_BASE, 5, 0, true, false, 1, LK_MODE_EXCLUSIVE, true, LK_MODE_NONE},
      {"isolation 1 for update", TABLE_KIND_BASE, 5, 1, true, false, 1, LK_MODE_EXCLUSIVE, true, LK_MODE_SHARED},
      {"isolation 2 for update", TABLE_KIND_BASE, 5, 2, true, false, 1, LK_MODE_EXCLUSIVE, true, LK_MODE_SHARED},
      {"isolation 3 for update", TABLE_KIND_BASE, 5, 3, true, false, 1, LK_MODE_EXCLUSIVE, true, LK_MODE_SHARED},
      {"isolation 0 changed", TABLE_KIND_BASE, 5, 0, false, true, 0, LK_MODE_NONE, false, LK_MODE_NONE},
      {"isolation 2 changed", TABLE_KIND_BASE, 5, 2, false, true, 0, LK_MODE_NONE, false, LK_MODE_NONE},
      {"for update changed", TABLE_KIND_BASE, 5, 1, true, true, 0, LK_MODE_NONE, true, LK_MODE_NONE},
      {"temporary kind 3", TABLE_KIND_TEMP_GLOBAL, 5, 2, true, false, 1, LK_MODE_NONE, false, LK_MODE_NONE},
      {"temporary kind 4", TABLE_KIND_TEMP_LOCAL, 5, 2, false, false, 1, LK_MODE_NONE, false, LK_MODE_NONE},
      {"temporary kind 3 changed", TABLE_KIND_TEMP_GLOBAL, 5, 0, false, true, 0, LK_MODE_NONE, false, LK_MODE_NONE},
      {"temporary kind 4 changed", TABLE_KIND_TEMP_LOCAL, 5, 0, true, true, 0, LK_MODE_NONE, false, LK_MODE_NONE},
      {"creator 0", TABLE_KIND_BASE, 0, 2, false, false, 1, LK_MODE_NONE, false, LK_MODE_NONE},
      {"creator 0 for update", TABLE_KIND_BASE, 0, 2, true, false, 1, LK_MODE_NONE, false, LK_MODE_NONE},
      {"creator 0 changed", TABLE_KIND_BASE, 0, 0, true, true, 0, LK_MODE_NONE, false, LK_MODE_NONE},
      {"provider table", TABLE_KIND_PROVIDER, 5, 2, true, true, 1, LK_MODE_NONE, false, LK_MODE_NONE},
  };
  start_cache(512);
  RealLocks locks(1);
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    in_task([&] {
      serve(locks.conn(0));
      make_table(false, c.kind, c.creator);
      StatementContext* context = nullptr;
      TableInstance* inst = open_on(&context, c.isolation, 20);
      ASSERT_NE(inst, nullptr);
      // Only a base table of a user takes row locks at the statement's level.
      EXPECT_EQ(inst->isolation, c.kind == TABLE_KIND_BASE && c.creator != 0 ? c.isolation : 0);
      EXPECT_DOUBLE_EQ(inst->access_cost, TINST_ACCESS_COST_DEFAULT);
      RowLock* lock = &inst->row_lock.lock;
      ASSERT_TRUE(lk_row_is_attached(lock));
      if (c.changed) lk_row_mark_changed(lock);
      EXPECT_EQ(tinst_lock_current_row(inst, c.update), c.expected);
      EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
      // A row found gone after its lock was asked for is dropped with its lock; without a
      // lock (isolation 0 and 3 reading) the answer alone refuses it.
      const bool asked_lock = c.update || c.isolation == 1 || c.isolation == 2;
      if (c.expected == 0 && c.kind == TABLE_KIND_BASE && c.creator != 0 && asked_lock) {
        EXPECT_FALSE(lk_row_is_attached(lock)) << "the row that went kept its lock";
        EXPECT_EQ(inst->stored.row.slot, ROW_SLOT_NONE) << "the row that went stayed current";
      } else {
        EXPECT_EQ(lock->mode, c.row_mode);
      }
      EXPECT_EQ(inst->held_mode, c.held_mode);
      EXPECT_EQ(lk_owner_holds(&locks.conn(0)->lock_holder, txntest::kTable, LK_TABLE_KEY, kRange) == 1,
                c.table_locked);
      close(context, inst);
      drop_table();
    });
  }
}

TEST_F(CurrentRowLockTest, WithoutARowOrWithoutItsLockTheAnswerFollowsTheSlot) {
  start_cache(512);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    make_table(false, TABLE_KIND_BASE, 5);
    StatementContext* context = sctx_create(nullptr, 0);
    sctx_set_isolation(context, 2, false, false);
    TableInstance* inst = sctx_open_table_instance(context, def_);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->name_ref, def_->name);
    EXPECT_EQ(def_->refs.load(), 2);
    // No row: nothing to lock.
    EXPECT_EQ(tinst_lock_current_row(inst, true), 1);
    EXPECT_FALSE(lk_row_is_attached(&inst->row_lock.lock));
    // A row without its lock cannot be used.
    inst->stored.row = ids_[10];
    EXPECT_EQ(tinst_lock_current_row(inst, false), 0);
    inst->stored.row = BtreeRowId{0, ROW_SLOT_NONE};
    close(context, inst);
    drop_table();
  });
}

// Connection 1 stands on a row at isolation 1 (no lock yet) while connection 2 deletes or
// changes it under its exclusive lock; connection 1's lock for update waits for connection
// 2's end, then drops the deleted row and reads the changed one again.
TEST_F(CurrentRowLockTest, ConcurrentDeleteDropsTheRowAndChangeReadsItAgain) {
  struct Case {
    const char* name;
    bool latched;  // the table's changes mark the locks of the row
    bool remove;   // delete (else change column 2 to 99)
    int expected;
    Row seen;      // the reader's values after the call (empty: not compared)
  };
  const Case cases[] = {
      {"delete of a latched table", true, true, 0, {}},
      {"delete of an unlatched table", false, true, 0, {}},
      {"change of a latched table", true, false, 1, Row{20, 1, 99}},
  };
  start_cache(512);
  RealLocks locks(2);
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    in_task([&] {
      serve(locks.conn(0));
      make_table(c.latched, TABLE_KIND_BASE, 5);
    });
    std::atomic<int> step{0};
    int result = -1;
    Row seen;
    bool row_kept = true;
    run_in_package(TaskMode::Fiber, [&] {
      TaskGroup group(2);
      group.spawn([&] {  // the reader
        serve(locks.conn(0));
        StatementContext* context = nullptr;
        TableInstance* inst = open_on(&context, 1, 20);
        ASSERT_NE(inst, nullptr);
        RowNodes values(layout_);
        inst->current_values = expr_vector_new(context, txntest::kColumns);
        for (uint32_t i = 0; i < txntest::kColumns; ++i) *expr_vector_at(inst->current_values, i) = values[i];
        stab_read_current(&inst->stored, values.values());
        EXPECT_EQ(values.row(), (Row{20, 1, 20}));
        step = 1;
        wait_for("the writer's change", [&] { return step.load() >= 2; });
        result = tinst_lock_current_row(inst, true);
        EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
        seen = values.row();
        row_kept = inst->stored.row.slot != ROW_SLOT_NONE;
        close(context, inst);
      });
      group.spawn([&] {  // the writer
        serve(locks.conn(1));
        wait_for("the reader on its row", [&] { return step.load() >= 1; });
        TableInstance inst;
        tinst_open(&inst, ts_, &layout_, index_list_, 2, 7, 0, 0);
        inst.table_name = "t";
        RowLock held{};
        const BtreeRowId id = ids_[20];
        ASSERT_EQ(lk_row_attach_acquire(&held, RowKey{id.page, id.slot}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
        RowNodes old(layout_, Row{20, 1, 20});
        // The row latches of a latched table's change are taken in the task's database.
        thr_current_task()->database = locks.conn(1)->database;
        if (c.remove) {
          ASSERT_EQ(tinst_delete_row(&inst, id, old.values()), STAB_OK);
        } else {
          RowNodes now(layout_, Row{20, 1, 99});
          now[2]->flags |= EXPR_CHANGED;
          ASSERT_EQ(tinst_update_row(&inst, id, old.values(), now.values()), STAB_OK);
        }
        thr_current_task()->database = nullptr;
        step = 2;
        wait_for("the reader's wait for the row", [&] { return blocked(locks.conn(0)); });
        tinst_close(&inst);
        lk_row_release_if_attached(&held);
        lk_release_at_end();
      });
      group.wait();
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(row_kept, c.expected == 1);
    if (!c.seen.empty()) {
      EXPECT_EQ(seen, c.seen);
    }
    in_task([&] {
      serve(locks.conn(0));
      drop_table();
    });
  }
}

TEST_F(CurrentRowLockTest, ColumnEntriesAssignmentsAndTheEndOfTheInstance) {
  start_cache(512);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    make_table(false, TABLE_KIND_BASE, 5);
    // Three columns of the definition, listed out of number order.
    ColumnDef* cols[3];
    for (uint32_t i = 0; i < 3; ++i) {
      cols[i] = new ColumnDef();
      cols[i]->column_number = 3 - i;
      cols[i]->position = 2 - i;
      val_init_type(&cols[i]->type, TYPE_INT, 0);
      cols[i]->table = def_;
    }
    def_->columns = cols[0];
    cols[0]->next = cols[1];
    cols[1]->next = cols[2];
    StatementContext* context = sctx_create(nullptr, 0);
    TableInstance* inst = sctx_open_table_instance(context, def_);
    ASSERT_NE(inst, nullptr);
    TinstColumnEntry* second = tinst_column_entry(inst, cols[1]);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(tinst_column_entry(inst, cols[1]), second) << "a second entry for one column";
    ASSERT_TRUE(tinst_add_all_columns(inst));
    std::vector<uint32_t> numbers;
    for (TinstColumnEntry* e = inst->columns; e != nullptr; e = e->next) {
      numbers.push_back(e->column->column_number);
      EXPECT_EQ(e->owner, inst);
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3}));

    // Two assignments of one column make one combined node whose value is the later one.
    ExprNode* one = g_default_expr_builder.new_literal_int(1, TYPE_INT, 0);
    ExprNode* two = g_default_expr_builder.new_literal_int(2, TYPE_INT, 0);
    ASSERT_TRUE(tinst_assign_value(inst, cols[2], one));
    EXPECT_EQ(inst->flags & TINST_VALUES_ASSIGNED, TINST_VALUES_ASSIGNED);
    ExprNode* first = tinst_assigned_value(inst, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(tinst_assign_column(second, two));
    ASSERT_TRUE(tinst_assign_value(inst, cols[2], two));
    ExprNode* combined = tinst_assigned_value(inst, 0);
    ASSERT_NE(combined, first);
    EXPECT_EQ(combined->operand_count, 2u);
    EXPECT_EQ(combined->operands[0].operand, first);
    expr_evaluate(combined);
    EXPECT_EQ(int_of(combined), 2);
    ASSERT_NE(tinst_assigned_value(inst, 1), nullptr);
    expr_evaluate(tinst_assigned_value(inst, 1));
    EXPECT_EQ(int_of(tinst_assigned_value(inst, 1)), 2);
    EXPECT_EQ(tinst_assigned_value(inst, 2), nullptr);
    // The access-cost factor: K^log10(n) / n, the default without rows.
    EXPECT_DOUBLE_EQ(tinst_access_cost_factor(0), TINST_ACCESS_COST_DEFAULT);
    EXPECT_DOUBLE_EQ(tinst_access_cost_factor(1), 1.0);
    EXPECT_NEAR(tinst_access_cost_factor(100), TINST_ACCESS_COST_BASE * TINST_ACCESS_COST_BASE / 100, 1e-12);
    EXPECT_NEAR(tinst_access_cost_factor(1e6), std::pow(TINST_ACCESS_COST_BASE, 6) / 1e6, 1e-15);
    TinstPair* pair = tinst_new_pair(inst, one, two);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->second, two);

    // The table lock of sctx_lock_tables goes with the instance.
    struct OneInstance final : public StatementCursor {
      TableInstance* inst;
      ExprBuilder* expr_builder() override { return nullptr; }
      int open() override { return 1; }
      void rewind() override {}
      int close() override { return 1; }
      void destroy_plan() override {}
      TableInstance* first_table_instance() override { return inst; }
    } plan;
    plan.inst = inst;
    sctx_set_plan_root(context, &plan);
    ASSERT_EQ(sctx_lock_tables(context), ERR_SUCCESS);
    EXPECT_EQ(inst->flags & TINST_TABLE_LOCK_HELD, TINST_TABLE_LOCK_HELD);
    EXPECT_EQ(sctx_lock_tables(context), ERR_SUCCESS);
    LockOwner* owner = &locks.conn(0)->lock_holder;
    EXPECT_EQ(lk_owner_holds(owner, txntest::kTable, LK_TABLE_KEY, LK_MODE_SHARED), 1);
    LockRequest* request = lk_owner_request(owner, txntest::kTable, LK_TABLE_KEY);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->use_count, 1);
    tinst_destroy(inst);
    EXPECT_EQ(request->use_count, 0) << "the instance's hold on the table stayed";
    sctx_close_cursor(context);
    sctx_destroy(context);
    // The nodes live in the task's heap, which goes with the task.
    def_->columns = nullptr;
    for (ColumnDef* c : cols) delete c;
    lk_release_at_end();
    drop_table();
  });
}

// A real statement root driven through its statement context: sctx_optimize opens it (no
// plan builder), moves go through the root, sctx_cursor_rewind rewinds it, and
// sctx_close_cursor closes it once and destroys it with its scan.
TEST_F(CurrentRowLockTest, AStatementPlanRootIsDrivenThroughItsContext) {
  start_cache(512);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    err_clear();
    StatementContext* context = sctx_create(nullptr, 0);
    ASSERT_NE(context, nullptr);
    StoredScan* scan = StoredScan::make();
    scan->count = 3;
    StatementPlan* plan = make_root(context, scan);
    TableInstance named;
    plan->set_table_instances(&named);
    sctx_set_plan_root(context, plan);
    EXPECT_EQ(context->expr_builder, plan->expr_builder());
    EXPECT_EQ(sctx_first_table_instance(context), &named);
    ASSERT_EQ(sctx_optimize(context), 1);
    EXPECT_EQ(plan->position(), 1);
    int32_t not_moved = 0;
    EXPECT_EQ(plan->move_relative(2, &not_moved), CURSOR_ROW);
    EXPECT_EQ(plan->position(), 3);
    sctx_cursor_rewind(context);
    EXPECT_EQ(plan->position(), 1);
    EXPECT_EQ(plan->move_relative(5, &not_moved), CURSOR_NO_ROW);
    EXPECT_EQ(not_moved, 1);
    const int destroyed = g_scans_destroyed;
    EXPECT_EQ(sctx_close_cursor(context), 1);
    EXPECT_EQ(g_scans_destroyed, destroyed + 1) << "the plan outlived the context's close";
    EXPECT_EQ(context->cursor, nullptr);
    EXPECT_EQ(context->expr_builder, nullptr);
    sctx_destroy(context);
    // A context destroyed with its plan still open closes and destroys it too.
    context = sctx_create(nullptr, 0);
    ASSERT_NE(context, nullptr);
    scan = StoredScan::make();
    scan->count = 1;
    sctx_set_plan_root(context, make_root(context, scan));
    ASSERT_EQ(sctx_optimize(context), 1);
    sctx_destroy(context);
    EXPECT_EQ(g_scans_destroyed, destroyed + 2);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
  });
}

// The exec hooks take the current-row lock of a statement root's scan over a stored table
// after every fetch: at isolation 0 or 1, as level 2 would (shared, kept), only when the root
// is the statement's cursor and its cursor flags have 0x200 without 0x2000.
TEST_F(CurrentRowLockTest, AStatementRootTakesCurrentRowLocksThroughTheHooks) {
  struct Case {
    const char* name;
    int isolation;
    uint16_t cursor_flags;
    bool hooks;
    LockMode row_mode;
    LockMode held_mode;
  };
  const Case cases[] = {
      {"isolation 0", 0, SCTX_CURSOR_LOCK_ROWS, true, LK_MODE_SHARED, LK_MODE_SHARED},
      {"isolation 1", 1, SCTX_CURSOR_LOCK_ROWS, true, LK_MODE_SHARED, LK_MODE_SHARED},
      {"isolation 2 scans lock for themselves", 2, SCTX_CURSOR_LOCK_ROWS, true, LK_MODE_NONE, LK_MODE_NONE},
      {"no lock flag", 1, 0, true, LK_MODE_NONE, LK_MODE_NONE},
      {"no-read-locks flag", 1, SCTX_CURSOR_LOCK_ROWS | SCTX_CURSOR_NO_ROW_LOCKS, true, LK_MODE_NONE, LK_MODE_NONE},
      {"default hooks", 1, SCTX_CURSOR_LOCK_ROWS, false, LK_MODE_NONE, LK_MODE_NONE},
  };
  start_cache(512);
  RealLocks locks(1);
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    in_task([&] {
      serve(locks.conn(0));
      make_table(false, TABLE_KIND_BASE, 5);
      if (c.hooks) exec_install_statement_hooks();
      StatementContext* context = nullptr;
      TableInstance* inst = open_on(&context, c.isolation, 10);
      ASSERT_NE(inst, nullptr);
      context->cursor_flags = c.cursor_flags;
      StoredScan* scan = StoredScan::make();
      scan->inst = inst;
      for (int32_t k : {10, 20, 30}) scan->rows.push_back(ids_[k]);
      StatementPlan* plan = make_root(context, scan);
      plan->set_table_instances(inst);
      sctx_set_plan_root(context, plan);
      ASSERT_EQ(sctx_optimize(context), 1);
      int32_t not_moved = 0;
      for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(plan->move_relative(1, &not_moved), CURSOR_ROW);
        RowLock* lock = &inst->row_lock.lock;
        ASSERT_TRUE(lk_row_is_attached(lock));
        EXPECT_EQ(lock->mode, c.row_mode);
        EXPECT_EQ(inst->held_mode, c.held_mode);
        EXPECT_EQ(inst->isolation, c.isolation) << "the instance's level was not restored";
      }
      EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
      // A change mark on the row's lock is the row changed since it was read, through the
      // hooks only.
      lk_row_mark_changed(&inst->row_lock.lock);
      EXPECT_EQ(plan->row_status(), c.hooks ? CURSOR_ROW_DELETED : CURSOR_ROW);
      EXPECT_EQ(sctx_close_cursor(context), 1);
      exec_uninstall_statement_hooks();
      close(context, inst);
      drop_table();
    });
  }
}

// A statement root holds its tables shared from its open to its close: another
// connection's exclusive table lock keeps the open waiting until that transaction ends
// (through the root's own open, whatever the isolation), or refuses it at once when the
// task may not wait; the hold goes at the close while the lock stays to the transaction's
// end.
TEST_F(CurrentRowLockTest, ConcurrentExclusiveTableLockHoldsOffAStatementRootsOpen) {
  start_cache(512);
  RealLocks locks(2);
  in_task([&] {
    serve(locks.conn(0));
    make_table(false, TABLE_KIND_BASE, 5);
  });
  for (const bool may_wait : {true, false}) {
    TASK_TRACE(may_wait ? "waits" : "may not wait");
    std::atomic<int> step{0};
    std::atomic<bool> released{false};
    int opened = -1;
    uint32_t error = ERR_SUCCESS;
    bool released_first = false;
    int32_t hold_while_open = -1, hold_after_close = -1;
    bool lock_kept = false;
    run_in_package(TaskMode::Fiber, [&] {
      TaskGroup group(2);
      group.spawn([&] {  // the holder of the exclusive lock
        serve(locks.conn(1));
        EXPECT_EQ(lk_table_lock(txntest::kTable, LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
        step = 1;
        if (may_wait) {
          wait_for("the reader's wait for the table", [&] { return blocked(locks.conn(0)); });
        } else {
          wait_for("the reader's refusal", [&] { return step.load() >= 2; });
        }
        released = true;
        lk_release_at_end();
      });
      group.spawn([&] {  // the reader
        serve(locks.conn(0));
        if (!may_wait) thr_current_task()->flags &= ~TASK_FLAG_MAY_WAIT_FOR_LOCKS;
        wait_for("the exclusive lock", [&] { return step.load() >= 1; });
        StatementContext* context = nullptr;
        TableInstance* inst = open_on(&context, 0, 10);
        ASSERT_NE(inst, nullptr);
        StoredScan* scan = StoredScan::make();
        scan->count = 1;
        StatementPlan* plan = make_root(context, scan);
        plan->set_table_instances(inst);
        sctx_set_plan_root(context, plan);
        opened = sctx_optimize(context);
        error = err_current_number();
        released_first = released.load();
        LockOwner* owner = &locks.conn(0)->lock_holder;
        if (LockRequest* r = lk_owner_request(owner, txntest::kTable, LK_TABLE_KEY)) hold_while_open = r->use_count;
        err_clear();
        step = 2;
        sctx_close_cursor(context);
        if (LockRequest* r = lk_owner_request(owner, txntest::kTable, LK_TABLE_KEY)) {
          hold_after_close = r->use_count;
          lock_kept = r->mode == LK_MODE_SHARED;
        }
        thr_current_task()->flags |= TASK_FLAG_MAY_WAIT_FOR_LOCKS;
        close(context, inst);
      });
      group.wait();
    });
    if (may_wait) {
      EXPECT_EQ(opened, 1);
      EXPECT_EQ(error, uint32_t(ERR_SUCCESS));
      EXPECT_TRUE(released_first) << "the root opened beside the exclusive lock";
      EXPECT_EQ(hold_while_open, 1);
      EXPECT_EQ(hold_after_close, 0) << "the close kept its hold on the table";
      EXPECT_TRUE(lock_kept) << "the lock went before the transaction's end";
    } else {
      EXPECT_EQ(opened, 0);
      EXPECT_EQ(error, uint32_t(ERR_LOCK_NOT_AVAILABLE));
      EXPECT_FALSE(released_first);
    }
  }
  in_task([&] {
    serve(locks.conn(0));
    drop_table();
  });
}


// A scan over given rows of a stored table for the row-lock node: a fetch stands on the
// next row (stab_set_row) and calls `after_read` with its key; a refetch reads the row
// again while it is there (1) and moves on to the next row when it went (as a table scan
// does).
class ReReadScan final : public PlanIterator {
 public:
  TableInstance* inst = nullptr;
  std::vector<std::pair<int32_t, BtreeRowId>> rows;
  std::function<void(int32_t)> after_read;
  size_t k = 0;
  int refetches = 0;

  static ReReadScan* make() {
    void* block = plan_alloc(sizeof(ReReadScan), nullptr, HEAP_TAG_PLAN_TABLE_SCAN);
    return new (block) ReReadScan();
  }
  TableInstance* scanned_instance() override { return inst; }
  int do_open(int) override { return k = 0, IT_OK; }
  int do_rewind(int) override { return k = 0, IT_OK; }
  int do_next(int d) override {
    if (d != IT_FORWARD || k >= rows.size()) return IT_NO_ROW;
    if (stab_set_row(&inst->stored, rows[k].second) != STAB_OK) return IT_ERROR;
    const int32_t key = rows[k++].first;
    if (after_read) after_read(key);
    return IT_OK;
  }
  int do_refetch(int d) override {
    ++refetches;
    if (inst->stored.row.slot == ROW_SLOT_NONE) return do_next(d);
    return IT_ROW_AGAIN;
  }
  int do_close() override { return IT_OK; }
};

// The row-lock node between two connections: connection 1's node reads row 20 and asks for
// its lock for update while connection 2 holds the row's exclusive lock and deletes or
// changes it. When connection 2 ends, the node finds the row deleted (it reads on and
// delivers 10, 30) or changed (it reads the row again and delivers its new value); the
// fetch never fails and the deleted row is never delivered.
TEST_F(CurrentRowLockTest, ConcurrentChangeWhileTheRowLockNodeWaitsReadsTheRowAgain) {
  struct Case {
    const char* name;
    bool latched;
    bool remove;
    std::vector<Row> delivered;
  };
  const Case cases[] = {
      {"delete of a latched table", true, true, {Row{10, 1, 10}, Row{30, 1, 30}}},
      {"delete of an unlatched table", false, true, {Row{10, 1, 10}, Row{30, 1, 30}}},
      {"change of a latched table", true, false, {Row{10, 1, 10}, Row{20, 1, 99}, Row{30, 1, 30}}},
  };
  start_cache(512);
  RealLocks locks(2);
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    in_task([&] {
      serve(locks.conn(0));
      make_table(c.latched, TABLE_KIND_BASE, 5);
    });
    std::atomic<int> step{0};
    std::vector<Row> delivered;
    int fetch_result = -1;
    int refetches = 0;
    run_in_package(TaskMode::Fiber, [&] {
      TaskGroup group(2);
      group.spawn([&] {  // the node's connection
        serve(locks.conn(0));
        StatementContext* context = sctx_create(nullptr, 0);
        ASSERT_NE(context, nullptr);
        sctx_set_isolation(context, 1, false, false);
        TableInstance* inst = sctx_open_table_instance(context, def_);
        ASSERT_NE(inst, nullptr);
        inst->flags |= TINST_LOCK_ROWS_FOR_UPDATE;
        ReReadScan* scan = ReReadScan::make();
        scan->inst = inst;
        for (int32_t k : {10, 20, 30}) scan->rows.push_back({k, ids_[k]});
        scan->after_read = [&](int32_t k) {
          if (k != 20 || step.load() != 0) return;
          // Row 20 is read: the other connection changes it before the node locks it.
          step = 1;
          wait_for("the writer's change", [&] { return step.load() >= 2; });
        };
        StatementPlan* root = make_root(context, nullptr);
        NodeSpec shape;
        shape.owner = root;
        shape.input = scan;
        shape.parameter = row_lock_entry_new(root, inst, nullptr);
        RowLockIterator* node = it_new_row_lock(&shape);
        ASSERT_NE(node, nullptr);
        root->set_input(node);
        RowNodes values(layout_);
        ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
        while ((fetch_result = it_fetch(node, IT_FORWARD)) == IT_OK) {
          for (uint32_t i = 0; i < txntest::kColumns; ++i) tcur_clear_node(values[i]);
          stab_read_current(&inst->stored, values.values());
          delivered.push_back(values.row());
        }
        EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
        refetches = scan->refetches;
        EXPECT_EQ(it_close(node), IT_OK);
        root->destroy(1);  // with the node and the scan
        close(context, inst);
      });
      group.spawn([&] {  // the changing connection
        serve(locks.conn(1));
        wait_for("the node on row 20", [&] { return step.load() >= 1; });
        TableInstance inst;
        tinst_open(&inst, ts_, &layout_, index_list_, 2, 7, 0, 0);
        inst.table_name = "t";
        RowLock held{};
        const BtreeRowId id = ids_[20];
        ASSERT_EQ(lk_row_attach_acquire(&held, RowKey{id.page, id.slot}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
        RowNodes old(layout_, Row{20, 1, 20});
        thr_current_task()->database = locks.conn(1)->database;
        if (c.remove) {
          ASSERT_EQ(tinst_delete_row(&inst, id, old.values()), STAB_OK);
        } else {
          RowNodes now(layout_, Row{20, 1, 99});
          now[2]->flags |= EXPR_CHANGED;
          ASSERT_EQ(tinst_update_row(&inst, id, old.values(), now.values()), STAB_OK);
        }
        thr_current_task()->database = nullptr;
        step = 2;
        wait_for("the node's wait for the row", [&] { return blocked(locks.conn(0)); });
        tinst_close(&inst);
        lk_row_release_if_attached(&held);
        lk_release_at_end();
      });
      group.wait();
    });
    EXPECT_EQ(fetch_result, IT_NO_ROW);
    EXPECT_EQ(delivered, c.delivered);
    // Each row locked for update after it was read is read again once; so is the row that
    // went, whose refetch moves on to the next row.
    EXPECT_EQ(refetches, 3);
    in_task([&] {
      serve(locks.conn(0));
      drop_table();
    });
  }
}

}  // namespace current_row_lock_test
