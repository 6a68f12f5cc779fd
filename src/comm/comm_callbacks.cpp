// The engine callbacks and the output services of the communication layer: see
// comm_callbacks.h.
#include "comm/comm_callbacks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comm/link.h"
#include "runtime/message_format.h"

// Sends the layer's allocations and text output through one copied table of function pointers. The
// output functions build each line in a stack buffer of COMM_LINE_SIZE bytes, close it through
// end_line and pass it to a callback, so the pointer a callback receives is valid only during that
// call. Only the diagnostics pointer is tested before use; a successful comm_store_callbacks must
// therefore come before any allocation or output.
CommCallbacks g_comm_callbacks{};

bool comm_store_callbacks(const CommCallbacks* callbacks) {
  // One null function pointer rejects the whole table and leaves the earlier one in force.
  // console_user is not tested, as it is a plain word passed back to console_output.
  if (callbacks == nullptr || callbacks->allocate == nullptr || callbacks->free == nullptr ||
      callbacks->reallocate == nullptr || callbacks->message_output == nullptr ||
      callbacks->second_message_output == nullptr || callbacks->diagnostics == nullptr ||
      callbacks->console_output == nullptr) {
    return false;
  }
  g_comm_callbacks = *callbacks;
  return true;
}

void* comm_alloc(size_t size) { return g_comm_callbacks.allocate(size); }

void comm_free(void* block) {
  if (block != nullptr) g_comm_callbacks.free(block);
}

void* comm_realloc(void* block, size_t size) { return g_comm_callbacks.reallocate(block, size); }

char* comm_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  // The NUL is counted, so the copy below brings it along: "abc" asks for 4 bytes.
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(comm_alloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

bool comm_diagnostics_on(CommOwnerWord owner) {
  // The null test makes the answer "no" before a table is stored, which keeps comm_diag_text
  // silent then.
  return g_comm_callbacks.diagnostics != nullptr && g_comm_callbacks.diagnostics(owner) != 0;
}

namespace {

constexpr int kSuffixLength = 1;
// The check measures its own literal, so a new COMM_LINE_SUFFIX means changing this line and
// kSuffixLength together.
static_assert(sizeof("\n") - 1 == kSuffixLength);

// Ends the formatted text (at most COMM_LINE_SIZE - suffix - 1 characters) with the suffix.
void end_line(char* line, int length) {
  if (length < 0) length = 0;
  // With 256 and 1 the limit is 254: the suffix lands at index 254 and the NUL at 255, the last
  // byte of the buffer.
  if (length > COMM_LINE_SIZE - kSuffixLength - 1) length = COMM_LINE_SIZE - kSuffixLength - 1;
  std::memcpy(line + length, COMM_LINE_SUFFIX, kSuffixLength + 1);
}

void format_msg(char* line, MessageNumber number, va_list args) {
  end_line(line, msg_format_va(number, line, COMM_LINE_SIZE - kSuffixLength, args));
}

void format_text(char* line, const char* format, va_list args) {
  const int n = std::vsnprintf(line, COMM_LINE_SIZE - kSuffixLength, format, args);
  // vsnprintf returns the length the uncut text would have had, for instance 300, so the length
  // really stored (254) is measured instead.
  end_line(line, n < 0 ? 0 : static_cast<int>(std::strlen(line)));
}

}  // namespace

void comm_write_msg(CommOwnerWord owner, MessageNumber number, ...) {
  char line[COMM_LINE_SIZE];
  va_list args;
  va_start(args, number);
  format_msg(line, number, args);
  va_end(args);
  g_comm_callbacks.message_output(owner, line);
}

// The caller starts and ends args; after this call its value is indeterminate and it must not be
// read again without a restart.
void comm_write_msg_va(CommOwnerWord owner, bool second, MessageNumber number, va_list args) {
  char line[COMM_LINE_SIZE];
  format_msg(line, number, args);
  (second ? g_comm_callbacks.second_message_output : g_comm_callbacks.message_output)(owner, line);
}

void comm_write_line(CommOwnerWord owner, bool second, const char* text) {
  char line[COMM_LINE_SIZE];
  const size_t n = std::strlen(text);
  // No NUL is copied, because end_line writes one. A text of 300 characters is copied up to 255
  // and then cut to 254 by end_line. text must not be null.
  std::memcpy(line, text, n < COMM_LINE_SIZE ? n : COMM_LINE_SIZE - 1);
  end_line(line, static_cast<int>(n < COMM_LINE_SIZE ? n : COMM_LINE_SIZE - 1));
  (second ? g_comm_callbacks.second_message_output : g_comm_callbacks.message_output)(owner, line);
}

void comm_write_msg_second(CommOwnerWord owner, MessageNumber number, ...) {
  char line[COMM_LINE_SIZE];
  va_list args;
  va_start(args, number);
  format_msg(line, number, args);
  va_end(args);
  g_comm_callbacks.second_message_output(owner, line);
}

void comm_write_text(CommOwnerWord owner, const char* format, ...) {
  char line[COMM_LINE_SIZE];
  va_list args;
  va_start(args, format);
  format_text(line, format, args);
  va_end(args);
  g_comm_callbacks.message_output(owner, line);
}

void comm_console_msg(MessageNumber number, ...) {
  char line[COMM_LINE_SIZE];
  va_list args;
  va_start(args, number);
  format_msg(line, number, args);
  va_end(args);
  g_comm_callbacks.console_output(g_comm_callbacks.console_user, line);
}

void comm_console_text(const char* format, ...) {
  char line[COMM_LINE_SIZE];
  va_list args;
  va_start(args, format);
  format_text(line, format, args);
  va_end(args);
  g_comm_callbacks.console_output(g_comm_callbacks.console_user, line);
}

void comm_diag_text(const char* format, ...) {
  // Asked first, so that nothing is formatted while diagnostics are off.
  if (!comm_diagnostics_on(0)) return;
  char text[COMM_LINE_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  comm_write_msg(0, MSG_COMM_DIAGNOSTIC, text);
}

void comm_replace_text(char** field, const char* text) {
  if (text == nullptr) return;
  // The copy is made before the old text is freed: a failed allocation keeps the old value, and
  // text may point into *field itself.
  char* copy = comm_strdup(text);
  if (copy == nullptr) return;
  comm_free(*field);
  *field = copy;
}

uint8_t* comm_copy_peer_address(const LinkConnection* connection) {
  const uint8_t* record = connection->peer_address;
  if (record == nullptr) return nullptr;
  // Two leading bytes, L text bytes and the added zero: L = 9 gives 12 bytes, of which 11 are
  // copied and index 11 is set to zero.
  const size_t size = static_cast<size_t>(record[1]) + 3;
  uint8_t* copy = static_cast<uint8_t*>(comm_alloc(size));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, record, size - 1);
  copy[size - 1] = 0;
  return copy;
}
