// Reads that bypass the page cache: the bytes read are the file's, through a description of
// the reader's own (closing the reader leaves the engine's descriptor open), direct when the
// file system allows it; a reader of a closed descriptor refuses.
#include "platform/uncached_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace uncached_read_test {

constexpr uint32_t kBlock = 4096;

std::string temp_file_path() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/rowan-uncached-XXXXXX";
  int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  return path;
}

TEST(UncachedRead, ReadsTheFileBlocksThroughADescriptionOfItsOwn) {
  const std::string path = temp_file_path();
  const int fd = plat_file_open(path.c_str(), O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> bytes(8 * kBlock);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / kBlock);
  ASSERT_EQ(plat_file_write_at(fd, bytes.data(), bytes.size(), 0), static_cast<int64_t>(bytes.size()));
  ASSERT_EQ(plat_file_sync_data(fd), 0);

  PlatUncachedFile reader;
  ASSERT_EQ(plat_uncached_open(fd, kBlock, &reader), 0);
  EXPECT_TRUE(reader.owned);
  EXPECT_NE(reader.fd, fd);
  EXPECT_EQ(reader.direct, plat_file_direct_io_fits(fd, kBlock));
  auto* buffer = static_cast<uint8_t*>(plat_uncached_buffer(&reader, kBlock));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % reader.alignment, 0u);
  for (uint32_t block : {5u, 0u, 7u, 2u}) {
    ASSERT_EQ(plat_uncached_read_at(&reader, buffer, kBlock, uint64_t{block} * kBlock), int64_t{kBlock});
    EXPECT_EQ(std::memcmp(buffer, bytes.data() + size_t{block} * kBlock, kBlock), 0) << block;
  }
  // Beyond the end: nothing read.
  EXPECT_EQ(plat_uncached_read_at(&reader, buffer, kBlock, uint64_t{9} * kBlock), 0);
  plat_uncached_free(buffer);
  plat_uncached_close(&reader);
  EXPECT_EQ(reader.fd, -1);
  // The engine's descriptor is still open and its own.
  uint8_t first = 0;
  EXPECT_EQ(plat_file_read_at(fd, &first, 1, 0), 1);
  EXPECT_EQ(first, bytes[0]);
  plat_file_close(fd);
  ::unlink(path.c_str());

  PlatUncachedFile closed;
  EXPECT_EQ(plat_uncached_open(-1, kBlock, &closed), EBADF);
  EXPECT_EQ(plat_uncached_read_at(&closed, &first, 1, 0), -EBADF);
}

}  // namespace uncached_read_test
