// Test double for the database accessors the value buffers read, until the catalog module
// is merged: one database whose block limit and file set a test sets (block limit 0 = no
// current database). Delete it when the real database object lands.
#include "cache_test_services.h"
#include "catalog/database.h"
#include "runtime/engine_heap.h"

struct Database {
  uint32_t block_limit;
  DbFileSet* files;
};

namespace {
Database g_vbuf_database{0, nullptr};
}

void test_vbuf_set_database(uint32_t block_limit, DbFileSet* files) {
  g_vbuf_database.block_limit = block_limit;
  g_vbuf_database.files = files;
}
Database* CacheTestDatabase::current() { return g_vbuf_database.block_limit == 0 ? nullptr : &g_vbuf_database; }
uint32_t CacheTestDatabase::block_limit(const Database* db) { return db->block_limit; }
DbFileSet* CacheTestDatabase::file_set(Database* db) { return db->files; }
