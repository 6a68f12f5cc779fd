// What the open of a database file tells and what the checkpoint checks of the main header:
// a file in several fragments on disk leaves a notice with the database, a file holding
// more pages than it records prints message 5102, and a main header page that carries chain
// links stops the checkpoint (201104 for the next link, 201105 for the back link) unless
// the start flags waive the check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <algorithm>
#include <set>
#include <vector>

#include "store_db_fixture.h"
#include "cache/database_notices.h"
#include "platform/file_io.h"
#include "runtime/connection_services.h"
#include "runtime/console_services.h"
#include "runtime/task_context.h"
#include "cache_test_services.h"
#include "common/task_trace.h"

namespace database_file_open_test {

using namespace store_test;

namespace {

struct Notice {
  uint8_t database;
  uint32_t kind;
  std::string first, second;
};

class RecordingNotices final : public DbNoticeService {
 public:
  bool record_notice(uint8_t database, uint32_t kind, const char* first, const char* second) override {
    notices.push_back({database, kind, first, second});
    return true;
  }
  std::vector<Notice> notices;
};

class CapturingConsole final : public ConsoleServices {
 public:
  void write(const char* text, int) override { lines.emplace_back(text); }
  void write_line(const char* text) override { lines.emplace_back(text); }
  void print_line_and_blank(const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

class FileOpenTest : public StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    dbf_notice_install(&notices_);
    console_set_services(&console_);
  }
  void TearDown() override {
    console_set_services(nullptr);
    dbf_notice_install(nullptr);
    StoreDbTest::TearDown();
  }
  // A closed database file is read-only on disk: the test opens it for its own change.
  int open_for_change() {
    ::chmod(path_.c_str(), 0600);
    return ::open(path_.c_str(), O_RDWR);
  }

  RecordingNotices notices_;
  CapturingConsole console_;
};

TEST_F(FileOpenTest, AFileInSeveralFragmentsLeavesANoticeWithTheDatabase) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    fill_new_pages(60, 1);
    checkpoint();
    clean_close();
    notices_.notices.clear();  // (a new file may already lie in pieces)
    // A hole over pages that only held data splits the file in two extents.
    int fd = open_for_change();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 10 * PAGE, 6 * PAGE), 0);
    ::fsync(fd);
    uint32_t extents = 0;
    (void)plat_file_count_extents(fd, &extents);
    ::close(fd);
    if (extents < 2) GTEST_SKIP() << "the file system reports no extents";
    ASSERT_EQ(open_db(0, false), 0);
    ASSERT_EQ(notices_.notices.size(), 1u);
    const Notice& n = notices_.notices[0];
    EXPECT_EQ(n.database, DB);
    EXPECT_EQ(n.kind, DB_NOTICE_FILE_FRAGMENTS);
    EXPECT_EQ(n.first, path_);
    EXPECT_EQ(n.second, std::to_string(extents));
    clean_close();
  });
  stop_cache();
}

TEST_F(FileOpenTest, AFileHoldingMorePagesThanItRecordsPrints5102) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    clean_close();
    ASSERT_EQ(open_db(0, false), 0);
    EXPECT_FALSE(file_->flags.load() & DBF_FLAG_OS_LARGER);
    clean_close();
    EXPECT_TRUE(console_.lines.empty());
    int fd = open_for_change();
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> page(PAGE, 0);
    ASSERT_EQ(::pwrite(fd, page.data(), PAGE, ::lseek(fd, 0, SEEK_END)), static_cast<ssize_t>(PAGE));
    ::close(fd);
    ASSERT_EQ(open_db(0, false), 0);  // (the attach then cuts the file back to its count)
    ASSERT_EQ(console_.lines.size(), 1u);
    EXPECT_NE(console_.lines[0].find(path_), std::string::npos) << console_.lines[0];
    EXPECT_NE(console_.lines[0].find("more pages"), std::string::npos) << console_.lines[0];
    clean_close();
  });
  stop_cache();
}

TEST_F(FileOpenTest, ChainLinksOnTheMainHeaderStopTheCheckpoint) {
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t start_flags;
    uint32_t check;
  } cases[] = {
      {"next link", HDR_OFF_CHAIN_2, 0, CHECK_DBF_HEADER_NEXT_LINK},
      {"back link", HDR_OFF_CHAIN_1, 0, CHECK_DBF_HEADER_BACK_LINK},
      {"check waived", HDR_OFF_CHAIN_2, DB_START_NO_HEADER_LINK_CHECK, 0},
  };
  start_cache(64);
  for (const Case& c : cases) {
    TASK_TRACE(c.what);
    in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      set_->start_flags = c.start_flags;
      std::vector<uint32_t> pages = fill_new_pages(3, 1);
      checkpoint();
      change_page(pages[1], 2);  // the file is marked changed since the checkpoint
      int fd = ::open(path_.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      uint8_t link[4] = {7, 0, 0, 0};
      ASSERT_EQ(::pwrite(fd, link, 4, c.offset), 4);
      EXPECT_EQ(fatal_code_of([&] { checkpoint(); }), c.check);
      uint8_t zero[4] = {};
      ASSERT_EQ(::pwrite(fd, zero, 4, c.offset), 4);
      ::close(fd);
      EXPECT_EQ(fatal_code_of([&] { checkpoint(); }), 0u);
      clean_close();
    });
  }
  stop_cache();
}

// A connection recycles its own temporary pages: a freed one goes on its stack (while the
// stack has room) and is the next one it gets, without the temporary file's lists.
TEST_F(FileOpenTest, AConnectionReusesItsFreedTemporaryPagesFromItsStack) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    TempPageStack* stack = test_temp_page_stack();
    *stack = TempPageStack{};
    DatabaseFile* temp = set_->files[DBF_FILE_TEMPORARY];
    ASSERT_NE(temp, nullptr);
    TaskContext* task = thr_current_task();
    static int fake_connection;
    task->connection = reinterpret_cast<Connection*>(&fake_connection);
    std::vector<uint32_t> pages;
    for (uint32_t i = 0; i < TempPageStack::CAPACITY + 2; ++i) {
      PageWriteGuard g = dbf_new_page(DB, FIRST_TEMPORARY_PAGE);
      pages.push_back(g.page());
    }
    uint16_t listed = temp->list_c.count;
    for (uint32_t p : pages) dbf_free_page(temp, cache_->fix_write(DB, p));
    // 32 on the stack, the last two in the file's lists.
    EXPECT_EQ(stack->count, TempPageStack::CAPACITY);
    EXPECT_GT(temp->list_c.count + temp->list_b.count, listed);
    {
      PageWriteGuard again = dbf_new_page(DB, FIRST_TEMPORARY_PAGE);
      EXPECT_EQ(again.page(), pages[TempPageStack::CAPACITY - 1]);  // the last one pushed
      EXPECT_EQ(stack->count, TempPageStack::CAPACITY - 1);
    }
    // A task without a connection leaves the stack alone.
    task->connection = nullptr;
    { PageWriteGuard other = dbf_new_page(DB, FIRST_TEMPORARY_PAGE); }
    EXPECT_EQ(stack->count, TempPageStack::CAPACITY - 1);
    // The connection ends: its pages go back to the file's lists, from which the next
    // temporary pages come (a list page the lists wrote for them included) before the file
    // grows.
    std::set<uint32_t> stacked;
    for (uint32_t i = 0; i < stack->count; ++i) stacked.insert(temp->page_base + (stack->pages[i] & 0x7FFFFFFFu));
    dbf_temp_stack_release(set_.get(), stack);
    EXPECT_EQ(stack->count, 0u);
    std::set<uint32_t> taken;
    for (uint32_t i = 0; i < 300 && !std::includes(taken.begin(), taken.end(), stacked.begin(), stacked.end()); ++i) {
      PageWriteGuard g = dbf_new_page(DB, FIRST_TEMPORARY_PAGE);
      taken.insert(g.page());
    }
    for (uint32_t p : stacked) EXPECT_EQ(taken.count(p), 1u) << "page " << p << " was taken again";
    *stack = TempPageStack{};
    clean_close();
  });
  stop_cache();
}

// A closed database's temporary pages leave nothing in the cache that names its files: a
// temporary page dropped from the cache (its frame kept, not valid, waiting in the reuse
// ring) while database A ran must not carry A's temporary file object, freed by the close,
// into database B of the same number, whose new temporary page of that number takes the
// frame again and records its change through the frame's file.
TEST_F(FileOpenTest, AClosedDatabasesDroppedTemporaryPagesDoNotReachTheNextDatabase) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    std::vector<uint32_t> pages;
    for (int i = 0; i < 4; ++i) {
      PageWriteGuard g = dbf_new_page(DB, FIRST_TEMPORARY_PAGE);
      g.data()[100] = static_cast<uint8_t>(i + 1);
      pages.push_back(g.page());
    }
    for (uint32_t p : pages) cache_->drop_page(DB, p);
    clean_close();
    ASSERT_EQ(open_db(0, true), 0);
    std::set<uint32_t> wanted(pages.begin(), pages.end());
    std::set<uint32_t> met;
    for (int i = 0; i < 32 && met.size() < wanted.size(); ++i) {
      PageWriteGuard g = dbf_new_page(DB, FIRST_TEMPORARY_PAGE);
      EXPECT_EQ(page_number(g.data()), g.page());
      if (wanted.count(g.page()) != 0) met.insert(g.page());
    }
    EXPECT_EQ(met, wanted) << "database B's temporary pages take the numbers A's had";
    clean_close();
  });
  stop_cache();
}

// The same through the way sorts use the cache: temporary pages freed (their frames reusable),
// their buffers lent out (the frames left without a page but still naming the file) and
// given back, which brings such frames back into the reuse ring.
TEST_F(FileOpenTest, AClosedDatabasesFreedTemporaryPagesWhoseBuffersWereLentDoNotReachTheNextDatabase) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    DatabaseFile* temp = set_->files[DBF_FILE_TEMPORARY];
    std::vector<uint32_t> pages;
    for (int i = 0; i < 160; ++i) pages.push_back(dbf_new_page(DB, FIRST_TEMPORARY_PAGE).page());
    for (uint32_t p : pages) dbf_free_page(temp, cache_->fix_write(DB, p));
    std::vector<void*> lent;
    for (int i = 0; i < 48; ++i) {
      int32_t physical = -1;
      lent.push_back(cache_->take_buffer(&physical));
    }
    for (void* b : lent) cache_->return_buffer(b, -1);
    clean_close();
    ASSERT_EQ(open_db(0, true), 0);
    for (size_t i = 0; i < pages.size() + 8; ++i) {
      PageWriteGuard g = dbf_new_page(DB, FIRST_TEMPORARY_PAGE);
      EXPECT_EQ(page_number(g.data()), g.page());
    }
    clean_close();
  });
  stop_cache();
}

}  // namespace

}  // namespace database_file_open_test
