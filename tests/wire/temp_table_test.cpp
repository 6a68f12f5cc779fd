// Declared temporary tables over the native protocol, three sessions: each session's table
// is its own (another session neither finds it nor shares its rows, even under the same
// name and key), rows go in, change and go out through SQL, and a session opened after
// the first one ended does not find that session's table. One session's rollback or DROP
// leaves another's table of the same name as it was. Temporary rows are never logged: a
// server killed after commits that mixed their changes with an ordinary table's (and
// rolled back to savepoints across both) recovers exactly the ordinary table's committed
// rows, and a transaction open at a checkpoint with temporary changes in its undo chain is
// rolled back by recovery without its temporary rows (they went with the temporary file).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// The rows of a query, each row's values joined by '|' (NULL as "NULL").
std::vector<std::string> rows(rowan_client::NativeClient* client, const std::string& sql) {
  return rowan_client::query_rows(client, sql);
}

using Rows = std::vector<std::string>;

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
  size_t count_checkpoints() const {
    const std::string log = server_.log();
    size_t n = 0;
    for (size_t at = log.find("Finished checkpoint"); at != std::string::npos; at = log.find("Finished checkpoint", at + 1)) ++n;
    return n;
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

TEST_F(TempTableTest, OneSessionsRollbackAndDropLeaveAnothersTableOfTheNameAlone) {
  rowan_client::NativeClient a, b;
  ASSERT_TRUE(open(&a, "temp-a")) << server_.log();
  ASSERT_TRUE(open(&b, "temp-b")) << server_.log();
  for (rowan_client::NativeClient* c : {&a, &b}) {
    ok(c, "declare local temporary table tt (k int primary key, v varchar(10))");
    ok(c, "insert into tt values (1, 'one'), (2, 'two')");
    ok(c, "commit");
  }
  ok(&a, "insert into tt values (3, 'a3')");
  ok(&a, "update tt set v = 'a' where k = 1");
  ok(&b, "insert into tt values (3, 'b3')");
  ok(&b, "delete from tt where k = 2");
  ok(&a, "rollback");
  EXPECT_EQ(rows(&a, "select k, v from tt order by k"), (Rows{"1|one", "2|two"}));
  EXPECT_EQ(rows(&b, "select k, v from tt order by k"), (Rows{"1|one", "3|b3"}));
  ok(&b, "commit");
  ok(&a, "insert into tt values (4, 'a4')");
  ok(&b, "drop table tt");
  refused(&b, "select k from tt", "42S02");
  ok(&b, "declare local temporary table tt (k int primary key, v varchar(10))");
  ok(&b, "insert into tt values (9, 'b9')");
  EXPECT_EQ(rows(&b, "select k, v from tt"), (Rows{"9|b9"}));
  EXPECT_EQ(rows(&a, "select k, v from tt order by k"), (Rows{"1|one", "2|two", "4|a4"}));
  ok(&a, "commit");
  // A statement prepared over the table before the drop finds no table after it; the
  // session goes on.
  const rowan_client::Answer prepared = b.prepare("select k, v from tt order by k");
  ASSERT_TRUE(prepared.statement_handle) << rowan_client::summary(prepared);
  ok(&b, "drop table tt");
  const Outcome after = rowan_client::outcome_of(b.execute_prepared(*prepared.statement_handle));
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.sqlstate, "42S02") << after.text;
  // The dropped name is declared again, with other columns; the other session's table still
  // has its own.
  ok(&b, "declare local temporary table tt (name varchar(10), n int)");
  ok(&b, "insert into tt values ('x', 1)");
  EXPECT_EQ(rows(&b, "select name, n from tt"), (Rows{"x|1"}));
  EXPECT_EQ(rows(&a, "select k from tt order by k"), (Rows{"1", "2", "4"}));
  // A session that ends with temporary and ordinary changes open takes back the ordinary
  // ones; the server goes on.
  ok(&a, "create table t (k int primary key)");
  ok(&a, "insert into t values (1)");
  ok(&a, "commit");
  ok(&a, "insert into tt values (5, 'a5')");
  ok(&a, "insert into t values (2)");
  ok(&a, "delete from tt where k = 1");
  a.disconnect();
  a.close();
  EXPECT_EQ(rows(&b, "select k from t order by k"), (Rows{"1"}));
  EXPECT_EQ(rows(&b, "select name from tt"), (Rows{"x"}));
}

TEST_F(TempTableTest, RecoveryReplaysOnlyTheOrdinaryTablesChanges) {
  {
    rowan_client::NativeClient a;
    ASSERT_TRUE(open(&a, "temp-a")) << server_.log();
    ok(&a, "create table t (k int primary key, v int)");
    ok(&a, "declare local temporary table tt (k int primary key, v varchar(200))");
    ok(&a, "commit");
    // Temporary and ordinary changes interleaved, savepoints rolled back across both: the
    // undo records of the temporary rows have no log records, and the log's rollbacks to
    // savepoints must count only what replay redoes.
    ok(&a, "insert into t values (1, 1)");
    ok(&a, "savepoint s1");
    ok(&a, "insert into tt values (1, 'x'), (2, 'y')");
    ok(&a, "insert into t values (2, 2)");
    ok(&a, "update tt set v = 'z'");
    ok(&a, "rollback to savepoint s1");
    ok(&a, "insert into tt values (3, 'w')");
    ok(&a, "savepoint s2");
    ok(&a, "insert into t values (3, 3)");
    ok(&a, "insert into tt values (4, 'v')");
    ok(&a, "delete from tt where k = 3");
    ok(&a, "rollback to savepoint s2");
    ok(&a, "insert into tt values (5, 'u')");
    ok(&a, "update t set v = 10 where k = 1");
    ok(&a, "savepoint s3");
    ok(&a, "update tt set v = 'changed'");
    ok(&a, "rollback to savepoint s3");
    ok(&a, "insert into t values (4, 4)");
    ok(&a, "commit");
    EXPECT_EQ(rows(&a, "select k, v from tt order by k"), (Rows{"3|w", "5|u"}));
    EXPECT_EQ(rows(&a, "select k, v from t order by k"), (Rows{"1|10", "4|4"}));
  }
  ASSERT_TRUE(server_.kill_and_restart()) << server_.log();
  rowan_client::NativeClient c;
  ASSERT_TRUE(open(&c, "temp-c")) << server_.log();
  EXPECT_EQ(rows(&c, "select k, v from t order by k"), (Rows{"1|10", "4|4"}));
  refused(&c, "select k from tt", "42S02");
}

TEST_F(TempTableTest, ATransactionOpenAtACheckpointIsRolledBackWithoutItsTemporaryRows) {
  rowan_client::NativeClient a, b;
  ASSERT_TRUE(open(&a, "temp-a")) << server_.log();
  ASSERT_TRUE(open(&b, "temp-b")) << server_.log();
  ok(&a, "create table t (k int primary key)");
  ok(&a, "insert into t values (1)");
  ok(&a, "commit");
  ok(&a, "declare local temporary table tt (k int primary key, v varchar(200))");
  ok(&a, "insert into tt values (1, 'x'), (2, 'y')");
  ok(&a, "insert into t values (2)");
  ok(&a, "update tt set v = 'z' where k = 1");
  ok(&a, "delete from tt where k = 2");
  // Another session's definition commits with a checkpoint, which records the open
  // transaction's undo chain (temporary records among them).
  const size_t checkpoints_before = count_checkpoints();
  ok(&b, "create table u (k int)");
  ok(&b, "commit");
  ASSERT_GT(count_checkpoints(), checkpoints_before) << server_.log();
  // The session stays connected: the kill finds its transaction open.
  ASSERT_TRUE(server_.kill_and_restart()) << server_.log();
  // Recovery rolled the open transaction back (with the other session's, which holds nothing).
  EXPECT_NE(server_.log().find("rolled back 2 transactions"), std::string::npos) << server_.log();
  rowan_client::NativeClient c;
  ASSERT_TRUE(open(&c, "temp-c")) << server_.log();
  EXPECT_EQ(rows(&c, "select k from t order by k"), (Rows{"1"}));
  ok(&c, "insert into t values (2)");
  ok(&c, "commit");
}

}  // namespace temp_table_test
