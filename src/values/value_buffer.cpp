// Value buffers: the in-memory form, its reader and writer, and copy on write.
#include "values/value_buffer.h"

#include <cstring>

#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/memory.h"
#include "values/collation.h"

// Keeps a value's bytes in one heap block behind the buffer's record, and appends to them or reads
// them in pieces through stream frames. An append opens a writer at the current length, and only
// closing that writer stores the new length, so every writer has to be closed before the length is
// read. The functions that take a pointer to the caller's reference may put a copy in its place
// and drop the old buffer. When a block fills, the writer turns to this hook to go on in pages;
// while the hook is null the write ends short.
VbufPageSpill g_vbuf_page_spill = nullptr;

void RefObject::operator delete(void* block) { heap_free(block); }

namespace {

// Closing a writer (routine already cleared) sets the length; a full block spills into
// pages when the page services are installed, else the writer gets no more room.
void memory_flush(StreamFrame* f) {
  auto* w = static_cast<ValueBufferWriter*>(f);
  if (f->routine == nullptr) {
    // The unused room is taken off the position of the window's end: capacity 100 with 30 bytes
    // free gives length 70.
    w->buffer->length = w->end_position - uint32_t(w->end - w->current);
    return;
  }
  if (g_vbuf_page_spill != nullptr && g_vbuf_page_spill(w)) return;
  w->current = w->end;  // full: nothing more fits
}

// The reader's window already spans the rest of the value, so there is nothing to refill and
// running out means the end.
void reader_end(StreamFrame* f) { sbuf_clear(f); }

uint32_t char_len(const Collation* table, const uint8_t* p, const uint8_t* end) {
  uint32_t n = 1;
  // The lead byte's class bits hold the number of trail bytes: a count of 2 makes a character of 3
  // bytes, cut to 2 when only 2 bytes are left.
  if (table != nullptr && table->multi_byte) n += table->class_bits[*p] & CPT_TRAIL_COUNT_MASK;
  if (n > uint32_t(end - p)) n = uint32_t(end - p);
  return n;
}

bool is_blank_byte(const Collation* table, uint8_t b) {
  if (table == nullptr) return b == ' ';
  return (table->class_bits[b] & CPT_CLASS_BLANK) != 0;
}

}  // namespace

size_t vbuf_block_size(uint32_t n) {
  size_t size = VBUF_OVERHEAD + size_t{n};
  if (size < VBUF_MIN_BLOCK) size = VBUF_MIN_BLOCK;
  Database* db = db_current();
  uint32_t limit = db != nullptr ? db_block_limit(db) : heap_oversize_limit();
  // The database's limit counts a smaller page overhead than the engine heaps do: a block
  // between the two is refused by the heap the buffer goes to (a statement text of some
  // kilobytes stopped the server), so the smaller limit holds.
  if (heap_oversize_limit() != 0 && heap_oversize_limit() < limit) limit = heap_oversize_limit();
  // A limit below the smallest block, zero included, is ignored. A cut size gives a capacity below
  // n, and the rest of the value then depends on the page spill.
  if (size > limit && limit >= VBUF_MIN_BLOCK) size = limit;
  return size;
}

ValueBuffer* vbuf_init(void* block, uint32_t capacity) {
  auto* b = new (block) ValueBuffer();
  b->capacity = capacity;
  b->length = 0;
  return b;
}

ValueBuffer* vbuf_new(void* near, uint32_t n) {
  size_t size = vbuf_block_size(n);
  void* block = heap_alloc(near, VBUF_HEAP_TAG, size);
  if (block == nullptr) return nullptr;
  // The overhead already counts the spare byte, so c_string has room for its NUL even when the
  // capacity is used up.
  return vbuf_init(block, uint32_t(size - VBUF_OVERHEAD));
}

ValueBuffer* vbuf_new_from_bytes(const void* bytes, uint32_t n, void* near) {
  ValueBuffer* b = vbuf_new(near, n);
  if (b != nullptr) b->append_bytes(bytes, n);
  return b;
}

ValueBuffer* vbuf_new_from_cstring(const char* text, void* near) {
  return vbuf_new_from_bytes(text, uint32_t(std::strlen(text)), near);
}

ValueBuffer* vbuf_copy_near(ValueBufferCore* buf, void* near) {
  ValueBuffer* b = vbuf_new(near, buf->length);
  if (b != nullptr) b->append_value(buf);
  return b;
}

// ---- In-memory form -------------------------------------------------------------------------

ValueBuffer* ValueBuffer::truncated_copy(uint32_t n) {
  if (n > length) n = length;
  return vbuf_new_from_bytes(bytes_, n, this);
}

ValueBuffer* ValueBuffer::copy_into(void* heap) { return vbuf_new_from_bytes(bytes_, length, heap); }

// Terminates the value in place and returns the buffer's own bytes. The NUL is not part of the
// length, and the next append writes over it.
char* ValueBuffer::c_string(uint32_t) {
  bytes_[length] = 0;  // the spare byte after the capacity makes room
  return reinterpret_cast<char*>(bytes_);
}

bool ValueBuffer::release_contents() {
  // Other holders would still call the full buffer's methods, so only a sole holder may shrink the
  // object to its base.
  if (ref_count != 1) return false;
  // Saved first because constructing the base in the same block sets the length back to 0.
  uint32_t keep = length;
  this->~ValueBuffer();
  auto* base = new (this) ValueBufferBase();
  base->length = keep;
  return true;
}

uint32_t ValueBuffer::leading_blank_bytes(const Collation* table) {
  const uint8_t* p = bytes_;
  const uint8_t* end = bytes_ + length;
  while (p < end && is_blank_byte(table, *p)) p += char_len(table, p, end);
  return uint32_t(p - bytes_);
}

uint32_t ValueBuffer::trimmed_length(const Collation* table) {
  // Walk forward so that a trail byte is never taken for a blank.
  const uint8_t* p = bytes_;
  const uint8_t* end = bytes_ + length;
  uint32_t last = 0;
  while (p < end) {
    uint32_t n = char_len(table, p, end);
    // For "ab" followed by two blanks this gives 1, then 2, and the blanks leave it at 2.
    if (!is_blank_byte(table, *p)) last = uint32_t(p - bytes_) + n;
    p += n;
  }
  return last;
}

// All bytes lie in one block, so this form never answers null.
uint8_t* ValueBuffer::contiguous(uint32_t) { return bytes_; }

uint8_t* ValueBuffer::data_with_length(uint32_t* count) {
  *count = length;
  return bytes_;
}

void ValueBuffer::open_reader(ValueBufferReader* frame, uint32_t offset) {
  frame->routine = reader_end;
  frame->length = length;
  if (offset >= length) {
    sbuf_clear(frame);
    return;
  }
  frame->current = bytes_ + offset;
  frame->end = bytes_ + length;
}

bool ValueBuffer::equals_bytes(const void* bytes, uint32_t n) {
  return n == length && std::memcmp(bytes_, bytes, n) == 0;
}

uint32_t ValueBuffer::copy_out_range(uint32_t offset, void* dest, uint32_t n) {
  uint32_t start = offset < length ? offset : length;
  // Summed in 64 bits so that a large offset cannot wrap. With length 10, offset 6 and n 8 the
  // stop is 14, the end 10, and 4 bytes are copied.
  uint64_t stop = uint64_t{offset} + n;
  uint32_t end = stop < length ? uint32_t(stop) : length;
  if (end <= start) return 0;
  std::memcpy(dest, bytes_ + start, end - start);
  return end - start;
}

uint32_t vbuf_read_range(ValueBufferCore* buf, uint32_t offset, void* dest, uint32_t n) {
  const uint32_t length = buf->length;
  uint32_t start = offset < length ? offset : length;
  uint64_t stop = uint64_t{offset} + n;
  uint32_t end = stop < length ? uint32_t(stop) : length;
  if (end <= start) return 0;
  ValueBufferReader r{};
  buf->open_reader(&r, start);
  auto done = uint32_t(sbuf_read(&r, dest, end - start));
  sbuf_close(&r);
  return done;
}

void ValueBuffer::open_writer(ValueBufferWriter* frame) {
  frame->routine = memory_flush;
  frame->buffer = this;
  frame->current = bytes_ + length;
  frame->end = bytes_ + capacity;
  // Paired with the window's end so that memory_flush can work out the length at close.
  frame->end_position = capacity;
  frame->page = nullptr;
}

uint32_t ValueBuffer::append_bytes(const void* bytes, uint32_t n) {
  ValueBufferWriter w{};
  w.buffer = this;
  open_writer(&w);
  auto done = uint32_t(sbuf_write(&w, bytes, n));
  sbuf_close(&w);
  return done;
}

uint32_t ValueBuffer::append_value(ValueBufferCore* other) {
  ValueBufferWriter w{};
  w.buffer = this;
  open_writer(&w);
  // The copy reports no count, so it is taken from the length, which changes only when the writer
  // closes: 10 before and 25 after answers 15.
  uint32_t before = length;
  vstream_append_value(&w, other);
  sbuf_close(&w);
  return length - before;
}

// ---- Shared operations --------------------------------------------------------------------

void vstream_append_value(ValueBufferWriter* writer, ValueBufferCore* buf) {
  ValueBufferReader r{};
  buf->open_reader(&r, 0);
  sbuf_copy_all(&r, writer);
  sbuf_close(&r);
}

ValueBufferCore* vbuf_substring(ValueBufferCore* buf, uint32_t a, uint32_t b) {
  if (b > buf->length) b = buf->length;
  // With length 10, the range 12 to 20 becomes 10 to 10 and yields a new empty buffer.
  if (a > b) a = b;
  if (a == 0 && b == buf->length) {
    // The caller gets a reference to release whether the value was shared or copied.
    ref_add(buf);
    return buf;
  }
  ValueBuffer* out = vbuf_new(buf, b - a);
  if (out == nullptr) return nullptr;
  ValueBufferReader r{};
  buf->open_reader(&r, a);
  ValueBufferWriter w{};
  w.buffer = out;
  out->open_writer(&w);
  sbuf_copy_n(&r, &w, b - a);
  sbuf_close(&r);
  // Closing stores the length in the new buffer, which would otherwise stay 0.
  sbuf_close(&w);
  return out;
}

void vbuf_truncate(ValueBufferCore** ref, uint32_t n) {
  ValueBufferCore* buf = *ref;
  if (n >= buf->length) return;
  if (buf->ref_count <= 1) {
    buf->length = n;
    return;
  }
  // n is below the length here, so this makes a real copy and never hands back the shared buffer.
  ValueBufferCore* cut = vbuf_substring(buf, 0, n);
  if (cut == nullptr) return;  // out of memory: the old value stays whole
  *ref = cut;
  ref_release(buf);
}

uint8_t* vbuf_make_private(ValueBufferCore** ref, uint32_t n) {
  ValueBufferCore* old = *ref;
  uint32_t size = n;
  // The first n bytes stay inline should the copy spill into pages.
  if (old->length > n) size += uint32_t(VBUF_MIN_BLOCK - VBUF_OVERHEAD);
  // For n 10 and an old length of 100, the size goes from 10 to 34 and then to 100, so the whole
  // old value is asked for.
  if (size < old->length) size = old->length;
  ValueBuffer* copy = vbuf_new(old, size);
  if (copy == nullptr) return nullptr;
  copy->append_value(old);
  *ref = copy;
  // Released last, since the old buffer is the source of the copy and the place it is allocated
  // near.
  ref_release(old);
  return copy->writable(n);
}

uint8_t* vbuf_writable_data(ValueBufferCore** ref, uint32_t n) {
  // A shared buffer is only read: writing needs a private copy first.
  if ((*ref)->ref_count == 1) {
    // Null means that the first n bytes do not lie together, and the private copy below brings
    // them together.
    if (uint8_t* p = (*ref)->writable(n)) return p;
  }
  return vbuf_make_private(ref, n);
}

uint8_t* vbuf_contiguous_data(ValueBufferCore** ref, uint32_t n) {
  // Reading needs no private copy, so a shared buffer is used as it is; only split bytes cause the
  // reference to be replaced.
  if (uint8_t* p = (*ref)->contiguous(n)) return p;
  return vbuf_make_private(ref, n);
}

char* vbuf_to_crt_string(ValueBufferCore* buf) {
  auto* text = static_cast<char*>(mem_alloc(size_t{buf->length} + 1));
  if (text == nullptr) return nullptr;
  buf->copy_out(text, buf->length);
  text[buf->length] = 0;
  return text;
}
