// The byte stream over a value buffer (ValueStreamObject, runtime/component_host.h) through
// which the SQL language component reads SQL text and writes generated text. Its methods
// live with the value buffers they use, so that the component host in the runtime needs
// nothing of the value layer.
#include <cstdint>

#include "runtime/component_host.h"
#include "values/value_buffer.h"

// ---- ValueStreamObject -----------------------------------------------------------------

ComResult ValueStreamObject::query_interface(const InterfaceId& id, void** out) {
  if (iid_equal(id, IID_COMPONENT_BASE) || iid_equal(id, IID_VALUE_STREAM)) {
    // The caller gets a counted reference and owes a release() for it.
    add_ref();
    *out = this;
    return COM_OK;
  }
  *out = nullptr;
  return COM_E_NOINTERFACE;
}

uint32_t ValueStreamObject::add_ref() { return uint32_t(++ref_count_); }
// Reaching 0 destroys nothing here; the buffer stays until it is replaced, dropped, taken or the
// destructor runs.
uint32_t ValueStreamObject::release() { return uint32_t(--ref_count_); }

ComResult ValueStreamObject::begin_write(size_t n, const void* owner) {
  // vbuf_new gets a 32-bit size: without this test 4294967296 would be cast to 0.
  if (n > UINT32_MAX) return COM_E_FAIL;
  ValueBuffer* fresh = vbuf_new(const_cast<void*>(owner), uint32_t(n));
  if (fresh == nullptr) return COM_E_FAIL;
  // Released only once the new buffer exists, so a failed call leaves the stream as it was.
  if (buffer_ != nullptr) vbuf_release(buffer_);
  buffer_ = fresh;
  open_ = true;
  writable_ = true;
  return COM_OK;
}

ComResult ValueStreamObject::put_char(char c) { return write(&c, 1); }

ComResult ValueStreamObject::write(const void* bytes, size_t n) {
  if (!open_ || !writable_ || buffer_ == nullptr) return COM_E_FAIL;
  return vbuf_append_bytes(buffer_, bytes, n) ? COM_OK : COM_E_FAIL;
}

ComResult ValueStreamObject::drop_buffer() {
  if (!open_) return COM_E_FAIL;
  if (buffer_ != nullptr) vbuf_release(buffer_);
  buffer_ = nullptr;
  open_ = false;
  writable_ = false;
  return COM_OK;
}

ComResult ValueStreamObject::open_read() {
  if (buffer_ == nullptr) return COM_E_FAIL;
  open_ = true;
  // Writing fails from here until the next begin_write.
  writable_ = false;
  read_offset_ = 0;
  return COM_OK;
}

ComResult ValueStreamObject::attach(ValueBuffer* buffer) {
  if (buffer == nullptr) return COM_E_FAIL;
  // Counted before the old buffer is released: attaching the buffer already held could otherwise
  // free it.
  vbuf_add_ref(buffer);
  if (buffer_ != nullptr) vbuf_release(buffer_);
  buffer_ = buffer;
  return open_read();
}

ComResult ValueStreamObject::get_char(char* out) { return read(out, 1); }

ComResult ValueStreamObject::read(void* out, size_t n) {
  if (!open_ || buffer_ == nullptr) return COM_E_FAIL;
  // A short read still delivers its bytes and moves the offset: with 10 bytes, offset 8 and n 5, 2
  // are copied, the offset becomes 10 and the answer is COM_E_FAIL.
  size_t got = vbuf_copy_out_range(buffer_, read_offset_, out, n);
  read_offset_ += uint32_t(got);
  return got == n ? COM_OK : COM_E_FAIL;
}

uint32_t ValueStreamObject::length() const {
  return open_ && buffer_ != nullptr ? vbuf_length(buffer_) : 0;
}

ComResult ValueStreamObject::end_read() {
  if (!open_) return COM_E_FAIL;
  // The buffer is kept, so open_read can start again at offset 0.
  open_ = false;
  return COM_OK;
}

// The stream's reference passes to the caller, who must release it; null when no buffer is held.
ValueBuffer* ValueStreamObject::take_buffer() {
  ValueBuffer* b = buffer_;
  buffer_ = nullptr;
  open_ = false;
  writable_ = false;
  return b;
}

ValueStreamObject::~ValueStreamObject() {
  if (buffer_ != nullptr) vbuf_release(buffer_);
}
