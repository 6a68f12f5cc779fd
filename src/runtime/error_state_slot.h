// Storage of a task's error state inside its TaskContext, until the error-state record is
// available to this module. The error module owns the record and its operations; the task
// module only embeds it and answers err_current_state().
#pragma once

#include <cstdint>

struct ErrorState;

struct TaskErrorState {
  alignas(8) unsigned char bytes[272];
};

// The error state of the task running on this thread (a per-thread state for threads
// that are not tasks).
ErrorState* err_current_state();
