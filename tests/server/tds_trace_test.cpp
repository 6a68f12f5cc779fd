// The TDS protocol trace: every record kind the channel writes, escapes and line limits, and
// no line ever holding the login's password (searched for in the whole output).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_harness.h"
#include "server/tds_channel.h"
#include "server/tds_login_registry.h"
#include "server/tds_trace.h"
#include "runtime/date_time.h"
#include "values/packed_decimal.h"
#include "tds_test_support.h"

namespace tds_trace_test {

using Bytes = std::vector<uint8_t>;
using tds_test::put_login_name;
using tds_test::language_token;
using tds_test::token2;
using tds_test::operator+;

// Checks the trace in two ways, with the lines collected in one list shared by the whole file. Two
// tests run whole sessions through a TdsChannel over a test link and then search the lines for
// expected pieces and for the password. The other two call a TdsTrace directly, comparing exact
// lines, the splitting of long records and the silence while tracing is off. The fixture empties
// the list and installs the sink before a test and removes the sink after it, so records of one
// test do not count in the next.
std::vector<std::string>& lines() {
  static std::vector<std::string> captured;
  return captured;
}
// The list holds strings, so the text is copied and the pointer need not stay valid after the
// call.
void capture(const char* line) { lines().push_back(line); }

// Installs the capturing sink around each test. A test that wants to look at one record alone
// empties the list itself first.
class TdsTraceTest : public testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    tds_set_trace_sink(capture);
  }
  void TearDown() override { tds_set_trace_sink(nullptr); }
  // Looks for the text within single lines, so something split over two lines is not found.
  static bool any_line_has(const std::string& what) {
    for (const std::string& l : lines()) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }
};


// Builds a login record of fixed size, zero where nothing is set, followed by a capability token
// in the same message. The password is a parameter so that a test can search the trace for the
// very text it sent. Names are copied without a bounds check and must fit the size given with
// them.
Bytes login_message(const std::string& password) {
  Bytes b(TDS_LOGIN_RECORD_SIZE, 0);
  put_login_name(&b, TDS_LOGIN_HOST, 30, "tracehost");
  put_login_name(&b, TDS_LOGIN_USER, 30, "dba");
  put_login_name(&b, TDS_LOGIN_PASSWORD, 30, password);
  put_login_name(&b, TDS_LOGIN_HOST_PROCESS, 30, "77");
  // The later messages are built with their lengths low byte first, so the byte orders announced
  // here have to agree with that.
  b[TDS_LOGIN_INT2_ORDER] = 3;
  b[TDS_LOGIN_INT4_ORDER] = 1;
  b[TDS_LOGIN_FLT8_FORM] = 10;
  put_login_name(&b, TDS_LOGIN_APPLICATION, 30, "trace app");
  b[TDS_LOGIN_VERSION] = 5;
  put_login_name(&b, TDS_LOGIN_PROGRAM, 10, "CT-Library");
  b[TDS_LOGIN_FLT4_FORM] = 13;
  put_login_name(&b, TDS_LOGIN_CHARSET, 30, "utf8");
  put_login_name(&b, TDS_LOGIN_PACKET_SIZE, 6, "512");
  // The length 22 covers two groups, each a kind byte, a count of 9 and nine bytes: 11 + 11.
  const Bytes cap = {0xE2, 22, 0, 1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), cap.begin(), cap.end());
  return b;
}


// Plays one session from a refused login to logout so that the channel itself writes the records.
// The steps depend on each other: a request has to be read, answered and ended before the next
// message is queued and read.
TEST_F(TdsTraceTest, EveryRecordKindIsWrittenAndThePasswordNever) {
  const std::string password = "Pa55-w0rd;x";
  // An ASSERT that fails inside the function leaves the function alone; the checks on the captured
  // lines below still run.
  run_in_one_task(TaskMode::Thread, [&] {
    // The test goes on queueing messages through this pointer while the channel reads from it, and
    // does not delete it.
    auto* link = new tds_test::TestTdsLink();
    TdsChannel channel;
    channel.set_option_b(true);
    channel.attach_stream(link);
    link->add_message(login_message(password), {}, TDS_PACKET_LOGIN);
    ClientRequest request;
    ASSERT_EQ(channel.read_request(&request), 0);
    // The login reads its text (password included) while tracing is on.
    uint32_t total = 0;
    // The login arrives as a long value. Its total is needed first to size the text, and the value
    // has to be ended before the login is answered.
    ASSERT_EQ(channel.read_long_first_length(&total), 1);
    std::string text(total, '\0');
    uint32_t got = 0;
    ASSERT_EQ(channel.read_bytes(text.data(), total, &got), 1);
    channel.end_long_value();
    err_raise(ERR_LOGIN_INVALID);  // a refused attempt sends the error, traced
    channel.login_result(3);
    // Cleared so that the refused login's error is not carried into the batch that follows.
    err_clear();
    channel.completion(2, 0, -1);
    channel.error_pending(1);  // the capability answer queued behind the login is dropped
    // Nothing of the login message may be left, or the next request would start in the middle of
    // it.
    EXPECT_TRUE(channel.input_exhausted());
    channel.flush();
    channel.end_of_batch();
    // A batch with a tab, a result with a value, a message, a protocol error, a logout.
    link->add_message(language_token("select\t1"), {}, TDS_PACKET_TOKENS);
    ASSERT_EQ(channel.read_request(&request), 0);
    channel.begin_rows(0, 0);
    // The engine's type 2 with length 4 goes out as wire type 0x38, which the expected row format
    // line checks.
    channel.describe_column(tds_test::described_column(1, "n", 2, 4));
    channel.describe_column(tds_test::described_column(2, "t", 10, 100, 1));
    channel.end_description();
    const int32_t v = 31337;
    // Two rows of two columns follow: a number with a text, then a number with a NULL. Their order
    // must match the columns described above.
    channel.put_value(2, &v, 4, 4, 0);
    channel.send_short_value(10, "hello", 5, 5, nullptr);
    channel.put_value(2, &v, 4, 4, 0);
    // Type 10 is the second column's type; the expected attribute line ending in NULL belongs to
    // this value.
    channel.put_null(10, 0);
    channel.send_message(0, 100, "a message");
    channel.completion(2, 0, 1);
    channel.flush();
    channel.end_of_batch();
    // A message the channel must refuse. The result of the read is left unchecked because the
    // record wanted here is the protocol error, which is then cleared before the session goes on.
    link->add_message(Bytes{0x20, 1, 0, 0, 0, 9}, {}, TDS_PACKET_TOKENS);
    channel.read_request(&request);
    err_clear();
    channel.completion(2, 0, -1);
    channel.flush();
    channel.end_of_batch();
    // An option command: set the text size to 4096.
    link->add_message(token2(TDS_TOKEN_OPTIONCMD, Bytes{1, TDS_OPTION_TEXT_SIZE, 4, 0, 0x10, 0, 0}), {},
                      TDS_PACKET_TOKENS);
    // The option is carried out as a request of its own and needs a completion like a batch.
    ASSERT_EQ(channel.read_request(&request), 0);
    channel.completion(2, 0, -1);
    channel.flush();
    channel.end_of_batch();
    // A procedure call with an INT and a VARCHAR parameter, read by the engine.
    const Bytes format = token2(TDS_TOKEN_PARAMFMT, Bytes{2, 0, 2, '@', 'n', 0, 0, 0, 0, 0, TDS_INT4, 0, 2, '@', 's', 0,
                                                          0, 0, 0, 0, TDS_VARCHAR, 20, 0});
    // The values carry no types; they follow the format sent before them. The INT is four bytes
    // holding 77, the VARCHAR a length byte of 3 and then its characters, the last one a tab.
    const Bytes values = Bytes{TDS_TOKEN_PARAMS, 77, 0, 0, 0, 3, 'p', 'v', '\t'};
    link->add_message(token2(TDS_TOKEN_DBRPC, Bytes{2, 's', 'p', 2, 0}) + format + values, {}, TDS_PACKET_TOKENS);
    ASSERT_EQ(channel.read_request(&request), 0);
    // One read for each parameter in the format. The session asks for both values because the
    // expected trace contains 77 and the text with its tab written as \x09.
    for (int i = 0; i < 2; ++i) {
      ParamValue p;
      uint16_t number = 0;
      ASSERT_EQ(channel.read_param_value(&p, &number), 1);
    }
    channel.completion(2, 0, -1);
    channel.flush();
    channel.end_of_batch();
    link->add_message(Bytes{0x71, 0}, {}, TDS_PACKET_TOKENS);
    ASSERT_EQ(channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 19);
    channel.cancel_ack();
  });
  // Pieces of lines rather than whole ones, and their order is not checked. Parts that this test
  // does not fix, such as the wire type of column t, are left out.
  const char* expected[] = {"session attached", "login received", "login of user dba", "trace app", "tracehost",
                            "capabilities received", "error sent:", "final DONE sent", "SQL text \"select\\x091\"",
                            "row format: n type 0x38, t type 0x",
                            "row format sent, columns: 2", "value 31337", "value \"hello\"",
                            "value attributes t 0x00000000000000000000000000000000",
                            "value attributes t 0x00000000000000000000000000000000 NULL",
                            "value 77", "value \"pv\\x09\"", "option 2 textsize \"\\x00\\x10\\x00\\x00\", command 1", "message sent:", "protocol error:",
                            "logout", "cancel acknowledged"};
  for (const char* e : expected) EXPECT_TRUE(any_line_has(e)) << e;
  // The first four characters are searched for on their own too, so a password that was shortened
  // or broken across lines would still be noticed.
  for (const std::string& l : lines()) {
    EXPECT_EQ(l.find(password), std::string::npos) << l;
    EXPECT_EQ(l.find("Pa55"), std::string::npos) << l;
    // Searching backwards from position 0 can match only at the very start of the line.
    EXPECT_EQ(l.rfind("TDS[", 0), 0u) << "every record starts with its header: " << l;
  }
}

// Takes the bytes by value and returns them longer, so calls can add a name to a temporary. The
// length is one byte, which limits names to 255 characters.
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
    // The login text is not needed here, but its length is read and the value ended so that the
    // login can be accepted.
    channel.read_long_first_length(&total);
    channel.end_long_value();
    channel.login_result(0);
    // Finishes the current request and then those queued behind it, as one message can hold
    // several commands. The bound of 16 keeps a queue that never empties from hanging the test.
    // The output is flushed and the batch ended once, after the last of them.
    auto run_all = [&]() {
      for (int guard = 0; guard < 16; ++guard) {
        channel.completion(2, 0, -1);
        if (channel.queued() == 0) break;
        ASSERT_EQ(channel.read_request(&request), 0);
        // Both handles are given after each request without asking whether it made a statement or
        // a cursor; the numbers 5 and 6 are arbitrary.
        channel.statement_handle(5);
        channel.cursor_handle(6);
      }
      err_clear();
      channel.flush();
      channel.end_of_batch();
    };
    // Clears what the login left queued, so that the first read below gets the first message of
    // the list.
    run_all();
    // The order is that of real use: a statement is prepared before it runs, a cursor declared
    // before it is opened. The last three messages carry the number 1 and no name, yet the trace
    // is expected to say 'c1'. The list ends with a single 0x80 message, while both a closed and a
    // deallocated line are expected.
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
    // Each message is answered completely before the next one is queued, so the link never holds
    // more than one.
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
  // Checked after the task has ended, when all lines have been captured.
  for (const char* e : expected) EXPECT_TRUE(any_line_has(e)) << e;
  for (const std::string& l : lines()) EXPECT_EQ(l.find("secret-pw"), std::string::npos) << l;
}

// Builds a column format with the same value as table entry and wire type. The name is copied
// without a terminating zero, so name_length alone says where it ends, and it must fit the array
// in the format.
TdsColumnFormat column(const char* name, int entry, uint32_t length = 0, uint8_t precision = 0,
                       uint8_t scale = 0) {
  TdsColumnFormat c;
  c.name_length = uint8_t(std::strlen(name));
  std::memcpy(c.name, name, c.name_length);
  c.type.entry = entry;
  c.type.wire = entry;
  c.type.precision = precision;
  c.type.scale = scale;
  c.length = length;
  return c;
}

// The same three columns for every kind, one for each way a type is printed: alone, with its
// length as (20), and with precision and scale. The numeric column has length 17, but the line
// shows (10,2) instead.
TdsFormatList format_list(uint8_t kind) {
  TdsFormatList list;
  list.kind = kind;
  list.columns = {column("n", TDS_IX_INT4), column("", TDS_IX_VARCHAR, 20), column("d", TDS_IX_NUMERIC, 17, 10, 2)};
  return list;
}

// Every record writer, with the exact line it writes: one case per record kind and per
// branch of a kind (value kinds, NULL and empty values, attribute words, unknown options,
// unnamed columns and cursors, control bytes in names and texts).
TEST_F(TdsTraceTest, EveryRecordWriterWritesItsExactLine) {
  // No channel takes part here, so the trace has to be switched on and given its session number by
  // hand; the 7 appears in the head of the expected lines.
  TdsTrace trace;
  trace.tds_trace_set(true);
  trace.set_session(7);
  TdsCursor updatable;
  updatable.name = "c1";
  updatable.status = TDS_CURSOR_UPDATABLE;
  TdsCursor read_only;
  read_only.name = "c1";
  read_only.status = TDS_CURSOR_READ_ONLY;
  // Left as constructed, without name or status, for the lines with "(no name)" and "neither
  // read-only nor updatable".
  TdsCursor unnamed;
  TdsDynamicStatement statement;
  // The length 2 is given to take in the control byte. In a statement id it is printed as a
  // question mark, while in quoted texts it becomes \x01.
  statement.id = std::string("s\x01", 2);
  const int32_t i4 = 31337;
  // Traced through the nullable integer type, where the size of 2 passed with the value tells how
  // to read it; the sign must survive.
  const int16_t i2 = -5;
  const uint64_t i8 = 0x0102030405060708ull;
  // The largest 16-bit value, which would come out as -1 if it were read as signed.
  const uint16_t u2 = 65535;
  const double f8 = 2.5;
  const float f4 = 0.5f;
  const uint8_t bin[] = {0xAB, 0x01};
  uint8_t record[16];
  for (int i = 0; i < 16; ++i) record[i] = uint8_t(i);
  // The size 4096, 0x1000, low byte first; the trace shows an option's argument as escaped bytes,
  // not as a number.
  const uint8_t textsize[] = {0, 0x10, 0, 0};
  // 32 digits are the 16 bytes printed for a value that has no attribute record.
  const std::string zeros(32, '0');
  uint8_t money[40] = {};
  // Parsed with scale 4, so the two trailing zeros belong to the value and must appear in the
  // trace. The same decimal serves the money and the numeric case.
  ASSERT_TRUE(dec_parse_fitted("-12.3400", 8, money, 19, 4, 19));
  // The braces set the fields not named below to zero. The hour stays 0, which a 12-hour clock
  // shows as 12 AM: 12:07:09.123.
  DateParts parts{};
  parts.year = 2024;
  parts.month = 2;  // March
  parts.day = 5;
  parts.minute = 7;
  parts.second = 9;
  parts.microseconds = 123000;
  Timestamp64 after_midnight;
  date_timestamp_from_parts(parts, &after_midnight);
  // Changes hour and minute only. The 9 seconds are still set, but the short type prints none:
  // 01:45 PM.
  parts.hour = 13;
  parts.minute = 45;
  Timestamp64 afternoon;
  date_timestamp_from_parts(parts, &afternoon);
  // The functions capture the values above by reference and run later in this same test, so those
  // values must stay in scope until the loop is done.
  struct Case {
    const char* what;
    std::function<void()> write;
    const char* line;  // nullptr: no line at all
  };
  // To add a case, give a function that writes one record and the whole line expected, with its
  // backslashes doubled. NULL and empty values are expected to write no value line.
  const Case cases[] = {
      {"event", [&] { trace.tds_trace_event(TDS_TRACE_LOGOUT); }, "TDS[7] logout"},
      {"event with an argument", [&] { trace.tds_trace_event_args(TDS_TRACE_VERSION, "5.0"); }, "TDS[7] TDS version 5.0"},
      {"request text", [&] { trace.tds_trace_request_text(TDS_TRACE_SQL_TEXT, "a\tb", 3, 0); },
       "TDS[7] SQL text \"a\\x09b\""},
      {"long request text", [&] { trace.tds_trace_request_text(TDS_TRACE_PROCEDURE_NAME, nullptr, 0, 4000); },
       "TDS[7] procedure name long text of 4000 (bytes)"},
      {"value read", [&] { trace.tds_trace_value_data("x\x01", 2); }, "TDS[7] value \"x\\x01\""},
      {"login", [&] { trace.tds_trace_login("u", "app", "h", "p", nullptr, 4); },
       "TDS[7] login of user u, application \"app\", host \"h\", process \"p\", charset \"\", TDS 5.0"},
      {"row format", [&] { trace.tds_trace_format(format_list(0)); },
       "TDS[7] row format: n type 0x38, (unnamed) type 0x27 (20), d type 0x6C (10,2)"},
      {"parameter format (kind 1)", [&] { trace.tds_trace_format(format_list(1)); },
       "TDS[7] parameter format: n type 0x38, (unnamed) type 0x27 (20), d type 0x6C (10,2)"},
      {"key format", [&] { trace.tds_trace_format(format_list(5)); },
       "TDS[7] key format: n type 0x38, (unnamed) type 0x27 (20), d type 0x6C (10,2)"},
      {"return status format", [&] { trace.tds_trace_format(format_list(6)); },
       "TDS[7] return status format: n type 0x38, (unnamed) type 0x27 (20), d type 0x6C (10,2)"},
      {"format sent", [&] { trace.tds_trace_format_header(format_list(0)); }, "TDS[7] row format sent, columns: 3"},
      {"parameter format sent", [&] { trace.tds_trace_format_header(format_list(2)); },
       "TDS[7] parameter format sent, columns: 3"},
      {"4-byte integer", [&] { trace.tds_trace_value(column("n", TDS_IX_INT4), &i4, 4); }, "TDS[7] value 31337"},
      {"2-byte integer", [&] { trace.tds_trace_value(column("n", TDS_IX_INTN), &i2, 2); }, "TDS[7] value -5"},
      {"8-byte integer", [&] { trace.tds_trace_value(column("n", TDS_IX_INT8), &i8, 8); },
       "TDS[7] value 0x0102030405060708"},
      {"unsigned integer", [&] { trace.tds_trace_value(column("n", TDS_IX_UINT2), &u2, 2); }, "TDS[7] value 65535"},
      {"8-byte float", [&] { trace.tds_trace_value(column("f", TDS_IX_FLT8), &f8, 8); }, "TDS[7] value 2.5"},
      {"4-byte float", [&] { trace.tds_trace_value(column("f", TDS_IX_REAL), &f4, 4); }, "TDS[7] value 0.5"},
      {"money", [&] { trace.tds_trace_value(column("m", TDS_IX_MONEY), money, dec_size(money)); },
       "TDS[7] value -12.3400"},
      {"decimal", [&] { trace.tds_trace_value(column("d", TDS_IX_NUMERIC, 17, 19, 4), money, dec_size(money)); },
       "TDS[7] value -12.3400"},
      {"date-time after midnight",
       [&] { trace.tds_trace_value(column("t", TDS_IX_DATETIME), &after_midnight, sizeof after_midnight); },
       "TDS[7] value 2024-03-05 12:07:09.123 AM"},
      {"short date-time in the afternoon",
       [&] { trace.tds_trace_value(column("t", TDS_IX_SMALLDATETIME), &afternoon, sizeof afternoon); },
       "TDS[7] value 2024-03-05 01:45 PM"},
      {"characters", [&] { trace.tds_trace_value(column("c", TDS_IX_VARCHAR, 9), "hi\n", 3); },
       "TDS[7] value \"hi\\x0A\""},
      {"binary", [&] { trace.tds_trace_value(column("b", TDS_IX_VARBINARY, 9), bin, 2); }, "TDS[7] value 0xAB01"},
      {"NULL value", [&] { trace.tds_trace_value(column("n", TDS_IX_INT4), nullptr, 0); }, nullptr},
      {"empty value", [&] { trace.tds_trace_value(column("c", TDS_IX_VARCHAR, 9), "", 0); }, nullptr},
      {"attributes of a NULL", [&] { trace.tds_trace_value_attributes(column("t", TDS_IX_TEXT), nullptr, TDS_TRACE_FLAG_NULL); },
       nullptr},
      {"attributes, empty and padded",
       [&] {
         // Both flags are set at once, which also fixes the order of the two words at the end of
         // the line.
         trace.tds_trace_value_attributes(column("", TDS_IX_IMAGE), record, TDS_TRACE_FLAG_EMPTY | TDS_TRACE_FLAG_PADDED);
       },
       "TDS[7] value attributes (unnamed) 0x000102030405060708090A0B0C0D0E0F empty padded"},
      {"option with an argument", [&] { trace.tds_trace_option(1, TDS_OPTION_TEXT_SIZE, textsize, 4); },
       "TDS[7] option 2 textsize \"\\x00\\x10\\x00\\x00\", command 1"},
      {"unknown option, no argument", [&] { trace.tds_trace_option(3, 99, nullptr, 0); },
       "TDS[7] option 99 (unknown option) (no argument), command 3"},
      {"cursor declared", [&] { trace.tds_trace_cursor(TDS_TRACE_CURSOR_DECLARE, updatable); },
       "TDS[7] cursor 'c1' declared updatable"},
      {"cursor options", [&] { trace.tds_trace_cursor(TDS_MSG_CURSOR_OPTIONS, read_only); },
       "TDS[7] cursor 'c1' cursor options set read-only"},
      {"cursor declared neither", [&] { trace.tds_trace_cursor(TDS_TRACE_CURSOR_DECLARE, unnamed); },
       "TDS[7] cursor (no name) declared neither read-only nor updatable"},
      {"unnamed cursor opened", [&] { trace.tds_trace_cursor(TDS_TRACE_CURSOR_OPEN, unnamed); },
       "TDS[7] cursor (no name) opened"},
      {"rows per fetch", [&] { trace.tds_trace_cursor_rows(updatable, 10); }, "TDS[7] cursor 'c1' rows per fetch 10"},
      {"dynamic statement", [&] { trace.tds_trace_dynamic(TDS_TRACE_DYNAMIC_DESCRIBE_INPUT, statement); },
       "TDS[7] dynamic statement 's?' input described"},
  };
  for (const Case& c : cases) {
    // Emptied before each case, so that the count of 1 below speaks for this record alone.
    lines().clear();
    c.write();
    // This case has null in the table because its line is put together from the zeros above. It
    // has to be caught before the general check for null, which would demand that nothing was
    // written.
    if (std::strcmp(c.what, "attributes of a NULL") == 0) {
      ASSERT_EQ(lines().size(), 1u) << c.what;
      EXPECT_EQ(lines()[0], "TDS[7] value attributes t 0x" + zeros + " NULL");
      continue;
    }
    if (c.line == nullptr) {
      EXPECT_TRUE(lines().empty()) << c.what;
      continue;
    }
    // Stops the test if there is no line, as the next check reads the first element.
    ASSERT_EQ(lines().size(), 1u) << c.what;
    EXPECT_EQ(lines()[0], c.line) << c.what;
  }
}

TEST_F(TdsTraceTest, LongRecordsGoOnInTheNextLineAndOffWritesNothing) {
  TdsTrace trace;
  // A new trace is off: neither the text nor the flush after it may reach the sink.
  trace.tds_trace_text("nothing while off");
  trace.tds_trace_flush();
  EXPECT_TRUE(lines().empty());
  trace.tds_trace_set(true);
  trace.set_session(9);
  const std::string text(1200, 'q');
  trace.tds_trace_request_text(TDS_TRACE_SQL_TEXT, text.data(), text.size(), 0);
  // With its heading, the text of 1200 characters needs three lines under the limit.
  ASSERT_EQ(lines().size(), 3u);
  for (const std::string& l : lines()) EXPECT_LE(l.size(), TDS_TRACE_LINE_LIMIT);
  // The heading is checked on the first line, where the quoted text opens.
  EXPECT_EQ(lines()[0].rfind("TDS[9] SQL text \"", 0), 0u);
  lines().clear();
  // Without the text at hand, a null pointer and a total of 4000, the record gives just the size
  // and stays on one line.
  trace.tds_trace_request_text(TDS_TRACE_SQL_TEXT, nullptr, 0, 4000);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "TDS[9] SQL text long text of 4000 (bytes)");
  trace.tds_trace_set(false);
  trace.tds_trace_event(TDS_TRACE_LOGOUT);
  // The one line is still that of the long text; the event written after switching off added none.
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace tds_trace_test
