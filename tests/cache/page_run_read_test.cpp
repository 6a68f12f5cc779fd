// Run reads (up to 32 consecutive pages in one transfer), the free-request counter of the
// server counters, and the idle writer's timer that writes a changed page once the files
// have been quiet for 30 ms.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "common/task_trace.h"
#include "db_page_ops.h"
#include "../runtime/task_harness.h"
#include "cache/database_file.h"
#include "cache/page_guard.h"
#include "cache/page_io_request.h"
#include "runtime/counters.h"
#include "runtime/timer.h"
#include "runtime/timer_internal.h"
#include "runtime/work.h"

namespace page_run_read_test {

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint8_t DB = 6;
constexpr uint32_t FILE_PAGES = 80;

// A bare file (no set: pages as they stand on disk) that counts the transfers it starts.
class CountingFile : public DatabaseFile {
 public:
  void before_update(CacheFrame*) override {}
  int check_page(const void*, uint32_t) override { return 0; }
  int start_read(PageIoRequest* r) override {
    reads.fetch_add(1);
    return DatabaseFile::start_read(r);
  }
  int start_run_read(PageIoRequest* r) override {
    run_reads.fetch_add(1);
    return DatabaseFile::start_run_read(r);
  }
  std::atomic<int> reads{0};
  std::atomic<int> run_reads{0};
};

// done() runs on the completion of the transfer, on a page I/O thread.
class TestRun final : public PageRunRead {
 public:
  void prepare() override { ++prepared; }
  void done() override { finished.fetch_add(1); }
  // The record must live until its pages reached their frames.
  void wait_done() {
    yield_until([this] { return finished.load() != 0; });
  }
  int prepared = 0;
  std::atomic<int> finished{0};
};

// Completions on the page I/O threads change counter 106 meanwhile.
uint32_t server_counter(int n) {
  return std::atomic_ref<uint32_t>(g_server_counters[n - SERVER_COUNTER_FIRST]).load(std::memory_order_acquire);
}

class RunReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = cache_test::make_page_file(FILE_PAGES, PAGE, [](uint32_t p, uint8_t* data) {
      for (uint32_t k = 0; k < PAGE; k += 4) {
        uint32_t v = k == 0 ? p : p * 7919u + k;
        std::memcpy(data + k, &v, 4);
      }
    });
    ASSERT_GE(fd_, 0);
    cache_test::attach_bare_file(&file_, &os_, fd_, "run.db", SHIFT, FILE_PAGES, &set_, DB);
    cache_ = cache_test::start_test_cache(SHIFT, 64);
    buffer_ = static_cast<uint8_t*>(std::aligned_alloc(4096, PAGE_RUN_MAX * PAGE));
  }
  void TearDown() override {
    cache_test::stop_test_cache(&cache_);
    dbf_set_unregister(&set_);
    ::close(fd_);
    std::free(buffer_);
  }
  void in_task(const std::function<void()>& body) {
    cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
      TaskGroup group(1);
      group.spawn(body);
      group.wait();
    });
  }
  bool holds_file_page(const CacheFrame* f, uint32_t page) {
    for (uint32_t k = 4; k < PAGE; k += 4) {
      uint32_t v;
      std::memcpy(&v, f->data + k, 4);
      if (v != page * 7919u + k) return false;
    }
    return true;
  }
  void setup_run(TestRun* run, uint32_t first, uint32_t count, uint32_t mask) {
    run->database = DB;
    run->file = nullptr;
    run->first_page = first;
    run->count = count;
    run->mask = mask;
    run->buffer = buffer_;
  }

  int fd_ = -1;
  OsFile os_{};
  CountingFile file_;
  DbFileSet set_;
  PageCache* cache_ = nullptr;
  uint8_t* buffer_ = nullptr;
};

TEST_F(RunReadTest, ARunReadFillsConsecutiveFramesInOneTransfer) {
  in_task([&] {
    EXPECT_EQ(server_counter(CTR_FREE_PAGE_REQUESTS), 100u);
    // Page 13 is cached already: its bit is cleared and its frame left alone.
    (void)cache_->fix_read(DB, 13);
    int reads_before = file_.reads.load();
    TestRun run;
    setup_run(&run, 10, 20, 0xFFFFFu & ~(1u << 5));  // page 15 not wanted
    EXPECT_EQ(cache_->prefetch_run(&run), 1);
    EXPECT_EQ(file_.run_reads.load(), 1);
    EXPECT_EQ(file_.reads.load(), reads_before);
    EXPECT_EQ(run.prepared, 1);
    run.wait_done();
    EXPECT_EQ(run.finished.load(), 1);
    EXPECT_EQ(run.mask, 0xFFFFFu & ~(1u << 5) & ~(1u << 3));
    for (uint32_t i = 0; i < 20; ++i) {
      TASK_TRACE(i);
      if (i == 3 || i == 5) {
        EXPECT_EQ(run.frames[i], nullptr);
        continue;
      }
      CacheFrame* f = run.frames[i];
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(cache_frame_page(f), 10 + i);
      EXPECT_EQ(f->io_state, 0);
      EXPECT_TRUE(holds_file_page(f, 10 + i));
      // A fix finds the page without reading it again.
      EXPECT_EQ(cache_->fix_read(DB, 10 + i).frame(), f);
    }
    EXPECT_EQ(file_.reads.load(), reads_before);
    // Page 15 was not asked for: still not cached, so a prefetch starts a read.
    EXPECT_EQ(cache_->prefetch_page(DB, 15), 1);
    cache_io_wait_all();
    EXPECT_EQ(server_counter(CTR_FREE_PAGE_REQUESTS), 100u);
  });
  // The requests end with the package (as at the server's stop).
  EXPECT_EQ(server_counter(CTR_FREE_PAGE_REQUESTS), 0u);
}

TEST_F(RunReadTest, RunsThatCannotBeReadStartNothing) {
  in_task([&] {
    for (uint32_t p = 30; p < 34; ++p) (void)cache_->fix_read(DB, p);
    struct Case {
      const char* what;
      uint32_t first, count, mask;
      uint32_t flags;
    } cases[] = {
        {"every page cached", 30, 4, 0xF, 0},
        {"run leaves the file", FILE_PAGES - 4, 8, 0xFF, 0},
        {"file refuses run reads", 40, 8, 0xFF, DBF_FLAG_NO_RUN_READS},
        {"empty mask", 40, 8, 0, 0},
    };
    for (const Case& c : cases) {
      TASK_TRACE(c.what);
      file_.flags.store(c.flags);
      TestRun run;
      setup_run(&run, c.first, c.count, c.mask);
      EXPECT_EQ(cache_->prefetch_run(&run), 0);
      EXPECT_EQ(file_.run_reads.load(), 0);
      EXPECT_EQ(run.prepared, 0);
      EXPECT_EQ(run.finished.load(), 0);
    }
    file_.flags.store(0);
    // Nothing of the refused runs was cached.
    EXPECT_EQ(cache_->prefetch_page(DB, 41), 1);
    cache_io_wait_all();
    EXPECT_EQ(server_counter(CTR_FREE_PAGE_REQUESTS), 100u);
  });
}

// Many tasks reading, prefetching and writing at once: every request record comes back, so
// the server's free-request counter ends at 100 again.
TEST_F(RunReadTest, ConcurrentBurstReturnsEveryRequestRecord) {
  constexpr int TASKS = 6;
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    std::vector<std::vector<uint8_t>> buffers(TASKS);
    TaskGroup group(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        uint8_t* mine = static_cast<uint8_t*>(std::aligned_alloc(4096, 8 * PAGE));
        for (uint32_t round = 0; round < 40; ++round) {
          uint32_t page = (round * 11 + t * 5) % FILE_PAGES;
          cache_->prefetch_page(DB, page);
          TestRun run;
          run.database = DB;
          run.first_page = (round * 3 + t) % (FILE_PAGES - 8);
          run.count = 8;
          run.mask = 0xFF;
          run.buffer = mine;
          if (cache_->prefetch_run(&run) == 1) run.wait_done();
          (void)cache_->fix_update(DB, page);
          if (round % 4 == 0) cache_write_behind_step(DB, 1);
        }
        std::free(mine);
      });
    }
    group.wait();
    cache_io_wait_all();
    EXPECT_EQ(server_counter(CTR_FREE_PAGE_REQUESTS), 100u);
    EXPECT_EQ(cache_io_free_requests(), 100);
    cache_->invalidate_database(DB, true);
    cache_io_wait_all();
  });
}

// ---- the idle writer's timer ----

std::mutex g_write_times_mutex;
std::vector<std::pair<uint64_t, std::chrono::steady_clock::time_point>> g_write_times;
bool g_record_writes = false;

class StopItem final : public WorkItem {
 public:
  int run(TaskContext*) override { return 0; }
};

// Records when each page write starts, then writes as the real file does.
class ImmediateFile : public DatabaseFile {
 public:
  void before_update(CacheFrame*) override {}
  int check_page(const void*, uint32_t) override { return 0; }
  int start_write(PageIoRequest* request) override {
    {
      std::lock_guard<std::mutex> g(g_write_times_mutex);
      if (g_record_writes)
        g_write_times.emplace_back(request->frame->file_page - page_base, std::chrono::steady_clock::now());
    }
    return DatabaseFile::start_write(request);
  }
};

TEST(IdleWriter, WritesAChangedIdlePageAbout30MsAfterTheLastTransfer) {
  int fd = cache_test::make_page_file(16, PAGE);
  ASSERT_GE(fd, 0);
  OsFile os;
  ImmediateFile file;
  DbFileSet set;
  cache_test::attach_bare_file(&file, &os, fd, "idle.db", SHIFT, 16, &set, DB);
  PageCache* cache = cache_test::start_test_cache(SHIFT, 32);
  using Clock = std::chrono::steady_clock;
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    test_timer_service_reset();
    ASSERT_NE(thr_start_task_thread(timer_thread_main, 16384, sizeof(TaskContext)), nullptr);
    TaskGroup workers(1);
    workers.spawn([] { thr_work_loop(); });
    TaskGroup group(1);
    group.spawn([&] {
      for (uint32_t p = 1; p < 8; ++p) (void)cache->fix_read(DB, p);
      {
        std::lock_guard<std::mutex> g(g_write_times_mutex);
        g_write_times.clear();
        g_record_writes = true;
      }
      // A changed page while the file keeps transferring (a read every 5 ms for 150 ms):
      // the idle writer stays quiet.
      CacheFrame* f = nullptr;  // watched after the fixes end
      {
        PageWriteGuard w = cache->fix_update(DB, 4);
        le32_put(w.data() + 8, 0xABCD);
        f = w.frame();
      }
      Clock::time_point busy_end = Clock::now() + std::chrono::milliseconds(150);
      Clock::time_point last_transfer;
      uint32_t page = 9;
      while (Clock::now() < busy_end) {
        cache->prefetch_page(DB, page);
        last_transfer = Clock::now();
        page = page == 15 ? 9 : page + 1;
        cache->invalidate_database(DB, false);  // drops the clean pages: reads again
        PageWriteGuard w = cache->fix_update(DB, 4);  // re-read and changed again
        le32_put(w.data() + 8, 0xABCD);
        f = w.frame();
        last_transfer = Clock::now();
        thr_sleep(5);
      }
      // Once quiet, the page is written by the idle writer about 30 ms after the last
      // transfer.
      Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
      // The flag changes under the page's bucket lock (the idle writer's write ends on a page
      // I/O thread).
      auto changed = [&] {
        CacheBucket* b = cache->bucket_of(4);
        lock_acquire(&b->lock);
        const bool c = cache_frame_is_changed(f);
        lock_release(&b->lock);
        return c;
      };
      while (changed() && Clock::now() < deadline) thr_sleep(2);
      EXPECT_FALSE(changed());
      // invalidate_database wrote the changed page itself during the busy phase: what
      // matters is what happened once the transfers stopped.
      std::vector<std::pair<uint64_t, Clock::time_point>> writes;
      {
        std::lock_guard<std::mutex> g(g_write_times_mutex);
        for (const auto& w : g_write_times)
          if (w.second > last_transfer) writes.push_back(w);
        g_record_writes = false;
      }
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].first, 4u);
      auto after = std::chrono::duration_cast<std::chrono::milliseconds>(writes[0].second - last_transfer).count();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // Sanitizer builds run slowly enough that a timer armed by an earlier transfer of the
      // busy phase can expire right after the last one: the lower bound is for plain builds.
      EXPECT_GE(after, 25);
#endif
      EXPECT_LT(after, 1000);
      EXPECT_GE(g_page_io->steps.load(), 1u);
      EXPECT_GE(set.idle_writes.load(), 1u);
      uint32_t v[3];
      ASSERT_EQ(::pread(fd, v, 12, 4 * PAGE), 12);
      EXPECT_EQ(v[2], 0xABCDu);
      cache->invalidate_database(DB, true);
      cache_io_wait_all();
    });
    group.wait();
    timer_service_stop();
    StopItem stop;
    thr_post_work(&stop);
    workers.wait();
  });
  cache_test::stop_test_cache(&cache);
  dbf_set_unregister(&set);
  ::close(fd);
}

}  // namespace

}  // namespace page_run_read_test
