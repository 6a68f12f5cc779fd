// The keys of a stored table's rows for a bit-trie index: a row's key columns read
// through the row layer and encoded as the index's keys are (trie_key_build with the row
// id). Installed by the owner of the table's index storage as the index's TrieRowKeys.
//
// Thread-safety: as the row reads (the caller holds the index page that named the row).
#pragma once

#include "access/trie_index.h"

struct RowLayout;
class TableStorage;

class TableTrieRowKeys final : public TrieRowKeys {
 public:
  TableTrieRowKeys(TableStorage* storage, const RowLayout* layout) : ts_(storage), layout_(layout) {}
  int row_key(const TrieIndex* index, BtreeRowId row, uint8_t* buffer, uint32_t capacity, uint32_t* key_part) override;

 private:
  TableStorage* ts_;
  const RowLayout* layout_;
};
