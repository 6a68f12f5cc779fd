// Small per-database services: questions about the database's table of files (a page's
// file, whether a file is open, its status), the pending-file note of the log, a file's
// sync, the start-up advice lines, the key prompt of an enciphered database, the system
// procedures' entries.
//
// The file table is `Database::files` (16 entries, file number = the top 4 bits of a page
// number), filled by the open from its storage and emptied by the close; `file_count` is one
// more than the highest file number in use. The `_in` forms take the database; the others
// work on the task's current database.
//
// Thread-safety: the file-table queries read without locks (the files change only inside
// the database's exclusive section); the key prompt is serialised so that concurrent starts
// ask one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct Database;
class DatabaseFile;

// The pending-file flag kept beside the file number in `Database::pending_file`.
inline constexpr uint32_t DB_PENDING_FILE_FLAG = 0x80000000u;
inline constexpr int32_t DB_FILE_STATUS_NONE = -29995;

uint32_t db_file_value_in(Database* db, uint32_t n);   // first page number of file n (0: none)
bool db_page_in_file_in(Database* db, uint32_t page);  // the file exists, is open, the page within its count
bool db_file_is_open_in(Database* db, uint32_t n);
bool db_file_is_free_in(Database* db, uint32_t n);
int32_t db_file_status_in(Database* db, uint32_t n);   // DB_FILE_STATUS_NONE past file_count
// The file of a page; a missing or closed file is fatal internal error 102300.
DatabaseFile* db_file_of_page_in(Database* db, uint32_t page);
// Syncs file n: 0, or DB_FILE_STATUS_NONE when it is not open. A failed sync stops the
// database (the file layer's fatal 437): it is never reported as done.
int32_t db_file_sync_in(Database* db, uint32_t n);
bool db_file_name_in_use_in(Database* db, const char* name);

uint32_t db_file_value(uint32_t n);
bool db_page_in_file(uint32_t page);
bool db_file_is_open(uint32_t n);
bool db_file_is_free(uint32_t n);
int32_t db_file_status(uint32_t n);
int32_t db_file_sync(uint32_t n);
bool db_file_name_in_use(const char* name);
// The log's note of the file it works on: sets the flag and the number, answers the database.
Database* db_note_pending_file(uint32_t n);
void db_clear_pending_flag();
void db_set_pending_flag();

// ---- Advice ------------------------------------------------------------------------------
// Kinds of db_advise (the start-up ones; others belong to the log and the dictionary).
inline constexpr uint32_t DB_ADVICE_PAGE_SIZE = 0;
inline constexpr uint32_t DB_ADVICE_CACHE_SMALL = 2;
inline constexpr uint32_t DB_ADVICE_SMALL_PAGES = 3;
inline constexpr uint32_t DB_ADVICE_OLD_CAPABILITIES = 5;
// Prints the advice line of the kind with up to three texts, unless advice is off (server
// option) or the server is quiet; true when printed.
bool db_advise(Database* db, uint32_t kind, const char* text1, const char* text2, const char* text3);

// ---- The database key ---------------------------------------------------------------------
inline constexpr size_t DB_KEY_MAX = 256;
// Where a key comes from when a start needs one and was given none: a key file named by a
// start option (its first line; the file must be the server user's alone), or, when the
// server runs attended (a terminal, not a daemon) and allows it, a prompt on the
// controlling terminal without echo. Set by the server's start-up.
void db_set_key_sources(const char* key_file, bool prompt_allowed);
// Asks for the key of `file` (serialised): true with at most size - 1 characters in `key`,
// which the caller wipes after use. False when no source gives one (unattended: cancelled).
bool db_prompt_key(const char* file, char* key, size_t size);

// ---- System procedures' entries ------------------------------------------------------------
// Frees the entries kept by system procedures (each: three blocks and the entry) under the
// entries' lock; the count becomes 0.
struct SysprocEntry {
  SysprocEntry* next;
  void* blocks[3];
};
void db_free_sysproc_entries(Database* db);
