// Removal of a leaf's last entry: separator repair, unlinking and freeing of an emptied
// leaf and of the single-child pages above it, removal of its pointer, root collapse.
//
// The whole path from the root is held fixed for update while the tree's shape changes,
// so structural changes (which all start with the root's exclusive fix) never overlap.
// The next leaf is fixed before the leaf is fixed again (right to left), and the leaf is
// searched again once re-fixed: plain leaf insertions may have reached it meanwhile.
#include <cstring>
#include <vector>

#include "access/btree_split.h"
#include "cache/database_file.h"
#include "cache/page_cache.h"

namespace {



struct Level {
  PageWriteGuard page;
  uint32_t position = 0;
};

// Copies leaf entry i (row id, index id; not its key offset or flag) and its key bytes
// into internal entry `sep` and its slot.
bool set_separator_from_leaf(const BtreeIndex* index, uint8_t* internal, uint32_t sep, const uint8_t* leaf,
                             uint32_t i) {
  const uint32_t s = btree_internal_slot(index);
  uint8_t* e = btree_entry(internal, sep);
  const uint8_t* le = btree_entry(leaf, i);
  uint32_t slot = btree_entry_key_offset(e, index->wide);
  uint32_t k = btree_entry_key_offset(le, index->wide);
  uint32_t k_end = k;
  for (uint32_t j = i + 1; j <= btree_count(leaf); ++j) {
    k_end = btree_entry_key_offset(btree_entry(leaf, j), index->wide);
    if (k_end != k) break;
  }
  if (slot < btree_heap_start(internal) || slot + s > btree_key_end(index) || k_end < k || k_end > btree_key_end(index))
    return false;
  BtreeEntryWord w = btree_entry_unpack(e, index->wide);
  BtreeEntryWord lw = btree_entry_unpack(le, index->wide);
  std::memcpy(e, le, 5);
  w.index_id = lw.index_id;
  btree_entry_pack(e, index->wide, w);
  std::memset(internal + BTREE_HEADER_SIZE + slot, 0, s);
  std::memcpy(internal + BTREE_HEADER_SIZE + slot, leaf + BTREE_HEADER_SIZE + k, std::min(k_end - k, s));
  return true;
}

// Internal entry `to` takes the row id, index id and slot contents of internal entry
// `from` of another page.
bool set_separator_from_internal(const BtreeIndex* index, uint8_t* to_page, uint32_t to, const uint8_t* from_page,
                                 uint32_t from) {
  const uint32_t s = btree_internal_slot(index);
  uint8_t* e = btree_entry(to_page, to);
  const uint8_t* f = btree_entry(from_page, from);
  uint32_t slot = btree_entry_key_offset(e, index->wide);
  uint32_t fk = btree_entry_key_offset(f, index->wide);
  if (slot < btree_heap_start(to_page) || slot + s > btree_key_end(index) || fk < btree_heap_start(from_page) ||
      fk + s > btree_key_end(index))
    return false;
  BtreeEntryWord w = btree_entry_unpack(e, index->wide);
  w.index_id = btree_entry_unpack(f, index->wide).index_id;
  std::memcpy(e, f, 5);
  btree_entry_pack(e, index->wide, w);
  std::memcpy(to_page + BTREE_HEADER_SIZE + slot, from_page + BTREE_HEADER_SIZE + fk, s);
  return true;
}

// Removes internal entry i with its key slot: the lowest slot moves into the freed one.
bool remove_internal_entry(const BtreeIndex* index, uint8_t* page, uint32_t i) {
  const uint32_t s = btree_internal_slot(index);
  const uint32_t n = btree_count(page);
  const uint32_t heap = btree_heap_start(page);
  uint32_t freed = btree_entry_key_offset(btree_entry(page, i), index->wide);
  if (i >= n || freed < heap || freed + s > btree_key_end(index)) return false;
  if (freed != heap) {
    uint32_t j = 0;
    while (j < n && btree_entry_key_offset(btree_entry(page, j), index->wide) != heap) ++j;
    if (j == n) return false;
    std::memcpy(page + BTREE_HEADER_SIZE + freed, page + BTREE_HEADER_SIZE + heap, s);
    btree_entry_set_key_offset(btree_entry(page, j), index->wide, freed);
  }
  uint8_t* e = btree_entry(page, i);
  std::memmove(e, e + BTREE_INTERNAL_ENTRY, size_t(BTREE_INTERNAL_ENTRY) * (n - i));
  btree_put16(page + 6, n - 1);
  btree_put16(page + 8, heap + s);
  return true;
}

void free_page(BtreeIndex* index, PageWriteGuard page, uint32_t previous, uint32_t next) {
  if (index->handles != nullptr) index->handles->page_gone(index->database, page.page(), previous, next);
  uint32_t number = page.page();
  dbf_free_page(db_file_of_page(index->database, number), std::move(page));
}

// A root left with a single child takes over the child's content (repeatedly).
int collapse_root(BtreeIndex* index, PageWriteGuard* root) {
  while (!btree_is_leaf(root->data()) && btree_count(root->data()) == 0) {
    uint32_t child = btree_child_at(root->data(), 0);
    PageWriteGuard c = page_cache()->fix_update_linked(index->database, child);
    if (!c || !btree_page_sound(c.data(), index->page_size, index->wide)) return btree_report_corrupt(index, child);
    root->mark_changed();
    c.mark_changed();
    btree_copy_page(index, root, c.data(), child);
    btree_put16(root->data() + 4, btree_flags(root->data()) | BTREE_ROOT);
    free_page(index, std::move(c), 0, 0);
  }
  return 1;
}

}  // namespace

int btree_remove_last_entry(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row) {
  if (index->root == 0) return 0;
  std::vector<Level> path;
  IndexSearchPos pos;
  pos.target = row;
  path.push_back(Level{page_cache()->fix_update_linked(index->database, index->root), 0});
  if (!path[0].page || !(btree_flags(path[0].page.data()) & BTREE_ROOT)) return btree_report_corrupt(index, index->root);
  for (;;) {
    Level& here = path.back();
    const uint8_t* d = here.page.data();
    if (!btree_page_sound(d, index->page_size, index->wide)) return btree_report_corrupt(index, here.page.page());
    pos.equal_row_valid = false;
    int r = btree_page_search(index, key, &pos, d);
    if (r == BTREE_ROW_FAILED) return BTREE_CORRUPT;
    if (r == BTREE_CORRUPT) return btree_report_corrupt(index, here.page.page());
    here.position = pos.position;
    if (btree_is_leaf(d)) {
      if (r != IDXPOS_FOUND) return 0;
      break;
    }
    uint32_t child = btree_child_at(d, pos.position);
    if (path.size() > 32) return btree_report_corrupt(index, child);
    path.push_back(Level{page_cache()->fix_update_linked(index->database, child), 0});
    if (!path.back().page || (btree_flags(path.back().page.data()) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE)
      return btree_report_corrupt(index, child);
  }
  // Every change below runs under the path's exclusive fixes.
  index->shape_changes.fetch_add(1);
  const size_t leaf_level = path.size() - 1;
  uint32_t leaf_page = path[leaf_level].page.page();
  uint32_t next = btree_next_leaf(path[leaf_level].page.data());
  if (btree_count(path[leaf_level].page.data()) == 1 && leaf_level > 0) {
    // The next leaf is fixed first, then the leaf again (right to left).
    PageWriteGuard ng;
    if (next != 0) {
      path[leaf_level].page.release();
      ng = page_cache()->fix_update_linked(index->database, next);
      if (!ng || !btree_page_sound(ng.data(), index->page_size, index->wide) || btree_prev_leaf(ng.data()) != leaf_page)
        return btree_report_corrupt(index, next);
      path[leaf_level].page = page_cache()->fix_update_linked(index->database, leaf_page);
      if (!path[leaf_level].page) return btree_report_corrupt(index, leaf_page);
    }
    const uint8_t* d = path[leaf_level].page.data();
    if (!btree_page_sound(d, index->page_size, index->wide) || !btree_is_leaf(d))
      return btree_report_corrupt(index, leaf_page);
    pos.equal_row_valid = false;
    int r = btree_page_search(index, key, &pos, d);
    if (r == BTREE_ROW_FAILED) return BTREE_CORRUPT;
    if (r == BTREE_CORRUPT) return btree_report_corrupt(index, leaf_page);
    if (r != IDXPOS_FOUND) return 0;
    path[leaf_level].position = pos.position;
    // The pointer page: the deepest page of the path with more than one child (none when
    // this is the only leaf under single-child pages, which the collapse then removes).
    size_t k = leaf_level;
    while (k > 0 && btree_count(path[k - 1].page.data()) == 0) --k;
    if (btree_count(d) == 1 && k > 0) {
      // Unlink and free the leaf, then remove its pointer.
      uint32_t prev = btree_prev_leaf(d);
      bool continues = (btree_flags(d) & BTREE_RUN_CONTINUES) != 0;
      // The left neighbour is fixed and checked before anything changes.
      PageWriteGuard pg;
      if (prev != 0) {
        pg = page_cache()->fix_update_linked(index->database, prev);
        if (!pg || !btree_page_sound(pg.data(), index->page_size, index->wide) || btree_next_leaf(pg.data()) != leaf_page)
          return btree_report_corrupt(index, prev);
      }
      if (ng) {
        ng.mark_changed();
        btree_put32(ng.data() + 10, prev);
      }
      if (prev != 0) {
        pg.mark_changed();
        btree_put32(pg.data() + 14, next);
        if (!continues) btree_put16(pg.data() + 4, btree_flags(pg.data()) & ~BTREE_RUN_CONTINUES);
        pg.release();
      }
      index->changes.fetch_add(1, std::memory_order_relaxed);
      size_t ptr = k - 1;
      uint8_t* pd = path[ptr].page.data();
      uint32_t p = path[ptr].position;
      uint32_t pn = btree_count(pd);
      path[ptr].page.mark_changed();
      if (p == pn) {
        // The rightmost child went: entry n - 1's child becomes the rightmost, and the
        // separator above that copied the subtree's last entry takes entry n - 1's.
        for (size_t t = ptr; t-- > 0;) {
          if (path[t].position < btree_count(path[t].page.data())) {
            path[t].page.mark_changed();
            if (!set_separator_from_internal(index, path[t].page.data(), path[t].position, pd, pn - 1))
              return btree_report_corrupt(index, path[t].page.page());
            break;
          }
        }
        btree_put32(btree_entry(pd, pn) + 8, btree_child_at(pd, pn - 1));
        if (!remove_internal_entry(index, pd, pn - 1)) return btree_report_corrupt(index, path[ptr].page.page());
      } else if (!remove_internal_entry(index, pd, p)) {
        return btree_report_corrupt(index, path[ptr].page.page());
      }
      // The leaf and the single-child pages between it and the pointer page go.
      free_page(index, std::move(path[leaf_level].page), prev, next);
      for (size_t t = leaf_level; t-- > k;) free_page(index, std::move(path[t].page), 0, 0);
      path.resize(k);
      ng.release();
      for (size_t t = path.size(); t-- > 1;) path[t].page.release();
      return collapse_root(index, &path[0].page);
    }
    ng.release();
  }
  // The leaf keeps entries (or is the only leaf): remove in place, then repair the
  // separator that copied a removed last entry.
  uint8_t* d = path[leaf_level].page.data();
  uint32_t i = path[leaf_level].position;
  uint32_t n = btree_count(d);
  bool was_last = i + 1 == n && btree_next_leaf(d) != 0;
  if (btree_leaf_remove_entry(index, &path[leaf_level].page, i) != 1) return BTREE_CORRUPT;
  if (was_last && n >= 2) {
    for (size_t t = leaf_level; t-- > 0;) {
      if (path[t].position < btree_count(path[t].page.data())) {
        path[t].page.mark_changed();
        if (!set_separator_from_leaf(index, path[t].page.data(), path[t].position, d, n - 2))
          return btree_report_corrupt(index, path[t].page.page());
        break;
      }
    }
  }
  for (size_t t = path.size(); t-- > 1;) path[t].page.release();
  return collapse_root(index, &path[0].page);
}
