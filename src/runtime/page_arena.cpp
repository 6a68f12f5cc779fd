/*
 * Serves blocks by advancing next_free through the current page and takes another page when the
 * rest is too small. The page list records each page with its physical index, so that the
 * destructor can give all of them back.
 */
#include "runtime/page_arena.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/page_source_services.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/heap_tags.h"
#include "runtime/memory.h"
#include "runtime/segarray.h"

namespace {

// Its address marks arena pages; no other page starts with it.
const char g_page_arena_marker = 0;

constexpr uint32_t ARENA_PAGE_LIST_STEP = 10;  // page-list capacity grows by 10 entries

}  // namespace

// Compares the first word with the marker's address, not its value; the page must be readable for
// two words.
PageArena* page_arena_on_page(const void* page) {
  const void* const* words = static_cast<const void* const*>(page);
  if (words[0] != &g_page_arena_marker) return nullptr;
  return static_cast<PageArena*>(const_cast<void*>(words[1]));
}

PageArena::PageArena(void* h) : heap(h) {
  pages = segarr_new(heap, HEAP_TAG_PAGE_LIST, HEAP_TAG_PAGE_LIST, sizeof(ArenaPage), 0);
}

PageArena::~PageArena() {
  if (pages == nullptr) return;
  for (uint32_t i = 0; i < pages->requested; ++i) {
    ArenaPage* e = static_cast<ArenaPage*>(segarr_elem(pages, i));
    page_source_return_buffer(e->page, e->physical_index);
  }
  segarr_delete(pages);
  pages = nullptr;
  next_free = nullptr;
  bytes_left = 0;
}

void* PageArena::alloc(uint32_t, size_t n) {
  // Rounding keeps next_free 8-byte aligned: 13 becomes (13 + 7) & ~7 = 16.
  n = (n + 7) & ~size_t{7};
  if (n <= bytes_left) {
    void* p = next_free;
    next_free += n;
    bytes_left -= n;
    return p;
  }
  // The unused tail of the previous page is abandoned from here on.
  size_t room = g_heap_page_size > PAGE_ARENA_DATA_OFFSET ? g_heap_page_size - PAGE_ARENA_DATA_OFFSET : 0;
  if (n > room) fatal_internal_error(104001, "page arena request larger than a page");
  if (pages->requested == pages->allocated) {
    segarr_set_capacity(pages, pages->allocated + ARENA_PAGE_LIST_STEP);
  }
  segarr_resize(pages, pages->requested + 1);
  ArenaPage* e = static_cast<ArenaPage*>(segarr_elem(pages, pages->requested - 1));
  e->physical_index = -1;
  e->page = page_source_take_buffer(&e->physical_index);
  void** words = static_cast<void**>(e->page);
  words[0] = const_cast<char*>(&g_page_arena_marker);
  // Pages hold the arena's raw address, so the arena must not move while it owns any.
  words[1] = this;
  char* p = static_cast<char*>(e->page) + PAGE_ARENA_DATA_OFFSET;
  next_free = p + n;
  bytes_left = room - n;
  return p;
}

void PageArena::release(void*) {}

void* PageArena::realloc(void* block, size_t n) {
  void* p = alloc(0, n);
  if (block != nullptr) {
    // Blocks carry no length, so the copy is bounded by the page end: with 8192-byte pages, a
    // block at offset 8000 yields at most 192 bytes, possibly including later blocks' bytes.
    uintptr_t page_end = (reinterpret_cast<uintptr_t>(block) & g_heap_page_mask) + g_heap_page_size;
    size_t available = page_end - reinterpret_cast<uintptr_t>(block);
    std::memmove(p, block, std::min(n, available));  // the new block may follow the old one
    release(block);
  }
  return p;
}

void PageArena::destroy_delete() {
  // The object was built by placement new in mem_alloc memory, so destruction and freeing are
  // separate steps.
  this->~PageArena();
  mem_free(this);
}

PageArena* page_arena_create(void* heap) {
  void* p = mem_alloc(sizeof(PageArena));
  return new (p) PageArena(heap);
}
