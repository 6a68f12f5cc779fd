// Row locks without a lock manager, shared by the stored-table tests here and in
// tests/txn_storage: attaching records the key and the deleted mark; acquiring always
// succeeds. Tests that look at the asked modes derive and override acquire and mode.
// Not thread-safe beyond what the table's own latches give: one instance per test.
#pragma once

#include <cstdint>

#include "access/stored_table.h"
#include "runtime/error_codes.h"
#include "txn/lock_manager.h"

namespace row_test {

class PlainRowLocks : public StabLockServices {
 public:
  void attach_row(RowLock* l, uint32_t page, uint8_t slot, bool deleted) override {
    l->key1 = page;
    l->key2 = slot;
    l->flags = deleted ? STAB_LOCK_DELETED : 0;
    l->bucket = reinterpret_cast<RowLockBucket*>(this);
  }
  void attach_object(RowLock* l, uint32_t object) override {
    l->key1 = object;
    l->key2 = 255;
    l->flags = STAB_LOCK_OBJECT_KEY;
    l->bucket = reinterpret_cast<RowLockBucket*>(this);
  }
  uint32_t acquire(RowLock*, uint32_t, uint32_t* answer) override {
    *answer = STAB_MODE_NONE;
    return ERR_SUCCESS;
  }
  uint32_t attach_acquire(RowLock* l, uint32_t page, uint8_t slot, uint32_t mode, uint32_t* answer) override {
    attach_row(l, page, slot, false);
    return acquire(l, mode, answer);
  }
  void release(RowLock* l, uint32_t) override { *l = RowLock{}; }
  void transfer(RowLock* from, RowLock* to) override {
    *to = *from;
    *from = RowLock{};
  }
  void mark_changed(RowLock* l) override { l->flags |= STAB_LOCK_CHANGED; }
  bool attached(const RowLock* l) override { return l->bucket != nullptr; }
  uint8_t flags(const RowLock* l) override { return l->flags; }
  uint32_t mode(const RowLock*) override { return STAB_MODE_NONE; }
  bool same_key(const RowLock* a, const RowLock* b) override {
    return a->bucket && b->bucket && a->key1 == b->key1 && a->key2 == b->key2;
  }
  void key(const RowLock* l, uint32_t* page, uint8_t* slot) override {
    *page = l->key1;
    *slot = static_cast<uint8_t>(l->key2);
  }
};

}  // namespace row_test
