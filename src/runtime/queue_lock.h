// Queue locks and condition lists: the lock of every subsystem of the engine.
//
// A QueueLock is one word: 0 when free, else the tail of a first-come-first-served queue
// of ThreadRecords whose head holds the lock. Uncontended take and release are one
// compare-and-swap each, inline at the call site; contention enters the shared slow paths,
// which queue the caller and hand the lock over in arrival order. A queued waiter watches
// its own link for a short, adaptive while before it parks (it never takes the lock out of
// turn), so short holds are handed over without a wake-up through the completion port.
// A waiter that parked anyway and is handed the lock by a fiber becomes that fiber's
// run-next: it runs on the releaser's worker as soon as the releaser next switches out
// (runtime/task.h), so a convoy of parked fibers passes the lock along on one worker
// instead of waking a sleeping worker per hand-over. The order of hand-over is the same.
// A CondList is the condition wait: a waiter names the lock it holds, releases it while
// waiting and is moved back onto that lock's queue by the signaller, so that it wakes up
// holding the lock. A waiter that mostly finds its condition met when signalled may wait
// released instead (cond_wait_released): it wakes without the lock. A broadcast to many
// such waiters then ends every wait at once, where moving them onto the lock's queue would
// hand the lock from one to the next, a wake-up per waiter in a row (an operating-system
// thread's wake-up is a futex wake and a trip through the kernel's scheduler).
//
// Thread-safety: the lock word and queue links change only by compare-and-swap (the tail)
// or by the holder (its successor's link). A CondList is touched only by holders of the
// lock its waiters name. Misuse (release by a non-holder, a signal without holding the
// lock, two different locks on one list) is not detected.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/task.h"

using Waiter = ThreadRecord;

class QueueLock {
 public:
  QueueLock() = default;
  // A lock may be copied only while free.
  QueueLock(const QueueLock&) : word(nullptr) {}
  QueueLock& operator=(const QueueLock&) { return *this; }

  bool is_free() const { return word.load(std::memory_order_relaxed) == nullptr; }

  std::atomic<Waiter*> word{nullptr};  // the tail waiter; the holder when nobody waits
};

// Shared slow paths.
void lock_wait_slow(QueueLock* lock, Waiter* waiter, Waiter* observed_tail, uint32_t* counter);
void lock_handoff_slow(QueueLock* lock, Waiter* holder, Waiter* observed_tail);

// Takes the lock for `waiter` (the current record); a contended take increments
// `counter` once when one is given.
inline void lock_acquire_node(QueueLock* lock, Waiter* waiter, uint32_t* counter = nullptr) {
  waiter->queue_link.store(nullptr, std::memory_order_relaxed);
  Waiter* expected = nullptr;
  if (__builtin_expect(lock->word.compare_exchange_strong(expected, waiter, std::memory_order_acquire,
                                                         std::memory_order_relaxed), 1)) {
    return;
  }
  lock_wait_slow(lock, waiter, expected, counter);
}

inline void lock_acquire(QueueLock* lock, uint32_t* counter = nullptr) {
  lock_acquire_node(lock, thr_current(), counter);
}

// Releases the lock held by `holder`.
inline void lock_release_node(QueueLock* lock, Waiter* holder) {
  Waiter* expected = holder;
  if (__builtin_expect(lock->word.compare_exchange_strong(expected, nullptr, std::memory_order_release,
                                                         std::memory_order_acquire), 1)) {
    return;
  }
  lock_handoff_slow(lock, holder, expected);
}

// Releases the lock held by the current record. When nobody waits, the tail is the holder
// itself and its queue link is 0, so the fast path needs no look-up of the current record.
inline void lock_release(QueueLock* lock) {
  // Acquire: a waiter that swapped itself in as tail has its queue link visible.
  Waiter* tail = lock->word.load(std::memory_order_acquire);
  if (__builtin_expect(tail->queue_link.load(std::memory_order_relaxed) == nullptr, 1) &&
      __builtin_expect(lock->word.compare_exchange_strong(tail, nullptr, std::memory_order_release,
                                                         std::memory_order_acquire), 1)) {
    return;
  }
  lock_handoff_slow(lock, thr_current(), lock->word.load(std::memory_order_acquire));
}

// Holds a lock for the current record for the life of a scope.
class QueueLockGuard {
 public:
  explicit QueueLockGuard(QueueLock* lock) : lock_(lock), holder_(thr_current()) {
    lock_acquire_node(lock_, holder_);
  }
  ~QueueLockGuard() { lock_release_node(lock_, holder_); }
  QueueLockGuard(const QueueLockGuard&) = delete;
  QueueLockGuard& operator=(const QueueLockGuard&) = delete;

 private:
  QueueLock* lock_;
  Waiter* holder_;
};

// A circular FIFO list of waiters: `last` is the newest waiter, whose condition link
// names the oldest. Guarded by the lock its waiters name.
struct CondList {
  Waiter* last = nullptr;

  bool cond_is_empty() const { return last == nullptr; }
  void cond_append(Waiter* waiter);
  Waiter* cond_take_first();
  // The oldest waiter (the next a signal wakes), or none.
  Waiter* cond_first() const { return last == nullptr ? nullptr : last->cond_link; }
  // Removes `waiter` when it is on the list; true when it was.
  bool cond_remove(Waiter* waiter);
};

// The caller holds `lock`; returns holding it after a signal.
void cond_wait(CondList* cond, QueueLock* lock);
// The caller holds `lock`; releases it and returns after a signal, without the lock. The
// caller checks its condition again (lock-free, or after taking the lock).
void cond_wait_released(CondList* cond, QueueLock* lock);
// A broadcast in two steps, for a list that may hold both kinds of waiters: signals every
// waiter that waits to hold `lock` again (the caller holds it) and moves the released ones
// to a list of the caller's own, which it signals with cond_broadcast once it has released
// the lock, so that none of them is woken only to find the lock held.
CondList cond_broadcast_relocking(CondList* cond);
// Whether `waiter`, on a list the caller holds the lock of, waits released.
bool cond_waits_released(const Waiter* waiter);
// As cond_wait with a deadline tick: 1 when signalled, 0 when the deadline passed.
int cond_timed_wait(CondList* cond, QueueLock* lock, uint32_t deadline);
// Wake the first / every waiter; the caller holds the lock the waiters named (or owns a
// list of released waiters from cond_broadcast_relocking).
void cond_signal(CondList* cond);
void cond_broadcast(CondList* cond);
// The per-waiter step of signalling, for a waiter already taken off its list.
void cond_release_waiter(Waiter* waiter);

inline void cond_signal_if_waiting(CondList* cond) {
  if (!cond->cond_is_empty()) cond_signal(cond);
}
inline void cond_broadcast_if_waiting(CondList* cond) {
  if (!cond->cond_is_empty()) cond_broadcast(cond);
}

// Suspends the current task for `ms` milliseconds (a fiber for up to about 100 ms more).
void thr_sleep(uint32_t ms);
