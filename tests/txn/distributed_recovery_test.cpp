// Recovery of prepared distributed transactions. A connection enlisted by the coordinator
// (with a second resource manager in the same transaction) is prepared, the coordinator
// decides, and the process is killed (SIGKILL, after dropping every write not yet synced,
// as a power loss would) before the engine hears the outcome. After a restart of the
// coordinator over its decision file, replay finds the prepared transaction and the
// coordinator's decision is applied: commit in one run, abort in the other. A transaction
// the coordinator has not decided stays in doubt, its changes kept, until it decides.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "distributed_test_support.h"
#include "platform/file_faults.h"

namespace distributed_recovery_test {

using namespace txntest;
using dtctest::AppCall;
using dtctest::DtcWorld;
using dtctest::SecondResource;

class DistributedRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    txn_set_services(&services);
    log_set_services(&log_services);
  }
  void TearDown() override {
    txn_set_services(nullptr);
    log_set_services(nullptr);
    test_file_faults_reset();
  }

  // The live part on the connection's task: rows 1 and 2 committed locally, then the
  // distributed transaction inserts 3, updates 1 and deletes 2, and is prepared. Answers
  // the coordinator's transaction number; `second` is the other resource manager.
  uint32_t enlist_change_and_prepare(DtcWorld* world, LogWriter* w, ModelConn* c, SecondResource* second,
                                     std::unique_ptr<AppCall>* app) {
    ModelOps ops{&live_store, &shape};
    EXPECT_TRUE(ops.insert(c, w, 1, 10, 100));
    EXPECT_TRUE(ops.insert(c, w, 2, 20, 200));
    EXPECT_TRUE(txn_commit(&c->txn));
    world->set_up();
    const uint32_t txn = world->coordinator->begin();
    const std::vector<uint8_t> cookie = world->coordinator->export_cookie(txn);
    second->enlist(world->coordinator.get(), cookie);
    EXPECT_EQ(dtc_request_enlist(&c->txn, cookie.data(), static_cast<uint16_t>(cookie.size())), ERR_SUCCESS);
    EXPECT_TRUE(ops.insert(c, w, 3, 30, 300));
    EXPECT_TRUE(ops.update(c, w, 1, 1, 11));
    EXPECT_TRUE(ops.remove(c, w, 2));
    DtcCoordinator* coordinator = world->coordinator.get();
    *app = std::make_unique<AppCall>([coordinator, txn] { return coordinator->decide(txn); });
    EXPECT_EQ(world->slots.serve_one(), SLOT_EVENT_DTC_PREPARE);
    return txn;
  }

  // Replays the log into `store` and answers the replay connection 1 (the replay stays
  // open until end_all_connections).
  TxnConnection* replay_log(const std::string& log_path, ModelReplay* replay) {
    LogReader reader;
    EXPECT_EQ(reader.open(log_path.c_str()), 0);
    const LogReplayResult result = log_replay(&reader, 0, LogReplayMode::REPLAY);
    EXPECT_EQ(result.status, 0);
    return replay->existing(1);
  }

  CountingTxnServices services;
  QuietLogServices log_services;
  ModelStore live_store;
  ModelLogTable shape;
};

const KeyedRows kCommitted = {{1, {1, 11, 100}}, {3, {3, 30, 300}}};
const KeyedRows kAborted = {{1, {1, 10, 100}}, {2, {2, 20, 200}}};

TEST_F(DistributedRecoveryTest, TheCoordinatorsDecisionIsAppliedAfterTheProcessIsKilled) {
  struct Run {
    const char* what;
    bool second_votes_yes;
    ComResult decided;
    DtcRecovery recovered;
    KeyedRows rows;
    bool shutdown_record;  // a SHUTDOWN record (durable) follows the prepare
  };
  const Run runs[] = {
      {"commit", true, DTC_S_OK, DtcRecovery::COMMITTED, kCommitted, false},
      {"abort", false, XACT_E_ABORTED, DtcRecovery::ROLLED_BACK, kAborted, false},
      // Replay ends every connection at SHUTDOWN, but never a prepared transaction: it waits
      // for the coordinator's outcome, which here is commit.
      {"commit_after_shutdown", true, DTC_S_OK, DtcRecovery::COMMITTED, kCommitted, true},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    const std::string dir = logtest::scratch_dir(std::string("dtc_kill_") + run.what);
    const std::string log_path = dir + "/d.log";
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // The engine and its coordinator: prepared, decided, then killed before the engine
      // hears the outcome, with every write not yet synced dropped first.
      run_in_package(TaskMode::Thread, [&] {
        LogWriter* w = logtest::open_test_writer(log_path);
        TaskGroup g(1);
        g.spawn([&] {
          TxnDatabase db;
          db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
          db.log = w;
          MemUndoPages pages(256);
          ModelUndoActions actions(&live_store);
          ModelConn c(1, &db, &pages, &actions);
          DtcWorld world(dir);
          SecondResource second;
          second.vote_yes = run.second_votes_yes;
          test_file_track_unsynced(true);
          std::unique_ptr<AppCall> app;
          enlist_change_and_prepare(&world, w, &c, &second, &app);
          if (run.shutdown_record) {
            log_write_shutdown(w, &c.log);
            w->log_flush();
          }
          yield_until([&] { return app->done(); }, "the coordinator's decision");
          if (app->get() != run.decided) _exit(2);
          test_file_drop_unsynced();
          kill(getpid(), SIGKILL);
        });
        g.wait();
      });
      _exit(3);  // not killed: the live part failed
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the engine process ended with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    // The restart: a new coordinator over the decision file, the log replayed, the
    // prepared transaction's outcome asked and applied.
    DtcWorld world(dir);
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    ModelStore store;
    ModelReplay replay(&db, &store, &shape);
    replay_set_services(&replay);
    run_in_one_task(TaskMode::Thread, [&] {
      TxnConnection* c = replay_log(log_path, &replay);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->dtc_replay_state, TXN_DTC_PREPARED);
      EXPECT_FALSE(c->undo->empty());
      EXPECT_EQ(dtc_recover_connection(c, 1000), run.recovered);
      // The transaction ended as decided: nothing of it is left open.
      EXPECT_TRUE(c->undo->empty());
      EXPECT_EQ(c->prepare_info, nullptr);
      EXPECT_FALSE(c->distributed_enlisted);
      bool exact = false;
      EXPECT_EQ(store.by_key(&exact), run.rows);
      EXPECT_TRUE(exact);
      replay.end_all_connections();
      EXPECT_EQ(store.by_key(&exact), run.rows);
    });
    replay_set_services(nullptr);
  }
}

// The coordinator still runs and has not decided (the other resource manager has not
// voted): recovery cannot learn the outcome within its time-out, so the transaction stays
// in doubt with its changes and prepare information, nothing rolled back. Once the
// coordinator decides commit, asking again commits it.
TEST_F(DistributedRecoveryTest, AnUndecidedTransactionStaysInDoubtUntilTheCoordinatorDecides) {
  const std::string dir = logtest::scratch_dir("dtc_in_doubt");
  const std::string log_path = dir + "/d.log";
  run_in_package(TaskMode::Thread, [&] {
    LogWriter* w = logtest::open_test_writer(log_path);
    TaskGroup g(1);
    g.spawn([&] {
      TxnDatabase db;
      db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      db.log = w;
      MemUndoPages pages(256);
      ModelUndoActions actions(&live_store);
      ModelConn c(1, &db, &pages, &actions);
      // The second resource outlives the world, whose coordinator tells it TMDown at its end.
      SecondResource second;
      second.hold_vote = true;
      DtcWorld world(dir);
      test_file_track_unsynced(true);
      std::unique_ptr<AppCall> app;
      const uint32_t txn = enlist_change_and_prepare(&world, w, &c, &second, &app);
      // The engine's crash: what was not synced is lost; the coordinator lives on.
      test_file_drop_unsynced();
      TxnDatabase recovered;
      recovered.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      ModelStore store;
      ModelReplay replay(&recovered, &store, &shape);
      replay_set_services(&replay);
      TxnConnection* rc = replay_log(log_path, &replay);
      ASSERT_NE(rc, nullptr);
      EXPECT_EQ(world.coordinator->state(txn), DtcTxnState::PREPARING);
      EXPECT_EQ(dtc_recover_connection(rc, 50), DtcRecovery::IN_DOUBT);
      EXPECT_EQ(rc->dtc_replay_state, TXN_DTC_PREPARED);
      EXPECT_NE(rc->prepare_info, nullptr);
      EXPECT_FALSE(rc->undo->empty());
      bool exact = false;
      EXPECT_EQ(store.by_key(&exact), kCommitted);  // the prepared changes, not undone
      // The coordinator decides commit.
      second.vote_now(true);
      yield_until([&] { return app->done(); }, "the coordinator's decision");
      EXPECT_EQ(app->get(), DTC_S_OK);
      EXPECT_EQ(dtc_recover_connection(rc, 1000), DtcRecovery::COMMITTED);
      EXPECT_TRUE(rc->undo->empty());
      replay.end_all_connections();
      EXPECT_EQ(store.by_key(&exact), kCommitted);
      replay_set_services(nullptr);
      // The dead engine's connection: still prepared, it refuses to end on its own; its
      // memory goes as the process's would.
      EXPECT_FALSE(dtc_end_enlistment(&c.txn));
      dtc_release_enlistment(c.txn.enlistment);
      test_file_faults_reset();
    });
    g.wait();
    delete w;
  });
}

}  // namespace distributed_recovery_test
