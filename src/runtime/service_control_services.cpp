/*
 * Keeps one process-wide pointer to an implementation and sends each svc_ call through it. While
 * the pointer is null, calls reach a base-class object that records an error and returns.
 */
#include "runtime/service_control_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
ServiceControlServices g_service_control_unavailable;
std::atomic<ServiceControlServices*> g_service_control_services{nullptr};
}  // namespace

// The release store pairs with the acquire loads below: a thread that sees the pointer also sees
// the object's construction. Nothing here deletes the object.
void svc_set_services(ServiceControlServices* services) { g_service_control_services.store(services, std::memory_order_release); }
ServiceControlServices* svc_services() {
  ServiceControlServices* s = g_service_control_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_service_control_unavailable;
}
bool svc_services_installed() { return g_service_control_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

int ServiceControlServices::is_service() {
  service_unavailable("svc_is_service");
  return 0;
}
void ServiceControlServices::report_event(const char*, int) {
  service_unavailable("svc_report_event");
}

// ---- The routines the callers call -------------------------------------------------------

int svc_is_service() { return svc_services()->is_service(); }
void svc_report_event(const char* text, int event_type) { svc_services()->report_event(text, event_type); }
