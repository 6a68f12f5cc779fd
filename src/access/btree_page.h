// B-tree index pages: the page and entry formats (packed and wide entry layouts), the
// encoded key and its comparison (stored prefix, with a fall back to the row when two
// prefixes are equal and one is truncated), the search from the root to a leaf, the
// insertion and removal of one entry within a leaf, the creation of a root and the page
// checks. Splits and structural removal are in btree_split.h: a full leaf answers "no room".
//
// Pages are read only through page guards or pinned handles. Every count, offset and key
// length read from a page is checked against the page before use: a damaged page gives
// BTREE_CORRUPT (and the task's error), never an access outside the page.
//
// Thread-safety: the functions work on pages the caller fixed; a search couples its fixes
// downward (child fixed before the parent goes) and ends holding one leaf for reading.
// Leaf changes run under an exclusive fix; neighbour leaves are fixed right to left. The
// index's insertion and change counts are atomic; everything else in BtreeIndex is read-only while
// tasks use the tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "cache/page_guard.h"

class TypeDescriptor;
struct ExprNode;

// Page flags (offset 4).
inline constexpr uint16_t BTREE_PAGE_TYPE = 3;
inline constexpr uint16_t BTREE_TYPE_MASK = 0x7;
inline constexpr uint16_t BTREE_OWN_BIT = 0x08;  // belongs to the page, survives copies
inline constexpr uint16_t BTREE_NEW_CLEARED = 0x04;
inline constexpr uint16_t BTREE_ROOT = 0x10;
inline constexpr uint16_t BTREE_LEAF = 0x20;
inline constexpr uint16_t BTREE_RUN_CONTINUES = 0x100;

inline constexpr uint32_t BTREE_HEADER_SIZE = 20;
inline constexpr uint32_t BTREE_LEAF_ENTRY = 8;
inline constexpr uint32_t BTREE_INTERNAL_ENTRY = 12;
// The packed layout's key offsets are 12 bits wide.
inline constexpr uint32_t BTREE_PACKED_MAX_OFFSET = 4095;

// Key column headers.
inline constexpr uint8_t IKEY_NULL = 255;
inline constexpr uint8_t IKEY_HIGH = 254;
inline constexpr uint8_t IKEY_LOW = 253;
inline constexpr uint8_t IKEY_COMPLETE = 0x80;
inline constexpr uint8_t IKEY_LENGTH_MASK = 0x7f;

// Search key flags.
inline constexpr uint8_t IKEY_INCOMPLETE = 1;
inline constexpr uint8_t IKEY_UPPER = 2;
inline constexpr uint8_t IKEY_LAST_COMPLETE = 4;

// Comparison and search results.
inline constexpr int IDXPOS_LESS = 1;
inline constexpr int IDXPOS_EQUAL = 2;
inline constexpr int IDXPOS_GREATER = 4;
inline constexpr int IDXPOS_COMPLETE = 8;
inline constexpr int IDXPOS_KEY_EQUAL = 0x10;
inline constexpr int IDXPOS_SAME_INDEX = 0x20;
// A position exactly on the entry looked for: same key, same index, same row.
inline constexpr int IDXPOS_FOUND = IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL;
// A page on the path is damaged (the task's error is set); no position is valid.
inline constexpr int BTREE_CORRUPT = -1;
// A row the comparison had to read could not be read: the row's own damage is reported
// (the task's error is set), the index page is not to blame; no position is valid. Only
// the comparisons and the page search answer it: the searches from the root turn it into
// BTREE_CORRUPT without reporting the page (the error stays the row's).
inline constexpr int BTREE_ROW_FAILED = -2;

inline constexpr uint32_t IKEY_AREA_BYTES = 68;
inline constexpr uint32_t BTREE_MAX_KEY_COLUMNS = 16;
inline constexpr uint32_t BTREE_ROW_ID_BYTES = 5;

// Database format bits that change the page format (read from the header words).
inline constexpr uint32_t BTREE_OPT_WIDE = 0x8;             // extended option word 0
inline constexpr uint32_t BTREE_OPT_NO_ROW_ROOM = 0x4000;   // extended option word 0
inline constexpr uint32_t BTREE_OPT_NULL_ORDERED = 0x20000; // extended option word 0
inline constexpr uint32_t BTREE_FEATURE_KEY_SHARING = 0x20; // feature word

// A row's id as index entries carry it.
struct BtreeRowId {
  uint32_t page = 0;
  uint8_t slot = 0;
  friend bool operator==(const BtreeRowId&, const BtreeRowId&) = default;
};
// Page number, then slot, unsigned: IDXPOS_LESS when a sorts before b.
inline int btree_row_id_order(BtreeRowId a, BtreeRowId b) {
  if (a.page != b.page) return a.page < b.page ? IDXPOS_LESS : IDXPOS_GREATER;
  if (a.slot != b.slot) return a.slot < b.slot ? IDXPOS_LESS : IDXPOS_GREATER;
  return IDXPOS_EQUAL;
}

struct BtreeKeyColumn {
  const TypeDescriptor* type = nullptr;
  uint16_t param = 0;
  bool ascending = true;
  // The type's maximum key length for its parameter (the column's allowance).
  uint16_t max_key_length = 0;
  // The table column the key column reads (BTREE_ROW_COLUMN_AT_KEY: the column at the key
  // column's own position).
  uint16_t row_column = 0xffff;
};
inline constexpr uint16_t BTREE_ROW_COLUMN_AT_KEY = 0xffff;

struct TrieIndex;

struct BtreeIndex;
struct IndexSearchKey;

// Reads a row's key columns for comparisons past the stored prefix. Installed by the
// owner of the rows (the stored table). compare_column answers how column `column` of the
// row sorts against `value` in the column's ascending order: -1 before, 0 equal, 1 after
// (NULL below every value), or BTREE_ROW_UNREADABLE with the task's error set.
inline constexpr int BTREE_ROW_UNREADABLE = 2;
class BtreeRowSource {
 public:
  virtual int compare_column(const BtreeIndex* index, BtreeRowId row, uint32_t column, ExprNode* value) = 0;

 protected:
  ~BtreeRowSource() = default;
};

// Moves of entries that open scans must follow. Installed by whoever keeps the handles
// (btree_visitors.cpp provides the cache-backed form); every call comes before the page's
// entries move, under the caller's exclusive fix.
class BtreeHandleNotifier {
 public:
  virtual void entry_inserted(uint8_t database, uint32_t page, uint32_t count, uint32_t position) = 0;
  virtual void entry_removed(uint8_t database, uint32_t page, uint32_t previous, uint32_t next,
                             uint32_t count, uint32_t position) = 0;
  virtual void page_moved(uint8_t database, uint32_t page, uint32_t target, uint32_t count) = 0;
  // Entries 0 .. position - 1 of `page` (count entries) move to `target`, after its
  // `shift` entries; the rest move down by `position`.
  // The page is emptied or freed: its handles go to its previous or next leaf.
  virtual void page_gone(uint8_t database, uint32_t page, uint32_t previous, uint32_t next) = 0;
  virtual void entries_split(uint8_t database, uint32_t page, uint32_t target, uint32_t count, uint32_t shift,
                             uint32_t position) = 0;

 protected:
  ~BtreeHandleNotifier() = default;
};

// What the index pages need of an index definition and of its database's format; built
// from the catalog's IndexDef by the index storage that opens the tree.
struct BtreeIndex {
  uint8_t database = 0;        // cache number
  uint32_t page_size = 0;
  uint32_t root = 0;           // 0 = no tree
  uint16_t table_id = 0;
  uint16_t index_id = 0;       // 11 bits in shared trees
  const char* name = nullptr;  // the index's name, which errors about its entries carry
  bool old_format = false;     // shared tree: row-id room in front of every key
  bool whole_key = false;      // the stored prefix holds every key column whole
  bool unique = false;
  // The IndexDef's flags (access/index_flags.h) and the table's key-range locking (its
  // table flag 0x10), read by the entry operations.
  uint32_t index_flags = 0;
  bool key_range_locking = false;
  // A foreign key's referenced index; a referenced index's list of its foreign keys.
  BtreeIndex* referenced = nullptr;
  BtreeIndex* referencing_head = nullptr;
  BtreeIndex* next_referencing = nullptr;
  uint32_t key_columns = 0;    // K
  uint32_t prefix_columns = 0; // K1 <= K
  uint32_t last_column_bytes = 0;  // the last prefix column's share
  uint32_t key_width = 0;      // stored-prefix bytes
  BtreeKeyColumn columns[BTREE_MAX_KEY_COLUMNS];
  // Format bits of the database.
  bool wide = false;
  bool no_row_room = false;
  bool null_ordered = false;
  bool key_sharing = false;
  BtreeRowSource* rows = nullptr;
  BtreeHandleNotifier* handles = nullptr;
  // Set when the index's pages take the bit-trie form (its storage chose it from the
  // layout): the entry operations, lookups, scans, builds, estimates, resets and checks
  // called with this view go to the bit-trie index instead of reading B-tree pages.
  TrieIndex* trie = nullptr;
  std::atomic<uint32_t> leaf_insertions{0};
  // Changes of different leaves run at once: the figure is counted atomically.
  std::atomic<uint64_t> changes{0};
  std::atomic<uint64_t> searches{0};
  // Counted by every split and structural removal before it changes a page, under the
  // exclusive fixes of the pages it changes: a leaf fix that turned exclusive after
  // waiting is trusted only when the count did not move.
  std::atomic<uint64_t> shape_changes{0};
  std::atomic<uint64_t> row_reads{0};
  // Leaf splits avoided by moving entries into the left neighbour (key-sharing databases).
  std::atomic<uint64_t> redistributions{0};
};

// Bytes of a page past its header, the offset just beyond the last key byte.
inline uint32_t btree_key_end(const BtreeIndex* index) { return index->page_size - BTREE_HEADER_SIZE; }

// One search key on the caller's stack.
struct IndexSearchKey {
  ExprNode* const* values = nullptr;  // key values in key order (nullptr entries: none)
  uint32_t value_count = 0;
  uint8_t* key = nullptr;             // first key byte after the row-id room
  uint32_t length = 0;                // including the row-id room
  uint8_t flags = 0;
  bool equal_found = false;
  uint8_t area[IKEY_AREA_BYTES];
};

struct IndexSearchPos {
  BtreeRowId target;
  PageReadGuard leaf;                 // the fixed leaf after btree_search
  BtreeRowId equal_row;               // entries of this row count as equal
  bool equal_row_valid = false;
  uint32_t position = 0;
  int code = 0;
  uint32_t run_offset = 0;            // 0 none, 0xffff unknown
};

// ---- raw page fields ----
inline uint16_t btree_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t btree_get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void btree_put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void btree_put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint16_t btree_flags(const uint8_t* page) { return btree_get16(page + 4); }
inline uint32_t btree_count(const uint8_t* page) { return btree_get16(page + 6); }
inline uint32_t btree_heap_start(const uint8_t* page) { return btree_get16(page + 8); }
inline uint32_t btree_prev_leaf(const uint8_t* page) { return btree_get32(page + 10); }
inline uint32_t btree_next_leaf(const uint8_t* page) { return btree_get32(page + 14); }
inline bool btree_is_leaf(const uint8_t* page) { return (btree_flags(page) & BTREE_LEAF) != 0; }
inline uint32_t btree_entry_size(const uint8_t* page) {
  return btree_is_leaf(page) ? BTREE_LEAF_ENTRY : BTREE_INTERNAL_ENTRY;
}
inline uint8_t* btree_entry(uint8_t* page, uint32_t i) {
  return page + BTREE_HEADER_SIZE + i * btree_entry_size(page);
}
inline const uint8_t* btree_entry(const uint8_t* page, uint32_t i) {
  return page + BTREE_HEADER_SIZE + i * btree_entry_size(page);
}
// The entry area: from the end of the header to the page end (entries grow up, key bytes down).
inline uint8_t* btree_key_base(uint8_t* page) { return page + BTREE_HEADER_SIZE; }
inline const uint8_t* btree_key_base(const uint8_t* page) { return page + BTREE_HEADER_SIZE; }
// The table-id field: the id below 0x8000, else 0x8000 plus its low 15 bits.
inline uint16_t btree_table_field(uint32_t table_id) {
  return table_id < 0x8000 ? uint16_t(table_id) : uint16_t(0x8000 | (table_id & 0x7fff));
}

// ---- entry accessors (both layouts) ----
struct BtreeEntryWord {
  uint16_t index_id = 0;
  uint32_t key_offset = 0;
  bool orphan = false;
};
BtreeEntryWord btree_entry_unpack(const uint8_t* entry, bool wide);
void btree_entry_pack(uint8_t* entry, bool wide, const BtreeEntryWord& word);
uint32_t btree_entry_key_offset(const uint8_t* entry, bool wide);
// false when the offset does not fit the layout (packed: above 4095); nothing is written.
bool btree_entry_set_key_offset(uint8_t* entry, bool wide, uint32_t offset);
bool btree_entry_add_key_offset(uint8_t* entry, bool wide, int32_t delta);
inline BtreeRowId btree_entry_row(const uint8_t* entry) { return BtreeRowId{btree_get32(entry), entry[4]}; }
inline uint32_t btree_child_at(const uint8_t* page, uint32_t i) {
  return btree_get32(page + 28 + BTREE_INTERNAL_ENTRY * i);
}
inline uint32_t btree_page_fanout(const uint8_t* page) { return btree_count(page) + 1; }
inline int32_t btree_leaf_free_space(const uint8_t* page) {
  return int32_t(btree_heap_start(page)) - int32_t(BTREE_LEAF_ENTRY * (btree_count(page) + 1));
}
// The size of an internal key slot.
uint32_t btree_internal_slot(const BtreeIndex* index);
// The longest encoded key of the index (row-id room included).
uint32_t btree_max_key_size(const BtreeIndex* index);
// Whether the database's layout can address every key offset of a page of this size:
// the packed layout's 12-bit offsets end at 4095, so pages above 4 KB need the wide one.
bool btree_layout_fits(bool wide, uint32_t page_size);

// Header and entry array of a page: type 3, count and heap start inside the page, the end
// entry at P - 20 (leaves) and key offsets non-decreasing on leaves and inside the heap.
// Checks done once when a page is fixed by a reader; O(n).
bool btree_page_sound(const uint8_t* page, uint32_t page_size, bool wide);

// ---- search keys ----
void ikey_clear(IndexSearchKey* key);
void ikey_reset(IndexSearchKey* key);
// Builds the key from `count` values (nullptr = no value) as lower (upper = false) or upper
// bound. Values are encoded by their column's type.
void ikey_build(IndexSearchKey* key, const BtreeIndex* index, ExprNode* const* values, uint32_t count,
                bool upper);
void ikey_init_from_values(IndexSearchKey* key, const BtreeIndex* index, ExprNode* const* values,
                           uint32_t count, bool upper);
// Compares a search key (a) with a stored key (b, b_length bytes available) over `columns`
// columns. A stored key whose column lengths run past b_length is BTREE_CORRUPT.
// An EQUAL answer has COMPLETE only when every compared column was complete on both
// sides; *first_open (when given) receives the first column whose equal bytes do not
// decide (the row comparison starts there), `columns` when there is none.
int ikey_compare(const BtreeIndex* index, const uint8_t* a, uint32_t a_length, const uint8_t* b,
                 uint32_t b_length, uint32_t columns, uint32_t* first_open = nullptr);
// IDXPOS_LESS / EQUAL / GREATER, or BTREE_ROW_FAILED when the row cannot be read.
int btree_compare_row_columns(const IndexSearchKey* key, const BtreeIndex* index, uint32_t first_column,
                              BtreeRowId row);
// The stored key of a leaf entry compared with a search key in full (the row read when the
// prefix cannot decide); BTREE_CORRUPT for a damaged entry (not reported), BTREE_ROW_FAILED
// for a row that cannot be read (reported).
int iscan_compare_bound(const BtreeIndex* index, const IndexSearchKey* key, const uint8_t* page, uint32_t entry);

// ---- searches and leaf changes ----
// The position of the key on one page: a search code, BTREE_CORRUPT (the page is damaged,
// not reported: the caller names the page) or BTREE_ROW_FAILED (see above).
int btree_page_search(const BtreeIndex* index, const IndexSearchKey* key, IndexSearchPos* pos,
                      const uint8_t* page);
// From the root to the leaf; the leaf stays fixed for reading in pos->leaf.
int btree_search(const BtreeIndex* index, const IndexSearchKey* key, IndexSearchPos* pos);
// The same path, ending with the leaf fixed for update (searched again under that fix).
int btree_search_for_update(const BtreeIndex* index, const IndexSearchKey* key, IndexSearchPos* pos,
                            PageWriteGuard* leaf);
// 1 inserted, 0 no room (nothing changed), BTREE_CORRUPT.
int btree_leaf_insert(BtreeIndex* index, IndexSearchKey* key, IndexSearchPos* pos, PageWriteGuard* leaf,
                      bool orphan);
// 1 removed, BTREE_CORRUPT.
int btree_leaf_remove_entry(BtreeIndex* index, PageWriteGuard* leaf, uint32_t i);
// A new empty root leaf on a page allocated in the file of `page` (dbf_new_page); answers
// its number, or 0 when the layout cannot address the page's key offsets.
uint32_t btree_create_root(uint8_t database, uint32_t page_size, bool wide, uint32_t page, uint32_t table_id);
void btree_copy_page(const BtreeIndex* index, PageWriteGuard* target, const uint8_t* source, uint32_t source_page);

// 1 valid, 0 invalid.
int btree_check_leaf(const BtreeIndex* index, const uint8_t* page);
int btree_check_internal(const BtreeIndex* index, const uint8_t* page);

// Sets the task's error for a damaged index page, marks the database damaged
// (dbf_mark_damaged) and answers BTREE_CORRUPT.
int btree_report_corrupt(const BtreeIndex* index, uint32_t page);
