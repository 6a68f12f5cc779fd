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
