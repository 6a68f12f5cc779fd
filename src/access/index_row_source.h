// The sorted row source an index build reads: every live row of a table (its primary
// chain, rows neither hidden nor marked deleted), its key column values read through the
// row layer, ordered as the index orders its entries (key columns in their directions,
// NULL placed as the index places it, then the row id).
//
// The sort works in bounded memory. Rows are read into a batch (their key values in nodes
// of a private heap, whose pages are page-cache buffers); when the batch reaches the sort's
// page budget it is sorted and written as a sorted run to a spill table in the database's
// temporary file (key values, then the row id as one 64-bit column), and a new batch
// starts; whenever the last `fan_in` runs have been through as many merges, they are
// merged into one, so the runs kept grow with the logarithm of the rows. A table whose
// rows all fit one batch is delivered straight from memory. Otherwise the last batch is
// written too and the runs are merged: passes of at most `fan_in` runs into new runs until
// one merge takes every run left, which feeds next() row by row (a heap of run readers
// ordered by their current rows). Each reader keeps two row buffers, so the row delivered
// before stays valid while the next one is read. Spill tables are dropped as soon as a
// merge has read them, and every one at close.
//
// The budget: IndexSortLimits::pages heap pages, or (0) 1/IDX_BUILD_SORT_SHARE of the
// page cache's current size, at least IDX_BUILD_SORT_MIN_PAGES. The arrays of a batch (row
// ids, order, node pointers) count against it too.
//
// Thread-safety: the caller holds the table against changes while the source reads it
// (an index being created on a table locked for the definition statement). A source
// belongs to the task that prepared it.
#pragma once

#include <cstdint>
#include <vector>

#include "access/btree_build.h"
#include "access/table_storage.h"

class EngineHeap;

// The share of the page cache a build's sort may hold, its floor, and the most runs one
// merge reads at once.
inline constexpr uint32_t IDX_BUILD_SORT_SHARE = 4;
inline constexpr uint32_t IDX_BUILD_SORT_MIN_PAGES = 16;
inline constexpr uint32_t IDX_BUILD_MERGE_FAN_IN = 64;

struct IndexSortLimits {
  uint32_t pages = 0;                      // 0: from the cache as above
  uint32_t fan_in = IDX_BUILD_MERGE_FAN_IN;  // at least 2
};

class TableIndexRowSource final : public IndexRowSource {
 public:
  TableIndexRowSource(const BtreeIndex* index, TableStorage* storage, const RowLayout* layout,
                      const IndexSortLimits& limits = IndexSortLimits{});
  ~TableIndexRowSource();
  TableIndexRowSource(const TableIndexRowSource&) = delete;
  TableIndexRowSource& operator=(const TableIndexRowSource&) = delete;
  // Reads the rows and sorts them (runs written and merged down to the last merge):
  // ERR_SUCCESS, ERR_INTERRUPTED (a cancel at a yield point), or a row-layer failure with
  // the task's error set.
  uint32_t prepare();
  ExprNode* const* next(BtreeRowId* row) override;
  void close() override;
  uint32_t failure() const override { return failure_; }
  uint64_t rows() const { return rows_; }

  // Inspection (tests, diagnostics): the budget in heap pages, the most pages the sort
  // held at once (heap pages plus the batch arrays in pages), sorted runs written from
  // batches and the merges run before the last one.
  uint32_t budget_pages() const { return budget_pages_; }
  uint32_t peak_pages() const { return peak_pages_; }
  uint32_t runs_written() const { return runs_written_; }
  uint32_t merges_before_last() const { return merge_passes_; }

 private:
  struct SpillRun {
    TableStorage* table = nullptr;  // made with new: see new_spill
    uint64_t rows = 0;
    uint32_t level = 0;             // merges its rows went through
  };
  struct RunReader;

  uint32_t start_batch();
  void end_batch();
  bool batch_full() const;
  uint32_t note_batch_pages();
  uint32_t read_table();
  void sort_batch();
  uint32_t write_batch();
  uint32_t new_spill(SpillRun* run);
  void drop_spill(SpillRun* run);
  uint32_t make_merge_heap();
  uint32_t collapse_runs();
  uint32_t merge_runs();
  uint32_t open_readers(size_t first, size_t count);
  uint32_t advance(RunReader* r, bool* end);
  void close_readers();
  uint32_t merge_into(SpillRun* out);
  int compare_rows(ExprNode* const* a, uint64_t a_id, ExprNode* const* b, uint64_t b_id) const;
  bool reader_less(uint32_t a, uint32_t b) const;
  void sift_down(uint32_t at);
  void pop_reader();
  uint32_t fail(uint32_t status);

  const BtreeIndex* index_;
  TableStorage* storage_;
  const RowLayout* layout_;
  IndexSortLimits limits_;
  uint32_t key_count_ = 0;
  uint32_t columns_[BTREE_MAX_KEY_COLUMNS] = {};
  uint64_t rows_ = 0;
  uint32_t failure_ = 0;
  uint32_t budget_pages_ = 0;
  uint32_t peak_pages_ = 0;
  uint32_t runs_written_ = 0;
  uint32_t merge_passes_ = 0;

  // The batch: key_count_ nodes per row in the private heap, row ids, sorted order.
  EngineHeap* batch_heap_ = nullptr;
  size_t row_cap_ = 0;              // rows the batch arrays were sized for
  uint64_t heap_limit_bytes_ = 0;   // the heap's share of the budget
  uint64_t row_room_bytes_ = 0;     // heap bytes one more row may take at most
  std::vector<ExprNode*> nodes_;
  std::vector<uint64_t> ids_;       // row ids packed: page << 8 | slot
  std::vector<uint32_t> order_;
  size_t at_ = 0;

  // Spilled runs, their rows' layout (the key columns, then the row id), and the merge.
  std::vector<RowColumn> spill_columns_;
  RowLayout spill_layout_;
  std::vector<SpillRun> runs_;
  EngineHeap* merge_heap_ = nullptr;
  std::vector<RunReader*> readers_;
  std::vector<uint32_t> heap_;      // reader numbers, a binary heap by current row
  bool merging_ = false;
  bool delivered_ = false;          // the heap's top reader's row was handed out
};

// The index's rows in key order for a build (tacc_index_row_source of the catalog's
// build path): prepared, or none with *status set.
TableIndexRowSource* tacc_index_row_source(const BtreeIndex* index, TableStorage* storage, const RowLayout* layout,
                                           uint32_t* status);
// Builds an index with an empty root leaf from its table bottom-up: the build's status.
uint32_t istore_build_bottom_up(BtreeIndex* index, TableStorage* storage, const RowLayout* layout);
