// Test double for the database accessors that the node vectors, LIKE patterns, date
// functions and file streams read, until the catalog
// module is merged: one database whose block limit a test sets (0 = no current database).
#include "values_test_services.h"
#include "catalog/database.h"

struct Database {
  uint32_t block_limit;
  const Collation* collation;
  bool month_name_fix;
  bool widen_like;
  uint32_t java_setting;
};

namespace {
Database g_database{0, nullptr, false, false, 0};
}

// The collation, flags and Java setting of the one database.
void test_db_set_collation(const Collation* collation) { g_database.collation = collation; }
void test_db_set_month_name_fix(bool on) { g_database.month_name_fix = on; }
void test_db_set_widen_like(bool on) { g_database.widen_like = on; }
void test_db_set_java_setting(uint32_t setting) { g_database.java_setting = setting; }
// Value tests may run without a current database: the one database answers for null too.
const Collation* ValuesTestDatabase::collation(const Database* db) { return (db != nullptr ? db : &g_database)->collation; }
bool ValuesTestDatabase::month_name_fix(const Database* db) { return db->month_name_fix; }
bool ValuesTestDatabase::like_widen_lower_bound(const Database* db) { return db->widen_like; }
uint32_t ValuesTestDatabase::java_setting(Database* db) { return db->java_setting; }

void test_db_set_block_limit(uint32_t limit) { g_database.block_limit = limit; }
Database* ValuesTestDatabase::current() { return g_database.block_limit == 0 ? nullptr : &g_database; }
uint32_t ValuesTestDatabase::block_limit(const Database* db) { return db->block_limit; }
// The database's name table and user-type registries, created on first use. Interning
// folds through the collation that the string-services double holds (a test sets one).
#include "runtime/names.h"
#include "runtime/ordered_map.h"
#include "values/user_types.h"

namespace {
UserTypeHash* g_type_hash = nullptr;
TwoThreeTree* g_type_tree = nullptr;
NameTable g_names{};
bool g_names_ready = false;
}  // namespace

HashTable* ValuesTestDatabase::type_hash(Database*) {
  if (g_type_hash == nullptr) g_type_hash = new UserTypeHash();
  return g_type_hash;
}

OrderedMap* ValuesTestDatabase::user_type_tree(Database*) {
  if (g_type_tree == nullptr) g_type_tree = new TwoThreeTree(TREE_KEYS_UNSIGNED);
  return g_type_tree;
}

NameTable* ValuesTestDatabase::name_table(Database* db) {
  if (!g_names_ready) g_names_ready = name_table_init(&g_names, db);
  return &g_names;
}
