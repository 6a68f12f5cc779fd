// The lock manager with a provider that keeps a row-lock table of its own (a double that
// records one mode per connection and key): every row-lock change reaches it, a conflict
// it reports makes the requester wait for the holder it names until that holder's
// transaction ends, a full table refuses the lock with 350, and releases tell it only what
// it must hear.
#include <map>
#include <mutex>
#include <tuple>

#include "lock_test_support.h"

namespace {

using locktest::LockWorld;
using locktest::serve;

class RecordingProvider final : public RowLockProvider {
 public:
  LockMode change(Connection* connection, uint32_t page, uint8_t slot, LockMode requested, LockMode change,
                  uint32_t* holder) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++calls;
    last_change = change;
    const auto key = std::make_pair(page, slot);
    for (const auto& [entry, mode] : entries_) {
      if (std::get<0>(entry) == key && std::get<1>(entry) != connection->number &&
          lk_modes_conflict(mode, requested)) {
        *holder = std::get<1>(entry);
        return LK_PROVIDER_CONFLICT;
      }
    }
    const auto own = std::make_tuple(key, connection->number);
    auto it = entries_.find(own);
    const LockMode before = it != entries_.end() ? it->second : LK_MODE_NONE;
    if ((change & LK_PROVIDER_RELEASE) != 0) {
      if (it != entries_.end()) {
        entries_.erase(it);
        --connection->lock_holder.provider_entries;
      }
    } else if ((change & LK_PROVIDER_KEEP) != 0) {
      if (it != entries_.end()) it->second = change & 0xffff;
    } else if (it != entries_.end()) {
      it->second = lk_mode_combine(it->second, change);
    } else {
      if (full) {
        *holder = 0;
        return LK_PROVIDER_CONFLICT;
      }
      entries_[own] = change;
      ++connection->lock_holder.provider_entries;
    }
    return before;
  }
  void release_all(Connection* connection) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++release_alls;
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = std::get<1>(it->first) == connection->number ? entries_.erase(it) : std::next(it);
    }
    connection->lock_holder.provider_entries = 0;
    connection->lock_holder.provider_release_needed = 0;
  }
  size_t entries() {
    std::lock_guard<std::mutex> g(mutex_);
    return entries_.size();
  }

  int calls = 0;         // guarded by mutex_
  int release_alls = 0;  // guarded by mutex_
  LockMode last_change = 0;
  bool full = false;

 private:
  std::mutex mutex_;
  std::map<std::tuple<std::pair<uint32_t, uint8_t>, uint16_t>, LockMode> entries_;
};

class LockProviderConcurrent : public ::testing::TestWithParam<TaskMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, LockProviderConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

// The access methods let go of their RowLock, but the row stays locked in the provider's
// table until the transaction ends: a second connection waits for that end.
TEST_P(LockProviderConcurrent, ARowKeptByTheProviderIsWaitedForUntilItsTransactionEnds) {
  run_in_package(GetParam(), [] {
    LockWorld w(2);
    RecordingProvider provider;
    lk_set_row_lock_provider(&w.db, &provider);
    std::atomic<int> step{0};
    std::atomic<uint32_t> second{0};
    TaskGroup g(2);
    g.spawn([&] {
      serve(w.conn(0));
      RowLock row;
      EXPECT_EQ(lk_row_attach_acquire(&row, RowKey{500, 9}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
      // Released in its own mode: the provider keeps the entry (it is not told).
      const int calls = provider.calls;
      lk_row_release(&row, row.mode);
      EXPECT_EQ(provider.calls, calls);
      EXPECT_EQ(provider.entries(), 1u);
      step = 1;
      yield_until([&] { return w.blocked(1); });
      lk_release_at_end();  // the provider's release-all wakes the waiter
      EXPECT_EQ(provider.release_alls, 1);
    });
    g.spawn([&] {
      serve(w.conn(1));
      yield_until([&] { return step.load() >= 1; });
      RowLock row;
      LockMode answer = 0;
      second = lk_row_attach_acquire(&row, RowKey{500, 9}, LK_MODE_SHARED, &answer);
      EXPECT_EQ(row.mode, LK_MODE_SHARED);
      // Released to none: the provider hears of it.
      lk_row_release(&row, LK_MODE_NONE);
      EXPECT_EQ(provider.last_change, LK_MODE_NONE | LK_PROVIDER_RELEASE);
      lk_release_at_end();
    });
    g.wait();
    EXPECT_EQ(second.load(), ERR_SUCCESS);
    EXPECT_EQ(provider.entries(), 0u);
    lk_set_row_lock_provider(&w.db, nullptr);
  });
}

TEST_P(LockProviderConcurrent, AFullProviderTableRefusesWith350AndLocalLocksAreNotReported) {
  run_in_package(GetParam(), [] {
    LockWorld w(1);
    RecordingProvider provider;
    lk_set_row_lock_provider(&w.db, &provider);
    TaskGroup g(1);
    g.spawn([&] {
      serve(w.conn(0));
      provider.full = true;
      RowLock row;
      EXPECT_EQ(lk_row_attach_acquire(&row, RowKey{600, 1}, LK_MODE_SHARED, nullptr), ERR_LOCK_NOT_AVAILABLE);
      EXPECT_EQ(row.mode, LK_MODE_NONE);
      provider.full = false;
      EXPECT_EQ(lk_row_acquire(&row, LK_MODE_EXCLUSIVE | LK_LOCAL_ONLY, nullptr), ERR_SUCCESS);
      const int calls = provider.calls;
      lk_row_release(&row, LK_MODE_NONE);  // a local-only lock's release is not reported
      EXPECT_EQ(provider.calls, calls);
      // Keeping a lower mode is reported as such.
      EXPECT_EQ(lk_row_attach_acquire(&row, RowKey{600, 2}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
      lk_row_release(&row, LK_MODE_SHARED);
      EXPECT_EQ(provider.last_change, LK_MODE_SHARED | LK_PROVIDER_KEEP);
      lk_row_forget(RowKey{600, 2});
      EXPECT_EQ(provider.last_change, LK_MODE_NONE | LK_PROVIDER_RELEASE);
      lk_release_at_end();
    });
    g.wait();
    EXPECT_EQ(provider.entries(), 0u);
    lk_set_row_lock_provider(&w.db, nullptr);
  });
}

}  // namespace
