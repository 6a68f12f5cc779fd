/*
 * Forwards the plan and column routines to whichever PlanServices object is installed. Each free
 * function asks plan_services() on every call, so an installation takes effect at the next call.
 * With none installed, the call lands in the base class, whose members only record the failure.
 */
#include "values/plan_services.h"

#include "runtime/service_unavailable.h"

namespace {
PlanServices g_plan_unavailable;
PlanServices* g_plan_services = nullptr;
}  // namespace

// Stores the pointer without taking ownership, so the object must outlive its installation.
// Neither this write nor the read in plan_services() is synchronised, hence the need to install
// before tasks run.
void plan_set_services(PlanServices* services) { g_plan_services = services; }
PlanServices* plan_services() { return g_plan_services != nullptr ? g_plan_services : &g_plan_unavailable; }

void PlanServices::explain_statement_text(ExprNode*, int) { service_unavailable("plan_explain_statement_text"); }
void PlanServices::node_service(ExprNode*) { service_unavailable("plan_node_service"); }
void PlanServices::node_service_flagged(ExprNode*, int) { service_unavailable("plan_node_service_flagged"); }
void PlanServices::statement_report(ExprNode*, ExprNode*) { service_unavailable("plan_statement_report"); }
void PlanServices::run_subquery(ExprNode*) { service_unavailable("plan_run_subquery"); }
bool PlanServices::column_table_excludes_locators(const ExprNode*) {
  service_unavailable("exec_column_table_excludes_locators");
  return false;
}
bool PlanServices::column_row_position(const ExprNode*, ValueRowPosition*) {
  // The position is not written here, so a caller must test the result before reading it.
  service_unavailable("exec_column_row_position");
  return false;
}

void plan_explain_statement_text(ExprNode* node, int format) { plan_services()->explain_statement_text(node, format); }
void plan_node_service(ExprNode* node) { plan_services()->node_service(node); }
void plan_node_service_flagged(ExprNode* node, int flag) { plan_services()->node_service_flagged(node, flag); }
void plan_statement_report(ExprNode* node, ExprNode* text) { plan_services()->statement_report(node, text); }
void plan_run_subquery(ExprNode* node) { plan_services()->run_subquery(node); }
bool exec_column_table_excludes_locators(const ExprNode* column) {
  return plan_services()->column_table_excludes_locators(column);
}
bool exec_column_row_position(const ExprNode* node, ValueRowPosition* out) {
  return plan_services()->column_row_position(node, out);
}
