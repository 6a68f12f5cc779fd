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
  uint32_t make_when_absent = 0;  // the entry's -cr: make the file when its path is empty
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

// ---- The server's own implementation (database_life.cpp) ------------------------------------
//
// srv_install_database_life makes the server's list of open databases, installs it as
// ServerServices::database_list (srv_set_services) and installs the start services over the
// catalog: start_database is db_start_database (0, or the result code of the failed start:
// -29973/-29974 for a key, -29967 for a recover-only stop, -29992 when none was given),
// close_all_databases is db_stop_all, file_page_shift reads the file's header.
//
// A database file that does not exist is made first with cat_create_new_database and then
// started when its entry asks for it (make_when_absent, the -cr option of the command line),
// unless the start is read-only, applies a recovery log or was given a key (or asks for
// one): those, and entries without -cr, fail as before on the missing file. Only a path with nothing at it (lstat
// answers ENOENT; a dangling symbolic link is not followed) is made, with O_EXCL, so an
// existing file is never overwritten. New files get SRV_NEW_DATABASE_PAGE_SIZE pages
// (file_page_shift reports that size for an absent file, so the cache is made large enough)
// and are made one at a time under cache number SRV_NEW_DATABASE_CACHE_NUMBER, a number the
// list hands out last.
inline constexpr uint32_t SRV_NEW_DATABASE_PAGE_SIZE = 4096;
inline constexpr uint8_t SRV_NEW_DATABASE_CACHE_NUMBER = 254;
void srv_install_database_life();
void srv_remove_database_life();
