// Test double for the task module's services used by the error model, until the task
// module is linked in: one error state, object name and recovery-frame depth per thread.
#include "test_double_tasks.h"

#include "runtime/error_state.h"
#include "runtime/fatal_error.h"

namespace {
thread_local ErrorState t_state;
thread_local const char* t_object_name = nullptr;
thread_local int t_frames = 0;
}  // namespace

ErrorState* err_current_state() { return &t_state; }
const char* err_current_object_name() { return t_object_name; }

void sched_unwind_current_task(int code) {
  if (t_frames > 0) throw FatalUnwind(code);
}

int test_run_in_recovery_frame(const std::function<void()>& work) {
  ++t_frames;
  int code = fatal_run_in_recovery_frame(work);
  --t_frames;
  return code;
}

void test_set_object_name(const char* name) { t_object_name = name; }

void test_reset_error_state() {
  err_free_saved(&t_state);
  t_state = ErrorState{};
}
