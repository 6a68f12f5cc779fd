#include "exec/statement_roots.h"

#include <new>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace {

template <typename T>
PlanCursor* new_root(const NodeSpec* shape, int kind) {
  void* block = plan_alloc(sizeof(T), shape->heap_near, plan_kind_heap_tag(kind));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  T* root = new (block) T(shape);
  // A root without its expression builder or memory monitor cannot run.
  if (root->expr_builder() == nullptr || root->memory_monitor() == nullptr) {
    root->destroy(1);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return root;
}

}  // namespace

int UpdateStatementPlan::row_status() {
  PlanIterator* query = input();
  if (query != nullptr && query->is_kind(PLAN_KIND_STATEMENT)) return static_cast<StatementPlan*>(query)->row_status();
  return StatementPlan::row_status();
}

PlanCursor* plan_new_root(const NodeSpec* shape) {
  StatementPlan* root = StatementPlan::create(shape);
  if (root == nullptr) err_raise(ERR_OUT_OF_MEMORY);
  return root;
}
PlanCursor* plan_new_root_scrollable(const NodeSpec* shape) {
  return new_root<ScrollableQueryPlan>(shape, PLAN_KIND_STATEMENT_SCROLLABLE);
}
PlanCursor* plan_new_insert_root(const NodeSpec* shape) {
  return new_root<InsertStatementPlan>(shape, PLAN_KIND_STATEMENT_INSERT);
}
PlanCursor* plan_new_update_root(const NodeSpec* shape) {
  return new_root<UpdateStatementPlan>(shape, PLAN_KIND_STATEMENT_UPDATE);
}
PlanCursor* plan_new_delete_root(const NodeSpec* shape) {
  return new_root<DeleteStatementPlan>(shape, PLAN_KIND_STATEMENT_DELETE);
}
