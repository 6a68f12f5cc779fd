#include "runtime/request_log_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
RequestLogServices g_unavailable;
std::atomic<RequestLogServices*> g_services{nullptr};
}  // namespace

void rlog_set_services(RequestLogServices* services) { g_services.store(services, std::memory_order_release); }
RequestLogServices* rlog_services() {
  RequestLogServices* s = g_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_unavailable;
}
bool rlog_services_installed() { return g_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

const char* RequestLogServices::request_name(int) {
  service_unavailable("rlog_request_name");
  return nullptr;
}

// ---- The routines the callers call -------------------------------------------------------

const char* rlog_request_name(int request_type) { return rlog_services()->request_name(request_type); }
