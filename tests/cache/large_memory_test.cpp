// The paging-file emulation of physical pages: mapping loads a page's content into an empty
// window, remapping or unmapping writes the window's page back, a second allocation while
// the file is open is refused, the file is 0600 and never created through a symbolic link,
// and with a cipher the pages lie enciphered in the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/large_memory.h"
#include "cache/page_cipher.h"
#include "cache_test_support.h"
#include "platform/address_space.h"

namespace large_memory_test {

namespace {

constexpr uint32_t P = AWE_EMULATED_PAGE;

class PagingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("paging.bin");
    region_ = static_cast<uint8_t*>(plat_reserve(4 * P));
    ASSERT_NE(region_, nullptr);
    ASSERT_TRUE(plat_commit(region_, 4 * P));
    awe_emulation_enable(path_.c_str());
    ASSERT_EQ(awe_emul_set_windows(region_, 4 * P), 1);
  }
  void TearDown() override {
    awe_emulation_disable();
    plat_release(region_, 4 * P);
  }
  void fill(uint8_t* w, uint8_t v) { std::memset(w, v, P); }
  std::string file_page(uint64_t page) { return read_whole_file(path_).substr(page * P, P); }

  ScratchDir dir_;
  std::string path_;
  uint8_t* region_ = nullptr;
};

TEST_F(PagingFile, WindowsLoadAndWriteBackTheirPages) {
  std::vector<uint64_t> table(16);
  uint64_t count = 0;
  ASSERT_EQ(awe_emul_allocate(16, &count, table.data()), 1);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(table[15], 15u);
  EXPECT_EQ(awe_emul_allocate(16, &count, table.data()), 0);  // already open
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 16ull * P + 1);
  uint8_t* w0 = region_;
  uint8_t* w1 = region_ + P;
  uint64_t three = 3, five = 5;
  ASSERT_EQ(awe_emul_map(w0, 1, &three), 1);
  EXPECT_EQ(awe_emul_window_page(w0), 3);
  fill(w0, 0x33);
  ASSERT_EQ(awe_emul_map(w0, 1, &five), 1);  // page 3 goes back to the file
  fill(w0, 0x55);
  EXPECT_EQ(file_page(3), std::string(P, '\x33'));
  ASSERT_EQ(awe_emul_map(w1, 1, &three), 1);  // an empty window loads the page
  EXPECT_EQ(w1[0], 0x33);
  EXPECT_EQ(w1[P - 1], 0x33);
  ASSERT_EQ(awe_emul_map(w0, 1, nullptr), 1);  // unmapped: written back, left empty
  EXPECT_EQ(awe_emul_window_page(w0), -1);
  EXPECT_EQ(file_page(5), std::string(P, '\x55'));
  // Outside the region, beyond the pages: refused.
  uint64_t beyond = 16;
  EXPECT_EQ(awe_emul_map(w0, 1, &beyond), 0);
  EXPECT_EQ(awe_emul_map(region_ + 4 * P, 1, &three), 0);
}

TEST_F(PagingFile, PagesOfAnEncipheredDatabaseStayEncipheredInTheFile) {
  PageCipher* cipher = cipher_create_aes("paging key", 10);
  ASSERT_EQ(cipher->init(), 1);
  awe_emul_set_cipher(cipher);
  std::vector<uint64_t> table(8);
  uint64_t count = 0;
  ASSERT_EQ(awe_emul_allocate(8, &count, table.data()), 1);
  uint64_t two = 2, four = 4;
  ASSERT_EQ(awe_emul_map(region_, 1, &two), 1);
  for (uint32_t i = 0; i < P; ++i) region_[i] = static_cast<uint8_t>("plain text "[i % 11]);
  ASSERT_EQ(awe_emul_map(region_, 1, &four), 1);
  std::string on_disk = file_page(2);
  EXPECT_EQ(on_disk.find("plain text"), std::string::npos);
  ASSERT_EQ(awe_emul_map(region_ + P, 1, &two), 1);
  EXPECT_EQ(std::memcmp(region_ + P, "plain text plain", 16), 0);
  awe_emul_free();
  awe_emul_set_cipher(nullptr);
  cipher_destroy(cipher);
}

TEST_F(PagingFile, ASymbolicLinkInPlaceOfTheFileIsRefused) {
  std::string target = dir_.file("elsewhere");
  write_whole_file(target, "x");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  std::vector<uint64_t> table(4);
  uint64_t count = 0;
  EXPECT_EQ(awe_emul_allocate(4, &count, table.data()), 0);
  EXPECT_EQ(read_whole_file(target), "x");
}

}  // namespace

}  // namespace large_memory_test
