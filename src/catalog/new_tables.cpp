// New tables, temporary tables, catalog start and end, object values (see new_tables.h).
#include "catalog/new_tables.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "catalog/catalog_store.h"
#include "catalog/database.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_header.h"
#include "catalog/index_def.h"
#include "catalog/database_object.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_table_open.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"

namespace {

// Creates table definitions and keeps the catalog state they depend on. An ordinary table's id is
// taken from the shared table-id counter under its lock, its row goes into SYSTAB_TABLES, and the
// definition is then loaded back from that row; opening the catalog seeds the counter from the
// highest stored id. Temporary tables take ids from the connection's own table list, and their
// definitions are built from a row held in memory. The rows of a global temporary table live in
// such a private copy, made on first use and found again through the list. The object-value
// routines share one search by name and two numbers, and write under the current transaction.
struct TablesColumns {
  int name, type, creator, storage_class, index_default, provider_object, flag_text;
};

// Positions are looked up by column name because the layout depends on the database's
// capabilities. A negative position means that this layout lacks the column, so optional columns
// are tested before they are stored.
TablesColumns tables_columns(const DbDictionary* d) {
  auto at = [d](const char* n) { return systab_column_position(SYSTAB_TABLES, n, d->capabilities); };
  return TablesColumns{at("table_name"),    at("table_type"),      at("creator"),  at("storage_class"),
                       at("index_default"), at("provider_object"), at("replicate")};
}

// An exclusive bound: with narrow ids the highest temporary id handed out is 0xFFFE, and 0xFFFF
// itself is not used.
uint32_t temp_limit(const DbDictionary* d) { return d->wide_ids() ? 0xFFFFFFFFu : 0xFFFFu; }

}  // namespace

// Completes the caller's row in place, inserts it and loads the definition from it. The name,
// creator and file must already be in the row, and columns 2 to 4 are read as input before they
// are overwritten. The out id stays 0 unless the routine succeeds; a failure after the counter
// moved puts the counter back.
uint32_t cat_create_table_row(Database* db, CatalogRow* row, bool view, uint32_t* out_table_id) {
  DbDictionary* d = db_dictionary(db);
  const TablesColumns l = tables_columns(d);
  *out_table_id = 0;
  if (l.name < 0 || l.type < 0) return CAT_STATUS_NO_TABLE_ID;
  const int32_t storage_class = cat_row_storage_class(db, *row);
  const uint32_t file = static_cast<uint32_t>(row->number(1));
  const char* type_text = view ? CAT_TYPE_TEXT_VIEW : CAT_TYPE_TEXT_BASE;
  // File number 15 in column 1 means a temporary table; cat_temp_copy_of_table puts the same
  // number in its rows.
  const bool temporary = file == 15;
  if (temporary) {
    // Column 3 has two uses: on entry the value 1 asks for a global temporary table, while in the
    // finished row it holds the first page. It has to be read here, before the defaults below
    // overwrite it.
    type_text = row->number(3) == 1 ? CAT_TYPE_TEXT_GLOBAL_TEMP : CAT_TYPE_TEXT_LOCAL_TEMP;
    // Column 1 takes over the value of column 2, which must happen before column 2 is zeroed
    // below. The local `file` and `temporary` still reflect the number passed in.
    if (storage_class == STORAGE_CLASS_EXTERNAL) row->set_number(1, row->number(2));
  } else if (storage_class == STORAGE_CLASS_LOCAL) {
    cat_open_dbspace_of(db, file);
    row->set_number(4, 0);
  }

  // The table id.
  CatalogState& state = d->catalog_state;
  // The guard lives until the routine returns, so the insert and the load also run under it. That
  // is what makes storing `before` back on a failure sound: no other creation can have taken an id
  // in between.
  QueueLockGuard counter(&state.counter_lock);
  const uint32_t before = state.table_id_counter.load(std::memory_order_relaxed);
  const uint32_t creator = cat_value_id(d, row->number(static_cast<uint32_t>(l.creator)), false);
  uint32_t length = 0;
  const char* name = row->text(static_cast<uint32_t>(l.name), &length);
  uint32_t id = 0;
  int32_t fixed = -1;
  // A table of creator 0 whose name is that of a built-in system table gets its fixed id, and the
  // counter does not move. Views and tables of other creators are numbered from the counter even
  // when they bear such a name.
  if (!view && creator == 0) fixed = cat_builtin_table_id(name, length);
  if (fixed >= 0) {
    id = static_cast<uint32_t>(fixed);
  } else {
    uint32_t u = before;
    // A view of creator 0 is numbered above TABLE_ID_VIEW_FLOOR. Since the counter then moves to
    // that id, tables created afterwards are numbered above it as well.
    if (view && u < TABLE_ID_VIEW_FLOOR && creator == 0) u = TABLE_ID_VIEW_FLOOR;
    // Makes kFirstUserTableId the lowest id that can come from the counter, however low the stored
    // ids are.
    if (u < kFirstUserTableId - 1) u = kFirstUserTableId - 1;
    id = u + 1;
    // Ids from the temporary floor upwards belong to cat_next_temp_table_id. The zero test catches
    // the wrap from 0xFFFFFFFF. The counter has not moved yet, so nothing needs putting back.
    if (id >= cat_temp_id_floor(d) || id == 0) return CAT_STATUS_NO_TABLE_ID;
    state.table_id_counter.store(id, std::memory_order_relaxed);
  }

  // Defaults of the new row.
  row->set_number(0, id);
  row->set_number(2, 0);
  if (d->wide_ids()) {
    for (uint32_t i = 7; i <= 10; ++i) row->set_null(i);
  }
  row->set_null(5);
  row->set_text(static_cast<uint32_t>(l.type), type_text);
  if (storage_class == STORAGE_CLASS_LOCAL && !view && !temporary) {
    // On success column 3 holds the new first page, which the insert's failure path below reads in
    // order to free it. When the id was a fixed one, the store of `before` changes nothing.
    if (!cat_row_alloc_first_page(db, row)) {
      state.table_id_counter.store(before, std::memory_order_relaxed);
      return CAT_STATUS_NO_FIRST_PAGE;
    }
  } else {
    // A temporary table's row keeps no pages; its column 4 is the ON COMMIT choice (1:
    // the rows go at commit), which the loads of its definition read.
    row->set_number(3, 0);
    if (!temporary || row->number(4) != 1) row->set_number(4, 0);
  }
  // From here on only null columns are filled in, so a value supplied by the caller stays.
  if (l.index_default >= 0 && row->is_null(static_cast<uint32_t>(l.index_default))) {
    row->set_number(static_cast<uint32_t>(l.index_default), d->default_index_option);
  }
  if (l.provider_object >= 0 && row->is_null(static_cast<uint32_t>(l.provider_object))) {
    row->set_number(static_cast<uint32_t>(l.provider_object), 0);
  }
  if (l.storage_class >= 0 && row->is_null(static_cast<uint32_t>(l.storage_class))) {
    row->set_text(static_cast<uint32_t>(l.storage_class), cat_storage_class_text(storage_class));
  }
  if (d->format_version >= 20 && l.flag_text >= 0 && row->is_null(static_cast<uint32_t>(l.flag_text))) {
    row->set_text(static_cast<uint32_t>(l.flag_text), "N");
  }

  CatalogRowId row_id;
  if (cat_insert_system_row(db, &row_id, SYSTAB_TABLES, *row, true) == 0) {
    // The catalog kept nothing: the id and the first page go back.
    state.table_id_counter.store(before, std::memory_order_relaxed);
    const uint32_t first = static_cast<uint32_t>(row->number(3));
    // Views and temporary tables have 0 in column 3 and therefore no page to give back. The error
    // state is saved around the freeing so that the caller sees the insert's error and not one
    // raised by the cleanup.
    if (first != 0 && d->storage != nullptr) {
      ErrorState saved;
      err_save_state(&saved);
      d->storage->free_table_page(db, first, id);
      err_restore_state(&saved);
      err_free_saved(&saved);
    }
    return CAT_STATUS_NO_TABLE_ID;
  }
  CatalogTxn txn;
  // The record is written only once the row is in. Undo runs backwards, so a rollback reaches this
  // record before it takes the row away.
  if (cat_current_txn(&txn)) {
    txn.undo->record_table_created(static_cast<int32_t>(id));
    // Its first page is not logged: the commit checkpoints first (txn_end.h).
    if (row->number(3) != 0 && txn.txn != nullptr) txn.txn->flags |= TXN_CONN_DEFINITION_PAGES;
  }
  uint32_t status = ERR_SUCCESS;
  if (TableDef* t = cat_load_table_row(db, row_id, &status)) {
    // Whatever the cache held for this name dates from before the table existed, so it is dropped
    // and the next lookup searches again.
    if (d->name_cache != nullptr && t->name != nullptr) namecache_invalidate(namecache_bucket(d->name_cache, t->name), t->name);
    t->release();
  } else {
    // The row is there (and goes with a rollback); the definition is loaded when next asked.
    err_clear();
  }
  // Creating the procedures table takes effect in the running database at once, without waiting
  // for the next open.
  if (id == SYSTAB_PROCEDURES) {
    d->runtime_flags.fetch_or(DB_RUN_LOADING_SYSTEM, std::memory_order_relaxed);
    state.has_procedures_table = true;
  }
  // A table that needs the object-values format raises the database's format version.
  bool needs_newer_format = id == SYSTAB_OBJECT_VALUES;
  if (!needs_newer_format && creator == 0 && before > SYSTAB_OBJECT_VALUES) {
    const SystemTableLayout* values = systab_layout(SYSTAB_OBJECT_VALUES);
    // The name comes with a length, so the lengths are compared first; strncasecmp alone would
    // also accept a longer name that merely begins with the layout's.
    needs_newer_format = values != nullptr && std::strlen(values->name) == length &&
                         strncasecmp(values->name, name, length) == 0;
  }
  if (needs_newer_format) {
    const uint16_t wanted = (d->header_flags & DB_HEADER_PROPERTY_RECORD) != 0 ? DB_FORMAT_WITH_OBJECT_VALUES_ALT
                                                                               : DB_FORMAT_WITH_OBJECT_VALUES;
    // The version is only ever raised here; a database already at the wanted format or above keeps
    // its own.
    if (d->format_version < wanted) db_set_format_version(db, wanted);
  }
  *out_table_id = id;
  return ERR_SUCCESS;
}

// Returns one more than the highest of the temporary floor, the last id given out and the ids in
// the connection's list. With narrow ids, a floor below these values, a last id of 0xFFF0 and a
// listed table 0xFFF3, the answer is 0xFFF4. Both the list and the last id belong to the
// connection, so an id is unique within that list only. Returns 0 without a current database or
// list, or when no id is free.
uint32_t cat_next_temp_table_id() {
  Database* db = db_current();
  TableList* list = cat_connection_tables_if_any();
  if (db == nullptr || list == nullptr) return 0;
  DbDictionary* d = db_dictionary(db);
  const uint32_t floor = cat_temp_id_floor(d);
  const uint32_t limit = temp_limit(d);
  std::vector<uint32_t> used;
  uint32_t c = floor > list->last_temp_id ? floor : list->last_temp_id;
  for (TableDef* t = list->head; t != nullptr; t = t->next) {
    used.push_back(t->id());
    if (t->id() > c && t->id() < limit) c = t->id();
  }
  // `c` is at least the floor, so the lowest id given out is the floor plus one. Ids at or above
  // the limit were ignored in the loop.
  if (c + 1 < limit) {
    list->last_temp_id = c + 1;
    return c + 1;
  }
  // The top of the range is reached, so the gaps left by tables no longer listed are searched from
  // the bottom. An id found this way is returned together with the raised status, and last_temp_id
  // is left as it was.
  for (uint32_t id = floor + 1; id < limit; ++id) {
    bool taken = false;
    for (uint32_t u : used) taken = taken || u == id;
    if (!taken) {
      err_raise(CAT_STATUS_TEMP_IDS_USED);
      return id;
    }
  }
  err_raise(CAT_STATUS_TEMP_IDS_USED);
  return 0;
}

// Builds the definition straight from the caller's row; no SYSTAB_TABLES row is inserted here and
// the shared id counter is not touched. On failure the pending error's number is returned, or
// ERR_FATAL when none is pending, so a failure does not look like success.
uint32_t cat_create_temp_table(Database* db, CatalogRow* row, uint32_t* out_table_id) {
  DbDictionary* d = db_dictionary(db);
  const int32_t storage_class = cat_row_storage_class(db, *row);
  // Column 2 must be read before it is zeroed below.
  if (storage_class == STORAGE_CLASS_EXTERNAL) row->set_number(1, row->number(2));
  const uint32_t id = cat_next_temp_table_id();
  if (id == 0) return err_pending() ? err_current_number() : uint32_t{ERR_FATAL};
  row->set_number(0, id);
  row->set_number(2, 0);
  if (d->wide_ids()) {
    for (uint32_t i = 7; i <= 10; ++i) row->set_null(i);
  }
  row->set_null(5);
  TableDef* t = cat_table_from_temp_row(db, row, storage_class);
  if (t == nullptr) return err_pending() ? err_current_number() : uint32_t{ERR_FATAL};
  t->set_flag(TDEF_SUPPLIED_TEMP | TDEF_INDEXES_LOADED);
  cat_table_mark_loaded(t);
  t->release();
  *out_table_id = id;
  return ERR_SUCCESS;
}

// Makes an empty local temporary table with the source's columns and, if the source has one, a
// primary key over a tree of its own. Rows, other indexes and foreign keys are not copied;
// copy_other_indexes adds the other indexes. The caller receives the reference and links the table
// into a list itself, as cat_global_temp_rows does. Null on failure.
TableDef* cat_temp_copy_of_table(TableDef* source) {
  Database* db = source->database;
  DbDictionary* d = db_dictionary(db);
  const TablesColumns l = tables_columns(d);
  const uint32_t id = cat_next_temp_table_id();
  if (id == 0) return nullptr;
  CatalogRow row;
  row.set_number(0, id);
  row.set_number(1, 15);
  row.set_number(2, 0);
  row.set_number(4, 0);
  row.set_null(5);
  row.set_number(6, 0);
  if (d->wide_ids()) {
    for (uint32_t i = 7; i <= 10; ++i) row.set_null(i);
  }
  if (l.type >= 0) row.set_text(static_cast<uint32_t>(l.type), CAT_TYPE_TEXT_LOCAL_TEMP);
  if (l.storage_class >= 0) row.set_text(static_cast<uint32_t>(l.storage_class), CAT_STORAGE_TEXT_LOCAL);
  // Unlike the row of a temporary table in SYSTAB_TABLES, this one gets a real first page, because
  // the copy is what holds the connection's rows.
  if (!cat_row_alloc_first_page(db, &row)) return nullptr;
  int flag = 0;
  TableDef* t = cat_table_from_row(db, row, nullptr, TABLE_KIND_TEMP_LOCAL, &flag, STORAGE_CLASS_LOCAL);
  if (t == nullptr) return nullptr;
  // Its indexes are its own, never the catalog's. (The copied columns own their texts.)
  t->set_flag(TDEF_SUPPLIED_TEMP | TDEF_INDEXES_LOADED);
  for (const ColumnDef* c = source->columns; c != nullptr; c = c->next) {
    cat_table_link_column(t, ColumnDef::copy_bare(c, t));
  }
  t->column_count = source->column_count;
  t->nullable_count = source->nullable_count;
  // The key layout of its indexes is the source's: plans made over the source's indexes
  // read the copy's trees.
  t->index_default = source->index_default;
  cat_table_number_columns(t);
  // The source's key only decides whether the copy gets one. The root page is allocated first,
  // since the new index is made over it; if either step fails, releasing the table gives up the
  // half-built copy.
  if (IndexDef* key = cat_table_primary_index(source)) {
    const uint32_t root = d->storage != nullptr ? d->storage->allocate_index_root(db, t) : 0;
    if (root == 0 || idx_new_primary(t, root) == nullptr) {
      t->release();
      return nullptr;
    }
    (void)key;
    cat_table_build_primary_index(t);
  }
  cat_table_compute_row_width(t);
  // Marked loaded only now that the columns, the key and the row width are in place.
  t->set_flag(TDEF_LOADED);
  t->load_state = TableLoadState::Loaded;
  return t;
}

namespace {

// The definition's indexes other than its primary key and foreign keys.
bool copied_index(const IndexDef* index) { return (index->flags & IDX_FOREIGN_KEY) == 0 && !index->is_primary_key(); }

// Gives the connection's table `t` the other indexes of `global` (unique constraints and
// CREATE INDEX): their ids, keys, uniqueness and key layout, over trees of its own. Plans
// made over the definition's indexes find the table's trees by index id.
bool copy_other_indexes(TableDef* global, TableDef* t) {
  DbDictionary* d = db_dictionary(t->database);
  if (d->storage == nullptr) return false;
  // New indexes are appended behind those already there, such as the primary key, and keep the
  // definition's order.
  IndexDef** tail = &t->indexes;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (const IndexDef* source = global->indexes; source != nullptr; source = source->next) {
    if (!copied_index(source)) continue;
    IndexDef* index = idx_new(t);
    index->index_id = source->index_id;
    index->uniqueness = source->uniqueness;
    index->flags = source->flags;
    index->option_word = source->option_word;
    index->name = source->name;
    // The name is shared with the source index, so this index needs a reference of its own.
    if (index->name != nullptr) name_add_ref(index->name);
    // One missing column makes this false for good, but the loop goes on so that each key slot is
    // still filled. No root is then allocated, and the zero root page leads into the failure path
    // below.
    bool keys_found = true;
    for (uint32_t k = 0; k < source->key_count; ++k) {
      ColumnDef* c = cat_table_column_by_number(t, source->keys[k].column_number);
      keys_found = keys_found && c != nullptr;
      idx_set_key_column(index, c, k, (source->keys[k].flags & IDX_KEY_ASCENDING) != 0);
      // idx_set_key_column is told only the direction, so the source's whole flags word is copied
      // afterwards.
      index->keys[k].flags = source->keys[k].flags;
    }
    index->root_page = keys_found ? d->storage->allocate_index_root(t->database, t) : 0;
    *tail = index;  // owned by the table from here (freed with it)
    tail = &index->next;
    if (index->root_page == 0 || !d->storage->attach_index(index) || index->storage == nullptr) {
      // Keeps the more precise error of a failed storage call and records a general one only when
      // there is none.
      if (!err_pending()) err_set(ERR_FATAL);
      return false;
    }
  }
  return true;
}

// Whether the connection's table has a tree for each index the definition has now.
bool has_every_index(TableDef* global, const TableDef* t) {
  // The test runs one way. With indexes 2 and 3 in the definition and only 2 in the connection's
  // table the answer is false; an index that only the connection's table still has does not
  // matter.
  for (const IndexDef* source = global->indexes; source != nullptr; source = source->next) {
    if (!copied_index(source)) continue;
    bool found = false;
    for (const IndexDef* i = t->indexes; i != nullptr && !found; i = i->next) found = i->index_id == source->index_id;
    if (!found) return false;
  }
  return true;
}

// The connection's rows of global temporary table `id`, with a reference; null when none.
TableDef* find_global_rows(TableList* list, uint32_t id) {
  // A connection's list is its task's alone (no lock).
  for (TableDef* t = list->head; t != nullptr; t = t->next) {
    if (t->rows_of_global == id && t->has_flag(TDEF_SUPPLIED_TEMP)) {
      t->add_ref();
      return t;
    }
  }
  return nullptr;
}

}  // namespace

// Finds or makes the connection's own table for a global temporary table. The pointer returned is
// covered by the list's reference, so the caller must not release it. Null comes with an error
// recorded when there is no list, the definition has no id, the indexes changed under existing
// rows, or the copy failed.
TableDef* cat_global_temp_rows(TableDef* global) {
  TableList* list = cat_connection_tables_if_any();
  if (global == nullptr || list == nullptr || global->id() == 0) {
    err_set(ERR_OBJECT_NOT_FOUND);
    return nullptr;
  }
  // The definition's indexes must be loaded before has_every_index and copy_other_indexes walk
  // them; with an incomplete list, a missing tree would go unnoticed.
  cat_table_ensure_indexes(global);
  if (TableDef* found = find_global_rows(list, global->id())) {
    found->release();  // the list keeps it
    if (has_every_index(global, found)) return found;
    // An index was added since the table was made: an empty table is made again with it;
    // one with rows is refused rather than read through an index it does not have.
    if (found->storage != nullptr && (found->storage->live_rows != 0 || found->storage->stored_records != 0)) {
      err_set1(ERR_NOT_SUPPORTED, "a global temporary table's rows across a change of its indexes");
      return nullptr;
    }
    // The old, empty table leaves the list first; otherwise find_global_rows could meet two tables
    // for the same id. Control then goes on to make a new one.
    cat_drop_global_temp_rows(global->id());
  }
  TableDef* t = cat_temp_copy_of_table(global);
  if (t == nullptr) return nullptr;
  // This id is what find_global_rows matches on, together with the TDEF_SUPPLIED_TEMP flag the
  // copy already has. The failure path below relies on both to find the table again.
  t->rows_of_global = global->id();
  t->owner = global->owner;
  t->assign_flag(TDEF_TEMP_LAST_PAGE_ONE, global->has_flag(TDEF_TEMP_LAST_PAGE_ONE));
  // Our reference becomes the list's; a table left without one of its indexes goes again
  // (its pages with it).
  t->owning_list = list;
  t->next = list->head;
  list->head = t;
  if (!copy_other_indexes(global, t)) {
    // Dropping the table may change the error state, so the error of the failed index copy is
    // saved and put back for the caller.
    ErrorState saved;
    err_save_state(&saved);
    cat_drop_global_temp_rows(global->id());
    err_restore_state(&saved);
    err_free_saved(&saved);
    return nullptr;
  }
  return t;
}

void cat_drop_global_temp_rows(uint32_t table_id) {
  TableList* list = cat_connection_tables_if_any();
  if (list == nullptr || table_id == 0) return;
  // The reference from find_global_rows keeps the table alive while it is unloaded and is given up
  // afterwards. Nothing happens when the connection has no rows for the table.
  if (TableDef* t = find_global_rows(list, table_id)) {
    cat_table_unload(t, true);
    t->release();
  }
}

// Takes the list as an argument instead of using the current connection's. It locks nothing and
// adds no reference, so the list must not change during the walk.
bool cat_list_holds_global_rows(const TableList* list, uint32_t table_id) {
  if (list == nullptr || table_id == 0) return false;
  for (const TableDef* t = list->head; t != nullptr; t = t->next) {
    if (t->rows_of_global == table_id && t->has_flag(TDEF_SUPPLIED_TEMP)) return true;
  }
  return false;
}

// Brings the catalog up in a fixed order: the name cache, the notes of which optional system
// tables exist, the bootstrap tables, the remaining system tables, their indexes, and last the id
// counter. The return value is 1 in every case.
int cat_open_catalog(Database* db) {
  DbDictionary* d = db_dictionary(db);
  if (d->name_cache == nullptr) d->name_cache = namecache_create(db);
  CatalogStore* store = cat_store_of(db);
  d->catalog_state.has_triggers_table = store != nullptr && cat_store_table(store, SYSTAB_TRIGGERS) != nullptr;
  d->catalog_state.has_column_sets_table = store != nullptr && cat_store_table(store, SYSTAB_COLUMN_SETS) != nullptr;
  cat_build_bootstrap_tables(db);
  cat_load_system_tables(db);
  // Every loaded table's indexes; a load may add tables to the list, so start again.
  for (bool again = true; again;) {
    again = false;
    TableDef* pending = nullptr;
    // The lock covers only the search. The reference taken on the table found keeps it alive after
    // the unlock, so that its indexes can be loaded without holding the list's lock while the load
    // adds tables.
    if (d->tables.uses_lock != 0) mtx_lock_shared(&d->tables.mutex);
    for (TableDef* t = d->tables.head; t != nullptr; t = t->next) {
      if (!t->has_flag(TDEF_INDEXES_LOADED)) {
        pending = t;
        pending->add_ref();
        break;
      }
    }
    if (d->tables.uses_lock != 0) mtx_unlock(&d->tables.mutex);
    if (pending != nullptr) {
      cat_table_ensure_indexes(pending);
      // Set here whatever the call before it did, so the next pass cannot pick the same table
      // again and the loop comes to an end.
      pending->set_flag(TDEF_INDEXES_LOADED);
      pending->release();
      again = true;
    }
  }
  if (!d->has_runtime_flag(DB_RUN_COLUMNS_BY_ONE_SCAN)) {
    // With 1200 as the highest stored table id the counter becomes 1200, and the next table gets
    // 1201 if that is not below kFirstUserTableId.
    const int64_t highest = cat_max_column_value(db, SYSTAB_TABLES, 0);
    d->catalog_state.table_id_counter.store(static_cast<uint32_t>(highest), std::memory_order_relaxed);
    (void)db_load_properties_row(db);
  }
  cat_tables_mark_checkpoint_counts(db);
  return 1;
}

void cat_discard_all_tables() {
  Database* db = db_current();
  if (db == nullptr) return;
  cat_unload_all_tables(db);
}

uint32_t cat_create_dbspace_file(uint32_t n, const char* name) {
  Database* db = db_current();
  DictionaryStorage* s = db == nullptr ? nullptr : db_dictionary(db)->storage;
  if (s == nullptr) return CAT_STATUS_FILE_NOT_OPEN;
  s->create_database_file(db, n, name);
  // Success is judged by the state the file is in afterwards, not by an answer from the creating
  // call.
  return s->database_file_state(db, n) == DBFILE_STATE_OPEN ? uint32_t{ERR_SUCCESS} : CAT_STATUS_FILE_NOT_OPEN;
}

// ---- object values ----

namespace {

// A cursor of the connection's transaction on the value's row. 1 on the row, 0 none, -1
// failed (error recorded).
int position_value(TableRowAccess* c, CatalogStore* store, const char* name, int32_t first, int32_t second) {
  // The search key holds only the two numbers in columns 1 and 2. Several names can share a pair,
  // so the loop below compares column 0 itself.
  if (!cat_store_key(c, 1, first) || !cat_store_key(c, 2, second)) {
    err_set(ERR_OUT_OF_MEMORY);
    return -1;
  }
  const size_t n = std::strlen(name);
  for (;;) {
    const uint32_t at = c->fetch_next();
    if (at == 0) return 0;
    // fetch_next answers 0 at the end and 1 on a row; anything higher is an error number, recorded
    // unless an error is already pending.
    if (at > 1) {
      if (!err_pending()) err_set(at);
      return -1;
    }
    CatalogRow row;
    cat_store_row_of(store, c, &row);
    uint32_t length = 0;
    const char* text = row.text(0, &length);
    // An exact match of length and bytes, so names differing only in case are different values.
    if (text != nullptr && length == n && std::memcmp(text, name, n) == 0) return 1;
  }
}

bool keeps_values(Database* db, CatalogStore** store) {
  *store = cat_store_of(db);
  // Object values need both the database's capability and the table itself; without either, the
  // routines below answer 0 and record no error of their own.
  return db_dictionary(db)->has_capability(DB_CAP_OBJECT_VALUES) && *store != nullptr &&
         cat_store_table(*store, SYSTAB_OBJECT_VALUES) != nullptr;
}

}  // namespace

// Answers 1 when the value's row was found, and 0 for a missing row as well as for a failed
// search, so a caller who must tell them apart has to look at the pending error. The out arguments
// may be null and are written only on success.
int objval_read(Database* db, const char* name, int32_t first, int32_t second, char* text, size_t size,
                int32_t* out4, int32_t* out3) {
  CatalogStore* store = nullptr;
  if (name == nullptr || !keeps_values(db, &store)) return 0;
  TableRowAccess c(cat_store_table(store, SYSTAB_OBJECT_VALUES), nullptr, nullptr);
  if (!c.usable() || position_value(&c, store, name, first, second) != 1) return 0;
  CatalogRow row;
  cat_store_row_of(store, &c, &row);
  if (text != nullptr && size > 0) {
    uint32_t length = 0;
    const char* value = row.text(5, &length);
    // A text too long for the buffer is cut and still terminated: with a size of 4, the stored
    // text 12345 comes back as 123. A null text comes back empty.
    const size_t n = value == nullptr ? 0 : (length < size - 1 ? length : size - 1);
    if (n > 0) std::memcpy(text, value, n);
    text[n] = '\0';
  }
  if (out4 != nullptr) *out4 = static_cast<int32_t>(row.number(4));
  if (out3 != nullptr) *out3 = static_cast<int32_t>(row.number(3));
  return 1;
}

// Updates the value's row or inserts a new one. A null text, or 0xffff for a number, leaves that
// column unassigned, so an update keeps what was stored there. Answers 1 on success, else 0.
int objval_write(Database* db, bool may_update, const char* name, int32_t first, int32_t second, const char* text,
                 int32_t number4, int32_t number3) {
  CatalogStore* store = nullptr;
  if (name == nullptr || !keeps_values(db, &store)) return 0;
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return 0;
  CatalogChangeScope scope(txn);
  TableRowAccess c(cat_store_table(store, SYSTAB_OBJECT_VALUES), txn.undo, txn.txn);
  if (!c.usable()) return 0;
  const int found = position_value(&c, store, name, first, second);
  if (found < 0) return 0;
  // A row that already exists is left alone and 0 is returned without an error being recorded.
  if (found == 1 && !may_update) return 0;
  bool ok = true;
  auto number = [](int64_t v) { return CatalogCell{false, v, nullptr, 0}; };
  // The name and the two numbers are assigned only for a new row; an update was found by them and
  // leaves them as they are.
  if (found == 0) {
    CatalogCell key{false, 0, name, static_cast<uint32_t>(std::strlen(name))};
    ok = cat_store_assign_cell(&c, 0, key) && cat_store_assign_cell(&c, 1, number(first)) &&
         cat_store_assign_cell(&c, 2, number(second));
  }
  if (ok && text != nullptr) {
    ok = cat_store_assign_cell(&c, 5, CatalogCell{false, 0, text, static_cast<uint32_t>(std::strlen(text))});
  }
  if (ok && number4 != 0xffff) ok = cat_store_assign_cell(&c, 4, number(number4));
  if (ok && number3 != 0xffff) ok = cat_store_assign_cell(&c, 3, number(number3));
  if (!ok) {
    err_set(ERR_OUT_OF_MEMORY);
    return 0;
  }
  const uint32_t status = found == 1 ? c.update() : c.insert();
  if (status != STAB_OK && !err_pending()) err_set(status);
  return err_pending() ? 0 : 1;
}

// Deletes the row under the current transaction, so it needs one. A value that does not exist also
// answers 0, without an error of its own.
int objval_delete(Database* db, const char* name, int32_t first, int32_t second) {
  CatalogStore* store = nullptr;
  if (name == nullptr || !keeps_values(db, &store)) return 0;
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return 0;
  CatalogChangeScope scope(txn);
  TableRowAccess c(cat_store_table(store, SYSTAB_OBJECT_VALUES), txn.undo, txn.txn);
  if (!c.usable() || position_value(&c, store, name, first, second) != 1) return 0;
  const uint32_t status = c.remove();
  if (status != STAB_OK && !err_pending()) err_set(status);
  return err_pending() ? 0 : 1;
}

// Reads a value that must be a whole decimal number: 12x, an empty text or a number outside the
// range of long long answers 0 and leaves `out` untouched.
int objval_read_int(Database* db, const char* name, int32_t first, int32_t second, int64_t* out) {
  char text[32];
  if (objval_read(db, name, first, second, text, sizeof text, nullptr, nullptr) == 0) return 0;
  if (text[0] == '\0') return 0;
  // strtoll reports overflow only through errno and does not clear it on success, so an older
  // error would otherwise make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0) return 0;
  *out = v;
  return 1;
}

int objval_write_int(Database* db, const char* name, int32_t first, int32_t second, int64_t value) {
  char text[32];
  // The longest 64-bit number takes 20 characters with its sign, so it fits the buffer with its
  // terminator, and also the equal buffer objval_read_int reads into.
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  // Passing 0xffff twice leaves columns 3 and 4 alone, so only the text changes when the row
  // already exists.
  return objval_write(db, true, name, first, second, text, 0xffff, 0xffff);
}
