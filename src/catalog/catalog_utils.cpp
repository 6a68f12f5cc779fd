// Catalog utility routines: see catalog_utils.h.
#include "catalog/catalog_utils.h"

#include <strings.h>

#include <cstdio>
#include <new>
#include <vector>

#include "catalog/catalog_row.h"
#include "catalog/catalog_store.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/system_table_open.h"
#include "catalog/table_row_access.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/queue_lock.h"
#include "runtime/service_unavailable.h"
#include "txn/log_writer.h"

namespace {
// Common failure exit of cat_stream_rows. It clears any error the failed attempt recorded, so the
// caller sees the internal check with the table number instead, and returns the -1 that the stream
// passes on.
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
  // The range test runs before cat_system_table_def, so that lookup is asked only for ids 1 to 7.
  // An id of 9 that the store does not hold is refused without it.
  const bool defined = (store != nullptr && cat_store_table(store, table) != nullptr) ||
                       (table >= 1 && table <= 7 && cat_system_table_def(db, table) != nullptr);
  if (!defined) return cat_stream_refused(table);
  CatalogCursor cursor(db, table);
  if (!cursor) return cat_stream_refused(table);
  int64_t n = 0;
  CatalogRow row;
  CatalogRowId position;
  while (tcur_fetch_row(cursor.get(), &row, &position) != 0) {
    // Counted before the consumer decides, so the row that stops the stream is included: a
    // consumer answering false on its third row gives 3.
    ++n;
    if (!consumer->row(row, position)) break;
  }
  // A fetch result of 0 ends the loop both at the last row and on a failure; only the pending
  // error tells them apart. An error left pending by the consumer also turns the count into -1.
  return err_pending() ? -1 : n;
}

// ---- Column maps ---------------------------------------------------------------------------------

namespace {

// Fills the map under the definition's load lock.
bool fill_map_locked(TableDef* table, const SystemTableLayout* layout) {
  const uint32_t count = static_cast<uint32_t>(layout->column_count);
  // The array is reused while its size matches the layout. Otherwise the new one is allocated
  // before the old one is deleted, so running out of memory leaves the previous map and its count
  // intact.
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
  // Every entry is looked up again even in a reused array, because the columns may have been
  // replaced since the last fill and the old pointers would then be stale.
  for (uint32_t i = 0; i < count; ++i) table->column_map[i] = cat_table_column_by_name(table, layout->columns[i].name);
  return true;
}

}  // namespace

// Refills unconditionally, where cat_column_map fills only when no map exists. Code that changes a
// table's columns therefore has to come through here to renew the entries.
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
  // The test and the fill happen under one hold of the load lock, so two tasks asking for the
  // first time cannot both build the map.
  const bool ok = table->column_map != nullptr || fill_map_locked(table, layout);
  ColumnDef* const* map = ok ? table->column_map : nullptr;
  if (ok) *count = table->column_map_count;
  lock_release(&table->load_lock);
  return map;
}

// ---- Synchronisation rows ------------------------------------------------------------------------

namespace {

// Formats whose databases keep no synchronisation rows.
bool sync_format(Database* db) {
  // True for formats that do keep the rows: 41 to 999, and 1007 upwards. Format 40 and format 1003
  // both give false.
  const uint16_t format = db_dictionary(db)->format_version;
  return !(format <= 40 || (format >= 1000 && format <= 1006));
}

// Whether the database has table 49 (made by its definitions); no error is left behind.
bool has_table_49(Database* db) {
  uint32_t status = 0;
  TableDef* t = cat_table_load(db, SYSTAB_COLUMN_SET_TARGETS, &status);
  if (t == nullptr) return false;
  t->release();
  return true;
}

// A planned cursor over table 49's rows (every column delivered), or null with the error.
TableCursor* open_table_49(Database* db) {
  TableCursorServices* s = tcur_services();
  TableCursor* c = s->planned_open(db, SYSTAB_COLUMN_SET_TARGETS);
  if (c != nullptr) s->planned_all_columns(c);
  return c;
}

// Gives the keyword's index in CAT_SYNC_KEYWORDS plus one, so 0 is free to mean a null or unknown
// keyword. cat_sync_setting branches on these numbers, which ties its cases to the order of that
// table.
int keyword_number(const char* keyword) {
  if (keyword == nullptr) return 0;
  for (int k = 0; k < 4; ++k) {
    if (strcasecmp(keyword, CAT_SYNC_KEYWORDS[k]) == 0) return k + 1;
  }
  return 0;
}

}  // namespace

bool cat_sync_position_text(Database* db, char* out, size_t size) {
  LogWriter* log = db != nullptr ? db_log_writer(db) : nullptr;
  // The buffer needs room for the full digit count and the terminator; a shorter one is refused
  // before anything is written.
  if (log == nullptr || size < static_cast<size_t>(CAT_SYNC_POSITION_DIGITS) + 1) return false;
  // Zero padding to a fixed width makes positions of that width sort as text in the same order as
  // their numbers.
  std::snprintf(out, size, "%0*llu", CAT_SYNC_POSITION_DIGITS,
                static_cast<unsigned long long>(log->log_durable_position()));
  return true;
}

int cat_sync_setting(Database* db, int64_t key, const char* key_text, const char* keyword, const char* value) {
  if (db == nullptr || !sync_format(db)) return 0;
  const int k = keyword_number(keyword);
  if (k == 0) return 0;
  // Decided before table 49 is looked for, so this keyword answers -1 even in a database without
  // that table.
  if (k == 1) {
    service_unavailable("log writer settings");
    return -1;
  }
  if (!has_table_49(db)) return 0;
  char position[CAT_SYNC_POSITION_DIGITS + 1];
  const char* text = value;
  if (k == 3) {
    if (!cat_sync_position_text(db, position, sizeof position)) {
      service_unavailable("the log's position");
      return -1;
    }
    text = position;
  }
  TableCursorServices* s = tcur_services();
  TableCursor* c = open_table_49(db);
  if (c == nullptr) return -1;
  s->planned_key(c, SYNC_COL_ENTRY, key);
  // The second key narrows the search only when given; without it, the first row fetched for the
  // entry is the one changed.
  if (key_text != nullptr) s->planned_key_text(c, SYNC_COL_KEY_TEXT, key_text);
  int result = 0;
  if (s->planned_fetch(c, 1) != 0) {
    // Keywords 2 and 3 share the sent column and differ only in where the text comes from. A null
    // value for keyword 2 or 4 stores NULL.
    const uint32_t column = k == 4 ? SYNC_COL_CONFIRMED : SYNC_COL_SENT;
    if (text == nullptr) s->planned_set_null(c, column);
    else s->planned_set_text(c, column, text);
    result = s->planned_update_current(c) == 0 && !err_pending() ? 1 : -1;
  } else if (err_pending()) {
    // No row and no error leaves the result at 0; a failed fetch becomes -1. Both paths still
    // reach the release below.
    result = -1;
  }
  s->planned_release(c);
  return result;
}

void cat_init_sync_row(Database* db, TableCursor* cursor) {
  TableCursorServices* s = tcur_services();
  for (uint32_t column : SYNC_COL_COUNTERS) s->planned_set_int(cursor, column, 0);
  for (uint32_t column : SYNC_COL_STATE_TEXTS) s->planned_set_text(cursor, column, CAT_SYNC_STATE_NEW);
  char position[CAT_SYNC_POSITION_DIGITS + 1];
  // Without a log there is no position to start from, so both position columns become NULL rather
  // than taking the unfilled buffer.
  const bool logged = cat_sync_position_text(db, position, sizeof position);
  for (uint32_t column : {SYNC_COL_CONFIRMED, SYNC_COL_RESEND}) {
    if (logged) s->planned_set_text(cursor, column, position);
    else s->planned_set_null(cursor, column);
  }
  for (uint32_t column : SYNC_COL_NULLS) s->planned_set_null(cursor, column);
}

// Works in two passes: it collects the table's column set numbers, then probes table 49 once per
// set. The first published entry found settles the answer as 0.
int cat_table_sync_free(Database* db, uint32_t table_id) {
  if (db == nullptr || !sync_format(db)) return 1;
  if (db->state.load(std::memory_order_acquire) == DBSTATE_OPENING) return 1;
  if (!has_table_49(db)) return 1;
  // The table's column sets (SYSTAB_COLUMN_SETS: set number, table id).
  std::vector<int64_t> sets;
  {
    // The inner block closes this cursor before the first cursor on table 49 is opened; only the
    // set numbers outlive it.
    CatalogCursor c(db, SYSTAB_COLUMN_SETS);
    if (!c) return err_pending() ? -1 : 1;
    tcur_key_value(c.get(), 1, table_id);
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(c.get(), &row, &at) != 0) sets.push_back(row.number(0));
    if (err_pending()) return -1;
  }
  TableCursorServices* s = tcur_services();
  for (int64_t set : sets) {
    TableCursor* c = open_table_49(db);
    if (c == nullptr) return -1;
    s->planned_key(c, SYNC_COL_ENTRY, set);
    s->planned_key_text(c, SYNC_COL_KIND, CAT_SYNC_KIND_PUBLISHED);
    const int found = s->planned_fetch(c, 1);
    // Released before the results are examined, so neither early return below can leave the cursor
    // open.
    s->planned_release(c);
    // Tested before the fetch result, so that a failed read is not taken for a set without a
    // published entry.
    if (err_pending()) return -1;
    if (found != 0) return 0;
  }
  return 1;
}
