// Plan construction: the entry builders, the statement roots and the wrapping operations
// (plan_builder.h).
#include "exec/plan_builder.h"
#include "exec/optimizer_describe.h"
#include "exec/plan_visitors.h"
#include "exec/prep_passes.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "exec/filter_iterators.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/statement_cursors.h"
#include "exec/statement_roots.h"
#include "exec/table_instance.h"
#include "optimizer/optimizer.h"
#include "optimizer/change_target.h"
#include "optimizer/planner.h"
#include "runtime/error_codes.h"
#include "exec/dml_columns.h"
#include "values/expr_node.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "sql/parse_nodes.h"
#include "values/node_vector.h"
#include "values/plan_kinds.h"

namespace {

// The optimizer's services with plan construction added: every other answer is the one of
// the services installed before.
class BuilderServices final : public OptimizerServices {
 public:
  OptimizerServices* previous = nullptr;
  Planner* create_planner(QueryOptimizer* o, ParseNode* top) override { return previous->create_planner(o, top); }
  int build_plan(QueryOptimizer* o) override { return plan_build_statement(o); }
  uint32_t cache_pool_pages() override { return previous->cache_pool_pages(); }
  uint32_t cache_usable_pages() override { return previous->cache_usable_pages(); }
  bool switches_text(QueryOptimizer* o, char* buffer, size_t size) override {
    return previous->switches_text(o, buffer, size);
  }
  uint32_t option_value(QueryOptimizer* o, int index) override { return previous->option_value(o, index); }
  bool user_is_dba(QueryOptimizer* o) override { return previous->user_is_dba(o); }
  const char* plan_directory() override { return previous->plan_directory(); }
};
BuilderServices g_plan_builder_services;

StatementContext* statement_of(const PlanBuilder* builder) {
  return static_cast<StatementContext*>(builder->optimizer->statement());
}

BasePlanner* top_planner(const PlanBuilder* builder) {
  return static_cast<BasePlanner*>(builder->optimizer->current_planner);
}

// A missing tree: quiet when an error is pending, else an engine fault. The fault fails the
// statement with the internal check's number and point instead of stopping the server: the
// statement's own objects are all that is wrong, and they are gone.
void missing_tree(uint32_t point) {
  if (err_pending()) return;
  char detail[48];
  std::snprintf(detail, sizeof detail, "plan construction check %u (point %u)", PLAN_BUILD_CHECK, point);
  err_set1(ERR_FATAL, detail);
}

// The optimizer goes with the plan that took it: the plan's tree first (its nodes read the
// optimizer's expressions), then the planners and the optimizer with its scope.
void release_optimizer(void* object) {
  auto* optimizer = static_cast<QueryOptimizer*>(object);
  planner_destroy_all(optimizer);
  opt_delete_optimizer(optimizer);
}

MeasureCostRecord cost_record_of(const PlanCost* cost) {
  MeasureCostRecord r;
  if (cost == nullptr) return r;
  const float words[5] = {cost->read_time, cost->write_time, cost->cpu_time, cost->pages_read, cost->pages_written};
  for (int i = 0; i < 5; ++i) r.words[i] = std::bit_cast<uint32_t>(words[i]);
  r.flags = uint8_t(cost->flags & 0x3);
  return r;
}

// The top block's visible outputs become the root's result columns (a root that has some
// already keeps them).
bool add_result_columns(PlanCursor* root, BasePlanner* planner) {
  if (root->result_columns() != nullptr || planner->outputs == nullptr) return true;
  StatementPlan* plan = root->plan_object();
  for (uint32_t i = 0; i < optlist_count(planner->outputs); ++i) {
    auto* item = static_cast<PlannerOutputItem*>(optlist_get(planner->outputs, i));
    if (item == nullptr || (item->flags & OUTPUT_ITEM_HIDDEN) != 0) continue;
    if (item->value == nullptr) {
      // A select item whose value the planners leave open (an aggregate, a sub-query) until
      // the expression context answers for it: the result would lack the column.
      service_unavailable("the value of a select item holding an aggregate or a sub-query");
      return false;
    }
    // The column a result column shows (its description reads the column's type and
    // nullability): a table instance's column node names it. The output's name link is the
    // select item's parse node, never a column.
    void* column = nullptr;
    const ExprNode* v = item->value;
    if ((v->flags & EXPR_COLUMN_REF) != 0 && (v->flags & EXPR_HAS_SOURCE) != 0 && v->source != nullptr &&
        v->routine == dml_eval_column) {
      column = static_cast<const TinstColumnLink*>(v->source)->column;
    }
    if (!plan->add_result_column(item->value, column)) {
      err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
  }
  return true;
}

PlanCursor* new_plan_root(int kind, StatementContext* sctx, uint32_t insert_flag) {
  NodeSpec shape;
  shape.input = sctx;
  shape.heap_near = sctx;
  shape.words[0] = insert_flag;
  switch (kind) {
    case PLAN_KIND_STATEMENT_SCROLLABLE: return plan_new_root_scrollable(&shape);
    case PLAN_KIND_STATEMENT_INSERT: return plan_new_insert_root(&shape);
    case PLAN_KIND_STATEMENT_UPDATE: return plan_new_update_root(&shape);
    case PLAN_KIND_STATEMENT_DELETE: return plan_new_delete_root(&shape);
    default: return plan_new_root(&shape);
  }
}

// Hands the estimates, flags and cost record to a statement's root and lets it own the
// optimizer (and with it the translation scope).
void finish_root(PlanBuilder* builder, PlanCursor* root) {
  QueryOptimizer* o = builder->optimizer;
  BasePlanner* top = top_planner(builder);
  root->set_row_estimate(opt_plan_row_estimate(o));
  root->set_cost_figures(top->cost.page_sum(), top->cost.cost_sum());
  root->set_read_only(o->cursor.working.s[1] == 2);
  plan_set_root_statistics(builder, root, &top->cost);
  o->state |= OPT_STATE_PLAN_OWNED;
  root->plan_object()->set_owned_object(o, release_optimizer);
  if (o->capture != nullptr) exec_capture_plan(o->capture, root->plan_object());
}

bool is_scroll_setting(int32_t fourth) { return fourth == 3 || fourth == 4 || fourth == 5; }

// The shared shape of UPDATE, DELETE and INSERT.
PlanCursor* build_change_root(PlanBuilder* builder, int kind, uint32_t point, uint32_t insert_flag) {
  StatementContext* sctx = statement_of(builder);
  // The statement's target table is described before its scan is built.
  if (!planner_change_targets(top_planner(builder))) {
    missing_tree(point);
    return nullptr;
  }
  PlanCursor* root = new_plan_root(kind, sctx, insert_flag);
  if (root == nullptr) {
    missing_tree(point);
    return nullptr;
  }
  PlanCursor* query = plan_build_query(builder, root);
  if (query == nullptr) {
    root->destroy_plan();
    sctx_set_plan_root(sctx, nullptr);
    missing_tree(point);
    return nullptr;
  }
  sctx_set_plan_root(sctx, root->plan_object());
  builder->statement_root = builder->current_root = root;
  // The query root hands its state and its tree to the statement's root.
  StatementPlan* from = query->plan_object();
  StatementPlan* to = root->plan_object();
  to->set_row_estimate(from->row_estimate());
  to->set_table_instances(from->first_table_instance());
  from->set_table_instances(nullptr);
  to->set_change_targets(from->change_targets());
  from->set_change_targets(nullptr);
  to->set_input(from->input());
  from->set_input(nullptr);
  // The sub-query plans go with the tree that reads them.
  to->set_sub_plans(from->first_sub_plan());
  from->set_sub_plans(nullptr);
  from->destroy_plan();
  if (kind == PLAN_KIND_STATEMENT_UPDATE && to->change_targets() == nullptr) {
    err_set(ERR_VIEW_NOT_UPDATABLE);
    root->destroy_plan();
    sctx_set_plan_root(sctx, nullptr);
    missing_tree(point);
    return nullptr;
  }
  finish_root(builder, root);
  return root;
}

}  // namespace

// ---- Installation and the statement entry -----------------------------------------------------

void plan_install_builder() {
  if (opt_services() == &g_plan_builder_services) return;
  g_plan_builder_services.previous = opt_services();
  opt_set_services(&g_plan_builder_services);
}

void plan_uninstall_builder() {
  if (opt_services() != &g_plan_builder_services) return;
  opt_set_services(g_plan_builder_services.previous);
  g_plan_builder_services.previous = nullptr;
}

QueryOptimizer* plan_owned_optimizer(StatementPlan* plan) {
  return plan != nullptr ? static_cast<QueryOptimizer*>(plan->owned_object(release_optimizer)) : nullptr;
}

int plan_build_statement(QueryOptimizer* optimizer) {
  if (err_pending() || optimizer->current_planner == nullptr) return 0;
  PlanBuilder builder;
  builder.optimizer = optimizer;
  PlanCursor* root = nullptr;
  switch (optimizer->current_planner->planner_kind()) {
    case PLANNER_KIND_QUERY:
    case PLANNER_KIND_SET_OPERATION: root = plan_build_query(&builder, nullptr); break;
    case PLANNER_KIND_DELETE: root = plan_build_delete(&builder); break;
    case PLANNER_KIND_INSERT: root = plan_build_insert(&builder); break;
    case PLANNER_KIND_UPDATE: root = plan_build_update(&builder); break;
    default: return 0;
  }
  if (root == nullptr || err_pending()) return 0;
  // The built plan is prepared once, before it runs.
  return prep_run_passes(root->plan_object());
}

// ---- Roots ----------------------------------------------------------------------------------

PlanCursor* plan_build_query(PlanBuilder* builder, PlanCursor* outer_root) {
  QueryOptimizer* o = builder->optimizer;
  StatementContext* sctx = statement_of(builder);
  BasePlanner* top = top_planner(builder);
  CursorSettings& working = o->cursor.working;
  int32_t& fourth = working.s[3];
  if (!is_scroll_setting(fourth) && working.s[4] != 1 && working.s[4] != 2 && (top->cost.flags & 0x2) != 0) {
    fourth = 3;
  }
  const bool scrollable = is_scroll_setting(fourth);
  PlanCursor* root = new_plan_root(scrollable ? PLAN_KIND_STATEMENT_SCROLLABLE : PLAN_KIND_STATEMENT, sctx, 0);
  if (root == nullptr) {
    missing_tree(PLAN_BUILD_POINT_QUERY);
    return nullptr;
  }
  sctx_set_plan_root(sctx, root->plan_object());
  builder->statement_root = builder->current_root = root;
  PlanIterator* tree = plan_build_node(builder, top, nullptr);
  if (tree != nullptr) tree = plan_add_row_lock(builder, tree, &top->cost, planner_rows_for_estimators(top));
  if (tree == nullptr) {
    root->destroy_plan();
    sctx_set_plan_root(sctx, nullptr);
    builder->statement_root = builder->current_root = nullptr;
    missing_tree(PLAN_BUILD_POINT_QUERY);
    return nullptr;
  }
  root->set_input(tree);
  if (!add_result_columns(root, top)) {
    root->destroy_plan();
    sctx_set_plan_root(sctx, nullptr);
    return nullptr;
  }
  if (scrollable) {
    PlanCursor* replaced = fourth == 3 ? plan_materialise_result(builder, root) : plan_wrap_cursor_result(builder, root);
    if (replaced == nullptr) {
      root->destroy_plan();
      sctx_set_plan_root(sctx, nullptr);
      return nullptr;
    }
    root = replaced;
  }
  if (outer_root != nullptr) {
    if (plan_statistics_wanted(builder)) plan_set_root_statistics(builder, root, &top->cost);
    return root;
  }
  finish_root(builder, root);
  return root;
}

PlanCursor* plan_build_update(PlanBuilder* builder) {
  return build_change_root(builder, PLAN_KIND_STATEMENT_UPDATE, PLAN_BUILD_POINT_UPDATE, 0);
}

PlanCursor* plan_build_delete(PlanBuilder* builder) {
  return build_change_root(builder, PLAN_KIND_STATEMENT_DELETE, PLAN_BUILD_POINT_DELETE, 0);
}

PlanCursor* plan_build_insert(PlanBuilder* builder) {
  ParseNode* top = opt_top_parse_node(builder->optimizer);
  // The insert's rows come from a query unless it is a VALUES list (parse flag 0x1 of the body).
  const uint32_t from_query = top != nullptr && (top->flags & 0x1) == 0 ? INSERT_ROOT_FROM_QUERY : 0;
  return build_change_root(builder, PLAN_KIND_STATEMENT_INSERT, PLAN_BUILD_POINT_INSERT, from_query);
}

namespace {

// Puts a work-table cursor in place of the query root it wraps: the cursor owns the query
// plan from now on and becomes the statement's root. `keyset`: the cursor shows the query's
// own result columns (re-read from the base rows); a static cursor shows its copies.
PlanCursor* wrap_query_root(PlanBuilder* builder, PlanCursor* query_root, bool keyset) {
  StatementContext* sctx = statement_of(builder);
  NodeSpec shape;
  shape.input = sctx;
  shape.heap_near = sctx;
  PlanCursor* cursor = keyset ? plan_new_keyset_cursor(&shape) : plan_new_static_cursor(&shape);
  if (cursor == nullptr) return nullptr;
  auto* root = static_cast<WorkTableRoot*>(cursor->plan_object());
  StatementPlan* query = query_root->plan_object();
  root->set_source(query, false);
  int flag = 0;
  NodeVector* row = query->bind_output(nullptr, &flag);
  NodeVector* out = row != nullptr ? root->bind_output(row, &flag) : nullptr;
  bool ok = out != nullptr;
  ResultColumn* column = query->result_columns();
  for (uint32_t i = 0; ok && i < out->count && column != nullptr; ++i, column = column->next) {
    ok = root->add_result_column(*expr_vector_at(out, i), column->source_column);
    if (!ok) err_set(ERR_OUT_OF_MEMORY);
  }
  if (!ok) {
    root->set_source(nullptr, false);  // the caller still owns the query plan
    cursor->destroy_plan();
    return nullptr;
  }
  root->set_row_estimate(query->row_estimate());
  root->set_table_instances(query->first_table_instance());
  sctx_set_plan_root(sctx, root);
  builder->statement_root = builder->current_root = cursor;
  return cursor;
}

}  // namespace

PlanCursor* plan_materialise_result(PlanBuilder* builder, PlanCursor* query_root) {
  return wrap_query_root(builder, query_root, false);
}

PlanCursor* plan_wrap_cursor_result(PlanBuilder* builder, PlanCursor* query_root) {
  // A plan whose rows are no base rows as they stand (sorted, grouped, outer-joined, read
  // from a work table) cannot be re-read by locator: its cursor shows copies.
  return wrap_query_root(builder, query_root, plan_keyset_capable(query_root->input()));
}

// ---- Dispatch and wrapping --------------------------------------------------------------------

PlanIterator* plan_build_node(PlanBuilder* builder, BasePlanner* planner, JoinTable* table) {
  if (planner == nullptr || err_pending()) return nullptr;
  NodeVector* columns = nullptr;
  NodeVector* assigned = nullptr;
  if (table != nullptr && table->reference_kind != JOIN_REF_EVALUATED) {
    columns = table->delivered;
    assigned = table->assigned;
    table->delivered = nullptr;
    table->assigned = nullptr;
  }
  switch (planner->planner_kind()) {
    case PLANNER_KIND_QUERY:
    case PLANNER_KIND_DELETE:
    case PLANNER_KIND_INSERT:
    case PLANNER_KIND_UPDATE:
      expr_vector_free(assigned);
      return plan_build_query_block(builder, static_cast<QueryBlockPlanner*>(planner), columns);
    case PLANNER_KIND_SET_OPERATION:
      expr_vector_free(assigned);
      return plan_build_set_operation(builder, static_cast<SetOperationPlanner*>(planner), columns);
    case PLANNER_KIND_GROUPED:
      expr_vector_free(assigned);
      return plan_build_grouped_block(builder, static_cast<GroupedBlockPlanner*>(planner), columns);
    case PLANNER_KIND_TABLE:
      if (table == nullptr) break;
      if (plan_path_has_index(table->current_path)) return plan_build_index_access(builder, table, columns, assigned);
      return plan_build_table_access(builder, table, columns, assigned);
    default:
      break;
  }
  expr_vector_free(columns);
  expr_vector_free(assigned);
  return nullptr;
}

bool plan_statistics_wanted(const PlanBuilder* builder) { return (builder->optimizer->state & OPT_STATE_MARK) == 0; }

void plan_estimate_record(const PlanCost* cost, double selectivity, uint32_t source, MeasureEstimateRecord* out) {
  *out = MeasureEstimateRecord{};
  out->cost = cost_record_of(cost);
  out->factor = selectivity;
  out->count = source;
}

PlanIterator* plan_add_measure(PlanBuilder* builder, PlanIterator* node, const PlanCost* cost, double rows,
                               const MeasureEstimateRecord* estimate) {
  if (node == nullptr) return nullptr;
  if (node->kind() == PLAN_KIND_MEASURE || !plan_statistics_wanted(builder)) return node;
  MeasureCostRecord record = cost_record_of(cost);
  NodeSpec shape;
  shape.owner = builder->current_root;
  shape.input = node;
  shape.parameter = cost != nullptr ? &record : nullptr;
  shape.words[0] = reinterpret_cast<uintptr_t>(estimate);
  shape.words[1] = std::bit_cast<uint64_t>(rows);
  MeasureIterator* measure = it_new_measure(&shape);
  if (measure == nullptr) {
    node->destroy(1);
    return nullptr;
  }
  return measure;
}

PlanIterator* plan_add_row_lock(PlanBuilder* builder, PlanIterator* node, const PlanCost* cost, double rows) {
  if (node == nullptr) return nullptr;
  bool failed = false;
  RowLockEntry* first = plan_visit_query(builder->current_root, node, false, &failed);
  if (failed) {
    node->destroy(1);
    return nullptr;
  }
  // Only the instances whose rows are read for a change take row locks.
  for (RowLockEntry** link = &first; *link != nullptr;) {
    RowLockEntry* e = *link;
    if (((*link)->instance->flags & TINST_LOCK_ROWS_FOR_UPDATE) != 0) {
      link = &e->next;
      continue;
    }
    *link = e->next;
    e->next = nullptr;
    plan_query_list_free(e);
  }
  if (first == nullptr) return node;
  NodeSpec shape;
  shape.owner = builder->current_root;
  shape.input = node;
  shape.parameter = first;
  RowLockIterator* lock = it_new_row_lock(&shape);
  if (lock == nullptr) {
    plan_query_list_free(first);
    node->destroy(1);
    return nullptr;
  }
  return plan_add_measure(builder, lock, cost, rows);
}

void plan_set_root_statistics(PlanBuilder* builder, PlanCursor* root, const PlanCost* cost) {
  if (!plan_statistics_wanted(builder) || root == nullptr || cost == nullptr) return;
  const MeasureCostRecord record = cost_record_of(cost);
  root->plan_object()->set_cost_record(record.words, record.flags);
}

void plan_work_budget(PlanBuilder*, PlanWorkBudget* out) {
  out->count = PLAN_WORK_BUDGET_COUNT;
  out->bytes = opt_take_alt_path() ? 1u : PLAN_WORK_BUDGET_BYTES;
}

XlateScope* plan_builder_scope(PlanBuilder* builder) { return builder->optimizer->scope(); }
