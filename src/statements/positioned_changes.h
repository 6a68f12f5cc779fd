// Changes through an open cursor: the positioned UPDATE and DELETE of SQL (WHERE CURRENT OF
// a named cursor) and the row changes a client asks of its cursor (update the current row,
// delete it, insert a row through the cursor). Each works on the cursor's plan (its
// StatementContext) and its change target, the one table the plan reads in place
// (StatementPlan::ensure_change_targets).
//
// A client's change (no statement) needs the table's UPDATE, DELETE or INSERT privilege
// (425 with message 8304, 8303 or 8302 and the table's name): its cursor needed SELECT only.
//
// Refusals, before any row is touched: a read-only cursor 245; a cursor whose plan delivers
// no stored row (it sorts, groups, joins, reads a work table) or forbids positioned
// changes 368; no current row (before the first or after the last) 352; the row went
// under the cursor 363; a value for a result column that is no plain column of the target
// 370.
//
// The current row is locked for the change before anything is computed from it: the SET
// values of a positioned UPDATE read the row as locked (a change another transaction
// committed since the fetch is never written over). Each change is one atomic operation:
// a failure takes back what it changed. The row count (1) goes to the connection. The
// cursor stays where it is; a refresh or fetch reads the changed row.
//
// Thread-safety: the connection's task.
#pragma once

#include <cstdint>

class Connection;
class StatementContext;
struct ExprNode;
struct StatementRecord;

// Brings the cursor back to the row the client stands on when rows were sent ahead of the
// client (exec/cursor_fetch.h, the context's pending position): a positioned change goes to
// the client's row, never to the one the cursor read ahead. 1 when nothing was pending or
// the cursor stands on that row (also when it changed since it was read); 0 with 352 (no
// row there) or the move's error recorded.
int cur_apply_pending_step(StatementContext* cursor);

// 1 when the cursor stands on a row; 0 with 352 (no current row) recorded.
int cur_require_current_row(StatementContext* cursor);

// The values of a client's change of its cursor's current row, by result column:
// `values[i]` (a null entry leaves its column as it is) goes to the target's column that the
// i-th result column shows, converted to its type. A result column past the cursor's, or one
// that is no plain column of the change target, is 370; the first failure ends the
// assignment. The row is not written (the caller updates it). 1, or 0 with the error
// recorded. The UPDATE privilege is the table's (checked by the caller before): no grant
// names single columns.
int cur_assign_update_values(StatementContext* cursor, ExprNode* const* values, uint32_t count);

// Positioned UPDATE: the SET values of `statement` (an UPDATE ... WHERE CURRENT OF), else
// `values[i]` for the i-th result column (count values; a null entry leaves its column
// as it is). ERR_SUCCESS (473) or the error's row with the error recorded.
uint32_t stmt_cursor_update_row(Connection* connection, StatementRecord* statement, StatementContext* cursor,
                                ExprNode* const* values, uint32_t count);
// Positioned DELETE; `owner` and `table` (each may be null) name the target. `checked`: the
// delete privilege is checked here (a client's request; a statement's was checked when it
// was bound).
uint32_t stmt_cursor_delete_row(Connection* connection, StatementContext* cursor, const char* owner,
                                const char* table, bool checked);
// Inserts one row through the cursor: `values[i]` for the table column the i-th result
// column shows (a null entry, and the columns no result column shows, take their
// defaults).
uint32_t stmt_cursor_put_row(Connection* connection, StatementContext* cursor, ExprNode* const* values,
                             uint32_t count);
// Inserts several rows through the cursor, each as stmt_cursor_put_row does, in one atomic
// operation: every row goes in or none does. The row count is the number of rows (0 when
// one failed).
struct CursorPutRow {
  ExprNode* const* values = nullptr;
  uint32_t count = 0;
};
uint32_t stmt_cursor_put_rows(Connection* connection, StatementContext* cursor, const CursorPutRow* rows,
                              uint32_t row_count);
