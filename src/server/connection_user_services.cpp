// The connection layer's user services over the user directory and the authority checks
// of statement execution, and statement execution's view of the connections (whether a
// user is in use, SET USER): installed together by conn_install_user_services.
#include <cstdio>

#include "catalog/audit_records.h"
#include "catalog/option_set.h"
#include "catalog/user_directory.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "statements/authority.h"
#include "statements/definition_bracket.h"
#include "statements/statement_heap.h"
#include "statements/users_and_grants.h"

namespace {

class DirectoryUserServices final : public ConnectionUserServices {
 public:
  // Any user may be acted as; the acting connection's authority is tested separately
  // (has_authority with the switch bit).
  bool user_allows_switch(CatalogUser* target) override { return target != nullptr; }
  bool has_authority(Connection* connection, uint32_t bits) override {
    CatalogUser* user = connection->effective_user;
    return auth_user_is_dba(user, connection) || (user != nullptr && (user->authority & bits) != 0);
  }
  bool share_user_options(CatalogUser* user, OptionSet** options) override {
    OptionSet* merged = user_effective_options(user);
    if (merged == nullptr) return false;
    dbopt_set_drop(*options);
    *options = merged;
    return true;
  }
  void audit_permission_check(Connection* connection, uint32_t user_id, bool granted) override {
    (void)connection;
    if (audit_is_on(nullptr)) audit_user(user_id, granted ? 1 : 0, nullptr);
  }
};

class ServerUserConnections final : public UserConnectionServices {
 public:
  bool user_in_use(Database* db, uint32_t user_id, bool include_current) override {
    TaskContext* task = thr_current_task();
    return conn_user_in_use(db, user_id, include_current, task != nullptr ? task->connection : nullptr);
  }
  bool set_user(Connection* connection, const char* user_name, bool take_options) override {
    ConnectionUserSwitch to;
    to.take_options = take_options;
    if (user_name != nullptr && *user_name != '\0') {
      const int64_t id = auth_user_id_by_name(user_name);
      if (id < 0) return false;
      to.user_id = static_cast<uint32_t>(id);
    }
    return conn_set_user(connection, to) == 1;
  }
  bool table_in_use_elsewhere(Database* db, Connection* connection, TableDef* table) override {
    return conn_table_in_use_elsewhere(db, connection, table);
  }
  int other_client_connection(Database* db, Connection* connection, char* user_name, size_t size) override {
    InternedName* name = nullptr;
    if (!conn_other_user_in_database(db, connection, &name)) return 0;
    if (size != 0) {
      const char* text = name != nullptr ? name_text(name) : "";
      std::snprintf(user_name, size, "%s", text);
    }
    if (name != nullptr) name_release(name);
    return 1;
  }
};

// The connection's savepoint list as statement execution sees it.
class ConnectionSavepoints final : public SavepointServices {
 public:
  bool find(Connection* connection, const char* name, SavepointView* out) override {
    if (connection == nullptr) return false;
    Savepoint* s = conn_find_savepoint(connection, name);
    if (s == nullptr) return false;
    out->records = s->records;
    out->savepoint = s->savepoint;
    out->sequence = s->sequence;
    out->atomic_count = s->atomic_count;
    out->handle = s;
    return true;
  }
  bool push(Connection* connection, uint32_t records, int32_t savepoint, const char* name) override {
    return connection != nullptr && conn_new_savepoint(connection, records, savepoint, name) != nullptr;
  }
  void free_up_to(Connection* connection, void* handle) override {
    if (connection != nullptr) conn_free_savepoints(connection, static_cast<Savepoint*>(handle));
  }
  // Cursors cannot say yet which change they were opened at: every cursor that cannot stay
  // open over a rollback is closed.
  void close_cursors_after(Connection* connection, uint32_t) override {
    if (connection != nullptr) conn_close_cursors(connection, false);
  }
};

DirectoryUserServices g_directory_user_services;
ConnectionSavepoints g_savepoints;
ServerUserConnections g_connections;

}  // namespace

namespace {

// Statement execution's view of a connection's statement heap: the record's own slot.
class ConnectionHeapSlots final : public StatementHeapServices {
 public:
  StatementHeapSlot* slot(Connection* connection) override {
    return connection != nullptr ? &connection->statement_heap : nullptr;
  }
};
ConnectionHeapSlots g_heap_slots;

}  // namespace

void conn_install_statement_heap_services() { scope_set_heap_services(&g_heap_slots); }

void conn_install_user_services() {
  conn_install_statement_heap_services();
  conn_set_user_services(&g_directory_user_services);
  stmt_set_user_connection_services(&g_connections);
  stmt_set_savepoint_services(&g_savepoints);
  auth_install_services();
}
