// Helpers of the container tests (segment arrays, bit sets, names) over the real engine
// heaps. A container allocates its storage near its own address, so it must live in engine
// memory (a heap block or an arena block), never on the stack or in a C++ object:
// heap_new places one in a block of the global heap.
#pragma once
#include <gtest/gtest.h>
#include <new>
#include <utility>
#include "engine_heap_harness.h"
#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"

template <class T, class... A>
T* heap_new(A&&... args) {
  return new (heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(T))) T(std::forward<A>(args)...);
}
template <class T>
void heap_delete(T* p) {
  p->~T();
  heap_free(p);
}
// Bytes a block can hold: its size less the block header, at least `bytes`, and no more
// than rounding and a remainder too small to split off add.
inline void expect_block_holds(const void* block, size_t bytes) {
  size_t usable = heap_block_size(block) - 4;
  EXPECT_GE(usable, bytes);
  EXPECT_LT(usable, bytes + 28);
}
// Elements of `elem` bytes per chunk under the engine-wide block limit.
inline uint32_t per_chunk_of(uint32_t elem) { return 1u << (31 - __builtin_clz(g_heap_oversize_limit / elem)); }

// Fixture base: nothing a test allocates from the global heap outlives it.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_before_ = test_heap_used_blocks(); }
  void TearDown() override { EXPECT_EQ(test_heap_used_blocks(), blocks_before_); }
  long blocks_before_ = 0;
};
