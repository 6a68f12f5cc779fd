// Row locks: an uncontended lock and release on a table that holds 1,000,000 row locks,
// beside a std::unordered_map of the same keys guarded by one std::mutex; and the lock
// throughput of 1 and 8 tasks on distinct rows.
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "txn/lock_test_database.h"

namespace {

constexpr uint32_t WORKERS = 8;
constexpr uint32_t HELD = 1000000;
constexpr uint32_t PROBES = 4096;

// Held rows take even pages, probed rows odd ones, so probes land among held keys.
RowKey held_key(uint32_t i) { return RowKey{2 * (i / 2) + 2, static_cast<uint8_t>(i % 2)}; }

struct World {
  Database db;
  std::unique_ptr<Connection> holder;
  std::vector<std::unique_ptr<Connection>> users;
  std::vector<RowLock> held;
  std::vector<RowKey> probes;

  World() {
    locktest::install_services();
    lk_tables_create(&db, true);
    holder = std::make_unique<Connection>(1, &db);
    for (uint16_t i = 0; i < 8; ++i) users.push_back(std::make_unique<Connection>(static_cast<uint16_t>(10 + i), &db));
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < PROBES; ++i) probes.push_back(RowKey{static_cast<uint32_t>(2 * (rng() % (HELD / 2)) + 3), static_cast<uint8_t>(rng() % 2)});
  }
};

World& world() {
  static World* w = new World();  // lives as long as the fibers that used it
  return *w;
}

// Takes the million row locks once, on a fiber serving the holder connection.
void hold_rows() {
  World& w = world();
  if (!w.held.empty()) return;
  w.held.resize(HELD);
  bench::run_on_fiber(
      [](void*) {
        World& wr = world();
        thr_current_task()->connection = wr.holder.get();
        for (uint32_t i = 0; i < HELD; ++i) lk_row_attach_acquire(&wr.held[i], held_key(i), LK_MODE_SHARED, nullptr);
      },
      nullptr);
}

void BM_RowLockAndReleaseAmongAMillionHeld(benchmark::State& state) {
  bench::start_package(WORKERS);
  hold_rows();
  struct Arg {
    benchmark::State* state;
    uint32_t failures;
  } arg{&state, 0};
  bench::run_on_fiber(
      [](void* a) {
        auto* arg = static_cast<Arg*>(a);
        World& w = world();
        thr_current_task()->connection = w.users[0].get();
        RowLock lock;
        uint32_t i = 0;
        for (auto _ : *arg->state) {
          if (lk_row_attach_acquire(&lock, w.probes[i++ % PROBES], LK_MODE_EXCLUSIVE, nullptr) != ERR_SUCCESS) {
            ++arg->failures;
          }
          lk_row_release(&lock, LK_MODE_NONE);
        }
      },
      &arg);
  const LockTableCounts counts = lk_table_counts(&world().db);
  if (arg.failures != 0 || counts.row_locks_attached != HELD) state.SkipWithError("wrong lock state");
}
BENCHMARK(BM_RowLockAndReleaseAmongAMillionHeld)->UseRealTime();

void BM_MutexMapInsertAndEraseAmongAMillion(benchmark::State& state) {
  static std::mutex mutex;
  static std::unordered_map<uint64_t, uint32_t> map;
  if (map.empty()) {
    map.reserve(HELD * 2);
    for (uint32_t i = 0; i < HELD; ++i) {
      const RowKey k = held_key(i);
      map.emplace((uint64_t{k.page} << 8) | k.slot, LK_MODE_SHARED);
    }
  }
  World& w = world();
  uint32_t i = 0;
  uint32_t failures = 0;
  for (auto _ : state) {
    const RowKey k = w.probes[i++ % PROBES];
    const uint64_t key = (uint64_t{k.page} << 8) | k.slot;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (!map.emplace(key, LK_MODE_EXCLUSIVE).second) ++failures;
    }
    {
      std::lock_guard<std::mutex> g(mutex);
      map.erase(key);
    }
  }
  if (failures != 0 || map.size() != HELD) state.SkipWithError("wrong map state");
}
BENCHMARK(BM_MutexMapInsertAndEraseAmongAMillion)->UseRealTime();

// `tasks` fibers, each on its own connection and its own rows, lock and release
// OPS_PER_TASK rows; the time is the wall time until the last one ends.
constexpr uint32_t OPS_PER_TASK = 200000;

struct ThroughputTask {
  TaskContext context{};
  uint32_t index = 0;
  std::atomic<bool>* start = nullptr;
  std::atomic<uint32_t>* done = nullptr;
  uint32_t failures = 0;
};

void throughput_body(void* value) {
  auto* t = reinterpret_cast<ThroughputTask*>(static_cast<char*>(value) - offsetof(ThroughputTask, context));
  World& w = world();
  t->context.connection = w.users[t->index].get();
  while (!t->start->load(std::memory_order_acquire)) thr_yield();
  RowLock lock;
  const uint32_t base = 0x10000000u + t->index * 0x100000u;
  for (uint32_t i = 0; i < OPS_PER_TASK; ++i) {
    if (lk_row_attach_acquire(&lock, RowKey{base + (i & 0xffff), static_cast<uint8_t>(i >> 16)}, LK_MODE_EXCLUSIVE,
                              nullptr) != ERR_SUCCESS) {
      ++t->failures;
    }
    lk_row_release(&lock, LK_MODE_NONE);
  }
  t->done->fetch_add(1, std::memory_order_release);
}

void BM_RowLockThroughput(benchmark::State& state) {
  bench::start_package(WORKERS);
  world();
  const uint32_t tasks = static_cast<uint32_t>(state.range(0));
  uint32_t failures = 0;
  for (auto _ : state) {
    std::atomic<bool> start{false};
    std::atomic<uint32_t> done{0};
    // The fibers park for ever after their body; their records are kept with them.
    std::vector<ThroughputTask*> group;
    for (uint32_t i = 0; i < tasks; ++i) {
      auto* t = new ThroughputTask();
      t->index = i;
      t->start = &start;
      t->done = &done;
      group.push_back(t);
      thr_create(throughput_body, &t->context, 0);
    }
    const auto begin = std::chrono::steady_clock::now();
    start.store(true, std::memory_order_release);
    while (done.load(std::memory_order_acquire) != tasks) {
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    for (ThroughputTask* t : group) failures += t->failures;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * tasks * OPS_PER_TASK);
  if (failures != 0) state.SkipWithError("a lock was refused");
}
BENCHMARK(BM_RowLockThroughput)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
