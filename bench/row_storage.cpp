// Row storage: 100,000 rows of 100 bytes inserted through the row layer (one BINARY column
// stored as a length byte and 99 bytes, in a database file through the page cache) and the
// changed pages written to the file, beside SQLite inserting the same rows into a table
// without indexes in one transaction with a prepared statement, whose COMMIT writes its
// pages (both sides without syncs; neither side's time includes opening its file); the rows
// read back by locator beside SQLite's rowid lookup; and a table scan's row moves
// (stab_first / stab_next) beside SQLite stepping a full-table SELECT.
// The per-row scan lock: the same scan at the serializable level, which locks every row it
// reaches (shared, kept to the transaction's end), through the lock protocol alone (a
// stand-in that grants at once) and through the lock manager, beside the scan without locks.
// Both sides check every row they read (the scan: every row id once, the count); after an
// insert run, Rowan reads every row back and SQLite counts its rows.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/cache/db_page_ops.h"
#include "../tests/runtime/engine_heap_harness.h"
#include "access/row_lock_test_support.h"
#include "access/stored_table.h"
#include "access/row_page.h"
#include "access/table_storage.h"
#include "cache/checkpoint_journal.h"
#include "cache/database_file.h"
#include "cache/db_header.h"
#include "cache/os_file.h"
#include "cache/page_cache.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"
#include "txn/lock_test_database.h"
#include "txn/stored_table_locks.h"

namespace {

constexpr uint32_t ROWS = 100000;
constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint8_t DB = 5;
constexpr uint32_t VALUE = 99;  // + its length byte = 100 stored bytes

// An expression node in an engine heap block, as the engine's nodes are: a value set on a
// node is allocated next to it.
struct HeapNode {
  ExprNode* node;
  HeapNode() : node(static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)))) {
    std::memset(node, 0, sizeof(ExprNode));
  }
  ~HeapNode() { heap_free(node); }
  HeapNode(const HeapNode&) = delete;
  HeapNode& operator=(const HeapNode&) = delete;
};

std::string row_bytes(uint32_t k) {
  std::string s(VALUE, '\0');
  for (uint32_t i = 0; i < VALUE; ++i) s[i] = static_cast<char>(k * 31 + i * 7);
  return s;
}

// A new database file as its creator lays it out (header, reserved pages, journal state page).
void write_new_file(const std::string& path, DbFileInfo* info) {
  std::vector<uint8_t> bytes(5 * PAGE, 0);
  hdr_build(bytes.data(), info, 41, 0);
  le32_put(bytes.data() + HDR_OFF_PAGE_COUNT, 5);
  hdr_set_file_word(bytes.data(), 0, 5);
  PageTransform plain{PAGE, nullptr, 0, false};
  std::vector<uint8_t> page(PAGE);
  for (uint32_t i = 1; i < 5; ++i) {
    std::memset(page.data(), 0, PAGE);
    if (i < 4) {
      page_init_new(page.data(), i, false, PAGE - PAGE_HEADER_SIZE);
    } else {
      cjn_format_state_page(page.data(), 4);
    }
    page_transform_for_write(plain, page.data(), bytes.data() + i * PAGE, i);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct RowanSide {
  std::string path = "./rowan-bench-rows.db";
  DbFileInfo info{};
  DbFileSet set{};
  PageCache* cache = nullptr;
  RowStoreDb db{};
  RowColumn column{};
  RowLayout layout{};
  TableStorage* ts = nullptr;
  std::vector<RowLocator> rows;

  // Opens the table in a new database file of a cache kept from an earlier open (a server
  // makes its cache once).
  void open_with(PageCache* kept) {
    cache = kept;
    open_file();
  }

  // Inserts ROWS rows (row k holds value_of(k), VALUE bytes), noting their locators.
  template <class ValueOf>
  void insert_rows(ValueOf value_of) {
    HeapNode held;
    ExprNode& node = *held.node;
    node.type.descriptor = column.type;
    node.type.param = 254;
    ExprNode* v[1] = {&node};
    for (uint32_t k = 0; k < ROWS; ++k) {
      val_set_bytes(&node, value_of(k).data(), VALUE);
      rowpg_insert_no_hint(&rows[k], ts, &layout, v);
    }
    val_drop_owned(&node);
  }

  void open() {
    cache = cache_test::start_test_cache(SHIFT, 16384);
    touch_buffers();
    open_file();
  }
  // A server's cache has used its memory before; a fresh cache's first write to each buffer
  // is a page fault of the system. Every buffer is written once before any clock runs (taken
  // half the cache at a time, so that the cache is never exhausted).
  void touch_buffers() {
    std::vector<std::pair<void*, int32_t>> taken;
    for (int half = 0; half < 2; ++half) {
      for (uint32_t i = 0; i < cache->frame_budget() / 2; ++i) {
        int32_t index = -1;
        void* b = cache->take_buffer(&index);
        std::memset(b, 0, PAGE);
        taken.emplace_back(b, index);
      }
      for (auto& [b, index] : taken) cache->return_buffer(b, index);
      taken.clear();
    }
  }
  void open_file() {
    type_register_builtins();
    cache_test::init_test_info(&info, PAGE, 0x6B6B2);
    ::unlink(path.c_str());
    write_new_file(path, &info);
    dbf_set_init(&set, DB, SHIFT, &info);
    dbf_set_register(&set);
    if (dbf_open_database_files(&set, path.c_str(), FILE_OPEN_READ_WRITE, nullptr) != 0) std::abort();
    // The file is grown before the clock runs: growth makes its new pages durable (three
    // syncs per step), which measures the disk, not the row layer. SQLite's side writes
    // without syncs.
    dbf_extend(set.files[0], 3200);
    db.cache_number = DB;
    db.files = &set;
    db.wide_table_ids = true;
    rowpg_storage_sizes(&db, PAGE);
    column.type = type_descriptor_for(TYPE_BINARY);
    column.param = 254;
    layout.table_id = 500;
    layout.column_count = 1;
    layout.columns = &column;
    rowlayout_finish(&layout);
    ts = TableStorage::create(nullptr, &db, -1);
    ts->primary.page_count = 0;
    ts->overflow.page_count = 0;
    rows.resize(ROWS);
  }
  void close() {
    close_file();
    cache_test::stop_test_cache(&cache);
  }
  void close_file() {
    TableStorage::destroy(ts);
    cache->invalidate_database(DB, true);
    dbf_close_all(&set, true);
    dbf_set_unregister(&set);
  }
};

// The rows of `side` read back by locator that differ from `values` (every row).
uint32_t rows_differ(RowanSide& side, const std::vector<std::string>& values) {
  uint32_t bad = 0;
  HeapNode held;
  ExprNode& node = *held.node;
  node.type.descriptor = side.column.type;
  node.type.param = 254;
  ExprNode* v[1] = {&node};
  for (uint32_t k = 0; k < ROWS; ++k) {
    node.flags = EXPR_NULL;
    rowpg_read_row(&side.rows[k], side.ts, &side.layout, v);
    ValueBufferCore* b = val_buffer(&node);
    uint8_t got[VALUE];
    if (b->length != VALUE || b->copy_out(got, VALUE) != VALUE || std::memcmp(got, values[k].data(), VALUE) != 0)
      ++bad;
    val_drop_owned(&node);
  }
  return bad;
}

void BM_RowanInsert100k(benchmark::State& state) {
  std::vector<std::string> values(ROWS);
  for (uint32_t k = 0; k < ROWS; ++k) values[k] = row_bytes(k);
  PageCache* cache = nullptr;
  double rows_seconds = 0;  // the inserts without the page writes
  for (auto _ : state) {
    RowanSide side;
    cache_test::in_task([&] {
      if (cache == nullptr) {
        side.open();
        cache = side.cache;
      } else {
        side.open_with(cache);
      }
    });
    double seconds = 0;
    cache_test::in_task([&] {
      auto start = std::chrono::steady_clock::now();
      HeapNode held;
      ExprNode& node = *held.node;
      node.type.descriptor = side.column.type;
      node.type.param = 254;
      ExprNode* values_of_row[1] = {&node};
      for (uint32_t k = 0; k < ROWS; ++k) {
        val_set_bytes(&node, values[k].data(), VALUE);
        rowpg_insert_no_hint(&side.rows[k], side.ts, &side.layout, values_of_row);
      }
      val_drop_owned(&node);
      rows_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // SQLite's COMMIT writes its pages to the file (without a sync): so do these.
      cache_test::in_exclusive([&] { side.cache->flush_database(DB); });
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.SetIterationTime(seconds);
    cache_test::in_task([&] {
      if (side.ts->live_rows != ROWS || rows_differ(side, values) != 0) state.SkipWithError("rows read back differ");
      side.close_file();
    });
  }
  cache_test::in_task([&] { cache_test::stop_test_cache(&cache); });
  state.counters["rows_ms"] = benchmark::Counter(rows_seconds * 1000 / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_RowanReadByLocator100k(benchmark::State& state) {
  RowanSide side;
  std::vector<std::string> values(ROWS);
  for (uint32_t k = 0; k < ROWS; ++k) values[k] = row_bytes(k);
  cache_test::in_task([&] {
    side.open();
    side.insert_rows([&](uint32_t k) -> const std::string& { return values[k]; });
  });
  for (auto _ : state) {
    uint32_t bad = 0;
    double seconds = 0;
    cache_test::in_task([&] {
      auto start = std::chrono::steady_clock::now();
      bad = rows_differ(side, values);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.SetIterationTime(seconds);
    if (bad != 0) state.SkipWithError("row mismatch");
  }
  cache_test::in_task([&] { side.close(); });
  state.SetItemsProcessed(state.iterations() * ROWS);
}

sqlite3* open_sqlite(const char* path) {
  ::unlink(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) std::abort();
  // The same memory for pages as the row layer's cache (64 MB), and no syncs: the row
  // layer's side writes nothing durable either.
  sqlite3_exec(db, "PRAGMA cache_size = -65536", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(v BLOB)", nullptr, nullptr, nullptr);
  return db;
}

void sqlite_insert_all(sqlite3* db, const std::vector<std::string>& values) {
  sqlite3_stmt* st = nullptr;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &st, nullptr);
  for (uint32_t k = 0; k < ROWS; ++k) {
    sqlite3_bind_blob(st, 1, values[k].data(), VALUE + 1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_SqliteInsert100k(benchmark::State& state) {
  // SQLite stores 100 bytes of blob (its record header aside).
  std::vector<std::string> values(ROWS);
  for (uint32_t k = 0; k < ROWS; ++k) values[k] = row_bytes(k) + "x";
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = open_sqlite("./rowan-bench-rows.sqlite");
    state.ResumeTiming();
    sqlite_insert_all(db, values);
    state.PauseTiming();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr);
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) != static_cast<int>(ROWS))
      state.SkipWithError("row count");
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  ::unlink("./rowan-bench-rows.sqlite");
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_SqliteReadByRowid100k(benchmark::State& state) {
  std::vector<std::string> values(ROWS);
  for (uint32_t k = 0; k < ROWS; ++k) values[k] = row_bytes(k) + "x";
  sqlite3* db = open_sqlite("./rowan-bench-rows.sqlite");
  sqlite_insert_all(db, values);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE rowid = ?", -1, &st, nullptr);
  for (auto _ : state) {
    uint32_t bad = 0;
    // One read transaction around the lookups: SQLite takes its file lock once, not per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint32_t k = 0; k < ROWS; ++k) {
      sqlite3_bind_int64(st, 1, k + 1);
      if (sqlite3_step(st) != SQLITE_ROW) {
        ++bad;
      } else {
        const void* b = sqlite3_column_blob(st, 0);
        if (sqlite3_column_bytes(st, 0) != static_cast<int>(VALUE + 1) || std::memcmp(b, values[k].data(), VALUE + 1) != 0)
          ++bad;
      }
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (bad != 0) state.SkipWithError("row mismatch");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  ::unlink("./rowan-bench-rows.sqlite");
  state.SetItemsProcessed(state.iterations() * ROWS);
}

// The row moves of a table scan: stab_first, then stab_next to the end, without reading the
// rows' values (that is BM_RowanReadByLocator100k's work). Every row id is checked after
// the clock stops.
void BM_RowanScan100k(benchmark::State& state) {
  RowanSide side;
  row_test::PlainRowLocks locks;
  stab_set_lock_services(&locks);
  cache_test::in_task([&] {
    side.open();
    const std::string value = row_bytes(1);
    side.insert_rows([&](uint32_t) -> const std::string& { return value; });
  });
  std::vector<uint64_t> want(ROWS);
  for (uint32_t k = 0; k < ROWS; ++k) want[k] = uint64_t{side.rows[k].page} << 8 | side.rows[k].slot;
  std::sort(want.begin(), want.end());
  std::vector<uint64_t> got;
  got.reserve(ROWS);
  for (auto _ : state) {
    got.clear();
    double seconds = 0;
    cache_test::in_task([&] {
      RowLock lock{}, spare{};
      StabInstance inst;
      stab_init(&inst, side.ts, &side.layout, 7, &lock, &spare);
      auto start = std::chrono::steady_clock::now();
      for (uint32_t r = stab_first(&inst); r == 1; r = stab_next(&inst))
        got.push_back(uint64_t{inst.row.page} << 8 | inst.row.slot);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      stab_drop_access_method(&inst);
    });
    state.SetIterationTime(seconds);
    std::sort(got.begin(), got.end());
    if (got != want) state.SkipWithError("scan rows differ from the rows inserted");
  }
  cache_test::in_task([&] { side.close(); });
  stab_set_lock_services(nullptr);
  state.SetItemsProcessed(state.iterations() * ROWS);
}

// How a scan's rows are locked: none (level 0), the serializable level's lock per row
// through a stand-in that grants at once (the protocol's own cost), or through the lock
// manager (the row lock made, granted and kept to the transaction's end).
enum class ScanLocks { NONE, PROTOCOL, LOCK_MANAGER };

// The lock manager's world for the scan: the database stand-in's lock tables and one
// connection, whose locks end with each pass (after the clock stops).
// The server's connection services over the bench's connection, with a scratch counter
// array (the connection's counters are not built yet: the cache's fixes count into it).
class ScanLockConnections final : public ConnectionServices {
 public:
  Database* database(const Connection* connection) override { return connection->database; }
  LockOwner* lock_holder(Connection* connection) override { return &connection->lock_holder; }
  ConnectionLockRecords* lock_records(Connection* connection) override { return &connection->lock_records; }
  uint32_t slot_number(const Connection* connection) override { return connection->number; }
  TempPageStack* temp_page_stack(Connection* connection) override { return &connection->temp_pages; }
  uint32_t* counter_array(Connection*) override { return counters; }
  uint32_t counters[CONN_COUNTER_COUNT] = {};
};

struct ScanLockWorld {
  Database& db = locktest::new_lock_database();
  std::unique_ptr<Connection> reader;
  ScanLockWorld() {
    locktest::install_services();
    lk_tables_create(&db, true);
    reader = std::make_unique<Connection>(1, &db);
  }
};

void rowan_scan_locked(benchmark::State& state, ScanLocks how) {
  RowanSide side;
  row_test::PlainRowLocks plain;
  static ScanLockWorld* world = nullptr;  // lives as long as the tasks that used it
  if (how == ScanLocks::LOCK_MANAGER) {
    txn_install_stored_table_services();
  } else {
    stab_set_lock_services(&plain);
  }
  cache_test::in_task([&] {
    // A connection is made by a task.
    side.open();
    const std::string value = row_bytes(1);
    side.insert_rows([&](uint32_t) -> const std::string& { return value; });
    // The server's connection services (the cache's test services have none for a real
    // connection) and the world's connection, made by a task.
    if (how == ScanLocks::LOCK_MANAGER && world == nullptr) world = new ScanLockWorld();
    if (how == ScanLocks::LOCK_MANAGER) {
      static ScanLockConnections connections;
      locktest::install_services();
      conn_set_services(&connections);
    }
  });
  std::vector<uint64_t> want(ROWS);
  for (uint32_t k = 0; k < ROWS; ++k) want[k] = uint64_t{side.rows[k].page} << 8 | side.rows[k].slot;
  std::sort(want.begin(), want.end());
  std::vector<uint64_t> got;
  got.reserve(ROWS);
  double total = 0;
  for (auto _ : state) {
    got.clear();
    double seconds = 0;
    cache_test::in_task([&] {
      TaskContext* task = thr_current_task();
      if (how == ScanLocks::LOCK_MANAGER) task->connection = world->reader.get();
      RowLock lock{}, spare{};
      StabInstance inst;
      stab_init(&inst, side.ts, &side.layout, 7, &lock, &spare);
      inst.isolation = how == ScanLocks::NONE ? 0 : 3;
      auto start = std::chrono::steady_clock::now();
      uint32_t r = stab_first(&inst);
      for (; r == 1; r = stab_next(&inst)) got.push_back(uint64_t{inst.row.page} << 8 | inst.row.slot);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (r != 0) state.SkipWithError("the scan ended with a lock failure");
      stab_drop_access_method(&inst);
      if (how == ScanLocks::LOCK_MANAGER) {
        lk_release_at_end();
        task->connection = nullptr;
      }
    });
    state.SetIterationTime(seconds);
    total += seconds;
    std::sort(got.begin(), got.end());
    if (got != want) state.SkipWithError("scan rows differ from the rows inserted");
  }
  cache_test::in_task([&] { side.close(); });
  stab_set_lock_services(nullptr);
  state.counters["ns_per_row"] = benchmark::Counter(total * 1e9 / static_cast<double>(state.iterations() * ROWS));
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_RowanScanNoLock100k(benchmark::State& state) { rowan_scan_locked(state, ScanLocks::NONE); }
void BM_RowanScanRowLockProtocol100k(benchmark::State& state) { rowan_scan_locked(state, ScanLocks::PROTOCOL); }
void BM_RowanScanRowLockManager100k(benchmark::State& state) { rowan_scan_locked(state, ScanLocks::LOCK_MANAGER); }

void BM_SqliteScan100k(benchmark::State& state) {
  std::vector<std::string> values(ROWS);
  for (uint32_t k = 0; k < ROWS; ++k) values[k] = row_bytes(1) + "x";
  sqlite3* db = open_sqlite("./rowan-bench-rows.sqlite");
  sqlite_insert_all(db, values);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM t", -1, &st, nullptr);
  for (auto _ : state) {
    uint64_t rows = 0, sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      sum += static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    }
    sqlite3_reset(st);
    if (rows != ROWS || sum != uint64_t{ROWS} * (ROWS + 1) / 2) state.SkipWithError("scan rows");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  ::unlink("./rowan-bench-rows.sqlite");
  state.SetItemsProcessed(state.iterations() * ROWS);
}

}  // namespace

BENCHMARK(BM_RowanInsert100k)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SqliteInsert100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RowanReadByLocator100k)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SqliteReadByRowid100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RowanScan100k)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SqliteScan100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RowanScanNoLock100k)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RowanScanRowLockProtocol100k)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RowanScanRowLockManager100k)->Unit(benchmark::kMillisecond)->UseManualTime();

// The row layer allocates from the real engine heaps: they are set up before the first task.
int main(int argc, char** argv) {
  test_heaps_init(4096);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
