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

}  // namespace

}  // namespace journal_checkpoint_crash_test
