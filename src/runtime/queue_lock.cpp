// Slow paths of the queue lock and the condition-list operations.
#include "runtime/queue_lock.h"

namespace {

// Most holds are short: watching the link for the hand-over a little while costs less
// than parking and having a worker woken through the port for each hand-over. The watch
// adapts per record: its budget grows while hand-overs arrive during the watch and shrinks
// when they do not, so that on a machine with more runnable threads than processors
// (where a watcher only keeps the holder, or a woken waiter, from a processor) waiters
// soon park at once. Now and then the watcher also looks down the queue at the holder,
// and parks at once when the holder is itself blocked (a long hold: a read, a wait for
// another lock), whatever its budget. The holder still posts its wake reason; a waiter
// that saw the hand-over first may find that reason pending at its next lock wait, which
// re-checks its link.
constexpr uint32_t HOLDER_LOOK_EVERY = 128;  // pauses between looks at the holder
constexpr uint32_t QUEUE_WALK_LIMIT = 64;    // records walked per look

// Whether the record at the head of the waiter's queue is blocked in a wait. Records are
// never freed, so the links ahead may be read while they change: a stale walk only gives
// a wrong answer to a heuristic, and the walk is bounded in case a record has queued
// again behind the waiter.
bool holder_blocked(Waiter* self) {
  Waiter* r = self->queue_link.load(std::memory_order_acquire);
  for (uint32_t n = 0; r != nullptr && n < QUEUE_WALK_LIMIT; ++n) {
    Waiter* ahead = r->queue_link.load(std::memory_order_acquire);
    if (ahead == nullptr) return (r->wait_word.load(std::memory_order_relaxed) >> 16) != 0;
    r = ahead;
  }
  return false;
}

// True when the lock was handed over during the watch; false when the waiter must park.
bool watch_link(Waiter* self) {
  const uint32_t budget = self->lock_spin_budget;
  for (uint32_t i = 1; i <= budget; ++i) {
    if (self->queue_link.load(std::memory_order_acquire) == nullptr) {
      if (budget < LOCK_SPIN_MAX) self->lock_spin_budget = budget * 2;
      return true;
    }
    if (i % HOLDER_LOOK_EVERY == 0 && holder_blocked(self)) return false;
    __builtin_ia32_pause();
  }
  if (budget > LOCK_SPIN_MIN) self->lock_spin_budget = budget / 2;
  return false;
}

}  // namespace

void lock_wait_slow(QueueLock* lock, Waiter* waiter, Waiter* observed_tail, uint32_t* counter) {
  for (;;) {
    waiter->queue_link.store(observed_tail, std::memory_order_relaxed);
    if (lock->word.compare_exchange_weak(observed_tail, waiter, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
      break;
    }
  }
  if (observed_tail == nullptr) return;  // fell free meanwhile: held without waiting
  if (counter != nullptr) std::atomic_ref<uint32_t>(*counter).fetch_add(1, std::memory_order_relaxed);
  if (watch_link(waiter)) return;
  while (waiter->queue_link.load(std::memory_order_acquire) != nullptr) waiter->wait(WAKE_LOCK);
}

void lock_handoff_slow(QueueLock* lock, Waiter* holder, Waiter* observed_tail) {
  for (;;) {
    if (observed_tail == holder) {
      // Nobody queued after all (a retried fast path): free the lock.
      if (lock->word.compare_exchange_weak(observed_tail, nullptr, std::memory_order_release,
                                           std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    break;
  }
  // Walk from the tail to the waiter whose link names the holder: the successor. Links of
  // queued waiters are stable while they wait; only the holder changes its successor's.
  Waiter* w = observed_tail;
  for (;;) {
    Waiter* ahead = w->queue_link.load(std::memory_order_acquire);
    if (ahead == holder) break;
    w = ahead;
  }
  w->queue_link.store(nullptr, std::memory_order_release);
  w->wake(WAKE_LOCK);
}

// ---- Condition lists ---------------------------------------------------------------

void CondList::cond_append(Waiter* waiter) {
  if (last == nullptr) {
    waiter->cond_link = waiter;
  } else {
    waiter->cond_link = last->cond_link;
    last->cond_link = waiter;
  }
  last = waiter;
}

Waiter* CondList::cond_take_first() {
  if (last == nullptr) return nullptr;
  Waiter* first = last->cond_link;
  if (first == last) {
    last = nullptr;
  } else {
    last->cond_link = first->cond_link;
  }
  first->cond_link = nullptr;
  return first;
}

bool CondList::cond_remove(Waiter* waiter) {
  if (last == nullptr || waiter->cond_link == nullptr) return false;
  Waiter* prev = last;
  do {
    if (prev->cond_link == waiter) {
      if (waiter == prev) {  // the only one
        last = nullptr;
      } else {
        prev->cond_link = waiter->cond_link;
        if (last == waiter) last = prev;
      }
      waiter->cond_link = nullptr;
      return true;
    }
    prev = prev->cond_link;
  } while (prev != last);
  return false;
}

void cond_release_waiter(Waiter* waiter) {
  QueueLock* lock = waiter->relock.load(std::memory_order_relaxed);
  if (lock == nullptr) {
    waiter->wake(WAKE_SIGNAL);
    return;
  }
  // Queue the waiter behind the signaller, who holds the lock: it receives the lock by
  // hand-over and is not woken before it can proceed.
  Waiter* tail = lock->word.load(std::memory_order_relaxed);
  for (;;) {
    waiter->queue_link.store(tail, std::memory_order_relaxed);
    if (lock->word.compare_exchange_weak(tail, waiter, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      break;
    }
  }
  waiter->relock.store(nullptr, std::memory_order_release);
}

void cond_signal(CondList* cond) {
  Waiter* first = cond->cond_take_first();
  if (first != nullptr) cond_release_waiter(first);
}

void cond_broadcast(CondList* cond) {
  while (Waiter* first = cond->cond_take_first()) cond_release_waiter(first);
}

void cond_wait(CondList* cond, QueueLock* lock) {
  Waiter* self = thr_current();
  self->relock.store(lock, std::memory_order_relaxed);
  cond->cond_append(self);
  lock_release_node(lock, self);
  while (self->relock.load(std::memory_order_acquire) != nullptr ||
         self->queue_link.load(std::memory_order_acquire) != nullptr) {
    self->wait(WAKE_LOCK);
  }
}

int cond_timed_wait(CondList* cond, QueueLock* lock, uint32_t deadline) {
  Waiter* self = thr_current();
  self->relock.store(nullptr, std::memory_order_relaxed);
  cond->cond_append(self);
  for (;;) {
    lock_release_node(lock, self);
    const uint16_t r = self->wait_until(WAKE_SIGNAL, deadline);
    lock_acquire_node(lock, self);
    if (r == WAKE_TIMEOUT && self->try_consume(WAKE_SIGNAL) == 0) {
      cond->cond_remove(self);
      return 0;
    }
    if (self->cond_link == nullptr) return 1;
  }
}

void thr_sleep(uint32_t ms) {
  if (ms == 0) return;
  const uint32_t deadline = thr_tick() + ms;
  QueueLock lock;
  CondList cond;
  Waiter* self = thr_current();
  lock_acquire_node(&lock, self);
  while (cond_timed_wait(&cond, &lock, deadline) != 0) {
  }
  lock_release_node(&lock, self);
}
