// Changes through an open cursor (positioned_changes.h).
#include "statements/positioned_changes.h"

#include <vector>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "catalog/schema_upkeep.h"
#include "exec/cursor_fetch.h"
#include "exec/cursor_fetch_client.h"
#include "exec/dml_collect.h"
#include "exec/dml_columns.h"
#include "exec/exec_registry.h"
#include "exec/row_insert.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "statements/authority.h"
#include "statements/dml_statements.h"
#include "txn/txn_end.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "values/expr_node.h"

// The helpers the searched statements' file lends (dml_statements.cpp).
int64_t stmt_insert_values(StatementContext* context, TableDef* table, const std::vector<ColumnDef*>& columns,
                           ExprNode* const* values, size_t rows);
bool stmt_translate_set_values(StatementContext* context, TableInstance* target, const StatementRecord* statement,
                               std::vector<ExprNode*>* copies, std::vector<ColumnDef*>* columns);
bool stmt_assign_column_value(TableInstance* inst, ColumnDef* column, ExprNode* value);

namespace {

// Error rows of the positioned changes.
constexpr uint32_t ERR_ROW_NO_CURRENT_ROW = 352;
constexpr uint32_t ERR_ROW_COLUMN_NOT_CHANGEABLE = 370;

uint32_t positioned_result() { return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS); }

TxnConnection* positioned_txn() {
  CatalogTxn txn;
  if (!cat_current_txn(&txn) || txn.txn == nullptr) {
    if (!err_pending()) err_raise(ERR_FATAL);
    return nullptr;
  }
  return txn.txn;
}

StatementPlan* positioned_plan(StatementContext* cursor) {
  auto* plan = cursor != nullptr ? dynamic_cast<StatementPlan*>(cursor->cursor) : nullptr;
  if (plan == nullptr) err_raise(ERR_VIEW_NOT_UPDATABLE);
  return plan;
}

// The refusals every positioned change makes before it touches a row; the target, or null
// with the error recorded.
ChangeTarget* positioned_target(StatementContext* cursor, bool needs_row) {
  StatementPlan* plan = positioned_plan(cursor);
  if (plan == nullptr) return nullptr;
  ChangeTarget* target = plan->ensure_change_targets();
  if (target == nullptr) return nullptr;
  // Rows sent ahead of the client: the change is the client's row's.
  if (needs_row && (cur_apply_pending_step(cursor) == 0 || cur_require_current_row(cursor) == 0)) return nullptr;
  if (needs_row && (target->flags & TARGET_ROW_DELETED) != 0) {
    // Deleted through this cursor: there is no row until it moves.
    err_raise(ERR_CURSOR_NOT_ON_ROW);
    return nullptr;
  }
  return target;
}

// The table column the i-th result column shows when it is a plain column of the target's
// instance; null otherwise.
ColumnDef* result_column_of(StatementPlan* plan, const TableInstance* inst, uint32_t i) {
  ResultColumn* rc = plan->result_columns();
  for (; rc != nullptr && i > 0; rc = rc->next, --i) {
  }
  if (rc == nullptr || rc->source_column == nullptr || rc->expression == nullptr) return nullptr;
  const ExprNode* v = rc->expression;
  if ((v->flags & EXPR_COLUMN_REF) == 0 || (v->flags & EXPR_HAS_SOURCE) == 0 || v->source == nullptr) return nullptr;
  const auto* link = static_cast<const TinstColumnLink*>(v->source);
  return link->owner == inst ? static_cast<ColumnDef*>(rc->source_column) : nullptr;
}

// A change a client asks of its cursor needs the table privilege of that change (the cursor
// was opened with SELECT only): 425 with the privilege's message and the table otherwise.
// A positioned statement's privilege was checked when it was bound.
bool change_allowed(const TableInstance* inst, uint8_t privilege, int message) {
  TableDef* table = inst->table;
  if (auth_check_owner_or_privilege(table->owner, table->id(), privilege)) return true;
  if (!err_pending() || err_current_number() == ERR_MESSAGE) {
    err_clear();
    err_raise_message(message, table->name_text());
  }
  return false;
}

// The table a positioned UPDATE names is the cursor's target (406 otherwise, 410 when it
// names two).
bool statement_names_target(StatementPlan* plan, const StatementRecord* statement) {
  const auto* body = static_cast<const UpdateBodyNode*>(statement->detail);
  const ParseNode* target = body != nullptr ? body->target : nullptr;
  const TableRefNode* ref = nullptr;
  if (target != nullptr && target->kind == PN_TABLE_REF) ref = reinterpret_cast<const TableRefNode*>(target);
  if (target != nullptr && target->kind == PN_FROM_ITEM) ref = reinterpret_cast<const FromItemNode*>(target)->table;
  if (ref == nullptr || ref->table == nullptr) {
    err_raise(ERR_VIEW_NOT_UPDATABLE);
    return false;
  }
  const char* owner = ref->owner != nullptr && ref->owner[0] != '\0' ? ref->owner : nullptr;
  return plan->find_target(owner, ref->table) != nullptr;
}

void report_one_row(Connection* connection) {
  if (!err_pending()) cur_client_services()->set_row_counts(connection, 1, 1);
}

}  // namespace

int cur_apply_pending_step(StatementContext* cursor) {
  if (cursor == nullptr || cursor->row_position == 0) return 1;
  if (cur_sync_position(cursor) != 0) return 1;
  // Back on a row that changed since it was read (a warning): the change goes to that row.
  auto* plan = dynamic_cast<StatementPlan*>(cursor->cursor);
  if (!err_pending() && plan != nullptr && plan->on_row()) {
    err_clear();
    return 1;
  }
  // No row where the client stands: no current row.
  if (!err_pending() || err_current_number() == ERR_CURSOR_NOT_ON_ROW) {
    err_clear();
    err_raise(ERR_ROW_NO_CURRENT_ROW);
  }
  return 0;
}

int cur_require_current_row(StatementContext* cursor) {
  auto* plan = cursor != nullptr ? dynamic_cast<StatementPlan*>(cursor->cursor) : nullptr;
  if (plan != nullptr && plan->on_row()) return 1;
  // Before the first row or past the last: no current row (a row that went under the cursor
  // is found when the change locks it: 363).
  err_raise(ERR_ROW_NO_CURRENT_ROW);
  return 0;
}

int cur_assign_update_values(StatementContext* cursor, ExprNode* const* values, uint32_t count) {
  StatementPlan* plan = positioned_plan(cursor);
  ChangeTarget* target = plan != nullptr ? plan->ensure_change_targets() : nullptr;
  if (target == nullptr) return 0;
  TableInstance* inst = StatementPlan::target_instance_of(target);
  for (uint32_t i = 0; i < count; ++i) {
    ColumnDef* column = result_column_of(plan, inst, i);
    if (column == nullptr) {
      err_raise(ERR_ROW_COLUMN_NOT_CHANGEABLE);
      return 0;
    }
    if (values[i] != nullptr && !stmt_assign_column_value(inst, column, values[i])) return 0;
  }
  return 1;
}

uint32_t stmt_cursor_update_row(Connection* connection, StatementRecord* statement, StatementContext* cursor,
                                ExprNode* const* values, uint32_t count) {
  cur_client_services()->set_row_counts(connection, 0, 0);
  ChangeTarget* target = positioned_target(cursor, true);
  TxnConnection* txn = target != nullptr ? positioned_txn() : nullptr;
  if (txn == nullptr) return positioned_result();
  TableInstance* inst = StatementPlan::target_instance_of(target);
  StatementPlan* plan = positioned_plan(cursor);
  if (statement == nullptr && !change_allowed(inst, PRIV_UPDATE, MSG_NO_UPDATE_PERMISSION)) return positioned_result();
  if (statement != nullptr && !statement_names_target(plan, statement)) return positioned_result();
  // The row is locked before its new values are computed from it.
  const int locked = dml_lock_positioned_row(inst);
  if (locked <= 0) {
    if (!err_pending()) err_raise1(ERR_CURSOR_NOT_ON_ROW, tinst_error_name(inst));
    dml_keep_positioned_lock(inst);
    return positioned_result();
  }
  DmlAtomicOperation op;
  stmt_begin_atomic(txn, &op);
  std::vector<ExprNode*> copies;
  std::vector<ColumnDef*> columns;
  if (statement != nullptr) {
    stmt_translate_set_values(cursor, inst, statement, &copies, &columns);
    for (size_t i = 0; i < columns.size() && !err_pending(); ++i) stmt_assign_column_value(inst, columns[i], copies[i]);
  } else {
    cur_assign_update_values(cursor, values, count);
  }
  if (!err_pending()) plan->update_current(true);
  dml_keep_positioned_lock(inst);
  tinst_clear_assigned(inst);
  for (ExprNode* n : copies) expr_free_with_value(n);
  txn_end_atomic_insert(&op);
  report_one_row(connection);
  return positioned_result();
}

uint32_t stmt_cursor_delete_row(Connection* connection, StatementContext* cursor, const char* owner,
                                const char* table, bool checked) {
  cur_client_services()->set_row_counts(connection, 0, 0);
  ChangeTarget* target = positioned_target(cursor, true);
  TxnConnection* txn = target != nullptr ? positioned_txn() : nullptr;
  if (txn == nullptr) return positioned_result();
  if (checked && !change_allowed(StatementPlan::target_instance_of(target), PRIV_DELETE, MSG_NO_DELETE_PERMISSION)) {
    return positioned_result();
  }
  DmlAtomicOperation op;
  stmt_begin_atomic(txn, &op);
  positioned_plan(cursor)->delete_current(owner, table, true);
  txn_end_atomic_insert(&op);
  report_one_row(connection);
  return positioned_result();
}

uint32_t stmt_cursor_put_row(Connection* connection, StatementContext* cursor, ExprNode* const* values,
                             uint32_t count) {
  const CursorPutRow row{values, count};
  return stmt_cursor_put_rows(connection, cursor, &row, 1);
}

uint32_t stmt_cursor_put_rows(Connection* connection, StatementContext* cursor, const CursorPutRow* rows,
                              uint32_t row_count) {
  cur_client_services()->set_row_counts(connection, 0, 0);
  ChangeTarget* target = positioned_target(cursor, false);
  if (target == nullptr) return positioned_result();
  if ((target->flags & TARGET_NO_INSERT) != 0) {
    err_raise(ERR_VIEW_NOT_UPDATABLE);
    return positioned_result();
  }
  TableInstance* inst = StatementPlan::target_instance_of(target);
  StatementPlan* plan = positioned_plan(cursor);
  if (!change_allowed(inst, PRIV_INSERT, MSG_NO_INSERT_PERMISSION)) return positioned_result();
  // Every row's values are matched to their columns before any row goes in.
  std::vector<std::vector<ColumnDef*>> columns(row_count);
  std::vector<std::vector<ExprNode*>> values(row_count);
  for (uint32_t r = 0; r < row_count; ++r) {
    for (uint32_t i = 0; i < rows[r].count; ++i) {
      ColumnDef* column = result_column_of(plan, inst, i);
      if (column == nullptr) {
        err_raise(ERR_ROW_COLUMN_NOT_CHANGEABLE);
        return positioned_result();
      }
      if (rows[r].values[i] == nullptr) continue;
      columns[r].push_back(column);
      values[r].push_back(rows[r].values[i]);
    }
  }
  TxnConnection* txn = positioned_txn();
  if (txn == nullptr) return positioned_result();
  // The rows go in through an instance of their own (the cursor's scan keeps its row), all
  // in one atomic operation: a row that fails takes the rows before it back with it.
  DmlAtomicOperation op;
  stmt_begin_atomic(txn, &op);
  uint32_t inserted = 0;
  for (uint32_t r = 0; r < row_count && !err_pending(); ++r) {
    StatementContext* context = sctx_create(nullptr, 0);
    if (context == nullptr) {
      if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
      break;
    }
    context->connection = connection;
    stmt_insert_values(context, inst->table, columns[r], values[r].data(), 1);
    sctx_destroy(context);
    if (!err_pending()) ++inserted;
  }
  txn_end_atomic_insert(&op);
  if (!err_pending()) cur_client_services()->set_row_counts(connection, int32_t(inserted), int32_t(inserted));
  return positioned_result();
}
