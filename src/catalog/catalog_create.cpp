// New tables, columns and indexes of the definition statements (catalog_create.h).
#include "catalog/catalog_create.h"

#include <cstring>
#include <strings.h>

#include "access/access_routines.h"
#include "access/index_flags.h"
#include "access/index_row_source.h"
#include "access/index_storage.h"
#include "access/table_storage.h"
#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_open.h"
#include "catalog/index_def.h"
#include "catalog/new_tables.h"
#include "catalog/page_release.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/database_services.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "values/table_cursor_services.h"

namespace {

// Prefers the error already recorded, which is more exact than the caller's general fallback.
uint32_t recorded_or(uint32_t fallback) { return err_pending() ? err_current_number() : fallback; }

// Finds a catalog column by name for the capabilities of this database. The answer is negative
// when the column is not there, so callers test it before casting it to an unsigned position.
int column_at(const DbDictionary* d, uint32_t table, const char* name) {
  return systab_column_position(table, name, d->capabilities);
}

// Separates the two paths used below: a declared temporary table is changed in its in-memory
// definition, any other table through its catalog rows.
bool is_declared_temp(const TableDef* t) { return t->has_flag(TDEF_SUPPLIED_TEMP); }

}  // namespace

uint32_t cat_create_table(Database* db, const char* name, CatalogRow* row, bool view, uint32_t* out_table_id) {
  DbDictionary* d = db_dictionary(db);
  const int at = column_at(d, SYSTAB_TABLES, "table_name");
  if (at < 0) {
    err_set(ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
  }
  // With a null name the row keeps whatever name the caller prepared in it.
  if (name != nullptr) row->set_text(static_cast<uint32_t>(at), name);
  *out_table_id = 0;
  const uint32_t status = cat_create_table_row(db, row, view, out_table_id);
  if (status != ERR_SUCCESS) {
    // Makes sure a failing status also leaves an error recorded, without replacing one that the
    // lower call set with more detail.
    if (!err_pending()) err_set1(status, name != nullptr ? name : "");
    return status;
  }
  return ERR_SUCCESS;
}

uint32_t cat_create_declared_temp(Database* db, CatalogRow* row, uint32_t* out_table_id) {
  *out_table_id = 0;
  return cat_create_temp_table(db, row, out_table_id);
}

// Settles the nullability letter first, then gives the column its id in cell 1, and finally adds
// it in memory or as a catalog row. The caller's row is changed along the way, so after success it
// holds the assigned id.
uint32_t cat_add_column(Database* db, CatalogRow* row, uint32_t /*flags*/) {
  DbDictionary* d = db_dictionary(db);
  const uint32_t table_id = static_cast<uint32_t>(row->number(0));
  const int nulls = column_at(d, SYSTAB_COLUMNS, "nulls");
  const int key = column_at(d, SYSTAB_COLUMNS, "primary_key");
  const int name_at = column_at(d, SYSTAB_COLUMNS, "column_name");
  if (nulls < 0 || key < 0 || name_at < 0) {
    err_set(ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
  }
  uint32_t name_length = 0;
  const char* name = row->text(static_cast<uint32_t>(name_at), &name_length);
  const std::string column_name(name != nullptr ? name : "", name_length);
  // A letter of 0 or 'N' means the column is not part of the key; any other letter makes it a key
  // column.
  const bool key_column = row->letter(static_cast<uint32_t>(key)) != 0 && row->letter(static_cast<uint32_t>(key)) != 'N';
  const char letter = row->letter(static_cast<uint32_t>(nulls));
  // Must come before the default is filled in below: only an explicit 'Y' on a key column is
  // refused, while an unspecified letter on a key column quietly becomes 'N'.
  if (key_column && letter == 'Y') {
    err_set1(ERR_NULL_KEY_REFUSED, column_name.c_str());
    return ERR_NULL_KEY_REFUSED;
  }
  if (letter == CAT_LETTER_UNSPECIFIED || letter == 0) {
    row->set_text(static_cast<uint32_t>(nulls), key_column ? "N" : "Y");
  }

  uint32_t status = ERR_SUCCESS;
  // The definition comes back with a reference that has to be released on each way out, including
  // the error returns.
  TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_NONE);
  if (t == nullptr) {
    if (!err_pending()) err_set1(ERR_OBJECT_NOT_FOUND, column_name.c_str());
    return recorded_or(ERR_OBJECT_NOT_FOUND);
  }
  if (is_declared_temp(t)) {
    // The connection's own table: the column joins the definition in memory.
    uint32_t highest = 0;
    // One pass finds both the highest column number and a name clash. The new number is the
    // highest plus one, not the count plus one: columns numbered 1, 2 and 5 give 6, which cannot
    // collide with an existing number.
    for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
      if (c->column_number > highest) highest = c->column_number;
      if (c->name_text() != nullptr && strcasecmp(c->name_text(), column_name.c_str()) == 0) {
        t->release();
        err_set1(ERR_VARIABLE_DECLARED, column_name.c_str());
        return ERR_VARIABLE_DECLARED;
      }
    }
    row->set_number(1, highest + 1);
    ColumnDef* c = cat_table_add_column_row(db, t, *row);
    t->release();
    // An error left pending counts as failure even when a column came back.
    return c == nullptr || err_pending() ? recorded_or(ERR_FATAL) : uint32_t{ERR_SUCCESS};
  }
  t->release();

  // A stored table: the column's name must be new to the table, its id the next one.
  {
    CatalogCursor cursor(db, SYSTAB_COLUMNS);
    if (!cursor) return recorded_or(ERR_FATAL);
    // Cell 0 is the table id, so the key limits the scan to this table's column rows.
    tcur_key_value(cursor.get(), 0, table_id);
    CatalogRow existing;
    CatalogRowId at;
    int64_t highest = 0;
    while (tcur_fetch_row(cursor.get(), &existing, &at) != 0) {
      if (existing.number(1) > highest) highest = existing.number(1);
      uint32_t length = 0;
      const char* text = existing.text(static_cast<uint32_t>(name_at), &length);
      // The lengths must agree first, because strncasecmp over `length` characters alone would let
      // a stored "id" match the start of a new "idx".
      if (text != nullptr && length == column_name.size() && strncasecmp(text, column_name.data(), length) == 0) {
        err_set1(ERR_VARIABLE_DECLARED, column_name.c_str());
        return ERR_VARIABLE_DECLARED;
      }
    }
    // An error can also end the loop, and `highest` would then be too low and could hand out an id
    // already in use. After a complete scan, ids 1 to 3 give 4 and a table without columns gives
    // 1.
    if (err_pending()) return err_current_number();
    row->set_number(1, highest + 1);
  }
  CatalogRowId at;
  if (cat_insert_system_row(db, &at, SYSTAB_COLUMNS, *row, true) != 1) return recorded_or(ERR_FATAL);
  // The loaded definition does not have the column: read again when next asked.
  cat_unload_table_by_id(db, table_id);
  return ERR_SUCCESS;
}

// Runs after the columns have been added, because their COL_KEY flags decide whether a primary key
// tree is needed.
uint32_t cat_finish_table_columns(Database* db, uint32_t table_id) {
  uint32_t status = ERR_SUCCESS;
  TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_NONE);
  if (t == nullptr) return recorded_or(ERR_OBJECT_NOT_FOUND);
  bool has_key = false;
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) has_key = has_key || (c->flags & COL_KEY) != 0;
  DbDictionary* d = db_dictionary(db);
  // Nothing to allocate without key columns, or when the primary index is already there, so a
  // repeated call does not take a second root page. A declared temporary table still needs its row
  // width computed here.
  if (!has_key || cat_table_primary_index(t) != nullptr) {
    if (is_declared_temp(t)) cat_table_compute_row_width(t);
    t->release();
    return err_pending() ? err_current_number() : uint32_t{ERR_SUCCESS};
  }
  // The primary key's tree: its root page, kept in the table's row (primary_root) for a
  // stored table.
  const uint32_t root = d->storage != nullptr ? d->storage->allocate_index_root(db, t) : 0;
  // Page 0 stands for no root, which also covers a dictionary without storage.
  if (root == 0) {
    t->release();
    return recorded_or(ERR_FATAL);
  }
  if (is_declared_temp(t)) {
    // The order matters: the index has to be attached to its root before it can be built, and the
    // row width is computed only after both steps succeeded.
    const bool ok = idx_new_primary(t, root) != nullptr && cat_table_build_primary_index(t) != nullptr;
    if (ok) cat_table_compute_row_width(t);
    t->release();
    return ok && !err_pending() ? uint32_t{ERR_SUCCESS} : recorded_or(ERR_FATAL);
  }
  const int at = column_at(d, SYSTAB_TABLES, "primary_root");
  const CatalogCell cell{false, static_cast<int64_t>(root), nullptr, 0};
  // Copied out because the definition must not be touched once its reference is released.
  const CatalogRowId row_id = t->row_id;
  t->release();
  if (at < 0 || !cat_row_set_column(db, row_id, SYSTAB_TABLES, static_cast<uint32_t>(at), &cell)) {
    return recorded_or(ERR_FATAL);
  }
  // Read again with its primary index when next asked.
  cat_unload_table_by_id(db, table_id);
  return ERR_SUCCESS;
}

bool cat_set_table_percent_free(TableDef* table, int /*mode*/, int32_t value) {
  // A value outside 0 to 100 changes nothing and is still answered with true, so callers see no
  // error for it.
  if (value < 0 || value > 100) return true;
  Database* db = table->database;
  if (!is_declared_temp(table) && !table_id_is_system(table->id())) {
    // The stored value is written before the storage setting, so a failed write returns with the
    // storage in memory unchanged. A database without the capability skips the row and gets only
    // the setting.
    if (db_dictionary(db)->has_capability(DB_CAP_OBJECT_VALUES) &&
        objval_write_int(db, CAT_OBJVAL_TABLE_NAME, static_cast<int32_t>(table->id()), OBJVAL_KIND_PERCENT_FREE,
                         value) != 1) {
      if (!err_pending()) err_set(ERR_FATAL);
      return false;
    }
  }
  if (table->storage != nullptr && table->storage->db != nullptr) table->storage->set_percent_free(table->storage->db, value);
  return true;
}

int cat_table_percent_free(Database* db, uint32_t table_id, int32_t* out_value) {
  int64_t v = 0;
  if (objval_read_int(db, CAT_OBJVAL_TABLE_NAME, static_cast<int32_t>(table_id), OBJVAL_KIND_PERCENT_FREE, &v) != 1) {
    return 0;
  }
  *out_value = static_cast<int32_t>(v);
  return 1;
}

// Tries first to hand the whole definition to the release list; if there is none or it does not
// take the table, the pages are collected from the catalog rows and freed one by one.
void cat_give_back_new_table_pages(Database* db, uint32_t table_id) {
  DbDictionary* d = db_dictionary(db);
  CatalogStore* store = cat_store_of(db);
  if (store == nullptr || !store->open || d->storage == nullptr) return;
  // The rollback that follows gives the whole storage back once the rows naming it are
  // gone (page_release.h); the definition, read from its rows while they are all there,
  // is handed over and dropped here.
  if (PageReleaseList* releases = db_page_releases(db)) {
    // The statement is already failing, so its error is set aside: loading the definition starts
    // with a clean state, an error from the load is dropped, and the user still gets the original
    // one.
    ErrorState saved;
    err_save_state(&saved);
    err_clear();
    uint32_t status = ERR_SUCCESS;
    TableDef* t = cat_table_load(db, table_id, &status);
    const bool held = t != nullptr && releases->add_created_table(t);
    // This function's own reference ends here whether or not the list accepted the table; from now
    // on only `held` is used.
    if (t != nullptr) t->release();
    err_restore_state(&saved);
    err_free_saved(&saved);
    if (held) {
      cat_drop_table_by_id(db, table_id);
      return;
    }
  }
  // What the rows name: the first page, the primary key's root, each index's root.
  uint32_t first = 0;
  // The page numbers are gathered completely before anything is freed, so an error during the
  // reads can still leave with every page untouched.
  std::vector<uint32_t> roots;
  {
    CatalogCursor cursor(db, SYSTAB_TABLES);
    if (!cursor) return;
    tcur_key_value(cursor.get(), 0, table_id);
    CatalogRow row;
    CatalogRowId at;
    if (tcur_fetch_row(cursor.get(), &row, &at) == 0) return;
    if (static_cast<uint32_t>(row.number(1)) == 15) return;  // temporary pages go with the connection
    first = static_cast<uint32_t>(row.number(3));
    // Cells 3 and 4 must name the same page: 120 and 120 goes on, 120 and 125 returns without
    // freeing anything.
    if (row.number(4) != row.number(3)) return;  // a table that grew is not a new one
    const int root_at = column_at(d, SYSTAB_TABLES, "primary_root");
    if (root_at >= 0 && row.number(static_cast<uint32_t>(root_at)) != 0) {
      roots.push_back(static_cast<uint32_t>(row.number(static_cast<uint32_t>(root_at))));
    }
  }
  {
    CatalogCursor cursor(db, SYSTAB_INDEXES);
    if (!cursor) return;
    tcur_key_value(cursor.get(), 0, table_id);
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(cursor.get(), &row, &at) != 0) {
      // A root of 0 names no page and is left out.
      if (row.number(2) != 0) roots.push_back(static_cast<uint32_t>(row.number(2)));
    }
  }
  // A failed read may have cut the list short, so nothing is dropped or freed on a partial answer.
  if (err_pending()) return;
  // The definition goes first, so that nothing of it still points at the pages.
  cat_drop_table_by_id(db, table_id);
  const uint8_t cache = store->rows.cache_number;
  for (uint32_t root : roots) {
    // An index of a new table is its root leaf alone.
    DatabaseFile* file = db_file_of_page(cache, root);
    PageWriteGuard page = page_cache()->fix_update(cache, root);
    // Moving the guard passes the fixed page on to dbf_free_page, so `page` must not be used
    // afterwards. A root whose file or page cannot be had is skipped and the rest still go back.
    if (file != nullptr && page) dbf_free_page(file, std::move(page));
  }
  if (first != 0) d->storage->free_table_page(db, first, table_id);
}
