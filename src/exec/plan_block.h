// Query-block, grouping and set-operation plans: the nodes that finish a block on top of its
// join tree (sub-query plans, duplicate elimination, sorting for the required ordering,
// grouping and aggregation, unions, row limits). The builders are declared in
// exec/plan_builder.h; this header holds the choices they make, so that the rules can be
// checked without a plan, and the sort on an ordering (with directions).
//
// Choices (a switch that is on forbids the method it guards):
//   duplicate elimination, the first that applies:
//     switch 10 off, input ordered on the keys          -> kind 15 over the input
//     switch 11 off, rows below PLAN_SMALL_INPUT_ROWS   -> kind 16 (in memory)
//     switch 9 off                                      -> kind 14 (hash, spilling)
//     switch 11 off                                     -> kind 16
//     switch 10 off                                     -> sort on the keys, kind 15
//     otherwise                                         -> kind 16
//   grouping (g group keys), the first that applies:
//     g = 0                                             -> kind 19 (whole input)
//     switch 12 off, input ordered on the g keys        -> kind 18
//     switch 15 off, rows below PLAN_SMALL_INPUT_ROWS   -> kind 21 (in memory)
//     switch 14 off                                     -> kind 20 (hash, spilling)
//     switch 15 off                                     -> kind 21
//     switch 12 off                                     -> sort on the keys, kind 18
//     otherwise                                         -> kind 21
//
// Thread-safety: plans are built on the task compiling the statement.
#pragma once

#include <cstdint>

class Ordering;
struct ExprNode;
class PlanIterator;
struct NodeVector;
struct OptimizerSwitches;
struct PlanBuilder;

// The optimizer switches read here.
inline constexpr uint32_t OPT_SWITCH_NO_HASH_DISTINCT = 9;
inline constexpr uint32_t OPT_SWITCH_NO_SORTED_DISTINCT = 10;
inline constexpr uint32_t OPT_SWITCH_NO_MEMORY_DISTINCT = 11;
inline constexpr uint32_t OPT_SWITCH_NO_SORTED_GROUPING = 12;
inline constexpr uint32_t OPT_SWITCH_NO_HASH_GROUPING = 14;
inline constexpr uint32_t OPT_SWITCH_NO_MEMORY_GROUPING = 15;
// A row-hash key covers at most this many keys.
inline constexpr uint32_t PLAN_ROW_HASH_MAX_KEYS = 500;

// The node a duplicate elimination or a grouping gets: its plan kind, and whether its input
// is sorted on the keys first.
struct BlockNodeChoice {
  int kind = 0;
  bool sort_first = false;
};
BlockNodeChoice plan_choose_distinct(const OptimizerSwitches* switches, bool input_ordered, double rows);
BlockNodeChoice plan_choose_grouping(const OptimizerSwitches* switches, uint32_t group_keys, bool input_ordered,
                                     double rows);

// A measured SortIterator over `input` on `keys` (freed) with one direction per key (null:
// all ascending). Null on failure (the input is destroyed).
PlanIterator* plan_build_sort_directed(PlanBuilder* builder, PlanIterator* input, NodeVector* keys,
                                       const bool* ascending, bool tell_root);
// The same, bound at once to the row it stores: the keys, then the `carried` values (when
// given), which the nodes above read from the sort's output: *carried_out (a new vector)
// names, entry by entry, the output nodes that stand for the carried values.
PlanIterator* plan_build_sort_carrying(PlanBuilder* builder, PlanIterator* input, NodeVector* keys,
                                       const bool* ascending, bool tell_root, NodeVector* carried,
                                       NodeVector** carried_out);
// The same on an ordering's entries (free-set entries, which name no expression, skipped).
PlanIterator* plan_build_sort_on(PlanBuilder* builder, PlanIterator* input, const Ordering* ordering,
                                 bool tell_root, NodeVector* carried = nullptr, NodeVector** carried_out = nullptr);
// Sorts a grouping node's input on `sort_keys` (freed), carrying every value the node reads
// of its input row: the first g keys (grouping values) and the operands of the aggregates
// after them. The keys, *distinct (when given) and the entries of `read_keys` (when given)
// that are keys are rewritten in place to read the sorted row (each aggregate becomes a copy
// over it). Null on failure (the input is destroyed).
PlanIterator* plan_sort_grouping_input(PlanBuilder* builder, PlanIterator* input, NodeVector* sort_keys,
                                       NodeVector* keys, uint32_t g, ExprNode** distinct, NodeVector* read_keys);
// The column nodes through which the block above reads a grouped block's outputs
// (`columns`, by output position) read the grouping node's output row.
void plan_link_grouped_columns(PlanIterator* node, NodeVector* outputs, NodeVector* columns);
// Whether the first entries of an ordering are the keys (in any order).
bool plan_ordering_covers(const Ordering* ordering, NodeVector* keys, uint32_t count);
