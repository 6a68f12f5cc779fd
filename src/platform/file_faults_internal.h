// Hooks of the fault-injection seam called by file_io.cpp. Not for other modules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern std::atomic<bool> g_file_faults_armed;

inline bool file_faults_armed() { return g_file_faults_armed.load(std::memory_order_relaxed); }

// Each answers 0 to go on, or the errno the operation must fail with.
int file_fault_before_write(int fd, size_t length, uint64_t offset);
// Waits the read latency a test set (test_file_read_latency), then runs the read hook.
int file_fault_before_read(int fd, uint64_t offset, size_t length);
int file_fault_before_sync(int fd);
int file_fault_before_resize(int fd, uint64_t new_size);
void file_fault_after_sync(int fd);
void file_fault_forget_fd(int fd);
// Around each write, resize, sync, rename and unlink while the seam is armed: begin answers
// whether the operation was counted (end is called only then); after test_file_power_off
// begin waits for ever.
bool file_fault_op_begin();
void file_fault_op_end();
// Counts one operation of the seam (see file_fault_op_begin) for its scope.
class FileSeamScope {
 public:
  FileSeamScope() : counted_(file_faults_armed() && file_fault_op_begin()) {}
  ~FileSeamScope() {
    if (counted_) file_fault_op_end();
  }
  FileSeamScope(const FileSeamScope&) = delete;
  FileSeamScope& operator=(const FileSeamScope&) = delete;

 private:
  bool counted_;
};
// Records an operation in the trace when it is on: `fd` (-1: none) is named by its path.
void file_trace_op(const char* operation, int fd, const char* path, const char* second_path = nullptr);
