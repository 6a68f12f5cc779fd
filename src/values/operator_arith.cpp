// Arithmetic, comparison, logical and bitwise operators, ROUND and TRUNCATE, and date
// arithmetic: one routine per operation and value representation.
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "values/conversion.h"
#include "values/date_time.h"
#include "values/date_types.h"
#include "values/function_support.h"
#include "values/operator_environment.h"
#include "values/operator_routines.h"

namespace {

inline ExprNode* left(ExprNode* n) { return n->operands[0].operand; }
inline ExprNode* right(ExprNode* n) { return n->operands[1].operand; }

inline void set_slot(ExprNode* n, const ValueSlot& v) { n->value = v; }

// Copies the value's bytes to the start of a fresh slot, where the typed members read them back. T
// decides how many bytes are stored, so callers cast to the exact result type first: the int left
// by 16-bit arithmetic would store four bytes instead of two.
template <typename T>
ValueSlot slot_of(T value) {
  ValueSlot v{};
  std::memcpy(v.bytes, &value, sizeof value);
  return v;
}

// A zero divisor never divides: the node is NULL whatever the option, and with the
// arithmetic-error option on error 250 is raised as well.
void zero_divisor(ExprNode* node) {
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
  if (op_option_on(OPT_ARITHMETIC_ERRORS)) err_raise(ERR_ARITHMETIC);
}

// Takes back the EXPR_NULL that zero_divisor may have set when the same node was computed before;
// otherwise a later evaluation with a non-zero divisor would still read as NULL.
inline void division_done(ExprNode* node) { node->flags &= ~EXPR_NULL; }

// 32-bit signed results: the wrapped value, and on overflow NULL with 389 when the
// overflow-error option is on.
void store_int32_checked(ExprNode* node, int64_t exact) {
  // Two 32-bit operands cannot overflow the 64 bits of exact. Narrowing keeps the low 32 bits:
  // 2147483647 + 1 is 2147483648 in exact and -2147483648 in wrapped, and that difference reveals
  // the overflow. With the option off the wrapped value stands.
  const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(exact)));
  set_slot(node, slot_of(wrapped));
  if (exact != wrapped && op_option_on(OPT_OVERFLOW_ERRORS)) type_raise_out_of_range(node);
}

const PackedDecimal* arith_dec_of(const ExprNode* n) {
  return static_cast<const PackedDecimal*>(n->value.ptr);
}

int arith_node_precision(const ExprNode* n) {
  int p = type_param_precision(n->type.param);
  return p > 0 ? p : op_decimal_precision();
}

using DecOp = void (*)(PackedDecimal*, const PackedDecimal*, const PackedDecimal*, int);

// The result is built in a work buffer, not in the node, because op_store_decimal must first see
// whether it is a valid number; an invalid one becomes the range error and never reaches the
// node's storage.
void decimal_op(ExprNode* node, DecOp op) {
  DecBuffer work;
  op(work.get(), arith_dec_of(left(node)), arith_dec_of(right(node)), arith_node_precision(node));
  op_store_decimal(node, work.get());
}

// Half away from zero (round) or toward zero (truncate) of an already scaled value.
double round_scaled(double x, bool round) {
  // 2.5 becomes 3 and -2.5 becomes -3; a plain floor(x + 0.5) would give -2 for the latter.
  // Truncation takes -2.7 to -2.
  if (round) return x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
  return x >= 0 ? std::floor(x) : std::ceil(x);
}

void round_double(ExprNode* node, bool round) {
  // The sign of n sets the direction of the scaling: for n = 2, 1.987 truncates by way of 198.7
  // and 198 to 1.98; for n = -2, 1234.5 rounds by way of 12.345 and 12 to 1200. A negative n
  // divides by 100 rather than multiplying by 0.01, which binary floating point cannot hold
  // exactly.
  const double x = left(node)->value.f64;
  const int n = val_int32_of(right(node));
  const double s = std::pow(10.0, std::abs(n));
  double result;
  if (n >= 0)
    result = round_scaled(x * s, round) / s;
  else
    result = round_scaled(x / s, round) * s;
  // A scaling that overflows leaves the value as it was: it has no digits to drop there.
  if (!std::isfinite(result)) result = x;
  set_slot(node, slot_of(result));
}

void round_decimal(ExprNode* node, bool round) {
  const int n = val_int32_of(right(node));
  const int precision = arith_node_precision(node);
  const int scale = type_param_scale(node->type.param);
  const int wp = op_decimal_precision();
  DecBuffer work;
  dec_copy(work.get(), arith_dec_of(left(node)));
  if (n >= 0) {
    if (!round)
      dec_cut_to_scale(work.get(), wp, n, wp);
    else if (n < scale)
      dec_round_to_scale(work.get(), wp, n, wp);
  } else if (!round || -n < precision) {
    DecBuffer scaled;
    dec_scale_round(scaled.get(), work.get(), -n, round, wp);
    dec_copy(work.get(), scaled.get());
  }
  op_store_decimal(node, work.get());
}

// Days as a decimal: 1440 x days minutes, the fraction of a minute in microseconds rounded
// half up.
void timestamp_days(ExprNode* node, bool subtract) {
  const int wp = op_decimal_precision();
  DecBuffer per_day, minutes, whole, fraction, micros_x2;
  // With 1440 minutes to a day, 1.5 days are 2160 whole minutes and no fraction, while 0.0001 days
  // are 0.144 minutes: 0 whole ones and a fraction that the next steps turn into microseconds.
  dec_from_int32(1440, per_day.get(), wp);
  dec_multiply(minutes.get(), arith_dec_of(right(node)), per_day.get(), wp);
  dec_copy(whole.get(), minutes.get());
  dec_cut_to_scale(whole.get(), wp, 0, wp);
  int64_t minute_count = dec_to_int32(whole.get());
  dec_subtract(fraction.get(), minutes.get(), whole.get(), wp);
  DecBuffer factor;
  // The factor is twice the 60,000,000 microseconds of a minute, so the cut to a whole number
  // still keeps the half that the rounding needs. The fraction 0.144 gives 17,280,000 and from
  // that 8,640,000 microseconds. The doubled count stays below 120,000,000 in size and so fits the
  // 32-bit read.
  dec_from_int32(120000000, factor.get(), wp);
  dec_multiply(micros_x2.get(), fraction.get(), factor.get(), wp);
  dec_cut_to_scale(micros_x2.get(), wp, 0, wp);
  // (x + 1) / 2 rounds half up for positive x; for negative x the same half-up step on
  // the magnitude keeps subtraction the mirror of addition.
  int64_t twice = dec_to_int32(micros_x2.get());
  int64_t micros = twice >= 0 ? (twice + 1) / 2 : -((-twice + 1) / 2);
  if (subtract) {
    minute_count = -minute_count;
    micros = -micros;
  }
  Timestamp64 t = date_node_timestamp(left(node));
  t.minutes = date_add_minutes(t.minutes, minute_count);
  date_timestamp_add_microseconds(&t, micros);
  date_node_set_timestamp(node, t);
}

}  // namespace

void op_store_decimal(ExprNode* node, const PackedDecimal* value) {
  if (dec_is_invalid(value)) {
    type_raise_out_of_range(node);
    return;
  }
  // A decimal's writable value is its own block, sized for the node's precision.
  void* out = node->type.descriptor->writable_value(node);
  // An address inside the node means there is no separate block. A packed decimal copied there
  // would overwrite the pointer through which arith_dec_of finds the value, so this is fatal.
  if (out == static_cast<void*>(&node->value))
    fatal_internal_error(CONV_CHECK_DECIMAL_STORAGE, "decimal node without value storage");
  std::memcpy(out, value, dec_size(value));
}

// ---- 16-bit ----
void op_add_int16(ExprNode* n) {
  // The low 16 bits of a sum are the same for signed and unsigned operands, so reading both as u16
  // serves either. This width has no overflow check: 32767 + 1 stores -32768.
  set_slot(n, slot_of(static_cast<int16_t>(left(n)->value.u16 + right(n)->value.u16)));
}
void op_sub_int16(ExprNode* n) {
  set_slot(n, slot_of(static_cast<int16_t>(left(n)->value.u16 - right(n)->value.u16)));
}
void op_mul_int16(ExprNode* n) {
  // Without the cast both factors would be promoted to int, and 65535 * 65535 overflows a 32-bit
  // int, which is undefined.
  set_slot(n, slot_of(static_cast<int16_t>(static_cast<uint32_t>(left(n)->value.u16) *
                                           right(n)->value.u16)));
}
void op_div_int16(ExprNode* n) {
  const int32_t b = right(n)->value.i16;
  if (b == 0) return zero_divisor(n);
  set_slot(n, slot_of(static_cast<int16_t>(left(n)->value.i16 / b)));
  division_done(n);
}
// Division depends on the sign, hence a routine of its own: the bits of 65535 divided by 2 give
// 32767 here, but 0 when read as the signed value -1.
void op_div_uint16(ExprNode* n) {
  const uint32_t b = right(n)->value.u16;
  if (b == 0) return zero_divisor(n);
  set_slot(n, slot_of(static_cast<uint16_t>(left(n)->value.u16 / b)));
  division_done(n);
}

// ---- 32-bit signed ----
void op_add_int32_checked(ExprNode* n) {
  store_int32_checked(n, int64_t{left(n)->value.i32} + right(n)->value.i32);
}
void op_sub_int32_checked(ExprNode* n) {
  store_int32_checked(n, int64_t{left(n)->value.i32} - right(n)->value.i32);
}
void op_mul_int32_checked(ExprNode* n) {
  store_int32_checked(n, int64_t{left(n)->value.i32} * right(n)->value.i32);
}
void op_div_int32(ExprNode* n) {
  const int32_t a = left(n)->value.i32, b = right(n)->value.i32;
  // The zero test must precede the quotient. Division by -1 is replaced by an unsigned negation
  // because -2147483648 / -1 is undefined in C++; that case yields -2147483648 again.
  if (b == 0) return zero_divisor(n);
  // The one quotient that does not fit wraps, as the other operations do.
  const int32_t q = (b == -1) ? static_cast<int32_t>(0u - static_cast<uint32_t>(a)) : a / b;
  set_slot(n, slot_of(q));
  division_done(n);
}

// ---- 32-bit unsigned ----
void op_add_uint32(ExprNode* n) { set_slot(n, slot_of(left(n)->value.u32 + right(n)->value.u32)); }
void op_sub_uint32(ExprNode* n) { set_slot(n, slot_of(left(n)->value.u32 - right(n)->value.u32)); }
void op_mul_uint32(ExprNode* n) { set_slot(n, slot_of(left(n)->value.u32 * right(n)->value.u32)); }
void op_div_uint32(ExprNode* n) {
  const uint32_t b = right(n)->value.u32;
  if (b == 0) return zero_divisor(n);
  set_slot(n, slot_of(left(n)->value.u32 / b));
  division_done(n);
}

// ---- 64-bit ----
void op_add_int64(ExprNode* n) { set_slot(n, slot_of(left(n)->value.u64 + right(n)->value.u64)); }
// Unsigned arithmetic makes the wrap-around well defined and gives the same bits for signed and
// unsigned operands; at this width only division is split by sign.
void op_sub_int64(ExprNode* n) { set_slot(n, slot_of(left(n)->value.u64 - right(n)->value.u64)); }
void op_mul_int64(ExprNode* n) { set_slot(n, slot_of(left(n)->value.u64 * right(n)->value.u64)); }
void op_div_int64(ExprNode* n) {
  const int64_t a = left(n)->value.i64, b = right(n)->value.i64;
  if (b == 0) return zero_divisor(n);
  const int64_t q = (b == -1) ? static_cast<int64_t>(0ull - static_cast<uint64_t>(a)) : a / b;
  set_slot(n, slot_of(q));
  division_done(n);
}
void op_div_uint64(ExprNode* n) {
  const uint64_t b = right(n)->value.u64;
  if (b == 0) return zero_divisor(n);
  set_slot(n, slot_of(left(n)->value.u64 / b));
  division_done(n);
}

// ---- floating point ----
void op_add_real(ExprNode* n) { set_slot(n, slot_of(left(n)->value.f32 + right(n)->value.f32)); }
void op_sub_real(ExprNode* n) { set_slot(n, slot_of(left(n)->value.f32 - right(n)->value.f32)); }
void op_mul_real(ExprNode* n) { set_slot(n, slot_of(left(n)->value.f32 * right(n)->value.f32)); }
void op_div_real(ExprNode* n) {
  const float b = right(n)->value.f32;
  // Negative zero compares equal to 0.0f and so counts as a zero divisor too; a NaN does not and
  // passes into the result.
  if (b == 0.0f) return zero_divisor(n);
  set_slot(n, slot_of(left(n)->value.f32 / b));
  division_done(n);
}
void op_add_double(ExprNode* n) { set_slot(n, slot_of(left(n)->value.f64 + right(n)->value.f64)); }
void op_sub_double(ExprNode* n) { set_slot(n, slot_of(left(n)->value.f64 - right(n)->value.f64)); }
void op_mul_double(ExprNode* n) { set_slot(n, slot_of(left(n)->value.f64 * right(n)->value.f64)); }
void op_div_double(ExprNode* n) {
  const double b = right(n)->value.f64;
  if (b == 0.0) return zero_divisor(n);
  set_slot(n, slot_of(left(n)->value.f64 / b));
  division_done(n);
}

// ---- decimal ----
void op_add_decimal(ExprNode* n) { decimal_op(n, dec_add); }
void op_sub_decimal(ExprNode* n) { decimal_op(n, dec_subtract); }
void op_mul_decimal(ExprNode* n) { decimal_op(n, dec_multiply); }
void op_div_decimal(ExprNode* n) {
  const PackedDecimal* divisor = arith_dec_of(right(n));
  if (dec_count(divisor) == 0) return zero_divisor(n);
  decimal_op(n, dec_divide);
}

// ---- dates ----
void op_date_plus_days(ExprNode* n) {
  set_slot(n, slot_of(date_add_days(date_node_value(left(n)), val_int32_of(right(n)))));
}
void op_date_minus_days(ExprNode* n) {
  const int32_t days = val_int32_of(right(n));
  // Negating the smallest count would overflow; no calendar holds that many days anyway.
  const int32_t negated = days == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -days;
  set_slot(n, slot_of(date_add_days(date_node_value(left(n)), negated)));
}
void op_date_minus_date(ExprNode* n) {
  set_slot(n, slot_of(date_days_between(date_node_value(right(n)), date_node_value(left(n)))));
}
void op_date_plus_time(ExprNode* n) {
  Timestamp64 out;
  date_timestamp_with_date(date_node_value(left(n)), date_node_timestamp(right(n)), &out);
  date_node_set_timestamp(n, out);
}
void op_timestamp_plus_days(ExprNode* n) { timestamp_days(n, false); }
void op_timestamp_minus_days(ExprNode* n) { timestamp_days(n, true); }

// ---- comparison and logic ----
void op_compare(ExprNode* n) {
  // Operand 0 is a mask of accepted outcomes; operands 1 and 2 are the values. With a mask of less
  // and equal, a compare result of less leaves a bit standing and the node becomes 1. Pure
  // equality and inequality use equal instead. The first value's descriptor reads both, so the two
  // must share a representation, which hook_comparison arranges when the node is resolved.
  const int code = val_int32_of(left(n));
  ExprNode* a = expr_pair(n, 1)->operand;
  ExprNode* b = expr_pair(n, 2)->operand;
  const TypeDescriptor* d = a->type.descriptor;
  int result;
  if (code == TYPE_CMP_EQUAL)
    result = d->equal(&a->value, &b->value) != 0;
  else if (code == (TYPE_CMP_GREATER | TYPE_CMP_LESS))
    result = d->equal(&a->value, &b->value) == 0;
  else
    result = (code & d->compare(&a->value, &b->value)) != 0;
  set_slot(n, slot_of(static_cast<int16_t>(result)));
}

// Three-valued AND, starting from true. A NULL operand only marks the node, because a later false
// one still decides: (NULL, 0) gives 0, while (1, NULL) and (NULL, 1) give NULL. The first false
// operand clears the mark and ends the loop, so later operands are not fetched. Without operands
// the result is 1.
void op_and(ExprNode* n) {
  n->flags &= ~EXPR_NULL;
  set_slot(n, slot_of(int16_t{1}));
  for (uint32_t i = 0; i < n->operand_count; ++i) {
    ExprNode* operand = expr_operand(expr_pair(n, i));
    if ((operand->flags & EXPR_NULL) != 0) {
      n->flags |= EXPR_NULL;
      continue;
    }
    if (!val_truth_of(operand)) {
      set_slot(n, slot_of(int16_t{0}));
      n->flags &= ~EXPR_NULL;
      break;
    }
  }
  n->flags |= EXPR_EVALUATED;
}

// Mirror image of op_and, starting from false: (NULL, 1) gives 1, (0, NULL) gives NULL, and no
// operands give 0.
void op_or(ExprNode* n) {
  n->flags &= ~EXPR_NULL;
  set_slot(n, slot_of(int16_t{0}));
  for (uint32_t i = 0; i < n->operand_count; ++i) {
    ExprNode* operand = expr_operand(expr_pair(n, i));
    if ((operand->flags & EXPR_NULL) != 0) {
      n->flags |= EXPR_NULL;
      continue;
    }
    if (val_truth_of(operand)) {
      set_slot(n, slot_of(int16_t{1}));
      n->flags &= ~EXPR_NULL;
      break;
    }
  }
  n->flags |= EXPR_EVALUATED;
}

void op_not(ExprNode* n) { set_slot(n, slot_of(static_cast<int16_t>(!val_truth_of(left(n))))); }

void op_bit_and(ExprNode* n) { set_slot(n, slot_of(left(n)->value.u32 & right(n)->value.u32)); }
void op_bit_or(ExprNode* n) { set_slot(n, slot_of(left(n)->value.u32 | right(n)->value.u32)); }
void op_bit_xor(ExprNode* n) { set_slot(n, slot_of(left(n)->value.u32 ^ right(n)->value.u32)); }
void op_bit_not(ExprNode* n) { set_slot(n, slot_of(~left(n)->value.u32)); }

// ---- ROUND and TRUNCATE ----
void op_round_double(ExprNode* n) { round_double(n, true); }
void op_truncate_double(ExprNode* n) { round_double(n, false); }
void op_round_decimal(ExprNode* n) { round_decimal(n, true); }
void op_truncate_decimal(ExprNode* n) { round_decimal(n, false); }

// Rounds left of the decimal point by moving the point: with places = 2, 1234 becomes 12.34, then
// 12, then 1200. The first shift is given more digits than m so that those pushed behind the point
// are still there when the rounding looks at them.
void dec_scale_round(PackedDecimal* dst, const PackedDecimal* v, int places, bool round,
                     int precision) {
  const int m = dec_digits_for_precision(precision);
  DecBuffer scaled;
  dec_scale_pow10(scaled.get(), v, -places, m + (places + 1) / 2 + 1);
  if (round)
    dec_round_to_scale(scaled.get(), precision, 0, precision);
  else
    dec_cut_to_scale(scaled.get(), precision, 0, precision);
  dec_scale_pow10(dst, scaled.get(), places, m);
}
