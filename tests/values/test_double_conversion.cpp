// Test double of type_raise_cannot_convert and type_raise_out_of_range (values/conversion.h) until the conversions
// module is merged: marks the node as the real routine does and remembers the text.
#include <string>

#include "values/conversion.h"
#include "values/expr_node.h"

int g_test_cannot_convert_calls = 0;
std::string g_test_cannot_convert_text;

void type_raise_cannot_convert(const char* text, uint32_t length, ExprNode* node) {
  ++g_test_cannot_convert_calls;
  g_test_cannot_convert_text.assign(text, length);
  node->value.u64 = 0;
  node->flags |= EXPR_NULL | EXPR_EVALUATED | EXPR_PER_EXECUTION;
}

int g_test_out_of_range_calls = 0;

void type_raise_out_of_range(ExprNode* node) {
  ++g_test_out_of_range_calls;
  node->value.u64 = 0;
  node->flags |= EXPR_NULL | EXPR_EVALUATED | EXPR_PER_EXECUTION;
}
