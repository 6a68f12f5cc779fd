// Dropping a stored table's catalog rows and its loaded definition (table_drop.h).
#include "catalog/table_drop.h"

#include <set>
#include <vector>

#include "catalog/catalog_row.h"
#include "catalog/catalog_store.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_open.h"
#include "catalog/page_release.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "txn/undo_log.h"

namespace {

uint32_t drop_recorded_or(uint32_t fallback) { return err_pending() ? err_current_number() : fallback; }

// The tables whose foreign keys reference `table_id` (other than itself).
bool referencing_tables(Database* db, uint32_t table_id, std::set<uint32_t>* out) {
  CatalogCursor cursor(db, SYSTAB_FOREIGN_KEYS);
  if (!cursor) return false;
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(cursor.get(), &row, &at) == 1) {
    if (row.number(2) == int64_t{table_id} && row.number(0) != int64_t{table_id}) {
      out->insert(static_cast<uint32_t>(row.number(0)));
    }
  }
  return !err_pending();
}

// Deletes the foreign keys of `from` that reference `to` (their column rows first).
bool delete_fks_between(Database* db, uint32_t from, uint32_t to) {
  std::vector<int64_t> keys;
  {
    CatalogCursor cursor(db, SYSTAB_FOREIGN_KEYS);
    if (!cursor) return false;
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(cursor.get(), &row, &at) == 1) {
      if (row.number(0) == int64_t{from} && row.number(2) == int64_t{to}) keys.push_back(row.number(1));
    }
  }
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return false;
  CatalogStore* store = cat_store_of(db);
  for (uint32_t systab : {SYSTAB_FK_COLUMNS, SYSTAB_FOREIGN_KEYS}) {
    StoredTableRef* ref = store != nullptr ? cat_store_table(store, systab) : nullptr;
    if (ref == nullptr) continue;
    for (int64_t key : keys) {
      CatalogChangeScope scope(txn);
      TableRowAccess c(ref, txn.undo, txn.txn);
      if (!c.usable() || !cat_store_key(&c, 0, from) || !cat_store_key(&c, 1, key)) {
        err_set(ERR_OUT_OF_MEMORY);
        return false;
      }
      for (;;) {
        const uint32_t found = c.fetch_next();
        if (found == 0) break;
        if (found > 1 || c.remove() != STAB_OK) {
          if (!err_pending()) err_set(found > 1 ? found : uint32_t{ERR_FATAL});
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

uint32_t cat_drop_table(TableDef* table, bool load_first) {
  Database* db = table->database;
  const uint32_t id = table->id();
  // The indexes are loaded either way: their trees are among the pages given back after the
  // commit, and once the drop has deleted the index rows a later load would not find them.
  (void)load_first;
  cat_table_ensure_indexes(table);
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return drop_recorded_or(ERR_FATAL);
  std::set<uint32_t> referencing;
  if (!referencing_tables(db, id, &referencing)) return drop_recorded_or(ERR_FATAL);
  // Read back from their restored rows when the drop is rolled back: the table (its
  // figures saved into its row first) and every table whose foreign keys go with it.
  if (!cat_save_table_counters(table, false)) return drop_recorded_or(ERR_FATAL);
  txn.undo->record_definition_changed(static_cast<int32_t>(id));
  for (uint32_t other : referencing) txn.undo->record_definition_changed(static_cast<int32_t>(other));
  for (uint32_t other : referencing) {
    if (!delete_fks_between(db, other, id)) return drop_recorded_or(ERR_FATAL);
  }
  // Rows keyed by the table id in their first column (what a table of the file does not
  // keep has nothing to delete), then the table row.
  const int triggers_table_at = systab_column_position(SYSTAB_TRIGGERS, "table_id", db_dictionary(db)->capabilities);
  bool ok = cat_delete_rows_by_key(db, SYSTAB_COLUMN_GRANTS, 0, id) >= 0 &&
            cat_delete_rows_by_key(db, SYSTAB_TABLE_GRANTS, 0, id) >= 0 &&
            (triggers_table_at < 0 ||
             cat_delete_rows_by_key(db, SYSTAB_TRIGGERS, static_cast<uint32_t>(triggers_table_at), id) >= 0);
  for (uint32_t systab : {SYSTAB_FK_COLUMNS, SYSTAB_FOREIGN_KEYS, SYSTAB_INDEX_COLUMNS, SYSTAB_INDEXES, SYSTAB_INDEX_EXTRA,
                          SYSTAB_COLUMN_STATS, SYSTAB_COLUMN_EXTRA, SYSTAB_TABLE_EXTRA, SYSTAB_COLUMNS}) {
    if (!ok) break;
    ok = cat_delete_rows_by_key(db, systab, 0, id) >= 0;
  }
  if (!ok) return drop_recorded_or(ERR_FATAL);
  const int32_t rows = cat_delete_rows_by_key(db, SYSTAB_TABLES, 0, id);
  if (rows < 0) return drop_recorded_or(ERR_FATAL);
  if (rows == 0 && (table->kind == TABLE_KIND_TEMP_GLOBAL || table->kind == TABLE_KIND_TEMP_LOCAL)) {
    err_set(ERR_OBJECT_NOT_FOUND);
    return ERR_OBJECT_NOT_FOUND;
  }
  if (rows != 1) {
    err_set1(ERR_OBJECT_NOT_FOUND, table->name_text());
    return ERR_OBJECT_NOT_FOUND;
  }
  // Its pages go back once the drop has committed (a rollback needs them).
  cat_release_table_pages_at_commit(table);
  // The definition goes (its name with it) and so does the binding; the tables whose
  // foreign keys went are read again.
  cat_unload_table_by_id(db, id);
  if (!db_table_definition_changed(db, id)) return drop_recorded_or(ERR_FATAL);
  for (uint32_t other : referencing) {
    cat_unload_table_by_id(db, other);
    if (!db_table_definition_changed(db, other)) return drop_recorded_or(ERR_FATAL);
  }
  return ERR_SUCCESS;
}

uint32_t cat_drop_table_def(Database* db, TableDef* table, bool /*also_storage*/) {
  err_clear();
  if (db == nullptr || table == nullptr) {
    err_set(ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
  }
  return cat_drop_table(table, true);
}
