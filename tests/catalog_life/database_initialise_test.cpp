// The storage steps of a database's initialisation on real files: the attach (main header
// decoded, a cache number of the object's own, the provider set), the page-cache registration
// and the page counts are made by Database::initialise, used by the open, kept over the close
// while the object lives and undone, the last first, when it goes. Every start that fails
// (at the attach, after it, inside the open) leaves nothing attached or registered.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "cache/database_file.h"
#include "cache/dbfile_result.h"
#include "cache/page_cache.h"
#include "cache/storage_provider.h"
#include "database_life_test_support.h"
#include "platform/file_faults.h"

namespace database_initialise_test {

using namespace life_test;

class DatabaseInitialiseTest : public DatabaseLifeTest {
 protected:
  void TearDown() override {
    test_file_faults_reset();
    DatabaseLifeTest::TearDown();
  }
};

// No cache number is registered, counted or claimed by a database.
void expect_nothing_registered(const std::string& what) {
  for (uint32_t n = 0; n < DB_STORAGE_CLAIM_LIMIT; ++n) {
    EXPECT_EQ(dbf_set_of(static_cast<uint8_t>(n)), nullptr) << what << ": cache number " << n;
    EXPECT_EQ(page_cache()->table_page_counts(static_cast<uint8_t>(n)), nullptr) << what << ": cache number " << n;
  }
  const int lowest = dbf_claim_number(DB_STORAGE_CLAIM_LIMIT);
  EXPECT_EQ(lowest, 0) << what << ": a cache number is still claimed";
  if (lowest >= 0) dbf_release_number(static_cast<uint8_t>(lowest));
}

// The registration of a live database with a file: its own file set, counts and provider
// under its cache number.
void expect_registered(Database* db, const std::string& what) {
  ASSERT_NE(db->storage, nullptr) << what;
  const int n = db->cache_number();
  ASSERT_GE(n, 0) << what;
  EXPECT_EQ(db->storage->files.database, n) << what;
  EXPECT_EQ(dbf_set_of(static_cast<uint8_t>(n)), &db->storage->files) << what;
  EXPECT_NE(db->page_counts, nullptr) << what;
  EXPECT_EQ(page_cache()->table_page_counts(static_cast<uint8_t>(n)), db->page_counts) << what;
  EXPECT_EQ(prov_of_database(static_cast<uint8_t>(n)), db->storage->provider) << what;
}

// Leaves the database the initialisation made current (and its section) on this task.
void leave_initialised(Database* db) {
  TaskContext* task = thr_current_task();
  while (task->exclusive_nesting != 0) sched_leave_engine(task);
  if (task->database == db) sched_clear_database(task);
}

TEST_F(DatabaseInitialiseTest, OpenCloseAndReopenUseTheStorageTheInitialisationRegistered) {
  const std::string a = dir_.file("first.db");
  const std::string b = dir_.file("second.db");
  write_file(a);
  write_file(b);
  start_cache(128);
  uint32_t table = 0;
  in_life_task([&] {
    // Initialised without an open: registered from step 10 on, all of it undone at the end.
    {
      DatabaseStartArgs args;
      args.file_path = a.c_str();
      args.name = "bare";
      args.header.page_size = 4096;
      args.page_shift = 12;
      Database* bare = db_create_started(args);
      ASSERT_NE(bare, nullptr);
      EXPECT_EQ(bare->storage_result, 0);
      expect_registered(bare, "initialised, not opened");
      EXPECT_EQ(db_storage_of(bare), nullptr);
      leave_initialised(bare);
      db_release(bare);
      expect_nothing_registered("initialised and destroyed");
    }
    ASSERT_EQ(start(a, "first", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* first = enter("first");
    ASSERT_NE(first, nullptr);
    expect_registered(first, "first started");
    // The open went on over the storage the initialisation attached: one storage.
    EXPECT_EQ(db_storage_of(first), first->storage);
    const int first_number = first->cache_number();
    {
      LifeConn c(1, first);
      table = create_table(&c, "kept");
      ASSERT_NE(table, 0u);
      ASSERT_TRUE(insert_row(&c, table, 1, "one"));
      ASSERT_TRUE(txn_commit(&c.txn));
      current_conn() = nullptr;
    }
    // Stopped while a reference remains: closed, still registered (files closed), and its
    // cache number is not given to the next database.
    db_add_ref(first);
    leave(first);
    EXPECT_EQ(db_stop("first", false, false), DBSTART_ROW_STARTED);
    EXPECT_EQ(db_storage_of(first), nullptr);
    expect_registered(first, "first closed, still referenced");
    ASSERT_EQ(start(b, "second", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* second = enter("second");
    ASSERT_NE(second, nullptr);
    expect_registered(second, "second started");
    EXPECT_NE(second->cache_number(), first_number);
    leave(second);
    // The last reference: page counts, registration and attach go.
    db_release(first);
    EXPECT_EQ(dbf_set_of(static_cast<uint8_t>(first_number)), nullptr);
    EXPECT_EQ(page_cache()->table_page_counts(static_cast<uint8_t>(first_number)), nullptr);
    EXPECT_EQ(db_stop("second", false, false), DBSTART_ROW_STARTED);
    expect_nothing_registered("both stopped");
    // Reopened: registered again, the committed row read back through it.
    ASSERT_EQ(start(a, "first", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* again = enter("first");
    ASSERT_NE(again, nullptr);
    expect_registered(again, "first reopened");
    EXPECT_EQ(rows_of(again, table), (Rows{{1, "one"}}));
    leave(again);
    EXPECT_EQ(db_stop("first", false, false), DBSTART_ROW_STARTED);
    expect_nothing_registered("reopened and stopped");
  });
  stop_cache();
}

TEST_F(DatabaseInitialiseTest, AFailedStartLeavesNothingAttachedOrRegistered) {
  const std::string good = dir_.file("good.db");
  write_file(good);
  start_cache(64);
  in_life_task([&] {
    ASSERT_EQ(start(good, "good", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    EXPECT_EQ(db_stop("good", false, false), DBSTART_ROW_STARTED);
  });
  const std::string plain = dir_.file("plain.db");
  write_file(plain);  // no stored catalog: its open refuses it
  std::vector<uint8_t> held;
  struct Case {
    const char* what;
    const std::string* path;
    const char* log_name;
    std::function<void()> arrange;
    uint32_t row;
    int32_t result;
  };
  const Case cases[] = {
      // Step 5: the attach's header read fails (the start read the header once before).
      {"the attach's header read fails", &good, nullptr, [] { test_file_fail_op(FileFaultOp::READ, EIO, 1); },
       DBSTART_ROW_FAILED, DBFILE_NOT_DATABASE},
      // Step 5: every cache number is taken.
      {"no cache number is left", &good, nullptr,
       [&] {
         for (int n; (n = dbf_claim_number(DB_STORAGE_CLAIM_LIMIT)) >= 0;) held.push_back(static_cast<uint8_t>(n));
       },
       DBSTART_ROW_CANNOT_OPEN, DBFILE_OPEN_FAILED},
      // The open, after the files opened: the log cannot be made.
      {"the log cannot be opened", &good, "missing-directory/x.log", [] {}, DBSTART_ROW_FAILED, 0},
      // The open, after the log: the file holds no stored catalog.
      {"the stored catalog is refused", &plain, nullptr, [] {}, DBSTART_ROW_FAILED, DBFILE_NOT_DATABASE},
  };
  for (const Case& c : cases) {
    in_life_task([&] {
      DatabaseStartEntry e = entry_for(*c.path, "failing", false);
      const std::string log = c.log_name != nullptr ? dir_.file(c.log_name) : std::string();
      if (c.log_name != nullptr) e.log_name = log.c_str();
      c.arrange();
      EXPECT_EQ(db_start_database(&e, nullptr), c.row) << c.what << ": " << err_current_state()->args;
      if (c.result != 0) {
        EXPECT_EQ(e.result, c.result) << c.what;
      }
      test_file_faults_reset();
      for (uint8_t n : held) dbf_release_number(n);
      held.clear();
      err_clear();
      EXPECT_EQ(test_list()->count, -255) << c.what;
      expect_nothing_registered(c.what);
      // The server goes on: the good file starts and stops.
      ASSERT_EQ(start(good, "good", false), DBSTART_ROW_STARTED) << c.what << ": " << err_current_state()->args;
      EXPECT_EQ(db_stop("good", false, false), DBSTART_ROW_STARTED) << c.what;
      expect_nothing_registered(std::string(c.what) + ", then a good start");
    });
  }
  stop_cache();
}

}  // namespace database_initialise_test
