// Test double for the queue lock until the task package is merged: a spin lock on the
// same word, counting contended acquisitions like the real one.
#include <thread>

#include "runtime/queue_lock.h"

void lock_acquire(QueueLock* lock, uint32_t* counter) {
  Waiter* const held = reinterpret_cast<Waiter*>(uintptr_t{1});
  Waiter* expected = nullptr;
  if (lock->tail.compare_exchange_strong(expected, held, std::memory_order_acquire)) return;
  for (;;) {
    expected = nullptr;
    if (lock->tail.compare_exchange_weak(expected, held, std::memory_order_acquire)) break;
    std::this_thread::yield();
  }
  if (counter != nullptr) ++*counter;  // counted while the lock is held, so no race

}

void lock_release(QueueLock* lock) { lock->tail.store(nullptr, std::memory_order_release); }
