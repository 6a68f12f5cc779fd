// The server's installation of the engine's services (see engine_services.h).
#include "server/engine_services.h"

#include "exec/exec_services.h"
#include "exec/memory_monitor.h"
#include "exec/statement_connection.h"
#include "optimizer/join_search.h"
#include "optimizer/opt_log.h"
#include "optimizer/statistics_manager.h"
#include "runtime/connection_services.h"
#include "server/connection.h"
#include "server/connection_slot.h"

namespace {

// The memory monitor's fair share: the engine worker tasks the server runs.
class WorkerCount final : public MemoryMonitorServices {
 public:
  uint32_t engine_worker_tasks() override { return srv_engine_worker_tasks(); }
};

WorkerCount g_worker_count;

}  // namespace

void srv_install_engine_services() {
  stats_install_services();
  opt_install_join_search();
  exec_install_services();
  conn_install_services();
  memmon_set_services(&g_worker_count);
}

void srv_remove_engine_services() {
  memmon_set_services(nullptr);
  sctx_set_connection_services(nullptr);
  conn_set_services(nullptr);
  exec_uninstall_services();
  opt_remove_join_search();
  opt_log_shutdown();
  stats_remove_services();
}
