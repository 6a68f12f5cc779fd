// The access method over a bit-trie index. See trie_access.h.
#include "access/trie_access.h"

#include "access/btree_handle_visitors.h"
#include "runtime/error_codes.h"
#include "runtime/service_unavailable.h"

namespace {

inline void trie_set_state(PageHandle* h, uint16_t s) {
  h->flags = static_cast<uint16_t>((h->flags & ~HVIS_STATE_MASK) | (s & HVIS_STATE_MASK));
}

StabLockServices* trie_locks_or_report(const char* routine) {
  StabLockServices* s = stab_lock_services();
  if (s == nullptr) service_unavailable(routine);
  return s;
}

}  // namespace

void TrieAccess::set_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                            ExprNode* const* upper, uint32_t upper_count) {
  set_range(lower, lower_count, lower_exclusive, upper, upper_count, lower_exclusive);
}

void TrieAccess::set_range(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                           ExprNode* const* upper, uint32_t upper_count, bool upper_exclusive) {
  scan_.use_handle(nullptr);
  scan_.set_value_bounds(lower, lower_count, lower_exclusive, upper, upper_count, upper_exclusive);
  pending_ = Pending::None;
}

uint32_t TrieAccess::open() {
  crossed_page = false;
  failure = 0;
  current = BtreeRowId{0, ROW_SLOT_NONE};
  pending_ = Pending::None;
  return STAB_OK;
}

uint32_t TrieAccess::stamp() const { return uint32_t(index_->leaf_insertions.load(std::memory_order_acquire)); }

bool TrieAccess::end_key(uint32_t* page, uint8_t* slot) const {
  BtreeRowId key{};
  if (index_->def->root == 0 || !scan_.end_key(&key)) return false;
  *page = key.page;
  *slot = ROW_SLOT_NONE;
  return true;
}

uint32_t TrieAccess::lock_mode(bool on_row) const {
  if (on_row && unique_probe()) return STAB_MODE_SHARED;
  return uint32_t{index_->def->index_id} | STAB_MODE_INDEX_RANGE;
}

void TrieAccess::attach_row(BtreeRowId row) {
  current = row;
  if (lock_ == nullptr) return;
  if (StabLockServices* s = trie_locks_or_report("row lock attach")) s->attach_row(lock_, row.page, row.slot, false);
}

void TrieAccess::attach_object() {
  if (lock_ != nullptr) lock_object(lock_);
}

void TrieAccess::release() {
  StabLockServices* s = stab_lock_services();
  if (lock_ != nullptr && s != nullptr && s->attached(lock_)) s->release(lock_, s->mode(lock_));
}

void TrieAccess::lock_object(RowLock* lock) {
  if (StabLockServices* s = trie_locks_or_report("row lock attach")) s->attach_object(lock, index_->def->root);
}

void TrieAccess::edge(PageHandle* h, Pending p) {
  scan_.use_handle(h);
  cache_handle_release(h);
  scan_.use_handle(h);
  trie_set_state(h, p == Pending::First ? SCAN_STATE_BEFORE : SCAN_STATE_END);
  current = BtreeRowId{0, ROW_SLOT_NONE};
  pending_ = p;
}

void TrieAccess::ended(PageHandle* h, RowLock* lock, bool lock_end, int answer, bool forward) {
  cache_handle_release(h);
  scan_.use_handle(h);
  trie_set_state(h, forward ? SCAN_STATE_END : SCAN_STATE_BEFORE);
  current = BtreeRowId{0, ROW_SLOT_NONE};
  if (answer == BTREE_CORRUPT) failure = ERR_TEXT_GENERATION;
  if (lock_end) lock_object(lock);
}

void TrieAccess::step(PageHandle* h, RowLock* lock, bool lock_end, bool forward) {
  lock_ = lock;
  release();
  scan_.use_handle(h);
  const Pending p = pending_;
  pending_ = Pending::None;
  BtreeRowId row{};
  int r;
  if (p != Pending::None) {
    // From an edge: a move in its direction reaches the range's first (last) row.
    if ((p == Pending::First) != forward) {
      ended(h, lock, lock_end, 0);
      lock_ = nullptr;
      return;
    }
    r = forward ? scan_.first(&row) : scan_.last(&row);
  } else if (cache_handle_is_empty(h)) {
    // Off an end: a move back into the range starts again from the row at that end (the
    // last after the end, the first before the start, where a backward move left it).
    if (hvis_state_of(h) != (forward ? SCAN_STATE_BEFORE : SCAN_STATE_END)) {
      ended(h, lock, lock_end, 0, forward);
      lock_ = nullptr;
      return;
    }
    r = forward ? scan_.first(&row) : scan_.last(&row);
  } else {
    r = forward ? scan_.next(&row) : scan_.prior(&row);
  }
  if (r == 1 && !cache_handle_is_empty(h)) {
    // The scan wrote SCAN_STATE_ON_ROW while its step held the leaf, and took the notices
    // there: a notice that came since is a change after the move, for the instance to see.
    current = row;
  } else {
    ended(h, lock, lock_end, r, forward);
  }
  lock_ = nullptr;
}

int TrieAccess::lock_current(PageHandle* h, RowLock* lock, bool lock_end) {
  if (cache_handle_is_empty(h)) {
    if (!lock_end || pending_ != Pending::None) return 0;
    lock_object(lock);
    return 1;
  }
  // The row the last move reached, while its entry is still under the position.
  if (hvis_state_of(h) != SCAN_STATE_ON_ROW || (cache_handle_flags(h) & HVIS_REMOVED) ||
      current.slot == ROW_SLOT_NONE) {
    return 0;
  }
  if (StabLockServices* s = trie_locks_or_report("row lock attach")) s->attach_row(lock, current.page, current.slot, false);
  return 1;
}

int TrieAccess::check_position(PageHandle* h) {
  if (cache_handle_is_empty(h)) return 0;
  return hvis_state_of(h) == SCAN_STATE_ON_ROW && !(cache_handle_flags(h) & HVIS_REMOVED) &&
                 current.slot != ROW_SLOT_NONE
             ? 1
             : 0;
}

AccessMethod* trie_create_scan(TrieIndex* index) { return new TrieAccess(index); }
