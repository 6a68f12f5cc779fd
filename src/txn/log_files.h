// The log as a pair of files: opening the log file and its mirror, bringing the two into
// agreement, the header fields kept by the log (shared flag, marked positions, in-use mark),
// and the ways a log is ended and begun anew: truncation (the old log deleted), renaming the
// old log away, and the restart that writes the first records of a new log.
//
// Durability:
// - Ending a log runs a checkpoint first and deletes or renames the old log only once the
//   main header that names the checkpoint and the log position is synced; every unlink and
//   rename syncs its directory before the new log is created.
// - The new log continues the database's log space: its first record lies at the old log's
//   end, which is the position the checkpoint recorded, so recovery finds where to start in
//   either log.
//   The new log's header and first pages are synced (and its directory) before its first
//   record; a log whose header page never became durable held no durable record.
// - Reconciliation never copies the shorter, torn or disagreeing file over the other: the
//   source is the file that holds every page of the other (same bytes up to the shorter
//   used length), and a disagreement in the common part refuses the open (-29980).
//
// Thread-safety: truncation holds the database's gate and exclusive section from begin to
// perform or abandon; header updates take the writer-busy protocol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/error_codes.h"
#include "txn/database_log.h"

// Open flags (the file layer's): create when missing; create fresh at a restart.
constexpr uint32_t LOG_OPEN_CREATE = 0x100;
constexpr uint32_t LOG_OPEN_FRESH = 0x102;

// Results of reconciling the log and its mirror.
enum LogMirrorResult : int32_t {
  LOG_MIRROR_OK = 0,
  LOG_MIRROR_LOG_BAD = -29986,
  LOG_MIRROR_MIRROR_BAD = -29981,
  LOG_MIRROR_DISAGREE = -29980,
};

// Opens the log file and, with a mirror name, the mirror (created when missing); a missing
// log with a present mirror is created and filled from the mirror by the reconciliation.
// The database keeps the names that opened. Then reconciles the two and opens the writer
// (continuing after the last whole record). 0, an errno value, a LogOpenResult or a
// LogMirrorResult.
int32_t log_open_files(DatabaseLog* db, const char* log_name, const char* mirror_name, uint32_t flags);
// Brings the log file and the mirror of `db` (by the names it keeps) into agreement, before
// the writer opens them.
int32_t log_reconcile_mirror(DatabaseLog* db);

// A new log after the old one was ended: LOG_START (or RESTART_OPEN with open transactions
// and the feature), then OPEN_TRANSACTION per connection carrying its transaction across.
// Answers `status`. A new log that cannot be made stops the database (437): a database
// that keeps a log never goes on without one.
ErrorRow log_restart(DatabaseLog* db, ErrorRow status);

// Truncation. begin: ERR_SUCCESS with the gate closed and the exclusive section entered,
// or ERR_LOG_TRUNCATE_OPEN_TRANSACTIONS (nothing held, the log untouched) when a client
// connection has an open transaction (unless the feature and keep = 0), or the gate could
// not be closed.
ErrorRow log_truncate_begin(DatabaseLog* db, TxnClient* current, int keep);
void log_truncate_abandon(DatabaseLog* db, TxnClient* current);
// Runs the checkpoint steps, then ends the log (delete 1: deleted; 0: renamed to the first
// free name of its series, the new name copied to `new_name` when given), restarts the log,
// leaves the section and reopens the gate. The restart's status; ERR_FATAL_FILE_SYNC when
// the rename failed with the old log still under its name (it goes on); a rename whose
// directory sync failed stops the database.
ErrorRow log_truncate(DatabaseLog* db, TxnClient* current, int delete_log, char* new_name, size_t new_name_size);
// Closes the log and deletes the log file and the mirror (their directory synced); a
// deletion that fails is internal error 104802. Nothing when the database has no log name.
void log_delete(DatabaseLog* db, TxnClient* current);

// Header fields of the log file and the mirror.
void log_set_header_flag(DatabaseLog* db, bool on);
void log_set_header_fields(DatabaseLog* db, LogPosition position);
void log_note_header_position(DatabaseLog* db, LogPosition position);
void log_mark_not_in_use(DatabaseLog* db);

// Internal error: an old log could not be deleted, or a renewed log not begun again.
constexpr uint32_t CHECK_LOG_RENEWAL = 104802;
