// Recovery of stored tables end to end: a database file with its log, a stored table with a
// unique and a duplicate index changed through table cursors by several connections (their
// undo logs real, their changes and commits logged), checkpoints between transactions, then a
// crash at a random point (cached changes lost, unsynced writes dropped); the reopened
// database's checkpoint restore and the replay of its log from the checkpoint's position
// give exactly the rows of the acknowledged commits, open transactions rolled back, with the
// table check clean.
#include <string>
#include <vector>

#include "common/scale_test_support.h"
#include "table_recovery_test_support.h"

namespace table_recovery_test {

using table_recovery_support::LiveConn;
using table_recovery_support::TableRecoveryTest;

TEST_F(TableRecoveryTest, CrashAfterCheckpointsRecoversTheAcknowledgedRows) {
  const int rounds = static_cast<int>(rowan_test::scaled(12, 4));
  int checkpoints = 0;
  int open_at_crash = 0;
  for (int round = 0; round < rounds; ++round) {
    crash_round(7000 + round, &checkpoints, &open_at_crash);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(checkpoints, 0);
  EXPECT_GT(open_at_crash, 0);
}

// Write-ahead of a logged row change, in the platform layer's trace: the inserted row's page
// sits in the cache with its log record not yet durable; writing the page first writes and
// syncs the log up to the record, and only then the page.
TEST_F(TableRecoveryTest, ALoggedRowChangeReachesTheLogBeforeItsPage) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    attach_table(nullptr);
    checkpoint_now();
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = db_.writer;
    txntest::MemUndoPages pages(512);
    TableUndoActions actions(&tables_);
    LiveConn c(1, &db, &pages, &actions);
    BtreeRowId row;
    {
      TableRowAccess cur(&ref_, &c.undo, &c.txn);
      for (uint32_t i = 0; i < 3; ++i) set(&cur, i, static_cast<int32_t>(40 + i));
      ASSERT_EQ(cur.insert(), STAB_OK);
      row = cur.row_id();
    }
    LogWriter* w = db_.writer;
    ASSERT_LT(w->log_durable_position(), w->log_end_position()) << "the record is not durable yet";
    test_file_trace(true);
    cache_->invalidate_database(store_test::DB, false);  // every changed page written
    test_file_trace(false);
    const std::vector<std::string> trace = test_file_trace_take();
    EXPECT_GE(w->log_durable_position(), w->log_end_position());
    const std::string page_write =
        "write " + path_ + " @" + std::to_string(static_cast<uint64_t>(row.page) << store_test::SHIFT) + "+";
    auto first = [&](const std::string& prefix) {
      for (size_t i = 0; i < trace.size(); ++i)
        if (trace[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
      return -1L;
    };
    const long log_write = first("write " + log_path());
    const long log_sync = first("fdatasync " + log_path());
    const long page = first(page_write);
    ASSERT_GE(page, 0) << "the row's page was not written";
    ASSERT_GE(log_write, 0);
    ASSERT_GE(log_sync, 0);
    EXPECT_LT(log_write, log_sync);
    EXPECT_LT(log_sync, page);
    ASSERT_TRUE(txn_rollback(&c.txn));
    detach_table();
    clean_close_all();
  });
}

}  // namespace table_recovery_test
