// Checkpoint: the log position the main header records, the gate and section protocol, the
// fatal failed sync, the order of header sync and old-log removal (platform trace), and
// crashes at every sync of a checkpoint and of a log renewal losing no acknowledged commit.
#include <algorithm>

#include "ckpt_test_support.h"
#include "platform/file_faults.h"

namespace checkpoint_test {

using namespace ckpt_test;

class CheckpointTest : public CkptDbTest {};

TEST_F(CheckpointTest, MainHeaderRecordsTheLogEndOfTheCheckpoint) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    for (uint32_t v = 1; v <= 5; ++v) commit(v);
    checkpoint_now();
    db_.writer->writer_enter();
    const LogPosition end = db_.writer->log_end_position();
    db_.writer->writer_leave();
    EXPECT_EQ(hdr_get_log_position(disk_page(0).data()), end);
    EXPECT_EQ(set_->log_position, end);
    // Every page was written with the checkpoint: the disk holds the last version.
    for (uint32_t p : pages_) EXPECT_EQ(le32_get(disk_page(p).data() + PAGE_HEADER_SIZE), 5u);
    // Gate and section taken and given back in pairs.
    EXPECT_EQ(services_.gate_closes, services_.gate_reopens);
    EXPECT_EQ(thr_current_task()->exclusive_nesting, 0u);
    EXPECT_EQ(services_.scheduler_begins, services_.scheduler_ends);
    // Two passes over the table counters per checkpoint.
    EXPECT_EQ(services_.counter_saves, 2 * static_cast<int>(db_.checkpoints));
    clean_close_all();
  });
  stop_cache();
}

TEST_F(CheckpointTest, GateWaitHeldFormAndWhenTheStepsRun) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    commit(1);
    const uint32_t before = db_.checkpoints;
    services_.gate_busy = true;
    EXPECT_EQ(ckpt_database(&db_, nullptr, 1, 0, 0), ERR_CHECKPOINT_BUSY);
    EXPECT_EQ(db_.checkpoints, before);
    EXPECT_EQ(thr_current_task()->exclusive_nesting, 0u);
    services_.gate_busy = false;
    // With wait the checkpoint tries again until the gate closes.
    services_.gate_busy_times = 3;
    EXPECT_EQ(ckpt_database(&db_, nullptr, 1, 0, 1), ERR_SUCCESS);
    EXPECT_EQ(services_.gate_busy_times, 0);
    EXPECT_EQ(db_.checkpoints, before + 1);
    // The held form: steps 1 to 9 with gate and section held until the end.
    EXPECT_EQ(ckpt_hold_begin(&db_, nullptr), ERR_SUCCESS);
    EXPECT_EQ(thr_current_task()->exclusive_nesting, 1u);
    EXPECT_EQ(services_.scheduler_begins, services_.scheduler_ends + 1);
    ckpt_hold_end(&db_, nullptr, 0);
    EXPECT_EQ(thr_current_task()->exclusive_nesting, 0u);
    EXPECT_EQ(services_.scheduler_begins, services_.scheduler_ends);
    EXPECT_EQ(services_.gate_closes, services_.gate_reopens);
    EXPECT_EQ(db_.checkpoints, before + 2);
    // Not forced and not urgent: only the memory is given back.
    const int releases = services_.releases;
    EXPECT_EQ(ckpt_database(&db_, nullptr, 0, 0, 0), ERR_SUCCESS);
    EXPECT_EQ(db_.checkpoints, before + 2);
    EXPECT_EQ(services_.releases, releases + 1);
    // Urgent (the scheduler asks): the steps run.
    services_.urgent = true;
    EXPECT_EQ(ckpt_database(&db_, nullptr, 0, 0, 0), ERR_SUCCESS);
    EXPECT_EQ(db_.checkpoints, before + 3);
    services_.urgent = false;
    // A read-only database skips the steps but still answers success.
    db_.read_only = true;
    EXPECT_EQ(ckpt_database(&db_, nullptr, 1, 0, 0), ERR_SUCCESS);
    EXPECT_EQ(db_.checkpoints, before + 3);
    db_.read_only = false;
    clean_close_all();
  });
  stop_cache();
}

TEST_F(CheckpointTest, MessagesOnlyWithLogAndNotQuiet) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    services_.lines.clear();
    checkpoint_now();
    ASSERT_EQ(services_.lines.size(), 2u);
    EXPECT_NE(services_.lines[0].find("ck"), std::string::npos);
    db_.quiet = true;
    checkpoint_now();
    EXPECT_EQ(services_.lines.size(), 2u);
    db_.quiet = false;
    db_.keeps_log = false;
    checkpoint_now();
    EXPECT_EQ(services_.lines.size(), 2u);
    db_.keeps_log = true;
    clean_close_all();
  });
  stop_cache();
}

TEST_F(CheckpointTest, FailedDataSyncIsFatalAndLeavesTheOldCheckpoint) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    commit(1);
    checkpoint_now();
    const LogPosition before = hdr_get_log_position(disk_page(0).data());
    commit(2);
    db_.renew_log_after_checkpoint = true;
    const std::string old_log = file_bytes(log_path());
    // The first sync of the main file fails: the server stops with 437 inside the
    // checkpoint, the header keeps the old position and the old log stays.
    test_file_fail_op(FileFaultOp::SYNC, EIO, 0, file_->os_file->handle);
    const uint32_t code = cache_test::fatal_code_of([&] { checkpoint_now(); });
    EXPECT_EQ(code, static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
    test_file_faults_reset();
    EXPECT_EQ(hdr_get_log_position(disk_page(0).data()), before);
    EXPECT_TRUE(file_exists(log_path()));
    EXPECT_GE(file_bytes(log_path()).size(), old_log.size());
    thr_current_task()->exclusive_nesting = 0;
    drop_writer();
    page_log_flush_install(nullptr);
    cache_->invalidate_database(store_test::DB, true);
    close_db();
  });
  stop_cache();
}

TEST_F(CheckpointTest, TraceShowsHeaderSyncBeforeUnlinkAndDirectorySyncs) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    commit(1);
    db_.renew_log_after_checkpoint = true;
    test_file_trace(true);
    checkpoint_now();
    const std::vector<std::string> trace = test_file_trace_take();
    test_file_trace(false);
    // Lines are matched whole, writes ("write <path> @offset+length") by their path.
    auto matches = [](const std::string& entry, const std::string& line) {
      return entry == line || (line.rfind("write ", 0) == 0 && entry.rfind(line + " @", 0) == 0);
    };
    auto first = [&](const std::string& line, size_t from = 0) {
      for (size_t i = from; i < trace.size(); ++i)
        if (matches(trace[i], line)) return i;
      return trace.size();
    };
    const size_t unlink = first("unlink " + log_path());
    // The main header that names the checkpoint is written and synced before the unlink,
    // and nothing is written to the main file between that sync and the unlink.
    expect_header_durable_before_log_removal(trace, path_, "unlink " + log_path());
    if (HasFatalFailure()) return;
    // The directory is synced after the unlink, before the new log's first write.
    const size_t dir_sync = first("dirsync " + dir_.path(), unlink);
    const size_t new_log = first("write " + log_path(), unlink);
    EXPECT_LT(dir_sync, new_log);
    ASSERT_LT(new_log, trace.size()) << "no new log";
    // The new log's header is synced before its first data page is written.
    EXPECT_LT(first("fdatasync " + log_path(), new_log), first("write " + log_path(), new_log + 1));
    clean_close_all();
  });
  stop_cache();
}

// How the checkpoint under test ends the log: not at all, renewal (deleted and begun anew),
// truncation renaming the old log away.
enum class LogEnding { KEPT, RENEWED, RENAMED };

// Crash at the k-th sync of a checkpoint (k = 0, 1, ... until the checkpoint runs through),
// with each way of ending the log: the restored database and the log still found hold every
// acknowledged commit; the database opens its log again.
class CheckpointCrashTest : public CkptDbTest, public ::testing::WithParamInterface<std::tuple<LogEnding, uint32_t>> {};

TEST_P(CheckpointCrashTest, CrashAtEachSyncLosesNothing) {
  const LogEnding ending = std::get<0>(GetParam());
  const bool renew = ending == LogEnding::RENEWED;
  ext0_ = std::get<1>(GetParam());
  for (uint64_t seed : cache_test::crash_seeds()) {
    cache_test::set_crash_seed(seed);
    bool finished = false;
    for (uint32_t k = 0; !finished && k < 200; ++k) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " sync " + std::to_string(k));
      start_cache(512);
      cache_test::in_task([&] {
        test_file_track_unsynced(true);
        open_all(true);
        db_.renew_log_after_checkpoint = renew;
        for (uint32_t v = 1; v <= 4; ++v) commit(v);
        checkpoint_now();
        for (uint32_t v = 5; v <= 9; ++v) commit(v);
        test_file_fail_op(FileFaultOp::SYNC, EIO, k);
        const uint32_t code = cache_test::fatal_code_of([&] {
          if (ending != LogEnding::RENAMED) {
            checkpoint_now();
            return;
          }
          ASSERT_EQ(log_truncate_begin(&db_, nullptr, 0), ERR_SUCCESS);
          char renamed[DB_LOG_PATH_BYTES + 16];
          EXPECT_EQ(log_truncate(&db_, nullptr, 0, renamed, sizeof renamed), ERR_SUCCESS);
        });
        finished = test_file_faults_fired() == 0;
        if (finished) {
          EXPECT_EQ(code, 0u);
        }
        test_file_disarm();
        thr_current_task()->exclusive_nesting = 0;
        crash_all();
      });
      g_server_state.store(ERR_SUCCESS);
      start_cache(512);
      cache_test::in_task([&] {
        const std::string when = std::string(finished ? "after" : "inside") + " the checkpoint, seed " +
                                 std::to_string(seed) + ", sync " + std::to_string(k);
        expect_recoverable(when.c_str());
        clean_close_all();
      });
      stop_cache();
      test_file_faults_reset();
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(finished);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CheckpointCrashTest,
                         ::testing::Combine(::testing::Values(LogEnding::KEPT, LogEnding::RENEWED, LogEnding::RENAMED),
                                            ::testing::Values(0u, HDR_EXT0_JOURNAL)));

}  // namespace checkpoint_test
