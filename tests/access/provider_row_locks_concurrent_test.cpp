// Connections locking rows at once through the real lock manager with the provider's
// row-lock table installed. Each connection lets its RowLocks go right after it acquired
// them (as the access methods do), so only the provider's table keeps the rows locked until
// the transaction ends: an exclusive holder never meets another holder of its row, waiters
// are woken by the holder's end, and the table is empty with every count at 0 afterwards.
// Fiber and thread mode.
#include <array>
#include <atomic>
#include <map>
#include <random>

#include "../common/scale_test_support.h"
#include "../runtime/task_harness.h"
#include "runtime/task.h"
#include "access/paged_hash_table.h"
#include "provider_row_locks_test_support.h"

namespace provider_row_locks_concurrent_test {

using store_test::in_task;

constexpr int CONNECTIONS = 4;
constexpr uint32_t KEYS = 48;

class ProviderRowLocksConcurrent : public plk_test::ProviderRowLocksFixture,
                                   public ::testing::WithParamInterface<TaskMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, ProviderRowLocksConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

TEST_P(ProviderRowLocksConcurrent, ExclusiveRowsStayExclusiveUntilTheTransactionEnds) {
  make_connections(CONNECTIONS);
  start_cache(512);
  in_task([&] { open_with_table(); });
  const uint32_t rounds = uint32_t(rowan_test::scaled(400, 80));
  // Per key: the connection holding it exclusively (0 none) and the number of shared holders.
  std::array<std::atomic<uint32_t>, KEYS> exclusive{};
  std::array<std::atomic<int>, KEYS> shared{};
  std::atomic<uint32_t> violations{0}, deadlocks{0}, committed{0}, other_failures{0};
  cache_test::run_with_cache_io(GetParam(), [&] {
    TaskGroup group(CONNECTIONS);
    for (int c = 0; c < CONNECTIONS; ++c) {
      group.spawn([&, c] {
        serve_connection(c);
        const uint32_t me = uint32_t(c + 1);
        std::mt19937 rng(77 + uint32_t(c));
        for (uint32_t r = 0; r < rounds; ++r) {
          struct Held {
            bool shared = false;     // counted in shared[k]
            bool exclusive = false;  // named in exclusive[k]
          };
          std::map<uint32_t, Held> held;
          uint32_t st = ERR_SUCCESS;
          const uint32_t locks = 1 + rng() % 4;
          for (uint32_t n = 0; n < locks && st == ERR_SUCCESS; ++n) {
            const uint32_t k = rng() % KEYS;
            const LockMode mode = rng() % 3 == 0 ? LK_MODE_EXCLUSIVE : LK_MODE_SHARED;
            RowLock lock;
            st = lk_row_attach_acquire(&lock, RowKey{1000 + k, uint8_t(k % 3)}, mode, nullptr);
            if (st == ERR_SUCCESS) {
              // Held by the provider's table from here on, whatever the RowLock does.
              if (plk_held_mode(plk_, conn(c), 1000 + k, uint8_t(k % 3)) == LK_MODE_NONE) ++violations;
              Held& h = held[k];
              if (mode == LK_MODE_EXCLUSIVE && !h.exclusive) {
                uint32_t expected = 0;
                if (!exclusive[k].compare_exchange_strong(expected, me)) ++violations;
                if (shared[k].load() != (h.shared ? 1 : 0)) ++violations;
                h.exclusive = true;
              } else if (mode == LK_MODE_SHARED && !h.shared && !h.exclusive) {
                if (exclusive[k].load() != 0) ++violations;
                ++shared[k];
                h.shared = true;
              }
            } else if (st == ERR_DEADLOCK) {
              ++deadlocks;
            } else {
              ++other_failures;
            }
            lk_row_release(&lock, lock.mode);
            // Let the others in while this transaction holds its rows.
            thr_yield();
          }
          // The end of the transaction: marks first, then the locks go.
          for (auto& [k, h] : held) {
            if (h.exclusive) exclusive[k].store(0);
            if (h.shared) --shared[k];
          }
          lk_release_at_end();
          if (owner(c)->provider_entries != 0) ++violations;
          ++committed;
        }
      });
    }
    group.wait();
  });
  EXPECT_EQ(violations.load(), 0u);
  EXPECT_EQ(other_failures.load(), 0u);
  EXPECT_EQ(committed.load(), CONNECTIONS * rounds);
  in_task([&] {
    EXPECT_EQ(plk_entry_count(plk_), 0u);
    for (int c = 0; c < CONNECTIONS; ++c) {
      EXPECT_EQ(owner(c)->provider_entries, 0);
      EXPECT_EQ(owner(c)->provider_qualified_entries, 0);
    }
    EXPECT_EQ(pht_check(plk_->table), uint32_t(ERR_SUCCESS));
    close_table();
  });
  std::printf("waits %u, deadlocks resolved %u\n", connections_.waits_registered.load(), deadlocks.load());
}

// A reader meets a row whose RowLock its writer let go long ago: it waits for the writer's
// connection until the writer's transaction ends, then gets the row.
TEST_P(ProviderRowLocksConcurrent, AReaderWaitsForTheWritersTransactionEnd) {
  make_connections(2);
  start_cache(256);
  in_task([&] { open_with_table(); });
  std::atomic<int> step{0};
  std::atomic<uint32_t> reader_status{0};
  cache_test::run_with_cache_io(GetParam(), [&] {
    TaskGroup group(2);
    group.spawn([&] {
      serve_connection(0);
      RowLock lock;
      EXPECT_EQ(lk_row_attach_acquire(&lock, RowKey{700, 4}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
      lk_row_release(&lock, lock.mode);
      step = 1;
      wait_for("the reader's wait", [&] { return lock_test::blocked(conn(1)); });
      EXPECT_EQ(reader_status.load(), 0u);
      lk_release_at_end();
    });
    group.spawn([&] {
      serve_connection(1);
      wait_for("the writer's lock", [&] { return step.load() == 1; });
      RowLock lock;
      reader_status = lk_row_attach_acquire(&lock, RowKey{700, 4}, LK_MODE_SHARED, nullptr);
      EXPECT_EQ(plk_held_mode(plk_, conn(1), 700, 4), LK_MODE_SHARED);
      EXPECT_EQ(plk_held_mode(plk_, conn(0), 700, 4), LK_MODE_NONE);
      lk_row_release(&lock, lock.mode);
      lk_release_at_end();
    });
    group.wait();
  });
  EXPECT_EQ(reader_status.load(), uint32_t(ERR_SUCCESS));
  in_task([&] {
    EXPECT_EQ(plk_entry_count(plk_), 0u);
    close_table();
  });
}

}  // namespace provider_row_locks_concurrent_test
