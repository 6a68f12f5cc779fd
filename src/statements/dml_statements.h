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
// An INSERT ... VALUES runs once for the statement's own parameter values and once more for
// each further row of values the request carries (CursorClientServices::next_parameter_row),
// all rows one atomic operation.
//
// A prepared searched UPDATE or DELETE keeps its plan between executions
// (stmt_execute_searched_kept); an INSERT ... SELECT takes the plan of its query from the
// connection's plan cache and gives it back after the run (DmlPlanCacheServices); a direct
// statement plans for its run. TRUNCATE empties a
// table page-wise when it can (stmt_truncate_fast), else row by row.
//
// Not built yet: delegated plans of storage extensions (none exists). Positioned changes:
// positioned_changes.h; LOCK TABLE: lock_table.cpp; WRITETEXT and READTEXT: text_pointers.h.
//
// Thread-safety: runs on the connection's task; the per-connection state map is guarded by
// a mutex.
#pragma once

#include <cstdint>

#include "txn/lock_modes.h"

class Connection;
class TableDef;
struct TableNameRecord;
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
// TRUNCATE's fast path (truncate_table.cpp): a stored table without triggers, without foreign
// keys naming it and not temporary, on a database with undo logs and a transaction log, whose
// user holds ALTER on it, is emptied as a definition statement: the open work committed
// first, the table locked exclusively, its indexes and rows emptied page-wise, the statement
// record (TRUNCATE TABLE "owner"."table", as the current user) made durable, committed.
// Answers 1 when it ran (its outcome recorded in the task, the row count in *rows), 0 when
// the caller is to delete row by row (nothing done, nothing recorded).
int stmt_truncate_fast(Connection* connection, const TableNameRecord* name, int64_t* rows);

// A searched UPDATE's or DELETE's plan kept by a prepared statement between its executions:
// the plan (its markers parameter nodes), the target instance with the translated SET
// values assigned, and the target's checks. Each run resets what a run leaves (the plan's
// evaluations, its cursor, the atomic operation, the row count and warning 474), puts the
// run's values into the nodes (a string value too long for its column is 240, as a literal
// is) and opens the plan again.
struct DmlKeptChange;
class StatementContext;
// Runs a searched UPDATE (`update`) or DELETE. *kept: the change an earlier execution kept,
// which the caller found valid (the schema and catalog versions and every table definition
// it was built under unchanged), or null; it runs again when the values suit its nodes,
// else it is freed and a new plan is built, with parameter nodes when `nodes`. On return
// *kept holds the change to keep (the run succeeded and its plan can run again with other
// values), else null. *reused: the kept change ran; *folded: a new plan asked for nodes
// folded a value in (values of those types are to build without nodes).
uint32_t stmt_execute_searched_kept(Connection* connection, StatementRecord* statement, bool update,
                                    DmlKeptChange** kept, bool nodes, bool* reused, bool* folded);
// The plan of a kept change (its table instances are what the caller validates).
StatementContext* stmt_kept_change_context(const DmlKeptChange* kept);
void stmt_free_kept_change(DmlKeptChange* kept);

// LOCK TABLE t [WITH HOLD] IN SHARE|EXCLUSIVE MODE (kind 15, lock_table.cpp): the table
// (form LOCK_TABLE_FORM_TABLE only, else 413) is looked up with SELECT for share mode and
// ALTER for exclusive mode, then locked for the connection: share mode as a reader of the
// whole table (the writers' table lock, kind B over the whole table, conflicts with it; other
// readers do not), exclusive mode against everyone. The lock waits as any lock does (the
// connection's blocking settings) and ends with the transaction; WITH HOLD keeps it past the
// transaction's end (LK_KEEP_AT_END). A refusal is recorded with the table's name.
inline constexpr int32_t LOCK_TABLE_FORM_TABLE = 1;
inline constexpr uint32_t LOCK_TABLE_SHARE = 0x1;      // statement flags (the front end's)
inline constexpr uint32_t LOCK_TABLE_EXCLUSIVE = 0x2;
inline constexpr uint32_t LOCK_TABLE_HOLD = 0x4;
inline constexpr LockMode LOCK_TABLE_SHARE_MODE = LK_MODE_QUALIFIED_A | LK_QUALIFIER_TABLE;  // 0x3FFE
inline constexpr LockMode LOCK_TABLE_EXCLUSIVE_MODE = LK_MODE_EXCLUSIVE;                    // 0x8000
uint32_t stmt_lock_table(Connection* connection, StatementRecord* statement);
// The table lock of a data change (INSERT, UPDATE, DELETE) on its target, taken before its
// first row changes and held to the transaction's end: kind B over the whole table, as a
// row lock for update takes it (exec tinst_lock_current_row), so that a LOCK TABLE in share
// or exclusive mode of another connection holds the change off. Tables outside the lockable
// ids take none. 473, or the refusal recorded with the table's name.
inline constexpr LockMode LOCK_TABLE_CHANGE_MODE = LK_MODE_QUALIFIED_B | LK_QUALIFIER_TABLE;
uint32_t stmt_lock_table_for_change(TableDef* table);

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

// The plans the executors reuse: the connection's plan cache as the connection layer keeps
// it (the server installs it at start-up, stmt_set_plan_cache_services). An executor asks
// for a kept plan before it has one built, and offers every plan it built or was given back
// after the run, whether the run failed or not. Without the service nothing is kept: a
// lookup finds no plan and a plan offered is freed.
//
// `statement` is the statement the client runs (what the connection layer knows it by);
// `planned` is the record the plan is built from (the query of an INSERT ... SELECT), which
// the executor owns for the run only: a kept plan must not read it after its build.
class DmlPlanCacheServices {
 public:
  virtual ~DmlPlanCacheServices() = default;
  // A plan kept for the statement, reset and opened with the run's values, or none (nothing
  // kept, or what was kept no longer suits the catalog or the values). With none, the
  // service may set STMT_FLAG_PARAMETER_NODES on `planned`: the plan built now is to hold
  // the markers in parameter nodes, so that later runs can reuse it.
  virtual StatementContext* lookup(Connection* connection, StatementRecord* statement, StatementRecord* planned);
  // Takes the plan (reused or built for this run): kept for a later run, or freed.
  virtual void store(Connection* connection, StatementRecord* statement, StatementRecord* planned,
                     StatementContext* plan);
};
void stmt_set_plan_cache_services(DmlPlanCacheServices* services);  // null restores the defaults
DmlPlanCacheServices* stmt_plan_cache_services();

// The connection's settings the executors consult, kept by the connection layer (the server
// installs it, stmt_set_connection_settings; without it both settings are off):
//   - record_last_plan: after each searched UPDATE or DELETE that ran, the statement's plan
//     in its short text form becomes the connection's last plan (set_last_plan, replacing
//     the one before); off, nothing is recorded.
//   - tolerate_undone_change: whether the connection asked to have an INSERT undone by a
//     trigger (ERR_CHANGE_UNDONE_BY_TRIGGER) answered as success. The executors never
//     honour it: the rows are always taken back and the error always stands, since an
//     answer of success would let the caller commit the rest of its transaction believing
//     the rows were kept (txn_end_atomic_insert).
class DmlConnectionSettings {
 public:
  virtual ~DmlConnectionSettings() = default;
  virtual bool record_last_plan(Connection* connection);
  virtual void set_last_plan(Connection* connection, const char* text, uint32_t length);
  virtual bool tolerate_undone_change(Connection* connection);
};
void stmt_set_connection_settings(DmlConnectionSettings* settings);  // null restores the defaults
DmlConnectionSettings* stmt_connection_settings();
// Writes the plan of a searched change (its short plan text) and records it as the
// connection's last plan when the connection records plans. Nothing recorded when the text
// cannot be written; no error is raised for it.
void cur_record_last_plan(Connection* connection, StatementContext* context);

// The row-change state of connections; installed with the statement services.
void stmt_install_dml_services();
void stmt_remove_dml_services();
// Forgets a connection's row-change state (the connection ended).
void stmt_dml_forget_connection(Connection* connection);
