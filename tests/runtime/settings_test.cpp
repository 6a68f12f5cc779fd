/*
 * Checks how settings are looked up and how files are searched for, against real files in a fresh
 * temporary directory. SetUp points the ini files and the module directory into it, and tests then
 * add files and environment variables step by step and watch the answer change. These overrides,
 * the variables and the message catalog state belong to the whole process, so TearDown resets them
 * before it deletes the directory.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "runtime/memory.h"
#include "runtime/message_catalog.h"
#include "runtime/settings.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/rowan-settings-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    test_cfg_set_files((dir_ + "/rowan.ini").c_str(), (dir_ + "/machine.ini").c_str(),
                       (dir_ + "/user.ini").c_str());
    test_path_set_module_directory((dir_ + "/lib").c_str());
    // The share directory is reached as lib/../share, which the system resolves only when lib
    // exists.
    mkdir((dir_ + "/lib").c_str(), 0700);
    test_msg_catalog_reset();
  }
  void TearDown() override {
    test_cfg_set_files(nullptr, nullptr, nullptr);
    test_path_set_module_directory(nullptr);
    test_msg_catalog_reset();
    for (const char* v : {"ROWAN_TEST_SETTING", "ROWAN_SHARE_DIR", "ROWAN_DATA_DIR", "TMPDIR"}) unsetenv(v);
    // Permissions are restored first, since rm cannot empty a directory it may not read or write.
    std::string cmd = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Creates the parent directories and replaces a file that is already there. A failed ASSERT ends
  // only this helper; the calling test goes on.
  void write(const std::string& rel, const char* text) {
    std::string path = dir_ + "/" + rel;
    std::string cmd = "mkdir -p \"$(dirname '" + path + "')\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  std::string find(const char* name) {
    char b[4096];
    int n = path_find_file(name, b, sizeof b);
    return n > 0 ? std::string(b) : std::string();
  }
  std::string dir_;
};

}  // namespace

TEST_F(SettingsTest, EnvironmentThenIniSection) {
  char b[64];
  EXPECT_EQ(cfg_get_env_or_ini("ROWAN_TEST_SETTING", b, sizeof b), nullptr);
  // The same key in another section must not match, and the blanks around the equals sign are not
  // part of the value.
  write("rowan.ini", "[Other]\nROWAN_TEST_SETTING=wrong section\n[Rowan]\nROWAN_TEST_SETTING = from ini\nEMPTY=\n");
  EXPECT_STREQ(cfg_get_env_or_ini("ROWAN_TEST_SETTING", b, sizeof b), "from ini");
  EXPECT_EQ(cfg_get_env_or_ini("EMPTY", b, sizeof b), nullptr);  // empty counts as absent
  setenv("ROWAN_TEST_SETTING", "from env", 1);
  EXPECT_STREQ(cfg_get_env_or_ini("ROWAN_TEST_SETTING", b, sizeof b), "from env");
  // An empty variable counts as unset, so the lookup falls through to the ini file again.
  setenv("ROWAN_TEST_SETTING", "", 1);
  EXPECT_STREQ(cfg_get_env_or_ini("ROWAN_TEST_SETTING", b, sizeof b), "from ini");
}

TEST_F(SettingsTest, RegistryFilesInOrderByKind) {
  write("machine.ini",
        "[Software\\Rowan\\Rowan]\nLocation=/opt/machine\nWorkers=/not/a/number\n"
        "[Software\\Rowan\\Other]\nLevel=dword:0000000a\n");
  write("user.ini",
        "[Software\\Rowan\\Rowan]\nLocation=/opt/user\nWorkers=dword:00000014\nExtra=\"quoted text\"\n");
  char b[64];
  uint32_t n = 0;
  EXPECT_EQ(cfg_get_registry_string("Rowan", "Location", b, sizeof b), 1);
  EXPECT_STREQ(b, "/opt/machine");  // the machine file comes first
  EXPECT_EQ(cfg_get_registry_dword("Rowan", "Workers", &n), 1);  // wrong kind there: user file
  // The digits after dword: are hexadecimal: 00000014 is 20, and 0000000a below is 10.
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(cfg_get_registry_string("Rowan", "Extra", b, sizeof b), 1);
  EXPECT_STREQ(b, "quoted text");
  EXPECT_EQ(cfg_get_registry_dword("Other", "Level", &n), 1);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(cfg_get_registry_string("Other", "Level", b, sizeof b), 0);  // a number, not text
  EXPECT_EQ(cfg_get_registry_dword("Rowan", "Missing", &n), 0);
}

// Files are added from the later search places to the earlier ones, so each new copy of
// support.dat must take over from the one found before. What the files contain plays no part in
// the search.
TEST_F(SettingsTest, SupportFileSearchOrder) {
  EXPECT_EQ(find("support.dat"), "");
  write("share/rowan/support.dat", "6");  // <module>/../share/rowan, default class
  write("share/rowan/scripts/create.sql", "6");
  // The path comes back as it was put together, with the lib/.. step still in it.
  EXPECT_EQ(find("support.dat"), dir_ + "/lib/../share/rowan/support.dat");
  EXPECT_EQ(find("create.sql"), dir_ + "/lib/../share/rowan/scripts/create.sql");
  write("lib/support.dat", "2");  // beside the engine library
  EXPECT_EQ(find("support.dat"), dir_ + "/lib/support.dat");
  write("catalog/support.dat", "1");  // the catalog's search directory comes first
  std::string c = dir_ + "/catalog";
  // The catalog state gets its own copy of the text; the added 1 takes the terminator along.
  msg_catalog_state()->search_directory = static_cast<char*>(mem_dup(c.c_str(), c.size() + 1));
  EXPECT_EQ(find("support.dat"), dir_ + "/catalog/support.dat");

  // The install location from the registry and the directory settings come later.
  write("machine.ini", ("[Software\\Rowan\\Rowan]\nLocation=" + dir_ + "/install\n").c_str());
  write("install/java/app.jar", "7");
  EXPECT_EQ(find("app.jar"), dir_ + "/install/java/app.jar");
  write("data/java/lib.zip", "11");
  setenv("ROWAN_DATA_DIR", (dir_ + "/data").c_str(), 1);
  EXPECT_EQ(find("lib.zip"), dir_ + "/data/java/lib.zip");
  setenv("ROWAN_SHARE_DIR", (dir_ + "/share-empty").c_str(), 1);  // the first set one decides
  // The directory named by ROWAN_SHARE_DIR does not exist, yet ROWAN_DATA_DIR is no longer
  // consulted, although lib.zip is still there.
  EXPECT_EQ(find("lib.zip"), "");

  // Never the current directory, never a relative path with directories.
  write("cwd/only-here.dat", "x");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The working directory belongs to the whole process. The checks up to the change back are
  // EXPECTs, so a failure among them cannot leave later tests in the wrong directory.
  ASSERT_EQ(chdir((dir_ + "/cwd").c_str()), 0);
  EXPECT_EQ(find("only-here.dat"), "");
  // This file exists relative to the working directory and also relative to lib, so an empty
  // answer shows the name itself is refused.
  EXPECT_EQ(find("../catalog/support.dat"), "");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(find((dir_ + "/cwd/only-here.dat").c_str()), dir_ + "/cwd/only-here.dat");

  // A path that does not fit is not copied, but its length is reported.
  char small[8] = "zzz";
  // A positive answer alone does not mean the path was copied: callers must compare it with the
  // buffer size. The earlier "zzz" shows that the buffer is emptied.
  EXPECT_EQ(path_find_file("support.dat", small, sizeof small), static_cast<int>((dir_ + "/catalog/support.dat").size()));
  EXPECT_STREQ(small, "");
}

TEST_F(SettingsTest, ListSearchAndDirectoryIteration) {
  write("a/one.jar", "");
  write("b/two.jar", "");
  write("b/three.txt", "");
  // The empty entry between the two semicolons is skipped and does not end the search.
  std::string list = dir_ + "/a;;" + dir_ + "/b";
  char b[4096];
  EXPECT_GT(path_find_in_list("two.jar", list.c_str(), b, sizeof b), 0);
  EXPECT_EQ(std::string(b), dir_ + "/b/two.jar");
  EXPECT_EQ(path_find_in_list("three.txt", list.c_str(), b, sizeof b), 0);  // not an accepted extension

  EXPECT_EQ(path_find_first((dir_ + "/b/*.none").c_str()), nullptr);
  std::set<std::string> names;
  FileSearch* s = path_find_first((dir_ + "/b/*").c_str());
  ASSERT_NE(s, nullptr);
  // Opening the search does not hand out a match; the first call to path_find_next gives the first
  // name. A set is used because directory order is not fixed.
  for (FileSearch* it = path_find_next(s); it != nullptr; it = path_find_next(s)) names.insert(path_find_name(it));
  path_find_close(s);
  path_find_close(nullptr);
  EXPECT_EQ(names, (std::set<std::string>{"two.jar", "three.txt"}));
}

TEST_F(SettingsTest, TemporaryFilesAreCreatedExclusively) {
  setenv("TMPDIR", dir_.c_str(), 1);
  char a[4096], b[4096];
  ASSERT_GT(path_temp_file_name(a, sizeof a, "tst"), 0);
  ASSERT_GT(path_temp_file_name(b, sizeof b, nullptr), 0);
  EXPECT_STRNE(a, b);
  std::string instance = dir_ + "/rowan-" + std::to_string(getuid());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(std::string(a).rfind(instance + "/tst", 0), 0u) << a;
  struct stat st;
  ASSERT_EQ(stat(a, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(instance.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A per-instance directory that others can enter, or a link in its place, is refused.
  ASSERT_EQ(chmod(instance.c_str(), 0777), 0);
  EXPECT_EQ(path_temp_file_name(a, sizeof a, "tst"), 0);
  std::string cmd = "rm -rf '" + instance + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The link's target has the accepted mode 0700, so the refusal below comes from the link and not
  // from the permissions.
  ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), instance.c_str()), 0);
  EXPECT_EQ(path_temp_file_name(a, sizeof a, "tst"), 0);
  EXPECT_EQ(path_temp_file_name(a, 10, "tst"), 0);
}
