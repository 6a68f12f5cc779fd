// Numeric built-in functions: remainders, absolute values and signs, the mathematical
// functions with their domain and range errors, pi and angle conversion, the random
// generator (against a Python model of the same generator) and the refused functions.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_harness.h"
#include "values/expr_node.h"
#include "values/numeric_functions.h"
#include "values/packed_decimal.h"
#include "values/type_codes.h"

namespace {

class NumericFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    err_clear();
  }
  void TearDown() override {
    for (ExprNode* n : nodes_) expr_free(n);
    err_clear();
  }

  ExprNode* leaf(int type_code) {
    ExprNode* n = g_default_expr_builder.new_node(0);
    val_init_type(&n->type, type_code, 0);
    n->flags = EXPR_EVALUATED | EXPR_CONSTANT;
    nodes_.push_back(n);
    return n;
  }
  ExprNode* i16(int16_t v) {
    ExprNode* n = leaf(TYPE_SMALLINT);
    n->value.i16 = v;
    return n;
  }
  ExprNode* i32(int32_t v) {
    ExprNode* n = leaf(TYPE_INT);
    n->value.i32 = v;
    return n;
  }
  ExprNode* f64(double v) {
    ExprNode* n = leaf(TYPE_DOUBLE);
    n->value.f64 = v;
    return n;
  }
  ExprNode* dec(const char* text) {
    decimals_.emplace_back();
    PackedDecimal* d = decimals_.back().get();
    EXPECT_TRUE(dec_parse(text, std::strlen(text), d, 30, nullptr)) << text;
    ExprNode* n = leaf(TYPE_DECIMAL);
    n->value.ptr = d;
    return n;
  }
  ExprNode* null_of(int type_code) {
    ExprNode* n = leaf(type_code);
    n->flags |= EXPR_NULL;
    return n;
  }

  // A function node over the operands, evaluated; its result type is `type_code`.
  ExprNode* call(ExprRoutine routine, int type_code, std::initializer_list<ExprNode*> operands) {
    ExprNode* n = g_default_expr_builder.new_node(uint32_t(operands.size()));
    uint32_t i = 0;
    for (ExprNode* o : operands) expr_pair(n, i++)->operand = o;
    val_init_type(&n->type, type_code, 0);
    n->routine = routine;
    n->flags &= ~(EXPR_EVALUATED | EXPR_CONSTANT);
    nodes_.insert(nodes_.begin(), n);  // freed before its operands
    expr_evaluate(n);
    return n;
  }
  static bool is_null(const ExprNode* n) { return (n->flags & EXPR_NULL) != 0; }

  std::vector<ExprNode*> nodes_;
  std::deque<DecBuffer> decimals_;  // stable addresses: nodes point into it
};

TEST_F(NumericFunctions, ModKeepsTheDividendsSignAndZeroDivisorIsNull) {
  struct Case {
    int32_t a, b;
    bool null;
    int32_t r;
  } cases[] = {{-7, 2, false, -1}, {7, -2, false, 1}, {7, 2, false, 1}, {-7, -2, false, -1},
               {7, 0, true, 0},    {0, 5, false, 0},  {INT32_MIN, -1, false, 0},
               {INT32_MAX, 10, false, 7}};
  for (const Case& c : cases) {
    ExprNode* n = call(bif_mod_int32, TYPE_INT, {i32(c.a), i32(c.b)});
    EXPECT_EQ(is_null(n), c.null) << c.a << " % " << c.b;
    if (!c.null) {
      EXPECT_EQ(n->value.i32, c.r) << c.a << " % " << c.b;
    }
  }
  ExprNode* s = call(bif_mod_int16, TYPE_SMALLINT, {i16(-32768), i16(-1)});
  EXPECT_EQ(s->value.i16, 0);
  EXPECT_TRUE(is_null(call(bif_mod_int16, TYPE_SMALLINT, {i16(3), i16(0)})));
  EXPECT_TRUE(is_null(call(bif_mod_int32, TYPE_INT, {null_of(TYPE_INT), i32(3)})));
}

// Decimal remainder and absolute value, against Python's decimal (remainder with the
// dividend's sign, as Decimal's % gives it).
TEST_F(NumericFunctions, DecimalModAndAbs) {
  struct Case {
    const char *a, *b, *mod;
  } cases[] = {{"7.5", "2", "1.5"}, {"-7.5", "2", "-1.5"}, {"10", "0.3", "0.1"},
               {"-0.07", "0.02", "-0.01"}, {"123456789012345678901234.5", "7", "6.5"}};
  for (const Case& c : cases) {
    ExprNode* a = dec(c.a);
    ExprNode* b = dec(c.b);
    ExprNode* n = g_default_expr_builder.new_node(2);
    expr_pair(n, 0)->operand = a;
    expr_pair(n, 1)->operand = b;
    expr_set_type(n, TYPE_DECIMAL, 30, 6, 0);
    n->routine = bif_mod_decimal;
    n->flags &= ~(EXPR_EVALUATED | EXPR_CONSTANT);
    nodes_.insert(nodes_.begin(), n);
    expr_evaluate(n);
    ASSERT_FALSE(is_null(n)) << c.a;
    char text[80];
    dec_to_text(static_cast<const PackedDecimal*>(n->value.ptr), text, sizeof text);
    DecBuffer expected;
    ASSERT_TRUE(dec_parse(c.mod, std::strlen(c.mod), expected.get(), 30));
    EXPECT_EQ(dec_compare(static_cast<const PackedDecimal*>(n->value.ptr), expected.get()), 0)
        << c.a << " mod " << c.b << " gave " << text;
  }
  ExprNode* zero = call(bif_mod_decimal, TYPE_DECIMAL, {dec("5"), dec("0")});
  EXPECT_TRUE(is_null(zero));

  ExprNode* abs = g_default_expr_builder.new_node(1);
  expr_pair(abs, 0)->operand = dec("-12.25");
  expr_set_type(abs, TYPE_DECIMAL, 30, 6, 0);
  abs->routine = bif_abs_decimal;
  abs->flags &= ~(EXPR_EVALUATED | EXPR_CONSTANT);
  nodes_.insert(nodes_.begin(), abs);
  expr_evaluate(abs);
  DecBuffer positive;
  ASSERT_TRUE(dec_parse("12.25", 5, positive.get(), 30));
  EXPECT_EQ(dec_compare(static_cast<const PackedDecimal*>(abs->value.ptr), positive.get()), 0);
}

TEST_F(NumericFunctions, AbsAndSign) {
  EXPECT_EQ(call(bif_abs_int32, TYPE_INT, {i32(-5)})->value.i32, 5);
  EXPECT_EQ(call(bif_abs_int32, TYPE_INT, {i32(INT32_MIN)})->value.i32, INT32_MIN);
  EXPECT_EQ(call(bif_abs_int16, TYPE_SMALLINT, {i16(INT16_MIN)})->value.i16, INT16_MIN);
  EXPECT_EQ(call(bif_abs_double, TYPE_DOUBLE, {f64(-2.5)})->value.f64, 2.5);

  EXPECT_EQ(call(bif_sign_int32, TYPE_SMALLINT, {i32(-9)})->value.i16, -1);
  EXPECT_EQ(call(bif_sign_int32, TYPE_SMALLINT, {i32(0)})->value.i16, 0);
  EXPECT_EQ(call(bif_sign_double, TYPE_SMALLINT, {f64(1e-300)})->value.i16, 1);
  EXPECT_EQ(call(bif_sign_decimal, TYPE_SMALLINT, {dec("0")})->value.i16, 0);
  EXPECT_EQ(call(bif_sign_decimal, TYPE_SMALLINT, {dec("-0.5")})->value.i16, -1);
  EXPECT_EQ(call(bif_sign_decimal, TYPE_SMALLINT, {dec("12.25")})->value.i16, 1);
}

TEST_F(NumericFunctions, DomainAndRangeErrorsGiveNullWithoutAnError) {
  struct Case {
    ExprRoutine routine;
    double x;
  } nulls[] = {{bif_sqrt, -1}, {bif_log, 0}, {bif_log, -3}, {bif_log10, 0}, {bif_acos, 2},
               {bif_asin, -1.5}, {bif_exp, 1000}, {bif_cot, 0}};
  for (const Case& c : nulls) {
    ExprNode* n = call(c.routine, TYPE_DOUBLE, {f64(c.x)});
    EXPECT_TRUE(is_null(n)) << c.x;
  }
  EXPECT_TRUE(is_null(call(bif_atan2, TYPE_DOUBLE, {f64(0), f64(0)})));
  EXPECT_TRUE(is_null(call(bif_power, TYPE_DOUBLE, {f64(10), f64(400)})));
  EXPECT_TRUE(is_null(call(bif_power, TYPE_DOUBLE, {f64(-8), f64(1.0 / 3)})));

  struct Value {
    ExprRoutine routine;
    double x, expected;
  } values[] = {{bif_sqrt, 2, std::sqrt(2.0)}, {bif_log, std::exp(1.0), 1.0}, {bif_log10, 1000, 3},
                {bif_ceiling, -1.5, -1},       {bif_floor, -1.5, -2},         {bif_exp, 0, 1},
                {bif_cos, 0, 1},               {bif_atan, 1, std::atan(1.0)}};
  for (const Value& v : values) {
    ExprNode* n = call(v.routine, TYPE_DOUBLE, {f64(v.x)});
    ASSERT_FALSE(is_null(n)) << v.x;
    EXPECT_DOUBLE_EQ(n->value.f64, v.expected) << v.x;
  }
  EXPECT_DOUBLE_EQ(call(bif_power, TYPE_DOUBLE, {f64(2), f64(10)})->value.f64, 1024);
  EXPECT_DOUBLE_EQ(call(bif_atan2, TYPE_DOUBLE, {f64(1), f64(-1)})->value.f64, 3 * std::atan(1.0));
}

TEST_F(NumericFunctions, PiAndAngleConversion) {
  ExprNode* pi = call(bif_pi, TYPE_DOUBLE, {});
  EXPECT_EQ(std::bit_cast<uint64_t>(pi->value.f64), 0x400921FB54442D18ull);
  EXPECT_EQ(call(bif_degrees, TYPE_DOUBLE, {f64(pi->value.f64)})->value.f64, 180.0);
  EXPECT_EQ(call(bif_radians, TYPE_DOUBLE, {f64(180)})->value.f64, pi->value.f64);
  EXPECT_DOUBLE_EQ(call(bif_radians, TYPE_DOUBLE, {f64(90)})->value.f64, pi->value.f64 / 2);
}

// Expected values from a Python model of the generator: XOR the state with 123459876,
// step 16807 x s - (s div 127773) x (2^31 - 1) modulo 2^32 (plus the modulus when
// negative), divide by 2^31 - 1, XOR back.
TEST_F(NumericFunctions, RandFollowsTheMinimalStandardGeneratorWithItsMask) {
  const double from_zero[] = {0.24257829889775176, 0.013469574513598146, 0.3831388500440581,
                              0.41465269048449244, 0.06776897286426693};
  int32_t state = 0;
  for (double expected : from_zero) EXPECT_EQ(rand_next(&state), expected);

  const double from_minus_one[] = {0.7574138747329888, 0.8549926373432356, 0.8612558277609087};
  state = -1;
  for (double expected : from_minus_one) EXPECT_EQ(rand_next(&state), expected);

  // A seeded call restarts the sequence; the next unseeded call continues it.
  ExprNode* seeded = call(bif_rand, TYPE_DOUBLE, {i32(0)});
  EXPECT_EQ(seeded->value.f64, from_zero[0]);
  ExprNode* next = call(bif_rand, TYPE_DOUBLE, {});
  EXPECT_EQ(next->value.f64, from_zero[1]);
  ExprNode* again = call(bif_rand, TYPE_DOUBLE, {i32(0)});
  EXPECT_EQ(again->value.f64, from_zero[0]);

  // Every result lies strictly inside (0, 1), whatever the state.
  for (int32_t s : {INT32_MIN, INT32_MAX, RAND_STATE_MASK, RAND_STATE_MASK ^ 1, 1, -2}) {
    int32_t st = s;
    for (int i = 0; i < 1000; ++i) {
      double r = rand_next(&st);
      ASSERT_GT(r, 0.0) << s;
      ASSERT_LT(r, 1.0) << s;
    }
  }
}

TEST_F(NumericFunctions, RefusedFunctionsRaiseNotSupportedWithTheirName) {
  ExprRoutine refused[] = {bif_not_supported_1, bif_not_supported_2, bif_not_supported_3,
                           bif_not_supported_4, bif_not_supported_5, bif_not_supported_6,
                           bif_not_supported_7};
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup group(1);
    group.spawn([&] {
      for (int i = 0; i < 7; ++i) {
        err_clear();
        call(refused[i], TYPE_INT, {i32(1)});
        EXPECT_EQ(err_current_number(), uint32_t(ERR_NOT_SUPPORTED));
        ASSERT_NE(bif_not_supported_name(i + 1), nullptr);
      }
      err_clear();
    });
    group.wait();
  });
  EXPECT_EQ(bif_not_supported_name(8), nullptr);
}

}  // namespace
