// The cursor moves the rest of the engine makes on a statement's cursor (its plan root,
// statement_plan.h): fetch the next or previous row and make it current (cur_fetch_row,
// used by the row-change drivers and the table cursor), and the raw absolute or relative
// move of scrolling cursors (cur_scroll_fetch_raw).
//
// Statement handles: a statement compiled from SQL text and registered as a statement
// record of the current connection (through the request layer's services,
// handle_request_services.h), which server-side code describes, asks about, executes or
// opens a named cursor over (named_cursor.h). A handle lives in ordinary memory; deleting it
// removes its record from the connection.
//
// Thread-safety: a statement's cursor is moved, and a handle used, only on its
// connection's task.
#pragma once

#include <cstdint>

class Connection;
class StatementContext;
struct StatementRecord;

struct StatementHandle {
  StatementHandle() = default;
  StatementHandle(const StatementHandle&) = delete;
  StatementHandle& operator=(const StatementHandle&) = delete;
  ~StatementHandle();

  void* record = nullptr;            // the connection's statement record (null: not registered)
  Connection* connection = nullptr;  // the connection it was registered with
  uint8_t has_result_set = 0;        // the cached answer of sth_has_result_set
  uint8_t result_set_known = 0;      // whether it was computed
  // How many times the answer was computed (a handle asks the statement once).
  uint32_t result_set_describes = 0;
};

// Compiles the text on the current connection and registers it; null with the error
// pending (a text that does not parse leaves its syntax error).
StatementHandle* cur_new_statement_handle(const char* text, uint32_t length);
// The statement the handle's record holds (null for none).
StatementRecord* sth_statement(const StatementHandle* handle);
// Describes the statement's result columns to the connection's client channel.
void sth_describe_output(StatementHandle* handle);
// Whether executing the statement gives a result set: asked once of the statement's
// description (any column described), then answered from the cache.
bool sth_has_result_set(StatementHandle* handle);
// Executes the statement through the request layer; its result (473 success).
uint32_t sth_execute(StatementHandle* handle, uint32_t option);
// The number of host-parameter entries of the statement.
uint32_t sth_parameter_count(StatementHandle* handle);
// Whether the statement is a DELETE, INSERT or UPDATE (kinds 6, 16, 18).
bool sth_is_data_change(StatementHandle* handle);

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
