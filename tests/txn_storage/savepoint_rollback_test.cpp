// Rollback to savepoints through txn_rollback_to_savepoint over the stored model table:
// nested savepoints undone innermost first, a rollback to an inner one followed by more
// work and a commit, the ROLLBACK_TO record in the log before the walk starts, replay after
// a crash giving the committed rows, the connection's and the task's marks during the walk,
// the storage extension and the rollback observer told, and a database without savepoints
// rolling the whole transaction back.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cache/page_log_flush.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "stored_table_test_support.h"
#include "txn/index_entry_locks.h"
#include "txn/row_change_log.h"

namespace savepoint_rollback_test {

using namespace stored_table_fixture;

class SavepointRollbackTest : public StoredIntTableTest {
 protected:
  void SetUp() override {
    StoredIntTableTest::SetUp();
    txn_set_services(&txn_services_);
    log_set_services(&log_services_);
    txn_install_row_change_log();
  }
  void TearDown() override {
    stab_set_log_services(nullptr);
    log_set_services(nullptr);
    txn_set_services(nullptr);
    StoredIntTableTest::TearDown();
  }
  txntest::CountingTxnServices txn_services_;
  txntest::QuietLogServices log_services_;
};

std::string savepoint_log_path(const std::string& stem) {
  const std::string path =
      (std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()) + ".log")).string();
  std::remove(path.c_str());
  return path;
}

// What the storage extension and the rollback observer were told, and the marks the walk
// had set when they were told.
struct Told final : TxnSavepointObserver, TxnRollbackObserver {
  void savepoint_created(TxnConnection*, int32_t s) override { created.push_back(s); }
  void rolled_back_to(TxnConnection* c, int32_t s) override {
    rolled_back.push_back(s);
    marks_at_end.push_back(marks(c));
  }
  void rollback_starting(TxnConnection* c) override {
    ++starts;
    marks_at_start.push_back(marks(c));
    if (writer != nullptr) log_end_at_start.push_back(writer->log_position_now());
  }
  // Bit 0: the connection is rolling back; bit 1: the task defers foreign-key checks.
  static int marks(TxnConnection* c) {
    const TaskContext* task = thr_current_task();
    return ((c->log->txn_flags & TXN_FLAG_ROLLING_BACK) ? 1 : 0) |
           ((task != nullptr && (task->flags & TASK_FLAG_DEFER_FK_CHECKS)) ? 2 : 0);
  }
  LogWriter* writer = nullptr;
  std::vector<int32_t> created;
  std::vector<int32_t> rolled_back;
  std::vector<int> marks_at_start;
  std::vector<int> marks_at_end;
  std::vector<LogPosition> log_end_at_start;
  int starts = 0;
};

// Nested savepoints on one connection: the innermost rolled back, then the middle one,
// more work and a commit; a second connection rolls back to a savepoint and is left open
// when the log ends. The live table follows the model at every step, the extension and
// observer hear what they asked for, each ROLLBACK_TO record is in the log before its walk
// starts, and the log replayed into a new table gives exactly the committed rows.
TEST_F(SavepointRollbackTest, NestedSavepointsRollBackInnermostFirstAndReplay) {
  const std::string path = savepoint_log_path("rowan_savepoint_replay");
  start_cache(1024);
  Rows committed;
  in_task([&] {
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    Told told;
    db.extension = &told;
    db.rollback_observer = &told;
    LogWriter w(1, 12);
    ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
    db.log = &w;
    told.writer = &w;
    page_log_flush_install(log_page_flush_service());
    log_register_writer(&w);
    open_int_table();
    txntest::ModelLogTable shape;
    ref_.log_table = &shape.table;
    TableUndoActions actions(&tables_);
    txntest::MemUndoPages pages(256);
    txntest::ModelConn a(1, &db, &pages, &actions);
    txntest::ModelConn b(2, &db, &pages, &actions);
    a.undo.set_connection(&a.txn);
    b.undo.set_connection(&b.txn);

    Rows live;
    auto insert = [&](txntest::ModelConn* conn, Row r) {
      TableRowAccess c(&ref_, &conn->undo, &conn->txn);
      for (uint32_t col = 0; col < 3; ++col) set_int(&c, col, r[col]);
      ASSERT_EQ(c.insert(), STAB_OK);
      live[r[0]] = r;
    };
    auto update = [&](txntest::ModelConn* conn, int32_t k, int32_t v) {
      TableRowAccess c(&ref_, &conn->undo, &conn->txn);
      ASSERT_EQ(find(&c, k), 1u);
      set_int(&c, 2, v);
      ASSERT_EQ(c.update(), STAB_OK);
      live[k][2] = v;
    };
    auto remove = [&](txntest::ModelConn* conn, int32_t k) {
      TableRowAccess c(&ref_, &conn->undo, &conn->txn);
      ASSERT_EQ(find(&c, k), 1u);
      ASSERT_EQ(c.remove(), STAB_OK);
      live.erase(k);
    };
    auto roll_back_to = [&](txntest::ModelConn* conn, const UndoPosition& p) {
      txn_rollback_to_savepoint(&conn->txn, p.records, p.savepoint);
    };

    for (int32_t k = 1; k <= 3; ++k) insert(&a, {k, k, 10 * k});
    ASSERT_TRUE(txn_commit(&a.txn));
    const Rows start = live;

    const UndoPosition sp1 = a.undo.new_savepoint();
    insert(&a, {4, 4, 40});
    update(&a, 1, 11);
    const Rows at_sp2 = live;
    const UndoPosition sp2 = a.undo.new_savepoint();
    remove(&a, 2);
    insert(&a, {5, 5, 50});
    const Rows at_sp3 = live;
    const UndoPosition sp3 = a.undo.new_savepoint();
    update(&a, 3, 33);
    insert(&a, {6, 6, 60});
    EXPECT_EQ(told.created, (std::vector<int32_t>{1, 2, 3}));

    // The innermost first: only its two changes go.
    a.log.txn_flags |= TXN_FLAG_ROLLBACK_OBSERVED;
    const LogPosition before_record = w.log_position_now();
    roll_back_to(&a, sp3);
    live = at_sp3;
    ASSERT_EQ(rows(), live);
    EXPECT_EQ(a.undo.record_count(), sp3.records);
    // The observer asked once and heard once, after the ROLLBACK_TO record was written and
    // with the walk's marks set; the extension heard of savepoint 3 before the marks went.
    ASSERT_EQ(told.starts, 1);
    ASSERT_EQ(told.log_end_at_start.size(), 1u);
    EXPECT_GT(told.log_end_at_start[0], before_record);
    EXPECT_EQ(told.marks_at_start, (std::vector<int>{3}));
    EXPECT_EQ(told.rolled_back, (std::vector<int32_t>{sp3.savepoint}));
    EXPECT_EQ(told.marks_at_end, (std::vector<int>{3}));
    EXPECT_EQ(a.log.txn_flags & (TXN_FLAG_ROLLING_BACK | TXN_FLAG_ROLLBACK_OBSERVED), 0u);
    EXPECT_EQ(thr_current_task()->flags & TASK_FLAG_DEFER_FK_CHECKS, 0u);

    // Then the middle one (the innermost's position is gone with it), more work, commit.
    roll_back_to(&a, sp2);
    live = at_sp2;
    ASSERT_EQ(rows(), live);
    EXPECT_EQ(told.starts, 1);  // not asked again
    insert(&a, {7, 7, 70});
    const UndoPosition now = a.undo.position();
    const LogPosition before_nothing = w.log_position_now();
    roll_back_to(&a, now);  // nothing to undo: the extension still hears of it
    EXPECT_EQ(w.log_position_now(), before_nothing);
    EXPECT_EQ(told.rolled_back, (std::vector<int32_t>{sp3.savepoint, sp2.savepoint, now.savepoint}));
    ASSERT_TRUE(txn_commit(&a.txn));
    committed = live;
    EXPECT_NE(committed, start);

    // A task that already deferred its checks keeps them deferred after a walk.
    thr_current_task()->flags |= TASK_FLAG_DEFER_FK_CHECKS;
    insert(&b, {8, 8, 80});
    const UndoPosition bp = b.undo.new_savepoint();
    insert(&b, {9, 9, 90});
    update(&b, 8, 88);
    roll_back_to(&b, bp);
    EXPECT_NE(thr_current_task()->flags & TASK_FLAG_DEFER_FK_CHECKS, 0u);
    thr_current_task()->flags &= ~TASK_FLAG_DEFER_FK_CHECKS;
    live.erase(9);
    live[8][2] = 80;
    ASSERT_EQ(rows(), live);
    insert(&b, {10, 10, 100});
    // The statement-level undo (savepoint -1) is not told to the extension.
    const size_t told_before = told.rolled_back.size();
    const UndoPosition statement = b.undo.position();
    insert(&b, {11, 11, 110});
    roll_back_to(&b, UndoPosition{statement.records, -1});
    live.erase(11);
    EXPECT_EQ(told.rolled_back.size(), told_before);
    ASSERT_EQ(rows(), live);
    (void)sp1;

    // The crash: b's transaction is open when the log ends.
    w.log_close();
    db.log = nullptr;
    told.writer = nullptr;
    ASSERT_TRUE(txn_rollback(&b.txn));
    ASSERT_EQ(rows(), committed);
    close_int_table();
    log_unregister_writer(&w);
    page_log_flush_install(nullptr);

    open_int_table();
    const LogReplayResult result = replay_log(path);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(rows(), committed);
    close_int_table();
  });
  std::remove(path.c_str());
}

// A database without savepoints (start flag 0x40 clear) counts its undo records without
// writing them: a rollback to a savepoint rolls the whole transaction back, which there
// discards everything since the last checkpoint. A position that is the current one does
// nothing without an extension to tell.
TEST_F(SavepointRollbackTest, WithoutSavepointsTheWholeTransactionGoes) {
  start_cache(1024);
  in_task([&] {
    TxnDatabase db;
    db.start_flags = 0;
    open_int_table();
    TableUndoActions actions(&tables_);
    txntest::MemUndoPages pages(1024);
    UndoLog undo(&pages, &actions, 1, false, false);
    LogConnection log;
    log.number = 1;
    TxnConnection c;
    c.database = &db;
    c.log = &log;
    c.undo = &undo;
    undo.set_connection(&c);
    undo.record_insert(UndoRow{0x10, 1, txntest::kTable}, UndoTable{txntest::kTable});
    const UndoPosition sp = undo.new_savepoint();
    EXPECT_EQ(sp.savepoint, -1);  // no savepoint numbers without savepoints
    undo.record_insert(UndoRow{0x10, 2, txntest::kTable}, UndoTable{txntest::kTable});
    EXPECT_EQ(undo.record_count(), 2u);
    EXPECT_EQ(pages.live(), 0u);

    txn_rollback_to_savepoint(&c, undo.record_count(), sp.savepoint);
    EXPECT_EQ(txn_services_.discards, 0);
    txn_rollback_to_savepoint(&c, sp.records, sp.savepoint);
    EXPECT_EQ(txn_services_.discards, 1);
    EXPECT_EQ(undo.record_count(), 0u);
    close_int_table();
  });
}

}  // namespace savepoint_rollback_test
