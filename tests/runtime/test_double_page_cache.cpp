// Test double of the heap-page source (runtime/page_source_services.h) for runtime tests
// that run outside tasks (the real cache's locks need a task): whole pages aligned to the
// heap page size, tracked so that tests can check every page goes back. Installed through
// page_source_set_services for the whole executable.
#include <cstdlib>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "runtime/engine_heap.h"
#include "runtime/page_source_services.h"
#include "test_doubles.h"

namespace {

class TestPageCache : public PageSourceServices {
 public:
  void* take_buffer(int32_t* physical_index) override {
    void* p = std::aligned_alloc(g_heap_page_size, g_heap_page_size);
    if (p == nullptr) std::abort();
    std::lock_guard<std::mutex> g(mutex);
    pages.insert(p);
    *physical_index = -1;
    return p;
  }
  void return_buffer(void* page, int32_t) override {
    std::lock_guard<std::mutex> g(mutex);
    if (pages.erase(page) != 1) std::abort();
    std::free(page);
  }
  std::mutex mutex;
  std::set<const void*> pages;
};

TestPageCache g_test_cache;

class PageSourceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { page_source_set_services(&g_test_cache); }
  void TearDown() override { page_source_set_services(nullptr); }
};
[[maybe_unused]] ::testing::Environment* const g_page_source_double =
    ::testing::AddGlobalTestEnvironment(new PageSourceEnvironment);

}  // namespace

long test_page_cache_pages_out() {
  std::lock_guard<std::mutex> g(g_test_cache.mutex);
  return static_cast<long>(g_test_cache.pages.size());
}

bool test_page_cache_owns(const void* page) {
  std::lock_guard<std::mutex> g(g_test_cache.mutex);
  return g_test_cache.pages.count(page) != 0;
}
