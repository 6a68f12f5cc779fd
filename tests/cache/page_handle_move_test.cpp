// Page-handle moves: the visitor's answers send each handle of a page to the page it names
// (or leave it without a page), pins held through moved handles are given up and their
// waiters woken, target frames are made without a read, scans that pin their handles see
// consistent pages while other tasks move them, and a page bitmap sends handles to the
// neighbours of a page in its set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db_page_ops.h"
#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "cache/database_file.h"
#include "cache/os_file.h"
#include "cache/page_bitmap.h"
#include "cache/page_guard.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"

namespace page_handle_move_test {

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint8_t DB = 2;

// Word 2 of every page in the file: tells a page read from the file from a stale buffer.
uint32_t marker_of(uint32_t page) { return page * 2654435761u + 17; }

class CountingFile : public DatabaseFile {
 public:
  void before_update(CacheFrame*) override {}
  int check_page(const void*, uint32_t) override { return 0; }
  bool read_page(uint32_t index, uint8_t* buffer) override {
    reads.fetch_add(1);
    return DatabaseFile::read_page(index, buffer);
  }
  std::atomic<int> reads{0};
};

DbFileSet g_move_set;
// Holding pages of the bitmap's chunks (never fixed here).
uint32_t g_holding = 0;

// Answers by the handle's position: answers[position], or "stay" past the table. Counts its
// calls and marks every handle it sends away by adding 100 to the position.
class ByPosition : public PageHandleVisitor {
 public:
  explicit ByPosition(std::vector<int> answers) : answers_(std::move(answers)) {}
  int visit(PageHandle* h) override {
    ++calls;
    int a = h->position < answers_.size() ? answers_[h->position] : HANDLE_VISIT_STAY;
    if (a != HANDLE_VISIT_STAY) h->position = static_cast<uint16_t>(h->position + 100);
    return a;
  }
  int calls = 0;

 private:
  std::vector<int> answers_;
};

class SendAll : public PageHandleVisitor {
 public:
  explicit SendAll(int answer) : answer_(answer) {}
  int visit(PageHandle*) override { return answer_; }

 private:
  int answer_;
};

class PageHandleMoveTest : public ::testing::Test {
 protected:
  // A file of `pages` pages (word 0 the page number, word 2 its marker) in a cache of
  // `budget` buffers.
  void make(uint32_t budget, uint32_t pages) {
    fd_ = cache_test::make_page_file(pages, PAGE, [](uint32_t p, uint8_t* data) {
      uint32_t m = marker_of(p);
      std::memcpy(data, &p, 4);
      std::memcpy(data + 8, &m, 4);
    });
    ASSERT_GE(fd_, 0);
    cache_test::attach_bare_file(&file_, &os_, fd_, "move.db", SHIFT, pages, &g_move_set, DB);
    cache_ = cache_test::start_test_cache(SHIFT, budget);
  }
  void TearDown() override {
    cache_test::stop_test_cache(&cache_);
    dbf_set_unregister(&g_move_set);
    g_move_set.files[0] = nullptr;
    if (fd_ >= 0) ::close(fd_);
    g_server_state.store(ERR_SUCCESS);
  }
  void in_tasks(TaskMode mode, uint32_t count, const std::function<void(uint32_t)>& body) {
    cache_test::run_with_cache_io(mode, [&] {
      TaskGroup group(static_cast<int>(count));
      for (uint32_t t = 0; t < count; ++t) group.spawn([&body, t] { body(t); });
      group.wait();
    });
  }
  void in_task(const std::function<void()>& body) {
    in_tasks(TaskMode::Fiber, 1, [&](uint32_t) { body(); });
  }
  // The handles on the frame of a page, in list order (none when the page has no frame).
  static std::vector<PageHandle*> handles_on(uint32_t page) {
    std::vector<PageHandle*> out;
    CacheBucket* b = page_cache()->bucket_of(page);
    lock_acquire(&b->lock);
    for (CacheFrame* f = b->first; f != nullptr; f = f->next) {
      if (f->database != DB || cache_frame_page(f) != page) continue;
      for (PageHandle* h = f->handles; h != nullptr; h = h->next) out.push_back(h);
    }
    lock_release(&b->lock);
    return out;
  }
  static uint32_t word_of(const PageHandle* h, int index) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(cache_handle_data(h)) + 4 * index, 4);
    return v;
  }

  int fd_ = -1;
  OsFile os_{};
  CountingFile file_;
  PageCache* cache_ = nullptr;
};

// Six handles on page 10 at positions 0..5; the visitor's answers by position and the two
// named pages decide where each one ends up.
TEST_F(PageHandleMoveTest, EachHandleGoesWhereTheVisitorSends) {
  make(32, 64);
  const int S = HANDLE_VISIT_STAY, F = HANDLE_VISIT_TO_FIRST, T = HANDLE_VISIT_TO_SECOND;
  struct Case {
    uint32_t first, second;
    std::vector<int> answers;
    std::vector<uint32_t> expected;  // page of each handle afterwards (0 = none)
  } cases[] = {
      {20, 30, {S, F, T, S, F, T}, {10, 20, 30, 10, 20, 30}},
      {20, 30, {F, F, F, F, F, F}, {20, 20, 20, 20, 20, 20}},
      {20, 0, {S, F, T, T, F, S}, {10, 20, 0, 0, 20, 10}},
      {0, 30, {F, S, T, S, S, F}, {0, 10, 30, 10, 10, 0}},
      {20, 30, {S, S, S, S, S, S}, {10, 10, 10, 10, 10, 10}},
      // Both named pages the same one, and a page named that is the page itself.
      {25, 25, {F, T, S, F, T, S}, {25, 25, 10, 25, 25, 10}},
      {10, 30, {F, T, F, T, F, T}, {10, 30, 10, 30, 10, 30}},
  };
  in_task([&] {
    int n = 0;
    for (const Case& c : cases) {
      const std::string at_case = " case " + ::testing::PrintToString(n++);
      // One handle holds page 30 already: arrivals join it.
      PageHandle resident{};
      cache_handle_reference_at(&resident, DB, 30, 77);
      PageHandle h[6] = {};
      for (uint16_t i = 0; i < 6; ++i) cache_handle_reference_at(&h[i], DB, 10, i);
      ByPosition v(c.answers);
      page_cache()->move_page_handles(&v, DB, 10, c.first, c.second);
      EXPECT_EQ(v.calls, 6) << at_case;
      std::map<uint32_t, std::set<PageHandle*>> expected_on;
      for (int i = 0; i < 6; ++i) {
        const std::string at_handle = " handle " + ::testing::PrintToString(i);
        bool moved = c.answers[i] != S;
        EXPECT_EQ(h[i].position, moved ? 100 + i : i) << at_handle << at_case;
        EXPECT_FALSE(cache_handle_is_pinned(&h[i])) << at_handle << at_case;
        if (c.expected[i] == 0) {
          EXPECT_TRUE(cache_handle_is_empty(&h[i])) << at_handle << at_case;
          EXPECT_EQ(h[i].bucket_lock.load(), nullptr) << at_handle << at_case;
        } else {
          ASSERT_FALSE(cache_handle_is_empty(&h[i])) << at_handle << at_case;
          EXPECT_EQ(cache_handle_page(&h[i]), c.expected[i]) << at_handle << at_case;
          EXPECT_EQ(h[i].bucket_lock.load(), &page_cache()->bucket_of(c.expected[i])->lock) << at_handle << at_case;
          expected_on[c.expected[i]].insert(&h[i]);
        }
      }
      expected_on[30].insert(&resident);
      for (uint32_t page : {10u, 20u, 25u, 30u}) {
        std::vector<PageHandle*> on = handles_on(page);
        EXPECT_EQ(std::set<PageHandle*>(on.begin(), on.end()), expected_on[page]) << "page " << page << at_case;
        EXPECT_EQ(on.size(), expected_on[page].size()) << "page " << page;  // none twice
      }
      // Handles that moved together keep their relative order on the new page.
      for (uint32_t page : {20u, 30u}) {
        std::vector<PageHandle*> on = handles_on(page);
        std::vector<PageHandle*> moved;
        for (PageHandle* p : on)
          if (p != &resident) moved.push_back(p);
        std::vector<PageHandle*> sorted = moved;
        std::sort(sorted.begin(), sorted.end(), std::greater<PageHandle*>());
        if (c.first != 10 && c.second != 10) {
          EXPECT_EQ(moved, sorted) << "page " << page << at_case;
        }
      }
      for (PageHandle& x : h) cache_handle_release(&x);
      cache_handle_release(&resident);
    }
    // A page without a frame has no handles: nothing is asked and no frame is made.
    ByPosition none({F});
    page_cache()->move_page_handles(&none, DB, 55, 20, 30);
    EXPECT_EQ(none.calls, 0);
    EXPECT_TRUE(handles_on(55).empty());
    PageHandle probe{};
    cache_handle_reference(&probe, DB, 55);
    EXPECT_EQ(handles_on(55).size(), 1u);
    cache_handle_release(&probe);
  });
  EXPECT_EQ(file_.reads.load(), 0);  // references and moves never read
}

// Handles pinned through the page give their pins up as they go: the page's pin count falls
// by one per moved pinned handle, and a task waiting to pin the page gets it once the last
// pin has gone. Handles that stay keep their pins.
TEST_F(PageHandleMoveTest, MovedPinnedHandlesDropTheirPinsAndWakeWaiters) {
  make(32, 64);
  std::atomic<int> phase{0};
  std::atomic<uint32_t> reader_saw{0};
  CacheFrame* frame = nullptr;
  auto waiters_present = [&] {
    CacheBucket* b = page_cache()->bucket_of(10);
    lock_acquire(&b->lock);
    bool waiting = !frame->pin_waiters.cond_is_empty();
    lock_release(&b->lock);
    return waiting;
  };
  in_tasks(TaskMode::Fiber, 2, [&](uint32_t t) {
    if (t == 0) {
      PageHandle a{}, b{}, c{};
      cache_handle_fix_page(&a, DB, 10, PIN_WRITE);  // write pin, this task owns the page
      frame = a.frame;
      cache_handle_copy(&b, &a);
      ASSERT_NE(cache_handle_pin(&b, PIN_READ), nullptr);  // the owner pins again
      cache_handle_copy(&c, &a);                           // attached, not pinned
      a.position = 0;
      b.position = 1;
      c.position = 2;
      EXPECT_EQ(frame->pin_count, 2);
      phase.store(1);
      yield_until(waiters_present);

      // Only b and c go: one pin goes with b, the owner's pin through a stays.
      ByPosition first({HANDLE_VISIT_STAY, HANDLE_VISIT_TO_FIRST, HANDLE_VISIT_TO_SECOND});
      page_cache()->move_page_handles(&first, DB, 10, 20, 0);
      EXPECT_EQ(frame->pin_count, 1);
      EXPECT_EQ(frame->owner, thr_current_task());
      EXPECT_TRUE(cache_handle_is_pinned(&a));
      EXPECT_FALSE(cache_handle_is_pinned(&b));
      EXPECT_EQ(cache_handle_page(&b), 20u);
      EXPECT_TRUE(cache_handle_is_empty(&c));
      for (int i = 0; i < 20; ++i) thr_yield();
      EXPECT_EQ(reader_saw.load(), 0u);  // the reader still waits
      EXPECT_TRUE(waiters_present());

      // Now a goes: the last pin is dropped and the reader gets the page.
      ByPosition second({HANDLE_VISIT_TO_SECOND});
      page_cache()->move_page_handles(&second, DB, 10, 0, 40);
      EXPECT_FALSE(cache_handle_is_pinned(&a));
      EXPECT_EQ(cache_handle_page(&a), 40u);
      yield_until([&] { return reader_saw.load() != 0; });
      EXPECT_EQ(reader_saw.load(), 10u);
      cache_handle_release(&a);
      cache_handle_release(&b);
      cache_handle_release(&c);
    } else {
      yield_until([&] { return phase.load() == 1; });
      PageReadGuard f = page_cache()->fix_read(DB, 10);
      uint32_t first;
      std::memcpy(&first, f.data(), 4);
      reader_saw.store(first);
    }
  });
  EXPECT_EQ(frame->pin_count, 0);
  EXPECT_EQ(frame->owner, nullptr);
}

// A target page that is not cached gets a frame without a read (its data not valid); a pin
// through the moved handle then reads it, and the page is the right one. A cached target
// keeps its frame and its data.
TEST_F(PageHandleMoveTest, UncachedTargetIsMadeWithoutAReadAndReadOnPin) {
  make(8, 256);
  struct Case {
    uint32_t target;
    bool cached_first;
  } cases[] = {{40, false}, {41, true}, {200, false}};
  in_task([&] {
    for (const Case& c : cases) {
      const std::string at_target = " target " + ::testing::PrintToString(c.target);
      CacheFrame* cached = nullptr;
      if (c.cached_first) {
        cached = page_cache()->fix_read(DB, c.target).frame();
      }
      PageHandle h{};
      cache_handle_fix_page(&h, DB, 10, PIN_READ);
      int reads_before = file_.reads.load();
      SendAll go(HANDLE_VISIT_TO_FIRST);
      page_cache()->move_page_handles(&go, DB, 10, c.target, 0);
      EXPECT_EQ(file_.reads.load(), reads_before) << at_target;
      ASSERT_FALSE(cache_handle_is_empty(&h)) << at_target;
      EXPECT_FALSE(cache_handle_is_pinned(&h)) << at_target;
      EXPECT_EQ(cache_handle_page(&h), c.target) << at_target;
      if (c.cached_first) {
        EXPECT_EQ(h.frame, cached) << at_target;
        EXPECT_FALSE(h.frame->flags & FRAME_NOT_VALID) << at_target;
      } else {
        EXPECT_TRUE(h.frame->flags & FRAME_NOT_VALID) << at_target;
        EXPECT_EQ(h.frame->pin_count, 0) << at_target;
      }
      ASSERT_NE(cache_handle_pin(&h, PIN_READ), nullptr) << at_target;
      EXPECT_EQ(file_.reads.load(), reads_before + (c.cached_first ? 0 : 1)) << at_target;
      EXPECT_EQ(word_of(&h, 0), c.target) << at_target;
      EXPECT_EQ(word_of(&h, 2), marker_of(c.target)) << at_target;
      cache_handle_release(&h);
      // The page left behind is idle and can be evicted: a sweep over the cache reads it
      // again correctly.
      for (uint32_t p = 100; p < 120; ++p) (void)page_cache()->fix_read(DB, p);
      PageReadGuard back = page_cache()->fix_read(DB, 10);
      uint32_t first;
      std::memcpy(&first, back.data(), 4);
      EXPECT_EQ(first, 10u) << at_target;
    }
  });
}

// Scanner tasks pin their handles one at a time and check the page under each pinned handle
// against the page the movers last sent it to (and its content as read from the file);
// mover tasks take pages for write and move the
// handles on them to neighbouring pages (now and then to no page, after which the scanner
// takes up a new page). In the end every handle is on exactly one frame's list, the one its
// last move named.
TEST_F(PageHandleMoveTest, ConcurrentScansWhileOtherTasksMoveTheirHandles) {
  // Handles live on pages 1..PAGES; scanners also read pages above them, so that the
  // pages under the handles lose their buffers and pins read them again. (The cache has
  // twice as many frames as buffers: pages with handles, spares and buffers must fit.)
  constexpr uint32_t PAGES = 8, OTHER_PAGES = 40, SCANNERS = 4, HANDLES = 6, MOVERS = 2;
  constexpr uint32_t SCAN_STEPS = 1500, MOVE_STEPS = 600;
  make(16, 1 + PAGES + OTHER_PAGES);
  for (TaskMode mode : {TaskMode::Fiber, TaskMode::Thread}) {
    SCOPED_TRACE(mode == TaskMode::Fiber ? "fibers" : "threads");
    std::vector<PageHandle> handles(SCANNERS * HANDLES);
    std::vector<std::atomic<uint32_t>> expected(handles.size());
    std::atomic<uint32_t> movers_left{MOVERS};
    std::atomic<uint32_t> moved{0};
    std::atomic<uint32_t> attached{0};  // scanners whose handles are all on their pages

    // Sends each handle one page down or up (by the parity of its move count in the
    // position) and records where it goes; handles kept by the task itself stay.
    struct Mover : PageHandleVisitor {
      PageHandle* base;
      std::atomic<uint32_t>* expected;
      uint32_t first, second;
      std::mt19937* rng;
      std::atomic<uint32_t>* moved;
      int visit(PageHandle* h) override {
        size_t i = static_cast<size_t>(h - base);
        if (i >= HANDLES * SCANNERS) return HANDLE_VISIT_STAY;
        uint32_t r = (*rng)() % 8;
        if (r < 3) return HANDLE_VISIT_STAY;
        int answer = r < 5 ? HANDLE_VISIT_TO_FIRST : HANDLE_VISIT_TO_SECOND;
        uint32_t to = answer == HANDLE_VISIT_TO_FIRST ? first : second;
        h->position = static_cast<uint16_t>(h->position + 1);
        expected[i].store(to, std::memory_order_relaxed);
        moved->fetch_add(1, std::memory_order_relaxed);
        return answer;
      }
    };

    in_tasks(mode, SCANNERS + MOVERS, [&](uint32_t t) {
      if (t < SCANNERS) {
        PageHandle* mine = &handles[t * HANDLES];
        std::atomic<uint32_t>* mine_expected = &expected[t * HANDLES];
        std::vector<uint16_t> seen(HANDLES, 0);
        for (uint32_t i = 0; i < HANDLES; ++i) {
          uint32_t page = 1 + (t * HANDLES + i) % PAGES;
          mine_expected[i].store(page);
          cache_handle_reference_at(&mine[i], DB, page, 0);
        }
        attached.fetch_add(1);
        std::mt19937 rng(t + 11);
        for (uint32_t step = 0; step < SCAN_STEPS || movers_left.load() != 0; ++step) {
          uint32_t i = rng() % HANDLES;
          PageHandle* h = &mine[i];
          if (cache_handle_pin(h, PIN_READ) == nullptr) {
            // Sent to no page: take up a page again where the movers will find it.
            uint32_t page = 1 + rng() % PAGES;
            mine_expected[i].store(page);
            cache_handle_reference_at(h, DB, page, seen[i]);
            continue;
          }
          uint32_t page = cache_handle_page(h);
          bool right = page == mine_expected[i].load() && word_of(h, 0) == page &&
                       word_of(h, 2) == marker_of(page) && h->position >= seen[i];  // moves only count up
          EXPECT_TRUE(right) << "handle " << i << " on page " << page << " expected on "
                             << mine_expected[i].load() << " word " << word_of(h, 0) << " position "
                             << h->position << " seen " << seen[i];
          seen[i] = h->position;
          cache_handle_unpin(h);
          if (!right) break;
          if (step % 3 == 0) {
            uint32_t other = 1 + PAGES + rng() % OTHER_PAGES;
            PageReadGuard f = page_cache()->fix_read(DB, other);
            uint32_t first;
            std::memcpy(&first, f.data(), 4);
            EXPECT_EQ(first, other);
          }
          if (step % 7 == 0) thr_yield();
        }
        for (uint32_t i = 0; i < HANDLES; ++i) {
          // Pinning waits out any move in flight; a pinned handle stays where it is.
          if (cache_handle_pin(&mine[i], PIN_READ) == nullptr) continue;
          cache_handle_unpin(&mine[i]);
        }
      } else {
        std::mt19937 rng(t * 31 + 5);
        Mover v;
        v.base = handles.data();
        v.expected = expected.data();
        v.rng = &rng;
        v.moved = &moved;
        // The moves start once every handle is on a page (a slow start of the scanners
        // left the movers nothing to move).
        yield_until([&] { return attached.load() == SCANNERS; }, "every scanner's handle on a page");
        for (uint32_t step = 0; step < MOVE_STEPS; ++step) {
          uint32_t page = 1 + rng() % PAGES;
          // The changing task holds the page for write, as every page change does; its own
          // pin comes through a handle that the visitor leaves alone.
          PageHandle own{};
          cache_handle_fix_page(&own, DB, page, PIN_WRITE);
          v.first = page == 1 ? (rng() % 2 ? 0 : PAGES) : page - 1;
          v.second = page == PAGES ? 0 : page + 1;
          page_cache()->move_page_handles(&v, DB, page, v.first, v.second);
          EXPECT_TRUE(cache_handle_is_pinned(&own));
          cache_handle_release(&own);
          if (step % 5 == 0) thr_yield();
        }
        movers_left.fetch_sub(1);
      }
    });
    EXPECT_GT(moved.load(), 100u);
    in_task([&] {
      std::map<PageHandle*, int> listed;
      for (uint32_t page = 1; page <= PAGES; ++page) {
        for (PageHandle* h : handles_on(page)) {
          ++listed[h];
          EXPECT_EQ(cache_handle_page(h), page);
          EXPECT_EQ(h->bucket_lock.load(), &page_cache()->bucket_of(page)->lock);
        }
      }
      for (size_t i = 0; i < handles.size(); ++i) {
        const std::string at_handle = " handle " + ::testing::PrintToString(i);
        uint32_t want = expected[i].load();
        if (want == 0) {
          EXPECT_TRUE(cache_handle_is_empty(&handles[i])) << at_handle;
          EXPECT_EQ(listed.count(&handles[i]), 0u) << at_handle;
        } else {
          EXPECT_EQ(listed[&handles[i]], 1) << at_handle;
          ASSERT_FALSE(cache_handle_is_empty(&handles[i])) << at_handle;
          EXPECT_EQ(cache_handle_page(&handles[i]), want) << at_handle;
        }
        EXPECT_FALSE(cache_handle_is_pinned(&handles[i])) << at_handle;
        cache_handle_release(&handles[i]);
      }
    });
  }
}

// While a handle is on its way to its new page, its owner's operations on it wait for the
// move to end. The move is held up at the target page's bucket (the test holds that lock)
// while the owner pins or releases the handle: a pin must end on the target page, and a
// release must leave the handle on no frame's list (a handle released while the mover
// still carries it would be linked into the target's list after its owner let it go).
TEST_F(PageHandleMoveTest, ConcurrentOwnerOfAHandleOnItsWayWaitsForTheMove) {
  make(32, 64);
  enum Op { PIN, RELEASE };
  for (TaskMode mode : {TaskMode::Fiber, TaskMode::Thread}) {
    for (Op op : {PIN, RELEASE}) {
      SCOPED_TRACE(std::string(mode == TaskMode::Fiber ? "fibers" : "threads") + (op == PIN ? " pin" : " release"));
      PageHandle h{};
      std::atomic<int> stage{0};
      std::atomic<bool> owner_done{false};
      std::atomic<uint32_t> pinned_page{0}, pinned_word{0};
      CacheFrame* left = nullptr;
      std::vector<PageHandle*> on_target;
      in_tasks(mode, 3, [&](uint32_t t) {
        if (t == 0) {  // holds up the move, then lets it finish
          cache_handle_fix_page(&h, DB, 10, PIN_READ);
          left = h.frame;
          cache_handle_unpin(&h);
          stage.store(1);
          yield_until([&] { return stage.load() == 2; });
          CacheBucket* target = page_cache()->bucket_of(20);
          EXPECT_NE(target, page_cache()->bucket_of(10));
          lock_acquire(&target->lock);
          stage.store(3);
          // The mover queues behind this task on the target's bucket lock.
          yield_until([&] { return target->lock.word.load() != thr_current(); });
          stage.store(4);
          for (int i = 0; i < 50; ++i) thr_yield();
          EXPECT_FALSE(owner_done.load());  // the owner waits for the move
          lock_release(&target->lock);
          yield_until([&] { return stage.load() == 5; });
          on_target = handles_on(20);
        } else if (t == 1) {  // the mover, holding the page for write as page changes do
          yield_until([&] { return stage.load() == 1; });
          PageWriteGuard w = page_cache()->fix_write(DB, 10);
          stage.store(2);
          yield_until([&] { return stage.load() == 3; });
          SendAll go(HANDLE_VISIT_TO_FIRST);
          page_cache()->move_page_handles(&go, DB, 10, 20, 0);
          w.release();
        } else {  // the owner
          yield_until([&] { return stage.load() == 4; });
          if (op == PIN) {
            if (cache_handle_pin(&h, PIN_READ) != nullptr) {
              pinned_page.store(cache_handle_page(&h));
              pinned_word.store(word_of(&h, 0));
              cache_handle_unpin(&h);
            }
          } else {
            cache_handle_release(&h);
          }
          owner_done.store(true);
          stage.store(5);
        }
      });
      if (op == PIN) {
        EXPECT_EQ(pinned_page.load(), 20u);
        EXPECT_EQ(pinned_word.load(), 20u);
        EXPECT_EQ(on_target, std::vector<PageHandle*>{&h});
      } else {
        EXPECT_TRUE(cache_handle_is_empty(&h));
        EXPECT_TRUE(on_target.empty());
      }
      EXPECT_EQ(left->pin_count, 0);
      EXPECT_EQ(left->handles, nullptr);
      in_task([&] { cache_handle_release(&h); });
    }
  }
}

// A page bitmap sends the handles of a page to the page before it in the set (first) and
// the page after it (second); the page itself need not be in the set, the neighbours may lie
// in other chunks, and a missing neighbour leaves the handles sent there without a page.
TEST_F(PageHandleMoveTest, BitmapSendsHandlesToTheNeighboursInItsSet) {
  make(32, 64);
  const uint32_t chunk = (PAGE - 32) * 8;
  const uint32_t members[] = {3, 7, 12, chunk + 40, 3 * chunk + 5};
  struct Case {
    uint32_t page, before, after;
  } cases[] = {
      {12, 7, chunk + 40},                   // a member: its neighbours
      {9, 7, 12},                            // not a member
      {3, 0, 7},                             // lowest: nothing before
      {3 * chunk + 5, chunk + 40, 0},        // highest: nothing after, across an empty chunk
      {chunk + 40, 12, 3 * chunk + 5},       // across chunks both ways
      {2 * chunk + 9, chunk + 40, 3 * chunk + 5},  // in a chunk without bits
      {1, 0, 3},
  };
  in_task([&] {
    PageBitmap bitmap;
    pbm_init(&bitmap, PAGE, 0, DB);
    g_holding = 0;
    bitmap.chunk_page_source = [](PageBitmap*) { return 0x0FFF0000u + g_holding++; };
    for (uint32_t m : members) bitmap.set(m);
    for (const Case& c : cases) {
      const std::string at_page = " page " + ::testing::PrintToString(c.page);
      PageHandle h[3] = {};
      for (uint16_t i = 0; i < 3; ++i) cache_handle_reference_at(&h[i], DB, c.page, i);
      ByPosition v({HANDLE_VISIT_STAY, HANDLE_VISIT_TO_FIRST, HANDLE_VISIT_TO_SECOND});
      bitmap.move_handles(&v, DB, c.page);
      EXPECT_EQ(v.calls, 3) << at_page;
      EXPECT_EQ(cache_handle_page(&h[0]), c.page) << at_page;
      const uint32_t want[2] = {c.before, c.after};
      for (int k = 0; k < 2; ++k) {
        PageHandle* x = &h[k + 1];
        if (want[k] == 0) {
          EXPECT_TRUE(cache_handle_is_empty(x)) << k << at_page;
        } else {
          ASSERT_FALSE(cache_handle_is_empty(x)) << k << at_page;
          EXPECT_EQ(cache_handle_page(x), want[k]) << k << at_page;
        }
      }
      for (PageHandle& x : h) cache_handle_release(&x);
    }
    // The set is unchanged by the moves.
    std::vector<uint32_t> after;
    for (uint32_t p = bitmap.next(0); p != 0; p = bitmap.next(p)) after.push_back(p);
    EXPECT_EQ(after, std::vector<uint32_t>(std::begin(members), std::end(members)));
    bitmap.destroy(false);
  });
}

}  // namespace

}  // namespace page_handle_move_test
