// Several connections of a real rowan-server increment the same few rows at once, each
// increment its own committed transaction: the final values add up to the increments the
// server acknowledged. An UPDATE used to compute v + ? from the row as it read it before it
// locked the row, so an increment another connection committed in between was written
// over (two connections on five rows lost updates within seconds).
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace update_concurrent_test {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::NativeClient;

using rowan_client::answered_ok;
using rowan_client::summary;

bool open_session(NativeClient* client, uint16_t port) {
  return rowan_client::open_test_session(client, port, "upd", "update-concurrent-test");
}

// A parameter of type INT: item 112, 4 bytes little-endian.
void put_int(Bytes* items, int32_t value) {
  rowan_client::put_item(items, 112, NativeClient::le32(static_cast<uint32_t>(value)));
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

// Each case: connections, rows, increments per connection, prepared or plain texts.
struct Load {
  int connections;
  int rows;
  int increments;
  bool prepared;
};

// The connections are threads of this process against a server process: a wire test, not one
// of the suites named for the ThreadSanitizer tree (the wire tests are not built there).
class UpdatesFromManyConnections : public testing::TestWithParam<Load> {};

TEST_P(UpdatesFromManyConnections, EveryAcknowledgedIncrementIsKept) {
  const Load load = GetParam();
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "upd")) << server.log();
  {
    NativeClient setup;
    ASSERT_TRUE(open_session(&setup, server.port())) << server.log();
    ASSERT_TRUE(answered_ok(setup.execute("create table t (k int not null primary key, v int not null)")));
    for (int k = 0; k < load.rows; ++k) {
      ASSERT_TRUE(answered_ok(setup.execute("insert into t values (" + std::to_string(k) + ", 0)")));
    }
    ASSERT_TRUE(answered_ok(setup.commit()));
  }
  std::atomic<int64_t> acknowledged{0};
  std::atomic<int> failures{0};
  std::vector<std::string> first_failure(load.connections);
  std::vector<std::thread> threads;
  for (int c = 0; c < load.connections; ++c) {
    threads.emplace_back([&, c] {
      NativeClient client;
      if (!open_session(&client, server.port())) {
        first_failure[c] = "no session";
        failures.fetch_add(1);
        return;
      }
      uint32_t handle = 0;
      if (load.prepared) {
        const Answer p = client.prepare("update t set v = v + 1 where k = ?");
        if (!answered_ok(p) || !p.statement_handle) {
          first_failure[c] = "prepare: " + summary(p);
          failures.fetch_add(1);
          return;
        }
        handle = *p.statement_handle;
      }
      for (int i = 0; i < load.increments; ++i) {
        const int k = (i + c) % load.rows;
        Answer a;
        if (load.prepared) {
          Bytes values;
          put_int(&values, k);
          a = client.execute_prepared(handle, 1, values);
        } else {
          a = client.execute("update t set v = v + 1 where k = " + std::to_string(k));
        }
        if (answered_ok(a)) a = client.commit();
        if (!answered_ok(a)) {
          // A refused change (a deadlock victim, say) is not acknowledged: it must not count.
          if (first_failure[c].empty()) first_failure[c] = summary(a);
          (void)client.rollback();
          continue;
        }
        acknowledged.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < load.connections; ++c) {
    if (!first_failure[c].empty()) ADD_FAILURE() << "connection " << c << ": " << first_failure[c];
  }
  NativeClient check;
  ASSERT_TRUE(open_session(&check, server.port())) << server.log();
  int64_t total = 0;
  for (int k = 0; k < load.rows; ++k) {
    const Answer a = check.execute("select v from t where k = " + std::to_string(k));
    ASSERT_TRUE(answered_ok(a)) << summary(a);
    const std::optional<int64_t> v = first_int(a);
    ASSERT_TRUE(v.has_value()) << "row " << k;
    total += *v;
  }
  EXPECT_EQ(total, acknowledged.load()) << "the rows' sum against the acknowledged increments";
  EXPECT_EQ(acknowledged.load(), int64_t{load.connections} * load.increments);
}

INSTANTIATE_TEST_SUITE_P(Loads, UpdatesFromManyConnections,
                         testing::Values(Load{2, 5, 400, true}, Load{8, 3, 150, true}, Load{4, 2, 200, false}),
                         [](const testing::TestParamInfo<Load>& info) {
                           return std::to_string(info.param.connections) + "x" + std::to_string(info.param.rows) +
                                  (info.param.prepared ? "_prepared" : "_texts");
                         });

// A row an index range scan found, locked only after another connection had moved its key
// out of the range and committed, is judged again on its new key and left alone. (The
// searched change read the row again and checked its other conditions, but not the key
// bounds the scan had used, so the row was changed though it no longer qualified.) The
// cases: the key leaves the range upward, downward, and stays in it (then the row is
// changed from its committed values, once, though the scan meets its new key again).
TEST(UpdateAfterALateRowLock, JudgesTheRowsKeyAgainstTheIndexRange) {
  struct Case {
    const char* moved;    // the first connection's change of row 1, made while it holds the row
    const char* search;   // the second connection's change, waiting for row 1
    int64_t row1;         // v of row 1 (id 1) at the end (the first connection set it to 5)
    int64_t row2;         // v of row 2 at the end (-1: deleted)
  };
  const Case cases[] = {
      {"update t set a = 500 where id = 1", "update t set v = v + 1 where a <= 2", 5, 1},
      {"update t set a = 0 - 7 where id = 1", "update t set v = v + 1 where a >= 1 and a <= 2", 5, 1},
      {"update t set a = 500 where id = 1", "delete from t where a <= 2", 5, -1},
      // an equality probe of a unique index
      {"update t set k = 5000 where id = 1", "update t set v = v + 1 where k = 1", 5, 0},
      {"update t set k = 0 - 1 where id = 1", "update t set v = v + 1 where k in (1, 2)", 5, 1},
      // the key stays in the range: the row is changed from its committed values
      {"update t set a = 2 where id = 1", "update t set v = v + 1 where a >= 1 and a <= 2", 6, 1},
      // the new key lies ahead of the scan, which meets the row again: it is changed once
      {"update t set a = 3 where id = 1", "update t set v = v + 1 where a >= 1 and a <= 3", 6, 1},
      {"update t set a = 2000 where id = 1", "update t set v = v + 1 where a >= 1 and a < 2100", 6, 1},
  };
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "upd")) << server.log();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.moved) + " / " + c.search);
    const std::string table = "r" + std::to_string(round++);
    auto named = [&](std::string sql) {
      for (size_t at = sql.find(" t "); at != std::string::npos; at = sql.find(" t ", at + 1)) sql.replace(at + 1, 1, table);
      if (sql.size() > 2 && sql.compare(sql.size() - 2, 2, " t") == 0) sql.replace(sql.size() - 1, 1, table);
      return sql;
    };
    NativeClient first;
    NativeClient second;
    ASSERT_TRUE(open_session(&first, server.port())) << server.log();
    ASSERT_TRUE(open_session(&second, server.port())) << server.log();
    ASSERT_TRUE(answered_ok(first.execute(
        named("create table t (id int not null primary key, k int not null, a int not null, v int not null)"))));
    ASSERT_TRUE(answered_ok(first.execute("create index " + table + "_a on " + table + " (a)")));
    ASSERT_TRUE(answered_ok(first.execute("create unique index " + table + "_k on " + table + " (k)")));
    // Enough rows that the range is read through the index on a.
    std::string values;
    for (int k = 1; k <= 2000; ++k) {
      const std::string n = std::to_string(k);
      values += (k > 1 ? ", (" : "(") + n + ", " + n + ", " + n + ", 0)";
    }
    ASSERT_TRUE(answered_ok(first.execute("insert into " + table + " values " + values)));
    ASSERT_TRUE(answered_ok(first.commit()));
    // The first connection holds row 1 (its key still in the range) ...
    ASSERT_TRUE(answered_ok(first.execute(named("update t set v = 5 where id = 1"))));
    // ... while the second one's search reaches it and waits for its lock.
    std::atomic<bool> done{false};
    Answer searched;
    std::thread waiter([&] {
      searched = second.execute(named(c.search));
      if (answered_ok(searched)) searched = second.commit();
      done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "the second change did not wait for row 1";
    // The key moves (or not), and the first connection commits.
    EXPECT_TRUE(answered_ok(first.execute(named(c.moved))));
    EXPECT_TRUE(answered_ok(first.commit()));
    waiter.join();
    // A change that found no row answers the warning "row not found" (SQLSTATE class 01).
    const bool warned = searched.well_formed && searched.completed && searched.error && searched.error->sql_code > 0 &&
                        searched.error->sqlstate.rfind("01", 0) == 0;
    EXPECT_TRUE(answered_ok(searched) || warned) << summary(searched);
    for (int k = 1; k <= 2; ++k) {
      const Answer a = first.execute("select v from " + table + " where id = " + std::to_string(k));
      ASSERT_TRUE(answered_ok(a)) << summary(a);
      const std::optional<int64_t> v = first_int(a);
      EXPECT_EQ(v.value_or(-1), k == 1 ? c.row1 : c.row2) << "row " << k;
    }
  }
}

}  // namespace update_concurrent_test
