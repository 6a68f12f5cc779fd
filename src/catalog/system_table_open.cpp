// System-table definitions at database open (see system_table_open.h).
#include "catalog/system_table_open.h"

#include <cstring>

#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "runtime/error_state.h"
#include "runtime/names.h"

namespace {

// The most columns the one-scan form reads for the system tables.
constexpr uint32_t kSystemColumnLimit = 77;

// The position depends on the database's capabilities, and a negative result means its catalog
// format lacks the column. Check for that before casting to unsigned, as bootstrap_row does for
// storage_class.
int at(const DbDictionary* d, const char* name) { return systab_column_position(SYSTAB_TABLES, name, d->capabilities); }

// A SYSTAB_TABLES row of a system table from the registry and the store's figures.
void bootstrap_row(Database* db, uint32_t id, CatalogRow* row) {
  DbDictionary* d = db_dictionary(db);
  *row = CatalogRow{};
  row->set_number(0, id);
  row->set_number(1, 0);
  TableStorageFigures f;
  CatalogStore* store = cat_store_of(db);
  // Without a store, a stored table or attached storage, the figures keep the defaults of
  // TableStorageFigures, so a row is still produced.
  StoredTableRef* ref = store != nullptr ? cat_store_table(store, id) : nullptr;
  if (ref != nullptr && d->storage != nullptr) f = d->storage->storage_figures(ref->storage);
  row->set_number(2, f.row_count);
  row->set_number(3, f.primary_first);
  row->set_number(4, f.primary_last);
  row->set_number(5, 0);
  row->set_number(6, 0);
  // Cells 7 to 10 are filled only with wide ids. The number cells here sit at fixed positions,
  // while the text cells below are found by name because their place varies with the capabilities.
  if (d->wide_ids()) {
    row->set_number(7, f.overflow_first);
    row->set_number(8, f.overflow_last);
    row->set_number(9, f.primary_pages);
    row->set_number(10, f.overflow_pages);
  }
  row->set_text(static_cast<uint32_t>(at(d, "table_name")), systab_layout(id)->name);
  row->set_text(static_cast<uint32_t>(at(d, "table_type")), CAT_TYPE_TEXT_BASE);
  if (at(d, "storage_class") >= 0) row->set_text(static_cast<uint32_t>(at(d, "storage_class")), CAT_STORAGE_TEXT_LOCAL);
  // The system tables' rows carry no index default: their indexes have a fixed option word
  // (IDX_SYSTEM_OPTION_WORD), so the database's default is not theirs.
}

// Call this only once the definition has all its columns: the numbering, the primary index and the
// row width are all worked out from the complete set. A table without a primary index skips that
// step.
void finish_columns(TableDef* t) {
  cat_table_number_columns(t);
  if (cat_table_primary_index(t) != nullptr) cat_table_build_primary_index(t);
  cat_table_compute_row_width(t);
}

void add_registry_columns(TableDef* t, uint32_t id) {
  DbDictionary* d = db_dictionary(t->database);
  const SystemTableLayout* l = systab_layout(id);
  const uint32_t keys = systab_key_column_count(id);
  for (size_t i = 0; i < l->column_count; ++i) {
    CatalogRow row;
    // A false result skips the registry column, so the definition takes only the columns this
    // database's capabilities give it.
    if (cat_system_column_row(id, static_cast<uint32_t>(i), d->capabilities, keys, &row)) col_from_columns_row(t, row, 0);
  }
}

}  // namespace

// The pointer is borrowed: no reference is taken, so the caller must not release it. An id beyond
// the cache gives null, as does a slot not yet filled.
TableDef* cat_system_table_def(Database* db, uint32_t n) {
  DbDictionary* d = db_dictionary(db);
  return n < SYSTAB_CACHED_STORAGE_COUNT ? d->system_defs[n] : nullptr;
}

// The cache holds its own reference to each installed definition, and the caller keeps and
// releases its own. A table with an id beyond the cache is ignored.
void cat_install_system_table(Database* db, TableDef* t) {
  DbDictionary* d = db_dictionary(db);
  const uint32_t id = t->id();
  if (id >= SYSTAB_CACHED_STORAGE_COUNT) return;
  if (d->system_defs[id] != nullptr && d->system_defs[id] != t) {
    TableDef* old = d->system_defs[id];
    old->clear_flag(TDEF_SYSTEM_DEF);
    old->release();
  }
  // Installing the same definition twice must not take a second reference, since replacing it
  // later drops just one.
  if (d->system_defs[id] == t) return;
  t->set_flag(TDEF_SYSTEM_DEF);
  t->add_ref();
  d->system_defs[id] = t;
}

// Makes provisional definitions from the built-in registry, so that the system tables are
// described before any of their own rows are read. cat_load_system_tables later replaces them in
// the cache. A failure stops the loop, leaving the remaining ids uninstalled.
void cat_build_bootstrap_tables(Database* db) {
  for (uint32_t id = SYSTAB_TABLES; id <= SYSTAB_FILES; ++id) {
    CatalogRow row;
    bootstrap_row(db, id, &row);
    int flag = 0;
    // Outside every list: the real rows' definitions join the database's list later.
    TableDef* t = cat_table_from_row(db, row, nullptr, TABLE_KIND_BASE, &flag, STORAGE_CLASS_LOCAL);
    if (t == nullptr) return;
    const char* name = systab_layout(id)->name;
    t->name = name_table_intern(db_name_table(db), name, std::strlen(name));
    add_registry_columns(t, id);
    finish_columns(t);
    t->set_flag(TDEF_LOADED | TDEF_INDEXES_LOADED);
    t->load_state = TableLoadState::Loaded;
    cat_install_system_table(db, t);
    // Drops the builder's reference; the one taken by cat_install_system_table keeps the
    // definition alive.
    t->release();
  }
}

void cat_load_system_columns(Database* db) {
  DbDictionary* d = db_dictionary(db);
  if (d->has_runtime_flag(DB_RUN_COLUMNS_BY_ONE_SCAN)) {
    CatalogCursor c(db, SYSTAB_COLUMNS);
    if (!c) return;
    CatalogRow row;
    CatalogRowId row_id;
    uint32_t added = 0;
    // The limit counts columns added, not rows read: a row of an uncached or unloaded table is
    // passed over without using up any of the 77.
    while (added < kSystemColumnLimit && tcur_fetch_row(c.get(), &row, &row_id) != 0) {
      const uint32_t id = cat_value_id(d, row.number(0), true);
      if (id >= SYSTAB_CACHED_STORAGE_COUNT) continue;
      TableDef* t = cat_find_loaded_table(&d->tables, id);
      if (t == nullptr) continue;
      col_from_columns_row(t, row, 0);
      t->release();
      ++added;
    }
  } else {
    // Table 2's two placeholder key columns stand until its first real row is read.
    TableDef* columns = cat_find_loaded_table(&d->tables, SYSTAB_COLUMNS);
    if (columns != nullptr && columns->columns == nullptr) {
      const int id_type = d->wide_ids() ? TYPE_UNSIGNED_INT : TYPE_SMALLINT;
      cat_table_add_column(columns, 1, CAT_PLACEHOLDER_COLUMN_NAMES[0], id_type, 4, 0, false);
      cat_table_add_column(columns, 2, CAT_PLACEHOLDER_COLUMN_NAMES[1], id_type, 4, 0, false);
      cat_table_number_columns(columns);
    }
    // True whenever table 2 is loaded, even if it already had columns, so its first stored row
    // replaces whatever stands there.
    bool placeholders = columns != nullptr;
    for (uint32_t id = SYSTAB_TABLES; id < SYSTAB_CACHED_STORAGE_COUNT; ++id) {
      TableDef* t = cat_find_loaded_table(&d->tables, id);
      if (t == nullptr) continue;
      CatalogCursor c(db, SYSTAB_COLUMNS);
      if (c) {
        tcur_key_value(c.get(), 0, id);
        CatalogRow row;
        CatalogRowId row_id;
        while (tcur_fetch_row(c.get(), &row, &row_id) != 0) {
          // Clearing must come before the first real column is added, or the placeholders would
          // stay in front of it. The flag then drops, so table 2's second and later rows simply
          // append.
          if (id == SYSTAB_COLUMNS && placeholders) {
            cat_table_free_columns(t);
            t->column_count = 0;
            t->nullable_count = 0;
            placeholders = false;
          }
          col_from_columns_row(t, row, 0);
        }
      }
      t->release();
    }
    if (columns != nullptr) {
      // Still set here means no stored row of table 2 was read; the placeholders go, so they are
      // never numbered as real columns below.
      if (placeholders) {
        cat_table_free_columns(columns);
        columns->column_count = 0;
        columns->nullable_count = 0;
      }
      columns->release();
    }
  }
  // A separate pass, because the one-scan form takes rows in whatever order the cursor gives them,
  // and a table is complete only when the scan ends.
  for (uint32_t id = SYSTAB_TABLES; id < SYSTAB_CACHED_STORAGE_COUNT; ++id) {
    TableDef* t = cat_find_loaded_table(&d->tables, id);
    if (t == nullptr) continue;
    finish_columns(t);
    t->release();
  }
}

// Returns the last definition installed, without a reference for the caller, or null when loading
// fails or nothing was loaded.
TableDef* cat_load_system_tables(Database* db) {
  DbDictionary* d = db_dictionary(db);
  d->catalog_state.word0 = 0;
  d->runtime_flags.fetch_or(DB_RUN_LOADING_SYSTEM, std::memory_order_relaxed);
  uint32_t found = 0;
  {
    CatalogCursor c(db, SYSTAB_TABLES);
    if (!c) return nullptr;
    CatalogRow row;
    CatalogRowId row_id;
    while (found < SYSTAB_FILES && tcur_fetch_row(c.get(), &row, &row_id) != 0) {
      const uint32_t id = cat_value_id(d, row.number(0), true);
      if (id >= SYSTAB_CACHED_STORAGE_COUNT) continue;
      int flag = 0;
      uint32_t status = 0;
      TableDef* t = cat_table_from_tables_row(db, &row, &flag, STORAGE_CLASS_LOCAL, &status);
      if (t == nullptr) return nullptr;
      if (flag == 0) {
        t->row_id = row_id;
        t->set_flag(TDEF_INDEXES_LOADED);
        cat_table_mark_loaded(t);
      }
      t->release();
      ++found;
      // Set as soon as this table's own definition exists, while the remaining rows are still
      // being read.
      if (id == SYSTAB_TABLES) d->runtime_flags.fetch_or(DB_RUN_CATALOG_READABLE, std::memory_order_relaxed);
    }
  }
  if (d->format_version >= 32) {
    d->runtime_flags.fetch_or(DB_RUN_FORMAT_32, std::memory_order_relaxed);
  } else {
    d->runtime_flags.fetch_and(~DB_RUN_FORMAT_32, std::memory_order_relaxed);
  }
  // Must follow the row scan above: column rows are attached only to definitions already in the
  // database's list.
  cat_load_system_columns(db);
  if (d->tables.head == nullptr) return nullptr;
  TableDef* last = nullptr;
  for (uint32_t id = SYSTAB_TABLES; id <= SYSTAB_FILES; ++id) {
    TableDef* t = cat_get_table(id, LK_MODE_NONE);
    // An id that cannot be obtained keeps whatever definition the cache already holds for it.
    if (t == nullptr) continue;
    cat_install_system_table(db, t);
    last = t;
    t->release();
  }
  d->runtime_flags.fetch_and(~DB_RUN_LOADING_SYSTEM, std::memory_order_relaxed);
  // Raised last, after the cache has been filled and the loading flag cleared.
  d->runtime_flags.fetch_or(DB_RUN_SYSTEM_DEFS_COMPLETE, std::memory_order_relaxed);
  return last;
}
