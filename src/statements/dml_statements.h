// The data-changing statements: searched UPDATE (kind 18), searched DELETE (6), INSERT
// (16: VALUES, or rows from a query) and TRUNCATE TABLE (93). Each executor has the
// optimizer build the statement's plan (opt_prepare_statement, sctx_optimize), runs the row
// operations of exec (row_insert.h, row_update.h, row_delete.h), reports the affected-row
// count to the connection (cursor client services' set_row_counts) and records warning 474
// when nothing changed and nothing else was recorded.
//
// Every statement is one atomic operation of its transaction: its start is the undo
// position when it begins (TxnConnection::atomic_op_start while it runs, so that a COMMIT
// or ROLLBACK from inside it is refused), and a failure takes back every row it changed,
// with their index entries, before the error is reported. The statement does not commit:
// commit after the statement is the caller's business (COMMIT, or the connection's
// automatic commit).
//
// The connection's row-change state (DmlConnectionServices of exec/trigger_context.h) is
// kept here per connection (stmt_install_dml_services): its transaction is the task's
// catalog transaction (cat_current_txn). The connection layer calls
// stmt_dml_forget_connection when a connection ends.
//
// Not built yet: the plan cache (a plan is built for every run), delegated plans of
// storage extensions (none exists), the TRUNCATE fast path (TRUNCATE deletes row by row),
// LOCK TABLE and the text-pointer statements. Positioned changes: positioned_changes.h.
//
// Thread-safety: runs on the connection's task; the per-connection state map is guarded by
// a mutex.
#pragma once

#include <cstdint>

class Connection;
struct StatementRecord;
struct TxnConnection;

// Warning "nothing changed" (474) of a data change that touched no row.
inline constexpr uint32_t DML_WARNING_NOTHING_CHANGED = 474;

// Each answers ERR_SUCCESS (473) or the error's row with the error recorded (a warning
// leaves ERR_SUCCESS and stays recorded). `rows` (may be null) receives the row count.
uint32_t stmt_execute_insert(Connection* connection, StatementRecord* statement, int64_t* rows);
uint32_t stmt_execute_update(Connection* connection, StatementRecord* statement, int64_t* rows);
uint32_t stmt_execute_delete(Connection* connection, StatementRecord* statement, int64_t* rows);
uint32_t stmt_truncate_table(Connection* connection, StatementRecord* statement, int64_t* rows);

// The atomic operation of a statement (or of a multi-row INSERT): begin saves the previous
// start, end restores it; with an error pending the changes since the start are undone
// (the pending error survives) and txn_end_atomic_insert answers 1.
struct DmlAtomicOperation {
  TxnConnection* txn = nullptr;
  int64_t saved_start = -1;
  uint32_t records = 0;
  int32_t savepoint = -1;
};
void stmt_begin_atomic(TxnConnection* txn, DmlAtomicOperation* op);
int txn_end_atomic_insert(DmlAtomicOperation* op);

// The row-change state of connections; installed with the statement services.
void stmt_install_dml_services();
void stmt_remove_dml_services();
// Forgets a connection's row-change state (the connection ended).
void stmt_dml_forget_connection(Connection* connection);
