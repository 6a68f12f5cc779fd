// QueueLock beside std::mutex: an uncontended take and release, and the contended
// hand-over of 8 tasks on 8 workers beside 8 threads on one std::mutex.
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "runtime/work.h"

namespace {

constexpr uint32_t WORKERS = 8;
// Also the thread count of the std::mutex run, so both contended benchmarks have 8 contenders.
constexpr int TASKS = 8;
constexpr int64_t INCREMENTS = 20000;  // per task and iteration

void BM_QueueLockUncontended(benchmark::State& state) {
  bench::start_package(WORKERS);
  // The lambda below captures nothing: it reaches the lock and counter as statics, and the state
  // through Arg.
  static QueueLock lock;
  static uint64_t counter = 0;
  struct Arg {
    benchmark::State* state;
  } arg{&state};
  bench::run_on_fiber(
      [](void* a) {
        benchmark::State& st = *static_cast<Arg*>(a)->state;
        for (auto _ : st) {
          lock_acquire(&lock);
          ++counter;
          benchmark::ClobberMemory();
          lock_release(&lock);
        }
      },
      &arg);
  if (counter != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong count");
  // The library may call this function again with another iteration count. Without the reset, runs
  // of 1 and then 100 would leave 101 to compare with 100.
  counter = 0;
}
BENCHMARK(BM_QueueLockUncontended)->UseRealTime();

// The same on an operating-system task (the adopted benchmark thread), with the holder
// looked up on every take and release, and with it kept by the caller.
void BM_QueueLockUncontendedOsTask(benchmark::State& state) {
  bench::on_os_task(WORKERS, [&state] {
    static QueueLock lock;
    uint64_t counter = 0;
    for (auto _ : state) {
      lock_acquire(&lock);
      ++counter;
      benchmark::ClobberMemory();
      lock_release(&lock);
    }
    if (counter != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong count");
  });
}
BENCHMARK(BM_QueueLockUncontendedOsTask)->UseRealTime();

void BM_QueueLockUncontendedKnownHolder(benchmark::State& state) {
  bench::on_os_task(WORKERS, [&state] {
    static QueueLock lock;
    uint64_t counter = 0;
    // Looked up inside the task body, since it must name the task that takes the lock; the same
    // node goes to acquire and release.
    Waiter* self = thr_current();
    for (auto _ : state) {
      lock_acquire_node(&lock, self);
      ++counter;
      benchmark::ClobberMemory();
      lock_release_node(&lock, self);
    }
    if (counter != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong count");
  });
}
BENCHMARK(BM_QueueLockUncontendedKnownHolder)->UseRealTime();

void BM_StdMutexUncontended(benchmark::State& state) {
  static std::mutex mutex;
  uint64_t counter = 0;
  for (auto _ : state) {
    mutex.lock();
    ++counter;
    benchmark::ClobberMemory();
    mutex.unlock();
  }
  if (counter != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong count");
}
BENCHMARK(BM_StdMutexUncontended)->UseRealTime();

// Each iteration: 8 work items on 8 engine worker tasks, each doing INCREMENTS locked
// increments of one counter.
class IncrementItem : public WorkItem {
 public:
  int run(TaskContext*) override {
    for (int64_t i = 0; i < INCREMENTS; ++i) {
      lock_acquire(lock);
      ++*counter;
      lock_release(lock);
    }
    // Counted once per item, after its last unlock. The release pairs with the acquire load in the
    // polling loop, so whoever reads TASKS also sees the increments.
    done->fetch_add(1, std::memory_order_release);
    return 1;
  }
  // Borrowed pointers into the benchmark's frame, set before the item is posted.
  QueueLock* lock = nullptr;
  uint64_t* counter = nullptr;
  std::atomic<int>* done = nullptr;
};

void BM_QueueLockHandover8Tasks(benchmark::State& state) {
  bench::start_package(WORKERS);
  static bool loops_started = false;
  // Later calls reuse the loops already started; starting them again would add 8 more.
  if (!loops_started) {
    loops_started = true;
    for (int i = 0; i < TASKS; ++i) {
      thr_start_task_thread([] { thr_work_loop(); }, 0, sizeof(TaskContext));
    }
  }
  QueueLock lock;
  uint64_t counter = 0;
  std::atomic<int> done{0};
  // Sized once and never grown, because the addresses of the items are posted.
  std::vector<IncrementItem> items(TASKS);
  for (auto& item : items) {
    item.lock = &lock;
    item.counter = &counter;
    item.done = &done;
  }
  for (auto _ : state) {
    // Must come before the posts: a reset after them could wipe out an early finisher and leave
    // the wait below spinning forever.
    done.store(0);
    for (auto& item : items) thr_post_work(&item);
    while (done.load(std::memory_order_acquire) != TASKS) {
    }
  }
  // The counter runs on across iterations: 3 of them give 3 * 8 * 20000 = 480000.
  if (counter != static_cast<uint64_t>(state.iterations()) * TASKS * INCREMENTS) state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * TASKS * INCREMENTS);
}
BENCHMARK(BM_QueueLockHandover8Tasks)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StdMutexContended8Threads(benchmark::State& state) {
  // Static because the library runs this function in 8 threads at once; a local mutex would have
  // no contention.
  static std::mutex mutex;
  static uint64_t counter = 0;
  // One thread resets, before the loop, whose start is a barrier for all threads.
  if (state.thread_index() == 0) counter = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < INCREMENTS; ++i) {
      mutex.lock();
      ++counter;
      mutex.unlock();
    }
  }
  // Each thread reports its own 20000 per iteration and the library sums them, giving 160000, as
  // in the task benchmark.
  state.SetItemsProcessed(state.iterations() * INCREMENTS);
}
BENCHMARK(BM_StdMutexContended8Threads)->Threads(TASKS)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
