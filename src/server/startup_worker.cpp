// The start-up worker's times and the server switches: see startup_worker.h.
#include "server/startup_worker.h"

#include <atomic>
#include <cstring>

#include "runtime/properties.h"
#include "values/date_text.h"

StartupWorker* g_startup_worker = nullptr;

namespace {

std::atomic<bool> g_login_refusal{false};
std::atomic<bool> g_statement_text_retention{false};

// The formatters answer the length of the whole text and write what fits, unterminated.
size_t terminate(char* buffer, size_t size, size_t full) {
  size_t n = full < size - 1 ? full : size - 1;
  buffer[n] = '\0';
  return n;
}

}  // namespace

StartupWorker::StartupWorker(DateTime32 stop_time) : stop_time_(stop_time), started_{} {
  date_local_now_parts(&started_);
}

void StartupWorker::set_stop_time(DateTime32 stop_time) {
  std::lock_guard<std::mutex> guard(lock_);
  stop_time_ = stop_time;
}

DateTime32 StartupWorker::stop_time() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stop_time_;
}

size_t StartupWorker::stop_time_text(const char* picture, char* buffer, size_t size) const {
  if (size == 0) return 0;
  DateTime32 stop = stop_time();
  if (stop == 0) {
    size_t n = std::strlen(PROP_NO_STOP_TIME_TEXT);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, PROP_NO_STOP_TIME_TEXT, n);
    buffer[n] = '\0';
    return n;
  }
  return terminate(buffer, size, date_format(stop, buffer, size - 1, picture));
}

size_t StartupWorker::start_time_text(const char* picture, char* buffer, size_t size) const {
  if (size == 0) return 0;
  return terminate(buffer, size, date_format_parts_bounded(started_, buffer, size - 1, picture));
}

void srv_set_login_refusal(bool on) { g_login_refusal.store(on, std::memory_order_relaxed); }
bool srv_login_refusal() { return g_login_refusal.load(std::memory_order_relaxed); }
void srv_set_statement_text_retention(bool on) {
  g_statement_text_retention.store(on, std::memory_order_relaxed);
}
bool srv_statement_text_retention() {
  return g_statement_text_retention.load(std::memory_order_relaxed);
}
