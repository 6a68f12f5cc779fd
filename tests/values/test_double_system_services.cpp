// Test doubles of the catalog, server, statements, procedures, execution and statistics
// services that the system functions call, until those modules land (state in
// test_system_services.h).
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "values_test_services.h"
#include "catalog/database.h"
#include "procs/event_services.h"
#include "runtime/database_services.h"
#include "server/server_services.h"
#include "test_system_services.h"
#include "values/plan_services.h"
#include "values/statistics_services.h"
#include "values/string_values.h"
#include "values/table_access_services.h"

namespace {
SysServices g_state;
// Only the addresses matter: the byte at index n stands for database n, so the handle for database
// 3 is the array start plus 3. The bytes themselves are not read, and a handle must not be
// dereferenced as a Database.
char g_database_tokens[255];

Database* token(int n) { return reinterpret_cast<Database*>(&g_database_tokens[n]); }
// Reverses token() by pointer difference. A pointer outside the array, null included, counts as
// the current database.
int number_of_token(const Database* db) {
  const char* p = reinterpret_cast<const char*>(db);
  if (p >= g_database_tokens && p < g_database_tokens + 255) return int(p - g_database_tokens);
  return g_state.current_database;  // the current database of the database double
}
// Cuts to size - 1 characters and always terminates when size is not 0: "abcdef" into 4 bytes
// gives "abc". A size of 0 writes nothing.
void copy(const std::string& from, char* out, size_t size) {
  if (size == 0) return;
  size_t n = std::min(from.size(), size - 1);
  std::memcpy(out, from.data(), n);
  out[n] = '\0';
}

// Holds its own copy of the name, so a user already handed out stays readable when the users in
// the state change.
struct TestUser {
  uint32_t id;
  std::string name;
};
struct TestTable {
  uint64_t id;
};

// The position is the parameter number, so the order must not change: "ConnectionID" is 0,
// "DBFileSize" is 9 and "Row22" is 22.
const char* const kEventNames[] = {
    "ConnectionID", "User",          "EventName",   "Executions",  "LastExecution",
    "NOW",          "TableName",     "EventText",   "Slot8",       "DBFileSize",
    "LogSize",      "MirrorSize",    "DBFreeSpace", "LogFree",     "MirrorFree",
    "TempFree",     "Free16",        "Free17",      "IdleTime",    "Slot19",
    "ErrorNumber",  "RowDifference", "Row22",
};
}  // namespace

SysServices& sys_services() { return g_state; }
// Puts counters, logs and answers back to their defaults. Users and tables still held by a caller
// are separate allocations and must be released as usual.
void sys_services_reset() { g_state = SysServices{}; }

DatabaseList* ValuesTestServer::database_list() { return reinterpret_cast<DatabaseList*>(&g_state); }
// The limit of 254 keeps the number inside the token array and is tested before the cast to int. A
// use is counted only when the database exists, so a failed lookup needs no release_use.
Database* ValuesTestDatabase::list_get(DatabaseList*, uint32_t number, int take_use) {
  if (number > 254 || g_state.databases.count(int(number)) == 0) return nullptr;
  if (take_use) ++g_state.uses_taken;
  return token(int(number));
}
void ValuesTestDatabase::release_use(Database*) { ++g_state.uses_released; }
int ValuesTestDatabase::number_of(const Database* db) { return number_of_token(db); }
const char* ValuesTestDatabase::name_text(const Database* db) {
  auto it = g_state.databases.find(number_of_token(db));
  return it == g_state.databases.end() ? nullptr : it->second.c_str();
}
// False means an unknown database. An unknown property of a known one succeeds with empty text,
// because operator[] inserts an empty entry for it.
bool ValuesTestDatabase::property_text(int database_number, int property, char* buffer, size_t size) {
  if (g_state.databases.count(database_number) == 0) return false;
  copy(g_state.properties[database_number][property], buffer, size);
  return true;
}

// Each hit allocates a new object and counts it as taken; the caller must hand it to user_release.
// A miss counts nothing, so a test can compare the two counters to find leaks.
CatalogUser* ValuesTestDatabase::user_by_id(uint32_t id) {
  auto it = g_state.users.find(id);
  if (it == g_state.users.end()) return nullptr;
  ++g_state.users_taken;
  return reinterpret_cast<CatalogUser*>(new TestUser{id, it->second});
}
// Ignores case, and takes the user through db_user_by_id rather than building one here.
CatalogUser* ValuesTestDatabase::user_by_name(const char* name) {
  for (auto& [id, n] : g_state.users)
    if (strcasecmp(n.c_str(), name) == 0) return db_user_by_id(id);
  return nullptr;
}
const char* ValuesTestDatabase::user_name(const CatalogUser* user) {
  return reinterpret_cast<const TestUser*>(user)->name.c_str();
}
uint32_t ValuesTestDatabase::user_id_of(const CatalogUser* user) { return reinterpret_cast<const TestUser*>(user)->id; }
// The cast back to TestUser is needed so that delete runs the destructor that frees the name.
void ValuesTestDatabase::user_release(CatalogUser* user) {
  ++g_state.users_released;
  delete reinterpret_cast<TestUser*>(user);
}
bool ValuesTestDatabase::table_name_by_id(uint32_t table_id, char* buffer, size_t size) {
  auto it = g_state.tables.find(table_id);
  if (it == g_state.tables.end()) return false;
  copy(it->second, buffer, size);
  return true;
}

// The text buffer is both input and output: "demo" with number 3 becomes "demo@3". The result is
// built in a separate array because snprintf must not read from the buffer it writes. On failure
// the text stays as it was.
bool ValuesTestServer::db_name_by_number(int database_number, char* text, size_t size) {
  if (!g_state.name_lookup_ok) return false;
  char out[300];
  std::snprintf(out, sizeof out, "%s@%d", text, database_number);
  copy(out, text, size);
  return true;
}

// Only records 0 and 1 exist; an empty one counts as absent and leaves the buffer alone.
bool ValuesTestServer::charset_record_text(int record, char* text, size_t size) {
  if (record < 0 || record > 1 || g_state.charset_records[record].empty()) return false;
  copy(g_state.charset_records[record], text, size);
  return true;
}
void ValuesTestDatabase::charset_name(char* buffer, size_t size) { copy(g_state.charset_in_effect, buffer, size); }
const char* ValuesTestDatabase::current_text(const Database*) {
  return g_state.database_text.empty() ? nullptr : g_state.database_text.c_str();
}

CheckedTable* ValuesTestTableAccess::open_table_checked(const TableNameRecord* name, int) {
  g_state.opened.emplace_back(name->owner == nullptr ? "<none>" : name->owner, name->table);
  std::string key = std::string(name->owner == nullptr ? "" : name->owner) + "." + name->table;
  auto it = g_state.visible.find(key);
  if (it == g_state.visible.end()) return nullptr;
  return reinterpret_cast<CheckedTable*>(new TestTable{it->second});
}
uint64_t ValuesTestTableAccess::checked_table_id(const CheckedTable* table) {
  return reinterpret_cast<const TestTable*>(table)->id;
}
void ValuesTestTableAccess::checked_table_release(CheckedTable* table) { delete reinterpret_cast<TestTable*>(table); }

// The null test comes first; otherwise a null connection would match an unset run_connection and
// return its run.
EventRunRecord* ValuesTestConnection::event_run(Connection* connection) {
  return connection != nullptr && connection == g_state.run_connection ? g_state.run : nullptr;
}
uint32_t ValuesTestEvents::firing_connection_id(const EventRunRecord* run) { return run->firing_connection; }
const char* ValuesTestEvents::firing_user_name(const EventRunRecord* run) { return run->user; }
const char* ValuesTestEvents::recorded_text(const EventRunRecord* run) { return run->recorded; }
const char* ValuesTestEvents::event_name(const EventRunRecord* run) { return run->event_name; }
const char* ValuesTestEvents::event_text(const EventRunRecord* run) { return run->event_text; }
uint32_t ValuesTestEvents::run_count(const EventRunRecord* run) { return run->run_count; }
Timestamp64 ValuesTestEvents::previous_run_time(const EventRunRecord* run) { return run->previous; }
Timestamp64 ValuesTestEvents::queued_time(const EventRunRecord* run) { return run->queued; }
int32_t ValuesTestEvents::param_slot(const EventRunRecord* run, int slot) {
  return slot >= 0 && slot < 22 ? run->slots[slot] : 0;
}
size_t ValuesTestEvents::pair_count(const EventRunRecord* run) { return run->pairs.size(); }
bool ValuesTestEvents::pair(const EventRunRecord* run, size_t i, const char** name, const char** value) {
  if (i >= run->pairs.size()) return false;
  *name = run->pairs[i].first.c_str();
  *value = run->pairs[i].second.c_str();
  return true;
}
// Searches numbers 0 to 21, the same range param_slot accepts, so "Row22" is not found here
// although parameter_name lists it.
int ValuesTestEvents::parameter_index(const char* name) {
  for (int i = 0; i < 22; ++i)
    if (strcasecmp(kEventNames[i], name) == 0) return i;
  return -1;
}
const char* ValuesTestEvents::parameter_name(int row) { return row >= 9 && row <= 22 ? kEventNames[row] : nullptr; }
int ValuesTestProcedures::value_for_node(Connection*, ExprNode*) { return g_state.proc_value_answer; }
void ValuesTestProcedures::call_setup(ExprNode*) { ++g_state.base_stack_setups; }

// Logs the format in plan_formats, the list that the calls below share by adding negative codes,
// so one list shows which service ran and in what order. Format 2 stores "plan 2" with length 6,
// without the terminator.
void ValuesTestPlans::explain_statement_text(ExprNode* node, int format) {
  g_state.plan_formats.push_back(format);
  char text[32];
  int n = std::snprintf(text, sizeof text, "plan %d", format);
  val_set_bytes(node, text, uint32_t(n));
}
void ValuesTestPlans::node_service(ExprNode*) { g_state.plan_formats.push_back(-1); }
void ValuesTestPlans::node_service_flagged(ExprNode*, int flag) { g_state.plan_formats.push_back(flag ? -2 : -3); }
void ValuesTestPlans::statement_report(ExprNode*, ExprNode*) { g_state.plan_formats.push_back(-4); }
void ValuesTestPlans::run_subquery(ExprNode*) { g_state.plan_formats.push_back(-5); }
bool ValuesTestPlans::column_table_excludes_locators(const ExprNode*) { return g_state.excludes_locators; }

// The mask is recorded even when the estimate is refused; in that case fraction and sources are
// not written.
bool ValuesTestStatistics::estimate(Database*, ExprNode*, ExprNode*, int mask, double* fraction, uint32_t* sources) {
  g_state.last_mask = mask;
  if (!g_state.estimate_ok) return false;
  *fraction = g_state.fraction;
  *sources = g_state.sources;
  return true;
}
const char* ValuesTestStatistics::estimate_source_text(Database*, ExprNode*, uint32_t) { return g_state.source_text; }
