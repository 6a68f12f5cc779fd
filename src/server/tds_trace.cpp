// The TDS protocol trace (tds_trace.h).
#include "server/tds_trace.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/date_time.h"
#include "runtime/message_log.h"
#include "server/tds_channel.h"
#include "server/tds_login_registry.h"
#include "values/packed_decimal.h"

namespace {

// Turns protocol events of a TDS session into readable text records. A record method writes a
// header with the session number and caption, appends its details through the small text, number,
// byte and message helpers, and then ends the record. The helpers all feed one character writer,
// which fills the line buffer and hands each full or finished line to the shared sink, or to the
// message log when no sink is set. The buffer exists only while tracing is on, so a null buffer
// pointer is the off switch that the methods test first.
std::atomic<TdsTraceSink> g_trace_sink{nullptr};

constexpr const char* kEscape = TDS_TRACE_ESCAPE;
constexpr const char* kSeparator = TDS_TRACE_SEPARATOR;

// The sink pointer is loaded once, so the null test and the call use the same value even if
// another thread changes it in between. The line passed on is the trace's own buffer, which the
// next record overwrites, so a sink that wants to keep the text must copy it.
void write_line(const char* line) {
  TdsTraceSink sink = g_trace_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(line);
  } else {
    msg_print_line(line);
  }
}

}  // namespace

// The release store pairs with the acquire load in write_line, so whatever was set up before
// installing the sink is visible to the thread that calls it.
void tds_set_trace_sink(TdsTraceSink sink) { g_trace_sink.store(sink, std::memory_order_release); }

// Repeating the current state changes nothing: a second "on" keeps the buffer and any partial
// line. Switching off drops text that has not been flushed.
void TdsTrace::tds_trace_set(bool on) {
  if (on && line_ == nullptr) {
    // The extra byte is for the terminator: a full line has used_ at 500, and the flush then
    // writes the zero at index 500.
    line_ = static_cast<char*>(std::malloc(TDS_TRACE_LINE_LIMIT + 1));
    used_ = 0;
  } else if (!on && line_ != nullptr) {
    std::free(line_);
    line_ = nullptr;
    used_ = 0;
  }
}

// An empty line is never written, which makes repeated flushes harmless.
void TdsTrace::tds_trace_flush() {
  if (line_ == nullptr || used_ == 0) return;
  line_[used_] = '\0';
  write_line(line_);
  used_ = 0;
}

// The one place that adds to the buffer. A newline is not stored but ends the line, and the flush
// at the limit keeps used_ below 500 between calls, so the store needs no check of its own.
void TdsTrace::tds_trace_char(char c) {
  if (line_ == nullptr) return;
  if (c == '\n') {
    tds_trace_flush();
    return;
  }
  line_[used_++] = c;
  if (used_ >= TDS_TRACE_LINE_LIMIT) tds_trace_flush();
}

// Control bytes are escaped before they reach the character writer, so a newline inside traced
// data cannot end the record's line: byte 0x0A gives the escape prefix, then 0 (0x0A >> 4) and A
// (0x0A & 15). Output still wraps at the line limit, even in the middle of an escape.
void TdsTrace::tds_trace_bytes(const void* data, size_t n) {
  if (line_ == nullptr) return;
  static const char kHex[] = "0123456789ABCDEF";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x20) {
      for (const char* e = kEscape; *e != '\0'; ++e) tds_trace_char(*e);
      tds_trace_char(kHex[p[i] >> 4]);
      tds_trace_char(kHex[p[i] & 15]);
    } else {
      tds_trace_char(char(p[i]));
    }
  }
}

void TdsTrace::tds_trace_text(const char* text) {
  if (line_ != nullptr && text != nullptr) tds_trace_bytes(text, std::strlen(text));
}

void TdsTrace::tds_trace_number(int64_t n) {
  if (line_ == nullptr) return;
  // The longest 64-bit value takes 20 characters with its sign, plus the terminator, so 24 bytes
  // are enough.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, n);
  tds_trace_text(text);
}

// Expands each "%1" of the registry text with the argument; a null argument expands to nothing. A
// number without a text is written as its digits, so the record still shows which message was
// meant.
void TdsTrace::tds_trace_message(int number, const char* argument) {
  if (line_ == nullptr) return;
  const char* text = tds_message_text(number);
  char out[241];
  size_t used = 0;
  if (text == nullptr) {
    std::snprintf(out, sizeof out, "%d", number);
  } else {
    for (const char* p = text; *p != '\0' && used + 1 < sizeof out; ++p) {
      if (p[0] == '%' && p[1] == '1') {
        // The argument has its own bound check, so a long one is cut at 240 bytes and still leaves
        // room for the terminator.
        for (const char* a = argument != nullptr ? argument : ""; *a != '\0' && used + 1 < sizeof out; ++a) {
          out[used++] = *a;
        }
        // Steps onto the "1"; the loop's own increment then moves past it.
        ++p;
        continue;
      }
      out[used++] = *p;
    }
    out[used] = '\0';
  }
  tds_trace_text(out);
}

void TdsTrace::header(int caption, const char* argument) {
  tds_trace_text("TDS[");
  tds_trace_number(session_);
  tds_trace_text("] ");
  tds_trace_message(caption, argument);
}

// The newline already flushes, so the second flush finds an empty buffer and writes nothing.
void TdsTrace::end_record() {
  tds_trace_char('\n');
  tds_trace_flush();
}

void TdsTrace::tds_trace_event(int caption) {
  if (line_ == nullptr) return;
  header(caption, nullptr);
  end_record();
}

void TdsTrace::tds_trace_event_args(int caption, const char* argument) {
  if (line_ == nullptr) return;
  header(caption, argument);
  end_record();
}

// The text may be null only with a length of 0, or with a deferred length above 0; in the latter
// case the record gives the byte count in place of the text.
void TdsTrace::tds_trace_request_text(int caption, const void* text, size_t length, uint64_t deferred_length) {
  if (line_ == nullptr) return;
  header(caption, nullptr);
  tds_trace_char(' ');
  if (text == nullptr && deferred_length > 0) {
    tds_trace_message(TDS_TRACE_LONG_TEXT, nullptr);
    tds_trace_char(' ');
    tds_trace_number(int64_t(deferred_length));
    tds_trace_text(" (");
    tds_trace_message(TDS_TRACE_BYTES, nullptr);
    tds_trace_char(')');
  } else {
    tds_trace_char('"');
    tds_trace_bytes(text, length);
    tds_trace_char('"');
  }
  end_record();
}

void TdsTrace::tds_trace_login(const char* user, const char* application, const char* host,
                               const char* host_process, const char* charset, uint8_t version) {
  if (line_ == nullptr) return;
  // The user name goes in as the caption's "%1" argument, so it shares the 240-byte limit of a
  // message; the fields below are written without that limit.
  header(TDS_TRACE_LOGIN_RECORD, user);
  const struct {
    const char* label;
    const char* value;
  } fields[] = {{"application", application}, {"host", host}, {"process", host_process}, {"charset", charset}};
  for (const auto& f : fields) {
    tds_trace_text(kSeparator);
    tds_trace_text(f.label);
    tds_trace_text(" \"");
    tds_trace_text(f.value != nullptr ? f.value : "");
    tds_trace_char('"');
  }
  tds_trace_text(kSeparator);
  tds_trace_text(tds_protocol_name(version));
  end_record();
}

namespace {

// The caption of a format list by its kind: rows (0), parameters (1, 2), key columns (5), a
// return status (6).
int format_caption(uint8_t kind, bool sent) {
  switch (kind) {
    case 1: case 2: return sent ? TDS_TRACE_PARAM_FORMAT_SENT : TDS_TRACE_PARAM_FORMAT;
    case 5: return sent ? TDS_TRACE_KEY_FORMAT_SENT : TDS_TRACE_KEY_FORMAT;
    case 6: return sent ? TDS_TRACE_STATUS_FORMAT_SENT : TDS_TRACE_STATUS_FORMAT;
    // Kind 0 and any kind not listed above get the row captions.
    default: return sent ? TDS_TRACE_ROW_FORMAT_SENT : TDS_TRACE_ROW_FORMAT;
  }
}

void trace_hex(TdsTrace* t, const void* data, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  t->tds_trace_text(TDS_TRACE_HEX_PREFIX);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    t->tds_trace_char(kHex[p[i] >> 4]);
    t->tds_trace_char(kHex[p[i] & 15]);
  }
}

}  // namespace

// Uses the "sent" captions and gives just the number of columns, while tds_trace_format uses the
// other set and lists each column.
void TdsTrace::tds_trace_format_header(const TdsFormatList& list) {
  if (line_ == nullptr) return;
  header(format_caption(list.kind, true), nullptr);
  tds_trace_char(' ');
  tds_trace_number(int64_t(list.columns.size()));
  end_record();
}

void TdsTrace::tds_trace_value_data(const void* data, size_t length) {
  if (line_ == nullptr) return;
  header(TDS_TRACE_VALUE, nullptr);
  tds_trace_text(" \"");
  if (data != nullptr) tds_trace_bytes(data, length);
  tds_trace_char('"');
  end_record();
}

void TdsTrace::tds_trace_value_attributes(const TdsColumnFormat& column, const uint8_t* record, unsigned flags) {
  if (line_ == nullptr) return;
  header(TDS_TRACE_ATTRIBUTES, nullptr);
  tds_trace_char(' ');
  if (column.name_length == 0) {
    tds_trace_message(TDS_TRACE_UNNAMED, nullptr);
  } else {
    tds_trace_bytes(column.name, column.name_length);
  }
  static const uint8_t zeros[16] = {};
  tds_trace_char(' ');
  // Without a record, 16 zero bytes are shown, so the field keeps its 32 digits.
  trace_hex(this, record != nullptr ? record : zeros, 16);
  const struct {
    unsigned flag;
    int word;
  } words[] = {{TDS_TRACE_FLAG_NULL, TDS_TRACE_NULL_WORD},
               {TDS_TRACE_FLAG_EMPTY, TDS_TRACE_EMPTY_WORD},
               {TDS_TRACE_FLAG_PADDED, TDS_TRACE_PADDED_WORD}};
  // The flags are independent bits and their words come out in table order: flags of 5 (1 + 4)
  // give the null word, then the padded word.
  for (const auto& w : words) {
    if ((flags & w.flag) == 0) continue;
    tds_trace_char(' ');
    tds_trace_message(w.word, nullptr);
  }
  end_record();
}

void TdsTrace::tds_trace_option(unsigned command, unsigned option, const uint8_t* argument, size_t length) {
  if (line_ == nullptr) return;
  header(TDS_TRACE_OPTION, nullptr);
  tds_trace_char(' ');
  tds_trace_number(option);
  tds_trace_char(' ');
  const TdsOptionEntry* e = tds_option_entry(option);
  if (e != nullptr) {
    tds_trace_text(e->name);
  } else {
    tds_trace_message(TDS_TRACE_UNKNOWN_OPTION, nullptr);
  }
  tds_trace_char(' ');
  if (argument == nullptr || length == 0) {
    tds_trace_message(TDS_TRACE_NO_ARGUMENT, nullptr);
  } else {
    tds_trace_char('"');
    tds_trace_bytes(argument, length);
    tds_trace_char('"');
  }
  tds_trace_text(kSeparator);
  tds_trace_text("command ");
  tds_trace_number(command);
  end_record();
}

void TdsTrace::tds_trace_format(const TdsFormatList& list) {
  if (line_ == nullptr) return;
  header(format_caption(list.kind, false), nullptr);
  bool first = true;
  for (const TdsColumnFormat& c : list.columns) {
    tds_trace_text(first ? " " : kSeparator);
    first = false;
    if (c.name_length == 0) {
      tds_trace_message(TDS_TRACE_UNNAMED, nullptr);
    } else {
      tds_trace_bytes(c.name, c.name_length);
    }
    char type[48];
    const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
    // The detail depends on the type: precision and scale for decimals, such as "(10,2)", the
    // length for types with a length prefix, and the bare type code for the rest.
    if (m.kind == TDS_KIND_DECIMAL) {
      std::snprintf(type, sizeof type, " type 0x%02X (%u,%u)", m.tds_type, c.type.precision, c.type.scale);
    } else if (m.prefix_size != 0) {
      std::snprintf(type, sizeof type, " type 0x%02X (%u)", m.tds_type, c.length);
    } else {
      std::snprintf(type, sizeof type, " type 0x%02X", m.tds_type);
    }
    tds_trace_text(type);
  }
  end_record();
}

// Picks the text form from the wire type and the length together. A length that does not fit its
// kind falls through to the last branch and is shown in hexadecimal. Numbers are copied out with
// memcpy because the data need not be aligned.
void TdsTrace::tds_trace_value(const TdsColumnFormat& column, const void* data, size_t length) {
  if (line_ == nullptr || data == nullptr || length == 0) return;
  header(TDS_TRACE_VALUE, nullptr);
  tds_trace_char(' ');
  const TdsTypeMapEntry& m = g_tds_type_map[column.type.wire];
  if (m.kind == TDS_KIND_CHAR) {
    tds_trace_char('"');
    tds_trace_bytes(data, length);
    // Must come before the narrower integer branches, which take only 1, 2 and 4 bytes. Signed and
    // unsigned values look alike here: 255 gives 00000000000000FF and -1 gives sixteen Fs.
    tds_trace_char('"');
  } else if ((m.kind == TDS_KIND_INT || m.kind == TDS_KIND_UINT) && length == 8) {
    // 8-byte integers in hexadecimal, most significant digit first.
    uint64_t v = 0;
    std::memcpy(&v, data, 8);
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIX64, v);
    tds_trace_text(TDS_TRACE_HEX_PREFIX);
    tds_trace_text(text);
  } else if (m.kind == TDS_KIND_FLOAT && (length == 4 || length == 8)) {
    double v = 0;
    if (length == 8) {
      std::memcpy(&v, data, 8);
    } else {
      float f;
      std::memcpy(&f, data, 4);
      v = f;
    }
    char text[40];
    // Seventeen significant digits identify a double exactly. A 4-byte value is widened first and
    // shows its real precision: 0.1 appears as 0.10000000149011612.
    std::snprintf(text, sizeof text, "%.17g", v);
    tds_trace_text(text);
  } else if ((m.kind == TDS_KIND_MONEY || m.kind == TDS_KIND_DECIMAL) && length >= 2 &&
             dec_size(static_cast<const PackedDecimal*>(data)) <= length) {
    char text[96];
    // Money shows its four fraction digits, a decimal its column's scale.
    const int digits = m.kind == TDS_KIND_MONEY ? 4 : column.type.scale;
    // The branch is entered only if the decimal's own size fits in the data. If formatting gives
    // no text or too much for the buffer, the raw bytes are written instead.
    const size_t n = dec_format(static_cast<const PackedDecimal*>(data), text, sizeof text - 1, digits);
    if (n > 0 && n < sizeof text) {
      text[n] = '\0';
      tds_trace_text(text);
    } else {
      trace_hex(this, data, length);
    }
  } else if (m.kind == TDS_KIND_DATETIME && (length == sizeof(Timestamp64) || length == sizeof(DateTime32))) {
    DateParts parts{};
    if (length == sizeof(Timestamp64)) {
      Timestamp64 t;
      std::memcpy(&t, data, sizeof t);
      date_timestamp_to_parts(t, &parts);
    } else {
      DateTime32 d;
      std::memcpy(&d, data, sizeof d);
      date_to_parts(d, &parts);
    }
    // Converts to a 12-hour clock: hour 0 gives 12 with the AM mark, 12 gives 12 with PM, and 13
    // gives 1 with PM.
    const unsigned hour12 = parts.hour % 12 == 0 ? 12 : parts.hour % 12;
    char text[64];
    // The month in the parts counts from 0, hence the added 1.
    std::snprintf(text, sizeof text, TDS_TRACE_DATE_PICTURE, unsigned(parts.year), unsigned(parts.month) + 1,
                  unsigned(parts.day), hour12, unsigned(parts.minute));
    tds_trace_text(text);
    // The small date type is shown to the minute; the others add seconds and milliseconds, so
    // 123456 microseconds give 123.
    if (column.type.wire != TDS_IX_SMALLDATETIME) {
      std::snprintf(text, sizeof text, TDS_TRACE_SECONDS_PICTURE, unsigned(parts.second),
                    unsigned(parts.microseconds / 1000));
      tds_trace_text(text);
    }
    tds_trace_char(' ');
    tds_trace_text(parts.hour >= 12 ? TDS_TRACE_PM : TDS_TRACE_AM);
  } else if (m.kind == TDS_KIND_UINT && (length == 1 || length == 2 || length == 4)) {
    uint32_t v = 0;
    if (length == 4) {
      std::memcpy(&v, data, 4);
    } else if (length == 2) {
      uint16_t x;
      std::memcpy(&x, data, 2);
      v = x;
    } else {
      v = *static_cast<const uint8_t*>(data);
    }
    tds_trace_number(v);
  } else if (m.kind == TDS_KIND_INT && (length == 1 || length == 2 || length == 4)) {
    int64_t v = 0;
    if (length == 4) {
      int32_t x;
      std::memcpy(&x, data, 4);
      v = x;
    } else if (length == 2) {
      int16_t x;
      std::memcpy(&x, data, 2);
      v = x;
    } else {
      // Read as signed, so byte 0xFF gives -1 here but 255 in the unsigned branch above.
      v = *static_cast<const int8_t*>(data);
    }
    tds_trace_number(v);
  } else {
    trace_hex(this, data, length);
  }
  end_record();
}

// ---- Cursors and dynamic statements ---------------------------------------------------------

namespace {

// Control characters and 0x7F become "?" rather than hexadecimal escapes, which keeps a name on
// one line and at its own length. An empty name is replaced by a registry text without quotes.
void trace_quoted(TdsTrace* t, const std::string& name) {
  if (name.empty()) {
    t->tds_trace_message(TDS_TRACE_NO_NAME, nullptr);
    return;
  }
  t->tds_trace_char('\'');
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    t->tds_trace_char(u < 0x20 || u == 0x7F ? '?' : c);
  }
  t->tds_trace_char('\'');
}

}  // namespace

void TdsTrace::tds_trace_cursor(int caption, const TdsCursor& cursor) {
  if (line_ == nullptr) return;
  header(TDS_TRACE_CURSOR, nullptr);
  tds_trace_char(' ');
  trace_quoted(this, cursor.name);
  tds_trace_char(' ');
  tds_trace_message(caption, nullptr);
  if (caption == TDS_TRACE_CURSOR_DECLARE || caption == 7814) {
    tds_trace_char(' ');
    // Read-only is tested first, so a cursor with both status bits set is shown as read-only.
    tds_trace_message((cursor.status & TDS_CURSOR_READ_ONLY) != 0    ? TDS_TRACE_READ_ONLY
                      : (cursor.status & TDS_CURSOR_UPDATABLE) != 0 ? TDS_TRACE_UPDATABLE
                                                                    : TDS_TRACE_NEITHER,
                      nullptr);
  }
  end_record();
}

void TdsTrace::tds_trace_cursor_rows(const TdsCursor& cursor, uint32_t count) {
  if (line_ == nullptr) return;
  header(TDS_TRACE_CURSOR, nullptr);
  tds_trace_char(' ');
  trace_quoted(this, cursor.name);
  tds_trace_char(' ');
  tds_trace_message(TDS_TRACE_ROWS_PER_FETCH, nullptr);
  tds_trace_char(' ');
  tds_trace_number(count);
  end_record();
}

void TdsTrace::tds_trace_dynamic(int caption, const TdsDynamicStatement& statement) {
  if (line_ == nullptr) return;
  header(TDS_TRACE_DYNAMIC, nullptr);
  tds_trace_char(' ');
  trace_quoted(this, statement.id);
  tds_trace_char(' ');
  tds_trace_message(caption, nullptr);
  end_record();
}
