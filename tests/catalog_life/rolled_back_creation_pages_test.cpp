// Pages taken by a table or index whose creation is rolled back come back to the file
// (catalog/page_release.h), over a real database file:
// - a table created with its primary key tree, filled and given an index, then rolled
//   back, round after round: from the second round on the file keeps its size, nothing
//   stays held, and a table made afterwards (which may get the same id) passes its checks;
// - an index built over a filled table and rolled back, round after round: the same, and
//   the table keeps every row with its checks passing;
// - a failed statement's table handed over before its rollback, and a new table rolled
//   back to a savepoint taken after a row of another table (then committed): the same as a
//   new table, the other table keeping its row;
// - a crash around such a rollback (no checkpoint since; a checkpoint and a new table over
//   the freed pages; the creation open at a checkpoint and rolled back after it) recovers
//   tables that share no page: rows added afterwards to every table keep every check clean.
#include <gtest/gtest.h>

#include "common/task_trace.h"

#include <map>
#include <string>

#include "cache/database_file.h"
#include "catalog/catalog_create.h"
#include "catalog/catalog_store.h"
#include "catalog/index_def.h"
#include "catalog/table_parts.h"
#include "catalog/page_release.h"
#include "database_life_test_support.h"
#include "platform/file_faults.h"
#include "txn/checkpoint.h"

namespace rolled_back_creation_pages_test {

using namespace life_test;

class RolledBackCreationPagesTest : public DatabaseLifeTest {};

constexpr int kRows = 4000;

std::string note_of(int k) { return "row " + std::to_string(k) + std::string(28, 'y'); }

// A table of `n` rows with a descending index, all in c's open transaction; its id.
uint32_t make_open_table(LifeConn* c, const char* name, int n, int first_key) {
  const uint32_t table = create_table(c, name, false);
  EXPECT_NE(table, 0u);
  current_conn() = c;
  // Its primary key's tree, as CREATE TABLE builds it; the binding follows.
  {
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    EXPECT_EQ(cat_finish_table_columns(c->db, table), uint32_t{ERR_SUCCESS}) << name;
  }
  EXPECT_TRUE(db_table_definition_changed(c->db, table)) << name;
  {
    uint32_t status = 0;
    TableDef* t = cat_table_load(c->db, table, &status);
    EXPECT_NE(t, nullptr) << name;
    if (t != nullptr) {
      cat_table_ensure_indexes(t);
      IndexDef* primary = cat_table_primary_index(t);
      EXPECT_TRUE(primary != nullptr && primary->root_page != 0) << name << ": no primary key tree";
      t->release();
    }
  }
  for (int k = first_key; k < first_key + n; ++k) EXPECT_TRUE(insert_row(c, table, k, note_of(k))) << name;
  EXPECT_NE(add_descending_key_index(c, table, (std::string(name) + "_down").c_str(), false), 0u) << name;
  return table;
}

// The same, committed.
uint32_t make_table(LifeConn* c, const char* name, int n, int first_key) {
  const uint32_t table = make_open_table(c, name, n, first_key);
  current_conn() = c;
  EXPECT_TRUE(txn_commit(&c->txn));
  return table;
}

void roll_back(LifeConn* c) {
  current_conn() = c;
  ASSERT_TRUE(txn_rollback(&c->txn));
}

// Each kind of creation, made and rolled back round after round with a checkpoint between
// rounds (freed pages are taken again only after one): the file stops growing after the
// first round, and the tables that stay pass their checks.
TEST_F(RolledBackCreationPagesTest, ARolledBackCreationGivesItsPagesBack) {
  struct Case {
    const char* what;
    bool new_table;  // a new table with its index; otherwise an index on the kept table
    bool give_back;  // the failed statement's path: the pages handed over before the rollback
    bool savepoint;  // rolled back to a savepoint after a row of the kept table, then committed
  };
  const Case cases[] = {{"new table", true, false, false},
                        {"new index", false, false, false},
                        {"failed statement", true, true, false},
                        {"to a savepoint", true, false, true}};
  for (const Case& cs : cases) {
    TASK_TRACE(cs.what);
    const std::string path = dir_.file(std::string(cs.savepoint   ? "savepoint"
                                                   : cs.give_back ? "statement"
                                                   : cs.new_table ? "table"
                                                                  : "index") +
                                       ".db");
    write_file(path);
    start_cache(256);
    in_life_task([&] {
      ASSERT_EQ(start(path, "created", true), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("created");
      ASSERT_NE(db, nullptr);
      {
        LifeConn c(1, db);
        const uint32_t kept = create_table(&c, "kept");
        current_conn() = &c;
        for (int k = 0; k < kRows; ++k) ASSERT_TRUE(insert_row(&c, kept, k, note_of(k)));
        ASSERT_TRUE(txn_commit(&c.txn));
        Rows kept_rows = rows_of(db, kept);
        checkpoint_now(db);
        uint32_t settled = 0;
        for (int round = 0; round < 6; ++round) {
          TASK_TRACE(std::string(cs.what) + " round " + std::to_string(round));
          const uint32_t before = file_pages(db);
          UndoPosition savepoint;
          if (cs.savepoint) {
            current_conn() = &c;
            const int32_t k = 500000 + round;
            ASSERT_TRUE(insert_row(&c, kept, k, note_of(k)));
            kept_rows[k] = note_of(k);
            savepoint = c.undo.new_savepoint();
          }
          if (cs.new_table) {
            const std::string name = "gone" + std::to_string(round);
            const uint32_t gone = make_open_table(&c, name.c_str(), kRows, 0);
            if (cs.give_back) {
              current_conn() = &c;
              cat_give_back_new_table_pages(db, gone);
              EXPECT_EQ(held_releases(db), 1u) << cs.what << ": the pages wait for the rollback";
            }
          } else {
            current_conn() = &c;
            EXPECT_NE(add_descending_key_index(&c, kept, ("down" + std::to_string(round)).c_str(), false), 0u);
          }
          if (round == 0 && cs.new_table) {
            EXPECT_GT(file_pages(db), before + 50u) << cs.what << ": the creation took pages";
          }
          if (cs.savepoint) {
            current_conn() = &c;
            txn_rollback_to_savepoint(&c.txn, savepoint.records, savepoint.savepoint);
            EXPECT_EQ(held_releases(db), 0u) << cs.what << ": the rollback's walk settled every creation";
            EXPECT_TRUE(txn_commit(&c.txn));
          } else {
            roll_back(&c);
          }
          EXPECT_EQ(held_releases(db), 0u) << cs.what << ": the rollback's walk settled every creation";
          EXPECT_EQ(user_tables(db).size(), 1u) << cs.what;
          EXPECT_EQ(rows_of(db, kept), kept_rows) << cs.what;
          expect_table_checks_pass(db, kept, std::string(cs.what) + ": the kept table");
          checkpoint_now(db);
          if (round == 1) settled = file_pages(db);
          if (round > 1) {
            EXPECT_EQ(file_pages(db), settled) << cs.what << ": a rolled-back creation kept its pages";
          }
        }
        // A committed table over the freed pages (possibly with a rolled-back table's id).
        const uint32_t fresh = make_table(&c, "fresh", kRows, 100000);
        if (cs.new_table) {
          EXPECT_EQ(file_pages(db), settled) << cs.what << ": the new table did not reuse the freed pages";
        }
        EXPECT_EQ(rows_of(db, fresh).size(), size_t(kRows));
        expect_table_checks_pass(db, fresh, std::string(cs.what) + ": a table made afterwards");
        expect_table_checks_pass(db, kept, std::string(cs.what) + ": the kept table at the end");
        current_conn() = nullptr;
      }
      stop_reopen_and_check(db, path, "created");
    });
    stop_cache();
  }
}

// A crash around a rolled-back creation. The cases: an index built on a filled table and
// rolled back, no checkpoint since; a new table with rows and an index and an index on the
// kept table, rolled back, then a checkpoint and a new table filled over the freed pages;
// each kind open at a checkpoint and rolled back after it. After the recovery every
// table's checks pass; new rows in every table and a new table keep them clean (a page
// used twice would break one of them).
TEST_F(RolledBackCreationPagesTest, ACrashAroundARolledBackCreationNeverUsesAPageTwice) {
  struct Cut {
    bool new_table;             // a new table (rows, an index) in the rolled-back transaction
    bool checkpoint_while_open; // a checkpoint before the rollback
    bool refill;                // after the rollback: a checkpoint, a new table committed
  };
  const Cut cuts[] = {{false, false, false}, {true, false, true}, {true, true, false}, {false, true, false}};
  for (int cut = 0; cut < 4; ++cut) {
    const Cut& cs = cuts[cut];
    TASK_TRACE("cut " + std::to_string(cut));
    uint32_t kept = 0;
    uint32_t refill = 0;
    crash_round(
        dir_.file("cut" + std::to_string(cut) + ".db"),
        [&](Database* db) {
          LifeConn c(1, db);
          kept = make_table(&c, "kept", 300, 100000);
          checkpoint_now(db);
          if (cs.new_table) make_open_table(&c, "gone", kRows / 2, 0);
          current_conn() = &c;
          EXPECT_NE(add_descending_key_index(&c, kept, "kept_gone", false), 0u);
          if (cs.checkpoint_while_open) checkpoint_now(db);
          roll_back(&c);
          EXPECT_EQ(held_releases(db), 0u);
          if (cs.refill) {
            checkpoint_now(db);
            refill = make_table(&c, "refill", kRows / 2, 200000);
          }
          // A committed row change after everything: the log reaches past the rollback.
          commit_one_row(db, kept, 1);
        },
        [&](Database* db) {
          const std::map<uint32_t, std::string> tables = user_tables(db);
          EXPECT_EQ(tables.size(), refill != 0 ? 2u : 1u);
          for (const auto& [id, name] : tables) expect_table_checks_pass(db, id, "after recovery: " + name);
          EXPECT_EQ(rows_of(db, kept).size(), 301u);
          if (refill != 0) {
            EXPECT_EQ(rows_of(db, refill).size(), size_t(kRows / 2));
          }
          expect_new_rows_keep_tables_clean(
              db, tables, [](LifeConn* c) { return make_table(c, "fresh", kRows / 2, 300000); }, note_of);
        });
  }
}

}  // namespace rolled_back_creation_pages_test
