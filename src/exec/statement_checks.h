// Checks and parameters around a statement: the end-of-step check that destroys a context
// when an error is pending, the declaration of statement parameters (explicitly, or from the declared types
// of a compile-options record) and the binding of parameters to the columns they are
// compared with.
//
// A parameter is an ExprNode of the parameter's type evaluated by param_eval (its value is
// whatever the client bound); operand 0 is a constant holding its number (type 21), operand
// 1 a constant 0 (type 21) that a column binding sets to 1; value_origin links it to its
// name node (a string constant). Parameters live in the context's parameter list, keyed by
// number (a number declared twice is refused with NODELIST_PRESENT).
//
// Thread-safety: runs on the task of the statement's connection.
#pragma once

#include <cstdint>

class StatementContext;
struct ExprNode;
struct CurCompileOptions;

// When an error is pending: destroys the context and answers 1; else 0.
int sctx_destroy_if_error(StatementContext* context);
// xlate_report_node_error (391 with the node's SQL text) is translation's own:
// optimizer/expr_translate.h.

// The fixed evaluation routine of parameter nodes (the value is the client's).
void param_eval(ExprNode* node);
bool param_is_parameter(const ExprNode* node);
// The parameter's number, and whether a column binding fixed its type.
int32_t param_number(const ExprNode* parameter);
bool param_bound_to_column(const ExprNode* parameter);
// The parameter's name (a string constant), or null.
ExprNode* param_name_node(const ExprNode* parameter);

// Declares parameter `number` (0-based) of a type: the node, or null (417 when memory ran
// out; NODELIST_PRESENT through *result when the number is declared already).
ExprNode* param_declare(StatementContext* context, int32_t number, ExprNode* name_node, int type_code, int param1,
                        int param2, bool nullable, int* result = nullptr);
// Every declared type from the third on (below code 31) becomes a parameter numbered from
// 0, NULL of that type (nullable with bit 15 of the entry). Answers the count declared.
uint32_t param_declare_from_options(StatementContext* context, const CurCompileOptions* options);
// Binds a parameter to the column of `column_node` (a column reference): its name, and its
// type when untyped or equal to the column's.
void param_bind_column(StatementContext* context, ExprNode* parameter, ExprNode* column_node);
// Binds whichever of the two is a parameter to the column of the other.
void param_bind_pair(StatementContext* context, ExprNode* a, ExprNode* b);
