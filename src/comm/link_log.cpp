// The link log (see link_log.h).
#include "comm/link_log.h"

#include <cstdarg>

// The known flag is cleared last, with release order, so the next link_log_diagnostics call asks
// the engine about the new target.
void link_log_init(LinkLog* log, CommOwnerWord target) {
  log->target = target;
  log->diagnostics_on.store(0, std::memory_order_relaxed);
  log->answer_known.store(0, std::memory_order_release);
}

bool link_log_diagnostics(LinkLog* log) {
  // The acquire load pairs with the release store below: a thread that sees the flag set also sees
  // the stored answer, which is why the answer is stored before the flag.
  if (log->answer_known.load(std::memory_order_acquire) == 0) {
    log->diagnostics_on.store(comm_diagnostics_on(log->target) ? 1u : 0u, std::memory_order_relaxed);
    log->answer_known.store(1, std::memory_order_release);
  }
  return log->diagnostics_on.load(std::memory_order_relaxed) != 0;
}

void link_log_line(LinkLog* log, int kind, const char* text) {
  comm_write_line(log->target, kind == LINK_LOG_SECOND, text);
}

void link_log_msg(LinkLog* log, int kind, MessageNumber number, ...) {
  va_list args;
  va_start(args, number);
  comm_write_msg_va(log->target, kind == LINK_LOG_SECOND, number, args);
  va_end(args);
}

int link_log_diag(LinkLog* log, int kind, MessageNumber number, ...) {
  // Leaving before va_start means an unwanted line costs no formatting.
  if (!link_log_diagnostics(log)) return 0;
  va_list args;
  va_start(args, number);
  comm_write_msg_va(log->target, kind == LINK_LOG_SECOND, number, args);
  va_end(args);
  return 1;
}
