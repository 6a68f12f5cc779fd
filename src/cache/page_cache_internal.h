// Handle-list steps shared by the handle operations and the page-handle move of the page
// cache. Module-internal: callers hold the bucket lock of the frame's page.
#pragma once

#include "cache/page_cache.h"

// The store of a handle's frame for the page-handle move, which changes other tasks' handles
// (see PageHandle).
inline void cache_handle_store_frame(PageHandle* h, CacheFrame* f) {
  std::atomic_ref<CacheFrame*>(h->frame).store(f, std::memory_order_release);
}

// The frame's bytes may change from here on (a write pin granted, the bytes made valid or
// replaced): a new version without the check mark (still under a write pin when one is
// held). Bucket lock held.
inline void cache_frame_bytes_change(CacheFrame* f) {
  const uint32_t v = f->content_version.load(std::memory_order_relaxed);
  f->content_version.store(((v | 7u) + 1u) | (f->owner != nullptr ? 4u : 0u), std::memory_order_release);
}
// A write pin granted: a new version, under a write pin, which tells the owner whether the
// bytes were marked.
inline void cache_frame_write_granted(CacheFrame* f) {
  const uint32_t v = f->content_version.load(std::memory_order_relaxed);
  f->content_version.store(((v | 7u) + 1u) | ((v & 1u) << 1) | 4u, std::memory_order_release);
}
// The write pin ended (its owner's last pin went, or it became a read pin).
inline void cache_frame_write_ended(CacheFrame* f) {
  f->content_version.fetch_and(~4u, std::memory_order_acq_rel);
}

// Attaches the handle to the frame of `bucket` (front of the frame's handle list); the
// handle's pin flag and position are left as they are.
void cache_handle_push(PageHandle* handle, CacheFrame* frame, CacheBucket* bucket);
// Takes the handle off the frame's handle list.
void cache_handle_unlink(PageHandle* handle, CacheFrame* frame);
