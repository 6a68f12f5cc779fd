// The open database object: its names and file, the values read from its file header, its
// run and start flags, counters, gates, collation, interned names, option set, dictionary
// and Java state. A Database is reference counted (use_count): the creator's reference is
// handed to the DatabaseList (catalog/database_list.h), every lookup takes one under the
// list lock and drops it with db_release; the last release destroys and frees the object.
//
// The members that belong to modules not built yet (provider extension, pools,
// character-set converter, the SQL component's value object) are kept
// as their slots and stay null; Database::initialise creates what exists (README).
//
// Thread-safety: written next to each field. `state` and `run_flags` change under the
// database's exclusive section (or before the database is listed) and are read without a
// lock; `name` and `file_path` are replaced under the server mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "catalog/database_capture.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_flags.h"
#include "catalog/database_ref.h"
#include "runtime/date_time.h"
#include "runtime/names.h"
#include "runtime/queue_lock.h"
#include "runtime/shared_mutex.h"
#include "runtime/task_gate.h"
#include "runtime/task_wait.h"
#include "txn/lock_manager.h"

struct Collation;
class CatalogObjectCache;
class DbFileObjectList;
struct DbPropertyRecord;
struct DatabaseJavaState;
struct OptionSet;
struct OptionDescriptor;
struct OptionValue;
class Connection;

// The values read from the database file header, copied whole at initialisation. This is
// the in-memory record; the file's byte layout belongs to the storage provider.
struct DatabaseHeaderValues {
  uint32_t page_size = 0;        // bytes (property 119)
  uint16_t format_version = 0;
  uint32_t header_flags = 0;     // 0x2 case-table variant; 0x100 system-table-38 test at open
  int16_t collation_id = 0;      // 0 the default collation; |id| its key in system table 14
  uint16_t no_log_value = 0;     // properties 165..167, 169, 170 without a log (only copied)
  uint64_t log_values[3] = {};   // properties 165, 166, 167 (only copied)
  uint32_t property_182 = 0;     // only copied
  uint32_t capabilities[4] = {}; // 128-bit capability set (DBCAP_* in word 0)
  uint32_t encryption_kind = 0;  // 0 none, 1 and 2 the two cipher kinds
};

// What the start sequence hands to Database::initialise (the start entry's part of it).
struct DatabaseStartArgs {
  DatabaseHeaderValues header;
  uint32_t file_handle = 0;
  uint32_t file_context = 0;
  uint32_t page_shift = 12;      // from the start entry
  uint32_t start_flags = DBSTART_DEFAULT;
  uint32_t open_mode = 0;        // 2 read-only mode, 3 mode 3, 4..6 with a second file
  bool names_second_file = false;
  const char* file_path = nullptr;  // the entry's full path
  const char* name = nullptr;       // the entry's database name
  void* os_file = nullptr;
  void* provider = nullptr;      // StorageProvider (none yet: the built-in database)
  void* extension = nullptr;
  bool no_file = false;
  // An enciphered file's key, for the header's decoding at step 5 (the caller wipes it).
  const char* key_text = nullptr;
  const void* start_extra = nullptr;  // optional 36-byte record
};

inline constexpr size_t DB_START_EXTRA_SIZE = 36;
inline constexpr uint32_t DB_SYSTEM_TABLE_SLOTS = 64;
inline constexpr uint32_t DB_SYSTEM_TABLE_AUX_SLOTS = 8;
inline constexpr uint32_t DB_FILE_SLOTS = 16;
inline constexpr uint32_t DB_CASE_TABLE_BYTES = 256;
inline constexpr uint32_t DB_ID_LIMIT = 0x0FFFFFFF;
// The page bytes a value block may not use: the block and page headers of a 32-bit
// layout took 52 bytes, 13 words; with 8-byte pointers four of those words are pointers.
inline constexpr uint32_t DB_BLOCK_OVERHEAD = 52 + 4 * (sizeof(void*) - 4);

// Next free ids (zeroed at initialisation).
struct DatabaseNextIds {
  uint32_t procedures;   // system table 15
  uint32_t table_17;
  uint32_t table_19;
  uint32_t table_49;
  uint16_t java_type;    // 100 at least
  uint16_t table_27;
  uint32_t table_47;
  // The last Java archive, class and resource ids handed out (catalog/java_catalog_rows.h);
  // the archive entry is -1 when the file stores no archives table.
  int32_t java_archive;
  int32_t java_class;
  int32_t java_resource;
};

// The options extension of a database: its database-defined options and the operation
// told when option values change. No database loads one yet.
class OptionExtension {
 public:
  virtual ~OptionExtension() = default;
  virtual const OptionDescriptor* descriptors() = 0;
  virtual uint32_t count() = 0;
  virtual void values_changed(Connection* connection, OptionValue* builtin, OptionValue* defined) = 0;
};

struct Database {
  // ---- Life and gates -------------------------------------------------------------------
  std::atomic<uint32_t> state{DBSTATE_OPENING};
  QueueLock busy_lock;                 // guards attached_count
  CondList idle_cond;                  // busy_lock: signalled when attached_count drops to 0
  int32_t attached_count = 0;          // busy_lock
  std::atomic<int32_t> use_count{1};   // references (atomic add and subtract only)
  int32_t connection_count = 0;        // server mutex
  ExclusiveGate gate;
  // The request (modification) gate of the request service (server/modification_gate.h);
  // made and freed by the server's side of a database, none until then.
  struct ModificationGate* modification_gate = nullptr;
  void* server = nullptr;
  uint8_t number = 0;                  // slot in the DatabaseList (list lock)
  uint32_t page_shift = 0;
  // ---- Names and file --------------------------------------------------------------------
  char* name = nullptr;                // server mutex
  char* file_path = nullptr;           // server mutex
  char* log_file_name = nullptr;       // each set once (db_set_log_file_name ...)
  char* log_mirror_name = nullptr;
  char* extra_file_name = nullptr;
  void* start_extra = nullptr;         // copy of the 36-byte start record, or none
  void* os_file = nullptr;
  uint32_t file_handle = 0;
  uint32_t file_context = 0;
  DatabaseHeaderValues header;
  void* provider = nullptr;
  void* extension = nullptr;
  OptionExtension* option_extension = nullptr;  // database-defined options, none yet
  void* sql_value = nullptr;
  void* statistics = nullptr;
  void** system_table_defs = nullptr;  // DB_SYSTEM_TABLE_SLOTS pointers
  void** system_table_aux = nullptr;   // DB_SYSTEM_TABLE_AUX_SLOTS pointers
  DatabaseLocks locks;                 // the object and row lock tables (txn/lock_manager.h)
  uint32_t provider_out = 0;
  int32_t special_user_id = -1;
  uint32_t start_flags = 0;
  // ---- Caches ----------------------------------------------------------------------------
  SharedMutexWord procedure_lock;
  void* procedures = nullptr;          // procedure_lock
  TaskLatch class_latch;
  void* java_class_names = nullptr;
  void* java_class_ids = nullptr;
  void* java_type_ids = nullptr;
  std::atomic<int32_t> running_events{0};
  uint32_t events_enabled = 1;
  void* event_state = nullptr;
  void* event_timer = nullptr;
  void* pool_a = nullptr;
  void* pool_b = nullptr;
  void** files = nullptr;              // DB_FILE_SLOTS pointers
  SharedMutexWord users_lock;
  void* users = nullptr;               // users_lock
  // Pageable-heap references that may stay resident (runtime/pageable_heap.h): the list and
  // its lock, reached by the heaps through the page services (catalog/heap_page_store.h).
  struct PageableHeapRef* tracked_heaps = nullptr;  // tracked_heaps_lock
  QueueLock tracked_heaps_lock;
  NameTable names{};
  bool names_ready = false;
  double growth_percent = 100.0;
  Collation* collation = nullptr;
  uint8_t* case_table_block = nullptr; // DB_CASE_TABLE_BYTES
  uint32_t page_mask = 0;
  uint32_t file_count = 0;
  uint32_t max_block_size = 0;         // page size - DB_BLOCK_OVERHEAD
  void* log = nullptr;
  uintptr_t cache_registration[5] = {};  // [4]: the cache number + 1 while registered, else 0
  // The storage of the database's file: attached at step 5 of the initialisation (its
  // result in storage_result), registered with the page cache at step 10, its page counts
  // made at step 13; opened and closed by the open and the close (catalog/database_open.h),
  // detached and freed at destruction. None without a file.
  struct DatabaseStorage* storage = nullptr;
  int32_t storage_result = 0;
  Timestamp64 construct_time{};
  // The last default time stamps handed out (exec/row_insert.h), local and UTC: each one
  // packed word (minute << 32 | microseconds), advanced by compare-and-swap only, so that
  // stamps stay strictly increasing across connections.
  std::atomic<uint64_t> last_local_stamp{0};
  std::atomic<uint64_t> last_utc_stamp{0};
  char* instance_label = nullptr;      // built once (server mutex)
  DatabaseNextIds* next_ids = nullptr;
  void* allocated_blocks = nullptr;    // singly linked blocks {next, ...} freed at destruction
  uint32_t option_146_value = 0;
  uint32_t option_148_value = 0;
  uint32_t pending_file = 0;
  uint32_t id_limit = 0;
  uint32_t* counters = nullptr;        // DB_COUNTER_COUNT words
  std::atomic<uint32_t> active_requests{0};
  void* checkpoint_scheduler = nullptr;
  std::atomic<uint32_t> run_flags{0};
  CatalogObjectCache* object_cache = nullptr;  // table 42's objects (step 11 to destruction)
  DbFileObjectList* file_objects = nullptr;    // the database-file objects handed out
  int charset = 0;
  void* converter = nullptr;
  void* named_registry = nullptr;
  uint32_t task_count = 0;
  QueueLock* run_locks = nullptr;      // task_count + 1 words, index = task number
  void* page_counts = nullptr;
  SharedMutexWord sysproc_entries_lock;
  void* sysproc_entries = nullptr;
  uint32_t sysproc_entry_count = 0;
  std::atomic<uint32_t> option_174_value{0};  // written by every task that applies its options
  DbPropertyRecord* properties_row = nullptr;  // db_load_properties_row; freed at destruction
  DbDictionary dictionary;             // the directory of loaded table definitions
  DatabaseJavaState* java_state = nullptr;  // created on demand (server mutex)
  SharedMutexWord options_lock;
  OptionSet* options = nullptr;        // options_lock
  // The blank-padding flag: the database's blank_padding option is not None (string
  // comparisons, keys and hashes pad the shorter value with blanks). Written with the
  // option set under options_lock, read without it by every comparison.
  std::atomic<bool> blank_padding{false};
  // The month-name flag: month names written by pictures that begin with F are moved from
  // the OEM to the ANSI code page. Only a collation over an OEM code page asks for it; every
  // collation this server builds is an ANSI table, so the flag stays clear.
  bool month_name_fix = false;
  // Bit 0 of the collation options: LIKE lower key bounds are widened below the prefix
  // (values/like_pattern.h). No collation this server builds sets it.
  bool like_widen_lower_bound = false;
  // The 32-bit field that database-field expression nodes read (bif_eval_db_field); no
  // statement writes it yet, so those nodes read 0.
  uint32_t field_node_value = 0;
  void* aux_blocks = nullptr;
  void* capture_sink = nullptr;
  DatabaseCapture capture;             // optimizer capture rows (its own latch)
  // What the open of a database file keeps (catalog/database_open.h): its storage, the
  // stored tables bound for recovery and row changes, the running event handlers. Made by
  // db_open, freed by db_release_runtime (the close) or at destruction.
  struct DatabaseRuntime* runtime = nullptr;

  // The start path: resets, marks DBRUN_UNINITIALISED and initialises with `args`.
  explicit Database(const DatabaseStartArgs& args);
  // The login path: a placeholder with copies of a path and a name (either may be null).
  Database(const char* path, const char* name_text);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The thirteen steps of initialisation; fatal internal error 102001 unless the object is
  // still DBRUN_UNINITIALISED.
  void initialise(const DatabaseStartArgs& args);
  // Frees every member (a placeholder: only its two texts); the object stays allocated.
  void destroy();
  // The label unique per server and start (built on the first call).
  const char* label(const char* server_name);

  bool uninitialised() const { return (run_flags.load(std::memory_order_acquire) & DBRUN_UNINITIALISED) != 0; }
  bool has_file() const { return (run_flags.load(std::memory_order_relaxed) & DBRUN_NO_FILE) == 0; }
  // The database's number in the page cache while it is registered, else -1.
  int cache_number() const { return cache_registration[4] != 0 ? int(cache_registration[4] - 1) : -1; }
  uint32_t capability_word() const { return header.capabilities[0]; }

 private:
  void reset_common();
  int32_t attach_storage(const DatabaseStartArgs& args);
  void detach_storage();
  ~Database() = default;
  friend void db_free(Database* db);
};

// A new database object on the general allocator (zero-filled before construction); the
// placeholder form is declared in catalog/database_ref.h.
Database* db_create_started(const DatabaseStartArgs& args);
// Adds a reference (atomic); the caller already holds one or the list lock.
inline void db_add_ref(Database* db) { db->use_count.fetch_add(1, std::memory_order_relaxed); }
// Loads the database property record into properties_row when it is not loaded yet (only
// an initialised database not in read-only mode whose header has the record's flag and
// whose table 37 has a row); answers the record or null.
DbPropertyRecord* db_load_properties_row(Database* db);
// Destroys and frees (used by db_release at the last reference).
void db_free(Database* db);

// The database's Java state, created when absent (catalog/database_list.h).
DatabaseJavaState* db_java_state(Database* db);
// The options extension when the database has database-defined options, else null.
OptionExtension* db_option_extension(const Database* db);
