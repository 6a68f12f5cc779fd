// Join iterators: five families over TwoInputIterator (two owned inputs and a join
// predicate), all made by plan construction from a JoinShape:
//   - SimpleJoinIterator (kind 38): an inner nested loop that rewinds the right input for
//     every left row; both fetch directions;
//   - NestedLoopJoinIterator (kinds 31 inner, 32 left outer, 33 full outer): a nested loop
//     that returns left rows without a match null-extended on the right and, for a full
//     outer join, a second pass that returns right rows without a match null-extended on
//     the left; both directions (a call in the other direction re-reads the current pair);
//   - GroupJoinIterator (kinds 28 inner, 29 left outer): the right input scanned once per
//     key group of the left input, whose key-group reader steps from group to group and
//     back to a group's first row;
//   - MergeJoinIterator (kinds 35 inner, 36 left outer, 37 full outer): inputs read in
//     ascending key order, groups of equal keys paired; forward only (a backward fetch is
//     error 373);
//   - HashJoinIterator (kinds 25 inner, 26 outer): the join computed at the first fetch
//     into a result work table by the in-memory hash join, or by the indexed fallback when
//     the build side does not fit, and then read back.
//
// NULL keys never pair. An outer join's preserved rows come back with the other side
// null-extended: the side's output is read through pass-through nodes (jn_collect_side)
// that the join sets NULL (jn_null_extend) and points back at the input (jn_unnull).
//
// The hash join and its fallback, and the key-group reader, belong to the hash operators;
// they are reached through JoinServices, which answer "not available" (291) until their
// owner installs them (join_set_services).
//
// Thread-safety: a plan runs on its statement's task only; the services are installed
// before plans run.
#pragma once

#include <cstdint>

#include "values/plan_iterator.h"

class PredicateNode;
struct BtreeRowId;
struct NodeVector;
struct TableInstance;
struct WorkTable;
class TableScanIterator;

// Node flags (state word) of the join kinds.
inline constexpr uint32_t JOIN_BUILD_LEFT = 0x40;    // hash join: the left input is the build side
inline constexpr uint32_t JOIN_HASH_OUTER = 0x80;    // hash join: outer join
inline constexpr uint32_t JOIN_MATCHED = 0x800;      // the current outer row found a match
inline constexpr uint32_t JOIN_FULL_OUTER = 0x4000;
inline constexpr uint32_t JOIN_LEFT_OUTER = 0x8000;

inline constexpr uint32_t JOIN_HASH_PARAMETER_WORDS = 12;

// What plan construction hands the builders (NodeSpec::parameter).
struct JoinShape {
  PlanNode* left = nullptr;     // owned by the node from now on
  PlanNode* right = nullptr;    // owned by the node from now on
  PredicateNode* predicate = nullptr;  // may be null (every pair qualifies)
  bool outer = false;
  bool full_outer = false;
  NodeVector* left_keys = nullptr;   // key joins: k expressions over the left input
  NodeVector* right_keys = nullptr;  // ... and over the right input (entry i compared)
  uint32_t hash_parameters[JOIN_HASH_PARAMETER_WORDS] = {};
  bool build_left = false;
};

// One side that may be null-extended: its pass-through nodes, their sources (the input's
// own output nodes) and the table instances under the input.
struct JoinSide {
  NodeVector* nodes = nullptr;    // pass-through nodes (owned)
  NodeVector* sources = nullptr;  // the input's output nodes (named)
  TableInstance** instances = nullptr;  // null-terminated (owned)
  BtreeRowId* positions = nullptr;      // each instance's row when the side was null-extended (owned)
  bool nulled = false;
};

class TwoInputIterator : public PlanIterator {
 public:
  int kind() const override { return PLAN_KIND_TWO_INPUT; }
  int is_kind(int k) const override { return k == PLAN_KIND_TWO_INPUT ? 1 : PlanIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;
  uint32_t child_count() const override { return 2; }
  PlanIterator* child(uint32_t i) const override { return i == 0 ? left_ : i == 1 ? right_ : nullptr; }
  void* predicate() override { return predicate_; }
  // The parent's row as it is (inner kinds); the outer kinds put pass-through nodes in.
  NodeVector* bind_output(NodeVector* row, int* flag) override { return bind_sides(row, flag, false, false); }
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_close() override;
  // The outer-join query of plan output: 0 inner; by family, see the kinds.
  virtual int outer_kind() const { return 0; }

  PlanIterator* left() const { return left_; }
  PlanIterator* right() const { return right_; }
  PredicateNode* join_predicate() const { return predicate_; }
  // 1 when there is no predicate or it is true for the current pair.
  bool pair_qualifies();

 protected:
  explicit TwoInputIterator(const NodeSpec* shape);
  ~TwoInputIterator() override;
  // Resets the family's fetch state at open and rewind.
  virtual void reset_fetch_state() {}
  // Makes side records for the outer kinds (bind_output).
  NodeVector* bind_sides(NodeVector* row, int* flag, bool left_side, bool right_side);
  // Makes the pass-through nodes of sides that are not null-extended read their inputs again.
  void invalidate_sides();
  JoinSide left_side_;
  JoinSide right_side_;

 private:
  PredicateNode* predicate_ = nullptr;
  PlanIterator* left_ = nullptr;
  PlanIterator* right_ = nullptr;
  NodeVector* row_copy_ = nullptr;  // the row the parent reads with pass-through nodes (owned)
};

class KeyJoinIterator : public TwoInputIterator {
 public:
  int kind() const override { return PLAN_KIND_KEY_JOIN; }
  int is_kind(int k) const override { return k == PLAN_KIND_KEY_JOIN ? 1 : TwoInputIterator::is_kind(k); }
  uint32_t key_count() const { return key_count_; }
  NodeVector* left_keys() const { return left_keys_; }
  NodeVector* right_keys() const { return right_keys_; }

 protected:
  explicit KeyJoinIterator(const NodeSpec* shape);

 private:
  uint32_t key_count_ = 0;
  NodeVector* left_keys_ = nullptr;
  NodeVector* right_keys_ = nullptr;
};

class SimpleJoinIterator final : public TwoInputIterator {
 public:
  explicit SimpleJoinIterator(const NodeSpec* shape) : TwoInputIterator(shape) {}
  int kind() const override { return PLAN_KIND_SIMPLE_JOIN; }
  int is_kind(int k) const override { return k == PLAN_KIND_SIMPLE_JOIN ? 1 : TwoInputIterator::is_kind(k); }
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;

 private:
  int scan(int direction, bool fetch_left);
  bool right_started_ = false;
};

class NestedLoopJoinIterator final : public TwoInputIterator {
 public:
  NestedLoopJoinIterator(const NodeSpec* shape, int kind);
  int kind() const override { return kind_; }
  int is_kind(int k) const override {
    return k == kind_ || k == PLAN_KIND_NL_JOIN ? 1 : TwoInputIterator::is_kind(k);
  }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int outer_kind() const override;
  int fetch_state() const { return state_; }

 protected:
  void reset_fetch_state() override;

 private:
  int step(int direction);
  int kind_;
  int state_ = 0;
  int pass_ = 1;
};

class MergeSide;

class MergeJoinIterator final : public KeyJoinIterator {
 public:
  MergeJoinIterator(const NodeSpec* shape, int kind);
  int kind() const override { return kind_; }
  int is_kind(int k) const override {
    return k == kind_ || k == PLAN_KIND_MERGE_JOIN ? 1 : KeyJoinIterator::is_kind(k);
  }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int outer_kind() const override;

 protected:
  ~MergeJoinIterator() override;
  void reset_fetch_state() override;

 private:
  int compare_sides();
  int kind_;
  int state_ = 0;
  uint32_t cleared_ = 0;
  MergeSide* sides_[2] = {nullptr, nullptr};
  bool pairing_ = false;   // returning the pairs of two equal groups
  bool left_unmatched_pending_ = false;
};

class GroupJoinIterator final : public KeyJoinIterator {
 public:
  GroupJoinIterator(const NodeSpec* shape, int kind);
  int kind() const override { return kind_; }
  int is_kind(int k) const override {
    return k == kind_ || k == PLAN_KIND_GROUP_JOIN ? 1 : KeyJoinIterator::is_kind(k);
  }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_next(int direction) override;
  int do_refetch(int) override { return IT_ROW_AGAIN; }
  int outer_kind() const override { return kind_ == PLAN_KIND_GROUP_JOIN_LEFT ? 1 : 0; }

 protected:
  void reset_fetch_state() override { state_ = 0; }

 private:
  int kind_;
  int state_ = 0;
};

class HashJoinIterator final : public KeyJoinIterator {
 public:
  HashJoinIterator(const NodeSpec* shape, int kind);
  int kind() const override { return kind_; }
  int is_kind(int k) const override {
    return k == kind_ || k == PLAN_KIND_HASH_JOIN ? 1 : KeyJoinIterator::is_kind(k);
  }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_first(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_rewind(int direction) override;
  int do_close() override;
  int outer_kind() const override { return (state_word() & JOIN_HASH_OUTER) != 0 ? 1 : 0; }

  WorkTable* result_table() const { return result_; }
  TableScanIterator* result_scan() const { return scan_; }
  NodeVector* result_row() const { return row_; }
  // The instance the result rows are written through and the output template (the row
  // the parent bound: nodes of the two inputs' output rows).
  TableInstance* result_instance() const { return instance_; }
  NodeVector* output_template() const { return template_; }
  const uint32_t* parameters() const { return parameters_; }

 protected:
  ~HashJoinIterator() override;

 private:
  int kind_;
  TableScanIterator* scan_ = nullptr;
  WorkTable* result_ = nullptr;
  NodeVector* row_ = nullptr;
  TableInstance* instance_ = nullptr;  // the scan's
  NodeVector* template_ = nullptr;     // the parent's
  uint32_t parameters_[JOIN_HASH_PARAMETER_WORDS] = {};
  bool computed_ = false;
  bool scan_open_ = false;
};

// What the join families need of the hash operators (the operations the join nodes call).
class JoinServices {
 public:
  virtual ~JoinServices() = default;
  // The hash join of the node's inputs (roles exchanged with JOIN_BUILD_LEFT) into its
  // result table: 0 done, 3 failure; *memory_exhausted set when the build side did not
  // fit (then nothing is reported as an error). Default: 291, 3.
  virtual int hashjoin_run(HashJoinIterator* node, bool* memory_exhausted);
  // The indexed fallback: the build input copied into a work table with an index on its
  // keys, each probe row's matches looked up there. Default: 291, 3.
  virtual int indexjoin_run(HashJoinIterator* node);
  // The key-group reader of a group join's left input: 0 the input stands on the first row
  // of the next group in direction d, 2 no further group, 3 failure; and back to the
  // current group's first row (standing on it). Default: 291, 3.
  virtual int kgroup_next_group(PlanIterator* reader, int direction);
  virtual int kgroup_rewind_group(PlanIterator* reader, int direction);
};
void join_set_services(JoinServices* services);
JoinServices* join_services();

// Builders: the node near the shape's owner (null with 417 when memory ran out).
HashJoinIterator* it_new_hash_join(const NodeSpec* shape);
GroupJoinIterator* it_new_group_join(const NodeSpec* shape);
NestedLoopJoinIterator* it_new_nl_join(const NodeSpec* shape);
MergeJoinIterator* it_new_merge_join(const NodeSpec* shape);
SimpleJoinIterator* it_new_simple_join(const NodeSpec* shape);

// Closes both inputs: IT_ERROR when either close failed.
int jn_close_both(TwoInputIterator* node);
// Makes the pass-through nodes of one input's output row and puts them in place of the
// input's nodes in `row_copy`; false with the error raised.
bool jn_collect_side(PlanIterator* input, JoinSide* side, NodeVector* row_copy);
// Null-extends a side: its rows read NULL and its table instances stand on no row (row
// positions and row locks see none); the rows they stood on are kept.
void jn_null_extend(JoinSide* side);
// Points the side's nodes back at its input. `in_place`: the input did not move while the
// side was null-extended (a merge join's other side waits on its current row), so every
// instance that still stands on no row goes back to the row it stood on.
void jn_unnull(JoinSide* side, bool in_place = false);
void jn_free_side(JoinSide* side);
// Every key pair evaluated and equal (a NULL on either side is never equal).
bool jn_keys_equal(NodeVector* left, NodeVector* right, uint32_t count);
