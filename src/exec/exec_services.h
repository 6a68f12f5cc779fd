// The services the execution folder installs into lower folders, in one call for the
// engine's start-up: the plan services of the value layer (exec_install_plan_services) and
// the statement roots' hooks (exec_install_statement_hooks), the predicates' table services
// and the index scans' statistics feedback (scan_statistics.h). The uninstall puts back the
// "not available" answers, in the reverse order.
#pragma once

void exec_install_services();
void exec_uninstall_services();
