// String value operations over value buffers and the string evaluations of nodes.
#include "values/string_values.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/collation.h"
#include "values/expr_node.h"

namespace {

// A null collation counts as single-byte, so a caller can pass null to make characters and bytes
// the same thing.
bool multi_byte(const Collation* c) { return c != nullptr && c->multi_byte != 0; }

// A reader's window, refilled when used up; 0 at the end of the data.
size_t window(StreamFrame* r) {
  // The routine runs only when nothing is left between current and end. A frame without a routine
  // therefore ends with its first window.
  if (r->current == nullptr || r->current >= r->end) {
    if (r->routine == nullptr) return 0;
    r->routine(r);
    if (r->current == nullptr || r->current >= r->end) return 0;
  }
  return size_t(r->end - r->current);
}

// Bytes [a, b) of buf in a new buffer near it (always a new buffer).
ValueBuffer* copy_range(ValueBufferCore* buf, uint32_t a, uint32_t b) {
  // A reversed range becomes an empty one, so b - a cannot wrap to a huge unsigned size.
  if (b < a) b = a;
  ValueBuffer* out = vbuf_new(buf, b - a);
  if (out == nullptr || b == a) return out;
  ValueBufferReader r{};
  buf->open_reader(&r, a);
  GrowingWriter w;
  gw_open(&w, out, buf);
  uint32_t left = b - a;
  while (left > 0) {
    size_t n = window(&r);
    if (n == 0) break;
    if (n > left) n = left;
    if (!gw_write(&w, r.current, uint32_t(n))) break;
    r.current += n;
    left -= uint32_t(n);
  }
  sbuf_close(&r);
  // The writer may have moved the bytes to a larger block and released the first one, so the
  // result is taken from gw_close and out is not used again.
  return gw_close(&w);
}

int32_t int_operand(ExprNode* op) { return op->value.i32; }

}  // namespace

// ---- Characters ----------------------------------------------------------------------------

uint32_t vbuf_char_count(ValueBufferCore* buf, const Collation* table) {
  if (!multi_byte(table)) return buf->length;
  ValueBufferReader r{};
  buf->open_reader(&r, 0);
  uint32_t count = 0;
  MbChar c;
  while (sbuf_get_mbchar(&r, &c, table) > 0) ++count;
  sbuf_close(&r);
  return count;
}

// Turns a character count into a byte count under the current database's collation, stopping early
// at the end of the value. For example, n = 3 over one 1-byte and two 2-byte characters answers 5.
uint32_t vbuf_char_byte_length(ValueBufferCore* buf, uint32_t n) {
  Database* db = db_current();
  const Collation* table = db != nullptr ? db_collation(db) : nullptr;
  if (!multi_byte(table)) return std::min(n, buf->length);
  ValueBufferReader r{};
  buf->open_reader(&r, 0);
  uint32_t bytes = vstream_skip_chars(&r, n, table);
  sbuf_close(&r);
  return bytes;
}

// Leaves the frame just behind the skipped characters and answers bytes, not characters. The
// answer is smaller than expected when the data ends first; val_substr_chars subtracts it from the
// byte length.
uint32_t vstream_skip_chars(StreamFrame* frame, uint32_t n, const Collation* table) {
  if (!multi_byte(table)) return uint32_t(sbuf_skip(frame, n));
  uint32_t bytes = 0;
  MbChar c;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = sbuf_get_mbchar(frame, &c, table);
    if (k == 0) break;
    bytes += k;
  }
  return bytes;
}

// Copies up to n characters from where both frames stand and answers the bytes written. The writer
// is a plain frame that is not moved to a larger block here, so the caller must size the
// destination beforehand.
uint32_t vbuf_copy_chars(StreamFrame* reader, StreamFrame* writer, uint32_t n,
                         const Collation* collation) {
  if (!multi_byte(collation)) {
    uint32_t done = 0;
    while (done < n) {
      size_t k = window(reader);
      if (k == 0) break;
      if (k > n - done) k = n - done;
      size_t put = sbuf_write(writer, reader->current, k);
      reader->current += k;
      done += uint32_t(put);
      if (put < k) break;
    }
    return done;
  }
  uint32_t bytes = 0;
  MbChar c;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = sbuf_get_mbchar(reader, &c, collation);
    if (k == 0) break;
    size_t put = sbuf_write(writer, c.bytes, k);
    bytes += uint32_t(put);
    if (put < k) break;
  }
  return bytes;
}

// ---- Trimming ------------------------------------------------------------------------------

ValueBuffer* vbuf_ltrim(ValueBufferCore* buf, const Collation* table) {
  return copy_range(buf, buf->leading_blank_bytes(table), buf->length);
}

// Unlike the other two trims, this leaves the copy to the buffer's own truncated_copy, so it
// depends on the buffer class how the result is made.
ValueBuffer* vbuf_rtrim(ValueBufferCore* buf, const Collation* table) {
  return buf->truncated_copy(buf->trimmed_length(table));
}

ValueBuffer* vbuf_trim(ValueBufferCore* buf, const Collation* table) {
  uint32_t lead = buf->leading_blank_bytes(table);
  uint32_t end = buf->trimmed_length(table);
  // The blanks in front and behind can be the same bytes. If lead is 3 and end is 0, the range
  // becomes [3, 3) and the result is an empty value.
  return copy_range(buf, lead, std::max(lead, end));
}

// ---- Growing writer --------------------------------------------------------------------------

void gw_open(GrowingWriter* w, ValueBuffer* buffer, void* near) {
  // The writer takes over the caller's reference to the buffer, because growing may release it.
  // The near pointer is kept for allocating later blocks.
  w->buffer = buffer;
  w->near = near;
  w->frame = ValueBufferWriter{};
  w->frame.buffer = buffer;
  buffer->open_writer(&w->frame);
}

// Ensures at least one writable byte, trying the current window, then the frame's routine, then a
// larger block. It can replace w->buffer, so pointers into the old window are invalid after the
// call.
bool gw_make_room(GrowingWriter* w) {
  StreamFrame* f = &w->frame;
  if (f->current != nullptr && f->current < f->end) return true;
  // The buffer's own flush first: it continues into pages when the paged form exists.
  if (f->routine != nullptr) f->routine(f);
  if (f->current != nullptr && f->current < f->end) return true;
  // The frame is closed before the old block is measured, copied and released, so no open window
  // points into it.
  sbuf_close(f);
  ValueBuffer* old = w->buffer;
  // Doubling keeps the number of moves small for long values: 100 bytes lead to a request of 256,
  // 1000 bytes to one of 2000.
  uint32_t want = old->length < 128 ? 256 : old->length * 2;
  ValueBuffer* grown = vbuf_new(w->near, want);
  if (grown == nullptr || grown->capacity <= old->length) {
    // At the largest block: the value cannot grow in memory.
    if (grown != nullptr) ref_release(grown);
    // The old block stays with the writer behind an empty window, so gw_close can still finish the
    // frame and hand back what was written before.
    gw_open(w, old, w->near);
    w->frame.current = w->frame.end;
    return false;
  }
  grown->append_value(old);
  ref_release(old);
  gw_open(w, grown, w->near);
  return true;
}

// On false, the bytes that fitted before the refusal stay in the buffer; a caller that needs all
// or nothing must discard the result itself.
bool gw_write(GrowingWriter* w, const void* bytes, uint32_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    if (!gw_make_room(w)) return false;
    uint32_t room = uint32_t(w->frame.end - w->frame.current);
    // Room is at least 1 after gw_make_room, so each round makes progress. With a window of 256,
    // writing 300 bytes copies 256, asks for room again and copies the remaining 44.
    uint32_t k = std::min(room, n);
    std::memcpy(w->frame.current, p, k);
    w->frame.current += k;
    p += k;
    n -= k;
  }
  return true;
}

ValueBuffer* gw_close(GrowingWriter* w) {
  sbuf_close(&w->frame);
  return w->buffer;
}

// ---- Node values --------------------------------------------------------------------------

void val_drop_owned(ExprNode* node) {
  // A value the node does not own is only forgotten. The null flag is left alone, so callers set
  // it themselves.
  if ((node->flags & EXPR_OWNS_VALUE) && node->value.ptr != nullptr)
    ref_release(val_buffer(node));
  node->value.ptr = nullptr;
  node->flags &= ~(EXPR_OWNS_VALUE | EXPR_REUSABLE_BUFFER);
}

// Takes over the caller's reference. A null buffer makes the node null, which lets callers pass on
// a failed allocation unchecked. The old value is dropped first, so the buffer must not depend on
// the node's own reference.
void val_take_buffer(ExprNode* node, ValueBufferCore* buffer) {
  val_drop_owned(node);
  node->value.ptr = buffer;
  if (buffer == nullptr) {
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_OWNS_VALUE;
}

void val_set_bytes(ExprNode* node, const void* data, uint32_t length) {
  const TypeDescriptor* d = node->type.descriptor;
  if (d != nullptr && !d->has_class(TYPE_CLASS_LONG) && length > node->type.param)
    length = node->type.param;
  // The node's own in-memory block is refilled when it holds the bytes (a row's values are
  // set again and again: no allocation per row).
  if ((node->flags & EXPR_OWNS_VALUE) && node->value.ptr != nullptr) {
    // Only the plain in-memory form: the paged and stored forms derive from it.
    ValueBufferCore* held = val_buffer(node);
    auto* own = typeid(*held) == typeid(ValueBuffer) ? static_cast<ValueBuffer*>(held) : nullptr;
    // With a second holder, refilling the block would change that holder's value too.
    if (own != nullptr && own->ref_count == 1 && own->capacity >= length) {
      uint8_t* bytes = own->data();
      // The source may lie inside this very block, so the copy must tolerate overlap.
      if (length > 0) std::memmove(bytes, data, length);
      own->length = length;
      node->flags = (node->flags & ~(EXPR_NULL | EXPR_REUSABLE_BUFFER)) | EXPR_EVALUATED;
      return;
    }
  }
  // The whole value or none: a block at the largest size takes no more bytes unless it can
  // go on in pages, and a value cut there would be stored as if it were complete.
  ValueBuffer* b = vbuf_new(node, length);
  if (b != nullptr && b->append_bytes(data, length) == length) {
    val_take_buffer(node, b);
    return;
  }
  // The partly filled block is given back and the node set to null before the error is raised, so
  // no cut value remains in the node.
  if (b != nullptr) ref_release(b);
  val_take_buffer(node, nullptr);
  err_raise(ERR_OUT_OF_MEMORY);
}

// Gives the node an empty buffer of its own to be filled by the caller. A new block is capped at
// VAL_PREPARE_MAX, so its capacity can be below n. On null the node is already marked null.
ValueBuffer* val_prepare_buffer(ExprNode* node, uint32_t n) {
  node->flags &= ~EXPR_NULL;
  if ((node->flags & EXPR_OWNS_VALUE) && node->value.ptr != nullptr) {
    auto* own = dynamic_cast<ValueBuffer*>(val_buffer(node));
    if (own != nullptr && own->ref_count == 1 && own->capacity >= n) {
      // Empty the block in place: it becomes a fresh in-memory buffer of the same size.
      uint32_t capacity = own->capacity;
      // The capacity was read beforehand because the object ends here; vbuf_init then builds a new
      // one in the same memory.
      own->~ValueBuffer();
      ValueBuffer* again = vbuf_init(own, capacity);
      node->value.ptr = again;
      return again;
    }
    ref_release(val_buffer(node));
  }
  node->value.ptr = nullptr;
  node->flags |= EXPR_OWNS_VALUE | EXPR_REUSABLE_BUFFER;
  ValueBuffer* fresh = vbuf_new(node, std::min(n, VAL_PREPARE_MAX));
  node->value.ptr = fresh;
  if (fresh == nullptr) node->flags = (node->flags | EXPR_NULL) & ~EXPR_OWNS_VALUE;
  return fresh;
}

// Null operands are skipped, and the result is null only when all are null. A null joined with an
// empty string gives an empty value.
void val_concat(ExprNode* node) {
  uint64_t total = 0;
  bool any = false;
  for (uint32_t i = 0; i < node->operand_count; ++i) {
    ExprNode* op = expr_operand(expr_pair(node, i));
    if (op->flags & EXPR_NULL) continue;
    any = true;
    // The sum is 64 bits wide so that several long operands cannot wrap it; it is clipped only for
    // the allocation.
    total += val_buffer(op)->length;
  }
  if (!any) {
    val_drop_owned(node);
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  ValueBuffer* out = vbuf_new(node, uint32_t(std::min<uint64_t>(total, UINT32_MAX)));
  if (out != nullptr && total > 0) {
    GrowingWriter w;
    gw_open(&w, out, node);
    for (uint32_t i = 0; i < node->operand_count; ++i) {
      ExprNode* op = expr_pair(node, i)->operand;
      if (op->flags & EXPR_NULL) continue;
      ValueBufferReader r{};
      val_buffer(op)->open_reader(&r, 0);
      bool ok = true;
      for (size_t k; ok && (k = window(&r)) > 0; r.current += k) ok = gw_write(&w, r.current, uint32_t(k));
      sbuf_close(&r);
      if (!ok) break;
    }
    out = gw_close(&w);
  }
  val_take_buffer(node, out);
}

void val_append_value(ExprNode* node, ExprNode* operand) {
  if (node->flags & EXPR_NULL) {
    val_take_buffer(node, vbuf_new_empty(node));
    if (node->flags & EXPR_NULL) return;
  }
  if (operand->flags & EXPR_NULL) return;
  ValueBufferCore* src = val_buffer(operand);
  if (src->length == 0) return;
  ValueBufferCore* cur = val_buffer(node);
  auto* own = dynamic_cast<ValueBuffer*>(cur);
  // Appending a value to itself is excluded, since growing the block would release the bytes still
  // being read.
  bool in_place = (node->flags & EXPR_OWNS_VALUE) && own != nullptr && own->ref_count == 1 &&
                  src != cur;
  ValueBuffer* target = own;
  if (!in_place) {
    target = vbuf_new(node, cur->length + src->length);
    if (target == nullptr) return;
    target->append_value(cur);
  }
  GrowingWriter w;
  gw_open(&w, target, node);
  ValueBufferReader r{};
  src->open_reader(&r, 0);
  for (size_t k; (k = window(&r)) > 0; r.current += k)
    if (!gw_write(&w, r.current, uint32_t(k))) break;
  sbuf_close(&r);
  target = gw_close(&w);
  if (in_place) {
    // val_take_buffer would release the node's old pointer here, which is either this same block
    // or one the writer has already released.
    node->value.ptr = target;  // it may have moved to a larger block
  } else {
    // The old value is dropped only now, after it has been copied and the source, possibly the
    // same buffer, has been read.
    val_take_buffer(node, target);
  }
}

void val_substr_chars(ExprNode* node, const Collation* collation) {
  // From here on a non-null collation means multi-byte, which the size calculation below relies
  // on.
  if (!multi_byte(collation)) collation = nullptr;
  ExprNode* str = expr_operand(expr_pair(node, 0));
  ExprNode* start_op = expr_operand(expr_pair(node, 1));
  ExprNode* length_op = node->operand_count > 2 ? expr_operand(expr_pair(node, 2)) : nullptr;
  if ((str->flags & EXPR_NULL) || (start_op->flags & EXPR_NULL) ||
      (length_op != nullptr && (length_op->flags & EXPR_NULL))) {
    val_drop_owned(node);
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  ValueBufferCore* buf = val_buffer(str);
  int64_t start = int_operand(start_op);
  int64_t length = length_op != nullptr ? int_operand(length_op) : int64_t{INT32_MAX};
  if (length < 0) {
    // A negative length counts back from the start character, inclusive. Start 5 with length -3
    // becomes start 3 with length 3, giving characters 3 to 5.
    start = start + length + 1;
    length = -length;
  }
  if (start > 0) {
    start -= 1;
  } else if (start < 0) {
    // A negative start counts from the end, -1 being the last character. With 5 characters, start
    // -7 and length 4 give -2, so the length shrinks to 2 and the copy begins at the first
    // character.
    start += vbuf_char_count(buf, collation);
    if (start < 0) {
      length = std::max<int64_t>(0, length + start);
      start = 0;
    }
  }
  ValueBufferReader r{};
  buf->open_reader(&r, 0);
  uint32_t skipped = vstream_skip_chars(&r, uint32_t(std::min<int64_t>(start, UINT32_MAX)), collation);
  // length characters may take more bytes than length in a multi-byte set: size the
  // buffer for what can remain so that nothing is cut.
  uint64_t remain = buf->length - skipped;
  // Four bytes are allowed per character, limited by what remains: 10 characters with 25 bytes
  // left request 25, not 40. A start beyond the end leaves 0 and gives an empty value, not null.
  uint64_t want = collation != nullptr ? uint64_t(length) * 4 : uint64_t(length);
  ValueBuffer* out = vbuf_new(node, uint32_t(std::min(remain, want)));
  if (out != nullptr) {
    ValueBufferWriter w{};
    w.buffer = out;
    out->open_writer(&w);
    vbuf_copy_chars(&r, &w, uint32_t(std::min<int64_t>(length, UINT32_MAX)), collation);
    sbuf_close(&w);
  }
  sbuf_close(&r);
  val_take_buffer(node, out);
}

void val_substr_bytes(ExprNode* node, uint32_t a, uint32_t b) {
  ValueBufferCore* old = val_buffer(node);
  if (old == nullptr) return;
  // Here b is a byte count and stop an end offset. The 64-bit sum keeps a large count from
  // wrapping to an offset before a.
  uint64_t stop = uint64_t{a} + b;
  ValueBufferCore* part = vbuf_substring(old, a, uint32_t(std::min<uint64_t>(stop, UINT32_MAX)));
  // The old value is released only after the substring has been made from it.
  if (node->flags & EXPR_OWNS_VALUE) ref_release(old);
  node->value.ptr = part;
  node->flags |= EXPR_OWNS_VALUE;
  if (part == nullptr) node->flags = (node->flags | EXPR_NULL) & ~EXPR_OWNS_VALUE;
}
