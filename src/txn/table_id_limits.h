// The table-id ranges that the lock manager and the catalog agree on. The catalog (a folder
// above this one) defines its first user-table id (kFirstUserTableId, SYSTAB_FIRST_USER_ID)
// from TABLE_ID_FIRST_LOCKABLE, so that there is one floor and no user table can ever fall
// below the ids the lock manager locks.
//
// Ids below the floor belong to the system tables, which are changed only inside the
// database's exclusive section and therefore need no table locks. Ids at or above the
// temporary-table floor belong to declared temporary tables, which only their own
// connection sees.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

// The first table id that is not a system table: every user table's id is at least this,
// and table locks are taken from this id up. System tables are 1 to 62.
inline constexpr uint32_t TABLE_ID_FIRST_LOCKABLE = 63;
// Declared temporary tables take ids from this floor up: 0x8000 in databases with 16-bit
// catalog ids, 0xfff00000 with 32-bit ids.
inline constexpr uint32_t TABLE_ID_TEMPORARY_FLOOR_NARROW = 0x8000;
inline constexpr uint32_t TABLE_ID_TEMPORARY_FLOOR_WIDE = 0xfff00000u;

// Whether a table id takes table locks in a database with wide (32-bit) catalog ids or not.
inline constexpr bool table_id_is_lockable(uint32_t table_id, bool wide_ids) {
  return table_id >= TABLE_ID_FIRST_LOCKABLE &&
         table_id < (wide_ids ? TABLE_ID_TEMPORARY_FLOOR_WIDE : TABLE_ID_TEMPORARY_FLOOR_NARROW);
}
