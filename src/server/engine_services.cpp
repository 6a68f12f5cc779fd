// The server's installation of the engine's services (see engine_services.h).
#include "server/engine_services.h"

#include "catalog/database_storage.h"
#include "exec/exec_services.h"
#include "exec/memory_monitor.h"
#include "exec/statement_connection.h"
#include "exec/table_cursor.h"
#include "optimizer/join_search.h"
#include "optimizer/opt_log.h"
#include "optimizer/statistics_manager.h"
#include "runtime/connection_services.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/connection_slot.h"
#include "server/connection_transaction.h"
#include "server/cursor_client_services.h"
#include "server/statement_handle_services.h"
#include "server/explain_statements.h"
#include "server/option_statement.h"
#include "server/option_statement_entry.h"
#include "server/optimizer_capture_connection.h"
#include "server/plan_cache.h"
#include "server/prepared_statements.h"
#include "server/request_log.h"
#include "server/server_services.h"
#include "server/server_stop_requests.h"
#include "runtime/request_log_services.h"
#include "runtime/server_services.h"
#include "server/request_dispatcher.h"
#include "values/client_channel.h"
#include "server/statement_entry.h"
#include "server/stored_table_factory.h"
#include "statements/create_table.h"
#include "statements/statement_execution.h"
#include "statements/txn_statements.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"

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
    StatementRecord* statement = stmt_exec_parse(connection, text, length, syntax_mode);
    if (statement != nullptr || syntax_mode != 0 || err_current_number() != ERR_SYNTAX) return statement;
    // The second dialect's connection settings (SET name ON|OFF|n, which TDS clients send
    // at the start of a session) and its batches of plain statements (several statements in
    // one text, which TDS clients send as one request) parse only in that dialect's batch
    // mode (one more parse, only for a text the first dialect refused). Nothing else is
    // taken from it here: any other text keeps the first dialect's error.
    ErrorState first;
    err_save_state(&first);
    err_clear();
    statement = stmt_exec_parse(connection, text, length, PARSE_MODE_DIALECT5);
    if (statement != nullptr && (statement->kind == STMT_SET_CONNECTION_SETTING || stmt_exec_plain_batch(statement))) {
      return statement;
    }
    if (statement != nullptr) stmt_exec_free(statement);
    err_restore_state(&first);
    return nullptr;
  }
  void free_statement(StatementRecord* statement) override { stmt_exec_free(statement); }
  // Definitions commit on their own; the transaction statements end or mark the transaction
  // itself, which an atomic operation around them would forbid (COMMIT) or undo (SAVEPOINT);
  // a database stop rolls back the asker's work in that database itself.
  bool ends_own_transaction(int32_t kind) override {
    return stmt_definition_executor(kind) != nullptr || stmt_is_transaction_kind(kind) || kind == STMT_SET_OPTION ||
           kind == STMT_STOP_DATABASE || kind == STMT_STOP_ENGINE ||
           // TRUNCATE's fast path commits; its row-by-row path is an atomic operation itself.
           kind == STMT_TRUNCATE;
  }
  // The connection knows the statement it runs while it runs (its result is described from
  // it); a nested execution puts the outer one back.
  uint32_t execute(Connection* connection, StatementRecord* statement, int32_t kind, uint32_t, int) override {
    // Options change how statements are planned: the plans kept on the connection go.
    if (kind == STMT_SET_CONNECTION_SETTING || kind == STMT_SET_OPTION) {
      if (connection != nullptr) conn_schema_changed(connection);
      const uint32_t result = kind == STMT_SET_CONNECTION_SETTING ? set_connection_setting(connection, statement)
                                                                  : srv_execute_set_option(connection, statement);
      if (connection != nullptr) conn_refresh_plan_residency(connection);
      return result;
    }
    if (kind == 90 && stmt_exec_plain_batch(statement)) return run_plain_batch(connection, statement);
    // The server's own stops: the engine, or one database by name.
    if (kind == STMT_STOP_ENGINE || kind == STMT_STOP_DATABASE) {
      const auto* d = static_cast<const StatementDetail*>(statement->detail);
      const bool unconditional = d != nullptr && (d->flags & 1) != 0;
      if (kind == STMT_STOP_ENGINE) return srv_stop_engine_statement(connection, unconditional);
      return srv_stop_database_statement(connection, d != nullptr ? d->name : nullptr, unconditional);
    }
    if (kind == STMT_DROP_CONNECTION) {
      const auto* n = static_cast<const IntegerNode*>(statement->detail);
      if (n == nullptr || n->header.kind != PN_INTEGER || n->value < 0) {
        err_set(ERR_NO_CONNECTION);
        return ERR_NO_CONNECTION;
      }
      return srv_drop_connection_statement(connection, uint32_t(n->value));
    }
    if (connection == nullptr) return stmt_exec_execute(connection, statement, kind);
    // A definition or TRUNCATE changes a table that an open cursor of the connection may
    // read: those cursors close first (which object changes is known only to the executor).
    if ((stmt_definition_executor(kind) != nullptr || kind == STMT_TRUNCATE) &&
        !conn_close_cursors_on_table(connection, nullptr)) {
      return err_current_number();
    }
    StatementRecord* outer = connection->running_statement;
    connection->running_statement = statement;
    // A positioned change runs through the connection's cursor it names.
    const uint32_t result = conn_is_positioned_statement(statement, kind)
                                ? conn_run_positioned_statement(connection, statement, kind)
                            : kind == 17 ? req_execute_kept_query(connection, statement)
                            : kind == STMT_UPDATE || kind == STMT_DELETE ? req_execute_kept_change(connection, statement, kind)
                                         : stmt_exec_execute(connection, statement, kind);
    connection->running_statement = outer;
    // No plan built before a definition changed the catalog is used again.
    if (stmt_definition_executor(kind) != nullptr || kind == STMT_TRUNCATE) req_definitions_changed();
    return result;
  }

 private:
  // The statements of a plain batch one after another; the first error ends the batch. Each
  // statement is its own atomic operation (the batch is none): a failing statement takes
  // back its own work only, and on a TDS session the statements before it have committed
  // with their DONE. A statement's result and its DONE (more results follow) go out as it
  // ends; the batch's own completion ends the last.
  uint32_t run_plain_batch(Connection* connection, StatementRecord* batch) {
    ClientChannel* channel = connection != nullptr ? connection->client_channel : nullptr;
    for (StatementRecord* s = static_cast<ProcedureDefinition*>(batch->detail)->body; s != nullptr; s = s->next) {
      uint32_t result = ERR_SUCCESS;
      if (connection == nullptr || !req_skips_statement(connection, s->kind)) {
        const bool atomic = connection != nullptr && !ends_own_transaction(s->kind);
        result = req_execute_by_kind(connection, s, 0, 0, req_statement_class(s->kind), atomic);
      }
      if (result != ERR_SUCCESS || err_pending() || s->next == nullptr) return err_pending() ? err_current_number() : result;
      if (channel != nullptr) {
        channel->completion(COMPLETION_BATCH_STATEMENT, int32_t(connection->completion_value),
                            connection->row_count_to_report);
        connection->row_count_to_report = -1;
      }
    }
    return ERR_SUCCESS;
  }

  // SET name ON|OFF|n: the compatibility SET of the name's kind; a name not known here is
  // not supported (267).
  static uint32_t set_connection_setting(Connection* connection, StatementRecord* statement) {
    const auto* d = static_cast<const StatementDetail*>(statement->detail);
    if (d == nullptr || d->variant != 0) {
      err_raise1(ERR_STATEMENT_NOT_SUPPORTED, "SET");
      return err_current_number();
    }
    CompatSetStatement st;
    st.text = d->name;
    st.kind = uint32_t(dbopt_compat_kind(d->name));
    st.form = d->flags == 1 ? COMPAT_FORM_SWITCH : COMPAT_FORM_NUMBER;
    st.number = d->number;
    st.on = d->flags == 1 && d->number != 0 ? 1 : 0;
    if (st.kind == 0) {
      err_raise1(ERR_STATEMENT_NOT_SUPPORTED, d->name != nullptr ? d->name : "SET");
      return err_current_number();
    }
    dbopt_set_compat(connection, st, false);
    return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS);
  }
};

EngineStatements g_engine_statements;

}  // namespace

void srv_install_engine_services() {
  stats_install_services();
  opt_install_join_search();
  exec_install_services();
  conn_install_services();
  // What the connection and server properties read of the server: the request log's
  // settings and request names, the start-up worker's times and switches.
  rlog_install_settings_services();
  srv_install_state_services();
  memmon_set_services(&g_worker_count);
  stmt_install_execution_services();
  req_set_statement_services(&g_engine_statements);
  stmt_exec_set_admission(req_admit_parsed);
  srv_install_explain_statements();
  srv_install_option_statement_services();
  srv_install_optimizer_capture_services();
  // Rows reach the client; tables kept in row pages are read and written through their
  // database's stored parts; catalog code plans its table cursors over the storage-level
  // cursor of the stored catalog (installed first, so the planned one wraps it).
  srv_install_cursor_client_services();
  srv_install_stored_table_factory();
  srv_install_connection_transactions();
  srv_install_replay_statements();
  db_storage_install_services();
  tcur_install_planned_services();
  req_install_plan_cache_services();
  srv_install_handle_services();
}

void srv_remove_engine_services() {
  srv_remove_handle_services();
  req_remove_plan_cache_services();
  tcur_uninstall_planned_services();
  srv_remove_replay_statements();
  srv_remove_connection_transactions();
  srv_remove_stored_table_factory();
  srv_remove_cursor_client_services();
  srv_remove_option_statement_services();
  srv_remove_explain_statements();
  stmt_exec_set_admission(nullptr);
  req_set_statement_services(nullptr);
  stmt_remove_execution_services();
  memmon_set_services(nullptr);
  srv_state_set_services(nullptr);
  rlog_set_services(nullptr);
  rlog_settings_set_services(nullptr);
  sctx_set_connection_services(nullptr);
  conn_set_services(nullptr);
  exec_uninstall_services();
  opt_remove_join_search();
  opt_log_shutdown();
  stats_remove_services();
}
