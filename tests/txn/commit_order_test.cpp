// The order of a commit's steps as another connection sees it: a connection waiting for a
// lock the committer holds is granted it only once the commit record is durable.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "txn/lock_test_support.h"
#include "txn/log_test_support.h"
#include "txn/txn_test_support.h"

namespace commit_order_test {

using namespace txntest;

// Each round the committer takes an exclusive table lock, inserts a row (logged) and commits
// while the second connection waits for that lock. When the waiter is granted it, the log's
// durable position must cover everything appended (the commit record included) and the
// platform trace must show the log's data sync after its last write. A release moved ahead of
// the log flush wakes the waiter while the flush is still writing and syncing (a data sync
// takes far longer than a wake-up), so the rounds catch it.
TEST(CommitOrderConcurrent, AWaiterIsGrantedTheCommittersLockOnlyAfterTheCommitIsDurable) {
  const std::string dir = logtest::scratch_dir("commit_order");
  const std::string path = dir + "/t.log";
  CountingTxnServices services;
  QuietLogServices log_services;
  txn_set_services(&services);
  log_set_services(&log_services);
  constexpr int kRounds = 24;
  struct Seen {
    bool durable = false;
    bool synced_last = false;
    std::string last_log_op;
  };
  std::vector<Seen> seen(kRounds);
  run_in_package(TaskMode::Thread, [&] {
    locktest::LockWorld world(2);
    auto* w = new LogWriter(1, 12);
    ASSERT_EQ(w->log_open(path.c_str(), nullptr, true, 41, 0), 0);
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = w;
    ModelStore store;
    ModelLogTable shape;
    MemUndoPages pages{256};
    ModelUndoActions actions{&store};
    ModelOps ops{&store, &shape};
    std::atomic<int> locked{-1};  // the round whose lock the committer holds
    std::atomic<int> granted{-1};  // the round whose lock the waiter was granted and released
    test_file_trace(true);
    TaskGroup g(2);
    g.spawn([&] {
      locktest::serve(world.conn(0));
      ModelConn c(1, &db, &pages, &actions);
      c.txn.locks = world.owner(0);
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_EQ(lk_table_lock(300 + static_cast<uint32_t>(r), LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
        ASSERT_TRUE(ops.insert(&c, w, r, r, r));
        locked = r;
        yield_until([&] { return world.blocked(1); });
        ASSERT_TRUE(txn_commit(&c.txn));
        yield_until([&] { return granted.load() >= r; });
      }
    });
    g.spawn([&] {
      locktest::serve(world.conn(1));
      for (int r = 0; r < kRounds; ++r) {
        yield_until([&] { return locked.load() >= r; });
        ASSERT_EQ(lk_table_lock(300 + static_cast<uint32_t>(r), LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
        Seen& s = seen[static_cast<size_t>(r)];
        s.durable = w->log_durable_position() >= w->log_position_now();
        for (const std::string& line : test_file_trace_take()) {
          if (line.find(" " + path) != std::string::npos) s.last_log_op = line;
        }
        s.synced_last = s.last_log_op == "fdatasync " + path;
        lk_release_at_end();
        granted = r;
      }
    });
    g.wait();
    test_file_trace(false);
    test_file_trace_take();
    delete w;
  });
  txn_set_services(nullptr);
  log_set_services(nullptr);
  for (int r = 0; r < kRounds; ++r) {
    const Seen& s = seen[static_cast<size_t>(r)];
    EXPECT_TRUE(s.durable) << "round " << r << ": the waiter was granted the lock before the commit was durable";
    EXPECT_TRUE(s.synced_last) << "round " << r << ": the log's last operation before the grant was '" << s.last_log_op
                               << "', not its data sync";
  }
}

}  // namespace commit_order_test
