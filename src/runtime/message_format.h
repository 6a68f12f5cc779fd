// Message formatting: numbered message texts (runtime/message_catalog.h) carry positional
// placeholders, a percent sign and a digit 1 to 9 with an optional type suffix, which are
// expanded into a caller buffer. The same expansion serves texts that are not messages.
// Also maps C run-time error numbers and the engine's result codes to messages.
//
// Placeholder suffixes (the text right after the digit):
//   none text | !s! text | !d! int | !c! char | !u! unsigned | !ld! long | !lu! unsigned long
//   !lld! int64 | !llu! uint64 | !x4! low 16 bits as 4 hex digits | !x8! 8 hex digits
//   !! makes the placeholder ordinary text.
// Post-pass over the message's own text (never over the substituted arguments): a percent
// sign is dropped, and "%n" becomes a newline, so "%%" prints one percent sign.
//
// Every form writes a NUL-terminated text of at most size - 1 characters (cut without a
// mark when it does not fit) and returns its length.
// Thread-safety: reentrant; works in the caller's buffer and local storage.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum MsgArgType : int {
  MSGARG_TEXT = 0,
  MSGARG_TEXT2 = 1,
  MSGARG_INT = 2,
  MSGARG_CHAR = 3,
  MSGARG_UINT = 4,
  MSGARG_LONG = 5,
  MSGARG_ULONG = 6,
  MSGARG_INT64 = 7,
  MSGARG_UINT64 = 8,
  MSGARG_HEX4 = 9,
  MSGARG_HEX8 = 10,
  MSGARG_NONE = 11,
};

// Message by number. Arguments are read by the types of the text's placeholders: a text
// pointer for text types, a 64-bit integer for the 64-bit types, a 32-bit int otherwise
// (also for a number that the text skips).
int msg_format_va(uint32_t number, char* buffer, int size, va_list args);
// The variadic entry: passes its arguments to msg_format_va. (An object file of its own, so
// that a test double of it can stand in without the rest of the formatter.)
int msg_format(uint32_t number, char* buffer, size_t size, ...);
// Arguments from an array of texts, at least as long as the text's highest placeholder.
int msg_format_argv(uint32_t number, char* buffer, int size, const char* const* texts);
// Arguments from a block of NUL-separated texts (an error's recorded arguments); a number
// without a text formats a fallback that names the number.
int msg_format_by_number(uint32_t number, char* buffer, int size, const char* block,
                         int block_length);

// Text given by the caller.
int msg_format_positional(char* buffer, int size, const char* text, va_list args);
int msg_format_text(char* buffer, int size, const char* text, ...);
int msg_format_text_argv(char* buffer, int size, const char* text, const char* const* texts);
// Turns the text's printf-style markers ("%s" in order, and one "%d") into placeholders
// and expands it with the NUL-separated texts of the block.
int msg_format_block(char* buffer, int size, const char* text, const char* block,
                     int block_length);

// The text of a C run-time (errno) error number.
char* msg_error_code_text(int code, char* buffer, int size);
// The text of an engine result code (the storage and component results near -30000).
char* msg_result_code_text(int code, char* buffer, int size, const char* arg1,
                           const char* arg2);
int msg_result_code_severity(int code);  // 7 when the code is not listed
// 8 upper-case hexadecimal digits and a NUL.
void str_hex8(uint32_t value, char* buffer);
