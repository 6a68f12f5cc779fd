// A column's texts kept in its catalog row and read back (catalog/table_columns_upkeep.h),
// over a real database file: the default, the second default text (an expression, the
// same cell with the computed letter) and the check text, each set, replaced and cleared
// in turn. After each step the row's cells, the definition read again and the consistency
// check agree; a rolled-back step leaves both as they were; a reopen reads the same.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/system_tables.h"
#include "catalog/table_columns_upkeep.h"
#include "catalog/table_consistency.h"
#include "database_life_test_support.h"

namespace column_texts_test {

using namespace life_test;

class ColumnTextsTest : public DatabaseLifeTest {};

// Keeps three cases apart: a negative position gives "<absent>", a null cell gives "<null>", and
// an empty text gives an empty string. The length comes from the row, so the text need not end in
// a zero byte.
std::string cell_of(const CatalogRow& row, int at) {
  if (at < 0) return "<absent>";
  uint32_t length = 0;
  const char* text = row.text(uint32_t(at), &length);
  return text != nullptr ? std::string(text, length) : "<null>";
}

std::string or_null(const char* text) { return text != nullptr ? std::string(text) : "<null>"; }

// The note column (id 2) as its row and its definition show it:
// "default=<cell> letter=<letter> check=<cell> | default=<text> expression=<text>
// check=<text> computed=<0/1> carried=<0/1>".
std::string note_texts(Database* db, uint32_t table) {
  // Cell positions are looked up by column name under this database's capabilities instead of
  // being fixed numbers. A name with no position shows as "<absent>" in the result.
  const uint32_t caps = db_dictionary(db)->capabilities;
  std::string out;
  {
    // The cursor lives only in this block, so the scan is over before the table definition is
    // loaded below.
    CatalogCursor cursor(db, SYSTAB_COLUMNS);
    CatalogRow row;
    CatalogRowId at;
    // Scans the whole catalog table, with no early exit on a match. If no row matches, the row
    // part of the result stays empty and the comparison in the test fails.
    while (cursor && tcur_fetch_row(cursor.get(), &row, &at) == 1) {
      if (row.number(0) != int64_t{table} || row.number(1) != 2) continue;
      out = "default=" + cell_of(row, systab_column_position(SYSTAB_COLUMNS, "default", caps)) +
            " letter=" + cell_of(row, systab_column_position(SYSTAB_COLUMNS, "column_type", caps)) +
            " check=" + cell_of(row, systab_column_position(SYSTAB_COLUMNS, "check", caps));
    }
  }
  uint32_t st = 0;
  TableDef* t = cat_table_load(db, table, &st);
  EXPECT_NE(t, nullptr);
  // The row part is still returned, so a failed comparison shows what the catalog held.
  if (t == nullptr) return out + " | <no table>";
  const ColumnDef* c = cat_table_column_by_number(t, 2);
  EXPECT_NE(c, nullptr);
  if (c != nullptr) {
    out += " | default=" + or_null(c->default_text) + " expression=" + or_null(c->expression_text) +
           " check=" + or_null(c->check_text) + " computed=" + std::to_string((c->flags & COL_COMPUTED) != 0) +
           " carried=" + std::to_string((c->flags & COL_TEXTS_CARRIED) != 0);
  }
  t->release();
  return out;
}

TEST_F(ColumnTextsTest, EachTextOfAColumnIsStoredInItsRowAndReadBack) {
  const std::string path = dir_.file("texts.db");
  write_file(path);
  start_cache(64);
  uint32_t table = 0;
  // Declared outside the task's lambda and the connection's block, because the check after the
  // reopen needs it once both the connection and the first start are gone.
  std::string last;
  in_life_task([&] {
    // A failed ASSERT in here returns from the lambda only, so the cache is still stopped at the
    // end of the test.
    ASSERT_EQ(start(path, "texts", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("texts");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      table = create_table(&c, "parts");
      ASSERT_NE(table, 0u);
      current_conn() = &c;
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(insert_row(&c, table, k, "p"));
      // Committed before the steps begin, so that their rollbacks undo only the text change and
      // not the table or its ten rows.
      ASSERT_TRUE(txn_commit(&c.txn));
      using Setter = uint32_t (*)(TableDef*, const char*, const char*);
      struct Step {
        const char* what;
        Setter set;
        const char* text;
        const char* expected;
      };
      // The order matters, since each step starts from what the one before it committed. Default
      // and expression share one cell, told apart by the letter: after 'none' (R), setting
      // upper(note) overwrites the cell, turns the letter to C and leaves the definition's default
      // null. Clearing the expression puts back R but keeps the check text.
      const Step steps[] = {
          {"a default", cat_set_column_default_text, "'none'",
           "default='none' letter=R check=<null> | default='none' expression=<null> check=<null> computed=0 carried=0"},
          {"an expression replaces it", cat_set_column_default_expr, "upper(note)",
           "default=upper(note) letter=C check=<null> | default=<null> expression=upper(note) check=<null> computed=1 "
           "carried=0"},
          {"another expression", cat_set_column_default_expr, "lower(note)",
           "default=lower(note) letter=C check=<null> | default=<null> expression=lower(note) check=<null> computed=1 "
           "carried=0"},
          {"a check text beside it", cat_set_column_compute_text, "note <> ''",
           "default=lower(note) letter=C check=note <> '' | default=<null> expression=lower(note) check=note <> '' "
           "computed=1 carried=0"},
          {"the expression cleared", cat_set_column_default_expr, nullptr,
           "default=<null> letter=R check=note <> '' | default=<null> expression=<null> check=note <> '' computed=0 "
           "carried=0"},
          {"the expression again", cat_set_column_default_expr, "k + 1",
           "default=k + 1 letter=C check=note <> '' | default=<null> expression=k + 1 check=note <> '' computed=1 "
           "carried=0"},
      };
      std::string before = note_texts(db, table);
      for (const Step& s : steps) {
        // Rolled back first: nothing changes.
        auto apply = [&](bool commit) {
          current_conn() = &c;
          uint32_t st = 0;
          // Loaded anew for each attempt, so the commit pass does not reuse the definition that
          // the rolled-back pass changed.
          TableDef* t = cat_table_load(db, table, &st);
          EXPECT_NE(t, nullptr);
          uint32_t status = 0;
          {
            // Puts the catalog writes under this connection's undo and transaction. The scope
            // closes before the commit or rollback below.
            CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
            status = s.set(t, "note", s.text);
          }
          t->release();
          // EXPECT and not ASSERT, so that a failed setter still reaches the commit or rollback
          // and leaves no open transaction to the next step.
          EXPECT_EQ(status, uint32_t{ERR_SUCCESS}) << s.what << ": " << err_current_state()->args;
          if (commit) {
            EXPECT_TRUE(txn_commit(&c.txn)) << s.what;
          } else {
            EXPECT_TRUE(txn_rollback(&c.txn)) << s.what;
          }
        };
        apply(false);
        // In the second step, for example, this must still read 'none' with letter R, although
        // upper(note) was just set and undone.
        EXPECT_EQ(note_texts(db, table), before) << s.what << ", rolled back";
        apply(true);
        // The committed state becomes the baseline for the next step's rollback.
        before = note_texts(db, table);
        EXPECT_EQ(before, s.expected) << s.what;
        std::string why;
        EXPECT_TRUE(cat_check_table_consistency(db, table, &why)) << s.what << ": " << why;
      }
      // A missing column is refused and changes nothing.
      {
        current_conn() = &c;
        uint32_t st = 0;
        TableDef* t = cat_table_load(db, table, &st);
        ASSERT_NE(t, nullptr);
        {
          CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
          EXPECT_EQ(cat_set_column_default_expr(t, "missing", "1"), uint32_t{ERR_COLUMN_NOT_FOUND});
        }
        t->release();
        // Drops the error of the refused call, which was expected, before the rollback and the
        // checks that follow.
        err_clear();
        EXPECT_TRUE(txn_rollback(&c.txn));
        EXPECT_EQ(note_texts(db, table), before);
      }
      last = before;
      // Changing a column's texts leaves the stored rows alone: the ten inserted at the start are
      // still there.
      EXPECT_EQ(rows_of(db, table).size(), 10u);
      // Cleared before the block ends, because it points at the local connection.
      current_conn() = nullptr;
    }
    leave(db);
    EXPECT_EQ(db_stop("texts", false, false), DBSTART_ROW_STARTED);
    ASSERT_EQ(start(path, "texts", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    // The pointer from the first start is not used again; the database is entered anew by name,
    // while the table id still finds the same table.
    db = enter("texts");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(note_texts(db, table), last) << "after a reopen";
    std::string why;
    EXPECT_TRUE(cat_check_table_consistency(db, table, &why)) << why;
    leave(db);
    EXPECT_EQ(db_stop("texts", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

}  // namespace column_texts_test
