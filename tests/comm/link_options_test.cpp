// Link options: the parser over the TCP/IP table (keys, kinds, lists and ranges,
// separators, every error bit and its message), the number and byte parsers, the IPX
// address form, and the options text turned into the TCP/IP link's configuration through
// the link constructor the factory calls.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "comm/comm_test_support.h"
#include "comm/link_options.h"
#include "comm/tcp_link.h"
#include "comm/tcp_link_options.h"

namespace link_options_test {

using namespace commtest;

// A fresh copy of the TCP/IP template, freed on destruction.
struct TcpTable {
  // Parsing stores values in the rows it is given, so every test works on a copy and the shared
  // template stays as it was.
  TcpTable() { memcpy(static_cast<void*>(rows), g_tcp_link_options, sizeof rows); }
  ~TcpTable() { link_opts_free(rows); }
  LinkOption rows[std::size(g_tcp_link_options)];
};

// The row's data is an array of `count` 16-bit ports in which ranges are already expanded:
// 5000-5002 takes three entries.
std::vector<uint16_t> ports_of(const LinkOption& row) {
  const auto* p = static_cast<const uint16_t*>(row.data);
  return std::vector<uint16_t>(p, p + row.count);
}
// A text list keeps an array of `count` string pointers; the strings are copied here, so the
// result outlives link_opts_free.
std::vector<std::string> texts_of(const LinkOption& row) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < row.count; ++i) out.emplace_back(static_cast<char* const*>(row.data)[i]);
  return out;
}

TEST(LinkOptions, ParserTable) {
  struct Case {
    const char* text;
    // 0 for success, otherwise an error bit combined with the index of the row at fault. Text that
    // matches no row gives the bit alone.
    uint32_t result;
    const char* rejected;  // last rejected text for 0x400/0x800
  };
  // List options may be repeated and grow, while a second value for a single one is refused, even
  // when one key is the short form and the other the long. Numbers have to fit their kind:
  // 4294967295 is the largest RB accepted, and 4294967296 is malformed. A rejected text is kept to
  // its first 15 characters.
  const Case cases[] = {
      {nullptr, 0, nullptr},
      {"", 0, nullptr},
      {" ; ;\t;", 0, nullptr},
      {"Ports=2638,5000-5002", 0, nullptr},
      {"port = 1 ; PORTS=2", 0, nullptr},              // short key, case, white space, list appended
      {"QW#7", 0, nullptr},                             // '#' instead of '='
      {"Listen=127.0.0.1:7000, 10.0.0.1", 0, nullptr},
      {"NameCheck=OFF;TDS=no;Discovery=False;VB=1", 0, nullptr},
      {"RB=0x10000;SB=4294967295", 0, nullptr},
      {"Ports=5002-5000", LINK_OPT_ERR_MALFORMED | TCP_OPT_PORTS, nullptr},
      {"Ports=0x10000", LINK_OPT_ERR_MALFORMED | TCP_OPT_PORTS, nullptr},
      {"Ports=65536", LINK_OPT_ERR_MALFORMED | TCP_OPT_PORTS, nullptr},
      {"Ports=1-", LINK_OPT_ERR_MALFORMED | TCP_OPT_PORTS, nullptr},
      {"Ports=,", LINK_OPT_ERR_MALFORMED | TCP_OPT_PORTS, nullptr},
      {"Ports=12 13", LINK_OPT_ERR_MALFORMED | TCP_OPT_PORTS, nullptr},
      {"RB=4294967296", LINK_OPT_ERR_MALFORMED | TCP_OPT_RECEIVE_BUFFER, nullptr},
      {"RB=0x100000000", LINK_OPT_ERR_MALFORMED | TCP_OPT_RECEIVE_BUFFER, nullptr},
      {"RB=-1", LINK_OPT_ERR_MALFORMED | TCP_OPT_RECEIVE_BUFFER, nullptr},
      {"RB=0x", LINK_OPT_ERR_MALFORMED | TCP_OPT_RECEIVE_BUFFER, nullptr},
      {"RB=", LINK_OPT_ERR_MALFORMED | TCP_OPT_RECEIVE_BUFFER, nullptr},
      {"NameCheck=maybe", LINK_OPT_ERR_MALFORMED | TCP_OPT_NAME_CHECK, nullptr},
      {"NameCheck=on;NC=off", LINK_OPT_ERR_TWICE | TCP_OPT_NAME_CHECK, nullptr},
      {"QW=1,2", LINK_OPT_ERR_TWICE | TCP_OPT_QUERY_WAIT, nullptr},
      {"Listen=1.2.3.4,", LINK_OPT_ERR_MALFORMED | TCP_OPT_LISTEN, nullptr},
      {"Ports=1;JustAWordWithoutValue", LINK_OPT_ERR_NO_EQUALS, "JustAWordWithou"},
      {"  Bogus=1", LINK_OPT_ERR_UNKNOWN, "Bogus=1"},
      {"=5", LINK_OPT_ERR_UNKNOWN, "=5"},
      {"Port s=5", LINK_OPT_ERR_UNKNOWN, "Port s=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    // A new table for each case, because a value left from the case before would turn a valid
    // option into one given twice.
    TcpTable table;
    EXPECT_EQ(link_opts_parse(c.text, table.rows), c.result);
    if (c.rejected != nullptr) {
      EXPECT_STREQ(link_opts_last_rejected(), c.rejected);
    }
  }
}

TEST(LinkOptions, ValuesLandInTheirRows) {
  TcpTable t;
  ASSERT_EQ(link_opts_parse("Ports=2638,5000-5002;Port=9;Listen= 127.0.0.1:7000 ,10.0.0.1;QW=0x1F;"
                            "NC=off;TDS=YES;RB=65536;SL=a,b",
                            t.rows),
            0u);
  // The second key, the short `Port`, adds its 9 behind the range instead of replacing the list.
  EXPECT_EQ(ports_of(t.rows[TCP_OPT_PORTS]), (std::vector<uint16_t>{2638, 5000, 5001, 5002, 9}));
  EXPECT_EQ(texts_of(t.rows[TCP_OPT_LISTEN]), (std::vector<std::string>{"127.0.0.1:7000", "10.0.0.1"}));
  EXPECT_EQ(t.rows[TCP_OPT_QUERY_WAIT].word, 31u);
  EXPECT_TRUE(link_opt_is_off(&t.rows[TCP_OPT_NAME_CHECK]));
  EXPECT_FALSE(link_opt_is_off(&t.rows[TCP_OPT_TDS]));
  // An option that was not given does not count as off, so callers can treat a missing switch as
  // on.
  EXPECT_FALSE(link_opt_is_off(&t.rows[TCP_OPT_DISCOVERY]));  // not given
  EXPECT_EQ(t.rows[TCP_OPT_RECEIVE_BUFFER].word, 65536u);
  EXPECT_EQ(t.rows[TCP_OPT_SEND_BUFFER].count, 0u);
  // Freeing a row also clears its count and pointer. The table's destructor goes over the same row
  // again afterwards and relies on that.
  link_opt_free(&t.rows[TCP_OPT_PORTS]);
  EXPECT_EQ(t.rows[TCP_OPT_PORTS].count, 0u);
  EXPECT_EQ(t.rows[TCP_OPT_PORTS].data, nullptr);
}

TEST(LinkOptions, OtherKindsAndTheIpxForm) {
  // The results below refer to these rows by position, 0 for Byte up to 4 for Odd, and the row
  // without a name ends the table. Kind 9 is none the parser knows, so a value for that row is
  // reported as an unknown option.
  LinkOption table[] = {
      {"Byte", nullptr, 0, nullptr, 0, LINK_OPT_BYTE},   {"Short", nullptr, 0, nullptr, 0, LINK_OPT_U16},
      {"Text", nullptr, 0, nullptr, 0, LINK_OPT_TEXT},   {"Ipx", nullptr, 0, nullptr, 0, LINK_OPT_IPX_LIST},
      {"Odd", nullptr, 0, nullptr, 0, 9},                {nullptr, nullptr, 0, nullptr, 0, 0},
  };
  EXPECT_EQ(link_opts_parse("Byte=0xff;Short=65535;Text=  a name ;Ipx=0:0:0:0:0:1/0:0:0:5, 0xa:1:2:3:4:255/1:2:3:4",
                            table),
            0u);
  EXPECT_EQ(table[0].word, 255u);
  EXPECT_EQ(table[1].word, 65535u);
  EXPECT_STREQ(static_cast<const char*>(table[2].data), "a name");
  ASSERT_EQ(table[3].count, 2u);
  const auto* ipx = static_cast<const uint8_t*>(table[3].data);
  // The stored order differs from the text: the four bytes after the slash come first, then the
  // six before it. So 0:0:0:0:0:1/0:0:0:5 begins 0, 0, 0, 5 and goes on with 0, 0, 0, 0, 0, 1.
  const uint8_t first[LINK_IPX_ADDRESS_SIZE] = {0, 0, 0, 5, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(memcmp(ipx, first, sizeof first), 0);
  char shown[48];
  // Addresses lie back to back, LINK_IPX_ADDRESS_SIZE bytes apart, so this is the second one.
  // Formatting restores the order of the text and writes decimal numbers, which turns 0xa into 10.
  link_format_ipx_address(ipx + LINK_IPX_ADDRESS_SIZE, shown, sizeof shown);
  EXPECT_STREQ(shown, "10:1:2:3:4:255/1:2:3:4");
  link_opts_free(table);
  const struct {
    const char* text;
    uint32_t result;
  } bad[] = {
      {"Byte=256", LINK_OPT_ERR_MALFORMED | 0},        {"Byte=0x100", LINK_OPT_ERR_MALFORMED | 0},
      {"Short=0x10000", LINK_OPT_ERR_MALFORMED | 1},   {"Text=a;Text=b", LINK_OPT_ERR_TWICE | 2},
      {"Ipx=0:0:0:0:0/0:0:0:5", LINK_OPT_ERR_MALFORMED | 3}, {"Ipx=0:0:0:0:0:1/0:0:0", LINK_OPT_ERR_MALFORMED | 3},
      {"Ipx=0:0:0:0:0:1/0:0:0:5:6", LINK_OPT_ERR_MALFORMED | 3}, {"Ipx=0:0:0:0:0:256/0:0:0:5", LINK_OPT_ERR_MALFORMED | 3},
      {"Ipx=0:0:0:0:0:1", LINK_OPT_ERR_MALFORMED | 3}, {"Odd=1", LINK_OPT_ERR_UNKNOWN | 4},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(link_opts_parse(c.text, table), c.result);
    // All cases share this table; without the release, a value stored by one could make the next
    // report LINK_OPT_ERR_TWICE.
    link_opts_free(table);
  }
  // Depends on the Odd case being the last in the list, since a later rejected text would replace
  // it.
  EXPECT_STREQ(link_opts_last_rejected(), "Odd=1");
}

TEST(LinkOptions, NumberParsers) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
    size_t used;  // characters consumed
  };
  // Leading blanks count as consumed, so "  42x" uses 4 characters. "0x" without a digit is read
  // as the number 0 and stops at the x. Numbers above 32 bits fail and do not wrap, but leading
  // zeros do no harm.
  const Case cases[] = {
      {"0", true, 0, 1},           {"  42x", true, 42, 4},          {"4294967295", true, UINT32_MAX, 10},
      {"4294967296", false, 0, 0}, {"0xFFFFFFFF", true, UINT32_MAX, 10}, {"0x0000000001", true, 1, 12},
      {"0x100000000", false, 0, 0}, {"0XaB", true, 0xAB, 4},        {"0x", true, 0, 1},  // "0" then "x"
      {"", false, 0, 0},           {"x1", false, 0, 0},             {"-1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 7 is the expected value of no case, so a parser that reports success without storing a
    // number is noticed.
    uint32_t value = 7;
    // The result points just behind the last character used, or is null when there is no valid
    // number.
    const char* end = link_parse_u32(c.text, &value);
    ASSERT_EQ(end != nullptr, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
  }
  uint16_t u16 = 0;
  uint8_t u8 = 0;
  EXPECT_NE(link_parse_u16("65535", &u16), nullptr);
  // Too large by one: the value is refused and not cut to 16 bits, which would have given 0.
  EXPECT_EQ(link_parse_u16("65536", &u16), nullptr);
  EXPECT_NE(link_parse_byte("0xff", &u8), nullptr);
  EXPECT_EQ(link_parse_byte("0x1ff", &u8), nullptr);
  uint8_t bytes[3] = {};
  // Blanks around a separator are allowed. Parsing stops after the third byte and leaves the slash
  // to the caller, as the IPX form needs between its two parts.
  const char* text = "1 : 2:0x3/";
  const char* end = link_parse_bytes(text, bytes, 3, ':');
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, '/');
  EXPECT_EQ(bytes[2], 3);
  // Too few bytes fail, and so does a separator other than the one asked for.
  EXPECT_EQ(link_parse_bytes("1:2", bytes, 3, ':'), nullptr);
  EXPECT_EQ(link_parse_bytes("1;2;3", bytes, 3, ':'), nullptr);
}

TEST(LinkOptions, ErrorMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"Ports=9-1", "Link option Ports has a value that is not valid"},
      {"NC=on;NC=on", "Link option NameCheck is given more than once"},
      {"Ports 5", "Link option without a value: Ports 5"},
      {"AVeryLongUnknownKey=5", "Unknown link option: AVeryLongUnknow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TcpTable t;
    const uint32_t result = link_opts_parse(c.text, t.rows);
    ASSERT_NE(result, 0u);
    char message[256];
    // The result carries only bits and a row number, so the rejected text in the last two messages
    // comes from what the parser remembered. The message has to be made before another parse.
    link_opts_error_text(result, message, sizeof message, t.rows);
    EXPECT_STREQ(message, c.message);
  }
  char message[256];
  TcpTable t;
  // When both bits are set, the memory message is the one shown.
  link_opts_error_text(LINK_OPT_ERR_NO_MEMORY | LINK_OPT_ERR_MALFORMED, message, sizeof message, t.rows);
  EXPECT_STREQ(message, "Not enough memory for the link options");
  link_opts_error_text(0, message, sizeof message, t.rows);
  EXPECT_STREQ(message, "");
  // A row number outside the table leaves the name empty, hence the two spaces in the expected
  // message.
  link_opts_error_text(LINK_OPT_ERR_TWICE | 0xFE, message, sizeof message, t.rows);  // no such row
  EXPECT_STREQ(message, "Link option  is given more than once");
}

TEST(LinkOptions, TcpConfigFromText) {
  TcpLinkConfig config;
  char error[256] = {};
  ASSERT_EQ(tcp_link_parse_options("Listen=127.0.0.1:7000,[::1]:7001;Ports=5000-5002;RB=65536;SB=0x2000;TDS=off;"
                                   "SL=ignored",
                                   &config, error, sizeof error),
            0u);
  ASSERT_EQ(config.address_count, 2);
  EXPECT_STREQ(config.addresses[0], "127.0.0.1:7000");
  EXPECT_STREQ(config.addresses[1], "[::1]:7001");
  ASSERT_EQ(config.port_count, 3);
  EXPECT_EQ(config.ports[2], 5002);
  EXPECT_EQ(config.receive_buffer, 65536);
  EXPECT_EQ(config.send_buffer, 0x2000);
  EXPECT_FALSE(config.tds_allowed);

  // The same `config` is used again, so this also shows that each call starts from the defaults
  // and keeps nothing of the text before.
  ASSERT_EQ(tcp_link_parse_options("", &config, error, sizeof error), 0u);
  EXPECT_EQ(config.address_count, 0);
  EXPECT_EQ(config.port_count, 0);
  EXPECT_TRUE(config.tds_allowed);

  // Values that parse but do not fit the link are refused for their row, defaults kept.
  const std::string long_address = "Listen=" + std::string(64, '1');
  // The link takes fewer values than the parser does: 1-9 is nine ports where eight fit, and nine
  // addresses are too many. 2147483648 is 0x80000000, valid as an unsigned 32-bit number but one
  // more than a signed one can hold.
  const struct {
    std::string text;
    uint32_t result;
  } refused[] = {
      {"Ports=1-9", LINK_OPT_ERR_MALFORMED | TCP_OPT_PORTS},
      {"Listen=1,2,3,4,5,6,7,8,9", LINK_OPT_ERR_MALFORMED | TCP_OPT_LISTEN},
      {long_address, LINK_OPT_ERR_MALFORMED | TCP_OPT_LISTEN},
      {"RB=2147483648", LINK_OPT_ERR_MALFORMED | TCP_OPT_RECEIVE_BUFFER},
      {"Ports=1;SB=0x80000000", LINK_OPT_ERR_MALFORMED | TCP_OPT_SEND_BUFFER},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tcp_link_parse_options(c.text.c_str(), &config, error, sizeof error), c.result);
    // Also holds for "Ports=1;SB=0x80000000": the valid port is not kept when a later option is
    // refused.
    EXPECT_EQ(config.port_count, 0);
    EXPECT_EQ(config.address_count, 0);
    EXPECT_NE(error[0], '\0');
  }
  // Eight ports collected from repeated keys just fit. The call also shows that the error text may
  // be declined with a null buffer of size 0.
  EXPECT_EQ(tcp_link_parse_options("Ports=1;Ports=2;Ports=3;Ports=4;Ports=5;Ports=6;Ports=7;Ports=8", &config,
                                   nullptr, 0),
            0u);
  EXPECT_EQ(config.port_count, 8);
}

// The factory's constructor: a bad text refuses the link with status 3 and two lines; a
// good one gives a link that listens where the text says.
TEST(LinkOptions, ConstructorReadsTheText) {
  in_task([] {
    CommHarness harness;
    // Drops the lines logged so far, so the check below sees only what the constructor writes.
    take_lines();
    uint32_t status = LINK_CONSTRUCT_PENDING;
    EXPECT_EQ(tcp_link_construct(harness.worker, harness.manager, "rowan_test", "Ports=70000", 0, &status), nullptr);
    EXPECT_EQ(status, LINK_CONSTRUCT_OPTIONS_REFUSED);
    const std::vector<Line> lines = take_lines();
    EXPECT_TRUE(has_line(lines, "Link option Ports has a value that is not valid"));

    status = LINK_CONSTRUCT_PENDING;
    // Port 0 lets the system choose a free port, so the test does not collide with a server on the
    // default one.
    CommLink* link =
        tcp_link_construct(harness.worker, harness.manager, "rowan_test", "Listen=127.0.0.1;Port=0;TDS=off", 0, &status);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_FALSE(link->tds_allowed());
    ASSERT_EQ(link->start(harness.manager->pools->default_pool, 0), LINK_DONE);
    auto* tcp = static_cast<TcpLink*>(link);
    // After start() the link holds the port it was really given, and the connection below needs
    // that number.
    EXPECT_NE(tcp->port, 0);
    EXPECT_NE(tcp->port, DEFAULT_TCP_PORT);
    sockaddr_storage address{};
    socklen_t length = 0;
    ASSERT_TRUE(plat_parse_address("127.0.0.1", &address, &length));
    plat_address_set_port(&address, tcp->port);
    int fd = -1;
    // A completed connect is enough to prove that the link listens: the system finishes the
    // handshake before the server accepts.
    EXPECT_EQ(plat_tcp_connect(&address, length, &fd, false), 0);
    if (fd >= 0) plat_socket_close(fd);
    // The test itself deletes this link, after it has stopped accepting and while the harness it
    // was built on still exists.
    link->stop_accepting();
    delete link;
  });
}

}  // namespace link_options_test
