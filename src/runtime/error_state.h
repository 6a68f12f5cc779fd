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

// ---- Recording an error -----------------------------------------------------------------
// Every operation below works on the current task's state (err_current_state) unless it
// takes a state; without a current task they do nothing. `n` is an error-table row number
// (runtime/error_codes.h); `row`, when given, is recorded in place of row n.

// Argument-area modes of err_append_arg.
enum ErrArgMode : int {
  ERR_ARGS_CLEAR = 0,           // empty the area (it then holds one empty text)
  ERR_ARGS_REPLACE = 1,         // the text becomes the only argument
  ERR_ARGS_APPEND_TO_LAST = 2,  // the text continues the last argument
  ERR_ARGS_ADD = 3,             // the text becomes a further argument
};

// Setting without precedence: the caller decides.
void err_set(uint32_t n, const ErrorTableRow* row = nullptr);  // n = 473 also clears args
void err_set1(uint32_t n, const char* text1, const ErrorTableRow* row = nullptr);
void err_set2(uint32_t n, const char* text1, const char* text2, const ErrorTableRow* row = nullptr);
void err_set3(uint32_t n, const char* text1, const char* text2, const char* text3,
              const ErrorTableRow* row = nullptr);
void err_set_row(uint32_t n);  // arguments kept
void err_clear();              // row 473, arguments cleared
void err_reset(ErrorState* state);
void err_append_arg(ErrorState* state, const char* text, int mode);
void err_append_to_last(const char* text);
void err_add_arg(const char* text);

// Raising with precedence: row 293 always records; any other row records only while the
// pending row is not a real error (success, a warning or no data) and is not 473.
void err_raise(uint32_t n, const ErrorTableRow* row = nullptr);
void err_raise1(uint32_t n, const char* text1);
void err_raise2(uint32_t n, const char* text1, const char* text2);
void err_raise3(uint32_t n, const char* text1, const char* text2, const char* text3);
void err_raise_if_clear(uint32_t n);  // also blocked by a pending warning
void err_raise_416(const char* text);
void err_raise_message(uint32_t message_number, const char* argument);
void err_raise_for_object(uint32_t n, const char* text);
void err_raise_for_named(uint32_t n, const char* object_name);

// ---- Reading ------------------------------------------------------------------------------
uint32_t err_current_number();             // 473 without a current task
const ErrorTableRow* err_current_row();    // never nullptr
bool err_pending();                        // the current row is a real error
const ErrorTableRow* err_state_row(const ErrorState* state);  // nullptr row -> row 473
// The error's text: the row's message formatted with the recorded arguments.
int err_format_text(const ErrorState* state, char* buffer, int size);

// ---- Saving -------------------------------------------------------------------------------
// err_save_state and err_restore_state copy a whole state to and from a caller's buffer
// (around operations whose errors must not reach the caller); the saved-error stack of the
// live state is kept across a restore.
void err_save_state(ErrorState* buffer);
void err_restore_state(const ErrorState* buffer);
void err_push_state();
void err_pop_state();                     // row 56 when the stack is empty
void err_free_saved(ErrorState* state = nullptr);  // nullptr: the current task's
