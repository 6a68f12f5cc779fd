// Installs the fatal-stop hook described in fatal_stop_test_hook.h, and the listener that
// gives the next test a running server after a stop it threw.
#include "common/fatal_stop_test_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

namespace {

std::atomic<bool> g_stop_thrown{false};

void throw_unframed_fatal_stop(uint32_t number) {
  if (testing::internal::InDeathTestChild()) return;
  TaskContext* task = thr_current_task();
  if (task != nullptr && task->recovery_frame != nullptr) return;
  g_stop_thrown.store(true);
  std::fprintf(stderr, "fatal stop %u outside any recovery frame: failing the running test\n", number);
  throw rowan_test::TestFatalStop(number);
}

// A stop moves the server state once: after one the hook threw, the next test starts as a
// running server.
class ServerStateAfterStop final : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    if (g_stop_thrown.exchange(false)) g_server_state.store(ERR_SUCCESS);
  }
};

struct FatalStopHookInstaller {
  FatalStopHookInstaller() {
    fatal_set_stop_hook(throw_unframed_fatal_stop);
    testing::UnitTest::GetInstance()->listeners().Append(new ServerStateAfterStop);
  }
};
FatalStopHookInstaller g_fatal_stop_hook_installer;

}  // namespace
