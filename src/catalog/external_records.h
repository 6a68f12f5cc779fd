// The extra catalog records of tables kept by external storage (storage class 2): each
// column carries the record of its SYSTAB_COLUMN_EXTRA row and each index the record of
// its SYSTAB_INDEX_EXTRA row, with the index's creator and attribute codes from its
// SYSTAB_INDEXES row and a list of key-column descriptors. Components read and change them
// through the definitions' interfaces; they are read into their definition on first use.
//
// Ownership: a record belongs to its column or index definition and is freed with it
// (ColumnDef and IndexDef destructors); a copied column gets its own copy.
//
// Thread-safety: records are loaded while their table's definition is built (one task);
// later changes run under the database's exclusive section, as definition changes do.
#pragma once

#include <cstdint>

struct CatalogRow;
class ColumnDef;
class IndexDef;

// A value of an extra record with its NULL flag.
struct ExtraValue {
  int64_t value = 0;
  bool is_null = true;
};

// A byte field of an extra record: its own copy of exactly `length` bytes.
struct ExtraBytes {
  uint8_t* bytes = nullptr;  // new[]; null when empty
  uint16_t length = 0;
  int32_t number = 0;
};

// The SYSTAB_COLUMN_EXTRA record of a column: values[c] holds column c of the row (2 to 10;
// column 5 reads NULL as 0), `field` columns 11 (bytes), 12 (length) and 13 (number).
struct ColumnExtraRecord {
  ExtraValue values[11];
  ExtraBytes field;
  bool no_row = false;  // the table has no row for the column yet
  bool dirty = false;
};

// The SYSTAB_INDEX_EXTRA record of an index (row positions: value 2; field 1 bytes 3,
// length 4, number 5; field 2 bytes 6, length 7, number 8; A 9; B 10; text 11; C 12).
// `extended`: the table has at least 13 columns, so the text and C exist.
inline constexpr uint32_t INDEX_EXTRA_TEXT_MAX = 254;
struct IndexExtraRecord {
  int32_t value = 0;
  ExtraBytes field1;
  ExtraBytes field2;
  ExtraValue number_a;
  ExtraValue number_b;
  bool extended = false;
  char* text = nullptr;  // new[], NUL-terminated; null when NULL
  ExtraValue number_c;
  bool dirty = false;  // changed since it was read or last written back
};

// A key column of an external-storage index as components see it.
class IndexKeyColumnInfo {
 public:
  IndexDef* index = nullptr;
  IndexKeyColumnInfo* next = nullptr;
  uint32_t table_id = 0;
  uint32_t index_id = 0;
  uint16_t position = 0;
  uint32_t column_number = 0;
  bool ascending = true;

  uint16_t key_position() const { return position; }
  uint32_t column() const { return column_number; }
};

// ---- Byte fields ----
// Copies `length` bytes into a new block of exactly that length (the old one freed).
void extra_bytes_set(ExtraBytes* field, const uint8_t* bytes, uint16_t length, int32_t number);
void extra_bytes_free(ExtraBytes* field);

// ---- Columns ----
// Creates the column's record once (every value NULL) and, unless `create_only`, reads its
// SYSTAB_COLUMN_EXTRA row (key: table id, column number); no row sets no_row. A record
// that exists already is kept as it is.
void colx_load(ColumnDef* column, bool create_only);
// The record of a copied column: its own copy of the source's (none when it has none).
void colx_copy(const ColumnDef* source, ColumnDef* target);
void colx_free(ColumnDef* column);
ColumnExtraRecord* colx_record(const ColumnDef* column);

// ---- Indexes ----
// Attribute codes of SYSTAB_INDEXES texts: A 1..11, B 1..4 (the texts of
// CAT_INDEX_ATTR_A_TEXTS and CAT_INDEX_ATTR_B_TEXTS, whole and exact); anything else or
// NULL 0.
int32_t idx_attr_code_a(const CatalogRow& row, uint32_t position);
int32_t idx_attr_code_b(const CatalogRow& row, uint32_t position);
// Once per index: creator (position 5) and codes A (8) and B (9) from its SYSTAB_INDEXES
// row; without one, from `source_row` when given and the table was built from a supplied
// row (TDEF_SUPPLIED_TEMP); otherwise creator -1 and both codes 0.
void idx_load_attributes(IndexDef* index, const CatalogRow* source_row);
// A descriptor for every key position with a column that has none yet.
void idx_build_key_descriptors(IndexDef* index);
// For tables of storage class 2 only: the key descriptors completed and, once, the record
// read from SYSTAB_INDEX_EXTRA (no row: no_catalog_row set, every NULL flag set) and the
// attributes loaded.
void idx_load_external_record(IndexDef* index, const CatalogRow* source_row);
// Frees the record and the descriptors.
void idx_free_external_record(IndexDef* index);
// Setters of the record (nothing without one); each marks the record dirty. The byte
// fields are copied into blocks of exactly `length` bytes; `is_null` stores NULL. The text
// (copied whole; null stores NULL) and number C exist only in an extended record: false,
// nothing changed, without them.
void idx_set_extra_value(IndexDef* index, int32_t value);
void idx_set_extra_field_1(IndexDef* index, const uint8_t* bytes, uint16_t length, int32_t number);
void idx_set_extra_field_2(IndexDef* index, const uint8_t* bytes, uint16_t length, int32_t number);
void idx_set_extra_number_a(IndexDef* index, int64_t value, bool is_null);
void idx_set_extra_number_b(IndexDef* index, int64_t value, bool is_null);
bool idx_set_extra_text(IndexDef* index, const char* text);
bool idx_set_extra_number_c(IndexDef* index, int64_t value, bool is_null);
// Writes a dirty record back to SYSTAB_INDEX_EXTRA (key: table id, index id): the first
// write of an index without a catalog row inserts it (and clears no_catalog_row), later
// ones update it, inside the database's exclusive section. True when written or when there
// was nothing to write; false when the cursor could not be opened or the write left an
// error pending (the record stays dirty).
bool idx_write_external_record(IndexDef* index);
IndexExtraRecord* idx_extra_record(const IndexDef* index);
IndexKeyColumnInfo* idx_key_descriptors(const IndexDef* index);
