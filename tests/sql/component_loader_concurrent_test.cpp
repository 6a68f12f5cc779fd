// Concurrent loads of one component kind: the host's lock lets exactly one factory call
// through and every task sees the same record (run under ThreadSanitizer by name).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/component_loader.h"
#include "runtime/task_harness.h"

namespace {

class CountingProvider final : public ComObject {
 public:
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  uint32_t add_ref() override { return uint32_t(++refs); }
  uint32_t release() override { return uint32_t(--refs); }
  std::atomic<int> refs{0};
};

CountingProvider g_counting_provider;
std::atomic<int> g_concurrent_factory_calls{0};

int32_t slow_factory(uint32_t, ComponentHost* host, void* library, uint32_t kind, uint32_t) {
  ++g_concurrent_factory_calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the race window
  g_counting_provider.add_ref();
  return host->register_provider(&g_counting_provider, 1, library, kind);
}

TEST(ComponentLoaderConcurrent, OneFactoryCallForManyTasks) {
  g_builtin_provider_factory = slow_factory;
  ComponentHost host;
  constexpr int kTasks = 8;
  ComponentRecord* seen[kTasks] = {};
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup group(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      group.spawn([&, i] { EXPECT_EQ(prov_load_component(&host, COMPONENT_KIND_BUILTIN, &seen[i]), PROV_OK); });
    }
    group.wait();
  });
  EXPECT_EQ(g_concurrent_factory_calls.load(), 1);
  for (int i = 1; i < kTasks; ++i) EXPECT_EQ(seen[i], seen[0]);
  host.destroy();
  EXPECT_EQ(g_counting_provider.refs.load(), 0);
  g_builtin_provider_factory = nullptr;
}

}  // namespace
