// Date, time and timestamp values sent to a client: the DateParts area each type hands to
// the channel, and the forms a channel makes of it (the 14-byte packed parts, the 4- and
// 8-byte day-and-tick forms) agree with a Python datetime model and read back to the same
// value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test_string_services.h"
#include "values/date_types.h"

namespace date_types_client_test {

namespace {

// Writes two lowercase digits per byte, high nibble first and in memory order, so the bytes 0x0a
// 0xff give "0aff". The result is compared as text with the oracle's columns, so case and order
// must match what the script prints.
std::string hex_of(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  const uint8_t* b = static_cast<const uint8_t*>(data);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// The type-17 wire form: the nine fields packed without gaps, little-endian.
std::string packed17(const DateParts& p) {
  // Each byte is placed by hand because DateParts in memory is 16 bytes, with a gap before the
  // microseconds that this form leaves out. Year 2000 (0x07d0) becomes d0 07, and 250000
  // microseconds (0x3d090) become 90 d0 03 00 at offsets 10 to 13.
  uint8_t b[14];
  b[0] = uint8_t(p.year);
  b[1] = uint8_t(p.year >> 8);
  b[2] = p.month;
  b[3] = p.weekday;
  b[4] = uint8_t(p.day_of_year);
  b[5] = uint8_t(p.day_of_year >> 8);
  b[6] = p.day;
  b[7] = p.hour;
  b[8] = p.minute;
  b[9] = p.second;
  for (int i = 0; i < 4; ++i) b[10 + i] = uint8_t(p.microseconds >> (8 * i));
  return hex_of(b, sizeof b);
}

// One row of the oracle's table. f holds year, month counted from 1, day, hour, minute, second and
// microsecond; back8 has the same layout and holds the value expected after a trip through the
// 8-byte form. The strings are hex in the manner of hex_of.
struct OracleCase {
  int f[7];
  std::string parts16, wire17, legacy4, legacy8;
  int back8[7];
};

// The script is looked for beside this source file. If __FILE__ has no slash, find_last_of gives
// npos, adding 1 wraps to 0, and the bare script name remains, to be found in the working
// directory.
std::string oracle_path() {
  std::string file = __FILE__;
  return file.substr(0, file.find_last_of('/') + 1) + "date_client_oracle.py";
}

// Runs the script once and keeps the rows for the other tests in the process. An empty table is
// not remembered as a result, so a later call tries again; callers must therefore check the size
// before they rely on the rows.
const std::vector<OracleCase>& run_oracle() {
  static std::vector<OracleCase> cases;
  if (!cases.empty()) return cases;
  std::string cmd = "python3 '" + oracle_path() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return cases;
  char buf[512];
  // fgets takes at most 511 characters at a time, so a row has to fit in that to be parsed whole.
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    std::istringstream in(buf);
    OracleCase c;
    std::string bar;
    // A row is seven integers, four hex strings and seven more integers, with a separator token
    // between the groups that is read into bar and dropped. Extraction splits on white space, so
    // the separators must stand apart from their neighbours.
    for (int& v : c.f) in >> v;
    in >> bar >> c.parts16 >> bar >> c.wire17 >> bar >> c.legacy4 >> bar >> c.legacy8 >> bar;
    for (int& v : c.back8) in >> v;
    // One failed extraction leaves the stream failed, so a short or malformed row is dropped here
    // instead of being kept half filled.
    if (in) cases.push_back(c);
  }
  pclose(pipe);
  return cases;
}

// Fixture that sends values over a recording channel. The connection pointer is the address of
// state, so a test that changes state.channel changes what the descriptors find through
// connection.
class DateClientForms : public ::testing::Test {
 protected:
  // The descriptors must be registered before node_of looks one up.
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    state.channel = &channel;
    connection = reinterpret_cast<Connection*>(&state);
  }

  // The descriptor is set first because init_params is called through it. The node is marked
  // evaluated, so a test can put a value straight into it without running a routine.
  static ExprNode node_of(int type_code) {
    ExprNode n{};
    n.type.descriptor = type_descriptor_for(type_code);
    n.type.descriptor->init_params(&n.type);
    n.flags = EXPR_EVALUATED;
    return n;
  }
  static ExprNode timestamp_node(int type_code, const DateParts& p) {
    ExprNode n = node_of(type_code);
    Timestamp64 t;
    date_timestamp_from_parts(p, &t);
    date_node_set_timestamp(&n, t);
    return n;
  }
  // DateParts counts months from 0, so February, 2 in the oracle, becomes 1. Weekday and day of
  // year stay zero, which is why parts built here are compared field by field without those two.
  static DateParts parts_of(const int f[7]) {
    DateParts p{};
    p.year = uint16_t(f[0]);
    p.month = uint8_t(f[1] - 1);
    p.day = uint8_t(f[2]);
    p.hour = uint8_t(f[3]);
    p.minute = uint8_t(f[4]);
    p.second = uint8_t(f[5]);
    p.microseconds = uint32_t(f[6]);
    return p;
  }
  // Sends the node and returns the parts the channel received.
  DateParts send(ExprNode* n, int host_type) {
    // Clearing the channel first keeps a send that puts nothing from passing on what the previous
    // send left behind.
    channel.put_type = -1;
    channel.put_bytes.clear();
    n->type.descriptor->send_value(connection, n, 40, host_type);
    DateParts p{};
    // This is an EXPECT because an ASSERT cannot be used in a function that returns a value. The
    // copy below is bounded by the smaller size, so a short area leaves the remaining fields zero.
    EXPECT_EQ(channel.put_bytes.size(), sizeof(DateParts));
    std::memcpy(&p, channel.put_bytes.data(),
                std::min(sizeof p, channel.put_bytes.size()));
    return p;
  }

  RecordingChannel channel;
  TestConnectionState state;
  Connection* connection = nullptr;
};

TEST_F(DateClientForms, TimestampsAgreeWithPythonAndReadBack) {
  const std::vector<OracleCase>& cases = run_oracle();
  // Without this check a missing interpreter or script would give an empty table, and the loop
  // would pass having compared nothing.
  ASSERT_GT(cases.size(), 3000u) << "python3 " << oracle_path() << " gave no table";
  int failures = 0;
  for (const OracleCase& c : cases) {
    for (int host : {TYPE_TIMESTAMP, TYPE_TIMESTAMP_FIXED}) {
      ExprNode n = timestamp_node(TYPE_TIMESTAMP, parts_of(c.f));
      DateParts sent = send(&n, host);
      EXPECT_EQ(channel.put_type, host);
      uint8_t b4[4], b8[8];
      // The size argument chooses the form: 4 for the short one and 8 for the long one. Both are
      // made from the parts the channel received, not from the oracle's input.
      ASSERT_TRUE(date_parts_to_legacy(sent, b4, 4, false));
      ASSERT_TRUE(date_parts_to_legacy(sent, b8, 8, false));
      bool ok = hex_of(channel.put_bytes.data(), channel.put_bytes.size()) == c.parts16 &&
                packed17(sent) == c.wire17 && hex_of(b4, 4) == c.legacy4 &&
                hex_of(b8, 8) == c.legacy8;
      // The 8-byte form read back as a client's value and sent again.
      DateParts from8{};
      ASSERT_TRUE(date_legacy_to_parts(b8, 8, &from8, false));
      ExprNode back = node_of(TYPE_TIMESTAMP);
      // bind_host takes the address of a pointer to the area, not the area itself.
      void* area = &from8;
      back.type.descriptor->bind_host(&back, &area);
      DateParts again = send(&back, host);
      // The expected value is the oracle's own reading of the 8-byte form, not the original
      // fields.
      DateParts expect = parts_of(c.back8);
      ok = ok && again.year == expect.year && again.month == expect.month &&
           again.day == expect.day && again.hour == expect.hour &&
           again.minute == expect.minute && again.second == expect.second &&
           again.microseconds == expect.microseconds;
      // The 4-byte form, where it holds the date, reads back to the minute.
      if (c.f[0] >= 1900 && c.legacy4 != "ffff0000") {
        DateParts from4{};
        ASSERT_TRUE(date_legacy_to_parts(b4, 4, &from4, false));
        ExprNode back4 = node_of(TYPE_TIMESTAMP);
        void* area4 = &from4;
        back4.type.descriptor->bind_host(&back4, &area4);
        DateParts again4 = send(&back4, host);
        // The minute must come back unchanged with the seconds gone, so 13:05:59 is expected as
        // 13:05:00 and not rounded up to 13:06.
        ok = ok && again4.year == c.f[0] && again4.month == c.f[1] - 1 &&
             again4.day == c.f[2] && again4.hour == c.f[3] && again4.minute == c.f[4] &&
             again4.second == 0 && again4.microseconds == 0;
      }
      // The counter moves only on a failure, so the first five are described and the rest are
      // merely counted, which keeps a broken conversion from flooding the log.
      if (!ok && ++failures <= 5)
        ADD_FAILURE() << "case " << c.f[0] << "-" << c.f[1] << "-" << c.f[2] << " " << c.f[3]
                      << ":" << c.f[4] << ":" << c.f[5] << "." << c.f[6] << " host " << host;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(DateClientForms, DatesSendTheirDayAsParts) {
  const std::vector<OracleCase>& cases = run_oracle();
  ASSERT_GT(cases.size(), 3000u);
  int failures = 0;
  for (const OracleCase& c : cases) {
    DateParts p = parts_of(c.f);
    // The time is cleared before the value is built, so the same oracle rows serve for plain
    // dates.
    p.hour = p.minute = p.second = 0;
    p.microseconds = 0;
    ExprNode n = node_of(TYPE_DATE);
    n.value.u32 = date_from_parts(p);
    DateParts sent = send(&n, TYPE_DATE);
    // The oracle's area with the time of day cleared (bytes 7 to 9 and 12 to 15).
    std::string expect = c.parts16;
    // Two hex characters stand for a byte, so byte 7 starts at character 14 and byte 12 at
    // character 24. The weekday and day of year stay as the oracle gave them and must match too.
    expect.replace(14, 6, "000000");
    expect.replace(24, 8, "00000000");
    bool ok = channel.put_type == TYPE_DATE &&
              hex_of(channel.put_bytes.data(), channel.put_bytes.size()) == expect &&
              sent.year == c.f[0];
    if (!ok && ++failures <= 5) ADD_FAILURE() << "date " << c.f[0] << "-" << c.f[1] << "-" << c.f[2];
  }
  EXPECT_EQ(failures, 0);
}

// The parts have a zero date, and it must still be zero on the channel. The seconds and their
// fraction are sent as separate fields: 15.25 seconds arrive as 15 and 250000.
TEST_F(DateClientForms, TimesSendTimeOfDayOnly) {
  DateParts p{};
  p.hour = 10;
  p.minute = 30;
  p.second = 15;
  p.microseconds = 250000;
  ExprNode n = timestamp_node(TYPE_TIME, p);
  DateParts sent = send(&n, TYPE_TIME);
  EXPECT_EQ(channel.put_type, TYPE_TIME);
  EXPECT_EQ(sent.year, 0);
  EXPECT_EQ(sent.day, 0);
  EXPECT_EQ(sent.hour, 10);
  EXPECT_EQ(sent.minute, 30);
  EXPECT_EQ(sent.second, 15);
  EXPECT_EQ(sent.microseconds, 250000u);
}

// A return of 0 goes with an untouched channel: put_type keeps the -1 set before the call.
// TYPE_DATE is among the refused host types, so a timestamp is not cut down to a date on sending.
TEST_F(DateClientForms, OtherHostTypesAndMissingChannelSendNothing) {
  DateParts p{};
  p.year = 2000;
  p.day = 1;
  ExprNode n = timestamp_node(TYPE_TIMESTAMP, p);
  for (int host : {TYPE_DATE, TYPE_STRING, TYPE_INT, TYPE_BINARY}) {
    channel.put_type = -1;
    EXPECT_EQ(n.type.descriptor->send_value(connection, &n, 40, host), 0) << host;
    EXPECT_EQ(channel.put_type, -1) << host;
  }
  // With the channel gone, even the host types that match the values must send nothing, for a
  // timestamp and for a date.
  state.channel = nullptr;
  EXPECT_EQ(n.type.descriptor->send_value(connection, &n, 40, TYPE_TIMESTAMP), 0);
  ExprNode d = node_of(TYPE_DATE);
  d.value.u32 = date_from_parts(p);
  EXPECT_EQ(d.type.descriptor->send_value(connection, &d, 40, TYPE_DATE), 0);
}

}  // namespace

}  // namespace date_types_client_test
