// What the system functions need of query execution: plan descriptions of a statement
// text, the plan services callable from SQL, statement reports, running the plan of a
// subquery node, and whether a column's table hands out long-value locators. Declared
// here until the execution module lands; that module implements them.
//
// Thread-safety: run in the calling task.
#pragma once

struct ExprNode;

// Plan description formats of plan_explain_statement_text.
inline constexpr int PLAN_FORMAT_TREE = 8;

// Compiles the statement text held by the node's first operand without running it and
// stores the description of its plan, in the given format, as the node's value.
void plan_explain_statement_text(ExprNode* node, int format);
// The two further plan services that take the node (the second with a flag).
void plan_node_service(ExprNode* node);
void plan_node_service_flagged(ExprNode* node, int flag);
// Parses the statement text of `text` and writes a report of the outcome into the node.
void plan_statement_report(ExprNode* node, ExprNode* text);
// Runs the plan object of a subquery node.
void plan_run_subquery(ExprNode* node);
// Whether the table of a column-reference node carries the definition flag that excludes
// long-value locators.
bool exec_column_table_excludes_locators(const ExprNode* column);
