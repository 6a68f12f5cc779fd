// Shared helpers of the cache tests: a scratch directory per test and the exception the
// fatal-error test double throws.
#pragma once

#include <cstdint>
#include <string>

struct TestFatalError {
  uint32_t check_number;
};

extern int g_reported_file_error;
extern std::string g_reported_file_name;

// A fresh directory under the build tree's temporary area, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole main() of the cache and access tests: every test runs over the real engine
// heaps (pages of 4096 bytes from the test page source) inside an operating-system task, and
// starts with the server state of a running server (an earlier test's fatal stop moved it).
int run_cache_tests(int argc, char** argv);

// Writes bytes to a new file (replacing it).
void write_whole_file(const std::string& path, const std::string& bytes);
std::string read_whole_file(const std::string& path);
