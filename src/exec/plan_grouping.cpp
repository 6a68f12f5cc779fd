// Sorted input of the grouping nodes (see plan_block.h, plan_sort_grouping_input).
#include "exec/plan_block.h"

#include "exec/plan_builder.h"
#include "exec/plan_support.h"
#include "optimizer/expr_translate.h"
#include "optimizer/optimizer.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/plan_iterator.h"

namespace {

// The entry of `to` that stands where `e` stands in `from`, or e.
ExprNode* carried_value(ExprNode* e, NodeVector* from, NodeVector* to) {
  for (uint32_t i = 0; i < from->count && i < to->count; ++i) {
    if (expr_vector_node(from, i) == e) return expr_vector_node(to, i);
  }
  return e;
}

// A copy of an aggregate node whose operands read the sorted row (registered with the
// plan's scope, never shared: each aggregate accumulates into its own node).
ExprNode* aggregate_over(PlanBuilder* builder, ExprNode* aggregate, NodeVector* from, NodeVector* to) {
  ExprNode* c = builder->optimizer->builder()->new_node(aggregate->operand_count);
  if (c == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  const uint32_t mark = c->flags & EXPR_BUILDER_MARK;
  c->type = aggregate->type;
  c->routine = aggregate->routine;
  c->operand_count = aggregate->operand_count;
  c->plan_object = aggregate->plan_object;
  c->source = aggregate->source;
  c->flags = mark | (aggregate->flags & ~(EXPR_EVALUATED | XLATE_NODE_REGISTERED | EXPR_OWNS_VALUE |
                                          XLATE_NODE_STATEMENT_LIFE | EXPR_CONSTANT | EXPR_ACCUMULATED)) |
             EXPR_NULL;
  for (uint32_t k = 0; k < aggregate->operand_count; ++k) {
    expr_pair(c, k)->link = EXPR_NO_VALUE_LINK;
    expr_pair(c, k)->operand = carried_value(expr_pair(aggregate, k)->operand, from, to);
  }
  xlate_register_node(plan_builder_scope(builder), c);
  return c;
}

}  // namespace

PlanIterator* plan_sort_grouping_input(PlanBuilder* builder, PlanIterator* input, NodeVector* sort_keys,
                                       NodeVector* keys, uint32_t g, ExprNode** distinct, NodeVector* read_keys) {
  // What the grouping node reads of its input row: the grouping values and every operand of
  // every aggregate (the DISTINCT argument among them).
  uint32_t n = g;
  for (uint32_t i = g; i < keys->count; ++i) {
    ExprNode* a = expr_vector_node(keys, i);
    if (a != nullptr) n += a->operand_count;
  }
  NodeVector* carried = expr_vector_new(nullptr, n + 1);
  if (carried == nullptr) {
    expr_vector_free(sort_keys);
    if (input != nullptr) input->destroy(1);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < g && i < keys->count; ++i) *expr_vector_at(carried, k++) = expr_vector_node(keys, i);
  for (uint32_t i = g; i < keys->count; ++i) {
    ExprNode* a = expr_vector_node(keys, i);
    for (uint32_t j = 0; a != nullptr && j < a->operand_count; ++j) *expr_vector_at(carried, k++) = expr_pair(a, j)->operand;
  }
  carried->count = k;
  NodeVector* sorted = nullptr;
  PlanIterator* sort = plan_build_sort_carrying(builder, input, sort_keys, nullptr, false, carried, &sorted);
  if (sort == nullptr) {
    expr_vector_free(carried);
    return nullptr;
  }
  NodeVector* before = vec_copy(keys);
  bool ok = before != nullptr;
  for (uint32_t i = 0; ok && i < keys->count; ++i) {
    ExprNode* e = expr_vector_node(keys, i);
    if (e == nullptr) continue;
    ExprNode* r = i < g ? carried_value(e, carried, sorted) : aggregate_over(builder, e, carried, sorted);
    ok = r != nullptr;
    if (ok) *expr_vector_at(keys, i) = r;
  }
  if (ok && distinct != nullptr && *distinct != nullptr) *distinct = carried_value(*distinct, carried, sorted);
  for (uint32_t i = 0; ok && read_keys != nullptr && i < read_keys->count; ++i) {
    *expr_vector_at(read_keys, i) = carried_value(expr_vector_node(read_keys, i), before, keys);
  }
  if (!ok && !err_pending()) err_raise(ERR_OUT_OF_MEMORY);
  expr_vector_free(before);
  expr_vector_free(carried);
  expr_vector_free(sorted);
  if (!ok) {
    sort->destroy(1);
    return nullptr;
  }
  return sort;
}
