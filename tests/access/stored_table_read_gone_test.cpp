// The read of a position that holds no row lock (stab_read_current_or_gone): a row removed
// under the position since the move onto it is gone, not damaged, however the position was
// taken; bad bytes in a row still there, or an emptied slot under a held lock, are damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "access/btree_entry.h"
#include "access/index_access.h"
#include "access/btree_page.h"
#include "access/row_page.h"
#include "access/table_check.h"
#include "access/table_storage_ops.h"
#include "access/index_scan.h"
#include "cache/database_file.h"
#include "common/task_trace.h"
#include "runtime/error_state.h"
#include "row_lock_test_support.h"
#include "stored_table_fixture_test_support.h"

namespace stored_table_read_gone_test {

using namespace row_test;

// Row locks whose mode is shared while `held`, as a lock taken on the row would be.
class HeldRowLocks final : public PlainRowLocks {
 public:
  uint32_t mode(const RowLock*) override { return held ? STAB_MODE_SHARED : STAB_MODE_NONE; }
  bool held = false;
};

class StoredTableReadGoneTest : public StoredTableFixture<HeldRowLocks> {
 protected:
  RowValues row_of(uint32_t k, uint32_t width) {
    RowValues v;
    v.present.assign(layout_.column_count, true);
    v.bytes.assign(layout_.column_count, std::string(width, static_cast<char>('a' + k % 26)));
    v.bytes[0] = "row " + std::to_string(k);
    return v;
  }
  // Rows 0..n-1, each `width` bytes wide; their locators.
  std::vector<RowLocator> store(uint32_t n, uint32_t width) {
    std::vector<RowLocator> out;
    for (uint32_t k = 0; k < n; ++k) out.push_back(insert(row_of(k, width)));
    return out;
  }
  // Takes a row away as a rollback of its insert does.
  void roll_back(RowLocator l) {
    rowpg_mark_deleted(&l, ts_);
    rowpg_delete_row(&l, ts_, &layout_);
  }
  // Moves a table scan onto the row at `at`; the rows it met before, by locator.
  std::vector<std::pair<uint32_t, uint8_t>> scan_to(StabInstance* inst, const RowLocator& at) {
    std::vector<std::pair<uint32_t, uint8_t>> met;
    for (uint32_t r = stab_first(inst); r == 1; r = stab_next(inst)) {
      if (inst->row.page == at.page && inst->row.slot == at.slot) return met;
      met.emplace_back(inst->row.page, inst->row.slot);
    }
    ADD_FAILURE() << "the scan never met the row";
    return met;
  }
  // A binary index over column 1 of the table just opened, kept by the table's row writes.
  BtreeIndex* index_by_key() {
    key_source_ = std::make_unique<StabRowSource>(ts_, &layout_);
    by_key_ = std::make_unique<BtreeIndex>();
    open_binary_column_index(by_key_.get(), 1, 0, false, key_source_.get());
    index_list_ = {by_key_.get()};
    return by_key_.get();
  }

  std::unique_ptr<StabRowSource> key_source_;
  std::unique_ptr<BtreeIndex> by_key_;
};

// The ways a position is taken and its row goes: each read answers "gone" with no error,
// nothing marked damaged, no values and the position on no row; the scan goes on to the
// rows after it.
TEST_F(StoredTableReadGoneTest, RowRemovedUnderAPositionWithoutALockIsGone) {
  enum class How { ScanRowRemoved, ScanPageReleased, SetRowSlotEmptied };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {
      {"a table scan's row removed", How::ScanRowRemoved},
      {"the only row of a table scan's page removed, the page released", How::ScanPageReleased},
      {"a row positioned by id removed", How::SetRowSlotEmptied},
  };
  make_layout(8);
  start_cache(512);
  in_task([&] {
    for (const Case& c : cases) {
      TASK_TRACE(c.name);
      open_new_table();
      // Rows of some 1400 bytes: two to a page, so a page in the middle of the chain can empty.
      std::vector<RowLocator> rows = store(12, 200);
      ASSERT_NE(rows[4].page, rows[0].page);
      ASSERT_NE(rows[4].page, rows.back().page);
      StabInstance inst;
      init(&inst, 0);
      RowLocator target = rows[4];
      std::vector<std::pair<uint32_t, uint8_t>> met;
      if (c.how == How::SetRowSlotEmptied) {
        ASSERT_EQ(stab_set_row(&inst, BtreeRowId{target.page, target.slot}), STAB_OK);
      } else {
        met = scan_to(&inst, target);
      }
      uint32_t met_and_removed = 0;
      if (c.how == How::ScanPageReleased) {
        for (const RowLocator& l : rows) {
          if (l.page != target.page || l.slot == target.slot) continue;
          roll_back(l);
          for (const auto& m : met) met_and_removed += m.first == l.page && m.second == l.slot ? 1 : 0;
        }
      }
      const uint32_t pages_before = ts_->primary.page_count;
      roll_back(target);
      if (c.how == How::ScanPageReleased) {
        EXPECT_EQ(ts_->primary.page_count, pages_before - 1) << c.name;
      }
      RowNodes nodes = fresh_nodes();
      bool gone = false;
      err_clear();
      EXPECT_EQ(stab_read_current_or_gone(&inst, nodes.pointers(), &gone), STAB_OK) << c.name;
      EXPECT_TRUE(gone) << c.name;
      EXPECT_FALSE(err_pending()) << c.name;
      EXPECT_EQ(inst.row.slot, ROW_SLOT_NONE) << c.name;
      EXPECT_TRUE(nodes[0].flags & EXPR_NULL) << c.name;
      EXPECT_TRUE(nodes[1].flags & EXPR_NULL) << c.name;
      EXPECT_EQ(dbf_damaged_page(store_test::DB), 0u) << c.name;
      if (c.how != How::SetRowSlotEmptied) {
        // The scan goes on with the rows after the one that went.
        uint32_t after = 0;
        for (uint32_t r = stab_next(&inst); r == 1; r = stab_next(&inst)) {
          RowNodes more = fresh_nodes();
          ASSERT_EQ(stab_read_current_or_gone(&inst, more.pointers(), &gone), STAB_OK) << c.name;
          EXPECT_FALSE(gone) << c.name;
          drop_nodes(more);
          ++after;
        }
        EXPECT_EQ(after, static_cast<uint32_t>(ts_->live_rows) - (met.size() - met_and_removed)) << c.name;
      }
      stab_drop_access_method(&inst);
      for (const RowLocator& l : rows) {
        if (l.page == target.page && (l.slot == target.slot || c.how == How::ScanPageReleased)) continue;
        roll_back(l);
      }
      close_new_table();
    }
  });
}

// An index scan stands on a row; a rollback removes the row's entry, then the row, and
// the row's page (its only row gone) is released and taken at once for an index page. The
// read finds no row of the table there, yet the scan's handle was told of the entry's
// removal: the row is gone, not damaged, and the scan goes on with the entries after it.
TEST_F(StoredTableReadGoneTest, IndexScansRowWhosePageWasReleasedAndTakenIsGone) {
  make_layout(8);
  start_cache(512);
  in_task([&] {
    open_new_table();
    BtreeIndex& by_key = *index_by_key();
    std::vector<RowLocator> rows;
    std::vector<RowValues> values;
    {
      StabInstance writer;
      init(&writer, 0);
      for (uint32_t k = 0; k < 12; ++k) {
        values.push_back(row_of(k, 200));
        RowNodes nodes = nodes_for(values.back());
        ASSERT_EQ(stab_insert_row(&writer, nodes.pointers()), STAB_OK);
        drop_nodes(nodes);
        rows.push_back(RowLocator{});
        rows.back().page = writer.row.page;
        rows.back().slot = writer.row.slot;
      }
      stab_drop_access_method(&writer);
    }
    const size_t t = 4;
    ASSERT_NE(rows[t].page, rows[0].page);
    ASSERT_NE(rows[t].page, rows.back().page);
    StabInstance inst;
    init(&inst, 0);
    inst.path = &by_key;
    uint32_t met = 0;
    for (uint32_t r = stab_first(&inst); r == 1; r = stab_next(&inst)) {
      if (inst.row.page == rows[t].page && inst.row.slot == rows[t].slot) break;
      ++met;
    }
    ASSERT_EQ(inst.row.page, rows[t].page);
    // The rollback of the inserts on that page: entries first, then the rows.
    uint32_t removed_after = 0;
    const uint32_t pages_before = ts_->primary.page_count;
    for (size_t k = 0; k < rows.size(); ++k) {
      if (rows[k].page != rows[t].page) continue;
      RowNodes nodes = nodes_for(values[k]);
      ASSERT_EQ(btree_delete_row_key(&by_key, nodes.pointers(), layout_.column_count,
                                     BtreeRowId{rows[k].page, rows[k].slot}, nullptr),
                STAB_OK);
      drop_nodes(nodes);
      roll_back(rows[k]);
      removed_after += values[k].bytes[0] > values[t].bytes[0] ? 1 : 0;
    }
    ASSERT_EQ(ts_->primary.page_count, pages_before - 1);
    // The released page is the next one given out: an index root of the same table.
    const uint32_t taken = btree_create_root(store_test::DB, store_test::PAGE, by_key.wide, 0, 500);
    ASSERT_EQ(taken, rows[t].page);
    RowNodes nodes = fresh_nodes();
    bool gone = false;
    err_clear();
    EXPECT_EQ(stab_read_current_or_gone(&inst, nodes.pointers(), &gone), STAB_OK);
    EXPECT_TRUE(gone);
    EXPECT_FALSE(err_pending()) << err_current_state()->args;
    EXPECT_EQ(inst.row.slot, ROW_SLOT_NONE);
    EXPECT_TRUE(nodes[0].flags & EXPR_NULL);
    EXPECT_EQ(dbf_damaged_page(store_test::DB), 0u);
    err_clear();
    // The scan goes on with the entries after the one that went, each read whole.
    uint32_t after = 0;
    for (uint32_t r = stab_next(&inst); r == 1; r = stab_next(&inst)) {
      RowNodes more = fresh_nodes();
      ASSERT_EQ(stab_read_current_or_gone(&inst, more.pointers(), &gone), STAB_OK);
      EXPECT_FALSE(gone);
      EXPECT_EQ(bytes_of(&more[0]).compare(0, 4, "row "), 0);
      drop_nodes(more);
      ++after;
    }
    uint32_t before = 0;
    for (const RowValues& v : values) before += v.bytes[0] < values[t].bytes[0] ? 1 : 0;
    EXPECT_EQ(met, before);
    EXPECT_EQ(after, static_cast<uint32_t>(rows.size()) - before - 1 - removed_after);
    stab_drop_access_method(&inst);
    index_list_.clear();
    close_new_table();
  });
}

// The row a position stood on goes and a new row of the same table takes its place before
// the read: its slot on the same page, or its page released and taken again for the new
// row. The read finds a whole row there, but not the one the move reached: that one is
// gone (no values, no error), and the scan meets the new row where it lies, once, and
// only inside its range. Reading the new row's values at the old position answered a row
// twice (the page taken again is met a second time at the chain's end; an index scan
// meets the new row's entry later) or a row outside the range read.
TEST_F(StoredTableReadGoneTest, RowReplacedBySameTableRowBeforeTheReadIsGone) {
  enum class How { TableScanSlot, TableScanPage, IndexScanSlot, IndexRangeSlot };
  struct Case {
    const char* name;
    How how;
    uint32_t new_key;  // the new row's key number
  };
  const Case cases[] = {
      {"a table scan's slot taken by a new row", How::TableScanSlot, 20},
      {"a table scan's page released and taken again by a new row", How::TableScanPage, 20},
      {"an index scan's row slot taken by a new row whose key lies ahead", How::IndexScanSlot, 20},
      {"an index range's row slot taken by a new row outside the range", How::IndexRangeSlot, 15},
  };
  // Keys that sort as their numbers.
  auto key = [](uint32_t k) { return "row " + std::string(k < 10 ? "0" : "") + std::to_string(k); };
  make_layout(8);
  start_cache(512);
  in_task([&] {
    for (const Case& c : cases) {
      TASK_TRACE(c.name);
      open_new_table();
      const bool indexed = c.how == How::IndexScanSlot || c.how == How::IndexRangeSlot;
      BtreeIndex* by_key = indexed ? index_by_key() : nullptr;
      StabInstance writer;
      init(&writer, 0);
      auto store_row = [&](uint32_t k) {
        RowValues v = row_of(k, 200);
        v.bytes[0] = key(k);
        RowNodes nodes = nodes_for(v);
        EXPECT_EQ(stab_insert_row(&writer, nodes.pointers()), STAB_OK) << c.name;
        drop_nodes(nodes);
        RowLocator l;
        l.page = writer.row.page;
        l.slot = writer.row.slot;
        return l;
      };
      auto take_away = [&](const RowLocator& l, uint32_t k) {
        if (indexed) {
          RowValues v = row_of(k, 200);
          v.bytes[0] = key(k);
          RowNodes nodes = nodes_for(v);
          EXPECT_EQ(btree_delete_row_key(by_key, nodes.pointers(), layout_.column_count,
                                         BtreeRowId{l.page, l.slot}, nullptr),
                    STAB_OK)
              << c.name;
          drop_nodes(nodes);
        }
        roll_back(l);
      };
      // Rows of some 1600 bytes: two to a page.
      std::vector<RowLocator> rows;
      for (uint32_t k = 0; k < 12; ++k) rows.push_back(store_row(k));
      const uint32_t t = 4;
      ASSERT_NE(rows[t].page, rows[0].page) << c.name;
      ASSERT_NE(rows[t].page, rows.back().page) << c.name;
      StabInstance inst;
      init(&inst, 0);
      std::vector<std::unique_ptr<RowNodes>> bounds;
      if (indexed) inst.path = by_key;
      if (c.how == How::IndexRangeSlot) {
        // Rows 2 to 6.
        for (uint32_t k : {2u, 6u}) {
          RowValues v = row_of(k, 200);
          v.bytes[0] = key(k);
          bounds.push_back(std::make_unique<RowNodes>(nodes_for(v)));
        }
        ASSERT_EQ(stab_set_range(&inst, bounds[0]->pointers(), 1, false, bounds[1]->pointers(), 1, false), STAB_OK)
            << c.name;
      }
      std::vector<std::string> answered;
      auto read_here = [&](bool* gone) {
        RowNodes nodes = fresh_nodes();
        err_clear();
        EXPECT_EQ(stab_read_current_or_gone(&inst, nodes.pointers(), gone), STAB_OK) << c.name;
        EXPECT_FALSE(err_pending()) << c.name;
        if (!*gone) answered.push_back(bytes_of(&nodes[0]));
        else EXPECT_TRUE(nodes[0].flags & EXPR_NULL) << c.name;
        drop_nodes(nodes);
      };
      uint32_t r = stab_next(&inst);
      for (; r == 1; r = stab_next(&inst)) {
        if (inst.row.page == rows[t].page && inst.row.slot == rows[t].slot) break;
        bool gone = false;
        read_here(&gone);
        EXPECT_FALSE(gone) << c.name;
      }
      ASSERT_EQ(r, 1u) << c.name;
      // Keys answered before the row went; the keys live at the end.
      const std::vector<std::string> before = answered;
      std::vector<uint32_t> live;
      for (uint32_t k = 0; k < 12; ++k) live.push_back(k);
      // The row goes as a rollback takes it; for the page case its neighbour on the page too.
      take_away(rows[t], t);
      live.erase(std::find(live.begin(), live.end(), t));
      if (c.how == How::TableScanPage) {
        const uint32_t other = rows[t + 1].page == rows[t].page ? t + 1 : t - 1;
        ASSERT_EQ(rows[other].page, rows[t].page) << c.name;
        take_away(rows[other], other);
        live.erase(std::find(live.begin(), live.end(), other));
      }
      // The other pages are full: in the page case the new row gets a new page, the one
      // just released.
      const RowLocator taken = store_row(c.new_key);
      live.push_back(c.new_key);
      ASSERT_EQ(taken.page, rows[t].page) << c.name << ": the new row is on the old row's page";
      ASSERT_EQ(taken.slot, rows[t].slot) << c.name << ": the new row is in the old row's slot";
      bool gone = false;
      read_here(&gone);
      EXPECT_TRUE(gone) << c.name << ": the new row's values were answered as the old row's: "
                        << (answered.empty() ? std::string() : answered.back());
      EXPECT_EQ(dbf_damaged_page(store_test::DB), 0u) << c.name;
      for (r = stab_next(&inst); r == 1; r = stab_next(&inst)) read_here(&gone);
      EXPECT_EQ(r, 0u) << c.name;
      // Each row the scan can meet answered once: those met before, then the live rows
      // after the position (the new row among them), never a row outside the range.
      std::vector<std::string> expected = before;
      for (uint32_t k : live) {
        const std::string kk = key(k);
        if (std::find(before.begin(), before.end(), kk) != before.end()) continue;
        if (c.how == How::IndexRangeSlot && (k < 2 || k > 6)) continue;
        expected.push_back(kk);
      }
      std::vector<std::string> got = answered;
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected) << c.name;
      stab_drop_access_method(&inst);
      stab_drop_access_method(&writer);
      bounds.clear();
      index_list_.clear();
      close_new_table();
    }
  });
}

// Damage is still damage: bad bytes in a row still in place (read twice, then error 292
// and the database marked damaged), and a slot emptied under a position that holds a lock
// mode on its row (nothing may remove a locked row).
TEST_F(StoredTableReadGoneTest, BadBytesAndAnEmptySlotUnderALockAreDamage) {
  make_layout(2);
  start_cache(512);
  in_task([&] {
    open_new_table();
    std::vector<RowLocator> rows = store(6, 20);
    {
      // The first value's length byte claims more than its piece holds.
      StabInstance inst;
      init(&inst, 0);
      scan_to(&inst, rows[2]);
      CacheFrame* f = cache_->fix_for_update(store_test::DB, rows[2].page);
      uint8_t* piece = rowpg_piece_at(f->data, rows[2].slot);
      piece[piece_payload_offset(piece) + 1] = 250;
      cache_->unfix(f);
      RowNodes nodes = fresh_nodes();
      bool gone = false;
      err_clear();
      EXPECT_EQ(stab_read_current_or_gone(&inst, nodes.pointers(), &gone), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_FALSE(gone);
      EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_EQ(dbf_damaged_page(store_test::DB), rows[2].page);
      EXPECT_EQ(inst.row.slot, rows[2].slot);
      err_clear();
      drop_nodes(nodes);
      stab_drop_access_method(&inst);
    }
    {
      StabInstance inst;
      init(&inst, 0);
      scan_to(&inst, rows[4]);
      roll_back(rows[4]);
      locks_.held = true;
      RowNodes nodes = fresh_nodes();
      bool gone = false;
      err_clear();
      EXPECT_EQ(stab_read_current_or_gone(&inst, nodes.pointers(), &gone), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_FALSE(gone);
      EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
      locks_.held = false;
      err_clear();
      drop_nodes(nodes);
      stab_drop_access_method(&inst);
    }
    close_new_table();
  });
}

// An index comparison that reads a damaged row (keys longer than the eight bytes the
// entries keep, so the row decides) fails the operation with the row's damage: error 292
// naming the row's page, the database marked damaged, the index page not blamed and left
// as it was (an insertion does not go ahead at a guessed place), and the table check
// reports the damaged row.
TEST_F(StoredTableReadGoneTest, IndexComparisonWithADamagedRowIsDamage) {
  enum class Op { Insert, Lookup, Delete };
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"an insertion", Op::Insert},
      {"a lookup", Op::Lookup},
      {"a removal of another row's entry", Op::Delete},
  };
  make_layout(2);
  start_cache(512);
  in_task([&] {
    for (const Case& c : cases) {
      TASK_TRACE(c.name);
      open_new_table();
      BtreeIndex* index = index_by_key();
      StabInstance writer;
      init(&writer, 0);
      auto row = [&](const std::string& tail) {
        RowValues v = row_of(0, 20);
        v.bytes[0] = "a shared prefix " + tail;
        return v;
      };
      std::vector<BtreeRowId> ids;
      for (uint32_t k = 0; k < 5; ++k) {
        RowNodes nodes = nodes_for(row(std::to_string(100 + k)));
        ASSERT_EQ(stab_insert_row(&writer, nodes.pointers()), STAB_OK);
        drop_nodes(nodes);
        ids.push_back(writer.row);
      }
      const uint64_t rows_before = tstore_row_count(ts_);
      // Row 2's first value claims more than its piece holds. A search over the five
      // entries compares with the middle one first.
      CacheFrame* f = cache_->fix_for_update(store_test::DB, ids[2].page);
      uint8_t* piece = rowpg_piece_at(f->data, ids[2].slot);
      piece[piece_payload_offset(piece) + 1] = 250;
      cache_->unfix(f);
      auto leaf_image = [&] {
        PageReadGuard g = page_cache()->fix_read(store_test::DB, index->root);
        return std::vector<uint8_t>(g.data(), g.data() + index->page_size);
      };
      const std::vector<uint8_t> before = leaf_image();
      ASSERT_TRUE(btree_is_leaf(before.data()));
      ASSERT_EQ(btree_count(before.data()), 5u);
      err_clear();
      if (c.op == Op::Insert) {
        RowNodes nodes = nodes_for(row("1025"));
        EXPECT_NE(stab_insert_row(&writer, nodes.pointers()), uint32_t(STAB_OK));
        drop_nodes(nodes);
        EXPECT_EQ(tstore_row_count(ts_), rows_before);
      } else if (c.op == Op::Lookup) {
        RowNodes nodes = nodes_for(row("104"));
        BtreeRowId found{0, ROW_SLOT_NONE};
        EXPECT_EQ(istore_lookup_row(index, nodes.pointers(), 1, &found), BTREE_CORRUPT);
        drop_nodes(nodes);
      } else {
        RowNodes nodes = nodes_for(row("104"));
        EXPECT_NE(stab_delete_row(&writer, ids[4], nodes.pointers()), uint32_t(STAB_OK));
        drop_nodes(nodes);
      }
      EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
      if (c.op == Op::Delete) {
        // The row whose entry could not be found stays, whole.
        err_clear();
        RowNodes back = fresh_nodes();
        RowLocator l{};
        l.page = ids[4].page;
        l.slot = ids[4].slot;
        EXPECT_EQ(rowpg_read_row(&l, ts_, &layout_, back.pointers()), 0u);
        drop_nodes(back);
        EXPECT_EQ(tstore_row_count(ts_), rows_before);
      }
      EXPECT_EQ(dbf_damaged_page(store_test::DB), ids[2].page);
      EXPECT_TRUE(leaf_image() == before) << "the index leaf changed";
      err_clear();
      const TableCheckIndex checked[] = {{index, "by_key", 0}};
      EXPECT_EQ(tchk_check_table(ts_, &layout_, checked, 1, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_BAD_ROW_PAGE);
      err_clear();
      stab_drop_access_method(&writer);
      index_list_.clear();
      close_new_table();
    }
  });
}

}  // namespace stored_table_read_gone_test
