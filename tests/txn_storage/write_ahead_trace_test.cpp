// Write-ahead for every writer of the page cache, in the platform layer's trace: pages whose
// last change was logged at a position the log has not made durable yet are written by each
// writer in turn (the close, a flush, the database files' checkpoint, misses that write their
// victims, the write-ahead writer), and no such page reaches the database file before the
// log's data sync that covers it.
#include <string>
#include <vector>

#include "cache/page_io_request.h"
#include "ckpt_test_support.h"

namespace write_ahead_trace_test {

using namespace ckpt_test;

enum class Writer { CLOSE, FLUSH, FILES_CHECKPOINT, MISSES, WRITE_AHEAD };

struct WriterCase {
  Writer writer;
  const char* name;
  uint32_t budget;     // cache pages: the misses' case is small enough to evict
  bool must_write;     // the write-ahead writer leaves pages whose log is not durable
};

class WriteAheadTraceTest : public CkptDbTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(WriteAheadTraceTest, NoPageReachesItsFileBeforeTheLogThatCoversIt) {
  const WriterCase wc = GetParam();
  start_cache(wc.budget);
  cache_test::in_task([&] {
    open_all(true);
    // Pages the misses read (clean after the checkpoint), more than the cache holds.
    const std::vector<uint32_t> others = fill_new_pages(wc.writer == Writer::MISSES ? 3 * wc.budget : 0, 11);
    checkpoint_now();
    // A record appended and left unflushed; every page of the workload changed after it.
    LogWriter* w = db_.writer;
    const std::vector<uint8_t> r = commit_bytes(77, 300);
    w->writer_enter();
    w->log_append(r.data(), r.size());
    const LogPosition end = w->log_end_position();
    w->writer_leave();
    ASSERT_LT(w->log_durable_position(), end) << "the record is durable already";
    for (uint32_t p : pages_) set_version(p, 1, end);
    test_file_trace(true);
    switch (wc.writer) {
      case Writer::CLOSE:
        cache_->invalidate_database(store_test::DB, false);
        break;
      case Writer::FLUSH:
        flush_all();
        break;
      case Writer::FILES_CHECKPOINT:
        checkpoint();
        break;
      case Writer::MISSES:
        for (uint32_t p : others) (void)cache_->fix_read(store_test::DB, p);
        break;
      case Writer::WRITE_AHEAD:
        for (int i = 0; i < 8; ++i) cache_->write_ahead_step();
        break;
    }
    cache_io_wait_all();
    test_file_trace(false);
    const std::vector<std::string> trace = test_file_trace_take();
    // The first write of a page of the workload, and the log's last write and sync before it.
    const std::string db_write = "write " + path_ + " @";
    size_t first_page = trace.size();
    for (size_t i = 0; i < trace.size() && first_page == trace.size(); ++i) {
      if (trace[i].rfind(db_write, 0) != 0) continue;
      const uint64_t offset = std::stoull(trace[i].substr(db_write.size()));
      for (uint32_t p : pages_)
        if (offset == uint64_t{p} << store_test::SHIFT) first_page = i;
    }
    if (first_page == trace.size()) {
      EXPECT_FALSE(wc.must_write) << "no page of the workload was written";
      EXPECT_LT(w->log_durable_position(), end) << "the log was forced with no page written";
    } else {
      size_t log_write = trace.size(), log_sync = trace.size();
      for (size_t i = 0; i < first_page; ++i) {
        if (trace[i].rfind("write " + log_path() + " @", 0) == 0) log_write = i;
        if (trace[i] == "fdatasync " + log_path()) log_sync = i;
      }
      ASSERT_LT(log_sync, first_page) << trace[first_page] << " came before any sync of the log";
      ASSERT_LT(log_write, log_sync) << "the log was written after its last sync before " << trace[first_page];
      EXPECT_GE(w->log_durable_position(), end);
    }
    clean_close_all();
  });
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteAheadTraceTest,
                         ::testing::Values(WriterCase{Writer::CLOSE, "Close", 512, true},
                                           WriterCase{Writer::FLUSH, "Flush", 512, true},
                                           WriterCase{Writer::FILES_CHECKPOINT, "FilesCheckpoint", 512, true},
                                           WriterCase{Writer::MISSES, "Misses", 32, true},
                                           WriterCase{Writer::WRITE_AHEAD, "WriteAhead", 512, false}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

}  // namespace write_ahead_trace_test
