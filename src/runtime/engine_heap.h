// Engine heaps: tagged blocks on pages of the page cache (shared heaps, locked) or of a
// database (pageable heaps, owned by one task at a time). Every allocation names a heap, a
// block whose heap is meant, or 0 for the current task's heap.
//
// Thread-safety: a shared heap's lock guards its lists and pages; pageable heaps are used by
// one task at a time.
//
// Declared here for the containers and the storage code until the engine-heap module lands
// with its full interface.
#pragma once

#include <cstddef>
#include <cstdint>

// Heap geometry, set by the first shared heap: the cache page size (a power of two), its
// mask (block & mask is the block's page) and the largest block a shared heap serves.
extern uint32_t g_heap_page_size;
extern uintptr_t g_heap_page_mask;
extern uint32_t g_heap_oversize_limit;

// Block of `size` bytes with allocation tag `tag` in the heap of `heap_or_block` (0: the
// current task's heap, else the global heap); nullptr for size 0.
void* heap_alloc(void* heap_or_block, uint32_t tag, size_t size);
void heap_free(void* block);
void* heap_realloc(void* block, size_t size);
uint32_t heap_oversize_limit();

// The same, routed to a PageArena when the owner lies on an arena page.
void* heap_alloc_with_owner(const void* owner, uint32_t tag, size_t size);
void heap_free_with_owner(void* block);
void* heap_realloc_with_owner(void* block, size_t size);

// True when `owner` lies on a PageArena page (page_arena_on_page, runtime/page_arena.h) or
// in a heap without its own lock (a task-private heap): containers near it are limited by
// the current database's block limit instead of g_heap_oversize_limit. `owner` may be any
// address (a container on the stack or in the C heap): such addresses answer false.
bool heap_owner_is_task_private(const void* owner);
