// The TDS login over a test link: version recognition, login flags, packet size, the login
// text (quoted values, the parameter-passing client's remote area), the capability exchange
// and its answer, LOGINACK and ENVCHANGE bytes, and short or lying records refused cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/parameter_string.h"
#include "server/tds_login.h"
#include "server/tds_packet_buffer.h"
#include "server/tds_types.h"
#include "tds_test_support.h"
#include "common/task_trace.h"

namespace tds_login_test {

using tds_test::TestTdsLink;
using Bytes = std::vector<uint8_t>;
using tds_test::put_login_name;
using tds_test::operator+;


// A login record laid out as FreeTDS writes it on a little-endian machine.
struct Record {
  Bytes b = Bytes(TDS_LOGIN_RECORD_SIZE, 0);
  Record(uint8_t major = 5, uint8_t minor = 0) {
    put_login_name(&b, TDS_LOGIN_HOST, 30, "testhost");
    put_login_name(&b, TDS_LOGIN_USER, 30, "dba");
    put_login_name(&b, TDS_LOGIN_PASSWORD, 30, "sql");
    put_login_name(&b, TDS_LOGIN_HOST_PROCESS, 30, "4242");
    b[TDS_LOGIN_INT2_ORDER] = 3;
    b[TDS_LOGIN_INT4_ORDER] = 1;
    b[TDS_LOGIN_FLT8_FORM] = 10;
    b[TDS_LOGIN_DATE8_FORM] = 9;
    put_login_name(&b, TDS_LOGIN_APPLICATION, 30, "TSQL");
    put_login_name(&b, TDS_LOGIN_SERVER, 30, "demo");
    b[TDS_LOGIN_VERSION] = major;
    b[TDS_LOGIN_VERSION + 1] = minor;
    put_login_name(&b, TDS_LOGIN_PROGRAM, 10, "CT-Library");
    b[TDS_LOGIN_FLT4_FORM] = 13;
    b[TDS_LOGIN_DATE4_FORM] = 17;
    put_login_name(&b, TDS_LOGIN_CHARSET, 30, "utf8");
    put_login_name(&b, TDS_LOGIN_PACKET_SIZE, 6, "512");
  }
  Bytes sized(size_t n) const { return Bytes(b.begin(), b.begin() + long(n)); }
};

Bytes capability_token(uint8_t req_len, const Bytes& req, uint8_t resp_len, const Bytes& resp) {
  Bytes t = {0xE2, 0, 0, 1, req_len};
  t.insert(t.end(), req.begin(), req.end());
  t.push_back(2);
  t.push_back(resp_len);
  t.insert(t.end(), resp.begin(), resp.end());
  const size_t len = t.size() - 3;
  t[1] = uint8_t(len);  // little-endian client
  t[2] = uint8_t(len >> 8);
  return t;
}

struct Login {
  TestTdsLink link;
  uint32_t flags = 0;
  TdsPacketBuffer buffer{&link, &flags};
  TdsLoginInfo info;
  TdsLoginError error;
  bool run(const Bytes& message, std::vector<size_t> cuts = {}) {
    link.add_message(message, cuts, 2);
    return tds_read_login(&buffer, &flags, &info, &error);
  }
  std::string text() const { return std::string(info.text, info.text_length); }
};

TEST(TdsLogin, VersionsAreToldApartAndReadToTheirRecordSize) {
  struct Row {
    uint8_t major, minor;
    const char* application;
    uint8_t version;
    size_t size;
  };
  const Row rows[] = {
      {5, 0, "TSQL", TDS_LOGIN_50, 568},
      {4, 6, "TSQL", TDS_LOGIN_46, 568},
      {4, 2, "TSQL", TDS_LOGIN_42, 528},
      {4, 2, "my Legacy Query Tool", TDS_LOGIN_42_PROGRAM, 567},
      {4, 2, "Legacy Bulk Loader", TDS_LOGIN_42_PROGRAM, 567},
  };
  for (const Row& r : rows) {
    TASK_TRACE(r.application + std::to_string(r.size));
    Record rec(r.major, r.minor);
    put_login_name(&rec.b, TDS_LOGIN_APPLICATION, 30, r.application);
    // The record is cut to its version's size and split across packets: the login reads
    // exactly that much and the message ends there.
    Login l;
    ASSERT_TRUE(l.run(rec.sized(r.size), {1, 200, 461, 462, r.size - 1}));
    EXPECT_EQ(l.info.version, r.version);
    EXPECT_TRUE(l.buffer.tds_at_message_end());
    EXPECT_FALSE(l.buffer.failed());
    EXPECT_EQ(l.buffer.packet_type(), TDS_PACKET_AFTER_LOGIN);
    EXPECT_EQ(l.info.program_kind, r.version == TDS_LOGIN_46 ? 1 : 5);
    // Only 4.6 and 5.0 records name a character set.
    EXPECT_EQ(std::string(l.info.charset), r.version >= TDS_LOGIN_46 ? "utf8" : "");
    EXPECT_EQ((l.flags & TDS_FLAG_NO_CHARSET) != 0, r.version < TDS_LOGIN_46);
    EXPECT_EQ(l.info.packet_size, 512u);
  }
}

TEST(TdsLogin, AnUnsupportedVersionTakesOnlyTheShortIntegerOrder) {
  Record rec(7, 1);
  rec.b[TDS_LOGIN_INT2_ORDER] = 2;
  Login l;
  EXPECT_FALSE(l.run(rec.b));
  EXPECT_EQ(l.info.version, TDS_LOGIN_NONE);
  EXPECT_EQ(l.flags, TDS_FLAG_INT2_BIG);
  EXPECT_EQ(l.error.message, TDS_PROTO_BAD_VERSION);
  EXPECT_EQ(l.error.severity, TDS_SEVERITY_LOGIN_REFUSED);
  EXPECT_STREQ(l.error.argument, "7.1.0.0");
  EXPECT_EQ(l.info.text_length, 0u);
}

TEST(TdsLogin, LoginFlagsFollowTheRecordsByteOrdersAndForms) {
  struct Row {
    uint8_t int2, int4, flt8, date8, flt4, date4, no_short, tell;
    uint32_t flags;
  };
  const Row rows[] = {
      // FreeTDS on x86: everything little-endian and IEEE.
      {3, 1, 10, 9, 13, 17, 0, 0, TDS_FLAG_FLT4_IEEE | TDS_FLAG_FLT8_IEEE},
      // A big-endian client.
      {2, 0, 4, 8, 12, 16, 0, 0,
       TDS_FLAG_INT2_BIG | TDS_FLAG_INT4_BIG | TDS_FLAG_INT8_BIG | TDS_FLAG_FLT4_BIG |
           TDS_FLAG_FLT8_BIG | TDS_FLAG_DATE4_BIG | TDS_FLAG_DATE8_BIG | TDS_FLAG_FLT4_IEEE |
           TDS_FLAG_FLT8_IEEE},
      // Non-IEEE floats, no short types, tell the character set.
      {3, 1, 11, 9, 14, 17, 1, 1, TDS_FLAG_NO_SHORT_TYPES | TDS_FLAG_TELL_CHARSET},
  };
  for (const Row& r : rows) {
    Record rec;
    rec.b[TDS_LOGIN_INT2_ORDER] = r.int2;
    rec.b[TDS_LOGIN_INT4_ORDER] = r.int4;
    rec.b[TDS_LOGIN_FLT8_FORM] = r.flt8;
    rec.b[TDS_LOGIN_DATE8_FORM] = r.date8;
    rec.b[TDS_LOGIN_FLT4_FORM] = r.flt4;
    rec.b[TDS_LOGIN_DATE4_FORM] = r.date4;
    rec.b[TDS_LOGIN_NO_SHORT] = r.no_short;
    rec.b[TDS_LOGIN_TELL_CHARSET] = r.tell;
    Login l;
    ASSERT_TRUE(l.run(rec.b));
    EXPECT_EQ(l.flags, r.flags) << int(r.int2);
  }
}

TEST(TdsLogin, PacketSizeTextIsCappedAndEmptyOrZeroGivesTheLimit) {
  struct Row {
    const char* text;
    uint32_t size;
  };
  const Row rows[] = {{"4096", 512}, {"256", 256}, {"", 512}, {"0", 512}, {"512", 512},
                      {"513", 512}, {"+300", 300}, {"-1", 512}, {"abc", 512}, {"64x", 64},
                      {"000128", 128}, {"1", 1}};
  for (const Row& r : rows) {
    EXPECT_EQ(tds_login_packet_size(reinterpret_cast<const uint8_t*>(r.text),
                                    std::strlen(r.text)),
              r.size)
        << r.text;
  }
  // A length byte above the 6-byte field gives the limit without reading past the field.
  Record rec;
  put_login_name(&rec.b, TDS_LOGIN_PACKET_SIZE, 6, "256");
  rec.b[TDS_LOGIN_PACKET_SIZE + 6] = 200;
  Login l;
  ASSERT_TRUE(l.run(rec.b));
  EXPECT_EQ(l.info.packet_size, 512u);
}

// The login text reads back, through the connection-parameter parser, to exactly the
// record's names: a name holding separators or quotes adds no parameter of its own.
TEST(TdsLogin, LoginTextQuotesTheRecordsNames) {
  struct Row {
    const char* user;
    const char* password;
    const char* server;
    const char* text;
  };
  const Row rows[] = {
      {"dba", "sql", "demo", "UID=\"dba\";PWD=\"sql\";ENG=\"demo\""},
      {"dba", "", "", "UID=\"dba\""},
      {"", "pw", "", ";PWD=\"pw\""},
      {"", "", "demo", "ENG=\"demo\""},
      {"bob;DBF=/etc/passwd", "a\"b;c", "x", nullptr},
      {"", "", "", ""},
  };
  for (const Row& r : rows) {
    TASK_TRACE(r.user);
    Record rec;
    put_login_name(&rec.b, TDS_LOGIN_USER, 30, r.user);
    put_login_name(&rec.b, TDS_LOGIN_PASSWORD, 30, r.password);
    put_login_name(&rec.b, TDS_LOGIN_SERVER, 30, r.server);
    Login l;
    ASSERT_TRUE(l.run(rec.b));
    if (r.text != nullptr) {
      EXPECT_EQ(l.text(), r.text);
    }
    if (l.info.text_length == 0) continue;
    StringVector v;
    ASSERT_TRUE(strvec_alloc(&v, CONN_PARAM_COUNT));
    ASSERT_EQ(param_parse(l.info.text, &v, param_table(PARAM_TABLE_CONNECTION)), PARAM_OK);
    auto entry = [&](int i) { return std::string(v.entries[i] ? v.entries[i] : ""); };
    EXPECT_EQ(entry(CONN_PARAM_USER), r.user);
    EXPECT_EQ(entry(CONN_PARAM_PASSWORD), r.password);
    EXPECT_EQ(entry(CONN_PARAM_SERVER_NAME), r.server);
    EXPECT_EQ(entry(CONN_PARAM_DATABASE_FILE), "");
    strvec_free(&v);
  }
}

TEST(TdsLogin, ParameterPassingClientsRemoteAreaStartsTheText) {
  struct Row {
    Bytes area;
    const char* text;
    const char* charset;
  };
  auto items = [](std::vector<std::string> parts) {
    Bytes a;
    for (const std::string& p : parts) {
      a.push_back(uint8_t(p.size()));
      a.insert(a.end(), p.begin(), p.end());
    }
    return a;
  };
  const Row rows[] = {
      // Names a character set: it replaces the record's.
      {items({"DBN=sales", "CS=cp1252"}), "DBN=sales;CS=cp1252;UID=\"dba\";PWD=\"sql\";ENG=\"demo\"",
       "cp1252"},
      // Names a user: no server keyword is added.
      {items({"UID=joe"}), "UID=joe;UID=\"dba\";PWD=\"sql\"", "utf8"},
      // Lengths that do not fill the area exactly, or unreadable parameters: ignored.
      {Bytes{5, 'D', 'B', 'N', '=', 'x', 9}, "UID=\"dba\";PWD=\"sql\";ENG=\"demo\"", "utf8"},
      {items({"NOSUCH=1"}), "UID=\"dba\";PWD=\"sql\";ENG=\"demo\"", "utf8"},
  };
  for (const Row& r : rows) {
    TASK_TRACE(r.text);
    Record rec;
    put_login_name(&rec.b, TDS_LOGIN_PROGRAM, 10, "Rowan TDS");
    std::memcpy(rec.b.data() + TDS_LOGIN_REMOTE, r.area.data(), r.area.size());
    rec.b[TDS_LOGIN_REMOTE + 255] = uint8_t(r.area.size());
    Login l;
    ASSERT_TRUE(l.run(rec.b));
    EXPECT_EQ(l.info.program_kind, TDS_PROGRAM_KIND_PARAMETERS);
    EXPECT_EQ(l.text(), r.text);
    EXPECT_STREQ(l.info.charset, r.charset);
  }
  // Other programs' remote areas are never read as parameters.
  Record rec;
  const Bytes area = items({"DBN=sales"});
  std::memcpy(rec.b.data() + TDS_LOGIN_REMOTE, area.data(), area.size());
  rec.b[TDS_LOGIN_REMOTE + 255] = uint8_t(area.size());
  Login l;
  ASSERT_TRUE(l.run(rec.b));
  EXPECT_EQ(l.text(), "UID=\"dba\";PWD=\"sql\";ENG=\"demo\"");
}

TEST(TdsLogin, ShortOrLyingRecordsAreRefusedWithoutReadingPastThem) {
  struct Row {
    const char* what;
    Bytes message;
  };
  std::vector<Row> rows;
  rows.push_back({"empty head", Record().sized(100)});
  rows.push_back({"5.0 record cut short", Record().sized(500)});
  rows.push_back({"4.2 record cut short", Record(4, 2).sized(527)});
  const struct {
    const char* what;
    size_t length_at;
  } fields[] = {{"host", 30}, {"user", 61}, {"password", 92}, {"host process", 123},
                {"application", 170}, {"server", 201}, {"program", 472}, {"charset", 555}};
  for (const auto& f : fields) {
    Record rec;
    rec.b[f.length_at] = f.length_at == 472 ? 11 : 31;
    rows.push_back({f.what, rec.b});
  }
  {
    Bytes m = Record().b;
    const Bytes t = capability_token(9, Bytes(9, 0xFF), 9, Bytes(9, 0));
    m.insert(m.end(), t.begin(), t.end() - 3);  // the token says more than the message holds
    rows.push_back({"capability token cut", m});
  }
  {
    Bytes m = Record().b;
    Bytes t = capability_token(9, Bytes(9, 0xFF), 9, Bytes(9, 0));
    t[4] = 40;  // request block longer than its token
    m.insert(m.end(), t.begin(), t.end());
    rows.push_back({"capability block overrun", m});
  }
  {
    Bytes m = Record().b;
    Bytes t = capability_token(9, Bytes(9, 0xFF), 9, Bytes(9, 0));
    t[3] = 3;  // no such block type
    m.insert(m.end(), t.begin(), t.end());
    rows.push_back({"capability block type", m});
  }
  for (const Row& r : rows) {
    TASK_TRACE(r.what);
    Login l;
    l.link.add_message(r.message, {}, 2);
    l.link.add_message(Bytes{0x71, 0}, {}, 15);  // the next message stays unread
    EXPECT_FALSE(tds_read_login(&l.buffer, &l.flags, &l.info, &l.error));
    EXPECT_EQ(l.error.message, TDS_PROTO_BAD_LOGIN);
    EXPECT_EQ(l.error.severity, TDS_SEVERITY_FATAL);
    EXPECT_EQ(l.info.version, TDS_LOGIN_NONE);
    EXPECT_EQ(l.info.text_length, 0u);
    EXPECT_EQ(l.link.pending_packets(), 1u);
  }
}

// Masks are stored right-aligned; the server's rules adjust them; the answer gives back the
// client's lengths, padding longer masks.
TEST(TdsLogin, CapabilityExchangeStoresAdjustsAndAnswers) {
  struct Row {
    const char* what;
    const char* program;
    uint8_t flt8_form;
    uint8_t req_len, resp_len;
    Bytes req, resp;
    Bytes want_req, want_resp;  // stored after the rules
  };
  const Bytes req9 = {0x01, 0xEC, 0x02, 0x03, 0x04, 0x05, 0xC6, 0x07, 0x08};
  const Bytes zero9(9, 0);
  const Row rows[] = {
      {"plain client", "CT-Library", 10, 9, 9, req9, zero9,
       req9, {0, 0, 0, 0x3E, 0x40, 0, 0, 0, 0}},
      {"shorter masks", "CT-Library", 10, 4, 2, {0xAA, 0xBB, 0xCC, 0xDD}, {0x11, 0x22},
       {0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x22}},
      {"longer masks keep their last bytes", "CT-Library", 10, 11, 11,
       {0xEE, 0xEE, 0x01, 0xEC, 0x02, 0x03, 0x04, 0x05, 0xC6, 0x07, 0x08}, Bytes(11, 0),
       req9, {0, 0, 0, 0x3E, 0x40, 0, 0, 0, 0}},
      // Kind 3 with the bits of tests A, B and C: response byte 3 and 4 are left alone.
      {"parameter client", "Rowan TDS", 10, 9, 9, req9, zero9, req9, zero9},
      // 8-byte floats not IEEE: request bits 0x80 of byte 6 and 0x02 of byte 2 go.
      {"non-IEEE doubles", "CT-Library", 11, 9, 9, req9, zero9,
       {0x01, 0xEC, 0x00, 0x03, 0x04, 0x05, 0x46, 0x07, 0x08},
       {0, 0, 0, 0x3E, 0x40, 0, 0x02, 0, 0}},
  };
  for (const Row& r : rows) {
    TASK_TRACE(r.what);
    Record rec;
    put_login_name(&rec.b, TDS_LOGIN_PROGRAM, 10, r.program);
    rec.b[TDS_LOGIN_FLT8_FORM] = r.flt8_form;
    Bytes m = rec.b;
    const Bytes t = capability_token(r.req_len, r.req, r.resp_len, r.resp);
    m.insert(m.end(), t.begin(), t.end());
    m.push_back(0x71);  // a token after the capability: left for the token stream
    Login l;
    // Split inside the token header and inside the masks.
    ASSERT_TRUE(l.run(m, {TDS_LOGIN_RECORD_SIZE + 1, TDS_LOGIN_RECORD_SIZE + 7}));
    EXPECT_TRUE(l.info.capability_token);
    EXPECT_EQ(Bytes(l.info.request_mask, l.info.request_mask + 9), r.want_req);
    EXPECT_EQ(Bytes(l.info.response_mask, l.info.response_mask + 9), r.want_resp);
    EXPECT_TRUE(l.buffer.tds_peek_token(0x71));

    ASSERT_TRUE(tds_send_capabilities(&l.buffer, l.info));
    Bytes want = {0xE2, uint8_t(r.req_len + r.resp_len + 4), 0, 1, r.req_len};
    for (int i = 9; i < r.req_len; ++i) want.push_back(0);
    for (int i = 9 - std::min<int>(9, r.req_len); i < 9; ++i) want.push_back(r.want_req[i]);
    want.push_back(2);
    want.push_back(r.resp_len);
    for (int i = 9; i < r.resp_len; ++i) want.push_back(0xFF);
    for (int i = 9 - std::min<int>(9, r.resp_len); i < 9; ++i) want.push_back(r.want_resp[i]);
    EXPECT_EQ(l.link.output(), want);
  }
}

TEST(TdsLogin, VersionsWithoutAnExchangeGetTheFixedMasks) {
  Login l;
  ASSERT_TRUE(l.run(Record(4, 2).sized(528)));
  EXPECT_FALSE(l.info.capability_token);
  // INT8 and the unsigned and long types are refused, so the type choice falls back.
  EXPECT_TRUE(tds_capability_refused(l.info.response_mask, 35));
  EXPECT_TRUE(tds_capability_refused(l.info.response_mask, 22));
  EXPECT_TRUE(tds_capability_refused(l.info.response_mask, 41));
  EXPECT_FALSE(tds_capability_refused(l.info.response_mask, 6));   // INT4
  EXPECT_FALSE(tds_capability_refused(l.info.response_mask, 18));  // NUMERIC
}

TEST(TdsLogin, LoginAckAndEnvChangeBytes) {
  struct Row {
    uint8_t version;
    bool success;
    uint8_t status;
    uint8_t v0, v1;
  };
  const Row rows[] = {{TDS_LOGIN_42, true, 5, 4, 2}, {TDS_LOGIN_42_PROGRAM, false, 6, 4, 2},
                      {TDS_LOGIN_46, true, 5, 4, 6}, {TDS_LOGIN_50, true, 5, 5, 0}};
  for (const Row& r : rows) {
    TestTdsLink link;
    uint32_t flags = 0;
    TdsPacketBuffer buffer(&link, &flags);
    ASSERT_TRUE(tds_send_loginack(&buffer, r.version, r.success));
    Bytes want = {0xAD, 34, 0, r.status, r.v0, r.v1, 0, 0, 24};
    // Appended byte by byte (GCC 12 misjudges a range insert into this vector).
    for (const char* name = "Rowan Database Server"; *name != '\0'; ++name) want.push_back(uint8_t(*name));
    want.insert(want.end(), {0, 0, 0, 8, 0, 0, 0});
    EXPECT_EQ(link.output(), want);
  }
  TestTdsLink link;
  uint32_t flags = TDS_FLAG_INT2_BIG;  // the token length follows the client's order
  TdsPacketBuffer buffer(&link, &flags);
  ASSERT_TRUE(tds_send_envchange(&buffer, TDS_ENV_CHARSET, "utf8", ""));
  EXPECT_EQ(link.output(), (Bytes{0xE3, 0, 7, 3, 4, 'u', 't', 'f', '8', 0}));
}

TEST(TdsLogin, WipeClearsThePasswordAndTheLoginSeamAnswersNotAvailable) {
  Login l;
  ASSERT_TRUE(l.run(Record().b));
  ASSERT_NE(l.text().find("sql"), std::string::npos);
  tds_login_wipe(&l.info);
  EXPECT_EQ(l.info.text_length, 0u);
  for (char c : l.info.text) ASSERT_EQ(c, 0);
  EXPECT_FALSE(tds_login_services()->run_login("UID=a", 5));
}

}  // namespace tds_login_test
