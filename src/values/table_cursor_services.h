// The table-cursor service: the one way engine code reads system tables. Its lowest users
// declare it here: the value layer opens a cursor on a system table, keys it on a column,
// fetches and reads the fetched row's column values as value nodes; the catalog's
// dictionary opens a cursor on a database's system table and reads whole rows as
// CatalogRows (catalog/catalog_row.h) with their row ids. One implementation, built over
// the access methods, serves both and is installed with tcur_set_services at start-up; the
// tcur_* routines forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (internal error row 291) and returns its failure value: no cursor, no row, no value.
//
// Thread-safety: tcur_set_services is called once at start-up, before tasks run; a cursor
// belongs to the task that opened it.
#pragma once

#include <cstdint>

struct ExprNode;
struct Database;
struct CatalogRow;
class TableCursor;
class ExecTableCursor;

// The fixed size of a row id in the catalog (page number and slot byte).
struct CatalogRowId {
  uint32_t page = 0;
  uint8_t slot = 0;
  bool operator==(const CatalogRowId&) const = default;
};

// System tables read by the value layer.
inline constexpr int SYSTAB_USER_TYPES = 25;
inline constexpr int SYSTAB_JAVA_CLASSES = 32;

// Each member answers the routine of the same name without the tcur_ prefix; the base
// implementation of every member is the "not available" answer.
class TableCursorServices {
 public:
  virtual ~TableCursorServices() = default;
  virtual TableCursor* open_system_table(void* statement, int table, void* plan, int flags);
  virtual void key_int(TableCursor* cursor, int column, int32_t value);
  virtual int fetch(TableCursor* cursor, int mode);
  virtual ExprNode* column_node(TableCursor* cursor, int column);
  virtual void release(TableCursor* cursor);  // also tcur_close

  // The dictionary's catalog reads.
  virtual TableCursor* open_catalog(Database* db, uint32_t table);
  virtual void key_value(TableCursor* cursor, uint32_t column, int64_t value);
  virtual int fetch_row(TableCursor* cursor, CatalogRow* row, CatalogRowId* row_id);
  virtual int fetch_at(TableCursor* cursor, CatalogRowId row_id, CatalogRow* row);

  // The planned cursor of execution (exec/table_cursor.h), for the folders below it: a
  // cursor on a table of the database by id (column indexes are row positions), every
  // column delivered, conditions, ordering, limit, fetch, delivered values, deletion of the
  // selected rows, release; a text condition, assigned values (a text, a number, NULL)
  // and the update of the current row or the insert of a new one (0 or the failing status).
  virtual ExecTableCursor* planned_open(Database* db, uint32_t table_id);
  virtual void planned_all_columns(ExecTableCursor* cursor);
  virtual void planned_key(ExecTableCursor* cursor, uint32_t column, int64_t value);
  virtual void planned_order_by(ExecTableCursor* cursor, uint32_t column, bool ascending);
  virtual void planned_row_limit(ExecTableCursor* cursor, uint32_t n);
  virtual int planned_fetch(ExecTableCursor* cursor, int direction);
  virtual ExprNode* planned_value(ExecTableCursor* cursor, uint32_t column);
  virtual uint64_t planned_delete_rows(ExecTableCursor* cursor);
  virtual void planned_release(ExecTableCursor* cursor);
  virtual void planned_key_text(ExecTableCursor* cursor, uint32_t column, const char* text);
  virtual void planned_set_text(ExecTableCursor* cursor, uint32_t column, const char* text);
  virtual void planned_set_int(ExecTableCursor* cursor, uint32_t column, int32_t value);
  virtual void planned_set_null(ExecTableCursor* cursor, uint32_t column);
  virtual uint32_t planned_update_current(ExecTableCursor* cursor);
  virtual uint32_t planned_insert(ExecTableCursor* cursor);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void tcur_set_services(TableCursorServices* services);
// The installed implementation, or the "not available" one; never null.
TableCursorServices* tcur_services();

// A cursor on system table `table` (the first, third and fourth arguments are none, none
// and 0 for the value layer's reads), or null (also without the service).
TableCursor* tcur_open_system_table(void* statement, int table, void* plan, int flags);
// Adds the condition column = value.
void tcur_key_int(TableCursor* cursor, int column, int32_t value);
// Nonzero when a row was fetched (mode 1: the next row); 0 without the service.
int tcur_fetch(TableCursor* cursor, int mode);
// The fetched row's value node of a column; a node with EXPR_NULL holds no value. Null
// without the service.
ExprNode* tcur_column_node(TableCursor* cursor, int column);
// Releases the cursor (its virtual delete).
void tcur_release(TableCursor* cursor);

// ---- The dictionary's catalog reads ---------------------------------------------------
// A cursor on system table `table` of the database, or null with the error recorded.
TableCursor* tcur_open_catalog(Database* db, uint32_t table);
// Adds the condition column = value (a catalog id or number).
void tcur_key_value(TableCursor* cursor, uint32_t column, int64_t value);
// The next row satisfying the conditions into `row` with its row id: 1 fetched, 0 no more
// rows (or an error, recorded in the task; also without the service).
int tcur_fetch_row(TableCursor* cursor, CatalogRow* row, CatalogRowId* row_id);
// The row at a row id: 1 read, 0 the row is gone (or without the service).
int tcur_fetch_at(TableCursor* cursor, CatalogRowId row_id, CatalogRow* row);
// Releases a catalog cursor (the same release as tcur_release).
void tcur_close(TableCursor* cursor);
