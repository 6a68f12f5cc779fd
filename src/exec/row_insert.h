// Row insertion: every row that enters a table through SQL is completed here (defaults,
// autoincrement values, time stamps, the current user), checked (NOT NULL; the check
// constraints run in the instance's insert), surrounded by its row triggers and handed to
// the instance's insert operation (tinst_insert_row), which stores it, maintains every
// index (all entries or none) and writes the log and undo records.
//
// Time stamps: the database's last local and UTC default stamps are packed words
// (Database::last_local_stamp / last_utc_stamp: minute << 32 | microseconds), advanced only
// by compare-and-swap. A stamp the clock would not advance past the last one is the last
// one plus the connection's increment (carrying into the next minute), so the stamps of a
// database are strictly increasing across all its connections.
//
// Autoincrement maxima (ColumnDef::autonumber_max) are read and raised only under the
// table definition's QueueLock (TableDef::load_lock, the definition's one queue lock), so
// that concurrent inserters get distinct values; the recovery path raises them without it.
//
// Defaults made here carry EXPR_BUILDER_MARK: in the row pass of a multi-row insert a slot
// holding such a node is the previous row's default, made again for this row (in place for
// autoincrement values and stamps, so that no node is allocated per row).
//
// Thread-safety: a statement's instance belongs to its task; the stamps and maxima are
// shared as said above.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/date_time.h"

class ColumnDef;
struct Database;
class TableDef;
class StatementContext;
struct ExprNode;
struct TableInstance;
struct TriggerContext;
struct DmlConnectionState;
class ExprBuilder;

// A row source for the statement drivers: the statement's cursor moved forward one row.
// The statement roots implement it; tests hand their own.
class DmlRowSource {
 public:
  // 1 on a row (the scanned instances stand on it), 0 at the end, -1 on a failure (error
  // pending).
  virtual int fetch_next() = 0;
  virtual void rewind() = 0;

 protected:
  ~DmlRowSource() = default;
};
// Whether the statement's cursor can be moved forward row by row (a DmlRowSource, or a
// statement root's PlanCursor); false with 291 raised.
bool dml_can_fetch(StatementContext* context);
// Moves the statement's cursor forward one row: 1 on a row, 0 at the end, -1 on a failure.
int dml_fetch_next(StatementContext* context);

// The stored default expression of a column made into an expression of the statement's
// builder (the SQL component parses the text, the optimizer translates it). Installed by
// the statement layer; until then "not available" (291).
class DmlDefaultCompiler {
 public:
  virtual ~DmlDefaultCompiler() = default;
  virtual ExprNode* compile_default(ExprBuilder* builder, const ColumnDef* column);
};
void dml_set_default_compiler(DmlDefaultCompiler* compiler);

// ---- time stamps ----
inline uint64_t dml_pack_stamp(const Timestamp64& t) { return (uint64_t(t.minutes) << 32) | t.microseconds; }
inline Timestamp64 dml_unpack_stamp(uint64_t w) {
  return Timestamp64{static_cast<DateTime32>(w >> 32), static_cast<uint32_t>(w)};
}
// The stamp after `last` by `increment` microseconds (0 counts as 1), carrying into the
// next minute once.
Timestamp64 dml_stamp_after(const Timestamp64& last, uint32_t increment);
// Advances `last` to `now`, or to last + increment when `now` is not later: the new stamp.
Timestamp64 dml_advance_stamp(std::atomic<uint64_t>* last, const Timestamp64& now, uint32_t increment);
// The next default stamp of the database (local, or UTC), with the connection's precision
// and increment.
Timestamp64 dml_next_timestamp(Database* db, uint32_t increment, bool utc);
// Assigns a stamp to a column (a TIMESTAMP constant converted to the column's type, marked
// as made by the default). False with the error raised.
bool dml_assign_timestamp(TableInstance* inst, ColumnDef* column, const Timestamp64& stamp);

// ---- autoincrement ----
// Reserves `count` values: the first, or 0 for a global column whose partition is exhausted
// or whose database has no global id.
int64_t dml_next_autoincrement(TableDef* table, ColumnDef* column, int64_t count);
// The 64-bit integer value of a node (type codes 1 to 23; others 0).
int64_t dml_value_as_int64(ExprNode* node);
// The end of a global autoincrement column's partition: (global id + 1) x partition size.
int64_t dml_partition_end(const TableDef* table, const ColumnDef* column);

// ---- defaults ----
// Passes of dml_fill_column_default: the statement pass leaves values that refer to columns
// for the row pass; the row pass of a multi-row insert's first row keeps the defaults the
// statement pass made, later rows make them again.
inline constexpr int DML_STATEMENT_PASS = 0;
inline constexpr int DML_ROW_PASS = 1;
inline constexpr int DML_FIRST_ROW_PASS = 2;
// One column's default.
void dml_fill_column_default(ColumnDef* column, StatementContext* context, int row_pass, TableInstance* inst);
// The statement-level default pass (the statement's target when `inst` is null).
void dml_fill_defaults(StatementContext* context, int flag, TableInstance* inst);

// ---- inserts ----
// The statement's target: the first instance of its chain with assigned values (null with
// 144 raised).
TableInstance* dml_target_instance(StatementContext* context);
// What an insert in existing-row mode does when the table holds a row with the inserted
// row's primary key, and what became of the row.
inline constexpr int DML_EXISTING_ERROR = 0;   // the insert goes on (and fails on the key)
inline constexpr int DML_EXISTING_UPDATE = 1;  // the existing row takes the assigned values
inline constexpr int DML_EXISTING_SKIP = 2;    // the row is left out
inline constexpr int DML_ROW_INSERTED = 0;
inline constexpr int DML_ROW_UPDATED = 1;
inline constexpr int DML_ROW_SKIPPED = 2;
struct DmlExistingRow {
  int mode = DML_EXISTING_UPDATE;
  int outcome = DML_ROW_INSERTED;  // set by the core
};
// The common core. `out` receives the row's autoincrement value (or the generated one).
// 0 on success, else the failing status (the task's error).
//
// Existing-row mode (`existing` given: the instance, normally `inst` itself, whose assigned
// values are the row): the table's primary key is looked up with the assigned key values
// before anything else. A row found is locked for its change and then, as `how` says
// (default: update), updated with the assigned values through the positioned update
// (update triggers, time-stamp defaults refreshed; columns not assigned keep their values)
// or left as it is; its lock is kept to the transaction's end. No row found (or a key
// column not assigned, or NULL): the column defaults are filled in (the caller leaves them
// to the core in this mode) and the row is inserted. A table without a primary key is
// refused with 428 (the table).
uint32_t dml_insert_prepared_row(TableDef* table, StatementContext* context, TriggerContext* triggers,
                                 TableInstance* inst, bool reset, int64_t* out, TableInstance* existing,
                                 DmlExistingRow* how = nullptr);
// The existing row of the assigned primary key: 1 when the instance stands on it, locked
// for its change; 0 when there is none; -1 with the error raised.
int dml_find_existing_row(TableInstance* inst);
// INSERT of one row with trigger context: the status of ending the context (0), or the
// error's status.
uint32_t dml_insert_row(StatementContext* context, TableInstance* inst = nullptr, TableInstance* existing = nullptr);
// INSERT from a query: the rows inserted.
uint64_t dml_insert_all_rows(StatementContext* context);
// Inserts without trigger context (an update's moved rows).
uint32_t dml_insert_plain(StatementContext* context);
uint32_t dml_insert_into_instance(StatementContext* context, TableInstance* inst);

// ---- shared by the drivers ----
// Names the connection's transaction as the instance's log and undo target. The one place
// that decides whether row changes record undo: a connection without an undo log (a
// database without undo logs, whose rollback discards everything since the last
// checkpoint) records none for inserts, deletes and updates alike; any other records every
// change. The log target is the table's log description when the stored part has one.
void dml_attach_transaction(TableInstance* inst, DmlConnectionState* conn);
