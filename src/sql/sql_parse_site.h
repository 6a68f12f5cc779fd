// SqlParseSite: what the engine-side SQL calls need of the current connection and its
// database: the component interface, the database's classifier and catalog interface, the
// connection's ParseOptions and dialect memory. The connection layer fills it in through
// ConnectionServices::current_parse_site (runtime/connection_services.h); the record is
// declared here with the SQL front end, its lowest reader.
//
// Thread-safety: the site describes the current task's connection and is used only by it.
#pragma once

#include <cstdint>

#include "runtime/connection_services.h"

class SqlComponentInterface;
class CharClassifier;
class HeapAllocatorObject;
struct ParseOptions;

struct SqlParseSite {
  SqlComponentInterface* component;  // the server's SQL language component
  const CharClassifier* classifier;  // the current database's
  void* catalog;                     // the current database's catalog interface
  void* connection;
  const ParseOptions* options;       // the connection's block
  uint8_t* dialect_memory;           // 1 when mode 5 succeeded last, else 0
  uint32_t database_flags;           // the database's flags word (0x800 read here)
  uint32_t connection_flag_15;       // bit 15 of the connection's flags word
  int32_t* last_error_position;      // the connection's last-error-position field
  uint32_t definition_check;         // the connection's definition-check switch
};

// conn_current_parse_site and the tree and task allocators: runtime/connection_services.h.
