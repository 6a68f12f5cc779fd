// The recursive lock of the communication layer: see comm_lock.h.
#include "comm/comm_lock.h"

// Ownership is tested before the queue word is touched, so a nested take only counts and the word
// is acquired once per outermost hold.
void comm_lock(CommLock* lock) {
  ThreadRecord* me = thr_current();
  if (lock->owner.load(std::memory_order_relaxed) == me) {
    ++lock->count;
    return;
  }
  lock_acquire_node(&lock->word, me);
  lock->owner.store(me, std::memory_order_relaxed);
  lock->count = 1;
}

void comm_unlock(CommLock* lock) {
  if (--lock->count != 0) return;
  ThreadRecord* me = lock->owner.load(std::memory_order_relaxed);
  // Cleared while the word is still held, so the store cannot overwrite the next holder's record.
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock_release_node(&lock->word, me);
}

bool comm_lock_held(const CommLock* lock) {
  return lock->owner.load(std::memory_order_relaxed) == thr_current();
}
