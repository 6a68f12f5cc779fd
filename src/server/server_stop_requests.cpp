// The stop requests and statements of a running server (server_stop_requests.h).
#include "server/server_stop_requests.h"

#include <atomic>

#include "catalog/database_list.h"
#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/database_start.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/queue_lock.h"
#include "runtime/server_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/connection_slot.h"
#include "server/prepared_statements.h"
#include "server/request_dispatcher.h"
#include "server/server.h"
#include "server/server_stop.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "values/client_channel.h"

namespace {

StopRequester stop_requester_of(Connection* connection) {
  return StopRequester{connection != nullptr, connection != nullptr && conn_has_authority(connection, 0)};
}

ConnectionSlot* stop_asker_slot() {
  TaskContext* task = thr_current() != nullptr ? thr_current_task() : nullptr;
  return task != nullptr ? task->connection_slot : nullptr;
}

// Request 8. A drop event of the asking slot comes here with no body: the stop was already
// allowed and is only asked for again.
void stop_engine_request(RequestCall& call) {
  Server* server = srv_default_server();
  const ClientRequest& r = *call.request;
  if (r.data == nullptr && r.length == 0 && call.slot != nullptr &&
      server->asking_slot.load(std::memory_order_acquire) == call.slot) {
    srv_request_stop(true);
    return;
  }
  const uint32_t row = srv_stop_engine_check(r.data, r.length, stop_requester_of(call.connection), conn_count_clients());
  if (row != 0) {
    err_raise(row);
    if (call.connection != nullptr) {
      call.channel->end_of_request(call.connection, 1, 1);
    } else {
      call.channel->send_error(call.task);
    }
    return;
  }
  // Allowed: nothing is answered; the shutdown closes the asker's session.
  srv_request_stop(call.connection != nullptr);
}

// Request 9: the flag byte, then the database's name as the message's next text item.
void stop_database_request(RequestCall& call) {
  const ClientRequest& r = *call.request;
  bool unconditional = false;
  uint32_t row = 0;
  char* name = nullptr;
  if (r.data == nullptr || r.length < 1) {
    row = SRV_STOP_ROW_NO_BODY;
  } else {
    unconditional = (r.data[0] & 1) != 0;
    if (!call.channel->read_string_item(&name) || name == nullptr || name[0] == '\0') row = SRV_STOP_ROW_NO_BODY;
  }
  bool server_stops = false;
  if (row != 0) {
    err_raise(row);
  } else {
    srv_stop_database_named(call.connection, name, unconditional, &server_stops);
  }
  mem_free(name);
  call.channel->end_of_request(call.connection, 1, 1);
}

// The slot that asked for the stop has ended its session: the stop is asked for again.
void stop_request_again(Server*) { srv_request_stop(true); }

const RequestStopServices g_stop_request_handlers = {stop_engine_request, stop_database_request, stop_request_again};

// The catalog's count of a database's client connections.
// The database's open and close run in an internal connection of their own with a
// transaction of its own (the task's database is the one opened or closed; the
// connection counts itself in the database's connection count).
class ServerDatabaseLifeHooks final : public DatabaseLifeHooks {
 public:
  uint32_t client_connection_count(Database* db) override { return srv_database_client_count(db, nullptr); }
  Connection* create_internal_connection(Database* db) override {
    TaskContext* task = thr_current_task();
    if (task == nullptr || task->database != db) return nullptr;
    Connection* c = conn_create_internal(false);
    if (c == nullptr) return nullptr;
    c->kind_flags |= CONN_KIND_OWN_TRANSACTION;
    sched_set_connection(task, c);
    return c;
  }
  void destroy_internal_connection(Database*, Connection* c, bool commit) override {
    TaskContext* task = thr_current_task();
    Connection* previous = task != nullptr ? sched_set_connection(task, c) : nullptr;
    if (c->txn.undo != nullptr || c->txn.nesting != 0) {
      if (!commit || !txn_commit(&c->txn)) {
        // A refused commit keeps its reason for the caller; the work is taken back.
        ErrorState reason;
        err_save_state(&reason);
        err_clear();
        txn_rollback(&c->txn);
        err_restore_state(&reason);
      }
    }
    if (task != nullptr) sched_set_connection(task, previous == c ? nullptr : previous);
    conn_destroy_internal(c);
  }
};
ServerDatabaseLifeHooks g_server_life_hooks;

// The database a forced stop is ending the connections of: their ends do not stop it as
// idle (the forced stop closes it itself).
std::atomic<Database*> g_database_being_stopped{nullptr};

// The other client connections of the database ended; false when some are still there after
// the wait.
bool end_database_connections(Database* db, Connection* own) {
  conn_drop_all_in_database(db, own, false);
  for (uint32_t waited = 0; srv_database_client_count(db, own) != 0; waited += 10) {
    if (waited >= SRV_STOP_DATABASE_WAIT_MS) return false;
    thr_sleep(10);
  }
  return true;
}

}  // namespace

uint32_t srv_database_client_count(const Database* database, const Connection* own) {
  if (database == nullptr) return 0;
  uint32_t count = 0;
  for (ConnectionSlot* s = conn_slot_first(database->number); s != nullptr; s = conn_slot_next(s)) {
    const Connection* c = s->connection;
    if (c == nullptr || c == own || c->is_internal() || c->database != database) continue;
    if (c->request_state.load(std::memory_order_acquire) == CONN_REQUEST_DISCONNECTING) continue;
    ++count;
  }
  return count;
}

void srv_install_stop_requests() {
  req_set_stop_services(&g_stop_request_handlers);
  db_set_life_hooks(&g_server_life_hooks);
}

void srv_remove_stop_requests() {
  req_set_stop_services(nullptr);
  db_set_life_hooks(nullptr);
}

uint32_t srv_stop_engine_statement(Connection* connection, bool unconditional) {
  const uint32_t row =
      srv_stop_engine_statement_check(unconditional, stop_requester_of(connection), conn_count_clients());
  if (row != 0) {
    err_raise(row);
    return row;
  }
  srv_request_stop(connection != nullptr);
  return ERR_SUCCESS;
}

uint32_t srv_stop_database_named(Connection* connection, const char* name, bool unconditional, bool* server_stops) {
  *server_stops = false;
  uint32_t row = srv_stop_rule_check(g_stop_database_rule.load(std::memory_order_acquire), stop_requester_of(connection));
  if (row != 0) {
    err_raise(row);
    return row;
  }
  DatabaseList* list = srv_database_list();
  Database* db = list != nullptr && name != nullptr ? db_list_find_by_name(list, name) : nullptr;
  if (db == nullptr) {
    err_raise(DBSTART_ROW_CANNOT_OPEN);
    return DBSTART_ROW_CANNOT_OPEN;
  }
  Connection* own = connection != nullptr && connection->database == db ? connection : nullptr;
  if (srv_database_client_count(db, own) != 0) {
    // Others use it: refused unless forced; forced, they end before the close (their work
    // rolled back while the database is still open).
    bool ended = false;
    if (unconditional) {
      g_database_being_stopped.store(db, std::memory_order_release);
      ended = end_database_connections(db, own);
    }
    if (!ended) {
      g_database_being_stopped.store(nullptr, std::memory_order_release);
      db_release(db);
      err_raise(DBSTOP_ROW_IN_USE);
      return DBSTOP_ROW_IN_USE;
    }
  }
  // The asker's own work in the database ends with it: rolled back while the database is
  // still open, so the close's final checkpoint leaves nothing to recover.
  if (own != nullptr && own->txn.undo != nullptr && own->txn.undo->record_count() != 0 && txn_rollback(&own->txn)) {
    conn_free_savepoints(own, nullptr);
    conn_close_cursors_at_end(own, true, true, false, 0);
  }
  row = db_stop(name, true, own != nullptr);
  g_database_being_stopped.store(nullptr, std::memory_order_release);
  db_release(db);
  if (row != DBSTART_ROW_STARTED) {
    if (!err_pending()) err_raise(row);
    return row;
  }
  if (srv_stop_if_last_database(srv_default_server(), list != nullptr ? db_list_running_count(list) : 0) == 1) {
    *server_stops = true;
    // No client asked: nobody's session end will ask again.
    if (stop_asker_slot() == nullptr) srv_request_stop(true);
  }
  return row;
}

void db_stop_when_idle(Database* database) {
  if (database == nullptr || (database->start_flags & DBSTART_AUTOSTOP) == 0) return;
  if (g_database_being_stopped.load(std::memory_order_acquire) == database) return;
  Server* server = srv_default_server();
  if (server->stop_state.load(std::memory_order_acquire) != SRV_RUNNING) return;
  if (database->state.load(std::memory_order_acquire) != DBSTATE_RUNNING) return;
  if (srv_database_client_count(database, nullptr) != 0 || database->name == nullptr) return;
  // A client that logged in meanwhile keeps it running (435, nothing raised to the ender).
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  const uint32_t row = db_stop(database->name, false, false);
  err_clear();
  err_restore_state(&saved);
  if (row != DBSTART_ROW_STARTED) return;
  DatabaseList* list = srv_database_list();
  // The ending connection asked for nothing: the server's stop is asked for at once.
  if (srv_stop_if_last_database(server, list != nullptr ? db_list_running_count(list) : 0) == 1) srv_request_stop(true);
}

uint32_t srv_stop_database_statement(Connection* connection, const char* name, bool unconditional) {
  bool server_stops = false;
  const uint32_t row = srv_stop_database_named(connection, name, unconditional, &server_stops);
  return row == DBSTART_ROW_STARTED ? uint32_t{ERR_SUCCESS} : row;
}
