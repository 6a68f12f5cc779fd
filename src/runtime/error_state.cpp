/*
 * Records errors into the running task's ErrorState as an error-table row plus packed text
 * arguments. The err_set functions store unconditionally, while the err_raise functions first ask
 * precedence_allows, so the first real error survives the failures that follow from it. Both go
 * through pick_row for the row and err_append_arg for the texts, and the reading functions treat
 * an unset row as success. Whole states can be copied to a caller's buffer or pushed on a stack of
 * heap copies chained through link, which err_pop_state or err_free_saved must release.
 */
#include "runtime/error_state.h"

#include <cstring>

#include "runtime/error_table.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"

namespace {

// Second text of err_raise_416 (the syntax-error row's %2, empty unless a line is given)
// and the argument of err_raise_message when the caller gives none.
constexpr const char* kSyntaxSecondText = "";
constexpr const char* kMessageDefaultArgument = "?";

// A row given by the caller wins over n. A number past the table's end selects the ERR_FATAL row,
// so the index stays within the table.
const ErrorTableRow* pick_row(uint32_t n, const ErrorTableRow* row) {
  return row != nullptr ? row : &g_error_table[n < ERROR_TABLE_ROWS ? n : uint32_t{ERR_FATAL}];
}

// An interruption replaces even a pending error, and success can't be raised at all; clearing goes
// through err_set or err_reset.
bool precedence_allows(const ErrorState* s, uint32_t n) {
  if (n == ERR_INTERRUPTED) return true;
  if (n == ERR_SUCCESS) return false;
  return !err_row_is_error(err_state_row(s));
}

// Only plain success empties the arguments. Any other number, or success with an explicit row,
// leaves the recorded texts in place.
void store_row(ErrorState* s, uint32_t n, const ErrorTableRow* row) {
  if (n == ERR_SUCCESS && row == nullptr) err_append_arg(s, nullptr, ERR_ARGS_CLEAR);
  s->row = pick_row(n, row);
}

// The first text discards all earlier arguments. A null text within count is stored as an empty
// one, so the arguments after it keep their positions.
void set_texts(ErrorState* s, uint32_t n, const char* t1, const char* t2, const char* t3,
               int count, const ErrorTableRow* row) {
  err_append_arg(s, t1, ERR_ARGS_REPLACE);
  if (count > 1) err_append_arg(s, t2, ERR_ARGS_ADD);
  if (count > 2) err_append_arg(s, t3, ERR_ARGS_ADD);
  s->row = pick_row(n, row);
}

}  // namespace

const ErrorTableRow* err_state_row(const ErrorState* state) {
  return state->row != nullptr ? state->row : &g_error_table[ERR_SUCCESS];
}

// Texts are packed back to back, and arg_used counts their terminators: replacing with "ab" gives
// arg_used 3, then adding "c" gives "ab", NUL, "c", NUL and arg_used 5.
void err_append_arg(ErrorState* s, const char* text, int mode) {
  uint32_t used = s->arg_used;
  switch (mode) {
    case ERR_ARGS_CLEAR:
      used = 0;
      text = "";
      break;
    case ERR_ARGS_REPLACE:
      used = 0;
      break;
    case ERR_ARGS_APPEND_TO_LAST:
      // With "ab" stored, arg_used goes from 3 to 2, so "c" overwrites the NUL and the area holds
      // "abc" with arg_used 4.
      if (used > 0) --used;  // over the last terminator
      break;
    default:
      break;
  }
  if (text == nullptr) text = "";
  // A full area drops further arguments silently. This test also keeps the subtraction below from
  // wrapping.
  if (used >= ERR_ARG_AREA_SIZE) {
    s->arg_used = ERR_ARG_AREA_SIZE;
    return;
  }
  size_t len = std::strlen(text);
  // The text is cut to leave room for its terminator: with 240 bytes used, a 20-character text
  // keeps 9 characters, its NUL lands at index 249 and arg_used becomes 250.
  if (used + len >= ERR_ARG_AREA_SIZE) len = ERR_ARG_AREA_SIZE - used - 1;
  std::memcpy(s->args + used, text, len);
  s->args[used + len] = 0;
  s->arg_used = static_cast<uint16_t>(used + len + 1);
}

void err_reset(ErrorState* s) {
  // The old row must be tested before it is overwritten. A state already at success ends with
  // arg_used 0, any other with one empty text and arg_used 1.
  if (err_state_row(s) == &g_error_table[ERR_SUCCESS]) {
    s->arg_used = 0;
    s->args[0] = 0;
  } else {
    err_append_arg(s, nullptr, ERR_ARGS_CLEAR);
  }
  s->row = &g_error_table[ERR_SUCCESS];
}

void err_set(uint32_t n, const ErrorTableRow* row) {
  if (ErrorState* s = err_current_state()) store_row(s, n, row);
}
void err_set1(uint32_t n, const char* t1, const ErrorTableRow* row) {
  if (ErrorState* s = err_current_state()) set_texts(s, n, t1, nullptr, nullptr, 1, row);
}
void err_set2(uint32_t n, const char* t1, const char* t2, const ErrorTableRow* row) {
  if (ErrorState* s = err_current_state()) set_texts(s, n, t1, t2, nullptr, 2, row);
}
void err_set3(uint32_t n, const char* t1, const char* t2, const char* t3,
              const ErrorTableRow* row) {
  if (ErrorState* s = err_current_state()) set_texts(s, n, t1, t2, t3, 3, row);
}
void err_set_row(uint32_t n) {
  if (ErrorState* s = err_current_state()) s->row = pick_row(n, nullptr);
}
void err_clear() { err_set(ERR_SUCCESS); }
void err_append_to_last(const char* text) {
  if (ErrorState* s = err_current_state()) err_append_arg(s, text, ERR_ARGS_APPEND_TO_LAST);
}
void err_add_arg(const char* text) {
  if (ErrorState* s = err_current_state()) err_append_arg(s, text, ERR_ARGS_ADD);
}

void err_raise(uint32_t n, const ErrorTableRow* row) {
  ErrorState* s = err_current_state();
  if (s != nullptr && precedence_allows(s, n)) s->row = pick_row(n, row);
}
void err_raise1(uint32_t n, const char* t1) {
  ErrorState* s = err_current_state();
  if (s != nullptr && precedence_allows(s, n)) set_texts(s, n, t1, nullptr, nullptr, 1, nullptr);
}
void err_raise2(uint32_t n, const char* t1, const char* t2) {
  ErrorState* s = err_current_state();
  if (s != nullptr && precedence_allows(s, n)) set_texts(s, n, t1, t2, nullptr, 2, nullptr);
}
void err_raise3(uint32_t n, const char* t1, const char* t2, const char* t3) {
  ErrorState* s = err_current_state();
  if (s != nullptr && precedence_allows(s, n)) set_texts(s, n, t1, t2, t3, 3, nullptr);
}

void err_raise_if_clear(uint32_t n) {
  ErrorState* s = err_current_state();
  if (s == nullptr || !precedence_allows(s, n)) return;
  // precedence_allows has already turned away real errors, so a nonzero code here belongs to a
  // warning; an interruption skips this test too.
  if (n != ERR_INTERRUPTED && err_state_row(s)->sql_code != 0) return;  // a warning blocks
  s->row = pick_row(n, nullptr);
}

void err_raise_416(const char* text) { err_raise2(ERR_SYNTAX, text, kSyntaxSecondText); }

void err_raise_message(uint32_t message_number, const char* argument) {
  ErrorState* s = err_current_state();
  if (s == nullptr || !precedence_allows(s, ERR_MESSAGE)) return;
  char text[256];
  msg_format(message_number, text, sizeof text,
             argument != nullptr ? argument : kMessageDefaultArgument);
  // The formatted text is the row's only argument: a pending warning's arguments must
  // not run into it.
  err_append_arg(s, text, ERR_ARGS_REPLACE);
  s->row = &g_error_table[ERR_MESSAGE];
}

void err_raise_for_named(uint32_t n, const char* object_name) {
  ErrorState* s = err_current_state();
  if (s == nullptr || !precedence_allows(s, n)) return;
  set_texts(s, n, object_name, nullptr, nullptr, 1, nullptr);
}

void err_raise_for_object(uint32_t n, const char* text) {
  ErrorState* s = err_current_state();
  if (s == nullptr || !precedence_allows(s, n)) return;
  // These rows take the text as their sole argument. For any other row the task's object name
  // comes first and the text second, so row 404 with text "c" records the object name, then "c".
  if (n == ERR_TABLE_NOT_FOUND || n == ERR_USER_NOT_FOUND || n == ERR_OBJECT_NOT_FOUND) {
    set_texts(s, n, text, nullptr, nullptr, 1, nullptr);
    return;
  }
  const char* name = err_current_object_name();
  // Declared outside the if because name may point into it until set_texts has copied the text.
  char unknown[40];
  if (name == nullptr) {
    msg_format(MSG_UNKNOWN_OBJECT_NAME, unknown, sizeof unknown);
    name = unknown;
  }
  set_texts(s, n, name, text, nullptr, 2, nullptr);
}

uint32_t err_current_number() {
  const ErrorState* s = err_current_state();
  return s != nullptr ? err_row_number(err_state_row(s)) : uint32_t{ERR_SUCCESS};
}

const ErrorTableRow* err_current_row() {
  const ErrorState* s = err_current_state();
  return s != nullptr ? err_state_row(s) : &g_error_table[ERR_SUCCESS];
}

bool err_pending() { return err_row_is_error(err_current_row()); }

int err_format_text(const ErrorState* s, char* buffer, int size) {
  return msg_format_by_number(err_state_row(s)->message, buffer, size, s->args, s->arg_used);
}

void err_save_state(ErrorState* buffer) {
  if (const ErrorState* s = err_current_state()) *buffer = *s;
}

void err_restore_state(const ErrorState* buffer) {
  ErrorState* s = err_current_state();
  if (s == nullptr) return;
  // The buffer's link dates from the time of the save, and copies it names may have been popped
  // and freed since, so the live link is kept.
  ErrorState* stack = s->link;
  *s = *buffer;
  s->link = stack;
}

// The live row and arguments stay as they were after a push; a caller wanting a clean state must
// clear it separately.
void err_push_state() {
  ErrorState* s = err_current_state();
  if (s == nullptr) return;
  auto* copy = static_cast<ErrorState*>(mem_alloc(sizeof(ErrorState)));
  *copy = *s;
  copy->link = s->link;
  s->link = copy;
}

// Restoring the newest copy discards whatever was recorded since the matching push.
void err_pop_state() {
  ErrorState* s = err_current_state();
  if (s == nullptr) return;
  ErrorState* top = s->link;
  if (top == nullptr) {
    // Stored without the precedence test, so it replaces even a pending error; the arguments stay.
    s->row = &g_error_table[ERR_NO_SAVED_ERROR_STATE];
    return;
  }
  *s = *top;  // its link is the next older copy: the new stack top
  mem_free(top);
}

// Drops the saved copies without restoring them; the live row and arguments are untouched. Each
// copy is unlinked before it is freed, so link never names released memory.
void err_free_saved(ErrorState* s) {
  if (s == nullptr) s = err_current_state();
  if (s == nullptr) return;
  while (ErrorState* top = s->link) {
    s->link = top->link;
    mem_free(top);
  }
}

