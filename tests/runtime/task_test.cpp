// Tests of the task package: the wait-word protocol, the thread table, task creation and
// the scheduler in both modes.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/fatal_error.h"
#include "runtime/task.h"
#include "runtime/task_internal.h"
#include "runtime/timer_internal.h"
#include "task_harness.h"

namespace {

// ---- Wait-word protocol (no scheduler needed) -------------------------------------

TEST(WaitWord, UnawaitedReasonStaysPendingAndEndsTheNextWaitForIt) {
  OsThreadRecord r;
  EXPECT_EQ(r.post_reasons(WAKE_SIGNAL), 0);
  EXPECT_EQ(r.pending_reasons(), WAKE_SIGNAL);
  // A wait for other reasons leaves it pending and blocks (awaited half set).
  EXPECT_EQ(r.begin_wait(WAKE_LOCK), 0);
  EXPECT_EQ(r.awaited_reasons(), WAKE_LOCK);
  EXPECT_EQ(r.pending_reasons(), WAKE_SIGNAL);
  r.wait_word.store(WAKE_SIGNAL);  // as after that wait ended
  EXPECT_EQ(r.wait(WAKE_SIGNAL | WAKE_LOCK), WAKE_SIGNAL);
  EXPECT_EQ(r.wait_word.load(), 0u);
}

TEST(WaitWord, PostingTwoReasonsDeliversTheAwaitedOneAndKeepsTheOther) {
  OsThreadRecord r;
  EXPECT_EQ(r.begin_wait(WAKE_LOCK | WAKE_IO), 0);
  EXPECT_EQ(r.post_reasons(WAKE_LOCK | WAKE_SIGNAL), WAKE_LOCK);
  EXPECT_EQ(r.delivered.load(), WAKE_LOCK);
  EXPECT_EQ(r.awaited_reasons(), 0);
  EXPECT_EQ(r.pending_reasons(), WAKE_SIGNAL);
  EXPECT_EQ(r.try_consume(WAKE_LOCK), 0);
  EXPECT_EQ(r.try_consume(WAKE_SIGNAL | WAKE_IO), WAKE_SIGNAL);
  EXPECT_EQ(r.pending_reasons(), 0);
}

TEST(WaitWord, OsThreadTimedWaitTimesOutAndKeepsPendingReasons) {
  OsThreadRecord r;
  r.post_reasons(WAKE_IO);
  const uint32_t start = thr_tick();
  EXPECT_EQ(r.wait_ms(WAKE_LOCK, 30), WAKE_TIMEOUT);
  EXPECT_GE(thr_tick() - start, 29u);
  EXPECT_EQ(r.awaited_reasons(), 0);
  EXPECT_EQ(r.pending_reasons(), WAKE_IO);
}

TEST(WaitWordConcurrent, TimeOutRacingAWakeNeverLosesTheWake) {
  // Each round a waker posts while the waiter's 1 ms wait runs out: the waiter sees
  // either the reason or a time-out with the reason still pending; never both lost.
  OsThreadRecord r;
  for (int round = 0; round < 300; ++round) {
    std::atomic<bool> go{false};
    std::thread waker([&] {
      while (!go.load()) {
      }
      r.wake(WAKE_LOCK);
    });
    go.store(true);
    uint16_t got = r.wait_ms(WAKE_LOCK, 1);
    if (got == WAKE_TIMEOUT) got = r.wait_ms(WAKE_LOCK, 1000);
    waker.join();
    ASSERT_EQ(got, WAKE_LOCK) << "round " << round;
    ASSERT_EQ(r.wait_word.load(), 0u);
    // The event holds no stale signal: a short wait times out.
    ASSERT_EQ(r.wait_ms(WAKE_LOCK, 0), WAKE_TIMEOUT);
  }
}

// ---- Thread table --------------------------------------------------------------------

TEST(ThreadTable, GrowsToTwentyThenToIdPlusTen) {
  // Registered records stay for the life of the process, as in the engine.
  OsThreadRecord& a = *new OsThreadRecord();
  const bool fresh = thr_table_size() == 0;
  ASSERT_TRUE(thr_table_add(&a));
  if (fresh) {
    EXPECT_EQ(thr_table_size(), 20u);
  }
  EXPECT_EQ(thr_record_by_id(a.id()), &a);

  const uint32_t size = thr_table_size();
  // After the exhaustion case the table already reaches the last id: nothing left to grow.
  if (size + 5 > THREAD_ID_MAX) GTEST_SKIP() << "the table already holds every id";
  const uint32_t saved = test_thr_next_id();
  test_thr_set_next_id(size + 5);
  OsThreadRecord& b = *new OsThreadRecord();
  ASSERT_TRUE(thr_table_add(&b));
  EXPECT_EQ(b.id(), size + 5);
  EXPECT_EQ(thr_table_size(), size + 15);  // registering id 25 into 20 entries makes 35
  EXPECT_EQ(thr_record_by_id(a.id()), &a);  // old entries carried over
  EXPECT_EQ(thr_record_by_id(static_cast<uint16_t>(size + 4)), nullptr);
  test_thr_set_next_id(saved > size + 6 ? saved : size + 6);
}

TEST(ThreadTable, IdExhaustionRefusesCreationWithoutReusingAnId) {
  const uint32_t saved = test_thr_next_id();
  test_thr_set_next_id(THREAD_ID_MAX);
  // One record for every run of the test: the table keeps it (records are never freed).
  static OsThreadRecord& last = *new OsThreadRecord();
  ASSERT_TRUE(thr_table_add(&last));
  EXPECT_EQ(last.id(), THREAD_ID_MAX);
  OsThreadRecord refused;
  EXPECT_FALSE(thr_table_add(&refused));
  EXPECT_EQ(refused.id(), 0);
  EXPECT_EQ(thr_record_by_id(THREAD_ID_MAX), &last);
  // Task creation reports the refusal as none, in both modes.
  test_thr_force_mode(true);
  EXPECT_EQ(thr_create([](void*) {}, nullptr, 0), nullptr);
  test_thr_force_mode(false);
  EXPECT_EQ(thr_create([](void*) {}, nullptr, 0), nullptr);
  EXPECT_EQ(thr_create_os_thread([](void*) {}, nullptr, 0), nullptr);
  test_thr_set_next_id(saved);
}

TEST(TaskPackage, AffinityKeepsTheLowestBits) {
  EXPECT_EQ(thr_affinity_keep_lowest(0xD, 2), 0x5u);
  EXPECT_EQ(thr_affinity_keep_lowest(0xD, 8), 0xDu);
  EXPECT_EQ(thr_affinity_keep_lowest(0xF0, 1), 0x10u);
}

TEST(TaskPackage, LongRunReportBounds) {
  EXPECT_FALSE(thr_long_run_is_reported(9));
  EXPECT_TRUE(thr_long_run_is_reported(10));
  EXPECT_TRUE(thr_long_run_is_reported(82799));
  EXPECT_FALSE(thr_long_run_is_reported(82800));
}

// With every task id taken the calling thread gets no thread record: the routine must not
// run (it would run as a task without one), and the caller is told.
TEST(TaskPackage, NoThreadRecordLeftMeansTheRoutineDoesNotRun) {
  const uint32_t next = test_thr_next_id();
  test_thr_set_next_id(uint32_t{THREAD_ID_MAX} + 1);
  static bool ran = false;
  ThreadRecord* const host = thr_current();
  EXPECT_FALSE(thr_start_scheduler(1, 1, [](void*) { ran = true; }, nullptr));
  EXPECT_FALSE(thr_run_as_first_task([](void*) { ran = true; }, nullptr, 0));
  test_thr_set_next_id(next);
  EXPECT_FALSE(ran);
  EXPECT_EQ(thr_current(), host);
}

TEST(TaskPackage, RunAsFirstTaskGivesTheHostAContextAndStartsTheTimerTask) {
  static TaskContext* seen = nullptr;
  static uint32_t ids_taken = 0;
  static uint32_t first_id = 0;
  // A timer test run before this one leaves the service stopped: a timer task started
  // then would end at once, and the wait below would never see it run.
  test_timer_service_reset();
  first_id = test_thr_next_id();
  ThreadRecord* const host = thr_current();  // the test executable's own task, if any
  int value = 0;
  ASSERT_TRUE(thr_run_as_first_task(
      [](void* data) {
        *static_cast<int*>(data) = 5;
        seen = thr_current_task();
        ids_taken = test_thr_next_id() - first_id;
        // The timer task really runs; shutting it down as the server does.
        for (;;) {
          lock_acquire(&g_timer_lock);
          const bool running = g_timer_task_running != 0;
          lock_release(&g_timer_lock);
          if (running) break;
          thr_yield();
        }
        timer_service_stop();
      },
      &value, sizeof(TaskContext) + 32));
  EXPECT_EQ(value, 5);
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(ids_taken, 2u);  // the host thread's record and the timer task
  EXPECT_EQ(thr_current(), host);  // the host is itself again once the routine returned
  EXPECT_EQ(g_timer_stopped, 1u);
}

// ---- Scheduler in both modes -----------------------------------------------------

class Scheduler : public testing::TestWithParam<TaskMode> {};

TEST_P(Scheduler, TasksRunWithTheirContextAndDistinctIds) {
  run_in_package(GetParam(), [] {
    constexpr int N = 8;
    TaskGroup group(N);
    std::vector<ThreadRecord*> records(N);
    std::atomic<int> ok{0};
    for (int i = 0; i < N; ++i) {
      records[i] = group.spawn([&ok] {
        ThreadRecord* self = thr_current();
        TaskContext* task = thr_current_task();
        if (self != nullptr && task != nullptr && task->record == self && self->task() == task &&
            thr_record_by_id(self->id()) == self && thr_stack_remaining() > 900000) {
          ok.fetch_add(1);
        }
      });
      ASSERT_NE(records[i], nullptr);
    }
    group.wait();
    EXPECT_EQ(ok.load(), N);
    for (int i = 1; i < N; ++i) EXPECT_GT(records[i]->id(), records[i - 1]->id());
    EXPECT_EQ(thr_fibers_enabled(), GetParam() == TaskMode::Fiber ? 1 : 0);
  });
}

TEST_P(Scheduler, EachTaskHasItsOwnErrorState) {
  run_in_package(GetParam(), [] {
    TaskGroup group(2);
    ErrorState* seen[2] = {};
    TaskContext* tasks[2] = {};
    for (int i = 0; i < 2; ++i) {
      group.spawn([&, i] {
        seen[i] = err_current_state();
        tasks[i] = thr_current_task();
      });
    }
    group.wait();
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(static_cast<void*>(seen[0]), static_cast<void*>(&tasks[0]->error_state));
  });
  // A thread outside the package has a state of its own.
  ErrorState* mine = err_current_state();
  ErrorState* other = nullptr;
  std::thread([&] { other = err_current_state(); }).join();
  EXPECT_NE(mine, nullptr);
  EXPECT_NE(mine, other);
}

TEST_P(Scheduler, WaitAndWakeAcrossTasks) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    std::atomic<ThreadRecord*> waiter{nullptr};
    std::atomic<uint16_t> got{0};
    group.spawn([&] {
      waiter.store(thr_current());
      got.store(thr_current()->wait(WAKE_SIGNAL | WAKE_IO));
    });
    yield_until([&] { return waiter.load() != nullptr && waiter.load()->awaited_reasons() != 0; });
    waiter.load()->wake(WAKE_IO | WAKE_MUTEX);
    group.wait();
    EXPECT_EQ(got.load(), WAKE_IO);
    // The reason it did not wait for stays pending (the group's own lock may add others).
    EXPECT_TRUE(waiter.load()->pending_reasons() & WAKE_MUTEX);
    EXPECT_FALSE(waiter.load()->pending_reasons() & WAKE_IO);
  });
}

TEST_P(Scheduler, TimedWaitWithPassedDeadlineReturnsAtOnce) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    std::atomic<uint16_t> got{0};
    group.spawn([&] { got.store(thr_current()->wait_until(WAKE_SIGNAL, thr_tick() - 5)); });
    group.wait();
    EXPECT_EQ(got.load(), WAKE_TIMEOUT);
  });
}

TEST_P(Scheduler, TimedWaitOf250msEndsWithinTheScanPeriod) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    std::atomic<uint16_t> got{0};
    std::atomic<uint32_t> elapsed{0};
    group.spawn([&] {
      const uint32_t start = thr_tick();
      got.store(thr_current()->wait_until(WAKE_SIGNAL, start + 250));
      elapsed.store(thr_tick() - start);
    });
    group.wait();
    EXPECT_EQ(got.load(), WAKE_TIMEOUT);
    EXPECT_GE(elapsed.load(), 250u);
    // About 350 ms at most; the slack covers a loaded test machine.
    EXPECT_LE(elapsed.load(), 1000u);
  });
}

TEST_P(Scheduler, SleepWaitsAtLeastItsTimeAndZeroReturnsAtOnce) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    std::atomic<uint32_t> zero{999}, slept{0};
    group.spawn([&] {
      uint32_t start = thr_tick();
      thr_sleep(0);
      zero.store(thr_tick() - start);
      start = thr_tick();
      thr_sleep(120);
      slept.store(thr_tick() - start);
    });
    group.wait();
    // Never early; late only by the time-out scan period plus a loaded machine's delays.
    EXPECT_LE(zero.load(), 50u);
    EXPECT_GE(slept.load(), 120u);
    EXPECT_LE(slept.load(), 1000u);
  });
}

TEST_P(Scheduler, StartTaskThreadRunsTheRoutineOnItsOwnContext) {
  static std::atomic<TaskContext*> seen{nullptr};
  static Latch* latch = nullptr;
  seen.store(nullptr);
  run_in_package(GetParam(), [] {
    Latch done(1);
    latch = &done;
    ASSERT_NE(thr_start_task_thread(
                  [] {
                    seen.store(thr_current_task());
                    latch->arrive();
                  },
                  0, sizeof(TaskContext) + 64),
              nullptr);
    done.wait();
    EXPECT_NE(seen.load(), nullptr);
  });
}

TEST_P(Scheduler, OsThreadWithArgumentRuns) {
  run_in_package(GetParam(), [] {
    Latch done(1);
    struct Arg {
      Latch* latch;
      int value;
    } arg{&done, 0};
    ASSERT_NE(thr_start_os_thread_with_arg(
                  [](void* a) {
                    auto* p = static_cast<Arg*>(a);
                    p->value = 42;
                    p->latch->arrive();
                  },
                  &arg, 0, 0),
              nullptr);
    done.wait();
    EXPECT_EQ(arg.value, 42);
  });
}

TEST_P(Scheduler, FatalUnwindEndsTheTaskAtItsStartRoutineAndRunsDestructors) {
  run_in_package(GetParam(), [] {
    static std::atomic<int> destroyed{0}, after{0};
    destroyed.store(0);
    after.store(0);
    struct Guard {
      ~Guard() { destroyed.fetch_add(1); }
    };
    TaskGroup group(1);
    ThreadRecord* record = group.spawn_unframed([] {
      Guard guard;
      EXPECT_NE(thr_current_task()->recovery_frame, nullptr);
      sched_unwind_current_task(-1);
      after.store(1);
    });
    yield_until([] { return destroyed.load() == 1; });
    EXPECT_EQ(after.load(), 0);
    if (GetParam() == TaskMode::Fiber) {
      yield_until([&] { return record->awaited_reasons() == WAKE_RUN; });  // parked for ever
    }
    // Without a recovery frame the unwind returns to its caller.
    sched_unwind_current_task(-1);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, Scheduler, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

// ---- Fiber mode only ------------------------------------------------------------

class CountingPacket : public CompletionPacket {
 public:
  void run() override { order = sequence->fetch_add(1) + 1; }
  const char* describe() const override { return "test packet"; }
  std::atomic<int>* sequence = nullptr;
  int order = 0;
};

TEST(FiberScheduler, YieldedFiberRunsAfterTheCompletionsQueuedAheadOfIt) {
  // The low-priority port runs one packet at a time, so the order is exact.
  run_in_package(TaskMode::Fiber, [] {
    TaskGroup group(1);
    std::atomic<int> sequence{0};
    CountingPacket packets[5];
    int resumed_at = 0;
    group.spawn([&] {
      thr_set_low_priority(1);
      thr_yield();  // now on the low-priority side
      for (auto& p : packets) {
        p.sequence = &sequence;
        g_low_priority_port.post(&p, 1, 0);
      }
      thr_yield();
      resumed_at = sequence.fetch_add(1) + 1;
      thr_set_low_priority(0);
    });
    group.wait();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(packets[i].order, i + 1);
    EXPECT_EQ(resumed_at, 6);
  });
}

TEST(FiberScheduler, FibersMoveBetweenWorkersAndKeepTheirRecord) {
  run_in_package(TaskMode::Fiber, [] {
    constexpr int N = 6;
    TaskGroup group(N);
    std::atomic<int> mismatches{0};
    for (int i = 0; i < N; ++i) {
      group.spawn([&] {
        ThreadRecord* self = thr_current();
        for (int k = 0; k < 2000; ++k) {
          thr_yield();
          if (thr_current() != self) mismatches.fetch_add(1);
        }
      });
    }
    group.wait();
    EXPECT_EQ(mismatches.load(), 0);
  });
}

TEST(FiberScheduler, FinishedFiberStaysParkedAndKeepsItsId) {
  run_in_package(TaskMode::Fiber, [] {
    TaskGroup group(1);
    ThreadRecord* record = group.spawn([] {});
    group.wait();
    yield_until([&] { return record->awaited_reasons() == WAKE_RUN; });
    EXPECT_EQ(thr_record_by_id(record->id()), record);
  });
}

}  // namespace
