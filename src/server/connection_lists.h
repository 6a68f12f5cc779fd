// The connection's lists and the operations on other connections of the same database:
// prepared-statement and cursor records (numbering, limits, free lists), savepoints and
// atomic operations over the connection's undo log, row counts, transaction marks, status
// texts, the request gate, the isolation setting, and the cross-connection searches and
// drops.
//
// Limits: a connection holds at most the value of the statement-count option of prepared
// statements (65000 when it is 0) and at most the cursor-count option of cursors (none when
// 0); beyond them error 193 names which (MSG_LIMIT_PREPARED_STATEMENTS, MSG_LIMIT_CURSORS).
//
// Thread-safety: everything but the cross-connection operations runs on the connection's
// own task. The cross-connection operations walk the database's slots without each
// connection's lock and read only fields that stay valid while a slot is live; a drop of a
// connection that another task serves cancels that task instead of ending the connection
// under it (the connection ends when that task's request notices, request state 4, error
// 284).
#pragma once

#include "txn/distributed_transactions.h"

#include <cstdint>

#include "server/connection.h"

struct ModificationGate;

// A prepared statement of the connection.
struct PreparedRecord {
  PreparedRecord* next = nullptr;
  void* statement = nullptr;
  uint16_t handle = 0;           // signed 16-bit number in the list's descending order
  void* plan_heap = nullptr;
  void* context_heap = nullptr;
  uint16_t in_use = 0;           // either flag keeps the resources when dropped
  uint16_t kept = 0;
  uintptr_t no_handle = 0;
  uint32_t client_handle = 0;    // the client's handle (handle_tables.h); 0 unregistered
  uint8_t record_type = 0;       // PREPARED_TYPE_* (handle_tables.h)
  uint32_t client_options = 0;   // the statement options word the client sent with it
  // A query's plan kept between executions lives in context_heap (a StatementContext,
  // plan_cache.h: req_execute_kept_query), valid under these versions. A plan a cursor
  // ran on (plan_for_cursor) carries the result bindings and the read-only mark of the
  // cursor flags it was opened with; only a cursor opened with the same flags takes it,
  // and an execution never does (plan_cache.h: req_take_cursor_plan).
  uint32_t plan_catalog_version = 0;
  uint16_t plan_schema_version = 0;
  bool plan_for_cursor = false;
  uint16_t plan_open_flags = 0;
  // The value types (a digest) for which a plan with parameter nodes was refused last: runs
  // with those types fold their values at once instead of building twice. 0: none.
  uint32_t plan_refused_types = 0;
  // A searched UPDATE's or DELETE's plan kept between executions (statements'
  // DmlKeptChange, plan_cache.h: req_execute_kept_change), valid under the plan versions
  // above; freed with the query plan (conn_destroy_prepared_context).
  void* change_plan = nullptr;
};

inline constexpr char CURSOR_KIND_PREPARED = '(';
inline constexpr char CURSOR_KIND_PROCEDURE = 'Z';
inline constexpr uint32_t CURSOR_NAME_MAX = 128;
// The no-handle value (handle_tables.h: HANDLE_NONE): real handles are never below 65536.
inline constexpr uint32_t CONN_NO_HANDLE = 0;

// A cursor of the connection.
struct CursorRecord {
  CursorRecord* next = nullptr;
  char kind = CURSOR_KIND_PREPARED;
  uint8_t flags = 0;             // bit 0 open, bit 1 declared, bit 2 statement-only
  void* statement = nullptr;     // the PreparedRecord it runs
  uint16_t open_flags = 0;       // the cursor flags given at open (bit 0: close at end)
  uint16_t nesting_level = 0;
  char name[CURSOR_NAME_MAX + 1] = {};
  uint32_t handle = CONN_NO_HANDLE;  // index + 1 in the high 16 bits once registered
  uint32_t zero = 0;
  // An open query cursor's run (prepared_cursors.cpp): its StatementContext, the client's
  // parameter values it was opened with, and the pending row position (0 none).
  void* plan = nullptr;
  void* values = nullptr;
  uint16_t pending_position = 0;
  // Whether the plan may run again for a later open of the same statement (its markers are
  // parameter nodes), and the versions it was built (or last validated) under.
  bool plan_reusable = false;
  uint16_t plan_schema_version = 0;
  uint32_t plan_catalog_version = 0;
};

// A savepoint of the connection's transaction.
struct Savepoint {
  Savepoint* next = nullptr;     // older
  uint32_t records = 0;          // the undo position at which it was taken
  int32_t savepoint = -1;
  uint32_t sequence = 0;         // undo_records after its increment
  char* name = nullptr;          // C heap; null for an unnamed one
  uint32_t atomic_count = 0;     // atomic operations opened since
};

// Option numbers of the limits (the option table's accessors).
int conn_prepared_limit(const Connection* connection);
int conn_cursor_limit(const Connection* connection);

// ---- Prepared statements ----------------------------------------------------------------
// A new record at its place in prepared_list; error 193 is raised when the limit is reached
// (the record is made all the same: the caller's error check ends the request).
PreparedRecord* conn_new_prepared(Connection* connection);
void conn_destroy_prepared_context(Connection* connection, PreparedRecord* record);
// Unlinks the record (null when it is not in the list) to free_prepared; the new count.
uint32_t conn_drop_prepared(Connection* connection, PreparedRecord* record);
void conn_drop_all_prepared(Connection* connection);

// ---- Cursors -----------------------------------------------------------------------------
// A new cursor at the head with the current nesting level (name cut to 128 characters); null
// with error 193 when the cursor limit is reached.
CursorRecord* conn_new_cursor(Connection* connection, const char* name);
CursorRecord* conn_find_cursor_by_name(Connection* connection, const char* name);
// Ends an open query cursor's run: its plan is closed and destroyed, its parameter values
// freed (prepared_cursors.cpp). Nothing for a cursor without one.
void conn_release_cursor_run(Connection* connection, CursorRecord* cursor);
// Ends the run of a cursor that closes: a plan that may run again goes back to the cursor's
// prepared statement for its next open (plan_cache.h: req_keep_cursor_plan); the rest as
// conn_release_cursor_run.
void conn_end_cursor_run(Connection* connection, CursorRecord* cursor);
// The link before that cursor (to unlink it), or the last link.
CursorRecord** conn_find_cursor_link(Connection* connection, const char* name);
uint16_t conn_max_cursor_level(const Connection* connection);
void conn_unlink_cursor_after(Connection* connection, CursorRecord** link);
// Closes the cursors (all, or only those that cannot stay open: every one while statements
// cannot say) and destroys the prepared statements' contexts.
void conn_close_cursors(Connection* connection, bool all);
// Frees every list and free list (destruction).
void conn_close_all_lists(Connection* connection);

// ---- Savepoints and atomic operations ----------------------------------------------------
Savepoint* conn_new_savepoint(Connection* connection, uint32_t records, int32_t savepoint, const char* name);
void conn_count_undo_record(Connection* connection);
Savepoint* conn_find_savepoint(Connection* connection, const char* name);
Savepoint* conn_free_savepoints(Connection* connection, Savepoint* up_to);
// The undo log's current position packed in 64 bits (records in the low half, savepoint in
// the high half); CONN_NO_POSITION without an undo log.
int64_t conn_undo_position(const Connection* connection);
void conn_begin_atomic_op(Connection* connection, int64_t* saved);
void conn_end_atomic_op(Connection* connection, int64_t saved);
void conn_rollback_atomic_op(Connection* connection, int64_t saved);
void conn_defer_atomic_rollback(Connection* connection, int64_t saved);

// ---- Row counts, marks, texts -----------------------------------------------------------
void conn_set_row_counts(Connection* connection, int32_t statement_count, int32_t to_report);
void conn_reset_row_counts(Connection* connection, int32_t value);
void conn_set_all_row_counts(Connection* connection, int32_t value);
// The start of every request: row counts to report back to -1, the statement count kept.
void conn_begin_request(Connection* connection);
void conn_clear_message(Connection* connection);
// Frees the connection's variable (statement) heap when nothing of it is open: no scope
// entered (its nesting is 0) and no cursor. 1 when freed or when there is none, 0 while
// still in use.
int conn_try_free_variables(Connection* connection);
void conn_set_ext_text(Connection* connection, const char* text);
void conn_set_ext_text2(Connection* connection, const char* text);
void conn_clear_dtc(Connection* connection);
void conn_set_dtc(Connection* connection, void* transaction);
void conn_reset_txn_marks(Connection* connection);
void conn_clear_dtc_fields(Connection* connection);
void conn_mark_txn_ended(Connection* connection);
void conn_flag_slot_dtc(Connection* connection);
// A pending distributed-transaction outcome: a buffer describing the transaction (the
// coordinator's prepare information) and the mode in which its outcome is settled.
// CONN_OUTCOME_SETTLE: an abort rolls the connection's transaction back and a commit commits
// it at its nesting level; CONN_OUTCOME_LEARN_ONLY: nothing is done either way; any other
// mode commits on a commit and leaves an abort alone.
inline constexpr uint32_t CONN_OUTCOME_LEARN_ONLY = 0;
inline constexpr uint32_t CONN_OUTCOME_SETTLE = 1;
// Allocates commit_buffer (replacing one held) and stores its size and mode: the buffer, or
// null for size 0 or when memory ran out.
void* conn_alloc_outcome_buffer(Connection* connection, uint32_t size, uint32_t mode);
void conn_free_outcome_buffer(Connection* connection);
// Settles a pending outcome (nothing without a buffer): the coordinator is asked with the
// buffer and the server's time-out (dtc_outcome_timeout_ms); its answer is applied as the
// mode says and the buffer freed. When it cannot answer: with failures tolerated
// (dtc_outcome_failure_tolerated) message 8894 is printed, the transaction rolled back and
// the buffer freed; otherwise the server stops (fatal system error 77). A connection that
// another connection drops settles it before its disconnect. When the transaction is the
// connection's prepared distributed one, it ends whole as the coordinator decided and its
// enlistment goes with it (dtc_settle_prepared).
void conn_finish_pending_outcome(Connection* connection);
// The connection's distributed transaction as its connection ends (conn_disconnect): a
// prepared one is settled as the coordinator decided (conn_finish_pending_outcome, its
// prepare information taken into the buffer when nothing filled it); any other enlistment
// ends, rolling its transaction back unless `keep_transaction`.
void conn_end_distributed(Connection* connection, bool keep_transaction);
// The connection that embeds `txn` among the live connections of the server's slots, or
// null.
Connection* conn_of_transaction(const TxnConnection* txn);

// The connection side of the distributed-transaction module, installed by
// conn_install_services: the slot's pending-decision flag, events 10 to 12 delivered to the
// slot (whose drain runs them on the connection's task), the isolation level, and the
// prepare information kept as the connection's pending outcome (CONN_OUTCOME_SETTLE) from
// a durable prepare until the outcome arrives.
class ConnectionDtcServices : public DtcConnectionServices {
 public:
  void mark_pending_decision(TxnConnection* c) override;
  bool deliver_event(TxnConnection* c, uint8_t event) override;
  int16_t set_isolation(TxnConnection* c, int16_t level) override;
  void prepared(TxnConnection* c, const uint8_t* info, uint32_t size) override;
  void outcome_reached(TxnConnection* c) override;
};
void conn_install_dtc_services();
// Sets the isolation level; the previous one in the low 16 bits.
uint32_t conn_set_isolation(Connection* connection, uint32_t level);
void conn_release_slot_lock(Connection* connection);

// ---- The request gate -------------------------------------------------------------------
// The database's modification gate (Database::modification_gate); none: nothing to enter.
void conn_gate_enter(Connection* connection);
void conn_gate_leave(Connection* connection);

// ---- Other connections of the same database ---------------------------------------------
// Ends connection number `number` of the asking connection's database: 473, 436 for none,
// ERR_MESSAGE (425) for the asker itself or another database's connection.
uint32_t conn_drop_by_number(Connection* asking, uint32_t number);
// DROP CONNECTION `number` run by `connection`: DBA or connection-DBA authority, else
// message 8327 (error 425); then conn_drop_by_number in the database's exclusive section.
uint32_t srv_drop_connection_statement(Connection* connection, uint32_t number);
// Ends every other client connection of the database.
void conn_drop_all_in_database(Database* database, Connection* keep, bool keep_transaction);
bool conn_user_in_use(Database* database, uint32_t user_id, bool include_own, const Connection* own);
bool conn_any_open_transaction(Database* database);
// Whether another live client connection has the table loaded, by the installed
// table-use test (conn_set_table_use_test: the connection transactions install theirs, a
// connection keeping rows of a global temporary table; none installed: false). Asked
// inside the database's exclusive section; each connection is tested under its slot's
// lock.
bool conn_table_in_use_elsewhere(Database* database, Connection* connection, const void* table);
using ConnTableUseTest = bool (*)(Connection* connection, const void* table);
void conn_set_table_use_test(ConnTableUseTest test);
// Another live client connection's login user name (one reference stored), or false.
bool conn_other_user_in_database(Database* database, Connection* connection, InternedName** name);
