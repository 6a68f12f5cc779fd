// Row insertion, update and delete through the statement drivers over a real database file
// (see row_drivers_support.h): random statements against an in-memory model, each failing
// statement rolled back to its start as the executor does (and some kept ones too); the
// unique key shifted by one in any physical order; a real collision failing with the
// insert's error; NOT NULL; an unchanged assignment writing nothing; and the undo rule
// applied alike to inserts, updates and deletes.
#include <algorithm>
#include <random>

#include "access/index_scan.h"
#include "catalog/database_object.h"
#include "catalog/option_settings.h"
#include "runtime/connection_services.h"
#include "server/connection.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"
#include "txn/txn_end.h"

#include "common/scale_test_support.h"
#include "row_drivers_support.h"

namespace row_drivers_test {

using namespace row_drivers;

// Random single-row inserts (some colliding), searched updates of a, of note and of k
// (k + d), and searched deletes with and without a limit. After every statement the table
// (rows, both indexes) equals the model; a failed statement, and every fourth one, is
// rolled back to its start and must leave the table as before it.
TEST_F(RowDriversTest, StatementsMatchTheModelAndRollBackWhole) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    std::mt19937 rng(20261215);
    Rows model;
    uint64_t failed = 0, rolled = 0, deferred_ok = 0;
    const int statements = static_cast<int>(rowan_test::scaled(120, 30));
    for (int s = 0; s < statements; ++s) {
      const UndoPosition start = undo().position();
      const Rows before = model;
      Rows after = model;
      const uint32_t what = rng() % 100;
      bool ok = true;
      std::vector<int32_t> keys;
      for (auto& [k, r] : model) keys.push_back(k);
      std::shuffle(keys.begin(), keys.end(), rng);
      if (what < 45 || model.size() < 5) {
        const int32_t k = static_cast<int32_t>(rng() % 60);
        const int32_t a = static_cast<int32_t>(rng() % 7);
        const bool null_note = rng() % 4 == 0;
        const std::string note = "n" + std::to_string(rng() % 1000);
        const uint32_t st = insert(k, a, null_note ? nullptr : note.c_str());
        ok = st == 0 && !err_pending();
        EXPECT_EQ(ok, model.count(k) == 0) << "insert " << k << ": " << err_current_number();
        if (ok) after[k] = Row{a, null_note ? std::nullopt : std::optional<std::string>(note)};
      } else if (what < 80) {
        // UPDATE t SET ... WHERE k IN (a random subset), in a random order.
        keys.resize(1 + rng() % keys.size());
        cursor.ids = ids_of(keys);
        const uint32_t kind = rng() % 3;
        ExprNode* value = nullptr;
        if (kind == 0) {
          value = int_node(static_cast<int32_t>(rng() % 7));
          assign(nullptr, value, nullptr);
          for (int32_t k : keys) after[k].a = value->value.i32;
        } else if (kind == 1) {
          const std::string note = "u" + std::to_string(rng() % 100);
          assign(nullptr, nullptr, g_default_expr_builder.new_string_literal(note.c_str()));
          for (int32_t k : keys) after[k].note = note;
        } else {
          plus_delta() = static_cast<int32_t>(rng() % 3) + 1;
          assign(plus_node(dml_ensure_column_node_at(inst, 0)), nullptr, nullptr);
          Rows moved = after;
          for (int32_t k : keys) moved.erase(k);
          for (int32_t k : keys) {
            if (moved.count(k + plus_delta()) != 0) ok = false;
            moved[k + plus_delta()] = after.at(k);
          }
          if (ok) after = moved;
        }
        const uint64_t n = dml_update_all_rows(&statement, 0);
        if (kind == 2 && ok) ++deferred_ok;
        EXPECT_EQ(!err_pending(), ok) << "update kind " << kind << ": " << err_current_number();
        ok = !err_pending();
        if (ok) {
          EXPECT_EQ(n, keys.size());
        }
      } else {
        const uint64_t limit = rng() % 2 == 0 ? 0 : 1 + rng() % 3;
        keys.resize(1 + rng() % keys.size());
        cursor.ids = ids_of(keys);
        const uint64_t n = dml_delete_all_rows(&statement, limit);
        ASSERT_FALSE(err_pending()) << err_current_number();
        const uint64_t want = limit == 0 ? keys.size() : std::min<uint64_t>(limit, keys.size());
        EXPECT_EQ(n, want);
        for (uint64_t i = 0; i < want; ++i) after.erase(keys[i]);
      }
      if (!ok || rng() % 4 == 0) {
        if (!ok) ++failed;
        ++rolled;
        err_clear();
        undo().roll_back_to(start);
        model = before;
      } else {
        model = after;
      }
      ASSERT_EQ(rows(), model) << "statement " << s;
    }
    EXPECT_GT(failed, 0u);
    EXPECT_GT(rolled, failed);
    EXPECT_GT(deferred_ok, 0u);
    drop_table();
  });
}

// UPDATE t SET k = k + 1 over k = 1..n succeeds whatever order the rows come in (each row
// that meets a key not yet moved is deferred and inserted at the end); SET k = 7 on every
// row really collides: the statement fails with the insert's duplicate-key error and, rolled
// back to its start, leaves the table as it was.
TEST_F(RowDriversTest, ShiftingAUniqueKeySucceedsInAnyOrderAndARealCollisionFails) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    const int32_t n = static_cast<int32_t>(rowan_test::scaled(1000, 200));
    Rows model;
    for (int32_t k = 1; k <= n; ++k) {
      ASSERT_EQ(insert(k, k % 5, nullptr), 0u) << err_current_number();
      model[k] = Row{k % 5, std::nullopt};
    }
    struct Order {
      const char* name;
      int kind;  // 0 ascending, 1 descending, 2 shuffled
    };
    const Order orders[] = {{"ascending", 0}, {"descending", 1}, {"shuffled", 2}};
    std::mt19937 rng(7);
    int32_t shift = 0;
    for (const Order& order : orders) {
      const auto trace = order.name;  // (gtest traces are per thread; a task may move)
      std::vector<int32_t> keys;
      for (auto& [k, r] : model) keys.push_back(k);
      if (order.kind == 1) std::reverse(keys.begin(), keys.end());
      if (order.kind == 2) std::shuffle(keys.begin(), keys.end(), rng);
      cursor.ids = ids_of(keys);
      plus_delta() = 1;
      assign(plus_node(dml_ensure_column_node_at(inst, 0)), nullptr, nullptr);
      EXPECT_EQ(dml_update_all_rows(&statement, 0), uint64_t(n)) << trace;
      ASSERT_FALSE(err_pending()) << trace << ": " << err_current_number();
      ++shift;
      Rows shifted;
      for (auto& [k, r] : model) shifted[k + 1] = r;
      model = shifted;
      ASSERT_EQ(rows(), model) << trace;
    }
    // Every row to k = 7: the second row collides for real.
    const UndoPosition start = undo().position();
    std::vector<int32_t> keys;
    for (auto& [k, r] : model) keys.push_back(k);
    cursor.ids = ids_of(keys);
    assign(int_node(7), nullptr, nullptr);
    EXPECT_EQ(dml_update_all_rows(&statement, 0), 0u);
    ASSERT_TRUE(err_pending());
    const uint32_t e = err_current_number();
    EXPECT_TRUE(e == ERR_DUPLICATE_KEY || e == ERR_DUPLICATE_UNIQUE) << e;
    err_clear();
    undo().roll_back_to(start);
    EXPECT_EQ(rows(), model);
    drop_table();
  });
}

// A NOT NULL column without a value gives 365 naming the column and the table, on insert
// and on update; nothing is stored.
TEST_F(RowDriversTest, NullForANotNullColumnNamesColumnAndTable) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    assign(int_node(1), nullptr, g_default_expr_builder.new_string_literal("x"));
    dml_insert_row(&statement, inst);
    ASSERT_EQ(err_current_number(), uint32_t{ERR_NULL_KEY_REFUSED});
    {
      const ErrorState* es = err_current_state();
      const std::string args(es->args, es->arg_used);
      EXPECT_NE(args.find('a'), std::string::npos) << "the column";
      EXPECT_NE(args.find('t'), std::string::npos) << "the table";
    }
    err_clear();
    EXPECT_EQ(rows(), Rows{});
    ASSERT_EQ(insert(1, 2, nullptr), 0u);
    cursor.ids = ids_of({1});
    ExprNode* null_a = g_default_expr_builder.new_null(TYPE_INT);
    assign(nullptr, null_a, nullptr);
    EXPECT_EQ(dml_update_all_rows(&statement, 0), 0u);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_NULL_KEY_REFUSED});
    err_clear();
    EXPECT_EQ((rows()), (Rows{{1, Row{2, std::nullopt}}}));
    drop_table();
  });
}

// Assigning columns their current values changes nothing: no undo entry, no row or index
// work; a real change records one entry per row.
TEST_F(RowDriversTest, AnUnchangedAssignmentWritesNothing) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    for (int32_t k = 1; k <= 5; ++k) ASSERT_EQ(insert(k, 3, "same"), 0u);
    const Rows model = rows();
    struct Case {
      const char* name;
      int32_t a;
      const char* note;
      uint64_t entries_per_row;
    };
    const Case cases[] = {{"both as they are", 3, "same", 0}, {"a changed", 4, "same", 1}, {"note changed", 4, "other", 1}};
    for (const Case& c : cases) {
      const auto trace = c.name;  // (gtest traces are per thread; a task may move)
      cursor.ids = ids_of({1, 2, 3, 4, 5});
      const uint64_t before = undo().record_count();
      assign(nullptr, int_node(c.a), g_default_expr_builder.new_string_literal(c.note));
      EXPECT_EQ(dml_update_all_rows(&statement, 0), 5u) << trace;
      ASSERT_FALSE(err_pending()) << trace << ": " << err_current_number();
      EXPECT_EQ(undo().record_count() - before, 5 * c.entries_per_row) << trace;
    }
    (void)model;
    drop_table();
  });
}

// The undo rule is one for the three changes: a transaction with an undo log records one
// entry for each insert, update and delete; one without records none for any of them (its
// rollback discards since the last checkpoint instead).
TEST_F(RowDriversTest, InsertsUpdatesAndDeletesFollowOneUndoRule) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    TxnConnection without = o->a->txn;
    without.undo = nullptr;
    struct Case {
      const char* name;
      TxnConnection* txn;
      uint64_t entries;
    };
    const Case cases[] = {{"with undo log", &o->a->txn, 1}, {"without undo log", &without, 0}};
    int32_t k = 100;
    for (const Case& c : cases) {
      const auto trace = c.name;  // (gtest traces are per thread; a task may move)
      conn.txn = c.txn;
      uint64_t before = undo().record_count();
      ASSERT_EQ(insert(k, 1, "x"), 0u) << err_current_number();
      EXPECT_EQ(undo().record_count() - before, c.entries) << trace << ": insert";
      before = undo().record_count();
      cursor.ids = ids_of({k});
      assign(nullptr, int_node(2), nullptr);
      EXPECT_EQ(dml_update_all_rows(&statement, 0), 1u);
      EXPECT_EQ(undo().record_count() - before, c.entries) << trace << ": update";
      before = undo().record_count();
      cursor.ids = ids_of({k});
      EXPECT_EQ(dml_delete_all_rows(&statement, 0), 1u);
      EXPECT_EQ(undo().record_count() - before, c.entries) << trace << ": delete";
      ASSERT_FALSE(err_pending()) << err_current_number();
      ++k;
    }
    conn.txn = &o->a->txn;
    EXPECT_EQ(rows(), Rows{});
    drop_table();
  });
}

// A delete whose second index refuses the entry's removal (the entry went behind the
// table's back) fails with that index's error naming the index and the table, and leaves
// the row and its entry in the first index in place; the rows deleted before it in the
// statement are there again once the statement is rolled back to its start.
TEST_F(RowDriversTest, ADeleteRefusedByTheSecondIndexLeavesTheFirstIndexEntry) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    for (int32_t k = 1; k <= 3; ++k) ASSERT_EQ(insert(k, 10 + k, "x"), 0u) << err_current_number();
    const Rows before = rows();
    std::map<int32_t, BtreeRowId> ids;
    rows(&ids);
    ExprNode* row_values[3] = {int_node(2), int_node(12), g_default_expr_builder.new_string_literal("x")};
    ASSERT_EQ(btree_delete_row_key(index_a(), row_values, 3, ids.at(2), nullptr), uint32_t{STAB_OK});
    const UndoPosition start = undo().position();
    cursor.ids = {ids.at(1), ids.at(2), ids.at(3)};
    EXPECT_EQ(dml_delete_all_rows(&statement, 0), 0u);
    ASSERT_TRUE(err_pending());
    EXPECT_EQ(err_current_number(), uint32_t{ERR_INDEX_ENTRY_MISSING});
    const std::string args = err_current_state()->args;
    EXPECT_NE(args.find("t_a"), std::string::npos) << args;
    EXPECT_NE(args.find('t'), std::string::npos) << args;
    err_clear();
    undo().roll_back_to(start);
    BtreeRowId found{};
    ExprNode* key[1] = {row_values[0]};
    EXPECT_EQ(istore_lookup_row(index_k(), key, 1, &found), 1) << "the first index keeps the row's entry";
    EXPECT_TRUE(found == ids.at(2));
    // With the lost entry put back, the rows and both indexes read as before the statement.
    ASSERT_EQ(btree_insert_row_key(index_a(), row_values, 3, ids.at(2)), uint32_t{STAB_OK});
    for (ExprNode* n : row_values) expr_free_with_value(n);
    EXPECT_EQ(rows(), before);
    drop_table();
  });
}

// The optimistic check: a row that still holds its expected values updates without a
// word; one that does not gets warning 480 naming the column and the table, and the update
// goes on. A connection that asks for it has the row's assigned values all counted as
// changed then: a value assigned as it is writes the row (one undo entry) where it would
// write nothing otherwise.
TEST_F(RowDriversTest, TheOptimisticCheckWarnsAndCanCountEveryValueChanged) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    ASSERT_EQ(insert(1, 3, "x"), 0u) << err_current_number();
    inst->expected_values = expr_vector_new(nullptr, 3);
    ASSERT_NE(inst->expected_values, nullptr);
    struct Case {
      const char* name;
      int32_t expected_a;  // what the cursor read of a
      bool expected_note_null;
      uint32_t connection_flags;
      int32_t assigned_a;
      uint32_t warning;        // the row after the statement (473: none)
      uint64_t undo_entries;   // written by the update
      uint32_t instance_flags; // TINST_OPTIMISTIC_FAILED | TINST_CHANGE_ALL_VALUES after it
      int32_t a_after;
    };
    const uint32_t both = TINST_OPTIMISTIC_FAILED | TINST_CHANGE_ALL_VALUES;
    const Case cases[] = {
        {"as read, a changed", 3, false, 0, 4, ERR_SUCCESS, 1, 0, 4},
        {"as read, a kept", 4, false, 0, 4, ERR_SUCCESS, 0, 0, 4},
        {"a changed since, a kept", 9, false, 0, 4, ERR_ROW_VALUE_CHANGED, 0, 0, 4},
        {"note changed since (NULL expected)", 4, true, 0, 5, ERR_ROW_VALUE_CHANGED, 1, 0, 5},
        {"a changed since, every value counted", 9, false, DMLCONN_OPTIMISTIC_ALL, 5, ERR_ROW_VALUE_CHANGED, 1, both, 5},
        {"as read again, flags cleared", 5, false, DMLCONN_OPTIMISTIC_ALL, 5, ERR_SUCCESS, 0, 0, 5},
    };
    for (const Case& c : cases) {
      const auto trace = c.name;  // (gtest traces are per thread; a task may move)
      *expr_vector_at(inst->expected_values, 1) = int_node(c.expected_a);
      *expr_vector_at(inst->expected_values, 2) =
          c.expected_note_null ? g_default_expr_builder.new_null(TYPE_VARCHAR) : g_default_expr_builder.new_string_literal("x");
      conn.flags = c.connection_flags;
      cursor.ids = ids_of({1});
      assign(nullptr, int_node(c.assigned_a), nullptr);
      err_clear();
      const uint64_t before = undo().record_count();
      EXPECT_EQ(dml_update_all_rows(&statement, 0), 1u) << trace;
      EXPECT_FALSE(err_pending()) << trace << ": " << err_current_number();
      EXPECT_EQ(err_current_number(), c.warning) << trace;
      EXPECT_EQ(undo().record_count() - before, c.undo_entries) << trace;
      EXPECT_EQ(inst->flags & both, c.instance_flags) << trace;
      EXPECT_EQ(rows().at(1).a, c.a_after) << trace;
    }
    err_clear();
    conn.flags = 0;
    expr_vector_free(inst->expected_values);
    inst->expected_values = nullptr;
    drop_table();
  });
}

// The row-change records of the instance's updates, counted (the log is a double here).
class CountingLog final : public StabLogServices {
 public:
  uint64_t log_insert(const StabLogTarget&, const RowLayout*, ExprNode* const*) override {
    ++inserts;
    return 0;
  }
  uint64_t log_update(const StabLogTarget&, const RowLayout*, ExprNode* const*, ExprNode* const*) override {
    ++updates;
    return 0;
  }
  uint64_t log_delete(const StabLogTarget&, const RowLayout*, ExprNode* const*) override { return 0; }
  uint64_t log_row_touch(const StabLogTarget&, const RowLayout*, ExprNode* const* old_values,
                         ExprNode* const* new_values) override {
    ++touches;
    touched_k = int_of(old_values[0]);
    named_a = new_values[1] != nullptr && (new_values[1]->flags & EXPR_CHANGED) != 0;
    return 0;
  }
  int inserts = 0, updates = 0, touches = 0;
  int32_t touched_k = 0;
  bool named_a = false;
};

// An instance updated only in the log (TINST_LOG_ONLY): each row writes one row-touch
// record naming the row and the assigned column, and nothing else: the rows, their index
// entries and the undo log stay as they were, and no update record is written. A stored
// update writes its update record; assigning a column its current value writes none.
TEST_F(RowDriversTest, ALogOnlyUpdateWritesOneRowTouchAndChangesNothing) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    for (int32_t k = 1; k <= 3; ++k) ASSERT_EQ(insert(k, k, "x"), 0u) << err_current_number();
    const Rows before = rows();
    CountingLog log;
    StabLogServices* previous = stab_log_services();
    stab_set_log_services(&log);
    LogTable log_table{};
    inst->stored.log.table = &log_table;
    for (bool log_only : {true, false}) {
      const auto trace = log_only ? "log only" : "stored";  // (gtest traces are per thread; a task may move)
      log = CountingLog();
      if (log_only) inst->flags |= TINST_LOG_ONLY;
      else inst->flags &= ~TINST_LOG_ONLY;
      cursor.ids = ids_of({2});
      assign(nullptr, int_node(50), nullptr);
      const uint64_t undo_before = undo().record_count();
      EXPECT_EQ(dml_update_all_rows(&statement, 0), 1u) << trace;
      ASSERT_FALSE(err_pending()) << trace << ": " << err_current_number();
      EXPECT_EQ(log.touches, log_only ? 1 : 0) << trace;
      EXPECT_EQ(log.updates, log_only ? 0 : 1) << trace;
      EXPECT_EQ(undo().record_count() - undo_before, log_only ? 0u : 1u) << trace;
      if (log_only) {
        EXPECT_EQ(log.touched_k, 2) << trace;
        EXPECT_TRUE(log.named_a) << trace;
        EXPECT_EQ(rows(), before) << trace;
      } else {
        EXPECT_EQ(rows().at(2).a, 50) << trace;
      }
    }
    // The row holds 50 now: assigning it again writes no record at all.
    log = CountingLog();
    cursor.ids = ids_of({2});
    assign(nullptr, int_node(50), nullptr);
    EXPECT_EQ(dml_update_all_rows(&statement, 0), 1u);
    EXPECT_EQ(log.updates + log.touches + log.inserts, 0);
    inst->flags &= ~TINST_LOG_ONLY;
    inst->stored.log = StabLogTarget{};
    stab_set_log_services(previous);
    drop_table();
  });
}

// The rows of INSERT ... SELECT: each fetch gives the next value to one assigned node.
class ValuesCursor final : public StatementCursor, public DmlRowSource {
 public:
  ExprBuilder* expr_builder() override { return &g_default_expr_builder; }
  int open() override { return 1; }
  void rewind() override { next_ = 0; }
  int close() override { return 1; }
  void destroy_plan() override {}
  TableInstance* first_table_instance() override { return instance; }
  int fetch_next() override {
    if (next_ >= values.size()) return 0;
    set_int(node, values[next_++]);
    expr_invalidate_dependents(node);
    return 1;
  }
  TableInstance* instance = nullptr;
  ExprNode* node = nullptr;
  std::vector<int32_t> values;

 private:
  size_t next_ = 0;
};

// Autoincrement values as SQLite's AUTOINCREMENT gives them (the expected values are what
// Python's sqlite3 answered for the same steps): the next generated value is the largest
// value the column ever held + 1, an explicit value below it leaves it, an UPDATE above it
// raises it; INSERT ... SELECT generates one value per row and stops at the connection's
// insert row limit.
TEST_F(RowDriversTest, AutoincrementFollowsTheLargestValueLikeSQLite) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    columns[0]->flags |= COL_AUTONUMBER;
    table->set_flag(TDEF_HAS_DEFAULT | TDEF_AUTONUMBER);
    struct Step {
      int32_t explicit_k;  // 0: generated
      int32_t want;
    };
    const Step steps[] = {{0, 1}, {0, 2}, {10, 10}, {0, 11}, {5, 5}, {0, 12}, {0, 13}};
    for (const Step& st : steps) {
      const auto trace = st.want;  // (gtest traces are per thread; a task may move)
      assign(st.explicit_k != 0 ? int_node(st.explicit_k) : nullptr, int_node(0), nullptr);
      dml_fill_defaults(&statement, DML_STATEMENT_PASS, inst);
      ASSERT_EQ(dml_insert_row(&statement, inst), 0u) << err_current_number();
      EXPECT_EQ(conn.last_inserted, st.want) << "step " << trace;
    }
    cursor.ids = ids_of({5});
    assign(int_node(20), nullptr, nullptr);
    EXPECT_EQ(dml_update_all_rows(&statement, 0), 1u);
    assign(nullptr, int_node(0), nullptr);
    dml_fill_defaults(&statement, DML_STATEMENT_PASS, inst);
    ASSERT_EQ(dml_insert_row(&statement, inst), 0u);
    EXPECT_EQ(conn.last_inserted, 21);
    // INSERT INTO t(a) SELECT ... of three rows with the insert row limit at 2.
    ValuesCursor query;
    query.instance = inst;
    query.node = int_node(0);
    query.values = {7, 8, 9};
    statement.cursor = &query;
    assign(nullptr, query.node, nullptr);
    conn.insert_row_limit = 2;
    EXPECT_EQ(dml_insert_all_rows(&statement), 2u);
    ASSERT_FALSE(err_pending()) << err_current_number();
    EXPECT_EQ(conn.last_inserted, 23);
    conn.insert_row_limit = 0;
    statement.cursor = &cursor;
    const Rows got = rows();
    EXPECT_EQ(got.at(22).a, 7);
    EXPECT_EQ(got.at(23).a, 8);
    EXPECT_EQ(got.size(), 10u);
    drop_table();
  });
}


// A connection with the server's lock bookkeeping, served by the task while it lives: the
// index layer keeps the foreign-key counts of a statement's end check in its lock owner.
class ServedConnection {
 public:
  ServedConnection() {
    saved_services_ = conn_services_installed() ? conn_services() : nullptr;
    saved_locks_ = lk_database_services();
    connections_.before = saved_services_;
    lk_set_database_services(&lock_db_);
    conn_set_services(&connections_);
    EXPECT_EQ(lk_tables_create(db(), false), ERR_SUCCESS);
    connection_ = std::make_unique<Connection>(uint16_t(1), db());
    saved_connection_ = thr_current_task()->connection;
    thr_current_task()->connection = connection_.get();
  }
  Connection* connection() { return connection_.get(); }
  ~ServedConnection() {
    thr_current_task()->connection = saved_connection_;
    conn_release_lock_holder(connection_.get());
    connection_.reset();
    lk_tables_free(db());
    lk_set_database_services(saved_locks_);
    conn_set_services(saved_services_);
  }

 private:
  Database* db() { return reinterpret_cast<Database*>(stand_in_); }
  alignas(Database) unsigned char stand_in_[sizeof(Database)] = {};
  ConnectionServices* saved_services_ = nullptr;
  LockDatabaseServices* saved_locks_ = nullptr;
  Connection* saved_connection_ = nullptr;
  // Every database the lock manager asks about has this lock state.
  struct OneLockDatabase final : public LockDatabaseServices {
    DatabaseLocks locks;
    DatabaseLocks* database_locks(Database*) override { return &locks; }
  };
  // The connection's lock bookkeeping as the server keeps it; the rest as before.
  struct LockingConnections final : public ConnectionServices {
    ConnectionServices* before = nullptr;
    LockOwner* lock_holder(Connection* c) override { return &c->lock_holder; }
    ConnectionLockRecords* lock_records(Connection* c) override { return &c->lock_records; }
    Connection* connection_by_slot_number(uint32_t n) override { return conn_by_slot_number(n); }
    uint32_t slot_number(const Connection* c) override { return c->number; }
    uint32_t flags_word(const Connection*) override { return 0; }
    uint32_t* counter_array(Connection* c) override {
      return before != nullptr ? before->counter_array(c) : ConnectionServices::counter_array(c);
    }
  };
  OneLockDatabase lock_db_;
  LockingConnections connections_;
  std::unique_ptr<Connection> connection_;
};

// A foreign key inside the table: a references k (t_a is the key, t_k the key it names),
// or no foreign key again.
void link_foreign_key(BtreeIndex* k, BtreeIndex* a, bool on) {
  if (on) k->index_flags |= IDX_UNIQUE_CONSTRAINT;
  a->index_flags = on ? IDX_FOREIGN_KEY | IDX_DUPLICATES : IDX_DUPLICATES;
  a->referenced = on ? k : nullptr;
  k->referencing_head = on ? a : nullptr;
}

// A foreign key inside the table: a references k (t_a is the key, t_k the key it names).
// Deleting a parent and its children in one statement succeeds, whichever comes first:
// the parent's removal, refused at first (362), is judged again at the statement's end,
// when its children are gone too. A parent left with a child at the end fails the
// statement with 362 or 366, and the statement rolled back to its start leaves the table
// as it was.
TEST_F(RowDriversTest, AParentAndItsChildrenGoInOneStatementAndAViolationLeftFails) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    ServedConnection served;
    link_foreign_key(index_k(), index_a(), true);
    // 1 is its own parent; 2 and 3 are children of 1; 4 is a child of 3.
    ASSERT_EQ(insert(1, 1, "root"), 0u) << err_current_number();
    ASSERT_EQ(insert(2, 1, nullptr), 0u) << err_current_number();
    ASSERT_EQ(insert(3, 1, nullptr), 0u) << err_current_number();
    ASSERT_EQ(insert(4, 3, nullptr), 0u) << err_current_number();
    // A child without its parent is refused at once.
    EXPECT_NE(insert(5, 9, nullptr), 0u);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FK_NO_PARENT});
    err_clear();
    const Rows before = rows();
    struct Case {
      const char* name;
      std::vector<int32_t> order;  // the rows the statement deletes, in its order
      bool ok;
    };
    const Case cases[] = {
        {"parent first", {3, 4}, true},
        {"child first", {4, 3}, true},
        {"the whole tree, root first", {1, 2, 3, 4}, true},
        {"the whole tree, leaves first", {4, 2, 3, 1}, true},
        {"a parent whose child stays", {3}, false},
        {"the root, one child staying", {1, 3, 4}, false},
    };
    for (const Case& c : cases) {
      const auto trace = c.name;  // (gtest traces are per thread; a task may move)
      const UndoPosition start = undo().position();
      cursor.ids = ids_of(c.order);
      const uint64_t n = dml_delete_all_rows(&statement, 0);
      if (c.ok) {
        EXPECT_FALSE(err_pending()) << trace << ": " << err_current_number();
        EXPECT_EQ(n, c.order.size()) << trace;
        Rows left = before;
        for (int32_t k : c.order) left.erase(k);
        EXPECT_EQ(rows(), left) << trace;
      } else {
        EXPECT_EQ(n, 0u) << trace;
        const uint32_t e = err_current_number();
        EXPECT_TRUE(e == ERR_FK_RESTRICT || e == ERR_FK_NO_PARENT) << trace << ": " << e;
      }
      err_clear();
      undo().roll_back_to(start);
      ASSERT_EQ(rows(), before) << trace;
    }
    // The refused statements' rollbacks took their counts back with their rows: a parent
    // and its child go again, judged at the end against nothing left over.
    cursor.ids = ids_of({3, 4});
    EXPECT_EQ(dml_delete_all_rows(&statement, 0), 2u);
    EXPECT_FALSE(err_pending()) << err_current_number();
    err_clear();
    link_foreign_key(index_k(), index_a(), false);
    drop_table();
  });
}

// wait_for_commit (its task bit) leaves a child without its parent to the commit: the
// statement succeeds, the commit is refused with 366 naming the foreign key, and the
// rollback after it takes the row away. The count is the one the index layer kept in the
// connection's lock owner, the list the commit reads.
TEST_F(RowDriversTest, AForeignKeyCheckLeftToTheCommitRefusesTheCommit) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    ServedConnection served;
    link_foreign_key(index_k(), index_a(), true);
    ASSERT_EQ(insert(1, 1, "root"), 0u) << err_current_number();
    TxnConnection* txn = &o->a->txn;
    LockOwner* const saved_locks = txn->locks;
    txn->locks = &served.connection()->lock_holder;
    ASSERT_TRUE(txn_commit(txn)) << err_current_number();
    const uint32_t saved_flags = thr_current_task()->flags;
    thr_current_task()->flags |= TASKOPT_WAIT_FOR_COMMIT;
    struct Case {
      const char* name;
      bool resolved;  // the child goes again before the commit
    };
    for (const Case c : {Case{"the child deleted again", true}, Case{"a child without its parent", false}}) {
      const auto trace = c.name;
      const Rows before = rows();
      EXPECT_EQ(insert(5, 9, nullptr), 0u) << trace << ": " << err_current_number();
      if (c.resolved) {
        cursor.ids = ids_of({5});
        EXPECT_EQ(dml_delete_all_rows(&statement, 0), 1u) << trace << ": " << err_current_number();
      }
      EXPECT_EQ(txn_commit(txn), c.resolved) << trace;
      if (c.resolved) {
        EXPECT_FALSE(err_pending()) << trace << ": " << err_current_number();
        EXPECT_EQ(rows(), before) << trace;
        continue;
      }
      EXPECT_EQ(err_current_number(), uint32_t{ERR_FK_NO_PARENT}) << trace;
      err_clear();
      EXPECT_TRUE(txn_rollback(txn)) << trace;
      EXPECT_EQ(rows(), before) << trace;
      const char* table = nullptr;
      const char* fk = nullptr;
      EXPECT_EQ(txn_pending_ri_error(txn, &table, &fk), uint32_t{ERR_SUCCESS}) << trace;
    }
    thr_current_task()->flags = saved_flags;
    txn->locks = saved_locks;
    link_foreign_key(index_k(), index_a(), false);
    drop_table();
  });
}

}  // namespace row_drivers_test
