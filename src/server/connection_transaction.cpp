// The transaction parts of a client connection (connection_transaction.h).
#include "server/connection_transaction.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/database_storage.h"
#include "catalog/new_tables.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_def.h"
#include "catalog/table_rollback.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "statements/dml_statements.h"
#include "txn/log_records.h"
#include "txn/undo_log.h"
#include "txn/undo_pages.h"

namespace {

// The undo log takes back rows of the connection's temporary tables through its own
// actions, which find them in its list (members in construction order).
struct TransactionParts {
  TransactionParts(uint16_t number, DatabaseStorage* s, UndoActions* database_actions, bool wide)
      : storage(s), actions(database_actions, &temps), undo(s->undo_pages, &actions, number, wide, true) {
    log.number = number;
    temps.uses_lock = 0;
  }
  DatabaseStorage* storage;
  LogConnection log;
  TableList temps;
  ConnectionUndoActions actions;
  UndoLog undo;
};

std::mutex g_parts_mutex;
std::unordered_map<const Connection*, std::unique_ptr<TransactionParts>> g_parts;
// Connections that run in a transaction they do not own (log replay's statements run in the
// transaction of the replayed connection); guarded by g_parts_mutex.
std::unordered_map<const Connection*, TxnConnection*> g_borrowed;
// The size of g_borrowed, read without the mutex: 0 outside recovery, so the common lookup
// takes no further lock.
std::atomic<size_t> g_borrowed_count{0};

TxnConnection* find_borrowed(const Connection* connection) {
  if (g_borrowed_count.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> hold(g_parts_mutex);
  auto it = g_borrowed.find(connection);
  return it != g_borrowed.end() ? it->second : nullptr;
}

TransactionParts* find_parts(const Connection* connection) {
  std::lock_guard<std::mutex> hold(g_parts_mutex);
  auto it = g_parts.find(connection);
  return it != g_parts.end() ? it->second.get() : nullptr;
}

// The parts of the task's connection, made on first use; null without a client connection
// on a database with a file.
TransactionParts* task_parts() {
  TaskContext* task = thr_current_task();
  Connection* c = task != nullptr ? task->connection : nullptr;
  if (c == nullptr || c->database == nullptr) return nullptr;
  if (c->is_internal() && (c->kind_flags & CONN_KIND_OWN_TRANSACTION) == 0) return nullptr;
  if (TransactionParts* p = find_parts(c)) return p;
  DatabaseStorage* storage = db_storage_of(c->database);
  UndoActions* actions = db_undo_actions(c->database);
  if (storage == nullptr || actions == nullptr || storage->undo_pages == nullptr) return nullptr;
  auto made = std::make_unique<TransactionParts>(c->number, storage, actions, c->database->dictionary.wide_ids());
  TransactionParts* p = made.get();
  c->txn.database = &storage->txn;
  c->txn.log = &p->log;
  c->txn.undo = &p->undo;
  c->txn.temp_tables = &p->temps;
  p->undo.set_connection(&c->txn);
  storage->services.attach_client(TxnClient{c, &p->log, &p->undo, true});
  std::lock_guard<std::mutex> hold(g_parts_mutex);
  g_parts.emplace(c, std::move(made));
  return p;
}

CatalogTxn connection_catalog_txn() {
  TaskContext* task = thr_current_task();
  if (task != nullptr && task->connection != nullptr) {
    if (TxnConnection* borrowed = find_borrowed(task->connection)) return CatalogTxn{borrowed->undo, borrowed};
  }
  TransactionParts* p = task_parts();
  if (p == nullptr) return CatalogTxn{};
  return CatalogTxn{&p->undo, &task->connection->txn};
}

TableList* connection_temp_tables() {
  TaskContext* task = thr_current_task();
  if (task != nullptr && task->connection != nullptr) {
    if (TxnConnection* borrowed = find_borrowed(task->connection)) return borrowed->temp_tables;
  }
  TransactionParts* p = task_parts();
  return p != nullptr ? &p->temps : nullptr;
}

// Whether the connection keeps rows of the global temporary table (its list holds them
// from its first use of the table until it ends). Read by another task inside the
// database's exclusive section, with the connection's slot locked.
bool connection_keeps_global_rows(Connection* connection, const void* table) {
  const auto* t = static_cast<const TableDef*>(table);
  return t != nullptr && connection->txn.temp_tables != nullptr &&
         cat_list_holds_global_rows(connection->txn.temp_tables, t->id());
}

}  // namespace

void srv_install_connection_transactions() {
  cat_set_catalog_txn_source(connection_catalog_txn);
  cat_set_connection_table_list(connection_temp_tables);
  conn_set_table_use_test(connection_keeps_global_rows);
}

void srv_remove_connection_transactions() {
  conn_set_table_use_test(nullptr);
  cat_set_catalog_txn_source(nullptr);
  cat_set_connection_table_list(nullptr);
}

void conn_borrow_transaction(Connection* connection, TxnConnection* txn) {
  std::lock_guard<std::mutex> hold(g_parts_mutex);
  if (txn != nullptr) {
    g_borrowed[connection] = txn;
  } else {
    g_borrowed.erase(connection);
  }
  g_borrowed_count.store(g_borrowed.size(), std::memory_order_release);
}

void conn_end_transaction_parts(Connection* connection) {
  // The row-change state of its statements (the last inserted value) ends with it too: a
  // connection made later at the same address starts without it.
  stmt_dml_forget_connection(connection);
  std::unique_ptr<TransactionParts> parts;
  {
    std::lock_guard<std::mutex> hold(g_parts_mutex);
    auto it = g_parts.find(connection);
    if (it == g_parts.end()) return;
    parts = std::move(it->second);
    g_parts.erase(it);
  }
  connection->txn.log = nullptr;
  connection->txn.undo = nullptr;
  connection->txn.temp_tables = nullptr;
  connection->txn.database = nullptr;
  // A database closed under the connection took its storage with it: nothing is left to
  // detach from, and the undo log's pages are gone (the parts' memory is all that remains).
  if (connection->database == nullptr || db_storage_of(connection->database) != parts->storage) {
    (void)parts.release();
    return;
  }
  cat_connection_end_tables(&parts->temps);
  parts->storage->services.detach_client(&parts->log, &parts->undo);
}
