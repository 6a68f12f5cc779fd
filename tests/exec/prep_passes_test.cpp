// The plan numbering of the preparation passes: levels in child order, raised between
// siblings and above a node that hands stored rows on, and the internal check when a plan
// needs more numbers than a node can hold. (The binding of keyed joins is checked through
// SQL against SQLite in tests/sqlrun/sqlrun_keyed_join_test.cpp.)
#include <gtest/gtest.h>

#include <vector>

#include "exec/iter_test_support.h"
#include "exec/limit_iterator.h"
#include "exec/plan_builder.h"
#include "exec/prep_passes.h"
#include "runtime/error_state.h"

namespace prep_passes_test {

using namespace iter_test;

// A node over any number of children (owned unless `shared`, where every child is the same
// node): the shape of a union's or a join's inputs.
class FanNode final : public PlanIterator {
 public:
  FanNode(std::vector<PlanIterator*> children, bool shared) : children_(std::move(children)), shared_(shared) {}
  static FanNode* make(std::vector<PlanIterator*> children, bool shared = false) {
    void* block = plan_alloc(sizeof(FanNode), nullptr, 1);
    return new (block) FanNode(std::move(children), shared);
  }
  uint32_t child_count() const override { return uint32_t(children_.size()); }
  PlanIterator* child(uint32_t i) const override { return i < children_.size() ? children_[i] : nullptr; }
  int do_open(int) override { return IT_OK; }
  int do_rewind(int) override { return IT_OK; }
  int do_next(int) override { return IT_NO_ROW; }
  int do_refetch(int) override { return IT_NO_ROW; }
  int do_close() override { return IT_OK; }

 protected:
  ~FanNode() override {
    if (shared_) {
      if (!children_.empty()) children_[0]->destroy(1);
      return;
    }
    for (PlanIterator* c : children_) c->destroy(1);
  }

 private:
  std::vector<PlanIterator*> children_;
  bool shared_;
};

PlanIterator* limit_over(PlanIterator* in) {
  NodeSpec s = shape_over(in, nullptr, 5);
  return it_new_limit(&s);
}

TEST(PrepPassesNumbering, LevelsFollowChildrenSiblingsAndCarries) {
  static const Rows rows = {{1}, {2}};
  PlanBuilder builder;  // no root: nodes in the task heap
  VecIterator* a = VecIterator::make(&rows, 1);
  VecIterator* b = VecIterator::make(&rows, 1);
  VecIterator* c = VecIterator::make(&rows, 1);
  VecIterator* d = VecIterator::make(&rows, 1);
  // limit( carry( fan( limit(a), b ) ), fan( c, d ) ) as the inputs of a fan:
  PlanIterator* la = limit_over(a);
  FanNode* pair = FanNode::make({la, b});
  PlanIterator* carry = prep_carry_keyed_join(&builder, pair);
  ASSERT_NE(carry, nullptr);
  PlanIterator* over_carry = limit_over(carry);
  FanNode* second = FanNode::make({c, d});
  FanNode* top = FanNode::make({over_carry, second});
  err_clear();  // the test rows' nodes leave a note of their own
  const uint32_t root_number = prep_number_plan(top);
  struct Expect {
    const char* node;
    PlanIterator* it;
    uint16_t number;
  };
  const Expect expected[] = {
      {"a", a, 1},         {"limit(a)", la, 1},  {"b (second sibling)", b, 2}, {"fan(a, b)", pair, 2},
      {"carry", carry, 2}, {"above the carry", over_carry, 3},  {"c", c, 4},  {"d", d, 5},
      {"fan(c, d)", second, 5}, {"top", top, 5},
  };
  for (const Expect& e : expected) EXPECT_EQ(e.it->node_number(), e.number) << e.node;
  EXPECT_EQ(root_number, 5u);
  EXPECT_FALSE(err_pending()) << err_current_number();
  top->destroy(1);
}

TEST(PrepPassesNumbering, MoreNumbersThanANodeHoldsIsTheInternalCheck) {
  static const Rows rows = {{1}};
  for (const uint32_t children : {PREP_MAX_NODE_NUMBER, PREP_MAX_NODE_NUMBER + 1}) {
    VecIterator* leaf = VecIterator::make(&rows, 1);
    FanNode* wide = FanNode::make(std::vector<PlanIterator*>(children, leaf), true);
    err_clear();  // the test rows' nodes leave a note of their own
    const uint32_t n = prep_number_plan(wide);
    if (children == PREP_MAX_NODE_NUMBER) {
      // Raised between every two children: the last sibling takes the last number.
      EXPECT_EQ(n, PREP_MAX_NODE_NUMBER);
      EXPECT_FALSE(err_pending()) << err_current_number();
    } else {
      EXPECT_EQ(n, 0u);
      ASSERT_TRUE(err_pending());
      EXPECT_EQ(err_current_number(), uint32_t(ERR_FATAL));
    }
    wide->destroy(1);
  }
  err_clear();
}

}  // namespace prep_passes_test
