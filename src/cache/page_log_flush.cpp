// The log's service to the page writers.
#include "cache/page_log_flush.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
std::atomic<PageLogFlushService*> g_log_flush{nullptr};
}  // namespace

// The release store pairs with the acquire load in page_log_flush_service, so a task that sees the
// pointer also sees everything written to the service before it was installed.
void page_log_flush_install(PageLogFlushService* service) { g_log_flush.store(service, std::memory_order_release); }

PageLogFlushService* page_log_flush_service() { return g_log_flush.load(std::memory_order_acquire); }

bool page_log_make_durable(uint8_t database, LogPosition position) {
  PageLogFlushService* log = page_log_flush_service();
  if (log == nullptr) {
    service_unavailable("page_log_make_durable");
    return false;
  }
  if (log->durable_position(database) >= position) return true;
  log->flush_to(database, position);
  return true;
}

bool page_log_is_durable(uint8_t database, LogPosition position) {
  PageLogFlushService* log = page_log_flush_service();
  // Only asks: it neither flushes nor reports a missing service, which simply answers false here.
  return log != nullptr && (!log->has_log(database) || log->durable_position(database) >= position);
}
