// Stream frame primitives: the slow paths behind the inline byte access.
#include "runtime/stream_frame.h"

#include <cstring>

#include "values/collation.h"

namespace {

// A null current counts as an empty window, so a cleared or ended frame is handled without
// touching end.
inline size_t window(const StreamFrame* f) {
  return f->current == nullptr ? 0 : size_t(f->end - f->current);
}

// Refills a reader whose window is used up. False at the end of the data.
bool refill(StreamFrame* r) {
  // Unread bytes have to be used up before the routine runs, since it may replace the window.
  if (r->current != nullptr && r->current < r->end) return true;
  if (r->routine == nullptr) return false;
  r->routine(r);
  return r->current != nullptr && r->current < r->end;
}

// Flushes a writer whose window is full. False when it still has no room.
bool flush(StreamFrame* w) {
  if (window(w) > 0) return true;
  if (w->routine == nullptr) return false;
  w->routine(w);
  return window(w) > 0;
}

// Copies up to n bytes (SIZE_MAX: all); the count copied. *ended tells whether the reader
// ran out of data.
size_t copy_loop(StreamFrame* r, StreamFrame* w, size_t n, bool* ended) {
  size_t done = 0;
  *ended = false;
  while (done < n) {
    if (!refill(r)) {
      *ended = true;
      break;
    }
    // A full writer also stops the copy but leaves *ended false, which tells this case from the
    // end of the reader's data.
    if (!flush(w)) break;
    // Both windows hold at least one byte here, so each pass makes progress. With 10 bytes
    // readable, room for 4 and n = 6, the first piece is 4 and the next at most 2.
    size_t piece = window(r);
    if (window(w) < piece) piece = window(w);
    if (n - done < piece) piece = n - done;
    std::memcpy(w->current, r->current, piece);
    w->current += piece;
    r->current += piece;
    done += piece;
  }
  return done;
}

}  // namespace

void sbuf_put_char(StreamFrame* frame, uint8_t byte) {
  // The routine runs without a look at the window, so this is meant for a window that is used up;
  // sbuf_put_char_fast checks that before it calls.
  if (frame->routine != nullptr) frame->routine(frame);
  if (window(frame) > 0) *frame->current++ = byte;
}

size_t sbuf_write(StreamFrame* frame, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < count) {
    if (!flush(frame)) break;
    size_t piece = window(frame);
    if (count - done < piece) piece = count - done;
    std::memcpy(frame->current, p + done, piece);
    frame->current += piece;
    done += piece;
  }
  return done;
}

bool sbuf_get_char(StreamFrame* frame, uint8_t* byte) {
  if (frame->routine != nullptr) frame->routine(frame);
  if (window(frame) == 0) return false;
  *byte = *frame->current++;
  return true;
}

void sbuf_copy_all(StreamFrame* reader, StreamFrame* writer) {
  bool ended;
  copy_loop(reader, writer, SIZE_MAX, &ended);
}

StreamFrame* sbuf_copy_n(StreamFrame* reader, StreamFrame* writer, size_t n) {
  bool ended;
  copy_loop(reader, writer, n, &ended);
  // Having exactly n bytes still returns the reader, because the loop stops before asking for
  // more: 5 bytes with n = 5 give the reader, n = 6 gives null.
  return ended ? nullptr : reader;
}

size_t sbuf_skip(StreamFrame* reader, size_t n) {
  size_t done = 0;
  while (done < n && refill(reader)) {
    size_t piece = window(reader);
    if (n - done < piece) piece = n - done;
    reader->current += piece;
    done += piece;
  }
  return done;
}

size_t sbuf_read(StreamFrame* reader, void* memory, size_t n) {
  auto* out = static_cast<uint8_t*>(memory);
  size_t done = 0;
  while (done < n && refill(reader)) {
    size_t piece = window(reader);
    if (n - done < piece) piece = n - done;
    std::memcpy(out + done, reader->current, piece);
    reader->current += piece;
    done += piece;
  }
  return done;
}

uint32_t sbuf_get_mbchar(StreamFrame* reader, MbChar* out, const Collation* collation) {
  out->count = 0;
  out->class_bits = 0;
  if (!refill(reader)) return 0;
  uint8_t lead = *reader->current++;
  out->bytes[0] = lead;
  out->count = 1;
  out->class_bits = collation->class_bits[lead];
  uint32_t trail = out->class_bits & CPT_TRAIL_COUNT_MASK;
  for (uint32_t i = 0; i < trail; ++i) {
    // Refilling per byte joins a character split across two windows; data that ends inside it
    // leaves a count below 1 + trail.
    if (!refill(reader)) break;
    out->bytes[out->count++] = *reader->current++;
  }
  return out->count;
}

void sbuf_close(StreamFrame* frame) {
  StreamService routine = frame->routine;
  // The routine recognises the closing call by the null field, so the field is cleared first; a
  // second close finds null and does nothing.
  frame->routine = nullptr;
  if (routine != nullptr) routine(frame);
}
