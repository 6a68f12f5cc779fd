// The catalog's table cursors (the one way catalog code reads system tables). The service
// and its tcur_* routines are declared with the value layer, their lowest user
// (values/table_cursor_services.h: TableCursorServices, installed once with
// tcur_set_services); the dictionary reads catalog rows through the same service. Here:
// the scope holder of a catalog cursor.
//
// Thread-safety: a cursor belongs to the task that opened it.
#pragma once

#include "values/table_cursor_services.h"

// Holds a catalog cursor for a scope.
class CatalogCursor {
 public:
  CatalogCursor(Database* db, uint32_t table) : cursor_(tcur_open_catalog(db, table)) {}
  ~CatalogCursor() {
    if (cursor_ != nullptr) tcur_close(cursor_);
  }
  CatalogCursor(const CatalogCursor&) = delete;
  CatalogCursor& operator=(const CatalogCursor&) = delete;
  TableCursor* get() const { return cursor_; }
  explicit operator bool() const { return cursor_ != nullptr; }

 private:
  TableCursor* cursor_;
};
