// A database of one main file (plus its temporary file) opened through
// dbf_open_database_files, with the database options under test (page bitmaps, the
// checkpoint journal), for the free-page store and journal tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "db_page_ops.h"
#include "cache/checkpoint_journal.h"
#include "cache/database_file.h"
#include "cache/db_header.h"
#include "cache/os_file.h"
#include "cache/page_bitmap.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "catalog/new_database.h"
#include "platform/file_faults.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"

extern std::mutex g_test_write_log_mutex;
extern std::vector<uint64_t> g_test_write_log;
extern bool g_test_write_log_on;

namespace store_test {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint8_t DB = 3;

using cache_test::in_task;

using cache_test::fatal_code_of;

// Page `index` of a closed database file as the cache holds it (the ends the write exchanges
// put back), and the writing of such an image past the write's own page check.
inline std::vector<uint8_t> read_file_page(const std::string& path, uint32_t index) {
  std::vector<uint8_t> p(PAGE);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(index) * PAGE);
  f.read(reinterpret_cast<char*>(p.data()), static_cast<std::streamsize>(p.size()));
  EXPECT_TRUE(f.good()) << path << " page " << index;
  std::swap_ranges(p.begin(), p.begin() + PAGE_SWAP_BYTES, p.end() - PAGE_SWAP_BYTES);
  return p;
}
inline void write_file_page(const std::string& path, uint32_t index, std::vector<uint8_t> image) {
  std::swap_ranges(image.begin(), image.begin() + PAGE_SWAP_BYTES, image.end() - PAGE_SWAP_BYTES);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(index) * PAGE);
  f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  f.flush();
  EXPECT_TRUE(f.good()) << path << " page " << index;
}

class StoreDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_test::init_test_info(&info_, PAGE, 0x6B6B0);
    path_ = dir_.file("store.db");
  }
  void TearDown() override { cache_test::reset_test_state(); }

  void start_cache(uint32_t budget) { cache_ = cache_test::start_test_cache(SHIFT, budget); }
  void stop_cache() { cache_test::stop_test_cache(&cache_); }

  // A new database file as its creator lays it out: header, three reserved pages and the
  // journal's state page (index 4); the free-page chain starts at the end of the file.
  void write_new_file(uint32_t ext0) {
    info_.ext_options[0] = ext0;
    // The engine's own layout of a new database file (catalog/new_database.h); a file left
    // by an earlier step of the test is replaced.
    std::remove(path_.c_str());
    NewDatabaseDesc desc;
    desc.file = path_.c_str();
    desc.page_size = PAGE;
    desc.stamp = info_.stamp;
    desc.ext_options0 = ext0;
    ASSERT_EQ(cat_write_new_database_file(desc), 0);
  }

  int32_t open_db(uint32_t ext0, bool create) {
    info_.ext_options[0] = ext0;
    if (create) write_new_file(ext0);
    set_ = std::make_unique<DbFileSet>();
    dbf_set_init(set_.get(), DB, SHIFT, &info_);
    dbf_set_register(set_.get());
    int32_t rc = dbf_open_database_files(set_.get(), path_.c_str(), FILE_OPEN_READ_WRITE, nullptr);
    file_ = set_->files[0];
    return rc;
  }
  void close_db() {
    dbf_close_all(set_.get(), false);
    dbf_set_unregister(set_.get());
    file_ = nullptr;
    set_.reset();
  }
  void clean_close() {
    cache_->invalidate_database(DB, false);
    close_db();
  }
  // A crash: cached changes are lost, writes not yet synced are undone.
  void crash() {
    cache_->invalidate_database(DB, true);
    close_db();
    stop_cache();
    cache_test::crash_disk();
    test_file_track_unsynced(false);
  }
  void checkpoint() {
    cache_test::in_exclusive([&] { dbf_checkpoint_files(set_.get()); });
  }
  void flush_all() {
    cache_test::in_exclusive([&] { cache_->flush_database(DB); });
  }
  std::vector<uint8_t> disk_page(uint32_t index) { return cache_test::disk_page(file_, index); }
  std::vector<uint32_t> fill_new_pages(uint32_t count, uint32_t seed) {
    return cache_test::fill_new_pages(cache_, DB, count, seed);
  }
  void change_page(uint32_t page, uint32_t seed) { cache_test::change_page(cache_, DB, page, seed); }
  void free_page(uint32_t page) { dbf_free_page(file_, cache_->fix_write(DB, page)); }
  std::vector<uint8_t> cached_page(uint32_t page) { return cache_test::cached_page(cache_, DB, page); }
  static std::vector<uint32_t> members(PageBitmap* m) {
    std::vector<uint32_t> out;
    for (uint32_t p = m->next(0); p != 0; p = m->next(p)) out.push_back(p);
    return out;
  }

  ScratchDir dir_;
  std::string path_;
  DbFileInfo info_;
  std::unique_ptr<DbFileSet> set_;
  DatabaseFile* file_ = nullptr;
  PageCache* cache_ = nullptr;
};

}  // namespace store_test
