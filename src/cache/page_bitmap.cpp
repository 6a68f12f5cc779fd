// Page bitmaps: searches, changes, allocation, saving and loading chains of bitmap pages.
#include "cache/page_bitmap.h"

#include <cstring>
#include <new>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"

namespace {

// A page number carries the file in its top 4 bits and the page's index within the file in the low
// 28. Bit positions in the set use the index alone; the base page is OR-ed back into results, so
// index 5 in the file based at 0x10000000 comes back as 0x10000005.
constexpr uint32_t LOW28 = 0x0FFFFFFF;
constexpr uint32_t TABLE_BYTES_PER_ENTRY = sizeof(PageBitmapChunk);

// The builtins behind this and highest_bit are undefined for 0, so callers test the value first.
// For 0b0110 the lowest bit is 1 and the highest 2.
int lowest_bit(uint32_t v) { return __builtin_ctz(v); }
int highest_bit(uint32_t v) { return 31 - __builtin_clz(v); }

// Reads a group entry of `width` bits (8, 16 or 32) in machine byte order.
uint32_t read_group(const uint8_t* p, uint32_t width) {
  // memcpy is used for the wider entries because it sets no alignment demand on the address.
  if (width == 8) return p[0];
  if (width == 16) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Only groups of 1, 2 or 4 whole bytes can be read as one integer. With the width 65536 / P these
// are pages of 8192, 4096 and 2048 bytes; at 16384 the width would be 4, and both group searches
// answer PBM_NONE_GROUP.
bool group_search_works(uint32_t width) { return width == 8 || width == 16 || width == 32; }

}  // namespace

// ---- creation ----

void pbm_init(PageBitmap* b, uint32_t page_size, uint32_t base_page, uint8_t database) {
  // Prepares a bitmap that holds no chunks: the table pointer is overwritten without being freed,
  // so a bitmap already in use must be destroyed first. For P = 8192 this gives 8160 bytes or
  // 65280 bits per chunk, and groups of 8 pages.
  b->use_count = 0;
  b->base_page = base_page & ~LOW28;
  b->first_saved = 0;
  b->page_size = page_size;
  b->chunk_bytes = page_size - 32;
  b->chunk_bits = (page_size - 32) * 8;
  b->group_width = 65536 / page_size;
  b->database = database;
  b->mark_word = 0;
  b->lowest_hint = 0;
  b->full_byte_hint = 0;
  b->chunks = nullptr;
  b->chunk_count = 0;
  b->chunk_capacity = 0;
  // Reserves the first 16 table entries up front. grow_table also raises chunk_count, so it is put
  // back to 0 afterwards: the entries are room, not chunks.
  b->grow_table(PBM_CHUNK_TABLE_STEP);
  b->chunk_count = 0;
}

PageBitmap* pbm_create(uint32_t page_size, uint32_t base_page, uint8_t database) {
  void* raw = mem_alloc(sizeof(PageBitmap));
  if (raw == nullptr) return nullptr;
  PageBitmap* b = new (raw) PageBitmap();
  pbm_init(b, page_size, base_page, database);
  // Set after pbm_init, which leaves this field alone. It is what lets destroy(true) free the
  // object; an embedded bitmap keeps false and only loses its contents.
  b->heap_owned = true;
  return b;
}

PageBitmap::~PageBitmap() {
  for (uint32_t c = 0; c < chunk_count; ++c) give_back(&chunks[c]);
  mem_free(chunks);
  chunks = nullptr;
  chunk_count = chunk_capacity = 0;
}

void PageBitmap::destroy(bool free_object) {
  {
    // The lock sits in its own block because the guard is a member: it has to be released before
    // the object is destroyed and its memory freed.
    SharedMutexLock g(&guard);
    for (uint32_t c = 0; c < chunk_count; ++c) {
      give_back(&chunks[c]);
      chunks[c].holding_page = 0;
    }
    mem_free(chunks);
    chunks = nullptr;
    chunk_count = chunk_capacity = 0;
  }
  if (free_object && heap_owned) {
    // The table was emptied above and chunk_count is 0, so the destructor finds no buffer to give
    // back a second time.
    this->~PageBitmap();
    mem_free(this);
  }
}

// ---- internals ----

void PageBitmap::grow_table(uint32_t needed) {
  // May move the table, so pointers to entries taken before a call must be fetched again. Running
  // out of memory is fatal, hence callers check no result.
  if (needed > chunk_capacity) {
    // Rounds up to a multiple of the step: 17 entries needed makes a capacity of 32.
    uint32_t capacity = (needed + PBM_CHUNK_TABLE_STEP - 1) / PBM_CHUNK_TABLE_STEP * PBM_CHUNK_TABLE_STEP;
    void* p = mem_realloc(chunks, static_cast<size_t>(capacity) * TABLE_BYTES_PER_ENTRY);
    if (p == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    chunks = static_cast<PageBitmapChunk*>(p);
    // Realloc leaves the added part uninitialised. Blank entries here mean that a later rise of
    // chunk_count within the capacity exposes chunks that read as empty.
    for (uint32_t c = chunk_capacity; c < capacity; ++c) chunks[c] = PageBitmapChunk{nullptr, 0, -1};
    chunk_capacity = capacity;
  }
  if (needed > chunk_count) chunk_count = needed;
}

uint8_t* PageBitmap::new_chunk_bits(int32_t* physical_index) {
  *physical_index = -1;
  auto* bits = static_cast<uint8_t*>(g_page_cache->take_buffer(physical_index));
  if (bits == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  // The cache hands out a buffer taken from a replaced page with that page's bytes still in it;
  // without clearing, they would read as set pages.
  std::memset(bits, 0, page_size);
  return bits;
}

void PageBitmap::give_back(PageBitmapChunk* c) {
  // The test matters because return_buffer lowers the cache's count of lent buffers on each call.
  // The holding page is left in the entry; callers that empty the set clear it themselves.
  if (c->bits != nullptr) g_page_cache->return_buffer(c->bits, c->physical_index);
  c->bits = nullptr;
  c->physical_index = -1;
}

// Searches upwards from bit s, inclusive. Set bits are met by byte first: whole zero bytes are
// passed over and only a nonzero byte is searched for its lowest bit.
uint32_t PageBitmap::find_next_locked(uint32_t s) const {
  uint32_t c = s / chunk_bits;
  uint32_t b = s % chunk_bits;
  if (c >= chunk_count) return 0;
  const PageBitmapChunk* ch = &chunks[c];
  if (ch->bits != nullptr) {
    uint32_t byte = b / 8;
    // Drops the bits below the start in the first byte: for b = 10 the mask is 0xFC, so pages 8
    // and 9 of that byte are not reported.
    uint32_t v = ch->bits[byte] & (0xFFu << (b % 8)) & 0xFFu;
    if (v != 0) return base_page | (c * chunk_bits + byte * 8 + lowest_bit(v));
    for (uint32_t k = byte + 1; k < chunk_bytes; ++k)
      if (ch->bits[k] != 0) return base_page | (c * chunk_bits + k * 8 + lowest_bit(ch->bits[k]));
  }
  for (uint32_t cc = c + 1; cc < chunk_count; ++cc) {
    const uint8_t* bits = chunks[cc].bits;
    if (bits == nullptr) continue;
    for (uint32_t k = 0; k < chunk_bytes; ++k)
      if (bits[k] != 0) return base_page | (cc * chunk_bits + k * 8 + lowest_bit(bits[k]));
  }
  return 0;
}

// Searches downwards from bit s, inclusive. A start beyond the table is pulled back to the last
// bit of the last chunk, which is how prev_locked asks for the highest page of all.
uint32_t PageBitmap::find_prev_locked(uint32_t s) const {
  if (chunk_count == 0) return 0;
  uint32_t c = s / chunk_bits;
  uint32_t b = s % chunk_bits;
  if (c >= chunk_count) {
    c = chunk_count - 1;
    b = chunk_bits - 1;
  }
  for (;;) {
    const uint8_t* bits = chunks[c].bits;
    if (bits != nullptr) {
      uint32_t byte = b / 8;
      // Keeps the bits up to and including the start: for b = 10 the shift is 5 and the mask 0x07,
      // which leaves pages 8 to 10.
      uint32_t v = bits[byte] & (0xFFu >> (7 - b % 8));
      if (v != 0) return base_page | (c * chunk_bits + byte * 8 + highest_bit(v));
      for (uint32_t k = byte; k-- > 0;)
        if (bits[k] != 0) return base_page | (c * chunk_bits + k * 8 + highest_bit(bits[k]));
    }
    if (c == 0) return 0;
    --c;
    // Lower chunks are searched from their last bit, whatever the position in the chunk where the
    // search began.
    b = chunk_bits - 1;
  }
}

// Sets bit n; the chunk may need a buffer and a holding page. The caller holds the guard.
void PageBitmap::set_locked(uint32_t n) {
  uint32_t c = n / chunk_bits;
  if (c >= chunk_count) grow_table(c + 1);
  if (chunks[c].bits == nullptr) {
    int32_t physical = -1;
    // The buffer is taken before the holding page is asked for, and stored in the entry only after
    // the entry has been looked at again.
    uint8_t* bits = new_chunk_bits(&physical);
    uint32_t holding = chunks[c].holding_page;
    if (holding == 0) {
      // The holding page comes from the file's free store, which may itself change this
      // set (the guard is recursive for its owner): look at the entry again afterwards.
      holding = chunk_page_source != nullptr ? chunk_page_source(this) : dbf_bitmap_chunk_page(database, base_page);
    }
    // Fetched only now, since the page source may have grown and so moved the table.
    PageBitmapChunk* ch = &chunks[c];
    if (ch->bits == nullptr) {
      ch->bits = bits;
      ch->physical_index = physical;
      ch->holding_page = holding;
    } else {
      // A nested change created the chunk first: this buffer goes back, and the page just
      // obtained, which now holds nothing, is entered in this set rather than lost.
      g_page_cache->return_buffer(bits, physical);
      if (holding != ch->holding_page && holding != 0) set_locked(holding & LOW28);
    }
  }
  // Indexed from the table again, because the nested set_locked above may have moved it.
  uint8_t* byte = &chunks[c].bits[(n % chunk_bits) / 8];
  *byte = static_cast<uint8_t>(*byte | (1u << (n % 8)));
  // The hints are lower bounds for take_lowest and take_byte, so a page set below one must pull it
  // down or those calls would miss it.
  if (lowest_hint == PBM_NONE_GROUP || n < lowest_hint) lowest_hint = n;
  // n may be any page of the byte that has just become full; take_byte divides by 8 and so finds
  // the byte from it.
  if ((full_byte_hint == PBM_NONE_GROUP || n < full_byte_hint) && *byte == 0xFF) full_byte_hint = n;
}

// ---- searches ----

uint32_t PageBitmap::next_locked(uint32_t page) const {
  // Page 0 means "from the start" and includes bit 0, while any other number is itself excluded:
  // 0x10000000, index 0 of another file, starts the search at bit 1.
  uint32_t s = page == 0 ? 0 : (page & LOW28) + 1;
  return find_next_locked(s);
}

uint32_t PageBitmap::prev_locked(uint32_t page) const {
  if (page == 0) return find_prev_locked(0xFFFFFFFFu);
  uint32_t n = page & LOW28;
  if (n == 0) return 0;
  return find_prev_locked(n - 1);
}

uint32_t PageBitmap::next(uint32_t page) {
  SharedMutexSharedLock g(&guard);
  return next_locked(page);
}

uint32_t PageBitmap::prev(uint32_t page) {
  SharedMutexSharedLock g(&guard);
  return prev_locked(page);
}

uint32_t PageBitmap::skip_forward(uint32_t page, uint32_t n) {
  // Stopping at 0 is required: next(0) would start again at the lowest page. The lock is taken
  // anew for each step, so other tasks may change the set between steps. skip_back works the same
  // way with prev.
  for (uint32_t i = 0; i < n && page != 0; ++i) page = next(page);
  return page;
}

uint32_t PageBitmap::skip_back(uint32_t page, uint32_t n) {
  for (uint32_t i = 0; i < n && page != 0; ++i) page = prev(page);
  return page;
}

uint32_t PageBitmap::next_group(uint32_t page, uint32_t* bits_out) {
  if (!group_search_works(group_width)) return PBM_NONE_GROUP;
  SharedMutexSharedLock g(&guard);
  // Starts at the first page of the following group: with a width of 8, page 13 gives (13 / 8 + 1)
  // * 8 = 16.
  uint32_t start = page == PBM_NONE_GROUP ? 0 : ((page & LOW28) / group_width + 1) * group_width;
  uint32_t per_chunk = chunk_bits / group_width;
  for (uint32_t c = start / chunk_bits; c < chunk_count; ++c) {
    const uint8_t* bits = chunks[c].bits;
    if (bits == nullptr) continue;
    // Only the chunk the search starts in begins part-way; later ones begin at their first group.
    uint32_t first = c == start / chunk_bits ? (start % chunk_bits) / group_width : 0;
    for (uint32_t k = first; k < per_chunk; ++k) {
      uint32_t v = read_group(bits + k * group_width / 8, group_width);
      if (v != 0) {
        *bits_out = v;
        return base_page | (c * chunk_bits + k * group_width);
      }
    }
  }
  // 0 cannot mean "none" here, as it is the first page of the first group in a file whose base
  // page is 0.
  return PBM_NONE_GROUP;
}

uint32_t PageBitmap::prev_group(uint32_t page, uint32_t* bits_out) {
  if (!group_search_works(group_width)) return PBM_NONE_GROUP;
  SharedMutexSharedLock g(&guard);
  if (chunk_count == 0) return PBM_NONE_GROUP;
  uint32_t per_chunk = chunk_bits / group_width;
  uint64_t start;  // group index (over all chunks) to look at first
  if (page == PBM_NONE_GROUP) {
    start = static_cast<uint64_t>(chunk_count) * per_chunk - 1;
  } else {
    uint32_t n = page & LOW28;
    // Numbers the groups across all chunks. With 65280 bits per chunk and a width of 8 there are
    // 8160 groups per chunk, so index 65290 is group 8160 + 1 = 8161 and the search starts at
    // 8160.
    uint64_t g0 = (n / chunk_bits) * static_cast<uint64_t>(per_chunk) + (n % chunk_bits) / group_width;
    if (g0 == 0) return PBM_NONE_GROUP;
    start = g0 - 1;
  }
  for (int64_t gi = static_cast<int64_t>(start); gi >= 0;) {
    uint32_t c = static_cast<uint32_t>(gi / per_chunk);
    uint32_t k = static_cast<uint32_t>(gi % per_chunk);
    if (c >= chunk_count || chunks[c].bits == nullptr) {
      // Jumps to the last group of the chunk below. For chunk 0 this gives -1 and ends the loop,
      // which is why the index is signed.
      gi = static_cast<int64_t>(c) * per_chunk - 1;
      continue;
    }
    uint32_t v = read_group(chunks[c].bits + k * group_width / 8, group_width);
    if (v != 0) {
      *bits_out = v;
      return base_page | (c * chunk_bits + k * group_width);
    }
    --gi;
  }
  return PBM_NONE_GROUP;
}

int PageBitmap::test(uint32_t page) {
  SharedMutexSharedLock g(&guard);
  uint32_t n = page & LOW28;
  uint32_t c = n / chunk_bits;
  // A chunk without a buffer stands for all bits clear, so testing a page never creates one.
  if (c >= chunk_count || chunks[c].bits == nullptr) return 0;
  return (chunks[c].bits[(n % chunk_bits) / 8] >> (n % 8)) & 1;
}

// ---- changes ----

void PageBitmap::set(uint32_t page) {
  SharedMutexLock g(&guard);
  set_locked(page & LOW28);
}

void PageBitmap::clear(uint32_t page) {
  SharedMutexLock g(&guard);
  uint32_t n = page & LOW28;
  uint32_t c = n / chunk_bits;
  // Nothing to clear where no chunk exists. The hints stay as they are below, since removing a
  // page cannot make a lower bound wrong.
  if (c >= chunk_count || chunks[c].bits == nullptr) return;
  uint8_t* byte = &chunks[c].bits[(n % chunk_bits) / 8];
  *byte = static_cast<uint8_t>(*byte & ~(1u << (n % 8)));
}

uint32_t PageBitmap::take_lowest() {
  SharedMutexLock g(&guard);
  // PBM_NONE_GROUP records that an earlier search found nothing, and saves repeating it until a
  // set, merge or load moves the hint.
  if (lowest_hint == PBM_NONE_GROUP) return 0;
  uint32_t found = find_next_locked(lowest_hint);
  // Page 0 of the main file is never in a set: 0 reads as none.
  if (found == 0) {
    lowest_hint = PBM_NONE_GROUP;
    return 0;
  }
  uint32_t n = found & LOW28;
  uint8_t* byte = &chunks[n / chunk_bits].bits[(n % chunk_bits) / 8];
  *byte = static_cast<uint8_t>(*byte & ~(1u << (n % 8)));
  // Every page below n was found clear and n has just been cleared, so the next search may start
  // here.
  lowest_hint = n;
  return found;
}

uint32_t PageBitmap::take_byte() {
  SharedMutexLock g(&guard);
  if (full_byte_hint == PBM_NONE_GROUP) return 0;
  uint32_t c = full_byte_hint / chunk_bits;
  uint32_t k = (full_byte_hint % chunk_bits) / 8;
  // k applies to the first chunk only; the loop step resets it so that later chunks are searched
  // from their first byte.
  for (; c < chunk_count; ++c, k = 0) {
    uint8_t* bits = chunks[c].bits;
    if (bits == nullptr) continue;
    for (; k < chunk_bytes; ++k) {
      if (bits[k] != 0xFF) continue;
      // Takes all eight pages at once: byte 5 of chunk 0 answers index 40 for pages 40 to 47 and
      // moves the hint to 48.
      bits[k] = 0;
      uint32_t first = c * chunk_bits + k * 8;
      full_byte_hint = (first + 8) & LOW28;
      return base_page | first;
    }
  }
  full_byte_hint = PBM_NONE_GROUP;
  return 0;
}

uint32_t PageBitmap::ensure_chunk(uint32_t page, uint32_t chunk_page) {
  SharedMutexLock g(&guard);
  uint32_t c = (page & LOW28) / chunk_bits;
  if (c >= chunk_count) grow_table(c + 1);
  // Answering 0 tells the caller that chunk_page was not used and still belongs to it.
  if (chunks[c].bits != nullptr) return 0;
  int32_t physical = -1;
  chunks[c].bits = new_chunk_bits(&physical);
  chunks[c].physical_index = physical;
  chunks[c].holding_page = chunk_page;
  return chunk_page;
}

int PageBitmap::ensure_cover(PageBitmap* other) {
  SharedMutexLock g(&guard);
  int nothing = 1;
  for (uint32_t c = 0; c < other->chunk_count; ++c) {
    if (other->chunks[c].bits == nullptr) continue;
    uint32_t n = other->chunks[c].holding_page & LOW28;
    if (n == 0) continue;
    uint32_t cc = n / chunk_bits;
    // Checked for each holding page, as several may fall into one chunk: the first creates it and
    // the others find it there.
    if (cc < chunk_count && chunks[cc].bits != nullptr) continue;
    if (cc >= chunk_count) grow_table(cc + 1);
    int32_t physical = -1;
    uint8_t* bits = new_chunk_bits(&physical);
    uint32_t holding = chunks[cc].holding_page;
    if (holding == 0)
      holding = chunk_page_source != nullptr ? chunk_page_source(this) : dbf_bitmap_chunk_page(database, base_page);
    if (chunks[cc].bits == nullptr) {
      chunks[cc].bits = bits;
      chunks[cc].physical_index = physical;
      chunks[cc].holding_page = holding;
    } else {
      g_page_cache->return_buffer(bits, physical);
    }
    nothing = 0;
  }
  return nothing;
}

void PageBitmap::merge(PageBitmap* other) {
  // Grown before the loop, so the entry pointers taken inside it stay valid.
  if (other->chunk_count > chunk_count) grow_table(other->chunk_count);
  for (uint32_t c = 0; c < other->chunk_count; ++c) {
    PageBitmapChunk* o = &other->chunks[c];
    if (o->bits == nullptr) continue;
    PageBitmapChunk* t = &chunks[c];
    if (t->bits != nullptr) {
      // Both sets have this chunk: the bits are combined and the other keeps its zeroed buffer and
      // holding page. Where only the other has it, buffer and holding page change owner and its
      // entry is blanked, so the buffer is not given back twice.
      for (uint32_t k = 0; k < chunk_bytes; ++k) t->bits[k] = static_cast<uint8_t>(t->bits[k] | o->bits[k]);
      std::memset(o->bits, 0, chunk_bytes);
    } else {
      *t = *o;
      *o = PageBitmapChunk{nullptr, 0, -1};
    }
  }
  // The merged pages may lie below the old hints, so both searches start from the beginning again.
  lowest_hint = 0;
  full_byte_hint = 0;
  other->lowest_hint = PBM_NONE_GROUP;
  other->full_byte_hint = PBM_NONE_GROUP;
}

// ---- saving and loading ----

void PageBitmap::save() {
  SharedMutexSharedLock g(&guard);
  PageCache* cache = page_cache();
  uint32_t previous = 0;
  for (uint32_t c = 0; c < chunk_count; ++c) {
    if (chunks[c].bits == nullptr) continue;
    uint32_t next_page = 0;
    // The link must name the next chunk that is written. With chunks 0 and 3 present, chunk 0's
    // page points straight to chunk 3's, whose next link is 0.
    for (uint32_t d = c + 1; d < chunk_count; ++d) {
      if (chunks[d].bits != nullptr) {
        next_page = chunks[d].holding_page;
        break;
      }
    }
    PageWriteGuard f = cache->fix_update(database, chunks[c].holding_page);
    uint8_t* p = f.data();
    // Chunks without a buffer are left out of the chain, so position in it says nothing; the chunk
    // number travels in the page's count field, where both loaders read it.
    le16_put(p + PAGE_OFF_COUNT, static_cast<uint16_t>(c));
    std::memcpy(p + PAGE_HEADER_SIZE, chunks[c].bits, chunk_bytes);
    std::memset(p + PAGE_HEADER_SIZE + chunk_bytes, 0, PBM_TRAILER_BYTES);
    p[PAGE_OFF_TYPE] = static_cast<uint8_t>(p[PAGE_OFF_TYPE] | PBM_PAGE_TYPE_BITS);
    page_set_back(p, previous);
    page_set_next(p, next_page);
    f.release();
    previous = chunks[c].holding_page;
  }
}

// Picks the same chunk that save writes first, so the answer is the page whose back link is 0.
uint32_t PageBitmap::first_saved_page() {
  SharedMutexSharedLock g(&guard);
  for (uint32_t c = 0; c < chunk_count; ++c)
    if (chunks[c].bits != nullptr) return chunks[c].holding_page;
  return 0;
}

uint32_t PageBitmap::load_chain(uint32_t first_page) {
  SharedMutexLock g(&guard);
  PageCache* cache = page_cache();
  first_saved = first_page;
  uint32_t page = first_page;
  uint32_t guard_count = 0;
  while (page != 0) {
    // A link into another file, beyond this file's pages or to a freed page is a broken
    // chain, as is a chunk number beyond the chunks a file can have (damaged bytes).
    PageReadGuard f;
    if ((page & ~LOW28) == base_page) f = cache->fix_read_linked(database, page);
    if (!f) return page;
    const uint8_t* p = f.data();
    uint32_t c = page_count(p);
    // A chain that visits more pages than a file can hold chunks for loops: stop there.
    if (++guard_count > (DBF_INDEX_MASK / chunk_bits) + 2 || page_type(p) != PAGE_TYPE_SPECIAL ||
        c > DBF_INDEX_MASK / chunk_bits)
      return page;
    load_chunk(c, page, p);
    // Read while the guard still pins the page; the next pass replaces the guard.
    page = page_next(p);
  }
  lowest_hint = 0;
  full_byte_hint = 0;
  return 0;
}

void PageBitmap::load_chunk(uint32_t c, uint32_t holding_page, const uint8_t* page) {
  if (c >= chunk_count) grow_table(c + 1);
  // An existing buffer is reused and its bits are overwritten, not combined, so pages set earlier
  // in this chunk do not survive a load.
  if (chunks[c].bits == nullptr) {
    int32_t physical = -1;
    chunks[c].bits = new_chunk_bits(&physical);
    chunks[c].physical_index = physical;
  }
  chunks[c].holding_page = holding_page;
  std::memcpy(chunks[c].bits, page + PAGE_HEADER_SIZE, chunk_bytes);
}

uint32_t PageBitmap::load_from_copy(uint32_t first_page, OsFile* source, const DbFileInfo* info,
                                    uint8_t* buffer, PbmCopyReader reader) {
  first_saved = first_page;
  uint32_t page = first_page;
  uint32_t loaded = 0;
  // The bound on loaded pages ends a chain that loops back on itself.
  while (page != 0 && loaded <= DBF_INDEX_MASK / chunk_bits + 1) {
    if (!reader(source, buffer, page & LOW28, info)) break;
    uint32_t c = page_count(buffer);
    // A page that is no bitmap page, or names a chunk no file can have, ends the chain.
    if (page_type(buffer) != PAGE_TYPE_SPECIAL || c > DBF_INDEX_MASK / chunk_bits) break;
    load_chunk(c, page, buffer);
    ++loaded;
    page = page_next(buffer);
  }
  lowest_hint = 0;
  full_byte_hint = 0;
  return loaded;
}

// ---- handles ----

namespace {

// Moves a handle to page `to` (0: no such page, nothing moves) at `slot`; the handle's flag
// 0x400 stays as it was.
int move_handle(PageHandle* h, uint32_t to, uint16_t slot) {
  // At the end of the set the handle stays on its page, and the 0 tells the caller that it did not
  // move.
  if (to == 0) return 0;
  uint16_t keep = h->flags & 0x400;
  int moved = cache_handle_move(h, to, slot);
  h->flags = static_cast<uint16_t>((h->flags & ~0x400) | keep);
  return moved;
}

}  // namespace

int PageBitmap::handle_next(PageHandle* h) { return move_handle(h, next(cache_handle_page(h)), 0); }

int PageBitmap::handle_prev(PageHandle* h) {
  // The entry count of the target page is not known here, so the position is a marker that
  // pbm_handle_pin_read resolves once the page is pinned.
  return move_handle(h, prev(cache_handle_page(h)), PBM_POSITION_LAST);
}

PageHandle* pbm_handle_pin_read(PageHandle* h) {
  if (h == nullptr || cache_handle_is_empty(h)) return nullptr;
  cache_handle_pin(h, PIN_READ);
  if (h->position == PBM_POSITION_LAST) {
    // The entry count is read under the read pin: nobody changes it meanwhile.
    const uint16_t count = page_count(h->frame->data);
    // A page with 5 entries gives position 4; the test for 0 keeps an empty page from wrapping
    // round to 0xFFFF, the marker itself.
    h->position = count == 0 ? 0 : static_cast<uint16_t>(count - 1);
  }
  return h;
}

void PageBitmap::move_handles(PageHandleVisitor* visitor, uint8_t cookie, uint32_t page) {
  uint32_t before, after;
  {
    // Both neighbours from one view of the set; the lock is not held across the cache's
    // work (which may write pages to find a spare frame).
    SharedMutexSharedLock g(&guard);
    before = prev_locked(page);
    after = next_locked(page);
  }
  page_cache()->move_page_handles(visitor, cookie, page, before, after);
}

// ---- the rest ----

void PageBitmap::mark() { mark_word = 1; }

void PageBitmap::release_and_free() {
  SharedMutexLock g(&guard);
  for (uint32_t c = 0; c < chunk_count; ++c) {
    give_back(&chunks[c]);
    // The number is read and the entry cleared before the page is freed, so the table no longer
    // names a page that is already back in the free store.
    uint32_t page = chunks[c].holding_page;
    chunks[c].holding_page = 0;
    if (page != 0) {
      DatabaseFile* f = db_file_of_page(database, page);
      if (f != nullptr) dbf_store_free_page(f, page & LOW28, false);
    }
  }
  lowest_hint = PBM_NONE_GROUP;
  full_byte_hint = PBM_NONE_GROUP;
}

// Unlike release_and_free, this leaves the holding pages allocated in the database. chunk_count
// and the table keep their size, and the blank entries read as empty.
void PageBitmap::release() {
  SharedMutexLock g(&guard);
  for (uint32_t c = 0; c < chunk_count; ++c) {
    give_back(&chunks[c]);
    chunks[c].holding_page = 0;
  }
  lowest_hint = PBM_NONE_GROUP;
  full_byte_hint = PBM_NONE_GROUP;
}

// A plain counter with no lock; reaching 0 releases nothing by itself.
void PageBitmap::use() { ++use_count; }
void PageBitmap::unuse() { --use_count; }
