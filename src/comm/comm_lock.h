// CommLock: the recursive lock of the communication layer. One QueueLock word, the owning
// ThreadRecord and a hold count: a holder that takes it again only counts up, and the
// word is released when the count returns to 0. Every lock of the layer is one, so a
// path that reaches a locked object again on the same task does not deadlock (the pass
// holds the core lock while a session's check takes the session lock, which a close from
// inside an owner's event may take again).
//
// Thread-safety: the owner field is read without the word by the taker that compares it
// with itself; only the holder writes it, so a taker that is not the holder never sees
// its own record there. Callers need a current ThreadRecord (tasks and the package's
// operating-system threads all have one).
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"

struct CommLock {
  QueueLock word;
  std::atomic<ThreadRecord*> owner{nullptr};  // the holder, null when free
  uint32_t count = 0;                         // holds of the owner; written by the owner only
};

void comm_lock(CommLock* lock);
void comm_unlock(CommLock* lock);
// Whether the current record holds the lock.
bool comm_lock_held(const CommLock* lock);

class CommLockGuard {
 public:
  explicit CommLockGuard(CommLock* lock) : lock_(lock) { comm_lock(lock_); }
  ~CommLockGuard() { comm_unlock(lock_); }
  CommLockGuard(const CommLockGuard&) = delete;
  CommLockGuard& operator=(const CommLockGuard&) = delete;

 private:
  CommLock* lock_;
};
