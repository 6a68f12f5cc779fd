// The dictionary's catalog reads over the installed cursor service.
#include "catalog/table_cursor.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
// Forwards catalog cursor calls to one process-wide service through an atomic pointer. Each call
// loads the pointer anew and checks it for null, so a cursor must be fetched from and closed under
// the service that opened it.
std::atomic<TableCursorService*> g_cursor_service{nullptr};
}  // namespace

// The release store pairs with the acquire load in tcur_service, so a task that sees the pointer
// also sees the service fully built. The previous service is not deleted.
void tcur_set_service(TableCursorService* service) {
  g_cursor_service.store(service, std::memory_order_release);
}
TableCursorService* tcur_service() { return g_cursor_service.load(std::memory_order_acquire); }

TableCursor* tcur_open_catalog(Database* db, uint32_t table) {
  TableCursorService* s = tcur_service();
  if (s == nullptr) {
    service_unavailable("tcur_open_catalog");
    return nullptr;
  }
  return s->open_system_table(db, table);
}

void tcur_key_value(TableCursor* cursor, uint32_t column, int64_t value) {
  TableCursorService* s = tcur_service();
  if (s == nullptr) {
    service_unavailable("tcur_key_value");
    return;
  }
  s->key_int(cursor, column, value);
}

// A 0 can mean the rows ran out, an error or no service; only the recorded error tells them apart.
int tcur_fetch_row(TableCursor* cursor, CatalogRow* row, CatalogRowId* row_id) {
  TableCursorService* s = tcur_service();
  if (s == nullptr) {
    service_unavailable("tcur_fetch_row");
    return 0;
  }
  return s->fetch_next(cursor, row, row_id);
}

int tcur_fetch_at(TableCursor* cursor, CatalogRowId row_id, CatalogRow* row) {
  TableCursorService* s = tcur_service();
  if (s == nullptr) {
    service_unavailable("tcur_fetch_at");
    return 0;
  }
  return s->fetch_row_id(cursor, row_id, row);
}

void tcur_close(TableCursor* cursor) {
  TableCursorService* s = tcur_service();
  if (s == nullptr) {
    service_unavailable("tcur_close");
    return;
  }
  s->release(cursor);
}
