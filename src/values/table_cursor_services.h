// What the value layer needs of the catalog's table cursors (the one way catalog code
// reads system tables): open a cursor on a system table, key it on a column, fetch, read
// the fetched row's column values, release. The catalog installs the implementation with
// tcur_set_services at start-up; the tcur_* routines forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (internal error row 291) and returns its failure value: no cursor, no row, no value.
//
// Thread-safety: tcur_set_services is called once at start-up, before tasks run; a cursor
// belongs to the task that opened it.
#pragma once

#include <cstdint>

struct ExprNode;
class TableCursor;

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
  virtual void release(TableCursor* cursor);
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
