// Timed task waits and task wake timers: a time-out ends a wait without leaving a trace,
// a wake before the time-out wins, a cancel ends a timed wait and stays pending; closing a
// timer from a cancelled task still waits for its handler. Both task modes.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/task_wait.h"
#include "runtime/timer.h"
#include "runtime/timer_internal.h"
#include "task_harness.h"

namespace {

void with_timer_task(TaskMode mode, const std::function<void()>& body) {
  run_in_package(mode, [&] {
    test_timer_service_reset();
    ASSERT_NE(thr_start_task_thread(timer_thread_main, 16384, sizeof(TaskContext)), nullptr);
    yield_until([] {
      QueueLockGuard g(&g_timer_lock);
      return g_timer_task_running == 1;
    });
    body();
    timer_service_stop();
  });
}

uint16_t pending_of(TaskContext* task) {
  QueueLockGuard g(&task->wait_state_lock);
  return task->pending_task_reasons;
}

class TaskWakeTimerConcurrent : public ::testing::TestWithParam<TaskMode> {};

TEST_P(TaskWakeTimerConcurrent, TimedWaitEndsAfterItsTimeAndLeavesNoTrace) {
  with_timer_task(GetParam(), [] {
    TaskSemaphore sem;
    TaskGroup group(1);
    group.spawn([&] {
      TaskContext* self = thr_current_task();
      struct Case {
        uint32_t ms;
      };
      for (const Case c : {Case{0}, Case{30}, Case{100}}) {
        const uint32_t start = thr_tick();
        EXPECT_EQ(sched_sem_wait_timed(&sem, c.ms), 0) << c.ms;
        const uint32_t took = thr_tick() - start;
        // The clock ticks in milliseconds; fibers may be resumed up to a poll period late.
        EXPECT_GE(took + 1, c.ms);
        EXPECT_LT(took, c.ms + 400);
        EXPECT_TRUE(sched_queue_is_empty(&sem.queue));
        EXPECT_EQ(pending_of(self) & TASK_TIMER, 0);
      }
      // No expiry of an earlier wait reaches a later one: a unit posted now is taken.
      sched_sem_post(&sem);
      EXPECT_EQ(sched_sem_wait_timed(&sem, 5000), 1);
      EXPECT_EQ(sem.count, 0u);
    });
    group.wait();
    QueueLockGuard g(&g_timer_lock);
    EXPECT_EQ(g_timer_list, nullptr) << "a closed wake timer stayed armed";
  });
}

TEST_P(TaskWakeTimerConcurrent, WakeBeforeTheTimeOutWinsAndCancelStaysPending) {
  with_timer_task(GetParam(), [] {
    TaskSemaphore sem;
    std::atomic<TaskContext*> waiter{nullptr};
    std::atomic<int> phase{0};
    std::atomic<int> woken{-1}, cancelled{-1}, again{-1};
    std::atomic<uint32_t> again_took{0};
    TaskGroup group(1);
    group.spawn([&] {
      TaskContext* self = thr_current_task();
      waiter = self;
      woken = sched_sem_wait_timed(&sem, 10000);
      phase = 1;
      cancelled = sched_sem_wait_timed(&sem, 10000);
      const uint32_t start = thr_tick();
      again = sched_sem_wait_timed(&sem, 10000);
      again_took = thr_tick() - start;
      EXPECT_NE(pending_of(self) & TASK_CANCEL, 0);
      sched_clear_cancel(self);
    });
    auto wait_queued = [&] {
      yield_until([&] {
        QueueLockGuard g(&sem.lock);
        return !sched_queue_is_empty(&sem.queue);
      });
    };
    wait_queued();
    sched_sem_post(&sem);
    yield_until([&] { return phase.load() == 1; });
    wait_queued();
    sched_cancel_task(waiter);
    group.wait();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(cancelled.load(), 0);
    EXPECT_EQ(again.load(), 0);
    EXPECT_LT(again_took.load(), 1000u) << "a pending cancel must end the next wait at once";
    EXPECT_TRUE(sched_queue_is_empty(&sem.queue));
  });
}

TEST_P(TaskWakeTimerConcurrent, WakeTimerPostsItsReasons) {
  with_timer_task(GetParam(), [] {
    TaskGroup group(1);
    group.spawn([] {
      TaskContext* self = thr_current_task();
      TaskWakeTimer timer(self, TASK_LOCK_GRANTED);
      const uint32_t start = thr_tick();
      timer_arm(&timer, 20);
      EXPECT_EQ(sched_block(self, TASK_LOCK_GRANTED), TASK_LOCK_GRANTED);
      EXPECT_GE(thr_tick() - start + 1, 20u);
      timer_close(&timer);
      EXPECT_EQ(pending_of(self), 0);
    });
    group.wait();
  });
}

// An expiry that blocks until released; a cancelled closer must still wait for it.
class HeldTimer : public Timer {
 public:
  void expire() override {
    entered = true;
    while (!release.load()) thr_sleep(1);
    done_result = timer_callback_done(this);
  }
  std::atomic<bool> entered{false}, release{false};
  std::atomic<int32_t> done_result{-1};
};

TEST_P(TaskWakeTimerConcurrent, CancelledCloserStillWaitsForTheRunningHandler) {
  with_timer_task(GetParam(), [] {
    HeldTimer t;
    timer_arm(&t, 0);
    yield_until([&] { return t.entered.load(); });
    std::atomic<bool> closed{false};
    TaskGroup group(1);
    group.spawn([&] {
      TaskContext* self = thr_current_task();
      sched_cancel_task(self);
      timer_close(&t);
      closed = true;
      sched_clear_cancel(self);
    });
    thr_sleep(50);
    EXPECT_FALSE(closed.load());
    t.release = true;
    group.wait();
    EXPECT_TRUE(closed.load());
    // The closer may run on before the handler has stored what its done answered.
    yield_until([&] { return t.done_result.load() != -1; });
    EXPECT_EQ(t.done_result.load(), 0);
    timer_arm(&t, 0);  // closed: never runs again
    thr_sleep(30);
    QueueLockGuard g(&g_timer_lock);
    EXPECT_EQ(t.armed, 0u);
    EXPECT_EQ(t.running, 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, TaskWakeTimerConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace
