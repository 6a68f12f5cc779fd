// Index access plans: an index scan bounded by the key bounds of the member's chosen access
// path (plan_builder.h).
//
// IN lists: the key column an IN list bounds ends the equality prefix here and its
// predicate is checked on each row; the constant-row drivers that would re-bound the scan
// once per IN value need the value-reference nodes of the plan support (not built yet), so
// plan_build_in_list_drivers answers "not available" and is not called.
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "exec/filter_iterators.h"
#include "exec/plan_builder.h"
#include "exec/plan_join.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/access_path.h"
#include "optimizer/join_table.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "optimizer/predicate.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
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
      // A value the scan cannot read where it stands (a full join's other side): the key
      // prefix ends before this column, which only a usable range may still bound.
      usages[u].chosen = nullptr;
      usage_count = u + 1;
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
  IndexBounds bounds;
  StatementPlan* root = builder->current_root->plan_object();
  if (!plan_index_bounds(input, builder->optimizer, root, &bounds)) {
    tinst_destroy(inst);
    expr_vector_free(columns);
    expr_vector_free(assigned);
    return nullptr;
  }
  expr_vector_free(bounds.in_lists);  // IN lists stayed out of the bounds (see above)
  IndexScanShape shape;
  shape.owner = builder->current_root;
  shape.instance = inst;
  shape.residual = bounds.residual;
  shape.index = btree;
  shape.descending = (path->ordering_flags & AP_READ_BACKWARDS) != 0;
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
    return nullptr;
  }
  if (!plan_map_scan_columns(builder, scan, table, columns, assigned)) {
    scan->destroy(1);
    return nullptr;
  }
  // The key's selectivity (the product of the chosen key predicates' estimates) with its
  // sources, for the key section of the XML plan.
  const PlanCost* cost = &path->record;
  MeasureEstimateRecord key_estimate;
  plan_estimate_record(cost, path->accumulator.product, path->accumulator.sources, &key_estimate);
  return plan_add_measure(builder, scan, cost, path->rows, &key_estimate);
}

PlanIterator* plan_build_in_list_drivers(PlanBuilder*, NodeVector*, JoinTable*, bool, NodeVector*, NodeVector*) {
  service_unavailable("IN-list drivers");
  return nullptr;
}
