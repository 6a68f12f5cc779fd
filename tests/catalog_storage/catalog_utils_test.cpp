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
#include "catalog/column_def.h"
#include "catalog/database_flags.h"
#include "catalog/table_def.h"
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

// Column maps: entry i of a system table's map is the database's own column named as the
// registry's layout column i, at the position the registry gives that name for the
// database's capabilities (an independent reading of the same layout), or none. A
// definition of an older format (16-bit ids: the four page-count columns of the tables'
// table are not in its rows and every later column moves up) maps the same numbers to its
// moved columns, and the missing ones to none.
TEST_F(CatalogUtilsTest, ColumnMapsNameTheDatabasesOwnColumnsInEveryFormat) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t caps = o->dict()->capabilities;
    auto expect_map = [](TableDef* t, uint32_t id, uint32_t capabilities) {
      uint32_t count = 0;
      ColumnDef* const* map = cat_column_map(t, &count);
      const SystemTableLayout* layout = systab_layout(id);
      ASSERT_NE(layout, nullptr);
      ASSERT_NE(map, nullptr);
      ASSERT_EQ(count, layout->column_count);
      for (uint32_t i = 0; i < count; ++i) {
        const int at = systab_column_position(id, layout->columns[i].name, capabilities);
        if (at < 0) {
          EXPECT_EQ(map[i], nullptr) << layout->columns[i].name;
        } else {
          ASSERT_NE(map[i], nullptr) << layout->columns[i].name;
          EXPECT_EQ(map[i]->position, static_cast<uint32_t>(at)) << layout->columns[i].name;
        }
      }
      uint32_t again = 0;
      EXPECT_EQ(cat_column_map(t, &again), map) << "built once";
    };
    for (uint32_t id : {SYSTAB_TABLES, SYSTAB_COLUMNS, SYSTAB_USERS, SYSTAB_TABLE_GRANTS, SYSTAB_OPTION_SETTINGS}) {
      SCOPED_TRACE(id);
      uint32_t status = 0;
      TableDef* t = cat_table_load(o->db, id, &status);
      ASSERT_NE(t, nullptr) << status;
      expect_map(t, id, caps);
      t->release();
    }
    // The tables' table as a database with 16-bit ids holds it.
    ASSERT_TRUE(dbcap_wide_ids(caps));
    const uint32_t narrow = caps & ~(DBCAP_WIDE_IDS | DBCAP_WIDE_IDS_B);
    uint32_t status = 0;
    TableDef* live = cat_table_load(o->db, SYSTAB_TABLES, &status);
    ASSERT_NE(live, nullptr);
    TableDef* old = TableDef::clone(live);
    live->release();
    ASSERT_NE(old, nullptr);
    uint32_t removed = 0;
    for (ColumnDef** link = &old->columns; *link != nullptr;) {
      ColumnDef* c = *link;
      if (systab_column_position(SYSTAB_TABLES, c->name_text(), narrow) < 0) {
        *link = c->next;
        c->next = nullptr;
        col_free_list(c, true);
        ++removed;
        --old->column_count;
        continue;
      }
      c->position -= removed;
      link = &c->next;
    }
    EXPECT_EQ(removed, 4u);
    ASSERT_TRUE(cat_fill_column_map(old, SYSTAB_TABLES));
    expect_map(old, SYSTAB_TABLES, narrow);
    old->release();
    // A user table has no registry layout: no map.
    const uint32_t user_table = create_table(o->db, "plain", 5);
    ASSERT_NE(user_table, 0u);
    TableDef* plain = cat_table_load(o->db, user_table, &status);
    ASSERT_NE(plain, nullptr);
    uint32_t count = 7;
    EXPECT_EQ(cat_column_map(plain, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(cat_fill_column_map(plain, user_table));
    plain->release();
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

}  // namespace catalog_utils_test
