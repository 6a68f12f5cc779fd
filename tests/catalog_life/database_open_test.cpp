// A database file through its life by the catalog's start and stop entries: made, started,
// tables created and rows changed, stopped (the final checkpoint), started again with the
// same rows and catalog, a second database open beside it; a crash (cached changes
// discarded, the log kept) recovered by the next start; the properties of a running
// database; and starts that fail cleanly (missing, damaged and foreign files, page sizes
// above the cache's, a read-only start that needs recovery) with the server going on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "cache/dbfile_result.h"
#include "cache/page_header.h"
#include "catalog/catalog_next_ids.h"
#include "catalog/database_file_table.h"
#include "catalog/database_properties_access.h"
#include "runtime/fatal_error.h"
#include "database_life_test_support.h"
#include "txn/checkpoint.h"
#include "txn/provider_row_lock_service.h"
#include "access/estimate_service.h"
#include "cache/storage_provider.h"
#include "common/task_trace.h"

namespace database_open_test {

using namespace life_test;

class DatabaseOpenTest : public DatabaseLifeTest {};

// Commits a changing mix of rows to the table: inserts 0..n-1, updates every third,
// deletes every seventh; answers the committed rows.
Rows change_rows(LifeConn* c, uint32_t table, int n, const std::string& tag) {
  Rows expected;
  for (int k = 0; k < n; ++k) {
    const std::string note = tag + std::to_string(k);
    EXPECT_TRUE(insert_row(c, table, k, note));
    expected[k] = note;
  }
  for (int k = 0; k < n; k += 3) {
    EXPECT_TRUE(update_row(c, table, k, "u" + std::to_string(k)));
    expected[k] = "u" + std::to_string(k);
  }
  for (int k = 0; k < n; k += 7) {
    EXPECT_TRUE(delete_row(c, table, k));
    expected.erase(k);
  }
  EXPECT_TRUE(txn_commit(&c->txn));
  return expected;
}

TEST_F(DatabaseOpenTest, StartChangeStopAndStartAgainWithASecondDatabaseOpen) {
  const std::string a = dir_.file("sales.db");
  const std::string b = dir_.file("stock.db");
  write_file(a);
  write_file(b);
  start_cache(512);
  Rows sales;
  Rows stock;
  uint32_t orders = 0;
  uint32_t items = 0;
  in_life_task([&] {
    ASSERT_EQ(start(a, "sales", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    ASSERT_EQ(start(b, "stock", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    EXPECT_EQ(test_list()->count, -253);
    Database* db = enter("sales");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->state.load(), uint32_t{DBSTATE_RUNNING});
    {
      LifeConn c(1, db);
      orders = create_table(&c, "orders");
      ASSERT_NE(orders, 0u);
      sales = change_rows(&c, orders, 120, "s");
      // Work left open is not kept by a clean stop.
      EXPECT_TRUE(insert_row(&c, orders, 5000, "open"));
      EXPECT_TRUE(txn_rollback(&c.txn));
    }
    EXPECT_EQ(rows_of(db, orders), sales);
    leave(db);
    db = enter("stock");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      items = create_table(&c, "items");
      ASSERT_NE(items, 0u);
      stock = change_rows(&c, items, 40, "i");
    }
    leave(db);
    EXPECT_EQ(db_stop("sales", false, false), DBSTART_ROW_STARTED);
    EXPECT_EQ(db_stop("sales", false, false), DBSTART_ROW_CANNOT_OPEN);
    // The other database is untouched by the first one's stop.
    db = enter("stock");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(rows_of(db, items), stock);
    leave(db);
    EXPECT_EQ(db_stop_all(), 1u);
    EXPECT_EQ(test_list()->count, -255);
  });
  stop_cache();
  // Started again: the same catalog and rows.
  start_cache(512);
  in_life_task([&] {
    ASSERT_EQ(start(a, "sales", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    ASSERT_EQ(start(b, "stock", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("sales");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(user_tables(db), (std::map<uint32_t, std::string>{{orders, "orders"}}));
    EXPECT_EQ(rows_of(db, orders), sales);
    leave(db);
    db = enter("stock");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(user_tables(db), (std::map<uint32_t, std::string>{{items, "items"}}));
    EXPECT_EQ(rows_of(db, items), stock);
    leave(db);
    EXPECT_EQ(db_stop_all(), 2u);
  });
  stop_cache();
}

// The process dies (cached pages and the unflushed log lost, as a kill leaves them) with
// committed work after the last checkpoint and a transaction left open: the next start
// replays the log, rolls the open work back and checkpoints.
TEST_F(DatabaseOpenTest, StartAfterACrashRecoversExactlyTheCommittedRows) {
  const std::string a = dir_.file("crash.db");
  write_file(a);
  test_file_track_unsynced(true);
  start_cache(64);
  Rows committed;
  uint32_t table = 0;
  in_life_task([&] {
    ASSERT_EQ(start(a, "crash", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("crash");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      LifeConn open(2, db);
      table = create_table(&c, "ledger");
      ASSERT_NE(table, 0u);
      committed = change_rows(&c, table, 200, "c");
      EXPECT_TRUE(insert_row(&open, table, 9000, "never committed"));
      // One more commit after the open work: its records make the open ones durable too.
      EXPECT_TRUE(insert_row(&c, table, 9001, "last"));
      EXPECT_TRUE(txn_commit(&c.txn));
      committed[9001] = "last";
      current_conn() = nullptr;
    }
    leave(db);
    // The kill: no final checkpoint, cached changes discarded.
    db = db_list_find_by_name(test_list(), "crash");
    ASSERT_NE(db, nullptr);
    db_close(db, true, true);
    db_release(db);
  });
  stop_cache();
  cache_test::crash_disk();
  test_file_track_unsynced(false);
  start_cache(64);
  in_life_task([&] {
    ASSERT_EQ(start(a, "crash", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("crash");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(rows_of(db, table), committed);
    leave(db);
    EXPECT_EQ(db_stop("crash", false, false), DBSTART_ROW_STARTED);
  });
  // After a clean stop nothing needs recovery: a read-only start works.
  in_life_task([&] {
    DatabaseStartEntry e = entry_for(a, "crash", false);
    e.open_flags |= DBSTART_READ_ONLY;
    ASSERT_EQ(db_start_database(&e, nullptr), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("crash");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(rows_of(db, table), committed);
    leave(db);
    EXPECT_EQ(db_stop("crash", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// Recovery needed on a read-only start is refused (-29987 reported, the start fails with
// -29992 and leaves the file for a writable start); recover-only mode stops with -29967
// after the checkpoint, which the run-time start counts as success.
TEST_F(DatabaseOpenTest, ReadOnlyAndRecoverOnlyStartsOfADatabaseThatNeedsRecovery) {
  const std::string a = dir_.file("pending.db");
  write_file(a);
  start_cache(64);
  Rows committed;
  uint32_t table = 0;
  auto crash_with_work = [&] {
    ASSERT_EQ(start(a, "pending", committed.empty()), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("pending");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      if (table == 0) table = create_table(&c, "t");
      ASSERT_NE(table, 0u);
      const int base = static_cast<int>(committed.size()) * 100;
      for (int k = base; k < base + 30; ++k) {
        ASSERT_TRUE(insert_row(&c, table, k, "v"));
        committed[k] = "v";
      }
      ASSERT_TRUE(txn_commit(&c.txn));
      current_conn() = nullptr;
    }
    leave(db);
    db = db_list_find_by_name(test_list(), "pending");
    db_close(db, true, true);
    db_release(db);
  };
  in_life_task(crash_with_work);
  in_life_task([&] {
    DatabaseStartEntry e = entry_for(a, "pending", false);
    e.open_flags |= DBSTART_READ_ONLY;
    EXPECT_EQ(db_start_database(&e, nullptr), DBSTART_ROW_FAILED);
    EXPECT_EQ(e.result, DBOPEN_GENERAL_FAILURE);
    EXPECT_EQ(err_current_number(), DBOPEN_ROW_FILE);
    EXPECT_NE(std::string(err_current_state()->args).find(std::to_string(DBOPEN_RECOVERY_READ_ONLY)), std::string::npos)
        << err_current_state()->args;
    EXPECT_EQ(test_list()->count, -255);
    err_clear();
    // Recover only: the run-time start answers 473, nothing stays listed.
    DatabaseStartEntry r = entry_for(a, "pending", false);
    r.open_mode = 4;
    EXPECT_EQ(db_start(&r, nullptr), DBSTART_ROW_STARTED) << err_current_state()->args;
    EXPECT_EQ(r.result, DBOPEN_STOPPED_AFTER_RECOVERY);
    EXPECT_EQ(test_list()->count, -255);
    err_clear();
    // Recovered: a read-only start now works and sees every committed row.
    DatabaseStartEntry ro = entry_for(a, "pending", false);
    ro.open_flags |= DBSTART_READ_ONLY;
    ASSERT_EQ(db_start_database(&ro, nullptr), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("pending");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(rows_of(db, table), committed);
    leave(db);
    EXPECT_EQ(db_stop("pending", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// Starts that fail: each leaves nothing listed, records its error, and the next start of a
// good file works in the same task.
TEST_F(DatabaseOpenTest, FailedStartsReportAndLeaveTheServerRunning) {
  const std::string good = dir_.file("good.db");
  write_file(good);
  const std::string damaged = dir_.file("damaged.db");
  write_file(damaged);
  {
    // The magic and format bytes overwritten.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    const char junk[64] = "this is not the header of a database file at all";
    f.write(junk, sizeof junk);
  }
  const std::string text = dir_.file("notes.db");
  {
    std::ofstream f(text);
    f << "short";
  }
  start_cache(64);
  in_life_task([&] {
    struct Case {
      std::string path;
      const char* name;
      uint32_t row;
      int32_t result;
    };
    const Case cases[] = {
        {dir_.file("missing.db"), "missing", DBSTART_ROW_CANNOT_OPEN, DBFILE_OPEN_FAILED},
        {damaged, "damaged", DBSTART_ROW_FAILED, DBFILE_NOT_DATABASE},
        {text, "notes", DBSTART_ROW_FAILED, DBFILE_NOT_DATABASE},
        {good, "", DBSTART_ROW_FAILED, DBOPEN_GENERAL_FAILURE},
    };
    for (const Case& c : cases) {
      DatabaseStartEntry e = entry_for(c.path, c.name, false);
      EXPECT_EQ(db_start_database(&e, nullptr), c.row) << c.path;
      EXPECT_EQ(e.result, c.result) << c.path;
      EXPECT_EQ(test_list()->count, -255) << c.path;
      EXPECT_EQ(thr_current_task()->database, nullptr) << c.path;
      err_clear();
    }
    // The run-time start: no name derivable, the built-in name with a file.
    const std::string no_file;
    DatabaseStartEntry none = entry_for(no_file, nullptr, false);
    EXPECT_EQ(db_start(&none, nullptr), DBSTART_ROW_NO_NAME);
    err_clear();
    DatabaseStartEntry builtin = entry_for(good, DB_BUILTIN_NAME, false);
    EXPECT_EQ(db_start(&builtin, nullptr), DBSTART_ROW_BUILTIN_REFUSED);
    err_clear();
    // A good file still starts; a second start of its name is refused while it runs.
    ASSERT_EQ(start(good, "good", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    DatabaseStartEntry again = entry_for(good, "GOOD", false);
    EXPECT_EQ(db_start_database(&again, nullptr), DBSTART_ROW_NAME_IN_USE);
    err_clear();
    // A run-time start derives the name from the file.
    EXPECT_EQ(db_stop("good", false, false), DBSTART_ROW_STARTED);
    DatabaseStartEntry derived = entry_for(good, nullptr, false);
    EXPECT_EQ(db_start(&derived, nullptr), DBSTART_ROW_STARTED) << err_current_state()->args;
    EXPECT_EQ(db_stop("good", false, false), DBSTART_ROW_STARTED);
    EXPECT_EQ(db_stop("good", false, false), DBSTART_ROW_CANNOT_OPEN);
  });
  stop_cache();
}

// A database whose first catalog page is damaged in the file (a row page whose count runs
// past its area, another page's image, a page marked freed) fails its start as a file that
// holds no database, and the server goes on (before, the cache's checks of the page stopped
// it: 201417, the wrong-page check, the freed-page check). Mended, the file starts again.
TEST_F(DatabaseOpenTest, ADamagedFirstCatalogPageFailsOnlyItsStart) {
  const std::string path = dir_.file("first.db");
  write_file(path);
  start_cache(64);
  in_life_task([&] {
    ASSERT_EQ(start(path, "first", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    ASSERT_EQ(db_stop("first", false, false), DBSTART_ROW_STARTED);
  });
  auto page_one = [&] { return store_test::read_file_page(path, 1); };
  auto put_page_one = [&](std::vector<uint8_t> p) { store_test::write_file_page(path, 1, std::move(p)); };
  const std::vector<uint8_t> good = page_one();
  ASSERT_EQ(page_type(good.data()), PAGE_TYPE_ROW);
  struct Case {
    const char* what;
    void (*damage)(uint8_t* page);
  };
  const Case cases[] = {
      {"a count past the area", [](uint8_t* p) { page_set_count(p, 0xFFFF); }},
      {"another page's image", [](uint8_t* p) { le32_put(p + PAGE_OFF_NUMBER, 7); }},
      {"a page marked freed", [](uint8_t* p) { page_set_flag(p, PAGE_FLAG_FREED, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.damage(bad.data());
    put_page_one(bad);
    in_life_task([&] {
      DatabaseStartEntry e = entry_for(path, "first", false);
      EXPECT_EQ(db_start_database(&e, nullptr), DBSTART_ROW_FAILED);
      EXPECT_EQ(e.result, DBFILE_NOT_DATABASE);
      EXPECT_EQ(test_list()->count, -255);
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      err_clear();
    });
    put_page_one(good);
    in_life_task([&] {
      ASSERT_EQ(start(path, "first", false), DBSTART_ROW_STARTED) << err_current_state()->args;
      EXPECT_EQ(db_stop("first", false, false), DBSTART_ROW_STARTED);
    });
  }
  stop_cache();
}

// A database whose pages are larger than the cache's is refused with 448 before anything
// is made.
TEST_F(DatabaseOpenTest, PageSizeAboveTheCachePageSizeIsRefused) {
  const std::string a = dir_.file("wide.db");
  write_file(a);
  // The cache of 2048-byte pages cannot hold this file's 4096-byte pages.
  cache_ = cache_test::start_test_cache(11, 64);
  in_life_task([&] {
    DatabaseStartEntry e = entry_for(a, "wide", false);
    EXPECT_EQ(db_start_database(&e, nullptr), DBSTART_ROW_PAGE_TOO_LARGE);
    EXPECT_EQ(e.result, DBOPEN_PAGE_TOO_LARGE);
    EXPECT_EQ(test_list()->count, -255);
    err_clear();
  });
  stop_cache();
}

// The properties of a running database as a table of numbers and texts.
TEST_F(DatabaseOpenTest, PropertiesOfARunningDatabase) {
  const std::string a = dir_.file("props.db");
  write_file(a);
  start_cache(64);
  in_life_task([&] {
    ASSERT_EQ(start(a, "props", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("props");
    ASSERT_NE(db, nullptr);
    const int number = db->number;
    const std::string caps = [&] {
      char t[40];
      std::snprintf(t, sizeof t, "%x", db->header.capabilities[0]);
      return std::string(t);
    }();
    leave(db);
    struct Row {
      int property;
      bool answered;
      std::string text;
    };
    const Row rows[] = {
        {116, true, "props"},
        {117, true, "props"},
        {118, true, a},
        {119, true, "4096"},
        {120, true, "props.log"},
        {121, false, ""},
        {122, false, ""},
        {123, true, "0"},
        {138, true, "41"},
        {163, true, "No"},
        {194, true, "None"},
        {197, true, caps},
        {198, true, "Yes"},
        {222, true, "No"},
        {76, false, ""},
        {223, false, ""},
    };
    for (const Row& r : rows) {
      char text[300] = "unchanged";
      EXPECT_EQ(db_property_text_in_list(test_list(), number, r.property, text, sizeof text), r.answered) << r.property;
      EXPECT_EQ(std::string(text), r.answered ? r.text : "") << r.property;
    }
    // Property 169 is the log's position, which moves with the log.
    char text[40];
    ASSERT_TRUE(db_property_text_in_list(test_list(), number, 169, text, sizeof text));
    EXPECT_GT(std::stoull(text), 0u);
    // No database of that number: none.
    EXPECT_FALSE(db_property_text_in_list(test_list(), number + 1, 116, text, sizeof text));
    // The file table: file 0 open with its pages, a page past its count is not in it.
    db = enter("props");
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(db_file_is_open(0));
    EXPECT_FALSE(db_file_is_open(1));
    EXPECT_EQ(db_file_status(0), 0);
    EXPECT_EQ(db_file_status(16), DB_FILE_STATUS_NONE);
    const auto* f0 = static_cast<const DatabaseFile*>(db->files[0]);
    ASSERT_NE(f0, nullptr);
    EXPECT_TRUE(db_page_in_file(f0->page_count() - 1));
    EXPECT_FALSE(db_page_in_file(f0->page_count()));
    EXPECT_EQ(db_file_sync(0), 0);
    EXPECT_TRUE(db_file_name_in_use(f0->name));
    EXPECT_FALSE(db_file_name_in_use("other.db"));
    leave(db);
    EXPECT_EQ(db_stop("props", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

}  // namespace database_open_test

namespace database_open_test {

// The next-id record at open: the internal user's id found by its fixed name, the highest
// ids of the numbered system tables (none stored here: 0), read-only mode leaving the
// logged ids at 0.
TEST_F(DatabaseOpenTest, NextIdsAndTheInternalUserAreFoundAtOpen) {
  const std::string a = dir_.file("ids.db");
  write_file(a);
  start_cache(64);
  in_life_task([&] {
    ASSERT_EQ(start(a, "ids", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("ids");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->special_user_id, -1);
    {
      LifeConn c(1, db);
      current_conn() = &c;
      for (auto [id, name] : {std::pair<int, const char*>{5, "someone"}, {7, DB_INTERNAL_USER_NAME}}) {
        CatalogRow row;
        row.set_number(0, id);
        row.set_text(1, name);
        CatalogRowId at;
        ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_USERS, row, true), 1) << err_current_state()->args;
      }
      ASSERT_TRUE(txn_commit(&c.txn));
      current_conn() = nullptr;
    }
    db->run_flags.fetch_or(DBRUN_FILL_NEXT_IDS_A | DBRUN_FILL_NEXT_IDS_B | DBRUN_LOGGED_IDS);
    db->next_ids->procedures = 99;
    db_load_next_ids(db);
    EXPECT_EQ(db->special_user_id, 7);
    EXPECT_EQ(db->next_ids->table_49, 0u);
    EXPECT_EQ(db->next_ids->procedures, 0u);
    cat_next_id_49(db, 12);
    EXPECT_EQ(db->next_ids->table_49, 11u);
    cat_next_id_49(db, 0);
    EXPECT_EQ(db->next_ids->table_49, 11u);
    EXPECT_EQ(cat_max_id_49(db), 0u);
    leave(db);
    EXPECT_EQ(db_stop("ids", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// The start flags of -lt and -es: the provider's row-lock table is made over the lock
// tables of a database started with it (and is gone at its stop); the estimate cache is open while a
// writable database started with it runs, never for a read-only start. Each start keeps the
// rows of the one before.
TEST_F(DatabaseOpenTest, RowLockTableAndEstimateCacheFollowTheirStartFlags) {
  const std::string a = dir_.file("flags.db");
  write_file(a);
  start_cache(256);
  struct Case {
    uint32_t flags;
    bool lock_table;
    bool estimates;
  };
  const Case cases[] = {
      {0, false, false},
      {DBSTART_ROW_LOCK_TABLE, true, false},
      {DBSTART_ESTIMATE_CACHE, false, true},
      {DBSTART_ROW_LOCK_TABLE | DBSTART_ESTIMATE_CACHE, true, true},
      {DBSTART_ROW_LOCK_TABLE | DBSTART_ESTIMATE_CACHE | DBSTART_READ_ONLY, true, false},
      {0, false, false},
  };
  uint32_t table = 0;
  Rows rows;
  int k = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& cs = cases[i];
    in_life_task([&] {
      TASK_TRACE("case " + std::to_string(i));
      DatabaseStartEntry e = entry_for(a, "flags", i == 0);
      e.open_flags |= cs.flags;
      ASSERT_EQ(db_start_database(&e, nullptr), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("flags");
      ASSERT_NE(db, nullptr);
      ASSERT_GE(db->cache_number(), 0);
      const uint8_t number = static_cast<uint8_t>(db->cache_number());
      // The table is made over this database's lock tables, so the lock manager reports
      // the database's row locks to it (the row-lock slot tests show what it records).
      ProviderRowLockTable* locks = txn_plk_table(number);
      EXPECT_EQ(locks != nullptr, cs.lock_table);
      if (locks != nullptr) {
        EXPECT_EQ(locks->database, db);
      }
      EXPECT_EQ(est_cache_of(number) != nullptr, cs.estimates);
      if ((cs.flags & DBSTART_READ_ONLY) == 0) {
        LifeConn c(1, db);
        if (table == 0) {
          table = create_table(&c, "t");
          ASSERT_NE(table, 0u);
        }
        ASSERT_TRUE(insert_row(&c, table, k, "r" + std::to_string(k)));
        rows[k] = "r" + std::to_string(k);
        ++k;
        EXPECT_TRUE(txn_commit(&c.txn));
      }
      EXPECT_EQ(rows_of(db, table), rows);
      leave(db);
      EXPECT_EQ(db_stop("flags", false, false), DBSTART_ROW_STARTED);
      EXPECT_EQ(txn_plk_table(number), nullptr);
      EXPECT_EQ(est_cache_of(number), nullptr);
    });
  }
  stop_cache();
}

}  // namespace database_open_test

namespace database_open_test {

// Properties answered without a file or a log: the built-in database has no path (118
// none), no log (165 to 167 and 169 fall back to the header's no-log value) and an all-zero
// capability set (197 an empty text); a file started without a log answers the same
// fallback; an unlisted number is none for both.
TEST_F(DatabaseOpenTest, PropertiesOfDatabasesWithoutAFileOrALog) {
  const std::string a = dir_.file("nolog.db");
  write_file(a);
  start_cache(64);
  in_life_task([&] {
    char password[] = "builtin password";
    DatabaseStartEntry b;
    b.database_name = DB_BUILTIN_NAME;
    const std::string none_ini = dir_.file("none.ini");
    b.settings_path = none_ini.c_str();
    b.builtin_password = password;
    ASSERT_EQ(db_start_database(&b, nullptr), DBSTART_ROW_STARTED) << err_current_state()->args;
    DatabaseStartEntry e = entry_for(a, "nolog", true);
    e.log_name = "";
    ASSERT_EQ(db_start_database(&e, nullptr), DBSTART_ROW_STARTED) << err_current_state()->args;
    struct Subject {
      const char* name;
      bool has_file;
    };
    for (const Subject& s : {Subject{DB_BUILTIN_NAME, false}, Subject{"nolog", true}}) {
      SCOPED_TRACE(s.name);
      Database* db = db_list_find_by_name(test_list(), s.name);
      ASSERT_NE(db, nullptr);
      const int number = db->number;
      const std::string no_log = std::to_string(db->header.no_log_value);
      const bool zero_caps = db->header.capabilities[0] == 0 && db->header.capabilities[1] == 0 &&
                             db->header.capabilities[2] == 0 && db->header.capabilities[3] == 0;
      EXPECT_EQ((db->start_flags & DBSTART_HAS_LOG) != 0, false);
      db_release(db);
      struct Row {
        int property;
        bool answered;
        std::string text;
      };
      std::vector<Row> rows = {
          {118, s.has_file, s.has_file ? a : ""},
          {120, false, ""},
          {165, true, no_log},
          {166, true, no_log},
          {167, true, no_log},
          {169, true, no_log},
          {76, false, ""},
          {223, false, ""},
          {100000, false, ""},
      };
      if (!s.has_file) {
        EXPECT_TRUE(zero_caps);
        rows.push_back({197, true, ""});
      }
      for (const Row& r : rows) {
        char text[300] = "unchanged";
        EXPECT_EQ(db_property_text_in_list(test_list(), number, r.property, text, sizeof text), r.answered)
            << r.property;
        EXPECT_EQ(std::string(text), r.answered ? r.text : "") << r.property;
      }
    }
    EXPECT_EQ(db_stop("nolog", false, false), DBSTART_ROW_STARTED);
    EXPECT_EQ(db_stop(DB_BUILTIN_NAME, false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// The rest of the open's failure table: a log that is missing while nothing is outstanding
// (the last run closed cleanly) is made anew and the start goes on with every row; the
// start of a database that is not opening is refused with -29995 (row 439, the path).
TEST_F(DatabaseOpenTest, MissingLogAfterACleanCloseAndAStartOutOfItsOpeningState) {
  const std::string a = dir_.file("clean.db");
  const std::string log = dir_.file("clean.log");
  write_file(a);
  start_cache(64);
  uint32_t table = 0;
  Rows committed;
  in_life_task([&] {
    ASSERT_EQ(start(a, "clean", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("clean");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      current_conn() = &c;
      table = create_table(&c, "t");
      ASSERT_NE(table, 0u);
      for (int k = 0; k < 40; ++k) {
        ASSERT_TRUE(insert_row(&c, table, k, "kept"));
        committed[k] = "kept";
      }
      ASSERT_TRUE(txn_commit(&c.txn));
      current_conn() = nullptr;
    }
    leave(db);
    EXPECT_EQ(db_stop("clean", false, false), DBSTART_ROW_STARTED);
  });
  ASSERT_EQ(std::remove(log.c_str()), 0);
  in_life_task([&] {
    ASSERT_EQ(start(a, "clean", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("clean");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(rows_of(db, table), committed);
    // A running database is not in its opening state: a second start run is refused.
    EXPECT_EQ(db_start_run(db), DBOPEN_NOT_OPENING);
    EXPECT_EQ(err_current_number(), DBOPEN_ROW_FILE);
    EXPECT_NE(std::string(err_current_state()->args).find(a), std::string::npos) << err_current_state()->args;
    EXPECT_EQ(db->state.load(), uint32_t(DBSTATE_RUNNING));
    err_clear();
    leave(db);
    EXPECT_EQ(db_stop("clean", false, false), DBSTART_ROW_STARTED);
  });
  std::ifstream made(log);
  EXPECT_TRUE(made.good()) << "the log is made anew";
  stop_cache();
}

}  // namespace database_open_test

namespace database_open_test {

// A log that is missing after a run that did not end cleanly (commits after the last
// checkpoint live only in it) fails the start with -29982 as row 438 and changes nothing:
// with the log back, the start recovers every committed row.
TEST_F(DatabaseOpenTest, MissingLogWithWorkOutstandingFailsTheStart) {
  const std::string a = dir_.file("lost.db");
  const std::string log = dir_.file("lost.log");
  const std::string kept = dir_.file("lost.log.kept");
  write_file(a);
  start_cache(64);
  uint32_t table = 0;
  Rows committed;
  in_life_task([&] {
    ASSERT_EQ(start(a, "lost", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("lost");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      current_conn() = &c;
      table = create_table(&c, "t");
      ASSERT_NE(table, 0u);
      for (int k = 0; k < 25; ++k) {
        ASSERT_TRUE(insert_row(&c, table, k, "logged"));
        committed[k] = "logged";
      }
      ASSERT_TRUE(txn_commit(&c.txn));
      current_conn() = nullptr;
    }
    leave(db);
    kill_database("lost");
  });
  ASSERT_EQ(std::rename(log.c_str(), kept.c_str()), 0);
  in_life_task([&] {
    DatabaseStartEntry e = entry_for(a, "lost", false);
    EXPECT_EQ(db_start_database(&e, nullptr), DBSTART_ROW_FAILED);
    EXPECT_EQ(e.result, DBOPEN_NO_LOG_FILE);
    EXPECT_EQ(err_current_number(), DBOPEN_ROW_LOG);
    EXPECT_EQ(test_list()->count, -255);
    err_clear();
  });
  std::ifstream none(log);
  EXPECT_FALSE(none.good()) << "no log is made in its place";
  none.close();
  ASSERT_EQ(std::rename(kept.c_str(), log.c_str()), 0);
  in_life_task([&] {
    ASSERT_EQ(start(a, "lost", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("lost");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(rows_of(db, table), committed);
    leave(db);
    EXPECT_EQ(db_stop("lost", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

}  // namespace database_open_test
