#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <set>
#include <string>

#include "cache/os_file.h"
#include "cache/os_file_internal.h"
#include "cache_test_support.h"
#include "platform/file_temp.h"
#include "runtime/engine_heap.h"

namespace {

// One base directory for the whole run: the instance directory is made once per base.
const std::string& temp_base() {
  static ScratchDir* dir = new ScratchDir;  // lives to the end of the process
  return dir->path();
}

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ROWAN_TMPDIR", temp_base().c_str(), 1); }
  void TearDown() override { ::unsetenv("ROWAN_TMPDIR"); }
};

std::string user_dir() { return temp_base() + "/rowan-" + std::to_string(::geteuid()); }

}  // namespace

TEST_F(TempFiles, NewFilesArePrivateAndUnique) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    char* name = file_make_temp();
    ASSERT_NE(name, nullptr);
    names.insert(name);
    struct stat st;
    ASSERT_EQ(::lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    std::string dir = std::filesystem::path(name).parent_path().string();
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.rfind(user_dir(), 0), 0u) << dir;
    heap_free(name);
  }
  EXPECT_EQ(names.size(), 20u);
}

// Start-up clean-up removes the temporary files of ended servers only.
TEST_F(TempFiles, CleanUpNeverTouchesRunningServers) {
  char* mine = file_make_temp();
  ASSERT_NE(mine, nullptr);
  std::string dead = user_dir() + "/inst-dead01";
  std::string live = user_dir() + "/inst-live01";
  for (const std::string& d : {dead, live}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    write_whole_file(d + "/instance.lock", "");
    write_whole_file(d + "/rowt00001.tmp", "temp");
    write_whole_file(d + "/ROWT00002.tmp", "temp");
  }
  write_whole_file(dead + "/keep.txt", "not ours");
  // The "live" instance's lock is held, as its server would.
  int live_fd = ::open((live + "/instance.lock").c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  ASSERT_EQ(::fcntl(live_fd, F_OFD_SETLK, &fl), 0);

  file_delete_temp_files();

  EXPECT_TRUE(std::filesystem::exists(mine));
  EXPECT_FALSE(std::filesystem::exists(dead + "/rowt00001.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dead + "/ROWT00002.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dead + "/keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(live + "/rowt00001.tmp"));
  EXPECT_TRUE(std::filesystem::exists(live + "/ROWT00002.tmp"));
  ::close(live_fd);

  // Once that server has ended its files go too, and the emptied directory with them.
  file_delete_temp_files();
  EXPECT_FALSE(std::filesystem::exists(live));
  heap_free(mine);
}

// A per-user directory that others can enter, or a link in its place, is refused.
TEST(TempDir, UnsafeSharedDirectoryIsRefused) {
  ScratchDir base;
  std::string udir = base.path() + "/rowan-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(udir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(udir.c_str(), 0777), 0);
  char out[FILE_PATH_BUFFER];
  EXPECT_EQ(plat_temp_instance_dir(base.path().c_str(), out, sizeof out), EPERM);
  ASSERT_EQ(::rmdir(udir.c_str()), 0);
  ScratchDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), udir.c_str()), 0);
  EXPECT_EQ(plat_temp_instance_dir(base.path().c_str(), out, sizeof out), EPERM);
}

namespace temp_file_test {

// What the clean-up run by the hook below found.
std::string g_cleaned_base;
uint32_t g_cleaned_files = 0;
int g_cleanup_status = -1;

}  // namespace temp_file_test

// Another process's start-up clean-up that comes by while an instance directory is being
// made (its lock file made, not yet locked; the hook runs the clean-up from there, on a file
// description of its own as another process would) leaves that directory alone: the new
// instance keeps its directory, makes its files there and holds its lock.
TEST(TempDir, ACleanUpWhileAnInstanceStartsLeavesItsDirectory) {
  using namespace temp_file_test;
  ScratchDir base;
  g_cleaned_base = base.path();
  g_cleanup_status = -1;
  test_plat_temp_lock_file_made_hook([](const char*) {
    g_cleanup_status = plat_temp_remove_stale(g_cleaned_base.c_str(), "rowt", &g_cleaned_files);
  });
  char out[FILE_PATH_BUFFER];
  const int rc = plat_temp_instance_dir(base.path().c_str(), out, sizeof out);
  test_plat_temp_lock_file_made_hook(nullptr);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(g_cleanup_status, 0) << "the clean-up did not run";
  const std::string dir = out;
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir << ": the starting instance's directory was removed";
  write_whole_file(dir + "rowt00001.tmp", "temp");
  // Its lock is held: a clean-up now leaves its files too.
  int fd = ::open((dir + "instance.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << "no lock file";
  struct flock fl {};
  fl.l_type = F_WRLCK;
  EXPECT_NE(::fcntl(fd, F_OFD_SETLK, &fl), 0) << "the instance's lock is not held";
  ::close(fd);
  uint32_t removed = 0;
  EXPECT_EQ(plat_temp_remove_stale(base.path().c_str(), "rowt", &removed), 0);
  EXPECT_EQ(removed, 0u);
  EXPECT_TRUE(std::filesystem::exists(dir + "rowt00001.tmp"));
}

// When every name of the series is taken the call fails: no fixed fallback name that
// someone else could have placed (or that would be truncated on open).
TEST(TempExhausted, FailsInsteadOfFallingBack) {
  ScratchDir base;
  ::setenv("ROWAN_TMPDIR", base.path().c_str(), 1);
  test_file_set_temp_attempts(8);
  std::vector<std::string> made;
  for (int i = 0; i < 8; ++i) {
    char* name = file_make_temp();
    ASSERT_NE(name, nullptr) << i;
    made.emplace_back(name);
    heap_free(name);
  }
  errno = 0;
  EXPECT_EQ(file_make_temp(), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // A file that is given back frees its name again.
  ASSERT_EQ(::unlink(made[3].c_str()), 0);
  char* again = file_make_temp();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again), made[3]);
  heap_free(again);
  test_file_set_temp_attempts(0);
  ::unsetenv("ROWAN_TMPDIR");
}
