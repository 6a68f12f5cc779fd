// IF and searched CASE over conditions of every truth value (the condition is a test
// predicate, test_predicates.h), decimal SUM, and AVG built as SUM / COUNT and
// driven the way the grouping code drives aggregates. Expected decimal results were
// computed with Python's decimal module (exact sums; quotients cut toward zero at the
// result's scale).
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "function_call.h"
#include "function_test_fixture.h"
#include "operator_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "test_predicates.h"
#include "test_string_services.h"
#include "values/aggregate_functions.h"
#include "values/operator_routines.h"
#include "runtime/engine_heap.h"
#include "values/packed_decimal.h"

namespace value_choice_test {


namespace {

int g_operand_evaluations = 0;

// An operand that computes its value only when evaluated (and counts that).
void counted_value(ExprNode* node) {
  ++g_operand_evaluations;
  node->value.u64 = 0;
  node->value.i32 = int32_t(node->reserved);
  node->flags &= ~EXPR_NULL;
}
void counted_null(ExprNode* node) {
  ++g_operand_evaluations;
  node->flags |= EXPR_NULL;
}

using ValueChoiceTest = FunctionTest;

ExprBuilder& b() { return g_default_expr_builder; }

// A lazily evaluated INT operand: `value` or NULL.
ExprNode* lazy_operand(std::optional<int32_t> value) {
  ExprNode* n = b().new_node(0);
  val_init_type(&n->type, TYPE_INT, 0);
  n->flags &= ~EXPR_EVALUATED;
  n->reserved = uint32_t(value.value_or(0));
  n->routine = value ? counted_value : counted_null;
  return n;
}

// IF / CASE node: operands then, else and a carrier over `input`.
struct Conditional {
  ExprNode* node;
  ExprNode* input;
  ExprNode* carrier;
  TestTruthPredicate predicate;

  Conditional(ExprRoutine routine, int truth, std::optional<int32_t> then_value,
              std::optional<int32_t> else_value)
      : predicate(truth) {
    input = b().new_literal_int(5, TYPE_INT, 0);
    carrier = b().new_node(1);
    val_init_type(&carrier->type, TYPE_INT, 0);
    carrier->routine = bif_eval_nothing;
    expr_pair(carrier, 0)->operand = input;
    node = b().new_node(3);
    val_init_type(&node->type, TYPE_INT, 0);
    node->flags = (node->flags & ~EXPR_EVALUATED) | EXPR_LEAF | EXPR_NULL_TOLERANT | EXPR_KEEP_NULL;
    expr_pair(node, 0)->operand = lazy_operand(then_value);
    expr_pair(node, 1)->operand = lazy_operand(else_value);
    expr_pair(node, 2)->operand = carrier;
    node->routine = routine;
    expr_set_plan_object(node, static_cast<ExprCondition*>(&predicate));
  }
  ~Conditional() { expr_free_tree(node); }
  std::optional<int32_t> evaluate() {
    expr_evaluate(node);
    if ((node->flags & EXPR_NULL) != 0) return std::nullopt;
    return node->value.i32;
  }
};

TEST_F(ValueChoiceTest, IfAndCaseOverThreeValuedConditions) {
  const auto N = std::nullopt;
  struct Case {
    ExprRoutine routine;
    int truth;
    std::optional<int32_t> then_value, else_value, want;
  };
  const std::vector<Case> cases = {
      {bif_eval_if, PRED_TRUE, 10, 20, 10},
      {bif_eval_if, PRED_FALSE, 10, 20, 20},
      {bif_eval_if, PRED_UNKNOWN, 10, 20, N},
      {bif_eval_if, 7, 10, 20, N},  // no truth value at all
      {bif_eval_if, PRED_TRUE, N, 20, N},
      {bif_eval_if, PRED_FALSE, 10, N, N},
      {bif_eval_case, PRED_TRUE, 10, 20, 10},
      {bif_eval_case, PRED_FALSE, 10, 20, 20},
      {bif_eval_case, PRED_UNKNOWN, 10, 20, 20},
      {bif_eval_case, 7, 10, 20, N},
      {bif_eval_case, PRED_TRUE, N, 20, N},
      {bif_eval_case, PRED_UNKNOWN, 10, N, N},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Conditional cond(c.routine, c.truth, c.then_value, c.else_value);
    g_operand_evaluations = 0;
    EXPECT_EQ(cond.evaluate(), c.want) << "case " << i;
    // Only the chosen operand is computed; an undecided IF computes neither.
    const bool chooses = c.truth == PRED_TRUE || c.truth == PRED_FALSE ||
                         (c.routine == bif_eval_case && c.truth == PRED_UNKNOWN);
    EXPECT_EQ(g_operand_evaluations, chooses ? 1 : 0) << "case " << i;
    EXPECT_EQ(cond.predicate.evaluation_count, 1u) << "case " << i;
    EXPECT_EQ(cond.predicate.true_count, c.truth == PRED_TRUE ? 1u : 0u) << "case " << i;
  }
}

TEST_F(ValueChoiceTest, ConditionInputChangeInvalidatesTheChoice) {
  Conditional cond(bif_eval_if, PRED_TRUE, 10, 20);
  EXPECT_EQ(cond.evaluate(), 10);
  // Evaluated once: a second request uses the kept value.
  EXPECT_EQ(cond.evaluate(), 10);
  EXPECT_EQ(cond.predicate.evaluation_count, 1u);
  // A change of what the condition reads (through the carrier) makes the node stale.
  cond.predicate.result = PRED_FALSE;
  expr_invalidate(cond.input);
  EXPECT_EQ(cond.node->flags & EXPR_EVALUATED, 0u);
  EXPECT_EQ(cond.evaluate(), 20);
  EXPECT_EQ(cond.predicate.evaluation_count, 2u);
  EXPECT_EQ(cond.predicate.true_count, 1u);
}

TEST_F(ValueChoiceTest, ConditionalWithoutConditionIsNull) {
  Conditional cond(bif_eval_case, PRED_TRUE, 10, 20);
  expr_set_plan_object(cond.node, nullptr);
  EXPECT_EQ(cond.evaluate(), std::nullopt);
}

// ---- decimal SUM ----

struct DecimalRows {
  const char* operand_type;  // shown in failures
  int precision, scale;
  std::vector<const char*> rows;  // nullptr: NULL row (not passed to the accumulator)
  const char* want;               // nullptr: NULL
};

// Drives an aggregate node over decimal rows of its operand.
class DecimalAccumulator {
 public:
  DecimalAccumulator(ExprRoutine routine, int precision, int scale, int sum_precision) : routine_(routine) {
    op_ = b().new_node(0);
    val_init_type(&op_->type, TYPE_DECIMAL, 0);
    op_->type.param = type_param_decimal(precision, scale);
    node_ = b().new_node(1);
    val_init_type(&node_->type, TYPE_DECIMAL, 0);
    node_->type.param = type_param_decimal(sum_precision, scale);
    expr_pair(node_, 0)->operand = op_;
    node_->routine = routine;
  }
  ~DecimalAccumulator() { expr_free_tree(node_); }
  void begin() {
    node_->type.descriptor->reset_value(node_, 0);
    node_->flags &= ~EXPR_EVALUATED;
    routine_(node_);
  }
  void row(const char* text) {
    if (text == nullptr) return;
    auto* out = static_cast<PackedDecimal*>(op_->type.descriptor->writable_value(op_));
    ASSERT_TRUE(dec_parse(text, 0, out, type_param_precision(op_->type.param)));
    op_->flags = (op_->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    node_->flags &= ~EXPR_CHANGED;
    routine_(node_);
  }
  ExprNode* node() { return node_; }

 private:
  ExprRoutine routine_;
  ExprNode* op_;
  ExprNode* node_;
};

TEST_F(ValueChoiceTest, DecimalSums) {
  const std::vector<DecimalRows> cases = {
      {"decimal(5,2)", 5, 2, {}, nullptr},
      {"decimal(5,2)", 5, 2, {nullptr, nullptr}, nullptr},
      {"decimal(5,2)", 5, 2, {"0.00"}, "0"},
      {"decimal(5,2)", 5, 2, {"1.25", nullptr, "2.50", "-0.75"}, "3"},
      {"decimal(5,2)", 5, 2, {"999.99", "999.99", "999.99"}, "2999.97"},
      {"decimal(10,4)", 10, 4, {"0.0001", "-123456.7890", "0.0009", "123456.7890"}, ".001"},
      {"decimal(30,10)", 30, 10, {"12345678901234567890.0123456789", "0.9876543211"},
       "12345678901234567891"},
      {"decimal(3,0)", 3, 0, {"-999", "-999", "-1"}, "-1999"},
  };
  for (const DecimalRows& c : cases) {
    err_clear();
    DecimalAccumulator sum(bif_sum_decimal_step, c.precision, c.scale, c.precision + AGG_SUM_EXTRA_DIGITS);
    sum.begin();
    EXPECT_NE(sum.node()->flags & EXPR_NULL, 0u) << c.operand_type;
    for (const char* r : c.rows) sum.row(r);
    EXPECT_FALSE(err_pending()) << c.operand_type;
    if (c.want == nullptr) {
      EXPECT_NE(sum.node()->flags & EXPR_NULL, 0u) << c.operand_type;
      continue;
    }
    ASSERT_EQ(sum.node()->flags & EXPR_NULL, 0u) << c.operand_type;
    EXPECT_EQ(optest::decimal_text(sum.node()), c.want) << c.operand_type;
  }
}

TEST_F(ValueChoiceTest, DecimalSumBeyondItsPrecisionIsAnError) {
  // A DECIMAL(3,0) sum (no extra digits) of 999 + 1 does not fit.
  DecimalAccumulator sum(bif_sum_decimal_step, 3, 0, 3);
  sum.begin();
  sum.row("999");
  EXPECT_FALSE(err_pending());
  sum.row("1");
  EXPECT_EQ(err_current_state()->row, err_row(ERR_VALUE_OUT_OF_RANGE));
  EXPECT_NE(sum.node()->flags & EXPR_NULL, 0u);
}

// ---- AVG ----

// AVG over one operand node built through g_sig_avg; rows are fed to the SUM and COUNT
// accumulators as the grouping code does (operand evaluated first, NULL rows skipped).
class Average {
 public:
  Average(ExprNode* leaf, bool distinct = false) : leaf_(leaf) {
    ExprNode* operands[1] = {leaf};
    avg_ = b().build_operator(operands, 1, g_sig_avg, false, distinct);
    if (avg_ == nullptr) return;
    sum_ = expr_pair(avg_, 0)->operand;
    count_ = expr_pair(avg_, 1)->operand;
    // The division may hold conversions over its operands (COUNT's INT to the sum's type).
    while (sum_->routine != bif_sum_decimal_step && sum_->routine != bif_sum_double_step)
      sum_ = expr_pair(sum_, 0)->operand;
    while (count_->routine != bif_count_step) count_ = expr_pair(count_, 0)->operand;
  }
  ~Average() {
    // SUM and COUNT share their operand: free every node once.
    std::set<ExprNode*> nodes;
    collect(avg_ != nullptr ? avg_ : leaf_, &nodes);
    for (ExprNode* n : nodes) {
      n->type.descriptor->release_value(n);
      heap_free(n);
    }
  }
  ExprNode* node() { return avg_; }
  ExprNode* sum() { return sum_; }
  ExprNode* count() { return count_; }

  void begin() {
    for (ExprNode* agg : {sum_, count_}) {
      agg->type.descriptor->reset_value(agg, 0);
      agg->flags &= ~EXPR_EVALUATED;
      agg->routine(agg);
    }
  }
  // One row whose operand value the caller has put into the leaf (is_null: a NULL row).
  void row(bool is_null) {
    if (is_null) return;
    for (ExprNode* agg : {sum_, count_}) {
      refresh_operand(agg);
      agg->flags &= ~EXPR_CHANGED;
      agg->routine(agg);
    }
  }
  // The AVG value after the group: the division evaluated afresh.
  ExprNode* result() {
    clear_above(avg_);
    expr_evaluate(avg_);
    return avg_;
  }

 private:
  // Re-evaluates the conversions between an aggregate and the leaf, bottom up.
  void refresh_operand(ExprNode* agg) {
    std::vector<ExprNode*> chain;
    for (ExprNode* n = expr_pair(agg, 0)->operand; n != leaf_; n = expr_pair(n, 0)->operand) chain.push_back(n);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      (*it)->flags &= ~EXPR_EVALUATED;
      expr_evaluate(*it);
    }
  }
  // The division and any conversion between it and the aggregates.
  void clear_above(ExprNode* n) {
    if (n == sum_ || n == count_) return;
    for (uint32_t i = 0; i < n->operand_count; ++i) clear_above(expr_pair(n, i)->operand);
    n->flags &= ~EXPR_EVALUATED;
    if (n != avg_) expr_evaluate(n);
  }
  static void collect(ExprNode* n, std::set<ExprNode*>* out) {
    if (n == nullptr || !out->insert(n).second) return;
    for (uint32_t i = 0; i < n->operand_count; ++i) collect(expr_pair(n, i)->operand, out);
  }
  ExprNode* leaf_;
  ExprNode* avg_ = nullptr;
  ExprNode* sum_ = nullptr;
  ExprNode* count_ = nullptr;
};

ExprNode* leaf_of(int type_code, uint16_t param = 0) {
  ExprNode* n = b().new_node(0);
  val_init_type(&n->type, type_code, 0);
  if (param != 0) n->type.param = param;
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  return n;
}

TEST_F(ValueChoiceTest, AverageIsSumOverCount) {
  ExprNode* leaf = leaf_of(TYPE_DECIMAL, type_param_decimal(7, 2));
  Average avg(leaf, true);
  ASSERT_NE(avg.node(), nullptr);
  EXPECT_EQ(avg.node()->routine, op_div_decimal);
  EXPECT_EQ(avg.sum()->routine, bif_sum_decimal_step);
  EXPECT_EQ(avg.count()->routine, bif_count_step);
  // COUNT counts the very operand SUM adds, after the same DISTINCT.
  EXPECT_EQ(expr_pair(avg.count(), 0)->operand, expr_pair(avg.sum(), 0)->operand);
  EXPECT_NE(avg.sum()->flags & EXPR_DISTINCT, 0u);
  EXPECT_NE(avg.count()->flags & EXPR_DISTINCT, 0u);
  // The sum has 8 more digits than its operand, the operand's scale.
  EXPECT_EQ(type_param_precision(avg.sum()->type.param), 7 + AGG_SUM_EXTRA_DIGITS);
  EXPECT_EQ(type_param_scale(avg.sum()->type.param), 2);
}

TEST_F(ValueChoiceTest, AverageOfIntegersDecimalsAndDoubles) {
  struct Case {
    int type_code;
    uint16_t param;
    std::vector<std::optional<std::string>> rows;  // nullopt: NULL
    std::optional<std::string> want;               // decimal text, or the double printed %.17g
  };
  const auto N = std::nullopt;
  const std::vector<Case> cases = {
      {TYPE_INT, 0, {}, N},
      {TYPE_INT, 0, {N, N}, N},
      {TYPE_INT, 0, {"1", "2", "4"}, "2.333333"},
      {TYPE_INT, 0, {"1", N, "2"}, "1.5"},
      {TYPE_INT, 0, {"2147483647", "2147483647", "2147483647"}, "2147483647"},
      {TYPE_INT, 0, {"-7", "2"}, "-2.5"},
      {TYPE_DECIMAL, type_param_decimal(7, 2), {"10.00", "0.01", N, "-0.02"}, "3.33"},
      {TYPE_DECIMAL, type_param_decimal(7, 2), {N}, N},
      {TYPE_DOUBLE, 0, {"0.5", "0.25", N}, "0.375"},
      {TYPE_DOUBLE, 0, {"1e308", "1e308"}, "inf"},
      {TYPE_DOUBLE, 0, {}, N},
  };
  optest::run_as_task([&] {
    test_task_decimal_settings(30, 6);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      err_clear();
      ExprNode* leaf = leaf_of(c.type_code, c.param);
      Average avg(leaf);
      ASSERT_NE(avg.node(), nullptr) << i;
      avg.begin();
      for (const auto& r : c.rows) {
        if (r) {
          if (c.type_code == TYPE_INT) {
            leaf->value.u64 = 0;
            leaf->value.i32 = int32_t(std::stol(*r));
          } else if (c.type_code == TYPE_DOUBLE) {
            leaf->value.f64 = std::stod(*r);
          } else {
            auto* out = static_cast<PackedDecimal*>(leaf->type.descriptor->writable_value(leaf));
            ASSERT_TRUE(dec_parse(r->c_str(), 0, out, type_param_precision(c.param)));
          }
          leaf->flags = (leaf->flags & ~EXPR_NULL) | EXPR_EVALUATED;
        }
        avg.row(!r);
      }
      ExprNode* result = avg.result();
      EXPECT_FALSE(err_pending()) << i;
      if (!c.want) {
        EXPECT_NE(result->flags & EXPR_NULL, 0u) << i;
        continue;
      }
      ASSERT_EQ(result->flags & EXPR_NULL, 0u) << i;
      if (c.type_code == TYPE_DOUBLE) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", result->value.f64);
        EXPECT_EQ(text, *c.want) << i;
      } else {
        // The quotient as the result type shows it: cut at the declared scale.
        DecBuffer shown;
        dec_copy(shown.get(), static_cast<const PackedDecimal*>(result->value.ptr));
        dec_cut_to_scale(shown.get(), type_param_precision(result->type.param),
                         type_param_scale(result->type.param), 126);
        char text[200];
        dec_to_text(shown.get(), text, sizeof text - 1);
        EXPECT_EQ(text, *c.want) << i;
      }
    }
  });
}

TEST_F(ValueChoiceTest, DefaultSecondOperand) {
  ExprNode* n = b().new_node(1);
  expr_pair(n, 0)->operand = b().new_string_literal("x");
  n->operand_count = 1;
  ASSERT_EQ(hook_default_second_operand(nullptr, n), n);
  ASSERT_EQ(n->operand_count, 2u);
  EXPECT_EQ(optest::string_value(expr_pair(n, 1)->operand), AGG_DEFAULT_SECOND_OPERAND);
  // A call that has its second operand keeps it.
  ExprNode* second = expr_pair(n, 1)->operand;
  ASSERT_EQ(hook_default_second_operand(nullptr, n), n);
  EXPECT_EQ(expr_pair(n, 1)->operand, second);
  expr_free_tree(n);
}

}  // namespace

namespace {

// ---- integer SUM against exact arithmetic, for every integer result type ----

struct IntType {
  int code;
  __int128 low, high;
};

int64_t read_int(const ExprNode* n) {
  switch (n->type.descriptor->type_code()) {
    case TYPE_SMALLINT: return n->value.i16;
    case TYPE_UNSIGNED_SMALLINT: return n->value.u16;
    case TYPE_TINYINT: return n->value.u8;
    case TYPE_UNSIGNED_INT: return n->value.u32;
    case TYPE_BIGINT:
    case TYPE_UNSIGNED_BIGINT: return n->value.i64;
    default: return n->value.i32;
  }
}

void write_int(ExprNode* n, __int128 v) {
  n->value.u64 = 0;
  switch (n->type.descriptor->type_code()) {
    case TYPE_SMALLINT: n->value.i16 = int16_t(v); break;
    case TYPE_UNSIGNED_INT: n->value.u32 = uint32_t(v); break;
    case TYPE_BIGINT: n->value.i64 = int64_t(v); break;
    case TYPE_UNSIGNED_BIGINT: n->value.u64 = uint64_t(v); break;
    default: n->value.i32 = int32_t(v); break;
  }
}

TEST_F(ValueChoiceTest, IntegerSumsFitTheirResultType) {
  const IntType SMALL{TYPE_SMALLINT, INT16_MIN, INT16_MAX};
  const IntType INT{TYPE_INT, INT32_MIN, INT32_MAX};
  const IntType UINT{TYPE_UNSIGNED_INT, 0, UINT32_MAX};
  const IntType BIG{TYPE_BIGINT, INT64_MIN, INT64_MAX};
  const IntType UBIG{TYPE_UNSIGNED_BIGINT, 0, __int128(UINT64_MAX)};
  struct Case {
    IntType result, operand;
    std::vector<__int128> rows;
  };
  const __int128 I32MAX = INT32_MAX, I32MIN = INT32_MIN, U32MAX = UINT32_MAX, I64MAX = INT64_MAX;
  const std::vector<Case> cases = {
      {SMALL, SMALL, {30000, 2767}},
      {SMALL, SMALL, {30000, 2768}},        // one past SMALLINT
      {SMALL, SMALL, {-32768, 0, -1}},
      {INT, SMALL, {32767, 32767, -5}},
      {INT, INT, {I32MAX, I32MAX, I32MIN, I32MIN}},  // leaves INT after the second row
      {INT, INT, {I32MAX, 1}},
      {INT, INT, {I32MIN, -1}},
      {INT, INT, {I32MAX, -1, 1}},
      {INT, UINT, {U32MAX}},                // an unsigned operand beyond INT
      {UINT, UINT, {U32MAX - 1, 1}},
      {UINT, UINT, {U32MAX, 1}},
      {UINT, INT, {5, -6}},                 // below zero
      {BIG, INT, {I32MAX, I32MAX, I32MAX, I32MIN}},
      {BIG, BIG, {I64MAX, -1, 1}},
      {BIG, BIG, {I64MAX, 1}},
      {UBIG, BIG, {I64MAX, I64MAX}},
      {UBIG, UBIG, {__int128(UINT64_MAX), 1}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    err_clear();
    FunctionCall call(c.result.code);
    call.int_arg(0, c.operand.code);
    ExprNode* node = call.run(bif_count_step);  // builds the node; the sum starts below
    ExprNode* op = expr_pair(node, 0)->operand;
    node->routine = bif_sum_int32_step;
    node->flags &= ~EXPR_EVALUATED;
    bif_sum_int32_step(node);
    ASSERT_NE(node->flags & EXPR_NULL, 0u) << i;
    __int128 exact = 0;
    bool failed = false;
    for (__int128 r : c.rows) {
      write_int(op, r);
      exact += r;
      bif_sum_int32_step(node);
      if (exact < c.result.low || exact > c.result.high) {
        failed = true;
        EXPECT_EQ(err_row_number(err_current_state()->row), uint32_t(ERR_VALUE_OUT_OF_RANGE)) << i;
        EXPECT_NE(node->flags & EXPR_NULL, 0u) << i;
        break;
      }
      ASSERT_FALSE(err_pending()) << i;
      ASSERT_EQ(node->flags & EXPR_NULL, 0u) << i;
      const int64_t got = read_int(node);
      if (c.result.code == TYPE_UNSIGNED_BIGINT)
        EXPECT_EQ(__int128(uint64_t(got)), exact) << i;
      else
        EXPECT_EQ(__int128(got), exact) << i;
    }
    EXPECT_EQ(failed, [&] {
      __int128 s = 0;
      for (__int128 r : c.rows) {
        s += r;
        if (s < c.result.low || s > c.result.high) return true;
      }
      return false;
    }()) << i;
  }
}

}  // namespace

}  // namespace value_choice_test
