// Catalog utility routines: see catalog_utils.h.
#include "catalog/catalog_utils.h"

#include <cstdio>
#include <new>

#include "catalog/catalog_row.h"
#include "catalog/catalog_store.h"
#include "catalog/system_table_open.h"
#include "catalog/system_tables.h"
#include "catalog/table_cursor.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/queue_lock.h"

namespace {
int64_t cat_stream_refused(uint32_t table) {
  char text[48];
  std::snprintf(text, sizeof text, "internal check %u: table %u", CAT_CHECK_STREAM_NO_TABLE, table);
  err_clear();
  err_set1(ERR_FATAL, text);
  return -1;
}
}  // namespace

int64_t cat_stream_rows(Database* db, uint32_t table, CatRowConsumer* consumer) {
  // The table must have a definition: a stored system table of the catalog, or an
  // installed system definition.
  CatalogStore* store = cat_store_of(db);
  const bool defined = (store != nullptr && cat_store_table(store, table) != nullptr) ||
                       (table >= 1 && table <= 7 && cat_system_table_def(db, table) != nullptr);
  if (!defined) return cat_stream_refused(table);
  CatalogCursor cursor(db, table);
  if (!cursor) return cat_stream_refused(table);
  int64_t n = 0;
  CatalogRow row;
  CatalogRowId position;
  while (tcur_fetch_row(cursor.get(), &row, &position) != 0) {
    ++n;
    if (!consumer->row(row, position)) break;
  }
  return err_pending() ? -1 : n;
}

// ---- Column maps ---------------------------------------------------------------------------------

namespace {

// Fills the map under the definition's load lock.
bool fill_map_locked(TableDef* table, const SystemTableLayout* layout) {
  const uint32_t count = static_cast<uint32_t>(layout->column_count);
  if (table->column_map == nullptr || table->column_map_count != count) {
    auto* map = new (std::nothrow) ColumnDef*[count]();
    if (map == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
    delete[] table->column_map;
    table->column_map = map;
    table->column_map_count = count;
  }
  for (uint32_t i = 0; i < count; ++i) table->column_map[i] = cat_table_column_by_name(table, layout->columns[i].name);
  return true;
}

}  // namespace

bool cat_fill_column_map(TableDef* table, uint32_t table_id) {
  const SystemTableLayout* layout = systab_layout(table_id);
  if (table == nullptr || layout == nullptr) return false;
  lock_acquire(&table->load_lock);
  const bool ok = fill_map_locked(table, layout);
  lock_release(&table->load_lock);
  return ok;
}

ColumnDef* const* cat_column_map(TableDef* table, uint32_t* count) {
  *count = 0;
  const SystemTableLayout* layout = table != nullptr ? systab_layout(table->id()) : nullptr;
  if (layout == nullptr) return nullptr;
  lock_acquire(&table->load_lock);
  const bool ok = table->column_map != nullptr || fill_map_locked(table, layout);
  ColumnDef* const* map = ok ? table->column_map : nullptr;
  if (ok) *count = table->column_map_count;
  lock_release(&table->load_lock);
  return map;
}
