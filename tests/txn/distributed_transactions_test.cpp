// Distributed transactions: a connection enlisted through request 138 in a transaction of
// our coordinator is prepared, committed and aborted through the slot events 10, 11 and
// 12; the prepare is answered only once its DTC_PREPARE record is durable (platform
// trace); commit and abort answer the real outcome; requests 137 and 138 answer as a
// table of cases; the records 43, 44 and 46 replay into the connection's recovery fields;
// the coordinator going down and its objects' interface queries and counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <mutex>
#include <functional>
#include <chrono>
#include <string>
#include <vector>

#include "distributed_test_support.h"
#include "platform/file_faults.h"
#include "runtime/error_state.h"
#include "txn/lock_test_support.h"

namespace distributed_transactions_test {

using namespace txntest;
using dtctest::AppCall;
using dtctest::DtcWorld;

using VotingResource = dtctest::SecondResource;

class DistributedTxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    txn_set_services(&services);
    log_set_services(&log_services);
    dir = logtest::scratch_dir("dtc");
    log_path = dir + "/d.log";
  }
  void TearDown() override {
    txn_set_services(nullptr);
    log_set_services(nullptr);
  }
  // The connection's task with a database whose log is open at `log_path`.
  void in_database(const std::function<void(LogWriter*, TxnDatabase*)>& body) {
    run_in_package(TaskMode::Thread, [&] {
      LogWriter* w = logtest::open_test_writer(log_path);
      TaskGroup g(1);
      g.spawn([&] {
        TxnDatabase db;
        db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
        db.log = w;
        body(w, &db);
      });
      g.wait();
      delete w;
    });
  }
  static std::vector<uint8_t> whereabouts() {
    const uint8_t* b = nullptr;
    uint32_t n = 0;
    if (dtc_get_whereabouts(&b, &n) != DTC_S_OK) return {};
    return std::vector<uint8_t>(b, b + n);
  }

  CountingTxnServices services;
  QuietLogServices log_services;
  std::string dir;
  std::string log_path;
  ModelStore store;
  ModelLogTable shape;
  MemUndoPages pages{256};
  ModelUndoActions actions{&store};
  ModelOps ops{&store, &shape};
};

// Requests 137 and 138, case by case, on one connection (and the coordinator's state as
// each case leaves it for the next).
TEST_F(DistributedTxnTest, RequestsAnswerAsTheTableSays) {
  in_database([&](LogWriter* w, TxnDatabase* db) {
    ModelConn c(1, db, &pages, &actions);
    std::unique_ptr<DtcWorld> world;
    uint32_t txn = 0;
    struct Case {
      const char* what;
      std::function<ErrorRow()> run;
      ErrorRow expected;
      bool enlisted_after;
    };
    auto enlist = [&](const std::vector<uint8_t>& cookie) {
      return dtc_request_enlist(&c.txn, cookie.data(), static_cast<uint16_t>(cookie.size()));
    };
    auto whereabouts_request = [] {
      const uint8_t* b = nullptr;
      uint32_t n = 0;
      const ErrorRow r = dtc_request_whereabouts(&b, &n);
      EXPECT_EQ(r == ERR_SUCCESS, b != nullptr && n != 0);
      return r;
    };
    const uint8_t* first_bytes = nullptr;
    const Case cases[] = {
        {"137 without a coordinator's proxy library", whereabouts_request, ERR_DTC_SERVICES_FAILED, false},
        {"138 before any set-up: the import answers E_FAIL",
         [&] {
           world = std::make_unique<DtcWorld>(dir);
           txn = world->coordinator->begin();
           return enlist(world->coordinator->export_cookie(txn));
         },
         ERR_DTC_SERVICES_FAILED, false},
        {"137 sets the resource manager up",
         [&] {
           const ErrorRow r = whereabouts_request();
           uint32_t n = 0;
           dtc_get_whereabouts(&first_bytes, &n);
           return r;
         },
         ERR_SUCCESS, false},
        {"137 again answers the same cached bytes",
         [&] {
           const uint8_t* b = nullptr;
           uint32_t n = 0;
           const ErrorRow r = dtc_request_whereabouts(&b, &n);
           EXPECT_EQ(b, first_bytes);
           EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), n), "rowan-dtc:local");
           return r;
         },
         ERR_SUCCESS, false},
        {"138 with an empty cookie while not enlisted", [&] { return enlist({}); }, ERR_SUCCESS, false},
        {"138 with uncommitted changes",
         [&] {
           ops.insert(&c, w, 1, 1, 1);
           const ErrorRow r = enlist(world->coordinator->export_cookie(txn));
           EXPECT_TRUE(txn_commit(&c.txn));
           return r;
         },
         ERR_DTC_UNCOMMITTED_WORK, false},
        {"138 with a cookie the coordinator does not know",
         [&] { return enlist(std::vector<uint8_t>(20, 7)); }, ERR_DTC_SERVICES_FAILED, false},
        {"138 enlists", [&] { return enlist(world->coordinator->export_cookie(txn)); }, ERR_SUCCESS, true},
        {"138 again before the transaction ended",
         [&] { return enlist(world->coordinator->export_cookie(world->coordinator->begin())); },
         ERR_DTC_ALREADY_ENLISTED, true},
        {"COMMIT by the client while enlisted and not released",
         [&] {
           ops.insert(&c, w, 2, 2, 2);
           EXPECT_FALSE(txn_commit(&c.txn));
           return static_cast<ErrorRow>(err_current_number());
         },
         ERR_TXN_DISTRIBUTED, true},
        {"138 with an empty cookie ends the enlistment and rolls back",
         [&] {
           const ErrorRow r = enlist({});
           EXPECT_TRUE(c.undo.empty());
           EXPECT_EQ(store.index.count(2), 0u);
           return r;
         },
         ERR_SUCCESS, false},
        {"138 re-enlists after its transaction ended",
         [&] {
           EXPECT_EQ(enlist(world->coordinator->export_cookie(world->coordinator->begin())), ERR_SUCCESS);
           c.txn.released_for_local = true;  // as the coordinator's commit sets it
           EXPECT_TRUE(txn_commit(&c.txn));
           return enlist(world->coordinator->export_cookie(world->coordinator->begin()));
         },
         ERR_SUCCESS, true},
        {"138 after the coordinator went down",
         [&] {
           enlist({});
           world->coordinator->go_down();
           return enlist(std::vector<uint8_t>(20, 7));
         },
         ERR_DTC_SERVICES_FAILED, false},
        {"138 on a database whose log stopped",
         [&] {
           db->state = 0;
           const ErrorRow r = enlist(std::vector<uint8_t>(20, 1));
           db->state = TXN_DB_OPEN;
           return r;
         },
         ERR_FATAL_FILE_SYNC, false},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      err_clear();
      EXPECT_EQ(k.run(), k.expected);
      EXPECT_EQ(c.txn.distributed_enlisted, k.enlisted_after);
      EXPECT_EQ(c.txn.enlistment != nullptr, k.enlisted_after);
    }
    err_clear();
    dtc_end_enlistment(&c.txn);
    world.reset();
  });
}

// The whole protocol: enlisted, the rows changed under the connection's lock, COMMIT
// refused while not released, prepared (its record durable before the answer: the log's
// sync comes before the coordinator's decision in the platform trace), committed with the
// lock held until then; the log replays to the committed rows with nothing left in doubt.
TEST_F(DistributedTxnTest, PrepareIsDurableBeforeItsAnswerAndCommitAppliesTheRows) {
  std::vector<std::string> trace;
  in_database([&](LogWriter* w, TxnDatabase* db) {
    locktest::LockWorld locks(1);
    locktest::serve(locks.conn(0));
    DtcWorld world(dir);
    world.set_up();
    ModelConn c(1, db, &pages, &actions);
    c.txn.locks = locks.owner(0);
    const uint32_t txn = world.coordinator->begin();
    const std::vector<uint8_t> cookie = world.coordinator->export_cookie(txn);
    ASSERT_EQ(dtc_request_enlist(&c.txn, cookie.data(), static_cast<uint16_t>(cookie.size())), ERR_SUCCESS);
    EXPECT_EQ(world.slots.isolation.load(), 3);  // the transaction's serializable level
    ASSERT_EQ(lk_table_lock(300, LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
    ops.insert(&c, w, 1, 10, 100);
    ops.insert(&c, w, 2, 20, 200);
    test_file_trace(true);
    AppCall app([&] { return world.coordinator->commit(txn); });
    EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_PREPARE);
    EXPECT_GE(world.slots.pending_marks.load(), 1);
    EXPECT_EQ(lk_owner_holds(locks.owner(0), 300, 256, LK_MODE_EXCLUSIVE), 1);
    EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_COMMIT);
    yield_until([&] { return app.done(); }, "the coordinator's commit");
    EXPECT_EQ(app.get(), DTC_S_OK);
    trace = test_file_trace_take();
    test_file_trace(false);
    EXPECT_EQ(world.coordinator->state(txn), DtcTxnState::COMMITTED);
    EXPECT_EQ(lk_owner_holds(locks.owner(0), 300, 256, LK_MODE_EXCLUSIVE), 0);
    EXPECT_TRUE(c.undo.empty());
    EXPECT_TRUE(c.txn.marks_reset);
    dtc_end_enlistment(&c.txn);
    EXPECT_EQ(c.txn.enlistment, nullptr);
    EXPECT_EQ(world.slots.isolation.load(), 1);  // restored
    w->log_flush_now();
  });
  // The order: the log's data sync (the prepare record durable), then the decision record
  // written and synced, then the log's sync of the commit record.
  auto first = [&](const std::string& line, size_t from) {
    for (size_t i = from; i < trace.size(); ++i)
      if (trace[i] == line) return i;
    return trace.size();
  };
  const std::string decisions = dir + "/dtc.decisions";
  const size_t prepare_sync = first("fdatasync " + log_path, 0);
  size_t decision_write = trace.size();
  for (size_t i = 0; i < trace.size(); ++i)
    if (trace[i].rfind("write " + decisions, 0) == 0) {
      decision_write = i;
      break;
    }
  ASSERT_LT(prepare_sync, trace.size());
  ASSERT_LT(decision_write, trace.size());
  EXPECT_LT(prepare_sync, decision_write) << "the prepare was answered before its record was durable";
  EXPECT_LT(first("fdatasync " + decisions, decision_write), first("fdatasync " + log_path, decision_write + 1))
      << "the commit reached the engine before the decision was durable";
  LogReplayResult result;
  bool exact = false;
  KeyedRows rows;
  run_in_one_task(TaskMode::Thread, [&] { rows = recover_rows(log_path, &result, &exact); });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(rows, (KeyedRows{{1, {1, 10, 100}}, {2, {2, 20, 200}}}));
}

// Abort by the coordinator rolls the rows back and answers success; a prepare refused by
// the commit check (a pending foreign-key violation) votes no and the whole transaction
// is aborted; a commit that the connection refuses is answered as a failure, never as
// success, and the coordinator keeps the outcome for the engine to learn by Reenlist; a
// database without a log votes no.
TEST_F(DistributedTxnTest, OutcomesAreAnsweredAsTheyHappened) {
  in_database([&](LogWriter* w, TxnDatabase* db) {
    DtcWorld world(dir);
    world.set_up();
    ModelConn c(1, db, &pages, &actions);
    auto enlist_new = [&] {
      const uint32_t txn = world.coordinator->begin();
      const std::vector<uint8_t> cookie = world.coordinator->export_cookie(txn);
      dtc_end_enlistment(&c.txn);
      EXPECT_EQ(dtc_request_enlist(&c.txn, cookie.data(), static_cast<uint16_t>(cookie.size())), ERR_SUCCESS);
      return txn;
    };
    // Abort.
    uint32_t txn = enlist_new();
    ops.insert(&c, w, 1, 1, 1);
    {
      AppCall app([&] { return world.coordinator->abort(txn); });
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_ABORT);
      EXPECT_EQ(app.get(), DTC_S_OK);
    }
    EXPECT_EQ(store.index.count(1), 0u);
    EXPECT_TRUE(c.undo.empty());
    EXPECT_EQ(world.coordinator->state(txn), DtcTxnState::ABORTED);
    // A prepare the commit check refuses.
    txn = enlist_new();
    ops.insert(&c, w, 2, 2, 2);
    c.pend_violation(true);
    {
      AppCall app([&] { return world.coordinator->commit(txn); });
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_PREPARE);
      err_clear();
      c.pend_violation(false);
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_ABORT);
      EXPECT_EQ(app.get(), XACT_E_ABORTED);
    }
    EXPECT_EQ(store.index.count(2), 0u);
    EXPECT_TRUE(c.undo.empty());
    // A commit the connection refuses (the violation arrives after the prepare).
    txn = enlist_new();
    ops.insert(&c, w, 3, 3, 3);
    {
      AppCall app([&] { return world.coordinator->commit(txn); });
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_PREPARE);
      c.pend_violation(true);
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_COMMIT);
      EXPECT_EQ(app.get(), DTC_E_FAIL);  // not acknowledged: the real outcome
      err_clear();
      c.pend_violation(false);
    }
    EXPECT_EQ(world.coordinator->state(txn), DtcTxnState::COMMITTING);
    EXPECT_FALSE(c.undo.empty());  // nothing was committed
    // The coordinator sends the commit again; this time it succeeds.
    {
      AppCall app([&] { return world.coordinator->deliver(txn); });
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_COMMIT);
      EXPECT_EQ(app.get(), DTC_S_OK);
    }
    EXPECT_EQ(store.index.count(3), 1u);
    EXPECT_TRUE(c.undo.empty());
    // A database that keeps no log cannot promise that a prepared transaction survives a
    // crash: it votes no.
    db->start_flags &= ~DB_START_TRANSACTION_LOG;
    txn = enlist_new();
    ops.insert(&c, nullptr, 4, 4, 4);
    {
      AppCall app([&] { return world.coordinator->commit(txn); });
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_PREPARE);
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_ABORT);
      EXPECT_EQ(app.get(), XACT_E_ABORTED);
    }
    EXPECT_EQ(store.index.count(4), 0u);
    db->start_flags |= DB_START_TRANSACTION_LOG;
    dtc_end_enlistment(&c.txn);
  });
}

// The records 43, 44 and 46 as replay reads them: a prepare keeps the prepare information
// with the replay connection (in doubt), a commit after it leaves only its end missing, a
// forget frees the information, an end leaves the distributed transaction, a rollback ends
// it; an identifier above 128 bytes is a bad log.
TEST_F(DistributedTxnTest, PrepareForgetAndEndRecordsReplay) {
  const std::vector<uint8_t> info = {'R', 'D', 'T', 'P', 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Step {
    const char* what;
    std::function<void(LogWriter*, ModelConn*)> write;
    uint8_t state;
    bool info_kept;
    bool enlisted;
  };
  const Step steps[] = {
      {"prepared", [&](LogWriter*, ModelConn*) {}, TXN_DTC_PREPARED, true, true},
      {"prepared, then forgotten", [&](LogWriter* w, ModelConn* c) { log_write_dtc_forget(w, &c->log); },
       TXN_DTC_NONE, false, true},
      {"prepared, then its end", [&](LogWriter* w, ModelConn* c) { log_write_dtc_end(w, &c->log); }, TXN_DTC_NONE,
       false, false},
      {"prepared, then committed",
       [&](LogWriter*, ModelConn* c) {
         c->txn.released_for_local = true;
         EXPECT_TRUE(txn_commit(&c->txn));
       },
       TXN_DTC_COMMITTED, true, false},
      {"prepared, then rolled back",
       [&](LogWriter*, ModelConn* c) {
         c->txn.released_for_local = true;
         EXPECT_TRUE(txn_rollback(&c->txn));
       },
       TXN_DTC_NONE, false, false},
  };
  int32_t key = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::remove(log_path.c_str());
    ++key;
    in_database([&](LogWriter* w, TxnDatabase* db) {
      ModelConn c(4, db, &pages, &actions);
      EXPECT_TRUE(ops.insert(&c, w, key, 1, 1));
      const LogEnd end = log_write_dtc_prepare(w, &c.log, 0, info.data(), static_cast<uint32_t>(info.size()));
      EXPECT_TRUE(end.set);
      s.write(w, &c);
      w->log_flush_now();
      if (!c.undo.empty()) {
        db->log = nullptr;  // the model's state only: the log keeps what it has
        txn_rollback_work(&c.txn);
        db->log = w;
      }
    });
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    ModelStore replayed;
    ModelLogTable replay_shape;
    ModelReplay replay(&db, &replayed, &replay_shape);
    replay_set_services(&replay);
    LogReader reader;
    ASSERT_EQ(reader.open(log_path.c_str()), 0);
    run_in_one_task(TaskMode::Thread, [&] {
      const LogReplayResult result = log_replay(&reader, 0, LogReplayMode::REPLAY);
      EXPECT_EQ(result.status, 0);
      TxnConnection* c = replay.existing(4);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->dtc_replay_state, s.state) << s.what;
      EXPECT_EQ(c->prepare_info != nullptr, s.info_kept);
      if (s.info_kept) {
        EXPECT_EQ(std::vector<uint8_t>(c->prepare_info, c->prepare_info + c->prepare_info_size), info);
      }
      EXPECT_EQ(c->distributed_enlisted, s.enlisted);
      dtc_free_recovery(c);
      replay.end_all_connections();
    });
    replay_set_services(nullptr);
  }
  // An identifier longer than an XA identifier's 128 bytes.
  std::remove(log_path.c_str());
  in_database([&](LogWriter* w, TxnDatabase* db) {
    ModelConn c(4, db, &pages, &actions);
    const std::vector<uint8_t> big(129, 1);
    log_write_dtc_prepare(w, &c.log, 0, big.data(), static_cast<uint32_t>(big.size()));
    w->log_flush_now();
  });
  LogReplayResult result;
  bool exact = false;
  run_in_one_task(TaskMode::Thread, [&] { recover_rows(log_path, &result, &exact); });
  EXPECT_EQ(result.status, LOG_REPLAY_BAD_LOG);
}

// The engine's objects: interface queries (known ids answered with a reference, any other
// with E_FAIL) and reference counts back to zero; the coordinator going down releases the
// resource manager, after which imports fail until a recovery query sets it up again.
TEST_F(DistributedTxnTest, InterfaceQueriesCountsAndTheCoordinatorGoingDown) {
  DtcEnlistment* e = new DtcEnlistment();
  struct Query {
    InterfaceId id;
    ComResult expected;
  };
  const Query queries[] = {{IID_IUnknown, DTC_S_OK},
                           {IID_ITransactionResourceAsync, DTC_S_OK},
                           {IID_IResourceManagerSink, DTC_E_FAIL},
                           {IID_ITransaction, DTC_E_FAIL},
                           {IID_COMPONENT_HOST, DTC_E_FAIL}};
  uint32_t taken = 0;
  for (const Query& q : queries) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(e->query_interface(q.id, &out), q.expected);
    EXPECT_EQ(out != nullptr, q.expected == DTC_S_OK);
    if (out != nullptr) ++taken;
  }
  EXPECT_EQ(e->references.load(), static_cast<int32_t>(1 + taken));
  for (uint32_t i = 0; i < taken; ++i) e->release();
  EXPECT_EQ(e->release(), 0u);  // the last release deletes it (checked by the sanitizer tree)

  in_database([&](LogWriter*, TxnDatabase* db) {
    DtcWorld world(dir);
    EXPECT_EQ(dtc_rm_state(), DTC_RM_NONE);
    const std::vector<uint8_t> first = whereabouts();
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(dtc_rm_state(), DTC_RM_SET_UP);
    ModelConn c(1, db, &pages, &actions);
    // Abort for an enlistment whose connection is gone returns at once.
    const uint32_t txn = world.coordinator->begin();
    std::vector<uint8_t> cookie = world.coordinator->export_cookie(txn);
    DtcEnlistment* lone = nullptr;
    ASSERT_EQ(dtc_import_transaction(static_cast<uint32_t>(cookie.size()), cookie.data(), &lone, &c.txn), DTC_S_OK);
    EXPECT_EQ(lone->references.load(), 2);  // the connection's and the coordinator's
    dtc_release_enlistment(lone);
    EXPECT_EQ(lone->references.load(), 1);
    EXPECT_EQ(lone->AbortRequest(nullptr, false, nullptr), DTC_S_OK);  // the coordinator's TMDown releases it
    // Down: the sink forgets the manager; the state stays set up, imports answer E_FAIL.
    world.coordinator->go_down();
    EXPECT_EQ(dtc_rm_state(), DTC_RM_SET_UP);
    cookie = std::vector<uint8_t>(20, 0);
    DtcEnlistment* none = nullptr;
    EXPECT_EQ(dtc_import_transaction(20, cookie.data(), &none, &c.txn), DTC_E_FAIL);
    EXPECT_EQ(none, nullptr);
    // A recovery query sets the resource manager up again (a new coordinator run).
    world.restart_coordinator();
    bool not_committed = false;
    const uint8_t unknown[36] = {'R', 'D', 'T', 'P'};
    EXPECT_EQ(dtc_query_outcome(unknown, sizeof unknown, &not_committed, 10), 1);
    EXPECT_TRUE(not_committed);  // never decided commit: presumed abort
    EXPECT_EQ(dtc_rm_state(), DTC_RM_SET_UP);
  });
}

// Connection services whose slot keeps the posted items without queuing their events: the
// coordinator threads that posted them keep waiting.
class HeldItems final : public DtcConnectionServices {
 public:
  void mark_pending_decision(TxnConnection*) override {}
  void post(DtcWorkItem* item) override {
    std::lock_guard<std::mutex> g(lock);
    items.push_back(item);
  }
  bool deliver_event(TxnConnection*, uint8_t) override { return true; }
  std::mutex lock;
  std::vector<DtcWorkItem*> items;
};

// Waits up to two seconds for `done`.
bool within_two_seconds(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The connection letting its enlistment go frees every coordinator thread waiting on it at
// once (here a commit and an abort thread), not just one of them; a thread whose
// connection is already gone does not wait at all.
TEST_F(DistributedTxnTest, LettingTheEnlistmentGoFreesEveryWaitingCoordinatorThread) {
  in_database([&](LogWriter*, TxnDatabase* db) {
    HeldItems held;
    dtc_set_connection_services(&held);
    ModelConn c(1, db, &pages, &actions);
    DtcEnlistment* e = new DtcEnlistment();
    e->attach(&c.txn);
    e->add_ref();  // the coordinator's reference
    std::atomic<int> returned{0};
    std::thread commit([&] {
      e->CommitRequest(0, nullptr);
      ++returned;
    });
    std::thread abort([&] {
      e->AbortRequest(nullptr, false, nullptr);
      ++returned;
    });
    ASSERT_TRUE(within_two_seconds([&] { return e->waiting.load() == 2; }));
    EXPECT_EQ(returned.load(), 0);
    dtc_release_enlistment(e);  // the connection's reference
    EXPECT_TRUE(within_two_seconds([&] { return returned.load() == 2; }))
        << returned.load() << " of 2 coordinator threads returned";
    while (returned.load() < 2) {  // let a stuck thread go so that the test can end
      e->semaphore_release();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    commit.join();
    abort.join();
    EXPECT_EQ(e->waiting.load(), 0);
    // Detached: a later callback returns without waiting.
    EXPECT_EQ(e->CommitRequest(0, nullptr), DTC_S_OK);
    for (DtcWorkItem* item : held.items) item->run(nullptr);  // each releases its reference
    EXPECT_EQ(e->release(), 0u);
    dtc_set_connection_services(nullptr);
  });
}

}  // namespace distributed_transactions_test
