// The statement root kinds: each builder makes its kind with its heap tag, kind tests chain
// to the generic root, visitors reach the kind's own operation, an insert root keeps its
// from-a-query flag and an update root reports the row status of the query under it.
#include <gtest/gtest.h>

#include "exec/iter_test_support.h"
#include "exec/rows_test_support.h"
#include "exec/statement_roots.h"
#include "runtime/engine_heap.h"

namespace statement_roots_test {

class Which final : public PlanVisitor {
 public:
  intptr_t visit_statement(PlanElement*) override { return 3; }
  intptr_t visit_statement_scrollable(PlanElement*) override { return 4; }
  intptr_t visit_statement_insert(PlanElement*) override { return 5; }
  intptr_t visit_statement_update(PlanElement*) override { return 7; }
  intptr_t visit_statement_delete(PlanElement*) override { return 8; }
};

TEST(StatementRootsTest, KindsTagsKindTestsAndVisitors) {
  rows_test::NoDatabaseInstalled no_database;
  struct Case {
    PlanCursor* (*make)(const NodeSpec*);
    int kind;
    uint16_t tag;
  };
  const Case cases[] = {{plan_new_root, 3, 212},
                        {plan_new_root_scrollable, 4, 213},
                        {plan_new_insert_root, 5, 214},
                        {plan_new_update_root, 7, 215},
                        {plan_new_delete_root, 8, 216}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    NodeSpec shape;
    shape.words[0] = INSERT_ROOT_FROM_QUERY;
    PlanCursor* cursor = c.make(&shape);
    ASSERT_NE(cursor, nullptr);
    StatementPlan* root = cursor->plan_object();
    EXPECT_EQ(root->kind(), c.kind);
    EXPECT_EQ(root->is_kind(PLAN_KIND_STATEMENT), 1);
    EXPECT_EQ(root->is_kind(PLAN_KIND_ITERATOR), 1);
    EXPECT_EQ(root->is_kind(PLAN_KIND_STATIC_CURSOR), 0);
    EXPECT_EQ(heap_block_tag(static_cast<PlanElement*>(root)), c.tag);
    Which which;
    EXPECT_EQ(root->accept(&which), c.kind);
    EXPECT_STREQ(root->name_text(), plan_kind_name(c.kind));
    if (c.kind == 5) {
      EXPECT_TRUE(static_cast<InsertStatementPlan*>(root)->rows_from_query());
    }
    cursor->destroy_plan();
  }
}

TEST(StatementRootsTest, UpdateRootReportsTheRowStatusOfItsQuery) {
  rows_test::NoDatabaseInstalled no_database;
  NodeSpec shape;
  PlanCursor* update = plan_new_update_root(&shape);
  PlanCursor* query = plan_new_root(&shape);
  ASSERT_NE(update, nullptr);
  ASSERT_NE(query, nullptr);
  update->set_input(query->plan_object());
  // Neither stands on a row: both answer "no row".
  EXPECT_EQ(update->row_status(), query->row_status());
  EXPECT_EQ(update->row_status(), CURSOR_NO_ROW);
  update->destroy_plan();  // the query plan is its input and goes with it
}

}  // namespace statement_roots_test
