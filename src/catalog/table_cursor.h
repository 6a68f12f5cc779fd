// What the value layer needs of the catalog's table cursors (the one way catalog code
// reads system tables): open a cursor on a system table, key it on a column, fetch, read
// the fetched row's column values, release. Declared here until the catalog's cursor
// module lands; that module implements them.
//
// Thread-safety: a cursor belongs to the task that opened it.
#pragma once

#include <cstdint>

struct ExprNode;
class TableCursor;

// System tables read by the value layer.
inline constexpr int SYSTAB_USER_TYPES = 25;
inline constexpr int SYSTAB_JAVA_CLASSES = 32;

// A cursor on system table `table` (the first, third and fourth arguments are none, none
// and 0 for the value layer's reads), or null.
TableCursor* tcur_open_system_table(void* statement, int table, void* plan, int flags);
// Adds the condition column = value.
void tcur_key_int(TableCursor* cursor, int column, int32_t value);
// Nonzero when a row was fetched (mode 1: the next row).
int tcur_fetch(TableCursor* cursor, int mode);
// The fetched row's value node of a column; a node with EXPR_NULL holds no value.
ExprNode* tcur_column_node(TableCursor* cursor, int column);
// Releases the cursor (its virtual delete).
void tcur_release(TableCursor* cursor);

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
