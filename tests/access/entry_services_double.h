// Test doubles of the transaction layer's entry services: foreign keys without locking
// (pending violation counts, immediate or deferred checks, placeholder rows), and a
// recorder of the locks asked for under key-range locking. Shared by the B-tree, bit-trie
// and stored-table index tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "access/btree_entry.h"
#include "btree_test_support.h"

namespace btree_test {

// The transaction layer's services for foreign keys without locking: pending counts in
// a map, immediate checks switchable.
class EntryServicesDouble final : public BtreeEntryServices {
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

// Installs entry services for a scope and removes them at its end.
class EntryServicesScope {
 public:
  explicit EntryServicesScope(BtreeEntryServices* services) { btree_set_entry_services(services); }
  ~EntryServicesScope() { btree_set_entry_services(nullptr); }
  EntryServicesScope(const EntryServicesScope&) = delete;
  EntryServicesScope& operator=(const EntryServicesScope&) = delete;
};

// The entry operations' side of the lock manager for a table with key-range locking: every
// lock asked for (its key and mode, waited for or not) recorded, with the locks let go and
// kept counted; with refuse_next the next no-wait ask is refused as if a scan held the key.
// Foreign-key checks are immediate unless `immediate` is cleared; no pending counts.
class RangeLockRecorder final : public BtreeEntryServices {
 public:
  struct Ask {
    BtreeRowId row{0, 0};
    bool end = false;
    uint32_t mode = 0;
    bool wait = false;
  };
  bool locking_applies(const BtreeIndex*) override { return true; }
  bool index_lock_free(const BtreeIndex*) override { return false; }
  bool immediate_fk_checks() override { return immediate; }
  bool holds_table_exclusive(uint32_t) override { return false; }
  bool provider_qualified(const BtreeIndex*, BtreeRowId) override { return false; }
  void lock_attach(IndexKeyLock* l, BtreeRowId row, bool) override {
    l->constructed = true;
    row_ = row;
    end_ = false;
  }
  void lock_attach_end(IndexKeyLock* l, uint32_t, bool) override {
    l->constructed = true;
    end_ = true;
  }
  uint32_t lock_acquire(IndexKeyLock*, uint32_t mode, uint32_t* answer, bool wait) override {
    *answer = 0x10000;
    asks.push_back(Ask{row_, end_, mode, wait});
    if (!wait && refuse_next) {
      refuse_next = false;
      return ERR_LOCK_NOT_AVAILABLE;
    }
    return ERR_SUCCESS;
  }
  uint32_t lock_flags(const IndexKeyLock*) override { return 0; }
  BtreeRowId lock_row(const IndexKeyLock*) override { return row_; }
  void lock_release(IndexKeyLock* l) override {
    if (l->constructed) ++released;
    l->constructed = false;
  }
  void lock_keep(IndexKeyLock* l) override {
    if (l->constructed) ++kept;
    l->constructed = false;
  }
  void lock_forget(BtreeRowId) override {}
  void adjust_pending_ri(const BtreeIndex*, int64_t) override {}
  int64_t pending_ri(const BtreeIndex*) override { return 0; }
  uint32_t pending_ri_referencing(const BtreeIndex*, const BtreeIndex**, uint32_t) override { return 0; }
  uint32_t placeholder_build(const BtreeIndex*, ExprNode* const*, uint32_t, BtreeRowId*) override { return ERR_FATAL; }
  void placeholder_delete(const BtreeIndex*, BtreeRowId) override {}

  // The last ask in `mode` (a no-wait one: the ask the change went on with).
  Ask last_of(uint32_t mode) const {
    for (size_t i = asks.size(); i-- > 0;)
      if (asks[i].mode == mode && !asks[i].wait) return asks[i];
    ADD_FAILURE() << "no lock asked for in mode " << mode;
    return Ask{};
  }
  size_t waits() const {
    size_t n = 0;
    for (const Ask& a : asks) n += a.wait ? 1 : 0;
    return n;
  }

  std::vector<Ask> asks;
  bool refuse_next = false;
  bool immediate = true;
  int kept = 0, released = 0;

 private:
  BtreeRowId row_{0, 0};
  bool end_ = false;
};

}  // namespace btree_test
