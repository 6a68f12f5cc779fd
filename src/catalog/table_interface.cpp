// The table-definition interface (see table_interface.h).
#include "catalog/table_interface.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "access/index_flags.h"
#include "access/table_storage.h"
#include "catalog/catalog_interface.h"
#include "catalog/column_def.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "runtime/names.h"

namespace {

// Holds null until cat_set_pages_for_rows installs a routine. Until then cat_table_page_estimate
// answers TABLE_PAGES_MIN for a stored table whose page count is unknown.
std::atomic<PagesForRowsFn> g_pages_for_rows{nullptr};

// SYSTAB_TABLE_EXTRA columns.
constexpr uint32_t kTxId = 0, kTxField1 = 1, kTxField1Length = 2, kTxField2 = 3, kTxField2Length = 4, kTxField3 = 5,
                   kTxField3Length = 6, kTxField3Number = 7, kTxValue1 = 8, kTxValue2 = 9, kTxNumber = 10,
                   kTxFirstStamp = 11, kTxSecondStamp = 12;

// The table id below which a table takes no table lock (and has no page-count entry).
constexpr uint32_t kTableLockMinId = TABPAGES_FIRST_ID;

// Expressed as an exclusion, so a kind value added later counts as stored unless it is listed here
// as well.
bool stored_kind(int32_t kind) { return kind != TABLE_KIND_VIEW && kind != TABLE_KIND_OTHER && kind != TABLE_KIND_PROVIDER; }

// Shared by the live and the checkpoint estimate. The storage class is tested before the kind, so
// a table that is not STORAGE_CLASS_LOCAL answers TABLE_ROWS_NO_STORAGE even when its kind is a
// base table. A kind that the switch does not list is answered like a view.
double row_estimate(const TableDef* t, bool at_checkpoint) {
  if (t->storage_class != STORAGE_CLASS_LOCAL) return TABLE_ROWS_NO_STORAGE;
  switch (t->kind) {
    case TABLE_KIND_BASE:
    case TABLE_KIND_TEMP_GLOBAL:
    case TABLE_KIND_TEMP_LOCAL:
      // A local table whose storage is not attached counts as empty, unlike the kinds that answer
      // with one of the TABLE_ROWS constants.
      if (t->storage == nullptr) return 0.0;
      return static_cast<double>(at_checkpoint ? t->storage->rows_at_checkpoint : t->storage->live_rows.load());
    case TABLE_KIND_VIEW:
      return TABLE_ROWS_VIEW;
    case TABLE_KIND_OTHER:
    case TABLE_KIND_PROVIDER:
      return TABLE_ROWS_NO_STORAGE;
    default:
      return TABLE_ROWS_VIEW;
  }
}

// Compares under the database's own collation, so whether two spellings match depends on the
// database. A definition without a database passes a null collation.
bool table_names_equal(const TableDef* t, const char* a, const char* b) {
  const Collation* c = t->database != nullptr ? db_collation(t->database) : nullptr;
  return cset_compare_names(a, b, c) == 0;
}

// The length column and the byte column are stored separately, so the shorter of the two decides
// how much is read and the copy stays inside the text. A stored length of 10 over 6 bytes gives 6;
// a negative length gives 0.
void extra_bytes_from_row(ExtraBytes* field, const CatalogRow& row, uint32_t bytes_at, uint32_t length_at, int32_t number) {
  uint32_t have = 0;
  const char* text = row.text(bytes_at, &have);
  int64_t want = row.number(length_at);
  if (want < 0) want = 0;
  uint32_t n = static_cast<uint32_t>(want) < have ? static_cast<uint32_t>(want) : have;
  // The field's length is 16 bits wide. Capping at 65535 matters because the cast below would
  // wrap: 70000 would otherwise become 4464.
  if (n > 0xffff) n = 0xffff;
  extra_bytes_set(field, reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(n), number);
}

// The counterpart of extra_bytes_from_row. An empty field is stored as a null byte column with its
// length column still written, and reading it back gives length 0 again.
void write_extra_bytes(CatalogRowCursor* c, uint32_t bytes_at, uint32_t length_at, const ExtraBytes& field) {
  c->set_number(length_at, field.length);
  if (field.length == 0 || field.bytes == nullptr) {
    c->set_null(bytes_at);
  } else {
    c->set_text(bytes_at, reinterpret_cast<const char*>(field.bytes), field.length);
  }
}

// Passes the stored number on with the bytes, since extra_bytes_set takes all three parts of the
// field together.
void copy_bytes(ExtraBytes* to, const ExtraBytes& from) { extra_bytes_set(to, from.bytes, from.length, from.number); }

}  // namespace

// ---- Identity ----------------------------------------------------------------------------------

ComResult TableDef::query_interface(const InterfaceId& id, void** out) {
  // A null `out` is refused before anything is written. In the other failing case, an unknown id,
  // `*out` is set to null so the caller does not keep a stale pointer.
  if (out == nullptr) return COM_E_FAIL;
  if (iid_equal(id, IID_CATALOG_BASE) || iid_equal(id, IID_TABLE_DEFINITION)) {
    *out = this;
    // The pointer handed out carries its own reference, which the caller has to release.
    add_ref();
    return COM_OK;
  }
  *out = nullptr;
  return COM_E_NOINTERFACE;
}

// The release store pairs with the acquire load in cat_table_page_estimate, so a thread that sees
// the routine also sees whatever was set up before it was installed. Storing null goes back to the
// bare minimum estimate.
void cat_set_pages_for_rows(PagesForRowsFn routine) { g_pages_for_rows.store(routine, std::memory_order_release); }

// ---- Counts and estimates ----------------------------------------------------------------------

uint32_t cat_table_next_index_id(TableDef* table, uint32_t* out) {
  // The chain must be loaded before it is scanned, or ids in use would be missed and handed out
  // again.
  cat_table_ensure_indexes(table);
  uint32_t next = 1;
  for (const IndexDef* i = table->indexes; i != nullptr; i = i->next) {
    // Takes one more than the highest id, so gaps are not refilled: ids 1, 2 and 5 give 6. A table
    // with no indexes gives 1. Foreign keys sit in the same chain and so use up numbers too.
    if (i->index_id + 1 > next) next = i->index_id + 1;
  }
  if (out != nullptr) *out = next;
  return next;
}

double cat_table_row_estimate(const TableDef* table) { return row_estimate(table, false); }

double cat_table_checkpoint_row_estimate(const TableDef* table) { return row_estimate(table, true); }

// Works down from the best source: the exact count of the primary chain, then the installed
// routine's figure from row count and row width, then TABLE_PAGES_MIN. Tables that are not local
// or not of a stored kind answer TABLE_PAGES_OTHER at once.
float cat_table_page_estimate(const TableDef* table) {
  if (table->storage_class != STORAGE_CLASS_LOCAL || !stored_kind(table->kind)) return TABLE_PAGES_OTHER;
  // A known count is returned as it is. TABLE_PAGES_MIN is a floor for the estimate below and does
  // not apply here.
  if (table->storage != nullptr && table->storage->primary.page_count != CHAIN_COUNT_UNKNOWN) {
    return static_cast<float>(table->storage->primary.page_count);
  }
  double pages = TABLE_PAGES_MIN;
  // The pointer is loaded once and then tested and called through the local copy, so a concurrent
  // cat_set_pages_for_rows cannot turn it null between the test and the call.
  if (PagesForRowsFn f = g_pages_for_rows.load(std::memory_order_acquire)) {
    const double estimate =
        f(table->database, static_cast<double>(cat_table_row_count(table)), static_cast<double>(table->row_width));
    if (estimate > pages) pages = estimate;
  }
  return static_cast<float>(pages);
}

// Answers 0 without storage. Otherwise it takes the shared page-count entry combined with the
// chain's count, then the chain's count alone, and last the rounded estimate.
uint32_t cat_table_cached_pages(const TableDef* table) {
  if (!table->has_flag(TDEF_HAS_STORAGE)) return 0;
  const bool temporary = table->kind == TABLE_KIND_TEMP_GLOBAL || table->kind == TABLE_KIND_TEMP_LOCAL;
  const int32_t pages = table->storage != nullptr ? table->storage->primary.page_count : CHAIN_COUNT_UNKNOWN;
  // Temporary tables and ids below kTableLockMinId skip the shared entry, and so does a table
  // whose entry has not been attached.
  if (!temporary && table->id() >= kTableLockMinId && table->page_count_entry != nullptr) {
    const int32_t cached = static_cast<const TablePageCountEntry*>(table->page_count_entry)->count.load(std::memory_order_relaxed);
    // The smaller figure wins when both are known, and a negative chain count means unknown. An
    // entry of 12 with a chain of 10 gives 10; an entry of 12 with an unknown chain gives 12.
    const int32_t low = pages < 0 ? cached : (cached < pages ? cached : pages);
    // The entry's count is signed and can be below zero. Without this test the cast would turn -3
    // into a number above four billion.
    return low < 0 ? 0 : static_cast<uint32_t>(low);
  }
  if (pages >= 0) return static_cast<uint32_t>(pages);
  return static_cast<uint32_t>(std::lround(cat_table_page_estimate(table)));
}

// ---- Field answers -----------------------------------------------------------------------------

uint32_t cat_table_first_page(const TableDef* table) { return table->storage != nullptr ? table->storage->primary.first : 0; }

uint32_t cat_table_last_page(const TableDef* table) { return table->storage != nullptr ? table->storage->primary.last : 0; }

// A missing primary index is reported as -1, while cat_table_first_page and cat_table_last_page
// use 0 for missing storage. Callers must not mix up the two conventions.
int64_t cat_table_primary_root(const TableDef* table) {
  const IndexDef* primary = cat_table_primary_index(table);
  return primary != nullptr ? int64_t{primary->root_page} : -1;
}

// ---- Searching and numbering helpers ---------------------------------------------------------

IndexDef* cat_table_best_unique_index(TableDef* table) {
  // Loads the indexes first, because the choice below is made from the chain in memory.
  cat_table_ensure_indexes(table);
  IndexDef* best = nullptr;
  for (IndexDef* i = table->indexes; i != nullptr; i = i->next) {
    // A primary key ends the search at once, even if a unique index with fewer key columns was
    // already found.
    if (i->is_primary_key()) return i;
    // The candidates are real unique indexes: foreign keys share the chain and are passed over, as
    // is anything that is not unique or carries IDX_DUPLICATES.
    if ((i->flags & IDX_FOREIGN_KEY) != 0 || (i->flags & IDX_UNIQUE) == 0 || (i->flags & IDX_DUPLICATES) != 0) continue;
    // The fewest key columns win, and the strict comparison keeps the earlier index on a tie. With
    // key counts 3, 2 and 2 the second index is chosen. The result stays null when nothing
    // qualifies.
    if (best == nullptr || i->key_count < best->key_count) best = i;
  }
  return best;
}

// First means first in the column chain, which need not be the lowest column number.
ColumnDef* cat_table_first_autonumber_column(const TableDef* table) {
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->is_autonumbered()) return c;
  }
  return nullptr;
}

// COL_TEXTS_CARRIED alone is enough for a true answer, so do not read the result as proof that
// COL_COMPUTED is set on some column.
bool cat_table_has_computed_column(const TableDef* table) {
  for (const ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if ((c->flags & (COL_COMPUTED | COL_TEXTS_CARRIED)) != 0) return true;
  }
  return false;
}

// Writes the value into every autonumbered column of the table, without comparing it with the old
// one, so a lower value replaces a higher one.
void cat_table_set_autonumber_max(TableDef* table, int64_t value) {
  {
    // The inner scope releases load_lock before the storage lock is taken, so this function does
    // not hold both at once and sets no lock order between them.
    QueueLockGuard g(&table->load_lock);
    for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
      if (c->is_autonumbered()) c->autonumber_max = value;
    }
  }
  if (table->storage != nullptr) {
    QueueLockGuard g(&table->storage->lock);
    // Marks the counters as changed even when no column was autonumbered.
    table->storage->counters_changed = 1;
  }
}

// ---- Columns and indexes -----------------------------------------------------------------------

ComResult cat_table_column_by_name_out(const TableDef* table, const char* name, ColumnDef** out) {
  *out = cat_table_column_by_name(table, name);
  return *out != nullptr ? COM_OK : COM_E_FAIL;
}

// The `_out` forms write `*out` on a miss too: the caller gets COM_E_FAIL together with a null
// pointer, not an untouched one.
ComResult cat_table_column_by_number_out(const TableDef* table, uint32_t number, ColumnDef** out) {
  *out = cat_table_column_by_number(table, number);
  return *out != nullptr ? COM_OK : COM_E_FAIL;
}

// Matches the column's `position`, which is a separate field from the `column_number` used by
// cat_table_next_column_by_number.
ColumnDef* cat_table_column_by_position(const TableDef* table, uint32_t position) {
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->position == position) return c;
  }
  return nullptr;
}

// Searches the chain as it stands and does not load it, so the caller loads the indexes first, as
// cat_table_foreign_key does.
IndexDef* cat_table_fk_by_name(const TableDef* table, const char* name) {
  if (name == nullptr) return nullptr;
  for (IndexDef* i = table->indexes; i != nullptr; i = i->next) {
    // A foreign key without a name cannot be found here. It can still be reached by walking the
    // ids in cat_table_foreign_key.
    if ((i->flags & IDX_FOREIGN_KEY) == 0 || i->name == nullptr) continue;
    if (table_names_equal(table, name_text(i->name), name)) return i;
  }
  return nullptr;
}

// Foreign keys are in the chain as well, so the index returned may be one. Check IDX_FOREIGN_KEY
// where that matters.
IndexDef* cat_table_index_by_id(const TableDef* table, uint32_t index_id) {
  for (IndexDef* i = table->indexes; i != nullptr; i = i->next) {
    if (i->index_id == index_id) return i;
  }
  return nullptr;
}

ComResult cat_table_index_by_id_out(const TableDef* table, uint32_t index_id, IndexDef** out) {
  *out = cat_table_index_by_id(table, index_id);
  return *out != nullptr ? COM_OK : COM_E_FAIL;
}

// Passing null starts the walk, and null comes back after the last column. The order is that of
// the chain.
ColumnDef* cat_table_next_column(const TableDef* table, const ColumnDef* column) {
  return column == nullptr ? table->columns : column->next;
}

// Walks by ascending column number whatever the chain order: for a chain numbered 3, 1, 7
// successive calls give 1, 3, 7 and then null. Each call scans the whole chain. Starting from 0
// means that a column numbered 0 would not be returned.
ColumnDef* cat_table_next_column_by_number(const TableDef* table, const ColumnDef* column) {
  const uint32_t after = column != nullptr ? column->column_number : 0;
  ColumnDef* best = nullptr;
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->column_number > after && (best == nullptr || c->column_number < best->column_number)) best = c;
  }
  return best;
}

// Follows the same protocol as cat_table_next_column: null starts the walk and null ends it.
// Foreign keys are included.
IndexDef* cat_table_next_index(const TableDef* table, const IndexDef* index) {
  return index == nullptr ? table->indexes : index->next;
}

// ---- The extra record --------------------------------------------------------------------------

void tablex_load(TableDef* table) {
  // Loads once, and just for external tables. For other tables the record stays null unless
  // tablex_copy gave them one, which is why the accessors below all test for null.
  if (table->storage_class != STORAGE_CLASS_EXTERNAL || table->extra_record != nullptr) return;
  auto* record = new TableExtraRecord();
  // The record is attached before the row is read, so a table without a row still ends up with one
  // and the next call returns at the test above.
  table->extra_record = record;
  CatalogRowCursor c(table->database, SYSTAB_TABLE_EXTRA, false);
  if (!c.usable() || !c.key(kTxId, table->id()) || c.fetch() != 1) {
    // Tells tablex_save to insert a row instead of updating one. The first stamp set here lives in
    // memory until a setter marks the table dirty and the record is saved.
    table->set_flag(TDEF_NO_EXTRA_ROW);
    record->first_stamp = cat_iface_now_stamp();
    return;
  }
  CatalogRow row;
  c.row(&row);
  record->first_stamp = static_cast<uint64_t>(row.number(kTxFirstStamp));
  record->second_stamp = static_cast<uint64_t>(row.number(kTxSecondStamp));
  extra_bytes_from_row(&record->field_1, row, kTxField1, kTxField1Length, 0);
  extra_bytes_from_row(&record->field_2, row, kTxField2, kTxField2Length, 0);
  // The third field is the one with a number column of its own; the first two are loaded with 0.
  extra_bytes_from_row(&record->field_3, row, kTxField3, kTxField3Length, static_cast<int32_t>(row.number(kTxField3Number)));
  record->number = static_cast<int32_t>(row.number(kTxNumber));
  record->value_1 = row.number(kTxValue1);
  record->value_2 = row.number(kTxValue2);
}

// The accessors go through here, so the first one called on an external table pays for the catalog
// read.
TableExtraRecord* tablex_record(TableDef* table) {
  tablex_load(table);
  return static_cast<TableExtraRecord*>(table->extra_record);
}

// Makes a deep copy, so the two definitions can be freed independently. It does not load the
// source: a source whose record has not been read yet gives the target nothing.
void tablex_copy(const TableDef* source, TableDef* target) {
  const auto* from = static_cast<const TableExtraRecord*>(source->extra_record);
  if (from == nullptr) return;
  auto* to = new TableExtraRecord();
  to->first_stamp = from->first_stamp;
  to->second_stamp = from->second_stamp;
  to->number = from->number;
  to->value_1 = from->value_1;
  to->value_2 = from->value_2;
  copy_bytes(&to->field_1, from->field_1);
  copy_bytes(&to->field_2, from->field_2);
  copy_bytes(&to->field_3, from->field_3);
  // The old pointer is overwritten and not freed, so the target must not hold a record yet.
  target->extra_record = to;
}

// Deleting the record is not enough on its own; the bytes of the three fields are given back
// first. Null is accepted.
void tablex_free_record(TableExtraRecord* record) {
  if (record == nullptr) return;
  extra_bytes_free(&record->field_1);
  extra_bytes_free(&record->field_2);
  extra_bytes_free(&record->field_3);
  delete record;
}

void tablex_free(TableDef* table) {
  tablex_free_record(static_cast<TableExtraRecord*>(table->extra_record));
  // Clearing the pointer prevents a second free and lets tablex_load read the row again later.
  table->extra_record = nullptr;
}

// Reads the pointer directly instead of calling tablex_record, so saving does not trigger a load.
// A table with no record or no change succeeds without opening a cursor.
ComResult tablex_save(TableDef* table) {
  TableExtraRecord* r = static_cast<TableExtraRecord*>(table->extra_record);
  if (r == nullptr || !table->has_flag(TDEF_DIRTY)) return COM_OK;
  const bool insert = table->has_flag(TDEF_NO_EXTRA_ROW);
  CatalogRowCursor c(table->database, SYSTAB_TABLE_EXTRA, true);
  if (!c.usable() || !c.key(kTxId, table->id())) return COM_E_FAIL;
  // An update has to be positioned on the existing row before its columns are set. An insert has
  // no row to fetch and sets the id column itself further down.
  if (!insert && c.fetch() < 0) return COM_E_FAIL;
  c.set_number(kTxFirstStamp, static_cast<int64_t>(r->first_stamp));
  c.set_number(kTxSecondStamp, static_cast<int64_t>(r->second_stamp));
  write_extra_bytes(&c, kTxField1, kTxField1Length, r->field_1);
  write_extra_bytes(&c, kTxField2, kTxField2Length, r->field_2);
  write_extra_bytes(&c, kTxField3, kTxField3Length, r->field_3);
  c.set_number(kTxField3Number, r->field_3.number);
  c.set_number(kTxValue1, r->value_1);
  c.set_number(kTxValue2, r->value_2);
  c.set_number(kTxNumber, r->number);
  if (insert) c.set_number(kTxId, table->id());
  if (!c.write(insert, table->id())) return COM_E_FAIL;
  // The flags are cleared after the write has succeeded. When it fails, both stay as they were and
  // a later save repeats the same insert or update.
  if (insert) table->clear_flag(TDEF_NO_EXTRA_ROW);
  table->clear_flag(TDEF_DIRTY);
  return COM_OK;
}

uint64_t cat_table_first_stamp(TableDef* table) {
  const TableExtraRecord* r = tablex_record(table);
  return r != nullptr ? r->first_stamp : 0;
}

uint64_t cat_table_second_stamp(TableDef* table) {
  const TableExtraRecord* r = tablex_record(table);
  return r != nullptr ? r->second_stamp : 0;
}

// The bytes returned belong to the record and are not a copy. They go away with tablex_free and
// must not be kept across a cat_table_set_field_1 call. Without a record the answer is null with
// length 0.
const uint8_t* cat_table_field_1(TableDef* table, uint16_t* length) {
  const TableExtraRecord* r = tablex_record(table);
  *length = r != nullptr ? r->field_1.length : 0;
  return r != nullptr ? r->field_1.bytes : nullptr;
}

const uint8_t* cat_table_field_2(TableDef* table, uint16_t* length) {
  const TableExtraRecord* r = tablex_record(table);
  *length = r != nullptr ? r->field_2.length : 0;
  return r != nullptr ? r->field_2.bytes : nullptr;
}

// Differs from the first two fields in also giving the number kept with the bytes, which is 0
// without a record.
const uint8_t* cat_table_field_3(TableDef* table, uint16_t* length, int32_t* number) {
  const TableExtraRecord* r = tablex_record(table);
  *length = r != nullptr ? r->field_3.length : 0;
  *number = r != nullptr ? r->field_3.number : 0;
  return r != nullptr ? r->field_3.bytes : nullptr;
}

int32_t cat_table_extra_number(TableDef* table) {
  const TableExtraRecord* r = tablex_record(table);
  return r != nullptr ? r->number : 0;
}

int64_t cat_table_extra_value_1(TableDef* table) {
  const TableExtraRecord* r = tablex_record(table);
  return r != nullptr ? r->value_1 : 0;
}

int64_t cat_table_extra_value_2(TableDef* table) {
  const TableExtraRecord* r = tablex_record(table);
  return r != nullptr ? r->value_2 : 0;
}

uint64_t cat_table_touch(TableDef* table) {
  TableExtraRecord* r = tablex_record(table);
  if (r == nullptr) return 0;
  r->second_stamp = cat_iface_now_stamp();
  return r->second_stamp;
}

// Changes the record in memory and marks the table dirty; the row is written when tablex_save
// runs. On a table that has no record the call does nothing and reports nothing.
void cat_table_set_field_1(TableDef* table, const uint8_t* bytes, uint16_t length) {
  if (TableExtraRecord* r = tablex_record(table)) {
    extra_bytes_set(&r->field_1, bytes, length, 0);
    table->set_flag(TDEF_DIRTY);
  }
}

void cat_table_set_field_2(TableDef* table, const uint8_t* bytes, uint16_t length) {
  if (TableExtraRecord* r = tablex_record(table)) {
    extra_bytes_set(&r->field_2, bytes, length, 0);
    table->set_flag(TDEF_DIRTY);
  }
}

// Bytes and number are replaced together, so a caller that wants to change one must pass the
// current value of the other.
void cat_table_set_field_3(TableDef* table, const uint8_t* bytes, uint16_t length, int32_t number) {
  if (TableExtraRecord* r = tablex_record(table)) {
    extra_bytes_set(&r->field_3, bytes, length, number);
    table->set_flag(TDEF_DIRTY);
  }
}

void cat_table_set_extra_number(TableDef* table, int32_t value) {
  if (TableExtraRecord* r = tablex_record(table)) {
    r->number = value;
    table->set_flag(TDEF_DIRTY);
  }
}

void cat_table_set_extra_value_1(TableDef* table, int64_t value) {
  if (TableExtraRecord* r = tablex_record(table)) {
    r->value_1 = value;
    table->set_flag(TDEF_DIRTY);
  }
}

void cat_table_set_extra_value_2(TableDef* table, int64_t value) {
  if (TableExtraRecord* r = tablex_record(table)) {
    r->value_2 = value;
    table->set_flag(TDEF_DIRTY);
  }
}

// ---- The column extra record --------------------------------------------------------------------

void colx_set_value(ColumnDef* column, uint32_t c, int64_t value, bool is_null) {
  ColumnExtraRecord* r = colx_record(column);
  // The index is the column's position in SYSTAB_COLUMN_EXTRA. Columns 0 and 1 are the key and 11
  // to 13 hold the byte field, so 2 to 10 are the ones that can be set here; others are ignored.
  if (r == nullptr || c < 2 || c > 10) return;
  // A null value is stored with 0 beside it, so a leftover number cannot be mistaken for a real
  // one.
  r->values[c] = ExtraValue{is_null ? 0 : value, is_null};
  r->dirty = true;
}

void colx_set_field(ColumnDef* column, const uint8_t* bytes, uint16_t length, int32_t number) {
  ColumnExtraRecord* r = colx_record(column);
  if (r == nullptr) return;
  extra_bytes_set(&r->field, bytes, length, number);
  r->dirty = true;
}

// Follows the same scheme as tablex_save, but the dirty and no-row marks are kept in the column's
// record and not in the table's flags.
ComResult colx_save(ColumnDef* column) {
  ColumnExtraRecord* r = colx_record(column);
  if (r == nullptr || !r->dirty) return COM_OK;
  TableDef* table = column->table;
  CatalogRowCursor c(table->database, SYSTAB_COLUMN_EXTRA, true);
  // The row is keyed by table id and column number together, so both parts must be set before the
  // fetch.
  if (!c.usable() || !c.key(0, table->id()) || !c.key(1, column->column_number)) return COM_E_FAIL;
  if (!r->no_row && c.fetch() < 0) return COM_E_FAIL;
  for (uint32_t at : {6u, 4u, 5u, 2u, 3u, 7u, 8u, 9u, 10u}) {
    // Column 5 is the exception: when its value is null it is written as 0, while the other eight
    // are written as null.
    if (r->values[at].is_null && at != 5) {
      c.set_null(at);
    } else {
      c.set_number(at, r->values[at].is_null ? 0 : r->values[at].value);
    }
  }
  if (r->field.length == 0 || r->field.bytes == nullptr) {
    c.set_null(11);
  } else {
    c.set_text(11, reinterpret_cast<const char*>(r->field.bytes), r->field.length);
  }
  c.set_number(12, r->field.length);
  c.set_number(13, r->field.number);
  const bool insert = r->no_row;
  // The key columns are set for a new row alone; an updated row already has them.
  if (insert) {
    c.set_number(0, table->id());
    c.set_number(1, column->column_number);
  }
  if (!c.write(insert, table->id())) return COM_E_FAIL;
  // Reached after a successful write, so a failed save stays dirty and keeps its choice between
  // insert and update.
  r->no_row = false;
  r->dirty = false;
  return COM_OK;
}

// ---- Foreign-key objects ------------------------------------------------------------------------

ForeignKeyObject::~ForeignKeyObject() { delete[] name_; }

void ForeignKeyObject::set(uint32_t referenced, uint32_t table, uint16_t fk_id, uint32_t bits, const char* name,
                           uint32_t length) {
  referenced_table_id_ = referenced;
  table_id_ = table;
  fk_id_ = fk_id;
  bits_ = bits;
  // The old name is freed before the new one is copied, so `name` must not point at this object's
  // current name. Clearing the pointer leaves a valid nameless object when `name` is null.
  delete[] name_;
  name_ = nullptr;
  if (name != nullptr) {
    // The object owns a terminated copy. The caller's text can therefore go away afterwards, and a
    // `name` that has a length but no terminator works.
    name_ = new char[length + 1];
    std::memcpy(name_, name, length);
    name_[length] = '\0';
  }
}

ComResult cat_table_foreign_key(TableDef* table, const char* name, ForeignKeyObject* previous, ForeignKeyObject** out) {
  *out = nullptr;
  // A table with storage is answered from its loaded index chain, any other from the rows of
  // SYSTAB_FOREIGN_KEYS. Both take `previous` as the place to continue from and use up the
  // caller's reference on it.
  if (table->has_flag(TDEF_HAS_STORAGE)) {
    cat_table_ensure_indexes(table);
    const IndexDef* found = nullptr;
    if (name != nullptr) {
      found = cat_table_fk_by_name(table, name);
    } else {
      // Picks the lowest foreign-key id above the previous one, whatever the chain order. With ids
      // 4, 2 and 9, a previous of 4 gives 9. No previous starts above 0.
      const uint32_t after = previous != nullptr ? previous->foreign_key_id() : 0;
      for (const IndexDef* i = table->indexes; i != nullptr; i = i->next) {
        if ((i->flags & IDX_FOREIGN_KEY) == 0 || i->index_id <= after) continue;
        if (found == nullptr || i->index_id < found->index_id) found = i;
      }
    }
    if (found == nullptr) {
      // The end of the walk is a success with a null `*out`, so callers must test the pointer and
      // not just the result code.
      if (previous != nullptr) previous->release();
      return COM_OK;
    }
    // The previous object is refilled and returned as the next answer, so the caller must copy
    // anything it still needs from it before asking again.
    ForeignKeyObject* answer = previous;
    if (answer == nullptr) answer = new ForeignKeyObject();
    const char* text = found->name != nullptr ? name_text(found->name) : nullptr;
    answer->set(found->referenced_table_id, table->id(), static_cast<uint16_t>(found->index_id),
                ((found->flags & IDX_FK_LETTER_4) != 0 ? ForeignKeyObject::kCheckOnCommit : 0) |
                    ((found->flags & IDX_DUPLICATES) != 0 ? ForeignKeyObject::kNullsAccepted : 0),
                text, text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0);
    if (answer == previous) {
      *out = answer;  // the caller's reference carries over
      return COM_OK;
    }
    return answer->query_interface(IID_FOREIGN_KEY_OBJECT, reinterpret_cast<void**>(out));
  }
  // SYSTAB_FOREIGN_KEYS columns.
  constexpr uint32_t kFkTable = 0, kFkId = 1, kFkReferenced = 2, kFkCheck = 4, kFkNulls = 5, kFkRole = 6,
                     kFkNotEnforced = 9;
  const bool after_previous = previous != nullptr;
  // The id is read before the reference is released, since the release may destroy the object. The
  // release comes ahead of the steps that can fail, so the reference is gone on the error paths
  // too.
  const uint32_t previous_id = after_previous ? previous->foreign_key_id() : 0;
  if (previous != nullptr) previous->release();
  CatalogRowCursor c(table->database, SYSTAB_FOREIGN_KEYS, false);
  if (!c.usable() || !c.key(kFkTable, table->id())) return COM_E_FAIL;
  const DbDictionary* d = db_dictionary(table->database);
  // The not-enforced column is consulted when the database has one of these capabilities;
  // otherwise the flag stays off.
  const bool has_not_enforced = d->has_capability(DB_CAP_STORAGE_CLASS_COLUMN) || d->has_capability(DB_CAP_WIDE_IDS);
  bool seen_previous = !after_previous;
  for (;;) {
    const int at = c.fetch();
    if (at < 0) return COM_E_FAIL;
    if (at == 0) return COM_OK;
    CatalogRow row;
    c.row(&row);
    uint32_t length = 0;
    const char* role = row.text(kFkRole, &length);
    // The role text comes with a length, so a terminated copy is made for the comparison. A row
    // without a role cannot match a requested name.
    if (name != nullptr && (role == nullptr || !table_names_equal(table, std::string(role, length).c_str(), name))) continue;
    // Skips rows up to and including the previous one. For rows 1, 2, 3 and a previous id of 2,
    // row 1 is passed, row 2 sets the flag and row 3 is returned. If the previous row is no longer
    // there, the walk ends with a null `*out`.
    if (!seen_previous) {
      seen_previous = static_cast<uint32_t>(row.number(kFkId)) == previous_id;
      continue;
    }
    auto* answer = new ForeignKeyObject();
    answer->set(static_cast<uint32_t>(row.number(kFkReferenced)), static_cast<uint32_t>(row.number(kFkTable)),
                static_cast<uint16_t>(row.number(kFkId)),
                (row.letter(kFkCheck) == 'Y' ? ForeignKeyObject::kCheckOnCommit : 0) |
                    (row.letter(kFkNulls) == 'Y' ? ForeignKeyObject::kNullsAccepted : 0) |
                    (has_not_enforced && row.letter(kFkNotEnforced) == 'Y' ? ForeignKeyObject::kNotEnforced : 0),
                role, length);
    return answer->query_interface(IID_FOREIGN_KEY_OBJECT, reinterpret_cast<void**>(out));
  }
}
