// The page cache's write-ahead service over the logs of the open databases: a page whose
// last change was logged at a position the log has not made durable waits for the log.
#include <atomic>

#include "cache/page_log_flush.h"
#include "txn/log_writer.h"

namespace {

std::atomic<LogWriter*> g_writers[256];

class LogFlushService final : public PageLogFlushService {
 public:
  LogPosition durable_position(uint8_t database) override {
    LogWriter* w = g_writers[database].load(std::memory_order_acquire);
    return w != nullptr ? w->log_durable_position() : 0;
  }
  bool has_log(uint8_t database) override { return g_writers[database].load(std::memory_order_acquire) != nullptr; }
  void flush_to(uint8_t database, LogPosition position) override {
    LogWriter* w = g_writers[database].load(std::memory_order_acquire);
    if (w == nullptr || position <= w->log_durable_position()) return;
    // The position as (page, offset): the flush covers every byte before it.
    const LogPosition rel = position - w->base_position();
    const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(w->page_size()));
    const uint32_t page = static_cast<uint32_t>(rel >> shift) + LOG_PAGE_BASE;
    const uint32_t offset = static_cast<uint32_t>(rel & (w->page_size() - 1));
    w->log_flush_to(page, offset, false, false);
  }
};

LogFlushService g_service;

}  // namespace

void log_register_writer(LogWriter* writer) { g_writers[writer->database()].store(writer, std::memory_order_release); }

void log_unregister_writer(LogWriter* writer) {
  LogWriter* expected = writer;
  g_writers[writer->database()].compare_exchange_strong(expected, nullptr);
}

PageLogFlushService* log_page_flush_service() { return &g_service; }
