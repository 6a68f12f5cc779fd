// Connections come and go on a real database: many sessions (four clients at a time) each
// log in, change rows in a transaction they never commit, hold a row lock, a prepared
// statement, an open cursor and a savepoint, and then end: by a disconnect request, by
// closing the socket without a word, or by a disconnect after a failed statement. Every
// ending rolls the open work back and lets its locks go: the next session of the same client
// updates the same row (a lock left behind would hold it off past its 20 s wait), and at the
// end the table holds exactly its committed rows, an exclusive lock is granted at once and
// the server stops cleanly (under the address sanitizer, with its leak check at exit).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/native_client.h"
#include "common/scale_test_support.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace connection_life_wire_test {

using rowan_client::NativeClient;
using rowan_client::Outcome;

constexpr int kClients = 4;
constexpr int kCommittedRows = 100;

Outcome run(NativeClient* client, const std::string& sql) { return rowan_client::outcome_of(client->execute(sql)); }

// One session's life; an empty answer when it went as planned, else what went wrong.
std::string one_session(uint16_t port, int client, int round) {
  NativeClient c;
  if (!c.open_session(port, "UID=admin;PWD=rowan;DBN=connlife", "life-" + std::to_string(client))) {
    return "no session";
  }
  const int key = 1000 + client * 1000000 + round;
  const std::string own_row = std::to_string(client + 1);
  for (const std::string& sql :
       {std::string("set temporary option blocking_timeout = 20000"), std::string("savepoint s1"),
        "insert into t values (" + std::to_string(key) + ", " + std::to_string(round) + ")",
        "update t set v = v + 1 where k = " + own_row}) {
    const Outcome o = run(&c, sql);
    if (!o.ok) return sql + ": " + o.sqlstate + " " + o.text;
  }
  const rowan_client::Answer p = c.prepare("select k, v from t where k > ? order by k");
  if (!p.statement_handle) return "prepare: " + rowan_client::summary(p);
  const rowan_client::Answer q = c.prepare("select count(*) from t");
  if (!q.statement_handle) return "prepare: " + rowan_client::summary(q);
  const rowan_client::Answer o = c.open_cursor(*q.statement_handle, "held");
  if (!o.cursor_handle) return "open cursor: " + rowan_client::summary(o);
  switch (round % 3) {
    case 0:
      if (!rowan_client::answered_ok(c.disconnect())) return "disconnect refused";
      c.close();
      break;
    case 1:
      c.close();  // the socket goes without a word
      break;
    default: {
      const Outcome bad = run(&c, "insert into t values (" + own_row + ", 0)");  // a duplicate key
      if (bad.ok) return "a duplicate key was taken";
      if (!rowan_client::answered_ok(c.disconnect())) return "disconnect refused";
      c.close();
      break;
    }
  }
  return {};
}

TEST(ConnectionLifeWire, EndedSessionsLeaveNoRowLockOrConnectionBehind) {
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "connlife")) << server.log();
  {
    NativeClient admin;
    ASSERT_TRUE(admin.open_session(server.port(), "UID=admin;PWD=rowan;DBN=connlife", "life-admin")) << server.log();
    ASSERT_TRUE(run(&admin, "create table t (k int primary key, v int)").ok);
    std::string values;
    for (int k = 1; k <= kCommittedRows; ++k) {
      if (!values.empty()) values += ", ";
      values += "(" + std::to_string(k) + ", " + std::to_string(k * 10) + ")";
    }
    ASSERT_TRUE(run(&admin, "insert into t values " + values).ok);
    ASSERT_TRUE(run(&admin, "commit").ok);
  }

  const int rounds = static_cast<int>(rowan_test::scaled(10000, 400)) / kClients;
  std::atomic<int> failures{0};
  std::vector<std::string> first_failure(kClients);
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int round = 0; round < rounds; ++round) {
        std::string what = one_session(server.port(), client, round);
        if (!what.empty()) {
          first_failure[client] = "round " + std::to_string(round) + ": " + what;
          ++failures;
          return;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int client = 0; client < kClients; ++client) EXPECT_EQ(first_failure[client], "") << "client " << client;
  ASSERT_EQ(failures.load(), 0) << server.log();

  NativeClient check;
  ASSERT_TRUE(check.open_session(server.port(), "UID=admin;PWD=rowan;DBN=connlife", "life-check")) << server.log();
  // The last sessions' endings may still be running: the lock waits for them, not longer.
  ASSERT_TRUE(run(&check, "set temporary option blocking_timeout = 20000").ok);
  const Outcome locked = run(&check, "lock table t in exclusive mode");
  EXPECT_TRUE(locked.ok) << locked.sqlstate << " " << locked.text;
  EXPECT_EQ(rowan_client::query_rows(&check, "select count(*), sum(v), max(k) from t"),
            (std::vector<std::string>{std::to_string(kCommittedRows) + "|" +
                                      std::to_string(10 * kCommittedRows * (kCommittedRows + 1) / 2) + "|" +
                                      std::to_string(kCommittedRows)}));
  ASSERT_TRUE(run(&check, "commit").ok);
  // With the exclusive lock given back, another session locks the table without waiting.
  {
    NativeClient other;
    ASSERT_TRUE(other.open_session(server.port(), "UID=admin;PWD=rowan;DBN=connlife", "life-other"));
    ASSERT_TRUE(run(&other, "set temporary option blocking = 'Off'").ok);
    const Outcome again = run(&other, "lock table t in exclusive mode");
    EXPECT_TRUE(again.ok) << again.sqlstate << " " << again.text;
    ASSERT_TRUE(run(&other, "rollback").ok);
    ASSERT_TRUE(rowan_client::answered_ok(other.disconnect()));
  }
  ASSERT_TRUE(rowan_client::answered_ok(check.disconnect()));
  check.close();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace connection_life_wire_test
