// Queries at isolation level 0 scan a table (no index to use) while other connections of a
// real rowan-server insert rows and roll them back: a row removed by a rollback while a
// scan stood on it is not there, and never a "rows of table t are damaged" error (such a
// query failed about once per thousand before, and the server marked the database damaged).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace scan_beside_rollbacks_test {

using rowan_client::Answer;
using rowan_client::NativeClient;

using rowan_client::answered_ok;
using rowan_client::summary;

bool open_session(NativeClient* client, uint16_t port) {
  return rowan_client::open_test_session(client, port, "scanrb", "scan-beside-rollbacks-test");
}

// The first 32-bit integer value of an answer's rows.
std::optional<int64_t> first_int(const Answer& a) {
  for (const auto& it : a.items) {
    if (it.code == 101) break;
    if (it.code == 112 && it.data.size() == 4) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(it.data[i]) << (8 * i);
      return static_cast<int32_t>(v);
    }
  }
  return std::nullopt;
}

// The connections are threads of this process against a server process: a wire test, not
// one of the suites the ThreadSanitizer tree runs.
TEST(ScanBesideRollbacks, LevelZeroScanSkipsRolledBackRowsWithoutDamage) {
  constexpr int COMMITTED = 400;
  constexpr int WRITERS = 3;
  constexpr int READERS = 2;
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "scanrb")) << server.log();
  {
    NativeClient setup;
    ASSERT_TRUE(open_session(&setup, server.port())) << server.log();
    ASSERT_TRUE(answered_ok(setup.execute("create table t (k int not null, v varchar(300) not null)")));
    std::string values;
    for (int i = 0; i < COMMITTED; ++i) {
      values += (i > 0 ? ", (" : "(") + std::to_string(i % 10) + ", '" + std::string(1 + i % 60, 'c') + "')";
    }
    ASSERT_TRUE(answered_ok(setup.execute("insert into t values " + values)));
    ASSERT_TRUE(answered_ok(setup.commit()));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> queries{0}, rollbacks{0};
  std::vector<std::string> failure(WRITERS + READERS);
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      NativeClient client;
      if (!open_session(&client, server.port())) {
        failure[w] = "no session";
        return;
      }
      for (int i = 0; !stop.load(); ++i) {
        // Rows of other keys, some wide; a few at a time, then rolled back.
        std::string values;
        const int n = 1 + (i + w) % 6;
        for (int r = 0; r < n; ++r) {
          values += (r > 0 ? ", (" : "(") + std::to_string(1000 + w) + ", '" +
                    std::string((i * 7 + r * 31) % 3 == 0 ? 280 : 1 + (i + r) % 50, 'w') + "')";
        }
        Answer a = client.execute("insert into t values " + values);
        if (!answered_ok(a)) {
          if (failure[w].empty()) failure[w] = "insert: " + summary(a);
          stop.store(true);
          return;
        }
        a = client.rollback();
        if (!answered_ok(a)) {
          if (failure[w].empty()) failure[w] = "rollback: " + summary(a);
          stop.store(true);
          return;
        }
        rollbacks.fetch_add(1);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&, r] {
      const size_t at = static_cast<size_t>(WRITERS + r);
      NativeClient client;
      if (!open_session(&client, server.port()) ||
          !answered_ok(client.execute("set temporary option isolation_level = 0"))) {
        failure[at] = "no session at level 0";
        stop.store(true);
        return;
      }
      while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        const Answer a = client.execute("select count(*) from t where k = 3 or k = 7");
        if (!answered_ok(a)) {
          failure[at] = "query " + std::to_string(queries.load()) + ": " + summary(a);
          break;
        }
        const std::optional<int64_t> n = first_int(a);
        if (n.value_or(-1) != COMMITTED / 5) {
          failure[at] = "counted " + std::to_string(n.value_or(-1)) + " rows";
          break;
        }
        const Answer b = client.execute("select count(*) - count(k) from t");
        if (!answered_ok(b) || first_int(b).value_or(-1) != 0) {
          failure[at] = "unread rows " + std::to_string(first_int(b).value_or(-1)) + " " + summary(b);
          break;
        }
        queries.fetch_add(1);
      }
      stop.store(true);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < failure.size(); ++i) {
    if (!failure[i].empty()) ADD_FAILURE() << "connection " << i << ": " << failure[i];
  }
  EXPECT_GT(queries.load(), 0);
  EXPECT_GT(rollbacks.load(), 0);
  // The database is not marked damaged: a later query at the default level answers too.
  NativeClient check;
  ASSERT_TRUE(open_session(&check, server.port())) << server.log();
  const Answer a = check.execute("select count(*) from t");
  ASSERT_TRUE(answered_ok(a)) << summary(a);
  EXPECT_EQ(first_int(a).value_or(-1), COMMITTED);
  EXPECT_EQ(server.log().find("damaged"), std::string::npos) << server.log();
  std::printf("queries %d, rolled-back inserts %d\n", queries.load(), rollbacks.load());
}

}  // namespace scan_beside_rollbacks_test
