// Internals of the lock manager shared by its files: the two tables, wait records and
// edges, and the wait operations. Only the lock manager and its tests include this.
//
// Thread-safety: as lock_manager.h. A bucket's row-key index (slots) and its lists are
// guarded by the bucket lock; LockWait and LockWaitEdge fields by the wait-graph lock
// except where noted.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"
#include "txn/lock_manager.h"

struct alignas(64) ObjectLockBucket {
  QueueLock lock;
  LockHead* chain = nullptr;  // most recently used first
};

struct ObjectLockTable {
  void* allocation = nullptr;  // the block the table sits in (line-aligned inside it)
  DatabaseLocks* database_locks = nullptr;
  QueueLock free_lock;
  LockHead* free_heads = nullptr;  // guarded by free_lock
  int64_t heads_free = 0;          // guarded by free_lock
  std::atomic<int64_t> heads_allocated{0};
  std::atomic<int64_t> requests_allocated{0};
  ObjectLockBucket buckets[LK_HASH_BUCKETS];
};

// One row key of a bucket and its attached locks. Empty slots have key ROW_SLOT_EMPTY.
struct RowKeySlot {
  uint64_t key;
  RowLock* first;
};
inline constexpr uint64_t ROW_SLOT_EMPTY = ~0ull;
inline constexpr uint64_t row_key_word(uint32_t key1, uint8_t key2) { return (uint64_t{key1} << 8) | key2; }

// A bucket of the row-lock table: one part of it (below). Its list of attached locks is
// kept as an open-addressing index of its keys, each with the list of its locks, so that a
// lock on one key never walks the locks of other keys: with a million locks held a linear
// bucket list would cost thousands of steps per request.
struct alignas(64) RowLockBucket {
  QueueLock lock;
  RowKeySlot* slots = nullptr;  // capacity entries (a power of two) or none
  uint32_t capacity = 0;
  uint32_t used = 0;            // keys present
  PageLatch* latches = nullptr;  // held latches, newest first
  CondList cond;                 // short waits: a change in progress, a conflicting latch
  RowLockTable* table = nullptr;
  int64_t attached = 0;          // attached locks
};

// The row-lock table is locked in parts: the part of a key is a hash of its page group
// (LK_ROW_GROUP_SHIFT) and its slot. One task working through a range of pages stays in one
// part for a run of locks, whose lock and index then stay in its processor's cache, and
// tasks on distinct rows rarely meet in a part, whether they work on page ranges of their
// own or on scattered rows of one hot table (choosing the part by page region alone made
// every task on one table queue on one part). Everything about one key (its locks, its
// latches and their waits) lives in one part. The hash bucket of a key (lk_bucket_of) still orders the lock
// listing.
//
// 1024 parts (64 KB a database): with fewer, a held million locks made every part's index
// megabytes, and tasks met in parts more often.
inline constexpr uint32_t LK_ROW_PART_BITS = 10;
inline constexpr uint32_t LK_ROW_PARTS = 1u << LK_ROW_PART_BITS;
inline constexpr uint32_t LK_ROW_GROUP_SHIFT = 8;  // 256 pages to a group
inline constexpr uint32_t lk_row_part_of(uint32_t key1, uint32_t key2) {
  return (((key1 >> LK_ROW_GROUP_SHIFT) * 0x9E3779B1u) ^ (key2 * 0x85EBCA77u)) * 0xC2B2AE3Du >> (32 - LK_ROW_PART_BITS);
}

struct RowLockTable {
  void* allocation = nullptr;  // the block the table sits in (line-aligned inside it)
  DatabaseLocks* database_locks = nullptr;
  // Held shared around each provider notification, exclusively around a release-all.
  SharedMutexWord provider_mutex;
  std::atomic<RowLockProvider*> provider{nullptr};
  RowLockBucket buckets[LK_ROW_PARTS];  // by lk_row_part_of
};

enum LockWaitKind : uint32_t { LK_WAIT_OBJECT = 1, LK_WAIT_ROW = 2 };

// An edge of the wait-for graph: `wait` waits (among others) for `blocker`.
struct LockWaitEdge {
  LockWait* wait;
  ConnectionLockRecords* blocker;
  LockWaitEdge* prev_of_blocker;
  LockWaitEdge* next_of_blocker;
  LockWaitEdge* next_of_wait;  // the waiting task's own list (also the pool link)
};

// One lock wait of a task, on its stack for the length of the wait.
struct LockWait {
  TaskContext* task = nullptr;
  ConnectionLockRecords* waiter = nullptr;
  DatabaseLocks* database_locks = nullptr;
  LockWaitEdge* edges = nullptr;  // the waiting task's (filled under the bucket lock)
  uint32_t kind = 0;
  uint32_t key1 = 0;
  uint32_t key2 = 0;
  bool registered = false;        // wait-graph lock
  uint32_t result = ERR_SUCCESS;  // wait-graph lock
};

// ---- Services ----------------------------------------------------------------------------

// The current task's connection's holder, none (291 recorded) without services or
// connection.
LockOwner* lk_current_owner();

// ---- Waiting (lock_wait.cpp) -------------------------------------------------------------

// Makes sure the connection's edge pool holds `count` edges; no lock may be held. False
// when memory runs out.
bool lk_wait_reserve_edges(ConnectionLockRecords* records, uint32_t count);
void lk_wait_begin(LockWait* wait, LockOwner* owner, uint32_t kind, uint32_t key1, uint32_t key2);
// Under the bucket lock: adds `blocker` to the wait's blockers unless there already; the
// edge comes from the reserved pool. False when the pool is empty (reserve and rescan).
bool lk_wait_add_blocker(LockWait* wait, ConnectionLockRecords* blocker);
// Drops the blockers gathered so far (their edges go back to the pool).
void lk_wait_clear_blockers(LockWait* wait);
// Under the bucket lock: registers the wait with every blocker gathered, unless the task
// may not wait, the wait would close a cycle (286) or the wait is refused (350). 473 when
// registered (or, without a blocker, when there is nothing to wait for: lk_wait_for_grant
// then answers 473 at once and the caller scans again); otherwise the wait is over and its
// result is answered.
uint32_t lk_wait_register(LockWait* wait);
// After the bucket lock is released: blocks until the wait ends; answers its result.
uint32_t lk_wait_for_grant(LockWait* wait);
void lk_wake_waiters_on_key(DatabaseLocks* db, ConnectionLockRecords* blocker, uint32_t kind, uint32_t key1,
                            uint32_t key2);
void lk_wake_all_waiters(DatabaseLocks* db, ConnectionLockRecords* blocker);
void lk_free_edge_pool(ConnectionLockRecords* records);

// Test hook: called with the victim's connection whenever a wait would close a cycle,
// under the wait-graph lock (so the waits that form the cycle are all still in place).
using LockDeadlockObserver = void (*)(Connection* victim);
void test_lk_set_deadlock_observer(LockDeadlockObserver observer);

// ---- Provider (row_locks.cpp) --------------------------------------------------------------

void lk_provider_release_all(LockOwner* owner);
