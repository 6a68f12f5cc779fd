// Expression plans: a plan run gives every node the value, NULL flag and evaluated state
// that invalidating the leaves and evaluating the root lazily gives, row after row; lazy
// invalidation still works after plan runs; plans are refused where a NULL would make the
// lazy way skip a changing operand.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "runtime/engine_heap.h"
#include "runtime/task_harness.h"
#include "values/expr_node.h"
#include "values/expr_plan.h"
#include "values/type_descriptor.h"
#include "values_test_support.h"

namespace expr_plan_test {

using Runs = CountedRuns;
constexpr ExprRoutine plan_add = counted_add;
constexpr ExprRoutine plan_mul = counted_mul;
// A column of the current row; a cell pointer of null reads NULL.
void plan_cell(ExprNode* n) {
  counted_run(n);
  const int64_t* const* cell = static_cast<const int64_t* const*>(n->source);
  if (*cell == nullptr) {
    n->flags |= EXPR_NULL;
  } else {
    n->value.i64 = **cell;
  }
}

class ExprPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    live_before_ = test_heap_live_blocks();
  }
  void TearDown() override {
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) expr_free(*it);
    EXPECT_EQ(test_heap_live_blocks(), live_before_) << "blocks leaked";
  }
  ExprNode* keep(ExprNode* n) {
    nodes_.push_back(n);
    return n;
  }
  ExprNode* cell(const int64_t** value, Runs* runs) {
    ExprNode* n = keep(g_default_expr_builder.new_node(0));
    val_init_type(&n->type, TYPE_BIGINT, 0);
    n->source = value;
    n->routine = plan_cell;
    n->plan_object = runs;
    return n;
  }
  ExprNode* op(ExprRoutine routine, ExprNode* a, ExprNode* b, Runs* runs) {
    ExprNode* n = keep(g_default_expr_builder.new_node(2));
    val_init_type(&n->type, TYPE_BIGINT, 0);
    n->operands[0].operand = a;
    n->operands[1].operand = b;
    n->routine = routine;
    n->plan_object = runs;
    return n;
  }
  ExprNode* literal(int64_t value) {
    return keep(g_default_expr_builder.new_bigint_literal(&value));
  }

  // ((a + b) * (c + 7)) + (a * d): a shared leaf, a constant leaf, 10 nodes.
  struct Tree {
    const int64_t* cells[4] = {};
    Runs runs[10];
    ExprNode* leaf[4] = {};
    ExprNode* sum_cd = nullptr;
    ExprNode* product = nullptr;
    ExprNode* root = nullptr;
    std::vector<ExprNode*> all;
  };
  void build(Tree* t, bool not_null) {
    for (int i = 0; i < 4; ++i) t->leaf[i] = cell(&t->cells[i], &t->runs[i]);
    ExprNode* sum_ab = op(plan_add, t->leaf[0], t->leaf[1], &t->runs[4]);
    t->sum_cd = op(plan_add, t->leaf[2], literal(7), &t->runs[5]);
    t->product = op(plan_mul, sum_ab, t->sum_cd, &t->runs[6]);
    ExprNode* ad = op(plan_mul, t->leaf[0], t->leaf[3], &t->runs[7]);
    t->root = op(plan_add, t->product, ad, &t->runs[8]);
    t->all = {t->leaf[0], t->leaf[1], t->leaf[2], t->leaf[3], sum_ab, t->sum_cd, t->product, ad, t->root};
    if (not_null) {
      for (ExprNode* n : t->all) expr_mark_not_null(n);
    }
  }

  std::vector<ExprNode*> nodes_;
  long live_before_ = 0;
};

TEST_F(ExprPlanTest, PlanRunsMatchLazyEvaluationRowByRow) {
  Tree lazy, planned;
  build(&lazy, true);
  build(&planned, true);
  int64_t row[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) lazy.cells[i] = planned.cells[i] = &row[i];
  expr_evaluate(lazy.root);
  ExprPlan* plan = expr_plan_build(planned.root, nullptr);
  ASSERT_NE(plan, nullptr);
  // The literal does not change: nine steps, leaves before the nodes using them.
  EXPECT_EQ(plan->step_count, 9u);
  std::mt19937 rng(5);
  for (int r = 0; r < 300; ++r) {
    SCOPED_TRACE(r);
    for (int i = 0; i < 4; ++i) {
      row[i] = static_cast<int64_t>(rng() % 2001) - 1000;
      lazy.cells[i] = planned.cells[i] = &row[i];
    }
    for (ExprNode* l : lazy.leaf) expr_invalidate(l);
    expr_evaluate(lazy.root);
    expr_plan_run(plan);
    const int64_t want = (row[0] + row[1]) * (row[2] + 7) + row[0] * row[3];
    ASSERT_EQ(planned.root->value.i64, want);
    for (size_t k = 0; k < lazy.all.size(); ++k) {
      EXPECT_EQ(planned.all[k]->value.i64, lazy.all[k]->value.i64) << k;
      EXPECT_EQ(planned.all[k]->flags, lazy.all[k]->flags) << k;
    }
  }
  // Each changing node ran once per row (and once when the plan was built).
  for (int k = 0; k < 9; ++k) EXPECT_EQ(planned.runs[k].count, 301) << k;
  expr_plan_free(plan);
}

TEST_F(ExprPlanTest, LazyInvalidationStillWorksAfterPlanRuns) {
  Tree t;
  build(&t, true);
  int64_t row[4] = {1, 2, 3, 4};
  for (int i = 0; i < 4; ++i) t.cells[i] = &row[i];
  ExprPlan* plan = expr_plan_build(t.root, nullptr);
  ASSERT_NE(plan, nullptr);
  expr_plan_run(plan);
  EXPECT_EQ(t.root->value.i64, (1 + 2) * (3 + 7) + 1 * 4);
  // Only c changes: the lazy way re-runs c, c + 7, the product and the root, nothing else.
  for (Runs& r : t.runs) r.count = 0;
  row[2] = 10;
  expr_invalidate(t.leaf[2]);
  expr_evaluate(t.root);
  EXPECT_EQ(t.root->value.i64, (1 + 2) * (10 + 7) + 1 * 4);
  EXPECT_EQ(t.runs[2].count, 1);
  EXPECT_EQ(t.runs[5].count, 1);
  EXPECT_EQ(t.runs[6].count, 1);
  EXPECT_EQ(t.runs[8].count, 1);
  EXPECT_EQ(t.runs[0].count + t.runs[1].count + t.runs[3].count + t.runs[4].count + t.runs[7].count, 0);
  // And the plan picks up from there.
  row[0] = 5;
  expr_plan_run(plan);
  EXPECT_EQ(t.root->value.i64, (5 + 2) * (10 + 7) + 5 * 4);
  expr_plan_free(plan);
}

TEST_F(ExprPlanTest, NullOperandsGiveNullAsLazilyAndUnsafeTreesAreRefused) {
  // Nullable everywhere: a NULL in c + 7 would keep the lazy way from evaluating a + b.
  Tree deep;
  build(&deep, false);
  int64_t row[4] = {1, 2, 3, 4};
  for (int i = 0; i < 4; ++i) deep.cells[i] = &row[i];
  EXPECT_EQ(expr_plan_build(deep.root, nullptr), nullptr);

  // a + b with nullable leaves: the operand before the NULL one is a leaf, so planned.
  const int64_t* cells[2] = {&row[0], &row[1]};
  Runs runs[3];
  ExprNode* a = cell(&cells[0], &runs[0]);
  ExprNode* b = cell(&cells[1], &runs[1]);
  ExprNode* sum = op(plan_add, a, b, &runs[2]);
  ExprPlan* plan = expr_plan_build(sum, nullptr);
  ASSERT_NE(plan, nullptr);
  struct Case {
    bool a_null, b_null;
  };
  for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << c.a_null << c.b_null);
    cells[0] = c.a_null ? nullptr : &row[0];
    cells[1] = c.b_null ? nullptr : &row[1];
    const int before = runs[2].count;
    expr_plan_run(plan);
    const bool null = c.a_null || c.b_null;
    EXPECT_EQ((sum->flags & EXPR_NULL) != 0, null);
    EXPECT_NE(sum->flags & EXPR_EVALUATED, 0u);
    EXPECT_EQ(runs[2].count - before, null ? 0 : 1);
    if (!null) {
      EXPECT_EQ(sum->value.i64, 3);
    }
  }
  expr_plan_free(plan);
}

}  // namespace expr_plan_test
