/*
 * Builds the root plan of each statement shape and returns it as a cursor; four builders share
 * plan_new_root_of, while the generic one uses StatementPlan::create and raises the memory error
 * itself.
 */
#include "exec/statement_roots.h"

#include "runtime/error_codes.h"
#include "runtime/error_state.h"

int UpdateStatementPlan::row_status() {
  PlanIterator* query = input();
  // Derived roots such as InsertStatementPlan also answer this test, so the cast goes to the base
  // class they share.
  if (query != nullptr && query->is_kind(PLAN_KIND_STATEMENT)) return static_cast<StatementPlan*>(query)->row_status();
  return StatementPlan::row_status();
}

PlanCursor* plan_new_root(const NodeSpec* shape) {
  StatementPlan* root = StatementPlan::create(shape);
  if (root == nullptr) err_raise(ERR_OUT_OF_MEMORY);
  return root;
}
PlanCursor* plan_new_root_scrollable(const NodeSpec* shape) {
  return plan_new_root_of<ScrollableQueryPlan>(shape, PLAN_KIND_STATEMENT_SCROLLABLE);
}
PlanCursor* plan_new_insert_root(const NodeSpec* shape) {
  return plan_new_root_of<InsertStatementPlan>(shape, PLAN_KIND_STATEMENT_INSERT);
}
PlanCursor* plan_new_update_root(const NodeSpec* shape) {
  return plan_new_root_of<UpdateStatementPlan>(shape, PLAN_KIND_STATEMENT_UPDATE);
}
PlanCursor* plan_new_delete_root(const NodeSpec* shape) {
  return plan_new_root_of<DeleteStatementPlan>(shape, PLAN_KIND_STATEMENT_DELETE);
}
