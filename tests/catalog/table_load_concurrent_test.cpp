// Concurrent loads of one table: one task builds the definition while the others wait on
// its load waiters and then share it; a failed build wakes the waiters, who look again
// and meet the error themselves (or build the table when the failure has passed). Fiber
// and thread mode.
#include <gtest/gtest.h>

#include "common/task_trace.h"
#include "../runtime/task_harness.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog_test_support.h"
#include "optimizer/column_stats.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/type_descriptor.h"

namespace table_load_concurrent_test {

namespace {

// Checks that tasks loading the same table at once share one definition, and that a failed build
// leaves nothing behind. The gated tests stop the first loader as it opens the column rows, wait
// until two more tasks stand in the definition's waiter list, then open the gate and compare
// results, reference counts and storage counters. A stress test runs without the gate and lets
// loaders race a task that unloads. Each successful load or look-up yields a reference, which the
// tests give back before they destroy the database.
constexpr uint32_t kTable = 70;

// Runs under both task modes through the parameter. The storage counters live in the fixture, so
// they can still be read after the database has been destroyed.
class TableLoadConcurrent : public FixtureCursorTest<::testing::TestWithParam<TaskMode>> {
 protected:

  // One table row and three column rows describe the table: column 1 is the key and column 3 is
  // nullable. The caller must destroy the database, which also drops the list's own reference to a
  // loaded definition.
  Database* open() {
    Database* db = test_catalog_db_create(DB_CAP_WIDE_IDS, 41);
    DbDictionary* d = db_dictionary(db);
    d->storage = &storage_;
    fill_tables_row(&cursors_.add(SYSTAB_TABLES), *d, TablesRowFields{});
    for (uint32_t n = 1; n <= 3; ++n) {
      ColumnsRowFields c;
      c.column_number = n;
      c.key = n == 1 ? 'Y' : 'N';
      c.nullable = n == 3 ? 'Y' : 'N';
      fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), *d, c);
    }
    return db;
  }

  // Starts the first loader and returns once it is inside its build (holding the
  // definition in the list, not loaded); *loading gets that definition with a reference.
  void start_first_loader(TaskGroup* group, Database* db, TableDef** result, uint32_t* status,
                          TableDef** loading) {
    // The hold must be set before the task is spawned; otherwise the load could run past the
    // column rows before the test looks at it.
    cursors_.hold_first_open(SYSTAB_COLUMNS);
    // Captured by value: the task outlives this call, so it needs its own copies of the pointers.
    // What they point to must live until the group has been waited for.
    group->spawn([=] { *result = cat_table_load(db, kTable, status); });
    yield_until([&] { return cursors_.gate_entered.load(); });
    *loading = cat_find_loaded_table(&db_dictionary(db)->tables, kTable);
    // A fatal assertion in a helper returns only from the helper, so the calling test goes on even
    // when no definition was found.
    ASSERT_NE(*loading, nullptr);
    EXPECT_FALSE((*loading)->has_flag(TDEF_LOADED));
  }

  // Counts the tasks queued on a definition. The waiters form a ring reached through its last
  // element, so the loop starts there and stops on coming round again: one waiter linked to itself
  // gives 1, an empty queue gives 0. The lock keeps the ring still during the walk.
  static int waiters_of(TableDef* t) {
    lock_acquire(&t->load_lock);
    int n = 0;
    if (Waiter* last = t->load_waiters.last) {
      Waiter* w = last;
      do {
        ++n;
        w = w->cond_link;
      } while (w != last);
    }
    lock_release(&t->load_lock);
    return n;
  }

  TestDictionaryStorage storage_;
};

TEST_P(TableLoadConcurrent, LoadersOfOneTableShareOneDefinition) {
  run_in_package(GetParam(), [&] {
    Database* db = open();
    TableDef* results[3] = {};
    uint32_t statuses[3] = {};
    TableDef* loading = nullptr;
    TaskGroup group(3);
    start_first_loader(&group, db, &results[0], &statuses[0], &loading);
    for (int i = 1; i < 3; ++i) {
      group.spawn([&, i] { results[i] = cat_table_load(db, kTable, &statuses[i]); });
    }
    // Both later tasks wait on the definition being built.
    yield_until([&] { return waiters_of(loading) == 2; });
    // Opening the gate only now makes the outcome certain: both later tasks are known to be
    // waiting, so neither can arrive after the build and simply find a finished table.
    cursors_.open_gate();
    group.wait();

    for (int i = 0; i < 3; ++i) {
      TASK_TRACE(i);
      EXPECT_EQ(statuses[i], uint32_t{ERR_SUCCESS});
      EXPECT_EQ(results[i], loading);
    }
    EXPECT_TRUE(loading->has_flag(TDEF_LOADED));
    EXPECT_EQ(loading->column_count, 3u);
    EXPECT_EQ(cursors_.opens[SYSTAB_COLUMNS].load(), 1);  // built once
    EXPECT_EQ(storage_.created.load(), 1);
    EXPECT_EQ(loading->refs.load(), 5);  // three loaders, the test's look-up and the list
    // Three loads returned the same pointer, so it is released three times, and once more for the
    // look-up. That takes the count from 5 to 1, the list's reference.
    for (TableDef* t : results) t->release();
    loading->release();
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
  EXPECT_EQ(cursors_.live_cursors.load(), 0);
}

TEST_P(TableLoadConcurrent, FailedLoadWakesTheWaitersWithTheError) {
  run_in_package(GetParam(), [&] {
    Database* db = open();
    // The failure count is far above the number of loaders, so a waiter that wakes and tries the
    // build itself fails in the same way.
    cursors_.fail_opens(SYSTAB_COLUMNS, 1000, ERR_FILE_OPEN_FAILED);
    TableDef* results[3] = {};
    uint32_t statuses[3] = {};
    TableDef* loading = nullptr;
    TaskGroup group(3);
    start_first_loader(&group, db, &results[0], &statuses[0], &loading);
    for (int i = 1; i < 3; ++i) {
      group.spawn([&, i] { results[i] = cat_table_load(db, kTable, &statuses[i]); });
    }
    yield_until([&] { return waiters_of(loading) == 2; });
    cursors_.open_gate();
    group.wait();

    for (int i = 0; i < 3; ++i) {
      TASK_TRACE(i);
      EXPECT_EQ(results[i], nullptr);
      EXPECT_EQ(statuses[i], uint32_t{ERR_FILE_OPEN_FAILED});
    }
    // Nothing half-built stays: not in the list, storage given back; the test's own
    // reference is the last one left on the abandoned definition.
    EXPECT_EQ(db_dictionary(db)->tables.head, nullptr);
    EXPECT_EQ(loading->refs.load(), 1);
    EXPECT_EQ(loading->load_state, TableLoadState::Abandoned);
    loading->release();
    EXPECT_EQ(storage_.live.load(), 0);
    EXPECT_EQ(storage_.attached_indexes.load(), 0);
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(cursors_.live_cursors.load(), 0);
}

TEST_P(TableLoadConcurrent, WaiterBuildsTheTableWhenTheFirstLoadFailed) {
  run_in_package(GetParam(), [&] {
    Database* db = open();
    // Only one open fails. The first loader uses it up, and the next attempt by a woken waiter
    // succeeds.
    cursors_.fail_opens(SYSTAB_COLUMNS, 1, ERR_FILE_OPEN_FAILED);
    TableDef* results[3] = {};
    uint32_t statuses[3] = {};
    TableDef* loading = nullptr;
    TaskGroup group(3);
    start_first_loader(&group, db, &results[0], &statuses[0], &loading);
    for (int i = 1; i < 3; ++i) {
      group.spawn([&, i] { results[i] = cat_table_load(db, kTable, &statuses[i]); });
    }
    yield_until([&] { return waiters_of(loading) == 2; });
    cursors_.open_gate();
    group.wait();

    EXPECT_EQ(results[0], nullptr);
    EXPECT_EQ(statuses[0], uint32_t{ERR_FILE_OPEN_FAILED});
    ASSERT_NE(results[1], nullptr);
    // The test still holds the abandoned definition here, so its memory cannot have been reused
    // and a different address proves a new build.
    EXPECT_NE(results[1], loading);
    EXPECT_EQ(results[1], results[2]);
    EXPECT_EQ(statuses[1], uint32_t{ERR_SUCCESS});
    EXPECT_EQ(statuses[2], uint32_t{ERR_SUCCESS});
    EXPECT_TRUE(results[1]->has_flag(TDEF_LOADED));
    // One open for the failed build and one for the repeat: the second waiter shared the new
    // definition instead of building a third.
    EXPECT_EQ(cursors_.opens[SYSTAB_COLUMNS].load(), 2);
    EXPECT_EQ(db_dictionary(db)->tables.head, results[1]);
    loading->release();
    results[1]->release();
    results[2]->release();
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TableLoadConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace

namespace {

// Many tasks load and release five tables while one task keeps unloading them: every load
// answers a complete definition, and when everything is released nothing is left.
class TableLoadStress : public TableLoadConcurrent {};

// Six loaders make 150 rounds each over five tables, while a seventh task unloads whatever it
// finds loaded. No gate fixes the order, so the checks hold for any interleaving.
TEST_P(TableLoadStress, LoadReleaseAndUnloadChurn) {
  constexpr int kTables = 5;
  constexpr int kLoaders = 6;
  constexpr int kRounds = 150;
  run_in_package(GetParam(), [&] {
    Database* db = test_catalog_db_create(DB_CAP_WIDE_IDS, 41);
    DbDictionary* d = db_dictionary(db);
    d->storage = &storage_;
    for (int i = 0; i < kTables; ++i) {
      TablesRowFields t;
      t.table_id = 100 + i;
      fill_tables_row(&cursors_.add(SYSTAB_TABLES), *d, t);
      for (uint32_t n = 1; n <= 2; ++n) {
        ColumnsRowFields c;
        c.table_id = 100 + i;
        c.column_number = n;
        c.key = n == 1 ? 'Y' : 'N';
        fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), *d, c);
      }
    }
    std::atomic<int> bad{0};
    std::atomic<int> loaders_done{0};
    TaskGroup group(kLoaders + 1);
    for (int l = 0; l < kLoaders; ++l) {
      group.spawn([&, l] {
        for (int r = 0; r < kRounds; ++r) {
          // The step of 7 modulo 5 moves each loader two tables on per round: loader 0 asks for
          // 100, 102, 104, 101, 103 and then starts again. The loader number shifts the start, so
          // neighbours ask for different tables in the same round.
          uint32_t id = 100 + static_cast<uint32_t>((r * 7 + l) % kTables);
          uint32_t status = 0;
          TableDef* t = cat_table_load(db, id, &status);
          if (t == nullptr || !t->has_flag(TDEF_LOADED) || t->id() != id || t->column_count != 2 ||
              cat_table_primary_index(t) == nullptr) {
            bad.fetch_add(1);
          }
          if (t != nullptr) t->release();
          if (r % 16 == 0) thr_yield();
        }
        loaders_done.fetch_add(1);
      });
    }
    group.spawn([&] {
      while (loaders_done.load() < kLoaders) {
        for (uint32_t id = 100; id < 100 + kTables; ++id) {
          if (TableDef* t = cat_find_loaded_table(&d->tables, id)) {
            // A definition still being built is left alone. The look-up has taken a reference
            // either way, so the release below is outside this condition.
            if (t->has_flag(TDEF_LOADED)) cat_table_unload(t);
            t->release();
          }
        }
        thr_yield();
      }
    });
    group.wait();
    EXPECT_EQ(bad.load(), 0);
    int listed = 0;
    for (TableDef* t = d->tables.head; t != nullptr; t = t->next) ++listed;
    // Tables loaded after the last unloading pass may remain listed, so the expected number is not
    // fixed. Each listed definition accounts for one live storage; a higher count would mean that
    // an unloaded one was leaked.
    EXPECT_EQ(storage_.live.load(), listed);
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
  EXPECT_EQ(cursors_.live_cursors.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TableLoadStress, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace

}  // namespace table_load_concurrent_test
