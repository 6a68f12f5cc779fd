// The table-cursor service: how the folders below execution reach the table cursor
// (exec/table_cursor.h, TableCursor) and the storage-level row access beneath it
// (catalog/table_row_access.h, TableRowAccess). Its lowest users declare it here:
// - the value layer opens a table cursor on a system table, keys it on a column, fetches
//   and reads the fetched row's column values as value nodes (tcur_sys_*);
// - the dictionary opens a read on a database's system table and reads whole rows as
//   CatalogRows (catalog/catalog_row.h) with their row ids (tcur_open_catalog and its
//   routines). Once the database is open and past its loading (cat_dictionary_reads_planned,
//   catalog/table_row_access.h) the read runs on the table cursor; before that (the open,
//   the load of the system definitions, recovery) on the row access, which takes no locks
//   and builds no plan;
// - code below execution that reads or changes any table of a database by id with the
//   table cursor's conditions, ordering and limit (the planned_* members).
// The catalog installs the row access with tcur_set_services when a database's storage is
// set up; execution layers the table cursor over it at engine start-up
// (tcur_install_planned_services). The tcur_* routines here forward to the installed one.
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
class TableRowAccess;

// The dictionary's read of one system table, as the installed implementation opened it:
// through the storage-level row access (`access`) or the table cursor (`planned`).
// Implementations derive from it to keep their own state.
struct CatalogRead {
  TableRowAccess* access = nullptr;
  TableCursor* planned = nullptr;
};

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
  // The value layer's reads (tcur_sys_*).
  virtual TableCursor* open_system_table(void* statement, int table, void* plan, int flags);
  virtual void key_int(TableCursor* cursor, int column, int32_t value);
  virtual int fetch(TableCursor* cursor, int mode);
  virtual ExprNode* column_node(TableCursor* cursor, int column);
  virtual void release(TableCursor* cursor);

  // The dictionary's catalog reads (the row access; the table cursor once installed).
  virtual CatalogRead* open_catalog(Database* db, uint32_t table);
  virtual void key_value(CatalogRead* cursor, uint32_t column, int64_t value);
  virtual int fetch_row(CatalogRead* cursor, CatalogRow* row, CatalogRowId* row_id);
  virtual int fetch_at(CatalogRead* cursor, CatalogRowId row_id, CatalogRow* row);
  virtual void close(CatalogRead* cursor);

  // The table cursor of execution (exec/table_cursor.h), for the folders below it: a
  // cursor on a table of the database by id (column indexes are row positions; a system
  // table is read without row locks, as the catalog reads it), every column delivered,
  // conditions, ordering, limit, fetch, delivered values and the current row's id,
  // deletion of the selected rows, release.
  // Whether the table cursor is installed (the base: no).
  virtual bool planned_available();
  virtual TableCursor* planned_open(Database* db, uint32_t table_id);
  virtual void planned_all_columns(TableCursor* cursor);
  virtual void planned_key(TableCursor* cursor, uint32_t column, int64_t value);
  virtual void planned_order_by(TableCursor* cursor, uint32_t column, bool ascending);
  virtual void planned_row_limit(TableCursor* cursor, uint32_t n);
  virtual int planned_fetch(TableCursor* cursor, int direction);
  virtual ExprNode* planned_value(TableCursor* cursor, uint32_t column);
  // 1 with the current row's id in *row_id; 0 off a row.
  virtual int planned_row_id(TableCursor* cursor, CatalogRowId* row_id);
  virtual uint64_t planned_delete_rows(TableCursor* cursor);
  virtual void planned_release(TableCursor* cursor);
  // A text condition, assigned values (a text, a number, NULL) and the update of the
  // current row or the insert of a new one (0 or the failing status).
  virtual void planned_key_text(TableCursor* cursor, uint32_t column, const char* text);
  virtual void planned_set_text(TableCursor* cursor, uint32_t column, const char* text);
  virtual void planned_set_int(TableCursor* cursor, uint32_t column, int32_t value);
  virtual void planned_set_null(TableCursor* cursor, uint32_t column);
  virtual uint32_t planned_update_current(TableCursor* cursor);
  virtual uint32_t planned_insert(TableCursor* cursor);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void tcur_set_services(TableCursorServices* services);
// The installed implementation, or the "not available" one; never null.
TableCursorServices* tcur_services();

// ---- The value layer's reads of system tables ------------------------------------------
// A cursor on system table `table` (the first, third and fourth arguments are none, none
// and 0 for the value layer's reads), or null (also without the service).
TableCursor* tcur_sys_open(void* statement, int table, void* plan, int flags);
// Adds the condition column = value.
void tcur_sys_key_int(TableCursor* cursor, int column, int32_t value);
// Nonzero when a row was fetched (mode 1: the next row); 0 without the service.
int tcur_sys_fetch(TableCursor* cursor, int mode);
// The fetched row's value node of a column; a node with EXPR_NULL holds no value. Null
// without the service.
ExprNode* tcur_sys_column_node(TableCursor* cursor, int column);
// Releases the cursor.
void tcur_sys_release(TableCursor* cursor);

// ---- The dictionary's catalog reads ---------------------------------------------------
// A read of system table `table` of the database, or null with the error recorded.
CatalogRead* tcur_open_catalog(Database* db, uint32_t table);
// Adds the condition column = value (a catalog id or number).
void tcur_key_value(CatalogRead* cursor, uint32_t column, int64_t value);
// The next row satisfying the conditions into `row` with its row id: 1 fetched, 0 no more
// rows (or an error, recorded in the task; also without the service).
int tcur_fetch_row(CatalogRead* cursor, CatalogRow* row, CatalogRowId* row_id);
// The row at a row id: 1 read, 0 the row is gone (or without the service).
int tcur_fetch_at(CatalogRead* cursor, CatalogRowId row_id, CatalogRow* row);
// Releases the read.
void tcur_close(CatalogRead* cursor);
