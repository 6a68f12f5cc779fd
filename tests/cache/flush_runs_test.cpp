// A flush writes pages that follow each other in a file as one transfer (up to 32 pages):
// every page reaches its place byte for byte with far fewer writes than pages, each write a
// whole number of pages; a run whose transfer fails stops the database (287) with its pages
// still changed and none of them written, and every request goes back to the pool.
#include <algorithm>
#include <string>
#include <vector>

#include "store_db_fixture.h"
#include "cache/page_io_request.h"
#include "runtime/task_harness.h"

namespace flush_runs_test {

using namespace store_test;

class FlushRunsTest : public StoreDbTest {};

// "write <path> @<offset>+<length>" lines of the database file: their lengths.
std::vector<uint64_t> write_lengths(const std::vector<std::string>& trace, const std::string& path) {
  std::vector<uint64_t> out;
  const std::string head = "write " + path + " @";
  for (const std::string& line : trace) {
    if (line.rfind(head, 0) != 0) continue;
    const size_t plus = line.find('+', head.size());
    if (plus != std::string::npos) out.push_back(std::stoull(line.substr(plus + 1)));
  }
  return out;
}

TEST_F(FlushRunsTest, PagesThatFollowEachOtherGoOutAsOneTransfer) {
  start_cache(512);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    std::vector<uint32_t> pages = fill_new_pages(200, 11);
    flush_all();  // the pages of the growths (list pages) are written with them
    for (uint32_t p : pages) change_page(p, 5);
    test_file_trace(true);
    flush_all();
    const std::vector<uint64_t> lengths = write_lengths(test_file_trace_take(), path_);
    test_file_trace(false);
    uint64_t total = 0;
    for (uint64_t n : lengths) {
      EXPECT_EQ(n % PAGE, 0u);
      total += n;
    }
    EXPECT_EQ(total, uint64_t{pages.size()} * PAGE);
    EXPECT_LE(lengths.size(), pages.size() / 8) << "pages written one by one";
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), uint64_t{CACHE_WRITE_RUN_MAX} * PAGE);
    EXPECT_EQ(cache_->changed_pages(DB), 0);
    for (uint32_t p : pages) ASSERT_EQ(disk_page(p), cached_page(p)) << p;
    EXPECT_EQ(cache_io_free_requests(), static_cast<int32_t>(PAGE_IO_REQUESTS));
    clean_close();
  });
  stop_cache();
}

TEST_F(FlushRunsTest, AFailedRunTransferStopsWithItsPagesStillChanged) {
  start_cache(256);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    std::vector<uint32_t> pages = fill_new_pages(40, 3);
    flush_all();
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t p : pages) before.push_back(disk_page(p));
    for (uint32_t p : pages) change_page(p, 8);
    test_file_fail_op(FileFaultOp::WRITE, EIO, 0, file_->os_file->handle);
    const uint32_t code = fatal_code_of([&] { flush_all(); });
    EXPECT_NE(code, 0u);
    EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL_OS_ERROR));
    EXPECT_EQ(test_file_faults_fired(), 1u);
    // The failed transfer was the first: every page is still changed and none reached the
    // file; the flush gave back every request it took.
    EXPECT_EQ(cache_->changed_pages(DB), static_cast<int32_t>(pages.size()));
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(disk_page(pages[i]), before[i]) << pages[i];
    wait_for("every request back in the pool",
                [] { return cache_io_free_requests() == static_cast<int32_t>(PAGE_IO_REQUESTS); });
    cache_test::reset_test_state();
    cache_->invalidate_database(DB, true);
    close_db();
  });
  stop_cache();
}

}  // namespace flush_runs_test
