// Group commit under many committers, in both task modes: an operating-system thread waits
// for its flush released (it leaves on the flushed position without re-taking the writer
// lock) and is handed the writer-busy section; a fiber passes through the writer lock. Every
// committer returns only once its record is durable, and a failed sync lets none return.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "common/scale_test_support.h"
#include "platform/file_faults.h"
#include "txn/log_test_support.h"

namespace log_group_commit_concurrent_test {

using namespace logtest;


void delete_writer(LogWriter* w) {
  TaskGroup g(1);
  g.spawn([&] { delete w; });
  g.wait();
}

class LogGroupCommitConcurrent : public ::testing::TestWithParam<TaskMode> {
 protected:
  void TearDown() override {
    test_file_faults_reset();
    g_server_state = ERR_SUCCESS;
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, LogGroupCommitConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

// 64 committers: each finds its record within the durable position when it returns, and a
// crash that drops every write not yet synced keeps every acknowledged record. Each sync is
// held until the committers are queued behind it, so the count of syncs is the log's own:
// a committer waits at most two syncs for each record.
TEST_P(LogGroupCommitConcurrent, EveryCommitterReturnsWithItsRecordDurable) {
  const std::string dir = scratch_dir(GetParam() == TaskMode::Fiber ? "gc_durable_f" : "gc_durable_t");
  const std::string path = dir + "/a.log";
  constexpr int TASKS = 64;
  const int each = static_cast<int>(rowan_test::scaled(24, 6));
  std::vector<std::atomic<int>> acked(TASKS * each + 1);
  std::atomic<int> early{0};
  run_in_package(GetParam(), [&] {
    LogWriter* w = open_test_writer(path);
    test_file_track_unsynced(true);
    const uint64_t syncs_before = w->sync_count();
    {
      QueuedCommitters queued(w, TASKS);
      TaskGroup g(TASKS);
      for (int t = 0; t < TASKS; ++t) {
        g.spawn([&, t] {
          queued.start(t);
          for (int i = 0; i < each; ++i) {
            const uint32_t id = static_cast<uint32_t>(t * each + i + 1);
            const LogPosition end = queued.commit(t, id, 40 + static_cast<uint32_t>(id % 7) * 300);
            if (w->log_durable_position() < end) ++early;
            acked[id].store(1);
          }
          queued.finish(t);
        });
      }
      g.wait();
      EXPECT_GT(queued.holds(), 0u);
    }
    EXPECT_LE(w->sync_count() - syncs_before, static_cast<uint64_t>(2 * each));  // syncs were shared
  test_file_drop_unsynced();
    test_file_faults_reset();
    delete_writer(w);
  });
  EXPECT_EQ(early.load(), 0);
  bool clean = false;
  std::vector<uint32_t> ids = read_test_records(path, &clean);
  EXPECT_TRUE(clean);
  std::sort(ids.begin(), ids.end());
  for (uint32_t id = 1; id < acked.size(); ++id) {
    ASSERT_TRUE(acked[id].load());
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), id)) << "acknowledged commit " << id << " lost";
  }
}

// The log's fourth sync fails while 32 committers commit without pause: it is not retried,
// every committer stops, and none returns for a record the failed sync was to cover (each
// acknowledged record lies within the last durable position and survives a crash).
TEST_P(LogGroupCommitConcurrent, FailedSyncLetsNoWaiterReturn) {
  const std::string dir = scratch_dir(GetParam() == TaskMode::Fiber ? "gc_eio_f" : "gc_eio_t");
  const std::string path = dir + "/a.log";
  constexpr int TASKS = 32;
  constexpr int LIMIT = 10000;  // a committer stops long before
  std::vector<std::atomic<LogPosition>> acked_end(TASKS * LIMIT + 1);
  std::atomic<int> stopped{0};
  LogPosition durable = 0;
  run_in_package(GetParam(), [&] {
    LogWriter* w = open_test_writer(path);
    test_file_track_unsynced(true);
    test_file_fail_op(FileFaultOp::SYNC, EIO, 3, w->file().fd);
    TaskGroup g(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      g.spawn([&, t] {
        int i = 0;
        const int code = in_recovery_frame([&] {
          for (; i < LIMIT; ++i) {
            const uint32_t id = static_cast<uint32_t>(t * LIMIT + i + 1);
            acked_end[id].store(commit_record(w, id, 60));
          }
        });
        if (code != 0) ++stopped;
      });
    }
    g.wait();
    EXPECT_EQ(test_file_faults_fired(), 1u);  // the failed sync was not retried
    EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
    durable = w->log_durable_position();
    test_file_drop_unsynced();
    test_file_faults_reset();
    g_server_state = ERR_SUCCESS;
    delete_writer(w);
  });
  EXPECT_EQ(stopped.load(), TASKS);
  bool clean = false;
  std::vector<uint32_t> ids = read_test_records(path, &clean);
  EXPECT_TRUE(clean);
  std::sort(ids.begin(), ids.end());
  int acknowledged = 0;
  for (uint32_t id = 1; id < acked_end.size(); ++id) {
    const LogPosition end = acked_end[id].load();
    if (end == 0) continue;
    ++acknowledged;
    EXPECT_LE(end, durable) << "commit " << id << " acknowledged beyond the last good sync";
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), id)) << "acknowledged commit " << id << " lost";
  }
  // Three good syncs acknowledged something; the rest waited for the failed one.
  EXPECT_GT(acknowledged, 0);
  EXPECT_LT(acknowledged, TASKS * 4);
}

}  // namespace log_group_commit_concurrent_test
