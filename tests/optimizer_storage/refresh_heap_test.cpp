// The bounded refresh heap keeps the highest priorities (compared unsigned) and gives them
// back lowest first.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "optimizer/stats_timers.h"

namespace refresh_heap_test {

TEST(IndexRefreshHeap, KeepsTheHighestPrioritiesAndPopsLowestFirst) {
  std::mt19937 random(52);
  for (uint32_t offered : {0u, 1u, 39u, 40u, 41u, 200u}) {
    IndexRefreshHeap heap(40);
    ASSERT_TRUE(heap.usable());
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < offered; ++i) {
      // Priorities above 2^31 too: the order is unsigned.
      const uint32_t p = (i % 3 == 0) ? 0x80000000u + random() % 1000 : random() % 1000;
      all.push_back(p);
      heap.offer(IndexRefreshEntry{p, nullptr, nullptr});
    }
    std::sort(all.begin(), all.end(), std::greater<uint32_t>());
    if (all.size() > 40) all.resize(40);
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> popped;
    IndexRefreshEntry e;
    while (heap.pop(&e)) popped.push_back(e.priority);
    EXPECT_EQ(popped, all) << offered << " offered";
    EXPECT_EQ(heap.size(), 0u);
  }
}

TEST(IndexRefreshHeap, AFullHeapTakesOnlyAGreaterPriority) {
  IndexRefreshHeap heap(3);
  for (uint32_t p : {5u, 7u, 9u}) heap.offer(IndexRefreshEntry{p, nullptr, nullptr});
  heap.offer(IndexRefreshEntry{5, nullptr, nullptr});  // equal to the root: refused
  heap.offer(IndexRefreshEntry{4, nullptr, nullptr});
  heap.offer(IndexRefreshEntry{8, nullptr, nullptr});  // replaces 5
  std::vector<uint32_t> popped;
  IndexRefreshEntry e;
  while (heap.pop(&e)) popped.push_back(e.priority);
  EXPECT_EQ(popped, (std::vector<uint32_t>{7, 8, 9}));
}

}  // namespace refresh_heap_test
