// Page bitmaps: searches against an ordered-set oracle, allocation of single pages and full
// bytes, group searches per page size, merging, and the free-page store of a database that
// keeps its free pages in bitmaps (no page handed out twice, deferred reuse of pages freed
// untouched, reload after reopen).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "common/task_trace.h"
#include "cache/dbfile_result.h"
#include "store_db_fixture.h"
#include "common/scale_test_support.h"

using namespace store_test;

namespace {

// Chunk holding pages for bitmaps tested on their own: numbered from 0x0FFF0000 up.
uint32_t g_holding_pages = 0;
uint32_t next_holding_page(PageBitmap* b) { return b->base_page | (0x0FFF0000u + g_holding_pages++); }

std::vector<uint32_t> members_of(PageBitmap* m) {
  std::vector<uint32_t> out;
  for (uint32_t p = m->next(0); p != 0; p = m->next(p)) out.push_back(p);
  return out;
}

class PageBitmapTest : public ::testing::Test {
 protected:
  void start(uint32_t shift, uint32_t base) {
    cache_ = cache_test::start_test_cache(shift, 64);
    pbm_init(&bitmap_, 1u << shift, base, 0);
    bitmap_.chunk_page_source = next_holding_page;
    g_holding_pages = 0;
  }
  void TearDown() override {
    in_task([&] { bitmap_.destroy(false); });
    cache_test::stop_test_cache(&cache_);
  }
  PageCache* cache_ = nullptr;
  PageBitmap bitmap_;
};

TEST_F(PageBitmapTest, SearchesAgreeWithAnOrderedSetAcrossChunks) {
  in_task([&] {
  start(12, 0x30000000u);  // file 3: results carry its file bits
  std::mt19937 rng(7);
  std::set<uint32_t> oracle;
  const uint32_t chunk = (4096 - 32) * 8;
  // Pages spread over chunks 0, 1, 3 and 7 (2, 4, 5, 6 stay without bits).
  for (int i = 0; i < 3000; ++i) {
    uint32_t c = std::vector<uint32_t>{0, 1, 3, 7}[rng() % 4];
    uint32_t n = c * chunk + rng() % chunk;
    if (n == 0) continue;
    bitmap_.set(0x30000000u | n);
    oracle.insert(n);
  }
  for (int i = 0; i < 500; ++i) {
    auto it = oracle.begin();
    std::advance(it, rng() % oracle.size());
    bitmap_.clear(0x30000000u | *it);
    oracle.erase(it);
  }
  EXPECT_EQ(g_holding_pages, 4u);  // one holding page per chunk with bits
  // Forward and backward walks.
  std::vector<uint32_t> forward;
  for (uint32_t p = bitmap_.next(0); p != 0; p = bitmap_.next(p)) {
    EXPECT_EQ(p >> 28, 3u);
    forward.push_back(p & 0x0FFFFFFF);
  }
  EXPECT_EQ(forward, std::vector<uint32_t>(oracle.begin(), oracle.end()));
  std::vector<uint32_t> backward;
  for (uint32_t p = bitmap_.prev(0); p != 0; p = bitmap_.prev(p)) backward.push_back(p & 0x0FFFFFFF);
  EXPECT_EQ(backward, std::vector<uint32_t>(oracle.rbegin(), oracle.rend()));
  // Probes at arbitrary points, skips and tests.
  for (int i = 0; i < 2000; ++i) {
    uint32_t probe = 1 + rng() % (8 * chunk + 10);
    auto up = oracle.upper_bound(probe);
    uint32_t want_next = up == oracle.end() ? 0 : (0x30000000u | *up);
    EXPECT_EQ(bitmap_.next(0x30000000u | probe), want_next) << probe;
    auto low = oracle.lower_bound(probe);
    uint32_t want_prev = low == oracle.begin() ? 0 : (0x30000000u | *std::prev(low));
    EXPECT_EQ(bitmap_.prev(0x30000000u | probe), want_prev) << probe;
    EXPECT_EQ(bitmap_.test(0x30000000u | probe), oracle.count(probe) ? 1 : 0);
  }
  auto it = oracle.begin();
  std::advance(it, 10);
  EXPECT_EQ(bitmap_.skip_forward(0x30000000u | *oracle.begin(), 10), 0x30000000u | *it);
  EXPECT_EQ(bitmap_.skip_back(0x30000000u | *it, 10), 0x30000000u | *oracle.begin());
  EXPECT_EQ(bitmap_.skip_forward(0x30000000u | *oracle.rbegin(), 3), 0u);
  });
}

TEST_F(PageBitmapTest, TakeLowestAndTakeByteFollowTheirRules) {
  in_task([&] {
  start(12, 0);
  struct Case {
    std::vector<uint32_t> pages;
    uint32_t byte_result;
    std::vector<uint32_t> left_after_byte;
  };
  const Case cases[] = {
      {{8, 9, 10, 11, 12, 13, 14, 15}, 8, {}},
      {{9, 10, 11, 12, 13, 14, 15, 16}, 0, {9, 10, 11, 12, 13, 14, 15, 16}},
      {{3, 16, 17, 18, 19, 20, 21, 22, 23, 40}, 16, {3, 40}},
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    bitmap_.release();
    for (uint32_t p : c.pages) bitmap_.set(p);
    EXPECT_EQ(bitmap_.take_byte(), c.byte_result);
    std::vector<uint32_t> left;
    for (uint32_t p = bitmap_.next(0); p != 0; p = bitmap_.next(p)) left.push_back(p);
    EXPECT_EQ(left, c.left_after_byte);
  }
  // take_lowest hands pages out in ascending order and resumes after a lower set.
  bitmap_.release();
  for (uint32_t p : {50u, 7u, 900u, 31000u, 40000u}) bitmap_.set(p);
  EXPECT_EQ(bitmap_.take_lowest(), 7u);
  EXPECT_EQ(bitmap_.take_lowest(), 50u);
  bitmap_.set(20);
  EXPECT_EQ(bitmap_.take_lowest(), 20u);
  EXPECT_EQ(bitmap_.take_lowest(), 900u);
  EXPECT_EQ(bitmap_.take_lowest(), 31000u);
  EXPECT_EQ(bitmap_.take_lowest(), 40000u);
  EXPECT_EQ(bitmap_.take_lowest(), 0u);
  EXPECT_EQ(bitmap_.lowest_hint, PBM_NONE_GROUP);
  bitmap_.set(5);
  EXPECT_EQ(bitmap_.take_lowest(), 5u);
  });
}

TEST_F(PageBitmapTest, GroupSearchesReadOneGroupPer64KilobytesWhereTheWidthAllowsIt) {
  in_task([&] {
  struct Case {
    uint32_t shift;
    uint32_t width;  // 0: group search reports none
  };
  const Case cases[] = {{13, 8}, {12, 16}, {11, 32}, {10, 0}, {14, 0}, {15, 0}};
  for (const Case& c : cases) {
    TASK_TRACE(c.shift);
    start(c.shift, 0);
    const uint32_t chunk = ((1u << c.shift) - 32) * 8;
    std::vector<uint32_t> pages = {3, 70, 71, chunk + 5, 3 * chunk + 100};
    for (uint32_t p : pages) bitmap_.set(p);
    uint32_t bits = 0;
    uint32_t g = bitmap_.next_group(PBM_NONE_GROUP, &bits);
    if (c.width == 0) {
      EXPECT_EQ(g, PBM_NONE_GROUP);
      EXPECT_EQ(bitmap_.prev_group(PBM_NONE_GROUP, &bits), PBM_NONE_GROUP);
    } else {
      // Oracle: the groups that hold a page, with the page bits inside the group.
      std::map<uint32_t, uint32_t> groups;
      for (uint32_t p : pages) groups[p / c.width * c.width] |= 1u << (p % c.width);
      using Groups = std::vector<std::pair<uint32_t, uint32_t>>;
      std::vector<std::pair<uint32_t, uint32_t>> seen;
      for (; g != PBM_NONE_GROUP; g = bitmap_.next_group(g, &bits)) seen.emplace_back(g, bits);
      EXPECT_EQ(seen, Groups(groups.begin(), groups.end()));
      std::vector<std::pair<uint32_t, uint32_t>> back;
      for (g = bitmap_.prev_group(PBM_NONE_GROUP, &bits); g != PBM_NONE_GROUP; g = bitmap_.prev_group(g, &bits))
        back.emplace_back(g, bits);
      EXPECT_EQ(back, Groups(groups.rbegin(), groups.rend()));
    }
    bitmap_.destroy(false);
    cache_test::stop_test_cache(&cache_);
    cache_ = nullptr;
  }
  });
}

TEST_F(PageBitmapTest, MergeMovesEveryPageAndEnsureChunkUsesTheGivenPage) {
  in_task([&] {
  start(12, 0);
  PageBitmap other;
  pbm_init(&other, 4096, 0, 0);
  other.chunk_page_source = next_holding_page;
  const uint32_t chunk = (4096 - 32) * 8;
  bitmap_.set(5);
  other.set(5);
  other.set(6);
  other.set(2 * chunk + 1);  // a chunk the target does not have: its entry moves over
  uint32_t moved_holding = other.chunks[2].holding_page;
  bitmap_.merge(&other);
  EXPECT_EQ(members_of(&bitmap_), (std::vector<uint32_t>{5, 6, 2 * chunk + 1}));
  EXPECT_TRUE(members_of(&other).empty());
  EXPECT_EQ(bitmap_.chunks[2].holding_page, moved_holding);
  EXPECT_EQ(other.chunks[2].bits, nullptr);
  // ensure_chunk: creates with the given holding page once, then reports the chunk exists.
  EXPECT_EQ(bitmap_.ensure_chunk(5 * chunk + 3, 0x1234), 0x1234u);
  EXPECT_EQ(bitmap_.chunks[5].holding_page, 0x1234u);
  EXPECT_EQ(bitmap_.ensure_chunk(5 * chunk + 9, 0x5678), 0u);
  EXPECT_EQ(bitmap_.test(5 * chunk + 3), 0);
  // ensure_cover: the other's holding pages need chunks here.
  PageBitmap third;
  pbm_init(&third, 4096, 0, 0);
  third.chunk_page_source = next_holding_page;
  third.ensure_chunk(1, 7 * chunk + 2);  // held by a page in chunk 7
  EXPECT_EQ(bitmap_.ensure_cover(&third), 0);
  EXPECT_NE(bitmap_.chunks[7].bits, nullptr);
  EXPECT_EQ(bitmap_.ensure_cover(&third), 1);
  third.destroy(false);
  other.destroy(false);
  });
}

// ---- the free-page store in bitmaps ----

class BitmapStoreTest : public StoreDbTest {};

// Every page of the file is accounted for exactly once: in use, in one of the three sets,
// or holding a chunk of one of them; the checkpoint copies are in the deferred set.
void expect_consistent(DatabaseFile* f, const std::set<uint32_t>& in_use) {
  std::map<uint32_t, int> where;
  auto add = [&](uint32_t page, int what) {
    auto [it, fresh] = where.emplace(page, what);
    EXPECT_TRUE(fresh) << "page " << page << " is in two places: " << it->second << " and " << what;
  };
  for (uint32_t p : in_use) add(p, 1);
  int kind = 2;
  for (PageBitmap* m : {f->free_map, f->freed_map, f->reuse_map}) {
    for (uint32_t p = m->next(0); p != 0; p = m->next(p)) add(p, kind);
    for (uint32_t c = 0; c < m->chunk_count; ++c)
      if (m->chunks[c].holding_page != 0) add(m->chunks[c].holding_page, 10 + kind);
    ++kind;
  }
  for (auto& [page, what] : where) EXPECT_LT(page & DBF_INDEX_MASK, f->page_count()) << what;
}

TEST_F(BitmapStoreTest, TenThousandPagesAcrossCheckpointsAreNeverHandedOutTwice) {
  for (uint32_t ext0 : {HDR_EXT0_PAGE_BITMAPS, HDR_EXT0_PAGE_BITMAPS | HDR_EXT0_JOURNAL}) {
    SCOPED_TRACE(ext0);
    start_cache(512);
    std::vector<uint32_t> saved_free;
    std::set<uint32_t> in_use_at_close;
    in_task([&] {
      ASSERT_EQ(open_db(ext0, true), 0);
      std::mt19937 rng(11);
      std::set<uint32_t> in_use = {1, 2, 3, 4};
      std::set<uint32_t> deferred;  // freed untouched since the checkpoint: not before the next
      uint32_t total = 0;
      const int rounds = int(rowan_test::scaled(10, 3));
      for (int round = 0; round < rounds; ++round) {
        std::vector<uint32_t> fresh = fill_new_pages(1000, round);
        total += 1000;
        for (uint32_t p : fresh) {
          EXPECT_FALSE(in_use.count(p)) << "handed out twice: " << p;
          EXPECT_FALSE(deferred.count(p)) << "reused before the checkpoint: " << p;
          in_use.insert(p);
        }
        // Changing some old pages takes their checkpoint images (copies or journal).
        std::vector<uint32_t> all(in_use.begin(), in_use.end());
        for (int k = 0; k < 100; ++k) {
          uint32_t p = all[rng() % all.size()];
          if (p > 4) change_page(p, k);
        }
        // Free a third of them: touched pages come back at once, untouched ones after the
        // next checkpoint.
        for (int k = 0; k < 330; ++k) {
          all.assign(in_use.begin(), in_use.end());
          uint32_t p = all[rng() % all.size()];
          if (p <= 4) continue;
          bool touched = dbf_is_touched(file_, p) || p >= file_->pages_at_open;
          free_page(p);
          in_use.erase(p);
          if (!touched) deferred.insert(p);
        }
        expect_consistent(file_, in_use);
        if (round % 3 == 2) {
          checkpoint();
          deferred.clear();
          expect_consistent(file_, in_use);
        }
      }
      EXPECT_EQ(total, 1000u * uint32_t(rounds));
      checkpoint();
      // Pages freed before the checkpoint are reusable now.
      saved_free = members(file_->free_map);
      EXPECT_FALSE(saved_free.empty());
      uint32_t root = file_->bitmap_root;
      EXPECT_NE(root, 0u);
      EXPECT_EQ(le32_get(disk_page(0).data() + HDR_OFF_BITMAP_ROOTS), root);
      in_use_at_close = in_use;
      clean_close();
    });
    in_task([&] {
      ASSERT_EQ(open_db(ext0, false), 0);
      // The free set reloads from its chain exactly as it was saved.
      EXPECT_EQ(members(file_->free_map), saved_free);
      EXPECT_TRUE(members(file_->freed_map).empty());
      // No page is lost across the close: every page is in use, free, or holds a chunk of
      // the free set.
      std::set<uint32_t> accounted(in_use_at_close);
      for (uint32_t p : saved_free) accounted.insert(p);
      for (uint32_t c = 0; c < file_->free_map->chunk_count; ++c)
        if (file_->free_map->chunks[c].holding_page != 0) accounted.insert(file_->free_map->chunks[c].holding_page);
      uint32_t lost = 0;
      for (uint32_t p = 1; p < file_->page_count(); ++p) lost += accounted.count(p) ? 0 : 1;
      EXPECT_EQ(lost, 0u);
      // And allocation goes on from it, lowest first.
      std::vector<uint32_t> again = fill_new_pages(3, 99);
      EXPECT_EQ(again, std::vector<uint32_t>(saved_free.begin(), saved_free.begin() + 3));
      clean_close();
    });
    stop_cache();
    std::remove(path_.c_str());
  }
}

TEST_F(BitmapStoreTest, WithoutTheJournalAFileChangedSinceItsCheckpointIsNotOpenedAsIfRestored) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS, true), 0);
    std::vector<uint32_t> pages = fill_new_pages(5, 1);
    checkpoint();
    change_page(pages[0], 9);
    flush_all();
  });
  in_task([&] { crash(); });
  start_cache(64);
  in_task([&] {
    EXPECT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS, false), DBFILE_OPEN_FAILED);
    close_db();
  });
  stop_cache();
}

TEST_F(BitmapStoreTest, GrowthAddsBarePagesToTheFreeSetAndRecordsTheCount) {
  start_cache(64);
  in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS, true), 0);
    std::vector<uint32_t> pages = fill_new_pages(2, 1);
    // 4 KB pages grow by two groups of 33; page 5 holds the free set's first chunk.
    EXPECT_EQ(file_->page_count(), 5u + 66);
    EXPECT_EQ(pages, (std::vector<uint32_t>{6, 7}));
    EXPECT_EQ(file_->free_map->chunks[0].holding_page, 5u);
    std::vector<uint8_t> bare = disk_page(40);
    EXPECT_EQ(page_type_word(bare.data()), PAGE_FLAG_NEW);
    EXPECT_EQ(page_area(bare.data()), PAGE - PAGE_HEADER_SIZE);
    std::vector<uint8_t> header = disk_page(0);
    EXPECT_EQ(le32_get(header.data() + HDR_OFF_SECOND_PAGE_COUNT), 71u);
    checkpoint();
    // The saved chain: one bitmap page at 5 holding chunk 0 with pages 8 to 70.
    std::vector<uint8_t> chain = disk_page(5);
    EXPECT_EQ(page_type(chain.data()), PAGE_TYPE_SPECIAL);
    EXPECT_EQ(page_count(chain.data()), 0u);
    EXPECT_EQ(page_next(chain.data()), 0u);
    EXPECT_EQ(page_back(chain.data()), 0u);
    for (uint32_t p = 0; p < 80; ++p) {
      bool bit = (chain[PAGE_HEADER_SIZE + p / 8] >> (p % 8)) & 1;
      EXPECT_EQ(bit, p >= 8 && p < 71) << p;
    }
    EXPECT_EQ(le32_get(disk_page(0).data() + HDR_OFF_BITMAP_ROOTS), 5u);
    clean_close();
  });
  stop_cache();
}

// Growth with page bitmaps writes the bare new pages, syncs, then records the new count in
// the header and syncs: a crash at any of those syncs (each unsynced write kept, lost or
// torn on its own) never leaves a header that counts a page the disk does not hold.
TEST_F(BitmapStoreTest, ACrashAtEachGrowthSyncNeverCountsAMissingPage) {
  auto raw_page = [&](int fd, uint32_t index) {
    std::vector<uint8_t> p(PAGE);
    if (::pread(fd, p.data(), PAGE, static_cast<off_t>(index) * PAGE) != static_cast<ssize_t>(PAGE)) return std::vector<uint8_t>();
    if (index != 0) {
      uint8_t tmp[PAGE_SWAP_BYTES];
      std::memcpy(tmp, p.data(), PAGE_SWAP_BYTES);
      std::memcpy(p.data(), p.data() + PAGE - PAGE_SWAP_BYTES, PAGE_SWAP_BYTES);
      std::memcpy(p.data() + PAGE - PAGE_SWAP_BYTES, tmp, PAGE_SWAP_BYTES);
    }
    return p;
  };
  std::vector<uint64_t> seeds = cache_test::crash_seeds();
  if (std::getenv("ROWAN_CRASH_SEEDS") == nullptr) seeds = {1, 2, 3, 4, 5, 6};
  constexpr uint32_t BEFORE = 71, AFTER = 104;  // one more group of 33
  for (uint64_t seed : seeds) {
    cache_test::set_crash_seed(seed);
    for (uint32_t n = 0;; ++n) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " sync " << n);
      std::remove(path_.c_str());
      start_cache(64);
      bool fired = false;
      in_task([&] {
        ASSERT_EQ(open_db(HDR_EXT0_PAGE_BITMAPS, true), 0);
        fill_new_pages(2, 1);
        ASSERT_EQ(file_->page_count(), BEFORE);
        checkpoint();
        test_file_track_unsynced(true);
        test_file_fail_op(FileFaultOp::SYNC, EIO, n);
        (void)fatal_code_of([&] { dbf_extend(file_, 33); });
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
      std::vector<uint8_t> header = raw_page(fd, 0);
      ASSERT_FALSE(header.empty());
      bool counted = le32_get(header.data() + HDR_OFF_SECOND_PAGE_COUNT) == AFTER;
      if (counted) {
        EXPECT_GE(on_disk, AFTER);
        for (uint32_t k = BEFORE; k < std::min(on_disk, AFTER); ++k) {
          std::vector<uint8_t> page = raw_page(fd, k);
          EXPECT_EQ(page_number(page.data()), k) << "page " << k;
          EXPECT_EQ(page_type_word(page.data()), PAGE_FLAG_NEW) << "page " << k;
        }
      }
      if (!fired) {
        EXPECT_TRUE(counted);  // a growth that returned is on disk whole
      }
      ::close(fd);
      if (!fired) break;
    }
  }
  cache_test::set_crash_seed(0);
}

}  // namespace

namespace {

// Tasks on their own threads set and take pages of one set at once: every page set is
// taken exactly once.
TEST(PageBitmapConcurrent, TasksThatSetAndTakeAtOnceHandOutEachPageOnce) {
  PageCache* cache = cache_test::start_test_cache(12, 64);
  PageBitmap bitmap;
  g_holding_pages = 0;
  constexpr uint32_t TASKS = 4;
  constexpr uint32_t PER_TASK = 20000;
  std::vector<std::vector<uint32_t>> taken(TASKS);
  cache_test::run_with_cache_io(TaskMode::Thread, [&] {
    TaskGroup setup(1);
    setup.spawn([&] {
      pbm_init(&bitmap, 4096, 0, 0);
      bitmap.chunk_page_source = next_holding_page;
    });
    setup.wait();
    TaskGroup group(TASKS);
    for (uint32_t t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        for (uint32_t i = 0; i < PER_TASK; ++i) {
          bitmap.set(1 + t + TASKS * i);  // each task adds its own pages, spread over chunks
          if (i % 2 == 1) {
            uint32_t p = bitmap.take_lowest();
            if (p != 0) taken[t].push_back(p);
          }
        }
      });
    }
    group.wait();
    TaskGroup drain(1);
    drain.spawn([&] {
      for (uint32_t p = bitmap.take_lowest(); p != 0; p = bitmap.take_lowest()) taken[0].push_back(p);
      bitmap.destroy(false);
    });
    drain.wait();
  });
  std::vector<uint32_t> all;
  for (auto& v : taken) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(TASKS) * PER_TASK);
  for (uint32_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], k + 1);
  cache_test::stop_test_cache(&cache);
}

}  // namespace
