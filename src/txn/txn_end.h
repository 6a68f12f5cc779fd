// Transaction ends: the per-connection nesting of BEGIN and COMMIT, the checks that may
// refuse a commit, commit work (commit record, undo log settled, durability wait, locks
// released) and rollback work (rollback record, undo log rolled back, locks released), and
// the list of foreign-key violations whose resolution waits for commit.
//
// The connection and the database live in higher folders: each connection embeds a
// TxnConnection and each database a TxnDatabase, and what this module needs of the rest of
// the connection (cursors, the modification gate, the exclusive section, temporary tables,
// the checkpoint, savepoints) goes through TxnServices, which the server installs at
// start-up. Until then every service records "not available" (291) and answers its failure
// value.
//
// Durability order of a commit: the commit record is written, the undo log is settled, the
// committer waits until the record is durable, and only then are its locks released. Another
// transaction therefore never reads (and cannot report to its client) a change whose commit
// could still be lost. Delayed commit (option 54, off by default) is the one exception by
// design: it acknowledges before durability.
//
// A database without undo logs (start flag 0x40 clear) rolls back by discarding every change
// since the last checkpoint. So that such a rollback never discards committed work, every
// commit that changed data checkpoints in that mode, with or without a transaction log.
//
// Thread-safety: everything runs on the task serving the connection; the connection's
// fields belong to that task. The database's fields are read only.
#pragma once

#include <cstdint>

#include "txn/log_records.h"

class UndoLog;
struct LockOwner;
struct IndexDef;
struct TxnConnection;
struct TxnDatabase;
struct TableList;

// TxnConnection::flags.
constexpr uint32_t TXN_CONN_CHECKPOINT_WANTED = 0x10;
constexpr uint32_t TXN_CONN_DISCONNECTING = 0x800;
constexpr uint32_t TXN_CONN_IN_COMMIT_HOOK = 0x1000;
// The transaction made a definition that took pages (a table's first page, an index's tree):
// page allocations are not logged, so its commit first takes a checkpoint while the
// transaction is still open (its undo chain recorded with it). Recovery then finds the
// pages in the checkpoint's image, never a committed catalog row naming pages the restored
// file does not hold; a crash before the commit record rolls the definition back through
// that chain.
constexpr uint32_t TXN_CONN_DEFINITION_PAGES = 0x2000;
// 0x4000 and 0x8000 are log replay's (log_replay.h: TXN_CONN_REPLAYING_STATEMENT,
// TXN_CONN_DEF_SECTION).
// The database's start flags read here.
constexpr uint32_t DB_START_UNDO_LOGS = 0x40;
constexpr uint32_t DB_START_TRANSACTION_LOG = 0x80;
constexpr uint32_t DB_START_COMMIT_NAMES = 0x400;
// Database states.
constexpr int32_t TXN_DB_CLOSED = 0;
constexpr int32_t TXN_DB_OPEN = 1;

// Internal check: a checkpoint at commit failed.
constexpr uint32_t CHECK_TXN_COMMIT_CHECKPOINT = 101200;

// A commit name of the storage extension.
struct TxnCommitName {
  const char* text = nullptr;
  uint8_t length = 0;
};

// The storage extension's transaction hooks (its observer flag: the connection's pointer
// is set).
class TxnExtensionHooks {
 public:
  virtual ~TxnExtensionHooks() = default;
  virtual void before_commit(TxnConnection* c) = 0;
  // A commit name, or false for none.
  virtual bool commit(TxnConnection* c, TxnCommitName* name) = 0;
  virtual void after_commit(TxnConnection* c) = 0;
  virtual void end_transaction(TxnConnection* c) = 0;
  virtual void before_rollback(TxnConnection* c) = 0;
  virtual void rollback(TxnConnection* c) = 0;
};

// The transaction hooks of the component of kind 4. The pre-commit check vetoes by
// recording an error in the task.
class TxnComponentHooks {
 public:
  virtual ~TxnComponentHooks() = default;
  virtual void pre_commit_check(TxnConnection* c) = 0;
  virtual void commit(TxnConnection* c) = 0;
  virtual void before_rollback(TxnConnection* c) = 0;
  virtual void end_transaction(TxnConnection* c) = 0;
};

class DtcEnlistment;

// Replay state of a connection's prepared distributed transaction.
constexpr uint8_t TXN_DTC_NONE = 0;       // none, or it ended in the log
constexpr uint8_t TXN_DTC_PREPARED = 1;   // prepared and still open at the end of the log
constexpr uint8_t TXN_DTC_COMMITTED = 2;  // prepared, then committed in the log (its end not logged)

// What this module keeps of a connection (embedded in the connection record).
struct TxnConnection {
  TxnDatabase* database = nullptr;
  LogConnection* log = nullptr;         // its txn_flags bit 0x1: log records written
  UndoLog* undo = nullptr;              // none: the database keeps no undo logs
  LockOwner* locks = nullptr;           // none: nothing to release
  TxnExtensionHooks* extension = nullptr;
  TxnComponentHooks* component = nullptr;
  uint32_t flags = 0;                   // TXN_CONN_*
  uint16_t nesting = 0;
  int16_t open_log_sections = 0;
  int64_t atomic_op_start = -1;
  int32_t last_temp_table_id = 0;
  // The connection's declared temporary tables (the catalog's list; none: it has none),
  // emptied at commit when their rows go then.
  TableList* temp_tables = nullptr;
  bool internal = false;
  bool distributed_enlisted = false;
  bool released_for_local = false;
  // Distributed transactions (distributed_transactions.h), on the connection's task: the
  // enlistment (one reference), and whether a commit or rollback reset the transaction marks
  // since it was attached (a new import may then drop it). Recovery: the prepare information
  // replay found (mem_alloc'd) and the replay state (TXN_DTC_*).
  DtcEnlistment* enlistment = nullptr;
  bool marks_reset = false;
  uint8_t dtc_replay_state = 0;
  uint32_t prepare_info_size = 0;
  uint8_t* prepare_info = nullptr;
  uint64_t commits = 0;                 // connection counter 76
  uint64_t rollbacks = 0;               // connection counter 77
};

// The database's storage extension as the undo log tells it of savepoints: a savepoint
// made, and a rollback to one (a statement-level undo, savepoint -1, is not told).
class TxnSavepointObserver {
 public:
  virtual ~TxnSavepointObserver() = default;
  virtual void savepoint_created(TxnConnection* c, int32_t savepoint) = 0;
  virtual void rolled_back_to(TxnConnection* c, int32_t savepoint) = 0;
};

// The database's observer of rollbacks: told when a rollback of a transaction that asked
// for it (TXN_FLAG_ROLLBACK_OBSERVED) starts, before anything is undone.
class TxnRollbackObserver {
 public:
  virtual ~TxnRollbackObserver() = default;
  virtual void rollback_starting(TxnConnection* c) = 0;
};

// What this module reads of a database (embedded in the database record).
struct TxnDatabase {
  uint32_t start_flags = DB_START_UNDO_LOGS;
  int32_t state = TXN_DB_OPEN;
  LogWriter* log = nullptr;             // open while start flag 0x80 is set
  TxnSavepointObserver* extension = nullptr;      // the storage extension, when it has one
  TxnRollbackObserver* rollback_observer = nullptr;
  // The value of the storage operation the database is marked as running; the undo of a
  // database-level value hands the recorded value back (txn_restore_database_value).
  uint32_t operation_value = 0;
};

// The database's restore of a value its undo log recorded (undo kind 3).
inline void txn_restore_database_value(TxnDatabase* db, uint32_t value) { db->operation_value = value; }

// What the folders above provide (the server installs it).
class TxnServices {
 public:
  virtual ~TxnServices() = default;
  // The task's exclusive section of the database: its nesting, leave and enter one level.
  virtual uint32_t exclusive_nesting();
  virtual void leave_exclusive();
  virtual void enter_exclusive();
  // False when the task is inside the exclusive section while others hold gate entries or
  // the gate is closed.
  virtual bool gate_is_clear();
  virtual void gate_enter(TxnConnection* c);
  virtual void gate_leave_all(TxnConnection* c);
  // Cursors closed or reset at the end of a transaction; all savepoints freed; the
  // transaction marks reset; the task's commit-took-place flag set.
  virtual void end_transaction_cursors(TxnConnection* c);
  virtual void free_savepoints(TxnConnection* c);
  virtual void reset_transaction_marks(TxnConnection* c);
  virtual void note_commit_in_request(TxnConnection* c);
  // Temporary tables whose rows go at commit are emptied; false with the error recorded.
  virtual bool empty_temporary_tables_at_commit(TxnConnection* c);
  // The largest temporary table id of the connection (unsigned order, from the floor), or -1.
  virtual int32_t max_temporary_table_id(TxnConnection* c);
  // A forced, waited checkpoint: ERR_SUCCESS or the failure row.
  virtual uint32_t checkpoint(TxnDatabase* db);
  // Without undo logs: every table's saved counters restored and every change since the
  // last checkpoint discarded.
  virtual void discard_since_checkpoint(TxnDatabase* db);
  // The names of a foreign key (by its table's and its own id) and of its table, for error
  // 366; "" for a name not found.
  virtual void foreign_key_names(TxnConnection* c, uint32_t table_id, uint32_t index_id, const char** table, const char** name);
  // Yields between the release of a changing commit and its durability wait.
  virtual void yield_repeatedly();
};

void txn_set_services(TxnServices* services);
TxnServices* txn_services();

// BEGIN TRANSACTION.
void txn_begin(TxnConnection* c);
// COMMIT at the connection's nesting level: the remaining nesting count when it only
// decremented it, else 0 with the outcome in the task's error state.
uint32_t txn_commit_nested(TxnConnection* c);
// The checks and the commit at level 0: true when committed, false when refused.
bool txn_commit(TxnConnection* c);
// Commit work and rollback work (also the replay of commit and rollback records).
void txn_commit_work(TxnConnection* c);
void txn_rollback_work(TxnConnection* c);
// ROLLBACK TO SAVEPOINT: undoes the changes made after the undo position (record count,
// savepoint number; savepoint -1: a statement's own changes). Nothing happens when the
// position is the current one and the database has no storage extension to tell. A
// database without savepoints (start flag 0x40 clear) rolls the whole transaction back.
// Otherwise the ROLLBACK_TO record (the number of records undone) is written first, unless
// the connection does not log (TXN_FLAG_NOT_LOGGED), and then the undo log walks back, so
// that replay undoes exactly what the log says was undone.
void txn_rollback_to_savepoint(TxnConnection* c, uint32_t records, int32_t savepoint);
// ROLLBACK: refuses (false, error recorded) under the conditions of commit's first checks;
// a pending real error survives the rollback.
bool txn_rollback(TxnConnection* c);
// Whether the transaction may end now, as ROLLBACK asks: not enlisted in a distributed
// transaction (81), outside an atomic operation (317) and every log section (311). False
// with the error recorded.
bool txn_end_allowed(TxnConnection* c);
// Pending foreign-key violations: the counts the index layer keeps in the connection's lock
// owner (txn_adjust_pending_ri, index_entry_locks.h), one list for the statement's end check
// and for commit. ERR_FK_NO_PARENT with the names of the earliest foreign key still
// violated, else ERR_SUCCESS.
uint32_t txn_pending_ri_error(TxnConnection* c, const char** table, const char** foreign_key);
