// Page bitmaps: a set of page numbers of one database file, one bit per page. In memory the
// set is a table of chunks, each a page buffer lent by the page cache holding (P - 32) x 8
// bits; in the database it is saved as a chain of bitmap pages (page type 7, one per chunk
// that has bits). Database files keep their free pages in three of them when the database
// asks for page bitmaps (the free set, the pages freed since the checkpoint and the pages
// reusable at once); table storage keeps the set of a table's pages in one.
//
// Thread-safety: every bitmap carries a SharedMutexWord (GuardedObject::guard). Searches,
// tests, handle moves and save take it shared; set, clear, the allocations, loading,
// releasing, ensure_cover and ensure_chunk take it exclusively (the exclusive hold is
// recursive for its owner, so a chunk's holding page may be allocated from the same set).
// merge and load_from_copy take no lock: their callers own both bitmaps at that moment.
// The chunk table is guarded by the bitmap's lock; `use_count` and `mark_word` are plain
// words of the owner.
#pragma once

#include <cstdint>

#include "runtime/shared_mutex.h"

struct DbFileInfo;
struct OsFile;
class PageHandleVisitor;
struct PageHandle;

// An object guarded by one shared mutex word. Copying copies the word as it stands.
class GuardedObject {
 public:
  GuardedObject() = default;
  GuardedObject(const GuardedObject& other) { guard.word.store(other.guard.word.load()); }
  GuardedObject& operator=(const GuardedObject& other) {
    guard.word.store(other.guard.word.load());
    return *this;
  }
  virtual ~GuardedObject() = default;

  SharedMutexWord guard;
};

// One chunk of a bitmap: its bits (none = every bit clear), the database page that holds it
// when saved (0 = none yet) and the buffer's physical page index (-1 outside large memory).
struct PageBitmapChunk {
  uint8_t* bits;
  uint32_t holding_page;
  int32_t physical_index;
};

constexpr uint32_t PBM_NONE_GROUP = 0xFFFFFFFFu;    // no group / no hint
constexpr uint32_t PBM_CHUNK_TABLE_STEP = 16;
constexpr uint16_t PBM_PAGE_TYPE_BITS = 0x47;       // special page with the new flag
constexpr uint32_t PBM_TRAILER_BYTES = 12;          // zero bytes after a bitmap page's bits

class PageBitmap;
// Supplies a database page to hold a new chunk of `bitmap` (a page of the bitmap's file).
using PbmChunkPageSource = uint32_t (*)(PageBitmap* bitmap);
// The page reader of a file being copied: 1 when page `index` was read into `buffer`.
using PbmCopyReader = int (*)(OsFile* file, uint8_t* buffer, uint32_t index, const DbFileInfo* info);

class PageBitmap : public GuardedObject {
 public:
  PageBitmap() = default;
  ~PageBitmap() override;

  // 1. Gives every chunk buffer back and clears the table; with free_object the object
  // itself goes back to the heap (only for bitmaps made by pbm_create).
  virtual void destroy(bool free_object);
  // 2. The lowest set page after `page` (with 0: at or after page 0); 0 when none.
  virtual uint32_t next(uint32_t page);
  // 3. The first page of the first group after the group at `page` (PBM_NONE_GROUP: the
  // first group) that has a bit set, with the group's bits; PBM_NONE_GROUP when none.
  virtual uint32_t next_group(uint32_t page, uint32_t* bits_out);
  // 4. next() applied n times, stopping at the first 0.
  virtual uint32_t skip_forward(uint32_t page, uint32_t n);
  // 5. The highest set page before `page` (with 0: the highest of all); 0 when none.
  virtual uint32_t prev(uint32_t page);
  // 6. next_group backwards.
  virtual uint32_t prev_group(uint32_t page, uint32_t* bits_out);
  // 7. prev() applied n times, stopping at the first 0.
  virtual uint32_t skip_back(uint32_t page, uint32_t n);
  // 8., 9.
  virtual void set(uint32_t page);
  virtual void clear(uint32_t page);
  // 10. Loads the set from a chain of bitmap pages of the database (through the cache).
  // The chain's links are file bytes: 0 when the chain held together, else the page where
  // it broke (a link into another file, past the file's end or to a freed page, a page that
  // is no bitmap page, a chunk number no file can have, a loop); the chunks before it stay.
  virtual uint32_t load_chain(uint32_t first_page);
  // 11. The same from a file being copied, with the copy's page reader; stops at the first
  // failed read. Answers the number of chain pages loaded.
  virtual uint32_t load_from_copy(uint32_t first_page, OsFile* source, const DbFileInfo* info,
                                  uint8_t* page_buffer, PbmCopyReader reader);
  // 12. Writes every chunk with bits to its holding page and links the chain.
  virtual void save();
  // 13. The holding page of the lowest chunk with bits (the chain head), 0 when none.
  virtual uint32_t first_saved_page();
  // 14. Makes sure this set has a chunk covering every holding page of `other`; 1 when
  // nothing had to be created.
  virtual int ensure_cover(PageBitmap* other);
  // 15., 16. Allocation: the lowest set page / the first page of a full byte (0 when none).
  virtual uint32_t take_lowest();
  virtual uint32_t take_byte();
  // 17. Creates the chunk covering `page` with `chunk_page` as its holding page when it is
  // missing: answers chunk_page when it created the chunk, 0 when the chunk existed.
  virtual uint32_t ensure_chunk(uint32_t page, uint32_t chunk_page);
  // 18. Moves the other set's pages into this one (the other is left empty).
  virtual void merge(PageBitmap* other);

  // Further operations.
  virtual int handle_next(PageHandle* handle);
  virtual int handle_prev(PageHandle* handle);
  // Moves the handles on `page` with the cache's handle move: the visitor's first page is
  // the previous page of the set and its second page the next one (0 when there is none:
  // handles sent there are left without a page). `page` itself need not be in the set.
  // `cookie` is the database whose cache frames hold the handles.
  virtual void move_handles(PageHandleVisitor* visitor, uint8_t cookie, uint32_t page);
  virtual int test(uint32_t page);
  virtual void mark();
  // Gives every chunk buffer back and frees every holding page in the database.
  virtual void release_and_free();
  // Gives every chunk buffer back and forgets the holding pages (the set becomes empty).
  virtual void release();
  virtual void use();
  virtual void unuse();

  // ---- fields ----
  int32_t use_count = 0;
  uint32_t base_page = 0;          // the file's first page number: file bits of results
  uint32_t first_saved = 0;        // the page the set was last loaded from (0 = none)
  uint32_t chunk_bits = 0;         // (P - 32) x 8
  uint32_t chunk_bytes = 0;        // P - 32
  uint32_t group_width = 0;        // 65536 / P
  uint32_t page_size = 0;
  uint8_t database = 0;            // the database whose pages hold the chunks
  uint32_t mark_word = 0;
  uint32_t lowest_hint = 0;        // no set page lies below; PBM_NONE_GROUP = empty
  uint32_t full_byte_hint = 0;     // no full byte lies below; PBM_NONE_GROUP = none known
  PageBitmapChunk* chunks = nullptr;  // the chunk table (guard)
  uint32_t chunk_count = 0;
  uint32_t chunk_capacity = 0;
  PbmChunkPageSource chunk_page_source = nullptr;  // none: a new page of the file
  bool heap_owned = false;

  // Internal (callers hold the guard as stated).
  uint32_t find_next_locked(uint32_t start_bit) const;
  uint32_t find_prev_locked(uint32_t start_bit) const;
  // The set's page after / before `page` as next() and prev() answer it (guard held).
  uint32_t next_locked(uint32_t page) const;
  uint32_t prev_locked(uint32_t page) const;
  void grow_table(uint32_t chunks_needed);
  uint8_t* new_chunk_bits(int32_t* physical_index);
  // Takes chunk `c`'s bits from its saved page (`page` is the page's bytes, `holding_page`
  // its number), making room and a buffer for the chunk as needed.
  void load_chunk(uint32_t c, uint32_t holding_page, const uint8_t* page);
  void give_back(PageBitmapChunk* chunk);
  void set_locked(uint32_t n);
};

// The position handle_prev leaves on the page it moved to: unset until the handle is pinned.
constexpr uint16_t PBM_POSITION_LAST = 0xFFFF;
// Pins a handle for reading (cache_handle_pin); a position still unset (PBM_POSITION_LAST,
// as handle_prev leaves it) becomes the page's last entry: its entry count - 1, or 0 on an
// empty page. Answers the handle, or nullptr when it has no page.
PageHandle* pbm_handle_pin_read(PageHandle* handle);

// A new bitmap on the C heap for files of `database` whose first page is `base_page`; none
// when memory is refused.
PageBitmap* pbm_create(uint32_t page_size, uint32_t base_page, uint8_t database = 0);
// The same for an embedded one.
void pbm_init(PageBitmap* bitmap, uint32_t page_size, uint32_t base_page, uint8_t database = 0);
