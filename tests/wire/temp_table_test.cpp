// Declared temporary tables over the native protocol, three sessions: each session's table
// is its own (another session neither finds it nor shares its rows, even under the same
// name and key), rows go in, change and go out through SQL, and a session opened after
// the first one ended does not find that session's table.
#include <gtest/gtest.h>

#include <string>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace temp_table_test {

using rowan_client::Outcome;

Outcome run(rowan_client::NativeClient* client, const std::string& sql) {
  return rowan_client::outcome_of(client->execute(sql));
}

class TempTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start(ROWAN_SERVER_PATH, "temps")) << server_.log(); }
  bool open(rowan_client::NativeClient* c, const char* name) {
    return c->open_session(server_.port(), "UID=admin;PWD=rowan;DBN=temps", name);
  }
  static void ok(rowan_client::NativeClient* c, const std::string& sql) {
    const Outcome o = run(c, sql);
    EXPECT_TRUE(o.ok) << sql << ": " << o.sqlstate << " " << o.text;
  }
  static void refused(rowan_client::NativeClient* c, const std::string& sql, const char* sqlstate) {
    const Outcome o = run(c, sql);
    EXPECT_FALSE(o.ok) << sql << " was not refused";
    EXPECT_EQ(o.sqlstate, sqlstate) << sql << ": " << o.text;
  }

  rowan_test::ScratchServer server_;
};

TEST_F(TempTableTest, EachSessionsTableIsItsOwnAndEndsWithTheSession) {
  rowan_client::NativeClient a, b, c;
  ASSERT_TRUE(open(&a, "temp-a")) << server_.log();
  ASSERT_TRUE(open(&b, "temp-b")) << server_.log();
  ok(&a, "declare local temporary table tt (k int primary key, v varchar(10))");
  ok(&a, "insert into tt values (1, 'a'), (2, 'b')");
  ok(&a, "update tt set v = 'bb' where k = 2");
  ok(&a, "delete from tt where k = 1");
  // The other session does not find it...
  refused(&b, "select k from tt", "42S02");
  refused(&b, "insert into tt values (1, 'x')", "42S02");
  // ...and its own table of that name shares neither rows nor keys with the first one.
  ok(&b, "declare local temporary table tt (k int primary key, v varchar(10))");
  ok(&b, "insert into tt values (2, 'mine')");
  refused(&b, "insert into tt values (2, 'again')", "23505");
  refused(&a, "insert into tt values (2, 'again')", "23505");
  ok(&a, "insert into tt values (1, 'back')");
  // The first session ends; a later session does not find its table.
  a.close();
  ASSERT_TRUE(open(&c, "temp-c")) << server_.log();
  refused(&c, "select k from tt", "42S02");
  ok(&c, "declare local temporary table tt (k int, v int)");
  ok(&c, "insert into tt values (1, 1)");
  ok(&b, "insert into tt values (1, 'b-one')");
}

}  // namespace temp_table_test
