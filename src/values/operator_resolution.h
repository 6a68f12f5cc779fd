// Operator and conversion resolution: every operator, built-in function and conversion
// node gets its result type and evaluation routine by matching its operands' base type
// codes against a signature table (operator_tables.cpp). The first entry the operands
// reach by promotion alone wins; otherwise the last entry they reach with conversions.
// Conversions are resolved the same way against g_conversion_signatures, and values move
// along the promotion chains one step (one node) at a time.
//
// Thread-safety: the tables are constant. Resolution builds nodes for the calling task
// through its builder and records errors in the task's error state.
#pragma once

#include <cstdint>

#include "values/expr_node.h"

// A result hook: called with the context's statement object and the resolved node;
// returns the node to finish (usually the same), or null to fail the build.
using SignatureHook = ExprNode* (*)(void* statement, ExprNode* node);

// One entry of a signature table. Codes are base type codes; 0 accepts any operand (and
// as result code means "the first operand's type").
struct SignatureEntry {
  uint8_t operand1;
  uint8_t operand2;
  uint8_t operand3;
  uint8_t later;  // operand 4 and every later one; SIG_END ends the table
  uint8_t result;
  ExprRoutine routine;
  SignatureHook hook;  // an entry without a hook matches nothing
};

inline constexpr uint8_t SIG_END = 31;

inline constexpr uint32_t OPSPEC_AGGREGATE = 0x1;  // finished through register_aggregate
inline constexpr uint32_t OPSPEC_FALLBACK = 0x2;   // the table's last entry when nothing fits

struct OperatorSpec {
  uint32_t flags;
  const SignatureEntry* table;
};

// The conversion table: operand 1 = source base code, result = target code.
extern const SignatureEntry g_conversion_signatures[];

// x reaches y: y lies on x's promoted-to chain above x.
bool type_reaches(int x, int y);
// The entry for the node's operand types (see operator_resolution.cpp), or null. `exact`
// is 1 when the operands reach the entry's codes by promotion alone.
const SignatureEntry* type_find_signature(const SignatureEntry* table, const ExprNode* node,
                                          const TypeRef* target, bool allow_fallback,
                                          int* exact);
// The type code two values are compared or combined in.
int type_common_type(int a, int b);
// The type a set operation's column takes when one branch gives `a` and another `b`: 1 with
// *out set: two numeric types take the common code (a decimal's precision and scale hold
// both), two string types the common code and the longer length, and types of different
// classes their common code (`type_common_type`; a decimal keeps the numeric side's shape).
// 0 when either has no descriptor or the common code has none.
int type_set_column_type(const TypeRef* a, const TypeRef* b, TypeRef* out);

// The base code by which resolution classifies a node (0 for an untyped node).
inline int op_base_code(const ExprNode* node) {
  return node->type.descriptor == nullptr ? 0 : node->type.descriptor->base_code();
}
inline int op_type_code(const ExprNode* node) {
  return node->type.descriptor == nullptr ? 0 : node->type.descriptor->type_code();
}

// ---- Result hooks ------------------------------------------------------------------------
ExprNode* hook_identity(void* statement, ExprNode* node);
ExprNode* hook_null_tolerant_keep_null(void* statement, ExprNode* node);
ExprNode* hook_keep_null_unless_arith_errors(void* statement, ExprNode* node);
ExprNode* hook_keep_null_unless_conversion_errors(void* statement, ExprNode* node);
ExprNode* hook_null_tolerant_conversion(void* statement, ExprNode* node);
ExprNode* hook_swap_operands(void* statement, ExprNode* node);
ExprNode* hook_null_tolerant_leaf(void* statement, ExprNode* node);
ExprNode* hook_param_from_operand(void* statement, ExprNode* node);
ExprNode* hook_to_decimal_right(void* statement, ExprNode* node);
ExprNode* hook_swap_to_decimal_right(void* statement, ExprNode* node);
ExprNode* hook_to_double_left(void* statement, ExprNode* node);
ExprNode* hook_to_double_right(void* statement, ExprNode* node);
ExprNode* hook_to_bigint_both(void* statement, ExprNode* node);
ExprNode* hook_to_int_both(void* statement, ExprNode* node);
ExprNode* hook_to_double_left_checked(void* statement, ExprNode* node);
ExprNode* hook_to_double_right_checked(void* statement, ExprNode* node);
ExprNode* hook_to_bigint_both_checked(void* statement, ExprNode* node);
ExprNode* hook_to_int_both_checked(void* statement, ExprNode* node);
ExprNode* hook_comparison(void* statement, ExprNode* node);
// Decimal result parameters (precision and scale of the result from the operands').
ExprNode* hook_decimal_add_params(void* statement, ExprNode* node);
ExprNode* hook_decimal_multiply_params(void* statement, ExprNode* node);
ExprNode* hook_decimal_divide_params(void* statement, ExprNode* node);

// The builder whose resolution is running on this thread (hooks convert operands through
// it); null outside a resolution.
ExprBuilder* op_resolving_builder();
