// The work-table cursors: statement roots that scroll over a work table filled from the
// query plan they wrap.
//   kind 6   WorkTableRoot     abstract: the wrapped plan, the work table, its scan
//   kind 9   StaticCursorPlan  plan_new_static_cursor: the result rows are copied into the
//                              work table as they are first fetched; the cursor scrolls over
//                              the copies, which never change
//   kind 10  KeysetCursorPlan  plan_new_keyset_cursor: the work table keeps, for every result
//                              row, the row locator of each base-table row it came from (and
//                              the row's unique key, where its table has one); landing on a
//                              row re-reads the base rows, so the cursor shows their values as
//                              they are now and reports a row deleted (status 2) or deleted
//                              and put back elsewhere under the same key (status 1)
//
// Positions count from the start only (every row before the cursor was copied): 1 before
// the first row, k + 1 on the k-th row, rows copied + 2 after the last one.
//
// Rows are read back in the order they were copied. Row pages do not keep insertion order,
// so the root keeps the copied rows' work-table locators in copy order (the position index:
// position p is entry p - 2) and stands its scan on them by locator.
//
// The work table is filled lazily while the client scrolls forward: one row per forward
// fetch past the copied rows; every row at a backward open or rewind, with the
// read-everything flag, and (keyset) at an absolute move. Close empties it.
//
// Thread-safety: a plan is driven by its statement's task only.
#pragma once

#include <cstdint>
#include <vector>

#include "exec/statement_plan.h"

class TableScanIterator;
class TableAccessIterator;
struct WorkTable;
struct BtreeIndex;

class WorkTableRoot : public StatementPlan {
 public:
  int kind() const override { return PLAN_KIND_WORK_TABLE_ROOT; }
  int is_kind(int k) const override { return k == PLAN_KIND_WORK_TABLE_ROOT ? 1 : StatementPlan::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_work_table_root(this); }
  // Child 0 the work-table scan, child 1 the wrapped plan.
  uint32_t child_count() const override { return 2; }
  PlanIterator* child(uint32_t i) const override;
  int do_first(int direction) override { return do_next(direction); }

  // The wrapped query plan (owned from now on) and whether every row is copied at open.
  void set_source(StatementPlan* wrapped, bool read_everything);
  StatementPlan* wrapped_plan() const { return wrapped_; }
  TableScanIterator* work_scan() const { return scan_; }
  // Rows copied into the work table since the open.
  uint32_t rows_copied() const { return static_cast<uint32_t>(locators_.size()); }
  bool input_exhausted() const { return input_done_ != 0; }

 protected:
  explicit WorkTableRoot(const NodeSpec* shape) : StatementPlan(shape) {}
  ~WorkTableRoot() override;
  // Makes the work table over `columns` (heap tag 250), the writer instance and the scan
  // that reads it back (whose column nodes are *row, a new vector). False with the error
  // raised.
  bool make_work_table(NodeVector* columns, NodeVector** row);
  // Appends `values` as a new row and remembers its locator. False with the error raised.
  bool append_row(NodeVector* values);
  // Stands the scan on copied row `i` (0-based). IT_OK or IT_ERROR.
  int stand_on(size_t i);
  // One step of the scan over the copied rows, copying one more row when it runs out going
  // forward while rows remain. IT_OK (cursor_ names the row), IT_NO_ROW or IT_ERROR.
  int step(int direction);
  // Copies the next row of the wrapped plan: IT_OK, IT_NO_ROW (input exhausted) or IT_ERROR.
  virtual int copy_next() = 0;
  // Copies every remaining row: IT_OK or IT_ERROR.
  int copy_all();
  // Closes the scan, empties the work table, forgets the copied rows and closes the wrapped
  // plan: IT_OK or IT_ERROR (every part is closed either way).
  int close_parts();
  // The scan's place for an open or rewind in a direction.
  void place_at_end(int direction);
  // Position bookkeeping of a step as StatementPlan does it.
  void count_step(uint32_t state_before, int direction, int result);

  StatementPlan* wrapped_ = nullptr;
  WorkTable* table_ = nullptr;
  TableInstance* writer_ = nullptr;   // the instance rows are written through
  TableScanIterator* scan_ = nullptr; // reads the work table (owns its instance)
  uint32_t read_everything_ = 0;      // this open copies every row first
  uint32_t always_read_everything_ = 0;  // the builder's choice (set_source)
  uint32_t input_done_ = 0;
  std::vector<uint64_t> locators_;    // work-table row locators in copy order
  int64_t cursor_ = -1;               // the copied row the scan stands on; -1 or size at an end
};

class StaticCursorPlan final : public WorkTableRoot {
 public:
  explicit StaticCursorPlan(const NodeSpec* shape) : WorkTableRoot(shape) {}
  int kind() const override { return PLAN_KIND_STATIC_CURSOR; }
  int is_kind(int k) const override { return k == PLAN_KIND_STATIC_CURSOR ? 1 : WorkTableRoot::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_static_cursor(this); }
  // Creates the work table with one column per entry of `row` (the wrapped plan's output
  // row, kept), the scan over it, and answers the result row over the work table (flag 1).
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;
  // 0 on a row, else 3: copied rows never change.
  int row_status() override;

 protected:
  ~StaticCursorPlan() override;
  int copy_next() override;

 private:
  NodeVector* wrapped_row_ = nullptr;  // the wrapped plan's output row (a copy of the vector)
  NodeVector* result_row_ = nullptr;   // the work-table column nodes
};

// One base table under a keyset cursor: its scan in the wrapped plan, the work-table
// columns that hold its row's locator and unique key, and the key's index.
struct KeysetScanEntry {
  TableAccessIterator* scan = nullptr;  // named: the wrapped plan owns it
  uint32_t locator_column = 0;          // the work-table column of the row's locator
  uint32_t key_column = 0;              // the first of key_count key columns
  uint32_t key_count = 0;               // 0: the table has no unique index
  BtreeIndex* key_index = nullptr;
  bool for_update = false;              // its instance reads for update
  NodeVector* stored_keys = nullptr;    // the key's work-table column nodes (vector owned)
  NodeVector* current_keys = nullptr;   // the key's base column nodes (vector owned)
};

class KeysetCursorPlan final : public WorkTableRoot {
 public:
  explicit KeysetCursorPlan(const NodeSpec* shape) : WorkTableRoot(shape) {}
  int kind() const override { return PLAN_KIND_KEYSET_CURSOR; }
  int is_kind(int k) const override { return k == PLAN_KIND_KEYSET_CURSOR ? 1 : WorkTableRoot::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_keyset_cursor(this); }
  // Children: the work-table scan, the wrapped plan, then the base-table scans.
  uint32_t child_count() const override { return 2 + static_cast<uint32_t>(entries_.size()); }
  PlanIterator* child(uint32_t i) const override;
  // Finds the base-table scans of the wrapped plan and makes the work table of their
  // locators and keys; answers `row` (the wrapped plan's output row: a keyset cursor shows
  // the base rows as they are when it lands on them), flag 1. Null with the error raised
  // when a scan of the plan reads no stored table.
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;
  int move_absolute(int32_t n, int32_t* rows_not_moved) override;
  // 3 when not on a row; otherwise the row is read again and its status answered.
  int row_status() override;
  // Re-reads the base rows of the current keyset row: IT_OK (the status says what was
  // found) or IT_ERROR.
  int refresh_row();
  // The row status of the last refresh: 0 valid, 1 updated (found again under its key at
  // another place), 2 deleted.
  int current_status() const { return status_; }
  uint32_t entry_count() const { return static_cast<uint32_t>(entries_.size()); }
  // The position after the last copied row (rows copied + 2).
  int32_t next_position() const { return static_cast<int32_t>(locators_.size()) + 2; }
  // Plan output: entry i's scan, its stored row-locator node (a work-table column node),
  // its key column count and key value k, stored (the work table's) or current (the base
  // row's).
  TableAccessIterator* entry_scan(uint32_t i) const { return entries_[i].scan; }
  ExprNode* stored_locator(uint32_t i) const;
  uint32_t entry_key_count(uint32_t i) const { return entries_[i].key_count; }
  ExprNode* entry_key(uint32_t i, uint32_t k, bool stored) const;

 protected:
  ~KeysetCursorPlan() override;
  int copy_next() override;

 private:
  int land(int direction);  // after the scan stood on a keyset row
  std::vector<KeysetScanEntry> entries_;
  NodeVector* key_sources_ = nullptr;  // what a keyset row stores: locators, then keys
  NodeVector* keyset_row_ = nullptr;   // the work-table column nodes
  NodeVector* rewrite_row_ = nullptr;  // values of a keyset row being rewritten
  NodeVector* shown_row_ = nullptr;    // the wrapped plan's output row (not owned)
  int status_ = CURSOR_ROW;
  bool entries_ordered_ = false;       // tables read for update come first
};

// Builders: the root near the shape's heap_near (the statement context is the shape's
// input), or null when memory ran out.
PlanCursor* plan_new_static_cursor(const NodeSpec* shape);
PlanCursor* plan_new_keyset_cursor(const NodeSpec* shape);

// Whether a keyset cursor can re-read every row of the plan from its base tables: the tree
// holds only filters, guards, row locks, measures, limits, inner nested-loop and simple
// joins over table and index scans of stored tables (a sort, grouping, work table or outer
// join delivers rows that are no base row as it stands).
bool plan_keyset_capable(PlanIterator* tree);
