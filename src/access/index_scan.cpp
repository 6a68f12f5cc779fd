// Index scans and index storage look-ups. See index_scan.h.
#include "access/index_scan.h"

#include <vector>

#include "access/btree_handle_visitors.h"
#include "runtime/error_codes.h"
#include "values/expr_node.h"

namespace {

bool any_null(ExprNode* const* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (values[i] != nullptr && (values[i]->flags & EXPR_NULL)) return true;
  return false;
}

}  // namespace

void IndexScan::set_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                           ExprNode* const* upper, uint32_t upper_count, bool upper_exclusive) {
  close();
  flags_ = (flags_ & ~(ISCAN_BOUNDED | ISCAN_EMPTY | ISCAN_PROBE | ISCAN_UNIQUE_PROBE)) | ISCAN_READ_AHEAD;
  has_lower_ = has_upper_ = false;
  if (any_null(lower, lower_count) || any_null(upper, upper_count)) {
    flags_ |= ISCAN_EMPTY;
    return;
  }
  lower_exclusive_ = lower_exclusive;
  upper_exclusive_ = upper_exclusive;
  // Columns the bound leaves open sort below every value for an inclusive lower bound and
  // above for an exclusive one; the mirror for the upper bound.
  if (lower_count > 0) {
    ikey_init_from_values(&lower_, index_, lower, lower_count, lower_exclusive);
    has_lower_ = true;
    flags_ |= ISCAN_BOUNDED;
  } else {
    ikey_clear(&lower_);
  }
  if (upper_count > 0) {
    ikey_init_from_values(&upper_, index_, upper, upper_count, !upper_exclusive);
    has_upper_ = true;
    flags_ |= ISCAN_BOUNDED;
  } else {
    ikey_clear(&upper_);
  }
  if (lower == upper && lower_count == upper_count && lower_count == index_->key_columns && !lower_exclusive &&
      !upper_exclusive) {
    flags_ |= ISCAN_PROBE;
    if (index_->unique) flags_ |= ISCAN_UNIQUE_PROBE;
  }
}

void IndexScan::close() {
  cache_handle_release(&handle_);
  started_ = false;
  checked_leaf_ = 0;
}

bool IndexScan::check_leaf(const uint8_t* page, uint32_t number) {
  (void)number;
  if (!btree_page_sound(page, index_->page_size, index_->wide) || !btree_is_leaf(page)) return false;
  return btree_get16(page + 18) == btree_table_field(index_->table_id);
}

int IndexScan::descend_edge(bool forward) {
  if (index_->root == 0) return btree_report_corrupt(index_, 0);
  PageReadGuard g = page_cache()->fix_read(index_->database, index_->root);
  for (uint32_t depth = 0; !btree_is_leaf(g.data()); ++depth) {
    if (!btree_check_internal(index_, g.data()) || depth > 64) return btree_report_corrupt(index_, g.page());
    uint32_t child = btree_child_at(g.data(), forward ? 0 : btree_count(g.data()));
    PageReadGuard c = page_cache()->fix_read(index_->database, child);
    if ((btree_flags(c.data()) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE) return btree_report_corrupt(index_, child);
    g = std::move(c);
  }
  cache_handle_attach(&handle_, g.detach(), forward ? 0 : HVIS_POSITION_UNSET);
  handle_.flags |= HVIS_REMOVED;
  return 0;
}

int IndexScan::position_at(bool forward) {
  close();
  started_ = true;
  backward_ = !forward;
  returned_ = 0;
  last_read_ahead_ = 0;
  if (flags_ & ISCAN_EMPTY) return ISCAN_END;
  const IndexSearchKey* bound = forward ? (has_lower_ ? &lower_ : nullptr) : (has_upper_ ? &upper_ : nullptr);
  if (bound == nullptr) {
    if (descend_edge(forward) == BTREE_CORRUPT) return BTREE_CORRUPT;
  } else {
    IndexSearchPos pos;
    // An inclusive lower bound starts before every row id of an equal key, an exclusive
    // one after; the mirror for the upper bound.
    bool after = forward ? lower_exclusive_ : !upper_exclusive_;
    pos.target = after ? BtreeRowId{0xffffffffu, 255} : BtreeRowId{0, 0};
    int r = btree_search(index_, bound, &pos);
    if (r == BTREE_CORRUPT) return r;
    cache_handle_attach(&handle_, pos.leaf.detach(), static_cast<uint16_t>(pos.position));
    // Forward: the entry at the position is the first candidate. Backward: the one before.
    if (forward) handle_.flags |= HVIS_REMOVED;
  }
  if (!forward) handle_.flags |= HVIS_BACKWARD;
  cache_handle_unpin(&handle_);
  return ISCAN_ROW;
}

int IndexScan::first(BtreeRowId* row) {
  int r = position_at(true);
  if (r != ISCAN_ROW) return r;
  return step(true, row);
}

int IndexScan::last(BtreeRowId* row) {
  int r = position_at(false);
  if (r != ISCAN_ROW) return r;
  return step(false, row);
}

int IndexScan::next(BtreeRowId* row) {
  if (!started_) return first(row);
  return step(true, row);
}

int IndexScan::prior(BtreeRowId* row) {
  if (!started_) return last(row);
  return step(false, row);
}

bool IndexScan::beyond(const uint8_t* page, uint32_t entry, bool forward, int* error) {
  if (forward && has_upper_) {
    int r = iscan_compare_bound(index_, &upper_, page, entry);
    if (r == BTREE_CORRUPT) {
      *error = r;
      return true;
    }
    return (r & IDXPOS_GREATER) || ((r & IDXPOS_EQUAL) && upper_exclusive_);
  }
  if (!forward && has_lower_) {
    int r = iscan_compare_bound(index_, &lower_, page, entry);
    if (r == BTREE_CORRUPT) {
      *error = r;
      return true;
    }
    return (r & IDXPOS_LESS) || ((r & IDXPOS_EQUAL) && lower_exclusive_);
  }
  return false;
}

void IndexScan::read_ahead(const uint8_t* page, uint32_t entry, bool forward) {
  if (!(flags_ & ISCAN_READ_AHEAD)) return;
  uint32_t distance = returned_ < 80 ? uint32_t(returned_ / 16) : 4;
  if (distance == 0) return;
  uint32_t n = btree_count(page);
  int64_t t = forward ? int64_t(entry) + distance : int64_t(entry) - distance;
  uint32_t target;
  if (t >= 0 && t < int64_t(n)) {
    const uint8_t* e = btree_entry(page, uint32_t(t));
    if (index_->old_format && !index_->wide && btree_entry_unpack(e, false).index_id != index_->index_id) return;
    target = btree_get32(e);
  } else if (forward && t == int64_t(n)) {
    target = btree_next_leaf(page);
  } else if (!forward && t == -1) {
    target = btree_prev_leaf(page);
  } else {
    return;
  }
  if (target == 0 || target == last_read_ahead_) return;
  last_read_ahead_ = target;
  if (page_cache()->prefetch_page(index_->database, target)) ++read_aheads_;
}

int IndexScan::step(bool forward, BtreeRowId* row) {
  if (forward == backward_) {
    // A change of direction: the handle's direction flag tells the visitors which entry
    // comes next when the one under it goes.
    backward_ = !forward;
    if (cache_handle_pin(&handle_, PIN_READ) == nullptr) return ISCAN_END;
    if (forward) handle_.flags &= static_cast<uint16_t>(~HVIS_BACKWARD);
    else handle_.flags |= HVIS_BACKWARD;
    cache_handle_unpin(&handle_);
  }
  for (;;) {
    if (cache_handle_pin(&handle_, PIN_READ) == nullptr) return ISCAN_END;
    const uint8_t* page = static_cast<const uint8_t*>(cache_handle_data(&handle_));
    uint32_t number = cache_handle_page(&handle_);
    if (number != checked_leaf_) {
      if (!check_leaf(page, number)) {
        cache_handle_release(&handle_);
        return btree_report_corrupt(index_, number);
      }
      checked_leaf_ = number;
    }
    uint32_t n = btree_count(page);
    const uint16_t step_state = handle_.flags & HVIS_REMOVED;
    bool fresh = step_state != 0;
    handle_.flags &= static_cast<uint16_t>(~(HVIS_REMOVED | HVIS_INSERTED));
    int64_t p = handle_.position == HVIS_POSITION_UNSET ? int64_t(n) - 1 : int64_t(handle_.position);
    int64_t c = fresh ? p : (forward ? p + 1 : p - 1);
    if (forward && c < 0) c = 0;
    if (!forward && c >= int64_t(n)) c = int64_t(n) - 1;
    while (c >= 0 && c < int64_t(n)) {
      uint32_t i = uint32_t(c);
      const uint8_t* e = btree_entry(page, i);
      if (index_->old_format && !index_->wide && btree_entry_unpack(e, false).index_id != index_->index_id) {
        c += forward ? 1 : -1;
        continue;
      }
      int error = 0;
      if (beyond(page, i, forward, &error)) {
        // The entry that ends the range is locked too: nothing may come in before it.
        if (error == 0 && !key_locked(btree_entry_row(e), false)) {
          int r = lock_candidate(btree_entry_row(e), false, step_state);
          if (r != ISCAN_ROW) return r;
          break;
        }
        cache_handle_release(&handle_);
        return error != 0 ? btree_report_corrupt(index_, number) : ISCAN_END;
      }
      if (!key_locked(btree_entry_row(e), false)) {
        int r = lock_candidate(btree_entry_row(e), false, step_state);
        if (r != ISCAN_ROW) return r;
        break;
      }
      *row = btree_entry_row(e);
      handle_.position = static_cast<uint16_t>(i);
      // The distance counts the entries returned before this one: none for the first 16.
      read_ahead(page, i, forward);
      ++returned_;
      cache_handle_unpin(&handle_);
      if (locker_ != nullptr) locker_->attach_row(*row);
      return ISCAN_ROW;
    }
    if (c >= 0 && c < int64_t(n)) continue;  // a key was locked: the candidate is found again
    uint32_t link = forward ? btree_next_leaf(page) : btree_prev_leaf(page);
    if (link == 0) {
      if (!key_locked(BtreeRowId{}, true)) {
        int r = lock_candidate(BtreeRowId{}, true, step_state);
        if (r != ISCAN_ROW) return r;
        continue;
      }
      cache_handle_release(&handle_);
      return ISCAN_END;
    }
    handle_.flags |= HVIS_REMOVED;
    cache_handle_move(&handle_, link, forward ? 0 : HVIS_POSITION_UNSET);
  }
}

bool IndexScan::key_locked(BtreeRowId row, bool end) {
  if (locker_ == nullptr || !locker_->locks_keys()) return true;
  if (lock_pending_ && locked_end_ == end && (end || locked_row_ == row)) {
    lock_pending_ = false;
    return true;
  }
  return false;
}

int IndexScan::lock_candidate(BtreeRowId row, bool end, uint16_t step_state) {
  // The step is taken again once the key is locked: its state goes back on the handle
  // (visitors keep moving it meanwhile), and the candidate found under the next pin is
  // returned only when it is the key locked, so an entry that came in before the key
  // while the scan waited is found first.
  handle_.flags |= step_state;
  cache_handle_unpin(&handle_);
  uint32_t st = locker_->lock_key(row, end);
  if (st != ERR_SUCCESS) {
    lock_status_ = st;
    cache_handle_release(&handle_);
    return ISCAN_LOCK_FAILED;
  }
  lock_pending_ = true;
  locked_end_ = end;
  locked_row_ = row;
  return ISCAN_ROW;
}

int istore_lookup_row(const BtreeIndex* index, ExprNode* const* values, uint32_t count, BtreeRowId* row) {
  IndexSearchKey key;
  ikey_init_from_values(&key, index, values, count, false);
  IndexSearchPos pos;
  pos.target = BtreeRowId{0, 0};
  int r = btree_search(index, &key, &pos);
  if (r == BTREE_CORRUPT) return r;
  if ((r & (IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX)) != (IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX)) return 0;
  if (pos.position >= btree_count(pos.leaf.data())) return 0;
  *row = btree_entry_row(btree_entry(pos.leaf.data(), pos.position));
  return 1;
}

namespace {

int preload_page(const BtreeIndex* index, uint32_t page, uint32_t depth) {
  if (depth > 64) return btree_report_corrupt(index, page);
  std::vector<uint32_t> children;
  {
    PageReadGuard g = page_cache()->fix_read(index->database, page);
    if (btree_is_leaf(g.data())) return 1;
    if (!btree_check_internal(index, g.data())) return btree_report_corrupt(index, page);
    uint32_t n = btree_count(g.data());
    children.reserve(n + 1);
    for (uint32_t i = 0; i <= n; ++i) children.push_back(btree_child_at(g.data(), i));
  }
  for (uint32_t c : children) page_cache()->prefetch_page(index->database, c);
  for (uint32_t c : children) {
    int r = preload_page(index, c, depth + 1);
    if (r != 1) return r;
  }
  return 1;
}

}  // namespace

int istore_preload(const BtreeIndex* index) {
  if (index->root == 0) return 1;
  return preload_page(index, index->root, 0);
}
