// CHECK constraints outlive the server: a table's check (kept in its catalog row's definition
// text) and its columns' checks (their column rows) are read back when the database starts
// again, and still refuse a false row on INSERT and UPDATE over the native protocol, while a
// row they find true or unknown goes in.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace check_restart_test {

using rowan_client::Outcome;

// A warning (class 01, "nothing changed") is no error.
Outcome run(rowan_client::NativeClient* client, const std::string& sql) {
  return rowan_client::outcome_of(client->execute(sql));
}

// The rows of a query, each row's values joined by '|' (NULL as "NULL").
std::vector<std::string> rows(rowan_client::NativeClient* client, const std::string& sql) {
  return rowan_client::query_rows(client, sql);
}

bool open(rowan_client::NativeClient* client, uint16_t port) {
  return client->open_session(port, "UID=admin;PWD=rowan;DBN=checks", "check-restart-test");
}

TEST(CheckRestart, ColumnAndTableChecksAreEnforcedAfterARestart) {
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "checks")) << server.log();
  {
    rowan_client::NativeClient client;
    ASSERT_TRUE(open(&client, server.port())) << server.log();
    for (const char* sql : {
             "create table stock (k int primary key, qty int check (qty >= 0), lo int, hi int,"
             " check (lo <= hi), check (k < 1000))",
             "insert into stock values (1, 5, 1, 2), (2, null, null, 9)",
             "commit",
         }) {
      const Outcome o = run(&client, sql);
      ASSERT_TRUE(o.ok) << sql << ": " << o.sqlstate << " " << o.text;
    }
  }
  ASSERT_TRUE(server.restart()) << server.log();
  rowan_client::NativeClient client;
  ASSERT_TRUE(open(&client, server.port())) << server.log();
  struct Case {
    const char* sql;
    bool refused;  // 23514 expected
  };
  const Case cases[] = {
      {"insert into stock values (3, -1, 1, 2)", true},     // the column's check
      {"insert into stock values (3, 1, 3, 2)", true},      // the table's first check
      {"insert into stock values (1000, 1, 1, 2)", true},   // the table's second check
      {"update stock set qty = qty - 6 where k = 1", true},
      {"update stock set lo = 10 where k = 2", true},       // reads hi, which it leaves as it is
      {"insert into stock values (3, 0, 2, 2)", false},
      {"insert into stock (k) values (4)", false},          // every check unknown
      {"update stock set qty = qty - 5 where k = 1", false},
      {"update stock set lo = 9 where k = 2", false},
  };
  for (const Case& c : cases) {
    const Outcome o = run(&client, c.sql);
    if (c.refused) {
      EXPECT_FALSE(o.ok) << c.sql;
      EXPECT_EQ(o.sqlstate, "23514") << c.sql << ": " << o.text;
    } else {
      EXPECT_TRUE(o.ok) << c.sql << ": " << o.sqlstate << " " << o.text;
    }
  }
  EXPECT_EQ(rows(&client, "select k, qty, lo, hi from stock order by k"),
            (std::vector<std::string>{"1|0|1|2", "2|NULL|9|9", "3|0|2|2", "4|NULL|NULL|NULL"}));
}

// A failing table check names its constraint: the name given with CONSTRAINT, in the
// order the checks were written when a row fails several; a check without a name gives an
// empty one; a column's check names its column. The same before and after a restart.
TEST(CheckRestart, AFailingCheckNamesItsConstraintAlsoAfterARestart) {
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "checks")) << server.log();
  struct Case {
    const char* sql;
    const char* named;  // the constraint the message names; null: allowed
  };
  static constexpr Case kCases[] = {
      {"insert into span values (1, 5, 2, 0)", "'lo_le_hi'"},
      {"insert into span values (1000, 1, 2, 0)", "''"},
      {"insert into span values (1, 1, 2, 99)", "'Fee Cap'"},
      {"insert into span values (2000, 5, 2, 99)", "'lo_le_hi'"},  // three false: the first
      {"insert into span values (1, 1, 2, -1)", "'fee'"},            // the column's check
      {"insert into span values (1, 1, 2, 3)", nullptr},
      {"update span set lo = 7 where k = 1", "'lo_le_hi'"},
      {"update span set fee = 50 where k = 1", "'Fee Cap'"},
      {"update span set k = 1001 where k = 1", "''"},
  };
  auto expect_cases = [&](uint16_t port, const char* when) {
    SCOPED_TRACE(when);
    rowan_client::NativeClient client;
    ASSERT_TRUE(open(&client, port)) << server.log();
    for (const Case& c : kCases) {
      const Outcome o = run(&client, c.sql);
      if (c.named == nullptr) {
        EXPECT_TRUE(o.ok) << c.sql << ": " << o.sqlstate << " " << o.text;
        continue;
      }
      EXPECT_FALSE(o.ok) << c.sql;
      EXPECT_EQ(o.sqlstate, "23514") << c.sql << ": " << o.text;
      EXPECT_NE(o.text.find(std::string("Constraint ") + c.named), std::string::npos) << c.sql << ": " << o.text;
      EXPECT_NE(o.text.find("'span'"), std::string::npos) << c.sql << ": " << o.text;
    }
    ASSERT_TRUE(run(&client, "rollback").ok);
  };
  {
    rowan_client::NativeClient client;
    ASSERT_TRUE(open(&client, server.port())) << server.log();
    const Outcome o = run(&client,
                          "create table span (k int primary key, lo int, hi int, fee int check (fee >= 0),"
                          " constraint lo_le_hi check (lo <= hi), check (k < 1000),"
                          " constraint \"Fee Cap\" check (fee < 10 or lo = hi))");
    ASSERT_TRUE(o.ok) << o.sqlstate << " " << o.text;
    ASSERT_TRUE(run(&client, "commit").ok);
    // A name that would end the stored text's comment early is refused, and no table made.
    const Outcome odd = run(&client, "create table odd (a int, constraint \"x*/y\" check (a > 0))");
    EXPECT_FALSE(odd.ok);
    EXPECT_NE(odd.text.find("x*/y"), std::string::npos) << odd.sqlstate << " " << odd.text;
    EXPECT_FALSE(run(&client, "select a from odd").ok);
    ASSERT_TRUE(run(&client, "rollback").ok);
  }
  expect_cases(server.port(), "as made");
  ASSERT_TRUE(server.restart()) << server.log();
  expect_cases(server.port(), "after a restart");
}

}  // namespace check_restart_test
