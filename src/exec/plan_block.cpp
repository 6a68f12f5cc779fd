// Query-block, grouping and set-operation plans (see plan_block.h).
#include "exec/plan_block.h"

#include <new>

#include "exec/concat_iterator.h"
#include "exec/distinct_iterators.h"
#include "exec/grouping_iterators.h"
#include "exec/limit_iterator.h"
#include "exec/plan_builder.h"
#include "exec/plan_support.h"
#include "exec/sort_iterator.h"
#include "exec/statement_plan.h"
#include "exec/statement_roots.h"
#include "optimizer/access_path.h"
#include "optimizer/expr_translate.h"
#include "optimizer/join_table.h"
#include "optimizer/optimizer.h"
#include "optimizer/ordering.h"
#include "optimizer/planner.h"
#include "optimizer/planner_grouping.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"
#include "values/expr_node.h"
#include "values/operator_resolution.h"
#include "values/node_vector.h"

// ---- The choices ----------------------------------------------------------------------------------

namespace {

bool switch_on(const OptimizerSwitches* sw, uint32_t i) { return sw != nullptr && i < OPT_SWITCH_COUNT && sw->on[i] != 0; }

}  // namespace

BlockNodeChoice plan_choose_distinct(const OptimizerSwitches* sw, bool input_ordered, double rows) {
  const bool hash_ok = !switch_on(sw, OPT_SWITCH_NO_HASH_DISTINCT);
  const bool sorted_ok = !switch_on(sw, OPT_SWITCH_NO_SORTED_DISTINCT);
  const bool memory_ok = !switch_on(sw, OPT_SWITCH_NO_MEMORY_DISTINCT);
  if (sorted_ok && input_ordered) return {PLAN_KIND_SORTED_DISTINCT, false};
  if (memory_ok && rows < PLAN_SMALL_INPUT_ROWS) return {PLAN_KIND_WORKTABLE_DISTINCT, false};
  if (hash_ok) return {PLAN_KIND_HASH_DISTINCT, false};
  if (memory_ok) return {PLAN_KIND_WORKTABLE_DISTINCT, false};
  if (sorted_ok) return {PLAN_KIND_SORTED_DISTINCT, true};
  return {PLAN_KIND_WORKTABLE_DISTINCT, false};
}

BlockNodeChoice plan_choose_grouping(const OptimizerSwitches* sw, uint32_t g, bool input_ordered, double rows) {
  const bool sorted_ok = !switch_on(sw, OPT_SWITCH_NO_SORTED_GROUPING);
  const bool hash_ok = !switch_on(sw, OPT_SWITCH_NO_HASH_GROUPING);
  const bool memory_ok = !switch_on(sw, OPT_SWITCH_NO_MEMORY_GROUPING);
  if (g == 0) return {PLAN_KIND_SCALAR_AGGREGATE, false};
  if (sorted_ok && input_ordered) return {PLAN_KIND_SORTED_GROUP, false};
  if (memory_ok && rows < PLAN_SMALL_INPUT_ROWS) return {PLAN_KIND_WORKTABLE_GROUP, false};
  if (hash_ok) return {PLAN_KIND_HASH_GROUP, false};
  if (memory_ok) return {PLAN_KIND_WORKTABLE_GROUP, false};
  if (sorted_ok) return {PLAN_KIND_SORTED_GROUP, true};
  return {PLAN_KIND_WORKTABLE_GROUP, false};
}

bool plan_ordering_covers(const Ordering* ordering, NodeVector* keys, uint32_t count) {
  if (ordering == nullptr || keys == nullptr || count == 0) return false;
  if (count > keys->count) count = keys->count;
  ExprNode* stack[64] = {};
  ExprNode** list = count <= 64 ? stack : static_cast<ExprNode**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(ExprNode*) * count));
  if (list == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) list[i] = expr_vector_node(keys, i);
  const bool covers = ordering_covers(ordering, list, count) == 1;
  if (list != stack) heap_free(list);
  return covers;
}

// ---- Helpers ----------------------------------------------------------------------------------------

namespace {

void destroy_node(PlanIterator* node) {
  if (node != nullptr) node->destroy(1);
}

// The planner's outputs as a vector of their values (in output order).
NodeVector* output_vector(BasePlanner* planner) {
  const uint32_t n = optlist_count(planner->outputs);
  NodeVector* v = expr_vector_new(nullptr, n == 0 ? 1 : n);
  if (v == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  v->count = n;
  for (uint32_t i = 0; i < n; ++i) {
    auto* item = static_cast<PlannerOutputItem*>(optlist_get(planner->outputs, i));
    *expr_vector_at(v, i) = item != nullptr ? item->value : nullptr;
  }
  return v;
}

const OptimizerSwitches* switches_of(PlanBuilder* builder) { return &builder->optimizer->switches; }

bool no_evaluation(PlanBuilder* builder) { return (builder->optimizer->statement_flags() & SCTX_NO_EVALUATION) != 0; }

// Gives a node its keys (its set-keys operation: the row it is bound to, which the node
// copies); the key vector is freed.
PlanIterator* set_keys(PlanIterator* node, NodeVector* keys) {
  int flag = 0;
  NodeVector* bound = node->bind_output(keys, &flag);
  expr_vector_free(keys);
  if (bound == nullptr) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    node->destroy(1);
    return nullptr;
  }
  return node;
}

// A vector of the keys that are not known when the statement is built (they order nothing).
NodeVector* sortable_keys(NodeVector* keys, uint32_t count, ExprNode* extra) {
  NodeVector* v = expr_vector_new(nullptr, count + 1);
  if (v == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < count && i < keys->count; ++i) {
    ExprNode* k = expr_vector_node(keys, i);
    if (k != nullptr && !expr_is_build_time_value(k)) *expr_vector_at(v, n++) = k;
  }
  if (extra != nullptr && !expr_is_build_time_value(extra)) *expr_vector_at(v, n++) = extra;
  v->count = n;
  return v;
}

// A vector a node names for its whole life without owning it (the row a sort is bound to):
// the plan's scope frees it when the plan goes.
class ScopeOwnedVector final : public OptNode {
 public:
  explicit ScopeOwnedVector(NodeVector* v) : vector(v) {}
  ~ScopeOwnedVector() override { expr_vector_free(vector); }
  NodeVector* vector;
};

bool keep_vector(PlanBuilder* builder, NodeVector* v) {
  auto* holder = opt_new<ScopeOwnedVector>(nullptr, HEAP_TAG_GENERIC, v);
  if (holder == nullptr || !xlate_add_owned_object(plan_builder_scope(builder), holder)) {
    if (holder != nullptr) {
      holder->vector = nullptr;
      holder->destroy(OPT_DESTROY_FREE);
    }
    expr_vector_free(v);
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  return true;
}

PlanIterator* limit_over(PlanBuilder* builder, PlanIterator* input, int32_t count) {
  NodeSpec shape;
  shape.owner = builder->current_root;
  shape.input = input;
  shape.words[0] = uintptr_t(uint32_t(count));
  PlanIterator* node = it_new_limit(&shape);
  if (node == nullptr) {
    destroy_node(input);
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return plan_add_measure(builder, node, nullptr, 0.0);
}

// The ordering the block's join tree delivers its rows in, when it is the required one: its
// first member reads an index in that order (its access path says so) and every later
// member is joined by a nested loop that keeps the outer rows' order. Otherwise none is
// known, and a required ordering is sorted for.
const Ordering* input_ordering(QueryBlockPlanner* planner) {
  JoinGroup* g = planner->join_group();
  Ordering* required = planner->required_ordering();
  if (g == nullptr || required == nullptr || g->working.first == nullptr) return nullptr;
  JoinMember* first = g->working.first;
  if (first->node_kind() != JOIN_MEMBER_KIND_TABLE) return nullptr;
  AccessPath* path = static_cast<JoinTable*>(first)->current_path;
  if (path == nullptr || path->index == nullptr || (path->ordering_flags & AP_DELIVERS_ORDER) == 0) return nullptr;
  for (JoinMember* m = first->successor; m != nullptr; m = m->successor) {
    if (m->method != 1 && m->method != 5 && m->method != 6) return nullptr;
  }
  return required;
}

// Whether the group is one table read through an index path that delivers its block's
// required ordering (in either direction).
bool delivers_required_order(JoinGroup* g) {
  if (g == nullptr || g->working.first == nullptr || g->working.first->successor != nullptr) return false;
  JoinMember* first = g->working.first;
  if (first->node_kind() != JOIN_MEMBER_KIND_TABLE) return false;
  const AccessPath* path = static_cast<JoinTable*>(first)->current_path;
  return path != nullptr && path->index != nullptr && (path->ordering_flags & AP_DELIVERS_ORDER) != 0;
}

}  // namespace

// ---- Sorting ----------------------------------------------------------------------------------------

namespace {
// A carried entry the sort does not store (it has no value node).
constexpr uint32_t kNotStored = 0xFFFFFFFFu;
}  // namespace

PlanIterator* plan_build_sort_carrying(PlanBuilder* builder, PlanIterator* input, NodeVector* keys,
                                       const bool* ascending, bool tell_root, NodeVector* carried,
                                       NodeVector** carried_out) {
  (void)tell_root;  // the root's column-usage marks come with the preparation passes
  if (carried_out != nullptr) *carried_out = nullptr;
  if (input == nullptr) {
    expr_vector_free(keys);
    return nullptr;
  }
  input = plan_add_row_lock(builder, input, nullptr, 0.0);
  if (input == nullptr) {
    expr_vector_free(keys);
    return nullptr;
  }
  PlanWorkBudget budget;
  plan_work_budget(builder, &budget);
  SortShape d;
  d.keys = keys;
  d.ascending = ascending;
  d.page_budget = budget.bytes;
  NodeSpec shape;
  shape.owner = builder->current_root;
  shape.input = input;
  shape.parameter = &d;
  PlanIterator* node = it_new_sort(&shape);
  const uint32_t key_count = keys != nullptr ? keys->count : 0;
  NodeVector* row = nullptr;
  uint32_t* positions = nullptr;  // where each carried value is stored
  if (node != nullptr && carried != nullptr) {
    // The stored row: the keys, then the carried values that are no key (a node is stored
    // once), read above from the sort's output.
    row = expr_vector_new(nullptr, key_count + carried->count + 1);
    positions = static_cast<uint32_t*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(uint32_t) * (carried->count + 1)));
    if (row != nullptr && positions != nullptr) {
      uint32_t n = 0;
      for (uint32_t i = 0; i < key_count; ++i) *expr_vector_at(row, n++) = expr_vector_node(keys, i);
      for (uint32_t i = 0; i < carried->count; ++i) {
        ExprNode* e = expr_vector_node(carried, i);
        if (e == nullptr) {
          // An output without a value yet (nothing to store): it stays without one above.
          positions[i] = kNotStored;
          continue;
        }
        uint32_t at = n;
        for (uint32_t j = 0; j < n; ++j) {
          if (expr_vector_node(row, j) == e) {
            at = j;
            break;
          }
        }
        if (at == n) *expr_vector_at(row, n++) = e;
        positions[i] = at;
      }
      row->count = n;
    } else {
      expr_vector_free(row);
      row = nullptr;
    }
  }
  expr_vector_free(keys);
  if (node == nullptr || (carried != nullptr && row == nullptr)) {
    if (node != nullptr) node->destroy(1);
    if (positions != nullptr) heap_free(positions);
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  if (row != nullptr) {
    // The sort keeps the row it was bound to (its input row) for as long as it lives: the
    // plan's scope owns it from now on.
    int flag = 0;
    NodeVector* out = node->bind_output(row, &flag);
    NodeVector* read = out != nullptr ? expr_vector_new(nullptr, carried->count + 1) : nullptr;
    if (read != nullptr) {
      read->count = carried->count;
      for (uint32_t i = 0; i < carried->count; ++i) {
        *expr_vector_at(read, i) = positions[i] == kNotStored ? nullptr : expr_vector_node(out, positions[i]);
      }
    }
    heap_free(positions);
    *carried_out = read;
    if (read == nullptr) {
      if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
      node->destroy(1);
      expr_vector_free(row);
      return nullptr;
    }
    if (!keep_vector(builder, row)) {
      expr_vector_free(*carried_out);
      *carried_out = nullptr;
      node->destroy(1);
      return nullptr;
    }
  }
  return plan_add_measure(builder, node, nullptr, 0.0);
}

PlanIterator* plan_build_sort_directed(PlanBuilder* builder, PlanIterator* input, NodeVector* keys,
                                       const bool* ascending, bool tell_root) {
  return plan_build_sort_carrying(builder, input, keys, ascending, tell_root, nullptr, nullptr);
}

PlanIterator* plan_build_sort(PlanBuilder* builder, PlanIterator* input, NodeVector* keys, bool tell_root) {
  return plan_build_sort_directed(builder, input, keys, nullptr, tell_root);
}

namespace {

// The sort keys of an ordering (each expression through `key_of`) and their directions, in
// vectors the caller hands on: false, with `input` destroyed and 417 raised, when memory ran
// out.
template <typename KeyOf>
bool ordering_sort_keys(const Ordering* ordering, PlanIterator* input, KeyOf key_of, NodeVector** keys_out,
                        bool** ascending_out) {
  const uint32_t n = ordering != nullptr && ordering->count > 0 ? uint32_t(ordering->count) : 0;
  NodeVector* keys = expr_vector_new(nullptr, n == 0 ? 1 : n);
  bool* ascending = static_cast<bool*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, n == 0 ? 1 : n));
  if (keys == nullptr || ascending == nullptr) {
    expr_vector_free(keys);
    if (ascending != nullptr) heap_free(ascending);
    destroy_node(input);
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* e = ordering_expression(ordering, i);
    if (e == nullptr) continue;
    *expr_vector_at(keys, k) = key_of(e);
    ascending[k] = ordering_direction(ordering, i) != ORDER_DESCENDING;
    ++k;
  }
  keys->count = k;
  *keys_out = keys;
  *ascending_out = ascending;
  return true;
}

}  // namespace

PlanIterator* plan_build_sort_on(PlanBuilder* builder, PlanIterator* input, const Ordering* ordering,
                                 bool tell_root, NodeVector* carried, NodeVector** carried_out) {
  NodeVector* keys = nullptr;
  bool* ascending = nullptr;
  if (!ordering_sort_keys(ordering, input, [](ExprNode* e) { return e; }, &keys, &ascending)) return nullptr;
  PlanIterator* node = plan_build_sort_carrying(builder, input, keys, ascending, tell_root, carried, carried_out);
  heap_free(ascending);
  return node;
}

// ---- Duplicate elimination -----------------------------------------------------------------------

PlanIterator* plan_build_distinct(PlanBuilder* builder, PlanIterator* input, BasePlanner* planner, NodeVector* keys,
                                  const PlanCost* cost, double rows, const Ordering* input_order) {
  (void)planner;
  if (input == nullptr || keys == nullptr) {
    destroy_node(input);
    expr_vector_free(keys);
    return nullptr;
  }
  const bool ordered = plan_ordering_covers(input_order, keys, keys->count);
  BlockNodeChoice c = plan_choose_distinct(switches_of(builder), ordered, rows);
  PlanIterator* node = nullptr;
  if (c.kind == PLAN_KIND_SORTED_DISTINCT) {
    if (c.sort_first) {
      // The rows come out of the sort: the node compares the sort's outputs.
      NodeVector* sk = sortable_keys(keys, keys->count, nullptr);
      NodeVector* sorted = nullptr;
      input = sk != nullptr ? plan_build_sort_carrying(builder, input, sk, nullptr, false, keys, &sorted)
                            : (destroy_node(input), nullptr);
      expr_vector_free(keys);
      keys = sorted;
      if (input == nullptr) return nullptr;
    }
    DistinctShape s;
    s.owner = builder->current_root;
    s.input = input;
    node = it_new_sorted_distinct(&s);
  } else if (c.kind == PLAN_KIND_HASH_DISTINCT) {
    input = plan_add_row_lock(builder, input, cost, rows);
    if (input == nullptr) {
      expr_vector_free(keys);
      return nullptr;
    }
    PlanWorkBudget budget;
    plan_work_budget(builder, &budget);
    DistinctShape s;
    s.owner = builder->current_root;
    s.input = input;
    s.hash.page_limit = budget.bytes;
    s.hash.row_estimate = rows;
    node = it_new_hash_distinct(&s);
  } else {
    input = plan_add_row_lock(builder, input, cost, rows);
    if (input == nullptr) {
      expr_vector_free(keys);
      return nullptr;
    }
    DistinctShape s;
    s.owner = builder->current_root;
    s.input = input;
    node = it_new_worktable_distinct(&s);
  }
  if (node == nullptr) {
    destroy_node(input);
    expr_vector_free(keys);
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  node = set_keys(node, keys);
  return node == nullptr ? nullptr : plan_add_measure(builder, node, cost, rows);
}

NodeVector* plan_row_hash_keys(PlanBuilder*, NodeVector* keys, uint32_t) {
  // The duplicate-elimination nodes hash and compare their whole key rows themselves.
  return keys;
}

NodeVector* plan_distinct_row_keys(PlanBuilder*, QueryBlockPlanner* planner) { return output_vector(planner); }

void plan_link_derived_columns(PlanBuilder*, NodeVector* outer_columns, NodeVector* inner_outputs) {
  if (outer_columns == nullptr || inner_outputs == nullptr) return;
  // The outer vector is indexed by column handle, and a derived table's handles count from 1
  // (as a view's): entry i + 1 stands for output i.
  for (uint32_t i = 0; i < inner_outputs->count && i + 1 < outer_columns->count; ++i) {
    ExprNode* outer = expr_vector_node(outer_columns, i + 1);
    ExprNode* inner = expr_vector_node(inner_outputs, i);
    if (outer == nullptr || inner == nullptr || outer == inner) continue;
    // The derived table's column reads the value the block computes (a node of the block's
    // last storing node, or an expression over its input row).
    if ((outer->flags & EXPR_COLUMN_REF) != 0 && !planner_grouped_link_column(outer, inner)) expr_set_substitute(outer, inner);
  }
}

// Sub-query plans: plan_subquery.cpp.

// ---- Query blocks --------------------------------------------------------------------------------

namespace {

// Where the block's output values are read once a node that stores rows (a sort, a
// duplicate elimination) is built: `from` are the values as the join tree computes them,
// `to` where the nodes above find them. A value not among the outputs is read as it is.
ExprNode* mapped(ExprNode* e, NodeVector* from, NodeVector* to) {
  for (uint32_t i = 0; from != nullptr && to != nullptr && i < from->count && i < to->count; ++i) {
    if (expr_vector_node(from, i) == e) return expr_vector_node(to, i);
  }
  return e;
}

// A sort on the block's required ordering carrying the current outputs; `current` then names
// the sort's outputs.
PlanIterator* sort_block(PlanBuilder* builder, PlanIterator* tree, const Ordering* ordering, NodeVector* original,
                         NodeVector** current) {
  NodeVector* keys = nullptr;
  bool* ascending = nullptr;
  if (!ordering_sort_keys(ordering, tree, [&](ExprNode* e) { return mapped(e, original, *current); }, &keys,
                          &ascending)) {
    return nullptr;
  }
  NodeVector* out = nullptr;
  tree = plan_build_sort_carrying(builder, tree, keys, ascending, true, *current, &out);
  heap_free(ascending);
  if (tree == nullptr) return nullptr;
  expr_vector_free(*current);
  *current = out;
  return tree;
}

// The block's outputs now read where the nodes above find them (the root's result columns
// and an enclosing block read the planner's outputs).
void publish_outputs(BasePlanner* planner, NodeVector* current) {
  const uint32_t n = optlist_count(planner->outputs);
  for (uint32_t i = 0; i < n && i < current->count; ++i) {
    auto* item = static_cast<PlannerOutputItem*>(optlist_get(planner->outputs, i));
    ExprNode* v = expr_vector_node(current, i);
    if (item != nullptr && item->value != nullptr && v != nullptr) item->value = v;
  }
}

// The output row of a node just built (a copy), through measurement nodes.
NodeVector* bound_row(PlanIterator* node) {
  NodeVector* row = node != nullptr ? node->output_row() : nullptr;
  return row != nullptr ? vec_copy(row) : nullptr;
}

// A block without tables (a query without FROM) computes its select list once, on one row
// of no columns. A WHERE clause there has no filter node to go to yet: it is refused rather
// than ignored.
PlanIterator* one_row_node(PlanBuilder* builder, JoinGroup* group) {
  if (group != nullptr && optlist_count(group->predicates) != 0) {
    service_unavailable("a WHERE clause on a query without FROM");
    return nullptr;
  }
  NodeSpec shape;
  shape.owner = builder->current_root;
  PlanIterator* node = it_new_const_rows(&shape);
  if (node == nullptr && !err_pending()) err_raise(ERR_OUT_OF_MEMORY);
  return node;
}

}  // namespace

PlanIterator* plan_build_query_block(PlanBuilder* builder, QueryBlockPlanner* planner, NodeVector* columns) {
  NodeVector* outputs = output_vector(planner);
  NodeVector* current = outputs != nullptr ? vec_copy(outputs) : nullptr;
  if (current == nullptr) {
    expr_vector_free(outputs);
    expr_vector_free(columns);
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  JoinGroup* group = planner->join_group();
  PlanIterator* tree = nullptr;
  if (group != nullptr && group->working.first != nullptr && plan_build_sub_plans(builder, planner)) {
    tree = plan_build_join_tree(builder, group);
  } else if (!err_pending() && (group == nullptr || group->working.first == nullptr)) {
    // Without tables the select list may still read sub-queries: their plans are built
    // all the same, or their values would stay NULL.
    if (plan_build_sub_plans(builder, planner)) tree = one_row_node(builder, group);
  }
  const double in_rows = group != nullptr ? group->estimated_rows() : 0.0;
  const Ordering* delivered = input_ordering(planner);
  Ordering* required = planner->required_ordering();
  bool ordering_done = required == nullptr || required->count == 0;
  if (tree != nullptr && (planner->mode == PLANNER_MODE_DISTINCT || planner->mode == PLANNER_MODE_BASE_ROWS)) {
    const bool whole_rows = planner->mode == PLANNER_MODE_DISTINCT;
    NodeVector* keys = whole_rows ? vec_copy(current) : plan_distinct_row_keys(builder, planner);
    if (keys == nullptr) {
      destroy_node(tree);
      tree = nullptr;
    } else if (!ordering_done && plan_ordering_covers(required, keys, keys->count) &&
               (delivered != nullptr || no_evaluation(builder) || in_rows < PLAN_SMALL_INPUT_ROWS)) {
      // Sorted for the ORDER BY, duplicates are neighbours.
      if (delivered == nullptr) {
        tree = sort_block(builder, tree, required, outputs, &current);
        expr_vector_free(keys);
        keys = tree != nullptr && whole_rows ? vec_copy(current) : nullptr;
        if (tree != nullptr && keys == nullptr) {
          destroy_node(tree);
          tree = nullptr;
          if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
        }
      }
      if (tree != nullptr) {
        DistinctShape s;
        s.owner = builder->current_root;
        s.input = tree;
        PlanIterator* d = it_new_sorted_distinct(&s);
        if (d == nullptr) {
          destroy_node(tree);
          if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
          tree = nullptr;
          expr_vector_free(keys);
        } else {
          tree = set_keys(d, keys);
        }
        keys = nullptr;
      }
      ordering_done = true;
      expr_vector_free(keys);  // null unless the sort failed
    } else {
      tree = plan_build_distinct(builder, tree, planner, keys, nullptr, in_rows, delivered);
    }
    if (tree != nullptr && whole_rows) {
      NodeVector* row = bound_row(tree);
      if (row != nullptr && row->count == current->count) {
        expr_vector_free(current);
        current = row;
      } else {
        expr_vector_free(row);
      }
    }
  }
  if (tree != nullptr && !ordering_done && delivered == nullptr) tree = sort_block(builder, tree, required, outputs, &current);
  if (tree != nullptr && planner->limit_mode != 0) {
    tree = limit_over(builder, tree, planner->limit_mode == 1 && planner->limit_count <= 0 ? 1 : planner->limit_count);
  }
  if (tree != nullptr) publish_outputs(planner, current);
  if (columns != nullptr) {
    if (planner->reached_through != nullptr && planner->reached_through->reference_kind == JOIN_REF_ORDINARY) {
      plan_link_derived_columns(builder, columns, current);
    }
    expr_vector_free(columns);
  }
  expr_vector_free(outputs);
  expr_vector_free(current);
  return tree == nullptr ? nullptr : plan_add_measure(builder, tree, &planner->cost, double(planner->rows));
}

// ---- Grouped blocks ------------------------------------------------------------------------------

PlanIterator* plan_build_grouped_block(PlanBuilder* builder, GroupedBlockPlanner* planner, NodeVector* columns) {
  NodeVector* keys = output_vector(planner);
  NodeVector* outputs = keys != nullptr ? vec_copy(keys) : nullptr;
  if (keys == nullptr || outputs == nullptr || keys->count < planner->group_item_count) {
    // Without their values the GROUP BY items cannot group (fewer keys would make the rows
    // one group).
    if (keys != nullptr && outputs != nullptr) service_unavailable("the grouping keys of a GROUP BY");
    else if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    expr_vector_free(keys);
    expr_vector_free(outputs);
    expr_vector_free(columns);
    return nullptr;
  }
  JoinGroup* group = planner->join_group();
  PlanIterator* tree = nullptr;
  if (group != nullptr && plan_build_sub_plans(builder, planner)) tree = plan_build_join_tree(builder, group);
  // A lone MIN or MAX read from an index in its order: the first row decides.
  if (tree != nullptr && planner->min_max_shortcut && delivers_required_order(group)) tree = limit_over(builder, tree, 1);
  if (tree != nullptr && planner->mode == PLANNER_MODE_BASE_ROWS && planner->distinct_argument == nullptr) {
    NodeVector* row_keys = plan_distinct_row_keys(builder, planner);
    tree = row_keys != nullptr ? plan_build_distinct(builder, tree, planner, row_keys, nullptr,
                                                     group->estimated_rows(), nullptr)
                               : (destroy_node(tree), nullptr);
  }
  if (tree != nullptr) tree = plan_add_row_lock(builder, tree, &planner->cost, double(planner->rows));
  PlanIterator* node = nullptr;
  NodeVector* read = vec_copy(outputs);
  if (tree != nullptr && read != nullptr) {
    node = planner->distinct_argument != nullptr ? plan_build_sorted_grouping(builder, planner, tree, keys, read)
                                                 : plan_build_grouping(builder, planner, tree, keys, read);
  } else {
    if (tree != nullptr) destroy_node(tree);
    if (read == nullptr && !err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    expr_vector_free(keys);
  }
  if (node != nullptr) plan_link_grouped_columns(node, read, columns);
  expr_vector_free(read);
  expr_vector_free(outputs);
  expr_vector_free(columns);
  return node == nullptr ? nullptr : plan_add_measure(builder, node, &planner->cost, double(planner->rows));
}

void plan_link_grouped_columns(PlanIterator* node, NodeVector* outputs, NodeVector* columns) {
  // The grouping node reads its keys in its own order (DISTINCT aggregates moved last) and
  // hands out a row of its own: every output's column node reads the entry of that row
  // that stands where the output stands among the node's keys.
  if (node == nullptr || outputs == nullptr || columns == nullptr || !node->is_kind(PLAN_KIND_GROUPING)) return;
  auto* grouping = static_cast<GroupingIterator*>(node);
  NodeVector* keys = grouping->row_vector();
  NodeVector* row = grouping->output_row();
  if (keys == nullptr || row == nullptr) return;
  const uint32_t n = outputs->count < columns->count ? outputs->count : columns->count;
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* outer = expr_vector_node(columns, i);
    ExprNode* value = expr_vector_node(outputs, i);
    if (outer == nullptr || value == nullptr || (outer->flags & EXPR_COLUMN_REF) == 0) continue;
    for (uint32_t j = 0; j < keys->count && j < row->count; ++j) {
      if (expr_vector_node(keys, j) != value) continue;
      ExprNode* out = expr_vector_node(row, j);
      if (out != nullptr && out != outer) planner_grouped_link_column(outer, out);
      break;
    }
  }
}

namespace {

PlanIterator* grouping_node(PlanBuilder* builder, int kind, PlanIterator* input, uint32_t g, ExprNode* distinct,
                            double rows, NodeVector* keys) {
  GroupingShape s;
  s.owner = builder->current_root;
  s.input = input;
  s.group_keys = g;
  PlanIterator* node = nullptr;
  switch (kind) {
    case PLAN_KIND_SCALAR_AGGREGATE:
      s.distinct_aggregates = distinct != nullptr;
      node = it_new_scalar_aggregate(&s);
      break;
    case PLAN_KIND_SORTED_GROUP:
      s.distinct_argument = distinct;
      node = it_new_sorted_group(&s);
      break;
    case PLAN_KIND_HASH_GROUP: {
      PlanWorkBudget budget;
      plan_work_budget(builder, &budget);
      s.hash.page_limit = budget.bytes;
      s.hash.row_estimate = rows;
      node = it_new_hash_group(&s);
      break;
    }
    default:
      node = it_new_worktable_group(&s);
      break;
  }
  if (node == nullptr) {
    destroy_node(input);
    expr_vector_free(keys);
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return set_keys(node, keys);
}

}  // namespace

PlanIterator* plan_build_grouping(PlanBuilder* builder, GroupedBlockPlanner* planner, PlanIterator* input,
                                  NodeVector* keys, NodeVector* read_keys) {
  const uint32_t g = planner->group_item_count < keys->count ? planner->group_item_count : keys->count;
  JoinGroup* group = planner->join_group();
  const double rows = group != nullptr ? group->estimated_rows() : 0.0;
  BlockNodeChoice c = plan_choose_grouping(switches_of(builder), g, false, rows);
  if (c.sort_first) {
    NodeVector* sk = sortable_keys(keys, g, nullptr);
    input = sk != nullptr ? plan_sort_grouping_input(builder, input, sk, keys, g, nullptr, read_keys)
                          : (destroy_node(input), nullptr);
    if (input == nullptr) {
      expr_vector_free(keys);
      return nullptr;
    }
  }
  return grouping_node(builder, c.kind, input, g, nullptr, rows, keys);
}

PlanIterator* plan_build_sorted_grouping(PlanBuilder* builder, GroupedBlockPlanner* planner, PlanIterator* input,
                                         NodeVector* keys, NodeVector* read_keys) {
  const uint32_t g = planner->group_item_count < keys->count ? planner->group_item_count : keys->count;
  ExprNode* distinct = planner->distinct_argument;
  // The DISTINCT aggregates come last (the grouping nodes read them there).
  agg_move_distinct_last(keys);
  NodeVector* sk = sortable_keys(keys, g, distinct);
  if (sk == nullptr) {
    destroy_node(input);
    expr_vector_free(keys);
    return nullptr;
  }
  if (sk->count > 0) {
    input = plan_sort_grouping_input(builder, input, sk, keys, g, &distinct, read_keys);
  } else {
    expr_vector_free(sk);
  }
  if (input == nullptr) {
    expr_vector_free(keys);
    return nullptr;
  }
  JoinGroup* group = planner->join_group();
  const double rows = group != nullptr ? group->estimated_rows() : 0.0;
  return grouping_node(builder, g == 0 ? PLAN_KIND_SCALAR_AGGREGATE : PLAN_KIND_SORTED_GROUP, input, g, distinct, rows,
                       keys);
}

// ---- Set operations ------------------------------------------------------------------------------

namespace {

// Each column of a set operation takes the common type of its branches' values, so that a
// wider value from a later branch is not cut to the first branch's type; a branch whose value
// has another type hands it out through a conversion. False with the error pending when a
// conversion cannot be made.
bool fit_branch_rows(PlanBuilder* builder, NodeVector** rows, uint32_t n) {
  ExprBuilder* eb = builder->current_root != nullptr ? builder->current_root->expr_builder() : nullptr;
  const uint32_t width = rows[0]->count;
  for (uint32_t c = 0; c < width; ++c) {
    ExprNode* first = expr_vector_node(rows[0], c);
    if (first == nullptr || first->type.descriptor == nullptr) continue;
    TypeRef common = first->type;
    bool differs = false;
    for (uint32_t i = 1; i < n; ++i) {
      ExprNode* e = c < rows[i]->count ? expr_vector_node(rows[i], c) : nullptr;
      if (e == nullptr || e->type.descriptor == nullptr) continue;
      if (e->type.descriptor == common.descriptor && e->type.param == common.param) continue;
      TypeRef t;
      if (type_set_column_type(&common, &e->type, &t) == 0) continue;
      common = t;
      differs = true;
    }
    if (!differs) continue;
    if (eb == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
      ExprNode* e = c < rows[i]->count ? expr_vector_node(rows[i], c) : nullptr;
      if (e == nullptr || e->type.descriptor == nullptr) continue;
      if (e->type.descriptor == common.descriptor && e->type.param == common.param) continue;
      TypeRef unused;
      if (type_set_column_type(&common, &e->type, &unused) == 0) continue;  // left as before
      ExprNode* converted = eb->convert_to_typeref(e, &common, 0, true);
      if (converted == nullptr || err_pending()) {
        if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
        return false;
      }
      *expr_vector_at(rows[i], c) = converted;
    }
  }
  return true;
}

}  // namespace

PlanIterator* plan_build_set_operation(PlanBuilder* builder, SetOperationPlanner* planner, NodeVector* columns) {
  const uint32_t n = optlist_count(planner->branches);
  if (n == 0) {
    expr_vector_free(columns);
    return nullptr;
  }
  // The branch arrays (here and in the concatenation node) are single heap blocks: a set
  // operation with more branches than one block holds is refused rather than asked of the
  // heap (a shared heap stops the server on a block over its limit).
  const uint32_t limit = heap_oversize_limit();
  if (limit != 0 && size_t{n} * sizeof(PlanNode*) > limit) {
    err_raise(ERR_STATEMENT_TOO_COMPLEX);
    expr_vector_free(columns);
    return nullptr;
  }
  auto** inputs = static_cast<PlanNode**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(PlanNode*) * n));
  auto** rows = static_cast<NodeVector**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(NodeVector*) * n));
  NodeVector* outputs = nullptr;
  bool ok = inputs != nullptr && rows != nullptr;
  if (!ok) err_raise(ERR_OUT_OF_MEMORY);
  for (uint32_t i = 0; ok && i < n; ++i) {
    inputs[i] = nullptr;
    rows[i] = nullptr;
  }
  for (uint32_t i = 0; ok && i < n; ++i) {
    auto* t = static_cast<JoinTable*>(optlist_get(planner->branches, i));
    auto* branch = t != nullptr ? static_cast<BasePlanner*>(t->table_planner) : nullptr;
    if (branch == nullptr) {
      ok = false;
      break;
    }
    // A branch's rows are its outputs as its built tree publishes them (a nested set
    // operation has none before).
    PlanIterator* tree = plan_build_node(builder, branch, t);
    if (tree != nullptr) tree = plan_add_row_lock(builder, tree, &branch->cost, double(branch->rows));
    inputs[i] = tree;
    rows[i] = tree != nullptr ? output_vector(branch) : nullptr;
    ok = tree != nullptr && rows[i] != nullptr;
  }
  if (ok) ok = fit_branch_rows(builder, rows, n);
  if (ok) {
    // The set's outputs: its own when it has them, else the first branch's.
    outputs = optlist_count(planner->outputs) != 0 ? output_vector(planner) : vec_copy(rows[0]);
    ok = outputs != nullptr;
  }
  PlanIterator* node = nullptr;
  if (ok) {
    ConcatShape s;
    s.owner = builder->current_root;
    s.input_count = n;
    s.inputs = inputs;
    s.rows = rows;
    node = it_new_concat(&s);
    if (node == nullptr && !err_pending()) err_raise(ERR_OUT_OF_MEMORY);
  }
  if (node == nullptr) {
    for (uint32_t i = 0; inputs != nullptr && rows != nullptr && i < n; ++i) {
      destroy_node(static_cast<PlanIterator*>(inputs[i]));
      expr_vector_free(rows[i]);
    }
  }
  if (inputs != nullptr) heap_free(inputs);
  if (rows != nullptr) heap_free(rows);
  if (node == nullptr) {
    expr_vector_free(outputs);
    expr_vector_free(columns);
    return nullptr;
  }
  int flag = 0;
  NodeVector* bound = node->bind_output(nullptr, &flag);
  NodeVector* current = bound != nullptr ? vec_copy(bound) : nullptr;
  if (current == nullptr) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    node->destroy(1);
    expr_vector_free(outputs);
    expr_vector_free(columns);
    return nullptr;
  }
  if (planner->mode == PLANNER_MODE_DISTINCT) {
    NodeVector* keys = vec_copy(current);
    node = keys != nullptr ? plan_build_distinct(builder, node, planner, keys, &planner->cost, double(planner->rows),
                                                 nullptr)
                           : (destroy_node(node), nullptr);
    NodeVector* row = bound_row(node);
    if (row != nullptr && row->count == current->count) {
      expr_vector_free(current);
      current = row;
    } else {
      expr_vector_free(row);
    }
  }
  Ordering* ordering = planner->required_ordering();
  if (node != nullptr && ordering != nullptr && ordering->count > 0) {
    node = sort_block(builder, node, ordering, outputs, &current);
  }
  if (node != nullptr) {
    // The union's rows are read from its own nodes: they become the set's outputs.
    if (optlist_count(planner->outputs) == 0) {
      for (uint32_t i = 0; i < current->count; ++i) {
        if (planner_add_output(planner, nullptr, expr_vector_node(current, i), OUTPUT_ITEM_NULLABLE) == nullptr) {
          destroy_node(node);
          node = nullptr;
          break;
        }
      }
    } else {
      publish_outputs(planner, current);
    }
  }
  plan_link_derived_columns(builder, columns, current);
  expr_vector_free(columns);
  expr_vector_free(outputs);
  expr_vector_free(current);
  return node == nullptr ? nullptr : plan_add_measure(builder, node, &planner->cost, double(planner->rows));
}
