// Layout of engine-heap pages, shared by the heap allocator and the pageable-heap module
// (page-out, page-in and relocation). Only those two include this.
//
// Thread-safety: as engine_heap.h. A pageable heap has no lock: its owner serialises use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/engine_heap.h"

struct Database;
struct HeapLockObject;

inline constexpr uint32_t HEAP_KIND_SHIFT = 30;
// Blocks an owner keeps back on its lists before they go to the heap's free lists.
inline constexpr uint32_t HEAP_OWNER_CACHE_LIMIT = 256;
inline constexpr uint32_t HEAP_FLAG_MERGEABLE = 0x20000000;

// Header of every heap page (the first page's is the EngineHeap itself).
struct HeapPage {
  uintptr_t provider[2];  // belongs to the page's provider
  HeapPage* next;         // ring; guarded by the heap's lock. Paged out: the next page's
                          // page-out reference (0 for the last page)
  HeapPage* prev;
  EngineHeap* heap;
  int32_t source;         // the provider's handle of the page (cache index, file page)
  uint32_t flags;         // kind in bits 30-31; HEAP_FLAG_MERGEABLE on the first page
  // The relocation mark: the page's own address while it is paged out, and after a page-in
  // until the next one. A whole word, not an address shifted into 24 bits: 64-bit
  // addresses do not fit there.
  uintptr_t relocation_mark;
  HeapPage* relocation_link;  // next moved page of its relocation bucket during a page-in
  uint32_t target_offset;     // first page of a paged-out heap: offset of the reference's target
  uint16_t page_number;       // ring order, first page 0
  uint16_t unused;
  uint32_t reserved;
  uint32_t first_header;      // further pages: the first block's header
};
static_assert(sizeof(HeapPage) == 80 && offsetof(HeapPage, first_header) == 76);

class EngineHeap : public HeapPage {
 public:
  // Bytes allocated (minus freed) not yet added to server counter 108; guarded by the lock.
  // Folding them in by the 64 KiB keeps a shared atomic add off every allocation.
  int32_t pending_bytes;
  HeapLockObject* lock_object;  // 0 for an unlocked (pageable) heap
  void* directory;              // page directory (pageable heaps), or 0
  char* lists[HEAP_LIST_COUNT];  // guarded by the lock
  // The owning task (a task heap) or 0. Blocks below HEAP_SMALL_LIMIT that the owner frees
  // wait on the owner's lists, singly linked and tagged HEAP_TAG_OWNER_CACHED, and serve its
  // next allocations of their class without the lock. Touched only by the owner; other
  // tasks see such blocks as used, so merging leaves them alone.
  TaskContext* owner;
  char* owner_lists[39];
  uint32_t owner_count;
  uint32_t page_count;
  Database* database;           // pageable heaps: the database whose pages they use
  uint32_t directory_stale;     // pageable heaps: pages changed beyond the directory's room
  // The task charged with the heap's cache pages (heap_create of a cache-page kind: the
  // creating task), or 0. Its TaskContext::heap_cache_pages and g_heap_task_pages count
  // every page the heap holds until the heap is destroyed.
  TaskContext* charged_task;
  uint32_t pad_before_header;
  uint32_t first_block_header;  // the first block's header: always the header's last word
};

static_assert(sizeof(EngineHeap) % 8 == 0);

inline constexpr uint32_t HEAP_FIRST_DATA = sizeof(EngineHeap);
inline constexpr uint32_t HEAP_FURTHER_DATA = sizeof(HeapPage);
// Smallest page size the heaps accept (the first page's header and overhead exceed 512).
inline constexpr uint32_t HEAP_MIN_PAGE_SIZE = 1024;
static_assert(HEAP_FIRST_DATA + HEAP_PAGE_OVERHEAD + 16 <= HEAP_MIN_PAGE_SIZE);

inline HeapPage* heap_page_of(const void* b) {
  return reinterpret_cast<HeapPage*>(reinterpret_cast<uintptr_t>(b) & g_heap_page_mask);
}
inline uint16_t& heap_size_word(char* b) { return *reinterpret_cast<uint16_t*>(b - 4); }
inline uint16_t heap_tag_word(char* b) { return *reinterpret_cast<uint16_t*>(b - 2); }
inline bool heap_is_pageable(const EngineHeap* h) { return h->database != nullptr; }
inline uint32_t heap_page_kind(const HeapPage* p) { return p->flags >> HEAP_KIND_SHIFT; }

// Largest request of a pageable heap: the database's block limit, bounded by what a page
// holds.
uint32_t heap_pageable_limit(const EngineHeap* h);
// Blocks that fill a whole further page are larger than this.
uint32_t heap_page_block_limit();
// Renumbers the pages in ring order and marks the directory for a rebuild.
void heap_renumber_pages(EngineHeap* h);
// Directory upkeep after a page joined the ring.
void heap_directory_page_added(EngineHeap* h, HeapPage* page);
// Creates an unlocked heap on a page of the given kind for `db`.
EngineHeap* heap_create_pageable(Database* db, uint32_t kind);

// Internal check number of the engine heap and the pageable heaps: no page for a block.
inline constexpr uint32_t CHECK_NO_PAGE = 101501;
