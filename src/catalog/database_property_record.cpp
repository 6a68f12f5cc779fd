// The database property record (see database_property_record.h).
#include "catalog/database_property_record.h"

#include <algorithm>
#include <cstring>

#include "catalog/catalog_row.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_header.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_cursor.h"

namespace {

// Keeps one row of a system table in memory as the dictionary's property record. dbprops_load
// fills it, dbprops_set_stamp changes it and marks it dirty, and dbprops_save writes the
// changeable columns back through the row id kept at load. Setting and saving do nothing until a
// load has made the record present.
void copy_text(const CatalogRow& row, uint32_t column, char* out, uint32_t limit) {
  uint32_t length = 0;
  const char* text = row.text(column, &length);
  // The buffer needs limit + 1 bytes: a 200-byte text in column 10 is cut to 136, and the
  // terminator goes to index 136.
  length = text == nullptr ? 0 : std::min(length, limit);
  if (length > 0) std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

bool dbprops_load(Database* db) {
  DbDictionary* d = db != nullptr ? db_dictionary(db) : nullptr;
  if (d == nullptr) return false;
  DbPropertyRecord& r = d->property_record;
  // Returning early also protects stamps not yet saved, which a second read would overwrite.
  if (r.present) return true;
  if ((d->header_flags & DB_HEADER_PROPERTY_RECORD) == 0) return false;
  CatalogCursor c(db, SYSTAB_DATABASE_PROPERTIES);
  if (!c) return false;
  CatalogRow row;
  CatalogRowId id;
  if (tcur_fetch_row(c.get(), &row, &id) == 0) return false;
  r = DbPropertyRecord();
  r.row_id = id;
  r.value0_null = row.is_null(0);
  r.value0 = row.number(0);
  r.value1_null = row.is_null(1);
  r.value1 = row.number(1);
  r.value2 = row.number(2);
  r.value3 = row.number(3);
  for (uint32_t i = 0; i < 5; ++i) r.values4_8[i] = static_cast<int32_t>(row.number(4 + i));
  copy_text(row, 9, r.text9, DBPROPS_TEXT9_MAX);
  copy_text(row, 10, r.text10, DBPROPS_TEXT10_MAX);
  r.present = true;
  return true;
}

void dbprops_set_stamp(Database* db, uint32_t field, int64_t stamp) {
  DbDictionary* d = db != nullptr ? db_dictionary(db) : nullptr;
  if (d == nullptr || !d->property_record.present) return;
  DbPropertyRecord& r = d->property_record;
  switch (field) {
    case 0:
      r.value0 = stamp;
      r.value0_null = false;
      break;
    case 1:
      r.value1 = stamp;
      r.value1_null = false;
      break;
    case 3:
      r.value3 = stamp;
      break;
    default:
      // Any other field leaves before the dirty flag is set, so it causes no write.
      return;
  }
  r.dirty = true;
}

bool dbprops_save(Database* db) {
  DbDictionary* d = db != nullptr ? db_dictionary(db) : nullptr;
  if (d == nullptr || !d->property_record.present || !d->property_record.dirty) return true;
  DbPropertyRecord& r = d->property_record;
  auto number = [](bool is_null, int64_t v) {
    CatalogCell c;
    c.is_null = is_null;
    c.number = is_null ? 0 : v;
    return c;
  };
  const CatalogCell three = number(false, r.value3);
  const CatalogCell zero = number(r.value0_null, r.value0);
  const CatalogCell one = number(r.value1_null, r.value1);
  // The first failed write skips the rest, though earlier columns may already be written. As the
  // record stays dirty, a later save writes all three again.
  if (!cat_row_set_column(db, r.row_id, SYSTAB_DATABASE_PROPERTIES, 3, &three) ||
      !cat_row_set_column(db, r.row_id, SYSTAB_DATABASE_PROPERTIES, 0, &zero) ||
      !cat_row_set_column(db, r.row_id, SYSTAB_DATABASE_PROPERTIES, 1, &one))
    return false;
  r.dirty = false;
  return true;
}
