// The page cache: the buffer manager of all databases (g_page_cache). Besides database
// pages it lends whole pages to engine heaps and page arenas.
//
// Thread-safety: every operation may be called from any task; the cache locks internally.
//
// Declared here for the runtime's users of whole cache pages; the cache itself is built
// with the page-cache module.
#pragma once

class PageCache {
 public:
  virtual ~PageCache() = default;
  // The memory of a whole cache page for a heap, aligned to the page size; its source
  // handle (the frame) is stored through `source`. Failures are handled inside the cache.
  virtual void* alloc_heap_page(void** source) = 0;
  // Gives a page of alloc_heap_page back.
  virtual void release_heap_page(void* page, void* source) = 0;
};

extern PageCache* g_page_cache;
