// The TDS protocol trace: every record kind the channel writes, escapes and line limits, and
// no line ever holding the login's password (searched for in the whole output).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_harness.h"
#include "server/tds_channel.h"
#include "server/tds_trace.h"
#include "tds_test_support.h"

namespace tds_trace_test {

using Bytes = std::vector<uint8_t>;
using tds_test::put_login_name;
using tds_test::language_token;
using tds_test::token2;
using tds_test::operator+;

std::vector<std::string>& lines() {
  static std::vector<std::string> captured;
  return captured;
}
void capture(const char* line) { lines().push_back(line); }

class TdsTraceTest : public testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    tds_set_trace_sink(capture);
  }
  void TearDown() override { tds_set_trace_sink(nullptr); }
  static bool any_line_has(const std::string& what) {
    for (const std::string& l : lines()) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }
};


Bytes login_message(const std::string& password) {
  Bytes b(TDS_LOGIN_RECORD_SIZE, 0);
  put_login_name(&b, TDS_LOGIN_HOST, 30, "tracehost");
  put_login_name(&b, TDS_LOGIN_USER, 30, "dba");
  put_login_name(&b, TDS_LOGIN_PASSWORD, 30, password);
  put_login_name(&b, TDS_LOGIN_HOST_PROCESS, 30, "77");
  b[TDS_LOGIN_INT2_ORDER] = 3;
  b[TDS_LOGIN_INT4_ORDER] = 1;
  b[TDS_LOGIN_FLT8_FORM] = 10;
  put_login_name(&b, TDS_LOGIN_APPLICATION, 30, "trace app");
  b[TDS_LOGIN_VERSION] = 5;
  put_login_name(&b, TDS_LOGIN_PROGRAM, 10, "CT-Library");
  b[TDS_LOGIN_FLT4_FORM] = 13;
  put_login_name(&b, TDS_LOGIN_CHARSET, 30, "utf8");
  put_login_name(&b, TDS_LOGIN_PACKET_SIZE, 6, "512");
  const Bytes cap = {0xE2, 22, 0, 1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), cap.begin(), cap.end());
  return b;
}


TEST_F(TdsTraceTest, EveryRecordKindIsWrittenAndThePasswordNever) {
  const std::string password = "Pa55-w0rd;x";
  run_in_one_task(TaskMode::Thread, [&] {
    auto* link = new tds_test::TestTdsLink();
    TdsChannel channel;
    channel.set_option_b(true);
    channel.attach_stream(link);
    link->add_message(login_message(password), {}, TDS_PACKET_LOGIN);
    ClientRequest request;
    ASSERT_EQ(channel.read_request(&request), 0);
    // The login reads its text (password included) while tracing is on.
    uint32_t total = 0;
    ASSERT_EQ(channel.read_long_first_length(&total), 1);
    std::string text(total, '\0');
    uint32_t got = 0;
    ASSERT_EQ(channel.read_bytes(text.data(), total, &got), 1);
    channel.end_long_value();
    err_raise(ERR_LOGIN_INVALID);  // a refused attempt sends the error, traced
    channel.login_result(3);
    err_clear();
    channel.completion(2, 0, -1);
    channel.error_pending(1);  // the capability answer queued behind the login is dropped
    EXPECT_TRUE(channel.input_exhausted());
    channel.flush();
    channel.end_of_batch();
    // A batch with a tab, a result with a value, a message, a protocol error, a logout.
    link->add_message(language_token("select\t1"), {}, TDS_PACKET_TOKENS);
    ASSERT_EQ(channel.read_request(&request), 0);
    channel.begin_rows(0, 0);
    channel.describe_column(tds_test::described_column(1, "n", 2, 4));
    channel.end_description();
    const int32_t v = 31337;
    channel.put_value(2, &v, 4, 4, 0);
    channel.send_message(0, 100, "a message");
    channel.completion(2, 0, 1);
    channel.flush();
    channel.end_of_batch();
    link->add_message(Bytes{0x20, 1, 0, 0, 0, 9}, {}, TDS_PACKET_TOKENS);
    channel.read_request(&request);
    err_clear();
    channel.completion(2, 0, -1);
    channel.flush();
    channel.end_of_batch();
    link->add_message(Bytes{0x71, 0}, {}, TDS_PACKET_TOKENS);
    ASSERT_EQ(channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 19);
    channel.cancel_ack();
  });
  const char* expected[] = {"session attached", "login received", "login of user dba", "trace app", "tracehost",
                            "capabilities received", "error sent:", "final DONE sent", "SQL text \"select\\x091\"",
                            "row format: n type 0x38", "value 31337", "message sent:", "protocol error:",
                            "logout", "cancel acknowledged"};
  for (const char* e : expected) EXPECT_TRUE(any_line_has(e)) << e;
  for (const std::string& l : lines()) {
    EXPECT_EQ(l.find(password), std::string::npos) << l;
    EXPECT_EQ(l.find("Pa55"), std::string::npos) << l;
    EXPECT_EQ(l.rfind("TDS[", 0), 0u) << "every record starts with its header: " << l;
  }
}

Bytes with_name(Bytes b, const std::string& name) {
  b.push_back(uint8_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

// The records of procedure calls, dynamic statements and cursors: the procedure's name, the
// statement's id and the cursor's name quoted with what was done, the rows per fetch and the
// cursor's kind at its declaration.
TEST_F(TdsTraceTest, CallsDynamicStatementsAndCursorsAreTraced) {
  run_in_one_task(TaskMode::Thread, [&] {
    auto* link = new tds_test::TestTdsLink();
    TdsChannel channel;
    channel.set_option_b(true);
    channel.attach_stream(link);
    link->add_message(login_message("secret-pw"), {}, TDS_PACKET_LOGIN);
    ClientRequest request;
    ASSERT_EQ(channel.read_request(&request), 0);
    uint32_t total = 0;
    channel.read_long_first_length(&total);
    channel.end_long_value();
    channel.login_result(0);
    auto run_all = [&]() {
      for (int guard = 0; guard < 16; ++guard) {
        channel.completion(2, 0, -1);
        if (channel.queued() == 0) break;
        ASSERT_EQ(channel.read_request(&request), 0);
        channel.statement_handle(5);
        channel.cursor_handle(6);
      }
      err_clear();
      channel.flush();
      channel.end_of_batch();
    };
    run_all();
    const std::vector<Bytes> messages = {
        token2(0xE6, with_name({}, "sp_traced") + Bytes{0, 0}),
        token2(0xE7, with_name({1, 0}, "s1") + Bytes{8, 0, 's', 'e', 'l', 'e', 'c', 't', ' ', '1'}),
        token2(0xE7, with_name({2, 0}, "s1") + Bytes{0, 0}),
        token2(0xE7, with_name({4, 0}, "s1") + Bytes{0, 0}),
        token2(0x86, with_name({}, "c1") + Bytes{2, 0, 8, 0, 's', 'e', 'l', 'e', 'c', 't', ' ', '2', 0}),
        token2(0x83, with_name({0, 0, 0, 0}, "c1") + Bytes{1, 0x20, 0, 10, 0, 0, 0}),
        token2(0x84, Bytes{1, 0, 0, 0, 0}),
        token2(0x82, Bytes{1, 0, 0, 0, 1}),
        token2(0x80, Bytes{1, 0, 0, 0, 1}),
    };
    for (const Bytes& m : messages) {
      link->add_message(m, {}, TDS_PACKET_TOKENS);
      ASSERT_EQ(channel.read_request(&request), 0);
      channel.statement_handle(5);
      channel.cursor_handle(6);
      run_all();
    }
  });
  const char* expected[] = {"procedure name \"sp_traced\"",
                            "dynamic statement 's1' prepared",
                            "dynamic statement 's1' executed",
                            "dynamic statement 's1' deallocated",
                            "cursor 'c1' declared updatable",
                            "cursor 'c1' rows per fetch 10",
                            "cursor 'c1' opened",
                            "cursor 'c1' fetch",
                            "cursor 'c1' closed",
                            "cursor 'c1' deallocated"};
  for (const char* e : expected) EXPECT_TRUE(any_line_has(e)) << e;
  for (const std::string& l : lines()) EXPECT_EQ(l.find("secret-pw"), std::string::npos) << l;
}

TEST_F(TdsTraceTest, LongRecordsGoOnInTheNextLineAndOffWritesNothing) {
  TdsTrace trace;
  trace.tds_trace_text("nothing while off");
  trace.tds_trace_flush();
  EXPECT_TRUE(lines().empty());
  trace.tds_trace_set(true);
  trace.set_session(9);
  const std::string text(1200, 'q');
  trace.tds_trace_request_text(TDS_TRACE_SQL_TEXT, text.data(), text.size(), 0);
  ASSERT_EQ(lines().size(), 3u);
  for (const std::string& l : lines()) EXPECT_LE(l.size(), TDS_TRACE_LINE_LIMIT);
  EXPECT_EQ(lines()[0].rfind("TDS[9] SQL text \"", 0), 0u);
  lines().clear();
  trace.tds_trace_request_text(TDS_TRACE_SQL_TEXT, nullptr, 0, 4000);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "TDS[9] SQL text long text of 4000 (bytes)");
  trace.tds_trace_set(false);
  trace.tds_trace_event(TDS_TRACE_LOGOUT);
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace tds_trace_test
