// The index entry operations' and scans' locks on the lock manager. See index_entry_locks.h.
#include "txn/index_entry_locks.h"

#include <new>

#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/service_unavailable.h"
#include "runtime/task_context.h"
#include "txn/lock_services.h"

namespace {

// The RowLock is built in place inside the caller's IndexKeyLock, so one that outgrows the storage
// must stop the build rather than overwrite the bytes behind it.
static_assert(sizeof(RowLock) <= sizeof(IndexKeyLock::storage), "IndexKeyLock cannot hold a RowLock");
static_assert(alignof(RowLock) <= 8, "IndexKeyLock alignment");

// Builds the RowLock on first use and returns the same object afterwards. The const overload below
// cannot build one and answers nullptr instead, which lock_flags and lock_row turn into 0 and an
// empty row.
RowLock* row_lock_of(IndexKeyLock* lock) {
  if (!lock->constructed) {
    new (lock->storage) RowLock{};
    lock->constructed = true;
  }
  return reinterpret_cast<RowLock*>(lock->storage);
}
const RowLock* row_lock_of(const IndexKeyLock* lock) {
  return lock->constructed ? reinterpret_cast<const RowLock*>(lock->storage) : nullptr;
}

// The lock owner is looked up afresh from the running task's connection. It is nullptr without
// services, task or connection, and each caller decides what that means.
LockOwner* current_owner() {
  ConnectionServices* s = lk_connection_services();
  TaskContext* task = thr_current_task();
  if (s == nullptr || task == nullptr || task->connection == nullptr) return nullptr;
  return s->lock_holder(task->connection);
}

// Without a connection the word is 0, so CONN_FLAG_NO_KEY_LOCKS reads as unset:
// immediate_fk_checks can then still answer true, while locking_applies ends at its owner check.
uint32_t connection_flags() {
  ConnectionServices* s = lk_connection_services();
  TaskContext* task = thr_current_task();
  if (s == nullptr || task == nullptr || task->connection == nullptr) return 0;
  return s->flags_word(task->connection);
}

// Holds no state of its own: each answer comes from the arguments, the current task and its lock
// owner, so one instance serves all connections. An IndexKeyLock is attached first, then acquired,
// and finally either released or handed to the owner by lock_keep.
class TxnIndexEntryServices final : public BtreeEntryServices {
 public:
  bool locking_applies(const BtreeIndex* index) override {
    if (!index->key_range_locking || (connection_flags() & CONN_FLAG_NO_KEY_LOCKS) != 0) return false;
    // A task putting entries back (a refused change's repair, a rollback) waits for none.
    TaskContext* task = thr_current_task();
    if (task != nullptr && (task->flags & TASK_FLAG_NO_KEY_RANGE_LOCKS) != 0) return false;
    return current_owner() != nullptr;
  }
  bool index_lock_free(const BtreeIndex* index) override {
    LockOwner* owner = current_owner();
    if (owner == nullptr) return true;
    // Tries kind A on the same lock key on which IndexLockManagerLocker::lock_key takes kind B.
    // The two key computations must stay identical, or inserters and scans would no longer meet on
    // this lock.
    return lk_owner_try_lock(owner, index->table_id, LK_INDEX_KEY_BASE + index->index_id, LK_MODE_QUALIFIED_A) == 1;
  }
  bool immediate_fk_checks() override {
    TaskContext* task = thr_current_task();
    if (task != nullptr && (task->flags & TASK_FLAG_DEFER_FK_CHECKS) != 0) return false;
    return (connection_flags() & CONN_FLAG_NO_KEY_LOCKS) == 0;
  }
  bool holds_table_exclusive(uint32_t table_id) override {
    LockOwner* owner = current_owner();
    return owner != nullptr && lk_owner_holds(owner, table_id, LK_TABLE_KEY, LK_MODE_EXCLUSIVE) == 1;
  }
  bool provider_qualified(const BtreeIndex* index, BtreeRowId row) override {
    // The provider's row-lock table is reached through its change operation only; without
    // one (the server's own tables) nothing is reported.
    (void)index;
    (void)row;
    return false;
  }
  void lock_attach(IndexKeyLock* lock, BtreeRowId row, bool missing_mark) override {
    lk_row_attach(row_lock_of(lock), RowKey{row.page, row.slot}, missing_mark ? 1 : 0, 0);
  }
  void lock_attach_end(IndexKeyLock* lock, uint32_t table_id, bool missing_mark) override {
    RowLock* r = row_lock_of(lock);
    // The end of an index has no row, so the table id and LK_OBJECT_ROW_SLOT stand in for page and
    // slot. Scans build the same key in lock_key, and the two must agree.
    lk_row_attach(r, RowKey{table_id, LK_OBJECT_ROW_SLOT}, missing_mark ? 1 : 0, 1);
  }
  uint32_t lock_acquire(IndexKeyLock* lock, uint32_t mode, uint32_t* answer, bool wait) override {
    RowLock* r = row_lock_of(lock);
    if (!lk_row_is_attached(r)) {
      service_unavailable("index key lock: no lock tables for the connection");
      return ERR_FATAL;
    }
    ConnectionLockRecords* records = r->owner != nullptr ? r->owner->records : nullptr;
    // The count is raised only around this one acquire and must be lowered on every outcome, so no
    // return may be placed between the two updates.
    if (!wait && records != nullptr) records->no_wait.fetch_add(1, std::memory_order_relaxed);
    LockMode provider_answer = LK_MODE_NONE;
    uint32_t st = lk_row_acquire(r, mode, &provider_answer);
    if (!wait && records != nullptr) records->no_wait.fetch_sub(1, std::memory_order_relaxed);
    *answer = provider_answer;
    return st;
  }
  uint32_t lock_flags(const IndexKeyLock* lock) override {
    const RowLock* r = row_lock_of(lock);
    return r != nullptr ? r->flags : 0;
  }
  BtreeRowId lock_row(const IndexKeyLock* lock) override {
    const RowLock* r = row_lock_of(lock);
    return r != nullptr ? BtreeRowId{r->key1, r->key2} : BtreeRowId{};
  }
  void lock_release(IndexKeyLock* lock) override {
    if (lock->constructed) lk_row_release_if_attached(row_lock_of(lock));
  }
  void lock_keep(IndexKeyLock* lock) override {
    if (!lock->constructed) return;
    RowLock* r = row_lock_of(lock);
    if (!lk_row_is_attached(r)) return;
    // An attached lock that holds nothing is let go here instead of taking up a node in the
    // owner's kept list.
    if (lk_row_holds_nothing(r)) {
      lk_row_release_none(r);
      return;
    }
    lk_owner_keep_row_lock(r->owner, r);
  }
  void lock_forget(BtreeRowId row) override { lk_row_forget(RowKey{row.page, row.slot}); }
  void adjust_pending_ri(const BtreeIndex* foreign_key, int64_t delta) override {
    txn_adjust_pending_ri(foreign_key, delta);
  }
  int64_t pending_ri(const BtreeIndex* foreign_key) override { return txn_pending_ri(foreign_key); }
  // Returns the number of matching entries, which can exceed what was written: with a limit of 2
  // and three matches, out receives two and the answer is 3. It reads through the stored
  // foreign_key pointers, so those indexes must outlive their entries.
  uint32_t pending_ri_referencing(const BtreeIndex* referenced, const BtreeIndex** out, uint32_t limit) override {
    LockOwner* owner = current_owner();
    uint32_t n = 0;
    if (owner == nullptr) return 0;
    for (PendingRiEntry* e = owner->pending_ri; e != nullptr; e = e->next) {
      if (e->foreign_key->referenced != referenced) continue;
      if (n < limit) out[n] = e->foreign_key;
      ++n;
    }
    return n;
  }
  uint32_t placeholder_build(const BtreeIndex*, ExprNode* const*, uint32_t, BtreeRowId*) override {
    // Placeholder rows are the stored table's: it installs its own services on top.
    service_unavailable("placeholder_build");
    return ERR_FATAL;
  }
  void placeholder_delete(const BtreeIndex*, BtreeRowId) override { service_unavailable("placeholder_delete"); }
};

TxnIndexEntryServices g_entry_services;

}  // namespace

// Moves the lock into a heap node on the owner's list, so the caller's RowLock may be a local
// variable, as in lock_key. On false the lock has already been released and is not held.
bool lk_owner_keep_row_lock(LockOwner* owner, RowLock* lock) {
  KeptRowLock* kept = new (std::nothrow) KeptRowLock{nullptr, RowLock{}};
  if (kept == nullptr) {
    lk_row_release_if_attached(lock);
    return false;
  }
  lk_row_transfer(lock, &kept->lock);
  kept->next = owner->kept_row_locks;
  owner->kept_row_locks = kept;
  return true;
}

// Releases the kept row locks, newest first because nodes are pushed at the head, and then drops
// the pending counts too. Anyone who still needs those counts must read them before this call.
void lk_owner_release_kept(LockOwner* owner) {
  if (owner == nullptr) return;
  while (KeptRowLock* k = owner->kept_row_locks) {
    owner->kept_row_locks = k->next;
    lk_row_release_if_attached(&k->lock);
    delete k;
  }
  lk_owner_forget_pending_ri(owner);
}

void lk_owner_forget_pending_ri(LockOwner* owner) {
  if (owner == nullptr) return;
  while (PendingRiEntry* e = owner->pending_ri) {
    owner->pending_ri = e->next;
    delete e;
  }
}

// Keeps one entry per foreign key, matched by table and index id, and only while its count is not
// zero. A delta of +2 creates an entry with 2, a following -1 leaves 1, and another -1 reaches 0
// and removes it. A first delta of -1 is stored as -1.
void txn_adjust_pending_ri(const BtreeIndex* foreign_key, int64_t delta) {
  LockOwner* owner = current_owner();
  if (owner == nullptr) {
    service_unavailable("txn_adjust_pending_ri");
    return;
  }
  // Walking by the address of the link lets the entry be unlinked without a special case for the
  // head of the list.
  PendingRiEntry** link = &owner->pending_ri;
  for (; *link != nullptr; link = &(*link)->next) {
    PendingRiEntry* e = *link;
    if (e->table_id == foreign_key->table_id && e->index_id == foreign_key->index_id) {
      e->count += delta;
      if (e->count == 0) {
        *link = e->next;
        delete e;
      }
      return;
    }
  }
  // A zero delta with no entry must not create one, since an entry with count 0 would still be
  // reported by pending_ri_referencing.
  if (delta == 0) return;
  PendingRiEntry* e = new (std::nothrow) PendingRiEntry{owner->pending_ri, foreign_key, foreign_key->table_id,
                                                         foreign_key->index_id, delta};
  if (e == nullptr) {
    service_unavailable("txn_adjust_pending_ri: out of memory");
    return;
  }
  owner->pending_ri = e;
}

int64_t txn_pending_ri(const BtreeIndex* foreign_key) {
  LockOwner* owner = current_owner();
  if (owner == nullptr) return 0;
  for (PendingRiEntry* e = owner->pending_ri; e != nullptr; e = e->next)
    if (e->table_id == foreign_key->table_id && e->index_id == foreign_key->index_id) return e->count;
  return 0;
}

// The instance has static storage, so the registered pointer stays valid while the process runs.
void txn_install_index_entry_services() { btree_set_entry_services(&g_entry_services); }

void IndexLockManagerLocker::attach_row(BtreeRowId row) {
  if (row_lock_ != nullptr) lk_row_attach(row_lock_, RowKey{row.page, row.slot}, 0, 0);
}

// Takes the index-wide lock once per locker, then locks the row or the end key and passes that
// lock to the owner. The key locks therefore outlive this call and stay until
// lk_owner_release_kept.
uint32_t IndexLockManagerLocker::lock_key(BtreeRowId row, bool end_key) {
  if (!index_locked_) {
    // The index-wide lock of kind B first, before any key is read: inserters that cannot
    // take kind A then make their next-key checks (and one that holds A is waited for
    // here, before this scan holds a key it could wait on).
    LockOwner* owner = current_owner();
    if (owner == nullptr) {
      service_unavailable("index scan key lock: no connection");
      return ERR_FATAL;
    }
    uint32_t st = lk_owner_lock(owner, index_->table_id, LK_INDEX_KEY_BASE + index_->index_id, LK_MODE_QUALIFIED_B, 0);
    if (st != ERR_SUCCESS) return st;
    // Set only after the lock was granted, so a call that failed here tries again next time
    // instead of reading keys without it.
    index_locked_ = true;
  }
  RowLock lock{};
  if (end_key) lk_row_attach(&lock, RowKey{index_->table_id, LK_OBJECT_ROW_SLOT}, 0, 1);
  else lk_row_attach(&lock, RowKey{row.page, row.slot}, 0, 0);
  if (!lk_row_is_attached(&lock)) {
    service_unavailable("index scan key lock: no lock tables for the connection");
    return ERR_FATAL;
  }
  LockMode answer = LK_MODE_NONE;
  // The row key does not name the index, so the index id is merged into the mode: index 3 asks for
  // LK_MODE_QUALIFIED_B | 3. This keeps locks on the same row through different indexes
  // distinguishable.
  uint32_t st = lk_row_acquire(&lock, LK_MODE_QUALIFIED_B | index_->index_id, &answer);
  if (st != ERR_SUCCESS) {
    // The RowLock is a local, so it must be detached from the lock tables before the function
    // returns.
    lk_row_release_if_attached(&lock);
    return st;
  }
  // No clean-up is needed on failure, because lk_owner_keep_row_lock releases the lock itself when
  // it cannot allocate a node.
  if (!lk_owner_keep_row_lock(lock.owner, &lock)) return ERR_OUT_OF_MEMORY;
  return ERR_SUCCESS;
}
