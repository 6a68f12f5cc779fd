// A table scan that holds no row locks (isolation level 0) reading rows while other tasks
// store rows and take them away again as a rollback does: a row removed between the
// scan's move onto it and the read of its values is simply not there, a row in place is
// read whole, and neither is taken for damage (no error 292, the database not marked
// damaged).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "access/btree_entry.h"
#include "access/index_access.h"
#include "access/index_layout.h"
#include "access/table_check.h"
#include "cache/database_file.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "row_lock_test_support.h"
#include "stored_table_fixture_test_support.h"
#include "../runtime/task_harness.h"

namespace stored_table_scan_concurrent_test {

using namespace row_test;

constexpr uint32_t COLUMNS = 8;

// A row is described by its first column: "<prefix>.<number>.<width>"; every other column c
// holds `width` bytes of one letter chosen by c and the number.
std::string key_of(const std::string& prefix, uint32_t number, uint32_t width) {
  return prefix + "." + std::to_string(number) + "." + std::to_string(width);
}
std::string column_bytes(uint32_t c, uint32_t number, uint32_t width) {
  return std::string(width, static_cast<char>('a' + (c + number) % 26));
}
RowValues described_row(const std::string& prefix, uint32_t number, uint32_t width) {
  RowValues v;
  v.present.assign(COLUMNS, true);
  v.bytes.assign(COLUMNS, std::string());
  v.bytes[0] = key_of(prefix, number, width);
  for (uint32_t c = 1; c < COLUMNS; ++c) v.bytes[c] = column_bytes(c, number, width);
  return v;
}

class StoredTableScanConcurrentTest : public StoredTableFixture<PlainRowLocks> {
 protected:
  // Whether the nodes hold a whole row as its first column describes it; the row's
  // committed number in *committed (-1 for another task's passing row).
  bool whole_row(const RowNodes& nodes, int64_t* committed) {
    RowNodes& n = const_cast<RowNodes&>(nodes);
    const std::string key = bytes_of(&n[0]);
    const size_t a = key.find('.');
    const size_t b = key.rfind('.');
    if (a == std::string::npos || b == a || b + 1 >= key.size()) return false;
    uint32_t number = 0, width = 0;
    for (size_t i = a + 1; i < b; ++i) {
      if (key[i] < '0' || key[i] > '9') return false;
      number = number * 10 + static_cast<uint32_t>(key[i] - '0');
    }
    for (size_t i = b + 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return false;
      width = width * 10 + static_cast<uint32_t>(key[i] - '0');
    }
    for (uint32_t c = 1; c < COLUMNS; ++c) {
      if (bytes_of(&n[c]) != column_bytes(c, number, width)) return false;
    }
    *committed = key.compare(0, 2, "c.") == 0 ? static_cast<int64_t>(number) : -1;
    return true;
  }
  static void release_values(RowNodes& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!(nodes[i].flags & EXPR_NULL)) val_drop_owned(&nodes[i]);
      nodes[i].flags = EXPR_NULL;
    }
  }

  // What the scanners of a test met.
  struct ScanTally {
    std::atomic<uint32_t> failures{0};    // reads or moves that failed
    std::atomic<uint32_t> torn{0};        // rows read in part, gone rows that left values
    std::atomic<uint32_t> miscounted{0};  // committed rows a pass met other than once
    std::atomic<uint32_t> passes{0};
    std::atomic<uint32_t> gone{0};        // rows gone between the move and the read
  };

  // One scanner task: passes over the table until `deadline`, through `path` when given
  // (then forward or backward at random) or in row order, reading every row it stands on
  // whole or finding it gone, with a yield between the move and the read one time in four
  // (three times in four when `yield_mostly`), as a query's condition takes its time. Each
  // pass must meet each of the `committed_rows` committed rows once.
  void scan_until(std::chrono::steady_clock::time_point deadline, uint32_t seed, BtreeIndex* path,
                  uint32_t committed_rows, bool yield_mostly, ScanTally* tally) {
    std::mt19937 rng(seed);
    RowLock lock{}, spare{};
    RowNodes nodes = fresh_nodes();
    while (std::chrono::steady_clock::now() < deadline) {
      StabInstance inst;
      init(&inst, &lock, &spare, 0);
      if (path != nullptr) inst.path = path;
      std::vector<uint8_t> seen(committed_rows, 0);
      const bool forward = path == nullptr || rng() % 2 == 0;
      uint32_t r = forward ? stab_first(&inst) : stab_last(&inst);
      for (; r == 1; r = forward ? stab_next(&inst) : stab_prior(&inst)) {
        const bool one_in_four = rng() % 4 == 0;
        if (one_in_four != yield_mostly) thr_yield();
        read_and_tally(&inst, nodes, seen, tally);
        release_values(nodes);
      }
      end_pass(&inst, r, seen, tally);
    }
  }

  // Reads the row a scan stands on into `nodes` (the caller releases the values), counting
  // into `tally` a failed read, a row gone (torn too if it left values or a position) or a
  // row read in part, and into `seen` a committed row met. True when a row was read.
  bool read_and_tally(StabInstance* inst, RowNodes& nodes, std::vector<uint8_t>& seen, ScanTally* tally) {
    bool went = false;
    const uint32_t st = stab_read_current_or_gone(inst, nodes.pointers(), &went);
    if (st != STAB_OK || err_pending()) {
      tally->failures.fetch_add(1);
      err_clear();
      return false;
    }
    if (went) {
      tally->gone.fetch_add(1);
      if (inst->row.slot != ROW_SLOT_NONE || !(nodes[0].flags & EXPR_NULL)) tally->torn.fetch_add(1);
      return false;
    }
    int64_t committed = -1;
    if (!whole_row(nodes, &committed)) tally->torn.fetch_add(1);
    else if (committed >= 0) ++seen[static_cast<size_t>(committed)];
    return true;
  }
  // A pass ended by the move answering `r`: anything but the end is a failure, and each
  // committed row must have been met once.
  static void end_pass(StabInstance* inst, uint32_t r, const std::vector<uint8_t>& seen, ScanTally* tally) {
    if (r != 0) {
      tally->failures.fetch_add(1);
      err_clear();
    }
    for (uint8_t k : seen) {
      if (k != 1) tally->miscounted.fetch_add(1);
    }
    stab_drop_access_method(inst);
    tally->passes.fetch_add(1);
  }

  // Opens a new table with `by_value`, a binary index of its first column, as the index its
  // row writes keep; `whole_keys` gives the entries room for keys of some 55 bytes (else the
  // fixture's eight bytes of key, the rest read from the rows).
  void open_table_with_index(BtreeIndex* by_value, bool whole_keys) {
    open_new_table();
    // The rows the index comparisons read: the table's, made once the table is open.
    source_ = std::make_unique<StabRowSource>(ts_, &layout_);
    open_binary_column_index(by_value, 1, 0, false, source_.get());
    if (whole_keys) idx_layout_apply(by_value, 0, IKEY_AREA_BYTES);
    index_list_ = {by_value};
  }
  // Stores `count` committed rows, row(k) for k = 0.., through the table's indexes; their
  // ids into `ids` when given.
  template <class RowOf>
  void store_committed(uint32_t count, RowOf row, std::vector<BtreeRowId>* ids = nullptr) {
    StabInstance writer;
    init(&writer, 0);
    for (uint32_t k = 0; k < count; ++k) {
      RowNodes nodes = nodes_for(row(k));
      EXPECT_EQ(stab_insert_row(&writer, nodes.pointers()), STAB_OK);
      if (ids != nullptr) (*ids)[k] = writer.row;
      drop_nodes(nodes);
    }
    stab_drop_access_method(&writer);
  }
  // A writer task's instance over the table (at level 0, with row locks of its own) and the
  // rows it stored and has not taken away yet, with their ids.
  struct RowWriter {
    RowLock lock{}, spare{};
    StabInstance inst;
    std::vector<std::pair<BtreeRowId, RowValues>> rows;
  };
  void open_writer(RowWriter* w) { init(&w->inst, &w->lock, &w->spare, 0); }
  // Stores `v` through the writer; kept with its id in the writer's rows and counted in
  // `stored`, or counted in `refused`.
  void store_kept(RowWriter* w, RowValues v, std::atomic<uint32_t>* stored, std::atomic<uint32_t>* refused) {
    RowNodes nodes = nodes_for(v);
    if (stab_insert_row(&w->inst, nodes.pointers()) != STAB_OK) {
      refused->fetch_add(1);
      err_clear();
    } else {
      w->rows.emplace_back(w->inst.row, std::move(v));
      stored->fetch_add(1);
    }
    drop_nodes(nodes);
  }
  // Takes the row `id` (of values `v`) away as a rollback of its insert does: its entry in
  // `index` first (a failure counted in `refused`), then the row.
  void roll_back_row(BtreeIndex* index, BtreeRowId id, const RowValues& v, std::atomic<uint32_t>* refused) {
    RowNodes nodes = nodes_for(v);
    if (btree_delete_row_key(index, nodes.pointers(), COLUMNS, id, nullptr) != STAB_OK) {
      refused->fetch_add(1);
      err_clear();
    }
    drop_nodes(nodes);
    RowLocator l;
    l.page = id.page;
    l.slot = id.slot;
    rowpg_mark_deleted(&l, ts_);
    rowpg_delete_row(&l, ts_, &layout_);
  }

  // Runs the `tasks` tasks `spawn` puts in the group to their end: on threads when
  // ROWAN_TEST_THREADS is set, else on fibers.
  template <class Spawn>
  static void run_tasks(int tasks, Spawn spawn) {
    run_in_package(getenv("ROWAN_TEST_THREADS") ? TaskMode::Thread : TaskMode::Fiber, [&] {
      TaskGroup group(tasks);
      spawn(group);
      group.wait();
    });
  }

  // What every such test expects of its scanners and of the database afterwards.
  static void expect_clean_scans(const ScanTally& tally) {
    EXPECT_EQ(tally.failures.load(), 0u) << "reads or moves that failed (false damage reports)";
    EXPECT_EQ(tally.torn.load(), 0u) << "rows read in part, or a gone row that left values";
    EXPECT_EQ(tally.miscounted.load(), 0u) << "committed rows a pass met other than once";
    EXPECT_EQ(dbf_damaged_page(store_test::DB), 0u) << "the database was marked damaged";
    EXPECT_GT(tally.passes.load(), 0u);
  }

  // Once the other tasks are done: the table holds just its `committed` rows; then it closes,
  // its indexes let go.
  void expect_committed_rows_and_close(uint32_t committed) {
    in_task([&] {
      EXPECT_EQ(static_cast<uint64_t>(ts_->live_rows), uint64_t{committed});
      index_list_.clear();
      close_new_table();
    });
  }

  std::unique_ptr<StabRowSource> source_;
};

// Two tasks scan the table again and again, reading every row they stand on (with a yield
// between the move and the read now and then, as a query's condition takes its time),
// while two others store rows of one to many pieces and remove them as a rollback does
// (marked deleted, then their pieces removed; pages that empty are released). Every pass
// meets each committed row once, read whole; the passing rows it reads are whole too.
TEST_F(StoredTableScanConcurrentTest, ScanWithoutRowLocksSkipsRowsRolledBackUnderIt) {
  constexpr uint32_t COMMITTED = 300;
  constexpr int WRITERS = 2;
  constexpr int SCANNERS = 2;
  make_layout(COLUMNS);
  start_cache(512);
  in_task([&] {
    open_new_table();
    for (uint32_t k = 0; k < COMMITTED; ++k) {
      RowNodes nodes = nodes_for(described_row("c", k, 1 + (k * 37) % 60));
      RowLocator l;
      rowpg_insert_no_hint(&l, ts_, &layout_, nodes.pointers());
      drop_nodes(nodes);
    }
  });
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> stored{0};
  ScanTally tally;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  run_tasks(WRITERS + SCANNERS, [&](TaskGroup& group) {
    for (int w = 0; w < WRITERS; ++w) {
      group.spawn([&, w] {
        std::mt19937 rng(7 + w);
        std::vector<RowLocator> batch;
        const std::string prefix = "t" + std::to_string(w);
        for (uint32_t i = 0; !stop.load(); ++i) {
          const uint32_t n = 1 + rng() % 8;
          for (uint32_t r = 0; r < n; ++r) {
            // Rows of up to 8 x 254 bytes: some take several pieces.
            const uint32_t width = rng() % 4 == 0 ? 150 + rng() % 105 : 1 + rng() % 40;
            RowNodes nodes = nodes_for(described_row(prefix, i * 8 + r, width));
            RowLocator l;
            rowpg_insert_no_hint(&l, ts_, &layout_, nodes.pointers());
            drop_nodes(nodes);
            batch.push_back(l);
            stored.fetch_add(1);
          }
          thr_yield();
          std::shuffle(batch.begin(), batch.end(), rng);
          for (RowLocator& l : batch) {
            rowpg_mark_deleted(&l, ts_);
            rowpg_delete_row(&l, ts_, &layout_);
          }
          batch.clear();
        }
      });
    }
    for (int s = 0; s < SCANNERS; ++s) {
      group.spawn([&, s] {
        scan_until(deadline, static_cast<uint32_t>(100 + s), nullptr, COMMITTED, false, &tally);
        stop.store(true);
      });
    }
  });
  expect_clean_scans(tally);
  EXPECT_GT(stored.load(), 0u);
  std::printf("scan passes %u, rows stored and rolled back %u, rows gone under a read %u\n", tally.passes.load(),
              stored.load(), tally.gone.load());
  expect_committed_rows_and_close(COMMITTED);
}

// The same through an index of the first column: the writers store rows (most of them
// alone on their pages, some over several) with their entries and take the entries away
// before the rows, as a rollback does. Their keys are long enough for some 50 entries to
// a leaf, so leaves split and empty all the time, and a row page released may be taken
// again, for an index leaf among others, while a scanner still stands on the entry of a
// row that was on it: that row is gone, never damage. A fifth task grows and empties
// another index of the database all the while, as other statements do, so that pages
// released move between rows and index leaves.
TEST_F(StoredTableScanConcurrentTest, IndexScanWithoutRowLocksSkipsRowsRolledBackUnderIt) {
  constexpr uint32_t COMMITTED = 20;
  constexpr int WRITERS = 2;
  constexpr int SCANNERS = 2;
  make_layout(COLUMNS);
  start_cache(512);
  BtreeIndex by_value{};
  BtreeIndex other{};
  in_task([&] {
    open_table_with_index(&by_value, true);
    // Its entries name no rows: its keys are whole in the entries, never read from a row.
    open_binary_column_index(&other, 2, 0, true, source_.get());
    idx_layout_apply(&other, 0, IKEY_AREA_BYTES);
    store_committed(COMMITTED, [](uint32_t k) { return described_row("c", k, 1 + (k * 37) % 60); });
  });
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> stored{0}, refused{0};
  ScanTally tally;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  run_tasks(WRITERS + SCANNERS + 1, [&](TaskGroup& group) {
    group.spawn([&] {
      std::vector<RowValues> keys;
      for (uint32_t k = 0; k < 120; ++k) keys.push_back(described_row("o" + std::string(40, 'y'), k, 1));
      while (!stop.load()) {
        for (int remove = 0; remove < 2; ++remove) {
          for (uint32_t k = 0; k < keys.size(); ++k) {
            RowNodes nodes = nodes_for(keys[k]);
            const BtreeRowId id{1, static_cast<uint8_t>(k)};
            const uint32_t st = remove ? btree_delete_row_key(&other, nodes.pointers(), COLUMNS, id, nullptr)
                                       : btree_insert_row_key(&other, nodes.pointers(), COLUMNS, id);
            if (st != STAB_OK) {
              refused.fetch_add(1);
              err_clear();
            }
            drop_nodes(nodes);
            if (k % 8 == 0) thr_yield();
          }
        }
      }
    });
    for (int w = 0; w < WRITERS; ++w) {
      group.spawn([&, w] {
        std::mt19937 rng(17 + w);
        RowWriter writer;
        open_writer(&writer);
        auto& batch = writer.rows;
        // Keys of some 55 bytes: whole in the entries' stored prefix.
        const std::string prefix = "t" + std::to_string(w) + std::string(40, 'x');
        for (uint32_t i = 0; !stop.load(); ++i) {
          const uint32_t n = 4 + rng() % 24;
          for (uint32_t r = 0; r < n; ++r) {
            const uint32_t width = rng() % 2 == 0 ? 150 + rng() % 105 : 1 + rng() % 40;
            store_kept(&writer, described_row(prefix, i * 32 + r, width), &stored, &refused);
          }
          thr_yield();
          std::shuffle(batch.begin(), batch.end(), rng);
          for (auto& [id, v] : batch) {
            roll_back_row(&by_value, id, v, &refused);
            thr_yield();
          }
          batch.clear();
        }
        stab_drop_access_method(&writer.inst);
      });
    }
    for (int s = 0; s < SCANNERS; ++s) {
      group.spawn([&, s] {
        scan_until(deadline, static_cast<uint32_t>(200 + s), &by_value, COMMITTED, true, &tally);
        stop.store(true);
      });
    }
  });
  expect_clean_scans(tally);
  EXPECT_EQ(refused.load(), 0u) << "entries the writers could not store or remove";
  EXPECT_GT(stored.load(), 0u);
  std::printf("index scan passes %u, rows stored and rolled back %u, rows gone under a read %u\n",
              tally.passes.load(), stored.load(), tally.gone.load());
  expect_committed_rows_and_close(COMMITTED);
}

// Rows replaced at once: two writers keep some forty rows each, and over and over take a
// few of them away as a rollback does (entries first, then the row) and store as many new
// ones, so that a slot just emptied, or a page just released, is taken again by a new row
// of the same table while a scanner may still stand on the row that was there. Every row
// stored is new (its key holds a number never used again), some inside the range the
// index scans read and some outside. Scanners at level 0 read every row they stand on,
// after a yield now and then: an index range scan must answer only rows inside the range,
// a table scan or an index scan no row twice in a pass, every row whole, every committed
// row once. Reading the new row in the old row's place answered rows outside the range and
// rows twice.
TEST_F(StoredTableScanConcurrentTest, ScansWithoutRowLocksBesideRowsReplacedAtOnceAnswerEachRowOnce) {
  constexpr uint32_t COMMITTED = 30;
  constexpr int WRITERS = 2;
  constexpr int SCANNERS = 3;
  constexpr uint32_t KEPT = 40;
  make_layout(COLUMNS);
  start_cache(512);
  BtreeIndex by_value{};
  in_task([&] {
    open_table_with_index(&by_value, true);
    // Committed rows: "c.<k>.<width>", inside the range ["c", "d").
    store_committed(COMMITTED, [](uint32_t k) { return described_row("c", k, 1 + (k * 37) % 60); });
  });
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> twice{0}, outside{0}, stored{0}, refused{0};
  ScanTally tally;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  run_tasks(WRITERS + SCANNERS, [&](TaskGroup& group) {
    for (int w = 0; w < WRITERS; ++w) {
      group.spawn([&, w] {
        std::mt19937 rng(31 + w);
        RowWriter writer;
        open_writer(&writer);
        auto& kept = writer.rows;
        uint32_t serial = 0;
        auto store_one = [&] {
          // Inside the range ("cw<w>") or before or after it ("bw<w>", "dw<w>"); some rows of
          // several pieces.
          const uint32_t side = rng() % 4;
          const std::string prefix = std::string(1, side == 0 ? 'b' : side == 1 ? 'd' : 'c') + "w" + std::to_string(w);
          const uint32_t width = rng() % 4 == 0 ? 150 + rng() % 105 : 1 + rng() % 60;
          store_kept(&writer, described_row(prefix, serial++, width), &stored, &refused);
        };
        auto take_one = [&](size_t i) {
          roll_back_row(&by_value, kept[i].first, kept[i].second, &refused);
          kept[i] = std::move(kept.back());
          kept.pop_back();
        };
        while (kept.size() < KEPT) store_one();
        while (!stop.load()) {
          // A few rows go and as many new ones come at once, into the slots (or the pages)
          // just given up.
          const uint32_t n = 1 + rng() % 8;
          for (uint32_t r = 0; r < n && !kept.empty(); ++r) take_one(rng() % kept.size());
          for (uint32_t r = 0; r < n; ++r) store_one();
          if (rng() % 2 == 0) thr_yield();
        }
        while (!kept.empty()) take_one(kept.size() - 1);
        stab_drop_access_method(&writer.inst);
      });
    }
    for (int s = 0; s < SCANNERS; ++s) {
      group.spawn([&, s] {
        std::mt19937 rng(300 + s);
        RowLock lock{}, spare{};
        RowNodes nodes = fresh_nodes();
        RowValues lower = described_row("c", 0, 1), upper = described_row("d", 0, 1);
        lower.bytes[0] = "c";
        upper.bytes[0] = "d";
        RowNodes lower_nodes = nodes_for(lower), upper_nodes = nodes_for(upper);
        for (uint32_t pass = 0; std::chrono::steady_clock::now() < deadline; ++pass) {
          StabInstance inst;
          init(&inst, &lock, &spare, 0);
          // Table scans, index scans over the whole index, index scans of the range.
          const uint32_t kind = (pass + s) % 3;
          const bool ranged = kind == 2;
          if (kind != 0) inst.path = &by_value;
          if (ranged &&
              stab_set_range(&inst, lower_nodes.pointers(), 1, false, upper_nodes.pointers(), 1, true) != STAB_OK) {
            tally.failures.fetch_add(1);
            err_clear();
          }
          const bool forward = kind == 0 || rng() % 2 == 0;
          std::vector<uint8_t> seen(COMMITTED, 0);
          std::vector<std::string> answered;
          uint32_t r = forward ? stab_first(&inst) : stab_last(&inst);
          for (; r == 1; r = forward ? stab_next(&inst) : stab_prior(&inst)) {
            if (rng() % 2 == 0) thr_yield();
            if (read_and_tally(&inst, nodes, seen, &tally)) {
              const std::string key = bytes_of(&nodes[0]);
              if (ranged && key[0] != 'c') outside.fetch_add(1);
              answered.push_back(key);
            }
            release_values(nodes);
          }
          std::sort(answered.begin(), answered.end());
          if (std::adjacent_find(answered.begin(), answered.end()) != answered.end()) twice.fetch_add(1);
          end_pass(&inst, r, seen, &tally);
        }
        drop_nodes(lower_nodes);
        drop_nodes(upper_nodes);
        stop.store(true);
      });
    }
  });
  expect_clean_scans(tally);
  EXPECT_EQ(outside.load(), 0u) << "rows outside the range a range scan read";
  EXPECT_EQ(twice.load(), 0u) << "passes that answered a row twice";
  EXPECT_EQ(refused.load(), 0u) << "rows or entries the writers could not store or remove";
  EXPECT_GT(stored.load(), 0u);
  std::printf("scan passes %u, rows stored %u, rows gone under a read %u\n", tally.passes.load(), stored.load(),
              tally.gone.load());
  expect_committed_rows_and_close(COMMITTED);
}

// Index comparisons beside rewrites of the rows they read. The entries keep eight bytes of
// keys that share a longer prefix, so every comparison reads the row of the entry it meets;
// two tasks rewrite their own committed rows again and again with other columns alternately
// narrow and wide (one piece, then two: the rest moves to other pages and back, the first
// piece becoming a forwarding stub when its page is full), the index entries untouched, while two others insert rows into the
// same key range and roll most of them back (entry first, then the row). No insertion or
// removal fails, nothing is marked damaged, and the table check finds the index in order
// with every row's entry.
// Disabled while the fault stays open (access README, damaged files): comparisons meet
// rows half moved and report false damage.
TEST_F(StoredTableScanConcurrentTest, DISABLED_IndexComparisonsBesideRowRewritesSeeOneVersionOfTheRow) {
  constexpr uint32_t COMMITTED = 120;
  // Wide rows of 23 x 250 bytes take two pieces, narrow ones one.
  constexpr uint32_t ROW_COLUMNS = 24;
  constexpr int REWRITERS = 2;
  constexpr int INSERTERS = 2;
  constexpr uint32_t ROUNDS = 30;
  const std::string prefix = "a key prefix longer than the entries keep.";
  auto row_of = [&](uint32_t number, uint32_t width) {
    RowValues v;
    v.present.assign(ROW_COLUMNS, true);
    v.bytes.assign(ROW_COLUMNS, std::string());
    char key[16];
    std::snprintf(key, sizeof key, "%07u", number);
    v.bytes[0] = prefix + key;
    for (uint32_t c = 1; c < ROW_COLUMNS; ++c) v.bytes[c] = column_bytes(c, number, width);
    return v;
  };
  auto width_at = [](uint32_t number, uint32_t round) { return (number + round) % 2 == 0 ? 8u : 250u; };
  make_layout(ROW_COLUMNS);
  start_cache(512);
  BtreeIndex by_value;
  std::vector<BtreeRowId> ids(COMMITTED);
  in_task([&] {
    open_table_with_index(&by_value, false);
    // Committed keys are the even numbers, the inserters' the odd ones between them.
    store_committed(COMMITTED, [&](uint32_t k) { return row_of(2 * k, width_at(k, 0)); }, &ids);
  });
  std::atomic<uint32_t> failures{0};
  std::atomic<uint32_t> kept{0};
  std::atomic<uint32_t> rewrites{0};
  std::atomic<int> rewriters_left{REWRITERS};
  run_tasks(REWRITERS + INSERTERS, [&](TaskGroup& group) {
    for (int w = 0; w < REWRITERS; ++w) {
      group.spawn([&, w] {
        RowWriter writer;
        open_writer(&writer);
        const bool changed[1] = {false};
        for (uint32_t round = 0; round < ROUNDS; ++round) {
          for (uint32_t k = uint32_t(w); k < COMMITTED; k += REWRITERS) {
            RowNodes old_nodes = nodes_for(row_of(2 * k, width_at(k, round)));
            RowNodes new_nodes = nodes_for(row_of(2 * k, width_at(k, round + 1)));
            // Every column but the key is assigned.
            for (uint32_t c = 1; c < ROW_COLUMNS; ++c) new_nodes[c].flags |= EXPR_CHANGED;
            if (stab_update_row(&writer.inst, ids[k], old_nodes.pointers(), new_nodes.pointers(), changed) !=
                STAB_OK) {
              failures.fetch_add(1);
              err_clear();
            }
            rewrites.fetch_add(1);
            drop_nodes(old_nodes);
            drop_nodes(new_nodes);
            if (k % 8 == 0) thr_yield();
          }
        }
        stab_drop_access_method(&writer.inst);
        rewriters_left.fetch_sub(1);
      });
    }
    for (int t = 0; t < INSERTERS; ++t) {
      group.spawn([&, t] {
        RowWriter writer;
        open_writer(&writer);
        std::atomic<uint32_t> stored{0};
        std::atomic<uint32_t> refused{0};
        std::mt19937 rng(31 + t);
        uint32_t serial = 0;
        while (rewriters_left.load() > 0) {
          // A key between two committed ones, made unique by the task and a serial.
          const uint32_t between = 2 * (rng() % COMMITTED) + 1;
          RowValues v = row_of(between, 1 + rng() % 40);
          v.bytes[0] += "." + std::to_string(t) + "." + std::to_string(serial++);
          store_kept(&writer, std::move(v), &stored, &refused);
          if (writer.rows.size() >= 16) {
            // One of them stays; the others go again as a rollback takes them, so that
            // most entries stay the rewritten rows'.
            for (size_t i = 1; i < writer.rows.size(); ++i)
              roll_back_row(&by_value, writer.rows[i].first, writer.rows[i].second, &refused);
            kept.fetch_add(1);
            writer.rows.clear();
          }
          thr_yield();
        }
        for (auto& r : writer.rows) roll_back_row(&by_value, r.first, r.second, &refused);
        writer.rows.clear();
        failures.fetch_add(refused.load());
        stab_drop_access_method(&writer.inst);
      });
    }
  });
  std::printf("rewrites %u, rows kept %u, rows read by index comparisons %llu\n", rewrites.load(), kept.load(),
              static_cast<unsigned long long>(by_value.row_reads.load()));
  EXPECT_EQ(failures.load(), 0u) << "insertions, removals or rewrites that failed";
  EXPECT_EQ(dbf_damaged_page(store_test::DB), 0u) << "the database was marked damaged";
  EXPECT_EQ(rewrites.load(), COMMITTED * ROUNDS);
  EXPECT_GT(kept.load(), 0u);
  in_task([&] {
    err_clear();
    const TableCheckIndex checked[] = {{&by_value, "by_value", 0}};
    EXPECT_EQ(tchk_check_table(ts_, &layout_, checked, 1, TCHK_MODE_ROWS_AND_INDEXES, "t"), 0)
        << err_current_number();
    err_clear();
  });
  expect_committed_rows_and_close(COMMITTED + kept.load());
}

}  // namespace stored_table_scan_concurrent_test
