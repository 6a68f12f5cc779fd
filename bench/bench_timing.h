// Timing of the benchmarks that print their own tables: wall time and the process's
// processor time (every thread's, the cache's I/O threads included) of a timed stretch, and
// medians over runs. On a loaded machine the processor time is the steadier figure.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

struct Times {
  double wall_ms = 0;
  double cpu_ms = 0;
};

inline double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

class Stopwatch {
 public:
  void start() {
    wall_ = std::chrono::steady_clock::now();
    cpu_ = cpu_now_ms();
  }
  void stop(Times* t) const {
    t->cpu_ms = cpu_now_ms() - cpu_;
    t->wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count();
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_ = 0;
};

// The medians of `runs` runs (wall and processor time taken apart); `run` times itself into
// the Times it is given.
template <class F>
Times median_times(int runs, F run) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    Times t;
    run(&t);
    wall.push_back(t.wall_ms);
    cpu.push_back(t.cpu_ms);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return Times{wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// The same with the whole call timed.
template <class F>
Times median_ms(int runs, F run) {
  return median_times(runs, [&](Times* t) {
    Stopwatch w;
    w.start();
    run();
    w.stop(t);
  });
}

}  // namespace bench
