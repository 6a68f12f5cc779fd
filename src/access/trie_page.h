// Bit-trie index pages: the second page form of an index. A page holds a compressed
// binary trie over the full encoded keys of its entries (one node per branching bit, in
// pre-order below the entries) instead of the keys: a leaf entry is a row id only, and a
// key is rebuilt from its row when a search needs it. This module has the encoded key,
// the first-differing-bit comparison, the node array (walk, search with the candidate's
// key, node insertion and removal with their entries) and the node check. The tree
// operations over several pages (splits, page keys of children, removal of emptied
// leaves), the bottom-up build and the scans are not here yet.
//
// Every count and offset read from a page is checked against the page before use
// (trie_page_sound): a damaged page answers failure, never a read outside the page.
//
// Thread-safety: functions over pages the caller holds fixed (changes under an
// exclusive fix).
#pragma once

#include <cstdint>

#include "access/btree_page.h"

inline constexpr uint16_t TRIE_PAGE = 0x200;
inline constexpr uint32_t TRIE_SAME_AS_NEXT = 0x80000000u;
inline constexpr uint32_t TRIE_HEADER_SIZE = 28;
inline constexpr uint32_t TRIE_LEAF_ENTRY = 5;
inline constexpr uint32_t TRIE_INTERNAL_ENTRY = 4;
// Deepest path a sound bit-trie has: a walk that goes further has met a loop or damage.
inline constexpr uint32_t TRIE_MAX_DEPTH = 48;
inline constexpr uint32_t TRIE_NODE_SIZE = 4;
inline constexpr uint32_t TRIE_KEY_BYTES = 511;
// Search key terminators: before every entry of a key, after every entry of a key.
inline constexpr uint8_t TRIE_TERMINATE_FIRST = 0;
inline constexpr uint8_t TRIE_TERMINATE_PAST = 192;
inline constexpr uint8_t TRIE_KEY_HAS_NULL = 0x1;

struct TrieSearchKey {
  uint8_t flags = 0;
  uint16_t key_part = 0;   // bytes of the columns
  uint16_t length = 0;     // with the row-id part or terminator
  uint8_t bytes[TRIE_KEY_BYTES];
};

// Builds the key of `count` values (fewer than the key columns: the key ends after
// them). With a row id the key ends with 0x80 and the row (page big-endian, slot), except
// for a unique index without a NULL column (0x80 only); without one, with `terminator`.
void trie_key_build(TrieSearchKey* key, const BtreeIndex* index, ExprNode* const* values, uint32_t count,
                    const BtreeRowId* row, uint8_t terminator);

// The first bit at which a and b differ, the shorter read as going on with 1 bits: 1 when
// a has the 1 bit there, 0 otherwise; equal strings answer 0 with the longer length in
// bits.
int trie_first_diff_bit(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length, uint32_t* bit);

// ---- page fields ----
inline uint32_t trie_count(const uint8_t* page) { return btree_get16(page + 6); }
inline uint32_t trie_key_offset(const uint8_t* page) { return btree_get16(page + 8); }
inline uint32_t trie_entry_size(const uint8_t* page) {
  return (btree_flags(page) & BTREE_LEAF) ? TRIE_LEAF_ENTRY : TRIE_INTERNAL_ENTRY;
}
// Header, count, page-key offset and node array inside the page.
bool trie_page_sound(const uint8_t* page, uint32_t page_size);
// Room for one more entry and node.
bool trie_page_has_room(const uint8_t* page);
// Formats an empty page of the form (number and own bit kept).
void trie_page_format(uint8_t* page, uint32_t page_size, uint16_t flags, uint32_t table_id, uint32_t dbspace);

// Leaf entries: row (page within the dbspace, slot) and the same-as-next bit.
BtreeRowId trie_leaf_row(const uint8_t* page, uint32_t i);
bool trie_leaf_same_as_next(const uint8_t* page, uint32_t i);
void trie_leaf_set_same_as_next(uint8_t* page, uint32_t i, bool on);

// The key of entry i as the search compares it (a leaf's row key, a child's page key):
// copies at most `capacity` bytes, answers the length, or -1 when it cannot be had (the
// task's error set).
class TrieKeySource {
 public:
  virtual int entry_key(const uint8_t* page, uint32_t i, uint8_t* buffer, uint32_t capacity) = 0;

 protected:
  ~TrieKeySource() = default;
};

struct TriePagePos {
  uint32_t position = 0;
  uint32_t bit = 0;      // the first differing bit against the candidate
  uint32_t candidate = 0;
  bool key_has_one = false;
};
// The entry position of `key` on the page; 1, or 0 when the candidate's key could not be
// had or the page is damaged.
int trie_page_search(const uint8_t* page, uint32_t page_size, const uint8_t* key, uint32_t length,
                     TrieKeySource* keys, TriePagePos* pos);

// Inserts an entry at the place `pos` (from trie_page_search of the new key) gives: the
// node for its first differing bit joins the array, the entries from the position move up
// and the new entry is written from `entry` (entry-size bytes). The page must have room.
// Answers the new entry's position.
uint32_t trie_node_insert(uint8_t* page, const TriePagePos& pos, const uint8_t* entry);
// Removes entry i and the node that separated it.
void trie_entry_remove(uint8_t* page, uint32_t i);

// Every node's left size l of a subtree of s entries satisfies 0 < l < s; 1 valid.
int trie_check_nodes(const uint8_t* page, uint32_t page_size);
