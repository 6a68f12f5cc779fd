// The database object: construction, the thirteen steps of initialisation, destruction
// and references.
#include "catalog/database_object.h"
#include "catalog/java_class_registry.h"
#include "catalog/user_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "catalog/catalog_object_interface.h"
#include "catalog/database_list.h"
#include "catalog/database_open.h"
#include "catalog/database_perf.h"
#include "catalog/database_scheduler.h"
#include "catalog/database_statistics.h"
#include "catalog/database_storage.h"
#include "catalog/procedure_cache.h"
#include "catalog/dbfile_interface.h"
#include "catalog/option_set.h"
#include "catalog/property_record_interface.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_lookup.h"
#include "runtime/counters.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/server_settings.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_registry.h"
#include "values/collation.h"

// Where the dictionary's older names and the registry mean the same bit.
static_assert(DB_CAP_WIDE_IDS == DBCAP_WIDE_IDS && DB_CAP_WIDE_INDEX_ENTRIES == DBCAP_WIDE_IDS_B);
static_assert(DB_START_READ_ONLY_FLAG == DBSTART_READ_ONLY);
static_assert(DB_RUN_NO_FILES == DBRUN_NO_FILE);

namespace {

constexpr uint32_t CHECK_DATABASE_INITIALISED_TWICE = 102001;
// Server option flag copied into run flag DBRUN_SERVER_FLAG_80000.
constexpr uint32_t SERVER_OPTION_FLAG_80000 = 0x80000;

char* database_copy_text(const char* text) {
  if (text == nullptr) return nullptr;
  return static_cast<char*>(mem_dup(text, std::strlen(text) + 1));
}

void free_text(char*& text) {
  if (text != nullptr) mem_free(text);
  text = nullptr;
}

template <class T>
void free_block(T*& block) {
  if (block != nullptr) mem_free(block);
  block = nullptr;
}

// The database collation built from the default order: case-insensitive, its case tables
// in the variant that header flag 0x2 selects.
Collation* default_collation(bool case_variant) {
  auto* c = static_cast<Collation*>(mem_alloc_zeroed(sizeof(Collation)));
  if (c == nullptr) return nullptr;
  cpt_init(c);
  cpt_build_case_tables(c, nullptr, true, case_variant);
  cpt_finish(c, true);
  return c;
}

}  // namespace

Database::Database(const DatabaseStartArgs& args) {
  reset_common();
  run_flags.fetch_or(DBRUN_UNINITIALISED, std::memory_order_relaxed);
  date_now_timestamp(&construct_time);
  initialise(args);
}

Database::Database(const char* path, const char* name_text) {
  reset_common();
  file_path = database_copy_text(path);
  name = database_copy_text(name_text);
  run_flags.fetch_or(DBRUN_UNINITIALISED, std::memory_order_relaxed);
  date_now_timestamp(&construct_time);
}

void Database::reset_common() {
  use_count.store(1, std::memory_order_relaxed);
  server = nullptr;
  state.store(DBSTATE_OPENING, std::memory_order_relaxed);
  properties_row = nullptr;
  run_flags.fetch_and(~(DBRUN_TASK_OPTION_40 | DBRUN_AUDIT | DBRUN_CLEARED_4000), std::memory_order_relaxed);
  growth_percent = 100.0;
  charset = 0;  // the default entry: the server's registry maps 0 to its default set
  converter = nullptr;
  events_enabled = 1;
  running_events.store(0, std::memory_order_relaxed);
  java_state = nullptr;
  capture_sink = nullptr;
}

void Database::initialise(const DatabaseStartArgs& args) {
  // 1. Only once.
  if (!uninitialised()) fatal_internal_error(CHECK_DATABASE_INITIALISED_TWICE, "database initialised twice");
  run_flags.fetch_and(~DBRUN_UNINITIALISED, std::memory_order_release);
  // 2. Header values, file handles, page geometry, interfaces, start flags.
  header = args.header;
  file_handle = args.file_handle;
  file_context = args.file_context;
  page_shift = args.page_shift;
  extension = args.extension;
  provider = args.provider;
  if (args.no_file) run_flags.fetch_or(DBRUN_NO_FILE, std::memory_order_relaxed);
  id_limit = DB_ID_LIMIT;
  page_mask = ~uint32_t{0} << page_shift;
  start_flags = args.start_flags;
  // The dictionary reads its copies of the header's words.
  dictionary.capabilities = header.capabilities[0];
  for (int i = 0; i < 3; ++i) dictionary.capabilities_upper[i] = header.capabilities[i + 1];
  dictionary.header_flags = header.header_flags;
  dictionary.format_version = header.format_version;
  // 3. Open mode.
  if (args.open_mode == 2) {
    start_flags = (start_flags & ~DBSTART_MODE2_CLEAR) | DBSTART_MODE2_SET;
    run_flags.fetch_or(DBRUN_READONLY_MODE, std::memory_order_relaxed);
  } else if (args.open_mode == 3) {
    run_flags.fetch_or(DBRUN_MODE3, std::memory_order_relaxed);
  } else if (args.open_mode >= 4 && args.open_mode <= 6 && args.names_second_file) {
    start_flags &= ~DBSTART_HAS_LOG;
  }
  dictionary.start_flags = start_flags;
  // 4. The optional start record.
  if (args.start_extra != nullptr) start_extra = mem_dup(args.start_extra, DB_START_EXTRA_SIZE);
  // 5. With a file: the provider's initialisation for the page size and its attach (the
  // main header decoded, the file set made under a cache number of the database's own, the
  // provider set for it); the block limit. A failed attach leaves no storage: the open
  // reports its result.
  const uint32_t page_size = header.page_size != 0 ? header.page_size : (uint32_t{1} << page_shift);
  if (has_file()) storage_result = attach_storage(args);
  max_block_size = page_size > DB_BLOCK_OVERHEAD ? page_size - DB_BLOCK_OVERHEAD : 0;
  // 6. Names, under the server mutex (lookups read them under it).
  char* new_path = database_copy_text(args.file_path);
  char* new_name = database_copy_text(args.name);
  // A thread outside the task package (a tool, a test's main thread) has no record to
  // queue on the mutex with; no task can look the database up before it is listed.
  const bool locked = thr_current() != nullptr;
  if (locked) sched_server_mutex_acquire();
  char* old_path = file_path;
  char* old_name = name;
  file_path = new_path;
  name = new_name;
  if (locked) sched_server_mutex_release();
  free_text(old_path);
  free_text(old_name);
  // 7. Blocks.
  case_table_block = static_cast<uint8_t*>(mem_alloc_zeroed(DB_CASE_TABLE_BYTES));
  files = static_cast<void**>(mem_alloc_zeroed(sizeof(void*) * DB_FILE_SLOTS));
  system_table_defs = static_cast<void**>(mem_alloc_zeroed(sizeof(void*) * DB_SYSTEM_TABLE_SLOTS));
  system_table_aux = static_cast<void**>(mem_alloc_zeroed(sizeof(void*) * DB_SYSTEM_TABLE_AUX_SLOTS));
  os_file = args.os_file;
  // 8. The collation and the interned-name table over it (the SQL component's value
  // object comes with the component interface).
  collation = default_collation((header.header_flags & 0x2) != 0);
  if (collation != nullptr && case_table_block != nullptr)
    std::memcpy(case_table_block, collation->upper_map, DB_CASE_TABLE_BYTES);
  if (collation != nullptr) names_ready = name_table_init(&names, this);
  // 9. The checkpoint scheduler (through the server's hooks; none without them), next ids,
  // the option-146 value, the server flag.
  checkpoint_scheduler = db_scheduler_hooks()->create(this);
  next_ids = static_cast<DatabaseNextIds*>(mem_alloc_zeroed(sizeof(DatabaseNextIds)));
  option_146_value = 0x7FFFFFFF;
  if ((g_server_option_flags & SERVER_OPTION_FLAG_80000) != 0)
    run_flags.fetch_or(DBRUN_SERVER_FLAG_80000, std::memory_order_relaxed);
  // 10. With a file: the registration with the page cache (the file set's pages reachable).
  if (storage != nullptr) {
    db_storage_register(storage);
    cache_registration[4] = uintptr_t{storage->files.database} + 1;
  }
  // 11. The performance-counter instance (the server's hooks; none without them), lock
  // tables, counters, the catalog object cache (with the list of database-file objects) and
  // run locks (the pools come with their modules).
  db_perf_hooks()->add_database(this);
  lk_tables_create(this, dbcap_wide_ids(header.capabilities[0]));
  object_cache = cat_object_cache_create(this);
  file_objects = new (std::nothrow) DbFileObjectList(this);
  counters = static_cast<uint32_t*>(mem_alloc_zeroed(sizeof(uint32_t) * DB_COUNTER_COUNT));
  if (locked) lock_acquire(&g_task_list_lock);
  task_count = g_task_counter;
  if (locked) lock_release(&g_task_list_lock);
  void* locks = mem_alloc_zeroed(sizeof(QueueLock) * (task_count + 1));
  if (locks != nullptr) {
    run_locks = static_cast<QueueLock*>(locks);
    for (uint32_t i = 0; i <= task_count; ++i) new (&run_locks[i]) QueueLock();
  }
  // 12. The task's current database, inside its exclusive section (left by the start).
  if (TaskContext* task = thr_current_task()) {
    if (sched_set_database(task, this) != 0) sched_enter_engine(task, 0, 0);
  }
  // 13. The statistics manager (optimizer, through its hooks; none when they are not
  // installed); with a file the table page counts, installed in the page cache.
  statistics = db_statistics_hooks()->create(this);
  if (storage != nullptr) {
    db_storage_count_pages(storage);
    page_counts = storage->page_counts;
  }
}

int32_t Database::attach_storage(const DatabaseStartArgs& args) {
  storage = new (std::nothrow) DatabaseStorage();
  if (storage == nullptr) return ENOMEM;
  DatabaseStorageConfig config;
  config.file = args.file_path;
  config.key_text = args.key_text;
  config.read_only = (start_flags & DBSTART_READ_ONLY) != 0;
  const int32_t r = db_storage_attach(storage, config, true);
  if (r != 0) {
    delete storage;
    storage = nullptr;
  }
  return r;
}

// Steps 13, 10 and 5 undone, in that order (the storage is closed by then).
void Database::detach_storage() {
  page_counts = nullptr;
  cache_registration[4] = 0;
  if (storage == nullptr) return;
  db_storage_detach(storage);
  delete storage;
  storage = nullptr;
}

void Database::destroy() {
  free_text(instance_label);
  if (uninitialised()) {
    free_text(file_path);
    free_text(name);
    return;
  }
  // The timers first, waiting for runs in progress: the checkpoint scheduler's, then the
  // statistics manager's.
  if (checkpoint_scheduler != nullptr) {
    db_scheduler_hooks()->stop(this);
    checkpoint_scheduler = nullptr;
  }
  // The statistics manager: its timers are closed (waiting for a running expiry)
  // before anything their work reaches is freed.
  if (statistics != nullptr) {
    db_statistics_hooks()->stop(this);
    db_statistics_hooks()->destroy(this);
    statistics = nullptr;
  }
  // The run-time state of an open that never closed (its storage let go unwritten), then
  // the storage's page counts, page-cache registration and attach.
  if (runtime != nullptr) db_release_runtime(this, true);
  detach_storage();
  if (locks.object_table != nullptr || locks.row_table != nullptr) lk_tables_free(this);
  users_release(this);  // the user directory's records (auth_free_user_records)
  db_perf_hooks()->remove_database(this);
  // Cached procedures (nothing runs them any more).
  if (procedures != nullptr) pcache_empty(this);
  jcls_registry_free(this);  // user types and Java classes (before the Java state)
  if (java_state != nullptr) {
    db_java_state_destroy(java_state);
    java_state = nullptr;
  }
  free_text(name);
  free_text(file_path);
  free_text(log_file_name);
  free_text(log_mirror_name);
  free_text(extra_file_name);
  free_block(start_extra);
  free_block(case_table_block);
  free_block(files);
  free_block(system_table_defs);
  free_block(system_table_aux);
  if (collation != nullptr) {
    cpt_free(collation);
    mem_free(collation);
    collation = nullptr;
  }
  while (allocated_blocks != nullptr) {
    void* next = *static_cast<void**>(allocated_blocks);
    mem_free(allocated_blocks);
    allocated_blocks = next;
  }
  free_block(next_ids);
  free_block(counters);
  if (object_cache != nullptr) {
    cat_object_cache_destroy(object_cache);
    object_cache = nullptr;
  }
  delete file_objects;
  file_objects = nullptr;
  if (properties_row != nullptr) {
    dbprops_free(properties_row);
    properties_row = nullptr;
  }
  if (run_locks != nullptr) {
    mem_free(run_locks);
    run_locks = nullptr;
  }
  // Both kinds: the option set, the loaded-table directory, the names.
  dbopt_set_drop(options);
  options = nullptr;
  DbDictionary* d = &dictionary;
  for (TableDef*& t : d->system_defs) {
    if (t != nullptr) t->release();
    t = nullptr;
  }
  while (d->tables.head != nullptr) cat_table_unload(d->tables.head);
  namecache_destroy(d->name_cache);
  d->name_cache = nullptr;
  cat_dictionary_release_storage_cache(this);
  if (names_ready) {
    name_table_destroy(&names);
    names_ready = false;
  }
}

DbPropertyRecord* db_load_properties_row(Database* db) {
  // Not in read-only mode (open mode 2), like the catalog's open.
  const uint32_t flags = db->run_flags.load(std::memory_order_relaxed);
  if (db->properties_row == nullptr && (flags & (DBRUN_UNINITIALISED | DBRUN_READONLY_MODE)) == 0)
    db->properties_row = dbprops_load(db);
  return db->properties_row;
}

const char* Database::label(const char* server_name) {
  sched_server_mutex_acquire();
  if (instance_label == nullptr) {
    const char* db_name = name != nullptr ? name : "";
    const char* srv = server_name != nullptr ? server_name : "";
    const size_t size = 20 + std::strlen(db_name) + std::strlen(srv) + 1;
    auto* text = static_cast<char*>(mem_alloc(size));
    // Construction time (minutes, microseconds), then the names: unique per server and start.
    if (text != nullptr)
      std::snprintf(text, size, "%08x%08x_%s@%s", construct_time.minutes, construct_time.microseconds, db_name, srv);
    instance_label = text;
  }
  const char* label_text = instance_label;
  sched_server_mutex_release();
  return label_text;
}

Database* db_create_placeholder(const char* path, const char* name) {
  void* p = mem_alloc_zeroed(sizeof(Database));
  return p == nullptr ? nullptr : new (p) Database(path, name);
}

Database* db_create_started(const DatabaseStartArgs& args) {
  void* p = mem_alloc_zeroed(sizeof(Database));
  return p == nullptr ? nullptr : new (p) Database(args);
}

void db_free(Database* db) {
  db->destroy();
  db->~Database();
  mem_free(db);
}

int32_t db_release(Database* db) {
  const int32_t left = db->use_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) db_free(db);
  return left;
}

OptionExtension* db_option_extension(const Database* db) {
  return db->option_extension != nullptr && db->option_extension->count() > 0 ? db->option_extension : nullptr;
}
