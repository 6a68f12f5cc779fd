// Pages that a committed definition change gives up come back to the file
// (catalog/page_release.h), over a real database file:
// - a dropped table's rows and index trees, a rewritten table's old storage and a dropped
//   index's tree are free once the change has committed and a checkpoint has passed: the
//   same amount of new rows then fits without the file growing;
// - a rolled-back drop or rewrite keeps every page: the table reads as before and its
//   table and consistency checks pass, and nothing is left held for the transaction;
// - a crash after a committed drop (before a checkpoint, after one with the pages taken
//   again by a new table, and with the drop still open at a checkpoint) recovers tables
//   whose checks pass and which share no page: rows added afterwards to every table keep
//   every check clean.
// - the pages a change takes (a rewrite's new storage, a new primary key's tree) come back
//   when the change is rolled back (by the transaction, to a savepoint, or by the change's
//   own refusal): the file's pages in use (its page count less its free pages) are what they
//   were before the change, round after round; a crash after such a rollback recovers
//   tables that share no page.
#include <gtest/gtest.h>

#include "common/task_trace.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "access/btree_table_check.h"
#include "access/table_check.h"
#include "cache/database_file.h"
#include "cache/page_bitmap.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "catalog/catalog_store.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/index_maintenance.h"
#include "catalog/page_release.h"
#include "catalog/table_columns_upkeep.h"
#include "catalog/table_consistency.h"
#include "catalog/table_drop.h"
#include "catalog/table_parts.h"
#include "database_life_test_support.h"
#include "platform/file_faults.h"
#include "txn/checkpoint.h"
#include "values/type_codes.h"

namespace page_release_test {

using namespace life_test;

class PageReleaseTest : public DatabaseLifeTest {};

constexpr int kRows = 6000;

std::string note_of(int k) { return "row " + std::to_string(k) + std::string(28, 'x'); }

// The main file's pages in use: its page count less its free pages (with free lists: the
// entries of the three lists in memory and of their chains, with the chains' own pages;
// with page bitmaps: the pages of the three sets).
uint32_t pages_in_use(Database* db) {
  CatalogStore* store = cat_store_of(db);
  DatabaseFile* f = store != nullptr ? db_file_of_page(store->rows.cache_number, 1) : nullptr;
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return 0;
  uint32_t free = 0;
  if (dbf_uses_bitmaps(f)) {
    for (PageBitmap* m : {f->free_map, f->freed_map, f->reuse_map}) {
      if (m == nullptr) continue;
      for (uint32_t p = m->next(0); p != 0; p = m->next(p)) ++free;
    }
    return f->page_count() - free;
  }
  free = uint32_t{f->list_a.count} + f->list_b.count + f->list_c.count;
  for (uint32_t head : {f->list_a.head, f->list_b.head, f->list_c.head}) {
    for (uint32_t p = head; p != 0 && p != DBF_LIST_NONE && p - f->page_base < f->page_count();) {
      PageReadGuard g = page_cache()->fix_read(store->rows.cache_number, p);
      if (!g) break;
      free += page_count(g.data()) + 1;
      p = page_next(g.data());
    }
  }
  return f->page_count() - free;
}

// The table's row count, read through a cursor (any key type).
size_t count_rows(Database* db, uint32_t table) {
  StoredTableRef* ref = db_stored_table(db, table);
  EXPECT_NE(ref, nullptr);
  if (ref == nullptr) return 0;
  TableRowAccess c(ref, nullptr);
  size_t n = 0;
  while (c.fetch_next() == 1) ++n;
  return n;
}

// The table check over the rows and every bound index, and the consistency check.
void expect_checks_pass(Database* db, uint32_t table, const std::string& what) { expect_table_checks_pass(db, table, what); }

// A table of `n` rows with a descending index over its key; committed.
uint32_t make_table(LifeConn* c, const char* name, int n, int first_key = 0) {
  const uint32_t table = create_table(c, name);
  EXPECT_NE(table, 0u);
  current_conn() = c;
  for (int k = first_key; k < first_key + n; ++k) EXPECT_TRUE(insert_row(c, table, k, note_of(k)));
  EXPECT_TRUE(txn_commit(&c->txn));
  EXPECT_NE(add_descending_key_index(c, table, (std::string(name) + "_down").c_str()), 0u);
  return table;
}

template <typename Op>
uint32_t on_table(LifeConn* c, uint32_t table, Op op, bool commit) {
  current_conn() = c;
  uint32_t status_table = 0;
  TableDef* t = cat_table_load(c->db, table, &status_table);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return 0;
  uint32_t status = 0;
  {
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    status = op(t);
  }
  t->release();
  if (status != ERR_SUCCESS) err_clear();
  if (commit) {
    EXPECT_TRUE(txn_commit(&c->txn));
  }
  return status;
}

uint32_t drop_table(LifeConn* c, uint32_t table, bool commit) {
  return on_table(c, table, [](TableDef* t) { return cat_drop_table(t, true); }, commit);
}

// The key column widened to BIGINT: every row rewritten into new storage.
uint32_t widen_key(LifeConn* c, uint32_t table, bool commit) {
  current_conn() = c;
  const uint32_t name_at =
      static_cast<uint32_t>(systab_column_position(SYSTAB_COLUMNS, "column_name", db_dictionary(c->db)->capabilities));
  uint32_t status_table = 0;
  TableDef* t = cat_table_load(c->db, table, &status_table);
  EXPECT_NE(t, nullptr);
  CatalogRowChange* list = nullptr;
  CatalogRowChange* node = cat_change_append(&list, t);
  t->release();
  node->kind = CAT_CHANGE_MODIFY_COLUMN;
  const char key = 'Y';
  const char nulls = 'U';
  node->row.set_number(0, table);
  node->row.set_text(2, &key, 1);
  node->row.set_number(3, TYPE_BIGINT);
  node->row.set_number(5, 8);
  node->row.set_number(6, 0);
  node->row.set_text(4, &nulls, 1);
  node->row.set_text(name_at, "k");
  uint32_t status = 0;
  {
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    status = cat_alter_columns(c->db, list);
  }
  cat_free_value_list(list);
  if (status != ERR_SUCCESS) err_clear();
  if (commit) {
    EXPECT_TRUE(txn_commit(&c->txn));
  }
  return status;
}

// Each change, taken back and then committed: the rollback keeps the table as it was and
// holds nothing; after the commit and a checkpoint, a new table of as many rows (and its
// index) takes the freed pages and the file does not grow.
TEST_F(PageReleaseTest, PagesGivenUpByACommittedChangeAreTakenAgainAndARollbackKeepsThem) {
  struct Case {
    const char* what;
    uint32_t (*change)(LifeConn*, uint32_t, bool);
    bool table_stays;  // the changed table still exists after the commit
  };
  const Case cases[] = {
      {"drop table", drop_table, false},
      {"rewrite", widen_key, true},
  };
  for (const Case& cs : cases) {
    TASK_TRACE(cs.what);
    const std::string path = dir_.file(std::string(cs.what[0] == 'd' ? "drop" : "rewrite") + ".db");
    write_file(path);
    start_cache(256);
    in_life_task([&] {
      ASSERT_EQ(start(path, "pages", true), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("pages");
      ASSERT_NE(db, nullptr);
      {
        LifeConn c(1, db);
        const uint32_t before_big = file_pages(db);
        const uint32_t big = make_table(&c, "big", kRows);
        const uint32_t other = make_table(&c, "other", 50, 100000);
        const uint32_t grown = file_pages(db) - before_big;
        EXPECT_GT(grown, 100u) << cs.what << ": the table should span many pages";
        const Rows big_rows = rows_of(db, big);

        ASSERT_EQ(cs.change(&c, big, false), uint32_t{ERR_SUCCESS}) << cs.what;
        // A rewrite's new storage is held too, for a rollback.
        EXPECT_EQ(held_releases(db), cs.table_stays ? 2u : 1u) << cs.what << ": the pages wait for the transaction's end";
        current_conn() = &c;
        ASSERT_TRUE(txn_rollback(&c.txn));
        EXPECT_EQ(held_releases(db), 0u) << cs.what << ": a rollback gives nothing back";
        EXPECT_EQ(rows_of(db, big), big_rows) << cs.what << ": rolled back";
        expect_checks_pass(db, big, std::string(cs.what) + " rolled back");
        checkpoint_now(db);
        EXPECT_EQ(rows_of(db, big), big_rows) << cs.what << ": rolled back, after a checkpoint";

        ASSERT_EQ(cs.change(&c, big, true), uint32_t{ERR_SUCCESS}) << cs.what;
        EXPECT_EQ(held_releases(db), 0u) << cs.what;
        if (cs.table_stays) {
          EXPECT_EQ(count_rows(db, big), big_rows.size()) << cs.what;
          expect_checks_pass(db, big, std::string(cs.what) + " committed");
        }
        // Freed pages are taken again only after the next checkpoint.
        checkpoint_now(db);
        const uint32_t after_change = file_pages(db);
        const uint32_t refill = make_table(&c, "refill", kRows, 200000);
        EXPECT_EQ(file_pages(db), after_change) << cs.what << ": the new table did not reuse the freed pages";
        expect_checks_pass(db, refill, std::string(cs.what) + ": the new table");
        expect_checks_pass(db, other, std::string(cs.what) + ": the other table");
        if (cs.table_stays) expect_checks_pass(db, big, std::string(cs.what) + ": the changed table");
        EXPECT_EQ(rows_of(db, other).size(), 50u);
        current_conn() = nullptr;
      }
      leave(db);
      EXPECT_EQ(db_stop("pages", false, false), DBSTART_ROW_STARTED);
    });
    stop_cache();
  }
}

// A dropped index's tree is free after the commit: the same
// index built again takes its pages back; a rolled-back drop keeps the index whole.
TEST_F(PageReleaseTest, ADroppedIndexTreeIsTakenAgainAfterTheCommit) {
  const std::string path = dir_.file("index.db");
  write_file(path);
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "pages", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("pages");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      const uint32_t table = make_table(&c, "items", kRows);
      uint32_t index_id = 0;
      {
        uint32_t st = 0;
        TableDef* t = cat_table_load(db, table, &st);
        ASSERT_NE(t, nullptr);
        cat_table_ensure_indexes(t);
        for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
          if (!x->is_primary_key() && (x->flags & IDX_FOREIGN_KEY) == 0) index_id = x->index_id;
        }
        t->release();
      }
      ASSERT_NE(index_id, 0u);
      auto drop_index = [&](bool commit) {
        current_conn() = &c;
        uint32_t status = 0;
        {
          CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
          status = cat_drop_index_def(db, table, index_id);
        }
        if (commit) {
          EXPECT_TRUE(txn_commit(&c.txn));
        }
        return status;
      };
      ASSERT_EQ(drop_index(false), uint32_t{ERR_SUCCESS});
      EXPECT_EQ(held_releases(db), 1u);
      current_conn() = &c;
      ASSERT_TRUE(txn_rollback(&c.txn));
      EXPECT_EQ(held_releases(db), 0u);
      expect_checks_pass(db, table, "index drop rolled back");
      // Dropped and built again, round after round: from the second round on, the file
      // keeps its size (each tree takes the pages the one before it gave back).
      uint32_t settled = 0;
      for (int round = 0; round < 14; ++round) {
        TASK_TRACE("round " + std::to_string(round));
        ASSERT_EQ(drop_index(true), uint32_t{ERR_SUCCESS});
        EXPECT_EQ(held_releases(db), 0u);
        expect_checks_pass(db, table, "index dropped");
        checkpoint_now(db);
        const std::string name = "again" + std::to_string(round);
        EXPECT_NE(add_descending_key_index(&c, table, name.c_str()), 0u);
        expect_checks_pass(db, table, "index built again");
        {
          uint32_t st = 0;
          TableDef* t = cat_table_load(db, table, &st);
          ASSERT_NE(t, nullptr);
          cat_table_ensure_indexes(t);
          for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
            if (!x->is_primary_key() && (x->flags & IDX_FOREIGN_KEY) == 0) index_id = x->index_id;
          }
          t->release();
        }
        if (round == 1) settled = file_pages(db);
        if (round > 1) {
          EXPECT_EQ(file_pages(db), settled) << "an index built again did not reuse the freed tree";
        }
      }
      current_conn() = nullptr;
    }
    stop_reopen_and_check(db, path, "pages");
  });
  stop_cache();
}

// A crash around a drop: 0 committed, no checkpoint since; 1 committed, a checkpoint, a new
// table filled over the freed pages and committed; 2 still open at a checkpoint. After the
// recovery every table's checks pass; new rows in every table and a new table keep them
// clean (two tables sharing a page would break one of them).
TEST_F(PageReleaseTest, ACrashAroundACommittedDropNeverUsesAPageTwice) {
  for (int cut = 0; cut < 3; ++cut) {
    TASK_TRACE("cut " + std::to_string(cut));
    uint32_t dropped = 0;
    uint32_t kept = 0;
    uint32_t refill = 0;
    crash_round(
        dir_.file("cut" + std::to_string(cut) + ".db"),
        [&](Database* db) {
          LifeConn c(1, db);
          dropped = make_table(&c, "dropped", kRows / 2);
          kept = make_table(&c, "kept", 200, 100000);
          checkpoint_now(db);
          ASSERT_EQ(drop_table(&c, dropped, cut != 2), uint32_t{ERR_SUCCESS});
          if (cut == 1) {
            checkpoint_now(db);
            refill = make_table(&c, "refill", kRows / 2, 200000);
          }
          if (cut == 2) checkpoint_now(db);
          // A committed row change after everything: the log reaches past the drop.
          commit_one_row(db, kept, 1);
        },
        [&](Database* db) {
          const std::map<uint32_t, std::string> tables = user_tables(db);
          EXPECT_EQ(tables.count(dropped), cut == 2 ? 1u : 0u);
          EXPECT_EQ(tables.count(refill), refill != 0 ? 1u : 0u);
          for (const auto& [id, name] : tables) expect_checks_pass(db, id, "after recovery: " + name);
          if (cut == 2) {
            EXPECT_EQ(rows_of(db, dropped).size(), size_t(kRows / 2));
          }
          if (refill != 0) {
            EXPECT_EQ(rows_of(db, refill).size(), size_t(kRows / 2));
          }
          EXPECT_EQ(rows_of(db, kept).size(), 201u);
          expect_new_rows_keep_tables_clean(
              db, tables, [](LifeConn* c) { return make_table(c, "fresh", kRows / 2, 300000); }, note_of);
        });
  }
}

uint32_t create_primary_key(LifeConn* c, uint32_t table, bool commit) {
  return on_table(c, table, [](TableDef* t) { return cat_create_primary_key(t); }, commit);
}

bool has_primary_key(Database* db, uint32_t table) {
  uint32_t st = 0;
  TableDef* t = cat_table_load(db, table, &st);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return false;
  cat_table_ensure_indexes(t);
  const bool has = cat_table_primary_index(t) != nullptr;
  t->release();
  return has;
}

// Each change that takes pages, taken back round after round in each way a change is taken
// back, with a checkpoint before every count: the pages in use come back to their count
// before the change, nothing stays held, and the table reads and checks as before. A
// primary key made at the end (committed) keeps its tree, and the reopened file's tables
// pass their checks.
TEST_F(PageReleaseTest, PagesAChangeTookComeBackWhenTheChangeIsRolledBack) {
  enum class Back { ROLLBACK, SAVEPOINT, REFUSED };
  struct Case {
    const char* what;
    bool rewrite;  // a rewrite into new storage; otherwise a primary key made
    Back back;
  };
  const Case cases[] = {
      {"rewrite rolled back", true, Back::ROLLBACK},
      {"rewrite rolled back to a savepoint", true, Back::SAVEPOINT},
      {"primary key rolled back", false, Back::ROLLBACK},
      {"primary key rolled back to a savepoint", false, Back::SAVEPOINT},
      {"primary key refused by a duplicate", false, Back::REFUSED},
  };
  for (const Case& cs : cases) {
    TASK_TRACE(cs.what);
    const std::string path = dir_.file("taken" + std::to_string(&cs - cases) + ".db");
    write_file(path);
    start_cache(256);
    in_life_task([&] {
      ASSERT_EQ(start(path, "taken", true), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("taken");
      ASSERT_NE(db, nullptr);
      {
        LifeConn c(1, db);
        const uint32_t big = make_table(&c, "big", kRows);
        const uint32_t other = make_table(&c, "other", 50, 100000);
        if (cs.back == Back::REFUSED) {
          current_conn() = &c;
          ASSERT_TRUE(insert_row(&c, big, 5, "twice"));
          ASSERT_TRUE(txn_commit(&c.txn));
        }
        Rows big_rows = rows_of(db, big);
        Rows other_rows = rows_of(db, other);
        checkpoint_now(db);
        const uint32_t in_use = pages_in_use(db);
        for (int round = 0; round < 3; ++round) {
          TASK_TRACE(std::string(cs.what) + " round " + std::to_string(round));
          UndoPosition savepoint;
          if (cs.back == Back::SAVEPOINT) {
            current_conn() = &c;
            const int32_t k = 300000 + round;
            ASSERT_TRUE(insert_row(&c, other, k, note_of(k)));
            other_rows[k] = note_of(k);
            savepoint = c.undo.new_savepoint();
          }
          const uint32_t status = cs.rewrite ? widen_key(&c, big, false) : create_primary_key(&c, big, false);
          if (cs.back == Back::REFUSED) {
            EXPECT_NE(status, uint32_t{ERR_SUCCESS});
          } else {
            ASSERT_EQ(status, uint32_t{ERR_SUCCESS});
            EXPECT_GT(pages_in_use(db), in_use + (cs.rewrite ? 50u : 10u)) << "the change took pages";
            // A rewrite also gives up the old storage at its commit.
            EXPECT_EQ(held_releases(db), cs.rewrite ? 2u : 1u) << "the taken pages wait for the transaction's end";
          }
          current_conn() = &c;
          if (cs.back == Back::SAVEPOINT) {
            txn_rollback_to_savepoint(&c.txn, savepoint.records, savepoint.savepoint);
            EXPECT_EQ(held_releases(db), 0u);
            ASSERT_TRUE(txn_commit(&c.txn));
          } else if (cs.back == Back::REFUSED) {
            EXPECT_EQ(held_releases(db), 0u);
            ASSERT_TRUE(txn_commit(&c.txn));
          } else {
            ASSERT_TRUE(txn_rollback(&c.txn));
          }
          EXPECT_EQ(held_releases(db), 0u);
          EXPECT_EQ(rows_of(db, big), big_rows);
          EXPECT_EQ(rows_of(db, other), other_rows);
          EXPECT_FALSE(has_primary_key(db, big));
          expect_checks_pass(db, big, "the changed table");
          expect_checks_pass(db, other, "the other table");
          checkpoint_now(db);
          // The other table's new row may have taken a page of its own.
          const uint32_t slack = cs.back == Back::SAVEPOINT ? 1 : 0;
          EXPECT_LE(pages_in_use(db), in_use + slack * (round + 1)) << "pages the change took stayed taken";
        }
        // Made for good: the tree stays (its pages counted), the rows read as before.
        if (cs.back == Back::REFUSED) {
          current_conn() = &c;
          ASSERT_TRUE(delete_row(&c, big, 5));
          ASSERT_TRUE(txn_commit(&c.txn));
          big_rows = rows_of(db, big);
        }
        ASSERT_EQ(cs.rewrite ? widen_key(&c, big, true) : create_primary_key(&c, big, true), uint32_t{ERR_SUCCESS});
        EXPECT_EQ(held_releases(db), 0u);
        checkpoint_now(db);
        if (!cs.rewrite) {
          EXPECT_GT(pages_in_use(db), in_use + 10u) << "a committed primary key keeps its tree";
        }
        EXPECT_EQ(count_rows(db, big), big_rows.size());
        expect_checks_pass(db, big, "committed");
        current_conn() = nullptr;
      }
      stop_reopen_and_check(db, path, "taken");
    });
    stop_cache();
  }
}

// A crash after rolled-back changes that took pages: 0 a rewrite and a primary key rolled
// back, no checkpoint since (the recovered file has the pages in use it had at the last
// checkpoint); 1 the same, then a checkpoint and a new table filled over the pages given
// back. After the recovery every table's checks pass; new rows in every table and a new
// table keep them clean (a page used twice would break one of them).
TEST_F(PageReleaseTest, ACrashAfterARolledBackChangeNeverUsesAPageTwice) {
  for (int cut = 0; cut < 2; ++cut) {
    TASK_TRACE("cut " + std::to_string(cut));
    uint32_t big = 0;
    uint32_t refill = 0;
    uint32_t in_use = 0;
    crash_round(
        dir_.file("takencut" + std::to_string(cut) + ".db"),
        [&](Database* db) {
          LifeConn c(1, db);
          big = make_table(&c, "big", kRows / 2);
          checkpoint_now(db);
          in_use = pages_in_use(db);
          ASSERT_EQ(widen_key(&c, big, false), uint32_t{ERR_SUCCESS});
          current_conn() = &c;
          ASSERT_TRUE(txn_rollback(&c.txn));
          ASSERT_EQ(create_primary_key(&c, big, false), uint32_t{ERR_SUCCESS});
          current_conn() = &c;
          ASSERT_TRUE(txn_rollback(&c.txn));
          EXPECT_EQ(held_releases(db), 0u);
          if (cut == 1) {
            checkpoint_now(db);
            refill = make_table(&c, "refill", kRows / 2, 200000);
          }
          // A committed row change after everything: the log reaches past the rollbacks.
          commit_one_row(db, big, -1);
        },
        [&](Database* db) {
          const std::map<uint32_t, std::string> tables = user_tables(db);
          EXPECT_EQ(tables.size(), refill != 0 ? 2u : 1u);
          for (const auto& [id, name] : tables) expect_checks_pass(db, id, "after recovery: " + name);
          EXPECT_EQ(rows_of(db, big).size(), size_t(kRows / 2 + 1));
          EXPECT_FALSE(has_primary_key(db, big));
          if (refill != 0) {
            EXPECT_EQ(rows_of(db, refill).size(), size_t(kRows / 2));
          } else {
            checkpoint_now(db);
            EXPECT_LE(pages_in_use(db), in_use + 2) << "the recovered file kept pages the rolled-back changes took";
          }
          expect_new_rows_keep_tables_clean(
              db, tables, [](LifeConn* c) { return make_table(c, "fresh", kRows / 2, 300000); }, note_of);
        });
  }
}

}  // namespace page_release_test
