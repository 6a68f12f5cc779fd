// The leaves of the plans that read a stored table: TableAccessIterator, the plan iterator
// that owns one TableInstance and moves it through its table, and the operations its two
// kinds (table_scan_iterator.h: TableScanIterator in storage order, IndexScanIterator over
// a range of one index) and the work-table readers share.
//
// A fetch positions the instance (the first fetch from an edge of the table or range, the
// next ones one row on), counts every row it stands on, and skips the rows for which the
// residual predicate is not true. At isolation level 3 the first fetch takes the scan lock
// on the table's key range (the index's, or the table's own when it reads no index), which
// keeps phantom rows out of the scan until the transaction ends. Long scans of a
// connection at background priority, and every scan of a temporary table, yield at each
// row and stop with 293 when the request was cancelled.
//
// Thread-safety: a plan runs on its statement's task only; nothing here is locked.
#pragma once

#include <cstdint>

#include "values/plan_iterator.h"

class PredicateNode;
struct BtreeIndex;
struct ExprNode;
struct TableInstance;

// Key of the scan lock of a table read in storage order: the key of an index is the index
// number + LK_INDEX_KEY_BASE, that of the table itself the number past every index's.
inline constexpr uint32_t ACC_TABLE_SCAN_LOCK_KEY = 8190 + 257;
// Lock mode of the scan lock (kind B qualified by the key).
inline constexpr uint32_t ACC_SCAN_LOCK_MODE = 0x4000;

// The construction record of a table or index scan (plan construction fills it).
struct AccessScanShape {
  PlanOwner* owner = nullptr;          // the plan being built (also the allocation neighbour)
  TableInstance* instance = nullptr;   // owned by the node from now on
  PredicateNode* residual = nullptr;   // null: every row
};

class TableAccessIterator : public PlanIterator {
 public:
  int kind() const override { return PLAN_KIND_TABLE_ACCESS; }
  int is_kind(int k) const override { return k == PLAN_KIND_TABLE_ACCESS ? 1 : PlanIterator::is_kind(k); }

  void* predicate() override { return residual_; }
  TableInstance* scanned_instance() override { return instance_; }
  void current_row_position(uint32_t* page, uint8_t* slot) override;

  int do_open(int direction) override;    // acc_open
  int do_rewind(int direction) override;  // acc_rewind
  int do_first(int direction) override;   // acc_first_fetch_table (index scans override it)
  int do_next(int direction) override;    // acc_next_fetch
  int do_refetch(int direction) override; // acc_refetch
  int do_close() override;                // acc_close

  // The end hook: 1 from a fetch that found no further row, 0 from rewind and close.
  virtual void scan_end(int at_end) { (void)at_end; }

  TableInstance* instance() const { return instance_; }
  PredicateNode* residual() const { return residual_; }
  // Rows stood on since the last first fetch or rewind (before the residual predicate).
  uint64_t rows_counted() const { return rows_; }
  void count_row() { ++rows_; }
  void zero_rows() { rows_ = 0; }

 protected:
  explicit TableAccessIterator(const AccessScanShape* shape);
  // Destroys the owned instance before the base part.
  ~TableAccessIterator() override;
  // Nodes that make their instance after construction (a sort over its work table) give
  // it here; the node owns it from then on.
  void set_instance(TableInstance* instance) { instance_ = instance; }

 private:
  TableInstance* instance_ = nullptr;
  uint64_t rows_ = 0;
  PredicateNode* residual_ = nullptr;
};

// The protocol operations (called by the node's do_* operations only).
int acc_open(TableAccessIterator* node);
int acc_rewind(TableAccessIterator* node);
int acc_first_fetch_table(TableAccessIterator* node, int direction);
int acc_next_fetch(TableAccessIterator* node, int direction);
int acc_refetch(TableAccessIterator* node, int direction);
// The refetch of a scan over an index whose entry may have moved while the row was locked
// (another connection changed its key): the row stands while it exists, and it is judged
// again by `in_range` (1 inside the scan's key bounds, 0 outside, -1 with the error raised)
// and the residual predicate; a row that went or no longer qualifies moves the scan on.
int acc_refetch_keyed(TableAccessIterator* node, int direction, int (*in_range)(TableAccessIterator* node));
int acc_close(TableAccessIterator* node);
// The first fetch of an index range: the bounds (key values in key order) are given to the
// instance before it positions.
int acc_first_fetch_range(TableAccessIterator* node, int direction, ExprNode* const* lower, uint32_t lower_count,
                          bool lower_exclusive, ExprNode* const* upper, uint32_t upper_count, bool upper_exclusive);
// One row on in a direction (1 forward, else backward): IT_OK on a row, IT_NO_ROW at the
// end (the end hook told), IT_ERROR with the error raised.
int acc_step(TableAccessIterator* node, int direction);

// A saved row position of the instance (its row locator).
struct AccRowPosition {
  uint32_t page = 0;
  uint8_t slot = PLAN_NO_ROW_SLOT;
};
// Makes a saved position current (the whole table when no range is open yet): the node is
// on that row afterwards; answers 473.
uint32_t acc_restore_position(TableAccessIterator* node, const AccRowPosition* position);
// The three positionings of cursors and work tables. Each prepares as
// acc_restore_position does (a range when none is open, fresh buffers) and answers 0 with
// the node on the row (state 3, fetched), 2 when there is no such row, 3 with the status
// raised.
// On the row of a locator.
int acc_reposition(TableAccessIterator* node, const AccRowPosition* position);
// On the row an index names for its leading `count` key values (key order); the row is
// locked as the instance's isolation level asks.
int acc_reposition_key(TableAccessIterator* node, BtreeIndex* index, ExprNode* const* keys, uint32_t count);
// `rows` rows on from the scan's position (the row its last fetch or step reached;
// negative: back), counting only rows the residual predicate accepts, in the instance's
// order (FETCH RELATIVE); 0 stays on the current row when it is still there. A row reached
// by locator or key is no scan position: a relative step needs a fetch first.
int acc_reposition_relative(TableAccessIterator* node, int64_t rows);
// The instance's current row locator (slot PLAN_NO_ROW_SLOT: none).
AccRowPosition acc_current_row_record(const TableAccessIterator* node);
// 1 when there is no residual predicate or it is true for the current row.
int acc_row_ok(TableAccessIterator* node);

// Resets the instance's row buffer and invalidates the node's output row and expression
// list (between rows).
void acc_reset_buffers(TableAccessIterator* node);
// The scan lock of an isolation-3 scan (index: the instance's read path, null: the table
// itself): 473 or the lock failure. Temporary and provider tables take none.
uint32_t acc_scan_lock(TableAccessIterator* node);
