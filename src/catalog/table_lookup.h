// Finding a table's definition: by id or by owner and name, always after the table lock of
// the requested mode is granted. A definition comes from the loaded ones (the connection's
// temporary tables first, then the database's list) or is loaded from the catalog.
// Lookups by name go through the database's CatalogNameCache, which maps a name and an
// owner to a table id and is filled from SYSTAB_TABLES on first use of a name.
//
// Temporary ids: ids at or above the floor (0x8000, or 0xfff00000 with 32-bit ids) are
// connection-private temporary tables and are never read from the catalog.
//
// Statuses: ERR_SUCCESS (473) found; ERR_OBJECT_NOT_FOUND (406) no such table;
// CAT_LOOKUP_AMBIGUOUS (row 29) the name is found for two later owners of the list; or
// the lock manager's status of a lock that could not be had.
//
// Thread-safety and lock order: a bucket lock is held only while the bucket's lists are
// searched or changed; an entry being filled (flag 0x1) and a definition being loaded
// (TDEF_LOADED clear) are waited for on their own condition lists, without the bucket
// lock. The table lock is always taken before a definition is looked at, so a definition
// that another connection drops is never seen half-changed.
#pragma once

#include <cstdint>

#include "catalog/catalog_row.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "runtime/error_codes.h"
#include "runtime/queue_lock.h"
#include "txn/lock_modes.h"

struct Database;
struct DbDictionary;
struct InternedName;
class ColumnDef;

// Row 29 of the error table: the name does not name one table (found for two owners
// other than the preferred one).
inline constexpr uint32_t CAT_LOOKUP_AMBIGUOUS = 29;
// Whether a lookup's status is the end of a wait for the table's lock (refused, deadlock,
// interrupted, the exclusive section, the last task): callers report it as it is, with the
// table's name, and not as a missing table.
inline constexpr bool cat_lookup_lock_refused(uint32_t status) {
  return status == ERR_LOCK_NOT_AVAILABLE || status == ERR_DEADLOCK || status == ERR_INTERRUPTED ||
         status == ERR_LOCK_WAIT_GATE || status == ERR_LOCK_WAIT_LAST_TASK;
}
// The name cache's bucket count.
inline constexpr uint32_t NAMECACHE_BUCKETS = 32;
// Entry flags.
inline constexpr uint32_t NAMECACHE_FILLING = 0x1;
inline constexpr uint32_t NAMECACHE_COMPLETE = 0x2;
// The table id a database without files answers for every name (owner 0).
inline constexpr uint32_t TABLE_ID_BUILTIN_NOFILE = INTERNAL_TABLE_ID;
// No table id (a lookup that found none).
inline constexpr uint32_t NAMECACHE_NONE = 0xFFFFFFFFu;

struct OwnerTableId {
  OwnerTableId* next = nullptr;
  uint32_t owner = 0;
  uint32_t table_id = 0;
};

struct NameCacheEntry {
  NameCacheEntry* next = nullptr;
  InternedName* name = nullptr;  // the canonical name, one reference held
  OwnerTableId* pairs = nullptr; // most recently used first
  CondList waiters;              // tasks waiting while the entry is filled
  uint32_t flags = 0;
};

struct NameCacheBucket {
  QueueLock lock;
  NameCacheEntry* head = nullptr;  // guarded by lock; most recently used first
};

struct CatalogNameCache {
  NameCacheBucket buckets[NAMECACHE_BUCKETS];
  Database* database = nullptr;
  // Catalog scans made to fill entries (a figure the tests read).
  std::atomic<uint32_t> fills{0};
};

CatalogNameCache* namecache_create(Database* db);
void namecache_destroy(CatalogNameCache* cache);
// The bucket of a name: the canonical name's address, shifted by 3, modulo 32, so that
// every spelling the database's collation finds equal meets in one bucket.
NameCacheBucket* namecache_bucket(CatalogNameCache* cache, const InternedName* name);
// The table id of (owner, name), filling the entry from the catalog when the name is new;
// NAMECACHE_NONE when there is none.
uint32_t namecache_lookup(CatalogNameCache* cache, NameCacheBucket* bucket, uint32_t owner, InternedName* name);
// The name's entry is read again from the catalog at its next use (a new table's row).
void namecache_invalidate(NameCacheBucket* bucket, const InternedName* name);
// Forgets the owner's table of the name; an entry without pairs is freed.
void namecache_remove_pair(NameCacheBucket* bucket, uint32_t owner, const InternedName* name);
// Frees every entry (log replay, database open).
void namecache_clear(CatalogNameCache* cache);

// The temporary-id floor of a database.
uint32_t cat_temp_id_floor(const DbDictionary* dictionary);

// The table lock of a lookup: none for LK_MODE_NONE, for system tables and for a task
// without a connection (the database's own tasks: open, checkpoint, close, which hold the
// exclusive section); otherwise the lock manager's table lock of the current connection.
uint32_t cat_lock_table(uint32_t table_id, LockMode mode);

// The definition of a table of the current database with one reference (released with
// TableDef::release), after the table lock; null with the status in *status.
TableDef* cat_get_table_status(uint32_t* status, uint32_t table_id, LockMode mode);
TableDef* cat_get_table(uint32_t table_id, LockMode mode);
// A loaded definition (the connection's temporary tables first; below the floor the
// database's list, waiting for a load in progress), with a reference; no lock, no load.
TableDef* cat_get_loaded_table(Database* db, uint32_t table_id);
// Loads a table from its SYSTAB_TABLES row (406 before the catalog is readable or when
// there is no row).
TableDef* cat_load_table_by_id(Database* db, uint32_t table_id, uint32_t* status);
TableDef* cat_load_table_row(Database* db, CatalogRowId row_id, uint32_t* status);

// The current connection's login user (NAMECACHE_NONE when there is none). The connection
// layer may install its own routine (start-up; null restores the default, which asks the
// connection services of the task's connection).
using LoginUserFn = uint32_t (*)();
void cat_set_login_user_source(LoginUserFn routine);
uint32_t cat_current_login_user();

// By name for a list of owners ended by NAMECACHE_NONE (-1), the first the preferred one.
// When no owner of a list of several has the name, a temporary table of the name owned by
// the connection's login user is the last resort.
TableDef* cat_find_table_by_name(const uint32_t* owners, const char* name, uint32_t* status);
TableDef* cat_find_table_by_name_args(const uint32_t* owners, const char* name, size_t length, uint32_t* status);

// 1 when database file n is open afterwards, else 0 (see table_lookup.cpp).
int cat_open_dbspace(uint32_t file_number);
int cat_open_dbspace_of(Database* db, uint32_t file_number);

// Replaces the definition's name (null text: no name).
void cat_table_set_name(TableDef* table, const char* text);
// A column of a definition by name under the database's collation, or null.
ColumnDef* cat_table_column_by_name(const TableDef* table, const char* column_name);
// The column of a table by name (the database collation), or null.
ColumnDef* cat_column_of_table(uint32_t table_id, const char* column_name);
