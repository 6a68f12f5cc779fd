// Value buffers: the reference-counted objects that hold every variable-length value
// (character strings, binary strings, long values). A ValueBuffer holds its bytes in its
// own heap block while they fit; values are read and written only through StreamFrame
// readers and writers that the buffer opens, so code that handles values never depends on
// where the bytes are.
//
// A buffer that outgrows its block continues in a chain of database pages
// (PagedValueBuffer, cache/paged_value_buffer.h), converted in place by the writer that fills
// it. The conversion is reached through g_vbuf_page_spill, which vbuf_paged_install sets at
// start-up, so that modules using only short values do not link the page cache. Without it
// (or without a current database) an in-memory writer whose block is full takes no more
// bytes and sbuf_write reports the shorter count, so nothing is silently lost. Blocks are
// sized up to the database's block limit, so values up to that size never touch pages.
//
// Thread-safety: a buffer is used by the task that holds it; reference counts are plain
// counters. A shared buffer is only read; writers run on private buffers (count 1).
#pragma once

#include "runtime/heap_tags.h"
#include <cstddef>
#include <cstdint>
#include <new>

#include "runtime/stream_frame.h"

struct Collation;
class ValueBufferCore;

inline constexpr uint32_t VBUF_HEAP_TAG = HEAP_TAG_VALUE_BUFFER;

// Base of reference-counted value objects; its only virtual operation is the (deleting)
// destructor. Objects live in engine-heap blocks.
class RefObject {
 public:
  RefObject() = default;
  RefObject(const RefObject&) = delete;
  RefObject& operator=(const RefObject&) = delete;
  virtual ~RefObject() = default;
  static void operator delete(void* block);

  int32_t ref_count = 1;
};

inline void ref_add(RefObject* o) { ++o->ref_count; }
// Drops one reference; the holder of the last one destroys the object.
inline void ref_release(RefObject* o) {
  if (o != nullptr && --o->ref_count <= 0) delete o;
}

// A bare counted object with a length: what a buffer becomes after release_contents.
class ValueBufferBase : public RefObject {
 public:
  // A bare base holds nothing outside its block.
  virtual bool release_contents() { return true; }
  uint32_t length = 0;
};

class ValueBuffer;

// Writer over a buffer: the caller sets `buffer` before ValueBuffer::open_writer.
struct ValueBufferWriter : StreamFrame {
  ValueBuffer* buffer;
  uint32_t end_position;  // position within the value that corresponds to `end`
  void* page;             // page held for update (paged form only)
};

// Reader over a buffer.
struct ValueBufferReader : StreamFrame {
  uint32_t length;  // in-memory form: the value's length
  // Paged form only.
  uint32_t end_position;        // position within the value that corresponds to `end`
  ValueBufferCore* buffer;      // the buffer read
  uint8_t* page_data;           // data of the page held
  void* page;                   // page held for reading (a CacheFrame), none in the inline part
};

// Starts a reader of a paged-form buffer: its refill routine, no page held yet. False when
// the offset is at or past the value's end, the window then empty at the end.
inline bool vbuf_paged_reader_start(ValueBufferReader* frame, StreamService refill, ValueBufferCore* buffer,
                                    uint32_t length, uint32_t offset) {
  frame->routine = refill;
  frame->buffer = buffer;
  frame->length = length;
  frame->page = nullptr;
  frame->page_data = nullptr;
  if (offset < length) return true;
  sbuf_clear(frame);
  frame->end_position = length;
  return false;
}

// Page services for the paged form (vbuf_paged_install, cache/paged_value_buffer.h): converts
// the writer's full in-memory buffer in place and continues writing into pages; false
// when there are no pages to continue in (no current database). Null until installed.
using VbufPageSpill = bool (*)(ValueBufferWriter* writer);
extern VbufPageSpill g_vbuf_page_spill;

// Abstract buffer: operations in slot order. ValueBuffer below is the in-memory form.
class ValueBufferCore : public ValueBufferBase {
 public:
  virtual ValueBuffer* truncated_copy(uint32_t n) = 0;
  virtual ValueBuffer* copy_into(void* heap) = 0;
  virtual char* c_string(uint32_t n) = 0;
  virtual uint32_t leading_blank_bytes(const Collation* table) = 0;
  virtual uint8_t* contiguous(uint32_t n) = 0;
  virtual uint8_t* data_with_length(uint32_t* count) = 0;
  virtual uint8_t* data() = 0;
  virtual uint8_t* writable(uint32_t n) = 0;
  virtual void open_reader(ValueBufferReader* frame, uint32_t offset) = 0;
  virtual uint8_t first_byte() = 0;
  virtual uint32_t copy_out(void* dest, uint32_t n) = 0;
  virtual uint32_t trimmed_length(const Collation* table) = 0;
  virtual bool equals_bytes(const void* bytes, uint32_t n) = 0;
  virtual uint32_t copy_out_range(uint32_t offset, void* dest, uint32_t n) = 0;
  virtual void open_writer(ValueBufferWriter* frame) = 0;
  virtual uint32_t append_bytes(const void* bytes, uint32_t n) = 0;
  virtual uint32_t append_value(ValueBufferCore* other) = 0;
};

// The in-memory form: record, the data bytes, then one spare byte for c_string.
class ValueBuffer : public ValueBufferCore {
 public:
  ValueBuffer* truncated_copy(uint32_t n) override;
  ValueBuffer* copy_into(void* heap) override;
  char* c_string(uint32_t n) override;
  bool release_contents() override;
  uint32_t leading_blank_bytes(const Collation* table) override;
  uint8_t* contiguous(uint32_t n) override;
  uint8_t* data_with_length(uint32_t* count) override;
  uint8_t* data() override { return bytes_; }
  uint8_t* writable(uint32_t n) override { return contiguous(n); }
  void open_reader(ValueBufferReader* frame, uint32_t offset) override;
  uint8_t first_byte() override { return length == 0 ? 0 : bytes_[0]; }
  uint32_t copy_out(void* dest, uint32_t n) override { return copy_out_range(0, dest, n); }
  uint32_t trimmed_length(const Collation* table) override;
  bool equals_bytes(const void* bytes, uint32_t n) override;
  uint32_t copy_out_range(uint32_t offset, void* dest, uint32_t n) override;
  void open_writer(ValueBufferWriter* frame) override;
  uint32_t append_bytes(const void* bytes, uint32_t n) override;
  uint32_t append_value(ValueBufferCore* other) override;

  // Bytes the block holds. Kept in the record because the heap interface does not give a
  // block's rounded size back.
  uint32_t capacity = 0;

 protected:
  friend ValueBuffer* vbuf_init(void* block, uint32_t capacity);
  uint8_t bytes_[1];  // capacity bytes, then the spare byte
};

// Block bytes beyond the data: the record and the spare byte (sizeof counts one data byte
// and the padding). The smallest block holds 24 data bytes: the paged form's record is
// longer by up to that much, and a conversion moves that many bytes to the first page.
inline constexpr size_t VBUF_OVERHEAD = sizeof(ValueBuffer);
inline constexpr size_t VBUF_MIN_BLOCK = VBUF_OVERHEAD + 24;

// Block bytes asked for a buffer meant to hold n bytes, at least VBUF_MIN_BLOCK and at
// most the current database's block limit.
size_t vbuf_block_size(uint32_t n);
ValueBuffer* vbuf_init(void* block, uint32_t capacity);
// An empty buffer sized for n bytes near `near` (task heap when null); null when memory
// ran out.
ValueBuffer* vbuf_new(void* near, uint32_t n);
inline ValueBuffer* vbuf_new_empty(void* near) { return vbuf_new(near, 0); }
ValueBuffer* vbuf_new_from_bytes(const void* bytes, uint32_t n, void* near);
ValueBuffer* vbuf_new_from_cstring(const char* text, void* near);
ValueBuffer* vbuf_copy_near(ValueBufferCore* buf, void* near);
// Bytes [a, b) (cut to the length, a to b); the same buffer with one more reference when
// that is the whole value.
ValueBufferCore* vbuf_substring(ValueBufferCore* buf, uint32_t a, uint32_t b);
void vbuf_truncate(ValueBufferCore** ref, uint32_t n);
// Copy on write: a private copy when the buffer is shared or its first n bytes are not
// contiguous; answers a pointer to the first n bytes.
uint8_t* vbuf_make_private(ValueBufferCore** ref, uint32_t n);
uint8_t* vbuf_writable_data(ValueBufferCore** ref, uint32_t n);
uint8_t* vbuf_contiguous_data(ValueBufferCore** ref, uint32_t n);
inline uint8_t* vbuf_writable_whole(ValueBufferCore** ref) {
  return vbuf_writable_data(ref, (*ref)->length);
}
// The bytes and a NUL in a new C run-time block (mem_alloc); null when memory ran out.
char* vbuf_to_crt_string(ValueBufferCore* buf);
// Copies the bytes [offset, offset + n) of a buffer, clipped to its length, through a reader
// of it; the count copied. The copy_out_range of the forms read in pieces.
uint32_t vbuf_read_range(ValueBufferCore* buf, uint32_t offset, void* dest, uint32_t n);
// Copies all bytes of buf into an open writer.
void vstream_append_value(ValueBufferWriter* writer, ValueBufferCore* buf);
// One byte of a reader, refilling only when its window is used up; false at the end of
// the data. (sbuf_get_char is the slow path: it always runs the service routine first.)
inline bool vstream_get_byte(StreamFrame* frame, uint8_t* byte) {
  if (frame->current != nullptr && frame->current < frame->end) {
    *byte = *frame->current++;
    return true;
  }
  return sbuf_get_char(frame, byte);
}
// Skips n bytes of a reader; the bytes skipped (fewer at the end of the data).
inline size_t vstream_skip(StreamFrame* frame, size_t n) { return sbuf_skip(frame, n); }

// Thin forms for callers that see a buffer only as an opaque byte stream (the component
// host's value streams, the SQL front end's statement text).
// False when the buffer took fewer bytes than asked (memory exhausted).
inline bool vbuf_append_bytes(ValueBuffer* buffer, const void* data, size_t n) {
  return buffer->append_bytes(data, uint32_t(n)) == uint32_t(n);
}
inline uint32_t vbuf_length(const ValueBuffer* buffer) { return buffer->length; }
inline size_t vbuf_copy_out_range(const ValueBuffer* buffer, size_t offset, void* dest, size_t n) {
  if (offset >= buffer->length) return 0;
  return const_cast<ValueBuffer*>(buffer)->copy_out_range(uint32_t(offset), dest, uint32_t(n));
}
inline void vbuf_add_ref(ValueBuffer* buffer) { ref_add(buffer); }
inline void vbuf_release(ValueBuffer* buffer) { ref_release(buffer); }
