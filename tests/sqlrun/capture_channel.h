// A capturing client for tests: it stands where the server's connection, client channel and
// result consumer stand for client cursors (exec/cursor_fetch_client.h) and for statement
// contexts (exec/statement_connection.h), and records what a client would see, in order:
// described columns (with the qualified name text written after a description), rows of
// column values, extra columns, status rows, the end of rows and informational texts.
// Settings a connection would hold (row limit, flag word, cursor number, decimal defaults,
// plan and count-rows settings) are plain fields the test sets.
//
// Install with CaptureChannel::Installed (puts back what it found at the end of the scope).
// One task uses a capture at a time; nothing is locked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "exec/cursor_fetch_client.h"
#include "exec/statement_connection.h"
#include "exec/statement_context.h"
#include "values/client_channel.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace capture {

// One captured event.
struct Event {
  enum Kind { COLUMN, NULL_COLUMN, EXTRA, EMPTY, STATUS, END, DESCRIBE, TEXT, INFO, START };
  explicit Event(Kind k) : kind(k) {}
  Kind kind;
  uint32_t column = 0;   // COLUMN, NULL_COLUMN, DESCRIBE: the column number
  int64_t number = 0;    // COLUMN of an integer type, EXTRA: the value, STATUS: the row
  std::string bytes;     // COLUMN of a string type, TEXT, INFO, DESCRIBE: the name
  ColumnDescription desc{};  // DESCRIBE (name fields cleared: see `bytes`)
  std::string table, owner;  // DESCRIBE
};

class CaptureChannel final : public CursorClientServices, public StatementConnectionServices {
 public:
  // ---- Settings ----
  uint32_t limit = 0;
  uint32_t text_limit = 0;  // the connection's text size (0: no limit)
  uint32_t flag_word = 0;
  int16_t cursor_slot = 0;
  BindingChunk* free_chunks = nullptr;
  int isolation = 0;
  bool count_rows = false;
  int plan = 0;
  bool nested = false;
  int decimal_precision = 30;
  int decimal_scale = 6;
  bool refuse_result_sets = false;
  bool have_piece_request = true;
  CursorPieceRequest piece_request{};
  int piece_type_code = TYPE_BINARY;
  uint32_t piece_length_field = 16;
  int fail_status_sends_after = -1;  // -1: never

  // ---- What was seen ----
  std::vector<Event> events;
  int32_t rows_not_moved = 0;
  int32_t rows_reported = -1;
  int32_t statement_count = -1;
  int32_t cost = 0;
  int registered = 0;
  int pieces_ended = 0;
  int mode = 0;

  ~CaptureChannel() override { sctx_free_chunk_list(&free_chunks); }

  // Installs the capture for both seams while in scope.
  struct Installed {
    explicit Installed(CaptureChannel* c) : was_client(cur_client_services()), was_conn(sctx_connection_services()) {
      cur_set_client_services(c);
      sctx_set_connection_services(c);
    }
    ~Installed() {
      cur_set_client_services(was_client);
      sctx_set_connection_services(was_conn);
    }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    CursorClientServices* was_client;
    StatementConnectionServices* was_conn;
  };

  // Status rows seen, in order.
  std::vector<uint32_t> status_rows() const {
    std::vector<uint32_t> out;
    for (const Event& e : events) {
      if (e.kind == Event::STATUS) out.push_back(static_cast<uint32_t>(e.number));
    }
    return out;
  }
  void clear() { events.clear(); }

  // ---- StatementConnectionServices ----
  BindingChunk** free_binding_chunks(Connection*) override { return &free_chunks; }
  int isolation_setting(const Connection*) override { return isolation; }
  int16_t* cursor_number(Connection*) override { return &cursor_slot; }

  // ---- CursorClientServices ----
  uint32_t row_limit(Connection*) override { return limit; }
  uint32_t text_size(Connection*) override { return text_limit; }
  void set_rows_not_moved(Connection*, int32_t rows) override { rows_not_moved = rows; }
  void set_row_counts(Connection*, int32_t rows, int32_t reported) override {
    rows_reported = rows;
    statement_count = reported;
  }
  void set_statement_cost(Connection*, int32_t c) override { cost = c; }
  uint32_t flags(Connection*) override { return flag_word; }
  void change_flags(Connection*, uint32_t mask, uint32_t bits) override {
    flag_word = (flag_word & ~mask) | (bits & mask);
  }
  void capture_error(Connection*) override {}
  bool count_rows_setting(Connection*) override { return count_rows; }
  int plan_setting(Connection*) override { return plan; }
  bool nested_in_procedure(Connection*) override { return nested; }
  int register_cursor(Connection*, StatementContext*) override { return ++registered; }
  void default_decimal(Connection*, int* precision, int* scale) override {
    *precision = decimal_precision;
    *scale = decimal_scale;
  }
  void* start_result_set(Connection*, StatementContext*, int, int) override {
    if (refuse_result_sets) return nullptr;
    events.push_back(Event(Event::START));
    return this;
  }
  int send_column(Connection*, uint32_t column, ExprNode* value, ExprNode* converted, int16_t, int32_t) override {
    Event e(value == nullptr ? Event::NULL_COLUMN : Event::COLUMN);
    e.column = column;
    if (ExprNode* v = converted != nullptr ? converted : value; v != nullptr) {
      const int code = v->type.descriptor->type_code();
      if (v->type.descriptor->has_class(TYPE_CLASS_STRING | TYPE_CLASS_LONG)) {
        if (ValueBufferCore* b = val_buffer(v); b != nullptr && b->length != 0) {
          e.bytes.resize(b->length);
          b->copy_out(e.bytes.data(), b->length);
        }
      } else if (code == TYPE_BIGINT || code == TYPE_UNSIGNED_BIGINT) {
        e.number = v->value.i64;
      } else if (code == TYPE_SMALLINT) {
        e.number = v->value.i16;
      } else {
        e.number = v->value.i32;
      }
    }
    events.push_back(std::move(e));
    return 1;
  }
  int send_status_row(Connection*, uint32_t row) override {
    if (fail_status_sends_after == 0) return 0;
    if (fail_status_sends_after > 0) --fail_status_sends_after;
    Event e(Event::STATUS);
    e.number = row;
    events.push_back(std::move(e));
    return 1;
  }
  int rows_ended(Connection*) override {
    events.push_back(Event(Event::END));
    return 1;
  }
  int extra_column(Connection*, int32_t value) override {
    Event e(Event::EXTRA);
    e.number = value;
    events.push_back(std::move(e));
    return 1;
  }
  int empty_column(Connection*) override {
    events.push_back(Event(Event::EMPTY));
    return 1;
  }
  int read_piece_request(Connection*, CursorPieceRequest* request) override {
    if (!have_piece_request) return 0;
    *request = piece_request;
    return 1;
  }
  int piece_type(Connection*, int* type_code, uint32_t* length_field) override {
    *type_code = piece_type_code;
    *length_field = piece_length_field;
    return 1;
  }
  void end_piece(Connection*) override { ++pieces_ended; }
  int output_mode(Connection*, int m) override {
    const int was = mode;
    mode = m;
    return was;
  }
  int describe_column(Connection*, const ColumnDescription& column) override {
    Event e(Event::DESCRIBE);
    e.column = column.number;
    if (column.name != nullptr) e.bytes.assign(column.name, column.name_length);
    if (column.table_name != nullptr) e.table = column.table_name;
    if (column.owner_name != nullptr) e.owner = column.owner_name;
    e.desc = column;
    e.desc.name = nullptr;
    e.desc.table_name = nullptr;
    e.desc.owner_name = nullptr;
    e.desc.base_name = nullptr;
    e.desc.user_type = nullptr;
    events.push_back(std::move(e));
    return 1;
  }
  // A qualified name follows its description: it becomes that description's name.
  int write_text(Connection*, const char* text, uint32_t length) override {
    if (!events.empty() && events.back().kind == Event::DESCRIBE && events.back().bytes.empty()) {
      events.back().bytes.assign(text, length);
    } else {
      Event e(Event::TEXT);
      e.bytes.assign(text, length);
      events.push_back(std::move(e));
    }
    return 1;
  }
  void send_info_text(Connection*, const char* text) override {
    Event e(Event::INFO);
    e.bytes = text != nullptr ? text : "";
    events.push_back(std::move(e));
  }
};

}  // namespace capture
