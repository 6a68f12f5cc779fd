// Test support for the error-model tests: runs work inside a task of the package with a
// recovery frame, and sets the current object name (until tasks carry interned names).
#include "test_double_tasks.h"

#include <gtest/gtest.h>

#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "task_harness.h"

#include <cstring>

namespace {
thread_local const char* t_object_name = nullptr;
}  // namespace


int test_run_in_recovery_frame(const std::function<void()>& work) {
  int code = 0;
  const char* name = t_object_name;
  ErrorState before = *err_current_state();  // the caller's state goes into the task
  before.link = nullptr;
  ErrorState after{};
  InternedName* object = nullptr;
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup group(1);
    group.spawn([&] {
      TaskContext* task = thr_current_task();
      *err_current_state() = before;
      void* outer = task->recovery_frame;
      int frame_marker = 0;
      task->recovery_frame = &frame_marker;
      code = fatal_run_in_recovery_frame([&] {
        if (name != nullptr) {
          auto len = static_cast<uint32_t>(std::strlen(name));
          object = InternedName::create(name, len, len);
          task->object_name = object;
        }
        work();
      });
      task->recovery_frame = outer;
      task->object_name = nullptr;
      after = *err_current_state();  // the task's state, for the caller to inspect
      after.link = nullptr;
    });
    group.wait();
  });
  *err_current_state() = after;
  mem_free(object);
  return code;
}

void test_set_object_name(const char* name) { t_object_name = name; }

void test_reset_error_state() {
  ErrorState* s = err_current_state();
  err_free_saved(s);
  *s = ErrorState{};
}
