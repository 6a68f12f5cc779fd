/*
 * Checks that a started thread runs its routine under the id handed back to the starter, and that
 * the console calls map handles, tell terminals from pipes and write whole lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/console.h"
#include "platform/thread_start.h"

namespace {
struct Probe {
  std::atomic<int> id{0};
  std::atomic<bool> done{false};
};
void probe_routine(void* p) {
  auto* probe = static_cast<Probe*>(p);
  char big[64 * 1024];  // the requested stack must hold this
  std::memset(big, 1, sizeof big);
  // big[100] holds 1 after the memset, so the id is stored unchanged while the result still
  // depends on the array.
  probe->id.store(plat_thread_id() + big[100] - 1);
  // Stored after the id, so a test that sees done also sees the id.
  probe->done.store(true);
}
}  // namespace

TEST(ThreadStart, ReturnsTheRunningThreadsId) {
  Probe probe;
  int id = plat_thread_start(probe_routine, 256 * 1024, &probe);
  ASSERT_GT(id, 0);
  EXPECT_NE(id, plat_thread_id());
  for (int k = 0; k < 2000 && !probe.done.load(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(probe.done.load());
  EXPECT_EQ(probe.id.load(), id);
  EXPECT_EQ(plat_thread_start(nullptr, 0, nullptr), -1);
}

TEST(Console, StandardHandles) {
  EXPECT_EQ(plat_std_handle(PLAT_STDERR), 2);
  EXPECT_EQ(plat_std_handle(7), -1);
  EXPECT_FALSE(plat_is_terminal(-1));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(plat_is_terminal(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

TEST(Console, WriteLineIsOneWholeLine) {
  testing::internal::CaptureStdout();
  plat_console_write_line("ready for connections");
  // A null text still writes its newline, the second one expected below.
  plat_console_write_line(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ready for connections\n\n");
}
