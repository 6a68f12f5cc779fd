// The common part of predicates: construction state and the counting evaluation entry.
#include <gtest/gtest.h>

#include <vector>

#include "optimizer/predicate.h"

namespace {

// A condition that answers a scripted sequence of results.
class ScriptedPredicate final : public PredicateNode {
 public:
  // The script must not be empty, since evaluate() takes a remainder by its size.
  explicit ScriptedPredicate(std::vector<int> results) : results_(std::move(results)) {}
  const char* class_name() const override { return "scripted"; }
  int kind() const override { return 99; }
  // Repeats the script from the start when it runs out: call k, counted from 0, answers entry k
  // modulo the size.
  int evaluate() override { return results_[next_++ % results_.size()]; }

 private:
  std::vector<int> results_;
  size_t next_ = 0;
};

TEST(PredicateTest, ConstructionState) {
  ScriptedPredicate p({PRED_TRUE});
  EXPECT_EQ(p.evaluation_count, 0u);
  EXPECT_EQ(p.true_count, 0u);
  EXPECT_EQ(p.operand_link, nullptr);
  EXPECT_EQ(p.reference_set, nullptr);
  EXPECT_EQ(p.estimate.selectivity, 1.0);
  EXPECT_EQ(p.estimate.source, EST_SOURCE_NOT_ESTIMATED);
  // All three usages are set before anything has been estimated.
  EXPECT_EQ(p.estimate.usage, PRED_USAGE_SEARCH_ARGUMENT | PRED_USAGE_LEFT_FITTED | PRED_USAGE_RIGHT_FITTED);
  EXPECT_EQ(p.cost_class, PRED_COST_CLASS_INITIAL);
  // Only the low four bits are checked; the others are left open.
  EXPECT_EQ(p.state_flags & 0xFu, 0u);
}

// Also checks that pred_evaluate hands the result through unchanged, including the value 2. Nine
// calls of the three-entry script make three full rounds, hence three true results.
TEST(PredicateTest, EvaluationCountsEveryCallAndOnlyTrueResults) {
  struct Case {
    std::vector<int> script;
    int calls;
    uint64_t want_true;
  };
  const std::vector<Case> cases = {
      {{PRED_TRUE}, 3, 3},
      {{PRED_FALSE}, 4, 0},
      {{PRED_UNKNOWN}, 2, 0},
      {{PRED_TRUE, PRED_FALSE, PRED_UNKNOWN}, 9, 3},
      {{2, PRED_TRUE}, 4, 2},  // a value other than 1 is not a true result
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ScriptedPredicate p(cases[i].script);
    for (int k = 0; k < cases[i].calls; ++k)
      EXPECT_EQ(pred_evaluate(&p), cases[i].script[size_t(k) % cases[i].script.size()]) << i;
    EXPECT_EQ(p.evaluation_count, uint64_t(cases[i].calls)) << i;
    EXPECT_EQ(p.true_count, cases[i].want_true) << i;
  }
}

TEST(PredicateTest, CountersAreSixtyFourBits) {
  ScriptedPredicate p({PRED_TRUE});
  // Set directly to the largest 32-bit value, which saves four billion calls. One more evaluation
  // must give 0x100000000, where a 32-bit counter would wrap to 0.
  p.evaluation_count = 0xFFFFFFFFu;
  p.true_count = 0xFFFFFFFFu;
  pred_evaluate(&p);
  EXPECT_EQ(p.evaluation_count, 0x100000000u);
  EXPECT_EQ(p.true_count, 0x100000000u);
}

}  // namespace
