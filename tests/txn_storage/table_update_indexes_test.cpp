// Updates through table cursors change only the index entries whose key changes: an update
// of a column no index keys, or a key assigned its own value, touches no index page (no
// entry moves and no write pin on the index pages), also when the row outgrows its place
// and moves behind a forwarding stub, and also when the update is rolled back. The rows
// and both indexes (a unique one on the key, a duplicate one on the second column) stay
// exact, checked by the table check.
#include <string>
#include <vector>

#include "stored_table_test_support.h"

namespace table_update_indexes_test {

using namespace stored_table_fixture;

// Counts the entry changes of one index, passing every notice on to the cache's handles.
class CountingHandles final : public BtreeHandleNotifier {
 public:
  explicit CountingHandles(BtreeHandleNotifier* inner) : inner_(inner) {}
  void entry_inserted(uint8_t database, uint32_t page, uint32_t count, uint32_t position) override {
    ++changes;
    if (inner_ != nullptr) inner_->entry_inserted(database, page, count, position);
  }
  void entry_removed(uint8_t database, uint32_t page, uint32_t previous, uint32_t next, uint32_t count,
                     uint32_t position) override {
    ++changes;
    if (inner_ != nullptr) inner_->entry_removed(database, page, previous, next, count, position);
  }
  void page_moved(uint8_t database, uint32_t page, uint32_t target, uint32_t count) override {
    ++changes;
    if (inner_ != nullptr) inner_->page_moved(database, page, target, count);
  }
  void page_gone(uint8_t database, uint32_t page, uint32_t previous, uint32_t next) override {
    ++changes;
    if (inner_ != nullptr) inner_->page_gone(database, page, previous, next);
  }
  void entries_split(uint8_t database, uint32_t page, uint32_t target, uint32_t count, uint32_t shift,
                     uint32_t position) override {
    ++changes;
    if (inner_ != nullptr) inner_->entries_split(database, page, target, count, shift, position);
  }
  uint32_t changes = 0;

 private:
  BtreeHandleNotifier* inner_;
};

class TableUpdateIndexesTest : public StoredIntTableTest {
 protected:
  // Rows k = 0 .. count-1 with a = k % 5 and b = 10 k (b NULL when asked).
  void fill(int32_t count, bool null_b = false) {
    TableRowAccess c(&ref_, nullptr);
    for (int32_t k = 0; k < count; ++k) {
      set_int(&c, 0, k);
      set_int(&c, 1, k % 5);
      if (null_b) {
        c.set_null(2);
      } else {
        set_int(&c, 2, 10 * k);
      }
      ASSERT_EQ(c.insert(), STAB_OK);
      model_[k] = Row{k, k % 5, null_b ? kNull : 10 * k};
    }
  }
  // From here on the entry changes of both indexes are counted.
  void count_index_changes() {
    key_changes_ = std::make_unique<CountingHandles>(by_key_.handles);
    a_changes_ = std::make_unique<CountingHandles>(by_a_.handles);
    by_key_.handles = key_changes_.get();
    by_a_.handles = a_changes_.get();
  }
  void stop_counting() {
    by_key_.handles = btree_cache_handle_notifier();
    by_a_.handles = btree_cache_handle_notifier();
  }
  // The content versions of both index roots: a new one whenever a write pin is granted.
  std::vector<uint32_t> root_versions() {
    std::vector<uint32_t> out;
    for (const BtreeIndex* index : {&by_key_, &by_a_}) {
      PageReadGuard g = cache_->fix_read(store_test::DB, index->root);
      out.push_back(cache_frame_version(g.frame()) & ~7u);
    }
    return out;
  }
  uint32_t key_changes() const { return key_changes_->changes; }
  uint32_t a_changes() const { return a_changes_->changes; }

  Rows model_;
  std::unique_ptr<CountingHandles> key_changes_;
  std::unique_ptr<CountingHandles> a_changes_;
};

// One update of row 7 (a = 2, b = 70) per case, on a fresh table: the entry changes of each
// index, and the rows and indexes after it.
TEST_F(TableUpdateIndexesTest, OnlyTheIndexesWhoseKeyChangesAreTouched) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> set;  // column, value
    uint32_t status;
    bool key_touched;
    bool a_touched;
  };
  const Case cases[] = {
      {"a column no index keys", {{2, 999}}, STAB_OK, false, false},
      {"the key assigned its own value", {{0, 7}}, STAB_OK, false, false},
      {"every column assigned its own value", {{0, 7}, {1, 2}, {2, 70}}, STAB_OK, false, false},
      {"the duplicate index's column", {{1, 4}}, STAB_OK, false, true},
      {"the duplicate index's column and another", {{1, 4}, {2, 5}}, STAB_OK, false, true},
      {"the unique key", {{0, 100}}, STAB_OK, true, false},
      {"the unique key to a key another row has", {{0, 8}, {2, 1}}, ERR_DUPLICATE_UNIQUE, true, false},
      {"both keys", {{0, 101}, {1, 0}}, STAB_OK, true, true},
  };
  start_cache(1024);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    in_task([&] {
      open_int_table();
      model_.clear();
      fill(40);
      count_index_changes();
      const std::vector<uint32_t> before = root_versions();
      {
        TableRowAccess c(&ref_, nullptr);
        ASSERT_EQ(find(&c, 7), 1u);
        const BtreeRowId id = c.row_id();
        Row r = model_[7];
        for (const auto& [column, v] : cs.set) {
          set_int(&c, column, v);
          r[column] = v;
        }
        const uint32_t st = c.update();
        EXPECT_EQ(st, cs.status);
        err_clear();
        if (st == STAB_OK) {
          model_.erase(7);
          model_[r[0]] = r;
          TableRowAccess again(&ref_, nullptr);
          ASSERT_EQ(find(&again, r[0]), 1u);
          EXPECT_EQ(again.row_id(), id);
        }
      }
      EXPECT_EQ(key_changes() != 0, cs.key_touched) << key_changes();
      EXPECT_EQ(a_changes() != 0, cs.a_touched) << a_changes();
      if (cs.status == STAB_OK && !cs.key_touched && !cs.a_touched) {
        EXPECT_EQ(root_versions(), before);
      }
      stop_counting();
      EXPECT_EQ(rows(), model_);
      close_int_table();
    });
  }
}

// Rows whose NULL column gets a value on full pages outgrow their place and move behind a
// forwarding stub: their row ids stay, so no index entry changes, and both indexes still
// find every row.
TEST_F(TableUpdateIndexesTest, ARowThatMovesKeepsItsIndexEntries) {
  start_cache(1024);
  in_task([&] {
    open_int_table(true);
    fill(600, true);
    count_index_changes();
    uint32_t moved = 0;
    for (int32_t k = 0; k < 600; ++k) {
      TableRowAccess c(&ref_, nullptr);
      ASSERT_EQ(find(&c, k), 1u);
      const BtreeRowId id = c.row_id();
      set_int(&c, 2, 7 * k);
      ASSERT_EQ(c.update(), STAB_OK);
      model_[k][2] = 7 * k;
      RowLocator l;
      l.page = id.page;
      l.slot = id.slot;
      uint32_t page;
      uint8_t slot;
      if (rowpg_first_data_piece(&l, ts_, &page, &slot) == 1) ++moved;
      ASSERT_EQ(find(&c, k), 1u);
      EXPECT_EQ(c.row_id(), id);
    }
    EXPECT_GT(moved, 0u) << "no row outgrew its place";
    EXPECT_EQ(key_changes(), 0u);
    EXPECT_EQ(a_changes(), 0u);
    stop_counting();
    // The duplicate index finds every row of a = 3 at its row id, its new value read.
    {
      TableRowAccess c(&ref_, nullptr);
      RowNodes a(1);
      a[0].type.descriptor = type_descriptor_for(TYPE_INT);
      type_descriptor_for(TYPE_INT)->set_int(&a[0], 3);
      c.key_equal(1, &a[0]);
      uint32_t found = 0;
      while (c.fetch_next() == 1) {
        const int32_t k = int_of(c.value(0));
        EXPECT_EQ(k % 5, 3);
        EXPECT_EQ(int_of(c.value(2)), model_[k][2]);
        ++found;
      }
      EXPECT_EQ(found, 120u);
    }
    EXPECT_EQ(rows(), model_);
    close_int_table();
  });
}

// Rolling back updates puts back only the entries whose key the put-back changes: none for
// a column no index keys, the key index's for a key change.
TEST_F(TableUpdateIndexesTest, RollbackOfAnUpdateTouchesOnlyTheChangedKeys) {
  start_cache(1024);
  in_task([&] {
    open_int_table();
    fill(40);
    txntest::MemUndoPages pages(1024);
    TableUndoActions actions(&tables_);
    UndoLog undo(&pages, &actions, 1, false, true);
    {
      TableRowAccess c(&ref_, &undo);
      ASSERT_EQ(find(&c, 5), 1u);
      set_int(&c, 2, -1);
      ASSERT_EQ(c.update(), STAB_OK);
    }
    count_index_changes();
    undo.roll_back_all();
    EXPECT_EQ(key_changes(), 0u);
    EXPECT_EQ(a_changes(), 0u);
    stop_counting();
    EXPECT_EQ(rows(), model_);
    {
      TableRowAccess c(&ref_, &undo);
      ASSERT_EQ(find(&c, 5), 1u);
      set_int(&c, 0, 500);
      set_int(&c, 2, -2);
      ASSERT_EQ(c.update(), STAB_OK);
    }
    count_index_changes();
    undo.roll_back_all();
    EXPECT_NE(key_changes(), 0u);
    EXPECT_EQ(a_changes(), 0u);
    stop_counting();
    EXPECT_EQ(rows(), model_);
    EXPECT_TRUE(undo.empty());
    close_int_table();
  });
}

}  // namespace table_update_indexes_test
