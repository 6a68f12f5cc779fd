// The provider's row-lock table of a database opened through db_storage_open: made at the
// open, reached through the provider's row-lock slots, fed by the lock manager, and gone at
// the close. A second connection waits for a row the first one's transaction still holds.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "catalog/database_object.h"
#include "../cache/cache_test_services.h"
#include "../cache/db_page_ops.h"
#include "../runtime/task_harness.h"
#include "access/lock_connection_test_support.h"
#include "access/paged_hash_table.h"
#include "catalog/database_storage.h"
#include "ckpt_test_support.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"
#include "txn/provider_row_lock_service.h"

namespace provider_row_lock_slots_test {

using namespace ckpt_test;

struct Listed {
  uint32_t page, slot, mode, owner;
  bool operator==(const Listed&) const = default;
};

int list_entry(uint8_t, void* user, uint32_t page, uint32_t slot, uint32_t mode, uint32_t owner) {
  static_cast<std::vector<Listed>*>(user)->push_back(Listed{page, slot, mode, owner});
  return 1;
}

class ProviderRowLockSlots : public CkptDbTest {
 protected:
  void SetUp() override {
    CkptDbTest::SetUp();
    saved_ = conn_services_installed() ? conn_services() : nullptr;
    lk_set_database_services(&lock_db_);
    conn_set_services(&connections_);
    ASSERT_EQ(lk_tables_create(db(), false), ERR_SUCCESS);
    for (int i = 0; i < 2; ++i) conns_.push_back(std::make_unique<Connection>(uint16_t(i + 1), db()));
  }
  void TearDown() override {
    stop_cache();
    for (auto& c : conns_) conn_release_lock_holder(c.get());
    conns_.clear();
    lk_tables_free(db());
    lk_set_database_services(nullptr);
    conn_set_services(saved_);
    CkptDbTest::TearDown();
  }
  DatabaseStorageConfig config(uint32_t start_flags = 0) {
    DatabaseStorageConfig c;
    c.number = store_test::DB;
    c.file = path_.c_str();
    c.lock_database = db();
    c.start_flags = start_flags;
    return c;
  }
  // The close, with the connections' freed temporary pages given back first.
  void close(DatabaseStorage* storage) {
    storage->provider->ops->dbf_temp_stack_release(&storage->files, test_temp_page_stack());
    thr_current_task()->connection = nullptr;
    thr_current_task()->exclusive_nesting = 1;
    db_storage_close(storage, nullptr);
    thr_current_task()->exclusive_nesting = 0;
  }
  std::vector<Listed> listed(const ProviderOps* ops) {
    std::vector<Listed> out;
    ops->plk_visit(store_test::DB, list_entry, &out);
    return out;
  }
  Database* db() { return reinterpret_cast<Database*>(stand_in_); }
  Connection* conn(int i) { return conns_[size_t(i)].get(); }

  alignas(Database) unsigned char stand_in_[sizeof(Database)] = {};
  ConnectionServices* saved_ = nullptr;
  lock_test::LockingConnections connections_;
  lock_test::OneLockDatabase lock_db_;
  std::vector<std::unique_ptr<Connection>> conns_;
};

// The slots reach the table the open made: a lock taken through them is held, listed and
// refused to the other connection; a lock the lock manager takes is recorded there too; the
// end of the transaction empties the table; the close frees it.
TEST_F(ProviderRowLockSlots, TheOpenMakesTheTableAndTheSlotsReachIt) {
  write_new_file(0);
  start_cache(256);
  cache_test::in_task([&] {
    DatabaseStorage storage;
    ASSERT_EQ(db_storage_open(&storage, config()), 0);
    ProviderRowLockTable* table = txn_plk_table(store_test::DB);
    ASSERT_NE(table, nullptr);
    const ProviderOps* ops = storage.provider->ops;
    const uint64_t key = prov_row_key(100, 3);
    // Another row of the same hash: told apart by its slot.
    ASSERT_EQ(plk_hash(100, 3), plk_hash(100 ^ (1u << 20), 2));
    lock_test::serve(conn(0));
    uint32_t holder = 99;
    EXPECT_EQ(ops->plk_change(conn(0), key, LK_MODE_EXCLUSIVE, LK_MODE_EXCLUSIVE, &holder), LK_MODE_NONE);
    EXPECT_EQ(ops->plk_held_mode(conn(0), key), LK_MODE_EXCLUSIVE);
    EXPECT_EQ(ops->plk_held_mode(conn(1), key), LK_MODE_NONE);
    EXPECT_EQ(ops->plk_held_mode(conn(0), prov_row_key(100 ^ (1u << 20), 2)), LK_MODE_NONE);
    EXPECT_EQ(ops->plk_change(conn(1), key, LK_MODE_SHARED, LK_MODE_SHARED, &holder), LK_PROVIDER_CONFLICT);
    EXPECT_EQ(holder, 1u);
    // The lock manager reports its row locks to the same table (the RowLock goes at once, as
    // the access methods' do; the table keeps the row).
    RowLock lock;
    ASSERT_EQ(lk_row_attach_acquire(&lock, RowKey{200, 7}, LK_MODE_SHARED, nullptr), ERR_SUCCESS);
    lk_row_release(&lock, lock.mode);
    EXPECT_EQ(ops->plk_held_mode(conn(0), prov_row_key(200, 7)), LK_MODE_SHARED);
    std::vector<Listed> all = listed(ops);
    std::sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) { return a.page < b.page; });
    EXPECT_EQ(all, (std::vector<Listed>{{100, 3, LK_MODE_EXCLUSIVE, 1}, {200, 7, LK_MODE_SHARED, 1}}));
    EXPECT_EQ(ops->plk_watch(conn(1)), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(ops->plk_watcher(store_test::DB), conn(1));
    EXPECT_EQ(ops->plk_watch(conn(0)), PLK_STATUS_WATCHED);
    ops->plk_unwatch(conn(1));
    EXPECT_EQ(ops->plk_watcher(store_test::DB), nullptr);
    // The exclusive entry carries the stamp its lock took.
    EXPECT_EQ(ops->plk_last_change(store_test::DB, key, 0), table->locks->change_stamp.load());
    // The end of the transaction: nothing of the connection stays (no watcher, no stamps).
    lk_release_at_end();
    EXPECT_EQ(plk_entry_count(table), 0u);
    EXPECT_EQ(conn(0)->lock_holder.provider_entries, 0);
    EXPECT_EQ(ops->plk_held_mode(conn(0), key), LK_MODE_NONE);
    EXPECT_EQ(pht_check(table->table), uint32_t(ERR_SUCCESS));
    close(&storage);
    EXPECT_EQ(txn_plk_table(store_test::DB), nullptr);
    // Without the table the slots record nothing and answer "not held".
    EXPECT_EQ(ops->plk_held_mode(conn(0), key), LK_MODE_NONE);
    EXPECT_TRUE(listed(ops).empty());
  });
}

// Start flag 0x10: no table is made; the lock manager works without one.
TEST_F(ProviderRowLockSlots, StartFlagLeavesTheTableOut) {
  write_new_file(0);
  start_cache(256);
  cache_test::in_task([&] {
    DatabaseStorage storage;
    ASSERT_EQ(db_storage_open(&storage, config(PLK_START_NO_TABLE)), 0);
    EXPECT_EQ(txn_plk_table(store_test::DB), nullptr);
    lock_test::serve(conn(0));
    RowLock lock;
    ASSERT_EQ(lk_row_attach_acquire(&lock, RowKey{200, 7}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
    EXPECT_EQ(storage.provider->ops->plk_held_mode(conn(0), prov_row_key(200, 7)), LK_MODE_NONE);
    lk_row_release(&lock, lock.mode);
    lk_release_at_end();
    close(&storage);
  });
}

// The first connection takes a row and lets its RowLock go; the second waits for the row
// until the first one's transaction ends (fiber and thread mode).
class ProviderRowLockSlotsConcurrent : public ProviderRowLockSlots,
                                       public ::testing::WithParamInterface<TaskMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, ProviderRowLockSlotsConcurrent,
                         ::testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

TEST_P(ProviderRowLockSlotsConcurrent, ASecondConnectionWaitsForTheFirstTransactionEnd) {
  write_new_file(0);
  start_cache(256);
  DatabaseStorage storage;
  cache_test::in_task([&] { ASSERT_EQ(db_storage_open(&storage, config()), 0); });
  ASSERT_TRUE(storage.open);
  const ProviderOps* ops = storage.provider->ops;
  const uint64_t key = prov_row_key(700, 4);
  std::atomic<int> step{0};
  std::atomic<uint32_t> second_status{0};
  cache_test::run_with_cache_io(GetParam(), [&] {
    TaskGroup group(2);
    group.spawn([&] {
      lock_test::serve(conn(0));
      RowLock lock;
      EXPECT_EQ(lk_row_attach_acquire(&lock, RowKey{700, 4}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
      lk_row_release(&lock, lock.mode);
      EXPECT_EQ(ops->plk_held_mode(conn(0), key), LK_MODE_EXCLUSIVE);
      step = 1;
      wait_for("the second connection's lock wait", [&] { return lock_test::blocked(conn(1)); });
      EXPECT_EQ(second_status.load(), 0u);
      lk_release_at_end();
    });
    group.spawn([&] {
      lock_test::serve(conn(1));
      wait_for("the first connection's row", [&] { return step.load() >= 1; });
      RowLock lock;
      const uint32_t st = lk_row_attach_acquire(&lock, RowKey{700, 4}, LK_MODE_SHARED, nullptr);
      second_status = st;
      EXPECT_EQ(st, uint32_t(ERR_SUCCESS));
      EXPECT_EQ(ops->plk_held_mode(conn(0), key), LK_MODE_NONE);
      EXPECT_EQ(ops->plk_held_mode(conn(1), key), LK_MODE_SHARED);
      lk_row_release(&lock, lock.mode);
      lk_release_at_end();
    });
    group.wait();
  });
  cache_test::in_task([&] {
    EXPECT_EQ(plk_entry_count(txn_plk_table(store_test::DB)), 0u);
    close(&storage);
  });
}

}  // namespace provider_row_lock_slots_test
