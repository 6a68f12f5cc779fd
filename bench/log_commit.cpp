// Commit rate of the transaction log: 1, 8 and 64 tasks committing one-record transactions
// (about the size of a one-row insert), beside the raw data-sync rate of the same file in the
// same run (write 64 bytes, fdatasync), the physical limit of one sync per commit. Group
// flush lets concurrent committers share syncs. Every run reads its log back and checks that
// every acknowledged commit is there.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/file_io.h"
#include "txn/log_test_support.h"

namespace {

std::string bench_dir() {
  // The build tree's disk: a memory file system would make syncs free.
  std::string dir = "log_commit_bench_files";
  std::string cmd = "rm -rf " + dir + " && mkdir -p " + dir;
  if (std::system(cmd.c_str()) != 0) std::abort();
  return dir;
}

void BM_RawSync(benchmark::State& state) {
  const std::string path = bench_dir() + "/raw.log";
  const int fd = plat_file_create_new(path.c_str(), 0600);
  if (fd < 0) std::abort();
  uint8_t page[4096] = {};
  // Preallocated like the log, so the syncs do not grow the file.
  for (int i = 0; i < 64; ++i) plat_file_write_at(fd, page, sizeof page, static_cast<uint64_t>(i) * 4096);
  plat_file_sync_data(fd);
  // 64 bytes appended, or the 4 KB page rewritten in place as the log does at every flush.
  const size_t bytes = static_cast<size_t>(state.range(0));
  uint64_t offset = 0;
  for (auto _ : state) {
    const uint64_t at = bytes == 4096 ? 4096 : 4096 + (offset % 200000);
    if (plat_file_write_at(fd, page, bytes, at) != static_cast<int64_t>(bytes) || plat_file_sync_data(fd) != 0) {
      state.SkipWithError("write or sync failed");
      break;
    }
    offset += bytes;
  }
  state.counters["syncs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  plat_file_close(fd);
}
BENCHMARK(BM_RawSync)->Arg(64)->Arg(4096)->MinTime(2.0)->UseRealTime();

void BM_Commit(benchmark::State& state) {
  const int committers = static_cast<int>(state.range(0));
  // Committers as fibers (the engine's default) or each on its own thread (thread mode).
  const TaskMode mode = state.range(1) != 0 ? TaskMode::Thread : TaskMode::Fiber;
  const int each = std::max(20, 1280 / committers);
  double seconds = 0;
  uint64_t commits = 0, syncs = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string path = bench_dir() + "/c" + std::to_string(round++) + ".log";
    run_in_package(mode, [&] {
      LogWriter* w = nullptr;
      {
        TaskGroup g(1);
        g.spawn([&] {
          w = new LogWriter(1, 12);
          if (w->log_open(path.c_str(), nullptr, true, 41, 0) != 0) std::abort();
          w->log_preallocate(512);
        });
        g.wait();
      }
      const uint64_t syncs_before = w->sync_count();
      const auto start = std::chrono::steady_clock::now();
      TaskGroup g(committers);
      for (int t = 0; t < committers; ++t) {
        g.spawn([&, t] {
          for (int i = 0; i < each; ++i) logtest::commit_record(w, static_cast<uint32_t>(t * each + i + 1), 50);
        });
      }
      g.wait();
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(elapsed);
      seconds += elapsed;
      commits += static_cast<uint64_t>(committers * each);
      syncs += w->sync_count() - syncs_before;
      TaskGroup c(1);
      c.spawn([&] {
        w->log_close();
        delete w;
      });
      c.wait();
    });
    // The answer: every acknowledged commit is in the log, and nothing else.
    bool clean = false;
    std::vector<uint32_t> ids = logtest::read_test_records(path, &clean);
    std::sort(ids.begin(), ids.end());
    if (!clean || ids.size() != static_cast<size_t>(committers * each) || ids.front() != 1 ||
        ids.back() != static_cast<uint32_t>(committers * each)) {
      state.SkipWithError("the log does not hold every acknowledged commit");
      break;
    }
  }
  state.counters["commits_per_s"] = static_cast<double>(commits) / seconds;
  state.counters["syncs_per_commit"] = static_cast<double>(syncs) / static_cast<double>(commits);
}
BENCHMARK(BM_Commit)
    ->ArgNames({"committers", "threads"})
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime();

}  // namespace
