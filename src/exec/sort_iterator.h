// The sort: SortIterator (kind 46) orders its input by a list of keys. It is a table access
// node: at its first fetch after an open it sorts the whole input into its output work
// table, and then reads that table like a table scan, forward, backward and repositioned.
//
// Sorting is an external merge sort. Run formation reads the input into row records of a
// run heap (a private engine heap, one per batch) in runs of at most c rows, each sorted by
// quicksort down to partitions of SORT_INSERTION_LIMIT rows and insertion sort; while memory
// allows (the run heap's pages within the page budget, and the plan's memory monitor not
// asking to stop) more runs join the batch, whose runs are merged through a tournament (a
// heap of run cursors ordered by their current rows) into a spill work table as one run.
// Merge passes then merge up to SORT_MERGE_FAN_IN runs at a time between two spill tables
// until one merge can take every run left (SORT_MERGE_FAN_IN or fewer, all of them opened
// at once), which merges them into the output table. A merge reads each
// run page by page, straight from the spill table's row pages by the run's row locators (all
// of the run's rows on its current page, then the page after asked for ahead). Comparisons
// go first through a 64-bit prefix image of the first key (see the folder's README) and read
// the rows only when the images are equal. A batch that ends
// for lack of memory with SORT_INSERTION_LIMIT rows or fewer, or a merge pass that cannot
// take two runs, switches to the simple path: the output table gets an index over the keys
// and the rows are read back in index order. With the alternative-path test
// option on (opt_take_alt_path) every N-th sort takes the simple path directly.
//
// Key order: each key in turn; NULL is lower than every value (so a descending key gives
// NULLs last); a descending key reverses its comparison; equal rows keep no particular
// order (the sort is not stable). Both paths give this order: the simple path's index is
// made with NULL ordered by direction (null_ordered).
//
// Sizes that the classic layout derived from 4-byte pointers are derived from the pointer
// size: a run holds c = (B - run header) / sizeof(void*) rows, a tournament block and a
// run-list block (B - header) / entry size entries, where B is the current database's block
// limit (rowstore_block_size).
//
// The spill tables and the run heap live only during the first fetch and are removed on
// every path (a failed input, a cancel, a storage error); the output table, its scan and the
// simple path's index live as long as the node.
//
// Thread-safety: a plan runs on its statement's task only.
#pragma once

#include <cstdint>
#include <vector>

#include "exec/table_access_iterator.h"

struct NodeVector;
struct WorkTable;
class IndexDef;

// What plan construction hands it_new_sort (NodeSpec::parameter).
struct SortShape {
  NodeVector* keys = nullptr;          // the key expressions (named; the node keeps a copy)
  const bool* ascending = nullptr;     // one flag per key (null: all ascending)
  uint32_t plan_value = 0;             // kept for plan output
  uint32_t page_budget = 0xFFFFFFFFu;  // most heap pages a batch's run heap may hold
};

// One key of the stored row: column i of the row is key i.
struct SortKey {
  uint32_t column;
  uint32_t ascending;
};

class SortIterator final : public TableAccessIterator {
 public:
  // shape: owner, input (the node sorted; owned), parameter a SortShape.
  explicit SortIterator(const NodeSpec* shape);
  int kind() const override { return PLAN_KIND_SORT; }
  int is_kind(int k) const override { return k == PLAN_KIND_SORT ? 1 : TableAccessIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;
  uint32_t child_count() const override { return 1; }
  PlanIterator* child(uint32_t) const override { return input_; }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  // The output instance's column nodes once bound (never the input's row: a join that
  // null-extends this node's rows puts its pass-through nodes in place of these).
  NodeVector* output_row() override {
    return output_nodes_ != nullptr ? output_nodes_ : TableAccessIterator::output_row();
  }

  int do_open(int direction) override;
  int do_first(int direction) override;  // sort_first_fetch
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_rewind(int direction) override;
  int do_close() override;

  PlanIterator* sort_input() const { return input_; }
  uint32_t key_count() const { return key_count_; }
  const SortKey* keys() const { return keys_; }
  NodeVector* key_expressions() const { return key_exprs_; }
  NodeVector* input_row() const { return input_row_; }
  WorkTable* output_table() const { return output_; }
  IndexDef* ordering_index() const { return index_; }
  uint32_t plan_value() const { return plan_value_; }
  uint32_t page_budget() const { return page_budget_; }
  void set_page_budget(uint32_t pages) { page_budget_ = pages; }
  // Whether the last sort went through the ordering index (the simple path).
  bool used_index() const { return by_index_; }
  // The output table's rows in sorted order (row locators: page << 8 | slot). The table's
  // row pages do not keep the order in which rows were written, so the node reads its rows
  // through this list (the simple path reads them through its index instead).
  std::vector<uint64_t>& output_locators() { return locators_; }

 protected:
  ~SortIterator() override;

 private:
  friend NodeVector* sort_bind_output(SortIterator* node, NodeVector* input_row, int* flag);
  friend SortIterator* it_new_sort(const NodeSpec* shape);
  friend int sort_by_index(SortIterator* node);
  friend int sort_external(SortIterator* node, bool* fallback);
  int read_first(int direction);
  int step(int direction);
  int stand_on(uint64_t locator);

  PlanIterator* input_ = nullptr;
  SortKey* keys_ = nullptr;
  uint32_t key_count_ = 0;
  NodeVector* key_exprs_ = nullptr;  // the node's own copy of the key list (entries not owned)
  WorkTable* output_ = nullptr;
  IndexDef* index_ = nullptr;
  NodeVector* input_row_ = nullptr;
  NodeVector* output_nodes_ = nullptr;  // the output instance's column nodes (the output row)
  uint32_t plan_value_ = 0;
  uint32_t page_budget_ = 0;
  std::vector<uint64_t> locators_;
  int64_t cursor_ = -1;  // index into locators_ of the current row
  bool sorted_ = false;  // the output table holds this open's rows
  bool by_index_ = false;
};

SortIterator* it_new_sort(const NodeSpec* shape);
// Defines the output from the input row (the values stored per row; its leading entries
// are the keys in key order): one work-table column per entry, the scan instance over the
// output table and its column nodes, which become the node's output row. Sets *flag to 1
// and returns the output row; null with the error raised.
NodeVector* sort_bind_output(SortIterator* node, NodeVector* input_row, int* flag);
// The simple path and the external sort (IT_OK or IT_ERROR; *fallback set when the external
// sort gave up for lack of memory and the simple path is to run).
int sort_by_index(SortIterator* node);
int sort_external(SortIterator* node, bool* fallback);
