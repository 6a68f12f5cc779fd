// The stored table's read side over a real database file: the table check against a set of
// the table's row ids (healthy tables pass, seeded corruptions are found, the mode refuses
// to run where it cannot); fetches through an index position; the plain moves that only
// attach the row lock; column values loaded on demand; the cost flags; the table scan's
// page bitmap for large tables and its 64 KB read-ahead groups.
#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "access/btree_entry.h"
#include "access/btree_handle_visitors.h"
#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/index_scan.h"
#include "access/long_value.h"
#include "access/stored_table.h"
#include "access/table_check.h"
#include "cache/page_bitmap.h"
#include "common/task_trace.h"
#include "row_lock_test_support.h"
#include "row_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace stored_table_read_test {

using namespace row_test;

inline uint64_t rid_key(BtreeRowId id) { return (uint64_t{id.page} << 8) | id.slot; }

// An index of one binary column of table 500 whose leaves keep eight bytes of the key;
// longer equal prefixes are decided by reading the rows.
struct ColumnIndex {
  BtreeIndex index;
  void open(uint16_t id, uint32_t table_column, bool unique, BtreeRowSource* rows) {
    index.database = store_test::DB;
    index.page_size = store_test::PAGE;
    index.table_id = 500;
    index.index_id = id;
    index.wide = !btree_layout_fits(false, store_test::PAGE);
    index.key_columns = index.prefix_columns = 1;
    index.columns[0] = BtreeKeyColumn{type_descriptor_for(TYPE_BINARY), 254, true, 254, uint16_t(table_column)};
    index.last_column_bytes = 8;
    index.key_width = btree_max_key_size(&index);
    index.unique = unique;
    index.index_flags = unique ? IDX_UNIQUE : IDX_DUPLICATES;
    index.root = btree_create_root(store_test::DB, store_test::PAGE, index.wide, 0, 500);
    ASSERT_NE(index.root, 0u);
    index.rows = rows;
    index.handles = btree_cache_handle_notifier();
  }
  // The leaves from the leftmost one, by their links.
  std::vector<uint32_t> leaves() const {
    std::vector<uint32_t> out;
    uint32_t page = index.root;
    for (;;) {
      PageReadGuard g = page_cache()->fix_read(index.database, page);
      if (btree_is_leaf(g.data())) break;
      page = btree_child_at(g.data(), 0);
    }
    while (page != 0) {
      out.push_back(page);
      PageReadGuard g = page_cache()->fix_read(index.database, page);
      page = btree_next_leaf(g.data());
    }
    return out;
  }
};

class StoredTableReadTest : public RowTableTest {
 protected:
  void SetUp() override {
    RowTableTest::SetUp();
    stab_set_lock_services(&locks_);
  }
  void TearDown() override {
    stab_set_lock_services(nullptr);
    if (cache_ != nullptr) stop_cache();
    RowTableTest::TearDown();
  }
  void open_new() {
    open_table(true);
    rowdb_.long_values = lv_registry_create();
  }
  void close_new() {
    LongValueRegistry* r = rowdb_.long_values;
    close_table();
    lv_registry_free(r);
  }
  void init(StabInstance* inst, uint8_t isolation = 0) {
    stab_init(inst, ts_, &layout_, 7, &lock_, &spare_);
    inst->isolation = isolation;
    inst->indexes = index_list_.data();
    inst->index_count = static_cast<uint32_t>(index_list_.size());
  }
  // Row k: column 0 "k:<k mod 50>" (duplicates), column 1 "unique <k>", column 2 a filler.
  RowValues row_of(uint32_t k) {
    RowValues r;
    r.present = {true, true, true};
    r.bytes = {"k:" + std::to_string(k % 50), "unique " + std::to_string(k), std::string(40 + k % 90, 'f')};
    return r;
  }
  BtreeRowId insert_row(StabInstance* inst, const RowValues& v) {
    RowNodes nodes = nodes_for(v);
    EXPECT_EQ(stab_insert_row(inst, nodes.pointers()), STAB_OK);
    drop_nodes(nodes);
    return inst->row;
  }
  // A table of `rows` rows with a duplicate index on column 0 and a unique one on column 1.
  std::vector<BtreeRowId> fill(uint32_t rows, ColumnIndex* by_first, ColumnIndex* by_second) {
    source_ = std::make_unique<StabRowSource>(ts_, &layout_);
    by_first->open(1, 0, false, source_.get());
    by_second->open(2, 1, true, source_.get());
    index_list_ = {&by_first->index, &by_second->index};
    StabInstance inst;
    init(&inst);
    std::vector<BtreeRowId> ids;
    for (uint32_t k = 0; k < rows; ++k) ids.push_back(insert_row(&inst, row_of(k)));
    stab_drop_access_method(&inst);
    return ids;
  }
  void patch(uint32_t page, const std::function<void(uint8_t*)>& f) {
    PageWriteGuard g = page_cache()->fix_update(store_test::DB, page);
    f(g.data());
  }
  static std::string error_text() { return err_current_state()->args; }

  PlainRowLocks locks_;
  RowLock lock_{};
  RowLock spare_{};
  std::vector<BtreeIndex*> index_list_;
  std::unique_ptr<StabRowSource> source_;
};

// ---- the table check against the table's row ids ----

// Each seeded corruption in each mode: the finding and the message that names the index.
// The row-id mode looks only at entries (each must name a row of the table, and there may
// not be more of them than rows), so a row missing from an index is found by the modes
// that look every row up in the index, not by it.
TEST_F(StoredTableReadTest, RowIdModeFindsEntriesWithoutRowsAndPassesHealthyTables) {
  make_layout(3);
  struct Case {
    const char* name;
    std::function<void(ColumnIndex&, ColumnIndex&, std::vector<BtreeRowId>&)> seed;
    int row_set_finding;  // mode 3
    int full_finding;     // mode 4
    const char* message;  // in the report of mode 3 (null: no error)
  };
  const Case cases[] = {
      {"healthy", [](auto&, auto&, auto&) {}, TCHK_OK, TCHK_OK, nullptr},
      {"an entry whose row is gone",
       [this](ColumnIndex&, ColumnIndex&, std::vector<BtreeRowId>& ids) {
         // The row leaves its page behind both indexes' backs.
         RowLocator l;
         l.page = ids[17].page;
         l.slot = ids[17].slot;
         rowpg_mark_deleted(&l, this->ts_);
         rowpg_delete_row(&l, this->ts_, &this->layout_);
       },
       TCHK_BAD_LEAF, TCHK_UNREACHED, "by_first"},
      {"more entries than rows",
       [this](ColumnIndex& a, ColumnIndex&, std::vector<BtreeRowId>& ids) {
         // A second entry naming an existing row under another key.
         RowNodes n = this->nodes_for(this->row_of(3));
         EXPECT_EQ(btree_insert_row_key(&a.index, n.pointers(), 3, ids[4]), STAB_OK);
         drop_nodes(n);
       },
       TCHK_BAD_LEAF, TCHK_BAD_LEAF, "by_first"},
      {"a row missing from an index",
       [this](ColumnIndex&, ColumnIndex& b, std::vector<BtreeRowId>& ids) {
         RowNodes n = this->nodes_for(this->row_of(29));
         EXPECT_EQ(btree_delete_row_key(&b.index, n.pointers(), 3, ids[29], nullptr), STAB_OK);
         drop_nodes(n);
       },
       TCHK_OK, TCHK_ROW_MISSING_ENTRY, nullptr},
      {"an entry naming a slot of no row",
       [this](ColumnIndex&, ColumnIndex& b, std::vector<BtreeRowId>& ids) {
         // The first leaf's first entry of the unique index moves to slot 250 of its page.
         uint32_t leaf = b.leaves().front();
         this->patch(leaf, [](uint8_t* d) { btree_entry(d, 0)[4] = 250; });
         (void)ids;
       },
       TCHK_BAD_LEAF, TCHK_UNREACHED, "by_second"},
      {"a truncated leaf",
       [this](ColumnIndex&, ColumnIndex& b, std::vector<BtreeRowId>&) {
         uint32_t leaf = b.leaves()[1];
         this->patch(leaf, [](uint8_t* d) { std::memset(d + store_test::PAGE / 2, 0, store_test::PAGE / 2); });
       },
       TCHK_BAD_LEAF, TCHK_BAD_LEAF, "by_second"},
      {"a child naming another leaf",
       [this](ColumnIndex& a, ColumnIndex&, std::vector<BtreeRowId>&) {
         std::vector<uint32_t> l = a.leaves();
         this->patch(a.index.root, [&](uint8_t* d) { btree_put32(d + 28 + 12 * 1, l[0]); });
       },
       TCHK_BAD_INTERNAL, TCHK_BAD_INTERNAL, "by_first"},
  };
  start_cache(512);
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    for (int mode : {TCHK_MODE_ROW_SET, TCHK_MODE_ROWS_AND_INDEXES}) {
      store_test::in_task([&] {
        open_new();
        ColumnIndex a, b;
        std::vector<BtreeRowId> ids = fill(900, &a, &b);
        ASSERT_GE(a.leaves().size(), 2u);
        ASSERT_GE(b.leaves().size(), 3u);
        TableCheckIndex list[] = {{&a.index, "by_first", 0}, {&b.index, "by_second", IDX_UNIQUE_CONSTRAINT}};
        ASSERT_EQ(tchk_check_table(ts_, &layout_, list, 2, mode, "t"), TCHK_OK);
        ASSERT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
        c.seed(a, b, ids);
        const int want = mode == TCHK_MODE_ROW_SET ? c.row_set_finding : c.full_finding;
        EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, mode, "t"), want) << "mode " << mode;
        if (mode == TCHK_MODE_ROW_SET && c.message == nullptr) {
          EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
        } else if (mode == TCHK_MODE_ROW_SET) {
          EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
          EXPECT_NE(error_text().find(c.message), std::string::npos) << error_text();
        }
        err_clear();
        close_new();
      });
    }
  }
}

// The row-id mode refuses to run without 32-bit table ids (318 with its message) and when
// the set could need more than half of the cache (459); neither case touches the table.
TEST_F(StoredTableReadTest, RowIdModeRefusesWhereItCannotRun) {
  make_layout(3);
  struct Case {
    const char* name;
    bool wide_ids;
    uint32_t budget;
    uint32_t error;
  } cases[] = {
      {"16-bit table ids", false, 512, ERR_NEEDS_NEWER_FORMAT},
      {"a set that does not fit a small cache", true, 400, ERR_ROW_SET_TOO_LARGE},
      // Where it runs, the check repairs the drifted count (292 with message 5093).
      {"runs with a cache of 512 pages", true, 512, ERR_TEXT_GENERATION},
  };
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    start_cache(c.budget);
    store_test::in_task([&] {
      open_new();
      ColumnIndex a, b;
      fill(200, &a, &b);
      rowdb_.wide_table_ids = c.wide_ids;
      TableCheckIndex list[] = {{&a.index, "by_first", 0}, {&b.index, "by_second", IDX_UNIQUE_CONSTRAINT}};
      // A drifted row count is repaired only by a check that ran.
      ts_->live_rows += 1;
      int r = tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROW_SET, "t");
      EXPECT_EQ(err_current_number(), c.error);
      if (c.error == ERR_TEXT_GENERATION) {
        EXPECT_EQ(r, TCHK_OK);
        EXPECT_EQ(ts_->live_rows, 200u);
      } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(ts_->live_rows, 201u);
        ts_->live_rows -= 1;
        if (c.error == ERR_NEEDS_NEWER_FORMAT) {
          EXPECT_NE(error_text().find("32-bit table ids"), std::string::npos);
        }
      }
      err_clear();
      rowdb_.wide_table_ids = true;
      close_new();
    });
    stop_cache();
  }
}

}  // namespace stored_table_read_test
