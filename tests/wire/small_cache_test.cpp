// A rowan-server with a 2 MB page cache answers tens of thousands of single-row INSERT and
// DELETE statements over the native protocol. It used
// to stop every statement with -533 (the page cache is exhausted) after about 3,900 INSERTs:
// each statement left blocks on the connection task's heap, whose pages are cache buffers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "client/native_client.h"
#include "common/server_process.h"
#include "common/wait_test_support.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace small_cache_test {

// A whole answer without an error (a warning, SQLSTATE class 01, is no error).
::testing::AssertionResult answered(const rowan_client::Answer& a, const std::string& sql) {
  if (!a.well_formed || !a.completed) return ::testing::AssertionFailure() << sql << ": no whole answer";
  if (a.error && a.error->sqlstate.rfind("01", 0) != 0) {
    return ::testing::AssertionFailure() << sql << ": error " << a.error->sql_code << " " << a.error->sqlstate << " "
                                         << a.error->text;
  }
  return ::testing::AssertionSuccess();
}

TEST(SmallCacheServer, ThousandsOfSingleRowChangesDoNotExhaustTheCache) {
  // The smallest cache the test needs, from the start (tests/common/server_process.h).
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "small", "2m", {"-c", "2m"})) << server.log();
  rowan_client::NativeClient client;
  rowan_client::ConnectReply reply;
  ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.negotiate(rowan_client::ConnectRequest{}, &reply));
  ASSERT_EQ(reply.refusal, 0);
  const rowan_client::Answer login = client.login("UID=admin;PWD=rowan;DBN=small", "small-cache-test");
  ASSERT_TRUE(login.well_formed && !login.error && login.success) << server.log();
  ASSERT_TRUE(answered(client.execute("create table t (a int primary key, b varchar(40))"), "create table"));
  ASSERT_TRUE(answered(client.execute("commit"), "commit"));
  int statements = 0;
  // A COMMIT after every 100 statements: a durable commit per statement would make the
  // test minutes long, and the statements left the same blocks behind either way.
  auto change = [&](const std::string& sql) {
    ASSERT_TRUE(answered(client.execute(sql), sql)) << "statement " << statements << "\n" << server.log();
    if (++statements % 100 == 0) {
      ASSERT_TRUE(answered(client.execute("commit"), "commit after " + sql));
    }
  };
  // Twice the 3,900 INSERTs that used to exhaust this cache, then as many DELETEs, then both
  // mixed on the same keys.
#ifdef ROWAN_ASAN
  const int rows = 4500;  // still past 3,900; the instrumented server is slow
#else
  const int rows = 8000;
#endif
  for (int i = 0; i < rows && !::testing::Test::HasFatalFailure(); ++i) {
    change("insert into t values (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')");
  }
  for (int i = 0; i < rows && !::testing::Test::HasFatalFailure(); ++i) {
    change("delete from t where a = " + std::to_string(i));
  }
  for (int i = 0; i < rows && !::testing::Test::HasFatalFailure(); ++i) {
    const std::string k = std::to_string(rows + i / 2);
    change(i % 2 == 0 ? "insert into t values (" + k + ", 'm')" : "delete from t where a = " + k);
  }
  EXPECT_EQ(statements, 3 * rows);
  EXPECT_EQ(server.log().find("exhausted"), std::string::npos) << server.log();
  client.disconnect();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Prepared queries keep their plans between runs (executions and cursors), as many as a
// connection may prepare (the statement-count option, 50 by default). Four connections to a
// server with a 2 MB cache prepare 45 queries each, execute each and open it as a cursor,
// round after round: every answer comes, nothing reports the cache exhausted, and a fifth
// connection's statements go on working.
TEST(SmallCacheServer, PreparedQueriesKeepingPlansDoNotExhaustTheCache) {
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "plans", "2m", {"-c", "2m"})) << server.log();
  auto login = [&](rowan_client::NativeClient* client, const char* app) {
    rowan_client::ConnectReply reply;
    ASSERT_TRUE(client->connect("127.0.0.1", server.port()));
    ASSERT_TRUE(client->negotiate(rowan_client::ConnectRequest{}, &reply));
    ASSERT_EQ(reply.refusal, 0);
    const rowan_client::Answer a = client->login("UID=admin;PWD=rowan;DBN=plans", app);
    ASSERT_TRUE(a.well_formed && !a.error && a.success) << server.log();
  };
  constexpr int kConnections = 4;
  constexpr int kStatements = 45;
  std::vector<std::unique_ptr<rowan_client::NativeClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<rowan_client::NativeClient>());
    login(clients.back().get(), "small-cache-plans");
  }
  rowan_client::NativeClient other;
  login(&other, "small-cache-other");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  rowan_client::NativeClient& first = *clients[0];
  ASSERT_TRUE(answered(first.execute("create table t (a int primary key, b varchar(40), c int)"), "create table"));
  for (int i = 0; i < 200; i += 20) {
    std::string sql = "insert into t values ";
    for (int j = i; j < i + 20; ++j) {
      sql += (j > i ? ", (" : "(") + std::to_string(j) + ", 'row " + std::to_string(j) + "', " + std::to_string(j % 7) + ")";
    }
    ASSERT_TRUE(answered(first.execute(sql), sql));
  }
  ASSERT_TRUE(answered(first.execute("commit"), "commit"));
  std::vector<std::vector<uint32_t>> handles(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    for (int i = 0; i < kStatements && !::testing::Test::HasFatalFailure(); ++i) {
      // Distinct texts: each its own statement and plan (a join, a grouping and a sort make
      // plans of some size).
      const std::string sql = "select t.a, t.b, u.c, count(*) from t, t u where t.a > ? and t.a < " +
                              std::to_string(c * 50 + i + 10) + " and u.a = t.c + " + std::to_string(i % 5) +
                              " group by t.a, t.b, u.c order by t.a desc";
      const rowan_client::Answer prepared = clients[size_t(c)]->prepare(sql);
      ASSERT_TRUE(answered(prepared, sql)) << "statement " << i << "\n" << server.log();
      ASSERT_TRUE(prepared.statement_handle) << "statement " << i;
      handles[size_t(c)].push_back(*prepared.statement_handle);
    }
  }
  rowan_client::Bytes value;
  rowan_client::put_item(&value, 112, rowan_client::NativeClient::le32(3));
#ifdef ROWAN_ASAN
  const int rounds = 1;
#else
  const int rounds = 3;
#endif
  for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
    for (int c = 0; c < kConnections; ++c) {
      rowan_client::NativeClient& client = *clients[size_t(c)];
      for (size_t i = 0; i < handles[size_t(c)].size() && !::testing::Test::HasFatalFailure(); ++i) {
        const uint32_t h = handles[size_t(c)][i];
        // Twice each way: the second run may take the plan the first left.
        for (int twice = 0; twice < 2; ++twice) {
          ASSERT_TRUE(answered(client.execute_prepared(h, 0, value), "execution"))
              << "statement " << i << " round " << round << "\n" << server.log();
        }
        for (int twice = 0; twice < 2; ++twice) {
          const rowan_client::Answer opened = client.open_cursor(h, "c", value);
          ASSERT_TRUE(answered(opened, "open") && opened.cursor_handle && *opened.cursor_handle != 0)
              << "statement " << i << " round " << round << "\n" << server.log();
          ASSERT_TRUE(answered(client.fetch_block(*opened.cursor_handle, 50), "fetch")) << "statement " << i;
          ASSERT_TRUE(answered(client.close_cursor(*opened.cursor_handle), "close")) << "statement " << i;
        }
      }
      ASSERT_TRUE(answered(other.execute("select count(*) from t where a > " + std::to_string(round + c)), "other"))
          << "round " << round << "\n" << server.log();
    }
  }
  EXPECT_EQ(server.log().find("exhausted"), std::string::npos) << server.log();
  // Plans were kept and run again while the cache had room (counter 74).
  rowan_client::ResultSet reused;
  const rowan_client::Answer counted = other.execute("select db_property(74)");
  ASSERT_TRUE(answered(counted, "db_property(74)") && rowan_client::decode_result(counted.items, &reused) &&
              reused.rows.size() == 1 && reused.rows[0].size() == 1);
  EXPECT_GT(std::atoll(rowan_client::value_text(reused.rows[0][0]).value_or("0").c_str()), 0);
  for (auto& c : clients) c->disconnect();
  other.disconnect();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace small_cache_test
