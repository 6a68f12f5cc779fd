// Operators: three-valued logic and comparisons with NULL against SQLite, the overflow
// and division-by-zero rules under both option settings, ROUND and TRUNCATE, date
// arithmetic, and decimal arithmetic results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "operator_test_support.h"
#include "runtime/error_codes.h"
#include "values/date_time.h"
#include "values/date_types.h"
#include "values/function_support.h"
#include "values/operator_environment.h"
#include "values/operator_routines.h"
#include "values/operator_tables.h"
#include "values_test_support.h"

using namespace optest;

namespace operator_test {

namespace {

// Evaluates operator nodes and checks their value, NULL flag, result type and recorded error,
// against SQLite for logic and comparisons and against tables of constants elsewhere. A test body
// runs inside run_as_task, which supplies a task with a connection; there it builds literal nodes,
// joins them through builder(), evaluates the tree, reads the result from the root and frees the
// root together with its operands. Options and the type table outlive a single test, so the
// fixture clears the options on both sides and DecimalStorageScope puts back the descriptor it
// replaced. The fixture also compares heap block counts, so a forgotten tree can fail a test whose
// results were right.
class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    test_option_clear_all();
    // The baseline is taken last, after the types are registered and the options cleared, so
    // blocks allocated by those steps do not count as leaks.
    live_before_ = test_heap_live_blocks();
  }
  void TearDown() override {
    // Clearing comes before the count so that both counts are taken with the options in the same
    // state.
    test_option_clear_all();
    EXPECT_EQ(test_heap_live_blocks(), live_before_) << "blocks leaked";
  }
  long live_before_ = 0;
};

// Result of evaluating a node: "NULL" or its value.
std::string result_of(ExprNode* n) {
  // The flag has to be read after evaluation, and before the value, because a NULL node has no
  // meaningful integer to print.
  expr_evaluate(n);
  if (n->flags & EXPR_NULL) return "NULL";
  return std::to_string(val_int_of(n));
}

// The script is looked for beside this source file. If __FILE__ has no slash, find_last_of gives
// npos, npos + 1 wraps to 0 and the prefix is empty, which leaves a name relative to the working
// directory.
std::string script_path() {
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/') + 1) + "sqlite_logic_oracle.py";
}

// Evaluates the expressions in one run of the Python script: one expression per line goes in
// through a temporary file, and one result per line comes back through the pipe. If the pipe
// cannot be opened the result is empty, so the caller must compare sizes before it indexes.
std::vector<std::string> sqlite_results(const std::vector<std::string>& exprs) {
  // mkstemp overwrites the X characters in place, so this must be a writable array; afterwards it
  // holds the real file name.
  char path[] = "/tmp/rowan_logic_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  for (const auto& e : exprs) std::fprintf(f, "%s\n", e.c_str());
  // Closing flushes the buffered lines, which must be in the file before the script starts to read
  // it.
  std::fclose(f);
  const std::string cmd = "python3 '" + script_path() + "' < " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  // Holds 63 characters of a line. A longer answer would arrive in pieces, be pushed as several
  // results and shift the ones after it.
  char line[64];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  // pclose waits for the script to end, so the input file is removed after its reader has
  // finished.
  if (pipe != nullptr) pclose(pipe);
  std::remove(path);
  return out;
}

// One operand in two forms: the text sent to SQLite and the value used to build the node. The two
// must agree, or the comparison with the oracle means nothing.
struct Operand {
  std::string sql;
  bool is_null;
  double value;
};

// Builds a fresh node on each call, because free_tree on the parent also frees the operands. For
// types other than TYPE_DOUBLE the value goes through int32_t, so a fraction would be lost.
ExprNode* make_operand(const Operand& o, int type_code) {
  if (o.is_null) return null_node(type_code);
  if (type_code == TYPE_DOUBLE) return raw_node(o.value, TYPE_DOUBLE);
  return int_node(static_cast<int32_t>(o.value), type_code);
}

// A comparison is a three-operand node whose first operand is the mask of accepted outcomes: 4 for
// less, 2 for equal, 1 for greater.
ExprNode* compare_node(int mask, ExprNode* a, ExprNode* b) {
  ExprNode* ops[3] = {int_node(mask), a, b};
  return builder().build_operator(ops, 3, g_op_compare.table, false, false);
}

}  // namespace

// AND, OR (two and three operands), NOT and the six comparisons over values and NULL give
// what SQLite gives for every combination.
TEST_F(OperatorTest, ThreeValuedLogicAndComparisonsAgreeWithSqlite) {
  run_as_task([] {
    // Three operands give 3 NOT cases, 18 with two operands and 54 with three, 75 in total; the
    // comparisons below add 2 * 6 * 9 * 2 = 216, for 291 expressions.
    const std::vector<Operand> truth = {{"0", false, 0}, {"1", false, 1}, {"NULL", true, 0}};
    // The two vectors are matched by index, so each text pushed here needs exactly one result
    // pushed to ours, in the same order.
    std::vector<std::string> exprs;
    std::vector<std::string> ours;
    for (const auto& a : truth) {
      exprs.push_back("NOT " + a.sql);
      ExprNode* n = builder().new_unary_operator(&g_op_not, make_operand(a, TYPE_SMALLINT));
      ours.push_back(result_of(n));
      free_tree(n);
      for (const auto& b : truth) {
        for (int which = 0; which < 2; ++which) {
          const OperatorSpec* opspec = which == 0 ? &g_op_and : &g_op_or;
          const char* word = which == 0 ? " AND " : " OR ";
          exprs.push_back(a.sql + word + b.sql);
          ExprNode* n2 = builder().new_binary_operator(opspec, make_operand(a, TYPE_SMALLINT),
                                                       make_operand(b, TYPE_SMALLINT));
          ours.push_back(result_of(n2));
          free_tree(n2);
          for (const auto& c : truth) {
            exprs.push_back(a.sql + word + b.sql + word + c.sql);
            ExprNode* ops[3] = {make_operand(a, TYPE_SMALLINT), make_operand(b, TYPE_SMALLINT),
                                make_operand(c, TYPE_SMALLINT)};
            // One node with three operands, not two nested binary nodes, so the operator's own
            // loop over its operands is what gets tested.
            ExprNode* n3 = builder().build_operator(ops, 3, opspec->table, false, false);
            ours.push_back(result_of(n3));
            free_tree(n3);
          }
        }
      }
    }
    const struct {
      const char* sql;
      // The sum of the accepted outcomes: <= is 4 + 2 = 6 and <> is 4 + 1 = 5. With a NULL operand
      // the result is NULL whatever the mask.
      int mask;
    } comparisons[] = {{" = ", 2}, {" <> ", 5}, {" < ", 4}, {" <= ", 6}, {" > ", 1}, {" >= ", 3}};
    const std::vector<Operand> ints = {{"1", false, 1}, {"2", false, 2}, {"NULL", true, 0}};
    const std::vector<Operand> doubles = {
        {"1.5", false, 1.5}, {"-2.5", false, -2.5}, {"NULL", true, 0}};
    for (int family = 0; family < 2; ++family) {
      const auto& values = family == 0 ? ints : doubles;
      const int type_code = family == 0 ? TYPE_INT : TYPE_DOUBLE;
      for (const auto& cmp : comparisons) {
        for (const auto& a : values) {
          for (const auto& b : values) {
            exprs.push_back(a.sql + cmp.sql + b.sql);
            ExprNode* n = compare_node(cmp.mask, make_operand(a, type_code), make_operand(b, type_code));
            ours.push_back(result_of(n));
            free_tree(n);
            // A comparison under NOT keeps the unknown unknown.
            exprs.push_back("NOT (" + a.sql + cmp.sql + b.sql + ")");
            // The comparison is built again because the first one was freed along with its
            // operands.
            ExprNode* m = builder().new_unary_operator(
                &g_op_not, compare_node(cmp.mask, make_operand(a, type_code), make_operand(b, type_code)));
            ours.push_back(result_of(m));
            free_tree(m);
          }
        }
      }
    }
    // The oracle is asked once, after the nodes have been evaluated, which avoids starting a
    // Python process for each expression.
    const std::vector<std::string> oracle = sqlite_results(exprs);
    // Guards the indexing below. A failed ASSERT leaves just this lambda, which is enough here
    // because nothing follows the loop.
    ASSERT_EQ(oracle.size(), exprs.size()) << "the SQLite oracle did not answer every case";
    for (size_t i = 0; i < exprs.size(); ++i) EXPECT_EQ(ours[i], oracle[i]) << exprs[i];
  });
}

// AND stops at the first false operand without evaluating the rest; OR at the first true.
TEST_F(OperatorTest, LogicalOperatorsFetchOperandsLazily) {
  run_as_task([] {
    ExprNode* never = null_node(TYPE_SMALLINT);
    never->flags &= ~EXPR_EVALUATED;  // evaluating it would run its routine
    int runs = 0;
    // The lambda below captures nothing, so it reaches the counter through the node.
    never->plan_object = &runs;
    never->routine = [](ExprNode* n) { ++*static_cast<int*>(n->plan_object); };
    // NULL comes first because it does not settle an AND: evaluation has to go on to the 0, which
    // makes the result false whatever follows. The third operand must then stay untouched.
    ExprNode* ops[3] = {null_node(TYPE_SMALLINT), int_node(0, TYPE_SMALLINT), never};
    ExprNode* n = builder().build_operator(ops, 3, g_op_and.table, false, false);
    // The node is expected to carry EXPR_LEAF even though it has three operands.
    EXPECT_NE(n->flags & EXPR_LEAF, 0u);
    EXPECT_EQ(result_of(n), "0");
    EXPECT_EQ(runs, 0);
    free_tree(n);
  });
}

// 2147483647 + 1: the wrapped value with the overflow option off; NULL and error 389 with
// the left operand's text when it is on. Other widths wrap silently.
TEST_F(OperatorTest, Int32OverflowFollowsTheOption) {
  // Wrapped values are the true results modulo 2^32: 65536 * 65536 = 2^32 becomes 0, and -1 times
  // the minimum is 2^31, which becomes the minimum again. The minimum is written as -2147483647 -
  // 1 because 2147483648 does not fit an int literal.
  struct Case {
    const OperatorSpec* opspec;
    int32_t a, b;
    int32_t wrapped;
    const char* left_text;
  } cases[] = {
      {&g_op_add, 2147483647, 1, std::numeric_limits<int32_t>::min(), "2147483647"},
      {&g_op_subtract, -2147483647 - 1, 1, 2147483647, "-2147483648"},
      {&g_op_multiply, 65536, 65536, 0, "65536"},
      {&g_op_multiply, -1, -2147483647 - 1, -2147483647 - 1, "-1"},
  };
  for (int option = 0; option < 2; ++option) {
    run_as_task([&] {
      test_option_set_word(OPT_OVERFLOW_ERRORS, option);
      for (const Case& c : cases) {
        ExprNode* n = builder().new_binary_operator(c.opspec, int_node(c.a), int_node(c.b));
        ASSERT_EQ(n->type.descriptor->type_code(), TYPE_INT);
        expr_evaluate(n);
        if (option == 0) {
          EXPECT_FALSE(n->flags & EXPR_NULL) << c.a << " " << c.b;
          EXPECT_EQ(n->value.i32, c.wrapped);
          EXPECT_EQ(err_current_number(), ERR_SUCCESS);
        } else {
          EXPECT_TRUE(n->flags & EXPR_NULL) << c.a << " " << c.b;
          EXPECT_EQ(err_current_number(), ERR_VALUE_OUT_OF_RANGE);
          auto args = error_args();
          ASSERT_FALSE(args.empty());
          EXPECT_EQ(args[0], c.left_text);
        }
        // The error stays with the task until cleared, and the next case and the in-range checks
        // below expect to start without one.
        err_clear();
        free_tree(n);
      }
      // In range: no error either way.
      ExprNode* ok = builder().new_binary_operator(&g_op_add, int_node(2147483646), int_node(1));
      expr_evaluate(ok);
      EXPECT_EQ(ok->value.i32, 2147483647);
      EXPECT_EQ(err_current_number(), ERR_SUCCESS);
      free_tree(ok);
      // 64-bit wraps silently.
      ExprNode* big = builder().new_binary_operator(
          &g_op_add, raw_node(std::numeric_limits<int64_t>::max(), TYPE_BIGINT),
          raw_node(int64_t{1}, TYPE_BIGINT));
      expr_evaluate(big);
      EXPECT_EQ(big->value.i64, std::numeric_limits<int64_t>::min());
      EXPECT_EQ(err_current_number(), ERR_SUCCESS);
      free_tree(big);
    });
  }
}

// A zero divisor gives NULL in every representation, with error 250 only when the
// arithmetic-error option is on; the division node keeps NULL when the option is off.
TEST_F(OperatorTest, DivisionByZero) {
  // Must outlive every decimal tree in the test: the nodes point to the descriptor inside this
  // scope, and both writing and releasing a decimal value go through it.
  DecimalStorageScope decimals;
  for (int option = 0; option < 2; ++option) {
    run_as_task([&] {
      // Has to precede the building of the division nodes, because EXPR_KEEP_NULL is already
      // checked before evaluation and depends on this option.
      test_option_set_word(OPT_ARITHMETIC_ERRORS, option);
      // The operand nodes for the whole table are created up front; each pair then belongs to its
      // division node and is freed with it.
      struct Case {
        const char* what;
        ExprNode* left;
        ExprNode* right;
      } cases[] = {
          {"int", int_node(7), int_node(0)},
          {"bigint", raw_node(int64_t{7}, TYPE_BIGINT), raw_node(int64_t{0}, TYPE_BIGINT)},
          {"unsigned int", raw_node(uint32_t{7}, TYPE_UNSIGNED_INT), raw_node(uint32_t{0}, TYPE_UNSIGNED_INT)},
          {"unsigned bigint", raw_node(uint64_t{7}, TYPE_UNSIGNED_BIGINT), raw_node(uint64_t{0}, TYPE_UNSIGNED_BIGINT)},
          {"real", raw_node(7.0f, TYPE_REAL), raw_node(0.0f, TYPE_REAL)},
          {"double", raw_node(7.0, TYPE_DOUBLE), raw_node(0.0, TYPE_DOUBLE)},
          {"negative zero", raw_node(7.0, TYPE_DOUBLE), raw_node(-0.0, TYPE_DOUBLE)},
          {"decimal", decimal_node("7", 10, 0), decimal_node("0.00", 10, 2)},
      };
      for (const Case& c : cases) {
        ExprNode* n = builder().new_binary_operator(&g_op_divide, c.left, c.right);
        ASSERT_NE(n, nullptr) << c.what;
        EXPECT_EQ((n->flags & EXPR_KEEP_NULL) != 0, option == 0) << c.what;
        expr_evaluate(n);
        EXPECT_TRUE(n->flags & EXPR_NULL) << c.what;
        // The result is NULL under both settings, so the error number is what tells them apart.
        EXPECT_EQ(err_current_number(), option ? ERR_ARITHMETIC : ERR_SUCCESS) << c.what;
        err_clear();
        free_tree(n);
      }
    });
  }
}

// Division results: signed integers truncate toward zero; the one quotient that does not
// fit wraps instead of trapping; a successful division clears NULL on a KEEP_NULL node.
TEST_F(OperatorTest, DivisionResults) {
  DecimalStorageScope decimals;
  run_as_task([] {
    // -7 / 2 is -3.5 and gives -3, where rounding down would give -4. The minimum divided by -1 is
    // 2^31, one more than the largest int32, and comes back as the minimum.
    struct Case {
      int32_t a, b, q;
    } cases[] = {{-7, 2, -3}, {7, -2, -3}, {7, 2, 3}, {-2147483647 - 1, -1, -2147483647 - 1}};
    for (const Case& c : cases) {
      ExprNode* n = builder().new_binary_operator(&g_op_divide, int_node(c.a), int_node(c.b));
      expr_evaluate(n);
      EXPECT_FALSE(n->flags & EXPR_NULL);
      EXPECT_EQ(n->value.i32, c.q) << c.a << "/" << c.b;
      free_tree(n);
    }
    ExprNode* m = builder().new_binary_operator(
        &g_op_divide, raw_node(std::numeric_limits<int64_t>::min(), TYPE_BIGINT),
        raw_node(int64_t{-1}, TYPE_BIGINT));
    expr_evaluate(m);
    EXPECT_EQ(m->value.i64, std::numeric_limits<int64_t>::min());
    free_tree(m);
    // Decimal quotient with the result parameters of the divide hook.
    test_task_decimal_settings(30, 6);
    ExprNode* d = builder().new_binary_operator(&g_op_divide, decimal_node("1", 5, 0),
                                                decimal_node("8", 5, 0));
    // The scale is 6, and 11 equals the dividend's five integer digits plus those six places.
    EXPECT_EQ(type_param_precision(d->type.param), 11);
    EXPECT_EQ(type_param_scale(d->type.param), 6);
    expr_evaluate(d);
    EXPECT_FALSE(d->flags & EXPR_NULL);
    EXPECT_EQ(decimal_text(d), ".125");  // the decimal text form has no leading zero
    free_tree(d);
    // Puts the settings back to zero so that they do not outlast this body.
    test_task_decimal_settings(0, 0);
  });
}

// Decimal sums and products take the parameters of their hooks and the exact digits.
TEST_F(OperatorTest, DecimalArithmetic) {
  DecimalStorageScope decimals;
  run_as_task([] {
    // Sums of (5,1) and (5,2) need max(4, 3) = 4 integer digits, one more for a carry and max(1,
    // 2) = 2 places, hence (7,2). Products add both parts: 5 + 5 = 10 digits and 1 + 2 = 3 places.
    struct Case {
      const OperatorSpec* opspec;
      const char* a;
      int pa, sa;
      const char* b;
      int pb, sb;
      const char* result;
      int precision, scale;
    } cases[] = {
        {&g_op_add, "1.5", 5, 1, "2.25", 5, 2, "3.75", 7, 2},
        {&g_op_subtract, "1.5", 5, 1, "2.25", 5, 2, "-.75", 7, 2},
        {&g_op_multiply, "-1.5", 5, 1, "2.25", 5, 2, "-3.375", 10, 3},
    };
    for (const Case& c : cases) {
      ExprNode* n = builder().new_binary_operator(c.opspec, decimal_node(c.a, c.pa, c.sa),
                                                  decimal_node(c.b, c.pb, c.sb));
      EXPECT_EQ(type_param_precision(n->type.param), c.precision) << c.result;
      EXPECT_EQ(type_param_scale(n->type.param), c.scale) << c.result;
      expr_evaluate(n);
      EXPECT_EQ(decimal_text(n), c.result);
      free_tree(n);
    }
  });
}

// ROUND half away from zero and TRUNCATE toward zero, for doubles and decimals, to
// places on either side of the point.
TEST_F(OperatorTest, RoundAndTruncate) {
  DecimalStorageScope decimals;
  run_as_task([] {
    // 0.125 has an exact binary form, so rounding it to two places is a true tie and must give
    // 0.13. With negative places, 1250 to -2 is a tie between 1200 and 1300 and goes away from
    // zero.
    struct DoubleCase {
      const OperatorSpec* opspec;
      double x;
      int places;
      double want;
    } doubles[] = {
        {&g_op_round, 2.5, 0, 3},        {&g_op_round, -2.5, 0, -3},
        {&g_op_truncate, -2.7, 0, -2},   {&g_op_round, 1234.5, -2, 1200},
        {&g_op_round, 1250, -2, 1300},   {&g_op_truncate, 1299, -2, 1200},
        {&g_op_round, 0.125, 2, 0.13},   {&g_op_truncate, -0.129, 2, -0.12},
    };
    for (const auto& c : doubles) {
      ExprNode* n = builder().new_binary_operator(c.opspec, raw_node(c.x, TYPE_DOUBLE), int_node(c.places));
      expr_evaluate(n);
      EXPECT_DOUBLE_EQ(n->value.f64, c.want) << c.x << " " << c.places;
      free_tree(n);
    }
    // The negative rows separate the two operators: -2.45 rounds to -2.5, while -2.75 is cut to
    // -2.7. Asking for more places than the value has, as with 2.45 to 5, leaves it unchanged.
    struct DecimalCase {
      const OperatorSpec* opspec;
      const char* x;
      int places;
      const char* want;
    } decimals_cases[] = {
        {&g_op_round, "2.45", 1, "2.5"},     {&g_op_round, "-2.45", 1, "-2.5"},
        {&g_op_truncate, "-2.75", 1, "-2.7"}, {&g_op_round, "1234.5", -2, "1200"},
        {&g_op_round, "1250", -2, "1300"},   {&g_op_truncate, "1299.99", -2, "1200"},
        {&g_op_round, "2.45", 5, "2.45"},    {&g_op_truncate, "-1234.5", 0, "-1234"},
    };
    for (const auto& c : decimals_cases) {
      ExprNode* n = builder().new_binary_operator(c.opspec, decimal_node(c.x, 10, 2), int_node(c.places));
      // The result keeps its operand's precision and scale; the number of places changes the
      // digits but not the type.
      EXPECT_EQ(n->type.param, type_param_decimal(10, 2));
      expr_evaluate(n);
      EXPECT_EQ(decimal_text(n), c.want) << c.x << " " << c.places;
      free_tree(n);
    }
  });
}

// Date arithmetic: days added and subtracted, the days between two dates, a date and a
// time of day, and a timestamp moved by exactly 720 minutes for half a day.
TEST_F(OperatorTest, DateArithmetic) {
  DecimalStorageScope decimals;
  run_as_task([] {
    // 2024 is a leap year, so two days after 28 February is 1 March, with the 29th in between.
    const DateTime32 d = date_from_year_month_day(2024, 2, 28);
    ExprNode* plus = builder().new_binary_operator(&g_op_add, raw_node(d, TYPE_DATE), int_node(2));
    ASSERT_EQ(plus->type.descriptor->type_code(), TYPE_DATE);
    expr_evaluate(plus);
    EXPECT_EQ(plus->value.u32, date_from_year_month_day(2024, 3, 1));
    free_tree(plus);

    // Addition must also accept the number of days on the left and still yield the date.
    ExprNode* swapped = builder().new_binary_operator(&g_op_add, int_node(2), raw_node(d, TYPE_DATE));
    expr_evaluate(swapped);
    EXPECT_EQ(swapped->value.u32, date_from_year_month_day(2024, 3, 1));
    free_tree(swapped);

    ExprNode* minus = builder().new_binary_operator(&g_op_subtract, raw_node(d, TYPE_DATE), int_node(59));
    expr_evaluate(minus);
    // 28 February is day 59 of its year, so going back 59 days lands on the last day of the year
    // before.
    EXPECT_EQ(minus->value.u32, date_from_year_month_day(2023, 12, 31));
    free_tree(minus);

    ExprNode* between = builder().new_binary_operator(
        &g_op_subtract, raw_node(date_from_year_month_day(2025, 1, 1), TYPE_DATE), raw_node(d, TYPE_DATE));
    ASSERT_EQ(between->type.descriptor->type_code(), TYPE_INT);
    expr_evaluate(between);
    // 2024 has 366 days, so 1 January 2025 would be its day 367, and 367 - 59 = 308.
    EXPECT_EQ(between->value.i32, 308);
    free_tree(between);

    // Starts at minute 0 of the day with no microseconds, so adding half a day stays within that
    // day and subtracting a second has to borrow from the minute before.
    Timestamp64 noon{date_from_day_minute(date_day_number(d), 0), 0};
    ExprNode* ts = builder().new_binary_operator(&g_op_add, raw_node(noon, TYPE_TIMESTAMP),
                                                 decimal_node("0.5", 5, 1));
    ASSERT_EQ(ts->type.descriptor->type_code(), TYPE_TIMESTAMP);
    expr_evaluate(ts);
    Timestamp64 got = date_node_timestamp(ts);
    EXPECT_EQ(got.minutes, noon.minutes + 720);
    EXPECT_EQ(got.microseconds, 0u);
    free_tree(ts);

    // A fraction of a minute: 1 second = 1/86400 day, rounded to whole microseconds.
    ExprNode* sec = builder().new_binary_operator(&g_op_subtract, raw_node(noon, TYPE_TIMESTAMP),
                                                  decimal_node("0.0000115740740740741", 25, 22));
    expr_evaluate(sec);
    got = date_node_timestamp(sec);
    // One second less than a full minute boundary is the previous minute with 59 seconds, which is
    // 59000000 microseconds within that minute.
    EXPECT_EQ(got.minutes, noon.minutes - 1);
    EXPECT_EQ(got.microseconds, 59000000u);
    free_tree(sec);
  });
}

// Bitwise operators on 32-bit values.
TEST_F(OperatorTest, Bitwise) {
  run_as_task([] {
    struct Case {
      const OperatorSpec* opspec;
      // In binary the operands are 1100 and 1010, which gives 1000 for AND, 1110 for OR and 0110
      // for XOR.
      int32_t a, b, want;
    } cases[] = {{&g_op_bit_and, 12, 10, 8}, {&g_op_bit_or, 12, 10, 14}, {&g_op_bit_xor, 12, 10, 6}};
    for (const auto& c : cases) {
      ExprNode* n = builder().new_binary_operator(c.opspec, int_node(c.a), int_node(c.b));
      expr_evaluate(n);
      EXPECT_EQ(n->value.i32, c.want);
      free_tree(n);
    }
    ExprNode* n = builder().new_unary_operator(&g_op_bit_not, int_node(0));
    expr_evaluate(n);
    // Inverting zero sets all 32 bits, which is -1 in two's complement.
    EXPECT_EQ(n->value.i32, -1);
    free_tree(n);
  });
}

}  // namespace operator_test
