// Key bounds of index scans (plan_index_bounds) on hand-made access paths, as a table of
// cases: the equality prefix, the range bounds of the first key column after it in scan
// order, the NULL keys an open end would take in (skipped on an ascending column, filtered
// on a descending one, and only where a range bounds the column: `a = 5` on (a, b) keeps the
// rows whose b is NULL), IS NULL, repeated key columns, inexact bounds checked again per
// row, and IN lists without drivers; plus the memory budget under the alternative-path
// option.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "exec/plan_builder.h"
#include "optimizer/alt_path_option.h"
#include "optimizer/optimizer.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace plan_index_bounds_test {

class IndexBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    optimizer_ = opt_alloc_optimizer(&token_, nullptr, nullptr, &flags_);
    ASSERT_NE(optimizer_, nullptr);
    a_ = node();
    b_ = node();
    c_ = node();
    for (int i = 0; i < 10; ++i) v_[i] = node();
  }
  void TearDown() override {
    opt_delete_optimizer(optimizer_);
    err_clear();
  }
  ExprNode* node() {
    ExprNode* n = optimizer_->builder()->new_node(0);
    val_init_type(&n->type, TYPE_INT, 0);
    return n;
  }
  CmpPred* cmp(ExprNode* column, int kind, ExprNode* value, ExprNode* fitted = nullptr) {
    return pred_new_comparison(optimizer_, kind, column, value, column, nullptr, nullptr, fitted);
  }
  // The value's slot name: "a".."c" for columns, "v0".."v9" for values, "NULL" for the
  // builder's NULL bound, "-" for none.
  std::string name(ExprNode* n) {
    if (n == nullptr) return "-";
    if (n == a_) return "a";
    if (n == b_) return "b";
    if (n == c_) return "c";
    for (int i = 0; i < 10; ++i) {
      if (n == v_[i]) return "v" + std::to_string(i);
    }
    return (n->flags & EXPR_NULL) != 0 ? "NULL" : "?";
  }
  std::string text(const IndexBounds& b, uint32_t keys) {
    std::string out = "prefix " + std::to_string(b.prefix) + " lower";
    for (uint32_t i = 0; i < keys; ++i) out += " " + name(expr_vector_node(b.lower, i));
    out += b.lower_exclusive ? " excl" : "";
    out += " upper";
    for (uint32_t i = 0; i < keys; ++i) out += " " + name(expr_vector_node(b.upper, i));
    out += b.upper_exclusive ? " excl" : "";
    return out;
  }

  QueryOptimizer* optimizer_ = nullptr;
  int token_ = 0;
  uint32_t flags_ = 0;
  ExprNode* a_ = nullptr;
  ExprNode* b_ = nullptr;
  ExprNode* c_ = nullptr;
  ExprNode* v_[10] = {};
};

TEST_F(IndexBoundsTest, BoundsOfPathsAsATable) {
  struct Case {
    const char* name;
    std::vector<IndexKeyView> keys;
    // Per usage record: the chosen predicate, or the range predicates.
    std::vector<std::pair<PredicateNode*, std::vector<PredicateNode*>>> usages;
    const char* bounds;
    std::vector<PredicateNode*> residual;  // the predicates the residual holds
    bool null_bounds = true;               // the index scan takes NULL bound values
  };
  const IndexKeyView A{a_, true, false, true};
  const IndexKeyView B{b_, true, false, true};
  const IndexKeyView Bdesc{b_, false, false, true};
  const IndexKeyView Bsolid{b_, true, false, false};
  const IndexKeyView Arepeat{a_, true, true, true};
  CmpPred* a_eq = cmp(a_, CMP_KIND_EQ, v_[5]);
  CmpPred* b_lt = cmp(b_, CMP_KIND_LT, v_[3]);
  CmpPred* b_gt = cmp(b_, CMP_KIND_GT, v_[3]);
  CmpPred* b_ge = cmp(b_, CMP_KIND_GE, v_[1]);
  CmpPred* b_le = cmp(b_, CMP_KIND_LE, v_[4]);
  CmpPred* b_eq = cmp(b_, CMP_KIND_EQ, v_[7]);
  CmpPred* a_eq_inexact = cmp(a_, CMP_KIND_EQ, v_[5], v_[6]);
  IsNullPred* a_null = pred_new_is_null(optimizer_, a_);
  RangePred* b_range = pred_new_range(optimizer_, b_, v_[1], v_[4], b_, nullptr, nullptr, CMP_KIND_GE, CMP_KIND_LT);
  // The value on the left: the bound is the other side, the kind seen from the column.
  CmpPred* b_gt_mirrored = pred_new_comparison(optimizer_, CMP_KIND_LT, v_[3], b_, nullptr, b_, nullptr, nullptr);
  const Case cases[] = {
      {"equality on the first column keeps the second column's NULLs", {A, B}, {{a_eq, {}}},
       "prefix 1 lower v5 - upper v5 -", {}},
      {"both columns bound by equalities", {A, B}, {{a_eq, {}}, {b_eq, {}}}, "prefix 2 lower v5 v7 upper v5 v7", {}},
      {"upper range only: the scan starts after the NULLs", {A, B}, {{a_eq, {}}, {nullptr, {b_lt}}},
       "prefix 1 lower v5 NULL excl upper v5 v3 excl", {}},
      {"lower range only: the NULLs lie below it", {A, B}, {{a_eq, {}}, {nullptr, {b_gt}}},
       "prefix 1 lower v5 v3 excl upper v5 -", {}},
      {"two comparisons make both ends, inclusive", {A, B}, {{a_eq, {}}, {nullptr, {b_ge, b_le}}},
       "prefix 1 lower v5 v1 upper v5 v4", {}},
      {"a range predicate: both ends with their strictness", {A, B}, {{a_eq, {}}, {nullptr, {b_range}}},
       "prefix 1 lower v5 v1 upper v5 v4 excl", {}},
      {"a column that holds no NULL needs no NULL bound", {A, Bsolid}, {{a_eq, {}}, {nullptr, {b_lt}}},
       "prefix 1 lower v5 - upper v5 v3 excl", {}},
      {"descending column: greater gives the upper end, checked again", {A, Bdesc}, {{a_eq, {}}, {nullptr, {b_gt}}},
       "prefix 1 lower v5 - upper v5 v3 excl", {b_gt}},
      {"descending column with both ends needs no check", {A, Bdesc}, {{a_eq, {}}, {nullptr, {b_ge, b_le}}},
       "prefix 1 lower v5 v4 upper v5 v1", {}},
      {"the value on the left side", {A, B}, {{a_eq, {}}, {nullptr, {b_gt_mirrored}}},
       "prefix 1 lower v5 v3 excl upper v5 -", {}},
      {"range on the first key column", {B, A}, {{nullptr, {b_lt}}}, "prefix 0 lower NULL - excl upper v3 - excl", {}},
      {"IS NULL bounds with the NULL value", {A, B}, {{a_null, {}}}, "prefix 1 lower NULL - upper NULL -", {}},
      {"a repeated key column takes the earlier value", {A, B, Arepeat}, {{a_eq, {}}, {b_eq, {}}},
       "prefix 3 lower v5 v7 v5 upper v5 v7 v5", {}},
      {"an inexact bound is checked again", {A, B}, {{a_eq_inexact, {}}}, "prefix 1 lower v6 - upper v6 -",
       {a_eq_inexact}},
      {"no usage records: no bounds", {A, B}, {}, "prefix 0 lower - - upper - -", {}},
      // Index scans that read a NULL bound as an empty range (the row storage's): no NULL
      // bound values; the predicates are checked per row instead.
      {"no NULL bounds: IS NULL ends the prefix", {A, B}, {{a_null, {}}}, "prefix 0 lower - - upper - -", {a_null},
       false},
      {"no NULL bounds: an upper end only is checked per row", {A, B}, {{a_eq, {}}, {nullptr, {b_lt}}},
       "prefix 1 lower v5 - upper v5 -", {b_lt}, false},
      {"no NULL bounds: an upper end on the first column stays", {B, A}, {{nullptr, {b_lt}}},
       "prefix 0 lower - - upper v3 - excl", {b_lt}, false},
      {"no NULL bounds: equality keeps the NULLs of the next column", {A, B}, {{a_eq, {}}},
       "prefix 1 lower v5 - upper v5 -", {}, false},
      {"no NULL bounds: a lower end needs no check", {A, B}, {{a_eq, {}}, {nullptr, {b_gt}}},
       "prefix 1 lower v5 v3 excl upper v5 -", {}, false},
      // The prefix ends before a column whose chosen value the scan cannot read (the
      // builder clears it): what the path chose for the later columns is checked per row,
      // never dropped.
      {"an equality after an unbound first column is checked per row", {A, B}, {{nullptr, {}}, {b_eq, {}}},
       "prefix 0 lower - - upper - -", {b_eq}},
      {"a range after an unbound first column is checked per row", {A, B}, {{nullptr, {}}, {nullptr, {b_lt}}},
       "prefix 0 lower - - upper - -", {b_lt}},
      {"an IS NULL that bounds nothing is checked per row", {A, B}, {{a_null, {}}, {b_eq, {}}},
       "prefix 0 lower - - upper - -", {a_null, b_eq}, false},
  };
  for (const Case& c : cases) {
    std::vector<KeyUsageView> usages(c.usages.size());
    for (size_t i = 0; i < c.usages.size(); ++i) {
      usages[i].chosen = c.usages[i].first;
      usages[i].ranges = c.usages[i].second.data();
      usages[i].range_count = uint32_t(c.usages[i].second.size());
    }
    IndexBoundsInput input;
    input.key_count = uint32_t(c.keys.size());
    input.keys = c.keys.data();
    input.usage_count = uint32_t(usages.size());
    input.usages = usages.data();
    input.null_bounds = c.null_bounds;
    IndexBounds out;
    ASSERT_TRUE(plan_index_bounds(input, optimizer_, nullptr, &out)) << c.name;
    EXPECT_EQ(text(out, input.key_count), c.bounds) << c.name;
    if (c.residual.empty()) {
      EXPECT_EQ(out.residual, nullptr) << c.name;
    } else if (c.residual.size() == 1) {
      EXPECT_EQ(out.residual, c.residual[0]) << c.name;
    } else {
      // An AND of them, in any order.
      ASSERT_NE(out.residual, nullptr) << c.name;
      std::vector<PredicateNode*> got;
      for (PredicateNode* p = out.residual->first_operand(); p != nullptr; p = p->operand_link) {
        got.push_back(p);
      }
      std::vector<PredicateNode*> want = c.residual;
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << c.name;
    }
    EXPECT_EQ(out.in_lists, nullptr) << c.name;
    expr_vector_free(out.lower);
    expr_vector_free(out.upper);
  }
}

TEST(PlanWorkBudget, AlternativePathsTakeTheOneByteBudgetEveryPeriod) {
  PlanBuilder builder;
  PlanWorkBudget b;
  g_alt_path_enabled.store(0);
  plan_work_budget(&builder, &b);
  EXPECT_EQ(b.count, 1u);
  EXPECT_EQ(b.bytes, PLAN_WORK_BUDGET_BYTES);
  g_alt_path_enabled.store(1);
  g_alt_path_period.store(1);
  for (int i = 0; i < 5; ++i) {
    plan_work_budget(&builder, &b);
    EXPECT_EQ(b.bytes, 1u);
  }
  // A period of 3: the request whose counter before it was a multiple of 3 gets 1 byte.
  g_alt_path_period.store(3);
  int small = 0;
  for (int i = 0; i < 30; ++i) {
    const uint32_t before = g_alt_path_counter.load();
    plan_work_budget(&builder, &b);
    EXPECT_EQ(b.bytes, before % 3 == 0 ? 1u : PLAN_WORK_BUDGET_BYTES);
    small += b.bytes == 1u ? 1 : 0;
  }
  EXPECT_EQ(small, 10);
  g_alt_path_enabled.store(0);
  g_alt_path_period.store(1);
}

}  // namespace plan_index_bounds_test
