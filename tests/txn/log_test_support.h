// Shared helpers of the log tests: a scratch directory, a writer over a fresh log file in it,
// a recovery frame for fatal stops, and a test record format for durability workloads.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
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
