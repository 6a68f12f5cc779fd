// Task-level waits: cancel reaches a blocked task and stays pending; wait queues are FIFO;
// semaphores, events and latches of tasks, in fiber and thread mode.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/task_wait.h"
#include "task_harness.h"

namespace {

// These tests check how tasks block on and leave semaphores, events and latches, with each test
// body run through run_in_package in the task mode given by the parameter. A test spawns its
// waiters in a TaskGroup. Where timing matters, it polls with yield_until until shared state shows
// that they have got far enough, and only then posts, sets or cancels. Queue state is read under
// the object's own lock while waiters are active. The tasks capture the test's locals by
// reference, so group.wait() comes before the final checks.
class TaskWaitTest : public ::testing::TestWithParam<TaskMode> {};

TEST_P(TaskWaitTest, CancelEndsASemaphoreWaitAndStaysPendingUntilCleared) {
  run_in_package(GetParam(), [] {
    TaskSemaphore sem;
    std::atomic<TaskContext*> waiter{nullptr};
    std::atomic<int> first{-1}, second{-1}, third{-1};
    std::atomic<bool> cleared{false};
    TaskGroup group(1);
    group.spawn([&] {
      TaskContext* self = thr_current_task();
      waiter = self;
      first = sched_sem_wait(&sem);   // interrupted by the cancel
      second = sched_sem_wait(&sem);  // returns at once: the cancel is still pending
      // Only TASK_WAKE is asked for, yet the pending cancel is still reported, and reporting it
      // does not use it up.
      EXPECT_EQ(sched_block(self, TASK_WAKE) & TASK_CANCEL, TASK_CANCEL);
      sched_clear_cancel(self);
      cleared = true;
      third = sched_sem_wait(&sem);  // a real unit now
    });
    // A non-null waiter only shows that the task has started. The queue check shows that it is
    // linked in, so the cancel hits a blocked task rather than one still on its way to the wait.
    yield_until([&] {
      TaskContext* w = waiter.load();
      if (w == nullptr) return false;
      lock_acquire(&sem.lock);
      bool queued = !sched_queue_is_empty(&sem.queue);
      lock_release(&sem.lock);
      return queued;
    });
    sched_cancel_task(waiter);
    // Posting only after the clear keeps the count at zero during the first two waits, so their 0
    // results can only come from the cancel.
    yield_until([&] { return cleared.load(); });
    sched_sem_post(&sem);
    group.wait();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 1);
    // The cancelled waits must leave no entry behind, and the single posted unit must have gone to
    // the third wait.
    EXPECT_TRUE(sched_queue_is_empty(&sem.queue));
    EXPECT_EQ(sem.count, 0u);
  });
}

TEST_P(TaskWaitTest, WaitersAreWokenInArrivalOrder) {
  run_in_package(GetParam(), [] {
    TaskSemaphore sem;
    QueueLock order_lock;
    std::vector<int> order;
    std::atomic<int> queued{0};
    constexpr int N = 4;
    TaskGroup group(N);
    for (int i = 0; i < N; ++i) {
      group.spawn([&, i] {
        // Task i goes on only when i tasks have queued before it. The count is raised under
        // sem.lock, which is given up by the wait itself, so arrival order is fixed as 0, 1, 2, 3.
        yield_until([&] { return queued.load() == i; });
        lock_acquire(&sem.lock);
        ++queued;
        while (sem.count == 0) ASSERT_EQ(sched_wait_in_queue(&sem.queue, &sem.lock), 1);
        --sem.count;
        lock_release(&sem.lock);
        lock_acquire(&order_lock);
        order.push_back(i);
        lock_release(&order_lock);
      });
    }
    yield_until([&] { return queued.load() == N; });
    for (int i = 0; i < N; ++i) {
      sched_sem_post(&sem);
      // One unit is posted at a time, and the next waits until its taker is recorded: after the
      // post for i = 2, order must reach size 3. Otherwise two woken tasks could race for
      // order_lock and blur the wake order.
      yield_until([&] {
        lock_acquire(&order_lock);
        bool done = static_cast<int>(order.size()) == i + 1;
        lock_release(&order_lock);
        return done;
      });
    }
    group.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  });
}

TEST_P(TaskWaitTest, EventsWakeOneOrAll) {
  run_in_package(GetParam(), [] {
    for (int automatic = 0; automatic < 2; ++automatic) {
      TaskEvent event;
      event.automatic_reset = static_cast<uint8_t>(automatic);
      std::atomic<int> woken{0};
      constexpr int N = 3;
      TaskGroup group(N);
      for (int i = 0; i < N; ++i) {
        group.spawn([&] {
          EXPECT_EQ(sched_event_wait(&event), 1);
          ++woken;
        });
      }
      // The queue is a ring reached through its last entry, so the walk starts there and stops on
      // coming back to it; a null last means no waiters.
      auto queued = [&] {
        lock_acquire(&event.lock);
        int n = 0;
        if (event.queue.last != nullptr) {
          TaskContext* t = event.queue.last;
          do {
            ++n;
            t = t->wait_queue_link;
          } while (t != event.queue.last);
        }
        lock_release(&event.lock);
        return n;
      };
      yield_until([&] { return queued() == N; });
      sched_event_set(&event);
      // With automatic reset each set frees one waiter and is used up, so three waiters need three
      // sets. Without it, the single set above frees all three and signalled stays 1 until the
      // reset.
      if (automatic) {
        yield_until([&] { return woken.load() == 1; });
        EXPECT_EQ(queued(), N - 1);
        EXPECT_EQ(event.signalled, 0);
        sched_event_set(&event);
        yield_until([&] { return woken.load() == 2; });
        sched_event_set(&event);
      }
      group.wait();
      EXPECT_EQ(woken.load(), N);
      EXPECT_EQ(event.signalled, automatic ? 0 : 1);
      sched_event_reset(&event);
      EXPECT_EQ(event.signalled, 0);
    }
  });
}

TEST_P(TaskWaitTest, LastUnblockedCountedTaskDoesNotBlock) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    group.spawn([] {
      // With the counter at 1 this task is the last unblocked counted one, so the block must be
      // refused with TASK_COUNTED and the counter left at 1. Nothing here sends TASK_WAKE, so a
      // real block would hang group.wait().
      g_unblocked_counted_tasks = 1;
      EXPECT_EQ(sched_block(thr_current_task(), TASK_COUNTED | TASK_WAKE), TASK_COUNTED);
      EXPECT_EQ(g_unblocked_counted_tasks.load(), 1);
      g_unblocked_counted_tasks = 0;
    });
    group.wait();
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, TaskWaitTest, ::testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

class TaskLatchConcurrent : public ::testing::TestWithParam<TaskMode> {};

TEST_P(TaskLatchConcurrent, RecursiveLatchExcludesOtherTasks) {
  run_in_package(GetParam(), [] {
    TaskLatch latch;
    int inside = 0;  // guarded by the latch
    int64_t total = 0;
    std::atomic<bool> overlap{false};
    constexpr int TASKS = 6;
    constexpr int ROUNDS = 2000;
    TaskGroup group(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&] {
        for (int i = 0; i < ROUNDS; ++i) {
          sched_latch_acquire(&latch);
          sched_latch_acquire(&latch);  // recursion
          // Both acquires belong to one entry, so inside must go from 0 to exactly 1; a 2 means
          // that another task is in as well.
          if (++inside != 1) overlap = true;
          ++total;
          // Yielding with the latch held, in 40 of the 2000 rounds, lets other tasks run into it
          // while inside is 1.
          if (i % 50 == 0) thr_yield();
          --inside;
          // The first release only undoes the recursion; the latch becomes free at the second.
          sched_latch_release(&latch);
          sched_latch_release(&latch);
        }
      });
    }
    group.wait();
    EXPECT_FALSE(overlap.load());
    // total is a plain integer, so 6 * 2000 = 12000 comes out only if no increment was lost. A
    // free latch then shows one semaphore unit and no recursion.
    EXPECT_EQ(total, int64_t{TASKS} * ROUNDS);
    EXPECT_EQ(latch.sem.count, 1u);
    EXPECT_EQ(latch.recursion, 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, TaskLatchConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace
