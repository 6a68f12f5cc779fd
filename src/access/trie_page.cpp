// Bit-trie index pages: keys, first differing bits and the node array.
#include "access/trie_page.h"

#include <algorithm>
#include <cstring>

#include "access/index_flags.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

uint32_t node_start(const uint8_t* page) {
  const uint32_t n = trie_count(page);
  return trie_key_offset(page) - TRIE_NODE_SIZE * (n > 0 ? n - 1 : 0);
}
uint32_t node_inc(const uint8_t* page, uint32_t base, uint32_t j) { return btree_get16(page + base + 4 * j); }
uint32_t node_left(const uint8_t* page, uint32_t base, uint32_t j) { return btree_get16(page + base + 4 * j + 2); }
// One step down the node array from node j (subtree of s entries, the first at index first)
// into its left subtree of l entries or its right one.
inline void node_descend(bool left, uint32_t l, uint32_t& s, uint32_t& j, uint32_t& first) {
  if (left) {
    s = l;
    j += 1;
  } else {
    first += l;
    j += l;
    s -= l;
  }
}

int key_bit(const uint8_t* key, uint32_t length, uint32_t bit) {
  if (bit / 8 >= length) return 1;
  return (key[bit / 8] >> (7 - bit % 8)) & 1;
}

}  // namespace

void trie_key_build(TrieSearchKey* key, const BtreeIndex* index, ExprNode* const* values, uint32_t count,
                    const BtreeRowId* row, uint8_t terminator) {
  key->flags = 0;
  uint32_t p = 0;
  const uint32_t k = std::min({count, index->key_columns, BTREE_MAX_KEY_COLUMNS});
  // Room kept for the row-id part (six bytes).
  const uint32_t limit = TRIE_KEY_BYTES - 6;
  for (uint32_t j = 0; j < k && p < limit; ++j) {
    ExprNode* v = values[j];
    const uint32_t start = p;
    if (v == nullptr || (v->flags & EXPR_NULL)) {
      key->bytes[p++] = 0x40;
      key->flags |= TRIE_KEY_HAS_NULL;
    } else {
      key->bytes[p++] = 0x80;
      // Each column takes its whole allowance: the encodings pad a shorter value (zero
      // bytes, blank weights), so a value that is a prefix of another sorts first and the
      // next column's marker never meets a value byte.
      const BtreeKeyColumn& c = index->columns[j];
      const uint32_t width = std::min<uint32_t>(std::max<uint32_t>(c.max_key_length, 1), limit - p);
      std::memset(key->bytes + p, 0, width);
      c.type->key_encode(key->bytes + p, width, v);
      p += width;
    }
    if (!index->columns[j].ascending)
      for (uint32_t b = start; b < p; ++b) key->bytes[b] = uint8_t(~key->bytes[b]);
  }
  key->key_part = uint16_t(p);
  if (row != nullptr) {
    key->bytes[p++] = 0x80;
    if (!(index->unique && !(key->flags & TRIE_KEY_HAS_NULL))) {
      key->bytes[p++] = uint8_t(row->page >> 24);
      key->bytes[p++] = uint8_t(row->page >> 16);
      key->bytes[p++] = uint8_t(row->page >> 8);
      key->bytes[p++] = uint8_t(row->page);
      key->bytes[p++] = row->slot;
    }
  } else {
    key->bytes[p++] = terminator;
  }
  key->length = uint16_t(p);
}

int trie_first_diff_bit(const uint8_t* a, uint32_t la, const uint8_t* b, uint32_t lb, uint32_t* bit) {
  const uint32_t m = std::min(la, lb);
  for (uint32_t i = 0; i < m; ++i) {
    const uint8_t x = a[i] ^ b[i];
    if (x != 0) {
      const uint32_t lead = uint32_t(__builtin_clz(uint32_t(x)) - 24);
      *bit = 8 * i + lead;
      return (a[i] >> (7 - lead)) & 1;
    }
  }
  // Past the shorter string it reads as 0xFF bytes.
  const uint8_t* longer = la > lb ? a : b;
  const uint32_t ll = std::max(la, lb);
  for (uint32_t i = m; i < ll; ++i) {
    if (longer[i] != 0xFF) {
      const uint32_t lead = uint32_t(__builtin_clz(uint32_t(uint8_t(~longer[i]))) - 24);
      *bit = 8 * i + lead;
      // The shorter side has the 1 bit there.
      return la < lb ? 1 : 0;
    }
  }
  *bit = 8 * ll;
  return 0;
}

bool trie_page_sound(const uint8_t* page, uint32_t page_size) {
  if (page_size < 64 || page_size > 65536) return false;
  const uint16_t f = btree_flags(page);
  if ((f & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE || !(f & TRIE_PAGE)) return false;
  const uint32_t n = trie_count(page);
  const uint32_t k = trie_key_offset(page);
  if (k > page_size || k < TRIE_HEADER_SIZE) return false;
  const uint64_t need = TRIE_HEADER_SIZE + uint64_t(trie_entry_size(page)) * n + TRIE_NODE_SIZE * uint64_t(n > 0 ? n - 1 : 0);
  return need <= k;
}

bool trie_page_has_room(const uint8_t* page) {
  const uint32_t n = trie_count(page);
  const uint32_t k = trie_key_offset(page);
  const uint64_t need = TRIE_HEADER_SIZE + uint64_t(trie_entry_size(page)) * (n + 1) + TRIE_NODE_SIZE * uint64_t(n);
  return n < 0xffff && need <= k;
}

void trie_page_format(uint8_t* page, uint32_t page_size, uint16_t flags, uint32_t table_id, uint32_t dbspace) {
  const uint16_t own = btree_flags(page) & BTREE_OWN_BIT;
  const uint32_t number = btree_get32(page);
  std::memset(page, 0, page_size);
  btree_put32(page, number);
  btree_put16(page + 4, BTREE_PAGE_TYPE | TRIE_PAGE | own | (flags & ~(BTREE_NEW_CLEARED | BTREE_OWN_BIT)));
  btree_put16(page + 8, page_size);
  btree_put16(page + 18, btree_table_field(table_id));
  btree_put32(page + 20, (dbspace & 0xf) << 28);
}

BtreeRowId trie_leaf_row(const uint8_t* page, uint32_t i) {
  const uint8_t* e = page + TRIE_HEADER_SIZE + TRIE_LEAF_ENTRY * i;
  const uint32_t w = btree_get32(e);
  return BtreeRowId{(w & 0x0fffffffu) | (btree_get32(page + 20) & 0xf0000000u), e[4]};
}

bool trie_leaf_same_as_next(const uint8_t* page, uint32_t i) {
  return (btree_get32(page + TRIE_HEADER_SIZE + TRIE_LEAF_ENTRY * i) & TRIE_SAME_AS_NEXT) != 0;
}

void trie_leaf_set_same_as_next(uint8_t* page, uint32_t i, bool on) {
  uint8_t* e = page + TRIE_HEADER_SIZE + TRIE_LEAF_ENTRY * i;
  const uint32_t w = btree_get32(e);
  btree_put32(e, on ? (w | TRIE_SAME_AS_NEXT) : (w & ~TRIE_SAME_AS_NEXT));
}

int trie_page_search(const uint8_t* page, uint32_t page_size, const uint8_t* key, uint32_t length,
                     TrieKeySource* keys, TriePagePos* pos) {
  *pos = TriePagePos{};
  if (!trie_page_sound(page, page_size)) return 0;
  const uint32_t n = trie_count(page);
  if (n == 0) return 1;
  const uint32_t base = node_start(page);
  // 1. The bit walk to a candidate.
  uint32_t s = n, bit = 0, j = 0, at = 0;
  while (s >= 2) {
    bit += node_inc(page, base, j);
    const uint32_t l = node_left(page, base, j);
    if (l == 0 || l >= s) return 0;
    node_descend(bit / 8 < length && key_bit(key, length, bit) == 0, l, s, j, at);
  }
  // 2. The candidate's key and the first differing bit.
  uint8_t candidate[TRIE_KEY_BYTES + 1];
  const int cl = keys->entry_key(page, at, candidate, sizeof candidate);
  if (cl < 0) return 0;
  uint32_t d = 0;
  const bool one = trie_first_diff_bit(key, length, candidate, uint32_t(cl), &d) != 0;
  pos->candidate = at;
  pos->bit = d;
  pos->key_has_one = one;
  if (d >= 8 * std::max<uint32_t>(length, uint32_t(cl))) {
    // Equal to the candidate (nodes past the key's end are on its path too).
    pos->position = at;
    return 1;
  }
  // 3. Again from the root towards the candidate while the nodes lie at or before d.
  s = n;
  bit = 0;
  j = 0;
  uint32_t first = 0;
  while (s >= 2) {
    const uint32_t nb = bit + node_inc(page, base, j);
    if (nb > d) break;
    const uint32_t l = node_left(page, base, j);
    node_descend(at < first + l, l, s, j, first);
    bit = nb;
  }
  pos->position = one ? first + s : first;
  return 1;
}

uint32_t trie_node_insert(uint8_t* page, const TriePagePos& pos, const uint8_t* entry) {
  const uint32_t n = trie_count(page);
  const uint32_t es = trie_entry_size(page);
  const uint32_t koff = trie_key_offset(page);
  uint32_t at = 0;
  if (n > 0) {
    const uint32_t base = node_start(page);
    // Descend towards the candidate while the nodes lie before d.
    uint32_t s = n, consumed = 0, j = 0, first = 0;
    while (s >= 2) {
      const uint32_t inc = node_inc(page, base, j);
      if (consumed + inc > pos.bit) break;
      const uint32_t l = node_left(page, base, j);
      const bool left = pos.candidate < first + l;
      if (left) btree_put16(page + base + 4 * j + 2, l + 1);  // the new entry joins the left subtree
      node_descend(left, l, s, j, first);
      consumed += inc;
    }
    const uint32_t new_inc = pos.bit - consumed;
    if (s >= 2) btree_put16(page + base + 4 * j, node_inc(page, base, j) - new_inc);
    // The node array grows down by one node; the new node goes at index j.
    std::memmove(page + base - TRIE_NODE_SIZE, page + base, size_t(TRIE_NODE_SIZE) * j);
    uint8_t* node = page + base - TRIE_NODE_SIZE + TRIE_NODE_SIZE * j;
    btree_put16(node, new_inc);
    btree_put16(node + 2, pos.key_has_one ? s : 1);
    at = pos.key_has_one ? first + s : first;
  }
  (void)koff;
  uint8_t* e = page + TRIE_HEADER_SIZE + es * at;
  std::memmove(e + es, e, size_t(es) * (n - at));
  std::memcpy(e, entry, es);
  btree_put16(page + 6, n + 1);
  return at;
}

void trie_entry_remove(uint8_t* page, uint32_t i) {
  const uint32_t n = trie_count(page);
  const uint32_t es = trie_entry_size(page);
  if (i >= n) return;
  if (n >= 2) {
    const uint32_t base = node_start(page);
    uint32_t s = n, j = 0, first = 0;
    uint32_t parent = 0;
    bool entry_left = false;
    // Walk to the entry; left sizes of the nodes whose left subtree holds it shrink, and
    // the last node passed (whose subtree loses its single-entry side) goes.
    for (;;) {
      const uint32_t l = node_left(page, base, j);
      parent = j;
      if (i < first + l) {
        entry_left = true;
        if (l == 1) break;
        btree_put16(page + base + 4 * j + 2, l - 1);
      } else {
        entry_left = false;
        if (s - l == 1) break;
      }
      node_descend(entry_left, l, s, j, first);
    }
    const uint32_t l = node_left(page, base, parent);
    const uint32_t inc = node_inc(page, base, parent);
    // The remaining side's root node (when that side has one) takes the increment.
    const uint32_t other_size = entry_left ? s - 1 : l;
    if (other_size >= 2) {
      const uint32_t k = parent + 1;  // right subtree after a left leaf, or the left subtree
      btree_put16(page + base + 4 * k, node_inc(page, base, k) + inc);
    }
    std::memmove(page + base + TRIE_NODE_SIZE, page + base, size_t(TRIE_NODE_SIZE) * parent);
  }
  uint8_t* e = page + TRIE_HEADER_SIZE + es * i;
  std::memmove(e, e + es, size_t(es) * (n - 1 - i));
  std::memset(page + TRIE_HEADER_SIZE + es * (n - 1), 0, es);
  btree_put16(page + 6, n - 1);
}

namespace {

bool check_subtree(const uint8_t* page, uint32_t base, uint32_t j, uint32_t s, uint32_t nodes, int depth) {
  if (s < 2) return true;
  if (j >= nodes || depth > 0xffff) return false;
  const uint32_t l = node_left(page, base, j);
  if (l == 0 || l >= s) return false;
  return check_subtree(page, base, j + 1, l, nodes, depth + 1) && check_subtree(page, base, j + l, s - l, nodes, depth + 1);
}

}  // namespace

int trie_check_nodes(const uint8_t* page, uint32_t page_size) {
  if (!trie_page_sound(page, page_size)) return 0;
  const uint32_t n = trie_count(page);
  if (n <= 1) return 1;
  return check_subtree(page, node_start(page), 0, n, n - 1, 0) ? 1 : 0;
}
