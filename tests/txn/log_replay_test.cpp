// Log replay: a logged workload of several connections replayed over an empty database gives
// exactly the committed rows (open transactions rolled back, rollbacks to savepoints
// redone), a record cut by a crash is never applied and the writer overwrites it, the
// check-only mode, bad logs, statements through the statement services, and dropped unsynced
// writes at random points losing no acknowledged commit.
#include <gtest/gtest.h>

#include <random>

#include "common/task_trace.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "common/scale_test_support.h"
#include "platform/file_faults.h"
#include "txn/lock_test_support.h"
#include "txn/log_test_support.h"
#include "txn/txn_test_support.h"

namespace log_replay_test {

using namespace txntest;

// Statement texts as statement execution would receive them.
// A statement whose text is `refused` is refused as statement execution refuses one (the
// error recorded, nothing done); whether the connection was marked as replaying a statement
// while it ran is kept with each text.
class RecordingStatements final : public ReplayStatementServices {
 public:
  void execute(TxnConnection* c, const LogName& user, const uint8_t* text, uint32_t length) override {
    const std::string statement(reinterpret_cast<const char*>(text), length);
    executed.push_back(std::string(user.text, user.length) + ":" + std::to_string(c->log->number) + ":" + statement);
    marked.push_back((c->flags & TXN_CONN_REPLAYING_STATEMENT) != 0);
    if (statement == refused) err_raise1(ERR_PERMISSION_DENIED, "refused in the test");
  }
  std::vector<std::string> executed;
  std::vector<bool> marked;
  std::string refused;
};

class LogReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    txn_set_services(&services);
    log_set_services(&log_services);
    replay_set_statement_services(&statements);
    dir = logtest::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    path = dir + "/db.log";
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
  }
  void TearDown() override {
    test_file_faults_reset();
    txn_set_services(nullptr);
    log_set_services(nullptr);
    replay_set_statement_services(nullptr);
  }
  LogWriter* open_log() {
    auto* w = new LogWriter(1, 12);
    EXPECT_EQ(w->log_open(path.c_str(), nullptr, true, 41, 0), 0);
    db.log = w;
    return w;
  }
  void in_task(const std::function<void()>& body) { locktest::run_as_task(TaskMode::Thread, body); }

  CountingTxnServices services;
  QuietLogServices log_services;
  RecordingStatements statements;
  TxnDatabase db;
  std::string dir;
  std::string path;
};

TEST_F(LogReplayTest, ReplayGivesExactlyTheCommittedRows) {
  in_task([&] {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      TASK_TRACE(seed);
      std::remove(path.c_str());
      LogWriter* w = open_log();
      Workload work(&db, 4, seed);
      for (int i = 0; i < 3000; ++i) work.step(w);
      w->log_flush_now();
      delete w;  // no clean close: a crash after the last flush
      LogReplayResult result;
      bool exact = false;
      const KeyedRows rows = recover_rows(path, &result, &exact);
      EXPECT_EQ(result.status, 0);
      EXPECT_FALSE(result.ended_with_shutdown);
      EXPECT_GT(work.commits, 100u);
      EXPECT_EQ(rows, work.committed);
      EXPECT_TRUE(exact);
      work.abandon();
      EXPECT_EQ(work.store.by_key(), work.committed);  // the model's own rollback agrees
    }
  });
}

// A record cut by the end of the log (its first pages written ahead, its end never) is not
// applied; the writer continues at its start, and the log then replays to its new end.
TEST_F(LogReplayTest, CutRecordIsNotAppliedAndTheWriterOverwritesIt) {
  in_task([&] {
    LogWriter* w = open_log();
    ModelStore store;
    ModelLogTable shape;
    ModelOps ops{&store, &shape};
    MemUndoPages pages(1024);
    ModelUndoActions actions(&store);
    ModelConn c(7, &db, &pages, &actions);
    ASSERT_TRUE(ops.insert(&c, w, 1, 10, 100));
    ASSERT_TRUE(txn_commit(&c.txn));
    const std::string text(100000, 'x');
    LogValue v;
    v.bytes = reinterpret_cast<const uint8_t*>(text.data());
    v.length = static_cast<uint32_t>(text.size());
    std::vector<uint8_t> encoded{255, 0, 0, 0, 0};
    log_put32(encoded.data() + 1, v.length);
    encoded.insert(encoded.end(), text.begin(), text.end());
    v.bytes = encoded.data();
    v.length = static_cast<uint32_t>(encoded.size());
    log_write_statement(w, &c.log, &v, 1, 0, 0);
    delete w;

    LogReplayResult first;
    bool exact = false;
    EXPECT_EQ(recover_rows(path, &first, &exact), (KeyedRows{{1, {1, 10, 100}}}));
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(statements.executed.empty());

    auto* again = new LogWriter(1, 12);
    ASSERT_EQ(again->log_open(path.c_str(), nullptr, false, 0, 0), 0);
    ASSERT_EQ(again->log_continue_at(first.end_page, first.end_offset), 0);
    db.log = again;
    ModelConn d(8, &db, &pages, &actions);
    ASSERT_TRUE(ops.insert(&d, again, 2, 20, 200));
    ASSERT_TRUE(txn_commit(&d.txn));
    again->log_close();
    delete again;

    LogReplayResult second;
    EXPECT_EQ(recover_rows(path, &second, &exact), (KeyedRows{{1, {1, 10, 100}}, {2, {2, 20, 200}}}));
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(statements.executed.empty());
    EXPECT_GT(second.end, first.end);
  });
}

TEST_F(LogReplayTest, StatementsAreExecutedAsTheLoggedUserWhenMarkedSo) {
  in_task([&] {
    LogWriter* w = open_log();
    ModelStore store;
    MemUndoPages pages(1024);
    ModelUndoActions actions(&store);
    ModelConn c(3, &db, &pages, &actions);
    const uint8_t run[] = {9, 'c', 'a', 'l', 'l', ' ', 'p', '(', ')', ';'};
    const uint8_t skip[] = {4, 's', 'k', 'i', 'p'};
    LogValue a{run, sizeof run};
    LogValue b{skip, sizeof skip};
    log_write_statement(w, &c.log, &a, 1, 0, 0);
    log_write_statement(w, &c.log, &b, 0, 0, 0);
    w->log_flush_now();
    delete w;
    LogReplayResult result;
    bool exact = false;
    recover_rows(path, &result, &exact);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(statements.executed, (std::vector<std::string>{"u:3:call p();"}));
  });
}

// A logged statement that execution refuses (a user without the right, a table the replayed
// catalog does not hold) ends replay there as a log that does not fit the database: the
// refusal's error and the record are reported, nothing after it is applied, and no internal
// check stops the server. The connection is marked as replaying a statement only while one
// runs.
TEST_F(LogReplayTest, RefusedStatementEndsReplayWithItsError) {
  in_task([&] {
    LogWriter* w = open_log();
    ModelStore store;
    ModelLogTable shape;
    ModelOps ops{&store, &shape};
    MemUndoPages pages(1024);
    ModelUndoActions actions(&store);
    ModelConn c(4, &db, &pages, &actions);
    const uint8_t first[] = {3, 'o', 'n', 'e'};
    const uint8_t second[] = {3, 't', 'w', 'o'};
    const uint8_t third[] = {5, 't', 'h', 'r', 'e', 'e'};
    LogValue a{first, sizeof first};
    LogValue b{second, sizeof second};
    LogValue d{third, sizeof third};
    ASSERT_TRUE(ops.insert(&c, w, 1, 10, 100));
    ASSERT_TRUE(txn_commit(&c.txn));
    log_write_statement(w, &c.log, &a, 1, 0, 0);
    LogPosition refused_at = w->log_position_now();
    log_write_statement(w, &c.log, &b, 1, 0, 0);
    log_write_statement(w, &c.log, &d, 1, 0, 0);
    ASSERT_TRUE(ops.insert(&c, w, 2, 20, 200));
    ASSERT_TRUE(txn_commit(&c.txn));
    w->log_flush_now();
    delete w;

    statements.refused = "two";
    LogReplayResult result;
    bool exact = false;
    const KeyedRows rows = recover_rows(path, &result, &exact);
    EXPECT_EQ(result.status, LOG_REPLAY_BAD_LOG);
    EXPECT_EQ(result.error, uint32_t{ERR_PERMISSION_DENIED});
    EXPECT_EQ(result.error_kind, uint8_t{LOGREC_STATEMENT});
    EXPECT_EQ(result.error_position, refused_at);
    EXPECT_EQ(statements.executed, (std::vector<std::string>{"u:4:one", "u:4:two"}));
    EXPECT_EQ(statements.marked, (std::vector<bool>{true, true}));
    EXPECT_EQ(rows.count(1), 1u) << "the commit before the refused statement";
    EXPECT_EQ(rows.count(2), 0u) << "a row after the refused statement was applied";
  });
}

// A definition section in the log marks the replay connection with a bit of its own: its
// commit is replayed as a commit, never as the commit of a definition that took pages (which
// would ask for a checkpoint in the middle of recovery).
TEST_F(LogReplayTest, DefinitionSectionIsNoDefinitionThatTookPages) {
  in_task([&] {
    LogWriter* w = open_log();
    ModelStore store;
    ModelLogTable shape;
    ModelOps ops{&store, &shape};
    MemUndoPages pages(1024);
    ModelUndoActions actions(&store);
    ModelConn c(5, &db, &pages, &actions);
    log_write_def_section(w, &c.log, true);
    ASSERT_TRUE(ops.insert(&c, w, 1, 10, 100));
    ASSERT_TRUE(txn_commit(&c.txn));
    log_write_def_section(w, &c.log, false);
    w->log_flush_now();
    delete w;
    const int before = services.checkpoints.load();
    LogReplayResult result;
    bool exact = false;
    EXPECT_EQ(recover_rows(path, &result, &exact), (KeyedRows{{1, {1, 10, 100}}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(services.checkpoints.load(), before) << "replay asked for a checkpoint at a commit";
  });
}

// Check-only mode, a kind above 49, and an update of a row that is not there.
TEST_F(LogReplayTest, CheckOnlyModeAndBadLogs) {
  in_task([&] {
    ModelStore live;
    ModelLogTable shape;
    ModelOps ops{&live, &shape};
    MemUndoPages pages(1024);
    ModelUndoActions actions(&live);
    auto write = [&](const std::function<void(LogWriter*, ModelConn*)>& body) {
      std::remove(path.c_str());
      LogWriter* w = open_log();
      ModelConn c(2, &db, &pages, &actions);
      body(w, &c);
      c.undo.roll_back_all();
      w->log_flush_now();
      delete w;
    };
    struct Case {
      const char* name;
      std::function<void(LogWriter*, ModelConn*)> body;
      LogReplayMode mode;
      int32_t status;
      KeyedRows rows;
    };
    const Case cases[] = {
        {"start and shutdown only",
         [](LogWriter* w, ModelConn* c) {
           log_write_log_start(w);
           c->log.internal = true;  // the database's stop writes it
           log_write_shutdown(w, &c->log);
         },
         LogReplayMode::CHECK_ONLY, 0, {}},
        {"a row in check-only mode",
         [&](LogWriter* w, ModelConn* c) {
           log_write_log_start(w);
           ops.insert(c, w, 5, 0, 0);
         },
         LogReplayMode::CHECK_ONLY, LOG_REPLAY_NOT_CLEAN, {}},
        {"kind 50",
         [&](LogWriter* w, ModelConn* c) {
           ops.insert(c, w, 6, 1, 1);
           txn_commit(&c->txn);
           w->writer_enter();
           w->log_append_u8(0xC0 | 50);
           w->writer_leave();
         },
         LogReplayMode::REPLAY, LOG_REPLAY_BAD_LOG, {{6, {6, 1, 1}}}},
        {"update of a missing row",
         [&](LogWriter* w, ModelConn* c) {
           ops.insert(c, nullptr, 7, 1, 1);  // never logged
           ops.update(c, w, 7, 1, 2);
           txn_commit(&c->txn);
         },
         LogReplayMode::REPLAY, LOG_REPLAY_BAD_LOG, {}},
    };
    for (const Case& k : cases) {
      TASK_TRACE(k.name);
      live = ModelStore{};
      write(k.body);
      if (k.mode == LogReplayMode::CHECK_ONLY) {
        LogReader reader;
        ASSERT_EQ(reader.open(path.c_str()), 0);
        EXPECT_EQ(log_replay(&reader, 0, k.mode).status, k.status);
        continue;
      }
      LogReplayResult result;
      bool exact = false;
      EXPECT_EQ(recover_rows(path, &result, &exact), k.rows);
      EXPECT_EQ(result.status, k.status);
    }
  });
}

// Simulated power loss at random points of the workload: every write not yet synced is kept,
// lost or torn on its own; the log replays to a clean end and gives exactly the rows of the
// acknowledged commits.
TEST_F(LogReplayTest, DroppedUnsyncedWritesLoseNoAcknowledgedCommit) {
  in_task([&] {
    const int rounds = rowan_test::scaled(12, 3);
    for (int round = 0; round < rounds; ++round) {
      TASK_TRACE(round);
      std::remove(path.c_str());
      LogWriter* w = open_log();
      test_file_track_unsynced(true);
      std::mt19937 rng(static_cast<uint32_t>(round) * 131 + 7);
      Workload work(&db, 3, rng());
      const int steps = 200 + static_cast<int>(rng() % 3000);
      for (int i = 0; i < steps; ++i) work.step(w);
      test_file_crash(rng());
      test_file_faults_reset();
      delete w;
      LogReplayResult result;
      bool exact = false;
      EXPECT_EQ(recover_rows(path, &result, &exact), work.committed);
      EXPECT_EQ(result.status, 0);
      EXPECT_TRUE(exact);
    }
  });
}

}  // namespace log_replay_test
