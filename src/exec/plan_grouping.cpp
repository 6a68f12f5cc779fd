// Sorted input of the grouping nodes (see plan_block.h, plan_sort_grouping_input).
#include "exec/plan_block.h"

#include "exec/plan_builder.h"
#include "exec/plan_support.h"
#include "optimizer/expr_translate.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "optimizer/planner_grouping.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/plan_iterator.h"

namespace {

// Expressions nest at most this deep where the walks below follow them.
constexpr int kSortedGroupingDepth = 200;

// The entry of `to` that stands where `e` stands in `from`, or null.
ExprNode* carried_value(ExprNode* e, NodeVector* from, NodeVector* to) {
  for (uint32_t i = 0; i < from->count && i < to->count; ++i) {
    if (expr_vector_node(from, i) == e) return expr_vector_node(to, i);
  }
  return nullptr;
}

// A node whose value cannot be computed again from the sorted columns: a CASE or IF keeps
// its condition as a predicate over the input's own columns, a sub-query's answer reads its
// plan. The sort carries its value instead.
bool carried_whole(const ExprNode* e) { return e->plan_object != nullptr || e->routine == bif_eval_plan_value; }

// Adds every column the expression reads to `columns` (once each), and every node that is
// carried whole.
void collect_columns(ExprNode* e, NodeVector* columns, uint32_t capacity, int depth) {
  if (e == nullptr || depth > kSortedGroupingDepth || (e->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0) return;
  if ((e->flags & EXPR_COLUMN_REF) != 0 || carried_whole(e)) {
    for (uint32_t i = 0; i < columns->count; ++i) {
      if (expr_vector_node(columns, i) == e) return;
    }
    if (columns->count < capacity) *expr_vector_at(columns, columns->count++) = e;
    return;
  }
  for (uint32_t i = 0; i < e->operand_count; ++i) collect_columns(expr_pair(e, i)->operand, columns, capacity, depth + 1);
}

uint32_t count_nodes(ExprNode* e, int depth) {
  if (e == nullptr || depth > kSortedGroupingDepth) return 0;
  uint32_t n = 1;
  for (uint32_t i = 0; i < e->operand_count; ++i) n += count_nodes(expr_pair(e, i)->operand, depth + 1);
  return n;
}

// A copy of `e` (an aggregate, `fresh`: registered, never shared) or of an expression
// whose columns read the sorted row: the sort stores the columns, and the expressions over
// them are computed again above it.
ExprNode* over_sorted(PlanBuilder* builder, ExprNode* e, NodeVector* from, NodeVector* to, bool fresh, int depth) {
  if (e == nullptr || depth > kSortedGroupingDepth || (e->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0) return e;
  if ((e->flags & EXPR_COLUMN_REF) != 0 || (!fresh && carried_whole(e))) {
    ExprNode* r = carried_value(e, from, to);
    return r != nullptr ? r : e;
  }
  ExprNode* operands[64];
  bool changed = fresh;
  if (e->operand_count > 64) return e;
  for (uint32_t k = 0; k < e->operand_count; ++k) {
    ExprNode* op = expr_pair(e, k)->operand;
    operands[k] = over_sorted(builder, op, from, to, false, depth + 1);
    if (operands[k] == nullptr && op != nullptr) return nullptr;
    changed = changed || operands[k] != op;
  }
  if (!changed) return e;
  ExprNode* c = planner_copy_node_shape(builder->optimizer, e, EXPR_ACCUMULATED);
  if (c == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t k = 0; k < e->operand_count; ++k) expr_pair(c, k)->operand = operands[k];
  xlate_register_node(plan_builder_scope(builder), c);
  return c;
}

// A key of the sort that reads a column through a node of its own. A column node that is
// itself a sort key loses its value for the other expressions of the sorted row that read
// it (`select a + 1 ... order by a` gives NULLs), so the sort never gets one as a key.
ExprNode* key_reading(PlanBuilder* builder, ExprNode* column) {
  ExprNode* c = builder->optimizer->builder()->new_node(1);
  if (c == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  const uint32_t mark = c->flags & EXPR_BUILDER_MARK;
  c->type = column->type;
  c->routine = planner_grouped_read;
  c->operand_count = 1;
  c->flags = mark | EXPR_NULL;
  expr_pair(c, 0)->link = EXPR_NO_VALUE_LINK;
  expr_pair(c, 0)->operand = column;
  xlate_register_node(plan_builder_scope(builder), c);
  return c;
}

}  // namespace

PlanIterator* plan_sort_grouping_input(PlanBuilder* builder, PlanIterator* input, NodeVector* sort_keys,
                                       NodeVector* keys, uint32_t g, ExprNode** distinct, NodeVector* read_keys) {
  // The sort stores the columns the grouping node reads of its input row (through the
  // grouping values and the operands of the aggregates); what is computed from them is
  // computed again over the sorted row.
  uint32_t n = 1;
  for (uint32_t i = 0; i < keys->count; ++i) n += count_nodes(expr_vector_node(keys, i), 0);
  NodeVector* carried = expr_vector_new(nullptr, n);
  if (carried == nullptr) {
    expr_vector_free(sort_keys);
    if (input != nullptr) input->destroy(1);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  carried->count = 0;
  for (uint32_t i = 0; i < keys->count; ++i) collect_columns(expr_vector_node(keys, i), carried, n, 0);
  for (uint32_t i = 0; i < sort_keys->count; ++i) {
    ExprNode* k = expr_vector_node(sort_keys, i);
    if (k == nullptr || (k->flags & EXPR_COLUMN_REF) == 0) continue;
    ExprNode* r = key_reading(builder, k);
    if (r == nullptr) {
      expr_vector_free(carried);
      expr_vector_free(sort_keys);
      if (input != nullptr) input->destroy(1);
      return nullptr;
    }
    *expr_vector_at(sort_keys, i) = r;
  }
  if (carried->count == 0) {
    // Nothing read from the rows (COUNT(*) alone): a constant row stands in.
    carried->count = 0;
  }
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
    ExprNode* r = over_sorted(builder, e, carried, sorted, i >= g, 0);
    ok = r != nullptr;
    if (ok) *expr_vector_at(keys, i) = r;
  }
  if (ok && distinct != nullptr && *distinct != nullptr) {
    *distinct = over_sorted(builder, *distinct, carried, sorted, false, 0);
    // The DISTINCT aggregates compare their own argument with the remembered one.
    for (uint32_t i = g; *distinct != nullptr && i < keys->count; ++i) {
      ExprNode* a = expr_vector_node(keys, i);
      if (a != nullptr && (a->flags & EXPR_DISTINCT) != 0 && a->operand_count > 0) *distinct = expr_pair(a, 0)->operand;
    }
    ok = *distinct != nullptr;
  }
  for (uint32_t i = 0; ok && read_keys != nullptr && i < read_keys->count; ++i) {
    ExprNode* r = carried_value(expr_vector_node(read_keys, i), before, keys);
    if (r != nullptr) *expr_vector_at(read_keys, i) = r;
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
