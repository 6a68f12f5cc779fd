// Installs and uninstalls the execution folder's services (see exec_services.h).
#include "exec/exec_services.h"

#include "exec/optimizer_describe.h"
#include "exec/join_iterators.h"
#include "exec/join_services.h"
#include "exec/plan_builder.h"
#include "exec/plan_services.h"
#include "exec/scan_statistics.h"
#include "exec/statement_hooks.h"
#include "exec/statement_plan.h"
#include "exec/subquery_cache.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/predicate_services.h"

// Each step here has its counterpart in exec_uninstall_services, so a step added here needs one at
// the mirrored place there.
void exec_install_services() {
  exec_install_plan_services();
  exec_install_statement_hooks();
  pred_set_table_services(exec_predicate_table_services());
  it_set_scan_feedback(exec_scan_feedback_services());
  // Hands over the function itself, not its result: no cache is made during installation.
  plan_set_result_cache_maker(sqc_make_plan_cache);
  join_set_services(exec_join_services());
  plan_install_builder();
  exec_install_optimizer_capture();
  // New rows are computed and checked through their instance's checks.
  tinst_install_services();
}

void exec_uninstall_services() {
  // Stands opposite tinst_install_services, the last install step, and is the one counterpart
  // whose name does not match.
  stab_set_row_value_services(nullptr);
  // Capture was installed after the plan builder, so it is withdrawn before it.
  exec_uninstall_optimizer_capture();
  plan_uninstall_builder();
  join_set_services(nullptr);
  plan_set_result_cache_maker(nullptr);
  it_set_scan_feedback(nullptr);
  pred_set_table_services(nullptr);
  exec_uninstall_statement_hooks();
  exec_uninstall_plan_services();
}
