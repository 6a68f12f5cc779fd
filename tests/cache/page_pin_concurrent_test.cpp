// Pins between tasks: a write pin waits until every reader of the page is gone, and a fiber
// that waits for a page read resumes on whichever worker took the completion, still itself.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "db_page_ops.h"
#include "../runtime/task_harness.h"
#include "cache/database_file.h"
#include "cache/page_guard.h"
#include "cache/page_io_request.h"

namespace page_pin_concurrent_test {

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint8_t DB = 9;
constexpr uint32_t FILE_PAGES = 64;

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = cache_test::make_page_file(FILE_PAGES, PAGE);
    ASSERT_GE(fd_, 0);
    cache_test::attach_bare_file(&file_, &os_, fd_, "pins.db", SHIFT, FILE_PAGES, &set_, DB);
    cache_ = cache_test::start_test_cache(SHIFT, 48);
  }
  void TearDown() override {
    cache_test::stop_test_cache(&cache_);
    dbf_set_unregister(&set_);
    ::close(fd_);
  }

  int fd_ = -1;
  OsFile os_{};
  DatabaseFile file_;
  DbFileSet set_;
  PageCache* cache_ = nullptr;
};

// Two readers hold page 5; a third task asks for it for write. It gets the page only after
// both readers let go: not while they hold it, nor after the first leaves.
TEST_F(PinTest, ConcurrentWritePinWaitsForReaders) {
  std::atomic<int> readers_in{0};
  std::atomic<bool> writer_asking{false};
  std::atomic<bool> writer_has{false};
  std::atomic<int> release{0};  // readers leave one at a time
  std::atomic<bool> early{false};
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup group(3);
    for (int r = 0; r < 2; ++r) {
      group.spawn([&, r] {
        PageReadGuard page = cache_->fix_read(DB, 5);
        readers_in.fetch_add(1);
        yield_until([&] { return release.load() > r; });
        if (writer_has.load()) early = true;
        page.release();
      });
    }
    group.spawn([&] {
      yield_until([&] { return readers_in.load() == 2; });
      writer_asking = true;
      PageWriteGuard page = cache_->fix_write(DB, 5);
      if (release.load() < 2) early = true;
      writer_has = true;
      le32_put(page.data() + 8, 0x55);
    });
    yield_until([&] { return writer_asking.load(); });
    thr_sleep(20);  // the writer asked 20 ms ago and is still waiting
    EXPECT_FALSE(writer_has.load());
    release = 1;
    thr_sleep(20);  // one reader left, the other still holds the page
    EXPECT_FALSE(writer_has.load());
    release = 2;
    group.wait();
    EXPECT_TRUE(writer_has.load());
    EXPECT_FALSE(early.load());
    cache_->invalidate_database(DB, true);
  });
}

// Fibers that wait for page reads are resumed by the worker that took each completion:
// over many reads a fiber runs on more than one worker thread, and its own record, its
// task and the page it asked for come back with it each time.
TEST_F(PinTest, ConcurrentFibersMoveBetweenWorkers) {
  constexpr int TASKS = 4;
  constexpr uint32_t ROUNDS = 150;
  std::vector<std::set<long>> threads(TASKS);
  std::atomic<int> lost_self{0};
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup group(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        ThreadRecord* self = thr_current();
        TaskContext* task = thr_current_task();
        for (uint32_t i = 0; i < ROUNDS; ++i) {
          uint32_t page = 1 + static_cast<uint32_t>(t) * 15 + i % 15;
          cache_->drop_page(DB, page);  // the fix below reads it: the fiber waits for the port
          threads[t].insert(syscall(SYS_gettid));
          PageReadGuard f = cache_->fix_read(DB, page);
          threads[t].insert(syscall(SYS_gettid));
          uint32_t first;
          std::memcpy(&first, f.data(), 4);
          if (thr_current() != self || thr_current_task() != task || first != page) lost_self.fetch_add(1);
        }
      });
    }
    group.wait();
    cache_->invalidate_database(DB, true);
  });
  EXPECT_EQ(lost_self.load(), 0);
  std::set<long> all;
  size_t most = 0;
  for (const std::set<long>& s : threads) {
    all.insert(s.begin(), s.end());
    most = std::max(most, s.size());
  }
  EXPECT_GE(most, 2u);  // some fiber ran on two workers at least
  EXPECT_GE(all.size(), 2u);
}

}  // namespace

}  // namespace page_pin_concurrent_test
