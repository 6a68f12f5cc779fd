// B-tree entry operations: one row's entry inserted or removed with the index's rules.
//
// The checks and the change they guard run under one exclusive fix of the key's leaf: a
// uniqueness test and the insertion that follows it see the same leaf, so two tasks
// inserting equal keys into a unique index cannot both pass. Lock waits happen with no
// page fixed; after every wait the index's change count tells whether the checks must be
// made again.
#include "access/btree_entry.h"

#include <cstring>

#include "access/btree_split.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"

namespace {

BtreeEntryServices* g_services = nullptr;

constexpr int FOUND = IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL;
constexpr int EQUAL_KEY = IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX;

// The status of a damaged page met on the way: the task's error row (set by the page code).
uint32_t corrupt_status() { return ERR_TEXT_GENERATION; }

bool key_complete(const IndexSearchKey* key) { return (key->flags & IKEY_INCOMPLETE) == 0; }

}  // namespace

void btree_set_entry_services(BtreeEntryServices* services) { g_services = services; }
BtreeEntryServices* btree_entry_services() { return g_services; }

void ikey_values_from_row(const BtreeIndex* index, ExprNode* const* row_values, uint32_t row_value_count,
                          ExprNode** key_values) {
  for (uint32_t c = 0; c < index->key_columns; ++c) {
    uint32_t column = index->columns[c].row_column == BTREE_ROW_COLUMN_AT_KEY ? c : index->columns[c].row_column;
    key_values[c] = column < row_value_count ? row_values[column] : nullptr;
  }
}

namespace {

// Inserts at the leaf the caller holds fixed for update, searched with the row as target
// (its position is the entry's place); through the splits when the leaf is full.
int insert_fixed(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, IndexSearchPos* pos, PageWriteGuard* leaf,
                 bool orphan) {
  index->changes.fetch_add(1, std::memory_order_relaxed);
  int r = btree_leaf_insert(index, key, pos, leaf, orphan);
  if (r != 0) return r;
  leaf->release();
  return btree_insert_split(index, key, row, orphan);
}

// Removes entry `i` of the fixed leaf, through the structural removal when it is the
// leaf's last entry and the leaf has a next leaf, or its only one.
int remove_fixed(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, uint32_t i, PageWriteGuard* leaf) {
  index->changes.fetch_add(1, std::memory_order_relaxed);
  const uint8_t* page = leaf->data();
  const uint32_t n = btree_count(page);
  if (i + 1 < n || (btree_next_leaf(page) == 0 && n > 1)) return btree_leaf_remove_entry(index, leaf, i);
  leaf->release();
  return btree_remove_last_entry(index, key, row);
}

}  // namespace

uint32_t btree_insert_entry(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row) {
  if (!key_complete(key) && (index->index_flags & IDX_DUPLICATES) == 0) return ERR_NULL_KEY_REFUSED;
  const bool unique_probe = index->unique && key_complete(key);
  for (;;) {
    IndexSearchPos pos;
    pos.target = unique_probe ? BtreeRowId{} : row;
    PageWriteGuard leaf;
    int code = btree_search_for_update(index, key, &pos, &leaf);
    if (code == BTREE_CORRUPT) return corrupt_status();
    const bool duplicate = (code & EQUAL_KEY) == EQUAL_KEY;
    if (duplicate) {
      if (index->index_flags & IDX_PRIMARY_KEY) return ERR_DUPLICATE_KEY;
      if (unique_probe) return ERR_DUPLICATE_UNIQUE;
    }
    if (unique_probe) {
      // The insertion's own place: after the probe found no equal key it is the same
      // position, but the run offset of a shared prefix is the row search's.
      pos.target = row;
      pos.equal_row_valid = false;
      if (btree_page_search(index, key, &pos, leaf.data()) == BTREE_CORRUPT) {
        btree_report_corrupt(index, leaf.page());
        return corrupt_status();
      }
    }
    int r = insert_fixed(index, key, row, &pos, &leaf, false);
    if (r == BTREE_CORRUPT) return corrupt_status();
    return ERR_SUCCESS;
  }
}

uint32_t btree_delete_entry(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, BtreeIndex** out_index) {
  if (out_index != nullptr) *out_index = nullptr;
  IndexSearchPos pos;
  pos.target = row;
  PageWriteGuard leaf;
  int code = btree_search_for_update(index, key, &pos, &leaf);
  if (code == BTREE_CORRUPT) return corrupt_status();
  if (code != FOUND) return ERR_INDEX_ENTRY_MISSING;
  int r = remove_fixed(index, key, row, pos.position, &leaf);
  if (r == BTREE_CORRUPT) return corrupt_status();
  if (r == 0) return ERR_INDEX_ENTRY_MISSING;
  return ERR_SUCCESS;
}

uint32_t btree_insert_row_key(BtreeIndex* index, ExprNode* const* row_values, uint32_t row_value_count,
                              BtreeRowId row) {
  ExprNode* values[BTREE_MAX_KEY_COLUMNS];
  ikey_values_from_row(index, row_values, row_value_count, values);
  IndexSearchKey key;
  ikey_init_from_values(&key, index, values, index->key_columns, false);
  if (index->root == 0) {
    btree_report_corrupt(index, 0);
    return corrupt_status();
  }
  return btree_insert_entry(index, &key, row);
}

uint32_t btree_delete_row_key(BtreeIndex* index, ExprNode* const* row_values, uint32_t row_value_count,
                              BtreeRowId row, BtreeIndex** out_index) {
  if (out_index != nullptr) *out_index = nullptr;
  if (index->root == 0) return ERR_INDEX_ENTRY_MISSING;
  ExprNode* values[BTREE_MAX_KEY_COLUMNS];
  ikey_values_from_row(index, row_values, row_value_count, values);
  IndexSearchKey key;
  ikey_init_from_values(&key, index, values, index->key_columns, false);
  return btree_delete_entry(index, &key, row, out_index);
}
