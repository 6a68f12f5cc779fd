// The stored table's row locks on the lock manager. See stored_table_locks.h.
#include "txn/stored_table_locks.h"

#include "access/stored_table.h"
#include "runtime/error_codes.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_manager.h"
#include "txn/lock_manager_internal.h"
#include "runtime/task_context.h"

#include <new>

namespace {

static_assert(STAB_MODE_NONE == LK_MODE_NONE && STAB_MODE_EXCLUSIVE == LK_MODE_EXCLUSIVE &&
                  STAB_MODE_LOCAL_ONLY == LK_LOCAL_ONLY && STAB_MODE_SHARED == LK_MODE_SHARED,
              "the stored table's lock modes are the lock manager's");
static_assert(STAB_LOCK_OBJECT_KEY == ROWLOCK_OBJECT_KEY && STAB_LOCK_DELETED == ROWLOCK_DELETED_MARK &&
                  STAB_LOCK_CHANGED == ROWLOCK_PAGE_CHANGED && STAB_LOCK_LATCH_CHANGED == ROWLOCK_LATCH_CHANGED,
              "the stored table's lock flags are the lock manager's");

// A lock that holds a mode goes to its owner's kept locks (held to the transaction's end);
// one that holds nothing is released.
void keep_or_release(RowLock* lock) {
  if (!lk_row_is_attached(lock)) return;
  if (lock->mode != LK_MODE_NONE && (lock->mode & LK_LOCAL_ONLY) == 0 && lock->owner != nullptr) {
    lk_owner_keep_row_lock(lock->owner, lock);
    return;
  }
  lk_row_release(lock, LK_MODE_NONE);
}

class TxnStabLockServices final : public StabLockServices {
 public:
  void attach_row(RowLock* lock, uint32_t page, uint8_t slot, bool deleted) override {
    keep_or_release(lock);
    lk_row_attach(lock, RowKey{page, slot}, deleted ? 1 : 0, 0);
  }
  void attach_object(RowLock* lock, uint32_t object_number) override {
    keep_or_release(lock);
    lk_row_attach_object(lock, object_number);
  }
  uint32_t acquire(RowLock* lock, uint32_t mode, uint32_t* answer) override {
    LockMode a = LK_MODE_NONE;
    uint32_t st = lk_row_acquire(lock, mode, &a);
    *answer = a;
    return st;
  }
  uint32_t attach_acquire(RowLock* lock, uint32_t page, uint8_t slot, uint32_t mode, uint32_t* answer) override {
    keep_or_release(lock);
    LockMode a = LK_MODE_NONE;
    uint32_t st = lk_row_attach_acquire(lock, RowKey{page, slot}, mode, &a);
    *answer = a;
    return st;
  }
  void release(RowLock* lock, uint32_t provider_mode) override {
    if (provider_mode == STAB_MODE_NONE) {
      lk_row_release_if_attached(lock);
      return;
    }
    keep_or_release(lock);
  }
  void transfer(RowLock* from, RowLock* to) override { lk_row_transfer(from, to); }
  void mark_changed(RowLock* lock) override { lk_row_mark_changed(lock); }
  bool attached(const RowLock* lock) override { return lk_row_is_attached(lock); }
  // Other tasks mark a lock's flags under its bucket lock: read under it too.
  uint8_t flags(const RowLock* lock) override { return lk_row_flags(const_cast<RowLock*>(lock)); }
  uint32_t mode(const RowLock* lock) override { return lock->mode; }
  bool same_key(const RowLock* a, const RowLock* b) override { return lk_row_same_key(a, b); }
  void key(const RowLock* lock, uint32_t* page, uint8_t* slot) override {
    *page = lock->key1;
    *slot = lock->key2;
  }
  uint32_t lock_table(uint32_t table_id, uint32_t mode) override { return lk_table_lock(table_id, mode, 0); }
  bool try_lock_all_rows(uint32_t table_id) override {
    LockOwner* owner = lk_current_owner();
    return owner != nullptr && lk_owner_try_lock(owner, table_id, kAllRowsKey, LK_MODE_QUALIFIED_A) == 1;
  }
  bool latch(StabLatch* latch, uint32_t page, uint8_t slot, int32_t kind, bool no_wait) override {
    auto* l = new (latch->storage) PageLatch();
    TaskContext* task = thr_current_task();
    lk_latch_acquire(l, task != nullptr ? task->database : nullptr, RowKey{page, slot},
                     no_wait ? STAB_LATCH_READ_NOW : kind);
    // A database without row locks latches nothing; only a try that met a holder fails.
    latch->held = l->kind != LATCH_NOT_HELD;
    return latch->held || !no_wait || l->bucket == nullptr;
  }
  void unlatch(StabLatch* latch) override {
    if (!latch->held) return;
    lk_latch_release(reinterpret_cast<PageLatch*>(latch->storage));
    latch->held = false;
  }

 private:
  // The key of a table's rows all together (kind A on it: every row of the table).
  static constexpr uint32_t kAllRowsKey = 8447;
};
static_assert(sizeof(PageLatch) <= sizeof(StabLatch::storage) && alignof(PageLatch) <= 8,
              "a page latch fits the stored table's latch storage");

TxnStabLockServices g_stab_lock_services;

}  // namespace

void txn_install_stored_table_services() { stab_set_lock_services(&g_stab_lock_services); }
