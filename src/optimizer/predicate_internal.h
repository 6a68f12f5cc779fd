// Helpers shared by the predicate classes' files.
#pragma once

#include <cstddef>
#include <new>

#include "optimizer/predicate_classes.h"
#include "values/expr_node.h"
#include "values/plan_iterator.h"

struct Database;

// Allocates a T (plus `extra` bytes after it) near the context's predicate heap with the
// class's heap tag and hands it to the context; null (after finish_predicate(null)) when
// memory ran out.
template <typename T, typename... A>
T* pred_make(PredicateContext* context, uint16_t tag, size_t extra, A&&... args) {
  void* block = plan_alloc(sizeof(T) + extra, context->predicate_heap(), tag);
  if (block == nullptr) {
    context->finish_predicate(nullptr);
    return nullptr;
  }
  T* p = new (block) T(static_cast<A&&>(args)...);
  static_assert(sizeof(T) > 0);
  context->finish_predicate(p);
  return p;
}

// The current database when it has a statistics manager to ask, else null.
Database* pred_stats_database();

// Fixed for the statement or for one execution (a constant or a per-execution value).
inline bool pred_node_is_fixed(const ExprNode* n) {
  return n != nullptr && (n->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0;
}
// The node reads a column (a column reference, or a node with a source column).
inline bool pred_reads_column(const ExprNode* n) {
  return n != nullptr && ((n->flags & EXPR_COLUMN_REF) != 0 || pred_column_owner(n) != nullptr);
}
inline bool pred_is_null(ExprNode* n) {
  expr_evaluate(n);
  return (n->flags & EXPR_NULL) != 0;
}
// The statistics manager's defaults for a comparison kind (source 1).
double pred_default_comparison_selectivity(int kind);
inline constexpr double PRED_DEFAULT_RANGE = 0.06;
inline constexpr double PRED_DEFAULT_IS_NULL = 0.06;
inline constexpr double PRED_DEFAULT_PATTERN = 0.5;
inline constexpr double PRED_DEFAULT_SUBQUERY = 0.5;
// The sources a predicate lets the statistics manager use.
inline constexpr uint16_t PRED_ALLOWED_SOURCES =
    EST_SOURCE_JOIN | EST_SOURCE_KEY | EST_SOURCE_HISTOGRAM | EST_SOURCE_INDEX;

// Sets a decided estimate: 1.0 for PRED_TRUE, 0.0 otherwise, source 1, no search argument.
inline void pred_set_decided_estimate(PredicateNode* p, int result) {
  p->estimate.selectivity = result == PRED_TRUE ? 1.0 : 0.0;
  p->estimate.source = EST_SOURCE_FIXED;
  p->estimate.usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
}
