// Test double for the database object until the catalog module is merged: a block limit,
// a collation filled by hand (byte-exact or folding letters to upper case; the collation
// module's builders are not linked yet) and a name table.
#include <cstdlib>
#include <cstring>

#include "catalog/database.h"
#include "runtime/names.h"
#include "test_doubles.h"
#include "values/collation.h"

struct Database {
  uint32_t block_limit;
  Collation collation;
  NameTable names;
};

namespace {

thread_local Database* t_current = nullptr;

// Single-byte bounded comparison through the sort table, as the collation module does it.
int compare_n(const Collation* c, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int d = int{c->sort_table[a[i]]} - int{c->sort_table[b[i]]};
    if (d != 0) return d;
    if (a[i] == 0) return 0;
  }
  return 0;
}

}  // namespace

void test_db_set_case_insensitive(Database* db, bool case_insensitive) {
  for (int i = 0; i < 256; ++i) {
    int w = i;
    if (case_insensitive && i >= 'a' && i <= 'z') w = i - 'a' + 'A';
    db->collation.sort_order[i] = static_cast<uint8_t>(w);
  }
  db->collation.sort_table = db->collation.sort_order;
  db->collation.compare_n = compare_n;
  db->collation.case_insensitive = case_insensitive ? 1 : 0;
}

Database* test_db_create(uint32_t block_limit, bool case_insensitive) {
  Database* db = new Database();
  db->block_limit = block_limit;
  test_db_set_case_insensitive(db, case_insensitive);
  name_table_init(&db->names, db);
  return db;
}

void test_db_destroy(Database* db) {
  name_table_destroy(&db->names);
  delete db;
}

void test_db_set_current(Database* db) { t_current = db; }

Database* db_current() { return t_current; }
uint32_t db_block_limit(const Database* db) { return db->block_limit; }
const Collation* db_collation(const Database* db) { return &db->collation; }
NameTable* db_name_table(Database* db) { return &db->names; }
