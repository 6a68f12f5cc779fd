// Damaged bytes of a database file met by the cache's read and by the free-page store:
// a row or free-list page whose counts fail the page check is refused by a fix for a link
// (empty guard, read again next time, nothing stopped) while a plain fix still stops with
// 201417 / 201425; a free-list page of list A's chain that does not hold together (an entry
// naming the header page, a page beyond the file, the list page itself, a page twice, a
// wrong type, a count past the page) is left alone with the rest of its chain: no page it
// names is handed out, growth serves the allocation, and the console says so once; the
// restore walk at open meeting a damaged chain or copy refuses the database instead of
// stopping.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "store_db_fixture.h"
#include "cache/dbfile_result.h"
#include "runtime/console_services.h"

namespace damaged_pages_test {

using namespace store_test;

class DamageConsole final : public ConsoleServices {
 public:
  void write(const char* text, int) override { lines.emplace_back(text); }
  void write_line(const char* text) override { lines.emplace_back(text); }
  void print_line_and_blank(const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

class DamagedPagesTest : public StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    console_set_services(&console_);
  }
  void TearDown() override {
    console_set_services(nullptr);
    StoreDbTest::TearDown();
  }

  // Page `index` of the closed file as the cache holds it (ends exchanged back).
  std::vector<uint8_t> raw_page(uint32_t index) { return read_file_page(path_, index); }
  // Writes `image` (the cache's form) as page `index` of the closed file, without the
  // write's own page check.
  void put_raw_page(uint32_t index, std::vector<uint8_t> image) { write_file_page(path_, index, std::move(image)); }


  std::string whole_file() {
    std::string out;
    const int fd = ::open(path_.c_str(), O_RDONLY);
    char block[65536];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) out.append(block, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  off_t file_size() {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }

  DamageConsole console_;
};

// A row page and a free-list page whose counts run past their area: a fix for a link is
// refused (again on the second try: the frame was left not valid, not kept), a plain fix
// stops with the read check's number, and a sound page beside them reads as before.
TEST_F(DamagedPagesTest, PagesFailingTheReadCheckAreRefusedByLinkedFixes) {
  start_cache(64);
  std::vector<uint32_t> pages;
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    pages = fill_new_pages(3, 7);
    flush_all();
    checkpoint();
    clean_close();
  });
  ASSERT_EQ(pages.size(), 3u);
  const uint32_t usable = PAGE - PAGE_HEADER_SIZE;
  std::vector<uint8_t> row = raw_page(pages[0]);
  page_set_type_word(row.data(), PAGE_TYPE_ROW);
  page_set_area(row.data(), static_cast<uint16_t>(usable));
  page_set_count(row.data(), static_cast<uint16_t>(usable / 2 + 1));
  put_raw_page(pages[0], row);
  std::vector<uint8_t> list = raw_page(pages[1]);
  page_set_type_word(list.data(), PAGE_TYPE_FREE_LIST);
  page_set_area(list.data(), static_cast<uint16_t>(usable + 4));  // area past the page
  page_set_count(list.data(), 1);
  put_raw_page(pages[1], list);
  in_task([&] {
    ASSERT_EQ(open_db(0, false), 0);
    const int32_t changed = cache_->changed_pages(DB);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FALSE(cache_->fix_read_linked(DB, pages[0])) << attempt;
      EXPECT_FALSE(cache_->fix_read_linked(DB, pages[1])) << attempt;
      // The same refusal with a write pin, before any change is marked.
      EXPECT_FALSE(cache_->fix_update_linked(DB, pages[0])) << attempt;
      EXPECT_FALSE(cache_->fix_update_linked(DB, pages[1])) << attempt;
    }
    EXPECT_EQ(cache_->changed_pages(DB), changed);
    // Outside the file, and the header page.
    EXPECT_FALSE(cache_->fix_update_linked(DB, 0x00FFFFF0u));
    EXPECT_FALSE(cache_->fix_update_linked(DB, 0));
    EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
    {
      PageReadGuard sound = cache_->fix_read_linked(DB, pages[2]);
      ASSERT_TRUE(sound);
      EXPECT_EQ(page_number(sound.data()), pages[2]);
    }
    {
      PageWriteGuard sound = cache_->fix_update_linked(DB, pages[2]);
      ASSERT_TRUE(sound);
      EXPECT_EQ(page_number(sound.data()), pages[2]);
    }
    EXPECT_EQ(fatal_code_of([&] { (void)cache_->fix_read(DB, pages[0]); }), CHECK_PAGE_ROW_COUNTS);
    EXPECT_EQ(fatal_code_of([&] { (void)cache_->fix_read(DB, pages[1]); }), CHECK_PAGE_FREE_LIST_COUNTS);
    EXPECT_EQ(fatal_code_of([&] { (void)cache_->fix_write(DB, pages[0]); }), CHECK_PAGE_ROW_COUNTS);
    // Nothing stays pinned by the refusals: the pages can still be dropped and read again.
    EXPECT_FALSE(cache_->fix_read_linked(DB, pages[0]));
    clean_close();
  });
  stop_cache();
}

// List A's first page after a clean reopen (the checkpoint's chain), damaged one way per
// case: the allocations that follow never hand out the header page or a page the damaged
// list names, the file grows instead, and one console line names the file and the page.
TEST_F(DamagedPagesTest, ADamagedFreeListPageIsNotHandedOut) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>& page, uint32_t own, uint32_t file_pages);
  };
  const Case cases[] = {
      {"an entry naming the header page",
       [](std::vector<uint8_t>& p, uint32_t, uint32_t) {
         le32_put(p.data() + PAGE_HEADER_SIZE + 4 * (page_count(p.data()) - 1), 0);
       }},
      {"an entry beyond the file",
       [](std::vector<uint8_t>& p, uint32_t, uint32_t pages) { le32_put(p.data() + PAGE_HEADER_SIZE, pages + 1000); }},
      {"an entry naming the list page itself",
       [](std::vector<uint8_t>& p, uint32_t own, uint32_t) {
         page_set_count(p.data(), 1);
         le32_put(p.data() + PAGE_HEADER_SIZE, own);
       }},
      {"a page listed twice",
       [](std::vector<uint8_t>& p, uint32_t, uint32_t) {
         le32_put(p.data() + PAGE_HEADER_SIZE + 4, le32_get(p.data() + PAGE_HEADER_SIZE));
       }},
      {"a row page in the chain",
       [](std::vector<uint8_t>& p, uint32_t, uint32_t) { page_set_type_word(p.data(), PAGE_TYPE_ROW); }},
      {"a count past the page",
       [](std::vector<uint8_t>& p, uint32_t, uint32_t) { page_set_count(p.data(), static_cast<uint16_t>(PAGE / 4)); }},
      {"a next link beyond the file",
       [](std::vector<uint8_t>& p, uint32_t, uint32_t pages) { page_set_next(p.data(), pages + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.lines.clear();
    start_cache(128);
    uint32_t head = 0, file_pages = 0;
    std::set<uint32_t> listed;
    in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      // Pages freed before the checkpoint are written into the checkpoint's chain.
      std::vector<uint32_t> made = fill_new_pages(20, 3);
      flush_all();
      checkpoint();
      for (uint32_t i = 0; i < made.size(); i += 2) free_page(made[i]);
      flush_all();
      checkpoint();
      clean_close();
      ASSERT_EQ(open_db(0, false), 0);
      head = file_->list_a.head;
      file_pages = file_->page_count();
      clean_close();
    });
    ASSERT_NE(head, DBF_LIST_NONE);
    std::vector<uint8_t> page = raw_page(head);
    ASSERT_EQ(page_type(page.data()), PAGE_TYPE_FREE_LIST);
    ASSERT_GE(page_count(page.data()), 3u);
    for (uint32_t i = 0; i < page_count(page.data()); ++i) listed.insert(le32_get(page.data() + PAGE_HEADER_SIZE + 4 * i) & ~DBF_ENTRY_ALT);
    c.damage(page, head, file_pages);
    for (uint32_t i = 0; i < std::min<uint32_t>(page_count(page.data()), PAGE / 4 - 8); ++i)
      listed.insert(le32_get(page.data() + PAGE_HEADER_SIZE + 4 * i) & ~DBF_ENTRY_ALT);
    put_raw_page(head, page);
    in_task([&] {
      ASSERT_EQ(open_db(0, false), 0);
      uint32_t stopped = fatal_code_of([&] {
        for (int i = 0; i < 40; ++i) {
          const uint32_t got = dbf_alloc_page(file_, false);
          const uint32_t index = got & ~DBF_ENTRY_ALT;
          EXPECT_NE(index, 0u) << "the header page was handed out";
          EXPECT_EQ(listed.count(index), 0u) << c.what << ": page " << index << " of the damaged list was handed out";
          EXPECT_LT(index, file_->page_count());
        }
      });
      EXPECT_EQ(stopped, 0u);
      EXPECT_GT(file_->page_count(), file_pages) << "growth served the allocations";
      EXPECT_EQ(dbf_damaged_page(DB), head) << "the database is not marked damaged";
      ASSERT_EQ(console_.lines.size(), 1u);
      EXPECT_NE(console_.lines[0].find("free-page list"), std::string::npos) << console_.lines[0];
      EXPECT_NE(console_.lines[0].find(std::to_string(head)), std::string::npos) << console_.lines[0];
      cache_->invalidate_database(DB, true);
      close_db();
    });
    stop_cache();
  }
}

// A file closed after changes since its checkpoint (marked changed), whose restore walk then
// meets damaged bytes, one way per case: the open refuses the database with -29999 and one
// console line naming the file and the page, and nothing stops. With the page repaired the
// next open brings every page back to its checkpoint image.
TEST_F(DamagedPagesTest, ADamagedRestoreWalkRefusesTheDatabase) {
  struct Case {
    const char* what;
    bool copy;  // damage a checkpoint copy the chain lists, else the chain's head page
    void (*damage)(std::vector<uint8_t>& page, uint32_t file_pages);
  };
  const Case cases[] = {
      {"a row page at the head of the chain", false,
       [](std::vector<uint8_t>& p, uint32_t) { page_set_type_word(p.data(), PAGE_TYPE_ROW); }},
      {"a list page naming another page", false,
       [](std::vector<uint8_t>& p, uint32_t) { le32_put(p.data(), le32_get(p.data()) + 1); }},
      {"a list page whose count runs past it", false,
       [](std::vector<uint8_t>& p, uint32_t) { page_set_count(p.data(), static_cast<uint16_t>(PAGE / 4)); }},
      {"a copy naming a page past the file", true,
       [](std::vector<uint8_t>& p, uint32_t pages) { le32_put(p.data(), pages + 5); }},
      {"a list page linked to itself", false,
       [](std::vector<uint8_t>& p, uint32_t) { page_set_next(p.data(), page_number(p.data())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.lines.clear();
    start_cache(128);
    std::vector<uint32_t> kept;
    std::vector<std::vector<uint8_t>> images;
    in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      // Pages freed before the checkpoint are listed in its chain; the changes after it
      // take their checkpoint copies into those pages.
      std::vector<uint32_t> made = fill_new_pages(20, 3);
      flush_all();
      checkpoint();
      for (uint32_t i = 0; i < made.size(); ++i) {
        if (i % 2 == 0) {
          free_page(made[i]);
        } else {
          kept.push_back(made[i]);
        }
      }
      flush_all();
      checkpoint();
      for (uint32_t p : kept) images.push_back(cached_page(p));
      for (uint32_t i = 0; i < kept.size(); i += 2) change_page(kept[i], 40 + i);
      flush_all();
      file_->flush();
      cache_->invalidate_database(DB, true);
      close_db();
    });
    std::vector<uint8_t> header = raw_page(0);
    ASSERT_NE(hdr_file_word(header.data(), 0) & HDR_FILE_WORD_CHANGED, 0u) << "the file was not left changed";
    const uint32_t head = hdr_file_word(header.data(), 0) & ~HDR_FILE_WORD_CHANGED;
    const uint32_t file_pages = le32_get(header.data() + HDR_OFF_PAGE_COUNT);
    std::vector<uint8_t> list = raw_page(head);
    ASSERT_EQ(page_type(list.data()), PAGE_TYPE_FREE_LIST);
    uint32_t target = head;
    if (c.copy) {
      target = 0;
      for (uint32_t i = 0; i < page_count(list.data()) && target == 0; ++i) {
        const uint32_t e = le32_get(list.data() + PAGE_HEADER_SIZE + 4 * i) & ~DBF_ENTRY_ALT;
        std::vector<uint8_t> p = raw_page(e);
        if (page_has_flag(p.data(), PAGE_FLAG_FREED) && page_number(p.data()) != e) target = e;
      }
      ASSERT_NE(target, 0u) << "no checkpoint copy in the chain";
    }
    const std::vector<uint8_t> original = raw_page(target);
    std::vector<uint8_t> damaged = original;
    c.damage(damaged, file_pages);
    put_raw_page(target, damaged);
    in_task([&] {
      int32_t opened = 0;
      EXPECT_EQ(fatal_code_of([&] { opened = open_db(0, false); }), 0u);
      EXPECT_EQ(opened, int32_t(DBFILE_OPEN_FAILED));
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      ASSERT_EQ(console_.lines.size(), 1u);
      EXPECT_NE(console_.lines[0].find("checkpoint"), std::string::npos) << console_.lines[0];
      EXPECT_NE(console_.lines[0].find(std::to_string(head)), std::string::npos) << console_.lines[0];
      close_db();
    });
    put_raw_page(target, original);
    in_task([&] {
      ASSERT_EQ(open_db(0, false), 0);
      for (size_t i = 0; i < kept.size(); ++i) {
        std::vector<uint8_t> now = cached_page(kept[i]);
        now[PAGE_OFF_TYPE] =
            static_cast<uint8_t>((now[PAGE_OFF_TYPE] & ~PAGE_FLAG_ALT) | (images[i][PAGE_OFF_TYPE] & PAGE_FLAG_ALT));
        EXPECT_EQ(now, images[i]) << "page " << kept[i];
      }
      clean_close();
    });
    stop_cache();
  }
}

// File bytes that would send the restore walk past the end of the file, and a file shorter
// than its header records: the open refuses the database with one console line, the file
// keeps its size (before, the walk took a link past the end for an unfinished growth and
// grew the file to it; a short file stopped the server with 100101). With the bytes put
// back the database opens.
TEST_F(DamagedPagesTest, LinksPastTheFileAndAShortFileRefuseTheOpen) {
  struct Case {
    const char* what;
    int kind;  // 0: the header's chain head, 1: the head list page's next link, 2: cut short
  };
  const Case cases[] = {
      {"a chain head past the file", 0},
      {"a list page linking past the file", 1},
      {"a file cut short", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.lines.clear();
    start_cache(128);
    in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      std::vector<uint32_t> made = fill_new_pages(20, 5);
      flush_all();
      checkpoint();
      for (uint32_t i = 0; i < made.size(); i += 2) free_page(made[i]);
      flush_all();
      checkpoint();
      for (uint32_t i = 1; i < made.size(); i += 4) change_page(made[i], 60 + i);
      flush_all();
      file_->flush();
      cache_->invalidate_database(DB, true);
      close_db();
    });
    std::vector<uint8_t> header = raw_page(0);
    ASSERT_NE(hdr_file_word(header.data(), 0) & HDR_FILE_WORD_CHANGED, 0u) << "the file was not left changed";
    const uint32_t head = hdr_file_word(header.data(), 0) & ~HDR_FILE_WORD_CHANGED;
    const uint32_t file_pages = le32_get(header.data() + HDR_OFF_PAGE_COUNT);
    const std::string before = whole_file();
    if (c.kind == 0) {
      // The header page is stored as it stands (no ends exchanged): its word patched in place.
      std::vector<uint8_t> h(PAGE);
      const int fd = ::open(path_.c_str(), O_RDWR);
      ASSERT_EQ(::pread(fd, h.data(), PAGE, 0), static_cast<ssize_t>(PAGE));
      hdr_set_file_word(h.data(), 0, (file_pages + 4000) | HDR_FILE_WORD_CHANGED);
      ASSERT_EQ(::pwrite(fd, h.data(), PAGE, 0), static_cast<ssize_t>(PAGE));
      ::close(fd);
    } else if (c.kind == 1) {
      std::vector<uint8_t> list = raw_page(head);
      ASSERT_EQ(page_type(list.data()), PAGE_TYPE_FREE_LIST);
      page_set_next(list.data(), file_pages + 4000);
      put_raw_page(head, list);
    } else {
      ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(file_pages - 3) * PAGE), 0);
    }
    const off_t size = file_size();
    in_task([&] {
      int32_t opened = 0;
      EXPECT_EQ(fatal_code_of([&] { opened = open_db(0, false); }), 0u);
      EXPECT_EQ(opened, int32_t(DBFILE_OPEN_FAILED));
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      EXPECT_EQ(console_.lines.size(), 1u);
      close_db();
    });
    EXPECT_EQ(file_size(), size) << "the refused open changed the file's size";
    {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
      ::close(fd);
    }
    in_task([&] {
      ASSERT_EQ(open_db(0, false), 0);
      clean_close();
    });
    stop_cache();
  }
}

// A file whose free pages are kept in bitmaps, with the bitmap chain's first page damaged in
// the file (no bitmap page any more, a link past the file): the open refuses the database
// with one console line naming the file and the page where the chain broke (before: internal check 201116 stopped
// the server). With the page put back the database opens.
TEST_F(DamagedPagesTest, ADamagedBitmapChainRefusesTheOpen) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>& page);
    uint32_t named;  // the page the console line names (0: the chain's first page)
  };
  const Case cases[] = {
      {"a row page", [](std::vector<uint8_t>& p) { page_set_type_word(p.data(), PAGE_TYPE_ROW); }, 0},
      {"a link past the file", [](std::vector<uint8_t>& p) { page_set_next(p.data(), 0x0FFFFFF0u); }, 0x0FFFFFF0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.lines.clear();
    start_cache(128);
    in_task([&] {
      ASSERT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS, true), 0);
      std::vector<uint32_t> made = fill_new_pages(12, 9);
      for (uint32_t i = 0; i < made.size(); i += 3) free_page(made[i]);
      flush_all();
      checkpoint();
      clean_close();
    });
    const std::vector<uint8_t> header = raw_page(0);
    const uint32_t root = le32_get(header.data() + HDR_OFF_BITMAP_ROOTS) & DBF_INDEX_MASK;
    ASSERT_NE(root, 0u) << "no bitmap chain was saved";
    const std::vector<uint8_t> original = raw_page(root);
    std::vector<uint8_t> damaged = original;
    c.damage(damaged);
    put_raw_page(root, damaged);
    in_task([&] {
      int32_t opened = 0;
      EXPECT_EQ(fatal_code_of([&] { opened = open_db(HDR_EXT0_PAGE_BITMAPS, false); }), 0u);
      EXPECT_EQ(opened, int32_t(DBFILE_OPEN_FAILED));
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      ASSERT_EQ(console_.lines.size(), 1u);
      EXPECT_NE(console_.lines[0].find("bitmap"), std::string::npos) << console_.lines[0];
      const uint32_t named = c.named != 0 ? c.named : root;
      EXPECT_NE(console_.lines[0].find(std::to_string(named)), std::string::npos) << console_.lines[0];
      cache_->invalidate_database(DB, true);
      close_db();
    });
    put_raw_page(root, original);
    in_task([&] {
      ASSERT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS, false), 0);
      clean_close();
    });
    stop_cache();
  }
}

// A reader that refuses a damaged page marks the database damaged: the first mark names the
// file and the page on the console once, later marks change nothing, and the mark lasts
// until the database closes (a new open starts unmarked).
TEST_F(DamagedPagesTest, MarkingADatabaseDamagedNamesItOnce) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    std::vector<uint32_t> pages = fill_new_pages(3, 7);
    EXPECT_EQ(dbf_damaged_page(DB), 0u);
    console_.lines.clear();
    dbf_mark_damaged(DB, pages[1]);
    dbf_mark_damaged(DB, pages[2]);
    EXPECT_EQ(dbf_damaged_page(DB), pages[1]);
    ASSERT_EQ(console_.lines.size(), 1u);
    EXPECT_NE(console_.lines[0].find("damaged"), std::string::npos) << console_.lines[0];
    EXPECT_NE(console_.lines[0].find(file_->name), std::string::npos) << console_.lines[0];
    EXPECT_NE(console_.lines[0].find(std::to_string(pages[1])), std::string::npos) << console_.lines[0];
    EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
    flush_all();
    checkpoint();
    clean_close();
    ASSERT_EQ(open_db(0, false), 0);
    EXPECT_EQ(dbf_damaged_page(DB), 0u);
    clean_close();
  });
  stop_cache();
}

}  // namespace damaged_pages_test
