// Operand and result access shared by the built-in function routines.
#include "values/function_support.h"

#include <cmath>
#include <cstdint>

#include "values/expr_node.h"
#include "values/type_codes.h"

namespace {
// Goes through the type descriptor without a null test, so every accessor in this file needs a
// node whose type is already set.
int support_type_code_of(const ExprNode* n) { return n->type.descriptor->type_code(); }

// Truncation toward zero that saturates outside the int64_t range (a plain conversion of
// such a double is undefined); NaN counts as 0.
int64_t truncated(double x) {
  if (std::isnan(x)) return 0;
  // The bound is 2^63, which a double holds exactly while INT64_MAX it does not, so the test is
  // >=. On the other side -2^63 is itself a valid int64_t, hence the strict <.
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x < -9223372036854775808.0) return INT64_MIN;
  return int64_t(x);
}
}  // namespace

int64_t val_int_of(const ExprNode* op) {
  const ValueSlot& v = op->value;
  switch (support_type_code_of(op)) {
    case TYPE_SMALLINT:
    case TYPE_INTERNAL_INT16:
      return v.i16;
    case TYPE_UNSIGNED_SMALLINT:
      return v.u16;
    case TYPE_TINYINT:
    case TYPE_BIT:
      return v.u8;
    case TYPE_BIGINT:
      return v.i64;
    case TYPE_UNSIGNED_BIGINT:
      return v.u64 > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v.u64);
    case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_INT_ALT:
    case TYPE_DATE:
      return v.u32;
    case TYPE_REAL:
      return truncated(v.f32);
    case TYPE_DOUBLE:
      return truncated(v.f64);
    default:
      // TYPE_INT lands here, and so does any code not listed above: it is read as a signed 32-bit
      // value.
      return v.i32;
  }
}

__int128 val_exact_int_of(const ExprNode* op) {
  // The one type for which val_int_of would saturate; 2^63 stays 2^63 here.
  if (support_type_code_of(op) == TYPE_UNSIGNED_BIGINT) return __int128(op->value.u64);
  return val_int_of(op);
}

int32_t val_int32_of(const ExprNode* op) {
  const int64_t v = val_int_of(op);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

bool val_truth_of(const ExprNode* op) {
  switch (support_type_code_of(op)) {
    case TYPE_DOUBLE:
      // Compared as a real number because truncation would lose fractions: 0.5 is true here, but
      // val_int_of would make it 0.
      return op->value.f64 != 0.0;
    case TYPE_REAL:
      return op->value.f32 != 0.0f;
    default:
      return val_int_of(op) != 0;
  }
}

double val_double_of(const ExprNode* op) {
  switch (support_type_code_of(op)) {
    case TYPE_DOUBLE:
      return op->value.f64;
    case TYPE_REAL:
      return op->value.f32;
    case TYPE_UNSIGNED_BIGINT:
      return double(op->value.u64);
    default:
      return double(val_int_of(op));
  }
}

void val_set_int_result(ExprNode* node, int64_t value) {
  ValueSlot& v = node->value;
  // Clears the whole slot first, so a narrow store below leaves no bytes of an earlier value
  // behind.
  v.u64 = 0;
  switch (support_type_code_of(node)) {
    case TYPE_SMALLINT:
    case TYPE_INTERNAL_INT16:
    case TYPE_UNSIGNED_SMALLINT:
      // Keeps the low 16 bits without a range check: -1 is stored as 0xFFFF, which val_int_of
      // reads back as -1 or 65535 by the type's signedness.
      v.u16 = uint16_t(value);
      break;
    case TYPE_TINYINT:
    case TYPE_BIT:
      v.u8 = uint8_t(value);
      break;
    case TYPE_BIGINT:
    case TYPE_UNSIGNED_BIGINT:
      v.i64 = value;
      break;
    case TYPE_DOUBLE:
      v.f64 = double(value);
      break;
    case TYPE_REAL:
      v.f32 = float(value);
      break;
    default:
      v.u32 = uint32_t(value);
      break;
  }
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}
