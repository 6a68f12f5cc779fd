// The access method over an index. See index_access.h.
#include "access/index_access.h"

#include "access/btree_handle_visitors.h"
#include "access/trie_access.h"
#include "runtime/error_codes.h"
#include "runtime/service_unavailable.h"

namespace {

// Only for a handle that no writer can reach: empty, or with its leaf pinned.
inline void index_set_state(PageHandle* h, uint16_t s) {
  h->flags = static_cast<uint16_t>((h->flags & ~HVIS_STATE_MASK) | (s & HVIS_STATE_MASK));
}

StabLockServices* index_locks_or_report(const char* routine) {
  StabLockServices* s = stab_lock_services();
  if (s == nullptr) service_unavailable(routine);
  return s;
}

}  // namespace

void IndexAccess::set_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                             ExprNode* const* upper, uint32_t upper_count) {
  scan_.set_bounds(lower, lower_count, lower_exclusive, upper, upper_count, lower_exclusive);
}

uint32_t IndexAccess::open() {
  crossed_page = false;
  failure = 0;
  current = BtreeRowId{0, ROW_SLOT_NONE};
  return STAB_OK;
}

uint32_t IndexAccess::stamp() const { return index_->leaf_insertions.load(std::memory_order_acquire); }

bool IndexAccess::end_key(uint32_t* page, uint8_t* slot) const {
  // With an upper bound the range ends at an entry, which the scan locks when it meets it.
  if (scan_.has_upper() || index_->root == 0) return false;
  *page = index_->root;
  *slot = ROW_SLOT_NONE;
  return true;
}

uint32_t IndexAccess::lock_mode(bool on_row) const {
  if (on_row && unique_probe()) return STAB_MODE_SHARED;
  return uint32_t{index_->index_id} | STAB_MODE_INDEX_RANGE;
}

void IndexAccess::attach(RowLock* lock, BtreeRowId row) {
  current = row;
  if (StabLockServices* s = index_locks_or_report("row lock attach")) s->attach_row(lock, row.page, row.slot, false);
}

void IndexAccess::lock_object(RowLock* lock) {
  if (StabLockServices* s = index_locks_or_report("row lock attach")) s->attach_object(lock, index_->root);
}

void IndexAccess::ended(PageHandle* h, RowLock* lock, bool lock_end, int answer, bool forward) {
  cache_handle_release(h);
  index_set_state(h, forward ? SCAN_STATE_END : SCAN_STATE_BEFORE);
  current = BtreeRowId{0, ROW_SLOT_NONE};
  if (answer == BTREE_CORRUPT) failure = ERR_TEXT_GENERATION;
  else if (answer == ISCAN_LOCK_FAILED) failure = scan_.lock_status();
  if (lock_end) lock_object(lock);
}

void IndexAccess::position_edge(PageHandle* h, bool forward) {
  scan_.use_handle(h);
  const int r = scan_.position(forward);
  if (r != ISCAN_ROW || cache_handle_is_empty(h)) {
    cache_handle_release(h);
    index_set_state(h, SCAN_STATE_END);
    current = BtreeRowId{0, ROW_SLOT_NONE};
    if (r == BTREE_CORRUPT) failure = ERR_TEXT_GENERATION;
  }
}

void IndexAccess::step(PageHandle* h, RowLock* lock, bool lock_end, bool forward) {
  // The previous key goes; a mode it holds stays with the connection.
  StabLockServices* s = stab_lock_services();
  if (s != nullptr && s->attached(lock)) s->release(lock, s->mode(lock));
  scan_.use_handle(h);
  if (cache_handle_is_empty(h)) {
    // Off an end: a move back into the range starts again from the entry at that end (the
    // last after the end, the first before the start, where a backward move left it).
    const uint16_t state = hvis_state_of(h);
    if (state != (forward ? SCAN_STATE_BEFORE : SCAN_STATE_END)) {
      ended(h, lock, lock_end, ISCAN_END, forward);
      return;
    }
    position_edge(h, forward);
    if (cache_handle_is_empty(h)) {
      if (lock_end) lock_object(lock);
      return;
    }
  }
  BtreeRowId row{};
  const int r = scan_.move(forward, &row);
  if (r == ISCAN_ROW) {
    attach(lock, row);
    return;
  }
  ended(h, lock, lock_end, r, forward);
}

int IndexAccess::lock_current(PageHandle* h, RowLock* lock, bool lock_end) {
  scan_.use_handle(h);
  if (cache_handle_is_empty(h)) {
    if (!lock_end) return 0;
    lock_object(lock);
    return 1;
  }
  BtreeRowId row{};
  bool page_end = false;
  bool last_leaf = false;
  const int r = scan_.entry_here(!lock_end, &row, &page_end, &last_leaf);
  if (r == BTREE_CORRUPT) {
    ended(h, lock, false, r);
    return 0;
  }
  if (r == 1) {
    attach(lock, row);
    return 1;
  }
  if (page_end && last_leaf && lock_end) {
    lock_object(lock);
    return 1;
  }
  return 0;
}

int IndexAccess::check_position(PageHandle* h) {
  scan_.use_handle(h);
  if (cache_handle_is_empty(h)) return 0;
  BtreeRowId row{};
  bool page_end = false;
  bool last_leaf = false;
  const int r = scan_.entry_here(true, &row, &page_end, &last_leaf);
  if (r == BTREE_CORRUPT) failure = ERR_TEXT_GENERATION;
  return r == 1 ? 1 : 0;
}

AccessMethod* istore_create_scan(BtreeIndex* index) {
  if (index->trie != nullptr) {
    // A root still as the catalog made it reads as an empty index once it is of the form;
    // a damaged one is reported by the scan's first search.
    (void)trie_ready_root(index->trie);
    return trie_create_scan(index->trie);
  }
  return new IndexAccess(index);
}

uint32_t stab_set_bounds(StabInstance* inst, ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                         ExprNode* const* upper, uint32_t upper_count) {
  return stab_set_range(inst, lower, lower_count, lower_exclusive, upper, upper_count, lower_exclusive);
}

uint32_t stab_set_range(StabInstance* inst, ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                        ExprNode* const* upper, uint32_t upper_count, bool upper_exclusive) {
  if (inst->method == nullptr) {
    const uint32_t st = stab_access_method(inst);
    if (st != STAB_OK) return st;
  }
  // The position starts afresh: no leaf, no row, no lock.
  cache_handle_release(&inst->handle);
  if (StabLockServices* s = stab_lock_services(); s != nullptr && inst->lock != nullptr && s->attached(inst->lock))
    s->release(inst->lock, s->mode(inst->lock));
  inst->row = BtreeRowId{0, ROW_SLOT_NONE};
  inst->flags &= ~(TINST_VALUES_LOADED | TINST_UNIQUE_PROBE);
  bool unique_probe = false;
  if (inst->path != nullptr && inst->path->trie != nullptr) {
    auto* trie = static_cast<TrieAccess*>(inst->method);
    trie->set_range(lower, lower_count, lower_exclusive, upper, upper_count, upper_exclusive);
    unique_probe = trie->unique_probe();
  } else if (inst->path != nullptr) {
    auto* btree = static_cast<IndexAccess*>(inst->method);
    btree->set_range(lower, lower_count, lower_exclusive, upper, upper_count, upper_exclusive);
    unique_probe = btree->unique_probe();
  } else {
    inst->method->set_bounds(lower, lower_count, lower_exclusive, upper, upper_count);
  }
  if (unique_probe) inst->flags |= TINST_UNIQUE_PROBE;
  return STAB_OK;
}
