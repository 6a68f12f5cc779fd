/*
 * Exercises the allocation functions at zero sizes, under forced failures, with a release hook
 * installed and at final exhaustion. test_mem_fail_allocations arms a count of failing attempts
 * that the following calls use up, so a test arms it just before the call it checks, and 0 returns
 * to normal allocation.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/memory.h"
#include "runtime/memory_internal.h"

TEST(Memory, ZeroSizesAndNone) {
  EXPECT_EQ(mem_alloc(0), nullptr);
  EXPECT_EQ(mem_alloc_zeroed(0), nullptr);
  EXPECT_EQ(mem_free(nullptr), nullptr);
  EXPECT_EQ(mem_dup("abc", 0), nullptr);
  EXPECT_EQ(mem_dup(nullptr, 3), nullptr);
  void* p = mem_alloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mem_realloc(p, 0), nullptr);  // frees the block
}

TEST(Memory, ReallocKeepsBlockOnFailure) {
  char* p = static_cast<char*>(mem_alloc(8));
  std::memcpy(p, "rowan", 6);
  test_mem_fail_allocations(2);  // the first try and the retry after the hook
  EXPECT_EQ(mem_realloc(p, 1 << 20), nullptr);
  EXPECT_STREQ(p, "rowan");
  test_mem_fail_allocations(0);
  char* q = static_cast<char*>(mem_dup(p, 6));
  EXPECT_STREQ(q, "rowan");
  mem_free(q);
  mem_free(p);
}

TEST(Memory, ZeroedAndDupFailSoftly) {
  // One armed failure is enough for a null result here, so neither call makes a second attempt,
  // which would have succeeded.
  test_mem_fail_allocations(1);
  EXPECT_EQ(mem_alloc_zeroed(32), nullptr);
  test_mem_fail_allocations(1);
  EXPECT_EQ(mem_dup("x", 1), nullptr);
  test_mem_fail_allocations(0);
  auto* z = static_cast<unsigned char*>(mem_alloc_zeroed(32));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
  mem_free(z);
}

namespace {
int g_release_calls = 0;
int release_some(void*) { return ++g_release_calls; }
}  // namespace

TEST(Memory, HookReleaseAllowsOneRetry) {
  g_release_calls = 0;  // a repeated run starts afresh
  mem_set_release_routine(release_some, nullptr);
  // The first attempt uses up the failure, the hook runs once, and the second attempt succeeds.
  test_mem_fail_allocations(1);
  void* p = mem_alloc(64);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(g_release_calls, 1);
  mem_free(p);
  mem_set_release_routine(nullptr, nullptr);
}

TEST(MemoryDeathTest, ExhaustionEndsProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failures are armed inside the statement, so they count down in the child process only.
  EXPECT_EXIT(
      {
        test_mem_fail_allocations(2);
        mem_alloc(128);
      },
      testing::ExitedWithCode(1), "out of memory");
}
