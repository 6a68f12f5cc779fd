// The table-definition interface: what the engine's other subsystems and loaded
// components read of a table definition through the definition itself (TableDef answers
// the catalog base id and IID_TABLE_DEFINITION): identity, kind and storage, row and page
// estimates, the extra catalog record of externally stored tables, and the columns and
// indexes by name, number, position or id. The operations are thin; their value is in the
// fixed answers for what has no data (no storage, no primary key, no extra record) and in
// the estimates the optimizer takes as table cardinalities.
//
// The extra record (storage class 2 only) is read from the table's SYSTAB_TABLE_EXTRA row
// on first use (tablex_load); its setters mark the definition TDEF_DIRTY and tablex_save
// writes it back with the catalog interface family's save pattern (catalog_interface.h).
// A copied definition gets its own copy of the record; the definition frees it.
//
// Thread-safety: the getters read the definition and its storage without locks; callers
// hold a reference and, where they rely on stable figures, the table lock. The record's
// setters and save are used by one component at a time (the definition statements of
// external storage).
#pragma once

#include <cstdint>

#include "catalog/catalog_interface.h"
#include "catalog/external_records.h"
#include "runtime/component_host.h"

struct Database;
class TableDef;
class ColumnDef;
class IndexDef;

// The estimate constants of the engine (fixed values).
// A: rows of tables without own storage (storage class other than 1) and of kinds 5 and 6.
inline constexpr double TABLE_ROWS_NO_STORAGE = 1000.0;
// B: rows of views and of unknown kinds.
inline constexpr double TABLE_ROWS_VIEW = 10000.0;
// C: the lowest page estimate of a stored table without a known page count.
inline constexpr float TABLE_PAGES_MIN = 1.0f;
// D: the page estimate of every other table.
inline constexpr float TABLE_PAGES_OTHER = 100.0f;

// The optimizer's page estimate (the table's database, rows, row width) -> pages,
// installed by the optimizer (stats_install_services); null removes it. Without it the
// page estimate of a table without a known page count is C.
using PagesForRowsFn = double (*)(Database* db, double rows, double row_width);
void cat_set_pages_for_rows(PagesForRowsFn routine);

// ---- Counts and estimates ----
// The row count is cat_table_row_count (table_def.h).
// The largest index id plus 1, at least 1 (indexes loaded first); also stored in *out.
uint32_t cat_table_next_index_id(TableDef* table, uint32_t* out);
double cat_table_row_estimate(const TableDef* table);
double cat_table_checkpoint_row_estimate(const TableDef* table);
float cat_table_page_estimate(const TableDef* table);
uint32_t cat_table_cached_pages(const TableDef* table);

// ---- Field answers ----
// Pages of the primary chain (0 without storage); the primary-key root, -1 without one.
uint32_t cat_table_first_page(const TableDef* table);
uint32_t cat_table_last_page(const TableDef* table);
int64_t cat_table_primary_root(const TableDef* table);

// ---- Columns and indexes ----
// By name (the first whose name is the same under the database's collation):
// cat_table_column_by_name (table_lookup.h); by number: cat_table_column_by_number
// (table_def.h). The forms with an out argument answer 0 or E_FAIL.
ComResult cat_table_column_by_name_out(const TableDef* table, const char* name, ColumnDef** out);
ComResult cat_table_column_by_number_out(const TableDef* table, uint32_t number, ColumnDef** out);
ColumnDef* cat_table_column_by_position(const TableDef* table, uint32_t position);
// The first foreign key (IDX_FOREIGN_KEY) whose role name compares equal, or null.
IndexDef* cat_table_fk_by_name(const TableDef* table, const char* name);
IndexDef* cat_table_index_by_id(const TableDef* table, uint32_t index_id);
ComResult cat_table_index_by_id_out(const TableDef* table, uint32_t index_id, IndexDef** out);
// The column after `column` in list order (the first for null).
ColumnDef* cat_table_next_column(const TableDef* table, const ColumnDef* column);
// The column with the smallest number above `column`'s (above 0 for null), or null.
ColumnDef* cat_table_next_column_by_number(const TableDef* table, const ColumnDef* column);
// The index after `index` (the first for null).
IndexDef* cat_table_next_index(const TableDef* table, const IndexDef* index);

// ---- The extra record (storage class 2) ----
struct TableExtraRecord {
  uint64_t first_stamp = 0;   // (11) packed Timestamp64
  uint64_t second_stamp = 0;  // (12)
  ExtraBytes field_1;         // bytes (1), length (2)
  ExtraBytes field_2;         // bytes (3), length (4)
  ExtraBytes field_3;         // bytes (5), length (6), number (7)
  int32_t number = 0;         // (10)
  int64_t value_1 = 0;        // (8)
  int64_t value_2 = 0;        // (9)
};

// Once per definition of storage class 2: the record read from its row; without a row
// the table gets TDEF_NO_EXTRA_ROW and the first stamp the host's current time.
void tablex_load(TableDef* table);
// The record (loaded on first use), or null for other storage classes.
TableExtraRecord* tablex_record(TableDef* table);
void tablex_copy(const TableDef* source, TableDef* target);
void tablex_free(TableDef* table);
// Frees a record taken from a definition (null: nothing).
void tablex_free_record(TableExtraRecord* record);
// Writes the record back when TDEF_DIRTY is set (a table without a row gets it inserted and
// loses TDEF_NO_EXTRA_ROW); 0, or E_FAIL with the flag kept.
ComResult tablex_save(TableDef* table);

// Getters answer 0 or null without a record.
uint64_t cat_table_first_stamp(TableDef* table);
uint64_t cat_table_second_stamp(TableDef* table);
const uint8_t* cat_table_field_1(TableDef* table, uint16_t* length);
const uint8_t* cat_table_field_2(TableDef* table, uint16_t* length);
const uint8_t* cat_table_field_3(TableDef* table, uint16_t* length, int32_t* number);
int32_t cat_table_extra_number(TableDef* table);
int64_t cat_table_extra_value_1(TableDef* table);
int64_t cat_table_extra_value_2(TableDef* table);
// The second stamp becomes the host's current time; answers it (0 without a record).
uint64_t cat_table_touch(TableDef* table);
// Setters: exactly `length` bytes copied (the old ones freed); each sets TDEF_DIRTY.
void cat_table_set_field_1(TableDef* table, const uint8_t* bytes, uint16_t length);
void cat_table_set_field_2(TableDef* table, const uint8_t* bytes, uint16_t length);
void cat_table_set_field_3(TableDef* table, const uint8_t* bytes, uint16_t length, int32_t number);
void cat_table_set_extra_number(TableDef* table, int32_t value);
void cat_table_set_extra_value_1(TableDef* table, int64_t value);
void cat_table_set_extra_value_2(TableDef* table, int64_t value);

// ---- Searching and numbering helpers of the table interface ----
// The index the table is best searched by (indexes loaded first): its primary key, else the
// unique index that accepts no NULL keys (no IDX_DUPLICATES; foreign keys left out) with
// the fewest key columns, the first of equals in list order; null when there is none.
IndexDef* cat_table_best_unique_index(TableDef* table);
// The first auto-numbered column in list order, or null.
ColumnDef* cat_table_first_autonumber_column(const TableDef* table);
// Whether any column is computed or carries its texts (COL_COMPUTED, COL_TEXTS_CARRIED).
bool cat_table_has_computed_column(const TableDef* table);
// Sets every auto-numbered column's maximum to `value` under the table's load lock; the
// storage's counters become changed (saved at the next checkpoint).
void cat_table_set_autonumber_max(TableDef* table, int64_t value);

// ---- The column extra record (columns of storage class 2 tables; external_records.h) ----
// Setters mark the record dirty (nothing without a record): value c is column c of the
// SYSTAB_COLUMN_EXTRA row (2 to 10; `is_null` for the NULL-able ones); the byte field gets
// exactly `length` bytes.
void colx_set_value(ColumnDef* column, uint32_t c, int64_t value, bool is_null);
void colx_set_field(ColumnDef* column, const uint8_t* bytes, uint16_t length, int32_t number);
// Writes the record back when dirty (columns 6, 4, 5, 2, 3, 7 to 10, 11 to 13, and 0 and 1
// for a record without a row, which is inserted); 0, or E_FAIL with the record dirty.
ComResult colx_save(ColumnDef* column);

// ---- Foreign-key objects ----
// A foreign key of a table as components see it: the referenced table, the table, the
// foreign-key id, three flag bits and a copy of its role name. The count starts at 0; the
// request that hands the object out adds the first reference; the last Release frees it.
class ForeignKeyObject final : public CatalogInterfaceObject {
 public:
  // Flag bits: 0 violations counted for commit (index flag 0x80, row column 4 'Y'), 1 keys
  // with NULL columns accepted (index flag 0x40, column 5 'Y'), 2 not enforced (column 9
  // 'Y' in databases with the storage-class capability; clear for loaded foreign keys).
  static constexpr uint32_t kCheckOnCommit = 0x1;
  static constexpr uint32_t kNullsAccepted = 0x2;
  static constexpr uint32_t kNotEnforced = 0x4;

  uint32_t referenced_table_id() const { return referenced_table_id_; }
  uint32_t table_id() const { return table_id_; }
  uint16_t foreign_key_id() const { return fk_id_; }
  const char* name() const { return name_; }
  bool check_on_commit() const { return (bits_ & kCheckOnCommit) != 0; }
  bool nulls_accepted() const { return (bits_ & kNullsAccepted) != 0; }
  bool not_enforced() const { return (bits_ & kNotEnforced) != 0; }

 private:
  friend ComResult cat_table_foreign_key(TableDef*, const char*, ForeignKeyObject*, ForeignKeyObject**);
  ForeignKeyObject() : CatalogInterfaceObject(IID_FOREIGN_KEY_OBJECT) { refs_.store(0); }
  ~ForeignKeyObject() override;
  void set(uint32_t referenced, uint32_t table, uint16_t fk_id, uint32_t bits, const char* name, uint32_t length);

  uint32_t referenced_table_id_ = 0;
  uint32_t table_id_ = 0;
  uint16_t fk_id_ = 0;
  uint32_t bits_ = 0;
  char* name_ = nullptr;  // new[]
};

// The next foreign key of a table after `previous` (by id; the first for none), or with
// `name` the first whose role name equals it. A table with storage answers from its loaded
// foreign keys (indexes loaded first) and reuses `previous` for the answer; other tables
// read their SYSTAB_FOREIGN_KEYS rows (the row after the previous object's) and release
// `previous` first. Nothing found: `previous` is released and the request succeeds with
// *out null. E_FAIL when the catalog cannot be read.
ComResult cat_table_foreign_key(TableDef* table, const char* name, ForeignKeyObject* previous, ForeignKeyObject** out);
