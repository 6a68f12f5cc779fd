// The double of the catalog's database object that the cache tests install through
// DatabaseServices (runtime/database_services.h): tasks that belong to no database (no
// gate, run lock or provider), scratch counter arrays, a value-buffer database whose block
// limit and file set a test sets, and recorded file-error reports. Its members are defined
// in the test_double_*.cpp files next to their state; test_services_install.cpp installs it
// before the first test.
#pragma once

#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/server_services.h"

class CacheTestDatabase : public DatabaseServices {
 public:
  // test_double_counter_arrays.cpp
  uint32_t* counter_array(Database* db) override;
  // test_double_database_gates.cpp
  uint32_t state(const Database* db) override;
  ExclusiveGate* exclusive_gate(Database* db) override;
  uint32_t run_lock_count(const Database* db) override;
  QueueLock* run_lock(Database* db, uint32_t task_number) override;
  bool has_storage_provider(const Database* db) override;
  uint32_t provider_enter_exclusive(Database* db, Connection* connection, uintptr_t argument) override;
  void provider_leave_exclusive(Database* db, Connection* connection) override;
  Database* list_get(DatabaseList* list, uint32_t number, int take_use) override;
  void release_use(Database* db) override;
  // test_double_services.cpp
  void report_file_error(int error, const char* file_name) override;
  // test_double_vbuf_database.cpp
  Database* current() override;
  uint32_t block_limit(const Database* db) override;
  DbFileSet* file_set(Database* db) override;
};

// The connection's counter array (test_double_counter_arrays.cpp) and the server's database
// list (test_double_database_gates.cpp): scratch counters, and no database list.
class CacheTestConnection : public ConnectionServices {
 public:
  uint32_t* counter_array(Connection* connection) override;
  // test_double_counter_arrays.cpp: one temporary-page stack for whatever connection a test
  // names (tasks without a connection use none).
  TempPageStack* temp_page_stack(Connection* connection) override;
};
// The stack the double hands out.
TempPageStack* test_temp_page_stack();

class CacheTestServer : public ServerServices {
 public:
  DatabaseList* database_list() override;
};
