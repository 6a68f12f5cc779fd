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
