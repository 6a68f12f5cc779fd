// DatabaseServices over the database object.
#include "catalog/catalog_services.h"

#include "catalog/catalog_store.h"

#include <cstdio>
#include <cstring>

#include "catalog/database_open.h"
#include "catalog/schema_upkeep.h"
#include "runtime/error_state.h"
#include "runtime/server_settings.h"
#include "catalog/database_collation.h"
#include "catalog/database_list.h"
#include "catalog/java_class_registry.h"
#include "catalog/database_properties_access.h"
#include "runtime/server_services.h"
#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "catalog/user_directory.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

// Answers the questions that lower layers ask about a database, either from fields of the Database
// object or by forwarding to the catalog's directories, registries and property lookups. Some
// calls name their database, while the user, character-set and table-name lookups go through
// current(), so their answer depends on the calling task. The service objects are static, and
// cat_install_services hands their addresses to the database, option, lock and Java class layers,
// which then call back through those interfaces.
Database* CatalogDatabaseServices::current() {
  TaskContext* task = thr_current_task();
  return task == nullptr ? nullptr : task->database;
}
// This and the other plain accessors dereference db unchecked, so the caller must pass a database;
// blank_padding and the value-function getters further down accept null and answer false or 0.
uint32_t CatalogDatabaseServices::block_limit(const Database* db) { return db->max_block_size; }
const Collation* CatalogDatabaseServices::collation(const Database* db) { return db->collation; }
// Null until names_ready is set, so callers must handle a database that has no usable name table.
NameTable* CatalogDatabaseServices::name_table(Database* db) { return db->names_ready ? &db->names : nullptr; }
// The acquire load keeps the caller's later reads of the database from moving ahead of the state
// read.
uint32_t CatalogDatabaseServices::state(const Database* db) { return db->state.load(std::memory_order_acquire); }
ExclusiveGate* CatalogDatabaseServices::exclusive_gate(Database* db) { return &db->gate; }
uint32_t CatalogDatabaseServices::run_lock_count(const Database* db) {
  return db->run_locks == nullptr ? 0 : db->task_count;
}
QueueLock* CatalogDatabaseServices::run_lock(Database* db, uint32_t task_number) {
  // Task numbers start at 1 and entry 0 is never handed out: with a task_count of 8, numbers 1 to
  // 8 are valid and the array needs 9 entries.
  if (db->run_locks == nullptr || task_number == 0 || task_number > db->task_count) return nullptr;
  return &db->run_locks[task_number];
}
bool CatalogDatabaseServices::has_storage_provider(const Database* db) { return db->provider != nullptr; }
uint32_t CatalogDatabaseServices::provider_enter_exclusive(Database*, Connection*, uintptr_t) { return 0; }
void CatalogDatabaseServices::provider_leave_exclusive(Database*, Connection*) {}
Database* CatalogDatabaseServices::list_get(DatabaseList* list, uint32_t number, int take_use) {
  if (list == nullptr || number >= DB_LIST_CAPACITY) return nullptr;
  // The caller gives this result back with release_use; the result of the other path is only
  // borrowed and must not be released, because its use is dropped before the return.
  if (take_use != 0) return db_list_get_locked(list, number);
  lock_acquire(list->lock);
  Database* db = db_list_get_held(list, number, false);
  lock_release(list->lock);
  if (db != nullptr) db_release(db);  // still listed: the list's reference keeps it
  return db;
}
void CatalogDatabaseServices::release_use(Database* db) { db_release(db); }
uint32_t* CatalogDatabaseServices::counter_array(Database* db) { return db->counters; }
uint32_t CatalogDatabaseServices::flags_word(const Database* db) { return db->header.capabilities[0]; }
bool CatalogDatabaseServices::blank_padding(const Database* db) {
  return db != nullptr && db->blank_padding.load(std::memory_order_relaxed);
}
uint16_t CatalogDatabaseServices::format_version(const Database* db) { return db->dictionary.format_version; }
uint32_t CatalogDatabaseServices::java_setting(Database* db) {
  DatabaseJavaState* state = db_java_state(db);
  // Only the low two bits count, so the answer is 0 to 3: a word of 6 (binary 110) gives 2. A
  // missing state also reads as 0.
  return state == nullptr ? 0 : state->java_word_a & 3;
}
int CatalogDatabaseServices::charset(const Database* db) { return db->charset; }
int CatalogDatabaseServices::number_of(const Database* db) { return db->number; }
const char* CatalogDatabaseServices::name_text(const Database* db) { return db->name; }
DbDictionary* CatalogDatabaseServices::dictionary(Database* db) { return &db->dictionary; }

DbFileSet* CatalogDatabaseServices::file_set(Database* db) {
  // The files the database's stored catalog lives in; none without a stored catalog.
  CatalogStore* store = cat_store_of(db);
  return store != nullptr ? store->rows.files : nullptr;
}

CatalogUser* CatalogDatabaseServices::user_by_id(uint32_t id) { return db_user_by_id_in(current(), id); }
CatalogUser* CatalogDatabaseServices::user_by_name(const char* name) { return db_user_by_name_in(current(), name); }
const char* CatalogDatabaseServices::user_name(const CatalogUser* user) { return user != nullptr ? user->name : ""; }
uint32_t CatalogDatabaseServices::user_id_of(const CatalogUser* user) { return user != nullptr ? user->user_id : 0; }
// The leading :: is needed: without it the call would find this member and recurse forever.
void CatalogDatabaseServices::user_release(CatalogUser* user) { ::user_release(user); }
bool CatalogDatabaseServices::property_text(int database_number, int property, char* buffer, size_t size) {
  DatabaseList* list = srv_services_installed() ? srv_database_list() : nullptr;
  return db_property_text_in_list(list, database_number, property, buffer, size);
}

void CatalogDatabaseServices::charset_name(char* buffer, size_t size) { ::db_charset_name(current(), buffer, size); }

bool CatalogDatabaseServices::table_name_by_id(uint32_t table_id, char* buffer, size_t size) {
  // Emptied first, so that every false return leaves a terminated, empty text. A size of 0 is
  // allowed and only asks whether the name exists.
  if (size > 0) buffer[0] = '\0';
  Database* db = current();
  if (db == nullptr || !db->names_ready) return false;
  InternedName* name = cat_table_name_by_id(db, table_id);
  if (name == nullptr) return false;
  // A long name is cut and the result is still true: "customers" with a size of 8 becomes
  // "custome".
  if (size > 0) std::snprintf(buffer, size, "%s", ::name_text(name));
  // Released only after the copy, because the text belongs to the interned name.
  name_release(name);
  return true;
}

const char* CatalogDatabaseServices::current_text(const Database* db) {
  if (db == nullptr || thr_current() == nullptr) return nullptr;
  // Built once under the server mutex and kept by the database; the object is never
  // constant, only this interface's view of it.
  return const_cast<Database*>(db)->label(g_server_name);
}

bool CatalogDatabaseServices::month_name_fix(const Database* db) { return db != nullptr && db->month_name_fix; }
bool CatalogDatabaseServices::like_widen_lower_bound(const Database* db) {
  return db != nullptr && db->like_widen_lower_bound;
}
uint32_t CatalogDatabaseServices::field_node_value(const Database* db) { return db != nullptr ? db->field_node_value : 0; }
HashTable* CatalogDatabaseServices::type_hash(Database*) { return nullptr; }
OrderedMap* CatalogDatabaseServices::user_type_tree(Database*) { return nullptr; }

bool CatalogDatabaseServices::java_special_class_ids(Database* db, int32_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = 0;
  if (db == nullptr) return false;
  // Held across the pointer read and the copy, so the ids are read from the state under one lock.
  sched_server_mutex_acquire();
  const DatabaseJavaState* state = db->java_state;
  if (state != nullptr)
    for (int i = 0; i < 4; ++i) out[i] = state->special_class_ids[i];
  sched_server_mutex_release();
  // Only compares the pointer, as the state must not be dereferenced once the mutex is released.
  return state != nullptr;
}

void CatalogDatabaseServices::report_file_error(int error, const char* file_name) {
  // Database-file results are negative; anything else is an operating-system error number.
  char reason[160];
  if (error < 0) {
    const char* fixed = db_result_text(error);
    // A code without a text of its own still gets a reason: -7 would give "could not be opened
    // (-7)".
    std::snprintf(reason, sizeof reason, "%s (%d)", fixed[0] != '\0' ? fixed : "could not be opened", error);
  } else {
    char os_text[128];
    // The returned pointer is printed, not os_text, because this form of strerror_r may return a
    // fixed string and leave the buffer unused.
    std::snprintf(reason, sizeof reason, "%s (%d)", strerror_r(error, os_text, sizeof os_text), error);
  }
  // Fits a file name of 439 bytes with the longest reason: 439, a space, 159 and the terminator
  // make 600. With longer names the end of the reason may be cut.
  char message[600];
  std::snprintf(message, sizeof message, "%s %s", file_name != nullptr ? file_name : "", reason);
  err_raise1(DBOPEN_ROW_FILE, message);
}

namespace {

class CatalogLockServices final : public LockDatabaseServices {
 public:
  // Points into the database object, so it is valid only as long as that object.
  DatabaseLocks* database_locks(Database* database) override { return &database->locks; }
};

CatalogDatabaseServices g_database_services;
CatalogLockServices g_lock_services;

}  // namespace

DatabaseServices* cat_database_services() { return &g_database_services; }
LockDatabaseServices* cat_lock_database_services() { return &g_lock_services; }

void cat_install_services() {
  db_set_services(&g_database_services);
  dbopt_set_services(cat_option_services());
  lk_set_database_services(&g_lock_services);
  jcls_set_services(jcls_registry_services());
}
