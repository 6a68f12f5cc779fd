// Operations of the exact numeric types over PackedDecimal values.
#include "values/decimal_types.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "values/expr_node.h"
#include "values/packed_decimal.h"

namespace {
const PackedDecimal* value_of(const ValueSlot* slot) {
  return static_cast<const PackedDecimal*>(slot->ptr);
}
}  // namespace

void DecimalBaseType::set_params(ExprNode* node, int first, int second) const {
  node->type.param = type_param_decimal(first, second);
}

uint16_t DecimalBaseType::max_stored_size(uint16_t param) const {
  return static_cast<uint16_t>(type_param_precision(param) / 2 + 3);
}

void DecimalBaseType::get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const {
  const PackedDecimal* v = value_of(&node->value);
  std::memcpy(out, v, dec_size(v));
  *out_length = 0;
}

int DecimalBaseType::compare(const ValueSlot* a, const ValueSlot* b) const {
  int c = dec_compare(value_of(a), value_of(b));
  return c > 0 ? TYPE_CMP_GREATER : (c < 0 ? TYPE_CMP_LESS : TYPE_CMP_EQUAL);
}

uint32_t DecimalBaseType::key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  return static_cast<uint32_t>(dec_key_encode(value_of(&node->value), buffer, length));
}

uint32_t DecimalBaseType::key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  return static_cast<uint32_t>(dec_key_bytes(value_of(&node->value), buffer, length));
}

double DecimalBaseType::as_double(ExprNode* node) const {
  const PackedDecimal* v = value_of(&node->value);
  char text[160];
  dec_to_text(v, text, sizeof text - 1);
  double d = 0;
  std::sscanf(text, "%lf", &d);
  return d;
}

char* DecimalBaseType::jni_signature(const TypeRef*, char* buffer, size_t size) const {
  if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", "Ljava/math/BigDecimal;");
  return buffer;
}

void dec_cap_result_params(int* precision, int* scale, int max_precision, int min_scale) {
  if (*precision <= max_precision) return;
  int excess = *precision - max_precision;
  if (*scale > min_scale) *scale = std::max(min_scale, *scale - excess);
  *precision = max_precision;
}

void dec_add_result_params(int p1, int s1, int p2, int s2, int* precision, int* scale) {
  *scale = std::max(s1, s2);
  *precision = (std::max(p1 - s1, p2 - s2) + *scale + 1) & 0xFF;
}

void dec_multiply_result_params(int p1, int s1, int p2, int s2, int max_precision,
                                int min_scale, int* precision, int* scale) {
  *precision = p1 + p2;
  *scale = s1 + s2;
  dec_cap_result_params(precision, scale, max_precision, min_scale);
}

void dec_divide_result_params(int p1, int s1, int p2, int s2, int max_precision,
                              int min_scale, int* precision, int* scale) {
  *precision = p1 + p2 + 1;
  *scale = p2 + s1 - s2 + 1;
  dec_cap_result_params(precision, scale, max_precision, min_scale);
}
