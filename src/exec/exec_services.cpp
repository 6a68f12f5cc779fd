// Installs and uninstalls the execution folder's services (see exec_services.h).
#include "exec/exec_services.h"

#include "exec/plan_services.h"
#include "exec/statement_hooks.h"
#include "exec/statement_plan.h"
#include "exec/subquery_cache.h"

void exec_install_services() {
  exec_install_plan_services();
  exec_install_statement_hooks();
  plan_set_result_cache_maker(sqc_make_plan_cache);
}

void exec_uninstall_services() {
  plan_set_result_cache_maker(nullptr);
  exec_uninstall_statement_hooks();
  exec_uninstall_plan_services();
}
