/*
 * Routes table-cursor calls to whichever implementation is installed, and to a static base-class
 * object while there is none. The tcur_* routines at the end look the implementation up on each
 * call and pass their arguments on unchanged. The planned_* members have no such routines here, so
 * callers reach them through tcur_services(). The base members ignore their arguments, which is
 * why they can take a null cursor.
 */
#include "values/table_cursor_services.h"

#include <atomic>

#include "runtime/error_codes.h"
#include "runtime/service_unavailable.h"

namespace {
TableCursorServices g_table_cursor_unavailable;
// Atomic because it may be read from several threads. The release store pairs with the acquire
// load in tcur_services(), so a thread that sees the new pointer also sees the object's
// construction completed before the store.
std::atomic<TableCursorServices*> g_table_cursor_services{nullptr};
}  // namespace

void tcur_set_services(TableCursorServices* services) { g_table_cursor_services.store(services, std::memory_order_release); }
TableCursorServices* tcur_services() {
  // Loaded once into a local, so the null test and the returned pointer come from the same read
  // even if the pointer changes in between.
  TableCursorServices* s = g_table_cursor_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_table_cursor_unavailable;
}

TableCursor* TableCursorServices::open_system_table(void*, int, void*, int) {
  service_unavailable("tcur_sys_open");
  return nullptr;
}
void TableCursorServices::key_int(TableCursor*, int, int32_t) { service_unavailable("tcur_sys_key_int"); }
// The 0 also means that no row was fetched, so a fetch loop simply ends; only the recorded error
// tells a missing service from an empty result.
int TableCursorServices::fetch(TableCursor*, int) {
  service_unavailable("tcur_sys_fetch");
  return 0;
}
ExprNode* TableCursorServices::column_node(TableCursor*, int) {
  service_unavailable("tcur_sys_column_node");
  return nullptr;
}
void TableCursorServices::release(TableCursor*) { service_unavailable("tcur_sys_release"); }
CatalogRead* TableCursorServices::open_catalog(Database*, uint32_t) {
  service_unavailable("tcur_open_catalog");
  return nullptr;
}
void TableCursorServices::key_value(CatalogRead*, uint32_t, int64_t) { service_unavailable("tcur_key_value"); }
int TableCursorServices::fetch_row(CatalogRead*, CatalogRow*, CatalogRowId*) {
  service_unavailable("tcur_fetch_row");
  return 0;
}
int TableCursorServices::fetch_at(CatalogRead*, CatalogRowId, CatalogRow*) {
  service_unavailable("tcur_fetch_at");
  return 0;
}
void TableCursorServices::close(CatalogRead*) { service_unavailable("tcur_close"); }
// Records no error, unlike the other base members, so a caller can test for the planned cursor
// before using it.
bool TableCursorServices::planned_available() { return false; }
TableCursor* TableCursorServices::planned_open(Database*, uint32_t) {
  service_unavailable("planned table cursor");
  return nullptr;
}
void TableCursorServices::planned_all_columns(TableCursor*) { service_unavailable("planned table cursor"); }
void TableCursorServices::planned_key(TableCursor*, uint32_t, int64_t) { service_unavailable("planned table cursor"); }
void TableCursorServices::planned_order_by(TableCursor*, uint32_t, bool) { service_unavailable("planned table cursor"); }
void TableCursorServices::planned_row_limit(TableCursor*, uint32_t) { service_unavailable("planned table cursor"); }
int TableCursorServices::planned_fetch(TableCursor*, int) {
  service_unavailable("planned table cursor");
  return 0;
}
ExprNode* TableCursorServices::planned_value(TableCursor*, uint32_t) {
  service_unavailable("planned table cursor");
  return nullptr;
}
int TableCursorServices::planned_row_id(TableCursor*, CatalogRowId*) {
  service_unavailable("planned table cursor");
  return 0;
}
// A count of 0 also fits a delete that matched no rows, so the recorded error has to be checked to
// tell them apart.
uint64_t TableCursorServices::planned_delete_rows(TableCursor*) {
  service_unavailable("planned table cursor");
  return 0;
}
void TableCursorServices::planned_release(TableCursor*) { service_unavailable("planned table cursor"); }
void TableCursorServices::planned_key_text(TableCursor*, uint32_t, const char*) {
  service_unavailable("planned table cursor");
}
void TableCursorServices::planned_set_text(TableCursor*, uint32_t, const char*) {
  service_unavailable("planned table cursor");
}
void TableCursorServices::planned_set_int(TableCursor*, uint32_t, int32_t) {
  service_unavailable("planned table cursor");
}
void TableCursorServices::planned_set_null(TableCursor*, uint32_t) { service_unavailable("planned table cursor"); }
// Returns an error code because 0 means success for the update and the insert.
uint32_t TableCursorServices::planned_update_current(TableCursor*) {
  service_unavailable("planned table cursor");
  return ERR_FATAL;
}
uint32_t TableCursorServices::planned_insert(TableCursor*) {
  service_unavailable("planned table cursor");
  return ERR_FATAL;
}

// A cursor is passed to the implementation installed at the time of each call, not to the one that
// opened it. Replacing the implementation while cursors are open would therefore hand them to an
// object that did not create them.
TableCursor* tcur_sys_open(void* statement, int table, void* plan, int flags) {
  return tcur_services()->open_system_table(statement, table, plan, flags);
}
void tcur_sys_key_int(TableCursor* cursor, int column, int32_t value) { tcur_services()->key_int(cursor, column, value); }
int tcur_sys_fetch(TableCursor* cursor, int mode) { return tcur_services()->fetch(cursor, mode); }
ExprNode* tcur_sys_column_node(TableCursor* cursor, int column) { return tcur_services()->column_node(cursor, column); }
void tcur_sys_release(TableCursor* cursor) { tcur_services()->release(cursor); }
CatalogRead* tcur_open_catalog(Database* db, uint32_t table) { return tcur_services()->open_catalog(db, table); }
void tcur_key_value(CatalogRead* cursor, uint32_t column, int64_t value) {
  tcur_services()->key_value(cursor, column, value);
}
int tcur_fetch_row(CatalogRead* cursor, CatalogRow* row, CatalogRowId* row_id) {
  return tcur_services()->fetch_row(cursor, row, row_id);
}
// The row id is an input here and comes before the row, whereas tcur_fetch_row takes the row first
// and fills in the id.
int tcur_fetch_at(CatalogRead* cursor, CatalogRowId row_id, CatalogRow* row) {
  return tcur_services()->fetch_at(cursor, row_id, row);
}
void tcur_close(CatalogRead* cursor) { tcur_services()->close(cursor); }
