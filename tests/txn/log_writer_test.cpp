// Log writer: positions, pages across reopen, the torn tail, group flush, a failed sync and
// a crash that drops every unsynced write.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/task_trace.h"
#include "cache/page_log_flush.h"
#include "platform/file_faults.h"
#include "platform/file_io.h"
#include "runtime/timer.h"
#include "runtime/timer_internal.h"
#include "txn/log_test_support.h"

namespace log_writer_test {

using namespace logtest;

namespace {

struct PositionCase {
  uint32_t page;
  uint32_t offset;
  uint32_t shift;
  uint64_t base;
  uint64_t position;         // of the byte
  uint64_t record_position;  // of a record starting there
};

TEST(LogPosition, PageNumbersMapToSixtyFourBitPositions) {
  const PositionCase cases[] = {
      {LOG_PAGE_BASE + 1, 20, 12, 0, 4096 + 20, 4096 + 20},
      // A full page: the record begins at the next page's first data offset.
      {LOG_PAGE_BASE + 1, 4096, 12, 0, 8192, 8192 + 20},
      {LOG_PAGE_BASE + 7, 100, 11, 1000, 7 * 2048 + 100 + 1000, 7 * 2048 + 100 + 1000},
      // Past 4 GB of log: positions need every bit of 64.
      {LOG_PAGE_BASE + 0x00200000u, 40, 12, 0x500000000ull, (0x00200000ull << 12) + 40 + 0x500000000ull,
       (0x00200000ull << 12) + 40 + 0x500000000ull},
      {0xFFFFFFFFu, 32768, 15, 0, (0x2FFFFFFFull << 15) + 32768, (0x30000000ull << 15) + 20},
  };
  for (const PositionCase& c : cases) {
    TASK_TRACE(c.page);
    EXPECT_EQ(log_position_of(c.page, c.offset, c.shift, c.base), c.position);
    EXPECT_EQ(log_record_position(c.page, c.offset, c.shift, c.base), c.record_position);
  }
}

class LogWriterTest : public ::testing::Test {
 protected:
  void in_task(const std::function<void()>& body) { run_in_package(TaskMode::Thread, [&] { TaskGroup g(1); g.spawn(body); g.wait(); }); }
};

TEST_F(LogWriterTest, RecordsSpanningPagesReadBackAcrossReopen) {
  const std::string dir = scratch_dir("span");
  const std::string path = dir + "/a.log";
  in_task([&] {
    std::vector<uint32_t> expected;
    {
      LogWriter w(1, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
      std::mt19937 rng(5);
      for (uint32_t id = 1; id <= 300; ++id) {
        commit_record(&w, id, rng() % 9000, id % 10 != 0);
        expected.push_back(id);
      }
      w.log_close();
      // 300 records of 4.5 KB on average: the file grew past its first 32 pages in 64 KB steps.
      EXPECT_EQ(w.file().allocated_pages % 16, 0u);
      EXPECT_GT(w.file().allocated_pages, 300u);
    }
    bool clean = false;
    EXPECT_EQ(read_test_records(path, &clean), expected);
    EXPECT_TRUE(clean);
    // Reopened, the writer continues after the last record.
    {
      LogWriter w(1, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, false, 0, 0), 0);
      for (uint32_t id = 301; id <= 310; ++id) {
        commit_record(&w, id, 100);
        expected.push_back(id);
      }
      w.log_close();
    }
    EXPECT_EQ(read_test_records(path, &clean), expected);
    EXPECT_TRUE(clean);
  });
}

// The tail page rewritten in place and torn: only some of its sectors reached the disk.
// Whatever the mix, the reader keeps every record of the previous flush and never reads
// garbage.
TEST_F(LogWriterTest, TornTailRewriteKeepsThePreviousFlushAndNoGarbage) {
  const std::string dir = scratch_dir("torn");
  const std::string path = dir + "/a.log";
  in_task([&] {
    uint8_t before[4096], after[4096];
    {
      LogWriter w(1, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
      for (uint32_t id = 1; id <= 8; ++id) commit_record(&w, id, 300);
      const int fd = w.file().fd;
      ASSERT_EQ(plat_file_read_at(fd, before, 4096, 4096), 4096);
      // The next flush rewrites the page: records 1 to 8 stay where they are.
      commit_record(&w, 9, 300);
      ASSERT_EQ(plat_file_read_at(fd, after, 4096, 4096), 4096);
      w.log_close();
    }
    // Every choice of the eight 512-byte sectors taken from the new image.
    for (uint32_t mask = 0; mask < 256; ++mask) {
      TASK_TRACE(mask);
      uint8_t mix[4096];
      for (int s = 0; s < 8; ++s) std::memcpy(mix + s * 512, ((mask >> s) & 1) ? after + s * 512 : before + s * 512, 512);
      const int fd = plat_file_open(path.c_str(), O_RDWR, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(plat_file_write_at(fd, mix, 4096, 4096), 4096);
      plat_file_close(fd);
      bool clean = false;
      const std::vector<uint32_t> ids = read_test_records(path, &clean);
      EXPECT_TRUE(clean);
      const bool whole = std::memcmp(mix, after, 4096) == 0;
      ASSERT_GE(ids.size(), whole ? 9u : 8u);
      for (uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
    }
  });
}

// 64 tasks commit at once: they share few syncs (in both task modes). Each sync is held
// until the committers are queued behind it (waiting to append or for a flush), so the
// count does not depend on how the machine schedules them: a committer waits at most two
// syncs for each of its records, and the platform layer saw as many syncs as the log counted.
// The rate of syncs on a free-running machine is bench/log_commit.cpp's figure.
class LogGroupFlush : public ::testing::TestWithParam<TaskMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, LogGroupFlush, ::testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

TEST_P(LogGroupFlush, ConcurrentCommittersShareSyncs) {
  const std::string dir = scratch_dir(GetParam() == TaskMode::Fiber ? "group_f" : "group_t");
  const std::string path = dir + "/a.log";
  constexpr int TASKS = 64;
  constexpr int EACH = 20;
  run_in_package(GetParam(), [&] {
    LogWriter* w = open_test_writer(path);
    const uint64_t syncs_before = w->sync_count();
    // The platform layer's own count: every data sync of the log file it was asked for.
    test_file_trace(true);
    {
      QueuedCommitters queued(w, TASKS);
      TaskGroup g(TASKS);
      for (int t = 0; t < TASKS; ++t) {
        g.spawn([&, t] {
          queued.start(t);
          for (int i = 0; i < EACH; ++i) queued.commit(t, static_cast<uint32_t>(t * EACH + i + 1), 40);
          queued.finish(t);
        });
      }
      g.wait();
    }
    test_file_trace(false);
    const std::vector<std::string> trace = test_file_trace_take();
    const uint64_t traced = static_cast<uint64_t>(std::count(trace.begin(), trace.end(), "fdatasync " + path));
    const uint64_t syncs = w->sync_count() - syncs_before;
    EXPECT_EQ(traced, syncs);
    std::printf("[ figures  ] %s: %d commits of %d tasks: %llu fdatasync calls (platform trace), %.3f per commit\n",
                GetParam() == TaskMode::Fiber ? "fibers" : "threads", TASKS * EACH, TASKS,
                static_cast<unsigned long long>(traced), static_cast<double>(traced) / (TASKS * EACH));
    EXPECT_LE(syncs, static_cast<uint64_t>(2 * EACH));
    TaskGroup c(1);
    c.spawn([&] {
      w->log_close();
      delete w;
    });
    c.wait();
    bool clean = false;
    std::vector<uint32_t> ids = read_test_records(path, &clean);
    EXPECT_TRUE(clean);
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), static_cast<size_t>(TASKS * EACH));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
  });
}

// A failed data sync of the log: the commit is not acknowledged, the server stops with 437,
// and the committers waiting for the same flush stop too.
TEST_F(LogWriterTest, FailedSyncStopsTheDatabaseAndAcknowledgesNothing) {
  const std::string dir = scratch_dir("eio");
  const std::string path = dir + "/a.log";
  constexpr int TASKS = 8;
  run_in_package(TaskMode::Thread, [&] {
    LogWriter* w = nullptr;
    {
      TaskGroup g(1);
      g.spawn([&] {
        w = new LogWriter(1, 12);
        ASSERT_EQ(w->log_open(path.c_str(), nullptr, true, 41, 0), 0);
        commit_record(w, 1, 10);
      });
      g.wait();
    }
    const LogPosition durable = w->log_durable_position();
    test_file_fail_op(FileFaultOp::SYNC, EIO, 0, w->file().fd);
    std::atomic<int> acknowledged{0}, stopped{0};
    TaskGroup g(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      g.spawn([&, t] {
        const int code = in_recovery_frame([&] {
          commit_record(w, static_cast<uint32_t>(t + 2), 50);
          ++acknowledged;
        });
        if (code != 0) ++stopped;
      });
    }
    g.wait();
    EXPECT_EQ(test_file_faults_fired(), 1u);  // the failed sync was not retried
    EXPECT_EQ(acknowledged.load(), 0);
    EXPECT_EQ(stopped.load(), TASKS);
    EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
    EXPECT_EQ(w->log_durable_position(), durable);
    test_file_faults_reset();
    g_server_state = ERR_SUCCESS;
    TaskGroup c(1);
    c.spawn([&] { delete w; });
    c.wait();
  });
}

// A crash at random points of a workload (every write not yet synced is undone): the log
// reads to a clean end and holds every acknowledged commit.
TEST_F(LogWriterTest, DroppedUnsyncedWritesLoseNoAcknowledgedCommit) {
  const std::string dir = scratch_dir("crash");
  for (uint32_t round = 0; round < 12; ++round) {
    TASK_TRACE(round);
    const std::string path = dir + "/r" + std::to_string(round) + ".log";
    std::vector<std::atomic<int>> acked(4000);
    run_in_package(TaskMode::Thread, [&] {
      LogWriter* w = open_test_writer(path);
      test_file_track_unsynced(true);
      std::mt19937 rng(round * 77 + 1);
      const int commits_each = 20 + static_cast<int>(rng() % 40);
      TaskGroup g(8);
      for (int t = 0; t < 8; ++t) {
        const uint32_t seed = rng();
        g.spawn([&, t, seed] {
          std::mt19937 r(seed);
          for (int i = 0; i < commits_each; ++i) {
            const uint32_t id = static_cast<uint32_t>(t * 500 + i + 1);
            const uint32_t length = r() % 4 == 0 ? r() % 12000 : r() % 200;
            if (r() % 5 == 0) {
              // Appended, never committed: may or may not survive.
              const std::vector<uint8_t> rec = test_record(id, length);
              w->writer_enter();
              w->log_append(rec.data(), rec.size());
              w->writer_leave();
              continue;
            }
            commit_record(w, id, length);
            acked[id].store(1);
          }
        });
      }
      g.wait();
      // Some more appends that no flush covers, then the crash.
      TaskGroup tail(1);
      tail.spawn([&] {
        for (uint32_t i = 0; i < rng() % 10; ++i) {
          const std::vector<uint8_t> rec = test_record(3900 + i, 3000);
          w->writer_enter();
          w->log_append(rec.data(), rec.size());
          w->writer_leave();
        }
      });
      tail.wait();
      test_file_drop_unsynced();
      test_file_faults_reset();
      TaskGroup c(1);
      c.spawn([&] { delete w; });
      c.wait();
    });
    bool clean = false;
    const std::vector<uint32_t> ids = read_test_records(path, &clean);
    EXPECT_TRUE(clean);
    std::vector<char> found(4000, 0);
    for (uint32_t id : ids) found[id] = 1;
    for (uint32_t id = 0; id < 4000; ++id) {
      if (acked[id].load()) {
        EXPECT_TRUE(found[id]) << "acknowledged commit " << id << " lost";
      }
    }
  }
}

}  // namespace

namespace {

// Delayed commit acknowledges before the flush; the group-commit timer makes it durable.
// The page cache's write-ahead request for a position makes the log durable up to it.
TEST(LogWriterDelayed, TimerFlushesDelayedCommitsAndPagesWaitForTheLog) {
  const std::string dir = scratch_dir("delayed");
  const std::string path = dir + "/a.log";
  run_in_package(TaskMode::Thread, [&] {
    test_timer_service_reset();
    ASSERT_NE(thr_start_task_thread(timer_thread_main, 16384, sizeof(TaskContext)), nullptr);
    yield_until([] {
      QueueLockGuard g(&g_timer_lock);
      return g_timer_task_running == 1;
    });
    TaskGroup g(1);
    g.spawn([&] {
      LogWriter w(3, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
      w.delayed_commit_ms = 20;
      uint32_t p, o;
      LogPosition base;
      w.log_flushed_position(&p, &o, &base);
      const uint64_t syncs = w.sync_count();
      commit_record(&w, 1, 100, true);
      EXPECT_EQ(w.sync_count(), syncs);  // acknowledged without I/O
      EXPECT_TRUE(w.group_commit_armed());
      EXPECT_EQ(w.log_wait_flushed_change(p, o), 1);
      EXPECT_FALSE(w.group_commit_armed());
      EXPECT_EQ(w.sync_count(), syncs + 1);

      // Write-ahead through the cache's service.
      log_register_writer(&w);
      w.writer_enter();
      const std::vector<uint8_t> r = test_record(2, 5000);
      w.log_append(r.data(), r.size());
      const LogPosition end = w.log_end_position();
      w.writer_leave();
      EXPECT_LT(w.log_durable_position(), end);
      PageLogFlushService* service = log_page_flush_service();
      service->flush_to(3, end);
      EXPECT_EQ(service->durable_position(3), w.log_durable_position());
      EXPECT_GE(w.log_durable_position(), end);
      log_unregister_writer(&w);
      w.log_close();
    });
    g.wait();
    timer_service_stop();
  });
}

}  // namespace

namespace {

// A record that starts when the page is exactly full gets the next page's first data
// offset as its position; with delayed commit armed, a page fill writes and flushes at once.
TEST(LogWriterEdges, FullPagePositionAndPageFillWhileGroupCommitArmed) {
  const std::string dir = scratch_dir("edges");
  const std::string path = dir + "/a.log";
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      LogWriter w(1, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
      w.delayed_commit_ms = 60000;  // the timer never fires in this test
      std::vector<uint8_t> fill(4096 - LOG_FIRST_DATA_OFFSET, 0x5a);
      w.writer_enter();
      w.log_append(fill.data(), fill.size());
      EXPECT_EQ(w.current_offset(), 4096u);
      EXPECT_EQ(w.log_position_now(), 2u * 4096 + LOG_FIRST_DATA_OFFSET);
      EXPECT_EQ(w.log_end_position(), 2u * 4096);
      const uint32_t page = w.current_page_number(), offset = w.current_offset();
      w.writer_leave();
      const uint64_t syncs = w.sync_count();
      w.log_flush_to(page, offset, false, true);  // delayed: armed, no I/O
      EXPECT_EQ(w.sync_count(), syncs);
      EXPECT_TRUE(w.group_commit_armed());
      // The next byte fills a new page: the full page is written directly and flushed.
      w.writer_enter();
      w.log_append_u8(7);
      w.writer_leave();
      EXPECT_EQ(w.sync_count(), syncs + 1);
      EXPECT_FALSE(w.group_commit_armed());
      EXPECT_GE(w.log_durable_position(), 2u * 4096);
      w.log_close();
    });
    g.wait();
  });
}

// A page written ahead of its log asks for the position at the end of an exactly full log
// page: (next page, 0) as page and offset. The flush makes the page durable once and returns
// (it used to sync again and again for ever, the writer's mark being (page, page size)).
TEST(LogWriterEdges, WriteAheadToAFullPageEndSyncsOnceAndReturns) {
  const std::string dir = scratch_dir("full-end");
  const std::string path = dir + "/a.log";
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      LogWriter w(4, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
      log_register_writer(&w);
      std::vector<uint8_t> fill(4096 - LOG_FIRST_DATA_OFFSET, 0x33);
      for (int round = 0; round < 2; ++round) {
        TASK_TRACE(round);
        w.writer_enter();
        w.log_append(fill.data(), fill.size());
        ASSERT_EQ(w.current_offset(), 4096u);
        const LogPosition end = w.log_end_position();
        const uint32_t page = w.current_page_number();
        w.writer_leave();
        ASSERT_LT(w.log_durable_position(), end);
        const uint64_t syncs = w.sync_count();
        if (round == 0) {
          log_page_flush_service()->flush_to(4, end);
        } else {
          w.log_flush_to(page + 1, 0, true, false);
        }
        EXPECT_EQ(w.sync_count(), syncs + 1);
        EXPECT_GE(w.log_durable_position(), end);
        EXPECT_GE(log_page_flush_service()->durable_position(4), end);
        // The next record starts a page of its own.
        w.writer_enter();
        w.log_append_u8(9);
        fill.resize(4096 - LOG_FIRST_DATA_OFFSET - 1);
        w.writer_leave();
      }
      log_unregister_writer(&w);
      w.log_close();
    });
    g.wait();
  });
}

}  // namespace

}  // namespace log_writer_test
