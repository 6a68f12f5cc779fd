// The request log as a client's requests reach it over loopback TCP: every request read is
// written with its name (statement texts in quotes, also those sent in the long form), the
// answer follows with the connection id a login made or the error answered, and no secret
// (the login's password, passwords and keys in statement texts or in connection strings
// inside them) is ever written in the clear.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_server_support.h"
#include "client/native_client.h"
#include "common/task_trace.h"
#include "common/wait_test_support.h"
#include "runtime/task_harness.h"
#include "server/engine_services.h"
#include "server/request_log.h"
#include "values/type_descriptor.h"

namespace request_log_wire_test {

using namespace rowan_client;
using client_test::ServerHarness;
using client_test::with_server_tasks;

class RequestLogOverTheWire : public testing::TestWithParam<TaskMode> {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    char pattern[] = "/tmp/rowan_rlog_wire_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/requests.log";
  }
  void TearDown() override {
    rlog_stop();
    g_request_log_level.store(RLOG_LEVEL_OFF);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::vector<std::string> lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string dir_;
  std::string path_;
};
INSTANTIATE_TEST_SUITE_P(Modes, RequestLogOverTheWire, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

TEST_P(RequestLogOverTheWire, RequestsAreWrittenAndSecretsNever) {
  // Every secret below holds "Sekr1t"; the logged-in user's password is "Tr1cky;pw".
  struct Case {
    const char* what;
    std::string text;
    const char* logged;  // a part of the request's entry
  };
  const std::vector<Case> cases = {
      {"a user's password", "CREATE USER bob IDENTIFIED BY Sekr1tA", "\"CREATE USER bob IDENTIFIED BY ***\""},
      {"a list of passwords", "GRANT CONNECT TO carl, dora IDENTIFIED BY 'Sekr1tB', Sekr1tC",
       "IDENTIFIED BY ***, ***\""},
      {"a connection string in a literal", "SELECT 'UID=x;PWD=Sekr1tD' AS s", "'UID=x;PWD=***'"},
      {"a text with line breaks", "SELECT 1\nFROM\r\nno_table", "\"SELECT 1 FROM  no_table\""},
      // The syntax error's text could quote the secret: it is withheld.
      {"a text that does not parse, with a secret", "selec x IDENTIFIED BY Sekr1tE", "\"selec x IDENTIFIED BY ***\""},
      // Over 250 bytes the client sends the long form: the text is written once assembled.
      {"a long-form text", "ALTER USER bob IDENTIFIED BY 'Sekr1tF'" + std::string(300, ' '),
       " text \"ALTER USER bob IDENTIFIED BY ***  "},
  };
  with_server_tasks(GetParam(), 2, [&] {
    ASSERT_TRUE(rlog_start(RLOG_LEVEL_FULL, path_.c_str(), 0));
    srv_install_engine_services();
    {
      ServerHarness h;
      {
        // A failed login: its password is not written either.
        NativeClient refused;
        ASSERT_TRUE(refused.connect("127.0.0.1", h.port));
        ConnectReply reply;
        ASSERT_TRUE(refused.negotiate(ConnectRequest{}, &reply));
        const Answer a = refused.login("UID=alice;PWD=Sekr1tG");
        EXPECT_TRUE(a.error);
        refused.close();
      }
      NativeClient client;
      ASSERT_TRUE(client.open_session(h.port, "UID=alice;PWD='Tr1cky;pw'"));
      for (const Case& c : cases) client.execute(c.text);
      const Answer bad = client.execute("selec 1 frm");
      ASSERT_TRUE(bad.error);
      client.disconnect();
      ASSERT_TRUE(wait_for("the disconnect", [&] { return h.live_connections() == 0 && h.client_connections() == 0; }));
      client.close();
    }
    srv_remove_engine_services();
    rlog_close();
  });
  const std::vector<std::string> log = lines();
  ASSERT_FALSE(log.empty());
  std::string all;
  for (const std::string& line : log) {
    EXPECT_LE(line.size(), RLOG_ENTRY_MAX) << line;
    EXPECT_EQ(line.find("Sekr1t"), std::string::npos) << line;
    EXPECT_EQ(line.find("Tr1cky"), std::string::npos) << line;
    all += line + "\n";
  }
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (const std::string& line : log) n += line.find(part) != std::string::npos;
    return n;
  };
  for (const Case& c : cases) EXPECT_EQ(count(c.logged), 1u) << c.what << "\n" << all;
  // Two logins, the second answered with its connection id; the statements and the
  // disconnect; the syntax error with its code and text; the secret's error without text.
  EXPECT_EQ(count(" login"), 4u) << all;
  EXPECT_EQ(count(" login done, connection "), 1u) << all;
  EXPECT_EQ(count(" execute immediate \""), cases.size()) << all;  // the long form's is a text entry, + "selec 1 frm"
  EXPECT_EQ(count(" execute immediate (text follows)"), 1u) << all;
  EXPECT_EQ(count(" disconnect"), 2u) << all;  // the request and its answer
  EXPECT_EQ(count("\"selec 1 frm\""), 1u) << all;
  EXPECT_EQ(count(" error -584 Syntax error near 'selec'"), 1u) << all;
  EXPECT_EQ(count(" error -558"), 1u) << all;
}

// At full level every value of a request's parameters gets its entry (number, type, value or
// NULL); at brief level none. They were not written at all.
TEST_P(RequestLogOverTheWire, ParameterValuesAreWrittenAtFullLevel) {
  for (const int32_t level : {RLOG_LEVEL_FULL, RLOG_LEVEL_BRIEF}) {
    with_server_tasks(GetParam(), 2, [&] {
      ASSERT_TRUE(rlog_start(level, path_.c_str(), 0));
      srv_install_engine_services();
      {
        ServerHarness h;
        NativeClient client;
        ASSERT_TRUE(client.open_session(h.port, "UID=dba;PWD=sql"));
        const Answer p = client.prepare("SELECT ? AS a, ? AS b, ? AS c");
        ASSERT_TRUE(p.statement_handle) << p.items.size();
        rowan_client::Bytes items;
        rowan_client::put_item(&items, 112, rowan_client::Bytes{42, 0, 0, 0});
        rowan_client::put_empty(&items, 103);
        rowan_client::put_item(&items, 125, std::string("two\nlines"));
        const Answer a = client.execute_prepared(*p.statement_handle, 0, items);
        EXPECT_TRUE(a.well_formed && a.completed);
        client.disconnect();
        ASSERT_TRUE(wait_for("the disconnect", [&] { return h.live_connections() == 0 && h.client_connections() == 0; }));
        client.close();
      }
      srv_remove_engine_services();
      rlog_close();
    });
    const std::vector<std::string> log = lines();
    std::vector<std::string> entries;
    for (const std::string& line : log) {
      if (line.find(" parameter ") != std::string::npos) entries.push_back(line);
    }
    if (level == RLOG_LEVEL_BRIEF) {
      EXPECT_TRUE(entries.empty()) << entries.front();
      continue;
    }
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(entries[0].find(" parameter 1 "), std::string::npos) << entries[0];
    EXPECT_NE(entries[0].find(" '42'"), std::string::npos) << entries[0];
    EXPECT_NE(entries[1].find(" parameter 2 "), std::string::npos) << entries[1];
    EXPECT_NE(entries[1].find(" NULL"), std::string::npos) << entries[1];
    EXPECT_NE(entries[2].find(" parameter 3 "), std::string::npos) << entries[2];
    EXPECT_NE(entries[2].find(" 'two lines'"), std::string::npos) << entries[2];
    unlink(path_.c_str());
  }
}

}  // namespace request_log_wire_test
