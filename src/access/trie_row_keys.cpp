// Row keys of bit-trie indexes over stored tables.
#include "access/trie_row_keys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "access/table_storage.h"
#include "runtime/engine_heap.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

// Two arrays share the same value nodes: keys in index order for trie_key_build, dest by table
// column for rowpg_read_row, so reading the row fills the key. Answers the number of bytes copied,
// or -1 with *key_part left untouched.
int TableTrieRowKeys::row_key(const TrieIndex* index, BtreeRowId row, uint8_t* buffer, uint32_t capacity,
                              uint32_t* key_part) {
  const BtreeIndex* def = index->def;
  const uint32_t k = std::min(def->key_columns, BTREE_MAX_KEY_COLUMNS);
  ExprNode* keys[BTREE_MAX_KEY_COLUMNS] = {};
  std::vector<ExprNode*> dest(layout_->column_count, nullptr);
  int answer = 0;
  for (uint32_t c = 0; c < k && answer == 0; ++c) {
    const uint16_t rc = def->columns[c].row_column;
    const uint32_t column = rc == BTREE_ROW_COLUMN_AT_KEY ? c : rc;
    // A column named twice would need two nodes in one dest slot, so it fails like one out of
    // range.
    if (column >= layout_->column_count || dest[column] != nullptr) {
      answer = -1;
      break;
    }
    auto* n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
    if (n == nullptr) {
      answer = -1;
      break;
    }
    std::memset(static_cast<void*>(n), 0, sizeof(ExprNode));
    n->type.descriptor = layout_->columns[column].type;
    n->type.param = layout_->columns[column].param;
    // Starting as NULL keeps the cleanup below from releasing a value that was never read.
    n->flags = EXPR_NULL;
    keys[c] = n;
    dest[column] = n;
  }
  if (answer == 0) {
    RowLocator l;
    l.page = row.page;
    l.slot = row.slot;
    if (rowpg_read_row(&l, ts_, layout_, dest.data()) != 0) answer = -1;
  }
  if (answer == 0) {
    TrieSearchKey key;
    // With a row given, the terminator argument 0 is not used.
    trie_key_build(&key, def, keys, k, &row, 0);
    *key_part = key.key_part;
    // A small buffer cuts the key short, while *key_part still counts all column bytes.
    answer = int(std::min<uint32_t>(capacity, key.length));
    std::memcpy(buffer, key.bytes, size_t(answer));
  }
  for (uint32_t c = 0; c < k; ++c) {
    if (keys[c] == nullptr) continue;
    if (!(keys[c]->flags & EXPR_NULL)) keys[c]->type.descriptor->release_value(keys[c]);
    heap_free(keys[c]);
  }
  return answer;
}
