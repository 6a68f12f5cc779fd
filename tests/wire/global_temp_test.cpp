// Global temporary tables over the native protocol: the definition is the database's (every
// session finds it, and it outlives a restart), the rows are each session's own. Two
// sessions insert the same keys without meeting each other's rows, change and delete only
// their own, and one session's rollback leaves the other's rows alone. A session that ends
// takes its rows with it; ON COMMIT DELETE ROWS empties the session's rows at each commit
// while PRESERVE ROWS keeps them. After a restart (a clean stop and a kill) the table is
// there, empty, and usable.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace global_temp_test {

using rowan_client::Outcome;
using Rows = std::vector<std::string>;

Outcome run(rowan_client::NativeClient* client, const std::string& sql) {
  return rowan_client::outcome_of(client->execute(sql));
}

// The rows of a query, each row's values joined by '|' (NULL as "NULL").
std::vector<std::string> rows(rowan_client::NativeClient* client, const std::string& sql) {
  return rowan_client::query_rows(client, sql);
}

class GlobalTempTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start(ROWAN_SERVER_PATH, "gtemps")) << server_.log(); }
  bool open(rowan_client::NativeClient* c, const char* name) {
    return c->open_session(server_.port(), "UID=admin;PWD=rowan;DBN=gtemps", name);
  }
  // Succeeds with no warning either (a change that found no row is the fault looked for).
  static void ok(rowan_client::NativeClient* c, const std::string& sql) {
    const Outcome o = run(c, sql);
    EXPECT_TRUE(o.ok) << sql << ": " << o.sqlstate << " " << o.text;
    EXPECT_TRUE(o.sqlstate.empty() || o.sqlstate == "00000") << sql << ": " << o.sqlstate << " " << o.text;
  }
  static void refused(rowan_client::NativeClient* c, const std::string& sql, const char* sqlstate) {
    const Outcome o = run(c, sql);
    EXPECT_FALSE(o.ok) << sql << " was not refused";
    EXPECT_EQ(o.sqlstate, sqlstate) << sql << ": " << o.text;
  }

  rowan_test::ScratchServer server_;
};

TEST_F(GlobalTempTest, EachSessionHasItsOwnRowsOfTheSharedDefinition) {
  rowan_client::NativeClient a, b, c;
  ASSERT_TRUE(open(&a, "gtemp-a")) << server_.log();
  ASSERT_TRUE(open(&b, "gtemp-b")) << server_.log();
  ok(&a, "create global temporary table gt (k int primary key, v varchar(10)) on commit preserve rows");
  ok(&a, "commit");
  ok(&a, "insert into gt values (1, 'a1'), (2, 'a2'), (3, 'a3')");
  ok(&b, "insert into gt values (1, 'b1'), (2, 'b2')");
  // Keys are unique within a session's rows only.
  refused(&a, "insert into gt values (1, 'again')", "23505");
  ok(&a, "update gt set v = 'A2' where k = 2");
  ok(&b, "delete from gt where k = 1");
  ok(&a, "commit");
  ok(&b, "commit");
  EXPECT_EQ(rows(&a, "select k, v from gt order by k"), (Rows{"1|a1", "2|A2", "3|a3"}));
  EXPECT_EQ(rows(&b, "select k, v from gt order by k"), (Rows{"2|b2"}));
  EXPECT_EQ(rows(&b, "select count(*) from gt where k = 3"), (Rows{"0"}));
  // A rollback takes back only the session's own changes.
  ok(&a, "insert into gt values (4, 'a4')");
  ok(&a, "update gt set k = 10 where k = 1");
  ok(&a, "delete from gt where k = 3");
  ok(&b, "insert into gt values (4, 'b4')");
  ok(&a, "rollback");
  ok(&b, "commit");
  EXPECT_EQ(rows(&a, "select k, v from gt order by k"), (Rows{"1|a1", "2|A2", "3|a3"}));
  EXPECT_EQ(rows(&b, "select k, v from gt order by k"), (Rows{"2|b2", "4|b4"}));
  // A session that ends takes its rows with it; a new session starts empty.
  a.close();
  ASSERT_TRUE(open(&c, "gtemp-c")) << server_.log();
  EXPECT_EQ(rows(&c, "select count(*) from gt"), (Rows{"0"}));
  ok(&c, "insert into gt values (1, 'c1')");
  ok(&c, "commit");
  EXPECT_EQ(rows(&c, "select k, v from gt"), (Rows{"1|c1"}));
  EXPECT_EQ(rows(&b, "select k, v from gt order by k"), (Rows{"2|b2", "4|b4"}));
}

TEST_F(GlobalTempTest, OnCommitDeleteRowsEmptiesOnlyTheCommittingSessionsRows) {
  rowan_client::NativeClient a, b;
  ASSERT_TRUE(open(&a, "gtemp-a")) << server_.log();
  ASSERT_TRUE(open(&b, "gtemp-b")) << server_.log();
  ok(&a, "create global temporary table gd (k int, v int) on commit delete rows");
  ok(&a, "commit");
  ok(&a, "insert into gd values (1, 1), (2, 2)");
  ok(&b, "insert into gd values (3, 3)");
  EXPECT_EQ(rows(&a, "select k from gd order by k"), (Rows{"1", "2"}));
  ok(&a, "commit");
  EXPECT_EQ(rows(&a, "select count(*) from gd"), (Rows{"0"}));
  EXPECT_EQ(rows(&b, "select k from gd"), (Rows{"3"}));
  ok(&b, "update gd set v = 30");
  EXPECT_EQ(rows(&b, "select k, v from gd"), (Rows{"3|30"}));
  ok(&b, "commit");
  EXPECT_EQ(rows(&b, "select count(*) from gd"), (Rows{"0"}));
}

TEST_F(GlobalTempTest, TheDefinitionOutlivesARestartAndTheRowsDoNot) {
  {
    rowan_client::NativeClient a;
    ASSERT_TRUE(open(&a, "gtemp-a")) << server_.log();
    ok(&a, "create global temporary table gt (k int primary key, v varchar(10)) on commit preserve rows");
    ok(&a, "create table t (k int primary key)");
    ok(&a, "commit");
    ok(&a, "insert into gt values (1, 'one'), (2, 'two')");
    ok(&a, "insert into t values (1)");
    ok(&a, "commit");
    EXPECT_EQ(rows(&a, "select k, v from gt order by k"), (Rows{"1|one", "2|two"}));
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(round == 0 ? server_.restart() : server_.kill_and_restart()) << server_.log();
    rowan_client::NativeClient b;
    ASSERT_TRUE(open(&b, "gtemp-b")) << server_.log();
    EXPECT_EQ(rows(&b, "select count(*) from gt"), (Rows{"0"})) << "round " << round;
    EXPECT_EQ(rows(&b, "select k from t"), (Rows{"1"}));
    ok(&b, "insert into gt values (2, 'b2'), (3, 'b3')");
    ok(&b, "delete from gt where k = 2");
    ok(&b, "commit");
    EXPECT_EQ(rows(&b, "select k, v from gt"), (Rows{"3|b3"}));
  }
}

// A global temporary table is not dropped while another session keeps rows of it: the
// drop is refused (346, "object in use") and leaves that session's rows and the shared
// definition alone, whoever asks (the creator, which keeps rows of its own; a session that
// never used the table). Once the holder has ended, the drop goes through (the dropping
// session's own rows hold nothing back, nor does a session that never used the table) and
// the table is gone for everyone.
TEST_F(GlobalTempTest, ADropWaitsUntilNoOtherSessionKeepsRows) {
  rowan_client::NativeClient a, b, c;
  ASSERT_TRUE(open(&a, "gtemp-a")) << server_.log();
  ASSERT_TRUE(open(&b, "gtemp-b")) << server_.log();
  ASSERT_TRUE(open(&c, "gtemp-c")) << server_.log();
  ok(&b, "create global temporary table gt (k int primary key, v varchar(10)) on commit preserve rows");
  ok(&b, "commit");
  ok(&a, "insert into gt values (1, 'a1'), (2, 'a2')");
  ok(&a, "commit");
  ok(&b, "insert into gt values (7, 'b7')");
  ok(&b, "commit");
  struct Attempt {
    const char* what;
    rowan_client::NativeClient* asker;
  };
  const Attempt refusals[] = {{"the creator, holding rows itself", &b}, {"a session that never used it", &c}};
  for (const Attempt& r : refusals) {
    const Outcome o = run(r.asker, "drop table gt");
    EXPECT_FALSE(o.ok) << r.what;
    EXPECT_EQ(o.sql_code, -654) << r.what << ": " << o.sqlstate << " " << o.text;
    EXPECT_EQ(o.sqlstate, "55006") << r.what;
    EXPECT_NE(o.text.find("gt"), std::string::npos) << r.what << ": " << o.text;
  }
  EXPECT_EQ(rows(&a, "select k, v from gt order by k"), (Rows{"1|a1", "2|a2"})) << "the holder's rows are kept";
  EXPECT_EQ(rows(&b, "select k, v from gt"), (Rows{"7|b7"}));
  ok(&a, "insert into gt values (3, 'a3')");
  ok(&a, "commit");
  // The holder ends; its rows go with it, and nothing holds the table any more.
  const rowan_client::Answer bye = a.disconnect();
  ASSERT_EQ(bye.failure, rowan_client::Answer::Failure::none) << rowan_client::failure_text(bye.failure);
  ok(&b, "drop table gt");
  for (rowan_client::NativeClient* s : {&b, &c}) {
    const Outcome gone = run(s, "select count(*) from gt");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.sqlstate, "42S02") << gone.text;
  }
  // The name is free again, with no rows of the old table in it.
  ok(&b, "create global temporary table gt (k int primary key, v varchar(10)) on commit preserve rows");
  ok(&b, "commit");
  EXPECT_EQ(rows(&b, "select count(*) from gt"), (Rows{"0"}));
  ok(&b, "insert into gt values (7, 'again')");
  ok(&b, "commit");
  EXPECT_EQ(rows(&b, "select k, v from gt"), (Rows{"7|again"}));
}

}  // namespace global_temp_test
