// Numeric built-in functions. See numeric_functions.h.
#include "values/numeric_functions.h"

#include <cerrno>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/connection_services.h"
#include "runtime/request_log_services.h"
#include "values/operator_environment.h"
#include "values/expr_node.h"
#include "values/packed_decimal.h"

namespace {

ExprNode* num_operand(ExprNode* node, uint32_t i) { return expr_pair(node, i)->operand; }

const PackedDecimal* decimal_of(const ExprNode* n) {
  return static_cast<const PackedDecimal*>(n->value.ptr);
}

// Stores a decimal result in the node's writable value (digit count + 2 bytes).
void store_decimal(ExprNode* node, const PackedDecimal* v) {
  auto* out = static_cast<PackedDecimal*>(node->type.descriptor->writable_value(node));
  std::memcpy(out, v, dec_size(v));
}

void num_set_null(ExprNode* node) { node->flags |= EXPR_NULL; }
// Clears EXPR_NULL because a node evaluated again may still carry it from an earlier NULL result.
void set_double(ExprNode* node, double v) {
  node->value.f64 = v;
  node->flags &= ~EXPR_NULL;
}

// Runs a function of the mathematical library with its error indicators cleared; a domain
// or range error (errno or a floating-point exception) leaves the node NULL without an
// error, anything else is the node's value.
template <class F>
void math_result(ExprNode* node, F f) {
  // Both indicators are sticky, so leftovers from earlier arithmetic would turn a good result into
  // NULL. LOG(0) raises a divide-by-zero and SQRT(-1) a domain error, and both end as NULL.
  errno = 0;
  std::feclearexcept(FE_ALL_EXCEPT);
  double r = f();
  bool failed = errno == EDOM || errno == ERANGE ||
                std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW) != 0 || std::isnan(r) ||
                std::isinf(r);
  errno = 0;
  std::feclearexcept(FE_ALL_EXCEPT);
  if (failed) {
    num_set_null(node);
  } else {
    set_double(node, r);
  }
}

// Operands must already be doubles, since the field is read without a conversion or a NULL test.
double arg(ExprNode* node, uint32_t i) { return num_operand(node, i)->value.f64; }

template <double (*F)(double)>
void math1(ExprNode* node) {
  double x = arg(node, 0);
  math_result(node, [x] { return F(x); });
}

// std::acos and its kind are overloaded; these wrappers give math1 one function of exactly the
// type double(double) for each template argument.
double lib_acos(double x) { return std::acos(x); }
double lib_asin(double x) { return std::asin(x); }
double lib_atan(double x) { return std::atan(x); }
double lib_cos(double x) { return std::cos(x); }
double lib_exp(double x) { return std::exp(x); }
double lib_log(double x) { return std::log(x); }
double lib_log10(double x) { return std::log10(x); }
double lib_sin(double x) { return std::sin(x); }
double lib_sqrt(double x) { return std::sqrt(x); }
double lib_tan(double x) { return std::tan(x); }
double lib_ceil(double x) { return std::ceil(x); }
double lib_floor(double x) { return std::floor(x); }

// The factor between radians and degrees is applied in two steps (180, then 1/pi), so that
// DEGREES(PI()) is exactly 180 and RADIANS(180) exactly pi.
constexpr double kPi = 3.141592653589793;
constexpr double kDegreesFirst = 180.0;
constexpr double kDegreesSecond = 1.0 / kPi;
constexpr double kRadiansFirst = kPi;
constexpr double kRadiansSecond = 1.0 / 180.0;

// Fallback generator state, one per thread, so draws outside a connection need no lock. rand_next
// unmasks it, so the initial 0 stands for the seed RAND_STATE_MASK.
thread_local int32_t t_rand_state_outside_connection = 0;

// Returns a pointer so that seeding and drawing change the state in place. The connection's state
// comes first; the thread's serves when there is no task, no connection or no state from it.
int32_t* current_rand_state() {
  TaskContext* task = thr_current_task();
  if (task != nullptr && task->connection != nullptr) {
    int32_t* state = conn_random_state(task->connection);
    if (state != nullptr) return state;
  }
  return &t_rand_state_outside_connection;
}

// The order matters: bif_not_supported_1 to bif_not_supported_7 select these by position, counting
// from 1.
const char* const kNotSupportedNames[7] = {"DIGITS", "GRAPHIC", "VARGRAPHIC", "DBCLOB",
                                           "BLOB", "CLOB", "TRANSLATE"};

void not_supported(int which) { err_raise1(ERR_NOT_SUPPORTED, kNotSupportedNames[which - 1]); }

}  // namespace

// ---- MOD ------------------------------------------------------------------------------------

void bif_mod_int16(ExprNode* node) {
  // Widening to 32 bits makes -32768 % -1 plain arithmetic with result 0. The sign follows the
  // dividend, so MOD(-7, 3) is -1.
  int32_t a = num_operand(node, 0)->value.i16;
  int32_t b = num_operand(node, 1)->value.i16;
  if (b == 0) return num_set_null(node);
  node->value.i16 = int16_t(a % b);
  node->flags &= ~EXPR_NULL;
}

void bif_mod_int32(ExprNode* node) {
  int32_t a = num_operand(node, 0)->value.i32;
  int32_t b = num_operand(node, 1)->value.i32;
  if (b == 0) return num_set_null(node);
  // INT_MIN % -1 traps on x86; the remainder is 0.
  node->value.i32 = b == -1 ? 0 : a % b;
  node->flags &= ~EXPR_NULL;
}

// Computes a minus the whole part of a / b times b: for 7.5 and 2 the quotient 3.75 is cut to 3,
// the product is 6 and the rest 1.5. A zero or invalid divisor gives NULL.
void bif_mod_decimal(ExprNode* node) {
  const PackedDecimal* a = decimal_of(num_operand(node, 0));
  const PackedDecimal* b = decimal_of(num_operand(node, 1));
  if (dec_is_zero(b) || dec_is_invalid(b)) return num_set_null(node);
  int working = op_decimal_precision();
  DecBuffer quotient, product, rest;
  dec_divide(quotient.get(), a, b, working);
  dec_cut_to_scale(quotient.get(), working, 0, working);
  dec_multiply(product.get(), quotient.get(), b, working);
  dec_subtract(rest.get(), a, product.get(), working);
  // The steps above run at the operator precision; the rest is brought to the precision and scale
  // of the node's type, chosen by hook_mod_decimal, at the end.
  int precision = type_param_precision(node->type.param);
  int scale = type_param_scale(node->type.param);
  dec_round_to_scale(rest.get(), precision, scale, working);
  if (dec_is_invalid(rest.get())) return num_set_null(node);
  store_decimal(node, rest.get());
}

// A remainder is smaller in magnitude than the divisor, so the divisor's integer digits are
// enough, but the fraction needs the larger scale. For DECIMAL(10,4) and DECIMAL(5,2) the
// precision grows by 4 - 2 to 7, giving DECIMAL(7,4).
ExprNode* hook_mod_decimal(void*, ExprNode* node) {
  node->flags |= EXPR_KEEP_NULL;
  ExprNode* a = num_operand(node, 0);
  ExprNode* b = num_operand(node, 1);
  node->type = b->type;
  int scale_a = type_param_scale(a->type.param);
  int scale_b = type_param_scale(b->type.param);
  if (scale_a > scale_b) {
    int precision = type_param_precision(b->type.param) + (scale_a - scale_b);
    if (precision > op_decimal_precision()) precision = op_decimal_precision();
    node->type.param = type_param_decimal(precision, scale_a);
  }
  return node;
}

// ---- ABS and SIGN --------------------------------------------------------------------------

void bif_abs_int16(ExprNode* node) {
  // INT16_MIN has no positive counterpart in 16 bits and is returned unchanged, so the result can
  // be negative.
  int16_t v = num_operand(node, 0)->value.i16;
  node->value.i16 = v == INT16_MIN ? v : int16_t(v < 0 ? -v : v);
}

void bif_abs_int32(ExprNode* node) {
  int32_t v = num_operand(node, 0)->value.i32;
  node->value.i32 = v == INT32_MIN ? v : (v < 0 ? -v : v);
}

void bif_abs_real(ExprNode* node) { node->value.f32 = std::fabs(num_operand(node, 0)->value.f32); }
void bif_abs_double(ExprNode* node) { node->value.f64 = std::fabs(num_operand(node, 0)->value.f64); }

void bif_abs_decimal(ExprNode* node) {
  const PackedDecimal* v = decimal_of(num_operand(node, 0));
  if (dec_is_positive(v)) {
    store_decimal(node, v);
    return;
  }
  DecBuffer positive;
  dec_negate_copy(positive.get(), v);
  store_decimal(node, positive.get());
}

void bif_sign_double(ExprNode* node) {
  double v = num_operand(node, 0)->value.f64;
  node->value.i16 = int16_t(v > 0 ? 1 : (v < 0 ? -1 : 0));
}

void bif_sign_int32(ExprNode* node) {
  int32_t v = num_operand(node, 0)->value.i32;
  node->value.i16 = int16_t(v > 0 ? 1 : (v < 0 ? -1 : 0));
}

void bif_sign_decimal(ExprNode* node) {
  const PackedDecimal* v = decimal_of(num_operand(node, 0));
  if (dec_count(v) == 0) {
    node->value.i16 = 0;
  } else {
    node->value.i16 = int16_t(dec_is_positive(v) ? 1 : -1);
  }
}

// ---- Mathematical functions ----------------------------------------------------------------

void bif_acos(ExprNode* node) { math1<lib_acos>(node); }
void bif_asin(ExprNode* node) { math1<lib_asin>(node); }
void bif_atan(ExprNode* node) { math1<lib_atan>(node); }
void bif_cos(ExprNode* node) { math1<lib_cos>(node); }
void bif_exp(ExprNode* node) { math1<lib_exp>(node); }
void bif_log(ExprNode* node) { math1<lib_log>(node); }
void bif_log10(ExprNode* node) { math1<lib_log10>(node); }
void bif_sin(ExprNode* node) { math1<lib_sin>(node); }
void bif_sqrt(ExprNode* node) { math1<lib_sqrt>(node); }
void bif_tan(ExprNode* node) { math1<lib_tan>(node); }
void bif_ceiling(ExprNode* node) { math1<lib_ceil>(node); }
void bif_floor(ExprNode* node) { math1<lib_floor>(node); }

void bif_atan2(ExprNode* node) {
  double y = arg(node, 0);
  double x = arg(node, 1);
  // The library commonly answers atan2(0, 0) with a number and no error, so this undefined angle
  // is made NULL here. Negative zero compares equal to 0 and is covered as well.
  if (y == 0 && x == 0) return num_set_null(node);
  math_result(node, [x, y] { return std::atan2(y, x); });
}

void bif_cot(ExprNode* node) {
  double x = arg(node, 0);
  math_result(node, [x] {
    double s = std::sin(x);
    if (s == 0) {
      // math_result cleared errno before calling this, so setting it here is what makes the node
      // NULL; the returned 0.0 is discarded.
      errno = EDOM;
      return 0.0;
    }
    return std::cos(x) / s;
  });
}

void bif_power(ExprNode* node) {
  double x = arg(node, 0);
  double y = arg(node, 1);
  // POWER(0, -1) and POWER(-8, 0.5) end as NULL through the error checks, as does an overflow such
  // as POWER(10, 400).
  math_result(node, [x, y] { return std::pow(x, y); });
}

void bif_pi(ExprNode* node) { set_double(node, kPi); }

void bif_degrees(ExprNode* node) { set_double(node, arg(node, 0) * kDegreesFirst * kDegreesSecond); }

void bif_radians(ExprNode* node) { set_double(node, arg(node, 0) * kRadiansFirst * kRadiansSecond); }

// ---- RAND ----------------------------------------------------------------------------------

double rand_next(int32_t* state) {
  // Park and Miller's minimal standard generator (multiplier 16807, modulus 2^31 - 1) by
  // Schrage's method. The product 16807 x s overflows 32 bits, but s div 127773 x m takes
  // exactly that overflow back out, so the difference is computed modulo 2^32.
  int32_t s = *state ^ RAND_STATE_MASK;
  // For s = 127773, q is 1 and 16807 x s is 2147480811; subtracting 2147483647 leaves -2836, and
  // the correction below adds the modulus back to give 2147480811. Unsigned arithmetic keeps the
  // wraparound defined.
  uint32_t q = uint32_t(s / 127773);
  int32_t next = int32_t(16807u * uint32_t(s) - q * 2147483647u);
  if (next < 0) next = int32_t(uint32_t(next) + 2147483647u);
  double r = next * (1.0 / 2147483647.0);
  // Clamps the result alone; the stored state takes the unclamped step, so the sequence is not
  // affected.
  if (r < RAND_LOWEST) r = RAND_LOWEST;
  if (r > RAND_HIGHEST) r = RAND_HIGHEST;
  *state = next ^ RAND_STATE_MASK;
  return r;
}

void bif_rand(ExprNode* node) {
  int32_t* state = current_rand_state();
  // The seed replaces the stored state, so the same seed starts the same sequence, and later calls
  // without an operand continue it.
  if (node->operand_count >= 1) *state = num_operand(node, 0)->value.i32;
  set_double(node, rand_next(state));
}

// ---- Refused functions ---------------------------------------------------------------------

void bif_not_supported_1(ExprNode*) { not_supported(1); }
void bif_not_supported_2(ExprNode*) { not_supported(2); }
void bif_not_supported_3(ExprNode*) { not_supported(3); }
void bif_not_supported_4(ExprNode*) { not_supported(4); }
void bif_not_supported_5(ExprNode*) { not_supported(5); }
void bif_not_supported_6(ExprNode*) { not_supported(6); }
void bif_not_supported_7(ExprNode*) { not_supported(7); }

const char* bif_not_supported_name(int which) {
  // Unlike not_supported, this checks the range; the bound has to follow the size of the name
  // table.
  return which >= 1 && which <= 7 ? kNotSupportedNames[which - 1] : nullptr;
}
