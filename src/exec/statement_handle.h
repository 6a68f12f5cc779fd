// The cursor moves the rest of the engine makes on a statement's cursor (its plan root,
// statement_plan.h): fetch the next or previous row and make it current (cur_fetch_row,
// used by the row-change drivers and the table cursor), and the raw absolute or relative
// move of scrolling cursors (cur_scroll_fetch_raw).
//
// Statement handles over SQL text (StatementHandle with cur_new_statement_handle and the
// sth_* operations) need the connection's statement records and the request layer; they
// are not built here yet (see exec/README.md).
//
// Thread-safety: a statement's cursor is moved only on its connection's task.
#pragma once

#include <cstdint>

class StatementContext;

// Error table row 61: an absolute move to a position no cursor can reach (its argument
// the position in decimal).
inline constexpr uint32_t ERR_CURSOR_MOVE_OUT_OF_RANGE = 61;

// Moves the statement's cursor one row (direction 1 forward, else backward): 1 on a row
// (its result columns evaluated), 0 at the end or on a failure (the error pending). A row
// that was deleted or changed under the move is stepped over.
int cur_fetch_row(StatementContext* statement, int direction);
// Absolute (`absolute` non-zero) move to row n, or a relative move of n rows; the cursor's
// answer (0 on a row, 3 no row, others failures) with the rows not moved in *rows_moved.
// The absolute positions 2147483647 and -2147483648 raise error 61 first.
int cur_scroll_fetch_raw(StatementContext* statement, int absolute, int32_t n, int32_t* rows_moved);
