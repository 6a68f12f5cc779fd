// What the lower folders need of the server object beyond connections: its list of open
// databases, name lookups through the server, its character-set records and registry. The
// server module installs one implementation with srv_set_services at start-up; the srv_*
// routines below forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (service_unavailable, internal error row 291) and returns its failure value: null,
// false, or -1 for a character-set number.
//
// Thread-safety: the server takes its own locks; the registry and the list live as long as
// the server.
#pragma once

#include <cstddef>

struct DatabaseList;
class CharsetRegistry;

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer (service_unavailable) with the failure value
// written there.
class ServerServices {
 public:
  virtual ~ServerServices() = default;
  virtual DatabaseList* database_list();  // srv_database_list
  virtual bool db_name_by_number(int database_number, char* text, size_t size);  // srv_db_name_by_number
  virtual bool charset_record_text(int record, char* text, size_t size);  // srv_charset_record_text
  virtual bool converts_characters();  // srv_converts_characters
  virtual CharsetRegistry* charset_registry();  // srv_charset_registry
  virtual int charset();  // srv_charset
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install their double in a fixture and remove it after).
void srv_set_services(ServerServices* services);
// The installed implementation, or the "not available" one; never null.
ServerServices* srv_services();
// Whether an implementation is installed (for callers to whom a missing one is normal).
bool srv_services_installed();

// The server's list of open databases (db_list_get reads it).
DatabaseList* srv_database_list();
// A name lookup through the server for a database number: `text` holds the caller's text
// on entry and the name on return (cut to size - 1 bytes and terminated). False when the
// lookup fails.
bool srv_db_name_by_number(int database_number, char* text, size_t size);
// The text of one of the server's two character-set records (0 or 1), cut to size - 1
// bytes and terminated. False when the server has no such record.
bool srv_charset_record_text(int record, char* text, size_t size);
// The server setting that says whether the server converts characters between the
// client's and the database's character sets.
bool srv_converts_characters();
// The server's character-set registry and the number of the server's own character set in it.
CharsetRegistry* srv_charset_registry();
int srv_charset();

// ---- The server's run state, as the server properties read it ----------------------------
//
// The start-up worker's start and stop times, the two server switches of the
// server-setting procedure and the process's processor times. The server module owns them
// and installs one implementation with srv_state_set_services (srv_install_state_services)
// at start-up. Until then every routine records "service not available"
// (service_unavailable, internal error row 291) and answers -1 (no text) or false (no
// value).
//
// Thread-safety: the server guards the stop time with the worker's lock; the switches are
// atomics.

// Kinds of srv_state_process_times_text.
constexpr int SRV_TIMES_USER = 0;
constexpr int SRV_TIMES_SYSTEM = 1;
constexpr int SRV_TIMES_TOTAL = 2;

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer.
class ServerStateServices {
 public:
  virtual ~ServerStateServices() = default;
  virtual int start_time_text(const char* picture, char* text, size_t size);  // srv_state_start_time_text
  virtual int stop_time_text(const char* picture, char* text, size_t size);  // srv_state_stop_time_text
  virtual bool login_refusal(bool* on);  // srv_state_login_refusal
  virtual bool statement_text_retention(bool* on);  // srv_state_statement_text_retention
  virtual int process_times_text(int kind, char* text, size_t size);  // srv_state_process_times_text
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install the server's own in a fixture and remove it after).
void srv_state_set_services(ServerStateServices* services);
// The installed implementation, or the "not available" one; never null.
ServerStateServices* srv_state_services();
bool srv_state_services_installed();

// The time the server started and its automatic stop time, formatted by the picture and
// cut to size - 1 bytes and terminated (the stop time is PROP_NO_STOP_TIME_TEXT when none
// is set). Answers the length, or -1 while the server has not created its start-up worker.
int srv_state_start_time_text(const char* picture, char* text, size_t size);
int srv_state_stop_time_text(const char* picture, char* text, size_t size);
// The server switches into *on: whether new logins are refused, whether connections keep
// their last statement text. False (and *on untouched) without the service.
bool srv_state_login_refusal(bool* on);
bool srv_state_statement_text_retention(bool* on);
// The processor time of the process (SRV_TIMES_*) in seconds with six decimals, cut to
// size - 1 bytes and terminated. Answers the length, or -1 for an unknown kind or when the
// system does not answer.
int srv_state_process_times_text(int kind, char* text, size_t size);
