// Row sets: rows added and probed by (page, slot) against an ordered-set oracle, slot numbers
// never added answering absent without a bitmap being made, the bitmaps' chunk pages taken
// from and given back to the temporary file, and the rule of whether a set fits the cache.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>

#include "cache/row_set.h"
#include "store_db_fixture.h"

using namespace store_test;

namespace {

class RowSetTest : public StoreDbTest {
 protected:
  // A database with its temporary file open, for a body run inside a task.
  void with_database(const std::function<void()>& body) {
    start_cache(512);
    in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      body();
      clean_close();
    });
    stop_cache();
  }
  uint32_t temp_pages() const { return set_->files[15]->page_count(); }
};

TEST_F(RowSetTest, RowsAddedAreFoundAndOthersAreAbsentWithoutNewBitmaps) {
  with_database([&] {
    RowSet* rows = rowset_create(DB, PAGE);
    ASSERT_NE(rows, nullptr);
    struct Row {
      uint32_t page;
      uint8_t slot;
    };
    // Slots at both ends, at group edges (31/32, 223/224) and a page index of 0.
    const Row added[] = {{7, 0},      {7, 255},     {0, 0},    {1, 31},     {1, 32},
                         {0x0FFFFFFF, 224}, {40000, 223}, {9, 254}, {100000, 0}, {5, 1}};
    for (const Row& r : added) ASSERT_EQ(rowset_add(rows, r.page, r.slot), ERR_SUCCESS);
    // Adding twice changes nothing.
    ASSERT_EQ(rowset_add(rows, 7, 0), ERR_SUCCESS);
    const uint32_t bitmaps = rowset_bitmap_count(rows);
    EXPECT_EQ(bitmaps, 8u);  // slots 0, 1, 31, 32, 223, 224, 254, 255

    struct Probe {
      uint32_t page;
      uint8_t slot;
      int want;
    };
    const Probe probes[] = {
        {7, 0, 1},        {7, 255, 1},        {0, 0, 1},         {1, 31, 1},
        {1, 32, 1},       {0x0FFFFFFF, 224, 1}, {40000, 223, 1},  {9, 254, 1},
        {100000, 0, 1},   {5, 1, 1},
        {7, 1, 0},        {8, 0, 0},          {6, 255, 0},       {0, 255, 0},
        {1, 30, 0},       {1, 33, 0},         {40000, 224, 0},   {0x0FFFFFFE, 224, 0},
        {99999, 0, 0},    {100001, 0, 0},     {5, 0, 0},
        // Slot numbers never added: in a group that exists and in groups that do not.
        {7, 2, 0},        {7, 100, 0},        {7, 128, 0},       {0, 160, 0},
        // The page index is what is kept: a row of file 1 matches the same index.
        {0x10000007, 0, 1}, {0xF0000009, 254, 1},
    };
    for (const Probe& p : probes) {
      EXPECT_EQ(rowset_contains(rows, p.page, p.slot), p.want) << p.page << "/" << int(p.slot);
    }
    EXPECT_EQ(rowset_bitmap_count(rows), bitmaps);
    EXPECT_EQ(rows->groups[3], nullptr);  // slots 96..127: never added, never probed into
    EXPECT_EQ(rows->groups[4], nullptr);  // slots 128..159: probed only
    EXPECT_EQ(rows->groups[0][2], nullptr);
    rowset_destroy(rows);
  });
}

TEST_F(RowSetTest, ManyPagesPerSlotAgreeWithAnOrderedSet) {
  with_database([&] {
    RowSet rows;
    rowset_init(&rows, DB, PAGE);
    const uint32_t chunk = (PAGE - 32) * 8;
    std::mt19937 rng(11);
    std::set<std::pair<uint32_t, uint8_t>> oracle;
    const uint8_t slots[] = {0, 3, 64, 200, 255};
    for (int i = 0; i < 20000; ++i) {
      uint8_t slot = slots[rng() % 5];
      // Pages over four chunks of each slot's bitmap, dense near the start of each.
      uint32_t page = (rng() % 4) * chunk + (rng() % 3 == 0 ? rng() % chunk : rng() % 600);
      ASSERT_EQ(rowset_add(&rows, page, slot), ERR_SUCCESS);
      oracle.insert({page, slot});
    }
    EXPECT_EQ(rowset_bitmap_count(&rows), 5u);
    // Every added row, and probes around them and at random.
    for (const auto& [page, slot] : oracle) {
      ASSERT_EQ(rowset_contains(&rows, page, slot), 1);
      for (uint32_t q : {page - 1, page + 1}) {
        if (page == 0 && q == page - 1) continue;
        EXPECT_EQ(rowset_contains(&rows, q, slot), oracle.count({q, slot}) ? 1 : 0) << q;
      }
    }
    for (int i = 0; i < 20000; ++i) {
      uint32_t page = rng() % (5 * chunk);
      uint8_t slot = static_cast<uint8_t>(rng() % 256);
      EXPECT_EQ(rowset_contains(&rows, page, slot), oracle.count({page, slot}) ? 1 : 0)
          << page << "/" << int(slot);
    }
    EXPECT_EQ(rowset_bitmap_count(&rows), 5u);
    rowset_release(&rows);
    EXPECT_EQ(rowset_bitmap_count(&rows), 0u);
    for (const auto& g : rows.groups) EXPECT_EQ(g, nullptr);
    EXPECT_EQ(rowset_contains(&rows, oracle.begin()->first, oracle.begin()->second), 0);
  });
}

TEST_F(RowSetTest, ChunkPagesComeFromTheTemporaryFileAndGoBackToIt) {
  with_database([&] {
    const uint32_t chunk = (PAGE - 32) * 8;
    std::set<uint32_t> holding_pages;  // every chunk page any set used
    auto build = [&] {
      RowSet* rows = rowset_create(DB, PAGE);
      for (uint32_t slot : {0u, 9u, 255u}) {
        for (uint32_t c = 0; c < 3; ++c) {
          ASSERT_EQ(rowset_add(rows, c * chunk + slot, static_cast<uint8_t>(slot)), ERR_SUCCESS);
        }
      }
      for (uint32_t slot : {0u, 9u, 255u}) {
        PageBitmap* b = rows->groups[slot / 32][slot % 32];
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->chunk_count, 3u);
        // Each chunk is held by a page of the temporary file.
        for (uint32_t c = 0; c < 3; ++c) {
          EXPECT_EQ(b->chunks[c].holding_page >> 28, 0xFu);
          holding_pages.insert(b->chunks[c].holding_page);
        }
      }
      rowset_destroy(rows);
    };
    build();
    EXPECT_EQ(holding_pages.size(), 9u);
    const uint32_t after_first = temp_pages();
    // Later sets reuse the pages the earlier ones gave back.
    for (int i = 0; i < 5; ++i) build();
    EXPECT_EQ(holding_pages.size(), 9u);
    EXPECT_EQ(temp_pages(), after_first);
  });
}

TEST(RowSetFitsCache, HalfTheAvailablePagesMustCoverTheNeed) {
  struct Case {
    uint32_t page_size;
    uint32_t ext0;
    uint32_t storage_pages;
    uint32_t file_pages;
    uint32_t available;
    uint64_t needed;
    bool fits;
  };
  const uint32_t T = HDR_EXT0_TABLE_PAGE_COUNT;
  const Case cases[] = {
      // The file's page count when the database keeps no count per table.
      {4096, 0, 999999, 0, 510, 255, true},
      {4096, 0, 999999, 0, 509, 255, false},
      {4096, 0, 0, 32767, 510, 255, true},
      {4096, 0, 0, 32768, 1019, 510, false},
      {4096, 0, 0, 32768, 1020, 510, true},
      {4096, 0, 0, 65535, 1020, 510, true},
      {4096, 0, 0, 0x0FFFFFFF, 2 * 2088960 - 1, 2088960, false},
      {4096, 0, 0, 0x0FFFFFFF, 2 * 2088960, 2088960, true},
      // The storage's page count with the per-table count.
      {4096, T, 70000, 10, 1530, 765, true},
      {4096, T, 70000, 10, 1529, 765, false},
      {4096, 0, 70000, 10, 1529, 255, true},
      // Smaller and larger pages.
      {1024, 0, 0, 3 * 8192, 2040, 1020, true},
      {1024, 0, 0, 3 * 8192 - 1, 1530, 765, true},
      {32768, T, 262143, 0, 510, 255, true},
      {32768, T, 262144, 0, 1019, 510, false},
      {4096, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 33423360, true},
      {4096, 0, 0, 0, 0, 255, false},
  };
  for (const Case& c : cases) {
    DbFileInfo info;
    dbinfo_init(&info);
    info.page_size = c.page_size;
    info.ext_options[0] = c.ext0;
    uint32_t table_pages = (c.ext0 & T) != 0 ? c.storage_pages : c.file_pages;
    EXPECT_EQ(rowset_pages_needed(table_pages, c.page_size), c.needed)
        << table_pages << " pages of " << c.page_size;
    EXPECT_EQ(rowset_fits_cache(&info, c.storage_pages, c.file_pages, c.available), c.fits)
        << c.page_size << " " << c.storage_pages << " " << c.file_pages << " " << c.available;
  }
}

}  // namespace
