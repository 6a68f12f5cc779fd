// Prepared-statement, cursor and transaction requests (prepared_statements.h).
#include "server/prepared_statements.h"

#include <cstring>

#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/handle_tables.h"
#include "server/plan_cache.h"
#include "server/statement_entry.h"
#include "sql/parse_nodes.h"
#include "txn/txn_end.h"

namespace {

// Connection counter 81: open cursors.
constexpr int CONN_COUNTER_OPEN_CURSORS = 81;

uint32_t handle_body_u32(const ClientRequest& r, uint32_t at) {
  return uint32_t{r.data[at]} | (uint32_t{r.data[at + 1]} << 8) | (uint32_t{r.data[at + 2]} << 16) |
         (uint32_t{r.data[at + 3]} << 24);
}
uint16_t handle_body_u16(const ClientRequest& r, uint32_t at) {
  return static_cast<uint16_t>(r.data[at] | (r.data[at + 1] << 8));
}

// The body holds at least `minimum` bytes (460 otherwise; the long form never does).
bool handle_body_holds(const ClientRequest& r, uint32_t minimum) {
  if (r.data == nullptr || r.length == CLIENT_REQUEST_LONG_FORM || r.length < minimum) {
    err_raise(ERR_CLIENT_READ);
    return false;
  }
  return true;
}

bool cursor_option_on(const Connection* c, int builtin) {
  return c->options != nullptr && dbopt_set_value_word(c->options, bopt_number(builtin)) != 0;
}

void end_prepared_request(RequestCall& call) {
  Connection* c = call.connection;
  const bool nothing = err_current_number() == ERR_ROW_NOTHING_TO_EXECUTE;
  call.channel->end_of_request(c, 1, 1);
  if (nothing) call.channel->put_info(INFO_NOTHING_EXECUTED, static_cast<uint32_t>(c->row_count_reported));
}

// The answer of an execute that did not run: the client's values are read and dropped, the
// completion and the no-handle value sent, the request ended.
void answer_failed_execute(RequestCall& call) {
  Connection* c = call.connection;
  if (req_statement_services()->start_result(c)) req_drain_results(call.channel);
  req_send_completion(call.channel, c);
  call.channel->cursor_handle(HANDLE_NONE);
  end_prepared_request(call);
}

StatementRecord* prepared_statement_of(const PreparedRecord* record) {
  return static_cast<StatementRecord*>(record->statement);
}

}  // namespace

// ---- Prepared statements ----------------------------------------------------------------------

void req_prepare(RequestCall& call) {
  Connection* c = call.connection;
  char* owned = nullptr;
  const char* text = nullptr;
  uint32_t length = 0;
  StatementRecord* statement = nullptr;
  if (req_read_request_text(call.channel, *call.request, UINT32_MAX - 1, &owned, &text, &length)) {
    statement = req_compile_text(c, text, length, 1);
  }
  mem_free(owned);
  uint32_t handle = HANDLE_NONE;
  if (statement != nullptr) {
    int32_t options = 0;
    if (!call.channel->read_number_item(&options)) err_raise(ERR_CLIENT_READ);
    if (!err_pending()) {
      // The client's options stay beside the statement: the parser's own flag word is not
      // the client's to set.
      PreparedRecord* record = conn_new_prepared(c);
      record->statement = statement;
      record->client_options = static_cast<uint32_t>(options);
      record->record_type = PREPARED_TYPE_CLIENT;
      statement = nullptr;
      if (!err_pending()) handle = conn_register_statement(c, record);
      // A refused record (limit 193, or no free index) is dropped with its statement.
      if (handle == HANDLE_NONE) conn_drop_prepared(c, record);
    }
  }
  if (statement != nullptr) req_statement_services()->free_statement(statement);
  call.channel->statement_handle(handle);
  c->last_handle = handle;
  end_prepared_request(call);
}

void req_drop_statement(RequestCall& call) {
  Connection* c = call.connection;
  if (handle_body_holds(*call.request, REQ_MIN_DROP_STATEMENT)) {
    PreparedRecord* record = conn_find_statement(c, handle_body_u32(*call.request, 0), false);
    if (record != nullptr) {
      // Cursors that run it forget it; those not open go.
      CursorRecord** link = &c->cursor_list;
      while (*link != nullptr) {
        CursorRecord* cursor = *link;
        if (cursor->statement == record) {
          cursor->statement = nullptr;
          if ((cursor->flags & CURSOR_OPEN) == 0) {
            conn_unlink_cursor_after(c, link);
            continue;
          }
        }
        link = &cursor->next;
      }
      conn_drop_prepared(c, record);
    }
  }
  call.channel->end_of_request(c, 1, 1);
}

// The prepared statement an execute request names, with the request's flags; null (the
// failure answered) when the body is short or names no prepared statement.
static PreparedRecord* record_to_execute(RequestCall& call, uint32_t* flags) {
  const ClientRequest& r = *call.request;
  PreparedRecord* record = nullptr;
  *flags = 0;
  if (handle_body_holds(r, REQ_MIN_EXECUTE_PREPARED)) {
    *flags = handle_body_u16(r, 4);
    record = conn_find_statement(call.connection, handle_body_u32(r, 0), true);
  }
  if (record == nullptr || prepared_statement_of(record) == nullptr) {
    answer_failed_execute(call);
    return nullptr;
  }
  return record;
}

void req_execute_prepared(RequestCall& call) {
  Connection* c = call.connection;
  uint32_t flags = 0;
  PreparedRecord* record = record_to_execute(call, &flags);
  if (record == nullptr) return;
  StatementRecord* statement = prepared_statement_of(record);
  if ((flags & EXEC_PREPARED_NOT_A_QUERY) != 0 && statement->kind == STMT_KIND_QUERY) {
    if (!err_pending()) err_raise(ERR_ROW_484);
    answer_failed_execute(call);
    return;
  }
  req_execute_statement(c, statement, 0, flags, 1);
  if (record->record_type == PREPARED_TYPE_TEMPORARY) conn_drop_prepared(c, record);
}

void req_execute_and_stream(RequestCall& call) {
  Connection* c = call.connection;
  uint32_t flags = 0;
  PreparedRecord* record = record_to_execute(call, &flags);
  if (record == nullptr) return;
  // A query's rows go to the client in order as the statement's execution produces them,
  // which is what a cursor opened for the request and fetched to its end delivers.
  req_execute_statement(c, prepared_statement_of(record), 0, flags, 1);
  if (record->record_type == PREPARED_TYPE_TEMPORARY) conn_drop_prepared(c, record);
}

// ---- Cursors ---------------------------------------------------------------------------------

void* conn_close_cursor(Connection* connection, CursorRecord* cursor, int) {
  if ((cursor->flags & CURSOR_OPEN) == 0) return nullptr;
  uint32_t& open = connection->counters[CONN_COUNTER_OPEN_CURSORS - CONN_COUNTER_FIRST];
  if (open > 0) --open;
  cursor->flags &= static_cast<uint8_t>(~CURSOR_OPEN);
  conn_end_cursor_run(connection, cursor);
  void* freed = nullptr;
  auto* statement = static_cast<PreparedRecord*>(cursor->statement);
  if (statement != nullptr && statement->record_type == PREPARED_TYPE_TEMPORARY) {
    conn_drop_prepared(connection, statement);
    cursor->statement = nullptr;
    freed = statement;
  }
  return freed;
}

void req_cursor_close(Connection* connection, CursorRecord* cursor, int close_flag) {
  cursor->flags &= static_cast<uint8_t>(~CURSOR_STATEMENT_ONLY);
  conn_close_cursor(connection, cursor, close_flag);
  const bool registered = cursor->handle != HANDLE_NONE;
  if ((cursor->flags & CURSOR_DECLARED) == 0) {
    for (CursorRecord** link = &connection->cursor_list; *link != nullptr; link = &(*link)->next) {
      if (*link == cursor) {
        conn_unlink_cursor_after(connection, link);
        break;
      }
    }
  } else {
    conn_unregister_cursor(connection, cursor);
  }
  // A client cursor's close ends the work it read under, outside nested transactions.
  if (registered && connection->txn.nesting == 0 && !err_pending()) txn_commit_nested(&connection->txn);
}

void req_close_cursor(RequestCall& call) {
  Connection* c = call.connection;
  if (handle_body_holds(*call.request, REQ_MIN_CURSOR)) {
    CursorRecord* cursor = conn_find_cursor(c, handle_body_u32(*call.request, 0), true);
    if (cursor != nullptr) {
      if ((cursor->flags & (CURSOR_OPEN | CURSOR_STATEMENT_ONLY)) != 0) {
        req_cursor_close(c, cursor, 1);
      } else {
        err_raise(ERR_ROW_UNKNOWN_CURSOR);
      }
    }
  }
  call.channel->end_of_request(c, 1, 1);
}

void req_cursor_is_open(RequestCall& call) {
  Connection* c = call.connection;
  bool open = false;
  if (handle_body_holds(*call.request, REQ_MIN_CURSOR)) {
    CursorRecord* cursor = conn_find_cursor(c, handle_body_u32(*call.request, 0), false);
    open = cursor != nullptr && (cursor->flags & CURSOR_OPEN) != 0;
  }
  call.channel->end_of_request(c, 1, 1);
  if (!open) call.channel->put_info(INFO_CURSOR_STATE, INFO_CURSOR_NOT_OPEN);
}

void req_close_cursor_by_text(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  // An empty or long-form name closes nothing, without error.
  if (r.data != nullptr && r.length >= REQ_MIN_CLOSE_BY_TEXT && r.length != CLIENT_REQUEST_LONG_FORM) {
    char name[CURSOR_NAME_MAX + 1];
    const uint32_t n = r.length < CURSOR_NAME_MAX ? r.length : CURSOR_NAME_MAX;
    std::memcpy(name, r.data, n);
    name[n] = '\0';
    CursorRecord* cursor = name[0] != '\0' ? conn_find_cursor_by_name(c, name) : nullptr;
    if (cursor != nullptr && (cursor->flags & (CURSOR_OPEN | CURSOR_STATEMENT_ONLY)) != 0) {
      req_cursor_close(c, cursor, 0);
    }
  }
  call.channel->end_of_request(c, 1, 1);
}

void conn_close_cursors_at_end(Connection* connection, bool, bool rollback, bool to_savepoint,
                               uint16_t savepoint_level) {
  const bool rollback_counts = rollback && cursor_option_on(connection, BOPT_CLOSE_CURSORS_ON_ROLLBACK);
  const bool close_at_end = cursor_option_on(connection, BOPT_CLOSE_ON_END_OF_TRANSACTION);
  for (CursorRecord* cursor = connection->cursor_list; cursor != nullptr; cursor = cursor->next) {
    if ((cursor->flags & CURSOR_OPEN) == 0 || !close_at_end) continue;
    if (!rollback_counts && (cursor->open_flags & CURSOR_CLOSE_AT_END) == 0) continue;
    if (to_savepoint &&
        (cursor->nesting_level < savepoint_level || cursor->nesting_level > connection->nesting_level)) {
      continue;
    }
    conn_close_cursor(connection, cursor, 0);
  }
  if (to_savepoint) return;
  CursorRecord** link = &connection->cursor_list;
  while (*link != nullptr) {
    if (((*link)->flags & (CURSOR_OPEN | CURSOR_DECLARED | CURSOR_STATEMENT_ONLY)) == 0) {
      conn_unlink_cursor_after(connection, link);
    } else {
      link = &(*link)->next;
    }
  }
}

bool conn_close_cursors_on_table(Connection* connection, const void* object) {
  // Open cursors whose plans use the object close and go (their handles with them): a
  // client cursor runs only while its own request does, so none is busy here.
  CursorRecord** link = &connection->cursor_list;
  while (*link != nullptr) {
    CursorRecord* cursor = *link;
    if ((cursor->flags & CURSOR_OPEN) != 0 && cursor->plan != nullptr && conn_cursor_uses_table(cursor, object)) {
      conn_close_cursor(connection, cursor, 0);
      conn_unlink_cursor_after(connection, link);
      continue;
    }
    link = &cursor->next;
  }
  // Plans prepared queries keep go too (their statements stay).
  for (PreparedRecord* p = connection->prepared_list; p != nullptr; p = p->next) conn_destroy_prepared_context(connection, p);
  req_plan_cache_clear(connection);
  return true;
}

// ---- Transactions ----------------------------------------------------------------------------

void req_commit(RequestCall& call) {
  Connection* c = call.connection;
  // A commit inside a nested transaction only leaves one level: the cursors stay.
  const bool ended = txn_commit_nested(&c->txn) == 0;
  if (!err_pending()) {
    if (ended) conn_close_cursors_at_end(c, false, false, false, 0);
    c->completion_value = COMPLETION_VALUE_COMMIT;
  }
  call.channel->end_of_request(c, 1, 1);
}

void req_rollback(RequestCall& call) {
  Connection* c = call.connection;
  if (txn_rollback(&c->txn)) {
    conn_free_savepoints(c, nullptr);
    conn_close_cursors_at_end(c, true, true, false, 0);
  }
  if (!err_pending()) c->completion_value = COMPLETION_VALUE_ROLLBACK;
  call.channel->end_of_request(c, 1, 1);
}

void req_check_commit(RequestCall& call) {
  Connection* c = call.connection;
  const char* table = nullptr;
  const char* foreign_key = nullptr;
  if (txn_pending_ri_error(&c->txn, &table, &foreign_key) != ERR_SUCCESS) {
    err_raise2(ERR_ROW_COMMIT_CHECK, foreign_key != nullptr ? foreign_key : "",
               table != nullptr ? table : "");
  }
  call.channel->end_of_request(c, 1, 1);
}

void req_dtc_whereabouts(RequestCall& call) {
  // No distributed-transaction coordinator exists on this platform.
  err_raise(ERR_ROW_DTC_SERVICES);
  call.channel->send_dtc_answer(nullptr, 0);
  call.channel->end_of_request(call.connection, 1, 1);
}

void req_dtc_enlist(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  if (r.length == 0 || r.data == nullptr) {
    // Length 0 ends the enlistment, when there is one.
    if (c->dtc_enlisted.load(std::memory_order_acquire) != 0) conn_clear_dtc(c);
  } else {
    err_raise(ERR_ROW_DTC_SERVICES);
  }
  call.channel->end_of_request(c, 0, 0);
}
