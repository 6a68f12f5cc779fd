// The task's error state: the error-table row a failing operation recorded and the text
// arguments that go with it. Every engine task owns one ErrorState inside its TaskContext;
// operations record into the state of the task that runs them (err_current_state).
//
// Thread-safety: an ErrorState belongs to one task and is touched only by that task.
#pragma once

#include <cstddef>
#include <cstdint>

struct ErrorTableRow;  // runtime/error_table.h

// Bytes of the argument area: consecutive NUL-terminated texts, terminators included.
inline constexpr uint16_t ERR_ARG_AREA_SIZE = 250;

struct ErrorState {
  // Saved copies chain the saved-error stack through this word (newest first). In a
  // task's live state it holds the newest saved copy, so the stack needs no other field.
  ErrorState* link = nullptr;
  // The current row; nullptr counts as row 473 (success), so a zeroed state is clear.
  const ErrorTableRow* row = nullptr;
  uint16_t arg_used = 0;  // used bytes of args, at most ERR_ARG_AREA_SIZE
  char args[ERR_ARG_AREA_SIZE] = {};
};

// The error state of the task running on this thread, or nullptr outside the task
// package. Implemented by the task module (the ErrorState embedded in its TaskContext).
ErrorState* err_current_state();

// Text of the current task's object name for error texts, or nullptr when it has none.
// Implemented by the task module (the object name held in its TaskContext).
const char* err_current_object_name();
