// The access methods through the entry points callers use (tblscan_*, iscan_*,
// istore_lookup_and_lock) over the stored model table with its two indexes, checked against
// the rows the test put in; and truncation with indexes (tstore_truncate, istore_reset):
// trees of several levels emptied page by page, the table check clean afterwards.
#include <algorithm>
#include <set>
#include <vector>

#include "access/access_routines.h"
#include "access/btree_handle_visitors.h"
#include "catalog/table_def.h"
#include "stored_table_test_support.h"

namespace access_routines_test {

using namespace stored_table_fixture;

class AccessRoutinesTest : public StoredIntTableTest {
 protected:
  // Rows k = 0..n-1 with column 1 = k % 7 and column 2 = 3k.
  void insert_rows(int32_t from, int32_t n) {
    TableRowAccess c(&ref_, nullptr);
    for (int32_t k = from; k < from + n; ++k) {
      set_int(&c, 0, k);
      set_int(&c, 1, k % 7);
      set_int(&c, 2, 3 * k);
      ASSERT_EQ(c.insert(), STAB_OK);
    }
  }
  // The key (column 0) of the row at a row id.
  int32_t key_at(BtreeRowId id) {
    std::vector<ExprNode*> dest(txntest::kColumns, nullptr);
    dest[0] = tcur_new_node(layout_.columns[0]);
    RowLocator l;
    l.page = id.page;
    l.slot = id.slot;
    rowpg_read_row(&l, ts_, &layout_, dest.data());
    const int32_t k = int_of(dest[0]);
    tcur_free_node(dest[0]);
    return k;
  }
  // The pages of an index's tree, level by level from the root.
  uint32_t tree_pages(const BtreeIndex* index, uint32_t* levels) {
    std::vector<uint32_t> level{index->root};
    uint32_t pages = 0;
    *levels = 0;
    while (!level.empty()) {
      ++*levels;
      std::vector<uint32_t> below;
      for (uint32_t p : level) {
        ++pages;
        PageReadGuard g = page_cache()->fix_read(index->database, p);
        if (!btree_is_leaf(g.data())) {
          for (uint32_t i = 0; i < btree_page_fanout(g.data()); ++i) below.push_back(btree_child_at(g.data(), i));
        }
      }
      level.swap(below);
    }
    return pages;
  }
};

// Forward and backward table scans and an equality range of the duplicate index, each
// through the entry points, give every row the test inserted exactly once (the index range
// only the rows of its key, in row-id order).
TEST_F(AccessRoutinesTest, ScansThroughTheEntryPointsGiveTheInsertedRows) {
  start_cache(1024);
  in_task([&] {
    open_int_table();
    const int32_t n = 700;
    insert_rows(0, n);
    RowLock lock{};

    TableScan* scan = tblscan_new(ts_, &layout_, ref_.object_number);
    ASSERT_EQ(tblscan_open(scan), STAB_OK);
    EXPECT_EQ(tblscan_lock_mode(scan, true), STAB_MODE_TABLE_RANGE);
    PageHandle h;
    cache_handle_init(&h);
    std::vector<int32_t> forward;
    tblscan_first(scan, &h);
    for (;;) {
      tblscan_next(scan, &h, &lock, true);
      if ((h.flags & HVIS_STATE_MASK) != SCAN_STATE_ON_ROW) break;
      forward.push_back(key_at(scan->current));
      ASSERT_LE(forward.size(), size_t(n));
    }
    // At the end the lock names the table's object-wide key.
    EXPECT_EQ(lock.key1, ref_.object_number);
    std::vector<int32_t> backward;
    tblscan_last(scan, &h);
    for (;;) {
      tblscan_prior(scan, &h, &lock, false);
      if ((h.flags & HVIS_STATE_MASK) != SCAN_STATE_ON_ROW) break;
      backward.push_back(key_at(scan->current));
      ASSERT_LE(backward.size(), size_t(n));
    }
    cache_handle_release(&h);
    tblscan_destroy(scan);
    std::vector<int32_t> sorted = forward;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), size_t(n));
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(sorted[k], k);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);

    // The rows of column 1 = 3 through the duplicate index.
    IndexAccess* ix = iscan_new(&by_a_);
    RowNodes bound(1);
    bound[0].type.descriptor = type_descriptor_for(TYPE_INT);
    type_descriptor_for(TYPE_INT)->set_int(&bound[0], 3);
    ExprNode* b[1] = {&bound[0]};
    iscan_set_bounds(ix, b, 1, false, b, 1);
    ASSERT_EQ(iscan_open(ix), STAB_OK);
    EXPECT_EQ(iscan_lock_mode(ix, false), uint32_t{by_a_.index_id} | STAB_MODE_INDEX_RANGE);
    PageHandle ih;
    cache_handle_init(&ih);
    iscan_first(ix, &ih);
    std::vector<int32_t> threes;
    BtreeRowId previous{0, 0};
    for (;;) {
      iscan_next(ix, &ih, &lock, false);
      if ((ih.flags & HVIS_STATE_MASK) != SCAN_STATE_ON_ROW) break;
      const BtreeRowId id = ix->current;
      EXPECT_TRUE(threes.empty() || previous.page < id.page || (previous.page == id.page && previous.slot < id.slot));
      previous = id;
      threes.push_back(key_at(id));
      ASSERT_LE(threes.size(), size_t(n));
    }
    cache_handle_release(&ih);
    iscan_destroy(ix);
    std::set<int32_t> want;
    for (int32_t k = 0; k < n; ++k)
      if (k % 7 == 3) want.insert(k);
    EXPECT_EQ(std::set<int32_t>(threes.begin(), threes.end()), want);
    EXPECT_EQ(threes.size(), want.size());

    // A probe of the unique index attaches the lock to the row it finds.
    TableRowAccess c(&ref_, nullptr);
    ASSERT_EQ(find(&c, 421), 1u);
    type_descriptor_for(TYPE_INT)->set_int(&bound[0], 421);
    RowLock probe{};
    EXPECT_EQ(istore_lookup_and_lock(&by_key_, b, 1, &probe), 1);
    EXPECT_EQ(probe.key1, c.row_id().page);
    EXPECT_EQ(probe.key2, c.row_id().slot);
    type_descriptor_for(TYPE_INT)->set_int(&bound[0], n + 5);
    RowLock none{};
    EXPECT_EQ(istore_lookup_and_lock(&by_key_, b, 1, &none), 0);
    EXPECT_EQ(none.bucket, nullptr);
    close_int_table();
  });
}

// A table whose indexes have several levels, truncated with them: every index is one empty
// root leaf (its other pages freed), the table check finds the rows and both indexes empty
// and in step, and the table takes rows again afterwards. An index reset with its root
// dropped has no page left.
TEST_F(AccessRoutinesTest, TruncationEmptiesTheIndexesAndFreesTheirPages) {
  start_cache(1024);
  in_task([&] {
    open_int_table();
    const int32_t n = 3000;
    insert_rows(0, n);
    uint32_t levels = 0;
    const uint32_t key_pages = tree_pages(&by_key_, &levels);
    ASSERT_GE(levels, 2u);
    ASSERT_GT(key_pages, 3u);
    const uint32_t root_key = by_key_.root;
    const uint32_t root_a = by_a_.root;
    const uint64_t changes = by_key_.changes.load();
    DatabaseFile* file = db_file_of_page(store_test::DB, root_key);
    ASSERT_NE(file, nullptr);
    // Every page below the root goes back to the file's free-page store.
    auto free_entries = [&] {
      return uint32_t{file->list_a.count} + file->list_b.count + file->list_c.count;
    };
    const uint32_t a_pages = tree_pages(&by_a_, &levels);
    ASSERT_GE(levels, 2u);
    const uint32_t free_before = free_entries();
    ASSERT_EQ(istore_reset(&by_a_, ts_->live_rows, false), 1);
    EXPECT_EQ(free_entries(), free_before + a_pages - 1);
    EXPECT_EQ(tree_pages(&by_a_, &levels), 1u);

    ASSERT_EQ(tstore_truncate(ts_, &layout_, index_list_, 2, false), 1);
    EXPECT_EQ(by_key_.root, root_key);
    EXPECT_EQ(by_a_.root, root_a);
    EXPECT_EQ(tree_pages(&by_key_, &levels), 1u);
    EXPECT_EQ(levels, 1u);
    EXPECT_EQ(by_key_.changes.load(), changes + uint64_t(n));
    {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, root_key);
      EXPECT_EQ(btree_count(g.data()), 0u);
      EXPECT_TRUE(btree_is_leaf(g.data()));
      EXPECT_EQ(btree_check_leaf(&by_key_, g.data()), 1);
    }
    EXPECT_TRUE(rows().empty());  // rows and both indexes checked
    RowNodes key(1);
    key[0].type.descriptor = type_descriptor_for(TYPE_INT);
    type_descriptor_for(TYPE_INT)->set_int(&key[0], 17);
    ExprNode* k[1] = {&key[0]};
    BtreeRowId found{};
    EXPECT_EQ(istore_lookup_row(&by_key_, k, 1, &found), 0);

    // The table takes the same rows again, with both indexes in step.
    insert_rows(0, n);
    EXPECT_EQ(rows().size(), size_t(n));

    // An index reset with its root: no page left, nothing found.
    ASSERT_EQ(istore_reset(&by_a_, ts_->live_rows, true), 1);
    EXPECT_EQ(by_a_.root, 0u);
    close_int_table();
  });
}

}  // namespace access_routines_test

namespace access_routines_test {

// A new index's root in a given file: an empty root leaf of the table; a table without
// storage needs none; a file that is not open is refused with the task's error, no root.
TEST_F(AccessRoutinesTest, CreatingAnIndexRootInAFile) {
  start_cache(1024);
  in_task([&] {
    open_int_table();
    BtreeIndex index;
    index.database = store_test::DB;
    index.page_size = store_test::PAGE;
    index.table_id = txntest::kTable;
    index.wide = !btree_layout_fits(false, store_test::PAGE);
    EXPECT_EQ(btree_create_index(&index, 0, false), 1);
    EXPECT_EQ(index.root, 0u);
    EXPECT_EQ(btree_create_index(&index, 9, true), 0);
    EXPECT_NE(err_current_number(), uint32_t{ERR_SUCCESS});
    err_clear();
    EXPECT_EQ(index.root, 0u);
    ASSERT_EQ(btree_create_index(&index, 0, true), 1);
    ASSERT_NE(index.root, 0u);
    EXPECT_EQ(index.root >> 28, 0u);
    {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, index.root);
      EXPECT_TRUE(btree_is_leaf(g.data()));
      EXPECT_EQ(btree_flags(g.data()) & BTREE_ROOT, BTREE_ROOT);
      EXPECT_EQ(btree_count(g.data()), 0u);
    }
    ASSERT_EQ(istore_reset(&index, 0, true), 1);
    EXPECT_EQ(index.root, 0u);
    close_int_table();
  });
}

}  // namespace access_routines_test

namespace access_routines_test {

// Which definitions get an entry in the table page counts: stored, not temporary, id 100
// or more; ids that agree in their low 15 bits share one entry. tabpages_ensure makes an
// entry with count 0 that later counts add to.
TEST_F(AccessRoutinesTest, TablePageCountEntriesOfDefinitions) {
  start_cache(256);
  in_task([&] {
    TablePageCounts* counts = tabpages_create();
    struct Case {
      uint32_t id;
      int32_t kind;
      bool stored;
      bool entry;
    };
    const Case cases[] = {
        {99, TABLE_KIND_BASE, true, false},         {100, TABLE_KIND_BASE, true, true},
        {105, TABLE_KIND_BASE, true, true},         {105 + 32768, TABLE_KIND_BASE, true, true},
        {200, TABLE_KIND_TEMP_GLOBAL, true, false}, {201, TABLE_KIND_TEMP_LOCAL, true, false},
        {300, TABLE_KIND_BASE, false, false},       {301, TABLE_KIND_VIEW, true, true},
    };
    TablePageCountEntry* shared = nullptr;
    for (const Case& c : cases) {
      TableDef t;
      t.table_id.store(c.id);
      t.kind = c.kind;
      if (c.stored) t.set_flag(TDEF_HAS_STORAGE);
      tabpages_attach_table(counts, &t);
      EXPECT_EQ(t.page_count_entry != nullptr, c.entry) << c.id;
      if (c.id == 105) shared = static_cast<TablePageCountEntry*>(t.page_count_entry);
      if (c.id == 105 + 32768) {
        EXPECT_EQ(t.page_count_entry, shared);
      }
    }
    tabpages_increment(counts, 105);
    EXPECT_EQ(tabpages_count(counts, 105 + 32768), 1);
    tabpages_ensure(counts, 400);
    tabpages_ensure(counts, 99);
    EXPECT_EQ(tabpages_count(counts, 400), 0);
    tabpages_decrement(counts, 400);  // the entry exists: the count moves
    EXPECT_EQ(tabpages_count(counts, 400), -1);
    tabpages_decrement(counts, 401);  // no entry: nothing to move
    EXPECT_EQ(tabpages_count(counts, 401), 0);
    EXPECT_EQ(tabpages_entry(counts, 99), nullptr);
    tabpages_free(counts);
  });
}

}  // namespace access_routines_test
