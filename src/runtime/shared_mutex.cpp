// Shared mutex words, semaphores, events and the operating-system primitives.
#include "runtime/shared_mutex.h"

#include <atomic>
#include <new>

#include "runtime/memory.h"

namespace {

inline uint16_t word_id(uint64_t w) { return static_cast<uint16_t>(w >> MTX_ID_SHIFT); }
inline uint64_t word_count(uint64_t w) { return w & MTX_COUNT_MASK; }
inline uint64_t make_word(uint16_t id, uint64_t count) { return (static_cast<uint64_t>(id) << MTX_ID_SHIFT) | count; }

// Contention counters are statistics shared by many waiters.
inline void count_wait(uint32_t* counter) {
  if (counter != nullptr) std::atomic_ref<uint32_t>(*counter).fetch_add(1, std::memory_order_relaxed);
}

ThreadRecord* chain_end(uint16_t id) {
  ThreadRecord* r = thr_record_by_id(id);
  if (r == nullptr) return nullptr;
  for (ThreadRecord* next = r->mutex_link.load(std::memory_order_acquire); next != nullptr;
       next = r->mutex_link.load(std::memory_order_acquire)) {
    r = next;
  }
  return r;
}

// The owner test: when the caller owns the mutex exclusively, one more hold. Only the
// owner changes the count while it owns the mutex, but waiters may swap their id into the
// word at the same time, so the increment is an atomic add rather than a store.
inline bool owner_recurses(SharedMutexWord* mutex, uint64_t w, ThreadRecord* self) {
  if (word_id(w) == 0 || chain_end(word_id(w)) != self) return false;
  mutex->word.fetch_add(1, std::memory_order_acquire);
  return true;
}

// Takes a detached waiter chain apart: every record's link is cleared before it is woken
// (a woken record may at once chain itself onto another mutex).
void wake_chain(uint16_t id, ThreadRecord* self) {
  ThreadRecord* r = thr_record_by_id(id);
  while (r != nullptr) {
    ThreadRecord* next = r->mutex_link.exchange(nullptr, std::memory_order_acq_rel);
    if (r != self) r->wake(WAKE_MUTEX);
    r = next;
  }
}

// Publishes the caller as the newest waiter on the observed word; waits when it got in.
// Answers after the wait (or the failed publish) with the caller's link cleared.
void chain_and_wait(SharedMutexWord* mutex, uint64_t observed, ThreadRecord* self, uint32_t* counter) {
  const uint16_t id = word_id(observed);
  self->mutex_link.store(id == 0 ? nullptr : thr_record_by_id(id), std::memory_order_relaxed);
  if (mutex->word.compare_exchange_strong(observed, make_word(self->id(), word_count(observed)),
                                          std::memory_order_acq_rel, std::memory_order_relaxed)) {
    count_wait(counter);
    self->wait(WAKE_MUTEX);
  }
  self->mutex_link.store(nullptr, std::memory_order_relaxed);
}

}  // namespace

ThreadRecord* mtx_owner(const SharedMutexWord* mutex) {
  const uint16_t id = word_id(mutex->word.load(std::memory_order_acquire));
  return id == 0 ? nullptr : chain_end(id);
}

void mtx_lock_shared(SharedMutexWord* mutex, uint32_t* counter) {
  uint64_t w = mutex->word.load(std::memory_order_relaxed);
  if (__builtin_expect(word_id(w) == 0, 1) &&
      __builtin_expect(mutex->word.compare_exchange_strong(w, w + 1, std::memory_order_acquire, std::memory_order_relaxed), 1)) {
    return;
  }
  ThreadRecord* self = thr_current();
  if (owner_recurses(mutex, w, self)) return;
  for (;;) {
    w = mutex->word.load(std::memory_order_acquire);
    if (word_id(w) == 0) {
      if (mutex->word.compare_exchange_weak(w, w + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    // An exclusive owner or a waiter: queue behind it, so that a waiting writer is not
    // starved by a stream of readers.
    chain_and_wait(mutex, w, self, counter);
  }
}

void mtx_lock(SharedMutexWord* mutex, uint32_t* counter) {
  ThreadRecord* self = thr_current();
  const uint64_t own = make_word(self->id(), 1);
  uint64_t w = 0;
  if (__builtin_expect(mutex->word.compare_exchange_strong(w, own, std::memory_order_acquire, std::memory_order_relaxed), 1)) {
    return;
  }
  if (owner_recurses(mutex, w, self)) return;
  for (;;) {
    w = 0;
    if (mutex->word.compare_exchange_strong(w, own, std::memory_order_acquire, std::memory_order_acquire)) return;
    // Also when only readers hold it: the id in the word makes later readers queue.
    chain_and_wait(mutex, w, self, counter);
  }
}

int mtx_try_lock(SharedMutexWord* mutex) {
  ThreadRecord* self = thr_current();
  uint64_t w = 0;
  if (mutex->word.compare_exchange_strong(w, make_word(self->id(), 1), std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
    return 1;
  }
  return owner_recurses(mutex, w, self) ? 1 : 0;
}

void mtx_unlock(SharedMutexWord* mutex) {
  uint64_t w = mutex->word.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = word_count(w) > 1 ? w - 1 : 0;
  } while (!mutex->word.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (next != 0 || word_id(w) == 0) return;
  ThreadRecord* self = thr_current();
  if (word_id(w) == self->id()) return;
  // All waiters compete again; the caller (the exclusive owner at the chain's end) is
  // skipped.
  wake_chain(word_id(w), self);
}

int mtx_try_upgrade(SharedMutexWord* mutex) {
  uint64_t w = 1;
  return mutex->word.compare_exchange_strong(w, make_word(thr_current()->id(), 1), std::memory_order_acquire,
                                             std::memory_order_relaxed)
             ? 1
             : 0;
}

int mtx_upgrade(SharedMutexWord* mutex, uint32_t* counter) {
  if (mtx_try_upgrade(mutex) != 0) return 1;
  mtx_unlock(mutex);
  mtx_lock(mutex, counter);
  return 0;
}

void mtx_downgrade(SharedMutexWord* mutex) {
  uint64_t w = mutex->word.load(std::memory_order_relaxed);
  while (!mutex->word.compare_exchange_weak(w, word_count(w), std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  ThreadRecord* self = thr_current();
  if (word_id(w) == 0 || word_id(w) == self->id()) return;
  // Readers may join now; writers queue again behind the shared holds.
  wake_chain(word_id(w), self);
}

// ---- Semaphore and event ------------------------------------------------------------

void sem_wait(Semaphore* semaphore) {
  lock_acquire(&semaphore->lock);
  while (semaphore->count == 0) cond_wait(&semaphore->waiters, &semaphore->lock);
  --semaphore->count;
  lock_release(&semaphore->lock);
}

void sem_post(Semaphore* semaphore) {
  lock_acquire(&semaphore->lock);
  ++semaphore->count;
  // The waiter moves onto the lock and takes the unit after we release it.
  cond_signal_if_waiting(&semaphore->waiters);
  lock_release(&semaphore->lock);
}

void event_set(ThreadEvent* event) {
  lock_acquire(&event->lock);
  if (event->signalled == 0) {
    event->signalled = 1;
    if (event->automatic_reset != 0) {
      cond_signal_if_waiting(&event->waiters);
    } else {
      cond_broadcast_if_waiting(&event->waiters);
    }
  }
  lock_release(&event->lock);
}

void event_reset(ThreadEvent* event) {
  lock_acquire(&event->lock);
  event->signalled = 0;
  lock_release(&event->lock);
}

void event_wait(ThreadEvent* event) {
  lock_acquire(&event->lock);
  while (event->signalled == 0) cond_wait(&event->waiters, &event->lock);
  if (event->automatic_reset != 0) event->signalled = 0;
  lock_release(&event->lock);
}

// ---- Operating-system primitives -----------------------------------------------------

void cs_init(CriticalSection* section) { new (section) CriticalSection(); }
void cs_enter(CriticalSection* section) { section->mutex.lock(); }
void cs_leave(CriticalSection* section) { section->mutex.unlock(); }

OsSemaphore* os_sem_create(uint32_t maximum) {
  auto* semaphore = new (mem_alloc_zeroed(sizeof(OsSemaphore))) OsSemaphore();
  semaphore->maximum = maximum;
  return semaphore;
}

void os_sem_destroy(OsSemaphore* semaphore) {
  if (semaphore == nullptr) return;
  semaphore->~OsSemaphore();
  mem_free(semaphore);
}

void os_sem_release(OsSemaphore* semaphore) { semaphore->semaphore.post(1); }
void os_sem_wait(OsSemaphore* semaphore) { semaphore->semaphore.wait(); }
