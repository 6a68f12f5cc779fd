// Opening a table by owner and name with the permission checks of statement execution,
// for callers outside statements (the OBJECT_ID function). Declared here until the
// statements module lands; that module implements it.
//
// Thread-safety: runs in the calling task with its connection's authority.
#pragma once

#include <cstdint>

// An owner (null: the usual search for an unqualified name) and a table name.
struct TableNameRecord {
  const char* owner;
  const char* table;
};

// The table opened with the connection's permission checks, referenced; null when it does
// not exist or may not be seen (the reason is then the task's pending error).
struct CheckedTable;
CheckedTable* auth_open_table_checked(const TableNameRecord* name, int flags);
// The table's 64-bit identifier.
uint64_t auth_checked_table_id(const CheckedTable* table);
void auth_checked_table_release(CheckedTable* table);
