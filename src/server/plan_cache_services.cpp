// The plan operations of the plan cache over the engine's statement contexts, and the plans
// prepared queries keep between their executions (plan_cache.h).
#include <atomic>


#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "exec/optimizer_entries.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "optimizer/expr_translate.h"
#include "optimizer/optimizer.h"
#include "runtime/counters.h"
#include "runtime/error_state.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/handle_tables.h"
#include "server/plan_cache.h"
#include "sql/parse_nodes.h"
#include "statements/dml_statements.h"
#include "statements/statement_execution.h"
#include "values/plan_iterator.h"
#include "values/value_buffer.h"

namespace {

// Advances with every definition or TRUNCATE run on any connection of the process.
std::atomic<uint32_t> g_definition_version{1};

StatementPlan* plan_root(StatementContext* plan) {
  return plan != nullptr ? dynamic_cast<StatementPlan*>(plan->cursor) : nullptr;
}

// The optimizer the plan owns (its parameter nodes and translation scope).
QueryOptimizer* plan_optimizer(StatementContext* plan) {
  StatementPlan* root = plan_root(plan);
  return root != nullptr ? static_cast<QueryOptimizer*>(root->owned_object()) : nullptr;
}

class EnginePlanServices final : public PlanCacheServices {
 public:
  bool reusable(StatementContext* plan) override {
    return plan_root(plan) != nullptr && plan_optimizer(plan) != nullptr &&
           (plan->flags & SCTX_OWN_STORAGE_ONLY) != 0 && (plan->flags & SCTX_BINDING_MODE_4) == 0;
  }
  bool uses_uncacheable_table(StatementContext* plan) override {
    for (TableInstance* t = sctx_first_table_instance(plan); t != nullptr; t = t->next) {
      if (t->table == nullptr) continue;
      const int32_t kind = t->table->kind;
      if ((kind == TABLE_KIND_TEMP_GLOBAL || kind == TABLE_KIND_TEMP_LOCAL) && t->table->has_flag(TDEF_SUPPLIED_TEMP)) {
        return true;
      }
    }
    return false;
  }
  float estimated_cost(StatementContext* plan) override {
    StatementPlan* root = plan_root(plan);
    return root != nullptr ? root->first_cost() : 0.0f;
  }
  bool from_lookup(StatementContext* plan) override { return (plan->flags & SCTX_FROM_PLAN_CACHE) != 0; }
  void mark_from_lookup(StatementContext* plan) override { plan->flags |= SCTX_FROM_PLAN_CACHE; }
  // Kept plans stay in memory (the engine heap does not page statement heaps out).
  uint32_t memory(StatementContext*) override { return 0; }
  void page_out(StatementContext*) override {}
  void page_in(StatementContext*) override {}
  void drop_run_state(StatementContext* plan) override {
    if (StatementPlan* root = plan_root(plan)) root->close_cursor();
  }
  bool tables_present(StatementContext* plan) override {
    Connection* c = plan->connection;
    if (c == nullptr || c->database == nullptr) return false;
    for (TableInstance* t = sctx_first_table_instance(plan); t != nullptr; t = t->next) {
      if (t->table == nullptr || t->table->kind == TABLE_KIND_PROVIDER) continue;
      // The very definition the plan was built on: a replaced one (a new index, a changed
      // column) or a dropped table is not.
      TableDef* now = cat_get_loaded_table(c->database, t->table->id());
      const bool same = now == t->table;
      if (now != nullptr) now->release();
      if (!same) return false;
    }
    return true;
  }
  void reactivate(StatementContext* plan) override {
    StatementPlan* root = plan_root(plan);
    if (root == nullptr) return;
    root->close_cursor();
    if (QueryOptimizer* o = plan_optimizer(plan)) xlate_reset_evaluated_nodes(o->scope());
  }
  void free_plan(StatementContext* plan) override {
    sctx_close_cursor(plan);
    opt_destroy_statement(plan);
  }
  uint32_t catalog_version(Connection*) override { return g_definition_version.load(std::memory_order_acquire); }
};

EnginePlanServices g_engine_plan_services;

// Under memory pressure the connection gives up every plan it keeps (its prepared
// statements' and its plan cache's): they are rebuilt when needed, while a page a statement
// needs and cannot get ends that statement.
bool keep_or_give_up(Connection* c) {
  if (req_plans_may_stay()) return true;
  for (PreparedRecord* r = c->prepared_list; r != nullptr; r = r->next) {
    if (r->context_heap != nullptr || r->change_plan != nullptr) conn_destroy_prepared_context(c, r);
  }
  req_plan_cache_clear(c);
  return false;
}

PreparedRecord* client_record_of(Connection* c, StatementRecord* statement) {
  for (PreparedRecord* r = c->prepared_list; r != nullptr; r = r->next) {
    if (r->statement == statement) return r->record_type == PREPARED_TYPE_CLIENT ? r : nullptr;
  }
  return nullptr;
}

// Whether the run's values can be held by parameter nodes (an untyped NULL folds).
bool values_make_nodes(const StatementRecord* statement) {
  if (statement->parameter_values == nullptr) return true;
  for (uint32_t i = 0; i < statement->parameter_value_count; ++i) {
    const ExprNode* v = statement->parameter_values[i];
    if (v == nullptr || v->type.descriptor == nullptr) return false;
  }
  return true;
}

// A digest of the run's value types (never 0).
uint32_t value_types_digest(const StatementRecord* statement) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; statement->parameter_values != nullptr && i < statement->parameter_value_count; ++i) {
    const ExprNode* v = statement->parameter_values[i];
    const uint32_t code = v != nullptr && v->type.descriptor != nullptr ? uint32_t(v->type.descriptor->type_code()) : 0;
    h = (h ^ code) * 16777619u;
    h = (h ^ (v != nullptr ? v->type.param : 0)) * 16777619u;
  }
  return h != 0 ? h : 1;
}

// The record's kept plan for this run, reactivated with the run's values, or none (an
// invalid or unsuitable plan is freed). A plan a cursor ran on serves only a cursor opened
// with the same flags; an execution's plan serves only executions.
StatementContext* take_prepared_plan(Connection* c, PreparedRecord* record, StatementRecord* statement,
                                     bool for_cursor, uint16_t open_flags) {
  auto* plan = static_cast<StatementContext*>(record->context_heap);
  if (plan == nullptr) return nullptr;
  record->context_heap = nullptr;
  PlanCacheServices* services = req_plan_cache_services();
  QueryOptimizer* optimizer = plan_optimizer(plan);
  const bool same_use = record->plan_for_cursor == for_cursor && (!for_cursor || record->plan_open_flags == open_flags);
  const bool valid = same_use && record->plan_schema_version == c->schema_version &&
                     record->plan_catalog_version == services->catalog_version(c) && services->tables_present(plan) &&
                     opt_parameter_values_fit(optimizer, statement->parameter_values, statement->parameter_value_count);
  if (!valid) {
    req_plan_cache_free_plan(plan);
    return nullptr;
  }
  services->reactivate(plan);
  StatementPlan* root = plan_root(plan);
  bool ok = opt_bind_parameter_values(optimizer, statement->parameter_values, statement->parameter_value_count);
  if (ok) ok = root->open_cursor() != 0 && !err_pending();
  if (!ok) {
    req_plan_cache_free_plan(plan);
    return nullptr;
  }
  ctr_add(c->database, c, CONN_COUNTER_PLANS_FROM_CACHE, 1);
  return plan;
}

// The plans of the data-change executors (statements/dml_statements.h): a client's prepared
// statement keeps the plan of its last run in its record, as a prepared query does (taken
// back when the versions, the tables and the values still suit it); any other statement
// goes through the connection's plan cache under its key, which is 0 for a client's direct
// statement (never kept).
class ExecutorPlans final : public DmlPlanCacheServices {
 public:
  StatementContext* lookup(Connection* c, StatementRecord* statement, StatementRecord* planned) override {
    if (c == nullptr) return nullptr;
    PreparedRecord* record = client_record_of(c, statement);
    if (record == nullptr || req_plan_cache_services() != &g_engine_plan_services) {
      bool stable = false;
      return req_plan_cache_lookup(c, kDirectStatement, &stable);
    }
    StatementContext* plan = take_prepared_plan(c, record, statement, false, 0);
    if (plan != nullptr || err_pending()) return plan;
    // A plan built now is valid under the versions read before its build.
    record->plan_schema_version = c->schema_version;
    record->plan_catalog_version = g_engine_plan_services.catalog_version(c);
    const uint32_t types = statement->parameters != nullptr ? value_types_digest(statement) : 0;
    if (statement->parameters != nullptr && values_make_nodes(statement) && types != record->plan_refused_types) {
      planned->flags |= STMT_FLAG_PARAMETER_NODES;
    }
    return nullptr;
  }

  void store(Connection* c, StatementRecord* statement, StatementRecord* planned, StatementContext* plan) override {
    if (plan == nullptr) return;
    PreparedRecord* record = c != nullptr ? client_record_of(c, statement) : nullptr;
    if (record == nullptr || req_plan_cache_services() != &g_engine_plan_services) {
      if (c == nullptr) {
        req_plan_cache_free_plan(plan);
      } else {
        req_plan_cache_store(c, plan, kDirectStatement);
      }
      return;
    }
    // A pending error survives the plan's close.
    const bool pending = err_pending();
    ErrorState saved;
    if (pending) {
      err_save_state(&saved);
      err_clear();
    }
    const bool reused = g_engine_plan_services.from_lookup(plan);
    QueryOptimizer* optimizer = plan_optimizer(plan);
    // A plan with a value folded in serves its run only; the next run with values of these
    // types folds again, so it builds without nodes at once.
    const bool shape = reused || statement->parameters == nullptr || (planned->flags & STMT_FLAG_PARAMETER_NODES) != 0;
    if (!reused && statement->parameters != nullptr && (planned->flags & STMT_FLAG_PARAMETER_NODES) == 0) {
      record->plan_refused_types = value_types_digest(statement);
    }
    StatementPlan* root = plan_root(plan);
    // Closed before it waits (its holds on tables go); its statement record was the run's.
    bool keep = shape && root != nullptr && optimizer != nullptr && g_engine_plan_services.reusable(plan) &&
                !g_engine_plan_services.uses_uncacheable_table(plan) && record->context_heap == nullptr &&
                root->close_cursor() != 0 && !err_pending() && keep_or_give_up(c);
    if (keep) {
      optimizer->statement_record = nullptr;
      plan->flags |= SCTX_FROM_PLAN_CACHE;
      record->context_heap = plan;
      record->plan_for_cursor = false;
      record->plan_open_flags = 0;
    } else {
      req_plan_cache_free_plan(plan);
    }
    if (pending) {
      err_restore_state(&saved);
      err_free_saved(&saved);
    }
  }

 private:
  static constexpr PlanCacheKey kDirectStatement{0, 0};
};

ExecutorPlans g_executor_plans;

// The connection's settings the data changes consult (the fields of the record).
class ConnectionChangeSettings final : public DmlConnectionSettings {
 public:
  bool record_last_plan(Connection* connection) override {
    return connection != nullptr && connection->record_last_plan;
  }
  void set_last_plan(Connection* connection, const char* text, uint32_t length) override {
    if (connection != nullptr && connection->record_last_plan) conn_keep_text(&connection->last_plan, text, length);
  }
  bool tolerate_undone_change(Connection* connection) override {
    return connection != nullptr && connection->tolerate_undone_change;
  }
};
ConnectionChangeSettings g_change_settings;

}  // namespace

void req_install_plan_cache_services() {
  req_set_plan_cache_services(&g_engine_plan_services);
  stmt_set_plan_cache_services(&g_executor_plans);
  stmt_set_connection_settings(&g_change_settings);
}
void req_remove_plan_cache_services() {
  stmt_set_connection_settings(nullptr);
  stmt_set_plan_cache_services(nullptr);
  req_set_plan_cache_services(nullptr);
}

void req_definitions_changed() { g_definition_version.fetch_add(1, std::memory_order_acq_rel); }

uint32_t req_execute_kept_query(Connection* connection, StatementRecord* statement) {
  PreparedRecord* record = client_record_of(connection, statement);
  if (record == nullptr || req_plan_cache_services() != &g_engine_plan_services) {
    return stmt_exec_execute(connection, statement, statement->kind);
  }
  StatementContext* plan = take_prepared_plan(connection, record, statement, false, 0);
  if (err_pending()) return err_current_number();
  const bool reused = plan != nullptr;
  const uint32_t version = g_engine_plan_services.catalog_version(connection);
  const uint16_t schema = connection->schema_version;
  // A new plan holds the run's values in parameter nodes, so that later runs can reuse it.
  const uint32_t types = statement->parameters != nullptr ? value_types_digest(statement) : 0;
  const bool nodes = !reused && statement->parameters != nullptr && values_make_nodes(statement) &&
                     types != record->plan_refused_types;
  if (nodes) statement->flags |= STMT_FLAG_PARAMETER_NODES;
  const uint32_t result = stmt_exec_run_query_plan(connection, statement, &plan);
  if (nodes && (statement->flags & STMT_FLAG_PARAMETER_NODES) == 0 && result == ERR_SUCCESS) {
    record->plan_refused_types = types;
  }
  // A marker folded in as a constant cleared the flag: that plan serves this run only.
  const bool reusable_shape = reused || statement->parameters == nullptr ||
                              (nodes && (statement->flags & STMT_FLAG_PARAMETER_NODES) != 0);
  statement->flags &= ~STMT_FLAG_PARAMETER_NODES;
  const bool keep = plan != nullptr && reusable_shape && result == ERR_SUCCESS && !err_pending() &&
                    g_engine_plan_services.reusable(plan) && !g_engine_plan_services.uses_uncacheable_table(plan) &&
                    record->context_heap == nullptr && keep_or_give_up(connection);
  if (!keep) {
    if (plan != nullptr) req_plan_cache_free_plan(plan);
    return result;
  }
  record->context_heap = plan;
  record->plan_schema_version = schema;
  record->plan_catalog_version = version;
  record->plan_for_cursor = false;
  record->plan_open_flags = 0;
  return result;
}

uint32_t req_execute_kept_change(Connection* connection, StatementRecord* statement, int32_t kind) {
  PreparedRecord* record = client_record_of(connection, statement);
  if (record == nullptr || req_plan_cache_services() != &g_engine_plan_services) {
    return stmt_exec_execute(connection, statement, kind);
  }
  auto* kept = static_cast<DmlKeptChange*>(record->change_plan);
  record->change_plan = nullptr;
  if (kept != nullptr) {
    StatementContext* plan = stmt_kept_change_context(kept);
    const bool valid = plan != nullptr && record->plan_schema_version == connection->schema_version &&
                       record->plan_catalog_version == g_engine_plan_services.catalog_version(connection) &&
                       g_engine_plan_services.tables_present(plan);
    if (!valid) {
      stmt_free_kept_change(kept);
      kept = nullptr;
    }
  }
  // Versions read before the run: a plan built now is valid under them.
  const uint32_t version = g_engine_plan_services.catalog_version(connection);
  const uint16_t schema = connection->schema_version;
  const uint32_t types = statement->parameters != nullptr ? value_types_digest(statement) : 0;
  const bool nodes = statement->parameters != nullptr && values_make_nodes(statement) &&
                     types != record->plan_refused_types;
  bool reused = false;
  bool folded = false;
  const uint32_t result =
      stmt_exec_run_kept_change(connection, statement, kind, &kept, nodes, &reused, &folded);
  if (reused) ctr_add(connection->database, connection, CONN_COUNTER_PLANS_FROM_CACHE, 1);
  if (folded && result == ERR_SUCCESS) record->plan_refused_types = types;
  // The run may have dropped the statement (none does today) or kept another plan meanwhile.
  bool listed = false;
  for (PreparedRecord* r = connection->prepared_list; r != nullptr && !listed; r = r->next) listed = r == record;
  // A plan over a declared temporary table is never kept (its definition is the connection's).
  const bool keep = kept != nullptr && result == ERR_SUCCESS && !err_pending() && listed &&
                    !g_engine_plan_services.uses_uncacheable_table(stmt_kept_change_context(kept)) &&
                    record->statement == statement && record->change_plan == nullptr && keep_or_give_up(connection);
  if (!keep) {
    stmt_free_kept_change(kept);
    return result;
  }
  record->change_plan = kept;
  record->plan_schema_version = schema;
  record->plan_catalog_version = version;
  return result;
}

// ---- Plans kept by cursors on prepared queries ----------------------------------------------

PlanVersions req_plan_versions(Connection* connection) {
  PlanVersions v;
  v.catalog = g_engine_plan_services.catalog_version(connection);
  v.schema = connection->schema_version;
  return v;
}

bool req_plan_wants_nodes(const PreparedRecord* record, const StatementRecord* statement, uint32_t* types) {
  *types = 0;
  if (record == nullptr || record->record_type != PREPARED_TYPE_CLIENT || statement->parameters == nullptr ||
      req_plan_cache_services() != &g_engine_plan_services) {
    return false;
  }
  *types = value_types_digest(statement);
  return values_make_nodes(statement) && *types != record->plan_refused_types;
}

void req_plan_refuse_types(PreparedRecord* record, uint32_t types) {
  if (record != nullptr && types != 0) record->plan_refused_types = types;
}

StatementContext* req_take_cursor_plan(Connection* connection, PreparedRecord* record, StatementRecord* statement,
                                       uint16_t open_flags) {
  if (record == nullptr || record->context_heap == nullptr) return nullptr;
  if (record->record_type != PREPARED_TYPE_CLIENT || req_plan_cache_services() != &g_engine_plan_services) {
    conn_destroy_prepared_context(connection, record);
    return nullptr;
  }
  StatementContext* plan = take_prepared_plan(connection, record, statement, true, open_flags);
  if (plan == nullptr) return nullptr;
  // The cursor starts before its first row, as a new plan's does.
  plan->rows_counted = 0;
  plan->moving_position = 0;
  plan->high_water = 0;
  plan->low_water = 0;
  plan->row_position = 0;
  plan->position_base = 0;
  plan->fetch_accumulator = 0;
  return plan;
}

void req_keep_cursor_plan(Connection* connection, PreparedRecord* record, StatementContext* plan, uint16_t open_flags,
                          PlanVersions versions) {
  if (plan == nullptr) return;
  StatementPlan* root = plan_root(plan);
  // Only a live client statement that holds no plan takes one; the plan must have ended
  // cleanly (a failed plan does not open again) and be one that can run again.
  bool keep = record != nullptr && record->record_type == PREPARED_TYPE_CLIENT && record->statement != nullptr &&
              record->context_heap == nullptr && root != nullptr && !err_pending() &&
              req_plan_cache_services() == &g_engine_plan_services && g_engine_plan_services.reusable(plan) &&
              !g_engine_plan_services.uses_uncacheable_table(plan);
  if (keep) {
    bool listed = false;
    for (PreparedRecord* r = connection->prepared_list; r != nullptr && !listed; r = r->next) listed = r == record;
    keep = listed && root->close_cursor() != 0 && !err_pending();
    const uint32_t state = root->state();
    keep = keep && (state == IT_STATE_CLOSED || state == IT_STATE_IDLE) && keep_or_give_up(connection);
  }
  if (!keep) {
    req_plan_cache_free_plan(plan);
    return;
  }
  root->recycle_row_nodes();
  if (plan->converted.value != nullptr) ref_release(plan->converted.value);
  plan->converted.value = nullptr;
  plan->converted.column = -1;
  record->context_heap = plan;
  record->plan_schema_version = versions.schema;
  record->plan_catalog_version = versions.catalog;
  record->plan_for_cursor = true;
  record->plan_open_flags = open_flags;
}
