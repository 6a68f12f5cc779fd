#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache_test_support.h"
#include "host/server_options.h"
#include "platform/file_faults.h"
#include "platform/file_io.h"
#include "runtime/engine_heap.h"

namespace {

class OsFileTest : public ::testing::Test {
 protected:
  void TearDown() override { test_file_faults_reset(); }

  // An OsFile owned by the fixture, destroyed at the end of the test.
  OsFile* make(const std::string& name) {
    files_.emplace_back(new OsFile);
    file_init_named(files_.back().get(), name.c_str());
    return files_.back().get();
  }
  ~OsFileTest() override {
    for (auto& f : files_) file_destroy(f.get());
  }

  ScratchDir dir_;
  std::vector<std::unique_ptr<OsFile>> files_;
};

constexpr uint32_t RW = FILE_OPEN_READ_WRITE | FILE_OPEN_BINARY;

}  // namespace

// The identity, not the name, decides: every way of naming one file is refused while it
// is held exclusive or deny-write; deny-none opens are not checked.
TEST_F(OsFileTest, SecondOpenOfOneFileIsRefusedWhateverTheName) {
  std::string db = dir_.file("main.db");
  write_whole_file(db, std::string(4096, 'x'));
  ASSERT_EQ(::link(db.c_str(), dir_.file("hard.db").c_str()), 0);
  ASSERT_EQ(::symlink(db.c_str(), dir_.file("soft.db").c_str()), 0);
  std::filesystem::create_directory(dir_.file("sub"));

  struct Case {
    uint32_t first_share;
    std::string second_name;
    uint32_t second_share;
    int32_t expected;
  };
  const Case cases[] = {
      {FILE_SHARE_EXCLUSIVE, db, FILE_SHARE_EXCLUSIVE, FILE_OPEN_ALREADY_OPEN},
      {FILE_SHARE_EXCLUSIVE, dir_.file("hard.db"), FILE_SHARE_EXCLUSIVE, FILE_OPEN_ALREADY_OPEN},
      {FILE_SHARE_EXCLUSIVE, dir_.file("soft.db"), FILE_SHARE_EXCLUSIVE, FILE_OPEN_ALREADY_OPEN},
      {FILE_SHARE_EXCLUSIVE, dir_.file("sub/../main.db"), FILE_SHARE_DENY_WRITE,
       FILE_OPEN_ALREADY_OPEN},
      {FILE_SHARE_DENY_WRITE, dir_.file("hard.db"), FILE_SHARE_EXCLUSIVE, FILE_OPEN_ALREADY_OPEN},
      {FILE_SHARE_DENY_WRITE, dir_.file("soft.db"), FILE_SHARE_DENY_WRITE, FILE_OPEN_ALREADY_OPEN},
      {FILE_SHARE_EXCLUSIVE, dir_.file("soft.db"), FILE_SHARE_DENY_NONE, FILE_OPEN_OK},
      {FILE_SHARE_DENY_NONE, dir_.file("hard.db"), FILE_SHARE_EXCLUSIVE, FILE_OPEN_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_name + " share " + std::to_string(c.second_share));
    OsFile first;
    OsFile second;
    file_init_named(&first, db.c_str());
    file_init_named(&second, c.second_name.c_str());
    ASSERT_EQ(file_open(&first, RW, c.first_share, FILE_MODE_READ_WRITE, 0), FILE_OPEN_OK);
    EXPECT_EQ(file_open(&second, RW, c.second_share, FILE_MODE_READ_WRITE, 0), c.expected);
    EXPECT_EQ(dbfile_result_of_open(c.expected),
              c.expected == FILE_OPEN_OK ? DBFILE_OK : DBFILE_ALREADY_OPEN);
    file_destroy(&second);
    file_destroy(&first);
  }
  // Closed files are unlisted: the file opens again.
  OsFile again;
  file_init_named(&again, dir_.file("soft.db").c_str());
  EXPECT_EQ(file_open(&again, RW, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), FILE_OPEN_OK);
  file_destroy(&again);
}

TEST_F(OsFileTest, ReopenWithReplacedLeavesExactlyOneListed) {
  std::string db = dir_.file("main.db");
  write_whole_file(db, "header");
  OsFile* a = make(db);
  OsFile* b = make(db);
  OsFile* c = make(db);
  ASSERT_EQ(file_open(a, FILE_OPEN_READ_ONLY, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), 0);
  ASSERT_EQ(file_open(b, RW, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0, a), FILE_OPEN_OK);
  EXPECT_EQ(a->handle, -1);
  EXPECT_EQ(file_open(c, RW, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), FILE_OPEN_ALREADY_OPEN);
  file_close(b);
  EXPECT_EQ(file_open(c, RW, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), FILE_OPEN_OK);
  // Reopening deny-none in place of an exclusive holder unlists the holder as well.
  OsFile* d = make(db);
  ASSERT_EQ(file_open(d, RW, FILE_SHARE_DENY_NONE, FILE_MODE_READ_WRITE, 0, c), FILE_OPEN_OK);
  EXPECT_EQ(c->handle, -1);
  EXPECT_EQ(file_open(a, RW, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), FILE_OPEN_OK);
}

// Another process holding the file exclusive refuses our open with the sharing status.
TEST_F(OsFileTest, OtherProcessHoldingTheFileGivesSharingViolation) {
  std::string db = dir_.file("shared.db");
  write_whole_file(db, "data");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(db.c_str(), O_RDWR);
    int rc = fd >= 0 ? plat_file_share_lock(fd, true) : 1;
    char byte = rc == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  OsFile* f = make(db);
  EXPECT_EQ(file_open(f, RW, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), FILE_OPEN_SHARING);
  EXPECT_EQ(dbfile_result_of_open(FILE_OPEN_SHARING), DBFILE_SHARING_VIOLATION);
  EXPECT_EQ(f->handle, -1);
  // A deny-none open is not refused.
  OsFile* g = make(db);
  EXPECT_EQ(file_open(g, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_NONE, FILE_MODE_READ_WRITE, 0), 0);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(file_open(f, RW, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), FILE_OPEN_OK);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(OsFileTest, DispositionsAndFailures) {
  std::string keep = dir_.file("keep.db");
  write_whole_file(keep, "contents");
  OsFile* f = make(keep);
  ASSERT_EQ(file_open(f, RW | FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE, FILE_SHARE_DENY_NONE,
                      FILE_MODE_READ_WRITE, 0),
            FILE_OPEN_OK);
  EXPECT_EQ(file_size64(f), 8u);  // create with truncate keeps an existing file's contents
  file_close(f);
  ASSERT_EQ(file_open(f, RW | FILE_OPEN_TRUNCATE, FILE_SHARE_DENY_NONE, FILE_MODE_READ_WRITE, 0), 0);
  EXPECT_EQ(file_size64(f), 0u);
  file_close(f);

  // Write-only opens in either registered share mode.
  for (uint32_t share : {FILE_SHARE_EXCLUSIVE, FILE_SHARE_DENY_WRITE}) {
    OsFile* w = make(keep);
    EXPECT_EQ(file_open(w, FILE_OPEN_WRITE_ONLY, share, FILE_MODE_READ_WRITE, 0), FILE_OPEN_OK);
    file_close(w);
  }

  OsFile* missing = make(dir_.file("none.db"));
  EXPECT_EQ(file_open(missing, RW, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), FILE_OPEN_NOT_FOUND);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(file_open(missing, RW | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("none.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A dangling symbolic link is never followed to create its target.
  ASSERT_EQ(::symlink(dir_.file("target.db").c_str(), dir_.file("dangling.db").c_str()), 0);
  OsFile* link = make(dir_.file("dangling.db"));
  EXPECT_NE(file_open(link, RW | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("target.db")));

  // A FIFO is refused at once instead of blocking the open.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  OsFile* fifo = make(dir_.file("fifo"));
  EXPECT_EQ(file_open(fifo, FILE_OPEN_READ_ONLY, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0),
            FILE_OPEN_FAILED);

  OsFile* directory = make(dir_.path());
  EXPECT_EQ(file_open(directory, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_NONE, FILE_MODE_READ_WRITE, 0),
            FILE_OPEN_FAILED);
  EXPECT_EQ(directory->handle, -1);
}

TEST_F(OsFileTest, NamesAreSetOnce) {
  OsFile f;
  file_init_named(&f, "/tmp/a.db");
  file_set_name(&f, "/tmp/a.db");  // the same name again is allowed
  EXPECT_THROW(
      {
        try {
          file_set_name(&f, "/tmp/b.db");
        } catch (const TestFatalError& e) {
          EXPECT_EQ(e.check_number, CHECK_FILE_NAME);
          throw;
        }
      },
      TestFatalError);
  file_clear_name(&f);
  file_set_name(&f, nullptr);  // no name for an unnamed file: nothing to do
  EXPECT_EQ(f.name, nullptr);
  file_set_name(&f, "/tmp/b.db");
  EXPECT_STREQ(f.name, "/tmp/b.db");
  file_destroy(&f);
}

TEST_F(OsFileTest, TransfersAtLargeOffsetsAndUnalignedReads) {
  OsFile* f = make(dir_.file("big.db"));
  ASSERT_EQ(file_open(f, RW | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), 0);
  alignas(4096) static uint8_t page[8192];
  for (size_t i = 0; i < sizeof page; ++i) page[i] = static_cast<uint8_t>(i * 7 + 3);
  // Block 0x100000 of 8 KB lies at 8 GB: the product is taken in 64 bits.
  ASSERT_EQ(file_write_at(f, page, sizeof page, 0x100000, 8192), 1);
  ASSERT_EQ(file_write_at(f, page, sizeof page, 0, 8192), 1);
  EXPECT_EQ(file_size64(f), 0x100000ull * 8192 + 8192);
  uint32_t high = 0;
  EXPECT_EQ(file_size(f, &high), 8192u);
  EXPECT_EQ(high, 2u);
  EXPECT_EQ(file_size_blocks(f, 13), 0x100001u);
  alignas(4096) static uint8_t back[8192];
  ASSERT_EQ(file_read_at(f, back, sizeof back, 0x100000, 8192), 1);
  EXPECT_EQ(std::memcmp(back, page, sizeof page), 0);
  // Unaligned in offset, length and memory: 100 bytes at offset 1000.
  uint8_t small[101];
  ASSERT_EQ(file_read_at(f, small + 1, 100, 1000, 1), 1);
  EXPECT_EQ(std::memcmp(small + 1, page + 1000, 100), 0);
  // A read past the end is short and fails.
  EXPECT_EQ(file_read_at(f, back, sizeof back, 0x100001, 8192), 0);
  EXPECT_EQ(file_flush(f), 1);
}

TEST_F(OsFileTest, UnbufferedFilesStillSyncAndBounceUnalignedReads) {
  OsFile* f = make(dir_.file("direct.db"));
  ASSERT_EQ(file_open(f, RW | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), 0);
  if ((f->creation_flags & FILE_CREATION_NO_BUFFERING) == 0)
    GTEST_SKIP() << "the scratch file system does not offer direct I/O";
  alignas(512) static uint8_t page[4096];
  for (size_t i = 0; i < sizeof page; ++i) page[i] = static_cast<uint8_t>(i ^ 0x5a);
  ASSERT_EQ(file_write_at(f, page, sizeof page, 0, 4096), 1);
  uint8_t small[100];
  ASSERT_EQ(file_read_at(f, small, 100, 1000, 1), 1);
  EXPECT_EQ(std::memcmp(small, page + 1000, 100), 0);
  // Near the end of a file whose size is not aligned, the covering span is short: the
  // bytes asked for decide.
  std::string odd(1100, 'o');
  write_whole_file(dir_.file("odd.db"), odd);
  OsFile* o = make(dir_.file("odd.db"));
  ASSERT_EQ(file_open(o, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_WRITE, FILE_MODE_READ_WRITE, 0), 0);
  ASSERT_NE(o->creation_flags & FILE_CREATION_NO_BUFFERING, 0u);
  EXPECT_EQ(file_read_at(o, small, 50, 1040, 1), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 50), odd.substr(1040, 50));
  EXPECT_EQ(file_read_at(o, small, 100, 1040, 1), 0);
  // The flush of an unbuffered file reaches fdatasync: an armed sync failure fires.
  test_file_fail_op(FileFaultOp::SYNC, EIO, 0, f->handle);
  EXPECT_EQ(file_flush(f), 0);
  EXPECT_EQ(test_file_faults_fired(), 1u);
  // Buffered option: never direct.
  OsFile* g = make(dir_.file("buffered.db"));
  ASSERT_EQ(file_open(g, RW | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE,
                      FILE_OPTION_BUFFERED),
            0);
  EXPECT_EQ(g->creation_flags & FILE_CREATION_NO_BUFFERING, 0u);
}

// A failed sync is never forgotten: a later flush that would succeed still fails.
TEST_F(OsFileTest, FailedSyncIsSticky) {
  OsFile* f = make(dir_.file("sync.db"));
  ASSERT_EQ(file_open(f, RW | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), 0);
  alignas(512) static uint8_t page[512] = {1, 2, 3};
  ASSERT_EQ(file_write_at(f, page, sizeof page, 0, 512), 1);
  test_file_fail_op(FileFaultOp::SYNC, EIO, 1);  // the second sync fails
  EXPECT_EQ(file_flush(f), 1);
  EXPECT_EQ(file_flush(f), 0);
  EXPECT_EQ(file_flush(f), 0);
  EXPECT_EQ(test_file_faults_fired(), 1u);
}

TEST_F(OsFileTest, InjectedWriteFailureAndDroppedUnsyncedWrites) {
  OsFile* f = make(dir_.file("crash.db"));
  ASSERT_EQ(file_open(f, RW | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE,
                      FILE_OPTION_BUFFERED),
            0);
  std::string a(1024, 'a');
  std::string b(1024, 'b');
  test_file_track_unsynced(true);
  ASSERT_EQ(file_write_at(f, a.data(), 1024, 0, 1024), 1);
  ASSERT_EQ(file_flush(f), 1);
  ASSERT_EQ(file_write_at(f, b.data(), 1024, 0, 1024), 1);   // overwrite, not synced
  ASSERT_EQ(file_write_at(f, b.data(), 1024, 1, 1024), 1);   // extension, not synced
  test_file_fail_op(FileFaultOp::WRITE, ENOSPC, 0, f->handle);
  EXPECT_EQ(file_write_at(f, b.data(), 1024, 2, 1024), 0);   // a full disk writes nothing
  EXPECT_EQ(file_size64(f), 2048u);
  EXPECT_EQ(test_file_drop_unsynced(), 2u);
  EXPECT_EQ(read_whole_file(dir_.file("crash.db")), a);
}

// The power-off of a process whose other threads still run: it waits for the sync under way
// (held in the seam's sync hook) to end, and after it no write, sync or rename of any thread
// reaches the file system. In a child process: the power stays off for good.
TEST_F(OsFileTest, ThePowerOffWaitsForTheOperationUnderWayAndStopsEveryLaterOne) {
  const std::string path = dir_.file("power.db");
  const std::string moved = dir_.file("power-moved.db");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fails = 0;
    auto expect = [&](bool ok, int bit) {
      if (!ok) fails |= bit;
    };
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    expect(fd >= 0, 1);
    const std::string a(512, 'a'), b(512, 'b');
    test_file_track_unsynced(true);
    expect(plat_file_write_at(fd, a.data(), a.size(), 0) == 512 && plat_file_sync_data(fd) == 0, 2);
    static std::atomic<int> in_hook{0};
    static std::atomic<bool> hook_left{false};
    test_file_hold_syncs(
        [](int, void*) {
          in_hook = 1;
          ::usleep(200 * 1000);
          hook_left = true;
        },
        nullptr, fd);
    std::thread syncing([&] { (void)plat_file_sync_data(fd); });
    while (in_hook.load() == 0) ::usleep(1000);
    test_file_power_off();
    expect(hook_left.load(), 4);  // the sync under way ended first
    std::atomic<int> after{0};
    std::thread writer([&] {
      (void)plat_file_write_at(fd, b.data(), b.size(), 0);
      after |= 1;
    });
    std::thread renamer([&] {
      (void)plat_file_rename(path.c_str(), moved.c_str());
      after |= 2;
    });
    ::usleep(200 * 1000);
    expect(after.load() == 0, 8);
    char now[512];
    expect(::pread(fd, now, sizeof now, 0) == 512 && std::string(now, 512) == a, 16);
    expect(std::filesystem::exists(path) && !std::filesystem::exists(moved), 32);
    syncing.join();
    std::_Exit(fails);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): 1 open, 2 first write, 4 the sync under way "
                                       "did not end first, 8 a later operation returned, 16 the later write "
                                       "reached the file, 32 the rename happened";
}

// The seeded crash: each unsynced write is kept, lost or torn at a 512-byte boundary on its
// own, and a later kept write stays over an earlier lost one. Every sector of the file holds
// the bytes of one of the writes that covered it (or the synced base), the latest kept one.
TEST_F(OsFileTest, ASeededCrashKeepsLosesOrTearsEachUnsyncedWriteOnItsOwn) {
  constexpr uint32_t N = 6, SIZE = 4096;
  uint32_t kept_whole = 0, lost_whole = 0, torn = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const std::string path = dir_.file("seeded" + std::to_string(seed) + ".db");
    OsFile* f = make(path);
    ASSERT_EQ(file_open(f, RW | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, FILE_OPTION_BUFFERED), 0);
    std::string base(2 * SIZE, '0');
    ASSERT_EQ(file_write_at(f, base.data(), 2 * SIZE, 0, 2 * SIZE), 1);
    ASSERT_EQ(file_flush(f), 1);
    test_file_track_unsynced(true);
    // Writes 1..N over the two pages, overlapping (write i covers page i % 2).
    for (uint32_t i = 1; i <= N; ++i) {
      std::string w(SIZE, static_cast<char>('0' + i));
      ASSERT_EQ(file_write_at(f, w.data(), SIZE, i % 2, SIZE), 1);
    }
    test_file_crash(seed);
    test_file_track_unsynced(false);
    std::string now = read_whole_file(path);
    ASSERT_EQ(now.size(), 2u * SIZE);
    for (uint32_t page = 0; page < 2; ++page) {
      // Sectors of one page: a torn write leaves a prefix of its sectors; what lies under
      // them comes from earlier writes of the page. The sector values never rise again
      // after falling from the top (newest first down the page would break that).
      char first = now[page * SIZE];
      bool saw_lower = false;
      for (uint32_t s = 0; s < SIZE / 512; ++s) {
        std::string sector = now.substr(page * SIZE + s * 512, 512);
        ASSERT_EQ(sector, std::string(512, sector[0])) << "seed " << seed << " a sector is never split";
        ASSERT_TRUE(sector[0] == '0' || (sector[0] - '0') % 2 == static_cast<int>(page)) << "seed " << seed;
        if (sector[0] != first) saw_lower = true;
      }
      char newest = static_cast<char>('0' + (page == 0 ? N : N - 1));
      if (saw_lower) {
        ++torn;
      } else if (first == newest) {
        ++kept_whole;
      } else {
        ++lost_whole;
      }
    }
    file_close(f);
  }
  // Over 40 seeds all three fates happen.
  EXPECT_GT(kept_whole, 0u);
  EXPECT_GT(lost_whole, 0u);
  EXPECT_GT(torn, 0u);
}

TEST_F(OsFileTest, RenameDeleteAndModes) {
  std::string old_name = dir_.file("log.old");
  write_whole_file(old_name, "log");
  write_whole_file(dir_.file("taken.log"), "other");
  OsFile* f = make(old_name);
  EXPECT_EQ(file_rename(f, dir_.file("taken.log").c_str()), 0);  // never replaces
  EXPECT_STREQ(f->name, old_name.c_str());
  EXPECT_EQ(read_whole_file(dir_.file("taken.log")), "other");
  ASSERT_EQ(file_rename(f, dir_.file("moved.log").c_str()), 1);
  EXPECT_STREQ(f->name, dir_.file("moved.log").c_str());
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("moved.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);  // renamed files are read-only
  // Opening for writing lifts the read-only mark.
  ASSERT_EQ(file_open(f, RW, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), 0);
  file_close(f);
  uint16_t mode = 0;
  EXPECT_EQ(file_get_mode(f, &mode), 0);
  EXPECT_EQ(mode, 0x100);
  EXPECT_EQ(file_delete(dir_.file("moved.log").c_str()), 1);
  EXPECT_EQ(file_delete(dir_.file("moved.log").c_str()), 0);
}

TEST_F(OsFileTest, TimesSpaceAndFragments) {
  OsFile* f = make(dir_.file("times.db"));
  ASSERT_EQ(file_open(f, RW | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, 0), 0);
  // 31 December 2000 23:59:58 UTC.
  struct tm t {};
  t.tm_year = 100;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  time_t when = ::timegm(&t);
  ASSERT_EQ(plat_file_set_mtime(f->handle, when), 0);
  uint32_t word = file_dos_datetime(f);
  EXPECT_EQ(word >> 16, 23u * 2048 + 59 * 32 + 29);
  EXPECT_EQ(word & 0xFFFF, 20u * 512 + 12 * 32 + 31);
  // Local-time round trip at two-second resolution.
  ASSERT_EQ(file_set_mtime(f, 1000000001), 1);
  int64_t seconds = 0;
  ASSERT_EQ(file_get_mtime(f, &seconds), 1);
  EXPECT_EQ(seconds, 1000000000);
  uint32_t percent = 0;
  uint32_t megabytes = 0;
  EXPECT_EQ(file_disk_space(f, &percent, &megabytes), 1);
  EXPECT_LE(percent, 100u);
  alignas(512) static uint8_t data[65536];
  std::memset(data, 'f', sizeof data);
  ASSERT_EQ(file_write_at(f, data, sizeof data, 0, 1), 1);
  ASSERT_EQ(file_flush(f), 1);
  EXPECT_GE(file_count_fragments(f), 1u);
  EXPECT_EQ(file_read_identity(f), 1);
}

TEST_F(OsFileTest, PathsAndLocate) {
  char* full = file_make_full_path("/data/base/main.db", "extra", ".db");
  ASSERT_NE(full, nullptr);
  EXPECT_STREQ(full, "/data/base/extra.db");
  heap_free(full);
  full = file_make_full_path("/data/base/main.db", "/abs/x.log", ".db");
  EXPECT_STREQ(full, "/abs/x.log");
  heap_free(full);
  full = file_make_full_path("/data/base/main.db", "../other/y", nullptr);
  EXPECT_STREQ(full, "/data/other/y");
  heap_free(full);

  write_whole_file(dir_.file("sales.db"), "x");
  char buffer[FILE_PATH_BUFFER];
  EXPECT_EQ(file_locate(buffer, dir_.file("sales").c_str()), 1);
  EXPECT_EQ(std::string(buffer), dir_.file("sales.db"));
  EXPECT_EQ(file_path_is_file(buffer, dir_.path().c_str(), nullptr), 0);
  EXPECT_EQ(errno, EISDIR);
  g_reported_file_error = 0;
  EXPECT_EQ(file_locate(buffer, dir_.file("nothing").c_str()), 0);
  EXPECT_EQ(g_reported_file_error, ENOENT);
  EXPECT_EQ(g_reported_file_name, dir_.file("nothing"));
}

TEST_F(OsFileTest, RenameUniqueWalksTheSeries) {
  std::string log = dir_.file("db.log");
  std::string mirror = dir_.file("db.mlog");
  write_whole_file(log, "L");
  write_whole_file(mirror, "M");
  write_whole_file(dir_.file("db.AA.log"), "taken");
  write_whole_file(dir_.file("db.AB.mlg"), "taken");  // the mirror's name decides too
  char new_name[FILE_PATH_BUFFER];
  char new_mirror[FILE_PATH_BUFFER];
  ASSERT_EQ(file_rename_unique(log.c_str(), new_name, mirror.c_str(), new_mirror), 1);
  EXPECT_EQ(std::string(new_name), dir_.file("db.AC.log"));
  EXPECT_EQ(std::string(new_mirror), dir_.file("db.AC.mlg"));
  EXPECT_EQ(read_whole_file(new_name), "L");
  EXPECT_EQ(read_whole_file(new_mirror), "M");

  // AZ taken, BA free: BA. Then with every name taken nothing is renamed.
  std::string second = dir_.file("two.log");
  write_whole_file(second, "2");
  for (char c = 'A'; c <= 'Z'; ++c) write_whole_file(dir_.file(std::string("two.A") + c + ".log"), "");
  ASSERT_EQ(file_rename_unique(second.c_str(), new_name, nullptr, nullptr), 1);
  EXPECT_EQ(std::string(new_name), dir_.file("two.BA.log"));
  std::string third = dir_.file("two.log");
  write_whole_file(third, "3");
  for (char a = 'A'; a <= 'Z'; ++a)
    for (char c = 'A'; c <= 'Z'; ++c)
      write_whole_file(dir_.file(std::string("two.") + a + c + ".log"), "");
  EXPECT_EQ(file_rename_unique(third.c_str(), new_name, nullptr, nullptr), 0);
  EXPECT_EQ(read_whole_file(third), "3");

  g_server_dated_log_names = true;
  ASSERT_EQ(file_rename_unique(third.c_str(), new_name, nullptr, nullptr), 1);
  g_server_dated_log_names = false;
  std::string base = std::filesystem::path(new_name).filename().string();
  EXPECT_EQ(base.size(), 12u);  // YYMMDD + AA + .log
  EXPECT_EQ(base.substr(6), "AA.log");
}
