// QueueLock: the lock of every subsystem, one word holding the tail waiter (0 = free),
// handed over in arrival order. Declared here for its users; the lock and its slow paths
// come with the task package.
//
// Thread-safety: the lock word changes only by compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>

struct Waiter;

struct QueueLock {
  std::atomic<Waiter*> tail{nullptr};
};

// Takes the lock for the current record; when it had to wait and `counter` is given, the
// counter grows by 1 (contention statistics).
void lock_acquire(QueueLock* lock, uint32_t* counter);
void lock_release(QueueLock* lock);
