// Test double for the database accessors that the node vectors, LIKE patterns, date
// functions and file streams read, until the catalog
// module is merged: one database whose block limit a test sets (0 = no current database).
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
const Collation* db_collation(const Database* db) { return (db != nullptr ? db : &g_database)->collation; }
bool db_month_name_fix(const Database* db) { return db->month_name_fix; }
bool db_like_widen_lower_bound(const Database* db) { return db->widen_like; }
uint32_t db_java_setting(Database* db) { return db->java_setting; }

void test_db_set_block_limit(uint32_t limit) { g_database.block_limit = limit; }
Database* db_current() { return g_database.block_limit == 0 ? nullptr : &g_database; }
uint32_t db_block_limit(const Database* db) { return db->block_limit; }
// The interned names are not used by the value tests (hash_bytes shares their module).
NameTable* db_name_table(Database*) { return nullptr; }
