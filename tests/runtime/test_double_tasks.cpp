// Test double for the task module's services used by the error model that the task module
// does not offer yet: the current object name and the recovery frame (one per thread).
// The error state itself is the task module's (a per-thread state outside tasks).
#include "test_double_tasks.h"

#include "runtime/error_state.h"
#include "runtime/fatal_error.h"

namespace {
thread_local const char* t_object_name = nullptr;
thread_local int t_frames = 0;
}  // namespace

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
  ErrorState* s = err_current_state();
  err_free_saved(s);
  *s = ErrorState{};
}
