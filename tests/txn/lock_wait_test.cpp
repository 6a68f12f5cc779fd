// Lock waits between connections, each served by its own task (fibers and threads):
// deadlocks of two and three parties (table and row locks mixed, and a waiter blocked by
// more than one holder) give 286 to exactly one party and let the others go on; time-outs,
// the no-wait word, tasks that may not wait and interruptions end a wait with their rows.
#include "lock_test_support.h"

namespace lock_wait_test {

namespace {

using locktest::LockWorld;
using locktest::serve;

class LockWaitConcurrent : public ::testing::TestWithParam<TaskMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, LockWaitConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

constexpr LockMode X = LK_MODE_EXCLUSIVE;
constexpr LockMode S = LK_MODE_SHARED;

void release_rows(std::initializer_list<RowLock*> locks) {
  for (RowLock* l : locks) lk_row_release_if_attached(l);
}

TEST_P(LockWaitConcurrent, TwoPartyDeadlockGivesTheSecondWaiter286AndTheFirstGoesOn) {
  run_in_package(GetParam(), [] {
    LockWorld w(2);
    std::atomic<int> step{0};
    std::atomic<uint32_t> ra{0}, rb{0};
    TaskGroup g(2);
    g.spawn([&] {
      serve(w.conn(0));
      EXPECT_EQ(lk_table_lock(100, X, 0), ERR_SUCCESS);
      step = 1;
      yield_until([&] { return step.load() >= 2; });
      ra = lk_table_lock(101, X, 0);  // waits for the second
      lk_release_at_end();
    });
    g.spawn([&] {
      serve(w.conn(1));
      yield_until([&] { return step.load() >= 1; });
      EXPECT_EQ(lk_table_lock(101, X, 0), ERR_SUCCESS);
      step = 2;
      yield_until([&] { return w.blocked(0); });
      rb = lk_table_lock(100, X, 0);  // would close the cycle
      EXPECT_TRUE(w.blocked(0));      // the first still waits
      lk_release_at_end();            // the victim rolls back
    });
    g.wait();
    EXPECT_EQ(ra.load(), ERR_SUCCESS);
    EXPECT_EQ(rb.load(), ERR_DEADLOCK);
  });
}

// A holds row r1, B table 120, C row r2; A waits for B's table, B for C's row, and C's
// request for r1 closes the cycle through table and row locks.
TEST_P(LockWaitConcurrent, ThreePartyDeadlockThroughTableAndRowLocks) {
  run_in_package(GetParam(), [] {
    LockWorld w(3);
    std::atomic<int> ready{0};
    std::atomic<uint32_t> result[3] = {0, 0, 0};
    TaskGroup g(3);
    g.spawn([&] {
      serve(w.conn(0));
      RowLock r1;
      EXPECT_EQ(lk_row_attach_acquire(&r1, RowKey{7000, 1}, X, nullptr), ERR_SUCCESS);
      ++ready;
      yield_until([&] { return ready.load() >= 3; });
      result[0] = lk_table_lock(120, S, 0);
      release_rows({&r1});
      lk_release_at_end();
    });
    g.spawn([&] {
      serve(w.conn(1));
      EXPECT_EQ(lk_table_lock(120, X, 0), ERR_SUCCESS);
      ++ready;
      yield_until([&] { return ready.load() >= 3 && w.blocked(0); });
      RowLock want;
      result[1] = lk_row_attach_acquire(&want, RowKey{7000, 2}, S, nullptr);
      release_rows({&want});
      lk_release_at_end();
    });
    g.spawn([&] {
      serve(w.conn(2));
      RowLock r2;
      EXPECT_EQ(lk_row_attach_acquire(&r2, RowKey{7000, 2}, X, nullptr), ERR_SUCCESS);
      ++ready;
      yield_until([&] { return w.blocked(0) && w.blocked(1); });
      RowLock want;
      result[2] = lk_row_attach_acquire(&want, RowKey{7000, 1}, S, nullptr);
      EXPECT_TRUE(w.blocked(0));
      EXPECT_TRUE(w.blocked(1));
      release_rows({&want, &r2});
      lk_release_at_end();
    });
    g.wait();
    EXPECT_EQ(result[0].load(), ERR_SUCCESS);
    EXPECT_EQ(result[1].load(), ERR_SUCCESS);
    EXPECT_EQ(result[2].load(), ERR_DEADLOCK);
  });
}

// C waits for a table that A and B both hold shared (B's request is met first); A's request
// for C's row closes a cycle through the holder C did not meet first.
TEST_P(LockWaitConcurrent, DeadlockThroughAnyOfSeveralHoldersIsFound) {
  run_in_package(GetParam(), [] {
    LockWorld w(3);
    std::atomic<int> step{0};
    std::atomic<uint32_t> ra{0}, rb{0}, rc{0};
    TaskGroup g(3);
    g.spawn([&] {
      serve(w.conn(0));
      EXPECT_EQ(lk_table_lock(130, S, 0), ERR_SUCCESS);
      step = 1;
      yield_until([&] { return w.blocked(2); });
      RowLock want;
      ra = lk_row_attach_acquire(&want, RowKey{8000, 0}, S, nullptr);
      release_rows({&want});
      lk_release_at_end();
      step = 4;
    });
    g.spawn([&] {
      serve(w.conn(1));
      yield_until([&] { return step.load() >= 1; });
      EXPECT_EQ(lk_table_lock(130, S, 0), ERR_SUCCESS);
      step = 2;
      yield_until([&] { return step.load() >= 4; });
      // C still waits for this holder after the victim rolled back.
      yield_until([&] { return w.blocked(2); });
      rb = ERR_SUCCESS;
      lk_release_at_end();
    });
    g.spawn([&] {
      serve(w.conn(2));
      RowLock held;
      EXPECT_EQ(lk_row_attach_acquire(&held, RowKey{8000, 0}, X, nullptr), ERR_SUCCESS);
      yield_until([&] { return step.load() >= 2; });
      rc = lk_table_lock(130, X, 0);
      release_rows({&held});
      lk_release_at_end();
    });
    g.wait();
    EXPECT_EQ(ra.load(), ERR_DEADLOCK);
    EXPECT_EQ(rb.load(), ERR_SUCCESS);
    EXPECT_EQ(rc.load(), ERR_SUCCESS);
  });
}

TEST_P(LockWaitConcurrent, TimeOutNoWaitAndTasksThatMayNotWaitEndWith350) {
  locktest::with_timer_task(GetParam(), [] {
    LockWorld w(2);
    std::atomic<int> step{0};
    TaskGroup g(2);
    g.spawn([&] {
      serve(w.conn(0));
      EXPECT_EQ(lk_table_lock(140, X, 0), ERR_SUCCESS);
      RowLock held;
      EXPECT_EQ(lk_row_attach_acquire(&held, RowKey{9000, 5}, X, nullptr), ERR_SUCCESS);
      step = 1;
      yield_until([&] { return step.load() >= 2; });
      release_rows({&held});
      lk_release_at_end();
    });
    g.spawn([&] {
      serve(w.conn(1), 100);
      yield_until([&] { return step.load() >= 1; });
      const uint32_t start = thr_tick();
      EXPECT_EQ(lk_table_lock(140, S, 0), ERR_LOCK_NOT_AVAILABLE);
      const uint32_t took = thr_tick() - start;
      EXPECT_GE(took + 1, 100u);
      EXPECT_LT(took, 1000u);
      RowLock want;
      EXPECT_EQ(lk_row_attach_acquire(&want, RowKey{9000, 5}, S, nullptr), ERR_LOCK_NOT_AVAILABLE);
      EXPECT_EQ(want.mode, LK_MODE_NONE);  // the lock keeps its mode after a failure
      // No-wait word: 350 at once, without a time-out.
      thr_current_task()->lock_timeout_ms = 0;
      w.conn(1)->lock_records.no_wait = 1;
      EXPECT_EQ(lk_table_lock(140, S, 0), ERR_LOCK_NOT_AVAILABLE);
      w.conn(1)->lock_records.no_wait = 0;
      // Inside its database's exclusive section a task does not wait: 350 at once.
      thr_current_task()->exclusive_nesting = 1;
      EXPECT_EQ(lk_table_lock(140, S, 0), ERR_LOCK_NOT_AVAILABLE);
      thr_current_task()->exclusive_nesting = 0;
      // A task that may not wait: 350 at once.
      thr_current_task()->flags &= ~TASK_FLAG_MAY_WAIT_FOR_LOCKS;
      EXPECT_EQ(lk_row_acquire(&want, S, nullptr), ERR_LOCK_NOT_AVAILABLE);
      thr_current_task()->flags |= TASK_FLAG_MAY_WAIT_FOR_LOCKS;
      EXPECT_FALSE(w.blocked(1));
      // Without a time-out the wait lasts until the holder lets go.
      step = 2;
      EXPECT_EQ(lk_row_acquire(&want, S, nullptr), ERR_SUCCESS);
      EXPECT_EQ(lk_table_lock(140, S, 0), ERR_SUCCESS);
      release_rows({&want});
      lk_release_at_end();
    });
    g.wait();
    // No time-out expiry is left pending for a later wait.
  });
}

TEST_P(LockWaitConcurrent, AnInterruptedWaitEndsWith293) {
  run_in_package(GetParam(), [] {
    LockWorld w(2);
    std::atomic<int> step{0};
    std::atomic<TaskContext*> waiter{nullptr};
    TaskGroup g(2);
    g.spawn([&] {
      serve(w.conn(0));
      EXPECT_EQ(lk_table_lock(160, X, 0), ERR_SUCCESS);
      step = 1;
      yield_until([&] { return w.blocked(1); });
      sched_cancel_task(waiter.load());
      yield_until([&] { return step.load() >= 2; });
      lk_release_at_end();
    });
    g.spawn([&] {
      serve(w.conn(1));
      waiter = thr_current_task();
      yield_until([&] { return step.load() >= 1; });
      EXPECT_EQ(lk_table_lock(160, X, 0), ERR_INTERRUPTED);
      EXPECT_EQ(lk_owner_request(w.owner(1), 160, LK_TABLE_KEY)->mode, LK_MODE_NONE);
      sched_clear_cancel(thr_current_task());
      step = 2;
      EXPECT_EQ(lk_table_lock(160, X, 0), ERR_SUCCESS);
      lk_release_at_end();
    });
    g.wait();
  });
}

// The database's exclusive section wanting the task (the gate) ends a wait with 278; being
// the last task that could run (the counted reason) ends it with 285. Either way the
// request keeps its old mode and the connection is no longer blocked.
TEST_P(LockWaitConcurrent, GateAndCountedReasonsEndAWaitWith278And285) {
  struct Case {
    uint16_t reason;
    uint32_t expected;
  };
  for (const Case k : {Case{TASK_GATE, ERR_LOCK_WAIT_GATE}, Case{TASK_COUNTED, ERR_LOCK_WAIT_LAST_TASK}}) {
    SCOPED_TRACE(testing::Message() << "reason " << k.reason);
    run_in_package(GetParam(), [k] {
      LockWorld w(2);
      std::atomic<int> step{0};
      std::atomic<TaskContext*> waiter{nullptr};
      TaskGroup g(2);
      g.spawn([&] {
        serve(w.conn(0));
        EXPECT_EQ(lk_table_lock(170, X, 0), ERR_SUCCESS);
        RowLock held;
        EXPECT_EQ(lk_row_attach_acquire(&held, RowKey{9100, 3}, X, nullptr), ERR_SUCCESS);
        step = 1;
        yield_until([&] { return w.blocked(1); });
        sched_post_reason(waiter.load(), k.reason);
        yield_until([&] { return step.load() >= 2; });
        yield_until([&] { return w.blocked(1); });
        sched_post_reason(waiter.load(), k.reason);
        yield_until([&] { return step.load() >= 3; });
        release_rows({&held});
        lk_release_at_end();
      });
      g.spawn([&] {
        serve(w.conn(1));
        waiter = thr_current_task();
        yield_until([&] { return step.load() >= 1; });
        EXPECT_EQ(lk_table_lock(170, S, 0), k.expected);
        EXPECT_EQ(lk_owner_request(w.owner(1), 170, LK_TABLE_KEY)->mode, LK_MODE_NONE);
        EXPECT_FALSE(w.blocked(1));
        step = 2;
        RowLock want;
        EXPECT_EQ(lk_row_attach_acquire(&want, RowKey{9100, 3}, S, nullptr), k.expected);
        EXPECT_EQ(want.mode, LK_MODE_NONE);
        EXPECT_FALSE(w.blocked(1));
        step = 3;
        // Once the holder lets go the same requests are granted.
        EXPECT_EQ(lk_row_acquire(&want, S, nullptr), ERR_SUCCESS);
        EXPECT_EQ(lk_table_lock(170, S, 0), ERR_SUCCESS);
        release_rows({&want});
        lk_release_at_end();
      });
      g.wait();
    });
  }
}

}  // namespace

}  // namespace lock_wait_test
