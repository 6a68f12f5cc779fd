// The workers' network turns (fiber mode): while a callback of a worker's turn blocks, the
// work that turn queued is run by another worker, and the time-out scan goes on without the
// blocked worker, even when that worker held the time-out duty. The other workers' periodic
// looks are made longer than the tests wait, so that a hand-over the turn owes shows as work
// left undone while the callback blocks, not as a delay (bench/network_turn_bench.cpp
// measures the delays).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/loopback_socket_pair.h"
#include "platform/socket_io.h"
#include "task_harness.h"

namespace network_turn_concurrent_test {

using Clock = std::chrono::steady_clock;

// Longer than any wait of these tests: a worker that sleeps its whole look does not end it
// in time.
constexpr uint32_t LONG_LOOK_MS = 120000;
// How long a test waits for the work the blocked callback's turn owes: generous for a loaded
// machine, and half the long look.
constexpr int64_t HANDED_OVER_WAIT_MS = 60000;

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

// Sleeps the calling operating-system thread until `done` holds or `limit_ms` passes (the
// test wait limit by default); false then.
bool wait_until(const std::function<bool()>& done, int64_t limit_ms = rowan_test::wait_limit_ms()) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Sends one byte for the watch's callback.
bool send_one(Pair& pair, CallbackWatch& watch, PlatReactor* reactor) {
  plat_reactor_arm(reactor, &watch, true, false);
  const uint8_t byte = 1;
  return plat_send(pair.client, &byte, 1) == 1;
}

// Sends every worker of the package once through its loop, where it takes the looks in
// force: as many tasks as workers, each holding its worker until all have started.
void cycle_every_worker() {
  TaskGroup group(static_cast<int>(TEST_WORKERS));
  std::atomic<int> started{0};
  for (uint32_t i = 0; i < TEST_WORKERS; ++i) {
    group.spawn([&] {
      started.fetch_add(1);
      // An operating-system sleep: the fiber keeps its worker.
      wait_until([&] { return started.load() == static_cast<int>(TEST_WORKERS); });
    });
  }
  EXPECT_TRUE(group.wait("every worker to take a task of its own"));
}

// The workers' looks of one test (0 = the engine's own); the engine's own again at the end,
// taken by every worker before the next test.
class WorkerLooks {
 public:
  WorkerLooks(uint32_t scan_ms, uint32_t idle_look_ms) { test_thr_set_worker_looks(scan_ms, idle_look_ms); }
  ~WorkerLooks() {
    test_thr_set_worker_looks(0, 0);
    cycle_every_worker();
  }
  WorkerLooks(const WorkerLooks&) = delete;
  WorkerLooks& operator=(const WorkerLooks&) = delete;
};

// The callback wakes a fiber that holds a lock, then takes that lock: the fiber's wake is
// queued by the turn, which counted on running it itself after the turn. Every other worker
// sleeps longer than the test waits (its time-out scan and its look for the duty alike);
// the blocked turn must hand the fiber to one of them. The fiber, once run, keeps the lock
// until the test has seen it run, so the callback is still blocked then.
TEST(NetworkTurnConcurrent, WorkQueuedByATurnWhoseCallbackBlocksRunsAtOnce) {
  run_in_package(TaskMode::Fiber, [] {
    WorkerLooks looks(LONG_LOOK_MS, LONG_LOOK_MS);
    cycle_every_worker();  // every worker sleeps the long looks from now on
    WorkerReactor r;
    Pair pair;
    CallbackWatch watch;
    watch.fd = pair.server;
    ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
    QueueLock lock;
    // Rounds whose callback ran on a worker, with and without the time-out duty: a worker
    // with the duty hands it over too, and the hand-over's own packet wakes a sleeper.
    constexpr int ROUNDS = 10;
    int rounds = 0;
    int rounds_with_duty = 0;
    int attempts = 0;
    while (rounds < ROUNDS && attempts++ < 3 * ROUNDS) {
      TaskGroup group(1);
      std::atomic<ThreadRecord*> holder{nullptr};
      std::atomic<bool> holder_ran{false};
      std::atomic<bool> release{false};
      group.spawn([&] {
        lock_acquire(&lock);
        holder.store(thr_current());
        thr_current()->wait(WAKE_SIGNAL);
        holder_ran.store(true);
        wait_until([&] { return release.load(); });
        lock_release(&lock);
      });
      ASSERT_TRUE(wait_until([&] {
        ThreadRecord* h = holder.load();
        return h != nullptr && (h->awaited_reasons() & WAKE_SIGNAL) != 0;
      })) << "attempt " << attempts << ": the fiber never held the lock";
      std::atomic<bool> on_worker{false};
      std::atomic<bool> had_duty{false};
      std::atomic<bool> callback_ended{false};
      watch.on_read = [&] {
        // The loop thread stands in now and then (it has no record): not the case tested.
        if (thr_current() == nullptr) {
          release.store(true);
          holder.load()->wake(WAKE_SIGNAL);
          return;
        }
        had_duty.store(test_thr_worker_holds_duty());
        on_worker.store(true);
        holder.load()->wake(WAKE_SIGNAL);
        lock_acquire(&lock);
        lock_release(&lock);
        callback_ended.store(true);
      };
      const int calls_before = watch.calls.load();
      ASSERT_TRUE(send_one(pair, watch, r.reactor)) << "attempt " << attempts;
      ASSERT_TRUE(wait_until([&] { return on_worker.load() || watch.calls.load() > calls_before; }))
          << "attempt " << attempts << ": the byte was never read";
      if (on_worker.load()) {
        const bool ran = wait_until([&] { return holder_ran.load(); }, HANDED_OVER_WAIT_MS);
        EXPECT_TRUE(ran) << "attempt " << attempts << ": waited " << HANDED_OVER_WAIT_MS / 1000
                         << " s for the lock holder woken by the blocked callback to run (its worker "
                         << (had_duty.load() ? "held" : "did not hold") << " the time-out duty)";
        EXPECT_FALSE(callback_ended.load()) << "attempt " << attempts << ": the callback went on without the lock";
        ++rounds;
        if (had_duty.load()) ++rounds_with_duty;
      }
      release.store(true);
      ASSERT_TRUE(wait_until([&] { return watch.calls.load() > calls_before; }))
          << "attempt " << attempts << ": the callback never ended";
      ASSERT_TRUE(group.wait("the lock's holder to end"));
      if (::testing::Test::HasFailure()) break;
    }
    plat_reactor_forget(r.reactor, &watch);
    plat_reactor_quiesce(r.reactor);
    ASSERT_EQ(rounds, ROUNDS) << "the loop thread read most bytes";
    // Most rounds' callbacks run on a worker without the duty (nine in ten, measured).
    EXPECT_LT(rounds_with_duty, ROUNDS) << "every callback ran on the duty holder: the turn's own hand-over went untested";
  });
}

// Every worker but one runs a long task, so the idle one holds the time-out duty and the
// network turn. Its callback then blocks on a lock until the test lets it go; a worker freed
// meanwhile, whose own look for the duty is longer than the test waits, must be handed the
// duty, so that a fiber's timed wait ends while the callback still blocks.
TEST(NetworkTurnConcurrent, TimeOutsAreScannedWhileTheDutyHoldersTurnBlocks) {
  run_in_package(TaskMode::Fiber, [] {
    WorkerLooks looks(0, 0);
    WorkerReactor r;
    Pair pair;
    CallbackWatch watch;
    watch.fd = pair.server;
    ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
    constexpr int HOGS = static_cast<int>(TEST_WORKERS) - 1;
    constexpr uint32_t TIMED_WAIT_MS = 50;
    bool tested = false;
    for (int attempt = 1; attempt <= 3 && !tested; ++attempt) {
      // The engine's looks while the free worker comes to hold the duty.
      test_thr_set_worker_looks(0, 0);
      cycle_every_worker();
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
      // The last free worker takes the duty at its next look; while it holds it, nobody can
      // claim it (the hogs' workers are in no loop).
      ASSERT_TRUE(wait_until([&] { return g_timeout_poll_ms.load() == -1; }))
          << "attempt " << attempt << ": the free worker never took the time-out duty";
      // From now on a worker without the duty sleeps longer than the test waits.
      test_thr_set_worker_looks(0, LONG_LOOK_MS);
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
      const int calls_before = watch.calls.load();
      ASSERT_TRUE(send_one(pair, watch, r.reactor)) << "attempt " << attempt;
      const bool blocked =
          wait_until([&] { return blocking.load() || watch.calls.load() > calls_before; }) && blocking.load();
      // Every worker is busy or blocked now: the timed wait starts once one is freed.
      TaskGroup waiter(1);
      std::atomic<bool> waited{false};
      std::atomic<uint16_t> got{0};
      waiter.spawn([&] {
        got.store(thr_current()->wait_until(WAKE_SIGNAL, thr_tick() + TIMED_WAIT_MS));
        waited.store(true);
      });
      released.store(1);  // one worker free again
      const bool scanned = blocked && wait_until([&] { return waited.load(); }, HANDED_OVER_WAIT_MS);
      const bool still_blocked = watch.calls.load() == calls_before;
      lock_release(&lock);
      released.store(HOGS);
      ASSERT_TRUE(wait_until([&] { return watch.calls.load() > calls_before; }))
          << "attempt " << attempt << ": the callback never ended";
      ASSERT_TRUE(waiter.wait("the timed wait to end"));
      ASSERT_TRUE(hogs.wait("the long tasks to end"));
      if (!blocked || !had_duty.load()) continue;  // the duty or the turn was elsewhere: again
      tested = true;
      EXPECT_TRUE(scanned) << "attempt " << attempt << ": waited " << HANDED_OVER_WAIT_MS / 1000
                           << " s for a fiber's timed wait to end while the duty holder's callback blocked";
      EXPECT_TRUE(still_blocked) << "attempt " << attempt << ": the callback went on without the lock";
      EXPECT_EQ(got.load(), WAKE_TIMEOUT) << "attempt " << attempt;
    }
    plat_reactor_forget(r.reactor, &watch);
    plat_reactor_quiesce(r.reactor);
    EXPECT_TRUE(tested) << "the blocked callback's worker never held the time-out duty";
  });
}

}  // namespace network_turn_concurrent_test
