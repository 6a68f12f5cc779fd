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
#include "server/statement_entry.h"
#include "statements/statement_execution.h"

namespace {

// The memory monitor's fair share: the engine worker tasks the server runs.
class WorkerCount final : public MemoryMonitorServices {
 public:
  uint32_t engine_worker_tasks() override { return srv_engine_worker_tasks(); }
};

WorkerCount g_worker_count;

// The statement entry's view of statement execution (statements/statement_execution.h).
class EngineStatements final : public StatementEntryServices {
 public:
  StatementRecord* parse(Connection* connection, const char* text, uint32_t length, int32_t syntax_mode) override {
    return stmt_exec_parse(connection, text, length, syntax_mode);
  }
  void free_statement(StatementRecord* statement) override { stmt_exec_free(statement); }
  uint32_t execute(Connection* connection, StatementRecord* statement, int32_t kind, uint32_t, int) override {
    return stmt_exec_execute(connection, statement, kind);
  }
};

EngineStatements g_engine_statements;

}  // namespace

void srv_install_engine_services() {
  stats_install_services();
  opt_install_join_search();
  exec_install_services();
  conn_install_services();
  memmon_set_services(&g_worker_count);
  stmt_install_execution_services();
  req_set_statement_services(&g_engine_statements);
}

void srv_remove_engine_services() {
  req_set_statement_services(nullptr);
  stmt_remove_execution_services();
  memmon_set_services(nullptr);
  sctx_set_connection_services(nullptr);
  conn_set_services(nullptr);
  exec_uninstall_services();
  opt_remove_join_search();
  opt_log_shutdown();
  stats_remove_services();
}
