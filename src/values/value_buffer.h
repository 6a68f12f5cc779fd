// Value buffers as the runtime's host objects use them: the reference-counted byte
// buffers of variable-length values. Declared here, with the operations the component
// host's byte stream needs, until the value-buffer module lands; that module implements
// these as thin forms of its ValueBuffer operations (vbuf_new, append_bytes,
// copy_out_range, the length field and the reference count).
//
// Thread-safety: a buffer with more than one reference is read-only; a writer needs the
// only reference.
#pragma once

#include <cstddef>
#include <cstdint>

struct ValueBuffer;

// Empty in-memory buffer sized for n bytes near `near` (an engine-heap block or nullptr
// for the current heap); nullptr when memory is exhausted.
ValueBuffer* vbuf_new(const void* near, size_t n);
// Appends bytes (ValueBuffer::append_bytes); false when memory is exhausted.
bool vbuf_append_bytes(ValueBuffer* buffer, const void* data, size_t n);
// Bytes of the value.
uint32_t vbuf_length(const ValueBuffer* buffer);
// Copies bytes [min(offset, length), min(offset + n, length)) into dest; answers the count
// (ValueBuffer::copy_out_range).
size_t vbuf_copy_out_range(const ValueBuffer* buffer, size_t offset, void* dest, size_t n);
void vbuf_add_ref(ValueBuffer* buffer);
// The holder of the last reference frees the buffer.
void vbuf_release(ValueBuffer* buffer);
