// Test double of the connection accessors (server/connection_properties.h) that the property
// services and the system functions read, until the connection and user modules land: a
// small registry of connections with an id, a user id, DBA authority and a few texts.
#include "values_test_services.h"
#include "comm/link_properties.h"
#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "runtime/properties.h"
#include "server/connection_properties.h"
#include "test_system_connections.h"

#include <map>

namespace {
// Keyed by the hash of the slot value, the same id the tests pass as an operand. The map does not
// own its connections, so each must outlive its entry; the test fixture clears the map in
// TearDown.
std::map<uint32_t, SysTestConnection*> g_connections;
// Undoes the cast in sys_test_connection. It is valid only for pointers that began as a
// SysTestConnection, because the accessors below read that struct's fields directly.
SysTestConnection* tc(const Connection* c) {
  return reinterpret_cast<SysTestConnection*>(const_cast<Connection*>(c));
}
}  // namespace

Connection* sys_test_connection(SysTestConnection* c) { return reinterpret_cast<Connection*>(c); }
// The key is computed once, here, so changing slot_value later would leave the entry under its old
// id. Registering a second connection with the same hash replaces the first.
void sys_test_register(SysTestConnection* c) { g_connections[prop_slot_hash(c->slot_value)] = c; }
void sys_test_clear_connections() { g_connections.clear(); }

// Takes no lock, which is why unlock below has nothing to release. An id that was not registered
// gives null.
Connection* ValuesTestConnection::find_locked(uint32_t id) {
  auto it = g_connections.find(id);
  return it == g_connections.end() ? nullptr : reinterpret_cast<Connection*>(it->second);
}
void ValuesTestConnection::unlock(Connection*) {}
// Hands out the connection's own array, so writes through the pointer stay with that connection.
uint32_t* ValuesTestConnection::counter_array(Connection* c) { return tc(c)->counters; }
const char* ValuesTestConnection::name_text(const Connection* c) { return tc(c)->name.c_str(); }
int ValuesTestConnection::database_number(const Connection*) { return -1; }
const char* ValuesTestConnection::login_user_name(const Connection* c) { return tc(c)->user.c_str(); }
const char* ValuesTestConnection::option_name_text(const Connection*, int) { return nullptr; }
int ValuesTestConnection::last_request_type(const Connection*) { return 0; }
const char* ValuesTestRequestLog::request_name(int) { return ""; }
SessionStream* ValuesTestConnection::comm_link(const Connection*) { return nullptr; }
uint32_t ValuesTestConnection::slot_value(const Connection* c) { return tc(c)->slot_value; }
uint32_t ValuesTestConnection::statistic(const Connection*, int) { return 0; }
uint32_t ValuesTestConnection::related_id(const Connection*) { return 0; }
uint64_t ValuesTestConnection::task_value(const Connection*) { return 0; }
uint64_t ValuesTestConnection::undo_log_size(const Connection*) { return 0; }
uint32_t ValuesTestConnection::flags_word(const Connection*) { return 0; }
bool ValuesTestConnection::channel_text(const Connection*, int, char*, size_t) { return false; }
const char* ValuesTestConnection::referenced_object_name(const Connection*) { return ""; }
bool ValuesTestConnection::test(const Connection*) { return false; }
// Returns the text as registered, passwords included: for "UID=bob;PWD=hunter2" the tests expect
// "UID=bob;PWD=***", so the masking has to happen in the code that calls this.
const char* ValuesTestConnection::parameter_text(const Connection* c) { return tc(c)->parameters.c_str(); }
const char* ValuesTestConnection::held_text(const Connection*) { return ""; }
// This flag and the user id below are what the access tests vary: alice and alice2 share user id
// 7, bob has 8, and only admin has the flag set.
bool ValuesTestConnection::user_has_dba(const Connection* c) { return tc(c)->dba; }
uint32_t ValuesTestConnection::user_id(const Connection* c) { return tc(c)->user_id; }

// The catalog's database counters and options and the communication links, which the
// property and counter services reach for; these connections have no link and no options.
uint32_t* ValuesTestDatabase::counter_array(Database*) {
  // One array serves every database and lives as long as the process, so counts written by one
  // test are still there for the next.
  static uint32_t counters[DB_COUNTER_COUNT] = {};
  return counters;
}
// No name matches an option and, below, no number has a name, so a lookup that reaches the options
// finds nothing.
int ValuesTestOptions::property_number(const char*) { return -1; }
const char* ValuesTestOptions::property_name(int) { return nullptr; }
const char* ValuesTestOptions::property_second_text(int) { return nullptr; }
bool ValuesTestOptions::value_text(Connection*, int, char*, size_t) { return false; }
void ValuesTestLinks::session_peer_address_text(SessionStream*, char* buffer, size_t size) {
  // An empty text still needs one byte for its terminator, so a zero-sized buffer is left
  // untouched.
  if (size > 0) buffer[0] = '\0';
}
int16_t ValuesTestLinks::link_value(const SessionStream*, int) { return 0; }
uint16_t ValuesTestLinks::link_port(const SessionStream*) { return 0; }
bool ValuesTestLinks::link_test(const SessionStream*) { return false; }
const char* ValuesTestLinks::link_text(const SessionStream*, int) { return ""; }
