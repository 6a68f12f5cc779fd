// What statement handles and named cursors (statement_handle.h, named_cursor.h) ask of the
// request layer, which owns the connection's statement and cursor records: compiling and
// registering a text, describing, executing, the cursor records by name at the connection's
// nesting level, opening and closing them, and the changes through an open cursor. The
// server installs the implementation with its engine services; until then every member
// answers "not available" (291).
//
// Records are opaque here: a statement record is the request layer's prepared-statement
// record, a cursor record its cursor entry.
//
// Thread-safety: every member runs on the task serving the connection.
#pragma once

#include <cstdint>

#include "values/client_channel.h"

class Connection;
class StatementContext;
struct ExprNode;
struct StatementRecord;

class HandleRequestServices {
 public:
  virtual ~HandleRequestServices() = default;

  // ---- Statement records
  // Compiles the text through the connection's statement entry and registers it as a
  // statement record of the connection; null with the error pending.
  virtual void* compile_statement(Connection* connection, const char* text, uint32_t length);
  // Removes the record from the connection's list (its statement is freed with it).
  virtual void drop_statement(Connection* connection, void* record);
  virtual StatementRecord* statement_of(void* record);
  // Describes the statement's result columns to the connection's client channel.
  virtual void describe_statement(Connection* connection, void* record);
  // Executes the statement without answering a client; the executor's result (473 success).
  virtual uint32_t execute_statement(Connection* connection, void* record, uint32_t option);
  // Puts `channel` in place of the connection's client channel; the one it replaced.
  virtual ClientChannel* exchange_channel(Connection* connection, ClientChannel* channel);

  // ---- Cursor records
  // The cursor of that name at the connection's current nesting level, or null.
  virtual void* find_cursor(Connection* connection, const char* name);
  // A new cursor entry of that name at the current nesting level; null with 193 at the
  // connection's cursor limit.
  virtual void* new_cursor(Connection* connection, const char* name);
  virtual uint16_t nesting_level(Connection* connection);
  virtual void set_nesting_level(Connection* connection, uint16_t level);
  // Whether the connection is ending (its cursor records go with it).
  virtual bool disconnecting(Connection* connection);
  // Opens the cursor on the statement record with the cursor flags; false with the error
  // pending (the cursor stays closed).
  virtual bool open_cursor(Connection* connection, void* cursor, void* record, uint16_t flags);
  // The open cursor's statement, made the connection's current cursor; null when the cursor
  // is not open.
  virtual StatementContext* enter_cursor(Connection* connection, void* cursor);
  // The open cursor's plan now holds nodes of the cursor's own (its getters' conversions):
  // the plan is not kept for a later open and goes with the cursor's close.
  virtual void keep_plan_private(Connection* connection, void* cursor);
  virtual void leave_cursor(Connection* connection, void* cursor);
  // Closes an open cursor: 0 when it was open and is closed now, 1 when it was not open.
  virtual int close_cursor(Connection* connection, void* cursor);
  // Closes the cursor and takes it out of the connection's list.
  virtual void drop_cursor(Connection* connection, void* cursor);
  // Describes the open cursor's result columns to the connection's client channel.
  virtual void describe_cursor(Connection* connection, void* cursor);

  // ---- Changes through an open cursor (473 success, else the error's row, pending)
  virtual uint32_t put_row(Connection* connection, StatementContext* statement, ExprNode* const* values,
                           uint32_t count);
  virtual uint32_t delete_row(Connection* connection, StatementContext* statement);
  virtual uint32_t update_row(Connection* connection, StatementContext* statement, ExprNode* const* values,
                              uint32_t count);
  // The undo log's position before a change (0: the transaction holds no change yet).
  virtual int64_t undo_position(Connection* connection);
  // Commits the connection's work when the change was its transaction's first, no trigger
  // runs and the transaction is not nested.
  virtual void commit_single_change(Connection* connection, int64_t position_before);
};

// Installs (null restores the "not available" answers).
void cur_set_handle_services(HandleRequestServices* services);
HandleRequestServices* cur_handle_services();

// A client channel that hands every column a description sends to column(), and takes
// everything else as a silent client would. Installed in place of the connection's channel
// for one description (cur_capture_description).
class DescriptionCapture : public ClientChannel {
 public:
  int describe_column(const ColumnDescription& column) override {
    this->column(column);
    return 1;
  }
  virtual void column(const ColumnDescription& column) = 0;
};
// Runs a description of the statement record (`record`) or of the open cursor (`cursor`)
// with `capture` as the connection's client channel; the connection's own channel comes
// back after it.
void cur_capture_description(Connection* connection, DescriptionCapture* capture, void* record, void* cursor);
