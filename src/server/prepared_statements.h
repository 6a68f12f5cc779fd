// The prepared-statement, cursor and transaction requests of a client connection: prepare
// once, execute many times, drop (requests 22, 23, 24), close a cursor, ask whether it is
// open, close it by name (34, 47, 48), commit, roll back, check whether the transaction
// could commit (58, 59, 60), and the distributed-transaction requests (137, 138), which
// answer error 78 while no coordinator exists. Objects are found by their handles
// (handle_tables.h).
//
// Request bodies carry 32-bit and 16-bit fields in the client's byte order (little-endian);
// a body shorter than its request's minimum answers 460 and is never read past.
//
// Execute and stream (26) runs the statement with its answer: a query's rows reach the
// client in order as its execution produces them (no cursor is opened for it yet).
// Not built yet (they answer "not available", 291, through the dispatcher): describe (27,
// 28, 45, 46), cursor open and fetch (33, 35 to 43), refresh (69): they need the cursor
// services of plan execution on the connection.
//
// Thread-safety: every handler runs on the task serving the connection.
#pragma once

#include <cstdint>

#include "server/request_dispatcher.h"

struct CursorRecord;

// Minimum body lengths of the requests served here.
inline constexpr uint32_t REQ_MIN_DROP_STATEMENT = 4;
inline constexpr uint32_t REQ_MIN_EXECUTE_PREPARED = 6;
inline constexpr uint32_t REQ_MIN_CURSOR = 4;
inline constexpr uint32_t REQ_MIN_CLOSE_BY_TEXT = 1;

// Execute-prepared flags bit 0: the statement must not be a query (484 when it is).
inline constexpr uint32_t EXEC_PREPARED_NOT_A_QUERY = 0x1;
// Cursor flags (CursorRecord::flags).
inline constexpr uint8_t CURSOR_OPEN = 0x1;
inline constexpr uint8_t CURSOR_DECLARED = 0x2;
inline constexpr uint8_t CURSOR_STATEMENT_ONLY = 0x4;
// Cursor open options (CursorRecord::open_flags) bit 0: closed at the end of the transaction.
inline constexpr uint16_t CURSOR_CLOSE_AT_END = 0x1;
// Error rows of these requests.
inline constexpr uint32_t ERR_ROW_NOTHING_TO_EXECUTE = 416;
inline constexpr uint32_t ERR_ROW_CURSOR_BUSY = 346;
inline constexpr uint32_t ERR_ROW_COMMIT_CHECK = 366;
inline constexpr uint32_t ERR_ROW_DTC_SERVICES = 78;
// Connection completion values.
inline constexpr uint32_t COMPLETION_VALUE_COMMIT = 1;
inline constexpr uint32_t COMPLETION_VALUE_ROLLBACK = 4;
// put_info kinds used here.
inline constexpr uint8_t INFO_ROW_COUNT = 2;
inline constexpr uint8_t INFO_NOTHING_EXECUTED = 4;
inline constexpr uint8_t INFO_CURSOR_STATE = 18;
inline constexpr uint32_t INFO_CURSOR_NOT_OPEN = 65536;

// Requests 22, 23, 24, 34, 47, 48.
void req_prepare(RequestCall& call);
void req_drop_statement(RequestCall& call);
void req_execute_prepared(RequestCall& call);
void req_execute_and_stream(RequestCall& call);
void req_close_cursor(RequestCall& call);
void req_cursor_is_open(RequestCall& call);
void req_close_cursor_by_text(RequestCall& call);
// Requests 58, 59, 60, 137, 138.
void req_commit(RequestCall& call);
void req_rollback(RequestCall& call);
void req_check_commit(RequestCall& call);
void req_dtc_whereabouts(RequestCall& call);
void req_dtc_enlist(RequestCall& call);

// Closes a client cursor: its statement-only or open state ends (conn_close_cursor), the
// cursor leaves the handle table and the connection's list.
void req_cursor_close(Connection* connection, CursorRecord* cursor, int close_flag);
// Closes an open cursor (nothing for one that is not open): counter 81 down by one, the
// open flag and pending position cleared; answers the cursor's temporary statement when it
// was freed here (none otherwise).
void* conn_close_cursor(Connection* connection, CursorRecord* cursor, int flag);
// The cursors at a transaction's end: commit passes every flag clear; a rollback sets
// `rollback` (counted only while close_cursors_on_rollback is on), to a savepoint also
// `to_savepoint` and the savepoint's nesting level. Cursors close only while
// close_on_end_of_transaction is on: those opened with CURSOR_CLOSE_AT_END, or every one
// when the rollback counts; a rollback to a savepoint closes only cursors opened at or above
// its level. Cursors neither open nor declared are removed afterwards (not for a savepoint).
void conn_close_cursors_at_end(Connection* connection, bool keep_resources, bool rollback, bool to_savepoint,
                               uint16_t savepoint_level);
// Before a table or index changes: closes the cursors whose statements use it (346 and
// false when such a statement is running), and empties the plan cache. True on success.
bool conn_close_cursors_on_table(Connection* connection, const void* object);
