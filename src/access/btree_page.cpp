// B-tree index pages: formats, key encoding and comparison, page search, leaf changes and
// page checks. See btree_page.h.
#include "access/btree_page.h"

#include <algorithm>
#include <cstdio>

#include "cache/database_file.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/value_buffer.h"
#include "values/type_descriptor.h"

namespace {

constexpr uint32_t NO_RUN = 0;
constexpr uint32_t RUN_UNKNOWN = 0xffff;


// O(1) header check done on every fix: type, entry array below the heap, heap inside.
bool header_sound(const uint8_t* page, uint32_t page_size) {
  if ((btree_flags(page) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE) return false;
  uint32_t n = btree_count(page);
  uint32_t heap = btree_heap_start(page);
  if (heap > page_size - BTREE_HEADER_SIZE) return false;
  return uint64_t(btree_entry_size(page)) * (n + 1) <= heap;
}

// Whether a type's key encoding is a byte string padded to the allowance (the string and
// binary family), whose length counts only the value's own bytes.
bool pads_to_allowance(const TypeDescriptor* t) {
  switch (t->type_code()) {
    case TYPE_STRING:
    case TYPE_FIXCHAR:
    case TYPE_VARCHAR:
    case TYPE_LONG_VARCHAR:
    case TYPE_BINARY:
    case TYPE_LONG_BINARY:
    case TYPE_LONG_BINARY_ALT:
    case TYPE_BINARY_ALT:
      return true;
    default:
      return false;
  }
}

// The key offset of entry i, checked to lie in the key heap.
bool entry_offset(const BtreeIndex* index, const uint8_t* page, uint32_t i, uint32_t* out) {
  uint32_t k = btree_entry_key_offset(btree_entry(page, i), index->wide);
  if (k < btree_heap_start(page) || k > btree_key_end(index)) return false;
  *out = k;
  return true;
}

// The row id used for equal-row caching and row comparisons of an entry.
BtreeRowId entry_key_row(const BtreeIndex* index, const uint8_t* page, uint32_t i, uint32_t k) {
  if (index->old_format && k + BTREE_ROW_ID_BYTES <= btree_key_end(index)) {
    const uint8_t* key = btree_key_base(page) + k;
    return BtreeRowId{btree_get32(key), key[4]};
  }
  return btree_entry_row(btree_entry(page, i));
}

// Compares a search key with the stored key at offset k: prefix first, then the row.
int compare_at(const BtreeIndex* index, const IndexSearchKey* key, const uint8_t* page, uint32_t k,
               BtreeRowId row) {
  uint32_t room = index->old_format ? BTREE_ROW_ID_BYTES : 0;
  uint32_t end = btree_key_end(index);
  if (k + room > end) return BTREE_CORRUPT;
  uint32_t open = 0;
  int r = ikey_compare(index, key->key, key->length - room, btree_key_base(page) + k + room, end - k - room,
                       index->prefix_columns, &open);
  if (r == BTREE_CORRUPT || !(r & IDXPOS_EQUAL) || (index->whole_key && (r & IDXPOS_COMPLETE))) return r;
  if (index->prefix_columns >= index->key_columns && (r & IDXPOS_COMPLETE)) return r;
  uint32_t first = (r & IDXPOS_COMPLETE) ? index->prefix_columns : open;
  return btree_compare_row_columns(key, index, first, row);
}

}  // namespace

// ---- entries ----

BtreeEntryWord btree_entry_unpack(const uint8_t* e, bool wide) {
  BtreeEntryWord w;
  if (wide) {
    w.orphan = e[5] != 0;
    w.key_offset = btree_get16(e + 6);
    return w;
  }
  uint32_t word = btree_get32(e + 4);
  w.index_id = uint16_t((word >> 8) & 0x7ff);
  w.key_offset = (word >> 19) & 0xfff;
  w.orphan = (word >> 31) != 0;
  return w;
}

void btree_entry_pack(uint8_t* e, bool wide, const BtreeEntryWord& w) {
  if (wide) {
    e[5] = w.orphan ? 1 : 0;
    btree_put16(e + 6, w.key_offset);
    return;
  }
  uint32_t word = e[4] | (uint32_t(w.index_id & 0x7ff) << 8) | ((w.key_offset & 0xfff) << 19) |
                  (w.orphan ? 0x80000000u : 0);
  btree_put32(e + 4, word);
}

uint32_t btree_entry_key_offset(const uint8_t* e, bool wide) {
  return wide ? btree_get16(e + 6) : (btree_get32(e + 4) >> 19) & 0xfff;
}

bool btree_entry_set_key_offset(uint8_t* e, bool wide, uint32_t offset) {
  if (wide) {
    if (offset > 0xffff) return false;
    btree_put16(e + 6, offset);
    return true;
  }
  if (offset > BTREE_PACKED_MAX_OFFSET) return false;
  uint32_t word = btree_get32(e + 4);
  word = (word & ~(0xfffu << 19)) | (offset << 19);
  btree_put32(e + 4, word);
  return true;
}

bool btree_entry_add_key_offset(uint8_t* e, bool wide, int32_t delta) {
  int64_t v = int64_t(btree_entry_key_offset(e, wide)) + delta;
  if (v < 0) return false;
  return btree_entry_set_key_offset(e, wide, uint32_t(v));
}

uint32_t btree_internal_slot(const BtreeIndex* index) {
  return index->key_width + (index->no_row_room ? 0 : BTREE_ROW_ID_BYTES);
}

uint32_t btree_max_key_size(const BtreeIndex* index) {
  uint32_t n = index->old_format ? BTREE_ROW_ID_BYTES : 0;
  for (uint32_t j = 0; j < index->prefix_columns; ++j) {
    uint32_t a = index->columns[j].max_key_length;
    if (j + 1 == index->prefix_columns && index->last_column_bytes != 0) a = std::min(a, index->last_column_bytes);
    n += 1 + std::min<uint32_t>(a, IKEY_LENGTH_MASK);
  }
  return std::min(n, IKEY_AREA_BYTES);
}

bool btree_layout_fits(bool wide, uint32_t page_size) {
  return wide || page_size - BTREE_HEADER_SIZE <= BTREE_PACKED_MAX_OFFSET;
}

bool btree_page_sound(const uint8_t* page, uint32_t page_size, bool wide) {
  if (page_size <= BTREE_HEADER_SIZE || !header_sound(page, page_size)) return false;
  if (!btree_layout_fits(wide, page_size)) return false;
  uint32_t n = btree_count(page);
  uint32_t heap = btree_heap_start(page);
  uint32_t end = page_size - BTREE_HEADER_SIZE;
  bool leaf = btree_is_leaf(page);
  uint32_t prev = heap;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = btree_entry_key_offset(btree_entry(page, i), wide);
    if (k < heap || k >= end) return false;
    if (leaf) {
      if (k < prev) return false;
      prev = k;
    }
  }
  if (leaf && btree_entry_key_offset(btree_entry(page, n), wide) != end) return false;
  if (leaf && n > 0 && btree_entry_key_offset(btree_entry(page, 0), wide) != heap) return false;
  return true;
}

int btree_report_corrupt(const BtreeIndex* index, uint32_t page) {
  dbf_mark_damaged(index->database, page);
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u", unsigned(index->table_id), unsigned(page));
  err_set1(ERR_TEXT_GENERATION, text);
  return BTREE_CORRUPT;
}

// ---- search keys ----

void ikey_clear(IndexSearchKey* key) {
  key->values = nullptr;
  key->value_count = 0;
  key->key = key->area;
  key->length = 0;
  key->flags = 0;
  key->equal_found = false;
}

void ikey_reset(IndexSearchKey* key) {
  key->equal_found = false;
}

void ikey_build(IndexSearchKey* key, const BtreeIndex* index, ExprNode* const* values, uint32_t count,
                bool upper) {
  key->values = values;
  key->value_count = count;
  key->equal_found = false;
  uint32_t p = index->old_format ? BTREE_ROW_ID_BYTES : 0;
  if (p != 0) std::memset(key->area, 0, p);
  key->key = key->area + p;
  key->flags = upper ? IKEY_UPPER : 0;
  bool last_complete = false;
  uint32_t k1 = std::min(index->prefix_columns, BTREE_MAX_KEY_COLUMNS);
  for (uint32_t j = 0; j < k1; ++j) {
    ExprNode* v = j < count ? values[j] : nullptr;
    if (p >= IKEY_AREA_BYTES) break;
    if (v == nullptr) {
      key->area[p++] = upper ? IKEY_HIGH : IKEY_LOW;
      key->flags |= IKEY_INCOMPLETE;
      last_complete = false;
      continue;
    }
    if (v->flags & EXPR_NULL) {
      key->area[p++] = IKEY_NULL;
      key->flags |= IKEY_INCOMPLETE;
      last_complete = false;
      continue;
    }
    const BtreeKeyColumn& c = index->columns[j];
    uint32_t a = c.max_key_length;
    if (j + 1 == k1 && index->last_column_bytes != 0) a = std::min(a, index->last_column_bytes);
    // The header's seven length bits and the key area bound what one column may use.
    a = std::min({a, uint32_t(IKEY_LENGTH_MASK), IKEY_AREA_BYTES - p - 1});
    uint32_t len = 0;
    // A column left no key bytes (a long value, whose declared size is no bound, or a key
    // area already full) holds nothing of the value: equal keys are decided by the row.
    bool complete = a > 0;
    if (a > 0) {
      uint32_t full = c.type->key_encode(key->area + p + 1, a, v);
      complete = full <= a;
      const bool padded = pads_to_allowance(c.type);
      // A byte string's encoding goes on with its padding up to the allowance: that
      // padding is part of the key, or "ab" and "abb" would trim to the same bytes.
      len = padded && complete ? a : std::min(full, a);
      while (len > 1 && key->area[p + 1 + len - 1] == key->area[p + 1 + len - 2]) --len;
      // When the trimmed run reaches back into the value's own bytes (the value ends in
      // its padding byte, or fills the allowance exactly), a value one byte shorter or
      // longer has the same bytes: the key is marked incomplete so equal bytes are
      // decided by the row.
      if (padded && complete && len <= full) complete = false;
      // A character encoder looks at no more than A + 1 bytes of the value and, with blank
      // padding, drops the blanks that end them: "ab  ab   x" looks like "ab  ab" there.
      // A value running on past what the encoder saw is decided by the row.
      if (padded && complete) {
        const ValueBufferCore* whole_value = val_buffer(v);
        if (whole_value != nullptr && whole_value->length > a + 1) complete = false;
      }
    }
    key->area[p] = uint8_t(len | (complete ? IKEY_COMPLETE : 0));
    if (!c.ascending)
      for (uint32_t b = 0; b < len; ++b) key->area[p + 1 + b] = uint8_t(~key->area[p + 1 + b]);
    p += 1 + len;
    last_complete = complete;
  }
  for (uint32_t j = k1; j < index->key_columns; ++j) {
    ExprNode* v = j < count ? values[j] : nullptr;
    if (v == nullptr || (v->flags & EXPR_NULL)) {
      key->flags |= IKEY_INCOMPLETE;
      break;
    }
  }
  key->length = p;
  if (last_complete) key->flags |= IKEY_LAST_COMPLETE;
}

void ikey_init_from_values(IndexSearchKey* key, const BtreeIndex* index, ExprNode* const* values,
                           uint32_t count, bool upper) {
  ikey_clear(key);
  ikey_build(key, index, values, count, upper);
}

int ikey_compare(const BtreeIndex* index, const uint8_t* a, uint32_t a_length, const uint8_t* b,
                 uint32_t b_length, uint32_t columns, uint32_t* first_open) {
  uint32_t pa = 0, pb = 0;
  uint32_t open = columns;
  if (first_open != nullptr) *first_open = columns;
  for (uint32_t c = 0; c < columns; ++c) {
    if (pa >= a_length) {  // a search key shorter than the prefix
      if (first_open != nullptr && open == columns) *first_open = c;
      return IDXPOS_EQUAL;
    }
    if (pb >= b_length) return BTREE_CORRUPT;
    uint8_t ha = a[pa], hb = b[pb];
    bool descending = !index->columns[c].ascending;
    if (ha == IKEY_LOW) return IDXPOS_GREATER;
    if (ha == IKEY_HIGH) return IDXPOS_LESS;
    if (ha == IKEY_NULL) {
      if (hb == IKEY_NULL) {
        ++pa;
        ++pb;
        continue;
      }
      if (hb >= IKEY_LOW) return BTREE_CORRUPT;  // bounds are never stored
      return (index->null_ordered && descending) ? IDXPOS_LESS : IDXPOS_GREATER;
    }
    if (hb >= IKEY_LOW) {
      if (hb != IKEY_NULL) return BTREE_CORRUPT;
      return (index->null_ordered && descending) ? IDXPOS_GREATER : IDXPOS_LESS;
    }
    uint32_t la = ha & IKEY_LENGTH_MASK, lb = hb & IKEY_LENGTH_MASK;
    if (pa + 1 + la > a_length) return BTREE_CORRUPT;
    if (pb + 1 + lb > b_length) return BTREE_CORRUPT;
    const uint8_t* da = a + pa + 1;
    const uint8_t* db = b + pb + 1;
    uint32_t m = la < lb ? la : lb;
    for (uint32_t i = 0; i < m; ++i)
      if (db[i] != da[i]) return db[i] < da[i] ? IDXPOS_LESS : IDXPOS_GREATER;
    // The shorter side goes on repeating its last byte (its header when it has none).
    if (la < lb) {
      uint8_t ext = la ? da[la - 1] : ha;
      for (uint32_t i = la; i < lb; ++i)
        if (db[i] != ext) return db[i] < ext ? IDXPOS_LESS : IDXPOS_GREATER;
    } else if (lb < la) {
      uint8_t ext = lb ? db[lb - 1] : hb;
      for (uint32_t i = lb; i < la; ++i)
        if (ext != da[i]) return ext < da[i] ? IDXPOS_LESS : IDXPOS_GREATER;
    }
    if (open == columns && !((ha & IKEY_COMPLETE) && (hb & IKEY_COMPLETE))) {
      open = c;
      if (first_open != nullptr) *first_open = c;
    }
    pa += 1 + la;
    pb += 1 + lb;
  }
  return IDXPOS_EQUAL | (open == columns ? IDXPOS_COMPLETE : 0);
}

int btree_compare_row_columns(const IndexSearchKey* key, const BtreeIndex* index, uint32_t first_column,
                              BtreeRowId row) {
  if (first_column >= index->key_columns) return IDXPOS_EQUAL;
  const_cast<BtreeIndex*>(index)->row_reads.fetch_add(1, std::memory_order_relaxed);
  if (index->rows == nullptr) {
    service_unavailable("btree_compare_row_columns");
    return 0;
  }
  for (uint32_t c = first_column; c < index->key_columns && c < BTREE_MAX_KEY_COLUMNS; ++c) {
    ExprNode* v = c < key->value_count && key->values != nullptr ? key->values[c] : nullptr;
    if (v == nullptr) return (key->flags & IKEY_UPPER) ? IDXPOS_LESS : IDXPOS_GREATER;
    int r = index->rows->compare_column(index, row, c, v);
    // Guessing an order here would let an insertion go ahead at a wrong place.
    if (r == BTREE_ROW_UNREADABLE) return BTREE_ROW_FAILED;
    if (r == 0) continue;
    if (!index->columns[c].ascending) r = -r;
    return r < 0 ? IDXPOS_LESS : IDXPOS_GREATER;
  }
  return IDXPOS_EQUAL;
}

int iscan_compare_bound(const BtreeIndex* index, const IndexSearchKey* key, const uint8_t* page, uint32_t i) {
  uint32_t k;
  if (!entry_offset(index, page, i, &k)) return BTREE_CORRUPT;
  return compare_at(index, key, page, k, entry_key_row(index, page, i, k));
}

// ---- searches ----

int btree_page_search(const BtreeIndex* index, const IndexSearchKey* key, IndexSearchPos* pos,
                      const uint8_t* page) {
  if (!header_sound(page, index->page_size) || !btree_layout_fits(index->wide, index->page_size))
    return BTREE_CORRUPT;
  bool leaf = btree_is_leaf(page);
  pos->run_offset = NO_RUN;
  bool sharing = leaf && index->key_sharing;
  bool all_values = !(key->flags & IKEY_INCOMPLETE) && key->value_count >= index->key_columns;
  uint32_t lo = 0, hi = btree_count(page);
  int last = 0;
  const bool wide = index->wide;
  const uint32_t entry_size = leaf ? BTREE_LEAF_ENTRY : BTREE_INTERNAL_ENTRY;
  const uint8_t* entries = page + BTREE_HEADER_SIZE;
  const uint32_t heap = btree_heap_start(page);
  const uint32_t end = btree_key_end(index);
  const uint32_t room = index->old_format ? BTREE_ROW_ID_BYTES : 0;
  const uint32_t key_step = hi != 0 && heap < end ? uint32_t((uint64_t(end - heap) << 16) / hi) : 0;
  while (lo != hi) {
    uint32_t mid = (lo + hi) / 2;
    const uint8_t* e = entries + mid * entry_size;
    // A leaf is rarely in the processor's caches: the entries of both possible next probes
    // are fetched while this one's key is compared, and so are the places their keys most
    // likely have (keys lie in entry order, so entry j's key sits about j / n of the way
    // through the key heap). A wrong guess costs a fetch, never a result.
    const uint32_t left = (lo + mid) / 2, right = (mid + 1 + hi) / 2;
    __builtin_prefetch(entries + left * entry_size);
    __builtin_prefetch(entries + right * entry_size);
    __builtin_prefetch(btree_key_base(page) + heap + ((uint64_t(left) * key_step) >> 16));
    __builtin_prefetch(btree_key_base(page) + heap + ((uint64_t(right) * key_step) >> 16));
    uint32_t k = wide ? btree_get16(e + 6) : (btree_get32(e + 4) >> 19) & 0xfff;
    if (k < heap || k > end) return BTREE_CORRUPT;
    BtreeRowId row = index->old_format ? entry_key_row(index, page, mid, k) : btree_entry_row(e);
    int code = 0;
    bool equal = false;
    if (pos->equal_row_valid && row == pos->equal_row) {
      equal = true;
    } else if (pos->run_offset != NO_RUN && pos->run_offset != RUN_UNKNOWN) {
      if (k == pos->run_offset) {
        equal = true;
        pos->equal_row = row;
        pos->equal_row_valid = true;
      } else if (all_values) {
        code = k < pos->run_offset ? IDXPOS_LESS : IDXPOS_GREATER;
      }
    }
    if (!equal && code == 0) {
      if (k + room > end) return BTREE_CORRUPT;
      uint32_t open = 0;
      int r = ikey_compare(index, key->key, key->length - room, btree_key_base(page) + k + room, end - k - room,
                           index->prefix_columns, &open);
      if (r == BTREE_CORRUPT) return r;
      if (r & (IDXPOS_LESS | IDXPOS_GREATER)) {
        code = r;
      } else {
        BtreeRowId used = row;
        if (!(r & IDXPOS_COMPLETE) || (!index->whole_key && index->prefix_columns < index->key_columns)) {
          uint32_t first = (r & IDXPOS_COMPLETE) ? index->prefix_columns : open;
          if (sharing && !index->old_format) {
            // The run's first entry names the row whose key the shared bytes are.
            uint32_t f = mid;
            while (f > 0 && btree_entry_key_offset(btree_entry(page, f - 1), index->wide) == k) --f;
            used = btree_entry_row(btree_entry(page, f));
          }
          int rr = btree_compare_row_columns(key, index, first, used);
          if (rr == BTREE_ROW_FAILED) return rr;
          if (!(rr & IDXPOS_EQUAL)) code = rr & (IDXPOS_LESS | IDXPOS_GREATER);
        }
        if (code == 0) {
          equal = true;
          pos->equal_row = used;
          pos->equal_row_valid = true;
        }
      }
    }
    if (equal) {
      if (sharing) pos->run_offset = k;
      if (index->old_format && !index->wide) {
        uint16_t x = btree_entry_unpack(e, false).index_id;
        if (x != index->index_id) code = IDXPOS_KEY_EQUAL | (x < index->index_id ? IDXPOS_LESS : IDXPOS_GREATER);
      }
      if (code == 0) {
        int o = btree_row_id_order(btree_entry_row(e), pos->target);
        if (o == IDXPOS_EQUAL) {
          pos->position = mid;
          pos->code = IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL;
          return pos->code;
        }
        code = IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | o;
      }
    }
    if (code & IDXPOS_LESS) {
      lo = mid + 1;
    } else {
      last = code;
      hi = mid;
    }
  }
  pos->position = hi;
  pos->code = (last & (IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX)) | IDXPOS_GREATER;
  return pos->code;
}

namespace {

bool is_root(const uint8_t* page) {
  return (btree_flags(page) & (BTREE_TYPE_MASK | BTREE_ROOT)) == (BTREE_PAGE_TYPE | BTREE_ROOT);
}

// Descends to the leaf for the key; the leaf stays fixed for reading in pos->leaf.
int descend(const BtreeIndex* index, const IndexSearchKey* key, IndexSearchPos* pos) {
  const_cast<BtreeIndex*>(index)->searches.fetch_add(1, std::memory_order_relaxed);
  pos->equal_row_valid = false;
  pos->leaf.release();
  if (index->root == 0) return btree_report_corrupt(index, 0);
  // Pages are fixed as links: a damaged child link (outside the file, to a freed page or
  // one holding another page's image) reports the tree damaged instead of stopping.
  PageReadGuard g = page_cache()->fix_read_linked(index->database, index->root);
  if (!g || !is_root(g.data())) return btree_report_corrupt(index, index->root);
  for (uint32_t depth = 0;; ++depth) {
    int r = btree_page_search(index, key, pos, g.data());
    if (r == BTREE_ROW_FAILED) return BTREE_CORRUPT;
    if (r == BTREE_CORRUPT) return btree_report_corrupt(index, g.page());
    if (btree_is_leaf(g.data())) {
      pos->leaf = std::move(g);
      return r;
    }
    uint32_t child = btree_child_at(g.data(), pos->position);
    // A path longer than any tree of 2^32 pages could be is a cycle of damaged links.
    if (child == 0 || child == g.page() || depth > 64) return btree_report_corrupt(index, g.page());
    PageReadGuard c = page_cache()->fix_read_linked(index->database, child);
    if (!c || (btree_flags(c.data()) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE || (btree_flags(c.data()) & BTREE_ROOT))
      return btree_report_corrupt(index, child);
    g = std::move(c);
  }
}

}  // namespace

int btree_search(const BtreeIndex* index, const IndexSearchKey* key, IndexSearchPos* pos) {
  return descend(index, key, pos);
}

int btree_search_for_update(const BtreeIndex* index, const IndexSearchKey* key, IndexSearchPos* pos,
                            PageWriteGuard* leaf) {
  for (;;) {
    const uint64_t shape = index->shape_changes.load();
    int r = descend(index, key, pos);
    if (r == BTREE_CORRUPT) return r;
    // Leaf changes never change the tree's shape, so without a split or a structural
    // removal meanwhile the leaf found stays the key's leaf while the fix turns
    // exclusive. When the pin turned exclusive without being let go, nobody changed the
    // leaf since the search and the position found stays (the common case, worth a leaf
    // search per insertion); otherwise its entries may have moved: it is searched again.
    // After a shape change the leaf may have given entries away or gone: the descent
    // starts again.
    bool in_place = false;
    *leaf = pos->leaf.upgrade(&in_place);
    if (index->shape_changes.load() == shape) {
      if (in_place) return r;
      break;
    }
    leaf->release();
  }
  pos->equal_row_valid = false;
  int r = btree_page_search(index, key, pos, leaf->data());
  if (r == BTREE_ROW_FAILED) {
    leaf->release();
    return BTREE_CORRUPT;
  }
  if (r == BTREE_CORRUPT) return btree_report_corrupt(index, leaf->page());
  return r;
}

// ---- leaf changes ----

namespace {

// Whether a neighbour leaf named by a link of a leaf the caller holds for update can be
// fixed and is a sound leaf (fixed as a link, right to left, and let go again).
bool neighbour_leaf_sound(const BtreeIndex* index, uint32_t page) {
  PageReadGuard g = page_cache()->fix_read_linked(index->database, page);
  return g && btree_page_sound(g.data(), index->page_size, index->wide) && btree_is_leaf(g.data());
}

}  // namespace

int btree_leaf_insert(BtreeIndex* index, IndexSearchKey* key, IndexSearchPos* pos, PageWriteGuard* leaf,
                      bool orphan) {
  uint8_t* page = leaf->data();
  if (!header_sound(page, index->page_size) || !btree_is_leaf(page) ||
      !btree_layout_fits(index->wide, index->page_size))
    return btree_report_corrupt(index, leaf->page());
  const bool wide = index->wide;
  uint32_t n = btree_count(page);
  uint32_t heap = btree_heap_start(page);
  uint32_t at = pos->position;
  if (at > n) return btree_report_corrupt(index, leaf->page());
  if (heap < BTREE_LEAF_ENTRY * (n + 2)) return 0;
  // An entry at the front changes the previous leaf's run flag afterwards: that leaf (a link
  // read from this one) is checked before anything changes.
  if (at == 0 && btree_prev_leaf(page) != 0 && !neighbour_leaf_sound(index, btree_prev_leaf(page)))
    return btree_report_corrupt(index, btree_prev_leaf(page));
  uint32_t len = key->length;
  uint32_t end = btree_key_end(index);
  auto equal_at = [&](uint32_t i, uint32_t* offset) -> int {
    uint32_t k;
    if (!entry_offset(index, page, i, &k)) return BTREE_CORRUPT;
    *offset = k;
    if (pos->run_offset == RUN_UNKNOWN) {
      int r = iscan_compare_bound(index, key, page, i);
      if (r < 0) return r;
      return (r & IDXPOS_EQUAL) ? 1 : 0;
    }
    if (k + len > end) return 0;
    return std::memcmp(btree_key_base(page) + k, key->area, len) == 0 ? 1 : 0;
  };
  uint32_t d = 0;
  if (index->key_sharing && pos->run_offset != RUN_UNKNOWN) {
    d = pos->run_offset;
    if (d != 0 && (d < heap || d >= end)) return btree_report_corrupt(index, leaf->page());
  } else {
    uint32_t k = 0;
    int eq = 0;
    if (at < n) {
      eq = equal_at(at, &k);
      if (eq == BTREE_ROW_FAILED) return BTREE_CORRUPT;
      if (eq == BTREE_CORRUPT) return btree_report_corrupt(index, leaf->page());
      if (eq) d = k;
    }
    if (d == 0 && at > 0) {
      uint32_t kb;
      if (!entry_offset(index, page, at - 1, &kb) || (at < n && !entry_offset(index, page, at, &k)))
        return btree_report_corrupt(index, leaf->page());
      if (at == n || kb != k) {
        eq = equal_at(at - 1, &kb);
        if (eq == BTREE_ROW_FAILED) return BTREE_CORRUPT;
        if (eq == BTREE_CORRUPT) return btree_report_corrupt(index, leaf->page());
        if (eq) d = kb;
      }
    }
  }
  if (d == 0 && heap < BTREE_LEAF_ENTRY * (n + 2) + len) return 0;
  uint32_t h;  // the key offset of the entry that follows
  if (!entry_offset(index, page, at, &h)) return btree_report_corrupt(index, leaf->page());
  if (d == 0 && heap - len < BTREE_LEAF_ENTRY * (n + 2)) return 0;
  // An entry at the front decides whether the previous leaf's last key runs on into this
  // leaf: that comparison may read a row, so it is made before anything changes (a row that
  // cannot be read fails the insertion with nothing written).
  const uint32_t prev = btree_prev_leaf(page);
  PageWriteGuard prev_leaf;
  bool same = false;
  if (at == 0 && prev != 0) {
    prev_leaf = page_cache()->fix_update_linked(index->database, prev);
    if (!prev_leaf) return btree_report_corrupt(index, prev);
    const uint8_t* pd = prev_leaf.data();
    if (!header_sound(pd, index->page_size) || !btree_is_leaf(pd)) return btree_report_corrupt(index, prev);
    const uint32_t pn = btree_count(pd);
    if (pn > 0) {
      int r = iscan_compare_bound(index, key, pd, pn - 1);
      if (r == BTREE_ROW_FAILED) return BTREE_CORRUPT;
      if (r == BTREE_CORRUPT) return btree_report_corrupt(index, prev);
      same = (r & IDXPOS_EQUAL) != 0;
    }
  }

  leaf->mark_changed();
  if (index->handles != nullptr) index->handles->entry_inserted(index->database, leaf->page(), n, at);
  index->leaf_insertions.fetch_add(1, std::memory_order_relaxed);
  index->changes.fetch_add(1, std::memory_order_relaxed);
  uint8_t* e = btree_entry(page, at);
  std::memmove(e + BTREE_LEAF_ENTRY, e, size_t(n + 1 - at) * BTREE_LEAF_ENTRY);
  btree_put16(page + 6, n + 1);
  btree_put32(e, pos->target.page);
  e[4] = pos->target.slot;
  BtreeEntryWord w;
  w.index_id = index->index_id;
  w.orphan = orphan;
  if (d != 0) {
    w.key_offset = d;
    btree_entry_pack(e, wide, w);
    key->equal_found = true;
  } else {
    uint8_t* base = btree_key_base(page);
    std::memmove(base + heap - len, base + heap, h - heap);
    btree_put16(page + 8, heap - len);
    w.key_offset = h - len;
    btree_entry_pack(e, wide, w);
    // Every key before the insertion point moved down by len bytes. Inline, as this runs
    // over half a leaf on every insertion; a damaged offset smaller than len stays as it
    // was rather than borrow from the neighbouring fields (the page check reports it).
    uint8_t* first = btree_entry(page, 0);
    if (wide) {
      for (uint32_t i = 0; i < at; ++i) {
        uint8_t* o = first + i * BTREE_LEAF_ENTRY + 6;
        const uint32_t v = btree_get16(o);
        if (v >= len) btree_put16(o, v - len);
      }
    } else {
      for (uint32_t i = 0; i < at; ++i) {
        uint8_t* o = first + i * BTREE_LEAF_ENTRY + 4;
        const uint32_t v = btree_get32(o);
        if (((v >> 19) & 0xfff) >= len) btree_put32(o, v - (len << 19));
      }
    }
    std::memcpy(base + h - len, key->area, len);
  }
  if (prev_leaf) {
    uint8_t* pd = prev_leaf.data();
    uint16_t f = btree_flags(pd);
    btree_put16(pd + 4, same ? (f | BTREE_RUN_CONTINUES) : (f & ~BTREE_RUN_CONTINUES));
    if (same) key->equal_found = true;
  }
  return 1;
}

int btree_leaf_remove_entry(BtreeIndex* index, PageWriteGuard* leaf, uint32_t i) {
  uint8_t* page = leaf->data();
  if (!header_sound(page, index->page_size) || !btree_is_leaf(page)) return btree_report_corrupt(index, leaf->page());
  const bool wide = index->wide;
  uint32_t n = btree_count(page);
  if (i >= n) return btree_report_corrupt(index, leaf->page());
  uint32_t heap = btree_heap_start(page);
  uint32_t k = 0, k_next = 0, k_prev = 0;
  if (!entry_offset(index, page, i, &k) || !entry_offset(index, page, i + 1, &k_next) ||
      (i > 0 && !entry_offset(index, page, i - 1, &k_prev)) || k_next < k)
    return btree_report_corrupt(index, leaf->page());
  if (i == 0 && btree_prev_leaf(page) != 0 && !neighbour_leaf_sound(index, btree_prev_leaf(page)))
    return btree_report_corrupt(index, btree_prev_leaf(page));
  leaf->mark_changed();
  if (index->handles != nullptr)
    index->handles->entry_removed(index->database, leaf->page(), btree_prev_leaf(page), btree_next_leaf(page), n, i);
  index->changes.fetch_add(1, std::memory_order_relaxed);
  uint8_t* e = btree_entry(page, i);
  std::memmove(e, e + BTREE_LEAF_ENTRY, size_t(n - i) * BTREE_LEAF_ENTRY);
  btree_put16(page + 6, n - 1);
  uint32_t k2 = k_next;
  if (k2 == k || (i > 0 && k_prev == k)) return 1;
  uint32_t gap = k2 - k;
  uint8_t* base = btree_key_base(page);
  std::memmove(base + heap + gap, base + heap, k - heap);
  btree_put16(page + 8, heap + gap);
  for (uint32_t j = 0; j < i; ++j) btree_entry_add_key_offset(btree_entry(page, j), wide, int32_t(gap));
  if (i == n - 1) btree_put16(page + 4, btree_flags(page) & ~BTREE_RUN_CONTINUES);
  uint32_t prev = btree_prev_leaf(page);
  if (i == 0 && prev != 0) {
    PageWriteGuard p = page_cache()->fix_update_linked(index->database, prev);
    if (!p) return btree_report_corrupt(index, prev);
    uint8_t* pd = p.data();
    if ((btree_flags(pd) & BTREE_TYPE_MASK) != BTREE_PAGE_TYPE) return btree_report_corrupt(index, prev);
    btree_put16(pd + 4, btree_flags(pd) & ~BTREE_RUN_CONTINUES);
  }
  return 1;
}

uint32_t btree_create_root(uint8_t database, uint32_t page_size, bool wide, uint32_t page, uint32_t table_id) {
  // Packed key offsets cannot reach the keys of a page above 4 KB: such a database must
  // use the wide layout.
  if (!btree_layout_fits(wide, page_size)) return 0;
  PageWriteGuard g = dbf_new_page(database, page);
  uint8_t* d = g.data();
  uint32_t number = g.page();
  uint16_t own = btree_flags(d) & BTREE_OWN_BIT;
  std::memset(d + 4, 0, page_size - 4);
  btree_put32(d, number);
  btree_put16(d + 4, BTREE_PAGE_TYPE | BTREE_ROOT | BTREE_LEAF | own);
  btree_put16(d + 8, page_size - BTREE_HEADER_SIZE);
  btree_put16(d + 18, btree_table_field(table_id));
  btree_entry_set_key_offset(d + BTREE_HEADER_SIZE, wide, page_size - BTREE_HEADER_SIZE);
  return number;
}

void btree_copy_page(const BtreeIndex* index, PageWriteGuard* target, const uint8_t* source, uint32_t source_page) {
  uint8_t* t = target->data();
  target->mark_changed();
  if (index->handles != nullptr)
    index->handles->page_moved(index->database, source_page, target->page(), btree_count(source));
  uint32_t number = btree_get32(t);
  uint16_t own = btree_flags(t) & BTREE_OWN_BIT;
  std::memcpy(t, source, index->page_size);
  btree_put32(t, number);
  btree_put16(t + 4, (btree_flags(t) & ~BTREE_OWN_BIT) | own);
}

// ---- checks ----

int btree_check_leaf(const BtreeIndex* index, const uint8_t* page) {
  if (!btree_page_sound(page, index->page_size, index->wide) || !btree_is_leaf(page)) return 0;
  uint32_t n = btree_count(page);
  uint32_t end = btree_key_end(index);
  if (btree_entry_key_offset(btree_entry(page, n), index->wide) != end) return 0;
  if (n == 0) return 1;
  uint32_t room = index->old_format ? BTREE_ROW_ID_BYTES : 0;
  const uint8_t* base = btree_key_base(page);
  uint32_t prev_k = 0;
  bool have_prev = false;
  for (uint32_t i = 0; i < n;) {
    uint32_t k = btree_entry_key_offset(btree_entry(page, i), index->wide);
    uint32_t j = i + 1;
    while (j < n && btree_entry_key_offset(btree_entry(page, j), index->wide) == k) ++j;
    uint32_t next = btree_entry_key_offset(btree_entry(page, j), index->wide);
    // The key's own column headers must fill exactly the bytes up to the next key.
    uint32_t len = next - k;
    if (len < room) return 0;
    int self = ikey_compare(index, base + k + room, len - room, base + k + room, len - room, index->prefix_columns);
    if (self == BTREE_CORRUPT) return 0;
    if (have_prev) {
      uint32_t plen = k - prev_k;
      int r = ikey_compare(index, base + prev_k + room, plen - room, base + k + room, len - room,
                           index->prefix_columns);
      if (r == BTREE_CORRUPT || (r & IDXPOS_LESS)) return 0;
      if (index->old_format && std::memcmp(base + prev_k, base + k, BTREE_ROW_ID_BYTES) == 0) return 0;
    }
    prev_k = k;
    have_prev = true;
    i = j;
  }
  return 1;
}

int btree_check_internal(const BtreeIndex* index, const uint8_t* page) {
  if (!header_sound(page, index->page_size) || btree_is_leaf(page)) return 0;
  uint32_t n = btree_count(page);
  uint32_t heap = btree_heap_start(page);
  uint32_t end = btree_key_end(index);
  uint32_t room = index->old_format ? BTREE_ROW_ID_BYTES : 0;
  const uint8_t* base = btree_key_base(page);
  uint32_t prev_k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = btree_entry_key_offset(btree_entry(page, i), index->wide);
    if (k < heap || k >= end || k + room > end) return 0;
    uint32_t avail = std::min(btree_internal_slot(index), end - k);
    if (avail < room) return 0;
    int self = ikey_compare(index, base + k + room, avail - room, base + k + room, avail - room,
                            index->prefix_columns);
    if (self == BTREE_CORRUPT) return 0;
    if (i > 0) {
      uint32_t pavail = std::min(btree_internal_slot(index), end - prev_k);
      int r = ikey_compare(index, base + prev_k + room, pavail - room, base + k + room, avail - room,
                           index->prefix_columns);
      if (r == BTREE_CORRUPT || (r & IDXPOS_LESS)) return 0;
    }
    prev_k = k;
  }
  for (uint32_t i = 0; i <= n; ++i)
    if (btree_child_at(page, i) == 0) return 0;
  return 1;
}
