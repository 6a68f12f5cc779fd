/*
 * Checks MutexIniFile on real files: looking up sections, replacing, adding and deleting them, and
 * refusing text or bytes that would not read back as written. A test typically writes raw bytes to
 * path_, opens an object on that path, passes it IniSection lists built with the C-style
 * functions, then compares the bytes on disk and the status left behind. The disk is read through
 * a separate stream, so a mistake in the reader cannot hide one in the writer. Sections and name
 * chains belong to the caller, who destroys them after use. Two tests fork, so that another
 * process changes the same file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_faults.h"
#include "runtime/ini_file.h"

namespace {

// GoogleTest builds a new fixture for each test, so each one works in its own directory. That lets
// dir_entries expose a leftover temporary file: rowan.ini is the one name expected there.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/rowan-ini-XXXXXX";
    // A failure here skips the test body but not TearDown; dir_ is then still empty and rm gets no
    // operand.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/rowan.ini";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Truncates and refills the same inode instead of replacing the file, so an object already open
  // on path_ faces an edit in place. The length comes from the string, so NUL bytes in it are
  // written too.
  void write_file(const std::string& text) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << text;
  }
  // An empty file inserts no characters, which sets failbit on ss, yet str() still answers the
  // empty string. A missing file reads as empty in the same way.
  std::string read_file() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::vector<std::string> dir_entries() {
    std::vector<std::string> names;
    // -A lists names that begin with a dot, so a hidden temporary file would show up as well.
    std::string cmd = "ls -A " + dir_;
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (fgets(line, sizeof line, p)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      names.push_back(s);
    }
    pclose(p);
    return names;
  }
  // Copies the texts before the chain is destroyed, because the names live in the chain. A file
  // without sections gives a null chain and so an empty vector.
  static std::vector<std::string> names_of(MutexIniFile& f) {
    std::vector<std::string> out;
    IniName* names = f.section_names();
    for (const IniName* n = names; n; n = ini_name_next(n)) out.push_back(ini_name_text(n));
    ini_names_destroy(names);
    return out;
  }

  std::string dir_, path_;
};

// Alpha has four lines but two entries: one line has no '=' and one has nothing before it.
// "key2=a=b" splits at its first '=', and "stray" stands before any header, so it belongs to no
// section. Lookups ignore case, while section_names keeps the spelling of the file without the
// blanks inside the brackets.
TEST_F(IniFileTest, ParsesSectionsAndEntriesCaseInsensitively) {
  write_file(
      "; preamble comment\nstray=ignored\n"
      "[Alpha]\n  Key1 = value one  \r\nnovalue line\n=empty key\nkey2=a=b\n"
      "  [ beta ]  \nK=v\n");
  MutexIniFile f(path_.c_str(), false);
  ASSERT_TRUE(f.open_read());
  IniSection* s = f.read_section("ALPHA");
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("value one", ini_section_value(s, "KEY1"));
  EXPECT_STREQ("a=b", ini_section_value(s, "key2"));
  EXPECT_EQ(nullptr, ini_section_value(s, "stray"));
  int count = 0;
  for (const IniEntry* e = ini_section_first_entry(s); e; e = ini_entry_next(e)) ++count;
  EXPECT_EQ(2, count);
  ini_section_destroy(s);
  s = f.read_section("Beta");
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("v", ini_section_value(s, "k"));
  ini_section_destroy(s);
  EXPECT_EQ(nullptr, f.read_section("gamma"));
  EXPECT_EQ((std::vector<std::string>{"Alpha", "beta"}), names_of(f));
}

TEST_F(IniFileTest, TextSizeFormula) {
  IniSection* s = ini_section_create("abc");
  // The 4 stands for the two brackets and CR LF, the 2 for the closing blank line. An entry adds 3
  // for '=' and CR LF, so the total below is 7 + 6 + 6 + 2 = 21.
  EXPECT_EQ(3u + 4 + 2, ini_section_text_size(s));
  ini_section_add(s, "k", "vv");
  ini_section_add(s, "key", "");
  EXPECT_EQ(3u + 4 + (1 + 2 + 3) + (3 + 0 + 3) + 2, ini_section_text_size(s));
  ini_section_destroy(s);
}

TEST_F(IniFileTest, ReplaceInPlaceKeepsOthersAndTheirBytes) {
  write_file("# top\r\n[one]\r\na=1\r\n\r\n[Two]\r\nb=2\r\nc=3\r\n\r\n; note\r\n[three]\r\nd=4\r\n");
  MutexIniFile f(path_.c_str(), false);
  ASSERT_TRUE(f.open_update());
  IniSection* s = ini_section_create("two");
  ini_section_add(s, "x", "10");
  ASSERT_TRUE(f.write_section(s));
  // 21 bytes before the section, 15 for "[two]", "x=10" and the blank line, and 14 for [three]
  // make 50. The formula has to match what the writer really emits.
  EXPECT_EQ(static_cast<size_t>(read_file().size()),
            std::string("# top\r\n[one]\r\na=1\r\n\r\n").size() + ini_section_text_size(s) +
                std::string("[three]\r\nd=4\r\n").size());
  ini_section_destroy(s);
  // The comment line inside the old section goes with it; everything else is byte-identical.
  EXPECT_EQ("# top\r\n[one]\r\na=1\r\n\r\n[two]\r\nx=10\r\n\r\n[three]\r\nd=4\r\n", read_file());
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), names_of(f));
  IniSection* r = f.read_section("TWO");
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("10", ini_section_value(r, "x"));
  EXPECT_EQ(nullptr, ini_section_value(r, "b"));
  ini_section_destroy(r);
  // Appending a new section to a file whose last line has no line end keeps that line intact.
  IniSection* n = ini_section_create("four");
  ini_section_add(n, "e", "5");
  ASSERT_TRUE(f.write_section(n));
  ini_section_destroy(n);
  // A new section goes directly behind the last line: it brings its own closing blank line but
  // none in front.
  EXPECT_EQ("# top\r\n[one]\r\na=1\r\n\r\n[two]\r\nx=10\r\n\r\n[three]\r\nd=4\r\n[four]\r\ne=5\r\n\r\n", read_file());
  r = f.read_section("three");
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("4", ini_section_value(r, "d"));
  ini_section_destroy(r);
  f.close();
}

TEST_F(IniFileTest, DeleteSectionsIncludingTheLast) {
  write_file("[a]\nx=1\n[b]\ny=2\n[c]\nz=3\n");
  MutexIniFile f(path_.c_str(), false);
  ASSERT_TRUE(f.open_update());
  // The cut runs from the header of b up to the next header, so the lines of a and c keep their
  // plain LF ends.
  EXPECT_TRUE(f.delete_section("B"));
  EXPECT_EQ("[a]\nx=1\n[c]\nz=3\n", read_file());
  EXPECT_FALSE(f.delete_section("b"));
  EXPECT_TRUE(f.delete_section("c"));
  EXPECT_EQ("[a]\nx=1\n", read_file());
  EXPECT_TRUE(f.delete_section("a"));
  EXPECT_EQ("", read_file());
  EXPECT_TRUE(names_of(f).empty());
}

TEST_F(IniFileTest, NewFileCreatedAndReadOnlyRefusesWrites) {
  {
    // The inner scope ends the writing object before another one opens the file for reading.
    MutexIniFile f(path_.c_str(), false);
    ASSERT_TRUE(f.open_update());
    IniSection* s = ini_section_create("Server");
    ini_section_add(s, "Port", "2638");
    ASSERT_TRUE(f.write_section(s));
    ini_section_destroy(s);
  }
  EXPECT_EQ("[Server]\r\nPort=2638\r\n\r\n", read_file());
  MutexIniFile r(path_.c_str(), false);
  ASSERT_TRUE(r.open_read());
  IniSection* s = ini_section_create("x");
  EXPECT_FALSE(r.write_section(s));
  EXPECT_FALSE(r.delete_section("Server"));
  ini_section_destroy(s);
  EXPECT_EQ("[Server]\r\nPort=2638\r\n\r\n", read_file());
  MutexIniFile missing((dir_ + "/absent.ini").c_str(), false);
  EXPECT_FALSE(missing.open_read());
  // A null result alone could mean that the section does not exist; the status tells that the file
  // was never opened.
  EXPECT_EQ(nullptr, missing.read_section("Server"));
  EXPECT_EQ(INI_NOT_OPEN, missing.status());
}

TEST_F(IniFileTest, RewriteIsAtomicAndLeavesNoTemporaryFiles) {
  write_file("[keep]\nk=v\n");
  // With a umask of 022 a newly created file would get 0644, so 0640 afterwards shows that the
  // mode was carried over.
  chmod(path_.c_str(), 0640);
  ino_t before;
  {
    struct stat st;
    stat(path_.c_str(), &st);
    // The replacement is created while the old file still exists, so the two cannot share an inode
    // number.
    before = st.st_ino;
  }
  MutexIniFile f(path_.c_str(), false);
  ASSERT_TRUE(f.open_update());
  IniSection* s = ini_section_create("new");
  ini_section_add(s, "a", "b");
  ASSERT_TRUE(f.write_section(s));
  ini_section_destroy(s);
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_NE(before, st.st_ino) << "a rewrite replaces the file by rename, never in place";
  EXPECT_EQ(0640u, st.st_mode & 07777) << "the file's mode is kept";
  EXPECT_EQ((std::vector<std::string>{"rowan.ini"}), dir_entries());
}

// The rewrite reaches the disk through the platform layer, so an injected write or sync
// failure at each of its steps is reported, never taken for a durable file; before the
// rename the old file stays whole, and no temporary file is left behind.
TEST_F(IniFileTest, FailedWriteOrSyncOfTheRewriteIsReported) {
  // skip lets that many operations of the kind succeed first. The SYNC rows with 0, 1 and 2
  // therefore fix the order of the syncs: directory, temporary file, then directory again after
  // the rename.
  struct Case {
    const char* name;
    FileFaultOp op;
    uint32_t skip;
    bool old_file_kept;
  };
  const Case cases[] = {
      {"write of the temporary file", FileFaultOp::WRITE, 0, true},
      {"directory sync after creating the temporary file", FileFaultOp::SYNC, 0, true},
      {"sync of the temporary file", FileFaultOp::SYNC, 1, true},
      {"directory sync after the rename", FileFaultOp::SYNC, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("[keep]\nk=v\n");
    MutexIniFile f(path_.c_str(), false);
    ASSERT_TRUE(f.open_update());
    IniSection* s = ini_section_create("new");
    ini_section_add(s, "a", "b");
    // Armed after open_update, so that nothing done while opening can use up the fault or shift
    // the skip count.
    test_file_fail_op(c.op, EIO, c.skip);
    EXPECT_FALSE(f.write_section(s));
    // Shows that the intended step was reached; write_section could also return false for some
    // other reason.
    EXPECT_EQ(1u, test_file_faults_fired());
    test_file_faults_reset();
    ini_section_destroy(s);
    EXPECT_EQ(INI_WRITE_FAILED, f.status());
    // Once the rename is done the new text is already under the name, so a failed last sync is
    // reported but the old content is not expected back.
    if (c.old_file_kept) {
      EXPECT_EQ("[keep]\nk=v\n", read_file());
    }
    EXPECT_EQ((std::vector<std::string>{"rowan.ini"}), dir_entries());
    f.close();
  }
}

// Renaming onto path_ itself would replace the link by a plain file and leave real.ini outdated,
// so the rewrite has to work on the target.
TEST_F(IniFileTest, SymlinkedFileIsRewrittenThroughTheLink) {
  std::string real = dir_ + "/real.ini";
  std::ofstream(real) << "[s]\nk=1\n";
  ASSERT_EQ(0, symlink(real.c_str(), path_.c_str()));
  MutexIniFile f(path_.c_str(), false);
  ASSERT_TRUE(f.open_update());
  IniSection* s = ini_section_create("s");
  ini_section_add(s, "k", "2");
  ASSERT_TRUE(f.write_section(s));
  ini_section_destroy(s);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and always see a regular file.
  ASSERT_EQ(0, lstat(path_.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  std::ifstream in(real);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ("[s]\r\nk=2\r\n\r\n", ss.str());
}

TEST_F(IniFileTest, OverlongLineIsReportedNotSilentlyTruncated) {
  std::string text = "[a]\nx=1\n[b]\nlong=" + std::string(600, 'v') + "\n[c]\nz=3\n";
  write_file(text);
  MutexIniFile f(path_.c_str(), false);
  ASSERT_TRUE(f.open_update());
  EXPECT_EQ(nullptr, f.read_section("c"));
  EXPECT_EQ(INI_LINE_TOO_LONG, f.status());
  EXPECT_EQ(4, f.status_line());
  // A rewrite would drop what follows; it is refused and the file stays as it was.
  IniSection* s = ini_section_create("a");
  EXPECT_FALSE(f.write_section(s));
  EXPECT_FALSE(f.delete_section("a"));
  ini_section_destroy(s);
  EXPECT_EQ(text, read_file());
  // 511 characters (plus CR LF) is still accepted.
  write_file("[a]\n" + std::string(509, 'k') + "=v\r\n");
  // 509 times 'k' plus "=v" makes 511 characters. The same object reads the changed file and
  // answers INI_OK, so an earlier error does not stick.
  IniSection* r = f.read_section("a");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(INI_OK, f.status());
  ini_section_destroy(r);
}

// A NUL byte would cut a name short: the section would be read under another name and a
// rewrite would add a second one. A file holding one is refused, naming the line.
TEST_F(IniFileTest, NulByteInTheFileIsRefusedWithItsLine) {
  struct Case {
    std::string text;
    int line;
  };
  using namespace std::string_literals;  // the literals keep their NUL bytes
  const Case cases[] = {{"[a\0b]\nk=1\n"s, 1},
                        {"[a]\nx=1\nk\0=2\n"s, 3},
                        {"[a]\nx=1\n\n[b]\nk=v\0w\n"s, 5},
                        {"; note \0\n[a]\nk=1\n"s, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(c.text);
    MutexIniFile f(path_.c_str(), false);
    ASSERT_TRUE(f.open_update());
    // Three rows hold an intact section a and are still refused; the first would pass for a if its
    // name ended at the NUL.
    EXPECT_EQ(nullptr, f.read_section("a"));
    EXPECT_EQ(INI_NUL_BYTE, f.status());
    EXPECT_EQ(c.line, f.status_line());
    EXPECT_EQ(nullptr, f.section_names());
    IniSection* s = ini_section_create("a");
    ini_section_add(s, "k", "2");
    EXPECT_FALSE(f.write_section(s));
    EXPECT_EQ(INI_NUL_BYTE, f.status());
    ini_section_destroy(s);
    EXPECT_EQ(c.text, read_file());
  }
}

TEST_F(IniFileTest, UnwritableTextIsRefused) {
  write_file("[a]\nx=1\n");
  MutexIniFile f(path_.c_str(), false);
  ASSERT_TRUE(f.open_update());
  // These rows would not come back as written: "k=1" would split at its first '=', a line break
  // would start a new line, a key of blanks would trim to nothing, and "[x=y]" would read as a
  // header.
  struct Case {
    const char* name;
    const char* key;
    const char* value;
  } cases[] = {{"a]b", "k", "v"}, {"", "k", "v"}, {"s", "k=1", "v"}, {"s", "k", "line\nbreak"},
               {"s\n[x", "k", "v"}, {"s", "  ", "v"}, {"s", "[x", "y]"},
               // outer blanks of a name would be lost on reading
               {" s", "k", "v"}, {"s\x0b", "k", "v"}, {"s\t", "k", "v"}};
  // Lines the reader would refuse as over-long.
  const std::string long_name(510, 'n'), long_value(510, 'v');
  // The brackets turn 510 characters into 512, and so does "k=" in front of the value, one more
  // than the 511 the reader accepts.
  IniSection* too_long_name = ini_section_create(long_name.c_str());
  EXPECT_FALSE(f.write_section(too_long_name));
  EXPECT_EQ(INI_BAD_TEXT, f.status());
  ini_section_destroy(too_long_name);
  IniSection* too_long_entry = ini_section_create("s");
  ini_section_add(too_long_entry, "k", long_value.c_str());
  EXPECT_FALSE(f.write_section(too_long_entry));
  EXPECT_EQ(INI_BAD_TEXT, f.status());
  ini_section_destroy(too_long_entry);
  for (const Case& c : cases) {
    IniSection* s = ini_section_create(c.name);
    ini_section_add(s, c.key, c.value);
    EXPECT_FALSE(f.write_section(s)) << c.name << "/" << c.key;
    EXPECT_EQ(INI_BAD_TEXT, f.status());
    ini_section_destroy(s);
  }
  EXPECT_EQ("[a]\nx=1\n", read_file());
}

TEST_F(IniFileTest, ChangeByAnotherProcessIsNoticed) {
  write_file("[s]\nk=old\n");
  MutexIniFile f(path_.c_str(), false);
  ASSERT_TRUE(f.open_read());
  IniSection* s = f.read_section("s");
  EXPECT_STREQ("old", ini_section_value(s, "k"));
  ini_section_destroy(s);
  pid_t pid = fork();
  // The child must leave through _exit: returning would run the rest of this test and TearDown a
  // second time. Its exit code carries the result, 1 for a failed open and 2 for a failed write.
  if (pid == 0) {
    MutexIniFile other(path_.c_str(), false);
    if (!other.open_update()) _exit(1);
    IniSection* n = ini_section_create("s");
    ini_section_add(n, "k", "new");
    bool ok = other.write_section(n);
    ini_section_destroy(n);
    _exit(ok ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  s = f.read_section("s");
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("new", ini_section_value(s, "k"));
  ini_section_destroy(s);
  // An edit in place of the same size is noticed too (modification time).
  write_file("[s]\nk=xyz\n");
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // Writes close together can get the same modification time on a coarse clock, so it is set five
  // seconds ahead.
  times[1].tv_sec = time(nullptr) + 5;
  times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path_.c_str(), times, 0);
  s = f.read_section("s");
  EXPECT_STREQ("xyz", ini_section_value(s, "k"));
  ini_section_destroy(s);
}

// Each write reads the whole file and replaces it, so without a lock held across both steps one
// process would drop a section the other had just added.
TEST_F(IniFileTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
  write_file("");
  constexpr int kPerProcess = 25;
  pid_t kids[2];
  for (int p = 0; p < 2; ++p) {
    kids[p] = fork();
    if (kids[p] == 0) {
      MutexIniFile f(path_.c_str(), false);
      if (!f.open_update()) _exit(1);
      for (int i = 0; i < kPerProcess; ++i) {
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        IniSection* s = ini_section_create(name.c_str());
        ini_section_add(s, "i", std::to_string(i).c_str());
        if (!f.write_section(s)) _exit(2);
        ini_section_destroy(s);
      }
      _exit(0);
    }
  }
  // Waiting starts after both children are forked, so that their writes can overlap.
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  MutexIniFile f(path_.c_str(), false);
  ASSERT_TRUE(f.open_read());
  // The names p0_0 to p1_24 are all different, so a lost update shows as fewer than 50 sections.
  EXPECT_EQ(size_t(2 * kPerProcess), names_of(f).size());
  EXPECT_EQ((std::vector<std::string>{"rowan.ini"}), dir_entries());
}

}  // namespace
