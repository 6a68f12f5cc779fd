// Named users in the runner: the administrator and a user made with GRANT CONNECT log in
// through the engine's login check, a wrong password is refused, SET OPTION runs for the
// logged-in user with the engine's permission rules, changes what the user's queries answer,
// and a user's own setting is there again at the next login, also after the file is reopened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "runtime/error_codes.h"
#include "sqlrun.h"

namespace sqlrun_user_test {

using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;

// The statement's error row, 0 when it ran.
uint32_t run(Runner* r, const std::string& sql, std::vector<Row>* rows = nullptr) {
  std::vector<Row> ignored;
  RunError e;
  return r->run_sql(sql, rows != nullptr ? rows : &ignored, &e) ? 0u : e.row;
}

std::string option(Runner* r, const char* user, const char* name) {
  std::string value;
  RunError e;
  EXPECT_TRUE(r->option_value(user, name, &value, &e)) << name << ": " << e.text();
  return value;
}

TEST(SqlRunnerUsers, LoginsAndPasswords) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    auto r = Runner::open(dir.file("users.db"), true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    ASSERT_TRUE(r->connect(Runner::kAdminName, Runner::kAdminPassword, &e)) << e.text();
    EXPECT_EQ(r->user_name(), "DBA");
    ASSERT_EQ(run(r.get(), "GRANT CONNECT TO alice IDENTIFIED BY 'wonder'"), 0u);
    struct Case {
      const char* user;
      const char* password;
      uint32_t expected;  // 0: logged in
    } cases[] = {
        {"alice", "wonder", 0},
        {"alice", "Wonder", ERR_LOGIN_REFUSED},
        {"alice", "", ERR_LOGIN_REFUSED},
        {"DBA", "wrong", ERR_LOGIN_REFUSED},
        {"nobody", "x", ERR_LOGIN_INVALID},
        {"", "x", ERR_QUALIFIER_NOT_FOUND},
        {"DBA", "sql", 0},
    };
    for (const Case& c : cases) {
      RunError le;
      const std::string before = r->user_name();
      const bool ok = r->connect(c.user, c.password, &le);
      EXPECT_EQ(ok ? 0u : le.row, c.expected) << c.user << "/" << c.password << ": " << le.text();
      // A refused login leaves the last user logged in.
      EXPECT_EQ(r->user_name(), ok ? std::string(c.user) : before) << c.user;
    }
    EXPECT_EQ(r->user_name(), "DBA");
  });
}

TEST(SqlRunnerUsers, SetOptionRunsWithTheEnginesRulesAndPersistsForTheUser) {
  ScratchDir dir;
  const std::string file = dir.file("options.db");
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    auto r = Runner::open(file, true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    ASSERT_TRUE(r->connect("DBA", "sql", &e)) << e.text();
    ASSERT_EQ(run(r.get(), "GRANT CONNECT TO alice IDENTIFIED BY 'wonder'"), 0u);
    ASSERT_EQ(run(r.get(), "GRANT CONNECT TO bob IDENTIFIED BY 'builder'"), 0u);

    // A permission matrix as the logged-in user meets it.
    ASSERT_TRUE(r->connect("alice", "wonder", &e)) << e.text();
    struct Case {
      const char* sql;
      uint32_t expected;
    } as_alice[] = {
        {"SET OPTION decimal_scale = 2", 0},
        {"SET OPTION alice.lock_wait_timeout = 9", 0},
        {"SET TEMPORARY OPTION date_order = 'MDY'", 0},
        {"SET OPTION PUBLIC.decimal_scale = 3", ERR_MESSAGE},
        {"SET OPTION bob.decimal_scale = 3", ERR_MESSAGE},
        {"SET OPTION decimal_scale = 'two'", ERR_OPTION_BAD_VALUE},
        {"SET OPTION carol.decimal_scale = 1", ERR_QUALIFIER_NOT_FOUND},
    };
    for (const Case& c : as_alice) EXPECT_EQ(run(r.get(), c.sql), c.expected) << c.sql;
    EXPECT_EQ(option(r.get(), "", "decimal_scale"), "2");
    EXPECT_EQ(option(r.get(), "", "date_order"), "MDY");
    EXPECT_EQ(option(r.get(), "PUBLIC", "decimal_scale"), "6");

    // The setting changes what alice's queries answer: a decimal with no declared scale takes
    // hers.
    std::vector<Row> rows;
    ASSERT_EQ(run(r.get(), "select cast(1.23456 as decimal)", &rows), 0u);
    EXPECT_EQ(sqlrun::format_rows(rows), "1.23\n");

    // bob sees PUBLIC's value; the DBA may set PUBLIC's and another user's.
    ASSERT_TRUE(r->connect("bob", "builder", &e)) << e.text();
    EXPECT_EQ(option(r.get(), "", "decimal_scale"), "6");
    ASSERT_EQ(run(r.get(), "select cast(1.23456 as decimal)", &rows), 0u);
    EXPECT_EQ(sqlrun::format_rows(rows), "1.23456\n");
    ASSERT_TRUE(r->connect("DBA", "sql", &e)) << e.text();
    EXPECT_EQ(run(r.get(), "SET OPTION PUBLIC.decimal_scale = 4"), 0u);
    EXPECT_EQ(run(r.get(), "SET OPTION bob.lock_wait_timeout = 12"), 0u);
    EXPECT_EQ(run(r.get(), "SET TEMPORARY OPTION bob.lock_wait_timeout = 13"), ERR_OPTION_TEMPORARY_FOR_OTHER);
    EXPECT_EQ(option(r.get(), "bob", "lock_wait_timeout"), "12");

    // alice's own setting is back at her next login; her temporary one is gone.
    ASSERT_TRUE(r->connect("alice", "wonder", &e)) << e.text();
    EXPECT_EQ(option(r.get(), "", "decimal_scale"), "2");
    EXPECT_EQ(option(r.get(), "", "lock_wait_timeout"), "9");
    EXPECT_NE(option(r.get(), "", "date_order"), "MDY");
    // NULL removes her row: PUBLIC's value shows through at the next login.
    EXPECT_EQ(run(r.get(), "SET OPTION decimal_scale ="), 0u);
    ASSERT_TRUE(r->connect("alice", "wonder", &e)) << e.text();
    EXPECT_EQ(option(r.get(), "", "decimal_scale"), "4");
    EXPECT_EQ(run(r.get(), "SET OPTION decimal_scale = 1"), 0u);
    r->close();
  });
  // Over a reopen of the file: PUBLIC's and each user's stored settings.
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    auto r = Runner::open(file, false, &e);
    ASSERT_NE(r, nullptr) << e.text();
    ASSERT_TRUE(r->connect("alice", "wonder", &e)) << e.text();
    EXPECT_EQ(option(r.get(), "", "decimal_scale"), "1");
    EXPECT_EQ(option(r.get(), "PUBLIC", "decimal_scale"), "4");
    std::vector<Row> rows;
    ASSERT_EQ(run(r.get(), "select cast(1.23456 as decimal)", &rows), 0u);
    EXPECT_EQ(sqlrun::format_rows(rows), "1.2\n");
    ASSERT_TRUE(r->connect("bob", "builder", &e)) << e.text();
    EXPECT_EQ(option(r.get(), "", "lock_wait_timeout"), "12");
    EXPECT_EQ(option(r.get(), "", "decimal_scale"), "4");
  });
}

// Two runners open at once, one with a login: each statement acts for its own runner's
// user (or none) and takes that runner's options.
TEST(SqlRunnerUsers, EachRunnerActsForItsOwnLogin) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    auto a = Runner::open(dir.file("a.db"), true, &e);
    ASSERT_NE(a, nullptr) << e.text();
    auto b = Runner::open(dir.file("b.db"), true, &e);
    ASSERT_NE(b, nullptr) << e.text();
    ASSERT_TRUE(a->connect("DBA", "sql", &e)) << e.text();
    ASSERT_EQ(run(a.get(), "GRANT CONNECT TO alice IDENTIFIED BY 'wonder'"), 0u);
    ASSERT_TRUE(a->connect("alice", "wonder", &e)) << e.text();
    ASSERT_EQ(run(a.get(), "SET TEMPORARY OPTION decimal_scale = 2"), 0u);
    const char* query = "select cast(1.23456 as decimal)";
    for (int round = 0; round < 2; ++round) {
      std::vector<Row> rows;
      ASSERT_EQ(run(b.get(), query, &rows), 0u);
      EXPECT_EQ(sqlrun::format_rows(rows), "1.23456\n") << round;
      ASSERT_EQ(run(a.get(), query, &rows), 0u);
      EXPECT_EQ(sqlrun::format_rows(rows), "1.23\n") << round;
    }
    // b has no login: the option statements are not its to run (its text goes to the query
    // path, which refuses it).
    EXPECT_NE(run(b.get(), "SET OPTION PUBLIC.decimal_scale = 1"), 0u);
    ASSERT_TRUE(b->connect("DBA", "sql", &e)) << e.text();
    EXPECT_EQ(run(b.get(), "SET OPTION PUBLIC.decimal_scale = 1"), 0u);
    EXPECT_EQ(option(a.get(), "", "decimal_scale"), "2");
    EXPECT_EQ(option(a.get(), "PUBLIC", "decimal_scale"), "6");
    EXPECT_EQ(option(b.get(), "PUBLIC", "decimal_scale"), "1");
    b->close();
    a->close();
  });
}

}  // namespace sqlrun_user_test
