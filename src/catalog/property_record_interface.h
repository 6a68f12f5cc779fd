// The database property record: the one row of SYSTAB_DB_PROPERTIES (37) that databases
// whose header carries DB_HEADER_PROPERTY_RECORD keep, read once when the catalog starts
// and handed to components through the database's interface (its getters answer 0 when the
// record is absent). Three stamp setters store the current stamp into a field and mark the
// record dirty; dbprops_save writes back only the stamps (columns 3, 0 and 1) with the
// catalog interface family's save pattern (catalog_interface.h).
//
// Ownership: the database object owns the record it loaded (dbprops_free at its close).
//
// Thread-safety: loaded while the database opens; the setters and the save are used by
// one component at a time.
#pragma once

#include <cstdint>

#include "catalog/external_records.h"
#include "runtime/component_host.h"

struct Database;

inline constexpr uint32_t DBPROPS_TEXT_1_MAX = 11;
inline constexpr uint32_t DBPROPS_TEXT_2_MAX = 136;

struct DbPropertyRecord {
  ExtraValue stamp_1;     // (0) NULL-able packed Timestamp64
  ExtraValue stamp_2;     // (1) NULL-able
  int64_t value_2 = 0;    // (2)
  int64_t stamp_3 = 0;    // (3)
  int32_t values[5] = {};  // (4) to (8)
  char text_1[DBPROPS_TEXT_1_MAX + 1] = {};  // (9)
  char text_2[DBPROPS_TEXT_2_MAX + 1] = {};  // (10)
  bool dirty = false;
};

// The record of the first row of table 37, or null when the database has no property
// record (header flag clear, or no row).
DbPropertyRecord* dbprops_load(Database* db);
void dbprops_free(DbPropertyRecord* record);
// The stamp setters: the current time into stamp 1 or 2 (NULL flag cleared) or stamp 3;
// the record becomes dirty. Nothing for a null record.
void dbprops_stamp_1(DbPropertyRecord* record);
void dbprops_stamp_2(DbPropertyRecord* record);
void dbprops_stamp_3(DbPropertyRecord* record);
// Writes columns 3, 0 and 1 (NULL where flagged) into the row when the record is dirty;
// 0, or E_FAIL with the record still dirty.
ComResult dbprops_save(Database* db, DbPropertyRecord* record);
