// The sorted row source an index build reads: every live row of a table (its primary
// chain, rows neither hidden nor marked deleted), its key column values read through the
// row layer, ordered as the index orders its entries (key columns in their directions,
// NULL placed as the index places it, then the row id). The rows' key values are held in
// memory until the source closes; an external sort for tables whose keys do not fit in
// memory is not built.
//
// Thread-safety: the caller holds the table against changes while the source reads it
// (an index being created on a table locked for the definition statement).
#pragma once

#include <cstdint>
#include <vector>

#include "access/btree_build.h"

struct RowLayout;
class TableStorage;

class TableIndexRowSource final : public IndexRowSource {
 public:
  TableIndexRowSource(const BtreeIndex* index, TableStorage* storage, const RowLayout* layout)
      : index_(index), storage_(storage), layout_(layout) {}
  ~TableIndexRowSource();
  TableIndexRowSource(const TableIndexRowSource&) = delete;
  TableIndexRowSource& operator=(const TableIndexRowSource&) = delete;
  // Reads the rows and sorts them: ERR_SUCCESS, ERR_INTERRUPTED (a cancel at a yield
  // point), or a row-layer failure with the task's error set.
  uint32_t prepare();
  ExprNode* const* next(BtreeRowId* row) override;
  void close() override;
  uint64_t rows() const { return ids_.size(); }

 private:
  const BtreeIndex* index_;
  TableStorage* storage_;
  const RowLayout* layout_;
  uint32_t key_count_ = 0;
  std::vector<ExprNode*> nodes_;   // key_count_ per row
  std::vector<BtreeRowId> ids_;
  std::vector<uint32_t> order_;
  size_t at_ = 0;
};

// The index's rows in key order for a build (tacc_index_row_source of the catalog's
// build path): prepared, or none with *status set.
TableIndexRowSource* tacc_index_row_source(const BtreeIndex* index, TableStorage* storage, const RowLayout* layout,
                                           uint32_t* status);
// Builds an index with an empty root leaf from its table bottom-up: the build's status.
uint32_t istore_build_bottom_up(BtreeIndex* index, TableStorage* storage, const RowLayout* layout);
