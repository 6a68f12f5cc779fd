// Test double for the queue lock until the task package is merged: a spin lock on the
// same word, counting contended acquisitions like the real one.
#include <thread>

#include "runtime/queue_lock.h"

void lock_acquire(QueueLock* lock, uint32_t* counter) {
  Waiter* const held = reinterpret_cast<Waiter*>(uintptr_t{1});
  Waiter* expected = nullptr;
  if (lock->tail.compare_exchange_strong(expected, held, std::memory_order_acquire)) return;
  if (counter != nullptr) ++*counter;  // guarded by the lock once it is held
  for (;;) {
    expected = nullptr;
    if (lock->tail.compare_exchange_weak(expected, held, std::memory_order_acquire)) return;
    std::this_thread::yield();
  }
}

void lock_release(QueueLock* lock) { lock->tail.store(nullptr, std::memory_order_release); }
