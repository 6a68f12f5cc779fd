// Whole-index operations of the B-tree form that work bottom-up: building an index from
// all rows of its table delivered in key order (every entry appended at the right edge,
// no search and no split), and reorganizing an existing index (leaves packed left to
// right, internal levels rebuilt from the packed leaves). Both end with the new top page
// copied onto the index's fixed root page and leave a tree that passes every page check.
//
// The internal levels are laid out by the same level writer in both: each level keeps its
// rightmost page; a child entered into a full page closes it and opens the next page of
// that level, whose entry climbs to the level above.
//
// Thread-safety: the caller holds the index alone (a new index nobody reads yet, or a
// table locked against changes for a reorganization); the pages on the right edge of every
// level stay fixed for update while the operation runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "access/btree_page.h"

// A source of the rows of an index in key order: per row the K key values (in key order)
// and the row id; ordered by the key columns and, for an index without IDX_UNIQUE, by the
// row id. next() answers the values, or nullptr at the end (or on failure, with the task's
// error set and failure() answering its status, also after close()). The values of the
// row before stay valid until the following call: the builder compares the columns beyond
// the stored prefix with them without copying.
class IndexRowSource {
 public:
  virtual ExprNode* const* next(BtreeRowId* row) = 0;
  virtual void close() = 0;
  // 0, or the status of the failure that ended next() early.
  virtual uint32_t failure() const { return 0; }

 protected:
  ~IndexRowSource() = default;
};

// The writer of the new internal levels (shared by the build and the reorganization).
struct BtreeLevelPage {
  PageWriteGuard page;
  uint32_t count = 0;       // separators written
  bool has_child = false;   // the rightmost child (entry count) is set
};

// One bottom-up operation; on the caller's stack.
struct IndexBuilder {
  BtreeIndex* index = nullptr;
  bool whole_prefix = false;   // K1 == K
  uint32_t slot = 0;           // S, the internal key slot
  uint32_t capacity = 0;       // C = (P - 32) / (S + 12)
  // Levels above the leaves: levels[0] is the lowest internal level.
  std::vector<BtreeLevelPage> levels;
  // The open leaf, laid out in memory: entries (row ids and relative key offsets) and
  // keys in entry order; written onto its page when it closes.
  PageWriteGuard leaf;
  uint32_t leaf_prev = 0;
  uint32_t leaf_count = 0;
  uint32_t leaf_key_bytes = 0;
  std::unique_ptr<uint8_t[]> leaf_rows;     // 5 bytes per entry
  std::unique_ptr<uint32_t[]> leaf_offsets; // relative key offsets per entry
  std::unique_ptr<uint8_t[]> leaf_keys;     // key bytes in entry order
  uint32_t last_key_offset = 0;             // relative offset of the last entry's key
  uint32_t last_key_length = 0;
  // Two alternating search keys: this row's and the previous row's.
  IndexSearchKey keys[2];
  uint32_t current = 0;
  bool have_previous = false;
  BtreeRowId previous_row;
  ExprNode* const* previous_values = nullptr;
  uint64_t rows = 0;
  uint32_t pages_made = 0;
  // Reorganization: old internal pages to reuse for the new levels, in depth-first order.
  std::vector<uint32_t> reuse;
  size_t reuse_next = 0;
};

// Builds the index from its rows: 473, ERR_INTERRUPTED (293, a cancel at a yield point),
// 364 / 365 / 366 / 367 (the rule a row breaks; the pages built so far stay in the
// tree), or BTREE_CORRUPT (a damaged page; the task's error set). The index must have an
// empty root leaf.
// Whether a foreign key's referenced key (values in index's key columns) exists in the
// referenced index, read in its own form (B-tree or bit-trie): ERR_SUCCESS,
// ERR_FK_NO_PARENT, or BTREE_CORRUPT.
uint32_t btree_referenced_key_status(const BtreeIndex* index, ExprNode* const* values);
int btree_build_from_rows(BtreeIndex* index, IndexRowSource* source);
int btree_build_init(IndexBuilder* builder, BtreeIndex* index);
int btree_build_add_row(IndexBuilder* builder, ExprNode* const* values, BtreeRowId row);
// Closes the open leaf and every level and copies the top page onto the root.
int btree_build_finish(IndexBuilder* builder);

// Packs the leaves and rebuilds the internal levels: 1 done (also for an index without a
// root or with a root leaf), BTREE_CORRUPT for a damaged page (the task's error set).
int btree_reorganize(BtreeIndex* index);

// Moves the first t entries of leaf `right` to the end of leaf `left` (its right
// neighbour's leading entries), keys with them; the handles on `right` follow.
void btree_leaf_append_entries(const BtreeIndex* index, PageWriteGuard* left, PageWriteGuard* right, uint32_t t);
// How many leading entries of `right` fit into `left`'s free space (each costs 8 bytes,
// each key run its key bytes once; a run that continues `left`'s last key costs none).
uint32_t btree_leaf_fit_count(const BtreeIndex* index, const uint8_t* left, const uint8_t* right);
