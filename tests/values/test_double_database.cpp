// Test double for the database accessors that the node vectors read, until the catalog
// module is merged: one database whose block limit a test sets (0 = no current database).
#include "catalog/database.h"

struct Database {
  uint32_t block_limit;
};

namespace {
Database g_database{0};
}

void test_db_set_block_limit(uint32_t limit) { g_database.block_limit = limit; }
Database* db_current() { return g_database.block_limit == 0 ? nullptr : &g_database; }
uint32_t db_block_limit(const Database* db) { return db->block_limit; }
// No collation: texts compare byte by byte (ASCII letters without regard to case).
const Collation* db_collation(const Database*) { return nullptr; }
