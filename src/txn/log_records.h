// The record kinds of the transaction log and their writers: when each kind is written and its
// body, byte for byte, by log format version. Every record starts with the header of
// log_writer.h (type byte, optional table id, optional connection id); the connection and
// table preambles (CONNECT, user record, TABLE_DEF or OBJECT_STAMP and TABLE_FLAG) are
// written in the same writer-busy section as the record they precede.
//
// The type byte: bits 0-5 the kind; 0x40 = the table id is omitted (no table, or the same
// table as the record before and not a TABLE_DEF); 0x80 = the connection id is omitted.
//
// The callers live in higher folders (statement execution, transaction end, checkpoint,
// definitions, auditing): they describe their connection, table and values through the
// plain views below, which the connection and the table definition embed or fill. Values
// arrive in their type's stream encoding (the value type's write_stream into a buffer).
//
// Thread-safety: every writer takes the writer-busy protocol itself; a view belongs to the
// task of its connection while a writer runs.
#pragma once

#include <cstdint>

#include "txn/log_writer.h"

enum LogRecordKind : uint8_t {
  LOGREC_TABLE_DEF = 0,
  LOGREC_INSERT = 1,
  LOGREC_UPDATE = 2,
  LOGREC_DELETE = 3,
  LOGREC_STATEMENT = 4,
  LOGREC_ROLLBACK_TO = 5,
  LOGREC_COMMIT = 6,
  LOGREC_ROLLBACK = 7,
  LOGREC_CONNECT = 8,
  LOGREC_DISCONNECT = 9,
  LOGREC_LOG_START = 10,
  LOGREC_SHUTDOWN = 11,
  LOGREC_CHECKPOINT = 12,
  LOGREC_STATEMENT_OLD = 13,   // never written
  LOGREC_UPDATE_BY_ROW = 14,   // never written
  LOGREC_SECTION_BEGIN = 15,
  LOGREC_SECTION_END = 16,
  LOGREC_UNLOGGED_COUNT = 17,
  LOGREC_TXN_MARK = 18,
  LOGREC_PROC_CALL = 19,
  LOGREC_PROC_MARK = 20,
  LOGREC_BEGIN = 21,
  LOGREC_MARK = 22,
  LOGREC_TABLE_FLAG = 23,
  LOGREC_PROC_DEF = 24,
  LOGREC_NAMED_USER_LIST = 25,
  LOGREC_ID_EXPRESSION = 26,
  LOGREC_UPDATE_ALL = 27,      // never written
  LOGREC_UPDATE_FLAGGED = 28,
  LOGREC_CONN_MARK_A = 29,
  LOGREC_CONN_MARK_B = 30,
  LOGREC_ID_RANGE = 31,
  LOGREC_ROW_REFERENCE = 32,
  LOGREC_COMMIT_NAMED = 33,
  LOGREC_DEF_SECTION_BEGIN = 34,
  LOGREC_DEF_SECTION_END = 35,
  LOGREC_DEF_STATEMENT = 36,
  LOGREC_JAVA_CLASS = 37,
  LOGREC_JAVA_INSTALL = 38,
  LOGREC_KIND39 = 39,          // never written
  LOGREC_OBJECT_STAMP = 40,
  LOGREC_AUDIT = 41,
  LOGREC_CONN_MODE = 42,
  LOGREC_DTC_PREPARE = 43,
  LOGREC_DTC_FORGET = 44,
  LOGREC_NOTE = 45,
  LOGREC_DTC_END = 46,
  LOGREC_USER = 47,
  LOGREC_RESTART_OPEN = 48,
  LOGREC_OPEN_TRANSACTION = 49,
};
static_assert(LOGREC_OPEN_TRANSACTION + 1 == LOG_RECORD_KINDS);

constexpr uint8_t LOG_TYPE_NO_TABLE = 0x40;
constexpr uint8_t LOG_TYPE_NO_CONNECTION = 0x80;
constexpr uint8_t LOG_TYPE_KIND_MASK = 0x3f;

// Built-in options the log reads (the built-in option table is the registry; until it
// lands, these are their numbers): 54 delayed commit (acknowledges before durability, off
// by default), 56 the delayed commit's flush delay in milliseconds.
constexpr int LOG_OPTION_DELAYED_COMMIT = 54;
constexpr int LOG_OPTION_DELAYED_COMMIT_MS = 56;

// Connection log flags.
constexpr uint32_t LOG_CONN_CONNECT_WRITTEN = 0x1;
constexpr uint32_t LOG_CONN_USER_WRITTEN = 0x2;
// Transaction flags the log reads and writes (the connection's transaction flag word).
constexpr uint32_t TXN_FLAG_BEGIN_WRITTEN = 0x1;
constexpr uint32_t TXN_FLAG_NOT_LOGGED = 0x2;
// Set while the undo log walks back (a rollback or a rollback to a savepoint).
constexpr uint32_t TXN_FLAG_ROLLING_BACK = 0x8;
constexpr uint32_t TXN_FLAG_LOG_PROC_CALLS = 0x40;
constexpr uint32_t TXN_FLAG_DEF_SECTION = 0x1000;
constexpr uint32_t TXN_FLAG_CONN_MODE = 0x20000;
// The database's rollback observer wants to hear of this transaction's next rollback
// (cleared by the rollback that tells it, and by commit).
constexpr uint32_t TXN_FLAG_ROLLBACK_OBSERVED = 0x40000;
constexpr uint32_t TXN_FLAG_OPEN_ACROSS_RESTART = 0x100000;
// Table log flags (the table definition's flag word).
constexpr uint32_t TABLE_LOG_EXTRA_FLAG_RECORD = 0x2000;
constexpr uint32_t TABLE_LOG_WHOLE_ROWS = 0x20000;
constexpr uint32_t TABLE_LOG_DEF_SINCE_OPEN = 0x4000000;
constexpr uint32_t TABLE_LOG_DEF_THIS_LOG = 0x8000000;
// Value flags of the update paths.
constexpr uint16_t LOG_VALUE_CHANGED = 0x400;
constexpr uint16_t LOG_VALUE_TYPE_FLAG = 0x800;
// Column-entry descriptor bits (shared with the undo log).
constexpr uint16_t LOG_ENTRY_COLUMN_MASK = 0x1fff;
constexpr uint16_t LOG_ENTRY_TYPE_FLAG = 0x2000;
constexpr uint16_t LOG_ENTRY_NULL = 0x4000;
constexpr uint16_t LOG_ENTRY_LAST = 0x8000;

// Internal checks.
constexpr uint32_t CHECK_LOG_NULL_IN_NOT_NULL = 100900;
constexpr uint32_t CHECK_LOG_MISSING_KEY_VALUE = 100901;
constexpr uint32_t CHECK_LOG_COLUMN_SET_MISMATCH = 100905;

// A name as the log writes it: bit 7 of the length byte = needs quoting in SQL.
struct LogName {
  const char* text = nullptr;
  uint8_t length = 0;   // at most 127
  bool quoted = false;
};

// A value in its type's stream encoding; `missing` values are written as an empty string.
struct LogValue {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  bool null = false;
  uint16_t flags = 0;   // LOG_VALUE_CHANGED, LOG_VALUE_TYPE_FLAG
};

// What the log keeps of a connection (embedded in the connection record).
struct LogConnection {
  uint16_t number = 0;
  bool internal = false;
  LogName login_user;       // none: length 0 and text nullptr
  LogName effective_user;
  uint32_t log_flags = 0;   // LOG_CONN_*
  uint32_t txn_flags = 0;   // TXN_FLAG_*
  LogPosition begin_position = 0;
  uint32_t unlogged_count = 0;
  // Built-in option 54 (delayed commit), off by default: when on, a commit is ACKNOWLEDGED
  // BEFORE IT IS DURABLE; the group-commit timer flushes it within option 56's delay, and a
  // crash in between loses it.
  uint8_t delayed_commit = 0;
};

// Bit 0 of a column's attribute byte (the catalog's column flag): NULL is allowed, and the
// column owns a bit of the row image's null bitmap.
constexpr uint8_t LOG_COLUMN_NULLABLE = 0x1;

struct LogColumn {
  LogName name;
  uint16_t type_code = 0;
  uint32_t type_width = 0;
  bool width_unbounded = false;  // the type's flag 8: written as 0x7fffffff
  uint8_t attributes = LOG_COLUMN_NULLABLE;  // the low byte of the column's flags
  bool nullable() const { return (attributes & LOG_COLUMN_NULLABLE) != 0; }
};

struct LogColumnSet {
  int32_t id = 0;
  bool has_condition = false;
  LogValue condition;          // its SQL text as a value
  bool has_key_expression = false;
  LogValue key_expression;
  const int32_t* columns = nullptr;
  uint32_t column_count = 0;
};

// What the log needs of a table definition.
struct LogTable {
  int32_t id = 0;
  int32_t creator = 1;         // user id 0: the catalog's tables
  uint8_t storage_kind = 0;    // 3, 4: temporary; 6: not logged
  uint32_t flags = 0;          // TABLE_LOG_*
  LogName owner;
  LogName name;
  uint32_t column_slots = 0;
  const LogColumn* columns = nullptr;
  uint32_t column_count = 0;
  // The chosen row key (-1 = not chosen yet): its key columns in key order.
  int32_t row_key_index = -1;
  const uint16_t* key_columns = nullptr;
  uint32_t key_column_count = 0;
  bool has_unique_key = false;  // a usable unique index exists (the row key choice)
  const LogColumnSet* column_sets = nullptr;
  uint32_t column_set_count = 0;
  uint64_t change_stamp = 0;
  uint64_t row_count = 0;
  LogPosition definition_position = 0;
  // The marks generation TABLE_LOG_DEF_SINCE_OPEN and TABLE_LOG_DEF_THIS_LOG belong to
  // (LogWriter::log_clear_table_marks): flags of another generation read as clear.
  uint64_t marks_generation = 0;
};

// A row change: the old and new values per column (update), or the row (insert: `new_values`;
// delete: `old_values`), and per column-set entry whether its condition holds for the old and
// the new row and its key values.
struct LogRowChange {
  LogTable* table = nullptr;
  const LogValue* old_values = nullptr;
  const LogValue* new_values = nullptr;
  bool has_set_values = false;
  const uint8_t* set_old_holds = nullptr;
  const uint8_t* set_new_holds = nullptr;
  const LogValue* set_old_keys = nullptr;
  const LogValue* set_new_keys = nullptr;
  uint32_t flags = 0;   // 0x80: logged as UPDATE_FLAGGED
};
constexpr uint32_t LOG_CHANGE_FLAGGED = 0x80;

// A position at the end of a record, for the caller's flush.
struct LogEnd {
  uint32_t page_number = 0;
  uint32_t offset = 0;
  LogPosition base = 0;
  bool set = false;
};

// ---- row changes ----
// `end` (optional) receives the position at the end of the record, left as it is when no
// record was written; a page the change touched is written only once the log is durable
// up to it.
void log_write_insert(LogWriter* w, LogConnection* c, const LogRowChange* change, LogPosition* end = nullptr);
// The table-and-row form: the row image only; for tables without column sets (100905
// otherwise).
void log_write_insert_row(LogWriter* w, LogConnection* c, LogTable* t, const LogValue* values);
void log_write_update(LogWriter* w, LogConnection* c, const LogRowChange* change, LogPosition* end = nullptr);
void log_write_delete(LogWriter* w, LogConnection* c, const LogRowChange* change, LogPosition* end = nullptr);
// A row change of a temporary table (storage kinds 3 and 4) writes no record: it only
// counts, for a table whose creator is not user 0, as an undo record without a log record
// (the connection's unlogged count, written ahead of its next logged change), so that
// replay's undo counts stay those of the live transaction.
void log_count_unlogged_change(LogWriter* w, LogConnection* c, const LogTable* t);
void log_write_row_reference(LogWriter* w, LogConnection* c, const LogRowChange* change);
// ---- statements and transaction ends ----
// `end` (optional): the position at the end of the record, for log_commit_flush (left unset
// when nothing was written).
void log_write_statement(LogWriter* w, LogConnection* c, const LogValue* text, uint8_t execute, uint8_t second,
                         uint8_t third, LogEnd* end = nullptr);
void log_write_rollback_to(LogWriter* w, LogConnection* c, uint32_t undone);
// Commit: the position at the end of the record in *end (left unset when nothing was
// written); then flush with log_commit_flush.
void log_write_commit(LogWriter* w, LogConnection* c, const LogName* name, LogEnd* end);
void log_write_rollback(LogWriter* w, LogConnection* c);
// Makes a commit durable (or, with the connection's delayed commit, arms the flush).
void log_commit_flush(LogWriter* w, LogConnection* c, const LogEnd& end);
void log_write_disconnect(LogWriter* w, LogConnection* c);
void log_write_log_start(LogWriter* w);
void log_write_restart_open(LogWriter* w);
void log_write_shutdown(LogWriter* w, LogConnection* c);
// Checkpoint of the given client connections: unlogged counts, the CHECKPOINT record (full),
// a forced flush; answers the oldest position still needed.
LogPosition log_write_checkpoint(LogWriter* w, LogConnection* c, LogConnection* const* clients, uint32_t count,
                                 bool full);
void log_write_open_transaction(LogWriter* w, LogConnection* c);
// ---- header-only and one-value records ----
void log_write_simple(LogWriter* w, LogConnection* c, LogRecordKind kind);
void log_write_section(LogWriter* w, LogConnection* c, bool begin);
void log_write_unlogged_count(LogWriter* w, LogConnection* c);
void log_write_txn_mark(LogWriter* w, LogConnection* c, int64_t value);
void log_write_mark(LogWriter* w, LogConnection* c, int64_t value);
void log_write_def_section(LogWriter* w, LogConnection* c, bool begin);
void log_write_def_statement(LogWriter* w, LogConnection* c, const LogValue* text, uint8_t execute, uint8_t second,
                             uint8_t third);
void log_write_conn_mode(LogWriter* w, LogConnection* c, uint8_t flag_byte, int64_t id);
void log_write_commit_named(LogWriter* w, LogConnection* c, const LogName* name);
// ---- procedures, definitions, Java ----
struct LogProcParameter {
  LogName name;
  uint16_t type_code = 0;
  bool skipped = false;
};
struct LogProcedure {
  int32_t id = 0;
  LogName owner;
  LogName name;
  const LogProcParameter* parameters = nullptr;
  uint16_t parameter_count = 0;
  LogPosition stamp = 0;
  bool logged = false;   // PROC_DEF written in this log (in the marks generation below)
  uint64_t marks_generation = 0;
};
void log_write_proc_def(LogWriter* w, LogConnection* c, LogProcedure* p);
// values[i].null = absent.
void log_write_proc_call(LogWriter* w, LogConnection* c, LogProcedure* p, const LogValue* values);
void log_write_proc_mark(LogWriter* w, LogConnection* c);
void log_write_named_user_list(LogWriter* w, LogConnection* c, int64_t id, const LogValue* name_expression,
                               uint8_t flags, char kind_letter, const int64_t* user_ids, uint32_t user_count);
void log_write_id_expression(LogWriter* w, LogConnection* c, int64_t id, const LogValue* expression);
// A and B are present when not all bits are set.
// Formats before 33 log the statement being executed instead.
void log_write_id_range(LogWriter* w, LogConnection* c, int64_t id, uint8_t mode, uint64_t a, uint64_t b,
                        const LogValue* statement);
// The record's position is the class's stamp (*stamp, optional).
void log_write_java_class(LogWriter* w, LogConnection* c, uint32_t class_id, const LogValue* data, LogPosition* stamp);
void log_write_java_install(LogWriter* w, LogConnection* c, const LogName* name, const LogValue* data, uint8_t flag);
// An object logged before is referenced again (kind 0 table, 24 procedure, 37 Java class).
void log_write_object_stamp(LogWriter* w, LogConnection* c, uint8_t object_kind, uint32_t object_id, uint64_t stamp);
// ---- audit, distributed transactions, notes ----
struct LogLongText {
  const char* text = nullptr;
  uint16_t length = 0;
};
void log_write_audit(LogWriter* w, LogConnection* c, uint16_t subtype, uint8_t byte_value, const LogLongText* texts,
                     uint32_t text_count);
LogEnd log_write_dtc_prepare(LogWriter* w, LogConnection* c, uint16_t format, const uint8_t* xid, uint32_t length);
void log_write_dtc_forget(LogWriter* w, LogConnection* c);
bool log_write_dtc_end(LogWriter* w, LogConnection* c);
void log_write_note(LogWriter* w, LogConnection* c, uint8_t subtype, const LogName* texts, uint32_t text_count,
                    uint32_t number);
