// Values taken from a node's plan object (sub-query value, row counter, row position) and
// from the current database. The expected row-position bytes were produced with Python's
// struct.pack('<IB', page, slot); the expected row numbers follow the cursor-position
// convention (position 1 before the first row, k + 1 on the k-th row from the start,
// -(k + 1) on the k-th row from the end).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "test_plan_objects.h"
#include "test_string_services.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/plan_iterator.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"
#include "values_test_support.h"

namespace {

ExprBuilder& b() { return g_default_expr_builder; }

class PlanValueFunctionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    live_ = test_heap_live_blocks();
    test_db_set_block_limit(heap_oversize_limit());
  }
  void TearDown() override {
    for (ExprNode* n : roots_) expr_free_tree(n);
    test_db_set_block_limit(0);
    test_db_set_field_node_value(0);
    EXPECT_EQ(test_heap_live_blocks(), live_) << "blocks leaked";
  }

  // A node of `type_code` with `count` operands evaluated by `routine` through `plan`.
  ExprNode* node(ExprRoutine routine, int type_code, PlanIterator* plan, uint32_t count = 0) {
    ExprNode* n = b().new_node(count);
    val_init_type(&n->type, type_code, 0);
    n->flags = (n->flags & ~EXPR_EVALUATED) | EXPR_NULL_TOLERANT;
    n->routine = routine;
    if (plan != nullptr) expr_set_plan_object(n, plan);
    roots_.push_back(n);
    return n;
  }
  ExprNode* keep(ExprNode* n) {
    roots_.push_back(n);
    return n;
  }
  static void reevaluate(ExprNode* n) {
    expr_invalidate(n);
    expr_evaluate(n);
  }
  static bool is_null(const ExprNode* n) { return (n->flags & EXPR_NULL) != 0; }
  static std::string text(const ExprNode* n) {
    auto* buffer = static_cast<ValueBufferCore*>(n->value.ptr);
    if (buffer == nullptr) return {};
    std::string s(buffer->length, '\0');
    buffer->copy_out(s.data(), buffer->length);
    return s;
  }

  std::vector<ExprNode*> roots_;
  long live_ = 0;
};

TEST_F(PlanValueFunctionsTest, CounterBecomesTheRowNumber) {
  struct Case {
    int32_t position;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {1, 0},            // before the first row
      {2, 1},            // first row from the start
      {6, 5},
      {-1, 0},           // after the last row
      {-2, -1},          // first row from the end
      {-7, -6},
      {0, -1},           // zero counts as not negative
      {INT32_MAX, int64_t(INT32_MAX) - 1},
      {INT32_MIN, int64_t(INT32_MIN) + 1},
  };
  TestPlanObject plan;
  for (int type_code : {TYPE_INT, TYPE_BIGINT}) {
    ExprNode* n = node(bif_eval_plan_counter, type_code, &plan);
    for (const Case& c : cases) {
      plan.position = c.position;
      reevaluate(n);
      ASSERT_FALSE(is_null(n)) << c.position;
      EXPECT_NE(n->flags & EXPR_EVALUATED, 0u);
      if (type_code == TYPE_INT) {
        EXPECT_EQ(n->value.i32, int32_t(c.want)) << c.position;
      } else {
        EXPECT_EQ(n->value.i64, c.want) << c.position;
      }
    }
  }
  // A counter node whose plan was never bound has no row number.
  ExprNode* unbound = node(bif_eval_plan_counter, TYPE_INT, nullptr);
  expr_evaluate(unbound);
  EXPECT_TRUE(is_null(unbound));
}

TEST_F(PlanValueFunctionsTest, RowPositionFillsTheRowIdSlot) {
  struct Case {
    uint32_t page;
    uint8_t slot;
    uint8_t want[5];
  };
  const std::vector<Case> cases = {
      {0x0, 0, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {0x1, 254, {0x01, 0x00, 0x00, 0x00, 0xfe}},
      {0x12345678, 0x9a, {0x78, 0x56, 0x34, 0x12, 0x9a}},
      {0xffffffff, 7, {0xff, 0xff, 0xff, 0xff, 0x07}},
      {0x80000000, 1, {0x00, 0x00, 0x00, 0x80, 0x01}},
  };
  TestPlanObject scan;
  ExprNode* n = node(bif_eval_row_position, TYPE_ROW_ID, &scan);
  std::vector<ValueSlot> seen;
  for (const Case& c : cases) {
    scan.page = c.page;
    scan.slot = c.slot;
    n->value.u64 = ~uint64_t(0);  // whatever the slot held before
    reevaluate(n);
    ASSERT_FALSE(is_null(n)) << c.page;
    EXPECT_EQ(std::memcmp(n->value.bytes, c.want, 5), 0) << c.page;
    EXPECT_EQ(n->value.bytes[5] | n->value.bytes[6] | n->value.bytes[7], 0) << c.page;
    seen.push_back(n->value);
  }
  // The row-id type reads the slot the same way: positions order by page, then slot.
  const TypeDescriptor* row_id = type_descriptor_for(TYPE_ROW_ID);
  for (size_t i = 0; i < cases.size(); ++i) {
    for (size_t j = 0; j < cases.size(); ++j) {
      const auto a = std::make_pair(cases[i].page, cases[i].slot);
      const auto z = std::make_pair(cases[j].page, cases[j].slot);
      const int want = a < z ? TYPE_CMP_LESS : (z < a ? TYPE_CMP_GREATER : TYPE_CMP_EQUAL);
      EXPECT_EQ(row_id->compare(&seen[i], &seen[j]), want) << i << " vs " << j;
    }
  }
}

TEST_F(PlanValueFunctionsTest, RowPositionOfNoRowIsNull) {
  TestPlanObject scan;
  ExprNode* n = node(bif_eval_row_position, TYPE_ROW_ID, &scan);
  scan.page = 40;
  scan.slot = 3;
  expr_evaluate(n);
  ASSERT_FALSE(is_null(n));
  // The scan moves off its rows (past an end, or a null-extended outer-join side).
  scan.slot = PLAN_NO_ROW_SLOT;
  reevaluate(n);
  EXPECT_TRUE(is_null(n));
  EXPECT_NE(n->flags & EXPR_EVALUATED, 0u);
  scan.page = 41;
  scan.slot = 0;
  reevaluate(n);
  ASSERT_FALSE(is_null(n));
  EXPECT_EQ(n->value.bytes[0], 41);
  ExprNode* unbound = node(bif_eval_row_position, TYPE_ROW_ID, nullptr);
  expr_evaluate(unbound);
  EXPECT_TRUE(is_null(unbound));
}

TEST_F(PlanValueFunctionsTest, PlanValueFillsTheNode) {
  struct Case {
    std::optional<int32_t> row;  // the sub-plan's first result column; nullopt = NULL value
    bool has_row;
  };
  const std::vector<Case> cases = {
      {42, true}, {-5, true}, {std::nullopt, true}, {0, true}, {7, false}, {INT32_MIN, true},
  };
  TestPlanObject plan;
  ExprNode* n = node(bif_eval_plan_value, TYPE_INT, &plan);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    plan.row = !c.has_row ? nullptr
               : c.row    ? keep(b().new_literal_int(*c.row, TYPE_INT, 0))
                          : keep(b().new_null(TYPE_INT));
    const int calls = plan.value_calls;
    reevaluate(n);
    EXPECT_EQ(plan.value_calls, calls + 1) << "case " << i;
    EXPECT_NE(n->flags & EXPR_EVALUATED, 0u) << "case " << i;
    // No row and a NULL first column both give NULL, never the previous row's value.
    const bool want_null = !c.has_row || !c.row;
    ASSERT_EQ(is_null(n), want_null) << "case " << i;
    if (!want_null) {
      EXPECT_EQ(n->value.i32, *c.row) << "case " << i;
    }
  }
  ExprNode* unbound = node(bif_eval_plan_value, TYPE_INT, nullptr);
  expr_evaluate(unbound);
  EXPECT_TRUE(is_null(unbound));
}

TEST_F(PlanValueFunctionsTest, PlanValueOfStringsReleasesTheOldValue) {
  TestPlanObject plan;
  ExprNode* first = keep(b().new_string_literal("first sub-query value"));
  ExprNode* second = keep(b().new_string_literal("second"));
  ExprNode* n = node(bif_eval_plan_value, first->type.descriptor->type_code(), &plan);
  n->type = first->type;
  n->type.param = 100;
  plan.row = first;
  expr_evaluate(n);
  ASSERT_FALSE(is_null(n));
  EXPECT_EQ(text(n), "first sub-query value");
  plan.row = second;
  reevaluate(n);
  ASSERT_FALSE(is_null(n));
  EXPECT_EQ(text(n), "second");
  plan.row = nullptr;  // no row this time: NULL, and the held text is let go (leak check)
  reevaluate(n);
  EXPECT_TRUE(is_null(n));
}

TEST_F(PlanValueFunctionsTest, SubqueryRunsAgainOnlyForANewOuterRow) {
  TestPlanObject plan;
  plan.row = keep(b().new_literal_int(9, TYPE_INT, 0));
  // The correlation value of the outer row is the node's one operand.
  ExprNode* outer = b().new_literal_int(1, TYPE_INT, 0);
  ExprNode* n = node(bif_eval_plan_value, TYPE_INT, &plan, 1);
  expr_pair(n, 0)->operand = outer;
  expr_evaluate(n);
  EXPECT_EQ(n->value.i32, 9);
  expr_evaluate(n);
  EXPECT_EQ(plan.value_calls, 1);
  outer->value.i32 = 2;  // the outer row moves on
  expr_invalidate_dependents(outer);
  plan.row = keep(b().new_literal_int(10, TYPE_INT, 0));
  expr_evaluate(n);
  EXPECT_EQ(plan.value_calls, 2);
  EXPECT_EQ(n->value.i32, 10);
}

TEST_F(PlanValueFunctionsTest, DatabaseFieldOfTheCurrentDatabase) {
  const std::vector<uint32_t> fields = {0u, 1u, 0x7fffffffu, 0x80000000u, 0xffffffffu, 1234567u};
  for (int type_code : {TYPE_UNSIGNED_INT, TYPE_BIGINT}) {
    ExprNode* n = node(bif_eval_db_field, type_code, nullptr);
    for (uint32_t field : fields) {
      test_db_set_field_node_value(field);
      n->value.u64 = ~uint64_t(0);
      reevaluate(n);
      ASSERT_FALSE(is_null(n)) << field;
      EXPECT_EQ(n->value.u32, field);
      EXPECT_EQ(n->value.u64, uint64_t(field)) << "the field is not sign-extended";
    }
  }
  // A task without a database has no field to read.
  test_db_set_block_limit(0);
  ExprNode* n = node(bif_eval_db_field, TYPE_UNSIGNED_INT, nullptr);
  expr_evaluate(n);
  EXPECT_TRUE(is_null(n));
}

TEST_F(PlanValueFunctionsTest, NodeTestsRecogniseTheRoutines) {
  struct Case {
    ExprRoutine routine;
    bool plan_value, plan_counter, row_position, db_field;
  };
  const std::vector<Case> cases = {
      {bif_eval_plan_value, true, false, false, false},
      {bif_eval_plan_counter, true, true, false, false},
      {bif_eval_row_position, false, false, true, false},
      {bif_eval_db_field, false, false, false, true},
      {bif_eval_row_hash, false, false, false, false},
  };
  for (const Case& c : cases) {
    ExprNode* n = node(c.routine, TYPE_INT, nullptr);
    EXPECT_EQ(expr_is_plan_value(n), c.plan_value);
    EXPECT_EQ(expr_is_plan_counter(n), c.plan_counter);
    EXPECT_EQ(expr_is_row_position(n), c.row_position);
    EXPECT_EQ(expr_is_db_field_node(n), c.db_field);
  }
}

}  // namespace
