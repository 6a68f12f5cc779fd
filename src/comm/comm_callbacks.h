// The engine callbacks of the communication layer and the small services built on them.
//
// The layer runs with nothing of the engine but a table of eight words (CommCallbacks),
// stored once by comm_store_callbacks when the manager is created: the allocator, two
// message outputs, the diagnostics predicate and the console output. Every text the layer
// writes goes out as one line of at most COMM_LINE_SIZE bytes, the line-end suffix and
// the terminating NUL included; longer texts are cut.
//
// Diagnostics: every diagnostic line is guarded by the predicate, called with the owner
// word of the session or link concerned; the diagnostic variants of messages carry the
// session number and are written instead of their plain twins when it answers non-zero.
//
// Thread-safety: the table is written before any other thread uses the layer and only
// read afterwards; the outputs hold no lock and the callbacks accept calls from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "runtime/message_numbers.h"

// The word that names an owner to the message outputs and the diagnostics predicate
// (0: the server console). A pointer-sized word: engines pass record addresses.
using CommOwnerWord = uintptr_t;

struct CommCallbacks {
  void* (*allocate)(size_t size);                                  // null when short
  void (*free)(void* block);
  void* (*reallocate)(void* block, size_t size);
  void (*message_output)(CommOwnerWord owner, const char* line);   // owner 0: console
  void (*second_message_output)(CommOwnerWord owner, const char* line);  // encryption errors
  int (*diagnostics)(CommOwnerWord owner);                         // non-zero: write them
  void (*console_output)(CommOwnerWord user, const char* line);
  CommOwnerWord console_user;                                      // first argument of the above
};

extern CommCallbacks g_comm_callbacks;

inline constexpr int COMM_LINE_SIZE = 256;
// Appended to every line before it is handed on.
inline constexpr const char* COMM_LINE_SUFFIX = "\n";

// Copies the table into g_comm_callbacks; false (nothing stored) when any of the first
// seven words is null.
bool comm_store_callbacks(const CommCallbacks* callbacks);

// The allocator of the table. comm_free accepts null.
void* comm_alloc(size_t size);
void comm_free(void* block);
void* comm_realloc(void* block, size_t size);
// A heap copy of the text (comm_free), or null when memory is short or text is null.
char* comm_strdup(const char* text);

// Whether diagnostic lines are to be written for the owner.
bool comm_diagnostics_on(CommOwnerWord owner);

// Numbered message (msg_format_va) or printf text to the owner's message output.
void comm_write_msg(CommOwnerWord owner, MessageNumber number, ...);
void comm_write_text(CommOwnerWord owner, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same to the second message output (transport-encryption errors).
void comm_write_msg_second(CommOwnerWord owner, MessageNumber number, ...);
// A numbered message to the owner's message output (second: its second output).
void comm_write_msg_va(CommOwnerWord owner, bool second, MessageNumber number, va_list args);
// A finished line (the text, cut to fit, with the line-end suffix) to the owner's message
// output (second: its second output).
void comm_write_line(CommOwnerWord owner, bool second, const char* text);
// The same to the console output with its user word.
void comm_console_msg(MessageNumber number, ...);
void comm_console_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Only when diagnostics are on for owner 0: the text as message 10300 to the console owner.
void comm_diag_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Frees the heap text in *field and stores a copy of `text` there; nothing when text is null.
void comm_replace_text(char** field, const char* text);

struct LinkConnection;
// A heap copy (comm_free) of the connection's peer-address record {link type, length L,
// L text bytes}, one zero byte more; null when memory is short or it has none.
uint8_t* comm_copy_peer_address(const LinkConnection* connection);
