// The stored table's row locks on the lock manager. See stored_table_locks.h.
#include "txn/stored_table_locks.h"

#include "access/stored_table.h"
#include "runtime/error_codes.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_manager.h"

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
  uint8_t flags(const RowLock* lock) override { return lock->flags; }
  uint32_t mode(const RowLock* lock) override { return lock->mode; }
  bool same_key(const RowLock* a, const RowLock* b) override { return lk_row_same_key(a, b); }
  void key(const RowLock* lock, uint32_t* page, uint8_t* slot) override {
    *page = lock->key1;
    *slot = lock->key2;
  }
};

TxnStabLockServices g_stab_lock_services;

}  // namespace

void txn_install_stored_table_services() { stab_set_lock_services(&g_stab_lock_services); }
