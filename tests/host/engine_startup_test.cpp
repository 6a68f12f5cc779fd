// The start-up's sizes: engine worker tasks and their stacks, the address space reserved for
// stacks, and the client-channel factory's answer for the channel types.
#include <gtest/gtest.h>

#include "host/engine_startup.h"

namespace engine_startup_test {

TEST(EngineStartupSizes, WorkerCountStackAndAddressSpace) {
  const struct {
    int32_t setting;
    uint32_t workers;
  } counts[] = {{0, 20}, {-3, 20}, {1, 2}, {2, 2}, {7, 7}, {300, 300}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(srv_worker_count(c.setting), c.workers);
  }
  const struct {
    int32_t setting;
    uint32_t bytes;
  } stacks[] = {{0, 0}, {1000, 4000}, {8192, 32768}, {10000, 32768}, {0x7fffffff, 32768}};
  for (const auto& c : stacks) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(srv_worker_stack_bytes(c.setting), c.bytes);
  }
  EXPECT_EQ(srv_thread_address_space(20, 5), uint64_t(31) * 32 * 1024);
}

TEST(EngineStartupChannels, OnlyTheNativeTypeMakesAChannel) {
  // No native channel maker is installed here, so even type 1 has none; types other than 1
  // and 2 never have one, and TDS (2) waits for its channel.
  for (int type : {0, 1, 2, 3, -1}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(srv_create_client_channel(nullptr, type), nullptr);
  }
  srv_destroy_client_channel(nullptr);  // accepted
}

}  // namespace engine_startup_test
