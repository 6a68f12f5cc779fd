// Several connections, each on its own task, enlisted in one transaction of the
// coordinator, round after round: the coordinator's threads call every enlistment at once
// and the connections answer from their tasks. Committed rounds leave their rows,
// aborted ones (by the application, or by a connection that votes no) leave none, and
// every round's outcome is what the coordinator reports.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "distributed_test_support.h"

namespace distributed_concurrent_test {

using namespace txntest;
using dtctest::AppCall;
using dtctest::DtcWorld;

TEST(DistributedConcurrent, ConnectionsOfOneTransactionAreDrivenTogether) {
  constexpr int kConnections = 4;
  constexpr int kRounds = 12;
  const std::string dir = logtest::scratch_dir("dtc_concurrent");
  const std::string log_path = dir + "/d.log";
  CountingTxnServices services;
  QuietLogServices log_services;
  txn_set_services(&services);
  log_set_services(&log_services);
  // Per connection: its own model table (the connections' rows never meet).
  struct Side {
    ModelStore store;
    ModelLogTable shape;
    std::unique_ptr<ModelUndoActions> actions;
    std::unique_ptr<MemUndoPages> pages;
  };
  std::vector<Side> sides(kConnections);
  for (Side& s : sides) {
    s.actions = std::make_unique<ModelUndoActions>(&s.store);
    s.pages = std::make_unique<MemUndoPages>(256);
  }
  // Round r: 0 commit, 1 abort by the application, 2 a connection votes no.
  auto kind_of = [](int r) { return r % 3; };
  std::vector<ComResult> outcomes(kRounds, DTC_E_UNEXPECTED);
  run_in_package(TaskMode::Thread, [&] {
    LogWriter* w = logtest::open_test_writer(log_path);
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = w;
    DtcWorld world(dir);
    world.set_up();
    std::atomic<int> round{-1};
    std::atomic<int> ready{0};
    std::atomic<int> finished{0};
    std::vector<std::vector<uint8_t>> cookies(kRounds);
    std::vector<uint32_t> txns(kRounds);
    for (int r = 0; r < kRounds; ++r) {
      txns[r] = world.coordinator->begin();
      cookies[r] = world.coordinator->export_cookie(txns[r]);
    }
    TaskGroup g(kConnections + 1);
    for (int i = 0; i < kConnections; ++i) {
      g.spawn([&, i] {
        Side& side = sides[static_cast<size_t>(i)];
        ModelOps ops{&side.store, &side.shape};
        ModelConn c(static_cast<uint16_t>(i + 1), &db, side.pages.get(), side.actions.get());
        for (int r = 0; r < kRounds; ++r) {
          yield_until([&] { return round.load() >= r; }, "the next round");
          const std::vector<uint8_t>& cookie = cookies[static_cast<size_t>(r)];
          ASSERT_EQ(dtc_request_enlist(&c.txn, cookie.data(), static_cast<uint16_t>(cookie.size())), ERR_SUCCESS);
          ASSERT_TRUE(ops.insert(&c, w, r, i, r));
          if (kind_of(r) == 2 && i == 0) c.pend_violation(true);
          ++ready;
          // Prepare (unless the application aborts first), then the outcome.
          for (;;) {
            const uint8_t event = world.slots.serve_one(&c.txn);
            if (event == SLOT_EVENT_DTC_PREPARE) {
              err_clear();
              c.pend_violation(false);
              continue;
            }
            if (event == SLOT_EVENT_DTC_COMMIT || event == SLOT_EVENT_DTC_ABORT || event == 0) break;
          }
          EXPECT_TRUE(c.undo.empty());
          ++finished;
        }
        ASSERT_TRUE(dtc_end_enlistment(&c.txn));
      });
    }
    g.spawn([&] {
      for (int r = 0; r < kRounds; ++r) {
        ready = 0;
        finished = 0;
        round = r;
        yield_until([&] { return ready.load() == kConnections; }, "every connection enlisted");
        DtcCoordinator* coordinator = world.coordinator.get();
        const uint32_t txn = txns[static_cast<size_t>(r)];
        const bool abort = kind_of(r) == 1;
        AppCall app([coordinator, txn, abort] { return abort ? coordinator->abort(txn) : coordinator->commit(txn); });
        yield_until([&] { return app.done(); }, "the coordinator");
        outcomes[static_cast<size_t>(r)] = app.get();
        yield_until([&] { return finished.load() == kConnections; }, "every connection's outcome");
      }
    });
    g.wait();
    delete w;
  });
  txn_set_services(nullptr);
  log_set_services(nullptr);
  for (int r = 0; r < kRounds; ++r) {
    const ComResult expected = kind_of(r) == 0 ? DTC_S_OK : kind_of(r) == 1 ? DTC_S_OK : XACT_E_ABORTED;
    EXPECT_EQ(outcomes[static_cast<size_t>(r)], expected) << "round " << r;
    for (int i = 0; i < kConnections; ++i) {
      EXPECT_EQ(sides[static_cast<size_t>(i)].store.index.count(r), kind_of(r) == 0 ? 1u : 0u)
          << "round " << r << ", connection " << i;
    }
  }
}

}  // namespace distributed_concurrent_test
