// The log of one link, shared by its connections: the owner whose outputs take the link's
// lines, and whether diagnostic lines are wanted for it, asked of the engine once and then
// kept.
//
// Thread-safety: any thread may write through a log; the cached answer is set at most once
// (two threads asking at the same moment store the same answer).
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/comm_callbacks.h"

// The output a line goes to: the owner's message output or its second one.
enum LinkLogKind : int { LINK_LOG_MESSAGE = 0, LINK_LOG_SECOND = 1 };

struct LinkLog {
  CommOwnerWord target = 0;                  // the owner given when the link started
  std::atomic<uint32_t> diagnostics_on{0};   // the engine's answer, once known
  std::atomic<uint32_t> answer_known{0};     // set with the first diagnostic-only line
};

// Points the log at its owner and forgets any earlier answer.
void link_log_init(LinkLog* log, CommOwnerWord target);
// One line of text, cut to a line's size, through the log's owner.
void link_log_line(LinkLog* log, int kind, const char* text);
// A numbered message formatted into one line.
void link_log_msg(LinkLog* log, int kind, MessageNumber number, ...);
// As link_log_msg, but only when diagnostics are on for the log's owner: 1 written, 0 not.
int link_log_diag(LinkLog* log, int kind, MessageNumber number, ...);
// Whether diagnostic lines are wanted for the log's owner (asked once).
bool link_log_diagnostics(LinkLog* log);

// A heap copy of the text from the communication layer's allocator, or null.
inline char* link_str_dup(const char* text) { return comm_strdup(text); }
