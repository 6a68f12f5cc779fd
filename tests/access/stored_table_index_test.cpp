// The stored-table instance reading through an index: ranges in both directions at
// isolation levels 0 and 3 agree with a model of the table while rows are deleted,
// inserted and moved around the scan's position (also while a serializable scan waits for
// its row lock), rows are read through their locators, and the table check passes after
// every phase; the lock modes, end key and object-wide key of an index path. Also the
// table check's index mode, which counts the rows cancellable once per page or, with the
// connection's option 90, at every row.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "access/access_routines.h"
#include "access/btree_entry.h"
#include "access/btree_handle_visitors.h"
#include "access/btree_table_check.h"
#include "access/index_access.h"
#include "access/index_flags.h"
#include "access/index_scan.h"
#include "access/long_value.h"
#include "access/stored_table.h"
#include "access/stored_table_read.h"
#include "access/table_check.h"
#include "access/trie_access.h"
#include "access/trie_row_keys.h"
#include "cache/database_file.h"
#include "cache/db_header.h"
#include "cache/page_bitmap.h"
#include "common/scale_test_support.h"
#include "common/task_trace.h"
#include "entry_services_double.h"
#include "row_lock_test_support.h"
#include "row_test_support.h"
#include "stored_table_fixture_test_support.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/option_services.h"
#include "runtime/task_context.h"
#include "runtime/task_wait.h"
#include "../runtime/task_harness.h"
#include "values/string_values.h"

namespace stored_table_index_test {

using namespace row_test;
using btree_test::RangeLockRecorder;

// An index of one binary column of table 500 whose leaves keep eight bytes of the key;
// longer equal prefixes are decided by reading the rows. With use_trie its pages take the
// bit-trie form instead (keys rebuilt from the rows), as an index storage that chose that
// form sets it up: every operation on `index` goes to the bit-trie index.
struct ColumnIndex {
  BtreeIndex index;
  std::unique_ptr<TableTrieRowKeys> trie_keys;
  TrieIndex trie;
  void open(uint16_t id, uint32_t table_column, bool unique, BtreeRowSource* rows) {
    open_binary_column_index(&index, id, table_column, unique, rows);
    index.trie = nullptr;
    index.null_ordered = false;
    trie.root_ready = false;
  }
  void use_trie(TableStorage* ts, const RowLayout* layout) {
    trie_keys = std::make_unique<TableTrieRowKeys>(ts, layout);
    trie.def = &index;
    trie.rows = trie_keys.get();
    index.trie = &trie;
    index.null_ordered = true;
  }
};

// Row locks that remember every mode asked for and run what another task does while this
// one waits (once).
class WaitingLocks final : public PlainRowLocks {
 public:
  uint32_t acquire(RowLock* l, uint32_t mode, uint32_t* answer) override {
    *answer = STAB_MODE_NONE;
    l->mode = mode;
    modes.push_back(mode);
    keys.push_back({l->key1, l->key2});
    if (while_waiting) {
      auto hook = std::move(while_waiting);
      while_waiting = nullptr;
      hook();
    }
    return ERR_SUCCESS;
  }
  uint32_t mode(const RowLock* l) override { return l->mode; }
  std::function<void()> while_waiting;
  std::vector<uint32_t> modes;
  std::vector<std::pair<uint32_t, uint32_t>> keys;
};

inline uint64_t rid_key(BtreeRowId id) { return (uint64_t{id.page} << 8) | id.slot; }

std::string digits(const char* prefix, uint32_t v, int width) {
  std::string s = std::to_string(v);
  return prefix + std::string(s.size() < size_t(width) ? width - s.size() : 0, '0') + s;
}

class IndexAccessTest : public StoredTableFixture<WaitingLocks> {
 protected:
  void open_new() {
    open_new_table();
    source_ = std::make_unique<StabRowSource>(ts_, &layout_);
    by_d_.open(1, 0, false, source_.get());
    by_u_.open(2, 1, true, source_.get());
    if (trie_form_) {
      by_d_.use_trie(ts_, &layout_);
      by_u_.use_trie(ts_, &layout_);
    }
    index_list_ = {&by_d_.index, &by_u_.index};
  }
  void close_new() { close_new_table(); }
  // Column 0 "d<3 digits>" (duplicates), column 1 "u<6 digits>" (unique), column 2 a filler.
  static RowValues row_of(uint32_t d, uint32_t u) {
    RowValues r;
    r.present = {true, true, true};
    r.bytes = {digits("d", d, 3), digits("u", u, 6), std::string(30 + u % 70, 'f')};
    return r;
  }
  BtreeRowId insert_row(StabInstance* inst, const RowValues& v) {
    RowNodes nodes = nodes_for(v);
    EXPECT_EQ(stab_insert_row(inst, nodes.pointers()), STAB_OK);
    drop_nodes(nodes);
    return inst->row;
  }
  // A node holding one key value (the bounds).
  static void key_node(ExprNode* n, const std::string& bytes) {
    n->type.descriptor = type_descriptor_for(TYPE_BINARY);
    n->type.param = 254;
    val_set_bytes(n, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  void expect_table_check_passes() {
    TableCheckIndex checked[] = {{&by_d_.index, "by_d", 0}, {&by_u_.index, "by_u", IDX_UNIQUE_CONSTRAINT}};
    EXPECT_EQ(tchk_check_table(ts_, &layout_, checked, 2, TCHK_MODE_ROWS_AND_INDEXES, "t"), 0);
    EXPECT_FALSE(err_pending()) << err_current_state()->args;
    err_clear();
  }

  void ranges_agree_with_a_model();
  void scans_while_rows_come_and_go();

  ColumnIndex by_d_, by_u_;
  std::unique_ptr<StabRowSource> source_;
  bool trie_form_ = false;  // the indexes take the bit-trie form
};

using Entry = std::tuple<std::string, uint32_t, uint32_t>;  // key, page, slot

// Random ranges over both indexes, both directions, levels 0 and 3. While a scan runs,
// rows are deleted (the row under it among them), inserted and given new keys between its
// moves, and, at level 3, while it waits for a row's lock. A scan returns entries in
// index order inside its range, each once; every entry that was there when the scan
// started and whose row was left alone is returned; every row is read through its locator
// and holds what the model says.
// Both page forms of the indexes: the bit-trie form through the same instance calls (its
// entry operations, TrieAccess as the path's access method, its whole-index check).
TEST_F(IndexAccessTest, RangesBothWaysAgreeWithAModelWhileRowsChangeAroundThePosition) { ranges_agree_with_a_model(); }
TEST_F(IndexAccessTest, BitTrieRangesBothWaysAgreeWithAModelWhileRowsChangeAroundThePosition) {
  trie_form_ = true;
  ranges_agree_with_a_model();
}

void IndexAccessTest::ranges_agree_with_a_model() {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    RowLock wlock{}, wspare{};
    StabInstance writer;
    init(&writer, &wlock, &wspare);
    std::map<uint64_t, RowValues> model;
    std::mt19937 rng(7);
    uint32_t next_u = 0;
    auto add_row = [&](uint32_t d) {
      RowValues v = row_of(d, next_u++);
      BtreeRowId id = insert_row(&writer, v);
      model[rid_key(id)] = v;
      return id;
    };
    for (uint32_t k = 0; k < 1500; ++k) add_row(rng() % 200);
    expect_table_check_passes();

    const int rounds = std::max(8, int(40 * rowan_test::test_scale()));
    for (int round = 0; round < rounds; ++round) {
      const uint32_t column = rng() % 2;
      const uint8_t isolation = (round % 4) < 2 ? 0 : 3;
      const bool forward = round % 2 == 0;
      const bool exclusive = rng() % 2 == 0;
      const uint32_t span = column == 0 ? 200 : next_u;
      uint32_t lo = rng() % span, hi = rng() % span;
      if (lo > hi) std::swap(lo, hi);
      hi = std::min(span, hi + span / 4);
      const bool has_lower = rng() % 5 != 0, has_upper = rng() % 5 != 0;
      const char* prefix = column == 0 ? "d" : "u";
      const int width = column == 0 ? 3 : 6;
      const std::string lo_s = digits(prefix, lo, width), hi_s = digits(prefix, hi, width);
      TASK_TRACE(std::to_string(round) + " column " + std::to_string(column) + " level " + std::to_string(isolation) +
                 (forward ? " forward " : " backward ") + (exclusive ? "(" : "[") + (has_lower ? lo_s : "-") + ", " +
                 (has_upper ? hi_s : "-") + (exclusive ? ")" : "]"));
      auto in_range = [&](const std::string& s) {
        if (has_lower && (exclusive ? s <= lo_s : s < lo_s)) return false;
        if (has_upper && (exclusive ? s >= hi_s : s > hi_s)) return false;
        return true;
      };
      std::set<Entry> initial;
      for (auto& [rid, v] : model)
        if (in_range(v.bytes[column])) initial.insert(Entry{v.bytes[column], uint32_t(rid >> 8), uint32_t(rid & 0xff)});
      std::set<uint64_t> touched;

      RowLock lock{}, spare{};
      StabInstance inst;
      init(&inst, &lock, &spare, isolation);
      inst.path = index_list_[column];
      RowNodes bounds(2);
      key_node(&bounds[0], lo_s);
      key_node(&bounds[1], hi_s);
      ExprNode* lower[] = {&bounds[0]};
      ExprNode* upper[] = {&bounds[1]};
      ASSERT_EQ(stab_set_bounds(&inst, lower, has_lower ? 1 : 0, exclusive, upper, has_upper ? 1 : 0), STAB_OK);

      // One change around the position: the row under the scan goes, a row goes, a row
      // comes, or a row takes another key of the scanned index.
      auto change = [&](BtreeRowId here) {
        const uint32_t what = rng() % 4;
        if (what == 0 || what == 1) {
          uint64_t victim = rid_key(here);
          if (what == 1 || !model.count(victim)) {
            auto it = model.lower_bound(rng() % (model.rbegin()->first + 1));
            if (it == model.end()) it = model.begin();
            victim = it->first;
          }
          RowNodes old = nodes_for(model[victim]);
          EXPECT_EQ(stab_delete_row(&writer, BtreeRowId{uint32_t(victim >> 8), uint8_t(victim)}, old.pointers()),
                    STAB_OK);
          drop_nodes(old);
          model.erase(victim);
          touched.insert(victim);
        } else if (what == 2) {
          touched.insert(rid_key(add_row(column == 0 ? rng() % 200 : 0)));
        } else {
          auto it = model.lower_bound(rng() % (model.rbegin()->first + 1));
          if (it == model.end()) it = model.begin();
          RowValues moved = it->second;
          moved.bytes[column] = column == 0 ? digits("d", rng() % 200, 3) : digits("u", next_u++, 6);
          RowNodes old = nodes_for(it->second);
          RowNodes fresh = nodes_for(moved);
          fresh[column].flags |= EXPR_CHANGED;  // the assigned column
          const bool changed[] = {column == 0, column == 1};
          EXPECT_EQ(stab_update_row(&writer, BtreeRowId{uint32_t(it->first >> 8), uint8_t(it->first)}, old.pointers(),
                                    fresh.pointers(), changed),
                    STAB_OK);
          drop_nodes(old);
          drop_nodes(fresh);
          it->second = moved;
          touched.insert(it->first);
        }
      };

      std::set<Entry> returned;
      Entry previous;
      bool any = false;
      RowNodes values = fresh_nodes();
      for (uint32_t r = forward ? stab_first(&inst) : stab_last(&inst); r == 1;
           r = forward ? stab_next(&inst) : stab_prior(&inst)) {
        ASSERT_NE(inst.row.slot, ROW_SLOT_NONE);
        EXPECT_EQ(lock.key1, inst.row.page);
        EXPECT_EQ(lock.key2, inst.row.slot);
        const uint64_t rid = rid_key(inst.row);
        ASSERT_TRUE(model.count(rid)) << "a row that is not in the table";
        for (uint32_t c = 0; c < 3; ++c) values[c].flags = EXPR_NULL;
        stab_read_current(&inst, values.pointers());
        EXPECT_EQ(bytes_of(&values[0]), model[rid].bytes[0]);
        EXPECT_EQ(bytes_of(&values[1]), model[rid].bytes[1]);
        drop_nodes(values);
        const std::string key = model[rid].bytes[column];
        EXPECT_TRUE(in_range(key)) << key;
        Entry e{key, inst.row.page, inst.row.slot};
        EXPECT_TRUE(returned.insert(e).second) << "entry returned twice: " << key;
        if (any) {
          EXPECT_TRUE(forward ? previous < e : e < previous) << "out of order: " << key;
        }
        previous = e;
        any = true;
        if (rng() % 4 == 0) {
          if (isolation == 3 && rng() % 2 == 0) {
            // While the scan waits for the next row's lock: that row, or one near it.
            locks_.while_waiting = [&] { change(BtreeRowId{lock.key1, uint8_t(lock.key2)}); };
          } else {
            change(inst.row);
          }
        }
        if (returned.size() > 100000) break;
      }
      locks_.while_waiting = nullptr;
      for (const Entry& e : initial) {
        const uint64_t rid = (uint64_t{std::get<1>(e)} << 8) | std::get<2>(e);
        if (touched.count(rid)) continue;
        EXPECT_TRUE(returned.count(e)) << "skipped: " << std::get<0>(e);
      }
      // Past the end nothing is held on the position.
      EXPECT_TRUE(cache_handle_is_empty(&inst.handle));
      stab_drop_access_method(&inst);
      drop_nodes(bounds);
      if (round % 4 == 3) expect_table_check_passes();
    }
    expect_table_check_passes();
    stab_drop_access_method(&writer);
    close_new();
  });
}

// A serializable scan whose move off its last row waits for a lock while a row comes into
// its range past that row: the move is made again from the row it left (handle and the
// access method's own position state put back) and reaches the new row, in both
// directions and both page forms. The state of the move that ended must not survive into
// the move made again.
TEST_F(IndexAccessTest, ASerializableMoveMadeAgainAfterItsWaitReachesARowAddedPastTheEnd) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    struct Case {
      const char* name;
      bool trie;
      bool forward;
      bool probe;  // the rows of d004 (a probe), the late row another d004 row
    };
    const Case cases[] = {
        {"B-tree, forward", false, true, false},
        {"B-tree, backward", false, false, false},
        {"B-tree, probe", false, true, true},
        {"bit-trie, forward", true, true, false},
        {"bit-trie, backward", true, false, false},
        {"bit-trie, probe", true, true, true},
    };
    for (const Case& c : cases) {
      trie_form_ = c.trie;
      open_new();
      RowLock wlock{}, wspare{};
      StabInstance writer;
      init(&writer, &wlock, &wspare);
      // Keys d000..d009, eight rows each.
      for (uint32_t k = 0; k < 80; ++k) insert_row(&writer, row_of(k % 10, k));
      // (d0025, d006): the rows of d003, d004 and d005.
      RowNodes bounds(2);
      key_node(&bounds[0], c.probe ? "d004" : "d0025");
      key_node(&bounds[1], "d006");
      ExprNode* lower[] = {&bounds[0]};
      ExprNode* upper[] = {&bounds[1]};
      RowLock lock{}, spare{};
      StabInstance inst;
      init(&inst, &lock, &spare, 3);
      inst.path = &by_d_.index;
      if (c.probe) {
        ASSERT_EQ(stab_set_range(&inst, lower, 1, false, lower, 1, false), STAB_OK) << c.name;
      } else {
        ASSERT_EQ(stab_set_range(&inst, lower, 1, true, upper, 1, true), STAB_OK) << c.name;
      }
      // Past the last row of its direction: forward "d005z", backward "d0026"; a probe's
      // new row of its key comes after its rows (a later row id).
      RowValues late = row_of(0, 9000);
      late.bytes[0] = c.probe ? "d004" : c.forward ? "d005z" : "d0026";
      const size_t rows_before = c.probe ? 8 : 24;
      BtreeRowId late_row{};
      std::vector<std::string> keys;
      uint32_t r = c.forward ? stab_first(&inst) : stab_last(&inst);
      for (; r == 1 && keys.size() < 100; r = c.forward ? stab_next(&inst) : stab_prior(&inst)) {
        RowNodes values = fresh_nodes();
        stab_read_current(&inst, values.pointers());
        keys.push_back(bytes_of(&values[0]));
        drop_nodes(values);
        if (keys.size() == rows_before) {
          // The next move finds the end; while it waits for that lock the row comes.
          locks_.while_waiting = [&] { late_row = insert_row(&writer, late); };
        }
      }
      locks_.while_waiting = nullptr;
      EXPECT_EQ(r, 0u) << c.name;
      ASSERT_EQ(keys.size(), rows_before + 1) << c.name << ": the row added past the end was not reached";
      EXPECT_EQ(keys.back(), late.bytes[0]) << c.name;
      EXPECT_EQ(lock.key1 == late_row.page && lock.key2 == late_row.slot, false) << c.name << ": end lock kept";
      for (size_t i = 1; i + 1 < keys.size(); ++i) {
        EXPECT_TRUE(c.forward ? keys[i - 1] <= keys[i] : keys[i] <= keys[i - 1]) << c.name << " at " << i;
      }
      stab_drop_access_method(&inst);
      drop_nodes(bounds);
      expect_table_check_passes();
      stab_drop_access_method(&writer);
      close_new();
    }
  });
}

// Inserts and deletes through bit-trie indexes of a table with key-range locking take the
// instant lock on the entry after the changed one, as the B-tree's entry operations do:
// the next key's row (also when it is the first row of the next leaf) or the table's end
// key, in the mode of an insertion (kinds A and B) or a removal (qualified range), against
// an ordered model of the index. A refused lock makes the change wait for it with nothing
// fixed and then happen; the index passes its check.
TEST_F(IndexAccessTest, BitTrieChangesLockTheNextKeyOfTheModel) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    trie_form_ = true;
    open_new();
    RangeLockRecorder recorder;
    btree_set_entry_services(&recorder);
    by_d_.index.key_range_locking = true;
    by_u_.index.key_range_locking = true;
    StabInstance writer;
    RowLock wlock{}, wspare{};
    init(&writer, &wlock, &wspare);
    // The model of by_d_: (key, row) in the index's order; of by_u_: key -> row.
    std::set<std::tuple<std::string, uint32_t, uint32_t>> by_d;
    std::map<std::string, BtreeRowId> by_u;
    std::map<uint64_t, RowValues> rows;
    std::mt19937 rng(4828);
    uint32_t next_u = 0;
    auto expect_next = [&](const char* what, RangeLockRecorder::Ask ask, uint32_t mode,
                           std::optional<BtreeRowId> next) {
      EXPECT_EQ(ask.mode, mode) << what;
      EXPECT_EQ(ask.end, !next.has_value()) << what;
      if (next.has_value() && !ask.end) {
        EXPECT_EQ(ask.row, *next) << what << ": locked " << ask.row.page << "/" << int(ask.row.slot) << ", next is "
                                  << next->page << "/" << int(next->slot);
      }
    };
    // The entries after (key, row) in each model.
    auto d_after = [&](const std::string& key, BtreeRowId row) -> std::optional<BtreeRowId> {
      auto it = by_d.upper_bound({key, row.page, row.slot});
      if (it == by_d.end()) return std::nullopt;
      return BtreeRowId{std::get<1>(*it), uint8_t(std::get<2>(*it))};
    };
    auto u_after = [&](const std::string& key) -> std::optional<BtreeRowId> {
      auto it = by_u.upper_bound(key);
      if (it == by_u.end()) return std::nullopt;
      return it->second;
    };
    const uint32_t insert_d = IKLOCK_NEXT_KEY_FK | by_d_.index.index_id;
    const uint32_t insert_u = IKLOCK_NEXT_KEY_FK | by_u_.index.index_id;
    const uint32_t remove_d = IKLOCK_RANGE | by_d_.index.index_id;
    const uint32_t remove_u = IKLOCK_RANGE | by_u_.index.index_id;
    const int steps = std::max(400, int(1500 * rowan_test::test_scale()));
    for (int step = 0; step < steps; ++step) {
      const bool refuse = step % 7 == 3;
      const std::string name = "step " + std::to_string(step) + (refuse ? " (refused once)" : "");
      if (rows.size() < 50 || rng() % 3 != 0) {
        // Insert: the expected next keys are computed before the row exists.
        RowValues v = row_of(rng() % 60, next_u);
        next_u += 1 + rng() % 5;
        recorder.asks.clear();
        recorder.refuse_next = refuse;
        RowNodes nodes = nodes_for(v);
        ASSERT_EQ(stab_insert_row(&writer, nodes.pointers()), STAB_OK) << name;
        drop_nodes(nodes);
        const BtreeRowId id = writer.row;
        // One ask per index (the refused one: its try, the wait, the try that passes).
        ASSERT_EQ(recorder.asks.size(), refuse ? 4u : 2u) << name;
        EXPECT_EQ(recorder.waits(), refuse ? 1u : 0u) << name;
        expect_next((name + ": insert into by_d").c_str(), recorder.last_of(insert_d), insert_d,
                    d_after(v.bytes[0], id));
        expect_next((name + ": insert into by_u").c_str(), recorder.last_of(insert_u), insert_u, u_after(v.bytes[1]));
        by_d.insert({v.bytes[0], id.page, id.slot});
        by_u[v.bytes[1]] = id;
        rows[rid_key(id)] = v;
      } else {
        auto it = rows.begin();
        std::advance(it, rng() % rows.size());
        const BtreeRowId id{uint32_t(it->first >> 8), uint8_t(it->first)};
        const RowValues v = it->second;
        by_d.erase({v.bytes[0], id.page, id.slot});
        by_u.erase(v.bytes[1]);
        recorder.asks.clear();
        recorder.refuse_next = refuse;
        RowNodes old = nodes_for(v);
        ASSERT_EQ(stab_delete_row(&writer, id, old.pointers()), STAB_OK) << name;
        drop_nodes(old);
        ASSERT_EQ(recorder.asks.size(), refuse ? 4u : 2u) << name;
        EXPECT_EQ(recorder.waits(), refuse ? 1u : 0u) << name;
        expect_next((name + ": delete from by_d").c_str(), recorder.last_of(remove_d), remove_d,
                    d_after(v.bytes[0], id));
        expect_next((name + ": delete from by_u").c_str(), recorder.last_of(remove_u), remove_u, u_after(v.bytes[1]));
        rows.erase(it);
      }
    }
    btree_set_entry_services(nullptr);
    by_d_.index.key_range_locking = false;
    by_u_.index.key_range_locking = false;
    expect_table_check_passes();
    stab_drop_access_method(&writer);
    close_new();
  });
}

// The pages of a bit-trie index's tree, read from the pages themselves: the root, then
// every internal page's children (4-byte page numbers after the 28-byte header).
std::vector<uint32_t> trie_tree_pages(const BtreeIndex& index) {
  std::vector<uint32_t> out, pending{index.root};
  while (!pending.empty() && out.size() < 100000) {
    const uint32_t page = pending.back();
    pending.pop_back();
    out.push_back(page);
    PageReadGuard g = page_cache()->fix_read_linked(index.database, page);
    if (!g) {
      ADD_FAILURE() << "page " << page << " of the tree cannot be read";
      break;
    }
    const uint8_t* d = g.data();
    if (btree_get16(d + 4) & BTREE_LEAF) continue;
    for (uint32_t i = 0; i < btree_get16(d + 6); ++i) pending.push_back(btree_get32(d + 28 + 4 * i));
  }
  return out;
}

// Whether a page of the main file went back to one of the file's free sets (a database
// with page bitmaps).
bool page_given_back(uint8_t database, uint32_t page) {
  DatabaseFile* file = db_file_of_page(database, page);
  if (file == nullptr) return false;
  for (PageBitmap* set : {file->free_map, file->freed_map, file->reuse_map})
    if (set != nullptr && set->test(page)) return true;
  return false;
}

// Emptying a bit-trie index (the root kept) gives every other page of its tree back and
// leaves an empty root of the form that takes entries again; dropping it gives the root
// back too. Through the index's view, as a truncation and a drop reach it.
TEST_F(IndexAccessTest, EmptyingAndDroppingABitTrieIndexGiveItsPagesBack) {
  ext0_ = HDR_EXT0_PAGE_BITMAPS;  // free pages kept in bitmaps the test reads
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    trie_form_ = true;
    open_new();
    StabInstance writer;
    RowLock wlock{}, wspare{};
    init(&writer, &wlock, &wspare);
    for (uint32_t k = 0; k < 3000; ++k) insert_row(&writer, row_of(k % 300, k));
    const std::vector<uint32_t> before = trie_tree_pages(by_d_.index);
    ASSERT_GT(before.size(), 3u) << "the tree should have more than one level";
    ASSERT_EQ(istore_reset(&by_d_.index, 3000, false), 1);
    for (uint32_t page : before) {
      EXPECT_EQ(page_given_back(by_d_.index.database, page), page != by_d_.index.root) << "page " << page;
    }
    TrieCheckResult empty;
    ASSERT_EQ(trie_check_index(&by_d_.trie, &empty), 1);
    EXPECT_EQ(empty.entries, 0u);
    // The emptied root takes entries again and a probe finds them.
    {
      RowNodes key(1);
      key_node(&key[0], digits("d", 7, 3));
      ExprNode* probe[] = {&key[0]};
      BtreeRowId row{};
      EXPECT_EQ(istore_lookup_row(&by_d_.index, probe, 1, &row), 0);
      const BtreeRowId id = insert_row(&writer, row_of(7, 99999));
      EXPECT_EQ(istore_lookup_row(&by_d_.index, probe, 1, &row), 1);
      EXPECT_EQ(row, id);
      drop_nodes(key);
    }
    const uint32_t root = by_d_.index.root;
    const std::vector<uint32_t> unique_pages = trie_tree_pages(by_u_.index);
    ASSERT_EQ(istore_reset(&by_u_.index, 3000, true), 1);
    EXPECT_EQ(by_u_.index.root, 0u);
    for (uint32_t page : unique_pages) EXPECT_TRUE(page_given_back(by_u_.index.database, page)) << "page " << page;
    EXPECT_FALSE(page_given_back(by_d_.index.database, root)) << "the emptied index's root went";
    err_clear();
    stab_drop_access_method(&writer);
    close_new();
  });
}

// The lock modes of an index path, the key that ends it, and the probes: a serializable
// range scan asks kind B on the index for each row; a unique probe asks shared and returns
// one row; the end key is the root's object-wide key without an upper bound and none with
// one; a scan that runs off its range attaches the index's object-wide key when asked and
// the instance lets it go.
TEST_F(IndexAccessTest, LockModesEndKeysAndProbes) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    RowLock wlock{}, wspare{};
    StabInstance writer;
    init(&writer, &wlock, &wspare);
    std::vector<BtreeRowId> ids;
    for (uint32_t k = 0; k < 400; ++k) ids.push_back(insert_row(&writer, row_of(k % 40, k)));

    RowLock lock{}, spare{};
    RowNodes keys(2);
    key_node(&keys[0], "d010");
    key_node(&keys[1], "d012");
    ExprNode* lower[] = {&keys[0]};
    ExprNode* upper[] = {&keys[1]};
    {
      StabInstance inst;
      init(&inst, &lock, &spare, 3);
      inst.path = &by_d_.index;
      ASSERT_EQ(stab_set_bounds(&inst, lower, 1, false, upper, 1), STAB_OK);
      EXPECT_EQ(inst.flags & TINST_UNIQUE_PROBE, 0u);
      uint32_t page = 0;
      uint8_t slot = 0;
      EXPECT_FALSE(inst.method->end_key(&page, &slot));
      locks_.modes.clear();
      uint32_t rows = 0;
      for (uint32_t r = stab_first(&inst); r == 1; r = stab_next(&inst)) {
        ++rows;
        EXPECT_EQ(inst.method->check_position(&inst.handle), 1);
      }
      EXPECT_EQ(rows, 30u);  // keys 10, 11 and 12, ten rows each
      ASSERT_FALSE(locks_.modes.empty());
      for (uint32_t m : locks_.modes) EXPECT_EQ(m, 1u | STAB_MODE_INDEX_RANGE);
      // The object-wide key the end attached is not kept on the position.
      EXPECT_EQ(lock.bucket, nullptr);
      // Lock-current at the end, asked to lock the end: the index's object-wide key.
      EXPECT_EQ(inst.method->lock_current(&inst.handle, &lock, true), 1);
      EXPECT_EQ(lock.key1, by_d_.index.root);
      EXPECT_EQ(lock.key2, 255u);
      EXPECT_EQ(inst.method->lock_current(&inst.handle, &lock, false), 0);
      // The plain moves walk the same range, attaching only.
      ASSERT_EQ(stab_set_bounds(&inst, lower, 1, false, upper, 1), STAB_OK);
      locks_.modes.clear();
      for (bool last : {false, true}) {
        uint32_t plain = 0;
        BtreeRowId edge{};
        for (int on = stab_move_to_end(&inst, last); on == 1 && inst.row.slot != ROW_SLOT_NONE;
             on = stab_step(&inst, last)) {
          if (plain == 0) edge = inst.row;
          ++plain;
        }
        EXPECT_EQ(plain, 30u) << last;
        // The first row of the range is a row of key 10, the last one of key 12.
        bool of_edge_key = false;
        for (uint32_t k = last ? 12 : 10; k < 400; k += 40) of_edge_key |= ids[k] == edge;
        EXPECT_TRUE(of_edge_key) << last;
      }
      EXPECT_TRUE(locks_.modes.empty());
      // Without an upper bound the end key is the root's.
      ASSERT_EQ(stab_set_bounds(&inst, lower, 1, false, upper, 0), STAB_OK);
      EXPECT_TRUE(inst.method->end_key(&page, &slot));
      EXPECT_EQ(page, by_d_.index.root);
      EXPECT_EQ(slot, 255);
      // A serializable walk from the end then locks that key first, in the index's mode,
      // and keeps it: the next move does not give it up.
      locks_.modes.clear();
      locks_.keys.clear();
      ASSERT_EQ(stab_last(&inst), 1u);
      ASSERT_GE(locks_.keys.size(), 2u);
      EXPECT_EQ(locks_.keys[0], std::make_pair(by_d_.index.root, 255u));
      EXPECT_EQ(locks_.modes[0], 1u | STAB_MODE_INDEX_RANGE);
      EXPECT_EQ(locks_.keys[1], std::make_pair(inst.row.page, uint32_t(inst.row.slot)));
      // With an upper bound there is no such key: the first lock is the last row's.
      ASSERT_EQ(stab_set_bounds(&inst, lower, 1, false, upper, 1), STAB_OK);
      locks_.keys.clear();
      ASSERT_EQ(stab_last(&inst), 1u);
      ASSERT_EQ(locks_.keys.size(), 1u);
      EXPECT_EQ(locks_.keys[0], std::make_pair(inst.row.page, uint32_t(inst.row.slot)));
      stab_drop_access_method(&inst);
    }
    {
      // A unique probe: shared, one row, and the exclusive range (d010, d012) holds only
      // the rows of key 11.
      StabInstance inst;
      init(&inst, &lock, &spare, 3);
      inst.path = &by_u_.index;
      RowNodes probe(1);
      key_node(&probe[0], digits("u", 123, 6));
      ExprNode* p[] = {&probe[0]};
      ASSERT_EQ(stab_set_bounds(&inst, p, 1, false, p, 1), STAB_OK);
      EXPECT_NE(inst.flags & TINST_UNIQUE_PROBE, 0u);
      EXPECT_EQ(inst.method->lock_mode(true), STAB_MODE_SHARED);
      EXPECT_EQ(inst.method->lock_mode(false), 2u | STAB_MODE_INDEX_RANGE);
      locks_.modes.clear();
      ASSERT_EQ(stab_first(&inst), 1u);
      EXPECT_EQ(inst.row, ids[123]);
      EXPECT_EQ(locks_.modes.front(), STAB_MODE_SHARED);
      // The probe ends at the next move without another lock (not even the key past it).
      locks_.modes.clear();
      EXPECT_EQ(stab_next(&inst), 0u);
      EXPECT_TRUE(locks_.modes.empty());
      EXPECT_TRUE(cache_handle_is_empty(&inst.handle));
      EXPECT_EQ(stab_next(&inst), 0u);  // it stays past its row
      ASSERT_EQ(stab_last(&inst), 1u);
      EXPECT_EQ(inst.row, ids[123]);
      EXPECT_EQ(stab_prior(&inst), 0u);
      drop_nodes(probe);
      stab_drop_access_method(&inst);

      StabInstance range;
      init(&range, &lock, &spare, 0);
      range.path = &by_d_.index;
      ASSERT_EQ(stab_set_bounds(&range, lower, 1, true, upper, 1), STAB_OK);
      std::set<uint64_t> got;
      for (uint32_t r = stab_last(&range); r == 1; r = stab_prior(&range)) got.insert(rid_key(range.row));
      std::set<uint64_t> want;
      for (uint32_t k = 11; k < 400; k += 40) want.insert(rid_key(ids[k]));
      EXPECT_EQ(got, want);
      // Off either end of the range, a move back in reaches the row at that end (a
      // scrolling cursor steps before the first row and then onto it again); a move on in
      // the same direction stays off.
      ASSERT_EQ(stab_first(&range), 1u);
      const BtreeRowId first = range.row;
      EXPECT_EQ(stab_prior(&range), 0u);
      EXPECT_EQ(stab_prior(&range), 0u);
      ASSERT_EQ(stab_next(&range), 1u);
      EXPECT_EQ(range.row, first);
      ASSERT_EQ(stab_last(&range), 1u);
      const BtreeRowId last = range.row;
      EXPECT_EQ(stab_next(&range), 0u);
      EXPECT_EQ(stab_next(&range), 0u);
      ASSERT_EQ(stab_prior(&range), 1u);
      EXPECT_EQ(range.row, last);
      // A NULL bound: an empty range that ends at once.
      RowNodes null_key(1);
      null_key[0].type.descriptor = type_descriptor_for(TYPE_BINARY);
      null_key[0].flags = EXPR_NULL | EXPR_EVALUATED;
      ExprNode* n[] = {&null_key[0]};
      ASSERT_EQ(stab_set_bounds(&range, n, 1, false, upper, 1), STAB_OK);
      EXPECT_EQ(stab_first(&range), 0u);
      EXPECT_EQ(stab_last(&range), 0u);
      stab_drop_access_method(&range);
    }
    drop_nodes(keys);
    stab_drop_access_method(&writer);
    close_new();
  });
}

// Readers walk a range of the duplicate index both ways while a writer removes two rows
// in three and adds new ones: a reader returns each row that stayed once, in index order.
// Both page forms of the index.
TEST_F(IndexAccessTest, ConcurrentRangeScansWhileRowsComeAndGo) { scans_while_rows_come_and_go(); }
TEST_F(IndexAccessTest, ConcurrentBitTrieRangeScansWhileRowsComeAndGo) {
  trie_form_ = true;
  scans_while_rows_come_and_go();
}

void IndexAccessTest::scans_while_rows_come_and_go() {
  make_layout(3);
  const uint32_t rounds = static_cast<uint32_t>(rowan_test::scaled(6, 2));
  start_cache(256);
  std::vector<BtreeRowId> ids;
  const uint32_t rows = 1200;
  store_test::in_task([&] {
    open_new();
    RowLock lock{}, spare{};
    StabInstance inst;
    init(&inst, &lock, &spare);
    for (uint32_t k = 0; k < rows; ++k) ids.push_back(insert_row(&inst, row_of(k % 200, k)));
    stab_drop_access_method(&inst);
  });
  const std::string lo = digits("d", 20, 3), hi = digits("d", 150, 3);
  std::map<uint64_t, std::string> stable;  // row id -> key
  for (uint32_t k = 0; k < rows; ++k) {
    const std::string d = digits("d", k % 200, 3);
    if (k % 3 == 0 && d >= lo && d <= hi) stable[rid_key(ids[k])] = d;
  }
  std::atomic<uint32_t> twice{0}, missed{0}, disorder{0}, bad{0};
  store_test::in_task([&] {
    TaskGroup group(4);
    group.spawn([&] {
      RowLock lock{}, spare{};
      StabInstance inst;
      init(&inst, &lock, &spare);
      for (uint32_t k = 0; k < rows; ++k) {
        if (k % 3 == 0) continue;
        RowNodes old = nodes_for(row_of(k % 200, k));
        if (stab_delete_row(&inst, ids[k], old.pointers()) != STAB_OK) ++bad;
        drop_nodes(old);
        RowNodes fresh = nodes_for(row_of((k * 7) % 200, rows + k));
        if (stab_insert_row(&inst, fresh.pointers()) != STAB_OK) ++bad;
        drop_nodes(fresh);
        if (k % 8 == 0) sched_yield(0);
      }
      stab_drop_access_method(&inst);
    });
    for (int t = 0; t < 3; ++t) {
      group.spawn([&, t] {
        RowNodes bounds(2);
        key_node(&bounds[0], lo);
        key_node(&bounds[1], hi);
        ExprNode* lower[] = {&bounds[0]};
        ExprNode* upper[] = {&bounds[1]};
        for (uint32_t round = 0; round < rounds; ++round) {
          RowLock lock{}, spare{};
          StabInstance inst;
          init(&inst, &lock, &spare);
          inst.path = &by_d_.index;
          if (stab_set_bounds(&inst, lower, 1, false, upper, 1) != STAB_OK) ++bad;
          const bool forward = (t + round) % 2 == 0;
          std::set<uint64_t> seen;
          std::pair<std::string, uint64_t> previous;
          bool any = false;
          for (uint32_t r = forward ? stab_first(&inst) : stab_last(&inst); r == 1;
               r = forward ? stab_next(&inst) : stab_prior(&inst)) {
            const uint64_t rid = rid_key(inst.row);
            // The stable rows keep their keys and ids (a removed row's id may come back
            // with a new row and another key): each comes once, in index order.
            auto it = stable.find(rid);
            if (it != stable.end()) {
              if (!seen.insert(rid).second) ++twice;
              const std::pair<std::string, uint64_t> e{it->second, rid};
              if (any && !(forward ? previous < e : e < previous)) ++disorder;
              previous = e;
              any = true;
            }
            if (seen.size() > 100000) break;
          }
          for (auto& [rid, key] : stable)
            if (!seen.count(rid)) ++missed;
          stab_drop_access_method(&inst);
        }
        drop_nodes(bounds);
      });
    }
    group.wait();
  });
  EXPECT_EQ(twice.load(), 0u);
  EXPECT_EQ(missed.load(), 0u);
  EXPECT_EQ(disorder.load(), 0u);
  EXPECT_EQ(bad.load(), 0u);
  store_test::in_task([&] {
    expect_table_check_passes();
    close_new();
  });
}

// ---- the table check's index mode ----

// The connection's options as the check reads them: option 90 only.
class EveryRowOption final : public OptionServices {
 public:
  uint32_t value_word(const OptionSet*, int option_number) override { return option_number == 90 ? value : 0; }
  uint32_t value = 0;
};
class OneConnection final : public ConnectionServices {
 public:
  OptionSet* option_set(const Connection*) override { return reinterpret_cast<OptionSet*>(&options_storage); }
  uint32_t* counter_array(Connection*) override { return counters; }
  uint64_t options_storage = 0;
  uint32_t counters[128] = {};
};

// Mode 2 reads no rows but checks for a cancel on its way through the table: a pending
// cancel stops it with 293 (also on a table without indexes, where the index walks would
// not see it), once per page or, with option 90 on, at every row; without a cancel it
// passes and counts every live row.
TEST_F(IndexAccessTest, IndexModeIsCancellableByPageOrByRow) {
  make_layout(3);
  start_cache(512);
  store_test::in_task([&] {
    open_new();
    RowLock wlock{}, wspare{};
    StabInstance writer;
    init(&writer, &wlock, &wspare);
    writer.index_count = 0;
    for (uint32_t k = 0; k < 300; ++k) insert_row(&writer, row_of(k % 7, k));
    EveryRowOption option;
    OneConnection connection;
    // The fixture's value services keep a connection double installed; put it back after.
    ConnectionServices* saved_connections = conn_services_installed() ? conn_services() : nullptr;
    dbopt_set_services(&option);
    conn_set_services(&connection);
    TaskContext* task = thr_current_task();
    Connection* saved = task->connection;
    task->connection = reinterpret_cast<Connection*>(&connection);
    for (uint32_t every_row : {0u, 1u}) {
      TASK_TRACE(every_row);
      option.value = every_row;
      // A drifted count is repaired by a passing check: the walk saw every row.
      ts_->live_rows = 5;
      EXPECT_EQ(tchk_check_table(ts_, &layout_, nullptr, 0, TCHK_MODE_INDEXES, "t"), 0);
      EXPECT_EQ(ts_->live_rows, 300u);
      err_clear();
      lock_acquire(&task->wait_state_lock);
      task->pending_task_reasons |= TASK_CANCEL;
      lock_release(&task->wait_state_lock);
      EXPECT_EQ(tchk_check_table(ts_, &layout_, nullptr, 0, TCHK_MODE_INDEXES, "t"), TCHK_CANCELLED);
      EXPECT_EQ(err_current_number(), uint32_t(ERR_INTERRUPTED));
      err_clear();
      lock_acquire(&task->wait_state_lock);
      task->pending_task_reasons &= ~TASK_CANCEL;
      lock_release(&task->wait_state_lock);
    }
    task->connection = saved;
    conn_set_services(saved_connections);
    dbopt_set_services(nullptr);
    close_new();
  });
}

}  // namespace stored_table_index_test
