// Undo pages in the main database file: a transaction's undo log spanning many pages rolls
// back through them newest first, every page goes back to the free-page store, the chain
// table follows the pages, and the owner of a row page is read from the page.
#include <atomic>
#include <vector>

#include "ckpt_test_support.h"
#include "txn/undo_pages.h"

namespace undo_pages_test {

using namespace ckpt_test;

class RecordingActions final : public UndoActions {
 public:
  bool table_exists(int32_t) override { return true; }
  void undelete_row(const UndoRow& row) override { undeleted.push_back(row.slot); }
  void remove_inserted_row(const UndoRow& row) override {
    removed.push_back(row.slot);
    tables.push_back(row.table);
  }
  void update_entries(const UndoRow&, ByteStream*, bool) override {}
  void settle_row(const UndoRow& row) override { settled.push_back(row.slot); }
  void restore_database_value(uint32_t) override {}
  void drop_table(int32_t) override {}
  void drop_index(int32_t, uint32_t) override {}
  void unload_table(int32_t) override {}
  std::vector<uint8_t> removed, undeleted, settled;
  std::vector<int32_t> tables;
};

class UndoPagesTest : public CkptDbTest {};

TEST_F(UndoPagesTest, LongTransactionRollsBackThroughItsPagesAndGivesThemBack) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    // A row page of table 17.
    uint32_t row_page;
    {
      PageWriteGuard g = dbf_new_page(store_test::DB, 0);
      page_set_type_word(g.data(), static_cast<uint16_t>((page_type_word(g.data()) & ~PAGE_TYPE_MASK) | PAGE_TYPE_ROW));
      page_set_owner(g.data(), 17);
      row_page = g.page();
    }
    DatabaseUndoPages pages(store_test::DB);
    EXPECT_EQ(pages.page_owner(row_page), 17);
    EXPECT_EQ(pages.page_owner(pages_[0]), -1);
    RecordingActions actions;
    const uint32_t count_before = file_->page_count();
    {
      UndoLog undo(&pages, &actions, 5, false, true);
      const uint32_t n = 3000;  // 6-byte records: several 4 KB pages
      UndoTable table;
      table.id = 17;
      for (uint32_t i = 0; i < n; ++i) undo.record_insert(UndoRow{row_page, static_cast<uint8_t>(i % 250), 17}, table);
      EXPECT_GT(undo.pages_in_use(), 3u);
      EXPECT_EQ(pages.pages_in_use(), undo.pages_in_use());
      UndoChain chain[4];
      ASSERT_EQ(pages.chains(chain, 4), 1u);
      EXPECT_EQ(chain[0].owner, 5);
      EXPECT_NE(chain[0].oldest, chain[0].newest);
      // A savepoint, more records, then back to it: only the newer ones are undone.
      const UndoPosition at = undo.new_savepoint();
      for (uint32_t i = 0; i < 10; ++i) undo.record_insert(UndoRow{row_page, 251, 17}, table);
      undo.roll_back_to(at);
      ASSERT_EQ(actions.removed.size(), 10u);
      actions.removed.clear();
      undo.roll_back_all();
      ASSERT_EQ(actions.removed.size(), n);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(actions.removed[i], static_cast<uint8_t>((n - 1 - i) % 250)) << i;
      for (int32_t t : actions.tables) ASSERT_EQ(t, 17);
      EXPECT_TRUE(undo.empty());
    }
    EXPECT_EQ(pages.pages_in_use(), 0u);
    EXPECT_EQ(pages.chains(nullptr, 0), 0u);
    // The pages went back to the store: a second transaction of the same size does not grow
    // the file.
    const uint32_t count_after_first = file_->page_count();
    {
      UndoLog undo(&pages, &actions, 6, false, true);
      UndoTable table;
      table.id = 17;
      for (uint32_t i = 0; i < 3000; ++i) undo.record_insert(UndoRow{row_page, 1, 17}, table);
      undo.commit();
    }
    EXPECT_EQ(file_->page_count(), count_after_first);
    EXPECT_GE(count_after_first, count_before);
    EXPECT_EQ(pages.pages_in_use(), 0u);
    clean_close_all();
  });
  stop_cache();
}

// More fixes at once than the provider has slots (a fix of the page cache may wait, so many
// connections can be inside one): the extra fix waits for an unfix instead of stopping the
// server, and every page keeps its own bytes.
class UndoPagesConcurrentTest : public CkptDbTest {};

TEST_F(UndoPagesConcurrentTest, FixBeyondTheSlotsWaitsForAnUnfix) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    DatabaseUndoPages pages(store_test::DB);
    std::vector<uint32_t> undo_pages;
    for (uint16_t i = 0; i <= kUndoFixedPages; ++i) undo_pages.push_back(pages.new_undo_page(static_cast<uint16_t>(i + 1), 0));
    std::atomic<int> held{0};
    std::atomic<bool> extra_fixed{false};
    std::atomic<bool> extra_started{false};
    TaskGroup group(2);
    group.spawn([&] {
      for (uint32_t i = 0; i < kUndoFixedPages; ++i) pages.fix(undo_pages[i])[PAGE_HEADER_SIZE] = static_cast<uint8_t>(i + 1);
      held.store(1);
      while (!extra_started.load()) thr_sleep(1);
      thr_sleep(20);
      EXPECT_FALSE(extra_fixed.load()) << "a fix went past the slots";
      pages.unfix(undo_pages[0], true);
      for (uint32_t i = 1; i < kUndoFixedPages; ++i) pages.unfix(undo_pages[i], true);
    });
    group.spawn([&] {
      while (held.load() == 0) thr_sleep(1);
      extra_started.store(true);
      uint8_t* p = pages.fix(undo_pages[kUndoFixedPages]);
      extra_fixed.store(true);
      p[PAGE_HEADER_SIZE] = 0xEE;
      pages.unfix(undo_pages[kUndoFixedPages], true);
    });
    group.wait();
    EXPECT_TRUE(extra_fixed.load());
    for (uint32_t i = 0; i < kUndoFixedPages; ++i) {
      EXPECT_EQ(pages.fix(undo_pages[i])[PAGE_HEADER_SIZE], i + 1) << i;
      pages.unfix(undo_pages[i], false);
    }
    EXPECT_EQ(pages.fix(undo_pages[kUndoFixedPages])[PAGE_HEADER_SIZE], 0xEE);
    pages.unfix(undo_pages[kUndoFixedPages], false);
    for (uint32_t page : undo_pages) pages.release_page(page);
    clean_close_all();
  });
  stop_cache();
}

}  // namespace undo_pages_test
