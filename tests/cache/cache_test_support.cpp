#include "cache_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/engine_heap_harness.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"

ScratchDir::ScratchDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/rowan-cache-test-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  path_ = made != nullptr ? made : "";
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Files made read-only by renames still go: the directory is ours.
  std::filesystem::remove_all(path_, ec);
}

void write_whole_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
// A fatal stop moves the server state once; every test starts as a running server.
class ServerStateReset final : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { g_server_state.store(ERR_SUCCESS); }
};
}  // namespace

int run_cache_tests(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ServerStateReset);
  return run_all_tests_over_engine_heaps(argc, argv, 4096);
}
