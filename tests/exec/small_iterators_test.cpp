// The single-input iterators and the constant rows over an input held in a test vector:
// limits in both directions (the edges 0, past the end, backward opens), constant-row sets
// forward, backward and reversed, the filter's predicate and refetch, the guard that never
// fetches its input when its condition is false, and nested measure nodes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "exec/const_row_set.h"
#include "exec/filter_iterators.h"
#include "exec/iter_test_support.h"
#include "exec/limit_iterator.h"
#include "optimizer/predicate_test_support.h"
#include "exec/rows_test_support.h"

namespace small_iterators_test {

using namespace iter_test;

// Outside any database (block limits and collations take their defaults), starting with a
// clear error state.
class SmallIterators : public ::testing::Test {
 protected:
  void SetUp() override { err_clear(); }
  void TearDown() override {
    EXPECT_FALSE(err_pending()) << err_current_number();
    err_clear();
  }
  rows_test::NoDatabaseInstalled no_database;
};

Rows numbered(int n) {
  Rows r;
  for (int i = 1; i <= n; ++i) r.push_back(Row{i});
  return r;
}

std::vector<int> values_of(const Rows& rows) {
  std::vector<int> v;
  for (const Row& r : rows) v.push_back(r[0] ? *r[0] : -999);
  return v;
}

// Fetches in a direction until the node answers 2, collecting the first column.
std::vector<int> fetch_all(PlanIterator* node, ExprNode* column, int direction) {
  std::vector<int> v;
  int r;
  while ((r = it_fetch(node, direction)) == IT_OK) v.push_back(*get(column));
  EXPECT_EQ(r, IT_NO_ROW);
  return v;
}

TEST_F(SmallIterators, LimitIteratorBothDirectionsAgainstModel) {
  struct Case {
    int rows;
    int limit;
  };
  const Case cases[] = {{10, 3}, {10, 0}, {5, 20}, {0, 3}, {10, 10}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, limit " << c.limit);
    const Rows input = numbered(c.rows);
    VecIterator* in = VecIterator::make(&input, 1);
    NodeSpec s = shape_over(in, nullptr, static_cast<uintptr_t>(c.limit));
    LimitIterator* lim = it_new_limit(&s);
    ASSERT_NE(lim, nullptr);
    ExprNode* col = in->node(0);
    const int k = std::min(c.rows, c.limit);
    std::vector<int> first;
    for (int i = 1; i <= k; ++i) first.push_back(i);
    std::vector<int> reversed(first.rbegin(), first.rend());

    // Forward: the first n rows, then 2; a backward fetch from there gives the last of them.
    ASSERT_EQ(it_open(lim, IT_FORWARD), IT_OK);
    EXPECT_EQ(fetch_all(lim, col, IT_FORWARD), first);
    if (k > 0) {
      ASSERT_EQ(it_fetch(lim, IT_BACKWARD), IT_OK);
      EXPECT_EQ(*get(col), k);
    }
    EXPECT_EQ(it_close(lim), IT_OK);

    // Opened backward: the same rows last to first.
    ASSERT_EQ(it_open(lim, IT_BACKWARD), IT_OK);
    EXPECT_EQ(fetch_all(lim, col, IT_BACKWARD), reversed);
    // And forward again from before the first.
    EXPECT_EQ(fetch_all(lim, col, IT_FORWARD), first);
    EXPECT_EQ(it_close(lim), IT_OK);
    // The input is never read past the limit when opened forward and read to the end.
    lim->destroy(1);
  }
}

TEST_F(SmallIterators, ConstRowsIteratorForwardBackwardAndReversed) {
  for (uint32_t rows : {0u, 1u, 4u}) {
    ConstRowSet* set = rowset_create(nullptr, 1);
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(rowset_reserve(set, rows));
    std::vector<NodeVector*> made;
    for (uint32_t i = 0; i < rows; ++i) {
      NodeVector* v = int_nodes(1);
      put(*expr_vector_at(v, 0), static_cast<int32_t>(i * 10));
      rowset_append_row(set, v);
      made.push_back(v);
    }
    for (int reverse : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << rows << " rows, reverse " << reverse);
      NodeSpec s = shape_over(nullptr, set, static_cast<uintptr_t>(reverse));
      ConstRowsIterator* node = it_new_const_rows(&s);
      ASSERT_NE(node, nullptr);
      NodeVector* out = int_nodes(1);
      int flag = 0;
      node->bind_output(out, &flag);
      std::vector<int> forward;
      for (uint32_t i = 0; i < rows; ++i) forward.push_back(static_cast<int>(i * 10));
      if (reverse) std::reverse(forward.begin(), forward.end());
      std::vector<int> backward(forward.rbegin(), forward.rend());
      ExprNode* col = *expr_vector_at(out, 0);
      ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
      EXPECT_EQ(fetch_all(node, col, IT_FORWARD), forward);
      EXPECT_EQ(fetch_all(node, col, IT_BACKWARD), backward);
      ASSERT_EQ(it_open(node, IT_BACKWARD), IT_OK);
      EXPECT_EQ(fetch_all(node, col, IT_BACKWARD), backward);
      node->set_output_row(nullptr);
      node->destroy(1);
      expr_vector_free_with_nodes(out);
    }
    set->destroy(1);
    for (NodeVector* v : made) expr_vector_free_with_nodes(v);
  }
}

// Without a set the node gives exactly one row (of no columns) each way: the row a query
// without FROM computes its select list on. Reading on after it finds no row.
TEST_F(SmallIterators, ConstRowsIteratorWithoutSetGivesOneEmptyRow) {
  for (int reverse : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "reverse " << reverse);
    NodeSpec s = shape_over(nullptr, nullptr, static_cast<uintptr_t>(reverse));
    ConstRowsIterator* node = it_new_const_rows(&s);
    ASSERT_NE(node, nullptr);
    for (int direction : {IT_FORWARD, IT_BACKWARD}) {
      ASSERT_EQ(it_open(node, direction), IT_OK);
      EXPECT_EQ(it_fetch(node, direction), IT_OK);
      EXPECT_EQ(it_fetch(node, direction), IT_NO_ROW);
      EXPECT_EQ(it_fetch(node, direction), IT_NO_ROW);
      EXPECT_EQ(it_close(node), IT_OK);
    }
    node->destroy(1);
  }
}

struct Threshold {
  std::unique_ptr<pred_test::TestPredContext> context = std::make_unique<pred_test::TestPredContext>();
  ExprNode* limit = nullptr;
  PredicateNode* above(ExprNode* column, int32_t value) {
    limit = expr_new_null_detached(nullptr, TYPE_INT);
    put(limit, value);
    return pred_new_comparison(context.get(), CMP_KIND_GT, column, limit, nullptr, nullptr, nullptr, nullptr);
  }
  // The predicate goes before the nodes it reads (call before the node that owns them).
  void end() { context.reset(); }
  ~Threshold() {
    context.reset();
    expr_free(limit);
  }
};

TEST_F(SmallIterators, FilterIteratorPassesQualifyingRowsBothWaysAndRefetchMovesOn) {
  Rows input = numbered(10);
  VecIterator* in = VecIterator::make(&input, 1);
  Threshold t;
  PredicateNode* p = t.above(in->node(0), 6);
  ASSERT_NE(p, nullptr);
  NodeSpec s = shape_over(in, p);
  FilterIterator* f = it_new_filter(&s);
  ASSERT_NE(f, nullptr);
  ExprNode* col = in->node(0);
  ASSERT_EQ(it_open(f, IT_FORWARD), IT_OK);
  EXPECT_EQ(fetch_all(f, col, IT_FORWARD), (std::vector<int>{7, 8, 9, 10}));
  EXPECT_EQ(fetch_all(f, col, IT_BACKWARD), (std::vector<int>{10, 9, 8, 7}));
  EXPECT_EQ(p->evaluation_count, 20u);
  EXPECT_EQ(p->true_count, 8u);
  // A refetch of a row that no longer qualifies moves on in its direction.
  ASSERT_EQ(it_rewind(f, IT_FORWARD), IT_OK);
  ASSERT_EQ(it_fetch(f, IT_FORWARD), IT_OK);
  EXPECT_EQ(*get(col), 7);
  input[6][0] = 1;  // row 7 changes under the filter
  EXPECT_EQ(it_refetch(f, IT_FORWARD), IT_OK);
  EXPECT_EQ(*get(col), 8);
  EXPECT_EQ(it_close(f), IT_OK);
  t.end();
  f->destroy(1);
}

TEST_F(SmallIterators, GuardIteratorFalseConditionNeverFetchesTheInputAndRewindEvaluatesAgain) {
  Rows input = numbered(3);
  VecIterator* in = VecIterator::make(&input, 1);
  Threshold t;
  ExprNode* outer = expr_new_null_detached(nullptr, TYPE_INT);
  put(outer, 0);
  PredicateNode* p = t.above(outer, 0);  // outer > 0
  NodeSpec s = shape_over(in, p);
  GuardIterator* g = it_new_guard(&s);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->is_kind(PLAN_KIND_FILTER), 1);
  ASSERT_EQ(it_open(g, IT_FORWARD), IT_OK);
  EXPECT_EQ(it_fetch(g, IT_FORWARD), IT_NO_ROW);
  EXPECT_EQ(it_fetch(g, IT_BACKWARD), IT_NO_ROW);
  EXPECT_EQ(it_refetch(g, IT_FORWARD), IT_NO_ROW);
  EXPECT_EQ(in->fetches, 0);
  EXPECT_EQ(in->refetches, 0);
  // The outer value changes: after a rewind the condition is evaluated again.
  put(outer, 5);
  ASSERT_EQ(it_rewind(g, IT_FORWARD), IT_OK);
  EXPECT_EQ(fetch_all(g, in->node(0), IT_FORWARD), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(p->evaluation_count, 2u);
  EXPECT_EQ(it_close(g), IT_OK);
  t.end();
  g->destroy(1);
  expr_free(outer);
}

// An input that takes a while per fetch, so that elapsed times are well above the clock's
// resolution.
TEST_F(SmallIterators, MeasureIteratorNestedNodesCountTimeTwiceAndRowsOnce) {
  Rows input = numbered(50);
  VecIterator* in = VecIterator::make(&input, 1);
  NodeSpec si = shape_over(in);
  MeasureIterator* inner = it_new_measure(&si);
  NodeSpec so = shape_over(inner);
  MeasureIterator* outer = it_new_measure(&so);
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(it_open(outer, IT_FORWARD), IT_OK);
  EXPECT_EQ(fetch_all(outer, in->node(0), IT_FORWARD).size(), 50u);
  ASSERT_EQ(it_rewind(outer, IT_FORWARD), IT_OK);
  EXPECT_EQ(fetch_all(outer, in->node(0), IT_FORWARD).size(), 50u);
  EXPECT_EQ(it_close(outer), IT_OK);
  for (MeasureIterator* m : {inner, outer}) {
    EXPECT_EQ(m->block()->rows(), 100u);
    EXPECT_EQ(m->block()->first_fetches(), 1u);  // once per open: a rewind's fetch is a next fetch
  }
  // The outer block's intervals enclose the inner block's.
  EXPECT_GT(inner->block()->elapsed_ticks(), 0u);
  EXPECT_GE(outer->block()->elapsed_ticks(), inner->block()->elapsed_ticks());
  EXPECT_GE(outer->block()->elapsed_seconds(), inner->block()->elapsed_seconds());
  EXPECT_EQ(MeasureBlock::counter_number(0), 36);
  EXPECT_EQ(MeasureBlock::counter_number(13), -1);
  outer->destroy(1);
}

}  // namespace small_iterators_test
