// PageArena: a bump allocator over whole cache pages, for many small allocations that
// die together (plan and optimizer objects while a statement compiles). Its pages carry a
// marker and the arena's address in their first two words, so that the owner-aware heap
// operations (heap_alloc_with_owner and siblings) route allocations near such a page to
// the arena; blocks start PAGE_ARENA_DATA_OFFSET bytes into the page.
//
// Thread-safety: none; an arena belongs to one task (its connection's compile).
#pragma once

#include <cstddef>
#include <cstdint>

class SegArray;

// The operations an owner-aware allocation is routed to.
class ArenaAllocator {
 public:
  virtual ~ArenaAllocator() = default;
  // A block of n bytes; the first argument is ignored by the page arena.
  virtual void* alloc(uint32_t ignored, size_t n) = 0;
  // Releases one block (a page arena frees nothing before it is destroyed).
  virtual void release(void* block) = 0;
};

constexpr uint32_t PAGE_ARENA_DATA_OFFSET = 24;

// One entry of the arena's page list.
struct ArenaPage {
  void* page;
  int32_t physical_index;  // the page cache's index of the page (-1: none)
};

class PageArena : public ArenaAllocator {
 public:
  char* next_free = nullptr;  // next free byte in the current page
  size_t bytes_left = 0;      // bytes left in the current page
  void* heap;                 // heap of the page list
  SegArray* pages;            // ArenaPage entries, allocated in `heap` (tag 16)

  explicit PageArena(void* heap);
  ~PageArena() override;  // returns every page to the page cache and destroys the list

  // n rounded up to a multiple of 8; a request larger than a page's room is internal
  // error 104001.
  void* alloc(uint32_t ignored, size_t n) override;
  void release(void* block) override;
  // A new block of n bytes holding min(n, bytes from `block` to the end of its page) of
  // the old block's bytes; the old block is released.
  void* realloc(void* block, size_t n);
  // Destroys the arena and frees it (it lives in the C heap).
  void destroy_delete();
};

// A new arena in the C heap whose page list lives in `heap`.
PageArena* page_arena_create(void* heap);

// The arena owning `page` (an address aligned to the heap page size), nullptr when the
// page is no arena page.
PageArena* page_arena_on_page(const void* page);
