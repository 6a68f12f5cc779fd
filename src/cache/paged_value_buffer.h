// The paged form of value buffers: a ValueBuffer whose writer filled its heap block turns
// into a PagedValueBuffer in place. The first bytes of the value stay inline in the block
// (always as many as the block holds after the longer record), the rest continues in a chain
// of pages of the current database's temporary file. Chain pages are laid out as:
//   bytes 0-3    the page's own number (written by the file provider)
//   bytes 12-15  the number of the next page of the chain, 0 on the last page
//   bytes 16-    value bytes: page size - 16 per page
// (the other header bytes stay as the provider wrote them). Every page but the last is full.
// Copies of a paged buffer share the chain through a counted PageChainRecord; the last
// holder frees every page of the chain.
//
// Thread-safety: as value buffers: a buffer is used by the task that holds it, counts are
// plain counters. A frame holds at most one page at a time (read pin, or write pin for a
// writer), released before the next is fixed. Page operations run in a task (page cache
// bucket locks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/value_buffer.h"

struct CacheFrame;

// Bytes of a chain page before its value bytes, and the next-page field.
inline constexpr uint32_t VBUF_PAGE_NEXT_OFFSET = 12;
inline constexpr uint32_t VBUF_PAGE_DATA_OFFSET = 16;

// Shared by every copy of a paged buffer (C run-time heap). The database and its page size
// are kept so that the chain is freed in its own database whichever is current then.
struct PageChainRecord {
  int32_t ref_count;
  uint32_t first_page;
  uint32_t page_size;
  uint8_t database;
};

class PagedValueBuffer : public ValueBuffer {
 public:
  // Makes the full in-memory buffer of `writer` (capacity bytes written) paged in place and
  // continues the writer in the first page of a new chain of `database`.
  static PagedValueBuffer* convert(ValueBufferWriter* writer, uint8_t database, uint32_t page_size);

  ~PagedValueBuffer() override;
  ValueBuffer* truncated_copy(uint32_t n) override;
  ValueBuffer* copy_into(void* heap) override;
  char* c_string(uint32_t n) override;
  bool release_contents() override;
  uint32_t leading_blank_bytes(const Collation* table) override;
  uint8_t* contiguous(uint32_t n) override;
  uint8_t* data_with_length(uint32_t* count) override;
  uint8_t* data() override { return inline_; }
  uint8_t* writable(uint32_t n) override { return contiguous(n); }
  void open_reader(ValueBufferReader* frame, uint32_t offset) override;
  uint8_t first_byte() override { return length == 0 ? 0 : inline_[0]; }
  uint32_t copy_out(void* dest, uint32_t n) override { return copy_out_range(0, dest, n); }
  uint32_t trimmed_length(const Collation* table) override;
  bool equals_bytes(const void* bytes, uint32_t n) override;
  uint32_t copy_out_range(uint32_t offset, void* dest, uint32_t n) override;
  void open_writer(ValueBufferWriter* frame) override;

  // Inspection (tests, diagnostics).
  const PageChainRecord* chain() const { return chain_; }
  uint32_t inline_count() const { return inline_count_; }
  uint32_t remembered_position() const { return remembered_position_; }
  uint32_t remembered_page() const { return remembered_page_; }
  // Offset of the inline bytes in the record.
  static constexpr size_t inline_offset();

 private:
  friend void paged_flush(StreamFrame* f);
  friend void paged_refill(StreamFrame* f);
  PagedValueBuffer() = default;
  void remember(uint32_t page, uint32_t position);
  // The page a walk toward value position `limit` starts at, and where its data begins.
  void walk_start(uint32_t limit, uint32_t* page, uint32_t* position) const;
  void make_chain_private();
  void drop_chain();

  PageChainRecord* chain_ = nullptr;
  uint32_t remembered_position_ = 0;  // where the remembered page's data begins (0: first page)
  uint32_t remembered_page_ = 0;
  uint16_t inline_count_ = 0;         // leading bytes of the value held inline
  uint8_t inline_[1];                 // inline_count_ bytes, then the spare byte
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr size_t PagedValueBuffer::inline_offset() { return offsetof(PagedValueBuffer, inline_); }
#pragma GCC diagnostic pop

// Internal check: a chain ends before the value does.
inline constexpr uint32_t VBUF_CHECK_BROKEN_CHAIN = 106510;

// Bytes the conversion moves from the end of the block to the first page: the paged
// record is that much longer than the in-memory one.
size_t vbuf_paged_shift();
// Installs the conversion in g_vbuf_page_spill (once at start-up).
void vbuf_paged_install();
// True when the buffer is in the paged form.
bool vbuf_is_paged(const ValueBufferCore* buf);
