// The catalog's table cursors (the one way catalog code reads system tables). The value
// layer reaches them through TableCursorServices (values/table_cursor_services.h), which
// the catalog's cursor module implements.
//
// Thread-safety: a cursor belongs to the task that opened it.
#pragma once

#include "values/table_cursor_services.h"

#include <cstdint>

// ---- The dictionary's catalog reads ---------------------------------------------------
//
// The dictionary's loaders read system-table rows as CatalogRows (catalog/catalog_row.h)
// through the cursor service below. The cursor module built over the access methods
// installs the one implementation at start-up; a test installs a double over catalog-row
// fixtures. Until one is installed every operation reports service_unavailable and fails.
struct Database;
struct CatalogRow;

// The fixed size of a row id in the catalog (page number and slot byte).
struct CatalogRowId {
  uint32_t page = 0;
  uint8_t slot = 0;
  bool operator==(const CatalogRowId&) const = default;
};

class TableCursorService {
 public:
  virtual ~TableCursorService() = default;
  // A cursor on system table `table` of the database, or nullptr with the error recorded.
  virtual TableCursor* open_system_table(Database* db, uint32_t table) = 0;
  // Adds the condition column = value (a catalog id or number).
  virtual void key_int(TableCursor* cursor, uint32_t column, int64_t value) = 0;
  // The next row satisfying the conditions into `row` with its row id: 1 fetched, 0 no
  // more rows (or an error, recorded in the task).
  virtual int fetch_next(TableCursor* cursor, CatalogRow* row, CatalogRowId* row_id) = 0;
  // The row at a row id: 1 read, 0 the row is gone.
  virtual int fetch_row_id(TableCursor* cursor, CatalogRowId row_id, CatalogRow* row) = 0;
  virtual void release(TableCursor* cursor) = 0;
};

// Installs (or, with nullptr, removes) the service; set once at start-up.
void tcur_set_service(TableCursorService* service);
TableCursorService* tcur_service();

// The dictionary's forms over the installed service. Without a service: none / 0, with
// service_unavailable recorded.
TableCursor* tcur_open_catalog(Database* db, uint32_t table);
void tcur_key_value(TableCursor* cursor, uint32_t column, int64_t value);
int tcur_fetch_row(TableCursor* cursor, CatalogRow* row, CatalogRowId* row_id);
int tcur_fetch_at(TableCursor* cursor, CatalogRowId row_id, CatalogRow* row);
void tcur_close(TableCursor* cursor);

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
