// The catalog's implementations of the services the lower folders declare for the open
// database object and the option tables: DatabaseServices (runtime/database_services.h)
// over Database (catalog/database_object.h) and OptionServices (runtime/option_services.h)
// over option sets (catalog/option_set.h). The server's start-up installs both with
// cat_install_services before any task enters a database.
//
// Operations of modules not built yet (storage provider calls, users, properties, table
// names, value-function settings, file errors) keep the base answer: "not available" (291).
//
// Thread-safety: installed once before tasks run; every operation reads the database's
// fields under the locks written next to them.
#pragma once

#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "txn/lock_services.h"

class CatalogDatabaseServices : public DatabaseServices {
 public:
  Database* current() override;  // the current task's database
  uint32_t block_limit(const Database* db) override;
  const Collation* collation(const Database* db) override;
  NameTable* name_table(Database* db) override;
  uint32_t state(const Database* db) override;
  ExclusiveGate* exclusive_gate(Database* db) override;
  uint32_t run_lock_count(const Database* db) override;
  QueueLock* run_lock(Database* db, uint32_t task_number) override;
  // No database has a storage provider object yet: no provider notifications.
  bool has_storage_provider(const Database* db) override;
  uint32_t provider_enter_exclusive(Database* db, Connection* connection, uintptr_t argument) override;
  void provider_leave_exclusive(Database* db, Connection* connection) override;
  Database* list_get(DatabaseList* list, uint32_t number, int take_use) override;
  void release_use(Database* db) override;
  uint32_t* counter_array(Database* db) override;
  uint32_t flags_word(const Database* db) override;  // first word of the capability set
  uint16_t format_version(const Database* db) override;
  bool blank_padding(const Database* db) override;  // the database's blank_padding option
  uint32_t java_setting(Database* db) override;
  int charset(const Database* db) override;
  int number_of(const Database* db) override;
  const char* name_text(const Database* db) override;
  DbDictionary* dictionary(Database* db) override;
  // The files of the database's stored catalog (null without one).
  DbFileSet* file_set(Database* db) override;
  // The user directory of the current database (catalog/user_directory.h).
  CatalogUser* user_by_id(uint32_t id) override;
  CatalogUser* user_by_name(const char* name) override;
  const char* user_name(const CatalogUser* user) override;
  uint32_t user_id_of(const CatalogUser* user) override;
  void user_release(CatalogUser* user) override;
  // Properties by database number (catalog/database_properties_access.h).
  bool property_text(int database_number, int property, char* buffer, size_t size) override;
  // The character-set name in effect for the current database (catalog/database_collation.h).
  void charset_name(char* buffer, size_t size) override;
  // The name of a table of the current database by id (catalog/schema_upkeep.h).
  bool table_name_by_id(uint32_t table_id, char* buffer, size_t size) override;
  // The database's instance label (Database::label with the server's name).
  const char* current_text(const Database* db) override;
  // The flags and the field the value functions read (catalog/database_object.h).
  bool month_name_fix(const Database* db) override;
  bool like_widen_lower_bound(const Database* db) override;
  uint32_t field_node_value(const Database* db) override;
  // The value layer's own user-type containers: the database keeps its user types and Java
  // classes in the catalog's registry (catalog/java_class_registry.h), so these are null
  // ("the database has none"), never an error.
  HashTable* type_hash(Database* db) override;
  OrderedMap* user_type_tree(Database* db) override;
  // The special class ids of the database's Java state; false while it has none (the
  // state is not created by asking).
  bool java_special_class_ids(Database* db, int32_t out[4]) override;
  // Row 439 with the error's text (an errno value, or a database-file result code) and
  // the file name.
  void report_file_error(int error, const char* file_name) override;
};

DatabaseServices* cat_database_services();
// The lock manager's view of the database: its embedded DatabaseLocks.
LockDatabaseServices* cat_lock_database_services();
// Installs cat_database_services(), cat_option_services() (catalog/option_set.h) and
// cat_lock_database_services().
void cat_install_services();
