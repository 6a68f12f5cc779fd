// Plan construction: the chosen strategy of a statement becomes an executable plan, a
// statement root (exec/statement_roots.h) over a tree of plan iterators.
//
// `opt_build_plan` (optimizer/optimizer.h) reaches the builders through
// `OptimizerServices::build_plan`, which execution installs (`plan_install_builder`). The
// builder makes a `PlanBuilder` on its stack and hands it to every builder function below:
//   - the entry builders and roots (plan_build.cpp): query, UPDATE, DELETE, INSERT, the
//     subtree dispatch `plan_build_node`, the wrapping operations (measure, row lock), the
//     statement statistics and the memory budget of the sort and hash nodes;
//   - table access (plan_table_access*.cpp): table instances, table and index scans with
//     key bounds, IN-list drivers, the connection of column expressions to the scan;
//   - joins (plan_join*.cpp) and query blocks, grouping, duplicate elimination, sorting and
//     set operations (plan_block*.cpp).
// Every node a builder makes passes through `plan_add_measure` with the cost record and row
// estimate of the planner or member it belongs to, so plan statistics, when wanted, cover
// every node. A constructor that fails answers null with its error raised; a builder that
// gets null from below answers null too, and the entry builder turns a null tree without a
// pending error into internal check 105800 (an engine fault).
//
// Memory: every node lives near the statement root being built (`PlanBuilder::current_root`)
// and dies with it. Thread-safety: a plan is built on the task compiling the statement.
#pragma once

#include <atomic>
#include <cstdint>

#include "optimizer/alt_path_option.h"

class AccessPath;
class BasePlanner;
class ExprBuilder;
class GroupedBlockPlanner;
class JoinGroup;
class JoinMember;
class JoinTable;
class Ordering;
class PlanCursor;
class PlanIterator;
class PredicateNode;
class QueryBlockPlanner;
class QueryOptimizer;
class SetOperationPlanner;
class StatementPlan;
class XlateContext;
struct XlateScope;
struct ExprNode;
struct NodeVector;
struct PlanCost;
struct MeasureEstimateRecord;
struct TableInstance;

// ---- Data the plan construction chooses (documented in src/exec/README.md) ---------------

// Below this row estimate a block's duplicate elimination, grouping and sorting take their
// in-memory forms (switch and statement flag 0x80000 permitting).
inline constexpr double PLAN_SMALL_INPUT_ROWS = 1000.0;
// The byte budget of every sort and hash node (and its count word).
inline constexpr uint32_t PLAN_WORK_BUDGET_BYTES = 1000000000u;
inline constexpr uint32_t PLAN_WORK_BUDGET_COUNT = 1;
// A table scan turns into an unbounded scan of the table's first index when the recorded
// row count exceeds the live one by more than this (and by more than the live count).
inline constexpr uint64_t PLAN_ROW_COUNT_DROP_LIMIT = 1000;
// Internal check of a missing tree without an error, with its points.
inline constexpr uint32_t PLAN_BUILD_CHECK = 105800;
inline constexpr uint32_t PLAN_BUILD_POINT_UPDATE = 1;
inline constexpr uint32_t PLAN_BUILD_POINT_DELETE = 2;
inline constexpr uint32_t PLAN_BUILD_POINT_INSERT = 3;
inline constexpr uint32_t PLAN_BUILD_POINT_QUERY = 4;

// ---- The builder context ---------------------------------------------------------------------

struct PlanBuilder {
  QueryOptimizer* optimizer = nullptr;  // never null
  // The cursor interface of the statement root being built (null until a root exists).
  PlanCursor* statement_root = nullptr;
  // The root that receives nodes and sub-plans: normally the statement root; the sub-query
  // builder replaces it while it builds a sub-plan and puts it back afterwards.
  PlanCursor* current_root = nullptr;
};

// The memory budget of a sort or hash node (plan_work_budget).
struct PlanWorkBudget {
  uint32_t count = PLAN_WORK_BUDGET_COUNT;
  uint32_t bytes = PLAN_WORK_BUDGET_BYTES;
};

// ---- Entry builders and roots (plan_build.cpp) -------------------------------------------------

// Installs the builder as the optimizer's plan construction (OptimizerServices::build_plan);
// the optimizer's other services stay as they were. Null puts the previous services back.
void plan_install_builder();
void plan_uninstall_builder();
// The whole construction for the optimizer's top planner: 1 when the statement has its root.
int plan_build_statement(QueryOptimizer* optimizer);
// The optimizer a built statement root owns (finish_root), or null.
QueryOptimizer* plan_owned_optimizer(StatementPlan* plan);

// The query root over the top planner's tree; `outer_root` is the data-change root whose
// query part is built (null for a query). Null on failure (the statement has no cursor).
PlanCursor* plan_build_query(PlanBuilder* builder, PlanCursor* outer_root);
PlanCursor* plan_build_update(PlanBuilder* builder);
PlanCursor* plan_build_delete(PlanBuilder* builder);
PlanCursor* plan_build_insert(PlanBuilder* builder);
// The roots that replace a query root: a result copied into a work table (static cursor)
// and a keyset cursor (a static one when the plan's rows cannot be re-read from their base
// rows: plan_keyset_capable). Null with the error recorded; the query root is then still
// the caller's.
PlanCursor* plan_materialise_result(PlanBuilder* builder, PlanCursor* query_root);
PlanCursor* plan_wrap_cursor_result(PlanBuilder* builder, PlanCursor* query_root);

// The subtree of one planner, reached through `table` (or none).
PlanIterator* plan_build_node(PlanBuilder* builder, BasePlanner* planner, JoinTable* table);
// The node, or a MeasureIterator over it (plan statistics wanted, node not already one).
// `estimate` (copied; may be null) is the planner's estimate record of the node: an index
// scan hands in its key's selectivity and source with the cost of one access, which the XML
// plan's key section shows.
PlanIterator* plan_add_measure(PlanBuilder* builder, PlanIterator* node, const PlanCost* cost, double rows,
                               const MeasureEstimateRecord* estimate = nullptr);
// Fills `out` with an estimate record: the cost of one access (null: none), a selectivity
// and the source code of that selectivity (EST_SOURCE_* bits).
void plan_estimate_record(const PlanCost* cost, double selectivity, uint32_t source, MeasureEstimateRecord* out);
// The node, or a RowLockIterator over it (measured) when tables below need row locks.
PlanIterator* plan_add_row_lock(PlanBuilder* builder, PlanIterator* node, const PlanCost* cost, double rows);
void plan_set_root_statistics(PlanBuilder* builder, PlanCursor* root, const PlanCost* cost);
// The memory budget pair; under the alternative-path option every period-th request is 1.
void plan_work_budget(PlanBuilder* builder, PlanWorkBudget* out);
// Whether plan statistics are wanted (the optimizer's state bit 3 clear).
bool plan_statistics_wanted(const PlanBuilder* builder);
// The root's scope: where builders register predicates they make (released with the plan).
XlateScope* plan_builder_scope(PlanBuilder* builder);

// ---- Table access (plan_table_access*.cpp) ----------------------------------------------------

// The member's TableInstance, or null when it has no base table (raised error when the
// making failed).
TableInstance* plan_new_table_instance(PlanBuilder* builder, JoinTable* table);
PlanIterator* plan_build_table_access(PlanBuilder* builder, JoinTable* table, NodeVector* columns,
                                      NodeVector* assigned);
PlanIterator* plan_build_index_access(PlanBuilder* builder, JoinTable* table, NodeVector* columns,
                                      NodeVector* assigned);

// The key bounds of an index scan. The builder reads them from the member's chosen access
// path; plan_index_bounds works on this view of it, so that its rules can be checked on
// hand-made paths.
struct IndexKeyView {
  ExprNode* column_node = nullptr;  // the key column's node as the statement reads it
  bool ascending = true;
  bool repeats = false;    // repeats an earlier key column (same column)
  bool nullable = true;
  bool keyless = false;    // the index keeps no key bytes of it (a long text): rows decide
};
struct KeyUsageView {
  PredicateNode* chosen = nullptr;            // predicate chosen for the key column, or none
  PredicateNode* const* ranges = nullptr;     // further predicates bounding it as a range
  uint32_t range_count = 0;
};
struct IndexBoundsInput {
  uint32_t key_count = 0;
  const IndexKeyView* keys = nullptr;
  uint32_t usage_count = 0;  // usage records in key order
  const KeyUsageView* usages = nullptr;
  // IN lists bound their key column through constant-row drivers; without them an IN list
  // ends the equality prefix and joins the residual predicate.
  bool in_list_drivers = false;
  // Whether the index scan takes NULL as a bound value. The row storage's index scans read
  // a NULL in a bound as an empty range, so the plan builder passes false: IS NULL then
  // ends the equality prefix and is checked per row, and an open end that would take in
  // NULL keys is closed by checking the range predicate per row instead of a NULL bound.
  bool null_bounds = false;
};
struct IndexBounds {
  uint16_t prefix = 0;               // key columns bound to one value
  NodeVector* lower = nullptr;       // one entry per key column (null: unbounded)
  bool lower_exclusive = false;      // for the first key column after the prefix
  NodeVector* upper = nullptr;
  bool upper_exclusive = false;
  NodeVector* in_lists = nullptr;    // IN predicate per key column, or null when none
  PredicateNode* residual = nullptr; // still checked on every row, or null
};
// Works out the bounds near `near` (the root's heap owner) in the statement's compile
// context (its expression builder's NULL values, its predicates). A residual made of
// several predicates is registered with the context's scope. False with the error raised
// when memory ran out.
bool plan_index_bounds(const IndexBoundsInput& path, XlateContext* context, void* near, IndexBounds* out);
// Whether an access path names an index (null: a table scan).
bool plan_path_has_index(const AccessPath* path);
// The IN-list drivers: a chain of constant-row nodes, one per IN list, whose rows re-bound
// the key columns of `lower` and `upper`; null on failure.
PlanIterator* plan_build_in_list_drivers(PlanBuilder* builder, NodeVector* in_lists, JoinTable* table,
                                         bool backward, NodeVector* lower, NodeVector* upper);
// Connects the delivered columns (and assigned values) to the scan's instance and output.
bool plan_map_scan_columns(PlanBuilder* builder, PlanIterator* scan, JoinTable* table, NodeVector* columns,
                           NodeVector* assigned);

// ---- Joins (plan_join*.cpp) -------------------------------------------------------------------

PlanIterator* plan_build_join_tree(PlanBuilder* builder, JoinMember* member);
PlanIterator* plan_build_join_step(PlanBuilder* builder, PlanIterator* tree, JoinMember* member);
bool plan_split_join_keys(PlanBuilder* builder, JoinMember* member, PlanIterator* outer, PlanIterator* inner,
                          NodeVector** outer_keys, NodeVector** inner_keys);
PlanIterator* plan_build_keyed_join(PlanBuilder* builder, int32_t code, JoinMember* member, PlanIterator* outer,
                                    PlanIterator* inner);
PlanIterator* plan_build_unkeyed_join(PlanBuilder* builder, int32_t code, JoinMember* member, PlanIterator* outer,
                                      PlanIterator* inner);
PlanIterator* plan_build_hash_join(PlanBuilder* builder, int32_t code, JoinMember* member, PlanIterator* outer,
                                   PlanIterator* inner, NodeVector* outer_keys, NodeVector* inner_keys);
PlanIterator* plan_build_merge_join(PlanBuilder* builder, int32_t code, JoinMember* member, PlanIterator* outer,
                                    PlanIterator* inner, NodeVector* outer_keys, NodeVector* inner_keys);
PlanIterator* plan_build_hash_table_join(PlanBuilder* builder, int32_t code, JoinMember* member,
                                         PlanIterator* outer, PlanIterator* inner, NodeVector* outer_keys,
                                         NodeVector* inner_keys);

// ---- Query blocks, grouping, set operations (plan_block*.cpp) ---------------------------------

// `columns` is the reaching JoinTable's column vector, or null; it is freed.
PlanIterator* plan_build_query_block(PlanBuilder* builder, QueryBlockPlanner* planner, NodeVector* columns);
PlanIterator* plan_build_grouped_block(PlanBuilder* builder, GroupedBlockPlanner* planner, NodeVector* columns);
PlanIterator* plan_build_set_operation(PlanBuilder* builder, SetOperationPlanner* planner, NodeVector* columns);
bool plan_build_sub_plans(PlanBuilder* builder, BasePlanner* planner);
PlanIterator* plan_build_distinct(PlanBuilder* builder, PlanIterator* input, BasePlanner* planner, NodeVector* keys,
                                  const PlanCost* cost, double rows, const Ordering* input_ordering);
// `read_keys` (optional): entries that are keys are replaced by what the grouping node
// reads for them (a sort below it rewrites the keys to read its sorted rows).
PlanIterator* plan_build_grouping(PlanBuilder* builder, GroupedBlockPlanner* planner, PlanIterator* input,
                                  NodeVector* keys, NodeVector* read_keys = nullptr);
PlanIterator* plan_build_sorted_grouping(PlanBuilder* builder, GroupedBlockPlanner* planner, PlanIterator* input,
                                         NodeVector* keys, NodeVector* read_keys = nullptr);
// A measured SortIterator over `input` on `keys` (freed); `tell_root` lets the root know.
PlanIterator* plan_build_sort(PlanBuilder* builder, PlanIterator* input, NodeVector* keys, bool tell_root);
NodeVector* plan_row_hash_keys(PlanBuilder* builder, NodeVector* keys, uint32_t count);
NodeVector* plan_distinct_row_keys(PlanBuilder* builder, QueryBlockPlanner* planner);
void plan_link_derived_columns(PlanBuilder* builder, NodeVector* outer_columns, NodeVector* inner_outputs);
