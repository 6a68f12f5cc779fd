// Queue locks and condition lists in both task modes: arrival-order hand-over, condition
// waits that come back holding the lock, timed waits and the contention counter.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/queue_lock.h"
#include "task_harness.h"
#include "common/scale_test_support.h"

namespace {

class QueueLocks : public testing::TestWithParam<TaskMode> {};

// Yields until `record` is the tail of `lock`'s queue.
void wait_until_tail(QueueLock* lock, ThreadRecord* record) {
  yield_until([&] { return lock->word.load() == record; });
}

TEST_P(QueueLocks, WaitersReceiveTheLockInArrivalOrder) {
  run_in_package(GetParam(), [] {
    QueueLock lock;
    std::string order;  // guarded by lock
    lock_acquire(&lock);
    TaskGroup group(3);
    for (char name : {'A', 'B', 'C'}) {
      ThreadRecord* r = group.spawn([&, name] {
        lock_acquire(&lock);
        order += name;
        lock_release(&lock);
      });
      ASSERT_NE(r, nullptr);
      wait_until_tail(&lock, r);
    }
    // The queue runs from C through B to A and on to the holder.
    ThreadRecord* c = lock.word.load();
    ThreadRecord* b = c->queue_link.load();
    ThreadRecord* a = b->queue_link.load();
    EXPECT_EQ(a->queue_link.load(), thr_current());
    lock_release(&lock);
    group.wait();
    EXPECT_EQ(order, "ABC");
    EXPECT_TRUE(lock.is_free());
  });
}

TEST_P(QueueLocks, ContentionCounterCountsOnlyContendedTakes) {
  run_in_package(GetParam(), [] {
    QueueLock lock;
    uint32_t counter = 0;
    lock_acquire(&lock, &counter);
    lock_release(&lock);
    EXPECT_EQ(counter, 0u);

    lock_acquire(&lock);
    TaskGroup group(1);
    ThreadRecord* r = group.spawn([&] {
      lock_acquire(&lock, &counter);
      lock_release(&lock);
    });
    wait_until_tail(&lock, r);
    lock_release(&lock);
    group.wait();
    EXPECT_EQ(counter, 1u);
  });
}

TEST(QueueLockSlowPath, TakeFindingTheLockFreeOnTheTailSwapDoesNotWaitOrCount) {
  QueueLock lock;
  OsThreadRecord self;
  uint32_t counter = 0;
  // The caller observed a tail that has gone meanwhile: the swap from the new tail (0)
  // succeeds and the caller holds the lock at once.
  OsThreadRecord gone;
  lock_wait_slow(&lock, &self, &gone, &counter);
  EXPECT_EQ(lock.word.load(), &self);
  EXPECT_EQ(self.queue_link.load(), nullptr);
  EXPECT_EQ(counter, 0u);
  lock_release_node(&lock, &self);
  EXPECT_TRUE(lock.is_free());
}

TEST_P(QueueLocks, ConditionWaitReleasesTheLockAndGetsItBackInQueueOrder) {
  run_in_package(GetParam(), [] {
    QueueLock lock;
    CondList cond;
    int waiting = 0;         // guarded by lock
    std::string order;       // guarded by lock
    bool held_on_return = true;
    TaskGroup group(3);
    for (char name : {'A', 'B', 'C'}) {
      group.spawn([&, name] {
        lock_acquire(&lock);
        ++waiting;
        cond_wait(&cond, &lock);
        held_on_return = held_on_return && lock.word.load() != nullptr;
        order += name;
        lock_release(&lock);
      });
      // Each waiter let go of the lock while it waits: we can take it.
      const int expected = static_cast<int>(order.size()) + static_cast<int>(name - 'A') + 1;
      for (;;) {
        lock_acquire(&lock);
        const bool queued = waiting == expected;
        lock_release(&lock);
        if (queued) break;
        thr_yield();
      }
    }
    lock_acquire(&lock);
    cond_signal(&cond);  // A moves behind us
    cond_broadcast(&cond);  // then B and C, in list order
    EXPECT_TRUE(cond.cond_is_empty());
    EXPECT_EQ(order, "");  // nobody runs while the signaller holds the lock
    lock_release(&lock);
    group.wait();
    EXPECT_EQ(order, "ABC");
    EXPECT_TRUE(held_on_return);
  });
}

// Waits until the `count`th waiter of `cond` is on the list (`waiting`, guarded by `lock`,
// counts them) and notes it, so `waiters` follows the list order.
void note_queued_waiter(QueueLock* lock, CondList* cond, int* waiting, int count, std::vector<ThreadRecord*>* waiters) {
  for (;;) {
    lock_acquire(lock);
    const bool queued = *waiting == count;
    if (queued) waiters->push_back(cond->last);
    lock_release(lock);
    if (queued) return;
    thr_yield();
  }
}

TEST_P(QueueLocks, BroadcastQueuesEveryWaiterBehindTheSignallerInListOrder) {
  run_in_package(GetParam(), [] {
    QueueLock lock;
    CondList cond;
    std::vector<ThreadRecord*> waiters;  // in list order
    int waiting = 0;                     // guarded by lock
    TaskGroup group(4);
    for (int i = 0; i < 4; ++i) {
      group.spawn([&] {
        lock_acquire(&lock);
        ++waiting;
        cond_wait(&cond, &lock);
        lock_release(&lock);
      });
      note_queued_waiter(&lock, &cond, &waiting, i + 1, &waiters);
    }
    lock_acquire(&lock);
    cond_broadcast(&cond);
    // Tail is the last waiter; the links lead back through the others to the signaller.
    ThreadRecord* w = lock.word.load();
    for (int i = 3; i >= 0; --i) {
      EXPECT_EQ(w, waiters[i]);
      EXPECT_EQ(w->relock.load(), nullptr);
      w = w->queue_link.load();
    }
    EXPECT_EQ(w, thr_current());
    lock_release(&lock);
    group.wait();
  });
}

TEST_P(QueueLocks, TimedConditionWaitTimesOutOffTheListOrReturnsOneOnSignal) {
  run_in_package(GetParam(), [] {
    QueueLock lock;
    CondList cond;
    int timed_out = -1, signalled = -1;
    bool on_list_after_timeout = true;
    bool waiting = false;  // guarded by lock
    TaskGroup group(1);
    group.spawn([&] {
      lock_acquire(&lock);
      timed_out = cond_timed_wait(&cond, &lock, thr_tick() + 50);
      on_list_after_timeout = !cond.cond_is_empty();
      waiting = true;
      signalled = cond_timed_wait(&cond, &lock, thr_tick() + 60000);
      lock_release(&lock);
    });
    for (;;) {
      lock_acquire(&lock);
      if (waiting && !cond.cond_is_empty()) {
        cond_signal(&cond);
        lock_release(&lock);
        break;
      }
      lock_release(&lock);
      thr_yield();
    }
    group.wait();
    EXPECT_EQ(timed_out, 0);
    EXPECT_FALSE(on_list_after_timeout);
    EXPECT_EQ(signalled, 1);
  });
}

TEST_P(QueueLocks, SignalArrivingBetweenTimeOutAndRetakeCountsAsSignal) {
  // The waiter times out while we hold the lock, so it queues to take the lock back; a
  // signal sent then is consumed by the waiter and counts as a signal.
  run_in_package(GetParam(), [] {
    QueueLock lock;
    CondList cond;
    int result = -1;
    bool listed = false;  // guarded by lock
    TaskGroup group(1);
    ThreadRecord* waiter = group.spawn([&] {
      lock_acquire(&lock);
      listed = true;
      result = cond_timed_wait(&cond, &lock, thr_tick() + 30);
      lock_release(&lock);
    });
    for (;;) {
      lock_acquire(&lock);
      if (listed) break;
      lock_release(&lock);
      thr_yield();
    }
    // We hold the lock with the waiter on the list; its deadline passes meanwhile.
    wait_until_tail(&lock, waiter);
    cond_signal(&cond);
    lock_release(&lock);
    group.wait();
    EXPECT_EQ(result, 1);
  });
}

// A list holding both kinds of waiters: the two-step broadcast moves those that wait for
// the lock onto its queue behind the signaller and hands back the released ones, still
// waiting, for a signal once the lock is free; they return without the lock.
TEST_P(QueueLocks, RelockingBroadcastQueuesLockWaitersAndHandsBackReleasedOnes) {
  run_in_package(GetParam(), [] {
    QueueLock lock;
    CondList cond;
    std::vector<ThreadRecord*> waiters;  // in list order
    int waiting = 0;                     // guarded by lock
    std::atomic<int> returned{0}, held_on_return{0};
    TaskGroup group(4);
    for (int i = 0; i < 4; ++i) {
      const bool released = i % 2 == 1;
      group.spawn([&, released] {
        lock_acquire(&lock);
        ++waiting;
        if (released) {
          cond_wait_released(&cond, &lock);
          if (lock.word.load() == thr_current()) ++held_on_return;
        } else {
          cond_wait(&cond, &lock);
          if (lock.word.load() == thr_current() || thr_current()->queue_link.load() == nullptr) ++held_on_return;
          lock_release(&lock);
        }
        ++returned;
      });
      note_queued_waiter(&lock, &cond, &waiting, i + 1, &waiters);
    }
    lock_acquire(&lock);
    EXPECT_EQ(cond.cond_first(), waiters[0]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cond_waits_released(waiters[i]), i % 2 == 1);
    CondList released = cond_broadcast_relocking(&cond);
    EXPECT_TRUE(cond.cond_is_empty());
    EXPECT_EQ(released.cond_take_first(), waiters[1]);
    EXPECT_EQ(released.cond_first(), waiters[3]);
    released.cond_append(waiters[1]);  // back, in list order
    // The lock's queue: waiters 2 then 0 behind the signaller.
    ThreadRecord* w = lock.word.load();
    EXPECT_EQ(w, waiters[2]);
    EXPECT_EQ(w->queue_link.load(), waiters[0]);
    EXPECT_EQ(waiters[0]->queue_link.load(), thr_current());
    lock_release(&lock);
    yield_until([&] { return returned.load() == 2; });
    EXPECT_EQ(held_on_return.load(), 2);
    // The released ones still wait until signalled, lock or no lock.
    EXPECT_TRUE(cond_waits_released(waiters[1]));
    EXPECT_TRUE(cond_waits_released(waiters[3]));
    cond_broadcast(&released);
    group.wait();
    EXPECT_EQ(returned.load(), 4);
    EXPECT_EQ(held_on_return.load(), 2);
    EXPECT_TRUE(lock.is_free());
  });
}

TEST(CondListSteps, AppendTakeAndRemoveKeepFifoOrder) {
  OsThreadRecord a, b, c;
  CondList list;
  EXPECT_EQ(list.cond_take_first(), nullptr);
  list.cond_append(&a);
  list.cond_append(&b);
  list.cond_append(&c);
  EXPECT_TRUE(list.cond_remove(&b));
  EXPECT_FALSE(list.cond_remove(&b));
  EXPECT_EQ(list.cond_take_first(), &a);
  EXPECT_TRUE(list.cond_remove(&c));
  EXPECT_TRUE(list.cond_is_empty());
  list.cond_append(&b);
  EXPECT_EQ(list.cond_take_first(), &b);
  EXPECT_EQ(b.cond_link, nullptr);
  EXPECT_TRUE(list.cond_is_empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, QueueLocks, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

// ---- Hand-over to a parked fiber: the releaser's run-next ---------------------------

// A fiber holding `lock` while a second fiber parks on it. `release_then` runs on the
// holder right after it released the lock to the parked waiter.
struct ParkedHandOver {
  QueueLock lock;
  std::atomic<ThreadRecord*> waiter{nullptr};
  std::atomic<bool> holding{false};
  std::atomic<bool> waiter_ran{false};
  std::atomic<pthread_t> waiter_thread{};

  void run(const std::function<void()>& release_then) {
    TaskGroup group(2);
    group.spawn([&] {
      lock_acquire(&lock);
      holding = true;
      // The waiter must have parked, not be watching its link.
      yield_until([&] {
        ThreadRecord* w = waiter.load();
        return w != nullptr && (w->awaited_reasons() & WAKE_LOCK) != 0;
      });
      lock_release(&lock);
      release_then();
    });
    yield_until([&] { return holding.load(); });
    group.spawn([&] {
      waiter = thr_current();
      lock_acquire(&lock);
      waiter_thread = pthread_self();
      waiter_ran = true;
      lock_release(&lock);
    });
    group.wait();
    EXPECT_TRUE(lock.is_free());
  }
};

TEST(QueueLockRunNext, ParkedWaiterRunsOnTheReleasersWorkerAtItsNextSwitch) {
  run_in_package(TaskMode::Fiber, [] {
    ParkedHandOver h;
    pthread_t releaser_thread{};
    h.run([&] {
      // Handed over but not yet running: it waits for this fiber to switch out.
      EXPECT_EQ(thr_current()->run_next.load(), h.waiter.load());
      EXPECT_FALSE(h.waiter_ran.load());
      releaser_thread = pthread_self();
      thr_yield();
      EXPECT_EQ(thr_current()->run_next.load(), nullptr);
    });
    EXPECT_TRUE(h.waiter_ran.load());
    EXPECT_TRUE(pthread_equal(h.waiter_thread.load(), releaser_thread));
  });
}

TEST(QueueLockRunNext, ReleaserThatNeverSwitchesDoesNotHoldTheNewHolderForEver) {
  // The releaser waits, without a switch, for the fiber it handed the lock to: the
  // time-out duty must send that fiber through the port to another worker.
  run_in_package(TaskMode::Fiber, [] {
    ParkedHandOver h;
    bool ran = false;
    h.run([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!h.waiter_ran.load() && std::chrono::steady_clock::now() < give_up) {
      }
      ran = h.waiter_ran.load();
    });
    EXPECT_TRUE(ran);
  });
}

TEST(QueueLockRunNext, ThreadModeTasksHaveNoRunNext) {
  run_in_package(TaskMode::Thread, [] {
    ParkedHandOver h;
    h.run([&] { EXPECT_EQ(thr_current()->run_next.load(), nullptr); });
    EXPECT_TRUE(h.waiter_ran.load());
  });
}

// ---- Stress (also run under ThreadSanitizer) --------------------------------------

class QueueLockStress : public testing::TestWithParam<TaskMode> {};

TEST_P(QueueLockStress, SixteenTasksIncrementExactly) {
  run_in_package(GetParam(), [] {
    constexpr int TASKS = 16;
    const int ROUNDS = int(rowan_test::scaled(100000, 5000));
    QueueLock lock;
    uint64_t count = 0;  // guarded by lock
    uint32_t contended = 0;
    TaskGroup group(TASKS);
    for (int i = 0; i < TASKS; ++i) {
      ASSERT_NE(group.spawn([&] {
        for (int k = 0; k < ROUNDS; ++k) {
          lock_acquire(&lock, &contended);
          ++count;
          lock_release(&lock);
        }
      }),
                nullptr);
    }
    group.wait();
    lock_acquire(&lock);
    EXPECT_EQ(count, uint64_t{TASKS} * ROUNDS);
    lock_release(&lock);
    EXPECT_TRUE(lock.is_free());
  });
}

TEST_P(QueueLockStress, ProducersAndConsumersThroughAConditionList) {
  run_in_package(GetParam(), [] {
    constexpr int PAIRS = 4;
    constexpr int ITEMS = 5000;
    QueueLock lock;
    CondList not_empty;
    int64_t queued = 0;    // guarded by lock
    int64_t consumed = 0;  // guarded by lock
    TaskGroup group(2 * PAIRS);
    for (int i = 0; i < PAIRS; ++i) {
      group.spawn([&] {
        for (int k = 0; k < ITEMS; ++k) {
          lock_acquire(&lock);
          ++queued;
          cond_signal_if_waiting(&not_empty);
          lock_release(&lock);
        }
      });
      group.spawn([&] {
        for (int k = 0; k < ITEMS; ++k) {
          lock_acquire(&lock);
          while (queued == 0) cond_wait(&not_empty, &lock);
          --queued;
          ++consumed;
          lock_release(&lock);
        }
      });
    }
    group.wait();
    EXPECT_EQ(consumed, int64_t{PAIRS} * ITEMS);
    EXPECT_EQ(queued, 0);
  });
}

// Released waiters of a published generation, as a group commit's flush waiters: each
// waits (released, or for the lock) until the generation reaches its target, woken by a
// two-step broadcast whose released half is signalled with the lock free. Waiters return
// and wait again at once, so a signal may arrive after its waiter has left: no wait may
// end early or be lost.
TEST_P(QueueLockStress, ReleasedAndRelockingWaitersOfAPublishedGeneration) {
  run_in_package(GetParam(), [] {
    constexpr int WAITERS = 12;
    const int ROUNDS = int(rowan_test::scaled(3000, 300));
    QueueLock lock;
    CondList cond;
    std::atomic<int64_t> generation{0};  // stored under lock, read without it
    std::atomic<int> early{0}, finished{0};
    TaskGroup group(WAITERS + 1);
    for (int i = 0; i < WAITERS; ++i) {
      const bool released = i % 3 != 0;
      group.spawn([&, released] {
        for (int64_t target = 1; target <= ROUNDS; ++target) {
          lock_acquire(&lock);
          for (;;) {
            if (generation.load(std::memory_order_relaxed) >= target) {
              lock_release(&lock);
              break;
            }
            if (!released) {
              cond_wait(&cond, &lock);
              continue;
            }
            cond_wait_released(&cond, &lock);
            if (generation.load(std::memory_order_acquire) >= target) break;
            // Woken for an earlier generation than ours: look again under the lock.
            lock_acquire(&lock);
          }
          if (generation.load(std::memory_order_acquire) < target) ++early;
        }
        ++finished;
      });
    }
    group.spawn([&] {
      for (int64_t g = 1; g <= ROUNDS; ++g) {
        lock_acquire(&lock);
        generation.store(g, std::memory_order_release);
        CondList released = cond_broadcast_relocking(&cond);
        lock_release(&lock);
        cond_broadcast_if_waiting(&released);
        if (g % 8 == 0) thr_yield();
      }
    });
    group.wait();
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(finished.load(), WAITERS);
    EXPECT_TRUE(lock.is_free());
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, QueueLockStress, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace
