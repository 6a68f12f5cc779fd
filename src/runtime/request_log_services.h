// What the connection properties need of the server's request log: the name of a request
// type. The request log installs one implementation with rlog_set_services at start-up.
//
// Until then rlog_request_name records "service not available" (service_unavailable,
// internal error row 291) and answers null.
//
// Thread-safety: the names are constant.
#pragma once


// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer (service_unavailable) with the failure value
// written there.
class RequestLogServices {
 public:
  virtual ~RequestLogServices() = default;
  virtual const char* request_name(int request_type);  // rlog_request_name
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install their double in a fixture and remove it after).
void rlog_set_services(RequestLogServices* services);
// The installed implementation, or the "not available" one; never null.
RequestLogServices* rlog_services();
// Whether an implementation is installed (for callers to whom a missing one is normal).
bool rlog_services_installed();

// The name of a request type (connection property 127).
const char* rlog_request_name(int request_type);
