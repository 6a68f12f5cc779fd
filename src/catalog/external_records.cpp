// Extra catalog records of external-storage tables (external_records.h).
#include "catalog/external_records.h"

#include <cstring>

#include "catalog/catalog_interface.h"
#include "catalog/catalog_row.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"

// Loads, changes and writes back the extra catalog rows of external-storage tables, held as
// records hanging from the column and index definitions. A load positions a cursor by table id
// plus column number or index id and copies the cells into a new record. The index setters then
// change that record and mark it dirty, and idx_write_external_record stores a dirty one,
// inserting or updating by what the load found. An index must therefore be loaded before its
// setters have any effect. Byte fields are owned copies, replaced and freed through the two
// helpers that come first.
void extra_bytes_set(ExtraBytes* field, const uint8_t* bytes, uint16_t length, int32_t number) {
  uint8_t* copy = nullptr;
  if (length > 0) {
    copy = new uint8_t[length];
    if (bytes != nullptr) {
      std::memcpy(copy, bytes, length);
    } else {
      std::memset(copy, 0, length);
    }
  }
  // The old block goes only after the copy is complete, so the source bytes may lie in the field
  // being replaced.
  delete[] field->bytes;
  field->bytes = copy;
  field->length = length;
  field->number = number;
}

void extra_bytes_free(ExtraBytes* field) {
  delete[] field->bytes;
  *field = ExtraBytes{};
}

namespace {

// A NULL cell becomes value 0 with the NULL flag set, so a stored 0 and a NULL stay
// distinguishable.
ExtraValue cell_value(const CatalogRow& row, uint32_t position) {
  return row.is_null(position) ? ExtraValue{} : ExtraValue{row.number(position), false};
}

// A byte field from its bytes cell and its length and number cells: the bytes the cell
// holds, never more than it holds (a length cell larger than its bytes cell is cut).
void read_bytes(const CatalogRow& row, uint32_t bytes_at, uint32_t length_at, uint32_t number_at, ExtraBytes* out) {
  uint32_t have = 0;
  const char* text = row.text(bytes_at, &have);
  uint64_t length = static_cast<uint64_t>(row.number(length_at));
  // A NULL length means the whole bytes cell. With 10 bytes in the cell, a length of 4 gives 4,
  // while 14 or NULL gives 10; a negative length turns huge in the unsigned cast and is cut to 10
  // as well.
  if (row.is_null(length_at)) length = have;
  if (length > have) length = have;
  // The field keeps its length in 16 bits; without this cap a cell of 65536 bytes would be cast to
  // length 0.
  if (length > 0xFFFF) length = 0xFFFF;
  extra_bytes_set(out, reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(length),
                  static_cast<int32_t>(row.number(number_at)));
}

// Compares the cell with each text in turn and returns the 1-based place of the match, so the
// third text gives 3 and 0 stays free for NULL or unknown. The order of the text array therefore
// defines the codes. Lengths are compared first, so a mere prefix does not match and the cell
// needs no terminator.
int32_t record_code_of(const CatalogRow& row, uint32_t position, const char* const* texts, int32_t count) {
  uint32_t length = 0;
  const char* text = row.text(position, &length);
  if (text == nullptr) return 0;
  for (int32_t i = 0; i < count; ++i) {
    if (std::strlen(texts[i]) == length && std::memcmp(texts[i], text, length) == 0) return i + 1;
  }
  return 0;
}


}  // namespace

// ---- Columns ----------------------------------------------------------------------------------

ColumnExtraRecord* colx_record(const ColumnDef* column) { return static_cast<ColumnExtraRecord*>(column->extra_record); }

void colx_load(ColumnDef* column, bool create_only) {
  if (column->extra_record != nullptr) return;
  auto* record = new ColumnExtraRecord();
  // Attached before the row is read, so the definition owns the record on every early return
  // below.
  column->extra_record = record;
  if (create_only) {
    record->no_row = true;
    return;
  }
  TableDef* table = column->table;
  CatalogCursor cursor(table->database, SYSTAB_COLUMN_EXTRA);
  if (!cursor) return;
  tcur_key_value(cursor.get(), 0, table->id());
  tcur_key_value(cursor.get(), 1, column->column_number);
  CatalogRow row;
  CatalogRowId id;
  if (tcur_fetch_row(cursor.get(), &row, &id) == 0) {
    record->no_row = true;
    return;
  }
  // Cells keep their row position as array index; entries 0 and 1 belong to the key columns and
  // stay NULL.
  for (uint32_t c = 2; c <= 10; ++c) record->values[c] = cell_value(row, c);
  record->values[5] = ExtraValue{row.number(5), false};  // NULL reads as 0
  read_bytes(row, 11, 12, 13, &record->field);
}

void colx_copy(const ColumnDef* source, ColumnDef* target) {
  const ColumnExtraRecord* from = colx_record(source);
  if (from == nullptr) return;
  // The member-wise copy also takes over no_row and dirty, and for a moment both records point at
  // the same byte block.
  auto* record = new ColumnExtraRecord(*from);
  // Drops the shared pointer first: extra_bytes_set frees what the field holds, which would
  // otherwise be the source's block.
  record->field = ExtraBytes{};
  extra_bytes_set(&record->field, from->field.bytes, from->field.length, from->field.number);
  target->extra_record = record;
}

void colx_free(ColumnDef* column) {
  ColumnExtraRecord* record = colx_record(column);
  if (record == nullptr) return;
  extra_bytes_free(&record->field);
  delete record;
  // Clearing the pointer makes a second call harmless and lets colx_load build a new record.
  column->extra_record = nullptr;
}

// ---- Indexes ----------------------------------------------------------------------------------

IndexExtraRecord* idx_extra_record(const IndexDef* index) { return static_cast<IndexExtraRecord*>(index->extra_record); }
IndexKeyColumnInfo* idx_key_descriptors(const IndexDef* index) {
  return static_cast<IndexKeyColumnInfo*>(index->key_descriptors);
}

int32_t idx_attr_code_a(const CatalogRow& row, uint32_t position) {
  return record_code_of(row, position, CAT_INDEX_ATTR_A_TEXTS, 11);
}

int32_t idx_attr_code_b(const CatalogRow& row, uint32_t position) {
  return record_code_of(row, position, CAT_INDEX_ATTR_B_TEXTS, 4);
}

void idx_load_attributes(IndexDef* index, const CatalogRow* source_row) {
  if (index->attributes_loaded != 0) return;
  // Set before the lookup, so the defaults given when no row is found also count as loaded and are
  // not looked up again.
  index->attributes_loaded = 1;
  TableDef* table = index->table;
  const DbDictionary* d = db_dictionary(table->database);
  const CatalogRow* from = nullptr;
  CatalogRow row;
  {
    CatalogCursor cursor(table->database, SYSTAB_INDEXES);
    if (cursor) {
      tcur_key_value(cursor.get(), 0, table->id());
      tcur_key_value(cursor.get(), 1, index->index_id);
      CatalogRowId id;
      if (tcur_fetch_row(cursor.get(), &row, &id) != 0) from = &row;
    }
  }
  // The caller's row is only a fallback: a row found in the catalog wins, and tables without the
  // supplied flag ignore it.
  if (from == nullptr && source_row != nullptr && table->has_flag(TDEF_SUPPLIED_TEMP)) from = source_row;
  if (from == nullptr) {
    index->creator = -1;
    index->attr_code_a = 0;
    index->attr_code_b = 0;
    return;
  }
  index->creator = from->is_null(5) ? -1 : static_cast<int32_t>(cat_value_id(d, from->number(5), false));
  index->attr_code_a = idx_attr_code_a(*from, 8);
  index->attr_code_b = idx_attr_code_b(*from, 9);
}

// Can be called repeatedly: each call appends descriptors only for keys that have gained a column
// since. The list is thus in order of creation, not of position. If keys 0 and 2 have columns on
// the first call and key 1 gets its column later, the list runs 0, 2, 1, so readers must go by the
// position field.
void idx_build_key_descriptors(IndexDef* index) {
  IndexKeyColumnInfo* last = idx_key_descriptors(index);
  while (last != nullptr && last->next != nullptr) last = last->next;
  for (uint32_t p = 0; p < index->key_count; ++p) {
    const IndexKeyEntry& entry = index->keys[p];
    if (entry.column == nullptr) continue;
    bool present = false;
    for (IndexKeyColumnInfo* k = idx_key_descriptors(index); k != nullptr; k = k->next) {
      // Both parts must match, because the same column number at another position is a different
      // key entry.
      if (k->position == p && k->column_number == entry.column_number) present = true;
    }
    if (present) continue;
    auto* k = new IndexKeyColumnInfo();
    k->index = index;
    k->table_id = index->table != nullptr ? index->table->id() : 0;
    k->index_id = index->index_id;
    k->position = static_cast<uint16_t>(p);
    k->column_number = entry.column_number;
    k->ascending = (entry.flags & IDX_KEY_ASCENDING) != 0;
    if (last == nullptr) {
      index->key_descriptors = k;
    } else {
      last->next = k;
    }
    last = k;
  }
}

void idx_load_external_record(IndexDef* index, const CatalogRow* source_row) {
  TableDef* table = index->table;
  if (table == nullptr || table->storage_class != STORAGE_CLASS_EXTERNAL) return;
  // Runs on every call, ahead of the check for an existing record, so keys resolved after the
  // first load still get their descriptors.
  idx_build_key_descriptors(index);
  if (index->extra_record != nullptr) return;
  {
    CatalogCursor cursor(table->database, SYSTAB_INDEX_EXTRA);
    // No record exists yet at this point, so a later call tries the read again.
    if (!cursor) return;
    tcur_key_value(cursor.get(), 0, table->id());
    tcur_key_value(cursor.get(), 1, index->index_id);
    CatalogRow row;
    CatalogRowId id;
    const bool found = tcur_fetch_row(cursor.get(), &row, &id) != 0;
    auto* record = new IndexExtraRecord();
    record->extended = table->column_count >= 13;
    index->extra_record = record;
    if (!found) {
      // Tells idx_write_external_record to insert a row instead of updating one.
      index->no_catalog_row = 1;
    } else {
      // The row's texts live in the cursor: copied before it closes.
      record->value = static_cast<int32_t>(row.number(2));
      read_bytes(row, 3, 4, 5, &record->field1);
      read_bytes(row, 6, 7, 8, &record->field2);
      record->number_a = cell_value(row, 9);
      record->number_b = cell_value(row, 10);
      if (record->extended) {
        uint32_t length = 0;
        const char* text = row.text(11, &length);
        if (text != nullptr) {
          // A longer text is cut: 300 bytes become 254, in a block of 255 with the terminator.
          if (length > INDEX_EXTRA_TEXT_MAX) length = INDEX_EXTRA_TEXT_MAX;
          record->text = new char[length + 1];
          std::memcpy(record->text, text, length);
          record->text[length] = '\0';
        }
        record->number_c = cell_value(row, 12);
      }
    }
  }
  // Also reached when the index has no extra row, since its attributes come from a different
  // system table through a cursor of their own.
  idx_load_attributes(index, source_row);
}

void idx_set_extra_value(IndexDef* index, int32_t value) {
  if (IndexExtraRecord* r = idx_extra_record(index)) {
    r->value = value;
    r->dirty = true;
  }
}

void idx_set_extra_field_1(IndexDef* index, const uint8_t* bytes, uint16_t length, int32_t number) {
  if (IndexExtraRecord* r = idx_extra_record(index)) {
    extra_bytes_set(&r->field1, bytes, length, number);
    r->dirty = true;
  }
}

void idx_set_extra_field_2(IndexDef* index, const uint8_t* bytes, uint16_t length, int32_t number) {
  if (IndexExtraRecord* r = idx_extra_record(index)) {
    extra_bytes_set(&r->field2, bytes, length, number);
    r->dirty = true;
  }
}

void idx_set_extra_number_a(IndexDef* index, int64_t value, bool is_null) {
  if (IndexExtraRecord* r = idx_extra_record(index)) {
    // A NULL is stored with value 0 whatever the caller passed, matching what cell_value produces
    // on load.
    r->number_a = ExtraValue{is_null ? 0 : value, is_null};
    r->dirty = true;
  }
}

void idx_set_extra_number_b(IndexDef* index, int64_t value, bool is_null) {
  if (IndexExtraRecord* r = idx_extra_record(index)) {
    r->number_b = ExtraValue{is_null ? 0 : value, is_null};
    r->dirty = true;
  }
}

bool idx_set_extra_text(IndexDef* index, const char* text) {
  IndexExtraRecord* r = idx_extra_record(index);
  if (r == nullptr || !r->extended) return false;
  char* copy = nullptr;
  if (text != nullptr) {
    const size_t length = std::strlen(text);
    // Copied before the old text is freed, so the record's own text may be passed in.
    copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
  }
  delete[] r->text;
  r->text = copy;
  r->dirty = true;
  return true;
}

bool idx_set_extra_number_c(IndexDef* index, int64_t value, bool is_null) {
  IndexExtraRecord* r = idx_extra_record(index);
  if (r == nullptr || !r->extended) return false;
  r->number_c = ExtraValue{is_null ? 0 : value, is_null};
  r->dirty = true;
  return true;
}

namespace {

// An empty field is stored as NULL bytes with length 0, and its number is written all the same. On
// reading back, the length 0 yields an empty field again, with that number kept.
void assign_bytes(CatalogRowCursor* c, const ExtraBytes& field, uint32_t bytes_at, uint32_t length_at,
                  uint32_t number_at) {
  c->set_number(length_at, field.length);
  c->set_number(number_at, field.number);
  if (field.length == 0 || field.bytes == nullptr) {
    c->set_null(bytes_at);
  } else {
    c->set_text(bytes_at, reinterpret_cast<const char*>(field.bytes), field.length);
  }
}

void assign_value(CatalogRowCursor* c, const ExtraValue& v, uint32_t at) {
  if (v.is_null) {
    c->set_null(at);
  } else {
    c->set_number(at, v.value);
  }
}

}  // namespace

bool idx_write_external_record(IndexDef* index) {
  IndexExtraRecord* r = idx_extra_record(index);
  // A missing or unchanged record counts as success, so callers need not test for either.
  if (r == nullptr || !r->dirty) return true;
  TableDef* table = index->table;
  CatalogRowCursor c(table->database, SYSTAB_INDEX_EXTRA, true);
  if (!c.usable() || !c.key(0, table->id()) || !c.key(1, index->index_id)) return false;
  // An update goes to the row read now; a row gone meanwhile fails the write (not found).
  const bool insert = index->no_catalog_row != 0;
  if (!insert && c.fetch() < 0) return false;
  c.set_number(2, r->value);
  assign_bytes(&c, r->field1, 3, 4, 5);
  assign_bytes(&c, r->field2, 6, 7, 8);
  assign_value(&c, r->number_a, 9);
  assign_value(&c, r->number_b, 10);
  if (r->extended) {
    assign_value(&c, r->number_c, 12);
    c.set_text(11, r->text, r->text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(r->text)));
  }
  // The key cells are set only for a new row; an update leaves those of the row it was found by.
  if (insert) {
    c.set_number(0, table->id());
    c.set_number(1, index->index_id);
  }
  // On failure both flags keep their values, so a later call repeats the same insert or update.
  if (!c.write(insert, table->id())) return false;
  index->no_catalog_row = 0;
  r->dirty = false;
  return true;
}

void idx_free_external_record(IndexDef* index) {
  if (IndexExtraRecord* record = idx_extra_record(index)) {
    extra_bytes_free(&record->field1);
    extra_bytes_free(&record->field2);
    delete[] record->text;
    delete record;
    index->extra_record = nullptr;
  }
  IndexKeyColumnInfo* k = idx_key_descriptors(index);
  while (k != nullptr) {
    // The link is read before its descriptor is deleted.
    IndexKeyColumnInfo* next = k->next;
    delete k;
    k = next;
  }
  index->key_descriptors = nullptr;
}
