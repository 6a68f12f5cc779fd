// The paged form of value buffers: conversion, the page-chain writer and reader, copies
// sharing the chain, and the release of the chain's pages.
#include "cache/paged_value_buffer.h"

#include <cstring>
#include <new>

#include "cache/database_file.h"
#include "cache/page_guard.h"
#include "cache/page_header.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "values/collation.h"

namespace {

// Offsets of the data in the two records. The conversion moves the data up by their
// difference; the bytes that no longer fit go to the first page.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct Layout : PagedValueBuffer {
  static constexpr size_t data_offset() { return offsetof(Layout, bytes_); }
};
#pragma GCC diagnostic pop

uint32_t next_of(const uint8_t* page) { return le32_get(page + VBUF_PAGE_NEXT_OFFSET); }
void set_next(uint8_t* page, uint32_t next) { le32_put(page + VBUF_PAGE_NEXT_OFFSET, next); }

// A page of the database's temporary file, fixed for update; its data begins with its number.
PageWriteGuard new_chain_page(uint8_t database) {
  PageWriteGuard f = dbf_new_page(database, FIRST_TEMPORARY_PAGE);
  set_next(f.data(), 0);
  return f;
}

// A stream frame keeps the fix of its current page between calls (in its `page` word);
// these take it over into a guard and hand it back.
PageWriteGuard adopt_write(void* page) { return PageWriteGuard(page_cache(), static_cast<CacheFrame*>(page)); }
// A null page word gives an empty guard. paged_flush and paged_refill rely on that: it means the
// window was still in the inline bytes, so the next page is the chain's first.
PageReadGuard adopt_read(void* page) { return PageReadGuard(page_cache(), static_cast<CacheFrame*>(page)); }

[[noreturn]] void broken_chain() { fatal_internal_error(VBUF_CHECK_BROKEN_CHAIN); }

bool window_empty(const StreamFrame* f) { return f->current == nullptr || f->current >= f->end; }

// Calls `body` (pointer, count) for each chunk of the reader until it answers false or the
// data ends; answers false when the body stopped it.
template <class Body>
bool for_each_chunk(ValueBufferReader* r, Body body) {
  for (;;) {
    if (window_empty(r)) {
      r->routine(r);
      if (window_empty(r)) return true;
    }
    size_t n = size_t(r->end - r->current);
    const uint8_t* p = r->current;
    // The chunk is marked as read before the body sees it, so the next round refills. The pointer
    // stays good during the call because the page is let go only by a later refill or the close.
    r->current = r->end;
    if (!body(p, n)) return false;
  }
}

bool is_blank(const Collation* table, uint8_t b) {
  if (table == nullptr) return b == ' ';
  return (table->class_bits[b] & CPT_CLASS_BLANK) != 0;
}

// Reads one character; answers its byte count (0 at the end) and its lead byte.
uint32_t next_char(ValueBufferReader* r, const Collation* table, uint8_t* lead) {
  if (!vstream_get_byte(r, lead)) return 0;
  // The value may end inside a character, and then only the bytes present are counted: a lead byte
  // that asks for 2 trail bytes with 1 left answers 2.
  uint32_t trail = (table != nullptr && table->multi_byte) ? (table->class_bits[*lead] & CPT_TRAIL_COUNT_MASK) : 0;
  uint32_t n = 1;
  uint8_t b;
  while (trail-- > 0 && vstream_get_byte(r, &b)) ++n;
  return n;
}

// Answers false and leaves the buffer as it was when there is no buffer, it is already paged, no
// database is current, its temporary file is not open, or convert refuses.
bool paged_spill(ValueBufferWriter* w) {
  if (w->buffer == nullptr || vbuf_is_paged(w->buffer)) return false;
  Database* db = db_current();
  if (db == nullptr) return false;
  DbFileSet* set = db_file_set(db);
  if (set == nullptr || set->files[DBF_FILE_TEMPORARY] == nullptr) return false;
  return PagedValueBuffer::convert(w, set->database, set->page_size) != nullptr;
}

}  // namespace

size_t vbuf_paged_shift() { return PagedValueBuffer::inline_offset() - Layout::data_offset(); }

void vbuf_paged_install() { g_vbuf_page_spill = paged_spill; }

bool vbuf_is_paged(const ValueBufferCore* buf) { return dynamic_cast<const PagedValueBuffer*>(buf) != nullptr; }

// ---- writer -----------------------------------------------------------------------------

void paged_flush(StreamFrame* f) {
  // Runs when the window is full and once more at the close, which a null routine marks.
  // end_position is the value position of the window's end, not of the next byte to write.
  auto* w = static_cast<ValueBufferWriter*>(f);
  auto* b = static_cast<PagedValueBuffer*>(w->buffer);
  PageCache* cache = page_cache();
  PageChainRecord* chain = b->chain_;
  if (f->routine == nullptr) {
    // The window's end less its unused bytes: an end_position of 9156 with 100 bytes left gives a
    // length of 9056.
    b->length = w->end_position - uint32_t(w->end - w->current);
    adopt_write(w->page).release();
    w->page = nullptr;
    sbuf_clear(w);
    return;
  }
  uint32_t data_bytes = chain->page_size - VBUF_PAGE_DATA_OFFSET;
  // Tested before the page is taken out of the stream, so that a later close still finds it there
  // and releases it. The sum is 64-bit because it could wrap in 32.
  if (uint64_t{w->end_position} + data_bytes > UINT32_MAX) {
    w->current = w->end;  // a value's length is 32-bit: nothing more fits
    return;
  }
  PageWriteGuard held = adopt_write(w->page);
  w->page = nullptr;
  PageWriteGuard next;
  uint32_t number;
  if (!held) {
    // Writing in the inline part of a cut value: the chain's pages are reused.
    number = chain->first_page;
    next = cache->fix_update(chain->database, number);
  } else {
    // A writer that started inside a longer old value finds pages already linked behind this one
    // and writes over them; a new page is made only after the last.
    number = next_of(held.data());
    if (number != 0) {
      next = cache->fix_update(chain->database, number);
    } else {
      next = new_chain_page(chain->database);
      number = page_number(next.data());
      set_next(held.data(), number);
    }
    held.release();
  }
  // end_position is still the old window's end here, which is where the new page's data begins, so
  // it must be advanced only afterwards.
  b->remember(number, w->end_position);
  w->current = next.data() + VBUF_PAGE_DATA_OFFSET;
  w->end = next.data() + chain->page_size;
  w->page = next.detach();
  w->end_position += data_bytes;
}

PagedValueBuffer* PagedValueBuffer::convert(ValueBufferWriter* w, uint8_t database, uint32_t page_size) {
  ValueBuffer* old = w->buffer;
  const size_t shift = vbuf_paged_shift();
  // The bytes between the data and the end of the paged record are saved before the record
  // is built over them; the rest is moved first, beyond the record.
  constexpr size_t SAVED = 32;
  static_assert(sizeof(PagedValueBuffer) - inline_offset() <= SAVED);
  static_assert(inline_offset() - Layout::data_offset() <= VBUF_MIN_BLOCK - VBUF_OVERHEAD);
  uint32_t c = old->capacity;
  // Refuses, before anything is changed, a block too small to give up the shifted bytes, an inline
  // part too long for the 16-bit inline_count_, and a page without room for one more byte after
  // the moved ones.
  if (c < shift || c - shift > UINT16_MAX || page_size <= VBUF_PAGE_DATA_OFFSET + shift) return nullptr;
  auto* chain = static_cast<PageChainRecord*>(mem_alloc(sizeof(PageChainRecord)));
  if (chain == nullptr) return nullptr;
  PageWriteGuard frame = new_chain_page(database);
  uint8_t* page = frame.data();
  *chain = PageChainRecord{1, page_number(page), page_size, database};

  auto* block = reinterpret_cast<uint8_t*>(old);
  uint8_t* data = old->data();
  // If the shift were 20, a full block of 1000 bytes would keep 980 inline. The last 20 would fill
  // page bytes 16 to 35, the writer would go on at 36, and with 8192-byte pages end_position would
  // be 980 + 8176 = 9156.
  uint32_t keep = c - uint32_t(shift);
  // The tail must leave first: the memmove below shifts the kept bytes up by the same distance and
  // writes over the place where the tail lay.
  std::memcpy(page + VBUF_PAGE_DATA_OFFSET, data + keep, shift);
  uint8_t saved[SAVED];
  size_t s = keep < SAVED ? keep : SAVED;
  std::memcpy(saved, data, s);
  // Source and target overlap, hence memmove. The bytes from s on land at or past the end of the
  // new record, as the assertion on SAVED ensures, so building the record cannot damage them.
  if (keep > s) std::memmove(block + inline_offset() + s, data + s, keep - s);
  // The new object takes the old one's address, so other holders' pointers stay in use and their
  // count has to be carried across.
  int32_t holders = old->ref_count;
  old->~ValueBuffer();
  auto* p = new (block) PagedValueBuffer();
  std::memcpy(p->inline_, saved, s);
  p->ref_count = holders;
  // Stays 0 while the writer is open; paged_flush stores the real length at the close.
  p->length = 0;
  p->capacity = c;
  p->chain_ = chain;
  p->remembered_page_ = chain->first_page;
  p->remembered_position_ = 0;
  p->inline_count_ = uint16_t(keep);

  w->routine = paged_flush;
  w->buffer = p;
  w->page = frame.detach();
  w->current = page + VBUF_PAGE_DATA_OFFSET + shift;
  w->end = page + page_size;
  w->end_position = keep + (page_size - VBUF_PAGE_DATA_OFFSET);
  return p;
}

void PagedValueBuffer::remember(uint32_t page, uint32_t position) {
  remembered_page_ = page;
  // The first page is remembered with position 0.
  remembered_position_ = page == chain_->first_page ? 0 : position;
}

void PagedValueBuffer::walk_start(uint32_t limit, uint32_t* page, uint32_t* position) const {
  // Pages link only forward, so the remembered page helps only when its data begins at or before
  // the limit. With pages starting at 980, 9156 and 17332 and the second one remembered, a limit
  // of 10000 starts at 9156 and a limit of 5000 at the first page.
  if (remembered_position_ != 0 && remembered_position_ <= limit) {
    *page = remembered_page_;
    *position = remembered_position_;
  } else {
    *page = chain_->first_page;
    *position = inline_count_;
  }
}

void PagedValueBuffer::open_writer(ValueBufferWriter* frame) {
  frame->routine = paged_flush;
  frame->buffer = this;
  frame->page = nullptr;
  // Has to come before any position is taken, because it replaces both chain_ and the remembered
  // page.
  if (chain_->ref_count > 1) make_chain_private();
  // The window is the unused inline room and no page is held, so once it is full paged_flush moves
  // on to the chain's first page.
  if (length < inline_count_) {
    frame->current = inline_ + length;
    frame->end = inline_ + inline_count_;
    frame->end_position = inline_count_;
    return;
  }
  PageCache* cache = page_cache();
  uint32_t data_bytes = chain_->page_size - VBUF_PAGE_DATA_OFFSET;
  uint32_t page, pos;
  walk_start(length, &page, &pos);
  for (;;) {
    if (page == 0) broken_chain();
    uint32_t page_end = pos + data_bytes;
    remember(page, pos);
    // A page that ends exactly at length is taken with an empty window, since its successor may
    // not exist. With 980 inline bytes and length 9156 the first page is chosen, and paged_flush
    // then finds or links the next one.
    if (page_end < length) {
      page = next_of(cache->fix_read(chain_->database, page).data());
      pos = page_end;
      continue;
    }
    PageWriteGuard f = cache->fix_update(chain_->database, page);
    frame->current = f.data() + VBUF_PAGE_DATA_OFFSET + (length - pos);
    frame->end = f.data() + chain_->page_size;
    frame->end_position = page_end;
    frame->page = f.detach();
    return;
  }
}

// A writer on a buffer whose chain other copies share writes into its own copy of the
// pages that hold the value (the others keep theirs unchanged).
void PagedValueBuffer::make_chain_private() {
  PageCache* cache = page_cache();
  PageChainRecord* old = chain_;
  auto* chain = static_cast<PageChainRecord*>(mem_alloc(sizeof(PageChainRecord)));
  if (chain == nullptr) fatal_internal_error(VBUF_CHECK_BROKEN_CHAIN, "no memory for a page chain");
  uint32_t data_bytes = old->page_size - VBUF_PAGE_DATA_OFFSET;
  uint32_t source = old->first_page;
  PageWriteGuard copy = new_chain_page(old->database);
  *chain = PageChainRecord{1, page_number(copy.data()), old->page_size, old->database};
  // At least the first page is copied, so that the chain is never empty.
  for (uint32_t pos = inline_count_;;) {
    if (source == 0) broken_chain();
    {
      PageReadGuard from = cache->fix_read(old->database, source);
      std::memcpy(copy.data() + VBUF_PAGE_DATA_OFFSET, from.data() + VBUF_PAGE_DATA_OFFSET, data_bytes);
      source = next_of(from.data());
    }
    pos += data_bytes;
    // Pages past the value's end are not copied: with 980 inline bytes, 8192-byte pages and length
    // 10000, pos goes to 9156 and then 17332, so two pages are made.
    if (pos >= length) break;
    PageWriteGuard next = new_chain_page(old->database);
    set_next(copy.data(), page_number(next.data()));
    copy = std::move(next);
  }
  copy.release();
  --old->ref_count;
  chain_ = chain;
  // The remembered number belonged to the old chain; a writer starting from it would change pages
  // that the other copies still read.
  remembered_page_ = chain->first_page;
  remembered_position_ = 0;
}

// ---- reader -----------------------------------------------------------------------------

void paged_refill(StreamFrame* f) {
  auto* r = static_cast<ValueBufferReader*>(f);
  PageReadGuard held = adopt_read(r->page);
  r->page = nullptr;
  PageCache* cache = page_cache();
  if (f->routine == nullptr || r->end_position >= r->length) {
    held.release();
    r->page_data = nullptr;
    sbuf_clear(r);
    return;
  }
  auto* b = static_cast<PagedValueBuffer*>(r->buffer);
  const PageChainRecord* chain = b->chain_;
  uint32_t number;
  if (!held) {
    number = chain->first_page;
  } else {
    number = next_of(held.data());
    held.release();
  }
  if (number == 0) broken_chain();
  PageReadGuard next = cache->fix_read(chain->database, number);
  b->remember(number, r->end_position);
  uint32_t stop = r->end_position + (chain->page_size - VBUF_PAGE_DATA_OFFSET);
  // The last page is cut at the value's end: for length 10000 a page starting at 9156 would stop
  // at 17332, so the window shrinks to 844 bytes.
  if (stop > r->length) stop = r->length;
  // The stream's window words are not const; the reader only reads through them.
  uint8_t* data = next.frame()->data;
  r->page_data = data;
  r->current = data + VBUF_PAGE_DATA_OFFSET;
  r->page = next.detach();
  r->end = r->current + (stop - r->end_position);
  r->end_position = stop;
}

void PagedValueBuffer::open_reader(ValueBufferReader* frame, uint32_t offset) {
  if (!vbuf_paged_reader_start(frame, paged_refill, this, length, offset)) return;
  uint32_t m = inline_count_ < length ? inline_count_ : length;
  if (offset < m) {
    frame->current = inline_ + offset;
    frame->end = inline_ + m;
    frame->end_position = m;
    return;
  }
  PageCache* cache = page_cache();
  uint32_t data_bytes = chain_->page_size - VBUF_PAGE_DATA_OFFSET;
  uint32_t page, pos;
  walk_start(offset, &page, &pos);
  for (;;) {
    if (page == 0) broken_chain();
    PageReadGuard f = cache->fix_read(chain_->database, page);
    // Reading moves the remembered place too, so readers opened at rising offsets go on from the
    // last page found instead of walking the whole chain again.
    remember(page, pos);
    uint32_t page_end = pos + data_bytes;
    // Strict, unlike the test in open_writer: when offset equals page_end, the wanted byte is the
    // first of the next page.
    if (page_end > offset) {
      uint32_t stop = page_end < length ? page_end : length;
      uint8_t* data = f.frame()->data;  // read only, through the stream's window words
      frame->page_data = data;
      frame->current = data + VBUF_PAGE_DATA_OFFSET + (offset - pos);
      frame->end = data + VBUF_PAGE_DATA_OFFSET + (stop - pos);
      frame->end_position = stop;
      frame->page = f.detach();
      return;
    }
    page = next_of(f.data());
    pos = page_end;
  }
}

// ---- the rest of the operations ----------------------------------------------------------

void PagedValueBuffer::drop_chain() {
  PageChainRecord* chain = chain_;
  if (chain == nullptr) return;
  // Cleared first so that a second call does nothing: release_contents drops the chain and then
  // runs the destructor, which comes here again.
  chain_ = nullptr;
  if (--chain->ref_count > 0) return;
  PageCache* cache = page_cache();
  for (uint32_t page = chain->first_page; page != 0;) {
    PageWriteGuard f = cache->fix_update(chain->database, page);
    uint32_t next = next_of(f.data());
    DatabaseFile* file = db_file_of_page(chain->database, page);
    if (file == nullptr) broken_chain();
    dbf_free_page(file, std::move(f));
    page = next;
  }
  mem_free(chain);
}

PagedValueBuffer::~PagedValueBuffer() { drop_chain(); }

ValueBuffer* PagedValueBuffer::copy_into(void* heap) {
  void* block = heap_alloc(heap, VBUF_HEAP_TAG, VBUF_OVERHEAD + capacity);
  if (block == nullptr) return nullptr;
  auto* p = new (block) PagedValueBuffer();
  p->capacity = capacity;
  p->length = length;
  p->chain_ = chain_;
  // Only the inline bytes are duplicated. The pages stay shared until a holder opens a writer,
  // which first gives that holder a chain of its own.
  ++chain_->ref_count;
  p->remembered_page_ = remembered_page_;
  p->remembered_position_ = remembered_position_;
  p->inline_count_ = inline_count_;
  std::memcpy(p->inline_, inline_, size_t{inline_count_} + 1);
  return p;
}

ValueBuffer* PagedValueBuffer::truncated_copy(uint32_t n) {
  ValueBuffer* p = copy_into(this);
  // Only the length is cut. The shared pages past it stay in the chain, and readers stop at the
  // length.
  if (p != nullptr && n < p->length) p->length = n;
  return p;
}

char* PagedValueBuffer::c_string(uint32_t n) {
  uint32_t k = n < length ? n : length;
  // Only a prefix that lies inline can be given. The zero goes after the value or after the whole
  // inline part, not after n: with 980 inline bytes, length 10000 and n 10 it is put at
  // inline_[980].
  if (k > inline_count_) return nullptr;
  inline_[length < inline_count_ ? length : inline_count_] = 0;  // the spare byte makes room
  return reinterpret_cast<char*>(inline_);
}

bool PagedValueBuffer::release_contents() {
  // A shared buffer is left alone. For a sole holder the length is read first, because the object
  // is destroyed and a base record is built in its place.
  if (ref_count != 1) return false;
  uint32_t keep = length;
  drop_chain();
  this->~PagedValueBuffer();
  auto* base = new (this) ValueBufferBase();
  base->length = keep;
  return true;
}

// Compares with the inline room, not with length, so the range handed out may reach past the
// value's present end.
uint8_t* PagedValueBuffer::contiguous(uint32_t n) { return n <= inline_count_ ? inline_ : nullptr; }

uint8_t* PagedValueBuffer::data_with_length(uint32_t* count) {
  *count = length < inline_count_ ? length : inline_count_;
  return inline_;
}

uint32_t PagedValueBuffer::leading_blank_bytes(const Collation* table) {
  ValueBufferReader r{};
  open_reader(&r, 0);
  uint32_t pos = 0;
  uint8_t lead;
  for (uint32_t n; (n = next_char(&r, table, &lead)) != 0 && is_blank(table, lead);) pos += n;
  sbuf_close(&r);
  return pos;
}

uint32_t PagedValueBuffer::trimmed_length(const Collation* table) {
  ValueBufferReader r{};
  open_reader(&r, 0);
  // The value is read front to back because pages link only forward; last keeps the position after
  // the latest non-blank character. For "ab  c " pos ends at 6 and last at 5.
  uint32_t pos = 0, last = 0;
  uint8_t lead;
  for (uint32_t n; (n = next_char(&r, table, &lead)) != 0;) {
    pos += n;
    if (!is_blank(table, lead)) last = pos;
  }
  sbuf_close(&r);
  return last;
}

bool PagedValueBuffer::equals_bytes(const void* bytes, uint32_t n) {
  // With equal lengths the chunks add up to exactly n, so p never runs past the caller's bytes.
  if (n != length) return false;
  ValueBufferReader r{};
  open_reader(&r, 0);
  auto* p = static_cast<const uint8_t*>(bytes);
  bool same = for_each_chunk(&r, [&](const uint8_t* chunk, size_t k) {
    if (std::memcmp(chunk, p, k) != 0) return false;
    p += k;
    return true;
  });
  sbuf_close(&r);
  return same;
}

uint32_t PagedValueBuffer::copy_out_range(uint32_t offset, void* dest, uint32_t n) {
  return vbuf_read_range(this, offset, dest, n);
}
