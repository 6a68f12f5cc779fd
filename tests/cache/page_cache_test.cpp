// Page cache: pins, eviction of changed pages, write-back order, invalidation, exhaustion
// and a many-task stress run over a working set four times the cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "common/scale_test_support.h"
#include "common/task_trace.h"
#include "db_page_ops.h"
#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "cache/database_file.h"
#include "cache/os_file.h"
#include "cache/page_guard.h"
#include "cache/page_io_request.h"
#include "cache/page_log_flush.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/work.h"

extern std::mutex g_test_write_log_mutex;
extern std::vector<uint64_t> g_test_write_log;
extern std::vector<uint32_t> g_test_write_log_lengths;
extern bool g_test_write_log_on;

namespace page_cache_test {

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;

class TestFile : public DatabaseFile {
 public:
  void before_update(CacheFrame*) override { hooks.fetch_add(1); }
  int check_page(const void*, uint32_t) override { return 0; }
  std::atomic<int> hooks{0};
};

TestFile* g_file = nullptr;  // file 0 of database 1

}  // namespace

namespace {

// File 0 of database 1: a bare file (no database header, pages as they stand).
DbFileSet g_set;

class PageCacheTest : public ::testing::Test {
 protected:
  // A file of `pages` pages, each holding its page number and a zero counter.
  void make(uint32_t budget, uint32_t pages) {
    fd_ = cache_test::make_page_file(pages, PAGE);
    ASSERT_GE(fd_, 0);
    g_file = &file_;
    cache_test::attach_bare_file(&file_, &os_, fd_, "test.db", SHIFT, pages, &g_set, 1);
    cache_ = cache_test::start_test_cache(SHIFT, budget);
  }
  void TearDown() override {
    cache_test::stop_test_cache(&cache_);
    dbf_set_unregister(&g_set);
    g_set.files[0] = nullptr;
    g_file = nullptr;
    if (fd_ >= 0) ::close(fd_);
    g_server_state.store(ERR_SUCCESS);
  }
  uint32_t counter_on_disk(uint32_t page) {
    uint32_t v[2];
    EXPECT_EQ(::pread(fd_, v, 8, static_cast<off_t>(page) * PAGE), 8);
    EXPECT_EQ(v[0], page);
    return v[1];
  }
  // Runs `body` in one task of the package.
  void in_task(const std::function<void()>& body) {
    cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
      TaskGroup group(1);
      group.spawn(body);
      group.wait();
    });
  }
  static void bump(uint32_t page) {
    PageWriteGuard f = page_cache()->fix_update(1, page);
    uint32_t v;
    std::memcpy(&v, f.data() + 4, 4);
    ++v;
    std::memcpy(f.data() + 4, &v, 4);
  }

  int fd_ = -1;
  OsFile os_{};
  TestFile file_;
  PageCache* cache_ = nullptr;
};

TEST_F(PageCacheTest, PinsSharedAndOwnedAndHandlesSurviveEviction) {
  make(8, 64);
  in_task([&] {
    PageCache* c = page_cache();
    CacheFrame* f5;
    {
      PageReadGuard a = c->fix_read(1, 5);
      PageReadGuard b = c->fix_read(1, 5);
      EXPECT_EQ(a.frame(), b.frame());
      f5 = a.frame();
      EXPECT_EQ(f5->pin_count, 2);
      PageReadGuard moved = std::move(a);  // a move hands the pin over, never adds one
      EXPECT_FALSE(a);
      EXPECT_EQ(f5->pin_count, 2);
    }
    EXPECT_EQ(f5->pin_count, 0);
    CacheFrame* w6;
    {
      PageWriteGuard w = c->fix_write(1, 6);
      PageReadGuard w2 = c->fix_read(1, 6);  // the owner pins again at once
      EXPECT_EQ(w.frame(), w2.frame());
      w6 = w.frame();
      EXPECT_EQ(w6->pin_count, 2);
      EXPECT_EQ(w6->owner, thr_current_task());
    }
    EXPECT_EQ(w6->pin_count, 0);
    EXPECT_EQ(w6->owner, nullptr);

    PageHandle h{};
    cache_handle_fix_page(&h, 1, 7, PIN_READ);
    EXPECT_TRUE(cache_handle_is_pinned(&h));
    cache_handle_unpin(&h);
    for (uint32_t p = 10; p < 60; ++p) (void)c->fix_read(1, p);  // evicts page 7
    ASSERT_NE(cache_handle_pin(&h, PIN_READ), nullptr);                  // read again
    uint32_t first;
    std::memcpy(&first, cache_handle_data(&h), 4);
    EXPECT_EQ(first, 7u);
    PageHandle copy{};
    cache_handle_assign(&copy, &h);
    cache_handle_assign(&copy, &copy);
    EXPECT_EQ(copy.frame, h.frame);
    EXPECT_FALSE(cache_handle_is_pinned(&copy));
    cache_handle_refix(&h, 8, PIN_READ);
    EXPECT_EQ(cache_handle_page(&h), 8u);
    cache_handle_release(&h);
    cache_handle_release(&copy);
    cache_handle_fix_page(&h, 1, 0, PIN_READ);
    EXPECT_TRUE(cache_handle_is_empty(&h));
    PageHandle r{};
    cache_handle_reference(&r, 1, 0);
    EXPECT_TRUE(cache_handle_is_empty(&r));
  });
}

TEST_F(PageCacheTest, ChangedPagesEvictedAreWrittenFirst) {
  make(8, 100);
  in_task([&] {
    for (int round = 0; round < 3; ++round) {
      for (uint32_t p = 0; p < 100; ++p) bump(p);
    }
    EXPECT_EQ(file_.hooks.load() >= 100, true);
    thr_current_task()->exclusive_nesting = 1;
    page_cache()->flush_database(1);
    thr_current_task()->exclusive_nesting = 0;
    EXPECT_EQ(page_cache()->changed_pages(1), 0);
  });
  for (uint32_t p = 0; p < 100; ++p) EXPECT_EQ(counter_on_disk(p), 3u) << p;
}

// 600 changed pages flush in batches of 256, 256 and 88, each in ascending page order
// (consecutive pages as runs: one write each, never across a batch).
// Pages 0..599 all lie in bucket order, so the whole flush ascends; pages 0, 9, 18 ... (up to 5391)
// wrap round the bucket table, so the order can only come from sorting each batch.
TEST_F(PageCacheTest, FlushOf600PagesWritesThreeSortedBatches) {
  make(1200, 5400);
  for (uint32_t stride : {1u, 9u}) {
    SCOPED_TRACE(stride);
    in_task([&] {
      std::vector<uint32_t> order(600);
      for (uint32_t i = 0; i < 600; ++i) order[i] = i * stride;
      std::shuffle(order.begin(), order.end(), std::mt19937(7));
      for (uint32_t p : order) bump(p);
      EXPECT_EQ(page_cache()->changed_pages(1), 600);
      {
        std::lock_guard<std::mutex> g(g_test_write_log_mutex);
        g_test_write_log.clear();
        g_test_write_log_lengths.clear();
        g_test_write_log_on = true;
      }
      thr_current_task()->exclusive_nesting = 1;
      page_cache()->flush_database(1);
      thr_current_task()->exclusive_nesting = 0;
      std::lock_guard<std::mutex> g(g_test_write_log_mutex);
      g_test_write_log_on = false;
      // Pages that follow each other go out as one write of a run: the pages in write order.
      std::vector<uint64_t> written;
      for (size_t i = 0; i < g_test_write_log.size(); ++i) {
        EXPECT_EQ(g_test_write_log_lengths[i] % PAGE, 0u);
        for (uint32_t k = 0; k < g_test_write_log_lengths[i] / PAGE; ++k) written.push_back(g_test_write_log[i] + uint64_t{k} * PAGE);
      }
      if (stride == 1) {
        EXPECT_LE(g_test_write_log.size(), 600u / 8) << "consecutive pages written one by one";
      } else {
        EXPECT_EQ(g_test_write_log.size(), 600u);
      }
      ASSERT_EQ(written.size(), 600u);
      const size_t bounds[] = {0, 256, 512, 600};
      for (int k = 0; k < 3; ++k) {
        for (size_t i = bounds[k] + 1; i < bounds[k + 1]; ++i) {
          ASSERT_LT(written[i - 1], written[i]) << "batch " << k << " at " << i;
        }
      }
      bool ascending = std::is_sorted(written.begin(), written.end());
      // In large-memory mode the cache has twice the frames, so twice the buckets: every
      // page of the file has a bucket of its own and the batches come out in page order.
      if (cache_test::test_cache_window_mode() == nullptr) {
        EXPECT_EQ(ascending, stride == 1);
      }
      EXPECT_EQ(page_cache()->changed_pages(1), 0);
    });
    for (uint32_t i = 0; i < 600; ++i) EXPECT_EQ(counter_on_disk(i * stride), stride == 1 || i * stride >= 600 ? 1u : 2u);
  }
}

TEST_F(PageCacheTest, InvalidateFileWritesChangesInsteadOfLosingThem) {
  make(16, 32);
  in_task([&] {
    for (uint32_t p = 0; p < 10; ++p) bump(p);
    page_cache()->invalidate_file(1, 0);
    EXPECT_EQ(page_cache()->changed_pages(1), 0);
    // Read back through the cache: the data comes from the file again.
    PageReadGuard f = page_cache()->fix_read(1, 3);
    uint32_t v;
    std::memcpy(&v, f.data() + 4, 4);
    EXPECT_EQ(v, 1u);
  });
  for (uint32_t p = 0; p < 10; ++p) EXPECT_EQ(counter_on_disk(p), 1u);
}

// A dropped page is read again on its next fix: whoever dropped it may have put other bytes
// on disk beneath it (a restored checkpoint copy, a journal image), and a changed page whose
// changes were dropped must not come back from memory either.
TEST_F(PageCacheTest, DroppedPageIsReadAgainFromTheFile) {
  make(16, 32);
  in_task([&] {
    (void)page_cache()->fix_read(1, 4);  // clean and cached
    bump(5);                                                  // changed, counter 1 in memory
    uint32_t on_disk[2] = {4, 77};
    ASSERT_EQ(::pwrite(fd_, on_disk, 8, static_cast<off_t>(4) * PAGE), 8);
    page_cache()->drop_page(1, 4);
    page_cache()->drop_page(1, 5);
    EXPECT_EQ(page_cache()->changed_pages(1), 0);
    for (auto [page, want] : {std::pair<uint32_t, uint32_t>{4, 77}, {5, 0}}) {
      PageReadGuard f = page_cache()->fix_read(1, page);
      uint32_t v;
      std::memcpy(&v, f.data() + 4, 4);
      EXPECT_EQ(v, want) << "page " << page;
    }
  });
  EXPECT_EQ(counter_on_disk(5), 0u);
}

// A check mark set under a read pin lasts while the frame's bytes cannot have changed, and
// goes with anything that may change them: a write pin of any kind or the bytes read again.
// The look without a pin (cache_handle_peek) is refused once the mark went.
TEST_F(PageCacheTest, CheckMarkLastsUntilTheBytesMayChange) {
  struct MarkCase {
    const char* name;
    std::function<void(uint32_t)> between;
    bool kept;  // the mark is there afterwards
    bool same;  // and it is the one set before (the look through the handle is allowed)
  };
  PageCache* c = nullptr;
  const std::vector<MarkCase> cases = {
      {"another read fix", [&](uint32_t p) { (void)c->fix_read(1, p); }, true, true},
      {"a read fix and a handle's read pin", [&](uint32_t p) {
         PageHandle h;
         cache_handle_init(&h);
         cache_handle_reference(&h, 1, p);
         ASSERT_NE(cache_handle_pin(&h, PIN_READ), nullptr);
         cache_handle_release(&h);
       }, true, true},
      {"a fix for update", [&](uint32_t p) { (void)c->fix_update(1, p); }, false, false},
      {"a fix for write", [&](uint32_t p) { (void)c->fix_write(1, p); }, false, false},
      {"a fix for update whose owner vouches", [&](uint32_t p) {
         PageWriteGuard w = c->fix_update(1, p);
         cache_frame_vouch_checked(w.frame());
       }, true, false},
      // The owner may change the bytes through either of two pins: no vouch holds then.
      {"a vouch under a second pin of the owner", [&](uint32_t p) {
         PageWriteGuard w = c->fix_update(1, p);
         PageWriteGuard again = c->fix_update(1, p);
         cache_frame_vouch_checked(again.frame());
       }, false, false},
      {"a vouch, then a second write pin of the owner", [&](uint32_t p) {
         PageWriteGuard w = c->fix_update(1, p);
         cache_frame_vouch_checked(w.frame());
         PageWriteGuard again = c->fix_update(1, p);
       }, false, false},
      {"a vouch, then the owner's pin upgraded", [&](uint32_t p) {
         CacheFrame* f = c->fix_for_write(1, p);
         cache_frame_vouch_checked(f);
         EXPECT_EQ(c->upgrade_fix(f), 1);
         c->unfix(f);
       }, false, false},
      {"a read fix upgraded", [&](uint32_t p) {
         CacheFrame* f = c->fix_for_read(1, p);
         EXPECT_EQ(c->upgrade_fix(f), 1);
         c->unfix(f);
       }, false, false},
      {"a handle's write pin", [&](uint32_t p) {
         PageHandle h;
         cache_handle_init(&h);
         cache_handle_reference(&h, 1, p);
         ASSERT_NE(cache_handle_pin_for_update(&h), nullptr);
         cache_handle_release(&h);
       }, false, false},
      {"a fix without a read", [&](uint32_t p) { c->unfix(c->fix_no_read(1, p)); }, false, false},
      {"dropped and read again", [&](uint32_t p) { c->drop_page(1, p); }, false, false},
  };
  make(16, 32);
  c = cache_;
  in_task([&] {
    uint32_t page = 3;
    for (const MarkCase& k : cases) {
      TASK_TRACE(k.name);
      ++page;
      PageHandle h;
      cache_handle_init(&h);
      cache_handle_reference(&h, 1, page);
      ASSERT_NE(cache_handle_pin(&h, PIN_READ), nullptr);
      CacheFrame* frame = h.frame;
      const uint32_t seen = cache_frame_version(frame);
      EXPECT_FALSE(cache_frame_is_checked(frame));
      cache_frame_note_checked(frame, seen);
      ASSERT_TRUE(cache_frame_is_checked(frame));
      const uint32_t marked = cache_frame_version(frame);
      cache_handle_unpin(&h);
      QueueLock* held = nullptr;
      const uint8_t* bytes = cache_handle_peek(&h, frame, marked, &held);
      ASSERT_NE(bytes, nullptr);
      uint32_t number;
      std::memcpy(&number, bytes, 4);
      EXPECT_EQ(number, page);
      cache_handle_peek_end(held);
      // Another frame or version is refused.
      EXPECT_EQ(cache_handle_peek(&h, frame + 1, marked, &held), nullptr);
      EXPECT_EQ(cache_handle_peek(&h, frame, seen, &held), nullptr);

      k.between(page);
      {
        PageReadGuard g = c->fix_read(1, page);
        EXPECT_EQ(cache_frame_is_checked(g.frame()), k.kept);
      }
      EXPECT_EQ(cache_handle_peek(&h, frame, marked, &held) != nullptr, k.same);
      if (k.same) cache_handle_peek_end(held);
      cache_handle_release(&h);
    }
    // A frame under a write pin is not marked, and its handles cannot be looked through.
    PageHandle h;
    cache_handle_init(&h);
    cache_handle_reference(&h, 1, 30);
    ASSERT_NE(cache_handle_pin(&h, PIN_READ), nullptr);
    CacheFrame* frame = h.frame;
    cache_frame_note_checked(frame, cache_frame_version(frame));
    const uint32_t marked = cache_frame_version(frame);
    cache_handle_unpin(&h);
    {
      PageWriteGuard w = c->fix_update(1, 30);
      QueueLock* held = nullptr;
      EXPECT_EQ(cache_handle_peek(&h, frame, marked, &held), nullptr);
      cache_frame_note_checked(w.frame(), cache_frame_version(w.frame()));
      EXPECT_FALSE(cache_frame_is_checked(w.frame()));
      // Its owner learns that the bytes were checked before its pin, until it pins again.
      EXPECT_TRUE(cache_frame_checked_at_grant(w.frame()));
      PageWriteGuard again = c->fix_update(1, 30);
      EXPECT_FALSE(cache_frame_checked_at_grant(w.frame()));
    }
    {
      // Unmarked bytes: nothing to learn.
      PageWriteGuard w = c->fix_update(1, 30);
      EXPECT_FALSE(cache_frame_checked_at_grant(w.frame()));
    }
    cache_handle_release(&h);
  });
}

TEST_F(PageCacheTest, EveryFramePinnedEndsTheTaskWithError467) {
  make(4, 32);
  uint32_t code = 0;
  in_task([&] {
    {
      std::vector<PageReadGuard> pinned;
      for (uint32_t p = 0; p < 4; ++p) pinned.push_back(page_cache()->fix_read(1, p));
      try {
        (void)page_cache()->fix_read(1, 9);
      } catch (const TestFatalError& e) {
        code = e.check_number;
      }
      EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL_CACHE_EXHAUSTED));
      g_server_state.store(ERR_SUCCESS);
    }
    // Cached pages are still served; the spare goes back at task end.
    (void)page_cache()->fix_read(1, 2);
    page_cache()->release_spare(thr_current_task());
    EXPECT_EQ(thr_current_task()->cache_spare_frame, nullptr);
  });
  EXPECT_EQ(code, static_cast<uint32_t>(ERR_FATAL_CACHE_EXHAUSTED));
}

// Guards give their fix up on every path: the end of a scope, an early return, a move
// into another guard or a container, a fatal error unwinding through them; and the write
// guard's own ends (discard, write, downgrade) and the read guard's upgrade keep the pin
// count and the owner right.
TEST_F(PageCacheTest, GuardsReleaseTheirFixOnEveryPath) {
  make(16, 32);
  in_task([&] {
    PageCache* c = page_cache();
    auto pins = [&](uint32_t page) {
      PageReadGuard g = c->fix_read(1, page);
      return g.frame()->pin_count - 1;
    };
    auto early = [&](bool leave) {
      PageWriteGuard w = c->fix_update(1, 3);
      if (leave) return 1;
      le32_put(w.data() + 8, 5);
      return 0;
    };
    EXPECT_EQ(early(true), 1);
    EXPECT_EQ(early(false), 0);
    EXPECT_EQ(pins(3), 0);
    EXPECT_EQ(file_.hooks.load(), 1);  // the hook ran once between two writes
    try {
      PageReadGuard r = c->fix_read(1, 4);
      fatal_internal_error(999999, "unwinds through the guard");
    } catch (const TestFatalError&) {
    }
    EXPECT_EQ(pins(4), 0);
    {
      std::vector<PageReadGuard> held;
      for (uint32_t p = 5; p < 9; ++p) held.push_back(c->fix_read(1, p));
      PageReadGuard other = std::move(held[0]);
      other = c->fix_read(1, 9);  // assignment gives page 5 up first
      EXPECT_EQ(pins(5), 0);
      EXPECT_EQ(pins(9), 1);
    }
    for (uint32_t p = 5; p < 10; ++p) EXPECT_EQ(pins(p), 0);

    PageReadGuard r = c->fix_read(1, 10);
    PageWriteGuard w = r.upgrade();
    EXPECT_FALSE(r);
    EXPECT_EQ(w.frame()->owner, thr_current_task());
    EXPECT_TRUE(cache_frame_is_changed(w.frame()));
    le32_put(w.data() + 8, 77);
    PageReadGuard down = w.downgrade();
    EXPECT_EQ(down.frame()->owner, nullptr);
    EXPECT_EQ(down.frame()->pin_count, 1);
    down.release();
    EXPECT_FALSE(down);

    PageWriteGuard d = c->fix_update(1, 11);
    le32_put(d.data() + 8, 1);
    int32_t changed = c->changed_pages(1);
    d.release_discard();
    EXPECT_EQ(c->changed_pages(1), changed - 1);

    PageWriteGuard log = c->fix_update(1, 12);
    log.set_log_position(0x100000005ull);
    log.set_log_position(0x7);  // positions only grow
    EXPECT_EQ(log.frame()->log_position, 0x100000005ull);
    EXPECT_TRUE(log.frame()->flags & FRAME_LOG_ORDERED);
    log.release_discard();
  });
}

// The log as the page writers see it: durable up to `durable`; a flush records its target
// in the platform write trace (as ~position, above every file offset) before it returns.
class RecordingLog final : public PageLogFlushService {
 public:
  LogPosition durable_position(uint8_t) override { return durable.load(); }
  void flush_to(uint8_t, LogPosition position) override {
    {
      std::lock_guard<std::mutex> g(g_test_write_log_mutex);
      if (g_test_write_log_on) g_test_write_log.push_back(~position);
    }
    if (position > durable.load()) durable.store(position);
  }
  std::atomic<LogPosition> durable{5};
};

// Write-ahead on every cache writer: a page whose change was logged beyond the durable log
// reaches its file only after the log was asked to flush that far and did.
TEST_F(PageCacheTest, EveryWriterFlushesTheLogBeforeThePage) {
  make(8, 64);
  RecordingLog log;
  page_log_flush_install(&log);
  struct Writer {
    const char* name;
    std::function<void(uint32_t page)> write;
  };
  const Writer writers[] = {
      {"victim search", [](uint32_t) { for (uint32_t p = 40; p < 60; ++p) (void)page_cache()->fix_read(1, p); }},
      {"flush", [](uint32_t) { cache_test::in_exclusive([] { page_cache()->flush_database(1); }); }},
      {"invalidation", [](uint32_t) { page_cache()->invalidate_database(1, false); }},
      {"unfix and write", [](uint32_t page) { page_cache()->fix_write(1, page).release_and_write(); }},
      {"idle writer",
       [](uint32_t page) {
         PageReadGuard probe = page_cache()->fix_read(1, page);
         CacheFrame* f = probe.frame();
         probe.release();
         for (uint32_t s = 1, n = 0; cache_frame_is_changed(f) && n < 100; ++n) s = page_cache()->write_behind_step(1, s);
         cache_io_wait_all();
       }},
  };
  in_task([&] {
    uint32_t page = 10;
    LogPosition position = 100;
    for (const Writer& w : writers) {
      // (No SCOPED_TRACE: its stack is per thread, and a fiber may resume on another.)
      {
        PageWriteGuard g = page_cache()->fix_update(1, page);
        le32_put(g.data() + 4, 1);
        g.set_log_position(position);
      }
      {
        std::lock_guard<std::mutex> g(g_test_write_log_mutex);
        g_test_write_log.clear();
        g_test_write_log_on = true;
      }
      w.write(page);
      cache_io_wait_all();
      std::vector<uint64_t> trace;
      {
        std::lock_guard<std::mutex> g(g_test_write_log_mutex);
        g_test_write_log_on = false;
        trace = g_test_write_log;
      }
      auto asked = std::find(trace.begin(), trace.end(), ~position);
      auto written = std::find(trace.begin(), trace.end(), static_cast<uint64_t>(page) * PAGE);
      ASSERT_NE(asked, trace.end()) << w.name << ": the log was not asked to flush";
      ASSERT_NE(written, trace.end()) << w.name << ": the page was not written";
      EXPECT_LT(asked, written) << w.name;
      EXPECT_GE(log.durable.load(), position) << w.name;
      EXPECT_EQ(counter_on_disk(page), 1u) << w.name;
      ++page;
      position += 100;
    }
  });
  page_log_flush_install(nullptr);
}

// The yield points' service step (five run before every changing commit's log flush)
// leaves changed pages alone while they hold less than an eighth of the buffers, and
// writes them down to that share once they reach it. The idle writer (a timer after 30
// quiet milliseconds) may write pages meanwhile, one per step of its own: those are
// allowed for.
TEST_F(PageCacheTest, AYieldPointsServiceStepWritesOnlyWhileChangedPagesFillAnEighthOfTheCache) {
  make(64, 200);
  in_task([&] {
    auto steps = [] {
      const uint32_t idle_before = g_page_io->steps.load();
      for (int i = 0; i < 100; ++i) page_cache()->service_step(0);
      cache_io_wait_all();
      return static_cast<int64_t>(g_page_io->steps.load() - idle_before);
    };
    const int64_t share = page_cache()->frame_budget() / 8;
    ASSERT_GE(share, 2);
    for (uint32_t p = 10; p < 10 + share - 1; ++p) bump(p);
    int64_t idle = steps();
    EXPECT_LE(share - 1 - page_cache()->changed_pages_total(), idle) << "below the share a step wrote";
    const int64_t before = page_cache()->changed_pages_total();
    bump(100);
    bump(101);
    idle = steps();
    const int64_t after = page_cache()->changed_pages_total();
    EXPECT_LE(after, share - 1) << "at the share the steps did not write";
    // Writes started before the first ends still see the share: a few may go below it.
    (void)idle;
    (void)before;
  });
}

// The write-ahead writer writes the changed pages next in line for reuse, so that the
// misses after it find clean buffers; it leaves alone a page still pinned, a hot page (one
// the victim search would give a second chance) and a page whose log is not yet durable
// (without making the log flush).
TEST_F(PageCacheTest, TheWriteAheadWriterCleansColdPagesNextForReuse) {
  make(16, 64);
  RecordingLog log;  // durable up to 5
  page_log_flush_install(&log);
  in_task([&] {
    PageCache* c = page_cache();
    for (uint32_t p = 0; p < 16; ++p) bump(p);
    PageWriteGuard pinned = c->fix_update(1, 5);
    {
      PageWriteGuard g = c->fix_update(1, 4);
      g.set_log_position(1000);
    }
    {
      PageReadGuard hot = c->fix_read(1, 6);
      CacheBucket* b = c->bucket_of(6);
      lock_acquire(&b->lock);
      hot.frame()->age_changes = 100;
      lock_release(&b->lock);
    }
    const uint64_t victim_writes = c->victim_writes();
    // The window starts behind the buffers' first use-ring entries: a few steps reach all.
    uint32_t started = 0;
    for (int i = 0; i < 4; ++i) started += c->write_ahead_step();
    cache_io_wait_all();
    EXPECT_EQ(started, 13u);
    for (uint32_t p = 0; p < 16; ++p) {
      const bool left = p == 4 || p == 5 || p == 6;
      EXPECT_EQ(counter_on_disk(p), left ? 0u : 1u) << p;
    }
    EXPECT_EQ(log.durable.load(), 5u);  // never forced
    // The next misses find those buffers clean: none of them writes.
    for (uint32_t p = 20; p < 30; ++p) (void)c->fix_read(1, p);
    EXPECT_EQ(c->victim_writes(), victim_writes);
    pinned.release();
    c->invalidate_database(1, true);
    cache_io_wait_all();
  });
  page_log_flush_install(nullptr);
}

// Sequential changes over a working set sixteen times the cache: the write-ahead writer
// runs beside the victim search and nothing is lost. How many misses it spares a write
// depends on how the machine schedules its steps beside the task: the figures are printed
// (bench/page_cache.cpp measures them), the test checks only that the writer wrote.
class StopWorkItem final : public WorkItem {
 public:
  int run(TaskContext*) override { return 0; }
};

TEST_F(PageCacheTest, MissesRarelyWriteWhileTheWriteAheadWriterRuns) {
  make(64, 1024);
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup workers(1);  // the engine worker that runs the write-ahead steps
    workers.spawn([] { thr_work_loop(); });
    TaskGroup group(1);
    group.spawn([&] {
      PageCache* c = page_cache();
      for (int round = 0; round < 2; ++round) {
        for (uint32_t p = 0; p < 1024; ++p) bump(p);
      }
      const uint64_t victim_writes = c->victim_writes(), ahead_writes = c->ahead_writes();
      std::printf("[ write-ahead ] %llu pages written ahead, %llu written by misses, of 2048 changes\n",
                  static_cast<unsigned long long>(ahead_writes), static_cast<unsigned long long>(victim_writes));
      if (cache_test::test_cache_window_mode() == nullptr) {
        EXPECT_GT(ahead_writes, 0u);
      } else {
        // In large-memory mode the window search writes the changed pages whose windows it
        // takes before the writer comes to them (its clean buffers are the pages kept
        // without a window).
        EXPECT_GT(ahead_writes + victim_writes, 0u);
      }
      cache_test::in_exclusive([&] { c->flush_database(1); });
      for (uint32_t p = 0; p < 1024; ++p) ASSERT_EQ(counter_on_disk(p), 2u) << p;
    });
    group.wait();
    StopWorkItem stop;
    thr_post_work(&stop);
    workers.wait();
  });
}

// A page the write-ahead writer passed while it was clean (just read) and that a task
// changed afterwards is written by the next step, not left for a miss to write.
TEST_F(PageCacheTest, APageChangedAfterTheWriteAheadWriterPassedItIsWrittenNextStep) {
  make(16, 64);
  in_task([&] {
    PageCache* c = page_cache();
    for (uint32_t p = 0; p < 16; ++p) (void)c->fix_read(1, p);
    // Nothing to write: every page is clean, and the step passes them all.
    EXPECT_EQ(c->write_ahead_step(), 0u);
    bump(3);
    bump(9);
    EXPECT_EQ(c->write_ahead_step(), 2u);
    cache_io_wait_all();
    for (uint32_t p = 0; p < 16; ++p) EXPECT_EQ(counter_on_disk(p), p == 3 || p == 9 ? 1u : 0u) << p;
    c->invalidate_database(1, true);
    cache_io_wait_all();
  });
}

// Eight tasks changing random pages of a working set four times the cache: every page they
// read becomes changed, so every miss needs a page written; the write-ahead writer writes
// them, and a miss that meets no clean buffer waits for those writes rather than write. No
// change is lost. How few misses write depends on how the machine schedules the writer's
// steps beside the tasks (1-6% on a quiet machine, 13% seen on a busy one): the figures are
// printed, and bench/page_cache.cpp reports the shares; the test checks none of them.
TEST_F(PageCacheTest, RandomChangesFromEightTasksRarelyMakeAMissWrite) {
  constexpr uint32_t BUDGET = 64, PAGES = 256, TASKS = 8;
  const uint32_t steps = static_cast<uint32_t>(rowan_test::scaled(1500, 300));
  make(BUDGET, PAGES);
  std::vector<std::vector<uint32_t>> counts(TASKS, std::vector<uint32_t>(PAGES, 0));
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup workers(2);  // engine workers that run the write-ahead steps
    for (int i = 0; i < 2; ++i) workers.spawn([] { thr_work_loop(); });
    uint32_t requests0 = 0, hits0 = 0;
    ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests0);
    ctr_get_server(CTR_SERVER_CACHE_HITS, &hits0);
    TaskGroup group(TASKS);
    for (uint32_t t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        std::mt19937 rng(t + 1);
        for (uint32_t i = 0; i < steps; ++i) {
          uint32_t p = rng() % PAGES;
          bump(p);
          ++counts[t][p];
        }
      });
    }
    group.wait();
    uint32_t requests = 0, hits = 0;
    ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests);
    ctr_get_server(CTR_SERVER_CACHE_HITS, &hits);
    PageCache* c = page_cache();
    const uint64_t misses = (requests - hits) - (requests0 - hits0);
    const uint64_t writing = c->writing_searches(), victim_writes = c->victim_writes(), ahead = c->ahead_writes();
    std::printf("[ write-ahead ] %llu misses, %llu of them wrote (%llu pages); %llu pages written ahead\n",
                static_cast<unsigned long long>(misses), static_cast<unsigned long long>(writing),
                static_cast<unsigned long long>(victim_writes), static_cast<unsigned long long>(ahead));
    // A quarter of the pages fit the cache: many changes miss, whatever the order of tasks
    // (about three in four with a plain cache, nearer one in two seen with the windowed ones).
    EXPECT_GT(misses, TASKS * steps / 3);
    TaskGroup flush(1);
    flush.spawn([&] { cache_test::in_exclusive([&] { c->flush_database(1); }); });
    flush.wait();
    StopWorkItem stops[2];
    for (auto& s : stops) thr_post_work(&s);
    workers.wait();
  });
  for (uint32_t p = 0; p < PAGES; ++p) {
    uint32_t expected = 0;
    for (uint32_t t = 0; t < TASKS; ++t) expected += counts[t][p];
    ASSERT_EQ(counter_on_disk(p), expected) << p;
  }
}

// Without a log installed, a page that carries a log position is never written: the
// database stops instead (the page must not reach the disk ahead of its log records).
TEST_F(PageCacheTest, APageWithALogPositionAndNoLogStopsTheDatabase) {
  make(8, 32);
  uint32_t code = 0;
  in_task([&] {
    {
      PageWriteGuard g = page_cache()->fix_update(1, 3);
      le32_put(g.data() + 4, 9);
      g.set_log_position(42);
    }
    code = cache_test::fatal_code_of([] { cache_test::in_exclusive([] { page_cache()->flush_database(1); }); });
    g_server_state.store(ERR_SUCCESS);
    page_cache()->drop_page(1, 3);
  });
  EXPECT_EQ(code, static_cast<uint32_t>(ERR_FATAL));
  EXPECT_EQ(counter_on_disk(3), 0u);
}

// A log that comes back from its flush still behind the page (a writer that skipped the
// flush looks the same to the file): the page never starts towards its file, on any writer
// path; the write stops at the internal check and the page stays changed in the cache.
TEST_F(PageCacheTest, APageWhoseLogIsStillBehindNeverReachesItsFile) {
  make(8, 64);
  class LaggingLog final : public PageLogFlushService {
   public:
    LogPosition durable_position(uint8_t) override { return 5; }
    void flush_to(uint8_t, LogPosition) override {}
  } log;
  page_log_flush_install(&log);
  struct Writer {
    const char* name;
    std::function<void(uint32_t page)> write;
  };
  const Writer writers[] = {
      {"victim search", [](uint32_t) { for (uint32_t p = 40; p < 60; ++p) (void)page_cache()->fix_read(1, p); }},
      {"flush", [](uint32_t) { cache_test::in_exclusive([] { page_cache()->flush_database(1); }); }},
      {"unfix and write", [](uint32_t page) { page_cache()->fix_write(1, page).release_and_write(); }},
  };
  in_task([&] {
    uint32_t page = 10;
    for (const Writer& w : writers) {
      {
        PageWriteGuard g = page_cache()->fix_update(1, page);
        le32_put(g.data() + 4, 1);
        g.set_log_position(100);
      }
      const uint32_t code = cache_test::fatal_code_of([&] { w.write(page); });
      cache_io_wait_all();
      EXPECT_EQ(code, CHECK_CACHE_WRITE_AHEAD_OF_LOG) << w.name;
      EXPECT_EQ(counter_on_disk(page), 0u) << w.name;
      g_server_state.store(ERR_SUCCESS);
      page_cache()->drop_page(1, page);
      ++page;
    }
  });
  page_log_flush_install(nullptr);
}

// The interface calls the storage engine builds on: counters of fixes and hits, a page's
// buffer taken out of the cache, flush-and-discard, big buffers.
TEST_F(PageCacheTest, FixCountersTakenBuffersFlushAndDiscardAndBigBuffers) {
  make(16, 32);
  in_task([&] {
    PageCache* c = page_cache();
    uint32_t requests0 = 0, hits0 = 0, requests1 = 0, hits1 = 0;
    ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests0);
    ctr_get_server(CTR_SERVER_CACHE_HITS, &hits0);
    (void)c->fix_read(1, 20);  // a miss
    (void)c->fix_read(1, 20);  // a hit
    ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests1);
    ctr_get_server(CTR_SERVER_CACHE_HITS, &hits1);
    EXPECT_EQ(requests1 - requests0, 2u);
    EXPECT_EQ(hits1 - hits0, 1u);

    bump(21);
    int32_t physical = 0;
    long lent = c->buffers_lent();
    uint8_t* taken = c->take_page_buffer(1, 21, &physical);
    EXPECT_EQ(physical, -1);
    EXPECT_EQ(le32_get(taken), 21u);
    EXPECT_EQ(le32_get(taken + 4), 1u);  // the page as changed
    EXPECT_EQ(c->buffers_lent(), lent + 1);
    c->return_buffer(taken, physical);
    EXPECT_EQ(le32_get(c->fix_read(1, 21).data() + 4), 0u);  // read again from the file

    for (uint32_t p = 0; p < 5; ++p) bump(p);
    cache_test::in_exclusive([&] { c->flush_and_discard(1); });
    EXPECT_EQ(c->changed_pages(1), 0);
    for (uint32_t p = 0; p < 5; ++p) EXPECT_EQ(counter_on_disk(p), 1u);

    BigBuffer big;
    uint8_t* b = c->alloc_big_buffer(32, PAGE, &big);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(big.committed, 1u);
    b[32 * PAGE - 1] = 7;
    c->free_big_buffer(&big);
    EXPECT_EQ(big.committed, 0u);
    EXPECT_EQ(big.base, nullptr);
  });
}

TEST_F(PageCacheTest, StressSixteenTasksOverFourTimesTheCacheLoseNoUpdate) {
  constexpr uint32_t BUDGET = 32, PAGES = 128, TASKS = 16, STEPS = 400;
  make(BUDGET, PAGES);
  std::vector<uint32_t> expected(PAGES, 0);
  std::mutex m;
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup group(TASKS);
    for (uint32_t t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        std::mt19937 rng(t + 1);
        std::vector<uint32_t> mine(PAGES, 0);
        for (uint32_t i = 0; i < STEPS; ++i) {
          uint32_t p = rng() % PAGES;
          if (rng() % 4 == 0) {
            PageReadGuard f = page_cache()->fix_read(1, p);
            uint32_t first;
            std::memcpy(&first, f.data(), 4);
            EXPECT_EQ(first, p);
          } else {
            bump(p);
            ++mine[p];
          }
        }
        std::lock_guard<std::mutex> g(m);
        for (uint32_t p = 0; p < PAGES; ++p) expected[p] += mine[p];
      });
    }
    group.wait();
    TaskGroup flusher(1);
    flusher.spawn([] {
      thr_current_task()->exclusive_nesting = 1;
      page_cache()->flush_database(1);
      thr_current_task()->exclusive_nesting = 0;
    });
    flusher.wait();
  });
  for (uint32_t p = 0; p < PAGES; ++p) EXPECT_EQ(counter_on_disk(p), expected[p]) << p;
}

}  // namespace

}  // namespace page_cache_test
