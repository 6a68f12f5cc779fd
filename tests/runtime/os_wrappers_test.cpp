/*
 * Checks the runtime's wrappers over Linux calls against the raw system calls and the C library:
 * file access, share modes, calendar arithmetic, host text, a counter shared between processes,
 * and thread start with a prompt lock. File tests each get a fresh directory, and the steps within
 * one test build on each other, so their order matters. The counter test forks and gathers both
 * processes' values through a pipe before comparing them.
 */
#include "runtime/os_wrappers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A scratch directory removed with everything in it.
class ScratchDir : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rowan-os-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace

TEST_F(ScratchDir, FileWrappersPassThrough) {
  std::string f = path("data.bin");
  int fd = sys_open(f.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The open call passes no O_CLOEXEC, so the flag must come from the wrapper itself.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(sys_write(fd, "rowan", 5), 5);
  EXPECT_EQ(sys_tell(fd), 5);
  EXPECT_EQ(sys_lseek(fd, 1, SEEK_SET), 1);
  // Zeroed, so the four bytes read from offset 1 end in a terminator and compare as a string.
  char buf[8] = {};
  EXPECT_EQ(sys_read(fd, buf, 4), 4);
  EXPECT_STREQ(buf, "owan");

  // Growing past the end extends with zeros; shrinking cuts.
  EXPECT_EQ(sys_chsize(fd, int64_t{5} << 30), 0);  // sparse 5 GiB: beyond 32 bits
  StatRecord st{};
  ASSERT_EQ(sys_fstat(fd, &st), 0);
  EXPECT_EQ(st.size, int64_t{5} << 30);
  EXPECT_EQ(sys_chsize(fd, 3), 0);
  ASSERT_EQ(sys_stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.size, 3);
  EXPECT_EQ(st.mode & 0777, 0600u);
  EXPECT_EQ(st.user_id, geteuid());
  EXPECT_EQ(st.link_count, 1u);
  EXPECT_GT(st.modification_time, 1600000000);
  struct stat raw {};
  ASSERT_EQ(stat(f.c_str(), &raw), 0);
  EXPECT_EQ(st.inode, raw.st_ino);
  EXPECT_EQ(st.device, raw.st_dev);
  EXPECT_EQ(sys_close(fd), 0);

  errno = 0;
  // ftruncate on descriptor -1 gives EBADF; the wrapper is expected to report ENOSPC instead.
  // Clearing errno first keeps a stale value from passing the check.
  EXPECT_EQ(sys_chsize(-1, 10), -1);
  EXPECT_EQ(errno, ENOSPC);

  EXPECT_EQ(sys_access(f.c_str(), F_OK), 0);
  EXPECT_EQ(sys_rename(f.c_str(), path("moved").c_str()), 0);
  EXPECT_NE(sys_access(f.c_str(), F_OK), 0);
  EXPECT_EQ(sys_remove(path("moved").c_str()), 0);
  EXPECT_EQ(sys_stat(f.c_str(), &st), -1);

  EXPECT_EQ(sys_mkdir(path("sub").c_str()), 0);
  ASSERT_EQ(sys_stat(path("sub").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 077, 0u);  // owner only
  EXPECT_TRUE(S_ISDIR(st.mode));
}

TEST_F(ScratchDir, ChmodTogglesOwnerWriteOnly) {
  std::string f = path("ro");
  int fd = sys_open(f.c_str(), O_WRONLY | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  sys_close(fd);
  // The mode given to open is cut by the umask, for example to 0600 under 077. Setting it again
  // makes the starting bits exact.
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  // Only the owner write bit 0200 goes: 0640 becomes 0440. The later SYS_S_IWRITE call adds it
  // back and leaves the read bits alone.
  EXPECT_EQ(sys_chmod(f.c_str(), SYS_S_IREAD), 0);
  StatRecord st{};
  ASSERT_EQ(sys_stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0777, 0440u);  // read bits kept
  EXPECT_EQ(sys_chmod(f.c_str(), SYS_S_IWRITE), 0);  // the "make writable" of temp files
  ASSERT_EQ(sys_stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0777, 0640u);
  EXPECT_EQ(sys_chmod(path("none").c_str(), SYS_S_IWRITE), -1);
}

TEST_F(ScratchDir, SharingModes) {
  std::string f = path("shared");
  // All opens in this test come from one process, so a share mode has to hold between single
  // opens, not just between processes.
  int a = sys_sopen(f.c_str(), O_RDWR | O_CREAT, SYS_SH_DENYNO, 0600);
  ASSERT_GE(a, 0);
  int b = sys_sopen(f.c_str(), O_RDONLY, SYS_SH_DENYNO, 0);
  EXPECT_GE(b, 0);
  errno = 0;
  EXPECT_EQ(sys_sopen(f.c_str(), O_RDWR, SYS_SH_DENYRW, 0), -1);  // others have it open
  EXPECT_EQ(errno, EACCES);
  sys_close(a);
  sys_close(b);
  int x = sys_sopen(f.c_str(), O_RDWR, SYS_SH_DENYWR, 0);
  ASSERT_GE(x, 0);
  // A deny-write holder keeps out even a reader that denies nothing itself. Closing x lifts this,
  // as the next open shows.
  EXPECT_EQ(sys_sopen(f.c_str(), O_RDONLY, SYS_SH_DENYNO, 0), -1);
  sys_close(x);
  int y = sys_sopen(f.c_str(), O_RDONLY, SYS_SH_DENYNO, 0);
  EXPECT_GE(y, 0);
  sys_close(y);
}

TEST(LocalTime, GregorianLeapYears) {
  struct Case {
    int year;
    bool leap;
  };
  // The century years matter most: 1900 and 2100 divide by 100 but not by 400 and are common
  // years, while 1600, 2000 and 2400 are leap years.
  const Case cases[] = {{1900, false}, {1996, true}, {2000, true}, {2023, false},
                        {2024, true},  {2100, false}, {2400, true}, {1600, true}};
  for (const Case& c : cases) EXPECT_EQ(sys_is_leap_year(c.year), c.leap) << c.year;
  // 1 March is day 59 in a common year, 60 in a leap year.
  EXPECT_EQ(sys_day_of_year(1900, 2, 1), 59);
  EXPECT_EQ(sys_day_of_year(2100, 2, 1), 59);
  EXPECT_EQ(sys_day_of_year(2000, 2, 1), 60);
  // Months and the result count from 0, days of the month from 1: 31 December 2024 is 335 days of
  // earlier months plus 30, so 365.
  EXPECT_EQ(sys_day_of_year(2024, 11, 31), 365);
  EXPECT_EQ(sys_day_of_year(2023, 11, 31), 364);
  EXPECT_EQ(sys_day_of_year(2024, 0, 1), 0);
}

TEST(LocalTime, DayOfYearAgreesWithCalendarLibrary) {
  // Every day from 1890 to 2110 against timegm/gmtime_r.
  for (int64_t day = -29220; day <= 51500; ++day) {
    time_t t = static_cast<time_t>(day * 86400);
    tm parts{};
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    // tm_year counts from 1900 and needs the offset; tm_mon and tm_yday already count from 0.
    // ASSERT stops at the first wrong day instead of reporting thousands.
    ASSERT_EQ(sys_day_of_year(parts.tm_year + 1900, parts.tm_mon, parts.tm_mday), parts.tm_yday)
        << parts.tm_year + 1900 << "-" << parts.tm_mon + 1 << "-" << parts.tm_mday;
  }
}

TEST(LocalTime, NowMatchesLibrary) {
  LocalTimeParts p{};
  time_t before = time(nullptr);
  sys_localtime(&p);
  tm ref{};
  localtime_r(&before, &ref);
  // The year keeps the C library's base, so 2024 is stored as 124, unlike the full year
  // sys_day_of_year takes.
  EXPECT_EQ(p.year, ref.tm_year);
  EXPECT_EQ(p.month, ref.tm_mon);
  EXPECT_EQ(p.day_of_year, ref.tm_yday);
  EXPECT_EQ(p.day_of_week, ref.tm_wday);
  // A negative tm_isdst means unknown and counts as no daylight time.
  EXPECT_EQ(p.daylight, ref.tm_isdst > 0 ? 1 : 0);
}

TEST(OsText, ComputerNameAndVersion) {
  char name[32];
  std::memset(name, 'x', sizeof name);
  os_computer_name(name, sizeof name);
  // The name is held to 15 characters although this buffer has room for 31.
  EXPECT_LE(std::strlen(name), 15u);
  char one[1] = {'x'};
  os_computer_name(one, 1);
  EXPECT_EQ(one[0], '\0');
  char three[3];
  os_computer_name(three, sizeof three);
  EXPECT_LE(std::strlen(three), 2u);
  // A short buffer gets the start of the same name: size 3 leaves two characters and the
  // terminator.
  EXPECT_EQ(std::string(name).substr(0, std::strlen(three)), three);

  char v[128];
  os_version_text(v, sizeof v);
  EXPECT_EQ(std::string(v).rfind("Linux ", 0), 0u) << v;
  char small[8];
  os_version_text(small, sizeof small);
  EXPECT_EQ(std::strlen(small), 7u);
}

TEST(OsSharedCounter, ProcessesDrawDistinctValues) {
  // The product counter itself, shared with any engine of this user that runs now:
  // values must still be distinct and increasing within each process.
  SharedCounterHandle c = os_shared_counter_open();
  ASSERT_NE(c, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  constexpr int kDraws = 5000;
  if (pid == 0) {
    close(fds[0]);
    // The child opens its own handle, so the processes meet through the named object and not
    // through an inherited handle.
    SharedCounterHandle mine = os_shared_counter_open();
    // _exit skips the test framework's exit handlers and buffered output copied by fork. The codes
    // 2, 3 and 4 tell which step failed.
    if (mine == nullptr) _exit(2);
    for (int k = 0; k < kDraws; ++k) {
      uint32_t v;
      if (os_shared_counter_next(mine, &v) != 1) _exit(3);
      // The child's 5000 values take 20000 bytes, which fit in a default Linux pipe, so it need
      // not wait for the parent to start reading.
      if (write(fds[1], &v, sizeof v) != sizeof v) _exit(4);
    }
    _exit(0);
  }
  // While the parent keeps a write end open, the read loop below never sees end of file.
  close(fds[1]);
  std::vector<uint32_t> all;
  for (int k = 0; k < kDraws; ++k) {
    uint32_t v;
    ASSERT_EQ(os_shared_counter_next(c, &v), 1);
    all.push_back(v);
  }
  uint32_t v;
  while (read(fds[0], &v, sizeof v) == sizeof v) all.push_back(v);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  os_shared_counter_close(c);
  ASSERT_EQ(all.size(), static_cast<size_t>(2 * kDraws));
  // Sorting puts equal values side by side, so one adjacent_find covers duplicates within and
  // across the processes.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());

  int fd = shm_open(os_shared_counter_name(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);
}

namespace {
std::atomic<int> g_ran{0};
void count_run(void* arg) { g_ran.fetch_add(*static_cast<int*>(arg)); }
}  // namespace

TEST(OsThreads, StartAndPromptLock) {
  // Static because nothing joins the started thread: it could still read the argument after a
  // failed test has returned.
  static int three = 3;
  g_ran = 0;  // a repeated run starts afresh
  int id = os_start_thread(count_run, 0, &three);
  EXPECT_GT(id, 0);
  for (int k = 0; k < 2000 && g_ran.load() == 0; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g_ran.load(), 3);

  os_prompt_lock_init();
  os_prompt_lock_enter();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    os_prompt_lock_enter();
    entered = true;
    os_prompt_lock_leave();
  });
  // Gives the other thread time to reach the lock; if the lock did not exclude it, entered would
  // be set by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered.load());
  // Must come before the join, since the other thread cannot finish until the lock is free. The
  // lock is deleted only after that thread has ended.
  os_prompt_lock_leave();
  other.join();
  EXPECT_TRUE(entered.load());
  os_prompt_lock_delete();
}
