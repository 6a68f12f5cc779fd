// Capture files: private modes, record layout, blanked passwords, distinct files per session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "comm/comm_log.h"
#include "comm/comm_test_support.h"

namespace comm_log_test {

using namespace commtest;

// A file that cannot be opened reads as empty bytes; nothing throws here, so the content checks
// are what report it.
Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The item's length byte counts the code byte as well as the text, so text may have at most 254
// characters. "UID=dba;PWD=s3cr" has 16, which gives a length byte of 17.
Bytes text_packet(uint8_t status, const std::string& text) {
  Bytes items{static_cast<uint8_t>(text.size() + 1), STREAM_ITEM_TEXT};
  items.insert(items.end(), text.begin(), text.end());
  return data_packet(status, items);
}

TEST(CommLog, CaptureFilesArePrivateAndHoldNoPassword) {
  // The process id keeps test processes that run side by side out of each other's directories.
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("rowan-commlog-" + std::to_string(getpid()));
  // Leftovers under the same process id must go first: the mode checks below mean something only
  // if both directory levels are newly made.
  std::filesystem::remove_all(base);
  const std::string directory = (base / "a" / "b").string();
  std::string first_path, second_path;
  in_task([&] {
    CommHarness harness(16000);
    TestConnection* connection = nullptr;
    TestConnection* other_connection = nullptr;
    SessionStream* session = harness.accept(harness.link(), &connection);
    SessionStream* other = harness.accept(harness.link(), &other_connection);
    session->generation.store(PROTOCOL_NATIVE);
    other->generation.store(PROTOCOL_NATIVE);
    comm_log_open_for_session(session, directory.c_str());
    // The same directory again, spelled with a trailing slash; the two captures must still get
    // different paths.
    comm_log_open_for_session(other, (directory + "/").c_str());
    // A failed ASSERT returns from the lambda alone, so the checks after in_task still run, with
    // both paths empty and therefore equal.
    ASSERT_NE(session->comm_log, nullptr);
    ASSERT_NE(other->comm_log, nullptr);
    // Copied out because the session is closed and the harness destroyed before the files are
    // read.
    first_path = session->comm_log->path;
    second_path = other->comm_log->path;
    // A login's connection string, its password cut across two packets, and a second
    // spelling of the keyword.
    ASSERT_TRUE(connection->deliver(text_packet(0, "UID=dba;PWD=s3cr")));
    ASSERT_TRUE(connection->deliver(text_packet(1, "etPass;DBN=demo")));
    ASSERT_TRUE(connection->deliver(text_packet(1, "uid=joe; password = hunter2x")));
    // A full-size packet received gives a record of its length plus the header.
    ASSERT_TRUE(connection->deliver(packet(PACKET_TYPE_DATA, 1, Bytes(16000 - 4, 'x'))));
    uint8_t* at = nullptr;
    // The 100 bytes reserved here plus the 4-byte packet header make the 104 bytes expected of the
    // sent record.
    ASSERT_EQ(stream_reserve_raw(session, 100, &at, PACKET_TYPE_DATA), 0);
    std::memset(at, 'y', 100);
    ASSERT_EQ(stream_flush(session), 0);
    comm_log_login_line(session, directory.c_str(), "dba", 7);
    comm_log_end_line(session, directory.c_str(), 7, 0);
    // Closing writes the last record, which has no payload.
    comm_session_close(session);
  });
  EXPECT_NE(first_path, second_path);
  for (const std::filesystem::path& level : {base / "a", base / "a" / "b"}) {
    struct stat info;
    ASSERT_EQ(stat(level.c_str(), &info), 0) << level;
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
  }
  for (const std::string& path : {first_path, second_path, (base / "a" / "b" / "rowan-comm-summary.txt").string()}) {
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
  const Bytes capture = read_all(first_path);
  // The halves are looked for separately: they arrived in two packets, so a search for the joined
  // password would find nothing even if neither half were blanked.
  for (const char* secret : {"s3cr", "etPass", "hunter2x"}) { EXPECT_FALSE(contains(capture, secret)) << secret; }
  EXPECT_TRUE(contains(capture, "DBN=demo"));
  EXPECT_TRUE(contains(capture, "PWD=****"));
  EXPECT_TRUE(contains(capture, "******;DBN=demo"));
  // Walk the records: header text, three received packets, the sent packet, the close.
  std::vector<std::pair<uint8_t, size_t>> records;
  size_t at = 0;
  // A record is a 19-byte header, with the payload length in bytes 0 and 1, low byte first, and
  // the kind in byte 3, then the payload. A payload of 16000 moves on by 16019. Ending exactly at
  // the file's size shows that no record is cut short.
  while (at + 19 <= capture.size()) {
    const size_t length = capture[at] | (capture[at + 1] << 8);
    EXPECT_EQ(capture[at + 2], 4);
    records.emplace_back(capture[at + 3], length);
    at += 19 + length;
  }
  EXPECT_EQ(at, capture.size());
  // One text, four received, one sent and one closing record.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].first, COMM_LOG_TEXT);
  EXPECT_EQ(records[1].first, COMM_LOG_PACKET_RECEIVED);
  EXPECT_EQ(records[4].first, COMM_LOG_PACKET_RECEIVED);
  EXPECT_EQ(records[4].second + 19, 16019u);
  EXPECT_EQ(records[5], std::make_pair(uint8_t{COMM_LOG_PACKET_SENT}, size_t{104}));
  EXPECT_EQ(records[6], std::make_pair(uint8_t{COMM_LOG_CLOSED}, size_t{0}));
  const Bytes summary = read_all((base / "a" / "b" / "rowan-comm-summary.txt").string());
  EXPECT_TRUE(contains(summary, " login dba TCPIP 7 " + first_path));
  EXPECT_TRUE(contains(summary, " end 7 0"));
  std::filesystem::remove_all(base);
}

// Blanking works in place, one star per character, so lengths never change. The keyword matches in
// either case and with a space before the equals sign, but not inside a longer word; the value
// ends at a semicolon or a zero byte.
TEST(CommLog, BlankingTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"PWD=abc", "PWD=***"},
      {"uid=a;pwd=abc;dbn=x", "uid=a;pwd=***;dbn=x"},
      {"Password =a;b", "Password =*;b"},
      {"XPWD=keep", "XPWD=keep"},
      {"pwdx=keep", "pwdx=keep"},
      {std::string("PWD=ab\0cd", 9), std::string("PWD=**\0cd", 9)},
  };
  for (const Case& c : cases) {
    Bytes bytes(c.in.begin(), c.in.end());
    // Starts false for each case, so that a password still open at the end of one text does not
    // run on into the next.
    bool carry = false;
    comm_log_blank_passwords(bytes.data(), bytes.size(), &carry);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.out);
  }
}

}  // namespace comm_log_test
