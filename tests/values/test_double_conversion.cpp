// Test doubles of the conversions module (values/conversion.h) until it is merged:
// type_raise_cannot_convert, type_raise_out_of_range, date_parse_for_connection and
// conn_option_text. The raise routines mark the node as the real ones do; the
// cannot-convert routine also remembers the text.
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

// date_parse_for_connection: a connection of the default options (year-month-day order, no
// collation, century cutoff 50).
#include "values/date_text.h"

int date_parse_for_connection(const char* text, DateParts* out, const char* picture) {
  if (picture != nullptr) return date_parse_picture(text, out, picture, nullptr, DATE_DEFAULT_CENTURY_CUTOFF);
  return date_parse_free(text, out, DATE_ORDER_YMD, nullptr, DATE_DEFAULT_CENTURY_CUTOFF);
}

const char* conn_option_text(Connection*, int) { return nullptr; }
