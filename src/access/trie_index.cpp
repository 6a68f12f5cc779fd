// Bit-trie indexes over several pages. The node array of a page is handled two ways: the
// single-entry changes of a leaf (trie_node_insert, trie_entry_remove), and for page-wide
// changes (splits, a child's page key dropped, the build's appends) through the list of
// first differing bits between neighbouring entries, from which the pre-order array is
// rebuilt: the node of a range is at its smallest bit.
#include "access/trie_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "access/btree_build.h"
#include "access/btree_entry.h"
#include "access/index_flags.h"
#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "runtime/error_codes.h"
#include "runtime/service_unavailable.h"
#include "runtime/task_wait.h"

namespace {


uint32_t page_size(const TrieIndex* t) { return t->def->page_size; }

int corrupt(const TrieIndex* t, uint32_t page) { return btree_report_corrupt(t->def, page); }

bool is_trie_page(const TrieIndex* t, const uint8_t* d) {
  return trie_page_sound(d, page_size(t)) && btree_get16(d + 18) == btree_table_field(t->def->table_id);
}

bool is_leaf(const uint8_t* d) { return (btree_flags(d) & BTREE_LEAF) != 0; }

uint32_t child_at(const uint8_t* d, uint32_t i) { return btree_get32(d + TRIE_HEADER_SIZE + TRIE_INTERNAL_ENTRY * i); }

// A page named by a link read from a page, fixed for update only when the link is sound
// (inside its file, not freed, holding the page asked for): a damaged link gives no page
// instead of stopping the server.
PageWriteGuard fix_update_linked(uint8_t database, uint32_t page) {
  return page_cache()->fix_update_linked(database, page);
}

// ---- the bits between neighbouring entries ----

uint32_t decode_walk(const uint8_t* page, uint32_t base, uint32_t j, uint32_t s, uint32_t first, uint32_t parent,
                     uint32_t* bits) {
  if (s < 2) return j;
  const uint32_t abs = parent + btree_get16(page + base + 4 * j);
  const uint32_t l = btree_get16(page + base + 4 * j + 2);
  bits[first + l - 1] = abs;
  uint32_t k = decode_walk(page, base, j + 1, l, first, abs, bits);
  return decode_walk(page, base, k, s - l, first + l, abs, bits);
}

// The first differing bit between entries i and i + 1, for every i (n - 1 of them). The
// page's nodes must have passed trie_check_nodes.
void decode_bits(const uint8_t* page, std::vector<uint32_t>* bits) {
  const uint32_t n = trie_count(page);
  bits->assign(n > 0 ? n - 1 : 0, 0);
  if (n < 2) return;
  const uint32_t base = trie_key_offset(page) - TRIE_NODE_SIZE * (n - 1);
  decode_walk(page, base, 0, n, 0, 0, bits->data());
}

void encode_range(const uint32_t* bits, uint32_t lo, uint32_t hi, uint32_t parent, uint8_t** out) {
  if (hi - lo < 2) return;
  uint32_t m = lo;
  for (uint32_t i = lo + 1; i + 1 < hi; ++i)
    if (bits[i] < bits[m]) m = i;
  btree_put16(*out, bits[m] - parent);
  btree_put16(*out + 2, m + 1 - lo);
  *out += TRIE_NODE_SIZE;
  encode_range(bits, lo, m + 1, bits[m], out);
  encode_range(bits, m + 1, hi, bits[m], out);
}

// Writes the node array of n entries from their neighbouring bits, ending at the page-key
// offset; the count is set to n.
void encode_bits(uint8_t* page, const uint32_t* bits, uint32_t n) {
  btree_put16(page + 6, n);
  if (n < 2) return;
  uint8_t* out = page + trie_key_offset(page) - TRIE_NODE_SIZE * (n - 1);
  encode_range(bits, 0, n, 0, &out);
}

// ---- keys of entries ----

// The key of a leaf entry's row, or of a child's page key; pages the caller holds for
// update are read from its own fixes.
class EntryKeys final : public TrieKeySource {
 public:
  explicit EntryKeys(TrieIndex* t) : t_(t) {}
  void hold(uint32_t page, const uint8_t* data) {
    if (held_count_ < 4) held_[held_count_++] = {page, data};
  }
  int entry_key(const uint8_t* page, uint32_t i, uint8_t* buffer, uint32_t capacity) override {
    if (is_leaf(page)) {
      uint32_t part = 0;
      return row_key(trie_leaf_row(page, i), buffer, capacity, &part);
    }
    return child_page_key(child_at(page, i), buffer, capacity);
  }
  int row_key(BtreeRowId row, uint8_t* buffer, uint32_t capacity, uint32_t* part) {
    if (t_->rows == nullptr) {
      corrupt(t_, 0);
      return -1;
    }
    t_->row_reads.fetch_add(1, std::memory_order_relaxed);
    int n = t_->rows->row_key(t_, row, buffer, capacity, part);
    if (n > int(capacity)) n = int(capacity);
    return n;
  }
  int child_page_key(uint32_t child, uint8_t* buffer, uint32_t capacity) {
    for (uint32_t h = 0; h < held_count_; ++h)
      if (held_[h].page == child) return page_key(held_[h].data, buffer, capacity);
    PageReadGuard g = page_cache()->fix_read_linked(t_->def->database, child);
    if (!g || !is_trie_page(t_, g.data())) {
      corrupt(t_, child);
      return -1;
    }
    return page_key(g.data(), buffer, capacity);
  }
  int page_key(const uint8_t* d, uint8_t* buffer, uint32_t capacity) {
    const uint32_t k = trie_key_offset(d);
    const uint32_t n = std::min(page_size(t_) - k, capacity);
    std::memcpy(buffer, d + k, n);
    return int(n);
  }

 private:
  struct Held {
    uint32_t page;
    const uint8_t* data;
  };
  TrieIndex* t_;
  Held held_[4] = {};
  uint32_t held_count_ = 0;
};

// The first 0 bit of a key read against the all-1 empty key.
uint32_t bit_against_empty(const uint8_t* key, uint32_t length) {
  uint32_t bit = 0;
  trie_first_diff_bit(key, length, nullptr, 0, &bit);
  return bit;
}

uint32_t row_word(BtreeRowId row) { return row.page & 0x0fffffffu; }

void write_leaf_entry(uint8_t* e, BtreeRowId row) {
  btree_put32(e, row_word(row));
  e[4] = row.slot;
}

void set_next_first(uint8_t* page, BtreeRowId row, bool present) {
  const uint32_t top = btree_get32(page + 20) & 0xf0000000u;
  btree_put32(page + 20, top | (present ? row_word(row) : 0));
  page[24] = present ? row.slot : 0;
}

BtreeRowId next_first(const uint8_t* page) {
  return BtreeRowId{btree_get32(page + 20), page[24]};
}

// Sets the page-key area to `length` bytes of `key` (a last byte of 0xFF first, so a
// shorter key reads as padded); the node array moves with it. `length` 0: no page key.
void set_page_key(uint8_t* page, uint32_t psize, const uint8_t* key, uint32_t key_length, uint32_t length) {
  const uint32_t n = trie_count(page);
  const uint32_t nodes = TRIE_NODE_SIZE * (n > 0 ? n - 1 : 0);
  const uint32_t old_k = trie_key_offset(page);
  const uint32_t new_k = psize - length;
  std::memmove(page + new_k - nodes, page + old_k - nodes, nodes);
  btree_put16(page + 8, new_k);
  if (length > 0) {
    page[psize - 1] = 0xFF;
    std::memcpy(page + new_k, key, std::min(key_length, length));
  }
}

void free_trie_page(TrieIndex* t, PageWriteGuard page) {
  const uint32_t number = page.page();
  dbf_free_page(db_file_of_page(t->def->database, number), std::move(page));
}

bool root_sound(TrieIndex* t, const uint8_t* d) {
  return is_trie_page(t, d) && (btree_flags(d) & BTREE_ROOT) && trie_check_nodes(d, page_size(t)) == 1;
}

bool child_sound(TrieIndex* t, const uint8_t* d) {
  return is_trie_page(t, d) && !(btree_flags(d) & BTREE_ROOT) && trie_check_nodes(d, page_size(t)) == 1;
}

// The position of the child for a key on an internal page.
int internal_position(TrieIndex* t, EntryKeys* keys, const uint8_t* d, const uint8_t* key, uint32_t length,
                      uint32_t* position) {
  TriePagePos pos;
  if (trie_page_search(d, page_size(t), key, length, keys, &pos) != 1) return 0;
  const uint32_t n = trie_count(d);
  if (n == 0) return 0;
  *position = std::min(pos.position, n - 1);
  return 1;
}

// ---- leaf insertion ----

int leaf_insert(TrieIndex* t, EntryKeys* keys, PageWriteGuard* leaf, const TrieSearchKey* key, BtreeRowId row) {
  uint8_t* d = leaf->data();
  const uint32_t psize = page_size(t);
  if ((row.page & 0xf0000000u) != (btree_get32(d + 20) & 0xf0000000u)) return corrupt(t, leaf->page());
  TriePagePos pos;
  if (trie_page_search(d, psize, key->bytes, key->length, keys, &pos) != 1) return corrupt(t, leaf->page());
  const uint32_t n = trie_count(d);
  if (n > 0 && pos.bit >= 8u * key->length) return 0;  // the entry is there
  leaf->mark_changed();
  if (t->def->handles != nullptr)
    t->def->handles->entry_inserted(t->def->database, leaf->page(), n, n == 0 ? 0 : pos.position);
  uint8_t entry[TRIE_LEAF_ENTRY];
  write_leaf_entry(entry, row);
  const uint32_t at = n == 0 ? 0 : trie_node_insert(d, pos, entry);
  if (n == 0) {
    std::memcpy(d + TRIE_HEADER_SIZE, entry, TRIE_LEAF_ENTRY);
    btree_put16(d + 6, 1);
  }
  t->leaf_insertions.fetch_add(1, std::memory_order_relaxed);
  t->def->changes.fetch_add(1, std::memory_order_relaxed);
  const uint32_t part_bits = 8u * key->key_part;
  std::vector<uint32_t> bits;
  decode_bits(d, &bits);
  if (at > 0) trie_leaf_set_same_as_next(d, at - 1, bits[at - 1] >= part_bits);
  if (at + 1 < n + 1) trie_leaf_set_same_as_next(d, at, bits[at] >= part_bits);
  uint8_t other[TRIE_KEY_BYTES];
  if (at == n) {
    // The last entry: against the next leaf's first row.
    bool same = false;
    if (btree_get32(d + 14) != 0) {
      uint32_t part = 0;
      int l = keys->row_key(next_first(d), other, sizeof other, &part);
      if (l < 0) return BTREE_CORRUPT;
      uint32_t bit = 0;
      trie_first_diff_bit(key->bytes, key->length, other, uint32_t(l), &bit);
      same = bit >= part_bits;
    }
    trie_leaf_set_same_as_next(d, at, same);
  }
  const uint32_t prev = btree_get32(d + 10);
  if (at == 0 && prev != 0) {
    PageWriteGuard p = fix_update_linked(t->def->database, prev);
    if (!p || !child_sound(t, p.data()) || !is_leaf(p.data()) || btree_get32(p.data() + 14) != leaf->page())
      return corrupt(t, prev);
    p.mark_changed();
    uint8_t* pd = p.data();
    const uint32_t pn = trie_count(pd);
    set_next_first(pd, row, true);
    if (pn > 0) {
      uint32_t part = 0;
      int l = keys->row_key(trie_leaf_row(pd, pn - 1), other, sizeof other, &part);
      if (l < 0) return BTREE_CORRUPT;
      uint32_t bit = 0;
      trie_first_diff_bit(key->bytes, key->length, other, uint32_t(l), &bit);
      trie_leaf_set_same_as_next(pd, pn - 1, bit >= part_bits);
    }
  }
  return 1;
}

// ---- splits ----

// The boundary of a leaf split near m: a subtree boundary of the page's trie (the split
// bit is then a node's bit, so the page key can stop there).
uint32_t split_point(const std::vector<uint32_t>& bits, uint32_t n, uint32_t m, uint32_t* bit) {
  uint32_t lo = 0, hi = n;
  uint32_t best = std::clamp<uint32_t>(m, 1, n - 1);
  *bit = bits[best - 1];
  while (hi - lo >= 2) {
    uint32_t i = lo;
    for (uint32_t k = lo + 1; k + 1 < hi; ++k)
      if (bits[k] < bits[i]) i = k;
    const uint32_t boundary = i + 1;
    best = boundary;
    *bit = bits[i];
    if ((boundary > m ? boundary - m : m - boundary) <= 3) break;
    if (m < boundary) hi = boundary;
    else lo = boundary;
  }
  return best;
}

// The root's content moves to a new page, which becomes the root's only child.
int trie_split_root(TrieIndex* t, PageWriteGuard* root) {
  PageWriteGuard c = dbf_new_page(t->def->database, root->page());
  if (!c) return BTREE_CORRUPT;
  c.mark_changed();
  root->mark_changed();
  if (t->def->handles != nullptr)
    t->def->handles->page_moved(t->def->database, root->page(), c.page(), trie_count(root->data()));
  const uint32_t psize = page_size(t);
  uint8_t* cd = c.data();
  const uint32_t number = btree_get32(cd);
  const uint16_t own = btree_flags(cd) & BTREE_OWN_BIT;
  std::memcpy(cd, root->data(), psize);
  btree_put32(cd, number);
  btree_put16(cd + 4, (btree_flags(cd) & ~(BTREE_OWN_BIT | BTREE_ROOT)) | own);
  uint8_t* rd = root->data();
  const uint32_t top = btree_get32(rd + 20) & 0xf0000000u;
  trie_page_format(rd, psize, BTREE_ROOT, t->def->table_id, top >> 28);
  btree_put32(rd + TRIE_HEADER_SIZE, c.page());
  btree_put16(rd + 6, 1);
  return 1;
}

// Splits the full page W (child pp of `parent`): a new page M on its left takes W's
// leading entries and enters the parent before it.
int trie_split_page(TrieIndex* t, PageWriteGuard* parent, uint32_t pp, PageWriteGuard* wg, bool leftmost, bool rightmost) {
  const uint32_t psize = page_size(t);
  uint8_t* w = wg->data();
  const bool leaf = is_leaf(w);
  const uint32_t n = trie_count(w);
  const uint32_t es = leaf ? TRIE_LEAF_ENTRY : TRIE_INTERNAL_ENTRY;
  if (n < 2) return corrupt(t, wg->page());
  std::vector<uint32_t> bits;
  decode_bits(w, &bits);
  EntryKeys keys(t);
  uint32_t m;
  uint32_t key_length = 0;
  uint8_t mkey[TRIE_KEY_BYTES];
  int mkey_length = 0;
  if (leaf) {
    m = (rightmost && !leftmost) ? n - 1 : (leftmost && !rightmost) ? 1 : n / 2;
    uint32_t bit = 0;
    for (int tries = 0;; ++tries) {
      m = split_point(bits, n, std::clamp<uint32_t>(m, 1, n - 1), &bit);
      key_length = bit / 8 + 1;
      key_length += key_length & 1;
      const uint64_t need = key_length + uint64_t(m) * (es + TRIE_NODE_SIZE);
      const uint64_t room = psize - es - TRIE_HEADER_SIZE;
      if (need <= room || m <= 1 || tries > 64) break;
      m -= uint32_t(std::max<uint64_t>(4, (need - room) / (es + TRIE_NODE_SIZE)));
      if (int64_t(m) < 1) m = 1;
    }
    uint32_t part = 0;
    mkey_length = keys.row_key(trie_leaf_row(w, m - 1), mkey, sizeof mkey, &part);
    if (mkey_length < 0) return BTREE_CORRUPT;
  } else {
    m = n / 2;
    if (rightmost && !leftmost) {
      const uint32_t k = (psize < 2048 ? psize / 4 : 512) / 8;
      if (k < n / 2) m = n - k;
    } else if (leftmost && !rightmost) {
      m = 1;
    }
    m = std::clamp<uint32_t>(m, 1, n - 1);
    mkey_length = keys.child_page_key(child_at(w, m - 1), mkey, sizeof mkey);
    if (mkey_length < 0) return BTREE_CORRUPT;
    key_length = uint32_t(mkey_length);
  }
  PageWriteGuard mg = dbf_new_page(t->def->database, t->def->root);
  if (!mg) return BTREE_CORRUPT;
  mg.mark_changed();
  wg->mark_changed();
  parent->mark_changed();
  uint8_t* md = mg.data();
  if (leaf && t->def->handles != nullptr)
    t->def->handles->entries_split(t->def->database, wg->page(), mg.page(), n, 0, m);
  trie_page_format(md, psize, leaf ? BTREE_LEAF : 0, t->def->table_id, btree_get32(w + 20) >> 28);
  set_page_key(md, psize, mkey, uint32_t(mkey_length), key_length);
  // Entries 0..m-1 to M, the rest down in W; both node arrays rebuilt from their bits.
  std::memcpy(md + TRIE_HEADER_SIZE, w + TRIE_HEADER_SIZE, size_t(es) * m);
  encode_bits(md, bits.data(), m);
  std::memmove(w + TRIE_HEADER_SIZE, w + TRIE_HEADER_SIZE + es * m, size_t(es) * (n - m));
  std::memset(w + TRIE_HEADER_SIZE + es * (n - m), 0, size_t(es) * m);
  encode_bits(w, bits.data() + m, n - m);
  if (leaf) {
    const uint32_t prev = btree_get32(w + 10);
    btree_put32(md + 10, prev);
    btree_put32(md + 14, wg->page());
    set_next_first(md, trie_leaf_row(w, 0), true);
    btree_put32(w + 10, mg.page());
    if (prev != 0) {
      PageWriteGuard p = fix_update_linked(t->def->database, prev);
      if (!p || !is_trie_page(t, p.data()) || btree_get32(p.data() + 14) != wg->page()) return corrupt(t, prev);
      p.mark_changed();
      btree_put32(p.data() + 14, mg.page());
    }
  }
  // M enters the parent before W.
  EntryKeys pkeys(t);
  pkeys.hold(mg.page(), md);
  pkeys.hold(wg->page(), w);
  uint8_t* pd = parent->data();
  TriePagePos pos;
  const uint32_t k = trie_key_offset(md);
  if (trie_page_search(pd, psize, md + k, psize - k, &pkeys, &pos) != 1 || !trie_page_has_room(pd))
    return corrupt(t, parent->page());
  uint8_t entry[TRIE_INTERNAL_ENTRY];
  btree_put32(entry, mg.page());
  const uint32_t at = trie_node_insert(pd, pos, entry);
  if (at != pp) return corrupt(t, parent->page());
  return 1;
}

}  // namespace

int trie_init_root(TrieIndex* t) {
  if (t->def->root == 0) return corrupt(t, 0);
  PageWriteGuard g = page_cache()->fix_update_linked(t->def->database, t->def->root);
  if (!g) return corrupt(t, t->def->root);
  const uint8_t* d = g.data();
  if ((btree_flags(d) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE || !(btree_flags(d) & BTREE_ROOT) ||
      btree_count(d) != 0)
    return corrupt(t, t->def->root);
  g.mark_changed();
  trie_page_format(g.data(), page_size(t), BTREE_ROOT | BTREE_LEAF, t->def->table_id, t->dbspace);
  return 1;
}

namespace {

// An empty root as btree_create_root (or istore_reset) leaves it: no entries, a root leaf
// of the index's table, not of this form.
bool fresh_btree_root(const TrieIndex* t, const uint8_t* d) {
  return (btree_flags(d) & (BTREE_TYPE_MASK | BTREE_ROOT | BTREE_LEAF | TRIE_PAGE)) ==
             (BTREE_PAGE_TYPE | BTREE_ROOT | BTREE_LEAF) &&
         btree_count(d) == 0 && btree_get16(d + 18) == btree_table_field(t->def->table_id);
}

}  // namespace

int trie_ready_root(TrieIndex* t) {
  if (t->root_ready.load(std::memory_order_acquire)) return 1;
  if (t->def->root == 0) return corrupt(t, 0);
  PageWriteGuard g = page_cache()->fix_update_linked(t->def->database, t->def->root);
  if (!g) return corrupt(t, t->def->root);
  if (!root_sound(t, g.data())) {
    if (!fresh_btree_root(t, g.data())) return corrupt(t, t->def->root);
    g.mark_changed();
    trie_page_format(g.data(), page_size(t), BTREE_ROOT | BTREE_LEAF, t->def->table_id, t->dbspace);
  }
  t->root_ready.store(true, std::memory_order_release);
  return 1;
}

int trie_reset(TrieIndex* t, bool drop_root) {
  BtreeIndex* def = t->def;
  def->changes.fetch_add(1, std::memory_order_relaxed);
  if (def->root == 0) return 1;
  PageWriteGuard root = page_cache()->fix_update_linked(def->database, def->root);
  if (!root || !(root_sound(t, root.data()) || fresh_btree_root(t, root.data()))) return corrupt(t, def->root);
  // Holding the root for update keeps searches and writers out until the tree is one
  // page again.
  def->shape_changes.fetch_add(1, std::memory_order_acq_rel);
  std::vector<uint32_t> pending;
  auto push_children = [&](const uint8_t* d) {
    if (is_leaf(d) || !(btree_flags(d) & TRIE_PAGE)) return;
    for (uint32_t i = 0; i < trie_count(d); ++i) pending.push_back(child_at(d, i));
  };
  push_children(root.data());
  // Every page is freed once: a damaged link back into the tree, or out of it, meets a
  // page that is no longer a page of the tree and is reported.
  uint64_t freed = 0;
  while (!pending.empty()) {
    const uint32_t number = pending.back();
    pending.pop_back();
    if (number == 0 || number == def->root || ++freed > (uint64_t{1} << 28)) return corrupt(t, number);
    PageWriteGuard page = fix_update_linked(def->database, number);
    if (!page || btree_get32(page.data()) != number || !child_sound(t, page.data())) return corrupt(t, number);
    push_children(page.data());
    if (def->handles != nullptr) def->handles->page_gone(def->database, number, 0, 0);
    free_trie_page(t, std::move(page));
  }
  if (def->handles != nullptr) def->handles->page_gone(def->database, def->root, 0, 0);
  if (drop_root) {
    free_trie_page(t, std::move(root));
    def->root = 0;
    t->root_ready.store(false, std::memory_order_release);
    return 1;
  }
  root.mark_changed();
  trie_page_format(root.data(), page_size(t), BTREE_ROOT | BTREE_LEAF, def->table_id, t->dbspace);
  t->root_ready.store(true, std::memory_order_release);
  return 1;
}

int trie_search(TrieIndex* t, const TrieSearchKey* key, TrieSearchResult* r) {
  t->searches.fetch_add(1, std::memory_order_relaxed);
  r->leaf.release();
  r->position = 0;
  r->bit = 0;
  r->code = TRIE_NOT_FOUND;
  PageReadGuard g = page_cache()->fix_read_linked(t->def->database, t->def->root);
  if (!g || !root_sound(t, g.data())) return corrupt(t, t->def->root);
  EntryKeys keys(t);
  for (uint32_t depth = 0;; ++depth) {
    const uint8_t* d = g.data();
    if (trie_count(d) == 0) {
      if (!is_leaf(d)) return corrupt(t, g.page());
      r->leaf = std::move(g);
      return 1;
    }
    if (is_leaf(d)) {
      TriePagePos pos;
      if (trie_page_search(d, page_size(t), key->bytes, key->length, &keys, &pos) != 1) return corrupt(t, g.page());
      r->position = pos.position;
      r->bit = pos.bit;
      if (pos.bit >= 8u * key->length) r->code = TRIE_FOUND_EXACT;
      else if (pos.bit < 8u * key->key_part) r->code = TRIE_NOT_FOUND;
      else r->code = TRIE_FOUND_KEY;
      // An entry of the key lies at the position only when it sorts after the key.
      if (r->code != TRIE_NOT_FOUND && pos.key_has_one && r->code != TRIE_FOUND_EXACT) {
        // The key sorts after the candidate: the entry at the position is another one.
        r->code = TRIE_NOT_FOUND;
      }
      r->leaf = std::move(g);
      return 1;
    }
    uint32_t p = 0;
    if (internal_position(t, &keys, d, key->bytes, key->length, &p) != 1 || depth > TRIE_MAX_DEPTH)
      return corrupt(t, g.page());
    const uint32_t child = child_at(d, p);
    PageReadGuard c = page_cache()->fix_read_linked(t->def->database, child);
    if (!c || !child_sound(t, c.data())) return corrupt(t, child);
    g = std::move(c);
  }
}

namespace {

// The row after position i of a fixed leaf: the next entry, the next leaf's first row (kept
// in the leaf's header), or none (*end).
BtreeRowId row_after(const uint8_t* leaf, uint32_t i, bool* end) {
  *end = false;
  if (i + 1 < trie_count(leaf)) return trie_leaf_row(leaf, i + 1);
  if (btree_get32(leaf + 14) != 0) return BtreeRowId{btree_get32(leaf + 20), leaf[24]};
  *end = true;
  return BtreeRowId{0, 0};
}

}  // namespace

int trie_insert(TrieIndex* t, const TrieSearchKey* key, BtreeRowId row, TrieChangeGate* gate) {
  if (t->def->root == 0) return corrupt(t, 0);
  for (int round = 0; round < 4 * int(TRIE_MAX_DEPTH); ++round) {
    PageWriteGuard cur = fix_update_linked(t->def->database, t->def->root);
    if (!cur || !root_sound(t, cur.data())) return corrupt(t, t->def->root);
    PageWriteGuard parent;
    uint32_t pp = 0;
    bool leftmost = true, rightmost = true;
    bool again = false;
    for (uint32_t depth = 0; !again; ++depth) {
      if (depth > TRIE_MAX_DEPTH) return corrupt(t, cur.page());
      uint8_t* d = cur.data();
      if (trie_page_has_room(d)) {
        EntryKeys keys(t);
        keys.hold(cur.page(), d);
        if (is_leaf(d)) {
          if (gate != nullptr) {
            // The entry the new one goes before: the one at its position.
            bool end = false;
            BtreeRowId next{0, 0};
            if (trie_count(d) == 0) {
              end = btree_get32(d + 14) == 0;
              if (!end) next = BtreeRowId{btree_get32(d + 20), d[24]};
            } else {
              TriePagePos pos;
              if (trie_page_search(d, page_size(t), key->bytes, key->length, &keys, &pos) != 1)
                return corrupt(t, cur.page());
              next = pos.position == 0 ? trie_leaf_row(d, 0) : row_after(d, pos.position - 1, &end);
            }
            if (!gate->pass(next, end)) return TRIE_GATE_WAIT;
          }
          return leaf_insert(t, &keys, &cur, key, row);
        }
        uint32_t p = 0;
        if (internal_position(t, &keys, d, key->bytes, key->length, &p) != 1) return corrupt(t, cur.page());
        leftmost = leftmost && p == 0;
        rightmost = rightmost && p + 1 == trie_count(d);
        const uint32_t child = child_at(d, p);
        PageWriteGuard next = fix_update_linked(t->def->database, child);
        if (!next || !child_sound(t, next.data())) return corrupt(t, child);
        parent = std::move(cur);
        pp = p;
        cur = std::move(next);
        continue;
      }
      t->def->shape_changes.fetch_add(1);
      int r = parent ? trie_split_page(t, &parent, pp, &cur, leftmost, rightmost) : trie_split_root(t, &cur);
      if (r != 1) return r;
      again = true;
    }
  }
  return corrupt(t, t->def->root);
}

int trie_lookup_row(TrieIndex* t, const TrieSearchKey* key, BtreeRowId* row) {
  TrieSearchResult r;
  if (trie_search(t, key, &r) != 1) return BTREE_CORRUPT;
  if (r.code == TRIE_NOT_FOUND || r.bit < 8u * key->key_part) return 0;
  // The first entry of the key may be the first of the next leaf.
  const uint8_t* d = r.leaf.data();
  if (r.position < trie_count(d)) {
    *row = trie_leaf_row(d, r.position);
    return 1;
  }
  return 0;
}

namespace {

struct PathStep {
  PageWriteGuard page;
  uint32_t position = 0;
};

// Entry i of a leaf goes: the same-as-next bits around it and the previous leaf's last
// bit and next-first row stay right.
int leaf_before_remove(TrieIndex* t, PageWriteGuard* leaf, uint32_t i) {
  uint8_t* d = leaf->data();
  const uint32_t n = trie_count(d);
  const bool removed_same = trie_leaf_same_as_next(d, i);
  if (i > 0) {
    if (!removed_same && trie_leaf_same_as_next(d, i - 1)) trie_leaf_set_same_as_next(d, i - 1, false);
    return 1;
  }
  const uint32_t prev = btree_get32(d + 10);
  if (prev == 0) return 1;
  PageWriteGuard p = fix_update_linked(t->def->database, prev);
  if (!p || !child_sound(t, p.data()) || btree_get32(p.data() + 14) != leaf->page()) return corrupt(t, prev);
  p.mark_changed();
  uint8_t* pd = p.data();
  const uint32_t pn = trie_count(pd);
  if (pn > 0 && !removed_same) trie_leaf_set_same_as_next(pd, pn - 1, false);
  if (n > 1) set_next_first(pd, trie_leaf_row(d, 1), true);
  return 1;
}

}  // namespace

int trie_remove(TrieIndex* t, const TrieSearchKey* key, BtreeRowId row, TrieChangeGate* gate) {
  if (t->def->root == 0) return corrupt(t, 0);
  const uint32_t psize = page_size(t);
  PageWriteGuard root = fix_update_linked(t->def->database, t->def->root);
  if (!root || !root_sound(t, root.data())) return corrupt(t, t->def->root);
  // A root with a single entry: a leaf loses it, an internal root takes its child over.
  for (int guard = 0; trie_count(root.data()) == 1; ++guard) {
    if (guard > int(TRIE_MAX_DEPTH)) return corrupt(t, root.page());
    uint8_t* rd = root.data();
    if (is_leaf(rd)) {
      if (trie_leaf_row(rd, 0) != row) return 0;
      uint32_t part = 0;
      uint8_t other[TRIE_KEY_BYTES];
      EntryKeys keys(t);
      int l = keys.row_key(row, other, sizeof other, &part);
      if (l < 0) return BTREE_CORRUPT;
      if (l != key->length || std::memcmp(other, key->bytes, key->length) != 0) return 0;
      if (gate != nullptr && !gate->pass(BtreeRowId{0, 0}, true)) return TRIE_GATE_WAIT;
      root.mark_changed();
      if (t->def->handles != nullptr) t->def->handles->entry_removed(t->def->database, root.page(), 0, 0, 1, 0);
      std::memset(rd + TRIE_HEADER_SIZE, 0, TRIE_LEAF_ENTRY);
      btree_put16(rd + 6, 0);
      return 1;
    }
    const uint32_t child = child_at(rd, 0);
    PageWriteGuard c = fix_update_linked(t->def->database, child);
    if (!c || !child_sound(t, c.data())) return corrupt(t, child);
    root.mark_changed();
    c.mark_changed();
    if (t->def->handles != nullptr)
      t->def->handles->page_moved(t->def->database, child, root.page(), trie_count(c.data()));
    const uint16_t own = btree_flags(rd) & BTREE_OWN_BIT;
    std::memcpy(rd, c.data(), psize);
    btree_put32(rd, root.page());
    btree_put16(rd + 4, (btree_flags(rd) & ~BTREE_OWN_BIT) | own | BTREE_ROOT);
    t->def->shape_changes.fetch_add(1);
    free_trie_page(t, std::move(c));
  }
  if (trie_count(root.data()) == 0) return 0;
  // Down to the leaf, keeping the path.
  std::vector<PathStep> path;
  path.push_back(PathStep{std::move(root), 0});
  EntryKeys keys(t);
  for (;;) {
    if (path.size() > TRIE_MAX_DEPTH) return corrupt(t, path.back().page.page());
    uint8_t* d = path.back().page.data();
    if (is_leaf(d)) break;
    uint32_t p = 0;
    if (internal_position(t, &keys, d, key->bytes, key->length, &p) != 1) return corrupt(t, path.back().page.page());
    path.back().position = p;
    const uint32_t child = child_at(d, p);
    PageWriteGuard c = fix_update_linked(t->def->database, child);
    if (!c || !child_sound(t, c.data())) return corrupt(t, child);
    path.push_back(PathStep{std::move(c), 0});
  }
  PageWriteGuard& leaf = path.back().page;
  uint8_t* ld = leaf.data();
  TriePagePos pos;
  keys.hold(leaf.page(), ld);
  if (trie_page_search(ld, psize, key->bytes, key->length, &keys, &pos) != 1) return corrupt(t, leaf.page());
  if (pos.bit < 8u * key->length || pos.position >= trie_count(ld) || trie_leaf_row(ld, pos.position) != row) return 0;
  const uint32_t i = pos.position;
  if (gate != nullptr) {
    bool end = false;
    const BtreeRowId next = row_after(ld, i, &end);
    if (!gate->pass(next, end)) return TRIE_GATE_WAIT;
  }
  leaf.mark_changed();
  t->def->changes.fetch_add(1, std::memory_order_relaxed);
  if (trie_count(ld) > 1) {
    if (leaf_before_remove(t, &leaf, i) != 1) return BTREE_CORRUPT;
    if (t->def->handles != nullptr)
      t->def->handles->entry_removed(t->def->database, leaf.page(), btree_get32(ld + 10), btree_get32(ld + 14),
                                     trie_count(ld), i);
    trie_entry_remove(ld, i);
    return 1;
  }
  // The leaf empties: the deepest path page with more than one entry loses the entry of
  // the emptied subtree; the pages below it go.
  t->def->shape_changes.fetch_add(1);
  size_t k = path.size() - 1;
  while (k > 0 && trie_count(path[k - 1].page.data()) == 1) --k;
  if (k == 0) return corrupt(t, path[0].page.page());
  const size_t holder = k - 1;
  uint8_t* hd = path[holder].page.data();
  const uint32_t hp = path[holder].position;
  const uint32_t hn = trie_count(hd);
  path[holder].page.mark_changed();
  trie_entry_remove(hd, hp);
  if (hp == hn - 1) {
    // The new last child loses its page key; the holder's last node bit is taken against
    // the empty key.
    const uint32_t last = child_at(hd, hp - 1);
    PageWriteGuard c = fix_update_linked(t->def->database, last);
    if (!c || !child_sound(t, c.data())) return corrupt(t, last);
    c.mark_changed();
    set_page_key(c.data(), psize, nullptr, 0, 0);
    if (hn - 1 >= 2) {
      std::vector<uint32_t> bits;
      decode_bits(hd, &bits);
      uint8_t before[TRIE_KEY_BYTES];
      int bl = keys.child_page_key(child_at(hd, hp - 2), before, sizeof before);
      if (bl < 0) return BTREE_CORRUPT;
      bits.back() = bit_against_empty(before, uint32_t(bl));
      encode_bits(hd, bits.data(), hn - 1);
    }
  }
  // The leaf leaves the chain.
  const uint32_t prev = btree_get32(ld + 10);
  const uint32_t next = btree_get32(ld + 14);
  const bool removed_same = trie_leaf_same_as_next(ld, 0);
  if (prev != 0) {
    PageWriteGuard p = fix_update_linked(t->def->database, prev);
    if (!p || !child_sound(t, p.data()) || btree_get32(p.data() + 14) != leaf.page()) return corrupt(t, prev);
    p.mark_changed();
    uint8_t* pd = p.data();
    btree_put32(pd + 14, next);
    set_next_first(pd, next_first(ld), next != 0);
    const uint32_t pn = trie_count(pd);
    if (pn > 0 && !removed_same) trie_leaf_set_same_as_next(pd, pn - 1, false);
  }
  if (next != 0) {
    PageWriteGuard q = fix_update_linked(t->def->database, next);
    if (!q || !child_sound(t, q.data()) || btree_get32(q.data() + 10) != leaf.page()) return corrupt(t, next);
    q.mark_changed();
    btree_put32(q.data() + 10, prev);
  }
  if (t->def->handles != nullptr) t->def->handles->page_gone(t->def->database, leaf.page(), prev, next);
  for (size_t s = path.size(); s-- > k;) free_trie_page(t, std::move(path[s].page));
  return 1;
}

// ---- bottom-up build ----

namespace {

struct TrieLevel {
  PageWriteGuard page;
  std::vector<uint32_t> bits;
  uint8_t last_key[TRIE_KEY_BYTES];  // leaves: the last row's key; above: the last child's page key
  uint32_t last_length = 0;
  uint32_t last_part = 0;
};

struct TrieBuilder {
  TrieIndex* t = nullptr;
  std::vector<TrieLevel> levels;  // levels[0]: the leaves
  // Reorganization: old internal pages taken for the new levels before new ones.
  std::vector<uint32_t> reuse;
  size_t reuse_next = 0;
};

uint32_t entry_size_of(const uint8_t* d) { return is_leaf(d) ? TRIE_LEAF_ENTRY : TRIE_INTERNAL_ENTRY; }

// Room for one more entry and node with `reserve` bytes left for the page key.
bool level_has_room(const uint8_t* d, uint32_t psize, uint32_t reserve) {
  const uint32_t n = trie_count(d);
  const uint64_t need =
      TRIE_HEADER_SIZE + uint64_t(entry_size_of(d)) * (n + 1) + TRIE_NODE_SIZE * uint64_t(n) + reserve;
  return n < 0xfff0 && need <= psize;
}

PageWriteGuard level_page(TrieBuilder* b, bool leaf) {
  while (!leaf && b->reuse_next < b->reuse.size()) {
    PageWriteGuard g = page_cache()->fix_update(b->t->def->database, b->reuse[b->reuse_next++]);
    if (!g) continue;
    g.mark_changed();
    trie_page_format(g.data(), page_size(b->t), 0, b->t->def->table_id, b->t->dbspace);
    return g;
  }
  PageWriteGuard g = dbf_new_page(b->t->def->database, b->t->def->root);
  if (!g) return g;
  g.mark_changed();
  trie_page_format(g.data(), page_size(b->t), leaf ? BTREE_LEAF : 0, b->t->def->table_id, b->t->dbspace);
  return g;
}

// Finishes a level's page: page key (none when key_length is 0) and node array.
void level_seal(TrieBuilder* b, TrieLevel* lv, const uint8_t* key, uint32_t key_stored, uint32_t key_length) {
  uint8_t* d = lv->page.data();
  set_page_key(d, page_size(b->t), key, key_stored, key_length);
  encode_bits(d, lv->bits.data(), trie_count(d));
}

// Appends a child with its page key (empty: the last child) to an internal level; a full
// page is sealed with its last child's page key and climbs.
int level_append(TrieBuilder* b, size_t level, uint32_t child, const uint8_t* key, uint32_t key_length) {
  const uint32_t psize = page_size(b->t);
  if (level > TRIE_MAX_DEPTH) return corrupt(b->t, b->t->def->root);
  if (level == b->levels.size()) {
    b->levels.emplace_back();
    b->levels[level].page = level_page(b, false);
    if (!b->levels[level].page) return BTREE_CORRUPT;
  }
  // Internal pages keep room for their page key and for later splits below them.
  const uint32_t reserve = std::min<uint32_t>(psize / 4, 512) + 16;
  if (trie_count(b->levels[level].page.data()) > 0 && !level_has_room(b->levels[level].page.data(), psize, reserve)) {
    TrieLevel& lv = b->levels[level];
    uint8_t closing[TRIE_KEY_BYTES];
    const uint32_t cl = lv.last_length;
    std::memcpy(closing, lv.last_key, cl);
    level_seal(b, &lv, closing, cl, cl);
    const uint32_t closed = lv.page.page();
    lv.page.release();
    lv.bits.clear();
    lv.last_length = 0;
    lv.page = level_page(b, false);
    if (!lv.page) return BTREE_CORRUPT;
    int r = level_append(b, level + 1, closed, closing, cl);
    if (r != 1) return r;
  }
  TrieLevel& lv = b->levels[level];
  uint8_t* d = lv.page.data();
  const uint32_t n = trie_count(d);
  if (n > 0) {
    uint32_t bit = 0;
    trie_first_diff_bit(lv.last_key, lv.last_length, key, key_length, &bit);
    lv.bits.push_back(bit);
  }
  btree_put32(d + TRIE_HEADER_SIZE + TRIE_INTERNAL_ENTRY * n, child);
  btree_put16(d + 6, n + 1);
  if (key_length > 0) std::memcpy(lv.last_key, key, key_length);
  lv.last_length = key_length;
  return 1;
}

int build_add(TrieBuilder* b, const TrieSearchKey* key, BtreeRowId row, ExprNode* const* values) {
  TrieIndex* t = b->t;
  const uint32_t psize = page_size(t);
  if ((row.page & 0xf0000000u) != (t->dbspace << 28)) return corrupt(t, t->def->root);
  if (b->levels.empty()) {
    b->levels.emplace_back();
    b->levels[0].page = level_page(b, true);
    if (!b->levels[0].page) return BTREE_CORRUPT;
  }
  TrieLevel* lv = &b->levels[0];
  uint32_t n = trie_count(lv->page.data());
  uint32_t bit = 0;
  if (n > 0) {
    const int one = trie_first_diff_bit(lv->last_key, lv->last_length, key->bytes, key->length, &bit);
    if (one != 0) return corrupt(t, lv->page.page());  // rows out of order
  }
  const bool same_part = n > 0 && bit >= 8u * lv->last_part;
  if (same_part) {
    if (t->def->index_flags & IDX_PRIMARY_KEY) return ERR_DUPLICATE_KEY;
    if (t->def->unique && !(key->flags & TRIE_KEY_HAS_NULL)) return ERR_DUPLICATE_UNIQUE;
  }
  if (n > 0 && bit >= 8u * key->length) return corrupt(t, lv->page.page());  // the same entry twice
  if (!same_part && (t->def->index_flags & IDX_FOREIGN_KEY) && !(key->flags & TRIE_KEY_HAS_NULL)) {
    const uint32_t st = btree_referenced_key_status(t->def, values);
    if (st == uint32_t(BTREE_CORRUPT)) return BTREE_CORRUPT;
    if (st != ERR_SUCCESS) return int(st);
  }
  if (n > 0 && !level_has_room(lv->page.data(), psize, key->length + 2)) {
    // The leaf closes with a page key cut just past the bit that parts it from this key.
    uint32_t l = bit / 8 + 1;
    l += l & 1;
    l = std::min(l, lv->last_length + 1);
    PageWriteGuard next = level_page(b, true);
    if (!next) return BTREE_CORRUPT;
    uint8_t* d = lv->page.data();
    trie_leaf_set_same_as_next(d, n - 1, same_part);
    btree_put32(d + 14, next.page());
    set_next_first(d, row, true);
    btree_put32(next.data() + 10, lv->page.page());
    uint8_t closing[TRIE_KEY_BYTES];
    std::memcpy(closing, lv->last_key, lv->last_length);
    const uint32_t stored = lv->last_length;
    level_seal(b, lv, closing, stored, l);
    const uint32_t closed = lv->page.page();
    lv->page.release();
    lv->page = std::move(next);
    lv->bits.clear();
    // The page key as it was written (padded with 0xFF when the key was shorter).
    uint8_t page_key[TRIE_KEY_BYTES + 2];
    std::memset(page_key, 0xFF, l);
    std::memcpy(page_key, closing, std::min(stored, l));
    int r = level_append(b, 1, closed, page_key, l);
    if (r != 1) return r;
    lv = &b->levels[0];
    n = 0;
  } else if (n > 0) {
    lv->bits.push_back(bit);
    trie_leaf_set_same_as_next(lv->page.data(), n - 1, same_part);
  }
  uint8_t* d = lv->page.data();
  write_leaf_entry(d + TRIE_HEADER_SIZE + TRIE_LEAF_ENTRY * n, row);
  btree_put16(d + 6, n + 1);
  std::memcpy(lv->last_key, key->bytes, key->length);
  lv->last_length = key->length;
  lv->last_part = key->key_part;
  t->leaf_insertions.fetch_add(1, std::memory_order_relaxed);
  return ERR_SUCCESS;
}

// Copies the top page onto the root and frees it.
int build_top_to_root(TrieBuilder* b, PageWriteGuard top) {
  TrieIndex* t = b->t;
  const uint32_t psize = page_size(t);
  PageWriteGuard root = page_cache()->fix_update_linked(t->def->database, t->def->root);
  if (!root) return corrupt(t, t->def->root);
  root.mark_changed();
  if (t->def->handles != nullptr)
    t->def->handles->page_moved(t->def->database, top.page(), root.page(), trie_count(top.data()));
  uint8_t* rd = root.data();
  const uint16_t own = btree_flags(rd) & BTREE_OWN_BIT;
  std::memcpy(rd, top.data(), psize);
  btree_put32(rd, root.page());
  btree_put16(rd + 4, (btree_flags(rd) & ~BTREE_OWN_BIT) | own | BTREE_ROOT);
  free_trie_page(t, std::move(top));
  return 1;
}

int build_finish(TrieBuilder* b) {
  if (b->levels.empty()) return 1;
  // The last page of every level has no page key and enters the level above last.
  TrieLevel& leaves = b->levels[0];
  level_seal(b, &leaves, nullptr, 0, 0);
  if (b->levels.size() == 1) return build_top_to_root(b, std::move(leaves.page));
  uint32_t closed = leaves.page.page();
  leaves.page.release();
  for (size_t level = 1;; ++level) {
    int r = level_append(b, level, closed, nullptr, 0);
    if (r != 1) return r;
    TrieLevel& lv = b->levels[level];
    level_seal(b, &lv, nullptr, 0, 0);
    if (level + 1 == b->levels.size()) {
      PageWriteGuard top = std::move(lv.page);
      for (auto& l : b->levels) l.page.release();
      return build_top_to_root(b, std::move(top));
    }
    closed = lv.page.page();
    lv.page.release();
  }
}

}  // namespace

// ---- reorganization ----

namespace {

// The old internal pages below the root, depth first, and the first leaf.
int collect_old(TrieIndex* t, uint32_t page, uint32_t depth, bool is_root, std::vector<uint32_t>* pages,
                uint32_t* first_leaf) {
  if (depth > TRIE_MAX_DEPTH) return corrupt(t, page);
  PageReadGuard g = page_cache()->fix_read_linked(t->def->database, page);
  if (!g || !(is_root ? root_sound(t, g.data()) : child_sound(t, g.data()))) return corrupt(t, page);
  if (is_leaf(g.data())) {
    if (*first_leaf == 0) *first_leaf = page;
    return 2;
  }
  if (!is_root) pages->push_back(page);
  const uint32_t n = trie_count(g.data());
  std::vector<uint32_t> children(n);
  for (uint32_t i = 0; i < n; ++i) children[i] = child_at(g.data(), i);
  g.release();
  for (uint32_t i = 0; i < n; ++i) {
    int r = collect_old(t, children[i], depth + 1, false, pages, first_leaf);
    if (r == BTREE_CORRUPT) return r;
    if (r == 2) break;  // children of one page are all leaves: the leaf chain is walked instead
  }
  return 1;
}

// Whether leaf `right` fits after leaf `left` on one page, with room for a page key of
// `key_room` bytes.
bool merge_fits(const uint8_t* left, const uint8_t* right, uint32_t psize, uint32_t key_room) {
  const uint64_t n = uint64_t(trie_count(left)) + trie_count(right);
  return TRIE_HEADER_SIZE + TRIE_LEAF_ENTRY * n + TRIE_NODE_SIZE * (n - 1) + key_room <= psize && n < 0xfff0;
}

}  // namespace

// The right leaf's entries follow the left leaf's: the node between them is at the first
// differing bit of the left's last key and the right's first; the left page takes the
// right's next link and next-first row. The left page has no page key (the caller sets
// it when the page is complete).
int trie_merge_right(TrieIndex* t, PageWriteGuard* left, PageWriteGuard* right) {
  uint8_t* e = left->data();
  const uint8_t* h = right->data();
  const uint32_t en = trie_count(e), hn = trie_count(h);
  if (hn == 0) return 1;
  EntryKeys keys(t);
  std::vector<uint32_t> bits, right_bits;
  decode_bits(e, &bits);
  decode_bits(h, &right_bits);
  if (en > 0) {
    uint8_t a[TRIE_KEY_BYTES], b[TRIE_KEY_BYTES];
    uint32_t pa = 0, pb = 0;
    int la = keys.row_key(trie_leaf_row(e, en - 1), a, sizeof a, &pa);
    int lb = keys.row_key(trie_leaf_row(h, 0), b, sizeof b, &pb);
    if (la < 0 || lb < 0) return BTREE_CORRUPT;
    uint32_t bit = 0;
    if (trie_first_diff_bit(a, uint32_t(la), b, uint32_t(lb), &bit) != 0) return corrupt(t, right->page());
    bits.push_back(bit);
  }
  bits.insert(bits.end(), right_bits.begin(), right_bits.end());
  left->mark_changed();
  if (t->def->handles != nullptr)
    t->def->handles->entries_split(t->def->database, right->page(), left->page(), hn, en, hn);
  std::memcpy(e + TRIE_HEADER_SIZE + TRIE_LEAF_ENTRY * en, h + TRIE_HEADER_SIZE, size_t(TRIE_LEAF_ENTRY) * hn);
  encode_bits(e, bits.data(), en + hn);
  btree_put32(e + 14, btree_get32(h + 14));
  std::memcpy(e + 20, h + 20, 5);
  return 1;
}

int trie_reorganize(TrieIndex* t) {
  if (t->def->root == 0) return 1;
  const uint32_t psize = page_size(t);
  {
    PageReadGuard root = page_cache()->fix_read_linked(t->def->database, t->def->root);
    if (!root || !root_sound(t, root.data())) return corrupt(t, t->def->root);
    if (is_leaf(root.data())) return 1;
  }
  TrieBuilder b;
  b.t = t;
  b.levels.emplace_back();  // the leaves are the old ones
  uint32_t first = 0;
  if (collect_old(t, t->def->root, 0, true, &b.reuse, &first) == BTREE_CORRUPT) return BTREE_CORRUPT;
  if (first == 0) return corrupt(t, t->def->root);
  EntryKeys keys(t);
  PageWriteGuard e = fix_update_linked(t->def->database, first);
  if (!e || !child_sound(t, e.data()) || !is_leaf(e.data())) return corrupt(t, first);
  e.mark_changed();
  set_page_key(e.data(), psize, nullptr, 0, 0);
  uint32_t freed = 0;
  for (uint64_t guard = 0;; ++guard) {
    const uint32_t next = btree_get32(e.data() + 14);
    if (next == 0) break;
    if (guard > (uint64_t(1) << 32)) return corrupt(t, e.page());
    PageWriteGuard h = fix_update_linked(t->def->database, next);
    if (!h || !child_sound(t, h.data()) || !is_leaf(h.data())) return corrupt(t, next);
    const uint32_t back = btree_get32(h.data() + 10);
    if (back != e.page() && (freed == 0 || back != freed)) return corrupt(t, next);
    h.mark_changed();
    btree_put32(h.data() + 10, e.page());
    uint8_t last[TRIE_KEY_BYTES];
    uint32_t part = 0;
    const uint32_t hn = trie_count(h.data());
    int ll = hn > 0 ? keys.row_key(trie_leaf_row(h.data(), hn - 1), last, sizeof last, &part) : 0;
    if (ll < 0) return BTREE_CORRUPT;
    if (merge_fits(e.data(), h.data(), psize, uint32_t(ll) + 2)) {
      if (trie_merge_right(t, &e, &h) != 1) return BTREE_CORRUPT;
      freed = h.page();
      free_trie_page(t, std::move(h));
      continue;
    }
    // The target is complete: its page key stops just past the bit that parts its last
    // key from the next leaf's first, and it enters the new lowest level.
    const uint32_t en = trie_count(e.data());
    uint8_t a[TRIE_KEY_BYTES], f[TRIE_KEY_BYTES];
    uint32_t pa = 0, pf = 0;
    int la = keys.row_key(trie_leaf_row(e.data(), en - 1), a, sizeof a, &pa);
    int lf = keys.row_key(trie_leaf_row(h.data(), 0), f, sizeof f, &pf);
    if (la < 0 || lf < 0) return BTREE_CORRUPT;
    uint32_t bit = 0;
    trie_first_diff_bit(a, uint32_t(la), f, uint32_t(lf), &bit);
    uint32_t l = bit / 8 + 1;
    l += l & 1;
    l = std::min(l, uint32_t(la) + 1);
    set_page_key(e.data(), psize, a, uint32_t(la), l);
    uint8_t page_key[TRIE_KEY_BYTES + 2];
    std::memset(page_key, 0xFF, l);
    std::memcpy(page_key, a, std::min(uint32_t(la), l));
    const uint32_t done = e.page();
    e.release();
    int r = level_append(&b, 1, done, page_key, l);
    if (r != 1) return r;
    e = std::move(h);
    set_page_key(e.data(), psize, nullptr, 0, 0);
    freed = 0;
  }
  int r;
  if (b.levels.size() == 1) {
    r = build_top_to_root(&b, std::move(e));
  } else {
    const uint32_t closed = e.page();
    e.release();
    r = 1;
    uint32_t child = closed;
    for (size_t level = 1; r == 1; ++level) {
      r = level_append(&b, level, child, nullptr, 0);
      if (r != 1) break;
      TrieLevel& lv = b.levels[level];
      level_seal(&b, &lv, nullptr, 0, 0);
      if (level + 1 == b.levels.size()) {
        PageWriteGuard top = std::move(lv.page);
        for (auto& x : b.levels) x.page.release();
        r = build_top_to_root(&b, std::move(top));
        break;
      }
      child = lv.page.page();
      lv.page.release();
    }
  }
  while (b.reuse_next < b.reuse.size()) {
    PageWriteGuard g = page_cache()->fix_update(t->def->database, b.reuse[b.reuse_next++]);
    if (g) free_trie_page(t, std::move(g));
  }
  return r;
}

int trie_build_from_rows(TrieIndex* t, IndexRowSource* source) {
  {
    PageReadGuard root = page_cache()->fix_read_linked(t->def->database, t->def->root);
    if (!root || !root_sound(t, root.data()) || !is_leaf(root.data()) || trie_count(root.data()) != 0) {
      source->close();
      return corrupt(t, t->def->root);
    }
  }
  TrieBuilder b;
  b.t = t;
  int status = ERR_SUCCESS;
  TrieSearchKey key;
  for (;;) {
    BtreeRowId row;
    ExprNode* const* values = source->next(&row);
    if (values == nullptr) {
      if (source->failure() != 0) status = int(source->failure());
      break;
    }
    trie_key_build(&key, t->def, values, t->def->key_columns, &row, 0);
    if ((key.flags & TRIE_KEY_HAS_NULL) && !(t->def->index_flags & IDX_DUPLICATES)) {
      status = ERR_NULL_KEY_REFUSED;
      break;
    }
    status = build_add(&b, &key, row, values);
    if (status != ERR_SUCCESS) break;
    if (sched_yield(1) != 0) {
      status = ERR_INTERRUPTED;
      break;
    }
  }
  // The rows entered so far stay in the index, also after a refusal.
  int f = build_finish(&b);
  source->close();
  if (status == ERR_SUCCESS && f != 1) return BTREE_CORRUPT;
  return status;
}

// ---- entry operations ----

int trie_count_key_run(TrieIndex* t, ExprNode* const* values, uint32_t count_values, uint64_t* count) {
  *count = 0;
  TrieSearchKey key;
  trie_key_build(&key, t->def, values, count_values, nullptr, TRIE_TERMINATE_FIRST);
  TrieSearchResult r;
  if (trie_search(t, &key, &r) != 1) return BTREE_CORRUPT;
  if (r.code == TRIE_NOT_FOUND) return 1;
  // The run: the entry found, then every entry whose same-as-next bit carries the key on,
  // across leaves.
  uint32_t page = r.leaf.page();
  uint32_t at = r.position;
  PageReadGuard g = std::move(r.leaf);
  for (uint64_t guard = 0; guard < (uint64_t(1) << 40); ++guard) {
    const uint8_t* d = g.data();
    if (at >= trie_count(d)) {
      const uint32_t next = btree_get32(d + 14);
      if (next == 0) return 1;
      g.release();
      g = page_cache()->fix_read_linked(t->def->database, next);
      if (!g || !child_sound(t, g.data()) || !is_leaf(g.data())) return corrupt(t, next);
      page = next;
      at = 0;
      continue;
    }
    ++*count;
    if (!trie_leaf_same_as_next(d, at)) return 1;
    ++at;
  }
  return corrupt(t, page);
}

int trie_find_key(TrieIndex* t, ExprNode* const* values, uint32_t count_values, bool* found, BtreeRowId* row,
                  bool* end) {
  *found = false;
  *end = false;
  *row = BtreeRowId{0, 0};
  TrieSearchKey key;
  trie_key_build(&key, t->def, values, count_values, nullptr, TRIE_TERMINATE_FIRST);
  TrieSearchResult r;
  if (trie_search(t, &key, &r) != 1) return BTREE_CORRUPT;
  *found = r.code != TRIE_NOT_FOUND && r.bit >= 8u * key.key_part;
  // The first entry at or after the key: on this leaf, or the next leaf's first (kept in
  // this leaf's header).
  const uint8_t* d = r.leaf.data();
  if (r.position < trie_count(d)) {
    *row = trie_leaf_row(d, r.position);
  } else if (r.position > 0) {
    *row = row_after(d, r.position - 1, end);
  } else if (btree_get32(d + 14) != 0) {
    *row = next_first(d);
  } else {
    *end = true;
  }
  return 1;
}

int trie_key_exists(TrieIndex* t, ExprNode* const* values, uint32_t count_values) {
  uint64_t n = 0;
  int r = trie_count_key_run(t, values, count_values, &n);
  if (r != 1) return r;
  return n > 0 ? 1 : 0;
}

namespace {

// A foreign key's referenced-key lock held by an entry insertion: kept with the
// connection's locks once the entry is in (fk_rules_after_insert), else let go here.
struct ReferencedKeyLock {
  IndexKeyLock lock{};
  ReferencedKeyLock() = default;
  ReferencedKeyLock(const ReferencedKeyLock&) = delete;
  ReferencedKeyLock& operator=(const ReferencedKeyLock&) = delete;
  ~ReferencedKeyLock() {
    if (lock.constructed && btree_entry_services() != nullptr) btree_entry_services()->lock_release(&lock);
  }
};

// The instant key-range lock of an entry change on a key-range-locked table, taken at the
// changing leaf without waiting (the leaf and the root stay fixed, so the entry after the
// changed one is the one a serializable scan locked). A holder stops the change; the
// caller then waits for that lock with nothing fixed and starts again. The lock taken is
// held until the change is made and released after it.
class RangeLockGate final : public TrieChangeGate {
 public:
  RangeLockGate(BtreeEntryServices* s, const BtreeIndex* def, uint32_t mode) : s_(s), def_(def), mode_(mode) {}
  ~RangeLockGate() { release(); }
  RangeLockGate(const RangeLockGate&) = delete;
  RangeLockGate& operator=(const RangeLockGate&) = delete;

  bool pass(BtreeRowId next, bool end) override {
    release();
    next_ = next;
    end_ = end;
    attach();
    uint32_t answer = 0;
    status_ = s_->lock_acquire(&lock_, mode_, &answer, false);
    if (status_ == ERR_SUCCESS) return true;
    s_->lock_release(&lock_);
    return false;
  }
  // After a stop: waits for the holder with no page fixed (the lock is let go once
  // granted). ERR_SUCCESS, or the lock manager's failure.
  uint32_t wait() {
    if (status_ != ERR_LOCK_NOT_AVAILABLE) return status_;
    attach();
    uint32_t answer = 0;
    const uint32_t st = s_->lock_acquire(&lock_, mode_, &answer, true);
    s_->lock_release(&lock_);
    return st;
  }
  void release() {
    if (lock_.constructed) s_->lock_release(&lock_);
  }

 private:
  void attach() {
    if (end_) s_->lock_attach_end(&lock_, def_->table_id, false);
    else s_->lock_attach(&lock_, next_, false);
  }
  BtreeEntryServices* s_;
  const BtreeIndex* def_;
  uint32_t mode_;
  IndexKeyLock lock_{};
  BtreeRowId next_{0, 0};
  bool end_ = false;
  uint32_t status_ = ERR_SUCCESS;
};

// The services when the index's table uses key-range locking (null otherwise); *missing
// when it does and they are not installed (291 recorded).
BtreeEntryServices* range_locking_services(const BtreeIndex* def, bool* missing) {
  *missing = false;
  if (!def->key_range_locking) return nullptr;
  BtreeEntryServices* s = btree_entry_services();
  if (s == nullptr) {
    service_unavailable("bit-trie entry operation");
    *missing = true;
    return nullptr;
  }
  return s->locking_applies(def) ? s : nullptr;
}

// A change through the gate, started again after every wait for a lock holder.
template <class Change>
int gated_change(RangeLockGate* gate, uint32_t* status, Change change) {
  for (int round = 0; round < 100000; ++round) {
    const int r = change(gate);
    if (r != TRIE_GATE_WAIT) return r;
    *status = gate->wait();
    if (*status != ERR_SUCCESS) return TRIE_GATE_WAIT;
  }
  service_unavailable("bit-trie entry operation: no stable position");
  *status = ERR_FATAL;
  return TRIE_GATE_WAIT;
}

}  // namespace

uint32_t trie_insert_entry(TrieIndex* t, ExprNode* const* values, BtreeRowId row) {
  BtreeIndex* def = t->def;
  TrieSearchKey key;
  trie_key_build(&key, def, values, def->key_columns, &row, 0);
  const bool complete = !(key.flags & TRIE_KEY_HAS_NULL);
  if (!complete && !(def->index_flags & IDX_DUPLICATES)) return ERR_NULL_KEY_REFUSED;
  const bool unique = def->unique || (def->index_flags & (IDX_UNIQUE | IDX_PRIMARY_KEY));
  if (unique && complete) {
    int e = trie_key_exists(t, values, def->key_columns);
    if (e == BTREE_CORRUPT) return uint32_t(BTREE_CORRUPT);
    if (e == 1) return (def->index_flags & IDX_PRIMARY_KEY) ? ERR_DUPLICATE_KEY : ERR_DUPLICATE_UNIQUE;
  }
  // A foreign key's referenced key first, with no page of this index fixed; its lock is
  // let go unless the entry goes in.
  ReferencedKeyLock ref_lock;
  bool missing = false;
  uint32_t st = fk_rules_before_insert(def, values, def->key_columns, complete, &ref_lock.lock, &missing);
  if (st != ERR_SUCCESS) return st;
  bool no_services = false;
  BtreeEntryServices* s = range_locking_services(def, &no_services);
  if (no_services) return ERR_FATAL;
  int r;
  if (s != nullptr && (def->unique || !s->index_lock_free(def))) {
    // The next key's instant lock (kinds A and B on the index): a serializable scan that
    // read the gap the entry goes into holds it.
    RangeLockGate gate(s, def, IKLOCK_NEXT_KEY_FK | def->index_id);
    st = ERR_SUCCESS;
    r = gated_change(&gate, &st, [&](RangeLockGate* g) { return trie_insert(t, &key, row, g); });
    if (r == TRIE_GATE_WAIT) return st;
  } else {
    r = trie_insert(t, &key, row);
  }
  if (r == BTREE_CORRUPT) return uint32_t(BTREE_CORRUPT);
  if (r == 0) return (def->index_flags & IDX_PRIMARY_KEY) ? ERR_DUPLICATE_KEY : ERR_DUPLICATE_UNIQUE;
  st = fk_rules_after_insert(def, values, def->key_columns, complete, &ref_lock.lock, missing);
  return st == ERR_SUCCESS ? st : uint32_t(BTREE_CORRUPT);
}

uint32_t trie_delete_entry(TrieIndex* t, ExprNode* const* values, BtreeRowId row, BtreeIndex** out_index) {
  if (out_index != nullptr) *out_index = nullptr;
  BtreeIndex* def = t->def;
  TrieSearchKey key;
  trie_key_build(&key, def, values, def->key_columns, &row, 0);
  const bool complete = !(key.flags & TRIE_KEY_HAS_NULL);
  if (def->index_flags & (IDX_FOREIGN_KEY | IDX_UNIQUE_CONSTRAINT)) {
    // The entry must be there before the foreign-key rules count it.
    TrieSearchResult at;
    if (trie_search(t, &key, &at) != 1) return uint32_t(BTREE_CORRUPT);
    if (at.code != TRIE_FOUND_EXACT) return ERR_INDEX_ENTRY_MISSING;
  }
  int64_t pending_delta = 0;
  uint32_t st = fk_rules_before_delete(def, values, def->key_columns, complete, &pending_delta, out_index);
  if (st != ERR_SUCCESS) return st;
  bool no_services = false;
  BtreeEntryServices* s = range_locking_services(def, &no_services);
  if (no_services) return ERR_FATAL;
  int r;
  if (s != nullptr && (s->provider_qualified(def, row) || def->unique || !s->index_lock_free(def))) {
    // The next key's instant range lock: a serializable scan that read this entry's key
    // and the gap after it holds it.
    RangeLockGate gate(s, def, IKLOCK_RANGE | def->index_id);
    st = ERR_SUCCESS;
    r = gated_change(&gate, &st, [&](RangeLockGate* g) { return trie_remove(t, &key, row, g); });
    if (r == TRIE_GATE_WAIT) return st;
  } else {
    r = trie_remove(t, &key, row);
  }
  if (r == BTREE_CORRUPT) return uint32_t(BTREE_CORRUPT);
  if (r != 1) return ERR_INDEX_ENTRY_MISSING;
  fk_rules_after_delete(def, pending_delta);
  return ERR_SUCCESS;
}

// ---- estimates ----

double trie_estimate_position(TrieIndex* t, ExprNode* const* values, uint32_t count, bool upper, uint64_t table_rows,
                              double* num, double* den) {
  *num = 0;
  *den = 1;
  if (table_rows == 0 || t->def->root == 0) return 0.0;
  TrieSearchKey key;
  trie_key_build(&key, t->def, values, count, nullptr, upper ? TRIE_TERMINATE_PAST : TRIE_TERMINATE_FIRST);
  t->searches.fetch_add(1, std::memory_order_relaxed);
  PageReadGuard g = page_cache()->fix_read_linked(t->def->database, t->def->root);
  if (!g || !root_sound(t, g.data())) return corrupt(t, t->def->root), -1;
  EntryKeys keys(t);
  double lo = 0, width = 1, d = 1;
  for (uint32_t depth = 0;; ++depth) {
    const uint8_t* page = g.data();
    const uint32_t n = trie_count(page);
    if (is_leaf(page)) {
      if (n > 0) {
        TriePagePos pos;
        if (trie_page_search(page, page_size(t), key.bytes, key.length, &keys, &pos) != 1)
          return corrupt(t, g.page()), -1;
        lo += width * std::min<double>(pos.position, n) / n;
        d *= n;
      }
      break;
    }
    uint32_t p = 0;
    if (n == 0 || depth > TRIE_MAX_DEPTH || internal_position(t, &keys, page, key.bytes, key.length, &p) != 1)
      return corrupt(t, g.page()), -1;
    auto fix_child = [&](uint32_t i) {
      PageReadGuard c = page_cache()->fix_read_linked(t->def->database, child_at(page, i));
      if (c && !child_sound(t, c.data())) c.release();
      if (!c) corrupt(t, child_at(page, i));
      return c;
    };
    PageReadGuard c = fix_child(p);
    if (!c) return -1;
    // The last child weighted by its count against a sibling's (the right edge fills last).
    double weight = 1;
    if (n > 1) {
      PageReadGuard sibling = fix_child(p + 1 == n ? n - 2 : n - 1);
      if (!sibling) return -1;
      const double typical = std::max<uint32_t>(1, trie_count(p + 1 == n ? sibling.data() : c.data()));
      const double last = trie_count(p + 1 == n ? c.data() : sibling.data());
      weight = std::min(1.0, last / typical);
    }
    const double total = (n - 1) + weight;
    lo += width * p / total;
    width *= (p + 1 == n ? weight : 1.0) / total;
    d *= total;
    g = std::move(c);
  }
  *num = lo * d;
  *den = d;
  return std::clamp(lo, 0.0, 1.0);
}

// ---- the check ----

namespace {

struct Bound {
  const uint8_t* key = nullptr;  // nullptr: none
  uint32_t length = 0;
};

struct CheckWalk {
  TrieIndex* t;
  TrieCheckResult* result;
  EntryKeys keys;
  std::vector<uint32_t> leaves;
  int leaf_depth = -1;
  bool fail(uint32_t page) {
    result->page = page;
    return false;
  }
  // a sorts after b (the first differing bit has a's 1).
  static bool after(const uint8_t* a, uint32_t la, const uint8_t* b, uint32_t lb) {
    uint32_t bit = 0;
    return trie_first_diff_bit(a, la, b, lb, &bit) != 0;
  }
  static bool equal(const uint8_t* a, uint32_t la, const uint8_t* b, uint32_t lb) {
    uint32_t bit = 0;
    trie_first_diff_bit(a, la, b, lb, &bit);
    return bit >= 8 * std::max(la, lb);
  }

  bool walk(uint32_t page, uint32_t depth, bool is_root, Bound lower, Bound upper) {
    if (depth > TRIE_MAX_DEPTH) return fail(page);
    PageReadGuard g = page_cache()->fix_read_linked(t->def->database, page);
    if (!g || !is_trie_page(t, g.data()) || trie_check_nodes(g.data(), page_size(t)) != 1) return fail(page);
    std::vector<uint8_t> copy(g.data(), g.data() + page_size(t));
    g.release();
    const uint8_t* d = copy.data();
    if (bool(btree_flags(d) & BTREE_ROOT) != is_root) return fail(page);
    const uint32_t n = trie_count(d);
    if (!is_root && n == 0) return fail(page);
    std::vector<uint32_t> bits;
    decode_bits(d, &bits);
    std::vector<std::vector<uint8_t>> ks(n);
    std::vector<uint32_t> parts(n, 0);
    const bool leaf = is_leaf(d);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t buf[TRIE_KEY_BYTES];
      int l = leaf ? keys.row_key(trie_leaf_row(d, i), buf, sizeof buf, &parts[i])
                   : keys.child_page_key(child_at(d, i), buf, sizeof buf);
      if (l < 0) return fail(page);
      if (!leaf && (i + 1 < n) != (l > 0)) return fail(page);  // only the last child has no page key
      ks[i].assign(buf, buf + l);
    }
    for (uint32_t i = 0; i + 1 < n; ++i) {
      uint32_t bit = 0;
      const int one = trie_first_diff_bit(ks[i].data(), uint32_t(ks[i].size()), ks[i + 1].data(),
                                          uint32_t(ks[i + 1].size()), &bit);
      if (one != 0 || bits[i] != bit) return fail(page);
      if (leaf && trie_leaf_same_as_next(d, i) != (bit >= 8 * parts[i])) return fail(page);
    }
    if (leaf) {
      if (leaf_depth < 0) leaf_depth = int(depth);
      if (leaf_depth != int(depth)) return fail(page);
      for (uint32_t i = 0; i < n; ++i) {
        if (lower.key != nullptr && !after(ks[i].data(), uint32_t(ks[i].size()), lower.key, lower.length))
          return fail(page);
        if (upper.key != nullptr && after(ks[i].data(), uint32_t(ks[i].size()), upper.key, upper.length))
          return fail(page);
      }
      leaves.push_back(page);
      result->entries += n;
      ++result->leaves;
      result->depth = std::max(result->depth, depth + 1);
      return true;
    }
    for (uint32_t i = 0; i < n; ++i) {
      Bound lo = i == 0 ? lower : Bound{ks[i - 1].data(), uint32_t(ks[i - 1].size())};
      Bound up = i + 1 == n ? upper : Bound{ks[i].data(), uint32_t(ks[i].size())};
      if (i + 1 < n && upper.key != nullptr && after(ks[i].data(), uint32_t(ks[i].size()), upper.key, upper.length))
        return fail(page);
      if (!walk(child_at(d, i), depth + 1, false, lo, up)) return false;
    }
    return true;
  }
};

}  // namespace

int trie_check_index(TrieIndex* t, TrieCheckResult* result) {
  *result = TrieCheckResult{};
  if (t->def->root == 0) return 1;
  CheckWalk w{t, result, EntryKeys(t), {}, -1};
  if (!w.walk(t->def->root, 0, true, Bound{}, Bound{})) return 0;
  // The leaf chain: links both ways in tree order, next-first rows and the last entries'
  // same-as-next bits against the next leaf.
  for (size_t i = 0; i < w.leaves.size(); ++i) {
    PageReadGuard g = page_cache()->fix_read_linked(t->def->database, w.leaves[i]);
    if (!g) return w.fail(w.leaves[i]), 0;
    const uint8_t* d = g.data();
    const uint32_t prev = i > 0 ? w.leaves[i - 1] : 0;
    const uint32_t next = i + 1 < w.leaves.size() ? w.leaves[i + 1] : 0;
    if (w.leaves.size() > 1 && (btree_get32(d + 10) != prev || btree_get32(d + 14) != next))
      return w.fail(w.leaves[i]), 0;
    if (next == 0 || trie_count(d) == 0) continue;
    PageReadGuard ng = page_cache()->fix_read_linked(t->def->database, next);
    if (!ng || trie_count(ng.data()) == 0) return w.fail(next), 0;
    const BtreeRowId first = trie_leaf_row(ng.data(), 0);
    if (next_first(d) != first) return w.fail(w.leaves[i]), 0;
    uint8_t a[TRIE_KEY_BYTES], b[TRIE_KEY_BYTES];
    uint32_t pa = 0, pb = 0;
    int la = w.keys.row_key(trie_leaf_row(d, trie_count(d) - 1), a, sizeof a, &pa);
    int lb = w.keys.row_key(first, b, sizeof b, &pb);
    if (la < 0 || lb < 0) return w.fail(w.leaves[i]), 0;
    uint32_t bit = 0;
    if (trie_first_diff_bit(a, uint32_t(la), b, uint32_t(lb), &bit) != 0) return w.fail(next), 0;
    if (trie_leaf_same_as_next(d, trie_count(d) - 1) != (bit >= 8 * pa)) return w.fail(w.leaves[i]), 0;
  }
  return 1;
}

// ---- cursors ----

void TrieCursor::set_bounds(const TrieSearchKey* lower, const TrieSearchKey* upper) {
  has_lower_ = lower != nullptr;
  has_upper_ = upper != nullptr;
  if (has_lower_) lower_ = *lower;
  if (has_upper_) upper_ = *upper;
  page_ = 0;
  position_ = -1;
  run_inside_ = false;
}

namespace {

// The leftmost or rightmost leaf.
uint32_t edge_leaf(TrieIndex* t, bool right) {
  PageReadGuard g = page_cache()->fix_read_linked(t->def->database, t->def->root);
  if (!g || !root_sound(t, g.data())) return corrupt(t, t->def->root), 0;
  for (uint32_t depth = 0; !is_leaf(g.data()); ++depth) {
    const uint32_t n = trie_count(g.data());
    if (n == 0 || depth > TRIE_MAX_DEPTH) return corrupt(t, g.page()), 0;
    const uint32_t child = child_at(g.data(), right ? n - 1 : 0);
    PageReadGuard c = page_cache()->fix_read_linked(t->def->database, child);
    if (!c || !child_sound(t, c.data())) return corrupt(t, child), 0;
    g = std::move(c);
  }
  return g.page();
}

}  // namespace

int TrieCursor::first(BtreeRowId* row) {
  run_inside_ = false;
  if (has_lower_) {
    TrieSearchResult r;
    if (trie_search(index_, &lower_, &r) != 1) return BTREE_CORRUPT;
    page_ = r.leaf.page();
    position_ = r.position;
  } else {
    page_ = edge_leaf(index_, false);
    if (page_ == 0) return BTREE_CORRUPT;
    position_ = 0;
  }
  return settle_forward(row, false);
}

int TrieCursor::last(BtreeRowId* row) {
  run_inside_ = false;
  if (has_upper_) {
    TrieSearchResult r;
    if (trie_search(index_, &upper_, &r) != 1) return BTREE_CORRUPT;
    page_ = r.leaf.page();
    position_ = int64_t(r.position) - 1;
  } else {
    page_ = edge_leaf(index_, true);
    if (page_ == 0) return BTREE_CORRUPT;
    PageReadGuard g = page_cache()->fix_read_linked(index_->def->database, page_);
    if (!g) return corrupt(index_, page_);
    position_ = int64_t(trie_count(g.data())) - 1;
  }
  return settle_backward(row, false);
}

int TrieCursor::next(BtreeRowId* row) {
  if (page_ == 0) return 0;
  ++position_;
  return settle_forward(row, run_inside_);
}

int TrieCursor::prior(BtreeRowId* row) {
  if (page_ == 0) return 0;
  --position_;
  return settle_backward(row, run_inside_);
}

// Moves to the entry at or after the position and checks the upper bound (not again
// within a run of one key already found inside).
int TrieCursor::settle_forward(BtreeRowId* row, bool checked) {
  EntryKeys keys(index_);
  for (uint32_t steps = 0;; ++steps) {
    PageReadGuard g = page_cache()->fix_read_linked(index_->def->database, page_);
    if (!g || !is_trie_page(index_, g.data()) || !is_leaf(g.data())) return corrupt(index_, page_);
    const uint8_t* d = g.data();
    if (position_ >= int64_t(trie_count(d))) {
      const uint32_t next = btree_get32(d + 14);
      if (next == 0 || steps > (1u << 30)) {
        page_ = 0;
        return 0;
      }
      page_ = next;
      position_ = 0;
      checked = false;
      continue;
    }
    const BtreeRowId r = trie_leaf_row(d, uint32_t(position_));
    if (has_upper_ && !checked) {
      uint8_t k[TRIE_KEY_BYTES];
      uint32_t part = 0;
      int l = keys.row_key(r, k, sizeof k, &part);
      if (l < 0) return BTREE_CORRUPT;
      uint32_t bit = 0;
      if (trie_first_diff_bit(k, uint32_t(l), upper_.bytes, upper_.length, &bit) != 0) {
        page_ = 0;
        return 0;
      }
    }
    run_inside_ = trie_leaf_same_as_next(d, uint32_t(position_));
    *row = r;
    return 1;
  }
}

int TrieCursor::settle_backward(BtreeRowId* row, bool checked) {
  EntryKeys keys(index_);
  for (uint32_t steps = 0;; ++steps) {
    PageReadGuard g = page_cache()->fix_read_linked(index_->def->database, page_);
    if (!g || !is_trie_page(index_, g.data()) || !is_leaf(g.data())) return corrupt(index_, page_);
    const uint8_t* d = g.data();
    if (position_ >= int64_t(trie_count(d))) position_ = int64_t(trie_count(d)) - 1;
    if (position_ < 0) {
      const uint32_t prev = btree_get32(d + 10);
      if (prev == 0 || steps > (1u << 30)) {
        page_ = 0;
        return 0;
      }
      page_ = prev;
      PageReadGuard p = page_cache()->fix_read_linked(index_->def->database, prev);
      if (!p || !is_trie_page(index_, p.data())) return corrupt(index_, prev);
      position_ = int64_t(trie_count(p.data())) - 1;
      // The entry stepped to shares its key with the one left only when its bit says so.
      checked = checked && position_ >= 0 && trie_leaf_same_as_next(p.data(), uint32_t(position_));
      continue;
    }
    // Going backward, a run continues when this entry shares its key with the next.
    if (checked && !trie_leaf_same_as_next(d, uint32_t(position_))) checked = false;
    const BtreeRowId r = trie_leaf_row(d, uint32_t(position_));
    if (has_lower_ && !checked) {
      uint8_t k[TRIE_KEY_BYTES];
      uint32_t part = 0;
      int l = keys.row_key(r, k, sizeof k, &part);
      if (l < 0) return BTREE_CORRUPT;
      uint32_t bit = 0;
      trie_first_diff_bit(k, uint32_t(l), lower_.bytes, lower_.length, &bit);
      // Before the lower bound: the bound has the 1 bit where they differ.
      const int key_one = trie_first_diff_bit(lower_.bytes, lower_.length, k, uint32_t(l), &bit);
      if (key_one != 0) {
        page_ = 0;
        return 0;
      }
    }
    run_inside_ = true;
    *row = r;
    return 1;
  }
}
