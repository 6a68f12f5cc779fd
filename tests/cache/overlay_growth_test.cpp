// A database opened through an overlay file gets new pages and grows: every new page, its
// free-list pages and its header's page count live in the overlay file, the original file
// keeps its bytes, and the database reads its pages back after a checkpoint and a reopen,
// or after a crash as of the checkpoint.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "store_db_fixture.h"
#include "cache/dbfile_result.h"
#include "cache/file_utility_service.h"
#include "cache/page_directory.h"
#include "cache/storage_provider.h"

namespace {

using namespace store_test;

class OverlayGrowthTest : public StoreDbTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    over_path_ = dir_.file("store.ovl");
  }

  // A main file holding `count` index pages as of a completed checkpoint, closed cleanly.
  std::vector<uint32_t> make_main_file(uint32_t ext0, uint32_t count) {
    std::vector<uint32_t> pages;
    start_cache(256);
    in_task([&] {
      ASSERT_EQ(open_db(ext0, true), 0);
      pages = fill_new_pages(count, 1);
      checkpoint();
      clean_close();
    });
    stop_cache();
    return pages;
  }

  // The overlay file as the file utilities lay it out: header (tag 0xE0000000, the main
  // file's name inline, the main file's free-chain word and checkpoint stamp), roots page,
  // file 0's directory whose entry 0 names the main header's copy (page 3), and with the
  // journal the journal's state page at index 6.
  void make_overlay_file(uint32_t ext0) {
    std::string main_bytes = read_whole_file(path_);
    const uint8_t* main_header = reinterpret_cast<const uint8_t*>(main_bytes.data());
    uint32_t count = (ext0 & HDR_EXT0_JOURNAL) ? 7 : 4;
    info_.ext_options[0] = ext0;
    std::vector<uint8_t> header(PAGE, 0);
    hdr_build(header.data(), &info_, 41, OVERLAY_HEADER_PAGE);
    le32_put(header.data() + HDR_OFF_PAGE_COUNT, count);
    if (hdr_feature_test(header.data(), HDR_FEATURE_SECOND_PAGE_COUNT)) hdr_set_second_page_count(header.data(), count);
    ASSERT_EQ(hdr_names_set_inline(header.data(), "store.db"), DBFILE_OK);
    hdr_set_file_word(header.data(), 0, hdr_file_word(main_header, 0));
    le32_put(header.data() + HDR_OFF_BITMAP_ROOTS, le32_get(main_header + HDR_OFF_BITMAP_ROOTS));
    le32_put(header.data() + HDR_OFF_CHECKPOINT_STAMP, le32_get(main_header + HDR_OFF_CHECKPOINT_STAMP));
    hdr_set_file_word(header.data(), DBF_FILE_OVERLAY, count);  // the free chain starts at the end
    std::vector<std::vector<uint8_t>> pages(count, std::vector<uint8_t>(PAGE, 0));
    pages[0] = header;
    dir_page_init(pages[1].data(), OVERLAY_ROOTS_PAGE, PAGE, 0, 1, false);
    le32_put(pages[1].data() + DIR_OFF_ENTRIES, OVERLAY_FIRST_DIRECTORY_PAGE);
    page_set_type_word(pages[1].data(), static_cast<uint16_t>(page_type_word(pages[1].data()) | DIR_FLAG_HOLDS_ENTRY));
    dir_page_init(pages[2].data(), OVERLAY_FIRST_DIRECTORY_PAGE, PAGE, 0, 1, false);
    le32_put(pages[2].data() + DIR_OFF_ENTRIES, OVERLAY_MAIN_HEADER_PAGE);
    page_set_type_word(pages[2].data(), static_cast<uint16_t>(page_type_word(pages[2].data()) | DIR_FLAG_HOLDS_ENTRY));
    std::memcpy(pages[3].data(), main_header, PAGE);
    for (uint32_t i = 4; i < count; ++i) {
      page_init_new(pages[i].data(), OVERLAY_HEADER_PAGE + i, false, PAGE - PAGE_HEADER_SIZE);
      page_set_type_word(pages[i].data(), PAGE_FLAG_NEW | PAGE_TYPE_SPECIAL);
    }
    if (ext0 & HDR_EXT0_JOURNAL) cjn_format_state_page(pages[6].data(), CJN_STATE_OVERLAY_PAGE);
    PageTransform plain{PAGE, nullptr, 0, false};
    std::string out(reinterpret_cast<char*>(header.data()), PAGE);
    for (uint32_t i = 1; i < count; ++i) {
      std::vector<uint8_t> disk(PAGE);
      page_transform_for_write(plain, pages[i].data(), disk.data(), i);
      out.append(reinterpret_cast<char*>(disk.data()), PAGE);
    }
    write_whole_file(over_path_, out);
  }

  int32_t open_overlay(uint32_t ext0) {
    info_.ext_options[0] = ext0;
    set_ = std::make_unique<DbFileSet>();
    dbf_set_init(set_.get(), DB, SHIFT, &info_);
    dbf_set_register(set_.get());
    int32_t rc = dbf_open_database_files(set_.get(), over_path_.c_str(), FILE_OPEN_READ_WRITE, nullptr);
    file_ = set_->files[0];
    return rc;
  }

  // Every page of `pages` as the database reads it.
  std::map<uint32_t, std::vector<uint8_t>> images_of(const std::vector<uint32_t>& pages) {
    std::map<uint32_t, std::vector<uint8_t>> out;
    for (uint32_t p : pages) out[p] = content(cached_page(p));
    return out;
  }
  // A page's content without the generation flag, which belongs to where it is stored.
  static std::vector<uint8_t> content(std::vector<uint8_t> p) {
    p[PAGE_OFF_TYPE] = static_cast<uint8_t>(p[PAGE_OFF_TYPE] & ~PAGE_FLAG_ALT);
    return p;
  }
  // New pages must be pages nobody holds: not among `held`, not twice among themselves,
  // inside the file, never its header page.
  static void expect_fresh(const std::vector<uint32_t>& fresh, const std::vector<uint32_t>& held, uint32_t count) {
    std::set<uint32_t> seen(held.begin(), held.end());
    for (uint32_t p : fresh) {
      EXPECT_TRUE(seen.insert(p).second) << "page " << p << " handed out twice";
      EXPECT_NE(p & DBF_INDEX_MASK, 0u);
      EXPECT_LT(p & DBF_INDEX_MASK, count);
      EXPECT_EQ(p >> 28, 0u);
    }
  }

  // A main file of 10 pages and an overlay file over it, with the cache started: answers
  // the pages made, and the original file's bytes through `original`.
  std::vector<uint32_t> make_files(uint32_t ext0, std::string* original) {
    std::vector<uint32_t> held = make_main_file(ext0, 10);
    *original = read_whole_file(path_);
    make_overlay_file(ext0);
    start_cache(256);
    return held;
  }

  // The database goes on after a crash: new pages are fresh, and the pages then held
  // survive a checkpoint and a clean reopen. A changed page shows the change went through.
  void expect_goes_on(uint32_t ext0, std::vector<uint32_t>& held, uint32_t count, uint32_t seed,
                      bool change_one) {
    std::vector<uint32_t> fresh = fill_new_pages(count, seed);
    expect_fresh(fresh, held, file_->page_count());
    held.insert(held.end(), fresh.begin(), fresh.end());
    if (change_one) change_page(held[1], 777);
    checkpoint();
    std::map<uint32_t, std::vector<uint8_t>> now = images_of(held);
    clean_close();
    ASSERT_EQ(open_overlay(ext0), 0);
    for (const auto& [p, image] : now) ASSERT_EQ(content(cached_page(p)), image) << p;
    clean_close();
  }

  // Page `index` of a file as stored (transform undone).
  static std::vector<uint8_t> disk_page_of(DatabaseFile* f, uint32_t index) { return cache_test::disk_page(f, index); }

  std::string over_path_;
};

// Options of the database: free-list pages or page bitmaps, with or without the journal.
INSTANTIATE_TEST_SUITE_P(Stores, OverlayGrowthTest,
                         ::testing::Values(0u, HDR_EXT0_PAGE_BITMAPS, HDR_EXT0_JOURNAL,
                                           HDR_EXT0_JOURNAL | HDR_EXT0_PAGE_BITMAPS));

TEST_P(OverlayGrowthTest, NewPagesLiveInTheOverlayAndSurviveACheckpointAndAReopen) {
  uint32_t ext0 = GetParam();
  std::string original;
  std::vector<uint32_t> held = make_files(ext0, &original);
  std::map<uint32_t, std::vector<uint8_t>> expected;
  uint32_t count_at_close = 0;
  in_task([&] {
    ASSERT_EQ(open_overlay(ext0), 0);
    ASSERT_TRUE(dbf_is_overlay_form(set_.get()));
    uint32_t count_at_open = file_->page_count();
    // Several growth steps of the overlaid file (a step is 66 pages of 4 KB).
    std::vector<uint32_t> fresh = fill_new_pages(300, 2);
    EXPECT_GE(file_->page_count(), count_at_open + 4 * 66);
    expect_fresh(fresh, held, file_->page_count());
    held.insert(held.end(), fresh.begin(), fresh.end());
    change_page(held[0], 71);
    change_page(held[150], 72);
    // Nothing reached the original, also while the cache wrote pages out.
    flush_all();
    EXPECT_EQ(read_whole_file(path_), original);
    checkpoint();
    // After the checkpoint the store goes on from the chain it recorded.
    fresh = fill_new_pages(90, 3);
    expect_fresh(fresh, held, file_->page_count());
    held.insert(held.end(), fresh.begin(), fresh.end());
    checkpoint();
    expected = images_of(held);
    count_at_close = file_->page_count();
    clean_close();
  });
  EXPECT_EQ(read_whole_file(path_), original);
  in_task([&] {
    ASSERT_EQ(open_overlay(ext0), 0);
    EXPECT_EQ(file_->page_count(), count_at_close);
    cache_->invalidate_database(DB, false);
    for (const auto& [p, image] : expected) ASSERT_EQ(content(cached_page(p)), image) << p;
    // The reopened store hands out none of the pages in use.
    std::vector<uint32_t> fresh = fill_new_pages(120, 4);
    expect_fresh(fresh, held, file_->page_count());
    checkpoint();
    clean_close();
  });
  stop_cache();
  EXPECT_EQ(read_whole_file(path_), original);
}

// The overlay file made by the provider's file utility (not by the fixture): the database
// opens through it, grows and changes pages there, and reads them back after a reopen while
// the original keeps its bytes; the utility never replaces an existing file; and after the
// original moves, recording its new name in the overlay lets the database open again.
TEST_P(OverlayGrowthTest, AnOverlayMadeByTheFileUtilityServesTheDatabase) {
  uint32_t ext0 = GetParam();
  std::vector<uint32_t> held = make_main_file(ext0, 10);
  const std::string original = read_whole_file(path_);
  // The main file's header keeps the database's options; the utility reads them there.
  uint32_t words[4];
  hdr_decode_ext_options(reinterpret_cast<const uint8_t*>(original.data()), words);
  EXPECT_EQ(words[0], ext0);
  dbu_install_file_utility_service();
  ProviderFileUtilityService* utility = prov_file_utility_service();
  ASSERT_NE(utility, nullptr);
  in_task([&] {
    EXPECT_EQ(utility->create_overlay(over_path_.c_str(), path_.c_str(), "", nullptr, "store.db", nullptr), DBFILE_OK);
  });
  const std::string made = read_whole_file(over_path_);
  EXPECT_EQ(made.size(), uint64_t{(ext0 & HDR_EXT0_JOURNAL) ? 7u : 4u} * PAGE);
  in_task([&] {
    // A second overlay over the first: refused, the first left as it was.
    EXPECT_EQ(utility->create_overlay(over_path_.c_str(), path_.c_str(), "", nullptr, "store.db", nullptr),
              DBFILE_UTILITY_TRANSFER_FAILED);
  });
  EXPECT_EQ(read_whole_file(over_path_), made);
  start_cache(256);
  std::map<uint32_t, std::vector<uint8_t>> expected;
  in_task([&] {
    ASSERT_EQ(open_overlay(ext0), 0);
    ASSERT_TRUE(dbf_is_overlay_form(set_.get()));
    for (const auto& [p, image] : images_of(held)) EXPECT_FALSE(image.empty()) << p;
    std::vector<uint32_t> fresh = fill_new_pages(150, 5);
    expect_fresh(fresh, held, file_->page_count());
    held.insert(held.end(), fresh.begin(), fresh.end());
    change_page(held[0], 81);
    checkpoint();
    expected = images_of(held);
    clean_close();
  });
  EXPECT_EQ(read_whole_file(path_), original);
  stop_cache();
  // The original moves: the overlay records its new name and the database opens again.
  const std::string moved = dir_.file("moved.db");
  ASSERT_EQ(std::rename(path_.c_str(), moved.c_str()), 0);
  in_task([&] {
    EXPECT_EQ(utility->set_file_name(over_path_.c_str(), moved.c_str(), "moved.db", nullptr), DBFILE_OK);
  });
  start_cache(256);
  in_task([&] {
    ASSERT_EQ(open_overlay(ext0), 0);
    for (const auto& [p, image] : expected) ASSERT_EQ(content(cached_page(p)), image) << p;
    clean_close();
  });
  stop_cache();
  EXPECT_EQ(read_whole_file(moved), original);
}

TEST_P(OverlayGrowthTest, ACrashAfterGrowthBringsBackTheCheckpointsPagesAndCount) {
  uint32_t ext0 = GetParam();
  std::string original;
  std::vector<uint32_t> held = make_files(ext0, &original);
  std::map<uint32_t, std::vector<uint8_t>> at_checkpoint;
  uint32_t count_at_checkpoint = 0;
  in_task([&] {
    ASSERT_EQ(open_overlay(ext0), 0);
    std::vector<uint32_t> fresh = fill_new_pages(100, 2);
    held.insert(held.end(), fresh.begin(), fresh.end());
    checkpoint();
    at_checkpoint = images_of(held);
    count_at_checkpoint = file_->page_count();
    test_file_track_unsynced(true);
    // Growth, changes of old and new pages, partly written and synced, then lost.
    fill_new_pages(200, 5);
    for (uint32_t i = 0; i < held.size(); i += 7) change_page(held[i], 900 + i);
    flush_all();
    set_->files[DBF_FILE_OVERLAY]->flush();
    fill_new_pages(40, 6);
    change_page(held[3], 999);
    flush_all();
    crash();
  });
  EXPECT_EQ(read_whole_file(path_), original);
  start_cache(256);
  if ((ext0 & HDR_EXT0_PAGE_BITMAPS) && !(ext0 & HDR_EXT0_JOURNAL)) {
    // Page bitmaps without the journal list no checkpoint copies: the overlay file cannot
    // be brought back, and it is not opened as if it had been.
    in_task([&] {
      EXPECT_EQ(open_overlay(ext0), DBFILE_OPEN_FAILED);
      close_db();
    });
    stop_cache();
    EXPECT_EQ(read_whole_file(path_), original);
    return;
  }
  in_task([&] {
    ASSERT_EQ(open_overlay(ext0), 0);
    EXPECT_EQ(file_->page_count(), count_at_checkpoint);
    for (const auto& [p, image] : at_checkpoint) ASSERT_EQ(content(cached_page(p)), image) << p;
    expect_goes_on(ext0, held, 150, 7, false);
  });
  stop_cache();
  EXPECT_EQ(read_whole_file(path_), original);
}

}  // namespace

namespace {

using namespace store_test;

// The checkpoint journal of a database opened through an overlay file: it lies behind the
// overlay file's pages, its state page is the overlay's page 6, and a crash brings every
// page back to its checkpoint image without writing the original.
class OverlayJournalTest : public OverlayGrowthTest {};

INSTANTIATE_TEST_SUITE_P(Journal, OverlayJournalTest,
                         ::testing::Values(HDR_EXT0_JOURNAL, HDR_EXT0_JOURNAL | HDR_EXT0_PAGE_BITMAPS));

TEST_P(OverlayJournalTest, LivesInTheOverlayFileAndRestoresTheCheckpointAfterACrash) {
  uint32_t ext0 = GetParam();
  std::vector<uint32_t> held = make_main_file(ext0, 30);
  const std::string original = read_whole_file(path_);
  make_overlay_file(ext0);
  std::map<uint32_t, std::vector<uint8_t>> at_checkpoint;
  uint32_t count_at_checkpoint = 0;
  start_cache(256);
  in_task([&] {
    ASSERT_EQ(open_overlay(ext0), 0);
    DatabaseFile* overlay = set_->files[DBF_FILE_OVERLAY];
    ASSERT_NE(set_->journal, nullptr);
    EXPECT_EQ(set_->journal->file, overlay);
    EXPECT_EQ(overlay->page_base + set_->journal->state_index, CJN_STATE_OVERLAY_PAGE);
    for (uint32_t i = 0; i < 10; ++i) change_page(held[i * 3], 10 + i);
    std::vector<uint32_t> fresh = fill_new_pages(100, 2);
    held.insert(held.end(), fresh.begin(), fresh.end());
    checkpoint();
    at_checkpoint = images_of(held);
    count_at_checkpoint = file_->page_count();
    test_file_track_unsynced(true);
    std::mt19937 rng(5);
    std::vector<uint32_t> order(held);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t i = 0; i < 40; ++i) change_page(order[i], 100 + i);
    uint32_t before[5];
    cjn_durable_state(set_->journal, before);
    ASSERT_NE(before[0], CJN_NONE);
    EXPECT_GE(before[0], 7u);
    // The overlay grows under the journal (every new page of the main file takes a page of
    // the overlay): the journal moves behind it, keeping its length.
    fill_new_pages(150, 3);
    uint32_t moved[5];
    cjn_durable_state(set_->journal, moved);
    EXPECT_GT(moved[0], before[0]);
    EXPECT_GE(moved[0], overlay->page_count());
    EXPECT_EQ(moved[1] - moved[0], before[1] - before[0]);
    flush_all();
    overlay->flush();
    // The state page on disk names the journal where it now lies.
    std::vector<uint8_t> state = disk_page_of(overlay, set_->journal->state_index);
    EXPECT_EQ(le32_get(state.data() + CJN_OFF_WORDS), moved[0]);
    EXPECT_EQ(le32_get(state.data() + CJN_OFF_WORDS + 4), moved[1]);
    // Pages changed twice, pages changed after the last write: all lost by the crash.
    for (uint32_t i = 20; i < 60; ++i) change_page(order[i], 300 + i);
    flush_all();
    for (uint32_t i = 50; i < 70; ++i) change_page(order[i], 500 + i);
    EXPECT_GT(set_->journal->images_logged.load(), 0u);
    crash();
  });
  EXPECT_EQ(read_whole_file(path_), original);
  start_cache(256);
  in_task([&] {
    ASSERT_EQ(open_overlay(ext0), 0);
    EXPECT_EQ(file_->page_count(), count_at_checkpoint);
    uint32_t differing = 0;
    for (const auto& [p, image] : at_checkpoint)
      if (content(cached_page(p)) != image) ++differing;
    EXPECT_EQ(differing, 0u);
    // The database works on from there.
    expect_goes_on(ext0, held, 80, 4, true);
  });
  stop_cache();
  EXPECT_EQ(read_whole_file(path_), original);
}

}  // namespace
