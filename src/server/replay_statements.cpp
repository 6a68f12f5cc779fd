// Log replay's statement records executed (connection_transaction.h:
// srv_install_replay_statements).
//
// A statement record holds a text the engine wrote itself (every name double-quoted, its
// quotes doubled) and the name of the user who ran it. Replay runs it again as that user:
// on a connection of the database being recovered, made for the one statement, whose
// catalog transaction is the replayed connection's own (so that the commit and rollback
// records that follow in the log end what it did), with the logged user as its login user.
// The text is parsed with quoted identifiers on, whatever that user's setting, as it was
// written. The statement's authority checks are the usual ones: a user the database does
// not know, or one without the right, is refused with the error recorded, nothing changed,
// and replay ends there as at a record it cannot apply (its error is the recovery's
// result; the server goes on).
//
// Thread-safety: replay runs on the task that opens the database, before other tasks are
// admitted.
#include <string>

#include "catalog/user_directory.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "server/connection.h"
#include "server/connection_transaction.h"
#include "server/statement_entry.h"
#include "statements/statement_execution.h"
#include "txn/log_replay.h"

namespace {

class ServerReplayStatements final : public ReplayStatementServices {
 public:
  void execute(TxnConnection* c, const LogName& user, const uint8_t* text, uint32_t length) override {
    TaskContext* task = thr_current_task();
    Database* db = task != nullptr ? task->database : nullptr;
    if (db == nullptr || c == nullptr) {
      err_raise(ERR_NO_CONNECTION);
      return;
    }
    const std::string name(user.text != nullptr ? user.text : "", user.length);
    CatalogUser* logged = db_user_by_name_in(db, name.c_str());
    if (logged == nullptr) {
      if (!err_pending()) err_raise1(ERR_USER_NOT_FOUND, name.c_str());
      return;
    }
    Connection* connection = conn_create_event_connection(nullptr);
    if (connection == nullptr) {
      user_release(logged);
      if (!err_pending()) err_raise(ERR_NO_CONNECTION);
      return;
    }
    conn_borrow_transaction(connection, c);
    Connection* previous = sched_set_connection(task, connection);
    // The database's options are loaded after recovery: the user's own settings cannot be
    // merged over them yet, and the statement runs with the built-in ones (what a logged
    // statement does never depends on them: its names are quoted, its rights are checked).
    conn_set_login_user(connection, logged);
    err_clear();
    user_release(logged);
    const std::string statement_text(reinterpret_cast<const char*>(text), length);
    StatementRecord* statement =
        stmt_exec_parse_generated(connection, statement_text.data(), static_cast<uint32_t>(statement_text.size()));
    if (statement != nullptr) {
      req_execute_statement(connection, statement, 0, 0, 0);
      stmt_exec_free(statement);
    }
    // The statement's error (if any) is replay's; the connection's end keeps it.
    ErrorState saved;
    const bool failed = err_pending();
    if (failed) {
      err_save_state(&saved);
      err_clear();
    }
    conn_borrow_transaction(connection, nullptr);
    sched_set_connection(task, previous);
    // Its own transaction is empty (the work went to the borrowed one); the locks it took go.
    conn_disconnect(connection, true);
    if (failed) {
      err_clear();
      err_restore_state(&saved);
      err_free_saved(&saved);
    }
  }
};

ServerReplayStatements g_server_replay_statements;

}  // namespace

void srv_install_replay_statements() { replay_set_statement_services(&g_server_replay_statements); }
void srv_remove_replay_statements() { replay_set_statement_services(nullptr); }
