// Log replay: recovery of a database from its transaction log. The database file is
// consistent as of its last checkpoint; replay reads the log from the position the
// checkpoint recorded to the log's clean end and applies every record again, in log order:
// row changes through the catalog's table cursors, statements by executing their text,
// commits, rollbacks and rollbacks to savepoints through the same transaction operations
// that produced them (txn_end.h, undo_log.h). Transactions left open at the end are rolled
// back by the database open, which ends the connections replay created. A check-only mode
// accepts a log holding nothing but LOG_START and SHUTDOWN records.
//
// Each of the 50 record kinds has its handler in a table (one small function per kind),
// called with the replay's connection and table id. The body of every kind is read as the
// record writers write it (log_records.h); a record cut by the end of the log is never
// applied, and the position after the last complete record is where the writer continues
// (LogWriter::log_continue_at), so a partial record is overwritten rather than followed.
//
// What replay needs of the folders above is declared here and installed by them:
// ReplayServices (connections by number, tables, row changes through table cursors; the
// catalog and the server) and ReplayStatementServices (statement texts and the definition
// operations that ride on them; statement execution). Until installed, each records "not
// available" (291) and answers its failure value, and replay stops with an internal error.
//
// Thread-safety: replay runs on the one task that opens the database, before it admits
// other tasks; no lock of the log is taken while reading.
#pragma once

#include <cstdint>
#include <vector>

#include "txn/log_reader.h"
#include "txn/log_records.h"

struct TxnConnection;

constexpr int32_t LOG_REPLAY_NOT_CLEAN = -29987;  // check-only mode met another record
// A kind above 49, a row that is not found, a record of a table the database does not
// hold, or a record that could not be applied (LogReplayResult::error says why).
constexpr int32_t LOG_REPLAY_BAD_LOG = -29986;

// Internal checks of replay: the services answered no connection (no log bytes lead there).
constexpr uint32_t CHECK_REPLAY_RECORD_FAILED = 100904;  // the replay stream written to
constexpr uint32_t CHECK_REPLAY_NO_CONNECTION = 100906;

// TxnConnection::flags set by replay (the word is txn_end.h's; these are bits it leaves
// free): inside a definition section (DEF_SECTION_BEGIN to DEF_SECTION_END), and while a
// logged statement runs again (its executor then runs it as it was logged, or fails; it never
// takes another way that would log or undo differently).
constexpr uint32_t TXN_CONN_DEF_SECTION = 0x8000;
constexpr uint32_t TXN_CONN_REPLAYING_STATEMENT = 0x4000;

// A column and a column set as a TABLE_DEF record of this log gave them.
struct ReplayColumn {
  uint16_t type_code = 0;
  uint32_t width = 0;
  uint8_t attributes = 0;   // LOG_COLUMN_NULLABLE
};
struct ReplayColumnSet {
  int32_t id = 0;
  bool has_key_expression = false;
};
// A table's shape as logged: its columns, its row key (empty: whole rows identify a row)
// and its column sets.
struct ReplayTable {
  int32_t id = -1;
  std::vector<ReplayColumn> columns;
  std::vector<int32_t> key;
  std::vector<ReplayColumnSet> sets;
};

// A row change handed to the table cursors. `body` is positioned after the column-set codes:
// INSERT: the row image; UPDATE and UPDATE_FLAGGED: the key image, then the column entries;
// DELETE and ROW_REFERENCE: the key image; UPDATE_BY_ROW: a whole-row key image, then the
// entries; UPDATE_ALL: the key image and entries, applied to nothing. A row image is the
// null bitmap of the nullable columns (most significant bit first) and the present values;
// a key image is the key columns' values (the row image when `shape` has no key). `shape`
// is the table as a TABLE_DEF of this log gave it, or null when the definition was logged
// before the replayed part (the catalog's definition is the same).
struct ReplayRowChange {
  LogRecordKind kind = LOGREC_INSERT;
  int32_t table = 0;
  const ReplayTable* shape = nullptr;
  ByteStream* body = nullptr;
};
enum class ReplayApply {
  APPLIED,     // applied (or, for a reference, found)
  CUT,         // the body ended with the log: nothing applied
  NOT_FOUND,   // the row of an update, delete or reference is not there, or the record does
               // not fit the table the replayed log defined: a bad log
  FAILED,      // error recorded in the task
};

class ReplayServices {
 public:
  virtual ~ReplayServices() = default;
  // The client connection of the database with that number, created with that number when
  // none exists; null when none can be had.
  virtual TxnConnection* connection(uint16_t number);
  // Ends a connection, rolling back its open transaction.
  virtual void end_connection(TxnConnection* c);
  // Ends every client connection of the database (open transactions rolled back), except
  // one whose distributed transaction replay found prepared: that one stays, in doubt, for
  // recovery to ask the coordinator (a SHUTDOWN or LOG_START record never rolls it back).
  virtual void end_all_connections();
  // TABLE_DEF: the table exists (its row key chosen again); false when it does not.
  virtual bool table_defined(int32_t table);
  virtual ReplayApply apply_row(TxnConnection* c, const ReplayRowChange& change);
  // COMMIT_NAMED: the name handed to the storage extension (the commit follows).
  virtual void commit_name(TxnConnection* c, const uint8_t* name, uint32_t length);
  // DEF_STATEMENT: the next free table id recomputed from the catalog's table of tables.
  virtual void recompute_next_table_id();
};

class ReplayStatementServices {
 public:
  virtual ~ReplayStatementServices() = default;
  // STATEMENT: the text executed on the connection as the logged user.
  virtual void execute(TxnConnection* c, const LogName& user, const uint8_t* text, uint32_t length);
  // ID_RANGE: the definition statement's operation applies the logged id, mode and values.
  virtual void apply_id_range(TxnConnection* c, int64_t id, uint8_t mode, const uint64_t* a, const uint64_t* b);
  // PROC_CALL of a procedure not defined in the replayed part: its parameter type codes
  // from the procedure cache (count, or -1 when unknown).
  virtual int32_t procedure_parameter_types(int32_t id, uint16_t* types, uint32_t capacity);
  // JAVA_CLASS and JAVA_INSTALL.
  virtual void java_class(int32_t class_id);
  virtual void java_install(TxnConnection* c, const LogName& user, const uint8_t* data, uint32_t length);
  // After a JAVA_INSTALL followed by ROLLBACK: the database's Java class state refreshed.
  virtual void java_refresh();
};

void replay_set_services(ReplayServices* services);
ReplayServices* replay_services();
void replay_set_statement_services(ReplayStatementServices* services);
ReplayStatementServices* replay_statement_services();

struct LogReplayResult {
  int32_t status = 0;             // 0, LOG_REPLAY_NOT_CLEAN, LOG_REPLAY_BAD_LOG
  // Where the writer continues: the end of the last complete record.
  uint32_t end_page = 0;
  uint32_t end_offset = 0;
  LogPosition end = 0;
  bool ended_with_shutdown = false;
  uint64_t records = 0;           // records applied
  uint32_t open_across_restart = 0;
  // A record that could not be applied: the error the task was given (then cleared), the
  // record's kind and its position. 0 otherwise.
  uint32_t error = 0;
  uint8_t error_kind = 0;
  LogPosition error_position = 0;
};

enum class LogReplayMode { CHECK_ONLY = 0, REPLAY = 1 };

// Replays `reader` (opened on the log) from `from` (a record start; 0 = the first record).
LogReplayResult log_replay(LogReader* reader, LogPosition from, LogReplayMode mode);

// The replay handlers of the 50 record kinds, one per kind, are a constant table built
// with the program; the database open calls this once at start-up to have every kind's
// handler confirmed. Answers the number of kinds with a handler (LOG_RECORD_KINDS).
uint32_t log_install_replay_handlers();
