// The page cache's per-table cached-page counts against a walk of the cache: after each
// step (new pages, reads over a cache smaller than the tables, pages freed and taken over
// by another table, pages dropped, a shrink, the database's invalidation, tasks changing
// the tables at once) every table's count equals the pages of that table the cache holds,
// found by copying each cached page of the file and reading its header (the walk never
// looks at what the cache recorded for its frames).
#include <map>
#include <random>

#include "row_test_support.h"
#include "../runtime/task_harness.h"
#include "../runtime/engine_heap_harness.h"
#include "access/access_routines.h"
#include "access/builtin_provider.h"
#include "cache/cache_sizing.h"
#include "cache/storage_provider.h"
#include "cache/table_page_counts.h"
#include "runtime/page_source_services.h"
#include "runtime/system_info.h"

namespace table_page_counts_test {

using namespace row_test;
using store_test::DB;
using store_test::PAGE;

constexpr uint32_t TABLE_A = 500;
constexpr uint32_t TABLE_B = 0x8000 + 77;  // stored as bit 15 and 77: counted under key 77
constexpr uint32_t TABLE_SYSTEM = 5;       // below 100: never counted

class TablePageCountsTest : public RowTableTest {
 protected:
  struct Table {
    RowLayout layout;
    TableStorage* ts = nullptr;
  };

  // The database open with the counts installed and three tables' storage.
  void open_counted() {
    make_layout(2, TABLE_A);
    open_table(true);
    counts_ = tabpages_create();
    cache_->set_table_page_counts(DB, counts_);
    rowdb_.page_counts = counts_;
    // The built-in provider's table (whose page-owner slot the cache asks), without the
    // start-up installs of prov_builtin_provider that other tests expect absent.
    static ProviderComponent builtin(prov_builtin_ops());
    prov_set_database_provider(DB, &builtin);
    a_.layout = layout_;
    a_.ts = ts_;
    for (Table* t : {&b_, &sys_}) {
      t->layout = layout_;
      t->ts = TableStorage::create(nullptr, &rowdb_, -1);
      t->ts->primary.page_count = 0;
      t->ts->overflow.page_count = 0;
    }
    b_.layout.table_id = TABLE_B;
    sys_.layout.table_id = TABLE_SYSTEM;
    sys_.layout.user_table = false;
  }
  void close_counted() {
    for (Table* t : {&b_, &sys_}) TableStorage::destroy(t->ts);
    TableStorage::destroy(ts_);
    ts_ = nullptr;
    flush_all();
    cache_->invalidate_database(DB, false);
    cache_->set_table_page_counts(DB, nullptr);
    tabpages_free(counts_);
    counts_ = nullptr;
    close_db();
    prov_set_database_provider(DB, nullptr);
  }

  RowLocator put(Table& t, uint32_t i) {
    RowValues v;
    v.present = {true, true};
    v.bytes = {std::string(200 + i % 50, char('a' + i % 26)), std::to_string(i)};
    RowNodes nodes = nodes_for(v);
    RowLocator loc;
    rowpg_insert_no_hint(&loc, t.ts, &t.layout, nodes.pointers());
    drop_nodes(nodes);
    return loc;
  }
  void read_all(Table& t, const std::vector<RowLocator>& rows) {
    for (const RowLocator& loc : rows) {
      RowNodes nodes(t.layout.column_count);
      std::vector<ExprNode*> ptrs;
      for (uint32_t i = 0; i < t.layout.column_count; ++i) {
        nodes[i].type.descriptor = cols_[i].type;
        nodes[i].type.param = cols_[i].param;
        nodes[i].flags = EXPR_NULL;
        ptrs.push_back(&nodes[i]);
      }
      rowpg_read_row(&loc, t.ts, &t.layout, ptrs.data());
      drop_nodes(nodes);
    }
  }

  // The walk: every page of the main file the cache holds with valid bytes, copied under a
  // read pin; a row page below the temporary pages counts for the key of its owner word
  // (bit 15 marks an id above 0x7FFF) when that id is 100 or more.
  std::map<uint32_t, int32_t> walk() {
    std::map<uint32_t, int32_t> seen;
    std::vector<uint8_t> copy(PAGE);
    const uint32_t pages = set_->files[0]->page_count();
    for (uint32_t p = 1; p < pages; ++p) {
      if (cache_->copy_if_cached(DB, p, copy.data()) == 0) continue;
      if (page_type(copy.data()) != PAGE_TYPE_ROW) continue;
      const uint32_t owner = page_owner(copy.data());
      if (owner < TABPAGES_FIRST_ID) continue;
      ++seen[owner & 0x7FFF];
    }
    return seen;
  }
  // Each table's count against the walk (keys the walk found and the tables' own keys);
  // `step` names the check in its failures.
  void expect_counts_of_walk(const char* step) {
    std::map<uint32_t, int32_t> seen = walk();
    for (uint32_t key : {TABLE_A & 0x7FFFu, TABLE_B & 0x7FFFu, TABLE_SYSTEM}) seen.emplace(key, 0);
    for (const auto& [key, pages] : seen) {
      const int32_t counted = key < TABPAGES_FIRST_ID ? tabpages_count(counts_, key + 0x8000) : tabpages_count(counts_, key);
      EXPECT_EQ(counted, pages) << step << ": key " << key;
    }
    EXPECT_EQ(tabpages_count(counts_, TABLE_SYSTEM), 0) << step;
  }

  TablePageCounts* counts_ = nullptr;
  Table a_, b_, sys_;
};

// One database through the steps that move pages into, between and out of the counts.
TEST_F(TablePageCountsTest, CountsEqualAWalkOfTheCacheAfterEachStep) {
  start_cache(48);
  in_task([&] {
    open_counted();
    std::vector<RowLocator> rows_a, rows_b;
    // New pages of three tables, over three times the cache: new pages counted when their
    // fix ends, pages leaving as victims taken off.
    for (uint32_t i = 0; i < 1800; ++i) {
      rows_a.push_back(put(a_, i));
      if (i % 2 == 0) rows_b.push_back(put(b_, i));
      if (i % 8 == 0) put(sys_, i);
    }
    expect_counts_of_walk("new pages");
    EXPECT_GT(walk()[TABLE_A], 0) << "table A has pages in the cache";
    EXPECT_GT(tabpages_count(counts_, TABLE_B), 0);
    EXPECT_EQ(tabpages_count(counts_, TABLE_B), tabpages_count(counts_, TABLE_B + 0x8000)) << "ids that share their low 15 bits";
    // Every row of A read again: its pages come back by reads, B's leave.
    read_all(a_, rows_a);
    expect_counts_of_walk("reads");
    read_all(b_, rows_b);
    expect_counts_of_walk("reads of the other table");
    // B's pages freed, then A grows into them: a page the cache still holds changes owner.
    ASSERT_EQ(tstore_truncate(b_.ts, &b_.layout, nullptr, 0, true), 1);
    expect_counts_of_walk("table freed");
    for (uint32_t i = 0; i < 900; ++i) rows_a.push_back(put(a_, 5000 + i));
    expect_counts_of_walk("freed pages taken over");
    // Pages dropped from the cache, changed or not.
    flush_all();
    std::map<uint32_t, int32_t> before = walk();
    for (uint32_t i = 0; i < rows_a.size(); i += 40) cache_->drop_page(DB, rows_a[i].page);
    expect_counts_of_walk("pages dropped");
    EXPECT_LT(walk()[TABLE_A], before[TABLE_A] + 1);
    // The database's pages leave: nothing is counted any more.
    flush_all();
    cache_->invalidate_database(DB, false);
    expect_counts_of_walk("invalidated");
    EXPECT_EQ(tabpages_count(counts_, TABLE_A), 0);
    EXPECT_EQ(tabpages_count(counts_, TABLE_B), 0);
    // Read back after the invalidation: counted again as they come in.
    read_all(a_, rows_a);
    expect_counts_of_walk("read after the invalidation");
    close_counted();
  });
  stop_cache();
}

// Taking the counts back from the cache leaves no frame counting into them (they may be
// freed), whatever the frames hold.
TEST_F(TablePageCountsTest, CountsTakenBackWhileTheirPagesAreCached) {
  start_cache(64);
  in_task([&] {
    open_counted();
    for (uint32_t i = 0; i < 200; ++i) put(a_, i);
    ASSERT_GT(tabpages_count(counts_, TABLE_A), 0);
    cache_->set_table_page_counts(DB, nullptr);
    EXPECT_EQ(tabpages_count(counts_, TABLE_A), 0);
    EXPECT_EQ(cache_->table_page_counts(DB), nullptr);
    // Pages changed and read without counts are counted nowhere.
    for (uint32_t i = 0; i < 200; ++i) put(a_, 1000 + i);
    EXPECT_EQ(tabpages_count(counts_, TABLE_A), 0);
    // Installed again: pages are counted from the next time they enter or change.
    cache_->set_table_page_counts(DB, counts_);
    flush_all();
    cache_->invalidate_database(DB, false);
    for (uint32_t i = 0; i < 50; ++i) put(a_, 3000 + i);
    expect_counts_of_walk("installed again");
    close_counted();
  });
  stop_cache();
}

// A cache that shrinks gives up idle buffers of counted pages: they leave their counts.
TEST_F(TablePageCountsTest, ShrinkTakesThePagesItGivesUpOffTheirCounts) {
  constexpr uint64_t MB = 1024 * 1024;
  CacheSizeInputs in;
  in.page_shift = store_test::SHIFT;
  in.system_page_size = static_cast<uint32_t>(sys_page_size());
  in.total_physical = 16 * 1024 * MB;
  in.available_physical = 8 * 1024 * MB;
  in.files_total = 64 * MB;
  in.cache_initial_bytes = 8 * MB;
  in.cache_min_bytes = 1 * MB;
  in.cache_max_bytes = 8 * MB;
  in.dynamic = true;
  cache_ = cache_create_sized(in);
  ASSERT_NE(cache_, nullptr);
  page_source_set_services(test_heap_pages());
  g_page_cache = cache_;
  in_task([&] {
    open_counted();
    std::vector<RowLocator> rows;
    for (uint32_t i = 0; i < 6000; ++i) rows.push_back(put(i % 3 == 0 ? b_ : a_, i));
    flush_all();
    const int32_t cached_before = tabpages_count(counts_, TABLE_A);
    expect_counts_of_walk("before the shrink");
    ASSERT_EQ(cache_resize_to(0), 1);
    EXPECT_EQ(cache_current_size(), cache_minimum_size());
    expect_counts_of_walk("after the shrink");
    EXPECT_LT(tabpages_count(counts_, TABLE_A), cached_before);
    close_counted();
  });
  stop_cache();
}

// Tasks storing and reading rows of two tables at once over a cache smaller than the tables
// (each task keeps a few pins while it waits for a buffer, so not a tiny one): afterwards every
// count equals the walk (no count lost to a race between a read's end, a write pin's end and
// a victim search).
TEST_F(TablePageCountsTest, ConcurrentTasksKeepTheCountsOfAWalk) {
  constexpr int TASKS = 4;
  constexpr uint32_t ROUNDS = 2000;  // the two tables hold about twice the cache
  start_cache(256);
  in_task([&] { open_counted(); });
  std::vector<std::vector<RowLocator>> rows(TASKS);
  // Victims are written through the cache's page I/O: the package runs with it.
  cache_test::run_with_cache_io(getenv("ROWAN_TEST_THREADS") ? TaskMode::Thread : TaskMode::Fiber, [&] {
    TaskGroup group(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        std::mt19937 rng(7 + t);
        Table& table = t % 2 == 0 ? a_ : b_;
        for (uint32_t i = 0; i < ROUNDS; ++i) {
          rows[t].push_back(put(table, i * TASKS + t));
          if (rng() % 4 == 0) read_all(table, {rows[t][rng() % rows[t].size()]});
        }
        read_all(table, rows[t]);
      });
    }
    group.wait();
  });
  in_task([&] {
    expect_counts_of_walk("after the tasks");
    close_counted();
  });
  stop_cache();
}

}  // namespace table_page_counts_test
