// Aggregate accumulators driven as the grouping code drives them (reset, initialising
// call, one call per non-NULL row), the value-choice routines on tables of cases with
// NULLs, the row hash and the length and decimal-parameter hooks. Integer sums are checked
// against 128-bit arithmetic: a sum that does not fit its result type must raise 389,
// never wrap.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "function_call.h"
#include "function_test_fixture.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "test_string_services.h"
#include "values/aggregate_functions.h"
#include "values/collation.h"
#include "values/operator_resolution.h"
#include "values/packed_decimal.h"
#include "values_test_support.h"


namespace {

// One aggregate node over one operand node (plus an optional separator for LIST).
class Accumulator {
 public:
  // Each node always gets both operands, so the value is operand 0 and the separator operand 1 for
  // every routine. The operands are linked by pointer, so a later row only has to change op_ in
  // place.
  Accumulator(int result_type, int operand_type, ExprRoutine routine, uint16_t param = 0)
      : routine_(routine) {
    op_ = FunctionCall::new_node(operand_type);
    sep_ = FunctionCall::new_node(TYPE_VARCHAR);
    // The separator starts as NULL and stays so unless separator() is called. LIST then joins with
    // nothing between the values: "a", "b", "c" gives "abc".
    sep_->flags |= EXPR_NULL;
    node_ = FunctionCall::new_node(result_type);
    if (param != 0) node_->type.param = param;
    node_->operand_count = 2;
    *expr_pair(node_, 0) = ExprOperandPair{EXPR_NO_VALUE_LINK, op_};
    *expr_pair(node_, 1) = ExprOperandPair{EXPR_NO_VALUE_LINK, sep_};
    node_->routine = routine;
  }
  ~Accumulator() {
    // The result is released through its type's descriptor while the node still exists. The
    // operands' buffers go through drop(), which also has to come before their nodes are freed.
    node_->type.descriptor->release_value(node_);
    drop(op_);
    drop(sep_);
    test_free_node(op_);
    test_free_node(sep_);
    test_free_node(node_);
  }
  // A new group: reset, then the initialising call.
  void begin() {
    node_->type.descriptor->reset_value(node_, 0);
    // begin() clears this flag right before the initialising call, while step() leaves it as it
    // is, so a call that starts a group can be told from a call for a row.
    node_->flags &= ~EXPR_EVALUATED;
    routine_(node_);
  }
  void separator(const char* s) {
    // drop() must run before the flags are overwritten, because it looks at EXPR_OWNS_VALUE to
    // decide whether a reference is to be released. The plain assignment that follows also removes
    // the EXPR_NULL set by the constructor.
    drop(sep_);
    sep_->flags = EXPR_EVALUATED | EXPR_OWNS_VALUE;
    sep_->value.ptr = static_cast<ValueBufferCore*>(vbuf_new_from_cstring(s, nullptr));
  }
  // One row; NULL rows are not passed (except to LIST, which tests for NULL itself).
  void row_int(std::optional<int64_t> v) {
    // A group made only of NULL rows therefore makes no row call at all and keeps the state the
    // initialising call left.
    if (!v) return;
    // An INT operand fills only part of the value, so the whole 64 bits are cleared first and
    // nothing of an earlier row remains beside it.
    op_->value.u64 = 0;
    // The member is chosen by the operand's type, not the result's: a BIGINT sum over INT operands
    // still gets its rows through i32.
    if (op_->type.descriptor->type_code() == TYPE_BIGINT) op_->value.i64 = *v;
    else op_->value.i32 = int32_t(*v);
    step();
  }
  void row_double(double v) {
    op_->value.f64 = v;
    step();
  }
  void row_text(const char* s) {
    drop(op_);
    // Assigning rather than OR-ing clears the EXPR_NULL of an earlier NULL row. The old buffer is
    // already gone by then, since drop() needs the old flags.
    op_->flags = EXPR_EVALUATED;
    if (s == nullptr) {
      op_->flags |= EXPR_NULL;
    } else {
      // The operand owns the new buffer, so the drop() of the next row or of the destructor
      // releases it exactly once.
      op_->flags |= EXPR_OWNS_VALUE;
      op_->value.ptr = static_cast<ValueBufferCore*>(vbuf_new_from_cstring(s, nullptr));
    }
    step();
  }
  ExprNode* node() { return node_; }
  bool is_null() const { return (node_->flags & EXPR_NULL) != 0; }
  bool changed() const { return (node_->flags & EXPR_CHANGED) != 0; }
  // Copies the result out by its stored length. The value pointer is used unchecked, so call this
  // only when the node holds a text: after begin() for LIST, after a first row for MIN and MAX.
  std::string text() const {
    auto* b = static_cast<ValueBufferCore*>(node_->value.ptr);
    std::string s(b->length, '\0');
    b->copy_out(s.data(), b->length);
    return s;
  }

 private:
  void step() {
    // Cleared before each row, so that changed() tells about the last call alone and not about an
    // earlier one.
    node_->flags &= ~EXPR_CHANGED;
    routine_(node_);
  }
  // Releases the buffer only if the node owns it, then clears both pointer and flag, so a second
  // call does nothing. For a numeric operand the flag is not set and no release takes place.
  static void drop(ExprNode* n) {
    if ((n->flags & EXPR_OWNS_VALUE) && n->value.ptr != nullptr)
      ref_release(static_cast<ValueBufferCore*>(n->value.ptr));
    n->value.ptr = nullptr;
    n->flags &= ~EXPR_OWNS_VALUE;
  }
  ExprRoutine routine_;
  ExprNode* op_;
  ExprNode* sep_;
  ExprNode* node_;
};

class AggregateFunctionsTest : public FunctionTest {
 protected:
  // The error state keeps its row until it is cleared, so a test that goes on after an expected
  // error must call err_clear() first.
  static bool range_error() { return err_current_state()->row == err_row(ERR_VALUE_OUT_OF_RANGE); }
};

using Rows = std::vector<std::optional<int64_t>>;

TEST_F(AggregateFunctionsTest, CountOfEmptyAndFilledGroups) {
  Accumulator count(TYPE_INT, TYPE_INT, bif_count_step);
  count.begin();
  EXPECT_FALSE(count.is_null());
  EXPECT_EQ(count.node()->value.i32, 0);
  // The 0 is counted like the other values, since COUNT looks at rows and not at what they hold:
  // three rows give 3.
  for (int64_t v : {5, 0, -2}) count.row_int(v);
  EXPECT_EQ(count.node()->value.i32, 3);
  EXPECT_TRUE(count.changed());
  count.begin();  // the next group starts from 0 again
  EXPECT_EQ(count.node()->value.i32, 0);
}

TEST_F(AggregateFunctionsTest, IntegerSumsNeverWrap) {
  // Held as 64-bit values so that the comparisons with the 128-bit sum, and MAX - 1 below, are not
  // done in 32 bits.
  const int64_t MAX = INT32_MAX, MIN = INT32_MIN;
  struct Case {
    int result_type;
    Rows rows;
  };
  // The running sum decides, not the total: MAX, MAX, MIN, MIN adds up to -2, which fits INT, yet
  // the second row already reaches 4294967294 and must raise the error. As BIGINT, three times MAX
  // is 6442450941 and is a normal result.
  std::vector<Case> cases = {
      {TYPE_INT, {}},
      {TYPE_INT, {std::nullopt, std::nullopt}},
      {TYPE_INT, {0, 0}},
      {TYPE_INT, {1, std::nullopt, 2, -7}},
      {TYPE_INT, {MAX, 0}},
      {TYPE_INT, {MAX, 1}},
      {TYPE_INT, {MIN, -1}},
      {TYPE_INT, {MAX, MAX, MIN, MIN}},
      {TYPE_INT, {MIN, MIN}},
      {TYPE_BIGINT, {MAX, MAX, MAX}},
      {TYPE_BIGINT, {MIN, MIN, MIN, 5}},
  };
  // Many large rows: 64-bit sums far past 32 bits.
  Rows many;
  // 50000 rows of MAX and 50000 of MAX - 1 add up to 214748364650000, far beyond 32 bits but well
  // inside 64.
  for (int i = 0; i < 100000; ++i) many.push_back(i % 2 == 0 ? MAX : MAX - 1);
  cases.push_back({TYPE_BIGINT, many});
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Without this, the error raised by {MAX, 1} would still be set in the BIGINT cases, which
    // expect none.
    err_clear();
    Accumulator sum(c.result_type, TYPE_INT, bif_sum_int32_step);
    sum.begin();
    EXPECT_TRUE(sum.is_null()) << "case " << i;
    __int128 exact = 0;
    bool any = false, overflow = false;
    for (auto& r : c.rows) {
      if (!r) continue;
      any = true;
      exact += *r;
      sum.row_int(r);
      // Only INT results are tested for overflow here, because the BIGINT cases stay far below the
      // 64-bit limit; that limit has its own test.
      if (c.result_type == TYPE_INT && (exact > MAX || exact < MIN)) {
        // The running sum left the result type: the statement stops here with 389.
        overflow = true;
        EXPECT_TRUE(range_error()) << "case " << i;
        EXPECT_TRUE(sum.is_null()) << "case " << i;
        break;
      }
    }
    if (overflow) continue;
    EXPECT_FALSE(range_error()) << "case " << i;
    // Separates a group without values, whose sum is NULL, from {0, 0}, whose sum is a real 0.
    if (!any) {
      EXPECT_TRUE(sum.is_null()) << "case " << i;
      continue;
    }
    ASSERT_FALSE(sum.is_null()) << "case " << i;
    int64_t got = c.result_type == TYPE_BIGINT ? sum.node()->value.i64 : sum.node()->value.i32;
    EXPECT_EQ(__int128(got), exact) << "case " << i;
  }
}

TEST_F(AggregateFunctionsTest, BigintSumOverflowIsAnError) {
  Accumulator sum(TYPE_BIGINT, TYPE_BIGINT, bif_sum_int32_step);
  sum.begin();
  // Walks up to the exact limit: INT64_MAX - 1 plus 1 is still a valid sum, and only the next 1
  // goes past it. The operand is BIGINT here, so row_int() fills i64.
  sum.row_int(INT64_MAX - 1);
  sum.row_int(1);
  EXPECT_FALSE(range_error());
  EXPECT_EQ(sum.node()->value.i64, INT64_MAX);
  sum.row_int(1);
  EXPECT_TRUE(range_error());
  EXPECT_TRUE(sum.is_null());
}

TEST_F(AggregateFunctionsTest, DoubleSums) {
  Accumulator d(TYPE_DOUBLE, TYPE_DOUBLE, bif_sum_double_step);
  d.begin();
  EXPECT_TRUE(d.is_null());
  // A first row of 0.0 must end the NULL state although the sum's value does not change.
  d.row_double(0.0);
  EXPECT_FALSE(d.is_null());
  EXPECT_EQ(d.node()->value.f64, 0.0);
  d.row_double(1.5);
  d.row_double(-0.25);
  // 1.5, -0.25 and 1.25 are exact in binary, so comparing for equality is sound.
  EXPECT_EQ(d.node()->value.f64, 1.25);

}

TEST_F(AggregateFunctionsTest, MinMaxOfNumbersAndTexts) {
  Accumulator mx(TYPE_INT, TYPE_INT, bif_max_step), mn(TYPE_INT, TYPE_INT, bif_min_step);
  mx.begin();
  mn.begin();
  EXPECT_TRUE(mx.is_null());
  EXPECT_TRUE(mn.is_null());
  for (int64_t v : {3, -8, 12, 12, 0}) {
    mx.row_int(v);
    mn.row_int(v);
  }
  EXPECT_EQ(mx.node()->value.i32, 12);
  EXPECT_EQ(mn.node()->value.i32, -8);

  // Text comparison needs a collation, so one is built and installed before the first text row. It
  // is a local of this test, and the reset to nullptr at the end keeps later tests from using it
  // after it is gone.
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, false, false);
  cpt_finish(&c, false);
  test_strings_set_database(&c, false);
  Accumulator tx(TYPE_LONG_VARCHAR, TYPE_LONG_VARCHAR, bif_max_step),
      tn(TYPE_LONG_VARCHAR, TYPE_LONG_VARCHAR, bif_min_step);
  tx.begin();
  tn.begin();
  // The largest text comes third and the smallest second, so keeping simply the first or the last
  // row would fail.
  for (const char* s : {"pear", "apple", "quince", "fig"}) {
    tx.row_text(s);
    tn.row_text(s);
  }
  EXPECT_EQ(tx.text(), "quince");
  EXPECT_EQ(tn.text(), "apple");
  test_strings_set_database(nullptr, false);
}

TEST_F(AggregateFunctionsTest, ListSkipsNullAndEmptyValues) {
  struct Case {
    const char* separator;
    std::vector<const char*> rows;
    std::string want;
  };
  // A separator stands only between values that were kept: with "--", the rows "" and "x" give "x"
  // and not "--x". An empty group gives an empty text, not NULL.
  std::vector<Case> cases = {
      {",", {}, ""},
      {",", {"a", "", "b"}, "a,b"},
      {",", {nullptr, "a", nullptr, "b", ""}, "a,b"},
      {nullptr, {"a", "b", "c"}, "abc"},
      {"--", {"", "x"}, "x"},
      {", ", {"one", "two", "three"}, "one, two, three"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Accumulator list(TYPE_LONG_VARCHAR, TYPE_LONG_VARCHAR, bif_list_step);
    if (cases[i].separator != nullptr) list.separator(cases[i].separator);
    list.begin();
    EXPECT_FALSE(list.is_null()) << i;
    for (const char* r : cases[i].rows) list.row_text(r);
    EXPECT_EQ(list.text(), cases[i].want) << i;
  }
  // A long list grows past its first block.
  Accumulator list(TYPE_LONG_VARCHAR, TYPE_LONG_VARCHAR, bif_list_step);
  list.separator(",");
  list.begin();
  std::string want;
  // The 500 numbers take 1390 digits and 499 commas, 1889 characters in all.
  for (int i = 0; i < 500; ++i) {
    std::string v = std::to_string(i);
    list.row_text(v.c_str());
    want += (i == 0 ? "" : ",") + v;
  }
  EXPECT_EQ(list.text(), want);
}

// Choice routines over INT operands: nullopt stands for NULL.
std::optional<int64_t> choose(ExprRoutine r, std::vector<std::optional<int64_t>> ops) {
  FunctionCall call(TYPE_INT);
  for (auto& o : ops) {
    if (o) call.int_arg(*o);
    else call.null_arg(TYPE_INT);
  }
  call.run(r);
  // NULL is tested before the value is read, because i32 means nothing in a NULL result.
  if (call.is_null()) return std::nullopt;
  return call.node()->value.i32;
}

TEST_F(AggregateFunctionsTest, ValueChoiceTable) {
  const auto N = std::nullopt;
  struct Case {
    const char* name;
    ExprRoutine r;
    std::vector<std::optional<int64_t>> ops;
    std::optional<int64_t> want;
  };
  // NULL rules differ by routine. GREATEST and LEAST skip NULLs, NULLIF(1, NULL) keeps 1, and a
  // NULL condition gives NULL in "if" but the last operand, 20, in "ifr". A missing else value
  // gives NULL. ARGN counts from 1, so 0, -1 and 3 over two values give NULL.
  std::vector<Case> cases = {
      {"coalesce", bif_coalesce, {N, 2, 3}, 2},
      {"coalesce", bif_coalesce, {N, N}, N},
      {"coalesce", bif_coalesce, {7}, 7},
      {"nullif", bif_nullif, {1, 1}, N},
      {"nullif", bif_nullif, {1, N}, 1},
      {"nullif", bif_nullif, {N, 1}, N},
      {"nullif", bif_nullif, {1, 2}, 1},
      {"greatest", bif_greatest, {3, 9, -1}, 9},
      {"greatest", bif_greatest, {N, 4, 2}, 4},
      {"greatest", bif_greatest, {5, N, 6}, 6},
      {"least", bif_least, {3, 9, -1}, -1},
      {"least", bif_least, {N, N}, N},
      {"if", bif_if_value, {1, 10, 20}, 10},
      {"if", bif_if_value, {0, 10, 20}, 20},
      {"if", bif_if_value, {N, 10, 20}, N},
      {"if", bif_if_value, {0, 10}, N},
      {"if", bif_if_value, {1, N, 20}, N},
      {"ifr", bif_if_value_reversed, {1, 10, 20}, 10},
      {"ifr", bif_if_value_reversed, {0, 10, 20}, 20},
      {"ifr", bif_if_value_reversed, {N, 10, 20}, 20},
      {"ifr", bif_if_value_reversed, {N, 10}, N},
      {"argn", bif_argn, {0, 10, 20}, N},
      {"argn", bif_argn, {-1, 10, 20}, N},
      {"argn", bif_argn, {1, 10, 20}, 10},
      {"argn", bif_argn, {2, 10, 20}, 20},
      {"argn", bif_argn, {3, 10, 20}, N},
      {"argn", bif_argn, {N, 10, 20}, N},
      {"argn", bif_argn, {1, N, 20}, N},
      {"last", bif_last_of, {1, 2, 3}, 3},
      {"last", bif_last_of, {1, 2, N}, N},
  };
  for (auto& c : cases) {
    std::string shown;
    for (auto& o : c.ops) shown += (o ? std::to_string(*o) : "NULL") + " ";
    EXPECT_EQ(choose(c.r, c.ops), c.want) << c.name << " " << shown;
  }
  // A chosen operand of another integer width is converted into the node's type.
  FunctionCall call(TYPE_BIGINT);
  // The negative value checks sign extension: widened without it, -40000 would come out as
  // 4294927296.
  call.null_arg(TYPE_INT).int_arg(-40000, TYPE_INT).run(bif_coalesce);
  EXPECT_EQ(call.node()->value.i64, -40000);
  // Texts.
  FunctionCall texts(TYPE_LONG_VARCHAR);
  texts.null_arg(TYPE_LONG_VARCHAR).text_arg("x").text_arg("y").run(bif_coalesce);
  EXPECT_EQ(texts.text(), "x");
}

TEST_F(AggregateFunctionsTest, RowHash) {
  {
    FunctionCall none(TYPE_UNSIGNED_INT);
    none.run(bif_eval_row_hash);
    // With no operands the hash is just its starting value, the same number the next block starts
    // from.
    EXPECT_EQ(none.node()->value.u32, 0x66F80588u);
  }
  {
    FunctionCall one(TYPE_UNSIGNED_INT);
    one.null_arg(TYPE_INT).run(bif_eval_row_hash);
    // A NULL operand still takes a step: hash * 5 + 0x2343ACCE, cut to 32 bits. From 0x66F80588
    // this gives 0x2261BC876, of which 0x261BC876 remains.
    EXPECT_EQ(one.node()->value.u32, uint32_t(uint64_t(0x66F80588u) * 5 + 0x2343ACCEu));
  }
  auto hash = [](std::vector<std::optional<int64_t>> ops) {
    FunctionCall call(TYPE_UNSIGNED_INT);
    for (auto& o : ops) {
      if (o) call.int_arg(*o);
      else call.null_arg(TYPE_INT);
    }
    call.run(bif_eval_row_hash);
    return call.node()->value.u32;
  };
  // The last operand is folded in first: (a, b) and (b, a) differ, and equal rows agree.
  EXPECT_NE(hash({1, 2}), hash({2, 1}));
  EXPECT_EQ(hash({1, std::nullopt, 3}), hash({1, std::nullopt, 3}));
  // NULL is not skipped, so its place in the row matters too.
  EXPECT_NE(hash({1, std::nullopt}), hash({std::nullopt, 1}));
}

TEST_F(AggregateFunctionsTest, LengthAndDecimalHooks) {
  // Builds a node with typed operands but no values, which is enough for hooks that work on types
  // and parameters. Every node made goes into keep, and each one is freed singly at the end of the
  // test.
  auto node_with = [](int type, std::vector<std::pair<int, uint16_t>> ops, std::vector<ExprNode*>* keep) {
    ExprNode* n = test_node_block(uint32_t(ops.size()));
    n->type.descriptor = type_descriptor_for(type);
    n->operand_count = uint32_t(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      ExprNode* o = FunctionCall::new_node(ops[i].first);
      o->type.param = ops[i].second;
      keep->push_back(o);
      *expr_pair(n, uint32_t(i)) = ExprOperandPair{EXPR_NO_VALUE_LINK, o};
    }
    keep->push_back(n);
    return n;
  };
  std::vector<ExprNode*> keep;
  // The node starts as the long type, and the hook narrows it because 10 + 20 = 30 fits a VARCHAR.
  ExprNode* c1 = node_with(TYPE_LONG_VARCHAR, {{TYPE_VARCHAR, 10}, {TYPE_VARCHAR, 20}}, &keep);
  hook_concat_length(nullptr, c1);
  EXPECT_EQ(c1->type.descriptor->type_code(), TYPE_VARCHAR);
  EXPECT_EQ(c1->type.param, 30);
  // This case and the next sit on either side of the limit: 30000 + 2767 = 32767 stays LONG
  // BINARY, while 32766 becomes BINARY.
  ExprNode* c2 = node_with(TYPE_LONG_BINARY, {{TYPE_BINARY, 30000}, {TYPE_BINARY, 2767}}, &keep);
  hook_concat_length(nullptr, c2);
  EXPECT_EQ(c2->type.descriptor->type_code(), TYPE_LONG_BINARY);
  EXPECT_EQ(c2->type.param, 32767);
  ExprNode* c3 = node_with(TYPE_LONG_BINARY, {{TYPE_BINARY, 30000}, {TYPE_BINARY, 2766}}, &keep);
  hook_concat_length(nullptr, c3);
  EXPECT_EQ(c3->type.descriptor->type_code(), TYPE_BINARY);
  EXPECT_EQ(c3->type.param, 32766);
  // Here the longest operand counts, 40, and not the sum of 52.
  ExprNode* m = node_with(TYPE_VARCHAR, {{TYPE_VARCHAR, 5}, {TYPE_VARCHAR, 40}, {TYPE_VARCHAR, 7}}, &keep);
  hook_max_length(nullptr, m);
  EXPECT_EQ(m->type.param, 40);
  // DECIMAL(10,2) and DECIMAL(8,5): 8 integer digits, scale 5.
  ExprNode* d = node_with(TYPE_DECIMAL, {{TYPE_DECIMAL, type_param_decimal(10, 2)}, {TYPE_DECIMAL, type_param_decimal(8, 5)}},
                          &keep);
  // Integer digits and scale are maximised separately: max(10 - 2, 8 - 5) = 8 and max(2, 5) = 5,
  // so the precision is 8 + 5 = 13, more than either operand has.
  hook_decimal_params_all(nullptr, d);
  EXPECT_EQ(type_param_precision(d->type.param), 13);
  EXPECT_EQ(type_param_scale(d->type.param), 5);
  ExprNode* s = node_with(TYPE_DECIMAL, {{TYPE_DECIMAL, type_param_decimal(125, 3)}}, &keep);
  s->type.param = type_param_decimal(125, 3);
  hook_sum_decimal_precision(nullptr, s);
  EXPECT_EQ(type_param_precision(s->type.param), AGG_DECIMAL_PRECISION_LIMIT);
  EXPECT_EQ(type_param_scale(s->type.param), 3);
  for (ExprNode* n : keep) test_free_node(n);
}

TEST_F(AggregateFunctionsTest, CommonTypeThenChoice) {
  ExprBuilder& b = g_default_expr_builder;
  // Operands of SMALLINT, INT and BIGINT meet in BIGINT; each is converted (the
  // conversions are not evaluated here: they are not constant).
  ExprNode* n = b.new_node(3);
  // Typed NULLs give the hook the operand types it needs without any values.
  expr_pair(n, 0)->operand = b.new_null(TYPE_SMALLINT);
  expr_pair(n, 1)->operand = b.new_null(TYPE_INT);
  expr_pair(n, 2)->operand = b.new_null(TYPE_BIGINT);
  ASSERT_EQ(hook_common_type_all(nullptr, n), n);
  EXPECT_EQ(n->type.descriptor->type_code(), TYPE_BIGINT);
  // The operands are read again through their pairs, since a conversion may have put a new node in
  // the place of the old one.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(op_type_code(expr_pair(n, i)->operand), TYPE_BIGINT) << i;
  EXPECT_NE(n->flags & EXPR_LEAF, 0u);
  // Frees the node together with its operands, including conversions the hook added, so no list of
  // nodes is kept here.
  expr_free_tree(n);

  // COALESCE and GREATEST over operands of one type, after the hook.
  int64_t big = int64_t(1) << 40, seven = 7;
  ExprNode* c = b.new_node(3);
  expr_pair(c, 0)->operand = b.new_null(TYPE_BIGINT);
  expr_pair(c, 1)->operand = b.new_bigint_literal(&seven);
  expr_pair(c, 2)->operand = b.new_bigint_literal(&big);
  ASSERT_EQ(hook_common_type_all(nullptr, c), c);
  // The three routines run on the same node, each replacing the last result: 7, then big, then 7
  // again, so a leftover value would show.
  bif_coalesce(c);
  EXPECT_EQ(c->value.i64, 7);
  bif_greatest(c);
  EXPECT_EQ(c->value.i64, big);
  bif_least(c);
  EXPECT_EQ(c->value.i64, 7);
  expr_free_tree(c);

  // IF-value form: operand 1 is the condition and keeps its type.
  ExprNode* f = b.new_node(3);
  expr_pair(f, 0)->operand = b.new_literal_int(1, TYPE_SMALLINT, 0);
  expr_pair(f, 1)->operand = b.new_null(TYPE_SMALLINT);
  expr_pair(f, 2)->operand = b.new_null(TYPE_INT);
  // The result type comes from operands 2 and 3 alone: SMALLINT and INT meet in INT, and the
  // second operand is converted while the condition stays SMALLINT.
  ASSERT_EQ(hook_common_type_from_second(nullptr, f), f);
  EXPECT_EQ(op_type_code(expr_pair(f, 0)->operand), TYPE_SMALLINT);
  EXPECT_EQ(op_type_code(expr_pair(f, 1)->operand), TYPE_INT);
  EXPECT_EQ(f->type.descriptor->type_code(), TYPE_INT);
  expr_free_tree(f);
}

}  // namespace
