// Sub-queries in conditions and select items: the expression context's answers for them.
//
// A sub-query of a block is one of the block's members (a JoinTable of reference kind
// JOIN_REF_SUB_BLOCK made when the members are built). When translation meets it, the
// member becomes a value sub-query (scalar, JOIN_REF_EVALUATED) or a truth sub-query
// (EXISTS and quantified comparisons, JOIN_REF_LAZY), and the member records what plan
// construction needs in a `SubqueryUse` (its `translation_word`):
//   - the correlation: the column nodes of enclosing blocks that the sub-query reads
//     (recorded while its blocks are translated, planner_note_column);
//   - the node through which the enclosing block reads the answer: a value node (routine
//     bif_eval_plan_value) or a truth node (INT: 1 true, 0 false, NULL unknown) under a
//     SubqueryPred. Its operands are the correlation columns (and, for a quantified
//     comparison, the compared operand), so that the predicate's table set names the tables
//     it needs and the node is invalidated when the outer row moves;
//   - for `x op ANY (S)`: x, a holder node that receives each row's value of S, and the
//     comparison `x op holder`, evaluated three-valued over the rows (true when one row
//     gives true, unknown when none does and one gives unknown, false otherwise).
//     `x op ALL (S)` is NOT (x op' ANY (S)) with the complementary comparison.
// Plan construction (exec/plan_subquery.h) gives each such member a sub-plan root and
// points the node (and the predicate) at it.
//
// Thread-safety: a statement's optimizer and its task only.
#pragma once

#include <cstdint>

#include "optimizer/opt_node.h"
#include "values/node_vector.h"

class JoinTable;
class PredicateNode;
class QueryOptimizer;
class QueryBlockPlanner;
struct NameNode;
struct ExprNode;
struct ParseNode;

// What a sub-query member answers.
inline constexpr int32_t SUBQUERY_MODE_NONE = 0;
inline constexpr int32_t SUBQUERY_MODE_SCALAR = 1;
inline constexpr int32_t SUBQUERY_MODE_EXISTS = 2;
inline constexpr int32_t SUBQUERY_MODE_ANY = 3;

class SubqueryUse final : public OptNode {
 public:
  SubqueryUse() = default;
  ~SubqueryUse() override { nodelist_free(&correlation, 0); }

  int32_t mode = SUBQUERY_MODE_NONE;
  NodeList correlation{};               // column nodes of enclosing blocks (unique)
  ExprNode* node = nullptr;             // value or truth node
  PredicateNode* predicate = nullptr;   // the SubqueryPred over the truth node
  ExprNode* holder = nullptr;           // ANY: the current row's value of the sub-query
  PredicateNode* comparison = nullptr;  // ANY: outer operand <op> holder
  PredicateNode* answer = nullptr;      // the whole condition (ALL: the NOT over `predicate`)
  // Read above the grouping of the block that owns the member (a select item or HAVING of a
  // grouped query): the owner's columns it reads are the grouping values
  // (planner_grouped_outer_column), and a compared operand is read above the grouping.
  bool above_grouping = false;
};

// The record of a member, or null.
SubqueryUse* planner_subquery_use(const JoinTable* member);
// Gives the optimizer its sub-query answers (query values and sub-query predicates).
void planner_install_subqueries(QueryOptimizer* optimizer);
// A column node of `member` was resolved while the optimizer's active planner translated:
// when the member belongs to an enclosing block, every block from the active one up to
// (not including) the owner records it as a correlation column. False when memory ran out.
bool planner_note_column(QueryOptimizer* optimizer, JoinTable* member, ExprNode* column);

// The sub-queries of an UPDATE's SET values (QueryOptimizer::update_values), for the block
// that plans the UPDATE's search: each value sub-query and each EXISTS or quantified
// comparison becomes a member answered by a sub-plan, correlated to the block's rows. False
// with the error recorded.
bool planner_translate_update_values(QueryBlockPlanner* block);
// What the SET values' translation (over the target's own columns) reads for them: the
// value node of a value sub-query, the predicate of an EXISTS or quantified comparison;
// null (nothing recorded) when the statement's search did not plan it.
ExprNode* planner_update_subquery_value(QueryOptimizer* optimizer, ParseNode* query);
PredicateNode* planner_update_subquery_predicate(QueryOptimizer* optimizer, ParseNode* condition);
// The node of a SET value's column of another table of the search (UPDATE t ... FROM u), or
// null when the name is none such (the target's own columns are read from the target).
ExprNode* planner_update_column_value(QueryOptimizer* optimizer, const NameNode* name);

// Marks the sub-queries of a select item or HAVING condition of `block` (a query block
// with a grouped member) as read above its grouping, before they are translated; those
// inside aggregate arguments are not. False with the error recorded.
bool planner_mark_grouped_subqueries(QueryBlockPlanner* block, ParseNode* expression);
// The column resolver's first question: a column of an enclosing grouped block named in a
// sub-query read above its grouping is that grouping value (planner_grouped_value_of); null
// when the name is no such column (or with error 398).
ExprNode* planner_grouped_outer_column(QueryOptimizer* optimizer, NameNode* name);
