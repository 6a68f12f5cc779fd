// Test double of err_current_object_name until the task module answers it from the
// TaskContext's interned object name; and helpers that run error-model tests inside tasks.
#include <gtest/gtest.h>

#include "test_double_tasks.h"

#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "task_harness.h"

namespace {
thread_local const char* t_object_name = nullptr;
}  // namespace

const char* err_current_object_name() { return t_object_name; }

void test_set_object_name(const char* name) { t_object_name = name; }

void test_reset_error_state() {
  ErrorState* s = err_current_state();
  err_free_saved(s);
  *s = ErrorState{};
}

void test_run_in_task(const std::function<void()>& body) {
  run_in_package(TaskMode::Thread, [&body] {
    TaskGroup group(1);
    group.spawn(body);
    group.wait();
  });
}

int test_run_in_recovery_frame(const std::function<void()>& work) {
  TaskContext* task = thr_current_task();
  if (task == nullptr) return fatal_run_in_recovery_frame(work);  // no frame: not unwound
  void* outer = task->recovery_frame;
  int marker = 0;
  task->recovery_frame = &marker;
  int code = fatal_run_in_recovery_frame(work);
  task->recovery_frame = outer;
  return code;
}
