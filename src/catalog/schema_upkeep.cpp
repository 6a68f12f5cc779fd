// Schema upkeep (see schema_upkeep.h).
#include "catalog/schema_upkeep.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "access/access_routines.h"
#include "catalog/catalog_store.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/new_tables.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "txn/log_records.h"
#include "txn/txn_end.h"

namespace {

// Published with release order and read with acquire order, so a thread that sees the routine also
// sees what was set up before it was installed.
std::atomic<CatalogTxnFn> g_txn_source{nullptr};


// Turns a cursor status into a recorded error and answers whether there was one. An error already
// pending is the more exact one and is kept; otherwise a status above 1 is itself the error code,
// and a plain failure of 1 becomes ERR_FATAL.
bool cursor_error(uint32_t status) {
  if (status == STAB_OK) return false;
  if (!err_pending()) err_set(status > 1 ? status : uint32_t{ERR_FATAL});
  return true;
}

// Rewrites one column of the row at `row_id` through a logged cursor.
bool set_column(Database* db, uint32_t table, CatalogRowId row_id, const char* column, const CatalogCell& cell) {
  // The position is looked up by name because it depends on the database's capabilities; a column
  // this database's table does not have is reported before any row is touched.
  const int at = systab_column_position(table, column, db_dictionary(db)->capabilities);
  if (at < 0) {
    err_set(ERR_COLUMN_NOT_FOUND);
    return false;
  }
  return cat_row_set_column(db, row_id, table, static_cast<uint32_t>(at), &cell);
}


// Writes the cells of `cells` that `mask` selects into the stored row at `row_id` of
// system table n, in one update. `log`: in the current connection's transaction (undo log
// and transaction log); otherwise in place with no record (counters made durable by the
// checkpoint).
bool rewrite_row(Database* db, uint32_t table, CatalogRowId row_id, const CatalogRow& cells, uint32_t mask,
                 bool log) {
  CatalogTxn txn;
  // Without `log` the transaction stays empty: the cursor below then gets no undo log and no
  // transaction, and the change scope finds no flags to set.
  if (log && !cat_current_txn(&txn)) return false;
  StoredTableRef* ref = cat_stored_system_table(db, table);
  if (ref == nullptr) return false;
  // Declared before the cursor, so it is destroyed after it and the section flag covers the
  // cursor's whole life.
  CatalogChangeScope scope(txn);
  TableRowAccess c(ref, txn.undo, txn.txn);
  if (!c.usable()) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  // position_at answers 1 for a row, 0 when there is none at that id, and an error code above 1.
  // Only the 0 case becomes ERR_OBJECT_NOT_FOUND, and a pending error is left alone.
  const uint32_t at = c.position_at(BtreeRowId{row_id.page, row_id.slot});
  if (at != 1) {
    if (!err_pending()) err_set(at > 1 ? at : uint32_t{ERR_OBJECT_NOT_FOUND});
    return false;
  }
  const CatalogCell null_cell;
  for (uint32_t i = 0; i < CATALOG_ROW_MAX_CELLS; ++i) {
    if ((mask & (uint32_t{1} << i)) == 0) continue;
    // A selected position without a cell of its own is written as NULL, so the mask alone decides
    // which columns change. A mask of 0x6 touches columns 1 and 2 and skips the others.
    if (!cat_store_assign_cell(&c, i, cells.has(i) ? cells.cells[i] : null_cell)) {
      err_set1(ERR_NOT_SUPPORTED, "catalog cell of the wrong kind");
      return false;
    }
  }
  // A cell refused above returns before this point, so the update never runs with only part of the
  // selected cells.
  return !cursor_error(c.update());
}

}  // namespace

void cat_set_catalog_txn_source(CatalogTxnFn routine) { g_txn_source.store(routine, std::memory_order_release); }

bool cat_current_txn(CatalogTxn* out) {
  CatalogTxnFn routine = g_txn_source.load(std::memory_order_acquire);
  *out = routine != nullptr ? routine() : CatalogTxn{};
  // Both halves are required: the undo log and the transaction. With no routine installed the
  // empty CatalogTxn takes this same path, so callers only need to test the answer.
  if (out->undo == nullptr || out->txn == nullptr) {
    service_unavailable("catalog change without a transaction");
    return false;
  }
  return true;
}

// Raises the definition-section flag in the transaction's log flags for the life of the scope.
// Without a transaction or its log the scope does nothing.
CatalogChangeScope::CatalogChangeScope(const CatalogTxn& txn) {
  if (txn.txn == nullptr || txn.txn->log == nullptr) return;
  flags_ = &txn.txn->log->txn_flags;
  // Only the one bit is remembered, so other flags changed during the scope survive it. In a
  // nested scope the bit is already set, and the inner destructor leaves it set for the outer one.
  saved_ = *flags_ & TXN_FLAG_DEF_SECTION;
  *flags_ |= TXN_FLAG_DEF_SECTION;
}

CatalogChangeScope::~CatalogChangeScope() {
  if (flags_ != nullptr) *flags_ = (*flags_ & ~TXN_FLAG_DEF_SECTION) | saved_;
}

bool cat_read_system_row(Database* db, uint32_t table, CatalogRowId row_id, CatalogRow* row) {
  CatalogCursor c(db, table);
  if (!c) return false;
  // A fetch of 0 may be a missing row or a failed read; the pending error tells them apart, and
  // only a silent 0 is reported as a missing object.
  if (tcur_fetch_at(c.get(), row_id, row) == 0) {
    if (!err_pending()) err_set(ERR_OBJECT_NOT_FOUND);
    return false;
  }
  return true;
}

// Answers 1 or 0, always with the current transaction's undo log behind the insert. Every cell is
// assigned before the insert, so a row with a refused cell is never stored.
int cat_insert_system_row(Database* db, CatalogRowId* out_row_id, uint32_t table, const CatalogRow& row, bool) {
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return 0;
  StoredTableRef* ref = cat_stored_system_table(db, table);
  if (ref == nullptr) return 0;
  CatalogChangeScope scope(txn);
  TableRowAccess c(ref, txn.undo, txn.txn);
  if (!c.usable()) {
    err_set(ERR_OUT_OF_MEMORY);
    return 0;
  }
  if (!cat_store_assign_row(&c, row)) {
    // A cell that does not fit its column is a caller's fault in the row's layout.
    err_set1(ERR_NOT_SUPPORTED, "catalog row cell of the wrong kind");
    return 0;
  }
  if (cursor_error(c.insert())) return 0;
  // The row id is read from the cursor after the insert has placed the row; on every failure
  // `out_row_id` keeps its old value.
  if (out_row_id != nullptr) *out_row_id = CatalogRowId{c.row_id().page, c.row_id().slot};
  return 1;
}

int cat_insert_row(Database* db, CatalogRowId* out_row_id, TableDef* table, const CatalogRow& row, bool record) {
  if (table == nullptr || !table_id_is_system(table->id())) {
    // User tables' rows are the row writers' (query execution), not the catalog's.
    err_set(ERR_NOT_SUPPORTED);
    return 0;
  }
  return cat_insert_system_row(db, out_row_id, table->id(), row, record);
}

bool cat_row_set_column(Database* db, CatalogRowId row_id, uint32_t table, uint32_t column, const CatalogCell* value) {
  // Tested before the shift below, which builds a one-bit mask from the column number and would be
  // undefined for a number of 32 or more.
  if (column >= CATALOG_ROW_MAX_CELLS) {
    err_set(ERR_COLUMN_NOT_FOUND);
    return false;
  }
  CatalogRow cells;
  // The count must reach past the column for the cell to be part of the row: column 5 gives a
  // count of 6 and the mask 0x20. With a null `value` the cell keeps its default and the column is
  // stored as NULL.
  cells.count = column + 1;
  if (value != nullptr) cells.cells[column] = *value;
  return rewrite_row(db, table, row_id, cells, uint32_t{1} << column, true);
}

// ---- rows opened for change ----

bool cat_table_read_row_new(TableDef* table, CatalogRowId row_id, CatalogRow* row) {
  if (table == nullptr || table->database == nullptr || !table_id_is_system(table->id())) {
    // User tables' rows are the row readers' (query execution), not the catalog's.
    err_set(ERR_NOT_SUPPORTED);
    return false;
  }
  return cat_read_system_row(table->database, table->id(), row_id, row);
}

CatalogOpenedRow* cat_system_open_row(Database* db, uint32_t table, CatalogRowId row_id) {
  std::unique_ptr<CatalogOpenedRow> row(new (std::nothrow) CatalogOpenedRow);
  if (row == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The row is still held by the unique_ptr here, so a failed read frees it and leaves the caller
  // only the recorded error.
  if (!cat_read_system_row(db, table, row_id, &row->old_values)) return nullptr;
  row->db = db;
  row->table = table;
  row->row_id = row_id;
  // From here the caller owns the row and must end it exactly once, with cat_row_write_back or
  // cat_row_abandon.
  return row.release();
}

CatalogOpenedRow* cat_table_open_row(TableDef* table, CatalogRowId row_id) {
  if (table == nullptr || table->database == nullptr || !table_id_is_system(table->id())) {
    err_set(ERR_NOT_SUPPORTED);
    return nullptr;
  }
  return cat_system_open_row(table->database, table->id(), row_id);
}

void cat_row_abandon(CatalogOpenedRow* row) { delete row; }

namespace {

// Marks a position of an opened row assigned (and changed); false beyond the capacity.
bool mark_assigned(CatalogOpenedRow* row, uint32_t position, bool mark_changed) {
  if (row == nullptr || position >= CATALOG_ROW_MAX_CELLS) {
    err_set(ERR_COLUMN_NOT_FOUND);
    return false;
  }
  // `assigned` selects what cat_row_write_back stores; `changed` is recorded separately and has no
  // influence on the write.
  row->assigned |= uint32_t{1} << position;
  if (mark_changed) row->changed |= uint32_t{1} << position;
  return true;
}

}  // namespace

bool cat_set_value_text(CatalogOpenedRow* row, uint32_t position, const char* text, uint32_t length,
                        bool mark_changed) {
  if (!mark_assigned(row, position, mark_changed)) return false;
  // A null text is still an assignment: the position is already marked, so the column is written
  // as NULL rather than left as it was.
  if (text == nullptr) {
    row->new_values.set_null(position);
    return true;
  }
  // The cell points at the row's own copy, which lives as long as the row.
  row->texts[position].assign(text, length);
  row->new_values.set_text(position, row->texts[position].data(), length);
  return true;
}

bool cat_set_value_number(CatalogOpenedRow* row, uint32_t position, int64_t value, bool mark_changed) {
  if (!mark_assigned(row, position, mark_changed)) return false;
  row->new_values.set_number(position, value);
  return true;
}

bool cat_row_write_back(CatalogRowId row_id, CatalogOpenedRow* row, bool log) {
  // Takes ownership first, so the row is freed on every path, failures included. The caller must
  // not use or abandon it afterwards.
  std::unique_ptr<CatalogOpenedRow> owned(row);
  if (row == nullptr) {
    err_set(ERR_OBJECT_NOT_FOUND);
    return false;
  }
  // Nothing assigned: the stored row already holds every value.
  if (row->assigned == 0) return true;
  // Only assigned positions are written, and from new_values; old_values is never written back.
  // The target is the `row_id` argument, not the one stored in the opened row.
  return rewrite_row(row->db, row->table, row_id, row->new_values, row->assigned, log);
}

InternedName* cat_value_name(Database* db, const CatalogCell& cell) {
  if (cell.is_null || cell.text == nullptr) return nullptr;
  // Interning answers the name table's entry for the text, so the name does not point into the
  // cell's row.
  return name_table_intern(db_name_table(db), cell.text, cell.length);
}

int32_t cat_delete_rows_matching(Database* db, uint32_t table, const CatRowKey* keys, uint32_t key_count) {
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return -1;
  StoredTableRef* ref = cat_stored_system_table(db, table);
  if (ref == nullptr) return -1;
  CatalogChangeScope scope(txn);
  TableRowAccess c(ref, txn.undo, txn.txn);
  bool keyed = c.usable();
  // The loop stops at the first key that cannot be set: deleting with fewer keys than asked would
  // match, and remove, more rows. With no keys at all nothing narrows the scan.
  for (uint32_t i = 0; keyed && i < key_count; ++i) keyed = cat_store_key(&c, keys[i].column, keys[i].value);
  if (!keyed) {
    if (!err_pending()) err_set(ERR_OUT_OF_MEMORY);
    return -1;
  }
  int32_t count = 0;
  for (;;) {
    // The cursor answers 1 for a row, 0 at the end and an error code above 1. A failure midway
    // answers -1, not the count so far; the rows already removed stay removed in the transaction
    // until that is rolled back.
    const uint32_t at = c.fetch_next();
    if (at == 0) break;
    if (at > 1) {
      if (!err_pending()) err_set(at);
      return -1;
    }
    if (cursor_error(c.remove())) return -1;
    ++count;
  }
  return count;
}

int32_t cat_delete_rows_by_key(Database* db, uint32_t table, uint32_t column, int64_t value) {
  const CatRowKey key{column, value};
  return cat_delete_rows_matching(db, table, &key, 1);
}

int64_t cat_max_column_value(Database* db, uint32_t table, uint32_t column) {
  // A stored system table led by the column answers from its index's last entries.
  CatalogStore* store = cat_store_of(db);
  if (StoredTableRef* ref = store != nullptr ? cat_store_table(store, table) : nullptr) {
    if (ref->layout != nullptr && column < ref->layout->column_count) {
      int64_t best = 0;
      bool found = false;
      // The caller's error state is put aside and cleared, so that err_pending below speaks for
      // this lookup alone. Restoring it also drops an error of the lookup, which then just leads
      // to the full scan.
      ErrorState saved;
      err_save_state(&saved);
      err_clear();
      cat_stored_column_max(ref, column, INT64_MIN, INT64_MAX, &best, &found);
      const bool failed = err_pending();
      err_restore_state(&saved);
      err_free_saved(&saved);
      // The result never goes below 0, as in the scan: an empty table or a largest value of -5
      // answers 0, and values 3 and 17 answer 17.
      if (!failed) return found && best > 0 ? best : 0;
    }
  }
  CatalogCursor c(db, table);
  if (!c) return 0;
  // Starting at 0 and skipping NULLs gives the scan the same answers as the index path. A cursor
  // that cannot open also answers 0, so callers cannot tell that from an empty table by the value.
  int64_t best = 0;
  CatalogRow row;
  CatalogRowId row_id;
  while (tcur_fetch_row(c.get(), &row, &row_id) != 0) {
    if (!row.is_null(column) && row.number(column) > best) best = row.number(column);
  }
  return best;
}

InternedName* cat_table_name_by_id(Database* db, uint32_t table_id) {
  DbDictionary* d = db_dictionary(db);
  const int at = systab_column_position(SYSTAB_TABLES, "table_name", d->capabilities);
  if (at < 0) return nullptr;
  CatalogCursor c(db, SYSTAB_TABLES);
  if (!c) return nullptr;
  // The key on the first column limits the fetch to the wanted table, so a single fetch decides
  // whether the id exists.
  tcur_key_value(c.get(), 0, table_id);
  CatalogRow row;
  CatalogRowId row_id;
  if (tcur_fetch_row(c.get(), &row, &row_id) == 0) return nullptr;
  uint32_t length = 0;
  const char* text = row.text(static_cast<uint32_t>(at), &length);
  return text == nullptr ? nullptr : name_table_intern(db_name_table(db), text, length);
}

// ---- setters ----

bool cat_set_table_name(Database* db, CatalogRowId id, const char* text) {
  return set_column(db, SYSTAB_TABLES, id, "table_name", catalog_text_cell(text));
}
bool cat_set_table_index_default(Database* db, CatalogRowId id, uint16_t word) {
  return set_column(db, SYSTAB_TABLES, id, "index_default", catalog_number_cell(word));
}
bool cat_set_table_definition(Database* db, CatalogRowId id, const char* text) {
  return set_column(db, SYSTAB_TABLES, id, "view_definition", catalog_text_cell(text));
}
bool cat_set_table_text14(Database* db, CatalogRowId id, const char* text) {
  return set_column(db, SYSTAB_TABLES, id, "remarks", catalog_text_cell(text));
}
bool cat_set_table_text15(Database* db, CatalogRowId id, const char* text) {
  return set_column(db, SYSTAB_TABLES, id, "replicate", catalog_text_cell(text));
}
bool cat_set_column_name(Database* db, CatalogRowId id, const char* text) {
  return set_column(db, SYSTAB_COLUMNS, id, "column_name", catalog_text_cell(text));
}
bool cat_set_column_default(Database* db, CatalogRowId id, const char* text) {
  return set_column(db, SYSTAB_COLUMNS, id, "default", catalog_text_cell(text));
}
bool cat_set_column_check(Database* db, CatalogRowId id, const char* text) {
  return set_column(db, SYSTAB_COLUMNS, id, "check", catalog_text_cell(text));
}
bool cat_set_column_user_type(Database* db, CatalogRowId id, uint16_t user_type) {
  // User type 0 means none and is stored as NULL, not as the number 0.
  return set_column(db, SYSTAB_COLUMNS, id, "user_type", user_type == 0 ? CatalogCell{} : catalog_number_cell(user_type));
}
bool cat_set_index_option_word(Database* db, CatalogRowId id, uint16_t word) {
  return set_column(db, SYSTAB_INDEXES, id, "option_word", catalog_number_cell(word));
}
bool cat_set_fk_option_word(Database* db, CatalogRowId id, uint16_t word) {
  return set_column(db, SYSTAB_FOREIGN_KEYS, id, "option_word", catalog_number_cell(word));
}

bool tcur_set_column_bool_text(TableRowAccess* c, uint32_t column, bool flag) {
  // Stores one of two fixed texts instead of a number; tcur_column_is_t reads such a column back
  // by its first letter.
  return cat_store_assign_cell(c, column, catalog_text_cell(flag ? CAT_BOOL_TRUE_TEXT : CAT_BOOL_FALSE_TEXT));
}

int tcur_column_is_t(TableRowAccess* c, uint32_t column) {
  // Without a current row there is no value to read, and a column past the stored layout answers 0
  // like any value that is not 'T'.
  if (c == nullptr || !c->on_row() || column >= c->table()->layout->column_count) return 0;
  std::vector<uint8_t> bytes;
  tcur_stream_bytes(c->value(column), &bytes);
  // A counted text: the length byte (or the long mark and four bytes), then the text.
  if (bytes.empty()) return 0;
  // The bytes 1, 'T' have their text at offset 1; after the long mark 255 and its four length
  // bytes it begins at offset 5. An empty text, the single byte 0, is not longer than the offset
  // and answers 0.
  const size_t at = bytes[0] == 255 ? 5 : 1;
  return bytes.size() > at && bytes[at] == 'T' ? 1 : 0;
}

// ---- percent free ----

namespace {

// Tables with this flag have their percentage only in their storage; the object values in the
// catalog are neither written, read nor deleted for them.
bool keeps_own_percent(const TableDef* t) { return t->has_flag(TDEF_SUPPLIED_TEMP); }

}  // namespace

bool cat_table_set_percent_free(TableDef* t, int32_t value) {
  if (t == nullptr || table_id_is_system(t->id()) || value < 0 || value > 100 || t->storage == nullptr) return false;
  // The catalog is written before the storage, so a failed write answers false with the storage's
  // percentage unchanged. The range check above accepts both 0 and 100.
  if (!keeps_own_percent(t) &&
      objval_write_int(t->database, CAT_OBJVAL_TABLE_NAME, static_cast<int32_t>(t->id()), OBJVAL_KIND_PERCENT_FREE,
                       value) == 0) {
    return false;
  }
  t->storage->set_percent_free(t->storage->db, value);
  return true;
}

void cat_table_reset_percent_free(TableDef* t) {
  if (t == nullptr || t->storage == nullptr) return;
  t->storage->attach_database(t->storage->db);
  if (table_id_is_system(t->id()) || keeps_own_percent(t)) return;
  // Without the capability the database keeps no object values, so there is nothing to delete.
  if (db_dictionary(t->database)->has_capability(DB_CAP_OBJECT_VALUES)) {
    objval_delete(t->database, CAT_OBJVAL_TABLE_NAME, static_cast<int32_t>(t->id()), OBJVAL_KIND_PERCENT_FREE);
  }
}

void tstore_attach_table(TableStorage* storage, TableDef* t) {
  if (storage == nullptr || t == nullptr) return;
  storage->attach_database(storage->db);
  if (table_id_is_system(t->id()) || keeps_own_percent(t)) return;
  int64_t value = 0;
  // Comes after attach_database so that the table's own percentage is the one that stands. A
  // missing value, or one out of range such as 150, leaves what the attach set up.
  if (objval_read_int(t->database, CAT_OBJVAL_TABLE_NAME, static_cast<int32_t>(t->id()), OBJVAL_KIND_PERCENT_FREE,
                      &value) == 1 &&
      value >= 0 && value <= 100) {
    storage->set_percent_free(storage->db, static_cast<int32_t>(value));
  }
}

// ---- unloading ----

void cat_table_free(TableDef* table) {
  if (table == nullptr) return;
  if (table->owning_list != nullptr) {
    cat_table_unload(table);
  } else {
    table->release();
  }
}

void cat_table_unload(TableDef* table, bool discard) {
  if (table == nullptr) return;
  const bool temporary = table->kind == TABLE_KIND_TEMP_GLOBAL || table->kind == TABLE_KIND_TEMP_LOCAL;
  // Counters are saved only for a stored definition that is unloaded in the ordinary way;
  // discarded and temporary tables have none worth keeping.
  if (!discard && !temporary) cat_save_table_counters(table, true);
  // A discarded stored table's changes since the checkpoint are given up with it: its row
  // count then is its count now.
  if (discard && !temporary && table->storage_class == STORAGE_CLASS_LOCAL && table->storage != nullptr) {
    table->storage->rows_at_checkpoint = table->storage->live_rows;
  }
  // This does not depend on `discard`: a temporary table's pages are released either way. A table
  // without columns or storage has no layout to bind.
  if (temporary && table->storage_class == STORAGE_CLASS_LOCAL && table->storage != nullptr &&
      table->column_count > 0) {
    // The pages of a temporary table go with its definition: its indexes' trees (roots
    // too), then its rows.
    StoredTableBinding binding;
    // Unloading also runs while an earlier error is pending. That error is put aside and brought
    // back, and a failure to release pages is not passed on.
    ErrorState saved;
    err_save_state(&saved);
    err_clear();
    if (cat_bind_stored_table(table, &binding)) {
      for (BtreeIndex* index : binding.indexes) {
        // A root of 0 means the index has no tree yet, so there is nothing to release.
        if (index->root != 0) (void)istore_reset(index, 0, true);
      }
      rowpg_truncate(table->storage, &binding.layout, true);
    }
    err_restore_state(&saved);
    err_free_saved(&saved);
  }
  Database* db = table->database;
  DbDictionary* d = db != nullptr ? db_dictionary(db) : nullptr;
  if (d != nullptr && d->name_cache != nullptr && table->name != nullptr && !temporary) {
    // Must run while the definition still holds its owner and name, as the two together find the
    // cache entry; a cached pair left behind would lead to a definition that is gone.
    namecache_remove_pair(namecache_bucket(d->name_cache, table->name), table->owner, table->name);
  }
  cat_table_free(table);
}

void cat_unload_all_tables(Database* db) {
  DbDictionary* d = db_dictionary(db);
  for (;;) {
    TableDef* t = nullptr;
    if (d->tables.uses_lock != 0) mtx_lock_shared(&d->tables.mutex);
    t = d->tables.head;
    // The reference is taken under the lock, so the table cannot be freed between the unlock and
    // the end of its unloading; the release below gives it back.
    if (t != nullptr) t->add_ref();
    if (d->tables.uses_lock != 0) mtx_unlock(&d->tables.mutex);
    if (t == nullptr) break;
    t->clear_flag(TDEF_SYSTEM_DEF);
    cat_table_unload(t);
    t->release();
  }
  // These slots hold references of their own, apart from the table list. Each is set to null after
  // its release so that no stale pointer remains.
  for (TableDef*& t : d->system_defs) {
    if (t != nullptr) t->release();
    t = nullptr;
  }
  if (d->name_cache != nullptr) namecache_clear(d->name_cache);
  // Cleared last, when the definitions and the name cache are gone, so the dictionary no longer
  // reports a readable catalog or complete system definitions.
  d->runtime_flags.fetch_and(~(DB_RUN_CATALOG_READABLE | DB_RUN_SYSTEM_DEFS_COMPLETE), std::memory_order_relaxed);
}

void cat_tables_mark_checkpoint_counts(Database* db) {
  DbDictionary* d = db_dictionary(db);
  if (d->tables.uses_lock != 0) mtx_lock_shared(&d->tables.mutex);
  for (TableDef* t = d->tables.head; t != nullptr; t = t->next) {
    // Makes the present row count the base for the next checkpoint; cat_table_unload does the same
    // for a single discarded table. Definitions without storage have no count.
    if (t->storage != nullptr) t->storage->rows_at_checkpoint = t->storage->live_rows;
  }
  if (d->tables.uses_lock != 0) mtx_unlock(&d->tables.mutex);
}

TableDef* cat_find_temp_table(const TableList* list, uint32_t table_id) {
  if (list == nullptr) return nullptr;
  // A connection's list is its task's alone (no lock).
  for (TableDef* t = list->head; t != nullptr; t = t->next) {
    // The id alone is not enough: an entry without the temporary flag is passed over even when its
    // number matches.
    if (t->id() == table_id && t->has_flag(TDEF_SUPPLIED_TEMP)) return t;
  }
  return nullptr;
}

bool cat_empty_temp_tables_at_commit(TableList* list) {
  if (list == nullptr) return true;
  bool ok = true;
  for (TableDef* t = list->head; t != nullptr; t = t->next) {
    if (!t->has_flag(TDEF_TEMP_LAST_PAGE_ONE) || !t->has_flag(TDEF_SUPPLIED_TEMP) || t->storage == nullptr ||
        t->storage_class != STORAGE_CLASS_LOCAL || t->column_count == 0) {
      continue;
    }
    // Nothing stored (a row under its deleted mark still counts as a stored record).
    if (t->storage->live_rows == 0 && t->storage->stored_records == 0) continue;
    StoredTableBinding binding;
    if (!cat_bind_stored_table(t, &binding) ||
        tstore_truncate(t->storage, &binding.layout, binding.ref.indexes, binding.ref.index_count, false) != 1) {
      // A failure is remembered but does not stop the loop, so the remaining tables are still
      // emptied; the answer is false if one or more failed.
      ok = false;
    }
  }
  return ok;
}

void cat_connection_end_tables(TableList* list) {
  if (list == nullptr) return;
  for (;;) {
    if (list->uses_lock != 0) mtx_lock_shared(&list->mutex);
    TableDef* t = list->head;
    if (t != nullptr) t->add_ref();
    if (list->uses_lock != 0) mtx_unlock(&list->mutex);
    if (t == nullptr) break;
    // Unloads with `discard` set, so no counters are written for the connection's tables, while
    // the pages of its temporary ones are still released.
    cat_table_unload(t, true);
    t->release();
  }
  list->last_temp_id = 0;
}

StoredTableRef* cat_stored_system_table(Database* db, uint32_t table) {
  CatalogStore* store = cat_store_of(db);
  // Null always comes with a report, so callers just return: a database without a store goes
  // through service_unavailable, a store that lacks the table records ERR_OBJECT_NOT_FOUND.
  if (store == nullptr) {
    service_unavailable("catalog rows of a database without a stored catalog");
    return nullptr;
  }
  StoredTableRef* ref = cat_store_table(store, table);
  if (ref == nullptr) err_set(ERR_OBJECT_NOT_FOUND);
  return ref;
}
