// The two table access iterators: TableScanIterator reads its table in storage order (the
// row pages), IndexScanIterator reads the rows one index names within key bounds, in
// either direction and either key order. Both build on TableAccessIterator
// (table_access_iterator.h); plan construction makes them with it_new_table_scan and
// it_new_index_scan.
//
// Index scan bounds are vectors of value nodes in key order, one entry per key column (an
// entry may be null: the bound stops before it). The leading `equality_prefix` key columns
// are bound by equality (the same values in both vectors); the lower bound is the first
// key of the range in the index's own order (a descending key column's lower bound is its
// greater value). A NULL bound value makes the range empty. The lower and the upper bound
// may be the same vector: the node frees each vector once, at its end.
//
// At the end of an index range the scan reports what it saw to the statistics
// (ScanFeedbackServices, installed with execution's services): the share of the table's
// rows that fell in the range, for the equality columns and for the first range column.
//
// Thread-safety: a plan runs on its statement's task only.
#pragma once

#include <cstdint>

#include "exec/table_access_iterator.h"

struct BtreeIndex;
struct NodeVector;
class TableDef;
struct ExprNode;

// Node flags of an index scan (the state word): exclusive lower and upper bounds.
inline constexpr uint32_t IDX_LOWER_EXCLUSIVE = 0x40;
inline constexpr uint32_t IDX_UPPER_EXCLUSIVE = 0x80;

struct IndexScanShape : AccessScanShape {
  BtreeIndex* index = nullptr;
  bool descending = false;
  int32_t equality_prefix = 0;
  NodeVector* lower = nullptr;  // owned by the node from now on (may equal `upper`)
  bool lower_exclusive = false;
  NodeVector* upper = nullptr;
  bool upper_exclusive = false;
};

class TableScanIterator final : public TableAccessIterator {
 public:
  explicit TableScanIterator(const AccessScanShape* shape) : TableAccessIterator(shape) {}
  int kind() const override { return PLAN_KIND_TABLE_SCAN; }
  int is_kind(int k) const override { return k == PLAN_KIND_TABLE_SCAN ? 1 : TableAccessIterator::is_kind(k); }
};

// One observation block handed to the statistics (see ScanFeedbackServices).
struct ScanObservation {
  uint32_t flags = 0x7;
  uint32_t words[2] = {0, 0};
  uint16_t source = 31;
};

class IndexScanIterator final : public TableAccessIterator {
 public:
  explicit IndexScanIterator(const IndexScanShape* shape);
  int kind() const override { return PLAN_KIND_INDEX_SCAN; }
  int is_kind(int k) const override { return k == PLAN_KIND_INDEX_SCAN ? 1 : TableAccessIterator::is_kind(k); }
  int do_first(int direction) override;  // idx_first_fetch
  int do_refetch(int direction) override;  // acc_refetch_keyed with idx_row_in_range
  void scan_end(int at_end) override;    // idx_feedback_range_estimate

  BtreeIndex* index() const { return index_; }
  int32_t equality_prefix() const { return equality_prefix_; }
  NodeVector* lower_bound() const { return lower_; }
  NodeVector* upper_bound() const { return upper_; }
  bool descending() const { return descending_; }
  ScanObservation* equality_observation() { return &equality_obs_; }
  ScanObservation* range_observation() { return &range_obs_; }
  bool feedback_given() const { return feedback_given_; }
  void set_feedback_given(bool given) { feedback_given_ = given; }
  // The bound values of the open range in key order. The index scan keeps pointing at
  // these arrays (not copies of them) while the range is open, to compare the key columns
  // its pages do not hold in full, so they live as long as the node.
  static constexpr uint32_t kBoundSlots = 16;  // the B-tree's key column limit
  ExprNode** lower_values() { return lower_values_; }
  ExprNode** upper_values() { return upper_values_; }

 protected:
  ~IndexScanIterator() override;

 private:
  ScanObservation equality_obs_;
  ScanObservation range_obs_;
  int32_t equality_prefix_ = 0;
  NodeVector* lower_ = nullptr;
  NodeVector* upper_ = nullptr;
  BtreeIndex* index_ = nullptr;
  bool descending_ = false;
  bool feedback_given_ = false;  // this positioning's observation went to the statistics
  ExprNode* lower_values_[kBoundSlots] = {};
  ExprNode* upper_values_[kBoundSlots] = {};
};

// Builders: the node allocated near the shape's owner (null with 417 raised when memory ran
// out). The node owns the instance (and an index scan its bound vectors) from then on.
TableScanIterator* it_new_table_scan(const AccessScanShape* shape);
IndexScanIterator* it_new_index_scan(const IndexScanShape* shape);

int idx_first_fetch(IndexScanIterator* node, int direction);
// Whether the instance's current row, as stored now, lies inside the open range's key
// bounds (each key column in its index order, each bound's own exclusiveness): 1 inside,
// 0 outside, -1 with the error raised when the row could not be read.
int idx_row_in_range(IndexScanIterator* node);
void idx_feedback_range_estimate(IndexScanIterator* node, int force);
// 1 when the scan has no equality prefix and neither vector's first entry is set.
int idx_has_no_bounds(const IndexScanIterator* node);

// What a finished index range tells the statistics. Comparison masks: 1 greater, 2 equal,
// 4 less. `complete` marks an observation of the whole range. `table` is the scanned
// table's definition (null for an instance without one); the key column is the index's.
class ScanFeedbackServices {
 public:
  virtual ~ScanFeedbackServices() = default;
  // The share of the table's rows equal to `value` in a key column.
  virtual void record_equality(TableDef* table, const BtreeIndex* index, uint32_t key_column, ExprNode* value,
                               double fraction, bool complete, ScanObservation* block) = 0;
  // The share within two bounds (exclusive flags per bound).
  virtual void record_range(TableDef* table, const BtreeIndex* index, uint32_t key_column, ExprNode* low,
                            bool low_exclusive, ExprNode* high, bool high_exclusive, double fraction, bool complete,
                            ScanObservation* block) = 0;
  // The share on one side of a value (mask 1, 3, 4 or 6).
  virtual void record_one_sided(TableDef* table, const BtreeIndex* index, uint32_t key_column, ExprNode* value,
                                int mask, double fraction, bool complete, ScanObservation* block) = 0;
};
// Installed with execution's services (exec_install_services: the statistics manager's
// column feedback, scan_statistics.h); until then (and with nullptr) nothing is reported:
// feedback is advice, and a scan never fails for want of it.
void it_set_scan_feedback(ScanFeedbackServices* services);
ScanFeedbackServices* it_scan_feedback();
