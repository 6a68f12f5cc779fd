// Sub-query plans: the root of every sub-query member of a block (a value or truth
// sub-query, optimizer/planner_subquery.h) and its evaluation.
//
// A `SubqueryPlan` is a statement root (kind 3) chained among the current root's sub-plans.
// Its correlation parameters are the columns of enclosing blocks its tree reads; they are
// read where the enclosing plan keeps them (its current row), so nothing is bound before a
// run, and the result cache (subquery_cache.h) keys on them. The enclosing block reads the
// answer through the member's node, whose plan object is the root:
//   - scalar: the first result column of the only row (NULL without one; a second row
//     raises 374), through the value cache;
//   - EXISTS: 1 when a row comes, else 0, through the truth cache;
//   - ANY: every row's value goes to the holder and the comparison is evaluated: 1 at the
//     first true, else NULL when one was unknown, else 0 (no cache: the answer depends on
//     the compared operand too).
// A run opens the tree, fetches what it needs and closes it again.
//
// Thread-safety: a plan is driven by its statement's task only.
#pragma once

#include "exec/statement_plan.h"

class SubqueryUse;

class SubqueryPlan final : public StatementPlan {
 public:
  explicit SubqueryPlan(const NodeSpec* shape) : StatementPlan(shape) {}
  void value(ExprNode* node) override;

  SubqueryUse* use = nullptr;

 private:
  int any_row_matches();
};
