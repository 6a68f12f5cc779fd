// Engine heaps on pages of the page cache: size classes, deferred merging, oversize blocks
// of database objects, compaction and page release. See engine_heap.h.
#include "runtime/engine_heap.h"
#include "runtime/engine_heap_internal.h"

#include <cstring>
#include <mutex>

#include "runtime/page_source_services.h"
#include "runtime/counters.h"
#include "runtime/fatal_error.h"
#include "runtime/heap_tags.h"
#include "runtime/memory.h"
#include "runtime/page_arena.h"
#include "runtime/pageable_heap_pages.h"
#include "runtime/database_services.h"
#include "runtime/queue_lock.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

// Hands out tagged blocks carved from page-aligned pages and gives pages back once they are wholly
// free. Masking a block's address yields its page, whose header names the heap, so
// heap_init_shared has to fix the page geometry first. An allocation tries the owner's kept
// blocks, then the free lists, then a merge of free neighbours, and only then a new page. A free
// just links the block and sets a flag, which leaves merging to a later allocation or compaction.
// Shared heaps carry a lock object and form a chain from g_global_heap; pageable heaps have
// neither lock nor chain link.
uint32_t g_heap_page_size = 1;
uint32_t g_heap_page_shift = 0;
uintptr_t g_heap_page_mask = ~uintptr_t{0};
uint32_t g_heap_oversize_limit = 0;
EngineHeap* g_global_heap = nullptr;
std::atomic<int64_t> g_heap_pages_current{0};
std::atomic<int64_t> g_heap_pages_peak{0};
std::atomic<int64_t> g_counted_cache_pages{0};
std::atomic<int64_t> g_heap_task_pages{0};

namespace {

constexpr uint32_t FLAG_MERGEABLE = HEAP_FLAG_MERGEABLE;
constexpr uint32_t KIND_SHIFT = HEAP_KIND_SHIFT;
constexpr uint32_t FREE_TAG = 0;
// The sentinel is a header with size 0 and this tag. The zero size ends walks over a page, and the
// nonzero tag keeps it from being taken for a free block.
constexpr uint32_t SENTINEL_TAG = 1;
constexpr uint32_t MIN_BLOCK = 16;
// The same number the class formula gives for the first large size: (320 - 1) / 8 = 39.
constexpr uint32_t LIST_LARGE = 39;

// Internal check numbers of the heap.
constexpr uint32_t CHECK_OVERSIZE_TOO_LARGE = 101502;
constexpr uint32_t CHECK_SHARED_TOO_LARGE = 101504;
constexpr uint32_t CHECK_PAGEABLE_TOO_LARGE = 101505;
constexpr uint32_t CHECK_REALLOC_TOO_LARGE = 101506;
constexpr uint32_t CHECK_PAGEABLE_REALLOC_TOO_LARGE = 101507;
constexpr uint32_t CHECK_PAGE_TOO_SMALL = 101514;

}  // namespace

namespace {

// A 16-byte block has 12 bytes after its header. next takes 8 of them, and writing prev at offset
// 8 would run over the following block's header at offset 12.
struct FreeLinks {
  char* next;
  char* prev;  // absent in 16-byte blocks (list 1 is singly linked)
};

}  // namespace

// The chain link sits beside the lock rather than in the page header, so only heaps that have a
// lock object can be on the chain.
struct HeapLockObject {
  QueueLock lock;
  EngineHeap* next_shared;  // guarded by g_heap_list_lock
};

namespace {

std::mutex g_heap_list_lock;  // the chain of shared heaps from g_global_heap
// Set while heap_compact runs; a second caller returns at once instead of waiting.
std::atomic<bool> g_heap_compacting{false};
uint32_t g_page_block_limit = 0;  // page size - HEAP_PAGE_OVERHEAD, fixed with the geometry

constexpr uint32_t FIRST_DATA = HEAP_FIRST_DATA;  // data of the first block of the first page
constexpr uint32_t OWNER_CACHE_LIMIT = HEAP_OWNER_CACHE_LIMIT;
constexpr uint32_t FURTHER_DATA = HEAP_FURTHER_DATA;

// Blocks are addressed by their data, with the header in the 4 bytes before it. The size counts
// that header, so b + size is the data of the next block.
inline uint16_t& size_of(char* b) { return *reinterpret_cast<uint16_t*>(b - 4); }
// Tags are read and written as relaxed atomics: an owner turns its kept blocks' tags over
// without the lock while another task's merge reads them (both values mean "used" there).
struct TagRef {
  uint16_t* word;
  operator uint16_t() const { return std::atomic_ref<uint16_t>(*word).load(std::memory_order_relaxed); }
  TagRef& operator=(uint16_t v) {
    std::atomic_ref<uint16_t>(*word).store(v, std::memory_order_relaxed);
    return *this;
  }
  // Writes the tag through the pointer. The implicit copy assignment would only redirect word and
  // leave the block's tag as it was.
  TagRef& operator=(const TagRef& other) { return *this = static_cast<uint16_t>(other); }
};
inline TagRef tag_of(char* b) { return TagRef{reinterpret_cast<uint16_t*>(b - 2)}; }
inline FreeLinks* links(char* b) { return reinterpret_cast<FreeLinks*>(b); }
inline HeapPage* page_of(const void* b) { return heap_page_of(b); }
// Size 16 gives list 1, 24 gives list 2 and 312 gives list 38. From 320 up all sizes share the
// last list, so a search there has to compare sizes.
inline uint32_t list_of(uint32_t size) { return size < HEAP_SMALL_LIMIT ? (size - 1) / 8 : LIST_LARGE; }
inline uint32_t rounded(size_t size) {
  // Adds the 4-byte header and rounds up to 8: a request of 12 gives 16, 13 gives 24, and 1 gives
  // 8, which is then raised to the minimum of 16.
  size_t d = (size + 4 + 7) & ~size_t{7};
  return static_cast<uint32_t>(d < MIN_BLOCK ? MIN_BLOCK : d);
}
// Blocks of tag 343 above this size live in the C heap.
inline uint32_t oversize_threshold() { return rounded(g_heap_oversize_limit); }

void push(EngineHeap* h, char* b) {
  uint32_t k = list_of(size_of(b));
  char* head = h->lists[k];
  links(b)->next = head;
  // List 1 holds the 16-byte blocks, which have no room for prev.
  if (k != 1) {
    links(b)->prev = nullptr;
    if (head != nullptr) links(head)->prev = b;
  }
  h->lists[k] = b;
}

// Unlinks a block of 24 bytes or more (lists 2 and up are doubly linked).
void unlink_linked(EngineHeap* h, char* b) {
  FreeLinks* l = links(b);
  if (l->prev != nullptr) {
    links(l->prev)->next = l->next;
  } else {
    // Without a predecessor the block is the head of its list. The list is found from the size
    // field, so the size must not be changed before the unlink.
    h->lists[list_of(size_of(b))] = l->next;
  }
  if (l->next != nullptr) links(l->next)->prev = l->prev;
}

// Taking the head needs no prev of its own, so this also works for the singly linked list 1.
char* pop(EngineHeap* h, uint32_t k) {
  char* b = h->lists[k];
  if (b == nullptr) return nullptr;
  char* next = links(b)->next;
  h->lists[k] = next;
  if (k != 1 && next != nullptr) links(next)->prev = nullptr;
  return b;
}

// Makes the whole data area of a page one free block. It is not put on a list; the caller either
// pushes it or uses it at once.
void lay_out_block(char* b, uint32_t size, char* page_end) {
  size_of(b) = static_cast<uint16_t>(size);
  tag_of(b) = FREE_TAG;
  // The sentinel stops merging at the end of the page.
  *reinterpret_cast<uint16_t*>(page_end - 4) = 0;
  *reinterpret_cast<uint16_t*>(page_end - 2) = SENTINEL_TAG;
}

// Pages of a heap charged to a task count for it and for all tasks together.
void charge_pages(EngineHeap* h, int32_t delta) {
  // Heaps charged to nobody are skipped, so the total over all tasks covers charged heaps only.
  if (h->charged_task == nullptr) return;
  h->charged_task->heap_cache_pages.fetch_add(delta, std::memory_order_relaxed);
  g_heap_task_pages.fetch_add(delta, std::memory_order_relaxed);
}

void count_page_in(uint32_t kind, Database* db) {
  int64_t now = g_heap_pages_current.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t peak = g_heap_pages_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends either when this count is stored or when
  // another thread has already recorded one at least as high.
  while (now > peak && !g_heap_pages_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  if (kind == HEAP_PAGE_COUNTED) g_counted_cache_pages.fetch_add(1, std::memory_order_relaxed);
  if (kind == HEAP_PAGE_FILE) {
    if (g_server_counters != nullptr) ctr_add_server(CTR_PAGEABLE_HEAP_PAGES, 1);
    heap_page_services()->count_database(db, DB_COUNTER_HEAP_PAGES, 1);
  } else if (g_server_counters != nullptr) {
    ctr_add_server(CTR_SHARED_HEAP_PAGES_ADDED, 1);
  }
}

// A page of `kind` (file-provider pages for `db`, else cache pages).
HeapPage* new_page(uint32_t kind, Database* db, int32_t* source) {
  // The page comes back counted but without a header. The caller must set flags, source and heap,
  // because release_page reads all three.
  void* page = nullptr;
  if (kind == HEAP_PAGE_FILE) {
    page = heap_page_services()->alloc_page(db, source);
  } else {
    page = page_source_take_buffer(source);
  }
  if (page == nullptr) fatal_internal_error(CHECK_NO_PAGE);
  count_page_in(kind, db);
  return static_cast<HeapPage*>(page);
}

void release_page(HeapPage* page, Database* db) {
  uint32_t kind = page->flags >> KIND_SHIFT;
  // Reads the charged task through the heap's first page, so that page must still be held when a
  // further page is released.
  if (page->heap != nullptr) charge_pages(page->heap, -1);
  g_heap_pages_current.fetch_sub(1, std::memory_order_relaxed);
  if (kind == HEAP_PAGE_COUNTED) g_counted_cache_pages.fetch_sub(1, std::memory_order_relaxed);
  if (kind == HEAP_PAGE_FILE) {
    if (g_server_counters != nullptr) ctr_add_server(CTR_PAGEABLE_HEAP_PAGES, static_cast<uint32_t>(-1));
    heap_page_services()->count_database(db, DB_COUNTER_HEAP_PAGES, -1);
    heap_page_services()->free_page(db, page, page->source);
    return;
  }
  page_source_return_buffer(page, page->source);
}

void unlink_page(EngineHeap* h, HeapPage* page) {
  // Leaves the removed page's own links as they were. The heap's first page must not be passed:
  // the ring starts at it and it holds the heap's header.
  page->prev->next = page->next;
  page->next->prev = page->prev;
  --h->page_count;
}

// Adds a further page at the end of the ring; answers its single free block. Called
// without the lock, which it takes; the caller holds it afterwards.
char* add_page(EngineHeap* h, uint32_t kind) {
  int32_t source = 0;
  // The page is fetched and laid out before the lock is taken, so other tasks can use the heap
  // during the provider call.
  HeapPage* page = new_page(kind, h->database, &source);
  std::memset(page, 0, sizeof(HeapPage));
  page->heap = h;
  page->source = source;
  page->flags = kind << KIND_SHIFT;
  charge_pages(h, 1);
  char* b = reinterpret_cast<char*>(page) + FURTHER_DATA;
  lay_out_block(b, g_heap_page_size - FURTHER_DATA, reinterpret_cast<char*>(page) + g_heap_page_size);
  if (h->lock_object != nullptr) lock_acquire(&h->lock_object->lock);
  // The ring's tail may have changed while the lock was free, so the number and links are taken
  // from it only now.
  page->page_number = static_cast<uint16_t>(h->prev->page_number + 1);
  page->next = h;
  page->prev = h->prev;
  h->prev->next = page;
  h->prev = page;
  ++h->page_count;
  if (heap_is_pageable(h)) heap_directory_page_added(h, page);
  // The block is on no list, so another task cannot take it before the caller splits and tags it.
  return b;
}

// Merges runs of free blocks on every page, gives wholly free pages other than the first
// back, and rebuilds the free lists. Rebuilding rather than unlinking absorbed blocks one
// by one keeps the singly linked list of 16-byte blocks correct. Called with the lock held;
// answers whether anything was merged or released.
bool merge_all(EngineHeap* h) {
  bool changed = false;
  // Dropping the heads empties the lists without touching a block. The loop below pushes the free
  // blocks again, except those that make up a whole page to be released.
  for (char*& head : h->lists) head = nullptr;
  HeapPage* page = h;
  HeapPage* release_list = nullptr;
  do {
    // Saved first because a page going on release_list has its next overwritten.
    HeapPage* next_page = page->next;
    char* b = reinterpret_cast<char*>(page) + (page == h ? FIRST_DATA : FURTHER_DATA);
    bool whole_page_free = false;
    while (size_of(b) != 0) {
      uint32_t size = size_of(b);
      if (tag_of(b) == FREE_TAG) {
        char* after = b + size;
        // The 16-bit size field bounds a merged block; pages above 64 KiB keep runs split.
        while (size_of(after) != 0 && tag_of(after) == FREE_TAG && size + size_of(after) <= 0xFFF8) {
          // The absorbed header becomes plain data inside the larger block, since walks step from
          // b by the new size.
          size += size_of(after);
          after = b + size;
          changed = true;
        }
        size_of(b) = static_cast<uint16_t>(size);
        // With 8192-byte pages the limit is 8108, and a free block spanning a further page has
        // 8192 - 80 = 8112, so it passes. The zero size behind it confirms that it reaches the
        // sentinel.
        if (page != h && size > g_page_block_limit && size_of(b + size) == 0) {
          whole_page_free = true;
          break;
        }
        push(h, b);
      }
      b += size;
    }
    if (whole_page_free) {
      unlink_page(h, page);
      page->next = release_list;
      release_list = page;
      changed = true;
    }
    page = next_page;
  } while (page != h);
  // Until something sets the flag again, a search that finds no block goes straight to a new page
  // instead of repeating a merge that would gain nothing.
  h->flags &= ~FLAG_MERGEABLE;
  if (release_list != nullptr && heap_is_pageable(h)) heap_renumber_pages(h);
  while (release_list != nullptr) {
    HeapPage* next = release_list->next;
    release_page(release_list, h->database);
    release_list = next;
  }
  return changed;
}

char* find_block(EngineHeap* h, uint32_t d) {
  // Large requests take the first block that is big enough, so this search is linear in the length
  // of the large list.
  if (d >= HEAP_SMALL_LIMIT) {
    for (char* b = h->lists[LIST_LARGE]; b != nullptr; b = links(b)->next) {
      if (size_of(b) >= d) {
        unlink_linked(h, b);
        return b;
      }
    }
    return nullptr;
  }
  uint32_t k = (d - 1) / 8;
  if (char* b = pop(h, k)) return b;
  // The large list comes before the next small classes. Any block on it fits, since a small d is
  // below 320, and cutting from it spares the ready-made small sizes.
  if (char* b = pop(h, LIST_LARGE)) return b;
  for (uint32_t j = k + 1; j < LIST_LARGE; ++j) {
    if (char* b = pop(h, j)) return b;
  }
  return nullptr;
}

// Cuts a tail of more than 15 bytes off `b` as a free block.
inline void split(EngineHeap* h, char* b, uint32_t d) {
  uint32_t size = size_of(b);
  // Sizes are multiples of 8, so what stays uncut is 0 or 8 bytes, too little for a 16-byte block.
  // The block then keeps a size above d, and later code must go by the size field.
  if (size - d > 15) {
    char* tail = b + d;
    size_of(tail) = static_cast<uint16_t>(size - d);
    tag_of(tail) = FREE_TAG;
    push(h, tail);
    size_of(b) = static_cast<uint16_t>(d);
  }
}

EngineHeap* resolve(void* heap_or_block) {
  // A heap pointer works as well as a block, because a heap's first page names itself as its heap.
  // Oversize blocks must not be passed: they have no page header to read.
  if (heap_or_block == nullptr) return heap_current();
  return page_of(heap_or_block)->heap;
}

void* alloc_oversize(size_t size) {
  // Puts 8 bytes in front instead of 4, which keeps the block 8-byte aligned with its header at b
  // - 4. A request of 8109 gives (8109 + 15) & ~7 = 8120.
  size_t d = (size + 15) & ~size_t{7};
  // The size field has 16 bits, so the largest request that fits is 65520, which gives 65528.
  if (d > 0xFFF8) fatal_internal_error(CHECK_OVERSIZE_TOO_LARGE);
  // d >= size + 8: the block's size minus the 8 bytes in front is all usable.
  char* p = static_cast<char*>(mem_alloc(d));
  char* b = p + 8;
  size_of(b) = static_cast<uint16_t>(d);
  tag_of(b) = HEAP_TAG_DATABASE;
  return b;
}

// Rounds up to a power of two, which the mask needs: 8192 gives shift 13 and a block limit of
// 8108, while 10000 would give pages of 16384. Page size 1 stands for a geometry not yet set.
void set_geometry(uint32_t page_size) {
  uint32_t size = 1;
  uint32_t shift = 0;
  while (size < page_size) {
    size <<= 1;
    ++shift;
  }
  g_heap_page_size = size;
  g_heap_page_shift = shift;
  g_heap_page_mask = ~uintptr_t{size - 1};
  g_page_block_limit = size > HEAP_PAGE_OVERHEAD ? size - HEAP_PAGE_OVERHEAD : 0;
  g_heap_oversize_limit = g_page_block_limit;
}

constexpr int32_t COUNTER_FOLD = 65536;

// Called with the lock held.
inline void count_bytes(EngineHeap* h, int32_t delta) {
  int32_t pending = h->pending_bytes + delta;
  // With 60000 pending, another 8112 makes 68112, which is folded into the server counter and
  // leaves 0. Without server counters the sum is dropped, so the pending value stays bounded
  // either way.
  if (__builtin_expect(pending >= COUNTER_FOLD || pending <= -COUNTER_FOLD, 0)) {
    if (g_server_counters != nullptr) ctr_add_server(CTR_SHARED_HEAP_BYTES, static_cast<uint32_t>(pending));
    pending = 0;
  }
  h->pending_bytes = pending;
}

// Without the null test, a heap that has no owner would match a thread that has no current task.
inline bool is_owner(EngineHeap* h) { return h->owner != nullptr && h->owner == thr_current_task(); }

// Gives the owner's kept blocks to the free lists; called by the owner with the lock held.
void flush_owner_cache(EngineHeap* h) {
  if (h->owner_count == 0) return;
  // Starts at 1 because no block is smaller than 16 bytes, so class 0 stays empty.
  for (uint32_t k = 1; k < LIST_LARGE; ++k) {
    char* b = h->owner_lists[k];
    while (b != nullptr) {
      char* next = links(b)->next;
      tag_of(b) = FREE_TAG;
      // Kept blocks still count as allocated, since neither keeping nor reusing them touches the
      // byte count. Their bytes come off only here.
      count_bytes(h, -static_cast<int32_t>(size_of(b)));
      push(h, b);
      b = next;
    }
    h->owner_lists[k] = nullptr;
  }
  h->owner_count = 0;
  // Kept blocks may lie next to free ones, and a merge would have passed over them as used.
  h->flags |= FLAG_MERGEABLE;
}

inline void heap_lock(EngineHeap* h) {
  if (h->lock_object != nullptr) lock_acquire(&h->lock_object->lock);
}
inline void heap_unlock(EngineHeap* h) {
  if (h->lock_object != nullptr) lock_release(&h->lock_object->lock);
}

}  // namespace

EngineHeap* heap_current() {
  TaskContext* task = thr_current() != nullptr ? thr_current_task() : nullptr;
  if (task != nullptr && task->heap != nullptr) return task->heap;
  return g_global_heap;
}

EngineHeap* heap_of(const void* block) { return page_of(block)->heap; }

uint32_t heap_block_size(const void* block) { return size_of(static_cast<char*>(const_cast<void*>(block))); }
uint16_t heap_block_tag(const void* block) { return tag_of(static_cast<char*>(const_cast<void*>(block))); }

uint32_t heap_oversize_limit() { return g_heap_oversize_limit; }

void* heap_alloc(void* heap_or_block, uint32_t tag, size_t size) {
  EngineHeap* h = resolve(heap_or_block);
  if (size == 0) return nullptr;
  // A pageable heap refuses whatever exceeds its limit. A shared heap sends larger requests to the
  // C heap, but only under the database tag, because heap_free recognises such blocks by tag and
  // size.
  if (heap_is_pageable(h)) {
    if (size > heap_pageable_limit(h)) fatal_internal_error(CHECK_PAGEABLE_TOO_LARGE);
  } else if (size > g_heap_oversize_limit) {
    if (tag != HEAP_TAG_DATABASE) fatal_internal_error(CHECK_SHARED_TOO_LARGE);
    return alloc_oversize(size);
  }
  uint32_t d = rounded(size);
  if (d < HEAP_SMALL_LIMIT && is_owner(h)) {
    uint32_t k = (d - 1) / 8;
    // Each of the owner's lists holds blocks of exactly one size, so the kept block fits without a
    // search or split.
    if (char* kept = h->owner_lists[k]) {
      h->owner_lists[k] = links(kept)->next;
      --h->owner_count;
      tag_of(kept) = static_cast<uint16_t>(tag);
      return kept;
    }
  }
  heap_lock(h);
  if (h->lock_object != nullptr) count_bytes(h, static_cast<int32_t>(d));
  char* b = find_block(h, d);
  if (b == nullptr && (h->flags & FLAG_MERGEABLE) != 0) {
    merge_all(h);
    b = find_block(h, d);
  }
  if (b == nullptr) {
    // New pages take the heap's own kind, so release_page undoes the same counters.
    uint32_t kind = h->flags >> KIND_SHIFT;
    heap_unlock(h);
    b = add_page(h, kind);  // returns with the lock held
  }
  split(h, b, d);
  tag_of(b) = static_cast<uint16_t>(tag);
  heap_unlock(h);
  return b;
}

void* heap_alloc_default(size_t size) { return heap_alloc(nullptr, HEAP_TAG_GENERIC, size); }

void heap_free(void* block) {
  if (block == nullptr) return;
  char* b = static_cast<char*>(block);
  uint32_t size = size_of(b);
  // Must come before the page lookup, as an oversize block has no page header. With 8192-byte
  // pages the threshold is rounded(8108) = 8112, the largest block a page can hold, and the
  // smallest oversize block is 8120.
  if (tag_of(b) == HEAP_TAG_DATABASE && size > oversize_threshold()) {
    mem_free(b - 8);
    return;
  }
  HeapPage* page = page_of(b);
  EngineHeap* h = page->heap;
  // Only a block filling a further page is this large, so the page leaves the ring at once without
  // a merge. Once unlinked, the page is out of reach of other tasks and can be released after the
  // lock is dropped.
  if (size > g_page_block_limit) {
    heap_lock(h);
    if (h->lock_object != nullptr) count_bytes(h, -static_cast<int32_t>(size));
    unlink_page(h, page);
    if (heap_is_pageable(h)) heap_renumber_pages(h);
    heap_unlock(h);
    release_page(page, h->database);
    return;
  }
  if (size < HEAP_SMALL_LIMIT && is_owner(h)) {
    if (h->owner_count < OWNER_CACHE_LIMIT) {
      uint32_t k = (size - 1) / 8;
      tag_of(b) = HEAP_TAG_OWNER_CACHED;
      links(b)->next = h->owner_lists[k];
      h->owner_lists[k] = b;
      ++h->owner_count;
      return;
    }
    // The owner's lists are full, so all kept blocks go to the free lists in one locked pass, and
    // the current block then takes the ordinary path below.
    heap_lock(h);
    flush_owner_cache(h);
    heap_unlock(h);
  }
  heap_lock(h);
  if (h->lock_object != nullptr) count_bytes(h, -static_cast<int32_t>(size));
  tag_of(b) = FREE_TAG;
  push(h, b);
  h->flags |= FLAG_MERGEABLE;
  heap_unlock(h);
}

// Tries to resize in place and otherwise moves the block under its old tag. Size 0 on a page block
// does not free it: rounded(0) is 16, so the caller still holds a minimum block.
void* heap_realloc(void* block, size_t size) {
  if (block == nullptr) return heap_alloc(nullptr, HEAP_TAG_GENERIC, size);
  char* b = static_cast<char*>(block);
  uint16_t tag = tag_of(b);
  uint32_t old_size = size_of(b);
  bool oversize = tag == HEAP_TAG_DATABASE && old_size > oversize_threshold();
  bool pageable = !oversize && heap_is_pageable(page_of(b)->heap);
  size_t limit = pageable ? heap_pageable_limit(page_of(b)->heap) : g_heap_oversize_limit;
  if (pageable && size > limit) fatal_internal_error(CHECK_PAGEABLE_REALLOC_TOO_LARGE);
  if (size > g_heap_oversize_limit && tag != HEAP_TAG_DATABASE) fatal_internal_error(CHECK_REALLOC_TOO_LARGE);
  if (!oversize && size <= limit) {
    // A block of size 24 asked for 40 bytes needs d = 48. With a free neighbour of 64 it grows to
    // 88, and the 40 bytes beyond d are cut off as a free block.
    uint32_t d = rounded(size);
    EngineHeap* h = page_of(b)->heap;
    heap_lock(h);
    uint32_t have = size_of(b);
    // Grows over free neighbours of 24 bytes or more (16-byte blocks are on the singly
    // linked list and stay where they are).
    while (have < d) {
      char* after = b + have;
      uint32_t next_size = size_of(after);
      // The test for 24 also stops at the sentinel, whose size is 0. The last test keeps the sum
      // within the 16-bit size field.
      if (next_size < 24 || tag_of(after) != FREE_TAG || have + next_size > 0xFFF8) break;
      unlink_linked(h, after);
      have += next_size;
    }
    // Stored even when the growth falls short: the neighbours taken are off their lists and now
    // belong to this block, and go back with it when it is freed after the move.
    size_of(b) = static_cast<uint16_t>(have);
    if (have >= d) {
      if (have - d > 15) {
        split(h, b, d);
        // The tail may border a free block. A tail cut during an allocation needs no flag, because
        // it comes from a block that was already free.
        h->flags |= FLAG_MERGEABLE;
      }
      heap_unlock(h);
      return b;
    }
    heap_unlock(h);
  }
  // An oversize block cannot lead to a heap, so its replacement is requested from the global heap.
  // Other blocks stay in their own heap, unless the new size is itself oversize.
  void* moved = heap_alloc(oversize ? static_cast<void*>(g_global_heap) : static_cast<void*>(b), tag, size);
  uint32_t keep = (oversize ? old_size - 8 : size_of(b) - 4);
  std::memcpy(moved, b, keep < size ? keep : size);
  heap_free(b);
  return moved;
}

// The memory must be aligned to the page size, or masking a block's address would not find this
// header. After the first heap page_size is ignored, and the page's flags must already hold its
// kind.
EngineHeap* heap_init_shared(void* page_memory, int32_t source, uint32_t page_size) {
  // The first page holds the heap's header, a block and the page overhead: a smaller page
  // would lay its first block out past the page's end.
  if (g_global_heap == nullptr && g_heap_page_size <= 1 && page_size < HEAP_MIN_PAGE_SIZE) {
    fatal_internal_error(CHECK_PAGE_TOO_SMALL);
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> g(g_heap_list_lock);
    if (g_global_heap == nullptr && g_heap_page_size <= 1) {
      set_geometry(page_size < 2 ? 1 : page_size);
      first = true;
    }
  }
  auto* h = static_cast<EngineHeap*>(page_memory);
  // Read before the memset clears the flags.
  uint32_t kind = first ? HEAP_PAGE_CACHE : (h->flags >> KIND_SHIFT);
  std::memset(h, 0, sizeof(EngineHeap));
  h->next = h;
  h->prev = h;
  h->heap = h;
  h->source = source;
  h->flags = kind << KIND_SHIFT;
  h->page_count = 1;
  char* b = reinterpret_cast<char*>(h) + FIRST_DATA;
  lay_out_block(b, g_heap_page_size - FIRST_DATA, reinterpret_cast<char*>(h) + g_heap_page_size);
  push(h, b);
  auto* lock = static_cast<HeapLockObject*>(mem_alloc(sizeof(HeapLockObject)));
  new (lock) HeapLockObject{};
  h->lock_object = lock;
  std::lock_guard<std::mutex> g(g_heap_list_lock);
  if (g_global_heap == nullptr) {
    g_global_heap = h;
  } else {
    // Goes in behind the global heap, which therefore stays at the head of the chain.
    lock->next_shared = g_global_heap->lock_object->next_shared;
    g_global_heap->lock_object->next_shared = h;
  }
  return h;
}

EngineHeap* heap_create_shared(uint32_t kind, TaskContext* owner) {
  int32_t source = 0;
  HeapPage* page = new_page(kind, nullptr, &source);
  page->flags = kind << KIND_SHIFT;  // read back by heap_init_shared
  EngineHeap* h = heap_init_shared(page, source, g_heap_page_size);
  h->owner = owner;
  return h;
}

// Blocks still in use on the heap's pages go with them; oversize blocks are not on those pages and
// have to be freed one by one. Nobody else may be using the heap.
void heap_destroy(EngineHeap** ref) {
  EngineHeap* h = *ref;
  if (h == nullptr) return;
  *ref = nullptr;
  HeapLockObject* lock = h->lock_object;
  if (lock != nullptr) {
    // The heap leaves the chain before its pages go, because heap_compact walks the chain under
    // this same lock.
    std::lock_guard<std::mutex> g(g_heap_list_lock);
    if (g_global_heap == h) {
      g_global_heap = lock->next_shared;
      // The last shared heap gone: the geometry may be set again.
      if (g_global_heap == nullptr) g_heap_page_size = 1;
    } else {
      for (EngineHeap* o = g_global_heap; o != nullptr; o = o->lock_object->next_shared) {
        if (o->lock_object->next_shared == h) {
          o->lock_object->next_shared = lock->next_shared;
          break;
        }
      }
    }
  }
  Database* db = h->database;
  HeapPage* page = h->next;
  while (page != h) {
    HeapPage* next = page->next;
    release_page(page, db);
    page = next;
  }
  // The first page goes last, since releasing each further page still reads the heap's header in
  // it. The lock pointer was copied earlier for the same reason.
  release_page(h, db);
  if (lock != nullptr) mem_free(lock);
}

// A false answer can also mean that another compaction was running and nothing was tried. Kept
// blocks are given back only when the caller owns the heap; those of other owners stay as they
// are.
bool heap_compact(void* block) {
  if (block != nullptr) {
    EngineHeap* h = page_of(block)->heap;
    if (g_heap_compacting.exchange(true)) return false;
    heap_lock(h);
    if (is_owner(h)) flush_owner_cache(h);
    bool changed = merge_all(h);
    heap_unlock(h);
    g_heap_compacting.store(false);
    return changed;
  }
  if (g_heap_compacting.exchange(true)) return false;
  bool changed = false;
  {
    // The list lock is taken before each heap's lock. Code that holds a heap's lock must not take
    // the list lock, or the two could deadlock.
    std::lock_guard<std::mutex> g(g_heap_list_lock);
    for (EngineHeap* h = g_global_heap; h != nullptr; h = h->lock_object->next_shared) {
      heap_lock(h);
      if (is_owner(h)) flush_owner_cache(h);
      changed |= merge_all(h);
      heap_unlock(h);
    }
  }
  g_heap_compacting.store(false);
  return changed;
}

// Takes no lock, so the heap must not change during the walk apart from what the routine does.
int heap_walk(void* block, HeapWalkRoutine routine, void* argument) {
  EngineHeap* h = page_of(block)->heap;
  HeapPage* page = h;
  do {
    char* b = reinterpret_cast<char*>(page) + (page == h ? FIRST_DATA : FURTHER_DATA);
    while (size_of(b) != 0) {
      uint32_t size = size_of(b);
      uint16_t tag = tag_of(b);
      // Kept blocks are skipped along with free ones, as their owner has already freed them.
      if (tag != FREE_TAG && tag != HEAP_TAG_OWNER_CACHED && routine(b, argument) == 0) return 0;
      b += size;
    }
    page = page->next;
  } while (page != h);
  return 1;
}

uint32_t heap_page_count(void* block) { return page_of(block)->heap->page_count; }

// The chain runs through the lock objects, so each link is read before its object is freed.
// Afterwards the heaps run unlocked and heap_compact must not be called with null, because it
// follows the same chain.
void heap_free_lock_objects() {
  std::lock_guard<std::mutex> g(g_heap_list_lock);
  EngineHeap* h = g_global_heap;
  while (h != nullptr) {
    HeapLockObject* lock = h->lock_object;
    h->lock_object = nullptr;
    h = lock->next_shared;
    mem_free(lock);
  }
}

namespace {

ArenaAllocator* arena_near(const void* owner) {
  if (owner == nullptr) return nullptr;
  return page_arena_on_page(page_of(owner));
}

}  // namespace

void* heap_alloc_with_owner(const void* owner, uint32_t tag, size_t size) {
  // The arena is not given the tag; only the engine heap records it.
  if (ArenaAllocator* a = arena_near(owner)) return a->alloc(1, size);
  return heap_alloc(const_cast<void*>(owner), tag, size);
}

void heap_free_with_owner(void* block) {
  if (ArenaAllocator* a = arena_near(block)) {
    a->release(block);
    return;
  }
  heap_free(block);
}

void* heap_realloc_with_owner(void* block, size_t size) {
  if (block != nullptr) {
    if (PageArena* a = page_arena_on_page(page_of(block))) return a->realloc(block, size);
  }
  return heap_realloc(block, size);
}

bool heap_owner_is_task_private(const void* owner) {
  if (owner == nullptr) return false;
  // Only arena pages qualify until heaps without a lock (pageable heaps) exist.
  return page_arena_on_page(page_of(owner)) != nullptr;
}

uint32_t heap_page_block_limit() { return g_page_block_limit; }

uint32_t heap_pageable_limit(const EngineHeap* h) {
  uint32_t db_limit = db_block_limit(h->database);
  return db_limit < g_page_block_limit ? db_limit : g_page_block_limit;
}

uint32_t heap_task_cache_pages() {
  TaskContext* task = thr_current_task();
  if (task == nullptr) return 0;
  const int32_t n = task->heap_cache_pages.load(std::memory_order_relaxed);
  // A negative count reads as 0, because the cast would turn -1 into 4294967295.
  return n < 0 ? 0u : static_cast<uint32_t>(n);
}

void heap_charge_to_task(EngineHeap* h, TaskContext* task) {
  if (h == nullptr || h->charged_task == task) return;
  const int32_t pages = static_cast<int32_t>(h->page_count);
  // The old task is relieved before the field changes. Moving 3 pages takes 3 from the old task,
  // gives 3 to the new one and leaves the overall total unchanged; a null on either side skips
  // that half.
  charge_pages(h, -pages);
  h->charged_task = task;
  charge_pages(h, pages);
}

// db must not be null, since a heap counts as pageable only through its database. The geometry
// must already be set by a shared heap.
EngineHeap* heap_create_pageable(Database* db, uint32_t kind) {
  int32_t source = 0;
  auto* h = static_cast<EngineHeap*>(new_page(kind, db, &source));
  // Leaves lock_object and owner null, so the lock calls do nothing and freed blocks go straight
  // to the free lists.
  std::memset(h, 0, sizeof(EngineHeap));
  h->next = h;
  h->prev = h;
  h->heap = h;
  h->source = source;
  h->flags = kind << KIND_SHIFT;
  h->page_count = 1;
  h->database = db;
  char* b = reinterpret_cast<char*>(h) + FIRST_DATA;
  lay_out_block(b, g_heap_page_size - FIRST_DATA, reinterpret_cast<char*>(h) + g_heap_page_size);
  push(h, b);
  return h;
}
