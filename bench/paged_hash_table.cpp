// Inserts and lookups of 1,000,000 entries (8-byte payloads, random 32-bit hashes) in a paged
// hash table held in the cache (4 KB pages, every bucket page cached) beside
// std::unordered_map in the same run. Both sides check every value they find. The times are
// the measuring thread's CPU time (the machine is shared; wall time would count others' work):
// the table's task runs in thread mode (ROWAN_TEST_THREADS), so it never moves to another
// thread mid-measure;
// file growth is written by the page I/O threads and is not counted. Wall times are
// reported beside them (wall_ms). BM_LookupInterleaved runs the two lookups in alternating
// blocks of one run and reports both per-lookup times and their ratio: on a shared machine the
// separate entries' ratio swings with whatever else runs between them. Every entry also
// reports the user-mode instructions per operation of the measuring thread (insert_instr,
// lookup_instr; 0 where the system refuses the counter), which load on other processors does
// not change.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/cache/store_db_fixture.h"
#include "../tests/runtime/engine_heap_harness.h"
#include "access/paged_hash_table.h"

namespace {

constexpr uint32_t ENTRIES = 1000000;

int search_hash_then_key(const PagedHashTable* t, const uint8_t* page, uint32_t hash, const void* key,
                         uint32_t* position) {
  uint32_t k;
  std::memcpy(&k, key, 4);
  uint32_t lo = 0, hi = page_count(page);
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    const uint8_t* e = pht_entry(t, page, mid);
    uint32_t h = pht_entry_hash(e);
    if (h < hash || (h == hash && le32_get(e + 4) < k)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *position = lo;
  return lo < page_count(page) && pht_entry_hash(pht_entry(t, page, lo)) == hash &&
                 le32_get(pht_entry(t, page, lo) + 4) == k
             ? 1
             : 0;
}

// Distinct random hashes; the value of entry i is i.
const std::vector<uint32_t>& hashes() {
  static std::vector<uint32_t> v = [] {
    std::mt19937 rng(5);
    std::unordered_map<uint32_t, bool> seen;
    std::vector<uint32_t> out;
    out.reserve(ENTRIES);
    while (out.size() < ENTRIES) {
      uint32_t h = rng();
      if (seen.emplace(h, true).second) out.push_back(h);
    }
    return out;
  }();
  return v;
}

const std::vector<uint32_t>& probes() {
  static std::vector<uint32_t> v = [] {
    std::mt19937 rng(9);
    std::vector<uint32_t> out(ENTRIES);
    for (auto& x : out) x = rng() % ENTRIES;
    return out;
  }();
  return v;
}

// The database of the access tests' fixture, used outside a test.
class Db : public store_test::StoreDbTest {
 public:
  void TestBody() override {}
  void up() {
    SetUp();
    start_cache(16384);  // 64 MB: every bucket and directory page stays
  }
  void down() {
    stop_cache();
    TearDown();
  }
  using store_test::StoreDbTest::clean_close;
  using store_test::StoreDbTest::open_db;
};

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User-mode instructions retired by the calling thread since it was made (0 throughout when
// the counter cannot be opened).
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr a{};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof a;
    a.config = PERF_COUNT_HW_INSTRUCTIONS;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;
  uint64_t read_count() const {
    uint64_t v = 0;
    if (fd_ < 0 || read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return 0;
    return v;
  }

 private:
  int fd_ = -1;
};

struct Times {
  double insert = 0, lookup = 0;
  double insert_wall = 0, lookup_wall = 0;
  uint64_t insert_instr = 0, lookup_instr = 0;
  uint64_t bad = 0;
};

Times run_paged() {
  Times t;
  Db db;
  db.up();
  cache_test::in_task([&] {
    if (db.open_db(0, true) != 0) {
      ++t.bad;
      return;
    }
    PagedHashTable* table = pht_create(store_test::DB, 0, 8, nullptr, search_hash_then_key, nullptr, nullptr);
    const auto& hs = hashes();
    const InstructionCounter instr;
    const uint64_t i0 = instr.read_count();
    const double t0 = thread_seconds(), w0 = wall_seconds();
    for (uint32_t i = 0; i < ENTRIES; ++i) {
      uint8_t payload[8];
      le32_put(payload, 0);
      le32_put(payload + 4, i);
      PhtCursor c;
      c.table = table;
      if (pht_insert(&c, hs[i], payload) != ERR_SUCCESS) ++t.bad;
      pht_close(&c);
    }
    const double t1 = thread_seconds(), w1 = wall_seconds();
    const uint64_t i1 = instr.read_count();
    for (uint32_t i : probes()) {
      PhtCursor c;
      if (pht_lookup(table, hs[i], &c) != 1 || le32_get(c.payload + 4) != i) ++t.bad;
      pht_close(&c);
    }
    const double t2 = thread_seconds(), w2 = wall_seconds();
    const uint64_t i2 = instr.read_count();
    t.insert_instr = i1 - i0;
    t.lookup_instr = i2 - i1;
    t.insert = t1 - t0;
    t.insert_wall = w1 - w0;
    t.lookup = t2 - t1;
    t.lookup_wall = w2 - w1;
    if (pht_count(table) != ENTRIES) ++t.bad;
    pht_destroy(table, true);
    db.clean_close();
  });
  db.down();
  return t;
}

Times run_map() {
  Times t;
  const auto& hs = hashes();
  std::unordered_map<uint32_t, uint64_t> map;
  const InstructionCounter instr;
  const uint64_t i0 = instr.read_count();
  const double t0 = thread_seconds(), w0 = wall_seconds();
  for (uint32_t i = 0; i < ENTRIES; ++i) map.emplace(hs[i], i);
  const double t1 = thread_seconds(), w1 = wall_seconds();
  const uint64_t i1 = instr.read_count();
  for (uint32_t i : probes()) {
    auto it = map.find(hs[i]);
    if (it == map.end() || it->second != i) ++t.bad;
  }
  const double t2 = thread_seconds(), w2 = wall_seconds();
  const uint64_t i2 = instr.read_count();
  t.insert_instr = i1 - i0;
  t.lookup_instr = i2 - i1;
  t.insert = t1 - t0;
  t.insert_wall = w1 - w0;
  t.lookup = t2 - t1;
  t.lookup_wall = w2 - w1;
  return t;
}

// Lookups of both structures over the same probes in alternating blocks of one run (the
// block order flips each time), so that load from other processes on the shared machine
// falls on both alike: the ratio of the two sums is the figure to compare with the goal.
struct Interleaved {
  double paged = 0, map = 0;
  uint64_t bad = 0;
};

Interleaved run_interleaved() {
  constexpr uint32_t BLOCK = 20000;
  Interleaved r;
  const auto& hs = hashes();
  const auto& ps = probes();
  std::unordered_map<uint32_t, uint64_t> map;
  for (uint32_t i = 0; i < ENTRIES; ++i) map.emplace(hs[i], i);
  Db db;
  db.up();
  cache_test::in_task([&] {
    if (db.open_db(0, true) != 0) {
      ++r.bad;
      return;
    }
    PagedHashTable* table = pht_create(store_test::DB, 0, 8, nullptr, search_hash_then_key, nullptr, nullptr);
    for (uint32_t i = 0; i < ENTRIES; ++i) {
      uint8_t payload[8];
      le32_put(payload, 0);
      le32_put(payload + 4, i);
      PhtCursor c;
      c.table = table;
      if (pht_insert(&c, hs[i], payload) != ERR_SUCCESS) ++r.bad;
      pht_close(&c);
    }
    auto paged_block = [&](uint32_t from) {
      const double t0 = thread_seconds();
      for (uint32_t k = from; k < from + BLOCK; ++k) {
        const uint32_t i = ps[k];
        PhtCursor c;
        if (pht_lookup(table, hs[i], &c) != 1 || le32_get(c.payload + 4) != i) ++r.bad;
        pht_close(&c);
      }
      r.paged += thread_seconds() - t0;
    };
    auto map_block = [&](uint32_t from) {
      const double t0 = thread_seconds();
      for (uint32_t k = from; k < from + BLOCK; ++k) {
        const uint32_t i = ps[k];
        auto it = map.find(hs[i]);
        if (it == map.end() || it->second != i) ++r.bad;
      }
      r.map += thread_seconds() - t0;
    };
    for (uint32_t from = 0, n = 0; from + BLOCK <= ENTRIES; from += BLOCK, ++n) {
      if (n % 2 == 0) {
        paged_block(from);
        map_block(from);
      } else {
        map_block(from);
        paged_block(from);
      }
    }
    pht_destroy(table, true);
    db.clean_close();
  });
  db.down();
  return r;
}

void BM_LookupInterleaved(benchmark::State& state) {
  hashes();
  probes();
  uint64_t bad = 0;
  double paged = 0, map = 0;
  for (auto _ : state) {
    Interleaved r = run_interleaved();
    bad += r.bad;
    paged += r.paged;
    map += r.map;
    state.SetIterationTime(r.paged);
  }
  state.counters["paged_ns"] = paged * 1e9 / (double(state.iterations()) * ENTRIES);
  state.counters["map_ns"] = map * 1e9 / (double(state.iterations()) * ENTRIES);
  state.counters["ratio"] = map > 0 ? paged / map : 0;
  if (bad != 0) state.SkipWithError("wrong entry");
  state.SetItemsProcessed(int64_t(state.iterations()) * ENTRIES);
}

void report(benchmark::State& state, Times (*run)(), bool lookup) {
  hashes();
  probes();
  uint64_t bad = 0, instructions = 0;
  double wall = 0;
  for (auto _ : state) {
    Times t = run();
    bad += t.bad;
    state.SetIterationTime(lookup ? t.lookup : t.insert);
    wall += lookup ? t.lookup_wall : t.insert_wall;
    instructions += lookup ? t.lookup_instr : t.insert_instr;
  }
  state.counters["wall_ms"] = wall * 1e3 / double(state.iterations());
  state.counters[lookup ? "lookup_instr" : "insert_instr"] =
      double(instructions) / (double(state.iterations()) * ENTRIES);
  if (bad != 0) state.SkipWithError("wrong entry");
  state.SetItemsProcessed(int64_t(state.iterations()) * ENTRIES);
}

void BM_PagedHashInsert(benchmark::State& state) { report(state, run_paged, false); }
void BM_PagedHashLookup(benchmark::State& state) { report(state, run_paged, true); }
void BM_UnorderedMapInsert(benchmark::State& state) { report(state, run_map, false); }
void BM_UnorderedMapLookup(benchmark::State& state) { report(state, run_map, true); }

}  // namespace

BENCHMARK(BM_PagedHashInsert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_UnorderedMapInsert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PagedHashLookup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_UnorderedMapLookup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LookupInterleaved)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The table objects come from the real engine heaps: they are set up before the first task.
int main(int argc, char** argv) {
  test_heaps_init(4096);
  setenv("ROWAN_TEST_THREADS", "1", 0);  // thread mode: see the top of the file
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
