// The database property record: the first row of system table 37, kept with the database
// while it is open (DbDictionary::property_record) in a database whose header flags have
// 0x100. `dbprops_load` reads it once when the catalog opens; the stamp setters change it
// in memory and mark it dirty; `dbprops_save` writes back the three columns that change
// (3, 0 and 1) in the caller's transaction.
//
// Thread-safety: loaded by the catalog's open (before tasks use the database); changed and
// saved inside the database's exclusive section.
#pragma once

#include <cstdint>

#include "values/table_cursor_services.h"

struct Database;

// The system table that holds the record.
inline constexpr uint32_t SYSTAB_DATABASE_PROPERTIES = 37;
inline constexpr uint32_t DBPROPS_TEXT9_MAX = 11;
inline constexpr uint32_t DBPROPS_TEXT10_MAX = 136;

struct DbPropertyRecord {
  bool present = false;  // read from a row of table 37
  bool dirty = false;    // changed since it was read or saved
  CatalogRowId row_id{};
  bool value0_null = true;  // column 0
  int64_t value0 = 0;
  bool value1_null = true;  // column 1
  int64_t value1 = 0;
  int64_t value2 = 0;       // column 2
  int64_t value3 = 0;       // column 3
  int32_t values4_8[5] = {};  // columns 4 to 8
  char text9[DBPROPS_TEXT9_MAX + 1] = {};    // column 9, cut to its limit
  char text10[DBPROPS_TEXT10_MAX + 1] = {};  // column 10, cut to its limit
};

// Reads the record from the first row of table 37 when the database's header flags have
// 0x100 (DB_HEADER_PROPERTY_RECORD) and it is not loaded yet; nothing else. Answers whether
// the record is present afterwards. A table without rows leaves it absent, with no error.
bool dbprops_load(Database* db);
// The stamp setters: `stamp` goes to field 0 or 1 (its NULL flag cleared) or field 3; the
// record becomes dirty. Nothing for an absent record.
void dbprops_set_stamp(Database* db, uint32_t field, int64_t stamp);
// Writes columns 3, 0 and 1 (NULL when flagged) of the record's row when it is dirty, then
// clears the flag. True when nothing needed writing or the writes succeeded; false with the
// task's error when a write failed (the record stays dirty).
bool dbprops_save(Database* db);
