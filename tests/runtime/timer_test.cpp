// Tests of the timer service: arming, expiry counting while a handler runs, closing, and
// stopping the service, in both task modes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "runtime/shared_mutex.h"
#include "runtime/timer.h"
#include "runtime/timer_internal.h"
#include "task_harness.h"

namespace {

// Runs `body` with a fresh timer task, stopping the service afterwards.
void with_timer_service(TaskMode mode, const std::function<void()>& body) {
  run_in_package(mode, [&] {
    test_timer_service_reset();
    ASSERT_NE(thr_start_task_thread(timer_thread_main, 16384, sizeof(TaskContext)), nullptr);
    yield_until([] {
      QueueLockGuard g(&g_timer_lock);
      return g_timer_task_running == 1;
    });
    body();
    timer_service_stop();
    QueueLockGuard g(&g_timer_lock);
    EXPECT_EQ(g_timer_stopped, 1u);
    EXPECT_EQ(g_timer_task_running, 0u);
  });
}

template <class T>
T under_timer_lock(const std::function<T()>& read) {
  QueueLockGuard g(&g_timer_lock);
  return read();
}

int armed_count() {
  return under_timer_lock<int>([] {
    int n = 0;
    for (Timer* t = g_timer_list; t != nullptr; t = t->next) ++n;
    return n;
  });
}

// Counts its expiries and ends each at once.
class CountingTimer : public Timer {
 public:
  void expire() override {
    ++expiries;
    timer_callback_done(this);
  }
  std::atomic<int> expiries{0};
};

// As timers do in the engine, the expiry hands the work to another task (here a handler
// task spawned by the test, see serve()), which blocks until released and then repeats
// its work while timer_callback_done says more expiries came.
class BlockingTimer : public Timer {
 public:
  void expire() override {
    ++expiries;
    sem_post(&work);
  }
  // The handler task's body for `count` expiries.
  void serve(int count) {
    for (int n = 0; n < count; ++n) {
      sem_wait(&work);
      entered = true;
      event_wait(&release);  // manual reset: later expiries pass at once
      int32_t left;
      do {
        ++passes;
        left = timer_callback_done(this);
        results.push_back(left);
      } while (left != 0);
      finished = true;
    }
  }
  Semaphore work;
  ThreadEvent release;
  std::atomic<int> expiries{0};
  std::atomic<int> passes{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::vector<int32_t> results;  // written by the handler only
};

class Timers : public testing::TestWithParam<TaskMode> {};
class TimerConcurrent : public testing::TestWithParam<TaskMode> {};

TEST_P(Timers, ArmingTwiceMovesTheDueTimeAndNegativeMeansNever) {
  with_timer_service(GetParam(), [] {
    CountingTimer t;
    timer_arm(&t, -1);
    const uint32_t far_due = under_timer_lock<uint32_t>([&] { return t.due; });
    EXPECT_LE(TIMER_MAX_MS - (far_due - thr_tick()), 10u);
    timer_arm(&t, 100000);
    EXPECT_EQ(armed_count(), 1);
    EXPECT_EQ(under_timer_lock<uint32_t>([&] { return t.due; }) - thr_tick() <= 100000u, true);
    thr_sleep(150);
    EXPECT_EQ(t.expiries.load(), 0);
    // Re-arming for 0 wakes the sleeping task (the new due time is earlier).
    timer_arm(&t, 0);
    yield_until([&] { return t.expiries.load() == 1; });
    EXPECT_EQ(armed_count(), 0);
    EXPECT_EQ(under_timer_lock<uint32_t>([&] { return t.armed; }), 0u);
    timer_cancel(&t);  // not armed: nothing happens
    timer_arm(&t, 60000);
    timer_cancel(&t);
    EXPECT_EQ(armed_count(), 0);
  });
}

TEST_P(Timers, ExpiryFiresNeverEarly) {
  with_timer_service(GetParam(), [] {
    struct Stamp : Timer {
      void expire() override {
        at = thr_tick();
        fired = true;
        timer_callback_done(this);
      }
      std::atomic<uint32_t> at{0};
      std::atomic<bool> fired{false};
    } t;
    const uint32_t start = thr_tick();
    timer_arm(&t, 80);
    yield_until([&] { return t.fired.load(); });
    EXPECT_GE(static_cast<int32_t>(t.at.load() - start), 80);
    EXPECT_LT(static_cast<int32_t>(t.at.load() - start), 80 + 2000);
  });
}

TEST_P(Timers, ExpiryDuringTheHandlerIsCountedNotRunTwice) {
  with_timer_service(GetParam(), [] {
    BlockingTimer t;
    TaskGroup handler(1);
    handler.spawn([&] { t.serve(2); });
    timer_arm(&t, 0);
    yield_until([&] { return t.entered.load(); });
    // Two more expiries while the handler is blocked: only the count grows.
    for (int i = 0; i < 2; ++i) {
      const int32_t before = under_timer_lock<int32_t>([&] { return t.running; });
      timer_arm(&t, 0);
      yield_until([&] { return under_timer_lock<int32_t>([&] { return t.running; }) == before + 1; });
    }
    EXPECT_EQ(t.expiries.load(), 1);
    event_set(&t.release);
    yield_until([&] { return t.finished.load(); });
    EXPECT_EQ(t.expiries.load(), 1);
    EXPECT_EQ(t.passes.load(), 3);
    EXPECT_EQ(t.results, (std::vector<int32_t>{2, 1, 0}));
    // The next expiry runs the handler again.
    t.finished = false;
    timer_arm(&t, 0);
    handler.wait();
    EXPECT_EQ(t.expiries.load(), 2);
    EXPECT_EQ(t.passes.load(), 4);
  });
}

TEST_P(Timers, CloseWaitsForTheRunningHandlerWhoseDoneAnswersZero) {
  with_timer_service(GetParam(), [] {
    BlockingTimer t;
    TaskGroup handler(1);
    handler.spawn([&] { t.serve(1); });
    timer_arm(&t, 0);
    yield_until([&] { return t.entered.load(); });
    timer_arm(&t, 0);  // a counted expiry, dropped by the close
    yield_until([&] { return under_timer_lock<int32_t>([&] { return t.running; }) == 2; });
    std::atomic<bool> closed{false};
    TaskGroup group(1);
    group.spawn([&] {
      timer_close(&t);
      closed = true;
    });
    yield_until([&] { return under_timer_lock<uint32_t>([&] { return t.closed; }) == 1; });
    thr_sleep(50);
    EXPECT_FALSE(closed.load());
    event_set(&t.release);
    group.wait();
    handler.wait();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(t.results, (std::vector<int32_t>{0}));
    EXPECT_EQ(t.passes.load(), 1);
  });
}

TEST_P(Timers, ClosedTimerIsNeverArmedOrRun) {
  with_timer_service(GetParam(), [] {
    CountingTimer t;
    timer_arm(&t, 30);
    timer_close(&t);  // armed, not running: disarmed at once
    EXPECT_EQ(armed_count(), 0);
    timer_arm(&t, 0);
    EXPECT_EQ(armed_count(), 0);
    thr_sleep(150);
    EXPECT_EQ(t.expiries.load(), 0);
    timer_close(&t);  // a second close returns at once
  });
}

TEST_P(Timers, DestroyingAnArmedTimerUnlinksIt) {
  with_timer_service(GetParam(), [] {
    CountingTimer keep;
    timer_arm(&keep, 60000);
    {
      auto t = std::make_unique<CountingTimer>();
      timer_arm(t.get(), 60000);
      EXPECT_EQ(armed_count(), 2);
    }
    EXPECT_EQ(armed_count(), 1);
    EXPECT_EQ(under_timer_lock<Timer*>([] { return g_timer_list; }), &keep);
  });
}

TEST_P(Timers, ServiceStopReturnsAtOnceOnceStoppedAndBeforeAStart) {
  run_in_package(GetParam(), [] {
    test_timer_service_reset();
    // Stopped before it started: the stop returns and the late task ends at once.
    timer_service_stop();
    ASSERT_NE(thr_start_task_thread(timer_thread_main, 16384, sizeof(TaskContext)), nullptr);
    yield_until([] { return under_timer_lock<uint32_t>([] { return g_timer_stopped; }) == 1; });
    const uint32_t start = thr_tick();
    timer_service_stop();
    EXPECT_LT(thr_tick() - start, 50u);
  });
  // A running service stops when asked, even while it sleeps for a far-off timer.
  with_timer_service(GetParam(), [] {
    CountingTimer t;
    timer_arm(&t, 100000);
    thr_sleep(20);
    timer_cancel(&t);
  });
}

// Many tasks arm, re-arm, cancel and close their own timers while they expire; every
// expiry ends and closed timers stay silent.
TEST_P(TimerConcurrent, ArmCancelAndCloseFromManyTasks) {
  with_timer_service(GetParam(), [] {
    constexpr int kTasks = 6;
    constexpr int kRounds = 300;
    std::atomic<int> after_close{0};
    struct Guarded : Timer {
      void expire() override {
        if (gone.load()) ++*late;
        ++expiries;
        while (timer_callback_done(this) != 0) {
        }
      }
      std::atomic<bool> gone{false};
      std::atomic<int>* late = nullptr;
      std::atomic<int> expiries{0};
    };
    TaskGroup group(kTasks);
    for (int k = 0; k < kTasks; ++k) {
      group.spawn([&, k] {
        for (int i = 0; i < kRounds; ++i) {
          auto t = std::make_unique<Guarded>();
          t->late = &after_close;
          timer_arm(t.get(), (i + k) % 3);
          if (i % 4 == 0) timer_cancel(t.get());
          if (i % 3 == 0) thr_yield();
          timer_arm(t.get(), i % 2);
          timer_close(t.get());
          t->gone = true;
          timer_arm(t.get(), 0);  // refused: closed
          thr_yield();
        }
      });
    }
    group.wait();
    thr_sleep(20);
    EXPECT_EQ(after_close.load(), 0);
    EXPECT_EQ(armed_count(), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, Timers, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, TimerConcurrent, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

}  // namespace
