// The planner classes: a statement is optimised as a tree of planners, one per query block,
// grouped block, set operation, data-change statement and base table.
//
// The driver (optimizer.h) sees a planner through `Planner`; BasePlanner holds the fields
// every planner class shares (modes, the QueryOptimizer, the JoinTable through which the
// planner is reached, the parse node, the outputs, the PlanCost and the row estimate). A
// query block reaches its FROM items, sub-queries and branches through JoinTables
// (join_table.h); planner_build_members builds that tree from the bound parse tree and
// planner_translate_join_tree walks the FROM clause into outer-join links.
//
// Set-up steps run once each and in order: members, outputs, conditions (the driver's three
// post-selection checks); then planner_optimise (once, bit PLANNER_OPTIMISED) and the
// search. The join-order search belongs to a later part of the optimizer and is reached
// through the JoinSearchServices seam, which answers "not available" (error row 291)
// until it is installed.
//
// Row estimates are 32-bit floats inside planners (BasePlanner::rows) and doubles in the
// records handed to estimators and plan nodes: planner_rows_for_estimators converts on the
// way out, and nothing converts a double back into a planner.
//
// Memory: every planner lives near the QueryOptimizer and is destroyed with it.
// Thread-safety: a planner belongs to one statement's optimizer.
#pragma once

#include <cstdint>

#include "optimizer/join_table.h"
#include "optimizer/join_table_services.h"
#include "optimizer/optimizer.h"
#include "optimizer/ordering.h"
#include "optimizer/planner_kind.h"
#include "values/type_descriptor.h"

struct ParseNode;
struct NameNode;
struct ListCell;
struct QuerySpecNode;
struct TableRefNode;
class TableDef;
class StatisticsManager;
class IndexDef;

// Planner flag word bits.
inline constexpr uint32_t PLANNER_OPTIMISED = 0x1;
inline constexpr uint32_t PLANNER_MEMBERS_BUILT = 0x2;
inline constexpr uint32_t PLANNER_OUTPUTS_BUILT = 0x4;
inline constexpr uint32_t PLANNER_CONDITIONS_DONE = 0x8;

// Duplicate-elimination modes.
inline constexpr int32_t PLANNER_MODE_DISTINCT = 1;       // eliminate duplicates of the output
inline constexpr int32_t PLANNER_MODE_NONE = 2;
inline constexpr int32_t PLANNER_MODE_BASE_ROWS = 4;      // duplicates of the base rows
inline constexpr int32_t PLANNER_MODE_BASE_IF_ASKED = 5;  // the same, only when a table asks for it

// Parse-node flags read by the planners.
inline constexpr uint32_t PARSE_FLAG_DISTINCT_BASE_ROWS = 0x4;   // DISTINCT: mode 4
inline constexpr uint32_t PARSE_FLAG_DISTINCT_IF_ASKED = 0x10;   // DISTINCT: mode 5
inline constexpr uint32_t PARSE_FLAG_CHANGE_TARGETS = 0x8;       // build change targets

// Statement-context flags read by the planners.
inline constexpr uint32_t SCTX_NO_EVALUATION = 0x80000;
inline constexpr uint32_t SCTX_KEYSET_COLUMNS = 0x400;

// Flags of a keyset column's node (the key columns a keyset cursor reads its rows again by):
// every such node, and the ones the planner added as hidden outputs.
inline constexpr uint32_t EXPR_KEYSET_COLUMN = 0x10000;
inline constexpr uint32_t EXPR_KEYSET_HIDDEN = 0x80000;

// PlannerOutputItem flags.
inline constexpr uint32_t OUTPUT_ITEM_NULLABLE = 0x1;
inline constexpr uint32_t OUTPUT_ITEM_SEARCH_INDEX = 0x2;
inline constexpr uint32_t OUTPUT_ITEM_ROW_ID = 0x4;
inline constexpr uint32_t OUTPUT_ITEM_HIDDEN = 0x8;

class PlannerOutputItem final : public OptNode {
 public:
  void* owner = nullptr;      // owner or column (it_set_owner)
  int32_t number = 0;         // 1-based position, or column number
  void* name_link = nullptr;  // the parse node or column it stands for
  ExprNode* value = nullptr;
  TypeRef type{};
  uint32_t flags = OUTPUT_ITEM_NULLABLE;
};

class BasePlanner : public Planner {
 public:
  BasePlanner(QueryOptimizer* optimizer, ParseNode* parse);
  ~BasePlanner() override;
  void destroy(uint32_t flags) override;

  // ---- the planner operations ----
  virtual const char* class_name() const = 0;
  virtual void notify(int32_t value);
  // The block's JoinTables (null for a table planner).
  virtual OptPtrList* member_list() { return nullptr; }
  // The three set-up steps.
  virtual bool add_members() { return true; }
  virtual bool build_outputs() { return true; }
  virtual bool translate_conditions() { return true; }
  virtual bool optimise();
  virtual bool estimate() { return true; }
  virtual bool search(uint32_t budget_pages);
  virtual JoinGroup* join_group() { return nullptr; }
  virtual OptPtrList* predicate_list(void*, void*) { return nullptr; }
  virtual Ordering* required_ordering() { return nullptr; }
  virtual int32_t pipeline_class(int32_t) { return 2; }

  // ---- Planner (the driver's view) ----
  bool post_selection_check(int which) override;
  bool final_preparation() override { return true; }
  bool enumerate(uint32_t budget_pages) override { return search(budget_pages); }
  float row_estimate() override { return rows; }
  uint32_t member_count() override;
  int member_kind(uint32_t i) override;
  bool update_capable() override { return false; }
  int capability_e() override { return 0; }
  bool capability_f() override { return false; }
  bool capability_third() override { return false; }

  int32_t mode = PLANNER_MODE_NONE;
  int32_t mode2 = 2;
  QueryOptimizer* optimizer;
  JoinTable* reached_through = nullptr;
  ParseNode* parse;
  OptPtrList* outputs = nullptr;       // PlannerOutputItems
  OptPtrList* outer_references = nullptr;
  OptPtrList* output_expressions = nullptr;
  PlanCost cost;
  float rows = 0.0f;
  uint32_t planner_flags = 0;
  uint32_t word = 0;
  int32_t evaluation = 1;
};

class TablePlanner final : public BasePlanner {
 public:
  TablePlanner(QueryOptimizer* optimizer, TableRefNode* reference);
  const char* class_name() const override { return "TablePlanner"; }
  int planner_kind() override { return PLANNER_KIND_TABLE; }
  bool add_members() override;
  bool estimate() override;
  bool search(uint32_t) override { return true; }

  TableDef* table = nullptr;
  TableRefNode* reference;
};

class QueryBlockPlanner;

// The column nodes of a block's members as its required ordering sees them: a node is the
// column of the member that delivers it (the member is its table).
class BlockOrderingColumns final : public OrderingColumns {
 public:
  ColumnDef* column_of(const ExprNode* node) override;
  const void* table_of(const ExprNode* node) override;
  ExprNode* expression_of(const void* table, const ColumnDef* column) override;

  QueryBlockPlanner* block = nullptr;
};

class QueryBlockPlanner : public BasePlanner {
 public:
  QueryBlockPlanner(QueryOptimizer* optimizer, ParseNode* parse, bool distinct, bool sub_query);
  ~QueryBlockPlanner() override;
  const char* class_name() const override { return "QueryBlockPlanner"; }
  int planner_kind() override { return PLANNER_KIND_QUERY; }
  OptPtrList* member_list() override { return tables; }
  bool add_members() override;
  bool build_outputs() override;
  bool translate_conditions() override;
  bool optimise() override;
  bool estimate() override;
  bool search(uint32_t budget_pages) override;
  JoinGroup* join_group() override { return group; }
  OptPtrList* predicate_list(void*, void*) override { return predicates; }
  Ordering* required_ordering() override { return ordering; }
  int32_t pipeline_class(int32_t question) override;

  OptPtrList* tables = nullptr;       // JoinTables: FROM items, then sub-blocks
  OptPtrList* predicates = nullptr;   // the block's search condition (PredicateNodes)
  OptPtrList* sub_blocks = nullptr;   // nested JoinGroup sources
  Ordering* ordering = nullptr;       // the required ordering
  ExprNode* plan_value = nullptr;
  int32_t limit_mode = 0;
  int32_t limit_count = 1;
  JoinGroup* group = nullptr;
  void* spare = nullptr;
  KeyedRing grouping_set;             // grouping expressions
  uint16_t path_limit = 3;            // access paths per member
  int32_t restriction = 0;            // join-method restriction
  OptPtrList* links = nullptr;        // OuterJoinLinks of the FROM clause, outermost first
  bool sub_query;
  BlockOrderingColumns order_columns;  // the required ordering's view of the columns
};

// The column nodes of one member as an ordering sees them (its delivered columns).
class MemberOrderingColumns final : public OrderingColumns {
 public:
  ColumnDef* column_of(const ExprNode* node) override;
  const void* table_of(const ExprNode* node) override;
  ExprNode* expression_of(const void* table, const ColumnDef* column) override;

  JoinTable* member = nullptr;
};

class GroupedBlockPlanner final : public QueryBlockPlanner {
 public:
  GroupedBlockPlanner(QueryOptimizer* optimizer, ParseNode* parse, bool distinct);
  ~GroupedBlockPlanner() override;
  const char* class_name() const override { return "GroupedBlockPlanner"; }
  int planner_kind() override { return PLANNER_KIND_GROUPED; }
  bool build_outputs() override;  // planner_grouping.cpp
  bool optimise() override;
  bool estimate() override;

  OptPtrList* grouping_values = nullptr;
  uint32_t group_item_count = 0;
  uint32_t aggregate_kind = 0;
  ExprNode* distinct_argument = nullptr;  // the distinct-argument list holds at most one
  int32_t aggregate_depth = 0;            // positive while an aggregate's argument is translated
  // A lone MIN or MAX of a column, without GROUP BY, under equality predicates only, that an
  // index of its table delivers in order: the block requires that order (`ordering`, over
  // `min_max_columns`), NULLs of the column are left out, and the first row read decides
  // (planner_grouped_min_max). The member's index paths that deliver it are marked
  // (access_path.h) and plan construction stops after one row when such a path was chosen.
  bool min_max_shortcut = false;
  MemberOrderingColumns min_max_columns;
};

// Sets up the MIN/MAX shortcut of a grouped block when it applies; false only on failure.
bool planner_grouped_min_max(GroupedBlockPlanner* g);

class DeletePlanner final : public QueryBlockPlanner {
 public:
  DeletePlanner(QueryOptimizer* optimizer, ParseNode* parse);
  const char* class_name() const override { return "DeletePlanner"; }
  int planner_kind() override { return PLANNER_KIND_DELETE; }
  void adjust_cursor_settings(CursorSettings* settings) override;
};

class InsertPlanner final : public QueryBlockPlanner {
 public:
  InsertPlanner(QueryOptimizer* optimizer, ParseNode* parse);
  ~InsertPlanner() override;
  const char* class_name() const override { return "InsertPlanner"; }
  int planner_kind() override { return PLANNER_KIND_INSERT; }
  bool build_outputs() override;

  int32_t* target_columns = nullptr;
  uint32_t target_count = 0;
  TableDef* target = nullptr;
};

class UpdatePlanner final : public QueryBlockPlanner {
 public:
  UpdatePlanner(QueryOptimizer* optimizer, ParseNode* parse, bool distinct);
  const char* class_name() const override { return "UpdatePlanner"; }
  int planner_kind() override { return PLANNER_KIND_UPDATE; }
  void adjust_cursor_settings(CursorSettings* settings) override;
};

class SetOperationPlanner final : public BasePlanner {
 public:
  SetOperationPlanner(QueryOptimizer* optimizer, ParseNode* parse, bool eliminate_duplicates);
  ~SetOperationPlanner() override;
  const char* class_name() const override { return "SetOperationPlanner"; }
  int planner_kind() override { return PLANNER_KIND_SET_OPERATION; }
  OptPtrList* member_list() override { return branches; }
  bool add_members() override;
  bool build_outputs() override;
  bool translate_conditions() override;
  bool estimate() override;
  bool search(uint32_t budget_pages) override;
  Ordering* required_ordering() override { return ordering; }
  int32_t pipeline_class(int32_t question) override;

  OptPtrList* sort_list = nullptr;
  OptPtrList* branches = nullptr;  // JoinTables of the branches
  Ordering* ordering = nullptr;
};

// ---- What the planners need of others ----------------------------------------------------------

// The join-order search (a later part of the optimizer) and the statistics the estimates
// ask. The base answers "not available" (291) for the search and leaves estimates open.
class JoinSearchServices {
 public:
  virtual ~JoinSearchServices() = default;
  // opt_optimize_group: 1 when an order was found (the group then holds it in a slot).
  virtual int optimize_group(JoinGroup* group, JoinMember* outer_member);
  // The group takes its best order and the block its estimate from it.
  virtual void take_best(JoinGroup*) {}
  // The statistics manager fills a table's cost; false when it has no answer.
  virtual bool table_cost(TablePlanner*, PlanCost*) { return false; }
  // The number of distinct combinations of the first keys; DISTINCT_ESTIMATE_NONE when unknown.
  virtual double distinct_estimate(GroupedBlockPlanner*, uint32_t) { return DISTINCT_ESTIMATE_NONE; }
  // The table's row count from its storage; negative when it has none.
  virtual double table_rows(TableDef*) { return -1.0; }
};
void opt_set_join_search_services(JoinSearchServices* services);
JoinSearchServices* opt_join_search_services();

// The tables of the statement as the planners resolve them (a catalog lookup by owner and
// name with a reference added). The base answers "not available" (291).
class PlannerTableServices {
 public:
  virtual ~PlannerTableServices() = default;
  virtual TableDef* resolve(QueryOptimizer* optimizer, TableRefNode* reference);
  // The client channel's answer: whether a keyset cursor needs the rows' keys (no by default),
  // and the answer reported back (whether every base table has a search index).
  virtual bool keys_required(QueryOptimizer*) { return false; }
  virtual void report_keys_available(QueryOptimizer*, bool) {}
  // The table's search index (its best unique index), or null.
  virtual const IndexDef* search_index(const TableDef* table);
};
void opt_set_planner_table_services(PlannerTableServices* services);
PlannerTableServices* opt_planner_table_services();

// ---- Entries ----------------------------------------------------------------------------------------

// The planner of a top parse node (kinds 51 to 54, 56, 60, 61), or null.
BasePlanner* opt_new_planner(QueryOptimizer* optimizer, ParseNode* top);
bool query_block_planner_init(QueryBlockPlanner* planner, ParseNode* parse, bool distinct, bool sub_query);
bool planner_optimise(BasePlanner* planner);
bool planner_search(BasePlanner* planner, uint32_t budget_pages);
bool planner_table_estimate(TablePlanner* planner);
bool planner_grouped_estimate(QueryBlockPlanner* planner, BasePlanner* input);
// A block over its own join group takes the chosen order's row estimate and cost record.
void planner_take_group_estimate(QueryBlockPlanner* planner);
bool setop_sum_costs(SetOperationPlanner* planner);
void planner_settle_mode(QueryBlockPlanner* planner);
int32_t block_pipeline_class(QueryBlockPlanner* planner);
int32_t block_keyset_capable(QueryBlockPlanner* planner);
int32_t setop_branch_mode(SetOperationPlanner* planner, int32_t question);
// The distinct-argument list: one expression; a second different one is error 18.
bool planner_add_distinct_arg(GroupedBlockPlanner* planner, ExprNode* argument);
// Walks a block's FROM tree making its outer-join links.
bool planner_translate_join_tree(QueryBlockPlanner* planner, ParseNode* node, OuterJoinLink* current);
// The member whose reference has the given binder range number, or null.
JoinTable* planner_member_by_range(QueryBlockPlanner* planner, int32_t range);
// Keyset columns of the top block (statement flag SCTX_KEYSET_COLUMNS): error 297 when the
// client needs keys and the block cannot give them (mode 1; a grouped, set-operation or
// duplicate-eliminating member, also inside a derived table; a base table without a search
// index). Then every search-index column of a base-table member that is not yet an output
// becomes a hidden output (OUTPUT_ITEM_HIDDEN, node flags EXPR_KEYSET_COLUMN and
// EXPR_KEYSET_HIDDEN); index columns already among the outputs get EXPR_KEYSET_COLUMN.
bool planner_add_keyset_columns(QueryBlockPlanner* planner);
// Adds an output item (numbered after the existing ones); null when memory ran out.
PlannerOutputItem* planner_add_output(BasePlanner* planner, void* name_link, ExprNode* value, uint32_t flags);
// UPDATE: whether its rows must be collected before they change (never with a row limit of 1).
bool planner_update_needs_copy(QueryBlockPlanner* planner);
// Whether another table planner of the statement reads the table the statement changes.
bool planner_reads_target_twice(QueryBlockPlanner* planner);
// The target column numbers of an INSERT: the named columns in list order (error 404 for a
// name that is no column), or without a list every column in ascending column order.
bool planner_insert_map_columns(InsertPlanner* planner, ListCell* names);
// The column node of a bound column reference (the QueryOptimizer's column resolver): the
// node the member of its table reference delivers for it, made on first use.
ExprNode* planner_column_node(QueryOptimizer* optimizer, NameNode* name);
// The slot of member `t`'s delivered column `index`, its vector grown to hold it (null with
// the error set).
ExprNode** planner_delivered_slot(QueryOptimizer* optimizer, JoinTable* t, uint32_t index);
// Member `t`'s delivered column `index` (a base table: the column's position; a derived
// table: its output number), made when the slot is empty: typed like `column` (a base
// table's), else like the derived block's output, else like `fallback` (may be null).
// *made (may be null) tells whether it was made here. Null with the error set.
ExprNode* planner_delivered_node(QueryOptimizer* optimizer, JoinTable* t, uint32_t index, const ColumnDef* column,
                                 const TypeRef* fallback, bool* made);
// A new node of the optimizer's builder shaped like `e`: its type, routine, source and
// operands, not yet evaluated, without `e`'s registration, value ownership, constancy and
// `dropped_flags`. Null when no memory is left (no error set).
ExprNode* planner_copy_node_shape(QueryOptimizer* optimizer, const ExprNode* e, uint32_t dropped_flags);
// Destroys every planner registered with the optimizer (each once).
void planner_destroy_all(QueryOptimizer* optimizer);
// A planner's row estimate as handed to estimators and plan nodes.
inline double planner_rows_for_estimators(const BasePlanner* planner) { return double(planner->rows); }
