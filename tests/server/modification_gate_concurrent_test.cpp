// The modification gate: requests count in and out; a closer waits until the entries left
// are its own and then holds new requests back until it reopens; a second closer waits for
// the first; the exclusive-section test answers by the counts. Run in fiber and thread mode.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/task_harness.h"
#include "server/connection.h"
#include "server/modification_gate.h"
#include "txn/lock_services.h"

namespace modification_gate_concurrent_test {

// Connections without a database: the lock bookkeeping finds no tables.
class NoDatabaseLocks final : public LockDatabaseServices {
 public:
  DatabaseLocks* database_locks(Database*) override { return nullptr; }
};

class ModificationGateConcurrent : public ::testing::TestWithParam<TaskMode> {
 protected:
  void SetUp() override {
    lk_set_database_services(&locks_);
    conn_install_services();
  }
  void TearDown() override {
    conn_set_services(nullptr);
    lk_set_database_services(nullptr);
  }
  NoDatabaseLocks locks_;
};

INSTANTIATE_TEST_SUITE_P(Modes, ModificationGateConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

TEST_P(ModificationGateConcurrent, CloseWaitsForOthersAndHoldsNewRequestsBack) {
  run_in_one_task(GetParam(), [] {
    ModificationGate gate;
    Connection a(1, nullptr);
    Connection b(2, nullptr);
    Connection c(3, nullptr);
    // The closer's own entries do not hold it back.
    gate_enter(&gate, &b);
    gate_enter(&gate, &b);
    EXPECT_EQ(gate_close(&gate, &b), 1);
    gate_reopen(&gate, &b, 1);
    EXPECT_EQ(gate.active, 3u);
    EXPECT_EQ(b.gate_entries, 3u);
    gate_leave_all(&gate, &b);
    EXPECT_EQ(gate.active, 0u);

    std::atomic<int> step{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> entered_c{false};
    TaskGroup tasks(2);
    gate_enter(&gate, &a);
    tasks.spawn([&] {
      EXPECT_EQ(gate_close(&gate, &b), 1);
      closed = true;
      yield_until([&] { return step.load() == 2; });
      // A closed gate is not clear for a task inside the exclusive section, its closer's
      // included.
      thr_current_task()->exclusive_nesting = 1;
      EXPECT_FALSE(gate_is_clear(&gate, thr_current_task(), &b));
      thr_current_task()->exclusive_nesting = 0;
      EXPECT_FALSE(entered_c.load());
      gate_reopen(&gate, &b, 0);
    });
    // a's entry keeps the closer waiting.
    for (int i = 0; i < 50; ++i) thr_yield();
    EXPECT_FALSE(closed.load());
    thr_current_task()->exclusive_nesting = 1;
    EXPECT_TRUE(gate_is_clear(&gate, thr_current_task(), &a));  // a's entry is its own
    thr_current_task()->exclusive_nesting = 0;
    gate_leave(&gate, &a);
    yield_until([&] { return closed.load(); });
    thr_current_task()->exclusive_nesting = 1;
    EXPECT_FALSE(gate_is_clear(&gate, thr_current_task(), &a));  // closed by another
    thr_current_task()->exclusive_nesting = 0;
    step = 1;
    tasks.spawn([&] {
      gate_enter(&gate, &c);  // waits for the reopen
      entered_c = true;
      gate_leave(&gate, &c);
    });
    for (int i = 0; i < 50; ++i) thr_yield();
    EXPECT_FALSE(entered_c.load());
    step = 2;
    tasks.wait();
    EXPECT_TRUE(entered_c.load());
    EXPECT_EQ(gate.active, 0u);
    EXPECT_EQ(gate.closed, 0);
    EXPECT_EQ(a.gate_entries + b.gate_entries + c.gate_entries, 0u);
  });
}

TEST_P(ModificationGateConcurrent, ASecondCloserWaitsForTheFirstToReopen) {
  run_in_one_task(GetParam(), [] {
    ModificationGate gate;
    Connection a(1, nullptr);
    Connection b(2, nullptr);
    ASSERT_EQ(gate_close(&gate, &a), 1);
    std::atomic<bool> second{false};
    TaskGroup tasks(1);
    tasks.spawn([&] {
      EXPECT_EQ(gate_close(&gate, &b), 1);
      second = true;
      gate_reopen(&gate, &b, 0);
    });
    for (int i = 0; i < 50; ++i) thr_yield();
    EXPECT_FALSE(second.load());
    gate_reopen(&gate, &a, 0);
    tasks.wait();
    EXPECT_TRUE(second.load());
    EXPECT_EQ(gate.closed, 0);
  });
}

}  // namespace modification_gate_concurrent_test
