// The open, start and close of a database (see database_open.h).
#include "catalog/database_open.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cache/database_file.h"
#include "cache/dbfile_result.h"
#include "catalog/catalog_next_ids.h"
#include "catalog/java_class_registry.h"
#include "catalog/catalog_store.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_list.h"
#include "catalog/database_object.h"
#include "catalog/database_scheduler.h"
#include "catalog/database_statistics.h"
#include "catalog/database_storage.h"
#include "catalog/index_def.h"
#include "access/index_flags.h"
#include "access/index_storage.h"
#include "catalog/new_tables.h"
#include "catalog/option_set.h"
#include "catalog/option_settings.h"
#include "catalog/database_collation.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_rollback.h"
#include "runtime/console_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/shared_mutex.h"
#include "runtime/server_services.h"
#include "runtime/server_settings.h"
#include "runtime/task.h"
#include "runtime/task_gate.h"
#include "runtime/task_registry.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "runtime/task_wait.h"
#include "txn/checkpoint.h"
#include "txn/distributed_transactions.h"
#include "txn/log_files.h"
#include "txn/log_writer.h"
#include "txn/undo_pages.h"

struct DatabaseRuntime;

namespace {
bool bind_table(Database* db, DatabaseRuntime* rt, uint32_t table_id);
}  // namespace

// The directory's resolver of an open database: a user table it does not hold is bound from
// the catalog rows as they are now (during recovery: as of the replay point).
class DatabaseTableResolver final : public StoredTableResolver {
 public:
  DatabaseTableResolver(Database* db, DatabaseRuntime* rt) : db_(db), rt_(rt) {}
  StoredTableRef* resolve(int32_t id) override;

 private:
  Database* db_;
  DatabaseRuntime* rt_;
};

// What an open database keeps beside its object (Database::runtime).
struct DatabaseRuntime {
  // The storage of a database file (the object's, attached by its initialisation); open
  // between db_open and the close.
  DatabaseStorage* storage = nullptr;
  bool has_storage = false;
  StoredTableDirectory directory;
  std::unique_ptr<DatabaseTableResolver> resolver;
  std::unique_ptr<TableUndoActions> actions;
  // The stored user tables bound at open or later (each holds a reference on its
  // definition); guarded by `tables_lock`.
  QueueLock tables_lock;
  std::map<uint32_t, std::pair<TableDef*, std::unique_ptr<StoredTableBinding>>> tables;
  // Index lists a binding had before its table's indexes changed (guarded by `tables_lock`).
  std::vector<std::vector<BtreeIndex*>> old_index_lists;
  // Bindings a table had before its definition changed (db_table_definition_changed): kept
  // with their definitions' references until the close, as an instance may still read one.
  std::vector<std::pair<TableDef*, std::unique_ptr<StoredTableBinding>>> retired_bindings;
  // Running event handlers: their tasks, guarded by `events_lock` (a leaf); the closer
  // waits in `events_idle` until none is left.
  QueueLock events_lock;
  std::vector<TaskContext*> handlers;
  TaskWaitQueue events_idle;
};

namespace {

DatabaseLifeHooks g_default_life_hooks;
std::atomic<DatabaseLifeHooks*> g_life_hooks{&g_default_life_hooks};

struct ResultText {
  int32_t code;
  const char* text;
};

// The fixed texts of the results, chosen here.
constexpr ResultText kResultTexts[] = {
    {DBFILE_NOT_DATABASE, "is not a database file"},
    {DBFILE_OPEN_FAILED, "cannot be opened"},
    {DBFILE_BAD_VERSION, "has a format version this server does not read"},
    {DBFILE_STAMP_MISMATCH, "does not match the checkpoint of its database"},
    {DBFILE_UNKNOWN_KIND, "is of an unknown file kind"},
    {DBOPEN_NOT_OPENING, "cannot be started in its present state"},
    {DBFILE_OTHER_DATABASE, "belongs to another database"},
    {DBFILE_SECONDARY_NOT_OPENED, "has a file that cannot be opened"},
    {DBOPEN_GENERAL_FAILURE, "could not be started"},
    {DBFILE_COMPRESSED, "is compressed"},
    {DBOPEN_UNKNOWN_CAPABILITY, "uses a capability this server does not have"},
    {DBOPEN_RECOVERY_READ_ONLY, "needs recovery and cannot be recovered read-only"},
    {LOG_MIRROR_LOG_BAD, "has a damaged transaction log"},
    {DBFILE_LOG_OLDER, "has a transaction log older than the database"},
    {DBFILE_LOG_NEWER, "has a transaction log newer than the database"},
    {DBFILE_LOG_BETWEEN, "has a transaction log that does not match the database"},
    {DBOPEN_NO_LOG_FILE, "has no transaction log file"},
    {LOG_MIRROR_MIRROR_BAD, "has a damaged transaction log mirror"},
    {LOG_MIRROR_DISAGREE, "has a transaction log and mirror that disagree"},
    {DBFILE_COMPONENT_MISSING, "needs a component that cannot be loaded"},
    {DBFILE_SHARING_VIOLATION, "is in use by another process"},
    {DBFILE_WRONG_KEY, "was given a wrong key"},
    {DBFILE_NO_KEY, "needs a key"},
    {DBOPEN_PAGE_TOO_LARGE, "has pages larger than the cache's"},
    {DBOPEN_SERVER_STOPPING, "was not started: the server is stopping"},
    {DBOPEN_STOPPED_AFTER_RECOVERY, "was recovered and stopped"},
    {DBFILE_ALREADY_OPEN, "is already open"},
};

static_assert(DB_STORAGE_NO_LOG_FILE == DBOPEN_NO_LOG_FILE);

const char* text_of_path(const char* path) { return path != nullptr ? path : ""; }

void open_console_line(const char* text) {
  if (!console_services_installed() || (g_server_option_flags & SERVER_OPTION_QUIET) != 0) return;
  gui_console_write_line(text);
}

// Leaves every level of the task's exclusive section; answers how many there were.
uint32_t leave_sections(TaskContext* task) {
  uint32_t levels = 0;
  while (task != nullptr && task->exclusive_nesting != 0) {
    sched_leave_engine(task);
    ++levels;
  }
  return levels;
}

void enter_sections(TaskContext* task, uint32_t levels) {
  for (uint32_t i = 0; i < levels; ++i) sched_enter_engine(task, 0, 0);
}

DatabaseRuntime* runtime_of(Database* db, bool create) {
  if (db->runtime == nullptr && create) db->runtime = new (std::nothrow) DatabaseRuntime();
  return db->runtime;
}

// The default log name: the file's own name with its last extension replaced by ".log".
std::string default_log_name(const char* path) {
  std::string p = text_of_path(path);
  const size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot != 0) base.resize(dot);
  return base + ".log";
}

// The lowest capability bit from 21 up that the file sets (bit 17 counts while the refusing
// variable is defined); -1 when none.
int unknown_capability(const Database* db) {
  for (int bit = 21; bit < 128; ++bit) {
    if ((db->header.capabilities[bit / 32] >> (bit % 32)) & 1u) return bit;
  }
  if ((db->header.capabilities[0] & 0x20000u) != 0 && std::getenv(DBOPEN_REFUSE_17_VARIABLE) != nullptr) return 17;
  return -1;
}

// Binds one stored table of the catalog: its definition loaded (with one reference kept)
// and its row layout made. A table without storage (a view) is skipped without an error.
bool bind_table(Database* db, DatabaseRuntime* rt, uint32_t table_id) {
  lock_acquire(&rt->tables_lock);
  const bool known = rt->tables.count(table_id) != 0;
  lock_release(&rt->tables_lock);
  if (known) return true;
  uint32_t status = 0;
  TableDef* t = cat_table_load(db, table_id, &status);
  if (t == nullptr) return false;
  auto binding = std::make_unique<StoredTableBinding>();
  if (t->storage == nullptr || !t->has_flag(TDEF_HAS_STORAGE)) {
    t->release();
    return true;
  }
  if (!cat_bind_stored_table(t, binding.get())) {
    t->release();
    return false;
  }
  lock_acquire(&rt->tables_lock);
  if (rt->tables.count(table_id) != 0) {
    lock_release(&rt->tables_lock);
    t->release();
    return true;
  }
  rt->directory.add(&binding->ref);
  rt->tables.emplace(table_id, std::make_pair(t, std::move(binding)));
  lock_release(&rt->tables_lock);
  return true;
}

// Whether the restored checkpoint names undo chains of transactions open at it (a list
// that does not hold together counts too: recovery then reports it).
bool open_chains_recorded(DatabaseStorage* s) {
  if (s->undo_pages == nullptr) return false;
  UndoChain chain;
  uint32_t count = 0;
  const int32_t status = s->undo_pages->recorded_chains(dbf_read_undo_chains(&s->files), &chain, 1, &count, nullptr);
  return status != 0 || count != 0;
}

// Every stored user table of the catalog, bound before the log is replayed into them.
bool bind_user_tables(Database* db, DatabaseRuntime* rt) {
  std::vector<uint32_t> ids;
  {
    CatalogCursor c(db, SYSTAB_TABLES);
    if (!c) return false;
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(c.get(), &row, &at) == 1) {
      const int64_t id = row.number(0);
      if (id >= static_cast<int64_t>(kFirstUserTableId) && id <= static_cast<int64_t>(DB_ID_LIMIT))
        ids.push_back(static_cast<uint32_t>(id));
    }
  }
  for (uint32_t id : ids) {
    if (!bind_table(db, rt, id)) return false;
  }
  return true;
}

void unbind_tables(DatabaseRuntime* rt) {
  lock_acquire(&rt->tables_lock);
  auto tables = std::move(rt->tables);
  rt->tables.clear();
  lock_release(&rt->tables_lock);
  for (auto& [id, entry] : tables) {
    rt->directory.remove(static_cast<int32_t>(id));
    entry.first->release();
  }
  lock_acquire(&rt->tables_lock);
  auto retired = std::move(rt->retired_bindings);
  rt->retired_bindings.clear();
  lock_release(&rt->tables_lock);
  for (auto& entry : retired) entry.first->release();
}

// The database's options: its own set, PUBLIC's stored settings applied at level 1.
void load_options(Database* db) {
  OptionSet* set = nullptr;
  if (!dbopt_set_create(&set, db, nullptr, false)) return;
  if (db->has_file()) dbopt_load_user_settings(&set, 2, 1, false);
  if (err_current_number() == ERR_OPTION_SETTING_SKIPPED) err_clear();
  mtx_lock(&db->options_lock);
  OptionSet* old = db->options;
  db->options = set;
  db->blank_padding.store(dbopt_set_value_word(set, bopt_number(BOPT_BLANK_PADDING)) != 0, std::memory_order_relaxed);
  mtx_unlock(&db->options_lock);
  dbopt_set_drop(old);
}

// After a recovery: every bound table's definition unloaded and the user tables bound again
// from the catalog rows as the recovery left them.
bool rebind_after_recovery(Database* db, DatabaseRuntime* rt) {
  std::vector<uint32_t> bound;
  lock_acquire(&rt->tables_lock);
  for (const auto& entry : rt->tables) bound.push_back(entry.first);
  lock_release(&rt->tables_lock);
  unbind_tables(rt);
  for (uint32_t id : bound) cat_unload_table_by_id(db, id);
  return bind_user_tables(db, rt);
}

// Abandons a half-made open: storage let go without a write, tables and runtime freed.
int32_t fail_open(Database* db, int32_t code) {
  db_release_runtime(db, true);
  return code;
}

}  // namespace

StoredTableRef* DatabaseTableResolver::resolve(int32_t id) {
  if (id < static_cast<int32_t>(kFirstUserTableId) || static_cast<int64_t>(id) > static_cast<int64_t>(DB_ID_LIMIT))
    return nullptr;
  // A table the catalog does not hold (or cannot load) is no error of the caller's: replay
  // and undo report a missing table themselves.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  const bool bound = bind_table(db_, rt_, static_cast<uint32_t>(id));
  err_clear();
  err_restore_state(&saved);
  err_free_saved(&saved);
  return bound ? rt_->directory.held(id) : nullptr;
}

// ---- Hooks -----------------------------------------------------------------------------------

Connection* DatabaseLifeHooks::create_internal_connection(Database*) { return nullptr; }
void DatabaseLifeHooks::destroy_internal_connection(Database*, Connection*, bool) {}
void DatabaseLifeHooks::drop_connections(Database*, bool) {}
uint32_t DatabaseLifeHooks::client_connection_count(Database*) { return 0; }
void DatabaseLifeHooks::fire_startup_events(Database*) {}

void db_set_life_hooks(DatabaseLifeHooks* hooks) {
  g_life_hooks.store(hooks != nullptr ? hooks : &g_default_life_hooks, std::memory_order_release);
}
DatabaseLifeHooks* db_life_hooks() { return g_life_hooks.load(std::memory_order_acquire); }

// ---- Results ---------------------------------------------------------------------------------

const char* db_result_text(int32_t code) {
  for (const ResultText& r : kResultTexts) {
    if (r.code == code) return r.text;
  }
  return "";
}

void db_report_result(int32_t code, const char* text) {
  const char* fixed = db_result_text(code);
  std::string message = text_of_path(text);
  message += ' ';
  message += fixed[0] != 0 ? fixed : "could not be opened";
  message += " (" + std::to_string(code) + ")";
  err_raise1(DBOPEN_ROW_FILE, message.c_str());
}

// ---- Open ------------------------------------------------------------------------------------

int32_t db_open(Database* db, const DatabaseOpenArgs& args, bool* stopped) {
  if (stopped != nullptr) *stopped = false;
  // Without a file: the options and the built-in state only. Nothing keeps a log (its
  // properties answer the header's no-log value).
  if (!db->has_file()) {
    db->start_flags &= ~DBSTART_HAS_LOG;
    db->state.store(DBSTATE_OPENING, std::memory_order_release);
    load_options(db);
    return 0;
  }
  // Capabilities this server does not have.
  if (const int bit = unknown_capability(db); bit >= 0) {
    const std::string text = std::string(text_of_path(db->file_path)) + " (capability " + std::to_string(bit) + ")";
    db_report_result(DBOPEN_UNKNOWN_CAPABILITY, text.c_str());
    return DBOPEN_GENERAL_FAILURE;
  }
  DatabaseRuntime* rt = runtime_of(db, true);
  if (rt == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return DBOPEN_GENERAL_FAILURE;
  }
  const bool read_only = (db->start_flags & DBSTART_READ_ONLY) != 0;
  const bool recover_only = args.open_mode == 4 || (db->start_flags & DBSTART_RECOVER_ONLY) != 0;
  // The storage: header, files (checkpoint restored), log and mirror, the stored catalog.
  std::string log_name;
  if (args.apply_log_name != nullptr && args.apply_log_name[0] != 0) {
    log_name = args.apply_log_name;
  } else if (args.log_name != nullptr) {
    log_name = args.log_name;
  } else if ((db->start_flags & DBSTART_HAS_LOG) != 0) {
    log_name = default_log_name(db->file_path);
  }
  // The storage its initialisation attached (a failed attach is reported here).
  if (db->storage == nullptr) {
    const int32_t r = db->storage_result != 0 ? db->storage_result : DBOPEN_GENERAL_FAILURE;
    db_report_result(r, db->file_path);
    return fail_open(db, r);
  }
  rt->storage = db->storage;
  DatabaseStorageConfig config;
  config.number = db->storage->files.database;
  config.file = db->file_path;
  config.log_name = log_name.c_str();
  config.mirror_name = args.apply_log_name != nullptr && args.apply_log_name[0] != 0 ? nullptr : args.mirror_name;
  config.key_text = args.key_text;
  config.name = db->name;
  config.read_only = read_only;
  config.catalog = args.create_catalog ? CatalogOpen::CREATE : CatalogOpen::OPEN;
  // The provider's row-lock table over this database's lock tables (made with the object),
  // and the estimate cache (the storage never opens it for a read-only database).
  if ((db->start_flags & DBSTART_ROW_LOCK_TABLE) != 0) config.lock_database = db;
  config.estimates = (db->start_flags & DBSTART_ESTIMATE_CACHE) != 0;
  if (const int32_t r = db_storage_open(rt->storage, config)) {
    // A missing log with no pages outstanding lets the open go on without replay: the log
    // is made anew (the storage creates a missing log when not read-only). With pages
    // outstanding the storage refuses (-29982), reported as the log's failure with both
    // names.
    if (r == DBOPEN_NO_LOG_FILE) {
      std::string message = text_of_path(log_name.c_str());
      message += std::string(" (") + text_of_path(db->file_path) + ") " + db_result_text(r) + " (" + std::to_string(r) + ")";
      err_raise1(DBOPEN_ROW_LOG, message.c_str());
    } else {
      db_report_result(r, db->file_path);
    }
    return fail_open(db, r);
  }
  rt->has_storage = true;
  if (log_name.empty()) {
    db->start_flags &= ~DBSTART_HAS_LOG;
  } else {
    db_set_log_file_name(db, log_name.c_str());
    if (config.mirror_name != nullptr) db_set_log_mirror_name(db, config.mirror_name);
  }
  if (args.log_name_out != nullptr && args.log_name_out_size > 0)
    std::snprintf(args.log_name_out, args.log_name_out_size, "%s", log_name.c_str());
  // The file table of the object: the storage's files by number. Property readers walk
  // it under the server mutex while the database is listed and still opening.
  if (db->files != nullptr) {
    sched_server_mutex_acquire();
    uint32_t count = 0;
    for (uint32_t n = 0; n < DB_FILE_SLOTS && n < DBF_MAX_FILES; ++n) {
      db->files[n] = rt->storage->files.files[n];
      if (db->files[n] != nullptr) count = n + 1;
    }
    db->file_count = count;
    sched_server_mutex_release();
  }
  // The dictionary on the stored catalog, and the catalog started.
  db_storage_attach_dictionary(rt->storage, &db->dictionary);
  // Likewise the header's capability word.
  sched_server_mutex_acquire();
  db->header.capabilities[0] |= db->dictionary.capabilities;
  sched_server_mutex_release();
  cat_store_register_tables(&rt->storage->catalog, &rt->directory);
  rt->resolver = std::make_unique<DatabaseTableResolver>(db, rt);
  rt->directory.set_resolver(rt->resolver.get());
  rt->actions = std::make_unique<TableUndoActions>(&rt->directory);
  rt->actions->set_database(db, &rt->storage->txn);
  if (cat_open_catalog(db) != 1 || err_pending()) {
    db_report_result(DBOPEN_GENERAL_FAILURE, db->file_path);
    return fail_open(db, DBOPEN_GENERAL_FAILURE);
  }
  // The collation the file names, before any name is compared or interned.
  if (!db_open_collation(db) || err_pending()) {
    db_report_result(DBOPEN_GENERAL_FAILURE, db->file_path);
    return fail_open(db, DBOPEN_GENERAL_FAILURE);
  }
  if (!bind_user_tables(db, rt)) {
    db_report_result(DBOPEN_GENERAL_FAILURE, db->file_path);
    return fail_open(db, DBOPEN_GENERAL_FAILURE);
  }
  // Recovery: records after the last checkpoint mean the last run did not end cleanly; so
  // do undo chains the checkpoint recorded (transactions open at it, whose changes the
  // restored pages hold) even when no record followed: they are rolled back.
  DatabaseLog& log = rt->storage->log;
  const bool needs_recovery = log.keeps_log && log.writer != nullptr &&
                              (log.writer->log_end_position() > rt->storage->files.log_position ||
                               open_chains_recorded(rt->storage));
  if (needs_recovery || recover_only) {
    if (read_only) {
      db_report_result(DBOPEN_RECOVERY_READ_ONLY, db->file_path);
      return fail_open(db, DBOPEN_GENERAL_FAILURE);
    }
    char line[512];
    std::snprintf(line, sizeof line, "Database %s: recovering from the transaction log", db->name);
    open_console_line(line);
    DatabaseRecovery r;
    r.tables = &rt->directory;
    r.txn = &rt->storage->txn;
    r.db = db;
    r.wide_ids = db->dictionary.wide_ids();
    r.dtc_timeout_ms = dtc_outcome_timeout_ms();
    const DatabaseRecoveryResult result = db_storage_recover(rt->storage, r);
    if (result.status != 0) {
      db_report_result(result.status, db->file_path);
      return fail_open(db, result.status);
    }
    // The collation's rows may have come back with the replay (set after the last
    // checkpoint): the collation the file names is applied again before any name is bound.
    if (!db_open_collation(db) || err_pending()) {
      db_report_result(DBOPEN_GENERAL_FAILURE, db->file_path);
      return fail_open(db, DBOPEN_GENERAL_FAILURE);
    }
    // The definitions were bound as the last checkpoint left the catalog; the replay and the
    // rollbacks may have changed their rows since (an index created or dropped). The
    // recovery's checkpoint saved their figures, so each is read again from its rows now.
    if (!rebind_after_recovery(db, rt)) {
      db_report_result(DBOPEN_GENERAL_FAILURE, db->file_path);
      return fail_open(db, DBOPEN_GENERAL_FAILURE);
    }
    std::snprintf(line, sizeof line, "Database %s: recovery replayed %llu log records, rolled back %u transactions",
                  db->name, static_cast<unsigned long long>(result.records), result.rolled_back);
    open_console_line(line);
  } else if (!read_only) {
    // The open's checkpoint.
    ckpt_database(&log, nullptr, 1, 0, 0);
  }
  if (recover_only) {
    open_console_line((std::string("Database ") + (db->name != nullptr ? db->name : "") + " recovered and stopped").c_str());
    if (stopped != nullptr) *stopped = true;
    return DBOPEN_STOPPED_AFTER_RECOVERY;
  }
  // The options, then state 0 (opened, not started).
  db->state.store(DBSTATE_OPENING, std::memory_order_release);
  db->dictionary.runtime_flags.fetch_or(DB_RUN_DICTIONARY_OPEN, std::memory_order_release);
  load_options(db);
  db->option_146_value = db_option_value(db, 73, false);
  // Auditing outlives a restart: the stored option turns it on again when the database
  // keeps a log whose format holds audit entries (SET OPTION changes it while running).
  if (db_option_value(db, BOPT_AUDITING, false) == 1 && log.keeps_log && log.writer != nullptr &&
      db_log_format_audits(log.writer->format_version()))
    db->run_flags.fetch_or(DBRUN_AUDIT, std::memory_order_relaxed);
  db_load_next_ids(db);
  // The registry of user types and Java classes (its failure, memory, leaves the types
  // unregistered and is not the open's).
  if (!jcls_registry_load(db)) err_clear();
  return 0;
}

namespace {

// The guarded part of the open.
class DatabaseOpenWork final : public TaskWork {
 public:
  DatabaseOpenWork(Database* db, const DatabaseOpenArgs& args, bool* stopped, uint32_t (*new_catalog)(Database*))
      : db_(db), args_(args), stopped_(stopped), new_catalog_(new_catalog) {}
  void run() override {
    result = db_open(db_, args_, stopped_);
    if (result == 0 && args_.create_catalog && new_catalog_ != nullptr && new_catalog_(db_) != ERR_SUCCESS)
      result = DBOPEN_GENERAL_FAILURE;
    completed = true;
  }
  int32_t result = DBOPEN_GENERAL_FAILURE;
  bool completed = false;

 private:
  Database* db_;
  const DatabaseOpenArgs& args_;
  bool* stopped_;
  uint32_t (*new_catalog_)(Database*);
};

}  // namespace

int32_t db_open_in_internal_connection(Database* db, const DatabaseOpenArgs& args, bool* stopped,
                                       uint32_t (*new_catalog)(Database* db)) {
  TaskContext* task = thr_current_task();
  const uint32_t log_position = db->start_flags & DBSTART_LOG_POSITION;
  db->start_flags &= ~DBSTART_LOG_POSITION;
  // The caller's connection steps aside: it may be another database's, with a transaction.
  Connection* caller = task != nullptr ? sched_set_connection(task, nullptr) : nullptr;
  Connection* internal = db_life_hooks()->create_internal_connection(db);
  DatabaseOpenWork work(db, args, stopped, new_catalog);
  const int unwound = task != nullptr ? sched_run_guarded(task, &work) : (work.run(), 0);
  int32_t result = work.completed && unwound == 0 ? work.result : DBOPEN_GENERAL_FAILURE;
  if (result == 0 && err_pending()) result = DBOPEN_GENERAL_FAILURE;
  if (internal != nullptr) {
    // A failure's error stays the task's across the rollback.
    ErrorState saved;
    err_save_state(&saved);
    err_clear();
    db_life_hooks()->destroy_internal_connection(db, internal, result == 0);
    if (result == 0 && err_pending()) {
      // The open's own work could not be committed: the open fails with its reason.
      result = DBOPEN_GENERAL_FAILURE;
    } else {
      err_restore_state(&saved);
    }
  }
  if (task != nullptr) sched_set_connection(task, caller);
  db->start_flags |= log_position;
  return result;
}

int32_t db_start_run(Database* db) {
  if (db->state.load(std::memory_order_acquire) != DBSTATE_OPENING) {
    db_report_result(DBOPEN_NOT_OPENING, db->file_path);
    return DBOPEN_NOT_OPENING;
  }
  db->state.store(DBSTATE_RUNNING, std::memory_order_release);
  return 0;
}

// ---- Event handlers --------------------------------------------------------------------------

bool db_event_handler_begin(Database* db, TaskContext* task) {
  DatabaseRuntime* rt = runtime_of(db, true);
  if (rt == nullptr) return false;
  lock_acquire(&rt->events_lock);
  const bool enabled = db->events_enabled != 0;
  if (enabled) {
    rt->handlers.push_back(task);
    db->running_events.fetch_add(1, std::memory_order_acq_rel);
  }
  lock_release(&rt->events_lock);
  return enabled;
}

void db_event_handler_end(Database* db, TaskContext* task) {
  DatabaseRuntime* rt = db->runtime;
  if (rt == nullptr) return;
  lock_acquire(&rt->events_lock);
  for (auto it = rt->handlers.begin(); it != rt->handlers.end(); ++it) {
    if (*it == task) {
      rt->handlers.erase(it);
      if (db->running_events.fetch_sub(1, std::memory_order_acq_rel) == 1) sched_wake_all(&rt->events_idle);
      break;
    }
  }
  lock_release(&rt->events_lock);
}

namespace {

// No handler starts any more; every running one is cancelled and waited for, however long
// it takes (what it reaches is freed only after). The task's section is left meanwhile.
void stop_event_handlers(Database* db, TaskContext* task) {
  DatabaseRuntime* rt = runtime_of(db, true);
  if (rt == nullptr) {
    db->events_enabled = 0;
    return;
  }
  lock_acquire(&rt->events_lock);
  db->events_enabled = 0;
  for (TaskContext* handler : rt->handlers) sched_cancel_task(handler);
  const bool running = !rt->handlers.empty();
  lock_release(&rt->events_lock);
  if (!running) return;
  const uint32_t levels = leave_sections(task);
  lock_acquire(&rt->events_lock);
  while (!rt->handlers.empty()) {
    // Timed: a cancel pending on the closer itself ends each wait at once; the loop then
    // yields instead of spinning.
    if (sched_wait_in_queue_timed(&rt->events_idle, &rt->events_lock, 100) == 0) {
      lock_release(&rt->events_lock);
      thr_yield();
      lock_acquire(&rt->events_lock);
    }
  }
  lock_release(&rt->events_lock);
  enter_sections(task, levels);
}

}  // namespace

// ---- Close -----------------------------------------------------------------------------------

void db_close(Database* db, bool silent, bool abandon) {
  TaskContext* task = thr_current_task();
  // The close works inside the database's section.
  if (task != nullptr && task->database != db) sched_set_database(task, db);
  const bool in_database = task != nullptr && task->database == db;
  if (in_database) sched_enter_engine_once(task);
  // 1. Closing (a drop keeps its state); event handlers stopped and waited for. One close
  // only: a second closer (a stop racing another stop) finds the close claimed and leaves.
  uint32_t seen = db->state.load(std::memory_order_acquire);
  bool dropping = false;
  for (;;) {
    if (seen == DBSTATE_CLOSING || seen == DBSTATE_CLOSED) {
      if (in_database) {
        leave_sections(task);
        sched_clear_database(task);
      }
      return;
    }
    if (seen == DBSTATE_DROPPING) {
      dropping = true;
      break;
    }
    if (db->state.compare_exchange_weak(seen, DBSTATE_CLOSING, std::memory_order_acq_rel)) break;
  }
  stop_event_handlers(db, in_database ? task : nullptr);
  // 2. Other connections dropped; attached ones waited for outside the section.
  db_life_hooks()->drop_connections(db, abandon);
  const uint32_t levels = in_database ? leave_sections(task) : 0;
  db_wait_idle(db);
  // 3. The timers: checkpoint scheduler and statistics (waiting for running expiries).
  if (db->checkpoint_scheduler != nullptr) {
    db_scheduler_hooks()->stop(db);
    db->checkpoint_scheduler = nullptr;
  }
  if (db->statistics != nullptr) db_statistics_hooks()->stop(db);
  if (in_database) enter_sections(task, levels != 0 ? levels : 1);
  // 4. Closed.
  if (!dropping) db->state.store(DBSTATE_CLOSED, std::memory_order_release);
  // 5-6. The final checkpoint (unless abandoned, dropped, or the server stopped fatally) and
  // the run-time state.
  const bool clean = !abandon && !dropping && g_server_state.load() == ERR_SUCCESS;
  // The final checkpoint's work runs in an internal connection of the database, never in
  // the transaction of a connection the closing task serves.
  Connection* caller = in_database ? sched_set_connection(task, nullptr) : nullptr;
  Connection* internal = clean && in_database ? db_life_hooks()->create_internal_connection(db) : nullptr;
  db_release_runtime(db, !clean);
  if (internal != nullptr) db_life_hooks()->destroy_internal_connection(db, internal, !err_pending());
  if (in_database) sched_set_connection(task, caller);
  if (DatabaseList* list = srv_services_installed() ? srv_database_list() : nullptr) db_list_remove(list, db);
  if (in_database) {
    leave_sections(task);
    sched_clear_database(task);
  }
  if (!silent) {
    char line[512];
    std::snprintf(line, sizeof line, "Database %s stopped", db->name != nullptr ? db->name : "");
    open_console_line(line);
  }
}

void db_release_runtime(Database* db, bool discard) {
  DatabaseRuntime* rt = db->runtime;
  jcls_registry_free(db);
  // Options of the database.
  mtx_lock(&db->options_lock);
  OptionSet* old = db->options;
  db->options = nullptr;
  mtx_unlock(&db->options_lock);
  dbopt_set_drop(old);
  if (rt == nullptr) return;
  // Pages held for transactions that never ended stay taken (their rollback keeps them).
  if (rt->actions != nullptr) rt->actions->page_releases()->discard_all();
  // Nothing is bound any more from here on.
  rt->directory.set_resolver(nullptr);
  unbind_tables(rt);
  if (rt->has_storage) {
    if (discard) {
      db_storage_abandon(rt->storage);
    } else {
      // The final checkpoint writes the tables' figures into the catalog first.
      db_storage_close(rt->storage, nullptr);
    }
    rt->has_storage = false;
  }
  rt->actions.reset();
  cat_unload_all_tables(db);
  // The cached storage objects of the system tables are the stored catalog's (in the
  // runtime record): released before the record goes.
  cat_dictionary_release_storage_cache(db);
  if (db->files != nullptr) {
    for (uint32_t n = 0; n < DB_FILE_SLOTS; ++n) db->files[n] = nullptr;
  }
  db->file_count = 0;
  // The handler registry is empty now (the close waited for it).
  lock_acquire(&rt->events_lock);
  const bool idle = rt->handlers.empty();
  lock_release(&rt->events_lock);
  if (idle) {
    db->runtime = nullptr;
    delete rt;
  }
}

// ---- Accessors -------------------------------------------------------------------------------

DatabaseStorage* db_storage_of(Database* db) {
  return db->runtime != nullptr && db->runtime->has_storage ? db->runtime->storage : nullptr;
}

LogWriter* db_log_writer(Database* db) {
  if (DatabaseStorage* storage = db_storage_of(db)) return storage->log.writer;
  return static_cast<LogWriter*>(db->log);
}

const StoredTableDirectory* db_table_directory(Database* db) {
  return db->runtime != nullptr && db->runtime->has_storage ? &db->runtime->directory : nullptr;
}

StoredTableRef* db_stored_table(Database* db, uint32_t table_id) {
  DatabaseRuntime* rt = db->runtime;
  if (rt == nullptr) return nullptr;
  lock_acquire(&rt->tables_lock);
  auto it = rt->tables.find(table_id);
  StoredTableRef* ref = it == rt->tables.end() ? nullptr : &it->second.second->ref;
  lock_release(&rt->tables_lock);
  return ref;
}

bool db_bind_table(Database* db, uint32_t table_id) {
  DatabaseRuntime* rt = db->runtime;
  if (rt == nullptr || !rt->has_storage) {
    err_raise(ERR_DATABASE_NOT_AVAILABLE);
    return false;
  }
  if (db_stored_table(db, table_id) != nullptr) return true;
  // No checkpoint is needed for the log's sake: the commit of the table's creation took one
  // (its pages are not logged, TXN_CONN_DEFINITION_PAGES), and recovery binds a table the
  // replayed catalog rows name through the directory's resolver.
  return bind_table(db, rt, table_id);
}

void db_table_indexes_changed(Database* db, uint32_t table_id) {
  DatabaseRuntime* rt = db->runtime;
  if (rt == nullptr) return;
  TableDef* loaded = cat_find_loaded_table(&db_dictionary(db)->tables, table_id);
  lock_acquire(&rt->tables_lock);
  auto it = rt->tables.find(table_id);
  if (it != rt->tables.end()) {
    StoredTableBinding* b = it->second.second.get();
    // The definition the binding's storage belongs to: the loaded one (which the new index
    // was linked into) when it shares the storage, else the one bound.
    TableDef* t = loaded != nullptr && loaded->storage == b->ref.storage ? loaded : it->second.first;
    if (t != nullptr && t->storage == b->ref.storage) {
      std::vector<BtreeIndex*> indexes;
      for (IndexDef* d = t->indexes; d != nullptr; d = d->next) {
        if (d->storage != nullptr && (d->flags & IDX_FOREIGN_KEY) == 0) indexes.push_back(&d->storage->index);
      }
      rt->old_index_lists.push_back(std::move(b->indexes));
      b->indexes = std::move(indexes);
      b->ref.indexes = b->indexes.empty() ? nullptr : b->indexes.data();
      b->ref.index_count = static_cast<uint32_t>(b->indexes.size());
    }
  }
  lock_release(&rt->tables_lock);
  if (loaded != nullptr) loaded->release();
}

void db_table_creation_undone(Database* db, uint32_t table_id) {
  DatabaseRuntime* rt = db->runtime;
  if (rt == nullptr || !rt->has_storage) return;
  lock_acquire(&rt->tables_lock);
  auto it = rt->tables.find(table_id);
  if (it != rt->tables.end()) {
    rt->directory.remove(static_cast<int32_t>(table_id));
    rt->retired_bindings.push_back(std::move(it->second));
    rt->tables.erase(it);
  }
  lock_release(&rt->tables_lock);
}

bool db_table_definition_changed(Database* db, uint32_t table_id) {
  DatabaseRuntime* rt = db->runtime;
  if (rt == nullptr || !rt->has_storage) return true;
  lock_acquire(&rt->tables_lock);
  auto it = rt->tables.find(table_id);
  bool was_bound = it != rt->tables.end();
  // A table unbound by an earlier change (a drop that is being rolled back) is bound again.
  for (size_t i = 0; !was_bound && i < rt->retired_bindings.size(); ++i) {
    const auto& retired = rt->retired_bindings[i];
    was_bound = retired.second != nullptr && retired.second->ref.id == static_cast<int32_t>(table_id);
  }
  if (it != rt->tables.end()) {
    rt->directory.remove(static_cast<int32_t>(table_id));
    rt->retired_bindings.push_back(std::move(it->second));
    rt->tables.erase(it);
  }
  lock_release(&rt->tables_lock);
  if (!was_bound) return true;
  // A table the catalog no longer holds (dropped) stays unbound.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  uint32_t status = 0;
  TableDef* t = cat_table_load(db, table_id, &status);
  const bool exists = t != nullptr;
  if (t != nullptr) t->release();
  bool ok = true;
  if (exists) {
    err_clear();
    ok = bind_table(db, rt, table_id);
    if (!ok) {
      // The new binding's failure is the one reported.
      err_free_saved(&saved);
      return false;
    }
  }
  err_restore_state(&saved);
  err_free_saved(&saved);
  return ok;
}

UndoActions* db_undo_actions(Database* db) {
  DatabaseRuntime* rt = db->runtime;
  return rt != nullptr ? rt->actions.get() : nullptr;
}

PageReleaseList* db_page_releases(Database* db) {
  DatabaseRuntime* rt = db->runtime;
  return rt != nullptr && rt->actions != nullptr ? rt->actions->page_releases() : nullptr;
}
