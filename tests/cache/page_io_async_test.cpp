// Asynchronous page transfers: a prefetch that overlaps with the task's own work (measured
// against the same reads made by the fixes themselves), a fix that waits for the buffers of
// outstanding reads instead of declaring the cache exhausted, the internal errors of
// transfers that cannot be queued, and a write that fails on its completion stopping the
// database with the page still changed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "common/task_trace.h"
#include "common/wait_test_support.h"
#include "db_page_ops.h"
#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "cache/database_file.h"
#include "cache/page_guard.h"
#include "cache/page_io_request.h"
#include "platform/file_faults.h"
#include "runtime/console_services.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"

namespace page_io_async_test {

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint8_t DB = 7;
constexpr uint32_t FILE_PAGES = 160;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The task's own work between two pages: processor time, not a wait.
void spin_for_us(uint32_t us) {
  Clock::time_point end = Clock::now() + std::chrono::microseconds(us);
  while (Clock::now() < end) {
  }
}

// A bare file whose own page check passes everything, so that the cache's page-number check
// is the one that speaks.
class UncheckedFile final : public DatabaseFile {
 public:
  int check_page(const void*, uint32_t) override { return 0; }
};

class PageFileTest : public ::testing::Test {
 protected:
  void start(uint32_t budget) {
    fd_ = cache_test::make_page_file(FILE_PAGES, PAGE, [](uint32_t p, uint8_t* data) {
      for (uint32_t k = 0; k < PAGE; k += 4) {
        uint32_t v = k == 0 ? p : p * 40503u + k;
        std::memcpy(data + k, &v, 4);
      }
    });
    ASSERT_GE(fd_, 0);
    cache_test::attach_bare_file(&file_, &os_, fd_, "async.db", SHIFT, FILE_PAGES, &set_, DB);
    cache_ = cache_test::start_test_cache(SHIFT, budget);
  }
  void TearDown() override {
    cache_test::reset_test_state();
    cache_test::stop_test_cache(&cache_);
    dbf_set_unregister(&set_);
    if (fd_ >= 0) ::close(fd_);
  }
  void in_task(const std::function<void()>& body) {
    cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
      TaskGroup group(1);
      group.spawn(body);
      group.wait();
    });
  }
  bool holds(const uint8_t* data, uint32_t page) {
    for (uint32_t k = 0; k < PAGE; k += 4) {
      uint32_t v;
      std::memcpy(&v, data + k, 4);
      if (v != (k == 0 ? page : page * 40503u + k)) return false;
    }
    return true;
  }

  int fd_ = -1;
  OsFile os_{};
  UncheckedFile file_;
  DbFileSet set_;
  PageCache* cache_ = nullptr;
};

// The reads of one file as the platform layer saw them; while `held`, each waits (on the
// I/O pool's thread) until the test lets the reads go.
struct HeldReads {
  std::mutex lock;
  std::condition_variable released;
  bool held = false;                                 // guarded by lock
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, length; guarded by lock

  static void hook(int, uint64_t offset, uint64_t length, void* context) {
    auto* self = static_cast<HeldReads*>(context);
    std::unique_lock<std::mutex> g(self->lock);
    self->reads.emplace_back(offset, length);
    if (!self->released.wait_for(g, std::chrono::milliseconds(rowan_test::wait_limit_ms()), [&] { return !self->held; })) {
      self->held = false;
      ADD_FAILURE() << "a held read waited " << rowan_test::wait_limit_ms() / 1000 << " s for the prefetch calls to return";
    }
  }
  void release() {
    std::lock_guard<std::mutex> g(lock);
    held = false;
    released.notify_all();
  }
  // Reads that covered `page`.
  uint32_t reads_of(uint32_t page) {
    std::lock_guard<std::mutex> g(lock);
    uint32_t n = 0;
    for (auto& [offset, length] : reads) n += offset < uint64_t(page + 1) * PAGE && offset + length > uint64_t(page) * PAGE;
    return n;
  }
};

// 64 pages read from a disk that takes 2 ms per read, with 1.5 ms of work per page: the
// fixes alone wait for every read in turn; after a prefetch of the 64 pages the reads run
// on the I/O pool while the task works. The times (work alone 96 ms, reads alone 128 ms)
// are printed: on a loaded machine they are no test, and bench/page_cache.cpp measures
// them. What is checked does not depend on them: the prefetch returns with its reads still
// outstanding (they are held until the 64 calls have returned), and the fixes that follow
// read none of the 64 pages again: each found its page read or waited for its read.
TEST_F(PageFileTest, APrefetchOf64PagesOverlapsWithTheTasksWork) {
  start(192);  // room for both scans: no prefetched page is evicted before its fix
  constexpr uint32_t PAGES = 64;
  constexpr uint32_t LATENCY_US = 2000;
  constexpr uint32_t WORK_US = 1500;
  HeldReads held;
  in_task([&] {
    test_file_read_latency(LATENCY_US, fd_);
    auto scan = [&](uint32_t first) {
      for (uint32_t i = 0; i < PAGES; ++i) {
        spin_for_us(WORK_US);
        PageReadGuard f = cache_->fix_read(DB, first + i);
        EXPECT_TRUE(holds(f.data(), first + i));
      }
    };
    Clock::time_point t0 = Clock::now();
    scan(1);
    double serial = ms_since(t0);

    {
      std::lock_guard<std::mutex> g(held.lock);
      held.held = true;
    }
    test_file_hold_reads(&HeldReads::hook, &held, fd_);
    Clock::time_point t1 = Clock::now();
    for (uint32_t i = 0; i < PAGES; ++i) EXPECT_EQ(cache_->prefetch_page(DB, 81 + i), 1);
    double started = ms_since(t1);
    // No read can have ended: the prefetch returned with them outstanding.
    EXPECT_GT(PAGE_IO_REQUESTS - cache_io_free_requests(), 0u);
    held.release();
    // The cache's hit counter is striped per thread: ctr_get_server sums the stripes.
    uint32_t hits_before = 0, hits_after = 0;
    ASSERT_TRUE(ctr_get_server(CTR_SERVER_CACHE_HITS, &hits_before));
    scan(81);
    double overlapped = ms_since(t1);
    ASSERT_TRUE(ctr_get_server(CTR_SERVER_CACHE_HITS, &hits_after));
    uint32_t hits = hits_after - hits_before;
    test_file_read_latency(0);
    cache_io_wait_all();
    test_file_hold_reads(nullptr, nullptr);
    std::printf("[ figures  ] 64 pages, 2 ms per read, 1.5 ms of work per page: fixes alone %.1f ms; "
                "prefetch first %.1f ms (prefetch calls %.2f ms, %u of 64 fixes found the page read)\n",
                serial, overlapped, started, hits);
    RecordProperty("serial_ms", static_cast<int>(serial));
    RecordProperty("overlapped_ms", static_cast<int>(overlapped));
    for (uint32_t i = 0; i < PAGES; ++i) EXPECT_EQ(held.reads_of(81 + i), 1u) << "page " << 81 + i;
  });
}

// Every buffer of the cache belongs to a frame whose read is outstanding: a fix of another
// page waits for a read to end and takes a buffer then (without the wait: fatal 467).
TEST_F(PageFileTest, AFixWaitsWhenEveryBufferIsUnderAnOutstandingRead) {
  constexpr uint32_t BUDGET = 16;
  start(BUDGET);
  HeldReads held;
  in_task([&] {
    {
      std::lock_guard<std::mutex> g(held.lock);
      held.held = true;
    }
    test_file_hold_reads(&HeldReads::hook, &held, fd_);
    for (uint32_t p = 1; p <= BUDGET; ++p) ASSERT_EQ(cache_->prefetch_page(DB, p), 1);
    // The 16 reads are held in the file: all outstanding when the fix starts. They are let
    // go a little later, while the fix waits for one of them to end.
    EXPECT_EQ(cache_io_free_requests(), static_cast<int32_t>(PAGE_IO_REQUESTS - BUDGET));
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held.release();
    });
    uint32_t code = cache_test::fatal_code_of([&] {
      PageReadGuard f = cache_->fix_read(DB, 100);
      EXPECT_TRUE(holds(f.data(), 100));
    });
    releaser.join();
    EXPECT_EQ(code, 0u);
    cache_io_wait_all();
    test_file_hold_reads(nullptr, nullptr);
    for (uint32_t p = 1; p <= BUDGET; ++p) EXPECT_TRUE(holds(cache_test::cached_page(cache_, DB, p).data(), p));
    EXPECT_EQ(cache_io_free_requests(), static_cast<int32_t>(PAGE_IO_REQUESTS));
  });
}

// A transfer whose file cannot take it (no descriptor): the start raises its internal error,
// and the frames and requests it had are given back, so the page reads normally later.
TEST_F(PageFileTest, TransfersThatCannotBeQueuedRaiseTheirErrors) {
  start(64);
  in_task([&] {
    {
      PageWriteGuard w = cache_->fix_update(DB, 3);
      w.data()[8] = 0x5A;
    }
    auto* run_buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, PAGE_RUN_MAX * PAGE));
    struct Case {
      const char* what;
      uint32_t check;
      std::function<void()> start;
    } cases[] = {
        {"write", CHECK_DBF_WRITE_NOT_QUEUED,
         [&] {
           PageWriteGuard w = cache_->fix_write(DB, 3);
           cache_->unfix_and_write(w.detach());
         }},
        {"read", CHECK_DBF_READ_NOT_QUEUED, [&] { cache_->prefetch_page(DB, 20); }},
        {"run read", CHECK_DBF_RUN_READ_NOT_QUEUED,
         [&] {
           PageRunRead run;
           run.database = DB;
           run.first_page = 40;
           run.count = 8;
           run.mask = 0xFF;
           run.buffer = run_buffer;
           cache_->prefetch_run(&run);
         }},
    };
    for (const Case& c : cases) {
      TASK_TRACE(c.what);
      os_.handle = -1;
      EXPECT_EQ(cache_test::fatal_code_of(c.start), c.check);
      os_.handle = fd_;
      EXPECT_EQ(cache_io_free_requests(), static_cast<int32_t>(PAGE_IO_REQUESTS));
    }
    std::free(run_buffer);
    // Nothing was left under I/O: the pages read (and the changed page writes) as usual.
    EXPECT_TRUE(holds(cache_test::cached_page(cache_, DB, 20).data(), 20));
    EXPECT_TRUE(holds(cache_test::cached_page(cache_, DB, 44).data(), 44));
    EXPECT_EQ(cache_->changed_pages(DB), 1);
    {
      PageWriteGuard w = cache_->fix_write(DB, 3);
      cache_->unfix_and_write(w.detach());
    }
    cache_io_wait_all();
    EXPECT_EQ(cache_->changed_pages(DB), 0);
    uint8_t b;
    ASSERT_EQ(::pread(fd_, &b, 1, 3 * PAGE + 8), 1);
    EXPECT_EQ(b, 0x5A);
  });
}

// A write that fails on its completion (outside any task) stops the database: the flush
// waiting for it does not return as if the page had reached its file, and the page stays
// changed.
TEST_F(PageFileTest, AWriteFailingOnItsCompletionStopsTheDatabase) {
  start(64);
  in_task([&] {
    {
      PageWriteGuard w = cache_->fix_update(DB, 5);
      w.data()[8] = 0x77;
    }
    test_file_fail_op(FileFaultOp::WRITE, EIO, 0, fd_);
    uint32_t code = cache_test::fatal_code_of([&] { cache_test::in_exclusive([&] { cache_->flush_database(DB); }); });
    EXPECT_NE(code, 0u);
    EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL_OS_ERROR));
    EXPECT_EQ(file_.status, EIO);
    EXPECT_EQ(cache_->changed_pages(DB), 1);
    yield_until([] { return cache_io_free_requests() == static_cast<int32_t>(PAGE_IO_REQUESTS); });
    cache_test::reset_test_state();
    cache_->invalidate_database(DB, true);
  });
}

// fix_new_page: the caller's buffer (taken with take_page_buffer, holding page 6) becomes
// page 30's frame without a read, and what the frame of page 30 held is dropped; without a
// buffer a new page gets a frame buffer and its changes are dropped too.
TEST_F(PageFileTest, FixNewPageTakesTheCallersBufferWithoutARead) {
  start(32);
  in_task([&] {
    {
      PageWriteGuard w = cache_->fix_update(DB, 30);  // a change that the new page replaces
      w.data()[8] = 1;
    }
    EXPECT_EQ(cache_->changed_pages(DB), 1);
    int32_t physical = 0;
    uint8_t* buffer = cache_->take_page_buffer(DB, 6, &physical);
    EXPECT_EQ(cache_->buffers_lent(), 1);
    ASSERT_TRUE(holds(buffer, 6));
    test_file_read_latency(0);
    CacheFrame* f = cache_->fix_new_page(DB, &file_, 30, 30, buffer, physical);
    EXPECT_EQ(f->data, buffer);
    EXPECT_EQ(cache_->buffers_lent(), 0);
    EXPECT_EQ(cache_->changed_pages(DB), 0);
    EXPECT_FALSE(f->flags & FRAME_NOT_VALID);
    std::memcpy(f->data, "\x1e\0\0\0", 4);  // the caller makes the page: number 30
    cache_->mark_for_update(f);
    cache_->unfix_and_write(f);
    CacheFrame* g = cache_->fix_new_page(DB, &file_, 31, 31, nullptr, -1);
    ASSERT_NE(g->data, nullptr);
    std::memset(g->data, 0, PAGE);
    g->data[0] = 31;
    cache_->unfix(g);
    cache_io_wait_all();
    // Page 30 on disk is page 6's image under its own number.
    uint8_t disk[PAGE];
    ASSERT_EQ(::pread(fd_, disk, PAGE, 30 * PAGE), static_cast<ssize_t>(PAGE));
    uint32_t first;
    std::memcpy(&first, disk, 4);
    EXPECT_EQ(first, 30u);
    EXPECT_EQ(std::memcmp(disk + 4, cache_test::cached_page(cache_, DB, 30).data() + 4, PAGE - 4), 0);
    uint32_t v;
    std::memcpy(&v, disk + 8, 4);
    EXPECT_EQ(v, 6u * 40503u + 8);
    EXPECT_EQ(cache_test::cached_page(cache_, DB, 31)[0], 31);
    cache_->invalidate_database(DB, true);
  });
}

// A page whose first word is not its number: the page goes to the database's page-dump
// file before the fix stops with 101412.
TEST_F(PageFileTest, AWrongPageIsDumpedBeforeTheStop) {
  start(32);
  ScratchDir dir;
  std::string name = dir.file("wrong.db");
  file_.name = name.c_str();
  uint32_t other = 77;
  ASSERT_EQ(::pwrite(fd_, &other, 4, 12 * PAGE), 4);
  in_task([&] { EXPECT_EQ(cache_test::fatal_code_of([&] { (void)cache_->fix_read(DB, 12); }), 101412u); });
  std::string dump = read_whole_file(name + ".pagedump");
  EXPECT_GT(dump.size(), static_cast<size_t>(PAGE));
  file_.name = "async.db";
}

class LineConsole final : public ConsoleServices {
 public:
  void write(const char* text, int) override { lines.emplace_back(text); }
  void write_line(const char* text) override { lines.emplace_back(text); }
  void print_line_and_blank(const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

TEST_F(PageFileTest, ReportSizePrintsTheCacheSizes) {
  start(32);
  LineConsole console;
  console_set_services(&console);
  cache_->report_size();
  console_set_services(nullptr);
  if (cache_test::test_cache_window_mode() != nullptr) {
    // In large-memory mode: twice the pages in the buffers' (the windows') address space.
    EXPECT_EQ(console.lines, (std::vector<std::string>{
                                 "Page cache size: 256 KB",
                                 "Large-memory cache: 256 KB of physical memory in use, 128 KB of window address space"}));
    return;
  }
  EXPECT_EQ(console.lines, (std::vector<std::string>{"Page cache size: 128 KB",
                                                     "Page cache minimum size 128 KB, maximum size 128 KB"}));
}

}  // namespace

}  // namespace page_io_async_test
