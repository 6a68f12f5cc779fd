// Moving the handles of a changing page (split, emptied, freed) to the pages their
// visitor names, so that open scans neither skip nor repeat entries.
#include "cache/page_cache.h"
#include "cache/page_cache_internal.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

void PageCache::move_page_handles(PageHandleVisitor* visitor, uint8_t database, uint32_t page, uint32_t first_page,
                                  uint32_t second_page) {
  CacheBucket* b = bucket_of(page);
  {
    // Most changed pages carry no handle (every leaf insertion asks): answered under the
    // bucket lock alone. A handle attached after this look is attached after the change,
    // as it would be after the move below.
    lock_acquire(&b->lock);
    CacheFrame* f = bucket_find_to_front(b, database, page);
    const bool none = f == nullptr || f->handles == nullptr;
    lock_release(&b->lock);
    if (none) return;
  }
  // A handle on its way names this lock instead of a bucket lock: an owner that reaches
  // for it waits here until the handle has arrived, and then finds the new bucket.
  QueueLock* transit = &thr_current_task()->handle_move_lock;
  lock_acquire(transit);

  const uint32_t targets[2] = {first_page, second_page};
  // Handles bound for each target, linked through their `next` words (no allocation).
  PageHandle* bound[2] = {nullptr, nullptr};

  lock_acquire(&b->lock);
  CacheFrame* f = bucket_find_to_front(b, database, page);
  if (f != nullptr) {
    bool any_left = false;
    PageHandle** link = &f->handles;
    while (*link != nullptr) {
      PageHandle* h = *link;
      int answer = visitor->visit(h);
      if (answer != HANDLE_VISIT_TO_FIRST && answer != HANDLE_VISIT_TO_SECOND) {
        link = &h->next;
        continue;
      }
      *link = h->next;
      any_left = true;
      if (h->flags & HANDLE_PINNED) {
        cache_handle_set_flags(h, static_cast<uint16_t>(h->flags & ~HANDLE_PINNED));
        frame_unpin_locked(f);
      }
      int k = answer - HANDLE_VISIT_TO_FIRST;
      if (targets[k] == 0) {
        h->next = nullptr;
        cache_handle_store_frame(h, nullptr);
        h->bucket_lock.store(nullptr, std::memory_order_release);
      } else {
        h->next = bound[k];
        bound[k] = h;
        h->bucket_lock.store(transit, std::memory_order_release);
      }
    }
    if (any_left) {
      // Pins may have gone; waiters look again in any case, since the frame's handle list
      // changed under them.
      cond_broadcast_if_waiting(&f->pin_waiters);
      frame_requeue(f);
    }
  }
  lock_release(&b->lock);

  for (int k = 0; k < 2; ++k) {
    if (bound[k] == nullptr) continue;
    CacheBucket* tb;
    CacheFrame* tf = find_or_reference(database, targets[k], &tb);
    // Collected newest first and pushed to the front: the handles keep their order.
    for (PageHandle* h = bound[k]; h != nullptr;) {
      PageHandle* after = h->next;
      cache_handle_push(h, tf, tb);
      h = after;
    }
    lock_release(&tb->lock);
  }
  lock_release(transit);
}
