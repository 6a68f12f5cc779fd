// TableDef and TableList: the in-memory definition of one table of one database, and the
// lists that share loaded definitions between the connections of a database (one list per
// database, locked; one per connection for its temporary tables, unlocked).
//
// Loading protocol (cat_table_from_row): the first task that asks for a table not in its
// list links a new, incomplete definition (reference count 2: the builder's and the
// list's) and completes it; a task that finds an incomplete definition waits on its load
// waiters until the builder marks it loaded (cat_table_mark_loaded) or gives up
// (cat_table_abandon_load, which unlinks it and wakes the waiters, who then look again).
// Every lookup that returns a definition takes a reference; every holder releases it; the
// last release destroys the definition with its columns, indexes and storage use.
//
// Thread-safety and lock order: a list's SharedMutexWord is taken shared by lookups and
// exclusively by insertion, unlinking and the final release; it is always released before
// a definition's load lock is taken. The load lock guards the loaded flag, the load state
// and the load waiters. Reference counts change atomically.
#pragma once

#include <atomic>
#include <cstdint>

#include "catalog/table_row_access.h"
#include "runtime/component_host.h"
#include "runtime/queue_lock.h"
#include "runtime/shared_mutex.h"

struct Database;
struct InternedName;
struct CatalogRow;
class ColumnDef;
class IndexDef;
class TableStorage;
class TableDef;
struct TablePageCounts;

// Table kinds.
inline constexpr int32_t TABLE_KIND_BASE = 1;
inline constexpr int32_t TABLE_KIND_VIEW = 2;
inline constexpr int32_t TABLE_KIND_TEMP_GLOBAL = 3;
inline constexpr int32_t TABLE_KIND_TEMP_LOCAL = 4;
inline constexpr int32_t TABLE_KIND_OTHER = 5;
inline constexpr int32_t TABLE_KIND_PROVIDER = 6;

// Storage classes.
inline constexpr int32_t STORAGE_CLASS_LOCAL = 1;
inline constexpr int32_t STORAGE_CLASS_EXTERNAL = 2;
inline constexpr int32_t STORAGE_CLASS_REMOTE = 3;
inline constexpr int32_t STORAGE_CLASS_OTHER = 6;

// Table flags.
inline constexpr uint32_t TDEF_LOADED = 0x1;
inline constexpr uint32_t TDEF_INDEXES_LOADED = 0x2;
inline constexpr uint32_t TDEF_COLUMN_SETS_LOADED = 0x4;
inline constexpr uint32_t TDEF_COLUMN_SETS_LOADING = 0x8;
inline constexpr uint32_t TDEF_OWNED_BASE = 0x10;
inline constexpr uint32_t TDEF_OWNED_BASE_OR_59 = 0x20;
inline constexpr uint32_t TDEF_WORK_TABLE = 0x40;  // a plan node's work table (exec/work_table.h)
inline constexpr uint32_t TDEF_VIEW_PARSED = 0x80;
inline constexpr uint32_t TDEF_FLAG_100 = 0x100;
inline constexpr uint32_t TDEF_WIDE_STRING = 0x200;
inline constexpr uint32_t TDEF_AUTONUMBER = 0x400;
inline constexpr uint32_t TDEF_SUPPLIED_TEMP = 0x800;
inline constexpr uint32_t TDEF_TEMP_LAST_PAGE_ONE = 0x1000;  // temporary: rows go at commit (ON COMMIT DELETE ROWS)
inline constexpr uint32_t TDEF_FLAG_LETTER = 0x2000;
inline constexpr uint32_t TDEF_NOTED_TABLE49 = 0x4000;
inline constexpr uint32_t TDEF_DEFAULT_KIND_34 = 0x10000;
inline constexpr uint32_t TDEF_SHARED_STRINGS = 0x40000;
inline constexpr uint32_t TDEF_DEFAULT_KIND_5 = 0x80000;
inline constexpr uint32_t TDEF_SYSTEM_DEF = 0x100000;
inline constexpr uint32_t TDEF_HAS_STORAGE = 0x200000;
inline constexpr uint32_t TDEF_REMOTE_FLAG = 0x400000;
inline constexpr uint32_t TDEF_HAS_DEFAULT = 0x800000;
inline constexpr uint32_t TDEF_DIRTY = 0x1000000;
inline constexpr uint32_t TDEF_NO_EXTRA_ROW = 0x2000000;
inline constexpr uint32_t TDEF_CLEARED_AT_CONSTRUCTION = 0x0F000000;

// Load states of a definition in a list (guarded by the load lock).
enum class TableLoadState : uint8_t { Loading, Loaded, Abandoned };

struct TableList {
  TableDef* head = nullptr;  // guarded by mutex when uses_lock
  uint32_t uses_lock = 1;    // 0 for a connection's list
  SharedMutexWord mutex;
  uint32_t last_temp_id = 0;  // a connection's list: the last temporary id handed out
};

// A definition is also the table-definition interface that components query
// (table_interface.h): its first three operations are the interface query, add reference
// and release.
class TableDef : public ComObject {
 public:
  std::atomic<int32_t> refs{1};
  int32_t row_width = -1;
  QueueLock load_lock;
  void* extra_record = nullptr;  // storage class 2 (not loaded by this module)
  TableList* owning_list = nullptr;
  TableDef* next = nullptr;  // guarded by the owning list's mutex
  std::atomic<uint32_t> table_id{0};
  Database* database = nullptr;
  InternedName* name = nullptr;  // one reference
  CondList load_waiters;         // guarded by load_lock
  ColumnDef* columns = nullptr;
  ColumnDef** column_map = nullptr;  // count in column_map_count
  uint32_t column_map_count = 0;
  IndexDef* indexes = nullptr;
  uint32_t column_count = 0;
  uint32_t nullable_count = 0;
  uint32_t owner = 0;
  // A connection's rows of a global temporary table: the id of the shared definition they
  // belong to (0 for every other table).
  uint32_t rows_of_global = 0;
  CatalogRowId row_id{};
  void* view_definition = nullptr;  // a view's ParsedTextHolder (parsed_text_holder.h), or null
  TableStorage* storage = nullptr;
  void* index_loader = nullptr;
  std::atomic<uint32_t> flags{0};
  uint16_t index_default = 0;
  char location_letter = 0;
  uint16_t file_number = 0;
  int32_t kind = TABLE_KIND_BASE;
  int32_t storage_class = STORAGE_CLASS_LOCAL;
  uint32_t temp_table_word = 0;
  char* location = nullptr;
  // The table's check condition as stored in its row (the definition text of a table that
  // is not a view), or null: compiled by each data change that needs it.
  char* check_text = nullptr;
  int32_t location_number = 0;
  int32_t two_words[2] = {-1, -1};
  void* trigger_lists[12] = {};
  void* column_sets = nullptr;
  void* page_count_entry = nullptr;
  char clustered_kind = 'N';
  uint32_t clustered_id = 0;
  // Not in the stored layout: how the load of this definition ended (load_lock).
  TableLoadState load_state = TableLoadState::Loading;

  TableDef() = default;
  TableDef(const TableDef&) = delete;
  TableDef& operator=(const TableDef&) = delete;
  virtual ~TableDef();

  uint32_t id() const { return table_id.load(std::memory_order_relaxed); }
  // Release and acquire: a task that sees TDEF_LOADED without the load lock (a lookup's
  // fast path) also sees the columns and indexes built before it was set.
  bool has_flag(uint32_t f) const { return (flags.load(std::memory_order_acquire) & f) != 0; }
  void set_flag(uint32_t f) { flags.fetch_or(f, std::memory_order_acq_rel); }
  void clear_flag(uint32_t f) { flags.fetch_and(~f, std::memory_order_acq_rel); }
  void assign_flag(uint32_t f, bool on) { on ? set_flag(f) : clear_flag(f); }
  const char* name_text() const;

  // The catalog base id or the table-definition id: the definition with a reference added,
  // 0; any other id E_NOINTERFACE (table_interface.cpp).
  ComResult query_interface(const InterfaceId& id, void** out) override;
  // Answers the new count.
  uint32_t add_ref() override { return static_cast<uint32_t>(refs.fetch_add(1, std::memory_order_relaxed) + 1); }
  // Drops one reference; the last destroys the definition (see the file comment). Answers
  // the count left.
  uint32_t release() override;

  // A copy with reference count 1, outside any list, with copied columns and column map.
  static TableDef* clone(const TableDef* source);
  // Copies every field of `source` except the reference count, the load lock, the load
  // waiters and the list link.
  static void assign(TableDef* target, const TableDef* source);
};

// ---- Lists and lookups ---------------------------------------------------------------------

// A loaded definition by id with a reference, or null.
// Installs the lock manager's view of table definitions (txn/lock_services.h:
// LockCatalogServices); once at start-up.
void cat_install_lock_services();
TableDef* cat_find_loaded_table(TableList* list, uint32_t table_id);
// The same by name and owner.
TableDef* cat_find_loaded_table_by_name(TableList* list, const InternedName* name, uint32_t owner);
// Sets TDEF_LOADED under the load lock and wakes the load waiters.
void cat_table_mark_loaded(TableDef* table);
// The builder's failure: unlinks the incomplete definition from its list, wakes the load
// waiters (who look again and find nothing) and drops the builder's and the list's
// references, which frees everything built so far.
void cat_table_abandon_load(TableDef* table);
// Gives the live (listed, loaded) definition the contents of a fresh one built for the same
// table, so that every holder keeps a valid pointer, and releases the fresh one. The live
// definition's old columns, indexes, texts and storage use are freed.
void cat_table_replace(TableDef* live, TableDef* fresh);
// Unlinks a loaded definition from its list and drops the list's reference.
void cat_table_unload(TableDef* table);
// The undo of definitions (the catalog rows they wrote are undone as rows): a table created
// in the transaction loses its loaded definition, an index created loses its definition
// (cat_forget_index_def: its storage detached), and a table whose definition changed is unloaded so that the
// next use reads it again from its (restored) catalog rows. Tables that are not loaded
// need nothing. Each answers whether a loaded definition was there.
bool cat_drop_table_by_id(Database* db, uint32_t table_id);
// With `releases`, the forgotten index's tree is handed to it (freed when the rollback's
// walk ends, page_release.h) instead of staying taken.
bool cat_forget_index_def(Database* db, uint32_t table_id, uint32_t index_id,
                          class PageReleaseList* releases = nullptr);
bool cat_unload_table_by_id(Database* db, uint32_t table_id);
// Frees the columns (texts too unless TDEF_SHARED_STRINGS) and the column map.
void cat_table_free_columns(TableDef* table);
// Frees the index list.
void cat_table_free_indexes(TableDef* table);

// ---- Building ------------------------------------------------------------------------------

// The common builder. *out_flag 0: a new definition the caller completes and marks loaded
// (or abandons); 1: an existing complete definition (its reference is the caller's), or
// null on failure. `name` may be null (the definition then joins no list); the builder
// takes its own reference on the name.
TableDef* cat_table_from_row(Database* db, const CatalogRow& row, InternedName* name, int32_t kind,
                             int* out_flag, int32_t storage_class);
// A catalog SYSTAB_TABLES row as a definition (kind from the type text).
TableDef* cat_table_from_tables_row(Database* db, CatalogRow* row, int* out_flag,
                                    int32_t storage_class, uint32_t* out_status);
// Storage class of a SYSTAB_TABLES row.
int32_t cat_row_storage_class(Database* db, const CatalogRow& row);
// Reads the SYSTAB_TABLES row at a row id and builds through cat_table_from_tables_row.
TableDef* cat_table_load_by_row_id(Database* db, CatalogRowId row_id, int* out_flag,
                                   uint32_t* out_status);
// The whole load of a table by id: finds it loaded or waits for another task's load, or
// builds it from SYSTAB_TABLES and SYSTAB_COLUMNS, numbers its columns, builds its primary
// index and row width and marks it loaded. The definition comes with a reference; null
// with *out_status set (ERR_OBJECT_NOT_FOUND when the table has no row, or the recorded
// error) otherwise.
TableDef* cat_table_load(Database* db, uint32_t table_id, uint32_t* out_status);

// Completes a new definition built from its row: its columns from SYSTAB_COLUMNS, column
// positions, primary index and row width. False with the error recorded.
bool cat_table_load_columns(Database* db, TableDef* table);
// cat_table_load_columns on a definition this task is building, then marks it loaded and
// returns it; on failure abandons the load (or drops the unlisted definition), sets
// *out_status to the recorded error and returns null.
TableDef* cat_table_complete_load(Database* db, TableDef* table, uint32_t* out_status);

// Fills the page columns of a new SYSTAB_TABLES row: the shared storage's figures for ids
// 0..7, else a fresh first page of the row's file (0 when the database has no files).
// False with the error recorded.
bool cat_row_alloc_first_page(Database* db, CatalogRow* row);
// A kind-4 definition of a new row (storage class 1 gets its first page first).
TableDef* cat_table_from_new_row(Database* db, CatalogRow* row, InternedName* name, int32_t storage_class);
// A declared temporary table from a SYSTAB_TABLES-shaped row its creator supplies (no
// catalog rows): kind 4, its own first page for storage class 1, flag 0x1000 when the
// row's position 4 holds 1 (the cell is then set to 0), the name from the row. Its
// definition text (SYSTAB_TABLES' view_definition position) is parsed through the
// installed stored-text parser in CAT_TEMP_DEFINITION_PARSE_MODE into the view-definition
// holder (empty when it does not parse), freed with the definition.
inline constexpr int32_t CAT_TEMP_DEFINITION_PARSE_MODE = 2;
TableDef* cat_table_from_temp_row(Database* db, CatalogRow* row, int32_t storage_class);
// Internal tables: kind 4, storage class 1, file 15, a fresh first page, outside every
// list. Work tables have id -1; temporary tables -1 (0xFFFF without 32-bit ids); the
// internal table has id INTERNAL_TABLE_ID, its fixed name and flags 0x7.
TableDef* cat_make_work_table(Database* db);
TableDef* cat_make_temp_table(Database* db);
TableDef* cat_make_internal_table(Database* db);

// Tables described by a rowset provider: the source names the database and the list the
// definition belongs to (it is not linked into it); the description answers the columns
// one by one (numbers from 1) and a negative result after the last.
class ProviderTableSource {
 public:
  virtual ~ProviderTableSource() = default;
  virtual Database* database() = 0;
  virtual TableList* owning_list() = 0;
};
class RowsetDescription {
 public:
  virtual ~RowsetDescription() = default;
  // 0 with the column's attributes (a null name: unnamed), negative past the last column.
  virtual int describe_column(uint32_t number, const char** name, int* type_code, int64_t* width,
                              int64_t* scale, bool* nullable) = 0;
};
// A kind-6 definition (id -1, owner -1, file 0) with the described columns and a storage
// object whose row counts are 1; null with the error recorded.
TableDef* cat_make_provider_table(ProviderTableSource* source, RowsetDescription* description,
                                  InternedName* name, int32_t storage_class);
// A view-kind definition of the current database with one nullable untyped column per name
// (a derived table's column names), storage from the provider, outside every list.
TableDef* cat_make_name_list_table(const char* const* names, uint32_t count);

// Flag TDEF_NOTED_TABLE49: for user tables of databases whose format version lies outside
// 0..40 and 1000..1006, set when the first SYSTAB_COLUMN_SETS row of the table names (column
// 0) a number some row of system table 49 holds in its column 2; cleared otherwise.
void cat_table_note_table49(TableDef* table);
// 1 when the table can still be found by id (the reference the lookup took stays with the
// caller); else the lookup's status is recorded with the table's name and 0 answered.
int cat_table_recheck_exists(TableDef* table);

// ---- Counts and figures --------------------------------------------------------------------

// The table's entry in the database's table page counts (made when missing), kept in the
// definition: only tables with storage (TDEF_HAS_STORAGE) that are not temporary (kinds 3
// and 4) and whose id is at least 100.
void tabpages_attach_table(TablePageCounts* counts, TableDef* table);

// Adds one to the nullable count; records error 145 when the null bitmap would pass the
// database's limit.
void cat_table_count_nullable(TableDef* table);
// Positions 0..n-1 in list order; answers n.
uint32_t cat_table_number_columns(TableDef* table);
// The estimated stored width of a row (also stored in row_width).
int32_t cat_table_compute_row_width(TableDef* table);
// The storage's row count (0 without storage).
int64_t cat_table_row_count(const TableDef* table);
// The column with a catalog column number, or null.
ColumnDef* cat_table_column_by_number(const TableDef* table, uint32_t column_number);

// ---- The current connection's list of temporary tables -------------------------------------

// The connection layer installs the routine that answers the current connection's list
// (start-up); until then temporary tables cannot join a list (service_unavailable).
using ConnectionTableListFn = TableList* (*)();
void cat_set_connection_table_list(ConnectionTableListFn routine);
// The current connection's list when `connection` is set, else the current database's.
TableList* cat_table_list_for(bool connection);
// The current connection's list of temporary tables, or null (no routine installed, or a
// task without a connection); records nothing.
TableList* cat_connection_tables_if_any();
