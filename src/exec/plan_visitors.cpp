// The query visitor.
#include "exec/plan_visitors.h"

#include "exec/filter_iterators.h"
#include "exec/statement_plan.h"

namespace {

// Builds the list during one walk: each visit method records its node through take(), then
// descends. Once failed is set, nothing more is recorded.
class QueryVisitor final : public PlanVisitor {
 public:
  QueryVisitor(PlanOwner* owner, bool inner_plans) : owner_(owner), inner_plans_(inner_plans) {}

  intptr_t visit_iterator(PlanElement* p) override {
    PlanIterator* it = static_cast<PlanNode*>(p)->as_iterator();
    take(it);
    if (!failed) it->visit_children(this);
    return 0;
  }
  intptr_t visit_statement(PlanElement* p) override {
    visit_iterator(p);
    // Inner plans come after the statement's own tree, so their entries end up ahead of its
    // entries in the list.
    visit_inner_plans(p);
    return 0;
  }
  // The first input reads the root's own work table: only the wrapped plan counts.
  intptr_t visit_work_table_root(PlanElement* p) override {
    PlanIterator* it = static_cast<PlanNode*>(p)->as_iterator();
    take(it);
    if (PlanIterator* wrapped = it->child(1); wrapped != nullptr && !failed) wrapped->accept(this);
    visit_inner_plans(p);
    return 0;
  }

  RowLockEntry* first = nullptr;
  bool failed = false;

 private:
  // Puts the new entry in front: scans met as A, B, A give A, B, A with the last one first, as
  // repeats are not merged. On failure first keeps the partial list for plan_visit_query to free.
  void take(PlanIterator* it) {
    if (failed) return;
    TableInstance* inst = it->scanned_instance();
    if (inst == nullptr) return;
    RowLockEntry* e = row_lock_entry_new(owner_, inst, first);
    if (e == nullptr) {
      failed = true;
      return;
    }
    first = e;
  }
  void visit_inner_plans(PlanElement* p) {
    // The kind test must precede the cast, since visit_work_table_root also passes its node here.
    if (!inner_plans_ || failed || p->is_kind(PLAN_KIND_STATEMENT) == 0) return;
    auto* plan = static_cast<StatementPlan*>(static_cast<PlanNode*>(p)->as_iterator());
    for (StatementPlan* sub = plan->first_sub_plan(); sub != nullptr && !failed; sub = sub->next_sub_plan()) {
      sub->accept(this);
    }
  }

  PlanOwner* owner_;
  bool inner_plans_;
};

}  // namespace

RowLockEntry* plan_visit_query(PlanOwner* owner, PlanIterator* node, bool inner_plans, bool* failed) {
  *failed = false;
  // An empty plan is no failure: null is returned with *failed false, so callers must test
  // *failed.
  if (node == nullptr) return nullptr;
  QueryVisitor visitor(owner, inner_plans);
  node->accept(&visitor);
  if (visitor.failed) {
    plan_query_list_free(visitor.first);
    *failed = true;
    return nullptr;
  }
  return visitor.first;
}

RowLockEntry* plan_visit_query_one(PlanOwner* owner, PlanIterator* node, bool* failed) {
  return plan_visit_query(owner, node, true, failed);
}

void plan_query_list_free(RowLockEntry* list) {
  while (list != nullptr) {
    // The link is read before its entry is freed.
    RowLockEntry* next = list->next;
    plan_free(list);
    list = next;
  }
}
