// Shared helpers of the log tests: a scratch directory, a writer over a fresh log file in it,
// a recovery frame for fatal stops, and a test record format for durability workloads.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_harness.h"
#include "txn/log_reader.h"
#include "txn/log_writer.h"

namespace logtest {

// A fresh directory under the build tree for one test's files.
inline std::string scratch_dir(const std::string& name) {
  std::string dir = ::testing::TempDir() + "rowan_log_test_" + std::to_string(getpid()) + "_" + name;
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir;
}

// The independent reader script (log_reader.py beside this header). The path of __FILE__ is
// either absolute or relative to the build tree (two levels above the test executable).
inline std::string log_reader_script() {
  std::string file = __FILE__;
  std::string dir = file.substr(0, file.rfind('/'));
  if (!dir.empty() && dir[0] == '/') return dir + "/log_reader.py";
  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string build = std::string(exe, n > 0 ? static_cast<size_t>(n) : 0);
  build = build.substr(0, build.rfind('/'));  // .../tests
  build = build.substr(0, build.rfind('/'));  // the build tree
  return build + "/" + dir + "/log_reader.py";
}

// Runs the reader script over the log at `log`: its output (stdout and stderr) and, in
// *status, its exit status as pclose gives it.
inline std::string run_log_reader(const std::string& log, int* status) {
  const std::string cmd = "python3 '" + log_reader_script() + "' '" + log + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Runs work in a recovery frame of the current task: 0, or the fatal unwind code (-1).
inline int in_recovery_frame(const std::function<void()>& work) {
  TaskContext* task = thr_current_task();
  if (task == nullptr) return fatal_run_in_recovery_frame(work);
  void* outer = task->recovery_frame;
  int marker = 0;
  task->recovery_frame = &marker;
  const int code = fatal_run_in_recovery_frame(work);
  task->recovery_frame = outer;
  return code;
}

// A test record: u32 id, u16 length, the bytes, u32 CRC-32 of id, length and bytes. A torn
// or garbage record never passes its check.
inline std::vector<uint8_t> test_record(uint32_t id, uint32_t length) {
  std::vector<uint8_t> r(10 + length);
  log_put32(r.data(), id);
  log_put16(r.data() + 4, static_cast<uint16_t>(length));
  for (uint32_t i = 0; i < length; ++i) r[6 + i] = static_cast<uint8_t>(id * 31 + i * 7);
  log_put32(r.data() + 6 + length, static_cast<uint32_t>(crc32(0L, r.data(), 6 + length)));
  return r;
}

// Appends one record as a transaction and makes it durable (unless `delayed`); answers
// the record's end position once acknowledged.
inline LogPosition commit_record(LogWriter* w, uint32_t id, uint32_t length, bool delayed = false) {
  const std::vector<uint8_t> r = test_record(id, length);
  w->writer_enter();
  w->log_append(r.data(), r.size());
  const uint32_t page = w->current_page_number();
  const uint32_t offset = w->current_offset();
  const LogPosition end = w->log_end_position();
  w->writer_leave();
  w->log_flush_to(page, offset, false, delayed);
  return end;
}

// Committers whose log syncs are held until every one of them is queued behind the sync:
// each unfinished committer is parked either waiting to append (its record then goes into
// the next sync) or waiting for a flush its record is not yet covered by (this sync covers
// it). How many syncs a workload takes then no longer depends on how the machine schedules
// the committers (two busy cores under ThreadSanitizer let each flusher find few records):
// a committer's next record is covered at most two syncs after its last one, so `n` commits
// of each committer take at most 2 n syncs however many committers share them.
//
// Each committer calls start() first in its task, commits through commit() and calls
// finish() at its end. The hold is installed on the log's descriptor while this lives.
class QueuedCommitters {
 public:
  QueuedCommitters(LogWriter* w, int count) : w_(w), committers_(static_cast<size_t>(count)) {
    test_file_hold_syncs(&QueuedCommitters::hold, this, w->file().fd);
  }
  ~QueuedCommitters() { test_file_hold_syncs(nullptr, nullptr); }
  QueuedCommitters(const QueuedCommitters&) = delete;
  QueuedCommitters& operator=(const QueuedCommitters&) = delete;

  void start(int i) {
    committers_[static_cast<size_t>(i)].record.store(thr_current());
    committers_[static_cast<size_t>(i)].phase.store(FREE);
  }
  // commit_record, telling the hold where the committer is.
  LogPosition commit(int i, uint32_t id, uint32_t length) {
    Committer& c = committers_[static_cast<size_t>(i)];
    const std::vector<uint8_t> r = test_record(id, length);
    c.phase.store(ENTERING);
    w_->writer_enter();
    w_->log_append(r.data(), r.size());
    const uint32_t page = w_->current_page_number();
    const uint32_t offset = w_->current_offset();
    const LogPosition end = w_->log_end_position();
    w_->writer_leave();
    c.end.store(end);
    c.phase.store(APPENDED);
    w_->log_flush_to(page, offset, false, false);
    c.phase.store(FREE);
    return end;
  }
  void finish(int i) { committers_[static_cast<size_t>(i)].phase.store(FINISHED); }
  // Syncs the hold saw.
  uint32_t holds() const { return holds_.load(); }

 private:
  enum Phase { NOT_STARTED, FREE, ENTERING, APPENDED, FINISHED };
  struct Committer {
    std::atomic<ThreadRecord*> record{nullptr};
    std::atomic<int> phase{NOT_STARTED};
    std::atomic<LogPosition> end{0};
  };

  // Answers the number of the first committer not yet queued, or -1 when all are.
  int first_not_queued(const ThreadRecord* flusher) const {
    const LogPosition durable = w_->log_durable_position();
    for (size_t i = 0; i < committers_.size(); ++i) {
      const Committer& c = committers_[i];
      const int phase = c.phase.load();
      if (phase == FINISHED) continue;
      const ThreadRecord* r = c.record.load();
      if (r == flusher && r != nullptr) continue;
      const bool parked = r != nullptr && r->awaited_reasons() != 0;
      const bool queued = parked && (phase == ENTERING || (phase == APPENDED && c.end.load() > durable));
      if (!queued) return static_cast<int>(i);
    }
    return -1;
  }

  static void hold(int, void* context) {
    auto* self = static_cast<QueuedCommitters*>(context);
    if (self->gave_up_.load()) return;
    self->holds_.fetch_add(1);
    const ThreadRecord* flusher = thr_current();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const int late = self->first_not_queued(flusher);
      if (late < 0) return;
      if (std::chrono::steady_clock::now() > deadline) {
        self->gave_up_.store(true);
        ADD_FAILURE() << "a held log sync waited 120 s for committer " << late << " (phase "
                      << self->committers_[static_cast<size_t>(late)].phase.load()
                      << ") to queue behind it";
        return;
      }
      thr_yield();
    }
  }

  LogWriter* w_;
  std::vector<Committer> committers_;
  std::atomic<uint32_t> holds_{0};
  std::atomic<bool> gave_up_{false};
};

// A writer (database 1, 4 KB pages) over a new log file at `path`, opened in a task of the
// running package.
inline LogWriter* open_test_writer(const std::string& path) {
  LogWriter* w = nullptr;
  TaskGroup g(1);
  g.spawn([&] {
    w = new LogWriter(1, 12);
    ASSERT_EQ(w->log_open(path.c_str(), nullptr, true, 41, 0), 0);
  });
  g.wait();
  return w;
}

// Reads test records to the log's end: the ids in order; *clean is false when a record
// that was read whole failed its check (garbage taken for records).
inline std::vector<uint32_t> read_test_records(const std::string& path, bool* clean) {
  std::vector<uint32_t> ids;
  *clean = true;
  LogReader reader;
  EXPECT_EQ(reader.open(path.c_str()), 0);
  for (;;) {
    uint8_t head[6];
    if (!reader.read_bytes(head, 6)) break;
    const uint32_t length = log_get16(head + 4);
    std::vector<uint8_t> r(10 + length);
    std::memcpy(r.data(), head, 6);
    if (!reader.read_bytes(r.data() + 6, length + 4)) break;
    if (log_get32(r.data() + 6 + length) != static_cast<uint32_t>(crc32(0L, r.data(), 6 + length))) {
      *clean = false;
      break;
    }
    ids.push_back(log_get32(head));
  }
  return ids;
}

}  // namespace logtest
