#include "exec/plan_services.h"

#include "exec/explain_functions.h"
#include "access/row_page.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/table_instance.h"
#include "values/client_channel.h"
#include "values/expr_node.h"
#include "values/plan_iterator.h"

namespace {

// The table instance a column node of an instance reads (its source link), or null.
const TableInstance* column_instance(const ExprNode* node) {
  if (node == nullptr || (node->flags & EXPR_COLUMN_REF) == 0 || (node->flags & EXPR_HAS_SOURCE) == 0 ||
      node->source == nullptr || node->routine != dml_eval_column) {
    return nullptr;
  }
  return static_cast<const TinstColumnLink*>(node->source)->owner;
}

class ExecPlanServices final : public PlanServices {
 public:
  // The explain functions (exec/explain_functions.h).
  void explain_statement_text(ExprNode* node, int format) override { exec_explain_statement_text(node, format); }
  // The statement rewriting functions: qualify_statement, statement_text (flag 1, the
  // default dialect), statement_text_second_dialect (flag 0) and statement_report.
  void node_service(ExprNode* node) override { sql_fn_qualify_statement(node); }
  void node_service_flagged(ExprNode* node, int flag) override {
    sql_fn_statement_text(node, node->operand_count > 0 ? expr_pair(node, 0)->operand : nullptr,
                          flag != 0 ? STATEMENT_TEXT_DEFAULT_DIALECT : STATEMENT_TEXT_SECOND_DIALECT);
  }
  void statement_report(ExprNode* node, ExprNode* text) override { sql_fn_statement_class(node, text); }

  // The node's plan object is the sub-query's root: its value operation runs it for the
  // current outer row (a statement root's scalar evaluation). No plan: NULL.
  void run_subquery(ExprNode* node) override {
    auto* plan = static_cast<PlanIterator*>(node->plan_object);
    if (plan == nullptr) {
      node->type.descriptor->reset_value(node, 0);
      node->flags |= EXPR_NULL | EXPR_EVALUATED;
      return;
    }
    plan->value(node);
  }

  // Only a base table stored in the database file has rows whose locators name them for
  // good (READTEXT and WRITETEXT take them back): a temporary table's rows live in the
  // temporary file, a view, a work table or another provider's table has none of its own.
  bool column_table_excludes_locators(const ExprNode* column) override {
    const TableInstance* inst = column_instance(column);
    if (inst == nullptr || inst->table == nullptr || inst->stored.storage == nullptr) return true;
    return inst->table->kind != TABLE_KIND_BASE || !inst->table->has_flag(TDEF_HAS_STORAGE) ||
           inst->table->has_flag(TDEF_WORK_TABLE);
  }

  // A column of a table instance: the instance's current row. Otherwise a column
  // reference's plan object is the scan that reads its table: the position is the scan's
  // current row, the table its instance's.
  bool column_row_position(const ExprNode* node, ValueRowPosition* out) override {
    *out = ValueRowPosition{};
    if (const TableInstance* inst = column_instance(node); inst != nullptr) {
      const BtreeRowId row = inst->stored.row;
      if (row.page == 0 || row.slot == ROW_SLOT_NONE) return false;
      out->page = row.page;
      out->slot = row.slot;
      out->table_id = inst->table_id;
      out->column = uint16_t(static_cast<const TinstColumnLink*>(node->source)->position);
      return true;
    }
    auto* scan = static_cast<PlanIterator*>(node->plan_object);
    if (scan == nullptr) return false;
    uint32_t page = 0;
    uint8_t slot = PLAN_NO_ROW_SLOT;
    scan->current_row_position(&page, &slot);
    if (slot == PLAN_NO_ROW_SLOT) return false;
    out->page = page;
    out->slot = slot;
    if (TableInstance* inst = scan->scanned_instance(); inst != nullptr) out->table_id = inst->table_id;
    return true;
  }
};

ExecPlanServices g_exec_plan_services;

}  // namespace

PlanServices* exec_plan_services() { return &g_exec_plan_services; }

void exec_install_plan_services() { plan_set_services(&g_exec_plan_services); }
void exec_uninstall_plan_services() { plan_set_services(nullptr); }
