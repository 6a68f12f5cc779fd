// What the data dictionary keeps in and asks of its Database: the format fields that decide
// the catalog rows' layout (capability set, format version), the flags it reads and sets,
// the list of loaded tables, the cached storage objects of system tables 0..7, and the
// storage operations of the database's file provider that definitions need (table and
// index storage, root pages, the index-shape estimates).
//
// The database object embeds one DbDictionary and answers it through db_dictionary; the
// file provider implements DictionaryStorage and the database hands it out through the
// record's `storage` field (null: the database has no provider, and definitions of
// storage class 1 cannot be built: service_unavailable).
//
// Thread-safety: the format fields are set before the database admits tasks. `tables`
// has its own mutex; `storage_cache` is guarded by `storage_cache_lock`. Run-time flags
// change atomically.
#pragma once

#include <atomic>
#include <cstdint>

#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "runtime/database_services.h"
#include "runtime/queue_lock.h"

class IndexDef;
class TableStorage;

// Capability bits the dictionary tests.
inline constexpr uint32_t DB_CAP_STORAGE_CLASS_COLUMN = 0x1;  // with 0x2: storage-class column
inline constexpr uint32_t DB_CAP_WIDE_IDS = 0x2;              // 32-bit catalog ids (also 0x8)
inline constexpr uint32_t DB_CAP_INDEX_DEFAULT = 0x4;
inline constexpr uint32_t DB_CAP_WIDE_INDEX_ENTRIES = 0x8;
inline constexpr uint32_t DB_CAP_SAVED_AUTONUMBER = 0x10;
inline constexpr uint32_t DB_CAP_PROVIDER_OBJECT = 0x80;

// Start flags the dictionary reads.
inline constexpr uint32_t DB_START_READ_ONLY_FLAG = 0x8;
inline constexpr uint32_t DB_START_FLAG_LETTER_ALL = 0x800000;  // every table gets TDEF_FLAG_LETTER

// Run-time flags the dictionary reads or sets.
inline constexpr uint32_t DB_RUN_COLUMNS_BY_ONE_SCAN = 0x2;   // system columns read by one scan
inline constexpr uint32_t DB_RUN_SYSTEM_DEFS_COMPLETE = 0x8;  // system definitions installed
inline constexpr uint32_t DB_RUN_CATALOG_READABLE = 0x10;     // SYSTAB_TABLES loaded
inline constexpr uint32_t DB_RUN_FORMAT_32 = 0x20;            // format version 32 or later
inline constexpr uint32_t DB_RUN_LOADING_SYSTEM = 0x80;       // system tables being (re)loaded
// Open and recovered: the dictionary's reads may run on the table cursor
// (cat_dictionary_reads_planned).
inline constexpr uint32_t DB_RUN_DICTIONARY_OPEN = 0x10000;
inline constexpr uint32_t DB_RUN_NO_FILES = 0x800;
inline constexpr uint32_t DB_RUN_HAS_USER_TABLES = 0x4000;

// The figures of a table's storage as its SYSTAB_TABLES row holds them.
struct TableStorageFigures {
  uint32_t primary_first = 0;
  uint32_t primary_last = 0;
  int64_t row_count = 0;
  bool wide = false;  // the overflow chain and page counts below are present
  uint32_t overflow_first = 0;
  uint32_t overflow_last = 0;
  uint32_t primary_pages = 0;
  uint32_t overflow_pages = 0;
  uint32_t provider_object = 0;  // 0: none
};

// What a database file's slot holds (DictionaryStorage::database_file_state).
inline constexpr int DBFILE_STATE_CLOSED = 0;       // not open; its catalog row may open it
inline constexpr int DBFILE_STATE_OPEN = 1;
inline constexpr int DBFILE_STATE_UNAVAILABLE = 2;  // marked unavailable: never opened

// The file provider's operations on behalf of the dictionary.
class DictionaryStorage {
 public:
  // Database files (dbspaces): the state of file n, and the provider's open (or create) of
  // file n under a name. The base answers: files 0 and 15 open, no other file; opening
  // records "not available" (the provider interface brings the further files).
  virtual int database_file_state(Database* db, uint32_t file_number);
  virtual bool open_database_file(Database* db, uint32_t file_number, const char* name);
  virtual bool create_database_file(Database* db, uint32_t file_number, const char* name);
  virtual ~DictionaryStorage() = default;
  // A new storage object for a definition (use count 0), or null with the error recorded.
  virtual TableStorage* create_table_storage(Database* db, TableDef* table) = 0;
  // Adds one use and answers the new use count.
  virtual uint32_t storage_add_use(TableStorage* storage) = 0;
  // Drops one use; the last frees the storage object.
  virtual void storage_release(TableStorage* storage) = 0;
  // Loads the figures into the storage and attaches its chains: the row count is also the
  // count at the last checkpoint and the last saved one, the last page also its last saved
  // value, the saved page counts are the page counts, a provider object number makes the
  // per-table provider object, and the counters-changed flag is cleared. False with the
  // error recorded.
  virtual bool storage_load_figures(TableStorage* storage, const TableStorageFigures& figures) = 0;
  virtual int64_t storage_row_count(const TableStorage* storage) = 0;
  // The figures a storage object holds (for the rows of new tables that share it).
  virtual TableStorageFigures storage_figures(const TableStorage* storage) = 0;
  // A new page for a table in database file `file_number`, its owner recorded and the page
  // counted (table page counts, or the temporary-page counters for file 15); 0 with the
  // error recorded.
  virtual uint32_t allocate_table_page(Database* db, uint16_t file_number, uint32_t table_id) = 0;
  // Gives back a table's page that allocate_table_page handed out (a new table whose
  // catalog row could not be inserted). The base answers "not available".
  virtual void free_table_page(Database* db, uint32_t page, uint32_t table_id);
  // A new index root page (page kind 15) for a table's index; 0 with the error recorded.
  virtual uint32_t allocate_index_root(Database* db, TableDef* table) = 0;
  // Registers a user base table in the database's table page counts.
  virtual void register_page_counts(Database* db, TableDef* table) = 0;
  // Attaches the index storage of a finished index; false with the error recorded.
  virtual bool attach_index(IndexDef* index) = 0;
  virtual void detach_index(IndexDef* index) = 0;
  // The base size of a stored row.
  virtual uint16_t row_base_size() = 0;
  // Samples the index's shape into its three statistics figures; 0 or a provider result.
  virtual int sample_index_shape(IndexDef* index) = 0;
  // Depth and leaf-page estimate of an index of `rows` entries of `entry_size` bytes.
  virtual int estimate_index_levels(Database* db, double rows, uint16_t entry_size, int16_t* depth,
                                    float* leaf_pages) = 0;
};

struct CatalogNameCache;

// What the catalog keeps about its own system tables (the catalog-state record).
struct CatalogState {
  std::atomic<uint32_t> table_id_counter{0};  // the last table id handed out
  QueueLock counter_lock;                     // serialises the id choice of new tables
  uint32_t word0 = 0;
  bool has_triggers_table = false;
  bool has_column_sets_table = false;
  bool has_procedures_table = false;
};

struct DbDictionary {
  uint32_t capabilities = 0;  // the low word of the capability set
  // The rest of the 128-bit capability set (words 1 to 3), the header flags word as the
  // database keeps it (0x20, 0x100 has the property record, 0x400 capability set in the
  // header) and the collation's flag the format-version steps test (database_header.h).
  uint32_t capabilities_upper[3] = {};
  uint32_t header_flags = 0;
  bool collation_flag = false;
  uint16_t format_version = 41;
  uint32_t start_flags = 0;
  std::atomic<uint32_t> runtime_flags{0};
  int64_t global_id = 0;
  uint16_t null_bitmap_limit = 0xFFFF;
  uint16_t default_index_option = 0;
  TableList tables;
  QueueLock storage_cache_lock;
  TableStorage* storage_cache[SYSTAB_CACHED_STORAGE_COUNT] = {};  // guarded by the lock
  DictionaryStorage* storage = nullptr;
  // The database's stored catalog (catalog/catalog_store.h), when its system tables are
  // stored tables of its files; catalog cursors on the database read it.
  void* stored_catalog = nullptr;
  // The installed definitions of system tables 1..7 (index = id; TDEF_SYSTEM_DEF), each
  // holding one reference; set by cat_load_system_tables, freed by cat_unload_all_tables.
  TableDef* system_defs[SYSTAB_CACHED_STORAGE_COUNT] = {};
  // Table names by owner (catalog/table_lookup.h), made with the catalog's open.
  CatalogNameCache* name_cache = nullptr;
  CatalogState catalog_state;

  bool wide_ids() const { return (capabilities & (DB_CAP_WIDE_IDS | DB_CAP_WIDE_INDEX_ENTRIES)) != 0; }
  bool has_capability(uint32_t bit) const { return (capabilities & bit) != 0; }
  bool has_runtime_flag(uint32_t bit) const {
    return (runtime_flags.load(std::memory_order_relaxed) & bit) != 0;
  }
};

// db_dictionary (the dictionary record of a database, answered by the database object):
// runtime/database_services.h.

// Releases the cached system-table storage objects (database close).
void cat_dictionary_release_storage_cache(Database* db);

// A catalog id from a row cell: 32-bit with 32-bit ids, else 16-bit. `table_id` reads the
// 16-bit value 0xFFFF as -1 (0xFFFFFFFF).
uint32_t cat_value_id(const DbDictionary* dictionary, int64_t cell, bool table_id);
