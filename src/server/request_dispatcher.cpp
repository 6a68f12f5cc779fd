// The request dispatcher (request_dispatcher.h).
#include "server/request_dispatcher.h"

#include <atomic>
#include <cstring>
#include <string>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/queue_lock.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "runtime/task_wait.h"
#include "runtime/date_time.h"
#include "server/client_channel_texts.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/login.h"
#include "server/option_statement_entry.h"
#include "server/prepared_statements.h"
#include "server/request_log.h"
#include "server/server.h"
#include "server/server_stop_requests.h"
#include "server/slot_session_services.h"
#include "server/statement_entry.h"
#include "txn/txn_end.h"

namespace {

// ---- Handlers of this module ---------------------------------------------------------------

void req_protocol_level(RequestCall& call) {
  // This type is served before login, so the connection may be null here; the answer uses only the
  // channel and the task.
  call.channel->send_error(call.task);
  call.channel->put_info(15, REQ_PROTOCOL_LEVEL);
}

// Request 4: the text is read (long form allowed) and handed to the channel; the request
// ends without a transaction report.
void req_channel_text(RequestCall& call) {
  char* owned = nullptr;
  const char* text = nullptr;
  uint32_t length = 0;
  if (req_read_request_text(call.channel, *call.request, UINT16_MAX, &owned, &text, &length)) {
    call.channel->send_message(0, 0, owned != nullptr ? owned : "");
  }
  // Runs whether or not the read succeeded, which is why owned starts as null.
  mem_free(owned);
  call.channel->end_of_request(call.connection, 1, 0);
}

void req_channel_answer(RequestCall& call) { call.channel->own_answer(); }

// The stop requests belong to the server's stop paths.
std::atomic<const RequestStopServices*> g_request_stop_services{nullptr};

// The services and the member are tested separately, so a services table may fill in only some of
// its functions. The fallback answers the client itself, so the request is not left without a
// reply.
void req_stop_engine(RequestCall& call) {
  const RequestStopServices* s = g_request_stop_services.load(std::memory_order_acquire);
  if (s != nullptr && s->stop_engine != nullptr) {
    s->stop_engine(call);
  } else {
    req_not_available(call);
  }
}

void req_stop_database(RequestCall& call) {
  const RequestStopServices* s = g_request_stop_services.load(std::memory_order_acquire);
  if (s != nullptr && s->stop_database != nullptr) {
    s->stop_database(call);
  } else {
    req_not_available(call);
  }
}

// ---- The table -----------------------------------------------------------------------------

constexpr RequestTypeRow kRequestTypes[] = {
    {REQ_TYPE_PROTOCOL_LEVEL, req_protocol_level, true, false, "protocol level"},
    {REQ_TYPE_SET_CLIENT_TIMEZONE, req_set_client_timezone, false, true, "client time zone"},
    {REQ_TYPE_CHANNEL_TEXT, req_channel_text, false, false, "channel text"},
    {REQ_TYPE_CHECK_LOGIN, req_check_login, true, false, "check login"},
    // Served only on a logged-in connection (see the header).
    {REQ_TYPE_STOP_ENGINE, req_stop_engine, false, false, "stop engine"},
    {REQ_TYPE_STOP_DATABASE, req_stop_database, false, false, "stop database"},
    {REQ_TYPE_CHANNEL_ANSWER, req_channel_answer, false, false, "channel answer"},
    {REQ_TYPE_LOGIN, login_handle_request, true, false, "login"},
    {REQ_TYPE_LOGIN_INTEGRATED, login_handle_request, true, false, "integrated login"},
    {REQ_TYPE_DISCONNECT, req_disconnect, true, true, "disconnect"},
    {REQ_TYPE_PREPARE, req_prepare, false, false, "prepare"},
    {REQ_TYPE_DROP_STATEMENT, req_drop_statement, false, true, "drop statement"},
    {REQ_TYPE_EXECUTE_PREPARED, req_execute_prepared, false, false, "execute prepared"},
    {REQ_TYPE_EXECUTE_IMMEDIATE, req_execute_immediate, false, false, "execute immediate"},
    {REQ_TYPE_EXECUTE_AND_STREAM, req_execute_and_stream, false, false, "execute and stream"},
    {REQ_TYPE_DESCRIBE_INPUT, req_describe_input, false, false, "describe input"},
    {REQ_TYPE_DESCRIBE_OUTPUT, req_describe_output, false, false, "describe output"},
    {REQ_TYPE_EXECUTE_BATCH, req_execute_batch, false, false, "execute batch"},
    {REQ_TYPE_DECLARE_CURSOR, req_declare_cursor, false, false, "declare cursor"},
    {REQ_TYPE_CLOSE_CURSOR, req_close_cursor, false, false, "close cursor"},
    {REQ_TYPE_FETCH, req_fetch, false, false, "fetch"},
    {REQ_TYPE_FETCH_BLOCK, req_fetch_block, false, false, "fetch block"},
    {REQ_TYPE_SET_CURSOR_CURRENT, req_set_cursor_current, false, true, "set cursor current"},
    {REQ_TYPE_CURSOR_POSITION, req_cursor_position, false, false, "cursor position"},
    {REQ_TYPE_CURSOR_INSERT, req_cursor_insert, false, false, "cursor insert"},
    {REQ_TYPE_CURSOR_UPDATE, req_cursor_update, false, false, "cursor update"},
    {REQ_TYPE_CURSOR_DELETE, req_cursor_delete, false, false, "cursor delete"},
    {REQ_TYPE_NEXT_RESULT_SET, req_next_result_set, false, false, "next result set"},
    {REQ_TYPE_CURSOR_REWIND, req_cursor_rewind, false, false, "cursor rewind"},
    {REQ_TYPE_DESCRIBE_CURSOR_INPUT, req_describe_cursor_input, false, false, "describe cursor input"},
    {REQ_TYPE_DESCRIBE_CURSOR_OUTPUT, req_describe_cursor_output, false, false, "describe cursor output"},
    {REQ_TYPE_CURSOR_IS_OPEN, req_cursor_is_open, false, false, "cursor is open"},
    {REQ_TYPE_CLOSE_CURSOR_BY_TEXT, req_close_cursor_by_text, false, true, "close cursor by text"},
    {REQ_TYPE_SET_OPTION, req_set_option, false, false, "set option"},
    {REQ_TYPE_SET_OPTION_PUBLIC, req_set_option_public, false, false, "set option public"},
    {REQ_TYPE_BACKUP, req_not_available, false, false, "backup"},
    {REQ_TYPE_SET_HEADER_VALUE, req_not_available, false, false, "set header value"},
    {REQ_TYPE_DELETE_FILE, req_not_available, false, false, "delete file"},
    {REQ_TYPE_CHECK_SQL_TEXT, req_check_sql_text, false, false, "check sql text"},
    {REQ_TYPE_NONE, nullptr, false, false, "none"},
    {REQ_TYPE_COMMIT, req_commit, false, false, "commit"},
    {REQ_TYPE_ROLLBACK, req_rollback, false, false, "rollback"},
    {REQ_TYPE_CHECK_COMMIT, req_check_commit, false, false, "check commit"},
    {REQ_TYPE_CURSOR_REFRESH, req_cursor_refresh, false, true, "cursor refresh"},
    {REQ_TYPE_DTC_WHEREABOUTS, req_dtc_whereabouts, false, false, "distributed transaction whereabouts"},
    {REQ_TYPE_DTC_ENLIST, req_dtc_enlist, false, false, "distributed transaction enlist"},
};
// Adding or removing a row means changing this number too.
static_assert(sizeof kRequestTypes / sizeof kRequestTypes[0] == 46);

// The types whose end sends no completion status of their own.
bool quiet_end(uint8_t type) {
  // finish_on_connection skips the completion for these types unless the connection is being
  // dropped, and run_request_loop skips it for them when no connection is left.
  switch (type) {
    case REQ_TYPE_DROP_STATEMENT: case REQ_TYPE_SET_CURSOR_CURRENT: case REQ_TYPE_CURSOR_REFRESH:
    case REQ_TYPE_CLOSE_CURSOR_BY_TEXT: case REQ_TYPE_SET_CLIENT_TIMEZONE: case REQ_TYPE_STOP_ENGINE:
    case REQ_TYPE_CHANNEL_ANSWER:
      return true;
    default:
      return false;
  }
}

// The types that continue after an error.
bool continues_after_error(uint8_t type) {
  // This is the quiet_end list without stop engine and channel answer: for these types a pending
  // error does not stop run_request_loop from reading the next request of the batch.
  switch (type) {
    case REQ_TYPE_DROP_STATEMENT: case REQ_TYPE_SET_CURSOR_CURRENT: case REQ_TYPE_CURSOR_REFRESH:
    case REQ_TYPE_CLOSE_CURSOR_BY_TEXT: case REQ_TYPE_SET_CLIENT_TIMEZONE:
      return true;
    default:
      return false;
  }
}

// The reasons are read under the lock of the task's wait state, so a caller must not already hold
// it.
bool cancel_pending(TaskContext* task) {
  QueueLockGuard g(&task->wait_state_lock);
  return (task->pending_task_reasons & TASK_CANCEL) != 0;
}

uint32_t request_state(Connection* c) { return c->request_state.load(std::memory_order_acquire); }
void set_request_state(Connection* c, uint32_t state) { c->request_state.store(state, std::memory_order_release); }

// Rolls the connection's work back to a packed undo position (conn_undo_position's form).
void rollback_to(Connection* c, int64_t position) {
  // The low 32 bits are the second argument and the high 32 bits the third: 0x0000000300000010
  // rolls back to 16 and 3. The shift is done unsigned so that a set top bit is not smeared over
  // the result. CONN_NO_POSITION means there is nothing to undo.
  if (position == CONN_NO_POSITION) return;
  txn_rollback_to_savepoint(&c->txn, static_cast<uint32_t>(position & 0xffffffff),
                            static_cast<int32_t>(static_cast<uint64_t>(position) >> 32));
}

// The request state acted on before a request; true when the event runs interrupted.
bool act_on_request_state(Connection* c, TaskContext* task) {
  // Runs once per event, before any request is read. Each state handled here goes back to idle,
  // because serve_request refuses the requests that need a login while the state is anything else.
  // Other states, such as dropping, are left as they are.
  switch (request_state(c)) {
    case REQUEST_STATE_ROLLBACK_SAVEPOINT:
      conn_reset_row_counts(c, -1);
      rollback_to(c, c->pending_rollback);
      // The position is used once; clearing it keeps a later savepoint rollback from going back to
      // an old position.
      c->pending_rollback = CONN_NO_POSITION;
      set_request_state(c, REQUEST_STATE_IDLE);
      return false;
    case REQUEST_STATE_ROLLBACK_STATEMENT:
      conn_reset_row_counts(c, -1);
      // This is the rollback that finish_on_connection put off when a request ended with an error
      // of the rollback class.
      rollback_to(c, c->atomic_start);
      set_request_state(c, REQUEST_STATE_IDLE);
      return false;
    case REQUEST_STATE_INTERRUPTED:
      err_raise(ERR_REQUEST_INTERRUPTED);
      set_request_state(c, REQUEST_STATE_IDLE);
      task->request_flags |= TASK_REQ_INTERRUPTED_A;
      return true;
    default:
      return false;
  }
}

// The smoothed interval between requests, in unsigned 32-bit arithmetic, capped at 10000.
void note_request_interval(Connection* c) {
  const uint32_t now = static_cast<uint32_t>(date_tick_clock());
  // The old value weighs 15/16 and the time since the last tick 1/16: 160 with 320 ticks elapsed
  // gives (2400 + 320) / 16 = 170. Subtracting unsigned keeps the elapsed part right when the
  // clock wraps: from 0xFFFFFFF0 to 0x10 is 32. The cap below also keeps the product by 15 from
  // overflowing.
  uint32_t smoothed = (15u * c->request_interval - c->last_request_tick + now) / 16u;
  if (smoothed > 10000u) smoothed = 10000u;
  c->request_interval = smoothed;
  // finish_on_connection stamps the same field after a request, so the interval counts from the
  // end of the last finished request, not from its start.
  c->last_request_tick = now;
}

// A request skipped after a cancel is answered as cancelled without running.
void answer_interrupted(RequestCall& call) {
  // Sends the items a client waits for from each type, with zero handles, so that the client can
  // read the answer to a request that never ran.
  ClientChannel* ch = call.channel;
  Connection* c = call.connection;
  const uint8_t type = call.request->type;
  switch (type) {
    case REQ_TYPE_CHANNEL_ANSWER:
      ch->own_answer();
      break;
    case REQ_TYPE_LOGIN:
      ch->connection_handle(0);
      break;
    case REQ_TYPE_PREPARE:
      ch->statement_handle(0);
      break;
    case REQ_TYPE_EXECUTE_PREPARED:
    case REQ_TYPE_EXECUTE_IMMEDIATE:
      // The completion goes before the handle, the same order as when an execute fails in
      // prepared_statements.cpp.
      req_send_completion(ch, c);
      ch->cursor_handle(0);
      break;
    case REQ_TYPE_DESCRIBE_INPUT: case REQ_TYPE_DESCRIBE_OUTPUT: case REQ_TYPE_FETCH: case REQ_TYPE_FETCH_BLOCK:
    case REQ_TYPE_CURSOR_POSITION: case REQ_TYPE_CURSOR_INSERT: case REQ_TYPE_CURSOR_REWIND:
    case REQ_TYPE_DESCRIBE_CURSOR_INPUT: case REQ_TYPE_DESCRIBE_CURSOR_OUTPUT: case REQ_TYPE_SET_OPTION_PUBLIC:
      req_send_completion(ch, c);
      break;
    case REQ_TYPE_DECLARE_CURSOR:
      ch->cursor_handle(0);
      break;
    case REQ_TYPE_BACKUP: {
      // By its sub-command (the body's first byte, when there is one).
      const uint8_t sub = call.request->length > 0 && call.request->data != nullptr ? call.request->data[0] : 0;
      // An empty body gives sub-command 0, which like any value not listed here sends no
      // completion of its own; the second group sends two.
      if (sub == 2) {
        req_send_completion(ch, c);
      } else if (sub == 3 || sub == 6 || sub == 52 || sub == 53 || sub == 101 || sub == 104 || sub == 105) {
        req_send_completion(ch, c);
        req_send_completion(ch, c);
      }
      break;
    }
    case REQ_TYPE_DTC_WHEREABOUTS:
      ch->send_dtc_answer(nullptr, 0);
      break;
    default:
      break;
  }
  // A channel answer gets only own_answer, as its handler gives it, with no end of request after
  // it.
  if (type != REQ_TYPE_CHANNEL_ANSWER) ch->end_of_request(c, 1, 1);
  // Stop engine is a quiet type, so finish_on_connection normally adds no completion after this
  // one.
  if (type == REQ_TYPE_STOP_ENGINE) ch->completion(COMPLETION_STOP, 0, -1);
  // A state other than idle ends the request loop, and while it stands act_on_request_state makes
  // the next event run interrupted too.
  if (type == REQ_TYPE_CHANNEL_ANSWER || type == REQ_TYPE_FETCH_BLOCK) {
    set_request_state(c, REQUEST_STATE_INTERRUPTED);
  }
}

// After the handler, on a connection: the request state and the completion status.
void finish_on_connection(RequestCall& call) {
  Connection* c = call.connection;
  const uint8_t type = call.request->type;
  c->last_request_tick = static_cast<uint32_t>(date_tick_clock());
  // Dropping is tested first, so a connection being dropped reports that and none of the rollback
  // handling below takes place.
  if (request_state(c) == REQUEST_STATE_DROPPING) {
    err_raise(ERR_REQUEST_DROPPED);
  } else if (err_pending()) {
    const ErrorTableRow* row = err_current_row();
    // The sqlstate is packed at six bits a character, so the shift by 18 drops the last three of
    // five and leaves the class. State 40001 leaves (4 << 6) | 0 = 256, which is class 40,
    // transaction rollback.
    const bool rollback_class = (row->sqlstate >> 18) == ((uint32_t{'4' - '0'} << 6) | uint32_t{'0' - '0'});
    // A savepoint rollback already asked for is kept: act_on_request_state carries it out with its
    // own position, and overwriting the state would lose it.
    if (rollback_class && request_state(c) != REQUEST_STATE_ROLLBACK_SAVEPOINT) {
      set_request_state(c, REQUEST_STATE_ROLLBACK_STATEMENT);
      // For other errors of the class the undo waits until the next event. A deadlock is undone at
      // once, so its work does not stay in place until the client sends something again, and the
      // state set here stops act_on_request_state from doing the same rollback twice.
      if (err_current_number() == ERR_DEADLOCK) {
        conn_reset_row_counts(c, -1);
        rollback_to(c, c->atomic_start);
        set_request_state(c, type == REQ_TYPE_FETCH_BLOCK ? REQUEST_STATE_INTERRUPTED : REQUEST_STATE_IDLE);
      }
    }
  }
  // A connection being dropped gets its completion even after a quiet type.
  if (conn_request_state(c) == REQUEST_STATE_DROPPING || !quiet_end(type)) {
    req_send_completion(call.channel, c);
  }
}

// Serves one request; answers whether the batch is to be ended afterwards.
bool serve_request(RequestCall& call, RequestJob* job, bool interrupted) {
  // The result steers run_request_loop: true lets it read another request and, once it stops,
  // flush and end the batch; false leaves the loop at once, with no end of batch unless an error
  // is pending.
  const uint8_t type = call.request->type;
  const RequestTypeRow* row = req_type_row(type);
  Connection* c = call.connection;
  // Types marked after_cancel, such as drop statement and disconnect, still run, since they
  // release or set something the client counts on. An unknown type is answered as cancelled as
  // well. Without a connection the cancel is not applied here.
  if (interrupted && c != nullptr && (row == nullptr || !row->after_cancel)) {
    answer_interrupted(call);
    return true;
  }
  if (type == REQ_TYPE_LOGIN || type == REQ_TYPE_LOGIN_INTEGRATED) {
    // A second login on a connected slot is refused and the existing connection is kept.
    if (c != nullptr) {
      err_raise(ERR_CLIENT_READ);
      call.channel->end_of_request(c, 1, 1);
      return true;
    }
    row->handler(call);
    return true;
  }
  if (type == REQ_TYPE_DISCONNECT) {
    Server* server = srv_default_server();
    // The slot that asked for the server stop keeps its connection: its disconnect is not carried
    // out, and false leaves the loop.
    if (c != nullptr && server->asking_slot.load(std::memory_order_acquire) == call.slot) return false;
    req_disconnect(call);
    return true;
  }
  // The row of this type has a null handler, so it must return before the handler call below.
  if (type == REQ_TYPE_NONE) return true;
  if (row == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);  // row 417: an unknown request type
    if (c != nullptr) {
      call.channel->end_of_request(c, 1, 0);
    } else {
      call.channel->send_error(call.task);
    }
    return true;
  }
  // A connection whose state is not idle is refused just like a missing one. The job's own status
  // is reported when it holds an error, and the plain no-connection error otherwise.
  if (!row->before_login && (c == nullptr || request_state(c) != REQUEST_STATE_IDLE)) {
    err_raise(job->status != uint32_t{ERR_SUCCESS} ? job->status : uint32_t{ERR_NO_CONNECTION});
    call.channel->send_error(call.task);
    return true;
  }
  // Several requests can come in one batch, so the per-request flags are cleared here; otherwise
  // those of the previous request would carry over into this handler.
  if (c != nullptr) {
    conn_begin_request(c);
    call.task->request_flags &= ~TASK_REQ_PER_REQUEST;
  }
  row->handler(call);
  return type != REQ_TYPE_STOP_ENGINE;
}

// The request log's entry for an answered request: a login names the connection id it
// made; an error answered is written with its code, and with its text unless the request
// carried a secret that the text could quote (a login, or a statement text holding one).
void log_answer(ConnectionSlot* slot, TaskContext* task, const ClientRequest& request) {
  const uint8_t type = request.type;
  const bool login = type == REQ_TYPE_LOGIN || type == REQ_TYPE_LOGIN_INTEGRATED || type == REQ_TYPE_CHECK_LOGIN;
  // Called after the handler, so a connection found here for a login type is the one the slot has
  // now, and its id can be logged.
  if (login && task->connection != nullptr) {
    rlog_log_request(slot->number, type, conn_id_of_slot_number(slot->number), 3);
  } else {
    rlog_log_request(slot->number, type, 0, 0);
  }
  if (!err_pending()) return;
  bool secret = login;
  // Masking is run only for its result, whether the text holds a secret. A missing or long-form
  // body cannot be scanned here and counts as secret: the error code is then logged without its
  // text.
  if (rlog_carries_text(type)) {
    std::string unused;
    secret = request.data == nullptr || request.length == CLIENT_REQUEST_LONG_FORM ||
             rlog_mask_secrets(reinterpret_cast<const char*>(request.data), request.length, &unused);
  }
  // Filled only when there is no secret; otherwise null is passed below and this buffer is never
  // read.
  char text[RLOG_ENTRY_MAX];
  if (!secret) err_format_text(err_current_state(), text, sizeof text);
  rlog_log_answer(slot->number, err_current_row()->sql_code, secret ? nullptr : text);
}

void run_request_loop(RequestJob* job, TaskContext* task, ClientChannel* channel, bool interrupted) {
  ConnectionSlot* slot = job->slot;
  const uint32_t event = *job->code;
  // Without a channel the loop is skipped and the event is handled as a lost client.
  bool lost = channel == nullptr;
  bool end_batch = true;
  uint8_t last_type = 0;
  while (!lost) {
    ClientRequest request;
    const int status = channel->read_request(&request);
    // Status 6 means the client is gone and leads to the cleanup after the loop; any other failure
    // returns without sending anything more.
    if (status == 6) {
      lost = true;
      break;
    }
    if (status != 0) return;  // a failed or cancelled read: the session has said so
    last_type = request.type;
    // Read again for each request, because a login or a disconnect earlier in the same batch
    // changes the task's connection.
    Connection* c = task->connection;
    if (c != nullptr) c->last_request_type = request.type;
    const bool logged = rlog_is_logged(request.type);
    if (logged) rlog_write_request(c, slot->number, request);
    RequestCall call{slot, channel, task, c, &request};
    end_batch = serve_request(call, job, interrupted && c != nullptr);
    if (logged) log_answer(slot, task, request);
    // A stale request is never acted on again: the call's view of it ends here.
    call.request = nullptr;
    // The handler may have made or ended the connection, so the pointer taken before it must not
    // be used past this point.
    c = task->connection;
    if (c == nullptr) {
      // After a disconnect that was carried out, this is the completion the client gets.
      if (!quiet_end(last_type) && last_type != REQ_TYPE_NONE) channel->completion(COMPLETION_NO_CONNECTION, 0, -1);
    } else if (last_type != REQ_TYPE_DISCONNECT) {
      // A second call is built because the first one has lost its request and may still hold the
      // connection from before a login.
      RequestCall after{slot, channel, task, c, &request};
      finish_on_connection(after);
    }
    if (!end_batch) break;
    c = task->connection;
    // The loop goes on only while more input is at hand, the connection exists and is idle, no
    // cancel is waiting and no error stands, except after the types that continue past one.
    if (channel->input_exhausted() || c == nullptr || request_state(c) != REQUEST_STATE_IDLE ||
        cancel_pending(task) || (err_pending() && !continues_after_error(last_type))) {
      break;
    }
  }
  if (lost) {
    // When the session ended, a disconnect is made up so that the connection and its hold on the
    // database are released. It calls req_disconnect directly, so the asking-slot exception in
    // serve_request does not apply. For other events the connection stays.
    if (event == SLOT_EVENT_SESSION_END && task->connection != nullptr) {
      ClientRequest none{nullptr, 0, REQ_TYPE_DISCONNECT};
      RequestCall call{slot, channel, task, task->connection, &none};
      req_disconnect(call);
    }
    return;
  }
  if (cancel_pending(task)) return;  // the cancel acknowledgement ends the answer
  if (err_pending()) channel->error_pending(1);
  // A pending error ends the batch even when serve_request answered false, so the client does not
  // wait for the rest of the answer.
  if (end_batch || err_pending()) {
    channel->flush();
    channel->end_of_batch();
  }
}

// The services the slots get from the dispatcher.
class DispatcherSlotServices final : public SlotServices {
 public:
  void dispatch_requests(RequestJob* job) override { req_dispatch_requests(job); }
  void error_without_connection(ClientChannel* channel, uint32_t server_state) override {
    if (channel == nullptr) return;
    // An error already recorded is kept, as it tells more than the general server state.
    if (!err_pending()) err_set(server_state);
    channel->error_without_connection(thr_current_task());
  }
  void acknowledge_cancel(ClientChannel* channel) override {
    if (channel == nullptr) return;
    channel->cancel_ack();
    channel->flush();
  }
  // The service is looked up on each call, so one set after the dispatcher was installed is used
  // too.
  void request_stop_again(Server* server) override {
    const RequestStopServices* s = g_request_stop_services.load(std::memory_order_acquire);
    if (s != nullptr && s->request_stop_again != nullptr) {
      s->request_stop_again(server);
    } else {
      service_unavailable("srv_request_stop");
    }
  }
};

DispatcherSlotServices g_dispatcher_services;
// Holds what was installed before the dispatcher, so that removing it can put that back.
SlotServices* g_previous_slot_services = nullptr;

}  // namespace

// A linear search, so the order of the rows does not matter. Null means an unknown type, which
// callers must test before using the row.
const RequestTypeRow* req_type_row(uint8_t type) {
  for (const RequestTypeRow& row : kRequestTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// The table is static, so the caller may keep the pointer and must not free it.
const RequestTypeRow* req_type_table(uint32_t* count) {
  *count = sizeof kRequestTypes / sizeof kRequestTypes[0];
  return kRequestTypes;
}

void req_send_completion(ClientChannel* channel, Connection* connection) {
  if (connection == nullptr) {
    channel->completion(COMPLETION_NO_CONNECTION, 0, -1);
    return;
  }
  // A count of -1 stands for none. With 5 to report, 5 is sent and kept in row_count_reported, and
  // the field goes back to -1; a following completion then sends -1 while row_count_reported still
  // reads 5.
  channel->completion(COMPLETION_NORMAL, static_cast<int32_t>(connection->completion_value),
                      connection->row_count_to_report);
  // The count just sent stays the connection's last reported count: the native channel's
  // completion item carries none, and the request's put-info 2 (and the Java update count)
  // read it from row_count_reported.
  if (connection->row_count_to_report >= 0) connection->row_count_reported = connection->row_count_to_report;
  connection->row_count_to_report = -1;
}

// Serves both table rows without a handler of their own and the stop requests while no stop
// services are set. It records the error and ends the request, so callers send nothing more.
void req_not_available(RequestCall& call) {
  const RequestTypeRow* row = req_type_row(call.request->type);
  service_unavailable(row != nullptr ? row->name : "request");
  if (call.connection != nullptr) {
    call.channel->end_of_request(call.connection, 1, 1);
  } else {
    call.channel->send_error(call.task);
  }
}

void req_disconnect(RequestCall& call) {
  Connection* c = call.connection;
  if (c == nullptr) return;
  // The enlistment is ended while the connection is still whole, before it is detached below.
  if (c->dtc_enlisted.load(std::memory_order_acquire) != 0) conn_clear_dtc(c);
  if (call.slot != nullptr && call.slot->session != nullptr) {
    conn_session_services()->log_connection_end(call.slot->session, static_cast<int32_t>(c->number),
                                                static_cast<int32_t>(conn_id_of_slot_number(call.slot->number)));
  }
  TaskContext* task = call.task;
  // Taken now because the database is needed after the connection has ended.
  Database* database = task->database;
  // The task, and the slot below, let go of the connection before conn_disconnect ends it, so
  // neither is left pointing at it.
  conn_set_serving_task(c, nullptr);
  sched_set_connection(task, nullptr);
  {
    QueueLockGuard g(&call.slot->lock);
    // Compared under the slot's lock, so that a different connection in the slot is not cleared by
    // mistake.
    if (call.slot->connection == c) call.slot->connection = nullptr;
  }
  conn_disconnect(c, false);
  login_count_disconnect();
  // The call is passed by reference, so the caller too sees that the connection is gone.
  call.connection = nullptr;
  // A database started to stop with its last connection stops now when this was its last.
  db_stop_when_idle(database);
  // Released last, since db_stop_when_idle is still given the database just before.
  if (database != nullptr) login_services()->release_database(database);
}

void req_dispatch_requests(RequestJob* job) {
  TaskContext* task = thr_current_task();
  ConnectionSlot* slot = job->slot;
  const uint32_t event = *job->code;
  Connection* c = task->connection;
  bool interrupted = false;
  // Done before the event is looked at, so a rollback that was put off is carried out whatever the
  // event is.
  if (c != nullptr) {
    note_request_interval(c);
    interrupted = act_on_request_state(c, task);
  }
  switch (event) {
    case SLOT_EVENT_DTC_PREPARE:
    case SLOT_EVENT_DTC_COMMIT:
    case SLOT_EVENT_DTC_ABORT:
      // The distributed-transaction answers come with the transaction requests.
      service_unavailable("distributed transaction outcome");
      return;
    // A drop event carries no client request, so a stop request is made up and given straight to
    // its handler. That passes by the login test in serve_request, and the connection may be null.
    case SLOT_EVENT_DROP: {
      ClientRequest stop{nullptr, 0, REQ_TYPE_STOP_ENGINE};
      RequestCall call{slot, conn_slot_channel(slot), task, c, &stop};
      req_stop_engine(call);
      return;
    }
    default:
      break;
  }
  // A slot without a session gives a null channel, which run_request_loop takes as a lost client.
  ClientChannel* channel = slot->session != nullptr ? conn_slot_channel(slot) : nullptr;
  run_request_loop(job, task, channel, interrupted);
  // Completion: the connection's current cursor is cleared.
  if (task->connection != nullptr) task->connection->cursor_number = 0;
}

// The release store pairs with the acquire loads, so a reader of the pointer sees a filled-in
// table. The caller keeps ownership, and the table must outlive its use; null turns the services
// off again.
void req_set_stop_services(const RequestStopServices* services) {
  g_request_stop_services.store(services, std::memory_order_release);
}

void req_install_dispatcher() {
  SlotServices* current = conn_slot_services();
  // A second install must change nothing: it would save the dispatcher as its own predecessor, and
  // removing it would then put it back.
  if (current == &g_dispatcher_services) return;
  g_previous_slot_services = current;
  conn_set_slot_services(&g_dispatcher_services);
}

void req_remove_dispatcher() {
  // If other services have been installed since, they are left in place and the saved ones are not
  // restored.
  if (conn_slot_services() != &g_dispatcher_services) return;
  conn_set_slot_services(g_previous_slot_services);
  g_previous_slot_services = nullptr;
}
