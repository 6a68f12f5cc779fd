// Handles of a connection's prepared statements and cursors: the numbers a client names
// them by. Each connection numbers statements and cursors in two separate spaces. A handle
// is ((index + 1) << 16) | sequence: the sequence is a 16-bit number that advances with
// every registration on the connection, so a handle whose slot was reused names nothing.
// Indexes 0 to 19 are the connection's own tables (Connection::prepared_handles,
// cursor_handles); larger ones are entries of the database's overflow tables (one for
// statements, one for cursors), numbered from 20 on and shared by the database's
// connections. An overflow entry records its connection too: a lookup finds an object only
// when the object carries the very handle given and belongs to the asking connection, so a
// stale or forged handle never reaches another statement or cursor, of this connection or of
// another one.
//
// Two reserved values, both below 65536 and so never a real handle: HANDLE_NONE (stored in
// unregistered objects, sent to the client when there is no result) and HANDLE_PREVIOUS (a
// request that gives it means the handle last named on the connection).
//
// Thread-safety: the connection's own tables are used by its serving task only; the overflow
// tables are guarded by the handle lock of their database (a leaf lock).
#pragma once

#include <cstdint>

class Connection;
struct Database;
struct PreparedRecord;
struct CursorRecord;

inline constexpr uint32_t HANDLE_NONE = 0;
inline constexpr uint32_t HANDLE_PREVIOUS = 1;
// Overflow indexes run from 20 to 65534 (index + 1 fits the handle's 16 high bits).
inline constexpr uint32_t HANDLE_INDEX_LIMIT = 65535;

// Error rows of the handle lookups.
inline constexpr uint32_t ERR_ROW_UNKNOWN_STATEMENT = 415;
inline constexpr uint32_t ERR_ROW_UNKNOWN_CURSOR = 379;

// Prepared-statement record types (PreparedRecord::record_type).
inline constexpr uint8_t PREPARED_TYPE_CLIENT = 0;
inline constexpr uint8_t PREPARED_TYPE_PROCEDURE = 1;   // owned by procedural code
inline constexpr uint8_t PREPARED_TYPE_TEMPORARY = 2;   // made for one request, freed after it
inline constexpr uint8_t PREPARED_TYPE_DECLARED = 3;    // compiled from a cursor declaration

// Registers the object: its handle (stored in it), or HANDLE_NONE when no index is free.
uint32_t conn_register_statement(Connection* connection, PreparedRecord* statement);
uint32_t conn_register_cursor(Connection* connection, CursorRecord* cursor);
// Frees the object's index; its stored handle becomes HANDLE_NONE. Unregistered: nothing.
void conn_unregister_statement(Connection* connection, PreparedRecord* statement);
void conn_unregister_cursor(Connection* connection, CursorRecord* cursor);
// The object of a handle (HANDLE_PREVIOUS: the handle last named; any other value becomes
// the last named one), or none: with raise, 415 (statements) or 379 (cursors) is raised.
PreparedRecord* conn_find_statement(Connection* connection, uint32_t handle, bool raise);
CursorRecord* conn_find_cursor(Connection* connection, uint32_t handle, bool raise);

// The number of overflow entries in use for a database (tests).
uint32_t handle_overflow_in_use(const Database* database);
