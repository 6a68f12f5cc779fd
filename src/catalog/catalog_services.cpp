// DatabaseServices over the database object.
#include "catalog/catalog_services.h"

#include "catalog/database_list.h"
#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

namespace {

// Operations of modules not built yet (storage provider, users, properties, value-function
// settings, file errors) keep the base answer: "not available" (291).
class CatalogDatabaseServices final : public DatabaseServices {
 public:
  Database* current() override {
    TaskContext* task = thr_current_task();
    return task == nullptr ? nullptr : task->database;
  }
  uint32_t block_limit(const Database* db) override { return db->max_block_size; }
  const Collation* collation(const Database* db) override { return db->collation; }
  NameTable* name_table(Database* db) override { return db->names_ready ? &db->names : nullptr; }
  uint32_t state(const Database* db) override { return db->state.load(std::memory_order_acquire); }
  ExclusiveGate* exclusive_gate(Database* db) override { return &db->gate; }
  uint32_t run_lock_count(const Database* db) override { return db->run_locks == nullptr ? 0 : db->task_count; }
  QueueLock* run_lock(Database* db, uint32_t task_number) override {
    if (db->run_locks == nullptr || task_number == 0 || task_number > db->task_count) return nullptr;
    return &db->run_locks[task_number];
  }
  // No database has a storage provider object yet: no provider notifications.
  bool has_storage_provider(const Database* db) override { return db->provider != nullptr; }
  uint32_t provider_enter_exclusive(Database*, Connection*, uintptr_t) override { return 0; }
  void provider_leave_exclusive(Database*, Connection*) override {}
  Database* list_get(DatabaseList* list, uint32_t number, int take_use) override {
    if (list == nullptr || number >= DB_LIST_CAPACITY) return nullptr;
    if (take_use != 0) return db_list_get_locked(list, number);
    lock_acquire(list->lock);
    Database* db = db_list_get_held(list, number, false);
    lock_release(list->lock);
    if (db != nullptr) db_release(db);  // still listed: the list's reference keeps it
    return db;
  }
  void release_use(Database* db) override { db_release(db); }
  uint32_t* counter_array(Database* db) override { return db->counters; }
  uint32_t flags_word(const Database* db) override { return db->header.capabilities[0]; }
  uint16_t format_version(const Database* db) override { return db->dictionary.format_version; }
  uint32_t java_setting(Database* db) override {
    DatabaseJavaState* state = db_java_state(db);
    return state == nullptr ? 0 : state->java_word_a & 3;
  }
  int charset(const Database* db) override { return db->charset; }
  int number_of(const Database* db) override { return db->number; }
  const char* name_text(const Database* db) override { return db->name; }
  DbDictionary* dictionary(Database* db) override { return &db->dictionary; }
};

CatalogDatabaseServices g_database_services;

}  // namespace

DatabaseServices* cat_database_services() { return &g_database_services; }

void cat_install_services() {
  db_set_services(&g_database_services);
  dbopt_set_services(cat_option_services());
}
