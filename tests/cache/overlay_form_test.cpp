// Page directories over real files, the overlay form of a database (opened through an
// overlay file: unchanged pages from the original, changed pages from the overlay, the
// original's bytes never touched), saved images read by a backup, compressed read-only
// files, and the page check on read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/task_trace.h"
#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "db_page_ops.h"
#include "store_db_fixture.h"
#include "cache/database_file.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache/page_cache.h"
#include "cache/page_directory.h"
#include "cache/page_header.h"
#include "cache/stored_page_image.h"
#include "platform/file_faults.h"
#include "runtime/console_services.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"

namespace overlay_form_test {

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint8_t DB = 3;
constexpr uint32_t E = (PAGE - 24) / 4;

using cache_test::in_task;

using cache_test::fatal_code_of;

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_test::init_test_info(&info_, PAGE, 0x5A5A0);
    cache_ = cache_test::start_test_cache(SHIFT, 128);
  }
  void TearDown() override {
    cache_test::stop_test_cache(&cache_);
    test_file_faults_reset();
    g_server_state.store(ERR_SUCCESS);
  }
  // Opens a database's files by the name of its header file (main or overlay).
  int32_t open_set(const std::string& name, uint32_t flags) {
    set_ = std::make_unique<DbFileSet>();
    dbf_set_init(set_.get(), DB, SHIFT, &info_);
    dbf_set_register(set_.get());
    return dbf_open_database_files(set_.get(), name.c_str(), flags, nullptr);
  }
  void close_set() {
    cache_->invalidate_database(DB, false);
    dbf_close_all(set_.get(), false);
    dbf_set_unregister(set_.get());
    set_.reset();
  }
  void exclusive(const std::function<void()>& body) { cache_test::in_exclusive(body); }
  void checkpoint() { exclusive([&] { dbf_checkpoint_files(set_.get()); }); }
  std::vector<uint32_t> fill_new_pages(uint32_t count, uint32_t seed) {
    return cache_test::fill_new_pages(cache_, DB, count, seed);
  }
  void change_page(uint32_t page, uint32_t seed) { cache_test::change_page(cache_, DB, page, seed); }
  std::vector<uint8_t> cached_page(uint32_t page) { return cache_test::cached_page(cache_, DB, page); }
  // Content of a page without the generation flag, which belongs to where it is stored.
  static std::vector<uint8_t> content(std::vector<uint8_t> p) {
    p[PAGE_OFF_TYPE] = static_cast<uint8_t>(p[PAGE_OFF_TYPE] & ~PAGE_FLAG_ALT);
    return p;
  }
  // A main file of `count` index pages, checkpointed and closed; answers their numbers.
  std::vector<uint32_t> make_main_file(const std::string& path, uint32_t count) {
    std::vector<uint32_t> pages;
    in_task([&] {
      ASSERT_EQ(open_set(path, FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE), 0);
      pages = fill_new_pages(count, 1);
      checkpoint();
      close_set();
    });
    return pages;
  }
  // Writes an overlay file for `main_path` as the file utilities make one: header (tag
  // 0xE0000000, the main file's name inline), roots page, file 0's directory whose entry 0
  // names the main header as the overlay sees it, and that header.
  void make_overlay_file(const std::string& path, const std::string& main_path, const std::string& main_name) {
    std::vector<uint8_t> header(PAGE, 0);
    hdr_build(header.data(), &info_, 41, OVERLAY_HEADER_PAGE);
    le32_put(header.data() + HDR_OFF_PAGE_COUNT, 4);
    if (hdr_feature_test(header.data(), HDR_FEATURE_SECOND_PAGE_COUNT)) hdr_set_second_page_count(header.data(), 4);
    ASSERT_EQ(hdr_names_set_inline(header.data(), main_name.c_str()), DBFILE_OK);
    hdr_set_file_word(header.data(), DBF_FILE_OVERLAY, 4);  // free chain starts at the end
    std::vector<uint8_t> roots(PAGE), dir(PAGE), main_header(PAGE);
    dir_page_init(roots.data(), OVERLAY_ROOTS_PAGE, PAGE, 0, 1, false);
    le32_put(roots.data() + DIR_OFF_ENTRIES, OVERLAY_FIRST_DIRECTORY_PAGE);
    page_set_type_word(roots.data(), static_cast<uint16_t>(page_type_word(roots.data()) | DIR_FLAG_HOLDS_ENTRY));
    dir_page_init(dir.data(), OVERLAY_FIRST_DIRECTORY_PAGE, PAGE, 0, 1, false);
    le32_put(dir.data() + DIR_OFF_ENTRIES, OVERLAY_MAIN_HEADER_PAGE);
    page_set_type_word(dir.data(), static_cast<uint16_t>(page_type_word(dir.data()) | DIR_FLAG_HOLDS_ENTRY));
    std::string main_bytes = read_whole_file(main_path);
    std::memcpy(main_header.data(), main_bytes.data(), PAGE);
    PageTransform t{PAGE, nullptr, 0, false};
    std::string out(reinterpret_cast<char*>(header.data()), PAGE);
    for (auto* p : {&roots, &dir, &main_header}) {
      std::vector<uint8_t> disk(PAGE);
      page_transform_for_write(t, p->data(), disk.data(), static_cast<uint32_t>(out.size() / PAGE));
      out.append(reinterpret_cast<char*>(disk.data()), PAGE);
    }
    write_whole_file(path, out);
  }

  // An overlay whose directory for the main file has two levels (a page beyond the root's
  // first E keys was changed): answers the overlay file's index of the root's second child.
  uint32_t overlay_with_two_levels(const std::string& main_path, const std::string& over_path,
                                   std::vector<uint32_t>* pages) {
    *pages = make_main_file(main_path, E + 12);
    make_overlay_file(over_path, main_path, "main.db");
    in_task([&] {
      ASSERT_EQ(open_set(over_path, FILE_OPEN_READ_WRITE), 0);
      change_page((*pages)[3], 1);
      change_page(pages->back(), 2);
      checkpoint();
      close_set();
    });
    const std::vector<uint8_t> root = store_test::read_file_page(over_path, 2);
    EXPECT_EQ(le32_get(root.data() + DIR_OFF_KEYS_PER_ENTRY), E);
    const uint32_t child = le32_get(root.data() + DIR_OFF_ENTRIES + 4);
    EXPECT_EQ(child & ~DBF_INDEX_MASK, OVERLAY_HEADER_PAGE);
    return child & DBF_INDEX_MASK;
  }

  ScratchDir dir_;
  DbFileInfo info_;
  std::unique_ptr<DbFileSet> set_;
  PageCache* cache_ = nullptr;
};

// ---- page directories ----

TEST_F(OverlayTest, DirectoriesMapKeysLikeAnOrderedMap) {
  std::string path = dir_.file("dir.db");
  in_task([&] {
    ASSERT_EQ(open_set(path, FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE), 0);
    uint32_t root = dbf_dir_create(DB, FIRST_TEMPORARY_PAGE);
    EXPECT_GE(root, FIRST_TEMPORARY_PAGE);
    EXPECT_EQ(set_->directory_pages.load(), 1);
    for (uint32_t key : {0u, 1u, E - 1, E, 123456u, 0xFFFFFFFFu}) EXPECT_EQ(dbf_dir_lookup(DB, root, key), 0u) << key;
    // Key 0 fits the root: no page beyond it.
    dbf_dir_set(DB, root, 0, 0xF0001234u);
    EXPECT_EQ(set_->directory_pages.load(), 1);
    // Key E needs a second level: the root's entries move to a child, keys per entry = E.
    dbf_dir_set(DB, root, E, 0xF0005678u);
    PageReadGuard r = cache_->fix_read(DB, root);
    EXPECT_EQ(le32_get(r.data() + DIR_OFF_KEYS_PER_ENTRY), E);
    uint32_t child0 = le32_get(r.data() + DIR_OFF_ENTRIES);
    uint32_t child1 = le32_get(r.data() + DIR_OFF_ENTRIES + 4);
    r.release();
    ASSERT_NE(child0, 0u);
    ASSERT_NE(child1, 0u);
    {
      PageReadGuard c0 = cache_->fix_read(DB, child0);
      EXPECT_EQ(page_type(c0.data()), PAGE_TYPE_DIRECTORY);
      EXPECT_EQ(le32_get(c0.data() + DIR_OFF_KEYS_PER_ENTRY), 1u);
      EXPECT_EQ(le32_get(c0.data() + DIR_OFF_ENTRIES), 0xF0001234u);
      PageReadGuard c1 = cache_->fix_read(DB, child1);
      EXPECT_EQ(le32_get(c1.data() + DIR_OFF_LOW_KEY), E);
    }
    EXPECT_EQ(set_->directory_pages.load(), 3);

    // Random keys against std::map, over the full 32-bit range.
    std::map<uint32_t, uint32_t> oracle{{0, 0xF0001234u}, {E, 0xF0005678u}};
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
      uint32_t key = i % 3 == 0 ? rng() : rng() % (E * 4);
      uint32_t value = 0xF0000000u | (rng() & 0x0FFFFFFF) | 1;
      dbf_dir_set(DB, root, key, value);
      oracle[key] = value;
    }
    for (const auto& [key, value] : oracle) ASSERT_EQ(dbf_dir_lookup(DB, root, key), value) << key;
    for (int i = 0; i < 2000; ++i) {
      uint32_t key = rng();
      auto it = oracle.find(key);
      ASSERT_EQ(dbf_dir_lookup(DB, root, key), it == oracle.end() ? 0u : it->second) << key;
    }
    std::vector<std::pair<uint32_t, uint32_t>> walked;
    dbf_dir_for_each(DB, root, [](void* c, uint32_t k, uint32_t p) {
      static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(c)->emplace_back(k, p);
    }, &walked);
    using Entries = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(walked, Entries(oracle.begin(), oracle.end()));
    dbf_dir_free(DB, root, false);
    EXPECT_EQ(set_->directory_pages.load(), 0);
    close_set();
  });
}

TEST_F(OverlayTest, DirectoryErrorsAreInternalChecks) {
  std::string path = dir_.file("direrr.db");
  in_task([&] {
    ASSERT_EQ(open_set(path, FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE), 0);
    EXPECT_EQ(fatal_code_of([&] { dbf_dir_lookup(DB, 0, 5); }), CHECK_DIR_NO_ROOT);
    // A work page where a directory page is expected.
    PageWriteGuard w = dbf_new_page(DB, FIRST_TEMPORARY_PAGE);
    uint32_t work = w.page();
    page_set_type_word(w.data(), PAGE_TYPE_WORK);
    w.release();
    EXPECT_EQ(fatal_code_of([&] { dbf_dir_lookup(DB, work, 5); }), CHECK_DIR_NOT_DIRECTORY);
    // A target that is not a hash bucket page.
    uint32_t root = dbf_dir_create(DB, FIRST_TEMPORARY_PAGE);
    dbf_dir_set(DB, root, 9, work);
    EXPECT_EQ(fatal_code_of([&] { (void)dbf_dir_fix_target(DB, root, 9); }), CHECK_DIR_NOT_BUCKET);
    EXPECT_EQ(fatal_code_of([&] { (void)dbf_dir_fix_target_for_update(DB, root, 9); }), CHECK_DIR_NOT_BUCKET);
    EXPECT_FALSE(dbf_dir_fix_target(DB, root, 10));
    g_server_state.store(ERR_SUCCESS);
    close_set();
  });
}

// ---- the overlay form ----

TEST_F(OverlayTest, ChangedPagesLiveInTheOverlayAndTheOriginalStaysAsItWas) {
  std::string main_path = dir_.file("main.db");
  std::string over_path = dir_.file("over.db");
  std::vector<uint32_t> pages = make_main_file(main_path, 40);
  std::string original = read_whole_file(main_path);
  make_overlay_file(over_path, main_path, "main.db");
  std::map<uint32_t, std::vector<uint8_t>> expected;
  std::vector<uint32_t> changed = {pages[0], pages[5], pages[17], pages[39]};
  std::map<uint32_t, uint32_t> first_home;
  in_task([&] {
    ASSERT_EQ(open_set(over_path, FILE_OPEN_READ_WRITE), 0);
    EXPECT_TRUE(dbf_is_overlay_form(set_.get()));
    DatabaseFile* main = set_->files[0];
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->overlay_root, OVERLAY_FIRST_DIRECTORY_PAGE);
    EXPECT_EQ(main->page_count(), 67u);
    for (uint32_t p : pages) expected[p] = content(cached_page(p));
    for (uint32_t i = 0; i < changed.size(); ++i) {
      change_page(changed[i], 100 + i);
      expected[changed[i]] = content(cached_page(changed[i]));
      first_home[changed[i]] = dbf_dir_lookup(DB, main->overlay_root, changed[i]);
      EXPECT_GE(first_home[changed[i]], 0xE0000004u);
    }
    checkpoint();
    // A second change after the checkpoint moves the page again; the first home stays as
    // the checkpoint's image.
    change_page(changed[1], 555);
    expected[changed[1]] = content(cached_page(changed[1]));
    uint32_t second_home = dbf_dir_lookup(DB, main->overlay_root, changed[1]);
    EXPECT_NE(second_home, first_home[changed[1]]);
    checkpoint();
    // Read back from the files: unchanged pages from the original, changed ones from the
    // overlay.
    cache_->invalidate_database(DB, false);
    for (uint32_t p : pages) ASSERT_EQ(content(cached_page(p)), expected[p]) << p;
    close_set();
  });
  EXPECT_EQ(read_whole_file(main_path), original);
  // Reopened through the overlay: the changes are there.
  in_task([&] {
    ASSERT_EQ(open_set(over_path, FILE_OPEN_READ_WRITE), 0);
    for (uint32_t p : pages) ASSERT_EQ(content(cached_page(p)), expected[p]) << p;
    close_set();
  });
  EXPECT_EQ(read_whole_file(main_path), original);
  // Opened as itself, the main file still holds the pages as they were.
  in_task([&] {
    ASSERT_EQ(open_set(main_path, FILE_OPEN_READ_ONLY), 0);
    EXPECT_FALSE(dbf_is_overlay_form(set_.get()));
    std::vector<uint8_t> p = cached_page(changed[0]);
    EXPECT_EQ(le32_get(p.data() + 100), changed[0] * 2654435761u + 100 + 1);
    close_set();
  });
}

TEST_F(OverlayTest, ACrashBringsTheOverlayBackToItsCheckpoint) {
  std::string main_path = dir_.file("main.db");
  std::string over_path = dir_.file("over.db");
  std::vector<uint32_t> pages = make_main_file(main_path, 20);
  std::string original = read_whole_file(main_path);
  make_overlay_file(over_path, main_path, "main.db");
  std::map<uint32_t, std::vector<uint8_t>> at_checkpoint;
  in_task([&] {
    ASSERT_EQ(open_set(over_path, FILE_OPEN_READ_WRITE), 0);
    change_page(pages[3], 1);
    change_page(pages[4], 2);
    checkpoint();
    for (uint32_t p : pages) at_checkpoint[p] = content(cached_page(p));
    test_file_track_unsynced(true);
    change_page(pages[3], 3);   // moved again
    change_page(pages[10], 4);  // moved for the first time
    exclusive([&] { cache_->flush_database(DB); });
    set_->files[DBF_FILE_OVERLAY]->flush();
    change_page(pages[4], 5);
    exclusive([&] { cache_->flush_database(DB); });
    // The crash: cached changes and unsynced writes are lost.
    cache_->invalidate_database(DB, true);
    dbf_close_all(set_.get(), false);
    dbf_set_unregister(set_.get());
    set_.reset();
    test_file_drop_unsynced();
    test_file_track_unsynced(false);
  });
  EXPECT_EQ(read_whole_file(main_path), original);
  in_task([&] {
    ASSERT_EQ(open_set(over_path, FILE_OPEN_READ_WRITE), 0);
    for (uint32_t p : pages) ASSERT_EQ(content(cached_page(p)), at_checkpoint[p]) << p;
    close_set();
  });
}

// ---- damaged directory pages ----

class LinesConsole final : public ConsoleServices {
 public:
  void write(const char* text, int) override { lines.emplace_back(text); }
  void write_line(const char* text) override { lines.emplace_back(text); }
  void print_line_and_blank(const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// Damaged directory pages of the overlay file (a table of cases on the roots page, the
// root and a child): the open refuses the database with one console line naming the overlay
// file's page, and the server goes on (before: internal checks 200401/200403 stopped it, or
// a leaf naming a main-file page was read from a page far beyond the overlay's end). With
// the page put back the database opens.
TEST_F(OverlayTest, ADamagedOverlayDirectoryRefusesTheOpen) {
  const std::string main_path = dir_.file("main.db");
  const std::string over_path = dir_.file("over.db");
  std::vector<uint32_t> pages;
  const uint32_t child = overlay_with_two_levels(main_path, over_path, &pages);
  ASSERT_GT(child, 6u);
  std::vector<uint8_t> moved;
  in_task([&] {
    ASSERT_EQ(open_set(over_path, FILE_OPEN_READ_WRITE), 0);
    moved = content(cached_page(pages.back()));
    close_set();
  });
  struct Case {
    const char* what;
    uint32_t index;  // the overlay page damaged (0: the root's second child)
    void (*damage)(std::vector<uint8_t>& page);
    uint32_t named;  // the overlay page the console names (0: the damaged one)
  };
  const Case cases[] = {
      {"roots page turned into a row page", 1, [](std::vector<uint8_t>& p) { page_set_type_word(p.data(), PAGE_TYPE_ROW); }, 0},
      {"roots page with two levels", 1, [](std::vector<uint8_t>& p) { le32_put(p.data() + DIR_OFF_KEYS_PER_ENTRY, E); }, 0},
      {"root keys per entry not a power of E", 2, [](std::vector<uint8_t>& p) { le32_put(p.data() + DIR_OFF_KEYS_PER_ENTRY, 7); }, 0},
      {"root span past its entries", 2, [](std::vector<uint8_t>& p) { le32_put(p.data() + DIR_OFF_SPAN, 0xFFFFFFFFu); }, 0},
      {"root low key", 2, [](std::vector<uint8_t>& p) { le32_put(p.data() + DIR_OFF_LOW_KEY, 5); }, 0},
      {"a child link past the overlay's end", 2,
       [](std::vector<uint8_t>& p) { le32_put(p.data() + DIR_OFF_ENTRIES + 4, OVERLAY_HEADER_PAGE | 0x00FFFFF0u); }, 0x00FFFFF0u},
      {"a child link to the roots page", 2,
       [](std::vector<uint8_t>& p) { le32_put(p.data() + DIR_OFF_ENTRIES + 4, OVERLAY_ROOTS_PAGE); }, 1},
      {"child low key", 0, [](std::vector<uint8_t>& p) { le32_put(p.data() + DIR_OFF_LOW_KEY, 3); }, 0},
      {"child keys per entry", 0, [](std::vector<uint8_t>& p) { le32_put(p.data() + DIR_OFF_KEYS_PER_ENTRY, E); }, 0},
      {"child holding another page's image", 0, [](std::vector<uint8_t>& p) { page_set_number(p.data(), OVERLAY_FIRST_DIRECTORY_PAGE); }, 0},
      {"leaf naming a page of the main file", 0,
       [](std::vector<uint8_t>& p) {
         for (uint32_t i = 0; i < E; ++i)
           if (le32_get(p.data() + DIR_OFF_ENTRIES + 4 * i) != 0) le32_put(p.data() + DIR_OFF_ENTRIES + 4 * i, 5);
       }, 0},
      {"leaf naming the overlay's header", 0,
       [](std::vector<uint8_t>& p) {
         for (uint32_t i = 0; i < E; ++i)
           if (le32_get(p.data() + DIR_OFF_ENTRIES + 4 * i) != 0) le32_put(p.data() + DIR_OFF_ENTRIES + 4 * i, OVERLAY_HEADER_PAGE);
       }, 0},
  };
  LinesConsole console;
  console_set_services(&console);
  ::chmod(over_path.c_str(), 0600);
  for (const Case& c : cases) {
    TASK_TRACE(c.what);
    console.lines.clear();
    const uint32_t index = c.index != 0 ? c.index : child;
    const std::vector<uint8_t> original = store_test::read_file_page(over_path, index);
    std::vector<uint8_t> damaged = original;
    c.damage(damaged);
    store_test::write_file_page(over_path, index, damaged);
    in_task([&] {
      int32_t opened = 0;
      EXPECT_EQ(fatal_code_of([&] { opened = open_set(over_path, FILE_OPEN_READ_WRITE); }), 0u);
      EXPECT_EQ(opened, int32_t(DBFILE_OPEN_FAILED));
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      ASSERT_EQ(console.lines.size(), 1u);
      EXPECT_NE(console.lines[0].find("directory"), std::string::npos) << console.lines[0];
      const uint32_t named = c.named != 0 ? c.named : index;
      EXPECT_NE(console.lines[0].find("page " + std::to_string(named)), std::string::npos) << console.lines[0];
      close_set();
    });
    ::chmod(over_path.c_str(), 0600);
    store_test::write_file_page(over_path, index, original);
  }
  in_task([&] {
    ASSERT_EQ(open_set(over_path, FILE_OPEN_READ_WRITE), 0);
    EXPECT_EQ(content(cached_page(pages.back())), moved);
    close_set();
  });
  console_set_services(nullptr);
  g_server_state.store(ERR_SUCCESS);
}

// A directory page damaged on disk while the database is open (read again after the cache
// let it go): a read of a page found through it is refused like a damaged page (a fix for a
// link answers empty, the database is marked damaged once, naming the directory page), the
// server goes on, and pages found through sound directory pages still read (before: check
// 200403 stopped the server).
TEST_F(OverlayTest, ADirectoryPageDamagedWhileOpenRefusesTheReadsThroughIt) {
  const std::string main_path = dir_.file("main.db");
  const std::string over_path = dir_.file("over.db");
  std::vector<uint32_t> pages;
  const uint32_t child = overlay_with_two_levels(main_path, over_path, &pages);
  LinesConsole console;
  console_set_services(&console);
  in_task([&] {
    ASSERT_EQ(open_set(over_path, FILE_OPEN_READ_WRITE), 0);
    const std::vector<uint8_t> near = cached_page(pages[3]);
    // The cache lets every page go; the child's bytes on disk become damaged.
    cache_->invalidate_database(DB, false);
    std::vector<uint8_t> damaged = store_test::read_file_page(over_path, child);
    le32_put(damaged.data() + DIR_OFF_KEYS_PER_ENTRY, 0);
    ::chmod(over_path.c_str(), 0600);
    store_test::write_file_page(over_path, child, damaged);
    console.lines.clear();
    EXPECT_EQ(fatal_code_of([&] { EXPECT_FALSE(cache_->fix_read_linked(DB, pages.back())); }), 0u);
    EXPECT_EQ(fatal_code_of([&] { EXPECT_FALSE(cache_->fix_read_linked(DB, pages.back())); }), 0u);
    EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(dbf_damaged_page(DB), OVERLAY_HEADER_PAGE | child);
    ASSERT_EQ(console.lines.size(), 1u);
    EXPECT_NE(console.lines[0].find("page " + std::to_string(child)), std::string::npos) << console.lines[0];
    // The other half of the directory is sound.
    EXPECT_EQ(content(cached_page(pages[3])), content(near));
    cache_->invalidate_database(DB, true);
    dbf_close_all(set_.get(), false);
    dbf_set_unregister(set_.get());
    set_.reset();
  });
  console_set_services(nullptr);
  g_server_state.store(ERR_SUCCESS);
}

// ---- saved images and the backup's read ----

TEST_F(OverlayTest, ABackupReadsThePagesAsTheyWereWhenItStarted) {
  std::string path = dir_.file("backup.db");
  in_task([&] {
    ASSERT_EQ(open_set(path, FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE), 0);
    std::vector<uint32_t> pages = fill_new_pages(30, 1);
    checkpoint();
    change_page(pages[2], 77);  // changed before the start, not yet written
    std::map<uint32_t, std::vector<uint8_t>> at_start;
    for (uint32_t p : pages) at_start[p] = cached_page(p);
    std::vector<uint8_t> header_at_start(PAGE);
    set_->files[0]->read_page(0, header_at_start.data());
    exclusive([&] { dbf_saved_images_start(set_.get()); });
    uint32_t count_at_start = set_->files[0]->page_count();
    // Changes after the start: pages changed, written, a checkpoint rewrites the header,
    // new pages grow the file.
    change_page(pages[2], 78);
    change_page(pages[5], 79);
    change_page(pages[5], 80);
    checkpoint();
    change_page(pages[9], 81);
    fill_new_pages(80, 2);
    checkpoint();
    std::vector<uint8_t> got(PAGE);
    for (uint32_t p : pages) {
      ASSERT_EQ(dbf_backup_read_page(set_.get(), 0, p, got.data()), 0);
      EXPECT_EQ(got, at_start[p]) << p;
    }
    ASSERT_EQ(dbf_backup_read_page(set_.get(), 0, 0, got.data()), 0);
    EXPECT_EQ(got, header_at_start);
    EXPECT_EQ(dbf_backup_read_page(set_.get(), 0, count_at_start, got.data()), 3);
    EXPECT_EQ(dbf_backup_read_page(set_.get(), 7, 1, got.data()), 1);
    int32_t before = set_->directory_pages.load();
    exclusive([&] { dbf_saved_images_end(set_.get()); });
    EXPECT_LT(set_->directory_pages.load(), before);
    // Without saved images the backup reads the pages as they are now.
    ASSERT_EQ(dbf_backup_read_page(set_.get(), 0, pages[5], got.data()), 0);
    EXPECT_EQ(got, cached_page(pages[5]));
    close_set();
  });
}

// ---- reads ----

TEST_F(OverlayTest, APageWithWrongCountsIsRejectedOnRead) {
  std::string path = dir_.file("counts.db");
  uint32_t page = 0;
  in_task([&] {
    ASSERT_EQ(open_set(path, FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE), 0);
    page = fill_new_pages(1, 1)[0];
    checkpoint();
    close_set();
  });
  // On disk a row page whose count does not fit its area (as a torn or damaged page would).
  struct Case {
    uint16_t type;
    uint16_t area;
    uint16_t count;
    uint32_t check;
  } cases[] = {
      {PAGE_TYPE_ROW, 100, 51, CHECK_PAGE_ROW_COUNTS},
      {PAGE_TYPE_ROW, PAGE - 19, 0, CHECK_PAGE_ROW_COUNTS},
      {PAGE_TYPE_FREE_LIST, 400, 101, CHECK_PAGE_FREE_LIST_COUNTS},
      {PAGE_TYPE_ROW, 100, 50, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p(PAGE, 0);
    page_header_encode(p.data(), PageHeader{page, c.type, c.count, c.area, 0, 0, 0});
    std::swap_ranges(p.begin(), p.begin() + 6, p.end() - 6);  // the on-disk exchange
    std::string bytes = read_whole_file(path);
    ::chmod(path.c_str(), 0600);
    bytes.replace(static_cast<size_t>(page) * PAGE, PAGE, reinterpret_cast<char*>(p.data()), PAGE);
    write_whole_file(path, bytes);
    in_task([&] {
      ASSERT_EQ(open_set(path, FILE_OPEN_READ_WRITE), 0);
      EXPECT_EQ(fatal_code_of([&] { (void)cache_->fix_read(DB, page); }), c.check) << c.count;
      // A failed read leaves its frame behind (the server stops): a fresh cache follows.
      if (c.check == 0) cache_->invalidate_database(DB, true);
      dbf_close_all(set_.get(), false);
      dbf_set_unregister(set_.get());
      set_.reset();
      g_server_state.store(ERR_SUCCESS);
    });
    cache_test::stop_test_cache(&cache_);
    cache_ = cache_test::start_test_cache(SHIFT, 128);
  }
}

TEST_F(OverlayTest, ACompressedFileReadsItsPagesFromTheOffsetTable) {
  std::string path = dir_.file("packed.db");
  // Page 1 stored whole, page 2 empty (length 0), page 3 a literal-run stream of its compact
  // form, page 4 whole again.
  std::vector<uint8_t> header(PAGE, 0);
  hdr_build(header.data(), &info_, 41, 0);
  le32_put(header.data() + HDR_OFF_PAGE_COUNT, 5);
  if (hdr_feature_test(header.data(), HDR_FEATURE_SECOND_PAGE_COUNT)) hdr_feature_clear(header.data(), HDR_FEATURE_SECOND_PAGE_COUNT);
  le16_put(header.data() + HDR_OFF_VERSION, static_cast<uint16_t>(le16_get(header.data() + HDR_OFF_VERSION) | 0x8000));
  std::vector<std::vector<uint8_t>> plain(5, std::vector<uint8_t>(PAGE));
  std::mt19937 rng(3);
  for (uint32_t i : {1u, 3u, 4u}) {
    for (auto& b : plain[i]) b = static_cast<uint8_t>(rng());
    page_header_encode(plain[i].data(), PageHeader{i, PAGE_TYPE_ROW, 8, 2000, 0, 0, 0});
  }
  // Page 3 reads back with its free gap zeroed.
  std::fill(plain[3].begin() + 20 + 16, plain[3].begin() + 20 + 2000, 0);
  std::vector<uint8_t> compact = plain[3];
  uint32_t clen = page_compact(PAGE, compact.data());
  std::vector<uint8_t> stream = {0x00};
  uint8_t r = PAGE_IMAGE_LITERAL_SEED;
  for (uint32_t k = 0; k < clen; ++k) {
    stream.push_back(static_cast<uint8_t>(compact[k] ^ r));
    r = static_cast<uint8_t>(r + compact[k]);
  }
  std::vector<std::vector<uint8_t>> images = {{}, plain[1], {}, stream, plain[4]};
  std::string file(reinterpret_cast<char*>(header.data()), PAGE);
  uint32_t position = PAGE + 4 * 5;
  std::string table, data;
  for (uint32_t i = 1; i <= 4; ++i) {
    char w[4];
    le32_put(reinterpret_cast<uint8_t*>(w), position);
    table.append(w, 4);
    data.append(reinterpret_cast<const char*>(images[i].data()), images[i].size());
    position += static_cast<uint32_t>(images[i].size());
  }
  char w[4];
  le32_put(reinterpret_cast<uint8_t*>(w), position);
  table.append(w, 4);
  file += table + data;
  file.append((512 - file.size() % 512) % 512, '\0');
  write_whole_file(path, file);
  in_task([&] {
    // Read-write is refused; read-only reads every page.
    EXPECT_EQ(open_set(path, FILE_OPEN_READ_WRITE), DBFILE_COMPRESSED);
    dbf_close_all(set_.get(), false);
    dbf_set_unregister(set_.get());
    ASSERT_EQ(open_set(path, FILE_OPEN_READ_ONLY), 0);
    EXPECT_TRUE(set_->files[0]->flags.load() & DBF_FLAG_COMPRESSED_RO);
    EXPECT_EQ(cached_page(1), plain[1]);
    std::vector<uint8_t> empty = cached_page(2);
    EXPECT_EQ(page_type(empty.data()), PAGE_TYPE_ROW);
    EXPECT_EQ(page_count(empty.data()), 0);
    EXPECT_EQ(page_number(empty.data()), 2u);
    EXPECT_EQ(cached_page(3), plain[3]);
    EXPECT_EQ(cached_page(4), plain[4]);
    close_set();
  });
}

}  // namespace

}  // namespace overlay_form_test
