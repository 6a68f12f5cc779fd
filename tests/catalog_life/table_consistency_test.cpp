// The consistency check of one table (catalog/table_consistency.h) over a real database:
// a table with rows and an index passes, before and after a reopen; each kind of
// difference between the catalog rows, the loaded definition and the index storage is
// caught and named, and the check passes again once the difference is taken back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "access/index_storage.h"
#include "catalog/catalog_create.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/index_maintenance.h"
#include "catalog/system_tables.h"
#include "catalog/table_consistency.h"
#include "database_life_test_support.h"

namespace table_consistency_test {

using namespace life_test;

// Drives one real database through a table of differences between what the catalog rows, the
// loaded definition and the index storage say. A first check must pass, then each case makes a
// single change, expects the check to fail with given words, undoes the change and expects a pass,
// so the cases run in order on the same table. Row changes stay uncommitted in one connection's
// transaction and are rolled back, while in-memory changes are reversed by hand. At the end the
// database is stopped and reopened, and its user tables are checked again from what was stored.
class TableConsistencyTest : public DatabaseLifeTest {};


// The row id of the first row of system table `systab` whose columns 0 and 1 hold a and b.
CatalogRowId row_id_of(Database* db, uint32_t systab, int64_t a, int64_t b) {
  CatalogCursor cursor(db, systab);
  CatalogRow row;
  CatalogRowId at{};
  // A fetch returning 1 has filled both the row and its id, so the id returned below belongs to
  // the row just compared.
  while (cursor && tcur_fetch_row(cursor.get(), &row, &at) == 1) {
    if (row.number(0) == a && row.number(1) == b) return at;
  }
  // This records a failure without leaving the function, so a zeroed id is still returned.
  ADD_FAILURE() << "no row (" << a << ", " << b << ") in system table " << systab;
  return CatalogRowId{};
}

// The caller gives the definition back with release() when done, as each in-memory case below
// does.
TableDef* loaded(Database* db, uint32_t table) {
  uint32_t status = 0;
  TableDef* t = cat_table_load(db, table, &status);
  EXPECT_NE(t, nullptr);
  return t;
}

// Each case makes one difference, expects the check to name it (the words given), then
// takes it back (a catalog row change by rolling its transaction back, an in-memory one by
// restoring the field) and expects the check to pass again.
TEST_F(TableConsistencyTest, EachKindOfDifferenceIsFoundAndTheCheckPassesOnceItIsTakenBack) {
  const std::string path = dir_.file("consistency.db");
  write_file(path);
  start_cache(64);
  // A failed ASSERT inside the lambda leaves only the lambda, so stop_cache after it still runs.
  in_life_task([&] {
    ASSERT_EQ(start(path, "cons", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("cons");
    ASSERT_NE(db, nullptr);
    {
      // The inner block ends the connection before the database is left and stopped.
      LifeConn c(1, db);
      const uint32_t table = create_table(&c, "parts");
      ASSERT_NE(table, 0u);
      current_conn() = &c;
      for (int k = 0; k < 50; ++k) ASSERT_TRUE(insert_row(&c, table, k, "p" + std::to_string(k)));
      // Committed here so that the rollbacks in the cases take back only their own change; the
      // count of 50 rows at the end depends on it.
      ASSERT_TRUE(txn_commit(&c.txn));
      const uint32_t index = add_descending_key_index(&c, table, "parts_down");
      ASSERT_NE(index, 0u);
      db_table_indexes_changed(db, table);
      std::string why;
      ASSERT_TRUE(cat_check_table_consistency(db, table, &why)) << why;

      struct Case {
        const char* what;
        const char* expected_words;
        std::function<void()> make;
        std::function<void()> undo;
      };
      DbDictionary* d = db_dictionary(db);
      // The position depends on the database's capabilities, so it is looked up instead of written
      // as a number.
      const uint32_t column_name_at =
          static_cast<uint32_t>(systab_column_position(SYSTAB_COLUMNS, "column_name", d->capabilities));
      const uint32_t index_name_at =
          static_cast<uint32_t>(systab_column_position(SYSTAB_INDEXES, "index_name", d->capabilities));
      // Changes one cell in c's transaction and leaves it uncommitted, which is what lets
      // roll_back restore it. The change scope ends with the lambda, before the check runs.
      auto set_cell = [&](uint32_t systab, CatalogRowId at, uint32_t column, const CatalogCell& cell) {
        current_conn() = &c;
        CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
        ASSERT_TRUE(cat_row_set_column(db, at, systab, column, &cell)) << err_current_number();
      };
      auto text_cell = [](const char* text) {
        CatalogCell cell;
        cell.is_null = false;
        cell.text = text;
        cell.length = static_cast<uint32_t>(std::strlen(text));
        return cell;
      };
      auto number_cell = [](int64_t v) {
        CatalogCell cell;
        cell.is_null = false;
        cell.number = v;
        return cell;
      };
      auto roll_back = [&] {
        current_conn() = &c;
        ASSERT_TRUE(txn_rollback(&c.txn));
      };
      std::string saved_name;
      // Declared outside the cases because one lambda stores the root and another, run later, puts
      // it back.
      uint32_t saved_root = 0;
      // The lambdas capture by reference and do nothing until the loop calls them, so each row id
      // is looked up at that moment. The pair (table, 2) selects the row of the second column,
      // note.
      const Case cases[] = {
          {"a column row renamed", "column 2 (note): row names it 'remark'",
           [&] { set_cell(SYSTAB_COLUMNS, row_id_of(db, SYSTAB_COLUMNS, table, 2), column_name_at, text_cell("remark")); },
           roll_back},
          {"a column row made NOT NULL", "column 2 (note): row nulls letter 'N'",
           [&] { set_cell(SYSTAB_COLUMNS, row_id_of(db, SYSTAB_COLUMNS, table, 2), 4, text_cell("N")); }, roll_back},
          {"a column row's width changed", "column 2 (note): row type",
           [&] { set_cell(SYSTAB_COLUMNS, row_id_of(db, SYSTAB_COLUMNS, table, 2), 5, number_cell(12)); }, roll_back},
          {"a column row's default changed", "column 2 (note): row default ''x''",
           [&] {
             // The stored text is the three characters 'x' with its own quotes, so the message,
             // which adds a pair, reads ''x''.
             set_cell(SYSTAB_COLUMNS, row_id_of(db, SYSTAB_COLUMNS, table, 2),
                      uint32_t(systab_column_position(SYSTAB_COLUMNS, "default", d->capabilities)), text_cell("'x'"));
           },
           roll_back},
          {"a column row's check changed", "column 2 (note): row check 'note <> ''', definition '<null>'",
           [&] {
             set_cell(SYSTAB_COLUMNS, row_id_of(db, SYSTAB_COLUMNS, table, 2),
                      uint32_t(systab_column_position(SYSTAB_COLUMNS, "check", d->capabilities)), text_cell("note <> ''"));
           },
           roll_back},
          {"an index row renamed", "parts_down): row names it 'other'",
           [&] { set_cell(SYSTAB_INDEXES, row_id_of(db, SYSTAB_INDEXES, table, index), index_name_at, text_cell("other")); },
           roll_back},
          {"an index row's root moved", "row root",
           [&] { set_cell(SYSTAB_INDEXES, row_id_of(db, SYSTAB_INDEXES, table, index), 2, number_cell(999999)); },
           roll_back},
          {"the table row renamed", "name: row 'pieces', definition 'parts'",
           [&] {
             const uint32_t at = static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, "table_name", d->capabilities));
             // Scanned here by the table id alone, since row_id_of needs the values of two
             // columns.
             CatalogCursor cursor(db, SYSTAB_TABLES);
             CatalogRow row;
             CatalogRowId id{};
             while (tcur_fetch_row(cursor.get(), &row, &id) == 1 && row.number(0) != table) {
             }
             set_cell(SYSTAB_TABLES, id, at, text_cell("pieces"));
           },
           roll_back},
          {"a definition's column count off by one", "column count",
           [&] {
             // The changed count must survive release(): the check and the undo each have to meet
             // this same loaded definition again.
             TableDef* t = loaded(db, table);
             t->column_count += 1;
             t->release();
           },
           [&] {
             TableDef* t = loaded(db, table);
             t->column_count -= 1;
             t->release();
           }},
          {"an index's storage rooted elsewhere", "storage root",
           [&] {
             TableDef* t = loaded(db, table);
             for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
               if (x->index_id == index && x->storage != nullptr) {
                 // The true root is kept before it is overwritten; root + 1 is sure to differ from
                 // it.
                 saved_root = x->storage->index.root;
                 x->storage->index.root = saved_root + 1;
               }
             }
             t->release();
           },
           [&] {
             TableDef* t = loaded(db, table);
             for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
               if (x->index_id == index && x->storage != nullptr) x->storage->index.root = saved_root;
             }
             t->release();
           }},
      };
      for (const Case& k : cases) {
        // (No SCOPED_TRACE inside a task: its fiber may resume on another thread, and the
        // trace stack is per thread.)
        k.make();
        // EXPECT rather than ASSERT, so that a missed difference still reaches the undo and does
        // not spill into the next case.
        EXPECT_FALSE(cat_check_table_consistency(db, table, &why)) << k.what;
        EXPECT_NE(why.find(k.expected_words), std::string::npos) << k.what << ": " << why;
        k.undo();
        // This pass is also the starting point of the next case, whose failure can then be put
        // down to its own change.
        EXPECT_TRUE(cat_check_table_consistency(db, table, &why)) << k.what << ": " << why;
      }
      EXPECT_EQ(rows_of(db, table).size(), 50u);
    }
    leave(db);
    EXPECT_EQ(db_stop("cons", false, false), DBSTART_ROW_STARTED);
    // After a reopen the definition read back from the rows agrees with them.
    ASSERT_EQ(start(path, "cons", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    // The earlier pointer belonged to the stopped database, so it is fetched anew.
    db = enter("cons");
    ASSERT_NE(db, nullptr);
    for (const auto& [id, name] : user_tables(db)) {
      std::string why;
      EXPECT_TRUE(cat_check_table_consistency(db, id, &why)) << name << ": " << why;
    }
    leave(db);
    EXPECT_EQ(db_stop("cons", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

}  // namespace table_consistency_test
