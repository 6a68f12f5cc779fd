// String value operations: counting and skipping the characters of a multi-byte character
// set, trimming blanks, the substring and concatenation evaluations of expression nodes and
// storing bytes as a node's value. Values are held in ValueBuffers and read and written
// through their readers and writers.
//
// A character is a lead byte and the trail bytes its class bits announce (bits 0-1 of the
// collation's class table); a collation without the multi-byte flag, or none, is walked
// byte by byte.
//
// Thread-safety: every operation runs in the task that holds the node or the buffers.
#pragma once

#include <cstdint>

#include "values/value_buffer.h"

struct Collation;
struct ExprNode;

// Node flag: the node's buffer was made by val_prepare_buffer and may be emptied and
// reused in place for the next evaluation.
inline constexpr uint32_t EXPR_REUSABLE_BUFFER = 0x100000;

// Most bytes a fresh buffer of val_prepare_buffer is sized for (the block then stays below
// the small-block limit of the heaps).
inline constexpr uint32_t VAL_PREPARE_MAX = 271;

// ---- Reference-counted values: small operations ---------------------------------------
// Drops one reference: 1 when that was the last one (the object is gone), else 0.
inline int obj_release(RefObject* o) {
  if (o == nullptr) return 0;
  if (--o->ref_count > 0) return 0;
  delete o;
  return 1;
}
inline uint8_t* vbuf_contiguous_whole(ValueBufferCore** ref) {
  return vbuf_contiguous_data(ref, (*ref)->length);
}
// The buffer a node's value slot refers to.
inline ValueBufferCore* val_buffer(const ExprNode* node);

// ---- Characters -------------------------------------------------------------------------
// Number of characters; without a table (or with a single-byte one) the byte length.
uint32_t vbuf_char_count(ValueBufferCore* buf, const Collation* table);
// Bytes taken by the first n characters under the current database's collation; a
// character cut by the end of the value counts only the bytes that remain.
uint32_t vbuf_char_byte_length(ValueBufferCore* buf, uint32_t n);
// Skips n characters of a reader; answers the bytes skipped.
uint32_t vstream_skip_chars(StreamFrame* frame, uint32_t n, const Collation* table);
// Copies n characters (a lead byte and its trail bytes each) from a reader to a writer;
// answers the bytes the writer took.
uint32_t vbuf_copy_chars(StreamFrame* reader, StreamFrame* writer, uint32_t n,
                         const Collation* collation);

// ---- Trimming (new buffers near the source; null when memory ran out) ------------------
ValueBuffer* vbuf_ltrim(ValueBufferCore* buf, const Collation* table);
// The buffer's truncated copy at its trimmed length.
ValueBuffer* vbuf_rtrim(ValueBufferCore* buf, const Collation* table);
ValueBuffer* vbuf_trim(ValueBufferCore* buf, const Collation* table);

// ---- A writer that moves its value to a larger block when the block is full -----------
// Values whose final size is not known in advance (client values in pieces, appends) are
// written through it, so that nothing is dropped when the first guess was too small. When
// the value would pass the largest block and no paged form is installed it refuses, and
// the caller reports the failure.
struct GrowingWriter {
  ValueBufferWriter frame;
  ValueBuffer* buffer;  // the buffer being written (changes when it grows)
  void* near;           // heap of new blocks
};
void gw_open(GrowingWriter* w, ValueBuffer* buffer, void* near);
// Makes room for at least one byte; false when the value cannot grow.
bool gw_make_room(GrowingWriter* w);
// Writes all bytes; false when the value cannot grow (the bytes that fitted stay).
bool gw_write(GrowingWriter* w, const void* bytes, uint32_t n);
// Closes the frame and answers the (possibly moved) buffer.
ValueBuffer* gw_close(GrowingWriter* w);

// ---- Values of expression nodes ----------------------------------------------------------
// Drops the buffer the node owns; the value slot becomes null.
void val_drop_owned(ExprNode* node);
// Gives the node a buffer of its own: not NULL, evaluated, owner. A null buffer (memory
// ran out) leaves the node NULL.
void val_take_buffer(ExprNode* node, ValueBufferCore* buffer);
// Stores bytes as the node's value, cut to the declared length unless the type is long.
// A value that cannot be held whole (larger than the largest block while no paged form can
// take the rest) leaves the node NULL with error 417, never a shorter value.
void val_set_bytes(ExprNode* node, const void* data, uint32_t length);
// An empty in-memory buffer of the node for at least min(n, 271) bytes, reusing the
// node's own block when it is big enough; null (and the node NULL) when memory ran out.
ValueBuffer* val_prepare_buffer(ExprNode* node, uint32_t n);
// Concatenation of the node's operands in order; NULL only when every operand is NULL.
void val_concat(ExprNode* node);
// Appends the operand's bytes to the node's value (a NULL node becomes an empty value
// first; a NULL operand adds nothing).
void val_append_value(ExprNode* node, ExprNode* operand);
// Character substring: operand 0 the string, 1 the start, 2 the length (signed 32-bit).
void val_substr_chars(ExprNode* node, const Collation* collation);
// Replaces the node's value by its bytes [a, a + b).
void val_substr_bytes(ExprNode* node, uint32_t a, uint32_t b);

// ---- inline definitions ------------------------------------------------------------------
#include "values/expr_node.h"
inline ValueBufferCore* val_buffer(const ExprNode* node) {
  return static_cast<ValueBufferCore*>(node->value.ptr);
}
