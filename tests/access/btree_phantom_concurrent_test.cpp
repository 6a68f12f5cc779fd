// No phantoms at isolation level 3, over the real lock manager: a serializable scan reads
// a key range twice in one transaction while other connections keep inserting keys into
// and around the range, each insertion its own transaction. Both reads see the same
// entries; the inserters into the range wait (and are seen waiting) until the scan's
// transaction ends, then get in. Fiber and thread mode.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "catalog/database_object.h"
#include "../cache/cache_test_services.h"
#include "../cache/store_db_fixture.h"
#include "../common/scale_test_support.h"
#include "../runtime/task_harness.h"
#include "access/btree_entry.h"
#include "access/btree_table_check.h"
#include "access/index_scan.h"
#include "btree_test_support.h"
#include "lock_connection_test_support.h"
#include "runtime/connection_services.h"
#include "server/connection.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"

namespace btree_phantom_concurrent_test {

using namespace btree_test;
using namespace lock_test;

constexpr int64_t LOW = 200, HIGH = 400;

struct World {
  BtreeIndex* index;
  std::vector<Connection*> conns;
  std::atomic<bool> scanning_done{false};
  std::atomic<uint64_t> inserted_in_range{0}, inserted{0}, rounds{0}, waits_seen{0}, retried{0}, scan_retries{0};
};

Key int_key(int64_t v) { return Key{Col{false, v, {}}}; }

// The range [LOW, HIGH] read once by a serializable scan of the current transaction:
// ERR_SUCCESS, or the status of the key lock that failed (a deadlock victim gets 286 and
// starts its transaction again, as a client would).
uint32_t read_range(World* w, std::vector<uint64_t>* out) {
  out->clear();
  RowLock row_lock{};
  IndexLockManagerLocker locker(&row_lock, w->index, true);
  KeyNodes lo, hi;
  lo.set(*w->index, int_key(LOW));
  hi.set(*w->index, int_key(HIGH));
  IndexScan scan(w->index);
  scan.set_bounds(lo.data(), 1, false, hi.data(), 1, false);
  scan.set_locker(&locker);
  BtreeRowId row;
  int r = scan.first(&row);
  for (; r == ISCAN_ROW; r = scan.next(&row)) out->push_back(row_key(row));
  lk_row_release_if_attached(&row_lock);
  if (r == ISCAN_LOCK_FAILED) return scan.lock_status();
  return r == ISCAN_END ? uint32_t(ERR_SUCCESS) : 0xFFFFFFFFu;  // any other ending is a fault
}

bool someone_waits(World* w) {
  DatabaseLocks* db = w->conns[0]->lock_holder.database_locks;
  QueueLockGuard g(&db->wait_lock);
  for (size_t i = 1; i < w->conns.size(); ++i)
    if (w->conns[i]->lock_records.blocked != nullptr) return true;
  return false;
}

void scan_rounds(World* w, uint32_t rounds) {
  for (uint32_t round = 0; round < rounds;) {
    std::vector<uint64_t> first, second;
    uint32_t st = read_range(w, &first);
    if (st == ERR_SUCCESS) {
      // Let the inserters try the range until one of them is seen waiting for this scan.
      for (int i = 0; i < 20000 && !someone_waits(w); ++i) thr_yield();
      if (someone_waits(w)) w->waits_seen.fetch_add(1);
      for (int i = 0; i < 50; ++i) thr_yield();
      st = read_range(w, &second);
    }
    lk_release_at_end();
    if (st == ERR_DEADLOCK) {  // chosen as the victim: the whole transaction again
      w->scan_retries.fetch_add(1);
      continue;
    }
    ASSERT_EQ(st, uint32_t(ERR_SUCCESS)) << "round " << round;
    ASSERT_EQ(first, second) << "round " << round;
    w->rounds.fetch_add(1);
    ++round;
    for (int i = 0; i < 20; ++i) thr_yield();
  }
}

void scanner(World* w, uint32_t rounds) {
  serve(w->conns[0]);
  scan_rounds(w, rounds);
  // Also after a failed assertion: the inserters run until the scanning ends.
  w->scanning_done.store(true);
}

void inserter(World* w, uint32_t id, ModelRows* rows) {
  serve(w->conns[id]);
  std::mt19937 rng(77 + id);
  uint32_t n = 0;
  while (!w->scanning_done.load() || (w->inserted_in_range.load() == 0 && w->rounds.load() > 0)) {
    // 100 .. 499, inside and around the range, and often the range's own first and last
    // keys (entries of equal keys go in by row id: before and after the ones read).
    const uint32_t pick = rng() % 8;
    int64_t k = pick == 0 ? LOW : pick == 1 ? HIGH : int64_t(rng() % 400) + 100;
    BtreeRowId row{uint32_t(20000 + id * 1000 + n / 200), uint8_t(n % 200)};
    ++n;
    Key key = int_key(k);
    rows->put(row, key);
    KeyNodes nodes;
    nodes.set(*w->index, key);
    uint32_t st = btree_insert_row_key(w->index, nodes.data(), nodes.size(), row);
    if (st == ERR_DEADLOCK) {
      w->retried.fetch_add(1);
    } else {
      ASSERT_EQ(st, ERR_SUCCESS);
      w->inserted.fetch_add(1);
      if (k >= LOW && k <= HIGH) w->inserted_in_range.fetch_add(1);
    }
    lk_release_at_end();
    if (rng() % 2 == 0) thr_yield();
  }
}

// The index both cases use: integer keys, duplicates allowed, rows from the model.
void describe_test_index(BtreeIndex* index, ModelRows* rows) {
  describe_index(index, KeyKind::Int, store_test::PAGE);
  index->database = store_test::DB;
  index->handles = btree_cache_handle_notifier();
  index->index_flags = IDX_DUPLICATES;
  index->rows = rows;
}

class BtreePhantomTest : public store_test::StoreDbTest {};

TEST_F(BtreePhantomTest, ConcurrentInsertersNeverShowInASerializableRange) {
  ConnectionServices* saved_connections = conn_services_installed() ? conn_services() : nullptr;
  LockingConnections connections;
  OneLockDatabase lock_db;
  lk_set_database_services(&lock_db);
  conn_set_services(&connections);
  txn_install_index_entry_services();
  alignas(Database) static unsigned char database_stand_in[sizeof(Database)];
  Database* db = reinterpret_cast<Database*>(database_stand_in);
  for (TaskMode mode : {TaskMode::Fiber, TaskMode::Thread}) {
    BtreeIndex index;
    ModelRows rows(KeyKind::Int);
    describe_test_index(&index, &rows);
    start_cache(2048);
    store_test::in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      index.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
      ASSERT_NE(index.root, 0u);
      for (int i = 0; i < 100; ++i) {
        // Row pages far beyond the file: the scans' read-ahead of rows finds nothing to read.
        BtreeRowId row{uint32_t(500000 + i), 1};
        rows.put(row, int_key(i * 10));
        KeyNodes nodes;
        nodes.set(index, int_key(i * 10));
        ASSERT_EQ(btree_insert_row_key(&index, nodes.data(), nodes.size(), row), ERR_SUCCESS);
      }
    });
    index.key_range_locking = true;
    ASSERT_EQ(lk_tables_create(db, false), ERR_SUCCESS);
    constexpr uint32_t INSERTERS = 3;
    std::vector<std::unique_ptr<Connection>> conns;
    for (uint32_t i = 0; i <= INSERTERS; ++i) conns.push_back(std::make_unique<Connection>(uint16_t(i + 1), db));
    World w;
    w.index = &index;
    for (auto& c : conns) w.conns.push_back(c.get());
    const uint32_t rounds = std::max<uint32_t>(3, uint32_t(12 * rowan_test::test_scale()));
    run_in_package(mode, [&] {
      TaskGroup group(1 + INSERTERS);
      group.spawn([&] { scanner(&w, rounds); });
      for (uint32_t i = 1; i <= INSERTERS; ++i) group.spawn([&, i] { inserter(&w, i, &rows); });
      group.wait();
    });
    EXPECT_EQ(w.rounds.load(), rounds);
    EXPECT_GT(w.waits_seen.load(), 0u);
    EXPECT_GT(w.inserted_in_range.load(), 0u);
    for (auto& c : conns) conn_release_lock_holder(c.get());
    conns.clear();
    lk_tables_free(db);
    store_test::in_task([&] {
      BtreeCheckResult result;
      EXPECT_EQ(tchk_check_index(&index, 1u << 30, nullptr, &result), TCHK_OK);
      EXPECT_EQ(result.entries, 100 + w.inserted.load());
      clean_close();
    });
    stop_cache();
  }
  btree_set_entry_services(nullptr);
  lk_set_database_services(nullptr);
  conn_set_services(saved_connections);
}

// The window a leaf split opens, in a fixed order: the scanner's transaction holds the
// index-wide lock (a first range read), so insertions make next-key checks. An inserter
// fills the leaf of key 300 until an insertion needs a split, and that split is held up at
// the root (another task keeps it fixed for reading) after the next-key check passed.
// The scanner then reads [200, 400] twice around the split's completion: the first read
// must either wait for the insertion's next key or already see the entry; both reads see
// the same entries.
TEST_F(BtreePhantomTest, InsertionThroughALeafSplitKeepsItsNextKeyChecked) {
  ConnectionServices* saved_connections = conn_services_installed() ? conn_services() : nullptr;
  LockingConnections connections;
  OneLockDatabase lock_db;
  lk_set_database_services(&lock_db);
  conn_set_services(&connections);
  txn_install_index_entry_services();
  alignas(Database) static unsigned char database_stand_in[sizeof(Database)];
  Database* db = reinterpret_cast<Database*>(database_stand_in);
  BtreeIndex index;
  ModelRows rows(KeyKind::Int);
  describe_test_index(&index, &rows);
  start_cache(2048);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    index.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    ASSERT_NE(index.root, 0u);
    for (int i = 0; i < 1000; ++i) {
      BtreeRowId row{uint32_t(500000 + i), 1};
      rows.put(row, int_key(i));
      KeyNodes nodes;
      nodes.set(index, int_key(i));
      ASSERT_EQ(btree_insert_row_key(&index, nodes.data(), nodes.size(), row), ERR_SUCCESS);
    }
    PageReadGuard root = page_cache()->fix_read(store_test::DB, index.root);
    ASSERT_FALSE(btree_is_leaf(root.data())) << "the tree needs a root above its leaves";
  });
  index.key_range_locking = true;
  ASSERT_EQ(lk_tables_create(db, false), ERR_SUCCESS);
  std::vector<std::unique_ptr<Connection>> conns;
  for (uint16_t i = 1; i <= 2; ++i) conns.push_back(std::make_unique<Connection>(i, db));
  World w;
  w.index = &index;
  for (auto& c : conns) w.conns.push_back(c.get());
  std::atomic<int> phase{0};  // 1 index lock held, 2 root fixed, 3 split held up
  std::atomic<bool> read_once{false}, root_free{false};
  std::atomic<uint32_t> attempts{0}, done{0};
  std::atomic<bool> stop_inserting{false};
  std::vector<uint64_t> first, second;
  uint32_t first_status = 0, second_status = 0;
  run_in_package(TaskMode::Fiber, [&] {
    TaskGroup group(3);
    group.spawn([&] {  // the serializable transaction
      serve(w.conns[0]);
      RowLock row_lock{};
      IndexLockManagerLocker locker(&row_lock, &index, true);
      KeyNodes lo, hi;
      lo.set(index, int_key(0));
      hi.set(index, int_key(50));
      IndexScan scan(&index);
      scan.set_bounds(lo.data(), 1, false, hi.data(), 1, false);
      scan.set_locker(&locker);
      BtreeRowId row;
      int r = scan.first(&row);
      while (r == ISCAN_ROW) r = scan.next(&row);
      scan.close();
      lk_row_release_if_attached(&row_lock);
      EXPECT_EQ(r, ISCAN_END);
      phase.store(1);
      yield_until([&] { return phase.load() == 3; });
      first_status = read_range(&w, &first);
      read_once.store(true);
      yield_until([&] { return root_free.load(); });
      second_status = read_range(&w, &second);
      lk_release_at_end();
      stop_inserting.store(true);
    });
    group.spawn([&] {  // holds the root, so a split cannot finish
      yield_until([&] { return phase.load() == 1; });
      {
        PageReadGuard root = page_cache()->fix_read(store_test::DB, index.root);
        phase.store(2);
        // The split is held up when an insertion stays unfinished while this task yields.
        uint32_t still = 0, seen = done.load();
        while (still < 300) {
          thr_yield();
          if (attempts.load() != done.load() && done.load() == seen) {
            ++still;
          } else {
            still = 0;
            seen = done.load();
          }
        }
        phase.store(3);
        // Until the scanner read the range once, or it waits for a lock, or long enough.
        auto scanner_waits = [&] {
          QueueLockGuard g(&w.conns[0]->lock_holder.database_locks->wait_lock);
          return w.conns[0]->lock_records.blocked != nullptr;
        };
        for (int i = 0; i < 3000 && !read_once.load() && !scanner_waits(); ++i) thr_yield();
      }
      root_free.store(true);
    });
    group.spawn([&] {  // fills the leaf of key 300, one transaction per row
      serve(w.conns[1]);
      yield_until([&] { return phase.load() == 2; });
      for (uint32_t n = 0; !stop_inserting.load() && phase.load() < 3; ++n) {
        BtreeRowId row{uint32_t(30000 + n / 200), uint8_t(n % 200)};
        rows.put(row, int_key(300));
        KeyNodes nodes;
        nodes.set(index, int_key(300));
        attempts.fetch_add(1);
        EXPECT_EQ(btree_insert_row_key(&index, nodes.data(), nodes.size(), row), ERR_SUCCESS);
        lk_release_at_end();
        done.fetch_add(1);
      }
    });
    group.wait();
  });
  EXPECT_EQ(first_status, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(second_status, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(first.size(), second.size());
  EXPECT_EQ(first, second);
  for (auto& c : conns) conn_release_lock_holder(c.get());
  conns.clear();
  lk_tables_free(db);
  store_test::in_task([&] {
    BtreeCheckResult result;
    EXPECT_EQ(tchk_check_index(&index, 1u << 30, nullptr, &result), TCHK_OK);
    EXPECT_EQ(result.entries, 1000 + done.load());
    clean_close();
  });
  stop_cache();
  btree_set_entry_services(nullptr);
  lk_set_database_services(nullptr);
  conn_set_services(saved_connections);
}

}  // namespace btree_phantom_concurrent_test
