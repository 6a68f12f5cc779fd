// The request layer's side of statement handles and named cursors (exec/
// handle_request_services.h): statement records compiled from text, the cursor records by
// name, and the changes through an open cursor, over the connection's lists.
#include "server/statement_handle_services.h"

#include "exec/handle_request_services.h"
#include "exec/statement_context.h"
#include "exec/trigger_context.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/handle_tables.h"
#include "server/prepared_statements.h"
#include "server/statement_entry.h"
#include "sql/parse_nodes.h"
#include "statements/positioned_changes.h"
#include "txn/txn_end.h"

namespace {

// Adapts the untyped statement and cursor handles of HandleRequestServices to the connection's
// PreparedRecord and CursorRecord entries. A text is compiled into a prepared record, a cursor is
// opened over that record, and enter_cursor then yields the StatementContext that the row changes
// work on. The class holds no state of its own: what it changes lives in the Connection and its
// records, so one object serves every connection. Handles are cast back unchecked, so a statement
// handle must never be passed where a cursor is expected.
class ConnectionHandleServices final : public HandleRequestServices {
 public:
  void* compile_statement(Connection* c, const char* text, uint32_t length) override {
    // Notify is 0, so the channel gets no prepared notice. A failed compile returns before any
    // record is made.
    StatementRecord* statement = req_compile_text(c, text, length, 0);
    if (statement == nullptr) return nullptr;
    PreparedRecord* record = conn_new_prepared(c);
    // Attached before the error check, so that dropping the record at the limit takes the
    // statement with it.
    record->statement = statement;
    record->record_type = PREPARED_TYPE_PROCEDURE;
    if (err_pending()) {
      // At the connection's statement limit (193) the record goes with its statement.
      conn_drop_prepared(c, record);
      return nullptr;
    }
    return record;
  }

  void drop_statement(Connection* c, void* record) override {
    // Cursors that run it forget it.
    for (CursorRecord* cursor = c->cursor_list; cursor != nullptr; cursor = cursor->next) {
      if (cursor->statement == record) {
        // The cursor is closed while it still has its statement, then unlinked from it. It stays
        // in the connection's list under its name, without a pointer to the dropped record.
        conn_close_cursor(c, cursor, 0);
        cursor->statement = nullptr;
      }
    }
    conn_drop_prepared(c, static_cast<PreparedRecord*>(record));
  }

  StatementRecord* statement_of(void* record) override {
    return static_cast<StatementRecord*>(static_cast<PreparedRecord*>(record)->statement);
  }

  void describe_statement(Connection* c, void* record) override {
    req_describe_to_channel(c, statement_of(record), nullptr);
  }

  // Runs as a nested execution: the caller's row counts and cursor state are put back whatever the
  // result. Bit 0 of `option` turns results 372 and 373 into 484; the final 0 keeps the completion
  // from being sent to the client.
  uint32_t execute_statement(Connection* c, void* record, uint32_t option) override {
    ConnectionResultState saved;
    conn_save_result_state(c, &saved);
    const uint32_t result = req_execute_statement(c, statement_of(record), 0, option, 0);
    conn_restore_result_state(c, saved);
    return result;
  }

  // Returns the channel that was in place, so the caller can restore it with a second call.
  ClientChannel* exchange_channel(Connection* c, ClientChannel* channel) override {
    ClientChannel* own = c->client_channel;
    c->client_channel = channel;
    return own;
  }

  void* find_cursor(Connection* c, const char* name) override { return conn_find_cursor_by_name(c, name); }
  void* new_cursor(Connection* c, const char* name) override { return conn_new_cursor(c, name); }
  uint16_t nesting_level(Connection* c) override { return c->nesting_level; }
  void set_nesting_level(Connection* c, uint16_t level) override { c->nesting_level = level; }
  bool disconnecting(Connection* c) override { return (c->flags & CONN_FLAG_DISCONNECTING) != 0; }

  bool open_cursor(Connection* c, void* cursor, void* record, uint16_t flags) override {
    return req_open_server_cursor(c, static_cast<CursorRecord*>(cursor), static_cast<PreparedRecord*>(record), flags);
  }

  StatementContext* enter_cursor(Connection*, void* cursor) override {
    auto* record = static_cast<CursorRecord*>(cursor);
    // A closed cursor, or an open one without a plan, answers null, so callers must test the
    // result before changing rows.
    if ((record->flags & CURSOR_OPEN) == 0 || record->plan == nullptr) return nullptr;
    return static_cast<StatementContext*>(record->plan);
  }

  void keep_plan_private(Connection*, void* cursor) override {
    static_cast<CursorRecord*>(cursor)->plan_reusable = false;
  }

  // Answers 1 when the cursor was not open and 0 when it was closed here. The record stays in the
  // list, unlike with drop_cursor.
  int close_cursor(Connection* c, void* cursor) override {
    auto* record = static_cast<CursorRecord*>(cursor);
    if ((record->flags & CURSOR_OPEN) == 0) return 1;
    conn_close_cursor(c, record, 0);
    return 0;
  }

  void drop_cursor(Connection* c, void* cursor) override {
    // Walks the links rather than the records, because unlinking needs the pointer that leads to
    // the cursor. A cursor that is not in the list is left alone.
    for (CursorRecord** link = &c->cursor_list; *link != nullptr; link = &(*link)->next) {
      if (*link == cursor) {
        conn_close_cursor(c, *link, 0);
        conn_unlink_cursor_after(c, link);
        return;
      }
    }
  }

  void describe_cursor(Connection* c, void* cursor) override {
    req_describe_to_channel(c, nullptr, static_cast<CursorRecord*>(cursor));
  }

  uint32_t put_row(Connection* c, StatementContext* statement, ExprNode* const* values, uint32_t count) override {
    return stmt_cursor_put_row(c, statement, values, count);
  }
  uint32_t delete_row(Connection* c, StatementContext* statement) override {
    return stmt_cursor_delete_row(c, statement, nullptr, nullptr, true);
  }
  uint32_t update_row(Connection* c, StatementContext* statement, ExprNode* const* values, uint32_t count) override {
    return stmt_cursor_update_row(c, nullptr, statement, values, count);
  }

  int64_t undo_position(Connection* c) override { return conn_undo_position(c); }

  // `before` is the undo position taken ahead of the change. Its low 32 bits decide: 0x500000000
  // has 0 there and counts as the first change, while 0x500000003 has 3, so the transaction
  // already held changes and stays open.
  void commit_single_change(Connection* c, int64_t before) override {
    // The records part of the position: 0 when the transaction held no change before.
    const bool first_change = before == CONN_NO_POSITION || (uint64_t(before) & 0xFFFFFFFFu) == 0;
    TaskContext* task = thr_current_task();
    const bool in_trigger = task != nullptr && (task->dml_flags & DML_TASK_IN_TRIGGER) != 0;
    // Inside a trigger or a nested transaction the change is left to the surrounding work to
    // commit, and a pending error also prevents the commit.
    if (first_change && !in_trigger && c->txn.nesting == 0 && !err_pending()) txn_commit_nested(&c->txn);
  }
};

// Has static lifetime, so the pointer handed over at installation stays valid until it is removed.
ConnectionHandleServices g_connection_handle_services;

}  // namespace

void srv_install_handle_services() { cur_set_handle_services(&g_connection_handle_services); }
void srv_remove_handle_services() { cur_set_handle_services(nullptr); }
