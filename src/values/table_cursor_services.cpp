#include "values/table_cursor_services.h"

#include "runtime/service_unavailable.h"

namespace {
TableCursorServices g_unavailable;
TableCursorServices* g_services = nullptr;
}  // namespace

void tcur_set_services(TableCursorServices* services) { g_services = services; }
TableCursorServices* tcur_services() { return g_services != nullptr ? g_services : &g_unavailable; }

TableCursor* TableCursorServices::open_system_table(void*, int, void*, int) {
  service_unavailable("tcur_open_system_table");
  return nullptr;
}
void TableCursorServices::key_int(TableCursor*, int, int32_t) { service_unavailable("tcur_key_int"); }
int TableCursorServices::fetch(TableCursor*, int) {
  service_unavailable("tcur_fetch");
  return 0;
}
ExprNode* TableCursorServices::column_node(TableCursor*, int) {
  service_unavailable("tcur_column_node");
  return nullptr;
}
void TableCursorServices::release(TableCursor*) { service_unavailable("tcur_release"); }

TableCursor* tcur_open_system_table(void* statement, int table, void* plan, int flags) {
  return tcur_services()->open_system_table(statement, table, plan, flags);
}
void tcur_key_int(TableCursor* cursor, int column, int32_t value) { tcur_services()->key_int(cursor, column, value); }
int tcur_fetch(TableCursor* cursor, int mode) { return tcur_services()->fetch(cursor, mode); }
ExprNode* tcur_column_node(TableCursor* cursor, int column) { return tcur_services()->column_node(cursor, column); }
void tcur_release(TableCursor* cursor) { tcur_services()->release(cursor); }
