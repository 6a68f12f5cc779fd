// Client cursors: moving a prepared statement's cursor for a client and sending its rows.
//
// A scrolling fetch (cur_scroll_fetch) moves the cursor, sends up to n rows with a status
// row each, and counts the rows it sent against the connection's row limit. Counting keeps
// four figures in the statement context: the rows counted (what the limit is compared
// with), the moving count (where a scroll stands relative to where counting began) and its
// high- and low-water marks, so that scrolling back and forth over rows already counted does
// not count them again. Prefetch (cur_prefetch_rows) sends rows ahead of the client: the
// context then keeps the pending position (the client's position relative to the cursor's,
// negative after prefetch) and the position base (rows sent ahead), and the next fetch or
// cur_sync_position brings the cursor back to where the client believes it is.
//
// Everything reaching the connection, its channel and its result consumer goes through
// CursorClientServices (cursor_fetch_client.h). The cursor is the context's plan root
// (a StatementPlan); a context without one answers "not on a row" (363).
//
// Move results (exec_registry.h): 0 row, 1 updated since read, 2 deleted, 3 no row, 4 failure.
//
// Thread-safety: a context is used by the one task serving its connection.
#pragma once

#include <cstdint>

class StatementContext;
class StatementPlan;
struct ExprNode;

// Count modes of cur_count_rows_sent.
inline constexpr int CUR_COUNT_PLAIN = 0;     // no row limit: every row sent counts
inline constexpr int CUR_COUNT_FORWARD = 1;   // a relative fetch forward
inline constexpr int CUR_COUNT_BACKWARD = 2;  // a relative fetch backward
inline constexpr int CUR_COUNT_NONE = 3;      // prefetch: counted when the client reaches the rows

// Prefetch is refused once the fetch accumulator reaches this figure.
inline constexpr uint32_t CUR_PREFETCH_ACCUMULATOR_LIMIT = 500;
// The binding type code that asks for the cursor's row number as an extra column.
inline constexpr int16_t CUR_BIND_ROW_NUMBER = 30;
// Piece requests: the accepted binary types and the length-field size.
inline constexpr uint32_t CUR_PIECE_LENGTH_FIELD = 16;

// The statement's cursor (its plan root), or null.
StatementPlan* cur_plan(StatementContext* context);

// Starts a result set through the result consumer (describe: with a description): 1, or 0
// with error 460 when the consumer refuses.
int cur_start_result_set(StatementContext* context, bool describe);
// Starts a result set without description.
int cur_start_result_set_plain(StatementContext* context);

// One cursor move: absolute to p or relative by p; status 3 after an absolute move with
// step back moves onto the last row. A forward-only statement refuses absolute moves and
// relative ones other than 0 and 1 (210, status 4); row numbers 0x7FFFFFFF and 0x80000000
// raise 61. Answers the move result.
int cur_fetch_one(StatementContext* context, int32_t p, int option, bool absolute, bool step_back);

// The scrolling fetch: see cursor_fetch.cpp. Answers 1 when the fetch ended with status 0.
int cur_scroll_fetch(StatementContext* context, int32_t p, int32_t n, int option, bool absolute, bool report_total,
                     bool no_status, bool step_back);

// Counts the rows a fetch sent (mode CUR_COUNT_*), reports the counts to the connection and
// sets its failure and end-of-rows flags.
void cur_count_rows_sent(StatementContext* context, int status, int32_t rows, bool refetch_current,
                         bool report_total, int mode);

// Sends the current row: its bound result columns, the extra binding columns (row number
// for type 30) and its status row. 1, or 0 when a send failed or an error is pending.
int cur_send_current_row(StatementContext* context, int status, bool report_warning);

// Evaluates every result column of the current row (only those with a result binding when
// `bound_only`) before any is sent: an evaluation error (a scalar sub-query with two rows, a
// conversion) then stops the row before a part of it went to the client, which could not
// read past a row cut short. 1, or 0 with the error pending.
int cur_evaluate_row(StatementContext* context, bool bound_only);

// Sends one column value in its bound type: 1, or 0 when an error is pending or the send
// failed.
int cur_send_row(StatementContext* context, uint32_t column, ExprNode* value, int16_t type_code, int32_t param);
// No value: the rows-ended operation; otherwise the column's binding in `list` (unbound:
// nothing sent, 1) and cur_send_row.
int cur_send_row_or_end(StatementContext* context, ExprNode* value, uint32_t column, int list);

// Sends up to min(requested, maximum) rows ahead of the client, within `seconds` when
// positive. 0 when not done or failed.
int cur_prefetch_rows(StatementContext* context, int32_t requested, int32_t maximum, int32_t seconds);

// Moves the cursor to where the client believes it is: 1 when it stands there (478 warning,
// 363 error otherwise).
int cur_sync_position(StatementContext* context);

// Sends one piece of result column `column` (1-based) of the current row for the client's
// piece request. 1 on success.
int cur_get_column_piece(StatementContext* context, uint32_t column);

// The client reports its new position p: counts the rows it moved over against the limit.
void cur_update_row_counters(StatementContext* context, int32_t p);

// The cursor's refresh of its current row (the move result).
int cur_refresh_current(StatementContext* context);
