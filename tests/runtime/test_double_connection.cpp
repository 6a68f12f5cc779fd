// Test doubles of the connection, database, option and link services (see the header).
#include "test_double_connection.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "catalog/database_counters.h"
#include "runtime_test_services.h"
#include "comm/link_properties.h"
#include "server/connection_properties.h"
#include "server/connection_task.h"

namespace {
std::vector<TestConnection*> g_connections;
std::mutex g_registry;
TestConnection* tc(const Connection* c) { return reinterpret_cast<TestConnection*>(const_cast<Connection*>(c)); }
const TestLink* tl(const CommLink* l) { return reinterpret_cast<const TestLink*>(l); }
}  // namespace

void test_register_connection(TestConnection* connection) {
  std::lock_guard<std::mutex> g(g_registry);
  if (!connection) {
    g_connections.clear();
    return;
  }
  g_connections.push_back(connection);
}
Database* test_database(TestDatabase* db) { return reinterpret_cast<Database*>(db); }
Connection* test_connection(TestConnection* c) { return reinterpret_cast<Connection*>(c); }

uint32_t* RuntimeTestDatabase::counter_array(Database* db) { return reinterpret_cast<TestDatabase*>(db)->counters; }
uint32_t RuntimeTestDatabase::flags_word(const Database* db) { return reinterpret_cast<const TestDatabase*>(db)->flags; }

// Two options stand in for the option tables: built-in option 0 "Blocking" and
// database-defined option 0 "site_option".
int RuntimeTestOptions::property_number(const char* name) {
  if (strcasecmp(name, "Blocking") == 0) return 226;
  if (strcasecmp(name, "site_option") == 0) return 322;
  return -1;
}
const char* RuntimeTestOptions::property_name(int n) { return n == 226 ? "Blocking" : n == 322 ? "site_option" : nullptr; }
const char* RuntimeTestOptions::property_second_text(int n) { return n == 226 ? "Blocking option" : nullptr; }
bool RuntimeTestOptions::value_text(Connection* c, int option, char* buffer, size_t size) {
  if (option == 0) {
    std::snprintf(buffer, size, "On");
    return true;
  }
  if (option == 2 * 176 && tc(c)->option176 >= 0) {
    std::snprintf(buffer, size, "%d", tc(c)->option176);
    return true;
  }
  return false;
}

Connection* conn_find_locked(uint32_t id) {
  TestConnection* found = nullptr;
  {
    std::lock_guard<std::mutex> g(g_registry);
    for (TestConnection* c : g_connections)
      if (c->id == id) found = c;
  }
  if (!found) return nullptr;
  found->slot_lock.lock();
  found->locked = true;
  return reinterpret_cast<Connection*>(found);
}
void conn_unlock(Connection* c) {
  tc(c)->locked = false;
  tc(c)->slot_lock.unlock();
}
uint32_t* conn_counter_array(Connection* c) { return tc(c)->counters; }
const char* conn_name_text(const Connection* c) { return tc(c)->name.c_str(); }
int conn_database_number(const Connection* c) { return tc(c)->database_number; }
const char* conn_login_user_name(const Connection* c) { return tc(c)->user.c_str(); }
const char* conn_option_name_text(const Connection* c, int option) {
  return option == 36 && !tc(c)->language.empty() ? tc(c)->language.c_str() : nullptr;
}
int conn_last_request_type(const Connection* c) { return tc(c)->last_request; }
const char* rlog_request_name(int type) { return type == 3 ? "EXEC" : "NONE"; }
CommLink* conn_comm_link(const Connection* c) { return reinterpret_cast<CommLink*>(tc(c)->link); }
uint32_t conn_slot_value(const Connection* c) { return tc(c)->slot_value; }
uint32_t conn_statistic(const Connection* c, int which) { return which == 0 ? tc(c)->stat0 : tc(c)->stat1; }
uint32_t conn_related_id(const Connection* c) { return tc(c)->related; }
uint64_t conn_task_value(const Connection* c) { return tc(c)->task_value; }
uint64_t conn_undo_log_size(const Connection* c) { return tc(c)->undo_size; }
uint32_t conn_flags_word(const Connection* c) { return tc(c)->flags; }
bool conn_channel_text(const Connection*, int property, char* buffer, size_t size) {
  if (property != 158) return false;
  std::snprintf(buffer, size, "native");
  return true;
}
const char* conn_referenced_object_name(const Connection* c) { return tc(c)->object.c_str(); }
bool conn_test(const Connection* c) { return tc(c)->test; }
const char* conn_parameter_text(const Connection* c) { return tc(c)->parameters.c_str(); }
const char* conn_held_text(const Connection* c) { return tc(c)->held_text.c_str(); }

void comm_session_peer_address_text(CommLink* l, char* buffer, size_t size) {
  std::snprintf(buffer, size, "%s", tl(l)->address.c_str());
}
int16_t comm_link_value(const CommLink* l, int property) { return property == 156 ? tl(l)->value156 : tl(l)->value220; }
uint16_t comm_link_port(const CommLink* l) { return tl(l)->port; }
bool comm_link_test(const CommLink* l) { return tl(l)->test; }
const char* comm_link_text(const CommLink* l, int property) {
  return property == 128 ? tl(l)->text128.c_str() : tl(l)->text194.c_str();
}

Database* conn_database(const Connection* c) { return reinterpret_cast<const TestConnection*>(c)->db; }
TaskContext* conn_serving_task(const Connection* c) { return reinterpret_cast<const TestConnection*>(c)->serving; }
void RuntimeTestOptions::apply_to_task(Connection* c, TaskContext*) { ++reinterpret_cast<TestConnection*>(c)->options_applied; }
