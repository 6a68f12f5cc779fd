// Crashes of a database whose tables, indexes and rows changed after its last checkpoint:
// the process dies at a point the seed chooses (cached pages discarded, every write not
// yet synced dropped), and the next start through db_start_database recovers. What each
// case checks: every commit acknowledged before the cut is there, no transaction is there
// in part (each one moves rows of two tables together), the table check over the rows and
// every index passes, and the recovered database takes new tables and rows without two
// tables sharing a page.
//
// The cases a definition made after the checkpoint brings: a table whose first page was
// taken after it, an index whose tree was built after it (neither page allocation is
// logged), rows changed through both, a transaction left open on a user table (rolled
// back at recovery), and a definition left uncommitted by the cut.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "access/btree_table_check.h"
#include "access/table_check.h"
#include "catalog/catalog_create.h"
#include "catalog/index_maintenance.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "database_life_test_support.h"
#include "txn/checkpoint.h"

namespace definition_crash_test {

using namespace life_test;

class DefinitionCrashTest : public DatabaseLifeTest {
 public:
  using DatabaseLifeTest::enter;
  using DatabaseLifeTest::leave;
  using DatabaseLifeTest::start;
};


// The table check over the rows and every index the table's definition holds (the
// binding's list and the definition's must agree: a row change through the binding keeps
// only the binding's indexes in step).
void check_table(Database* db, uint32_t table, const char* what) {
  StoredTableRef* ref = db_stored_table(db, table);
  ASSERT_NE(ref, nullptr) << what;
  uint32_t status = 0;
  TableDef* t = cat_table_load(db, table, &status);
  ASSERT_NE(t, nullptr) << what;
  uint32_t defined = 0;
  for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if (x->storage != nullptr && (x->flags & IDX_FOREIGN_KEY) == 0) ++defined;
  }
  t->release();
  EXPECT_EQ(ref->index_count, defined) << what << ": the bound table misses an index of its definition";
  expect_storage_check_passes(db, table, what);
}

// What a seed's run acknowledged: the rows of both tables after the last commit that
// returned.
struct Ledger {
  Rows a, b;
};

// One seed: tables and an index made after the open's checkpoint (some after explicit
// checkpoints), transactions that move rows of both tables together (insert, update,
// delete), a transaction left open, and a cut after a number of commits the seed picks.
// Definitions made in the run are committed before the cut unless the seed leaves one
// uncommitted.
void run_seed(DefinitionCrashTest* test, const std::string& path, uint32_t seed, uint32_t* table_a,
              uint32_t* table_b, Ledger* acked) {
  std::mt19937 random(seed);
  const int commits = 4 + int(random() % 40);
  const int index_after = int(random() % uint32_t(commits));
  const int checkpoint_after = int(random() % uint32_t(commits + 1));  // == commits: none
  const bool open_work = (seed % 2) == 0;
  const bool open_definition = (seed % 3) == 0;
  test_file_track_unsynced(true);
  ASSERT_EQ(test->start(path, "cut", true), DBSTART_ROW_STARTED) << err_current_state()->args;
  Database* db = test->enter("cut");
  ASSERT_NE(db, nullptr);
  {
    LifeConn c(1, db);
    LifeConn other(2, db);
    *table_a = create_table(&c, "a");
    *table_b = create_table(&c, "b");
    ASSERT_NE(*table_a, 0u);
    ASSERT_NE(*table_b, 0u);
    int next = 0;
    for (int i = 0; i < commits; ++i) {
      current_conn() = &c;
      if (i == index_after) {
        ASSERT_NE(add_descending_key_index(&c, *table_a, "a_key_down"), 0u);
      }
      if (i == checkpoint_after) {
        ASSERT_EQ(ckpt_database(&db_storage_of(db)->log, nullptr, 1, 0, 0), ERR_SUCCESS);
      }
      current_conn() = &c;
      // Rows of one transaction: a few inserts into both tables, an update and a delete of
      // older rows of a, the count of a's rows written into b's row 0.
      Rows a = acked->a;
      Rows b = acked->b;
      const int inserts = 1 + int(random() % 5);
      for (int k = 0; k < inserts; ++k, ++next) {
        const std::string note = "n" + std::to_string(next % 13);
        ASSERT_TRUE(insert_row(&c, *table_a, next, note));
        a[next] = note;
      }
      if (!a.empty() && random() % 2 == 0) {
        const int k = std::next(a.begin(), long(random() % a.size()))->first;
        ASSERT_TRUE(update_row(&c, *table_a, k, "u" + std::to_string(i)));
        a[k] = "u" + std::to_string(i);
      }
      if (a.size() > 3 && random() % 3 == 0) {
        const int k = std::next(a.begin(), long(random() % a.size()))->first;
        ASSERT_TRUE(delete_row(&c, *table_a, k));
        a.erase(k);
      }
      const std::string count = std::to_string(a.size());
      if (b.count(0) == 0) {
        ASSERT_TRUE(insert_row(&c, *table_b, 0, count));
      } else {
        ASSERT_TRUE(update_row(&c, *table_b, 0, count));
      }
      b[0] = count;
      ASSERT_TRUE(txn_commit(&c.txn));
      acked->a = a;
      acked->b = b;
    }
    // Work of another connection left open: its changes reach the log behind the last
    // commit and are rolled back at recovery.
    if (open_work) {
      current_conn() = &other;
      EXPECT_TRUE(insert_row(&other, *table_a, 100000, "open"));
      if (!acked->a.empty()) {
        EXPECT_TRUE(update_row(&other, *table_a, acked->a.begin()->first, "open"));
      }
      EXPECT_TRUE(update_row(&other, *table_b, 0, "open"));
    }
    // A definition left uncommitted: its catalog rows in the log, no commit.
    if (open_definition) {
      current_conn() = &other;
      DbDictionary* d = db_dictionary(db);
      CatalogRow row;
      row.set_number(1, 0);
      row.set_number(6, 1);
      row.set_text(static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, "table_name", d->capabilities)), "never");
      row.set_text(static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, "storage_class", d->capabilities)),
                   CAT_STORAGE_TEXT_LOCAL);
      uint32_t id = 0;
      CatalogChangeScope logged(CatalogTxn{&other.undo, &other.txn});
      EXPECT_EQ(cat_create_table_row(db, &row, false, &id), uint32_t{ERR_SUCCESS});
    }
    // One more commit after the open work makes its records durable too.
    current_conn() = &c;
    ASSERT_TRUE(insert_row(&c, *table_b, 1, "last"));
    ASSERT_TRUE(txn_commit(&c.txn));
    acked->b[1] = "last";
    current_conn() = nullptr;
  }
  test->leave(db);
  kill_database("cut");
}

// Every seed: after the cut the acknowledged rows are there and nothing of the open work;
// the table check passes over rows and indexes; a table made after recovery gets pages of
// its own (new rows in both old and new tables leave every table's check clean); a second
// clean start sees the same.
TEST_F(DefinitionCrashTest, EveryAcknowledgedCommitSurvivesACutAfterDefinitionsAndRowChanges) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = dir_.file("cut" + std::to_string(seed) + ".db");
    write_file(path);
    start_cache(48);
    uint32_t a = 0;
    uint32_t b = 0;
    Ledger acked;
    in_life_task([&] { run_seed(this, path, seed, &a, &b, &acked); });
    stop_cache();
    cache_test::crash_disk();
    test_file_track_unsynced(false);
    start_cache(48);
    in_life_task([&] {
      ASSERT_EQ(start(path, "cut", false), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("cut");
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(rows_of(db, a, false), acked.a);
      EXPECT_EQ(rows_of(db, b, false), acked.b);
      check_table(db, a, "a after recovery");
      check_table(db, b, "b after recovery");
      const std::map<uint32_t, std::string> tables = user_tables(db);
      EXPECT_EQ(tables.size(), 2u) << "an uncommitted definition came back";
      // New pages after recovery: a new table and rows in every table.
      {
        LifeConn c(3, db);
        const uint32_t fresh = create_table(&c, "fresh");
        ASSERT_NE(fresh, 0u);
        current_conn() = &c;
        for (int k = 0; k < 300; ++k) {
          ASSERT_TRUE(insert_row(&c, fresh, k, std::string(30, 'f')));
          ASSERT_TRUE(insert_row(&c, a, 200000 + k, std::string(30, 'a')));
          acked.a[200000 + k] = std::string(30, 'a');
        }
        ASSERT_TRUE(txn_commit(&c.txn));
        current_conn() = nullptr;
        check_table(db, fresh, "a table made after recovery");
        check_table(db, a, "a after new rows");
        EXPECT_EQ(rows_of(db, fresh, false).size(), 300u);
      }
      leave(db);
      EXPECT_EQ(db_stop("cut", false, false), DBSTART_ROW_STARTED);
      ASSERT_EQ(start(path, "cut", false), DBSTART_ROW_STARTED) << err_current_state()->args;
      db = enter("cut");
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(rows_of(db, a, false), acked.a);
      check_table(db, a, "a after a clean stop");
      leave(db);
      EXPECT_EQ(db_stop("cut", false, false), DBSTART_ROW_STARTED);
    });
    stop_cache();
  }
}

}  // namespace definition_crash_test
