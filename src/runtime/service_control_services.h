// Service mode of the host process (a foreground daemon with systemd-style notification),
// as the runtime's fatal-error reporting reaches it. The host installs one implementation
// with svc_set_services at start-up.
//
// Programs without the host test svc_services_installed() first. A routine called anyway
// records "service not available" (service_unavailable, internal error row 291) and
// answers 0 (not a service).
//
// Thread-safety: callable from any thread.
#pragma once


// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer (service_unavailable) with the failure value
// written there.
class ServiceControlServices {
 public:
  virtual ~ServiceControlServices() = default;
  virtual int is_service();  // svc_is_service
  virtual void report_event(const char* text, int event_type);  // svc_report_event
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install their double in a fixture and remove it after).
void svc_set_services(ServiceControlServices* services);
// The installed implementation, or the "not available" one; never null.
ServiceControlServices* svc_services();
// Whether an implementation is installed (for callers to whom a missing one is normal).
bool svc_services_installed();

// Nonzero when the process runs as a service (the service argument was given).
int svc_is_service();
// Writes text to the system log under the service's name when the event type (1 error,
// 4 information) is enabled in the event-log mask read at process start.
void svc_report_event(const char* text, int event_type);
