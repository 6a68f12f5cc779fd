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

}  // namespace small_cache_test
