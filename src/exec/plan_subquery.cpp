// Sub-query plans (plan_subquery.h) and plan_build_sub_plans (plan_builder.h).
#include "exec/plan_subquery.h"

#include <new>

#include "exec/plan_builder.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "optimizer/planner_subquery.h"
#include "optimizer/predicate_classes.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/plan_kinds.h"

namespace {

// Any value the node still holds is reset first, because the flags written below no longer
// describe it. PRED_UNKNOWN becomes NULL and leaves the value slot alone. Both outcomes end as
// EXPR_EVALUATED, so NULL here is a finished answer.
void sq_set_truth(ExprNode* node, int truth) {
  if (node->type.descriptor != nullptr) node->type.descriptor->reset_value(node, 0);
  if (truth == PRED_UNKNOWN) {
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  // The whole 64-bit slot is cleared before the 32-bit answer is written, so no bits of an earlier
  // value remain beside it.
  node->value.i64 = 0;
  node->value.i32 = truth == PRED_TRUE ? 1 : 0;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

SubqueryPlan* sq_new_subquery_root(StatementContext* sctx) {
  NodeSpec shape;
  shape.input = sctx;
  shape.heap_near = sctx;
  void* block = plan_alloc(sizeof(SubqueryPlan), sctx, HEAP_TAG_PLAN_ROOT);
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto* root = new (block) SubqueryPlan(&shape);
  // The constructor cannot return a failure, so the two parts it should have made are checked
  // here. A root lacking either is destroyed before null is returned, and the caller has nothing
  // to clean up.
  if (root->expr_builder() == nullptr || root->memory_monitor() == nullptr) {
    root->destroy(1);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return root;
}

// Whether the statement's sub-plans keep a result cache: always for UPDATE and DELETE,
// otherwise unless the working cursor settings ask for a value-sensitive cursor.
bool sq_caches_results(const PlanBuilder* builder) {
  // Without a current planner the kind is 0, which matches neither data change, so the cursor
  // settings decide.
  const int kind = builder->optimizer->current_planner != nullptr ? builder->optimizer->current_planner->planner_kind() : 0;
  if (kind == PLANNER_KIND_UPDATE || kind == PLANNER_KIND_DELETE) return true;
  const CursorSettings& w = builder->optimizer->cursor.working;
  return w.s[0] != 2 && w.s[1] != 2;
}

}  // namespace

// Folds the rows into one three-valued answer. For `= 5` over the rows 1, NULL, 5 it goes FALSE,
// UNKNOWN, TRUE and stops. Over 1, NULL it ends UNKNOWN, and over no rows it stays FALSE.
int SubqueryPlan::any_row_matches() {
  ResultColumn* column = result_columns();
  if (use->holder == nullptr || use->comparison == nullptr || column == nullptr) return PRED_UNKNOWN;
  if (it_open(this, IT_FORWARD) != IT_OK) return PRED_UNKNOWN;
  int answer = PRED_FALSE;
  for (;;) {
    const int r = it_fetch(this, IT_FORWARD);
    if (r == IT_ERROR) return PRED_UNKNOWN;  // the protocol closed the plan
    if (r != IT_OK && r != IT_ROW_AGAIN) break;
    // The holder is invalidated before each row's value goes in, so that the comparison does not
    // answer from the previous row.
    expr_invalidate(use->holder);
    expr_assign(use->holder, column->expression);
    use->holder->flags |= EXPR_EVALUATED;
    const int t = pred_evaluate(use->comparison);
    // An error raised by the comparison leaves the loop rather than the method, because the plan
    // is still open here and must be closed below.
    if (err_pending()) break;
    if (t == PRED_TRUE) {
      answer = PRED_TRUE;
      break;
    }
    // UNKNOWN sticks: a later false row does not lower it, and only a true row replaces it.
    if (t == PRED_UNKNOWN) answer = PRED_UNKNOWN;
  }
  it_close(this);
  return answer;
}

void SubqueryPlan::value(ExprNode* node) {
  // The node's operands are the outer values the answer depends on: threaded, so that the
  // node is invalidated when the outer row moves.
  for (uint32_t i = 0; i < node->operand_count; ++i) expr_operand(expr_pair(node, i));
  // A root without its use record is treated as a scalar sub-query.
  const int32_t mode = use != nullptr ? use->mode : SUBQUERY_MODE_SCALAR;
  switch (mode) {
    case SUBQUERY_MODE_EXISTS: {
      const bool found = evaluate_exists(nullptr);
      // The pending error is tested before `found`, so a failed run gives NULL and not a false 0.
      sq_set_truth(node, err_pending() ? PRED_UNKNOWN : found ? PRED_TRUE : PRED_FALSE);
      return;
    }
    case SUBQUERY_MODE_ANY: sq_set_truth(node, any_row_matches()); return;
    default: evaluate_scalar(node); return;
  }
}

bool plan_build_sub_plans(PlanBuilder* builder, BasePlanner* planner) {
  if (planner->planner_kind() == PLANNER_KIND_SET_OPERATION) return true;  // branches are built by the union
  OptPtrList* members = planner->member_list();
  const uint32_t n = optlist_count(members);
  for (uint32_t i = 0; i < n; ++i) {
    auto* t = static_cast<JoinTable*>(optlist_get(members, i));
    // An INSERT's target table is a member with no sub-query: its rows are not read.
    if (t == nullptr || t->reference_kind == JOIN_REF_ORDINARY || t->reference_kind == JOIN_REF_SUB_BLOCK ||
        t->reference_kind == JOIN_REF_INSERT_SOURCE) {
      continue;
    }
    SubqueryUse* use = planner_subquery_use(t);
    auto* sub = static_cast<BasePlanner*>(t->table_planner);
    // Past the skipped kinds, a member must be of the evaluated or lazy kind and have its use
    // record, answer node and planner. Anything else is a fatal error.
    if (use == nullptr || use->node == nullptr || sub == nullptr ||
        (t->reference_kind != JOIN_REF_EVALUATED && t->reference_kind != JOIN_REF_LAZY)) {
      err_set1(ERR_FATAL, "a sub-query member without its answer");
      return false;
    }
    PlanCursor* current = builder->current_root;
    SubqueryPlan* root = sq_new_subquery_root(static_cast<StatementContext*>(builder->optimizer->statement()));
    if (root == nullptr) return false;
    root->use = use;
    StatementPlan* owner = current->plan_object();
    // The root goes to the front of the owner's chain, so members A then B end up as B, A. It is
    // linked before its tree is built, so it stays on the chain when a later step fails.
    root->set_next_sub_plan(owner->first_sub_plan());
    owner->set_sub_plans(root);
    for (NodeListLink* l = use->correlation.first; l != nullptr; l = l->next) {
      if (!root->add_correlation_parameter(l->item)) {
        err_set(ERR_OUT_OF_MEMORY);
        return false;
      }
    }
    // While the tree is built, the sub-query's root is the current one, so nodes made below belong
    // to it. The enclosing root is put back before the null check, so a failed build leaves the
    // builder pointing at the right root.
    builder->current_root = root;
    PlanIterator* tree = plan_build_node(builder, sub, t);
    builder->current_root = current;
    if (tree == nullptr) return false;
    root->set_input(tree);
    PlannerOutputItem* first =
        optlist_count(sub->outputs) > 0 ? static_cast<PlannerOutputItem*>(optlist_get(sub->outputs, 0)) : nullptr;
    // EXISTS only asks whether a row comes, so it needs no result column. The other modes read the
    // first output and cannot work without it.
    if (use->mode != SUBQUERY_MODE_EXISTS) {
      if (first == nullptr || first->value == nullptr) {
        err_set1(ERR_FATAL, "a sub-query without its first column");
        return false;
      }
      if (!root->add_result_column(first->value, nullptr)) {
        err_set(ERR_OUT_OF_MEMORY);
        return false;
      }
    }
    // This link lets the enclosing block's node reach its answer through the root.
    use->node->plan_object = root;
    if (use->predicate != nullptr) static_cast<SubqueryPred*>(use->predicate)->subplan = root;
    // The cache comes after the correlation parameters it keys on have been added.
    if (use->mode != SUBQUERY_MODE_ANY && sq_caches_results(builder)) root->attach_result_cache();
    if (plan_statistics_wanted(builder)) plan_set_root_statistics(builder, root, &sub->cost);
  }
  return true;
}
