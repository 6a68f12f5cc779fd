// Test double for the database object until the catalog module is merged: a block limit,
// a collation filled by hand (byte-exact or folding letters to upper case; the collation
// module's builders are not linked yet) and a name table.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "catalog/database.h"
#include "runtime/server_services.h"
#include "runtime_test_services.h"
#include "runtime/names.h"
#include "runtime/task_gate.h"
#include "test_doubles.h"
#include "values/collation.h"

// This gives tests a concrete Database whose fields they set through the test_db_ functions and
// which the RuntimeTestDatabase methods read back as the database service. A database is made by
// test_db_create, made current per thread with test_db_set_current and, where lookup by number is
// needed, entered in a fixed table. Gate, provider and use counters record what the code under
// test did. The database and option services are installed during static initialisation, while the
// server service comes and goes with a global test environment.
struct Database {
  uint32_t block_limit;
  Collation collation;
  NameTable names;
  // What the engine gates use.
  uint32_t state = 0;
  ExclusiveGate gate;
  uint32_t run_lock_count = 0;
  std::unique_ptr<QueueLock[]> run_locks;
  bool has_provider = false;
  uint32_t provider_enter_result = 0;
  std::atomic<int> provider_enters{0};
  std::atomic<int> provider_leaves{0};
  std::atomic<int> uses{0};
};

namespace {

// Each thread has its own current database, which starts as null, so a thread that needs one must
// call test_db_set_current itself.
thread_local Database* t_current = nullptr;

// Single-byte bounded comparison through the sort table, as the collation module does it.
int compare_n(const Collation* c, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Weights are widened to int so that the difference can be negative: with folding, "a" against
    // "B" gives 65 - 66 = -1, while "a" against "A" gives 0 and the loop goes on.
    int d = int{c->sort_table[a[i]]} - int{c->sort_table[b[i]]};
    if (d != 0) return d;
    // Reached only when both weights are equal, so a zero byte ends the comparison as a match and
    // bytes after the terminator are not read.
    if (a[i] == 0) return 0;
  }
  return 0;
}

}  // namespace

void test_db_set_case_insensitive(Database* db, bool case_insensitive) {
  for (int i = 0; i < 256; ++i) {
    int w = i;
    // Folding gives a lower-case letter the weight of its capital, so 'a' (97) becomes 65; other
    // bytes keep their own value as weight.
    if (case_insensitive && i >= 'a' && i <= 'z') w = i - 'a' + 'A';
    db->collation.sort_order[i] = static_cast<uint8_t>(w);
  }
  // The table pointer refers to the array inside this same Database, so a copied Collation would
  // still point into the original.
  db->collation.sort_table = db->collation.sort_order;
  db->collation.compare_n = compare_n;
  db->collation.case_insensitive = case_insensitive ? 1 : 0;
}

Database* test_db_create(uint32_t block_limit, bool case_insensitive) {
  Database* db = new Database();
  db->block_limit = block_limit;
  test_db_set_case_insensitive(db, case_insensitive);
  // The name table is given the database itself, so this comes after the block limit and collation
  // are filled in.
  name_table_init(&db->names, db);
  return db;
}

void test_db_destroy(Database* db) {
  // The table was set up with a pointer to db, so it is torn down while the database still exists.
  name_table_destroy(&db->names);
  delete db;
}

void test_db_set_current(Database* db) { t_current = db; }

Database* RuntimeTestDatabase::current() { return t_current; }
uint32_t RuntimeTestDatabase::block_limit(const Database* db) { return db->block_limit; }
const Collation* RuntimeTestDatabase::collation(const Database* db) { return &db->collation; }
NameTable* RuntimeTestDatabase::name_table(Database* db) { return &db->names; }

// ---- Gates ----

namespace {

Database* g_test_db_list[255];
int g_test_db_list_marker;

}  // namespace

void test_db_set_gate_state(Database* db, uint32_t run_locks, uint32_t state) {
  db->run_lock_count = run_locks;
  // The old array is freed here, so no task may hold or wait on one of its locks. A count of 0
  // makes run_lock return nullptr for every task number.
  db->run_locks.reset(new QueueLock[run_locks]);
  db->state = state;
}
void test_db_set_state(Database* db, uint32_t state) { db->state = state; }
void test_db_set_provider(Database* db, bool present, uint32_t enter_result) {
  db->has_provider = present;
  db->provider_enter_result = enter_result;
}
int test_db_provider_enters(const Database* db) { return db->provider_enters.load(); }
int test_db_provider_leaves(const Database* db) { return db->provider_leaves.load(); }
int test_db_uses(const Database* db) { return db->uses.load(); }
// The number must be below 255, the size of the table. The entry is borrowed, and a null db
// empties the slot.
void test_db_list_set(uint32_t number, Database* db) { g_test_db_list[number] = db; }

uint32_t RuntimeTestDatabase::state(const Database* db) { return db->state; }
ExclusiveGate* RuntimeTestDatabase::exclusive_gate(Database* db) { return &db->gate; }
uint32_t RuntimeTestDatabase::run_lock_count(const Database* db) { return db->run_lock_count; }
QueueLock* RuntimeTestDatabase::run_lock(Database* db, uint32_t task_number) {
  // Task numbers start at 1: with four locks, task 4 gets index 3, while 0 and 5 get nullptr.
  if (task_number == 0 || task_number > db->run_lock_count) return nullptr;
  return &db->run_locks[task_number - 1];
}
bool RuntimeTestDatabase::has_storage_provider(const Database* db) { return db->has_provider; }
uint32_t RuntimeTestDatabase::provider_enter_exclusive(Database* db, Connection*, uintptr_t) {
  // The call is counted whatever result it returns, so a test can also see attempts for which it
  // set a refusing result.
  ++db->provider_enters;
  return db->provider_enter_result;
}
void RuntimeTestDatabase::provider_leave_exclusive(Database* db, Connection*) { ++db->provider_leaves; }
Database* RuntimeTestDatabase::list_get(DatabaseList*, uint32_t number, int take_use) {
  Database* db = number < 255 ? g_test_db_list[number] : nullptr;
  // Only a found database with a non-zero take_use gains a use, which the caller gives back
  // through release_use.
  if (db != nullptr && take_use != 0) ++db->uses;
  return db;
}
void RuntimeTestDatabase::release_use(Database* db) { --db->uses; }

namespace {

// The server's database list, installed through the server's seam for the whole executable.
class TestServerServices : public ServerServices {
 public:
  // The address is just a non-null token and must not be read as a list; list_get ignores its list
  // argument and uses g_test_db_list.
  DatabaseList* database_list() override { return reinterpret_cast<DatabaseList*>(&g_test_db_list_marker); }
};
TestServerServices g_server_services;

class ServerDoublesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { srv_set_services(&g_server_services); }
  void TearDown() override { srv_set_services(nullptr); }
};
[[maybe_unused]] ::testing::Environment* const g_server_doubles =
    ::testing::AddGlobalTestEnvironment(new ServerDoublesEnvironment);

struct Installer {
  RuntimeTestDatabase database;
  RuntimeTestOptions options;
  // The services are members of a static object, so they are in place before main and stay valid
  // while tests run.
  Installer() {
    db_set_services(&database);
    dbopt_set_services(&options);
  }
};
Installer g_installer;
}  // namespace
