// Tests of the shared mutex word, the semaphore and the event, in both task modes.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/shared_mutex.h"
#include "task_harness.h"

namespace {

class SharedMutex : public testing::TestWithParam<TaskMode> {};
class WaitPrimitives : public testing::TestWithParam<TaskMode> {};
class SharedMutexConcurrent : public testing::TestWithParam<TaskMode> {};

// The id in the word of a mutex once `count` waiters queued behind the holders.
void wait_for_waiter(SharedMutexWord* m, ThreadRecord* waiter) {
  yield_until([&] { return m->waiter_id() == waiter->id(); });
}

TEST_P(SharedMutex, ExclusiveRequestQueuesBehindReadersAndMakesLaterReadersQueue) {
  run_in_package(GetParam(), [] {
    SharedMutexWord m;
    mtx_lock_shared(&m);
    mtx_lock_shared(&m);  // stands for a second holder: the count is all that matters
    EXPECT_EQ(m.hold_count(), 2u);
    EXPECT_EQ(m.waiter_id(), 0);
    EXPECT_EQ(mtx_owner(&m), nullptr);

    std::atomic<int> order{0};
    std::atomic<int> writer_at{0}, reader_at{0};
    uint32_t waits = 0;
    TaskGroup group(2);
    ThreadRecord* writer = group.spawn([&] {
      mtx_lock(&m, &waits);
      writer_at = ++order;
      mtx_unlock(&m);
    });
    wait_for_waiter(&m, writer);
    EXPECT_EQ(m.hold_count(), 2u);
    EXPECT_EQ(mtx_try_lock(&m), 0);  // readers hold it: refused without waiting
    ThreadRecord* reader = group.spawn([&] {
      mtx_lock_shared(&m);
      reader_at = ++order;
      mtx_unlock(&m);
    });
    wait_for_waiter(&m, reader);
    // The reader chained behind the writer, which ends the chain (it saw only readers).
    EXPECT_EQ(mtx_owner(&m), writer);
    EXPECT_EQ(order.load(), 0);
    mtx_unlock(&m);
    EXPECT_EQ(order.load(), 0);  // one hold left
    mtx_unlock(&m);
    group.wait();
    EXPECT_EQ(order.load(), 2);
    EXPECT_TRUE(m.is_free());
    // The last release wakes the whole chain and its members compete again: when the
    // reader takes its shared hold first, the writer queues (and counts) once more.
    const uint32_t counted = std::atomic_ref<uint32_t>(waits).load();
    EXPECT_GE(counted, 1u);
    EXPECT_LE(counted, 2u);
  });
}

TEST_P(SharedMutex, OwnerRecursesSharedAndExclusivelyAndFreesAfterEveryHold) {
  run_in_package(GetParam(), [] {
    SharedMutexWord m;
    mtx_lock(&m);
    mtx_lock_shared(&m);
    EXPECT_EQ(mtx_try_lock(&m), 1);
    mtx_lock(&m);
    EXPECT_EQ(m.hold_count(), 4u);
    EXPECT_EQ(mtx_owner(&m), thr_current());
    EXPECT_EQ(m.waiter_id(), thr_current()->id());
    for (int i = 0; i < 3; ++i) mtx_unlock(&m);
    EXPECT_FALSE(m.is_free());
    mtx_unlock(&m);
    EXPECT_TRUE(m.is_free());
  });
}

TEST_P(SharedMutex, RecursionCountGoesPastSixteenBits) {
  run_in_package(GetParam(), [] {
    // The widened count: 70,000 holds of the owner neither wrap nor touch the id.
    SharedMutexWord m;
    mtx_lock(&m);
    for (int i = 1; i < 70000; ++i) mtx_lock_shared(&m);
    EXPECT_EQ(m.hold_count(), 70000u);
    EXPECT_EQ(mtx_owner(&m), thr_current());
    for (int i = 0; i < 70000; ++i) mtx_unlock(&m);
    EXPECT_TRUE(m.is_free());
  });
}

TEST_P(SharedMutex, OwnerReleaseWakesAWaitingWriter) {
  run_in_package(GetParam(), [] {
    SharedMutexWord m;
    mtx_lock(&m);
    std::atomic<bool> got{false};
    TaskGroup group(1);
    ThreadRecord* w = group.spawn([&] {
      mtx_lock(&m);
      got = true;
      EXPECT_EQ(mtx_owner(&m), thr_current());
      mtx_unlock(&m);
    });
    wait_for_waiter(&m, w);
    EXPECT_EQ(mtx_owner(&m), thr_current());  // the chain ends at the owner
    EXPECT_FALSE(got.load());
    mtx_unlock(&m);
    group.wait();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(m.is_free());
  });
}

TEST_P(SharedMutex, UpgradeFromTheOnlyHoldKeepsItAndWithAnotherHolderWaits) {
  run_in_package(GetParam(), [] {
    SharedMutexWord m;
    mtx_lock_shared(&m);
    EXPECT_EQ(mtx_upgrade(&m), 1);
    EXPECT_EQ(mtx_owner(&m), thr_current());
    EXPECT_EQ(m.hold_count(), 1u);
    mtx_unlock(&m);

    std::atomic<int> stage{0};
    TaskGroup group(1);
    group.spawn([&] {
      mtx_lock_shared(&m);
      stage = 1;
      yield_until([&] { return stage.load() == 2; });
      mtx_unlock(&m);
    });
    yield_until([&] { return stage.load() == 1; });
    mtx_lock_shared(&m);
    EXPECT_EQ(mtx_try_upgrade(&m), 0);
    EXPECT_EQ(m.hold_count(), 2u);  // the shared hold stays
    stage = 2;
    // 0 after waiting for the other reader, 1 when it had already left: either way the
    // caller ends as the only, exclusive holder.
    int upgraded = mtx_upgrade(&m);
    EXPECT_TRUE(upgraded == 0 || upgraded == 1);
    EXPECT_EQ(mtx_owner(&m), thr_current());
    EXPECT_EQ(m.hold_count(), 1u);
    group.wait();
    mtx_unlock(&m);
    EXPECT_TRUE(m.is_free());
  });
}

TEST_P(SharedMutex, DowngradeLetsEveryQueuedReaderIn) {
  run_in_package(GetParam(), [] {
    SharedMutexWord m;
    mtx_lock(&m);
    constexpr int kReaders = 3;
    std::atomic<int> inside{0};
    std::atomic<bool> leave{false};
    TaskGroup group(kReaders);
    for (int i = 0; i < kReaders; ++i) {
      ThreadRecord* r = group.spawn([&] {
        mtx_lock_shared(&m);
        ++inside;
        yield_until([&] { return leave.load(); });
        mtx_unlock(&m);
      });
      wait_for_waiter(&m, r);
    }
    EXPECT_EQ(inside.load(), 0);
    mtx_downgrade(&m);
    yield_until([&] { return inside.load() == kReaders; });
    EXPECT_EQ(m.hold_count(), 1u + kReaders);
    EXPECT_EQ(m.waiter_id(), 0);
    leave = true;
    group.wait();
    mtx_unlock(&m);
    EXPECT_TRUE(m.is_free());
  });
}

TEST_P(WaitPrimitives, SemaphorePostWithoutWaiterRaisesTheCount) {
  run_in_package(GetParam(), [] {
    Semaphore s;
    sem_post(&s);
    sem_post(&s);
    EXPECT_EQ(s.count, 2u);
    sem_wait(&s);
    sem_wait(&s);
    EXPECT_EQ(s.count, 0u);
    std::atomic<bool> through{false};
    TaskGroup group(1);
    group.spawn([&] {
      sem_wait(&s);
      through = true;
    });
    yield_until([&] {
      QueueLockGuard g(&s.lock);
      return !s.waiters.cond_is_empty();
    });
    EXPECT_FALSE(through.load());
    sem_post(&s);
    group.wait();
    EXPECT_TRUE(through.load());
    EXPECT_EQ(s.count, 0u);
  });
}

// Three waiters on an event; answers how many got through after one set.
int released_by_one_set(ThreadEvent* e) {
  std::atomic<int> through{0};
  TaskGroup group(3);
  for (int i = 0; i < 3; ++i) {
    group.spawn([&] {
      event_wait(e);
      ++through;
    });
  }
  yield_until([&] {
    QueueLockGuard g(&e->lock);
    int n = 0;
    if (Waiter* last = e->waiters.last) {
      Waiter* w = last;
      do {
        ++n;
        w = w->cond_link;
      } while (w != last);
    }
    return n == 3;
  });
  event_set(e);
  thr_sleep(50);
  const int after_one = through.load();
  while (through.load() < 3) {
    event_set(e);
    thr_yield();
  }
  group.wait();
  return after_one;
}

TEST_P(WaitPrimitives, AutomaticEventReleasesOneManualEventReleasesAll) {
  run_in_package(GetParam(), [] {
    ThreadEvent automatic;
    automatic.automatic_reset = 1;
    EXPECT_EQ(released_by_one_set(&automatic), 1);
    ThreadEvent manual;
    EXPECT_EQ(released_by_one_set(&manual), 3);
    EXPECT_EQ(manual.signalled, 1u);
    event_wait(&manual);  // stays signalled
    event_reset(&manual);
    EXPECT_EQ(manual.signalled, 0u);
  });
}

TEST(OsPrimitives, SemaphoreCountsAndCriticalSectionExcludes) {
  OsSemaphore* s = os_sem_create(1);
  os_sem_release(s);
  os_sem_release(s);
  os_sem_wait(s);
  os_sem_wait(s);
  EXPECT_EQ(s->semaphore.count(), 0u);
  os_sem_destroy(s);
  CriticalSection cs;
  cs_init(&cs);
  cs_enter(&cs);
  EXPECT_FALSE(cs.mutex.try_lock());
  cs_leave(&cs);
}

// Writers keep two counters equal under the exclusive hold; readers check them under the
// shared hold. Some tasks recurse, upgrade or downgrade on the way.
TEST_P(SharedMutexConcurrent, ReadersNeverSeeAHalfDoneWrite) {
  run_in_package(GetParam(), [] {
    SharedMutexWord m;
    uint64_t a = 0, b = 0;  // guarded by m
    std::atomic<int> torn{0};
    constexpr int kTasks = 8;
    constexpr int kRounds = 3000;
    TaskGroup group(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      group.spawn([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          switch ((i + t) % 5) {
            case 0:
              mtx_lock(&m);
              mtx_lock_shared(&m);  // recursion of the owner
              ++a;
              thr_yield();
              ++b;
              mtx_unlock(&m);
              mtx_unlock(&m);
              break;
            case 1:
              mtx_lock_shared(&m);
              mtx_upgrade(&m);
              ++a;
              ++b;
              mtx_downgrade(&m);
              if (a != b) ++torn;
              mtx_unlock(&m);
              break;
            default:
              mtx_lock_shared(&m);
              if (a != b) ++torn;
              if (i % 7 == 0) thr_yield();
              mtx_unlock(&m);
              break;
          }
        }
      });
    }
    group.wait();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(m.is_free());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, static_cast<uint64_t>(kTasks) * kRounds * 2 / 5);
  });
}

TEST_P(SharedMutexConcurrent, SemaphoreHandsEveryUnitToExactlyOneTask) {
  run_in_package(GetParam(), [] {
    Semaphore s;
    constexpr int kConsumers = 4, kUnits = 2000;
    std::atomic<int> taken{0};
    TaskGroup group(kConsumers + 1);
    for (int c = 0; c < kConsumers; ++c) {
      group.spawn([&] {
        for (int i = 0; i < kUnits / kConsumers; ++i) {
          sem_wait(&s);
          ++taken;
        }
      });
    }
    group.spawn([&] {
      for (int i = 0; i < kUnits; ++i) sem_post(&s);
    });
    group.wait();
    EXPECT_EQ(taken.load(), kUnits);
    EXPECT_EQ(s.count, 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, SharedMutex, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, WaitPrimitives, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, SharedMutexConcurrent, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace
