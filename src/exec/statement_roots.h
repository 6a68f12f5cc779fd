// The statement root kinds: every statement's root is a StatementPlan; the kind tells plan
// printers, the describe visitor and the executors which statement shape it holds.
//   kind 3  StatementPlan             plan_new_root             generic root
//   kind 4  ScrollableQueryPlan       plan_new_root_scrollable  a query under a scrollable cursor
//   kind 5  InsertStatementPlan       plan_new_insert_root      INSERT (flag: rows from a query)
//   kind 7  UpdateStatementPlan       plan_new_update_root      UPDATE (row status of its query)
//   kind 8  DeleteStatementPlan       plan_new_delete_root      DELETE
// Kinds 4, 5, 7 and 8 answer their kind test for themselves and then as kind 3.
//
// Not built yet: the work-table cursors of kinds 9 (static) and 10 (keyset).
//
// Thread-safety: a plan is driven by its statement's task only.
#pragma once

#include <cstdint>

#include <new>

#include "exec/statement_plan.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

// A new root of class T over `shape`, in plan memory near the shape's owner with the heap
// tag of `kind`; null with error 417 when memory fails. A root without its expression
// builder or memory monitor cannot run: it is destroyed and the answer is the same.
template <typename T>
PlanCursor* plan_new_root_of(const NodeSpec* shape, int kind) {
  void* block = plan_alloc(sizeof(T), shape->heap_near, plan_kind_heap_tag(kind));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  T* root = new (block) T(shape);
  if (root->expr_builder() == nullptr || root->memory_monitor() == nullptr) {
    root->destroy(1);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return root;
}

// Flag bit 0 of an insert root: the inserted rows come from a query (NodeSpec words[0]).
inline constexpr uint32_t INSERT_ROOT_FROM_QUERY = 0x1;

class ScrollableQueryPlan final : public StatementPlan {
 public:
  explicit ScrollableQueryPlan(const NodeSpec* shape) : StatementPlan(shape) {}
  int kind() const override { return PLAN_KIND_STATEMENT_SCROLLABLE; }
  int is_kind(int k) const override { return k == PLAN_KIND_STATEMENT_SCROLLABLE ? 1 : StatementPlan::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_statement_scrollable(this); }
};

class InsertStatementPlan final : public StatementPlan {
 public:
  explicit InsertStatementPlan(const NodeSpec* shape)
      : StatementPlan(shape), insert_flags_(static_cast<uint32_t>(shape->words[0]) & INSERT_ROOT_FROM_QUERY) {}
  int kind() const override { return PLAN_KIND_STATEMENT_INSERT; }
  int is_kind(int k) const override { return k == PLAN_KIND_STATEMENT_INSERT ? 1 : StatementPlan::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_statement_insert(this); }
  bool rows_from_query() const { return (insert_flags_ & INSERT_ROOT_FROM_QUERY) != 0; }

 private:
  uint32_t insert_flags_;
};

class UpdateStatementPlan final : public StatementPlan {
 public:
  explicit UpdateStatementPlan(const NodeSpec* shape) : StatementPlan(shape) {}
  int kind() const override { return PLAN_KIND_STATEMENT_UPDATE; }
  int is_kind(int k) const override { return k == PLAN_KIND_STATEMENT_UPDATE ? 1 : StatementPlan::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_statement_update(this); }
  // The row status of the query plan under the root.
  int row_status() override;
  // The plan builder's flag bit 0.
  bool builder_flag() const { return (plan_flags() & 0x1) != 0; }
};

class DeleteStatementPlan final : public StatementPlan {
 public:
  explicit DeleteStatementPlan(const NodeSpec* shape) : StatementPlan(shape) {}
  int kind() const override { return PLAN_KIND_STATEMENT_DELETE; }
  int is_kind(int k) const override { return k == PLAN_KIND_STATEMENT_DELETE ? 1 : StatementPlan::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_statement_delete(this); }
};

// Builders: a root for the statement context of the shape's input, allocated near
// shape->heap_near with the kind's heap tag; its cursor interface, or null when memory ran
// out.
PlanCursor* plan_new_root(const NodeSpec* shape);
PlanCursor* plan_new_root_scrollable(const NodeSpec* shape);
PlanCursor* plan_new_insert_root(const NodeSpec* shape);
PlanCursor* plan_new_update_root(const NodeSpec* shape);
PlanCursor* plan_new_delete_root(const NodeSpec* shape);
