// The lock manager: per database an object-lock table (table and catalog-object locks held
// by connections until their transaction ends) and a row-lock table (row and object-wide
// locks that the access methods take through RowLocks embedded in their own state, and
// short page latches). A connection that meets a conflicting lock waits for every
// connection that holds one; the wait-for graph is checked for a cycle whenever a wait
// begins, so every deadlock is found when it forms and reported (286) to the one task whose
// wait would close it.
//
// Records:
//   LockOwner (embedded in each Connection as its lock holder): the connection's requests
//     in the object-lock table, most recently used first, and the tables of its database.
//   ConnectionLockRecords (embedded in each Connection): the pool of recycled requests and
//     wait edges, the lock-wait fields and the no-wait word.
//   DatabaseLocks (embedded in each Database): the two tables, the wait-graph lock and the
//     stamp list.
//   RowLock and PageLatch belong to their users; the lock manager links them into its
//     tables while they are attached or held.
//
// Thread-safety and lock order: a bucket lock of either table, then the row-lock table's
// provider mutex (shared), then the database's wait-graph lock. The object table's free
// list lock is never taken with a bucket lock held. A LockOwner and its connection's pool
// belong to the one task that serves the connection at a time. Wait records and the
// waiter lists are guarded by the wait-graph lock. Nothing allocates with a bucket lock
// held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/error_codes.h"
#include "runtime/queue_lock.h"
#include "runtime/shared_mutex.h"
#include "txn/lock_modes.h"
#include "txn/table_id_limits.h"

class Connection;
struct Database;
struct TaskContext;
struct InternedName;
class TableDef;

inline constexpr uint32_t LK_HASH_BUCKETS = 229;
// key2 of a table lock; per-index locks use LK_INDEX_KEY_BASE + the index number.
inline constexpr uint32_t LK_TABLE_KEY = 256;
inline constexpr uint32_t LK_INDEX_KEY_BASE = 257;
// key2 of the object-wide row key.
inline constexpr uint8_t LK_OBJECT_ROW_SLOT = 255;

// Bucket of a key in either table.
inline constexpr uint32_t lk_bucket_of(uint32_t key1, uint32_t key2) { return (key1 ^ key2) % LK_HASH_BUCKETS; }

// A key of the object-lock table: two words. key2 256 marks a table key (key1 = table id),
// 255 an object-wide key, LK_INDEX_KEY_BASE + n an index or row key (key1 = table id or
// page number, n = index number or slot byte).
struct LockKey {
  uint32_t key1 = 0;
  uint32_t key2 = 0;

  static constexpr LockKey table(uint32_t table_id) { return LockKey{table_id, LK_TABLE_KEY}; }
  static constexpr LockKey row(uint32_t page, uint8_t slot) { return LockKey{page, LK_INDEX_KEY_BASE + slot}; }
  static constexpr LockKey object_wide() { return LockKey{0, LK_OBJECT_ROW_SLOT}; }
  static constexpr LockKey from_word(uint64_t word) {
    return LockKey{static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word)};
  }
  constexpr uint64_t word() const { return (uint64_t{key1} << 32) | key2; }
  constexpr bool operator==(const LockKey&) const = default;
  constexpr uint32_t hash() const { return key1 ^ key2; }
  constexpr uint32_t bucket() const { return lk_bucket_of(key1, key2); }
  constexpr bool is_table() const { return key2 == LK_TABLE_KEY; }
  constexpr bool is_object_wide() const { return key2 == LK_OBJECT_ROW_SLOT; }
  constexpr bool below_table() const { return key2 < LK_TABLE_KEY; }
  constexpr bool above_table() const { return key2 > LK_TABLE_KEY; }
  // The low byte of key2 (for a row key the slot plus one, modulo 256).
  constexpr uint8_t slot_byte() const { return static_cast<uint8_t>(key2); }
};

// RowLock flags.
enum RowLockFlag : uint8_t {
  ROWLOCK_OBJECT_KEY = 1,     // second attach option, and every object-wide key (users only)
  ROWLOCK_DELETED_MARK = 2,   // first attach option (users only)
  ROWLOCK_PAGE_CHANGED = 4,   // the key's page changed under a fully marking latch
  ROWLOCK_LATCH_CHANGED = 8,  // the key's page changed under an exclusive latch
  ROWLOCK_IN_CHANGE = 0x10,   // the mode was raised and the provider is being told
  ROWLOCK_HAS_WAITERS = 0x20,  // a task waits for this lock: its release wakes them
  ROWLOCK_CHANGE_WAITERS = 0x40,  // a task waits on the bucket for the change to end
};

// PageLatch kinds.
enum PageLatchKind : int32_t {
  LATCH_NOT_HELD = 0,
  LATCH_TRY_SHARED = 1,      // asked for as shared without waiting
  LATCH_SHARED = 2,
  LATCH_EXCLUSIVE = 3,       // any value other than 0 and 2 is exclusive
  LATCH_EXCLUSIVE_MARK_ALL = 4,
};

struct LockHead;
struct LockOwner;
struct ObjectLockTable;
struct RowLockTable;
struct RowLockBucket;
struct LockWait;
struct LockWaitEdge;
struct ConnectionLockRecords;
struct DatabaseLocks;

// One owner's lock on one key of the object table. Heap-allocated, recycled through the
// pool of the connection that releases it.
struct LockRequest {
  LockRequest* next_on_head;   // guarded by the head's bucket lock
  LockRequest* next_of_owner;  // the owner's
  LockHead* head;
  LockOwner* owner;
  int32_t use_count;           // the owner's
  LockMode mode;               // written under the bucket lock
};

// A key of the object table with requests on it.
struct LockHead {
  uint32_t key1;  // the table id for table locks
  uint32_t key2;  // LK_TABLE_KEY, or LK_INDEX_KEY_BASE + an index number
  uint32_t bucket;
  LockHead* next_in_bucket;  // bucket chain or free list
  LockRequest* requests;     // newest first
};

// The lock holder of a connection (its `lock_holder`), initialised with the connection.
struct LockOwner {
  Connection* connection = nullptr;
  ConnectionLockRecords* records = nullptr;
  DatabaseLocks* database_locks = nullptr;
  ObjectLockTable* object_table = nullptr;
  LockRequest* requests = nullptr;  // most recently used first
  RowLockTable* row_table = nullptr;
  // The connection's counters in the provider's row-lock table.
  int32_t provider_entries = 0;
  int32_t provider_qualified_entries = 0;
  uint32_t provider_release_needed = 0;
  // Row locks that stay until the transaction ends though their user's storage went (the
  // index entry operations' lock on a referenced row or a placeholder row), and the
  // transaction's pending foreign-key violations. The connection's task only.
  struct KeptRowLock* kept_row_locks = nullptr;
  struct PendingRiEntry* pending_ri = nullptr;
};

// The lock bookkeeping of a connection (its `lock_records`).
struct ConnectionLockRecords {
  LockOwner* holder = nullptr;  // the connection's holder record (lk_owner_init)
  // Recycled requests (the connection's task only); freed with the connection.
  LockRequest* request_pool = nullptr;
  uint32_t pooled_requests = 0;
  // Recycled wait edges (the connection's task only).
  LockWaitEdge* edge_pool = nullptr;
  uint32_t pooled_edges = 0;
  // Non-zero: lock waits of this connection end with 350 at once.
  std::atomic<uint32_t> no_wait{0};
  // Guarded by the database's wait-graph lock:
  LockWaitEdge* waiters = nullptr;   // edges of the waits for this connection, newest first
  LockWait* blocked = nullptr;       // this connection's task's current lock wait
  uint32_t blocker_shown_id = 0;     // while blocked: the id of the first connection waited for
  InternedName* blocker_user = nullptr;  // counted: the login name of the last one waited for
  uint32_t search_mark = 0;          // deadlock search
  ConnectionLockRecords* search_next = nullptr;
};

// A row key: a page number and a slot (LK_OBJECT_ROW_SLOT with an object number).
struct RowKey {
  uint32_t page;
  uint8_t slot;
};

// A row lock, embedded by its user. Detached when `bucket` is none.
struct RowLock {
  RowLock* next = nullptr;          // next lock of the same key; guarded by the bucket lock
  uint32_t key1 = 0;
  uint8_t key2 = 0;
  uint8_t flags = 0;                // guarded by the bucket lock
  RowLockBucket* bucket = nullptr;
  LockOwner* owner = nullptr;       // the holder record of the owning connection
  LockMode mode = LK_MODE_NONE;     // guarded by the bucket lock
};

// A short latch on a key of a page, owned by its user (usually on the stack). Latches have
// no owner: a task that asks again for a key it latched exclusively waits for itself.
struct PageLatch {
  PageLatch* next = nullptr;  // guarded by the bucket lock
  uint32_t key1 = 0;
  uint8_t key2 = 0;
  uint8_t waiter = 0;
  int32_t kind = LATCH_NOT_HELD;
  RowLockBucket* bucket = nullptr;
};

// An entry of the database's stamp list.
struct LockStampEntry {
  LockStampEntry* next = nullptr;
  uint32_t stamp = 0;
};

struct LockStampList {
  QueueLock lock;
  LockStampEntry* first = nullptr;  // guarded by lock
  uint32_t oldest = 0;              // guarded by lock
};

// What a file provider that keeps a row-lock table of its own offers the lock manager.
class RowLockProvider {
 public:
  virtual ~RowLockProvider() = default;
  // A row-lock change: answers the connection's previous mode, or LK_PROVIDER_CONFLICT
  // with the conflicting holder's connection slot number (0: the table is full) in
  // *holder.
  virtual LockMode change(Connection* connection, uint32_t page, uint8_t slot, LockMode requested,
                          LockMode change, uint32_t* holder) = 0;
  // The end of a connection's transaction: its entries go.
  virtual void release_all(Connection* connection) = 0;
};

// The lock state of one database (embedded in the Database).
struct DatabaseLocks {
  Database* database = nullptr;
  ObjectLockTable* object_table = nullptr;
  RowLockTable* row_table = nullptr;
  uint32_t table_id_limit = TABLE_ID_TEMPORARY_FLOOR_NARROW;
  // Guards every LockWait, the waiter lists and the blocked fields of the connections.
  QueueLock wait_lock;
  uint32_t search_stamp = 0;  // guarded by wait_lock
  LockStampList stamps;
  std::atomic<uint32_t> change_stamp{0};  // the database's change stamp counter
};

// ---- Tables, owners and pools --------------------------------------------------------

// Creates the database's tables (`wide_ids`: the database uses 32-bit table ids). 473, or
// 417 when memory runs out (nothing is left allocated).
uint32_t lk_tables_create(Database* database, bool wide_ids);
void lk_tables_free(Database* database);
// Installs (or with nullptr removes) the provider's row-lock table of a database.
void lk_set_row_lock_provider(Database* database, RowLockProvider* provider);
void lk_owner_init(LockOwner* owner, Connection* connection, Database* database);
// Frees the connection's pools (its destruction).
void lk_free_request_pool(Connection* connection);

// ---- Table and object locks ----------------------------------------------------------

uint32_t lk_table_lock(uint32_t table_id, LockMode mode, int32_t count);
void lk_table_unuse(uint32_t table_id);
uint32_t lk_owner_lock(LockOwner* owner, uint32_t key1, uint32_t key2, LockMode mode, int32_t count);
// lk_owner_lock in shared or exclusive mode without a use count.
inline uint32_t lk_owner_lock_shared(LockOwner* owner, LockKey key) {
  return lk_owner_lock(owner, key.key1, key.key2, LK_MODE_SHARED, 0);
}
inline uint32_t lk_owner_lock_exclusive(LockOwner* owner, LockKey key) {
  return lk_owner_lock(owner, key.key1, key.key2, LK_MODE_EXCLUSIVE, 0);
}
// 1 granted, 0 refused; never waits and never changes the use count.
int lk_owner_try_lock(LockOwner* owner, uint32_t key1, uint32_t key2, LockMode mode);
int lk_owner_holds(LockOwner* owner, uint32_t key1, uint32_t key2, LockMode mode);
// The owner's request on the key, created in LK_MODE_NONE when missing (none when memory
// runs out).
LockRequest* lk_owner_request(LockOwner* owner, uint32_t key1, uint32_t key2);
void lk_owner_unuse(LockOwner* owner, uint32_t key1, uint32_t key2);
void lk_owner_release(LockOwner* owner, uint32_t key1, uint32_t key2);
void lk_owner_release_unused(LockOwner* owner);
void lk_owner_release_all(LockOwner* owner);
// Commit and rollback of the current connection's transaction.
void lk_release_at_end();
// The same for a given owner (its connection is served by the calling task).
void lk_owner_release_at_end(LockOwner* owner);

// visitor(table id, mode, holder's connection slot number, cookie); 0 from the visitor
// stops the walk (result 0), else 1.
using TableLockVisitor = int (*)(uint32_t table_id, LockMode mode, uint32_t slot_number, void* cookie);
int lk_table_locks_visit(TableLockVisitor visitor, void* cookie);

// ---- Row locks -------------------------------------------------------------------------

void lk_row_attach(RowLock* lock, RowKey key, int option1, int option2);
void lk_row_attach_object(RowLock* lock, uint32_t object_number);
// The same for the object-wide key of the table a definition describes (its number comes
// through the catalog's LockCatalogServices): ERR_SUCCESS, or 291 with the lock left as it
// was when the catalog has not installed them.
uint32_t lk_row_attach_owner_object(RowLock* lock, const TableDef* definition);
uint32_t lk_row_attach_acquire(RowLock* lock, RowKey key, LockMode mode, LockMode* answer);
uint32_t lk_row_acquire(RowLock* lock, LockMode mode, LockMode* answer);
void lk_row_release(RowLock* lock, LockMode provider_mode);
void lk_row_release_if_attached(RowLock* lock);
void lk_row_transfer(RowLock* from, RowLock* to);
void lk_row_mark_changed(RowLock* lock);
// The lock's flags, read under its bucket lock (other tasks mark them) when attached.
uint8_t lk_row_flags(RowLock* lock);
void lk_row_forget(RowKey key);
inline void lk_row_release_none(RowLock* lock) { lk_row_release(lock, LK_MODE_NONE); }
inline bool lk_row_is_attached(const RowLock* lock) { return lock->bucket != nullptr; }
inline bool lk_row_same_key(const RowLock* a, const RowLock* b) {
  return a->bucket != nullptr && b->bucket != nullptr && a->key1 == b->key1 && a->key2 == b->key2;
}
inline bool lk_row_holds_nothing(const RowLock* lock) { return lock->mode == LK_MODE_NONE; }

// A RowLock that its scope owns: detached at construction, released when it goes.
class RowLockHolder {
 public:
  RowLockHolder() = default;
  ~RowLockHolder() { lk_row_release_if_attached(&lock); }
  RowLockHolder(const RowLockHolder&) = delete;
  RowLockHolder& operator=(const RowLockHolder&) = delete;
  RowLock lock;
};
void lk_row_forget_key(RowLock* lock, RowKey key);

using RowLockVisitor = int (*)(Database* database, void* cookie, uint32_t key1, uint32_t key2, LockMode mode,
                               uint32_t slot_number);
int lk_row_locks_visit(RowLockVisitor visitor, void* cookie);

// ---- Latches ---------------------------------------------------------------------------

PageLatch* lk_latch_acquire(PageLatch* latch, Database* database, RowKey key, int32_t kind);
void lk_latch_release(PageLatch* latch);

// ---- Stamp list (current database) -----------------------------------------------------

void lk_stamp_add(LockStampEntry* entry);
void lk_stamp_remove(LockStampEntry* entry);
// The oldest stamp of the current database's list, and whether the list is empty.
uint32_t lk_stamp_oldest(Database* database, bool* empty);

// ---- Counts for tests and the lock listing ---------------------------------------------

struct LockTableCounts {
  int64_t requests_allocated;  // requests in existence (held, pooled or in use)
  int64_t heads_allocated;
  int64_t heads_free;          // heads on the free list
  int64_t heads_in_use;        // heads in bucket chains
  int64_t row_keys;            // row keys with attached locks
  int64_t row_locks_attached;
  int64_t latches_held;
};
LockTableCounts lk_table_counts(Database* database);
