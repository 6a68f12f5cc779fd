// A database with the checkpoint journal killed in the middle of a checkpoint: the sync
// number n of the checkpoint fails (for every n in turn), the unsynced writes are lost or
// torn, and the reopened database holds, page for page, either the previous checkpoint's
// state or the new one's, never a mix.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "store_db_fixture.h"

using namespace store_test;

namespace journal_checkpoint_crash_test {

namespace {

class MidCheckpointCrash : public StoreDbTest {};

TEST_F(MidCheckpointCrash, AJournalDatabaseKilledMidCheckpointComesBackWhole) {
  for (uint64_t seed : cache_test::crash_seeds()) {
    cache_test::set_crash_seed(seed);
    uint32_t syncs = 0;  // the checkpoint's syncs met
    for (uint32_t n = 0;; ++n) {
      std::remove(path_.c_str());
      start_cache(128);
      std::vector<uint32_t> pages;
      std::vector<std::vector<uint8_t>> before, after;
      bool fired = false;
      in_task([&] {
        ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, true), 0);
        pages = fill_new_pages(40, 3);
        checkpoint();
        for (uint32_t p : pages) before.push_back(cached_page(p));
        // Changes since the checkpoint: journaled, some written, some only cached.
        for (uint32_t i = 0; i < 24; ++i) change_page(pages[i], i + 70);
        flush_all();
        for (uint32_t i = 16; i < 32; ++i) change_page(pages[i], i + 90);
        for (uint32_t p : pages) after.push_back(cached_page(p));
        test_file_track_unsynced(true);
        test_file_fail_op(FileFaultOp::SYNC, EIO, n);
        (void)fatal_code_of([&] { checkpoint(); });
        fired = test_file_faults_fired() > 0;
        test_file_disarm();
        g_server_state.store(ERR_SUCCESS);
      });
      in_task([&] { crash(); });
      start_cache(128);
      uint32_t as_before = 0, as_after = 0, stopped = 0;
      in_task([&] {
        stopped = fatal_code_of([&] {
          ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, false), 0);
          for (size_t i = 0; i < pages.size(); ++i) {
            std::vector<uint8_t> now = cached_page(pages[i]);
            auto same = [&](const std::vector<uint8_t>& want) {
              std::vector<uint8_t> a = now;  // the copy generation bit carries no meaning
              a[PAGE_OFF_TYPE] = static_cast<uint8_t>((a[PAGE_OFF_TYPE] & ~PAGE_FLAG_ALT) | (want[PAGE_OFF_TYPE] & PAGE_FLAG_ALT));
              return a == want;
            };
            if (same(before[i])) ++as_before;
            if (same(after[i])) ++as_after;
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
      EXPECT_EQ(stopped, 0u) << "seed " << seed << " sync " << n;
      // Pages 32 to 39 never changed: they count for both states.
      const uint32_t whole = static_cast<uint32_t>(pages.size());
      EXPECT_TRUE(as_before == whole || as_after == whole)
          << "seed " << seed << " sync " << n << ": " << as_before << " as before, " << as_after << " as after";
      if (!fired) break;
      ++syncs;
    }
    EXPECT_GE(syncs, 3u) << "seed " << seed;  // journal, header and state page syncs at least
  }
  cache_test::set_crash_seed(0);
}

// After a failure the journal may hold slots whose images are not current among those that
// are: image writes the failure lost (over images of an earlier interval), or the whole
// journal when the failure came after the header named the new checkpoint. A later
// checkpoint must not turn such an old image current again: the next failure would put it
// back over the page. Each case fails once, reopens, checkpoints and fails again; the second
// reopen must find the pages as the first one left them.
struct SecondFailureCase {
  const char* name;
  bool lose_image_writes;  // the images of the second interval are never synced
};
void PrintTo(const SecondFailureCase& c, std::ostream* out) { *out << c.name; }

class SecondFailure : public StoreDbTest, public ::testing::WithParamInterface<SecondFailureCase> {};

TEST_P(SecondFailure, AnOldImageNeverComesBackAfterTheNextCheckpoint) {
  const SecondFailureCase& c = GetParam();
  // Losing image writes: each write kept, lost or torn on its own, over enough seeds that
  // some lose an earlier run of images and keep a later one. A failed sync: every sync of
  // the checkpoint in turn, every unsynced write lost.
  const std::vector<uint64_t> seeds = c.lose_image_writes ? std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}
                                                          : std::vector<uint64_t>{0};
  uint32_t reopened_with_images = 0;
  for (uint64_t seed : seeds) {
    cache_test::set_crash_seed(seed);
    for (uint32_t n = 0;; ++n) {
      std::remove(path_.c_str());
      start_cache(128);
      std::vector<uint32_t> pages;
      bool fired = false;
      in_task([&] {
        ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, true), 0);
        pages = fill_new_pages(40, 3);
        checkpoint();
        // The first interval journals every page: its slots hold images of the first
        // contents once the checkpoint made them obsolete.
        for (uint32_t i = 0; i < pages.size(); ++i) change_page(pages[i], i + 50);
        flush_all();
        checkpoint();
        test_file_track_unsynced(true);
        if (c.lose_image_writes) {
          // Images written in runs as the buffer fills, none synced: no page was written.
          for (uint32_t i = 0; i < pages.size(); ++i) change_page(pages[i], i + 70);
        } else {
          // A few durable images, then a checkpoint whose sync number n fails.
          for (uint32_t i = 0; i < 4; ++i) change_page(pages[i], i + 70);
          flush_all();
          test_file_fail_op(FileFaultOp::SYNC, EIO, n);
          (void)fatal_code_of([&] { checkpoint(); });
          fired = test_file_faults_fired() > 0;
          test_file_disarm();
          g_server_state.store(ERR_SUCCESS);
        }
      });
      in_task([&] { crash(); });
      std::vector<std::vector<uint8_t>> first;
      start_cache(128);
      in_task([&] {
        ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, false), 0);
        if (set_->journal->map.next_slot != set_->journal->start) ++reopened_with_images;
        for (uint32_t p : pages) first.push_back(cached_page(p));
        checkpoint();
        // A second failure with nothing changed since that checkpoint.
        cache_->invalidate_database(DB, true);
        close_db();
      });
      stop_cache();
      start_cache(128);
      in_task([&] {
        ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, false), 0);
        uint32_t differing = 0;
        for (size_t i = 0; i < pages.size(); ++i) {
          std::vector<uint8_t> now = cached_page(pages[i]);
          now[PAGE_OFF_TYPE] = static_cast<uint8_t>((now[PAGE_OFF_TYPE] & ~PAGE_FLAG_ALT) |
                                                    (first[i][PAGE_OFF_TYPE] & PAGE_FLAG_ALT));
          if (now != first[i]) ++differing;
        }
        EXPECT_EQ(differing, 0u) << c.name << ", seed " << seed << ", sync " << n;
        clean_close();
      });
      stop_cache();
      if (!fired) break;
    }
  }
  // The first reopen found images to put back (the case is not empty).
  EXPECT_GT(reopened_with_images, 0u) << c.name;
  cache_test::set_crash_seed(0);
}

const SecondFailureCase kSecondFailureCases[] = {
    {"image writes lost", true},
    {"a failed sync inside the checkpoint", false},
};

INSTANTIATE_TEST_SUITE_P(Journal, SecondFailure, ::testing::ValuesIn(kSecondFailureCases),
                         [](const ::testing::TestParamInfo<SecondFailureCase>& info) {
                           return info.param.lose_image_writes ? "LostImageWrites" : "FailedCheckpointSync";
                         });

}  // namespace

}  // namespace journal_checkpoint_crash_test
