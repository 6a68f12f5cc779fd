// Page cache: pin + unpin of a cached page (beside a std::mutex lock + unlock pair);
// 1/2/4/8 tasks pinning one page or each their own (beside threads on std::mutexes);
// 8 tasks changing random pages of a working set four times the cache (beside the same
// changes to an in-memory array under one std::mutex), checked for lost updates; and
// sequential write-back of a flush beside dd-style sequential 4 KB writes of the same size
// to a file on the same disk (both end with one data sync).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cache/database_file.h"
#include "cache/os_file.h"
#include "cache/page_guard.h"
#include "cache/page_io_request.h"
#include "runtime/engine_heap.h"
#include "runtime/page_source_services.h"
#include "platform/file_io.h"
#include "runtime/completion_io.h"
#include "runtime/memory.h"
#include "runtime/counters.h"
#include "runtime/work.h"
#include "catalog/database.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/server_services.h"
#include "server/connection_properties.h"

// The idle writer's shared section and the counter arrays reach the database object: the
// benchmark's tasks belong to no database, so there is no gate, run lock or provider, and
// counters go to a scratch array.
namespace {
class BenchDatabase final : public DatabaseServices {
 public:
  Database* current() override { return nullptr; }
  uint32_t state(const Database*) override { return 0; }
  ExclusiveGate* exclusive_gate(Database*) override { return nullptr; }
  uint32_t run_lock_count(const Database*) override { return 0; }
  QueueLock* run_lock(Database*, uint32_t) override { return nullptr; }
  bool has_storage_provider(const Database*) override { return false; }
  uint32_t provider_enter_exclusive(Database*, Connection*, uintptr_t) override { return 0; }
  void provider_leave_exclusive(Database*, Connection*) override {}
  Database* list_get(DatabaseList*, uint32_t, int) override { return nullptr; }
  void release_use(Database*) override {}
  uint32_t* counter_array(Database*) override { return scratch_counters; }
  void report_file_error(int, const char*) override {}
  uint32_t scratch_counters[128] = {};
};
struct BenchDatabaseInstaller {
  BenchDatabase database;
  BenchDatabaseInstaller() { db_set_services(&database); }
} g_bench_database;
// Nor does the server list any database, and connection counters go to a scratch array.
class BenchServer final : public ServerServices {
 public:
  DatabaseList* database_list() override { return nullptr; }
};
class BenchConnection final : public ConnectionServices {
 public:
  uint32_t* counter_array(Connection*) override { return scratch_counters; }
  uint32_t scratch_counters[128] = {};
};
struct BenchServicesInstaller {
  BenchServer server;
  BenchConnection connection;
  BenchServicesInstaller() {
    srv_set_services(&server);
    conn_set_services(&connection);
  }
} g_bench_services;
}  // namespace

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
using Clock = std::chrono::steady_clock;

class BenchFile : public DatabaseFile {
 public:
  void before_update(CacheFrame*) override {}
  int check_page(const void*, uint32_t) override { return 0; }
};

BenchFile g_file;
OsFile g_os;
DbFileSet g_set;  // database 1: the bench file as its file 0 (a bare file)

// A file of `pages` numbered pages beside the benchmark and a cache of `budget` buffers.
// Engine-heap pages from the C heap.
class BenchHeapPages final : public PageSourceServices {
 public:
  void* take_buffer(int32_t* physical_index) override {
    *physical_index = -1;
    void* page = std::aligned_alloc(PAGE, PAGE);
    if (page == nullptr) std::abort();
    return page;
  }
  void return_buffer(void* page, int32_t) override { std::free(page); }
};

void set_up(uint32_t budget, uint32_t pages) {
  static int fd = -1;
  if (fd >= 0) ::close(fd);
  char name[] = "./rowan-bench-cache-XXXXXX";
  fd = ::mkstemp(name);
  ::unlink(name);
  std::vector<uint8_t> buf(static_cast<size_t>(pages) * PAGE, 0);
  for (uint32_t p = 0; p < pages; ++p) std::memcpy(&buf[static_cast<size_t>(p) * PAGE], &p, 4);
  if (::pwrite(fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) std::abort();
  ::fdatasync(fd);
  g_os.handle = fd;
  g_file.os_file = &g_os;
  g_file.name = "bench.db";
  g_file.page_limit.store(pages);
  g_file.changed_pages.store(0);
  g_set.database = 1;
  g_set.files[0] = &g_file;
  dbf_set_register(&g_set);
  PageCache::destroy(page_cache());
  g_page_cache = PageCache::create(SHIFT, budget);
  // The engine heaps (the page I/O requests live there) keep pages of their own: the cache
  // installed itself as their source, and it is made anew for every run.
  static BenchHeapPages heap_pages;
  page_source_set_services(&heap_pages);
  static bool heaps = [] {
    heap_init_shared(std::aligned_alloc(PAGE, PAGE), -1, PAGE);
    return true;
  }();
  (void)heaps;
}

uint32_t disk_counter(uint32_t page) {
  uint32_t v[2];
  if (::pread(g_os.handle, v, 8, static_cast<off_t>(page) * PAGE) != 8 || v[0] != page) std::abort();
  return v[1];
}

void bump(uint32_t page) {
  PageWriteGuard f = page_cache()->fix_update(1, page);
  uint32_t v;
  std::memcpy(&v, f.data() + 4, 4);
  ++v;
  std::memcpy(f.data() + 4, &v, 4);
}

void flush_all() {
  thr_current_task()->exclusive_nesting = 1;
  page_cache()->flush_database(1);
  thr_current_task()->exclusive_nesting = 0;
}

struct PinRun {
  uint64_t count;
  double ns;
};

void BM_PinUnpinCachedPage(benchmark::State& state) {
  bench::start_package(8);
  static bool ready = false;
  if (!ready) {
    bench::run_on_fiber([](void*) {}, nullptr);
    ready = true;
  }
  PinRun run{1000000, 0};
  bench::run_on_fiber(
      [](void*) {
        set_up(64, 64);
        (void)page_cache()->fix_read(1, 3);
      },
      nullptr);
  for (auto _ : state) {
    bench::run_on_fiber(
        [](void* a) {
          auto* r = static_cast<PinRun*>(a);
          auto t0 = Clock::now();
          for (uint64_t i = 0; i < r->count; ++i) {
            PageReadGuard f = page_cache()->fix_read(1, 3);
            benchmark::DoNotOptimize(f.data());
          }
          r->ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        },
        &run);
    state.SetIterationTime(run.ns / 1e9);
  }
  state.counters["ns_per_pin_unpin"] = run.ns / static_cast<double>(run.count);
}
BENCHMARK(BM_PinUnpinCachedPage)->UseManualTime()->Iterations(5);

void BM_HandlePinUnpin(benchmark::State& state) {
  bench::start_package(8);
  PinRun run{1000000, 0};
  for (auto _ : state) {
    bench::run_on_fiber(
        [](void* a) {
          auto* r = static_cast<PinRun*>(a);
          PageHandle h{};
          cache_handle_fix_page(&h, 1, 5, PIN_READ);
          cache_handle_unpin(&h);
          auto t0 = Clock::now();
          for (uint64_t i = 0; i < r->count; ++i) {
            cache_handle_pin(&h, PIN_READ);
            benchmark::DoNotOptimize(h.frame->data);
            cache_handle_unpin(&h);
          }
          r->ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
          cache_handle_release(&h);
        },
        &run);
    state.SetIterationTime(run.ns / 1e9);
  }
  state.counters["ns_per_pin_unpin"] = run.ns / static_cast<double>(run.count);
}
BENCHMARK(BM_HandlePinUnpin)->UseManualTime()->Iterations(5);

void BM_ReferenceMutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  uint64_t n = 0;
  for (auto _ : state) {
    m.lock();
    benchmark::DoNotOptimize(++n);
    m.unlock();
  }
}
BENCHMARK(BM_ReferenceMutexLockUnlock);

// 1, 2, 4 or 8 tasks pinning and unpinning cached pages at once: all the same page (as
// every B-tree lookup pins the root) or each its own page in its own bucket. Each pin checks
// the page number at the start of the buffer. The reference is the same number of threads
// taking and releasing one std::mutex (same page) or one mutex each (own pages).
constexpr uint32_t GROUP_PINS = 300000;  // per task and iteration
constexpr uint32_t GROUP_PAGES = 64;

struct GroupPinRun {
  bool same_page;
  std::atomic<uint32_t> wrong{0};
};

void group_pin_body(uint32_t index, void* argument) {
  auto* run = static_cast<GroupPinRun*>(argument);
  // Pages 0..7 fall into buckets 0..7 of the 128-bucket table of a 64-page cache.
  const uint32_t page = run->same_page ? 3 : index;
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < GROUP_PINS; ++i) {
    PageReadGuard f = page_cache()->fix_read(1, page);
    uint32_t first;
    std::memcpy(&first, f.data(), sizeof first);
    wrong += first != page;
  }
  run->wrong.fetch_add(wrong, std::memory_order_relaxed);
}

void BM_PinTasks(benchmark::State& state) {
  bench::start_package(8);
  const uint32_t tasks = static_cast<uint32_t>(state.range(0));
  GroupPinRun run{state.range(1) == 0, {0}};
  bench::run_on_fiber(
      [](void*) {
        set_up(GROUP_PAGES, GROUP_PAGES);
        for (uint32_t p = 0; p < 8; ++p) (void)page_cache()->fix_read(1, p);
      },
      nullptr);
  double seconds = 0;
  for (auto _ : state) {
    double s = bench::run_task_group(tasks, group_pin_body, &run);
    seconds += s;
    state.SetIterationTime(s);
  }
  const double pins = static_cast<double>(state.iterations()) * tasks * GROUP_PINS;
  state.counters["pins_per_s"] = pins / seconds;
  bench::report_scaling(state, run.same_page ? "pin_same" : "pin_own", tasks, pins / seconds);
  if (run.wrong.load() != 0) state.SkipWithError("a pin saw another page");
}
BENCHMARK(BM_PinTasks)
    ->ArgNames({"tasks", "own_page"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

struct alignas(64) PaddedMutex {
  std::mutex m;
};

void BM_ReferenceMutexTasks(benchmark::State& state) {
  const uint32_t threads = static_cast<uint32_t>(state.range(0));
  const bool own = state.range(1) != 0;
  static PaddedMutex mutexes[8];
  static uint64_t counts[8 * 8];
  double seconds = 0;
  for (auto _ : state) {
    std::fill(std::begin(counts), std::end(counts), 0);
    auto t0 = Clock::now();
    std::vector<std::thread> group;
    for (uint32_t t = 0; t < threads; ++t) {
      group.emplace_back([t, own] {
        PaddedMutex& pm = mutexes[own ? t : 0];
        for (uint32_t i = 0; i < GROUP_PINS; ++i) {
          std::lock_guard<std::mutex> g(pm.m);
          ++counts[(own ? t : 0) * 8];
        }
      });
    }
    for (auto& th : group) th.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    if (total != static_cast<uint64_t>(threads) * GROUP_PINS) state.SkipWithError("lost count");
  }
  const double ops = static_cast<double>(state.iterations()) * threads * GROUP_PINS;
  state.counters["locks_per_s"] = ops / seconds;
  bench::report_scaling(state, own ? "mutex_own" : "mutex_same", threads, ops / seconds);
}
BENCHMARK(BM_ReferenceMutexTasks)
    ->ArgNames({"threads", "own_mutex"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// 8 tasks, a cache of 256 pages and a working set of 1024.
constexpr uint32_t RANDOM_BUDGET = 256, RANDOM_PAGES = 1024, RANDOM_TASKS = 8, RANDOM_STEPS = 20000;

struct RandomRun {
  std::atomic<int> done{0};
  std::vector<uint32_t> expected = std::vector<uint32_t>(RANDOM_PAGES, 0);
  std::mutex m;
  double ns = 0;
};

// Victims are written through the page I/O requests, and the write-ahead writer runs on
// engine worker tasks: both are started once and kept until the process ends.
void start_page_io_and_workers() {
  static bool started = false;
  if (started) return;
  started = true;
  bench::run_on_fiber([](void*) { cache_io_start(); }, nullptr);
  for (int i = 0; i < 2; ++i) thr_start_task_thread([] { thr_work_loop(); }, 0, sizeof(TaskContext));
}

void BM_EightTasksRandomPages(benchmark::State& state) {
  bench::start_package(8);
  RandomRun run;
  uint64_t victim_writes = 0, ahead_writes = 0, misses = 0, writing_misses = 0;
  for (auto _ : state) {
    bench::run_on_fiber([](void*) { set_up(RANDOM_BUDGET, RANDOM_PAGES); }, nullptr);
    start_page_io_and_workers();
    std::fill(run.expected.begin(), run.expected.end(), 0);
    run.done.store(0);
    uint32_t misses_before = 0;
    {
      uint32_t requests = 0, hits = 0;
      ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests);
      ctr_get_server(CTR_SERVER_CACHE_HITS, &hits);
      misses_before = requests - hits;
    }
    auto t0 = Clock::now();
    std::vector<bench::FiberRun*> runs;
    for (uint32_t t = 0; t < RANDOM_TASKS; ++t) {
      auto* fr = new bench::FiberRun{nullptr, nullptr};
      fr->argument = reinterpret_cast<void*>(static_cast<uintptr_t>(t));
      static RandomRun* current;
      current = &run;
      thr_create(
          [](void* value) {
            auto* r = reinterpret_cast<bench::FiberRun*>(static_cast<char*>(value) - offsetof(bench::FiberRun, context));
            uint32_t seed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->argument)) + 1;
            std::mt19937 rng(seed);
            std::vector<uint32_t> mine(RANDOM_PAGES, 0);
            for (uint32_t i = 0; i < RANDOM_STEPS; ++i) {
              uint32_t p = rng() % RANDOM_PAGES;
              bump(p);
              ++mine[p];
            }
            {
              std::lock_guard<std::mutex> g(current->m);
              for (uint32_t p = 0; p < RANDOM_PAGES; ++p) current->expected[p] += mine[p];
            }
            r->done.store(true, std::memory_order_release);
          },
          &fr->context, 0);
      runs.push_back(fr);
    }
    for (auto* fr : runs) {
      // The benchmark thread is not a task: it sleeps rather than take a processor from them.
      while (!fr->done.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    state.SetIterationTime(ns / 1e9);
    victim_writes += page_cache()->victim_writes();
    ahead_writes += page_cache()->ahead_writes();
    writing_misses += page_cache()->writing_searches();
    uint32_t requests = 0, hits = 0;
    ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests);
    ctr_get_server(CTR_SERVER_CACHE_HITS, &hits);
    misses += (requests - hits) - misses_before;
    bench::run_on_fiber([](void*) { flush_all(); }, nullptr);
    for (uint32_t p = 0; p < RANDOM_PAGES; ++p) {
      if (disk_counter(p) != run.expected[p]) state.SkipWithError("lost update");
    }
    state.counters["updates_per_s"] = RANDOM_TASKS * RANDOM_STEPS / (ns / 1e9);
  }
  // Per run: misses, the misses that wrote a changed victim themselves, the pages they wrote
  // and the pages written ahead of need; and the shares of misses that wrote and of the
  // writes that misses made.
  const double runs = static_cast<double>(state.iterations());
  state.counters["misses"] = static_cast<double>(misses) / runs;
  state.counters["writing_misses"] = static_cast<double>(writing_misses) / runs;
  state.counters["miss_writes"] = static_cast<double>(victim_writes) / runs;
  state.counters["ahead_writes"] = static_cast<double>(ahead_writes) / runs;
  if (misses > 0) state.counters["writing_miss_share"] = static_cast<double>(writing_misses) / static_cast<double>(misses);
  if (victim_writes + ahead_writes > 0)
    state.counters["miss_write_share"] =
        static_cast<double>(victim_writes) / static_cast<double>(victim_writes + ahead_writes);
}
BENCHMARK(BM_EightTasksRandomPages)->UseManualTime()->Iterations(3);

void BM_ReferenceMutexArrayRandomUpdates(benchmark::State& state) {
  std::vector<uint32_t> pages(static_cast<size_t>(RANDOM_PAGES) * PAGE / 4, 0);
  std::mutex m;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < RANDOM_TASKS; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t + 1);
        for (uint32_t i = 0; i < RANDOM_STEPS; ++i) {
          uint32_t p = rng() % RANDOM_PAGES;
          std::lock_guard<std::mutex> g(m);
          ++pages[static_cast<size_t>(p) * PAGE / 4 + 1];
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  state.counters["updates_per_s"] = benchmark::Counter(
      static_cast<double>(RANDOM_TASKS) * RANDOM_STEPS * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceMutexArrayRandomUpdates)->Iterations(3)->UseRealTime();

// Sequential write-back: 64 MB of changed pages flushed and synced.
constexpr uint32_t FLUSH_PAGES = 16384;

void BM_FlushWriteBack(benchmark::State& state) {
  bench::start_package(8);
  double ns = 0;
  for (auto _ : state) {
    bench::run_on_fiber([](void*) { set_up(FLUSH_PAGES, FLUSH_PAGES); }, nullptr);
    // The flush writes through the page I/O requests (started with the first cache, kept
    // until the process ends).
    start_page_io_and_workers();
    bench::run_on_fiber(
        [](void*) {
          for (uint32_t p = 0; p < FLUSH_PAGES; ++p) bump(p);
        },
        nullptr);
    bench::run_on_fiber(
        [](void* a) {
          auto t0 = Clock::now();
          flush_all();
          if (!file_flush(&g_os)) std::abort();
          *static_cast<double*>(a) = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        },
        &ns);
    state.SetIterationTime(ns / 1e9);
    for (uint32_t p = 0; p < FLUSH_PAGES; p += 97) {
      if (disk_counter(p) != 1) state.SkipWithError("write-back lost a page");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FLUSH_PAGES * PAGE);
}
BENCHMARK(BM_FlushWriteBack)->UseManualTime()->Iterations(3);

void BM_ReferenceDdSequentialWrites(benchmark::State& state) {
  char name[] = "./rowan-bench-dd-XXXXXX";
  int fd = ::mkstemp(name);
  ::unlink(name);
  std::vector<uint8_t> page(PAGE, 1);
  for (auto _ : state) {
    for (uint32_t p = 0; p < FLUSH_PAGES; ++p) {
      if (::pwrite(fd, page.data(), PAGE, static_cast<off_t>(p) * PAGE) != static_cast<ssize_t>(PAGE)) std::abort();
    }
    ::fdatasync(fd);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FLUSH_PAGES * PAGE);
}
BENCHMARK(BM_ReferenceDdSequentialWrites)->Iterations(3)->UseRealTime();

}  // namespace

