// The output services over the engine callbacks: line size and suffix, the diagnostics
// guard, the owner and console outputs; the small text and address helpers.
#include <gtest/gtest.h>

#include "comm/comm_test_support.h"
#include "comm/link_log.h"

namespace comm_callbacks_test {

using namespace commtest;

// Sends one line through each of three outputs and checks owner, console flag and text. The 600
// characters must stay longer than COMM_LINE_SIZE, or nothing would be cut.
TEST(CommCallbacks, LinesAreCutToTheLineSizeWithTheirSuffix) {
  ASSERT_TRUE(comm_store_callbacks(test_callbacks()));
  take_lines();
  const std::string long_text(600, 'x');
  comm_write_text(7, "%s", long_text.c_str());
  comm_console_text("short %d", 5);
  comm_write_msg(3, MSG_COMM_LINK_STARTED, "TCPIP");
  const std::vector<Line> lines = take_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].owner, 7u);
  EXPECT_EQ(lines[0].text, std::string(COMM_LINE_SIZE - 2, 'x'));  // suffix and NUL fill the rest
  EXPECT_FALSE(lines[0].console);
  EXPECT_EQ(lines[1].text, "short 5");
  EXPECT_TRUE(lines[1].console);
  EXPECT_EQ(lines[2].owner, 3u);
  EXPECT_EQ(lines[2].text, message_text(MSG_COMM_LINK_STARTED, "TCPIP"));
}

// The diagnostics switch is asked on each call here: the same call is silent while it is off and
// writes once it is on. The line belongs to owner 0 and is wrapped in the diagnostic message.
TEST(CommCallbacks, DiagnosticLinesOnlyWhenAsked) {
  ASSERT_TRUE(comm_store_callbacks(test_callbacks()));
  take_lines();
  callback_log().diagnostics = false;
  comm_diag_text("pass took %d ms", 12);
  EXPECT_TRUE(take_lines().empty());
  callback_log().diagnostics = true;
  comm_diag_text("pass took %d ms", 12);
  const std::vector<Line> lines = take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].owner, 0u);
  EXPECT_EQ(lines[0].text, message_text(MSG_COMM_DIAGNOSTIC, "pass took 12 ms"));
  callback_log().diagnostics = false;
}

// Unlike comm_diag_text, a link log asks for the diagnostics switch at its first diagnostic line
// and keeps the answer until link_log_init runs again. link_log_diag returns 1 when it wrote and 0
// when it did not.
TEST(LinkLogTest, LinesGoToTheLinksOwnerAndTheDiagnosticsAnswerIsAskedOnce) {
  ASSERT_TRUE(comm_store_callbacks(test_callbacks()));
  take_lines();
  LinkLog log;
  link_log_init(&log, 9);
  callback_log().diagnostics = true;
  link_log_line(&log, LINK_LOG_MESSAGE, std::string(600, 'y').c_str());
  link_log_msg(&log, LINK_LOG_SECOND, MSG_COMM_LINK_STARTED, "TCPIP");
  EXPECT_EQ(log.answer_known.load(), 0u);  // plain lines do not ask
  EXPECT_EQ(link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_TCP_PORT_SCANNED, 49152u), 1);
  EXPECT_EQ(log.answer_known.load(), 1u);
  // The answer is kept: switching diagnostics off later does not silence the link.
  callback_log().diagnostics = false;
  EXPECT_EQ(link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_NAME_CHECK_WAIT, 5u), 1);
  std::vector<Line> lines = take_lines();
  // Two plain lines and two diagnostic ones, the second of them written after the switch went off.
  ASSERT_EQ(lines.size(), 4u);
  for (const Line& line : lines) {
    EXPECT_EQ(line.owner, 9u);
    EXPECT_FALSE(line.console);
  }
  EXPECT_EQ(lines[0].text, std::string(COMM_LINE_SIZE - 2, 'y'));
  EXPECT_EQ(lines[1].text, message_text(MSG_COMM_LINK_STARTED, "TCPIP"));
  EXPECT_EQ(lines[2].text, message_text(MSG_COMM_TCP_PORT_SCANNED, 49152u));
  EXPECT_EQ(lines[3].text, message_text(MSG_COMM_NAME_CHECK_WAIT, 5u));
  // A log started again asks again; with diagnostics off nothing is written.
  link_log_init(&log, 9);
  EXPECT_EQ(link_log_diag(&log, LINK_LOG_MESSAGE, MSG_COMM_NAME_CHECK_WAIT, 5u), 0);
  EXPECT_TRUE(take_lines().empty());
  char* copy = link_str_dup("rowan");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "rowan");
  // The copy belongs to the caller and goes back through comm_free.
  comm_free(copy);
}

// Reads the table as an array of pointers and clears one of the first seven in each round, on a
// fresh copy so that only one is missing. This depends on the needed callbacks standing first in
// CommCallbacks: adding or moving one means changing the 7.
TEST(CommCallbacks, EveryWordButTheUserWordIsNeeded) {
  for (int missing = 0; missing < 7; ++missing) {
    CommCallbacks table = *test_callbacks();
    void** words = reinterpret_cast<void**>(&table);
    words[missing] = nullptr;
    EXPECT_FALSE(comm_store_callbacks(&table)) << missing;
  }
  CommCallbacks table = *test_callbacks();
  table.console_user = 0;
  EXPECT_TRUE(comm_store_callbacks(&table));
}

TEST(CommCallbacks, TextAndAddressCopies) {
  ASSERT_TRUE(comm_store_callbacks(test_callbacks()));
  // Counted before the first copy and compared at the end, so a text or address left unfreed shows
  // up, including the "first" that "second" replaces.
  const int64_t blocks = callback_log().live_blocks;
  char* field = nullptr;
  comm_replace_text(&field, "first");
  comm_replace_text(&field, "second");
  // A null text keeps the old one instead of clearing the field.
  comm_replace_text(&field, nullptr);  // nothing
  EXPECT_STREQ(field, "second");
  comm_free(field);

  TestConnection connection;
  // A type byte, a length byte and the text: 10 counts the nine characters of the address and its
  // NUL, so the record has 2 + 10 = 12 bytes. The copy carries one more zero byte after them.
  const uint8_t record[] = {LINK_TYPE_TCPIP, 10, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0};
  connection.peer_address = const_cast<uint8_t*>(record);
  uint8_t* copy = comm_copy_peer_address(&connection);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(copy, copy + sizeof record), Bytes(record, record + sizeof record));
  EXPECT_EQ(copy[sizeof record], 0);
  comm_free(copy);
  connection.peer_address = nullptr;
  // Without a peer address there is no copy, and the block count below shows that nothing stays
  // allocated.
  EXPECT_EQ(comm_copy_peer_address(&connection), nullptr);
  EXPECT_EQ(callback_log().live_blocks, blocks);
}

}  // namespace comm_callbacks_test
