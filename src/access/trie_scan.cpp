// Bit-trie index scans. See trie_scan.h.
#include "access/trie_scan.h"

#include <algorithm>

#include "access/btree_handle_visitors.h"
#include "access/index_flags.h"
#include "values/expr_node.h"

namespace {

constexpr uint16_t NOTICES = HVIS_REMOVED | HVIS_INSERTED;

bool leaf_of(const TrieIndex* t, const uint8_t* d) {
  return trie_page_sound(d, t->def->page_size) && btree_get16(d + 18) == btree_table_field(t->def->table_id) &&
         (btree_flags(d) & BTREE_LEAF) != 0;
}

}  // namespace

void TrieScan::set_bounds(const TrieSearchKey* lower, const TrieSearchKey* upper, bool probe, bool unique,
                          bool empty) {
  flags_ = (flags_ & ~(TSCAN_EMPTY | TSCAN_PROBE | TSCAN_UNIQUE_PROBE | TSCAN_BOUNDED)) | TSCAN_READ_AHEAD;
  has_lower_ = lower != nullptr;
  has_upper_ = upper != nullptr;
  if (has_lower_) lower_ = *lower;
  if (has_upper_) upper_ = *upper;
  if (empty) flags_ |= TSCAN_EMPTY;
  if (probe && has_lower_) flags_ |= TSCAN_PROBE;
  if ((probe && unique && has_lower_ && !(lower_.flags & TRIE_KEY_HAS_NULL)) || empty) flags_ |= TSCAN_UNIQUE_PROBE;
  if (has_lower_ || has_upper_) flags_ |= TSCAN_BOUNDED;
}

namespace {
bool bound_value_null(ExprNode* const* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (values[i] == nullptr || (values[i]->flags & EXPR_NULL)) return true;
  }
  return false;
}
}  // namespace

void TrieScan::set_value_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                                ExprNode* const* upper, uint32_t upper_count, bool upper_exclusive) {
  const uint32_t k = index_->def->key_columns;
  lower_count = std::min(lower_count, k);
  upper_count = std::min(upper_count, k);
  // A NULL bound value matches no entry: the range is empty (a probe of nothing).
  if (bound_value_null(lower, lower_count) || bound_value_null(upper, upper_count)) {
    set_bounds(nullptr, nullptr, false, false, true);
    return;
  }
  const bool probe = lower == upper && lower_count == upper_count && lower_count == k && !lower_exclusive &&
                     !upper_exclusive && lower_count > 0;
  TrieSearchKey low{}, high{};
  if (probe) {
    trie_key_build(&low, index_->def, lower, lower_count, nullptr, TRIE_TERMINATE_FIRST);
    trie_key_build(&high, index_->def, lower, lower_count, nullptr, TRIE_TERMINATE_PAST);
    set_bounds(&low, &high, true, (index_->def->index_flags & IDX_UNIQUE) != 0, false);
    return;
  }
  // Columns a bound leaves open: an inclusive lower bound starts before every entry of its
  // values, an exclusive one past them; the mirror for the upper bound.
  if (lower_count > 0) {
    trie_key_build(&low, index_->def, lower, lower_count, nullptr,
                   lower_exclusive ? TRIE_TERMINATE_PAST : TRIE_TERMINATE_FIRST);
  }
  if (upper_count > 0) {
    trie_key_build(&high, index_->def, upper, upper_count, nullptr,
                   upper_exclusive ? TRIE_TERMINATE_FIRST : TRIE_TERMINATE_PAST);
  }
  set_bounds(lower_count > 0 ? &low : nullptr, upper_count > 0 ? &high : nullptr, false, false, false);
}

uint32_t TrieScan::lock_mode(bool row_lock) const {
  if (row_lock && (flags_ & TSCAN_UNIQUE_PROBE)) return 0;
  return index_->def->index_id | TSCAN_LOCK_INDEX_KIND;
}

bool TrieScan::end_key(BtreeRowId* key) const {
  if (has_upper_) return false;
  *key = BtreeRowId{index_->def->root, 255};
  return true;
}

uint32_t TrieScan::edge_leaf(bool right) {
  PageReadGuard g = page_cache()->fix_read_linked(index_->def->database, index_->def->root);
  if (!g || !trie_page_sound(g.data(), index_->def->page_size)) return btree_report_corrupt(index_->def, index_->def->root), 0;
  for (uint32_t depth = 0; !(btree_flags(g.data()) & BTREE_LEAF); ++depth) {
    const uint32_t n = trie_count(g.data());
    if (n == 0 || depth > TRIE_MAX_DEPTH) return btree_report_corrupt(index_->def, g.page()), 0;
    const uint32_t child = btree_get32(g.data() + TRIE_HEADER_SIZE + TRIE_INTERNAL_ENTRY * (right ? n - 1 : 0));
    PageReadGuard c = page_cache()->fix_read_linked(index_->def->database, child);
    if (!c || !trie_page_sound(c.data(), index_->def->page_size)) return btree_report_corrupt(index_->def, child), 0;
    g = std::move(c);
  }
  return g.page();
}

bool TrieScan::restart(uint16_t empty_state) {
  steps_ = 0;
  if (locker_ != nullptr) locker_->release();
  cache_handle_release(h_);
  attached_ = false;
  if (!(flags_ & TSCAN_EMPTY)) return false;
  state_ = empty_state;
  return true;
}

int TrieScan::reference_search(const TrieSearchKey& key, int* code) {
  TrieSearchResult r;
  if (trie_search(index_, &key, &r) != 1) return BTREE_CORRUPT;
  const uint32_t page = r.leaf.page();
  r.leaf.release();
  cache_handle_reference_at(h_, index_->def->database, page, uint16_t(r.position));
  *code = r.code;
  return 0;
}

int TrieScan::first(BtreeRowId* row) {
  if (restart(TSCAN_CHECK_UPPER)) return 0;
  if (has_lower_) {
    int code = 0;
    if (const int rc = reference_search(lower_, &code); rc != 0) return rc;
    if (flags_ & TSCAN_PROBE)
      state_ = (code & TRIE_FOUND_KEY) ? TSCAN_INSIDE : TSCAN_CHECK_UPPER;
    else
      state_ = TSCAN_INSIDE | TSCAN_CHECK_UPPER;
  } else {
    const uint32_t leaf = edge_leaf(false);
    if (leaf == 0) return BTREE_CORRUPT;
    cache_handle_reference_at(h_, index_->def->database, leaf, 0);
    state_ = has_upper_ ? (TSCAN_INSIDE | TSCAN_CHECK_UPPER) : TSCAN_INSIDE;
  }
  attached_ = true;
  h_->flags &= static_cast<uint16_t>(~(HVIS_BACKWARD | NOTICES));
  return settle(Dir::Forward, row, false);
}

int TrieScan::last(BtreeRowId* row) {
  if (restart(TSCAN_CHECK_LOWER)) return 0;
  if (has_upper_) {
    int code = 0;
    if (const int rc = reference_search(upper_, &code); rc != 0) return rc;
  } else {
    const uint32_t leaf = edge_leaf(true);
    if (leaf == 0) return BTREE_CORRUPT;
    uint32_t n = 0;
    {
      PageReadGuard g = page_cache()->fix_read_linked(index_->def->database, leaf);
      if (!g) return btree_report_corrupt(index_->def, leaf);
      n = trie_count(g.data());
    }
    cache_handle_reference_at(h_, index_->def->database, leaf, uint16_t(n));
  }
  attached_ = true;
  // The position is past the range's end: the entry before it is checked against both.
  state_ = (flags_ & TSCAN_BOUNDED) ? TSCAN_CHECK_UPPER : TSCAN_INSIDE;
  h_->flags = static_cast<uint16_t>((h_->flags & ~NOTICES) | HVIS_BACKWARD);
  return prior(row);
}

int TrieScan::next(BtreeRowId* row, bool unconditional) {
  if (locker_ != nullptr) locker_->release();
  if (!attached_) {
    if (state_ == TSCAN_CHECK_LOWER) return first(row);
    return 0;
  }
  // The handle's flags are read and changed only while it is pinned: a writer's visitor
  // stores them under the leaf's exclusive fix, so a notice read before the pin could be
  // followed by a removal that moves the position onto the next entry, which the step
  // would then pass over.
  if (cache_handle_pin(h_, PIN_READ) == nullptr) {
    attached_ = false;
    return 0;
  }
  const bool removed = (h_->flags & HVIS_REMOVED) != 0;
  h_->flags &= static_cast<uint16_t>(~(HVIS_BACKWARD | NOTICES));
  if (removed) {
    // The entry under the position went: the position names the one after it now.
    cache_handle_unpin(h_);
    if ((flags_ & TSCAN_BOUNDED) && (state_ & (TSCAN_INSIDE | TSCAN_CHECK_LOWER))) state_ |= 0x03;
    return settle(Dir::Forward, row, unconditional);
  }
  const uint8_t* d = static_cast<const uint8_t*>(cache_handle_data(h_));
  if (!leaf_of(index_, d)) {
    const uint32_t page = cache_handle_page(h_);
    cache_handle_unpin(h_);
    return btree_report_corrupt(index_->def, page);
  }
  const uint32_t n = trie_count(d);
  uint32_t pos = h_->position == HVIS_POSITION_UNSET ? (n == 0 ? 0 : n - 1) : h_->position;
  if (pos < n) {
    const bool same = trie_leaf_same_as_next(d, pos);
    if (!(flags_ & TSCAN_BOUNDED)) {
      state_ = TSCAN_INSIDE;
    } else if (!same) {
      if ((flags_ & TSCAN_PROBE) && state_ == TSCAN_INSIDE)
        state_ = TSCAN_CHECK_UPPER;  // its key is done
      else if (state_ & (TSCAN_INSIDE | TSCAN_CHECK_LOWER))
        state_ |= 0x03;
    }
    ++pos;
  }
  h_->position = static_cast<uint16_t>(pos);
  cache_handle_unpin(h_);
  flags_ |= TSCAN_STEPPED;
  if ((flags_ & TSCAN_PROBE) && state_ == TSCAN_CHECK_UPPER && !unconditional) {
    cache_handle_release(h_);
    attached_ = false;
    return 0;
  }
  return settle(Dir::Forward, row, unconditional);
}

int TrieScan::prior(BtreeRowId* row, bool unconditional) {
  if (locker_ != nullptr) locker_->release();
  if (!attached_) return 0;
  // Flags only under the pin, as in next.
  if (cache_handle_pin(h_, PIN_READ) == nullptr) {
    attached_ = false;
    return 0;
  }
  const bool removed = (h_->flags & HVIS_REMOVED) != 0;
  h_->flags = static_cast<uint16_t>((h_->flags & ~NOTICES) | HVIS_BACKWARD);
  if (removed) {
    // Going backward, the visitor left the position on the entry before the one that went.
    cache_handle_unpin(h_);
    if ((flags_ & TSCAN_BOUNDED) && (state_ & (TSCAN_INSIDE | TSCAN_CHECK_UPPER))) state_ |= 0x06;
    return settle(Dir::Backward, row, unconditional);
  }
  // The first leaf is the one pinned above (its position read under the same pin).
  for (uint32_t hops = 0;; ++hops) {
    if (hops > 0) {
      if (cache_handle_pin(h_, PIN_READ) == nullptr) {
        attached_ = false;
        return 0;
      }
      h_->flags |= HVIS_BACKWARD;
    }
    const uint8_t* d = static_cast<const uint8_t*>(cache_handle_data(h_));
    if (!leaf_of(index_, d)) {
      const uint32_t page = cache_handle_page(h_);
      cache_handle_unpin(h_);
      return btree_report_corrupt(index_->def, page);
    }
    const uint32_t n = trie_count(d);
    uint32_t pos = h_->position == HVIS_POSITION_UNSET ? n : std::min<uint32_t>(h_->position, n);
    if (pos > 0) {
      h_->position = static_cast<uint16_t>(pos - 1);
      // The entry stepped to: a key other than the one left checks both bounds again. The
      // entry left is at pos on this leaf, or, after a move from the next leaf (hops > 0),
      // that leaf's first entry: the last entry's bit names it too.
      const bool same = (pos < n || hops > 0) && trie_leaf_same_as_next(d, pos - 1);
      cache_handle_unpin(h_);
      if (!(flags_ & TSCAN_BOUNDED)) {
        state_ = TSCAN_INSIDE;
      } else if (!same) {
        if ((flags_ & TSCAN_PROBE) && state_ == TSCAN_INSIDE && (flags_ & TSCAN_STEPPED)) {
          state_ = TSCAN_CHECK_LOWER;
          cache_handle_release(h_);
          attached_ = false;
          return 0;
        }
        if (state_ & (TSCAN_INSIDE | TSCAN_CHECK_UPPER)) state_ |= 0x06;
      }
      flags_ |= TSCAN_STEPPED;
      return settle(Dir::Backward, row, unconditional);
    }
    const uint32_t prev = btree_get32(d + 10);
    cache_handle_unpin(h_);
    if (prev == 0 || hops > (1u << 30)) {
      cache_handle_release(h_);
      attached_ = false;
      state_ = TSCAN_CHECK_LOWER;
      return 0;
    }
    // At the previous leaf the step is to its last entry (its bit names the key left).
    cache_handle_move(h_, prev, HVIS_POSITION_UNSET);
  }
}

int TrieScan::settle(Dir dir, BtreeRowId* row, bool unconditional) {
  const bool forward = dir == Dir::Forward;
  for (uint32_t hops = 0;; ++hops) {
    if (cache_handle_pin(h_, PIN_READ) == nullptr) {
      attached_ = false;
      state_ = forward ? TSCAN_CHECK_UPPER : TSCAN_CHECK_LOWER;
      return 0;
    }
    const uint8_t* d = static_cast<const uint8_t*>(cache_handle_data(h_));
    const uint32_t page = cache_handle_page(h_);
    if (!leaf_of(index_, d)) {
      cache_handle_unpin(h_);
      return btree_report_corrupt(index_->def, page);
    }
    // A change noticed since the step began (a removal moved the position onto the entry
    // this settling is about to look at) is taken here, under the pin, so that the next
    // step does not settle on that entry a second time; the entry's key is checked against
    // both bounds as after any notice.
    // The direction flag too is set only under the pin (a move to a neighbour leaf leaves
    // the handle unpinned, open to that leaf's writers' visitors).
    if (forward) h_->flags &= static_cast<uint16_t>(~HVIS_BACKWARD);
    else h_->flags |= HVIS_BACKWARD;
    if (h_->flags & NOTICES) {
      h_->flags &= static_cast<uint16_t>(~NOTICES);
      if (flags_ & TSCAN_BOUNDED) {
        if (forward && (state_ & (TSCAN_INSIDE | TSCAN_CHECK_LOWER))) state_ |= 0x03;
        if (!forward && (state_ & (TSCAN_INSIDE | TSCAN_CHECK_UPPER))) state_ |= 0x06;
      }
    }
    const uint32_t n = trie_count(d);
    uint32_t pos = h_->position;
    if (pos == HVIS_POSITION_UNSET) pos = n == 0 ? (forward ? 0 : HVIS_POSITION_UNSET) : n - 1;
    const bool off = forward ? pos >= n : (n == 0 || pos == HVIS_POSITION_UNSET);
    if (off) {
      const uint32_t link = btree_get32(d + (forward ? 14 : 10));
      cache_handle_unpin(h_);
      if (link == 0 || hops > (1u << 30)) {
        cache_handle_release(h_);
        attached_ = false;
        state_ = forward ? TSCAN_CHECK_UPPER : TSCAN_CHECK_LOWER;
        if (forward && unconditional && locker_ != nullptr) locker_->attach_object();
        return 0;
      }
      cache_handle_move(h_, link, forward ? 0 : HVIS_POSITION_UNSET);
      continue;
    }
    h_->position = static_cast<uint16_t>(pos);
    if (!unconditional) {
      if ((flags_ & TSCAN_BOUNDED) && (state_ & (TSCAN_CHECK_UPPER | TSCAN_CHECK_LOWER))) {
        const int r = check_position(d, pos);
        if (r != 1) {
          cache_handle_unpin(h_);
          cache_handle_release(h_);
          attached_ = false;
          return r;
        }
      } else if (!(state_ & TSCAN_INSIDE)) {
        cache_handle_unpin(h_);
        cache_handle_release(h_);
        attached_ = false;
        return 0;
      }
    }
    *row = trie_leaf_row(d, pos);
    ++steps_;
    if (steps_ > 4) read_ahead(d, pos, dir);
    if (row_state_ != 0) h_->flags = static_cast<uint16_t>((h_->flags & ~HVIS_STATE_MASK) | row_state_);
    cache_handle_unpin(h_);
    if (locker_ != nullptr) locker_->attach_row(*row);
    return 1;
  }
}

int TrieScan::check_position(const uint8_t* leaf, uint32_t i) {
  uint8_t key[TRIE_KEY_BYTES];
  uint32_t part = 0;
  if (index_->rows == nullptr) return btree_report_corrupt(index_->def, 0);
  index_->row_reads.fetch_add(1, std::memory_order_relaxed);
  int l = index_->rows->row_key(index_, trie_leaf_row(leaf, i), key, sizeof key, &part);
  if (l < 0) return BTREE_CORRUPT;
  const uint32_t length = std::min<uint32_t>(uint32_t(l), sizeof key);
  uint32_t bit = 0;
  if (flags_ & TSCAN_PROBE) {
    const int probe_one = trie_first_diff_bit(lower_.bytes, lower_.length, key, length, &bit);
    if (bit < 8u * lower_.key_part)
      state_ = probe_one ? TSCAN_CHECK_UPPER : TSCAN_CHECK_LOWER;
    else
      state_ = TSCAN_INSIDE;
    return (state_ & TSCAN_INSIDE) ? 1 : 0;
  }
  if ((state_ & 0x06) == 0x06) {
    if (has_lower_ && trie_first_diff_bit(lower_.bytes, lower_.length, key, length, &bit) != 0)
      state_ = TSCAN_CHECK_LOWER;  // before the lower bound
    else
      state_ &= static_cast<uint16_t>(~TSCAN_CHECK_LOWER);
  }
  if ((state_ & 0x03) == 0x03) {
    if (has_upper_ && trie_first_diff_bit(key, length, upper_.bytes, upper_.length, &bit) != 0)
      state_ = TSCAN_CHECK_UPPER;  // past the upper bound
    else
      state_ &= static_cast<uint16_t>(~TSCAN_CHECK_UPPER);
  }
  return (state_ & TSCAN_INSIDE) ? 1 : 0;
}

// Rows a quarter of the steps ahead on this leaf, else the next (previous) leaf.
void TrieScan::read_ahead(const uint8_t* leaf, uint32_t i, Dir dir) {
  if (!(flags_ & TSCAN_READ_AHEAD)) return;
  const uint32_t n = trie_count(leaf);
  const uint64_t distance = steps_ / 4;
  uint32_t target = 0;
  if (dir == Dir::Forward ? i + distance < n : distance <= i) {
    const uint32_t j = uint32_t(dir == Dir::Forward ? i + distance : i - distance);
    target = trie_leaf_row(leaf, j).page;
  } else {
    target = btree_get32(leaf + (dir == Dir::Forward ? 14 : 10));
  }
  if (target == 0 || target == last_read_ahead_) return;
  last_read_ahead_ = target;
  ++read_aheads_;
  page_cache()->prefetch_page(index_->def->database, target);
}
