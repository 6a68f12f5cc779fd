// Index access plans: an index scan bounded by the key bounds of the member's chosen access
// path (plan_builder.h).
//
// IN lists: a key column bound by an IN list of constants stays in the equality prefix. A
// constant-row node (the driver) produces the list's values one per row into a value node
// that is the column's lower and upper bound; an inner nested loop over the driver chain
// and the index scan opens the scan once per value (once per combination with several
// lists). The list's rows are sorted and distinct (pred_in_list_finish), so no value
// reads its rows twice; a NULL in the list matches nothing and is left out.
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "exec/const_row_set.h"
#include "exec/filter_iterators.h"
#include "exec/join_iterators.h"
#include "exec/limit_iterator.h"
#include "exec/plan_builder.h"
#include "exec/plan_join.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/access_path.h"
#include "optimizer/join_table.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "optimizer/expr_translate.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/node_vector.h"

namespace {

// Key columns and usage records an index scan reads at most (the B-tree's own limit is
// lower).
constexpr uint32_t kMaxKeys = 64;
constexpr uint32_t kMaxRanges = 16;

ColumnDef* pia_column_of(const TableDef* table, const IndexKeyEntry& key) {
  if (key.column != nullptr) return key.column;
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->column_number == key.column_number) return c;
  }
  return nullptr;
}

BtreeIndex* pia_btree_of(const TableInstance* inst, const TableDef* table, const IndexDef* index) {
  uint32_t position = 0;
  for (const IndexDef* d = table->indexes; d != nullptr; d = d->next, ++position) {
    if (d == index) break;
  }
  for (uint32_t i = 0; i < inst->stored.index_count; ++i) {
    BtreeIndex* b = inst->stored.indexes[i];
    if (b != nullptr && b->index_id == index->index_id) return b;
  }
  return position < inst->stored.index_count ? inst->stored.indexes[position] : nullptr;
}

void pia_destroy(PlanIterator* node) {
  if (node != nullptr) node->destroy(1);
}

// An inner nested loop without predicate: every row of `inner` for each row of `outer`.
// Both inputs go with the node (or are destroyed when it cannot be made).
PlanIterator* pia_nested_loop(PlanBuilder* builder, PlanIterator* outer, PlanIterator* inner) {
  JoinShape j;
  j.left = outer;
  j.right = inner;
  NodeSpec shape;
  shape.owner = builder->current_root;
  shape.parameter = &j;
  PlanIterator* node = it_new_nl_join(&shape);
  if (node == nullptr) {
    pia_destroy(outer);
    pia_destroy(inner);
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
  }
  return node;
}

// The driver of one IN list: a constant-row node over the list's non-NULL values, in
// ascending order (descending when the scan reads backwards), whose output row is
// `holder`. Null with the error raised.
PlanIterator* pia_in_list_driver(PlanBuilder* builder, InListPred* list, ExprNode* holder, bool backward) {
  const void* near = builder->current_root;
  ConstRowSet* set = rowset_create(near, 1);
  NodeVector* one = expr_vector_new(nullptr, 1);
  NodeVector* out = expr_vector_new(nullptr, 1);
  if (set == nullptr || one == nullptr || out == nullptr || !rowset_reserve(set, list->row_count)) {
    if (set != nullptr) set->destroy(1);
    expr_vector_free(one);
    expr_vector_free(out);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t i = 0; i < list->row_count; ++i) {
    ExprNode* v = list->row(i)[0];
    if (v == nullptr) continue;
    expr_evaluate(v);
    if ((v->flags & EXPR_NULL) != 0) continue;
    *expr_vector_at(one, 0) = v;
    rowset_append_row(set, one);
  }
  expr_vector_free(one);
  *expr_vector_at(out, 0) = holder;
  NodeSpec shape;
  shape.owner = builder->current_root;
  shape.parameter = set;
  shape.words[0] = backward ? 1 : 0;
  shape.words[1] = 1;  // the node owns the set
  ConstRowsIterator* node = it_new_const_rows(&shape);
  if (node == nullptr) {
    set->destroy(1);
    expr_vector_free(out);
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  node->set_output_row(out);
  return node;
}

}  // namespace

namespace {
bool shape_backward(const AccessPath* path) { return (path->ordering_flags & AP_READ_BACKWARDS) != 0; }
}  // namespace

bool plan_path_has_index(const AccessPath* path) { return path != nullptr && path->index != nullptr; }

PlanIterator* plan_build_index_access(PlanBuilder* builder, JoinTable* table, NodeVector* columns,
                                      NodeVector* assigned) {
  AccessPath* path = table->current_path;
  TableInstance* inst = path != nullptr ? plan_new_table_instance(builder, table) : nullptr;
  if (inst == nullptr) {
    expr_vector_free(columns);
    expr_vector_free(assigned);
    return nullptr;
  }
  const IndexDef* index = path->index;
  const TableDef* def = inst->table;
  BtreeIndex* btree = pia_btree_of(inst, def, index);
  const uint32_t key_count = index->key_count < kMaxKeys ? index->key_count : kMaxKeys;
  if (btree == nullptr) {
    tinst_destroy(inst);
    expr_vector_free(columns);
    expr_vector_free(assigned);
    err_set1(ERR_FATAL, "index of an access path without storage");
    return nullptr;
  }
  // The path as the bounds read it.
  IndexKeyView keys[kMaxKeys];
  for (uint32_t k = 0; k < key_count; ++k) {
    const IndexKeyEntry& e = index->keys[k];
    ColumnDef* c = pia_column_of(def, e);
    keys[k].ascending = (e.flags & IDX_KEY_ASCENDING) != 0;
    keys[k].repeats = (e.flags & IDX_KEY_REPEATED) != 0;
    keys[k].nullable = c == nullptr || c->accepts_null();
    keys[k].keyless = k < BTREE_MAX_KEY_COLUMNS && btree->columns[k].max_key_length == 0;
    keys[k].column_node = c != nullptr && columns != nullptr && c->position < columns->count
                              ? expr_vector_node(columns, c->position)
                              : nullptr;
  }
  KeyUsageView usages[kMaxKeys];
  PredicateNode* ranges[kMaxKeys][kMaxRanges];
  uint32_t usage_count = path->usage_count() < kMaxKeys ? path->usage_count() : kMaxKeys;
  for (uint32_t u = 0; u < usage_count; ++u) {
    KeyColumnUsage* usage = path->usage(u);
    if (usage == nullptr) continue;
    // A usage record names its key column's node even when the statement reads it only
    // in a predicate.
    if (usage->key_position < key_count && keys[usage->key_position].column_node == nullptr) {
      keys[usage->key_position].column_node = usage->column_node;
    }
    usages[u].chosen = usage->chosen;
    if (usage->chosen != nullptr && !plan_join_scan_may_use(usage->chosen)) {
      // A value the scan cannot read where it stands (a full join's other side, the rows
      // a keyed node pairs): the key prefix ends before this column, which only a usable
      // range may still bound; the join evaluates the predicate, and the later columns'
      // predicates are checked on each row (plan_index_bounds).
      usages[u].chosen = nullptr;
    }
    if (usages[u].chosen == nullptr) {
      usages[u].range_count = 0;
      usages[u].ranges = ranges[u];
      PredicateNode* chosen[kMaxRanges];
      const uint32_t n = kcu_chosen_predicates(usage, chosen, kMaxRanges);
      for (uint32_t r = 0; r < n; ++r) {
        if (chosen[r] != nullptr && chosen[r] != usage->chosen && plan_join_scan_may_use(chosen[r])) {
          ranges[u][usages[u].range_count++] = chosen[r];
        }
      }
    }
  }
  IndexBoundsInput input;
  input.key_count = key_count;
  input.keys = keys;
  input.usage_count = usage_count;
  input.usages = usages;
  input.in_list_drivers = true;
  IndexBounds bounds;
  StatementPlan* root = builder->current_root->plan_object();
  if (!plan_index_bounds(input, builder->optimizer, root, &bounds)) {
    tinst_destroy(inst);
    expr_vector_free(columns);
    expr_vector_free(assigned);
    return nullptr;
  }
  PlanIterator* drivers = nullptr;
  if (bounds.in_lists != nullptr) {
    drivers = plan_build_in_list_drivers(builder, bounds.in_lists, table, shape_backward(path), bounds.lower,
                                         bounds.upper);
    expr_vector_free(bounds.in_lists);
    if (drivers == nullptr) {
      expr_vector_free(bounds.lower);
      expr_vector_free(bounds.upper);
      tinst_destroy(inst);
      expr_vector_free(columns);
      expr_vector_free(assigned);
      return nullptr;
    }
  }
  IndexScanShape shape;
  shape.owner = builder->current_root;
  shape.instance = inst;
  shape.residual = bounds.residual;
  shape.index = btree;
  shape.descending = shape_backward(path);
  shape.equality_prefix = bounds.prefix;
  shape.lower = bounds.lower;
  shape.lower_exclusive = bounds.lower_exclusive;
  shape.upper = bounds.upper;
  shape.upper_exclusive = bounds.upper_exclusive;
  IndexScanIterator* scan = it_new_index_scan(&shape);
  if (scan == nullptr) {
    expr_vector_free(bounds.lower);
    expr_vector_free(bounds.upper);
    tinst_destroy(inst);
    expr_vector_free(columns);
    expr_vector_free(assigned);
    pia_destroy(drivers);
    return nullptr;
  }
  if (!plan_map_scan_columns(builder, scan, table, columns, assigned)) {
    scan->destroy(1);
    pia_destroy(drivers);
    return nullptr;
  }
  // The key's selectivity (the product of the chosen key predicates' estimates) with its
  // sources, for the key section of the XML plan.
  const PlanCost* cost = &path->record;
  MeasureEstimateRecord key_estimate;
  plan_estimate_record(cost, path->accumulator.product, path->accumulator.sources, &key_estimate);
  PlanIterator* measured = plan_add_measure(builder, scan, cost, path->rows, &key_estimate);
  if (drivers == nullptr || measured == nullptr) {
    pia_destroy(drivers);
    return measured;
  }
  PlanIterator* join = pia_nested_loop(builder, drivers, measured);
  return join != nullptr ? plan_add_measure(builder, join, cost, path->rows) : nullptr;
}

PlanIterator* plan_build_in_list_drivers(PlanBuilder* builder, NodeVector* in_lists, JoinTable* table, bool backward,
                                         NodeVector* lower, NodeVector* upper) {
  (void)table;  // the lists take key order: no ordering is claimed through them
  if (in_lists == nullptr || lower == nullptr || upper == nullptr) return nullptr;
  ExprBuilder* eb = builder->optimizer->builder();
  PlanIterator* chain = nullptr;
  for (uint32_t b = 0; b < in_lists->count && b < lower->count && b < upper->count; ++b) {
    auto* list = reinterpret_cast<InListPred*>(expr_vector_node(in_lists, b));
    if (list == nullptr) continue;
    if (list->column_count != 1 || list->row_count == 0) {
      pia_destroy(chain);
      err_set1(ERR_FATAL, "an IN list that drives no index column");
      return nullptr;
    }
    // The value node each driver row is assigned to, of the list's values' type.
    const ExprNode* first = list->row(0)[0];
    ExprNode* holder = first != nullptr && first->type.descriptor != nullptr
                           ? eb->new_null(first->type.descriptor->type_code())
                           : nullptr;
    if (holder == nullptr) {
      pia_destroy(chain);
      if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    holder->type = first->type;
    xlate_register_node(plan_builder_scope(builder), holder);
    PlanIterator* driver = pia_in_list_driver(builder, list, holder, backward);
    if (driver != nullptr) driver = plan_add_measure(builder, driver, nullptr, double(list->row_count));
    if (driver == nullptr) {
      pia_destroy(chain);
      return nullptr;
    }
    *expr_vector_at(lower, b) = holder;
    *expr_vector_at(upper, b) = holder;
    if (chain == nullptr) {
      chain = driver;
      continue;
    }
    chain = pia_nested_loop(builder, chain, driver);
    if (chain != nullptr) chain = plan_add_measure(builder, chain, nullptr, 0.0);
    if (chain == nullptr) return nullptr;
  }
  if (chain == nullptr && !err_pending()) err_set1(ERR_FATAL, "IN-list drivers without an IN list");
  return chain;
}
