// Slow paths of the queue lock and the condition-list operations.
#include "runtime/queue_lock.h"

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
  // Most holds are short: watching the link for the hand-over a little while costs less
  // than parking and having a worker woken through the port for each hand-over. The budget
  // adapts per record: it grows while hand-overs arrive during the watch and shrinks when
  // they do not. The holder still posts its wake reason; a waiter that saw the hand-over
  // first may find that reason pending at its next lock wait, which re-checks its link.
  // A fiber that just handed a lock to a parked fiber has it as its run-next: that one
  // runs on this worker only once this one switches out, and may be the holder we wait
  // for, so watching the link would only delay it.
  const uint32_t budget = waiter->run_next.load(std::memory_order_relaxed) == nullptr ? waiter->lock_spin_budget : 0;
  for (uint32_t i = 0; i < budget; ++i) {
    if (waiter->queue_link.load(std::memory_order_acquire) == nullptr) {
      if (budget < LOCK_SPIN_MAX) waiter->lock_spin_budget = budget * 2;
      return;
    }
    __builtin_ia32_pause();
  }
  if (budget > LOCK_SPIN_MIN) waiter->lock_spin_budget = budget / 2;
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
  // A parked successor runs next on the releasing fiber's worker, when it has one.
  w->wake_next(WAKE_LOCK);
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

namespace {

// The relock mark of a released waiter (cond_wait_released): never taken, only compared.
// It stays in the record until the signal, so the waiter can tell lock-free that it is off
// its list; a signal never moves it onto a lock's queue.
QueueLock g_released_wait_mark;

}  // namespace

void cond_release_waiter(Waiter* waiter) {
  QueueLock* lock = waiter->relock.load(std::memory_order_relaxed);
  if (lock == nullptr) {
    waiter->wake(WAKE_SIGNAL);
    return;
  }
  if (lock == &g_released_wait_mark) {
    // Off the list from here on: the waiter may return (and wait again elsewhere) at once.
    // The signal below may then reach a later wait; every WAKE_SIGNAL wait re-checks its
    // own state after waking.
    waiter->relock.store(nullptr, std::memory_order_release);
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

bool cond_waits_released(const Waiter* waiter) {
  return waiter->relock.load(std::memory_order_relaxed) == &g_released_wait_mark;
}

CondList cond_broadcast_relocking(CondList* cond) {
  CondList released;
  while (Waiter* first = cond->cond_take_first()) {
    if (cond_waits_released(first)) {
      released.cond_append(first);
    } else {
      cond_release_waiter(first);
    }
  }
  return released;
}

void cond_wait_released(CondList* cond, QueueLock* lock) {
  Waiter* self = thr_current();
  self->relock.store(&g_released_wait_mark, std::memory_order_relaxed);
  cond->cond_append(self);
  lock_release_node(lock, self);
  while (self->relock.load(std::memory_order_acquire) != nullptr) self->wait(WAKE_SIGNAL);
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
