// Engine-heap allocation and free for callers that know their task (looked up once, or
// passed down): the owner's fast path of a task heap, inline. A block the owning task freed
// earlier serves its next allocation of the same size class without the heap's lock and
// without looking the current task up (thr_current_task is out of line, since a fiber may
// resume on another thread). Everything else goes to heap_alloc / heap_free.
//
// Thread-safety: as engine_heap.h; `task` must be the running task (the owner's lists are
// touched only by their owner).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/engine_heap.h"
#include "runtime/engine_heap_internal.h"
#include "runtime/heap_tags.h"

inline uint32_t heap_owner_class(size_t size) {
  // The heap's rounding: header included, a multiple of 8, at least 16 bytes.
  const size_t d = (size + 4 + 7) & ~size_t{7};
  return static_cast<uint32_t>(((d < 16 ? 16 : d) - 1) / 8);
}

inline void* heap_alloc(TaskContext* task, EngineHeap* heap, uint32_t tag, size_t size) {
  if (task != nullptr && heap->owner == task && size != 0 && size + 4 + 7 < HEAP_SMALL_LIMIT) {
    const uint32_t k = heap_owner_class(size);
    if (char* kept = heap->owner_lists[k]) {
      heap->owner_lists[k] = *reinterpret_cast<char**>(kept);
      --heap->owner_count;
      // Tags are relaxed atomics: another task's merge may read them (engine_heap.cpp).
      std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(kept - 2)).store(static_cast<uint16_t>(tag),
                                                                              std::memory_order_relaxed);
      return kept;
    }
  }
  return heap_alloc(static_cast<void*>(heap), tag, size);
}

inline void heap_free(TaskContext* task, void* block) {
  if (block == nullptr) return;
  char* b = static_cast<char*>(block);
  const uint16_t size = heap_size_word(b);
  // Small blocks never live in the C heap (oversize) nor fill a page of their own.
  if (task != nullptr && size < HEAP_SMALL_LIMIT) {
    EngineHeap* h = heap_page_of(b)->heap;
    if (h->owner == task && h->owner_count < HEAP_OWNER_CACHE_LIMIT) {
      const uint32_t k = (size - 1u) / 8;
      std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(b - 2)).store(HEAP_TAG_OWNER_CACHED,
                                                                           std::memory_order_relaxed);
      *reinterpret_cast<char**>(b) = h->owner_lists[k];
      h->owner_lists[k] = b;
      ++h->owner_count;
      return;
    }
  }
  heap_free(block);
}
