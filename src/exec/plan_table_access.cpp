// Table access plans: table instances, table and index scans with their key bounds, and the
// connection of the statement's column expressions to the scan (plan_builder.h).
#include <cstring>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/plan_builder.h"
#include "exec/plan_change_targets.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/expr_translate.h"
#include "optimizer/join_table.h"
#include "optimizer/planner.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/plan_kinds.h"
#include "values/type_descriptor.h"

namespace {

TablePlanner* table_planner_of(const JoinTable* table) {
  auto* p = static_cast<BasePlanner*>(table->table_planner);
  return p != nullptr && p->planner_kind() == PLANNER_KIND_TABLE ? static_cast<TablePlanner*>(p) : nullptr;
}

ColumnDef* pta_column_at(const TableDef* table, uint32_t position) {
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->position == position) return c;
  }
  return nullptr;
}

// The predicates of a residual list, in a small growable array near `near`.
struct ResidualList {
  PredicateNode* items[64];
  uint32_t count = 0;
  bool overflow = false;  // a predicate found no room: the scan cannot be built
  void add(PredicateNode* p) {
    if (p == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
      if (items[i] == p) return;
    }
    if (count < 64) items[count++] = p;
    else overflow = true;
  }
};

// The other side of a comparison on the key column, its comparison kind as seen from the
// key column, and whether the bound is inexact (the predicate is checked on each row too).
bool comparison_bound(CmpPred* p, const ExprNode* column, ExprNode** bound, int* kind, bool* inexact) {
  const bool left_is_key = p->left == column || p->left_column == column;
  const bool right_is_key = p->right == column || p->right_column == column;
  if (!left_is_key && !right_is_key) return false;
  ExprNode* other = left_is_key ? p->right : p->left;
  ExprNode* fitted = left_is_key ? p->right_fitted : p->left_fitted;
  *kind = left_is_key ? p->compare_kind : cmp_kind_mirror(p->compare_kind);
  *bound = fitted != nullptr ? fitted : other;
  *inexact = fitted != nullptr && fitted != other;
  return true;
}

bool kind_has_greater(int kind) { return (kind & 0x1) != 0; }
bool kind_has_equal(int kind) { return (kind & 0x2) != 0; }
bool kind_has_less(int kind) { return (kind & 0x4) != 0; }

void set_entry(NodeVector* v, uint32_t i, ExprNode* node) { *expr_vector_at(v, i) = node; }
ExprNode* node_at(NodeVector* v, uint32_t i) { return *expr_vector_at(v, i); }

}  // namespace

// ---- Key bounds ---------------------------------------------------------------------------------

bool plan_index_bounds(const IndexBoundsInput& path, XlateContext* context, void* near, IndexBounds* out) {
  *out = IndexBounds{};
  const uint32_t keys = path.key_count;
  if (keys == 0) return true;
  out->lower = expr_vector_new(near, keys);
  out->upper = expr_vector_new(near, keys);
  if (out->lower == nullptr || out->upper == nullptr) {
    expr_vector_free(out->lower);
    expr_vector_free(out->upper);
    *out = IndexBounds{};
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  ExprBuilder* builder = context->builder();
  ResidualList residual;
  uint32_t t = 0;
  uint32_t next_usage = 0;
  const KeyUsageView* stopping = nullptr;
  for (; t < keys; ++t) {
    const IndexKeyView& key = path.keys[t];
    if (key.repeats) {
      // The same column as an earlier key column: the same value.
      ExprNode* value = nullptr;
      bool found = false;
      for (uint32_t e = 0; e < t && !found; ++e) {
        if (path.keys[e].column_node == key.column_node) {
          value = node_at(out->lower, e);
          found = true;
        }
      }
      if (value == nullptr) break;
      set_entry(out->lower, t, value);
      set_entry(out->upper, t, value);
      continue;
    }
    if (next_usage >= path.usage_count) break;
    const KeyUsageView& usage = path.usages[next_usage++];
    stopping = &usage;
    PredicateNode* chosen = usage.chosen;
    if (chosen == nullptr) break;
    ExprNode* value = nullptr;
    switch (chosen->kind()) {
      case PRED_KIND_COMPARISON: {
        int kind = 0;
        bool inexact = false;
        if (!comparison_bound(static_cast<CmpPred*>(chosen), key.column_node, &value, &kind, &inexact) ||
            kind != CMP_KIND_EQ) {
          value = nullptr;
          break;
        }
        if (inexact) residual.add(chosen);
        break;
      }
      case PRED_KIND_IS_NULL:
        if (!path.null_bounds) {
          residual.add(chosen);
          break;
        }
        value = builder->new_null(key.column_node != nullptr && key.column_node->type.descriptor != nullptr
                                      ? key.column_node->type.descriptor->type_code()
                                      : 0);
        if (value == nullptr) {
          err_set(ERR_OUT_OF_MEMORY);
          return false;
        }
        break;
      case PRED_KIND_IN_LIST:
        if (!path.in_list_drivers) {
          // Without drivers the IN list ends the prefix and is checked on each row.
          residual.add(chosen);
          break;
        }
        if (out->in_lists == nullptr) {
          out->in_lists = expr_vector_new(near, keys);
          if (out->in_lists == nullptr) {
            err_set(ERR_OUT_OF_MEMORY);
            return false;
          }
        }
        *expr_vector_at(out->in_lists, t) = reinterpret_cast<ExprNode*>(chosen);
        break;
      default:
        break;
    }
    if (value == nullptr && !(chosen->kind() == PRED_KIND_IN_LIST && path.in_list_drivers)) {
      // A chosen predicate that bounds nothing is still applied by the path: checked per row.
      residual.add(chosen);
      break;
    }
    stopping = nullptr;
    set_entry(out->lower, t, value);
    set_entry(out->upper, t, value);
    if (key.keyless) {
      // The index holds no bytes of this column's values: an equality finds its rows (equal
      // keys are decided by the row) but orders nothing after it, so it ends the prefix and
      // the later columns' predicates are checked on each row.
      ++t;
      break;
    }
  }
  if (t < keys && stopping != nullptr && path.keys[t].keyless) {
    // A range over a column the index keeps no bytes of bounds no key: checked per row.
    for (uint32_t r = 0; r < stopping->range_count; ++r) {
      if (stopping->ranges[r] != nullptr) residual.add(stopping->ranges[r]);
    }
    stopping = nullptr;
  }
  // Every predicate the path chose for a key column after the prefix (and its range) is
  // applied through the scan: checked on each row, since no bound holds it. The prefix may
  // end early where the scan cannot read a chosen value (after a keyless column, or a value
  // of a side the scan does not see).
  {
    for (uint32_t u = next_usage; u < path.usage_count; ++u) {
      const KeyUsageView& later = path.usages[u];
      if (later.chosen != nullptr) residual.add(later.chosen);
      for (uint32_t r = 0; r < later.range_count; ++r) {
        if (later.ranges[r] != nullptr) residual.add(later.ranges[r]);
      }
    }
  }
  out->prefix = uint16_t(t);
  for (uint32_t i = t; i < keys; ++i) {
    set_entry(out->lower, i, nullptr);
    set_entry(out->upper, i, nullptr);
  }
  // Range bounds on the first key column after the prefix.
  bool range_ran = false;  // a range step bounded the column after the prefix
  bool range_set_lower = false;
  bool range_set_upper = false;
  PredicateNode* lower_from = nullptr;
  PredicateNode* upper_from = nullptr;
  if (t < keys && stopping != nullptr && stopping->range_count != 0 && !path.keys[t].repeats) {
    const IndexKeyView& key = path.keys[t];
    for (uint32_t r = 0; r < stopping->range_count; ++r) {
      PredicateNode* p = stopping->ranges[r];
      if (p == nullptr) continue;
      if (p->kind() == PRED_KIND_RANGE) {
        auto* range = static_cast<RangePred*>(p);
        if (range->value != key.column_node && range->column != key.column_node) continue;
        range_ran = true;
        ExprNode* low = range->low_fitted != nullptr ? range->low_fitted : range->low;
        ExprNode* high = range->high_fitted != nullptr ? range->high_fitted : range->high;
        const bool low_exclusive = range->low_kind == CMP_KIND_GT;
        const bool high_exclusive = range->high_kind == CMP_KIND_LT;
        if ((range->low_fitted != nullptr && range->low_fitted != range->low) ||
            (range->high_fitted != nullptr && range->high_fitted != range->high)) {
          residual.add(p);
        }
        if (key.ascending) {
          set_entry(out->lower, t, low);
          out->lower_exclusive = low_exclusive;
          set_entry(out->upper, t, high);
          out->upper_exclusive = high_exclusive;
        } else {
          set_entry(out->lower, t, high);
          out->lower_exclusive = high_exclusive;
          set_entry(out->upper, t, low);
          out->upper_exclusive = low_exclusive;
        }
        range_set_lower = range_set_upper = true;
        lower_from = upper_from = p;
      } else if (p->kind() == PRED_KIND_COMPARISON) {
        ExprNode* value = nullptr;
        int kind = 0;
        bool inexact = false;
        if (!comparison_bound(static_cast<CmpPred*>(p), key.column_node, &value, &kind, &inexact)) continue;
        if (kind == CMP_KIND_NE || kind == CMP_KIND_EQ) continue;
        range_ran = true;
        if (inexact) residual.add(p);
        const bool exclusive = !kind_has_equal(kind);
        const bool gives_lower = key.ascending ? kind_has_greater(kind) : kind_has_less(kind);
        const bool gives_upper = key.ascending ? kind_has_less(kind) : kind_has_greater(kind);
        if (gives_lower) {
          set_entry(out->lower, t, value);
          out->lower_exclusive = exclusive;
          range_set_lower = true;
          lower_from = p;
        }
        if (gives_upper) {
          set_entry(out->upper, t, value);
          out->upper_exclusive = exclusive;
          range_set_upper = true;
          upper_from = p;
        }
      }
    }
    // NULL keys sort first. A range that bounds the column only from one side would take
    // them in at its open end: skip them on an ascending column, filter them on a
    // descending one. Only a column a range bounds is concerned: an equality prefix with
    // nothing on the next column must keep that column's NULLs.
    if (range_ran && key.nullable && !(range_set_lower && range_set_upper)) {
      if (key.ascending && !path.null_bounds) {
        // No NULL bound: without a lower end the NULL keys are read, and the predicate that
        // set the upper end is checked per row. After an equality prefix the upper end is
        // left off as well: an index scan whose upper bound has more key columns than its
        // lower one returned only its first row (measured through the SQLite comparison;
        // the scan's fault, open), so the prefix alone bounds the scan.
        if (!range_set_lower) {
          residual.add(upper_from);
          if (t > 0) {
            set_entry(out->upper, t, nullptr);
            out->upper_exclusive = false;
          }
        }
      } else if (key.ascending) {
        if (!range_set_lower) {
          const int code = key.column_node != nullptr && key.column_node->type.descriptor != nullptr
                               ? key.column_node->type.descriptor->type_code()
                               : 0;
          ExprNode* null_bound = builder->new_null(code);
          if (null_bound == nullptr) {
            err_set(ERR_OUT_OF_MEMORY);
            return false;
          }
          set_entry(out->lower, t, null_bound);
          out->lower_exclusive = true;
        }
      } else {
        residual.add(range_set_lower ? lower_from : upper_from);
      }
    }
  }
  if (residual.overflow) {
    // Dropping one would let rows through that it refuses.
    err_set1(ERR_FATAL, "index scan with more than 64 predicates checked on each row");
    return false;
  }
  if (residual.count != 0) {
    if (residual.count == 1) {
      out->residual = residual.items[0];
    } else {
      OptPtrList* list = optlist_new(near, residual.count, false);
      if (list == nullptr) {
        err_set(ERR_OUT_OF_MEMORY);
        return false;
      }
      for (uint32_t i = 0; i < residual.count; ++i) optlist_append(list, residual.items[i]);
      // The AND takes the predicates as its operands; it lives near the optimizer like the
      // block's other conjunctions and is not handed to the scope (whose release would end
      // the operands the planner's lists end too).
      out->residual = pred_and_of_list(context, list);
      optlist_delete(list);
      // The context registered the conjunction with its scope as it made it.
      if (out->residual == nullptr) return false;
    }
  }
  return true;
}

// ---- Instances and column connection -------------------------------------------------------------

TableInstance* plan_new_table_instance(PlanBuilder* builder, JoinTable* table) {
  TablePlanner* planner = table_planner_of(table);
  if (planner == nullptr || planner->table == nullptr) return nullptr;
  auto* sctx = static_cast<StatementContext*>(builder->optimizer->statement());
  return sctx_open_table_instance(sctx, planner->table);
}

bool plan_map_scan_columns(PlanBuilder* builder, PlanIterator* scan, JoinTable* table, NodeVector* columns,
                           NodeVector* assigned) {
  TableInstance* inst = scan->scanned_instance();
  bool ok = inst != nullptr && inst->table != nullptr;
  uint32_t delivered = 0;
  const uint32_t column_count = ok ? inst->table->column_count : 0;
  if (ok && columns != nullptr) {
    if (inst->current_values == nullptr) {
      inst->current_values = expr_vector_new(inst->statement, column_count);
      if (inst->current_values == nullptr) {
        err_set(ERR_OUT_OF_MEMORY);
        ok = false;
      }
    }
    for (uint32_t i = 0; ok && i < columns->count; ++i) {
      ExprNode* node = node_at(columns, i);
      if (node == nullptr) continue;
      // Delivered columns are numbered as the binder numbers a table's columns: by
      // position in the table's column order.
      ColumnDef* column = pta_column_at(inst->table, i);
      if (column == nullptr || column->position >= column_count) continue;
      TinstColumnLink* link = tinst_new_column_link(inst, column->position, column);
      TinstColumnEntry* column_entry = link != nullptr ? tinst_column_entry(inst, column) : nullptr;
      if (column_entry == nullptr) {
        ok = false;
        break;
      }
      node->type = column->type;
      node->source = link;
      node->routine = dml_eval_column;
      node->flags = (node->flags & ~EXPR_EVALUATED) | EXPR_NULL | EXPR_COLUMN_REF | EXPR_LEAF | EXPR_KEEP_NULL |
                    EXPR_HAS_SOURCE;
      set_entry(inst->current_values, column->position, node);
      ++delivered;
      if (assigned != nullptr && i < assigned->count && node_at(assigned, i) != nullptr &&
          !tinst_assign_column(column_entry, node_at(assigned, i))) {
        ok = false;
      }
    }
  }
  if (ok) {
    NodeVector* output = delivered != 0 ? expr_vector_new(scan->owning_plan(), delivered) : nullptr;
    if (delivered != 0 && output == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      ok = false;
    } else if (output != nullptr) {
      uint32_t k = 0;
      for (uint32_t i = 0; i < columns->count; ++i) {
        ExprNode* node = node_at(columns, i);
        if (node != nullptr && node->routine == dml_eval_column) set_entry(output, k++, node);
      }
      output->count = k;
      scan->set_output_row(output);
    }
  }
  expr_vector_free(columns);
  expr_vector_free(assigned);
  if (!ok) return false;
  StatementPlan* root = builder->current_root->plan_object();
  inst->next = root->first_table_instance();
  root->set_table_instances(inst);
  // The scan of a data change's target: the root gets its change target.
  return plan_hand_change_target(builder, table, inst);
}

// ---- Access nodes ---------------------------------------------------------------------------------

PlanIterator* plan_build_table_access(PlanBuilder* builder, JoinTable* table, NodeVector* columns,
                                      NodeVector* assigned) {
  TableInstance* inst = plan_new_table_instance(builder, table);
  if (inst == nullptr) {
    expr_vector_free(columns);
    expr_vector_free(assigned);
    return nullptr;
  }
  AccessScanShape shape;
  shape.owner = builder->current_root;
  shape.instance = inst;
  TableScanIterator* scan = it_new_table_scan(&shape);
  if (scan == nullptr) {
    tinst_destroy(inst);
    expr_vector_free(columns);
    expr_vector_free(assigned);
    return nullptr;
  }
  if (!plan_map_scan_columns(builder, scan, table, columns, assigned)) {
    scan->destroy(1);
    return nullptr;
  }
  TablePlanner* planner = table_planner_of(table);
  return plan_add_measure(builder, scan, &planner->cost, planner_rows_for_estimators(planner));
}
