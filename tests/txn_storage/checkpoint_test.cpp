// Checkpoint: the log position the main header records, the gate and section protocol, the
// fatal failed sync, the order of header sync and old-log removal (platform trace), and
// crashes at every sync of a checkpoint and of a log renewal losing no acknowledged commit.
#include <algorithm>

#include "access/builtin_provider.h"
#include "ckpt_test_support.h"
#include "platform/file_faults.h"
#include "txn/checkpoint.h"
#include "txn/undo_pages.h"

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

namespace {

// A provider registered for the test's database: the built-in operations, with the
// checkpoint and the page-header operations the undo pages use counted (and the checkpoint's
// answer replaceable).
struct CountingProvider {
  static inline std::atomic<int> checkpoints{0}, header_sizes{0}, next_links{0}, owner_infos{0}, new_pages{0},
      freed_pages{0};
  static inline std::atomic<int32_t> checkpoint_answer{0};
  static inline uint64_t last_position = 0;
  static int32_t checkpoint(DbFileSet* db, const uint64_t* log_position, const uint64_t* undo_chains) {
    ++checkpoints;
    last_position = log_position != nullptr ? *log_position : 0;
    if (const int32_t a = checkpoint_answer.load()) return a;
    return prov_builtin_ops()->dbf_checkpoint(db, log_position, undo_chains);
  }
  static uint32_t header_size() {
    ++header_sizes;
    return prov_builtin_ops()->page_header_size();
  }
  static uint32_t next_link(const uint8_t* page) {
    ++next_links;
    return prov_builtin_ops()->page_next_link(page);
  }
  static void owner_info(const uint8_t* page, ProviderPageOwner* out) {
    ++owner_infos;
    prov_builtin_ops()->page_owner_info(page, out);
  }
  static CacheFrame* new_page(uint8_t database, uint32_t page_in_file) {
    ++new_pages;
    return prov_builtin_ops()->dbf_new_page(database, page_in_file);
  }
  static void free_page(CacheFrame* page) {
    ++freed_pages;
    prov_builtin_ops()->dbf_free_page(page);
  }
  CountingProvider() {
    ops.dbf_new_page = new_page;
    ops.dbf_free_page = free_page;
    ops.dbf_checkpoint = checkpoint;
    ops.page_header_size = header_size;
    ops.page_next_link = next_link;
    ops.page_owner_info = owner_info;
    checkpoints = header_sizes = next_links = owner_infos = new_pages = freed_pages = 0;
    checkpoint_answer = 0;
    prov_set_database_provider(store_test::DB, &component);
  }
  ~CountingProvider() { prov_set_database_provider(store_test::DB, nullptr); }
  ProviderOps ops = *prov_builtin_ops();
  ProviderComponent component{&ops};
};

// The trace lines of the main file, in order; a write's offset is kept only for the main
// header (page 0): the free-list pages a checkpoint writes move from one to the next.
std::vector<std::string> main_file_lines(const std::vector<std::string>& trace, const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : trace) {
    if (line.find(path) == std::string::npos) continue;
    const size_t at = line.find(" @");
    const bool header = line.compare(at == std::string::npos ? 0 : at, 4, " @0+") == 0;
    out.push_back(at == std::string::npos || header ? line : line.substr(0, at));
  }
  return out;
}

class QuietUndoActions final : public UndoActions {
 public:
  bool table_exists(int32_t) override { return true; }
  void undelete_row(const UndoRow&) override {}
  void remove_inserted_row(const UndoRow&) override { ++removed; }
  void update_entries(const UndoRow&, ByteStream*, bool) override {}
  void settle_row(const UndoRow&) override {}
  void restore_database_value(uint32_t) override {}
  void drop_table(int32_t) override {}
  void drop_index(int32_t, uint32_t) override {}
  void unload_table(int32_t) override {}
  int removed = 0;
};

}  // namespace

// The checkpoint writes the files through the database's provider, handing it the log
// position and the undo chains the main header records: with a provider registered for the
// database its operation runs, and the main file sees the same writes and syncs in the same
// order as through the built-in one. The undo pages take and give back their pages as fixed
// pages of the provider and read the header size, the older-page link and the owner of a
// row page through it too. A provider that answers a
// failed checkpoint stops the server before the old log could go.
TEST_F(CheckpointTest, CheckpointAndUndoPagesGoThroughTheDatabasesProvider) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    ASSERT_NE(prov_builtin_provider(), nullptr);
    // The checkpoint's own writes and syncs, after one commit following a checkpoint.
    auto traced_checkpoint = [&](uint32_t version) {
      commit(version);
      test_file_trace(true);
      checkpoint_now();
      std::vector<std::string> lines = main_file_lines(test_file_trace_take(), path_);
      test_file_trace(false);
      return lines;
    };
    (void)traced_checkpoint(1);
    const std::vector<std::string> built_in = traced_checkpoint(2);
    {
      CountingProvider counting;
      const std::vector<std::string> through = traced_checkpoint(3);
      EXPECT_EQ(CountingProvider::checkpoints.load(), 1);
      db_.writer->writer_enter();
      const LogPosition end = db_.writer->log_end_position();
      db_.writer->writer_leave();
      EXPECT_EQ(CountingProvider::last_position, end);
      EXPECT_EQ(hdr_get_log_position(disk_page(0).data()), end);
      // Data written and synced, then the main header written and synced last.
      ASSERT_GE(built_in.size(), 4u);
      EXPECT_EQ(built_in[built_in.size() - 2], "write " + path_ + " @0+" + std::to_string(store_test::PAGE));
      EXPECT_EQ(built_in.back(), "fdatasync " + path_);
      EXPECT_EQ(through, built_in);
      // Undo pages: the record space starts after the provider's header; a row page's owner
      // and each older page of a rolled-back chain are read through it.
      uint32_t row_page;
      {
        PageWriteGuard g = dbf_new_page(store_test::DB, 0);
        page_set_type_word(g.data(), static_cast<uint16_t>((page_type_word(g.data()) & ~PAGE_TYPE_MASK) | PAGE_TYPE_ROW));
        page_set_owner(g.data(), 17);
        row_page = g.page();
      }
      DatabaseUndoPages pages(store_test::DB);
      EXPECT_EQ(pages.first_data_offset(), PAGE_HEADER_SIZE);
      EXPECT_GE(CountingProvider::header_sizes.load(), 1);
      EXPECT_EQ(pages.page_owner(row_page), 17);
      EXPECT_EQ(pages.page_owner(pages_[0]), -1);
      EXPECT_EQ(CountingProvider::owner_infos.load(), 2);
      QuietUndoActions actions;
      {
        UndoLog undo(&pages, &actions, 5, false, true);
        UndoTable table;
        table.id = 17;
        for (uint32_t i = 0; i < 3000; ++i) undo.record_insert(UndoRow{row_page, uint8_t(i % 250), 17}, table);
        const uint32_t in_use = undo.pages_in_use();
        ASSERT_GT(in_use, 2u);
        EXPECT_EQ(CountingProvider::new_pages.load(), int(in_use));
        undo.roll_back_all();
        EXPECT_EQ(actions.removed, 3000);
        EXPECT_GE(CountingProvider::next_links.load(), int(in_use) - 1);
        EXPECT_EQ(CountingProvider::freed_pages.load(), int(in_use));
      }
      EXPECT_EQ(pages.pages_in_use(), 0u);
      // A failed checkpoint: the server stops, the header keeps its position, the log stays.
      commit(4);
      db_.renew_log_after_checkpoint = true;
      CountingProvider::checkpoint_answer = DBFILE_NOT_AVAILABLE;
      const uint32_t code = cache_test::fatal_code_of([&] { checkpoint_now(); });
      EXPECT_EQ(code, CHECK_TXN_CHECKPOINT_FAILED);
      EXPECT_EQ(hdr_get_log_position(disk_page(0).data()), end);
      EXPECT_TRUE(file_exists(log_path()));
    }
    thr_current_task()->exclusive_nesting = 0;
    drop_writer();
    page_log_flush_install(nullptr);
    cache_->invalidate_database(store_test::DB, true);
    close_db();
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
