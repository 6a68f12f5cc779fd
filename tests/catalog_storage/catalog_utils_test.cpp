// The catalog's row stream (catalog/catalog_utils.h) over a new database's catalog: every
// row of a system table reaches the consumer once, with the position a plain catalog cursor
// gives it; a consumer that stops ends the stream; a table that cannot be opened is an
// error. With it the edge cases of the group's older routines: the highest value of an
// empty table is 0, and a 16-bit table id cell of 0xFFFF reads as -1.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "catalog/catalog_row.h"
#include "catalog/catalog_utils.h"
#include "catalog/database_dictionary.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog_open_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace catalog_utils_test {

using namespace catalog_open_support;

class Collect final : public CatRowConsumer {
 public:
  explicit Collect(int64_t stop_after = -1) : stop_after_(stop_after) {}
  bool row(const CatalogRow& r, CatalogRowId at) override {
    rows.emplace_back(at.page, at.slot);
    first_cells.push_back(r.number(0));
    return stop_after_ < 0 || static_cast<int64_t>(rows.size()) < stop_after_;
  }
  std::vector<std::pair<uint32_t, uint8_t>> rows;
  std::vector<int64_t> first_cells;

 private:
  int64_t stop_after_;
};

class CatalogUtilsTest : public CatalogFileTest {};

TEST_F(CatalogUtilsTest, StreamingDeliversEveryRowOnceAndStopsWhenAsked) {
  in_new_catalog([&](OpenDb* o) {
    for (uint32_t table : {SYSTAB_TABLES, SYSTAB_COLUMNS}) {
      std::set<std::pair<uint32_t, uint8_t>> want;
      {
        CatalogCursor c(o->db, table);
        ASSERT_TRUE(c);
        CatalogRow row;
        CatalogRowId at;
        while (tcur_fetch_row(c.get(), &row, &at) != 0) want.emplace(at.page, at.slot);
      }
      ASSERT_GT(want.size(), 2u) << table;
      Collect all;
      EXPECT_EQ(cat_stream_rows(o->db, table, &all), static_cast<int64_t>(want.size())) << table;
      EXPECT_FALSE(err_pending()) << err_current_number();
      const std::set<std::pair<uint32_t, uint8_t>> got(all.rows.begin(), all.rows.end());
      EXPECT_EQ(got.size(), all.rows.size()) << "a row streamed twice in table " << table;
      EXPECT_EQ(got, want) << table;
      Collect two(2);
      EXPECT_EQ(cat_stream_rows(o->db, table, &two), 2);
      EXPECT_EQ(two.rows.size(), 2u);
    }
    Collect none;
    EXPECT_EQ(cat_stream_rows(o->db, 250, &none), -1);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    EXPECT_TRUE(none.rows.empty());
    err_clear();
  });
}

TEST_F(CatalogUtilsTest, EdgeCasesOfTheGroup) {
  in_new_catalog([&](OpenDb* o) {
    // A system table with no rows in a new database.
    EXPECT_EQ(cat_max_column_value(o->db, SYSTAB_TRIGGERS, 0), 0);
    EXPECT_FALSE(err_pending()) << err_current_number();
    DbDictionary narrow;
    narrow.capabilities = 0;
    EXPECT_EQ(static_cast<int32_t>(cat_value_id(&narrow, 0xFFFF, true)), -1);
    EXPECT_EQ(cat_value_id(&narrow, 0x1FFFE, true), 0xFFFEu);
  });
}

}  // namespace catalog_utils_test
