// The grouping iterators: GROUP BY and aggregates. GroupingIterator (kind 17) is the
// abstract base of four kinds the plan builder chooses from:
//   19 ScalarAggregateIterator  no grouping columns: one row of aggregates over the input
//   18 SortedGroupIterator      input ordered on the grouping columns: one group per run of
//                               equal keys, computed while fetching, in both directions
//   20 HashGroupIterator        hash grouping with partition spill (hash_operators.h) into
//                               the node's work table, falling back to a keyed work table
//   21 WorkTableGroupIterator   grouping in a keyed work table, then scanned
//
// The node's row vector (given to bind_output) is the input's: the grouping columns first,
// then the aggregate expressions, whose evaluation routines accumulate one row at a time
// (reset: NULL flag set, evaluated flag cleared, routine called once; accumulate: routine
// called again). DISTINCT aggregates (EXPR_DISTINCT) are supported by kinds 18 and 19 over
// an input ordered on the grouping columns and then the DISTINCT argument; they come last
// in the row vector and all take the same argument. A NULL aggregate argument is skipped
// for that aggregate (warning 482 with the connection's NULL-warning option).
//
// Thread-safety: a plan runs on its statement's task only.
#pragma once

#include <cstdint>

#include "exec/hash_operators.h"
#include "exec/work_table_group.h"
#include "values/plan_iterator.h"

class TableScanIterator;
class IndexDef;

// State-word bits of the grouping nodes.
inline constexpr uint32_t GRP_NULL_WARNING = 0x40;       // bit 6: the NULL-warning option at build time
inline constexpr uint32_t GRP_HAS_DISTINCT = 0x80;       // bit 7 (kind 19): DISTINCT aggregates

// The construction record of the grouping nodes (the plan builders' NodeSpec words by name).
struct GroupingShape : NodeSpec {
  uint32_t group_keys = 0;                 // word 2
  ExprNode* distinct_argument = nullptr;   // word 3, kind 18
  bool distinct_aggregates = false;        // word 3 bit 0, kind 19
  HashParams hash{};                       // words 4 to 7, kind 20 (the head)
};

// The connection's NULL-warning option (warning 482 when an aggregate skips a NULL):
// false without the connection and option services.
bool grp_null_warning_option();
// Which aggregates an accumulation feeds.
enum class GrpFeed { All, Plain, Distinct };

// The last DISTINCT argument value of kinds 18 and 19: a value node and the one-entry
// vectors that compare it with the argument (grouping rules: NULL equal to NULL).
struct DistinctMemo {
  ExprNode* argument = nullptr;
  ExprNode* last = nullptr;
  NodeVector* pair[2] = {};
  bool init(ExprNode* distinct_argument);
  // The argument (evaluated) equals the remembered value.
  bool equal();
  void remember();
  void clear();
  void free();
};

class GroupingIterator : public UnaryIterator {
 public:
  int kind() const override { return PLAN_KIND_GROUPING; }
  int is_kind(int k) const override { return k == PLAN_KIND_GROUPING ? 1 : UnaryIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_operator(this, kind()); }
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;
  uint32_t group_keys() const { return group_keys_; }
  // The row vector the node reads (the input's).
  NodeVector* row_vector() const { return row_; }

 protected:
  explicit GroupingIterator(const GroupingShape* shape);
  ~GroupingIterator() override;
  // Kinds 18 and 19 accumulate through one accumulator per aggregate of the output row
  // (exec/aggregates.h) rather than through the aggregate nodes' own routines: a routine
  // threads the aggregate into its argument's dependents, so the next input row's
  // invalidation of the argument would start the accumulation afresh.
  bool build_accumulators(NodeVector* out);
  void reset_accumulators();
  void accumulate(GrpFeed feed, bool warn);
  uint32_t group_keys_ = 0;
  NodeVector* row_ = nullptr;  // a copy of the vector given to bind_output (entries not owned)
  NodeVector* targets_ = nullptr;
  AggregateSet accumulators_{};
  bool accumulators_built_ = false;
};

class ScalarAggregateIterator final : public GroupingIterator {
 public:
  explicit ScalarAggregateIterator(const GroupingShape* shape);
  ~ScalarAggregateIterator() override;
  int kind() const override { return PLAN_KIND_SCALAR_AGGREGATE; }
  int is_kind(int k) const override { return k == kind() ? 1 : GroupingIterator::is_kind(k); }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_first(int direction) override;
  int do_next(int direction) override;
  int do_close() override;

 private:
  void accumulate_row();
  uint32_t plain_count_ = 0;
  DistinctMemo distinct_{};
};

class SortedGroupIterator final : public GroupingIterator {
 public:
  explicit SortedGroupIterator(const GroupingShape* shape);
  ~SortedGroupIterator() override;
  int kind() const override { return PLAN_KIND_SORTED_GROUP; }
  int is_kind(int k) const override { return k == kind() ? 1 : GroupingIterator::is_kind(k); }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_close() override;

 private:
  void accumulate_row();
  NodeVector* current_keys_ = nullptr;  // the input's grouping-column nodes
  NodeVector* output_ = nullptr;        // the output row (key entries are value nodes)
  NodeVector* key_values_ = nullptr;    // the value nodes of output_'s key entries
  int last_direction_ = 0;
  bool distinct_seen_ = false;
  DistinctMemo distinct_{};
};

class HashGroupIterator final : public GroupingIterator {
 public:
  explicit HashGroupIterator(const GroupingShape* shape);
  ~HashGroupIterator() override;
  int kind() const override { return PLAN_KIND_HASH_GROUP; }
  int is_kind(int k) const override { return k == kind() ? 1 : GroupingIterator::is_kind(k); }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_rewind(int direction) override;
  int do_first(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;
  WorkTable* work_table() { return table_; }
  bool ready() const { return scan_ != nullptr; }

 private:
  int fallback();
  WorkTable* table_ = nullptr;
  TableInstance* instance_ = nullptr;  // the rows are written through it (value nodes columns_)
  TableScanIterator* scan_ = nullptr;
  IndexDef* index_ = nullptr;
  NodeVector* columns_ = nullptr;
  HashParams hash_{};
};

class WorkTableGroupIterator final : public GroupingIterator {
 public:
  explicit WorkTableGroupIterator(const GroupingShape* shape);
  ~WorkTableGroupIterator() override;
  int kind() const override { return PLAN_KIND_WORKTABLE_GROUP; }
  int is_kind(int k) const override { return k == kind() ? 1 : GroupingIterator::is_kind(k); }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_first(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;

 private:
  GroupWorkTable group_{};
  TableScanIterator* scan_ = nullptr;
  int open_direction_ = IT_FORWARD;
};

ScalarAggregateIterator* it_new_scalar_aggregate(const GroupingShape* shape);
SortedGroupIterator* it_new_sorted_group(const GroupingShape* shape);
HashGroupIterator* it_new_hash_group(const GroupingShape* shape);
WorkTableGroupIterator* it_new_worktable_group(const GroupingShape* shape);

// What the work-table nodes share: the table made near the node; the scan that reads it
// back through an instance of its own, whose column-reference nodes (*row, a new vector;
// the nodes belong to the scan's instance) are the node's output row; the fallback's
// lookup index; and the end of an instance that writes rows (with its value nodes).
WorkTable* grp_new_work_table(PlanIterator* node);
void grp_free_work_table(WorkTable* table);
TableScanIterator* grp_new_output_scan(PlanIterator* node, WorkTable* table, NodeVector** row);
void grp_end_writer(TableInstance* instance, NodeVector* columns);
IndexDef* grp_lookup_index(WorkTable* table, uint32_t key_count);
