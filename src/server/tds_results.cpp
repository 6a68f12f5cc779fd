// The TDS channel's results: formats (ROWFMT, ROWFMT2, COLNAME and COLFMT), rows and their
// values, return statuses (tds_channel.h).
//
// Bounds: a value written while the list has no column for it is protocol error 6538 and a
// format longer than 65535 bytes protocol error 6548 (both severity 5): nothing is written
// past the list or the token.
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "server/tds_channel.h"
#include "server/tds_login_registry.h"
#include "values/packed_decimal.h"
#include "values/system_functions.h"

namespace {

bool decimal_entry(int entry) { return g_tds_type_map[entry].kind == TDS_KIND_DECIMAL; }
bool long_entry(int entry) {
  const uint8_t t = g_tds_type_map[entry].tds_type;
  return t == TDS_TEXT || t == TDS_IMAGE;
}
bool object_entry(int entry) { return g_tds_type_map[entry].tds_type == TDS_JAVA_OBJECT; }

// The bytes of a column's type description after the type byte: the maximum length (none for
// an object column), precision and scale, an empty table name, an object's class part.
size_t type_tail_size(const TdsColumnFormat& c) {
  const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
  if (object_entry(c.type.entry)) return 1 + 2 + c.class_name.size();
  return m.prefix_size + (decimal_entry(c.type.entry) ? 2 : 0) + (long_entry(c.type.entry) ? 2 : 0);
}

// The bytes one column takes in a format token after its name part.
size_t column_tail_size(const TdsColumnFormat& c, bool wide) {
  return (wide ? 4 : 1) + 4 + 1 + type_tail_size(c) + 1;  // status, user type, type, tail, locale
}

}  // namespace

TdsFormatList* TdsChannel::result_list() {
  const TdsQueuedRequest* q = current_request();
  if (q != nullptr && q->cursor != nullptr) return &q->cursor->rows;
  return &rows_;
}

int TdsChannel::begin_rows(int kind, int32_t) {
  if (failed()) return 0;
  ignore_description_ = false;
  TdsFormatList* target = kind == 0 ? result_list() : &rows_;
  if (target != &rows_ && target->sent && !target->columns.empty()) {
    // A fetch on an open cursor: its format went out when it opened.
    ignore_description_ = true;
    list_ = target;
    list_->next = 0;
    return 1;
  }
  list_ = target;
  list_->clear();
  list_->kind = uint8_t(kind == 6 ? 6 : kind == 2 || kind == 1 ? 2 : 0);
  // A dynamic statement's input description describes its parameters: a PARAMFMT of input
  // parameters (a ROWFMT there would stand for the statement's result in the client's eyes).
  const TdsQueuedRequest* q = current_request();
  if (q != nullptr && q->sub_kind == TDS_SUB_DESCRIBE_INPUT) list_->kind = 1;
  return 1;
}

int TdsChannel::describe_column(const ColumnDescription& d) {
  if (failed()) return 0;
  if (ignore_description_) return 1;
  TdsFormatList& list = *list_;
  TdsColumnFormat c;
  c.number = uint16_t(d.number);
  c.engine_type = d.type;
  c.nullable = (d.column_flags & 1) != 0;
  TdsClientTypes client;
  client.login_flags = login_flags_;
  client.response_mask = login_.response_mask;
  const int r = tds_choose_type(tds_entry_for_engine_type(d.type), c.nullable, d.length, d.precision, d.scale, client,
                                list.kind, &c.type);
  if (r != 0) {
    char text[8];
    std::snprintf(text, sizeof text, "%u", d.type);
    tds_protocol_error(3, r, text);
    return 0;
  }
  const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
  c.length = m.prefix_size == 0 ? m.fixed_length
             : m.kind == TDS_KIND_CHAR || m.kind == TDS_KIND_BINARY ? (d.length > 0 ? d.length : 1)
                                                                      : g_tds_type_map[c.type.wire].fixed_length;
  // A long column (text, image, or longer than 255 bytes) is described with the session's
  // text size, and its values are cut to it (value_room).
  if ((d.length > 255 || long_entry(c.type.entry)) && m.tds_type != TDS_JAVA_OBJECT &&
      (m.kind == TDS_KIND_CHAR || m.kind == TDS_KIND_BINARY) && m.prefix_size == 4) {
    c.length = text_size();
  }
  // (A character or binary column has room for one byte at least: an empty value goes as
  // one space or zero, and a value longer than its column kills DB-Library's connection.)
  if (m.prefix_size == 1 && c.length > 255) c.length = 255;
  if (m.kind == TDS_KIND_DECIMAL) c.length = 17;
  if (m.tds_type == TDS_JAVA_OBJECT && d.user_type != nullptr) c.class_name = d.user_type;
  if (list.kind == 2) {
    c.status = uint8_t(0x01 | (c.nullable ? 0x20 : 0));
  } else {
    c.status = c.nullable ? 0x20 : 0;
  }
  const size_t limit = program_kind_ == TDS_PROGRAM_KIND_PARAMETERS ? 246 : TDS_NAME_LIMIT;
  if ((d.description_flags & 0x6u) == 0 && d.name != nullptr) {
    size_t n = d.name_length < limit ? d.name_length : limit;
    std::memcpy(c.name, d.name, n);
    c.name_length = uint8_t(n);
  }
  list.columns.push_back(c);
  return 1;
}

int TdsChannel::end_description() {
  if (failed()) return 0;
  if (ignore_description_) return 1;
  trace_.tds_trace_format(*list_);
  const TdsQueuedRequest* q = current_request();
  const uint8_t sub = q != nullptr ? q->sub_kind : 0;
  // A describe request's format goes out at once; an opening cursor's with its CURINFO.
  if (sub == TDS_SUB_DESCRIBE_INPUT || sub == TDS_SUB_DESCRIBE_OUTPUT) {
    const bool sent = tds_send_format(list_);
    list_->clear();  // a description has no rows
    return sent ? 1 : 0;
  }
  if (sub == TDS_SUB_CUROPEN) return 1;
  // The bulk record's column query: the description result goes out instead.
  if (q != nullptr && q->cursor != nullptr && q->cursor == bulk_ && sub == TDS_SUB_LANGUAGE) {
    return send_bulk_description() ? 1 : 0;
  }
  if (list_->kind == 2 || list_->sent) return 1;
  return tds_send_format(list_) ? 1 : 0;
}

bool TdsChannel::tds_send_format(TdsFormatList* list) {
  if (failed()) return false;
  list->sent = true;
  trace_.tds_trace_format_header(*list);
  final_done_sent_ = false;
  // The rows of an executed dynamic statement end as a procedure's statement does (flush).
  const TdsQueuedRequest* q = current_request();
  if (list->kind == 0 && q != nullptr && q->sub_kind == TDS_SUB_DYNAMIC && q->type == TDS_REQUEST_EXECUTE_STREAM) {
    dynamic_result_open_ = true;
  }
  const uint16_t count = uint16_t(list->columns.size());
  const bool nullable_bit = (login_.request_mask[1] & 0x04) != 0;
  if (login_version_ != TDS_LOGIN_50) {
    // TDS 4.x: the names, then the formats.
    size_t names = 0, formats = 0;
    for (const TdsColumnFormat& c : list->columns) {
      names += 1 + c.name_length;
      formats += 4 + 1 + type_tail_size(c);
    }
    if (names > 0xFFFF || formats > 0xFFFF) {
      tds_protocol_error(5, TDS_MSG_FORMAT_TOO_LONG, "");
      return false;
    }
    bool ok = buffer_.tds_put_token(TDS_TOKEN_COLNAME, uint32_t(names));
    for (const TdsColumnFormat& c : list->columns) {
      ok = ok && put_byte(c.name_length) && (c.name_length == 0 || buffer_.tds_put_bytes(c.name, c.name_length));
    }
    ok = ok && buffer_.tds_put_token(TDS_TOKEN_COLFMT, uint32_t(formats));
    for (const TdsColumnFormat& c : list->columns) {
      const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
      // The user type takes 4 bytes (a client of these servers reads 4; 2 cut the type off).
      ok = ok && buffer_.tds_put_int(0, 4) && put_byte(m.tds_type) && put_type_tail(c, true);
    }
    return ok;
  }
  const bool params = list->kind == 1 || list->kind == 2;
  const bool wide = (login_.response_mask[3] & 0x20) == 0 && !params;
  const uint8_t token = wide ? TDS_TOKEN_ROWFMT2 : params ? TDS_TOKEN_PARAMFMT : TDS_TOKEN_ROWFMT;
  size_t total = 2;
  for (const TdsColumnFormat& c : list->columns) {
    total += (wide ? 5 : 1) + c.name_length + column_tail_size(c, wide);
  }
  if (total > 0xFFFF) {
    tds_protocol_error(5, TDS_MSG_FORMAT_TOO_LONG, "");
    return false;
  }
  bool ok = buffer_.tds_put_token(token, uint32_t(total)) && buffer_.tds_put_int(count, 2);
  for (const TdsColumnFormat& c : list->columns) {
    const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
    uint32_t status = c.status;
    if (nullable_bit && (m.kind == TDS_KIND_CHAR || m.kind == TDS_KIND_BINARY)) status |= 0x08;
    if (wide) {
      // Label, catalog, schema, table, column name.
      ok = ok && put_byte(c.name_length) && (c.name_length == 0 || buffer_.tds_put_bytes(c.name, c.name_length)) &&
           put_byte(0) && put_byte(0) && put_byte(0) && put_byte(c.name_length) &&
           (c.name_length == 0 || buffer_.tds_put_bytes(c.name, c.name_length)) && buffer_.tds_put_int(status, 4);
    } else {
      ok = ok && put_byte(c.name_length) && (c.name_length == 0 || buffer_.tds_put_bytes(c.name, c.name_length)) &&
           put_byte(uint8_t(status));
    }
    ok = ok && buffer_.tds_put_int(0, 4) && put_byte(m.tds_type) && put_type_tail(c, false);
    ok = ok && put_byte(0);  // locale
  }
  return ok;
}

bool TdsChannel::put_type_tail(const TdsColumnFormat& c, bool capped) {
  const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
  if (object_entry(c.type.entry)) {
    // Class id type 1 and the class name; an object column has no maximum length.
    return put_byte(1) && buffer_.tds_put_int(uint32_t(c.class_name.size()), 2) &&
           (c.class_name.empty() || buffer_.tds_put_bytes(c.class_name.data(), c.class_name.size()));
  }
  bool ok = true;
  if (m.prefix_size != 0) {
    ok = buffer_.tds_put_int(capped && c.length > 32768 && m.prefix_size == 4 ? 32768 : c.length, m.prefix_size);
  }
  if (decimal_entry(c.type.entry)) ok = ok && put_byte(c.type.precision) && put_byte(c.type.scale);
  if (long_entry(c.type.entry)) ok = ok && buffer_.tds_put_int(0, 2);
  return ok;
}

bool TdsChannel::put_object_head(const TdsColumnFormat& c) {
  return put_byte(1) && buffer_.tds_put_int(uint32_t(c.class_name.size()), 2) &&
         (c.class_name.empty() || buffer_.tds_put_bytes(c.class_name.data(), c.class_name.size()));
}

bool TdsChannel::put_object_chunks(const void* data, uint32_t n, bool more_after) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (n == 0) return more_after || buffer_.tds_put_int(0, 4);  // the end of a value with no data
  for (uint32_t done = 0; done < n;) {
    const uint32_t k = n - done < TDS_LONG_PIECE ? n - done : uint32_t(TDS_LONG_PIECE);
    const bool more = done + k < n || more_after;
    if (!buffer_.tds_put_int(k | (more ? 0x80000000u : 0), 4) || !buffer_.tds_put_bytes(p + done, k)) return false;
    done += k;
  }
  return true;
}

TdsColumnFormat* TdsChannel::next_column() {
  if (failed()) return nullptr;
  TdsFormatList& list = *list_;
  if (list.columns.empty()) {
    tds_protocol_error(5, TDS_MSG_NO_COLUMN, "value");
    return nullptr;
  }
  if (!list.sent && list.kind != 2 && !tds_send_format(&list)) return nullptr;
  if (list.next >= list.columns.size()) list.next = 0;
  if (list.next == 0) {
    const uint8_t token = list.kind == 2 ? TDS_TOKEN_PARAMS : list.kind == 5 ? TDS_TOKEN_KEY : TDS_TOKEN_ROW;
    if (!buffer_.tds_put_token(token, 0)) return nullptr;
  }
  final_done_sent_ = false;
  return &list.columns[list.next++];
}

bool TdsChannel::put_status_byte(const TdsColumnFormat& column, bool null) {
  if ((login_.request_mask[1] & 0x04) == 0 || !column.nullable) return true;
  return put_byte(null ? 1 : 0);
}

bool TdsChannel::put_length(const TdsColumnFormat& column, uint32_t length) {
  const TdsTypeMapEntry& m = g_tds_type_map[column.type.entry];
  if (m.prefix_size == 0) return true;
  return buffer_.tds_put_int(length, m.prefix_size);
}

int TdsChannel::put_value(int, const void* data, uint32_t size, uint32_t, int) {
  TdsColumnFormat* c = next_column();
  if (c == nullptr) return 0;
  TdsValueColumn v;
  v.engine_type = c->engine_type;
  v.wire = c->type.wire;
  v.precision = c->type.precision;
  v.scale = c->type.scale;
  v.login_flags = login_flags_;
  uint8_t out[64];
  size_t n = 0;
  if (object_entry(c->type.entry)) {
    // An object's value is its serialized bytes, sent as they are.
    trace_.tds_trace_value(*c, data, size);
    return put_status_byte(*c, false) && put_object_head(*c) && put_object_chunks(data, size, false) ? 1 : 0;
  }
  // A decimal's send operation hands its client form: precision, scale, then packed BCD;
  // the conversion reads the engine's form.
  DecBuffer engine_decimal;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if ((c->engine_type == 3 || c->engine_type == 27) && bytes != nullptr && size >= 3 &&
      size == uint32_t(bytes[0] / 2 + 3) && bytes[1] <= bytes[0]) {
    if (!dec_from_bcd(bytes + 2, bytes[0], bytes[1], engine_decimal.get(), bytes[0])) {
      put_null_bytes(*c);
      tds_protocol_error(5, TDS_PROTO_BAD_ENGINE_TYPE, "3");
      return 0;
    }
    bytes = reinterpret_cast<const uint8_t*>(engine_decimal.get());
    size = uint32_t(dec_size(engine_decimal.get()));
  }
  trace_.tds_trace_value(*c, bytes, size);
  const int r = tds_value_from_engine(v, bytes, size, out, sizeof out, &n);
  if (r != TDS_CONV_OK) {
    // The column was taken: it gets a NULL, so that the row stays whole for the client.
    put_null_bytes(*c);
    char text[8];
    std::snprintf(text, sizeof text, "%d", c->engine_type);
    tds_protocol_error(5, TDS_PROTO_BAD_ENGINE_TYPE, text);
    return 0;
  }
  return put_status_byte(*c, false) && put_length(*c, uint32_t(n)) && buffer_.tds_put_bytes(out, n) ? 1 : 0;
}

uint32_t TdsChannel::value_room(const TdsColumnFormat& c, uint32_t count) const {
  const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
  uint32_t n = count;
  if (m.prefix_size == 1 && n > 255) n = 255;
  if (m.prefix_size == 1 && n > c.length && c.length != 0) n = c.length;
  if (m.prefix_size == 4 && m.tds_type != TDS_JAVA_OBJECT && n > c.length) n = c.length;  // the text size
  return n;
}

bool TdsChannel::put_value_head(const TdsColumnFormat& c, uint32_t n, const ValueRowPosition* extra) {
  const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
  if (!put_status_byte(c, false)) return false;
  // An object: its class; the data follows in chunks, with no length before them.
  if (object_entry(c.type.entry)) return put_object_head(c);
  // Text and image values carry a text pointer and a timestamp before their length.
  if (m.tds_type == TDS_TEXT || m.tds_type == TDS_IMAGE) {
    uint8_t pointer[16];
    const uint8_t* record = nullptr;
    if (extra != nullptr && extra->locator) {
      sys_long_value_locator(extra->page, extra->slot, extra->table_id, pointer);
      record = pointer;
    }
    trace_.tds_trace_value_attributes(c, record, n == 0 ? TDS_TRACE_FLAG_EMPTY : 0);
    return buffer_.tds_put_text_pointer(record, record != nullptr ? sizeof pointer : 0) && buffer_.tds_put_int(n, 4);
  }
  return put_length(c, n);
}

int TdsChannel::send_short_value(int, const void* bytes, uint32_t count, uint32_t, const ValueRowPosition* extra) {
  if (count == 0) return empty_as_null_ ? put_null(0, 0) : put_empty_value(extra);
  TdsColumnFormat* c = next_column();
  if (c == nullptr) return 0;
  const uint32_t n = value_room(*c, count);
  trace_.tds_trace_value(*c, bytes, n);
  if (object_entry(c->type.entry)) return put_value_head(*c, n) && put_object_chunks(bytes, n, false) ? 1 : 0;
  return put_value_head(*c, n, extra) && buffer_.tds_put_long_bytes(bytes, n) ? 1 : 0;
}

int TdsChannel::begin_long_value(int, uint32_t count, uint32_t, const ValueRowPosition* extra, int) {
  TdsColumnFormat* c = next_column();
  if (c == nullptr) return 0;
  const TdsTypeMapEntry& m = g_tds_type_map[c->type.entry];
  long_left_ = value_room(*c, count);
  long_drop_ = count - long_left_;
  long_pad_ = m.kind == TDS_KIND_CHAR ? ' ' : 0;
  long_object_ = object_entry(c->type.entry);
  trace_.tds_trace_request_text(TDS_TRACE_LONG_TEXT, nullptr, 0, long_left_);
  if (!put_value_head(*c, long_left_, extra)) return 0;
  if (long_object_ && long_left_ == 0) {
    long_object_ = false;
    return put_object_chunks(nullptr, 0, false) ? 1 : 0;
  }
  return 1;
}

int TdsChannel::send_piece(const void* bytes, uint32_t count, int) {
  if (failed()) return 0;
  // Never more than the length the value announced: the rest of a value cut to its column
  // is dropped.
  const uint32_t k = count < long_left_ ? count : long_left_;
  long_left_ -= k;
  if (long_object_) return k == 0 || put_object_chunks(bytes, k, long_left_ > 0) ? 1 : 0;
  return k == 0 || buffer_.tds_put_bytes(bytes, k) ? 1 : 0;
}

int TdsChannel::end_long_send(int) {
  // What the length promised and the pieces did not bring: spaces for characters, else zeros.
  uint8_t pad[64];
  std::memset(pad, long_pad_, sizeof pad);
  bool ok = !failed();
  if (ok && long_left_ > 0 && list_->next > 0 && list_->next <= list_->columns.size()) {
    const TdsColumnFormat& c = list_->columns[list_->next - 1];
    if (long_entry(c.type.entry)) trace_.tds_trace_value_attributes(c, nullptr, TDS_TRACE_FLAG_PADDED);
  }
  while (ok && long_left_ > 0) {
    const uint32_t k = long_left_ < sizeof pad ? long_left_ : uint32_t(sizeof pad);
    long_left_ -= k;
    ok = long_object_ ? put_object_chunks(pad, k, long_left_ > 0) : buffer_.tds_put_bytes(pad, k);
  }
  long_left_ = 0;
  long_drop_ = 0;
  long_object_ = false;
  return ok ? 1 : 0;
}

bool TdsChannel::put_null_bytes(const TdsColumnFormat& c) {
  if ((login_.request_mask[1] & 0x04) != 0 && c.nullable) return put_byte(1);
  const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
  if (m.prefix_size == 0) {
    // A fixed-length column cannot carry a NULL: zeros of its length.
    static const uint8_t zeros[8] = {};
    return buffer_.tds_put_bytes(zeros, m.fixed_length);
  }
  // A NULL text or image value is a text pointer of length 0, with nothing after it.
  if (m.tds_type == TDS_TEXT || m.tds_type == TDS_IMAGE) {
    trace_.tds_trace_value_attributes(c, nullptr, TDS_TRACE_FLAG_NULL);
    return put_byte(0);
  }
  // A NULL object: its class and a single chunk of length 0.
  if (object_entry(c.type.entry)) return put_object_head(c) && put_object_chunks(nullptr, 0, false);
  return put_length(c, 0);
}

int TdsChannel::put_null(int, int32_t) {
  TdsColumnFormat* c = next_column();
  if (c == nullptr) return 0;
  return put_null_bytes(*c) ? 1 : 0;
}

void TdsChannel::finish_partial_row() {
  if (failed()) return;
  // A long value cut short gets the bytes its length promised, then every column the row
  // still owes a NULL (zeros for a fixed-length one): the client reads a row to its end
  // before the token that follows, and would take that token for the rest of the row.
  if (long_left_ > 0) end_long_send(0);
  TdsFormatList& list = *list_;
  if (list.next == 0 || list.next >= list.columns.size()) return;
  while (list.next < list.columns.size() && !failed()) put_null_bytes(list.columns[list.next++]);
}

int TdsChannel::put_empty(int type) {
  if (empty_as_null_) return put_null(type, 0);
  return put_empty_value(nullptr);
}

int TdsChannel::put_empty_value(const ValueRowPosition* extra) {
  TdsColumnFormat* c = next_column();
  if (c == nullptr) return 0;
  const TdsTypeMapEntry& m = g_tds_type_map[c->type.entry];
  if (m.prefix_size == 0) {
    static const uint8_t zeros[8] = {};
    return buffer_.tds_put_bytes(zeros, m.fixed_length) ? 1 : 0;
  }
  // Text and image have an empty form: a text pointer and a length of 0 (NULL has no
  // pointer).
  if (long_entry(c->type.entry)) return put_value_head(*c, 0, extra) ? 1 : 0;
  if (object_entry(c->type.entry)) return put_value_head(*c, 0) && put_object_chunks(nullptr, 0, false) ? 1 : 0;
  // An empty value is one space (TDS has no empty string).
  const uint8_t space = m.kind == TDS_KIND_CHAR ? ' ' : 0;
  return put_value_head(*c, 1) && put_byte(space) ? 1 : 0;
}

int TdsChannel::end_result() {
  finish_partial_row();
  // An open cursor keeps its format for the fetches to come.
  if (list_ == &rows_) rows_.clear();
  list_->next = 0;
  if (return_status_pending_) {
    return_status_pending_ = false;
    return buffer_.tds_put_token(TDS_TOKEN_RETURNSTATUS, 4) && buffer_.tds_put_int(uint32_t(return_status_value_), 4)
               ? 1
               : 0;
  }
  return failed() ? 0 : 1;
}

int TdsChannel::send_status(uint32_t error_row, int32_t value) {
  finish_partial_row();
  transaction_state_ = value;
  list_->next = 0;
  if (error_row == ERR_ROW_NOT_FOUND) return end_result();  // no more rows: the result ends
  return failed() ? 0 : 1;
}

int TdsChannel::return_status(int32_t value) {
  if ((login_.response_mask[8] & 0x08) != 0 || list_->columns.empty()) {
    final_done_sent_ = false;
    return buffer_.tds_put_token(TDS_TOKEN_RETURNSTATUS, 4) && buffer_.tds_put_int(uint32_t(value), 4) ? 1 : 0;
  }
  return_status_pending_ = true;
  return_status_value_ = value;
  return 1;
}
