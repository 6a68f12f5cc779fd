// Aggregate accumulators (COUNT, SUM, MIN, MAX, the string list), the value-choice
// routines (IF-value forms, COALESCE, NULLIF, GREATEST/LEAST, selection by position), the
// row hash and the result hooks that type such functions from their operands.
//
// Accumulators are driven by the grouping code: for each group the node is reset, its
// routine is called once before the first row (the initialising call: EXPR_EVALUATED
// clear) and then once per row whose operand is not NULL. A routine sets EXPR_CHANGED
// when the accumulated value changed.
//
// Integer sums are exact (at least 64 bits, whatever the operand's width) and never wrap:
// a sum that does not fit the node's result type, whichever integer type that is, raises
// error 389 and leaves the node NULL. Decimal sums likewise raise 389 rather than drop
// digits when a sum outgrows the node's precision. The accumulator must hold a
// valid value of its type after every row (the grouping code may read it at any point),
// so the check is made on each running sum.
//
// Thread-safety: the routines act on the node they are given and the current task's
// error state; they share nothing else.
#pragma once

#include <cstdint>

struct ExprNode;
struct SignatureEntry;

// Seed and NULL contribution of the row hash.
inline constexpr uint32_t ROW_HASH_SEED = 0x66F80588u;
inline constexpr uint32_t ROW_HASH_NULL = 0x2343ACCEu;
// Digits a decimal SUM adds to its operand's precision, and the decimal type's limit.
inline constexpr int AGG_SUM_EXTRA_DIGITS = 8;
inline constexpr int AGG_DECIMAL_PRECISION_LIMIT = 127;
// Marker words of the two pass-through routines (g_expr_marker2).
inline constexpr int AGG_PASS_THROUGH_MARKER = 1806;
inline constexpr int AGG_PASS_THROUGH_ALT_MARKER = 1817;

// ---- accumulators ----
void bif_count_step(ExprNode* node);
void bif_sum_int32_step(ExprNode* node);
void bif_sum_double_step(ExprNode* node);
void bif_sum_decimal_step(ExprNode* node);
void bif_max_step(ExprNode* node);
void bif_min_step(ExprNode* node);
void bif_list_step(ExprNode* node);

// ---- value choice ----
void bif_coalesce(ExprNode* node);
void bif_nullif(ExprNode* node);
// IFNULL(a, b [, c]): b when a is NULL; otherwise c when given, else a.
void bif_ifnull(ExprNode* node);
void bif_greatest(ExprNode* node);
void bif_least(ExprNode* node);
void bif_if_value(ExprNode* node);
void bif_if_value_reversed(ExprNode* node);
void bif_argn(ExprNode* node);
void bif_last_of(ExprNode* node);
// IF and searched CASE: the node's plan object is the condition (an ExprCondition*), operand 1
// the value when it is true, operand 2 the other value, operand 3 (when present) the
// dependency carrier threaded so that a change of a condition input invalidates the node.
// IF takes operand 2 only for a false condition (unknown gives NULL); CASE takes it for
// false and unknown. A node without a condition is NULL.
void bif_eval_if(ExprNode* node);
void bif_eval_case(ExprNode* node);

// ---- values of the row ----
void bif_eval_pass_through(ExprNode* node);
void bif_eval_pass_through_alt(ExprNode* node);
void bif_eval_row_hash(ExprNode* node);
void bif_eval_nothing(ExprNode* node);

// ---- values from plan objects and the database ----
// The node's plan object is a PlanIterator (exec/plan_iterator.h).
// The plan's value operation fills the node (a sub-query or other plan-produced value); the
// node is NULL when the plan gives no value, and when it has no plan object.
void bif_eval_plan_value(ExprNode* node);
// The plan's counter as a row number: plus one when it is negative, minus one otherwise.
void bif_eval_plan_counter(ExprNode* node);
// The current row position of the plan iterator: the 32-bit page part in the first four
// bytes of the value slot and the 8-bit slot in the fifth (TYPE_ROW_ID's layout). NULL
// while the iterator stands on no row.
void bif_eval_row_position(ExprNode* node);
// The 32-bit database field that database-field nodes read (db_field_node_value) of the
// current database; NULL when the task has no database.
void bif_eval_db_field(ExprNode* node);

// Node tests of these routines: the node takes its value from its plan object (the
// plan-value or the counter routine), is a plan counter, a row position, a database field.
bool expr_is_plan_value(const ExprNode* node);
bool expr_is_plan_counter(const ExprNode* node);
bool expr_is_row_position(const ExprNode* node);
bool expr_is_db_field_node(const ExprNode* node);

// ---- aggregate builders ----
// AVG as SUM / COUNT. Given a resolved SUM node (routine and type set, its operand in pair
// 1), finishes it as an aggregate, builds COUNT over the same operand (same EXPR_DISTINCT)
// through g_sig_count and answers the division of the two through the division table.
// The _decimal form first widens the SUM's precision by AGG_SUM_EXTRA_DIGITS (capped).
// Both serve as result hooks of g_sig_avg; the node they answer is finished already.
ExprNode* bif_build_avg(void* statement, ExprNode* sum);
ExprNode* bif_build_avg_decimal(void* statement, ExprNode* sum);

// Signature tables of COUNT (any operand, INT result) and AVG (double operands sum as
// double, every other number as decimal).
extern const SignatureEntry g_sig_count[];
extern const SignatureEntry g_sig_avg[];

// ---- result types ----
// The node takes operand `first`'s TypeRef; each later operand of a larger maximum stored
// size replaces it, except NULL constants.
void type_widest_operand(ExprNode* node, uint32_t first);
// Precision and scale that hold every operand in [first, end): the larger scale and the
// larger count of integer digits, capped by the decimal type's limit.
void type_decimal_common_params(ExprNode* node, uint32_t first, uint32_t end, bool skip_null_constants);

// EXPR_NULL_TOLERANT, EXPR_KEEP_NULL, EXPR_LEAF; every operand (from the second: operand 1
// is a selector or condition) converted to their common type, which the node takes.
ExprNode* hook_common_type_all(void* statement, ExprNode* node);
ExprNode* hook_common_type_from_second(void* statement, ExprNode* node);
// IFNULL's result type: the common type of b and c, or of a and b without c.
ExprNode* hook_ifnull_type(void* statement, ExprNode* node);
// The node takes operand 1's type and operand 2 is converted to operand 1's base type.
ExprNode* hook_second_like_first(void* statement, ExprNode* node);
ExprNode* hook_sum_decimal_precision(void* statement, ExprNode* node);
ExprNode* hook_list_type(void* statement, ExprNode* node);
ExprNode* hook_widest_operand(void* statement, ExprNode* node);
ExprNode* hook_decimal_params_all(void* statement, ExprNode* node);
ExprNode* hook_type_of_first(void* statement, ExprNode* node);
ExprNode* hook_type_of_last(void* statement, ExprNode* node);
ExprNode* hook_concat_length(void* statement, ExprNode* node);
ExprNode* hook_max_length(void* statement, ExprNode* node);
ExprNode* hook_not_constant(void* statement, ExprNode* node);
ExprNode* hook_length_16_leaf(void* statement, ExprNode* node);
ExprNode* hook_param_of_second(void* statement, ExprNode* node);
// A call with one operand gets AGG_DEFAULT_SECOND_OPERAND (a string literal) as its second.
ExprNode* hook_default_second_operand(void* statement, ExprNode* node);
inline constexpr const char* AGG_DEFAULT_SECOND_OPERAND = ",";
