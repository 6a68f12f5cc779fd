// The small row, direction and kind tests of a table instance (exec/table_instance_row.h):
// the page-edge flag is taken once and leaves the stored part's other flags alone, "no
// row" is position 0 with the empty slot, and the kind tests read a missing definition as
// a base table.
#include "exec/table_instance_row.h"

#include <gtest/gtest.h>

namespace {

TEST(TableInstanceRowTest, CrossedPageIsTakenOnceAndOtherFlagsStay) {
  struct Case {
    uint32_t stored_flags;
    bool crossed;
  };
  const Case cases[] = {
      {0, false},
      {TINST_CROSSED_PAGE, true},
      {TINST_CROSSED_PAGE | TINST_VALUES_LOADED | TINST_FOR_UPDATE, true},
      {TINST_VALUES_LOADED | TINST_BACKWARD, false},
      {~0u, true},
  };
  for (const Case& c : cases) {
    TableInstance inst;
    inst.stored.flags = c.stored_flags;
    EXPECT_EQ(tinst_take_crossed_page(&inst), c.crossed) << std::hex << c.stored_flags;
    EXPECT_EQ(inst.stored.flags, c.stored_flags & ~TINST_CROSSED_PAGE) << std::hex << c.stored_flags;
    // Taken: a second call sees no edge until the stored part crosses another.
    EXPECT_FALSE(tinst_take_crossed_page(&inst));
  }
}

TEST(TableInstanceRowTest, ClearedRowIsPositionZeroWithTheEmptySlot) {
  const BtreeRowId rows[] = {{7, 0}, {0, 0}, {0xFFFFFFFFu, 254}, {12, ROW_SLOT_NONE}};
  for (const BtreeRowId& r : rows) {
    TableInstance inst;
    inst.stored.row = r;
    EXPECT_EQ(tinst_on_row(&inst), r.slot != ROW_SLOT_NONE) << r.page << ":" << int(r.slot);
    tinst_clear_row(&inst);
    EXPECT_FALSE(tinst_on_row(&inst));
    EXPECT_EQ(inst.stored.row.page, 0u);
    EXPECT_EQ(inst.stored.row.slot, ROW_SLOT_NONE);
  }
}

TEST(TableInstanceRowTest, KindAndDirectionTests) {
  struct Case {
    int32_t kind;  // 0: no definition
    bool temporary;
    bool provider;
  };
  const Case cases[] = {
      {0, false, false},
      {TABLE_KIND_BASE, false, false},
      {TABLE_KIND_TEMP_GLOBAL, true, false},
      {TABLE_KIND_TEMP_LOCAL, true, false},
      {TABLE_KIND_PROVIDER, false, true},
  };
  for (const Case& c : cases) {
    TableDef* def = c.kind != 0 ? new TableDef() : nullptr;
    if (def != nullptr) def->kind = c.kind;
    TableInstance inst;
    inst.table = def;
    EXPECT_EQ(tinst_table_kind(&inst), c.kind != 0 ? c.kind : TABLE_KIND_BASE);
    EXPECT_EQ(tinst_is_temporary(&inst), c.temporary) << c.kind;
    EXPECT_EQ(tinst_is_provider_table(&inst), c.provider) << c.kind;
    inst.table = nullptr;
    delete def;
  }
  TableInstance inst;
  EXPECT_FALSE(tinst_descending(&inst));
  inst.flags = TINST_DESCENDING | TINST_ROW_CACHED;
  EXPECT_TRUE(tinst_descending(&inst));
  // The stored part's backward flag is a word of its own.
  inst.flags = TINST_ROW_CACHED;
  inst.stored.flags = TINST_BACKWARD;
  EXPECT_FALSE(tinst_descending(&inst));
}

}  // namespace
