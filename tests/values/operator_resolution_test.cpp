// Resolution: the signature search (first exact entry, else the last acceptable one, else
// the fallback), untyped parameters, stepwise promotion and demotion, the common type of
// two values, the conversion table for every pair of type families, and errors 391/390.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator_test_support.h"
#include "runtime/error_codes.h"
#include "values/conversion.h"
#include "values/operator_resolution.h"
#include "values/operator_routines.h"
#include "values/operator_tables.h"
#include "values_test_support.h"

using namespace optest;

namespace {

class ResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    test_option_clear_all();
    live_before_ = test_heap_live_blocks();
  }
  void TearDown() override { EXPECT_EQ(test_heap_live_blocks(), live_before_) << "blocks leaked"; }
  long live_before_ = 0;
};

// A node of a type with no value (resolution never evaluates it).
ExprNode* typed_node(int type_code) {
  ExprNode* n = builder().new_node(0);
  val_init_type(&n->type, type_code, 0);
  n->flags |= EXPR_NULL;
  return n;
}

ExprNode* untyped_param() {
  ExprNode* n = builder().new_node(0);
  n->routine = expr_eval_untyped_param;
  return n;
}

ExprNode* with_operands(std::vector<ExprNode*> ops) {
  ExprNode* n = builder().new_node(static_cast<uint32_t>(ops.size()));
  for (size_t i = 0; i < ops.size(); ++i) expr_pair(n, static_cast<uint32_t>(i))->operand = ops[i];
  return n;
}

void r1(ExprNode*) {}
void r2(ExprNode*) {}
void r3(ExprNode*) {}
void r4(ExprNode*) {}

// A context that builds for a statement (so failures raise errors) but never folds.
class OperatorTestContext final : public ExprContext {
 public:
  void* statement() override { return this; }
  void* node_heap() override { return nullptr; }
  void* stream_owner() override { return nullptr; }
  void register_column_node(ExprNode*) override {}
  ExprNode* register_aggregate(ExprNode* node) override { return node; }
  ExprNode* error_result() override { return nullptr; }
  void* aux_object() override { return nullptr; }
  void release_nodes() override {}
  ExprNode* recycled_node(uint32_t) override { return nullptr; }
  void flags_changed(uint32_t) override {}
  ExprNode* finish_node(ExprNode* node) override { return node; }
};

struct Step {
  int type_code;
  ExprRoutine routine;  // null: any (a promotion or demotion step of the type family)
};

// The chain of conversion nodes from `top` down to `source`, compared with `want`.
void expect_chain(ExprNode* top, ExprNode* source, const std::vector<Step>& want,
                  const std::string& what) {
  ExprNode* n = top;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NE(n, nullptr) << what << " step " << i;
    ASSERT_NE(n, source) << what << ": chain shorter than expected at step " << i;
    EXPECT_EQ(op_type_code(n), want[i].type_code) << what << " step " << i;
    if (want[i].routine != nullptr) {
      EXPECT_EQ(reinterpret_cast<void*>(n->routine), reinterpret_cast<void*>(want[i].routine))
          << what << " step " << i;
    }
    ASSERT_EQ(n->operand_count, 1u) << what << " step " << i;
    n = n->operands[0].operand;
  }
  EXPECT_EQ(n, source) << what << ": chain longer than expected";
}

}  // namespace

// Entries that all need conversions: the last acceptable one wins. An entry reached by
// promotion alone wins at once wherever it stands; without any acceptable entry the
// fallback (the last entry) is taken only when allowed.
TEST_F(ResolutionTest, SignatureSearch) {
  const SignatureEntry table[] = {
      {TYPE_SMALLINT, 0, 0, 0, TYPE_SMALLINT, r1, hook_identity},
      {TYPE_DATE, 0, 0, 0, TYPE_DATE, r2, hook_identity},
      {TYPE_INT, 0, 0, 0, TYPE_INT, r3, hook_identity},
      {TYPE_STRING, 0, 0, 0, TYPE_STRING, r4, hook_identity},
      {0, 0, 0, SIG_END, 0, nullptr, nullptr},
  };
  ExprNode* big = typed_node(TYPE_BIGINT);
  ExprNode* node = with_operands({big});
  int exact = -1;
  // bigint is reached from smallint and from int (both need a demotion): the last wins.
  EXPECT_EQ(type_find_signature(table, node, nullptr, false, &exact), &table[2]);
  EXPECT_EQ(exact, 0);

  // A smallint reaches the first entry directly.
  node->operands[0].operand = typed_node(TYPE_SMALLINT);
  EXPECT_EQ(type_find_signature(table, node, nullptr, false, &exact), &table[0]);
  EXPECT_EQ(exact, 1);
  free_tree(node->operands[0].operand);

  // A timestamp is convertible to the date entry (a demotion): the only candidate.
  node->operands[0].operand = typed_node(TYPE_TIMESTAMP);
  EXPECT_EQ(type_find_signature(table, node, nullptr, false, &exact), &table[1]);
  EXPECT_EQ(exact, 0);
  free_tree(node->operands[0].operand);

  // A binary value reaches nothing: no entry, or the fallback when allowed.
  node->operands[0].operand = typed_node(TYPE_BINARY);
  EXPECT_EQ(type_find_signature(table, node, nullptr, false, &exact), nullptr);
  EXPECT_EQ(type_find_signature(table, node, nullptr, true, &exact), &table[3]);
  EXPECT_EQ(exact, 0);
  free_tree(node->operands[0].operand);

  // A target: entries whose result neither reaches it nor is reached are skipped.
  node->operands[0].operand = typed_node(TYPE_DATE);
  TypeRef ts;
  val_init_type(&ts, TYPE_TIMESTAMP, 0);
  EXPECT_EQ(type_find_signature(table, node, &ts, false, &exact), &table[1]);
  EXPECT_EQ(exact, 0);  // the result only reaches the target
  TypeRef text;
  val_init_type(&text, TYPE_STRING, 0);
  EXPECT_EQ(type_find_signature(table, node, &text, false, &exact), nullptr);
  free_tree(node->operands[0].operand);
  node->operands[0].operand = big;
  free_tree(node);

  // A node without operands takes the first entry.
  ExprNode* none = builder().new_node(0);
  EXPECT_EQ(type_find_signature(table, none, nullptr, false, &exact), &table[0]);
  EXPECT_EQ(exact, 1);
  free_tree(none);
}

// Resolution inserts the conversions the chosen entry needs: an exact entry promotes the
// operand step by step, an entry reached only by conversion gets a conversion node.
TEST_F(ResolutionTest, ResolutionConvertsOperands) {
  run_as_task([] {
    // smallint + bigint: both reach bigint; the smallint climbs two steps.
    ExprNode* s = typed_node(TYPE_SMALLINT);
    ExprNode* b = typed_node(TYPE_BIGINT);
    ExprNode* n = builder().new_binary_operator(&g_op_add, s, b);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(op_type_code(n), TYPE_BIGINT);
    EXPECT_EQ(reinterpret_cast<void*>(n->routine), reinterpret_cast<void*>(op_add_int64));
    expect_chain(n->operands[0].operand, s, {{TYPE_BIGINT, nullptr}, {TYPE_INT, nullptr}},
                 "smallint + bigint");
    EXPECT_EQ(n->operands[1].operand, b);
    free_tree(n);

    // An untyped host parameter takes the type of the entry's operand code in place.
    ExprNode* p = untyped_param();
    ExprNode* i = typed_node(TYPE_INT);
    ExprNode* m = builder().new_binary_operator(&g_op_multiply, p, i);
    EXPECT_EQ(m->operands[0].operand, p);
    EXPECT_EQ(op_type_code(p), TYPE_INT);
    EXPECT_EQ(reinterpret_cast<void*>(m->routine), reinterpret_cast<void*>(op_mul_int32_checked));
    free_tree(m);

    // int with double: the decimal-with-double entry converts the int to double.
    ExprNode* d = typed_node(TYPE_DOUBLE);
    ExprNode* i2 = typed_node(TYPE_INT);
    ExprNode* q = builder().new_binary_operator(&g_op_subtract, i2, d);
    EXPECT_EQ(op_type_code(q), TYPE_DOUBLE);
    EXPECT_EQ(reinterpret_cast<void*>(q->routine), reinterpret_cast<void*>(op_sub_double));
    expect_chain(q->operands[0].operand, i2, {{TYPE_DOUBLE, conv_int32_to_double}},
                 "int - double");
    free_tree(q);
  });
}

// Converting a bigint to smallint inserts two demotion steps (to int, then to smallint);
// smallint to decimal three promotion steps; untyped operands just take the type.
TEST_F(ResolutionTest, StepwisePromotionAndDemotion) {
  run_as_task([] {
    ExprNode* big = typed_node(TYPE_BIGINT);
    ExprNode* small = builder().promote_to_type(big, TYPE_SMALLINT, nullptr, false);
    expect_chain(small, big, {{TYPE_SMALLINT, nullptr}, {TYPE_INT, nullptr}}, "bigint to smallint");
    free_tree(small);

    ExprNode* s = typed_node(TYPE_SMALLINT);
    ExprNode* dec = builder().promote_to_type(s, TYPE_DECIMAL, nullptr, true);
    expect_chain(dec, s, {{TYPE_DECIMAL, nullptr}, {TYPE_BIGINT, nullptr}, {TYPE_INT, nullptr}},
                 "smallint to decimal");
    // Implicit steps carry the marks.
    EXPECT_NE(dec->flags & EXPR_IMPLICIT_CONVERSION, 0u);
    free_tree(dec);

    ExprNode* bit = typed_node(TYPE_BIT);
    ExprNode* ub = builder().promote_to_type(bit, TYPE_UNSIGNED_BIGINT, nullptr, false);
    expect_chain(ub, bit,
                 {{TYPE_UNSIGNED_BIGINT, nullptr}, {TYPE_UNSIGNED_INT, nullptr},
                  {TYPE_UNSIGNED_SMALLINT, nullptr}, {TYPE_TINYINT, nullptr}},
                 "bit to unsigned bigint");
    free_tree(ub);

    // The same through the conversion entry point.
    ExprNode* big2 = typed_node(TYPE_BIGINT);
    ExprNode* small2 = builder().convert_to_type(big2, TYPE_SMALLINT, false, 0);
    expect_chain(small2, big2, {{TYPE_SMALLINT, nullptr}, {TYPE_INT, nullptr}}, "convert_to_type");
    free_tree(small2);

    // A target TypeRef is taken by the last step.
    ExprNode* i = typed_node(TYPE_INT);
    TypeRef target;
    val_init_type(&target, TYPE_DECIMAL, 0);
    target.param = type_param_decimal(12, 0);
    ExprNode* d = builder().promote_to_type(i, TYPE_DECIMAL, &target, false);
    EXPECT_EQ(d->type.param, type_param_decimal(12, 0));
    free_tree(d);

    ExprNode* p = untyped_param();
    ExprNode* typed = builder().promote_to_type(p, TYPE_DATE, nullptr, false);
    expect_chain(typed, p, {{TYPE_DATE, nullptr}}, "untyped to date");
    free_tree(typed);
  });
}

// The type two values are compared or combined in.
TEST_F(ResolutionTest, CommonType) {
  struct Case {
    int a, b, want;
  } cases[] = {
      {TYPE_TIME, TYPE_INT, TYPE_TIME},
      {TYPE_VARCHAR, TYPE_TIME, TYPE_TIME},
      {TYPE_DATE, TYPE_STRING, TYPE_TIMESTAMP},
      {TYPE_STRING, TYPE_DATE, TYPE_TIMESTAMP},
      {TYPE_DOUBLE, TYPE_DECIMAL, TYPE_DOUBLE},
      {TYPE_DECIMAL, TYPE_REAL, TYPE_DOUBLE},
      {TYPE_INT, TYPE_VARCHAR, TYPE_DECIMAL},
      {TYPE_BIT, TYPE_INT, TYPE_DECIMAL},
      {TYPE_SMALLINT, TYPE_INT, TYPE_INT},
      {TYPE_BIGINT, TYPE_SMALLINT, TYPE_BIGINT},
      {TYPE_TINYINT, TYPE_UNSIGNED_BIGINT, TYPE_UNSIGNED_BIGINT},
      {TYPE_REAL, TYPE_DOUBLE, TYPE_DOUBLE},
      {TYPE_DATE, TYPE_TIMESTAMP, TYPE_TIMESTAMP},
      {TYPE_DATE, TYPE_INT, TYPE_TIMESTAMP},
      {TYPE_LONG_VARCHAR, TYPE_BINARY, TYPE_LONG_BINARY},
      {TYPE_JAVA_OBJECT, TYPE_INT, TYPE_DECIMAL},
      {TYPE_JAVA_OBJECT, TYPE_LONG_BINARY, TYPE_LONG_BINARY_ALT},
      {TYPE_STRING, TYPE_JAVA_OBJECT, TYPE_LONG_VARCHAR},
      {TYPE_NONE, TYPE_DATE, TYPE_DATE},
      {TYPE_INT, TYPE_NONE, TYPE_INT},
      {TYPE_VARCHAR, TYPE_VARCHAR, TYPE_VARCHAR},
      {TYPE_ROW_ID, TYPE_INT, TYPE_DECIMAL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(type_common_type(c.a, c.b), c.want) << c.a << " with " << c.b;
}

// Every pair of type families converts through the routine the conversion table names,
// with the promotion and demotion steps around it, or fails with 390 naming both types.
TEST_F(ResolutionTest, ConversionTable) {
  run_as_task([] {
    struct Case {
      int from, to;
      std::vector<Step> chain;  // empty: no conversion exists
    } cases[] = {
        {TYPE_VARCHAR, TYPE_INT, {{TYPE_INT, conv_text_to_int32}}},
        {TYPE_VARCHAR, TYPE_SMALLINT, {{TYPE_SMALLINT, nullptr}, {TYPE_INT, conv_text_to_int32}}},
        {TYPE_VARCHAR, TYPE_TINYINT,
         {{TYPE_TINYINT, nullptr}, {TYPE_UNSIGNED_SMALLINT, nullptr}, {TYPE_UNSIGNED_INT, conv_text_to_uint32}}},
        {TYPE_FIXCHAR, TYPE_BIT,
         {{TYPE_BIT, nullptr}, {TYPE_TINYINT, nullptr}, {TYPE_UNSIGNED_SMALLINT, nullptr},
          {TYPE_UNSIGNED_INT, conv_text_to_uint32}}},
        {TYPE_VARCHAR, TYPE_UNSIGNED_INT, {{TYPE_UNSIGNED_INT, conv_text_to_uint32}}},
        {TYPE_VARCHAR, TYPE_BIGINT, {{TYPE_BIGINT, conv_text_to_int64}}},
        {TYPE_VARCHAR, TYPE_UNSIGNED_BIGINT, {{TYPE_UNSIGNED_BIGINT, conv_text_to_uint64}}},
        {TYPE_VARCHAR, TYPE_REAL, {{TYPE_REAL, conv_text_to_real}}},
        {TYPE_VARCHAR, TYPE_DOUBLE, {{TYPE_DOUBLE, conv_text_to_double}}},
        {TYPE_LONG_VARCHAR, TYPE_DECIMAL, {{TYPE_DECIMAL, conv_text_to_decimal}}},
        {TYPE_VARCHAR, TYPE_DATE, {{TYPE_DATE, conv_text_to_datetime}}},
        {TYPE_VARCHAR, TYPE_TIME, {{TYPE_TIME, conv_text_to_datetime}}},
        {TYPE_VARCHAR, TYPE_TIMESTAMP, {{TYPE_TIMESTAMP, conv_text_to_datetime}}},
        {TYPE_VARCHAR, TYPE_BINARY, {{TYPE_BINARY, conv_generic_convert}}},
        {TYPE_INT, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_int32_to_text}}},
        {TYPE_SMALLINT, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_int32_to_text}, {TYPE_INT, nullptr}}},
        {TYPE_BIT, TYPE_STRING,
         {{TYPE_STRING, conv_uint32_to_text}, {TYPE_UNSIGNED_INT, nullptr},
          {TYPE_UNSIGNED_SMALLINT, nullptr}, {TYPE_TINYINT, nullptr}}},
        {TYPE_UNSIGNED_INT_ALT, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_uint32_to_text}}},
        {TYPE_BIGINT, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_int64_to_text}}},
        {TYPE_UNSIGNED_BIGINT, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_uint64_to_text}}},
        {TYPE_REAL, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_double_to_text}, {TYPE_DOUBLE, nullptr}}},
        {TYPE_DECIMAL, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_decimal_to_text}}},
        {TYPE_DATE, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_datetime_to_text}}},
        {TYPE_TIME, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_datetime_to_text}}},
        {TYPE_TIMESTAMP, TYPE_LONG_VARCHAR, {{TYPE_LONG_VARCHAR, conv_datetime_to_text}}},
        {TYPE_BINARY, TYPE_VARCHAR, {{TYPE_VARCHAR, conv_generic_convert}}},
        {TYPE_DOUBLE, TYPE_INT, {{TYPE_INT, conv_double_to_int32}}},
        {TYPE_DOUBLE, TYPE_SMALLINT, {{TYPE_SMALLINT, nullptr}, {TYPE_INT, conv_double_to_int32}}},
        {TYPE_DOUBLE, TYPE_TINYINT,
         {{TYPE_TINYINT, nullptr}, {TYPE_UNSIGNED_SMALLINT, nullptr}, {TYPE_UNSIGNED_INT, conv_double_to_uint32}}},
        {TYPE_REAL, TYPE_BIGINT, {{TYPE_BIGINT, conv_double_to_int64}, {TYPE_DOUBLE, nullptr}}},
        {TYPE_DOUBLE, TYPE_UNSIGNED_BIGINT, {{TYPE_UNSIGNED_BIGINT, conv_double_to_uint64}}},
        {TYPE_DOUBLE, TYPE_DECIMAL, {{TYPE_DECIMAL, conv_text_to_decimal}, {TYPE_STRING, conv_double_to_text}}},
        {TYPE_INT, TYPE_DOUBLE, {{TYPE_DOUBLE, conv_int32_to_double}}},
        {TYPE_SMALLINT, TYPE_DOUBLE, {{TYPE_DOUBLE, conv_int32_to_double}, {TYPE_INT, nullptr}}},
        {TYPE_UNSIGNED_INT, TYPE_DOUBLE, {{TYPE_DOUBLE, conv_uint32_to_double}}},
        // To real in one rounding: never down the integer chain, never through double.
        {TYPE_INT, TYPE_REAL, {{TYPE_REAL, conv_int32_to_real}}},
        {TYPE_SMALLINT, TYPE_REAL, {{TYPE_REAL, conv_int32_to_real}, {TYPE_INT, nullptr}}},
        {TYPE_UNSIGNED_INT, TYPE_REAL, {{TYPE_REAL, conv_uint32_to_real}}},
        {TYPE_BIGINT, TYPE_REAL, {{TYPE_REAL, conv_text_to_real}, {TYPE_STRING, conv_int64_to_text}}},
        {TYPE_UNSIGNED_BIGINT, TYPE_REAL, {{TYPE_REAL, conv_text_to_real}, {TYPE_STRING, conv_uint64_to_text}}},
        {TYPE_DECIMAL, TYPE_REAL, {{TYPE_REAL, conv_text_to_real}, {TYPE_STRING, conv_decimal_to_text}}},
        {TYPE_DOUBLE, TYPE_REAL, {{TYPE_REAL, nullptr}}},
        {TYPE_BIGINT, TYPE_DOUBLE, {{TYPE_DOUBLE, conv_text_to_double}, {TYPE_STRING, conv_int64_to_text}}},
        {TYPE_DECIMAL, TYPE_DOUBLE, {{TYPE_DOUBLE, conv_text_to_double}, {TYPE_STRING, conv_decimal_to_text}}},
        {TYPE_INT, TYPE_UNSIGNED_INT, {{TYPE_UNSIGNED_INT, conv_int32_to_uint32}}},
        {TYPE_UNSIGNED_INT, TYPE_INT, {{TYPE_INT, conv_uint32_to_int32}}},
        {TYPE_SMALLINT, TYPE_UNSIGNED_SMALLINT, {{TYPE_UNSIGNED_SMALLINT, conv_int16_to_uint16}}},
        {TYPE_TINYINT, TYPE_SMALLINT, {{TYPE_SMALLINT, conv_uint16_to_int16}, {TYPE_UNSIGNED_SMALLINT, nullptr}}},
        {TYPE_BIGINT, TYPE_UNSIGNED_BIGINT, {{TYPE_UNSIGNED_BIGINT, conv_int64_to_uint64}}},
        {TYPE_UNSIGNED_INT, TYPE_BIGINT, {{TYPE_BIGINT, conv_uint64_to_int64}, {TYPE_UNSIGNED_BIGINT, nullptr}}},
        {TYPE_INT, TYPE_BINARY, {{TYPE_BINARY, conv_int32_to_binary}}},
        {TYPE_BIGINT, TYPE_BINARY, {{TYPE_BINARY, conv_int64_to_binary}}},
        {TYPE_REAL, TYPE_BINARY, {{TYPE_BINARY, conv_raw4_to_binary}}},
        {TYPE_DOUBLE, TYPE_BINARY, {{TYPE_BINARY, conv_raw8_to_binary}}},
        {TYPE_BINARY, TYPE_INT, {{TYPE_INT, conv_binary_to_int32}}},
        {TYPE_BINARY_ALT, TYPE_SMALLINT, {{TYPE_SMALLINT, nullptr}, {TYPE_INT, conv_binary_to_int32}}},
        {TYPE_BINARY, TYPE_BIGINT, {{TYPE_BIGINT, conv_binary_to_int64}}},
        {TYPE_BINARY, TYPE_DOUBLE, {{TYPE_DOUBLE, conv_binary_to_raw8}}},
        {TYPE_BINARY, TYPE_REAL, {{TYPE_REAL, conv_binary_to_raw4}}},
        {TYPE_DATE, TYPE_INT, {{TYPE_INT, conv_date_to_int}}},
        {TYPE_INT, TYPE_DATE, {{TYPE_DATE, conv_int_to_date}}},
        // Along one chain: steps only.
        {TYPE_DATE, TYPE_TIMESTAMP, {{TYPE_TIMESTAMP, nullptr}}},
        {TYPE_TIMESTAMP, TYPE_DATE, {{TYPE_DATE, nullptr}}},
        {TYPE_DECIMAL, TYPE_INT, {{TYPE_INT, nullptr}, {TYPE_BIGINT, nullptr}}},
        {TYPE_VARCHAR, TYPE_LONG_VARCHAR, {{TYPE_STRING, nullptr}, {TYPE_LONG_VARCHAR, nullptr}}},
        // No conversion.
        {TYPE_DATE, TYPE_BINARY, {}},
        {TYPE_TIME, TYPE_DATE, {}},
        {TYPE_JAVA_OBJECT, TYPE_INT, {}},
        {TYPE_INT, TYPE_JAVA_OBJECT, {}},
        {TYPE_ROW_ID, TYPE_VARCHAR, {}},
        {TYPE_TIMESTAMP, TYPE_DOUBLE, {}},
    };
    for (const Case& c : cases) {
      const std::string what = std::to_string(c.from) + " to " + std::to_string(c.to);
      ExprNode* source = typed_node(c.from);
      ExprNode* result = builder().convert_to_type(source, c.to, false, 0);
      if (c.chain.empty()) {
        EXPECT_EQ(result, nullptr) << what;
        EXPECT_EQ(err_current_number(), ERR_CANNOT_CONVERT) << what;
        auto args = error_args();
        ASSERT_EQ(args.size(), 2u) << what;
        char from[40], to[40];
        TypeRef t;
        val_init_type(&t, c.to, 0);
        type_format_name(&source->type, from, sizeof from, false);
        type_format_name(&t, to, sizeof to, false);
        EXPECT_EQ(args[0], from);
        EXPECT_EQ(args[1], to);
        err_clear();
        free_tree(source);
        continue;
      }
      EXPECT_EQ(err_current_number(), ERR_SUCCESS) << what;
      ASSERT_NE(result, nullptr) << what;
      if (c.from == TYPE_VARCHAR && c.to == TYPE_LONG_VARCHAR) {
        // varchar promotes to char, char to long varchar.
        expect_chain(result, source, {{TYPE_LONG_VARCHAR, nullptr}, {TYPE_STRING, nullptr}}, what);
      } else {
        expect_chain(result, source, c.chain, what);
      }
      free_tree(result);
    }
  });
}

// Conversions to text without a length take the width their hook gives.
TEST_F(ResolutionTest, TextLengthHooks) {
  run_as_task([] {
    struct Case {
      int from;
      uint16_t param;
      int to;
      uint16_t want;
    } cases[] = {
        {TYPE_INT, 0, TYPE_VARCHAR, 11},
        {TYPE_BIGINT, 0, TYPE_VARCHAR, 21},
        {TYPE_DOUBLE, 0, TYPE_VARCHAR, 16},
        {TYPE_INT, 0, TYPE_BINARY, 4},
        {TYPE_BIGINT, 0, TYPE_BINARY, 8},
        {TYPE_DECIMAL, type_param_decimal(10, 0), TYPE_VARCHAR, 12},
        {TYPE_DECIMAL, type_param_decimal(10, 2), TYPE_VARCHAR, 13},
        {TYPE_DATE, 0, TYPE_VARCHAR, 10},
    };
    for (const Case& c : cases) {
      ExprNode* source = typed_node(c.from);
      if (c.param != 0) source->type.param = c.param;
      TypeRef target;
      val_init_type(&target, c.to, 0);
      target.param = CONV_NO_LENGTH;
      ExprNode* r = builder().convert_to_typeref(source, &target, 1, false);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->type.param, c.want) << c.from << " to " << c.to;
      EXPECT_NE(r->flags & EXPR_KEEP_NULL, 0u);  // conversion errors are off
      free_tree(r);
    }
  });
}

// No signature accepts the operands: error 391 when building for a statement, plain null
// otherwise; the half-built node is freed either way.
TEST_F(ResolutionTest, NoMatchingOperator) {
  run_as_task([] {
    OperatorTestContext ctx;
    ExprBuilder b(&ctx);
    ExprNode* d = typed_node(TYPE_DATE);
    ExprNode* t = typed_node(TYPE_TIMESTAMP);
    EXPECT_EQ(b.new_binary_operator(&g_op_multiply, d, t), nullptr);
    EXPECT_EQ(err_current_number(), ERR_NO_MATCHING_OPERATOR);
    err_clear();
    EXPECT_EQ(builder().new_binary_operator(&g_op_multiply, d, t), nullptr);
    EXPECT_EQ(err_current_number(), ERR_SUCCESS);
    free_tree(d);
    free_tree(t);
  });
}
