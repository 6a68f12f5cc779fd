// Batches of statements (request 31) on a real database file, against SQLite running the same
// texts: a batch stops at its failing statement, which takes back its own changes (the
// database is as it was at that statement's undo position) while the statements before it
// keep theirs and the ones after it never run; the rows a query answers are SQLite's rows.
// At the end a rollback leaves in both what was committed before the batches.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace statement_batch_test {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::NativeClient;
using rowan_client::summary;
using Rows = std::vector<std::vector<std::string>>;

class StatementBatches : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(ROWAN_SERVER_PATH, "batch")) << server_.log();
    ASSERT_TRUE(rowan_client::open_test_session(&client_, server_.port(), "batch", "statement-batch-test", 30000,
                                                nullptr))
        << server_.log();
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
  }
  void TearDown() override {
    client_.disconnect();
    client_.close();
    sqlite3_close(lite_);
    EXPECT_EQ(server_.stop(), 0) << server_.log();
  }
  // The text as one request 31 to the server, and through sqlite3_exec (which stops at the
  // first failing statement, as a batch does). Whether each failed.
  std::pair<bool, bool> both(const std::string& text) {
    const Answer a = client_.request(31, Bytes(text.begin(), text.end()));
    EXPECT_TRUE(a.well_formed && a.completed) << summary(a);
    const bool rowan_failed = a.error.has_value() && a.error->sql_code < 0;
    char* message = nullptr;
    const bool lite_failed = sqlite3_exec(lite_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK;
    sqlite3_free(message);
    return {rowan_failed, lite_failed};
  }
  Rows rowan_rows(const std::string& query) {
    const Answer a = client_.request(31, Bytes(query.begin(), query.end()));
    rowan_client::ResultSet result;
    EXPECT_TRUE(rowan_client::decode_result(a.items, &result)) << summary(a);
    Rows rows;
    for (const auto& row : result.rows) {
      std::vector<std::string> values;
      for (const auto& v : row) values.push_back(rowan_client::value_text(v).value_or("NULL"));
      rows.push_back(values);
    }
    return rows;
  }
  Rows lite_rows(const std::string& query) {
    Rows rows;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite_, query.c_str(), -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> values;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        values.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(values);
    }
    sqlite3_finalize(s);
    return rows;
  }

  rowan_test::ScratchServer server_;
  NativeClient client_;
  sqlite3* lite_ = nullptr;
};

TEST_F(StatementBatches, AFailingStatementEndsTheBatchAndTakesBackOnlyItsOwnWork) {
  const std::string query = "select k, v from t order by k";
  ASSERT_EQ(sqlite3_exec(lite_, "begin", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(both("create table t (k int not null primary key, v varchar(10) not null)"),
            std::make_pair(false, false));
  ASSERT_EQ(both("insert into t values (1, 'a'), (2, 'b'), (3, 'c')"), std::make_pair(false, false));
  ASSERT_EQ(both("commit"), std::make_pair(false, false));
  const Rows committed = rowan_rows(query);
  ASSERT_EQ(committed, lite_rows(query));
  ASSERT_EQ(committed.size(), 3u);
  // SQLite's statements run in one transaction, as the connection's do (no autocommit).
  ASSERT_EQ(sqlite3_exec(lite_, "begin", nullptr, nullptr, nullptr), SQLITE_OK);
  struct Case {
    const char* what;
    const char* text;
    bool fails;
  };
  const Case cases[] = {
      {"the second statement fails at its second row",
       "update t set v = 'x' where k = 1; insert into t values (5, 'e'), (2, 'dup'); insert into t values (9, 'z')",
       true},
      {"a NULL where none may be, after a row went in",
       "delete from t where k = 3; insert into t values (11, 'k'), (12, NULL); insert into t values (14, 'n')", true},
      {"the first statement fails: nothing runs",
       "insert into t values (1, 'again'); update t set v = 'never'; delete from t", true},
      {"three that succeed",
       "insert into t values (20, 't'); update t set v = 'y' where k = 20; delete from t where k = 2", false},
      {"the last one fails", "update t set v = 'w' where k = 20; insert into t values (21, 'u'); insert into t values (20, 'v')",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(both(c.text), std::make_pair(c.fails, c.fails));
    const Rows rows = rowan_rows(query);
    EXPECT_EQ(rows, lite_rows(query));
  }
  // A query's rows through the batch request, another shape of query.
  const std::string grouped = "select count(*), min(k), max(v) from t where k > 1";
  EXPECT_EQ(rowan_rows(grouped), lite_rows(grouped));
  // Rolled back, both hold what was committed.
  ASSERT_EQ(both("rollback"), std::make_pair(false, false));
  EXPECT_EQ(rowan_rows(query), committed);
  EXPECT_EQ(lite_rows(query), committed);
}

}  // namespace statement_batch_test
