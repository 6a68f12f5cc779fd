// Pageable heaps: page-out and page-in through the database's page services, relocation by
// allocation tag, heap references, the page directory and heap handles, saved bytes.
// See pageable_heap.h.
#include "runtime/pageable_heap.h"
#include "runtime/task.h"

#include <cstring>

#include "runtime/database_services.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/engine_heap_internal.h"
#include "runtime/fatal_error.h"
#include "runtime/heap_tags.h"
#include "runtime/pageable_heap_pages.h"

namespace {

// Internal check numbers of the pageable heaps.
constexpr uint32_t CHECK_DIRECTORY_COUNT = 101503;
constexpr uint32_t CHECK_NOT_FIRST_PAGE = 101508;
constexpr uint32_t CHECK_SAVE_FAILED = 101509;  // the page services broke their contract
constexpr uint32_t CHECK_LOAD_FAILED = 101510;
constexpr uint32_t CHECK_DIRECTORY_ORDER = 101512;
constexpr uint32_t CHECK_OFFSET_OUTSIDE_BLOCK = 101513;

HeapPageServices* g_pageable_heap_services = nullptr;  // set at start-up

// Relocation data per tag. Static data: the directory blocks (a routine) and the chains of
// saved bytes (the next-piece pointer at offset 0). The type layers register the rest.
const HeapRelocOffset SAVED_BYTES_OFFSETS[] = {0, HEAP_RELOC_END};
void relocate_directory_block(void* block, HeapRelocationTable* table);

// Both tables are indexed by allocation tag. A tag may have an offset list and a routine;
// relocate_heap then runs the offsets first and the routine second, so the two must not cover the
// same field.
const HeapRelocOffset* g_heap_reloc_offsets[HEAP_RELOC_TAG_LIMIT] = {};
HeapBlockRelocRoutine g_heap_reloc_routines[HEAP_RELOC_ROUTINE_LAST + 1] = {};

struct StaticRelocationData {
  StaticRelocationData() {
    g_heap_reloc_offsets[HEAP_TAG_SAVED_BYTES] = SAVED_BYTES_OFFSETS;
    g_heap_reloc_routines[HEAP_TAG_PAGE_DIRECTORY] = relocate_directory_block;
  }
} g_static_relocation_data;

// Page directory block: a count, the next block, then page pointers in ring order.
struct DirectoryBlock {
  uint32_t count;
  uint32_t capacity;
  DirectoryBlock* next;
  HeapPage* pages[1];
};
constexpr uint32_t DIRECTORY_HEADER = offsetof(DirectoryBlock, pages);
constexpr uint32_t DIRECTORY_MAX_ENTRIES = 200;

// A piece of saved bytes: the next piece, the length, then the bytes.
struct SavedPiece {
  SavedPiece* next;
  uint64_t length;
  unsigned char bytes[1];
};
constexpr uint32_t SAVED_HEADER = offsetof(SavedPiece, bytes);

EngineHeap* heap_of_block(const void* heap_or_block) { return heap_page_of(heap_or_block)->heap; }

// Entries a new directory block gets: as many pointers as heap_pageable_limit leaves behind the
// header, capped at 200. With 8-byte pointers the header is 16 bytes, so a limit of 1000 gives
// (1000 - 16) / 8 = 123, while a limit of 4000 gives 498, cut to 200.
uint32_t directory_entries(const EngineHeap* h) {
  uint32_t fit = (heap_pageable_limit(h) - DIRECTORY_HEADER) / sizeof(HeapPage*);
  return fit < DIRECTORY_MAX_ENTRIES ? fit : DIRECTORY_MAX_ENTRIES;
}

// Usable bytes of a block (its size minus the header).
inline uint32_t block_bytes(char* b) { return heap_size_word(b) - 4u; }

void count_pages(int32_t delta) {
  int64_t now = g_heap_pages_current.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_heap_pages_peak.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak into `peak`, so the loop goes on only while this
  // task's total is still higher and does not overwrite a larger peak stored by another task.
  while (now > peak && !g_heap_pages_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  if (g_server_counters != nullptr) ctr_add_server(CTR_PAGEABLE_HEAP_PAGES, static_cast<uint32_t>(delta));
}

// Fills the directory from the ring, adding blocks until every page has an entry.
void directory_fill(EngineHeap* h) {
  uint32_t per = directory_entries(h);
  h->directory_stale = 1;  // pages added while blocks are allocated below need no upkeep
  for (;;) {
    // Capacity is measured anew after an allocation, because heap_alloc may itself add a page and
    // raise page_count. With 200 entries a block, 201 pages need two blocks. Blocks already
    // chained are reused.
    uint32_t capacity = 0;
    DirectoryBlock* last = nullptr;
    for (auto* d = static_cast<DirectoryBlock*>(h->directory); d != nullptr; d = d->next) {
      capacity += d->capacity;
      last = d;
    }
    if (capacity >= h->page_count && last != nullptr) break;
    auto* d = static_cast<DirectoryBlock*>(heap_alloc(h, HEAP_TAG_PAGE_DIRECTORY, DIRECTORY_HEADER + per * sizeof(HeapPage*)));
    d->count = 0;
    d->capacity = per;
    d->next = nullptr;
    if (last != nullptr) {
      last->next = d;
    } else {
      h->directory = d;
    }
  }
  auto* d = static_cast<DirectoryBlock*>(h->directory);
  for (DirectoryBlock* b = d; b != nullptr; b = b->next) b->count = 0;
  uint32_t n = 0;
  HeapPage* page = h;
  do {
    // Lookup uses the page number as an index, so the ring must carry the numbers 0, 1, 2 and on
    // without a gap; otherwise a handle would resolve to a wrong page.
    if (page->page_number != n) fatal_internal_error(CHECK_DIRECTORY_ORDER);
    if (d->count == d->capacity) d = d->next;
    d->pages[d->count++] = page;
    ++n;
    page = page->next;
  } while (page != h);
  h->directory_stale = 0;
}

// Runs from relocate_heap for blocks tagged HEAP_TAG_PAGE_DIRECTORY. Both numbers are checked
// against the block's real size first, since a wrong count would make the loop rewrite memory
// behind the block. Entries past `count` may be uninitialised and are left out.
void relocate_directory_block(void* block, HeapRelocationTable* table) {
  auto* d = static_cast<DirectoryBlock*>(block);
  uint32_t room = (block_bytes(static_cast<char*>(block)) - DIRECTORY_HEADER) / sizeof(HeapPage*);
  if (d->count > room || d->capacity > room) fatal_internal_error(CHECK_OFFSET_OUTSIDE_BLOCK);
  heap_relocate_pointer(reinterpret_cast<void**>(&d->next), table);
  for (uint32_t i = 0; i < d->count; ++i) heap_relocate_pointer(reinterpret_cast<void**>(&d->pages[i]), table);
}

// Relocates `count` pointer words from `first`, checked against the block's end.
void relocate_words(char* block, char* first, uint64_t count, bool skip_null, HeapRelocationTable* table) {
  char* end = block + block_bytes(block);
  // The start is compared first because a negative difference would turn into a huge unsigned
  // number, and dividing avoids the overflow that count * 8 could have. A block of size 64 has 60
  // usable bytes; with pointers from offset 8 it can hold (60 - 8) / 8 = 6.
  if (first > end || count > static_cast<uint64_t>(end - first) / sizeof(void*)) {
    fatal_internal_error(CHECK_OFFSET_OUTSIDE_BLOCK);
  }
  // From the last element, as the counted-array layout walks.
  for (uint64_t i = count; i-- > 0;) {
    void** field = reinterpret_cast<void**>(first + i * sizeof(void*));
    if (skip_null && *field == nullptr) continue;
    heap_relocate_pointer(field, table);
  }
}

// Relocates every pointer the heap holds: free lists, directory, every block.
void relocate_heap(EngineHeap* h, HeapRelocationTable* table) {
  // The ring links and the pages' heap fields are not handled here: heap_page_in has already set
  // them, and the walk below follows those links.
  for (char*& head : h->lists) heap_relocate_pointer(reinterpret_cast<void**>(&head), table);
  heap_relocate_pointer(&h->directory, table);
  HeapPage* page = h;
  do {
    // The first page also carries the heap's own header, so its blocks start at a different
    // offset. From there the size words lead from block to block, and a size of 0 ends the page.
    char* b = reinterpret_cast<char*>(page) + (page == h ? HEAP_FIRST_DATA : HEAP_FURTHER_DATA);
    while (heap_size_word(b) != 0) {
      uint32_t size = heap_size_word(b);
      uint16_t tag = heap_tag_word(b);
      if (tag == HEAP_TAG_FREE) {
        // Free-list links: next, and prev in blocks of 24 bytes or more (16-byte blocks are
        // singly linked).
        heap_relocate_pointer(reinterpret_cast<void**>(b), table);
        // Sizes include the 4-byte header: a 16-byte block has 12 usable bytes, room for one
        // pointer, and a 24-byte block has 20, room for two.
        if (size >= 24) heap_relocate_pointer(reinterpret_cast<void**>(b + sizeof(void*)), table);
      } else if (tag < HEAP_RELOC_TAG_LIMIT) {
        if (const HeapRelocOffset* offsets = g_heap_reloc_offsets[tag]) {
          for (const HeapRelocOffset* o = offsets; *o != HEAP_RELOC_END; ++o) {
            if (*o + sizeof(void*) > size - 4u) fatal_internal_error(CHECK_OFFSET_OUTSIDE_BLOCK);
            heap_relocate_pointer(reinterpret_cast<void**>(b + *o), table);
          }
        }
        if (tag <= HEAP_RELOC_ROUTINE_LAST && g_heap_reloc_routines[tag] != nullptr) {
          g_heap_reloc_routines[tag](b, table);
        }
      }
      b += size;
    }
    page = page->next;
  } while (page != h);
}

}  // namespace

void heap_set_page_services(HeapPageServices* services) { g_pageable_heap_services = services; }
HeapPageServices* heap_page_services() { return g_pageable_heap_services; }

// ---- Page upkeep for the allocator (engine_heap_internal.h) ---------------------------

void heap_renumber_pages(EngineHeap* h) {
  // Page numbers are the low 16 bits of heap handles and the index into the directory. Handles
  // taken earlier stay right only for pages that keep their number, and a directory already built
  // is marked stale so that the next lookup refills it.
  uint16_t n = 0;
  HeapPage* page = h;
  do {
    page->page_number = n++;
    page = page->next;
  } while (page != h);
  if (h->directory != nullptr) h->directory_stale = 1;
}

void heap_directory_page_added(EngineHeap* h, HeapPage* page) {
  if (h->directory == nullptr || h->directory_stale != 0) return;
  auto* d = static_cast<DirectoryBlock*>(h->directory);
  uint32_t entries = 0;
  while (d->next != nullptr) {
    entries += d->count;
    d = d->next;
  }
  entries += d->count;
  // A full last block gets its successor at the next lookup (allocating here could recurse
  // into adding pages).
  if (d->count < d->capacity && entries == page->page_number) {
    d->pages[d->count++] = page;
  } else {
    h->directory_stale = 1;
  }
}

// ---- Creation ------------------------------------------------------------------------

void heap_create(EngineHeap** out, uint32_t kind) {
  Database* db = db_current();
  if (db == nullptr) fatal_internal_error(CHECK_NO_PAGE);
  // File pages need installed services and a database that can page. Otherwise the heap gets cache
  // pages, which heap_page_out leaves resident, so owners can use the same pin and unpin calls in
  // both cases.
  if (kind == HEAP_PAGE_FILE && (g_pageable_heap_services == nullptr || !g_pageable_heap_services->can_page(db))) kind = HEAP_PAGE_CACHE;
  *out = heap_create_pageable(db, kind);
  // Heaps of cache pages (a hash operator's private heap, kind HEAP_PAGE_PRIVATE) count for
  // the task that made them, as the statement memory monitor reads.
  if (kind != HEAP_PAGE_FILE) heap_charge_to_task(*out, thr_current_task());
}

void heap_create_for(PageableHeapRef* ref, uint32_t kind) {
  EngineHeap* h = nullptr;
  heap_create(&h, kind);
  ref->heap = reinterpret_cast<uintptr_t>(h);
  ref->database = h->database;
  ref->paged_out = 0;
}

// ---- Page-out and page-in -------------------------------------------------------------

PageableHeapRef* heap_page_out(PageableHeapRef* ref) {
  if (ref->heap == 0 || ref->paged_out != 0) return ref;
  // ref->heap may address the heap or a block in it, but it has to lie on the first page:
  // heap_page_in restores it as first page plus target_offset, which cannot express a block on a
  // later page.
  HeapPage* first = heap_page_of(reinterpret_cast<void*>(ref->heap));
  EngineHeap* h = first->heap;
  if (static_cast<HeapPage*>(h) != first || !heap_is_pageable(h)) fatal_internal_error(CHECK_NOT_FIRST_PAGE);
  if (heap_page_kind(h) != HEAP_PAGE_FILE || !g_pageable_heap_services->can_page(h->database)) return ref;
  Database* db = h->database;
  // The offset is kept in the first page and so is written out with it. A reference to 0x5040 in a
  // heap at 0x5000 stores 0x40; if that page comes back at 0x9000, the reference becomes 0x9040.
  h->target_offset = static_cast<uint32_t>(ref->heap - reinterpret_cast<uintptr_t>(h));
  uint32_t next_reference = 0;
  int32_t pages = 0;
  // Saving runs from the last page to the first because a page's `next` must carry its successor's
  // reference, which exists only once the successor is written. For pages A, B, C: C is saved with
  // 0 and gets, say, 31, B is saved with 31 and gets 32, A is saved with 32 and gets 33, which
  // ends up in ref->heap.
  HeapPage* page = h->prev;
  for (;;) {
    // Must be read while the frame is still held; after release_frame the page may no longer be
    // touched.
    HeapPage* before = page->prev;
    bool last = page == h;
    // The saved copy remembers its old address, so that heap_page_in can tell whether the page
    // moved and translate pointers into it.
    page->relocation_mark = reinterpret_cast<uintptr_t>(page);
    page->next = reinterpret_cast<HeapPage*>(static_cast<uintptr_t>(next_reference));
    int32_t source = page->source;
    next_reference = g_pageable_heap_services->save_page(db, page, source);
    if (next_reference == 0) fatal_internal_error(CHECK_SAVE_FAILED);
    g_pageable_heap_services->release_frame(db, page, source);
    ++pages;
    if (last) break;
    page = before;
  }
  count_pages(-pages);
  ref->heap = next_reference;
  ref->paged_out = 1;
  return ref;
}

int heap_page_in(PageableHeapRef* ref, HeapOwnerRelocRoutine routine, void* argument) {
  if (ref->heap == 0 || ref->paged_out == 0) return 0;
  Database* db = ref->database;
  if (g_pageable_heap_services == nullptr || !g_pageable_heap_services->can_page(db)) return 0;
  // Left uninitialised on purpose: the first moved page clears it, which spares a 1 KB memset (128
  // pointers of 8 bytes) when no page moved. Nothing reads it while `moved` is 0.
  HeapRelocationTable table;
  uint32_t moved = 0;
  int32_t pages = 0;
  EngineHeap* h = nullptr;
  HeapPage* last = nullptr;
  uint32_t reference = static_cast<uint32_t>(ref->heap);
  while (reference != 0) {
    int32_t source = 0;
    auto* page = static_cast<HeapPage*>(g_pageable_heap_services->load_paged_page(db, reference, &source));
    if (page == nullptr) fatal_internal_error(CHECK_LOAD_FAILED);
    // `next` still holds the saved reference here and must be read before the next round or the
    // closing of the ring overwrites it with an address. The last page's 0 ends the loop.
    reference = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page->next));
    if (h == nullptr) {
      h = static_cast<EngineHeap*>(page);
      ref->heap = reinterpret_cast<uintptr_t>(page) + h->target_offset;
    } else {
      last->next = page;
      page->prev = last;
    }
    page->heap = h;
    page->source = source;
    if (reinterpret_cast<uintptr_t>(page) != page->relocation_mark) {
      if (moved == 0) std::memset(&table, 0, sizeof table);
      // With a page shift of 12, the old address 0x12345000 gives 0x12345 & 127 = 69.
      // heap_relocate_pointer computes the bucket the same way, so the two expressions must change
      // together.
      uint32_t bucket = (page->relocation_mark >> g_heap_page_shift) & (HEAP_RELOC_BUCKETS - 1);
      page->relocation_link = table.buckets[bucket];
      table.buckets[bucket] = page;
      ++moved;
    }
    last = page;
    ++pages;
  }
  count_pages(pages);
  last->next = h;
  h->prev = last;
  ref->paged_out = 0;
  if (moved == 0) return 0;
  g_pageable_heap_services->count_database(db, DB_COUNTER_HEAP_PAGES_MOVED, static_cast<int32_t>(moved));
  // The ring is closed by now, as relocate_heap needs it. The heap's own pointers are corrected
  // before the owner's routine runs, so that the routine can follow them.
  relocate_heap(h, &table);
  return routine != nullptr ? routine(argument, &table) : 0;
}

// With 4 KB pages, 0x12345678 splits into old page 0x12345000 and offset 0x678; if that page is
// now at 0x9000, the field becomes 0x9678. Pass a field just once per page-in: its new address may
// equal the old address of another moved page, and a second pass would carry the pointer on to
// that one.
void heap_relocate_pointer(void** field, HeapRelocationTable* table) {
  uintptr_t value = reinterpret_cast<uintptr_t>(*field);
  if (value == 0) return;
  uintptr_t old_page = value & g_heap_page_mask;
  HeapPage** head = &table->buckets[(old_page >> g_heap_page_shift) & (HEAP_RELOC_BUCKETS - 1)];
  HeapPage** link = head;
  for (HeapPage* page = *link; page != nullptr; link = &page->relocation_link, page = *link) {
    if (page->relocation_mark != old_page) continue;
    *field = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(page) + (value - old_page));
    if (link != head) {
      // Runs of pointers into one page then cost one comparison each.
      *link = page->relocation_link;
      page->relocation_link = *head;
      *head = page;
    }
    return;
  }
}

// ---- References -----------------------------------------------------------------------

void heap_ref_pin(PageableHeapRef* ref) {
  // The count goes up under the lock, so a second caller waits until the first has finished the
  // page-in and then finds the heap resident.
  lock_acquire(&ref->lock);
  uint32_t uses = ref->uses.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (ref->stay_resident.load(std::memory_order_seq_cst) == 0 && uses == 1 && ref->heap != 0 &&
      ref->paged_out != 0) {
    ++ref->reloads;
    heap_page_in(ref, ref->routine, ref->argument);
    // From the 100th reload on, a tracked reference is no longer paged out by heap_ref_unpin, and
    // the inline forms get by with the atomic count. An untracked one starts counting again and
    // goes on being paged.
    if (ref->reloads >= HEAP_RELOAD_LIMIT) {
      if (ref->tracked != 0) {
        ref->stay_resident.store(1, std::memory_order_seq_cst);
      } else {
        ref->reloads = 0;
      }
    }
  }
  lock_release(&ref->lock);
}

void heap_ref_unpin(PageableHeapRef* ref) {
  lock_acquire(&ref->lock);
  uint32_t uses = ref->uses.fetch_sub(1, std::memory_order_seq_cst) - 1;
  if (ref->stay_resident.load(std::memory_order_seq_cst) == 0 && uses == 0) heap_page_out(ref);
  lock_release(&ref->lock);
}

// heap_ref_unpin_fast has already lowered `uses`, so the count is only tested here. This covers a
// flag cleared between its two reads: heap_ref_make_pageable may still have seen that user and
// left the heap resident.
void heap_ref_unpin_slow_check(PageableHeapRef* ref) {
  lock_acquire(&ref->lock);
  if (ref->stay_resident.load(std::memory_order_seq_cst) == 0 && ref->uses.load(std::memory_order_seq_cst) == 0) {
    heap_page_out(ref);
  }
  lock_release(&ref->lock);
}

void heap_ref_make_pageable(PageableHeapRef* ref) {
  lock_acquire(&ref->lock);
  // The old flag tells whether unpins have been skipping the page-out. If it was 0, the last
  // heap_ref_unpin took care of it; if users remain, the last of them pages the heap out.
  uint32_t was_resident = ref->stay_resident.exchange(0, std::memory_order_seq_cst);
  ref->reloads = 0;
  if (was_resident != 0 && ref->uses.load(std::memory_order_seq_cst) == 0) heap_page_out(ref);
  lock_release(&ref->lock);
}

void heap_track_block(PageableHeapRef* ref) {
  QueueLock* lock = g_pageable_heap_services->tracked_lock(ref->database);
  lock_acquire(lock);
  if (ref->tracked == 0) {
    PageableHeapRef** list = g_pageable_heap_services->tracked_list(ref->database);
    ref->link = *list;
    *list = ref;
    ref->tracked = 1;
  }
  lock_release(lock);
}

void heap_untrack_block(PageableHeapRef* ref) {
  QueueLock* lock = g_pageable_heap_services->tracked_lock(ref->database);
  lock_acquire(lock);
  if (ref->tracked != 0) {
    for (PageableHeapRef** p = g_pageable_heap_services->tracked_list(ref->database); *p != nullptr; p = &(*p)->link) {
      if (*p == ref) {
        *p = ref->link;
        break;
      }
    }
    ref->link = nullptr;
    ref->tracked = 0;
  }
  lock_release(lock);
}

// The tracked lock is held for the whole walk, page-outs included, so heap_track_block and
// heap_untrack_block wait until it is done.
void db_make_heaps_pageable(Database* db) {
  if (g_pageable_heap_services == nullptr) return;
  QueueLock* lock = g_pageable_heap_services->tracked_lock(db);
  lock_acquire(lock);
  for (PageableHeapRef* r = *g_pageable_heap_services->tracked_list(db); r != nullptr; r = r->link) heap_ref_make_pageable(r);
  lock_release(lock);
}

// ---- Relocation data ------------------------------------------------------------------

void heap_set_relocation_offsets(uint16_t tag, const HeapRelocOffset* offsets) {
  if (tag < HEAP_RELOC_TAG_LIMIT) g_heap_reloc_offsets[tag] = offsets;
}

void heap_set_relocation_routine(uint16_t tag, HeapBlockRelocRoutine routine) {
  if (tag <= HEAP_RELOC_ROUTINE_LAST) g_heap_reloc_routines[tag] = routine;
}

void heap_reloc_counted_array(void* block, HeapRelocationTable* table) {
  char* b = static_cast<char*>(block);
  uint64_t count;
  std::memcpy(&count, b, sizeof count);
  relocate_words(b, b + 8, count, true, table);
}

void heap_reloc_count_second_word(void* block, HeapRelocationTable* table) {
  char* b = static_cast<char*>(block);
  // The count sits in the second word, so the block needs 16 usable bytes before it may be read;
  // relocate_words then checks the pointers behind it.
  if (block_bytes(b) < 16) fatal_internal_error(CHECK_OFFSET_OUTSIDE_BLOCK);
  uint64_t count;
  std::memcpy(&count, b + 8, sizeof count);
  relocate_words(b, b + 16, count, false, table);
}

void heap_reloc_count16_array(void* block, HeapRelocationTable* table) {
  char* b = static_cast<char*>(block);
  uint16_t count;
  std::memcpy(&count, b, sizeof count);
  relocate_words(b, b + 8, count, true, table);
}

// ---- Directory and handles ------------------------------------------------------------

void heap_build_page_directory(void* heap_or_block) {
  EngineHeap* h = heap_of_block(heap_or_block);
  if (h->directory == nullptr || h->directory_stale != 0) directory_fill(h);
}

void* heap_handle_to_pointer(uint32_t handle, void* heap_or_block) {
  if (handle == 0) return nullptr;
  EngineHeap* h = heap_of_block(heap_or_block);
  uint32_t number = handle & 0xFFFF;
  HeapPage* page = h;
  // Page 0 is the heap itself and needs no directory. Handle 0x00400105 has offset 0x40 and page
  // number 0x105 = 261; with 200 entries a block the loop leaves 261 - 200 = 61, so the page is
  // entry 61 of the second block.
  if (number != 0) {
    if (h->directory == nullptr || h->directory_stale != 0) directory_fill(h);
    auto* d = static_cast<DirectoryBlock*>(h->directory);
    uint32_t index = number;
    while (d != nullptr && index >= d->capacity) {
      index -= d->capacity;
      d = d->next;
    }
    if (d == nullptr || index >= d->count) fatal_internal_error(CHECK_DIRECTORY_COUNT);
    page = d->pages[index];
  }
  return reinterpret_cast<char*>(page) + (handle >> 16);
}

// The offset has to fit in 16 bits, as the conversion to 32 bits drops what the shift moves beyond
// them. Offset 0x40 on page 5 gives 0x00400005.
uint32_t heap_pointer_to_handle(const void* pointer) {
  if (pointer == nullptr) return 0;
  HeapPage* page = heap_page_of(pointer);
  uintptr_t offset = reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(page);
  return static_cast<uint32_t>(offset << 16) | page->page_number;
}

// ---- Saved bytes ----------------------------------------------------------------------

void heap_save_bytes(PageableHeapRef* ref, const void* bytes, size_t length) {
  if (length == 0) {
    ref->heap = 0;
    return;
  }
  heap_create_for(ref, HEAP_PAGE_FILE);
  EngineHeap* h = heap_of_block(reinterpret_cast<void*>(ref->heap));
  uint32_t other_room = heap_pageable_limit(h) - SAVED_HEADER;
  // The first piece fills the first page's single free block.
  uint32_t first_room = g_heap_page_size - HEAP_FIRST_DATA - 4 - SAVED_HEADER;
  // The first piece must land on the first page, because heap_page_out refuses a reference to
  // another page. With room for 3000 bytes in the first piece and 3500 in later ones, 8000 bytes
  // become pieces of 3000, 3500 and 1500.
  uint32_t room = first_room < other_room ? first_room : other_room;
  const auto* from = static_cast<const unsigned char*>(bytes);
  SavedPiece* first = nullptr;
  SavedPiece* last = nullptr;
  while (length > 0) {
    size_t n = length < room ? length : room;
    auto* piece = static_cast<SavedPiece*>(heap_alloc(h, HEAP_TAG_SAVED_BYTES, SAVED_HEADER + n));
    piece->next = nullptr;
    piece->length = n;
    std::memcpy(piece->bytes, from, n);
    if (last != nullptr) {
      last->next = piece;
    } else {
      first = piece;
    }
    last = piece;
    from += n;
    length -= n;
    room = other_room;
  }
  ref->heap = reinterpret_cast<uintptr_t>(first);
}

// The destination must have room for the whole length given to heap_save_bytes; the reference does
// not keep that length.
void heap_restore_bytes(void* destination, PageableHeapRef* ref) {
  if (ref->heap == 0) return;
  // No owner routine is needed: heap_page_in itself sets ref->heap, and the `next` links are
  // relocated through SAVED_BYTES_OFFSETS.
  if (ref->paged_out != 0) heap_page_in(ref, nullptr, nullptr);
  auto* to = static_cast<unsigned char*>(destination);
  auto* piece = reinterpret_cast<SavedPiece*>(ref->heap);
  EngineHeap* h = heap_of_block(piece);
  while (piece != nullptr) {
    SavedPiece* next = piece->next;
    std::memcpy(to, piece->bytes, piece->length);
    to += piece->length;
    heap_free(piece);
    piece = next;
  }
  heap_destroy(&h);
  ref->heap = 0;
}

int type_code_holds_pointer(uint32_t type_code) {
  switch (type_code) {
    case 3: case 7: case 8: case 9: case 10: case 11: case 12: case 15: case 25: case 26: case 27: case 28:
      return 1;
    default:
      return 0;
  }
}
