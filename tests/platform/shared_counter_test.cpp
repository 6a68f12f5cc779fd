/*
 * Tests a counter that separate processes and threads draw 32-bit values from, kept in a POSIX
 * shared memory object. Each test takes its own object name from CounterName, opens the counter
 * with a seed and checks the values drawn. The first tests look at the object itself, its stored
 * words and its permission bits; the later ones draw from forked children, from a process that
 * gets killed, and from threads sharing one handle.
 */
#include "platform/shared_counter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The process id keeps two runs of this program at the same time apart. Forked children use the
// string built before the fork, so they open their parent's object.
std::string unique_name(const char* what) {
  return "/rowan-test-" + std::string(what) + "-" + std::to_string(getpid());
}

// Owns a counter name for one test and removes it afterwards.
struct CounterName {
  // An object left under this name by a run that crashed would keep its old count and ignore the
  // seed, so it is removed first.
  explicit CounterName(const char* what) : name(unique_name(what)) { shm_unlink(name.c_str()); }
  ~CounterName() { shm_unlink(name.c_str()); }
  std::string name;
};

// A pipe may hand over fewer bytes than asked, so it reads on until n have come; an end of file or
// an error before that gives false.
bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

TEST(SharedCounter, SeedMarkerAndOwnerOnlyMode) {
  CounterName n("seed");
  PlatSharedCounter* c = plat_shared_counter_open(n.name.c_str(), 1000);
  ASSERT_NE(c, nullptr);
  uint32_t v = 0;
  ASSERT_TRUE(plat_shared_counter_next(c, &v));
  EXPECT_EQ(v, 1000u);
  ASSERT_TRUE(plat_shared_counter_next(c, &v));
  EXPECT_EQ(v, 1001u);
  // A second opener finds the running counter and does not reseed it.
  PlatSharedCounter* d = plat_shared_counter_open(n.name.c_str(), 5);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(plat_shared_counter_next(d, &v));
  EXPECT_EQ(v, 1002u);
  plat_shared_counter_close(d);
  plat_shared_counter_close(c);

  int fd = shm_open(n.name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  uint32_t words[2];
  EXPECT_EQ(pread(fd, words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
  EXPECT_EQ(words[0], PLAT_SHARED_COUNTER_MARKER);
  // The second word holds the next value to hand out: 1000, 1001 and 1002 are drawn, so 1003 is
  // stored.
  EXPECT_EQ(words[1], 1003u);
  close(fd);
}

TEST(SharedCounter, RefusesObjectOpenToOthers) {
  CounterName n("open");
  int fd = shm_open(n.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The umask can strip bits from the mode given to shm_open, so fchmod sets them exactly.
  ASSERT_EQ(fchmod(fd, 0666), 0);
  close(fd);
  errno = 0;
  EXPECT_EQ(plat_shared_counter_open(n.name.c_str(), 1), nullptr);
  EXPECT_EQ(errno, EACCES);
}

TEST(SharedCounter, TwoProcessesNeverDrawTheSameValue) {
  CounterName n("procs");
  constexpr int kDraws = 20000;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t pids[2];
  int results[2];
  for (int k = 0; k < 2; ++k) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The read below ends only when every write end is closed, so each child must drop its
      // inherited copy.
      close(start[1]);
      close(out[0]);
      char go;
      if (read(start[0], &go, 1) < 0) _exit(3);  // released when the parent closes
      // The seed lies 4096 below 2^32, so the 40000 draws of both children run past the top of the
      // range.
      PlatSharedCounter* c = plat_shared_counter_open(n.name.c_str(), 0xFFFFF000u);
      if (c == nullptr) _exit(2);
      std::vector<uint32_t> values(kDraws);
      for (auto& v : values)
        if (!plat_shared_counter_next(c, &v)) _exit(4);
      plat_shared_counter_close(c);
      size_t bytes = values.size() * sizeof(uint32_t);
      const char* p = reinterpret_cast<const char*>(values.data());
      while (bytes > 0) {
        ssize_t w = write(out[1], p, bytes);
        if (w <= 0) _exit(5);
        p += w;
        bytes -= static_cast<size_t>(w);
      }
      _exit(0);
    }
    close(out[1]);
    pids[k] = pid;
    results[k] = out[0];
  }
  close(start[0]);
  close(start[1]);  // both children start drawing now

  std::vector<uint32_t> all;
  for (int k = 0; k < 2; ++k) {
    std::vector<uint32_t> values(kDraws);
    // Read before waitpid: a child writes 80000 bytes, more than a Linux pipe holds by default,
    // and could not exit while nobody reads.
    EXPECT_TRUE(read_all(results[k], values.data(), values.size() * sizeof(uint32_t)));
    close(results[k]);
    all.insert(all.end(), values.begin(), values.end());
    int status = 0;
    ASSERT_EQ(waitpid(pids[k], &status, 0), pids[k]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a value was drawn twice";
  EXPECT_EQ(all.size(), static_cast<size_t>(2 * kDraws));
}

TEST(SharedCounter, DeadHolderDoesNotBlockOthers) {
  CounterName n("dead");
  PlatSharedCounter* c = plat_shared_counter_open(n.name.c_str(), 1);
  ASSERT_NE(c, nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PlatSharedCounter* mine = plat_shared_counter_open(n.name.c_str(), 1);
    uint32_t v;
    for (;;) plat_shared_counter_next(mine, &v);  // killed somewhere in here
  }
  usleep(50000);
  kill(pid, SIGKILL);
  int status = 0;
  // Once reaped, the child is surely gone before the draw below.
  waitpid(pid, &status, 0);
  uint32_t v = 0;
  EXPECT_TRUE(plat_shared_counter_next(c, &v));  // the lock died with its process
  plat_shared_counter_close(c);
}

TEST(SharedCounterConcurrent, ThreadsOfOneProcessShareOneHandle) {
  CounterName n("threads");
  PlatSharedCounter* c = plat_shared_counter_open(n.name.c_str(), 0);
  ASSERT_NE(c, nullptr);
  constexpr int kThreads = 4;
  constexpr int kDraws = 2000;
  // Each thread appends only to its own vector, so the lists need no lock.
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kDraws; ++k) {
        uint32_t v;
        if (plat_shared_counter_next(c, &v)) drawn[t].push_back(v);
      }
    });
  for (auto& th : threads) th.join();
  plat_shared_counter_close(c);
  std::vector<uint32_t> all;
  for (auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
  std::sort(all.begin(), all.end());
  // Seeded with 0, 8000 draws must give exactly 0 to 7999; a duplicate or a gap puts some value
  // off its index.
  for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], k);
}
