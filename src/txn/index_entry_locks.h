// The transaction layer's side of the index entry operations and scans: the
// BtreeEntryServices the access folder declares (key-range locks through the lock
// manager's row locks, the connection's and task's flags, the pending foreign-key
// violation counts) and IndexLockManagerLocker, the IndexRowLocker that attaches a scan's
// rows to its RowLock and, for serializable scans, locks each key it reads.
//
// Row locks that must outlive their user's storage (a referenced row's shared lock, a
// placeholder row's exclusive lock, a serializable scan's key locks) are moved into the
// connection's LockOwner (KeptRowLock) and released when its transaction ends.
//
// Thread-safety: every operation acts for the connection the calling task serves; a
// connection's kept locks and pending counts are touched by its own task only.
#pragma once

#include <cstdint>

#include "access/btree_entry.h"
#include "access/index_scan.h"
#include "txn/lock_manager.h"

struct KeptRowLock {
  KeptRowLock* next;
  RowLock lock;
};

// One foreign key's pending violations in the connection's transaction.
struct PendingRiEntry {
  PendingRiEntry* next;
  const BtreeIndex* foreign_key;
  uint32_t table_id;
  uint32_t index_id;
  int64_t count;
};

// Connection flag: no key-range locks and no immediate foreign-key checks.
inline constexpr uint32_t CONN_FLAG_NO_KEY_LOCKS = 0x8;
// Task flag: immediate foreign-key checks are off.
inline constexpr uint32_t TASK_FLAG_DEFER_FK_CHECKS = 0x40;

// Moves an attached lock into the owner's kept locks (allocation before any bucket lock);
// false when memory runs out (the lock is then released).
bool lk_owner_keep_row_lock(LockOwner* owner, RowLock* lock);
// Releases the kept locks and forgets the pending counts (the end of the transaction).
void lk_owner_release_kept(LockOwner* owner);
// Forgets the pending foreign-key counts only.
void lk_owner_forget_pending_ri(LockOwner* owner);

// The pending foreign-key violations of the current connection (txn_adjust_pending_ri):
// an entry goes when its count returns to 0.
void txn_adjust_pending_ri(const BtreeIndex* foreign_key, int64_t delta);
int64_t txn_pending_ri(const BtreeIndex* foreign_key);

// The services installed into the access folder (once at start-up).
void txn_install_index_entry_services();

// A scan's row locker on the lock manager: attach_row attaches the scan's RowLock
// (lk_row_attach); with `serializable` the index-wide lock of kind B is taken first and
// every key read is locked in the scan mode (qualified kind B on the index), all kept
// until the transaction ends. One locker per scan and transaction.
class IndexLockManagerLocker final : public IndexRowLocker {
 public:
  IndexLockManagerLocker(RowLock* row_lock, const BtreeIndex* index, bool serializable)
      : row_lock_(row_lock), index_(index), serializable_(serializable) {}
  void attach_row(BtreeRowId row) override;
  bool locks_keys() const override { return serializable_; }
  uint32_t lock_key(BtreeRowId row, bool end_key) override;

 private:
  RowLock* row_lock_;
  const BtreeIndex* index_;
  bool serializable_;
  bool index_locked_ = false;
};
