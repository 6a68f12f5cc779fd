// The doubles the runtime tests install through the services of the modules that have not
// landed yet (the catalog's database object and option tables). Their members are defined
// next to the state they read (test_double_database.cpp, test_double_connection.cpp);
// test_double_database.cpp installs both before the first test.
#pragma once

#include "runtime/database_services.h"
#include "runtime/option_services.h"

class RuntimeTestDatabase final : public DatabaseServices {
 public:
  // test_double_database.cpp
  Database* current() override;
  uint32_t block_limit(const Database* db) override;
  const Collation* collation(const Database* db) override;
  NameTable* name_table(Database* db) override;
  uint32_t state(const Database* db) override;
  ExclusiveGate* exclusive_gate(Database* db) override;
  uint32_t run_lock_count(const Database* db) override;
  QueueLock* run_lock(Database* db, uint32_t task_number) override;
  bool has_storage_provider(const Database* db) override;
  uint32_t provider_enter_exclusive(Database* db, Connection* connection, uintptr_t argument) override;
  void provider_leave_exclusive(Database* db, Connection* connection) override;
  Database* list_get(DatabaseList* list, uint32_t number, int take_use) override;
  void release_use(Database* db) override;
  // test_double_connection.cpp
  uint32_t* counter_array(Database* db) override;
  uint32_t flags_word(const Database* db) override;
};

// test_double_connection.cpp
class RuntimeTestOptions final : public OptionServices {
 public:
  int property_number(const char* name) override;
  const char* property_name(int property_number) override;
  const char* property_second_text(int property_number) override;
  bool value_text(Connection* connection, int option_number, char* buffer, size_t size) override;
  void apply_to_task(Connection* connection, TaskContext* task) override;
};
