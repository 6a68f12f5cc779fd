// The page cache in large-memory mode, over physical pages and over the paging-file
// emulation: more pages than windows pinned and unpinned in turn keep their contents without
// a file read, changed pages keep their changes through the window search's writes, every
// window can be pinned at once, tasks pinning and changing pages over more pages than
// windows lose nothing, and the emulation's paging file never holds a page in plain text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../runtime/engine_heap_harness.h"
#include "../runtime/task_harness.h"
#include "cache/cache_sizing.h"
#include "cache/database_file.h"
#include "cache/large_memory.h"
#include "cache/os_file.h"
#include "cache/page_guard.h"
#include "cache_test_support.h"
#include "common/scale_test_support.h"
#include "db_page_ops.h"
#include "platform/file_faults.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/page_source_services.h"

namespace cache_windows_test {

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;

class BareFile : public DatabaseFile {
 public:
  int check_page(const void*, uint32_t) override { return 0; }
};

DbFileSet g_window_set;

// Reads of the test file counted by the platform layer's read hook.
std::atomic<uint32_t> g_file_reads{0};
void count_read(int, uint64_t, uint64_t, void*) { g_file_reads.fetch_add(1); }

enum class Pages { Memory, Emulated };

class CacheWindows : public ::testing::TestWithParam<Pages> {
 protected:
  // A file of `pages` pages (each its page number and a zero counter) and a cache of
  // `physical` pages in `windows` windows.
  void make(uint32_t physical, uint32_t windows, uint32_t pages) {
    fd_ = cache_test::make_page_file(pages, PAGE);
    ASSERT_GE(fd_, 0);
    cache_test::attach_bare_file(&file_, &os_, fd_, "windows.db", SHIFT, pages, &g_window_set, 1);
    if (GetParam() == Pages::Emulated) {
      paging_ = dir_.file("paging.bin");
      awe_emulation_enable(paging_.c_str());
    }
    cache_ = PageCache::create_windowed(SHIFT, physical, windows);
    ASSERT_NE(cache_, nullptr);
    page_source_set_services(test_heap_pages());
    g_page_cache = cache_;
  }
  void TearDown() override {
    test_file_hold_reads(nullptr, nullptr);
    cache_test::stop_test_cache(&cache_);
    if (!paging_.empty()) awe_emulation_disable();
    dbf_set_unregister(&g_window_set);
    g_window_set.files[0] = nullptr;
    if (fd_ >= 0) ::close(fd_);
    g_server_state.store(ERR_SUCCESS);
  }
  uint32_t word_on_disk(uint32_t page, uint32_t offset) {
    uint32_t v = 0;
    EXPECT_EQ(::pread(fd_, &v, 4, static_cast<off_t>(page) * PAGE + offset), 4);
    return v;
  }
  void in_task(const std::function<void()>& body) {
    cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
      TaskGroup group(1);
      group.spawn(body);
      group.wait();
    });
  }
  // Adds one to the page's counter and fills the rest of the page with a pattern of it.
  static void bump(uint32_t page) {
    PageWriteGuard f = page_cache()->fix_update(1, page);
    uint32_t v;
    std::memcpy(&v, f.data() + 4, 4);
    ++v;
    std::memcpy(f.data() + 4, &v, 4);
    std::memset(f.data() + 64, static_cast<int>(page * 7 + v), PAGE - 64);
  }
  // The page holds its number, `count` and the pattern of both.
  static ::testing::AssertionResult holds(const uint8_t* data, uint32_t page, uint32_t count) {
    uint32_t w[2];
    std::memcpy(w, data, sizeof w);
    if (w[0] != page || w[1] != count) {
      return ::testing::AssertionFailure() << "page " << page << " holds " << w[0] << " / " << w[1];
    }
    const uint8_t fill = static_cast<uint8_t>(page * 7 + count);
    for (uint32_t i = 64; i < PAGE; ++i) {
      if (data[i] != fill) return ::testing::AssertionFailure() << "page " << page << " byte " << i;
    }
    return ::testing::AssertionSuccess();
  }

  ScratchDir dir_;
  std::string paging_;
  int fd_ = -1;
  OsFile os_{};
  BareFile file_;
  PageCache* cache_ = nullptr;
};

TEST_P(CacheWindows, MorePagesThanWindowsKeepTheirContentsWithoutReadingAgain) {
  make(32, 8, 32);
  in_task([&] {
    // Every page changed once: 32 pages in 8 windows, the changed ones written by the window
    // search before their windows serve others.
    for (uint32_t p = 0; p < 32; ++p) bump(p);
    const uint64_t maps0 = cache_->window_maps();
    g_file_reads.store(0);
    test_file_hold_reads(&count_read, nullptr, fd_);
    for (uint32_t round = 1; round <= 3; ++round) {
      for (uint32_t p = 0; p < 32; ++p) {
        {
          PageReadGuard r = cache_->fix_read(1, p);
          EXPECT_TRUE(holds(r.data(), p, round)) << "round " << round;
        }
        bump(p);
      }
    }
    // The pages stayed in the cache's physical pages: pins mapped windows, nothing was read.
    EXPECT_EQ(g_file_reads.load(), 0u);
    EXPECT_GE(cache_->window_maps() - maps0, 3u * (32 - 8));
    // Every window pinned at once.
    {
      std::vector<PageReadGuard> pins;
      for (uint32_t p = 10; p < 18; ++p) pins.push_back(cache_->fix_read(1, p));
      for (uint32_t i = 0; i < pins.size(); ++i) EXPECT_TRUE(holds(pins[i].data(), 10 + i, 4));
    }
    thr_current_task()->exclusive_nesting = 1;
    cache_->flush_database(1);
    thr_current_task()->exclusive_nesting = 0;
  });
  for (uint32_t p = 0; p < 32; ++p) {
    EXPECT_EQ(word_on_disk(p, 0), p);
    EXPECT_EQ(word_on_disk(p, 4), 4u) << p;
  }
  CacheCensus census = cache_->census();
  EXPECT_EQ(census.with_buffer, 32u);  // every physical page still held by a frame
  EXPECT_EQ(census.pinned, 0u);
}

// Pages beyond the physical pages go (their physical pages taken by the victim search, with
// or without a window) and come back from the file with their changes.
TEST_P(CacheWindows, PagesBeyondThePhysicalPagesAreWrittenAndReadBack) {
  make(16, 4, 64);
  in_task([&] {
    for (uint32_t round = 0; round < 3; ++round) {
      for (uint32_t p = 0; p < 64; ++p) {
        {
          PageReadGuard r = cache_->fix_read(1, p);
          if (round > 0) {
            EXPECT_TRUE(holds(r.data(), p, round)) << "round " << round;
          }
        }
        bump(p);
      }
    }
    thr_current_task()->exclusive_nesting = 1;
    cache_->flush_database(1);
    thr_current_task()->exclusive_nesting = 0;
  });
  for (uint32_t p = 0; p < 64; ++p) EXPECT_EQ(word_on_disk(p, 4), 3u) << p;
}

TEST_P(CacheWindows, ConcurrentTasksOverMorePagesThanWindowsLoseNoChange) {
  constexpr uint32_t TASKS = 6;
  constexpr uint32_t PAGES = 48;
  const uint32_t steps = static_cast<uint32_t>(rowan_test::scaled(3000, 400));
  make(24, 8, PAGES);
  std::vector<uint32_t> expected(PAGES, 0);
  std::mutex m;
  std::atomic<uint32_t> wrong{0};
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup group(TASKS);
    for (uint32_t t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        std::mt19937 rng(7 + t);
        std::vector<uint32_t> mine(PAGES, 0);
        for (uint32_t i = 0; i < steps; ++i) {
          const uint32_t p = rng() % PAGES;
          if (rng() % 4 == 0) {
            PageWriteGuard f = page_cache()->fix_update(1, p);
            uint32_t w[3];
            std::memcpy(w, f.data(), sizeof w);
            if (w[0] != p || w[1] != w[2]) wrong.fetch_add(1);
            ++w[1];
            ++w[2];
            std::memcpy(f.data(), w, sizeof w);
            ++mine[p];
          } else {
            PageReadGuard f = page_cache()->fix_read(1, p);
            uint32_t w[3];
            std::memcpy(w, f.data(), sizeof w);
            if (w[0] != p || w[1] != w[2]) wrong.fetch_add(1);
          }
        }
        std::lock_guard<std::mutex> g(m);
        for (uint32_t p = 0; p < PAGES; ++p) expected[p] += mine[p];
      });
    }
    group.wait();
    TaskGroup flusher(1);
    flusher.spawn([&] {
      thr_current_task()->exclusive_nesting = 1;
      page_cache()->flush_database(1);
      thr_current_task()->exclusive_nesting = 0;
    });
    flusher.wait();
  });
  EXPECT_EQ(wrong.load(), 0u);
  for (uint32_t p = 0; p < PAGES; ++p) {
    EXPECT_EQ(word_on_disk(p, 4), expected[p]) << p;
    EXPECT_EQ(word_on_disk(p, 8), expected[p]) << p;
  }
  EXPECT_EQ(cache_->census().pinned, 0u);
}

TEST_P(CacheWindows, ThePagingFileNeverHoldsAPageInPlainText) {
  if (GetParam() != Pages::Emulated) GTEST_SKIP() << "no paging file over physical pages";
  make(16, 4, 16);
  in_task([&] {
    for (uint32_t p = 0; p < 16; ++p) {
      PageWriteGuard f = cache_->fix_update(1, p);
      for (uint32_t i = 16; i + 11 <= PAGE; i += 11) std::memcpy(f.data() + i, "plain words", 11);
    }
    // Each page in turn through the windows, so every one goes out to the file and back.
    for (uint32_t p = 0; p < 16; ++p) {
      PageReadGuard r = cache_->fix_read(1, p);
      EXPECT_EQ(std::memcmp(r.data() + 16, "plain words", 11), 0) << p;
    }
    std::string file = read_whole_file(paging_);
    EXPECT_GE(file.size(), 16u * PAGE);
    EXPECT_EQ(file.find("plain words"), std::string::npos);
  });
}

// Start-up sizing that asks for large memory builds a windowed cache of the chosen size
// (every page with a window where the address space allows it) that neither grows nor
// shrinks, and reports itself with the large-memory line.
TEST(CacheWindowsStartUp, LargeMemoryBuildsACacheInWindows) {
  CacheSizeInputs in;
  in.large_memory = in.physical_routines = in.lock_pages_privilege = true;
  in.page_shift = 12;
  in.total_physical = 16ull << 30;
  in.available_physical = 8ull << 30;
  in.files_total = 4ull << 20;  // the initial size is bounded by the files
  PageCache* c = cache_create_sized(in);
  ASSERT_NE(c, nullptr);
  page_source_set_services(test_heap_pages());
  EXPECT_TRUE(c->windowed());
  EXPECT_EQ(c->frame_budget(), 1024u);
  EXPECT_EQ(c->window_count(), 1024u);
  EXPECT_EQ(c->sizing(), nullptr);
  PageCache::destroy(c);
}

INSTANTIATE_TEST_SUITE_P(Pages, CacheWindows, ::testing::Values(Pages::Memory, Pages::Emulated),
                         [](const ::testing::TestParamInfo<Pages>& info) {
                           return info.param == Pages::Memory ? std::string("Memory") : std::string("Emulated");
                         });

}  // namespace

}  // namespace cache_windows_test
