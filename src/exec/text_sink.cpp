// Text sinks and the text writers (see text_sink.h).
#include "exec/text_sink.h"

#include <cstring>

#include "runtime/number_text.h"
#include "runtime/stream_frame.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/sql_engine_calls.h"
#include "values/value_buffer.h"

namespace {

// A thread without a current task gets null, so a text copied outside a task simply has no
// connection as its reader's owner.
Connection* current_connection() {
  TaskContext* task = thr_current_task();
  return task == nullptr ? nullptr : task->connection;
}

// Copies the whole contents of `buffer` into `sink` in chunks of TXT_COPY_CHUNK: straight
// from the reader's window while it holds a full chunk, otherwise through sbuf_read (which
// refills the window).
void copy_value_chunks(TextSink* sink, ValueBufferCore* buffer) {
  ValueBufferReader reader{};
  buffer->open_reader(&reader, 0);
  reader.owner = current_connection();
  char area[TXT_COPY_CHUNK];
  for (;;) {
    // With 300 bytes in the window, the first 254 go out directly. The remaining 46 are too few,
    // so sbuf_read joins them with bytes of the next window in `area`. Advancing `current` by hand
    // is what keeps the two paths at the same position.
    if (reader.current != nullptr && reader.end - reader.current >= static_cast<ptrdiff_t>(TXT_COPY_CHUNK)) {
      sink->write(reinterpret_cast<const char*>(reader.current), TXT_COPY_CHUNK);
      reader.current += TXT_COPY_CHUNK;
      continue;
    }
    size_t got = sbuf_read(&reader, area, TXT_COPY_CHUNK);
    if (got == 0) break;
    sink->write(area, static_cast<ptrdiff_t>(got));
  }
  sbuf_close(&reader);
}

}  // namespace

// The generator hands back a complete buffer before anything reaches the sink, which is why a
// failure can return 0 with the sink unchanged. The buffer belongs to this call and is released
// once copied.
int TextSink::write_sql(const void* heap_owner, StatementRecord* tree) {
  ValueBuffer* text = sql_unparse_to_buffer(heap_owner, tree);
  if (text == nullptr) return 0;
  copy_value_chunks(this, text);
  vbuf_release(text);
  return 1;
}

// A result of 0 characters must not reach write() as an empty piece, so it is filtered here.
void TextSink::write_double(double value) {
  char digits[32];
  size_t n = str_from_double(value, digits, TXT_DOUBLE_WIDTH);
  if (n > 0) write(digits, static_cast<ptrdiff_t>(n));
}

void StringSink::put_char(char c) {
  if (frame_->current != nullptr && frame_->current < frame_->end)
    *frame_->current++ = static_cast<uint8_t>(c);
  else
    sbuf_put_char(frame_, static_cast<uint8_t>(c));
}

void StringSink::write(const char* text, ptrdiff_t length) {
  if (text == nullptr) return;  // a missing text writes nothing
  // The length is unknown, so bytes go one at a time through put_char, which checks for a full
  // window at each byte and needs no strlen pass.
  if (length < 0) {
    for (const char* p = text; *p != '\0'; ++p) put_char(*p);
    return;
  }
  size_t n = static_cast<size_t>(length);
  if (n == 0) return;
  // The fast path needs room for the whole text. A text that would cross the window's end goes
  // entirely to sbuf_write and is not split here.
  if (frame_->current != nullptr && static_cast<size_t>(frame_->end - frame_->current) >= n) {
    std::memcpy(frame_->current, text, n);
    frame_->current += n;
    return;
  }
  sbuf_write(frame_, text, n);
}

int StringSink::write_sql(const void* heap_owner, StatementRecord* tree) {
  // The SQL component prints through its own stream object, not a bare frame; the printed
  // buffer is copied in, which leaves the frame with the same text.
  return TextSink::write_sql(heap_owner, tree);
}

TextSink* txt_write(TextSink* sink, const char* text) {
  sink->write(text, -1);
  return sink;
}

TextSink* txt_put_char(TextSink* sink, char c) {
  sink->put_char(c);
  return sink;
}

TextSink* txt_write_int(TextSink* sink, int32_t value) {
  char digits[STR_INT_TEXT_SIZE];
  size_t n = str_from_i64(value, digits, 10);
  sink->write(digits, static_cast<ptrdiff_t>(n));
  return sink;
}

TextSink* txt_write_i64(TextSink* sink, int64_t value) {
  char digits[STR_INT_TEXT_SIZE];
  size_t n = str_from_i64(value, digits, 10);
  sink->write(digits, static_cast<ptrdiff_t>(n));
  return sink;
}

// Digits are filled from the right, so leading zeros appear by themselves: 0x1A gives
// "0x0000001a". The array has no NUL, hence the explicit length of 10.
TextSink* txt_write_hex32(TextSink* sink, uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[10] = {'0', 'x'};
  for (int i = 9; i >= 2; --i) {
    text[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  sink->write(text, 10);
  return sink;
}

// Widening to 64 bits first keeps the text at 18 characters whatever the platform's pointer size.
TextSink* txt_write_pointer(TextSink* sink, const void* value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t word = reinterpret_cast<uintptr_t>(value);
  char text[18] = {'0', 'x'};
  for (int i = 17; i >= 2; --i) {
    text[i] = kDigits[word & 0xF];
    word >>= 4;
  }
  sink->write(text, 18);
  return sink;
}

TextSink* txt_write_double(TextSink* sink, double value) {
  sink->write_double(value);
  return sink;
}

TextSink* txt_write_value_text(TextSink* sink, ValueBufferCore* buffer) {
  if (buffer != nullptr) copy_value_chunks(sink, buffer);
  return sink;
}
