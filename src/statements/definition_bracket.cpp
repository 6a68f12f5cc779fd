/*
 * Runs a definition statement as a transaction of its own and carries out the savepoint and
 * rollback statements. These functions start from the current task's catalog transaction and give
 * up when there is none. stmt_begin_definition has to succeed before catalog rows are written;
 * stmt_end_definition then picks commit or rollback from the pending error alone. Savepoint work
 * is divided: the transaction's undo log supplies positions and takes changes back, while the
 * installed SavepointServices keep the list of savepoints and close cursors.
 */
#include "statements/definition_bracket.h"

#include <atomic>

#include "catalog/schema_upkeep.h"
#include "runtime/error_codes.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "txn/undo_log.h"
#include "runtime/error_state.h"
#include "txn/txn_end.h"

namespace {

TxnConnection* current_txn() {
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return nullptr;  // 291 recorded
  return txn.txn;
}

}  // namespace

bool stmt_begin_definition() {
  TxnConnection* c = current_txn();
  if (c == nullptr) return false;
  // No commit for an internal connection: its open work stays open, and stmt_end_definition leaves
  // it alone in the same way.
  if (c->internal) return true;
  // The open work of the connection is committed before the definition starts: the
  // definition's rollback must never take earlier work with it.
  return txn_commit(c);
}

void stmt_end_definition() {
  TxnConnection* c = current_txn();
  if (c == nullptr || c->internal) return;
  // The pending error is the sole sign of failure, so a step that fails must have recorded one
  // before this call or its partial work is committed.
  if (err_pending()) {
    txn_rollback(c);
    return;
  }
  txn_commit(c);
}

bool stmt_rollback() {
  TxnConnection* c = current_txn();
  if (c == nullptr) return false;
  // txn_rollback keeps a real error that was pending before it.
  return txn_rollback(c);
}

// ---- Transaction control ---------------------------------------------------------------------

namespace {

SavepointServices g_default_savepoints;
// Never null: installing null puts the default object back, so callers use the pointer without a
// check.
std::atomic<SavepointServices*> g_savepoints{&g_default_savepoints};

Connection* task_connection() {
  TaskContext* task = thr_current_task();
  return task != nullptr ? task->connection : nullptr;
}

// Savepoints need undo logs (database start flag 0x40): 347 otherwise.
bool savepoints_enabled(TxnConnection* c) {
  if (c->database != nullptr && (c->database->start_flags & DB_START_UNDO_LOGS) != 0) return true;
  err_raise(ERR_SAVEPOINTS_DISABLED);
  return false;
}

bool find_savepoint(const char* name, SavepointView* view) {
  if (stmt_savepoint_services()->find(task_connection(), name, view)) return true;
  // An error the service recorded itself is kept; 341 is raised just when the lookup failed
  // silently.
  if (!err_pending()) err_raise1(ERR_SAVEPOINT_NOT_FOUND, name != nullptr ? name : SAVEPOINT_UNNAMED_TEXT);
  return false;
}

void rollback_to(TxnConnection* c, const SavepointView& view) {
  // Tested before cursors are closed or changes undone, so a refused rollback leaves everything as
  // it was.
  if (view.atomic_count != 0) {
    err_raise(ERR_SAVEPOINT_OUTSIDE_ATOMIC);
    return;
  }
  SavepointServices* s = stmt_savepoint_services();
  s->close_cursors_after(task_connection(), view.sequence);
  // A pending error is the statement's result: the rollback runs clean and keeps it.
  const bool pending = err_pending();
  ErrorState saved;
  if (pending) {
    err_save_state(&saved);
    err_clear();
  }
  txn_rollback_to_savepoint(c, view.records, view.savepoint);
  if (pending) {
    err_restore_state(&saved);
    err_free_saved(&saved);
  }
  // Comes last because the savepoint rolled back to is itself freed along with the newer ones; the
  // handle must not be used afterwards.
  s->free_up_to(task_connection(), view.handle);
}

}  // namespace

bool SavepointServices::find(Connection*, const char*, SavepointView*) {
  service_unavailable("conn_find_savepoint");
  return false;
}
bool SavepointServices::push(Connection*, uint32_t, int32_t, const char*) {
  service_unavailable("conn_new_savepoint");
  return false;
}
void SavepointServices::free_up_to(Connection*, void*) { service_unavailable("conn_free_savepoints"); }
void SavepointServices::close_cursors_after(Connection*, uint32_t) {
  service_unavailable("conn_close_cursors_on_rollback");
}
void stmt_set_savepoint_services(SavepointServices* services) {
  g_savepoints.store(services != nullptr ? services : &g_default_savepoints);
}
// The acquire load pairs with the store above, so a task that sees a new services object also sees
// it fully built.
SavepointServices* stmt_savepoint_services() { return g_savepoints.load(std::memory_order_acquire); }

void stmt_savepoint(const char* name) {
  TxnConnection* c = current_txn();
  if (c == nullptr || !savepoints_enabled(c)) return;
  // Without an undo log there is no position to mark, and a default UndoPosition is pushed
  // instead.
  const UndoPosition p = c->undo != nullptr ? c->undo->new_savepoint() : UndoPosition{};
  stmt_savepoint_services()->push(task_connection(), p.records, p.savepoint, name);
}

void stmt_release_savepoint(const char* name) {
  TxnConnection* c = current_txn();
  if (c == nullptr || !savepoints_enabled(c)) return;
  SavepointView view;
  if (!find_savepoint(name, &view)) return;
  // Releasing drops the savepoint and those newer than it from the list but undoes no changes.
  stmt_savepoint_services()->free_up_to(task_connection(), view.handle);
}

void stmt_rollback_to_savepoint(const char* name) {
  TxnConnection* c = current_txn();
  if (c == nullptr || !savepoints_enabled(c)) return;
  SavepointView view;
  if (!find_savepoint(name, &view)) return;
  rollback_to(c, view);
}

void stmt_rollback_named(const char* name) {
  TxnConnection* c = current_txn();
  if (c == nullptr || !savepoints_enabled(c)) return;
  SavepointView view;
  // Calls the service directly, not find_savepoint, because a missing name is no error here: it
  // leads to the full rollback below.
  if (stmt_savepoint_services()->find(task_connection(), name, &view)) {
    rollback_to(c, view);
    return;
  }
  // ERR_FATAL is the one pending error that stops the full rollback; with any other it still runs.
  if (err_pending() && err_current_number() == ERR_FATAL) return;
  stmt_rollback();
}

void txn_check_can_commit() {
  TxnConnection* c = current_txn();
  if (c == nullptr) return;
  const char* table = nullptr;
  const char* foreign_key = nullptr;
  if (txn_pending_ri_error(c, &table, &foreign_key) != ERR_SUCCESS) {
    err_raise2(ERR_FK_NO_PARENT, table != nullptr ? table : "", foreign_key != nullptr ? foreign_key : "");
  }
}
