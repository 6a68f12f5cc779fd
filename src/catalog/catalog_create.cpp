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
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_cursor.h"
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

uint32_t recorded_or(uint32_t fallback) { return err_pending() ? err_current_number() : fallback; }

int column_at(const DbDictionary* d, uint32_t table, const char* name) {
  return systab_column_position(table, name, d->capabilities);
}

// The highest value of column `column` among the rows of system table `table` whose
// column 0 is `key` (0 when none); -1 with the error recorded.
int64_t max_for_key(Database* db, uint32_t table, int64_t key, uint32_t column) {
  CatalogCursor cursor(db, table);
  if (!cursor) return -1;
  tcur_key_value(cursor.get(), 0, key);
  CatalogRow row;
  CatalogRowId at;
  int64_t highest = 0;
  while (tcur_fetch_row(cursor.get(), &row, &at) != 0) {
    if (row.number(column) > highest) highest = row.number(column);
  }
  return err_pending() ? -1 : highest;
}

bool is_declared_temp(const TableDef* t) { return t->has_flag(TDEF_SUPPLIED_TEMP); }

// The SYSTAB_INDEXES rows of a table: whether one has the name (database collation: the
// catalog's names compare without letter case).
int index_name_taken(Database* db, uint32_t table_id, const char* name) {
  CatalogCursor cursor(db, SYSTAB_INDEXES);
  if (!cursor) return -1;
  tcur_key_value(cursor.get(), 0, table_id);
  CatalogRow row;
  CatalogRowId at;
  const size_t n = std::strlen(name);
  while (tcur_fetch_row(cursor.get(), &row, &at) != 0) {
    uint32_t length = 0;
    const char* text = row.text(6, &length);
    if (text != nullptr && length == n && strncasecmp(text, name, n) == 0) return 1;
  }
  return err_pending() ? -1 : 0;
}

// Builds the B-tree of a new index over the table's rows onto `root` (an empty root leaf).
// ERR_SUCCESS, or the build's status with the task's error set; on failure every page of
// the tree is given back, the root too.
uint32_t build_index(TableDef* t, uint32_t index_id, uint32_t root, char uniqueness,
                     const std::vector<CatalogRow>& keys, uint16_t option_word) {
  const bool unique = uniqueness != CAT_INDEX_NOT_UNIQUE;
  // A unique index over a column that accepts NULL keeps every row whose key has a NULL
  // (such keys are never equal); a constraint's index refuses them.
  bool nullable_key = false;
  StoredTableBinding binding;
  if (!cat_bind_stored_table(t, &binding)) return recorded_or(ERR_OBJECT_NOT_FOUND);
  binding.layout.temporary = is_declared_temp(t);
  TableStorage* ts = t->storage;
  uint32_t columns[BTREE_MAX_KEY_COLUMNS];
  bool descending[BTREE_MAX_KEY_COLUMNS];
  if (keys.empty() || keys.size() > BTREE_MAX_KEY_COLUMNS) {
    err_set(ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
  }
  DbDictionary* d = db_dictionary(t->database);
  for (size_t i = 0; i < keys.size(); ++i) {
    ColumnDef* c = cat_table_column_by_number(t, cat_value_id(d, keys[i].number(3), false));
    if (c == nullptr || c->position >= binding.layout.column_count) {
      err_set(ERR_COLUMN_NOT_FOUND);
      return ERR_COLUMN_NOT_FOUND;
    }
    columns[i] = c->position;
    descending[i] = keys[i].letter(4) != CAT_LETTER_ASC;
    nullable_key = nullable_key || c->accepts_null();
  }
  IndexStorage s(ts, &binding.layout);
  if (!istore_describe(&s, ts->db->cache_number, ts->db->page_size, t->id(), index_id, &binding.layout, columns,
                       descending, static_cast<uint32_t>(keys.size()), 0, option_word)) {
    err_set(ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
  }
  s.index.unique = unique;
  s.index.index_flags = !unique ? IDX_DUPLICATES
                       : uniqueness == CAT_INDEX_UNIQUE && nullable_key ? (IDX_UNIQUE | IDX_DUPLICATES)
                                                                        : IDX_UNIQUE;
  s.index.root = root;
  const uint32_t status = istore_build_bottom_up(&s.index, ts, &binding.layout);
  if (status == ERR_SUCCESS) return ERR_SUCCESS;
  if (!err_pending()) err_set(status);
  // The pages built so far and the root go back; the failure stays the one reported.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  (void)istore_reset(&s.index, 0, true);
  err_restore_state(&saved);
  err_free_saved(&saved);
  return status;
}


// Links a new index's definition (null: it could not be made) into the loaded table with
// its key columns, and lets the table go: ERR_SUCCESS with the id given, else the recorded
// error with the definition freed.
uint32_t link_new_index(TableDef* t, IndexDef* index, std::vector<CatalogRow>& keys, uint32_t index_id,
                        uint32_t* out_index_id) {
  bool linked = index != nullptr;
  for (size_t k = 0; linked && k < keys.size(); ++k) linked = idx_add_key_column_values(t, index, keys[k]);
  linked = linked && cat_index_attach(index);
  if (!linked) {
    if (index != nullptr) idx_free(index);
    t->release();
    return recorded_or(ERR_FATAL);
  }
  cat_table_append_index(t, index);
  t->release();
  *out_index_id = index_id;
  return ERR_SUCCESS;
}

}  // namespace

uint32_t cat_create_table(Database* db, const char* name, CatalogRow* row, bool view, uint32_t* out_table_id) {
  DbDictionary* d = db_dictionary(db);
  const int at = column_at(d, SYSTAB_TABLES, "table_name");
  if (at < 0) {
    err_set(ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
  }
  if (name != nullptr) row->set_text(static_cast<uint32_t>(at), name);
  *out_table_id = 0;
  const uint32_t status = cat_create_table_row(db, row, view, out_table_id);
  if (status != ERR_SUCCESS) {
    if (!err_pending()) err_set1(status, name != nullptr ? name : "");
    return status;
  }
  return ERR_SUCCESS;
}

uint32_t cat_create_declared_temp(Database* db, CatalogRow* row, uint32_t* out_table_id) {
  *out_table_id = 0;
  return cat_create_temp_table(db, row, out_table_id);
}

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
  const bool key_column = row->letter(static_cast<uint32_t>(key)) != 0 && row->letter(static_cast<uint32_t>(key)) != 'N';
  const char letter = row->letter(static_cast<uint32_t>(nulls));
  if (key_column && letter == 'Y') {
    err_set1(ERR_NULL_KEY_REFUSED, column_name.c_str());
    return ERR_NULL_KEY_REFUSED;
  }
  if (letter == CAT_LETTER_UNSPECIFIED || letter == 0) {
    row->set_text(static_cast<uint32_t>(nulls), key_column ? "N" : "Y");
  }

  uint32_t status = ERR_SUCCESS;
  TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_NONE);
  if (t == nullptr) {
    if (!err_pending()) err_set1(ERR_OBJECT_NOT_FOUND, column_name.c_str());
    return recorded_or(ERR_OBJECT_NOT_FOUND);
  }
  if (is_declared_temp(t)) {
    // The connection's own table: the column joins the definition in memory.
    uint32_t highest = 0;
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
    return c == nullptr || err_pending() ? recorded_or(ERR_FATAL) : uint32_t{ERR_SUCCESS};
  }
  t->release();

  // A stored table: the column's name must be new to the table, its id the next one.
  {
    CatalogCursor cursor(db, SYSTAB_COLUMNS);
    if (!cursor) return recorded_or(ERR_FATAL);
    tcur_key_value(cursor.get(), 0, table_id);
    CatalogRow existing;
    CatalogRowId at;
    int64_t highest = 0;
    while (tcur_fetch_row(cursor.get(), &existing, &at) != 0) {
      if (existing.number(1) > highest) highest = existing.number(1);
      uint32_t length = 0;
      const char* text = existing.text(static_cast<uint32_t>(name_at), &length);
      if (text != nullptr && length == column_name.size() && strncasecmp(text, column_name.data(), length) == 0) {
        err_set1(ERR_VARIABLE_DECLARED, column_name.c_str());
        return ERR_VARIABLE_DECLARED;
      }
    }
    if (err_pending()) return err_current_number();
    row->set_number(1, highest + 1);
  }
  CatalogRowId at;
  if (cat_insert_system_row(db, &at, SYSTAB_COLUMNS, *row, true) != 1) return recorded_or(ERR_FATAL);
  // The loaded definition does not have the column: read again when next asked.
  cat_unload_table_by_id(db, table_id);
  return ERR_SUCCESS;
}

uint32_t cat_finish_table_columns(Database* db, uint32_t table_id) {
  uint32_t status = ERR_SUCCESS;
  TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_NONE);
  if (t == nullptr) return recorded_or(ERR_OBJECT_NOT_FOUND);
  bool has_key = false;
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) has_key = has_key || (c->flags & COL_KEY) != 0;
  DbDictionary* d = db_dictionary(db);
  if (!has_key || cat_table_primary_index(t) != nullptr) {
    if (is_declared_temp(t)) cat_table_compute_row_width(t);
    t->release();
    return err_pending() ? err_current_number() : uint32_t{ERR_SUCCESS};
  }
  // The primary key's tree: its root page, kept in the table's row (primary_root) for a
  // stored table.
  const uint32_t root = d->storage != nullptr ? d->storage->allocate_index_root(db, t) : 0;
  if (root == 0) {
    t->release();
    return recorded_or(ERR_FATAL);
  }
  if (is_declared_temp(t)) {
    const bool ok = idx_new_primary(t, root) != nullptr && cat_table_build_primary_index(t) != nullptr;
    if (ok) cat_table_compute_row_width(t);
    t->release();
    return ok && !err_pending() ? uint32_t{ERR_SUCCESS} : recorded_or(ERR_FATAL);
  }
  const int at = column_at(d, SYSTAB_TABLES, "primary_root");
  const CatalogCell cell{false, static_cast<int64_t>(root), nullptr, 0};
  const CatalogRowId row_id = t->row_id;
  t->release();
  if (at < 0 || !cat_row_set_column(db, row_id, SYSTAB_TABLES, static_cast<uint32_t>(at), &cell)) {
    return recorded_or(ERR_FATAL);
  }
  // Read again with its primary index when next asked.
  cat_unload_table_by_id(db, table_id);
  return ERR_SUCCESS;
}

uint32_t cat_create_index_rows(Database* db, CatalogRow* index_row, const char* name, std::vector<CatalogRow>* keys,
                               uint32_t /*flags*/, uint32_t* out_index_id) {
  *out_index_id = 0;
  DbDictionary* d = db_dictionary(db);
  const uint32_t table_id = static_cast<uint32_t>(index_row->number(0));
  uint32_t status = ERR_SUCCESS;
  TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_NONE);
  if (t == nullptr) return recorded_or(ERR_OBJECT_NOT_FOUND);
  cat_table_ensure_indexes(t);
  const bool temporary = is_declared_temp(t);
  const char uniqueness = index_row->letter(4);

  // The name is the table's own, once; the id the next of the table.
  uint32_t index_id = 0;
  for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
    if ((i->flags & IDX_FOREIGN_KEY) != 0) continue;
    if (i->index_id > index_id) index_id = i->index_id;
    const char* existing = i->name != nullptr && i->index_id != 0 ? name_text(i->name) : nullptr;
    if (existing != nullptr && strcasecmp(existing, name) == 0) {
      t->release();
      err_set1(ERR_VARIABLE_DECLARED, name);
      return ERR_VARIABLE_DECLARED;
    }
  }
  if (!temporary) {
    const int taken = index_name_taken(db, table_id, name);
    const int64_t highest = max_for_key(db, SYSTAB_INDEXES, table_id, 1);
    if (taken < 0 || highest < 0) {
      t->release();
      return recorded_or(ERR_FATAL);
    }
    if (taken > 0) {
      t->release();
      err_set1(ERR_VARIABLE_DECLARED, name);
      return ERR_VARIABLE_DECLARED;
    }
    if (static_cast<uint32_t>(highest) > index_id) index_id = static_cast<uint32_t>(highest);
  }
  ++index_id;
  index_row->set_number(1, index_id);
  index_row->set_text(6, name);
  for (size_t k = 0; k < keys->size(); ++k) {
    CatalogRow& key = (*keys)[k];
    key.set_number(0, table_id);
    key.set_number(1, index_id);
    key.set_number(2, static_cast<int64_t>(k));
  }

  if (temporary) {
    // The connection's own table: the index is a definition in memory with pages of its own.
    IndexDef* index = idx_from_index_row(t, *index_row);
    if (index != nullptr && name != nullptr) {
      index->name = name_table_intern(db_name_table(db), name, std::strlen(name));
    }
    // The rows the table holds already are entered into the new tree.
    if (index != nullptr && index->root_page != 0) {
      const uint32_t built = build_index(t, index_id, index->root_page, uniqueness, *keys, index->option_word);
      if (built != ERR_SUCCESS) {
        idx_free(index);
        t->release();
        return recorded_or(built);
      }
    }
    return link_new_index(t, index, *keys, index_id, out_index_id);
  }

  // A stored table: the root, the tree from the table's rows, then the rows.
  const uint32_t root = d->storage != nullptr ? d->storage->allocate_index_root(db, t) : 0;
  if (root == 0) {
    t->release();
    return recorded_or(ERR_FATAL);
  }
  // The key layout the tree is built with is the one its definition reads it with later:
  // the option word goes into the row (the table's default unless the caller chose one).
  uint16_t option_word = t->index_default;
  if (d->has_capability(DB_CAP_INDEX_DEFAULT)) {
    if (!index_row->is_null(10)) option_word = static_cast<uint16_t>(index_row->number(10));
    index_row->set_number(10, option_word);
  }
  const uint32_t built = build_index(t, index_id, root, uniqueness, *keys, option_word);
  if (built != ERR_SUCCESS) {
    t->release();
    return recorded_or(built);
  }
  index_row->set_number(2, root);
  CatalogRowId index_at;
  CatalogRowId at;
  bool ok = cat_insert_system_row(db, &index_at, SYSTAB_INDEXES, *index_row, true) == 1;
  for (size_t k = 0; ok && k < keys->size(); ++k) {
    ok = cat_insert_system_row(db, &at, SYSTAB_INDEX_COLUMNS, (*keys)[k], true) == 1;
  }
  if (!ok) {
    t->release();
    return recorded_or(ERR_FATAL);
  }
  CatalogTxn txn;
  if (cat_current_txn(&txn)) {
    txn.undo->record_index_created(static_cast<int32_t>(table_id), index_id);
    // The tree was built on pages no log record describes: the commit checkpoints first
    // (txn_end.h).
    if (txn.txn != nullptr) txn.txn->flags |= TXN_CONN_DEFINITION_PAGES;
  }
  // The loaded definition takes the index as its rows describe it (a reload would lose the
  // table's figures not yet saved); a rollback drops it again (cat_drop_index_def).
  IndexDef* index = idx_from_index_row_named(t, *index_row, index_at);
  const uint32_t linked = link_new_index(t, index, *keys, index_id, out_index_id);
  // Row changes through the table's binding keep the new index in step from now on.
  if (linked == ERR_SUCCESS) db_table_indexes_changed(db, table_id);
  return linked;
}

bool cat_set_table_percent_free(TableDef* table, int /*mode*/, int32_t value) {
  if (value < 0 || value > 100) return true;
  Database* db = table->database;
  if (!is_declared_temp(table) && !table_id_is_system(table->id())) {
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

void cat_give_back_new_table_pages(Database* db, uint32_t table_id) {
  DbDictionary* d = db_dictionary(db);
  CatalogStore* store = cat_store_of(db);
  if (store == nullptr || !store->open || d->storage == nullptr) return;
  // What the rows name: the first page, the primary key's root, each index's root.
  uint32_t first = 0;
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
      if (row.number(2) != 0) roots.push_back(static_cast<uint32_t>(row.number(2)));
    }
  }
  if (err_pending()) return;
  // The definition goes first, so that nothing of it still points at the pages.
  cat_drop_table_by_id(db, table_id);
  const uint8_t cache = store->rows.cache_number;
  for (uint32_t root : roots) {
    // An index of a new table is its root leaf alone.
    DatabaseFile* file = db_file_of_page(cache, root);
    PageWriteGuard page = page_cache()->fix_update(cache, root);
    if (file != nullptr && page) dbf_free_page(file, std::move(page));
  }
  if (first != 0) d->storage->free_table_page(db, first, table_id);
}
