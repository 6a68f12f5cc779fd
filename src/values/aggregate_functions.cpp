// Aggregate accumulators, value choice, the row hash and the result hooks of such
// functions.
#include "values/aggregate_functions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/conversion.h"
#include "values/expr_condition.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/numeric_types.h"
#include "values/operator_environment.h"
#include "values/operator_resolution.h"
#include "values/operator_routines.h"
#include "values/operator_tables.h"
#include "values/packed_decimal.h"
#include "values/plan_iterator.h"
#include "values/string_values.h"
#include "values/type_codes.h"

namespace {

// Run-time routines reach operands through expr_operand; the result hooks further down read the
// pair's operand pointer directly, as they work on types while the tree is built.
ExprNode* operand(ExprNode* node, uint32_t i) { return expr_operand(expr_pair(node, i)); }
bool is_null(const ExprNode* n) { return (n->flags & EXPR_NULL) != 0; }
int type_code_of(const ExprNode* n) { return n->type.descriptor->type_code(); }
// The accumulators read a clear EXPR_EVALUATED as the start of a new accumulation. That call only
// sets the starting state and returns without reading the operand, so a row's value is added by
// the calls after it.
bool initialising(const ExprNode* node) { return (node->flags & EXPR_EVALUATED) == 0; }

// The old value is released through the node's own descriptor, so the node's type must still be
// the one the value was stored with. EXPR_EVALUATED is set too: NULL is a finished result here,
// not a node waiting for its first step.
void set_null(ExprNode* node) {
  node->type.descriptor->release_value(node);
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// Decides which pairs of types take_value moves through a 128-bit integer with a range check. Both
// node and operand must pass, and TYPE_BIT counts as an integer.
bool is_integer_code(int code) {
  switch (code) {
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_INTERNAL_INT16:
    case TYPE_TINYINT:
    case TYPE_BIGINT:
    case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_SMALLINT:
    case TYPE_UNSIGNED_BIGINT:
    case TYPE_BIT:
    case TYPE_UNSIGNED_INT_ALT:
      return true;
    default:
      return false;
  }
}

// Stores an exact integer in the node's integer type; false when it does not fit.
bool store_integer(ExprNode* node, __int128 v) {
  ValueSlot& out = node->value;
  // The whole slot is cleared first, so a narrow result leaves zeros in the bytes beyond it: -1 in
  // a SMALLINT fills two bytes and the other six stay 0. The slot is cleared even when the value
  // is then refused, so a caller that needs the old value must read it before the call.
  out.u64 = 0;
  // Both limits are 128-bit, so the signed and the unsigned 64-bit ranges can be compared with v
  // without wrapping.
  auto fits = [v](__int128 low, __int128 high) { return v >= low && v <= high; };
  switch (type_code_of(node)) {
    case TYPE_SMALLINT:
    case TYPE_INTERNAL_INT16:
      if (!fits(INT16_MIN, INT16_MAX)) return false;
      out.i16 = int16_t(v);
      return true;
    case TYPE_UNSIGNED_SMALLINT:
      if (!fits(0, UINT16_MAX)) return false;
      out.u16 = uint16_t(v);
      return true;
    case TYPE_TINYINT:
      if (!fits(0, UINT8_MAX)) return false;
      out.u8 = uint8_t(v);
      return true;
    case TYPE_BIT:
      if (!fits(0, 1)) return false;
      out.u8 = uint8_t(v);
      return true;
    case TYPE_BIGINT:
      if (!fits(INT64_MIN, INT64_MAX)) return false;
      out.i64 = int64_t(v);
      return true;
    case TYPE_UNSIGNED_BIGINT:
      if (!fits(0, UINT64_MAX)) return false;
      out.u64 = uint64_t(v);
      return true;
    case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_INT_ALT:
      if (!fits(0, UINT32_MAX)) return false;
      out.u32 = uint32_t(v);
      return true;
    // TYPE_INT lands here, as does any code not listed above: the value must fit 32 signed bits.
    default:
      if (!fits(INT32_MIN, INT32_MAX)) return false;
      out.i32 = int32_t(v);
      return true;
  }
}

// Makes the node hold a copy of the operand's value in the node's own type. Operands are
// normally of the node's type already (the result hooks convert them); other inline
// numbers take the numeric conversion steps and everything else the node's conversion.
void take_value(ExprNode* node, ExprNode* source) {
  if (is_null(source)) {
    node->type.descriptor->release_value(node);
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  const TypeDescriptor* nd = node->type.descriptor;
  const TypeDescriptor* sd = source->type.descriptor;
  // Decimals are tested before equal type codes, so a pair of decimals goes to op_store_decimal
  // rather than to assign: two values of that one type can still differ in precision and scale.
  if (nd->base_code() == TYPE_DECIMAL && sd->base_code() == TYPE_DECIMAL) {
    op_store_decimal(node, static_cast<const PackedDecimal*>(source->value.ptr));
  } else if (nd->type_code() == sd->type_code()) {
    nd->assign(node, source);
  } else if (is_integer_code(nd->type_code()) && is_integer_code(sd->type_code())) {
    // A value of 300 for a TINYINT node is refused here. The return skips the flag update at the
    // end, so the node keeps the state the error call left.
    if (!store_integer(node, val_exact_int_of(source))) {
      type_raise_out_of_range(node);
      return;
    }
  } else if (ValueSlot out{}; nd->has_class(TYPE_CLASS_INLINE) && sd->has_class(TYPE_CLASS_INLINE) &&
                              num_convert_step(sd->type_code(), nd->type_code(), &source->value, &out) >= 0) {
    // The step has three answers: below 0 there is no step for this pair and the condition above
    // has already sent it to convert, 0 is raised as out of range, and above 0 means out holds the
    // converted value.
    if (num_convert_step(sd->type_code(), nd->type_code(), &source->value, &out) == 0) {
      type_raise_out_of_range(node);
      return;
    }
    node->value = out;
  } else {
    nd->convert(node, source);
    // A conversion may leave the node NULL. Returning here keeps that NULL, which the last line of
    // the function would otherwise clear.
    if (is_null(node)) {
      node->flags |= EXPR_EVALUATED;
      return;
    }
  }
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// Both slots are read with the node's descriptor, so a and b must already be stored in the node's
// type. NULL is not looked at here: callers test for it first, as the slot of a NULL has no value
// to compare.
int compare_values(const ExprNode* node, const ExprNode* a, const ExprNode* b) {
  return node->type.descriptor->compare(&a->value, &b->value);
}

// The node becomes NULL and error 389 shows the exact sum that did not fit.
void raise_sum_overflow(ExprNode* node, __int128 v) {
  // The largest 128-bit magnitude has 39 decimal digits, so 48 characters leave room for the sign
  // and the terminator.
  char text[48];
  const bool negative = v < 0;
  // The negation is done on the unsigned value, because the lowest __int128 has no positive
  // counterpart in the signed type and negating it there would overflow.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  char digits[48];
  int n = 0;
  // Digits come out lowest first, 120 as 0, 2, 1, and are copied in reverse below. The loop body
  // runs at least once, so zero still gives one digit.
  do {
    digits[n++] = char('0' + int(m % 10));
    m /= 10;
  } while (m != 0);
  int k = 0;
  if (negative) text[k++] = '-';
  while (n > 0) text[k++] = digits[--n];
  text[k] = '\0';
  set_null(node);
  err_raise1(ERR_VALUE_OUT_OF_RANGE, text);
}

// A type parameter without a precision falls back to op_decimal_precision, so callers get a usable
// digit count for a decimal whose type does not state one.
int node_precision(const ExprNode* n) {
  int p = type_param_precision(n->type.param);
  return p > 0 ? p : op_decimal_precision();
}

const PackedDecimal* dec_of(const ExprNode* n) { return static_cast<const PackedDecimal*>(n->value.ptr); }

// Being NULL is not enough: the node must also be a constant or the constant marker. An operand
// that is merely NULL at the moment still takes part in choosing the result type.
bool is_null_constant(const ExprNode* n) {
  return (n->flags & EXPR_NULL) != 0 && ((n->flags & EXPR_CONSTANT) != 0 || expr_is_constant_marker(n));
}

// The same parameter word that type_param_precision unpacks for decimals is read here as a plain
// length, so this fits only operands whose type stores a length in it.
uint16_t length_of(const ExprNode* n) { return n->type.param; }

}  // namespace

// ---- Accumulators ----------------------------------------------------------------------------

void bif_count_step(ExprNode* node) {
  // A count starts at 0 and not at NULL, unlike the sums, MAX and MIN below: with no further step
  // the answer is 0. Clearing all 64 bits serves both widths of counter used below.
  if (initialising(node)) {
    node->type.descriptor->release_value(node);
    node->value.u64 = 0;
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CHANGED;
    return;
  }
  if (type_code_of(node) == TYPE_BIGINT || type_code_of(node) == TYPE_UNSIGNED_BIGINT) {
    node->value.i64 += 1;
  } else {
    node->value.u32 += 1;
  }
  node->flags |= EXPR_CHANGED;
}

namespace {
// Stores an exact sum in the node's integer type; false when the type cannot hold it.
bool store_sum(ExprNode* node, __int128 v) { return store_integer(node, v); }
}  // namespace

// The sum is NULL until the first operand that is not NULL, which is stored as it is; later ones
// are added. The values NULL, 5, NULL, 7 take the node through NULL, 5, 5, 12, and a group of
// NULLs alone stays NULL.
void bif_sum_int32_step(ExprNode* node) {
  if (initialising(node)) {
    node->flags |= EXPR_EVALUATED | EXPR_NULL;
    return;
  }
  ExprNode* op = operand(node, 0);
  if (is_null(op)) return;
  // Sums are exact (128 bits hold any sum of two 64-bit values) and checked against the
  // node's own type, whatever width it has.
  const __int128 x = val_exact_int_of(op);
  if (is_null(node)) {
    // Even the first value is checked, as the operand may be wider than the node: 3000000000 does
    // not fit an INT sum.
    if (!store_sum(node, x)) return raise_sum_overflow(node, x);
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_CHANGED;
    return;
  }
  // Adding zero leaves the sum as it is, so EXPR_CHANGED is not set for it. The first value is
  // handled above, so a lone 0 still turns NULL into 0.
  if (x == 0) return;
  // The current sum must be read before store_sum, which clears the slot first. With an INT node
  // at 2147483647 and x of 1, the sum 2147483648 is refused, and the error shows that exact number
  // because it was formed in 128 bits.
  const __int128 current = val_exact_int_of(node);
  const __int128 sum = current + x;
  if (!store_sum(node, sum)) return raise_sum_overflow(node, sum);
  node->flags |= EXPR_CHANGED;
}

void bif_sum_double_step(ExprNode* node) {
  if (initialising(node)) {
    node->flags |= EXPR_EVALUATED | EXPR_NULL;
    return;
  }
  ExprNode* op = operand(node, 0);
  if (is_null(op)) return;
  // The operand may be a 4-byte REAL or an 8-byte double, and reading the wrong slot member would
  // give a meaningless number. The running sum itself is kept in f64.
  const double x = type_code_of(op) == TYPE_REAL ? double(op->value.f32) : op->value.f64;
  if (is_null(node)) {
    node->value.f64 = x;
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_CHANGED;
    return;
  }
  if (x == 0.0) return;
  node->value.f64 += x;
  node->flags |= EXPR_CHANGED;
}

void bif_sum_decimal_step(ExprNode* node) {
  if (initialising(node)) {
    node->flags |= EXPR_EVALUATED | EXPR_NULL;
    return;
  }
  ExprNode* op = operand(node, 0);
  if (is_null(op)) return;
  const int precision = node_precision(node);
  // A missing decimal buffer is treated like NULL. The node is given a decimal zero of its own
  // first, so the first value passes through the same addition and digit check as the later ones.
  if (is_null(node) || node->value.ptr == nullptr) {
    DecBuffer zero;
    dec_from_int32(0, zero.get(), precision);
    op_store_decimal(node, zero.get());
    // If storing the zero left the node NULL and without a buffer, there is nothing to add to.
    if (is_null(node) && node->value.ptr == nullptr) return;
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_CHANGED;
  }
  const PackedDecimal* x = dec_of(op);
  // This test comes after the zero was stored, so a group holding only zeros answers 0 and not
  // NULL.
  if (dec_is_zero(x)) return;
  // The sum is built in a buffer of its own, so the node's value stays whole until the result has
  // been checked.
  DecBuffer sum;
  dec_add(sum.get(), dec_of(node), x, precision);
  // The addition keeps only the precision's base-100 digits, cutting low digits of a sum
  // that outgrew them; a sum with more integer digits than the type holds is an error,
  // as for integer sums, rather than a quietly shortened value.
  if (!dec_is_invalid(sum.get()) &&
      dec_integer_digits(sum.get(), nullptr) > precision - type_param_scale(node->type.param)) {
    // For precision 5 and scale 2, three integer digits are allowed: 999.99 + 0.01 gives 1000.00,
    // which has four and is raised. The buffer has two characters for each base-100 digit and
    // eight to spare; if the text cannot be made, the error carries an empty one.
    char text[DEC_MAX_DIGITS * 2 + 8];
    if (dec_to_text(sum.get(), text, sizeof text - 1) == 0) text[0] = '\0';
    set_null(node);
    err_raise1(ERR_VALUE_OUT_OF_RANGE, text);
    return;
  }
  op_store_decimal(node, sum.get());  // an overflowing sum is NULL with error 389
  node->flags |= EXPR_CHANGED;
}

void bif_max_step(ExprNode* node) {
  if (initialising(node)) {
    node->flags |= EXPR_EVALUATED | EXPR_NULL;
    return;
  }
  ExprNode* op = operand(node, 0);
  if (is_null(op)) return;
  // The NULL test comes first, so the first value is taken without a comparison against an empty
  // slot. An equal value does not replace the current one: for 3, NULL, 7, 7 the node and
  // EXPR_CHANGED are touched only at 3 and at the first 7.
  if (is_null(node) || compare_values(node, node, op) == TYPE_CMP_LESS) {
    take_value(node, op);
    node->flags |= EXPR_CHANGED;
  }
}

void bif_min_step(ExprNode* node) {
  if (initialising(node)) {
    node->flags |= EXPR_EVALUATED | EXPR_NULL;
    return;
  }
  ExprNode* op = operand(node, 0);
  if (is_null(op)) return;
  // The mirror of bif_max_step: only a strictly smaller value replaces the current one.
  if (is_null(node) || compare_values(node, node, op) == TYPE_CMP_GREATER) {
    take_value(node, op);
    node->flags |= EXPR_CHANGED;
  }
}

void bif_list_step(ExprNode* node) {
  if (initialising(node)) {
    // A list starts as an empty buffer and not as NULL, so a group that adds nothing yields an
    // empty value.
    val_take_buffer(node, vbuf_new_empty(node));
    node->flags |= EXPR_EVALUATED | EXPR_CHANGED;
    return;
  }
  ExprNode* value = operand(node, 0);
  // NULL and empty values are passed over before the separator is considered, so they leave no
  // doubled separators: a, empty, b with a comma gives "a,b".
  if (is_null(value) || val_buffer(value) == nullptr || val_buffer(value)->length == 0) return;
  if (is_null(node) || val_buffer(node) == nullptr) {
    val_take_buffer(node, vbuf_new_empty(node));
    if (is_null(node)) return;
  }
  // Appending in place when the node holds the only reference keeps a long list linear.
  if (val_buffer(node)->length > 0 && node->operand_count > 1) {
    // The separator is fetched only when the list already has text, so none comes before the first
    // value. A NULL separator joins the values directly.
    ExprNode* separator = operand(node, 1);
    if (!is_null(separator)) val_append_value(node, separator);
  }
  val_append_value(node, value);
  node->flags |= EXPR_CHANGED;
}

// ---- Value choice -----------------------------------------------------------------------------

void bif_coalesce(ExprNode* node) {
  // Operands are fetched in order and the loop ends at the first that is not NULL, so the ones
  // after it are not fetched here.
  for (uint32_t i = 0; i < node->operand_count; ++i) {
    ExprNode* op = operand(node, i);
    if (!is_null(op)) {
      take_value(node, op);
      return;
    }
  }
  set_null(node);
}

void bif_nullif(ExprNode* node) {
  ExprNode* a = operand(node, 0);
  if (is_null(a)) return set_null(node);
  ExprNode* b = operand(node, 1);
  // The comparison uses the first operand's descriptor and not the node's, so the second must be
  // stored in the first one's type. A NULL second operand equals nothing, and the first is
  // returned.
  if (!is_null(b) && a->type.descriptor->compare(&a->value, &b->value) == TYPE_CMP_EQUAL)
    return set_null(node);
  take_value(node, a);
}

namespace {
void choose_extreme(ExprNode* node, int wanted) {
  // NULL operands are passed over, and the result is NULL only when all are. For NULL, 4, 9, 9 and
  // TYPE_CMP_GREATER the choice moves from NULL to 4 to the first 9; a tie keeps the earlier
  // operand. Operand 0 is read before the loop, so the node needs at least one.
  ExprNode* chosen = operand(node, 0);
  for (uint32_t i = 1; i < node->operand_count; ++i) {
    ExprNode* op = operand(node, i);
    if (is_null(chosen)) {
      chosen = op;
      continue;
    }
    if (is_null(op)) continue;
    if (compare_values(node, op, chosen) == wanted) chosen = op;
  }
  if (chosen == nullptr || is_null(chosen)) return set_null(node);
  take_value(node, chosen);
}

// Takes operand i (NULL when missing or NULL).
void take_operand_or_null(ExprNode* node, uint32_t i) {
  if (i >= node->operand_count) return set_null(node);
  ExprNode* op = operand(node, i);
  if (is_null(op)) return set_null(node);
  take_value(node, op);
  node->flags &= ~EXPR_NULL;
}
}  // namespace

void bif_greatest(ExprNode* node) { choose_extreme(node, TYPE_CMP_GREATER); }
void bif_least(ExprNode* node) { choose_extreme(node, TYPE_CMP_LESS); }

// A NULL condition makes the result NULL. Operand 1 is taken for true and operand 2 for false, and
// a missing operand 2 gives NULL.
void bif_if_value(ExprNode* node) {
  ExprNode* c = operand(node, 0);
  if (is_null(c)) return set_null(node);
  take_operand_or_null(node, val_truth_of(c) ? 1 : 2);
}

// Differs from bif_if_value only for a NULL condition, which counts as false here and takes
// operand 2.
void bif_if_value_reversed(ExprNode* node) {
  ExprNode* c = operand(node, 0);
  take_operand_or_null(node, (!is_null(c) && val_truth_of(c)) ? 1 : 2);
}

void bif_argn(ExprNode* node) {
  ExprNode* n_op = operand(node, 0);
  if (is_null(n_op)) return set_null(node);
  const int64_t n = val_int_of(n_op);
  // Operand 0 is the index itself, so with four operands the valid indexes are 1 to 3 and anything
  // else gives NULL. The test is made in 64 bits before the cast below: 4294967297 would otherwise
  // be cut down to 1 and pick an operand.
  if (n <= 0 || n >= int64_t(node->operand_count)) return set_null(node);
  take_operand_or_null(node, uint32_t(n));
}

void bif_last_of(ExprNode* node) {
  ExprNode* last = nullptr;
  // Each operand is fetched through operand in order, although only the last is kept. Going
  // straight to the last would skip that call for the others.
  for (uint32_t i = 0; i < node->operand_count; ++i) last = operand(node, i);
  if (last == nullptr || is_null(last)) return set_null(node);
  take_value(node, last);
}

namespace {
// The operand chosen by a condition's result, fetched only now (the node is a leaf: the
// other operand is never evaluated).
void take_chosen(ExprNode* node, uint32_t i) {
  if (i >= node->operand_count) return set_null(node);
  ExprNode* op = operand(node, i);
  if (is_null(op)) return set_null(node);
  take_value(node, op);
}

// Neither a truth value nor unknown: the node stays NULL.
constexpr int kNoCondition = 2;

int evaluate_condition(ExprNode* node) {
  auto* condition = static_cast<ExprCondition*>(node->plan_object);
  // A node built without its condition has nothing to decide by: no operand is chosen.
  if (condition == nullptr) return kNoCondition;
  const int result = condition->evaluate_counted();
  // A third operand is not one of the choices, as bif_eval_if and bif_eval_case take only operand
  // 0 or 1. Its raw pointer is tested, so the check itself does not fetch it.
  if (node->operand_count > 2 && expr_pair(node, 2)->operand != nullptr) expr_thread_carrier(node);
  return result;
}
}  // namespace

void bif_ifnull(ExprNode* node) {
  ExprNode* first = operand(node, 0);
  // With two operands the result is the first, or the second when the first is NULL. With three
  // the first is only tested: NULL picks operand 1, anything else operand 2.
  if (is_null(first)) return take_chosen(node, 1);
  if (node->operand_count > 2) return take_chosen(node, 2);
  take_value(node, first);
}

void bif_eval_if(ExprNode* node) {
  switch (evaluate_condition(node)) {
    case PRED_TRUE:
      return take_chosen(node, 0);
    case PRED_FALSE:
      return take_chosen(node, 1);
    default:
      // An unknown condition gives NULL here, whereas bif_eval_case sends it to operand 1 together
      // with false.
      return set_null(node);
  }
}

void bif_eval_case(ExprNode* node) {
  // The node is made NULL before the condition is evaluated, so the default branch can simply
  // return.
  set_null(node);
  switch (evaluate_condition(node)) {
    case PRED_TRUE:
      return take_chosen(node, 0);
    case PRED_FALSE:
    case PRED_UNKNOWN:
      return take_chosen(node, 1);
    default:
      return;
  }
}

// ---- Values of the row ---------------------------------------------------------------------------

void bif_eval_pass_through(ExprNode* node) {
  // The marker is set before the operand is fetched and converted, and it is not put back
  // afterwards.
  g_expr_marker2 = AGG_PASS_THROUGH_MARKER;
  ExprNode* op = operand(node, 0);
  node->type.descriptor->convert(node, op);
  // Only EXPR_EVALUATED is added: whether the result is NULL is left as the conversion set it.
  node->flags |= EXPR_EVALUATED;
}

void bif_eval_pass_through_alt(ExprNode* node) {
  g_expr_marker2 = AGG_PASS_THROUGH_ALT_MARKER;
  ExprNode* op = operand(node, 0);
  node->type.descriptor->convert(node, op);
  node->flags |= EXPR_EVALUATED;
}

void bif_eval_row_hash(ExprNode* node) {
  uint32_t h = ROW_HASH_SEED;
  // Operands are folded from last to first, so for two of them the hash is (seed * 5 + hash of
  // operand 1) * 5 + hash of operand 0, modulo 2^32. The order is part of the result: swapping
  // operands generally changes it. NULL operands all add the same fixed number, so rows with NULLs
  // in the same places still hash alike.
  for (uint32_t i = node->operand_count; i-- > 0;) {
    ExprNode* op = operand(node, i);
    h = h * 5u + (is_null(op) ? ROW_HASH_NULL : op->type.descriptor->hash(op));
  }
  node->value.u64 = 0;
  node->value.u32 = h;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// Value and flags are left untouched, so whatever the node already holds stands as its result.
void bif_eval_nothing(ExprNode*) {}

// ---- Values from plan objects and the database ----------------------------------------------

namespace {
// The same plan_object field holds an ExprCondition for the condition nodes above. The cast is
// unchecked, so this may be used only from routines whose nodes carry a PlanIterator.
PlanIterator* plan_of(const ExprNode* node) { return static_cast<PlanIterator*>(node->plan_object); }
}  // namespace

void bif_eval_plan_value(ExprNode* node) {
  // The node is NULL unless the plan fills it: a plan that produces no row must not leave
  // the value of the previous outer row behind.
  set_null(node);
  PlanIterator* plan = plan_of(node);
  if (plan == nullptr) return;
  plan->value(node);
  // Set again after the plan has written to the node, so the node counts as evaluated whatever
  // flags the plan left.
  node->flags |= EXPR_EVALUATED;
}

void bif_eval_plan_counter(ExprNode* node) {
  PlanIterator* plan = plan_of(node);
  if (plan == nullptr) return set_null(node);
  // The counter is moved one towards zero: 5 becomes 4 and -5 becomes -4. Zero goes with the
  // positive side and becomes -1.
  const int64_t counter = plan->counter();
  // Written sign-extended to the whole slot so that 32- and 64-bit readers agree.
  node->value.i64 = counter < 0 ? counter + 1 : counter - 1;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

void bif_eval_row_position(ExprNode* node) {
  PlanIterator* plan = plan_of(node);
  uint32_t page = 0;
  // Starting from PLAN_NO_ROW_SLOT makes a node without a plan take the same NULL path as a scan
  // that is on no row.
  uint8_t slot = PLAN_NO_ROW_SLOT;
  if (plan != nullptr) plan->current_row_position(&page, &slot);
  // A scan on no row (before the first, after the last, or a null-extended outer-join
  // side) has no row position: NULL, not a position that names no row.
  if (slot == PLAN_NO_ROW_SLOT) return set_null(node);
  // The position is packed into one slot: the page number in bytes 0 to 3, the row's slot in byte
  // 4. Clearing first keeps bytes 5 to 7 at zero, so equal positions are equal as whole 64-bit
  // values.
  node->value.u64 = 0;
  std::memcpy(node->value.bytes, &page, sizeof page);
  node->value.bytes[4] = slot;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

void bif_eval_db_field(ExprNode* node) {
  const Database* db = db_current();
  if (db == nullptr) return set_null(node);
  node->value.u64 = db_field_node_value(db);
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// Nodes are recognised by the address of their evaluation routine, so giving a node another
// routine also changes these answers. A counter node counts as a plan value too.
bool expr_is_plan_value(const ExprNode* node) {
  return node->routine == bif_eval_plan_value || node->routine == bif_eval_plan_counter;
}
bool expr_is_plan_counter(const ExprNode* node) { return node->routine == bif_eval_plan_counter; }
bool expr_is_row_position(const ExprNode* node) { return node->routine == bif_eval_row_position; }
bool expr_is_db_field_node(const ExprNode* node) { return node->routine == bif_eval_db_field; }

// ---- Result types ----------------------------------------------------------------------------------

void type_widest_operand(ExprNode* node, uint32_t first) {
  if (first >= node->operand_count) return;
  // The first operand is the starting choice even when it is a NULL constant; later NULL constants
  // are passed over. Only a strictly larger stored size wins, so the earliest of equals gives the
  // type.
  const ExprNode* widest = expr_pair(node, first)->operand;
  for (uint32_t i = first + 1; i < node->operand_count; ++i) {
    const ExprNode* op = expr_pair(node, i)->operand;
    if (is_null_constant(op)) continue;
    if (op->type.descriptor->max_stored_size(op->type.param) >
        widest->type.descriptor->max_stored_size(widest->type.param))
      widest = op;
  }
  // Descriptor and parameter are copied together, as the parameter has meaning only for its own
  // type.
  node->type = widest->type;
}

void type_decimal_common_params(ExprNode* node, uint32_t first, uint32_t end, bool skip_null_constants) {
  end = std::min(end, node->operand_count);
  if (first >= end) return;
  uint32_t i = first;
  if (skip_null_constants)
    while (i + 1 < end && is_null_constant(expr_pair(node, i)->operand)) ++i;
  const ExprNode* start = expr_pair(node, i)->operand;
  int scale = type_param_scale(start->type.param);
  // Integer digits and scale are maximised separately, so that no operand loses digits on either
  // side. Precision 10 with scale 2 and precision 6 with scale 4 have 8 and 2 integer digits,
  // which gives precision 12 and scale 4.
  int integer_digits = std::max(0, type_param_precision(start->type.param) - scale);
  for (++i; i < end; ++i) {
    const ExprNode* op = expr_pair(node, i)->operand;
    if (skip_null_constants && is_null_constant(op)) continue;
    int s = type_param_scale(op->type.param);
    scale = std::max(scale, s);
    integer_digits = std::max(integer_digits, std::max(0, type_param_precision(op->type.param) - s));
  }
  int precision = integer_digits + scale;
  // When the limit is passed, the scale is kept as far as it fits, so it is the integer digits
  // that give way.
  if (precision > AGG_DECIMAL_PRECISION_LIMIT) {
    precision = AGG_DECIMAL_PRECISION_LIMIT;
    scale = std::min(scale, precision);
  }
  uint16_t param = type_param_decimal(precision, scale);
  // A value stored under the old precision and scale must not stay behind once they change, so it
  // is released first. An unchanged parameter leaves the node's value alone.
  if (param != node->type.param) {
    if (node->type.descriptor != nullptr) node->type.descriptor->release_value(node);
    node->type.param = param;
  }
}

ExprNode* hook_sum_decimal_precision(void*, ExprNode* node) {
  const ExprNode* op = expr_pair(node, 0)->operand;
  // The sum gets more digits than its operand because adding many rows needs more integer places.
  // The scale stays the node's own, whereas bif_build_avg_decimal takes the operand's.
  int precision = std::min(AGG_DECIMAL_PRECISION_LIMIT, type_param_precision(op->type.param) + AGG_SUM_EXTRA_DIGITS);
  node->type.param = type_param_decimal(precision, type_param_scale(node->type.param));
  return node;
}

ExprNode* hook_list_type(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL;
  node->type.param = length_of(expr_pair(node, 0)->operand);
  return node;
}

ExprNode* hook_widest_operand(void*, ExprNode* node) {
  type_widest_operand(node, 0);
  return node;
}

ExprNode* hook_decimal_params_all(void*, ExprNode* node) {
  type_decimal_common_params(node, 0, node->operand_count, false);
  return node;
}

ExprNode* hook_type_of_first(void*, ExprNode* node) {
  node->type = expr_pair(node, 0)->operand->type;
  return node;
}

ExprNode* hook_type_of_last(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF;
  if (node->operand_count > 0) node->type = expr_pair(node, node->operand_count - 1)->operand->type;
  return node;
}

ExprNode* hook_concat_length(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < node->operand_count; ++i) sum += length_of(expr_pair(node, i)->operand);
  // The lengths are added in 32 bits, because 40000 + 30000 would wrap to 4464 in the 16-bit
  // parameter. A sum above 32766 keeps the node's type and gets 32767; 20000 + 10000 gives a
  // BINARY or VARCHAR of 30000.
  if (sum > 32766) {
    node->type.param = 32767;
    return node;
  }
  // The code has to be read before the descriptor is replaced, as it decides between the binary
  // and the character type.
  int code = type_code_of(node);
  node->type.descriptor =
      type_descriptor_for(code == TYPE_LONG_BINARY || code == TYPE_BINARY_ALT ? TYPE_BINARY : TYPE_VARCHAR);
  node->type.param = uint16_t(sum);
  return node;
}

ExprNode* hook_max_length(void*, ExprNode* node) {
  uint32_t most = 0;
  for (uint32_t i = 0; i < node->operand_count; ++i)
    most = std::max<uint32_t>(most, length_of(expr_pair(node, i)->operand));
  node->type.param = uint16_t(std::min<uint32_t>(most, 32767));
  return node;
}

ExprNode* hook_not_constant(void*, ExprNode* node) {
  node->flags &= ~EXPR_CONSTANT;
  return node;
}

ExprNode* hook_length_16_leaf(void*, ExprNode* node) {
  node->type.param = 16;
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF;
  return node;
}

ExprNode* hook_param_of_second(void*, ExprNode* node) {
  if (node->operand_count > 1) node->type.param = expr_pair(node, 1)->operand->type.param;
  return node;
}

ExprNode* hook_default_second_operand(void*, ExprNode* node) {
  if (node->operand_count != 1) return node;
  // Every node block has room for two pairs, so the second operand needs no new block.
  ExprBuilder* b = op_resolving_builder() != nullptr ? op_resolving_builder() : &g_default_expr_builder;
  ExprNode* text = b->new_string_literal(AGG_DEFAULT_SECOND_OPERAND);
  // On failure the node still has one operand. The count is raised only after the second pair has
  // been filled, so it does not cover an unset pair.
  if (text == nullptr || text == b->error_result()) return nullptr;
  *expr_pair(node, 1) = ExprOperandPair{EXPR_NO_VALUE_LINK, text};
  node->operand_count = 2;
  return node;
}

// ---- AVG ----------------------------------------------------------------------------------------

namespace {
// A builder reports failure either as a null pointer or as its error node, and both have to be
// tested.
bool build_failed(ExprBuilder* b, const ExprNode* n) { return n == nullptr || n == b->error_result(); }
}  // namespace

// Serves as the table from which bif_build_avg builds its COUNT node. The SIG_END entry closes the
// list, as in the table below.
const SignatureEntry g_sig_count[] = {
    SignatureEntry{0, 0, 0, 0, TYPE_INT, bif_count_step, hook_identity},
    SignatureEntry{0, 0, 0, SIG_END, 0, nullptr, nullptr},
};

// AVG has no step of its own: each entry accumulates a sum, and its hook then replaces the sum
// node by a division of that sum by a count. For 4 and 8 that is 12 / 2 = 6.
const SignatureEntry g_sig_avg[] = {
    SignatureEntry{TYPE_DOUBLE, 0, 0, 0, TYPE_DOUBLE, bif_sum_double_step, bif_build_avg},
    SignatureEntry{TYPE_DECIMAL, 0, 0, 0, TYPE_DECIMAL, bif_sum_decimal_step, bif_build_avg_decimal},
    SignatureEntry{0, 0, 0, SIG_END, 0, nullptr, nullptr},
};

ExprNode* bif_build_avg(void*, ExprNode* sum) {
  ExprBuilder* b = op_resolving_builder() != nullptr ? op_resolving_builder() : &g_default_expr_builder;
  ExprNode* value = expr_pair(sum, 0)->operand;
  // The operand and the DISTINCT flag are read before the sum is finished, because finish_and_fold
  // answers with a node that need not be the one passed in.
  const bool distinct = (sum->flags & EXPR_DISTINCT) != 0;
  ExprNode* total = b->finish_and_fold(sum, true);
  if (build_failed(b, total)) return total;
  // COUNT counts the rows SUM adds: the same operand, after the same DISTINCT.
  ExprNode* count = b->build_operator(&value, 1, g_sig_count, true, distinct);
  // The failed result is handed on unchanged, so the caller sees the same null or error node the
  // builder gave.
  if (build_failed(b, count)) return count;
  ExprNode* quotient[2] = {total, count};
  return b->build_operator(quotient, 2, g_op_divide.table, false, false);
}

ExprNode* bif_build_avg_decimal(void* statement, ExprNode* sum) {
  const ExprNode* op = expr_pair(sum, 0)->operand;
  const int precision =
      std::min(AGG_DECIMAL_PRECISION_LIMIT, type_param_precision(op->type.param) + AGG_SUM_EXTRA_DIGITS);
  // The parameter must be set before bif_build_avg is called, since that finishes the sum node and
  // builds the division on top of it.
  sum->type.param = type_param_decimal(precision, type_param_scale(op->type.param));
  return bif_build_avg(statement, sum);
}

// ---- Common types of choice functions -------------------------------------------------------------

namespace {

// Converts operands [first, n) to the common type of all of them (NULL constants count
// too: they take the type like any operand). Null when a conversion failed.
ExprNode* common_type_from(ExprNode* node, uint32_t first) {
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF;
  if (first >= node->operand_count) return node;
  int common = 0;
  for (uint32_t i = first; i < node->operand_count; ++i)
    common = type_common_type(common, op_base_code(expr_pair(node, i)->operand));
  // No operand contributed a type, so the node keeps the one it has and nothing is converted.
  if (common == 0) return node;
  ExprBuilder* b = op_resolving_builder() != nullptr ? op_resolving_builder() : &g_default_expr_builder;
  // Conversion needs a second pass, because the common type is known only once the last operand
  // has been seen. When one conversion fails, operands before it have already been replaced, so
  // the node must not be used further.
  for (uint32_t i = first; i < node->operand_count; ++i) {
    ExprOperandPair* pair = expr_pair(node, i);
    if (op_type_code(pair->operand) == common) continue;
    ExprNode* converted = b->convert_to_type(pair->operand, common, true, 0);
    if (converted == nullptr || converted == b->error_result()) return nullptr;
    pair->operand = converted;
  }
  // The type starts with parameter 0; the real length or precision is then taken from the
  // operands, which must be converted by now for their parameters to belong to the common type.
  val_init_type(&node->type, common, 0);
  if (type_descriptor_for(common)->base_code() == TYPE_DECIMAL)
    type_decimal_common_params(node, first, node->operand_count, true);
  else
    type_widest_operand(node, first);
  return node;
}

}  // namespace

ExprNode* hook_common_type_all(void*, ExprNode* node) { return common_type_from(node, 0); }

// Operand 0 is left out of the common type and is not converted, as suits a function that only
// tests it.
ExprNode* hook_common_type_from_second(void*, ExprNode* node) { return common_type_from(node, 1); }

ExprNode* hook_ifnull_type(void*, ExprNode* node) {
  // With a third operand the first is only tested for NULL: the result is one of the others.
  return common_type_from(node, node->operand_count > 2 ? 1 : 0);
}

ExprNode* hook_second_like_first(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF;
  ExprNode* first = expr_pair(node, 0)->operand;
  // The first operand alone fixes the result type; the second is brought to it and has no say,
  // unlike in common_type_from. A first operand without a base type leaves the second unconverted.
  node->type = first->type;
  if (node->operand_count < 2) return node;
  ExprOperandPair* pair = expr_pair(node, 1);
  int base = op_base_code(first);
  if (base == 0 || op_type_code(pair->operand) == base) return node;
  ExprBuilder* b = op_resolving_builder() != nullptr ? op_resolving_builder() : &g_default_expr_builder;
  ExprNode* converted = b->convert_to_type(pair->operand, base, true, 0);
  if (converted == nullptr || converted == b->error_result()) return nullptr;
  pair->operand = converted;
  return node;
}
