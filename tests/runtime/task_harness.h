// Helpers for the scheduler and lock tests: running a body inside the task package in a
// chosen mode, creating test tasks and waiting for them with the package's own locks.
// Every wait here is timed (common/wait_test_support.h): a task that never arrives fails
// the test with the name of what was awaited instead of holding the shard until CTest's
// time-out. A test task runs in a recovery frame of its own, so a fatal stop (or an
// exception) that ends it fails the test and its group still ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/fatal_stop_test_hook.h"
#include "common/wait_test_support.h"
#include "runtime/fatal_error.h"
#include "runtime/queue_lock.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"

enum class TaskMode { Fiber, Thread };

inline std::string task_mode_name(const testing::TestParamInfo<TaskMode>& info) {
  return info.param == TaskMode::Fiber ? "Fiber" : "Thread";
}

inline constexpr uint32_t TEST_WORKERS = 4;

// Runs `body` on the calling thread as an operating-system task of the package, with new
// tasks created in `mode`. A fatal stop of the body (it has no recovery frame) fails the
// test and ends the body; the calling thread leaves the package as after a return.
inline void run_in_package(TaskMode mode, const std::function<void()>& body) {
  test_thr_force_mode(mode == TaskMode::Fiber);
  thr_start_scheduler(TEST_WORKERS, TEST_WORKERS,
                      [](void* b) {
                        try {
                          (*static_cast<const std::function<void()>*>(b))();
                        } catch (const rowan_test::TestFatalStop& stop) {
                          ADD_FAILURE() << stop.what();
                        }
                      },
                      const_cast<std::function<void()>*>(&body));
}

// Counts arrivals; wait() returns once `count` tasks arrived, or fails the test naming
// what it waited for once the test wait limit passed.
class Latch {
 public:
  explicit Latch(int count) : remaining_(count) {}
  void arrive() {
    lock_acquire(&lock_);
    if (--remaining_ == 0) cond_broadcast_if_waiting(&cond_);
    lock_release(&lock_);
  }
  // True once every arrival came; false (and a failure naming `what`) when the limit passed.
  bool wait(const char* what = "the arrivals of test tasks") {
    const uint32_t limit = rowan_test::wait_limit_ms();
    const uint32_t deadline = thr_tick() + limit;
    lock_acquire(&lock_);
    while (remaining_ > 0) {
      if (cond_timed_wait(&cond_, &lock_, deadline) == 0 && remaining_ > 0) {
        const int missing = remaining_;
        lock_release(&lock_);
        ADD_FAILURE() << "waited " << limit / 1000 << " s for " << what << ": " << missing << " still missing";
        return false;
      }
    }
    lock_release(&lock_);
    return true;
  }

 private:
  QueueLock lock_;
  CondList cond_;
  int remaining_;  // guarded by lock_
};

struct TestTask : TaskContext {
  std::function<void()> body;
  Latch* done = nullptr;
};

// Runs a test task's body in a recovery frame of its own: a fatal stop that unwinds it, or
// an exception that leaves it, fails the test, where it would otherwise end the task
// without a word (and leave its group waiting). A body that expects a fatal stop catches it
// in its own frame first.
inline void run_test_task_body(const std::function<void()>& body) {
  TaskContext* task = thr_current_task();
  void* outer = task->recovery_frame;
  int marker = 0;
  task->recovery_frame = &marker;
  int code = 0;
  try {
    code = fatal_run_in_recovery_frame(body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "an exception ended a test task: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "an exception ended a test task";
  }
  task->recovery_frame = outer;
  if (code != 0) {
    ADD_FAILURE() << "a fatal stop ended a test task (server state " << g_server_state.load() << ")";
  }
}

// Owns the test tasks of one test; spawn() starts one with thr_create in the current mode.
class TaskGroup {
 public:
  explicit TaskGroup(int count) : latch_(std::make_unique<Latch>(count)) {}
  // A group whose wait failed leaves its tasks and latch behind, never freed: a task still
  // running (or woken later) then finds its context and latch as they were.
  ~TaskGroup() {
    if (abandoned_) {
      for (auto& t : tasks_) static_cast<void>(t.release());
      static_cast<void>(latch_.release());
    }
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ThreadRecord* spawn(std::function<void()> body) {
    return thr_create(
        [](void* value) {
          auto* t = static_cast<TestTask*>(static_cast<TaskContext*>(value));
          t->record = thr_current();
          run_test_task_body(t->body);
          t->done->arrive();
        },
        add(std::move(body)), 0);
  }
  // A task whose body runs under the task package's own outermost frame only, for the
  // tests of that frame: a fatal unwind ends the task there, without arriving.
  ThreadRecord* spawn_unframed(std::function<void()> body) {
    return thr_create(
        [](void* value) {
          auto* t = static_cast<TestTask*>(static_cast<TaskContext*>(value));
          t->record = thr_current();
          t->body();
          t->done->arrive();
        },
        add(std::move(body)), 0);
  }
  // Waits for every task to end; a failure names `what` when they do not within the limit.
  bool wait(const char* what = "the test tasks to end") {
    if (latch_->wait(what)) return true;
    abandoned_ = true;
    return false;
  }

 private:
  TaskContext* add(std::function<void()> body) {
    auto task = std::make_unique<TestTask>();
    task->body = std::move(body);
    task->done = latch_.get();
    TestTask* raw = task.get();
    tasks_.push_back(std::move(task));
    return static_cast<TaskContext*>(raw);
  }

  std::unique_ptr<Latch> latch_;
  std::vector<std::unique_ptr<TestTask>> tasks_;
  bool abandoned_ = false;
};

// Runs `body` on one test task of the package, created in `mode` (the package's first task,
// the calling thread, has no task record of its own), and returns when it has ended.
inline void run_in_one_task(TaskMode mode, const std::function<void()>& body) {
  run_in_package(mode, [&] {
    TaskGroup group(1);
    group.spawn(body);
    group.wait();
  });
}

// Yields the current task until `condition` holds (polling without a wait reason): true
// then; false, with a failure naming `what`, when the test wait limit passed first.
template <class Condition>
bool yield_until(Condition condition, const char* what = "a condition of the test") {
  const uint32_t limit = rowan_test::wait_limit_ms();
  const uint32_t start = thr_tick();
  while (!condition()) {
    if (thr_tick() - start > limit) {
      ADD_FAILURE() << "waited " << limit / 1000 << " s for " << what;
      return false;
    }
    thr_yield();
  }
  return true;
}

// yield_until with the name of what the test waits for first.
template <class Condition>
bool wait_for(const char* what, Condition condition) {
  return yield_until(condition, what);
}
