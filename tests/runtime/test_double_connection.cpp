// Test doubles of the connection, link and request-log services, installed through their
// seams (conn_set_services, comm_set_services, rlog_set_services) for every test of the
// executable; and of the database counters and option tables, which this branch still
// links by name until the catalog's services land (see the header).
#include "test_double_connection.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/database_counters.h"
#include "runtime/comm_link_services.h"
#include "runtime/connection_services.h"
#include "runtime/option_services.h"
#include "runtime/request_log_services.h"
#include "runtime_test_services.h"

namespace {
// The doubles answer service calls from plain TestConnection and TestLink records, which tests
// fill in and pass around as opaque Connection and SessionStream pointers. Lookup by id goes
// through this registry, guarded by g_registry, and hands a connection out with its slot lock held
// until unlock is called. A global test environment installs the connection, link and request-log
// services before the first test and removes them after the last. The option and database members
// defined here work on the same kind of records.
std::vector<TestConnection*> g_connections;
std::mutex g_registry;
// The cast is valid only for pointers that began as a TestConnection. It also drops const, so
// const service methods can share this one helper.
TestConnection* tc(const Connection* c) { return reinterpret_cast<TestConnection*>(const_cast<Connection*>(c)); }
const TestLink* tl(const SessionStream* l) { return reinterpret_cast<const TestLink*>(l); }
}  // namespace

// The registry borrows its pointers and never frees them, so a test must clear it before its
// records go out of scope.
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
  // Names match without regard to case, and -1 marks an unknown one. The numbers must agree with
  // property_name, which maps them back.
  if (strcasecmp(name, "Blocking") == 0) return 226;
  if (strcasecmp(name, "site_option") == 0) return 322;
  return -1;
}
const char* RuntimeTestOptions::property_name(int n) { return n == 226 ? "Blocking" : n == 322 ? "site_option" : nullptr; }
// Only 226 has a second text; 322 has a name but gives nullptr here, so callers meet both cases.
const char* RuntimeTestOptions::property_second_text(int n) { return n == 226 ? "Blocking option" : nullptr; }
bool RuntimeTestOptions::value_text(Connection* c, int option, char* buffer, size_t size) {
  if (option == 0) {
    std::snprintf(buffer, size, "On");
    return true;
  }
  // A negative option176 means no value: the call then returns false and leaves the buffer
  // untouched. A value of 5 is written as the text "5".
  if (option == OPTNUM_CLIENT_INFO_LABEL && tc(c)->option176 >= 0) {
    std::snprintf(buffer, size, "%d", tc(c)->option176);
    return true;
  }
  return false;
}

namespace {

class TestConnectionServices : public ConnectionServices {
 public:
  // On a miss this returns nullptr with no lock held; on a hit the caller owns slot_lock and must
  // call unlock. If two records share an id, the one registered last wins. A thread that already
  // holds the slot must not look it up again, since std::mutex is not recursive.
  Connection* find_locked(uint32_t id) override {
    TestConnection* found = nullptr;
    {
      // The registry lock ends with this block, before slot_lock is taken, so waiting for a busy
      // connection does not hold up other lookups or registrations.
      std::lock_guard<std::mutex> g(g_registry);
      for (TestConnection* c : g_connections)
        if (c->id == id) found = c;
    }
    if (!found) return nullptr;
    found->slot_lock.lock();
    found->locked = true;
    return reinterpret_cast<Connection*>(found);
  }
  void unlock(Connection* c) override {
    // The flag is cleared while the mutex is still held, matching find_locked, which sets it after
    // locking; both writes are thus covered by slot_lock.
    tc(c)->locked = false;
    tc(c)->slot_lock.unlock();
  }
  uint32_t* counter_array(Connection* c) override { return tc(c)->counters; }
  // The pointer refers to the record's own string, so it holds only until the test changes that
  // string or destroys the record. The other text getters work the same way.
  const char* name_text(const Connection* c) override { return tc(c)->name.c_str(); }
  int database_number(const Connection* c) override { return tc(c)->database_number; }
  const char* login_user_name(const Connection* c) override { return tc(c)->user.c_str(); }
  // An empty language counts as no value, so option 36 then gives nullptr just like any other
  // option number.
  const char* option_name_text(const Connection* c, int option) override {
    return option == 36 && !tc(c)->language.empty() ? tc(c)->language.c_str() : nullptr;
  }
  int last_request_type(const Connection* c) override { return tc(c)->last_request; }
  SessionStream* comm_link(const Connection* c) override { return reinterpret_cast<SessionStream*>(tc(c)->link); }
  uint32_t slot_value(const Connection* c) override { return tc(c)->slot_value; }
  // Zero selects stat0; every other value falls through to stat1.
  uint32_t statistic(const Connection* c, int which) override { return which == 0 ? tc(c)->stat0 : tc(c)->stat1; }
  uint32_t related_id(const Connection* c) override { return tc(c)->related; }
  uint64_t task_value(const Connection* c) override { return tc(c)->task_value; }
  uint64_t undo_log_size(const Connection* c) override { return tc(c)->undo_size; }
  uint32_t flags_word(const Connection* c) override { return tc(c)->flags; }
  bool channel_text(const Connection*, int property, char* buffer, size_t size) override {
    // Properties other than 158 return false without writing to the buffer.
    if (property != 158) return false;
    std::snprintf(buffer, size, "native");
    return true;
  }
  const char* referenced_object_name(const Connection* c) override { return tc(c)->object.c_str(); }
  bool test(const Connection* c) override { return tc(c)->test; }
  const char* parameter_text(const Connection* c) override { return tc(c)->parameters.c_str(); }
  const char* held_text(const Connection* c) override { return tc(c)->held_text.c_str(); }

  Database* database(const Connection* c) override { return reinterpret_cast<const TestConnection*>(c)->db; }
  TaskContext* serving_task(const Connection* c) override { return reinterpret_cast<const TestConnection*>(c)->serving; }
};

class TestCommLinkServices : public CommLinkServices {
 public:
  void session_peer_address_text(SessionStream* l, char* buffer, size_t size) override {
    std::snprintf(buffer, size, "%s", tl(l)->address.c_str());
  }
  // 156 is the only number tested, so any other property reads value220; link_text treats 128 and
  // text194 in the same way.
  int16_t link_value(const SessionStream* l, int property) override { return property == 156 ? tl(l)->value156 : tl(l)->value220; }
  uint16_t link_port(const SessionStream* l) override { return tl(l)->port; }
  bool link_test(const SessionStream* l) override { return tl(l)->test; }
  const char* link_text(const SessionStream* l, int property) override {
    return property == 128 ? tl(l)->text128.c_str() : tl(l)->text194.c_str();
  }
};

class TestRequestLogServices : public RequestLogServices {
 public:
  const char* request_name(int type) override { return type == 3 ? "EXEC" : "NONE"; }
};

// The services are installed by address, so these objects have static lifetime and outlast every
// test.
TestConnectionServices g_connection_services;
TestCommLinkServices g_link_services;
TestRequestLogServices g_request_log_services;

// Installs the doubles before the first test and removes them after the last.
class ConnectionDoublesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    conn_set_services(&g_connection_services);
    comm_set_services(&g_link_services);
    rlog_set_services(&g_request_log_services);
  }
  void TearDown() override {
    conn_set_services(nullptr);
    comm_set_services(nullptr);
    rlog_set_services(nullptr);
  }
};
// The variable exists for its initialiser, which registers the environment during static
// initialisation, before the tests run. GoogleTest takes ownership of the object, so nothing here
// deletes it.
[[maybe_unused]] ::testing::Environment* const g_connection_doubles =
    ::testing::AddGlobalTestEnvironment(new ConnectionDoublesEnvironment);

}  // namespace

// Only the number of calls is recorded, so a test can check that options were applied; the task
// argument is ignored.
void RuntimeTestOptions::apply_to_task(Connection* c, TaskContext*) { ++reinterpret_cast<TestConnection*>(c)->options_applied; }
