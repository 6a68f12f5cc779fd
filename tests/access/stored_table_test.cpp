// The stored table over a real database file: scans return every row once in both
// directions and keep their place while rows and whole pages go under them; updates that
// outgrow their page leave a forwarding stub and keep the locator; delete marks, truncation
// and the index upkeep of insert, update and delete (against a model, with a refusing index
// undone); long values round-trip byte for byte and their chains outlive a deleted row
// while a reader holds them.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>

#include "common/task_trace.h"
#include "access/btree_entry.h"
#include "access/btree_handle_visitors.h"
#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/index_scan.h"
#include "access/long_value.h"
#include "access/table_check.h"
#include "cache/page_bitmap.h"
#include "cache/page_log_flush.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "access/stored_table.h"
#include "common/scale_test_support.h"
#include "../runtime/task_harness.h"
#include "row_lock_test_support.h"
#include "row_test_support.h"
#include "stored_table_fixture_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/stream_frame.h"
#include "txn/lock_manager.h"
#include "values/string_types.h"
#include "values/string_values.h"

namespace stored_table_test {

using namespace row_test;

// Row locks that remember the asked mode, count the acquisitions and can run what other
// tasks do while this one waits. Enough for scans at levels 0 to 2 and for the fetch paths.
class RecordingLocks : public PlainRowLocks {
 public:
  void attach_row(RowLock* l, uint32_t page, uint8_t slot, bool deleted) override {
    PlainRowLocks::attach_row(l, page, slot, deleted);
    l->mode = STAB_MODE_NONE;
  }
  void attach_object(RowLock* l, uint32_t object) override {
    PlainRowLocks::attach_object(l, object);
    l->mode = STAB_MODE_NONE;
  }
  uint32_t acquire(RowLock* l, uint32_t mode, uint32_t* answer) override {
    *answer = STAB_MODE_NONE;
    l->mode = mode;
    acquired.fetch_add(1, std::memory_order_relaxed);
    // What other tasks do while this one waits for the lock (once).
    if (while_waiting) {
      auto hook = std::move(while_waiting);
      while_waiting = nullptr;
      hook();
    }
    return ERR_SUCCESS;
  }
  std::function<void()> while_waiting;
  uint32_t mode(const RowLock* l) override { return l->mode; }
  std::atomic<int> acquired{0};
};

inline uint64_t rid_key(BtreeRowId id) { return (uint64_t{id.page} << 8) | id.slot; }

// The order an index of `column` keeps the model's rows (by rid_key) in: NULL first, then the
// bytes, then the row id.
inline std::vector<BtreeRowId> index_order(const std::map<uint64_t, RowValues>& model, uint32_t column) {
  std::vector<std::tuple<bool, std::string, uint32_t, uint8_t>> keys;
  for (auto& [rid, v] : model)
    keys.emplace_back(v.present[column], v.bytes[column], uint32_t(rid >> 8), uint8_t(rid));
  std::sort(keys.begin(), keys.end());
  std::vector<BtreeRowId> out;
  for (auto& k : keys) out.push_back(BtreeRowId{std::get<2>(k), std::get<3>(k)});
  return out;
}

// An index of one binary column of the table, of which the leaves keep eight bytes: equal
// prefixes are decided by reading the rows.
struct TableIndex {
  BtreeIndex index;
  uint32_t column = 0;
  void open(uint16_t id, uint32_t table_column, bool unique, BtreeRowSource* rows) {
    column = table_column;
    open_binary_column_index(&index, id, table_column, unique, rows);
  }
  std::vector<BtreeRowId> scan() {
    std::vector<BtreeRowId> out;
    IndexScan s(&index);
    s.set_bounds(nullptr, 0, false, nullptr, 0, false);
    BtreeRowId row;
    for (int r = s.first(&row); r == ISCAN_ROW; r = s.next(&row)) out.push_back(row);
    return out;
  }
};

class StoredTableTest : public StoredTableFixture<RecordingLocks> {
 protected:

  void open_new() { open_new_table(); }
  void close_new() {
    EXPECT_EQ(lv_registry_count(ts_), 0u);
    close_new_table();
  }

  BtreeRowId insert_row(StabInstance* inst, const RowValues& v, uint32_t* status = nullptr) {
    RowNodes nodes = nodes_of(v);
    uint32_t st = stab_insert_row(inst, nodes.pointers());
    if (status != nullptr) *status = st;
    else EXPECT_EQ(st, STAB_OK) << v.bytes[0] << " / " << v.bytes[1];
    drop_nodes(nodes);
    return inst->row;
  }

  // Every row of a forward (or backward) scan, by id.
  std::vector<BtreeRowId> scan(uint8_t isolation, bool forward) {
    StabInstance inst;
    init(&inst, isolation);
    std::vector<BtreeRowId> out;
    for (uint32_t r = forward ? stab_first(&inst) : stab_last(&inst); r == 1;
         r = forward ? stab_next(&inst) : stab_prior(&inst)) {
      out.push_back(inst.row);
      if (out.size() > 1000000) break;
    }
    stab_drop_access_method(&inst);
    return out;
  }

  RowValues value_row(uint32_t k, uint32_t width) {
    RowValues r;
    r.present.assign(layout_.column_count, false);
    r.bytes.assign(layout_.column_count, std::string());
    for (uint32_t c = 0; c < layout_.column_count; ++c) {
      if ((k + c) % 5 == 4) continue;
      r.present[c] = true;
      r.bytes[c] = std::to_string(k) + ":" + std::string(width % 250, static_cast<char>('a' + (k + c) % 26));
    }
    return r;
  }

  // Nodes for a row; values longer than a row keeps inline borrow a copy kept for the
  // test's life (in-memory buffers of that size need a database to page into).
  RowNodes nodes_of(const RowValues& row) {
    RowNodes nodes(layout_.column_count);
    for (uint32_t i = 0; i < layout_.column_count; ++i) {
      nodes[i].type.descriptor = cols_[i].type;
      nodes[i].type.param = cols_[i].param;
      if (!row.present[i]) {
        nodes[i].flags = EXPR_NULL | EXPR_EVALUATED;
      } else if (row.bytes[i].size() > 254) {
        std::unique_lock<std::mutex> g(keep_mutex_);
        const std::string& kept = keep_.emplace_back(row.bytes[i]);
        g.unlock();
        val_take_buffer(&nodes[i], BorrowedBytesBuffer::make(reinterpret_cast<const uint8_t*>(kept.data()),
                                                             static_cast<uint32_t>(kept.size()), &nodes[i]));
      } else {
        val_set_bytes(&nodes[i], row.bytes[i].data(), static_cast<uint32_t>(row.bytes[i].size()));
      }
    }
    return nodes;
  }

  std::mutex keep_mutex_;  // tasks of the concurrent test share the kept values
  std::deque<std::string> keep_;
  void scan_under_deletes(bool page_order);

};

bool same_values(const RowValues& a, const RowValues& b) { return a.present == b.present && a.bytes == b.bytes; }

TEST_F(StoredTableTest, ScansReturnEveryRowOnceBothWaysAndSkipDeletedMarks) {
  make_layout(4);
  start_cache(512);
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    std::map<uint64_t, uint32_t> rows;
    for (uint32_t k = 0; k < 3000; ++k) {
      BtreeRowId id = insert_row(&inst, value_row(k, k * 37));
      rows[rid_key(id)] = k;
    }
    for (uint8_t level = 0; level <= 3; ++level) {
      TASK_TRACE(int(level));
      auto fwd = scan(level, true);
      auto bwd = scan(level, false);
      ASSERT_EQ(fwd.size(), rows.size());
      ASSERT_EQ(bwd.size(), rows.size());
      std::set<uint64_t> seen;
      for (size_t i = 0; i < fwd.size(); ++i) {
        EXPECT_TRUE(seen.insert(rid_key(fwd[i])).second);
        EXPECT_EQ(fwd[i], bwd[bwd.size() - 1 - i]);
      }
    }
    // Rows marked deleted stay on their pages and are passed over.
    uint32_t marked = 0;
    for (auto& [rid, k] : rows) {
      if (k % 7 != 0) continue;
      RowLocator l;
      l.page = uint32_t(rid >> 8);
      l.slot = uint8_t(rid);
      rowpg_delete(&l, ts_, &layout_, true);
      ++marked;
    }
    EXPECT_EQ(ts_->live_rows, rows.size() - marked);
    EXPECT_EQ(scan(0, true).size(), rows.size() - marked);
    EXPECT_EQ(scan(3, false).size(), rows.size() - marked);
    uint64_t counted = 0, pieces = 0;
    stab_count_rows(&inst, &counted, &pieces);
    EXPECT_EQ(counted, rows.size() - marked);
    // Fetch by id: a marked row is not found, a live one is read.
    for (auto& [rid, k] : rows) {
      if (k > 30) continue;
      RowNodes nodes(layout_.column_count);
      for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].type.descriptor = cols_[i].type;
        nodes[i].type.param = cols_[i].param;
        nodes[i].flags = EXPR_NULL;
      }
      bool found = false;
      EXPECT_EQ(stab_fetch_by_id(&inst, BtreeRowId{uint32_t(rid >> 8), uint8_t(rid)}, nodes.pointers(), &found),
                STAB_OK);
      EXPECT_EQ(found, k % 7 != 0) << k;
      if (found) {
        RowLocator l;
        l.page = uint32_t(rid >> 8);
        l.slot = uint8_t(rid);
        EXPECT_TRUE(same_values(read(l), value_row(k, k * 37)));
      }
      drop_nodes(nodes);
    }
    stab_drop_access_method(&inst);
    close_new();
  });
}

void StoredTableTest::scan_under_deletes(bool page_order) {
  make_layout(2);
  start_cache(512);
  in_task([&] {
    open_new();
    if (page_order) {
      ts_->page_bitmap = pbm_create(store_test::PAGE, 0, store_test::DB);
      ts_->page_bitmap->mark();
    }
    StabInstance writer;
    init(&writer);
    std::vector<BtreeRowId> ids;
    for (uint32_t k = 0; k < 2000; ++k) ids.push_back(insert_row(&writer, value_row(k, 200)));
    if (page_order) {
      // The scan walks the pages in ascending order.
      StabInstance probe;
      init(&probe);
      uint32_t last_page = 0;
      for (uint32_t r = stab_first(&probe); r == 1; r = stab_next(&probe)) {
        EXPECT_GE(probe.row.page, last_page);
        last_page = probe.row.page;
      }
      auto* scan_method = static_cast<TableScan*>(probe.method);
      EXPECT_TRUE(scan_method->bitmap_order());
      stab_drop_access_method(&probe);
    }
    std::set<uint64_t> live;
    for (auto id : ids) live.insert(rid_key(id));
    for (bool forward : {true, false}) {
      TASK_TRACE(forward);
      StabInstance reader;
      init(&reader);
      std::set<uint64_t> returned;
      std::mt19937 rng(forward ? 3 : 4);
      uint32_t r = forward ? stab_first(&reader) : stab_last(&reader);
      while (r == 1) {
        uint64_t here = rid_key(reader.row);
        EXPECT_TRUE(returned.insert(here).second) << "row returned twice";
        // Delete the row under the scan, or a run of rows ahead of it (whole pages empty
        // and are released), now and then.
        uint32_t what = rng() % 10;
        if (what == 0) {
          RowNodes nodes = nodes_of(value_row(0, 0));
          stab_delete_row(&writer, reader.row, nodes.pointers());
          drop_nodes(nodes);
          live.erase(here);
        } else if (what == 1) {
          std::vector<uint64_t> victims;
          auto it = live.find(here);
          if (forward) {
            for (auto j = std::next(it); j != live.end() && victims.size() < 40; ++j) victims.push_back(*j);
          } else {
            for (auto j = it; j != live.begin() && victims.size() < 40;) victims.push_back(*--j);
          }
          for (uint64_t victim : victims) {
            RowNodes nodes = nodes_of(value_row(0, 0));
            stab_delete_row(&writer, BtreeRowId{uint32_t(victim >> 8), uint8_t(victim)}, nodes.pointers());
            drop_nodes(nodes);
            live.erase(victim);
          }
        }
        r = forward ? stab_next(&reader) : stab_prior(&reader);
      }
      // Every row still there was returned.
      for (uint64_t id : live) EXPECT_TRUE(returned.count(id)) << "row skipped";
      stab_drop_access_method(&reader);
      EXPECT_EQ(scan(0, true).size(), live.size());
    }
    stab_drop_access_method(&writer);
    close_new();
  });
}


TEST_F(StoredTableTest, ScanKeepsItsPlaceWhileRowsAndPagesGoUnderIt) { scan_under_deletes(false); }

TEST_F(StoredTableTest, PageOrderScanKeepsItsPlaceWhileRowsAndPagesGoUnderIt) { scan_under_deletes(true); }

// Moves within a page the scan checked look at the page without pinning it; bytes changed
// under a write pin between two moves (here ones that break the page's layout) are checked
// again before the next move reads an offset from them, and refused with error 292.
TEST_F(StoredTableTest, ScanChecksAPageAgainWhenItChangedBetweenMoves) {
  struct Spoil {
    const char* name;
    void (*spoil)(uint8_t*);
  };
  const Spoil spoils[] = {
      {"slot count above 255", [](uint8_t* p) { page_set_count(p, 300); }},
      {"data start past the end", [](uint8_t* p) { page_set_area(p, 5000); }},
      {"two slots on one piece", [](uint8_t* p) { rowpg_set_slot_offset(p, 2, rowpg_slot_offset(p, 3)); }},
  };
  make_layout(2);
  start_cache(512);
  in_task([&] {
    open_new();
    StabInstance writer;
    init(&writer);
    for (uint32_t k = 0; k < 60; ++k) insert_row(&writer, value_row(k, 20));
    for (const Spoil& s : spoils) {
      TASK_TRACE(s.name);
      StabInstance reader;
      init(&reader);
      ASSERT_EQ(stab_first(&reader), 1u);
      const uint32_t page = reader.row.page;
      ASSERT_EQ(stab_next(&reader), 1u);
      ASSERT_EQ(reader.row.page, page);
      std::vector<uint8_t> saved = cache_test::cached_page(cache_, store_test::DB, page);
      CacheFrame* f = cache_->fix_for_update(store_test::DB, page);
      s.spoil(f->data);
      cache_->unfix(f);
      // Damaged bytes end the scan with error 292 naming the table and the page.
      err_clear();
      EXPECT_EQ(stab_next(&reader), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_EQ(g_server_state.load(), uint32_t(ERR_SUCCESS));
      err_clear();
      stab_drop_access_method(&reader);
      f = cache_->fix_for_update(store_test::DB, page);
      std::memcpy(f->data, saved.data(), saved.size());
      cache_->unfix(f);
    }
    // The page put back, a scan returns every row once.
    EXPECT_EQ(scan(0, true).size(), 60u);
    stab_drop_access_method(&writer);
    close_new();
  });
}

TEST_F(StoredTableTest, ChainScanCompletesThePageBitmapForPageOrder) {
  make_layout(2);
  start_cache(512);
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    for (uint32_t k = 0; k < 1500; ++k) insert_row(&inst, value_row(k, 150));
    // A bitmap that does not know the table's pages yet: the first (chain-order) scan
    // fills it and marks it complete; the next one walks in page order.
    ts_->page_bitmap = pbm_create(store_test::PAGE, 0, store_test::DB);
    auto first = scan(0, true);
    EXPECT_EQ(first.size(), 1500u);
    EXPECT_EQ(ts_->page_bitmap->mark_word, 1u);
    StabInstance again;
    init(&again);
    std::vector<BtreeRowId> second;
    for (uint32_t r = stab_first(&again); r == 1; r = stab_next(&again)) second.push_back(again.row);
    EXPECT_TRUE(static_cast<TableScan*>(again.method)->bitmap_order());
    stab_drop_access_method(&again);
    std::sort(first.begin(), first.end(), [](BtreeRowId a, BtreeRowId b) { return rid_key(a) < rid_key(b); });
    std::vector<BtreeRowId> sorted = second;
    std::sort(sorted.begin(), sorted.end(), [](BtreeRowId a, BtreeRowId b) { return rid_key(a) < rid_key(b); });
    EXPECT_EQ(sorted, first);
    EXPECT_TRUE(std::is_sorted(second.begin(), second.end(),
                               [](BtreeRowId a, BtreeRowId b) { return a.page < b.page; }));
    stab_drop_access_method(&inst);
    close_new();
  });
}

// The first piece's header word of a row.
uint16_t first_word(CacheFrame* f, uint8_t slot) { return piece_word(rowpg_piece_at(f->data, slot)); }

TEST_F(StoredTableTest, GrownRowLeavesForwardingStubAndKeepsItsLocator) {
  make_layout(8);
  start_cache(512);
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    // Fill one page with mid-sized rows so that growing one of them cannot fit.
    std::vector<BtreeRowId> ids;
    RowValues small;
    small.present.assign(8, false);
    small.bytes.assign(8, std::string());
    small.present[0] = true;
    small.bytes[0] = std::string(100, 'x');
    for (int k = 0; k < 60; ++k) {
      small.bytes[0][0] = char('A' + k % 26);
      ids.push_back(insert_row(&inst, small));
    }
    BtreeRowId target = ids[5];
    RowLocator loc;
    loc.page = target.page;
    loc.slot = target.slot;
    auto update_to = [&](const RowValues& v) {
      RowNodes nodes = nodes_of(v);
      for (size_t i = 0; i < nodes.size(); ++i) nodes[i].flags |= EXPR_CHANGED;
      RowNodes old = nodes_of(read(loc));
      EXPECT_EQ(stab_update_row(&inst, target, old.pointers(), nodes.pointers(), nullptr), STAB_OK);
      drop_nodes(old);
      drop_nodes(nodes);
    };
    RowValues big = small;
    for (int c = 0; c < 8; ++c) {
      big.present[c] = true;
      big.bytes[c] = std::string(240, char('0' + c));
    }
    update_to(big);
    {
      CacheFrame* f = cache_->fix_for_read(store_test::DB, target.page);
      EXPECT_EQ(first_word(f, target.slot) & ~(PIECE_DELETED | PIECE_HIDDEN), ROW_STUB_WORD);
      cache_->unfix(f);
    }
    EXPECT_TRUE(same_values(read(loc), big));
    // Further updates keep the locator: growing again, then back to a size that fits the
    // stub's place and its page's free space, which brings the data home.
    RowValues bigger = big;
    bigger.bytes[3] = std::string(250, 'q');
    update_to(bigger);
    EXPECT_TRUE(same_values(read(loc), bigger));
    RowValues tiny = small;
    tiny.bytes[0] = "t";
    update_to(tiny);
    EXPECT_TRUE(same_values(read(loc), tiny));
    {
      CacheFrame* f = cache_->fix_for_read(store_test::DB, target.page);
      EXPECT_FALSE(piece_is_stub(rowpg_piece_at(f->data, target.slot)));
      cache_->unfix(f);
    }
    update_to(big);
    // Scans return the forwarded row once, with its values, and never its moved piece.
    auto rows = scan(0, true);
    EXPECT_EQ(rows.size(), ids.size());
    EXPECT_EQ(std::count(rows.begin(), rows.end(), target), 1);
    EXPECT_TRUE(same_values(read(loc), big));
    EXPECT_EQ(ts_->live_rows, ids.size());
    // In place: a value of the same stored length changes where it lies.
    RowValues same_size = big;
    same_size.bytes[2] = std::string(240, 'z');
    RowNodes nodes = nodes_of(same_size);
    nodes[2].flags |= EXPR_CHANGED;
    EXPECT_EQ(rowpg_update_in_place(&loc, ts_, &layout_, nodes.pointers()), 1);
    drop_nodes(nodes);
    EXPECT_TRUE(same_values(read(loc), same_size));
    // A value becoming NULL, or shorter, needs the rebuild.
    RowValues nulled = same_size;
    nulled.present[1] = false;
    nulled.bytes[1].clear();
    RowNodes n2 = nodes_of(nulled);
    n2[1].flags |= EXPR_CHANGED;
    EXPECT_EQ(rowpg_update_in_place(&loc, ts_, &layout_, n2.pointers()), 0);
    rowpg_update(&loc, ts_, &layout_, n2.pointers());
    drop_nodes(n2);
    EXPECT_TRUE(same_values(read(loc), nulled));
    stab_drop_access_method(&inst);
    close_new();
  });
}

TEST_F(StoredTableTest, TruncateKeepsOneEmptyPageOrNone) {
  make_layout(3);
  start_cache(512);
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    for (uint32_t k = 0; k < 2000; ++k) insert_row(&inst, value_row(k, 120));
    ASSERT_GT(ts_->primary.page_count, 10);
    uint32_t first = ts_->primary.first;
    rowpg_truncate(ts_, &layout_, false);
    EXPECT_EQ(ts_->primary.page_count, 1);
    EXPECT_EQ(ts_->primary.first, first);
    EXPECT_EQ(ts_->primary.last, first);
    EXPECT_EQ(ts_->live_rows, 0u);
    EXPECT_EQ(ts_->stored_records, 0u);
    {
      CacheFrame* f = cache_->fix_for_read(store_test::DB, first);
      EXPECT_EQ(rowpg_slot_count(f->data), 0);
      EXPECT_EQ(rowpg_data_start(f->data), store_test::PAGE - 20);
      cache_->unfix(f);
    }
    EXPECT_TRUE(scan(0, true).empty());
    // The table takes rows again.
    for (uint32_t k = 0; k < 50; ++k) insert_row(&inst, value_row(k, 10));
    EXPECT_EQ(scan(0, true).size(), 50u);
    rowpg_truncate(ts_, &layout_, true);
    EXPECT_EQ(ts_->primary.first, 0u);
    EXPECT_EQ(ts_->primary.page_count, 0);
    EXPECT_TRUE(scan(0, true).empty());
    stab_drop_access_method(&inst);
    close_new();
  });
}

TEST_F(StoredTableTest, IndexEntriesFollowInsertUpdateDeleteAgainstAModel) {
  make_layout(4);
  start_cache(512);
  in_task([&] {
    open_new();
    StabRowSource rows(ts_, &layout_);
    TableIndex ia, ib;
    ia.open(1, 0, false, &rows);
    ib.open(2, 2, false, &rows);
    index_list_ = {&ia.index, &ib.index};
    StabInstance inst;
    init(&inst);
    std::map<uint64_t, RowValues> model;
    std::mt19937 rng(11);
    auto random_row = [&](uint32_t k) {
      RowValues r;
      r.present.assign(4, true);
      r.bytes.assign(4, std::string());
      for (uint32_t c = 0; c < 4; ++c) {
        if (rng() % 6 == 0) {
          r.present[c] = false;
          continue;
        }
        // Few distinct prefixes, so that equal stored prefixes are common.
        r.bytes[c] = std::to_string(k % 50) + std::string(rng() % 240, char('a' + c));
      }
      return r;
    };
    auto expected = [&](const TableIndex& ix) { return index_order(model, ix.column); };
    auto check = [&](const char* phase) {
      TASK_TRACE(phase);
      EXPECT_EQ(ia.scan(), expected(ia));
      EXPECT_EQ(ib.scan(), expected(ib));
      for (TableIndex* ix : {&ia, &ib}) {
        BtreeCheckResult result;
        EXPECT_EQ(tchk_check_index(&ix->index, ts_->live_rows, nullptr, &result), TCHK_OK);
        EXPECT_EQ(result.entries, model.size());
      }
      auto scanned = scan(0, true);
      ASSERT_EQ(scanned.size(), model.size());
      for (auto id : scanned) {
        RowLocator l;
        l.page = id.page;
        l.slot = id.slot;
        auto it = model.find(rid_key(id));
        ASSERT_NE(it, model.end());
        EXPECT_TRUE(same_values(read(l), it->second));
      }
      EXPECT_EQ(ts_->live_rows, model.size());
      // The table check (rows with long values read through, both indexes with every
      // entry's row verified and every row's entry looked up) finds nothing.
      TableCheckIndex list[] = {{&ia.index, "ia", 0}, {&ib.index, "ib", 0}};
      EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
      EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    };
    const uint32_t ops = static_cast<uint32_t>(rowan_test::scaled(4000, 400));
    for (int phase = 0; phase < 3; ++phase) {
      for (uint32_t i = 0; i < ops; ++i) {
        uint32_t what = rng() % 10;
        if (what < 4 || model.empty()) {
          RowValues v = random_row(i);
          BtreeRowId id = insert_row(&inst, v);
          model[rid_key(id)] = v;
        } else if (what < 8) {
          // Updates grow and shrink rows (rebuilt, forwarded) and change both keys.
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          RowValues v = random_row(i + 7);
          RowNodes old = nodes_of(it->second);
          RowNodes neu = nodes_of(v);
          for (uint32_t c = 0; c < 4; ++c) neu[c].flags |= EXPR_CHANGED;
          BtreeRowId id{uint32_t(it->first >> 8), uint8_t(it->first)};
          ASSERT_EQ(stab_update_row(&inst, id, old.pointers(), neu.pointers(), nullptr), STAB_OK);
          drop_nodes(old);
          drop_nodes(neu);
          it->second = v;
        } else {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          RowNodes old = nodes_of(it->second);
          BtreeRowId id{uint32_t(it->first >> 8), uint8_t(it->first)};
          ASSERT_EQ(stab_delete_row(&inst, id, old.pointers()), STAB_OK);
          drop_nodes(old);
          model.erase(it);
        }
      }
      check(phase == 0 ? "phase 1" : phase == 1 ? "phase 2" : "phase 3");
    }
    stab_drop_access_method(&inst);
    close_new();
  });
}

TEST_F(StoredTableTest, TableCheckFindsMissingEntriesAndRepairsADriftedRowCount) {
  make_layout(3);
  start_cache(512);
  in_task([&] {
    open_new();
    StabRowSource rows(ts_, &layout_);
    TableIndex ia, ib;
    ia.open(1, 0, false, &rows);
    ib.open(2, 1, true, &rows);
    index_list_ = {&ia.index, &ib.index};
    StabInstance inst;
    init(&inst);
    std::vector<BtreeRowId> ids;
    std::vector<RowValues> values;
    for (uint32_t k = 0; k < 300; ++k) {
      values.push_back(value_row(k, k));
      values.back().present = {true, true, true};
      values.back().bytes[1] = "unique " + std::to_string(k);
      ids.push_back(insert_row(&inst, values.back()));
    }
    TableCheckIndex list[] = {{&ia.index, "by_first", 0}, {&ib.index, "by_second", IDX_UNIQUE_CONSTRAINT}};
    EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    // A live-row count that drifted while nothing changed is put right and reported.
    ts_->live_rows += 5;
    EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROWS, "t"), TCHK_OK);
    EXPECT_EQ(ts_->live_rows, 300u);
    EXPECT_NE(err_current_number(), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
    EXPECT_NE(std::string(err_current_state()->args).find("corrected"), std::string::npos);
    err_clear();
    // The second index loses a row's entry behind the table's back: finding 3, reported
    // with the unique index's message and its name.
    RowNodes n = nodes_of(values[17]);
    EXPECT_EQ(btree_delete_row_key(&ib.index, n.pointers(), 3, ids[17], nullptr), STAB_OK);
    drop_nodes(n);
    EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_INDEXES, "t"), TCHK_ROW_MISSING_ENTRY);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
    std::string text = err_current_state()->args;
    EXPECT_NE(text.find("Unique index by_second is missing"), std::string::npos) << text;
    err_clear();
    // The row-id mode looks only at entries: a row missing from an index is not its finding.
    EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROW_SET, "t"), TCHK_OK);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    err_clear();
    stab_drop_access_method(&inst);
    close_new();
  });
}

// At level 3 rows inserted or removed while a lock is waited for make the scan move again;
// the lock it holds after each move names the row it returned, and no row is returned twice
// or missed.
TEST_F(StoredTableTest, SerializableScanMovesAgainWhenRowsChangeWhileItWaits) {
  make_layout(2);
  start_cache(512);
  in_task([&] {
    open_new();
    StabInstance writer;
    RowLock wlock{}, wspare{};
    stab_init(&writer, ts_, &layout_, 7, &wlock, &wspare);
    std::vector<BtreeRowId> ids;
    for (uint32_t k = 0; k < 400; ++k) ids.push_back(insert_row(&writer, value_row(k, 150)));
    // Every 50th row: a new row arrives (the insert counter moves) or the row under the
    // scan goes while its lock is waited for.
    StabInstance reader;
    init(&reader, 3);
    std::set<uint64_t> returned;
    std::set<uint64_t> inserted, removed;
    uint32_t n = 0;
    for (uint32_t r = stab_first(&reader); r == 1; r = stab_next(&reader)) {
      EXPECT_TRUE(returned.insert(rid_key(reader.row)).second);
      EXPECT_EQ(lock_.key1, reader.row.page);
      EXPECT_EQ(lock_.key2, reader.row.slot);
      if (++n % 50 == 0) {
        if (n % 100 == 0) {
          locks_.while_waiting = [&] {
            inserted.insert(rid_key(insert_row(&writer, value_row(1000 + n, 10))));
          };
        } else {
          locks_.while_waiting = [&] {
            // The next row in the scan's order goes.
            BtreeRowId here = reader.row;
            for (auto id : ids) {
              if (rid_key(id) > rid_key(here) && !removed.count(rid_key(id))) {
                RowNodes old = nodes_of(value_row(0, 0));
                stab_delete_row(&writer, id, old.pointers());
                drop_nodes(old);
                removed.insert(rid_key(id));
                break;
              }
            }
          };
        }
      }
    }
    locks_.while_waiting = nullptr;
    for (auto id : ids) {
      if (!removed.count(rid_key(id))) {
        EXPECT_TRUE(returned.count(rid_key(id)));
      }
    }
    for (uint64_t k : removed) EXPECT_FALSE(returned.count(k)) << "a row that went before it was reached";
    stab_drop_access_method(&reader);
    stab_drop_access_method(&writer);
    close_new();
  });
}

TEST_F(StoredTableTest, EmptyTableEndsAtOnceAndPositionsRevalidateAfterDeletes) {
  make_layout(2);
  start_cache(256);
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    // No page yet, then an empty first page: the scan ends at once on the table's
    // object-wide key.
    EXPECT_EQ(stab_first(&inst), 0u);
    EXPECT_EQ(lock_.key1, 7u);
    EXPECT_EQ(lock_.key2, 255u);
    BtreeRowId a = insert_row(&inst, value_row(1, 10));
    BtreeRowId b = insert_row(&inst, value_row(2, 10));
    RowNodes old = nodes_of(value_row(1, 10));
    EXPECT_EQ(stab_delete_row(&inst, a, old.pointers()), STAB_OK);
    drop_nodes(old);
    stab_drop_access_method(&inst);
    StabInstance empty_page;
    init(&empty_page);
    RowNodes old_b = nodes_of(value_row(2, 10));
    EXPECT_EQ(stab_delete_row(&empty_page, b, old_b.pointers()), STAB_OK);
    drop_nodes(old_b);
    EXPECT_EQ(ts_->primary.page_count, 1);
    EXPECT_EQ(stab_first(&empty_page), 0u);
    EXPECT_EQ(lock_.key2, 255u);
    stab_drop_access_method(&empty_page);
    // A position taken before deletes: still valid while its row stays, not after it went.
    BtreeRowId c = insert_row(&inst, value_row(3, 10));
    BtreeRowId d = insert_row(&inst, value_row(4, 10));
    StabInstance reader;
    init(&reader);
    EXPECT_EQ(stab_set_row(&reader, c), STAB_OK);
    RowNodes old_d = nodes_of(value_row(4, 10));
    EXPECT_EQ(stab_delete_row(&inst, d, old_d.pointers()), STAB_OK);
    drop_nodes(old_d);
    EXPECT_TRUE(stab_revalidate(&reader));
    EXPECT_EQ(reader.row, c);
    RowNodes old_c = nodes_of(value_row(3, 10));
    EXPECT_EQ(stab_delete_row(&inst, c, old_c.pointers()), STAB_OK);
    drop_nodes(old_c);
    EXPECT_FALSE(stab_revalidate(&reader));
    EXPECT_EQ(reader.row.slot, ROW_SLOT_NONE);
    stab_drop_access_method(&reader);
    stab_drop_access_method(&inst);
    close_new();
  });
}

TEST_F(StoredTableTest, IndexBuiltFromItsTableHoldsEveryLiveRow) {
  make_layout(3);
  start_cache(512);
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    std::map<uint64_t, RowValues> model;
    for (uint32_t k = 0; k < 1200; ++k) {
      RowValues v = value_row(k, k % 97);
      BtreeRowId id = insert_row(&inst, v);
      model[rid_key(id)] = v;
    }
    // Rows marked deleted are left out.
    for (auto it = model.begin(); it != model.end();) {
      if (it->first % 5 == 0) {
        RowLocator l;
        l.page = uint32_t(it->first >> 8);
        l.slot = uint8_t(it->first);
        rowpg_delete(&l, ts_, &layout_, true);
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    StabRowSource rows(ts_, &layout_);
    TableIndex ix;
    ix.open(4, 1, false, &rows);
    EXPECT_EQ(istore_build_from_table(&ix.index, ts_, &layout_), STAB_OK);
    EXPECT_EQ(ix.scan(), index_order(model, 1));
    TableCheckIndex list[] = {{&ix.index, "built", 0}};
    EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 1, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
    stab_drop_access_method(&inst);
    close_new();
  });
}

TEST_F(StoredTableTest, RefusedSecondIndexLeavesNeitherRowNorFirstEntry) {
  make_layout(4);
  start_cache(512);
  in_task([&] {
    open_new();
    StabRowSource rows(ts_, &layout_);
    TableIndex ia, ib;
    ia.open(1, 0, false, &rows);
    ib.open(2, 2, true, &rows);
    index_list_ = {&ia.index, &ib.index};
    StabInstance inst;
    init(&inst);
    RowValues v = value_row(1, 10);
    v.present = {true, true, true, true};
    v.bytes[2] = "the unique key";
    insert_row(&inst, v);
    RowValues dup = value_row(2, 20);
    dup.present = {true, true, true, true};
    dup.bytes[2] = "the unique key";
    uint32_t st = 0;
    insert_row(&inst, dup, &st);
    EXPECT_EQ(st, uint32_t(ERR_DUPLICATE_UNIQUE));
    EXPECT_EQ(ia.scan().size(), 1u);
    EXPECT_EQ(ib.scan().size(), 1u);
    EXPECT_EQ(scan(0, true).size(), 1u);
    EXPECT_EQ(ts_->live_rows, 1u);
    stab_drop_access_method(&inst);
    close_new();
  });
}

// ---- the log of row changes, key-range inserts, latched rows ----

// The log service as a recorder: each call notes its kind, the entries the first index held
// and the table's live rows at that moment, and answers a position; and the page writers'
// write-ahead service, noting the positions pages asked the log for.
class RecordingLog final : public StabLogServices, public PageLogFlushService {
 public:
  struct Call {
    char kind;
    size_t entries;
    uint64_t live_rows;
  };
  uint64_t log_insert(const StabLogTarget&, const RowLayout*, ExprNode* const*) override { return note('I'); }
  uint64_t log_update(const StabLogTarget&, const RowLayout*, ExprNode* const*, ExprNode* const*) override {
    return note('U');
  }
  uint64_t log_delete(const StabLogTarget&, const RowLayout*, ExprNode* const*) override { return note('D'); }
  LogPosition durable_position(uint8_t) override { return durable; }
  void flush_to(uint8_t, LogPosition position) override { durable = std::max(durable, position); }

  std::function<size_t()> entries;
  TableStorage* ts = nullptr;
  std::vector<Call> calls;
  LogPosition durable = 0;

 private:
  uint64_t note(char kind) {
    calls.push_back(Call{kind, entries(), ts->live_rows});
    return 1000 + calls.size();
  }
};

// A connection and a log description the instance only passes on (the recorder ignores them).
struct FakeLogTarget {
  alignas(8) unsigned char connection[8] = {};
  alignas(8) unsigned char table[8] = {};
  StabLogTarget target() {
    return StabLogTarget{reinterpret_cast<TxnConnection*>(connection), reinterpret_cast<LogTable*>(table)};
  }
};

TEST_F(StoredTableTest, LoggedChangesFollowTheirEntriesAndPrecedeTheRowPage) {
  make_layout(4);
  start_cache(512);
  in_task([&] {
    open_new();
    StabRowSource rows(ts_, &layout_);
    TableIndex ia, ib;
    ia.open(1, 0, false, &rows);
    ib.open(2, 2, true, &rows);
    index_list_ = {&ia.index, &ib.index};
    RecordingLog log;
    log.entries = [&] { return ia.scan().size(); };
    log.ts = ts_;
    FakeLogTarget fake;
    StabInstance inst;
    init(&inst);
    inst.log = fake.target();

    // Without the service a logged change is refused before anything changes.
    RowValues v = value_row(1, 10);
    v.present = {true, true, true, true};
    v.bytes[2] = "unique";
    RowNodes nodes = nodes_of(v);
    EXPECT_EQ(stab_insert(&inst, nodes.pointers()), uint32_t(ERR_FATAL));
    EXPECT_EQ(err_current_number(), uint32_t(ERR_FATAL));
    err_clear();
    EXPECT_EQ(ts_->live_rows, 0u);
    EXPECT_TRUE(ia.scan().empty());

    stab_set_log_services(&log);
    page_log_flush_install(&log);
    ASSERT_EQ(stab_insert(&inst, nodes.pointers()), STAB_OK);
    const BtreeRowId first = inst.row;
    // A refused insert (the unique index) and a refused update log nothing.
    RowValues dup = value_row(2, 20);
    dup.present = {true, true, true, true};
    dup.bytes[2] = "unique";
    RowNodes dup_nodes = nodes_of(dup);
    EXPECT_EQ(stab_insert(&inst, dup_nodes.pointers()), uint32_t(ERR_DUPLICATE_UNIQUE));
    err_clear();
    RowValues other = value_row(3, 30);
    other.present = {true, true, true, true};
    RowNodes other_nodes = nodes_of(other);
    ASSERT_EQ(stab_insert(&inst, other_nodes.pointers()), STAB_OK);
    const BtreeRowId second = inst.row;
    RowNodes clash = nodes_of(other);
    val_drop_owned(&clash[2]);
    val_set_bytes(&clash[2], "unique", 6);
    clash[2].flags |= EXPR_CHANGED;
    EXPECT_EQ(stab_update_row(&inst, second, other_nodes.pointers(), clash.pointers(), nullptr),
              uint32_t(ERR_DUPLICATE_UNIQUE));
    err_clear();
    // An update logs after its new entries; a delete after its entries left, before its row.
    RowNodes grown = nodes_of(other);
    val_drop_owned(&grown[0]);
    val_set_bytes(&grown[0], "a new first key", 15);
    grown[0].flags |= EXPR_CHANGED;
    ASSERT_EQ(stab_update_row(&inst, second, other_nodes.pointers(), grown.pointers(), nullptr), STAB_OK);
    ASSERT_EQ(stab_delete_row(&inst, first, nodes.pointers()), STAB_OK);
    ASSERT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(log.calls[0].kind, 'I');
    EXPECT_EQ(log.calls[0].entries, 1u);
    EXPECT_EQ(log.calls[0].live_rows, 1u);
    EXPECT_EQ(log.calls[1].kind, 'I');
    EXPECT_EQ(log.calls[2].kind, 'U');
    EXPECT_EQ(log.calls[2].entries, 2u);
    EXPECT_EQ(log.calls[3].kind, 'D');
    EXPECT_EQ(log.calls[3].entries, 1u);    // its entry gone
    EXPECT_EQ(log.calls[3].live_rows, 2u);  // its row still there
    EXPECT_EQ(ts_->live_rows, 1u);
    // The changed row pages wait for the log up to their last record.
    cache_->invalidate_database(store_test::DB, false);
    EXPECT_EQ(log.durable, 1004u);
    for (RowNodes* n : {&nodes, &dup_nodes, &other_nodes, &clash, &grown}) drop_nodes(*n);
    stab_drop_access_method(&inst);
    stab_set_log_services(nullptr);
    close_new();
    page_log_flush_install(nullptr);
  });
}

// Row locks of a key-range insert: the table lock, the next-row lock and the new row's
// exclusive lock are recorded; the exclusive lock is refused as often and with what the
// test asks.
class KeyRangeLocks final : public RecordingLocks {
 public:
  uint32_t lock_table(uint32_t table_id, uint32_t mode) override {
    tables.emplace_back(table_id, mode);
    return table_status;
  }
  bool try_lock_all_rows(uint32_t) override { return all_rows; }
  uint32_t acquire(RowLock* l, uint32_t mode, uint32_t* answer) override {
    modes.push_back(mode);
    if (mode == STAB_MODE_EXCLUSIVE && refusals > 0) {
      --refusals;
      err_set(refusal);
      return refusal;
    }
    return RecordingLocks::acquire(l, mode, answer);
  }
  uint32_t table_status = ERR_SUCCESS;
  bool all_rows = false;
  int refusals = 0;
  uint32_t refusal = ERR_LOCK_WAIT_GATE;
  std::vector<std::pair<uint32_t, uint32_t>> tables;
  std::vector<uint32_t> modes;
};

TEST_F(StoredTableTest, KeyRangeInsertLocksTheNextRowAndRetriesOnlyWhatTheDecisionAllows) {
  make_layout(4);
  start_cache(512);
  in_task([&] {
    open_new();
    layout_.key_range_locking = true;
    StabRowSource rows(ts_, &layout_);
    TableIndex ia;
    ia.open(1, 0, false, &rows);
    index_list_ = {&ia.index};
    KeyRangeLocks locks;
    stab_set_lock_services(&locks);
    // The insert locks for the connection its task serves (a task serving none, as log
    // replay's, inserts without the key-range protocol): a stand-in that only the lock
    // services double would read, and it does not.
    alignas(8) unsigned char served[64] = {};
    thr_current_task()->connection = reinterpret_cast<Connection*>(served);
    StabInstance inst;
    init(&inst);
    struct Case {
      const char* what;
      int refusals;
      uint32_t refusal;
      uint32_t table_status;
      uint32_t status;
      uint64_t rows_after;
    };
    const Case cases[] = {
        {"granted", 0, 0, ERR_SUCCESS, STAB_OK, 1},
        {"the exclusive section wanted the task: retried", 2, ERR_LOCK_WAIT_GATE, ERR_SUCCESS, STAB_OK, 2},
        {"deadlock: given up", 1, ERR_DEADLOCK, ERR_SUCCESS, ERR_DEADLOCK, 2},
        {"table lock refused", 0, 0, ERR_LOCK_NOT_AVAILABLE, ERR_LOCK_NOT_AVAILABLE, 2},
    };
    uint32_t k = 0;
    for (const Case& c : cases) {
      TASK_TRACE(c.what);
      locks.refusals = c.refusals;
      locks.refusal = c.refusal;
      locks.table_status = c.table_status;
      locks.tables.clear();
      locks.modes.clear();
      RowNodes n = nodes_of(value_row(++k, 12));
      EXPECT_EQ(stab_insert(&inst, n.pointers()), c.status);
      drop_nodes(n);
      if (c.status != STAB_OK) err_clear();
      ASSERT_FALSE(locks.tables.empty());
      EXPECT_EQ(locks.tables[0], std::make_pair(uint32_t(500), STAB_MODE_TABLE_RANGE));
      // Each try locks the next row in the next-row mode before the new row exclusively.
      if (c.table_status == ERR_SUCCESS) {
        const auto next = std::count(locks.modes.begin(), locks.modes.end(), STAB_MODE_NEXT_ROW);
        const auto excl = std::count(locks.modes.begin(), locks.modes.end(), STAB_MODE_EXCLUSIVE);
        EXPECT_EQ(next, excl);
        EXPECT_EQ(excl, std::min(c.refusals, c.refusal == ERR_LOCK_WAIT_GATE ? 99 : 1) + (c.status == STAB_OK));
      }
      // A refused try leaves no invisible row behind.
      EXPECT_EQ(ts_->live_rows, c.rows_after);
      EXPECT_EQ(ts_->stored_records, c.rows_after);
      EXPECT_EQ(ia.scan().size(), c.rows_after);
    }
    // With the whole table's rows lockable at once, no next-row lock is taken.
    locks.all_rows = true;
    locks.table_status = ERR_SUCCESS;
    locks.modes.clear();
    RowNodes n = nodes_of(value_row(++k, 12));
    EXPECT_EQ(stab_insert(&inst, n.pointers()), STAB_OK);
    drop_nodes(n);
    EXPECT_EQ(std::count(locks.modes.begin(), locks.modes.end(), STAB_MODE_NEXT_ROW), 0);
    stab_drop_access_method(&inst);
    thr_current_task()->connection = nullptr;
    stab_set_lock_services(&locks_);
    close_new();
  });
}

// Latches of a latched table's row changes and reads: kind 3 for an update, 4 for a delete,
// 2 for a read; a read that may not wait reads nothing while a change holds the row.
class LatchLocks final : public RecordingLocks {
 public:
  bool latch(StabLatch* l, uint32_t, uint8_t, int32_t kind, bool no_wait) override {
    kinds.push_back(kind);
    l->held = !(no_wait && busy);
    return l->held;
  }
  void unlatch(StabLatch* l) override {
    if (l->held) ++released;
    l->held = false;
  }
  std::vector<int32_t> kinds;
  int released = 0;
  bool busy = false;
};

TEST_F(StoredTableTest, LatchedTableChangesAndReadsHoldTheirRowLatch) {
  make_layout(4);
  start_cache(512);
  in_task([&] {
    open_new();
    layout_.latched = true;
    LatchLocks locks;
    stab_set_lock_services(&locks);
    StabInstance inst;
    init(&inst);
    RowValues v = value_row(1, 10);
    const BtreeRowId id = insert_row(&inst, v);
    RowNodes old = nodes_of(v);
    RowNodes neu = nodes_of(value_row(2, 40));
    for (uint32_t c = 0; c < 4; ++c) neu[c].flags |= EXPR_CHANGED;
    ASSERT_EQ(stab_update_row(&inst, id, old.pointers(), neu.pointers(), nullptr), STAB_OK);
    RowNodes back(layout_.column_count);
    for (uint32_t c = 0; c < layout_.column_count; ++c) {
      back[c].type.descriptor = cols_[c].type;
      back[c].type.param = cols_[c].param;
      back[c].flags = EXPR_NULL;
    }
    inst.row = id;
    stab_read_current(&inst, back.pointers());
    locks.busy = true;
    EXPECT_FALSE(stab_read_current_latched(&inst, back.pointers()));
    ASSERT_EQ(stab_delete_row(&inst, id, neu.pointers()), STAB_OK);
    EXPECT_EQ(locks.kinds, (std::vector<int32_t>{STAB_LATCH_UPDATE, STAB_LATCH_READ, STAB_LATCH_READ_NOW, STAB_LATCH_DELETE}));
    EXPECT_EQ(locks.released, 3);
    drop_nodes(old);
    drop_nodes(neu);
    drop_nodes(back);
    stab_drop_access_method(&inst);
    stab_set_lock_services(&locks_);
    close_new();
  });
}

// ---- long values ----

class LongValueTest : public StoredTableTest {
 protected:
  RowValues long_row(const std::string& v) {
    RowValues r;
    r.present = {true, true};
    r.bytes = {"key", v};
    return r;
  }
  int32_t pages() { return ts_->primary.page_count + ts_->overflow.page_count; }
};

TEST_F(LongValueTest, ValuesRoundTripAtTheFormBoundariesAndAtOneMegabyte) {
  make_long_layout();
  ASSERT_TRUE(layout_.long_values);
  start_cache(512);
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    // A short row that stays keeps the table's first page.
    insert_row(&inst, long_row("short"));
    const int32_t empty_pages = pages();
    for (size_t n : {size_t(0), size_t(254), size_t(255), size_t(256), size_t(4066), size_t(4067), size_t(4068),
                     size_t(10000), size_t(1) << 20}) {
      TASK_TRACE(n);
      std::string v = pattern(n, uint32_t(n));
      BtreeRowId id = insert_row(&inst, long_row(v));
      RowLocator l;
      l.page = id.page;
      l.slot = id.slot;
      EXPECT_TRUE(same_values(read(l), long_row(v)));
      // A reader opened at any offset continues byte for byte.
      RowNodes nodes(2);
      for (uint32_t c = 0; c < 2; ++c) {
        nodes[c].type.descriptor = cols_[c].type;
        nodes[c].type.param = cols_[c].param;
        nodes[c].flags = EXPR_NULL;
      }
      rowpg_read_row(&l, ts_, &layout_, nodes.pointers());
      ValueBufferCore* b = val_buffer(&nodes[1]);
      EXPECT_EQ(b->length, n);
      EXPECT_EQ(dynamic_cast<StoredLongValue*>(b) != nullptr, n > 255);
      for (size_t at : {size_t(0), size_t(253), size_t(254), size_t(255), size_t(256), n / 2, n > 0 ? n - 1 : 0}) {
        if (at >= n) continue;
        std::string part(std::min<size_t>(5000, n - at), '\0');
        EXPECT_EQ(b->copy_out_range(uint32_t(at), part.data(), uint32_t(part.size())), part.size()) << at;
        EXPECT_EQ(part, v.substr(at, part.size())) << at;
      }
      drop_nodes(nodes);
      RowNodes old = nodes_of(long_row(v));
      EXPECT_EQ(stab_delete_row(&inst, id, old.pointers()), STAB_OK);
      drop_nodes(old);
      EXPECT_EQ(lv_registry_count(ts_), 0u);
      EXPECT_EQ(pages(), empty_pages) << "chain pages not given back";
    }
    stab_drop_access_method(&inst);
    close_new();
  });
}

TEST_F(LongValueTest, ReaderKeepsItsChainAfterTheRowIsDeletedUntilItLetsGo) {
  make_long_layout();
  start_cache(512);
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    // A short row that stays keeps the table's first page.
    insert_row(&inst, long_row("short"));
    const int32_t empty_pages = pages();
    std::string v = pattern(300000, 9);
    BtreeRowId id = insert_row(&inst, long_row(v));
    const int32_t with_value = pages();
    EXPECT_GT(with_value, empty_pages + 70);
    RowLocator l;
    l.page = id.page;
    l.slot = id.slot;
    // The reader: a value read from the row, with a stream open in the middle of it.
    RowNodes held(2);
    for (uint32_t c = 0; c < 2; ++c) {
      held[c].type.descriptor = cols_[c].type;
      held[c].flags = EXPR_NULL;
    }
    rowpg_read_row(&l, ts_, &layout_, held.pointers());
    ValueBufferCore* b = val_buffer(&held[1]);
    std::string got(100000, '\0');
    EXPECT_EQ(b->copy_out_range(0, got.data(), 100000), 100000u);
    // Another task's delete (the same calls) takes the row; the chain stays.
    RowNodes old = nodes_of(long_row(v));
    EXPECT_EQ(stab_delete_row(&inst, id, old.pointers()), STAB_OK);
    drop_nodes(old);
    EXPECT_EQ(ts_->live_rows, 1u);  // the short row
    EXPECT_EQ(lv_registry_count(ts_), 1u);
    std::string rest(v.size() - 100000, '\0');
    EXPECT_EQ(b->copy_out_range(100000, rest.data(), uint32_t(rest.size())), rest.size());
    EXPECT_EQ(got + rest, v);
    EXPECT_GT(pages(), empty_pages + 70);
    // The reader lets go: the chain goes and the page counts return.
    drop_nodes(held);
    EXPECT_EQ(lv_registry_count(ts_), 0u);
    EXPECT_EQ(pages(), empty_pages);
    // A row updated with its own unchanged long value keeps its chain (taken back, not
    // copied); the replaced value's chain goes.
    id = insert_row(&inst, long_row(v));
    l.page = id.page;
    l.slot = id.slot;
    const int32_t one_value = pages();
    RowValues changed_key = long_row(v);
    changed_key.bytes[0] = "other";
    RowNodes neu = nodes_of(changed_key);
    neu[0].flags |= EXPR_CHANGED;
    neu[1].flags &= ~EXPR_CHANGED;
    // Make the update need a rebuild: the key grows.
    RowNodes before = nodes_of(long_row(v));
    EXPECT_EQ(stab_update_row(&inst, id, before.pointers(), neu.pointers(), nullptr), STAB_OK);
    drop_nodes(before);
    drop_nodes(neu);
    EXPECT_EQ(pages(), one_value);
    EXPECT_TRUE(same_values(read(l), changed_key));
    RowValues other_value = changed_key;
    other_value.bytes[1] = pattern(200000, 3);
    RowNodes n3 = nodes_of(other_value);
    n3[1].flags |= EXPR_CHANGED;
    RowNodes b3 = nodes_of(changed_key);
    EXPECT_EQ(stab_update_row(&inst, id, b3.pointers(), n3.pointers(), nullptr), STAB_OK);
    drop_nodes(b3);
    drop_nodes(n3);
    EXPECT_TRUE(same_values(read(l), other_value));
    EXPECT_LT(pages(), one_value);
    EXPECT_EQ(lv_registry_count(ts_), 0u);
    RowNodes last = nodes_of(other_value);
    EXPECT_EQ(stab_delete_row(&inst, id, last.pointers()), STAB_OK);
    drop_nodes(last);
    EXPECT_EQ(pages(), empty_pages);
    stab_drop_access_method(&inst);
    close_new();
  });
}

// Size in megabytes from ROWAN_LONG_VALUE_MB (default 4; the 100 MB run is made by hand).
TEST_F(LongValueTest, LargeValueRoundTripsByteForByte) {
  const char* env = std::getenv("ROWAN_LONG_VALUE_MB");
  const size_t mb = env != nullptr ? size_t(std::atoi(env)) : size_t(rowan_test::scaled(4, 1));
  make_long_layout();
  start_cache(1024);
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    // A short row that stays keeps the table's first page.
    insert_row(&inst, long_row("short"));
    const int32_t empty_pages = pages();
    std::string v = pattern(mb << 20, 77);
    BtreeRowId id = insert_row(&inst, long_row(v));
    RowLocator l;
    l.page = id.page;
    l.slot = id.slot;
    EXPECT_TRUE(same_values(read(l), long_row(v)));
    RowNodes old = nodes_of(long_row(v));
    EXPECT_EQ(stab_delete_row(&inst, id, old.pointers()), STAB_OK);
    drop_nodes(old);
    EXPECT_EQ(pages(), empty_pages);
    stab_drop_access_method(&inst);
    close_new();
  });
}

}  // namespace stored_table_test

namespace stored_table_test {

// ---- isolation levels ----

// Two connections' row locks with the lock manager's conflict rules (lock_modes.h). A
// request that meets a conflicting holder is refused at once (where a connection of the
// server would wait), so what a level allows and forbids shows without timing.
class ConflictLocks final : public StabLockServices {
 public:
  int current = 1;  // the connection the calling task serves

  void attach_row(RowLock* l, uint32_t page, uint8_t slot, bool deleted) override {
    keep_or_release(l);
    set(l, page, slot, deleted ? STAB_LOCK_DELETED : 0);
  }
  void attach_object(RowLock* l, uint32_t object) override {
    keep_or_release(l);
    set(l, object, 255, STAB_LOCK_OBJECT_KEY);
  }
  uint32_t acquire(RowLock* l, uint32_t mode, uint32_t* answer) override {
    *answer = STAB_MODE_NONE;
    const LockMode want = mode & ~LK_LOCAL_ONLY;
    const int owner = owner_of_[l];
    for (const Held& h : held_)
      if (h.key == key_of(l) && h.owner != owner && lk_modes_conflict(h.mode, want)) return ERR_LOCK_NOT_AVAILABLE;
    Held* mine = find(key_of(l), owner);
    if (mine == nullptr) held_.push_back(Held{key_of(l), owner, want});
    else mine->mode = lk_mode_combine(mine->mode, want);
    l->mode = mode;
    return ERR_SUCCESS;
  }
  uint32_t attach_acquire(RowLock* l, uint32_t page, uint8_t slot, uint32_t mode, uint32_t* answer) override {
    attach_row(l, page, slot, false);
    return acquire(l, mode, answer);
  }
  void release(RowLock* l, uint32_t provider_mode) override {
    if (provider_mode == STAB_MODE_NONE) drop(l);
    keep_or_release(l);
  }
  void transfer(RowLock* from, RowLock* to) override {
    *to = *from;
    owner_of_[to] = owner_of_[from];
    *from = RowLock{};
  }
  void mark_changed(RowLock* l) override { l->flags |= STAB_LOCK_CHANGED; }
  bool attached(const RowLock* l) override { return l->bucket != nullptr; }
  uint8_t flags(const RowLock* l) override { return l->flags; }
  uint32_t mode(const RowLock* l) override { return l->mode; }
  bool same_key(const RowLock* a, const RowLock* b) override {
    return a->bucket && b->bucket && a->key1 == b->key1 && a->key2 == b->key2;
  }
  void key(const RowLock* l, uint32_t* page, uint8_t* slot) override {
    *page = l->key1;
    *slot = static_cast<uint8_t>(l->key2);
  }
  // The end of a connection's transaction.
  void end_transaction(int owner) {
    std::erase_if(held_, [&](const Held& h) { return h.owner == owner; });
  }

 private:
  struct Held {
    uint64_t key;
    int owner;
    LockMode mode;
  };
  static uint64_t key_of(const RowLock* l) { return (uint64_t{l->key1} << 8) | (l->key2 & 0xff); }
  Held* find(uint64_t key, int owner) {
    for (Held& h : held_)
      if (h.key == key && h.owner == owner) return &h;
    return nullptr;
  }
  void set(RowLock* l, uint32_t key1, uint8_t slot, uint8_t flags) {
    l->key1 = key1;
    l->key2 = slot;
    l->flags = flags;
    l->mode = STAB_MODE_NONE;
    l->bucket = reinterpret_cast<RowLockBucket*>(this);
    owner_of_[l] = current;
  }
  // A level-1 read lock (local only) or a lock let go with the mode none is given up;
  // any other held mode stays with its connection.
  void drop(RowLock* l) {
    if (!attached(l)) return;
    Held* h = find(key_of(l), owner_of_[l]);
    if (h != nullptr) std::erase_if(held_, [&](const Held& x) { return &x == h; });
    l->mode = STAB_MODE_NONE;
  }
  void keep_or_release(RowLock* l) {
    if (!attached(l)) return;
    if (l->mode != STAB_MODE_NONE && (l->mode & LK_LOCAL_ONLY)) drop(l);
    *l = RowLock{};
  }
  std::vector<Held> held_;
  std::map<const RowLock*, int> owner_of_;
};

enum class IsoOp { DirtyReadById, ScanPastWriter, NonRepeatableRead, UpdateAfterScan, PhantomAtEnd };

struct IsoCase {
  IsoOp op;
  uint8_t level;
  bool allowed;
};

class IsolationTest : public StoredTableTest {
 protected:
  void SetUp() override {
    StoredTableTest::SetUp();
    stab_set_lock_services(&conflicts_);
  }
  ConflictLocks conflicts_;
};

// What the reader (connection 1) at each level allows the writer (connection 2) and
// itself: dirty reads, reads past an uncommitted change, repeatable reads, changes to rows
// it scanned, and rows inserted at the end of the range it scanned.
TEST_F(IsolationTest, EachLevelAllowsAndForbidsItsAnomalies) {
  const IsoCase cases[] = {
      {IsoOp::DirtyReadById, 0, true},      {IsoOp::DirtyReadById, 1, false},
      {IsoOp::DirtyReadById, 2, false},     {IsoOp::DirtyReadById, 3, false},
      {IsoOp::ScanPastWriter, 0, true},     {IsoOp::ScanPastWriter, 1, true},
      {IsoOp::ScanPastWriter, 2, true},     {IsoOp::ScanPastWriter, 3, false},
      {IsoOp::NonRepeatableRead, 0, true},  {IsoOp::NonRepeatableRead, 1, true},
      {IsoOp::NonRepeatableRead, 2, false}, {IsoOp::NonRepeatableRead, 3, false},
      {IsoOp::UpdateAfterScan, 0, true},    {IsoOp::UpdateAfterScan, 1, true},
      {IsoOp::UpdateAfterScan, 2, true},    {IsoOp::UpdateAfterScan, 3, false},
      {IsoOp::PhantomAtEnd, 0, true},       {IsoOp::PhantomAtEnd, 1, true},
      {IsoOp::PhantomAtEnd, 2, true},       {IsoOp::PhantomAtEnd, 3, false},
  };
  make_layout(2);
  start_cache(256);
  in_task([&] {
    open_new();
    StabInstance setup;
    init(&setup);
    std::vector<BtreeRowId> rows;
    conflicts_.current = 2;
    for (uint32_t k = 0; k < 5; ++k) rows.push_back(insert_row(&setup, value_row(k, 20)));
    stab_drop_access_method(&setup);
    for (const IsoCase& c : cases) {
      TASK_TRACE(testing::Message() << "op " << int(c.op) << " level " << int(c.level));
      RowLock reader_lock{}, reader_spare{}, writer_lock{};
      StabInstance reader;
      stab_init(&reader, ts_, &layout_, 7, &reader_lock, &reader_spare);
      reader.isolation = c.level;
      uint32_t answer = 0;
      bool allowed = false;
      RowNodes values(2);
      for (uint32_t i = 0; i < 2; ++i) {
        values[i].type.descriptor = cols_[i].type;
        values[i].flags = EXPR_NULL;
      }
      switch (c.op) {
        case IsoOp::DirtyReadById: {
          conflicts_.current = 2;  // the writer's uncommitted change holds its row
          ASSERT_EQ(conflicts_.attach_acquire(&writer_lock, rows[1].page, rows[1].slot, STAB_MODE_EXCLUSIVE, &answer),
                    STAB_OK);
          conflicts_.current = 1;
          reader.flags |= TINST_UNIQUE_PROBE;
          bool found = false;
          uint32_t st = stab_fetch_by_id(&reader, rows[1], values.pointers(), &found);
          allowed = st == STAB_OK && found;
          if (!allowed) {
            EXPECT_EQ(st, uint32_t(ERR_LOCK_NOT_AVAILABLE));
          }
          break;
        }
        case IsoOp::ScanPastWriter: {
          conflicts_.current = 2;
          ASSERT_EQ(conflicts_.attach_acquire(&writer_lock, rows[1].page, rows[1].slot, STAB_MODE_EXCLUSIVE, &answer),
                    STAB_OK);
          conflicts_.current = 1;
          uint32_t n = 0, r;
          for (r = stab_first(&reader); r == 1; r = stab_next(&reader)) ++n;
          allowed = r == 0 && n == rows.size();
          if (!allowed) {
            EXPECT_EQ(r, uint32_t(ERR_LOCK_NOT_AVAILABLE));
          }
          break;
        }
        case IsoOp::NonRepeatableRead: {
          conflicts_.current = 1;
          reader.flags |= TINST_UNIQUE_PROBE;
          bool found = false;
          ASSERT_EQ(stab_fetch_by_id(&reader, rows[2], values.pointers(), &found), STAB_OK);
          ASSERT_TRUE(found);
          conflicts_.current = 2;  // the writer changes the row the reader read
          allowed = conflicts_.attach_acquire(&writer_lock, rows[2].page, rows[2].slot, STAB_MODE_EXCLUSIVE,
                                              &answer) == STAB_OK;
          break;
        }
        case IsoOp::UpdateAfterScan:
        case IsoOp::PhantomAtEnd: {
          conflicts_.current = 1;
          uint32_t n = 0, r;
          for (r = stab_first(&reader); r == 1; r = stab_next(&reader)) ++n;
          ASSERT_EQ(r, 0u);
          ASSERT_EQ(n, rows.size());
          conflicts_.current = 2;
          if (c.op == IsoOp::UpdateAfterScan) {
            allowed = conflicts_.attach_acquire(&writer_lock, rows[3].page, rows[3].slot, STAB_MODE_EXCLUSIVE,
                                                &answer) == STAB_OK;
          } else {
            // An insert's lock on the next key past the last row: kinds A and B on the
            // whole table, on the table's object-wide key.
            conflicts_.attach_object(&writer_lock, 7);
            allowed = conflicts_.acquire(&writer_lock, 0x47FFE, &answer) == STAB_OK;
          }
          break;
        }
      }
      EXPECT_EQ(allowed, c.allowed);
      drop_nodes(values);
      conflicts_.current = 1;
      stab_drop_access_method(&reader);
      conflicts_.current = 2;
      conflicts_.release(&writer_lock, STAB_MODE_NONE);
      conflicts_.end_transaction(1);
      conflicts_.end_transaction(2);
    }
    close_new();
  });
}

}  // namespace stored_table_test

namespace stored_table_test {

// Scanners walk the table while writers insert, grow (through forwarding stubs), shrink
// and delete their own rows (whose long values they read while deleting): no scan returns
// a row that stays twice or misses it, and every row reads back its values.
TEST_F(LongValueTest, ConcurrentScansWritersAndLongValueReaders) {
  constexpr int WRITERS = 2;
  constexpr int SCANNERS = 2;
  const uint32_t rounds = static_cast<uint32_t>(rowan_test::scaled(400, 80));
  make_long_layout();
  start_cache(8192);
  std::vector<BtreeRowId> stable;
  const std::string big = pattern(60000, 5);
  // Large enough that no page is written while the tasks run (the package's page writes
  // need its I/O requests, which this harness does not start).
  in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    for (uint32_t k = 0; k < 300; ++k) stable.push_back(insert_row(&inst, long_row("stable " + std::to_string(k))));
    stab_drop_access_method(&inst);
  });
  std::atomic<uint32_t> bad{0}, twice{0}, missed{0}, misread{0};
  std::atomic<int> writers_left{WRITERS};
  std::set<uint64_t> stable_keys;
  for (auto id : stable) stable_keys.insert(rid_key(id));
  run_in_package(getenv("ROWAN_TEST_THREADS") ? TaskMode::Thread : TaskMode::Fiber, [&] {
    TaskGroup group(WRITERS + SCANNERS);
    for (int t = 0; t < WRITERS; ++t) {
      group.spawn([&, t] {
        std::mt19937 rng(50 + t);
        RowLock lock{}, spare{};
        StabInstance inst;
        stab_init(&inst, ts_, &layout_, 7, &lock, &spare);
        std::vector<std::pair<BtreeRowId, RowValues>> mine;
        for (uint32_t i = 0; i < rounds; ++i) {
          uint32_t what = rng() % 4;
          if (what <= 1 || mine.empty()) {
            RowValues v = long_row(rng() % 5 == 0 ? big : std::string(rng() % 200, char('a' + t)));
            RowNodes n = nodes_of(v);
            if (stab_insert_row(&inst, n.pointers()) != STAB_OK) ++bad;
            drop_nodes(n);
            mine.emplace_back(inst.row, v);
          } else if (what == 2) {
            auto& [id, v] = mine[rng() % mine.size()];
            RowValues w = v;
            w.bytes[0] = std::string(rng() % 250, char('A' + t));
            RowNodes old = nodes_of(v);
            RowNodes neu = nodes_of(w);
            neu[0].flags |= EXPR_CHANGED;
            if (stab_update_row(&inst, id, old.pointers(), neu.pointers(), nullptr) != STAB_OK) ++bad;
            drop_nodes(old);
            drop_nodes(neu);
            v = w;
          } else {
            size_t at = rng() % mine.size();
            // Another task's reader holds the long value while the row goes.
            RowLocator l;
            l.page = mine[at].first.page;
            l.slot = mine[at].first.slot;
            if (read(l).bytes != mine[at].second.bytes) ++misread;
            RowNodes old = nodes_of(mine[at].second);
            if (stab_delete_row(&inst, mine[at].first, old.pointers()) != STAB_OK) ++bad;
            drop_nodes(old);
            mine[at] = mine.back();
            mine.pop_back();
          }
        }
        for (auto& [id, v] : mine) {
          RowLocator l;
          l.page = id.page;
          l.slot = id.slot;
          if (read(l).bytes != v.bytes) ++misread;
        }
        stab_drop_access_method(&inst);
        writers_left.fetch_sub(1);
      });
    }
    for (int t = 0; t < SCANNERS; ++t) {
      group.spawn([&, t] {
        do {
          RowLock lock{}, spare{};
          StabInstance inst;
          stab_init(&inst, ts_, &layout_, 7, &lock, &spare);
          std::set<uint64_t> seen;
          bool forward = t == 0;
          for (uint32_t r = forward ? stab_first(&inst) : stab_last(&inst); r == 1;
               r = forward ? stab_next(&inst) : stab_prior(&inst)) {
            // A deleted row's slot may take a new row that the scan then meets too; a row
            // that stays is returned exactly once.
            if (!seen.insert(rid_key(inst.row)).second && stable_keys.count(rid_key(inst.row))) ++twice;
            // Fiber tasks give the workers back now and then, as the engine's statements
            // do between rows (the writers' page writes complete on them).
            if (seen.size() % 16 == 0) thr_yield();
          }
          for (uint64_t k : stable_keys)
            if (!seen.count(k)) ++missed;
          stab_drop_access_method(&inst);
          thr_yield();
        } while (writers_left.load() > 0);
      });
    }
    group.wait();
  });
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(twice.load(), 0u) << "rows returned twice by one scan";
  EXPECT_EQ(missed.load(), 0u) << "rows that stayed missed by a scan";
  EXPECT_EQ(misread.load(), 0u);
  in_task([&] {
    auto rows = scan(0, true);
    EXPECT_EQ(rows.size(), ts_->live_rows);
    TableCheckIndex none[1] = {};
    EXPECT_EQ(tchk_check_table(ts_, &layout_, none, 0, TCHK_MODE_ROWS, "t"), TCHK_OK);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    close_new();
  });
}

}  // namespace stored_table_test
