// The server's client-cursor services (cursor_client_services.h).
#include "server/cursor_client_services.h"

#include <cstdint>
#include <cstring>

#include "exec/cursor_fetch_client.h"
#include "exec/result_desc.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/statement_entry.h"
#include "values/client_channel.h"
#include "values/decimal_types.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

// The channel question whose answer tells the TDS conventions apart (the connection keeps
// it as CONN_FLAG_CHANNEL_CAPABILITY_4).
constexpr int32_t kTdsConventions = 4;
// Described results number their columns from 1.
constexpr uint32_t kFirstColumnNumber = 1;
// The output mode of a piece: the value goes with its attribute record.
constexpr int kPieceOutputMode = 1;

ClientChannel* channel_of(Connection* connection) {
  return connection != nullptr ? connection->client_channel : nullptr;
}

bool tds_conventions(ClientChannel* channel) { return channel->query_capability(kTdsConventions); }

class ServerCursorClient final : public CursorClientServices {
 public:
  // ---- Connection settings and reports ----
  uint32_t row_limit(Connection* connection) override { return connection != nullptr ? connection->row_limit : 0; }
  // No request reports the rows a move left unmoved or the statement's cost yet: the
  // cursor requests that read them keep them when they are built.
  void set_rows_not_moved(Connection*, int32_t) override {}
  void set_row_counts(Connection* connection, int32_t rows, int32_t reported) override {
    if (connection != nullptr) conn_set_row_counts(connection, rows, reported);
  }
  void set_statement_cost(Connection*, int32_t) override {}
  // The task's error stays where it is: the request's end sends it to the client.
  void capture_error(Connection*) override {}
  bool count_rows_setting(Connection*) override { return false; }
  int plan_setting(Connection*) override { return 0; }
  bool nested_in_procedure(Connection* connection) override {
    return connection != nullptr && connection->nesting_level > 0;
  }
  uint32_t text_size(Connection* connection) override {
    if (connection == nullptr) return 0;
    if (connection->channel_value != 0) return connection->channel_value;
    ClientChannel* channel = channel_of(connection);
    const int32_t fallback = channel != nullptr ? channel->query_value(0) : 0;
    return fallback > 0 ? uint32_t(fallback) : 0;
  }
  void default_decimal(Connection*, int* precision, int* scale) override {
    // The task carries the connection's decimal options while it serves the connection.
    *precision = dec_task_precision();
    *scale = dec_task_scale();
  }

  // ---- Result consumer ----
  int next_parameter_row(Connection* connection, ExprNode* const** values, uint32_t* count) override {
    *values = nullptr;
    *count = 0;
    ParameterRowQueue* queue = connection != nullptr ? connection->parameter_rows : nullptr;
    if (queue == nullptr) return 0;
    // A row whose bytes make no value ends the rows with 392 recorded: the statement fails.
    return req_next_parameter_row(queue, values, count) > 0 ? 1 : 0;
  }
  void* start_result_set(Connection* connection, StatementContext* context, int describe, int option) override {
    if (connection == nullptr) return nullptr;
    if (connection->result_consumer != nullptr) {
      return connection->result_consumer->start_result_set(context, describe, option);
    }
    ClientChannel* channel = channel_of(connection);
    if (channel == nullptr) return nullptr;
    connection->statement_row_count = 0;
    if (!channel->begin_rows(0, 0)) return nullptr;
    if (describe != 0) {
      const uint16_t mode = tds_conventions(channel) ? DESC_MODE_READ_ONLY : 0;
      const uint32_t next = desc_result_columns(connection->running_statement, kFirstColumnNumber, context, mode);
      if (err_pending()) return nullptr;
      connection->result_column_count = next - kFirstColumnNumber;
      if (!channel->end_description()) return nullptr;
    }
    return channel;
  }

  int send_column(Connection* connection, uint32_t column, ExprNode* value, ExprNode* converted, int16_t type_code,
                  int32_t param) override {
    if (connection == nullptr) return 0;
    if (connection->result_consumer != nullptr) {
      return connection->result_consumer->send_column(column, value, converted, type_code, param);
    }
    ClientChannel* channel = channel_of(connection);
    if (channel == nullptr) return 0;
    if (connection->format_only) return 1;  // SET FMTONLY: the description only
    if (column == 0) ++connection->statement_row_count;
    ExprNode* v = converted != nullptr ? converted : value;
    if (v == nullptr || (v->flags & EXPR_NULL) != 0) return channel->put_null(type_code, param);
    // A long column has no declared length to cut its values to: a TDS session cuts them to
    // its text size (the connection's setting, else the channel's default); a native session
    // gets the whole value (the long form carries any length, and the protocol has no
    // request that would fetch the rest of a value cut short).
    if ((type_code == TYPE_LONG_VARCHAR || type_code == TYPE_LONG_BINARY) && param <= 0) {
      if (tds_conventions(channel)) {
        param = connection->channel_value != 0 ? int32_t(connection->channel_value) : channel->query_value(0);
      } else {
        param = INT32_MAX;
      }
    }
    return v->type.descriptor->send_value(connection, v, static_cast<uint32_t>(param), type_code);
  }

  // ---- Client channel ----
  int send_status_row(Connection* connection, uint32_t row) override {
    ClientChannel* channel = channel_of(connection);
    if (channel == nullptr) return 0;
    return channel->send_status(row, static_cast<int32_t>(connection->completion_value));
  }

  int rows_ended(Connection* connection) override {
    ClientChannel* channel = channel_of(connection);
    if (channel == nullptr) return 0;
    if (connection->row_count_to_report < 0) {
      conn_set_row_counts(connection, connection->statement_row_count, connection->statement_row_count);
    }
    return tds_conventions(channel) ? channel->end_result() : channel->put_empty(0);
  }

  int extra_column(Connection* connection, int32_t value) override {
    ClientChannel* channel = channel_of(connection);
    if (channel == nullptr) return 0;
    return channel->put_value(TYPE_INT, &value, sizeof value, sizeof value, 0);
  }

  int empty_column(Connection* connection) override {
    ClientChannel* channel = channel_of(connection);
    return channel != nullptr ? channel->put_empty(0) : 0;
  }

  // A piece request carries the offset as its next number item; a request without one is
  // no piece request.
  int read_piece_request(Connection* connection, CursorPieceRequest* request) override {
    ClientChannel* channel = channel_of(connection);
    if (channel == nullptr) return 0;
    int32_t offset = 0;
    if (!channel->read_number_item(&offset)) return 0;
    request->offset = offset < 0 ? 0u : static_cast<uint32_t>(offset);
    request->skip = false;
    return 1;
  }

  // The client describes the parameter that receives the piece.
  int piece_type(Connection* connection, int* type_code, uint32_t* length_field) override {
    *type_code = 0;
    *length_field = 0;
    ClientChannel* channel = channel_of(connection);
    if (channel == nullptr) return 0;
    ParamDesc desc;
    if (!channel->read_param_desc(&desc) || (desc.flags & PARAM_FLAG_NONE_LEFT) != 0) return 0;
    *type_code = desc.type;
    *length_field = desc.length;
    return 1;
  }

  void end_piece(Connection* connection) override {
    if (ClientChannel* channel = channel_of(connection)) channel->end_result();
  }

  // Mode 1 sends values with their attribute record; every other mode plainly. The mode
  // before is always the plain one: only a piece switches it, and it switches back.
  int output_mode(Connection* connection, int mode) override {
    if (ClientChannel* channel = channel_of(connection)) {
      if (mode == kPieceOutputMode) {
        channel->begin_attribute_mode();
      } else {
        channel->end_attribute_mode();
      }
    }
    return 0;
  }

  int describe_column(Connection* connection, const ColumnDescription& column) override {
    ClientChannel* channel = channel_of(connection);
    return channel != nullptr ? channel->describe_column(column) : 0;
  }

  // A qualified column name follows its description as a character value.
  int write_text(Connection* connection, const char* text, uint32_t length) override {
    ClientChannel* channel = channel_of(connection);
    if (channel == nullptr) return 0;
    return channel->send_short_value(TYPE_VARCHAR, text, length, length, nullptr);
  }

  void send_info_text(Connection* connection, const char* text) override {
    if (ClientChannel* channel = channel_of(connection)) channel->send_message(0, 0, text != nullptr ? text : "");
  }
};

ServerCursorClient g_server_cursor_client;

}  // namespace

void srv_install_cursor_client_services() { cur_set_client_services(&g_server_cursor_client); }

void srv_remove_cursor_client_services() { cur_set_client_services(nullptr); }
