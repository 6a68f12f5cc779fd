// The workers' network turns (fiber mode): while a callback of a worker's turn blocks, the
// work that turn queued is run by another worker at once, and the time-out scan goes on
// without the blocked worker, even when that worker held the time-out duty.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_socket_pair.h"
#include "platform/socket_io.h"
#include "task_harness.h"

namespace network_turn_concurrent_test {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using Pair = rowan_test::LoopbackSocketPair;

// A reactor whose turns the package's idle workers run; its loop thread stands in only
// while the turn is vacant.
struct WorkerReactor {
  PlatReactor* reactor = plat_reactor_create();
  std::thread loop;
  WorkerReactor() {
    EXPECT_NE(reactor, nullptr);
    EXPECT_TRUE(thr_workers_serve_reactor(reactor));
    loop = std::thread([this] { plat_reactor_run(reactor); });
  }
  ~WorkerReactor() {
    plat_reactor_stop(reactor);
    loop.join();
    plat_reactor_destroy(reactor);
  }
};

// Reads one byte per readiness and runs `on_read` in the turn that read it.
struct CallbackWatch : PlatWatch {
  std::function<void()> on_read;
  std::atomic<int> calls{0};
  void ready(bool readable, bool /*writable*/) override {
    if (!readable) return;
    uint8_t byte = 0;
    if (plat_recv(fd, &byte, 1) != 1) return;
    on_read();
    calls.fetch_add(1);
  }
};

// Sleeps the calling operating-system thread until `done` holds or the test wait limit
// passes; false then.
bool wait_until(const std::function<bool()>& done) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(rowan_test::wait_limit_ms());
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Sends one byte and waits until the watch's callback ran for it.
bool read_one(Pair& pair, CallbackWatch& watch, PlatReactor* reactor) {
  const int before = watch.calls.load();
  plat_reactor_arm(reactor, &watch, true, false);
  const uint8_t byte = 1;
  if (plat_send(pair.client, &byte, 1) != 1) return false;
  return wait_until([&] { return watch.calls.load() > before; });
}

// The callback wakes a fiber that holds a lock, then takes that lock: the fiber's wake is
// queued by the turn, which counted on running it itself after the turn. The other
// workers sleep (up to their look for the time-out duty, 100-200 ms); the blocked turn
// must hand the fiber to one of them at once.
TEST(NetworkTurnConcurrent, WorkQueuedByATurnWhoseCallbackBlocksRunsAtOnce) {
  run_in_package(TaskMode::Fiber, [] {
    WorkerReactor r;
    Pair pair;
    CallbackWatch watch;
    watch.fd = pair.server;
    ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
    QueueLock lock;
    constexpr int ROUNDS = 10;
    constexpr int64_t SLOW_MS = 25;
    std::vector<int64_t> blocked;
    int attempts = 0;
    while (static_cast<int>(blocked.size()) < ROUNDS && attempts++ < 3 * ROUNDS) {
      TaskGroup group(1);
      std::atomic<ThreadRecord*> holder{nullptr};
      group.spawn([&] {
        lock_acquire(&lock);
        holder.store(thr_current());
        thr_current()->wait(WAKE_SIGNAL);
        lock_release(&lock);
      });
      ASSERT_TRUE(wait_until([&] {
        ThreadRecord* h = holder.load();
        return h != nullptr && (h->awaited_reasons() & WAKE_SIGNAL) != 0;
      })) << "attempt " << attempts << ": the fiber never held the lock";
      // Idle again: every other worker has gone back to sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::atomic<int64_t> took{-1};
      std::atomic<bool> on_worker{false};
      watch.on_read = [&] {
        // The loop thread stands in now and then (it has no record): not the case tested.
        if (thr_current() == nullptr) {
          holder.load()->wake(WAKE_SIGNAL);
          return;
        }
        on_worker.store(true);
        const auto start = Clock::now();
        holder.load()->wake(WAKE_SIGNAL);
        lock_acquire(&lock);
        took.store(ms_since(start));
        lock_release(&lock);
      };
      ASSERT_TRUE(read_one(pair, watch, r.reactor)) << "attempt " << attempts << ": the byte was never read";
      ASSERT_TRUE(group.wait("the lock's holder to end"));
      if (on_worker.load()) blocked.push_back(took.load());
    }
    plat_reactor_forget(r.reactor, &watch);
    plat_reactor_quiesce(r.reactor);
    ASSERT_EQ(static_cast<int>(blocked.size()), ROUNDS) << "the loop thread read most bytes";
    // One slow round is allowed for a loaded machine; a turn that keeps the fiber's wake
    // for itself leaves it until a sleeper's look, 100-200 ms, in most rounds.
    const auto slow = std::count_if(blocked.begin(), blocked.end(), [](int64_t ms) { return ms > SLOW_MS; });
    std::string times;
    for (int64_t ms : blocked) times += std::to_string(ms) + " ";
    EXPECT_LE(slow, 1) << "the callback's waits for the lock (ms): " << times;
  });
}

// Every worker but one runs a long task, so the idle one holds the time-out duty and the
// network turn. Its callback then blocks on a lock for a long while; a worker freed
// meanwhile must take the duty over, so that a fiber's timed wait ends on time and not
// when the callback goes on.
TEST(NetworkTurnConcurrent, TimeOutsAreScannedWhileTheDutyHoldersTurnBlocks) {
  run_in_package(TaskMode::Fiber, [] {
    WorkerReactor r;
    Pair pair;
    CallbackWatch watch;
    watch.fd = pair.server;
    ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
    constexpr int HOGS = static_cast<int>(TEST_WORKERS) - 1;
    constexpr uint32_t TIMED_WAIT_MS = 50;
    constexpr int FREE_ONE_AFTER_MS = 100;
    constexpr int BLOCK_MS = 1200;
    bool tested = false;
    for (int attempt = 1; attempt <= 3 && !tested; ++attempt) {
      TaskGroup hogs(HOGS);
      std::atomic<int> hogging{0};
      std::atomic<int> released{0};
      for (int i = 0; i < HOGS; ++i) {
        hogs.spawn([&, i] {
          hogging.fetch_add(1);
          // Holds its worker: no switch, an operating-system sleep.
          while (released.load() <= i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
      }
      ASSERT_TRUE(wait_until([&] { return hogging.load() == HOGS; })) << "attempt " << attempt;
      // The last free worker takes the duty within its look (200 ms).
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      QueueLock lock;
      lock_acquire(&lock);
      std::atomic<bool> had_duty{false};
      std::atomic<bool> blocking{false};
      watch.on_read = [&] {
        if (thr_current() == nullptr) return;  // the loop thread stood in: not the case tested
        had_duty.store(test_thr_worker_holds_duty());
        blocking.store(true);
        lock_acquire(&lock);
        lock_release(&lock);
      };
      plat_reactor_arm(r.reactor, &watch, true, false);
      const uint8_t byte = 1;
      ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);
      const bool blocked = wait_until([&] { return blocking.load() || watch.calls.load() > 0; }) && blocking.load();
      // Every worker is busy or blocked now: the timed wait starts once one is freed.
      TaskGroup waiter(1);
      std::atomic<int64_t> waited{-1};
      std::atomic<uint16_t> got{0};
      waiter.spawn([&] {
        const auto start = Clock::now();
        got.store(thr_current()->wait_until(WAKE_SIGNAL, thr_tick() + TIMED_WAIT_MS));
        waited.store(ms_since(start));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(FREE_ONE_AFTER_MS));
      released.store(1);  // one worker free again
      const auto block_start = Clock::now();
      while (ms_since(block_start) < BLOCK_MS && waited.load() < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const int64_t waited_by_then = waited.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, BLOCK_MS - ms_since(block_start))));
      lock_release(&lock);
      released.store(HOGS);
      ASSERT_TRUE(wait_until([&] { return watch.calls.load() > 0; })) << "attempt " << attempt;
      watch.calls.store(0);
      ASSERT_TRUE(waiter.wait("the timed wait to end"));
      ASSERT_TRUE(hogs.wait("the long tasks to end"));
      if (!blocked || !had_duty.load()) continue;  // the duty or the turn was elsewhere: again
      tested = true;
      EXPECT_EQ(got.load(), WAKE_TIMEOUT) << "attempt " << attempt;
      // Its time plus a scan period at most (and a loaded machine's delays), well before
      // the callback went on.
      EXPECT_GE(waited_by_then, 0) << "attempt " << attempt << ": the timed wait ended only after the blocked callback";
      EXPECT_LT(waited_by_then, BLOCK_MS / 2) << "attempt " << attempt;
    }
    plat_reactor_forget(r.reactor, &watch);
    plat_reactor_quiesce(r.reactor);
    EXPECT_TRUE(tested) << "the blocked callback's worker never held the time-out duty";
  });
}

}  // namespace network_turn_concurrent_test
