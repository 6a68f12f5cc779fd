// ExprPlan: the evaluation of an expression when every leaf changes at once (a scan moving
// to its next row), as a post-order list of the nodes that depend on a changing leaf, built
// once per expression and run per row. A run leaves every node as invalidating the leaves
// and evaluating the root would (evaluated, values and NULL flags alike), without the
// dependents walks and with the value resets of inline numeric types done in place; the
// operand pairs stay threaded, so a partial change afterwards still invalidates lazily
// (expr_invalidate + expr_evaluate) and the two ways can be mixed row by row.
//
// Only expressions whose evaluation evaluates every operand of every node can be planned:
// a node that evaluates operands on demand (conditional forms) leaves a pair unthreaded
// after a full evaluation, and expr_plan_build then answers none (use the lazy way). So is
// an expression where a NULL operand would keep the lazy way from evaluating a changing,
// non-leaf operand before it (the plan evaluates every node, so an error such an operand
// raises would appear): operands known not to be NULL (EXPR_NULLABILITY_KNOWN without
// EXPR_NULLABLE) make that case go away and spare the plan their NULL tests.
//
// Thread-safety: as ExprNode: a plan belongs to the task that evaluates its expression.
#pragma once

#include <cstdint>

#include "values/expr_node.h"

struct ExprPlanStep {
  ExprNode* node;
  uint32_t operand_count;  // operands whose NULL makes the node NULL (0: no test needed)
  uint32_t plain_reset;    // 1: the node's value reset only marks it NULL and not evaluated
};

struct ExprPlan {
  ExprNode* root;
  uint32_t step_count;
  uint32_t reserved;
  ExprPlanStep steps[1];  // step_count entries, operands before the nodes that use them
};

// Evaluates `root` on the current row (threading every pair) and builds its plan in a
// block of `heap` (0: the task heap); none when the expression cannot be planned, when a
// NULL on this row left a changing operand that is not a leaf unevaluated, or when memory
// ran out.
ExprPlan* expr_plan_build(ExprNode* root, void* heap);
void expr_plan_free(ExprPlan* plan);

// Re-evaluates every node of the plan from its leaves, in order.
inline void expr_plan_run(const ExprPlan* plan) {
  const ExprPlanStep* step = plan->steps;
  const ExprPlanStep* end = step + plan->step_count;
  for (; step != end; ++step) {
    ExprNode* n = step->node;
    // The reset an invalidation makes: NULL and not evaluated (owned values released).
    if (!step->plain_reset || (n->flags & EXPR_OWNS_VALUE) != 0) {
      n->type.descriptor->reset_value(n, 0);
    } else {
      n->flags = (n->flags | EXPR_NULL) & ~EXPR_EVALUATED;
    }
    uint32_t f = n->flags;
    bool null_operand = false;
    for (uint32_t i = step->operand_count; i-- > 0;) {
      if ((expr_pair(n, i)->operand->flags & EXPR_NULL) != 0) {
        null_operand = true;
        break;
      }
    }
    if (null_operand) {
      n->flags = f | EXPR_NULL | EXPR_EVALUATED;
      continue;
    }
    f |= EXPR_EVALUATED;
    if ((f & EXPR_KEEP_NULL) == 0) f &= ~EXPR_NULL;
    n->flags = f;
    n->routine(n);
  }
}
