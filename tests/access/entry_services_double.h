// A test double of the transaction layer's entry services for foreign keys (pending
// violation counts, immediate or deferred checks, placeholder rows), without locking.
// Shared by the B-tree and bit-trie entry tests.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "access/btree_entry.h"
#include "btree_test_support.h"

namespace btree_test {

// The transaction layer's services for foreign keys without locking: pending counts in
// a map, immediate checks switchable.
class EntryServicesDouble : public BtreeEntryServices {
 public:
  bool locking_applies(const BtreeIndex*) override { return false; }
  bool index_lock_free(const BtreeIndex*) override { return true; }
  bool immediate_fk_checks() override { return immediate; }
  bool holds_table_exclusive(uint32_t) override { return false; }
  bool provider_qualified(const BtreeIndex*, BtreeRowId) override { return false; }
  void lock_attach(IndexKeyLock*, BtreeRowId, bool) override { ADD_FAILURE() << "lock without locking"; }
  void lock_attach_end(IndexKeyLock*, uint32_t, bool) override { ADD_FAILURE() << "lock without locking"; }
  uint32_t lock_acquire(IndexKeyLock*, uint32_t, uint32_t*, bool) override { return ERR_FATAL; }
  uint32_t lock_flags(const IndexKeyLock*) override { return 0; }
  BtreeRowId lock_row(const IndexKeyLock*) override { return {}; }
  void lock_release(IndexKeyLock*) override {}
  void lock_keep(IndexKeyLock*) override {}
  void lock_forget(BtreeRowId) override {}
  void adjust_pending_ri(const BtreeIndex* fk, int64_t delta) override {
    if ((pending[fk] += delta) == 0) pending.erase(fk);
  }
  int64_t pending_ri(const BtreeIndex* fk) override { return pending.count(fk) ? pending[fk] : 0; }
  uint32_t pending_ri_referencing(const BtreeIndex* referenced, const BtreeIndex** out, uint32_t limit) override {
    uint32_t n = 0;
    for (auto& [fk, count] : pending)
      if (fk->referenced == referenced) {
        if (n < limit) out[n] = fk;
        ++n;
      }
    return n;
  }
  // Placeholder rows: new rows whose key the row source answers.
  uint32_t placeholder_build(const BtreeIndex* index, ExprNode* const* values, uint32_t, BtreeRowId* row) override {
    if (rows == nullptr) return ERR_FATAL;
    *row = BtreeRowId{800000 + next_placeholder++, 1};
    Key k{Col{(values[0]->flags & EXPR_NULL) != 0, values[0]->value.i32, {}}};
    (void)index;
    rows->put(*row, k);
    ++placeholders;
    return ERR_SUCCESS;
  }
  void placeholder_delete(const BtreeIndex*, BtreeRowId) override { --placeholders; }

  ModelRows* rows = nullptr;
  uint32_t next_placeholder = 0;
  uint32_t placeholders = 0;
  bool immediate = true;
  std::map<const BtreeIndex*, int64_t> pending;
};

}  // namespace btree_test
