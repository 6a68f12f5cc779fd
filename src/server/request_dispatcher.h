// The request dispatcher: the run operation of a connection slot's RequestJob. It prepares
// the connection for work, reads ClientRequests from the slot's channel one after another
// while the client has sent more, calls the handler of each request type, finishes the
// answer and afterwards releases what it pinned. It also enforces which requests run before
// login and which run after a cancel.
//
// The request types (the one registry of that code space) and their table: the Login
// column marks the types served while the slot has no Connection; After cancel the types
// that run normally while the connection is in REQUEST_STATE_INTERRUPTED. Requests 8 and 9
// (stop the server, stop a database) need a logged-in connection here: an unauthenticated
// peer must not be able to stop anything, whatever the stop rule says ("anyone" means any
// logged-in connection). Requests 1 and 7 stay available before login (7 verifies the
// user's password itself).
//
// Thread-safety: one task at a time runs the dispatcher for a slot (connection_slot.h);
// the dispatcher keeps no state of its own between events.
#pragma once

#include <cstdint>

#include "server/connection_slot.h"
#include "values/client_channel.h"

class Connection;
struct TaskContext;

// ---- Request types ---------------------------------------------------------------------
enum RequestType : uint8_t {
  REQ_TYPE_PROTOCOL_LEVEL = 1,
  REQ_TYPE_SET_CLIENT_TIMEZONE = 3,
  REQ_TYPE_CHANNEL_TEXT = 4,
  REQ_TYPE_CHECK_LOGIN = 7,
  REQ_TYPE_STOP_ENGINE = 8,
  REQ_TYPE_STOP_DATABASE = 9,
  REQ_TYPE_CHANNEL_ANSWER = 10,
  REQ_TYPE_LOGIN = 16,
  REQ_TYPE_LOGIN_INTEGRATED = 18,
  REQ_TYPE_DISCONNECT = 19,
  REQ_TYPE_PREPARE = 22,
  REQ_TYPE_DROP_STATEMENT = 23,
  REQ_TYPE_EXECUTE_PREPARED = 24,
  REQ_TYPE_EXECUTE_IMMEDIATE = 25,
  REQ_TYPE_EXECUTE_AND_STREAM = 26,
  REQ_TYPE_DESCRIBE_INPUT = 27,
  REQ_TYPE_DESCRIBE_OUTPUT = 28,
  REQ_TYPE_EXECUTE_BATCH = 31,
  REQ_TYPE_DECLARE_CURSOR = 33,
  REQ_TYPE_CLOSE_CURSOR = 34,
  REQ_TYPE_FETCH = 35,
  REQ_TYPE_FETCH_BLOCK = 36,
  REQ_TYPE_SET_CURSOR_CURRENT = 37,
  REQ_TYPE_CURSOR_POSITION = 38,
  REQ_TYPE_CURSOR_INSERT = 39,
  REQ_TYPE_CURSOR_UPDATE = 40,
  REQ_TYPE_CURSOR_DELETE = 41,
  REQ_TYPE_NEXT_RESULT_SET = 42,
  REQ_TYPE_CURSOR_REWIND = 43,
  REQ_TYPE_DESCRIBE_CURSOR_INPUT = 45,
  REQ_TYPE_DESCRIBE_CURSOR_OUTPUT = 46,
  REQ_TYPE_CURSOR_IS_OPEN = 47,
  REQ_TYPE_CLOSE_CURSOR_BY_TEXT = 48,
  REQ_TYPE_SET_OPTION = 49,
  REQ_TYPE_SET_OPTION_PUBLIC = 50,
  REQ_TYPE_BACKUP = 51,
  REQ_TYPE_SET_HEADER_VALUE = 52,
  REQ_TYPE_DELETE_FILE = 53,
  REQ_TYPE_CHECK_SQL_TEXT = 56,
  REQ_TYPE_NONE = 57,
  REQ_TYPE_COMMIT = 58,
  REQ_TYPE_ROLLBACK = 59,
  REQ_TYPE_CHECK_COMMIT = 60,
  REQ_TYPE_CURSOR_REFRESH = 69,
  REQ_TYPE_DTC_WHEREABOUTS = 137,
  REQ_TYPE_DTC_ENLIST = 138,
};
static_assert(REQ_TYPE_NONE == CLIENT_REQUEST_NONE);

// Connection request states (Connection::request_state; 0 and 4 are connection.h's
// CONN_REQUEST_IDLE and CONN_REQUEST_DISCONNECTING).
inline constexpr uint32_t REQUEST_STATE_IDLE = 0;
inline constexpr uint32_t REQUEST_STATE_ROLLBACK_SAVEPOINT = 1;
inline constexpr uint32_t REQUEST_STATE_ROLLBACK_STATEMENT = 2;
inline constexpr uint32_t REQUEST_STATE_INTERRUPTED = 3;
inline constexpr uint32_t REQUEST_STATE_DROPPING = 4;

// Task request flags (TaskContext::request_flags; bit 0x1000 belongs to the provider
// extension and is kept): cleared at the start of each request.
inline constexpr uint32_t TASK_REQ_OPTION_CHANGED = 0x2;    // a client-cached option changed
inline constexpr uint32_t TASK_REQ_TXN_BIT2 = 0x4;          // end_of_request: state bit 0x04
inline constexpr uint32_t TASK_REQ_TXN_BIT3 = 0x8;          // end_of_request: state bit 0x08
inline constexpr uint32_t TASK_REQ_INTERRUPTED_A = 0x10;    // interrupted, option 122 off
inline constexpr uint32_t TASK_REQ_INTERRUPTED_B = 0x20;    // interrupted, option 122 on
inline constexpr uint32_t TASK_REQ_PER_REQUEST = 0xFF;

// Completion kinds of ClientChannel::completion.
inline constexpr uint8_t COMPLETION_NO_CONNECTION = 0;
inline constexpr uint8_t COMPLETION_STOP = 1;
inline constexpr uint8_t COMPLETION_NORMAL = 2;
// A statement of a batch that more statements follow (TDS: a DONE with the more-results bit).
inline constexpr uint8_t COMPLETION_BATCH_STATEMENT = 10;

// What a handler is given: the slot, its channel, the serving task and (except for the
// login types) the connection.
struct RequestCall {
  ConnectionSlot* slot = nullptr;
  ClientChannel* channel = nullptr;
  TaskContext* task = nullptr;
  Connection* connection = nullptr;
  const ClientRequest* request = nullptr;
};
using RequestHandler = void (*)(RequestCall& call);

struct RequestTypeRow {
  uint8_t type;
  RequestHandler handler;
  bool before_login;   // served while the slot has no connection
  bool after_cancel;   // runs normally in REQUEST_STATE_INTERRUPTED
  const char* name;
};
// The row of a request type, or none for an unknown type.
const RequestTypeRow* req_type_row(uint8_t type);
// The rows in type order (for tests): *count receives the number of rows.
const RequestTypeRow* req_type_table(uint32_t* count);

// ---- The dispatcher ------------------------------------------------------------------------
// The run operation of a RequestJob (installed as SlotServices::dispatch_requests).
void req_dispatch_requests(RequestJob* job);
// Request 19 and the end of a connection whose client has gone.
void req_disconnect(RequestCall& call);
// Sends completion status 2 with the connection's completion value and row count; a count
// sent (0 or more) becomes the connection's reported count (row_count_reported, what the
// request's put-info 2 sends) and the count to report becomes -1.
void req_send_completion(ClientChannel* channel, Connection* connection);
// Ends a request whose handler is built by a later module: "not available" (291) and the
// end of request.
void req_not_available(RequestCall& call);

// What the server's stop paths give the dispatcher: the handlers
// of requests 8 and 9 (served on a logged-in connection only) and the quiet stop asked for
// again once the asking slot's session is gone. Until installed, "not available" (291).
struct RequestStopServices {
  RequestHandler stop_engine = nullptr;
  RequestHandler stop_database = nullptr;
  void (*request_stop_again)(Server* server) = nullptr;
};
void req_set_stop_services(const RequestStopServices* services);  // null removes them

// Installs the dispatcher (and the channel's answers without a connection and its cancel
// acknowledgement) as the slots' SlotServices; remove restores the previous services.
void req_install_dispatcher();
void req_remove_dispatcher();
