// Test double for the database object and its collation until the catalog and collation
// modules are merged: a block limit, a collation (byte-exact or folding letters to upper
// case) and a name table.
#include <cstdlib>
#include <cstring>

#include "catalog/database.h"
#include "runtime/names.h"
#include "test_doubles.h"
#include "values/collation.h"

struct Collation {
  uint8_t weights[256];
};

struct Database {
  uint32_t block_limit;
  Collation collation;
  NameTable names;
};

namespace {
thread_local Database* t_current = nullptr;
}

void test_db_set_case_insensitive(Database* db, bool case_insensitive) {
  for (int i = 0; i < 256; ++i) {
    int w = i;
    if (case_insensitive && i >= 'a' && i <= 'z') w = i - 'a' + 'A';
    db->collation.weights[i] = static_cast<uint8_t>(w);
  }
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

int cpt_compare_n(const Collation* c, const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    int d = int{c->weights[x]} - int{c->weights[y]};
    if (d != 0) return d;
    if (x == 0) return 0;
  }
  return 0;
}

const uint8_t* cpt_sort_table(const Collation* c) { return c->weights; }
