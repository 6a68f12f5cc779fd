// rowan-sql as a new user runs it: against a rowan-server holding a real database file, on
// 127.0.0.1, the tool creates a table, inserts, updates and selects rows (one line per row),
// and every refused login shows its error number, SQLSTATE and text: a wrong password, an
// unknown user, an unknown database (462), a wrong server name (439) and the connection
// limit (443). Logins disabled (446) is shown against the client tests' in-process server
// (tests/client/native_client_test.cpp), the only place that can switch logins off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"
#include "common/tool_run.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif
#ifndef ROWAN_SQL_PATH
#error "the build gives the path of rowan-sql"
#endif

namespace rowan_sql_tool_test {

using rowan_test::ToolRun;

// rowan-sql on 127.0.0.1:`port` with `arguments` and the password in the environment, as the
// README shows.
ToolRun tool(uint16_t port, const std::string& password, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-h", "127.0.0.1", "-p", std::to_string(port)});
  return rowan_test::run_tool(ROWAN_SQL_PATH, arguments, password);
}

TEST(RowanSqlTool, ANewUserWorksWithTablesAndSeesWhyALoginFails) {
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "tool", "64m", {"-gm", "2"})) << server.log();
  const uint16_t port = server.port();
  const std::string db = "tool";

  ToolRun r = tool(port, "rowan", {"-u", "admin", "-d", db, "create table pets (k int primary key, name varchar(20))"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = tool(port, "rowan", {"-u", "admin", "-d", db, "insert into pets values (1, 'cat'), (2, 'dog'), (3, 'eel')"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(3 rows affected)"), std::string::npos) << r.out;
  r = tool(port, "rowan", {"-u", "admin", "-d", db, "update pets set name = 'owl' where k = 2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(1 row affected)"), std::string::npos) << r.out;
  r = tool(port, "rowan", {"-u", "admin", "-d", db, "select k, name from pets order by k"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("k\tname\n1\tcat\n2\towl\n3\teel\n(3 rows)\n"), std::string::npos) << r.out;
  // A statement that fails shows its number, SQLSTATE and text, and the run answers 1.
  r = tool(port, "rowan", {"-u", "admin", "-d", db, "select * from no_such_table"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("error -971 42S02 "), std::string::npos) << r.out;

  // Refused logins: "rowan-sql: login refused: <SQL code> <SQLSTATE> <text>", status 2.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* password;
    const char* shown;  // code and SQLSTATE
  };
  const std::vector<Case> cases = {
      {"wrong password", {"-u", "admin", "-d", db}, "wrong", "-558 28000 "},
      {"unknown user", {"-u", "nobody", "-d", db}, "rowan", "-559 28WC9 "},
      {"unknown database (462)", {"-u", "admin", "-d", "no_such_db"}, "rowan", "-538 HYWCU "},
      {"wrong server name (439)", {"-u", "admin", "-d", db, "-s", "elsewhere"}, "rowan", "-561 HYWC7 "},
  };
  auto refused = [&](const Case& c) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("select 1");
    const ToolRun run = tool(port, c.password, arguments);
    EXPECT_EQ(run.status, 2) << c.what << ": " << run.out;
    const std::string prefix = std::string("rowan-sql: login refused: ") + c.shown;
    const size_t at = run.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << c.what << ": " << run.out;
    const size_t end = run.out.find('\n', at);
    const std::string text = run.out.substr(at + prefix.size(), end - at - prefix.size());
    EXPECT_GT(text.size(), 5u) << c.what << ": the error's text: " << run.out;
    EXPECT_EQ(run.out.find("wrong\n"), std::string::npos) << "the password is never shown";
  };
  for (const Case& c : cases) refused(c);

  // The connection limit (2): two sessions held, the tool's login is the third (443).
  rowan_client::NativeClient first, second;
  ASSERT_TRUE(first.open_session(port, "UID=admin;PWD=rowan;DBN=" + db, "tool-test"));
  ASSERT_TRUE(second.open_session(port, "UID=admin;PWD=rowan;DBN=" + db, "tool-test"));
  refused({"connection limit (443)", {"-u", "admin", "-d", db}, "rowan", "-557 HYWCB "});
  // The worked query of doc/native-protocol.md: a statement naming a missing table answers
  // its error record with the three codes, the text, its argument and the ends.
  const rowan_client::Answer missing = first.execute("SELECT 1 FROM nope");
  std::string shape;
  for (const rowan_client::Item& i : missing.items) shape += std::to_string(i.code) + " ";
  EXPECT_EQ(shape, "0 44 65 135 134 0 0 0 ") << rowan_client::summary(missing);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->sql_code, -971);
  EXPECT_EQ(missing.error->sqlstate + missing.error->legacy_state + missing.error->class_state, "42S02S000242000");
  EXPECT_EQ(missing.error->arguments, std::vector<std::string>{"nope"});
  second.disconnect();
  second.close();
  // With one session gone the tool logs in again (the refused login was counted out).
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    r = tool(port, "rowan", {"-u", "admin", "-d", db, "select count(*) from pets"});
    served = r.status == 0;
    if (!served) usleep(10000);
  }
  EXPECT_TRUE(served) << r.out;
  EXPECT_NE(r.out.find("\n3\n(1 row)"), std::string::npos) << r.out;
  first.disconnect();
  first.close();
  EXPECT_EQ(server.log().find("wrong"), std::string::npos) << "the password never reaches the server's output";
}

}  // namespace rowan_sql_tool_test
