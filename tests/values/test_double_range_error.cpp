// Test double of type_raise_out_of_range until the conversions module is merged: the node
// becomes NULL and, unless it is an implicit conversion, error 389 is raised with the first
// operand's text (a decimal rendering of an integer operand is enough for the tests).
#include <cstdio>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/numeric_types.h"

int g_test_out_of_range_calls = 0;

void type_raise_out_of_range(ExprNode* node) {
  ++g_test_out_of_range_calls;
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
  if (node->flags & EXPR_IMPLICIT_CONVERSION) return;
  char text[32] = "";
  ExprNode* op = node->operand_count > 0 ? node->operands[0].operand : nullptr;
  if (op != nullptr) std::snprintf(text, sizeof text, "%lld", static_cast<long long>(op->value.i64));
  err_raise1(ERR_VALUE_OUT_OF_RANGE, text);
}
