// Connections come and go on a real database: many sessions (four clients at a time) each
// log in, change rows in a transaction they never commit (in the shared table and in a table
// of their client's that they lock whole), hold a row lock, a table lock, a prepared
// statement, an open cursor and a savepoint, and then end: by a disconnect request, by
// closing the socket without a word, by a disconnect after a failed statement, or by another
// session's DROP CONNECTION (while idle, or while waiting for a row lock). Every ending rolls
// the open work back and lets its locks go: the next session of the same client locks the
// same table and updates the same row (a lock left behind would hold it off past its 20 s
// wait), a dropped session's id finds no connection afterwards, and at the end every table
// holds exactly its committed rows, exclusive locks are granted at once and the server stops
// cleanly (under the address sanitizer, with its leak check at exit). DROP CONNECTION
// refuses the asker's own connection, an id of none and a user without DBA authority.
// Each session also checks its atomic operations on the real undo log: a statement that
// fails half-way leaves none of its rows, inside an open savepoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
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

std::optional<std::string> first_value(NativeClient* client, const std::string& sql) {
  const std::vector<std::string> rows = rowan_client::query_rows(client, sql);
  if (rows.size() != 1) return std::nullopt;
  return rows[0];
}

// The way a session ends.
enum class Ending { disconnect, socket_closed, disconnect_after_failure, dropped_idle, dropped_while_waiting };

Ending ending_of(int round) {
  switch (round % 5) {
    case 0: return Ending::disconnect;
    case 1: return Ending::socket_closed;
    case 2: return Ending::disconnect_after_failure;
    case 3: return Ending::dropped_idle;
    default: return Ending::dropped_while_waiting;
  }
}

// The row a client's dropper holds while its victim waits for it.
int dropper_row(int client) { return 11 + client; }

// One session's life; an empty answer when it went as planned, else what went wrong.
// `dropper` is the client's own administrator session, which ends the dropped ones; the
// dropped session's id goes to *dropped_id.
std::string one_session(uint16_t port, int client, int round, NativeClient* dropper, uint32_t* dropped_id) {
  NativeClient c;
  if (!c.open_session(port, "UID=admin;PWD=rowan;DBN=connlife", "life-" + std::to_string(client))) {
    return "no session";
  }
  const int key = 1000 + client * 1000000 + round;
  const std::string own_row = std::to_string(client + 1);
  const std::string own_table = "c" + std::to_string(client);
  for (const std::string& sql :
       {std::string("set temporary option blocking_timeout = 20000"), "lock table " + own_table + " in exclusive mode",
        std::string("savepoint s1"), "insert into t values (" + std::to_string(key) + ", " + std::to_string(round) + ")",
        "insert into " + own_table + " values (" + std::to_string(round) + ")",
        "update t set v = v + 1 where k = " + own_row}) {
    const Outcome o = run(&c, sql);
    if (!o.ok) return sql + ": " + o.sqlstate + " " + o.text;
  }
  // A statement that fails at its second row takes back its first (its atomic operation),
  // and only that: the savepoint's earlier work stays.
  const Outcome half = run(&c, "insert into t values (" + std::to_string(key + 500000) + ", 0), (" + own_row + ", 0)");
  if (half.ok) return "a duplicate key was taken in a list of rows";
  // Each by its key: a scan would also meet other sessions' uncommitted rows.
  for (const auto& [k, expected] : {std::pair<int, const char*>{key, "1"}, {key + 500000, "0"}}) {
    const std::vector<std::string> seen = rowan_client::query_rows(&c, "select count(*) from t where k = " + std::to_string(k));
    if (seen != std::vector<std::string>{expected}) {
      return "after a failed statement key " + std::to_string(k) + " counts " + (seen.empty() ? "nothing" : seen[0]);
    }
  }
  const rowan_client::Answer p = c.prepare("select k, v from t where k > ? order by k");
  if (!p.statement_handle) return "prepare: " + rowan_client::summary(p);
  const rowan_client::Answer q = c.prepare("select count(*) from t");
  if (!q.statement_handle) return "prepare: " + rowan_client::summary(q);
  const rowan_client::Answer o = c.open_cursor(*q.statement_handle, "held");
  if (!o.cursor_handle) return "open cursor: " + rowan_client::summary(o);
  const Ending ending = ending_of(round);
  switch (ending) {
    case Ending::disconnect:
      if (!rowan_client::answered_ok(c.disconnect())) return "disconnect refused";
      c.close();
      break;
    case Ending::socket_closed:
      c.close();  // the socket goes without a word
      break;
    case Ending::disconnect_after_failure: {
      const Outcome bad = run(&c, "insert into t values (" + own_row + ", 0)");  // a duplicate key
      if (bad.ok) return "a duplicate key was taken";
      if (!rowan_client::answered_ok(c.disconnect())) return "disconnect refused";
      c.close();
      break;
    }
    case Ending::dropped_idle:
    case Ending::dropped_while_waiting: {
      const std::optional<std::string> id = first_value(&c, "select connection_property(property_number('ConnectionHash'))");
      if (!id) return "no connection id";
      *dropped_id = static_cast<uint32_t>(std::stoul(*id));
      std::thread waiter;
      if (ending == Ending::dropped_while_waiting) {
        // The dropper holds a row the session then waits for: the drop ends a running request.
        const std::string held = "update t set v = v + 1 where k = " + std::to_string(dropper_row(client));
        const Outcome h = run(dropper, held);
        if (!h.ok) return held + ": " + h.sqlstate + " " + h.text;
        waiter = std::thread([&c, client] {
          run(&c, "update t set v = v + 1 where k = " + std::to_string(dropper_row(client)));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const Outcome d = run(dropper, "drop connection " + *id);
      std::string what;
      if (!d.ok) what = "drop connection " + *id + ": " + d.sqlstate + " " + d.text;
      if (waiter.joinable()) waiter.join();
      if (ending == Ending::dropped_while_waiting) {
        const Outcome back = run(dropper, "rollback");
        if (!back.ok && what.empty()) what = "dropper's rollback: " + back.text;
      }
      if (!what.empty()) return what;
      if (!c.closed_by_server(20000)) return "a dropped session stayed open";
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
    for (int client = 0; client < kClients; ++client) {
      ASSERT_TRUE(run(&admin, "create table c" + std::to_string(client) + " (k int primary key)").ok);
    }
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
  std::vector<uint32_t> last_dropped(kClients, 0);
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      NativeClient dropper;
      if (!dropper.open_session(server.port(), "UID=admin;PWD=rowan;DBN=connlife", "life-dropper") ||
          !run(&dropper, "set temporary option blocking = 'Off'").ok) {
        first_failure[client] = "no dropper session";
        ++failures;
        return;
      }
      for (int round = 0; round < rounds; ++round) {
        std::string what = one_session(server.port(), client, round, &dropper, &last_dropped[client]);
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
  for (int client = 0; client < kClients; ++client) {
    const std::string table = "c" + std::to_string(client);
    const Outcome own = run(&check, "lock table " + table + " in exclusive mode");
    EXPECT_TRUE(own.ok) << table << ": " << own.sqlstate << " " << own.text;
    EXPECT_EQ(rowan_client::query_rows(&check, "select count(*) from " + table), (std::vector<std::string>{"0"})) << table;
    // The connection a client's dropper ended last is gone.
    ASSERT_NE(last_dropped[client], 0u);
    EXPECT_EQ(rowan_client::query_rows(&check, "select connection_property(property_number('ConnectionHash'), " +
                                                   std::to_string(last_dropped[client]) + ")"),
              (std::vector<std::string>{"NULL"}))
        << "client " << client;
  }
  ASSERT_TRUE(run(&check, "commit").ok);
  // DROP CONNECTION refuses the asker's own connection and a user without DBA authority
  // (8327 naming the id), and answers an id of no connection with 436.
  {
    const std::optional<std::string> own = first_value(&check, "select connection_property(property_number('ConnectionHash'))");
    ASSERT_TRUE(own.has_value());
    const Outcome self = run(&check, "drop connection " + *own);
    EXPECT_FALSE(self.ok);
    EXPECT_EQ(self.text, "Not allowed to drop connection " + *own) << self.sqlstate;
    const Outcome none = run(&check, "drop connection " + std::to_string(last_dropped[0]));
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.sql_code, -564) << none.sqlstate << " " << none.text;
    ASSERT_TRUE(run(&check, "grant connect to plain identified by 'Plain-Pw1'").ok);
    ASSERT_TRUE(run(&check, "commit").ok);
    NativeClient plain;
    ASSERT_TRUE(plain.open_session(server.port(), "UID=plain;PWD=Plain-Pw1;DBN=connlife", "life-plain"));
    const Outcome refused = run(&plain, "drop connection " + *own);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Not allowed to drop connection " + *own) << refused.sqlstate;
    EXPECT_EQ(first_value(&check, "select 1"), std::optional<std::string>("1")) << "the target stays";
    ASSERT_TRUE(rowan_client::answered_ok(plain.disconnect()));
  }
  // With the exclusive lock given back, another session locks the table without waiting.
  {
    NativeClient other;
    ASSERT_TRUE(other.open_session(server.port(), "UID=admin;PWD=rowan;DBN=connlife", "life-other"));
    ASSERT_TRUE(run(&other, "set temporary option blocking = 'Off'").ok);
    for (const std::string table : {"t", "c0", "c1", "c2", "c3"}) {
      const Outcome again = run(&other, "lock table " + table + " in exclusive mode");
      EXPECT_TRUE(again.ok) << table << ": " << again.sqlstate << " " << again.text;
    }
    ASSERT_TRUE(run(&other, "rollback").ok);
    ASSERT_TRUE(rowan_client::answered_ok(other.disconnect()));
  }
  ASSERT_TRUE(rowan_client::answered_ok(check.disconnect()));
  check.close();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace connection_life_wire_test

namespace connection_life_wire_test {

// A server whose connection limit is 1 has ten slots (ten per connection below 3,277):
// sessions that negotiate and stay take one each until none is left; the next session is
// refused (message 10287 on the server's console) while the server goes on, and once the
// held sessions end their slots serve new ones.
TEST(ConnectionSlotsWire, SessionsPastTheLastSlotAreRefusedAndSlotsComeBack) {
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "connslots", "64m", {"-gm", "1"})) << server.log();
  constexpr int kSlots = 10;
  std::vector<std::unique_ptr<NativeClient>> held;
  bool refused = false;
  for (int i = 0; i <= kSlots && !refused; ++i) {
    auto c = std::make_unique<NativeClient>();
    ASSERT_TRUE(c->connect("127.0.0.1", server.port())) << i;
    rowan_client::ConnectReply reply;
    if (!c->negotiate(rowan_client::ConnectRequest{}, &reply) || reply.refusal != 0) {
      refused = true;
      break;
    }
    held.push_back(std::move(c));
  }
  EXPECT_TRUE(refused) << held.size() << " sessions were taken";
  EXPECT_LE(held.size(), size_t{kSlots});
  EXPECT_NE(server.log().find("No connection slot is free"), std::string::npos) << server.log();
  for (auto& c : held) c->close();
  held.clear();
  // The ended sessions' slots come back (their ends run on the server's own time).
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    NativeClient again;
    served = again.open_session(server.port(), "UID=admin;PWD=rowan;DBN=connslots", "slots-again");
    if (served) {
      EXPECT_EQ(rowan_client::query_rows(&again, "select 1"), (std::vector<std::string>{"1"}));
      EXPECT_TRUE(rowan_client::answered_ok(again.disconnect()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(served) << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace connection_life_wire_test
