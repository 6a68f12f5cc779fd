// The start-up record of the server process: what the command line asked for, kept for
// the whole run so that the layers started from it, and the server properties, can read
// it. The command-line parser creates it (with the defaults below, then the options) and
// publishes it as g_startup_context; the per-database entries that follow the header
// belong to the database start-up and are not described here.
//
// Thread-safety: filled once before the engine starts, read-only afterwards.
#pragma once

#include <cstdint>

struct ProtocolSettings;

struct StartupContext {
  const char* argument_zero;        // element 0 of the argument vector
  uint64_t cache_min_bytes;         // 0: not given
  uint64_t cache_max_bytes;         // 0: not given
  uint64_t cache_initial_bytes;     // 0: not given
  uint32_t dynamic_cache;           // boolean, default 1
  uint32_t large_memory_cache;      // boolean, default 0
  uint32_t address_space_cap;       // bytes, 0: none
  uint32_t server_flag;             // boolean, handed to the server object
  char* recovery_file_name;         // C-heap text, null: none
  uint32_t page_shift;              // log2 of the page size, 0: from the database files
  uint32_t integer_setting;         // default STARTUP_DEFAULT_INTEGER_SETTING
  uint32_t database_count;          // at most 254
  char* trace_file_name;            // C-heap text
  char* charset_name;               // C-heap text, handed to the server object
  ProtocolSettings* protocol;       // the process's client-protocol settings
  uint32_t stop_time;               // automatic stop time, date-time minutes; 0: none
  uint32_t ct_switch;               // default 1, handed to the server object
  char* request_log_name;           // C-heap text
  uint32_t request_log_size_limit;  // bytes, 0: unlimited
};

constexpr uint32_t STARTUP_DEFAULT_INTEGER_SETTING = 0x4000;

// Clears the record and sets the defaults the command line starts from.
void startup_context_set_defaults(StartupContext* context);

// The server's start-up record; null until the command line has been parsed.
extern StartupContext* g_startup_context;
