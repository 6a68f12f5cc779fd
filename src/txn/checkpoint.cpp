// The checkpoint of a database (see checkpoint.h).
#include "txn/checkpoint.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "access/builtin_provider.h"
#include "cache/database_file.h"
#include "runtime/date_time.h"
#include "runtime/fatal_error.h"
#include "runtime/message_format.h"
#include "runtime/service_unavailable.h"
#include "txn/distributed_transactions.h"
#include "txn/log_files.h"
#include "txn/log_records.h"
#include "txn/log_writer.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "txn/undo_pages.h"
#include "values/message_timestamp.h"

namespace {

// The most connections one checkpoint lists (the log writes a count per client connection).
constexpr uint32_t kMaxClients = 1024;

// The connections of the database changed while a checkpoint held its gate and section.
constexpr uint32_t CHECK_CKPT_CONNECTIONS_CHANGED = 104803;

DatabaseTxnServices g_checkpoint_unavailable;

DatabaseTxnServices* services_of(DatabaseLog* db) {
  return db->services != nullptr ? db->services : &g_checkpoint_unavailable;
}

const char* file_name_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// S7: the log's CHECKPOINT record (none while started for recovery), flushed; answers the
// log's end, from which a recovery replays.
LogPosition write_log_checkpoint(DatabaseLog* db, TxnClient* current) {
  LogWriter* w = db->writer;
  if (w == nullptr || !w->is_open()) return db->files != nullptr ? db->files->log_position : 0;
  TxnClient clients[kMaxClients];
  uint32_t n = services_of(db)->connections(clients, kMaxClients);
  if (n > kMaxClients) n = kMaxClients;
  LogConnection* logged[kMaxClients];
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (clients[i].client && clients[i].log != nullptr) logged[count++] = clients[i].log;
  }
  LogConnection none;
  none.internal = true;
  LogConnection* c = current != nullptr && current->log != nullptr ? current->log : &none;
  log_write_checkpoint(w, c, logged, count, !db->started_for_recovery);
  // log_write_checkpoint flushed up to its record; nothing is appended while the gate is
  // closed and the section held, so the end is the durable end.
  w->writer_enter();
  const LogPosition end = w->log_end_position();
  w->writer_leave();
  // Recovery replays from `end`: a transaction prepared for the distributed transaction
  // coordinator must come back prepared, not merely open, so its prepare record is written
  // again after that position and made durable before the header names it.
  for (uint32_t i = 0; i < n; ++i) {
    if (!clients[i].client || clients[i].undo == nullptr) continue;
    if (TxnConnection* tc = clients[i].undo->connection(); tc != nullptr) dtc_log_prepared_again(w, tc);
  }
  return end;
}

// S8: the chains of the client connections' undo logs, recorded through the undo pages
// (undo_pages.h); answers the main header's value H. Nothing is recorded for a database
// whose undo logs are not in its file: a chain the open could not find is never named.
uint64_t record_undo_chains(DatabaseLog* db) {
  if (db->undo_pages == nullptr) return 0;
  // The gate is closed and the section held: the connections stay as counted.
  DatabaseTxnServices* s = services_of(db);
  std::vector<TxnClient> clients(s->connections(nullptr, 0));
  const uint32_t n = s->connections(clients.data(), static_cast<uint32_t>(clients.size()));
  if (n != clients.size()) fatal_internal_error(CHECK_CKPT_CONNECTIONS_CHANGED, "connections changed in a checkpoint");
  std::vector<UndoChain> chains;
  for (const TxnClient& c : clients) {
    const UndoLog* undo = c.undo;
    if (!c.client || undo == nullptr || undo->empty()) continue;
    chains.push_back(UndoChain{undo->owner(), undo->oldest_page(), undo->newest_page(), undo->newest_offset()});
  }
  return db->undo_pages->record_chains(chains.data(), static_cast<uint32_t>(chains.size()));
}

}  // namespace

void ckpt_message(uint32_t message, DatabaseLog* db) {
  if (db->quiet || !db->keeps_log) return;
  char when[100];
  msg_format_timestamp(when, sizeof when, date_now());
  const char* file = db->file_path[0] != 0 ? file_name_part(db->file_path) : db->name;
  char line[256];
  msg_format(message, line, sizeof line, db->name, file, when);
  services_of(db)->print_line(line);
}

StorageProvider* txn_storage_provider(uint8_t database) {
  if (StorageProvider* p = prov_of_database(database)) return p;
  StorageProvider* p = prov_builtin_provider();
  if (p == nullptr) fatal_internal_error(CHECK_TXN_NO_STORAGE_PROVIDER);
  return p;
}

void ckpt_save_table_counters(DatabaseLog* db) {
  DatabaseTxnServices* s = services_of(db);
  s->save_table_counters(!(db->statistics_capability && !db->closing));
  s->save_table_counters(false);
}

namespace {

// S1 to S9.
void run_first_steps(DatabaseLog* db, TxnClient* current) {
  DatabaseTxnServices* s = services_of(db);
  ckpt_message(MSG_CKPT_STARTED, db);
  s->scheduler_begin();
  if (s->has_storage_extension()) {
    // The provider's checkpoint-begin operation is the store's own (the flush below).
    (void)s->extension_checkpoint_begin();
  }
  s->java_checkpoint();
  ckpt_save_table_counters(db);
  s->statistics_checkpoint();
  const LogPosition end = write_log_checkpoint(db, current);
  // S8: the undo chains of the transactions open now are linked for recovery; their pages
  // are ordinary pages of the database file and are written with the rest below.
  const uint64_t chains = record_undo_chains(db);
  // S9: every changed page written and synced (a failed sync stops the database), then the
  // headers, the main header last naming this checkpoint, the log end and the undo chains.
  if (db->files != nullptr) {
    // The built-in checkpoint answers 0 (a failed write or sync stops the server inside it).
    // A provider that answers a failure has not made the header name this checkpoint: going
    // on could delete the log the last durable checkpoint still needs.
    StorageProvider* p = txn_storage_provider(db->files->database);
    if (p->ops->dbf_checkpoint(db->files, &end, &chains) != 0) fatal_internal_error(CHECK_TXN_CHECKPOINT_FAILED);
  }
  ++db->checkpoints;
}

}  // namespace

void ckpt_finish(DatabaseLog* db) {
  DatabaseTxnServices* s = services_of(db);
  if (s->has_storage_extension()) s->extension_checkpoint_end();
  ckpt_message(MSG_CKPT_FINISHED, db);
  s->scheduler_end();
}

void ckpt_run_steps(DatabaseLog* db, TxnClient* current) {
  if (db->read_only) return;
  run_first_steps(db, current);
  ckpt_finish(db);
}

namespace {

bool close_gate(DatabaseLog* db, TxnClient* current, bool wait) {
  if (db->services == nullptr) {
    service_unavailable("modification gate close");
    return false;
  }
  Connection* connection = current != nullptr ? current->connection : nullptr;
  for (;;) {
    if (db->services->gate_close(connection) == 1) return true;
    if (!wait) return false;
  }
}

}  // namespace

ErrorRow ckpt_database(DatabaseLog* db, TxnClient* current, int force, int rejoin, int wait) {
  if (!close_gate(db, current, wait != 0)) return ERR_CHECKPOINT_BUSY;
  DatabaseTxnServices* s = services_of(db);
  Connection* connection = current != nullptr ? current->connection : nullptr;
  s->enter_exclusive();
  if (force != 0 || s->scheduler_urgent() || s->has_storage_extension()) {
    if (!db->read_only) ckpt_run_steps(db, current);
    if (db->renew_log_after_checkpoint && db->keeps_log && !db->replaying) {
      // The main header naming the checkpoint is durable (dbf_checkpoint_files synced it):
      // only now may the old log go.
      log_delete(db, current);
      if (log_restart(db, ERR_SUCCESS) != ERR_SUCCESS) fatal_internal_error(CHECK_LOG_RENEWAL);
    }
  }
  s->release_memory();
  s->leave_exclusive();
  s->gate_reopen(connection, rejoin);
  return ERR_SUCCESS;
}

ErrorRow ckpt_hold_begin(DatabaseLog* db, TxnClient* current) {
  if (!close_gate(db, current, false)) return ERR_CHECKPOINT_BUSY;
  services_of(db)->enter_exclusive();
  run_first_steps(db, current);
  return ERR_SUCCESS;
}

void ckpt_hold_end(DatabaseLog* db, TxnClient* current, int rejoin) {
  ckpt_finish(db);
  DatabaseTxnServices* s = services_of(db);
  s->leave_exclusive();
  s->gate_reopen(current != nullptr ? current->connection : nullptr, rejoin);
}
