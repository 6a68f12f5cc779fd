// Transaction ends: nesting of BEGIN and COMMIT, the refusals of commit, the durability
// order of a commit (its locks outlive a failed log sync), rollback to savepoints and entire
// rollback restoring rows and index exactly (also over many undo pages), and the database
// without undo logs.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "platform/file_faults.h"
#include "runtime/fatal_error.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_manager.h"
#include "txn/lock_test_support.h"
#include "txn/log_test_support.h"
#include "txn/txn_test_support.h"

namespace txn_end_test {

using namespace txntest;

class TxnEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    txn_set_services(&services);
    log_set_services(&log_services);
  }
  void TearDown() override {
    txn_set_services(nullptr);
    log_set_services(nullptr);
  }
  QuietLogServices log_services;
  // One connection over the model, with a database of the given start flags and no log.
  CountingTxnServices services;
  TxnDatabase db;
  ModelStore store;
  ModelLogTable shape;
  MemUndoPages pages{256};
  ModelUndoActions actions{&store};
  ModelOps ops{&store, &shape};
};

TEST_F(TxnEndTest, BeginAndCommitNest) {
  locktest::run_as_task(TaskMode::Thread, [&] {
    ModelConn c(1, &db, &pages, &actions);
    // BEGIN with nothing pending, COMMIT: committed at once.
    txn_begin(&c.txn);
    EXPECT_EQ(c.txn.nesting, 1);
    ops.insert(&c, nullptr, 1, 0, 0);
    EXPECT_EQ(txn_commit_nested(&c.txn), 0u);
    EXPECT_EQ(c.txn.commits, 1u);
    EXPECT_TRUE(c.undo.empty());
    // BEGIN after an uncommitted change counts that change's transaction as a level.
    ops.insert(&c, nullptr, 2, 0, 0);
    txn_begin(&c.txn);
    EXPECT_EQ(c.txn.nesting, 2);
    ops.insert(&c, nullptr, 3, 0, 0);
    EXPECT_EQ(txn_commit_nested(&c.txn), 1u);
    EXPECT_FALSE(c.undo.empty());
    EXPECT_EQ(c.txn.commits, 1u);
    EXPECT_EQ(txn_commit_nested(&c.txn), 0u);
    EXPECT_TRUE(c.undo.empty());
    EXPECT_EQ(c.txn.commits, 2u);
    EXPECT_EQ(store.by_key().size(), 3u);
  });
}

// Each refusal records its error and leaves the transaction and its nesting as they were.
TEST_F(TxnEndTest, RefusedCommitsLeaveTheTransactionOpen) {
  locktest::run_as_task(TaskMode::Thread, [&] {
    struct Case {
      const char* name;
      void (*arrange)(TxnConnection*);
      uint32_t error;
    };
    const Case cases[] = {
        {"distributed", [](TxnConnection* t) { t->distributed_enlisted = true; }, ERR_TXN_DISTRIBUTED},
        {"atomic operation", [](TxnConnection* t) { t->atomic_op_start = 7; }, ERR_TXN_IN_ATOMIC_OP},
        {"log section", [](TxnConnection* t) { t->open_log_sections = 1; }, ERR_TXN_LOG_SECTION},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      ModelConn c(1, &db, &pages, &actions);
      ops.insert(&c, nullptr, 50, 0, 0);
      txn_begin(&c.txn);  // level 2: the insert's transaction counts as one
      k.arrange(&c.txn);
      EXPECT_EQ(txn_commit_nested(&c.txn), 1u);  // inner level: only counted down
      err_clear();
      EXPECT_EQ(txn_commit_nested(&c.txn), 0u);
      EXPECT_EQ(err_current_number(), k.error);
      EXPECT_EQ(c.txn.nesting, 1);
      EXPECT_FALSE(c.undo.empty());
      EXPECT_EQ(c.txn.commits, 0u);
      EXPECT_FALSE(txn_rollback(&c.txn));  // ROLLBACK refuses alike
      err_clear();
      c.txn = TxnConnection{&db, &c.log, &c.undo};
      EXPECT_TRUE(txn_rollback(&c.txn));
      EXPECT_TRUE(store.by_key().empty());
    }
  });
}

// The counts live in the connection's lock owner, newest first, as the index layer keeps
// them (txn_adjust_pending_ri): commit reads that one list.
TEST_F(TxnEndTest, PendingForeignKeyViolationsBlockCommitFirstRecordedFirst) {
  locktest::run_as_task(TaskMode::Thread, [&] {
    ModelConn c(1, &db, &pages, &actions);
    LockOwner owner;
    c.txn.locks = &owner;
    PendingRiEntry b{nullptr, nullptr, 7, 2, 1};
    PendingRiEntry a{&b, nullptr, 7, 1, 2};
    owner.pending_ri = &b;  // fk_b alone: it blocks
    b.next = nullptr;
    err_clear();
    EXPECT_FALSE(txn_commit(&c.txn));
    EXPECT_EQ(err_current_number(), ERR_FK_NO_PARENT);
    err_clear();
    // fk_a recorded first (last in the list), fk_b later: the earliest is named.
    b.next = &a;
    a.next = nullptr;
    owner.pending_ri = &b;
    const char* table = nullptr;
    const char* name = nullptr;
    EXPECT_EQ(txn_pending_ri_error(&c.txn, &table, &name), ERR_FK_NO_PARENT);
    EXPECT_STREQ(name, "fk_a");
    EXPECT_STREQ(table, "child");
    EXPECT_FALSE(txn_commit(&c.txn));
    err_clear();
    // Resolved: nothing pending, the commit goes.
    owner.pending_ri = nullptr;
    EXPECT_EQ(txn_pending_ri_error(&c.txn, &table, &name), ERR_SUCCESS);
    c.txn.locks = nullptr;
    EXPECT_TRUE(txn_commit(&c.txn));
  });
}

// Random changes with savepoints: rolling back to a savepoint restores exactly the rows and
// index entries of that moment; the entire rollback restores the committed state. The small
// undo pages make the log span many pages.
TEST_F(TxnEndTest, RollbackToSavepointsAndEntirelyRestoresRowsAndIndexExactly) {
  locktest::run_as_task(TaskMode::Thread, [&] {
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      ModelConn c(1, &db, &pages, &actions);
      for (int i = 0; i < 30; ++i) ops.insert(&c, nullptr, static_cast<int32_t>(rng() % 500), 1, 2);
      ASSERT_TRUE(txn_commit(&c.txn));
      const ModelStore committed = store;
      struct Mark {
        UndoPosition position;
        ModelStore state;
      };
      std::vector<Mark> marks;
      uint32_t most_pages = 0;
      for (int step = 0; step < 1500; ++step) {
        const int32_t k = static_cast<int32_t>(rng() % 200);
        switch (rng() % 4) {
          case 0: ops.insert(&c, nullptr, k, static_cast<int32_t>(rng()), 0); break;
          case 1: ops.update(&c, nullptr, k, rng() % kColumns, static_cast<int32_t>(rng() % 500)); break;
          case 2: ops.remove(&c, nullptr, k); break;
          default:
            if (rng() % 4 == 0) marks.push_back({c.undo.new_savepoint(), store});
            break;
        }
        most_pages = std::max(most_pages, c.undo.pages_in_use());
        if (!marks.empty() && rng() % 250 == 0) {
          const size_t at = rng() % marks.size();
          c.undo.roll_back_to(marks[at].position);
          bool exact = false;
          EXPECT_EQ(store.by_key(&exact), marks[at].state.by_key());
          EXPECT_TRUE(exact);
          marks.resize(at + 1);
        }
      }
      EXPECT_GE(most_pages, 4u);
      ASSERT_TRUE(txn_rollback(&c.txn));
      bool exact = false;
      EXPECT_EQ(store.by_key(&exact), committed.by_key());
      EXPECT_TRUE(exact);
      EXPECT_TRUE(c.undo.empty());
      EXPECT_EQ(pages.live(), 0u);
    }
  });
}

// Without undo logs a rollback discards every change since the last checkpoint: every
// changing commit checkpoints then, with a log or without one.
TEST_F(TxnEndTest, WithoutUndoLogsEveryChangingCommitCheckpoints) {
  locktest::run_as_task(TaskMode::Thread, [&] {
    for (uint32_t flags : {0u, DB_START_TRANSACTION_LOG}) {
      SCOPED_TRACE(flags);
      services.checkpoints = services.discards = 0;
      db.start_flags = flags;
      ModelConn c(1, &db, &pages, &actions);
      ASSERT_TRUE(ops.insert(&c, nullptr, static_cast<int32_t>(flags) + 1, 0, 0));
      ASSERT_TRUE(txn_commit(&c.txn));
      EXPECT_EQ(services.checkpoints, 1);
      ASSERT_TRUE(txn_rollback(&c.txn));
      EXPECT_EQ(services.discards, 1);
      c.undo.roll_back_all();
    }
    // With undo logs and a log: neither.
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    services.checkpoints = services.discards = 0;
    ModelConn c(1, &db, &pages, &actions);
    ops.insert(&c, nullptr, 2, 0, 0);
    ASSERT_TRUE(txn_commit(&c.txn));
    ASSERT_TRUE(txn_rollback(&c.txn));
    EXPECT_EQ(services.checkpoints + services.discards, 0);
  });
}

// ROLLBACK after a failed statement: the rollback runs in full and the statement's error is
// what stays pending for the client.
TEST_F(TxnEndTest, RollbackKeepsThePendingErrorAndEndsEveryLevel) {
  locktest::run_as_task(TaskMode::Thread, [&] {
    ModelConn c(1, &db, &pages, &actions);
    txn_begin(&c.txn);
    txn_begin(&c.txn);
    ops.insert(&c, nullptr, 4, 0, 0);
    err_set(ERR_DEADLOCK);
    EXPECT_TRUE(txn_rollback(&c.txn));
    EXPECT_EQ(err_current_number(), ERR_DEADLOCK);
    EXPECT_TRUE(c.undo.empty());
    EXPECT_TRUE(store.by_key().empty());
    EXPECT_EQ(c.txn.nesting, 0);
    EXPECT_EQ(c.txn.rollbacks, 1u);
    err_clear();
  });
}

TEST_F(TxnEndTest, IdleAndInternalConnectionsCommitWithoutGateOrLog) {
  locktest::run_as_task(TaskMode::Thread, [&] {
    ModelConn c(1, &db, &pages, &actions);
    ASSERT_TRUE(txn_commit(&c.txn));
    EXPECT_EQ(services.gate_entries, 0);
    ModelConn internal(2, &db, &pages, &actions);
    internal.txn.internal = true;
    ops.insert(&internal, nullptr, 9, 0, 0);
    txn_commit_work(&internal.txn);
    EXPECT_FALSE(internal.undo.empty());  // nothing happened
    EXPECT_EQ(services.gate_entries, 0);
    internal.undo.roll_back_all();
  });
}

// The commit record is durable before the committer's locks go: with the log's sync failing,
// the commit stops the database and the lock is still held (no other transaction could have
// read the change). A good commit syncs before it returns and then releases.
TEST_F(TxnEndTest, CommitReleasesLocksOnlyAfterTheLogIsDurable) {
  const std::string dir = logtest::scratch_dir("txn_durable");
  const std::string path = dir + "/t.log";
  locktest::run_as_task(TaskMode::Thread, [&] {
    locktest::LockWorld world(2);
    locktest::serve(world.conn(0));
    auto* w = new LogWriter(1, 12);
    ASSERT_EQ(w->log_open(path.c_str(), nullptr, true, 41, 0), 0);
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = w;
    ModelConn c(1, &db, &pages, &actions);
    c.txn.locks = world.owner(0);

    ASSERT_EQ(lk_table_lock(300, LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
    ops.insert(&c, w, 1, 2, 3);
    const uint64_t syncs = w->sync_count();
    // The platform trace: the commit's page write, then its data sync, before the commit
    // returns (is acknowledged).
    test_file_trace(true);
    ASSERT_TRUE(txn_commit(&c.txn));
    test_file_trace(false);
    const std::vector<std::string> trace = test_file_trace_take();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[trace.size() - 2].rfind("write " + path, 0), 0u) << trace[trace.size() - 2];
    EXPECT_EQ(trace.back(), "fdatasync " + path);
    EXPECT_GT(w->sync_count(), syncs);
    EXPECT_GE(w->log_durable_position(), w->log_position_now());
    EXPECT_EQ(lk_owner_holds(world.owner(0), 300, LK_TABLE_KEY, LK_MODE_EXCLUSIVE), 0);

    ASSERT_EQ(lk_table_lock(300, LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
    ops.insert(&c, w, 2, 2, 3);
    test_file_fail_op(FileFaultOp::SYNC, EIO, 0, w->file().fd);
    bool acknowledged = false;
    const int code = logtest::in_recovery_frame([&] { acknowledged = txn_commit(&c.txn); });
    EXPECT_NE(code, 0);
    EXPECT_FALSE(acknowledged);
    EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
    EXPECT_EQ(lk_owner_holds(world.owner(0), 300, LK_TABLE_KEY, LK_MODE_EXCLUSIVE), 1);
    EXPECT_EQ(lk_owner_try_lock(world.owner(1), 300, LK_TABLE_KEY, LK_MODE_SHARED), 0);
    test_file_faults_reset();
    g_server_state = ERR_SUCCESS;
    lk_owner_release_at_end(world.owner(0));
    c.undo.roll_back_all();
    delete w;
  });
}

}  // namespace txn_end_test
