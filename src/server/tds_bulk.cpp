// Bulk-copy rows of the TDS channel (tds_channel.h): the rows a client sends in bulk packets
// (type 7) after the description result of its bulk-copy text.
//
// Row layout (all lengths in the client's byte order): a 2-byte record length, then the
// record. Byte 0 of the record is the number k of variable-length columns written (trailing
// NULL ones are left out), byte 1 is 0; the fixed-length columns follow at the offsets the
// description gave (from 2). With k > 0: at the end of the fixed part a 2-byte copy of the
// record length, then the variable-length values one after another, then a count byte
// (k + 1), the adjust bytes (one per 256 of the end offset of the variable part, each the
// number of offsets below that step plus one) and the low bytes of the k + 1 value offsets,
// last first. A variable-length value of length 0 is NULL.
//
// Every length, offset and count of a record is checked against the record and against the
// column before use; a record that fails a check is protocol message 6587 (severity 3),
// which ends the bulk copy with error 460; a record longer than its message ends the session.
//
// Each row becomes one INSERT of the table named by the bulk-copy text (its quoted name)
// with the row's values written by the channel itself as literals: numbers and dates in
// decimal digits, character and binary values as hexadecimal binary literals, so that no
// byte of the client's data is read as SQL. The rows of one bulk message are one unit: the
// first failing row (or record) takes back the transaction's changes, and the end of the
// message commits them and answers the rows loaded as the DONE's count.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/error_codes.h"
#include "runtime/date_time.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/prepared_statements.h"
#include "server/tds_channel.h"
#include "server/tds_login_registry.h"
#include "server/tds_numeric.h"
#include "txn/txn_end.h"
#include "values/type_codes.h"

namespace {

// The civil date of a day count from 1900-01-01.
void tds_bulk_civil_date(int64_t days, int* year, int* month, int* day) {
  // The civil-from-days arithmetic of the proleptic Gregorian calendar, counted from
  // 0000-03-01 (1900-01-01 is 25567 days before 1970-01-01, which is day 719468).
  const int64_t z = days - 25567 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = int(doy - (153 * mp + 2) / 5 + 1);
  *month = int(mp < 10 ? mp + 3 : mp - 9);
  *year = int(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

uint32_t tds_bulk_uint(const uint8_t* p, size_t n, bool big) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(p[big ? n - 1 - i : i]) << (8 * i);
  return v;
}

}  // namespace

bool TdsChannel::bulk_fixed_column(const TdsColumnFormat& c, uint32_t* length) const {
  // A client lays a column out in the fixed part unless its type is one of the types that
  // carry NULL as a zero length, or the column may be NULL.
  const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
  switch (m.tds_type) {
    case TDS_INTN: case TDS_UINTN: case TDS_FLTN: case TDS_MONEYN: case TDS_DATETIMN: case TDS_VARCHAR:
    case TDS_VARBINARY: case TDS_TEXT: case TDS_IMAGE: case TDS_LONGCHAR: case TDS_LONGBINARY: case TDS_JAVA_OBJECT:
      return false;
    default:
      break;
  }
  if (c.nullable) return false;
  *length = m.prefix_size == 0 ? m.fixed_length : c.length;
  return true;
}

bool TdsChannel::bulk_columns_supported() {
  for (const TdsColumnFormat& c : bulk_->rows.columns) {
    const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
    switch (m.kind) {
      case TDS_KIND_INT: case TDS_KIND_UINT: case TDS_KIND_MONEY: case TDS_KIND_DECIMAL: case TDS_KIND_FLOAT:
      case TDS_KIND_DATETIME:
        break;
      case TDS_KIND_CHAR: case TDS_KIND_BINARY:
        if (m.tds_type == TDS_TEXT || m.tds_type == TDS_IMAGE || m.prefix_size > 1) return false;
        break;
      default:
        return false;
    }
  }
  return !bulk_->rows.columns.empty();
}

bool TdsChannel::bulk_literal(const TdsColumnFormat& c, const uint8_t* data, size_t n, std::string* out) {
  const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
  char text[96];
  switch (m.kind) {
    case TDS_KIND_INT:
    case TDS_KIND_UINT: {
      int64_t v = 0;
      if (n == 1) {
        v = data[0];
      } else if (n == 2) {
        const uint32_t u = tds_bulk_uint(data, 2, (login_flags_ & TDS_FLAG_INT2_BIG) != 0);
        v = m.kind == TDS_KIND_UINT ? int64_t(u) : int64_t(int16_t(uint16_t(u)));
      } else if (n == 4) {
        const uint32_t u = tds_bulk_uint(data, 4, (login_flags_ & TDS_FLAG_INT4_BIG) != 0);
        v = m.kind == TDS_KIND_UINT ? int64_t(u) : int64_t(int32_t(u));
      } else if (n == 8) {
        const bool big = (login_flags_ & TDS_FLAG_INT8_BIG) != 0;
        uint64_t u = 0;
        for (size_t i = 0; i < 8; ++i) u |= uint64_t(data[big ? 7 - i : i]) << (8 * i);
        if (m.kind == TDS_KIND_UINT) {
          std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(u));
          *out += text;
          return true;
        }
        v = int64_t(u);
      } else {
        return false;
      }
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
      *out += text;
      return true;
    }
    case TDS_KIND_MONEY: {
      int64_t v = 0;
      const bool big = (login_flags_ & TDS_FLAG_INT4_BIG) != 0;
      if (n == 4) {
        v = int32_t(tds_bulk_uint(data, 4, big));
      } else if (n == 8) {
        v = int64_t((uint64_t(tds_bulk_uint(data, 4, big)) << 32) | tds_bulk_uint(data + 4, 4, big));
      } else {
        return false;
      }
      const uint64_t magnitude = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
      std::snprintf(text, sizeof text, "%s%llu.%04llu", v < 0 ? "-" : "",
                    static_cast<unsigned long long>(magnitude / 10000), static_cast<unsigned long long>(magnitude % 10000));
      *out += text;
      return true;
    }
    case TDS_KIND_DECIMAL: {
      // The sign and the magnitude of the column's precision; a fixed-part value is padded
      // after them to the column's length.
      const int precision = c.type.precision > 0 && c.type.precision <= 38 ? c.type.precision : 38;
      const size_t numeric = ((size_t(precision) * 6966589u) >> 24) + 2;
      if (n < numeric || n > 17 || data[0] > 1) return false;
      n = numeric;
      const size_t k = tds_numeric_to_text(data, n, precision, c.type.scale, text, sizeof text);
      if (k == 0) return false;
      // Typed as the column: a literal's own type counts only its significant digits, and
      // -0.00001 as a literal of precision 1 reached a decimal(30,5) column as 0.
      char type[48];
      std::snprintf(type, sizeof type, " as decimal(%d,%d))", precision, int(c.type.scale));
      *out += "cast(";
      out->append(text[0] == '+' ? text + 1 : text, text[0] == '+' ? k - 1 : k);
      *out += type;
      return true;
    }
    case TDS_KIND_FLOAT: {
      double v;
      if (n == 4) {
        const uint32_t u = tds_bulk_uint(data, 4, (login_flags_ & TDS_FLAG_FLT4_BIG) != 0);
        float f;
        std::memcpy(&f, &u, 4);
        v = f;
      } else if (n == 8) {
        const bool big = (login_flags_ & TDS_FLAG_FLT8_BIG) != 0;
        uint64_t u = 0;
        for (size_t i = 0; i < 8; ++i) u |= uint64_t(data[big ? 7 - i : i]) << (8 * i);
        std::memcpy(&v, &u, 8);
      } else {
        return false;
      }
      if (!std::isfinite(v)) return false;
      std::snprintf(text, sizeof text, "%.17g", v);
      // A number without a point or exponent would read as an integer literal.
      if (std::strpbrk(text, ".eE") == nullptr) std::strncat(text, "e0", sizeof text - std::strlen(text) - 1);
      *out += text;
      return true;
    }
    case TDS_KIND_DATETIME: {
      // The range checks of the received form first (days from 1900-01-01 and the time).
      Timestamp64 checked;
      if (n != 4 && n != 8) return false;
      if (tds_datetime_to_timestamp(data, n, (login_flags_ & (n == 8 ? TDS_FLAG_DATE8_BIG : TDS_FLAG_DATE4_BIG)) != 0,
                                    &checked) != 0) {
        return false;
      }
      int64_t days;
      uint64_t micros;
      if (n == 8) {
        const bool big = (login_flags_ & TDS_FLAG_DATE8_BIG) != 0;
        days = int32_t(tds_bulk_uint(data, 4, big));
        const uint32_t ticks = tds_bulk_uint(data + 4, 4, big);
        micros = (uint64_t(ticks) * 10000 + 1) / 3;  // 1/300 s to microseconds
      } else {
        const bool big = (login_flags_ & TDS_FLAG_DATE4_BIG) != 0;
        days = tds_bulk_uint(data, 2, big);
        micros = uint64_t(tds_bulk_uint(data + 2, 2, big)) * 60000000u;
      }
      int year = 0, month = 0, day = 0;
      tds_bulk_civil_date(days, &year, &month, &day);
      const uint64_t seconds = micros / 1000000;
      const unsigned h = unsigned(seconds / 3600), mi = unsigned(seconds / 60 % 60), s = unsigned(seconds % 60);
      const unsigned us = unsigned(micros % 1000000);
      if (c.engine_type == TYPE_DATE) {
        std::snprintf(text, sizeof text, "'%04d-%02d-%02d'", year, month, day);
      } else if (c.engine_type == TYPE_TIME) {
        std::snprintf(text, sizeof text, "'%02u:%02u:%02u.%06u'", h, mi, s, us);
      } else {
        std::snprintf(text, sizeof text, "'%04d-%02d-%02d %02u:%02u:%02u.%06u'", year, month, day, h, mi, s, us);
      }
      *out += text;
      return true;
    }
    case TDS_KIND_CHAR:
    case TDS_KIND_BINARY: {
      if (n > c.length) return false;
      static const char kHex[] = "0123456789abcdef";
      *out += "0x";
      for (size_t i = 0; i < n; ++i) {
        *out += kHex[data[i] >> 4];
        *out += kHex[data[i] & 15];
      }
      return true;
    }
    default:
      return false;
  }
}

bool TdsChannel::bulk_row_text(const uint8_t* rec, size_t length, std::string* text) {
  const std::vector<TdsColumnFormat>& columns = bulk_->rows.columns;
  // The fixed part and the variable-length columns as described.
  size_t fixed_end = 2;
  size_t variables = 0;
  for (const TdsColumnFormat& c : columns) {
    uint32_t n = 0;
    if (bulk_fixed_column(c, &n)) {
      fixed_end += n;
    } else {
      ++variables;
    }
  }
  if (length < fixed_end || rec[1] != 0) return false;
  const size_t written = rec[0];
  if (written > variables) return false;
  // The offsets of the variable-length values written (k + 1 of them).
  size_t offsets[256];
  if (written == 0) {
    if (length != fixed_end) return false;
  } else {
    if (length < fixed_end + 2 + 1 + written + 1) return false;
    const bool big = (login_flags_ & TDS_FLAG_INT2_BIG) != 0;
    if (tds_bulk_uint(rec + fixed_end, 2, big) != length) return false;
    // The end of the variable part: the last offset's low byte, its steps of 256 counted by
    // the adjust bytes between the count byte and the offsets.
    const size_t table = written + 1;
    size_t end = 0;
    bool found = false;
    for (size_t steps = 0; steps < 64 && !found; ++steps) {
      if (length < table + steps + 1) break;
      const size_t candidate = length - table - steps - 1;
      if (candidate / 256 == steps && (candidate & 0xFF) == rec[length - 1 - written] && rec[candidate] == table) {
        end = candidate;
        found = true;
      }
    }
    if (!found || end < fixed_end + 2) return false;
    const size_t steps = end / 256;
    for (size_t i = 0; i <= written; ++i) {
      size_t high = 0;
      for (size_t j = 0; j < steps; ++j) {
        if (rec[end + 1 + j] <= i + 1) ++high;
      }
      offsets[i] = high * 256 + rec[length - 1 - i];
      if (offsets[i] < fixed_end + 2 || offsets[i] > end || (i > 0 && offsets[i] < offsets[i - 1])) return false;
    }
    if (offsets[0] != fixed_end + 2 || offsets[written] != end) return false;
  }
  *text = std::string(TDS_BULK_INSERT_PREFIX) + bulk_table_ + TDS_BULK_INSERT_VALUES;
  size_t fixed_at = 2;
  size_t variable_index = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    const TdsColumnFormat& c = columns[i];
    if (i > 0) *text += ", ";
    uint32_t n = 0;
    if (bulk_fixed_column(c, &n)) {
      if (!bulk_literal(c, rec + fixed_at, n, text)) return false;
      fixed_at += n;
      continue;
    }
    const size_t v = variable_index++;
    if (v >= written || offsets[v + 1] == offsets[v]) {
      *text += "NULL";
      continue;
    }
    if (!bulk_literal(c, rec + offsets[v], offsets[v + 1] - offsets[v], text)) return false;
  }
  *text += ')';
  return true;
}

bool TdsChannel::bulk_next_row() {
  if (buffer_.tds_at_message_end()) {
    bulk_finish(true);
    return tds_queue_request(TDS_SUB_NONE, CLIENT_REQUEST_NONE, 0, nullptr, 0);
  }
  const uint32_t length = buffer_.tds_read_int(2);
  if (failed()) return false;
  if (length == 0 || length > TDS_BULK_ROW_LIMIT) {
    bulk_refuse("its length is 0 or beyond the row buffer");
    return false;
  }
  bulk_row_.resize(TDS_BULK_ROW_LIMIT);
  if (!buffer_.tds_read_bytes(length, bulk_row_.data())) {
    if (!failed()) bulk_refuse("longer than its message");
    return false;
  }
  std::string text;
  if (!bulk_row_text(bulk_row_.data(), length, &text)) {
    bulk_refuse("a length, count, offset or value does not hold");
    return false;
  }
  auto* copy = static_cast<uint8_t*>(std::calloc(1, text.size() + 1));
  if (copy == nullptr) {
    tds_protocol_error(4, TDS_MSG_OUT_OF_MEMORY, "bulk row");
    return false;
  }
  std::memcpy(copy, text.data(), text.size());
  if (text.size() < TDS_SHORT_VALUE_LIMIT) {
    return tds_queue_request(TDS_SUB_BULK_ROW, 31, uint16_t(text.size()), copy, TDS_QUEUED_OWNED);
  }
  return buffer_.tds_defer(uint32_t(text.size()), copy, true) &&
         tds_queue_request(TDS_SUB_BULK_ROW, 31, CLIENT_REQUEST_LONG_FORM, nullptr, 0);
}

void TdsChannel::bulk_refuse(const char* what) {
  tds_protocol_error(3, TDS_MSG_BAD_BULK_RECORD, what);
  buffer_.tds_discard_message();
  bulk_finish(false);
}

void TdsChannel::bulk_row_done() {
  if (err_pending()) {
    buffer_.tds_discard_message();
    bulk_finish(false);
    return;
  }
  ++bulk_rows_;
  if (buffer_.tds_at_message_end()) bulk_finish(true);
}

void TdsChannel::bulk_finish(bool commit) {
  bulk_active_ = false;
  if (bulk_ != nullptr) {
    bulk_->flags |= TDS_CURSOR_FLAG_FREE;
    release_cursor(bulk_);
    bulk_ = nullptr;
  }
  TaskContext* task = thr_current_task();
  Connection* c = task != nullptr ? task->connection : nullptr;
  if (commit && c != nullptr) {
    // The rows loaded are one unit of work: committed with the end of their message.
    const bool ended = txn_commit_nested(&c->txn) == 0;
    if (err_pending()) {
      commit = false;
    } else if (ended) {
      conn_close_cursors_at_end(c, false, false, false, 0);
    }
  }
  if (commit) {
    row_count_ = int32_t(bulk_rows_);
    transaction_state_ = 2;
  } else if (c != nullptr && txn_rollback(&c->txn)) {
    // A failed row or record takes back the rows loaded before it (the pending error stays).
    conn_free_savepoints(c, nullptr);
    conn_close_cursors_at_end(c, true, true, false, 0);
  }
  bulk_rows_ = 0;
}
