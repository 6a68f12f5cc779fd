// Page I/O requests: write ordering through predecessor counts and parked requests, the
// wait for the log, and the bounded request pool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "db_page_ops.h"
#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "cache/database_file.h"
#include "cache/page_guard.h"
#include "cache/page_io_request.h"
#include "runtime/work.h"

namespace page_io_request_test {

namespace {

// Drives page writes, the request pool, prefetch and the idle writer against a 16-page file on
// disk. A write goes from the cache into the file's queue and stays there until the test calls
// complete_oldest, which stores the page and runs the request, so the test decides when each
// transfer ends. Test bodies run inside a task while page I/O is up. Expected page contents are
// then read back from the descriptor, past the cache.
constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint8_t DB = 4;

// A bare file whose writes stay queued until the test completes them, as a transfer under
// way on the completion port would.
class DeferredFile : public DatabaseFile {
 public:
  void before_update(CacheFrame*) override {}
  int check_page(const void*, uint32_t) override { return 0; }
  // Only keeps the pointer: the page is neither stored nor its request finished until
  // complete_oldest, so a test that leaves an entry here leaves a write under way.
  int start_write(PageIoRequest* request) override {
    queued.push_back(request);
    return 1;
  }
  // Needs a non-empty queue. The entry is removed and the page stored before run(), because run()
  // can start a waiting follower, which re-enters start_write and appends to the same queue.
  void complete_oldest() {
    PageIoRequest* r = queued.front();
    queued.erase(queued.begin());
    uint32_t page = cache_frame_page(r->frame);
    write_page(page - page_base, r->frame->data);
    written.push_back(page);
    r->run();
  }
  std::vector<PageIoRequest*> queued;
  // Page numbers in completion order, which is what the ordering test compares.
  std::vector<uint32_t> written;
};

class PageIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = cache_test::make_page_file(16, PAGE);
    ASSERT_GE(fd_, 0);
    cache_test::attach_bare_file(&file_, &os_, fd_, "io.db", SHIFT, 16, &set_, DB);
    cache_ = cache_test::start_test_cache(SHIFT, 32);
  }
  void TearDown() override {
    cache_test::stop_test_cache(&cache_);
    dbf_set_unregister(&set_);
    ::close(fd_);
  }
  void in_task(const std::function<void()>& body) {
    cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
      TaskGroup group(1);
      group.spawn(body);
      group.wait();
    });
  }
  // The guard ends on return, so the caller gets an unpinned frame to watch, not one it holds. The
  // value goes in at offset 4 because the first word carries the page number.
  CacheFrame* changed_frame(uint32_t page, uint32_t value) {
    PageWriteGuard f = cache_->fix_update(DB, page);
    std::memcpy(f.data() + 4, &value, 4);
    return f.frame();
  }
  // Reads the first two words and returns the second, the one changed_frame sets; page 3 starts at
  // byte 3 * 4096 = 12288.
  uint32_t on_disk(uint32_t page) {
    uint32_t v[2];
    EXPECT_EQ(::pread(fd_, v, 8, static_cast<off_t>(page) * PAGE), 8);
    return v[1];
  }

  int fd_ = -1;
  OsFile os_{};
  DeferredFile file_;
  DbFileSet set_;
  PageCache* cache_ = nullptr;
};

TEST_F(PageIoTest, AFollowersWriteIsParkedUntilItsPredecessorCompletes) {
  in_task([&] {
    EXPECT_EQ(cache_io_free_requests(), 100);
    CacheFrame* x = changed_frame(3, 33);
    CacheFrame* y = changed_frame(5, 55);
    cache_write_frame(x, y);
    EXPECT_EQ(file_.queued.size(), 1u);
    // The low byte counts the writes y must still wait for; x alone makes it 1.
    EXPECT_EQ(y->io_state & 0xFF, 1);
    EXPECT_TRUE(y->flags & FRAME_WRITE_ORDERED);
    cache_write_frame(y, nullptr);
    // Y's write waits for X's: parked on the frame, not handed to the file.
    EXPECT_EQ(file_.queued.size(), 1u);
    EXPECT_NE(y->io_parked, nullptr);
    // A parked request is taken from the pool as well: 100 less x's queued one and y's parked one
    // is 98.
    EXPECT_EQ(cache_io_free_requests(), 98);
    file_.complete_oldest();
    ASSERT_EQ(file_.queued.size(), 1u);  // the last predecessor started it
    EXPECT_EQ(file_.queued.front()->frame, y);
    file_.complete_oldest();
    EXPECT_EQ(file_.written, (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(on_disk(3), 33u);
    EXPECT_EQ(on_disk(5), 55u);
    for (CacheFrame* f : {x, y}) {
      EXPECT_FALSE(cache_frame_is_changed(f));
      EXPECT_EQ(f->io_state, 0);
      EXPECT_EQ(f->io_parked, nullptr);
    }
    EXPECT_EQ(cache_io_free_requests(), 100);
    cache_io_wait_all();
  });
}

// The phases order the two tasks: 1 means the pool is drained, 2 that the second task is about to
// ask for one more.
TEST_F(PageIoTest, TheHundredAndFirstRequestWaitsForAReturn) {
  std::atomic<int> phase{0};
  std::atomic<bool> got{false};
  std::vector<PageIoRequest*> taken;
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup group(2);
    group.spawn([&] {
      for (int i = 0; i < 100; ++i) taken.push_back(cache_io_take_request());
      phase = 1;
      while (phase.load() != 2) thr_sleep(1);
      // Phase 2 is set just before the take, so this pause gives the second task time to reach it;
      // got must still be false afterwards.
      thr_sleep(20);
      EXPECT_FALSE(got.load());
      cache_io_return_request(taken.back());
      taken.pop_back();
    });
    group.spawn([&] {
      while (phase.load() != 1) thr_sleep(1);
      phase = 2;
      PageIoRequest* r = cache_io_take_request();
      got = true;
      taken.push_back(r);
    });
    group.wait();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(cache_io_free_requests(), 0);
    for (PageIoRequest* r : taken) cache_io_return_request(r);
    EXPECT_EQ(cache_io_free_requests(), 100);
    cache_io_wait_all();
  });
}

TEST_F(PageIoTest, PrefetchReadsAPageOnceAndOnlyInsideItsFile) {
  in_task([&] {
    EXPECT_EQ(cache_->prefetch_page(DB, 9), 1);
    // The read has to finish first, so that the next call meets a cached page and not one in
    // transfer.
    cache_io_wait_all();
    EXPECT_EQ(cache_->prefetch_page(DB, 9), 0);   // cached now
    EXPECT_EQ(cache_->prefetch_page(DB, 16), 0);  // beyond the file's pages
    EXPECT_EQ(cache_->prefetch_page(DB + 1, 1), 0);  // no such database
    PageReadGuard f = cache_->fix_read(DB, 9);
    uint32_t first;
    std::memcpy(&first, f.data(), 4);
    EXPECT_EQ(first, 9u);
    f.release();
    EXPECT_EQ(cache_io_free_requests(), 100);
    cache_io_wait_all();
  });
}

TEST_F(PageIoTest, TheIdleWriterWritesOneChangedPagePerStep) {
  in_task([&] {
    for (uint32_t p = 0; p < 6; ++p) (void)cache_->fix_read(DB, p);

    // Nothing changed: no write; the next start lies after the scanned entries.
    uint32_t next = cache_->write_behind_step(FRAME_NO_DATABASE, 1);
    EXPECT_TRUE(file_.queued.empty());
    EXPECT_GT(next, 1u);

    CacheFrame* x = changed_frame(4, 44);
    CacheFrame* y = changed_frame(2, 22);
    // Two pages are changed but one write is queued. The returned position is handed to the second
    // step, which picks up the other page.
    uint32_t after = cache_write_behind_step(DB, 1);
    ASSERT_EQ(file_.queued.size(), 1u);
    file_.complete_oldest();
    cache_write_behind_step(DB, after);
    ASSERT_EQ(file_.queued.size(), 1u);
    file_.complete_oldest();
    EXPECT_FALSE(cache_frame_is_changed(x));
    EXPECT_FALSE(cache_frame_is_changed(y));
    EXPECT_EQ(on_disk(4), 44u);
    EXPECT_EQ(on_disk(2), 22u);
    // Another database's pages are left alone.
    changed_frame(3, 33);
    cache_write_behind_step(DB + 1, 1);
    // Page 3 is still changed here, and nothing below calls complete_oldest, so a write queued now
    // would never finish.
    EXPECT_TRUE(file_.queued.empty());
    cache_->invalidate_database(DB, true);
    cache_io_wait_all();
  });
}

}  // namespace

}  // namespace page_io_request_test
