// Test support for the error-model tests: runs work inside a task of the package with a
// recovery frame, and sets the current object name (until tasks carry interned names).
#include "test_double_tasks.h"

#include <gtest/gtest.h>

#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "task_harness.h"

namespace {
thread_local const char* t_object_name = nullptr;
}  // namespace

const char* err_current_object_name() { return t_object_name; }

int test_run_in_recovery_frame(const std::function<void()>& work) {
  int code = 0;
  const char* name = t_object_name;
  ErrorState before = *err_current_state();  // the caller's state goes into the task
  before.link = nullptr;
  ErrorState after{};
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup group(1);
    group.spawn([&] {
      TaskContext* task = thr_current_task();
      *err_current_state() = before;
      void* outer = task->recovery_frame;
      int frame_marker = 0;
      task->recovery_frame = &frame_marker;
      code = fatal_run_in_recovery_frame([&] {
        t_object_name = name;
        work();
      });
      task->recovery_frame = outer;
      after = *err_current_state();  // the task's state, for the caller to inspect
      after.link = nullptr;
    });
    group.wait();
  });
  *err_current_state() = after;
  return code;
}

void test_set_object_name(const char* name) { t_object_name = name; }

void test_reset_error_state() {
  ErrorState* s = err_current_state();
  err_free_saved(s);
  *s = ErrorState{};
}
