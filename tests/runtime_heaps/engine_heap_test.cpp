// Engine heaps on pages of the page-cache double: size classes, splitting, merging, page
// release, oversize blocks, and shared heaps used by many tasks at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "runtime/engine_heap.h"
#include "runtime/engine_heap_task.h"
#include "runtime/heap_tags.h"
#include "task_harness.h"
#include "test_doubles.h"


namespace {

constexpr uint32_t PAGE = 4096;

// The global heap lives on a page of its own for the whole run; it sets the geometry.
void ensure_global_heap() {
  if (g_global_heap != nullptr) return;
  void* page = std::aligned_alloc(PAGE, PAGE);
  heap_init_shared(page, 0, PAGE);
}

// Runs body on a task of its own (with a TaskContext, as engine tasks have).
template <class Body>
void in_task(Body body) {
  run_in_package(TaskMode::Thread, [&] {
    ensure_global_heap();
    TaskGroup group(1);
    group.spawn([&] { body(); });
    group.wait();
  });
}

TEST(EngineHeap, BlockSizesFollowTheRoundingTable) {
  in_task([] {
    EngineHeap* h = heap_create_shared(HEAP_PAGE_CACHE);
    struct Case {
      size_t request;
      uint32_t block;
    } cases[] = {{1, 16}, {12, 16}, {13, 24}, {20, 24}, {21, 32}, {100, 104}, {312, 320}, {316, 320}, {317, 328}};
    for (const Case& c : cases) {
      void* b = heap_alloc(h, 7, c.request);
      EXPECT_EQ(heap_block_size(b), c.block) << c.request;
      EXPECT_EQ(heap_block_tag(b), 7u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
      EXPECT_EQ(heap_of(b), h);
      heap_free(b);
    }
    EXPECT_EQ(heap_alloc(h, 1, 0), nullptr);
    heap_free(nullptr);
    EXPECT_EQ(g_heap_oversize_limit, PAGE - HEAP_PAGE_OVERHEAD);
    heap_destroy(&h);
    EXPECT_EQ(h, nullptr);
  });
}

// A page too small for the first page's header would have the heap lay its first block out
// past the page's end; the heaps refuse such a geometry. The death test runs in a fresh
// process, where no geometry is set yet.
TEST(EngineHeap, PageSmallerThanTheFirstPageHeaderIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        if (g_global_heap == nullptr) heap_init_shared(std::aligned_alloc(256, 256), 0, 256);
      },
      "101514");
}

TEST(EngineHeap, FreedBlockComesBackFromItsExactClass) {
  in_task([] {
    EngineHeap* h = heap_create_shared(HEAP_PAGE_CACHE);
    void* a = heap_alloc(h, 2, 36);  // 40 bytes: list 4
    void* guard = heap_alloc(h, 2, 36);
    heap_free(a);
    void* again = heap_alloc(h, 3, 33);
    EXPECT_EQ(again, a);
    EXPECT_EQ(heap_block_tag(again), 3u);
    heap_free(again);
    heap_free(guard);
    heap_destroy(&h);
  });
}

TEST(EngineHeap, ReallocShrinksInPlaceAndSplitsOnlyTailsOfSixteenBytes) {
  in_task([] {
    EngineHeap* h = heap_create_shared(HEAP_PAGE_CACHE);
    char* b = static_cast<char*>(heap_alloc(h, 5, 100));  // 104
    void* guard = heap_alloc(h, 5, 8);
    std::memset(b, 'x', 100);
    EXPECT_EQ(heap_realloc(b, 76), b);  // 80: a tail of 24 is split off
    EXPECT_EQ(heap_block_size(b), 80u);
    EXPECT_EQ(heap_realloc(b, 68), b);  // 72: a tail of 8 stays
    EXPECT_EQ(heap_block_size(b), 80u);
    // Growing into the free tail after it stays in place.
    EXPECT_EQ(heap_realloc(b, 100), b);
    EXPECT_EQ(heap_block_size(b), 104u);
    // Growing past the guard moves, with the contents and the tag.
    char* moved = static_cast<char*>(heap_realloc(b, 400));
    EXPECT_NE(moved, b);
    EXPECT_EQ(heap_block_tag(moved), 5u);
    for (int i = 0; i < 68; ++i) ASSERT_EQ(moved[i], 'x');
    heap_free(moved);
    heap_free(guard);
    void* fresh = heap_realloc(nullptr, 10);
    EXPECT_EQ(heap_block_tag(fresh), HEAP_TAG_GENERIC);
    heap_free(fresh);
    heap_destroy(&h);
  });
}

TEST(EngineHeap, FreeingEveryBlockOfAPageGivesThePageBack) {
  in_task([] {
    long pages_before = test_page_cache_pages_out();
    EngineHeap* h = heap_create_shared(HEAP_PAGE_CACHE);
    std::vector<void*> blocks;
    while (heap_page_count(h) < 3) blocks.push_back(heap_alloc(h, 2, 200));
    EXPECT_EQ(test_page_cache_pages_out(), pages_before + 3);
    // Free the blocks of the second page (in ring order) and nothing else.
    uintptr_t second = 0;
    for (void* b : blocks) {
      uintptr_t page = reinterpret_cast<uintptr_t>(b) & g_heap_page_mask;
      if (page != reinterpret_cast<uintptr_t>(h)) {
        second = page;
        break;
      }
    }
    std::vector<void*> kept;
    for (void* b : blocks) {
      if ((reinterpret_cast<uintptr_t>(b) & g_heap_page_mask) == second) {
        heap_free(b);
      } else {
        kept.push_back(b);
      }
    }
    EXPECT_TRUE(heap_compact(h));
    EXPECT_EQ(heap_page_count(h), 2u);
    EXPECT_EQ(test_page_cache_pages_out(), pages_before + 2);
    EXPECT_FALSE(heap_compact(h));  // nothing left to merge
    for (void* b : kept) heap_free(b);
    heap_compact(h);
    EXPECT_EQ(heap_page_count(h), 1u);
    heap_destroy(&h);
    EXPECT_EQ(test_page_cache_pages_out(), pages_before);
  });
}

TEST(EngineHeap, AWholePageBlockGoesBackWhenFreed) {
  in_task([] {
    long pages_before = test_page_cache_pages_out();
    EngineHeap* h = heap_create_shared(HEAP_PAGE_CACHE);
    void* big = heap_alloc(h, 2, g_heap_oversize_limit);  // spans a further page
    EXPECT_EQ(heap_block_size(big), PAGE - (HEAP_PAGE_OVERHEAD - 4));  // all but the page header
    EXPECT_EQ(heap_page_count(h), 2u);
    heap_free(big);
    EXPECT_EQ(heap_page_count(h), 1u);
    heap_destroy(&h);
    EXPECT_EQ(test_page_cache_pages_out(), pages_before);
  });
}

TEST(EngineHeap, OversizeDatabaseBlockRoundTripsThroughTheCHeap) {
  in_task([] {
    long pages_before = test_page_cache_pages_out();
    EngineHeap* h = heap_create_shared(HEAP_PAGE_CACHE);
    size_t n = g_heap_oversize_limit + 1;
    char* b = static_cast<char*>(heap_alloc(h, HEAP_TAG_DATABASE, n));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(heap_block_tag(b), HEAP_TAG_DATABASE);
    EXPECT_EQ(heap_block_size(b), (n + 15) & ~size_t{7});
    EXPECT_EQ(heap_page_count(h), 1u);
    EXPECT_EQ(test_page_cache_pages_out(), pages_before + 1);
    std::memset(b, 0x5A, n);
    char* grown = static_cast<char*>(heap_realloc(b, 3 * n));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(grown[i], 0x5A);
    std::memset(grown, 0x3C, 3 * n);
    heap_free(grown);
    heap_destroy(&h);
    EXPECT_EQ(test_page_cache_pages_out(), pages_before);
  });
}

struct WalkCount {
  int blocks = 0;
  int stop_after = -1;
};

TEST(EngineHeap, RandomOperationsKeepContentsAndMergeBackToOnePage) {
  in_task([] {
    EngineHeap* h = heap_create_shared(HEAP_PAGE_CACHE);
    std::mt19937 rng(12345);
    std::map<char*, std::pair<size_t, char>> live;
    for (int step = 0; step < 20000; ++step) {
      int op = static_cast<int>(rng() % 10);
      if (op < 5 || live.empty()) {
        size_t n = 1 + rng() % (rng() % 4 == 0 ? 2000 : 120);
        char* b = static_cast<char*>(heap_alloc(h, 9, n));
        char fill = static_cast<char>(rng());
        std::memset(b, fill, n);
        ASSERT_GE(heap_block_size(b), n + 4);
        live[b] = {n, fill};
      } else {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        char* b = it->first;
        auto [n, fill] = it->second;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], fill) << step;
        live.erase(it);
        if (op < 8) {
          heap_free(b);
        } else {
          size_t m = 1 + rng() % 1500;
          char* r = static_cast<char*>(heap_realloc(b, m));
          for (size_t i = 0; i < std::min(n, m); ++i) ASSERT_EQ(r[i], fill) << step;
          std::memset(r, fill, m);
          live[r] = {m, fill};
        }
      }
      if (step % 5000 == 4999) heap_compact(h);
    }
    WalkCount count;
    EXPECT_EQ(heap_walk(h, [](void*, void* a) { ++static_cast<WalkCount*>(a)->blocks; return 1; }, &count), 1);
    EXPECT_EQ(count.blocks, static_cast<int>(live.size()));
    WalkCount stop;
    EXPECT_EQ(heap_walk(h, [](void*, void* a) { return ++static_cast<WalkCount*>(a)->blocks < 3 ? 1 : 0; }, &stop),
              0);
    EXPECT_EQ(stop.blocks, 3);
    for (auto& [b, v] : live) heap_free(b);
    heap_compact(h);
    EXPECT_EQ(heap_page_count(h), 1u);
    heap_destroy(&h);
  });
}

TEST(EngineHeap, OwnerKeepsItsFreedSmallBlocksUntilItCompacts) {
  in_task([] {
    long pages_before = test_page_cache_pages_out();
    EngineHeap* h = heap_create_shared(HEAP_PAGE_COUNTED, thr_current_task());
    void* a = heap_alloc(h, 4, 40);
    heap_free(a);
    EXPECT_EQ(heap_block_tag(a), HEAP_TAG_OWNER_CACHED);
    EXPECT_EQ(heap_alloc(h, 6, 37), a);  // the same class comes back without the lock
    EXPECT_EQ(heap_block_tag(a), 6u);
    // Fill a second page, free everything: kept blocks hold the page until the owner
    // compacts, and the walk does not see them.
    std::vector<void*> blocks{a};
    while (heap_page_count(h) < 2) blocks.push_back(heap_alloc(h, 4, 100));
    blocks.push_back(heap_alloc(h, 4, 100));
    for (void* b : blocks) heap_free(b);
    int used = 0;
    heap_walk(h, [](void*, void* n) { ++*static_cast<int*>(n); return 1; }, &used);
    EXPECT_EQ(used, 0);
    EXPECT_TRUE(heap_compact(h));
    EXPECT_EQ(heap_page_count(h), 1u);
    EXPECT_EQ(g_counted_cache_pages.load(), 1);
    heap_destroy(&h);
    EXPECT_EQ(g_counted_cache_pages.load(), 0);
    EXPECT_EQ(test_page_cache_pages_out(), pages_before);
  });
}

TEST(EngineHeap, TaskPassedInTakesTheOwnersWayAndAgreesWithTheLookedUpOne) {
  in_task([] {
    TaskContext* self = thr_current_task();
    EngineHeap* h = heap_create_shared(HEAP_PAGE_COUNTED, self);
    // Every small size: the inline size class is the heap's, so a block freed one way
    // comes back the other way.
    for (size_t n = 1; n <= 330; ++n) {
      void* b = heap_alloc(self, h, 4, n);
      ASSERT_GE(heap_block_size(b), n + 4) << n;
      EXPECT_EQ(heap_block_tag(b), 4u) << n;
      heap_free(self, b);
      void* c = heap_alloc(h, 5, n);
      EXPECT_EQ(c, b) << n;
      heap_free(c);
      EXPECT_EQ(heap_alloc(self, h, 6, n), b) << n;
      EXPECT_EQ(heap_block_tag(b), 6u) << n;
      heap_free(b);
    }
    // A task that does not own the heap frees onto its lists (the block is not kept).
    void* d = heap_alloc(self, h, 4, 40);
    TaskGroup other(1);
    other.spawn([&] { heap_free(thr_current_task(), d); });
    other.wait();
    EXPECT_NE(heap_block_tag(d), HEAP_TAG_OWNER_CACHED);
    heap_compact(h);
    EXPECT_EQ(heap_page_count(h), 1u);
    heap_destroy(&h);
  });
}

TEST(EngineHeapConcurrent, TasksAllocateAndFreeAcrossOneSharedHeap) {
  in_task([] {
    // Owned by the test's task, which frees into it beside the others.
    EngineHeap* h = heap_create_shared(HEAP_PAGE_CACHE, thr_current_task());
    constexpr int TASKS = 4;
    constexpr int ROUNDS = 4000;
    // Each task frees the blocks its left neighbour allocated, so frees cross tasks.
    std::vector<std::atomic<void*>> handoff(TASKS * 64);
    for (auto& slot : handoff) slot.store(nullptr);
    TaskGroup group(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < ROUNDS; ++i) {
          size_t n = 8 + rng() % 300;
          auto* b = static_cast<unsigned char*>(heap_alloc(h, 11, n));
          std::memset(b, t, n);
          b[0] = static_cast<unsigned char>(n & 0xFF);
          std::atomic<void*>& slot = handoff[t * 64 + i % 64];
          void* old = slot.exchange(b);
          if (old != nullptr) heap_free(old);
          std::atomic<void*>& other = handoff[((t + 1) % TASKS) * 64 + rng() % 64];
          void* theirs = other.exchange(nullptr);
          if (theirs != nullptr) heap_free(theirs);
          if (i % 1000 == 999) heap_compact(nullptr);
        }
      });
    }
    TaskContext* self = thr_current_task();
    for (int i = 0; i < ROUNDS; ++i) {
      // The owner's way with the task passed in, and with it looked up.
      if (i % 2 == 0) {
        heap_free(self, heap_alloc(self, h, 12, 8 + i % 200));
      } else {
        heap_free(heap_alloc(h, 12, 8 + i % 200));
      }
      if (i % 64 == 0) thr_yield();
    }
    group.wait();
    for (auto& slot : handoff) heap_free(slot.exchange(nullptr));
    heap_compact(h);
    EXPECT_EQ(heap_page_count(h), 1u);
    heap_destroy(&h);
  });
}

}  // namespace
