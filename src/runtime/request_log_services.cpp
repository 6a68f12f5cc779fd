/*
 * Answers queries for request names and log settings by forwarding them to objects that another
 * module plugs in at run time. Two independent atomic pointers hold those objects, and the
 * forwarding routines load the pointer again at each call. A null pointer selects a static object
 * of the base class, whose members record the failure and return null, false or -1. Nothing here
 * deletes an installed object, so it must stay alive until it is removed and calls already running
 * in it have ended.
 */
#include "runtime/request_log_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
RequestLogServices g_request_log_unavailable;
std::atomic<RequestLogServices*> g_request_log_services{nullptr};
}  // namespace

// The release store pairs with the acquire loads below: a thread that sees the new pointer also
// sees the object fully constructed.
void rlog_set_services(RequestLogServices* services) { g_request_log_services.store(services, std::memory_order_release); }
RequestLogServices* rlog_services() {
  // Loaded once into a local, so the null test and the returned value agree even if the pointer is
  // changed in between.
  RequestLogServices* s = g_request_log_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_request_log_unavailable;
}
bool rlog_services_installed() { return g_request_log_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

const char* RequestLogServices::request_name(int) {
  service_unavailable("rlog_request_name");
  return nullptr;
}

// ---- The routines the callers call -------------------------------------------------------

const char* rlog_request_name(int request_type) { return rlog_services()->request_name(request_type); }

// ---- The request log's settings ----------------------------------------------------------

namespace {
RequestLogSettingsServices g_settings_unavailable;
std::atomic<RequestLogSettingsServices*> g_settings_services{nullptr};
}  // namespace

void rlog_settings_set_services(RequestLogSettingsServices* services) {
  g_settings_services.store(services, std::memory_order_release);
}
RequestLogSettingsServices* rlog_settings_services() {
  RequestLogSettingsServices* s = g_settings_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_settings_unavailable;
}
bool rlog_settings_services_installed() { return g_settings_services.load(std::memory_order_acquire) != nullptr; }

bool RequestLogSettingsServices::level(int32_t*) {
  service_unavailable("rlog_settings_level");
  return false;
}
// The buffer is neither filled nor terminated here, so a caller must test for -1 before it reads
// the text.
int RequestLogSettingsServices::file_name(char*, size_t) {
  service_unavailable("rlog_settings_file_name");
  return -1;
}
bool RequestLogSettingsServices::statement_capture(bool*) {
  service_unavailable("rlog_settings_statement_capture");
  return false;
}

bool rlog_settings_level(int32_t* level) { return rlog_settings_services()->level(level); }
int rlog_settings_file_name(char* text, size_t size) { return rlog_settings_services()->file_name(text, size); }
bool rlog_settings_statement_capture(bool* on) { return rlog_settings_services()->statement_capture(on); }
