// The data-changing statements (dml_statements.h).
#include "statements/dml_statements.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_lookup.h"
#include "catalog/table_def.h"
#include "exec/cursor_fetch_client.h"
#include "exec/dml_columns.h"
#include "exec/exec_registry.h"
#include "exec/explain_functions.h"
#include "exec/optimizer_entries.h"
#include "exec/plan_builder.h"
#include "exec/row_delete.h"
#include "exec/row_insert.h"
#include "exec/row_update.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/statement_roots.h"
#include "exec/table_instance.h"
#include "exec/trigger_context.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/names.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/parse_nodes.h"
#include "sql/parser.h"
#include "optimizer/expr_translate.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner_subquery.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "statements/authority.h"
#include "statements/dml_checks.h"
#include "statements/statement_execution.h"
#include "values/expr_node.h"
#include "values/table_access_services.h"
#include "values/node_vector.h"
#include "values/operator_resolution.h"
#include "values/string_values.h"
#include "values/value_buffer.h"
#include "values/type_codes.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"

namespace {

// ---- The connections' row-change state -------------------------------------------------------

class StmtDmlConnections final : public DmlConnectionServices {
 public:
  DmlConnectionState* state(Connection* connection) override {
    CatalogTxn txn;
    if (!cat_current_txn(&txn) || txn.txn == nullptr) {
      if (!err_pending()) service_unavailable("the transaction of a connection");
      return nullptr;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    std::unique_ptr<DmlConnectionState>& s = states_[connection];
    if (s == nullptr) s = std::make_unique<DmlConnectionState>();
    s->txn = txn.txn;
    return s.get();
  }
  void forget(Connection* connection) {
    std::lock_guard<std::mutex> hold(mutex_);
    states_.erase(connection);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Connection*, std::unique_ptr<DmlConnectionState>> states_;
};
StmtDmlConnections g_dml_connections;

// ---- Stored defaults ------------------------------------------------------------------------

// The nodes the default compiler made for the task's running statement, freed when the
// statement's rows are in (dml_free_default_nodes).
thread_local std::vector<ExprNode*> t_default_nodes;

void dml_free_default_nodes() {
  for (ExprNode* n : t_default_nodes) expr_free_with_value(n);
  t_default_nodes.clear();
}

// A column's stored default text (a constant expression, as CREATE TABLE printed it back)
// parsed as an expression, translated, evaluated and copied into a node of the statement's
// builder of the column's value type.
class StmtDefaultCompiler final : public DmlDefaultCompiler {
 public:
  ExprNode* compile_default(ExprBuilder* builder, const ColumnDef* column) override {
    const char* text = column->default_text;
    if (text == nullptr) return nullptr;
    TaskContext* task = thr_current_task();
    Connection* connection = task != nullptr ? task->connection : nullptr;
    StatementRecord* parsed = stmt_exec_parse(connection, text, uint32_t(std::strlen(text)), PARSE_MODE_EXPRESSION);
    if (parsed == nullptr) return nullptr;
    auto* expression = static_cast<ParseNode*>(parsed->detail);
    if (expression != nullptr && expression->kind == PN_EXPRESSION_BODY) {
      expression = reinterpret_cast<ExpressionBodyNode*>(expression)->head;
    }
    ExprNode* copy = nullptr;
    if (XlateScope* scope = xlate_scope_new(nullptr)) {
      {
        XlateContext translation(nullptr, scope);
        ExprNode* v = xlate_node(translation.builder(), expression);
        if (!err_pending() && (v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
        if (!err_pending()) {
          copy = builder->new_null(v->type.descriptor != nullptr ? v->type.descriptor->type_code() : 0);
          if (copy == nullptr) {
            err_raise(ERR_OUT_OF_MEMORY);
          } else {
            t_default_nodes.push_back(copy);
            copy->type = v->type;
            if ((v->flags & EXPR_NULL) == 0) {
              copy->type.descriptor->assign(copy, v);
              copy->flags &= ~EXPR_NULL;
            }
            copy->flags |= EXPR_EVALUATED | EXPR_CONSTANT;
          }
        }
      }
      xlate_scope_delete(scope);
    } else {
      err_raise(ERR_OUT_OF_MEMORY);
    }
    stmt_exec_free(parsed);
    return err_pending() ? nullptr : copy;
  }
};
StmtDefaultCompiler g_default_compiler;

TxnConnection* dml_current_txn() {
  CatalogTxn txn;
  if (!cat_current_txn(&txn) || txn.txn == nullptr) {
    if (!err_pending()) service_unavailable("the transaction of a connection");
    return nullptr;
  }
  return txn.txn;
}

uint32_t dml_result() { return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS); }

// The count goes to the connection; a count of 0 without an error records 474 when nothing
// (error or warning) is recorded yet.
void dml_report_count(Connection* connection, int64_t count, int64_t* rows) {
  if (rows != nullptr) *rows = count;
  if (err_pending()) return;
  const int32_t reported = count > INT32_MAX ? INT32_MAX : int32_t(count);
  cur_client_services()->set_row_counts(connection, reported, reported);
  if (count == 0) err_raise_if_clear(DML_WARNING_NOTHING_CHANGED);
}

// A statement's plan: prepared, optimised and opened. Null with the error recorded.
// `update_values`: the SET list of an UPDATE whose search this is: its sub-queries are
// planned with the search (the planner is chosen with them in view), and `optimizer` is set
// to the statement's optimizer, which the plan keeps (the SET values' translation reads the
// sub-queries' answers from it).
StatementContext* dml_prepare(Connection* connection, StatementRecord* statement, ListCell* update_values = nullptr,
                              QueryOptimizer** optimizer = nullptr) {
  StatementContext* context = nullptr;
  // A searched change's own search (its optimizer asked for) may take the direct path.
  if (update_values != nullptr) context = opt_prepare_update(nullptr, statement, update_values, optimizer);
  else if (statement->kind == STMT_DELETE && optimizer != nullptr)
    context = opt_prepare_delete(nullptr, statement, optimizer);
  else context = opt_prepare_statement(nullptr, statement);
  if (context == nullptr) {
    if (!err_pending()) err_raise(ERR_FATAL);
    return nullptr;
  }
  if (context->connection == nullptr) context->connection = connection;
  if (sctx_optimize(context) == 0 || err_pending() || context->cursor == nullptr) {
    if (!err_pending()) service_unavailable("a data change without a plan");
    sctx_close_cursor(context);
    opt_destroy_statement(context);
    return nullptr;
  }
  return context;
}

void dml_finish(StatementContext* context) {
  // A pending error survives the plan's close.
  const bool pending = err_pending();
  ErrorState saved;
  if (pending) {
    err_save_state(&saved);
    err_clear();
  }
  sctx_close_cursor(context);
  opt_destroy_statement(context);
  if (pending) {
    err_restore_state(&saved);
    err_free_saved(&saved);
  }
}

uint64_t dml_row_limit(Connection* connection) {
  // The row limit is a query setting of the client's cursors; data changes take none.
  (void)connection;
  return 0;
}

// The rows an INSERT ... SELECT reads at most (dml_row_limit; 0 is none).
size_t dml_row_limit_of(Connection* connection) {
  const uint64_t limit = dml_row_limit(connection);
  return limit == 0 || limit > SIZE_MAX ? SIZE_MAX : size_t(limit);
}

// ---- The plan cache the connection layer installs ----------------------------------------------

std::atomic<DmlPlanCacheServices*> g_plan_cache{nullptr};
std::atomic<DmlConnectionSettings*> g_connection_settings{nullptr};

// The table a change names: the named owner's, else the connection's effective user's
// (referenced: the caller releases it). Null with the error recorded.
TableDef* dml_find_target(Connection* connection, const TableRefNode* ref) {
  if (ref == nullptr || ref->table == nullptr) {
    err_raise(ERR_SYNTAX);
    return nullptr;
  }
  uint32_t owner_id = conn_user_id(connection);
  if (ref->owner != nullptr && ref->owner[0] != '\0') {
    const int64_t id = auth_user_id_by_name(ref->owner);
    if (id < 0) {
      if (!err_pending()) err_raise1(ERR_TABLE_NOT_FOUND, ref->table);
      return nullptr;
    }
    owner_id = uint32_t(id);
  }
  const uint32_t owners[] = {owner_id, NAMECACHE_NONE};
  uint32_t status = 0;
  TableDef* t = cat_find_table_by_name(owners, ref->table, &status);
  if (t == nullptr && !err_pending()) {
    if (cat_lookup_lock_refused(status)) err_raise_for_named(status, ref->table);
    else err_raise1(ERR_TABLE_NOT_FOUND, ref->table);
  }
  return t;
}

// The table reference of a change's kind-59 target item.
const TableRefNode* dml_target_ref(const ParseNode* target) {
  if (target == nullptr) return nullptr;
  if (target->kind == PN_TABLE_REF) return reinterpret_cast<const TableRefNode*>(target);
  if (target->kind == PN_FROM_ITEM) return reinterpret_cast<const FromItemNode*>(target)->table;
  return nullptr;
}

// The instance the plan's root names as the change's target (the scan of the target's own
// reference), or null when the root names none or several.
TableInstance* dml_planned_target_instance(StatementContext* context) {
  const auto* plan = context != nullptr ? dynamic_cast<const StatementPlan*>(context->cursor) : nullptr;
  TableInstance* found = nullptr;
  for (const ChangeTarget* t = plan != nullptr ? plan->change_targets() : nullptr; t != nullptr; t = t->next) {
    if (t->instance == nullptr) continue;
    if (found != nullptr && found != t->instance) return nullptr;
    found = t->instance;
  }
  return found;
}

// Marks the instance of the plan that a searched DELETE removes rows from: the plan's one
// instance; else the instance the plan's root names as the target (the same table may stand
// in the FROM list again under another correlation name, and its rows are not the ones
// changed); else the first instance of the target table.
bool dml_mark_delete_target(StatementContext* context, const StatementRecord* statement) {
  TableInstance* first = sctx_first_table_instance(context);
  if (first == nullptr) {
    err_raise(ERR_NO_ROW_IDENTIFIER);
    return false;
  }
  if (first->next == nullptr) {
    first->flags |= TINST_VALUES_ASSIGNED;
    return true;
  }
  if (TableInstance* planned = dml_planned_target_instance(context)) {
    for (TableInstance* i = first; i != nullptr; i = i->next) {
      if (i != planned) continue;
      i->flags |= TINST_VALUES_ASSIGNED;
      return true;
    }
  }
  const auto* body = static_cast<const DeleteBodyNode*>(statement->detail);
  const TableRefNode* ref = body != nullptr ? dml_target_ref(body->target) : nullptr;
  for (TableInstance* i = first; i != nullptr && ref != nullptr; i = i->next) {
    const char* name = i->table != nullptr ? i->table->name_text() : nullptr;
    if (name != nullptr && ref->table != nullptr && strcasecmp(name, ref->table) == 0) {
      i->flags |= TINST_VALUES_ASSIGNED;
      return true;
    }
  }
  err_raise(ERR_NO_ROW_IDENTIFIER);
  return false;
}

// An assigned slot as the drivers must read it: never a default the default pass made,
// whatever builder mark a conversion node carries; and a conversion to the column's type
// that cannot be made is an error (390), not a NULL stored in the value's place.
void dml_settle_assignment(ExprNode* slot, ExprNode* value) {
  slot->flags &= ~EXPR_BUILDER_MARK;
  // Every step of the conversion chain down to the value reports.
  for (ExprNode* n = slot; n != nullptr && n != value; n = n->operand_count > 0 ? n->operands[0].operand : nullptr) {
    n->flags &= ~EXPR_IMPLICIT_CONVERSION;
  }
}

// Whether storing a value in a column of a declared length would cut bytes other than
// blanks off it. A data change that would lose part of a value is refused with 240 (right
// truncation), whatever the connection's truncation setting says of conversions in
// expressions: a stored row keeps what the statement gave or the statement fails.
bool dml_string_cut(const ColumnDef* column, const ExprNode* value) {
  if ((value->flags & EXPR_NULL) != 0 || value->type.descriptor == nullptr || column->type.descriptor == nullptr) {
    return false;
  }
  switch (column->type.descriptor->type_code()) {
    case TYPE_VARCHAR: case TYPE_FIXCHAR: case TYPE_STRING: case TYPE_BINARY: case TYPE_BINARY_ALT: break;
    default: return false;
  }
  switch (value->type.descriptor->type_code()) {
    case TYPE_VARCHAR: case TYPE_FIXCHAR: case TYPE_STRING: case TYPE_LONG_VARCHAR:
    case TYPE_BINARY: case TYPE_BINARY_ALT: case TYPE_LONG_BINARY: case TYPE_LONG_BINARY_ALT: break;
    default: return false;
  }
  const uint32_t declared = column->type.param;
  ValueBufferCore* buffer = val_buffer(value);
  if (declared == 0 || buffer == nullptr || buffer->length <= declared) return false;
  ValueBufferReader reader{};
  buffer->open_reader(&reader, declared);
  bool cut = false;
  uint8_t byte = 0;
  while (!cut && vstream_get_byte(&reader, &byte)) cut = byte != ' ';
  sbuf_close(&reader);
  return cut;
}

// A value converted to its column's type as a conversion the statement asks for (errors
// reported); the value itself when it has the type or is an untyped NULL. Null with the
// error recorded.
ExprNode* dml_requested_conversion(ExprBuilder* builder, const ColumnDef* column, ExprNode* value) {
  if (value->type.descriptor == nullptr || value->type.descriptor->type_code() == TYPE_NONE ||
      column->type.descriptor == nullptr ||
      (value->type.descriptor == column->type.descriptor && value->type.param == column->type.param)) {
    return value;
  }
  ExprNode* converted = builder->convert_to_typeref(value, &column->type, 0, false);
  if (converted == nullptr || converted == builder->error_result() || err_pending()) {
    if (!err_pending()) err_raise(ERR_CANNOT_CONVERT);
    return nullptr;
  }
  return converted;
}

// The translation of VALUES rows: every node is registered as it is, never shared with an
// equal one (the rows' constants are copied out at once; comparing each new constant with
// those before it would cost a compare per pair of values, under the database's collation).
// A scalar sub-query among the values runs as a query of its own before the row is made
// (the rows of one VALUES see the table as the statement found it): its value is a constant
// of the row.
struct DmlQueryRows;
class DmlValuesTranslation final : public XlateContext {
 public:
  DmlValuesTranslation(StatementContext* context, XlateScope* scope, const StatementRecord* statement,
                       DmlQueryRows* subquery_values)
      : XlateContext(context, scope), statement_(statement), subquery_values_(subquery_values) {}
  ExprNode* finish_node(ExprNode* node) override {
    if (node != nullptr && (node->flags & XLATE_NODE_REGISTERED) == 0) xlate_register_node(scope(), node);
    return node;
  }
  ExprNode* query_value(ParseNode* query) override;

 private:
  const StatementRecord* statement_;
  DmlQueryRows* subquery_values_;  // the sub-queries' values, freed with the VALUES rows' copies
};

// The translation of an UPDATE's SET values: column names are the target instance's columns
// (their nodes read the row the statement's cursor stands on); sub-queries are those the
// search's plan answers (optimizer/planner_subquery.h).
class DmlUpdateTranslation final : public XlateContext {
 public:
  DmlUpdateTranslation(StatementContext* context, XlateScope* scope, TableInstance* target, QueryOptimizer* optimizer)
      : XlateContext(context, scope), target_(target), optimizer_(optimizer) {}
  ExprNode* query_value(ParseNode* query) override { return planner_update_subquery_value(optimizer_, query); }
  PredicateNode* predicate_of(ParseNode* condition) override {
    return planner_update_subquery_predicate(optimizer_, condition);
  }
  ExprNode* column_qualified(NameNode* name) override { return column(name); }
  ExprNode* column_unqualified(NameNode* name) override { return column(name); }
  // A plan kept for later executions reads its markers from the search's parameter nodes
  // (one node per marker for the search and the SET values alike, bound before each run).
  ExprNode* parameter_by_number(int16_t number) override {
    if (optimizer_ != nullptr && optimizer_->statement_record != nullptr &&
        (optimizer_->statement_record->flags & STMT_FLAG_PARAMETER_NODES) != 0) {
      return optimizer_->parameter_by_number(number);
    }
    return XlateContext::parameter_by_number(number);
  }
  ExprNode* column_last_resort(NameNode* name) override {
    ExprNode* n = column(name);
    if (n == nullptr && !err_pending()) {
      err_raise2(ERR_COLUMN_NOT_FOUND, name->name != nullptr ? name->name : "", tinst_error_name(target_));
    }
    return n;
  }

 private:
  ExprNode* column(NameNode* name) {
    // A column of another table of the search (UPDATE t ... FROM u) reads u's current row;
    // it never falls back to a column of the target of the same name.
    if (ExprNode* other = planner_update_column_value(optimizer_, name)) return other;
    auto* ref = static_cast<const TableRefNode*>(name->bound_table);
    if (ref != nullptr && (name->name_flags & 0x4) == 0 && (ref->bound.marks & TREF_MARK_CHANGE_TARGET) == 0) {
      return nullptr;
    }
    ColumnDef* c = name->name != nullptr ? cat_table_column_by_name(target_->table, name->name) : nullptr;
    return c != nullptr ? dml_ensure_column_node(target_, c) : nullptr;
  }
  TableInstance* target_;
  QueryOptimizer* optimizer_;
};

// The column an assignment's target names (a name, or the bound name of a column).
ColumnDef* dml_assignment_column(TableDef* table, const ParseNode* target) {
  if (target == nullptr || target->kind != PN_NAME) return nullptr;
  const char* name = reinterpret_cast<const NameNode*>(target)->name;
  return name != nullptr ? cat_table_column_by_name(table, name) : nullptr;
}

// The assignment of one SET pair and the target's column it names; null with the error
// recorded (an assignment of another form, or a column the target lacks).
const OperatorNode* dml_set_pair_column(TableInstance* target, const ParseNode* pair, ColumnDef** column) {
  if (pair == nullptr || pair->kind != PN_ASSIGN_TARGET) {
    service_unavailable("an UPDATE assignment of this form");
    return nullptr;
  }
  const auto* assignment = reinterpret_cast<const OperatorNode*>(pair);
  *column = dml_assignment_column(target->table, assignment->operand[0]);
  if (*column == nullptr) {
    const ParseNode* t = assignment->operand[0];
    const char* name = t != nullptr && t->kind == PN_NAME ? reinterpret_cast<const NameNode*>(t)->name : "";
    err_raise2(ERR_COLUMN_NOT_FOUND, name != nullptr ? name : "", tinst_error_name(target));
    return nullptr;
  }
  return assignment;
}

// Whether `n` is one of the optimizer's parameter nodes.
bool dml_is_parameter_node(const QueryOptimizer* optimizer, const ExprNode* n) {
  for (uint32_t i = 0; optimizer != nullptr && i < optimizer->parameter_count; ++i) {
    if (optimizer->parameters[i] == n) return true;
  }
  return false;
}

// Whether an expression reads one of the optimizer's parameter nodes.
bool dml_reads_parameter(const QueryOptimizer* optimizer, const ExprNode* n, int depth = 0) {
  if (n == nullptr || optimizer == nullptr || optimizer->parameter_count == 0) return false;
  if (dml_is_parameter_node(optimizer, n)) return true;
  // Deeper than any SET value a client writes: counted as reading one (the plan is not kept).
  if (depth > 64) return true;
  for (uint32_t i = 0; i < n->operand_count; ++i) {
    if (dml_reads_parameter(optimizer, expr_pair(const_cast<ExprNode*>(n), i)->operand, depth + 1)) return true;
  }
  return false;
}

// Whether an expression reads markers (at least one) and constants only. *markers counts
// the markers met.
bool dml_reads_markers_only(const QueryOptimizer* optimizer, const ExprNode* n, int* markers, int depth = 0) {
  if (n == nullptr || depth > 64) return false;
  if (dml_is_parameter_node(optimizer, n)) {
    ++*markers;
    return true;
  }
  if ((n->flags & EXPR_CONSTANT) != 0) return true;
  if (n->operand_count == 0 || (n->flags & (EXPR_LEAF | EXPR_COLUMN_REF)) != 0) return false;
  for (uint32_t i = 0; i < n->operand_count; ++i) {
    if (!dml_reads_markers_only(optimizer, expr_pair(const_cast<ExprNode*>(n), i)->operand, markers, depth + 1)) {
      return false;
    }
  }
  return true;
}

bool dml_string_column(const ColumnDef* column) {
  if (column->type.descriptor == nullptr) return false;
  switch (column->type.descriptor->type_code()) {
    case TYPE_VARCHAR: case TYPE_FIXCHAR: case TYPE_STRING: case TYPE_BINARY: case TYPE_BINARY_ALT: return true;
    default: return false;
  }
}

}  // namespace

// What the SET values of an UPDATE whose plan holds parameter nodes need at each run: the
// values that are a marker's node are checked for a cut string once their value is bound
// (a constant is checked at translation); `foldable` is false when a string column takes an
// expression over a marker (that check would need the value the translation folds).
// `known` are the assigned values (after their conversion to the column's type) that read
// markers and constants only: a translation with the values would have folded them, with
// their errors (a conversion that cannot be made, an overflow) raised before any row, so each
// run evaluates them before its first row.
struct DmlSetRunChecks {
  std::vector<std::pair<ColumnDef*, ExprNode*>> cut;  // (column, the marker's node)
  std::vector<ExprNode*> known;
  bool foldable = true;
};

namespace {

// Translates and assigns an UPDATE's SET values to the target instance (in `scope`, which
// must live until the statement ends; `optimizer`, the search's, answers its sub-queries and,
// for a plan with parameter nodes, its markers). `statement` holds the SET list,
// `parameters` the run's values. False with the error recorded.
bool dml_assign_update_values(StatementContext* context, XlateScope* scope, TableInstance* target,
                              const StatementRecord* statement, const StatementRecord* parameters,
                              QueryOptimizer* optimizer, DmlSetRunChecks* run_checks) {
  const auto* body = static_cast<const UpdateBodyNode*>(statement->detail);
  DmlUpdateTranslation translation(context, scope, target, optimizer);
  translation.set_parameter_statement(parameters);
  const bool nodes = (parameters->flags & STMT_FLAG_PARAMETER_NODES) != 0;
  for (ListCell* cell = body->assignments; cell != nullptr; cell = cell->next) {
    ColumnDef* column = nullptr;
    const OperatorNode* assignment =
        dml_set_pair_column(target, static_cast<const ParseNode*>(cell->element), &column);
    if (assignment == nullptr) return false;
    ExprNode* value = xlate_node(translation.builder(), assignment->operand[1]);
    if (err_pending()) return false;
    // A value known now (a literal, a parameter) is checked once, here.
    if ((value->flags & (EXPR_EVALUATED | EXPR_CONSTANT)) == (EXPR_EVALUATED | EXPR_CONSTANT) &&
        dml_string_cut(column, value)) {
      err_raise(ERR_STRING_TRUNCATED);
      return false;
    }
    if (nodes && run_checks != nullptr) {
      if (dml_is_parameter_node(optimizer, value)) {
        if (dml_string_cut(column, value)) {
          err_raise(ERR_STRING_TRUNCATED);
          return false;
        }
        run_checks->cut.emplace_back(column, value);
      } else if (dml_string_column(column) && dml_reads_parameter(optimizer, value)) {
        run_checks->foldable = false;
      }
    }
    // The value becomes the column's type as a conversion the statement asks for: one that
    // cannot be made is error 390 (a folded implicit conversion would be a silent NULL).
    ExprNode* given = value;
    value = dml_requested_conversion(translation.builder(), column, value);
    if (value == nullptr || !tinst_assign_value(target, column, value)) return false;
    ExprNode* slot = tinst_assigned_value(target, column->position);
    if (slot != nullptr) dml_settle_assignment(slot, given);
    int markers = 0;
    if (nodes && run_checks != nullptr && slot != nullptr && dml_reads_markers_only(optimizer, slot, &markers) &&
        markers > 0) {
      run_checks->known.push_back(slot);
    }
  }
  return true;
}

}  // namespace

// A searched UPDATE's or DELETE's plan with what it was built with: the search (an UPDATE's
// is the search of a DELETE of its target), the target instance with the translated SET
// values assigned, their scope and the target's checks. A prepared statement keeps it
// between executions (stmt_execute_searched_kept); a direct statement's lives for its run.
struct DmlKeptChange {
  DmlKeptChange() = default;
  DmlKeptChange(const DmlKeptChange&) = delete;
  DmlKeptChange& operator=(const DmlKeptChange&) = delete;
  ~DmlKeptChange() {
    // The plan (and its instances) goes first: the checks and the SET values outlive them.
    if (context != nullptr) dml_finish(context);
    context = nullptr;
    if (scope != nullptr) xlate_scope_delete(scope);
    scope = nullptr;
  }

  DeleteBodyNode search{};
  StatementRecord searched{};  // the optimizer's statement: its markers read the run's values
  StatementContext* context = nullptr;
  QueryOptimizer* optimizer = nullptr;
  XlateScope* scope = nullptr;  // the SET values
  DmlCheckSet checks;
  DmlSetRunChecks set_checks;
  bool update = false;
};

namespace {

// Plans the search of a change into `k` and marks its target: false with the error
// recorded. With `nodes` the statement's markers become parameter nodes; a value folded in
// after all clears STMT_FLAG_PARAMETER_NODES on k->searched.
bool dml_plan_change(Connection* connection, StatementRecord* statement, bool update, bool nodes, DmlKeptChange* k) {
  k->update = update;
  k->searched = *statement;
  k->searched.next = nullptr;
  // An UPDATE's rows are the rows its search selects, planned as the search of a DELETE
  // of the same target (the same body, FROM list and conditions); its SET values are then
  // translated over the target instance's columns.
  if (update) {
    const auto* body = static_cast<const UpdateBodyNode*>(statement->detail);
    k->search.common = body->common;
    k->search.common.header.kind = PN_DELETE_BODY;
    k->search.body = body->body;
    k->search.target = body->target;
    k->search.from_list = body->from_list;
    k->search.count = -1;
    k->searched.kind = STMT_DELETE;
    k->searched.detail = &k->search;
  }
  if (nodes) k->searched.flags |= STMT_FLAG_PARAMETER_NODES;
  else k->searched.flags &= ~STMT_FLAG_PARAMETER_NODES;
  ListCell* update_values = update ? static_cast<const UpdateBodyNode*>(statement->detail)->assignments : nullptr;
  k->context = dml_prepare(connection, &k->searched, update_values, &k->optimizer);
  if (k->context == nullptr) return false;
  // A DELETE's optimizer belongs to its plan root once it is optimized.
  if (k->optimizer == nullptr) k->optimizer = plan_owned_optimizer(dynamic_cast<StatementPlan*>(k->context->cursor));
  return dml_mark_delete_target(k->context, &k->searched);
}

// The SET values and the target's checks of a change just planned. False with the error
// recorded.
bool dml_attach_change_values(StatementRecord* statement, DmlKeptChange* k) {
  if (!k->update) return true;
  TableInstance* target = dml_target_instance(k->context);
  k->scope = xlate_scope_new(k->context);
  if (k->scope == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  return target != nullptr && !err_pending() &&
         dml_assign_update_values(k->context, k->scope, target, statement, &k->searched, k->optimizer,
                                  &k->set_checks) &&
         dml_attach_checks(target, &k->checks);
}

// Whether the plan of `k` can run again with other values: its markers are parameter nodes
// (or it has none) that met no value of another type, and its SET values need no value
// folded in.
bool dml_change_reusable(const StatementRecord* statement, DmlKeptChange* k) {
  if (dynamic_cast<StatementPlan*>(k->context->cursor) == nullptr || k->optimizer == nullptr) return false;
  if (statement->parameters == nullptr) return true;
  return (k->searched.flags & STMT_FLAG_PARAMETER_NODES) != 0 && !opt_parameter_nodes_converted(k->optimizer) &&
         k->set_checks.foldable;
}

// Readies a kept change for a run with the statement's values: the last run's evaluations
// go, the values go into the parameter nodes (each checked as a constant would be), and the
// plan opens. False when the values do not suit the nodes (nothing recorded: the caller
// plans afresh) or with the error recorded.
bool dml_reactivate_change(StatementRecord* statement, DmlKeptChange* k) {
  auto* root = dynamic_cast<StatementPlan*>(k->context->cursor);
  if (root == nullptr || k->optimizer == nullptr ||
      !opt_parameter_values_fit(k->optimizer, statement->parameter_values, statement->parameter_value_count)) {
    return false;
  }
  k->searched.parameter_values = statement->parameter_values;
  k->searched.parameter_value_count = statement->parameter_value_count;
  if (root->close_cursor() == 0 || err_pending()) return false;
  xlate_reset_evaluated_nodes(k->optimizer->scope());
  if (k->scope != nullptr) xlate_reset_evaluated_nodes(k->scope);
  if (k->checks.scope != nullptr) xlate_reset_evaluated_nodes(k->checks.scope);
  if (!opt_bind_parameter_values(k->optimizer, statement->parameter_values, statement->parameter_value_count)) {
    return false;
  }
  for (const auto& [column, node] : k->set_checks.cut) {
    if (dml_string_cut(column, node)) {
      err_raise(ERR_STRING_TRUNCATED);
      return false;
    }
  }
  return root->open_cursor() != 0 && !err_pending();
}

// Searched UPDATE and DELETE. `kept` (may be null): a prepared statement's change kept from
// an earlier execution, validated by the caller (versions and table definitions), run again
// when the values suit it; on return it holds the change to keep (the run succeeded and the
// plan can run again), else null. `nodes`: a new plan is to hold the markers in parameter
// nodes. *reused: the kept change ran; *folded: a new plan asked for nodes folded a value.
uint32_t dml_run_searched(Connection* connection, StatementRecord* statement, bool update, int64_t* rows,
                          DmlKeptChange** kept = nullptr, bool nodes = false, bool* reused = nullptr,
                          bool* folded = nullptr) {
  if (rows != nullptr) *rows = 0;
  std::unique_ptr<DmlKeptChange> k(kept != nullptr ? *kept : nullptr);
  if (kept != nullptr) *kept = nullptr;
  TxnConnection* txn = dml_current_txn();
  if (txn == nullptr) return dml_result();
  DmlAtomicOperation op;
  stmt_begin_atomic(txn, &op);
  int64_t count = 0;
  bool fresh = k == nullptr;
  if (k != nullptr && !dml_reactivate_change(statement, k.get())) {
    // Values of other types than the plan's nodes, or a plan that does not open again: a
    // new plan (a value that does not convert stands as the statement's error).
    k.reset();
    fresh = !err_pending();
  }
  bool ok = !err_pending();
  bool folded_now = false;
  if (ok && fresh) {
    k = std::make_unique<DmlKeptChange>();
    ok = dml_plan_change(connection, statement, update, nodes, k.get());
    if (ok && nodes && k->optimizer != nullptr && opt_parameter_nodes_converted(k->optimizer)) {
      // A value met something of another type: as a node it would not be compared as the
      // constant it is. Planned again with the values folded in; that plan serves this run.
      k = std::make_unique<DmlKeptChange>();
      folded_now = true;
      ok = dml_plan_change(connection, statement, update, false, k.get());
    }
  }
  if (ok) {
    TableInstance* target = dml_target_instance(k->context);
    ok = stmt_lock_table_for_change(target != nullptr ? target->table : nullptr) == ERR_SUCCESS;
  }
  if (ok && fresh) ok = dml_attach_change_values(statement, k.get());
  // SET values known before the first row are evaluated now, as folded constants would have
  // been at translation: their errors fail the statement whether or not a row qualifies.
  for (size_t i = 0; ok && k != nullptr && i < k->set_checks.known.size(); ++i) {
    expr_evaluate(k->set_checks.known[i]);
    ok = !err_pending();
  }
  if (ok && !err_pending()) {
    const uint64_t limit = dml_row_limit(connection);
    count = update ? int64_t(dml_update_all_rows(k->context, limit)) : int64_t(dml_delete_all_rows(k->context, limit));
    if (!err_pending()) cur_record_last_plan(connection, k->context);
  }
  if (reused != nullptr) *reused = k != nullptr && !fresh;
  if (folded != nullptr) {
    *folded = folded_now || (fresh && nodes && k != nullptr && (k->searched.flags & STMT_FLAG_PARAMETER_NODES) == 0);
  }
  // Only a change that ran cleanly is kept, its cursor closed (its table holds go with it).
  if (kept != nullptr && k != nullptr && !err_pending() && dml_change_reusable(statement, k.get())) {
    auto* root = static_cast<StatementPlan*>(k->context->cursor);
    if (root->close_cursor() != 0 && !err_pending()) {
      // The run's values are the caller's: the next run names its own.
      k->searched.parameter_values = nullptr;
      k->searched.parameter_value_count = 0;
      *kept = k.release();
    }
  }
  k.reset();
  if (txn_end_atomic_insert(&op) != 0) count = 0;
  dml_report_count(connection, count, rows);
  return dml_result();
}

// The target columns of an INSERT in the order its values come: the named ones, else every
// column in column-number order. Empty with the error recorded.
std::vector<ColumnDef*> dml_insert_columns(TableDef* table, const InsertBodyNode* body) {
  std::vector<ColumnDef*> out;
  if (body->columns == nullptr) {
    for (ColumnDef* c = table->columns; c != nullptr; c = c->next) out.push_back(c);
    std::stable_sort(out.begin(), out.end(),
                     [](const ColumnDef* a, const ColumnDef* b) { return a->column_number < b->column_number; });
    return out;
  }
  for (ListCell* cell = body->columns; cell != nullptr; cell = cell->next) {
    const auto* n = static_cast<const NameNode*>(cell->element);
    const char* name = n != nullptr && n->header.kind == PN_NAME ? n->name : nullptr;
    ColumnDef* column = name != nullptr ? cat_table_column_by_name(table, name) : nullptr;
    if (column == nullptr) {
      err_raise2(ERR_COLUMN_NOT_FOUND, name != nullptr ? name : "", table->name_text());
      out.clear();
      return out;
    }
    out.push_back(column);
  }
  return out;
}

// The rows an INSERT ... SELECT inserts, read in full before the first insert (so that a
// query over the target table does not see the rows the statement adds): per row a value
// copy of each result column. The copies are freed with the set.
struct DmlQueryRows {
  DmlQueryRows() = default;
  DmlQueryRows(const DmlQueryRows&) = delete;
  DmlQueryRows& operator=(const DmlQueryRows&) = delete;
  ~DmlQueryRows() {
    for (ExprNode* n : nodes) expr_free_with_value(n);
  }
  std::vector<ExprNode*> nodes;  // rows one after another, `width` values each
  uint32_t width = 0;
};

// Appends a detached copy of an expression's value (evaluated first) to the set: a node of
// the value's own type, assigned from it, marked evaluated and constant. The copy carries
// none of the source node's marks (a translated literal's builder mark would read as a
// default's). False with the error recorded.
bool dml_copy_value(ExprNode* e, DmlQueryRows* out) {
  if (e == nullptr) {
    if (!err_pending()) err_raise(ERR_FATAL);
    return false;
  }
  if ((e->flags & EXPR_EVALUATED) == 0) expr_evaluate(e);
  if (err_pending()) return false;
  ExprNode* copy = g_default_expr_builder.new_null(e->type.descriptor != nullptr ? e->type.descriptor->type_code() : 0);
  if (copy == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  out->nodes.push_back(copy);
  copy->type = e->type;
  if ((e->flags & EXPR_NULL) == 0) {
    copy->type.descriptor->assign(copy, e);
    if (err_pending()) return false;
    copy->flags &= ~EXPR_NULL;
  }
  copy->flags |= EXPR_EVALUATED | EXPR_CONSTANT;
  return true;
}

bool dml_read_query_rows(StatementPlan* plan, DmlQueryRows* out, size_t row_limit = SIZE_MAX) {
  for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next) ++out->width;
  for (size_t read = 0; read < row_limit; ++read) {
    int32_t not_moved = 0;
    const int r = plan->move_relative(1, &not_moved);
    if (r == CURSOR_NO_ROW) return !err_pending();
    if (r != CURSOR_ROW && r != CURSOR_ROW_UPDATED) {
      if (!err_pending()) err_raise(ERR_FATAL);
      return false;
    }
    for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next) {
      if (c->expression != nullptr && (c->expression->flags & EXPR_EVALUATED) == 0) expr_evaluate(c->expression);
      if (!dml_copy_value(c->expression, out)) return false;
    }
    plan->recycle_row_nodes();
  }
  return true;  // the limit reached: the caller asked for no more
}

ExprNode* DmlValuesTranslation::query_value(ParseNode* query) {
  StatementRecord sub = *statement_;
  sub.kind = STMT_SELECT;
  sub.detail = query;
  StatementContext* context = dml_prepare(static_cast<StatementContext*>(statement())->connection, &sub);
  if (context == nullptr) return nullptr;
  auto* plan = dynamic_cast<StatementPlan*>(context->cursor);
  DmlQueryRows rows;
  // Two rows are enough to know that the value is not one.
  const bool read = plan != nullptr && dml_read_query_rows(plan, &rows, 2);
  ExprNode* value = nullptr;
  if (read && rows.width != 1) {
    err_raise(ERR_SUBQUERY_WIDTH);
  } else if (read && rows.nodes.size() > 1) {
    err_raise(ERR_SUBQUERY_MANY_ROWS);
  } else if (read && rows.nodes.size() == 1) {
    value = rows.nodes[0];
    rows.nodes.clear();
  } else if (read) {
    // No row: a NULL of the select item's type.
    const ResultColumn* c = plan->result_columns();
    const TypeRef* type = c != nullptr && c->expression != nullptr ? &c->expression->type : nullptr;
    value = g_default_expr_builder.new_null(type != nullptr && type->descriptor != nullptr ? type->descriptor->type_code() : 0);
    if (value == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
    } else {
      if (type != nullptr) value->type = *type;
      value->flags |= EXPR_NULL | EXPR_EVALUATED | EXPR_CONSTANT;
    }
  } else if (plan == nullptr && !err_pending()) {
    service_unavailable("a sub-query without a plan");
  }
  dml_finish(context);
  if (value != nullptr) subquery_values_->nodes.push_back(value);
  return err_pending() ? nullptr : value;
}

// Inserts rows (`width` values each, in the order of the target columns) into a target
// instance of `table`: per row the values are assigned to the target columns, the defaults
// of the rest are filled in, and the row goes through the insert driver with the
// statement's trigger context. The rows inserted; on a failure the error is pending (the
// caller's atomic operation takes the rows back).
// Where the rows of an INSERT come from, one row of values (one per target column) at a
// time. A row's values stay valid until the next call: the insert driver's conversions made
// over them are freed (tinst_clear_assigned) before the next row is asked for.
class DmlRowFeed {
 public:
  virtual ~DmlRowFeed() = default;
  // The next row, or null at the end (with an error pending: the row could not be made).
  virtual ExprNode* const* next_row() = 0;
};

// Rows already made, one after another.
class DmlArrayFeed final : public DmlRowFeed {
 public:
  DmlArrayFeed(ExprNode* const* values, size_t width, size_t rows) : values_(values), width_(width), rows_(rows) {}
  ExprNode* const* next_row() override { return row_ < rows_ ? values_ + row_++ * width_ : nullptr; }

 private:
  ExprNode* const* values_;
  size_t width_;
  size_t rows_;
  size_t row_ = 0;
};

int64_t dml_insert_value_rows(StatementContext* context, TableDef* table, const std::vector<ColumnDef*>& columns,
                              DmlRowFeed* feed, uint32_t on_existing = 0) {
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr) return 0;
  DmlCheckSet checks;  // outlives the instance
  TableInstance* inst = sctx_open_table_instance(context, table);
  if (inst == nullptr) return 0;
  inst->flags |= TINST_VALUES_ASSIGNED;
  dml_attach_transaction(inst, conn);
  if (stmt_lock_table_for_change(table) != ERR_SUCCESS || !dml_attach_checks(inst, &checks)) {
    tinst_destroy(inst);
    return 0;
  }
  ExprBuilder* builder = context->expr_builder != nullptr ? context->expr_builder : &g_default_expr_builder;
  TriggerContext triggers;
  int64_t count = 0;
  if (trg_begin(&triggers, inst, TRG_BASE_INSERT)) {
    int64_t value = conn->generated;
    for (;;) {
      tinst_clear_assigned(inst);  // the last row's values, and the conversions made for them
      ExprNode* const* v = feed->next_row();
      if (v == nullptr || err_pending()) break;
      for (size_t i = 0; i < columns.size() && !err_pending(); ++i) {
        if ((v[i]->flags & EXPR_EVALUATED) == 0) expr_evaluate(v[i]);
        if (!err_pending() && dml_string_cut(columns[i], v[i])) err_raise(ERR_STRING_TRUNCATED);
        // The value becomes the column's type as a conversion the statement asks for: one
        // that cannot be made is error 390 (an implicit one, folded over a constant, would
        // be a silent NULL).
        ExprNode* value = err_pending() ? nullptr : dml_requested_conversion(builder, columns[i], v[i]);
        // The default builder's nodes are nobody's: the instance frees them with the row.
        if (value != nullptr && value != v[i] && builder == &g_default_expr_builder) {
          tinst_keep_conversion_chain(inst, value, v[i]);
        }
        if (value != nullptr && tinst_assign_value(inst, columns[i], value)) {
          // The slot holds the statement's value (or its conversion): never a default the
          // default pass made, whatever mark the conversion's builder left on it.
          if (ExprNode* slot = tinst_assigned_value(inst, columns[i]->position)) dml_settle_assignment(slot, v[i]);
        }
      }
      if (err_pending()) break;
      conn->generated = 0;
      DmlExistingRow existing;
      existing.mode = on_existing == INSERT_ON_EXISTING_UPDATE ? DML_EXISTING_UPDATE : DML_EXISTING_SKIP;
      const bool existing_mode = on_existing == INSERT_ON_EXISTING_UPDATE || on_existing == INSERT_ON_EXISTING_SKIP;
      // A table without defaults has nothing to fill (the pass would only look the
      // connection's state up again, once per row, to reset `generated` as done above).
      if (!existing_mode && table->has_flag(TDEF_HAS_DEFAULT)) {
        dml_fill_defaults(context, count == 0 ? DML_FIRST_ROW_PASS : DML_ROW_PASS, inst);
      }
      if (err_pending()) break;
      dml_insert_prepared_row(table, context, &triggers, inst, true, &value, existing_mode ? inst : nullptr,
                              existing_mode ? &existing : nullptr);
      if (err_pending()) break;
      if (existing.outcome != DML_ROW_SKIPPED) ++count;
    }
    if (!err_pending() && (triggers.flags & TRG_AFTER_STATEMENT) != 0) {
      conn->rows_affected = count;
      trg_fire(&triggers, TRG_BASE_INSERT + 3);
    }
    if (!err_pending()) conn->last_inserted = value;
  }
  trg_end(&triggers);
  tinst_destroy(inst);
  dml_free_default_nodes();
  return err_pending() ? 0 : count;
}

// Translates the rows of an INSERT's VALUES with the statement's current parameter values
// (constants of the run, as a literal would be) and copies every value out: the copies
// outlive the translation, which is freed here. False with the error recorded.
bool dml_translate_values(StatementContext* context, const StatementRecord* statement, const InsertBodyNode* body,
                          size_t width, DmlQueryRows* rows) {
  std::unique_ptr<XlateScope, void (*)(XlateScope*)> scope(xlate_scope_new(context), xlate_scope_delete);
  if (scope == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  DmlQueryRows subquery_values;
  DmlValuesTranslation translation(context, scope.get(), statement, &subquery_values);
  translation.set_parameter_statement(statement);
  rows->width = uint32_t(width);
  size_t row_count = 0;
  for (ListCell* row = nullptr;; row = row == nullptr ? body->further_rows : row->next) {
    if (row_count > 0 && row == nullptr) break;
    const ListCell* values = row == nullptr ? body->values : static_cast<const ListCell*>(row->element);
    const size_t before = rows->nodes.size();
    for (const ListCell* cell = values; cell != nullptr; cell = cell->next) {
      ExprNode* v = xlate_node(translation.builder(), static_cast<ParseNode*>(cell->element));
      if (err_pending() || !dml_copy_value(v, rows)) return false;
    }
    if (rows->nodes.size() - before != width) {
      err_raise(ERR_INSERT_VALUE_COUNT);
      return false;
    }
    ++row_count;
  }
  return true;
}

// The rows of an INSERT ... VALUES: every row of its VALUES for the statement's own
// parameter values, then again for each further row of parameter values the request
// carries (ins_next_parameter_row: the connection's result consumer hands them out; the
// statement's markers take each row's values in turn). The target instance, its checks and
// triggers and the table lock are made once for all rows; one row of parameter values is
// translated and checked in full before its first row goes in. A VALUES of bare markers
// takes each further row's values as they are (marker_row), without translating or copying
// them. The statement's own values are put back at the end.
class DmlValuesFeed final : public DmlRowFeed {
 public:
  DmlValuesFeed(StatementContext* context, const StatementRecord* statement, const InsertBodyNode* body, size_t width)
      : context_(context),
        statement_(const_cast<StatementRecord*>(statement)),
        body_(body),
        width_(width),
        saved_values_(statement->parameter_values),
        saved_count_(statement->parameter_value_count) {}
  DmlValuesFeed(const DmlValuesFeed&) = delete;
  DmlValuesFeed& operator=(const DmlValuesFeed&) = delete;
  ~DmlValuesFeed() override {
    statement_->parameter_values = saved_values_;
    statement_->parameter_value_count = saved_count_;
  }
  ExprNode* const* next_row() override {
    if (rows_ != nullptr && next_ * width_ < rows_->nodes.size()) return rows_->nodes.data() + width_ * next_++;
    const bool further = started_;  // past the statement's own values
    if (further && !ins_next_parameter_row()) return nullptr;
    started_ = true;
    if (further) {
      if (ExprNode* const* row = marker_row()) return row;
    }
    // The last row's copies go only now: the driver's conversions over them are gone.
    rows_ = std::make_unique<DmlQueryRows>();
    next_ = 0;
    if (!dml_translate_values(context_, statement_, body_, width_, rows_.get()) || rows_->nodes.empty()) {
      return nullptr;
    }
    return rows_->nodes.data() + width_ * next_++;
  }

 private:
  // The next row of parameter values of the request, made the statement's values; false
  // when there is none (or the statement has no markers: one run only).
  bool ins_next_parameter_row() {
    if (statement_->parameters == nullptr || saved_values_ == nullptr) return false;
    ExprNode* const* values = nullptr;
    uint32_t count = 0;
    if (cur_client_services()->next_parameter_row(context_->connection, &values, &count) == 0) return false;
    // A row without values leaves every marker missing (372), as a run without values does.
    static ExprNode* const kNone[1] = {nullptr};
    statement_->parameter_values = values != nullptr ? values : kNone;
    statement_->parameter_value_count = values != nullptr ? count : 0;
    return true;
  }

  // A VALUES of one row whose every value is a bare marker (`values (?, ?, ?)`, the form of
  // a bulk insert): the marker's number and the type the binder gave it, per value; empty
  // for any other VALUES.
  struct MarkerValue {
    int16_t number;
    int code;
  };
  void find_markers() {
    markers_checked_ = true;
    if (body_->further_rows != nullptr) return;
    std::vector<MarkerValue> found;
    for (const ListCell* cell = body_->values; cell != nullptr; cell = cell->next) {
      const auto* n = static_cast<const ParseNode*>(cell->element);
      for (int guard = 0; n != nullptr && n->kind == PN_PAREN && guard < 10000; ++guard) {
        n = reinterpret_cast<const OperatorNode*>(n)->operand[0];
      }
      if (n == nullptr || n->kind != PN_PARAMETER) return;
      found.push_back({reinterpret_cast<const ParameterNode*>(n)->number, int(n->type_word & 0x3FFF)});
    }
    if (found.size() != width_) return;
    markers_ = std::move(found);
    marker_row_.assign(width_, nullptr);
  }

  // A further row of parameter values of a marker-only VALUES, as the row itself: the
  // request's value nodes are the row's values (they stay until two more rows are handed
  // out, past the driver's use of this one). Translating the marker would give a constant
  // copy of the same value of the same type; a value that translation would change (a NULL
  // without a type, a value of another type than the marker's, a missing one) sends the row
  // the long way, which converts it or reports it. Null for the long way.
  ExprNode* const* marker_row() {
    if (!markers_checked_) find_markers();
    if (markers_.empty()) return nullptr;
    for (size_t i = 0; i < width_; ++i) {
      const MarkerValue& m = markers_[i];
      if (m.number < 0 || uint32_t(m.number) >= statement_->parameter_value_count) return nullptr;
      ExprNode* v = statement_->parameter_values[m.number];
      if (v == nullptr || v->type.descriptor == nullptr || (v->flags & EXPR_EVALUATED) == 0 ||
          v->routine == expr_eval_untyped_param || (m.code != 0 && op_type_code(v) != m.code)) {
        return nullptr;
      }
      marker_row_[i] = v;
    }
    rows_.reset();  // the last row's copies: the driver's conversions over them are gone
    // A value used as the row's own still marks the plan as tied to this run, as
    // translating it does.
    statement_->flags &= ~STMT_FLAG_PARAMETER_NODES;
    return marker_row_.data();
  }

  StatementContext* context_;
  StatementRecord* statement_;
  const InsertBodyNode* body_;
  size_t width_;
  ExprNode* const* saved_values_;
  uint32_t saved_count_;
  std::unique_ptr<DmlQueryRows> rows_;
  size_t next_ = 0;
  bool started_ = false;
  bool markers_checked_ = false;
  std::vector<MarkerValue> markers_;
  std::vector<ExprNode*> marker_row_;
};

// The rows of an INSERT ... VALUES (DmlValuesFeed: for the statement's own parameter values,
// then for each further row of them the request carries). The rows of one set of values are translated and evaluated
// before the first of them is inserted, so that a row that cannot be made fails the
// statement before anything of that set is written (the atomic operation takes back the
// rest).
int64_t dml_insert_values(StatementContext* context, TableDef* table, const StatementRecord* statement) {
  const auto* body = static_cast<const InsertBodyNode*>(statement->detail);
  const std::vector<ColumnDef*> columns = dml_insert_columns(table, body);
  if (columns.empty()) return 0;
  DmlValuesFeed feed(context, statement, body, columns.size());
  return dml_insert_value_rows(context, table, columns, &feed, body->options & INSERT_ON_EXISTING_MASK);
}

// INSERT ... SELECT: the rows the plan of the statement's query delivers (the context's, open)
// are read in full, then inserted into the target. The rows inserted; on a failure the error
// is pending (the caller's atomic operation takes the rows back).
int64_t dml_insert_from_query(StatementContext* context, TableDef* table, const StatementRecord* statement) {
  const auto* body = static_cast<const InsertBodyNode*>(statement->detail);
  const std::vector<ColumnDef*> columns = dml_insert_columns(table, body);
  if (columns.empty()) return 0;
  auto* plan = dynamic_cast<StatementPlan*>(context->cursor);
  if (plan == nullptr) {
    service_unavailable("an insert without a plan");
    return 0;
  }
  DmlQueryRows rows;
  if (!dml_read_query_rows(plan, &rows, dml_row_limit_of(context->connection))) return 0;
  if (rows.width != columns.size()) {
    err_raise(ERR_INSERT_VALUE_COUNT);
    return 0;
  }
  const size_t n = rows.width == 0 ? 0 : rows.nodes.size() / rows.width;
  DmlArrayFeed feed(rows.nodes.data(), rows.width, n);
  return dml_insert_value_rows(context, table, columns, &feed, body->options & INSERT_ON_EXISTING_MASK);
}

// The plan of an INSERT's query, built now. A plan asked to hold the markers in parameter
// nodes (STMT_FLAG_PARAMETER_NODES on `query`) whose values met something of another type
// is built again with the values folded in (as a node the value would not be compared as
// the constant it is): that plan serves this run only (the flag is cleared).
StatementContext* dml_prepare_query(Connection* connection, StatementRecord* query) {
  StatementContext* context = dml_prepare(connection, query);
  if (context == nullptr || (query->flags & STMT_FLAG_PARAMETER_NODES) == 0) return context;
  QueryOptimizer* optimizer = plan_owned_optimizer(dynamic_cast<StatementPlan*>(context->cursor));
  if (optimizer == nullptr || !opt_parameter_nodes_converted(optimizer)) return context;
  dml_finish(context);
  query->flags &= ~STMT_FLAG_PARAMETER_NODES;
  return dml_prepare(connection, query);
}

}  // namespace

// ---- The plan cache ------------------------------------------------------------------------

// Without the connection layer nothing is kept.
StatementContext* DmlPlanCacheServices::lookup(Connection*, StatementRecord*, StatementRecord*) { return nullptr; }
void DmlPlanCacheServices::store(Connection*, StatementRecord*, StatementRecord*, StatementContext* plan) {
  if (plan != nullptr) dml_finish(plan);
}

namespace {
DmlPlanCacheServices g_no_plan_cache;
}  // namespace

void stmt_set_plan_cache_services(DmlPlanCacheServices* services) {
  g_plan_cache.store(services, std::memory_order_release);
}
DmlPlanCacheServices* stmt_plan_cache_services() {
  DmlPlanCacheServices* s = g_plan_cache.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_no_plan_cache;
}

// ---- The connection's settings --------------------------------------------------------------

bool DmlConnectionSettings::record_last_plan(Connection*) { return false; }
void DmlConnectionSettings::set_last_plan(Connection*, const char*, uint32_t) {}
bool DmlConnectionSettings::tolerate_undone_change(Connection*) { return false; }

namespace {
DmlConnectionSettings g_default_settings;
}  // namespace

void stmt_set_connection_settings(DmlConnectionSettings* settings) {
  g_connection_settings.store(settings, std::memory_order_release);
}
DmlConnectionSettings* stmt_connection_settings() {
  DmlConnectionSettings* s = g_connection_settings.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_default_settings;
}

void cur_record_last_plan(Connection* connection, StatementContext* context) {
  DmlConnectionSettings* settings = stmt_connection_settings();
  if (context == nullptr || !settings->record_last_plan(connection)) return;
  // The text is written apart from the statement's outcome: a failure to write it leaves
  // the last plan as it was and records nothing.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  ValueBuffer* text = vbuf_new(nullptr, 256);
  if (text != nullptr) {
    explain_format(context, EXPLAIN_SHORT, &text);
    if (!err_pending()) {
      std::string copy(text->length, '\0');
      copy.resize(text->length == 0 ? 0 : text->copy_out(copy.data(), text->length));
      settings->set_last_plan(connection, copy.c_str(), uint32_t(copy.size()));
    }
    vbuf_release(text);
  }
  err_clear();
  err_restore_state(&saved);
  err_free_saved(&saved);
}

// ---- The atomic operation --------------------------------------------------------------------

void stmt_begin_atomic(TxnConnection* txn, DmlAtomicOperation* op) {
  op->txn = txn;
  op->saved_start = txn->atomic_op_start;
  const UndoPosition p = txn->undo != nullptr ? txn->undo->position() : UndoPosition{};
  op->records = p.records;
  op->savepoint = p.savepoint;
  txn->atomic_op_start = int64_t((uint64_t(uint32_t(p.savepoint)) << 32) | p.records);
}

int txn_end_atomic_insert(DmlAtomicOperation* op) {
  TxnConnection* txn = op->txn;
  if (txn == nullptr) return 0;
  txn->atomic_op_start = op->saved_start;
  if (!err_pending()) return 0;
  // The undo runs clean; the statement's error is what the caller reports. A cancelled
  // statement is undone the same, logged, way (README: the undo of a failed INSERT).
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  txn_rollback_to_savepoint(txn, op->records, op->savepoint);
  err_restore_state(&saved);
  err_free_saved(&saved);
  return 1;
}

// ---- The executors ---------------------------------------------------------------------------

uint32_t stmt_execute_update(Connection* connection, StatementRecord* statement, int64_t* rows) {
  return dml_run_searched(connection, statement, true, rows);
}

uint32_t stmt_execute_delete(Connection* connection, StatementRecord* statement, int64_t* rows) {
  return dml_run_searched(connection, statement, false, rows);
}

uint32_t stmt_execute_searched_kept(Connection* connection, StatementRecord* statement, bool update,
                                    DmlKeptChange** kept, bool nodes, bool* reused, bool* folded) {
  bool r = false;
  bool f = false;
  const uint32_t result = dml_run_searched(connection, statement, update, nullptr, kept, nodes, &r, &f);
  if (reused != nullptr) *reused = r;
  if (folded != nullptr) *folded = f;
  return result;
}

StatementContext* stmt_kept_change_context(const DmlKeptChange* kept) {
  return kept != nullptr ? kept->context : nullptr;
}

void stmt_free_kept_change(DmlKeptChange* kept) {
  if (kept == nullptr) return;
  // A pending error survives the plan's close (dml_finish).
  delete kept;
}

uint32_t stmt_execute_insert(Connection* connection, StatementRecord* statement, int64_t* rows) {
  if (rows != nullptr) *rows = 0;
  TxnConnection* txn = dml_current_txn();
  if (txn == nullptr) return dml_result();
  const auto* body = static_cast<const InsertBodyNode*>(statement->detail);
  TableDef* table = body != nullptr ? dml_find_target(connection, body->target) : nullptr;
  if (table == nullptr) {
    if (!err_pending()) err_raise(ERR_SYNTAX);
    return dml_result();
  }
  DmlAtomicOperation op;
  stmt_begin_atomic(txn, &op);
  int64_t count = 0;
  if (body->values != nullptr) {
    // VALUES: no plan; the values are translated and inserted in a context of their own.
    if (StatementContext* context = sctx_create(nullptr, 0)) {
      context->connection = connection;
      count = dml_insert_values(context, table, statement);
      sctx_destroy(context);
    }
  } else {
    // INSERT ... SELECT: the rows of the query, planned as a query of its own (the bound
    // query of the statement under a query statement record). The plan comes from the
    // connection's plan cache when it kept one, and goes back to it after the run.
    StatementRecord query = *statement;
    query.kind = STMT_SELECT;
    query.detail = body->query;
    query.flags &= ~STMT_FLAG_PARAMETER_NODES;
    DmlPlanCacheServices* cache = stmt_plan_cache_services();
    StatementContext* context = cache->lookup(connection, statement, &query);
    if (context == nullptr && !err_pending()) context = dml_prepare_query(connection, &query);
    if (context != nullptr) {
      count = dml_insert_from_query(context, table, statement);
      cache->store(connection, statement, &query, context);
    }
  }
  table->release();
  if (txn_end_atomic_insert(&op) != 0) count = 0;
  dml_report_count(connection, count, rows);
  return dml_result();
}

uint32_t stmt_truncate_table(Connection* connection, StatementRecord* statement, int64_t* rows) {
  if (rows != nullptr) *rows = 0;
  const auto* detail = reinterpret_cast<const StatementDetail*>(statement->detail);
  const TableRefNode* table = detail != nullptr ? detail->object : nullptr;
  if (table == nullptr || table->table == nullptr) {
    err_raise(ERR_SYNTAX);
    return dml_result();
  }
  {
    const TableNameRecord name{table->owner, table->table};
    int64_t emptied = 0;
    if (stmt_truncate_fast(connection, &name, &emptied) != 0) {
      dml_report_count(connection, emptied, rows);
      return dml_result();
    }
  }
  // Otherwise TRUNCATE deletes every row through the delete driver (triggers fire, every index entry
  // goes with its row, the undo log can take it back). The DELETE is written with quoted
  // identifiers, each quote doubled, so that no name can change the statement.
  auto quoted = [](const char* name) {
    std::string q = "\"";
    for (const char* p = name; *p != '\0'; ++p) {
      if (*p == '"') q += '"';
      q += *p;
    }
    return q + "\"";
  };
  std::string text = "DELETE FROM ";
  if (table->owner != nullptr && table->owner[0] != '\0') text += quoted(table->owner) + ".";
  text += quoted(table->table);
  StatementRecord* del = stmt_exec_parse_generated(connection, text.data(), uint32_t(text.size()));
  if (del == nullptr) return dml_result();
  stmt_execute_delete(connection, del, rows);
  stmt_exec_free(del);
  return dml_result();
}

void stmt_install_dml_services() {
  dml_set_connection_services(&g_dml_connections);
  dml_set_default_compiler(&g_default_compiler);
}
void stmt_remove_dml_services() {
  dml_set_default_compiler(nullptr);
  dml_set_connection_services(nullptr);
}
void stmt_dml_forget_connection(Connection* connection) {
  g_dml_connections.forget(connection);
  stmt_forget_parse_site(connection);
}

// ---- For the positioned changes (positioned_changes.h) ---------------------------------------

int64_t stmt_insert_values(StatementContext* context, TableDef* table, const std::vector<ColumnDef*>& columns,
                           ExprNode* const* values, size_t rows) {
  DmlArrayFeed feed(values, columns.size(), rows);
  return dml_insert_value_rows(context, table, columns, &feed);
}

bool stmt_translate_set_values(StatementContext* context, TableInstance* target, const StatementRecord* statement,
                               std::vector<ExprNode*>* copies, std::vector<ColumnDef*>* columns) {
  const auto* body = static_cast<const UpdateBodyNode*>(statement->detail);
  XlateScope* scope = xlate_scope_new(context);
  if (scope == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  DmlQueryRows values;
  {
    DmlUpdateTranslation translation(context, scope, target, nullptr);
    translation.set_parameter_statement(statement);
    for (ListCell* cell = body->assignments; cell != nullptr && !err_pending(); cell = cell->next) {
      ColumnDef* column = nullptr;
      const OperatorNode* assignment =
          dml_set_pair_column(target, static_cast<const ParseNode*>(cell->element), &column);
      if (assignment == nullptr) break;
      ExprNode* value = xlate_node(translation.builder(), assignment->operand[1]);
      if (err_pending() || value == nullptr) {
        // A sub-query has no plan here (the cursor's plan answers none).
        if (!err_pending()) service_unavailable("a sub-query in a positioned UPDATE");
        break;
      }
      if (dml_copy_value(value, &values)) columns->push_back(column);
    }
  }
  // The translated nodes read the cursor's column nodes and are threaded into their
  // dependents lists: they leave those lists before they are freed, so that the cursor's
  // next row invalidates nothing that is gone. The values go on as detached copies.
  // The cursor's own column nodes, should the translation have registered one, stay with
  // the cursor.
  auto owned_by_cursor = [target](const ExprNode* n) {
    const NodeVector* row = target->current_values;
    for (uint32_t i = 0; row != nullptr && i < row->count; ++i) {
      if (*expr_vector_at(const_cast<NodeVector*>(row), i) == n) return true;
    }
    return false;
  };
  for (ExprNode** list : {&scope->nodes, &scope->constants, &scope->statement_nodes}) {
    for (ExprNode** link = list; *link != nullptr;) {
      ExprNode* n = *link;
      if (owned_by_cursor(n)) {
        *link = n->next;
        n->flags &= ~XLATE_NODE_REGISTERED;
        continue;
      }
      expr_invalidate_and_unlink(n);
      link = &n->next;
    }
  }
  xlate_scope_delete(scope);
  if (err_pending()) return false;
  copies->swap(values.nodes);
  return true;
}

bool stmt_assign_column_value(TableInstance* inst, ColumnDef* column, ExprNode* value) {
  if ((value->flags & EXPR_EVALUATED) == 0) expr_evaluate(value);
  if (!err_pending() && dml_string_cut(column, value)) err_raise(ERR_STRING_TRUNCATED);
  ExprNode* converted = err_pending() ? nullptr : dml_requested_conversion(&g_default_expr_builder, column, value);
  if (converted == nullptr) return false;
  if (converted != value) tinst_keep_conversion_chain(inst, converted, value);
  if (!tinst_assign_value(inst, column, converted)) return false;
  if (ExprNode* slot = tinst_assigned_value(inst, column->position)) dml_settle_assignment(slot, value);
  return !err_pending();
}

// ---- For the text-pointer statements (text_pointers.cpp) -------------------------------------

StatementContext* stmt_prepare_plan(Connection* connection, StatementRecord* statement) {
  return dml_prepare(connection, statement);
}

bool stmt_mark_change_target(StatementContext* context, const StatementRecord* search) {
  return dml_mark_delete_target(context, search);
}

void stmt_finish_plan(StatementContext* context) { dml_finish(context); }

void stmt_report_row_count(Connection* connection, int64_t count) { dml_report_count(connection, count, nullptr); }
