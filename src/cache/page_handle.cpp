// Page handles: callers' holds on cache frames, pinned or only attached.
#include <cstring>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_cache_internal.h"
#include "runtime/fatal_error.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

namespace {

// Takes the bucket lock the handle names; another task may move the handle while this one
// waits, so the lock is checked again once held.
QueueLock* lock_handle(PageHandle* h) {
  for (;;) {
    QueueLock* l = h->bucket_lock.load(std::memory_order_acquire);
    if (l == nullptr) return nullptr;
    lock_acquire(l);
    if (h->bucket_lock.load(std::memory_order_relaxed) == l) return l;
    lock_release(l);
  }
}

CacheBucket* bucket_of_lock(QueueLock* l) { return reinterpret_cast<CacheBucket*>(l); }

}  // namespace

void cache_handle_push(PageHandle* h, CacheFrame* f, CacheBucket* b) {
  h->bucket_lock.store(&b->lock, std::memory_order_release);
  cache_handle_store_frame(h, f);
  h->next = f->handles;
  f->handles = h;
}

void cache_handle_unlink(PageHandle* h, CacheFrame* f) {
  for (PageHandle** p = &f->handles; *p != nullptr; p = &(*p)->next) {
    if (*p == h) {
      *p = h->next;
      h->next = nullptr;
      return;
    }
  }
}

static_assert(offsetof(CacheBucket, lock) == 0, "a handle's bucket lock names its bucket");

PageHandle* cache_handle_pin(PageHandle* h, int mode) {
  PageCache* c = page_cache();
  TaskContext* task = thr_current_task();
  for (;;) {
    QueueLock* l = lock_handle(h);
    if (l == nullptr || h->frame == nullptr) {
      if (l != nullptr) lock_release(l);
      return nullptr;
    }
    CacheFrame* f = h->frame;
    CacheBucket* b = bucket_of_lock(l);
    if (!cache_frame_try_pin(f, c, b, mode, task)) {
      // Waited: the handle may have been moved meanwhile, look again.
      lock_release(l);
      continue;
    }
    if (f->io_state != 0) c->frame_wait_io(f, b);
    h->flags |= HANDLE_PINNED;
    c->fix_complete(f, b);
    return h;
  }
}

void cache_handle_unpin(PageHandle* h) {
  if (h->frame == nullptr || !(h->flags & HANDLE_PINNED)) return;
  QueueLock* l = lock_handle(h);
  h->flags &= static_cast<uint16_t>(~HANDLE_PINNED);
  page_cache()->frame_unpin_locked(h->frame);
  lock_release(l);
}

void cache_handle_release(PageHandle* h) {
  // The frame is read only under the handle's lock: another task may be moving the handle.
  QueueLock* l = lock_handle(h);
  if (l == nullptr || h->frame == nullptr) {
    if (l != nullptr) lock_release(l);
    cache_handle_init(h);
    return;
  }
  CacheFrame* f = h->frame;
  if (h->flags & HANDLE_PINNED) page_cache()->frame_unpin_locked(f);
  cache_handle_unlink(h, f);
  if (f->handles == nullptr && page_cache()->frame_holds_memory(f)) page_cache()->frame_requeue(f);
  h->frame = nullptr;
  h->flags = 0;
  h->bucket_lock.store(nullptr, std::memory_order_relaxed);
  lock_release(l);
}

const uint8_t* cache_handle_peek(PageHandle* h, const CacheFrame* frame, uint32_t version, QueueLock** held) {
  if ((version & 1u) == 0 || frame == nullptr) return nullptr;
  QueueLock* l = lock_handle(h);
  if (l == nullptr) return nullptr;
  const CacheFrame* f = h->frame;
  if (f != frame || (h->flags & HANDLE_PINNED) || f->owner != nullptr || f->data == nullptr ||
      (f->flags & FRAME_NOT_VALID) || (f->io_state & FRAME_IO_READING) ||
      f->content_version.load(std::memory_order_relaxed) != version) {
    lock_release(l);
    return nullptr;
  }
  *held = l;
  return f->data;
}

void cache_handle_peek_end(QueueLock* held) { lock_release(held); }

void cache_handle_copy(PageHandle* h, const PageHandle* source) {
  cache_handle_init(h);
  QueueLock* l = lock_handle(const_cast<PageHandle*>(source));
  if (l == nullptr) return;
  if (source->frame == nullptr) {
    lock_release(l);
    return;
  }
  h->position = source->position;
  h->flags = static_cast<uint16_t>(source->flags & ~HANDLE_PINNED);
  cache_handle_push(h, source->frame, bucket_of_lock(l));
  lock_release(l);
}

void cache_handle_assign(PageHandle* h, const PageHandle* source) {
  if (h == source) return;
  cache_handle_release(h);
  cache_handle_copy(h, source);
}

void cache_handle_attach(PageHandle* h, CacheFrame* f, uint16_t position) {
  CacheBucket* b = page_cache()->bucket_of(f->page.load(std::memory_order_relaxed));
  lock_acquire(&b->lock);
  cache_handle_push(h, f, b);
  h->position = position;
  h->flags = HANDLE_PINNED;
  lock_release(&b->lock);
}

void cache_handle_attach_pinned(PageHandle* h, CacheFrame* f) {
  cache_handle_attach(h, f, 0);
  h->flags = HANDLE_PINNED | HANDLE_ATTACHED_BY_FIX;
}

CacheFrame* PageCache::find_or_reference(uint8_t database, uint32_t page, CacheBucket** bucket_out) {
  ensure_spare();
  CacheBucket* b = bucket_of(page);
  *bucket_out = b;
  lock_acquire(&b->lock);
  CacheFrame* f = bucket_find_to_front(b, database, page);
  if (f != nullptr) return f;
  TaskContext* task = thr_current_task();
  f = static_cast<CacheFrame*>(task->cache_spare_frame);
  task->cache_spare_frame = nullptr;
  PageCache::frame_uncount(f);
  f->database = database;
  f->page.store(page, std::memory_order_relaxed);
  f->file_page = page;
  f->file = nullptr;
  f->handles = nullptr;
  f->age_changes = 0;
  f->age_class = 128;
  f->age_divisor = 128;
  f->use_stamp = 0;
  f->flags = static_cast<uint8_t>((f->flags | FRAME_NOT_VALID) & ~(FRAME_IN_RING_A | FRAME_REUSABLE));
  cache_frame_bytes_change(f);
  link_first(b, f);
  return f;
}

namespace {

// The handle's position and flags are set before the bucket lock goes: from then on other
// tasks' visitors see the handle (one set after it could be moved by a visitor that took it
// for a scan's handle, and then overwrite what that visitor stored).
void reference_with(PageHandle* h, uint8_t database, uint32_t page, uint16_t position, uint16_t flags) {
  cache_handle_init(h);
  if (page == 0) return;
  CacheBucket* b;
  CacheFrame* f = page_cache()->find_or_reference(database, page, &b);
  cache_handle_push(h, f, b);
  h->position = position;
  h->flags = flags;
  lock_release(&b->lock);
}

}  // namespace

void cache_handle_reference_at(PageHandle* h, uint8_t database, uint32_t page, uint16_t position) {
  reference_with(h, database, page, position, 0);
}

void cache_handle_reference(PageHandle* h, uint8_t database, uint32_t page) {
  reference_with(h, database, page, 0, HANDLE_ATTACHED_BY_FIX);
}

void cache_handle_fix_page(PageHandle* h, uint8_t database, uint32_t page, int mode) {
  if (page == 0) {
    cache_handle_release(h);
    return;
  }
  PageCache* c = page_cache();
  CacheBucket* b;
  CacheFrame* f = c->fix_frame(database, page, mode, &b);
  cache_handle_push(h, f, b);
  h->position = 0;
  h->flags = HANDLE_PINNED;
  c->fix_complete(f, b);
  if (f->owner != nullptr) c->frame_before_update(f);
}

void cache_handle_refix(PageHandle* h, uint32_t page, int mode) {
  CacheFrame* old = h->frame;
  uint8_t database = old->database;
  QueueLock* l = lock_handle(h);
  cache_handle_unlink(h, old);
  h->flags &= static_cast<uint16_t>(~HANDLE_PINNED);
  lock_release(l);
  h->frame = nullptr;
  h->bucket_lock.store(nullptr, std::memory_order_relaxed);
  cache_handle_fix_page(h, database, page, mode);
  // The old page's pin goes only now, so a walk never holds no pin between two pages.
  page_cache()->unfix(old);
}

int cache_handle_move(PageHandle* h, uint32_t page, uint16_t position) {
  if (page == 0) {
    cache_handle_release(h);
    return 0;
  }
  // An unpinned handle may be moved by another task (its page released): the frame is read
  // under the handle's lock.
  QueueLock* l = lock_handle(h);
  if (l == nullptr) return 0;
  CacheFrame* old = h->frame;
  uint8_t database = old->database;
  bool pinned = (h->flags & HANDLE_PINNED) != 0;
  cache_handle_unlink(h, old);
  h->flags &= static_cast<uint16_t>(~HANDLE_PINNED);
  lock_release(l);
  CacheBucket* b;
  CacheFrame* f = page_cache()->find_or_reference(database, page, &b);
  cache_handle_push(h, f, b);
  h->position = position;
  lock_release(&b->lock);
  if (pinned) page_cache()->unfix(old);
  return 1;
}

void cache_frame_before_update(CacheFrame* f) { page_cache()->frame_before_update(f); }

void cache_handle_before_update(PageHandle* h) { page_cache()->frame_before_update(h->frame); }

PageHandle* cache_handle_pin_for_update(PageHandle* h) {
  if (cache_handle_pin(h, PIN_WRITE) == nullptr) return nullptr;
  page_cache()->frame_before_update(h->frame);
  return h;
}

CacheFrame* cache_handle_take_pin_and_release(PageHandle* h) {
  QueueLock* l = lock_handle(h);
  if (l == nullptr) {
    cache_handle_init(h);
    return nullptr;
  }
  CacheFrame* f = h->frame;
  CacheFrame* pinned = nullptr;
  if (f != nullptr) {
    if (h->flags & HANDLE_PINNED) pinned = f;  // the pin goes to the caller
    cache_handle_unlink(h, f);
    if (f->handles == nullptr && page_cache()->frame_holds_memory(f)) page_cache()->frame_requeue(f);
  }
  h->frame = nullptr;
  h->flags = 0;
  h->bucket_lock.store(nullptr, std::memory_order_relaxed);
  lock_release(l);
  return pinned;
}

CacheFrame* cache_handle_pin_for_update_and_release(PageHandle* h) {
  PageCache* c = page_cache();
  TaskContext* task = thr_current_task();
  for (;;) {
    QueueLock* l = lock_handle(h);
    if (l == nullptr) {
      cache_handle_init(h);
      return nullptr;
    }
    CacheFrame* f = h->frame;
    if (f == nullptr) {
      h->flags = 0;
      h->bucket_lock.store(nullptr, std::memory_order_relaxed);
      lock_release(l);
      return nullptr;
    }
    CacheBucket* b = bucket_of_lock(l);
    if (!cache_frame_try_pin(f, c, b, PIN_WRITE, task)) {
      // Waited: the handle may have been moved meanwhile, look again.
      lock_release(l);
      continue;
    }
    if (f->io_state != 0) {
      // The wait for the transfer lets the lock go: the handle stays linked and pinned
      // through it, as a plain pin's does, and leaves afterwards.
      c->frame_wait_io(f, b);
      h->flags |= HANDLE_PINNED;
      c->fix_complete(f, b);
      c->frame_before_update(f);
      return cache_handle_take_pin_and_release(h);
    }
    // The pin keeps the frame's page: the handle leaves now, under the same hold.
    cache_handle_unlink(h, f);
    h->frame = nullptr;
    h->flags = 0;
    h->bucket_lock.store(nullptr, std::memory_order_relaxed);
    c->fix_complete(f, b);
    c->frame_before_update(f);
    return f;
  }
}

CacheFrame* cache_handle_take_pin(PageHandle* h) {
  // A pinned handle's frame stays put (moves take only unpinned handles' frames away from
  // their owner's view after clearing the pin under the bucket lock), so the flag is read
  // and cleared under that lock.
  QueueLock* l = lock_handle(h);
  if (l == nullptr) return nullptr;
  CacheFrame* f = (h->flags & HANDLE_PINNED) ? h->frame : nullptr;
  h->flags &= static_cast<uint16_t>(~HANDLE_PINNED);
  lock_release(l);
  return f;
}
