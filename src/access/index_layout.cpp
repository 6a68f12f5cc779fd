// Index layout computation.
#include "access/index_layout.h"

#include <algorithm>

IndexLayout idx_layout_compute(uint32_t table_id, uint32_t format_options, uint16_t option_word,
                               const uint32_t* max_key_lengths, uint32_t key_count) {
  IndexLayout out;
  out.whole_key = true;
  uint32_t limit = table_id < IDX_FIRST_USER_TABLE ? IDX_SYSTEM_PREFIX_LIMIT : (option_word & IDX_OPTION_LIMIT_MASK);
  // A limit below two bytes leaves no column a byte (a header and one data byte are the
  // least a column takes); the key area bounds it from above.
  limit = std::clamp<uint32_t>(limit, 2, IKEY_AREA_BYTES);
  uint32_t b = 0;
  uint32_t last = 0;
  uint32_t taken = 0;
  for (uint32_t i = 0; i < key_count; ++i) {
    const uint32_t c = max_key_lengths[i];
    const uint32_t d = b + c + 1;
    taken = i + 1;
    if (c >= limit || d >= limit) {
      const bool fits_as_last = c <= limit && d <= limit && i + 1 == key_count;
      if (!fits_as_last) out.whole_key = false;
      last = limit - b - 1;
      b = limit;
      break;
    }
    b = d;
    last = c;
  }
  out.last_column_bytes = last;
  out.key_width = b;
  out.prefix_columns = taken;
  out.form = (format_options & IDX_FORMAT_TRIE_AVAILABLE) && (option_word & IDX_OPTION_KIND_MASK) == IDX_OPTION_KIND_TRIE
                 ? IndexForm::TRIE
                 : IndexForm::BTREE;
  return out;
}

IndexForm idx_layout_apply(BtreeIndex* index, uint32_t format_options, uint16_t option_word) {
  uint32_t lengths[BTREE_MAX_KEY_COLUMNS];
  const uint32_t k = std::min(index->key_columns, BTREE_MAX_KEY_COLUMNS);
  for (uint32_t i = 0; i < k; ++i) lengths[i] = index->columns[i].max_key_length;
  IndexLayout l = idx_layout_compute(index->table_id, format_options, option_word, lengths, k);
  index->whole_key = l.whole_key;
  index->prefix_columns = l.prefix_columns;
  index->last_column_bytes = l.last_column_bytes;
  index->key_width = l.key_width;
  if (l.last_column_bytes == 0 && l.prefix_columns > 1 && !l.whole_key) {
    // The index pages read a share of 0 as "no limit": the column is left out instead.
    index->prefix_columns = l.prefix_columns - 1;
    const uint32_t prev = lengths[l.prefix_columns - 2];
    index->last_column_bytes = prev;
    index->key_width = l.key_width - 1;
  }
  return l.form;
}
