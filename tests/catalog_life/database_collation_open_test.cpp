// A database whose collation was set starts again with it through the product start and
// open (db_start_database), after a clean stop and after a kill that loses every unsynced
// write; names and character values then compare and fold case under it. A read-only
// start refuses to set a collation and keeps the file's.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cache/db_header.h"
#include "catalog/catalog_row.h"
#include "catalog/database_collation.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "database_life_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "txn/checkpoint.h"
#include "values/collation.h"

namespace database_collation_open_test {

using namespace life_test;

constexpr int16_t kId = 12;
constexpr const char* kLabel = "byte order";

// Sorts by byte value and folds no case, with ASCII letter, digit and blank classes.
std::vector<uint8_t> byte_order_image() {
  std::vector<uint8_t> image(CPT_IMAGE_SIZE);
  for (int b = 0; b < 256; ++b) {
    image[b] = uint8_t(b);
    image[256 + b] = uint8_t(b);
    image[512 + b] = uint8_t(b >= 'a' && b <= 'z' ? b - 32 : b);
    image[768 + b] = uint8_t(b >= 'A' && b <= 'Z' ? b + 32 : b);
    uint8_t cls = 0;
    if (b == ' ' || (b >= 9 && b <= 13)) cls = CPT_CLASS_BLANK;
    if (b >= '0' && b <= '9') cls = CPT_CLASS_DIGIT;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) cls = CPT_CLASS_LETTER;
    image[1024 + b] = cls;
  }
  return image;
}

int16_t file_collation_id(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  uint8_t bytes[2] = {};
  f.seekg(HDR_OFF_COLLATION_ID);
  f.read(reinterpret_cast<char*>(bytes), 2);
  return int16_t(uint16_t(bytes[0] | bytes[1] << 8));
}

int compare_values(const Database* db, const char* a, const char* b) {
  return coll_compare_sorted(reinterpret_cast<const uint8_t*>(a), std::strlen(a), reinterpret_cast<const uint8_t*>(b),
                             std::strlen(b), db->collation);
}

class DatabaseCollationOpenTest : public DatabaseLifeTest {
 protected:
  // The database named `name` is entered, given the byte-order collation (rows committed,
  // then the collation set), and left.
  void set_byte_order(const char* name) {
    Database* db = enter(name);
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      const std::vector<uint8_t> image = byte_order_image();
      CatalogRow row;
      row.set_number(0, kId);
      row.set_text(1, kLabel);
      row.set_text(2, "bytes in order");
      row.set_text(3, reinterpret_cast<const char*>(image.data()), uint32_t(image.size()));
      current_conn() = &c;
      {
        CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
        CatalogRowId at;
        ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLLATIONS, row, true), 1) << err_current_number();
        CatalogRow texts;
        texts.set_text(0, kLabel);
        texts.set_number(1, kId);
        texts.set_text(2, "utf-8");
        texts.set_text(3, "bytes in order, letter case kept");
        ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLLATION_TEXTS, texts, true), 1) << err_current_number();
      }
      ASSERT_TRUE(txn_commit(&c.txn));
      ASSERT_EQ(db_set_collation(db, "BYTE ORDER"), uint32_t{ERR_SUCCESS}) << err_current_number();
      current_conn() = nullptr;
    }
    EXPECT_EQ(db->header.collation_id, kId);
    leave(db);
  }
  // The collation in effect in the database named `name`.
  void expect_byte_order(const char* name) {
    Database* db = enter(name);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->header.collation_id, kId);
    EXPECT_NE(cset_compare_names("Orders", "ORDERS", db->collation), 0);
    EXPECT_EQ(cset_compare_names("Orders", "Orders", db->collation), 0);
    EXPECT_LT(compare_values(db, "Z", "a"), 0);
    EXPECT_EQ(db->collation->upper_map[uint8_t('q')], 'Q');
    EXPECT_EQ(db->case_table_block[uint8_t('q')], 'Q');
    ASSERT_NE(db->collation->texts[0], nullptr);
    EXPECT_STREQ(db->collation->texts[0], kLabel);
    leave(db);
  }
};

TEST_F(DatabaseCollationOpenTest, ADatabaseStartsAgainWithTheCollationItWasGiven) {
  const std::string path = dir_.file("collated.db");
  write_file(path);
  start_cache(512);
  in_life_task([&] {
    ASSERT_EQ(start(path, "collated", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("collated");
    ASSERT_NE(db, nullptr);
    // A new database has the default collation: names ignore letter case.
    EXPECT_EQ(db->header.collation_id, 0);
    EXPECT_EQ(cset_compare_names("Orders", "ORDERS", db->collation), 0);
    leave(db);
    set_byte_order("collated");
    EXPECT_EQ(file_collation_id(path), kId);
    EXPECT_EQ(db_stop("collated", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
  start_cache(512);
  in_life_task([&] {
    ASSERT_EQ(start(path, "collated", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    expect_byte_order("collated");
    EXPECT_EQ(db_stop("collated", false, false), DBSTART_ROW_STARTED);
  });
  // Read-only: setting a collation is refused (121) and the file keeps its id.
  in_life_task([&] {
    DatabaseStartEntry e = entry_for(path, "collated", false);
    e.open_flags |= DBSTART_READ_ONLY;
    ASSERT_EQ(db_start_database(&e, nullptr), DBSTART_ROW_STARTED) << err_current_state()->args;
    expect_byte_order("collated");
    Database* db = enter("collated");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db_set_collation(db, kLabel), uint32_t{ERR_DATABASE_READ_ONLY});
    err_clear();
    EXPECT_EQ(db->header.collation_id, kId);
    leave(db);
    EXPECT_EQ(db_stop("collated", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
  EXPECT_EQ(file_collation_id(path), kId);
}

TEST_F(DatabaseCollationOpenTest, TheCollationSurvivesAKillThatLosesUnsyncedWrites) {
  const std::string path = dir_.file("killed.db");
  write_file(path);
  test_file_track_unsynced(true);
  start_cache(64);
  in_life_task([&] {
    ASSERT_EQ(start(path, "killed", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    set_byte_order("killed");
    // The kill: no final checkpoint, cached changes discarded.
    Database* db = db_list_find_by_name(test_list(), "killed");
    ASSERT_NE(db, nullptr);
    db_close(db, true, true);
    db_release(db);
  });
  stop_cache();
  cache_test::crash_disk();
  test_file_track_unsynced(false);
  EXPECT_EQ(file_collation_id(path), kId);
  start_cache(64);
  in_life_task([&] {
    ASSERT_EQ(start(path, "killed", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    expect_byte_order("killed");
    EXPECT_EQ(db_stop("killed", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
  EXPECT_EQ(file_collation_id(path), kId);
}

}  // namespace database_collation_open_test
