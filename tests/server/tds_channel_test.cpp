// The TDS channel over a test link: the login messages of each version and what they queue,
// the login answer (LOGINACK, CAPABILITY, EED, DONE) for accepted and refused logins,
// unsupported versions, and the translation of SQL batch packets, LANGUAGE and LOGOUT tokens.
//
// The replies are checked by a token reader written here from the TDS 5.0 token formats
// (token byte, then a fixed-size body or a little-endian length prefix by token), not from
// the channel's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "comm/comm_log.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/task_harness.h"
#include "server/tds_channel.h"
#include "server/tds_login.h"
#include "tds_test_support.h"
#include "common/task_trace.h"

namespace tds_channel_test {

using Bytes = std::vector<uint8_t>;
using tds_test::put_login_name;
using tds_test::language_token;
using tds_test::token2;
using tds_test::described_column;
using tds_test::operator+;

// ---- A token reader from the TDS formats (little-endian client) -----------------------------

struct Token {
  uint8_t type = 0;
  Bytes body;
  uint16_t u16(size_t at) const { return uint16_t(body[at] | (body[at + 1] << 8)); }
  uint32_t u32(size_t at) const {
    return uint32_t(body[at]) | (uint32_t(body[at + 1]) << 8) | (uint32_t(body[at + 2]) << 16) |
           (uint32_t(body[at + 3]) << 24);
  }
};

// The body size rules of the tokens a login and a batch answer may carry.
bool read_tokens(const Bytes& in, std::vector<Token>* out, std::string* why) {
  out->clear();
  size_t at = 0;
  while (at < in.size()) {
    Token t;
    t.type = in[at++];
    size_t n = 0;
    switch (t.type) {
      case 0xFD: case 0xFE: case 0xFF:  // DONE, DONEPROC, DONEINPROC: status, state, count
        n = 8;
        break;
      case 0x79:  // RETURNSTATUS
        n = 4;
        break;
      case 0xAD: case 0xE2: case 0xE3: case 0xE5: case 0xAA: case 0xA6: case 0x83: case 0xE7: case 0xEE: case 0xEC:
        if (at + 2 > in.size()) {
          *why = "length prefix cut";
          return false;
        }
        n = size_t(in[at] | (in[at + 1] << 8));
        at += 2;
        break;
      default:
        *why = "unknown token " + std::to_string(t.type);
        return false;
    }
    if (at + n > in.size()) {
      *why = "body past the bytes";
      return false;
    }
    t.body.assign(in.begin() + long(at), in.begin() + long(at + n));
    at += n;
    out->push_back(std::move(t));
  }
  return true;
}

std::string types(const std::vector<Token>& tokens) {
  std::string s;
  for (const Token& t : tokens) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X ", t.type);
    s += b;
  }
  return s;
}

// EED body: number, state, class, SQLSTATE length and text, status, transaction state, text.
struct Eed {
  uint32_t number = 0;
  uint8_t state = 0, error_class = 0;
  std::string sqlstate, text;
};
Eed parse_eed(const Token& t) {
  Eed e;
  e.number = t.u32(0);
  e.state = t.body[4];
  e.error_class = t.body[5];
  const size_t sl = t.body[6];
  e.sqlstate.assign(t.body.begin() + 7, t.body.begin() + 7 + long(sl));
  size_t at = 7 + sl + 1 + 2;
  const size_t tl = t.u16(at);
  at += 2;
  e.text.assign(t.body.begin() + long(at), t.body.begin() + long(at + tl));
  EXPECT_EQ(t.body.size(), at + tl + 4) << "EED ends with two empty names and a line number";
  return e;
}

// ---- Login records --------------------------------------------------------------------------


Bytes login_record(uint8_t major, uint8_t minor, const std::string& user, const std::string& password) {
  Bytes b(TDS_LOGIN_RECORD_SIZE, 0);
  put_login_name(&b, TDS_LOGIN_HOST, 30, "testhost");
  put_login_name(&b, TDS_LOGIN_USER, 30, user);
  put_login_name(&b, TDS_LOGIN_PASSWORD, 30, password);
  b[TDS_LOGIN_INT2_ORDER] = 3;
  b[TDS_LOGIN_INT4_ORDER] = 1;
  b[TDS_LOGIN_FLT8_FORM] = 10;
  put_login_name(&b, TDS_LOGIN_APPLICATION, 30, "test");
  b[TDS_LOGIN_VERSION] = major;
  b[TDS_LOGIN_VERSION + 1] = minor;
  put_login_name(&b, TDS_LOGIN_PROGRAM, 10, "CT-Library");
  b[TDS_LOGIN_FLT4_FORM] = 13;
  put_login_name(&b, TDS_LOGIN_PACKET_SIZE, 6, "512");
  if (major == 4 && minor == 2) b.resize(528);
  return b;
}

Bytes capability_token() {
  Bytes t = {0xE2, 0, 0, 1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  t[1] = uint8_t(t.size() - 3);
  return t;
}


struct Fixture {
  tds_test::TestTdsLink* link = new tds_test::TestTdsLink();
  TdsChannel channel;
  Fixture() {
    link->set_send_size(100);
    channel.attach_stream(link);
  }
  std::vector<Token> tokens() {
    std::vector<Token> t;
    std::string why;
    EXPECT_TRUE(read_tokens(link->output(), &t, &why)) << why;
    return t;
  }
  // The login text as the engine's login reads it (the long-value operations).
  std::string read_login_text() {
    uint32_t total = 0;
    EXPECT_EQ(channel.read_long_first_length(&total), 1);
    std::string text(total, '\0');
    uint32_t have = 0;
    while (have < total) {
      uint32_t got = 0;
      EXPECT_EQ(channel.read_bytes(text.data() + have, 7, &got), 1);  // small pieces
      if (got == 0) break;
      have += got;
    }
    EXPECT_EQ(channel.end_long_value(), 1);
    text.resize(have);
    return text;
  }
};

bool contains(const Bytes& bytes, const std::string& what) {
  return std::search(bytes.begin(), bytes.end(), what.begin(), what.end()) != bytes.end();
}

// ---- Logins ---------------------------------------------------------------------------------

TEST(TdsChannel, AcceptedLoginsAnswerLoginackCapabilitiesAndAFinalDone) {
  const struct {
    const char* what;
    uint8_t major, minor;
    bool capability;
    std::vector<size_t> cuts;
    uint8_t ack_version;
    std::string expected_tokens;
  } cases[] = {
      {"5.0 with capabilities, split", 5, 0, true, {100, 568}, 5, "AD E2 FD "},
      {"5.0 in one packet", 5, 0, true, {}, 5, "AD E2 FD "},
      {"4.6", 4, 6, false, {}, 4, "AD FD "},
      {"4.2 (528-byte record)", 4, 2, false, {527}, 4, "AD FD "},
      // FreeTDS sends a 4.2 login at the full record size: the tail is no token stream.
      {"4.2 with the 5.0 record's tail", 4, 2, false, {512}, 4, "AD FD "},
  };
  for (const auto& c : cases) {
    TASK_TRACE(c.what);
    Fixture f;
    Bytes message = login_record(c.major, c.minor, "dba", "S3cr3t;Pw");
    if (std::string(c.what).find("tail") != std::string::npos) message.resize(TDS_LOGIN_RECORD_SIZE + 4, 0);
    if (c.capability) {
      const Bytes cap = capability_token();
      message.insert(message.end(), cap.begin(), cap.end());
    }
    f.link->add_message(message, c.cuts, TDS_PACKET_LOGIN);
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 16);
    EXPECT_EQ(request.length, CLIENT_REQUEST_LONG_FORM);
    EXPECT_EQ(request.data, nullptr);
    const std::string text = f.read_login_text();
    EXPECT_EQ(text, "UID=\"dba\";PWD=\"S3cr3t;Pw\"");
    EXPECT_EQ(f.channel.login_info().text_length, 0u) << "the login text is wiped once read";
    char* app = reinterpret_cast<char*>(1);
    int integrated = 5;
    EXPECT_EQ(f.channel.read_application_item(&app, &integrated), 1);
    EXPECT_EQ(app, nullptr);
    EXPECT_EQ(integrated, 0);
    uint32_t handle = 0;
    EXPECT_EQ(f.channel.read_handle_item(&handle), 1);
    EXPECT_EQ(f.channel.expect_end(), 1);
    EXPECT_EQ(f.channel.login_result(0), 1);
    EXPECT_EQ(f.channel.end_of_request(nullptr, 1, 0), 1);
    EXPECT_EQ(f.channel.completion(2, 0, -1), 1);
    if (c.capability) {
      ASSERT_FALSE(f.channel.input_exhausted()) << "the capability answer is still queued";
      ASSERT_EQ(f.channel.read_request(&request), 0);
      EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
      EXPECT_EQ(f.channel.completion(2, 0, -1), 1);
    }
    EXPECT_TRUE(f.channel.input_exhausted());
    EXPECT_EQ(f.channel.flush(), 1);
    EXPECT_EQ(f.channel.end_of_batch(), 1);
    const std::vector<Token> tokens = f.tokens();
    EXPECT_EQ(types(tokens), c.expected_tokens);
    ASSERT_FALSE(tokens.empty());
    // LOGINACK: status 5, the version, 24-byte program name, program version.
    const Token& ack = tokens[0];
    ASSERT_EQ(ack.body.size(), 34u);
    EXPECT_EQ(ack.body[0], 5);
    EXPECT_EQ(ack.body[1], c.ack_version);
    EXPECT_EQ(ack.body[2], c.major == 5 ? 0 : c.minor);
    EXPECT_EQ(ack.body[5], 24);
    if (c.capability) {
      // CAPABILITY: two blocks of the client's lengths.
      const Token& cap = tokens[1];
      ASSERT_EQ(cap.body.size(), 22u);
      EXPECT_EQ(cap.body[0], 1);
      EXPECT_EQ(cap.body[1], 9);
      EXPECT_EQ(cap.body[11], 2);
      EXPECT_EQ(cap.body[12], 9);
    }
    const Token& done = tokens.back();
    EXPECT_EQ(done.u16(0) & (TDS_DONE_MORE | TDS_DONE_ERROR), 0) << "a final DONE without error";
    EXPECT_FALSE(contains(f.link->output(), "S3cr3t")) << "the password is never written back";
  }
}

// ERROR body: number, state, class, text length and text, two empty names, line number.
Eed parse_error_token(const Token& t) {
  Eed e;
  e.number = t.u32(0);
  e.state = t.body[4];
  e.error_class = t.body[5];
  const size_t tl = t.u16(6);
  e.text.assign(t.body.begin() + 8, t.body.begin() + 8 + long(tl));
  EXPECT_EQ(t.body.size(), 8 + tl + 4);
  return e;
}

TEST(TdsChannel, RefusedLoginSendsTheErrorBeforeAFailedLoginackAndOnce) {
  // A 5.0 client that announces no capabilities refuses every response capability, EED among
  // them: it gets the ERROR token; one that announces them gets EED with the SQLSTATE.
  for (const bool announces : {true, false}) {
    TASK_TRACE(announces ? "capabilities announced" : "no capability token");
    run_in_one_task(TaskMode::Thread, [announces] {
      Fixture f;
      Bytes message = login_record(5, 0, "dba", "wrong-pw");
      if (announces) {
        const Bytes cap = capability_token();
        message.insert(message.end(), cap.begin(), cap.end());
      }
      f.link->add_message(message, {}, TDS_PACKET_LOGIN);
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0);
      ASSERT_EQ(request.type, 16);
      f.read_login_text();
      err_raise(ERR_LOGIN_INVALID);
      EXPECT_EQ(f.channel.login_result(3), 1);
      EXPECT_EQ(f.channel.end_of_request(nullptr, 1, 0), 1);  // the error is not sent again
      EXPECT_EQ(f.channel.completion(0, 0, -1), 1);
      f.channel.error_pending(1);
      EXPECT_EQ(f.channel.flush(), 1);
      EXPECT_EQ(f.channel.end_of_batch(), 1);
      const std::vector<Token> tokens = f.tokens();
      ASSERT_EQ(types(tokens), announces ? "E5 AD FD " : "AA AD FD ");
      const Eed e = announces ? parse_eed(tokens[0]) : parse_error_token(tokens[0]);
      const ErrorTableRow* row = err_row(ERR_LOGIN_INVALID);
      EXPECT_EQ(int32_t(e.number), -row->sql_code);
      EXPECT_EQ(e.error_class, 16);
      if (announces) {
        EXPECT_EQ(e.sqlstate, row->sqlstate_text);
      }
      EXPECT_NE(e.text.find(std::to_string(row->sql_code)), std::string::npos) << e.text;
      EXPECT_EQ(tokens[1].body[0], TDS_LOGINACK_FAILURE);
      EXPECT_NE(tokens[2].u16(0) & TDS_DONE_ERROR, 0) << "the DONE carries the error bit";
      EXPECT_FALSE(contains(f.link->output(), "wrong-pw"));
      err_clear();
    });
  }
}

TEST(TdsChannel, UnsupportedVersionGetsProtocolErrorAndDoneWithoutLoginack) {
  run_in_one_task(TaskMode::Thread, [] {
    Fixture f;
    f.link->add_message(login_record(6, 1, "dba", "sql"), {}, TDS_PACKET_LOGIN);
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE) << "no login request is run";
    EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
    EXPECT_FALSE(f.channel.fatal()) << "severity 3 leaves the session open";
    EXPECT_EQ(f.channel.flush(), 1);  // no second DONE
    EXPECT_EQ(f.channel.end_of_batch(), 1);
    const std::vector<Token> tokens = f.tokens();
    ASSERT_EQ(types(tokens), "E5 FD ");
    const Eed e = parse_eed(tokens[0]);
    EXPECT_EQ(e.number, 21u);
    EXPECT_EQ(e.error_class, 10);
    EXPECT_EQ(e.sqlstate, TDS_PROTOCOL_SQLSTATE);
    EXPECT_NE(e.text.find("6.1.0.0"), std::string::npos) << e.text;
    EXPECT_NE(tokens[1].u16(0) & TDS_DONE_ERROR, 0);
    err_clear();
  });
}

TEST(TdsChannel, ShortLoginRecordIsFatalAndReadsNothingPastTheMessage) {
  run_in_one_task(TaskMode::Thread, [] {
    // Only the first 300 bytes of the record, as the whole message.
    Fixture g;
    Bytes cut = login_record(5, 0, "dba", "sql");
    cut.resize(300);
    g.link->add_message(cut, {}, TDS_PACKET_LOGIN);
    ClientRequest request;
    EXPECT_EQ(g.channel.read_request(&request), 6) << "the session ends";
    EXPECT_TRUE(g.channel.fatal());
    err_clear();
  });
}

// ---- Requests after the login ----------------------------------------------------------------

struct LoggedIn : Fixture {
  LoggedIn() {
    Bytes message = login_record(5, 0, "dba", "sql");
    const Bytes cap = capability_token();  // every response capability accepted: EED
    message.insert(message.end(), cap.begin(), cap.end());
    link->add_message(message, {}, TDS_PACKET_LOGIN);
    ClientRequest request;
    EXPECT_EQ(channel.read_request(&request), 0);
    read_login_text();
    channel.login_result(0);
    channel.completion(2, 0, -1);
    channel.read_request(&request);
    channel.completion(2, 0, -1);
    channel.flush();
    channel.end_of_batch();
    tokens();  // the login's answer
    link->clear_output();
  }
};

TEST(TdsChannel, BatchesAndLogoutBecomeEngineRequests) {
  const std::string long_text = "select '" + std::string(600, 'x') + "'";
  const struct {
    const char* what;
    Bytes message;
    uint8_t packet_type;
    std::vector<size_t> cuts;
    uint8_t request_type;
    std::string text;  // empty: no text
  } cases[] = {
      {"LANGUAGE token", language_token("select 1"), TDS_PACKET_TOKENS, {}, 31, "select 1"},
      {"LANGUAGE token split inside its length", language_token("select 2"), TDS_PACKET_TOKENS, {2, 7}, 31, "select 2"},
      {"LANGUAGE token of 600 bytes (long form)", language_token(long_text), TDS_PACKET_TOKENS, {300}, 31, long_text},
      {"SQL batch packet", Bytes{'s', 'e', 'l', 'e', 'c', 't', ' ', '3'}, TDS_PACKET_SQL_BATCH, {}, 31, "select 3"},
      {"SQL batch over three packets", Bytes(long_text.begin(), long_text.end()), TDS_PACKET_SQL_BATCH, {200, 400}, 31,
       long_text},
      {"LOGOUT", Bytes{0x71, 0}, TDS_PACKET_TOKENS, {}, 19, ""},
  };
  for (const auto& c : cases) {
    TASK_TRACE(c.what);
    LoggedIn f;
    f.link->add_message(c.message, c.cuts, c.packet_type);
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, c.request_type);
    std::string text;
    if (request.length == CLIENT_REQUEST_LONG_FORM) {
      text = f.read_login_text();
    } else if (request.data != nullptr) {
      text.assign(reinterpret_cast<const char*>(request.data), request.length);
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(f.channel.completion(2, 0, 3), 1);
    EXPECT_TRUE(f.channel.input_exhausted());
    EXPECT_EQ(f.channel.flush(), 1);
    EXPECT_EQ(f.channel.end_of_batch(), 1);
    const std::vector<Token> tokens = f.tokens();
    ASSERT_EQ(types(tokens), "FD ");
    EXPECT_EQ(tokens[0].u16(0), TDS_DONE_COUNT);
    EXPECT_EQ(tokens[0].u32(4), 3u) << "the row count of the request";
  }
}

TEST(TdsChannel, EngineErrorOfABatchIsAnEedAndTheDoneErrorBit) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    f.link->add_message(language_token("select 1"), {}, TDS_PACKET_TOKENS);
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    err_raise1(ERR_FATAL, "statement execution");
    EXPECT_EQ(f.channel.end_of_request(nullptr, 1, 1), 1);
    EXPECT_EQ(f.channel.completion(2, 0, -1), 1);
    f.channel.error_pending(1);
    f.channel.flush();
    f.channel.end_of_batch();
    const std::vector<Token> tokens = f.tokens();
    ASSERT_EQ(types(tokens), "E5 FD ");
    const Eed e = parse_eed(tokens[0]);
    EXPECT_EQ(int32_t(e.number), -err_row(ERR_FATAL)->sql_code);
    EXPECT_EQ(e.error_class, 20);
    EXPECT_NE(e.text.find("statement execution"), std::string::npos) << e.text;
    EXPECT_EQ(tokens[1].u16(0), TDS_DONE_ERROR);
    err_clear();
  });
}

TEST(TdsChannel, UnknownTokenIsAProtocolErrorAndNothingIsRun) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    f.link->add_message(Bytes{0x20, 4, 0, 0, 0, 1, 2, 3, 4}, {}, TDS_PACKET_TOKENS);
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
    f.channel.completion(2, 0, -1);
    f.channel.error_pending(1);
    f.channel.flush();
    f.channel.end_of_batch();
    const std::vector<Token> tokens = f.tokens();
    ASSERT_EQ(types(tokens), "E5 FD ");
    EXPECT_NE(parse_eed(tokens[0]).text.find("unexpected token 32"), std::string::npos);
    err_clear();
  });
}

// ---- Results --------------------------------------------------------------------------------

// Reads a whole reply whose ROW tokens are sized by the format before them: the length
// rules of the TDS data types (fixed sizes, or a length prefix) written here from the format
// definitions.
struct ResultReader {
  struct Col {
    std::string name;
    uint8_t type = 0;
  };
  std::vector<Col> cols;
  std::vector<std::vector<Bytes>> rows;  // per row, per column: the value bytes (none: NULL)
  std::vector<uint8_t> sequence;
  std::vector<Token> others;

  static int fixed_size(uint8_t type) {
    switch (type) {
      case 0x30: case 0x32: return 1;
      case 0x34: return 2;
      case 0x38: case 0x3B: case 0x3A: case 0x7A: return 4;
      case 0x3E: case 0x3C: case 0x3D: case 0xBF: return 8;
      default: return -1;
    }
  }
  static int prefix_size(uint8_t type) {
    switch (type) {
      case 0x26: case 0x27: case 0x25: case 0x2F: case 0x2D: case 0x6D: case 0x6E: case 0x6F: case 0x6A: case 0x6C:
        return 1;
      case 0xAF: case 0xE1: return 4;
      default: return 0;
    }
  }
  bool read(const Bytes& in, std::string* why) {
    size_t at = 0;
    auto u16 = [&](size_t p) { return size_t(in[p] | (in[p + 1] << 8)); };
    while (at < in.size()) {
      const uint8_t t = in[at++];
      sequence.push_back(t);
      if (t == 0xEE || t == 0xA0 || t == 0xA1) {
        const size_t n = u16(at);
        size_t p = at + 2;
        const size_t end = p + n;
        if (t == 0xEE) {
          cols.assign(u16(p), Col{});
          p += 2;
          for (Col& c : cols) {
            const size_t nl = in[p++];
            c.name.assign(in.begin() + long(p), in.begin() + long(p + nl));
            p += nl + 1 + 4;  // status, user type
            c.type = in[p++];
            p += size_t(prefix_size(c.type));  // maximum length
            if (c.type == 0x6A || c.type == 0x6C) p += 2;
            p += 1;  // locale
          }
        } else if (t == 0xA0) {
          cols.clear();
          while (p < end) {
            const size_t nl = in[p++];
            cols.push_back(Col{std::string(in.begin() + long(p), in.begin() + long(p + nl)), 0});
            p += nl;
          }
        } else {
          for (Col& c : cols) {
            p += 4;  // user type (4 bytes in TDS 4.x too, as FreeTDS reads it from such servers)
            c.type = in[p++];
            p += size_t(prefix_size(c.type));
            if (c.type == 0x6A || c.type == 0x6C) p += 2;
          }
        }
        if (p != end) {
          *why = "format length disagrees with its columns";
          return false;
        }
        at = end;
      } else if (t == 0xD1) {
        std::vector<Bytes> row;
        for (const Col& c : cols) {
          size_t n = 0;
          if (fixed_size(c.type) > 0) {
            n = size_t(fixed_size(c.type));
          } else if (prefix_size(c.type) == 1) {
            n = in[at++];
          } else {
            *why = "type without a rule in the reader";
            return false;
          }
          if (at + n > in.size()) {
            *why = "value past the bytes";
            return false;
          }
          row.emplace_back(in.begin() + long(at), in.begin() + long(at + n));
          at += n;
        }
        rows.push_back(std::move(row));
      } else if (t == 0xFD || t == 0xFE || t == 0xFF || t == 0x79) {
        Token tk;
        tk.type = t;
        const size_t n = t == 0x79 ? 4 : 8;
        tk.body.assign(in.begin() + long(at), in.begin() + long(at + n));
        others.push_back(tk);
        at += n;
      } else if (t == 0xE5 || t == 0xAA || t == 0xE7) {  // EED, ERROR, DYNAMIC: a 2-byte length
        if (at + 2 > in.size() || at + 2 + u16(at) > in.size()) {
          *why = "message token past the bytes";
          return false;
        }
        Token tk;
        tk.type = t;
        tk.body.assign(in.begin() + long(at + 2), in.begin() + long(at + 2 + u16(at)));
        at += 2 + tk.body.size();
        others.push_back(tk);
      } else {
        *why = "unexpected token " + std::to_string(t);
        return false;
      }
    }
    return true;
  }
};

Bytes le32(int32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes text_bytes(const char* s) { return Bytes(s, s + std::strlen(s)); }

struct LoggedIn42 : Fixture {
  LoggedIn42() {
    link->add_message(login_record(4, 2, "dba", "sql"), {}, TDS_PACKET_LOGIN);
    ClientRequest request;
    EXPECT_EQ(channel.read_request(&request), 0);
    read_login_text();
    channel.login_result(0);
    channel.completion(2, 0, -1);
    channel.flush();
    channel.end_of_batch();
    link->clear_output();
  }
};

TEST(TdsChannel, ResultShapesBecomeTheirTokenSequences) {
  // Engine types: 2 INT, 9 VARCHAR. A value of each row is an int or a text; "-" is NULL and
  // "" the empty value.
  struct Shape {
    const char* what;
    bool tds42;
    int engine_type;
    bool nullable;
    std::vector<std::string> values;
    std::vector<uint8_t> sequence;
    uint8_t column_type;
    std::vector<Bytes> expected;  // one column: the value bytes per row
  };
  const Shape shapes[] = {
      {"5.0, two INT rows", false, 2, false, {"7", "-3"}, {0xEE, 0xD1, 0xD1, 0xFD}, 0x38, {le32(7), le32(-3)}},
      {"5.0, nullable INT with a NULL", false, 2, true, {"-", "42"}, {0xEE, 0xD1, 0xD1, 0xFD}, 0x26, {Bytes{}, le32(42)}},
      {"5.0, VARCHAR with an empty value", false, 9, true, {"abc", ""}, {0xEE, 0xD1, 0xD1, 0xFD}, 0x27,
       {text_bytes("abc"), text_bytes(" ")}},
      {"5.0, no rows", false, 2, false, {}, {0xEE, 0xFD}, 0x38, {}},
      {"4.2, two INT rows", true, 2, false, {"1", "2"}, {0xA0, 0xA1, 0xD1, 0xD1, 0xFD}, 0x38, {le32(1), le32(2)}},
      {"4.2, nullable VARCHAR", true, 9, true, {"xy", "-"}, {0xA0, 0xA1, 0xD1, 0xD1, 0xFD}, 0x27,
       {text_bytes("xy"), Bytes{}}},
  };
  for (const Shape& s : shapes) {
    TASK_TRACE(s.what);
    std::unique_ptr<Fixture> f;
    if (s.tds42) {
      f = std::make_unique<LoggedIn42>();
    } else {
      f = std::make_unique<LoggedIn>();
    }
    f->link->add_message(language_token("select c from t"), {}, TDS_PACKET_TOKENS);
    ClientRequest request;
    ASSERT_EQ(f->channel.read_request(&request), 0);
    ASSERT_EQ(f->channel.begin_rows(0, 0), 1);
    const ColumnDescription d =
        described_column(1, "c", uint8_t(s.engine_type), s.engine_type == 9 ? 20 : 4, s.nullable ? 1 : 0);
    ASSERT_EQ(f->channel.describe_column(d), 1);
    ASSERT_EQ(f->channel.end_description(), 1);
    for (const std::string& v : s.values) {
      if (v == "-") {
        ASSERT_EQ(f->channel.put_null(s.engine_type, 0), 1);
      } else if (s.engine_type == 2) {
        const int32_t n = std::stoi(v);
        ASSERT_EQ(f->channel.put_value(2, &n, 4, 4, 0), 1);
      } else {
        ASSERT_EQ(f->channel.send_short_value(9, v.data(), uint32_t(v.size()), uint32_t(v.size()), nullptr), 1);
      }
    }
    f->channel.send_status(ERR_ROW_NOT_FOUND, 0);
    f->channel.completion(2, 0, int32_t(s.values.size()));
    f->channel.flush();
    f->channel.end_of_batch();
    ResultReader r;
    std::string why;
    ASSERT_TRUE(r.read(f->link->output(), &why)) << why;
    EXPECT_EQ(r.sequence, s.sequence);
    ASSERT_EQ(r.cols.size(), 1u);
    EXPECT_EQ(r.cols[0].name, "c");
    EXPECT_EQ(r.cols[0].type, s.column_type);
    ASSERT_EQ(r.rows.size(), s.expected.size());
    for (size_t i = 0; i < r.rows.size(); ++i) EXPECT_EQ(r.rows[i][0], s.expected[i]) << "row " << i;
    ASSERT_EQ(r.others.size(), 1u);
    EXPECT_EQ(r.others[0].u16(0), TDS_DONE_COUNT) << "count valid, no more results";
    EXPECT_EQ(r.others[0].u32(4), s.values.size());
  }
}

// An error (or a cancel) that comes while a row is half written: the client reads a row to
// its last column before the next token, so the row is completed (the rest of a long value,
// then NULLs) and the error token and the final DONE are read as such.
TEST(TdsChannel, ARowCutShortIsCompletedBeforeTheErrorOrTheCancel) {
  run_in_one_task(TaskMode::Thread, [] {
    enum class Cut { kAfterFirstColumn, kInsideLongValue, kCancel };
    struct Case {
      const char* what;
      Cut cut;
      const char* sequence;            // the tokens read, in order
      std::vector<Bytes> second_row;   // its values as the client reads them
      uint16_t done_status;
    };
    const Case cases[] = {
        {"error after the first column", Cut::kAfterFirstColumn, "EE D1 D1 E5 FD ", {le32(2), Bytes{}, Bytes{}},
         TDS_DONE_ERROR},
        {"error inside a long value", Cut::kInsideLongValue, "EE D1 D1 E5 FD ",
         {le32(2), text_bytes("abcd      "), Bytes{}}, TDS_DONE_ERROR},
        {"cancel after the first column", Cut::kCancel, "EE D1 D1 FD ", {le32(2), Bytes{}, Bytes{}},
         TDS_DONE_ATTENTION},
    };
    for (const Case& k : cases) {
      LoggedIn f;
      f.link->add_message(language_token("select n, s, m from t"), {}, TDS_PACKET_TOKENS);
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0) << k.what;
      ASSERT_EQ(f.channel.begin_rows(0, 0), 1);
      ASSERT_EQ(f.channel.describe_column(described_column(1, "n", 2, 4, 1)), 1);
      ASSERT_EQ(f.channel.describe_column(described_column(2, "s", 9, 10, 1)), 1);
      ASSERT_EQ(f.channel.describe_column(described_column(3, "m", 2, 4, 1)), 1);
      ASSERT_EQ(f.channel.end_description(), 1);
      const int32_t one = 1, two = 2, three = 3;
      ASSERT_EQ(f.channel.put_value(2, &one, 4, 4, 0), 1);
      ASSERT_EQ(f.channel.send_short_value(9, "x", 1, 1, nullptr), 1);
      ASSERT_EQ(f.channel.put_value(2, &three, 4, 4, 0), 1);
      ASSERT_EQ(f.channel.put_value(2, &two, 4, 4, 0), 1);
      if (k.cut == Cut::kInsideLongValue) {
        ASSERT_EQ(f.channel.begin_long_value(9, 10, 10, nullptr, 0), 1);
        ASSERT_EQ(f.channel.send_piece("abcd", 4, 0), 1);
      }
      if (k.cut == Cut::kCancel) {
        f.link->cancelled = true;
        f.channel.completion(2, 0, -1);
        EXPECT_EQ(f.channel.cancel_ack(), 1) << k.what;
        f.channel.flush();
        f.link->cancelled = false;
      } else {
        err_raise1(ERR_FATAL, "a row's value");
        EXPECT_EQ(f.channel.end_of_request(nullptr, 1, 1), 1) << k.what;
        f.channel.completion(2, 0, -1);
        f.channel.flush();
        f.channel.end_of_batch();
        err_clear();
      }
      ResultReader r;
      std::string why;
      ASSERT_TRUE(r.read(f.link->output(), &why)) << k.what << ": " << why;
      std::string seq;
      for (const uint8_t t : r.sequence) {
        char b[8];
        std::snprintf(b, sizeof b, "%02X ", t);
        seq += b;
      }
      EXPECT_EQ(seq, k.sequence) << k.what;
      ASSERT_EQ(r.rows.size(), 2u) << k.what;
      EXPECT_EQ(r.rows[1], k.second_row) << k.what;
      ASSERT_FALSE(r.others.empty()) << k.what;
      const Token& done = r.others.back();
      ASSERT_EQ(done.type, TDS_TOKEN_DONE) << k.what;
      EXPECT_EQ(done.u16(0) & (TDS_DONE_ERROR | TDS_DONE_ATTENTION | TDS_DONE_MORE), k.done_status) << k.what;
      // The session goes on: the next batch is read.
      f.link->clear_output();
      f.link->add_message(language_token("select 2"), {}, TDS_PACKET_TOKENS);
      ASSERT_EQ(f.channel.read_request(&request), 0) << k.what;
      EXPECT_EQ(request.type, 31) << k.what;
    }
  });
}

TEST(TdsChannel, AValueWithNoColumnIsAProtocolErrorNotAWrite) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    const int32_t n = 5;
    EXPECT_EQ(f.channel.put_value(2, &n, 4, 4, 0), 0);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
    const std::vector<Token> tokens = f.tokens();
    ASSERT_EQ(types(tokens), "E5 ");
    EXPECT_NE(parse_eed(tokens[0]).text.find("TDS protocol error"), std::string::npos);
    EXPECT_EQ(parse_eed(tokens[0]).error_class, 21);
    err_clear();
  });
}

// A capture file never holds a TDS login's password: the password field and the remote
// area are blanked in each packet of the login message, wherever the packets are cut, and
// nothing else is changed.
TEST(TdsChannel, CaptureBlanksTheLoginPasswordAtEveryPacketCut) {
  Bytes record = login_record(5, 0, "dba", "Capture-Secret1");
  const std::string remote = "\x0dPWD=remote-pw";
  std::memcpy(record.data() + TDS_LOGIN_REMOTE, remote.data(), remote.size());
  record[TDS_LOGIN_REMOTE + 255] = uint8_t(remote.size());
  for (const size_t cut : {size_t(0), size_t(1), size_t(62), size_t(70), size_t(93), size_t(210), size_t(300),
                           size_t(457), size_t(500)}) {
    TASK_TRACE(cut);
    Bytes copy = record;
    uint32_t offset = 0;
    if (cut > 0) comm_log_blank_tds_login(copy.data(), cut, &offset, false);
    comm_log_blank_tds_login(copy.data() + cut, copy.size() - cut, &offset, true);
    EXPECT_EQ(offset, 0u) << "the next login message starts at 0";
    for (size_t i = 0; i < copy.size(); ++i) {
      const bool secret = (i >= TDS_LOGIN_PASSWORD && i <= TDS_LOGIN_PASSWORD + 30) ||
                          (i >= TDS_LOGIN_REMOTE && i <= TDS_LOGIN_REMOTE + 255);
      if (secret) {
        ASSERT_EQ(copy[i], 0) << "byte " << i;
      } else {
        ASSERT_EQ(copy[i], record[i]) << "byte " << i;
      }
    }
    EXPECT_FALSE(contains(copy, "Capture-Secret1"));
    EXPECT_FALSE(contains(copy, "remote-pw"));
  }
}

// A cancel during a result: the answer ends with one DONE carrying the attention bit, the
// stream ends the cancelled request, and the next batch is read as usual.
TEST(TdsChannel, CancelEndsTheResultWithAnAttentionDoneAndTheSessionGoesOn) {
  LoggedIn f;
  f.link->add_message(language_token("select n from t"), {}, TDS_PACKET_TOKENS);
  ClientRequest request;
  ASSERT_EQ(f.channel.read_request(&request), 0);
  f.channel.begin_rows(0, 0);
  f.channel.describe_column(described_column(1, "n", 2, 4));
  f.channel.end_description();
  const int32_t v = 1;
  f.channel.put_value(2, &v, 4, 4, 0);
  f.link->cancelled = true;
  f.channel.completion(2, 0, -1);  // the cancelled request ends first (the dispatcher's order)
  EXPECT_EQ(f.channel.cancel_ack(), 1);
  EXPECT_EQ(f.link->cancel_ends, 1);
  EXPECT_EQ(f.channel.flush(), 1);
  std::vector<uint8_t> out = f.link->output();
  ASSERT_GE(out.size(), 9u);
  const Bytes tail(out.end() - 9, out.end());
  EXPECT_EQ(tail[0], TDS_TOKEN_DONE);
  EXPECT_EQ(tail[1] | (tail[2] << 8), TDS_DONE_ATTENTION) << "attention, no more results";
  EXPECT_EQ(std::count(out.begin(), out.end(), TDS_TOKEN_DONE), 1) << "one DONE only";
  f.link->cancelled = false;
  f.link->clear_output();
  f.link->add_message(language_token("select 2"), {}, TDS_PACKET_TOKENS);
  ASSERT_EQ(f.channel.read_request(&request), 0);
  EXPECT_EQ(request.type, 31);
  ASSERT_EQ(request.length, 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data), 8), "select 2");
}

TEST(TdsChannel, SessionNumbersComeFromOneCounter) {
  TdsChannel a;
  TdsChannel b;
  EXPECT_EQ(b.session_number(), a.session_number() + 1);
  EXPECT_STREQ(a.protocol_name(), "TDS");
  EXPECT_TRUE(a.query_capability(1));
  EXPECT_FALSE(a.query_capability(0));
}

// ---- RPCs, dynamic statements, cursors and parameters ---------------------------------------
// Messages built here from the TDS 5.0 token layouts: a token byte, a 2-byte length, then the
// token's fields; PARAMFMT columns (name, status, user type, type, length, locale) and PARAMS
// values (fixed types as their bytes, variable types behind a length byte).

void le(Bytes* b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(uint8_t(v >> (8 * i)));
}
void str1(Bytes* b, const std::string& s) {
  b->push_back(uint8_t(s.size()));
  b->insert(b->end(), s.begin(), s.end());
}

struct ParamCol {
  std::string name;
  uint8_t type;    // TDS type
  uint32_t length; // declared length (variable types)
};
Bytes paramfmt(const std::vector<ParamCol>& cols) {
  Bytes body;
  le(&body, uint32_t(cols.size()), 2);
  for (const ParamCol& c : cols) {
    str1(&body, c.name);
    body.push_back(0);  // status
    le(&body, 0, 4);    // user type
    body.push_back(c.type);
    if (c.type == TDS_VARCHAR || c.type == TDS_INTN) body.push_back(uint8_t(c.length));
    body.push_back(0);  // locale
  }
  return token2(TDS_TOKEN_PARAMFMT, body);
}
// PARAMS with an INT4 value and a VARCHAR value.
Bytes params_int_text(int32_t n, const std::string& text) {
  Bytes b{TDS_TOKEN_PARAMS};
  le(&b, uint32_t(n), 4);
  str1(&b, text);
  return b;
}
Bytes dbrpc(const std::string& name, uint16_t options) {
  Bytes body;
  str1(&body, name);
  le(&body, options, 2);
  return token2(TDS_TOKEN_DBRPC, body);
}
Bytes dynamic(uint8_t type, uint8_t status, const std::string& id, const std::string& text) {
  Bytes body{type, status};
  str1(&body, id);
  le(&body, uint32_t(text.size()), 2);
  body.insert(body.end(), text.begin(), text.end());
  return token2(TDS_TOKEN_DYNAMIC, body);
}
Bytes cursor_ref(uint32_t id, const std::string& name) {
  Bytes b;
  le(&b, id, 4);
  if (id == 0) str1(&b, name);
  return b;
}
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::string request_text(const ClientRequest& r) {
  return r.data != nullptr ? std::string(reinterpret_cast<const char*>(r.data), r.length) : std::string();
}

// Reads every parameter of the current request: "n=<int>" or "'text'" or "NULL" per value.
std::string read_params(TdsChannel* ch) {
  std::string out;
  for (int guard = 0; guard < 100; ++guard) {
    ParamValue v;
    uint16_t number = 0;
    if (ch->read_param_value(&v, &number) != 1) return out + "<failed>";
    if ((v.flags & PARAM_FLAG_NONE_LEFT) != 0) {
      if ((v.flags & PARAM_FLAG_MORE) != 0) continue;
      return out;
    }
    out += std::to_string(number) + ":";
    if ((v.flags & PARAM_FLAG_NULL) != 0) {
      out += "NULL ";
    } else if (v.type == 2) {
      int32_t n;
      std::memcpy(&n, v.data, 4);
      out += "int " + std::to_string(n) + " ";
    } else {
      out += "'" + std::string(static_cast<const char*>(v.data), v.length) + "' ";
    }
  }
  return out + "<endless>";
}

// An RPC calls the procedure by its name written as quoted identifiers, with one marker per
// parameter the PARAMFMT announces, and the parameters read back with their values; a name
// holding quotes, semicolons or comment marks stays one identifier; a name that cannot be
// one is refused before anything runs.
TEST(TdsRequests, RpcCallsTheProcedureByItsQuotedNameAndReadsItsParameters) {
  const struct {
    const char* what;
    std::string name;
    const char* text;  // none: refused
  } cases[] = {
      {"plain name", "sp_who", "call \"sp_who\"(?, ?)"},
      {"owner and name", "dbo.sp_who", "call \"dbo\".\"sp_who\"(?, ?)"},
      {"quoted parts keep their dots", "\"a.b\".[c]", "call \"a.b\".\"c\"(?, ?)"},
      {"quote, semicolon and comment stay inside", "p\"; drop table t; --", "call \"p\"\"; drop table t; --\"(?, ?)"},
      {"comment opener", "p/*x*/", "call \"p/*x*/\"(?, ?)"},
      {"control character", std::string("p\nq"), nullptr},
      {"four parts", "a.b.c.d", nullptr},
      {"empty part", "a..b", nullptr},
      {"unclosed quote", "\"abc", nullptr},
  };
  for (const auto& c : cases) {
    TASK_TRACE(c.what);
    run_in_one_task(TaskMode::Thread, [&c] {
      LoggedIn f;
      f.link->add_message(dbrpc(c.name, 2) + paramfmt({{"@n", TDS_INT4, 4}, {"@s", TDS_VARCHAR, 30}}) +
                              params_int_text(42, "abc"),
                          {5, 17});
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0);
      if (c.text == nullptr) {
        EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
        EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
        f.channel.completion(2, 0, -1);
        f.channel.error_pending(1);
        f.channel.flush();
        const std::vector<Token> tokens = f.tokens();
        ASSERT_EQ(types(tokens), "E5 FD ");
        EXPECT_NE(parse_eed(tokens[0]).text.find("is not a name"), std::string::npos);
        err_clear();
        return;
      }
      EXPECT_EQ(request.type, 31);
      EXPECT_EQ(request_text(request), c.text);
      EXPECT_EQ(read_params(&f.channel), "1:int 42 2:'abc' ");
      EXPECT_EQ(f.channel.completion(2, 0, -1), 1);
      EXPECT_TRUE(f.channel.input_exhausted());
      EXPECT_FALSE(err_pending());
    });
  }
}

// Parameters the engine leaves unread end with their request: the next token of the message
// is the next request, not a stray PARAMS.
TEST(TdsRequests, UnreadParametersAreConsumedWithTheirRequest) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    f.link->add_message(dbrpc("p", 2) + paramfmt({{"@n", TDS_INT4, 4}, {"@s", TDS_VARCHAR, 30}}) +
                            params_int_text(1, "x") + language_token("select 9"),
                        {});
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request_text(request), "call \"p\"(?, ?)");
    f.channel.completion(2, 0, -1);
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request_text(request), "select 9");
    EXPECT_FALSE(err_pending());
  });
}

// The 4.x RPC packet: the name and options, then each parameter with its own format
// (without a user type) before its value.
TEST(TdsRequests, RpcPacketOfTds4ReadsEachParameterWithItsFormat) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    Bytes m;
    str1(&m, "sp_x");
    le(&m, 0, 2);
    for (const auto& [name, value] : {std::pair<std::string, int32_t>{"@a", 7}, {"@b", -3}}) {
      str1(&m, name);
      m.push_back(0);          // status
      m.push_back(TDS_INTN);   // type
      m.push_back(4);          // maximum length
      m.push_back(4);          // value length
      le(&m, uint32_t(value), 4);
    }
    f.link->add_message(m, {9}, TDS_PACKET_RPC);
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 31);
    EXPECT_EQ(request_text(request), "call \"sp_x\"()");
    EXPECT_EQ(read_params(&f.channel), "1:int 7 2:int -3 ");
    f.channel.completion(2, 0, -1);
    EXPECT_TRUE(f.channel.input_exhausted());
  });
}

// Lengths read from a token are checked against the token: a name or a count that runs past
// it is a protocol error, and nothing is read beyond the message.
TEST(TdsRequests, LyingLengthsInsideTokensAreProtocolErrors) {
  Bytes long_name{TDS_TOKEN_DBRPC, 3, 0, 200, 'a', 'b'};  // name of 200 bytes in a 3-byte token
  Bytes many_params = token2(TDS_TOKEN_PARAMFMT, Bytes{0xFF, 0xFF, 1, 'a'});
  Bytes bad_type = paramfmt({{"@x", 0x99, 0}});
  Bytes cursor_short = token2(TDS_TOKEN_CURFETCH, Bytes{1, 0});
  Bytes dynamic_text = token2(TDS_TOKEN_DYNAMIC, Bytes{1, 0, 1, 's', 0xFF, 0x7F, 'x'});
  const struct {
    const char* what;
    Bytes message;
  } cases[] = {
      {"RPC name past its token", long_name},
      {"PARAMFMT count past its token", dbrpc("p", 2) + many_params},
      {"PARAMFMT with an unknown type", dbrpc("p", 2) + bad_type},
      {"cursor id cut", cursor_short},
      {"DYNAMIC text past its token", dynamic_text},
  };
  for (const auto& c : cases) {
    TASK_TRACE(c.what);
    run_in_one_task(TaskMode::Thread, [&c] {
      LoggedIn f;
      f.link->add_message(c.message, {});
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0);
      EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
      EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
      EXPECT_EQ(f.link->pending_packets(), 0u);
      f.channel.completion(2, 0, -1);
      f.channel.error_pending(1);
      f.channel.flush();
      const std::vector<Token> tokens = f.tokens();
      ASSERT_EQ(types(tokens), "E5 FD ");
      EXPECT_EQ(tokens[1].u16(0) & TDS_DONE_ERROR, TDS_DONE_ERROR);
      err_clear();
    });
  }
}

// A dynamic statement: prepared (request 22 with its text, the DYNAMIC acknowledgement, the
// describe requests after it with the engine's handle), executed with parameters (request 26
// with the handle) and deallocated (request 23); unknown and repeated ids are refused.
TEST(TdsRequests, DynamicStatementIsPreparedExecutedAndDeallocated) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    // The client's "create proc <id> as" wrapper is not part of the statement.
    f.link->add_message(dynamic(1, 0, "s1", "create proc s1 as select ? from t"), {});
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 22);
    EXPECT_EQ(request_text(request), "select ? from t");
    f.channel.statement_handle(77);
    f.channel.completion(2, 0, -1);
    // The describes follow, with the handle.
    for (const uint8_t type : {uint8_t(28), uint8_t(27)}) {
      ASSERT_EQ(f.channel.read_request(&request), 0);
      EXPECT_EQ(request.type, type);
      ASSERT_EQ(request.length, 6);
      EXPECT_EQ(le32(request.data), 77u);
      EXPECT_EQ(request.data[4], 1);
      f.channel.completion(2, 0, -1);
    }
    f.channel.flush();
    std::vector<Token> tokens = f.tokens();
    ASSERT_EQ(types(tokens), "E7 FD ");
    EXPECT_EQ(tokens[0].body[0], 0x20) << "acknowledge";
    EXPECT_EQ(std::string(tokens[0].body.begin() + 3, tokens[0].body.end()), "s1");
    f.link->clear_output();

    f.link->add_message(dynamic(2, 1, "s1", "") + paramfmt({{"@n", TDS_INT4, 4}, {"@s", TDS_VARCHAR, 30}}) +
                            params_int_text(-5, "hé"),
                        {4});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 26);
    ASSERT_EQ(request.length, 6);
    EXPECT_EQ(le32(request.data), 77u);
    EXPECT_EQ(request.data[4], 0);
    EXPECT_EQ(read_params(&f.channel), "1:int -5 2:'hé' ");
    f.channel.completion(2, 0, -1);

    f.link->add_message(dynamic(2, 0, "nope", ""), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
    err_clear();
    f.channel.completion(2, 0, -1);
    f.link->add_message(dynamic(1, 0, "s1", "select 1"), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE) << "an id in use";
    err_clear();
    f.channel.completion(2, 0, -1);
    f.link->clear_output();

    f.link->add_message(dynamic(4, 0, "s1", ""), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 23);
    ASSERT_EQ(request.length, 4);
    EXPECT_EQ(le32(request.data), 77u);
    EXPECT_EQ(f.channel.dynamic_count(), 1u);
    f.channel.completion(2, 0, -1);
    EXPECT_EQ(f.channel.dynamic_count(), 0u) << "gone with its deallocation";
  });
}

// A dynamic prepare's answer carries the statement's result description (ROWFMT) and its
// parameter description (PARAMFMT of input parameters), each from the describe request the
// prepare's end queued. Every request is ended by the first completion after it was handed
// out: the second one it gets (its handler's, then the dispatcher's) leaves the next request
// queued (it dropped the describe input before it ran).
TEST(TdsRequests, DynamicPrepareAnswersBothDescriptionsDespiteTwoCompletionsARequest) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    f.link->add_message(dynamic(1, 0, "s1", "create proc s1 as select n, s from t where n > ?"), {});
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    ASSERT_EQ(request.type, 22);
    f.channel.statement_handle(9);
    f.channel.completion(2, 0, -1);  // the dispatcher's, after the handler's end of request
    struct Describe {
      uint8_t type;
      std::vector<ColumnDescription> columns;
    };
    const Describe describes[] = {
        {28, {described_column(1, "n", 2, 4), described_column(2, "s", 9, 20, 1)}},
        {27, {described_column(1, "?", 9, 40, 1)}},
    };
    for (const Describe& d : describes) {
      ASSERT_EQ(f.channel.read_request(&request), 0) << int(d.type);
      ASSERT_EQ(request.type, d.type) << "queued after the prepare, handed out in turn";
      ASSERT_EQ(f.channel.begin_rows(0, 0), 1);
      for (const ColumnDescription& c : d.columns) ASSERT_EQ(f.channel.describe_column(c), 1);
      ASSERT_EQ(f.channel.end_description(), 1);
      f.channel.completion(3, 0, -1);  // the describe handler's
      f.channel.completion(2, 0, -1);  // the dispatcher's
    }
    EXPECT_TRUE(f.channel.input_exhausted());
    f.channel.flush();
    const std::vector<Token> tokens = f.tokens();
    ASSERT_EQ(types(tokens), "E7 EE EC FD ");
    EXPECT_EQ(tokens[1].u16(0), 2) << "the result's two columns";
    const Token& params = tokens[2];
    ASSERT_EQ(params.u16(0), 1) << "one parameter";
    ASSERT_EQ(params.body[2], 1);
    EXPECT_EQ(params.body[3], '?');
    EXPECT_EQ(params.body[4], 0x20) << "an input parameter (no return bit), nullable";
    EXPECT_EQ(tokens[3].u16(0), 0) << "the final DONE";
  });
}

// The rows of an executed dynamic statement end with a DONEINPROC (more results, the count and
// error bit of the answer) before the final DONE: Client-Library reads the row format of a
// dynamic execute without a result of its own and waits for the token after the result's end,
// which the final DONE alone left it waiting for when no row came.
TEST(TdsRequests, DynamicExecuteResultEndsWithADoneInProc) {
  run_in_one_task(TaskMode::Thread, [] {
    struct Case {
      const char* what;
      int rows;
      bool error;
      const char* sequence;
      uint16_t done_bits;  // of both DONEINPROC (plus the more bit) and the final DONE
    };
    const Case cases[] = {
        {"no rows", 0, false, "E7 EE FF FD ", TDS_DONE_COUNT},
        {"two rows", 2, false, "E7 EE D1 D1 FF FD ", TDS_DONE_COUNT},
        {"an error after a row", 1, true, "E7 EE D1 E5 FF FD ", TDS_DONE_ERROR},
    };
    for (const Case& k : cases) {
      LoggedIn f;
      f.link->add_message(dynamic(1, 0, "s1", "select n from t where n > ?"), {});
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0);
      f.channel.statement_handle(5);
      f.channel.completion(2, 0, -1);
      for (int describe = 0; describe < 2; ++describe) {
        ASSERT_EQ(f.channel.read_request(&request), 0);
        f.channel.completion(2, 0, -1);
      }
      f.channel.flush();
      f.link->clear_output();

      f.link->add_message(dynamic(2, 1, "s1", "") + paramfmt({{"@n", TDS_INT4, 4}}) + Bytes{TDS_TOKEN_PARAMS} + le32(0),
                          {});
      ASSERT_EQ(f.channel.read_request(&request), 0) << k.what;
      ASSERT_EQ(request.type, 26) << k.what;
      EXPECT_EQ(read_params(&f.channel), "1:int 0 ") << k.what;
      ASSERT_EQ(f.channel.begin_rows(0, 0), 1);
      ASSERT_EQ(f.channel.describe_column(described_column(1, "n", 2, 4)), 1);
      ASSERT_EQ(f.channel.end_description(), 1);
      for (int32_t i = 0; i < k.rows; ++i) ASSERT_EQ(f.channel.put_value(2, &i, 4, 4, 0), 1);
      if (k.error) {
        err_raise1(ERR_FATAL, "a row's value");
        f.channel.end_of_request(nullptr, 1, 1);
        f.channel.completion(2, 0, -1);
        err_clear();
      } else {
        f.channel.send_status(ERR_ROW_NOT_FOUND, 0);
        f.channel.completion(2, 0, k.rows);
      }
      f.channel.flush();
      f.channel.end_of_batch();
      ResultReader r;
      std::string why;
      ASSERT_TRUE(r.read(f.link->output(), &why)) << k.what << ": " << why;
      std::string seq;
      for (const uint8_t t : r.sequence) {
        char b[8];
        std::snprintf(b, sizeof b, "%02X ", t);
        seq += b;
      }
      EXPECT_EQ(seq, k.sequence) << k.what;
      EXPECT_EQ(r.rows.size(), size_t(k.rows)) << k.what;
      ASSERT_GE(r.others.size(), 2u) << k.what;
      const Token& in_proc = r.others[r.others.size() - 2];
      const Token& done = r.others.back();
      ASSERT_EQ(in_proc.type, TDS_TOKEN_DONEINPROC) << k.what;
      EXPECT_EQ(in_proc.u16(0), k.done_bits | TDS_DONE_MORE) << k.what;
      EXPECT_EQ(done.u16(0), k.done_bits) << k.what;
      if (!k.error) {
        EXPECT_EQ(in_proc.u32(4), uint32_t(k.rows)) << k.what;
        EXPECT_EQ(done.u32(4), uint32_t(k.rows)) << k.what;
      }
      // A batch's result keeps its single final DONE.
      f.link->clear_output();
      f.link->add_message(language_token("select 1"), {}, TDS_PACKET_TOKENS);
      ASSERT_EQ(f.channel.read_request(&request), 0);
      f.channel.begin_rows(0, 0);
      f.channel.describe_column(described_column(1, "n", 2, 4));
      f.channel.end_description();
      f.channel.send_status(ERR_ROW_NOT_FOUND, 0);
      f.channel.completion(2, 0, 0);
      f.channel.flush();
      ResultReader batch;
      ASSERT_TRUE(batch.read(f.link->output(), &why)) << k.what << ": " << why;
      EXPECT_EQ(batch.sequence, (std::vector<uint8_t>{0xEE, 0xFD})) << k.what;
    }
  });
}

// A cursor's life: declared (prepare 22 and CURINFO), opened (33 with the statement handle,
// CURINFO open), fetched (35: the cursor handle, offset and the rows per fetch set by
// CURINFO), deleted through (a DELETE on the quoted table, CURRENT OF the quoted cursor),
// closed and deallocated (34 and 23, the registries empty afterwards).
TEST(TdsRequests, CursorIsDeclaredOpenedFetchedDeletedThroughAndClosed) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    ClientRequest request;
    auto cursor_info = [&](uint8_t want_status_bits) {
      const std::vector<Token> tokens = f.tokens();
      bool seen = false;
      for (const Token& t : tokens) {
        if (t.type != TDS_TOKEN_CURINFO) continue;
        seen = true;
        EXPECT_EQ(t.u32(0), 1u) << "cursor id";
        EXPECT_EQ(t.body[4], 3) << "command";
        EXPECT_EQ(t.u16(5) & want_status_bits, want_status_bits);
      }
      EXPECT_TRUE(seen) << types(tokens);
      f.link->clear_output();
    };
    Bytes declare;
    str1(&declare, "c1");
    declare.push_back(0x02);  // updatable
    declare.push_back(0);
    const std::string text = "select a from t for update";
    le(&declare, uint32_t(text.size()), 2);
    declare.insert(declare.end(), text.begin(), text.end());
    declare.push_back(0);  // no update columns
    f.link->add_message(token2(TDS_TOKEN_CURDECLARE, declare), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 22);
    EXPECT_EQ(request_text(request), text);
    f.channel.statement_handle(9);
    f.channel.completion(2, 0, -1);
    f.channel.flush();
    cursor_info(TDS_CURSOR_UPDATABLE);

    f.link->add_message(token2(TDS_TOKEN_CURDECLARE, declare), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE) << "the name is taken";
    err_clear();
    f.channel.completion(2, 0, -1);
    f.link->clear_output();

    f.link->add_message(token2(TDS_TOKEN_CUROPEN, cursor_ref(1, "") + Bytes{0}), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 33);
    ASSERT_EQ(request.length, 8);
    EXPECT_EQ(le32(request.data), 9u);
    EXPECT_EQ(request.data[4] | request.data[5] << 8, 0xFFFF);
    EXPECT_EQ(request.data[6] | request.data[7] << 8, 6144);
    f.channel.cursor_handle(5);
    f.channel.completion(2, 0, -1);
    f.channel.flush();
    cursor_info(TDS_CURSOR_OPEN);

    // Rows per fetch: CURINFO command 1 with 10 rows, and 0 rows giving 65535.
    for (const auto& [rows, stored] : {std::pair<uint32_t, uint16_t>{0, 65535}, {10, 10}}) {
      Bytes info = cursor_ref(0, "c1");
      info.push_back(1);
      le(&info, 0, 2);
      le(&info, rows, 4);
      f.link->add_message(token2(TDS_TOKEN_CURINFO, info) + token2(TDS_TOKEN_CURFETCH, cursor_ref(1, "") + Bytes{1}), {});
      ASSERT_EQ(f.channel.read_request(&request), 0);
      EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
      f.channel.completion(2, 0, -1);
      ASSERT_EQ(f.channel.read_request(&request), 0);
      EXPECT_EQ(request.type, 35);
      ASSERT_EQ(request.length, 12);
      EXPECT_EQ(le32(request.data), 5u);
      EXPECT_EQ(int32_t(le32(request.data + 4)), 1);
      EXPECT_EQ(request.data[8] | request.data[9] << 8, stored);
      EXPECT_EQ(request.data[10] | request.data[11] << 8, 8) << "relative, updatable cursor";
      f.channel.completion(2, 0, -1);
      f.link->clear_output();
    }
    // Fetch previous: the warning and error 460, the fetch still queued.
    f.link->add_message(token2(TDS_TOKEN_CURFETCH, cursor_ref(1, "") + Bytes{2}), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 35);
    EXPECT_EQ(int32_t(le32(request.data + 4)), -1);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
    err_clear();
    f.channel.completion(2, 0, -1);
    f.link->clear_output();

    // Delete through the cursor: the table name stays one identifier.
    Bytes del = cursor_ref(1, "");
    str1(&del, "t\"; drop table u; --");
    f.link->add_message(token2(TDS_TOKEN_CURDELETE, del), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 31);
    EXPECT_EQ(request_text(request), "delete from \"t\"\"; drop table u; --\" where current of \"c1\"");
    f.channel.completion(2, 0, -1);
    f.link->clear_output();

    // Close and deallocate.
    f.link->add_message(token2(TDS_TOKEN_CURCLOSE, cursor_ref(1, "") + Bytes{1}), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 34);
    EXPECT_EQ(le32(request.data), 5u);
    f.channel.completion(2, 0, -1);
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 23);
    EXPECT_EQ(le32(request.data), 9u) << "the cursor's own statement goes with it";
    f.channel.completion(2, 0, -1);
    EXPECT_EQ(f.channel.cursor_count(), 0u);
    EXPECT_EQ(f.channel.dynamic_count(), 0u);
    f.channel.flush();
    const std::vector<Token> tokens = f.tokens();
    ASSERT_EQ(types(tokens), "83 83 FD ");
    EXPECT_EQ(tokens[1].u16(5), TDS_CURSOR_DEALLOCATED);

    // Closing an unknown cursor id.
    f.link->clear_output();
    f.link->add_message(token2(TDS_TOKEN_CURCLOSE, cursor_ref(1, "") + Bytes{0}), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
    err_clear();
  });
}

// A read-only cursor refuses CURDELETE and CURUPDATE (6584); a cursor declared on a dynamic
// statement shares it, and the statement goes with its last user.
TEST(TdsRequests, CursorOnADynamicStatementAndReadOnlyRefusals) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    ClientRequest request;
    f.link->add_message(dynamic(1, 0, "d1", "select a from t"), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    f.channel.statement_handle(4);
    f.channel.completion(2, 0, -1);
    while (f.channel.queued() > 0) {
      f.channel.read_request(&request);
      f.channel.completion(2, 0, -1);
    }
    Bytes declare;
    str1(&declare, "rc");
    declare.push_back(0x08 | 0x01);  // on a dynamic statement, read-only
    declare.push_back(0);
    le(&declare, 2, 2);
    declare.push_back('d');
    declare.push_back('1');
    f.link->add_message(token2(TDS_TOKEN_CURDECLARE, declare), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
    f.channel.completion(2, 0, -1);
    // The statement is deallocated while the cursor uses it: nothing is dropped yet.
    f.link->add_message(dynamic(4, 0, "d1", ""), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
    f.channel.completion(2, 0, -1);
    EXPECT_EQ(f.channel.dynamic_count(), 1u);
    Bytes upd = cursor_ref(0, "rc");
    str1(&upd, "t");
    le(&upd, 16, 2);
    const std::string u = "update t set a=1";
    upd.insert(upd.end(), u.begin(), u.end());
    f.link->add_message(token2(TDS_TOKEN_CURUPDATE, upd), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
    err_clear();
    f.channel.completion(2, 0, -1);
    f.link->add_message(token2(TDS_TOKEN_CURCLOSE, cursor_ref(0, "rc") + Bytes{1}), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, CLIENT_REQUEST_NONE) << "closed cursor, shared statement: nothing to run";
    f.channel.completion(2, 0, -1);
    EXPECT_EQ(f.channel.cursor_count(), 0u);
    EXPECT_EQ(f.channel.dynamic_count(), 0u) << "the deallocated statement goes with its last cursor";
  });
}

// A request whose end sends no completion (a statement drop) is never handed out twice: the
// next read ends it, and the input counts as exhausted once the message is read, so the
// dispatcher does not wait for a packet the client will not send.
TEST(TdsRequests, RequestWithoutCompletionIsNotHandedOutAgain) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    ClientRequest request;
    f.link->add_message(dynamic(1, 0, "s1", "create proc other as select 1"), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request_text(request), "create proc other as select 1") << "another id: the text as it is";
    f.channel.statement_handle(3);
    f.channel.completion(2, 0, -1);
    while (f.channel.queued() > 0) {
      f.channel.read_request(&request);
      f.channel.completion(2, 0, -1);
    }
    f.link->clear_output();
    f.link->add_message(dynamic(4, 0, "s1", "") + language_token("select 2"), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 23);
    EXPECT_FALSE(f.channel.input_exhausted());
    ASSERT_EQ(f.channel.read_request(&request), 0) << "no completion for the drop";
    EXPECT_EQ(request.type, 31);
    EXPECT_EQ(request_text(request), "select 2");
    f.channel.completion(2, 0, -1);
    EXPECT_TRUE(f.channel.input_exhausted());
    f.link->add_message(dynamic(1, 0, "s2", "select 3"), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    f.channel.statement_handle(4);
    f.channel.completion(2, 0, -1);
    while (f.channel.queued() > 0) {
      f.channel.read_request(&request);
      f.channel.completion(2, 0, -1);
    }
    f.link->add_message(dynamic(4, 0, "s2", ""), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 23);
    EXPECT_TRUE(f.channel.input_exhausted()) << "the drop, handed out, is the last of the message";
    EXPECT_EQ(f.channel.flush(), 1);
    EXPECT_EQ(f.channel.queued(), 0);
    EXPECT_EQ(f.channel.dynamic_count(), 0u);
  });
}

// Bulk copy: "insert bulk <table>" becomes the column query of the table named by the
// client, parsed and quoted (a semicolon or comment mark stays inside the name); the engine's
// format of that query is answered with the description result (12 columns, one row per
// table column: fixed and maximum row lengths, offsets) and the insert is prepared from the
// same quoted name. Bulk rows are not read yet: the prepared insert ends with error 413 and
// its statement is dropped, so nothing reports a load that did not happen. No table name:
// error 413 at once.
TEST(TdsRequests, BulkCopyStartsFromTheQuotedTableName) {
  const struct {
    const char* what;
    const char* text;
    const char* query;   // none: refused
    const char* insert;
  } cases[] = {
      {"owner and table", "insert bulk dbo.t", "select * from \"dbo\".\"t\" where 1 = 0",
       "insert into \"dbo\".\"t\" values (5, 0x7879)"},
      {"column list after the name", "INSERT BULK t(a int, b varchar(10))", "select * from \"t\" where 1 = 0",
       "insert into \"t\" values (5, 0x7879)"},
      {"semicolon and comment stay in the name", "insert bulk t;drop--x", "select * from \"t;drop--x\" where 1 = 0",
       "insert into \"t;drop--x\" values (5, 0x7879)"},
      {"no table", "insert bulk  ", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    TASK_TRACE(c.what);
    run_in_one_task(TaskMode::Thread, [&c] {
      LoggedIn f;
      f.link->add_message(language_token(c.text), {});
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0);
      if (c.query == nullptr) {
        EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
        EXPECT_EQ(err_current_number(), uint32_t{ERR_NOT_SUPPORTED});
        err_clear();
        f.channel.completion(2, 0, -1);
        EXPECT_EQ(f.channel.cursor_count(), 0u);
        return;
      }
      EXPECT_EQ(request.type, 31);
      EXPECT_EQ(request_text(request), c.query);
      // The engine describes the table's columns: an integer and a varchar(10).
      f.channel.begin_rows(0, 0);
      f.channel.describe_column(described_column(1, "a", 2, 4));
      f.channel.describe_column(described_column(2, "b", 9, 10, 1));
      f.channel.end_description();
      f.channel.send_status(ERR_ROW_NOT_FOUND, 0);
      f.channel.completion(2, 0, 0);
      ResultReader r;
      std::string why;
      ASSERT_TRUE(r.read(f.link->output(), &why)) << why;
      ASSERT_EQ(r.cols.size(), 12u);
      EXPECT_EQ(r.cols[3].name, "column_name");
      ASSERT_EQ(r.rows.size(), 2u) << "one row per table column";
      auto u16 = [](const Bytes& v) { return int(v[0] | (v[1] << 8)); };
      for (const auto& row : r.rows) {
        EXPECT_EQ(u16(row[0]), 2 + 4) << "fixed part: 2 and the integer";
        EXPECT_EQ(u16(row[1]), 6 + 2 + 11 + 2) << "maximum: fixed, 2, the varchar and its length, 2";
        EXPECT_EQ(u16(row[2]), 2);
      }
      EXPECT_EQ(std::string(r.rows[0][3].begin(), r.rows[0][3].end()), "a");
      EXPECT_EQ(r.rows[0][5][0], TDS_INT4);
      EXPECT_EQ(u16(r.rows[0][8]), 2) << "fixed offset";
      EXPECT_EQ(std::string(r.rows[1][3].begin(), r.rows[1][3].end()), "b");
      EXPECT_EQ(r.rows[1][7][0], 8) << "variable";
      EXPECT_EQ(int16_t(u16(r.rows[1][8])), -1) << "first variable column";
      // A bulk message of one record follows: a = 5 in the fixed part, b = 'xy' the one
      // variable-length value (offsets 8 and 10, last first).
      f.link->clear_output();
      f.link->add_message({13, 0, 1, 0, 5, 0, 0, 0, 13, 0, 'x', 'y', 2, 10, 8}, {}, TDS_PACKET_BULK);
      ASSERT_EQ(f.channel.read_request(&request), 0);
      EXPECT_EQ(request.type, 31);
      EXPECT_EQ(request_text(request), c.insert);
      f.channel.completion(2, 0, 1);
      f.channel.flush();
      std::vector<Token> tokens;
      ASSERT_TRUE(read_tokens(f.link->output(), &tokens, &why)) << why;
      ASSERT_EQ(tokens.size(), 1u) << types(tokens);
      EXPECT_EQ(tokens[0].type, 0xFD);
      EXPECT_EQ(tokens[0].u16(0), 0x10) << "count valid, no error";
      EXPECT_EQ(tokens[0].u32(4), 1u) << "the rows loaded";
      EXPECT_EQ(f.channel.cursor_count(), 0u);
      EXPECT_EQ(f.channel.dynamic_count(), 0u);
    });
  }
}

// A bulk-copy record (TDS 5.0 row layout, written here from the format: a count of the
// variable-length values written, 0, the fixed part, the record length again, the values,
// then the count plus one, the adjust bytes of each 256 of the end offset and the offsets'
// low bytes, last first; trailing NULLs are left out) for a table of an integer (fixed), a
// varchar(10), a varchar(255) and a nullable integer.
Bytes bulk_record(int32_t a, const std::vector<std::optional<Bytes>>& values) {
  Bytes rec(2 + 4 + 2, 0);
  for (int i = 0; i < 4; ++i) rec[2 + size_t(i)] = uint8_t(uint32_t(a) >> (8 * i));
  size_t written = values.size();
  while (written > 0 && (!values[written - 1] || values[written - 1]->empty())) --written;
  std::vector<size_t> offsets{rec.size()};
  for (size_t i = 0; i < written; ++i) {
    if (values[i]) rec.insert(rec.end(), values[i]->begin(), values[i]->end());
    offsets.push_back(rec.size());
  }
  Bytes record = rec;
  if (written > 0) {
    record.push_back(uint8_t(written + 1));
    for (size_t top = offsets.back() / 256; top > 0; --top) {
      size_t n = 1;
      for (size_t o : offsets) n += o / 256 < top ? 1 : 0;
      record.push_back(uint8_t(n));
    }
    for (size_t i = offsets.size(); i-- > 0;) record.push_back(uint8_t(offsets[i] & 0xFF));
    record[6] = uint8_t(record.size());
    record[7] = uint8_t(record.size() >> 8);
  } else {
    record.resize(6);
  }
  record[0] = uint8_t(written);
  Bytes row{uint8_t(record.size()), uint8_t(record.size() >> 8)};
  row.insert(row.end(), record.begin(), record.end());
  return row;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sets up a bulk copy into t (an integer, a varchar(10), a varchar(255), a nullable integer)
// and answers whether its description went out.
bool start_bulk_into_t(LoggedIn* f) {
  f->link->add_message(language_token("insert bulk t"), {});
  ClientRequest request;
  if (f->channel.read_request(&request) != 0 || request.type != 31) return false;
  f->channel.begin_rows(0, 0);
  const struct {
    const char* name;
    int type;
    uint32_t length;
    int flags;
  } columns[] = {{"a", 2, 4, 0}, {"b", 9, 10, 1}, {"c", 9, 255, 1}, {"d", 2, 4, 1}};
  uint16_t number = 0;
  for (const auto& col : columns) {
    ColumnDescription d;
    d.number = ++number;
    d.name = col.name;
    d.name_length = 1;
    d.type = col.type;
    d.length = col.length;
    d.column_flags = uint32_t(col.flags);
    f->channel.describe_column(d);
  }
  f->channel.end_description();
  f->channel.send_status(ERR_ROW_NOT_FOUND, 0);
  f->channel.completion(2, 0, 0);
  f->channel.flush();
  f->channel.end_of_batch();
  f->link->clear_output();
  return !err_pending();
}

// The records of a bulk message become one INSERT each, values written by the channel (the
// client's bytes never read as SQL); the end of the message answers the rows loaded.
TEST(TdsRequests, BulkRecordsBecomeInsertsWithTheirValues) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    ASSERT_TRUE(start_bulk_into_t(&f));
    const std::string long_c(250, 'z');
    Bytes message = bulk_record(-7, {text_bytes("it's"), text_bytes(long_c), Bytes{0x2a, 0, 0, 0}});
    const Bytes second = bulk_record(2147483647, {std::nullopt, text_bytes("';--"), std::nullopt});
    const Bytes third = bulk_record(0, {});
    message.insert(message.end(), second.begin(), second.end());
    message.insert(message.end(), third.begin(), third.end());
    // Cut into packets inside the first record and inside the third's length.
    f.link->add_message(message, {5, 200, message.size() - third.size() + 1}, TDS_PACKET_BULK);
    std::string hex_c = "0x";
    for (size_t i = 0; i < long_c.size(); ++i) hex_c += "7a";
    const std::string expected[] = {
        "insert into \"t\" values (-7, 0x69742773, " + hex_c + ", 42)",
        "insert into \"t\" values (2147483647, NULL, 0x273b2d2d, NULL)",
        "insert into \"t\" values (0, NULL, NULL, NULL)",
    };
    for (const std::string& e : expected) {
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0);
      ASSERT_EQ(request.type, 31);
      std::string text = request_text(request);
      if (request.length == CLIENT_REQUEST_LONG_FORM) {
        uint32_t total = 0, got = 0;
        ASSERT_TRUE(f.channel.read_long_first_length(&total));
        text.resize(total);
        ASSERT_TRUE(f.channel.read_bytes(text.data(), total, &got));
        EXPECT_EQ(got, total);
        f.channel.end_long_value();
      }
      EXPECT_EQ(text, e);
      f.channel.completion(2, 0, 1);
    }
    f.channel.flush();
    std::vector<Token> tokens;
    std::string why;
    ASSERT_TRUE(read_tokens(f.link->output(), &tokens, &why)) << why;
    ASSERT_EQ(tokens.size(), 1u) << types(tokens);
    EXPECT_EQ(tokens[0].u32(4), 3u);
  });
}

// A cancel during a bulk copy ends it: the rest of the message is dropped and the next
// message is read as a message of its own, not as records.
TEST(TdsRequests, CancelEndsABulkCopy) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    ASSERT_TRUE(start_bulk_into_t(&f));
    Bytes message = bulk_record(1, {text_bytes("a")});
    const Bytes second = bulk_record(2, {text_bytes("b")});
    const size_t cut = message.size();
    message.insert(message.end(), second.begin(), second.end());
    f.link->add_message(message, {cut}, TDS_PACKET_BULK);
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    ASSERT_EQ(request.type, 31);
    f.link->cancelled = true;
    f.channel.cancel_ack();
    f.link->cancelled = false;
    f.channel.completion(2, 0, 1);
    f.link->add_message(language_token("select 1"), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 31);
    EXPECT_EQ(request_text(request), "select 1");
  });
}

// Every length, count and offset of a record is checked before use: a record that lies is
// protocol message 6587 (error 460, no INSERT), the rest of the message is dropped and the
// session goes on; a record longer than its message ends the session. None reads or writes
// past the record.
TEST(TdsRequests, BulkRecordsThatLieAreRefused) {
  const Bytes good = bulk_record(1, {text_bytes("ab"), std::nullopt, Bytes{1, 0, 0, 0}});
  auto with = [&](const std::function<void(Bytes*)>& change) {
    Bytes r = good;
    change(&r);
    return r;
  };
  // Offsets of the good record (after its 2-byte length): count byte 0, fixed part 2..6,
  // length copy 6..8, 'ab' 8..10, c empty, d 10..14, then 4 and the offsets 14, 10, 10, 8.
  const struct {
    const char* what;
    Bytes message;
    bool session_ends;
  } cases[] = {
      {"record length 0", {0, 0}, false},
      {"record length beyond the row buffer", with([](Bytes* r) { (*r)[0] = 0x11; (*r)[1] = 0x27; }), false},
      {"record longer than its message", with([](Bytes* r) { (*r)[0] = uint8_t((*r)[0] + 1); }), true},
      {"record shorter than the fixed part", {3, 0, 0, 0, 1}, false},
      {"more values written than the table has", with([](Bytes* r) { (*r)[2] = 4; }), false},
      {"second byte not zero", with([](Bytes* r) { (*r)[3] = 1; }), false},
      {"length copy differs", with([](Bytes* r) { (*r)[8] = uint8_t((*r)[8] + 1); }), false},
      {"count byte differs", with([](Bytes* r) { (*r)[16] = 5; }), false},
      {"first offset not after the length copy", with([](Bytes* r) { r->back() = 9; }), false},
      {"offsets going back", with([](Bytes* r) { (*r)[r->size() - 2] = 7; }), false},
      {"value longer than its column", bulk_record(1, {text_bytes("elevenbytes")}), false},
      {"no value written but bytes after the fixed part",
       Bytes{7, 0, 0, 0, 1, 0, 0, 0, 9}, false},
  };
  for (const auto& c : cases) {
    TASK_TRACE(c.what);
    run_in_one_task(TaskMode::Thread, [&c, &good] {
      LoggedIn f;
      ASSERT_TRUE(start_bulk_into_t(&f));
      Bytes message = good;
      message.insert(message.end(), c.message.begin(), c.message.end());
      f.link->add_message(message, {}, TDS_PACKET_BULK);
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0);
      ASSERT_EQ(request.type, 31) << "the good record first";
      f.channel.completion(2, 0, 1);
      if (c.session_ends) {
        EXPECT_EQ(f.channel.read_request(&request), 6);
        return;
      }
      ASSERT_EQ(f.channel.read_request(&request), 0);
      EXPECT_EQ(request.type, CLIENT_REQUEST_NONE) << "no INSERT of the bad record";
      EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
      f.channel.send_error(thr_current_task());
      err_clear();
      f.channel.completion(2, 0, -1);
      f.channel.flush();
      std::vector<Token> tokens;
      std::string why;
      ASSERT_TRUE(read_tokens(f.link->output(), &tokens, &why)) << why;
      ASSERT_GE(tokens.size(), 2u) << types(tokens);
      EXPECT_NE(parse_eed(tokens[0]).text.find("bulk-copy record"), std::string::npos) << parse_eed(tokens[0]).text;
      EXPECT_NE(tokens.back().u16(0) & 0x02, 0) << "the DONE carries the error bit";
      // The session goes on: the next message is a batch again.
      f.link->add_message(language_token("select 1"), {});
      ASSERT_EQ(f.channel.read_request(&request), 0);
      EXPECT_EQ(request.type, 31);
      EXPECT_EQ(request_text(request), "select 1");
    });
  }
}

// Long values and text: a value sent in pieces fills exactly the length it announced (cut
// to a one-byte-length column's 255 bytes, padded with spaces when the pieces fall short);
// text columns carry a text pointer and timestamp before the length, and a NULL text is an
// empty pointer. Read here from the TDS 5.0 row layout.
TEST(TdsRequests, LongValuesAndTextKeepTheirAnnouncedLengths) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    f.link->add_message(language_token("select l, v, t from x"), {});
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    f.channel.begin_rows(0, 0);
    const ColumnDescription l = described_column(1, "l", 9, 1000);  // varchar(1000): a 4-byte length
    const ColumnDescription v = described_column(2, "v", 9, 200);   // varchar(200): a 1-byte length
    ColumnDescription t = l;  // text (a long text column is described as LONGCHAR; a short one keeps TEXT)
    t.number = 3;
    t.name = "t";
    t.type = 10;
    t.length = 100;
    f.channel.describe_column(l);
    f.channel.describe_column(v);
    f.channel.describe_column(t);
    f.channel.end_description();
    f.link->clear_output();
    const std::string big(600, 'x');
    // Row 1: 600 bytes in three pieces; 300 announced into varchar(200) with 250 sent (cut to
    // 200); a short text value.
    ASSERT_EQ(f.channel.begin_long_value(9, 600, 600, nullptr, 0), 1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(f.channel.send_piece(big.data(), 200, 0), 1);
    ASSERT_EQ(f.channel.end_long_send(0), 1);
    ASSERT_EQ(f.channel.begin_long_value(9, 300, 300, nullptr, 0), 1);
    ASSERT_EQ(f.channel.send_piece(big.data(), 250, 0), 1);
    ASSERT_EQ(f.channel.end_long_send(0), 1);
    ASSERT_EQ(f.channel.send_short_value(10, "hello", 5, 5, nullptr), 1);
    // Row 2: pieces short of the announced length (padded); NULL text.
    ASSERT_EQ(f.channel.begin_long_value(9, 10, 10, nullptr, 0), 1);
    ASSERT_EQ(f.channel.send_piece("abc", 3, 0), 1);
    ASSERT_EQ(f.channel.end_long_send(0), 1);
    ASSERT_EQ(f.channel.send_short_value(9, "q", 1, 1, nullptr), 1);
    ASSERT_EQ(f.channel.put_null(10, 0), 1);
    const Bytes out = f.link->output();
    size_t at = 0;
    auto u32 = [&](size_t p) { return le32(out.data() + p); };
    std::vector<std::string> values;
    for (int row = 0; row < 2; ++row) {
      ASSERT_LT(at, out.size());
      ASSERT_EQ(out[at++], TDS_TOKEN_ROW);
      const uint32_t n1 = u32(at);
      at += 4;
      values.emplace_back(out.begin() + long(at), out.begin() + long(at + n1));
      at += n1;
      const uint32_t n2 = out[at++];
      values.emplace_back(out.begin() + long(at), out.begin() + long(at + n2));
      at += n2;
      const uint8_t pointer = out[at++];
      if (pointer == 0) {
        values.emplace_back("NULL");
        continue;
      }
      ASSERT_EQ(pointer, 16);
      at += 16 + 8;
      const uint32_t n3 = u32(at);
      at += 4;
      values.emplace_back(out.begin() + long(at), out.begin() + long(at + n3));
      at += n3;
    }
    EXPECT_EQ(at, out.size()) << "nothing after the two rows";
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[0], big);
    EXPECT_EQ(values[1], std::string(200, 'x'));
    EXPECT_EQ(values[2], "hello");
    EXPECT_EQ(values[3], "abc       ");
    EXPECT_EQ(values[4], "q");
    EXPECT_EQ(values[5], "NULL");
  });
}

// A text value read from a row with a long-value locator carries that locator as its text
// pointer (page, slot, table id and the check word (page << 16) | (table << 8) | slot, each a
// little-endian 32-bit word), whether it is sent short, long or empty; a value with no row,
// or with a row of a table that has no locators, carries 16 zero bytes. The timestamp after
// the pointer is 8 zero bytes in every case.
TEST(TdsRequests, TextValuesCarryTheirRowsLocatorAsTextPointer) {
  run_in_one_task(TaskMode::Thread, [] {
    struct Case {
      const char* what;
      std::optional<ValueRowPosition> position;
      uint32_t length;  // 0: an empty value
      bool long_form;
    };
    const ValueRowPosition row{300, 70000, 7, 2, true};
    const ValueRowPosition high{0x01020304, 0xFFFF0102, 255, 1, true};
    const ValueRowPosition no_locator{300, 70000, 7, 2, false};
    const Case cases[] = {
        {"short value, no row", std::nullopt, 5, false},
        {"short value of a row", row, 5, false},
        {"short value, high page and table", high, 5, false},
        {"short value of a row without locator", no_locator, 5, false},
        {"empty value of a row", row, 0, false},
        {"empty value, no row", std::nullopt, 0, false},
        {"long value of a row", row, 100, true},
        {"long value of a row without locator", no_locator, 100, true},
    };
    for (const Case& c : cases) {
      LoggedIn f;
      f.link->add_message(language_token("select t from x"), {});
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0) << c.what;
      f.channel.begin_rows(0, 0);
      // 100 bytes: a text column (a longer one is described as LONGCHAR, which has no pointer).
      ColumnDescription t = described_column(1, "t", 10, 100);
      f.channel.describe_column(t);
      f.channel.end_description();
      f.link->clear_output();
      const std::string data(c.length, 'v');
      const ValueRowPosition* extra = c.position ? &*c.position : nullptr;
      if (c.long_form) {
        ASSERT_EQ(f.channel.begin_long_value(10, c.length, c.length, extra, 0), 1) << c.what;
        ASSERT_EQ(f.channel.send_piece(data.data(), c.length, 0), 1) << c.what;
        ASSERT_EQ(f.channel.end_long_send(0), 1) << c.what;
      } else {
        ASSERT_EQ(f.channel.send_short_value(10, data.data(), c.length, c.length, extra), 1) << c.what;
      }
      Bytes expected = {TDS_TOKEN_ROW, 16};
      auto word = [&](uint32_t w) {
        for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(w >> (8 * i)));
      };
      if (c.position && c.position->locator) {
        const ValueRowPosition& p = *c.position;
        word(p.page);
        word(p.slot);
        word(p.table_id);
        word((p.page << 16) | (p.table_id << 8) | p.slot);
      } else {
        expected.insert(expected.end(), 16, 0);
      }
      expected.insert(expected.end(), 8, 0);  // the timestamp
      word(c.length);
      expected.insert(expected.end(), data.begin(), data.end());
      EXPECT_EQ(f.link->output(), expected) << c.what;
    }
  });
}

// An object column (engine type 25, TDS type 0x24): the format carries class id type 1 and
// the class name and no maximum length; each value carries type byte 1 and the class name,
// then its bytes as chunks with 4-byte lengths whose high bit says that more follows. The
// reader below is written from that layout; an INT column after the object column shows
// that every row stays whole.
TEST(TdsRequests, ObjectColumnsGoAsChunkedValuesWithTheirClass) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    f.link->add_message(language_token("select o, n from x"), {});
    ClientRequest request;
    ASSERT_EQ(f.channel.read_request(&request), 0);
    f.link->clear_output();
    const std::string class_name = "org.example.Shape";
    ColumnDescription o = described_column(1, "o", 25, 0);
    o.user_type = class_name.c_str();
    f.channel.begin_rows(0, 0);
    ASSERT_EQ(f.channel.describe_column(o), 1);
    ASSERT_EQ(f.channel.describe_column(described_column(2, "n", 2, 4)), 1);
    ASSERT_EQ(f.channel.end_description(), 1);
    struct Case {
      const char* what;
      int how;  // 0 whole value, 1 in three pieces, 2 NULL, 3 announced longer than sent
      uint32_t size;
      uint32_t expected_size;
    };
    const Case cases[] = {
        {"empty", 0, 0, 0},           {"one chunk short of full", 0, 245, 245},
        {"exactly one chunk", 0, 246, 246}, {"one byte over a chunk", 0, 247, 247},
        {"many chunks", 0, 10000, 10000},   {"many chunks in pieces", 1, 10000, 10000},
        {"NULL", 2, 0, 0},            {"pieces short of the length (zeros)", 3, 500, 500},
    };
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    int32_t row = 0;
    for (const Case& c : cases) {
      if (c.how == 0) {
        ASSERT_EQ(f.channel.send_short_value(25, data.data(), c.size, c.size, nullptr), 1) << c.what;
      } else if (c.how == 1) {
        ASSERT_EQ(f.channel.begin_long_value(25, c.size, c.size, nullptr, 0), 1);
        for (uint32_t at = 0; at < c.size; at += 3000) {
          ASSERT_EQ(f.channel.send_piece(data.data() + at, std::min(3000u, c.size - at), 0), 1);
        }
        ASSERT_EQ(f.channel.end_long_send(0), 1);
      } else if (c.how == 2) {
        ASSERT_EQ(f.channel.put_null(25, 0), 1);
      } else {
        ASSERT_EQ(f.channel.begin_long_value(25, c.size, c.size, nullptr, 0), 1);
        ASSERT_EQ(f.channel.send_piece(data.data(), 100, 0), 1);
        ASSERT_EQ(f.channel.end_long_send(0), 1);
      }
      ASSERT_EQ(f.channel.put_value(2, &row, 4, 4, 0), 1);
      ++row;
    }
    const Bytes out = f.link->output();
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= out.size(); };
    auto u16 = [&]() {
      const uint32_t v = uint32_t(out[at] | (out[at + 1] << 8));
      at += 2;
      return v;
    };
    auto u32 = [&]() {
      const uint32_t v = le32(out.data() + at);
      at += 4;
      return v;
    };
    auto text = [&](size_t n) {
      std::string s(out.begin() + long(at), out.begin() + long(at + n));
      at += n;
      return s;
    };
    // ROWFMT: length, count, then per column name, status, user type, type and its tail.
    ASSERT_TRUE(need(5));
    ASSERT_EQ(out[at++], TDS_TOKEN_ROWFMT);
    const size_t format_length = u16();
    const size_t format_end = at + format_length;
    EXPECT_EQ(u16(), 2u);
    EXPECT_EQ(text(out[at++]), "o");
    at += 1 + 4;  // status, user type
    EXPECT_EQ(out[at++], 0x24);
    EXPECT_EQ(out[at++], 1) << "class id type";
    EXPECT_EQ(text(u16()), class_name) << "no maximum length before the class";
    EXPECT_EQ(out[at++], 0) << "locale";
    EXPECT_EQ(text(out[at++]), "n");
    at += 1 + 4;
    EXPECT_EQ(out[at++], 0x38);
    EXPECT_EQ(out[at++], 0);
    ASSERT_EQ(at, format_end) << "the format's length covers its columns exactly";
    row = 0;
    for (const Case& c : cases) {
      TASK_TRACE(c.what);
      ASSERT_TRUE(need(4));
      ASSERT_EQ(out[at++], TDS_TOKEN_ROW);
      ASSERT_EQ(out[at++], 1) << "object type byte";
      ASSERT_EQ(text(u16()), class_name);
      std::string value;
      std::vector<uint32_t> chunks;
      for (;;) {
        ASSERT_TRUE(need(4));
        const uint32_t raw = u32();
        const uint32_t n = raw & 0x7FFFFFFFu;
        ASSERT_LE(n, TDS_LONG_PIECE) << "a chunk holds at most 246 bytes";
        ASSERT_TRUE(need(n));
        chunks.push_back(n);
        value += text(n);
        if ((raw & 0x80000000u) == 0) break;
      }
      ASSERT_EQ(value.size(), c.expected_size);
      const size_t full = c.expected_size / TDS_LONG_PIECE;
      if (c.how == 0) {
        EXPECT_EQ(chunks.size(), c.size == 0 ? 1 : full + (c.size % TDS_LONG_PIECE != 0 ? 1 : 0))
            << "whole chunks of 246 bytes, then the rest";
      }
      if (c.how == 3) {
        EXPECT_EQ(value, data.substr(0, 100) + std::string(400, '\0'));
      } else {
        EXPECT_EQ(value, data.substr(0, c.expected_size));
      }
      ASSERT_TRUE(need(4));
      EXPECT_EQ(int32_t(u32()), row) << "the next column follows the last chunk";
      ++row;
    }
    EXPECT_EQ(at, out.size());
  });
}

// A cancel closes every open cursor that fetches several rows at a time (request 34 with its
// handle, queued behind the cancelled request); one-row cursors stay open.
TEST(TdsRequests, CancelClosesMultiRowCursors) {
  run_in_one_task(TaskMode::Thread, [] {
    LoggedIn f;
    ClientRequest request;
    for (const auto& [name, rows, handle] : {std::tuple<std::string, uint32_t, uint32_t>{"many", 10, 21}, {"one", 1, 22}}) {
      Bytes declare;
      str1(&declare, name);
      declare.push_back(0x01);
      declare.push_back(0);
      le(&declare, 8, 2);
      for (char ch : std::string("select 1")) declare.push_back(uint8_t(ch));
      Bytes info = cursor_ref(0, name);
      info.push_back(1);
      le(&info, 0x20, 2);
      le(&info, rows, 4);
      f.link->add_message(token2(TDS_TOKEN_CURDECLARE, declare) + token2(TDS_TOKEN_CURINFO, info) +
                              token2(TDS_TOKEN_CUROPEN, cursor_ref(0, name) + Bytes{0}),
                          {});
      for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(f.channel.read_request(&request), 0);
        f.channel.statement_handle(handle + 100);
        f.channel.cursor_handle(handle);
        f.channel.completion(2, 0, -1);
      }
      f.channel.flush();
    }
    f.link->add_message(token2(TDS_TOKEN_CURFETCH, cursor_ref(0, "many") + Bytes{1}), {});
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 35);
    f.link->cancelled = true;
    f.channel.completion(2, 0, -1);
    EXPECT_EQ(f.channel.cancel_ack(), 1);
    f.link->cancelled = false;
    ASSERT_EQ(f.channel.queued(), 1);
    ASSERT_EQ(f.channel.read_request(&request), 0);
    EXPECT_EQ(request.type, 34);
    EXPECT_EQ(le32(request.data), 21u);
    f.channel.completion(2, 0, -1);
    EXPECT_EQ(f.channel.queued(), 0);
  });
}

// Parameter values of each framing: fixed types as their bytes, nullable types behind a
// length byte (0 = NULL), decimals with their precision and scale, 4-byte lengths, and values
// of 250 bytes or more handed over in the long form and read through the long-value
// operations. Engine types: 19 tinyint, 1 smallint, 2 int, 20 bigint, 5 double, 3 decimal,
// 9 varchar, 11 varbinary.
TEST(TdsRequests, ParameterValuesOfEveryFraming) {
  const std::string long_text(300, 'y');
  Bytes long_value;
  le(&long_value, 300, 4);
  long_value.insert(long_value.end(), long_text.begin(), long_text.end());
  const struct {
    const char* what;
    Bytes format;  // type byte and its length and precision/scale part
    Bytes value;   // the value as it follows in PARAMS
    int engine_type;
    uint32_t flags;
    uint32_t length;  // CLIENT_REQUEST_LONG_FORM for the long form
    std::string bytes;  // expected value bytes (host order) or text
  } cases[] = {
      {"INTN 1", {TDS_INTN, 1}, {1, 200}, 19, 0, 1, std::string(1, char(200))},
      {"INTN 2", {TDS_INTN, 2}, {2, 0x34, 0x12}, 1, 0, 2, std::string("\x34\x12", 2)},
      {"INTN 8", {TDS_INTN, 8}, {8, 1, 0, 0, 0, 0, 0, 0, 0x80}, 20, 0, 8, std::string("\x01\0\0\0\0\0\0\x80", 8)},
      {"INTN NULL", {TDS_INTN, 4}, {0}, 2, PARAM_FLAG_NULL, 0, ""},
      {"INT4 fixed", {TDS_INT4}, {7, 0, 0, 0}, 2, 0, 4, std::string("\x07\0\0\0", 4)},
      {"FLT8", {TDS_FLT8}, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 5, 0, 8, std::string("\0\0\0\0\0\0\xF0\x3F", 8)},
      {"VARCHAR empty (one space)", {TDS_VARCHAR, 10}, {1, ' '}, 9, PARAM_FLAG_EMPTY, 0, ""},
      {"VARBINARY", {TDS_VARBINARY, 4}, {2, 0xAB, 0xCD}, 11, 0, 2, "\xAB\xCD"},
      {"LONGCHAR long form", {TDS_LONGCHAR, 0, 4, 0, 0}, long_value, 9, 0, CLIENT_REQUEST_LONG_FORM, long_text},
  };
  for (const auto& c : cases) {
    TASK_TRACE(c.what);
    run_in_one_task(TaskMode::Thread, [&c] {
      LoggedIn f;
      Bytes fmt;
      le(&fmt, 1, 2);
      str1(&fmt, "@p");
      fmt.push_back(0);
      le(&fmt, 0, 4);
      fmt.insert(fmt.end(), c.format.begin(), c.format.end());
      fmt.push_back(0);
      Bytes params{TDS_TOKEN_PARAMS};
      params.insert(params.end(), c.value.begin(), c.value.end());
      f.link->add_message(dbrpc("p", 2) + token2(TDS_TOKEN_PARAMFMT, fmt) + params, {9});
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0);
      EXPECT_EQ(request_text(request), "call \"p\"(?)");
      ParamDesc desc;
      ASSERT_EQ(f.channel.read_param_desc(&desc), 1);
      EXPECT_EQ(desc.number, 1);
      ParamValue v;
      uint16_t number = 0;
      ASSERT_EQ(f.channel.read_param_value(&v, &number), 1);
      EXPECT_EQ(number, 1);
      EXPECT_EQ(v.type, c.engine_type);
      EXPECT_EQ(v.flags, c.flags);
      EXPECT_EQ(v.length, c.length);
      std::string got;
      if (v.length == CLIENT_REQUEST_LONG_FORM) {
        got = f.read_login_text();  // the long-value operations
      } else if (v.length > 0) {
        got.assign(static_cast<const char*>(v.data), v.length);
      }
      EXPECT_EQ(got, c.bytes);
      ASSERT_EQ(f.channel.read_param_value(&v, &number), 1);
      EXPECT_NE(v.flags & PARAM_FLAG_NONE_LEFT, 0u);
      f.channel.completion(2, 0, -1);
      EXPECT_TRUE(f.channel.input_exhausted());
      EXPECT_FALSE(err_pending());
    });
  }
}

// Option commands: a set becomes a `set temporary option` batch whose value the channel
// writes from the option's kind (never the client's bytes); a set to default uses the
// option's default; an inquiry is answered at once with an OPTIONCMD of command 4 (here,
// without a connection, the default value); unknown options and commands are refused.
TEST(TdsRequests, OptionCommandsBecomeOptionStatementsOrAnswers) {
  const struct {
    const char* what;
    Bytes body;          // command, option, argument length and argument
    const char* text;    // the batch; none: an answer or a refusal
    Bytes answer;        // OPTIONCMD body sent, when any
  } cases[] = {
      {"quoted identifiers on", {1, 35, 1, 1}, "set temporary option quoted_identifier = 'On'", {}},
      {"quoted identifiers off", {1, 35, 1, 0}, "set temporary option quoted_identifier = 'Off'", {}},
      {"date format DMY", {1, 7, 1, 2}, "set temporary option date_order = 'DMY'", {}},
      {"first day of the week", {1, 1, 1, 1}, "set temporary option first_day_of_week = '2'", {}},
      {"isolation 3", {1, 8, 1, 3}, "set temporary option isolation_level = '3'", {}},
      {"isolation 2 is 0", {1, 8, 1, 2}, "set temporary option isolation_level = '0'", {}},
      {"chained transactions", {1, 25, 1, 1}, "set temporary option chained_transactions = 'On'", {}},
      {"default", {2, 7, 0}, "set temporary option date_order = 'YMD'", {}},
      {"inquire a switch", {3, 35, 0}, nullptr, {4, 35, 1, 1}},
      {"inquire the first day", {3, 1, 0}, nullptr, {4, 1, 1, 6}},
      {"inquire the date order", {3, 7, 0}, nullptr, {4, 7, 1, 3}},
      {"unknown option", {1, 3, 1, 1}, nullptr, {}},
      {"option 38 and above", {1, 40, 1, 1}, nullptr, {}},
      {"information from the client", {4, 35, 0}, nullptr, {}},
      {"set without a value", {1, 35, 0}, nullptr, {}},
      {"date order out of range", {1, 7, 1, 9}, nullptr, {}},
  };
  for (const auto& c : cases) {
    TASK_TRACE(c.what);
    run_in_one_task(TaskMode::Thread, [&c] {
      LoggedIn f;
      f.link->add_message(token2(TDS_TOKEN_OPTIONCMD, c.body), {});
      ClientRequest request;
      ASSERT_EQ(f.channel.read_request(&request), 0);
      if (c.text != nullptr) {
        EXPECT_EQ(request.type, 31);
        EXPECT_EQ(request_text(request), c.text);
        EXPECT_FALSE(err_pending());
        return;
      }
      EXPECT_EQ(request.type, CLIENT_REQUEST_NONE);
      f.channel.completion(2, 0, -1);
      f.channel.flush();
      const std::vector<Token> tokens = f.tokens();
      if (!c.answer.empty()) {
        EXPECT_FALSE(err_pending());
        ASSERT_EQ(types(tokens), "A6 FD ");
        EXPECT_EQ(tokens[0].body, c.answer);
      } else {
        EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
        ASSERT_EQ(types(tokens), "E5 FD ");
        err_clear();
      }
    });
  }
}

}  // namespace tds_channel_test
