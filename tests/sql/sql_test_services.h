// The doubles the SQL tests install through the services of the modules that have not
// landed yet: the database object (no current database; file errors are not reported
// here), privileges, the statement-trace hook and the connection (its parse site, counters and
// tree allocators). Members are defined in test_doubles.cpp
// and test_double_storage.cpp; test_doubles.cpp installs them before the first test.
#pragma once

#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/grant_services.h"
#include "sql/statement_services.h"

class SqlTestDatabase final : public DatabaseServices {
 public:
  Database* current() override;                                    // test_doubles.cpp
  void report_file_error(int error, const char* file_name) override;  // test_double_storage.cpp
};

class SqlTestGrants final : public GrantServices {
 public:
  int has_privilege(const void* user, const void* table, int32_t column, uint32_t privilege_bits,
                    uint32_t grant_bits) override;
};

class SqlTestStatements final : public StatementServices {
 public:
  void no_op(void* context) override;
};

// test_doubles.cpp
class SqlTestConnection final : public ConnectionServices {
 public:
  uint32_t* counter_array(Connection*) override;
  bool current_parse_site(SqlParseSite* out) override;
  HeapAllocatorObject* new_tree_allocator() override;
  void destroy_tree_allocator(HeapAllocatorObject* allocator) override;
  HeapAllocatorObject* task_allocator() override;
  void release_task_allocator(HeapAllocatorObject* allocator) override;
};
