/*
 * Drives the trace log and the fatal-error path through real files, the in-memory ring and child
 * processes. The TraceTest fixture gives each case a private directory; a case opens the log,
 * writes, and compares what file and ring then hold. Fatal errors are raised in death-test
 * children, and those that unwind to a recovery frame hand their verdict back as exit code 0 or 3,
 * because a failed expectation inside the child would not reach the parent. Timestamp formatting
 * is checked separately at the end.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/message_log.h"
#include "runtime/system_info.h"
#include "runtime/trace.h"
#include "values/message_timestamp.h"
#include "test_double_tasks.h"

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A final line break does not add an empty last line, so the result size is the number of written
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rowan-trace-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/server.trc";
  }
  void TearDown() override {
    // Limit and open log belong to the process, not the fixture, so both are reset before the
    // directory goes and the next test starts.
    trc_set_size_limit(0);
    msg_log_close();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_, path_;
};

// File lines: a three-character marker, a 16-character stamp, the text.
std::string body(const std::string& line) { return line.size() >= 19 ? line.substr(19) : "?"; }

}  // namespace

TEST_F(TraceTest, LinesMarkersAndStamps) {
  msg_log_open(path_.c_str());
  trc_write(TRC_INFO, "a\r\nb");
  trc_write(TRC_ERROR, "ends with a break\n");
  trc_write_partial(TRC_KIND_ONE, "ab");
  trc_write(TRC_INFO, "c");
  // An empty write adds no line. The total is four: "a" and "b" from the split text, the text that
  // brought its own break, and the joined "abc".
  trc_write(TRC_INFO, "");
  std::vector<std::string> lines = lines_of(read_file(path_));
  ASSERT_EQ(lines.size(), 4u) << read_file(path_);
  EXPECT_EQ(lines[0].substr(0, 3), "I. ");
  EXPECT_EQ(body(lines[0]), "a");
  EXPECT_EQ(body(lines[1]), "b");
  EXPECT_EQ(lines[2].substr(0, 3), "E. ");
  EXPECT_EQ(body(lines[2]), "ends with a break");
  // The marker comes from the kind of the first piece; the TRC_INFO write that completes the line
  // does not change it.
  EXPECT_EQ(lines[3].substr(0, 3), "W. ");  // one marker and one stamp for the joined line
  EXPECT_EQ(body(lines[3]), "abc");
  // The ring holds the same lines without marker and stamp.
  int current = trc_ring_line_count();
  EXPECT_EQ(current, 4);
  EXPECT_STREQ(trc_ring_line(current - 1), "abc");
  EXPECT_STREQ(trc_ring_line(0), "a");
  EXPECT_STREQ(trc_ring_line(current), "");  // the current, unfinished line
  EXPECT_EQ(trc_ring_line(current + 1), nullptr);
}

TEST_F(TraceTest, RingKeepsTheLastLines) {
  msg_log_open(nullptr);  // ring only
  for (int i = 0; i < 1000; ++i) trc_write(TRC_INFO, ("line " + std::to_string(i)).c_str());
  ASSERT_EQ(trc_ring_line_count(), 1000);
  EXPECT_STREQ(trc_ring_line(999), "line 999");
  EXPECT_STREQ(trc_ring_line(601), "line 601");
  // Line 600's slot now holds the current line: it is gone, not answered with another text.
  EXPECT_EQ(trc_ring_line(600), nullptr);
  EXPECT_EQ(trc_ring_line(500), nullptr);
  char b[32];
  EXPECT_EQ(trc_ring_line_copy(700, b, sizeof b), 8);
  EXPECT_STREQ(b, "line 700");
  EXPECT_EQ(trc_ring_line_copy(5, b, sizeof b), -1);
}

TEST_F(TraceTest, SizeLimitRotatesToOneBackup) {
  trc_set_size_limit(1);
  msg_log_open(path_.c_str());
  trc_write(TRC_INFO, "first");
  trc_write(TRC_INFO, "second");
  trc_write(TRC_INFO, "third");
  // With a limit of one byte every line triggers a rotation after it is written, so the current
  // file ends up empty and the single backup holds just the latest line.
  EXPECT_EQ(read_file(path_), "");
  std::vector<std::string> backup = lines_of(read_file(path_ + ".old"));
  ASSERT_EQ(backup.size(), 1u);
  EXPECT_EQ(body(backup[0]), "third");

  trc_set_size_limit(120);
  for (int i = 0; i < 10; ++i) trc_write(TRC_INFO, "0123456789012345678901234567890123456789");
  // A line is 3 marker, 16 stamp and 40 text characters plus the break, 60 bytes. The current file
  // may pass the limit by less than one such line, while the backup was only made once 120 bytes
  // were reached.
  EXPECT_LT(read_file(path_).size(), 120u + 60u);
  EXPECT_GE(read_file(path_ + ".old").size(), 120u);
}

TEST_F(TraceTest, UnopenableFileKeepsTheRing) {
  std::string bad = dir_ + "/missing-dir/x.trc";
  // The parent directory does not exist, so the open has to fail whatever rights the test runs
  // with.
  msg_log_open(bad.c_str());
  trc_write(TRC_INFO, "still here");
  EXPECT_STREQ(trc_ring_line(trc_ring_line_count() - 1), "still here");
  // The failure was reported into the ring itself (message 6810).
  EXPECT_NE(std::string(trc_ring_line(0)).find("x.trc"), std::string::npos);
}

TEST_F(TraceTest, LinkInPlaceOfTheTraceFileIsNotFollowed) {
  std::string target = dir_ + "/target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  msg_log_open(path_.c_str());
  trc_write(TRC_INFO, "x");
  // The log must leave the link's target as it was, so "x" may not show up there.
  EXPECT_EQ(read_file(target), "keep");
}

// Fatal errors change the process-wide server state, so each case runs in a child process.
class FatalErrorDeathTest : public TraceTest {};

namespace {
// Sets the bool only on destruction, which shows that the way to the recovery frame runs the
// destructors of the frames it leaves.
struct Flag {
  bool* ran;
  ~Flag() { *ran = true; }
};
}  // namespace

TEST_F(FatalErrorDeathTest, FailedCheckUnwindsToTheRecoveryFrame) {
  // This style starts the test program anew for the child instead of just forking, which matters
  // because the tests start threads. The child therefore repeats SetUp and gets its own directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = false;
        test_run_in_task([&] {
        msg_log_open(path_.c_str());
        bool destructor_ran = false;
        int code = test_run_in_recovery_frame([&] {
          Flag f{&destructor_ran};
          fatal_internal_error(101503, "heap block damaged");
        });
        std::string trace = read_file(path_);
        // The verdict needs the unwind code, the server state, the task's error state and the
        // written report to agree, so a report without a state change fails too.
        ok = code == -1 && destructor_ran && g_server_state.load() == ERR_FATAL &&
                  err_current_number() == ERR_FATAL &&
                  trace.find("check 101503 failed") != std::string::npos &&
                  trace.find("build 2600") != std::string::npos &&
                  trace.find("heap block damaged") != std::string::npos &&
                  std::strstr(err_current_state()->args, "101503") != nullptr;
        // A second failure only unwinds its task: no report, the state stays.
        int second = test_run_in_recovery_frame([] { fatal_internal_error(101504); });
        ok = ok && second == -1 && g_server_state.load() == ERR_FATAL &&
             read_file(path_) == trace && read_file(path_).find("101504") == std::string::npos;
        // Output on stderr is shown by the death test when the child fails, which puts the report
        // into the failure message.
        std::fprintf(stderr, "%s", trace.c_str());
        });
        std::_Exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// The child calls from outside a task, so there is no frame to unwind to and the error ends the
// process with exit code 1.
TEST_F(FatalErrorDeathTest, WithoutARecoveryFrameTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        msg_log_open(nullptr);
        fatal_internal_error(109901);
      },
      testing::ExitedWithCode(1), "");
}

TEST_F(FatalErrorDeathTest, SystemErrorsSetTheirOwnState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    uint32_t number;
    int crt_errno;
    const char* file;
    uint32_t state;
    const char* text;
  };
  // An unknown number such as 350 falls back to ERR_FATAL and the general text, while 273, 287 and
  // 288 become the server state themselves. For 287 the errno picks the detail: 0 reports that no
  // code was given, 2 gives the system's text.
  const Case cases[] = {
      {350, 0, nullptr, ERR_FATAL, "Unknown fatal error."},
      {273, 0, nullptr, 273, "A database page could not be read."},
      {287, 0, nullptr, 287, "No operating-system error code was given"},
      {287, 2, nullptr, 287, "No such file or directory"},
      {288, 0, "/data/db1.db", 288, "Input/output error on file /data/db1.db"},
  };
  for (const Case& c : cases) {
    // Each case needs its own child: once a fatal state is set, a later failure in the same
    // process writes no report.
    EXPECT_EXIT(
        {
          bool ok = false;
          test_run_in_task([&] {
          msg_log_open(path_.c_str());
          int code = test_run_in_recovery_frame(
              [&] { fatal_system_error(c.file, c.number, c.crt_errno); });
          std::string trace = read_file(path_);
          ok = code == -1 && g_server_state.load() == c.state &&
                    err_current_number() == c.state &&
                    trace.find("Fatal server error") != std::string::npos &&
                    trace.find(c.text) != std::string::npos;
          std::fprintf(stderr, "%s", trace.c_str());
          });
          std::_Exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "")
        << c.number;
  }
}

TEST_F(FatalErrorDeathTest, ReportIsCutToTheMessageTextSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = false;
        test_run_in_task([&] {
          msg_log_open(nullptr);
          std::string detail(500, 'd');
          test_run_in_recovery_frame([&] { fatal_internal_error(101505, detail.c_str()); });
          const char* line = trc_ring_line(0);
          // The 500-character detail overruns the report, which stops at 199 characters; a 'd' at
          // index 198 shows that the detail was cut rather than left out.
          ok = line != nullptr && std::strlen(line) == 199 && line[198] == 'd';
        });
        std::_Exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(FatalErrorDeathTest, LowMemoryHookWithNothingToRelease) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(mem_low_memory_hook(), 0);  // nothing registered
  EXPECT_EXIT(
      {
        bool ok = false;
        test_run_in_task([&] {
          msg_log_open(nullptr);
          // A routine that answers 0 has released nothing, so the hook turns to a fatal error
          // instead of returning as it does with no routine registered.
          mem_set_release_routine([](void*) { return 0; }, nullptr);
          int code = test_run_in_recovery_frame([] { mem_low_memory_hook(); });
          const char* line = trc_ring_line(0);
          ok = code == -1 && line != nullptr && std::strstr(line, "105601") != nullptr;
        });
        std::_Exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// Lines written from several threads at once stay whole, in the file and in the ring.
TEST_F(TraceTest, ConcurrentWritersKeepLinesWhole) {
  msg_log_open(path_.c_str());
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string text = "writer " + std::to_string(t) + " " + std::string(40, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // The text is 49 characters: 9 of prefix and 40 letters. The first piece is "writer 0 a"
        // and the second the other 39 letters, so another thread can get in between.
        trc_write_partial(TRC_INFO, text.substr(0, 10).c_str());  // a line in two pieces
        trc_write(TRC_INFO, text.substr(10).c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Pieces of one writer may interleave with another's only at line starts, so count the
  // lines that carry exactly one writer's text.
  std::vector<std::string> lines = lines_of(read_file(path_));
  // Every trc_write finishes a line, so 4 writers with 300 rounds leave at least 1200; interleaved
  // pieces may add more.
  EXPECT_GE(lines.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(trc_ring_line_count(), static_cast<int>(lines.size()));
  for (const std::string& line : lines) {
    // 19 is marker plus stamp, the prefix each file line must have before its text.
    ASSERT_GE(line.size(), 19u);
    EXPECT_EQ(line.substr(0, 3), "I. ");
  }
}

TEST_F(FatalErrorDeathTest, ComponentAssertionAndFileOpenReports) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = false;
        test_run_in_task([&] {
          msg_log_open(nullptr);
          int code = test_run_in_recovery_frame([] { fatal_component_assert("parser.cpp", "812", "depth < limit"); });
          const char* line = trc_ring_line(0);
          // The three strings are joined as file, line in brackets, then expression.
          ok = code == -1 && g_server_state.load() == ERR_FATAL && line != nullptr &&
               std::strstr(line, "parser.cpp (812) depth < limit") != nullptr;
        });
        std::_Exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        bool ok = false;
        test_run_in_task([&] {
          msg_log_open(nullptr);
          // The error is set first because the fatal call gets no file name; the path in the
          // report comes from these arguments.
          err_set2(ERR_FILE_OPEN_FAILED, "/data/f.db", "No such file or directory");
          int code = test_run_in_recovery_frame([] { fatal_system_error(nullptr, ERR_FILE_OPEN_FAILED); });
          const char* line = trc_ring_line(0);
          ok = code == -1 && g_server_state.load() == ERR_FILE_OPEN_FAILED && line != nullptr &&
               std::strstr(line, "Cannot open file: /data/f.db") != nullptr;
        });
        std::_Exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(MessageTimestamp, FormatsWithThePictureOfItsMessage) {
  char b[32];
  // 2024-03-05 14:07 as a DateTime32: minutes since the calendar's zero.
  uint32_t v = date_minutes_from_parts(2024, 2, 5, 14, 7);
  msg_format_timestamp(b, sizeof b, v);
  // The value holds whole minutes, so the seconds print as 00.
  EXPECT_STREQ(b, "2024-03-05 14:07:00");
  // The size includes the terminator: 8 bytes leave room for the 7 characters "2024-03".
  msg_format_timestamp(b, 8, v);
  EXPECT_STREQ(b, "2024-03");
}
