// Grouped query blocks: GROUP BY items, aggregates and the expressions read above the
// grouping (see planner_grouping.h).
#include "optimizer/planner_grouping.h"

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "optimizer/expr_translate.h"
#include "optimizer/join_table.h"
#include "optimizer/planner.h"
#include "optimizer/pred_translate.h"
#include "optimizer/predicate.h"
#include "optimizer/planner_subquery.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "sql/bind_rewrite.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "values/aggregate_functions.h"
#include "values/node_vector.h"

namespace {

// Expressions nest at most this deep where the walks below follow them.
constexpr int kGroupingWalkDepth = 200;

// The grouped block whose outputs the active planner reads, when a column or an aggregate is
// being translated above the grouping; null below it and outside grouped queries.
GroupedBlockPlanner* grouping_above(QueryOptimizer* o) {
  auto* active = static_cast<BasePlanner*>(o->current_planner);
  if (active == nullptr) return nullptr;
  const int kind = active->planner_kind();
  if (kind == PLANNER_KIND_GROUPED || kind == PLANNER_KIND_TABLE || kind == PLANNER_KIND_SET_OPERATION) return nullptr;
  GroupedBlockPlanner* g = planner_grouped_member(static_cast<QueryBlockPlanner*>(active));
  return g != nullptr && g->aggregate_depth == 0 ? g : nullptr;
}

// The column node of the grouped block's output `index` (0-based) in its JoinTable's
// delivered vector, made on first use with the output's type.
ExprNode* output_column(GroupedBlockPlanner* g, uint32_t index) {
  JoinTable* t = g->reached_through;
  auto* item = static_cast<PlannerOutputItem*>(optlist_get(g->outputs, index));
  if (t == nullptr || item == nullptr) {
    err_set(ERR_FATAL);
    return nullptr;
  }
  ExprNode** slot = planner_delivered_slot(g->optimizer, t, index);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return *slot;
  // One operand slot, left empty: plan construction links the node to the grouping node's
  // output (planner_grouped_link_column).
  ExprNode* node = g->optimizer->builder()->new_node(1);
  if (node == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  node->operand_count = 0;
  expr_pair(node, 0)->operand = nullptr;
  expr_pair(node, 0)->link = EXPR_NO_VALUE_LINK;
  node->type = item->value != nullptr ? item->value->type : item->type;
  node->routine = planner_grouped_unlinked;
  node->flags = (node->flags & EXPR_BUILDER_MARK) | EXPR_NULL | EXPR_COLUMN_REF;
  xlate_register_node(g->optimizer->scope(), node);
  *slot = node;
  return node;
}

// The position of a grouping value (among the first group_item_count outputs), or -1.
int32_t grouping_position(GroupedBlockPlanner* g, const ExprNode* e) {
  const uint32_t n = optlist_count(g->outputs);
  for (uint32_t i = 0; i < n && i < g->group_item_count; ++i) {
    auto* item = static_cast<PlannerOutputItem*>(optlist_get(g->outputs, i));
    if (item != nullptr && item->value == e) return int32_t(i);
  }
  return -1;
}

// A base column read below the grouping: delivered by one of the grouped block's members.
JoinTable* base_owner(GroupedBlockPlanner* g, const ExprNode* e) {
  if ((e->flags & EXPR_COLUMN_REF) == 0) return nullptr;
  OptListIter it;
  optlist_iter_start(&it, g->tables);
  while (OptElement* el = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(el);
    if (t->delivers(e)) return t;
  }
  return nullptr;
}

// The name of a base column for error 398 (its position in its table's delivered vector is
// its column handle).
const char* base_column_name(JoinTable* t, const ExprNode* e) {
  auto* tp = static_cast<BasePlanner*>(t->table_planner);
  if (tp == nullptr || tp->planner_kind() != PLANNER_KIND_TABLE || t->delivered == nullptr) return "?";
  uint32_t handle = 0;
  while (handle < t->delivered->count && *expr_vector_at(t->delivered, handle) != e) ++handle;
  uint32_t k = 0;
  for (ColumnDef* c = static_cast<TablePlanner*>(tp)->table->columns; c != nullptr; c = c->next, ++k) {
    if (k == handle && c->name != nullptr) return name_text(c->name);
  }
  return "?";
}

bool is_aggregate_step(const ExprNode* e) {
  const ExprRoutine r = e->routine;
  return (e->flags & EXPR_AGGREGATE) != 0 &&
         (r == bif_count_step || r == bif_sum_int32_step || r == bif_sum_double_step || r == bif_sum_decimal_step ||
          r == bif_max_step || r == bif_min_step || r == bif_list_step);
}

// The output position of an aggregate, added after the existing outputs unless an equal one
// is there already; -1 with the error recorded.
int32_t add_aggregate(GroupedBlockPlanner* g, ExprNode* aggregate) {
  const uint32_t n = optlist_count(g->outputs);
  for (uint32_t i = g->group_item_count; i < n; ++i) {
    auto* item = static_cast<PlannerOutputItem*>(optlist_get(g->outputs, i));
    if (item == nullptr || item->value == nullptr) continue;
    if (item->value == aggregate ||
        ((item->value->flags & EXPR_DISTINCT) == (aggregate->flags & EXPR_DISTINCT) &&
         xlate_nodes_equal(item->value, aggregate))) {
      return int32_t(i);
    }
  }
  if ((aggregate->flags & EXPR_DISTINCT) != 0 && aggregate->operand_count > 0 &&
      !planner_add_distinct_arg(g, expr_pair(aggregate, 0)->operand)) {
    return -1;
  }
  if (planner_add_output(g, nullptr, aggregate, OUTPUT_ITEM_NULLABLE) == nullptr) return -1;
  return int32_t(optlist_count(g->outputs) - 1);
}

// A copy of `e` (a registered node other uses may share) whose operand i is `operand`.
ExprNode* with_operand(QueryOptimizer* o, ExprNode* e, ExprNode** copy, uint32_t i, ExprNode* operand) {
  if (*copy == nullptr) {
    ExprNode* c = planner_copy_node_shape(o, e, EXPR_AGGREGATE);
    if (c == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    *copy = c;
  }
  expr_pair(*copy, i)->operand = operand;
  return *copy;
}

// Every aggregate step in `e` (an aggregate call as translated below the grouping: the
// aggregate, or AVG's division of two) becomes the column node of its grouped output.
ExprNode* replace_aggregates(GroupedBlockPlanner* g, ExprNode* e, int depth) {
  if (e == nullptr || depth > kGroupingWalkDepth) return e;
  if (is_aggregate_step(e)) {
    const int32_t at = add_aggregate(g, e);
    return at < 0 ? nullptr : output_column(g, uint32_t(at));
  }
  ExprNode* copy = nullptr;
  for (uint32_t i = 0; i < e->operand_count; ++i) {
    ExprNode* op = expr_pair(e, i)->operand;
    ExprNode* r = replace_aggregates(g, op, depth + 1);
    if (r == nullptr && op != nullptr) return nullptr;
    if (r != op && with_operand(g->optimizer, e, &copy, i, r) == nullptr) return nullptr;
  }
  return copy == nullptr ? e : g->optimizer->builder()->finish_node(copy);
}

// `whole`: the expression was translated below the grouping (its aggregates are plain
// aggregate steps); a node that keeps a condition of its own (IF, CASE), whose columns a
// copy would not reach, is refused (null, nothing recorded) so that the caller reads it
// column by column instead.
ExprNode* lift(GroupedBlockPlanner* g, ExprNode* e, int depth, bool whole = false) {
  if (e == nullptr || depth > kGroupingWalkDepth) return e;
  const int32_t at = grouping_position(g, e);
  if (at >= 0) return output_column(g, uint32_t(at));
  if ((e->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0) return e;
  if (whole && is_aggregate_step(e)) {
    const int32_t added = add_aggregate(g, e);
    return added < 0 ? nullptr : output_column(g, uint32_t(added));
  }
  if ((e->flags & EXPR_COLUMN_REF) != 0) {
    if (JoinTable* t = base_owner(g, e)) {
      if (!whole) err_set1(ERR_NOT_IN_GROUP_BY, base_column_name(t, e));
      return nullptr;
    }
    return e;
  }
  if (whole && e->plan_object != nullptr) return nullptr;
  ExprNode* copy = nullptr;
  for (uint32_t i = 0; i < e->operand_count; ++i) {
    ExprNode* op = expr_pair(e, i)->operand;
    ExprNode* r = lift(g, op, depth + 1, whole);
    if (r == nullptr && op != nullptr) return nullptr;
    if (r != op && with_operand(g->optimizer, e, &copy, i, r) == nullptr) return nullptr;
  }
  return copy == nullptr ? e : g->optimizer->builder()->finish_node(copy);
}

struct PredicateLift {
  GroupedBlockPlanner* grouped;
  bool ok;
  bool whole;
};

void lift_slot(void* user, ExprNode** slot) {
  auto* l = static_cast<PredicateLift*>(user);
  if (!l->ok || *slot == nullptr) return;
  ExprNode* r = lift(l->grouped, *slot, 0, l->whole);
  if (r == nullptr) {
    l->ok = false;
    return;
  }
  *slot = r;
}

}  // namespace

GroupedBlockPlanner* planner_grouped_member(QueryBlockPlanner* block) {
  if (block == nullptr || block->planner_kind() == PLANNER_KIND_GROUPED) return nullptr;
  // A block without tables (SELECT 1) has no table list at all.
  if (block->tables == nullptr || optlist_count(block->tables) == 0) return nullptr;
  auto* t = static_cast<JoinTable*>(optlist_get(block->tables, 0));
  if (t == nullptr || t->reference != nullptr || t->table_planner == nullptr ||
      t->table_planner->planner_kind() != PLANNER_KIND_GROUPED) {
    return nullptr;
  }
  return static_cast<GroupedBlockPlanner*>(t->table_planner);
}

bool planner_grouped_outputs(GroupedBlockPlanner* g) {
  if (optlist_count(g->outputs) != 0 || g->parse == nullptr || g->parse->kind != PN_QUERY_SPEC) return true;
  ParseNode* from = reinterpret_cast<QueryCommon*>(g->parse)->inner;
  if (from == nullptr || from->kind != PN_GROUPING) return true;
  uint32_t n = 0;
  for (ListCell* c = reinterpret_cast<GroupingNode*>(from)->group_by; c != nullptr; c = c->next) {
    ExprNode* value = xlate_node(g->optimizer->builder(), static_cast<ParseNode*>(c->element));
    if (err_pending()) return false;
    if (planner_add_output(g, c->element, value, OUTPUT_ITEM_NULLABLE) == nullptr) return false;
    ++n;
  }
  g->group_item_count = n;
  return true;
}

bool GroupedBlockPlanner::build_outputs() {
  if ((planner_flags & PLANNER_OUTPUTS_BUILT) != 0) return true;
  return QueryBlockPlanner::build_outputs() && planner_grouped_outputs(this);
}

ExprNode* planner_grouped_column_node(QueryOptimizer* o, NameNode* name) {
  // A sub-query read above a grouping reads the grouping values of the grouped block's
  // tables (planner_subquery.h).
  if (ExprNode* value = planner_grouped_outer_column(o, name)) return value;
  if (err_pending()) return nullptr;
  ExprNode* node = planner_column_node(o, name);
  if (node == nullptr || err_pending()) return node;
  GroupedBlockPlanner* g = grouping_above(o);
  if (g == nullptr) return node;
  const int32_t at = grouping_position(g, node);
  return at < 0 ? node : output_column(g, uint32_t(at));
}

ExprNode* planner_grouped_existing(QueryOptimizer* o, const ParseNode* expression) {
  if (expression == nullptr) return nullptr;
  switch (parse_node_class(expression->kind)) {
    case PNC_UNARY: case PNC_BINARY: case PNC_TERNARY: case PNC_OPERAND_LIST: case PNC_CALL: break;
    default: return nullptr;  // columns: planner_grouped_column_node; constants stand for themselves
  }
  GroupedBlockPlanner* g = grouping_above(o);
  if (g == nullptr) return nullptr;
  const uint32_t n = optlist_count(g->outputs);
  for (uint32_t i = 0; i < n && i < g->group_item_count; ++i) {
    auto* item = static_cast<PlannerOutputItem*>(optlist_get(g->outputs, i));
    auto* group_item = item != nullptr ? static_cast<const ParseNode*>(item->name_link) : nullptr;
    if (group_item != nullptr && bind_bound_expressions_equal(group_item, expression)) return output_column(g, i);
  }
  return nullptr;
}

ExprNode* planner_grouped_aggregate(QueryOptimizer* o, FunctionCallNode* call, ExprNode* aggregate) {
  GroupedBlockPlanner* g = grouping_above(o);
  if (g == nullptr || aggregate == nullptr) return aggregate;
  // The arguments were read above the grouping (grouping values as its outputs): the call
  // is translated again below it, where they read the base rows.
  ++g->aggregate_depth;
  ExprNode* below = xlate_node(o->builder(), &call->header);
  --g->aggregate_depth;
  if (err_pending() || below == nullptr) return nullptr;
  return replace_aggregates(g, below, 0);
}

ExprNode* planner_grouped_translate(QueryBlockPlanner* block, ParseNode* expression) {
  GroupedBlockPlanner* g = planner_grouped_member(block);
  ExprBuilder* b = block->optimizer->builder();
  if (g == nullptr) return xlate_node(b, expression);
  // First the whole expression below the grouping, so that an expression equal to a
  // grouping value (GROUP BY a + b, SELECT a + b) reads that value.
  ++g->aggregate_depth;
  ExprNode* below = xlate_node(b, expression);
  --g->aggregate_depth;
  if (err_pending()) return nullptr;
  ExprNode* lifted = lift(g, below, 0, true);
  if (lifted != nullptr || err_pending()) return lifted;
  // Else column by column (a column that is a grouping value reads it) and aggregate by
  // aggregate.
  ExprNode* above = xlate_node(b, expression);
  if (err_pending()) return nullptr;
  return lift(g, above, 0);
}

ExprNode* planner_grouped_lift(QueryBlockPlanner* block, ExprNode* expression) {
  GroupedBlockPlanner* g = planner_grouped_member(block);
  if (g == nullptr || expression == nullptr) return expression;
  return lift(g, expression, 0);
}

void planner_grouped_unlinked(ExprNode*) {}

void planner_grouped_read(ExprNode* node) {
  // A NULL output never calls here (the node is not NULL-tolerant).
  node->type.descriptor->assign(node, expr_pair(node, 0)->operand);
  node->flags |= EXPR_EVALUATED;
}

bool planner_grouped_link_column(ExprNode* column, ExprNode* output) {
  if (column == nullptr || output == nullptr || column->routine != planner_grouped_unlinked || column->operand_count != 0) {
    return false;
  }
  // The value's own type (a derived table's column was typed from the binder's record).
  column->type = output->type;
  ExprOperandPair* pair = expr_pair(column, 0);
  pair->operand = output;
  pair->link = EXPR_NO_VALUE_LINK;
  column->operand_count = 1;
  column->routine = planner_grouped_read;
  // A value of the grouped row: never taken for a value known when the plan is built (the
  // aggregate flag says so to expr_is_build_time_value, whatever the output node's state).
  column->flags = (column->flags & ~(EXPR_COLUMN_REF | EXPR_EVALUATED | EXPR_LEAF | EXPR_CONSTANT)) | EXPR_NULL |
                  EXPR_AGGREGATE;
  return true;
}

bool planner_grouped_lift_predicate(QueryBlockPlanner* block, PredicateNode* predicate) {
  GroupedBlockPlanner* g = planner_grouped_member(block);
  if (g == nullptr || predicate == nullptr) return true;
  PredicateLift l{g, true, false};
  predicate->visit_expressions(lift_slot, &l);
  return l.ok && !err_pending();
}

PredicateNode* planner_grouped_condition(QueryBlockPlanner* block, ParseNode* condition) {
  GroupedBlockPlanner* g = planner_grouped_member(block);
  ExprBuilder* b = block->optimizer->builder();
  if (g == nullptr) return xlate_condition(b, condition);
  // As planner_grouped_translate: the whole condition below the grouping first.
  ++g->aggregate_depth;
  PredicateNode* below = xlate_condition(b, condition);
  --g->aggregate_depth;
  if (err_pending()) return nullptr;
  if (below != nullptr) {
    PredicateLift l{g, true, true};
    below->visit_expressions(lift_slot, &l);
    if (err_pending()) return nullptr;
    if (l.ok) return below;
  }
  PredicateNode* above = xlate_condition(b, condition);
  if (err_pending() || above == nullptr) return above;
  return planner_grouped_lift_predicate(block, above) ? above : nullptr;
}

ExprNode* planner_grouped_lift_whole(QueryBlockPlanner* block, ExprNode* expression) {
  GroupedBlockPlanner* g = planner_grouped_member(block);
  if (g == nullptr || expression == nullptr) return expression;
  return lift(g, expression, 0, true);
}

ExprNode* planner_grouped_value_of(GroupedBlockPlanner* g, NameNode* name) {
  if (name == nullptr || name->bound_table == nullptr) return nullptr;
  OptListIter it;
  optlist_iter_start(&it, g->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    if (t->reference == nullptr || t->reference != name->bound_table) continue;
    const int32_t handle = name->column_handle;
    ExprNode** slot = handle >= 0 && handle <= 0xFFFF ? planner_delivered_slot(g->optimizer, t, uint32_t(handle)) : nullptr;
    if (slot == nullptr) return nullptr;
    const int32_t at = *slot != nullptr ? grouping_position(g, *slot) : -1;
    if (at < 0) {
      err_set1(ERR_NOT_IN_GROUP_BY, name->name != nullptr ? name->name : "?");
      return nullptr;
    }
    return output_column(g, uint32_t(at));
  }
  return nullptr;
}
