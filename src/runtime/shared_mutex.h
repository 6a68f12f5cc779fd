// Shared mutexes, semaphores and events for tasks and operating-system threads alike.
//
// SharedMutexWord is a shared/exclusive mutex in one atomic word, for structures read by
// many tasks and changed by few (catalog, page cache, row and index layers, connections).
// The word holds the hold count (shared holds, or the exclusive owner's recursion depth)
// and a thread id: the exclusive owner or the newest waiter. Waiters chain themselves
// through ThreadRecord::mutex_link, so a mutex costs one word and a waiter nothing but its
// record. The word is 64 bits wide: a 32-bit count, so that a deep recursion or a crowd of
// readers cannot carry into the id, and the 16-bit thread id above it.
//
// Semaphore and ThreadEvent are built from a QueueLock and a CondList. CriticalSection and
// OsSemaphore are thin operating-system primitives for the task package's own lists.
// None of these is interruptible by task reasons (those waits are the scheduler's).
//
// Thread-safety: every change of a SharedMutexWord is a compare-and-swap of the whole word
// or, for the exclusive owner's recursive take, an atomic add; the waiter chain is built
// by the waiters (each writes only its own link before publishing its id) and taken apart
// only by the releaser that set the word to 0. Semaphore and ThreadEvent fields are
// guarded by their own QueueLock. Misuse (unlocking a mutex not held, a shared holder
// re-taking it while an exclusive request waits) is not detected.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/wait_event.h"
#include "runtime/queue_lock.h"

// Layout of a SharedMutexWord value.
inline constexpr uint64_t MTX_COUNT_MASK = 0xFFFFFFFFull;
inline constexpr int MTX_ID_SHIFT = 32;

struct SharedMutexWord {
  std::atomic<uint64_t> word{0};  // count low 32 bits, thread id above; 0 = free

  uint32_t hold_count() const { return static_cast<uint32_t>(word.load(std::memory_order_acquire) & MTX_COUNT_MASK); }
  uint16_t waiter_id() const { return static_cast<uint16_t>(word.load(std::memory_order_acquire) >> MTX_ID_SHIFT); }
  bool is_free() const { return word.load(std::memory_order_acquire) == 0; }
};

// Takes the mutex shared / exclusively; `counter` (when given) counts the waits.
void mtx_lock_shared(SharedMutexWord* mutex, uint32_t* counter = nullptr);
void mtx_lock(SharedMutexWord* mutex, uint32_t* counter = nullptr);
// 1 when taken exclusively (or recursively by the owner); never waits.
int mtx_try_lock(SharedMutexWord* mutex);
// Drops one hold, shared or exclusive.
void mtx_unlock(SharedMutexWord* mutex);
// From the caller's single shared hold: 1 when it became exclusive without releasing,
// 0 when the caller had to release and wait (the state may have changed meanwhile). The
// caller holds the mutex exclusively in both cases.
int mtx_upgrade(SharedMutexWord* mutex, uint32_t* counter = nullptr);
// 1 when the single shared hold became exclusive, else 0 with the shared hold kept.
int mtx_try_upgrade(SharedMutexWord* mutex);
// The exclusive owner keeps its holds as shared holds; waiters are woken.
void mtx_downgrade(SharedMutexWord* mutex);
// The record at the end of the waiter chain (the exclusive owner when the mutex is held
// exclusively), or none when the id is 0.
ThreadRecord* mtx_owner(const SharedMutexWord* mutex);

// Holds a SharedMutexWord exclusively for a scope (the "lock" operation of the classes
// that embed one).
class SharedMutexLock {
 public:
  explicit SharedMutexLock(SharedMutexWord* mutex, uint32_t* counter = nullptr) : mutex_(mutex) {
    mtx_lock(mutex_, counter);
  }
  ~SharedMutexLock() { mtx_unlock(mutex_); }
  SharedMutexLock(const SharedMutexLock&) = delete;
  SharedMutexLock& operator=(const SharedMutexLock&) = delete;

 private:
  SharedMutexWord* mutex_;
};

// Holds a SharedMutexWord shared for a scope.
class SharedMutexSharedLock {
 public:
  explicit SharedMutexSharedLock(SharedMutexWord* mutex, uint32_t* counter = nullptr) : mutex_(mutex) {
    mtx_lock_shared(mutex_, counter);
  }
  ~SharedMutexSharedLock() { mtx_unlock(mutex_); }
  SharedMutexSharedLock(const SharedMutexSharedLock&) = delete;
  SharedMutexSharedLock& operator=(const SharedMutexSharedLock&) = delete;

 private:
  SharedMutexWord* mutex_;
};

// Counting semaphore for tasks and threads.
struct Semaphore {
  QueueLock lock;
  CondList waiters;     // guarded by lock
  uint32_t count = 0;   // guarded by lock
};

void sem_wait(Semaphore* semaphore);
void sem_post(Semaphore* semaphore);

// Event with manual or automatic reset.
struct ThreadEvent {
  QueueLock lock;
  CondList waiters;             // guarded by lock
  uint32_t signalled = 0;       // guarded by lock
  uint32_t automatic_reset = 0;  // set at creation
};

void event_set(ThreadEvent* event);
void event_reset(ThreadEvent* event);
void event_wait(ThreadEvent* event);

// The operating system's critical section: blocks the whole thread (a fiber's worker
// included), so it guards only short stretches that never wait inside.
struct CriticalSection {
  std::mutex mutex;
};

void cs_init(CriticalSection* section);
void cs_enter(CriticalSection* section);
void cs_leave(CriticalSection* section);

// The operating system's counting semaphore, created with count 0. The maximum is kept
// for the record; the count itself is a full 32-bit number.
struct OsSemaphore {
  PlatSemaphore semaphore;
  uint32_t maximum = 0;
};

OsSemaphore* os_sem_create(uint32_t maximum);
void os_sem_destroy(OsSemaphore* semaphore);
void os_sem_release(OsSemaphore* semaphore);
void os_sem_wait(OsSemaphore* semaphore);
