// The disk transfer-time model: defaults per page size, interpolation, the stored rows of
// table 60 byte for byte through close and reopen, calibration of a real file and resets.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "cache/database_file.h"
#include "catalog/catalog_interface.h"
#include "runtime/error_state.h"
#include "stats_test_support.h"
#include "txn/txn_end.h"

namespace disk_model_test {

using catalog_open_support::OpenDb;
using stats_test::StatsFileTest;

constexpr uint32_t kColumnStatistics = DBCAP_COLUMN_STATISTICS;

DatabaseFile* main_file(Database* db) { return db_file_set(db)->files[0]; }

// The stored bytes as the format describes them, built here on their own.
std::vector<uint8_t> expected_bytes(const uint32_t* first, const uint32_t* second) {
  std::vector<uint8_t> out;
  auto put = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(7);
  for (int i = 0; i < 7; ++i) put(first[i]);
  for (int i = 0; i < 7; ++i) put(second[i]);
  return out;
}

// Every row of table 60: (file number, kind, bytes).
struct StoredModel {
  int64_t file;
  int64_t kind;
  std::vector<uint8_t> bytes;
};
std::vector<StoredModel> stored_models(Database* db) {
  std::vector<StoredModel> rows;
  CatalogRowCursor c(db, SYSTAB_DISK_COST_MODEL, false);
  EXPECT_TRUE(c.usable());
  for (;;) {
    const int at = c.fetch();
    EXPECT_GE(at, 0);
    if (at <= 0) break;
    CatalogRow row;
    c.row(&row);
    uint32_t n = 0;
    const char* text = row.text(3, &n);
    rows.push_back(StoredModel{row.number(1), row.number(2),
                               std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text),
                                                    reinterpret_cast<const uint8_t*>(text) + n)});
  }
  return rows;
}

class DiskModelTest : public StatsFileTest {};

TEST(DiskModelArrays, DefaultsFollowThePageSizeAndTheLargeBandFactor) {
  DatabaseFile file;
  struct Case {
    uint32_t page_size;
    uint32_t transfer;
  } cases[] = {{512, 5}, {1024, 5}, {2048, 10}, {4096, 20}, {8192, 40}, {16384, 80}, {32768, 160}, {65536, 160}};
  const uint32_t positioning[8] = {30, 45, 65, 90, 120, 160, 210, 210};
  const uint32_t bands[8] = {2, 8, 32, 128, 512, 2048, 8192, 32768};
  for (const Case& c : cases) {
    disk_model_set_defaults(&file, c.page_size);
    for (int i = 0; i < 8; ++i) {
      const uint32_t first = positioning[i] + c.transfer;
      EXPECT_EQ(file.model_bands[i], bands[i]) << c.page_size;
      EXPECT_EQ(file.model_read_costs[i], first) << c.page_size << " band " << i;
      EXPECT_EQ(file.model_write_costs[i], i < 4 ? first : first * 3 / 2) << c.page_size << " band " << i;
    }
  }
}

TEST(DiskModelArrays, InterpolationFollowsTheBands) {
  const uint32_t bands[8] = {2, 8, 32, 128, 512, 2048, 8192, 32768};
  const uint32_t first[8] = {10, 20, 40, 80, 160, 320, 640, 640};
  const uint32_t second[8] = {10, 20, 40, 80, 240, 480, 960, 960};
  const uint32_t falling[8] = {100, 40, 40, 40, 40, 40, 40, 40};
  struct Case {
    const uint32_t* costs;
    float pages;
    uint32_t expected;
  } cases[] = {
      {first, 0.0f, 10},         {first, 1.9f, 10},  // below band 0
      {first, 2.0f, 10},         {first, 8.0f, 20},    {first, 128.0f, 80}, {first, 8192.0f, 640},  // at a band
      {first, 5.0f, 15},         {first, 5.9f, 15},  // between: the page count truncated
      {first, 20.0f, 30},        {first, 1280.0f, 240},
      {first, 32768.0f, 640},    {first, 1e9f, 640},   {first, 20000.0f, 640},  // at or beyond the last
      {second, 32768.0f, 960},   {second, 320.0f, 160},
      {falling, 5.0f, 70},  // a measured cost may fall: signed arithmetic
      {first, -3.0f, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(disk_model_interpolate(bands, c.costs, c.pages), c.expected) << c.pages;
  }
}

TEST_F(DiskModelTest, StoredModelsRoundTripTable60ByteForByte) {
  const uint32_t first[8] = {11, 22, 33, 44, 55, 66, 0x01020304, 0x01020304};
  const uint32_t second[8] = {11, 22, 33, 44, 82, 99, 0xFFFFFFFF, 0xFFFFFFFF};
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, kColumnStatistics);
    ASSERT_NE(o, nullptr);
    {
      CatalogRowCursor c(o->db, SYSTAB_DISK_COST_MODEL, true);
      ASSERT_TRUE(c.usable());
      const uint32_t old_first[8] = {1, 1, 1, 1, 1, 1, 1, 1};
      ASSERT_TRUE(disk_model_store_row(&c, old_first, old_first, 0, DISK_MODEL_KIND));
    }
    {
      // The second store of the same file replaces the costs of its row.
      CatalogRowCursor c(o->db, SYSTAB_DISK_COST_MODEL, true);
      ASSERT_TRUE(disk_model_store_row(&c, first, second, 0, DISK_MODEL_KIND));
    }
    {
      // A model of another kind (ignored by the load).
      CatalogRowCursor c(o->db, SYSTAB_DISK_COST_MODEL, true);
      ASSERT_TRUE(disk_model_store_row(&c, second, second, 0, 2));
    }
    ASSERT_TRUE(txn_commit(&o->a->txn));
    std::vector<StoredModel> rows = stored_models(o->db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].file, 0);
    EXPECT_EQ(rows[0].kind, 1);
    EXPECT_EQ(rows[0].bytes, expected_bytes(first, second));
    close(std::move(o));

    auto again = open_with(CatalogOpen::OPEN, kColumnStatistics);
    ASSERT_NE(again, nullptr);
    DatabaseFile* f = main_file(again->db);
    ASSERT_TRUE(disk_model_load_all(again->db));
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(f->model_read_costs[i], first[i]) << i;
      EXPECT_EQ(f->model_write_costs[i], second[i]) << i;
    }
    EXPECT_EQ(f->model_read_costs[7], first[6]);
    EXPECT_EQ(f->model_write_costs[7], second[6]);
    EXPECT_EQ(f->model_bands[5], 2048u);  // the bands stay the defaults
    close(std::move(again));
  });
  stop_cache();
}

TEST(DiskModelArrays, StoredBytesAreCheckedBeforeUse) {
  DatabaseFile file;
  disk_model_set_defaults(&file, 4096);
  const uint32_t before6 = file.model_read_costs[6];
  uint8_t bytes[DISK_MODEL_ROW_BYTES];
  const uint32_t costs[8] = {5, 6, 7, 8, 9, 10, 11, 11};
  disk_model_encode(costs, costs, bytes);
  // Too short, and a count of 0: nothing changes.
  EXPECT_FALSE(disk_model_apply_bytes(&file, bytes, DISK_MODEL_ROW_BYTES - 1));
  bytes[0] = 0;
  EXPECT_FALSE(disk_model_apply_bytes(&file, bytes, DISK_MODEL_ROW_BYTES));
  EXPECT_EQ(file.model_read_costs[0], 30u + 20u);
  // A count of 3: entries 0..2 taken, entry 3 repeats entry 2, the rest stay.
  bytes[0] = 3;
  EXPECT_TRUE(disk_model_apply_bytes(&file, bytes, DISK_MODEL_ROW_BYTES));
  EXPECT_EQ(file.model_read_costs[2], 7u);
  EXPECT_EQ(file.model_read_costs[3], 7u);
  EXPECT_EQ(file.model_read_costs[6], before6);
  // A count above 7 is taken as 7.
  bytes[0] = 200;
  EXPECT_TRUE(disk_model_apply_bytes(&file, bytes, DISK_MODEL_ROW_BYTES));
  EXPECT_EQ(file.model_read_costs[6], 11u);
  EXPECT_EQ(file.model_read_costs[7], 11u);
}

TEST_F(DiskModelTest, CalibrationRefusesAndThenMeasuresARealFile) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto plain = open_with(CatalogOpen::CREATE, 0);
    ASSERT_NE(plain, nullptr);
    // Without column statistics: 318 with the feature's text.
    EXPECT_FALSE(disk_model_calibrate_file(plain->db, 0));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_NEEDS_NEWER_FORMAT});
    EXPECT_STREQ(err_current_state()->args, "column statistics");
    err_clear();
    EXPECT_FALSE(disk_model_reset_all(plain->db));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_NEEDS_NEWER_FORMAT});
    err_clear();
    close(std::move(plain));

    auto o = open_with(CatalogOpen::OPEN, kColumnStatistics);
    ASSERT_NE(o, nullptr);
    DatabaseFile* f = main_file(o->db);
    disk_model_set_defaults_all(o->db);
    // A file smaller than the sixth band, and a file that is not there: 21.
    ASSERT_LT(f->page_count(), 2048u);
    EXPECT_FALSE(disk_model_calibrate_file(o->db, 0));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_DBFILE_NOT_USABLE});
    err_clear();
    EXPECT_FALSE(disk_model_calibrate_file(o->db, 9));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_DBFILE_NOT_USABLE});
    err_clear();

    dbf_extend(f, 2100 - f->page_count());
    const uint32_t d = f->page_count();
    ASSERT_GE(d, 2048u);
    ASSERT_LT(d, 8192u);
    // No definition statement may start: nothing measured, nothing stored, no error.
    host_.allow_definitions = false;
    EXPECT_FALSE(disk_model_calibrate_file(o->db, 0));
    EXPECT_FALSE(err_pending());
    EXPECT_TRUE(stored_models(o->db).empty());
    host_.allow_definitions = true;

    const uint32_t default6 = f->model_read_costs[6];
    ASSERT_TRUE(disk_model_calibrate_file(o->db, 0)) << err_current_number();
    EXPECT_EQ(host_.begun.load(), host_.ended.load());
    const DiskModelMeasurement m = test_disk_model_last_measurement();
    // d = the file's pages (2048 .. 8191): bands 0..5 measured, band 6 (8192 pages) does not fit and keeps its
    // value; entry 7 repeats entry 6.
    ASSERT_EQ(m.bands_measured, 6u);
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t b = f->model_bands[i];
      EXPECT_EQ(m.pages_read[i], uint64_t{b} * (d / b)) << i;
      EXPECT_GE(f->model_read_costs[i], 1u) << i;
      EXPECT_EQ(f->model_write_costs[i],
                i < 4 ? f->model_read_costs[i] : std::max<uint32_t>(1, f->model_read_costs[i] * 3 / 2))
          << i;
      std::printf("band %u (%u pages): %llu pages in %llu ns -> cost %u%s\n", i, b,
                  static_cast<unsigned long long>(m.pages_read[i]), static_cast<unsigned long long>(m.read_ns[i]),
                  f->model_read_costs[i], m.direct ? " (direct)" : " (dropped cache)");
    }
    EXPECT_EQ(f->model_read_costs[6], default6);
    EXPECT_EQ(f->model_read_costs[7], default6);
    std::vector<StoredModel> rows = stored_models(o->db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bytes, expected_bytes(f->model_read_costs, f->model_write_costs));

    // Reset of the one file: its row goes, its model is the defaults again.
    EXPECT_TRUE(disk_model_reset_file(o->db, 0));
    EXPECT_TRUE(stored_models(o->db).empty());
    EXPECT_EQ(f->model_read_costs[0], 30u + 20u);
    // Reset of every file after a new calibration.
    ASSERT_TRUE(disk_model_calibrate_file(o->db, 0));
    ASSERT_EQ(stored_models(o->db).size(), 1u);
    EXPECT_TRUE(disk_model_reset_all(o->db));
    EXPECT_TRUE(stored_models(o->db).empty());
    EXPECT_EQ(f->model_read_costs[0], 30u + 20u);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));
  });
  stop_cache();
}

}  // namespace disk_model_test
