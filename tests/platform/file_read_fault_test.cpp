// The fault seam's read failures: the armed read (after `skip` matching ones) fails with the
// armed errno and reads nothing; reads of other descriptors do not count when a descriptor
// is named; the failure fires once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_faults.h"
#include "platform/file_io.h"

namespace file_read_fault_test {

std::string temp_file_path() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/rowan-read-fault-XXXXXX";
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  return path;
}

TEST(FileReadFault, TheArmedReadFailsOnceAndReadsNothing) {
  const std::string a_path = temp_file_path();
  const std::string b_path = temp_file_path();
  const int a = plat_file_open(a_path.c_str(), O_RDWR, 0600);
  const int b = plat_file_open(b_path.c_str(), O_RDWR, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(plat_file_write_at(a, "abcdefgh", 8, 0), 8);
  ASSERT_EQ(plat_file_write_at(b, "ABCDEFGH", 8, 0), 8);
  struct Case {
    const char* what;
    uint32_t skip;
    bool name_a;  // armed for descriptor a only, else for every descriptor
    // Reads in order: the descriptor (true: a) and whether it fails.
    std::vector<std::pair<bool, bool>> reads;
  };
  const Case cases[] = {
      {"first read of any descriptor", 0, false, {{true, true}, {true, false}, {false, false}}},
      {"third read of any descriptor", 2, false, {{false, false}, {true, false}, {false, true}, {true, false}}},
      {"second read of a, b not counted", 1, true, {{false, false}, {true, false}, {false, false}, {true, true}}},
  };
  for (const Case& c : cases) {
    test_file_fail_op(FileFaultOp::READ, EIO, c.skip, c.name_a ? a : -1);
    int index = 0;
    for (const auto& [on_a, fails] : c.reads) {
      char buffer[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
      const int64_t n = plat_file_read_at(on_a ? a : b, buffer, sizeof buffer, 0);
      if (fails) {
        EXPECT_EQ(n, -EIO) << c.what << ", read " << index;
        EXPECT_EQ(std::string(buffer, 8), "--------") << c.what << ", read " << index;
      } else {
        EXPECT_EQ(n, 8) << c.what << ", read " << index;
        EXPECT_EQ(std::string(buffer, 8), on_a ? "abcdefgh" : "ABCDEFGH") << c.what << ", read " << index;
      }
      ++index;
    }
    EXPECT_EQ(test_file_faults_fired(), 1u) << c.what;
    test_file_faults_reset();
  }
  plat_file_close(a);
  plat_file_close(b);
  ::unlink(a_path.c_str());
  ::unlink(b_path.c_str());
}

}  // namespace file_read_fault_test
