// What the lower folders need of query execution is declared with its callers:
// PlanServices (values/plan_services.h). Execution implements the parts its plans reach:
// running the plan of a sub-query node and the row position of a column reference; the
// others keep the "not available" answer until their owners are built.
#pragma once

#include "values/plan_services.h"

// Installs execution's PlanServices (once, at start-up, before tasks run).
void exec_install_plan_services();
// Puts back the "not available" plan services.
void exec_uninstall_plan_services();
// The implementation, for tests that install it themselves.
PlanServices* exec_plan_services();
