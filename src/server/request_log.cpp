// The request log's settings: see request_log.h.
#include "server/request_log.h"

#include "runtime/request_log_services.h"
#include "server/request_dispatcher.h"

#include <cstring>

std::atomic<int32_t> g_request_log_level{RLOG_LEVEL_OFF};
char g_request_log_name[RLOG_NAME_MAX + 1] = "";
std::mutex g_request_log_lock;
std::atomic<bool> g_request_log_statement_capture{false};

bool rlog_store_name(const char* name) {
  size_t n = name == nullptr ? 0 : std::strlen(name);
  if (n > RLOG_NAME_MAX) return false;
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  if (n != 0) std::memcpy(g_request_log_name, name, n);
  g_request_log_name[n] = '\0';
  return true;
}

size_t rlog_file_name(char* buffer, size_t size) {
  if (size == 0) return 0;
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  size_t n = std::strlen(g_request_log_name);
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, g_request_log_name, n);
  buffer[n] = '\0';
  return n;
}

namespace {

class RequestLogSettings final : public RequestLogSettingsServices {
 public:
  bool level(int32_t* level) override {
    *level = g_request_log_level.load(std::memory_order_relaxed);
    return true;
  }
  int file_name(char* text, size_t size) override { return int(rlog_file_name(text, size)); }
  bool statement_capture(bool* on) override {
    *on = g_request_log_statement_capture.load(std::memory_order_relaxed);
    return true;
  }
};

RequestLogSettings g_request_log_settings;

// The names of request types are the dispatcher's (connection property 127); a type the
// table does not know has none.
class RequestLogNames final : public RequestLogServices {
 public:
  const char* request_name(int request_type) override {
    if (request_type < 0 || request_type > UINT8_MAX) return nullptr;
    const RequestTypeRow* row = req_type_row(static_cast<uint8_t>(request_type));
    return row != nullptr ? row->name : nullptr;
  }
};

RequestLogNames g_request_log_names;

}  // namespace

void rlog_install_settings_services() {
  rlog_settings_set_services(&g_request_log_settings);
  rlog_set_services(&g_request_log_names);
}
