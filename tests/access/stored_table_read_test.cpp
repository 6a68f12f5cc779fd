// The stored table's read side over a real database file: the table check against a set of
// the table's row ids (healthy tables pass, seeded corruptions are found, the mode refuses
// to run where it cannot); fetches through an index position; the plain moves that only
// attach the row lock; column values loaded on demand; the cost flags; the table scan's
// page bitmap for large tables and its 64 KB read-ahead groups (also beside deletes in
// other tasks); two long-value readers of one task, and a chain copied from a stored value.
#include <algorithm>
#include <atomic>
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
#include "access/stored_table_read.h"
#include "access/table_check.h"
#include "cache/page_bitmap.h"
#include "cache/page_io_request.h"
#include "common/scale_test_support.h"
#include "common/task_trace.h"
#include "../runtime/task_harness.h"
#include "runtime/task_wait.h"
#include "row_lock_test_support.h"
#include "row_test_support.h"
#include "stored_table_fixture_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/stream_frame.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/string_types.h"
#include "values/string_values.h"

namespace stored_table_read_test {

using namespace row_test;

inline uint64_t rid_key(BtreeRowId id) { return (uint64_t{id.page} << 8) | id.slot; }

// An index of one binary column of table 500 whose leaves keep eight bytes of the key;
// longer equal prefixes are decided by reading the rows.
struct ColumnIndex {
  BtreeIndex index;
  void open(uint16_t id, uint32_t table_column, bool unique, BtreeRowSource* rows) {
    open_binary_column_index(&index, id, table_column, unique, rows);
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

class StoredTableReadTest : public StoredTableFixture<PlainRowLocks> {
 protected:
  void open_new() { open_new_table(); }
  void close_new() { close_new_table(); }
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

// ---- moves, column values, cost flags ----

// Row locks that count acquisitions, remember the asked mode, and run what another task
// does while this one waits (once), optionally reporting the row as changed.
class WaitingLocks final : public PlainRowLocks {
 public:
  uint32_t acquire(RowLock* l, uint32_t mode, uint32_t* answer) override {
    *answer = STAB_MODE_NONE;
    l->mode = mode;
    last_mode = mode;
    ++acquired;
    if (while_waiting) {
      auto hook = std::move(while_waiting);
      while_waiting = nullptr;
      if (hook()) l->flags |= change_flags;
    }
    return ERR_SUCCESS;
  }
  void release(RowLock* l, uint32_t provider_mode) override {
    ++released;
    released_with = provider_mode;
    PlainRowLocks::release(l, provider_mode);
  }
  uint32_t mode(const RowLock* l) override { return l->mode; }
  // Answers whether the row changed meanwhile; the lock then reports `change_flags`.
  std::function<bool()> while_waiting;
  uint8_t change_flags = STAB_LOCK_CHANGED;
  // Atomic: the concurrent scan tests share these locks between tasks.
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};
  std::atomic<uint32_t> last_mode{STAB_MODE_NONE};
  std::atomic<uint32_t> released_with{STAB_MODE_NONE};
};

class StoredTableMoveTest : public StoredTableReadTest {
 protected:
  void SetUp() override {
    StoredTableReadTest::SetUp();
    stab_set_lock_services(&waiting_);
  }
  WaitingLocks waiting_;
};

// The plain moves walk every row start (rows marked deleted too), attach the lock without
// acquiring it, and answer as the position stands; the fetches skip the marked rows.
TEST_F(StoredTableMoveTest, PlainMovesAttachOnlyAndDoNotSkipMarkedRows) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    // An empty table: one page, no row.
    EXPECT_EQ(stab_move_to_end(&inst, false), 0);
    EXPECT_EQ(inst.row.slot, ROW_SLOT_NONE);
    EXPECT_EQ(stab_move_to_end(&inst, true), 0);
    std::vector<BtreeRowId> ids;
    for (uint32_t k = 0; k < 400; ++k) ids.push_back(insert_row(&inst, row_of(k)));
    std::set<uint64_t> marked;
    for (uint32_t k = 0; k < 400; k += 7) {
      RowLocator l;
      l.page = ids[k].page;
      l.slot = ids[k].slot;
      rowpg_mark_deleted(&l, ts_);
      marked.insert(rid_key(ids[k]));
    }
    // The order of the table: every row start, marked or not.
    std::vector<uint64_t> all;
    for (int r = stab_move_to_end(&inst, false); inst.row.slot != ROW_SLOT_NONE; r = stab_step(&inst, false)) {
      ASSERT_EQ(r, 1);
      all.push_back(rid_key(inst.row));
      // The lock names the row and carries its deleted mark.
      EXPECT_EQ(lock_.key1, inst.row.page);
      EXPECT_EQ(lock_.key2, inst.row.slot);
      EXPECT_EQ((lock_.flags & STAB_LOCK_DELETED) != 0, marked.count(rid_key(inst.row)) == 1);
    }
    EXPECT_EQ(all.size(), 400u);
    EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()).size(), 400u);
    // Backward: the same rows in reverse.
    std::vector<uint64_t> back;
    for (stab_move_to_end(&inst, true); inst.row.slot != ROW_SLOT_NONE; stab_step(&inst, true))
      back.push_back(rid_key(inst.row));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, all);
    // Past the end a forward step answers 0 and leaves no current row; a backward one
    // starts again from the last row.
    EXPECT_EQ(stab_move_to_end(&inst, true), 1);
    while (stab_step(&inst, false) == 1) {}
    EXPECT_EQ(stab_step(&inst, false), 0);
    EXPECT_EQ(inst.row.slot, ROW_SLOT_NONE);
    EXPECT_EQ(stab_step(&inst, true), 1);
    EXPECT_EQ(rid_key(inst.row), all.back());
    EXPECT_EQ(waiting_.acquired.load(), 0);
    // The fetches at level 3 pass the marked rows over and acquire each row they return.
    StabInstance locked;
    init(&locked, 3);
    std::vector<uint64_t> fetched;
    for (uint32_t r = stab_first(&locked); r == 1; r = stab_next(&locked)) fetched.push_back(rid_key(locked.row));
    EXPECT_EQ(fetched.size(), 400u - marked.size());
    EXPECT_GE(waiting_.acquired.load(), int(fetched.size()));
    for (uint64_t id : fetched) EXPECT_EQ(marked.count(id), 0u);
    stab_drop_access_method(&locked);
    stab_drop_access_method(&inst);
    close_new();
  });
}

// A column's value is read when asked for: the first time after a move, or when its node
// still holds an earlier row's value; nothing is read without a current row.
TEST_F(StoredTableMoveTest, ColumnValuesLoadOnDemandAndCostFlagsFollowThePosition) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    // Cost flags of an instance with no position: 1, unless the table is of the special
    // kind; the second word is always 4.
    struct CostCase {
      const char* name;
      std::function<void()> position;
      bool special;
      uint32_t first;
    };
    std::vector<BtreeRowId> ids;
    for (uint32_t k = 0; k < 60; ++k) ids.push_back(insert_row(&inst, row_of(k)));
    const CostCase costs[] = {
        {"no position", [] {}, false, 1},
        {"no position, special table", [] {}, true, 0},
        {"forward on a row", [&] { stab_first(&inst); }, false, 0},
        {"forward on a row, special table", [&] { stab_first(&inst); }, true, 0},
        {"backward on a row", [&] { stab_last(&inst); }, false, 1},
        {"past the end", [&] { while (stab_next(&inst) == 1) {} }, false, 1},
    };
    for (const CostCase& c : costs) {
      TASK_TRACE(c.name);
      c.position();
      StabCostFlags f = stab_cost_flags(&inst, c.special);
      EXPECT_EQ(f.first, c.first);
      EXPECT_EQ(f.second, 4u);
    }
    RowNodes nodes = fresh_nodes();
    EXPECT_EQ(stab_column_value(&inst, nodes.pointers(), 1), 0);  // past the end: nothing to load
    ASSERT_EQ(stab_first(&inst), 1u);
    std::map<uint64_t, uint32_t> key_of;
    for (uint32_t k = 0; k < ids.size(); ++k) key_of[rid_key(ids[k])] = k;
    uint32_t rows = 0;
    for (uint32_t r = 1; r == 1; r = stab_next(&inst), ++rows) {
      const RowValues want = row_of(key_of.at(rid_key(inst.row)));
      // Column 1 first: it and the nodes not yet evaluated come from this row.
      EXPECT_EQ(stab_column_value(&inst, nodes.pointers(), 1), 1);
      EXPECT_EQ(bytes_of(&nodes[1]), want.bytes[1]);
      EXPECT_EQ(bytes_of(&nodes[2]), want.bytes[2]);
      // Asked again, nothing changes; column 0 is this row's too.
      EXPECT_EQ(stab_column_value(&inst, nodes.pointers(), 1), 1);
      EXPECT_EQ(stab_column_value(&inst, nodes.pointers(), 0), 1);
      EXPECT_EQ(bytes_of(&nodes[0]), want.bytes[0]);
    }
    EXPECT_EQ(rows, 60u);
    EXPECT_EQ(stab_column_value(&inst, nodes.pointers(), 0), 0);
    drop_nodes(nodes);
    stab_drop_access_method(&inst);
    close_new();
  });
}

// A scan reads the row it stands on as it is when read: a row changed after the scan
// moved onto it (in place, longer, or shorter), or a row inserted into the page meanwhile,
// is read with its new values, and rows left alone read as they were. Moves within a page
// take no pin, so this is where a stale copy of the bytes would show.
TEST_F(StoredTableMoveTest, AScanReadsItsRowAsChangedAfterTheMove) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    std::vector<BtreeRowId> ids;
    for (uint32_t k = 0; k < 60; ++k) ids.push_back(insert_row(&inst, row_of(k)));
    std::map<uint64_t, uint32_t> key_of;
    for (uint32_t k = 0; k < ids.size(); ++k) key_of[rid_key(ids[k])] = k;
    StabInstance writer;
    RowLock wlock{}, wspare{};
    init(&writer, &wlock, &wspare);
    std::map<uint32_t, std::string> now;  // column 2 of the rows changed so far
    const std::string texts[] = {"same length as before, near enough", "x", std::string(200, 'L')};
    uint32_t rows = 0, changed = 0;
    for (uint32_t r = stab_first(&inst); r == 1; r = stab_next(&inst), ++rows) {
      const uint32_t k = key_of.at(rid_key(inst.row));
      if (rows % 3 != 2) {
        RowValues before = row_of(k);
        if (now.count(k) != 0) before.bytes[2] = now[k];
        RowValues after = before;
        after.bytes[2] = texts[changed++ % 3] + std::to_string(k);
        RowNodes old_nodes = nodes_for(before);
        RowNodes new_nodes = nodes_for(after);
        new_nodes[2].flags |= EXPR_CHANGED;
        ASSERT_EQ(stab_update_row(&writer, inst.row, old_nodes.pointers(), new_nodes.pointers(), nullptr), STAB_OK);
        drop_nodes(old_nodes);
        drop_nodes(new_nodes);
        now[k] = after.bytes[2];
      }
      RowNodes nodes = fresh_nodes();
      ASSERT_EQ(stab_read_current(&inst, nodes.pointers()), uint32_t(STAB_OK));
      RowValues want = row_of(k);
      if (now.count(k) != 0) want.bytes[2] = now[k];
      EXPECT_EQ(bytes_of(&nodes[0]), want.bytes[0]) << "row " << k;
      EXPECT_EQ(bytes_of(&nodes[2]), want.bytes[2]) << "row " << k;
      drop_nodes(nodes);
    }
    EXPECT_EQ(rows, 60u);
    EXPECT_GT(changed, 30u);
    stab_drop_access_method(&writer);
    stab_drop_access_method(&inst);
    close_new();
  });
}

// Fetching through the unique index: the row the key names is locked as the level asks
// and read; a row that changed while its lock was waited for is probed again, so the
// fetch ends on the row the key names now.
TEST_F(StoredTableMoveTest, FetchThroughAnIndexProbesAgainWhenTheLockedRowChanged) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    ColumnIndex a, b;
    std::vector<BtreeRowId> ids = fill(300, &a, &b);
    StabInstance writer;
    RowLock wlock{}, wspare{};
    init(&writer, &wlock, &wspare);
    // The key's row goes and a new row takes the key (its entry now names another row).
    auto move_key = [&](uint32_t k) {
      RowNodes old = nodes_for(row_of(k));
      EXPECT_EQ(stab_delete_row(&writer, ids[k], old.pointers()), STAB_OK);
      drop_nodes(old);
      RowValues moved = row_of(k);
      moved.bytes[2] = "moved";
      ids[k] = insert_row(&writer, moved);
    };
    struct Case {
      const char* name;
      uint32_t key;          // the row whose unique key is asked for
      bool present;          // false: a key no row has
      uint8_t isolation;
      std::function<bool()> while_waiting;
      bool found;
      const char* filler;    // column 2 of the row read (null: the original)
    };
    const Case cases[] = {
        {"level 0, no lock", 10, true, 0, nullptr, true, nullptr},
        {"level 3, shared lock", 11, true, 3, nullptr, true, nullptr},
        {"a key no row has", 12, false, 3, nullptr, false, nullptr},
        {"changed, key stays with the row", 13, true, 3, [] { return true; }, true, nullptr},
        {"changed, key moved to a new row", 14, true, 3, [&] { move_key(14); return true; }, true, "moved"},
        {"changed, row gone with its key", 15, true, 3,
         [&] {
           RowNodes old = nodes_for(row_of(15));
           EXPECT_EQ(stab_delete_row(&writer, ids[15], old.pointers()), STAB_OK);
           drop_nodes(old);
           return true;
         },
         false, nullptr},
    };
    for (const Case& c : cases) {
      TASK_TRACE(c.name);
      StabInstance inst;
      init(&inst, c.isolation);
      inst.flags |= TINST_UNIQUE_PROBE;
      waiting_.while_waiting = c.while_waiting;
      RowValues key = row_of(c.key);
      if (!c.present) key.bytes[1] = "unique none";
      RowNodes key_nodes = nodes_for(key);
      ExprNode* probe[] = {&key_nodes[1]};
      RowNodes values = fresh_nodes();
      bool found = true;
      const int acquired_before = waiting_.acquired.load();
      EXPECT_EQ(stab_fetch_by_index(&inst, &b.index, probe, 1, values.pointers(), &found), STAB_OK);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(waiting_.acquired > acquired_before, c.isolation >= 2 && c.present);
      if (c.found) {
        EXPECT_EQ(inst.row, ids[c.key]);
        EXPECT_EQ(bytes_of(&values[1]), key.bytes[1]);
        EXPECT_EQ(bytes_of(&values[2]), c.filler != nullptr ? std::string(c.filler) : row_of(c.key).bytes[2]);
      } else {
        EXPECT_EQ(values[1].flags & EXPR_EVALUATED, 0u);
      }
      drop_nodes(values);
      drop_nodes(key_nodes);
      waiting_.while_waiting = nullptr;
      stab_drop_access_method(&inst);
    }
    stab_drop_access_method(&writer);
    close_new();
  });
}

// Fetching by row id, in both forms, at each level: the lock the level asks for (kept,
// or given back at once at level 1), the row read before the lock and again under it
// (stab_fetch_by_id) or only under it (stab_fetch_by_id_locked), a row changed or gone
// while its lock was waited for, and a lock that reports a latched change of its row let
// go after the read (a mode it holds staying with the connection).
TEST_F(StoredTableMoveTest, FetchByIdLocksAsTheLevelAsksInBothForms) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    ColumnIndex a, b;
    std::vector<BtreeRowId> ids = fill(40, &a, &b);
    StabInstance writer;
    RowLock wlock{}, wspare{};
    init(&writer, &wlock, &wspare);
    // Column 2 (in no index) of row k gets a new value.
    auto rewrite = [&](uint32_t k) {
      RowNodes old = nodes_for(row_of(k));
      RowValues v = row_of(k);
      v.bytes[2] = "rewritten under the wait";
      RowNodes neu = nodes_for(v);
      neu[2].flags |= EXPR_CHANGED;
      const bool unchanged[] = {false, false};
      EXPECT_EQ(stab_update_row(&writer, ids[k], old.pointers(), neu.pointers(), unchanged), STAB_OK);
      drop_nodes(old);
      drop_nodes(neu);
    };
    {
      RowLocator l;
      l.page = ids[39].page;
      l.slot = ids[39].slot;
      rowpg_mark_deleted(&l, ts_);
    }
    constexpr uint32_t kNone = STAB_MODE_NONE;
    enum Wait { NOTHING, LATCH_CHANGE, PLAIN_CHANGE, REWRITE, REMOVE };
    struct Case {
      const char* name;
      uint32_t key;
      uint8_t isolation;
      uint32_t flags;            // instance flags
      uint32_t statement_flags;
      Wait wait;                 // what happens while the lock is waited for
      uint32_t mode;             // the mode asked for (kNone: no lock asked for)
      bool found;
      bool lock_kept;            // the lock still attached to the row after the fetch
      const char* filler;        // column 2 read (null: the row's own)
    };
    const Case cases[] = {
        {"level 0", 1, 0, 0, 0, NOTHING, kNone, true, true, nullptr},
        {"level 1: local shared, given back", 2, 1, 0, 0, NOTHING, STAB_MODE_LOCAL_ONLY | STAB_MODE_SHARED, true,
         false, nullptr},
        {"level 2", 3, 2, 0, 0, NOTHING, kNone, true, true, nullptr},
        {"level 2 unique probe", 4, 2, TINST_UNIQUE_PROBE, 0, NOTHING, STAB_MODE_SHARED, true, true, nullptr},
        {"level 3", 5, 3, 0, 0, NOTHING, STAB_MODE_SHARED, true, true, nullptr},
        {"for update", 6, 0, TINST_FOR_UPDATE, 0, NOTHING, STAB_MODE_EXCLUSIVE, true, true, nullptr},
        {"level 3 without read locks", 7, 3, 0, STMT_NO_READ_LOCKS, NOTHING, kNone, true, true, nullptr},
        {"level 3, read locks anyway", 8, 3, 0, STMT_NO_READ_LOCKS | STMT_READ_LOCKS_ANYWAY, NOTHING,
         STAB_MODE_SHARED, true, true, nullptr},
        {"for update without read locks", 9, 1, TINST_FOR_UPDATE, STMT_NO_READ_LOCKS, NOTHING, STAB_MODE_EXCLUSIVE,
         true, true, nullptr},
        {"latched change: let go after the read", 10, 3, 0, 0, LATCH_CHANGE, STAB_MODE_SHARED, true, false, nullptr},
        {"latched change for update", 11, 2, TINST_FOR_UPDATE, 0, LATCH_CHANGE, STAB_MODE_EXCLUSIVE, true, false,
         nullptr},
        {"other change: kept", 12, 3, 0, 0, PLAIN_CHANGE, STAB_MODE_SHARED, true, true, nullptr},
        {"row rewritten meanwhile", 13, 3, 0, 0, REWRITE, STAB_MODE_SHARED, true, true, "rewritten under the wait"},
        {"row gone meanwhile", 14, 3, 0, 0, REMOVE, STAB_MODE_SHARED, false, false, nullptr},
        {"row marked deleted", 39, 3, 0, 0, NOTHING, kNone, false, true, nullptr},
    };
    for (const bool locked_form : {false, true}) {
      for (const Case& c : cases) {
        TASK_TRACE((std::string(c.name) + (locked_form ? " (read under the lock)" : " (read twice)")).c_str());
        // Rows changed by a case are put back for the other form.
        if (locked_form && c.wait == REWRITE) {
          RowValues v = row_of(c.key);
          v.bytes[2] = "rewritten under the wait";
          RowNodes old = nodes_for(v);
          RowNodes neu = nodes_for(row_of(c.key));
          neu[2].flags |= EXPR_CHANGED;
          const bool unchanged[] = {false, false};
          EXPECT_EQ(stab_update_row(&writer, ids[c.key], old.pointers(), neu.pointers(), unchanged), STAB_OK);
          drop_nodes(old);
          drop_nodes(neu);
        }
        if (locked_form && c.wait == REMOVE) ids[c.key] = insert_row(&writer, row_of(c.key));
        StabInstance inst;
        init(&inst, c.isolation);
        inst.flags |= c.flags;
        inst.statement_flags = c.statement_flags;
        RowNodes values = fresh_nodes();
        bool read_before_lock = false;
        waiting_.change_flags = c.wait == LATCH_CHANGE ? STAB_LOCK_LATCH_CHANGED : STAB_LOCK_CHANGED;
        waiting_.while_waiting = [&]() -> bool {
          read_before_lock = (values[1].flags & EXPR_EVALUATED) != 0;
          switch (c.wait) {
            case REWRITE:
              rewrite(c.key);
              return false;
            case REMOVE: {
              RowNodes old = nodes_for(row_of(c.key));
              EXPECT_EQ(stab_delete_row(&writer, ids[c.key], old.pointers()), STAB_OK);
              drop_nodes(old);
              return true;
            }
            default:
              return c.wait != NOTHING;
          }
        };
        const int acquired_before = waiting_.acquired.load();
        waiting_.last_mode = kNone;
        bool found = !c.found;
        const uint32_t st = locked_form ? stab_fetch_by_id_locked(&inst, ids[c.key], values.pointers(), &found)
                                        : stab_fetch_by_id(&inst, ids[c.key], values.pointers(), &found);
        EXPECT_EQ(st, STAB_OK);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(waiting_.acquired > acquired_before, c.mode != kNone);
        EXPECT_EQ(waiting_.last_mode.load(), c.mode);
        // Only the form that reads twice has the values before the lock is granted.
        if (c.mode != kNone) {
          EXPECT_EQ(read_before_lock, !locked_form);
        }
        EXPECT_EQ(waiting_.attached(&lock_), c.lock_kept);
        if (c.wait == LATCH_CHANGE) {
          EXPECT_EQ(waiting_.released_with.load(), c.mode);  // its mode stays held
        }
        if (c.found) {
          EXPECT_EQ(inst.row, ids[c.key]);
          EXPECT_EQ(bytes_of(&values[1]), row_of(c.key).bytes[1]);
          EXPECT_EQ(bytes_of(&values[2]), c.filler != nullptr ? std::string(c.filler) : row_of(c.key).bytes[2]);
        } else {
          // Nothing read stays behind, also when the row was read before the lock.
          for (uint32_t col = 0; col < 3; ++col) {
            EXPECT_NE(values[col].flags & EXPR_NULL, 0u) << col;
            EXPECT_EQ(values[col].flags & EXPR_EVALUATED, 0u) << col;
          }
        }
        drop_nodes(values);
        waiting_.while_waiting = nullptr;
        if (waiting_.attached(&lock_)) waiting_.release(&lock_, STAB_MODE_NONE);
        stab_drop_access_method(&inst);
      }
    }
    stab_drop_access_method(&writer);
    close_new();
  });
}

// ---- errors of the index rules ----

// A change an index's rules refuse raises the index's error with the index's name and the
// table's, and leaves the table as it was (row and entries); a lock refusal is not one.
TEST_F(StoredTableReadTest, IndexRuleRefusalsNameTheIndexAndTheTable) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    layout_.name = "orders";
    ColumnIndex a, b;
    std::vector<BtreeRowId> ids = fill(30, &a, &b);
    a.index.name = "orders_by_kind";
    b.index.name = "orders_code";
    StabInstance inst;
    init(&inst);
    struct Case {
      const char* name;
      bool primary;      // the unique index is the primary key
      std::function<uint32_t()> change;
      uint32_t status;
      const char* text;
    };
    auto insert_values = [&](RowValues v) {
      RowNodes n = nodes_for(v);
      const uint32_t st = stab_insert_row(&inst, n.pointers());
      drop_nodes(n);
      return st;
    };
    auto update_code = [&](uint32_t k, const std::string& code) {
      RowNodes old = nodes_for(row_of(k));
      RowValues v = row_of(k);
      v.bytes[1] = code;
      RowNodes neu = nodes_for(v);
      neu[1].flags |= EXPR_CHANGED;
      const bool changed[] = {false, true};
      const uint32_t st = stab_update_row(&inst, ids[k], old.pointers(), neu.pointers(), changed);
      drop_nodes(old);
      drop_nodes(neu);
      return st;
    };
    const Case cases[] = {
        {"insert of a duplicate unique key", false, [&] { return insert_values(row_of(3)); }, ERR_DUPLICATE_UNIQUE,
         "Index 'orders_code' of table 'orders' would hold a duplicate of a unique key"},
        {"insert of a duplicate primary key", true, [&] { return insert_values(row_of(4)); }, ERR_DUPLICATE_KEY,
         "The primary key value of index 'orders_code' is already in table 'orders'"},
        {"insert of a NULL key",
         false,
         [&] {
           RowValues v = row_of(100);
           v.present[1] = false;
           return insert_values(v);
         },
         ERR_NULL_KEY_REFUSED, "A key with a NULL column cannot be added to index 'orders_code' of table 'orders'"},
        {"update to another row's unique key", false, [&] { return update_code(5, row_of(6).bytes[1]); },
         ERR_DUPLICATE_UNIQUE, "Index 'orders_code' of table 'orders' would hold a duplicate of a unique key"},
        {"delete of a row its index does not hold",
         false,
         [&] {
           RowNodes old = nodes_for(row_of(7));
           EXPECT_EQ(btree_delete_row_key(&b.index, old.pointers(), 3, ids[7], nullptr), ERR_SUCCESS);
           const uint32_t st = stab_delete_row(&inst, ids[7], old.pointers());
           // The row and its other entry stay; the removed entry comes back for the next cases.
           EXPECT_EQ(btree_insert_row_key(&b.index, old.pointers(), 3, ids[7]), ERR_SUCCESS);
           drop_nodes(old);
           return st;
         },
         ERR_INDEX_ENTRY_MISSING, "Index 'orders_code' of table 'orders' has no entry for the row"},
    };
    const uint64_t rows_before = ts_->live_rows;
    const std::vector<BtreeRowId> by_kind = [&] {
      std::vector<BtreeRowId> out;
      IndexScan s(&a.index);
      s.set_bounds(nullptr, 0, false, nullptr, 0, false);
      BtreeRowId row;
      for (int r = s.first(&row); r == ISCAN_ROW; r = s.next(&row)) out.push_back(row);
      return out;
    }();
    for (const Case& c : cases) {
      TASK_TRACE(c.name);
      b.index.index_flags = c.primary ? (IDX_UNIQUE | IDX_PRIMARY_KEY) : IDX_UNIQUE;
      err_clear();
      EXPECT_EQ(c.change(), c.status);
      EXPECT_EQ(err_current_number(), c.status);
      char buffer[256];
      err_format_text(err_current_state(), buffer, sizeof buffer);
      EXPECT_STREQ(buffer, c.text);
      err_clear();
      // Nothing of the refused change stays.
      EXPECT_EQ(ts_->live_rows, rows_before);
      std::vector<BtreeRowId> now;
      IndexScan s(&a.index);
      s.set_bounds(nullptr, 0, false, nullptr, 0, false);
      BtreeRowId row;
      for (int r = s.first(&row); r == ISCAN_ROW; r = s.next(&row)) now.push_back(row);
      EXPECT_EQ(now, by_kind);
      for (uint32_t k : {5u, 6u, 7u}) {
        RowNodes key = nodes_for(row_of(k));
        ExprNode* probe[] = {&key[1]};
        BtreeRowId found{};
        EXPECT_EQ(istore_lookup_row(&b.index, probe, 1, &found), 1) << k;
        EXPECT_EQ(found, ids[k]) << k;
        drop_nodes(key);
      }
    }
    // An index and table without names still give the text, with empty names; a pending
    // error is not replaced.
    b.index.index_flags = IDX_UNIQUE;
    b.index.name = nullptr;
    layout_.name = nullptr;
    EXPECT_EQ(insert_values(row_of(3)), ERR_DUPLICATE_UNIQUE);
    char buffer[256];
    err_format_text(err_current_state(), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Index '' of table '' would hold a duplicate of a unique key");
    err_clear();
    err_set(ERR_LOCK_NOT_AVAILABLE);
    EXPECT_EQ(update_code(8, row_of(9).bytes[1]), ERR_DUPLICATE_UNIQUE);
    EXPECT_EQ(err_current_number(), ERR_LOCK_NOT_AVAILABLE);
    err_clear();
    stab_drop_access_method(&inst);
    close_new();
  });
}

// ---- page order and read-ahead groups ----

// A large user table gets a page bitmap from its first scan, which walks in chain order
// and completes it; later scans walk in page order, reading 64 KB groups ahead, and
// return the same rows with the same values. Small tables, and databases that do not
// scan in page order, get none.
TEST_F(StoredTableMoveTest, LargeTablesGetAPageBitmapAndGroupReadAhead) {
  make_layout(3);
  struct Case {
    const char* name;
    int32_t pages;       // primary pages to fill
    bool page_order;     // the database's capability
    bool bitmap;         // expected after the first scan
  };
  const Case cases[] = {
      {"120 pages", 120, true, true},
      {"99 pages", 99, true, false},
      {"120 pages, no page-order scans", 120, false, false},
  };
  start_cache(512);
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    page_order_ = c.page_order;
    store_test::in_task([&] {
      open_new();
      StabInstance inst;
      init(&inst);
      std::map<uint64_t, uint32_t> key_of;
      auto wide = [](uint32_t k) {
        RowValues r;
        r.present = {true, true, true};
        r.bytes = {std::to_string(k), std::string(250, char('a' + k % 26)), std::string(240 + k % 10, 'z')};
        return r;
      };
      for (uint32_t k = 0; ts_->primary.page_count < c.pages; ++k) {
        RowNodes n = nodes_for(wide(k));
        ASSERT_EQ(stab_insert_row(&inst, n.pointers()), STAB_OK);
        drop_nodes(n);
        key_of[rid_key(inst.row)] = k;
      }
      ASSERT_EQ(ts_->primary.page_count, c.pages);
      auto walk = [&](bool forward, TableScan** method, uint64_t* groups) {
        StabInstance s;
        init(&s);
        std::vector<BtreeRowId> out;
        RowNodes values = fresh_nodes();
        for (uint32_t r = forward ? stab_first(&s) : stab_last(&s); r == 1;
             r = forward ? stab_next(&s) : stab_prior(&s)) {
          out.push_back(s.row);
          // The rows read after a group read carry their own values.
          EXPECT_EQ(stab_column_value(&s, values.pointers(), 0), 1);
          EXPECT_EQ(bytes_of(&values[0]), std::to_string(key_of.at(rid_key(s.row))));
        }
        drop_nodes(values);
        *method = static_cast<TableScan*>(s.method);
        *groups = (*method)->group_reads();
        bool order = (*method)->bitmap_order();
        stab_drop_access_method(&s);
        *method = nullptr;
        return std::make_pair(out, order);
      };
      TableScan* m = nullptr;
      uint64_t groups = 0;
      auto [first, first_order] = walk(true, &m, &groups);
      EXPECT_FALSE(first_order);
      EXPECT_EQ(first.size(), key_of.size());
      EXPECT_EQ(ts_->page_bitmap != nullptr, c.bitmap);
      if (!c.bitmap) {
        stab_drop_access_method(&inst);
        close_new();
        return;
      }
      EXPECT_EQ(ts_->page_bitmap->mark_word, 1u);
      // Every page of the chain is in the bitmap.
      uint32_t in_bitmap = 0;
      for (uint32_t p = ts_->page_bitmap->next(0); p != 0; p = ts_->page_bitmap->next(p)) ++in_bitmap;
      EXPECT_EQ(in_bitmap, uint32_t(c.pages));
      // The pages leave the cache, so the next scans read them from the file.
      cache_io_wait_all();
      flush_all();
      cache_->invalidate_database(store_test::DB, false);
      for (bool forward : {true, false}) {
        TASK_TRACE(forward);
        auto [rows, order] = walk(forward, &m, &groups);
        EXPECT_TRUE(order);
        EXPECT_GT(groups, 0u);
        EXPECT_EQ(rows.size(), key_of.size());
        auto by_page = [](BtreeRowId x, BtreeRowId y) { return x.page < y.page; };
        if (forward) EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), by_page));
        else EXPECT_TRUE(std::is_sorted(rows.rbegin(), rows.rend(), by_page));
        std::set<uint64_t> a, b2;
        for (auto id : rows) a.insert(rid_key(id));
        for (auto id : first) b2.insert(rid_key(id));
        EXPECT_EQ(a, b2);
        cache_io_wait_all();
        cache_->invalidate_database(store_test::DB, false);
      }
      stab_drop_access_method(&inst);
      close_new();
    });
  }
  page_order_ = true;
}

// ---- two readers of long values ----

// Two readers of one task read two long values piece by piece, turn about: whenever one
// fixes a page above the page the other holds, the other's piece is let go and fixed
// again after, its window moved with it, so the bytes of both come out whole. A third
// reader is not ordered but reads right. The task keeps no reader once all are closed.
TEST_F(StoredTableReadTest, TwoReadersFixTheHigherPageFirstAndReadWhole) {
  make_long_layout();
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    std::vector<std::string> values = {pattern(60000, 1), pattern(45000, 2), pattern(30000, 3)};
    std::vector<BtreeRowId> ids;
    for (const std::string& v : values) {
      RowNodes n(2);
      for (uint32_t c = 0; c < 2; ++c) {
        n[c].type.descriptor = cols_[c].type;
        n[c].type.param = cols_[c].param;
      }
      val_set_bytes(&n[0], "k", 1);
      val_take_buffer(&n[1], BorrowedBytesBuffer::make(reinterpret_cast<const uint8_t*>(v.data()),
                                                       static_cast<uint32_t>(v.size()), &n[1]));
      ASSERT_EQ(stab_insert_row(&inst, n.pointers()), STAB_OK);
      ids.push_back(inst.row);
      drop_nodes(n);
    }
    struct Case {
      const char* name;
      std::vector<uint32_t> readers;  // the values read at once, turn about
      uint32_t chunk;
      bool reorders;
    };
    const Case cases[] = {
        {"lower value first, then the higher", {0, 1}, 700, true},
        {"higher value first, then the lower", {1, 0}, 1500, true},
        {"three at once", {0, 1, 2}, 999, true},
        {"one reader", {2}, 4000, false},
    };
    for (const Case& c : cases) {
      TASK_TRACE(c.name);
      const size_t k = c.readers.size();
      std::vector<RowNodes> held;
      std::vector<ValueBufferReader> frames(k);
      std::vector<std::string> got(k);
      for (size_t i = 0; i < k; ++i) {
        held.emplace_back(2);
        for (uint32_t col = 0; col < 2; ++col) {
          held[i][col].type.descriptor = cols_[col].type;
          held[i][col].flags = EXPR_NULL;
        }
        RowLocator l;
        l.page = ids[c.readers[i]].page;
        l.slot = ids[c.readers[i]].slot;
        rowpg_read_row(&l, ts_, &layout_, held[i].pointers());
        val_buffer(&held[i][1])->open_reader(&frames[i], 0);
      }
      const uint64_t refixes = lv_reader_refixes();
      for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < k; ++i) {
          std::string part(c.chunk, '\0');
          size_t n = sbuf_read(&frames[i], part.data(), part.size());
          got[i].append(part.data(), n);
          more = more || n == part.size();
        }
      }
      for (size_t i = 0; i < k; ++i) {
        EXPECT_EQ(got[i].size(), values[c.readers[i]].size());
        EXPECT_TRUE(got[i] == values[c.readers[i]]) << "reader " << i;
        sbuf_close(&frames[i]);
      }
      EXPECT_EQ(lv_reader_refixes() > refixes, c.reorders);
      EXPECT_EQ(thr_current_task()->long_value_readers[0], nullptr);
      EXPECT_EQ(thr_current_task()->long_value_readers[1], nullptr);
      for (RowNodes& h : held) drop_nodes(h);
    }
    // A row stored from another row's long value copies the chain page by page through a
    // buffer (the source stays the first row's): both read back whole, sizes at the
    // piece boundaries included.
    for (size_t len : {size_t(255), size_t(256), size_t(4060), size_t(4061), size_t(50000)}) {
      TASK_TRACE(len);
      std::string v = pattern(len, uint32_t(len));
      RowNodes n(2);
      for (uint32_t c = 0; c < 2; ++c) {
        n[c].type.descriptor = cols_[c].type;
        n[c].type.param = cols_[c].param;
      }
      val_set_bytes(&n[0], "src", 3);
      val_take_buffer(&n[1], BorrowedBytesBuffer::make(reinterpret_cast<const uint8_t*>(v.data()),
                                                       static_cast<uint32_t>(v.size()), &n[1]));
      ASSERT_EQ(stab_insert_row(&inst, n.pointers()), STAB_OK);
      drop_nodes(n);
      RowLocator src;
      src.page = inst.row.page;
      src.slot = inst.row.slot;
      RowNodes from(2);
      for (uint32_t c = 0; c < 2; ++c) {
        from[c].type.descriptor = cols_[c].type;
        from[c].flags = EXPR_NULL;
      }
      rowpg_read_row(&src, ts_, &layout_, from.pointers());
      ASSERT_EQ(stab_insert_row(&inst, from.pointers()), STAB_OK);
      drop_nodes(from);
      for (RowLocator at : {src, RowLocator{inst.row.page, inst.row.slot, nullptr, nullptr}}) {
        RowNodes back(2);
        for (uint32_t c = 0; c < 2; ++c) {
          back[c].type.descriptor = cols_[c].type;
          back[c].flags = EXPR_NULL;
        }
        rowpg_read_row(&at, ts_, &layout_, back.pointers());
        std::string got(len, '\0');
        EXPECT_EQ(val_buffer(&back[1])->copy_out_range(0, got.data(), uint32_t(len)), len);
        EXPECT_TRUE(got == v);
        drop_nodes(back);
      }
    }
    EXPECT_EQ(lv_registry_count(ts_), 0u);
    stab_drop_access_method(&inst);
    close_new();
  });
}

// Page-order scans with group reads run beside each other and beside a task deleting rows
// (pages emptied and released under them) with a cache smaller than the table, so the
// groups are read from the file while the scans move: no scan returns a row twice or
// misses a row that stayed.
TEST_F(StoredTableMoveTest, ConcurrentPageOrderScansWithGroupReadsAndDeletes) {
  make_layout(3);
  const uint32_t rounds = static_cast<uint32_t>(rowan_test::scaled(4, 2));
  start_cache(96);
  std::vector<BtreeRowId> ids;
  auto wide = [](uint32_t k) {
    RowValues r;
    r.present = {true, true, true};
    r.bytes = {std::to_string(k), std::string(250, char('a' + k % 26)), std::string(240, 'z')};
    return r;
  };
  store_test::in_task([&] {
    open_new();
    StabInstance inst;
    init(&inst);
    for (uint32_t k = 0; ts_->primary.page_count < 150; ++k) {
      RowNodes n = nodes_for(wide(k));
      ASSERT_EQ(stab_insert_row(&inst, n.pointers()), STAB_OK);
      drop_nodes(n);
      ids.push_back(inst.row);
    }
    // The first scan completes the bitmap.
    for (uint32_t r = stab_first(&inst); r == 1; r = stab_next(&inst)) {}
    stab_drop_access_method(&inst);
    ASSERT_NE(ts_->page_bitmap, nullptr);
    ASSERT_EQ(ts_->page_bitmap->mark_word, 1u);
  });
  // Every third row of the second half goes (whole pages among them).
  std::set<uint64_t> victims, stable;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i >= ids.size() / 2 && (i % 3 != 0 || (i / 20) % 2 == 0)) victims.insert(rid_key(ids[i]));
    else stable.insert(rid_key(ids[i]));
  }
  std::atomic<uint32_t> twice{0}, missed{0}, bad{0};
  std::atomic<uint64_t> groups{0};
  store_test::in_task([&] {
    TaskGroup group(4);
    group.spawn([&] {
      RowLock lock{}, spare{};
      StabInstance inst;
      stab_init(&inst, ts_, &layout_, 7, &lock, &spare);
      uint32_t n = 0;
      for (uint64_t v : victims) {
        RowNodes old = nodes_for(wide(0));
        if (stab_delete_row(&inst, BtreeRowId{uint32_t(v >> 8), uint8_t(v)}, old.pointers()) != STAB_OK) ++bad;
        drop_nodes(old);
        if (++n % 16 == 0) sched_yield(0);
      }
      stab_drop_access_method(&inst);
    });
    for (int t = 0; t < 3; ++t) {
      group.spawn([&, t] {
        for (uint32_t round = 0; round < rounds; ++round) {
          RowLock lock{}, spare{};
          StabInstance inst;
          stab_init(&inst, ts_, &layout_, 7, &lock, &spare);
          const bool forward = (t + round) % 2 == 0;
          std::set<uint64_t> seen;
          for (uint32_t r = forward ? stab_first(&inst) : stab_last(&inst); r == 1;
               r = forward ? stab_next(&inst) : stab_prior(&inst)) {
            if (!seen.insert(rid_key(inst.row)).second) ++twice;
          }
          for (uint64_t id : stable)
            if (!seen.count(id)) ++missed;
          if (inst.method != nullptr) groups += static_cast<TableScan*>(inst.method)->group_reads();
          stab_drop_access_method(&inst);
        }
      });
    }
    group.wait();
  });
  EXPECT_EQ(twice.load(), 0u);
  EXPECT_EQ(missed.load(), 0u);
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(groups.load(), 0u);
  store_test::in_task([&] {
    StabInstance inst;
    init(&inst);
    std::set<uint64_t> left;
    for (uint32_t r = stab_first(&inst); r == 1; r = stab_next(&inst)) left.insert(rid_key(inst.row));
    stab_drop_access_method(&inst);
    EXPECT_EQ(left, stable);
    close_new();
  });
}

}  // namespace stored_table_read_test
