// Cache sizing: the start-up sizes from memory and options (a table of cases), the plan of
// a byte budget, the reservation that backs off, the resize task's decision, and growth and
// shrinking of a running cache while sixteen tasks read and change pages (no change lost,
// no pin lost, every page found under its own number).
#include <gtest/gtest.h>

#include "common/task_trace.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "../runtime/task_harness.h"
#include "cache/cache_sizing.h"
#include "cache/database_file.h"
#include "cache/os_file.h"
#include "cache/page_cache.h"
#include "cache/page_guard.h"
#include "cache_test_support.h"
#include "common/scale_test_support.h"
#include "db_page_ops.h"
#include "platform/address_space.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/message_numbers.h"
#include "runtime/page_source_services.h"
#include "runtime/system_info.h"
#include "runtime/timer.h"
#include "runtime/timer_internal.h"
#include "runtime/work.h"
#include "../runtime/engine_heap_harness.h"

namespace cache_sizing_test {

namespace {

constexpr uint64_t MB = 1024 * 1024;
constexpr uint64_t GB = 1024 * MB;

struct SizeCase {
  const char* name;
  CacheSizeInputs in;
  bool built;
  uint32_t shift;
  uint64_t initial, minimum, maximum;
  bool large, dynamic;
  std::vector<uint32_t> messages;
  uint64_t first_argument;  // of the first message (0: not checked)
};

CacheSizeInputs base() {
  CacheSizeInputs in;
  in.page_shift = 12;
  in.system_page_size = 4096;
  in.total_physical = 16 * GB;
  in.available_physical = 8 * GB;
  in.files_total = 100 * GB;
  return in;
}

TEST(CacheSizing, StartUpSizesFollowTheTableOfCases) {
  std::vector<SizeCase> cases;
  {
    CacheSizeInputs in = base();  // defaults: 1/16 of memory within 1 GB, maximum 1/4 within the limit
    cases.push_back({"defaults", in, true, 12, 1 * GB, 1 * GB, CACHE_GIVEN_SIZE_LIMIT, false, true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.page_shift = 9;
    cases.push_back({"shift 9 becomes 1 KB pages", in, true, 10, 1 * GB, 1 * GB, CACHE_GIVEN_SIZE_LIMIT, false, true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.cache_min_bytes = 64 * MB;
    in.cache_max_bytes = 32 * MB;
    cases.push_back({"maximum below minimum", in, false, 12, 0, 0, 0, false, true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.files_total = 1 * MB;
    cases.push_back({"files of 1 MB give 2 MB", in, true, 12, 2 * MB, 2 * MB, CACHE_GIVEN_SIZE_LIMIT, false, true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.files_total = 0;
    cases.push_back({"no files give 2 MB", in, true, 12, 2 * MB, 2 * MB, CACHE_GIVEN_SIZE_LIMIT, false, true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.total_physical = 0;
    in.available_physical = 0;
    cases.push_back({"no memory figure: 2 MB, not dynamic, no maximum", in, false, 12, 0, 0, 0, false, false, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.cache_initial_bytes = 8 * GB;
    cases.push_back({"given initial limited", in, true, 12, CACHE_GIVEN_SIZE_LIMIT, CACHE_GIVEN_SIZE_LIMIT,
                     CACHE_GIVEN_SIZE_LIMIT, false, true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.cache_min_bytes = 1536 * MB;
    in.cache_max_bytes = 2 * GB;
    cases.push_back({"default initial raised to the minimum", in, true, 12, 1536 * MB, 1536 * MB, 2 * GB, false, true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.cache_max_bytes = 256 * MB;
    cases.push_back({"default initial lowered to the maximum", in, true, 12, 256 * MB, 256 * MB, 256 * MB, false, true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.cache_initial_bytes = 512 * MB;
    in.cache_min_bytes = 600 * MB;
    in.cache_max_bytes = 400 * MB;  // below the minimum
    cases.push_back({"given maximum below given minimum", in, false, 12, 0, 0, 0, false, true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.cache_initial_bytes = 512 * MB;
    in.cache_min_bytes = 600 * MB;
    cases.push_back({"minimum lowered to a given initial", in, true, 12, 512 * MB, 512 * MB, CACHE_GIVEN_SIZE_LIMIT, false,
                     true, {}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.large_memory = true;
    cases.push_back({"large memory without routines", in, true, 12, 1 * GB, 1 * GB, CACHE_GIVEN_SIZE_LIMIT, false, true,
                     {MSG_LARGE_MEMORY_NO_ROUTINES}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.large_memory = in.physical_routines = true;
    cases.push_back({"large memory without the privilege", in, true, 12, 1 * GB, 1 * GB, CACHE_GIVEN_SIZE_LIMIT, false, true,
                     {MSG_LARGE_MEMORY_NO_PRIVILEGE}, 0});
  }
  {
    CacheSizeInputs in = base();
    in.large_memory = in.physical_routines = in.lock_pages_privilege = true;
    in.cache_initial_bytes = 1 * GB;
    cases.push_back({"large memory with an initial size of 1 GB", in, true, 12, 1 * GB, 1 * GB, CACHE_GIVEN_SIZE_LIMIT, false,
                     true, {MSG_LARGE_MEMORY_INITIAL_SMALL}, 3014656});
  }
  {
    CacheSizeInputs in = base();
    in.large_memory = in.physical_routines = in.lock_pages_privilege = true;
    in.available_physical = 2 * GB;
    cases.push_back({"large memory with 2 GB available", in, true, 12, 1 * GB, 1 * GB, CACHE_GIVEN_SIZE_LIMIT, false, true,
                     {MSG_LARGE_MEMORY_TOO_LITTLE}, 3145728});
  }
  {
    CacheSizeInputs in = base();
    in.large_memory = in.physical_routines = in.lock_pages_privilege = true;
    in.cache_min_bytes = 64 * MB;
    in.page_shift = 11;
    cases.push_back({"large memory: minimum ignored, page raised", in, true, 12, 8 * GB - 128 * MB, 8 * GB - 128 * MB,
                     8 * GB - 128 * MB, true, false, {MSG_LARGE_MEMORY_PAGE_SIZE, MSG_LARGE_MEMORY_LIMITS_IGNORED}, 4096});
  }
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CacheSizeChoice got = cache_choose_sizes(c.in);
    EXPECT_EQ(got.built, c.built);
    std::vector<uint32_t> numbers;
    for (const CacheSizeMessage& m : got.messages) numbers.push_back(m.number);
    EXPECT_EQ(numbers, c.messages);
    if (c.first_argument != 0 && !got.messages.empty()) {
      EXPECT_EQ(got.messages[0].first, c.first_argument);
    }
    if (!c.built) continue;
    EXPECT_EQ(got.page_shift, c.shift);
    EXPECT_EQ(got.initial, c.initial);
    EXPECT_EQ(got.minimum, c.minimum);
    EXPECT_EQ(got.maximum, c.maximum);
    EXPECT_EQ(got.large_memory, c.large);
    EXPECT_EQ(got.dynamic, c.dynamic);
  }
}

TEST(CacheSizing, APlanFitsItsBudgetInWholeUnits) {
  struct PlanCase {
    uint64_t budget;
    uint32_t shift, unit;
    bool ok;
  } cases[] = {{2 * MB, 12, 4096, true}, {2 * MB + 1, 12, 4096, true}, {8 * MB, 10, 4096, true},
               {64 * MB, 15, 32768, true}, {4096, 12, 4096, false},        {1 * GB, 12, 4096, true}};
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.budget);
    CacheSizePlan p;
    ASSERT_EQ(cache_plan_size(c.budget, c.shift, c.unit, &p), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.page_count, 0u);
      continue;
    }
    EXPECT_EQ(p.total_bytes % c.unit, 0u);
    EXPECT_GE(p.total_bytes, c.budget);
    EXPECT_EQ(p.page_count % (c.unit >> c.shift ? c.unit >> c.shift : 1), 0u);
    EXPECT_EQ(p.buffer_bytes, uint64_t{p.page_count} << c.shift);
    EXPECT_LT(p.buffer_bytes, p.total_bytes);
    EXPECT_GE(p.frame_count, 2 * p.page_count);  // a free frame for each buffer
    // The tables take a small share: less than 500 bytes a page.
    EXPECT_GT(p.buffer_bytes, p.total_bytes * 95 / 100 * (1u << c.shift) / ((1u << c.shift) + 500));
  }
}

TEST(CacheSizing, TheReservationBacksOffAndGrowsAgain) {
  test_plat_reserve_limit(3 * MB + 12345);
  uint64_t got = 0;
  void* p = cache_region_reserve_backoff(64 * MB, 4096, &got);
  test_plat_reserve_limit(0);
  ASSERT_NE(p, nullptr);
  EXPECT_LE(got, 3 * MB + 12345);
  EXPECT_GE(got, 3 * MB + 12345 - CACHE_REGION_MIN_STEP);  // within the last step
  EXPECT_EQ(got % 4096, 0u);
  plat_release(p, got);
  test_plat_reserve_limit(100000);  // below the smallest region
  EXPECT_EQ(cache_region_reserve_backoff(64 * MB, 4096, &got), nullptr);
  test_plat_reserve_limit(0);
}

TEST(CacheSizing, TheResizeTaskDecidesFromItsSamples) {
  CacheResizeInputs busy;
  busy.previous = {1000, 500, 100, 100, 10000};
  busy.latest = {9000, 4000, 900, 900, 70000};
  busy.minimum = 2 * MB;
  busy.maximum = 64 * MB;
  busy.current = 8 * MB;
  busy.files_total = 1 * GB;
  busy.available_physical = 32 * MB;
  busy.working_set = 16 * MB;
  struct DecideCase {
    const char* name;
    CacheResizeInputs in;
    bool resize;
    uint64_t target;
  };
  std::vector<DecideCase> cases;
  cases.push_back({"grows to the free memory", busy, true, 48 * MB - 5 * MB});
  {
    CacheResizeInputs in = busy;
    in.latest.tick = in.previous.tick + 999;
    cases.push_back({"less than a second: no growth", in, false, 48 * MB - 5 * MB});
  }
  {
    CacheResizeInputs in = busy;
    in.latest.requests = in.previous.requests - 1;
    cases.push_back({"a counter went backwards", in, false, 48 * MB - 5 * MB});
  }
  {
    CacheResizeInputs in = busy;
    in.files_total = 0;
    cases.push_back({"no open files: no growth", in, false, 48 * MB - 5 * MB});
  }
  {
    CacheResizeInputs in = busy;
    in.files_total = 8 * MB + 0x8000;
    cases.push_back({"a step below 64 KB is ignored", in, false, 8 * MB + 0x8000});
  }
  {
    CacheResizeInputs in = busy;
    in.available_physical = 0;
    in.working_set = 4 * MB;
    cases.push_back({"shrinks when memory is short", in, true, 2 * MB});
  }
  {
    CacheResizeInputs in = busy;
    in.working_set = 0;
    in.heap_peak_bytes = 1 * MB;
    in.target_plan_bytes = 4 * MB;
    cases.push_back({"no working set: never shrinks", in, false, 5 * MB});
  }
  {
    CacheResizeInputs in = busy;
    in.working_set = 0;
    in.heap_peak_bytes = 8 * MB;
    in.target_plan_bytes = 8 * MB;
    cases.push_back({"no working set: grows by the heap's peak", in, true, 16 * MB});
  }
  {
    CacheResizeInputs in = busy;
    in.working_set = 0;
    in.heap_peak_bytes = 8 * MB;
    in.target_plan_bytes = 8 * MB;
    in.latest.replacements = in.previous.replacements + 1;  // 1 in 8000 requests
    cases.push_back({"no working set and few replacements", in, false, 16 * MB});
  }
  for (const DecideCase& c : cases) {
    SCOPED_TRACE(c.name);
    CacheResizeDecision d = cache_resize_decide(c.in);
    EXPECT_EQ(d.resize, c.resize);
    EXPECT_EQ(d.target, c.target);
  }
}

// ---- a running cache ----

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;

class TestFile : public DatabaseFile {
 public:
  void before_update(CacheFrame*) override {}
  int check_page(const void*, uint32_t) override { return 0; }
};

DbFileSet g_set;

class SizedCacheTest : public ::testing::Test {
 protected:
  void make(uint32_t pages, uint64_t initial, uint64_t minimum, uint64_t maximum, bool dynamic = true) {
    fd_ = cache_test::make_page_file(pages, PAGE);
    ASSERT_GE(fd_, 0);
    cache_test::attach_bare_file(&file_, &os_, fd_, "sized.db", SHIFT, pages, &g_set, 1);
    CacheSizeInputs in;
    in.page_shift = SHIFT;
    in.system_page_size = static_cast<uint32_t>(sys_page_size());
    in.total_physical = 16 * GB;
    in.available_physical = 8 * GB;
    in.files_total = uint64_t{pages} * PAGE;
    in.cache_initial_bytes = initial;
    in.cache_min_bytes = minimum;
    in.cache_max_bytes = maximum;
    in.dynamic = dynamic;
    cache_ = cache_create_sized(in);
    ASSERT_NE(cache_, nullptr);
    page_source_set_services(test_heap_pages());
    g_page_cache = cache_;
  }
  void TearDown() override {
    cache_test::stop_test_cache(&cache_);
    dbf_set_unregister(&g_set);
    g_set.files[0] = nullptr;
    if (fd_ >= 0) ::close(fd_);
    g_server_state.store(ERR_SUCCESS);
  }
  uint32_t counter_on_disk(uint32_t page) {
    uint32_t v[2];
    EXPECT_EQ(::pread(fd_, v, 8, static_cast<off_t>(page) * PAGE), 8);
    EXPECT_EQ(v[0], page);
    return v[1];
  }
  static void bump(uint32_t page) {
    PageWriteGuard f = page_cache()->fix_update(1, page);
    uint32_t v;
    std::memcpy(&v, f.data() + 4, 4);
    ++v;
    std::memcpy(f.data() + 4, &v, 4);
  }
  void flush() {
    TaskGroup flusher(1);
    flusher.spawn([] {
      thr_current_task()->exclusive_nesting = 1;
      page_cache()->flush_database(1);
      thr_current_task()->exclusive_nesting = 0;
    });
    flusher.wait();
  }
  void stress_grow_and_shrink(TaskMode mode);
  int resident_committed() {
    // Buffers in circulation must be readable and writable; the shrink's decommitted slots
    // must not be (mincore would not tell): count circulation only.
    return static_cast<int>(cache_->committed_buffers());
  }

  int fd_ = -1;
  OsFile os_{};
  TestFile file_;
  PageCache* cache_ = nullptr;
};

// The bucket array and the rings are sized for the maximum and read as empty while their
// bytes are zero. A cache that may grow to 2 GB but starts at 2 MB takes memory for what it
// holds, not for its maximum (the tables for 2 GB of 4 KB pages are about 100 MB; they were
// written whole at start, so every server process took that much, and more with a larger
// maximum), and it still works: pages fixed, changed and read back.
TEST_F(SizedCacheTest, TablesSizedForTheMaximumTakeNoMemoryUntilUsed) {
  {
    alignas(CacheBucket) uint8_t bucket[sizeof(CacheBucket)];
    std::memset(bucket, 0xA5, sizeof bucket);
    new (bucket) CacheBucket();
    std::atomic<CacheFrame*> entry(nullptr);
    const uint8_t zeros[sizeof(CacheBucket)] = {};
    EXPECT_EQ(std::memcmp(bucket, zeros, sizeof bucket), 0) << "an empty bucket is not all zero bytes";
    EXPECT_EQ(std::memcmp(&entry, zeros, sizeof entry), 0) << "an empty ring entry is not all zero bytes";
  }
  auto resident_bytes = [] {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return uint64_t(resident) * uint64_t(sys_page_size());
  };
  const uint64_t before = resident_bytes();
  make(64, 2 * MB, 1 * MB, 2 * GB);
  const uint64_t grown = resident_bytes() - before;
  EXPECT_LT(grown, 40 * MB) << "a cache of 2 MB took " << grown / MB << " MB";
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      for (uint32_t p = 0; p < 64; ++p) bump(p);
      flush();
    });
    g.wait();
  });
  for (uint32_t p = 0; p < 64; ++p) EXPECT_EQ(counter_on_disk(p), 1u) << "page " << p;
}

TEST_F(SizedCacheTest, GrowthAndShrinkStayWithinTheMinimumAndMaximum) {
  make(64, 2 * MB, 1 * MB, 4 * MB);
  const uint64_t start = cache_current_size();
  EXPECT_GE(start, 2 * MB);
  EXPECT_EQ(cache_maximum_size() / MB, 4u);
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      const uint32_t before = cache_->committed_buffers();
      EXPECT_EQ(cache_resize_to(64 * MB), 1);  // clamped to the maximum
      EXPECT_EQ(cache_current_size(), cache_maximum_size());
      EXPECT_GT(cache_->committed_buffers(), before);
      EXPECT_EQ(cache_resize_to(64 * MB), 0);  // nothing to do
      CacheSizePlan beyond;
      ASSERT_TRUE(cache_plan_size(8 * MB, SHIFT, 4096, &beyond));
      EXPECT_EQ(cache_->grow(beyond), 0);  // beyond the reservation
      // Every page read once, then the cache shrinks to its minimum: clean idle buffers go.
      for (uint32_t p = 0; p < 64; ++p) (void)page_cache()->fix_read(1, p);
      EXPECT_EQ(cache_resize_to(0), 1);
      EXPECT_EQ(cache_current_size(), cache_minimum_size());
      CacheSizePlan minimum;
      ASSERT_TRUE(cache_plan_size(cache_minimum_size(), SHIFT, 4096, &minimum));
      EXPECT_EQ(cache_->committed_buffers(), minimum.page_count);
      uint32_t c111 = 0;
      ASSERT_TRUE(ctr_get_server(CTR_CACHE_CURRENT_KB, &c111));
      EXPECT_EQ(c111, cache_current_size() / 1024);
      // Every page is still read right after the shrink.
      for (uint32_t p = 0; p < 64; ++p) {
        PageReadGuard f = page_cache()->fix_read(1, p);
        uint32_t first;
        std::memcpy(&first, f.data(), 4);
        EXPECT_EQ(first, p);
      }
      // The reservation of pages grows the cache when asked to.
      EXPECT_EQ(cache_reserve_pages(page_cache()->pages_in_use() + 64, false), 0);
      EXPECT_EQ(cache_reserve_pages(page_cache()->pages_in_use() + 64, true), 1);
      EXPECT_GT(cache_current_size(), cache_minimum_size());
      EXPECT_GT(cache_usable_pages(), 0u);
    });
    g.wait();
  });
}

// A dynamic cache whose pages in use do not fit turns over again and again: it grows (by a
// quarter at a time, within its maximum and the file's size) instead of reading the same
// pages for ever; a cache of fixed size stays as it is. Before, a dynamic cache grew only
// when every frame was pinned, so one large statement over a file a little larger than the
// cache read and wrote its pages over and over until the resize task's next pass.
TEST_F(SizedCacheTest, ACacheThatTurnsOverGrowsWithinItsMaximum) {
  struct Case {
    const char* name;
    bool dynamic;
    bool grows;
  };
  for (const Case& c : {Case{"dynamic", true, true}, Case{"fixed", false, false}}) {
    SCOPED_TRACE(c.name);
    make(1024, 1 * MB, 1 * MB, 16 * MB, c.dynamic);  // a 4 MB file, a 1 MB cache
    const uint64_t start = cache_current_size();
    cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
      TaskGroup g(1);
      g.spawn([&] {
        for (int round = 0; round < 6; ++round) {
          for (uint32_t p = 0; p < 1024; ++p) {
            PageReadGuard f = page_cache()->fix_read(1, p);
            uint32_t first;
            std::memcpy(&first, f.data(), 4);
            ASSERT_EQ(first, p);
          }
        }
      });
      g.wait();
    });
    if (c.grows) {
      EXPECT_GT(cache_current_size(), start);
      // Never beyond the file and its quarter (and the maximum).
      EXPECT_LE(cache_current_size(), 5 * MB + 256 * 1024);
      EXPECT_LE(cache_current_size(), cache_maximum_size());
    } else {
      EXPECT_EQ(cache_current_size(), start);
    }
    TearDown();
    cache_ = nullptr;
    fd_ = -1;
  }
}

// One pass that changes every page of a file four times the cache's size (an insert burst
// does the same with new pages): a cache that may grow grows while the pass runs rather
// than writing out changed pages first. The cache used to measure only from its first full
// turnover and to grow after a second one, so that about half the file was written page by
// page before it grew at all.
TEST_F(SizedCacheTest, ACacheFillingWithChangedPagesGrowsBeforeWritingMostOfThem) {
  make(1024, 1 * MB, 1 * MB, 16 * MB, true);  // a 4 MB file, a 1 MB cache
  const uint64_t start = cache_current_size();
  uint64_t written = 0;
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      for (uint32_t p = 0; p < 1024; ++p) bump(p);
    });
    g.wait();
    written = cache_->victim_writes() + cache_->ahead_writes();
  });
  EXPECT_GT(cache_current_size(), 2 * start);
  EXPECT_LT(written, 1024u / 3) << "changed pages written before the cache grew";
  // Nothing was lost on the way: every page holds its one change once flushed.
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] { flush(); });
  for (uint32_t p = 0; p < 1024; p += 97) EXPECT_EQ(counter_on_disk(p), 1u) << p;
}

TEST_F(SizedCacheTest, ABusyBufferAboveTheLimitGoesWhenItComesFree) {
  make(64, 4 * MB, 1 * MB, 4 * MB);
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      // Pin and change pages everywhere in the buffers; then shrink.
      std::vector<PageWriteGuard> held;
      for (uint32_t p = 0; p < 48; ++p) bump(p);
      for (uint32_t p = 0; p < 8; ++p) held.push_back(page_cache()->fix_update(1, p));
      const uint32_t before = cache_->committed_buffers();
      EXPECT_EQ(cache_resize_to(1 * MB), 1);
      const uint32_t after = cache_->committed_buffers();
      EXPECT_LT(after, before);
      // The pinned pages keep their bytes whatever their buffer.
      for (uint32_t p = 0; p < 8; ++p) {
        uint32_t first;
        std::memcpy(&first, held[p].data(), 4);
        EXPECT_EQ(first, p);
      }
      held.clear();
      flush();
      // Reading other pages makes the victim search meet the rest of the old buffers.
      for (int round = 0; round < 4; ++round) {
        for (uint32_t p = 0; p < 64; ++p) (void)page_cache()->fix_read(1, p);
      }
      CacheSizePlan minimum;
      ASSERT_TRUE(cache_plan_size(1 * MB, SHIFT, 4096, &minimum));
      EXPECT_EQ(cache_->committed_buffers(), minimum.page_count);
    });
    g.wait();
  });
  for (uint32_t p = 0; p < 48; ++p) EXPECT_EQ(counter_on_disk(p), 1u) << p;
}

// Sixteen tasks read and change 1,024 pages (four times the minimum) while a seventeenth
// grows and shrinks the cache between 1 and 4 MB: no change is lost, no pin is left, and
// every page is fixed again at the end (a buffer of a decommitted unit still in use would
// fault there). Run with fibers and with operating-system threads: threads are preempted
// anywhere, between a buffer leaving one frame and reaching the next, where fibers switch
// only at their waits.
// The resize task's passes on a running cache: each case's figures give the size it must
// end at (the plan of the expected target), and every page still reads its own bytes.
TEST_F(SizedCacheTest, TheResizeTaskResizesTheRunningCacheFromItsFigures) {
  make(512, 4 * MB, 1 * MB, 16 * MB);
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      // The open files' bytes bound the target: the registered file only.
      EXPECT_EQ(cache_open_files_total(), uint64_t{512} * PAGE);
      for (uint32_t p = 0; p < 512; p += 3) bump(p);
      struct PassCase {
        const char* name;
        uint64_t files_total;
        uint32_t tick_step;      // milliseconds since the previous sample
        uint32_t replacements;   // clean replacements since the previous sample
        uint64_t working_set;
        int changed;
        uint64_t size;           // the size it ends at (0: unchanged)
      };
      const PassCase cases[] = {
          {"more cache than data: shrinks to the files' bytes", 2 * MB, 60000, 50, 1 * GB, 1, 2 * MB},
          {"busy and more data: grows toward the files' bytes", 12 * MB, 60000, 50, 1 * GB, 1, 12 * MB},
          {"samples less than a second apart: no growth", 15 * MB, 500, 50, 1 * GB, 0, 0},
          {"no clean replacement: no growth", 15 * MB, 60000, 0, 1 * GB, 0, 0},
          {"no working set and no replacement: unchanged", 1 * MB, 60000, 0, 0, 0, 0},
          {"a step below 64 KB is ignored", 12 * MB + 32 * 1024, 60000, 50, 1 * GB, 0, 0},
          {"no open file: never grows", 0, 60000, 50, 1 * GB, 0, 0},
      };
      CacheResizeSample previous{1000, 900, 100, 10, 5000};
      for (const PassCase& c : cases) {
        TASK_TRACE(c.name);
        CacheResizeSample latest = previous;
        latest.requests += 10000;
        latest.hits += 9000;
        latest.reads += 1000;
        latest.replacements += c.replacements;
        latest.tick += c.tick_step;
        CacheResizeInputs in = cache_resize_gather(previous, latest);
        in.working_set = c.working_set;
        in.available_physical = 8 * GB;
        in.files_total = c.files_total;
        const uint64_t before = cache_current_size();
        EXPECT_EQ(cache_resize_apply(in), c.changed);
        if (c.size != 0) {
          CacheSizePlan expected;
          ASSERT_TRUE(cache_plan_size(c.size, SHIFT, 4096, &expected));
          EXPECT_EQ(cache_current_size(), expected.total_bytes);
        } else {
          EXPECT_EQ(cache_current_size(), before);
        }
        uint32_t c111 = 0;
        ASSERT_TRUE(ctr_get_server(CTR_CACHE_CURRENT_KB, &c111));
        EXPECT_EQ(c111, cache_current_size() / 1024);
        previous = latest;
      }
      flush();
      for (uint32_t p = 0; p < 512; ++p) {
        PageReadGuard f = page_cache()->fix_read(1, p);
        uint32_t v[2];
        std::memcpy(v, f.data(), 8);
        EXPECT_EQ(v[0], p);
        EXPECT_EQ(v[1], p % 3 == 0 ? 1u : 0u) << "page " << p;
      }
    });
    g.wait();
  });
}

// The task on its own timer: a cache larger than its open files shrinks to them without
// anyone asking (the server's cache follows its data), and stopping waits for a pass.
TEST_F(SizedCacheTest, TheResizeTaskShrinksTheCacheOnItsOwnTimer) {
  make(512, 4 * MB, 1 * MB, 16 * MB);
  const uint32_t passes = cache_resizer_passes();
  class EndWorkLoop final : public WorkItem {
   public:
    int run(TaskContext*) override { return 0; }
  };
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    test_timer_service_reset();
    ASSERT_NE(thr_start_task_thread(timer_thread_main, 16384, sizeof(TaskContext)), nullptr);
    TaskGroup workers(1);
    workers.spawn([] { thr_work_loop(); });
    TaskGroup g(1);
    g.spawn([&] {
      cache_resizer_start(20);
      CacheSizePlan files;
      ASSERT_TRUE(cache_plan_size(uint64_t{512} * PAGE, SHIFT, 4096, &files));
      for (int i = 0; i < 1000 && cache_current_size() > files.total_bytes; ++i) thr_sleep(10);
      cache_resizer_stop();
      EXPECT_EQ(cache_current_size(), files.total_bytes);
      EXPECT_GE(cache_resizer_passes() - passes, 2u);  // the first pass only samples
      cache_resizer_stop();  // a second stop is harmless
    });
    g.wait();
    timer_service_stop();
    EndWorkLoop end;
    thr_post_work(&end);
    workers.wait();
  });
}

void SizedCacheTest::stress_grow_and_shrink(TaskMode mode) {
  constexpr uint32_t PAGES = 1024, TASKS = 16;
  const uint32_t steps = static_cast<uint32_t>(rowan_test::scaled(600, 100));
  make(PAGES, 1 * MB, 1 * MB, 4 * MB);
  std::vector<uint32_t> expected(PAGES, 0);
  std::mutex m;
  std::atomic<bool> done{false};
  std::atomic<int> resizes{0};
  cache_test::run_with_cache_io(mode, [&] {
    TaskGroup group(TASKS + 1);
    group.spawn([&] {
      // Up and down between the minimum and maximum while the others work.
      uint64_t sizes[] = {4 * MB, 1 * MB, 3 * MB, 2 * MB, 1 * MB};
      for (uint32_t i = 0; !done.load(std::memory_order_acquire); ++i) {
        resizes.fetch_add(cache_resize_to(sizes[i % 5]));
        thr_yield();
      }
    });
    std::atomic<uint32_t> finished{0};
    for (uint32_t t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        std::mt19937 rng(t + 7);
        std::vector<uint32_t> mine(PAGES, 0);
        // Work goes on past `steps` until the cache has been resized a few times under it
        // (a fast machine can finish the steps between two resizes), within a bound.
        for (uint32_t i = 0; i < steps || (resizes.load() < 3 && i < 50 * steps); ++i) {
          uint32_t p = rng() % PAGES;
          if (rng() % 3 == 0) {
            PageReadGuard f = page_cache()->fix_read(1, p);
            uint32_t first;
            std::memcpy(&first, f.data(), 4);
            EXPECT_EQ(first, p);
          } else {
            bump(p);
            ++mine[p];
          }
        }
        {
          std::lock_guard<std::mutex> g(m);
          for (uint32_t p = 0; p < PAGES; ++p) expected[p] += mine[p];
        }
        if (finished.fetch_add(1) + 1 == TASKS) done.store(true, std::memory_order_release);
      });
    }
    group.wait();
    flush();
  });
  EXPECT_GT(resizes.load(), 2);
  for (uint32_t p = 0; p < PAGES; ++p) EXPECT_EQ(counter_on_disk(p), expected[p]) << p;
  // No pin is left behind: a write fix of every page would wait for ever on one.
  cache_test::in_task([&] {
    for (uint32_t p = 0; p < PAGES; ++p) {
      PageWriteGuard f = page_cache()->fix_update(1, p);  // would wait for ever on a lost pin
      uint32_t first;
      std::memcpy(&first, f.data(), 4);
      EXPECT_EQ(first, p);
    }
  });
}

TEST_F(SizedCacheTest, StressGrowAndShrinkUnderSixteenTasksLoseNoUpdate) { stress_grow_and_shrink(TaskMode::Fiber); }

TEST_F(SizedCacheTest, StressGrowAndShrinkUnderSixteenThreadsLoseNoUpdate) { stress_grow_and_shrink(TaskMode::Thread); }

}  // namespace

}  // namespace cache_sizing_test
