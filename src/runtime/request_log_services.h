// What the connection properties need of the server's request log: the name of a request
// type. The request log installs one implementation with rlog_set_services at start-up.
//
// Until then rlog_request_name records "service not available" (service_unavailable,
// internal error row 291) and answers null.
//
// Thread-safety: the names are constant.
#pragma once

#include <cstddef>
#include <cstdint>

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

// ---- The request log's settings, as the server properties read them ----------------------
//
// The level, the file name and the statement-capture switch belong to the request log in
// the server module, which installs one implementation with rlog_settings_set_services
// (rlog_install_settings_services) at start-up. Until then every routine records "service
// not available" (service_unavailable, internal error row 291) and answers false or -1.
//
// Thread-safety: the level and the switch are atomics; the file name is read under the
// request log's lock.

// Levels.
constexpr int32_t RLOG_LEVEL_OFF = 0;
constexpr int32_t RLOG_LEVEL_BRIEF = 1;
constexpr int32_t RLOG_LEVEL_FULL = 2;

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer.
class RequestLogSettingsServices {
 public:
  virtual ~RequestLogSettingsServices() = default;
  virtual bool level(int32_t* level);  // rlog_settings_level
  virtual int file_name(char* text, size_t size);  // rlog_settings_file_name
  virtual bool statement_capture(bool* on);  // rlog_settings_statement_capture
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install the request log's own in a fixture and remove it after).
void rlog_settings_set_services(RequestLogSettingsServices* services);
// The installed implementation, or the "not available" one; never null.
RequestLogSettingsServices* rlog_settings_services();
bool rlog_settings_services_installed();

// The logging level as stored (RLOG_LEVEL_* or any other number an option gave) into
// *level; false without the service.
bool rlog_settings_level(int32_t* level);
// The log file's name, cut to size - 1 bytes and terminated: its length, 0 when the log
// has no file, -1 without the service.
int rlog_settings_file_name(char* text, size_t size);
// Whether statement texts are captured for the log, into *on; false without the service.
bool rlog_settings_statement_capture(bool* on);
