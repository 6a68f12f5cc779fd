// What client cursors need of their connection, its client channel and its result consumer.
// The connection record, the channel and the consumer live above this folder (server/
// connection.h, values/client_channel.h driven by the server's request layer); the server
// installs one implementation with cur_set_client_services. Until then every member is the
// "not available" answer (internal error 291) with the failure value written next to it.
//
// Test runners install a capturing implementation (tests/sqlrun/capture_channel.h) to see
// what a client would see: described columns, rows, status rows and informational texts.
//
// Thread-safety: a connection is used by the one task serving it; every member is called by
// that task. The installed pointer is read with acquire order.
#pragma once

#include <cstdint>

class Connection;
class StatementContext;
struct ExprNode;
struct ColumnDescription;

// A piece request of the client: where the piece starts, and whether the client only skips.
struct CursorPieceRequest {
  uint32_t offset = 0;
  bool skip = false;
};

class CursorClientServices {
 public:
  virtual ~CursorClientServices() = default;

  // ---- Connection settings and reports ------------------------------------------------------
  // The row limit (0 = none; 0 and 291 without the service).
  virtual uint32_t row_limit(Connection* connection);
  // The rows the last move did not move (the connection keeps them for the client).
  virtual void set_rows_not_moved(Connection* connection, int32_t rows);
  // conn_set_row_counts: the rows counted and the count reported for the statement.
  virtual void set_row_counts(Connection* connection, int32_t rows, int32_t reported);
  // The statement cost the connection reports (already saturated).
  virtual void set_statement_cost(Connection* connection, int32_t cost);
  // The connection's flag word (runtime/connection_flags.h; 0 and 291 without the service)
  // and a change of the bits of `mask` to those of `bits`.
  virtual uint32_t flags(Connection* connection);
  virtual void change_flags(Connection* connection, uint32_t mask, uint32_t bits);
  // Copies the task's current error into the connection.
  virtual void capture_error(Connection* connection);
  // Whether preparation counts the rows of a statement whose estimate is unknown.
  virtual bool count_rows_setting(Connection* connection);
  // The plan setting (1: tell the client a plan text is available).
  virtual int plan_setting(Connection* connection);
  // Whether the connection runs inside a procedure (either nesting count above 0).
  virtual bool nested_in_procedure(Connection* connection);
  // req_register_cursor: registers a prepared statement as a cursor of the current request.
  virtual int register_cursor(Connection* connection, StatementContext* context);
  // The connection's default precision and scale of decimals.
  virtual void default_decimal(Connection* connection, int* precision, int* scale);
  // The most bytes of a long value a piece sent to the client may hold: the connection's
  // text-size setting (SET TEXTSIZE), else its channel's default; 0 for no limit (a
  // connection without a channel). 0 and 291 without the service.
  virtual uint32_t text_size(Connection* connection);

  // ---- Result consumer ----------------------------------------------------------------------
  // Starts a result set: a non-null cookie, or null when refused.
  virtual void* start_result_set(Connection* connection, StatementContext* context, int describe, int option);
  // Sends one column value; for NULL (or no value) the bound type code and parameter.
  // Nonzero on success.
  virtual int send_column(Connection* connection, uint32_t column, ExprNode* value, ExprNode* converted,
                          int16_t type_code, int32_t param);
  // The next row of the client's parameter values of the request under way (an INSERT run
  // once per row the request carries; the first row is the statement's own values): 1 with
  // the row's values by parameter number (owned by the consumer, valid until the next call
  // or the request's end), 0 when the request holds no further row. Without the service: 0.
  virtual int next_parameter_row(Connection* connection, ExprNode* const** values, uint32_t* count);

  // ---- Client channel -----------------------------------------------------------------------
  // A status row (473, 478, 363, 474, or a recorded warning's row). Nonzero on success.
  virtual int send_status_row(Connection* connection, uint32_t row);
  // The rows of the result set ended.
  virtual int rows_ended(Connection* connection);
  // An extra column holding a 4-byte integer, and an empty extra column.
  virtual int extra_column(Connection* connection, int32_t value);
  virtual int empty_column(Connection* connection);
  // The client's piece request (0 when there is none).
  virtual int read_piece_request(Connection* connection, CursorPieceRequest* request);
  // The type of the piece the client asks for and the size of its length field.
  virtual int piece_type(Connection* connection, int* type_code, uint32_t* length_field);
  // Ends a piece request.
  virtual void end_piece(Connection* connection);
  // Switches the channel's output mode; answers the previous mode.
  virtual int output_mode(Connection* connection, int mode);
  // Describes one result column.
  virtual int describe_column(Connection* connection, const ColumnDescription& column);
  // Writes a text to the client (the qualified name of a described column).
  virtual int write_text(Connection* connection, const char* text, uint32_t length);
  // msg_send_info_text: a text sent as an informational message.
  virtual void send_info_text(Connection* connection, const char* text);
};

// Installs (or with nullptr removes) the implementation.
void cur_set_client_services(CursorClientServices* services);
// The installed implementation, or the "not available" one; never null.
CursorClientServices* cur_client_services();
