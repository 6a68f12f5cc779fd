// Handle-list steps shared by the handle operations and the page-handle move of the page
// cache. Module-internal: callers hold the bucket lock of the frame's page.
#pragma once

#include "cache/page_cache.h"

// The store of a handle's frame for the page-handle move, which changes other tasks' handles
// (see PageHandle).
inline void cache_handle_store_frame(PageHandle* h, CacheFrame* f) {
  std::atomic_ref<CacheFrame*>(h->frame).store(f, std::memory_order_release);
}

// Attaches the handle to the frame of `bucket` (front of the frame's handle list); the
// handle's pin flag and position are left as they are.
void cache_handle_push(PageHandle* handle, CacheFrame* frame, CacheBucket* bucket);
// Takes the handle off the frame's handle list.
void cache_handle_unlink(PageHandle* handle, CacheFrame* frame);
