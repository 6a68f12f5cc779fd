// The database property record (see property_record_interface.h).
#include "catalog/property_record_interface.h"

#include "catalog/catalog_interface.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_header.h"
#include "catalog/system_tables.h"

namespace {

// Writes the terminator at to[n] after at most `max` bytes, so `to` must hold max + 1 bytes. With
// a max of 11, a 15-byte text keeps its first 11 bytes and gets the zero at to[11]; a null text
// gives an empty string.
void copy_limited_field(char* to, const CatalogRow& row, uint32_t at, uint32_t max) {
  uint32_t n = 0;
  const char* text = row.text(at, &n);
  if (text == nullptr) n = 0;
  if (n > max) n = max;
  for (uint32_t i = 0; i < n; ++i) to[i] = text[i];
  to[n] = '\0';
}

// Keeps NULL apart from a stored 0, so that dbprops_save can put NULL back instead of a number.
ExtraValue nullable(const CatalogRow& row, uint32_t at) {
  return row.is_null(at) ? ExtraValue{} : ExtraValue{row.number(at), false};
}

}  // namespace

DbPropertyRecord* dbprops_load(Database* db) {
  // The header flag is tested before the cursor opens, so a database without the record never
  // touches the table.
  if ((db_dictionary(db)->header_flags & DB_HEADER_PROPERTY_RECORD) == 0) return nullptr;
  CatalogRowCursor c(db, SYSTAB_DB_PROPERTIES, false);
  // An empty table and a failed fetch both end here with null; only a fetch of 1 delivers a row.
  if (!c.usable() || c.fetch() != 1) return nullptr;
  CatalogRow row;
  c.row(&row);
  auto* r = new DbPropertyRecord();
  r->stamp_1 = nullable(row, 0);
  r->stamp_2 = nullable(row, 1);
  r->value_2 = row.number(2);
  r->stamp_3 = row.number(3);
  for (uint32_t i = 0; i < 5; ++i) r->values[i] = static_cast<int32_t>(row.number(4 + i));
  copy_limited_field(r->text_1, row, 9, DBPROPS_TEXT_1_MAX);
  copy_limited_field(r->text_2, row, 10, DBPROPS_TEXT_2_MAX);
  return r;
}

void dbprops_free(DbPropertyRecord* record) { delete record; }

void dbprops_stamp_1(DbPropertyRecord* record) {
  if (record == nullptr) return;
  record->stamp_1 = ExtraValue{static_cast<int64_t>(cat_iface_now_stamp()), false};
  record->dirty = true;
}

void dbprops_stamp_2(DbPropertyRecord* record) {
  if (record == nullptr) return;
  record->stamp_2 = ExtraValue{static_cast<int64_t>(cat_iface_now_stamp()), false};
  record->dirty = true;
}

void dbprops_stamp_3(DbPropertyRecord* record) {
  if (record == nullptr) return;
  record->stamp_3 = static_cast<int64_t>(cat_iface_now_stamp());
  record->dirty = true;
}

ComResult dbprops_save(Database* db, DbPropertyRecord* record) {
  if (record == nullptr || !record->dirty) return COM_OK;
  CatalogRowCursor c(db, SYSTAB_DB_PROPERTIES, true);
  // The record keeps no row id, so the save finds the row the way dbprops_load did, by fetching
  // the first one.
  if (!c.usable() || c.fetch() != 1) return COM_E_FAIL;
  c.set_number(3, record->stamp_3);
  for (uint32_t at : {0u, 1u}) {
    const ExtraValue& v = at == 0 ? record->stamp_1 : record->stamp_2;
    if (v.is_null) {
      c.set_null(at);
    } else {
      c.set_number(at, v.value);
    }
  }
  if (!c.write(false, 0)) return COM_E_FAIL;
  record->dirty = false;
  return COM_OK;
}
