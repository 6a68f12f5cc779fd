// Opening a table by owner and name with the permission checks of statement execution,
// for callers below statements (the OBJECT_ID function). Statement execution installs the
// implementation with auth_set_services at start-up; the auth_* routines forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (internal error row 291) and returns its failure value: no table is opened.
//
// Thread-safety: auth_set_services is called once at start-up, before tasks run; the
// routines run in the calling task with its connection's authority.
#pragma once

#include <cstdint>

// An owner (null: the usual search for an unqualified name) and a table name.
struct TableNameRecord {
  const char* owner;
  const char* table;
};
struct CheckedTable;

// Each member answers the routine of the same name without the auth_ prefix; the base
// implementation of every member is the "not available" answer.
class TableAccessServices {
 public:
  virtual ~TableAccessServices() = default;
  virtual CheckedTable* open_table_checked(const TableNameRecord* name, int flags);
  virtual uint64_t checked_table_id(const CheckedTable* table);
  virtual uint32_t checked_table_flags(const CheckedTable* table);
  virtual void checked_table_release(CheckedTable* table);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void auth_set_services(TableAccessServices* services);
// The installed implementation, or the "not available" one; never null.
TableAccessServices* auth_services();

// The table opened with the connection's permission checks, referenced; null when it does
// not exist or may not be seen (the reason is then the task's pending error).
CheckedTable* auth_open_table_checked(const TableNameRecord* name, int flags);
// The table's 64-bit identifier (0 without the service).
uint64_t auth_checked_table_id(const CheckedTable* table);
// The table's flags word (0 without the service).
uint32_t auth_checked_table_flags(const CheckedTable* table);
void auth_checked_table_release(CheckedTable* table);
