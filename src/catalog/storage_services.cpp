// The transaction code's services as the catalog answers them (see storage_services.h).
#include "catalog/storage_services.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "catalog/catalog_advice.h"
#include "catalog/catalog_store.h"
#include "catalog/index_def.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_def.h"
#include "catalog/table_interface.h"
#include "catalog/table_lookup.h"
#include "runtime/console_services.h"
#include "runtime/database_services.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_gate.h"
#include "txn/checkpoint.h"
#include "txn/log_records.h"

int StorageTxnServices::gate_close(Connection* connection) {
  return requests_ != nullptr ? requests_->gate_close(connection) : 1;
}

void StorageTxnServices::gate_reopen(Connection* connection, int rejoin) {
  if (requests_ != nullptr) requests_->gate_reopen(connection, rejoin);
}

uint32_t StorageTxnServices::enter_exclusive() { return sched_enter_engine(thr_current_task(), 0, 0); }

void StorageTxnServices::leave_exclusive() { sched_leave_engine(thr_current_task()); }

void StorageTxnServices::scheduler_begin() {
  if (requests_ != nullptr) requests_->scheduler_begin();
}

void StorageTxnServices::scheduler_end() {
  if (requests_ != nullptr) requests_->scheduler_end();
}

bool StorageTxnServices::scheduler_urgent() { return requests_ != nullptr && requests_->scheduler_urgent(); }

void StorageTxnServices::save_table_counters(bool statistics) {
  // The definitions' figures first: writing their rows may move the system tables' own.
  if (dictionary_ != nullptr) cat_save_all_table_counters(dictionary_, statistics);
  cat_store_save_figures(catalog_);
}

uint32_t StorageTxnServices::connections(TxnClient* out, uint32_t capacity) {
  QueueLockGuard g(&lock_);
  const uint32_t n = static_cast<uint32_t>(clients_.size());
  for (uint32_t i = 0; i < n && i < capacity && out != nullptr; ++i) out[i] = clients_[i];
  return n;
}

void StorageTxnServices::print_line(const char* text) {
  if (console_services_installed()) gui_console_write_line(text);
}

void StorageTxnServices::attach_client(const TxnClient& client) {
  QueueLockGuard g(&lock_);
  clients_.push_back(client);
}

void StorageTxnServices::detach_client(const LogConnection* log, const UndoLog* undo) {
  QueueLockGuard g(&lock_);
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].log == log && clients_[i].undo == undo) {
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

namespace {

constexpr uint32_t kMaxOpenDatabases = 256;

std::mutex g_open_lock;
struct OpenDatabase {
  TxnDatabase* txn = nullptr;
  DatabaseLog* log = nullptr;
};
OpenDatabase g_open[kMaxOpenDatabases];  // guarded by g_open_lock

DatabaseLog* log_of(TxnDatabase* txn) {
  std::lock_guard<std::mutex> g(g_open_lock);
  for (const OpenDatabase& o : g_open) {
    if (o.txn == txn) return o.log;
  }
  return nullptr;
}

// The connection record (its cursors, savepoints, transaction marks and request flags)
// comes with the connection layer; until then a connection has none of them, so there is
// nothing to close, free or reset. Its temporary tables are the list the connection layer
// names in its TxnConnection.
class CatalogTxnServices final : public TxnServices {
 public:
  uint32_t exclusive_nesting() override { return thr_current_task()->exclusive_nesting; }
  void leave_exclusive() override { sched_leave_engine(thr_current_task()); }
  void enter_exclusive() override { sched_enter_engine(thr_current_task(), 0, 0); }
  // No request holds a gate entry before the request service admits requests.
  bool gate_is_clear() override { return true; }
  void gate_enter(TxnConnection*) override {}
  void gate_leave_all(TxnConnection*) override {}
  void end_transaction_cursors(TxnConnection*) override {}
  void free_savepoints(TxnConnection*) override {}
  void reset_transaction_marks(TxnConnection*) override {}
  void note_commit_in_request(TxnConnection*) override {}
  // The connection's declared temporary tables whose rows go at commit are emptied.
  bool empty_temporary_tables_at_commit(TxnConnection* c) override {
    return cat_empty_temp_tables_at_commit(c->temp_tables);
  }
  int32_t max_temporary_table_id(TxnConnection*) override { return -1; }
  uint32_t checkpoint(TxnDatabase* db) override {
    DatabaseLog* log = log_of(db);
    if (log == nullptr) {
      service_unavailable("checkpoint of a database that is not open");
      return ERR_CHECKPOINT_BUSY;
    }
    return ckpt_database(log, nullptr, 1, 0, 1);
  }
  // Restoring saved counters and discarding the provider's changes since the checkpoint
  // come with the saved copies of the table figures: not available yet (the default).
  // Looked up in the current database's loaded definitions: a foreign key whose table is
  // not loaded (or a connection without a database) is reported without names.
  void foreign_key_names(TxnConnection* c, uint32_t table_id, uint32_t index_id, const char** table,
                         const char** name) override {
    *table = "";
    *name = "";
    Database* db = c != nullptr && c->database != nullptr ? db_current() : nullptr;
    TableDef* t = db != nullptr ? cat_get_loaded_table(db, table_id) : nullptr;
    if (t == nullptr) return;
    if (t->name_text() != nullptr) *table = t->name_text();
    if (IndexDef* fk = cat_table_index_by_id(t, index_id); fk != nullptr && fk->name != nullptr) *name = name_text(fk->name);
    t->release();
  }
  void yield_repeatedly() override { sched_yield_repeatedly(); }
};

// The event handlers (log growth) and the Java classes waiting to be logged belong to
// folders not built yet: no event handler or Java class exists, so nothing fires and
// nothing waits. A logged table without a row key gets its advice line (kind 1).
inline constexpr uint32_t LOG_NAME_TEXT_MAX = 127;
// A log name as a NUL-terminated text (at most LOG_NAME_TEXT_MAX bytes).
void copy_log_name(const LogName& n, char* out) {
  const uint32_t length = n.text != nullptr ? std::min<uint32_t>(n.length, LOG_NAME_TEXT_MAX) : 0;
  if (length > 0) std::memcpy(out, n.text, length);
  out[length] = '\0';
}

class CatalogLogServices final : public LogServices {
 public:
  void log_file_grew(uint8_t, uint64_t) override {}
  void advise_no_row_key(uint8_t, const LogTable* t) override {
    if (t == nullptr) return;
    char owner[LOG_NAME_TEXT_MAX + 1];
    char name[LOG_NAME_TEXT_MAX + 1];
    copy_log_name(t->owner, owner);
    copy_log_name(t->name, name);
    (void)cat_advise(nullptr, CAT_ADVICE_NO_ROW_KEY, owner, name, static_cast<int64_t>(t->row_count), nullptr);
  }
  uint32_t take_pending_java_classes(uint8_t, uint32_t*, LogValue*, uint32_t) override { return 0; }
};

CatalogTxnServices g_txn;
CatalogLogServices g_log;

}  // namespace

TxnServices* cat_txn_services() { return &g_txn; }
LogServices* cat_log_services() { return &g_log; }

void cat_register_txn_database(TxnDatabase* txn, DatabaseLog* log) {
  std::lock_guard<std::mutex> g(g_open_lock);
  for (OpenDatabase& o : g_open) {
    if (o.txn == nullptr || o.txn == txn) {
      o = OpenDatabase{txn, log};
      return;
    }
  }
}

void cat_unregister_txn_database(TxnDatabase* txn) {
  std::lock_guard<std::mutex> g(g_open_lock);
  for (OpenDatabase& o : g_open) {
    if (o.txn == txn) o = OpenDatabase{};
  }
}
