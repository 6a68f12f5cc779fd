// The checkpoint of a database: every table's counters go to the catalog, the statistics
// and the log are brought up to date (a CHECKPOINT record, flushed), and every changed page
// of the data files is written; the main header that commits the checkpoint carries the
// log position from which recovery replays. When the database renews its log after each
// checkpoint, the old log is deleted and a new one begun only after that header is durable.
//
// Durability order of one checkpoint: the log flushed up to the CHECKPOINT record; every
// changed page written and the data files synced (a failed sync stops the database, 437,
// never retried); the headers rewritten and synced, the main header last (it names the new
// checkpoint and the log position); only then the journal's images obsolete and the old log
// deleted (its directory synced) and the new log created.
//
// Thread-safety and lock order: the database's modification gate first, then its exclusive
// section; released in reverse. A task inside the exclusive section must not wait for the
// gate while other connections hold entries. A second checkpointer waits in the gate.
#pragma once

#include <cstdint>

#include "cache/storage_provider.h"
#include "runtime/error_codes.h"
#include "runtime/message_numbers.h"
#include "txn/database_log.h"

// A checkpoint of `db` on the task of `current`. force 1 runs the steps even when nothing
// asks for them; rejoin 1 gives the connection its gate entry back as the gate reopens;
// wait 1 retries closing the gate until it succeeds. ERR_SUCCESS, or ERR_CHECKPOINT_BUSY
// when the gate could not be closed and wait is 0 (nothing done).
ErrorRow ckpt_database(DatabaseLog* db, TxnClient* current, int force, int rejoin, int wait);
// The held form (backup, request service): gate closed, section entered, steps 1 to 9 run;
// ERR_SUCCESS holding both, or ERR_CHECKPOINT_BUSY without waiting.
ErrorRow ckpt_hold_begin(DatabaseLog* db, TxnClient* current);
// Step 10, then the section is left and the gate reopened.
void ckpt_hold_end(DatabaseLog* db, TxnClient* current, int rejoin);
// The steps alone, for callers that hold the gate and the section already (log truncation,
// database close). Nothing for a read-only database.
void ckpt_run_steps(DatabaseLog* db, TxnClient* current);
// The storage provider of a database's files: the one registered for its page-cache number,
// else the built-in one (loaded on first use). The checkpoint and the undo pages reach the
// files and the page headers through it. Internal check 100720 when no provider can be had
// (the built-in factory refused).
StorageProvider* txn_storage_provider(uint8_t database);
constexpr uint32_t CHECK_TXN_NO_STORAGE_PROVIDER = 100720;
// The provider's checkpoint operation answered a failure.
constexpr uint32_t CHECK_TXN_CHECKPOINT_FAILED = 100721;
// Pieces of the steps.
void ckpt_save_table_counters(DatabaseLog* db);
void ckpt_message(uint32_t message, DatabaseLog* db);
void ckpt_finish(DatabaseLog* db);
