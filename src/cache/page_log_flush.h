// What the page writers need of the transaction log: a page whose last change was logged at
// a position the log has not yet made durable must not reach its file before the log does
// (write-ahead). The log lives in a higher folder (txn); it installs this service at
// start-up with page_log_flush_install. Until it does, a page that carries a log position
// cannot be written: the writer records "service not available" and stops the database
// rather than put the page on disk ahead of its log records.
//
// Thread-safety: install before the first page write and remove after the last; the
// operations are called from engine tasks with no cache lock held.
#pragma once

#include <cstdint>

// A position in a database's continuous log space.
using LogPosition = uint64_t;

class PageLogFlushService {
 public:
  virtual ~PageLogFlushService() = default;
  // The position up to which the log of `database` is durable.
  virtual LogPosition durable_position(uint8_t database) = 0;
  // Returns once the log of `database` is durable up to `position`. A failed log write or
  // sync stops the database inside the log; this never returns with the log behind.
  virtual void flush_to(uint8_t database, LogPosition position) = 0;
  // Whether `database` has an open log now. Without one there is nothing a page could be
  // ahead of (flush_to returns at once); the write-ahead check passes such pages.
  virtual bool has_log(uint8_t /*database*/) { return true; }
};

// Installs (or, with nullptr, removes) the log's service.
void page_log_flush_install(PageLogFlushService* service);
PageLogFlushService* page_log_flush_service();

// The page writers' one call: returns once the log of `database` is durable up to
// `position` (at once when it already is). Without an installed service: "service not
// available" and false; the caller must not write the page.
[[nodiscard]] bool page_log_make_durable(uint8_t database, LogPosition position);

// Whether the log of `database` is durable up to `position` (false without a service). The
// page writers ask it once more just before a log-ordered page's bytes are made: a page never
// starts towards its file ahead of its log, whatever the path that brought it there.
bool page_log_is_durable(uint8_t database, LogPosition position);
// A log-ordered page reached its write with its log not durable that far: internal check.
constexpr uint32_t CHECK_CACHE_WRITE_AHEAD_OF_LOG = 201129;
