// Database files: the page header layout, the on-disk page transform, file selection by page
// number, allocation and growth, checkpoint copies with the restore walk after a simulated
// crash, the durability order of a copy against its original, and fatal sync failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "db_page_ops.h"
#include "cache/page_io_request.h"
#include "cache/database_file.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache/page_cache.h"
#include "cache/page_cipher.h"
#include "cache/page_header.h"
#include "platform/file_faults.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "common/scale_test_support.h"

extern std::mutex g_test_write_log_mutex;
extern std::vector<uint64_t> g_test_write_log;
extern bool g_test_write_log_on;

namespace database_file_test {

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint8_t DB = 2;

using cache_test::in_task;

using cache_test::fatal_code_of;

// ---- page header ----

TEST(PageHeader, FieldsLandAtTheirOffsetsLittleEndian) {
  uint8_t page[PAGE_HEADER_SIZE];
  PageHeader h{0x12345678u, 0x0248, 0x0102, 0x0FEC, 0xA1B2C3D4u, 0x00000021u, page_owner_encode(40000)};
  page_header_encode(page, h);
  const uint8_t expected[PAGE_HEADER_SIZE] = {0x78, 0x56, 0x34, 0x12, 0x48, 0x02, 0x02, 0x01, 0xEC, 0x0F,
                                              0xD4, 0xC3, 0xB2, 0xA1, 0x21, 0x00, 0x00, 0x00, 0x40, 0x9C};
  EXPECT_EQ(0, std::memcmp(page, expected, sizeof expected));
  PageHeader back{};
  page_header_decode(page, &back);
  EXPECT_EQ(back.number, h.number);
  EXPECT_EQ(back.type_word, h.type_word);
  EXPECT_EQ(back.count, h.count);
  EXPECT_EQ(back.area, h.area);
  EXPECT_EQ(back.back, h.back);
  EXPECT_EQ(back.next, h.next);
  EXPECT_EQ(back.owner, h.owner);
  EXPECT_EQ(page_type(page), PAGE_TYPE_INDEX & 0);  // 0x0248: type bits 0
  EXPECT_TRUE(page_has_flag(page, PAGE_FLAG_ALT));
  EXPECT_TRUE(page_has_flag(page, PAGE_FLAG_NEW));
  EXPECT_TRUE(page_has_flag(page, PAGE_FLAG_ATTRIBUTE));
}

TEST(PageHeader, OwnerIdsAboveTheShortRangeKeepBit15AndTheLow15Bits) {
  struct Case {
    uint32_t id;
    uint16_t stored;
  } cases[] = {{0, 0}, {1, 1}, {32767, 0x7FFF}, {32768, 0x8000}, {40000, 0x9C40}, {65535, 0xFFFF},
               {65536, 0x8000}, {0x12345, 0xA345}};
  for (const Case& c : cases) EXPECT_EQ(page_owner_encode(c.id), c.stored) << c.id;
}

TEST(PageHeader, NewPageHeaderIsTheFreshForm) {
  uint8_t page[PAGE_HEADER_SIZE];
  std::memset(page, 0xEE, sizeof page);
  page_init_new(page, 0x30000007u, true, PAGE - PAGE_HEADER_SIZE);
  const uint8_t expected[PAGE_HEADER_SIZE] = {0x07, 0x00, 0x00, 0x30, 0x48, 0x00, 0x00, 0x00, 0xEC, 0x0F,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(page, expected, sizeof expected));
}

// ---- transform ----

std::vector<uint8_t> sample_row_page(uint32_t number) {
  std::vector<uint8_t> p(PAGE);
  std::mt19937 rng(number);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  page_init_new(p.data(), number, false, PAGE - PAGE_HEADER_SIZE);
  page_set_type_word(p.data(), PAGE_TYPE_ROW);
  page_set_count(p.data(), 10);
  page_set_area(p.data(), 2000);
  return p;
}

TEST(PageTransform, PlainPagesSwapTheirFirstAndLastSixBytes) {
  PageTransform t{PAGE, nullptr, 0, false};
  std::vector<uint8_t> in = sample_row_page(77);
  std::vector<uint8_t> out(PAGE);
  page_transform_for_write(t, in.data(), out.data(), 77);
  EXPECT_EQ(0, std::memcmp(out.data(), in.data() + PAGE - 6, 6));
  EXPECT_EQ(0, std::memcmp(out.data() + PAGE - 6, in.data(), 6));
  EXPECT_EQ(0, std::memcmp(out.data() + 6, in.data() + 6, PAGE - 12));
  page_transform_after_read(t, out.data(), 77);
  EXPECT_EQ(in, out);
}

TEST(PageTransform, CipheredPagesRoundTripAndDecipherWithAnIndependentCipher) {
  struct Case {
    const char* name;
    std::function<PageCipher*()> make;
    uint32_t block;
  } cases[] = {
      {"scrambler", [] { return cipher_create_scrambler(0x5A5A0u); }, 0},
      {"aes", [] { return cipher_create_aes("correct horse", 13); }, 16},
  };
  for (const Case& c : cases) {
    PageCipher* cipher = c.make();
    PageCipher* other = c.make();
    PageTransform t{PAGE, cipher, c.block, true};
    std::vector<uint8_t> in = sample_row_page(1234);
    std::vector<uint8_t> disk(PAGE);
    page_transform_for_write(t, in.data(), disk.data(), 1234);
    EXPECT_NE(0, std::memcmp(disk.data() + 32, in.data() + 32, PAGE - 64)) << c.name;
    // Independent undo: swap back by hand, decipher with a second cipher of the same key.
    std::vector<uint8_t> manual = disk;
    std::swap_ranges(manual.begin(), manual.begin() + 6, manual.end() - 6);
    other->decrypt(manual.data() + c.block, PAGE - c.block, 1234);
    EXPECT_EQ(in, manual) << c.name;
    page_transform_after_read(t, disk.data(), 1234);
    EXPECT_EQ(in, disk) << c.name;
    cipher_destroy(cipher);
    cipher_destroy(other);
  }
}

TEST(PageTransform, ChecksRefuseBadCountsAndAMissingCipher) {
  struct Case {
    uint16_t type;
    uint16_t area;
    uint16_t count;
    bool enciphered;
    uint32_t fatal;
  } cases[] = {
      {PAGE_TYPE_FREE_LIST, PAGE - 20, (PAGE - 20) / 4, false, 0},
      {PAGE_TYPE_FREE_LIST, PAGE - 20, (PAGE - 20) / 4 + 1, false, CHECK_PAGE_FREE_LIST_COUNTS},
      {PAGE_TYPE_FREE_LIST, PAGE - 19, 0, false, CHECK_PAGE_FREE_LIST_COUNTS},
      {PAGE_TYPE_ROW, 100, 50, false, 0},
      {PAGE_TYPE_ROW, 100, 51, false, CHECK_PAGE_ROW_COUNTS},
      {PAGE_TYPE_INDEX, 0xFFFF, 0xFFFF, false, 0},
      {PAGE_TYPE_ROW, 100, 1, true, CHECK_CIPHER_WRITE_NONE},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p(PAGE, 0), out(PAGE);
    page_set_type_word(p.data(), c.type);
    page_set_area(p.data(), c.area);
    page_set_count(p.data(), c.count);
    PageTransform t{PAGE, nullptr, 16, c.enciphered};
    EXPECT_EQ(fatal_code_of([&] { page_transform_for_write(t, p.data(), out.data(), 5); }), c.fatal)
        << c.type << " " << c.area << " " << c.count;
  }
}

TEST(GrowthStep, GroupsPerStepFollowThePageSize) {
  struct Case {
    uint32_t page_size, groups;
  } cases[] = {{1024, 8}, {2048, 4}, {4096, 2}, {8192, 1}, {16384, 1}, {32768, 1}};
  for (const Case& c : cases) EXPECT_EQ(dbf_growth_step(c.page_size), c.groups) << c.page_size;
}

TEST(FileSelection, TheTopFourBitsOfAPageNumberChooseTheFile) {
  DbFileSet set;
  DatabaseFile files[DBF_MAX_FILES];
  dbf_set_init(&set, 9, SHIFT, nullptr);
  for (uint32_t n = 0; n < DBF_MAX_FILES; ++n) dbf_base_init(&files[n], &set, n);
  dbf_set_register(&set);
  struct Case {
    uint32_t page, file;
  } cases[] = {{0, 0}, {0x0FFFFFFF, 0}, {0x10000000, 1}, {0x2ABCDEF0, 2}, {0xD0000005, 13},
               {0xE0000001, 14}, {0xF0000000, 15}, {0xFFFFFFFF, 15}};
  for (const Case& c : cases) {
    DatabaseFile* f = db_file_of_page(9, c.page);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, &files[c.file]) << std::hex << c.page;
    EXPECT_EQ(f->page_base, c.file << 28);
    EXPECT_LT(c.page - f->page_base, DBF_FILE_SPAN);
  }
  EXPECT_EQ(db_file_of_page(8, 0), nullptr);
  dbf_set_unregister(&set);
  EXPECT_EQ(db_file_of_page(9, 0), nullptr);
}

// ---- a database of one file ----

class DbFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_test::init_test_info(&info_, PAGE, 0x5A5A0);
    path_ = dir_.file("test.db");
  }
  void TearDown() override { cache_test::reset_test_state(); }

  void start_cache(uint32_t budget) { cache_ = cache_test::start_test_cache(SHIFT, budget); }
  void stop_cache() { cache_test::stop_test_cache(&cache_); }
  // Opens (or creates) the database's file 0 and attaches it.
  int32_t open_db(bool create) {
    set_ = std::make_unique<DbFileSet>();
    dbf_set_init(set_.get(), DB, SHIFT, &info_);
    file_ = std::make_unique<DatabaseFile>();
    dbf_base_init(file_.get(), set_.get(), 0);
    dbf_set_register(set_.get());
    uint32_t flags = FILE_OPEN_READ_WRITE | (create ? FILE_OPEN_CREATE : 0);
    return dbf_attach(file_.get(), path_.c_str(), flags, nullptr);
  }
  // A clean close: nothing is written.
  void close_db() {
    dbf_detach(file_.get(), false);
    dbf_set_unregister(set_.get());
    file_.reset();
    set_.reset();
  }
  // A crash: cached changes are lost, writes not yet synced are undone.
  void crash() {
    cache_->invalidate_database(DB, true);
    close_db();
    stop_cache();
    cache_test::crash_disk();
    test_file_track_unsynced(false);
  }
  // A checkpoint runs inside the database's exclusive section.
  void checkpoint() {
    cache_test::in_exclusive([&] { dbf_checkpoint_files(set_.get()); });
  }
  void flush_all() {
    cache_test::in_exclusive([&] { cache_->flush_database(DB); });
  }
  std::vector<uint8_t> disk_page(uint32_t index) { return cache_test::disk_page(file_.get(), index); }
  // New pages filled with a pattern; answers their numbers.
  std::vector<uint32_t> fill_new_pages(uint32_t count, uint32_t seed) {
    return cache_test::fill_new_pages(cache_, DB, count, seed);
  }
  void change_page(uint32_t page, uint32_t seed) { cache_test::change_page(cache_, DB, page, seed); }
  std::vector<uint8_t> cached_page(uint32_t page) { return cache_test::cached_page(cache_, DB, page); }

  ScratchDir dir_;
  std::string path_;
  DbFileInfo info_;
  std::unique_ptr<DbFileSet> set_;
  std::unique_ptr<DatabaseFile> file_;
  PageCache* cache_ = nullptr;
};

TEST_F(DbFileTest, NewFileGrowsByGroupsAndHandsOutTheLowestIndexFirst) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(true), 0);
    EXPECT_EQ(file_->page_count(), 1u);
    std::vector<uint32_t> pages = fill_new_pages(3, 1);
    // 4 KB pages grow by two groups of 33.
    EXPECT_EQ(file_->page_count(), 1u + 2 * 33);
    EXPECT_EQ(pages, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(file_size_blocks(file_->os_file, SHIFT), 67u);
    // Page 1: a free-list page listing 33 down to 2, linked to the next group at 34.
    std::vector<uint8_t> list = disk_page(1);
    EXPECT_EQ(page_number(list.data()), 1u);
    EXPECT_EQ(page_type(list.data()), PAGE_TYPE_FREE_LIST);
    EXPECT_EQ(page_count(list.data()), 32u);
    EXPECT_EQ(page_next(list.data()), 34u);
    for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(le32_get(list.data() + 20 + 4 * k), 33u - k);
    std::vector<uint8_t> second = disk_page(34);
    EXPECT_EQ(page_next(second.data()), 67u);
    std::vector<uint8_t> free_page = disk_page(20);
    EXPECT_TRUE(page_has_flag(free_page.data(), PAGE_FLAG_FREED));
    // The header records the second page count.
    std::vector<uint8_t> header = disk_page(0);
    EXPECT_TRUE(hdr_feature_test(header.data(), HDR_FEATURE_SECOND_PAGE_COUNT));
    EXPECT_EQ(le32_get(header.data() + HDR_OFF_SECOND_PAGE_COUNT), 67u);
    EXPECT_TRUE(hdr_file_word(header.data(), 0) & HDR_FILE_WORD_CHANGED);
    checkpoint();
    header = disk_page(0);
    EXPECT_FALSE(hdr_file_word(header.data(), 0) & HDR_FILE_WORD_CHANGED);
    cache_->invalidate_database(DB, false);
    close_db();
  });
  stop_cache();
}

TEST_F(DbFileTest, FreedPagesChangedSinceTheCheckpointAreReusedAtOnceOthersAfterIt) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(true), 0);
    std::vector<uint32_t> old_pages = fill_new_pages(2, 1);  // 2, 3
    checkpoint();
    std::vector<uint32_t> fresh = fill_new_pages(1, 2);       // changed since the checkpoint
    // Freeing the fresh page makes it the next page handed out.
    dbf_free_page(file_.get(), cache_->fix_write(DB, fresh[0]));
    EXPECT_EQ(fill_new_pages(1, 3)[0], fresh[0]);
    // A page untouched since the checkpoint is not handed out again before the next one.
    dbf_free_page(file_.get(), cache_->fix_write(DB, old_pages[0]));
    std::vector<uint32_t> next = fill_new_pages(40, 4);
    for (uint32_t p : next) EXPECT_NE(p, old_pages[0]);
    checkpoint();
    bool reused = false;
    for (uint32_t p : fill_new_pages(120, 5)) reused = reused || p == old_pages[0];
    EXPECT_TRUE(reused);
    cache_->invalidate_database(DB, false);
    close_db();
  });
  stop_cache();
}

TEST_F(DbFileTest, CopyAndHeaderMarkAreDurableBeforeTheOriginalIsWritten) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(true), 0);
    std::vector<uint32_t> pages = fill_new_pages(5, 1);
    checkpoint();
    test_file_track_unsynced(true);
    {
      std::lock_guard<std::mutex> g(g_test_write_log_mutex);
      g_test_write_log.clear();
      g_test_write_log_on = true;
    }
    uint32_t x = pages[2];
    PageWriteGuard f = cache_->fix_update(DB, x);  // the hook copies the page now
    le32_put(f.data() + 100, 0xDEADBEEF);
    cache_->unfix_and_write_keep(f.detach());       // the original's write, not synced
    cache_io_wait_all();  // the write completes on a page I/O thread
    std::vector<uint64_t> log;
    {
      std::lock_guard<std::mutex> g(g_test_write_log_mutex);
      g_test_write_log_on = false;
      log = g_test_write_log;
    }
    // Writes: the header mark, the copy, then the original; only the last is unsynced.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), 0u);
    EXPECT_EQ(log.back(), static_cast<uint64_t>(x) * PAGE);
    EXPECT_EQ(test_file_drop_unsynced(), 1u);
    test_file_track_unsynced(false);
    cache_->invalidate_database(DB, true);
    close_db();
  });
  stop_cache();
}

TEST_F(DbFileTest, CheckpointStateIsRestoredByteForByteAfterACrash) {
  // Over crash seeds: every unsynced write lost, or each kept, lost or torn on its own.
  for (uint64_t seed : cache_test::crash_seeds()) {
    SCOPED_TRACE(::testing::Message() << "crash seed " << seed);
    cache_test::set_crash_seed(seed);
    std::remove(path_.c_str());
    const uint32_t PAGES = uint32_t(rowan_test::scaled(10000, 2000));
    const uint32_t CHANGED = uint32_t(rowan_test::scaled(1000, 200));
    start_cache(512);
    std::vector<uint32_t> pages;
    std::vector<std::vector<uint8_t>> images;
    in_task([&] {
      ASSERT_EQ(open_db(true), 0);
      pages = fill_new_pages(PAGES, 7);
      checkpoint();
      for (uint32_t p : pages) images.push_back(cached_page(p));
      test_file_track_unsynced(true);
      std::mt19937 rng(42);
      std::vector<uint32_t> order(pages);
      std::shuffle(order.begin(), order.end(), rng);
      for (uint32_t i = 0; i < CHANGED; ++i) change_page(order[i], i);
      // Some new pages and frees too, then every change reaches the disk durably...
      fill_new_pages(50, 9);
      flush_all();
      file_->flush();
      // ...and more changes that are lost with the crash.
      for (uint32_t i = CHANGED / 2; i < CHANGED + 200; ++i) change_page(order[i], i + 7);
      flush_all();
    });
    in_task([&] { crash(); });
    start_cache(512);
    in_task([&] {
      ASSERT_EQ(open_db(false), 0);
      uint32_t differing = 0;
      for (size_t i = 0; i < pages.size(); ++i) {
        std::vector<uint8_t> now = cached_page(pages[i]);
        // The alternate flag of a page in use belongs to the copy generations, not to its content.
        now[PAGE_OFF_TYPE] = static_cast<uint8_t>((now[PAGE_OFF_TYPE] & ~PAGE_FLAG_ALT) | (images[i][PAGE_OFF_TYPE] & PAGE_FLAG_ALT));
        if (now != images[i]) ++differing;
      }
      EXPECT_EQ(differing, 0u);
      // The store works on from the checkpoint: new pages and a second checkpoint.
      fill_new_pages(10, 11);
      checkpoint();
      cache_->invalidate_database(DB, false);
      close_db();
    });
    stop_cache();
  }
  cache_test::set_crash_seed(0);
}

TEST_F(DbFileTest, AnInterruptedGrowthIsCutBackAndGrownAgainAtAttach) {
  // The n-th sync of the growth fails: its groups, its header count or its finishing mark.
  for (uint32_t failing_sync = 0; failing_sync < 3; ++failing_sync) {
    SCOPED_TRACE(failing_sync);
    std::remove(path_.c_str());
    start_cache(64);
    in_task([&] {
      ASSERT_EQ(open_db(true), 0);
      fill_new_pages(1, 1);  // 67 pages
      checkpoint();
      dbf_mark_file_changed(set_.get(), file_.get(), true);
      test_file_track_unsynced(true);
      test_file_fail_op(FileFaultOp::SYNC, EIO, failing_sync);
      EXPECT_EQ(fatal_code_of([&] { dbf_extend(file_.get(), 33); }), static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
      EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
      g_server_state.store(ERR_SUCCESS);
    });
    in_task([&] { crash(); });
    test_file_faults_reset();
    start_cache(64);
    in_task([&] {
      ASSERT_EQ(open_db(false), 0);
      if (failing_sync == 0) {
        // Nothing of the growth reached the disk: the file is as it was.
        EXPECT_EQ(file_->page_count(), 67u);
        EXPECT_EQ(file_size_blocks(file_->os_file, SHIFT), 67u);
      } else {
        // The growth's pages are on disk with its unfinished mark: cut back and grown again.
        EXPECT_EQ(file_->page_count(), 67u + 33);
        EXPECT_EQ(file_size_blocks(file_->os_file, SHIFT), 100u);
        std::vector<uint8_t> list = disk_page(67);
        EXPECT_EQ(page_type(list.data()), PAGE_TYPE_FREE_LIST);
        EXPECT_EQ(page_count(list.data()), 32u);
        EXPECT_EQ(page_next(list.data()), 100u);
        std::vector<uint8_t> header = disk_page(0);
        EXPECT_EQ(le32_get(header.data() + HDR_OFF_SECOND_PAGE_COUNT), 100u);
      }
      // Allocation goes on from the checkpoint's chain: its lowest entry is page 1, the list
      // page consumed before the checkpoint.
      EXPECT_EQ(fill_new_pages(1, 2)[0], 1u);
      cache_->invalidate_database(DB, false);
      close_db();
    });
    stop_cache();
  }
}

// A seeded crash (each unsynced write kept, lost or torn) at each sync of a growth, and right
// after a growth that returned, read straight from the file: a header that counts the growth
// has every page of it behind it, a finished growth mark has the header's count before it,
// and a growth that returned is wholly on disk. A growth step that skips its sync lets a
// later write survive without the one it relies on.
TEST_F(DbFileTest, ACrashAtEachGrowthSyncLeavesTheHeaderCountAndThePagesInOrder) {
  auto raw_page = [&](int fd, uint32_t index, bool header) {
    std::vector<uint8_t> p(PAGE);
    if (::pread(fd, p.data(), PAGE, static_cast<off_t>(index) * PAGE) != static_cast<ssize_t>(PAGE)) return std::vector<uint8_t>();
    if (!header) {
      uint8_t tmp[PAGE_SWAP_BYTES];
      std::memcpy(tmp, p.data(), PAGE_SWAP_BYTES);
      std::memcpy(p.data(), p.data() + PAGE - PAGE_SWAP_BYTES, PAGE_SWAP_BYTES);
      std::memcpy(p.data() + PAGE - PAGE_SWAP_BYTES, tmp, PAGE_SWAP_BYTES);
    }
    return p;
  };
  std::vector<uint64_t> seeds = cache_test::crash_seeds();
  if (std::getenv("ROWAN_CRASH_SEEDS") == nullptr) seeds = {1, 2, 3, 4, 5, 6};
  for (uint64_t seed : seeds) {
    cache_test::set_crash_seed(seed);
    for (uint32_t n = 0;; ++n) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " sync " << n);
      std::remove(path_.c_str());
      start_cache(64);
      bool fired = false;
      in_task([&] {
        ASSERT_EQ(open_db(true), 0);
        fill_new_pages(1, 1);  // 67 pages
        checkpoint();
        dbf_mark_file_changed(set_.get(), file_.get(), true);
        test_file_track_unsynced(true);
        test_file_fail_op(FileFaultOp::SYNC, EIO, n);
        (void)fatal_code_of([&] { dbf_extend(file_.get(), 33); });
        fired = test_file_faults_fired() > 0;
        test_file_disarm();  // the writes since the last good sync stay tracked for the crash
        g_server_state.store(ERR_SUCCESS);
      });
      in_task([&] { crash(); });
      int fd = ::open(path_.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      uint32_t on_disk = static_cast<uint32_t>(st.st_size / PAGE);
      std::vector<uint8_t> header = raw_page(fd, 0, true);
      ASSERT_FALSE(header.empty());
      bool counted = le32_get(header.data() + HDR_OFF_SECOND_PAGE_COUNT) == 100u;
      std::vector<uint8_t> list = on_disk > 67 ? raw_page(fd, 67, false) : std::vector<uint8_t>();
      bool list_written = !list.empty() && page_number(list.data()) == 67u &&
                          page_type(list.data()) == PAGE_TYPE_FREE_LIST && page_next(list.data()) == 100u;
      bool finished = list_written && page_count(list.data()) == 32u;
      if (counted) {
        // The header names 100 pages: every page of the growth is there, the list page
        // finished or still marked unfinished.
        EXPECT_GE(on_disk, 100u);
        EXPECT_TRUE(list_written);
        if (list_written) {
          EXPECT_TRUE(page_count(list.data()) == 32u || page_count(list.data()) == 33u);
        }
        for (uint32_t k = 68; k < std::min(on_disk, 100u); ++k) {
          std::vector<uint8_t> page = raw_page(fd, k, false);
          EXPECT_EQ(page_number(page.data()), k) << "page " << k;
          EXPECT_TRUE(page_has_flag(page.data(), PAGE_FLAG_FREED)) << "page " << k;
        }
      }
      // The finished mark is written only after the header counts the growth durably.
      if (finished) {
        EXPECT_TRUE(counted);
      }
      // A growth that returned is on disk whole: counted and finished.
      if (!fired) {
        EXPECT_TRUE(counted);
        EXPECT_TRUE(finished);
      }
      ::close(fd);
      if (!fired) break;
    }
  }
  cache_test::set_crash_seed(0);
}

TEST_F(DbFileTest, AFailedSyncOfTheCheckpointStopsTheServerAndKeepsTheMark) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(true), 0);
    std::vector<uint32_t> pages = fill_new_pages(5, 1);
    checkpoint();
    change_page(pages[0], 3);
    test_file_fail_op(FileFaultOp::SYNC, EIO, 0);
    EXPECT_EQ(fatal_code_of([&] { checkpoint(); }), static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
    EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
    EXPECT_EQ(test_file_faults_fired(), 1u);
    // The header still says the file changed since its checkpoint: the next attach restores.
    std::vector<uint8_t> header = disk_page(0);
    EXPECT_TRUE(hdr_file_word(header.data(), 0) & HDR_FILE_WORD_CHANGED);
    g_server_state.store(ERR_SUCCESS);
    cache_->invalidate_database(DB, true);
    close_db();
  });
  stop_cache();
}

TEST_F(DbFileTest, CleanCloseLeavesTheFileReadOnlyAndReopens) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(true), 0);
    fill_new_pages(3, 1);
    checkpoint();
    cache_->invalidate_database(DB, false);
    close_db();
  });
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  in_task([&] {
    ASSERT_EQ(open_db(false), 0);
    EXPECT_EQ(file_->page_count(), 67u);
    EXPECT_EQ(page_count(disk_page(1).data()), 32u);
    cache_->invalidate_database(DB, false);
    close_db();
    // Creating with truncate over an existing file is refused.
    set_ = std::make_unique<DbFileSet>();
    dbf_set_init(set_.get(), DB, SHIFT, &info_);
    file_ = std::make_unique<DatabaseFile>();
    dbf_base_init(file_.get(), set_.get(), 0);
    std::vector<uint8_t> header(PAGE);
    EXPECT_EQ(dbf_open(file_.get(), path_.c_str(), FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE,
                       nullptr, header.data()),
              13);
    file_.reset();
    set_.reset();
  });
  stop_cache();
}

TEST_F(DbFileTest, PagesBeyondFourGigabytesAndReadsBeyondTheEnd) {
  start_cache(16);
  in_task([&] {
    ASSERT_EQ(open_db(true), 0);
    constexpr uint32_t FAR = (5u << 30) / PAGE + 3;  // past 5 GB: a sparse file
    std::vector<uint8_t> page = sample_row_page(FAR);
    file_->write_page(FAR, page.data());
    EXPECT_EQ(file_size_blocks(file_->os_file, SHIFT), FAR + 1);
    std::vector<uint8_t> back(PAGE);
    file_->read_page(FAR, back.data());
    EXPECT_EQ(back, page);
    // On disk the transform is applied at the 64-bit offset.
    alignas(4096) uint8_t raw[PAGE];  // the file may be open for direct I/O
    ASSERT_EQ(::pread(file_->os_file->handle, raw, PAGE, static_cast<off_t>(FAR) * PAGE), static_cast<ssize_t>(PAGE));
    EXPECT_EQ(0, std::memcmp(raw, page.data() + PAGE - 6, 6));
    EXPECT_EQ(0, std::memcmp(raw + PAGE - 6, page.data(), 6));
    // A read beyond the end of the file is a short read: the server stops (291).
    EXPECT_EQ(fatal_code_of([&] { file_->read_page(FAR + 10, back.data()); }), static_cast<uint32_t>(ERR_FATAL));
    EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL));
    g_server_state.store(ERR_SUCCESS);
    cache_->invalidate_database(DB, true);
    close_db();
  });
  stop_cache();
}

// Tasks allocating, changing and freeing pages of one file at once: every page is handed out
// once, every first change after the checkpoint is copied, and a crash afterwards still
// brings back the checkpoint's pages.
TEST_F(DbFileTest, ConcurrentAllocationAndCopiesKeepTheStoreConsistent) {
  constexpr int TASKS = 4;
  constexpr uint32_t EACH = 150;
  start_cache(128);
  std::vector<uint32_t> base_pages;
  std::vector<std::vector<uint8_t>> images;
  std::vector<uint32_t> got[TASKS];
  in_task([&] {
    ASSERT_EQ(open_db(true), 0);
    base_pages = fill_new_pages(400, 3);
    checkpoint();
    for (uint32_t p : base_pages) images.push_back(cached_page(p));
  });
  cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
    TaskGroup group(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        for (uint32_t i = 0; i < EACH; ++i) {
          got[t].push_back(dbf_new_page(DB, 0).page());
          change_page(base_pages[(i * TASKS + t) % base_pages.size()], i);
          if (i % 10 == 0) dbf_free_page(file_.get(), cache_->fix_write(DB, got[t][i / 2]));
        }
      });
    }
    group.wait();
  });
  std::vector<uint32_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // A page freed by its task may be handed out again, but never twice at once: pages freed
  // are fewer than the repeats found.
  uint32_t repeats = 0;
  for (size_t i = 1; i < all.size(); ++i) repeats += all[i] == all[i - 1];
  EXPECT_LE(repeats, static_cast<uint32_t>(TASKS * EACH / 10));
  in_task([&] {
    test_file_track_unsynced(true);
    flush_all();
    crash();
  });
  start_cache(128);
  in_task([&] {
    ASSERT_EQ(open_db(false), 0);
    uint32_t differing = 0;
    for (size_t i = 0; i < base_pages.size(); ++i) {
      std::vector<uint8_t> now = cached_page(base_pages[i]);
      now[PAGE_OFF_TYPE] = static_cast<uint8_t>((now[PAGE_OFF_TYPE] & ~PAGE_FLAG_ALT) | (images[i][PAGE_OFF_TYPE] & PAGE_FLAG_ALT));
      if (now != images[i]) ++differing;
    }
    EXPECT_EQ(differing, 0u);
    cache_->invalidate_database(DB, false);
    close_db();
  });
  stop_cache();
}

// Rounds of allocation, frees and checkpoints: no page in use is ever handed out again, and
// every live page keeps its content when read back from disk.
TEST_F(DbFileTest, PagesInUseAreNeverHandedOutAgainAcrossCheckpoints) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(true), 0);
    std::map<uint32_t, uint32_t> live;  // page -> seed
    uint32_t seed = 1;
    for (int round = 0; round < 4; ++round) {
      for (uint32_t p : fill_new_pages(300, seed)) {
        ASSERT_EQ(live.count(p), 0u) << "page " << p << " handed out while in use";
        live[p] = seed;
      }
      ++seed;
      uint32_t k = 0;
      for (auto it = live.begin(); it != live.end();) {
        if (++k % 7 == 0) {
          dbf_free_page(file_.get(), cache_->fix_write(DB, it->first));
          it = live.erase(it);
        } else {
          ++it;
        }
      }
      checkpoint();
    }
    cache_->invalidate_database(DB, false);
    for (const auto& [page, s] : live) {
      std::vector<uint8_t> p = disk_page(page);
      ASSERT_EQ(page_number(p.data()), page);
      EXPECT_EQ(le32_get(p.data() + 100), page * 2654435761u + 100 + s) << page;
    }
    close_db();
  });
  stop_cache();
}

// A database's files: the header file and the temporary file at start, a second file opened
// by number, close-all that deletes the temporary file, stamps checked on reopen.
TEST_F(DbFileTest, DatabaseFilesOpenByNumberAndCloseAll) {
  start_cache(64);
  std::string second = dir_.file("second.db");
  std::string temp_name;
  in_task([&] {
    set_ = std::make_unique<DbFileSet>();
    dbf_set_init(set_.get(), DB, SHIFT, &info_);
    dbf_set_register(set_.get());
    ASSERT_EQ(dbf_open_database_files(set_.get(), path_.c_str(), FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE, nullptr), 0);
    DatabaseFile* temp = set_->files[DBF_FILE_TEMPORARY];
    ASSERT_NE(temp, nullptr);
    temp_name = temp->name;
    int32_t status = -1;
    DatabaseFile* f1 = dbf_open_number(set_.get(), second.c_str(), 1, FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE, nullptr, 0, &status);
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dbf_open_number(set_.get(), second.c_str(), 1, FILE_OPEN_READ_WRITE, nullptr, 0, &status), f1);
    // Pages land in the file their number selects.
    EXPECT_EQ(dbf_new_page(DB, 0xF0000000u).page() >> 28, 15u);
    EXPECT_EQ(dbf_new_page(DB, 0x10000000u).page() >> 28, 1u);
    EXPECT_EQ(dbf_new_page(DB, 0).page() >> 28, 0u);
    EXPECT_EQ(f1->page_count(), 67u);
    TaskContext* task = thr_current_task();
    ++task->exclusive_nesting;
    dbf_checkpoint_files(set_.get());
    --task->exclusive_nesting;
    cache_->invalidate_database(DB, false);
    dbf_close_all(set_.get(), false);
    dbf_set_unregister(set_.get());
  });
  struct stat st {};
  EXPECT_NE(::stat(temp_name.c_str(), &st), 0);  // the temporary file is gone
  EXPECT_EQ(::stat(second.c_str(), &st), 0);
  in_task([&] {
    dbf_set_init(set_.get(), DB, SHIFT, &info_);
    dbf_set_register(set_.get());
    int32_t status = 0;
    ASSERT_NE(dbf_open_number(set_.get(), path_.c_str(), 0, FILE_OPEN_READ_WRITE, nullptr, 0, &status), nullptr);
    EXPECT_EQ(dbf_open_number(set_.get(), second.c_str(), 1, FILE_OPEN_READ_WRITE, nullptr, 12345, &status), nullptr);
    EXPECT_EQ(status, DBFILE_STAMP_MISMATCH);
    EXPECT_EQ(dbf_open_number(set_.get(), dir_.file("missing.db").c_str(), 2, FILE_OPEN_READ_WRITE, nullptr, 7, &status), nullptr);
    EXPECT_EQ(status, DBFILE_SECONDARY_NOT_OPENED);
    DatabaseFile* f1 = dbf_open_number(set_.get(), second.c_str(), 1, FILE_OPEN_READ_WRITE, nullptr, set_->checkpoint_stamp, &status);
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(f1->page_count(), 67u);
    dbf_close_all(set_.get(), true);
    dbf_set_unregister(set_.get());
    set_.reset();
  });
  EXPECT_NE(::stat(second.c_str(), &st), 0);  // dropped
  stop_cache();
}

}  // namespace

}  // namespace database_file_test
