// The stored layout of an index's keys and the form of its pages: how many key columns
// the stored prefix holds, how many bytes the last of them may use, the prefix width and
// whether the prefix holds the whole key; and whether the index's pages take the B-tree
// or the bit-trie form. Computed when an index's storage is created.
//
// Thread-safety: pure functions over the caller's records.
#pragma once

#include <cstdint>

#include "access/btree_page.h"

// The database format option that makes the bit-trie form available (extended option
// word 0), and the index option word's storage kind bits.
inline constexpr uint32_t IDX_FORMAT_TRIE_AVAILABLE = 0x20000;
inline constexpr uint16_t IDX_OPTION_KIND_MASK = 0x6000;
inline constexpr uint16_t IDX_OPTION_KIND_TRIE = 0x2000;
inline constexpr uint16_t IDX_OPTION_LIMIT_MASK = 0xff;
// Tables below this id are system tables, whose indexes store at most this many bytes.
inline constexpr uint32_t IDX_FIRST_USER_TABLE = 63;
inline constexpr uint32_t IDX_SYSTEM_PREFIX_LIMIT = 10;

enum class IndexForm : uint8_t { BTREE = 0, TRIE = 1 };

struct IndexLayout {
  bool whole_key = true;
  uint32_t key_width = 0;          // stored-prefix bytes (one header byte per column included)
  uint32_t last_column_bytes = 0;  // the last prefix column's share
  uint32_t prefix_columns = 0;     // K1
  IndexForm form = IndexForm::BTREE;
};

// The layout for key columns of the given maximum key lengths.
IndexLayout idx_layout_compute(uint32_t table_id, uint32_t format_options, uint16_t option_word,
                               const uint32_t* max_key_lengths, uint32_t key_count);

// Computes the layout from the index's columns (their max_key_length) and writes it into
// the index (whole_key, key_width, last_column_bytes, prefix_columns); answers the form
// its storage takes. A last column left no byte at all is not stored: the prefix then
// ends before it and the rows decide from it on.
IndexForm idx_layout_apply(BtreeIndex* index, uint32_t format_options, uint16_t option_word);
