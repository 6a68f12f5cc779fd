// The index range locks of a table between two connections, each served by its own task:
// the tried lock (kind A) is shared by holders of the same kind and refused against the
// other kind; the waiting lock (kind B) waits for a kind-A holder of the same index until
// its transaction ends, and the key of "no index" (8447) is another key.
// Kept with the lock tests: their database record and connections are the txn folder's test
// doubles, which the catalog folder's own database double would clash with.
#include <gtest/gtest.h>

#include <atomic>

#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "lock_test_support.h"

namespace index_range_lock_test {

namespace {

using locktest::LockWorld;
using locktest::serve;

class IndexRangeLockConcurrent : public ::testing::TestWithParam<TaskMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, IndexRangeLockConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

TEST_P(IndexRangeLockConcurrent, WaitingLockerWaitsForTheTriedLockUntilItsHolderEnds) {
  ConnectionServices* connections = conn_services();
  LockDatabaseServices* databases = lk_database_services();
  run_in_package(GetParam(), [] {
    LockWorld w(2);
    auto* t = new TableDef();
    t->table_id.store(300);
    auto* index = new IndexDef();
    index->index_id = 5;
    std::atomic<int> step{0};
    std::atomic<uint32_t> waited{0};
    std::atomic<bool> granted{false};
    TaskGroup g(2);
    g.spawn([&] {
      serve(w.conn(0));
      EXPECT_EQ(cat_lock_index_range(t, index), 1);
      step = 1;
      // The second connection shares kind A, then waits for kind B behind this holder.
      yield_until([&] { return w.blocked(1); });
      EXPECT_FALSE(granted.load());
      lk_release_at_end();
      yield_until([&] { return step.load() >= 2; });
      // Now the other holds kind B on the index: kind A is refused without waiting; the
      // table's key without an index is another key.
      EXPECT_EQ(cat_lock_index_range(t, index), 0);
      EXPECT_EQ(cat_lock_index_range(t, nullptr), 1);
      lk_release_at_end();
      step = 3;
    });
    g.spawn([&] {
      serve(w.conn(1));
      yield_until([&] { return step.load() >= 1; });
      EXPECT_EQ(cat_lock_index_range(t, index), 1) << "kind A is shared";
      waited = cat_lock_index_range_wait(t, index);
      granted = true;
      step = 2;
      yield_until([&] { return step.load() >= 3; });
      lk_release_at_end();
    });
    g.wait();
    EXPECT_EQ(waited.load(), uint32_t{ERR_SUCCESS});
    delete index;
    t->release();
  });
  conn_set_services(connections);
  lk_set_database_services(databases);
}

}  // namespace

}  // namespace index_range_lock_test
