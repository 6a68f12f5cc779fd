// Read pins taken and dropped without the bucket lock on hot pages, beside write pins,
// upgrades, evictions and the idle writer: no reader sees a page half changed or another
// page, no update is lost, every fix is counted and every pin ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "db_page_ops.h"
#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "common/scale_test_support.h"
#include "cache/database_file.h"
#include "cache/os_file.h"
#include "cache/page_guard.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/task.h"

namespace page_pin_concurrent_test {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;

class PinTestFile : public DatabaseFile {
 public:
  void before_update(CacheFrame*) override {}
  int check_page(const void*, uint32_t) override { return 0; }
};

DbFileSet g_pin_set;

// Each page holds its number, then a counter at +4 and its copy at +8: a writer changes both
// under its write pin, so a reader that sees them differ saw a page being changed.
class PagePinConcurrentTest : public ::testing::Test {
 protected:
  void make(uint32_t budget, uint32_t pages) {
    fd_ = cache_test::make_page_file(pages, PAGE);
    ASSERT_GE(fd_, 0);
    cache_test::attach_bare_file(&file_, &os_, fd_, "pins.db", SHIFT, pages, &g_pin_set, 1);
    cache_ = cache_test::start_test_cache(SHIFT, budget);
  }
  void TearDown() override {
    cache_test::stop_test_cache(&cache_);
    dbf_set_unregister(&g_pin_set);
    g_pin_set.files[0] = nullptr;
    if (fd_ >= 0) ::close(fd_);
    g_server_state.store(ERR_SUCCESS);
  }
  uint32_t word_on_disk(uint32_t page, uint32_t at) {
    uint32_t v[3];
    EXPECT_EQ(::pread(fd_, v, sizeof v, static_cast<off_t>(page) * PAGE), static_cast<ssize_t>(sizeof v));
    EXPECT_EQ(v[0], page);
    return v[at / 4];
  }
  static void bump(uint8_t* data) {
    uint32_t v;
    std::memcpy(&v, data + 4, 4);
    ++v;
    std::memcpy(data + 4, &v, 4);
    // Others run while the page is half changed: a reader let in now sees it.
    thr_yield();
    std::memcpy(data + 8, &v, 4);
  }

  int fd_ = -1;
  OsFile os_{};
  PinTestFile file_;
  PageCache* cache_ = nullptr;
};

TEST_F(PagePinConcurrentTest, ConcurrentHotReadersBesideWritersUpgradesAndEviction) {
  constexpr uint32_t BUDGET = 16, PAGES = 96, HOT = 4, READERS = 8, WRITERS = 2, CHURNERS = 2;
  const uint32_t steps = static_cast<uint32_t>(rowan_test::scaled(20000, 2000));
  make(BUDGET, PAGES);
  std::vector<uint32_t> expected(PAGES, 0);
  std::mutex m;
  std::atomic<uint32_t> torn{0}, wrong_page{0}, backwards{0};
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup group(READERS + WRITERS + CHURNERS);
    for (uint32_t t = 0; t < READERS; ++t) {
      group.spawn([&, t] {
        std::mt19937 rng(t + 1);
        std::vector<uint32_t> seen(HOT, 0);
        std::vector<uint32_t> mine(PAGES, 0);
        for (uint32_t i = 0; i < steps; ++i) {
          const uint32_t p = rng() % HOT;
          PageReadGuard f = page_cache()->fix_read(1, p);
          uint32_t w[3];
          std::memcpy(w, f.data(), sizeof w);
          if (w[0] != p) wrong_page.fetch_add(1);
          if (w[1] != w[2]) torn.fetch_add(1);
          if (w[1] < seen[p]) backwards.fetch_add(1);
          seen[p] = w[1];
          if (i % 64 == 0) {
            // Turning a read pin into a write pin closes the page to lock-free pins first.
            PageWriteGuard u = f.upgrade();
            bump(u.data());
            ++mine[p];
          }
        }
        std::lock_guard<std::mutex> g(m);
        for (uint32_t p = 0; p < PAGES; ++p) expected[p] += mine[p];
      });
    }
    for (uint32_t t = 0; t < WRITERS; ++t) {
      group.spawn([&, t] {
        std::mt19937 rng(100 + t);
        std::vector<uint32_t> mine(PAGES, 0);
        for (uint32_t i = 0; i < steps / 8; ++i) {
          // Mostly hot pages, some cold ones so that changed pages are evicted too.
          const uint32_t p = rng() % 3 != 0 ? rng() % HOT : rng() % PAGES;
          PageWriteGuard f = page_cache()->fix_update(1, p);
          bump(f.data());
          ++mine[p];
        }
        std::lock_guard<std::mutex> g(m);
        for (uint32_t p = 0; p < PAGES; ++p) expected[p] += mine[p];
      });
    }
    for (uint32_t t = 0; t < CHURNERS; ++t) {
      group.spawn([&, t] {
        // Cold pages over six times the cache: every frame, hot ones between their pins
        // included, is taken for other pages again and again.
        std::mt19937 rng(200 + t);
        for (uint32_t i = 0; i < steps / 4; ++i) {
          const uint32_t p = HOT + rng() % (PAGES - HOT);
          PageReadGuard f = page_cache()->fix_read(1, p);
          uint32_t first;
          std::memcpy(&first, f.data(), 4);
          if (first != p) wrong_page.fetch_add(1);
          if (i % 16 == 0) page_cache()->write_behind_step(FRAME_NO_DATABASE, 0);
        }
      });
    }
    group.wait();
    TaskGroup flusher(1);
    flusher.spawn([&] {
      // Every pin ended: a write pin on each hot page is granted at once with count 1.
      for (uint32_t p = 0; p < HOT; ++p) {
        PageWriteGuard f = page_cache()->fix_write(1, p);
        EXPECT_EQ(f.frame()->pin_count, 1) << p;
      }
      thr_current_task()->exclusive_nesting = 1;
      page_cache()->flush_database(1);
      thr_current_task()->exclusive_nesting = 0;
    });
    flusher.wait();
  });
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(wrong_page.load(), 0u);
  EXPECT_EQ(backwards.load(), 0u);
  for (uint32_t p = 0; p < PAGES; ++p) {
    EXPECT_EQ(word_on_disk(p, 4), expected[p]) << p;
    EXPECT_EQ(word_on_disk(p, 8), expected[p]) << p;
  }
}

TEST_F(PagePinConcurrentTest, ConcurrentReadPinsOfOnePageAreEachCountedAndAllEnd) {
  constexpr uint32_t TASKS = 8;
  const uint32_t pins = static_cast<uint32_t>(rowan_test::scaled(50000, 5000));
  make(8, 8);
  uint32_t requests0 = 0, hits0 = 0, requests1 = 0, hits1 = 0;
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup first(1);
    first.spawn([] { (void)page_cache()->fix_read(1, 3); });
    first.wait();
    ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests0);
    ctr_get_server(CTR_SERVER_CACHE_HITS, &hits0);
    TaskGroup group(TASKS);
    for (uint32_t t = 0; t < TASKS; ++t) {
      group.spawn([&] {
        for (uint32_t i = 0; i < pins; ++i) {
          PageReadGuard f = page_cache()->fix_read(1, 3);
          uint32_t first_word;
          std::memcpy(&first_word, f.data(), 4);
          EXPECT_EQ(first_word, 3u);
        }
      });
    }
    group.wait();
    ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests1);
    ctr_get_server(CTR_SERVER_CACHE_HITS, &hits1);
    TaskGroup last(1);
    last.spawn([] {
      PageWriteGuard f = page_cache()->fix_write(1, 3);
      EXPECT_EQ(f.frame()->pin_count, 1);
    });
    last.wait();
  });
  EXPECT_EQ(requests1 - requests0, TASKS * pins);
  EXPECT_EQ(hits1 - hits0, TASKS * pins);
}

TEST_F(PagePinConcurrentTest, ConcurrentWriterWhoseLastReaderLeftBeforeItsCloseIsNotLeftWaiting) {
  // A writer finds the page held by one lock-free read pin and, on its way to wait for the
  // last unpin, closes the page to lock-free pins. The reader's unpin came in between (the
  // hook ends it there, as a reader on another processor may): without the lock, waking
  // nobody. The writer must not wait for an unpin that already happened: a committing
  // insert of the OLTP benchmark at 64 connections waited so for ever, its answer unsent.
  make(8, 8);
  static CacheFrame* s_frame = nullptr;
  static std::atomic<int> s_ended{0};
  s_ended.store(0);
  std::atomic<bool> written{false};
  bool finished = false;
  std::atomic<int> held{0};
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    // Left behind, never freed, when the writer is stuck: its task still waits.
    auto* group = new TaskGroup(2);
    group->spawn([&] {
      // Read before, so that the page is in the use ring, its age is current and it opens.
      (void)page_cache()->fix_read(1, 2);
      (void)page_cache()->fix_read(1, 2);
      PageReadGuard reader = page_cache()->fix_read(1, 2);
      EXPECT_TRUE(reader.frame()->pin_count.is_last_pin_open());
      s_frame = reader.detach();  // its pin ends in the hook, as a lock-free last unpin
      test_cache_set_pin_wait_hook([](CacheFrame* f) {
        if (f == s_frame && s_ended.load() == 0 && f->pin_count.try_drop_shared(true)) s_ended.store(1);
      });
      held.store(1);
    });
    group->spawn([&] {
      yield_until([&] { return held.load() == 1; }, "the reader's pin");
      PageWriteGuard w = page_cache()->fix_write(1, 2);
      written.store(true);
    });
    const uint32_t start = thr_tick();
    while (!written.load() && thr_tick() - start < 5000) thr_yield();
    test_cache_set_pin_wait_hook(nullptr);
    finished = written.load();
    if (finished) {
      group->wait();
      delete group;
    }
  });
  EXPECT_EQ(s_ended.load(), 1) << "the reader's pin did not end in the writer's window";
  EXPECT_TRUE(finished) << "the writer waited 5 s for an unpin that had already happened";
}

TEST_F(PagePinConcurrentTest, ConcurrentWriterWaitingForReadersIsWokenByTheLastUnpin) {
  // A reader holds the page, a writer waits for it, a second reader comes in under the lock
  // meanwhile: the page must not open to lock-free pins again while the writer waits, or
  // the last unpin would end without the lock and never wake it.
  make(8, 8);
  std::atomic<int> step{0};
  std::atomic<bool> written{false};
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup group(3);
    group.spawn([&] {
      // Read before, so that the page is in the use ring, its age is current and it opens.
      (void)page_cache()->fix_read(1, 2);
      (void)page_cache()->fix_read(1, 2);
      PageReadGuard first = page_cache()->fix_read(1, 2);
      step.store(1);
      yield_until([&] { return step.load() >= 3; }, "the second reader's pin");
    });
    group.spawn([&] {
      yield_until([&] { return step.load() >= 1; }, "the first reader's pin");
      step.store(2);
      PageWriteGuard w = page_cache()->fix_write(1, 2);
      written.store(true);
    });
    group.spawn([&] {
      yield_until([&] { return step.load() >= 2; }, "the writer's start");
      // Give the writer time to queue behind the first reader's pin.
      for (int i = 0; i < 1000; ++i) thr_yield();
      PageReadGuard second = page_cache()->fix_read(1, 2);
      step.store(3);
      for (int i = 0; i < 100; ++i) thr_yield();
    });
    group.wait();
  });
  EXPECT_TRUE(written.load());
}

}  // namespace page_pin_concurrent_test
