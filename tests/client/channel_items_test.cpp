// Every reply item of the native channel, produced by the channel operation that writes it
// (one row of the table each) over a session whose packets are captured, then decoded by
// the project's client (client/native_client.h, written from the protocol document alone)
// and checked: what the server means and what the client reads must agree.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "comm/comm_test_support.h"
#include "comm/native_channel.h"
#include "comm/session_stream.h"
#include "runtime/date_time.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/task.h"

namespace channel_items_test {

using rowan_client::Answer;
using rowan_client::Item;

// Builds a scrambled connect packet from a 107-byte body that is zero except for a few positions.
// The two-byte number at offsets 23 and 24 is stored low byte first: 0xB4 + 0x05 * 256 = 180 +
// 1280 = 1460.
rowan_client::Bytes connect_request() {
  commtest::Bytes body(107, 0);
  body[0] = 106;
  body[1] = 106;
  body[3] = 2;
  body[7] = 8;
  body[21] = 6;
  body[23] = 0xB4;  // 1460
  body[24] = 0x05;
  return commtest::scrambled(PACKET_TYPE_CONNECT, 0, body);
}

// Runs `produce` on a native channel over a fresh session and answers the items the client
// decodes from the data packets written.
std::vector<Item> produced(const std::function<void(NativeChannel&)>& produce) {
  // Declared outside the task body and filled through the reference capture, so the decoded items
  // outlive the harness, session and channel, which are destroyed when the lambda ends.
  std::vector<Item> items;
  commtest::in_task([&] {
    commtest::CommHarness harness(0);
    commtest::TestConnection* connection = nullptr;
    SessionStream* session = harness.accept(harness.link(), &connection);
    // A failed ASSERT here returns from the lambda only. The function then hands back an empty
    // list, and the caller notices through its own check of codes or size.
    ASSERT_NE(session, nullptr);
    connection->deliver(connect_request());
    NativeChannel channel;
    channel.attach_session(session);
    channel.set_client_version(2, 7);
    // Whatever was sent before this point, such as replies to the connect packet, is left out by
    // starting the later loop at this index.
    const size_t before = connection->sent_packets().size();
    produce(channel);
    // The channel is flushed first and the session stream after it. Both must come before the sent
    // packets are copied, or the last items could be absent from the capture.
    channel.flush();
    EXPECT_EQ(stream_flush(session), 0);
    std::vector<rowan_client::Bytes> bodies;
    const std::vector<commtest::Bytes> sent = connection->sent_packets();
    for (size_t i = before; i < sent.size(); ++i) {
      rowan_client::Bytes whole(sent[i].begin(), sent[i].end());
      // The length test comes first because the type and status bytes, and the 4 header bytes cut
      // off below, exist only in a packet of at least 4 bytes. Packets of other types are skipped.
      if (whole.size() < 4 || whole[0] != rowan_client::kPacketData) continue;
      if ((whole[1] & rowan_client::kStatusScrambled) != 0) rowan_client::unscramble(whole.data());
      bodies.emplace_back(whole.begin() + 4, whole.end());
    }
    // The bodies are decoded in one call and in sending order, not packet by packet, so that a
    // value larger than a packet can be put together again.
    EXPECT_TRUE(rowan_client::decode_items(bodies, &items));
    // Some producers leave an error raised on the task, so it is cleared before the task ends. A
    // producer that wants to look at the error number must therefore do so itself, before it
    // returns.
    err_clear();
  });
  return items;
}

// Low byte first, whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
rowan_client::Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
// The terminating zero is not included, so the result compares equal to an item that carries the
// characters alone.
rowan_client::Bytes text(const char* t) { return rowan_client::Bytes(t, t + std::strlen(t)); }

// Used in failure messages only: items 64 and 65 give "64 65 ", with a trailing space.
std::string codes(const std::vector<Item>& items) {
  std::string s;
  for (const Item& i : items) s += std::to_string(i.code) + " ";
  return s;
}

// Each row gets a fresh session from produced(), so modes and pending output of one row cannot
// reach the next. The exact sequence of codes is compared first, then the row's own check looks at
// the contents.
TEST(NativeChannelItems, EveryReplyItemIsDecodedByTheClient) {
  struct Case {
    const char* what;
    std::function<void(NativeChannel&)> produce;
    // An empty list is a real expectation: the operation must write no item at all.
    std::vector<uint8_t> codes;  // the items written, in order
    std::function<void(const std::vector<Item>&)> check;  // may be empty
  };
  // The login token row captures this by reference and passes its address, so it has to live until
  // the loop below has run.
  const uint32_t token = 0x11223344;
  const Case cases[] = {
      {"completion (0)", [](NativeChannel& c) { c.completion(0, 0, 0); }, {0}, nullptr},
      {"message (2, 135)", [](NativeChannel& c) { c.send_message(4, 1234, "hello there"); }, {2, 135},
       [](const std::vector<Item>& i) {
         // The 4 comes first, then 1234 = 0x04D2 as four bytes, low byte first: D2 04 00 00.
         EXPECT_EQ(i[0].data, (rowan_client::Bytes{4, 0xD2, 0x04, 0, 0}));
         EXPECT_EQ(i[1].data, text("hello there"));
       }},
      {"own answer (10)", [](NativeChannel& c) { c.own_answer(); }, {10}, nullptr},
      {"login token (18)", [&](NativeChannel& c) { c.send_login_token(&token, "ab", 2, "xyz", 3); }, {18, 18, 18},
       [](const std::vector<Item>& i) { EXPECT_EQ(i[0].data, le32(0x11223344)); }},
      {"statement handle (29)", [](NativeChannel& c) { c.statement_handle(0x01020304); }, {29},
       [](const std::vector<Item>& i) { EXPECT_EQ(rowan_client::interpret(i).statement_handle, 0x01020304u); }},
      {"prepared (30)", [](NativeChannel& c) { c.send_prepared(3, 5); }, {30},
       [](const std::vector<Item>& i) { EXPECT_EQ(i[0].data, (rowan_client::Bytes{3, 0, 0, 5})); }},
      {"prepared with nothing to say", [](NativeChannel& c) { c.send_prepared(0, 0); }, {}, nullptr},
      {"cursor handle (44)", [](NativeChannel& c) { c.cursor_handle(9); }, {44},
       [](const std::vector<Item>& i) { EXPECT_EQ(rowan_client::interpret(i).cursor_handle, 9u); }},
      {"error while the server fails (64, 65, 135, 0, 0)",
       [](NativeChannel& c) {
         // The server state is global, so the old value is kept and put back after sending.
         // Otherwise later error rows, which expect no item 64, would still run in the fatal
         // state.
         const uint32_t state = g_server_state.exchange(ERR_FATAL);
         err_raise(ERR_TABLE_NOT_FOUND);
         c.send_error(thr_current_task());
         g_server_state.store(state);
       },
       {64, 65, 135, 0, 0}, nullptr},
      {"error with arguments (65, 135, 134, 0, 0)",
       [](NativeChannel& c) {
         // The argument shows up twice: inside the message text and as its own item 134, which the
         // row above, raised without arguments, does not have.
         err_raise1(ERR_TABLE_NOT_FOUND, "pets");
         c.send_error(thr_current_task());
       },
       {65, 135, 134, 0, 0},
       [](const std::vector<Item>& i) {
         const Answer a = rowan_client::interpret(i);
         // Stops the check when no error was decoded, since the lines below dereference it.
         ASSERT_TRUE(a.error);
         EXPECT_EQ(a.error->sql_code, -971);
         EXPECT_EQ(a.error->sqlstate, "42S02");
         EXPECT_EQ(a.error->legacy_state, "S0002");
         EXPECT_EQ(a.error->class_state, "42000");
         EXPECT_NE(a.error->text.find("pets"), std::string::npos) << a.error->text;
         EXPECT_EQ(a.error->arguments, std::vector<std::string>{"pets"});
       }},
      {"success (66)", [](NativeChannel& c) { c.send_error(thr_current_task()); }, {66},
       [](const std::vector<Item>& i) { EXPECT_TRUE(rowan_client::interpret(i).success); }},
      {"info (67)", [](NativeChannel& c) { c.put_info(2, 42); }, {67},
       [](const std::vector<Item>& i) {
         Answer a = rowan_client::interpret(i);
         EXPECT_EQ(rowan_client::info_of(a, 2), 42u);
       }},
      {"64-bit info (68)", [](NativeChannel& c) { c.put_info64(3, 0xAABBCCDD, 7); }, {68},
       [](const std::vector<Item>& i) {
         // The low half comes first, then the high half, then the info number 3 as the last byte.
         // Together the first eight bytes are 0x00000007AABBCCDD.
         EXPECT_EQ(i[0].data, (rowan_client::Bytes{0xDD, 0xCC, 0xBB, 0xAA, 7, 0, 0, 0, 3}));
       }},
      {"empty value (101)", [](NativeChannel& c) { c.put_empty(9); }, {101}, nullptr},
      {"NULL (103)", [](NativeChannel& c) { c.put_null(9, 0); }, {103}, nullptr},
      {"cut value with its full length (102, 125)", [](NativeChannel& c) { c.put_value(9, "abcde", 5, 12, 0); },
       {102, 125},
       [](const std::vector<Item>& i) {
         // Only 5 of 12 bytes are sent, so the full length 12 goes ahead in an item of its own.
         // When both lengths are equal, as in the type table of the next test, the value item
         // stands alone.
         EXPECT_EQ(i[0].data, le32(12));
         EXPECT_EQ(i[1].data, text("abcde"));
       }},
      {"attribute record (105)",
       [](NativeChannel& c) {
         // The record is written only for a value sent between begin and end with its row
         // position. It precedes the value item.
         c.begin_attribute_mode();
         const ValueRowPosition at{0x0A0B0C0D, 77, 3, 2, false};
         c.send_short_value(9, "abc", 3, 3, &at);
         c.end_attribute_mode();
       },
       {105, 125},
       [](const std::vector<Item>& i) {
         // The record is 16 bytes, low byte first: 0x0A0B0C0D at offset 0, 77 at offset 4, 3 at
         // offset 8 and 2 at offset 10, with zeros in the rest.
         EXPECT_EQ(i[0].data, (rowan_client::Bytes{0x0D, 0x0C, 0x0B, 0x0A, 77, 0, 0, 0, 3, 0, 2, 0, 0, 0, 0, 0}));
         EXPECT_EQ(i[1].data, text("abc"));
       }},
      {"attribute mode refuses a value without its record",
       [](NativeChannel& c) {
         c.begin_attribute_mode();
         c.put_value(2, "\x07\x00\x00\x00", 4, 4, 0);
         c.end_attribute_mode();
         // Checked inside the producer because produced() clears the error before it returns.
         EXPECT_EQ(err_current_number(), 270u);  // a value without its record in attribute mode
       },
       {}, nullptr},
      {"status, success (132)", [](NativeChannel& c) { c.send_status(ERR_SUCCESS, 0); }, {132},
       [](const std::vector<Item>& i) { EXPECT_EQ(i[0].data, rowan_client::Bytes{0}); }},
      {"status, error (132, 65, 135)",
       [](NativeChannel& c) {
         // The error is raised before the status is sent, and its number and text then follow as
         // items 65 and 135. Unlike send_error, no closing pair of 0 items comes after them.
         err_raise(ERR_TABLE_NOT_FOUND);
         c.send_status(ERR_TABLE_NOT_FOUND, 0);
       },
       {132, 65, 135}, [](const std::vector<Item>& i) { EXPECT_EQ(i[0].data, rowan_client::Bytes{1}); }},
      {"connection handle (133)", [](NativeChannel& c) { c.connection_handle(77); }, {133},
       [](const std::vector<Item>& i) { EXPECT_EQ(rowan_client::interpret(i).connection_handle, 77u); }},
      {"distributed-transaction answer (137)",
       [](NativeChannel& c) {
         static const uint8_t data[3] = {1, 2, 3};
         ClientRequest answer;
         answer.data = data;
         answer.length = 3;
         c.send_dtc_answer(&answer, 0);
       },
       {137}, [](const std::vector<Item>& i) { EXPECT_EQ(i[0].data, (rowan_client::Bytes{1, 2, 3})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Item> items = produced(c.produce);
    std::vector<uint8_t> got;
    for (const Item& i : items) got.push_back(i.code);
    // A mismatch ends the whole test here, so the checks can index i[0] and i[1] without testing
    // the size.
    ASSERT_EQ(got, c.codes) << codes(items);
    if (c.check) c.check(items);
  }
}

// A result as the client reads it: the description (user-type name 74, column name 134,
// describe item by type), then values of every data type in their value items, a NULL, an
// empty value and a long value in pieces.
TEST(NativeChannelItems, DescriptionsAndValuesOfEveryTypeAreDecoded) {
  struct TypeCase {
    uint8_t type;
    uint8_t value_code;
    rowan_client::Bytes bytes;
  };
  // Each value must arrive with exactly the bytes given here. The type number and the item code
  // are separate numberings: type 1 travels in item 117, type 22 in item 124.
  const TypeCase types[] = {
      {1, 117, {0xFE, 0xFF}},          {22, 124, {2, 0}},
      {2, 112, le32(0xFFFFFFFE)},      {4, 116, {0, 0, 0x80, 0x3F}},
      {21, 122, le32(7)},              {5, 111, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {20, 104, {1, 0, 0, 0, 0, 0, 0, 0x80}}, {23, 123, {9, 0, 0, 0, 0, 0, 0, 0}},
      {3, 115, text("123.45")},
      {8, 107, text("char")},          {9, 125, text("varchar")},
      {10, 114, text("long varchar")}, {11, 105, {0xDE, 0xAD}},
      {12, 113, {0xBE, 0xEF}},         {18, 126, text("x")},
      {19, 121, {200}},                {24, 106, {1}},
      {27, 110, text("9.5")},
  };
  for (const TypeCase& t : types) {
    SCOPED_TRACE(int{t.type});
    const std::vector<Item> items = produced([&](NativeChannel& c) {
      c.put_value(t.type, t.bytes.data(), uint32_t(t.bytes.size()), uint32_t(t.bytes.size()), 0);
    });
    ASSERT_EQ(items.size(), 1u) << codes(items);
    EXPECT_EQ(items[0].code, t.value_code);
    EXPECT_EQ(items[0].data, t.bytes);
  }
  // Dates and times go out from their host parts: as text, or as the 14-byte record.
  DateParts parts{};
  // The month counts from 0, so 11 is December and the text form shows 12. The day of the year
  // counts from 0 too: 18 December 2026 is day 352, stored as 351. Weekday 5 is a Friday, with
  // Sunday as 0.
  parts.year = 2026;
  parts.month = 11;
  parts.weekday = 5;
  parts.day_of_year = 351;
  parts.day = 18;
  parts.hour = 1;
  parts.minute = 2;
  parts.second = 3;
  parts.microseconds = 4;
  // In the 14-byte record the month stays 11 while the texts say 12. Year 2026 = 0x07EA is sent as
  // EA 07 and day 351 = 0x015F as 5F 01. The microseconds take the last four bytes, and in text
  // they are padded to six digits.
  const struct {
    uint8_t type;
    uint8_t value_code;
    rowan_client::Bytes wire;
  } dates[] = {
      {6, 109, text("2026-12-18")},
      {13, 119, text("2026-12-18 01:02:03.000004")},
      {14, 118, text("01:02:03.000004")},
      {17, 120, {0xEA, 0x07, 11, 5, 0x5F, 0x01, 18, 1, 2, 3, 4, 0, 0, 0}},
  };
  for (const auto& d : dates) {
    SCOPED_TRACE(int{d.type});
    // The length passed is that of the host structure, not of what is sent. The full length of 0
    // must not produce an extra item.
    const std::vector<Item> items = produced([&](NativeChannel& c) { c.put_value(d.type, &parts, sizeof parts, 0, 0); });
    ASSERT_EQ(items.size(), 1u) << codes(items);
    EXPECT_EQ(items[0].code, d.value_code);
    EXPECT_EQ(items[0].data, d.wire);
  }
  // Each type's describe item (the layout kind decides what follows the code), and the
  // client reads the column back with its name.
  const struct {
    uint8_t type;
    uint8_t describe_code;
  } describes[] = {{1, 87},  {2, 82},  {3, 85},  {4, 86},  {5, 81},  {6, 79},  {8, 78},  {9, 95},
                   {10, 84}, {11, 76}, {12, 83}, {13, 89}, {14, 88}, {17, 90}, {19, 91}, {20, 75},
                   {21, 92}, {22, 94}, {23, 93}, {24, 77}, {27, 80}};
  for (const auto& d : describes) {
    SCOPED_TRACE(int{d.type});
    const std::vector<Item> described = produced([&](NativeChannel& c) {
      ColumnDescription column;
      column.number = 1;
      column.name = "c";
      column.name_length = 1;
      column.type = d.type;
      column.length = 10;
      column.precision = 12;
      column.scale = 3;
      c.describe_column(column);
    });
    // Only the presence of the two items is required, so other items and their order do not
    // matter. The flags gather over the whole list.
    bool seen = false, named = false;
    for (const Item& i : described) {
      seen |= i.code == d.describe_code;
      named |= i.code == 134 && i.data == text("c");
    }
    EXPECT_TRUE(seen && named) << codes(described);
  }
  // A column described with its user type and name.
  std::vector<Item> items = produced([](NativeChannel& c) {
    // The column name comes with an explicit length, which must match the text, while the user
    // type is given as a plain string.
    ColumnDescription column;
    column.number = 1;
    column.name = "price";
    column.name_length = 5;
    column.type = 9;
    column.user_type = "money";
    column.column_flags = 1;
    column.length = 40;
    c.describe_column(column);
  });
  bool user_type = false, name = false;
  for (const Item& i : items) {
    user_type |= i.code == 74 && i.data == text("money");
    name |= i.code == 134 && i.data == text("price");
  }
  EXPECT_TRUE(user_type && name) << codes(items);
  // A long value of 1 MB in pieces comes back whole, in the long form.
  rowan_client::Bytes big(1 << 20);
  // The k / 251 term keeps the pattern from repeating every 256 bytes. Bytes 70000 apart differ by
  // 38 or 39 modulo 256, so a lost, repeated or swapped piece changes the result.
  for (size_t k = 0; k < big.size(); ++k) big[k] = uint8_t(k * 7 + k / 251);
  items = produced([&](NativeChannel& c) {
    // The total size is announced before the first piece, and end_long_send closes the value after
    // the last. Each call must return nonzero. A failed ASSERT leaves only this lambda, and the
    // checks after it then judge what was sent.
    ASSERT_NE(c.begin_long_value(12, uint32_t(big.size()), uint32_t(big.size()), nullptr, 0), 0);
    // 1048576 bytes make 14 pieces of 70000 and a last one of 68576, which the min() cuts to size.
    for (size_t at = 0; at < big.size(); at += 70000) {
      ASSERT_NE(c.send_piece(big.data() + at, uint32_t(std::min<size_t>(70000, big.size() - at)), 0), 0);
    }
    ASSERT_NE(c.end_long_send(0), 0);
  });
  ASSERT_EQ(items.size(), 1u) << codes(items);
  // The same code that type 12 has as a short value, so the long form is told apart by its flag
  // and not by its code.
  EXPECT_EQ(items[0].code, 113);
  EXPECT_TRUE(items[0].long_form);
  EXPECT_TRUE(items[0].data == big);
}

}  // namespace channel_items_test
