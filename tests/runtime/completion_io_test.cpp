// Completion-port file I/O in both task modes: transfers at offsets above 4 GiB in a sparse
// temporary file, short transfers, errors through the platform fault seam, asynchronous
// requests, and many fibers waiting on transfers at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cache/os_file.h"
#include "platform/file_faults.h"
#include "runtime/completion_io.h"
#include "runtime/work.h"
#include "task_harness.h"

namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;

uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// A sparse temporary file opened for reading and writing, removed at the end.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr ? dir : "/tmp") + "/rowan-io-XXXXXX";
    fd_ = ::mkstemp(path_.data());
    EXPECT_GE(fd_, 0);
    file_.handle = -1;
    io_attach_file(&file_, fd_);
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  OsFile* file() { return &file_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::vector<uint8_t> raw(uint64_t offset, size_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(::pread(fd_, v.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    return v;
  }

 private:
  std::string path_;
  int fd_ = -1;
  OsFile file_{};
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return v;
}


class CompletionIo : public testing::TestWithParam<TaskMode> {
 protected:
  void TearDown() override { test_file_faults_reset(); }
};

TEST_P(CompletionIo, TransfersAboveFourGibAndShortReadsAtTheEnd) {
  TempFile f;
  run_in_one_task(GetParam(), [&] {
    // Written out of order, so that the end of the file is set by the highest write.
    struct Case {
      uint64_t offset;
      uint32_t length;
    } writes[] = {{5 * GIB + 123, 4096}, {4 * GIB - 10, 20}, {17, 300}, {6 * GIB, 100}};
    uint32_t seed = 1;
    for (const Case& c : writes) {
      std::vector<uint8_t> data = pattern(c.length, seed++);
      EXPECT_EQ(io_write_at(f.file(), data.data(), c.length, low(c.offset), high(c.offset)), 0) << c.offset;
    }
    seed = 1;
    for (const Case& c : writes) {
      std::vector<uint8_t> want = pattern(c.length, seed++);
      std::vector<uint8_t> got(c.length);
      EXPECT_EQ(io_read_at(f.file(), got.data(), c.length, low(c.offset), high(c.offset)), 0) << c.offset;
      EXPECT_EQ(got, want) << c.offset;
      // The bytes are where the operating system says (independent reader).
      EXPECT_EQ(f.raw(c.offset, c.length), want) << c.offset;
    }
    // The file ends 6 GiB + 100: reads that cross or start past the end are short.
    struct Short {
      uint64_t offset;
      uint32_t length;
      int32_t result;
    } shorts[] = {
        {6 * GIB + 100 - 100, 4096, -3996},  // only 100 bytes remain
        {6 * GIB + 99, 2, -1},
        {6 * GIB + 100, 4096, -4096},  // at the end
        {7 * GIB, 512, -512},          // beyond it
        {6 * GIB, 100, 0},
    };
    for (const Short& s : shorts) {
      std::vector<uint8_t> got(s.length);
      EXPECT_EQ(io_read_at(f.file(), got.data(), s.length, low(s.offset), high(s.offset)), s.result) << s.offset;
    }
    // A hole reads as zeros.
    std::vector<uint8_t> hole(64, 0xEE);
    EXPECT_EQ(io_read_at(f.file(), hole.data(), 64, low(5 * GIB), high(5 * GIB)), 0);
    EXPECT_EQ(hole, std::vector<uint8_t>(64, 0));
  });
}

TEST_P(CompletionIo, OperatingSystemErrorsComeBackAsPositiveCodes) {
  TempFile f;
  int ro = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  OsFile read_only{};
  io_attach_file(&read_only, ro);
  OsFile closed{};
  io_attach_file(&closed, -1);
  EXPECT_EQ(closed.handle, -1);
  run_in_one_task(GetParam(), [&] {
    uint8_t buf[512] = {1, 2, 3};
    EXPECT_EQ(io_write_at(&read_only, buf, sizeof buf, 0, 0), EBADF);
    EXPECT_EQ(io_read_at(&closed, buf, sizeof buf, 0, 0), EBADF);

    // Injected failures through the platform seam: the write writes nothing.
    EXPECT_EQ(io_write_at(f.file(), buf, sizeof buf, 0, 1), 0);
    std::vector<uint8_t> before = f.raw(uint64_t{1} << 32, sizeof buf);
    uint8_t other[512];
    std::memset(other, 0x5A, sizeof other);
    test_file_fail_op(FileFaultOp::WRITE, EIO, 0, f.fd());
    EXPECT_EQ(io_write_at(f.file(), other, sizeof other, 0, 1), EIO);
    EXPECT_EQ(test_file_faults_fired(), 1u);
    EXPECT_EQ(f.raw(uint64_t{1} << 32, sizeof buf), before);
    test_file_fail_op(FileFaultOp::WRITE, ENOSPC, 1, f.fd());  // the second write fails
    EXPECT_EQ(io_write_at(f.file(), other, sizeof other, 512, 1), 0);
    EXPECT_EQ(io_write_at(f.file(), other, sizeof other, 1024, 1), ENOSPC);
  });
  ::close(ro);
}

TEST_P(CompletionIo, SetFileSizeSyncsAndAFailedSyncIsReportedAndSticky) {
  TempFile f;
  run_in_one_task(GetParam(), [&] {
    EXPECT_NE(io_set_file_size(f.file(), 100, 1), 0);  // 4 GiB + 100
    uint8_t b[200];
    EXPECT_EQ(io_read_at(f.file(), b, 200, 0, 1), -100);
    EXPECT_FALSE(f.file()->sync_failed.load());
    test_file_fail_op(FileFaultOp::SYNC, EIO, 0, f.fd());
    EXPECT_EQ(io_set_file_size(f.file(), 4096, 0), 0);
    EXPECT_TRUE(f.file()->sync_failed.load());
  });
}

// Records the outcome of an asynchronous request. Completions may run on a port worker's
// own context, where nothing may block: the test polls the counters.
class RecordingRequest : public IoRequest {
 public:
  void complete() override {
    // A waiter on `completions` may let the request go at once: nothing of it is read
    // after that count moved.
    std::atomic<int>* const also = done;
    error = io_error();
    bytes = io_bytes();
    completions.fetch_add(1);
    if (also != nullptr) also->fetch_add(1);
  }
  int32_t error = -99;
  int64_t bytes = -99;
  std::atomic<int> completions{0};
  std::atomic<int>* done = nullptr;
};

void wait_for(std::atomic<int>& counter, int value) {
  yield_until([&] { return counter.load() >= value; });
}

class StopItem : public WorkItem {
 public:
  int run(TaskContext*) override { return 0; }
};

TEST_P(CompletionIo, AsynchronousRequestsCompleteWithErrorAndByteCount) {
  TempFile f;
  run_in_package(GetParam(), [&] {
    // Engine worker tasks run the requests in thread mode.
    constexpr int WORKERS = 2;
    TaskGroup workers(WORKERS);
    for (int i = 0; i < WORKERS; ++i) workers.spawn([] { thr_work_loop(); });
    TaskGroup group(1);
    group.spawn([&] {
      std::vector<uint8_t> data = pattern(8192, 9);
      uint64_t at = 4 * GIB + 4096;
      {
        RecordingRequest w;
        ASSERT_EQ(io_submit_write(f.file(), data.data(), 8192, low(at), high(at), &w), 0);
        wait_for(w.completions, 1);
        EXPECT_EQ(w.error, 0);
        EXPECT_EQ(w.bytes, 8192);
        EXPECT_EQ(w.completions.load(), 1);
      }
      {
        // A read crossing the end: success with the bytes that were there.
        RecordingRequest r;
        std::vector<uint8_t> got(10000);
        ASSERT_EQ(io_submit_read(f.file(), got.data(), 10000, low(at), high(at), &r), 0);
        wait_for(r.completions, 1);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.bytes, 8192);
        got.resize(8192);
        EXPECT_EQ(got, data);
      }
      {
        // A failing write reaches its completion with the error code and -1 bytes.
        test_file_fail_op(FileFaultOp::WRITE, EIO, 0, f.fd());
        RecordingRequest w;
        ASSERT_EQ(io_submit_write(f.file(), data.data(), 512, 0, 0, &w), 0);
        wait_for(w.completions, 1);
        EXPECT_EQ(w.error, EIO);
        EXPECT_EQ(w.bytes, -1);
      }
      OsFile closed{};
      io_attach_file(&closed, -1);
      RecordingRequest never;
      EXPECT_EQ(io_submit_read(&closed, data.data(), 512, 0, 0, &never), EBADF);
      EXPECT_EQ(never.completions.load(), 0);
    });
    group.wait();
    std::vector<StopItem> stops(WORKERS);
    for (auto& s : stops) thr_post_work(&s);
    workers.wait();
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, CompletionIo, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

// Records the thread its completion ran on.
class ThreadRecordingRequest : public RecordingRequest {
 public:
  void complete() override {
    completed_on = std::this_thread::get_id();
    RecordingRequest::complete();
  }
  std::thread::id completed_on;
};

void note_reading_thread(int, uint64_t, uint64_t, void* context) {
  *static_cast<std::thread::id*>(context) = std::this_thread::get_id();
}

// A request whose completion only hands the outcome on completes on the pool thread that
// read for it (no worker is woken through the port for it); any other still completes on a
// port worker, never on the pool thread.
TEST(CompletionIoPool, ACompletionMarkedForThePoolRunsOnTheReadingThreadOthersOnAWorker) {
  TempFile f;
  std::vector<uint8_t> data = pattern(4096, 3);
  ASSERT_EQ(::pwrite(f.fd(), data.data(), data.size(), 0), 4096);
  run_in_package(TaskMode::Fiber, [&] {
    TaskGroup group(1);
    group.spawn([&] {
      for (const bool on_pool : {true, false}) {
        std::thread::id reader;
        test_file_hold_reads(note_reading_thread, &reader, f.fd());
        ThreadRecordingRequest r;
        r.complete_on_pool = on_pool;
        std::vector<uint8_t> got(4096);
        ASSERT_EQ(io_submit_read(f.file(), got.data(), 4096, 0, 0, &r), 0);
        wait_for(r.completions, 1);
        test_file_hold_reads(nullptr, nullptr, f.fd());
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.bytes, 4096);
        EXPECT_EQ(got, data);
        EXPECT_EQ(r.completions.load(), 1);
        ASSERT_NE(reader, std::thread::id());
        if (on_pool) {
          EXPECT_EQ(r.completed_on, reader);
        } else {
          EXPECT_NE(r.completed_on, reader);
        }
      }
    });
    group.wait();
  });
  test_file_faults_reset();
}

// A request that notes its place among the transfers that ended; nothing of it is touched
// after `ended` is set.
class RankedRequest : public IoRequest {
 public:
  void complete() override {
    error = io_error();
    rank = order->fetch_add(1) + 1;
    ended.store(true);
  }
  std::atomic<int>* order = nullptr;
  int32_t error = -99;
  int rank = 0;
  std::atomic<bool> ended{false};
};

bool all_ended(const std::vector<RankedRequest>& requests) {
  return std::all_of(requests.begin(), requests.end(), [](const RankedRequest& r) { return r.ended.load(); });
}

// In fiber mode every transfer goes through the pool's threads. A transfer a task waits
// for (a miss reading its page) goes ahead of queued asynchronous ones (writes nobody waits
// for yet); after a few waited ones, one queued asynchronous transfer goes, so a stream of
// waited transfers never holds them back.
TEST(CompletionIoOrder, AWaitedTransferGoesAheadOfQueuedAsynchronousOnesWhichStillGo) {
  TempFile f;
  std::vector<uint8_t> data = pattern(4096, 3);
  ASSERT_EQ(::pwrite(f.fd(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  run_in_package(TaskMode::Fiber, [&] {
    constexpr int POOL = static_cast<int>(IO_POOL_THREADS);
    {
      // Every pool thread busy with a slow read, then more asynchronous reads queued, then a
      // waited read: it ends among the first that start after the busy ones.
      test_file_read_latency(20000, f.fd());
      std::atomic<int> order{0};
      constexpr int QUEUED = 3 * POOL;
      std::vector<RankedRequest> requests(POOL + QUEUED);
      std::vector<std::vector<uint8_t>> buffers(requests.size(), std::vector<uint8_t>(512));
      int waited_rank = 0;
      TaskGroup group(1);
      group.spawn([&] {
        for (size_t i = 0; i < requests.size(); ++i) {
          requests[i].order = &order;
          ASSERT_EQ(io_submit_read(f.file(), buffers[i].data(), 512, 0, 0, &requests[i]), 0);
        }
        std::vector<uint8_t> got(512);
        EXPECT_EQ(io_read_at(f.file(), got.data(), 512, 0, 0), 0);
        waited_rank = order.fetch_add(1) + 1;
      });
      group.wait();
      test_file_read_latency(0);
      yield_until([&] { return all_ended(requests); });
      EXPECT_LE(waited_rank, 2 * POOL) << "the waited read queued behind the asynchronous ones";
      for (auto& r : requests) EXPECT_EQ(r.error, 0);
    }
    {
      // Tasks keep the pool busy with waited reads; queued asynchronous reads still end
      // long before the stream does.
      test_file_read_latency(3000, f.fd());
      std::atomic<int> order{0};
      std::vector<RankedRequest> requests(POOL);
      std::vector<std::vector<uint8_t>> buffers(requests.size(), std::vector<uint8_t>(512));
      constexpr int TASKS = 2 * POOL, READS = 12;
      std::atomic<int> last_waited{0};
      std::atomic<int> started{0};
      TaskGroup group(TASKS + 1);
      for (int t = 0; t < TASKS; ++t) {
        group.spawn([&] {
          started.fetch_add(1);
          std::vector<uint8_t> got(512);
          for (int i = 0; i < READS; ++i) {
            EXPECT_EQ(io_read_at(f.file(), got.data(), 512, 0, 0), 0);
            int rank = order.fetch_add(1) + 1;
            int seen = last_waited.load();
            while (rank > seen && !last_waited.compare_exchange_weak(seen, rank)) {
            }
          }
        });
      }
      group.spawn([&] {
        yield_until([&] { return started.load() == TASKS; });
        for (size_t i = 0; i < requests.size(); ++i) {
          requests[i].order = &order;
          ASSERT_EQ(io_submit_read(f.file(), buffers[i].data(), 512, 0, 0, &requests[i]), 0);
        }
      });
      group.wait();
      test_file_read_latency(0);
      yield_until([&] { return all_ended(requests); });
      for (auto& r : requests) {
        EXPECT_EQ(r.error, 0);
        EXPECT_LT(r.rank, last_waited.load() - POOL) << "an asynchronous read waited for the whole stream";
      }
    }
  });
  test_file_faults_reset();
}

// Many tasks (more than the package has workers) transfer distinct blocks of one file at
// once, each write followed by a read of a block another task wrote earlier.
class CompletionIoConcurrent : public testing::TestWithParam<TaskMode> {};

TEST_P(CompletionIoConcurrent, ManyTasksWaitOnTransfersAndEveryByteLands) {
  TempFile f;
  constexpr int TASKS = 48, ROUNDS = 40;
  constexpr uint32_t BLOCK = 1024;
  auto offset_of = [](int task, int round) {
    return 4 * GIB + (static_cast<uint64_t>(round) * TASKS + static_cast<uint64_t>(task)) * BLOCK;
  };
  std::atomic<int> failures{0};
  run_in_package(GetParam(), [&] {
    TaskGroup group(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        std::vector<uint8_t> got(BLOCK);
        for (int r = 0; r < ROUNDS; ++r) {
          std::vector<uint8_t> data = pattern(BLOCK, static_cast<uint32_t>(t * 1000 + r));
          uint64_t at = offset_of(t, r);
          if (io_write_at(f.file(), data.data(), BLOCK, low(at), high(at)) != 0) failures.fetch_add(1);
          if (io_read_at(f.file(), got.data(), BLOCK, low(at), high(at)) != 0 || got != data) failures.fetch_add(1);
        }
      });
    }
    group.wait();
  });
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < TASKS; ++t) {
    for (int r = 0; r < ROUNDS; ++r) {
      ASSERT_EQ(f.raw(offset_of(t, r), BLOCK), pattern(BLOCK, static_cast<uint32_t>(t * 1000 + r))) << t << " " << r;
    }
  }
}

TEST_P(CompletionIoConcurrent, AsynchronousRequestsFromManyTasksEachCompleteOnce) {
  TempFile f;
  constexpr int TASKS = 16, PER_TASK = 32;
  constexpr uint32_t BLOCK = 512;
  run_in_package(GetParam(), [&] {
    constexpr int WORKERS = 3;
    TaskGroup workers(WORKERS);
    for (int i = 0; i < WORKERS; ++i) workers.spawn([] { thr_work_loop(); });
    std::vector<RecordingRequest> requests(TASKS * PER_TASK);
    std::vector<std::vector<uint8_t>> data(TASKS * PER_TASK);
    std::atomic<int> done{0};
    TaskGroup group(TASKS);
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        for (int i = 0; i < PER_TASK; ++i) {
          int k = t * PER_TASK + i;
          data[k] = pattern(BLOCK, static_cast<uint32_t>(k));
          requests[k].done = &done;
          uint64_t at = 5 * GIB + static_cast<uint64_t>(k) * BLOCK;
          EXPECT_EQ(io_submit_write(f.file(), data[k].data(), BLOCK, low(at), high(at), &requests[k]), 0);
        }
      });
    }
    group.wait();
    wait_for(done, TASKS * PER_TASK);
    for (auto& r : requests) {
      EXPECT_EQ(r.completions.load(), 1);
      EXPECT_EQ(r.error, 0);
      EXPECT_EQ(r.bytes, BLOCK);
    }
    std::vector<StopItem> stops(WORKERS);
    for (auto& s : stops) thr_post_work(&s);
    workers.wait();
    for (int k = 0; k < TASKS * PER_TASK; ++k) {
      ASSERT_EQ(f.raw(5 * GIB + static_cast<uint64_t>(k) * BLOCK, BLOCK), data[k]) << k;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, CompletionIoConcurrent, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace
