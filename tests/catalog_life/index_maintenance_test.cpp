// Indexes, unique keys and foreign keys created and dropped through the catalog's upkeep
// (catalog/index_maintenance.h) over a real database file. After every operation, after a
// rollback and after a reopen, each table involved passes the consistency check (catalog
// rows, loaded definition, index storage and the bound table agree), and the rows of the
// index and key system tables are counted directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "access/table_check.h"
#include "catalog/catalog_create.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/index_maintenance.h"
#include "catalog/new_tables.h"
#include "catalog/system_tables.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_columns_upkeep.h"
#include "catalog/table_consistency.h"
#include "catalog/table_parts.h"
#include "database_life_test_support.h"
#include "runtime/names.h"
#include "values/type_codes.h"

namespace index_maintenance_test {

using namespace life_test;

class IndexMaintenanceTest : public DatabaseLifeTest {
 public:
  using DatabaseLifeTest::enter;
  using DatabaseLifeTest::in_life_task;
  using DatabaseLifeTest::leave;
  using DatabaseLifeTest::start;
};

// The consistency check of one table, reported with the step that preceded it.
void expect_consistent(Database* db, uint32_t table, const std::string& after) {
  std::string why;
  EXPECT_TRUE(cat_check_table_consistency(db, table, &why)) << "after " << after << ": " << why;
  err_clear();
}

// Rows of system table `systab` whose column `a` is `va` (and column `b` is `vb` when b >= 0).
int count_rows(Database* db, uint32_t systab, uint32_t a, int64_t va, int b = -1, int64_t vb = 0) {
  CatalogCursor cursor(db, systab);
  EXPECT_TRUE(static_cast<bool>(cursor));
  CatalogRow row;
  CatalogRowId at{};
  int n = 0;
  while (cursor && tcur_fetch_row(cursor.get(), &row, &at) == 1) {
    if (row.number(a) == va && (b < 0 || row.number(static_cast<uint32_t>(b)) == vb)) ++n;
  }
  return n;
}

struct Column {
  const char* name;
  int type;
  int64_t width;
};

// A stored table of the given columns (the first one the key column, NOT NULL), committed
// and bound; its id.
uint32_t make_table(LifeConn* c, const char* name, const std::vector<Column>& columns) {
  current_conn() = c;
  DbDictionary* d = db_dictionary(c->db);
  auto at = [d](uint32_t systab, const char* n) {
    return static_cast<uint32_t>(systab_column_position(systab, n, d->capabilities));
  };
  CatalogRow row;
  row.set_number(1, 0);
  row.set_number(6, 1);
  row.set_text(at(SYSTAB_TABLES, "table_name"), name);
  row.set_text(at(SYSTAB_TABLES, "storage_class"), CAT_STORAGE_TEXT_LOCAL);
  uint32_t id = 0;
  {
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    EXPECT_EQ(cat_create_table_row(c->db, &row, false, &id), uint32_t{ERR_SUCCESS}) << err_current_state()->args;
    if (id == 0) return 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      CatalogRow col;
      col.set_number(0, id);
      col.set_number(1, static_cast<int64_t>(i + 1));
      col.set_text(at(SYSTAB_COLUMNS, "primary_key"), "N");
      col.set_number(at(SYSTAB_COLUMNS, "domain_id"), columns[i].type);
      col.set_text(at(SYSTAB_COLUMNS, "nulls"), i == 0 ? "N" : "Y");
      col.set_number(at(SYSTAB_COLUMNS, "width"), columns[i].width);
      col.set_number(at(SYSTAB_COLUMNS, "scale"), 0);
      col.set_text(at(SYSTAB_COLUMNS, "column_name"), columns[i].name);
      CatalogRowId where;
      EXPECT_EQ(cat_insert_system_row(c->db, &where, SYSTAB_COLUMNS, col, true), 1);
    }
    cat_unload_table_by_id(c->db, id);
  }
  EXPECT_TRUE(txn_commit(&c->txn));
  EXPECT_TRUE(db_bind_table(c->db, id)) << "error " << err_current_number();
  return id;
}

// The row of a new index: unique constraint ('U') or not unique ('N').
CatalogRow index_row(Database* db, uint32_t table, char letter) {
  DbDictionary* d = db_dictionary(db);
  static const char kLetters[] = {CAT_INDEX_UNIQUE_CONSTRAINT, CAT_INDEX_NOT_UNIQUE};
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(3, 0);
  row.set_text(4, letter == CAT_INDEX_UNIQUE_CONSTRAINT ? &kLetters[0] : &kLetters[1], 1);
  row.set_number(5, 1);
  if ((d->capabilities & 0x3u) != 0) {
    row.set_text(8, CAT_INDEX_ATTR_A_TEXTS[0]);
    row.set_text(9, CAT_INDEX_ATTR_B_TEXTS[1]);
  }
  if ((d->capabilities & 0x4u) != 0) row.set_number(10, d->default_index_option);
  return row;
}

std::vector<CatalogRow> key_rows(const std::vector<uint32_t>& columns) {
  static const char kAsc = CAT_LETTER_ASC;
  std::vector<CatalogRow> keys(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    keys[i].set_number(3, columns[i]);
    keys[i].set_text(4, &kAsc, 1);
  }
  return keys;
}

// An index made in c's transaction (not committed): the status, the id in *id.
uint32_t add_index(LifeConn* c, uint32_t table, const char* name, const std::vector<uint32_t>& columns, char letter,
                   uint32_t* id, bool refuse_system = true) {
  current_conn() = c;
  CatalogRow row = index_row(c->db, table, letter);
  std::vector<CatalogRow> keys = key_rows(columns);
  CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
  return cat_create_index(c->db, &row, name, &keys, refuse_system, id);
}

// A foreign key of `table` over its column `column` referencing key `key` of `primary`
// (its column 1), in c's transaction; `role` null lets the catalog name it.
uint32_t add_fk(LifeConn* c, uint32_t table, uint32_t primary, uint32_t key, const char* role, uint32_t* id,
                uint32_t column = 1) {
  current_conn() = c;
  ForeignKeyRows fk = foreign_key_rows(table, primary, column, role);
  CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
  return cat_create_foreign_key(c->db, &fk.row, nullptr, key, &fk.columns, true, id);
}

template <typename F>
uint32_t in_txn(LifeConn* c, F f) {
  current_conn() = c;
  CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
  return f();
}

// The table's definition with a reference: the loaded one (a declared temporary table of
// the connection included), else loaded now.
TableDef* definition(Database* db, uint32_t table) {
  if (TableDef* t = cat_get_loaded_table(db, table)) return t;
  uint32_t status = 0;
  return cat_table_load(db, table, &status);
}

// The loaded definition's foreign keys' role names, in list order.
std::vector<std::string> role_names(Database* db, uint32_t table) {
  std::vector<std::string> out;
  TableDef* t = definition(db, table);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return out;
  cat_table_ensure_indexes(t);
  for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if ((x->flags & IDX_FOREIGN_KEY) != 0) out.push_back(x->name != nullptr ? name_text(x->name) : "");
  }
  t->release();
  return out;
}

// Whether the loaded definition has an index (not a foreign key) of the id; its option
// word in *word.
bool has_index(Database* db, uint32_t table, uint32_t id, uint16_t* word = nullptr) {
  TableDef* t = definition(db, table);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return false;
  cat_table_ensure_indexes(t);
  bool found = false;
  for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if ((x->flags & IDX_FOREIGN_KEY) == 0 && x->index_id == id) {
      found = true;
      if (word != nullptr) *word = x->option_word;
    }
  }
  t->release();
  return found;
}

const std::vector<Column> kPlain = {{"k", TYPE_INT, 4}, {"note", TYPE_VARCHAR, 40}};

// Starts a new database at `file`, runs body, stops it, starts it again and runs after.
template <typename Body, typename After>
void with_database(IndexMaintenanceTest* test, const std::string& path, Body body, After after) {
  ASSERT_EQ(test->start(path, "idx", true), DBSTART_ROW_STARTED) << err_current_state()->args;
  Database* db = test->enter("idx");
  ASSERT_NE(db, nullptr);
  body(db);
  test->leave(db);
  EXPECT_EQ(db_stop("idx", false, false), DBSTART_ROW_STARTED);
  ASSERT_EQ(test->start(path, "idx", false), DBSTART_ROW_STARTED) << err_current_state()->args;
  db = test->enter("idx");
  ASSERT_NE(db, nullptr);
  after(db);
  test->leave(db);
  EXPECT_EQ(db_stop("idx", false, false), DBSTART_ROW_STARTED);
}

// A unique key referenced by foreign keys of two other tables: dropping it removes the
// index's rows (SYSTAB_INDEXES, SYSTAB_INDEX_COLUMNS) and both keys' rows
// (SYSTAB_FOREIGN_KEYS, SYSTAB_FK_COLUMNS), and the keys leave their tables' definitions.
// The same drop rolled back first brings every row and definition back, with the index
// kept in step by later row changes.
TEST_F(IndexMaintenanceTest, DroppingAKeyThatTwoForeignKeysReferenceRemovesTheFourKindsOfRows) {
  const std::string path = dir_.file("drop_referenced.db");
  write_file(path);
  start_cache(64);
  uint32_t parent = 0, child1 = 0, child2 = 0, key = 0, fk1 = 0, fk2 = 0;
  auto counts = [&](Database* db) {
    return std::vector<int>{count_rows(db, SYSTAB_INDEXES, 0, parent, 1, key),
                            count_rows(db, SYSTAB_INDEX_COLUMNS, 0, parent, 1, key),
                            count_rows(db, SYSTAB_FOREIGN_KEYS, 2, parent),
                            count_rows(db, SYSTAB_FK_COLUMNS, 0, child1, 1, fk1),
                            count_rows(db, SYSTAB_FK_COLUMNS, 0, child2, 1, fk2)};
  };
  auto all_consistent = [&](Database* db, const std::string& after) {
    for (uint32_t t : {parent, child1, child2}) expect_consistent(db, t, after);
  };
  in_life_task([&] {
    with_database(
        this, path,
        [&](Database* db) {
          LifeConn c(1, db);
          parent = make_table(&c, "parent", kPlain);
          child1 = make_table(&c, "child1", kPlain);
          child2 = make_table(&c, "child2", kPlain);
          ASSERT_NE(parent * child1 * child2, 0u);
          current_conn() = &c;
          for (int k = 0; k < 40; ++k) ASSERT_TRUE(insert_row(&c, parent, k, "p" + std::to_string(k)));
          ASSERT_TRUE(txn_commit(&c.txn));
          ASSERT_EQ(add_index(&c, parent, "parent_key", {1}, CAT_INDEX_UNIQUE_CONSTRAINT, &key), uint32_t{ERR_SUCCESS})
              << err_current_state()->args;
          ASSERT_TRUE(txn_commit(&c.txn));
          all_consistent(db, "the unique key");
          ASSERT_EQ(add_fk(&c, child1, parent, key, "to_parent_1", &fk1), uint32_t{ERR_SUCCESS}) << err_current_state()->args;
          ASSERT_EQ(add_fk(&c, child2, parent, key, "to_parent_2", &fk2), uint32_t{ERR_SUCCESS}) << err_current_state()->args;
          ASSERT_TRUE(txn_commit(&c.txn));
          all_consistent(db, "two foreign keys");
          EXPECT_EQ(counts(db), (std::vector<int>{1, 1, 2, 1, 1}));
          EXPECT_EQ(role_names(db, child1), std::vector<std::string>{"to_parent_1"});

          // Dropped, then rolled back: rows, definitions and the index's tree as before.
          EXPECT_EQ(in_txn(&c, [&] { return cat_drop_index_def(db, parent, key); }), uint32_t{ERR_SUCCESS})
              << err_current_state()->args;
          EXPECT_EQ(counts(db), (std::vector<int>{0, 0, 0, 0, 0}));
          EXPECT_FALSE(has_index(db, parent, key));
          all_consistent(db, "the drop, before its rollback");
          current_conn() = &c;
          ASSERT_TRUE(txn_rollback(&c.txn));
          EXPECT_EQ(counts(db), (std::vector<int>{1, 1, 2, 1, 1}));
          EXPECT_TRUE(has_index(db, parent, key));
          EXPECT_EQ(role_names(db, child1), std::vector<std::string>{"to_parent_1"});
          EXPECT_EQ(role_names(db, child2), std::vector<std::string>{"to_parent_2"});
          all_consistent(db, "the rollback of the drop");
          // Rows changed after the rollback reach the restored index: the table check over
          // rows and indexes stays clean.
          current_conn() = &c;
          for (int k = 100; k < 140; ++k) ASSERT_TRUE(insert_row(&c, parent, k, "q"));
          ASSERT_TRUE(delete_row(&c, parent, 3));
          ASSERT_TRUE(txn_commit(&c.txn));
          EXPECT_EQ(rows_of(db, parent, true).size(), 79u);
          all_consistent(db, "rows changed after the rollback");

          // Dropped and committed.
          EXPECT_EQ(in_txn(&c, [&] { return cat_drop_index_def(db, parent, key); }), uint32_t{ERR_SUCCESS})
              << err_current_state()->args;
          ASSERT_TRUE(txn_commit(&c.txn));
          EXPECT_EQ(counts(db), (std::vector<int>{0, 0, 0, 0, 0}));
          EXPECT_FALSE(has_index(db, parent, key));
          EXPECT_TRUE(role_names(db, child1).empty());
          EXPECT_TRUE(role_names(db, child2).empty());
          all_consistent(db, "the committed drop");
          current_conn() = &c;
          for (int k = 200; k < 220; ++k) ASSERT_TRUE(insert_row(&c, parent, k, "r"));
          ASSERT_TRUE(txn_commit(&c.txn));
          EXPECT_EQ(rows_of(db, parent, true).size(), 99u);
        },
        [&](Database* db) {
          EXPECT_EQ(counts(db), (std::vector<int>{0, 0, 0, 0, 0}));
          EXPECT_FALSE(has_index(db, parent, key));
          EXPECT_TRUE(role_names(db, child1).empty());
          all_consistent(db, "the reopen");
          EXPECT_EQ(rows_of(db, parent, true).size(), 99u);
        });
  });
  stop_cache();
}

// Foreign keys created without a role name on a primary table named T are named T, T1 and
// T2; a dropped name is free again; the names survive a reopen. Dropping by a name the
// table does not have is 404 and changes nothing.
TEST_F(IndexMaintenanceTest, GeneratedRoleNamesFollowThePrimaryTableAndDropByNameIgnoresCase) {
  const std::string path = dir_.file("roles.db");
  write_file(path);
  start_cache(64);
  uint32_t primary = 0, child = 0;
  in_life_task([&] {
    with_database(
        this, path,
        [&](Database* db) {
          LifeConn c(1, db);
          primary = make_table(&c, "T", kPlain);
          child = make_table(&c, "child", kPlain);
          ASSERT_NE(primary * child, 0u);
          uint32_t key = 0;
          ASSERT_EQ(add_index(&c, primary, "t_key", {1}, CAT_INDEX_UNIQUE_CONSTRAINT, &key), uint32_t{ERR_SUCCESS});
          ASSERT_TRUE(txn_commit(&c.txn));
          std::vector<uint32_t> ids(3);
          for (uint32_t& id : ids) {
            ASSERT_EQ(add_fk(&c, child, primary, key, nullptr, &id), uint32_t{ERR_SUCCESS}) << err_current_state()->args;
            expect_consistent(db, child, "a foreign key");
          }
          ASSERT_TRUE(txn_commit(&c.txn));
          // One numbering: the keys' ids follow the table's own and the primary table's.
          EXPECT_LT(ids[0], ids[1]);
          EXPECT_LT(ids[1], ids[2]);
          EXPECT_EQ(role_names(db, child), (std::vector<std::string>{"T", "T1", "T2"}));
          EXPECT_EQ(count_rows(db, SYSTAB_FOREIGN_KEYS, 0, child), 3);

          EXPECT_EQ(in_txn(&c, [&] { return cat_drop_foreign_key(db, child, "nope"); }), uint32_t{ERR_COLUMN_NOT_FOUND});
          err_clear();
          EXPECT_EQ(count_rows(db, SYSTAB_FOREIGN_KEYS, 0, child), 3);
          EXPECT_EQ(in_txn(&c, [&] { return cat_drop_foreign_key(db, child, "t1"); }), uint32_t{ERR_SUCCESS})
              << err_current_state()->args;
          ASSERT_TRUE(txn_commit(&c.txn));
          EXPECT_EQ(role_names(db, child), (std::vector<std::string>{"T", "T2"}));
          EXPECT_EQ(count_rows(db, SYSTAB_FOREIGN_KEYS, 0, child), 2);
          EXPECT_EQ(count_rows(db, SYSTAB_FK_COLUMNS, 0, child, 1, ids[1]), 0);
          expect_consistent(db, child, "the drop of T1");
          expect_consistent(db, primary, "the drop of T1");
          uint32_t again = 0;
          ASSERT_EQ(add_fk(&c, child, primary, key, nullptr, &again), uint32_t{ERR_SUCCESS});
          ASSERT_TRUE(txn_commit(&c.txn));
          EXPECT_EQ(role_names(db, child), (std::vector<std::string>{"T", "T2", "T1"}));
          // A long base of two-byte characters is cut to 125 bytes at a character boundary
          // (62 characters), then numbered.
          std::string wide_base;
          for (int i = 0; i < 70; ++i) wide_base += "\xC3\xA9";
          for (int n = 0; n < 2; ++n) {
            current_conn() = &c;
            ForeignKeyRows fk = foreign_key_rows(child, primary);
            uint32_t id = 0;
            CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
            ASSERT_EQ(cat_create_foreign_key(db, &fk.row, wide_base.c_str(), key, &fk.columns, true, &id), uint32_t{ERR_SUCCESS})
                << err_current_state()->args;
          }
          ASSERT_TRUE(txn_commit(&c.txn));
          const std::vector<std::string> names = role_names(db, child);
          ASSERT_EQ(names.size(), 5u);
          EXPECT_EQ(names[3], wide_base.substr(0, 124));
          EXPECT_EQ(names[4], wide_base.substr(0, 124) + "1");
          expect_consistent(db, child, "the keys of a long base name");
        },
        [&](Database* db) {
          std::vector<std::string> names = role_names(db, child);
          std::sort(names.begin(), names.end());
          ASSERT_EQ(names.size(), 5u);
          names.resize(3);
          EXPECT_EQ(names, (std::vector<std::string>{"T", "T1", "T2"}));
          expect_consistent(db, child, "the reopen");
          expect_consistent(db, primary, "the reopen");
          // After the reopen the keys are not linked to the key they reference yet: dropping
          // that key still takes their definitions with their rows.
          LifeConn c(2, db);
          uint32_t key = 0;
          {
            TableDef* t = definition(db, primary);
            ASSERT_NE(t, nullptr);
            cat_table_ensure_indexes(t);
            for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
              if ((x->flags & IDX_FOREIGN_KEY) == 0 && !x->is_primary_key()) key = x->index_id;
            }
            t->release();
          }
          ASSERT_NE(key, 0u);
          EXPECT_EQ(in_txn(&c, [&] { return cat_drop_index_def(db, primary, key); }), uint32_t{ERR_SUCCESS})
              << err_current_state()->args;
          ASSERT_TRUE(txn_commit(&c.txn));
          EXPECT_TRUE(role_names(db, child).empty());
          EXPECT_EQ(count_rows(db, SYSTAB_FOREIGN_KEYS, 0, child), 0);
          EXPECT_EQ(count_rows(db, SYSTAB_FK_COLUMNS, 0, child), 0);
          expect_consistent(db, child, "the drop of the referenced key after the reopen");
          expect_consistent(db, primary, "the drop of the referenced key after the reopen");
        });
  });
  stop_cache();
}

// The long-key bit (0x2000) of a user table's index: set when the key needs 11 bytes or
// more and stays below the limit (min(page size / 8 - 6, 250)); not for 10 bytes, not at or
// above the limit. Each key column needs its largest stored size plus one byte. The word
// is stored in the index row and read back after a reopen.
TEST_F(IndexMaintenanceTest, TheLongKeyBitFollowsTheKeyBytesAgainstTheLimit) {
  const std::string path = dir_.file("long_keys.db");
  write_file(path);
  start_cache(64);
  const std::vector<Column> columns = {{"k", TYPE_INT, 4},       {"a", TYPE_INT, 4},          {"b", TYPE_INT, 4},
                                       {"t", TYPE_TINYINT, 1},   {"v5", TYPE_VARCHAR, 5},     {"v248", TYPE_VARCHAR, 248},
                                       {"v249", TYPE_VARCHAR, 249}, {"v300", TYPE_VARCHAR, 300}};
  struct Case {
    const char* name;
    std::vector<uint32_t> columns;
    bool long_key;
  };
  // Page size 4096: limit 250.
  const Case cases[] = {
      {"one_int", {2}, false},            // 5 bytes
      {"two_ints", {2, 3}, false},        // 10
      {"int_and_v5", {2, 5}, true},       // 11
      {"two_ints_tiny", {2, 3, 4}, true}, // 12
      {"v248", {6}, true},                // 249, below the limit
      {"v249", {7}, false},               // 250, the limit
      {"v300", {8}, false},               // above
      {"int_and_v249", {2, 7}, false},    // 255
  };
  uint32_t table = 0;
  std::vector<uint32_t> ids;
  in_life_task([&] {
    with_database(
        this, path,
        [&](Database* db) {
          ASSERT_EQ(db->header.page_size, 4096u);
          db_dictionary(db)->capabilities |= IDX_FORMAT_TRIE_AVAILABLE;
          LifeConn c(1, db);
          table = make_table(&c, "wide", columns);
          ASSERT_NE(table, 0u);
          for (const Case& k : cases) {
            uint32_t id = 0;
            ASSERT_EQ(add_index(&c, table, k.name, k.columns, CAT_INDEX_NOT_UNIQUE, &id), uint32_t{ERR_SUCCESS})
                << k.name << ": " << err_current_state()->args;
            ASSERT_TRUE(txn_commit(&c.txn));
            ids.push_back(id);
            uint16_t word = 0;
            ASSERT_TRUE(has_index(db, table, id, &word)) << k.name;
            EXPECT_EQ((word & IDX_OPTION_KIND_TRIE) != 0, k.long_key) << k.name << ": word " << word;
            EXPECT_EQ(word & IDX_OPTION_KIND_MASK & ~IDX_OPTION_KIND_TRIE, 0) << k.name;
            expect_consistent(db, table, k.name);
          }
          db_dictionary(db)->capabilities &= ~IDX_FORMAT_TRIE_AVAILABLE;
        },
        [&](Database* db) {
          // The database offers the form again after the reopen (the indexes of the long-key
          // kind were built in it and are read in it).
          db_dictionary(db)->capabilities |= IDX_FORMAT_TRIE_AVAILABLE;
          ASSERT_EQ(ids.size(), std::size(cases));
          for (size_t i = 0; i < ids.size(); ++i) {
            uint16_t word = 0;
            ASSERT_TRUE(has_index(db, table, ids[i], &word)) << cases[i].name;
            EXPECT_EQ((word & IDX_OPTION_KIND_TRIE) != 0, cases[i].long_key) << cases[i].name << " after the reopen";
          }
          expect_consistent(db, table, "the reopen");
          db_dictionary(db)->capabilities &= ~IDX_FORMAT_TRIE_AVAILABLE;
        });
  });
  stop_cache();
}

// A declared temporary table keeps no catalog rows: creating and dropping its index leaves
// every row of the index and key system tables as it was, and changes only its definition.
TEST_F(IndexMaintenanceTest, ATemporaryTablesIndexChangesNoCatalogRow) {
  const std::string path = dir_.file("temp_index.db");
  write_file(path);
  start_cache(64);
  in_life_task([&] {
    ASSERT_EQ(start(path, "idx", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("idx");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      current_conn() = &c;
      DbDictionary* d = db_dictionary(db);
      auto at = [d](uint32_t systab, const char* n) {
        return static_cast<uint32_t>(systab_column_position(systab, n, d->capabilities));
      };
      auto all_rows = [&] {
        std::vector<int> n;
        for (uint32_t systab : {SYSTAB_INDEXES, SYSTAB_INDEX_COLUMNS, SYSTAB_FOREIGN_KEYS, SYSTAB_FK_COLUMNS}) {
          CatalogCursor cursor(db, systab);
          CatalogRow row;
          CatalogRowId where{};
          int count = 0;
          while (cursor && tcur_fetch_row(cursor.get(), &row, &where) == 1) ++count;
          n.push_back(count);
        }
        return n;
      };
      CatalogRow row;
      row.set_number(1, 15);
      row.set_number(6, 1);
      row.set_text(at(SYSTAB_TABLES, "table_name"), "scratch");
      row.set_text(at(SYSTAB_TABLES, "storage_class"), CAT_STORAGE_TEXT_LOCAL);
      row.set_text(at(SYSTAB_TABLES, "table_type"), CAT_TYPE_TEXT_LOCAL_TEMP);
      uint32_t temp = 0;
      ASSERT_EQ(cat_create_declared_temp(db, &row, &temp), uint32_t{ERR_SUCCESS}) << err_current_state()->args;
      for (uint32_t i = 0; i < kPlain.size(); ++i) {
        CatalogRow col;
        col.set_number(0, temp);
        col.set_text(at(SYSTAB_COLUMNS, "primary_key"), "N");
        col.set_number(at(SYSTAB_COLUMNS, "domain_id"), kPlain[i].type);
        col.set_text(at(SYSTAB_COLUMNS, "nulls"), i == 0 ? "N" : "Y");
        col.set_number(at(SYSTAB_COLUMNS, "width"), kPlain[i].width);
        col.set_number(at(SYSTAB_COLUMNS, "scale"), 0);
        col.set_text(at(SYSTAB_COLUMNS, "column_name"), kPlain[i].name);
        ASSERT_EQ(cat_add_column(db, &col, 0), uint32_t{ERR_SUCCESS}) << err_current_state()->args;
      }
      ASSERT_EQ(cat_finish_table_columns(db, temp), uint32_t{ERR_SUCCESS});
      const std::vector<int> before = all_rows();
      uint32_t id = 0;
      ASSERT_EQ(add_index(&c, temp, "scratch_k", {1}, CAT_INDEX_UNIQUE_CONSTRAINT, &id), uint32_t{ERR_SUCCESS})
          << err_current_state()->args;
      EXPECT_EQ(all_rows(), before);
      EXPECT_TRUE(has_index(db, temp, id));
      EXPECT_EQ(in_txn(&c, [&] { return cat_drop_index_def(db, temp, id); }), uint32_t{ERR_SUCCESS})
          << err_current_state()->args;
      EXPECT_EQ(all_rows(), before);
      EXPECT_FALSE(has_index(db, temp, id));
      EXPECT_EQ(in_txn(&c, [&] { return cat_drop_index_def(db, temp, id); }), uint32_t{ERR_INDEX_NOT_FOUND});
      err_clear();
      ASSERT_TRUE(txn_commit(&c.txn));
      EXPECT_EQ(all_rows(), before);
    }
    leave(db);
    EXPECT_EQ(db_stop("idx", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// The refusals: each gives its status, leaves the rows of the index and key system tables
// and every definition as they were, and the consistency check passes after it.
//   7    an index or a foreign key of a system table;
//   376  no such index;
//   404  no such foreign key;
//   433  the index row not written (no catalog transaction: the built tree goes back);
//   434  the foreign-key row not written (no catalog transaction).
TEST_F(IndexMaintenanceTest, RefusalsLeaveRowsAndDefinitionsAsTheyWere) {
  const std::string path = dir_.file("refusals.db");
  write_file(path);
  start_cache(64);
  in_life_task([&] {
    with_database(
        this, path,
        [&](Database* db) {
          LifeConn c(1, db);
          const uint32_t parent = make_table(&c, "parent", kPlain);
          const uint32_t child = make_table(&c, "child", kPlain);
          ASSERT_NE(parent * child, 0u);
          current_conn() = &c;
          for (int k = 0; k < 10; ++k) ASSERT_TRUE(insert_row(&c, parent, k, "p"));
          ASSERT_TRUE(txn_commit(&c.txn));
          uint32_t key = 0;
          ASSERT_EQ(add_index(&c, parent, "parent_key", {1}, CAT_INDEX_UNIQUE_CONSTRAINT, &key), uint32_t{ERR_SUCCESS});
          uint32_t fk = 0;
          ASSERT_EQ(add_fk(&c, child, parent, key, "up", &fk), uint32_t{ERR_SUCCESS});
          ASSERT_TRUE(txn_commit(&c.txn));
          auto snapshot = [&] {
            std::vector<int> n;
            for (uint32_t t : {parent, child}) {
              n.push_back(count_rows(db, SYSTAB_INDEXES, 0, t));
              n.push_back(count_rows(db, SYSTAB_INDEX_COLUMNS, 0, t));
              n.push_back(count_rows(db, SYSTAB_FOREIGN_KEYS, 0, t));
              n.push_back(count_rows(db, SYSTAB_FK_COLUMNS, 0, t));
            }
            n.push_back(has_index(db, parent, key) ? 1 : 0);
            n.push_back(static_cast<int>(role_names(db, child).size()));
            return n;
          };
          const std::vector<int> before = snapshot();
          struct Case {
            const char* what;
            uint32_t expected;
            std::function<uint32_t()> run;
          };
          const Case cases[] = {
              {"an index of a system table", ERR_SYSTEM_TABLE_DEFINITION,
               [&] {
                 uint32_t id = 0;
                 return add_index(&c, SYSTAB_COLUMN_SETS, "mine", {1}, CAT_INDEX_NOT_UNIQUE, &id);
               }},
              {"a foreign key of a system table", ERR_SYSTEM_TABLE_DEFINITION,
               [&] {
                 uint32_t id = 0;
                 return add_fk(&c, SYSTAB_COLUMN_SETS, parent, key, "sys", &id);
               }},
              {"no such index", ERR_INDEX_NOT_FOUND, [&] { return in_txn(&c, [&] { return cat_drop_index_def(db, parent, 77); }); }},
              {"the foreign key dropped as an index", ERR_INDEX_NOT_FOUND,
               [&] { return in_txn(&c, [&] { return cat_drop_index_def(db, child, fk); }); }},
              {"no such foreign key", ERR_COLUMN_NOT_FOUND,
               [&] { return in_txn(&c, [&] { return cat_drop_foreign_key(db, child, "down"); }); }},
              {"the index row without a catalog transaction", ERR_INDEX_NOT_RECORDED,
               [&] {
                 // The tree is built, then its row cannot be written: the tree's pages go
                 // back and the definition is not linked.
                 current_conn() = nullptr;
                 CatalogRow row = index_row(db, parent, CAT_INDEX_NOT_UNIQUE);
                 std::vector<CatalogRow> keys = key_rows({1});
                 uint32_t id = 0;
                 return cat_create_index(db, &row, "second", &keys, true, &id);
               }},
              {"the foreign-key row without a catalog transaction", ERR_VARIABLE_DECLARED,
               [&] {
                 current_conn() = nullptr;
                 ForeignKeyRows fk = foreign_key_rows(child, parent);
                 uint32_t id = 0;
                 return cat_create_foreign_key(db, &fk.row, "second", key, &fk.columns, true, &id);
               }},
          };
          for (const Case& k : cases) {
            EXPECT_EQ(k.run(), k.expected) << k.what << ": " << err_current_state()->args;
            EXPECT_EQ(err_current_number(), k.expected) << k.what;
            err_clear();
            current_conn() = &c;
            ASSERT_TRUE(txn_rollback(&c.txn)) << k.what;
            EXPECT_EQ(snapshot(), before) << k.what;
            expect_consistent(db, parent, k.what);
            expect_consistent(db, child, k.what);
          }
          // The table still takes rows through its index.
          current_conn() = &c;
          for (int k = 10; k < 30; ++k) ASSERT_TRUE(insert_row(&c, parent, k, "q"));
          ASSERT_TRUE(txn_commit(&c.txn));
          EXPECT_EQ(rows_of(db, parent, true).size(), 30u);
        },
        [&](Database* db) {
          for (const auto& [id, name] : user_tables(db)) expect_consistent(db, id, "the reopen of " + name);
        });
  });
  stop_cache();
}

// The table's pending-build row: the id of the index it names, or -1 when there is none.
int64_t pending_build(Database* db, uint32_t table) {
  int64_t id = -1;
  if (objval_read_int(db, CAT_OBJVAL_TABLE_NAME, static_cast<int32_t>(table), OBJVAL_KIND_INDEX_BUILD, &id) != 1) id = -1;
  err_clear();
  return id;
}

// The index's flag word in the loaded definition (0 when it has no such index).
uint32_t index_flags(Database* db, uint32_t table, uint32_t id) {
  TableDef* t = definition(db, table);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return 0;
  cat_table_ensure_indexes(t);
  uint32_t flags = 0;
  for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if ((x->flags & IDX_FOREIGN_KEY) == 0 && x->index_id == id) flags = x->flags;
  }
  t->release();
  return flags;
}

// The pending-build mark: a finished build, and a unique build refused by a duplicate key,
// leave no pending-work row and no mark. A row that names an index (a build that never
// finished, as a file may hold it) marks that index when the table is read after a reopen:
// the table then takes no new index (7), the index's option word is not recomputed, a
// rolled-back drop keeps row and mark, and the drop deletes the row, after which indexes
// are made again.
TEST_F(IndexMaintenanceTest, ThePendingBuildMarkLastsWhileATreeIsBuiltAndGoesWithTheIndex) {
  const std::string path = dir_.file("pending_build.db");
  write_file(path);
  start_cache(64);
  uint32_t table = 0, plain = 0, other = 0;
  in_life_task([&] {
    with_database(
        this, path,
        [&](Database* db) {
          LifeConn c(1, db);
          table = make_table(&c, "items", kPlain);
          ASSERT_NE(table, 0u);
          current_conn() = &c;
          for (int k = 0; k < 40; ++k) ASSERT_TRUE(insert_row(&c, table, k, "p"));
          ASSERT_TRUE(insert_row(&c, table, 3, "again"));
          ASSERT_TRUE(txn_commit(&c.txn));
          ASSERT_EQ(add_index(&c, table, "plain", {1}, CAT_INDEX_NOT_UNIQUE, &plain), uint32_t{ERR_SUCCESS});
          EXPECT_EQ(pending_build(db, table), -1) << "a finished build keeps no row";
          EXPECT_EQ(index_flags(db, table, plain) & IDX_BUILD_PENDING, 0u);
          ASSERT_TRUE(txn_commit(&c.txn));
          ASSERT_EQ(add_index(&c, table, "other", {1}, CAT_INDEX_NOT_UNIQUE, &other), uint32_t{ERR_SUCCESS});
          ASSERT_TRUE(txn_commit(&c.txn));
          uint32_t refused = 0;
          EXPECT_NE(add_index(&c, table, "unique", {1}, CAT_INDEX_UNIQUE_CONSTRAINT, &refused), uint32_t{ERR_SUCCESS});
          err_clear();
          EXPECT_EQ(pending_build(db, table), -1) << "a refused build left its row in the transaction";
          {
            TableDef* t = definition(db, table);
            ASSERT_NE(t, nullptr);
            EXPECT_FALSE(cat_table_build_pending(t));
            t->release();
          }
          current_conn() = &c;
          ASSERT_TRUE(txn_commit(&c.txn));
          expect_consistent(db, table, "the builds");
          // A pending-work row naming the plain index, committed as a build cut short leaves it.
          ASSERT_EQ(in_txn(&c, [&] {
                      return uint32_t(objval_write_int(db, CAT_OBJVAL_TABLE_NAME, static_cast<int32_t>(table),
                                                       OBJVAL_KIND_INDEX_BUILD, plain));
                    }),
                    1u);
          ASSERT_TRUE(txn_commit(&c.txn));
        },
        [&](Database* db) {
          LifeConn c(1, db);
          // The first change after the reopen (the table's indexes not read yet) is refused.
          uint32_t id = 0;
          EXPECT_EQ(add_index(&c, table, "more", {1}, CAT_INDEX_NOT_UNIQUE, &id), uint32_t{ERR_SYSTEM_TABLE_DEFINITION});
          err_clear();
          current_conn() = &c;
          ASSERT_TRUE(txn_rollback(&c.txn));
          EXPECT_EQ(pending_build(db, table), int64_t{plain});
          EXPECT_NE(index_flags(db, table, plain) & IDX_BUILD_PENDING, 0u) << "the named index carries the mark";
          EXPECT_EQ(index_flags(db, table, other) & IDX_BUILD_PENDING, 0u);
          expect_consistent(db, table, "the reopen");
          {
            ForeignKeyRows fk = foreign_key_rows(table, table, 2);
            EXPECT_EQ(in_txn(&c, [&] { return cat_create_foreign_key(db, &fk.row, nullptr, other, &fk.columns, true, &id); }),
                      uint32_t{ERR_SYSTEM_TABLE_DEFINITION}) << "a foreign key of a table with a pending build";
            err_clear();
            current_conn() = &c;
            ASSERT_TRUE(txn_rollback(&c.txn));
          }
          // The option word of the marked index stays as it is; the other one's is recomputed.
          {
            db_dictionary(db)->capabilities |= IDX_FORMAT_TRIE_AVAILABLE;
            TableDef* t = definition(db, table);
            ASSERT_NE(t, nullptr);
            cat_table_ensure_indexes(t);
            for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
              if (x->index_id != plain && x->index_id != other) continue;
              const uint16_t word = static_cast<uint16_t>(x->option_word | IDX_OPTION_KIND_TRIE);
              x->option_word = word;
              EXPECT_TRUE(in_txn(&c, [&] { return uint32_t(cat_index_update_key_flags(x)); }));
              if (x->index_id == plain) {
                EXPECT_EQ(x->option_word, word) << "the marked index's word was recomputed";
              } else {
                EXPECT_EQ(x->option_word & IDX_OPTION_KIND_TRIE, 0) << "a four-byte key is not a long key";
              }
            }
            t->release();
            db_dictionary(db)->capabilities &= ~IDX_FORMAT_TRIE_AVAILABLE;
            current_conn() = &c;
            ASSERT_TRUE(txn_rollback(&c.txn));
          }
          // A rolled-back drop keeps row and mark; the drop deletes the row.
          EXPECT_EQ(in_txn(&c, [&] { return cat_drop_index_def(db, table, plain); }), uint32_t{ERR_SUCCESS});
          EXPECT_EQ(pending_build(db, table), -1);
          current_conn() = &c;
          ASSERT_TRUE(txn_rollback(&c.txn));
          EXPECT_EQ(pending_build(db, table), int64_t{plain});
          EXPECT_NE(index_flags(db, table, plain) & IDX_BUILD_PENDING, 0u) << "after the rolled-back drop";
          expect_consistent(db, table, "the rolled-back drop");
          EXPECT_EQ(in_txn(&c, [&] { return cat_drop_index_def(db, table, plain); }), uint32_t{ERR_SUCCESS});
          ASSERT_TRUE(txn_commit(&c.txn));
          EXPECT_EQ(pending_build(db, table), -1);
          EXPECT_FALSE(has_index(db, table, plain));
          EXPECT_EQ(add_index(&c, table, "more", {1}, CAT_INDEX_NOT_UNIQUE, &id), uint32_t{ERR_SUCCESS});
          ASSERT_TRUE(txn_commit(&c.txn));
          EXPECT_EQ(index_flags(db, table, id) & IDX_BUILD_PENDING, 0u);
          expect_consistent(db, table, "the drop and a new index");
          current_conn() = nullptr;
        });
  });
  stop_cache();
}

}  // namespace index_maintenance_test

namespace index_maintenance_test {

// A column's catalog row is found by (table, column) and "none" has the empty slot; a key
// column of a unique constraint (not of a plain index, nor of a foreign key) is known as
// such and cannot be made nullable; an index is unlinked only from its own table, and
// dropped with cat_drop_index_reload_triggers it takes the foreign keys that reference it,
// all of it back after a rollback.
TEST_F(IndexMaintenanceTest, UniqueKeyColumnsStayNotNullAndAnIndexDropsFromItsOwnTableOnly) {
  const std::string path = dir_.file("unique_columns.db");
  write_file(path);
  start_cache(64);
  in_life_task([&] {
    ASSERT_EQ(start(path, "uq", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("uq");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      const uint32_t parent = make_table(&c, "uq_parent", kPlain);
      const uint32_t child = make_table(&c, "uq_child", kPlain);
      ASSERT_NE(parent * child, 0u);
      current_conn() = &c;

      CatalogRowId at{};
      ASSERT_TRUE(cat_column_row_id(db, parent, 2, &at));
      EXPECT_NE(at.slot, CAT_NO_ROW_SLOT);
      CatalogRow row;
      ASSERT_TRUE(cat_read_system_row(db, SYSTAB_COLUMNS, at, &row));
      EXPECT_EQ(row.number(0), int64_t{parent});
      EXPECT_EQ(row.number(1), 2);
      EXPECT_FALSE(cat_column_row_id(db, parent, 9, &at));
      EXPECT_EQ(at.slot, CAT_NO_ROW_SLOT);

      auto in_unique_key = [&](uint32_t table, uint32_t column) {
        TableDef* t = definition(db, table);
        EXPECT_NE(t, nullptr);
        if (t == nullptr) return false;
        cat_table_ensure_indexes(t);
        const bool in = cat_column_in_unique_key(t, cat_table_column_by_number(t, column));
        t->release();
        return in;
      };
      // Makes column 1 of the table nullable (not committed): the status.
      auto make_k_nullable = [&](uint32_t table) {
        TableDef* t = definition(db, table);
        EXPECT_NE(t, nullptr);
        if (t == nullptr) return uint32_t{ERR_FATAL};
        CatalogRowChange* list = nullptr;
        CatalogRowChange* change = cat_change_append(&list, t);
        t->release();
        change->kind = CAT_CHANGE_MODIFY_COLUMN;
        change->row.set_number(0, table);
        change->row.set_text(2, "N", 1);
        change->row.set_text(4, "Y", 1);
        change->row.set_text(
            static_cast<uint32_t>(systab_column_position(SYSTAB_COLUMNS, "column_name", db_dictionary(db)->capabilities)),
            "k");
        const uint32_t status = in_txn(&c, [&] { return cat_alter_columns(db, list); });
        cat_free_value_list(list);
        err_clear();
        return status;
      };

      uint32_t plain = 0;
      ASSERT_EQ(add_index(&c, parent, "uq_plain", {1}, CAT_INDEX_NOT_UNIQUE, &plain), uint32_t{ERR_SUCCESS});
      ASSERT_TRUE(txn_commit(&c.txn));
      EXPECT_FALSE(in_unique_key(parent, 1)) << "a plain index";
      // A plain index over k does not hold k NOT NULL.
      EXPECT_EQ(make_k_nullable(parent), uint32_t{ERR_SUCCESS});
      ASSERT_TRUE(txn_rollback(&c.txn));
      expect_consistent(db, parent, "k made nullable and rolled back");

      uint32_t key = 0;
      ASSERT_EQ(add_index(&c, parent, "uq_key", {1}, CAT_INDEX_UNIQUE_CONSTRAINT, &key), uint32_t{ERR_SUCCESS});
      uint32_t fk = 0;
      ASSERT_EQ(add_fk(&c, child, parent, key, "to_parent", &fk), uint32_t{ERR_SUCCESS}) << err_current_state()->args;
      ASSERT_TRUE(txn_commit(&c.txn));
      EXPECT_TRUE(in_unique_key(parent, 1));
      EXPECT_FALSE(in_unique_key(parent, 2));
      EXPECT_FALSE(in_unique_key(child, 1)) << "a foreign key's column";
      const int parent_columns_before = count_rows(db, SYSTAB_COLUMNS, 0, parent);
      EXPECT_EQ(make_k_nullable(parent), uint32_t{ERR_NULL_KEY_REFUSED});
      EXPECT_EQ(count_rows(db, SYSTAB_COLUMNS, 0, parent), parent_columns_before);
      {
        TableDef* t = definition(db, parent);
        ASSERT_NE(t, nullptr);
        EXPECT_FALSE(cat_table_column_by_number(t, 1)->accepts_null());
        t->release();
      }
      expect_consistent(db, parent, "a unique key column refused NULL");
      ASSERT_TRUE(txn_rollback(&c.txn));

      // The child's foreign key is not in the parent's list: nothing is unlinked or dropped.
      TableDef* p = definition(db, parent);
      TableDef* ch = definition(db, child);
      ASSERT_NE(p, nullptr);
      ASSERT_NE(ch, nullptr);
      cat_table_ensure_indexes(p);
      cat_table_ensure_indexes(ch);
      IndexDef* child_fk = nullptr;
      for (IndexDef* x = ch->indexes; x != nullptr; x = x->next) {
        if ((x->flags & IDX_FOREIGN_KEY) != 0) child_fk = x;
      }
      ASSERT_NE(child_fk, nullptr);
      EXPECT_FALSE(cat_unlink_index(p, child_fk));
      EXPECT_EQ(in_txn(&c, [&] { return cat_drop_index_reload_triggers(p, child_fk); }), uint32_t{ERR_INDEX_NOT_FOUND});
      err_clear();
      EXPECT_TRUE(has_index(db, parent, key));
      EXPECT_EQ(count_rows(db, SYSTAB_FOREIGN_KEYS, 2, parent), 1);
      // The key dropped from its own table takes the foreign key's rows with it.
      IndexDef* parent_key = nullptr;
      for (IndexDef* x = p->indexes; x != nullptr; x = x->next) {
        if (x->index_id == key && (x->flags & IDX_FOREIGN_KEY) == 0) parent_key = x;
      }
      ASSERT_NE(parent_key, nullptr);
      EXPECT_EQ(in_txn(&c, [&] { return cat_drop_index_reload_triggers(p, parent_key); }), uint32_t{ERR_SUCCESS})
          << err_current_state()->args;
      ch->release();
      p->release();
      EXPECT_FALSE(has_index(db, parent, key));
      EXPECT_EQ(count_rows(db, SYSTAB_INDEXES, 0, parent, 1, key), 0);
      EXPECT_EQ(count_rows(db, SYSTAB_FOREIGN_KEYS, 2, parent), 0);
      expect_consistent(db, parent, "key dropped");
      expect_consistent(db, child, "key dropped");
      ASSERT_TRUE(txn_rollback(&c.txn));
      EXPECT_TRUE(has_index(db, parent, key));
      EXPECT_EQ(count_rows(db, SYSTAB_FOREIGN_KEYS, 2, parent), 1);
      expect_consistent(db, parent, "drop rolled back");
      expect_consistent(db, child, "drop rolled back");
    }
    leave(db);
    EXPECT_EQ(db_stop("uq", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

}  // namespace index_maintenance_test
