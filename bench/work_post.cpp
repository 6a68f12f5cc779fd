// Post-to-run latency of a work item: from thr_post_work until the item's run starts on
// an engine worker task waiting in thr_work_loop, beside a std::condition_variable
// hand-over to a waiting thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "runtime/work.h"

namespace {

using Clock = std::chrono::steady_clock;

// Poster and worker read the same steady clock, so the difference of two stamps is a latency that
// clock adjustments can't distort.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class StampItem : public WorkItem {
 public:
  int run(TaskContext*) override {
    // The stamp doubles as the done flag: this release store pairs with the acquire load the
    // poster spins on, and a nonzero value means the item ran.
    ran_at.store(now_ns(), std::memory_order_release);
    return 1;
  }
  std::atomic<int64_t> ran_at{0};
};

// Sorts the samples in place and picks by index: with 1000 samples p50 is element 500 and p99
// element 990. The index size * 99 / 100 stays below size; an empty set returns first, as it has
// no element to read.
void report(benchmark::State& state, std::vector<int64_t>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
  state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
}

// Items are posted one at a time; idle_us is the pause between them (0: the worker is
// still polling; larger pauses let it fall asleep).
void BM_WorkPostToRun(benchmark::State& state) {
  bench::start_package(4);
  // The benchmark library may call this function several times; the static flag keeps later calls
  // from adding four more worker loops.
  static bool loops_started = false;
  if (!loops_started) {
    loops_started = true;
    for (int i = 0; i < 4; ++i) thr_start_task_thread([] { thr_work_loop(); }, 0, sizeof(TaskContext));
  }
  const auto idle = std::chrono::microseconds(state.range(0));
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  StampItem item;
  for (auto _ : state) {
    if (idle.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(idle);
      state.ResumeTiming();
    }
    // Cleared before the post, or the spin below would accept the previous iteration's stamp.
    item.ran_at.store(0, std::memory_order_relaxed);
    const int64_t posted = now_ns();
    thr_post_work(&item);
    int64_t ran;
    while ((ran = item.ran_at.load(std::memory_order_acquire)) == 0) {
    }
    samples.push_back(ran - posted);
  }
  if (static_cast<int64_t>(samples.size()) != state.iterations()) state.SkipWithError("lost a run");
  report(state, samples);
}
BENCHMARK(BM_WorkPostToRun)->Arg(0)->Arg(1000)->UseRealTime();

void BM_CondVarHandOffReference(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<int64_t> queue;
  std::atomic<int64_t> ran_at{0};
  std::atomic<int64_t> posted_at{0};
  bool stop = false;
  std::thread consumer([&] {
    std::unique_lock<std::mutex> guard(mutex);
    for (;;) {
      cv.wait(guard, [&] { return stop || !queue.empty(); });
      if (stop) return;
      queue.pop_front();
      ran_at.store(now_ns(), std::memory_order_release);
    }
  });
  const auto idle = std::chrono::microseconds(state.range(0));
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    if (idle.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(idle);
      state.ResumeTiming();
    }
    ran_at.store(0, std::memory_order_relaxed);
    const int64_t posted = now_ns();
    {
      std::lock_guard<std::mutex> guard(mutex);
      queue.push_back(posted);
    }
    cv.notify_one();
    int64_t ran;
    while ((ran = ran_at.load(std::memory_order_acquire)) == 0) {
    }
    samples.push_back(ran - posted);
  }
  {
    // Set under the mutex, so the consumer can't test its predicate, miss the flag and then sleep
    // through the notify; join would then never return.
    std::lock_guard<std::mutex> guard(mutex);
    stop = true;
  }
  cv.notify_one();
  consumer.join();
  report(state, samples);
}
BENCHMARK(BM_CondVarHandOffReference)->Arg(0)->Arg(1000)->UseRealTime();

}  // namespace
