// Bottom-up build and reorganization of B-tree indexes. The open leaf of a build is laid
// out in memory (keys appended in entry order) and written onto its page once when it
// closes, so an append costs no key moves; the levels above take one separator per child.
#include "access/btree_build.h"

#include <algorithm>
#include <cstring>

#include "access/index_flags.h"
#include "access/trie_index.h"
#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_wait.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {


// A separator on its way into an internal page: row id, key bytes.
struct Separator {
  BtreeRowId row;
  uint16_t index_id = 0;
  uint32_t length = 0;
  uint8_t key[IKEY_AREA_BYTES + BTREE_ROW_ID_BYTES];
};

// Clears a page for a new internal page of the tree (its number and own bit kept).
void format_internal(const BtreeIndex* index, uint8_t* d) {
  uint16_t own = btree_flags(d) & BTREE_OWN_BIT;
  uint32_t number = btree_get32(d);
  std::memset(d, 0, index->page_size);
  btree_put32(d, number);
  btree_put16(d + 4, BTREE_PAGE_TYPE | own);
  btree_put16(d + 8, btree_key_end(index));
  btree_put16(d + 18, btree_table_field(index->table_id));
}

void build_free_index_page(const BtreeIndex* index, PageWriteGuard page, uint32_t previous, uint32_t next) {
  if (index->handles != nullptr) index->handles->page_gone(index->database, page.page(), previous, next);
  uint32_t number = page.page();
  dbf_free_page(db_file_of_page(index->database, number), std::move(page));
}

// A page for a new internal level: an old internal page when the reorganization has one
// left, else a new page in the root's file.
PageWriteGuard build_fix_update_linked(uint8_t database, uint32_t page) {
  return page_cache()->fix_update_linked(database, page);
}

PageWriteGuard level_new_page(IndexBuilder* b) {
  BtreeIndex* index = b->index;
  while (b->reuse_next < b->reuse.size()) {
    uint32_t p = b->reuse[b->reuse_next++];
    PageWriteGuard g = page_cache()->fix_update(index->database, p);
    if (!g) continue;
    g.mark_changed();
    format_internal(index, g.data());
    return g;
  }
  PageWriteGuard g = dbf_new_page(index->database, index->root);
  if (!g) return g;
  g.mark_changed();
  format_internal(index, g.data());
  ++b->pages_made;
  return g;
}

void put_child(uint8_t* page, uint32_t position, uint32_t child) {
  btree_put32(page + 28 + BTREE_INTERNAL_ENTRY * position, child);
}

// Writes `sep` as entry n of an internal page (the separator of its child n); its child
// stays. The caller made sure the page has room.
void put_separator(const IndexBuilder* b, uint8_t* page, const Separator& sep) {
  const BtreeIndex* index = b->index;
  uint32_t n = btree_count(page);
  uint32_t heap = btree_heap_start(page) - b->slot;
  std::memset(btree_key_base(page) + heap, 0, b->slot);
  std::memcpy(btree_key_base(page) + heap, sep.key, std::min(sep.length, b->slot));
  uint8_t* e = btree_entry(page, n);
  btree_put32(e, sep.row.page);
  e[4] = sep.row.slot;
  BtreeEntryWord w;
  w.index_id = sep.index_id;
  w.key_offset = heap;
  btree_entry_pack(e, index->wide, w);
  btree_put16(page + 6, n + 1);
  btree_put16(page + 8, heap);
}

int enter_closed(IndexBuilder* b, size_t level, uint32_t closed, const Separator& sep, uint32_t next);

// Enters `child` as the new rightmost child of the level's page; `sep` is the last entry
// of the subtree of the child before it. A full page gives its last child and separator
// to a new page of the level (so no page is left with a single child), and the full page
// climbs to the level above with its new last separator.
int push_child(IndexBuilder* b, size_t level, uint32_t child, const Separator& sep) {
  BtreeLevelPage& lv = b->levels[level];
  uint8_t* d = lv.page.data();
  if (lv.count < b->capacity) {
    lv.page.mark_changed();
    put_separator(b, d, sep);
    ++lv.count;
    put_child(d, lv.count, child);
    return 1;
  }
  // Full: its separator C - 1 climbs, its child C moves to the new page.
  Separator up;
  const uint8_t* e = btree_entry(d, lv.count - 1);
  up.row = btree_entry_row(e);
  BtreeEntryWord w = btree_entry_unpack(e, b->index->wide);
  up.index_id = w.index_id;
  if (w.key_offset < btree_heap_start(d) || w.key_offset + b->slot > btree_key_end(b->index))
    return btree_report_corrupt(b->index, lv.page.page());
  up.length = std::min<uint32_t>(b->slot, sizeof up.key);
  std::memcpy(up.key, btree_key_base(d) + w.key_offset, up.length);
  uint32_t moved = btree_child_at(d, lv.count);
  lv.page.mark_changed();
  // Entry C - 1's slot is the lowest (slots are taken downward): it is freed.
  btree_put16(d + 8, btree_heap_start(d) + b->slot);
  btree_put16(d + 6, lv.count - 1);
  std::memset(d + 28 + BTREE_INTERNAL_ENTRY * lv.count, 0, 4);
  std::memset(btree_entry(d, lv.count - 1), 0, 8);
  PageWriteGuard q = level_new_page(b);
  if (!q) return BTREE_CORRUPT;
  put_child(q.data(), 0, moved);
  put_separator(b, q.data(), sep);
  put_child(q.data(), 1, child);
  PageWriteGuard old = std::move(lv.page);
  lv.page = std::move(q);
  lv.count = 1;
  uint32_t old_number = old.page();
  uint32_t next = lv.page.page();
  old.release();
  return enter_closed(b, level + 1, old_number, up, next);
}

// `closed` ends with `sep`, and `next` follows it at `level`: a level that does not exist
// yet starts with `closed` as its first child.
int enter_closed(IndexBuilder* b, size_t level, uint32_t closed, const Separator& sep, uint32_t next) {
  if (level > 32) return btree_report_corrupt(b->index, b->index->root);
  if (level == b->levels.size()) {
    PageWriteGuard g = level_new_page(b);
    if (!g) return BTREE_CORRUPT;
    put_child(g.data(), 0, closed);
    b->levels.push_back(BtreeLevelPage{std::move(g), 0, true});
  }
  return push_child(b, level, next, sep);
}

// The last entry of a leaf page as a separator.
bool leaf_last_separator(const BtreeIndex* index, const uint8_t* d, Separator* sep) {
  uint32_t n = btree_count(d);
  if (n == 0) return false;
  const uint8_t* e = btree_entry(d, n - 1);
  sep->row = btree_entry_row(e);
  sep->index_id = btree_entry_unpack(e, index->wide).index_id;
  uint32_t k = btree_entry_key_offset(e, index->wide);
  uint32_t end = btree_key_end(index);
  if (k > end) return false;
  sep->length = std::min<uint32_t>(end - k, sizeof sep->key);
  std::memcpy(sep->key, btree_key_base(d) + k, sep->length);
  return true;
}

// Copies the top page onto the root (which gets BTREE_ROOT) and frees the top page.
int finish_levels(IndexBuilder* b, PageWriteGuard top) {
  BtreeIndex* index = b->index;
  PageWriteGuard root = page_cache()->fix_update(index->database, index->root);
  if (!root) return btree_report_corrupt(index, index->root);
  root.mark_changed();
  const uint32_t top_page = top.page();
  btree_copy_page(index, &root, top.data(), top_page);
  btree_put16(root.data() + 4, btree_flags(root.data()) | BTREE_ROOT);
  build_free_index_page(index, std::move(top), 0, 0);
  return 1;
}

// ---- the build's open leaf ----

void leaf_reset(IndexBuilder* b) {
  b->leaf_count = 0;
  b->leaf_key_bytes = 0;
  b->last_key_offset = 0;
  b->last_key_length = 0;
}

// Writes the open leaf onto its page.
void leaf_write(IndexBuilder* b, uint32_t next, bool run_continues) {
  const BtreeIndex* index = b->index;
  uint8_t* d = b->leaf.data();
  b->leaf.mark_changed();
  uint16_t own = btree_flags(d) & BTREE_OWN_BIT;
  uint32_t number = btree_get32(d);
  std::memset(d, 0, index->page_size);
  btree_put32(d, number);
  btree_put16(d + 4, BTREE_PAGE_TYPE | BTREE_LEAF | own | (run_continues ? BTREE_RUN_CONTINUES : 0));
  const uint32_t n = b->leaf_count;
  const uint32_t end = btree_key_end(index);
  const uint32_t heap = end - b->leaf_key_bytes;
  btree_put16(d + 6, n);
  btree_put16(d + 8, heap);
  btree_put32(d + 10, b->leaf_prev);
  btree_put32(d + 14, next);
  btree_put16(d + 18, btree_table_field(index->table_id));
  std::memcpy(btree_key_base(d) + heap, b->leaf_keys.get(), b->leaf_key_bytes);
  BtreeEntryWord w;
  w.index_id = index->index_id;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* e = btree_entry(d, i);
    std::memcpy(e, b->leaf_rows.get() + 5 * i, 5);
    w.key_offset = heap + b->leaf_offsets[i];
    btree_entry_pack(e, index->wide, w);
  }
  w.key_offset = end;
  btree_entry_pack(btree_entry(d, n), index->wide, w);
}

PageWriteGuard new_leaf_page(IndexBuilder* b) {
  PageWriteGuard g = dbf_new_page(b->index->database, b->index->root);
  if (g) {
    g.mark_changed();
    ++b->pages_made;
  }
  return g;
}

// Compares this row's key with the previous row's in full: true when equal.
bool keys_equal(IndexBuilder* b, const IndexSearchKey* key, const IndexSearchKey* prev, ExprNode* const* values) {
  const BtreeIndex* index = b->index;
  // (Two keys that disagree on whether their last column is complete may still be equal
  // under the collation, e.g. one with trailing blanks: they go to the values.)
  uint32_t open = 0;
  int r = ikey_compare(index, key->key, key->length, prev->key, prev->length, index->prefix_columns, &open);
  if (r == BTREE_CORRUPT || !(r & IDXPOS_EQUAL)) return false;
  const bool conclusive = b->whole_prefix && (r & IDXPOS_COMPLETE);
  if (conclusive) return true;
  if (b->previous_values == nullptr) return false;
  uint32_t first = (r & IDXPOS_COMPLETE) ? index->prefix_columns : open;
  for (uint32_t c = first; c < index->key_columns; ++c) {
    ExprNode* a = values[c];
    ExprNode* p = b->previous_values[c];
    const bool an = a == nullptr || (a->flags & EXPR_NULL);
    const bool pn = p == nullptr || (p->flags & EXPR_NULL);
    if (an || pn) {
      if (an != pn) return false;
      continue;
    }
    if (index->columns[c].type->compare(&a->value, &p->value) != TYPE_CMP_EQUAL) return false;
  }
  return true;
}

}  // namespace

uint32_t btree_referenced_key_status(const BtreeIndex* index, ExprNode* const* values) {
  const BtreeIndex* ref = index->referenced;
  if (ref == nullptr || ref->root == 0) return ERR_FK_NO_PARENT;
  if (ref->trie != nullptr) {
    // A referenced index of the bit-trie form is read in its own form.
    if (trie_ready_root(ref->trie) != 1) return uint32_t(BTREE_CORRUPT);
    const int e = trie_key_exists(ref->trie, values, index->key_columns);
    if (e == BTREE_CORRUPT) return uint32_t(BTREE_CORRUPT);
    return e == 1 ? ERR_SUCCESS : ERR_FK_NO_PARENT;
  }
  IndexSearchKey key;
  ikey_init_from_values(&key, ref, values, index->key_columns, false);
  IndexSearchPos pos;
  pos.target = BtreeRowId{0, 0};
  int r = btree_search(ref, &key, &pos);
  pos.leaf.release();
  if (r == BTREE_CORRUPT) return uint32_t(BTREE_CORRUPT);
  return (r & IDXPOS_KEY_EQUAL) ? ERR_SUCCESS : ERR_FK_NO_PARENT;
}

int btree_build_init(IndexBuilder* b, BtreeIndex* index) {
  b->index = index;
  b->whole_prefix = index->prefix_columns == index->key_columns;
  b->slot = btree_internal_slot(index);
  b->capacity = (index->page_size - 32) / (b->slot + BTREE_INTERNAL_ENTRY);
  const uint32_t max_entries = (index->page_size - BTREE_HEADER_SIZE) / BTREE_LEAF_ENTRY + 1;
  b->leaf_rows.reset(new uint8_t[5 * max_entries]);
  b->leaf_offsets.reset(new uint32_t[max_entries]);
  b->leaf_keys.reset(new uint8_t[index->page_size]);
  leaf_reset(b);
  ikey_clear(&b->keys[0]);
  ikey_clear(&b->keys[1]);
  if (index->root == 0 || index->old_format || b->capacity < 3 || !btree_layout_fits(index->wide, index->page_size))
    return btree_report_corrupt(index, index->root);
  PageReadGuard root = page_cache()->fix_read_linked(index->database, index->root);
  if (!root || !btree_page_sound(root.data(), index->page_size, index->wide) || !btree_is_leaf(root.data()) ||
      !(btree_flags(root.data()) & BTREE_ROOT) || btree_count(root.data()) != 0)
    return btree_report_corrupt(index, index->root);
  return 1;
}

int btree_build_add_row(IndexBuilder* b, ExprNode* const* values, BtreeRowId row) {
  BtreeIndex* index = b->index;
  IndexSearchKey* key = &b->keys[b->current];
  IndexSearchKey* prev = &b->keys[b->current ^ 1];
  ikey_init_from_values(key, index, values, index->key_columns, false);
  const bool complete = (key->flags & IKEY_INCOMPLETE) == 0;
  if (!complete && (index->index_flags & IDX_DUPLICATES) == 0) return ERR_NULL_KEY_REFUSED;
  bool shared = false;
  if (b->have_previous && keys_equal(b, key, prev, values)) {
    if (index->index_flags & IDX_PRIMARY_KEY) return ERR_DUPLICATE_KEY;
    if (index->unique && complete) return ERR_DUPLICATE_UNIQUE;
    shared = true;
  } else if (b->have_previous && !index->key_sharing && key->length == prev->length &&
             std::memcmp(key->area, prev->area, key->length) == 0) {
    // Without the key-sharing feature a leaf shares equal stored bytes (as an insertion
    // does), also of keys that differ beyond them.
    shared = true;
    if ((index->index_flags & IDX_FOREIGN_KEY) && complete) {
      uint32_t st = btree_referenced_key_status(index, values);
      if (st == uint32_t(BTREE_CORRUPT)) return BTREE_CORRUPT;
      if (st != ERR_SUCCESS) return int(st);
    }
  } else if ((index->index_flags & IDX_FOREIGN_KEY) && complete) {
    uint32_t st = btree_referenced_key_status(index, values);
    if (st == uint32_t(BTREE_CORRUPT)) return BTREE_CORRUPT;
    if (st != ERR_SUCCESS) return int(st);
  }
  const uint32_t len = key->length;
  const uint32_t end = btree_key_end(index);
  if (len > end) return btree_report_corrupt(index, index->root);
  // Room in the open leaf for one more entry (and its key when not shared).
  if (!b->leaf) {
    b->leaf = new_leaf_page(b);
    if (!b->leaf) return BTREE_CORRUPT;
    b->leaf_prev = 0;
  }
  uint32_t key_bytes = b->leaf_key_bytes + (shared && b->leaf_count > 0 ? 0 : len);
  if (end - std::min(end, key_bytes) < BTREE_LEAF_ENTRY * (b->leaf_count + 2) || key_bytes > end) {
    if (b->leaf_count == 0) return btree_report_corrupt(index, b->leaf.page());
    PageWriteGuard next = new_leaf_page(b);
    if (!next) return BTREE_CORRUPT;
    Separator sep;
    sep.row = b->previous_row;
    sep.index_id = index->index_id;
    sep.length = std::min<uint32_t>(b->last_key_length, sizeof sep.key);
    std::memcpy(sep.key, b->leaf_keys.get() + b->last_key_offset, sep.length);
    leaf_write(b, next.page(), shared);
    const uint32_t closed = b->leaf.page();
    b->leaf.release();
    int r = enter_closed(b, 0, closed, sep, next.page());
    b->leaf = std::move(next);
    b->leaf_prev = closed;
    leaf_reset(b);
    if (r != 1) return r;
  }
  // Append the entry.
  const uint32_t i = b->leaf_count;
  uint8_t* r5 = b->leaf_rows.get() + 5 * i;
  btree_put32(r5, row.page);
  r5[4] = row.slot;
  if (shared && i > 0) {
    b->leaf_offsets[i] = b->last_key_offset;
  } else {
    b->last_key_offset = b->leaf_key_bytes;
    b->last_key_length = len;
    std::memcpy(b->leaf_keys.get() + b->leaf_key_bytes, key->area, len);
    b->leaf_key_bytes += len;
    b->leaf_offsets[i] = b->last_key_offset;
  }
  b->leaf_count = i + 1;
  b->previous_row = row;
  b->previous_values = values;
  b->have_previous = true;
  b->current ^= 1;
  ++b->rows;
  index->leaf_insertions.fetch_add(1, std::memory_order_relaxed);
  index->changes.fetch_add(1, std::memory_order_relaxed);
  return ERR_SUCCESS;
}

int btree_build_finish(IndexBuilder* b) {
  BtreeIndex* index = b->index;
  if (!b->leaf) return 1;  // no row: the empty root leaf stays
  leaf_write(b, 0, false);
  if (b->levels.empty()) return finish_levels(b, std::move(b->leaf));
  b->leaf.release();
  PageWriteGuard top = std::move(b->levels.back().page);
  for (auto& lv : b->levels) lv.page.release();
  b->levels.clear();
  (void)index;
  return finish_levels(b, std::move(top));
}

int btree_build_from_rows(BtreeIndex* index, IndexRowSource* source) {
  IndexBuilder b;
  int r = btree_build_init(&b, index);
  if (r != 1) {
    source->close();
    return r;
  }
  int status = ERR_SUCCESS;
  for (;;) {
    BtreeRowId row;
    ExprNode* const* values = source->next(&row);
    if (values == nullptr) {
      // A source that failed ends early: the rows left out make no index.
      if (source->failure() != 0) status = int(source->failure());
      break;
    }
    status = btree_build_add_row(&b, values, row);
    if (status != ERR_SUCCESS) break;
    if (sched_yield(1) != 0) {
      status = ERR_INTERRUPTED;
      break;
    }
  }
  // The rows entered so far stay in the tree, also after a refusal.
  int f = btree_build_finish(&b);
  source->close();
  if (status == ERR_SUCCESS && f != 1) return BTREE_CORRUPT;
  return status;
}

// ---- reorganization ----

uint32_t btree_leaf_fit_count(const BtreeIndex* index, const uint8_t* left, const uint8_t* right) {
  const bool wide = index->wide;
  const uint32_t n = btree_count(right);
  int64_t free = btree_leaf_free_space(left);
  const bool continues = (btree_flags(left) & BTREE_RUN_CONTINUES) != 0 && btree_count(left) > 0;
  uint32_t first_offset = n > 0 ? btree_entry_key_offset(btree_entry(right, 0), wide) : 0;
  uint32_t t = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = btree_entry_key_offset(btree_entry(right, i), wide);
    int64_t cost = BTREE_LEAF_ENTRY;
    bool run_start = i == 0 || btree_entry_key_offset(btree_entry(right, i - 1), wide) != k;
    if (run_start && !(continues && k == first_offset)) {
      uint32_t j = i + 1;
      while (j < n && btree_entry_key_offset(btree_entry(right, j), wide) == k) ++j;
      cost += int64_t(btree_entry_key_offset(btree_entry(right, j), wide)) - k;
    }
    if (cost > free) break;
    free -= cost;
    t = i + 1;
  }
  return t;
}

void btree_leaf_append_entries(const BtreeIndex* index, PageWriteGuard* lg, PageWriteGuard* rg, uint32_t t) {
  if (t == 0) return;
  uint8_t* e = lg->data();
  uint8_t* h = rg->data();
  const bool wide = index->wide;
  const uint32_t end = btree_key_end(index);
  const uint32_t en = btree_count(e);
  const uint32_t hn = btree_count(h);
  const bool continues = (btree_flags(e) & BTREE_RUN_CONTINUES) != 0 && en > 0;
  lg->mark_changed();
  rg->mark_changed();
  if (index->handles != nullptr) index->handles->entries_split(index->database, rg->page(), lg->page(), hn, en, t);
  auto off = [&](uint32_t i) { return btree_entry_key_offset(btree_entry(h, i), wide); };
  const uint32_t first = off(0);
  // The key bytes that move: the runs of entries 0..t-1, less a first run that continues
  // the left page's last key.
  uint32_t skip_end = first;
  if (continues) {
    uint32_t j = 0;
    while (j < hn && off(j) == first) ++j;
    skip_end = off(j);
  }
  uint32_t moved_end = first;
  {
    uint32_t last = off(t - 1);
    uint32_t j = t;
    while (j < hn && off(j) == last) ++j;
    moved_end = off(j);
  }
  const uint32_t copy_from = std::min(std::max(skip_end, first), moved_end);
  const uint32_t bytes = moved_end - copy_from;
  // The left page's keys move down; the moved keys take the top of its heap.
  const uint32_t eheap = btree_heap_start(e);
  std::memmove(btree_key_base(e) + eheap - bytes, btree_key_base(e) + eheap, end - eheap);
  for (uint32_t i = 0; i < en; ++i)
    btree_entry_add_key_offset(btree_entry(e, i), wide, -int32_t(bytes));
  std::memcpy(btree_key_base(e) + end - bytes, btree_key_base(h) + copy_from, bytes);
  const uint32_t last_left = en > 0 ? btree_entry_key_offset(btree_entry(e, en - 1), wide) : 0;
  for (uint32_t i = 0; i < t; ++i) {
    uint8_t* to = btree_entry(e, en + i);
    std::memcpy(to, btree_entry(h, i), BTREE_LEAF_ENTRY);
    uint32_t k = off(i);
    if (continues && k < copy_from) btree_entry_set_key_offset(to, wide, last_left);
    else btree_entry_set_key_offset(to, wide, k - copy_from + end - bytes);
  }
  btree_entry_set_key_offset(btree_entry(e, en + t), wide, end);
  btree_put16(e + 6, en + t);
  btree_put16(e + 8, eheap - bytes);
  // The left page's last key continues into the right page when the run was cut.
  const bool cut = t < hn && off(t) == off(t - 1);
  uint16_t ef = btree_flags(e) & ~BTREE_RUN_CONTINUES;
  if (t == hn) ef |= btree_flags(h) & BTREE_RUN_CONTINUES;
  else if (cut) ef |= BTREE_RUN_CONTINUES;
  btree_put16(e + 4, ef);
  // The right page keeps entries t..n, its keys from entry t's offset up.
  const uint32_t new_heap = off(t);
  std::memmove(btree_entry(h, 0), btree_entry(h, t), size_t(BTREE_LEAF_ENTRY) * (hn - t + 1));
  btree_put16(h + 6, hn - t);
  btree_put16(h + 8, new_heap);
}

namespace {

// The old internal pages below the root, depth first, and the first leaf.
int collect_internal(const BtreeIndex* index, uint32_t page, uint32_t depth, std::vector<uint32_t>* pages,
                     uint32_t* first_leaf, bool is_root) {
  if (depth > 32) return btree_report_corrupt(index, page);
  PageReadGuard g = page_cache()->fix_read_linked(index->database, page);
  if (!g || !btree_page_sound(g.data(), index->page_size, index->wide) ||
      bool(btree_flags(g.data()) & BTREE_ROOT) != is_root)
    return btree_report_corrupt(index, page);
  if (btree_is_leaf(g.data())) {
    if (*first_leaf == 0) *first_leaf = page;
    return 2;
  }
  if (!is_root) pages->push_back(page);
  const uint32_t n = btree_count(g.data());
  std::vector<uint32_t> children(n + 1);
  for (uint32_t i = 0; i <= n; ++i) children[i] = btree_child_at(g.data(), i);
  g.release();
  for (uint32_t c : children) {
    if (c == 0 || c == page) return btree_report_corrupt(index, page);
    int r = collect_internal(index, c, depth + 1, pages, first_leaf, false);
    if (r == BTREE_CORRUPT) return r;
    if (r == 2) {
      // Children of one page are all leaves or all internal: the leaves are not walked.
      if (c == children[0]) break;
    }
  }
  return 1;
}

}  // namespace

int btree_reorganize(BtreeIndex* index) {
  if (index->root == 0) return 1;
  {
    PageReadGuard root = page_cache()->fix_read_linked(index->database, index->root);
    if (!root || !(btree_flags(root.data()) & BTREE_ROOT) ||
        !btree_page_sound(root.data(), index->page_size, index->wide))
      return btree_report_corrupt(index, index->root);
    if (btree_is_leaf(root.data())) return 1;
  }
  IndexBuilder b;
  b.index = index;
  b.slot = btree_internal_slot(index);
  b.capacity = (index->page_size - 32) / (b.slot + BTREE_INTERNAL_ENTRY);
  if (b.capacity < 3) return btree_report_corrupt(index, index->root);
  uint32_t first_leaf = 0;
  if (collect_internal(index, index->root, 0, &b.reuse, &first_leaf, true) == BTREE_CORRUPT) return BTREE_CORRUPT;
  if (first_leaf == 0) return btree_report_corrupt(index, index->root);
  auto fix_leaf = [&](uint32_t page) {
    PageWriteGuard g = build_fix_update_linked(index->database, page);
    if (g && (!btree_page_sound(g.data(), index->page_size, index->wide) || !btree_is_leaf(g.data()) ||
              (btree_flags(g.data()) & BTREE_ROOT)))
      g.release();
    return g;
  };
  PageWriteGuard e = fix_leaf(first_leaf);
  if (!e) return btree_report_corrupt(index, first_leaf);
  uint64_t guard = 0;
  for (;;) {
    const uint32_t next = btree_next_leaf(e.data());
    if (next == 0) break;
    if (++guard > (uint64_t(1) << 32)) return btree_report_corrupt(index, e.page());
    PageWriteGuard h = fix_leaf(next);
    if (!h || btree_prev_leaf(h.data()) != e.page()) return btree_report_corrupt(index, next);
    const uint32_t hn = btree_count(h.data());
    uint32_t t = btree_leaf_fit_count(index, e.data(), h.data());
    if (btree_count(e.data()) == 0) t = hn;  // an empty target takes everything it can
    if (t > 0) btree_leaf_append_entries(index, &e, &h, t);
    if (t == hn) {
      // The neighbour is emptied: the target takes its next link and it goes.
      const uint32_t after = btree_next_leaf(h.data());
      e.mark_changed();
      btree_put32(e.data() + 14, after);
      btree_put16(e.data() + 4, (btree_flags(e.data()) & ~BTREE_RUN_CONTINUES) |
                                    (btree_flags(h.data()) & BTREE_RUN_CONTINUES));
      if (after != 0) {
        PageWriteGuard a = build_fix_update_linked(index->database, after);
        if (!a || btree_prev_leaf(a.data()) != next) return btree_report_corrupt(index, after);
        a.mark_changed();
        btree_put32(a.data() + 10, e.page());
      }
      build_free_index_page(index, std::move(h), e.page(), after);
      continue;
    }
    // The target is complete: it enters the lowest new level and the neighbour follows.
    Separator sep;
    if (!leaf_last_separator(index, e.data(), &sep)) return btree_report_corrupt(index, e.page());
    const uint32_t done = e.page();
    e.release();
    int r = enter_closed(&b, 0, done, sep, h.page());
    if (r != 1) return r;
    e = std::move(h);
  }
  int r = 1;
  if (b.levels.empty()) {
    r = finish_levels(&b, std::move(e));
  } else {
    e.release();
    PageWriteGuard top = std::move(b.levels.back().page);
    for (auto& lv : b.levels) lv.page.release();
    b.levels.clear();
    r = finish_levels(&b, std::move(top));
  }
  // Old internal pages not reused go.
  while (b.reuse_next < b.reuse.size()) {
    uint32_t p = b.reuse[b.reuse_next++];
    PageWriteGuard g = page_cache()->fix_update(index->database, p);
    if (g) build_free_index_page(index, std::move(g), 0, 0);
  }
  return r;
}
