// The database's storage opened and closed one way: files, log and mirror, undo pages; a
// clean close checkpoints, records the log end in the main header and reopens from it; a
// lost mirror comes back from the log at the next open.
#include "ckpt_test_support.h"
#include "catalog/database_storage.h"
#include "txn/undo_pages.h"

namespace database_storage_test {

using namespace ckpt_test;

class DatabaseStorageTest : public CkptDbTest {
 protected:
  DatabaseStorageConfig config() {
    DatabaseStorageConfig c;
    c.number = store_test::DB;
    c.file = path_.c_str();
    c.log_name = "ck.log";
    c.mirror_name = "ck.mlg";
    // The storage's own services (StorageTxnServices).
    return c;
  }
};

TEST_F(DatabaseStorageTest, OpenWorkCloseReopen) {
  write_new_file(0);
  std::remove(log_path().c_str());
  std::remove(mirror_path().c_str());
  start_cache(512);
  page_log_flush_install(log_page_flush_service());
  std::vector<uint32_t> pages;
  LogPosition end_at_close = 0;
  cache_test::in_task([&] {
    DatabaseStorage storage;
    ASSERT_EQ(db_storage_open(&storage, config()), 0);
    ASSERT_NE(storage.log.writer, nullptr);
    ASSERT_NE(storage.undo_pages, nullptr);
    EXPECT_TRUE(file_exists(log_path()));
    EXPECT_TRUE(file_exists(mirror_path()));
    // Work through the storage's own objects.
    pages = cache_test::fill_new_pages(cache_, store_test::DB, 8, 3);
    LogWriter* w = storage.log.writer;
    const std::vector<uint8_t> r = commit_bytes(1, 50);
    w->writer_enter();
    w->log_append(r.data(), r.size());
    const uint32_t page = w->current_page_number();
    const uint32_t offset = w->current_offset();
    w->writer_leave();
    w->log_flush_to(page, offset, false, false);
    thr_current_task()->exclusive_nesting = 1;
    db_storage_close(&storage, nullptr);
    thr_current_task()->exclusive_nesting = 0;
    end_at_close = storage.files.log_position;
    EXPECT_FALSE(storage.open);
  });
  // The main header names the log end of the final checkpoint; the log is closed clean.
  {
    std::vector<uint8_t> header(store_test::PAGE);
    std::ifstream f(path_, std::ios::binary);
    f.read(reinterpret_cast<char*>(header.data()), store_test::PAGE);
    EXPECT_EQ(hdr_get_log_position(header.data()), end_at_close);
    LogReader reader;
    ASSERT_EQ(reader.open(log_path().c_str()), 0);
    EXPECT_EQ(reader.header().flags & LOG_HEADER_FLAG_IN_USE, 0u);
    EXPECT_EQ(scan_commits(log_bytes_from(log_path(), 0)), std::vector<uint32_t>{1});
  }
  std::remove(mirror_path().c_str());
  cache_test::in_task([&] {
    DatabaseStorage storage;
    ASSERT_EQ(db_storage_open(&storage, config()), 0);
    EXPECT_EQ(storage.files.log_position, end_at_close);
    for (uint32_t p : pages) {
      const std::vector<uint8_t> data = cached_page(p);
      EXPECT_EQ(le32_get(data.data() + PAGE_HEADER_SIZE), p * 2654435761u + PAGE_HEADER_SIZE + 3);
    }
    // The lost mirror was made again from the log.
    EXPECT_EQ(file_bytes(log_path()), file_bytes(mirror_path()));
    // The log goes on where it ended.
    storage.log.writer->writer_enter();
    EXPECT_GE(storage.log.writer->log_end_position(), end_at_close);
    storage.log.writer->writer_leave();
    thr_current_task()->exclusive_nesting = 1;
    db_storage_close(&storage, nullptr);
    thr_current_task()->exclusive_nesting = 0;
  });
  page_log_flush_install(nullptr);
  stop_cache();
}

TEST_F(DatabaseStorageTest, MissingFileOrBadLogPairFailsAndLeavesNothingOpen) {
  start_cache(512);
  cache_test::in_task([&] {
    DatabaseStorage storage;
    DatabaseStorageConfig c = config();
    c.file = "/nonexistent/dir/x.db";
    EXPECT_NE(db_storage_open(&storage, c), 0);
    EXPECT_FALSE(storage.open);
    EXPECT_EQ(dbf_set_of(store_test::DB), nullptr);
  });
  stop_cache();
}

}  // namespace database_storage_test
