// Catalog utility routines: see catalog_utils.h.
#include "catalog/catalog_utils.h"

#include <cstdio>

#include "catalog/catalog_row.h"
#include "catalog/catalog_store.h"
#include "catalog/system_table_open.h"
#include "catalog/table_row_access.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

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
