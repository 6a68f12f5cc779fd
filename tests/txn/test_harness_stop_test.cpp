// The test harness itself: a fatal stop with no recovery frame to unwind to fails the
// running test instead of ending the executable, a fatal stop in a test task fails the test
// and its group still ends, and a wait that is never satisfied fails naming what it
// awaited instead of holding the shard until CTest's time-out.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "common/fatal_stop_test_hook.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/task_harness.h"

namespace test_harness_stop_test {

// Sets the test wait limit for one test.
class WaitLimit {
 public:
  explicit WaitLimit(const char* seconds) { setenv("ROWAN_TEST_WAIT_S", seconds, 1); }
  ~WaitLimit() { unsetenv("ROWAN_TEST_WAIT_S"); }
};

TEST(TestHarness, FatalStopOutsideAnyFrameFailsOnlyTheRunningTest) {
  EXPECT_THROW(fatal_internal_error(999901), rowan_test::TestFatalStop);
  EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL));
  // The first task of the package has no frame either: the stop ends its body only.
  std::atomic<bool> after{false};
  auto body = [&] {
    run_in_package(TaskMode::Fiber, [&] {
      fatal_internal_error(999902);
      after = true;
    });
  };
  EXPECT_NONFATAL_FAILURE(body(), "fatal stop 999902 outside any recovery frame");
  EXPECT_FALSE(after.load());
  g_server_state = ERR_SUCCESS;
}

TEST(TestHarness, FatalStopInATestTaskFailsTheTestAndItsGroupEnds) {
  for (TaskMode mode : {TaskMode::Fiber, TaskMode::Thread}) {
    std::atomic<int> ended{0};
    std::atomic<bool> after{false};
    auto body = [&] {
      run_in_package(mode, [&] {
        TaskGroup group(3);
        group.spawn([&] {
          fatal_internal_error(999903);
          after = true;
        });
        for (int i = 0; i < 2; ++i) group.spawn([&] { ++ended; });
        EXPECT_TRUE(group.wait());
      });
    };
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(body(), "a fatal stop ended a test task");
    EXPECT_FALSE(after.load());
    EXPECT_EQ(ended.load(), 2);
    g_server_state = ERR_SUCCESS;
  }
}

// Set by the test once the group's wait has failed: the task it left behind then ends.
std::atomic<bool> g_let_go{false};

TEST(TestHarness, WaitsThatAreNeverSatisfiedFailNamingWhatTheyAwaited) {
  WaitLimit limit("1");
  auto condition = [] {
    run_in_package(TaskMode::Fiber, [] { EXPECT_FALSE(yield_until([] { return false; }, "a release that never comes")); });
  };
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(condition(), "for a release that never comes");
  auto group = [] {
    run_in_package(TaskMode::Fiber, [] {
      TaskGroup g(1);
      g.spawn([] {
        while (!g_let_go.load()) thr_yield();
      });
      EXPECT_FALSE(g.wait("the stuck task"));
    });
  };
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(group(), "for the stuck task: 1 still missing");
  g_let_go = true;
}

}  // namespace test_harness_stop_test
