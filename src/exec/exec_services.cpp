// Installs and uninstalls the execution folder's services (see exec_services.h).
#include "exec/exec_services.h"

#include "exec/plan_services.h"
#include "exec/statement_hooks.h"

void exec_install_services() {
  exec_install_plan_services();
  exec_install_statement_hooks();
}

void exec_uninstall_services() {
  exec_uninstall_statement_hooks();
  exec_uninstall_plan_services();
}
