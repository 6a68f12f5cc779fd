// The join families against a brute-force nested-loop model over random inputs with
// duplicate and NULL keys: the simple join (inner) and the nested-loop join (inner, left
// outer, full outer) in both fetch directions, the merge join (inner, left outer, full
// outer) forward over inputs sorted on the key, and its refusal of a backward fetch (373).
// NULL keys never pair and come back null-extended in the outer variants; duplicate keys
// 2 x 3 give 6 pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "exec/exec_registry.h"
#include "exec/iter_test_support.h"
#include "exec/join_iterators.h"
#include "exec/rows_test_support.h"
#include "optimizer/predicate_test_support.h"

namespace join_iterators_test {

using namespace iter_test;

enum class Outer { kInner, kLeft, kFull };

// Rows of (key, payload) with keys in [0, range) and about one NULL key in eight.
Rows random_side(uint32_t n, std::mt19937* rng, int range, int payload_base) {
  Rows rows;
  for (uint32_t i = 0; i < n; ++i) {
    Value key = (*rng)() % 8 == 0 ? std::nullopt : Value(static_cast<int32_t>((*rng)() % static_cast<uint32_t>(range)));
    rows.push_back(Row{key, payload_base + static_cast<int32_t>(i)});
  }
  return rows;
}

Rows model_join(const Rows& left, const Rows& right, Outer outer) {
  Rows out;
  std::vector<bool> right_matched(right.size(), false);
  for (const Row& l : left) {
    bool matched = false;
    for (size_t j = 0; j < right.size(); ++j) {
      const Row& r = right[j];
      if (l[0] && r[0] && *l[0] == *r[0]) {
        out.push_back(Row{l[0], l[1], r[0], r[1]});
        matched = true;
        right_matched[j] = true;
      }
    }
    if (!matched && outer != Outer::kInner) out.push_back(Row{l[0], l[1], std::nullopt, std::nullopt});
  }
  if (outer == Outer::kFull) {
    for (size_t j = 0; j < right.size(); ++j) {
      if (!right_matched[j]) out.push_back(Row{std::nullopt, std::nullopt, right[j][0], right[j][1]});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// NULL keys first, then ascending: the order a sort gives merge-join inputs.
void sort_on_key(Rows* rows) {
  std::stable_sort(rows->begin(), rows->end(), [](const Row& a, const Row& b) {
    if (!a[0] || !b[0]) return !a[0] && b[0];
    return *a[0] < *b[0];
  });
}

class JoinIterators : public ::testing::Test {
 protected:
  void SetUp() override { err_clear(); }
  void TearDown() override { err_clear(); }
  rows_test::NoDatabaseInstalled no_database;
};

// A join over two vector inputs with the key equality as predicate (nested loops) or as
// key vectors (merge join); answers every row read in `direction`.
struct JoinRig {
  VecIterator* left;
  VecIterator* right;
  NodeVector* row = nullptr;
  NodeVector* out = nullptr;
  NodeVector* lkeys = nullptr;
  NodeVector* rkeys = nullptr;
  std::unique_ptr<pred_test::TestPredContext> context = std::make_unique<pred_test::TestPredContext>();
  JoinShape shape;
  PlanIterator* node = nullptr;

  JoinRig(const Rows* l, const Rows* r) : left(VecIterator::make(l, 2)), right(VecIterator::make(r, 2)) {
    row = expr_vector_new(nullptr, 4);
    for (uint32_t i = 0; i < 2; ++i) {
      *expr_vector_at(row, i) = left->node(i);
      *expr_vector_at(row, 2 + i) = right->node(i);
    }
    lkeys = expr_vector_new(nullptr, 1);
    rkeys = expr_vector_new(nullptr, 1);
    *expr_vector_at(lkeys, 0) = left->node(0);
    *expr_vector_at(rkeys, 0) = right->node(0);
    shape.left = left;
    shape.right = right;
    shape.left_keys = lkeys;
    shape.right_keys = rkeys;
  }
  void with_predicate() {
    shape.predicate =
        pred_new_comparison(context.get(), CMP_KIND_EQ, left->node(0), right->node(0), nullptr, nullptr, nullptr, nullptr);
  }
  void bind(PlanIterator* n) {
    node = n;
    ASSERT_NE(node, nullptr);
    int flag = -1;
    out = node->bind_output(row, &flag);
    ASSERT_NE(out, nullptr) << err_current_number();
  }
  Rows read(int direction) {
    Rows rows = drain(node, out, direction);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  ~JoinRig() {
    // The predicates go before the nodes they read.
    context.reset();
    if (node != nullptr) node->destroy(1);
    expr_vector_free(row);
    expr_vector_free(lkeys);
    expr_vector_free(rkeys);
  }
};

TEST_F(JoinIterators, NestedLoopFamiliesAgainstModelBothDirections) {
  std::mt19937 rng(9123);
  for (int round = 0; round < 12; ++round) {
    const Rows left = random_side(rng() % 25, &rng, 6, 100);
    const Rows right = random_side(rng() % 25, &rng, 6, 200);
    for (Outer outer : {Outer::kInner, Outer::kLeft, Outer::kFull}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", outer " << static_cast<int>(outer));
      const Rows want = model_join(left, right, outer);
      JoinRig rig(&left, &right);
      rig.with_predicate();
      rig.shape.outer = outer != Outer::kInner;
      rig.shape.full_outer = outer == Outer::kFull;
      NodeSpec s = shape_over(nullptr, &rig.shape);
      rig.bind(it_new_nl_join(&s));
      if (HasFatalFailure()) return;
      EXPECT_EQ(rig.node->kind(), outer == Outer::kInner  ? PLAN_KIND_NL_JOIN_INNER
                                  : outer == Outer::kLeft ? PLAN_KIND_NL_JOIN_LEFT
                                                          : PLAN_KIND_NL_JOIN_FULL);
      EXPECT_EQ(static_cast<TwoInputIterator*>(rig.node)->outer_kind(), outer == Outer::kInner ? 0 : 2);
      EXPECT_EQ(rig.read(IT_FORWARD), want);
      EXPECT_EQ(it_close(rig.node), IT_OK);
      EXPECT_EQ(rig.read(IT_BACKWARD), want);
      EXPECT_EQ(it_close(rig.node), IT_OK);
      EXPECT_FALSE(err_pending()) << err_current_number();
      if (outer != Outer::kInner) continue;
      // The simple join gives the inner rows too.
      JoinRig simple(&left, &right);
      simple.with_predicate();
      NodeSpec ss = shape_over(nullptr, &simple.shape);
      simple.bind(it_new_simple_join(&ss));
      if (HasFatalFailure()) return;
      EXPECT_EQ(simple.read(IT_FORWARD), want);
      EXPECT_EQ(it_close(simple.node), IT_OK);
      EXPECT_EQ(simple.read(IT_BACKWARD), want);
      EXPECT_EQ(it_close(simple.node), IT_OK);
    }
  }
}

TEST_F(JoinIterators, MergeJoinAgainstModelWithDuplicatesAndNullKeys) {
  std::mt19937 rng(77);
  std::vector<std::pair<Rows, Rows>> inputs;
  // Fixed: duplicate keys 2 x 3 give 6 pairs; NULL keys on both sides.
  inputs.push_back({Rows{{std::nullopt, 1}, {4, 2}, {4, 3}, {9, 4}},
                    Rows{{std::nullopt, 10}, {std::nullopt, 11}, {4, 12}, {4, 13}, {4, 14}, {5, 15}}});
  inputs.push_back({Rows{}, Rows{{1, 1}}});
  inputs.push_back({Rows{{1, 1}}, Rows{}});
  for (int i = 0; i < 20; ++i) inputs.push_back({random_side(rng() % 30, &rng, 5, 100), random_side(rng() % 30, &rng, 5, 200)});
  for (auto& [left, right] : inputs) {
    sort_on_key(&left);
    sort_on_key(&right);
    for (Outer outer : {Outer::kInner, Outer::kLeft, Outer::kFull}) {
      SCOPED_TRACE(::testing::Message() << left.size() << " x " << right.size() << ", outer "
                                        << static_cast<int>(outer));
      const Rows want = model_join(left, right, outer);
      JoinRig rig(&left, &right);
      rig.shape.outer = outer != Outer::kInner;
      rig.shape.full_outer = outer == Outer::kFull;
      NodeSpec s = shape_over(nullptr, &rig.shape);
      rig.bind(it_new_merge_join(&s));
      if (HasFatalFailure()) return;
      EXPECT_EQ(rig.read(IT_FORWARD), want);
      EXPECT_FALSE(err_pending()) << err_current_number();
      EXPECT_EQ(it_close(rig.node), IT_OK);
    }
  }
  // The fixed input's key 4: 2 x 3 pairs.
  const Rows& l = inputs[0].first;
  const Rows& r = inputs[0].second;
  const Rows inner = model_join(l, r, Outer::kInner);
  EXPECT_EQ(std::count_if(inner.begin(), inner.end(), [](const Row& x) { return x[0] == 4; }), 6);
}

TEST_F(JoinIterators, MergeJoinRefusesBackwardFetches) {
  Rows left{{1, 1}, {2, 2}};
  Rows right{{1, 3}};
  JoinRig rig(&left, &right);
  NodeSpec s = shape_over(nullptr, &rig.shape);
  rig.bind(it_new_merge_join(&s));
  if (HasFatalFailure()) return;
  ASSERT_EQ(it_open(rig.node, IT_FORWARD), IT_OK);
  ASSERT_EQ(it_fetch(rig.node, IT_FORWARD), IT_OK);
  EXPECT_EQ(it_fetch(rig.node, IT_BACKWARD), IT_ERROR);
  EXPECT_EQ(err_current_number(), ERR_MERGE_JOIN_BACKWARD);
  err_clear();
}

// Without the hash operators installed, a group join answers "not available".
TEST_F(JoinIterators, GroupJoinWithoutKeyGroupReaderIsNotAvailable) {
  Rows left{{1, 1}};
  Rows right{{1, 3}};
  JoinRig rig(&left, &right);
  NodeSpec s = shape_over(nullptr, &rig.shape);
  rig.bind(it_new_group_join(&s));
  if (HasFatalFailure()) return;
  ASSERT_EQ(it_open(rig.node, IT_FORWARD), IT_OK);
  EXPECT_EQ(it_fetch(rig.node, IT_FORWARD), IT_ERROR);
  EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
  err_clear();
}

}  // namespace join_iterators_test
