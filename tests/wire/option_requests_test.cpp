// The option requests (49: an option set without a value, for the connection or a user,
// temporary or not; 50: a user's option back to PUBLIC's value) against a real rowan-server,
// read back through the connection's option property and a second session; and the request
// log a server started with -zr/-zo writes, read back from its file: every request named,
// no password in the clear. Both requests answered "not available" before, and the log's
// options opened no file.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace option_requests_test {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::NativeClient;
using rowan_client::answered_ok;
using rowan_client::summary;

// Request 49 or 50 as the client sends it: the request's item (49: one byte, bit 0 the
// temporary flag), then the option name and the user name as string items.
Answer option_request(NativeClient* client, uint8_t type, const Bytes& body, const std::optional<std::string>& option,
                      const std::string& user) {
  Bytes items;
  rowan_client::put_item(&items, type, body);
  if (option) rowan_client::put_item(&items, 134, *option);
  if (option) rowan_client::put_item(&items, 134, user);
  return client->send_items(items);
}

std::string format_of(NativeClient* client) {
  const Answer a = client->execute("select connection_property(property_number('timestamp_format'))");
  rowan_client::ResultSet result;
  if (!rowan_client::decode_result(a.items, &result) || result.rows.empty() || result.rows[0].empty()) return "?";
  return rowan_client::value_text(result.rows[0][0]).value_or("NULL");
}

class OptionRequests : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(ROWAN_SERVER_PATH, "optreq"))
        << server_.log();
    ASSERT_TRUE(rowan_client::open_test_session(&client_, server_.port(), "optreq", "option-requests-test"))
        << server_.log();
  }
  void TearDown() override { EXPECT_EQ(server_.stop(), 0) << server_.log(); }
  rowan_test::ScratchServer server_;
  NativeClient client_;
};

TEST_F(OptionRequests, SetWithoutValueAndBackToPublic) {
  const std::string public_format = format_of(&client_);
  ASSERT_NE(public_format, "?");
  ASSERT_TRUE(answered_ok(client_.execute("grant connect to other identified by 'Other9pw'"))) << server_.log();
  struct Case {
    const char* what;
    const char* before;  // a statement run first, or none
    uint8_t type;
    Bytes body;
    std::optional<std::string> option;
    std::string user;
    int32_t sql_code;            // 0: success
    const char* format_after;    // the connection's timestamp format afterwards (null: PUBLIC's)
  };
  const std::vector<Case> cases = {
      {"the temporary flag on the connection's own option", nullptr, 49, {1}, std::string("timestamp_format"), "", 0,
       nullptr},
      {"the user's stored setting removed", "set option timestamp_format = 'YYYY/MM'", 49, {0},
       std::string("timestamp_format"), "", 0, nullptr},
      {"the user's own setting back to PUBLIC's", "set option timestamp_format = 'MM/YYYY'", 50, {},
       std::string("timestamp_format"), "admin", 0, nullptr},
      {"PUBLIC itself is left as it is", nullptr, 50, {}, std::string("timestamp_format"), "PUBLIC", 0, nullptr},
      {"a temporary setting for another user", nullptr, 49, {1}, std::string("timestamp_format"), "other", -643,
       nullptr},
      {"an unknown user (49)", nullptr, 49, {0}, std::string("timestamp_format"), "nobody", -593, nullptr},
      {"an unknown user (50)", nullptr, 50, {}, std::string("timestamp_format"), "nobody", -593, nullptr},
      {"no body", nullptr, 49, {}, std::string("timestamp_format"), "", -540, nullptr},
      {"no option name", nullptr, 49, {0}, std::nullopt, "", -540, nullptr},
      {"an empty option name", nullptr, 50, {}, std::string(""), "", -540, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before != nullptr) {
      ASSERT_TRUE(answered_ok(client_.execute(c.before)));
      ASSERT_NE(format_of(&client_), public_format);
    }
    const Answer a = option_request(&client_, c.type, c.body, c.option, c.user);
    ASSERT_TRUE(a.well_formed && a.completed) << summary(a);
    if (c.sql_code == 0) {
      EXPECT_FALSE(a.error) << summary(a);
    } else {
      ASSERT_TRUE(a.error) << summary(a);
      EXPECT_EQ(a.error->sql_code, c.sql_code) << summary(a);
    }
    EXPECT_EQ(format_of(&client_), c.format_after != nullptr ? c.format_after : public_format);
  }
  // A new session of the same user finds no stored setting left.
  NativeClient second;
  ASSERT_TRUE(rowan_client::open_test_session(&second, server_.port(), "optreq", "option-requests-test"));
  EXPECT_EQ(format_of(&second), public_format);
  second.disconnect();
}

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A server started with the request log on writes it to its file from the first login on.
TEST(RequestLogOfAServer, StartupOptionsOpenTheLogAndNoPasswordIsWritten) {
  rowan_test::ScratchServer server;
  char dir_pattern[] = "/tmp/rowan-rlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const std::string log = std::string(dir_pattern) + "/requests.log";
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "rlog", "64m", {"-zr", "all", "-zo", log})) << server.log();
  NativeClient client;
  ASSERT_TRUE(rowan_client::open_test_session(&client, server.port(), "rlog", "request-log-test")) << server.log();
  EXPECT_TRUE(answered_ok(client.execute("grant connect to carol identified by 'Carol7pw'")));
  EXPECT_TRUE(answered_ok(client.execute("grant connect to dave identified by 'Dave7pw'")));
  EXPECT_TRUE(answered_ok(client.execute("select 1")));
  NativeClient carol;
  ASSERT_TRUE(carol.connect("127.0.0.1", server.port()));
  rowan_client::ConnectReply reply;
  ASSERT_TRUE(carol.negotiate(rowan_client::ConnectRequest{}, &reply));
  EXPECT_TRUE(carol.login("UID=carol;PWD=Carol7pw;DBN=rlog").success);
  client.disconnect();
  carol.disconnect();
  EXPECT_EQ(server.stop(), 0) << server.log();
  const std::vector<std::string> lines = file_lines(log);
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_EQ(all.find("Carol7pw"), std::string::npos) << all;
  EXPECT_EQ(all.find("Dave7pw"), std::string::npos) << all;
  EXPECT_EQ(all.find("rowan"), std::string::npos) << all;  // the admin's password
  EXPECT_NE(all.find(" execute immediate \"grant connect to carol identified by ***\""), std::string::npos) << all;
  EXPECT_NE(all.find(" execute immediate \"grant connect to dave identified by ***\""), std::string::npos) << all;
  EXPECT_NE(all.find(" execute immediate \"select 1\""), std::string::npos) << all;
  EXPECT_NE(all.find(" login done, connection "), std::string::npos) << all;
  (void)std::system(("rm -rf '" + std::string(dir_pattern) + "'").c_str());
}

}  // namespace option_requests_test
