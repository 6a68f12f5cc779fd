// Grouped query blocks: the translation of GROUP BY items, aggregates and the expressions
// read above the grouping (select items, HAVING, ORDER BY).
//
// A grouped query is two planners: the query block (kind 3), which keeps the select list,
// HAVING and ORDER BY, and its first member, a GroupedBlockPlanner (kind 5), which keeps
// FROM and WHERE. The grouped block's outputs are its grouping values first (the GROUP BY
// items, in list order; their number is group_item_count), then the aggregates the query
// reads, each once. The query block reads every one of them through a column node of the
// grouped block's JoinTable (its delivered vector, by output position), which plan
// construction links to the grouping node's output row.
//
// Translation above the grouping (the active planner is a query block with a grouped member
// and no aggregate argument is being translated):
// - a column reference that is a grouping value reads the grouping output;
// - an aggregate call is translated again below the grouping (its argument reads the base
//   rows), added to the grouped block's outputs and read through its column node; AVG
//   (SUM / COUNT) adds its two aggregates;
// - a whole expression equal to a grouping value (GROUP BY a + b, SELECT a + b) reads the
//   grouping output (planner_grouped_lift); a base column that is still read above the
//   grouping is error 398 (ERR_NOT_IN_GROUP_BY) with its name.
//
// Thread-safety: as the planners, one statement's optimizer on one task.
#pragma once

#include <cstdint>

struct ExprNode;
struct FunctionCallNode;
struct NameNode;
struct ParseNode;
class GroupedBlockPlanner;
class PredicateNode;
class QueryBlockPlanner;
class QueryOptimizer;

// The block's grouped member (its first member), or null.
GroupedBlockPlanner* planner_grouped_member(QueryBlockPlanner* block);
// The GROUP BY items become the grouped block's first outputs (once).
bool planner_grouped_outputs(GroupedBlockPlanner* grouped);
// The QueryOptimizer's column resolver: planner_column_node, read above the grouping where
// the active planner is a query block with a grouped member.
ExprNode* planner_grouped_column_node(QueryOptimizer* optimizer, NameNode* name);
// The QueryOptimizer's aggregate resolver: the node through which the query block reads the
// aggregate (the aggregate itself below any grouping).
ExprNode* planner_grouped_aggregate(QueryOptimizer* optimizer, FunctionCallNode* call, ExprNode* aggregate);
// The QueryOptimizer's lookup of an existing translation: read above the grouping, an
// expression (an operation or a call, not a plain column) that the binder finds equal to a
// GROUP BY item is the grouping value's column node (a CASE or IF, whose nodes are never
// shared, is matched so too); null otherwise.
ExprNode* planner_grouped_existing(QueryOptimizer* optimizer, const ParseNode* expression);
// An expression of the query block (a select item) translated to read above its grouped
// member (null with the error recorded); without one, xlate_node.
ExprNode* planner_grouped_translate(QueryBlockPlanner* block, ParseNode* expression);
// An expression translated for the query block, read above its grouped member: the result
// (null with error 398 or 417 recorded). Without a grouped member the expression itself.
ExprNode* planner_grouped_lift(QueryBlockPlanner* block, ExprNode* expression);
// The routine of a grouped output's column node until plan construction links it (the
// node then stays NULL), and its routine once linked: the output's value, assigned.
void planner_grouped_unlinked(ExprNode* node);
void planner_grouped_read(ExprNode* node);
// Links a grouped output's column node to the node that holds the output in the grouping
// node's row: the column then passes that value through (bif_eval_pass_through). False
// when the column is no unlinked grouped output column.
bool planner_grouped_link_column(ExprNode* column, ExprNode* output);
// A HAVING condition translated to read above the grouped member (as
// planner_grouped_translate); null with the error recorded.
PredicateNode* planner_grouped_condition(QueryBlockPlanner* block, ParseNode* condition);
// The same for every expression of a predicate (its slots are rewritten); false on error.
bool planner_grouped_lift_predicate(QueryBlockPlanner* block, PredicateNode* predicate);
// `lift` of a whole expression translated below the grouping (an operand compared with a
// HAVING sub-query): grouping values and aggregates read the grouped row. Null when it
// cannot be read so (the error recorded, or none for a CASE or IF over base columns).
ExprNode* planner_grouped_lift_whole(QueryBlockPlanner* block, ExprNode* expression);
// A column of one of the grouped block's tables, named in a sub-query read above the
// grouping: the grouping value's column node; error 398 (null) when the column is no
// grouping value; null without an error when the table is none of the grouped block's.
ExprNode* planner_grouped_value_of(GroupedBlockPlanner* grouped, NameNode* name);
