// The initial catalog of a new database: one routine that makes a new database file and
// writes into it the rows of the system tables the engine reads, in the layouts of the
// system-table registry (system_tables.h). CREATE DATABASE and the in-process runner make
// their databases through it; tests make theirs through it too rather than laying out
// pages of their own.
//
// What a new database holds (src/catalog/README.md, "The initial catalog of a new
// database", lists the rows):
//   - the file: the main header, three reserved row pages (page 1 becomes SYSTAB_TABLES'
//     first page) and the checkpoint journal's state page;
//   - SYSTAB_TABLES and SYSTAB_COLUMNS rows of every stored system table
//     (cat_store_create);
//   - the SYSTAB_FILES row of the main file (file 0, dbspace CAT_MAIN_DBSPACE_NAME);
//   - the chosen collation's id in the header (a shipped one, builtin_collations.h);
//   - the SYSTAB_USERS rows of the built-in owner SYS and the group PUBLIC, and, when the
//     caller names one (NewDatabaseAdmin), the administrator: id CAT_ADMIN_USER_ID, DBA and
//     RESOURCE authority, a member of PUBLIC, its password stored only as a salted digest.
//     The name and password come from the caller (the server reads them from its setting);
//     no password is built in here.
//
// Order of the durable steps: the file is created (O_EXCL, no symlink followed, directory
// synced) and its first pages written and synced; the catalog is made and the rows
// written through the page cache; the clean close's checkpoint writes and syncs them and
// then the header naming that checkpoint. A failure before that end removes the file: a
// half-made database is never left behind under the name.
//
// Thread-safety: runs in an engine task with the page cache started (its page size at
// least the new database's); the new file is nobody else's until the routine returns.
#pragma once

#include <cstdint>

// The dbspace name of a database's main file (SYSTAB_FILES.dbspace_name of file 0).
inline constexpr const char* CAT_MAIN_DBSPACE_NAME = "system";
// Storage type of the main file's SYSTAB_FILES row.
inline constexpr int64_t CAT_MAIN_FILE_STORE_TYPE = 1;
// The database format version a new database is written in.
inline constexpr uint16_t CAT_NEW_DATABASE_FORMAT = 41;
// Pages of a new file: the header, three reserved row pages, the journal's state page.
inline constexpr uint32_t CAT_NEW_DATABASE_PAGES = 5;
inline constexpr uint32_t CAT_NEW_DATABASE_JOURNAL_PAGE = 4;

// The user id of the administrator a new database is made with.
inline constexpr uint32_t CAT_ADMIN_USER_ID = 1;

// The administrator of a new database. No administrator is made when `name` is null; a
// non-empty name needs a non-empty password (else EINVAL). The routine keeps neither text:
// only the salted digest of the name and password reaches the file.
struct NewDatabaseAdmin {
  const char* name = nullptr;
  const char* password = nullptr;
};

struct NewDatabaseDesc {
  const char* file = nullptr;      // the main database file; must not exist yet
  uint32_t page_size = 4096;       // a power of two from 1024 to 32768
  // The header's stamp (0: one is chosen). Bit 0 marks an enciphered database: this
  // routine writes plain pages and refuses a stamp with it.
  uint32_t stamp = 0;
  uint32_t ext_options0 = 0;       // extended option word 0 of the header
  uint8_t cache_number = 0;        // the database's number in the page cache while it is made
  NewDatabaseAdmin admin;          // the administrator to make (none when its name is null)
  // The label of the collation the database is made with (builtin_collations.h): null, empty
  // or the default label for the default; a label nothing ships is refused with EINVAL
  // before the file is made.
  const char* collation = nullptr;
};

// The status of the failing step: 0, EINVAL for a bad description, EEXIST (or another
// errno) when the file cannot be created or written, or the storage open's result; on a
// failure the new file is removed again.
int32_t cat_create_new_database(const NewDatabaseDesc& desc);

// Only the file's first pages (no catalog): the layout storage-level tests open without a
// catalog. 0 or an errno; the file is removed again on failure.
int32_t cat_write_new_database_file(const NewDatabaseDesc& desc);
