// Concurrent lookups of one uncached table name: the first task fills the name's cache
// entry from the catalog while the others wait on the entry and then use what it found;
// the catalog is read once. Fiber and thread mode.
#include <gtest/gtest.h>

#include "../runtime/task_harness.h"
#include "catalog/database_dictionary.h"
#include "catalog/table_lookup.h"
#include "catalog_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/names.h"
#include "catalog/database.h"

namespace name_cache_concurrent_test {

namespace {

class NameCacheConcurrent : public FixtureCursorTest<::testing::TestWithParam<TaskMode>> {
 protected:
  Database* open() {
    Database* db = test_catalog_db_create(DB_CAP_WIDE_IDS, 41);
    DbDictionary* d = db_dictionary(db);
    d->storage = &storage_;
    d->name_cache = namecache_create(db);
    d->runtime_flags.fetch_or(DB_RUN_CATALOG_READABLE);
    fill_tables_row(&cursors_.add(SYSTAB_TABLES), *d, TablesRowFields{});
    ColumnsRowFields c;
    c.key = 'Y';
    fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), *d, c);
    return db;
  }

  static int waiters_of(NameCacheBucket* b) {
    QueueLockGuard g(&b->lock);
    int n = 0;
    for (NameCacheEntry* e = b->head; e != nullptr; e = e->next) {
      if (Waiter* last = e->waiters.last) {
        Waiter* w = last;
        do {
          ++n;
          w = w->cond_link;
        } while (w != last);
      }
    }
    return n;
  }

  TestDictionaryStorage storage_;
};

TEST_P(NameCacheConcurrent, LookupsOfOneNewNameReadTheCatalogOnce) {
  run_in_package(GetParam(), [&] {
    Database* db = open();
    DbDictionary* d = db_dictionary(db);
    InternedName* name = name_table_intern(db_name_table(db), "orders", 6);
    NameCacheBucket* bucket = namecache_bucket(d->name_cache, name);
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    TableDef* results[3] = {};
    uint32_t statuses[3] = {};
    cursors_.hold_first_open(SYSTAB_TABLES);
    TaskGroup group(3);
    group.spawn([&] { results[0] = cat_find_table_by_name(owners, "orders", &statuses[0]); });
    yield_until([&] { return cursors_.gate_entered.load(); });
    // The others ask in other spellings of the name: one entry serves them all.
    group.spawn([&] { results[1] = cat_find_table_by_name(owners, "ORDERS", &statuses[1]); });
    group.spawn([&] { results[2] = cat_find_table_by_name(owners, "Orders", &statuses[2]); });
    yield_until([&] { return waiters_of(bucket) == 2; });
    cursors_.open_gate();
    group.wait();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(statuses[i], uint32_t{ERR_SUCCESS}) << i;
      ASSERT_NE(results[i], nullptr) << i;
      EXPECT_EQ(results[i]->id(), 70u) << i;
      EXPECT_EQ(results[i], results[0]) << i;
    }
    EXPECT_EQ(d->name_cache->fills.load(), 1u);
    for (TableDef* t : results) t->release();
    name_release(name);
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
  EXPECT_EQ(cursors_.live_cursors.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, NameCacheConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace

}  // namespace name_cache_concurrent_test
