// The bit-trie form of an index over several pages: search from the root, insertion with
// top-down splits at subtree boundaries (page keys cut short at the separating bit),
// removal with emptied leaves unlinked and freed and the root collapsed, range cursors in
// both directions, the position estimate, the bottom-up build from sorted rows, the
// reorganization and the whole-index check.
//
// Keys are never stored in leaves: a leaf entry names its row, and the row's key is
// rebuilt through TrieRowKeys whenever a search compares with it. Every page but the last
// child of its parent carries a page key (an upper bound of its keys) that the parent's
// trie is built over.
//
// Thread-safety: insertions, removals and the reorganization hold the root fixed for a structural change for
// their whole run, so changes of one index are serialized; they fix pages top-down and
// take neighbour leaves while holding the leaf (no other writer can be in the tree).
// Searches couple read fixes downward and end holding one leaf. A TrieCursor holds no pin
// between calls and belongs to one task; it does not follow entries that move under it
// (the handle-following scan of the access methods is not built for this form yet).
#pragma once

#include <atomic>
#include <cstdint>

#include "access/btree_build.h"
#include "access/trie_page.h"

struct TrieIndex;

// Rebuilds the full key of a row (key columns, 0x80 and the row id as trie_key_build
// makes it): its length, with the length of the columns' part in *key_part, or -1 when
// the row cannot be read (the task's error set). Installed by the owner of the rows.
class TrieRowKeys {
 public:
  virtual int row_key(const TrieIndex* index, BtreeRowId row, uint8_t* buffer, uint32_t capacity,
                      uint32_t* key_part) = 0;

 protected:
  ~TrieRowKeys() = default;
};

struct TrieIndex {
  BtreeIndex* def = nullptr;   // database, page size, root, table id, key columns, unique
  TrieRowKeys* rows = nullptr;
  uint32_t dbspace = 0;        // the database file of the table's rows (top 4 bits of a row's page)
  std::atomic<uint64_t> searches{0};
  std::atomic<uint64_t> leaf_insertions{0};
  std::atomic<uint64_t> row_reads{0};
  // The root is known to be a page of this form (trie_ready_root found or made it so).
  std::atomic<bool> root_ready{false};
};

// Search results.
inline constexpr int TRIE_FOUND_EXACT = 0x12;
inline constexpr int TRIE_FOUND_KEY = 0x10;
inline constexpr int TRIE_NOT_FOUND = 1;

struct TrieSearchResult {
  PageReadGuard leaf;
  uint32_t position = 0;
  uint32_t bit = 0;
  int code = TRIE_NOT_FOUND;
};

// Makes the index's empty root (a B-tree root leaf from btree_create_root, or an empty
// page of this form) an empty bit-trie root leaf. 1, or BTREE_CORRUPT.
int trie_init_root(TrieIndex* index);
// Makes sure the root is a page of this form: a new index's root as the catalog makes it
// (an empty B-tree root leaf) becomes an empty bit-trie root leaf once; a root already of
// this form is left alone. 1, or BTREE_CORRUPT (any other page at the root).
int trie_ready_root(TrieIndex* index);
// Every page below the root given back (each checked before its children are read); the
// root becomes an empty root leaf of this form, or goes too with `drop_root` (root := 0).
// 1, or BTREE_CORRUPT.
int trie_reset(TrieIndex* index, bool drop_root);
// From the root to the key's leaf (kept fixed for reading in the result): the code says
// whether an entry of the whole key (0x12), of its columns' part (0x10) or none (1) is at
// the position. 1, or BTREE_CORRUPT with the task's error set.
int trie_search(TrieIndex* index, const TrieSearchKey* key, TrieSearchResult* result);
// Asked by an insertion or removal at the leaf that changes, with that leaf (and the root)
// still fixed, so that no other change of the index comes between: `next` is the row of the
// entry after the changed one (for an insertion, the entry the new one goes before), or
// `end` when none follows in the index. pass answers true to go on; false stops the change
// before anything is changed, every page is let go and the operation answers
// TRIE_GATE_WAIT (the caller waits for what the gate wanted, then starts again).
class TrieChangeGate {
 public:
  virtual bool pass(BtreeRowId next, bool end) = 0;

 protected:
  ~TrieChangeGate() = default;
};
inline constexpr int TRIE_GATE_WAIT = 2;

// 1 inserted, 0 the entry is there already, TRIE_GATE_WAIT, BTREE_CORRUPT.
int trie_insert(TrieIndex* index, const TrieSearchKey* key, BtreeRowId row, TrieChangeGate* gate = nullptr);
// 1 removed, 0 no such entry, TRIE_GATE_WAIT, BTREE_CORRUPT.
int trie_remove(TrieIndex* index, const TrieSearchKey* key, BtreeRowId row, TrieChangeGate* gate = nullptr);
// The row of the first entry whose columns equal the key's (built without a row id):
// 1 with *row, 0 none, BTREE_CORRUPT.
int trie_lookup_row(TrieIndex* index, const TrieSearchKey* key, BtreeRowId* row);

// The entry operations of the form with the index rules of the B-tree entry operations (no
// shared trees or placeholder rows; key-range locks through a TrieChangeGate; the
// foreign-key rules of btree_entry.h, each foreign key's other index read in its own form,
// with deferred and counted checks kept as pending violations):
// insertion: ERR_SUCCESS, 365 (NULL refused), 367 / 364 (the key is there: primary key /
// unique), 366 (a foreign key's referenced key missing, checked at once), a lock failure,
// BTREE_CORRUPT as uint32_t;
// removal: ERR_SUCCESS, 362 (a foreign key checked at once still has the referenced key;
// *out_index names it), 371 (no such entry), a lock failure, damage.
uint32_t trie_insert_entry(TrieIndex* index, ExprNode* const* values, BtreeRowId row);
uint32_t trie_delete_entry(TrieIndex* index, ExprNode* const* values, BtreeRowId row,
                           BtreeIndex** out_index = nullptr);
// The entries whose columns equal the values: 1 with *count, BTREE_CORRUPT.
int trie_count_key_run(TrieIndex* index, ExprNode* const* values, uint32_t count_values, uint64_t* count);
// 1 when an entry has the values' columns, 0 when none, BTREE_CORRUPT.
int trie_key_exists(TrieIndex* index, ExprNode* const* values, uint32_t count_values);
// The first entry at or after the key built from the values: 1 with *found (its columns
// equal the values') and *row (that entry's row; *end when no entry follows in the index),
// or BTREE_CORRUPT. The foreign-key rules read a referenced key of this form through it.
int trie_find_key(TrieIndex* index, ExprNode* const* values, uint32_t count_values, bool* found, BtreeRowId* row,
                  bool* end);

// Fraction in [0, 1] of the entries sorting before the key built from `count` values
// (upper: past every entry of the key), shared out page by page along the search path as
// btree_estimate_position does; num and den as there. 0 for a table without rows, -1 for
// a damaged page (the task's error set).
double trie_estimate_position(TrieIndex* index, ExprNode* const* values, uint32_t count, bool upper,
                              uint64_t table_rows, double* num, double* den);

// Builds the index from rows in key order (its root an empty root leaf): 473, 364, 365,
// 366 (a foreign key's referenced key missing from its B-tree referenced index), 367, 293,
// or BTREE_CORRUPT, as btree_build_from_rows.
int trie_build_from_rows(TrieIndex* index, IndexRowSource* source);

// Packs the leaves (each leaf takes its right neighbours whole while they fit) and builds
// the internal levels afresh in the old internal pages first: 1, or BTREE_CORRUPT.
int trie_reorganize(TrieIndex* index);
int trie_merge_right(TrieIndex* index, PageWriteGuard* left, PageWriteGuard* right);

struct TrieCheckResult {
  uint64_t entries = 0;
  uint32_t leaves = 0;
  uint32_t depth = 0;
  uint32_t page = 0;  // the page of a finding
};
// Every page sound with valid nodes; every node's bit the first differing bit of the
// entries it separates; keys ascending within their page keys; same-as-next bits, leaf
// links and next-first rows right. 1 valid, 0 a finding (result->page names it).
int trie_check_index(TrieIndex* index, TrieCheckResult* result);

// A range walk over the leaves between optional bounds (keys built by trie_key_build with
// a terminator: 0 before every entry of the key, 192 past them).
class TrieCursor {
 public:
  explicit TrieCursor(TrieIndex* index) : index_(index) {}
  void set_bounds(const TrieSearchKey* lower, const TrieSearchKey* upper);
  // 1 a row, 0 the end, BTREE_CORRUPT.
  int first(BtreeRowId* row);
  int last(BtreeRowId* row);
  int next(BtreeRowId* row);
  int prior(BtreeRowId* row);

 private:
  int settle_forward(BtreeRowId* row, bool checked);
  int settle_backward(BtreeRowId* row, bool checked);
  TrieIndex* index_;
  TrieSearchKey lower_;
  TrieSearchKey upper_;
  bool has_lower_ = false;
  bool has_upper_ = false;
  uint32_t page_ = 0;
  int64_t position_ = -1;
  bool run_inside_ = false;  // the entry left was inside the bounds and shares its key
};
