// Row locks: an uncontended lock and release on a table that holds 1,000,000 row locks,
// beside a std::unordered_map of the same keys guarded by one std::mutex; and the lock
// throughput of 1, 2, 4 and 8 tasks on distinct rows, with the scaling over one task.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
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
  Database& db = locktest::new_lock_database();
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

// Makes the world and takes the million row locks once, on a fiber serving the holder
// connection (the lock manager's locks need a task of the package).
void hold_rows() {
  bench::start_package(WORKERS);
  bench::run_on_fiber(
      [](void*) {
        World& wr = world();
        if (!wr.held.empty()) return;
        wr.held.resize(HELD);
        thr_current_task()->connection = wr.holder.get();
        for (uint32_t i = 0; i < HELD; ++i) lk_row_attach_acquire(&wr.held[i], held_key(i), LK_MODE_SHARED, nullptr);
      },
      nullptr);
}

// Runs `body` on the benchmark thread itself, as an operating-system task of the package
// with a task context of its own, so that its times compare with the reference's.
template <class Body>
void on_own_task(Body body) {
  bench::on_os_task(WORKERS, [&] {
    TaskContext context{};
    ThreadRecord* self = thr_current();
    void* saved_value = self->task_value;
    const bool saved_flag = self->value_is_context;
    context.record = self;
    self->task_value = &context;
    self->value_is_context = true;
    body();
    self->task_value = saved_value;
    self->value_is_context = saved_flag;
  });
}

void BM_RowLockAndReleaseAmongAMillionHeld(benchmark::State& state) {
  hold_rows();
  uint32_t failures = 0;
  int64_t attached = 0;
  on_own_task([&] {
    World& w = world();
    thr_current_task()->connection = w.users[0].get();
    RowLock lock;
    uint32_t i = 0;
    for (auto _ : state) {
      if (lk_row_attach_acquire(&lock, w.probes[i++ % PROBES], LK_MODE_EXCLUSIVE, nullptr) != ERR_SUCCESS) ++failures;
      lk_row_release(&lock, LK_MODE_NONE);
    }
    attached = lk_table_counts(&w.db).row_locks_attached;
  });
  if (failures != 0 || attached != HELD) state.SkipWithError("wrong lock state");
}
BENCHMARK(BM_RowLockAndReleaseAmongAMillionHeld)->UseRealTime();

void BM_MutexMapInsertAndEraseAmongAMillion(benchmark::State& state) {
  hold_rows();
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

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Time the process's threads spent runnable but waiting for a processor (the second field
// of each thread's schedstat): on a shared machine it is what keeps the wall-time scaling
// below the processor-time one.
double process_runqueue_wait_seconds() {
  double total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream in(entry.path() / "schedstat");
    uint64_t run_ns = 0;
    uint64_t wait_ns = 0;
    if (in >> run_ns >> wait_ns) total += static_cast<double>(wait_ns) * 1e-9;
  }
  return total;
}

struct ThroughputTask {
  TaskContext context{};
  uint32_t index = 0;
  std::atomic<bool>* start = nullptr;
  std::atomic<uint32_t>* done = nullptr;
  uint32_t failures = 0;
  bool one_table = false;
};

void throughput_body(void* value) {
  auto* t = reinterpret_cast<ThroughputTask*>(static_cast<char*>(value) - offsetof(ThroughputTask, context));
  World& w = world();
  t->context.connection = w.users[t->index].get();
  while (!t->start->load(std::memory_order_acquire)) thr_yield();
  RowLock lock;
  const uint32_t base = 0x10000000u + t->index * 0x100000u;
  // One table: every task on rows of the same 1,024 pages, each task on its own slots, in a
  // scattered order (a hot table); otherwise each task walks its own range of pages.
  const bool one_table = t->one_table;
  uint32_t x = 0x9E3779B9u * (t->index + 1);
  for (uint32_t i = 0; i < OPS_PER_TASK; ++i) {
    RowKey key{base + (i & 0xffff), static_cast<uint8_t>(i >> 16)};
    if (one_table) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      key = RowKey{0x20000000u + (x & 1023), static_cast<uint8_t>(t->index * 16 + ((x >> 10) & 15))};
    }
    if (lk_row_attach_acquire(&lock, key, LK_MODE_EXCLUSIVE, nullptr) != ERR_SUCCESS) {
      ++t->failures;
    }
    lk_row_release(&lock, LK_MODE_NONE);
  }
  t->done->fetch_add(1, std::memory_order_release);
}

void BM_RowLockThroughput(benchmark::State& state) {
  hold_rows();
  const uint32_t tasks = static_cast<uint32_t>(state.range(0));
  const bool one_table = state.range(1) != 0;
  uint32_t failures = 0;
  double cpu_seconds = 0;
  double wait_seconds = 0;
  std::vector<double> times;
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
      t->one_table = one_table;
      group.push_back(t);
      thr_create(throughput_body, &t->context, 0);
    }
    const auto begin = std::chrono::steady_clock::now();
    const double cpu_begin = process_cpu_seconds();
    const double wait_begin = process_runqueue_wait_seconds();
    start.store(true, std::memory_order_release);
    // The benchmark thread is not a task: it sleeps instead of taking a processor from them.
    while (done.load(std::memory_order_acquire) != tasks) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const auto end = std::chrono::steady_clock::now();
    cpu_seconds += process_cpu_seconds() - cpu_begin;
    wait_seconds += process_runqueue_wait_seconds() - wait_begin;
    times.push_back(std::chrono::duration<double>(end - begin).count());
    state.SetIterationTime(times.back());
    for (ThroughputTask* t : group) failures += t->failures;
  }
  const double ops = static_cast<double>(state.iterations()) * tasks * OPS_PER_TASK;
  state.SetItemsProcessed(static_cast<int64_t>(ops));
  // Processor time of the whole process per lock and release: flat when the tasks do not
  // slow each other down, whatever share of the machine the run was given.
  state.counters["cpu_ns_per_op"] = cpu_seconds * 1e9 / ops;
  double seconds = 0;
  for (double t : times) seconds += t;
  state.counters["ops_per_s"] = ops / seconds;
  // Processors the run had on average, and the time its threads waited for one per lock
  // and release: the wall-time scaling cannot pass the first.
  state.counters["cpus_used"] = cpu_seconds / seconds;
  state.counters["runq_wait_ns_per_op"] = wait_seconds * 1e9 / ops;
  bench::report_scaling(state, one_table ? "row_locks_one_table" : "row_locks", tasks, ops / seconds);
  if (failures != 0) state.SkipWithError("a lock was refused");
}
BENCHMARK(BM_RowLockThroughput)
    ->ArgNames({"tasks", "one_table"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
