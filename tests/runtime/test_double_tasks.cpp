// Helpers that run error-model tests inside tasks and give the running task an object name.
#include <gtest/gtest.h>

#include "test_double_tasks.h"

#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "task_harness.h"

#include <cstring>

// Runs test bodies as the single task of a group, and changes the object name, error state and
// recovery frame that fatal and error code finds on the current task. The name and frame helpers
// also cope with having no current task.
void test_set_object_name(const char* name) {
  TaskContext* task = thr_current_task();
  if (task == nullptr) return;
  mem_free(const_cast<InternedName*>(task->object_name));
  task->object_name = nullptr;
  if (name != nullptr) {
    auto len = static_cast<uint32_t>(std::strlen(name));
    task->object_name = InternedName::create(name, len, len);
  }
}

void test_reset_error_state() {
  ErrorState* s = err_current_state();
  // Must come before the reset, which would overwrite the state's record of its saved copies.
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
  // Putting the outer frame back lets calls nest and drops the pointer to marker before it goes
  // out of scope.
  task->recovery_frame = outer;
  return code;
}
