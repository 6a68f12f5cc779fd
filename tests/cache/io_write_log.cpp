// Write log of the page-cache write-order tests: the offsets of every file write, in the
// order the real completion-port I/O issues them (through its test write observer), and
// beside them their lengths (a flush's run of pages is one write).
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/completion_io.h"

std::mutex g_test_write_log_mutex;
std::vector<uint64_t> g_test_write_log;
std::vector<uint32_t> g_test_write_log_lengths;
bool g_test_write_log_on = false;

namespace {

void record_write(int, uint64_t offset, uint32_t length) {
  std::lock_guard<std::mutex> g(g_test_write_log_mutex);
  if (!g_test_write_log_on) return;
  g_test_write_log.push_back(offset);
  g_test_write_log_lengths.push_back(length);
}

struct InstallObserver {
  InstallObserver() { test_io_set_write_observer(record_write); }
} g_install_observer;

}  // namespace
