// SharedMutexWord beside std::shared_mutex: an uncontended shared take and release, and
// an uncontended exclusive take and release, on an operating-system task of the package.
#include <shared_mutex>

#include "bench_support.h"
#include "runtime/shared_mutex.h"

namespace {

// Passed to on_os_task by both SharedMutexWord cases; the std::shared_mutex cases run directly on
// the thread that calls them.
constexpr uint32_t WORKERS = 4;

void BM_SharedMutexWordShared(benchmark::State& state) {
  bench::on_os_task(WORKERS, [&state] {
    // Static, so the library's repeated calls with different iteration counts share one word, and
    // a hold left behind by one call would still be there for the next.
    static SharedMutexWord mutex;
    uint64_t counter = 0;
    for (auto _ : state) {
      mtx_lock_shared(&mutex);
      ++counter;
      // A compiler barrier between take and release, so accesses to the word are not merged across
      // it.
      benchmark::ClobberMemory();
      mtx_unlock(&mutex);
    }
    // Tested after the timed loop, so it costs no measured time: 1,000 iterations must leave
    // counter at 1,000 and the word free.
    if (counter != static_cast<uint64_t>(state.iterations()) || !mutex.is_free()) state.SkipWithError("wrong count");
  });
}
BENCHMARK(BM_SharedMutexWordShared);

void BM_StdSharedMutexShared(benchmark::State& state) {
  static std::shared_mutex mutex;
  uint64_t counter = 0;
  for (auto _ : state) {
    mutex.lock_shared();
    ++counter;
    benchmark::ClobberMemory();
    mutex.unlock_shared();
  }
  if (counter != static_cast<uint64_t>(state.iterations()) || !mutex.try_lock()) state.SkipWithError("wrong count");
  mutex.unlock();
}
BENCHMARK(BM_StdSharedMutexShared);

void BM_SharedMutexWordExclusive(benchmark::State& state) {
  bench::on_os_task(WORKERS, [&state] {
    static SharedMutexWord mutex;
    uint64_t counter = 0;
    for (auto _ : state) {
      // Released by the same mtx_unlock as the shared take; the caller passes no mode.
      mtx_lock(&mutex);
      ++counter;
      benchmark::ClobberMemory();
      mtx_unlock(&mutex);
    }
    if (counter != static_cast<uint64_t>(state.iterations()) || !mutex.is_free()) state.SkipWithError("wrong count");
  });
}
BENCHMARK(BM_SharedMutexWordExclusive);

void BM_StdSharedMutexExclusive(benchmark::State& state) {
  static std::shared_mutex mutex;
  uint64_t counter = 0;
  for (auto _ : state) {
    // Each pass must unlock before the next, as relocking by the owning thread is undefined.
    mutex.lock();
    ++counter;
    benchmark::ClobberMemory();
    mutex.unlock();
  }
  if (counter != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong count");
}
BENCHMARK(BM_StdSharedMutexExclusive);

}  // namespace
