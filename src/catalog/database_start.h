// Starting and stopping databases: the server's entry for each database named at start-up
// (db_start_database, one per database on engine worker tasks, in parallel), the run-time
// start and stop (db_start, db_stop), and the shutdown's stop of every database
// (db_stop_all). A start turns a start entry into a constructed, listed, opened and
// started Database (database_open.h) and maps the outcome to an engine row; a stop closes
// it with its final checkpoint.
//
// The built-in database (DB_BUILTIN_NAME, no file) starts only with a password digest: a
// salted digest of (DB_BUILTIN_USER, password) given as a start option (the text is digested
// and wiped at once) or kept in the settings file's section DB_BUILTIN_NAME under
// DB_BUILTIN_DIGEST_KEY (72 hexadecimal digits). The file must be the server user's alone
// (no group or other access); the password itself is never stored, printed or logged, and
// there is no default.
//
// Thread-safety: each start runs on its own task; the server's list (its mutex) decides
// between starts of one name (the second gets 468). A stop runs the close on the calling
// task, which must not be inside another database's exclusive section.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalog/database_flags.h"

struct Database;

inline constexpr const char DB_BUILTIN_NAME[] = "rowan_utility";
inline constexpr const char DB_BUILTIN_USER[] = "DBA";
inline constexpr const char DB_BUILTIN_SETTINGS_FILE[] = "rowan.ini";
inline constexpr const char DB_BUILTIN_DIGEST_KEY[] = "password_digest";
// The auto-stop keyword of a run-time start: the database stops with its last connection.
inline constexpr const char DB_AUTOSTOP_KEYWORD[] = "autostop";
inline constexpr uint32_t DBSTART_AUTOSTOP = 0x200000;

// Engine rows of the start and stop.
inline constexpr uint32_t DBSTART_ROW_STARTED = 473;
inline constexpr uint32_t DBSTART_ROW_CANNOT_OPEN = 462;    // also: no such database (stop)
inline constexpr uint32_t DBSTART_ROW_FILE_IN_USE = 65;
inline constexpr uint32_t DBSTART_ROW_KEY = 41;
inline constexpr uint32_t DBSTART_ROW_NAME_IN_USE = 468;
// Rows 448 and 467 of the error table are other errors' (statistics too large, cache
// exhausted), and the table has no free row: a page size above the cache's is the general
// start failure (463) with its own result code (-29969) and text, as is a missing name.
inline constexpr uint32_t DBSTART_ROW_PAGE_TOO_LARGE = 463;
inline constexpr uint32_t DBSTART_ROW_SERVER_STOPPING = 445;
inline constexpr uint32_t DBSTART_ROW_FAILED = 463;         // the result code is in the entry
inline constexpr uint32_t DBSTART_ROW_BAD_OPTIONS = 466;
inline constexpr uint32_t DBSTART_ROW_NO_NAME = 463;
inline constexpr uint32_t DBSTART_ROW_BUILTIN_REFUSED = 470;
inline constexpr uint32_t DBSTOP_ROW_IN_USE = 435;

inline constexpr size_t DB_START_TEXT_BYTES = 260;

struct DatabaseStartEntry {
  const char* file_name = nullptr;
  const char* database_name = nullptr;
  uint32_t open_flags = DBSTART_DEFAULT;  // become start_flags
  uint32_t open_mode = 0;                 // 1..6 (4 recover only)
  const char* log_name = nullptr;         // nullptr: "<file name>.log" beside the file; "": no log
  const char* mirror_name = nullptr;
  char log_name_out[DB_START_TEXT_BYTES] = {};  // the log that opened
  // An enciphered database's key, and the built-in database's password given as a start
  // option: both wiped (the caller's buffers) as soon as they were used.
  char* key_text = nullptr;
  char* builtin_password = nullptr;
  // The settings file of the built-in database's digest (nullptr: DB_BUILTIN_SETTINGS_FILE
  // along the support-file path).
  const char* settings_path = nullptr;
  // A new file: its stored catalog is made at open, then the new-database routine (if one
  // is installed, db_set_new_catalog_routine) fills the initial catalog.
  bool create_catalog = false;
  Database* existing = nullptr;           // an uninitialised placeholder to start, or none
  int32_t result = 0;                     // the result code of a failed start
  uint32_t number = 255;                  // the database's number once listed
};

// 473 started; 462 cannot open (-29999), 65 file in use (-29975), 41 key (-29974, -29973),
// 468 name or file already in use (-29964), 463 page size above the cache's (-29969), 445
// server stopping (-29968), 463 any other failure (the result code in entry->result). A
// failure has closed and released everything it made; the server goes on.
uint32_t db_start_database(DatabaseStartEntry* entry, const char* apply_log_name);
// The run-time start: the name derived from the file when not given (463 with its text
// when none can be), the built-in name refused with mode 1 or with another file (470), the auto-stop
// keyword compared with DB_AUTOSTOP_KEYWORD (none: the server's own -ga switch, in
// g_server_option_flags), then db_start_database; in mode 4 the
// stop after recovery counts as 473. On 463 the error's text names the file and the
// result.
uint32_t db_start(DatabaseStartEntry* entry, const char* autostop_keyword);
// Stops a database by name: 462 when none is running, 435 while client connections remain
// (the caller's own counts when `caller_is_client`) unless `unconditional`, else the close
// with its final checkpoint and 473.
uint32_t db_stop(const char* name, bool unconditional, bool caller_is_client);
// Every listed database closed (shutdown); answers how many.
uint32_t db_stop_all();

// The routine that fills a new database's initial catalog after its stored catalog was made
// (the new-database routine); 473 or an error row. None installed: the catalog has only
// its system tables.
using DbNewCatalogRoutine = uint32_t (*)(Database* db);
void db_set_new_catalog_routine(DbNewCatalogRoutine routine);

// Writes the built-in database's password digest into the settings file (created mode
// 0600; an existing file is made 0600), then wipes `password`. False when the digest could
// not be made or the file written.
bool db_builtin_store_password(const char* settings_path, char* password);
// Reads the digest for a start; -29992 with a console reason when the file, the section or
// the value is missing, or the file is open to others.
int32_t db_builtin_read_digest(const char* settings_path, uint8_t digest[36]);
// Whether `name` is the built-in database's name (any letter case).
bool db_is_builtin_name(const char* name);
