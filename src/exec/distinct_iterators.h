// The duplicate-elimination iterators: SELECT DISTINCT and the duplicate removal of UNION.
// Each returns every distinct row of its input once; rows are duplicates when every column
// is equal, NULL equal to NULL. DistinctIterator (kind 13) is the abstract base of:
//   14 HashDistinctIterator       hash elimination with partition spill into the node's work
//                                 table, falling back to a keyed work table; then scanned
//   15 SortedDistinctIterator     input ordered on all columns: each row that differs from
//                                 the last one returned, in both directions
//   16 WorkTableDistinctIterator  incremental: each input row is looked up in a keyed work
//                                 table and returned as soon as it proves new; rows already
//                                 returned are read again through a scan of that table
//
// Kind 15 skips duplicates itself (the last row returned is kept in value nodes) rather
// than through the merge joins' key-group reader, which another part of execution owns.
//
// Thread-safety: a plan runs on its statement's task only.
#pragma once

#include <cstdint>

#include "exec/hash_operators.h"
#include "values/plan_iterator.h"

class TableScanIterator;
class IndexDef;

// Kind 16's state-word bit: the input was read to its end since the node was opened.
inline constexpr uint32_t DISTINCT_INPUT_DONE = 0x40;

struct DistinctShape : NodeSpec {
  HashParams hash{};  // words 2 to 5, kind 14 (the head)
};

class DistinctIterator : public UnaryIterator {
 public:
  int kind() const override { return PLAN_KIND_DISTINCT; }
  int is_kind(int k) const override { return k == PLAN_KIND_DISTINCT ? 1 : UnaryIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_operator(this, kind()); }
  NodeVector* row_vector() const { return row_; }

 protected:
  explicit DistinctIterator(const DistinctShape* shape) : UnaryIterator(shape) {}
  ~DistinctIterator() override;
  NodeVector* row_ = nullptr;  // a copy of the vector given to bind_output (entries not owned)
};

class HashDistinctIterator final : public DistinctIterator {
 public:
  explicit HashDistinctIterator(const DistinctShape* shape);
  ~HashDistinctIterator() override;
  int kind() const override { return PLAN_KIND_HASH_DISTINCT; }
  int is_kind(int k) const override { return k == kind() ? 1 : DistinctIterator::is_kind(k); }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_first(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;
  WorkTable* work_table() { return table_; }

 private:
  int fallback();
  TableScanIterator* scan_ = nullptr;
  WorkTable* table_ = nullptr;
  IndexDef* index_ = nullptr;
  TableInstance* instance_ = nullptr;  // the rows are written through it (value nodes columns_)
  NodeVector* columns_ = nullptr;
  HashParams hash_{};
};

class SortedDistinctIterator final : public DistinctIterator {
 public:
  explicit SortedDistinctIterator(const DistinctShape* shape) : DistinctIterator(shape) {}
  ~SortedDistinctIterator() override;
  int kind() const override { return PLAN_KIND_SORTED_DISTINCT; }
  int is_kind(int k) const override { return k == kind() ? 1 : DistinctIterator::is_kind(k); }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;

 private:
  NodeVector* last_ = nullptr;  // value nodes: the last row returned
  bool have_last_ = false;
};

class WorkTableDistinctIterator final : public DistinctIterator {
 public:
  explicit WorkTableDistinctIterator(const DistinctShape* shape) : DistinctIterator(shape) {}
  ~WorkTableDistinctIterator() override;
  int kind() const override { return PLAN_KIND_WORKTABLE_DISTINCT; }
  int is_kind(int k) const override { return k == kind() ? 1 : DistinctIterator::is_kind(k); }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;

 private:
  // Reads input rows until one is stored as new (IT_OK), the input ends (IT_NO_ROW, bit 6
  // set) or fails (IT_ERROR); all of the input when `all`.
  int read_input(bool all);
  KeyedWorkTable keyed_{};
  TableScanIterator* scan_ = nullptr;
  NodeVector* scan_row_ = nullptr;  // the scan's column nodes (owned by its instance)
  NodeVector* values_ = nullptr;    // the output row: value nodes given each row returned
  // The row returned last came from the input, appended behind the rows the scan has
  // passed (the scan stands after its last row).
  bool on_appended_ = false;
};

HashDistinctIterator* it_new_hash_distinct(const DistinctShape* shape);
SortedDistinctIterator* it_new_sorted_distinct(const DistinctShape* shape);
WorkTableDistinctIterator* it_new_worktable_distinct(const DistinctShape* shape);
