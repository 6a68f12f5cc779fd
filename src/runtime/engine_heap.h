// Engine heaps: tagged blocks on pages of the page cache (shared heaps, locked) or of a
// database (pageable heaps, owned by one task at a time). Every allocation names a heap, a
// block whose heap is meant, or 0 for the current task's heap.
//
// Thread-safety: a shared heap's lock guards its lists and pages; pageable heaps are used by
// one task at a time.
//
// Layout (64-bit): every block has a 4-byte header in front of it (16-bit size including
// the header, a multiple of 8 and at least 16; 16-bit tag, 0 = free). Free blocks of
// exactly 8*(k+1) bytes sit on list k (1..38), every free block of HEAP_SMALL_LIMIT bytes
// or more on list 39. Freed blocks are merged only when an allocation finds no fitting
// block or a compaction runs, so allocation and free are constant time.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>

// Heap geometry, set by the first shared heap: the cache page size (a power of two), its
// mask (block & mask is the block's page) and the largest block a shared heap serves.
extern uint32_t g_heap_page_size;
extern uintptr_t g_heap_page_mask;
extern uint32_t g_heap_oversize_limit;
extern uint32_t g_heap_page_shift;

class EngineHeap;
struct TaskContext;

inline constexpr uint32_t HEAP_SMALL_LIMIT = 320;
inline constexpr uint32_t HEAP_LIST_COUNT = 40;
// Bytes a page header takes in front of the first block of a page that is not the first
// page of its heap; a page's block limit (largest request) is the page size minus
// HEAP_PAGE_OVERHEAD.
// (80-byte page header with 64-bit ring pointers and relocation word, plus the sentinel.)
inline constexpr uint32_t HEAP_PAGE_OVERHEAD = 84;

// Page kinds (bits 30-31 of a page's flags).
enum HeapPageKind : uint32_t {
  HEAP_PAGE_FILE = 0,
  HEAP_PAGE_COUNTED = 1,
  HEAP_PAGE_CACHE = 2,
  // Cache pages of a heap private to one build of a plan node (the hash operators), made by
  // heap_create and destroyed whole; they count for the creating task.
  HEAP_PAGE_PRIVATE = 3,
};

extern EngineHeap* g_global_heap;
extern std::atomic<int64_t> g_heap_pages_current;
extern std::atomic<int64_t> g_heap_pages_peak;
extern std::atomic<int64_t> g_counted_cache_pages;
// Cache pages held by the heaps that tasks made for themselves (heap_create of a cache-page
// kind), all tasks together; each task's own share is TaskContext::heap_cache_pages. The
// statement memory monitor reads both.
extern std::atomic<int64_t> g_heap_task_pages;
// The current task's share (0 without a task).
uint32_t heap_task_cache_pages();
// Charges the heap's pages to `task` from now on (null: to nobody); its current pages move.
void heap_charge_to_task(EngineHeap* heap, TaskContext* task);

// Block of `size` bytes with allocation tag `tag` in the heap of `heap_or_block` (0: the
// current task's heap, else the global heap); nullptr for size 0.
void* heap_alloc(void* heap_or_block, uint32_t tag, size_t size);
void heap_free(void* block);
void* heap_realloc(void* block, size_t size);
uint32_t heap_oversize_limit();
// The largest block a pageable (cache-page) heap hands out: a page less its overhead.
uint32_t heap_page_block_limit();
// heap_alloc(0, 1, size).
void* heap_alloc_default(size_t size);
// The current task's heap, else the global heap.
EngineHeap* heap_current();
// Turns a whole cache page (from PageCache::take_buffer with its physical index) into
// a shared heap; the first call sets the geometry from `page_size` and makes the page the
// global heap. A first page below HEAP_MIN_PAGE_SIZE (engine_heap_internal.h) is refused
// (internal error 101514).
EngineHeap* heap_init_shared(void* page, int32_t source, uint32_t page_size);
// A new shared heap on a page of the page cache (kind HEAP_PAGE_COUNTED or HEAP_PAGE_CACHE).
// A task heap names its task as owner: small blocks the owner frees are kept back for its
// own next allocations of the same class without taking the heap's lock (other tasks see
// them as used until the owner gives them back, at 256 kept blocks or when it compacts).
EngineHeap* heap_create_shared(uint32_t kind, TaskContext* owner = nullptr);
// Releases every page of the heap and clears the reference.
void heap_destroy(EngineHeap** heap);
// Merges free blocks of the block's heap (0: of every shared heap) and gives wholly free
// pages back; true when anything was merged or released.
bool heap_compact(void* block);
// Calls routine(block, argument) for every used block in ring order; answers 0 when the
// routine answered 0 (which stops the walk), else 1.
using HeapWalkRoutine = int (*)(void* block, void* argument);
int heap_walk(void* block, HeapWalkRoutine routine, void* argument);
uint32_t heap_page_count(void* block);
// Size (including the header) and tag of a block.
uint32_t heap_block_size(const void* block);
uint16_t heap_block_tag(const void* block);
// The heap a block lives in.
EngineHeap* heap_of(const void* block);
// At shutdown: frees the lock objects of every shared heap.
void heap_free_lock_objects();

// The same, routed to a PageArena when the owner lies on an arena page. The owner must be
// null, an engine-heap block or an arena block: its page's first words are read.
void* heap_alloc_with_owner(const void* owner, uint32_t tag, size_t size);
void heap_free_with_owner(void* block);
void* heap_realloc_with_owner(void* block, size_t size);

// True when `owner` lies on a PageArena page (page_arena_on_page, runtime/page_arena.h) or
// in a heap without its own lock (a task-private heap): containers near it are limited by
// the current database's block limit instead of g_heap_oversize_limit. `owner` may be any
// address (a container on the stack or in the C heap): such addresses answer false.
bool heap_owner_is_task_private(const void* owner);
