// Estimate caches in a real database file: hits and misses by kind and operator, the
// replace rules, reset, the header fields and their reload after a reopen, a damaged
// table replaced by a new one, and pruning above 16,500 entries that keeps the recent
// entries not below the threshold and keeps answering.
#include <cmath>

#include "../cache/store_db_fixture.h"
#include "access/estimate_cache.h"
#include "access/paged_hash_table.h"
#include "cache/db_header.h"
#include "runtime/error_state.h"

namespace estimate_cache_test {

using store_test::DB;
using store_test::in_task;

EstValue keyed(uint32_t hash, uint32_t extra_flags = 0) {
  EstValue v;
  v.hash = hash;
  v.flags = EST_VALUE_KEYED | extra_flags;
  return v;
}

class EstimateCacheTest : public store_test::StoreDbTest {
 protected:
  void TearDown() override {
    stop_cache();
    StoreDbTest::TearDown();
  }
  void open_cache(bool create) {
    ASSERT_EQ(open_db(0, create), 0);
    est_.database = DB;
    ASSERT_EQ(est_open(&est_), uint32_t(ERR_SUCCESS));
    ASSERT_NE(est_.table, nullptr);
  }
  void close_cache() {
    est_save(&est_);
    est_close(&est_);
    flush_all();
    checkpoint();
    clean_close();
  }
  std::vector<uint8_t> header() { return cached_page(0); }
  EstimateCache est_;
};

TEST_F(EstimateCacheTest, HitsMissesKindsOperatorsAndReplaceRules) {
  start_cache(256);
  in_task([&] {
    open_cache(true);
    const EstValue v = keyed(1234);
    // Nothing stored: every read is unknown.
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_EQUAL, &v), EST_UNKNOWN);
    EXPECT_EQ(est_get_column(&est_, 500, 3), EST_UNKNOWN);
    // 0.5 stores as S / 2 and reads back exactly.
    est_note_value(&est_, 500, 3, 0, &v, EST_OP_EQUAL, 0.5, false, nullptr);
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_EQUAL, &v), 0.5);
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_NOT_EQUAL, &v), 0.5);
    EXPECT_EQ(est_get(&est_, 500, 3, 1, &v), EST_UNKNOWN);  // other operators
    // Another column, table or value misses.
    EXPECT_EQ(est_get(&est_, 500, 4, EST_OP_EQUAL, &v), EST_UNKNOWN);
    EXPECT_EQ(est_get(&est_, 501, 3, EST_OP_EQUAL, &v), EST_UNKNOWN);
    const EstValue w = keyed(1235);
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_EQUAL, &w), EST_UNKNOWN);
    // A smaller estimate replaces a larger one only with the lower flag.
    est_note_value(&est_, 500, 3, 0, &v, EST_OP_EQUAL, 0.25, false, nullptr);
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_EQUAL, &v), 0.5);
    est_note_value(&est_, 500, 3, 0, &v, EST_OP_EQUAL, 0.25, true, nullptr);
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_EQUAL, &v), 0.25);
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_NOT_EQUAL, &v), 0.75);
    est_note_value(&est_, 500, 3, 0, &v, EST_OP_EQUAL, 1.0, false, nullptr);
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_NOT_EQUAL, &v), EST_UNKNOWN);
    // Below the threshold with the lower flag: the entry goes.
    est_note_value(&est_, 500, 3, 0, &v, EST_OP_EQUAL, 0.0001, true, nullptr);
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_EQUAL, &v), EST_UNKNOWN);
    // Recorded from 2L without the loose bits, from L with them; never for unkeyed values,
    // other operators or columns that take no estimates.
    const double l = est_.threshold;
    est_note_value(&est_, 600, 1, 0, &v, EST_OP_EQUAL, 1.5 * l, false, nullptr);
    EXPECT_EQ(est_get(&est_, 600, 1, EST_OP_EQUAL, &v), EST_UNKNOWN);
    const EstValue loose = keyed(1234, EST_VALUE_LOOSE_B);
    est_note_value(&est_, 600, 1, 0, &loose, EST_OP_EQUAL, 1.5 * l, false, nullptr);
    EXPECT_NEAR(est_get(&est_, 600, 1, EST_OP_EQUAL, &loose), 1.5 * l, 1.0 / EST_SCALE);
    EstValue unkeyed = v;
    unkeyed.flags = 0;
    est_note_value(&est_, 600, 2, 0, &unkeyed, EST_OP_EQUAL, 0.3, false, nullptr);
    est_note_value(&est_, 600, 2, 0, &v, EST_OP_NOT_EQUAL, 0.3, false, nullptr);
    est_note_value(&est_, 600, 2, EST_COLUMN_NO_ESTIMATES, &v, EST_OP_EQUAL, 0.3, false, nullptr);
    EXPECT_EQ(est_get(&est_, 600, 2, EST_OP_EQUAL, &v), EST_UNKNOWN);
    EXPECT_EQ(est_get(&est_, 600, 2, EST_OP_EQUAL, &unkeyed), EST_UNKNOWN);
    // Kind 2 is apart from kind 0 under the same key; the NULL value has its own key.
    est_note_value2(&est_, 500, 3, 0, &v, 0.125, false, nullptr);
    EXPECT_EQ(est_get2(&est_, 500, 3, &v), 0.125);
    EXPECT_EQ(est_get(&est_, 500, 3, EST_OP_EQUAL, &v), EST_UNKNOWN);
    EstValue null_value = keyed(0);
    null_value.is_null = true;
    EXPECT_NE(est_key_hash(500, 3, &null_value), est_key_hash(500, 3, &v));
    EXPECT_EQ(est_get2(&est_, 500, 3, &null_value), EST_UNKNOWN);
    // Column kind: a fraction below 1 / S stores as 0 and reads as unknown.
    est_note_column(&est_, 500, 7, 0, 0.2);
    EXPECT_NEAR(est_get_column(&est_, 500, 7), 0.2, 1.0 / EST_SCALE);
    est_note_column(&est_, 500, 7, 0, 0.5 / EST_SCALE);
    EXPECT_EQ(est_get_column(&est_, 500, 7), EST_UNKNOWN);
    est_note_column(&est_, 500, 8, 0, EST_UNKNOWN);
    // Stored: kind 0 of 600/1, kind 2 of 500/3, kind 1 of 500/7 (as 0); nothing of 500/8.
    EXPECT_EQ(est_count(&est_), 3u);
    // Thresholds.
    EXPECT_NEAR(est_threshold(&est_), est_.threshold - EST_THRESHOLD_MARGIN, 1e-12);
    EXPECT_EQ(est_threshold_for(&est_, &unkeyed), EST_THRESHOLD_UNKEYED);
    // After a reset every lookup is unknown until something is recorded.
    EXPECT_EQ(est_reset(&est_), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(est_get2(&est_, 500, 3, &v), EST_UNKNOWN);
    EXPECT_EQ(est_count(&est_), 0u);
    close_cache();
  });
}

TEST_F(EstimateCacheTest, HeaderFieldsReloadAfterReopenAndAClosedCacheAnswersUnknown) {
  start_cache(256);
  const EstValue v = keyed(99);
  uint32_t root = 0;
  in_task([&] {
    open_cache(true);
    std::vector<uint8_t> h = header();
    EXPECT_NE(le32_get(h.data() + HDR_OFF_FEATURES) & EST_HDR_FEATURE_BIT, 0u);
    EXPECT_EQ(le16_get(h.data() + EST_HDR_OFF_THRESHOLD), 10u);  // the default threshold
    EXPECT_EQ(le16_get(h.data() + EST_HDR_OFF_VALID), 1u);
    root = le32_get(h.data() + EST_HDR_OFF_ROOT);
    EXPECT_EQ(root, pht_root(est_.table));
    for (uint32_t i = 0; i < 50; ++i) est_note_value(&est_, 700, i, 0, &v, EST_OP_EQUAL, 0.01 * (i + 1), false, nullptr);
    close_cache();
  });
  in_task([&] {
    ASSERT_EQ(open_db(0, false), 0);
    EstimateCache reopened;
    reopened.database = DB;
    EXPECT_EQ(est_get(&reopened, 700, 3, EST_OP_EQUAL, &v), EST_UNKNOWN);  // not open yet
    EXPECT_EQ(est_threshold(&reopened), EST_UNKNOWN);
    ASSERT_EQ(est_open(&reopened), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pht_root(reopened.table), root);
    EXPECT_EQ(reopened.sequence.load(), 50u);
    EXPECT_EQ(reopened.threshold, 10 / EST_SCALE);
    for (uint32_t i = 0; i < 50; ++i)
      EXPECT_NEAR(est_get(&reopened, 700, i, EST_OP_EQUAL, &v), 0.01 * (i + 1), 1.0 / EST_SCALE);
    // The server's start flag 2 asks for a new cache.
    est_close(&reopened);
    reopened.server_start_flags = EST_SERVER_START_NEW_CACHE;
    ASSERT_EQ(est_open(&reopened), uint32_t(ERR_SUCCESS));
    EXPECT_NE(pht_root(reopened.table), root);
    EXPECT_EQ(est_count(&reopened), 0u);
    est_close(&reopened);
    clean_close();
  });
}

TEST_F(EstimateCacheTest, ADamagedTableIsReplacedByANewOne) {
  start_cache(256);
  in_task([&] {
    open_cache(true);
    const EstValue v = keyed(5);
    est_note_value(&est_, 800, 1, 0, &v, EST_OP_EQUAL, 0.5, false, nullptr);
    uint32_t bucket = est_.table->slots[0];
    close_cache();
    ASSERT_EQ(open_db(0, false), 0);
    {
      PageWriteGuard g = cache_->fix_update(DB, bucket);
      page_set_count(g.data(), 0xFFFF);
    }
    EstimateCache again;
    again.database = DB;
    err_clear();
    ASSERT_EQ(est_open(&again), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));  // dealt with, not left pending
    EXPECT_EQ(est_get(&again, 800, 1, EST_OP_EQUAL, &v), EST_UNKNOWN);
    est_note_value(&again, 800, 1, 0, &v, EST_OP_EQUAL, 0.5, false, nullptr);
    EXPECT_EQ(est_get(&again, 800, 1, EST_OP_EQUAL, &v), 0.5);
    est_close(&again);
    clean_close();
  });
}

TEST_F(EstimateCacheTest, PrunesAbove16500EntriesAndKeepsAnswering) {
  start_cache(512);
  in_task([&] {
    open_cache(true);
    // 20,000 values of one column, each its own entry.
    uint32_t highest = 0;
    for (uint32_t i = 0; i < 20000; ++i) {
      const EstValue v = keyed(i);
      est_note_value(&est_, 900, 1, 0, &v, EST_OP_EQUAL, 0.05 + (i % 7) * 0.01, false, nullptr);
      highest = std::max(highest, est_count(&est_));
    }
    // The cache never grew past the limit by more than the entry that triggered a prune.
    EXPECT_LE(highest, EST_PRUNE_ABOVE + 1);
    EXPECT_GT(est_.prunes.load(), 0u);
    EXPECT_EQ(pht_check(est_.table), uint32_t(ERR_SUCCESS));
    // The last insertions answer; the first ones are gone (older than 15,000 insertions at
    // the last prune).
    for (uint32_t i = 19000; i < 20000; ++i) {
      const EstValue v = keyed(i);
      ASSERT_NEAR(est_get(&est_, 900, 1, EST_OP_EQUAL, &v), 0.05 + (i % 7) * 0.01, 1.0 / EST_SCALE) << i;
    }
    uint32_t old_left = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
      const EstValue v = keyed(i);
      old_left += est_get(&est_, 900, 1, EST_OP_EQUAL, &v) != EST_UNKNOWN;
    }
    EXPECT_EQ(old_left, 0u);
    // Entries below the threshold go at a prune even when recent: the threshold rises.
    est_.threshold = 0.06;
    for (uint32_t i = 0; i < 20000 && est_.prunes.load() < 100; ++i) {
      const EstValue v = keyed(100000 + i);
      est_note_value(&est_, 901, 1, 0, &v, EST_OP_EQUAL, 0.2, false, nullptr);
    }
    uint32_t below = 0;
    pht_visit(
        est_.table,
        [](uint32_t, const uint8_t* p, void* u) { *static_cast<uint32_t*>(u) += le16_get(p + 2) < est_scaled(0.06); },
        &below);
    EXPECT_EQ(below, 0u);
    close_cache();
  });
}

}  // namespace estimate_cache_test
