// Transaction ends (see txn_end.h).
#include "txn/txn_end.h"

#include <new>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_manager.h"
#include "txn/undo_log.h"

// ---- services ----------------------------------------------------------------------------

uint32_t TxnServices::exclusive_nesting() {
  service_unavailable("txn_exclusive_nesting");
  return 0;
}
void TxnServices::leave_exclusive() { service_unavailable("txn_leave_exclusive"); }
void TxnServices::enter_exclusive() { service_unavailable("txn_enter_exclusive"); }
bool TxnServices::gate_is_clear() {
  service_unavailable("txn_gate_is_clear");
  return false;
}
void TxnServices::gate_enter(TxnConnection*) { service_unavailable("txn_gate_enter"); }
void TxnServices::gate_leave_all(TxnConnection*) { service_unavailable("txn_gate_leave_all"); }
void TxnServices::end_transaction_cursors(TxnConnection*) { service_unavailable("txn_end_transaction_cursors"); }
void TxnServices::free_savepoints(TxnConnection*) { service_unavailable("txn_free_savepoints"); }
void TxnServices::reset_transaction_marks(TxnConnection*) { service_unavailable("txn_reset_transaction_marks"); }
void TxnServices::note_commit_in_request(TxnConnection*) { service_unavailable("txn_note_commit_in_request"); }
bool TxnServices::empty_temporary_tables_at_commit(TxnConnection*) {
  service_unavailable("txn_empty_temporary_tables_at_commit");
  return false;
}
int32_t TxnServices::max_temporary_table_id(TxnConnection*) {
  service_unavailable("txn_max_temporary_table_id");
  return -1;
}
uint32_t TxnServices::checkpoint(TxnDatabase*) {
  service_unavailable("txn_checkpoint");
  return ERR_FATAL;
}
void TxnServices::discard_since_checkpoint(TxnDatabase*) { service_unavailable("txn_discard_since_checkpoint"); }
void TxnServices::foreign_key_names(TxnConnection*, uint32_t, uint32_t, const char** table, const char** name) {
  service_unavailable("txn_foreign_key_names");
  *table = nullptr;
  *name = nullptr;
}
void TxnServices::yield_repeatedly() { service_unavailable("txn_yield_repeatedly"); }

namespace {

TxnServices g_txn_end_unavailable;
TxnServices* g_txn_end_services = nullptr;

bool database_open(const TxnConnection* c) { return c->database != nullptr && c->database->state != TXN_DB_CLOSED; }
bool undo_empty(const TxnConnection* c) { return c->undo == nullptr || c->undo->empty(); }
uint32_t start_flags(const TxnConnection* c) { return c->database != nullptr ? c->database->start_flags : 0; }
LogWriter* open_log(const TxnConnection* c) {
  if (c->database == nullptr || !(c->database->start_flags & DB_START_TRANSACTION_LOG)) return nullptr;
  LogWriter* w = c->database->log;
  return w != nullptr && w->is_open() ? w : nullptr;
}

void release_locks(TxnConnection* c) {
  if (c->locks != nullptr) lk_owner_release_at_end(c->locks);
}

void set_last_temp_table_id(TxnConnection* c) {
  const int32_t id = txn_services()->max_temporary_table_id(c);
  c->last_temp_table_id = id == -1 ? 0 : id;
}

// The checks shared by COMMIT and ROLLBACK (81, 317, 311); false with the error recorded.
bool end_allowed(TxnConnection* c) {
  if (c->distributed_enlisted && !c->released_for_local) {
    err_set(ERR_TXN_DISTRIBUTED);
    return false;
  }
  if (c->atomic_op_start != -1) {
    err_set(ERR_TXN_IN_ATOMIC_OP);
    return false;
  }
  if (c->open_log_sections > 0) {
    err_set(ERR_TXN_LOG_SECTION);
    return false;
  }
  return true;
}

// Runs the extension's end-of-transaction hook with one level of the exclusive section
// left when the task is inside it.
void extension_end_transaction(TxnConnection* c) {
  TxnServices* s = txn_services();
  const bool inside = s->exclusive_nesting() != 0;
  if (inside) s->leave_exclusive();
  c->extension->end_transaction(c);
  if (inside) s->enter_exclusive();
}

// The checkpoint of a commit in a database that keeps no log or no undo logs, outside every
// level of the exclusive section.
void checkpoint_at_commit(TxnConnection* c) {
  TxnServices* s = txn_services();
  uint32_t left = 0;
  if (!s->gate_is_clear()) {
    left = s->exclusive_nesting();
    for (uint32_t i = 0; i < left; ++i) s->leave_exclusive();
  }
  const uint32_t result = s->checkpoint(c->database);
  for (uint32_t i = 0; i < left; ++i) s->enter_exclusive();
  if (result != ERR_SUCCESS) fatal_internal_error(CHECK_TXN_COMMIT_CHECKPOINT);
}

}  // namespace

bool txn_end_allowed(TxnConnection* c) { return end_allowed(c); }

void txn_set_services(TxnServices* services) { g_txn_end_services = services; }
TxnServices* txn_services() { return g_txn_end_services != nullptr ? g_txn_end_services : &g_txn_end_unavailable; }

// ---- nesting ------------------------------------------------------------------------------

void txn_begin(TxnConnection* c) {
  // BEGIN inside an implicitly started transaction counts that transaction as a level, so
  // the matching COMMIT does not commit the changes made before BEGIN.
  if (c->nesting == 0 && !undo_empty(c)) ++c->nesting;
  ++c->nesting;
}

uint32_t txn_commit_nested(TxnConnection* c) {
  const uint16_t entry = c->nesting;
  if (c->nesting != 0) {
    --c->nesting;
    if (c->nesting != 0) return c->nesting;
  }
  if (txn_commit(c)) {
    txn_services()->free_savepoints(c);
  } else {
    c->nesting = entry;
  }
  return 0;
}

bool txn_commit(TxnConnection* c) {
  if (c->distributed_enlisted && !c->released_for_local) {
    err_set(ERR_TXN_DISTRIBUTED);
    return false;
  }
  const char* table = nullptr;
  const char* foreign_key = nullptr;
  if (txn_pending_ri_error(c, &table, &foreign_key) == ERR_FK_NO_PARENT) {
    err_set2(ERR_FK_NO_PARENT, foreign_key, table);
    return false;
  }
  if (c->atomic_op_start != -1) {
    err_set(ERR_TXN_IN_ATOMIC_OP);
    return false;
  }
  if (c->open_log_sections > 0) {
    err_set(ERR_TXN_LOG_SECTION);
    return false;
  }
  if (!c->internal && c->component != nullptr && database_open(c)) {
    c->component->pre_commit_check(c);
    if (err_pending()) return false;
  }
  TxnServices* s = txn_services();
  s->end_transaction_cursors(c);
  s->note_commit_in_request(c);
  txn_commit_work(c);
  ++c->commits;
  c->nesting = 0;
  s->reset_transaction_marks(c);
  c->marks_reset = true;
  return true;
}

// ---- commit and rollback work -------------------------------------------------------------

void txn_commit_work(TxnConnection* c) {
  if (c->internal) return;
  TxnServices* s = txn_services();
  const bool e = c->extension != nullptr && database_open(c);
  const bool k = c->component != nullptr && database_open(c);
  if ((e || k || !undo_empty(c)) && s->exclusive_nesting() == 0) s->gate_enter(c);
  s->empty_temporary_tables_at_commit(c);
  set_last_temp_table_id(c);
  if (e) c->extension->before_commit(c);
  const bool changed = !undo_empty(c);
  if (k) c->component->commit(c);
  TxnCommitName name;
  bool named = false;
  if (e) {
    s->enter_exclusive();
    const uint32_t saved = c->flags & TXN_CONN_IN_COMMIT_HOOK;
    c->flags |= TXN_CONN_IN_COMMIT_HOOK;
    named = c->extension->commit(c, &name);
    s->leave_exclusive();
    c->flags = (c->flags & ~TXN_CONN_IN_COMMIT_HOOK) | saved;
    if ((start_flags(c) & DB_START_COMMIT_NAMES) && c->log != nullptr) c->log->txn_flags |= TXN_FLAG_BEGIN_WRITTEN;
  }

  // A definition that took pages is in a checkpoint before its commit record is written
  // (TXN_CONN_DEFINITION_PAGES); without a log every changing commit checkpoints below.
  if (changed && (c->flags & TXN_CONN_DEFINITION_PAGES) != 0 && c->database != nullptr &&
      (start_flags(c) & DB_START_TRANSACTION_LOG) != 0) {
    checkpoint_at_commit(c);
  }
  c->flags &= ~TXN_CONN_DEFINITION_PAGES;
  LogWriter* w = open_log(c);
  LogEnd end;
  const bool logged = c->log != nullptr && (c->log->txn_flags & TXN_FLAG_BEGIN_WRITTEN) != 0;
  if (w != nullptr && c->log != nullptr) {
    LogName log_name;
    if (named && (start_flags(c) & DB_START_COMMIT_NAMES)) {
      log_name.text = name.text;
      log_name.length = name.length;
    }
    const bool named_record = named && (start_flags(c) & DB_START_COMMIT_NAMES);
    log_write_commit(w, c->log, named_record ? &log_name : nullptr, (logged || changed) ? &end : nullptr);
  } else if (c->log != nullptr) {
    c->log->txn_flags &= ~TXN_FLAG_BEGIN_WRITTEN;
  }
  if (c->undo != nullptr) c->undo->commit();
  s->gate_leave_all(c);
  // The commit record is durable before the locks go: a reader of this transaction's rows
  // can then never report a change whose commit a crash could still take back.
  if (changed) s->yield_repeatedly();
  if (w != nullptr && end.set) log_commit_flush(w, c->log, end);
  release_locks(c);
  if (k) c->component->end_transaction(c);
  if (e) {
    c->extension->after_commit(c);
    extension_end_transaction(c);
  }
  // Checkpoint at commit. Without a log the database file is the only durable copy. Without
  // undo logs a later rollback discards everything since the last checkpoint, so every
  // changing commit must be in a checkpoint, or that rollback would discard committed work
  // of other connections.
  const uint32_t flags = start_flags(c);
  const bool no_undo = !(flags & DB_START_UNDO_LOGS);
  const bool wanted = changed || (c->flags & TXN_CONN_CHECKPOINT_WANTED) != 0;
  if (c->database != nullptr && (!(flags & DB_START_TRANSACTION_LOG) ? (wanted || no_undo) : (no_undo && wanted))) {
    checkpoint_at_commit(c);
  }
  c->flags &= ~TXN_CONN_CHECKPOINT_WANTED;
}

void txn_rollback_work(TxnConnection* c) {
  c->flags &= ~TXN_CONN_DEFINITION_PAGES;
  TxnServices* s = txn_services();
  const bool e = c->extension != nullptr && database_open(c);
  const bool k = c->component != nullptr;
  if (e || k || !undo_empty(c)) {
    if (s->exclusive_nesting() == 0) s->gate_enter(c);
    if (k) c->component->before_rollback(c);
    if (e) c->extension->before_rollback(c);
  }
  LogWriter* w = open_log(c);
  if (w != nullptr && c->log != nullptr) {
    log_write_rollback(w, c->log);
  } else if (c->log != nullptr) {
    c->log->txn_flags &= ~TXN_FLAG_BEGIN_WRITTEN;
  }
  if (c->undo != nullptr) c->undo->roll_back_all();
  s->gate_leave_all(c);
  release_locks(c);
  if (!(start_flags(c) & DB_START_UNDO_LOGS)) {
    s->discard_since_checkpoint(c->database);
  }
  set_last_temp_table_id(c);
  if (k && !(c->flags & TXN_CONN_DISCONNECTING)) c->component->end_transaction(c);
  if (e) {
    c->extension->rollback(c);
    if (!(c->flags & TXN_CONN_DISCONNECTING)) extension_end_transaction(c);
  }
}

void txn_rollback_to_savepoint(TxnConnection* c, uint32_t records, int32_t savepoint) {
  UndoLog* undo = c->undo;
  const uint32_t current = undo != nullptr ? undo->record_count() : 0;
  const bool extension = c->database != nullptr && c->database->extension != nullptr;
  if (records == current && !extension) return;
  if (!(start_flags(c) & DB_START_UNDO_LOGS)) {
    // Nothing was recorded to go back to: the whole transaction goes.
    txn_rollback_work(c);
    return;
  }
  const uint32_t undone = current > records ? current - records : 0;
  // The record comes first: a crash after it and before the walk ends replays the walk in
  // full, while a walk whose record never reached the log would leave replay with rows
  // this transaction no longer has, and a commit after it would make them permanent.
  if (c->log != nullptr && !(c->log->txn_flags & TXN_FLAG_NOT_LOGGED)) {
    if (LogWriter* w = open_log(c)) log_write_rollback_to(w, c->log, undone);
  }
  if (undo != nullptr) undo->roll_back(undone, savepoint);
}

bool txn_rollback(TxnConnection* c) {
  if (!end_allowed(c)) return false;
  TxnServices* s = txn_services();
  s->end_transaction_cursors(c);
  s->free_savepoints(c);
  // A real error pending before the rollback is what the caller reports; the rollback's
  // own steps must neither be blocked by it nor replace it.
  ErrorState saved;
  const bool pending = err_pending();
  if (pending) {
    err_save_state(&saved);
    err_clear();
  }
  txn_rollback_work(c);
  if (pending) err_restore_state(&saved);
  ++c->rollbacks;
  c->nesting = 0;
  s->reset_transaction_marks(c);
  c->marks_reset = true;
  return true;
}

// ---- pending foreign-key violations -------------------------------------------------------

uint32_t txn_pending_ri_error(TxnConnection* c, const char** table, const char** foreign_key) {
  *table = nullptr;
  *foreign_key = nullptr;
  // The owner's list has the newest entry first: the earliest still violated is the last.
  const PendingRiEntry* earliest = nullptr;
  if (c->locks != nullptr) {
    for (const PendingRiEntry* e = c->locks->pending_ri; e != nullptr; e = e->next)
      if (e->count != 0) earliest = e;
  }
  if (earliest == nullptr) return ERR_SUCCESS;
  txn_services()->foreign_key_names(c, earliest->table_id, earliest->index_id, table, foreign_key);
  return ERR_FK_NO_PARENT;
}
