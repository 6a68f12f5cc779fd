#include "exec/plan_services.h"

#include "exec/explain_functions.h"
#include "exec/table_instance.h"
#include "values/client_channel.h"
#include "values/expr_node.h"
#include "values/plan_iterator.h"

namespace {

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

  // A column reference's plan object is the scan that reads its table: the position is the
  // scan's current row, the table its instance's.
  bool column_row_position(const ExprNode* node, ValueRowPosition* out) override {
    *out = ValueRowPosition{};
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
