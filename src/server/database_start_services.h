// What the server's start-up and stop need of the database life cycle (the catalog folder's
// open, start, stop and close of databases): one service that answers "not available"
// (service_unavailable, row 291) until the database life-cycle module installs its own with
// srv_set_database_start_services.
//
// Thread-safety: installed once at start-up; the operations run on engine worker tasks (a
// start) or on the main task (the close at shutdown).
#pragma once

#include <cstdint>

struct Database;

// One database to start, as the start-up record describes it.
struct DatabaseStartDesc {
  const char* file_name;
  const char* database_name;  // never null: derived before the start
  uint32_t open_flags;
  const char* key_text;       // null: none given
  const char* recovery_file_name;
  uint32_t prompt_for_key;    // ask on the terminal when the key is missing (start-up only)
};

// Results the start-up tells apart.
inline constexpr int32_t DB_START_OK = 0;
inline constexpr int32_t DB_START_QUIET_STOP = -29967;
inline constexpr int32_t DB_START_KEY_MISSING = -29973;
inline constexpr int32_t DB_START_KEY_WRONG = -29974;
inline constexpr int32_t DB_START_NOT_AVAILABLE = -1;

class DatabaseStartServices {
 public:
  virtual ~DatabaseStartServices() = default;
  // db_start_database: 0 with *database set, or a negative result.
  virtual int32_t start_database(const DatabaseStartDesc& desc, Database** database);
  // Closes every open database of the server (the shutdown, inside the exclusive section).
  virtual void close_all_databases();
  // The largest page size (log2) of the database file's header; 0 when unknown.
  virtual uint32_t file_page_shift(const char* file_name);
};

void srv_set_database_start_services(DatabaseStartServices* services);
DatabaseStartServices* srv_database_start_services();
bool srv_database_start_services_installed();
