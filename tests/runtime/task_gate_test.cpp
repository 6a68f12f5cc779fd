// Exclusive sections of a database and of the server: other tasks of the database stop at
// their yield points and give up their run locks when blocked; nesting; deferred gate
// waits; the storage provider's notifications; the fatal unwind; in both task modes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "catalog/database.h"
#include "runtime/fatal_error.h"
#include "runtime/task.h"
#include "runtime/task_gate.h"
#include "runtime/task_registry.h"
#include "runtime/task_wait.h"
#include "task_harness.h"
#include "test_double_connection.h"
#include "test_double_tasks.h"
#include "test_doubles.h"

namespace {

// Task numbers are never reused, so the test database has run locks for all of them.
constexpr uint32_t RUN_LOCKS = 4096;

// Owns a test database for one scope. The tasks using it have to leave it before the scope ends,
// which is why the tests wait for their group or clear the database first.
struct GatedDatabase {
  explicit GatedDatabase(uint32_t run_locks = RUN_LOCKS, uint32_t state = 0) : db(test_db_create(4000, false)) {
    test_db_set_gate_state(db, run_locks, state);
  }
  ~GatedDatabase() { test_db_destroy(db); }
  ExclusiveGate* gate() const { return db_exclusive_gate(db); }
  Database* db;
};

// A task body that runs registered, and leaves its database and the registry at the end.
std::function<void()> registered(std::function<void()> body) {
  // A failed ASSERT returns only from body, so the steps after it still run. Sections left open
  // are closed first, then the database is given up, and the task is unregistered last; otherwise
  // one failed check could leave other tasks waiting for a section that has no one to end it.
  return [body = std::move(body)] {
    TaskContext* self = thr_current_task();
    sched_task_init(self);
    body();
    while (self->exclusive_nesting != 0) sched_leave_engine(self);
    sched_clear_database(self);
    sched_task_unregister();
  };
}

// Tells a test that another task has really blocked on the semaphore. The queue is changed by
// other tasks, so it is read under its lock.
bool queued(TaskSemaphore* sem) {
  QueueLockGuard g(&sem->lock);
  return !sched_queue_is_empty(&sem->queue);
}

uint32_t tasks_in_gates() {
  // The counter is shared by the whole server, so it is read under the server mutex.
  sched_server_mutex_acquire();
  const uint32_t n = g_tasks_in_gates;
  sched_server_mutex_release();
  return n;
}

class TaskGateConcurrent : public ::testing::TestWithParam<TaskMode> {};

TEST_P(TaskGateConcurrent, SectionStopsOtherTasksAtTheirYieldPointsUntilTheLastLeave) {
  run_in_package(GetParam(), [] {
    GatedDatabase d;
    std::atomic<long> progress{0};
    std::atomic<bool> stop{false};
    TaskGroup group(2);
    group.spawn(registered([&] {
      ASSERT_EQ(sched_set_database(thr_current_task(), d.db), 1);
      // The counter moves on only as long as sched_yield returns, so a standing counter means that
      // this task is stopped at its yield point.
      while (!stop.load()) {
        ++progress;
        EXPECT_EQ(sched_yield(1), 0);
      }
    }));
    group.spawn(registered([&] {
      TaskContext* self = thr_current_task();
      ASSERT_EQ(sched_set_database(self, d.db), 1);
      // Makes sure that the other task is running and yielding before the section is asked for.
      yield_until([&] { return progress.load() > 100; });
      EXPECT_EQ(sched_enter_engine(self, 0, 0), 1u);
      EXPECT_EQ(d.gate()->holder.load(), self);
      // Read after the entry was granted, when the other task is already stopped. An increase from
      // here on would mean that it ran inside the section.
      const long at_entry = progress.load();
      thr_sleep(60);
      EXPECT_EQ(progress.load(), at_entry);
      // Entering and leaving both return the nesting depth that results, here 2, then 1, then 0.
      // Only the leave that reaches 0 opens the gate.
      EXPECT_EQ(sched_enter_engine(self, 0, 0), 2u);
      EXPECT_EQ(sched_leave_engine(self), 1u);
      thr_sleep(30);
      EXPECT_EQ(progress.load(), at_entry) << "one leave of two let the other task go";
      EXPECT_TRUE(d.gate()->is_held());
      EXPECT_EQ(sched_leave_engine(self), 0u);
      EXPECT_FALSE(d.gate()->is_held());
      yield_until([&] { return progress.load() > at_entry + 10; });
      stop = true;
    }));
    group.wait();
    EXPECT_EQ(tasks_in_gates(), 0u);
  });
}

TEST_P(TaskGateConcurrent, BlockedTaskGivesUpItsRunLockAndGoesOnOnlyAfterTheSection) {
  run_in_package(GetParam(), [] {
    GatedDatabase d;
    TaskSemaphore sem;
    // -1 means that the wait has not returned yet. It later becomes 1 when the post was taken; an
    // interrupted wait would give 0.
    std::atomic<int> result{-1};
    TaskGroup group(2);
    group.spawn(registered([&] {
      ASSERT_EQ(sched_set_database(thr_current_task(), d.db), 1);
      result = sched_sem_wait(&sem);
    }));
    group.spawn(registered([&] {
      TaskContext* self = thr_current_task();
      ASSERT_EQ(sched_set_database(self, d.db), 1);
      // The entry has to meet a task that is already blocked, or the test would not show that
      // blocking gives up the run lock.
      yield_until([&] { return queued(&sem); });
      // Would never return if the blocked task kept its run lock.
      EXPECT_EQ(sched_enter_engine(self, 0, 0), 1u);
      // The post makes the waiter runnable, but it still has to get its run lock back, which the
      // section holds until it ends.
      sched_sem_post(&sem);
      thr_sleep(50);
      EXPECT_EQ(result.load(), -1) << "the woken task ran inside another task's section";
      EXPECT_EQ(sched_leave_engine(self), 0u);
      yield_until([&] { return result.load() != -1; });
    }));
    group.wait();
    EXPECT_EQ(result.load(), 1);
    // The count is back at 0 because the waiter used up the post.
    EXPECT_EQ(sem.count, 0u);
  });
}

TEST_P(TaskGateConcurrent, DeferredGateWaitsAnswerTheGateWhenTheHolderAsks) {
  run_in_package(GetParam(), [] {
    GatedDatabase d;
    TaskSemaphore sem;
    std::atomic<int> wait_result{-1};
    std::atomic<bool> resumed{false};
    TaskGroup group(2);
    group.spawn(registered([&] {
      TaskContext* self = thr_current_task();
      ASSERT_EQ(sched_set_database(self, d.db), 1);
      // From here the gate no longer stops this task inside a wait. The wait returns 0 instead,
      // and the task gives way at a point of its own choosing, in sched_resume_gate_waits.
      sched_defer_gate_waits(self);
      wait_result = sched_sem_wait(&sem);  // interrupted by the gate
      // Still holding its run lock: the section has not been granted yet.
      sched_resume_gate_waits(self);       // gives way until the section ends
      resumed = true;
    }));
    group.spawn(registered([&] {
      TaskContext* self = thr_current_task();
      ASSERT_EQ(sched_set_database(self, d.db), 1);
      yield_until([&] { return queued(&sem); });
      EXPECT_EQ(sched_enter_engine(self, 0, 1), 1u);
      // The entry is granted only after the waiter has given up its run lock, and by then it has
      // already stored the 0 of its interrupted wait.
      EXPECT_EQ(wait_result.load(), 0);
      thr_sleep(30);
      EXPECT_FALSE(resumed.load());
      sched_leave_engine(self);
    }));
    group.wait();
    EXPECT_TRUE(resumed.load());
    // Nobody posted the semaphore, so the interrupted wait must have taken its own entry out of
    // the queue.
    EXPECT_TRUE(sched_queue_is_empty(&sem.queue));
  });
}

TEST_P(TaskGateConcurrent, ServerSectionWaitsForDatabaseSectionsAndSharedUsers) {
  run_in_package(GetParam(), [] {
    // The variable step orders the four tasks: 1 when the shared user is in, 2 when the database
    // section is held, 3 when the server-wide entry is about to be asked for, 4 when the late task
    // has seen that it was not granted, and 5 when the server-wide section may end.
    GatedDatabase d0, d1;
    // The databases are put at positions 0 and 3, not side by side, and the checks on both gates
    // show that the server-wide entry reaches each of them.
    test_db_list_set(0, d0.db);
    test_db_list_set(3, d1.db);
    std::atomic<int> step{0};
    std::atomic<bool> server_in{false}, server_out{false}, late_in{false};
    TaskGroup group(4);
    group.spawn(registered([&] {  // shared user
      TaskContext* self = thr_current_task();
      // Entered twice, so it takes two leaves; the pause between them leaves a time in which one
      // of the two uses is still open.
      sched_enter_shared(self);
      sched_enter_shared(self);
      step = 1;
      yield_until([&] { return step.load() == 3; });
      sched_leave_shared(self);
      thr_sleep(20);
      sched_leave_shared(self);
    }));
    group.spawn(registered([&] {  // database section
      TaskContext* self = thr_current_task();
      yield_until([&] { return step.load() == 1; });
      ASSERT_EQ(sched_set_database(self, d1.db), 1);
      sched_enter_engine(self, 0, 0);
      step = 2;
      yield_until([&] { return step.load() == 4; });
      sched_leave_engine(self);
    }));
    group.spawn(registered([&] {  // server-wide section
      TaskContext* self = thr_current_task();
      yield_until([&] { return step.load() == 2; });
      step = 3;
      sched_enter_server_exclusive(self);
      sched_enter_server_exclusive(self);
      server_in = true;
      EXPECT_EQ(d0.gate()->holder.load(), self);
      EXPECT_EQ(d1.gate()->holder.load(), self);
      // Two server-wide entries show as a single level here, yet the first leave below keeps the
      // gates held. exclusive_nesting alone therefore does not tell how many server-wide leaves
      // are due.
      EXPECT_EQ(self->exclusive_nesting, 1u);
      yield_until([&] { return step.load() == 5; });
      thr_sleep(30);
      EXPECT_FALSE(late_in.load());
      sched_leave_server_exclusive(self);
      EXPECT_TRUE(d0.gate()->is_held());
      // Set before the last leave, because the late task may run as soon as that leave opens the
      // gates and then checks this flag.
      server_out = true;
      sched_leave_server_exclusive(self);
      EXPECT_EQ(self->exclusive_nesting, 0u);
    }));
    group.spawn(registered([&] {  // a later database section
      TaskContext* self = thr_current_task();
      yield_until([&] { return step.load() == 3; });
      thr_sleep(30);
      // The database section ends only at step 4, so even with the shared user gone the
      // server-wide entry cannot have been granted yet.
      EXPECT_FALSE(server_in.load()) << "entered beside a shared user or a database section";
      step = 4;
      yield_until([&] { return server_in.load(); });
      step = 5;
      // The server-wide section holds every run lock: joining the database waits for it.
      ASSERT_EQ(sched_set_database(self, d0.db), 1);
      sched_enter_engine(self, 0, 0);
      late_in = true;
      EXPECT_TRUE(server_out.load());
      sched_leave_engine(self);
    }));
    group.wait();
    EXPECT_FALSE(d0.gate()->is_held());
    EXPECT_FALSE(d1.gate()->is_held());
    // Both counts are back at 0, so the tasks that joined a database have also left it.
    EXPECT_EQ(test_db_uses(d0.db), 0);
    EXPECT_EQ(test_db_uses(d1.db), 0);
    EXPECT_EQ(tasks_in_gates(), 0u);
    // The list must let go of the databases before d0 and d1 are destroyed at the end of this
    // scope.
    test_db_list_set(0, nullptr);
    test_db_list_set(3, nullptr);
  });
}

TEST_P(TaskGateConcurrent, FatalUnwindLeavesOneLevelPerUnwind) {
  run_in_package(GetParam(), [] {
    GatedDatabase d;
    std::atomic<bool> other_ran{false};
    std::atomic<bool> ready{false};
    TaskGroup group(2);
    group.spawn(registered([&] {
      TaskContext* self = thr_current_task();
      ASSERT_EQ(sched_set_database(self, d.db), 1);
      sched_enter_engine(self, 0, 0);
      sched_enter_engine(self, 0, 0);
      ready = true;
      // The unwind leaves the recovery frame with the code it was given, here 7, and takes
      // exclusive_nesting from 2 to 1. The section is therefore still held, and the other task
      // must stay out during the pause below.
      EXPECT_EQ(test_run_in_recovery_frame([] { sched_unwind_current_task(7); }), 7);
      EXPECT_EQ(self->exclusive_nesting, 1u);
      thr_sleep(30);
      EXPECT_FALSE(other_ran.load());
      EXPECT_EQ(test_run_in_recovery_frame([] { sched_unwind_current_task(8); }), 8);
      EXPECT_EQ(self->exclusive_nesting, 0u);
      EXPECT_FALSE(d.gate()->is_held());
      // The wrapper closes open sections when the task ends. Waiting here shows that it was the
      // second unwind, and not that cleanup, which let the other task in.
      yield_until([&] { return other_ran.load(); });
    }));
    group.spawn(registered([&] {
      // Joins only once the section is held (a task holding its run lock while it polls
      // without a yield point would keep the section out).
      yield_until([&] { return ready.load(); });
      ASSERT_EQ(sched_set_database(thr_current_task(), d.db), 1);
      sched_yield(0);
      other_ran = true;
    }));
    group.wait();
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, TaskGateConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

class TaskGate : public ::testing::TestWithParam<TaskMode> {};

TEST_P(TaskGate, OnlyStatesZeroToTwoAdmitTasks) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    group.spawn(registered([] {
      TaskContext* self = thr_current_task();
      struct Case {
        uint32_t state;
        int admitted;
      };
      for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 0}, Case{7, 0}}) {
        GatedDatabase d(RUN_LOCKS, c.state);
        EXPECT_EQ(sched_set_database(self, d.db), c.admitted) << "state " << c.state;
        // The run lock is looked up by task number. It has to be free after a refusal too, since a
        // refused task has no later call that would give it up.
        QueueLock* own = db_run_lock(d.db, self->task_number);
        if (c.admitted) {
          EXPECT_EQ(self->database, d.db);
          EXPECT_EQ(self->gate.load(), d.gate());
          EXPECT_FALSE(own->is_free());
          sched_clear_database(self);
        }
        EXPECT_EQ(self->database, nullptr);
        EXPECT_EQ(self->gate.load(), nullptr);
        EXPECT_TRUE(own->is_free()) << "state " << c.state;
        EXPECT_EQ(self->gate_flags & TASK_GATE_HOLDS_RUN_LOCK, 0u);
      }
      // A task number without a run lock would escape every section: refused.
      GatedDatabase small(0, 0);
      EXPECT_EQ(sched_set_database(self, small.db), 0);
      EXPECT_EQ(self->database, nullptr);
    }));
    group.wait();
  });
}

TEST_P(TaskGate, ProviderHearsOfTheLeaveOnlyWhenItAsked) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    group.spawn(registered([] {
      TaskContext* self = thr_current_task();
      struct Case {
        uint32_t enter_result;
        int enters, leaves;
      };
      // Once the provider asked, nested entries do not tell it again.
      for (const Case c : {Case{1, 1, 1}, Case{0, 2, 0}, Case{2, 2, 0}}) {
        GatedDatabase d;
        test_db_set_provider(d.db, true, c.enter_result);
        ASSERT_EQ(sched_set_database(self, d.db), 1);
        sched_enter_engine(self, 5, 0);
        sched_enter_engine(self, 5, 0);
        sched_leave_engine(self);
        // The inner leave is not passed on; the provider hears only of the one that ends the
        // section.
        EXPECT_EQ(test_db_provider_leaves(d.db), 0);
        sched_leave_engine(self);
        EXPECT_EQ(test_db_provider_enters(d.db), c.enters) << c.enter_result;
        EXPECT_EQ(test_db_provider_leaves(d.db), c.leaves) << c.enter_result;
        EXPECT_EQ(self->request_flags & TASK_PROVIDER_NOTIFIED, 0u);
        sched_clear_database(self);
      }
    }));
    group.wait();
  });
}

TEST_P(TaskGate, ReleasedSlotIsTakenBackByTheLastReacquire) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    group.spawn(registered([] {
      TaskContext* self = thr_current_task();
      GatedDatabase d;
      ASSERT_EQ(sched_set_database(self, d.db), 1);
      QueueLock* own = db_run_lock(d.db, self->task_number);
      // Releases are counted: after two of them the first reacquire changes nothing, and the
      // second takes the run lock again.
      sched_release_db_slot(self);
      sched_release_db_slot(self);
      EXPECT_TRUE(own->is_free());
      sched_reacquire_db_slot(self);
      EXPECT_TRUE(own->is_free());
      sched_reacquire_db_slot(self);
      EXPECT_FALSE(own->is_free());
      // A section entered with the slot let go gives the run lock back when it ends.
      sched_release_db_slot(self);
      // Entering takes the run lock although the slot is released, and leaving restores the
      // released state. One reacquire is therefore still due afterwards.
      sched_enter_engine(self, 0, 0);
      EXPECT_FALSE(own->is_free());
      sched_leave_engine(self);
      EXPECT_TRUE(own->is_free());
      sched_reacquire_db_slot(self);
      EXPECT_FALSE(own->is_free());
      sched_clear_database(self);
      EXPECT_TRUE(own->is_free());
    }));
    group.wait();
  });
}

TEST_P(TaskGate, AttachedTaskWorksInsideTheSectionOfTheConnectionsTask) {
  run_in_package(GetParam(), [] {
    GatedDatabase d;
    TestConnection connection;
    connection.db = d.db;
    std::atomic<bool> entered{false}, helper_done{false};
    TaskGroup group(2);
    group.spawn(registered([&] {
      TaskContext* self = thr_current_task();
      ASSERT_EQ(sched_set_database(self, d.db), 1);
      // Set before entered becomes true, since the helper's attach uses serving to find the task
      // whose section it joins.
      connection.serving = self;
      sched_enter_engine(self, 0, 0);
      entered = true;
      // The section has to last until the helper has detached, as the helper works without a run
      // lock of its own.
      yield_until([&] { return helper_done.load(); });
      sched_leave_engine(self);
    }));
    group.spawn(registered([&] {
      TaskContext* self = thr_current_task();
      yield_until([&] { return entered.load(); });
      sched_attach_connection(self, test_connection(&connection));
      // Inside the holder's section: no run lock to wait for, yield points pass.
      EXPECT_EQ(self->exclusive_nesting, 1u);
      EXPECT_EQ(self->database, d.db);
      EXPECT_EQ(self->connection, test_connection(&connection));
      EXPECT_EQ(sched_yield(0), 0);
      sched_detach_connection(self);
      EXPECT_EQ(self->exclusive_nesting, 0u);
      EXPECT_EQ(self->database, nullptr);
      EXPECT_EQ(self->connection, nullptr);
      EXPECT_TRUE(d.gate()->is_held()) << "the helper's detach must not end the holder's section";
      helper_done = true;
    }));
    group.wait();
    // The connection's options were applied once, by the helper's attach.
    EXPECT_EQ(connection.options_applied, 1);
    EXPECT_FALSE(d.gate()->is_held());
    // Without a section the attached task joins the database with its own run lock.
    TaskGroup plain(1);
    plain.spawn(registered([&] {
      TaskContext* self = thr_current_task();
      // With no serving task there is no section to join, so the attach takes the ordinary way
      // through this task's own run lock.
      connection.serving = nullptr;
      sched_attach_connection(self, test_connection(&connection));
      EXPECT_EQ(self->exclusive_nesting, 0u);
      EXPECT_FALSE(db_run_lock(d.db, self->task_number)->is_free());
      sched_detach_connection(self);
      EXPECT_TRUE(db_run_lock(d.db, self->task_number)->is_free());
    }));
    plain.wait();
  });
}

// A yield point reached on a thread that is no task's (a matcher in a tool, a library's
// thread) answers 0 even when the processor's give-away is due, which would otherwise go
// through the missing thread record.
TEST(SchedYieldOutsideTask, AnswersWithoutAThreadRecord) {
  // A plain std::thread is not started by the task system, so thr_current has no record for it.
  std::thread outside([] {
    ASSERT_EQ(thr_current(), nullptr);
    for (int report_cancel : {0, 1}) {
      // Moves the last yield two intervals into the past, which makes the give-away due. It is set
      // again in each round so that the first call cannot use it up for the second.
      g_last_yield_tick.store(thr_tick() - 2 * YIELD_INTERVAL_MS);
      EXPECT_EQ(sched_yield(report_cancel), 0);
    }
  });
  outside.join();
}

// Runs every test of the suite twice, once with tasks as fibers and once with tasks as threads.
INSTANTIATE_TEST_SUITE_P(Modes, TaskGate, ::testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

}  // namespace
