// Adds, lookups, releases and removals of databases from 8 tasks at once: references are
// taken under the list lock, so no lookup hands out a database that a removal frees, and
// every use count is back to the creator's own at the end. Fiber and thread mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/database_list.h"
#include "common/scale_test_support.h"
#include "database_test_support.h"

namespace database_list_concurrent_test {

constexpr int kTasks = 8;
constexpr int kOwned = 3;

class DatabaseListConcurrent : public dbtest::CatalogServicesTest,
                               public ::testing::WithParamInterface<TaskMode> {};

TEST_P(DatabaseListConcurrent, AddFindReleaseRemoveFromEightTasks) {
  const int rounds = rowan_test::scaled(300, 40);
  run_in_package(GetParam(), [&] {
    DatabaseList list;
    ASSERT_TRUE(db_list_init(&list, DB_LIST_CAPACITY));
    Database* dbs[kTasks][kOwned] = {};
    std::atomic<int> duplicates{0};
    std::atomic<int> found{0};
    TaskGroup group(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      group.spawn([&, t] {
        for (int k = 0; k < kOwned; ++k) {
          // Task t's databases share their names with task (t + 1) % kTasks's, so adds
          // of equal names race and one of them meets 468.
          dbs[t][k] = dbtest::make_database(("db_" + std::to_string(t / 2) + "_" + std::to_string(k)).c_str());
        }
        uint32_t seed = 2654435761u * static_cast<uint32_t>(t + 1);
        auto next = [&] {
          seed = seed * 1103515245u + 12345u;
          return seed >> 8;
        };
        for (int r = 0; r < rounds; ++r) {
          Database* mine = dbs[t][r % kOwned];
          const int added = db_list_add(&list, mine, true);
          if (added == DB_LIST_DUPLICATE_NAME) duplicates.fetch_add(1, std::memory_order_relaxed);
          else EXPECT_EQ(added, DB_LIST_ADDED);
          // Lookups by name and by number of any task's databases.
          const std::string other = "db_" + std::to_string(next() % (kTasks / 2)) + "_" + std::to_string(next() % kOwned);
          if (Database* db = db_list_find_by_name(&list, other.c_str())) {
            EXPECT_STREQ(db->name, other.c_str());
            EXPECT_GE(db->use_count.load(), 2);
            found.fetch_add(1, std::memory_order_relaxed);
            sched_yield(0);
            db_release(db);
          }
          if (Database* db = db_list_get_locked(&list, next() % 32)) {
            EXPECT_FALSE(db->uninitialised());
            db_release(db);
          }
          db_list_next_number(&list, next() % 16);
          if (added == DB_LIST_ADDED) db_list_remove(&list, mine);
        }
      });
    }
    ASSERT_TRUE(group.wait("the eight list tasks"));
    EXPECT_EQ(list.count, -255);
    EXPECT_EQ(list.high_water, 0u);
    EXPECT_GT(found.load(), 0);
    for (auto& row : dbs) {
      for (Database* db : row) {
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->use_count.load(), 1) << db->name;
        EXPECT_EQ(db_release(db), 0);
      }
    }
    db_list_destroy(&list);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, DatabaseListConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace database_list_concurrent_test
