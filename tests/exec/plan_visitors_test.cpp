// The query visitor: the scanned table instances of a plan in the order the row-lock node
// is handed them (the last met first, the visited node itself included), a work-table
// root's own scan left out, and a statement plan's sub-plans only when asked for. (Through
// SQL, every searched UPDATE and DELETE builds its row-lock node from this list: the
// statement tests run them.)
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "exec/filter_iterators.h"
#include "exec/plan_visitors.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"

namespace plan_visitors_test {

// A node over any number of owned children; with `scans` it reads a table instance of its
// own; with `work_table_root` it answers visitors as a static or keyset cursor's root.
class TreeNode final : public PlanIterator {
 public:
  static TreeNode* make(bool scans, std::vector<PlanIterator*> children = {}, bool work_table_root = false) {
    void* block = plan_alloc(sizeof(TreeNode), nullptr, HEAP_TAG_PLAN_TABLE_SCAN);
    auto* n = new (block) TreeNode();
    n->scans_ = scans;
    n->children_ = std::move(children);
    n->work_table_root_ = work_table_root;
    return n;
  }
  TableInstance instance;

  intptr_t accept(PlanVisitor* v) override { return work_table_root_ ? v->visit_work_table_root(this) : v->visit_iterator(this); }
  TableInstance* scanned_instance() override { return scans_ ? &instance : nullptr; }
  uint32_t child_count() const override { return uint32_t(children_.size()); }
  PlanIterator* child(uint32_t i) const override { return i < children_.size() ? children_[i] : nullptr; }
  int do_open(int) override { return IT_OK; }
  int do_rewind(int) override { return IT_OK; }
  int do_next(int) override { return IT_NO_ROW; }
  int do_refetch(int) override { return IT_NO_ROW; }
  int do_close() override { return IT_OK; }

 protected:
  ~TreeNode() override {
    for (PlanIterator* c : children_) c->destroy(1);
  }

 private:
  bool scans_ = false;
  bool work_table_root_ = false;
  std::vector<PlanIterator*> children_;
};

std::vector<TableInstance*> instances_of(RowLockEntry* list) {
  std::vector<TableInstance*> out;
  for (RowLockEntry* e = list; e != nullptr; e = e->next) out.push_back(e->instance);
  return out;
}

std::vector<TableInstance*> visit(PlanIterator* node, bool inner_plans) {
  bool failed = true;
  RowLockEntry* list = inner_plans ? plan_visit_query_one(nullptr, node, &failed) : plan_visit_query(nullptr, node, false, &failed);
  EXPECT_FALSE(failed);
  std::vector<TableInstance*> out = instances_of(list);
  plan_query_list_free(list);
  return out;
}

TEST(PlanQueryVisitor, EveryScanBelowAndTheNodeItselfTheLastMetFirst) {
  TreeNode* s1 = TreeNode::make(true);
  TreeNode* s2 = TreeNode::make(true);
  TreeNode* s3 = TreeNode::make(true);
  TreeNode* inner = TreeNode::make(false, {s1, s2});
  TreeNode* top = TreeNode::make(true, {inner, s3});  // a scan with inputs of its own
  EXPECT_EQ(visit(top, false), (std::vector<TableInstance*>{&s3->instance, &s2->instance, &s1->instance, &top->instance}));
  EXPECT_EQ(visit(inner, false), (std::vector<TableInstance*>{&s2->instance, &s1->instance}));
  TreeNode* none = TreeNode::make(false, {TreeNode::make(false)});
  EXPECT_TRUE(visit(none, false).empty());
  none->destroy(1);
  top->destroy(1);
}

TEST(PlanQueryVisitor, AWorkTableRootAnswersWithItsWrappedPlanOnly) {
  TreeNode* work_scan = TreeNode::make(true);  // reads the root's own work table
  TreeNode* a = TreeNode::make(true);
  TreeNode* b = TreeNode::make(true);
  TreeNode* wrapped = TreeNode::make(false, {a, b});
  TreeNode* root = TreeNode::make(false, {work_scan, wrapped}, true);
  EXPECT_EQ(visit(root, false), (std::vector<TableInstance*>{&b->instance, &a->instance}));
  // Below another node the root is still visited by its own rule.
  TreeNode* over = TreeNode::make(false, {root});
  EXPECT_EQ(visit(over, false), (std::vector<TableInstance*>{&b->instance, &a->instance}));
  over->destroy(1);
}

TEST(PlanQueryVisitor, SubPlansAreVisitedOnlyWhenAskedFor) {
  err_clear();
  TreeNode* outer_scan = TreeNode::make(true);
  NodeSpec shape;
  StatementPlan* outer = StatementPlan::create(&shape);
  outer->set_input(outer_scan);
  TreeNode* sub_scan_1 = TreeNode::make(true);
  TreeNode* sub_scan_2 = TreeNode::make(true);
  NodeSpec sub_shape;
  StatementPlan* sub = StatementPlan::create(&sub_shape);
  sub->set_input(TreeNode::make(false, {sub_scan_1, sub_scan_2}));
  outer->set_sub_plans(sub);
  EXPECT_EQ(visit(outer, false), (std::vector<TableInstance*>{&outer_scan->instance}));
  EXPECT_EQ(visit(outer, true),
            (std::vector<TableInstance*>{&sub_scan_2->instance, &sub_scan_1->instance, &outer_scan->instance}));
  outer->destroy(1);  // destroys the sub-plan
  err_clear();
}

}  // namespace plan_visitors_test
