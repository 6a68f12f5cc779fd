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
// Describe, cursor open and fetch (27, 28, 33, 35 to 38, 42, 43, 45, 46, 69) are in
// prepared_cursors.cpp, and so are the changes through a cursor (39 to 41).
//
// Thread-safety: every handler runs on the task serving the connection.
#pragma once

#include <cstdint>

#include "server/request_dispatcher.h"

struct CursorRecord;
struct PreparedRecord;

// Minimum body lengths of the requests served here.
inline constexpr uint32_t REQ_MIN_DESCRIBE = 6;
inline constexpr uint32_t REQ_MIN_OPEN_CURSOR = 8;
inline constexpr uint32_t REQ_MIN_FETCH = 12;
inline constexpr uint32_t REQ_MIN_FETCH_BLOCK = 16;
inline constexpr uint32_t REQ_MIN_SET_CURRENT = 6;
inline constexpr uint32_t REQ_MIN_REPOSITION = 10;
inline constexpr uint32_t REQ_MIN_REFRESH = 6;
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
// Describe options: the low 4 bits (the name-qualification mode of the description).
inline constexpr uint16_t DESCRIBE_OPTION_MASK = 0xF;
// The length a marker is described with (a character value of any length up to it).
inline constexpr uint32_t DESC_MARKER_LENGTH = 32767;
// Open flags kept only for clients newer than protocol 2.5 (CONN_FLAG_CLIENT_NEWER_2_5).
inline constexpr uint16_t CURSOR_OPEN_LOCK_ROWS = 0x200;
inline constexpr uint16_t CURSOR_OPEN_NO_ROW_LOCKS = 0x2000;
// Block fetch: body byte 14 bit 0 fetches nothing; the most rows one block asks for.
inline constexpr uint8_t FETCH_BLOCK_NOTHING = 0x1;
inline constexpr uint32_t FETCH_BLOCK_MAX_ROWS = 0x7FFFFFFF;
// Error rows of these requests.
inline constexpr uint32_t ERR_ROW_NOTHING_TO_EXECUTE = 416;
inline constexpr uint32_t ERR_ROW_CURSOR_BUSY = 346;
inline constexpr uint32_t ERR_ROW_COMMIT_CHECK = 366;
inline constexpr uint32_t ERR_ROW_DTC_SERVICES = 78;
inline constexpr uint32_t ERR_ROW_CURSOR_ALREADY_OPEN = 380;
inline constexpr uint32_t ERR_ROW_CURSOR_KIND = 381;
inline constexpr uint32_t ERR_ROW_CURSOR_NO_STATEMENT = 382;
inline constexpr uint32_t WARN_ROW_NO_MORE_RESULT_SETS = 479;
// Connection completion values.
inline constexpr uint32_t COMPLETION_VALUE_COMMIT = 1;
inline constexpr uint32_t COMPLETION_VALUE_ROLLBACK = 4;
// put_info kinds used here.
inline constexpr uint8_t INFO_ROW_COUNT = 2;
inline constexpr uint8_t INFO_ESTIMATE = 3;
inline constexpr uint8_t INFO_FETCHED_ROWS = 5;
inline constexpr uint8_t INFO_RESULT_SETS = 6;
inline constexpr uint8_t INFO_CURSOR_FLAGS = 16;
// Completion statuses of describe (3) and of a reposition or rewind (4).
inline constexpr uint8_t COMPLETION_DESCRIBED = 3;
inline constexpr uint8_t COMPLETION_POSITIONED = 4;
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
// Requests 27, 28, 45, 46 (describe a statement's or a cursor's markers or result columns),
// 33 (open a cursor on a prepared query), 35 and 36 (scrolling and block fetch), 37 (pending
// row position), 38 (reposition), 42 (next result set), 43 (rewind), 69 (refresh the current
// row): prepared_cursors.cpp. Bodies and answers are in doc/native-protocol.md.
void req_describe_input(RequestCall& call);
void req_describe_output(RequestCall& call);
void req_describe_cursor_input(RequestCall& call);
void req_describe_cursor_output(RequestCall& call);
void req_declare_cursor(RequestCall& call);
void req_fetch(RequestCall& call);
void req_fetch_block(RequestCall& call);
void req_set_cursor_current(RequestCall& call);
void req_cursor_position(RequestCall& call);
void req_next_result_set(RequestCall& call);
void req_cursor_rewind(RequestCall& call);
void req_cursor_refresh(RequestCall& call);
// Requests 39, 40, 41: insert a row through a cursor, update and delete its current row.
void req_cursor_insert(RequestCall& call);
void req_cursor_update(RequestCall& call);
void req_cursor_delete(RequestCall& call);
// UPDATE / DELETE ... WHERE CURRENT OF a cursor of the connection: whether the statement is
// such, and its run through the named open cursor (379 when none is open by that name).
bool conn_is_positioned_statement(const StatementRecord* statement, int32_t kind);
uint32_t conn_run_positioned_statement(Connection* connection, StatementRecord* statement, int32_t kind);
// Requests 58, 59, 60, 137, 138.
void req_commit(RequestCall& call);
void req_rollback(RequestCall& call);
void req_check_commit(RequestCall& call);
void req_dtc_whereabouts(RequestCall& call);
void req_dtc_enlist(RequestCall& call);

// Opens a cursor that server-side code reads (named cursors): on `record` (null: the
// statement the cursor has), with the cursor flags and no parameter values; nothing is sent
// to a client. False with the error recorded (380 open already, 382 no statement, 381 not
// a query).
bool req_open_server_cursor(Connection* connection, CursorRecord* cursor, PreparedRecord* record, uint16_t flags);
// Describes a statement's result columns (or the cursor's, with its open plan) to the
// connection's client channel: begin, the columns, the end of the description.
void req_describe_to_channel(Connection* connection, StatementRecord* statement, CursorRecord* cursor);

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
// Before a table or index changes: closes and removes the open cursors whose plans use it
// (a TableDef; null: every open cursor, for a change whose object is not known before it
// runs), and empties the plan cache. True on success.
bool conn_close_cursors_on_table(Connection* connection, const void* object);
// Whether an open cursor's plan reads the table (null: any).
bool conn_cursor_uses_table(const CursorRecord* cursor, const void* table);
