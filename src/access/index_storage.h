// IndexStorage: the storage object of one index definition, the operations its callers
// use by name: insert an entry for a row, delete it, find the first row of a key, create
// the tree with a mode, and empty it. It owns the B-tree view of the index (BtreeIndex),
// filled from the definition by the catalog (cat_index_setup), and the row source the
// comparisons past the stored key prefix read the table's rows through.
//
// Modes of create: ISTORE_MODE_ORDERING (0) for an index that orders rows and
// ISTORE_MODE_LOOKUP (1) for a lookup index; both accept any number of entries with equal
// keys (entries of one key are kept in row order), since the users of both store every row
// of their input. Any other mode is refused (ERR_NOT_SUPPORTED). Unique indexes are made by
// the definition statements, not here.
//
// Thread-safety: as the B-tree entry operations (any task may change the index; the
// caller holds the table so that create, empty and drop run alone).
#pragma once

#include <cstdint>
#include <memory>

#include "access/btree_page.h"
#include "access/stored_table.h"
#include "access/trie_index.h"
#include "access/trie_row_keys.h"

struct RowLayout;
class TableStorage;

inline constexpr int ISTORE_MODE_ORDERING = 0;
inline constexpr int ISTORE_MODE_LOOKUP = 1;

class IndexStorage {
 public:
  // The index of a table kept in `storage` with rows laid out as `layout` (both outlive
  // the object). The caller fills `index` (database, page size, ids, key columns, layout).
  IndexStorage(TableStorage* storage, const RowLayout* layout);
  ~IndexStorage() = default;
  IndexStorage(const IndexStorage&) = delete;
  IndexStorage& operator=(const IndexStorage&) = delete;

  // Makes the tree's root in database file `file_number` (15: the temporary file) with the
  // mode's rules. ERR_SUCCESS, ERR_NOT_SUPPORTED for an unknown mode, or the file layer's
  // failure (recorded as the task's error).
  uint32_t create(int mode, uint32_t file_number);
  // The entry of a row whose column values are `row_values` (the table's columns in order).
  // ERR_SUCCESS or the entry operation's failure (the task's error).
  uint32_t insert(ExprNode* const* row_values, uint32_t count, BtreeRowId row);
  uint32_t remove(ExprNode* const* row_values, uint32_t count, BtreeRowId row);
  // The row of the first entry whose key equals `key` (values in key order, NULL equal to
  // NULL): 1 found (*row set), 0 none, BTREE_CORRUPT with the task's error set.
  int find(ExprNode* const* key, uint32_t key_count, BtreeRowId* row) const;
  // Every entry removed, the root kept: 1, or BTREE_CORRUPT with the task's error set.
  int empty(uint64_t live_rows);
  // Every page given back, the root too (the index then has no tree): 1 or BTREE_CORRUPT.
  int drop();

  // Makes the index's pages take the bit-trie form: the bit-trie view over `index`, whose
  // keys are rebuilt from the table's rows, with the rows' database file `dbspace` (0 the
  // main file, 15 the temporary one). `index.trie` names it from then on.
  void use_trie_form(uint32_t dbspace);

  BtreeIndex index;

 private:
  StabRowSource rows_;
  TableStorage* table_;
  const RowLayout* layout_;
  std::unique_ptr<TableTrieRowKeys> trie_keys_;
  std::unique_ptr<TrieIndex> trie_;
};

// The key columns of an index for a table layout: column i of the key reads table column
// `columns[i]` (ascending unless `descending[i]`), its allowance the type's largest stored
// size. Fills database, page size, ids, columns, the stored-prefix layout and the row
// source of `storage`'s index; false when there are too many key columns. The pages take
// the bit-trie form when the layout chooses it: `format_options` (the database's format
// word) offers IDX_FORMAT_TRIE_AVAILABLE and `option_word` asks for the bit-trie kind
// (access/index_layout.h); the rows' file is then the temporary one for a temporary
// layout, else the main file.
bool istore_describe(IndexStorage* storage, uint8_t database, uint32_t page_size, uint32_t table_id,
                     uint32_t index_id, const RowLayout* layout, const uint32_t* columns, const bool* descending,
                     uint32_t key_count, uint32_t format_options, uint16_t option_word);
