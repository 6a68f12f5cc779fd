// The checkpoint journal: pages changed since the checkpoint come back byte for byte after a
// crash that dropped every unsynced write; an image is durable before its page is
// overwritten; a failed sync stops the server; a checkpoint makes every image obsolete;
// growth moves the journal out of the way; the state page's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>

#include "store_db_fixture.h"
#include "cache/page_io_request.h"
#include "common/scale_test_support.h"

using namespace store_test;

namespace {

class JournalTest : public StoreDbTest {
 protected:
  std::vector<uint64_t> take_write_log() {
    std::lock_guard<std::mutex> g(g_test_write_log_mutex);
    g_test_write_log_on = false;
    std::vector<uint64_t> log = g_test_write_log;
    g_test_write_log.clear();
    return log;
  }
  void start_write_log() {
    std::lock_guard<std::mutex> g(g_test_write_log_mutex);
    g_test_write_log.clear();
    g_test_write_log_on = true;
  }
};

TEST_F(JournalTest, StatePageLayoutAndTheJournalCreatedAtTheFirstChange) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, true), 0);
    ASSERT_NE(set_->journal, nullptr);
    uint32_t words[5];
    cjn_durable_state(set_->journal, words);
    EXPECT_EQ(words[0], CJN_NONE);  // no journal yet
    std::vector<uint32_t> pages = fill_new_pages(40, 1);
    checkpoint();
    uint32_t count = file_->page_count();
    change_page(pages[3], 5);
    cjn_durable_state(set_->journal, words);
    // One bitmap page at the start, right behind the database's pages.
    EXPECT_EQ(words[0], count);
    EXPECT_EQ(words[2], count);
    EXPECT_EQ(words[3], count + 1);
    EXPECT_EQ(words[4], count);
    EXPECT_EQ(words[1], count + 2);  // the bitmap page and one image
    flush_all();
    // The state page on disk: magic, the five words twice, page type 7, its own number.
    std::vector<uint8_t> state = disk_page(CJN_STATE_INDEX);
    EXPECT_EQ(page_number(state.data()), 4u);
    EXPECT_EQ(page_type(state.data()), PAGE_TYPE_SPECIAL);
    EXPECT_EQ(le32_get(state.data() + 20), 0xC4ECB017u);
    uint32_t want[5] = {count, count + 2, count, count + 1, count};
    for (uint32_t k = 0; k < 5; ++k) {
      EXPECT_EQ(le32_get(state.data() + 24 + 4 * k), want[k]) << k;
      EXPECT_EQ(le32_get(state.data() + 44 + 4 * k), want[k]) << k;
    }
    // The bitmap page: type 7 with 0x800, B / 8 bytes of bits, its first slot, no next.
    std::vector<uint8_t> bitmap = disk_page(count);
    EXPECT_EQ(page_number(bitmap.data()), count);
    EXPECT_EQ(page_type_word(bitmap.data()), 0x0807u);
    EXPECT_EQ(page_count(bitmap.data()), (PAGE - 20) * 8 / 8);
    EXPECT_EQ(le32_get(bitmap.data() + 10), count);
    EXPECT_EQ(page_next(bitmap.data()), 0u);
    // The image: the page as it was at the checkpoint, flagged current (slot bit clear).
    std::vector<uint8_t> image = disk_page(count + 1);
    EXPECT_EQ(page_number(image.data()), pages[3]);
    EXPECT_TRUE(page_type_word(image.data()) & CJN_IMAGE_BIT);
    clean_close();
  });
  stop_cache();
}

TEST_F(JournalTest, CheckpointStateIsRestoredByteForByteAfterACrash) {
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
    uint32_t logged = 0;
    in_task([&] {
      ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, true), 0);
      pages = fill_new_pages(PAGES, 7);
      checkpoint();
      for (uint32_t p : pages) images.push_back(cached_page(p));
      test_file_track_unsynced(true);
      std::mt19937 rng(42);
      std::vector<uint32_t> order(pages);
      std::shuffle(order.begin(), order.end(), rng);
      for (uint32_t i = 0; i < CHANGED; ++i) change_page(order[i], i);
      uint32_t before[5];
      cjn_durable_state(set_->journal, before);
      // Growth behind the journal moves it; every change reaches the disk durably...
      fill_new_pages(600, 9);
      uint32_t moved[5];
      cjn_durable_state(set_->journal, moved);
      EXPECT_GT(moved[0], before[0]);
      EXPECT_GE(moved[0], file_->page_count());
      EXPECT_EQ(moved[1] - moved[0], before[1] - before[0]);
      flush_all();
      file_->flush();
      // ...then more changes (twice-changed pages among them) that the crash loses.
      for (uint32_t i = CHANGED / 2; i < CHANGED + 200; ++i) change_page(order[i], i + 7);
      flush_all();
      for (uint32_t i = CHANGED; i < CHANGED + 50; ++i) change_page(order[i], i + 9);
      logged = set_->journal->images_logged.load();
    });
    // Every page changed since the checkpoint was journaled exactly once.
    EXPECT_EQ(logged, CHANGED + 200);
    in_task([&] { crash(); });
    start_cache(512);
    in_task([&] {
      ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, false), 0);
      uint32_t differing = 0;
      for (size_t i = 0; i < pages.size(); ++i)
        if (cached_page(pages[i]) != images[i]) ++differing;
      EXPECT_EQ(differing, 0u);
      // The database works on: changes, a checkpoint, a clean close.
      change_page(pages[0], 1);
      fill_new_pages(10, 11);
      checkpoint();
      clean_close();
    });
    // After a completed checkpoint a restart restores nothing.
    in_task([&] {
      ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, false), 0);
      EXPECT_NE(cached_page(pages[0]), images[0]);
      EXPECT_EQ(cjn_restore(set_->journal, 0, 12, false), 0u);
      clean_close();
    });
    stop_cache();
  }
  cache_test::set_crash_seed(0);
}

TEST_F(JournalTest, TheImageIsDurableBeforeTheOriginalIsOverwritten) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, true), 0);
    std::vector<uint32_t> pages = fill_new_pages(5, 1);
    checkpoint();
    change_page(pages[0], 1);  // creates the journal
    flush_all();
    test_file_track_unsynced(true);
    start_write_log();
    uint32_t x = pages[2];
    PageWriteGuard f = cache_->fix_update(DB, x);  // the hook journals the page (buffered)
    le32_put(f.data() + 100, 0xDEADBEEF);
    cache_->unfix_and_write_keep(f.detach());  // the original's write waits for the image
    cache_io_wait_all();  // the write completes on a page I/O thread
    std::vector<uint64_t> log = take_write_log();
    uint32_t words[5];
    cjn_durable_state(set_->journal, words);
    uint64_t image_at = static_cast<uint64_t>(words[1] - 1) * PAGE;
    auto image = std::find(log.begin(), log.end(), image_at);
    auto original = std::find(log.begin(), log.end(), static_cast<uint64_t>(x) * PAGE);
    ASSERT_NE(image, log.end());
    ASSERT_NE(original, log.end());
    EXPECT_LT(image - log.begin(), original - log.begin());
    // Only the original's write is not yet synced: the image (and the state) were.
    EXPECT_EQ(test_file_drop_unsynced(), 1u);
    test_file_track_unsynced(false);
    cache_->invalidate_database(DB, true);
    close_db();
  });
  stop_cache();
}

TEST_F(JournalTest, AFailedSyncOfTheJournalStopsTheServerBeforeThePageIsWritten) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, true), 0);
    std::vector<uint32_t> pages = fill_new_pages(5, 1);
    checkpoint();
    std::vector<uint8_t> before = disk_page(pages[1]);
    PageWriteGuard f = cache_->fix_update(DB, pages[1]);
    le32_put(f.data() + 200, 0x12345678);
    test_file_fail_op(FileFaultOp::SYNC, EIO, 0);
    EXPECT_EQ(fatal_code_of([&] { cache_->unfix_and_write_keep(f.detach()); }), static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
    EXPECT_EQ(g_server_state.load(), static_cast<uint32_t>(ERR_FATAL_FILE_SYNC));
    EXPECT_EQ(test_file_faults_fired(), 1u);
    // The page on disk is still its checkpoint image.
    EXPECT_EQ(disk_page(pages[1]), before);
    // The stopped server writes nothing more; its files are closed as after a crash.
    cache_->invalidate_database(DB, true);
    close_db();
    g_server_state.store(ERR_SUCCESS);
  });
  stop_cache();
}

TEST_F(JournalTest, ImagesOfACheckpointWhoseHeaderWasWrittenAreNotPutBack) {
  // A crash after the header named the new checkpoint but before the journal obsoleted its
  // images: the pages are the checkpoint's already, and stay so.
  start_cache(64);
  std::vector<uint32_t> pages;
  std::vector<uint8_t> after;
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, true), 0);
    pages = fill_new_pages(5, 1);
    checkpoint();
    change_page(pages[0], 77);
    flush_all();
    after = cached_page(pages[0]);
    // The checkpoint's header write happens; the journal's completion never does.
    CheckpointJournal* j = set_->journal;
    set_->journal = nullptr;
    checkpoint();
    set_->journal = j;
  });
  in_task([&] { crash(); });
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, false), 0);
    EXPECT_EQ(cached_page(pages[0]), after);
    clean_close();
  });
  stop_cache();
}

TEST_F(JournalTest, WithPageBitmapsACrashLeavesTheFreeSetOfTheCheckpointAndTheNewPagesFree) {
  const uint32_t ext0 = HDR_EXT0_PAGE_BITMAPS | HDR_EXT0_JOURNAL;
  start_cache(256);
  std::vector<uint32_t> pages;
  std::vector<std::vector<uint8_t>> images;
  std::vector<uint32_t> free_at_checkpoint;
  uint32_t count_at_checkpoint = 0;
  in_task([&] {
    ASSERT_EQ(open_db(ext0, true), 0);
    pages = fill_new_pages(500, 3);
    for (uint32_t i = 0; i < 500; i += 5) free_page(pages[i]);
    checkpoint();
    count_at_checkpoint = file_->page_count();
    free_at_checkpoint = members(file_->free_map);
    for (uint32_t p : pages) images.push_back(cached_page(p));
    test_file_track_unsynced(true);
    // Since the checkpoint: pages taken (beyond the old end too), freed and changed.
    std::vector<uint32_t> fresh = fill_new_pages(300, 4);
    EXPECT_GT(file_->page_count(), count_at_checkpoint);
    for (uint32_t i = 1; i < 500; i += 7) change_page(pages[i], i);
    for (uint32_t i = 2; i < 500; i += 11) free_page(pages[i]);
    flush_all();
    file_->flush();
  });
  in_task([&] { crash(); });
  start_cache(256);
  in_task([&] {
    ASSERT_EQ(open_db(ext0, false), 0);
    // Pages in use at the checkpoint are back as they were and are not free.
    std::set<uint32_t> free_now;
    for (uint32_t p : members(file_->free_map)) free_now.insert(p);
    for (uint32_t i = 0; i < pages.size(); ++i) {
      if (i % 5 == 0) continue;
      EXPECT_EQ(cached_page(pages[i]), images[i]) << pages[i];
      EXPECT_FALSE(free_now.count(pages[i])) << pages[i];
    }
    // The checkpoint's free pages are free, and so is every page created since (but the
    // pages that now hold chunks of the set).
    for (uint32_t p : free_at_checkpoint) EXPECT_TRUE(free_now.count(p)) << p;
    std::set<uint32_t> holding;
    for (uint32_t c = 0; c < file_->free_map->chunk_count; ++c) holding.insert(file_->free_map->chunks[c].holding_page);
    for (uint32_t p = count_at_checkpoint; p < file_->page_count(); ++p)
      EXPECT_TRUE(free_now.count(p) || holding.count(p)) << p;
    // The store works on.
    std::vector<uint32_t> again = fill_new_pages(20, 5);
    for (uint32_t p : again) EXPECT_TRUE(free_now.count(p)) << p;
    checkpoint();
    clean_close();
  });
  stop_cache();
}

TEST_F(JournalTest, PagesOfAFurtherFileComeBackWhenThatFileOpens) {
  std::string second = dir_.file("second.db");
  start_cache(128);
  std::vector<uint32_t> pages;
  std::vector<std::vector<uint8_t>> images;
  auto open_second = [&](uint32_t flags) {
    int32_t status = -1;
    DatabaseFile* f1 = dbf_open_number(set_.get(), second.c_str(), 1, flags, nullptr, 0, &status);
    EXPECT_EQ(status, 0);
    return f1;
  };
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, true), 0);
    ASSERT_NE(open_second(FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE), nullptr);
    for (int i = 0; i < 100; ++i) {
      PageWriteGuard f = dbf_new_page(DB, 0x10000000u);
      uint32_t page = f.page();
      for (uint32_t k = PAGE_HEADER_SIZE; k + 4 <= PAGE; k += 4) le32_put(f.data() + k, page ^ k);
      f.release();
      pages.push_back(page);
    }
    checkpoint();
    for (uint32_t p : pages) images.push_back(cached_page(p));
    test_file_track_unsynced(true);
    for (uint32_t i = 0; i < pages.size(); i += 3) change_page(pages[i], i);
    flush_all();
    set_->files[1]->flush();
  });
  in_task([&] { crash(); });
  start_cache(128);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, false), 0);
    ASSERT_NE(open_second(FILE_OPEN_READ_WRITE), nullptr);
    uint32_t differing = 0;
    for (size_t i = 0; i < pages.size(); ++i) differing += cached_page(pages[i]) != images[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u);
    checkpoint();
    clean_close();
  });
  stop_cache();
}

}  // namespace

namespace {

// A crash at every sync point of changes, growth and flushes after a checkpoint, over crash
// seeds, with checkpoint copies and with the journal: the n-th sync fails (the database
// stops there), the crash keeps, loses or tears each write since the last good sync, and the
// reopened database holds the checkpoint's pages byte for byte. A missing sync in the copy,
// journal or growth paths lets a later write survive without the one it relies on.
class SyncPointCrashTest : public JournalTest {};

TEST_F(SyncPointCrashTest, ACrashAtAnySyncLeavesTheCheckpointState) {
  // With the journal its own syncs run inside a page write of a flush batch: the stop there
  // must still let the crash's close end (no frame left marked as being written).
  for (uint32_t ext0 : {0u, HDR_EXT0_JOURNAL}) {
    for (uint64_t seed : cache_test::crash_seeds()) {
      if (seed == 0) continue;  // losing everything unsynced together hides a missing sync
      cache_test::set_crash_seed(seed);
      uint32_t failures = 0;
      for (uint32_t n = 0;; ++n) {
        std::remove(path_.c_str());
        start_cache(128);
        std::vector<uint32_t> pages;
        std::vector<std::vector<uint8_t>> images;
        bool fired = false;
        in_task([&] {
          ASSERT_EQ(open_db(ext0, true), 0);
          pages = fill_new_pages(40, 3);
          checkpoint();
          // A checkpoint over a used journal: the next images reuse its obsolete slots, so
          // its state page does not change and only the images' own sync orders them before
          // their pages.
          for (uint32_t i = 20; i < 36; ++i) change_page(pages[i], i + 50);
          flush_all();
          checkpoint();
          for (uint32_t p : pages) images.push_back(cached_page(p));
          test_file_track_unsynced(true);
          test_file_fail_op(FileFaultOp::SYNC, EIO, n);
          (void)fatal_code_of([&] {
            for (uint32_t i = 0; i < 6; ++i) change_page(pages[i], i + 100);
            fill_new_pages(60, 5);  // growth (the journal moves behind it)
            flush_all();
            for (uint32_t i = 4; i < 10; ++i) change_page(pages[i], i + 200);
            flush_all();
          });
          fired = test_file_faults_fired() > 0;
          test_file_disarm();  // the writes since the last good sync stay tracked for the crash
          g_server_state.store(ERR_SUCCESS);
        });
        in_task([&] { crash(); });
        start_cache(128);
        uint32_t differing = 0;
        uint32_t stopped = 0;
        in_task([&] {
          // A file left inconsistent may stop the reopen itself (a failed check): a failure
          // of the test, reported as such.
          stopped = fatal_code_of([&] {
            ASSERT_EQ(open_db(ext0, false), 0);
            for (size_t i = 0; i < pages.size(); ++i) {
              std::vector<uint8_t> now = cached_page(pages[i]);
              now[PAGE_OFF_TYPE] = static_cast<uint8_t>((now[PAGE_OFF_TYPE] & ~PAGE_FLAG_ALT) |
                                                        (images[i][PAGE_OFF_TYPE] & PAGE_FLAG_ALT));
              if (now != images[i]) ++differing;
            }
            cache_->invalidate_database(DB, false);
          });
          if (stopped != 0) {
            g_server_state.store(ERR_SUCCESS);
            cache_->invalidate_database(DB, true);
          }
          if (set_ != nullptr) close_db();
        });
        stop_cache();
        EXPECT_EQ(stopped, 0u) << "the reopen stopped: journal " << (ext0 != 0) << " seed " << seed << " sync " << n;
        if (stopped != 0) ++failures;
        if (differing != 0) ++failures;
        EXPECT_EQ(differing, 0u) << "journal " << (ext0 != 0) << " seed " << seed << " sync " << n;
        if (!fired || failures > 3) {
          if (std::getenv("ROWAN_TEST_TRACE_SYNCS") != nullptr) std::fprintf(stderr, "sync points %u\n", n);
          break;
        }
      }
    }
  }
  cache_test::set_crash_seed(0);
}

}  // namespace
