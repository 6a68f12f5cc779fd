// Shared pieces of the distributed-transaction tests: the coordinator over a decision file
// in a scratch directory, installed as the proxy library; the connection's slot as a queue
// of events that the connection's task takes and handles (what the server's slot and
// dispatcher do); a connection over the model table with a real log.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "runtime/task_harness.h"
#include "txn/distributed_coordinator.h"
#include "txn/distributed_transactions.h"
#include "txn/log_test_support.h"
#include "txn/txn_test_support.h"

namespace dtctest {

// The slot of each connection as the server keeps it: delivered events wait in a queue
// for the connection's task; the coordinator's thread is let go once its event is queued.
// Work items run at once on the posting (coordinator) thread.
class SlotQueue final : public DtcConnectionServices {
 public:
  void mark_pending_decision(TxnConnection*) override { ++pending_marks; }
  void post(DtcWorkItem* item) override { item->run(nullptr); }
  bool deliver_event(TxnConnection* c, uint8_t event) override {
    DtcEnlistment* e = c->enlistment;
    {
      std::lock_guard<std::mutex> g(lock_);
      events_.emplace_back(c, event);
    }
    if (e != nullptr) dtc_release_waiter(e);
    return true;
  }
  int16_t set_isolation(TxnConnection*, int16_t level) override {
    const int16_t before = isolation;
    isolation = level;
    return before;
  }
  // The next queued event (of connection `c` when given), or {nullptr, 0}.
  std::pair<TxnConnection*, uint8_t> take(TxnConnection* c = nullptr) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (c != nullptr && it->first != c) continue;
      auto e = *it;
      events_.erase(it);
      return e;
    }
    return {nullptr, 0};
  }
  // On the connection's task: waits for the next event (of `c` when given) and handles it;
  // answers its code.
  uint8_t serve_one(TxnConnection* c = nullptr) {
    std::pair<TxnConnection*, uint8_t> e{nullptr, 0};
    yield_until([&] { return (e = take(c)).first != nullptr; }, "a distributed-transaction event");
    if (e.first != nullptr) dtc_handle_event(e.first, e.second);
    return e.second;
  }
  std::atomic<int> pending_marks{0};
  std::atomic<int16_t> isolation{1};

 private:
  std::mutex lock_;
  std::deque<std::pair<TxnConnection*, uint8_t>> events_;
};

// A coordinator over `dir`/dtc.decisions, installed as the proxy library with the slot
// queue; the resource-manager state is reset before and after.
class DtcWorld {
 public:
  explicit DtcWorld(const std::string& dir) : path(dir + "/dtc.decisions") {
    test_dtc_reset();
    coordinator = std::make_unique<DtcCoordinator>();
    EXPECT_EQ(coordinator->open(path.c_str()), 0);
    dtc_set_proxy_library(dtc_coordinator_proxy(coordinator.get()));
    dtc_set_connection_services(&slots);
  }
  ~DtcWorld() {
    test_dtc_reset();
    coordinator.reset();
    dtc_coordinator_proxy(nullptr);
    dtc_set_proxy_library(nullptr);
    dtc_set_connection_services(nullptr);
  }
  // The coordinator as after a restart: a new one over the same decision file.
  void restart_coordinator() {
    test_dtc_reset();
    coordinator.reset();
    coordinator = std::make_unique<DtcCoordinator>();
    EXPECT_EQ(coordinator->open(path.c_str()), 0);
    dtc_coordinator_proxy(coordinator.get());
  }
  // Sets up the resource manager (what request 137 does first).
  void set_up() {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(dtc_get_whereabouts(&bytes, &size), DTC_S_OK);
  }

  std::string path;
  std::unique_ptr<DtcCoordinator> coordinator;
  SlotQueue slots;
};

// A coordinator call on a thread of its own (an application committing), joined by get().
class AppCall {
 public:
  template <class F>
  explicit AppCall(F f) : thread_([this, f] { result_ = f(); done_ = true; }) {}
  ~AppCall() {
    if (thread_.joinable()) thread_.join();
  }
  ComResult get() {
    thread_.join();
    return result_;
  }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  ComResult result_ = DTC_E_FAIL;
  std::thread thread_;
};

// A second resource manager in the transaction: votes as told (or holds its vote until
// vote_now), acknowledges every outcome.
class SecondResource final : public ITransactionResourceAsync {
 public:
  void enlist(DtcCoordinator* coordinator, const std::vector<uint8_t>& cookie) {
    void* tm = nullptr;
    ASSERT_EQ(coordinator->get_transaction_manager(IID_IUnknown, &tm), DTC_S_OK);
    auto* manager = static_cast<ComObject*>(tm);
    void* f = nullptr;
    ASSERT_EQ(manager->query_interface(IID_IResourceManagerFactory, &f), DTC_S_OK);
    const DtcUuid guid{{7, 7, 7}};
    IResourceManager* rm = nullptr;
    ASSERT_EQ(static_cast<IResourceManagerFactory*>(f)->Create(&guid, "second", nullptr, &rm), DTC_S_OK);
    void* i = nullptr;
    ASSERT_EQ(manager->query_interface(IID_ITransactionImporter, &i), DTC_S_OK);
    void* t = nullptr;
    ASSERT_EQ(static_cast<ITransactionImporter*>(i)->Import(static_cast<uint32_t>(cookie.size()), cookie.data(),
                                                            IID_ITransaction, &t),
              DTC_S_OK);
    XACTUOW uow{};
    int32_t isolation = 0;
    ASSERT_EQ(rm->Enlist(static_cast<ITransaction*>(t), this, &uow, &isolation, &enlistment), DTC_S_OK);
  }
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  uint32_t add_ref() override { return ++refs; }
  uint32_t release() override { return --refs; }
  ComResult PrepareRequest(bool, uint32_t, bool, bool) override {
    if (hold_vote) return DTC_S_OK;
    return enlistment->PrepareRequestDone(vote_yes ? DTC_S_OK : DTC_E_FAIL, nullptr, nullptr);
  }
  void vote_now(bool yes) { enlistment->PrepareRequestDone(yes ? DTC_S_OK : DTC_E_FAIL, nullptr, nullptr); }
  ComResult CommitRequest(uint32_t, const XACTUOW*) override {
    ++commits;
    return enlistment->CommitRequestDone(DTC_S_OK);
  }
  ComResult AbortRequest(const void*, bool, const XACTUOW*) override {
    ++aborts;
    return enlistment->AbortRequestDone(DTC_S_OK);
  }
  ComResult TMDown() override { return DTC_S_OK; }

  ITransactionEnlistmentAsync* enlistment = nullptr;
  std::atomic<uint32_t> refs{0};
  std::atomic<int> commits{0};  // outcomes heard
  std::atomic<int> aborts{0};
  bool vote_yes = true;
  bool hold_vote = false;
};

}  // namespace dtctest
