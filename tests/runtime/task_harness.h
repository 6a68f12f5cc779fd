// Helpers for the scheduler and lock tests: running a body inside the task package in a
// chosen mode, creating test tasks and waiting for them with the package's own locks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// tasks created in `mode`.
inline void run_in_package(TaskMode mode, const std::function<void()>& body) {
  test_thr_force_mode(mode == TaskMode::Fiber);
  thr_start_scheduler(TEST_WORKERS, TEST_WORKERS,
                      [](void* b) { (*static_cast<const std::function<void()>*>(b))(); },
                      const_cast<std::function<void()>*>(&body));
}

// Counts arrivals; wait() returns once `count` tasks arrived.
class Latch {
 public:
  explicit Latch(int count) : remaining_(count) {}
  void arrive() {
    lock_acquire(&lock_);
    if (--remaining_ == 0) cond_broadcast_if_waiting(&cond_);
    lock_release(&lock_);
  }
  void wait() {
    lock_acquire(&lock_);
    while (remaining_ > 0) cond_wait(&cond_, &lock_);
    lock_release(&lock_);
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

// Owns the test tasks of one test; spawn() starts one with thr_create in the current mode.
class TaskGroup {
 public:
  explicit TaskGroup(int count) : latch_(count) {}
  ThreadRecord* spawn(std::function<void()> body) {
    auto task = std::make_unique<TestTask>();
    task->body = std::move(body);
    task->done = &latch_;
    TestTask* raw = task.get();
    tasks_.push_back(std::move(task));
    return thr_create(
        [](void* value) {
          auto* t = static_cast<TestTask*>(static_cast<TaskContext*>(value));
          t->record = thr_current();
          t->body();
          t->done->arrive();
        },
        static_cast<TaskContext*>(raw), 0);
  }
  void wait() { latch_.wait(); }

 private:
  Latch latch_;
  std::vector<std::unique_ptr<TestTask>> tasks_;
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

// Yields the current task until `condition` holds (polling without a wait reason).
template <class Condition>
void yield_until(Condition condition) {
  while (!condition()) thr_yield();
}
