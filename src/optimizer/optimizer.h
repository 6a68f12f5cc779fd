// The query optimizer object of one statement and its driver.
//
// Every optimised statement owns one QueryOptimizer. It is the statement's compile context
// for translation (an XlateContext over the statement's XlateScope), chooses the planner
// for the statement's top construct, runs the planner's enumeration within a memory
// budget, negotiates the cursor settings (optimizer/cursor_settings.h) and hands the chosen
// strategy to plan construction. It carries the optimizer switches (built-in option 89),
// the optional trace and the optional user-supplied plan.
//
// Planners and plan construction belong to later parts of the optimizer: the driver
// reaches them through OptimizerServices, which answers "not available" (error row 291)
// until they install themselves. Nothing here pretends to plan.
//
// A statement whose translation left an error pending never reaches planning or plan
// building: every entry tests the task's error first, so a condition replaced by the
// constant true predicate after a failure can never run (a DELETE whose WHERE failed
// deletes nothing).
//
// Thread-safety: an optimizer belongs to one statement and the task preparing it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "optimizer/cursor_settings.h"
#include "optimizer/expr_translate.h"
#include "optimizer/opt_list.h"
#include "optimizer/opt_node.h"
#include "optimizer/planner_kind.h"

struct ParseNode;
struct ListCell;
struct StatementRecord;
class QueryOptimizer;
struct OptcapStatement;

inline constexpr uint32_t QUERY_OPTIMIZER_HEAP_TAG = 295;
inline constexpr uint32_t OPT_SWITCH_COUNT = 39;

// Texts and limits of the optimizer's own (documented in optimizer/README.md).
inline constexpr const char* OPT_TRACE_OPENING = "Optimizer trace\n";
inline constexpr const char* OPT_TRACE_HEADING = "Join method codes\n";
inline constexpr const char* OPT_TRACE_SEPARATOR = " = ";
inline constexpr const char* OPT_TRACE_CLOSING1 = "End of join method codes\n";
inline constexpr const char* OPT_TRACE_CLOSING2 = "End of optimizer trace\n";
inline constexpr uint32_t OPT_TRACE_LEGEND_CODES = 13;
// Tag name of a user-supplied plan: <plan> ... </plan>.
inline constexpr const char* OPT_USER_PLAN_TAG = "plan";
// Row estimates at or above this are answered as OPT_ROW_ESTIMATE_HUGE.
inline constexpr double OPT_ROW_ESTIMATE_THRESHOLD = 2147483647.0;
inline constexpr int32_t OPT_ROW_ESTIMATE_HUGE = -2147483647;
// Largest user-supplied plan file read.
inline constexpr uint32_t OPT_PLAN_FILE_MAX_BYTES = 1u << 20;
// Host parameters one statement may name (numbers 0 .. limit - 1); a higher number is
// refused with error 391 at translation.
inline constexpr uint32_t OPT_PARAMETER_LIMIT = 64;


// Switch i is on when the character i from the end of the option text is not '0';
// characters beyond the 39th from the end are ignored.
struct OptimizerSwitches {
  uint8_t on[OPT_SWITCH_COUNT];
  uint8_t* saved;  // a copy made by optsw_force_on (heap tag 1), freed with the optimizer
};

void optsw_from_text(OptimizerSwitches* sw, const char* text);
// Saves the switches and turns on 9, 14, 16, 17, 22 and 34 to 38; false when memory ran out.
bool optsw_force_on(OptimizerSwitches* sw, const void* owner);
void optsw_set_if_clear(OptimizerSwitches* sw, uint32_t i);
void optsw_release(OptimizerSwitches* sw);

// Pages the enumeration may use: half the pool (rounded down), at most the usable pages.
uint32_t opt_memory_budget(uint32_t pool_pages, uint32_t usable_pages);

// The planner of the statement's top construct, as the driver sees it. The planner classes
// derive from it.
class Planner : public OptNode, public CursorPlannerAnswers {
 public:
  // Kind of the element in the optimizer's lists (PLANNER_KIND_TABLE for table planners).
  virtual int element_kind() { return planner_kind(); }
  // The three post-selection checks, in turn; false ends selection.
  virtual bool post_selection_check(int which) = 0;
  // The final preparation of kinds 3, 6, 7 and 8.
  virtual bool final_preparation() = 0;
  virtual bool select_columns_must_be_bound() { return false; }
  // The join-order search within `budget_pages` of cache; false with the error recorded.
  virtual bool enumerate(uint32_t budget_pages) = 0;
  virtual float row_estimate() { return 0.0f; }
  virtual uint32_t restriction_count() { return 0; }
  virtual uint32_t member_count() { return 0; }
  virtual int member_kind(uint32_t) { return 0; }
};

// What the driver needs of the later parts (planner classes, plan construction, the
// statement's environment). The base answers "not available" (row 291) for the planner and
// the plan; it reads the cache figures and the connection's options itself, and answers
// "no" for the DBA test and "none" for the plan directory until the connection layer
// installs its own answers.
class OptimizerServices {
 public:
  virtual ~OptimizerServices() = default;
  // The planner for the top parse node (kinds 51 to 54, 56, 60, 61), or null.
  virtual Planner* create_planner(QueryOptimizer* optimizer, ParseNode* top);
  // Builds the statement root from the chosen strategy (opt_build_plan): 1 when built.
  virtual int build_plan(QueryOptimizer* optimizer);
  // The cache's pool size and usable pages.
  virtual uint32_t cache_pool_pages();
  virtual uint32_t cache_usable_pages();
  // Text of the connection's built-in option 89; false when it has none.
  virtual bool switches_text(QueryOptimizer* optimizer, char* buffer, size_t size);
  // A built-in option of the connection as a number (On = 1); 0 without a connection.
  virtual uint32_t option_value(QueryOptimizer* optimizer, int builtin_index);
  // Whether the statement's user may read server files (DBA authority).
  virtual bool user_is_dba(QueryOptimizer* optimizer);
  // The configured directory of user-supplied plan files, or null (then none is read).
  virtual const char* plan_directory();
};

void opt_set_services(OptimizerServices* services);
OptimizerServices* opt_services();

class TokenReader;

class QueryOptimizer : public OptNode, public XlateContext {
 public:
  QueryOptimizer(void* statement_context, StatementRecord* statement, XlateScope* scope, uint32_t* statement_flags);
  ~QueryOptimizer() override;

  uint32_t statement_flags() override { return statement_flags_ != nullptr ? *statement_flags_ : 0; }
  // Column references are answered by the planner classes once they install their resolver
  // (optimizer/planner.h); until then none is known.
  ExprNode* column_qualified(NameNode* name) override {
    return column_resolver != nullptr ? column_resolver(this, name) : nullptr;
  }
  ExprNode* column_unqualified(NameNode* name) override { return column_qualified(name); }
  ExprNode* (*column_resolver)(QueryOptimizer*, NameNode*) = nullptr;
  // Sub-queries used as values and as conditions, answered by the planner classes once
  // they install their answers (optimizer/planner_subquery.h); until then none is known.
  ExprNode* query_value(ParseNode* query) override {
    return subquery_value != nullptr ? subquery_value(this, query) : nullptr;
  }
  PredicateNode* predicate_of(ParseNode* condition) override {
    return subquery_predicate != nullptr ? subquery_predicate(this, condition) : nullptr;
  }
  ExprNode* (*subquery_value)(QueryOptimizer*, ParseNode*) = nullptr;
  PredicateNode* (*subquery_predicate)(QueryOptimizer*, ParseNode*) = nullptr;
  // Aggregate calls are answered by the planner classes' resolver (the grouped block's
  // output), once installed; until then the aggregate itself.
  ExprNode* aggregate_call(FunctionCallNode* call, ExprNode* aggregate) override {
    return aggregate_resolver != nullptr ? aggregate_resolver(this, call, aggregate) : aggregate;
  }
  ExprNode* (*aggregate_resolver)(QueryOptimizer*, FunctionCallNode*, ExprNode*) = nullptr;
  // An expression equal to a grouping value, read above the grouping, is that value
  // (planner_grouped_existing), once installed.
  ExprNode* existing_translation(const ParseNode* node) override {
    return grouped_lookup != nullptr ? grouped_lookup(this, node) : nullptr;
  }
  ExprNode* (*grouped_lookup)(QueryOptimizer*, const ParseNode*) = nullptr;
  uint32_t user_estimate_option() override { return user_estimates; }
  // Host parameters (opt_parameter_node).
  ExprNode* parameter_by_number(int16_t number) override;

  Planner* current_planner = nullptr;
  Planner* root_planner = nullptr;
  OptPtrList* table_elements = nullptr;  // elements of kind 9
  OptPtrList* other_elements = nullptr;
  StatementRecord* statement_record;
  CursorNegotiation cursor{};
  uint32_t state = 0;  // bit 0 enumerated, bit 1 planner selected, bit 3 builders' mark
  OptimizerSwitches switches{};
  uint32_t budget_pages = 0;
  uint32_t user_estimates = 0;  // built-in option 90
  ExprNode* user_plan_text = nullptr;
  ParseNode* user_plan = nullptr;     // the statement's user-supplied plan expression
  bool user_plan_is_file = false;
  TokenReader* plan_reader = nullptr;  // the user-supplied plan being read (user_plan.h)
  uint32_t* statement_flags_;
  // The statement's host-parameter nodes by number (see opt_parameter_node).
  ExprNode* parameters[OPT_PARAMETER_LIMIT] = {};
  uint32_t parameter_count = 0;  // one above the highest number made
  // The SET list of an UPDATE planned as the search of a DELETE of its target (statements'
  // searched UPDATE): its sub-queries are planned with the search's block
  // (planner_translate_update_values), so that they read the row the search stands on.
  ListCell* update_values = nullptr;
  // The columns of the search's other tables that those SET values read (UPDATE t ... FROM
  // u), each with the node the search's plan fills from u's current row
  // (planner_update_column_value).
  std::vector<std::pair<const NameNode*, ExprNode*>> update_columns;
  // The columns of the search's other tables that sub-queries of those SET values read
  // (their correlation columns): carried with each row when the rows are collected first.
  std::vector<ExprNode*> update_correlation;
  // The statement's optimizer-capture record (optimizer_capture.h), owned; null when the
  // statement is not captured.
  OptcapStatement* capture = nullptr;
};

inline constexpr uint32_t OPT_STATE_ENUMERATED = 0x1;
inline constexpr uint32_t OPT_STATE_SELECTED = 0x2;
inline constexpr uint32_t OPT_STATE_MARK = 0x8;
// The statement's plan root owns the optimizer (and its scope): whoever held it lets go.
inline constexpr uint32_t OPT_STATE_PLAN_OWNED = 0x10;

// A new optimizer near `owner` with its own scope; null when memory ran out.
QueryOptimizer* opt_alloc_optimizer(void* statement_context, const void* owner, StatementRecord* statement,
                                    uint32_t* statement_flags);
void opt_delete_optimizer(QueryOptimizer* optimizer);
ParseNode* opt_top_parse_node(QueryOptimizer* optimizer);
int opt_select_planner(QueryOptimizer* optimizer);
int opt_optimize_statement(QueryOptimizer* optimizer);
int opt_build_plan(QueryOptimizer* optimizer);
bool opt_add_planner_element(QueryOptimizer* optimizer, Planner* element);
int32_t opt_plan_row_estimate(QueryOptimizer* optimizer);
// Reads a user-supplied plan file into a TYPE_LONG_BINARY constant: only for a DBA, only a
// regular file whose real path lies inside the configured plan directory and that is none
// of the open database, log or mirror files. Null with an error recorded otherwise.
ExprNode* opt_read_plan_file(QueryOptimizer* optimizer, const char* name);
// The node through which the statement reads host parameter `number` (made at its first
// use in translation, registered with the scope): a value holder that is neither constant
// nor folded, NULL until the caller assigns a value before an execution. Null when the
// statement does not name it.
ExprNode* opt_parameter_node(QueryOptimizer* optimizer, uint32_t number);
// Plans kept between runs (a statement carrying STMT_FLAG_PARAMETER_NODES while its plan is
// built with the run's values): each marker is a node of the type of the value it was built
// with, holding that value, neither constant nor folded, so the plan can run again with other
// values. Whether `values` suit the nodes: every node's value present, of the node's type
// (a string or binary no longer than the node's length; NULL always suits). Untyped NULLs
// do not (a plan built from one folds it).
bool opt_parameter_values_fit(QueryOptimizer* optimizer, ExprNode* const* values, uint32_t count);
// Puts the run's values into the nodes (after xlate_reset_evaluated_nodes, before the plan
// opens). False with 372 raised when a value is missing or 390 when one does not suit.
bool opt_bind_parameter_values(QueryOptimizer* optimizer, ExprNode* const* values, uint32_t count);
// Whether the translation converted a parameter node to another type (a value of another
// type than what it meets: such a plan is not kept, see opt_parameter_values_fit).
bool opt_parameter_nodes_converted(QueryOptimizer* optimizer);
