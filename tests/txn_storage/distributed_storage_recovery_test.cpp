// The database open's recovery (db_storage_recover) of a stored table whose connection was
// prepared for the distributed transaction coordinator when the engine crashed (cached
// changes lost, unsynced writes dropped). While the coordinator has not decided, the open
// is refused with the transaction in doubt and nothing rolled back; once it decided, the
// next open applies its decision: the rows are those of the commit in one run, of the
// abort in the other, and the transaction is no longer open. A second test kills a child
// process (SIGKILL) that was prepared and recovers in this one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "catalog/database_storage.h"
#include "common/task_trace.h"
#include "table_recovery_test_support.h"
#include "txn/distributed_test_support.h"
#include "txn/undo_pages.h"

namespace distributed_storage_recovery_test {

using dtctest::AppCall;
using dtctest::DtcWorld;
using dtctest::SecondResource;
using table_recovery_support::LiveConn;
using table_recovery_support::Rows;
using table_recovery_support::SavedTable;
using table_recovery_support::TableRecoveryTest;

class DistributedStorageRecoveryTest : public TableRecoveryTest {
 protected:
  DatabaseStorageConfig storage_config() {
    DatabaseStorageConfig config;
    config.number = store_test::DB;
    config.file = path_.c_str();
    config.log_name = "ck.log";
    config.services = &services_;
    return config;
  }
  // A row inserted through the table cursor and logged as statement execution logs it.
  void insert(LiveConn* c, const std::vector<int32_t>& row) {
    TableRowAccess cur(&ref_, &c->undo);
    for (uint32_t i = 0; i < 3; ++i) set(&cur, i, row[i]);
    ASSERT_EQ(cur.insert(), STAB_OK);
    uint8_t b[3][4];
    LogValue v[3];
    for (int i = 0; i < 3; ++i) {
      txntest::put_int(b[i], row[static_cast<size_t>(i)]);
      v[i].bytes = b[i];
      v[i].length = 4;
    }
    LogRowChange ch;
    ch.table = &shape_.table;
    ch.new_values = v;
    log_write_insert(db_.writer, &c->log, &ch);
  }
  // The open's recovery with the coordinator asked for at most `timeout_ms`.
  DatabaseRecoveryResult open_and_recover(const SavedTable& saved, uint32_t timeout_ms, Rows* rows_after) {
    DatabaseRecoveryResult result;
    DatabaseStorage storage;
    EXPECT_EQ(db_storage_open(&storage, storage_config()), 0);
    if (!storage.open) return result;
    attach_table(&saved);
    rowdb_.files = &storage.files;
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = storage.log.writer;
    services_.clients.clear();
    DatabaseRecovery recovery;
    recovery.tables = &tables_;
    recovery.txn = &db;
    recovery.dtc_timeout_ms = timeout_ms;
    result = db_storage_recover(&storage, recovery);
    if (result.status == 0) {
      *rows_after = rows();
      detach_table();
      thr_current_task()->exclusive_nesting = 1;
      db_storage_close(&storage, nullptr);
      thr_current_task()->exclusive_nesting = 0;
    } else {
      detach_table();
      db_storage_abandon(&storage);
    }
    return result;
  }
};

TEST_F(DistributedStorageRecoveryTest, InDoubtRefusesTheOpenAndTheDecisionIsAppliedByTheNext) {
  struct Run {
    const char* what;
    bool commit;
    Rows rows;
    bool shutdown_record;  // a durable SHUTDOWN record follows the prepare
    // The server tolerates a question the coordinator cannot answer: the open after the
    // one that found it in doubt rolls it back instead (message 8894) and opens.
    bool tolerated = false;
  };
  const Run runs[] = {
      {"commit", true, {{1, {1, 1, 1}}, {2, {2, 2, 2}}, {3, {3, 3, 3}}}, false},
      {"abort", false, {{1, {1, 1, 1}}}, false},
      // Replay ends the connections at SHUTDOWN, but a prepared transaction stays in doubt.
      {"commit_after_shutdown", true, {{1, {1, 1, 1}}, {2, {2, 2, 2}}, {3, {3, 3, 3}}}, true},
      {"unanswered_tolerated", false, {{1, {1, 1, 1}}}, false, true},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    std::filesystem::remove(dir_.file("dtc.decisions"));
    // The second resource outlives the world: the coordinator keeps its enlistment (the
    // outcome is never delivered to it here) and tells it TMDown when the world ends.
    SecondResource second;
    second.hold_vote = true;
    DtcWorld world(dir_.path());
    std::unique_ptr<AppCall> app;
    SavedTable saved;
    start_cache(512);
    cache_test::in_task([&] {
      saved = start_crash_round();
      DatabaseUndoPages pages(store_test::DB);
      db_.undo_pages = &pages;
      TxnDatabase db;
      db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      db.log = db_.writer;
      TableUndoActions actions(&tables_);
      auto live = std::make_unique<LiveConn>(1, &db, &pages, &actions);
      LiveConn& c = *live;
      services_.clients.clear();
      services_.clients.push_back(TxnClient{nullptr, &c.log, &c.undo, true});
      insert(&c, {1, 1, 1});
      ASSERT_TRUE(txn_commit(&c.txn));
      world.set_up();
      const uint32_t txn = world.coordinator->begin();
      const std::vector<uint8_t> cookie = world.coordinator->export_cookie(txn);
      second.enlist(world.coordinator.get(), cookie);
      ASSERT_EQ(dtc_request_enlist(&c.txn, cookie.data(), static_cast<uint16_t>(cookie.size())), ERR_SUCCESS);
      insert(&c, {2, 2, 2});
      insert(&c, {3, 3, 3});
      DtcCoordinator* coordinator = world.coordinator.get();
      app = std::make_unique<AppCall>([coordinator, txn] { return coordinator->decide(txn); });
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_PREPARE);
      if (run.shutdown_record) {
        log_write_shutdown(db_.writer, &c.log);
        db_.writer->log_flush();
      }
      // The crash: the engine's connection goes with the process.
      EXPECT_FALSE(dtc_end_enlistment(&c.txn));
      dtc_release_enlistment(c.txn.enlistment);
      services_.clients.clear();
      live.reset();  // (its pages are given back in the cache only, which the crash drops)
      db_.undo_pages = nullptr;
      detach_table();
      crash_all();
    });
    if (HasFatalFailure()) return;
    // The coordinator has not decided: the open is refused, the transaction in doubt.
    restart_after_crash();
    Rows rows_after;
    cache_test::in_task([&] {
      const DatabaseRecoveryResult r = open_and_recover(saved, 50, &rows_after);
      EXPECT_EQ(r.status, DB_RECOVERY_IN_DOUBT);
      EXPECT_EQ(r.in_doubt, 1u);
      EXPECT_EQ(r.rolled_back, 0u);
    });
    stop_cache();
    if (run.tolerated) {
      // Told to tolerate it, the next open rolls the transaction back and opens.
      dtc_set_outcome_settings(true, -1);
      start_cache(512);
      cache_test::in_task([&] {
        const DatabaseRecoveryResult r = open_and_recover(saved, 50, &rows_after);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.in_doubt, 0u);
        EXPECT_EQ(r.dtc_rolled_back, 1u);
        EXPECT_EQ(rows_after, run.rows);
      });
      stop_cache();
      dtc_set_outcome_settings(false, -1);
      // The coordinator decides later (abort, as the open did): nothing is left to apply.
      second.vote_now(false);
      EXPECT_EQ(app->get(), XACT_E_ABORTED);
      test_file_faults_reset();
      continue;
    }
    // The coordinator decides; the next open applies the decision.
    second.vote_now(run.commit);
    EXPECT_EQ(app->get(), run.commit ? DTC_S_OK : XACT_E_ABORTED);
    start_cache(512);
    cache_test::in_task([&] {
      const DatabaseRecoveryResult r = open_and_recover(saved, 1000, &rows_after);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.in_doubt, 0u);
      EXPECT_EQ(r.dtc_committed, run.commit ? 1u : 0u);
      EXPECT_EQ(r.dtc_rolled_back, run.commit ? 0u : 1u);
      EXPECT_EQ(rows_after, run.rows);
    });
    stop_cache();
    test_file_faults_reset();
  }
}

// The same over a process that is really killed: a child process opens the database,
// enlists, changes the table and is prepared; the coordinator decides (commit in one run,
// abort in the other), every write not yet synced is dropped as a power loss would, and the
// child is killed with SIGKILL before the engine hears the outcome. This process then
// restarts the coordinator over its decision file and opens the database: recovery finds
// the transaction prepared and applies the decision.
TEST_F(DistributedStorageRecoveryTest, TheDecisionIsAppliedAfterTheProcessIsKilled) {
  struct Run {
    const char* what;
    bool commit;
    Rows rows;
  };
  const Run runs[] = {
      {"commit", true, {{1, {1, 1, 1}}, {2, {2, 2, 2}}, {3, {3, 3, 3}}}},
      {"abort", false, {{1, {1, 1, 1}}}},
  };
  for (const Run& run : runs) {
    TASK_TRACE(run.what);
    std::filesystem::remove(dir_.file("dtc.decisions"));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      ::close(fds[0]);
      SecondResource second;
      second.vote_yes = run.commit;
      DtcWorld world(dir_.path());
      start_cache(512);
      // The engine's objects are left to the kill: nothing of them is ended or written.
      std::unique_ptr<AppCall> app;
      // Thread tasks: a forked process keeps no fiber state of the one it was forked from.
      cache_test::run_with_cache_io(TaskMode::Thread, [&] {
        TaskGroup group(1);
        group.spawn([&] {
          const SavedTable saved = start_crash_round();
          auto* pages = new DatabaseUndoPages(store_test::DB);
          db_.undo_pages = pages;
          auto* db = new TxnDatabase();
          db->start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
          db->log = db_.writer;
          auto* actions = new TableUndoActions(&tables_);
          LiveConn& c = *new LiveConn(1, db, pages, actions);
          services_.clients.clear();
          services_.clients.push_back(TxnClient{nullptr, &c.log, &c.undo, true});
          insert(&c, {1, 1, 1});
          if (!txn_commit(&c.txn)) _exit(4);
          world.set_up();
          const uint32_t txn = world.coordinator->begin();
          const std::vector<uint8_t> cookie = world.coordinator->export_cookie(txn);
          second.enlist(world.coordinator.get(), cookie);
          if (dtc_request_enlist(&c.txn, cookie.data(), static_cast<uint16_t>(cookie.size())) != ERR_SUCCESS) _exit(5);
          insert(&c, {2, 2, 2});
          insert(&c, {3, 3, 3});
          DtcCoordinator* coordinator = world.coordinator.get();
          app = std::make_unique<AppCall>([coordinator, txn] { return coordinator->decide(txn); });
          if (world.slots.serve_one() != SLOT_EVENT_DTC_PREPARE) _exit(6);
          yield_until([&] { return app->done(); }, "the coordinator's decision");
          if (app->get() != (run.commit ? DTC_S_OK : XACT_E_ABORTED)) _exit(2);
          if (::write(fds[1], &saved, sizeof saved) != static_cast<ssize_t>(sizeof saved)) _exit(7);
        });
        group.wait();
      });
      // The power loss and the kill, before the engine hears the outcome.
      test_file_drop_unsynced();
      kill(getpid(), SIGKILL);
      _exit(3);
    }
    ::close(fds[1]);
    SavedTable saved;
    const ssize_t got = ::read(fds[0], &saved, sizeof saved);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the engine process ended with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof saved));
    // The restart: the coordinator over its decision file, then the database's open.
    DtcWorld world(dir_.path());
    restart_after_crash();
    Rows rows_after;
    cache_test::in_task([&] {
      const DatabaseRecoveryResult r = open_and_recover(saved, 1000, &rows_after);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.in_doubt, 0u);
      EXPECT_EQ(r.dtc_committed, run.commit ? 1u : 0u);
      EXPECT_EQ(r.dtc_rolled_back, run.commit ? 0u : 1u);
      EXPECT_EQ(rows_after, run.rows);
    });
    stop_cache();
    test_file_faults_reset();
  }
}

}  // namespace distributed_storage_recovery_test
