// Index scans and index storage look-ups. See index_scan.h.
#include "access/index_scan.h"

#include <algorithm>
#include <vector>

#include "access/btree_handle_visitors.h"
#include "access/trie_index.h"
#include "runtime/error_codes.h"
#include "values/expr_node.h"

namespace {

// The low bits of a handle's flags: the scan state the stored-table instance reads (2 on an
// entry, 1 before one, 4 past the range). Written only while the leaf is pinned.
inline void set_handle_state(PageHandle* h, uint16_t state) {
  h->flags = static_cast<uint16_t>((h->flags & ~HVIS_STATE_MASK) | (state & HVIS_STATE_MASK));
}

bool any_null(ExprNode* const* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (values[i] != nullptr && (values[i]->flags & EXPR_NULL)) return true;
  return false;
}

}  // namespace

void IndexScan::set_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                           ExprNode* const* upper, uint32_t upper_count, bool upper_exclusive, bool nulls_match) {
  close();
  flags_ = (flags_ & ~(ISCAN_BOUNDED | ISCAN_EMPTY | ISCAN_PROBE | ISCAN_UNIQUE_PROBE)) | ISCAN_READ_AHEAD;
  has_lower_ = has_upper_ = false;
  if (!nulls_match && (any_null(lower, lower_count) || any_null(upper, upper_count))) {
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
  cache_handle_release(h_);
  lock_pending_ = false;
  gap_check_ = false;
  started_ = false;
  checked_leaf_ = 0;
}

bool IndexScan::check_leaf(CacheFrame* frame, const uint8_t* page, uint32_t number) {
  (void)number;
  if ((btree_flags(page) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE || !btree_is_leaf(page) ||
      btree_get16(page + 18) != btree_table_field(index_->table_id))
    return false;
  // The layout walk (every entry's key offset) is the costly part: it is done once per
  // version of the bytes. A frame whose bytes carry the cache's check mark passed it and
  // has not changed since (every change takes the mark away); the database's page size
  // decides the layout variant, so any index of the file checks such a page alike.
  const uint32_t seen = frame != nullptr ? cache_frame_version(frame) : 0;
  if ((seen & 1u) != 0) return true;
  if (!btree_page_sound(page, index_->page_size, index_->wide)) return false;
  if (frame != nullptr) cache_frame_note_checked(frame, seen);
  return true;
}

int IndexScan::descend_edge(bool forward) {
  if (index_->root == 0) return btree_report_corrupt(index_, 0);
  PageReadGuard g = page_cache()->fix_read_linked(index_->database, index_->root);
  if (!g) return btree_report_corrupt(index_, index_->root);
  for (uint32_t depth = 0; !btree_is_leaf(g.data()); ++depth) {
    if (!btree_check_internal(index_, g.data()) || depth > 64) return btree_report_corrupt(index_, g.page());
    uint32_t child = btree_child_at(g.data(), forward ? 0 : btree_count(g.data()));
    PageReadGuard c = page_cache()->fix_read_linked(index_->database, child);
    if (!c || (btree_flags(c.data()) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE) return btree_report_corrupt(index_, child);
    g = std::move(c);
  }
  cache_handle_attach(h_, g.detach(), forward ? 0 : HVIS_POSITION_UNSET);
  h_->flags |= HVIS_REMOVED;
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
    cache_handle_attach(h_, pos.leaf.detach(), static_cast<uint16_t>(pos.position));
    // Forward: the entry at the position is the first candidate. Backward: the one before.
    if (forward) h_->flags |= HVIS_REMOVED;
  }
  if (!forward) h_->flags |= HVIS_BACKWARD;
  // The handle's state (the stored-table instance reads it): on the first candidate
  // forward, before the last one backward.
  set_handle_state(h_, forward ? 2 : 1);
  cache_handle_unpin(h_);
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
    if (r < 0) {
      *error = r;
      return true;
    }
    return (r & IDXPOS_GREATER) || ((r & IDXPOS_EQUAL) && upper_exclusive_);
  }
  if (!forward && has_lower_) {
    int r = iscan_compare_bound(index_, &lower_, page, entry);
    if (r < 0) {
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
    if (cache_handle_pin(h_, PIN_READ) == nullptr) return ISCAN_END;
    if (forward) h_->flags &= static_cast<uint16_t>(~HVIS_BACKWARD);
    else h_->flags |= HVIS_BACKWARD;
    cache_handle_unpin(h_);
  }
  for (;;) {
    if (cache_handle_pin(h_, PIN_READ) == nullptr) return ISCAN_END;
    const uint8_t* page = static_cast<const uint8_t*>(cache_handle_data(h_));
    uint32_t number = cache_handle_page(h_);
    if (number != checked_leaf_) {
      if (!check_leaf(h_->frame, page, number)) {
        cache_handle_release(h_);
        return btree_report_corrupt(index_, number);
      }
      checked_leaf_ = number;
    }
    uint32_t n = btree_count(page);
    const uint16_t step_state = h_->flags & HVIS_REMOVED;
    bool fresh = step_state != 0;
    h_->flags &= static_cast<uint16_t>(~(HVIS_REMOVED | HVIS_INSERTED));
    int64_t p = h_->position == HVIS_POSITION_UNSET ? int64_t(n) - 1 : int64_t(h_->position);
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
        if (error == 0 && gap_check_ && !gap_empty(page, number, i, forward)) break;
        cache_handle_release(h_);
        if (error == BTREE_ROW_FAILED) return BTREE_CORRUPT;
        return error != 0 ? btree_report_corrupt(index_, number) : ISCAN_END;
      }
      if (!key_locked(btree_entry_row(e), false)) {
        int r = lock_candidate(btree_entry_row(e), false, step_state);
        if (r != ISCAN_ROW) return r;
        break;
      }
      if (gap_check_ && !gap_empty(page, number, i, forward)) break;
      *row = btree_entry_row(e);
      last_row_ = *row;
      h_->position = static_cast<uint16_t>(i);
      // The distance counts the entries returned before this one: none for the first 16.
      read_ahead(page, i, forward);
      ++returned_;
      set_handle_state(h_, 2);
      cache_handle_unpin(h_);
      if (locker_ != nullptr) locker_->attach_row(*row);
      return ISCAN_ROW;
    }
    if (c >= 0 && c < int64_t(n)) continue;  // a key was locked or the gap checked: step again
    uint32_t link = forward ? btree_next_leaf(page) : btree_prev_leaf(page);
    if (link == 0) {
      if (!key_locked(BtreeRowId{}, true)) {
        int r = lock_candidate(BtreeRowId{}, true, step_state);
        if (r != ISCAN_ROW) return r;
        continue;
      }
      cache_handle_release(h_);
      return ISCAN_END;
    }
    h_->flags |= HVIS_REMOVED;
    cache_handle_move(h_, link, forward ? 0 : HVIS_POSITION_UNSET);
  }
}

int IndexScan::entry_here(bool in_bounds, BtreeRowId* row, bool* at_page_end, bool* last_leaf) {
  *at_page_end = false;
  *last_leaf = false;
  if (cache_handle_pin(h_, PIN_READ) == nullptr) return 0;
  const uint8_t* page = static_cast<const uint8_t*>(cache_handle_data(h_));
  const uint32_t number = cache_handle_page(h_);
  if (number != checked_leaf_) {
    if (!check_leaf(h_->frame, page, number)) {
      cache_handle_release(h_);
      return btree_report_corrupt(index_, number);
    }
    checked_leaf_ = number;
  }
  const uint32_t n = btree_count(page);
  const uint32_t i = h_->position == HVIS_POSITION_UNSET ? (n == 0 ? 0 : n - 1) : h_->position;
  int answer = 0;
  if (i >= n) {
    *at_page_end = true;
    *last_leaf = btree_next_leaf(page) == 0;
  } else {
    const uint8_t* e = btree_entry(page, i);
    const bool own =
        !(index_->old_format && !index_->wide && btree_entry_unpack(e, false).index_id != index_->index_id);
    int error = 0;
    // Inside both bounds: not past the upper one (looking forward) nor before the lower.
    const bool past_upper = in_bounds && own && beyond(page, i, true, &error);
    const bool before_lower = in_bounds && own && !past_upper && beyond(page, i, false, &error);
    if (error != 0) {
      cache_handle_release(h_);
      return error == BTREE_ROW_FAILED ? BTREE_CORRUPT : btree_report_corrupt(index_, number);
    }
    if (own) {
      *row = btree_entry_row(e);
      answer = past_upper || before_lower ? 0 : 1;
      if (in_bounds) set_handle_state(h_, answer == 1 ? 2 : before_lower ? 1 : 4);
    }
  }
  cache_handle_unpin(h_);
  return answer;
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
  h_->flags |= step_state;
  cache_handle_unpin(h_);
  uint32_t st = locker_->lock_key(row, end);
  if (st != ERR_SUCCESS) {
    lock_status_ = st;
    cache_handle_release(h_);
    return ISCAN_LOCK_FAILED;
  }
  lock_pending_ = true;
  locked_end_ = end;
  locked_row_ = row;
  // A candidate found from a fresh position (the scan's start, or the first entry of the
  // leaf it moved to) is followed by the handle, not by the gap before it: entries that
  // came into that gap before the lock are looked for once the key is held.
  gap_check_ = step_state != 0;
  return ISCAN_ROW;
}

bool IndexScan::in_start_bound(const uint8_t* page, uint32_t entry, bool forward) {
  int error = 0;
  return !beyond(page, entry, !forward, &error) && error == 0;
}

bool IndexScan::gap_empty(const uint8_t* page, uint32_t number, uint32_t i, bool forward) {
  // With the candidate's key locked no entry can come into the gap before it any more (an
  // insertion there checks that key under its leaf's fix), so one look settles it. The
  // gap ends at the last entry returned, or at the start bound before the first one.
  // Returns false with the handle unpinned and placed for the step to be taken again.
  gap_check_ = false;
  const uint32_t n = btree_count(page);
  const int step = forward ? -1 : 1;
  auto passed = [&](const uint8_t* p, uint32_t j) {
    return returned_ > 0 ? btree_entry_row(btree_entry(p, j)) == last_row_ : !in_start_bound(p, j, forward);
  };
  int64_t j = int64_t(i) + step;
  int64_t first_new = -1;
  for (; j >= 0 && j < int64_t(n); j += step) {
    if (passed(page, uint32_t(j))) break;
    first_new = j;
  }
  if (first_new >= 0) {
    // Entries came in before the candidate on this leaf: the earliest is the candidate.
    h_->position = static_cast<uint16_t>(first_new);
    h_->flags |= HVIS_REMOVED;
    cache_handle_unpin(h_);
    return false;
  }
  if (j >= 0 && j < int64_t(n)) return true;
  const uint32_t link = forward ? btree_prev_leaf(page) : btree_next_leaf(page);
  if (link == 0) return true;
  // The candidate is the leaf's first entry (last, backward): the neighbour leaf's entry
  // next to it must be the one passed.
  h_->position = static_cast<uint16_t>(i);
  h_->flags |= HVIS_REMOVED;
  cache_handle_unpin(h_);
  int64_t found = -1;
  bool moved = false;
  uint32_t m = 0;
  {
    PageReadGuard g = page_cache()->fix_read_linked(index_->database, link);
    if (!g || !check_leaf(g.frame(), g.data(), link) || (forward ? btree_next_leaf(g.data()) : btree_prev_leaf(g.data())) != number) {
      gap_check_ = true;  // the neighbour changed: look again
    } else {
      m = btree_count(g.data());
      const int64_t edge = forward ? int64_t(m) - 1 : 0;
      for (int64_t k = edge; k >= 0 && k < int64_t(m); k += step) {
        if (passed(g.data(), uint32_t(k))) {
          found = k;
          break;
        }
      }
      moved = m > 0 && found != edge;
    }
  }
  // The candidate keeps its lock for the next look.
  lock_pending_ = true;
  if (!moved) return false;
  // Entries came in at the neighbour's end: the scan goes back to them.
  if (cache_handle_pin(h_, PIN_READ) == nullptr) return false;
  if (found >= 0) {
    h_->flags &= static_cast<uint16_t>(~HVIS_REMOVED);
    cache_handle_move(h_, link, static_cast<uint16_t>(found));
  } else {
    h_->flags |= HVIS_REMOVED;
    cache_handle_move(h_, link, static_cast<uint16_t>(forward ? 0 : m - 1));
  }
  return false;
}

int istore_lookup_row(const BtreeIndex* index, ExprNode* const* values, uint32_t count, BtreeRowId* row) {
  if (index->trie != nullptr) {
    if (index->root == 0) return 0;
    if (trie_ready_root(index->trie) != 1) return BTREE_CORRUPT;
    TrieSearchKey key;
    trie_key_build(&key, index, values, std::min(count, index->key_columns), nullptr, TRIE_TERMINATE_FIRST);
    return trie_lookup_row(index->trie, &key, row);
  }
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
    PageReadGuard g = page_cache()->fix_read_linked(index->database, page);
    if (!g) return btree_report_corrupt(index, page);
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
  // The bit-trie form's pages are read as its searches reach them.
  if (index->root == 0 || index->trie != nullptr) return 1;
  return preload_page(index, index->root, 0);
}
