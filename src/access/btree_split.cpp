// Insertion with top-down splits. Every page is re-checked once fixed for update
// (btree_page_sound) before its offsets are used; after a split the descent starts again
// from the root, so that an insertion that still finds no room (a long key after an
// uneven split) simply splits again.
#include "access/btree_split.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "cache/database_file.h"
#include "cache/page_cache.h"

namespace {


// Key offsets read by btree_split_count since the start (a figure for tests).
std::atomic<uint64_t> split_count_reads{0};

// The key offsets of a leaf's entries 0..n (the end entry's is P - 20), read once from a
// sound page.
struct LeafOffsets {
  uint32_t n = 0;
  const uint8_t* page = nullptr;
  bool wide = false;
  mutable uint32_t reads = 0;
  uint32_t at(uint32_t i) const {
    ++reads;
    return btree_entry_key_offset(btree_entry(page, i), wide);
  }
  // The end of the key run that entry i belongs to: the next different offset.
  uint32_t run_end(uint32_t i) const {
    uint32_t k = at(i);
    for (uint32_t j = i + 1; j <= n; ++j)
      if (at(j) != k) return at(j);
    return at(n);
  }
};

// An internal page is safe for a descent when two more entries with full slots fit.
bool internal_safe(const BtreeIndex* index, const uint8_t* page) {
  uint32_t s = btree_internal_slot(index);
  return btree_heap_start(page) >= 2 * s + BTREE_INTERNAL_ENTRY * (btree_count(page) + 3);
}

// Formats a page fresh from dbf_new_page as an index page of the tree (its own bit kept).
void format_new(const BtreeIndex* index, uint8_t* d, uint16_t flags) {
  uint16_t own = btree_flags(d) & BTREE_OWN_BIT;
  uint32_t number = btree_get32(d);
  std::memset(d, 0, index->page_size);
  btree_put32(d, number);
  btree_put16(d + 4, BTREE_PAGE_TYPE | flags | own);
  btree_put16(d + 8, btree_key_end(index));
  btree_put16(d + 18, btree_table_field(index->table_id));
}

// Adds to the parent, at position pp, an entry routing to `left` with the separator given
// (row id and word of an entry, its key bytes). The parent was safe, so it has room.
void parent_add(const BtreeIndex* index, uint8_t* parent, uint32_t pp, const uint8_t* sep_entry,
                const uint8_t* key, uint32_t key_length, uint32_t left) {
  const uint32_t s = btree_internal_slot(index);
  uint32_t n = btree_count(parent);
  uint8_t* at = btree_entry(parent, pp);
  std::memmove(at + BTREE_INTERNAL_ENTRY, at, size_t(BTREE_INTERNAL_ENTRY) * (n - pp + 1));
  uint32_t heap = btree_heap_start(parent) - s;
  std::memset(btree_key_base(parent) + heap, 0, s);
  std::memcpy(btree_key_base(parent) + heap, key, std::min(key_length, s));
  std::memcpy(at, sep_entry, 8);
  BtreeEntryWord w = btree_entry_unpack(sep_entry, index->wide);
  w.key_offset = heap;
  btree_entry_pack(at, index->wide, w);
  btree_put32(at + 8, left);
  btree_put16(parent + 6, n + 1);
  btree_put16(parent + 8, heap);
}

// The count of leading leaf entries to move for a split with the path flags given.
uint32_t leaf_split_count(const BtreeIndex* index, const uint8_t* m, const uint8_t* w, bool leftmost,
                          bool rightmost) {
  uint32_t n = btree_count(w);
  uint32_t l = 0;
  if (leftmost == rightmost) {
    l = btree_split_count(index, m, w, BTREE_SPLIT_RESERVE, true);
  } else if (leftmost) {
    l = btree_split_count(index, m, w, BTREE_SPLIT_RESERVE, false);
  } else {
    // Right edge: the left page keeps all but the last k entries, the right page gains
    // the reserve.
    // Walking down from the last entry, the end of the run of entry i is the offset of
    // the nearest later entry with another offset (P - 20 for the last run): kept as the
    // walk goes, so the count costs one pass over the entries, not one per run member.
    LeafOffsets o{n, w, index->wide};
    int64_t sum = btree_leaf_free_space(w);
    uint32_t after = o.at(n), next_at = o.at(n);
    for (uint32_t k = 1; k <= n; ++k) {
      uint32_t i = n - k;
      const uint32_t here = o.at(i);
      if (here != next_at) after = next_at;
      next_at = here;
      sum += BTREE_LEAF_ENTRY;
      if (i == 0 || o.at(i - 1) != here) sum += after - here;
      if (sum >= BTREE_SPLIT_RESERVE) {
        l = n - k;
        break;
      }
    }
  }
  if (l == 0 || l >= n) l = btree_split_count(index, m, w, BTREE_SPLIT_RESERVE, true);
  if (l == 0 || l >= n) l = n / 2;
  return l;
}

// Moves the first l entries of leaf w (a copy of it in `old`) into the empty new leaf m
// and gives the parent its separator at pp.
void split_leaf(BtreeIndex* index, uint8_t* parent, uint32_t pp, PageWriteGuard* wg, PageWriteGuard* mg,
                const uint8_t* old, uint32_t l) {
  uint8_t* w = wg->data();
  uint8_t* m = mg->data();
  const uint32_t n = btree_count(old);
  const uint32_t end = btree_key_end(index);
  LeafOffsets o{n, old, index->wide};
  if (index->handles != nullptr) index->handles->entries_split(index->database, wg->page(), mg->page(), n, 0, l);
  // The new leaf: the moved keys at the top of its heap, in order.
  const uint32_t first = o.at(0);
  const uint32_t moved_end = o.run_end(l - 1);
  const uint32_t bytes = moved_end - first;
  const uint32_t heap = end - bytes;
  std::memcpy(btree_key_base(m) + heap, btree_key_base(const_cast<uint8_t*>(old)) + first, bytes);
  for (uint32_t i = 0; i < l; ++i) {
    uint8_t* e = btree_entry(m, i);
    std::memcpy(e, btree_entry(old, i), BTREE_LEAF_ENTRY);
    btree_entry_set_key_offset(e, index->wide, o.at(i) - first + heap);
  }
  btree_entry_set_key_offset(btree_entry(m, l), index->wide, end);
  btree_put16(m + 6, l);
  btree_put16(m + 8, heap);
  uint16_t mflags = btree_flags(m) & ~BTREE_RUN_CONTINUES;
  if (o.at(l) == o.at(l - 1)) mflags |= BTREE_RUN_CONTINUES;
  btree_put16(m + 4, mflags);
  // The old leaf keeps entries l..n; its keys already lie from entry l's offset up.
  std::memmove(btree_entry(w, 0), btree_entry(old, l), size_t(BTREE_LEAF_ENTRY) * (n - l + 1));
  btree_put16(w + 6, n - l);
  btree_put16(w + 8, o.at(l));
  // The separator is a copy of the new leaf's last entry.
  const uint32_t sep_key = o.at(l - 1);
  parent_add(index, parent, pp, btree_entry(old, l - 1), old + BTREE_HEADER_SIZE + sep_key,
             o.run_end(l - 1) - sep_key, mg->page());
}

// Redistribution into the left neighbour (key-sharing databases): the first l entries of
// leaf w (a copy in `old`) move to the end of its previous leaf pv, whose keys move down
// to make room at the top of its heap; the parent's separator at pp - 1 (the one between
// them) becomes a copy of the last entry moved. The neighbour's last key must not continue
// into w (the caller checks), so no key is stored twice.
void redistribute_left(BtreeIndex* index, uint8_t* parent, uint32_t pp, PageWriteGuard* wg, PageWriteGuard* pg,
                       const uint8_t* old, uint32_t l) {
  uint8_t* w = wg->data();
  uint8_t* pv = pg->data();
  const uint32_t n = btree_count(old);
  const uint32_t end = btree_key_end(index);
  const uint32_t s = btree_internal_slot(index);
  LeafOffsets o{n, old, index->wide};
  const uint32_t pn = btree_count(pv);
  if (index->handles != nullptr) index->handles->entries_split(index->database, wg->page(), pg->page(), n, pn, l);
  const uint32_t first = o.at(0);
  const uint32_t bytes = o.run_end(l - 1) - first;
  // The neighbour's keys move down by `bytes`; the moved keys take the top of its heap.
  const uint32_t pheap = btree_heap_start(pv);
  std::memmove(btree_key_base(pv) + pheap - bytes, btree_key_base(pv) + pheap, end - pheap);
  for (uint32_t i = 0; i < pn; ++i) {
    uint8_t* e = btree_entry(pv, i);
    btree_entry_set_key_offset(e, index->wide, btree_entry_key_offset(e, index->wide) - bytes);
  }
  std::memcpy(btree_key_base(pv) + end - bytes, btree_key_base(const_cast<uint8_t*>(old)) + first, bytes);
  for (uint32_t i = 0; i < l; ++i) {
    uint8_t* e = btree_entry(pv, pn + i);
    std::memcpy(e, btree_entry(old, i), BTREE_LEAF_ENTRY);
    btree_entry_set_key_offset(e, index->wide, o.at(i) - first + end - bytes);
  }
  btree_entry_set_key_offset(btree_entry(pv, pn + l), index->wide, end);
  btree_put16(pv + 6, pn + l);
  btree_put16(pv + 8, pheap - bytes);
  uint16_t pflags = btree_flags(pv) & ~BTREE_RUN_CONTINUES;
  if (o.at(l) == o.at(l - 1)) pflags |= BTREE_RUN_CONTINUES;
  btree_put16(pv + 4, pflags);
  // The leaf keeps entries l..n, its keys from entry l's offset up.
  std::memmove(btree_entry(w, 0), btree_entry(old, l), size_t(BTREE_LEAF_ENTRY) * (n - l + 1));
  btree_put16(w + 6, n - l);
  btree_put16(w + 8, o.at(l));
  // The separator between the two: a copy of the last entry moved (its slot stays).
  uint8_t* sep = btree_entry(parent, pp - 1);
  BtreeEntryWord sw = btree_entry_unpack(sep, index->wide);
  const uint8_t* moved = btree_entry(old, l - 1);
  std::memcpy(sep, moved, BTREE_ROW_ID_BYTES);
  sw.index_id = btree_entry_unpack(moved, index->wide).index_id;
  btree_entry_pack(sep, index->wide, sw);
  const uint32_t key = o.at(l - 1);
  std::memset(btree_key_base(parent) + sw.key_offset, 0, s);
  std::memcpy(btree_key_base(parent) + sw.key_offset, old + BTREE_HEADER_SIZE + key, std::min(o.run_end(l - 1) - key, s));
}

// Moves entries 0..m-1 of internal page w (a copy in `old`) to the new internal page:
// entries 0..m-2 with their keys, entry m-1's child as its rightmost child, entry m-1
// itself up to the parent. The slots of both pages are laid out afresh from P - 20 down.
void split_internal(BtreeIndex* index, uint8_t* parent, uint32_t pp, uint8_t* w, uint8_t* nm,
                    uint32_t new_page, const uint8_t* old, uint32_t m) {
  const uint32_t n = btree_count(old);
  const uint32_t s = btree_internal_slot(index);
  const uint32_t end = btree_key_end(index);
  auto copy_entries = [&](uint8_t* to, uint32_t from, uint32_t count) {
    uint32_t heap = end;
    for (uint32_t j = 0; j < count; ++j) {
      const uint8_t* src = btree_entry(old, from + j);
      uint8_t* e = btree_entry(to, j);
      std::memcpy(e, src, BTREE_INTERNAL_ENTRY);
      uint32_t k = btree_entry_key_offset(src, index->wide);
      heap -= s;
      std::memcpy(btree_key_base(to) + heap, old + BTREE_HEADER_SIZE + k, s);
      btree_entry_set_key_offset(e, index->wide, heap);
    }
    btree_put32(btree_entry(to, count) + 8, btree_child_at(old, from + count));
    btree_put16(to + 6, count);
    btree_put16(to + 8, heap);
  };
  copy_entries(nm, 0, m - 1);
  std::memset(btree_entry(w, 0), 0, size_t(BTREE_INTERNAL_ENTRY) * (n + 1));
  copy_entries(w, m, n - m);
  const uint8_t* sep = btree_entry(old, m - 1);
  uint32_t k = btree_entry_key_offset(sep, index->wide);
  parent_add(index, parent, pp, sep, old + BTREE_HEADER_SIZE + k, s, new_page);
}

// Every key slot of an internal page lies inside the key area.
bool slots_sound(const BtreeIndex* index, const uint8_t* page) {
  const uint32_t s = btree_internal_slot(index);
  for (uint32_t i = 0, n = btree_count(page); i < n; ++i) {
    uint32_t k = btree_entry_key_offset(btree_entry(page, i), index->wide);
    if (k < btree_heap_start(page) || k + s > btree_key_end(index)) return false;
  }
  return true;
}

// The root's content moves to a new page C, which becomes the root's only child.
int split_root(BtreeIndex* index, PageWriteGuard* root) {
  PageWriteGuard c = dbf_new_page(index->database, root->page());
  if (!c) return BTREE_CORRUPT;
  c.mark_changed();
  root->mark_changed();
  btree_copy_page(index, &c, root->data(), root->page());
  uint8_t* cd = c.data();
  btree_put16(cd + 4, btree_flags(cd) & ~BTREE_ROOT);
  format_new(index, root->data(), BTREE_ROOT);
  btree_put32(root->data() + 28, c.page());
  return 1;
}

}  // namespace

uint64_t btree_split_count_reads() { return split_count_reads.load(std::memory_order_relaxed); }

uint32_t btree_split_count(const BtreeIndex* index, const uint8_t* receiving, const uint8_t* giving,
                           uint32_t reserve, bool balanced) {
  const uint32_t n = btree_count(giving);
  struct Tally {
    const LeafOffsets& o;
    ~Tally() { split_count_reads.fetch_add(o.reads, std::memory_order_relaxed); }
  };
  LeafOffsets o{n, giving, index->wide};
  Tally tally{o};
  int64_t d = btree_leaf_free_space(receiving);
  int64_t f = btree_leaf_free_space(giving);
  // The run's key length is found once at its first entry (one scan to the run's end),
  // so a page whose entries all share one key costs one pass, not one per entry.
  uint32_t len = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t here = o.at(i);
    d -= BTREE_LEAF_ENTRY;
    if (i == 0 || o.at(i - 1) != here) {
      len = o.run_end(i) - here;
      d -= len;
    }
    if (d < int64_t(reserve)) return 0;
    f += BTREE_LEAF_ENTRY;
    if (o.at(i + 1) != here) f += len;
    if (f >= (balanced ? d : int64_t(reserve))) return i + 1;
  }
  return 0;
}

int btree_insert_split(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, bool orphan) {
  if (index->root == 0) return btree_report_corrupt(index, 0);
  // Each round descends from the root; a round that splits a page starts again.
  for (int round = 0;; ++round) {
    if (round > 64) return btree_report_corrupt(index, index->root);
    bool leftmost = true, rightmost = true;
    IndexSearchPos pos;
    pos.target = row;
    PageWriteGuard parent;
    uint32_t pp = 0;
    PageWriteGuard cur = page_cache()->fix_update_linked(index->database, index->root);
    if (!cur) return btree_report_corrupt(index, index->root);
    bool split = false;
    while (!split) {
      const uint8_t* d = cur.data();
      if (!btree_page_sound(d, index->page_size, index->wide)) return btree_report_corrupt(index, cur.page());
      if (cur.page() == index->root && !(btree_flags(d) & BTREE_ROOT)) return btree_report_corrupt(index, cur.page());
      pos.equal_row_valid = false;
      int r = btree_page_search(index, key, &pos, d);
      if (r == BTREE_ROW_FAILED) return BTREE_CORRUPT;
      if (r == BTREE_CORRUPT) return btree_report_corrupt(index, cur.page());
      const uint32_t n = btree_count(d);
      if (btree_is_leaf(d)) {
        int ins = btree_leaf_insert(index, key, &pos, &cur, orphan);
        if (ins == 1) return 1;
        if (ins == BTREE_CORRUPT) return ins;
        if (n < 2) return btree_report_corrupt(index, cur.page());  // a key that fits no leaf
      } else if (internal_safe(index, d)) {
        leftmost = leftmost && pos.position == 0;
        rightmost = rightmost && pos.position == n;
        uint32_t child = btree_child_at(d, pos.position);
        PageWriteGuard next = page_cache()->fix_update_linked(index->database, child);
        if (!next || (btree_flags(next.data()) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE)
          return btree_report_corrupt(index, child);
        parent = std::move(cur);
        pp = pos.position;
        cur = std::move(next);
        continue;
      }
      split = true;
      if (!btree_is_leaf(d) && !slots_sound(index, d)) return btree_report_corrupt(index, cur.page());
      index->shape_changes.fetch_add(1);
      if (!parent) {
        // The root is full: its content moves one level down and the next round splits it.
        if (split_root(index, &cur) != 1) return BTREE_CORRUPT;
        break;
      }
      std::unique_ptr<uint8_t[]> old(new uint8_t[index->page_size]);
      std::memcpy(old.get(), d, index->page_size);
      if (btree_is_leaf(d) && index->key_sharing && pp > 0 && btree_prev_leaf(d) != 0) {
        // Redistribution: the previous leaf (fixed right to left) takes leading entries
        // when it keeps the reserve; the insertion then descends again.
        const uint32_t prev = btree_prev_leaf(d);
        PageWriteGuard pg = page_cache()->fix_update_linked(index->database, prev);
        const uint8_t* pd = pg ? pg.data() : nullptr;
        if (pd != nullptr && btree_page_sound(pd, index->page_size, index->wide) && btree_is_leaf(pd) &&
            btree_next_leaf(pd) == cur.page() && btree_child_at(parent.data(), pp - 1) == prev &&
            (btree_flags(pd) & BTREE_RUN_CONTINUES) == 0 && slots_sound(index, parent.data())) {
          uint32_t l = btree_split_count(index, pd, d, BTREE_SPLIT_RESERVE, true);
          if (l > 0 && l < n) {
            parent.mark_changed();
            cur.mark_changed();
            pg.mark_changed();
            redistribute_left(index, parent.data(), pp, &cur, &pg, old.get(), l);
            index->redistributions.fetch_add(1, std::memory_order_relaxed);
            break;
          }
        }
      }
      // Split cur (W): a new page M on its left takes its leading entries. A leaf's left
      // neighbour is fixed (right to left) and checked before anything changes.
      PageWriteGuard pg;
      const uint32_t prev = btree_is_leaf(d) ? btree_prev_leaf(d) : 0;
      if (prev != 0) {
        pg = page_cache()->fix_update_linked(index->database, prev);
        if (!pg || !btree_page_sound(pg.data(), index->page_size, index->wide) || !btree_is_leaf(pg.data()) ||
            btree_next_leaf(pg.data()) != cur.page())
          return btree_report_corrupt(index, prev);
      }
      PageWriteGuard mg = dbf_new_page(index->database, cur.page());
      if (!mg) return BTREE_CORRUPT;
      parent.mark_changed();
      cur.mark_changed();
      mg.mark_changed();
      if (btree_is_leaf(d)) {
        format_new(index, mg.data(), BTREE_LEAF);
        uint32_t l = leaf_split_count(index, mg.data(), d, leftmost, rightmost);
        btree_put32(mg.data() + 10, prev);
        btree_put32(mg.data() + 14, cur.page());
        if (prev != 0) {
          pg.mark_changed();
          btree_put32(pg.data() + 14, mg.page());
          pg.release();
        }
        btree_put32(cur.data() + 10, mg.page());
        split_leaf(index, parent.data(), pp, &cur, &mg, old.get(), l);
      } else {
        format_new(index, mg.data(), 0);
        uint32_t m = leftmost == rightmost ? (n + 1) / 2 : (leftmost ? 1 : n - 1);
        m = std::clamp<uint32_t>(m, 1, n);
        split_internal(index, parent.data(), pp, cur.data(), mg.data(), mg.page(), old.get(), m);
      }
    }
  }
}
