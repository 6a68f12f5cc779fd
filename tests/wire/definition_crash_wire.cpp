// Definitions and data changes killed with SIGKILL over the native protocol, then recovered.
//
// First a table of fixed cases: a table created and filled, with and without a commit
// before the kill, inside BEGIN TRANSACTION and outside it; an index created on a filled
// table; TRUNCATE committed and left open. Then rounds of a random workload (CREATE TABLE,
// CREATE INDEX, DROP TABLE, multi-row INSERT, UPDATE, DELETE, TRUNCATE and COMMIT) on one
// database, each round ended by a SIGKILL from another thread at a random moment, while a
// request may be on its way. After every restart each table holds exactly an acknowledged
// state (a commit whose answer did not arrive may have happened or not: both states are
// accepted, nothing in between; a dropped table must stay dropped), every index the state
// names exists, and VALIDATE TABLE and VALIDATE INDEX pass. The model of the committed
// state is kept here: a definition statement commits the connection's open work before it
// starts, and so does a TRUNCATE of these tables, which empties the table as a definition
// statement of its own (committed; recovery executes its logged statement again).
//
//   rowan-definition-crash-wire --server <rowan-server> [--rounds N] [--seed S]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/native_client.h"
#include "wire/wire_check.h"
#include "common/server_process.h"

namespace {

using rowan_client::Answer;
using rowan_client::NativeClient;

using wire_check::g_failures;

std::string show(const Answer& a) { return wire_check::answer_text(a); }
bool failed(const Answer& a) { return !a.well_formed || (a.error && a.error->sql_code < 0); }

// A table of the model: its rows (k -> v) and its index names.
struct Table {
  std::map<int, int> rows;
  std::set<std::string> indexes;
  bool operator==(const Table& o) const { return rows == o.rows && indexes == o.indexes; }
};
using State = std::map<std::string, Table>;

std::string rows_text(const std::map<int, int>& rows) {
  std::string s;
  for (const auto& [k, v] : rows) s += (s.empty() ? "" : " ") + std::to_string(k) + ":" + std::to_string(v);
  return s;
}

// The rows of a table as the server answers them; false when the table cannot be read.
bool read_rows(NativeClient& c, const std::string& table, std::map<int, int>* out) {
  out->clear();
  const Answer a = c.execute("select k, v from " + table + " order by k");
  if (failed(a)) {
    (void)c.rollback();
    return false;
  }
  std::vector<int> values;
  for (const auto& it : a.items) {
    if (it.code == 101) break;
    if (it.code == 112 && it.data.size() == 4) {
      uint32_t u = 0;
      for (int i = 0; i < 4; ++i) u |= uint32_t(it.data[size_t(i)]) << (8 * i);
      values.push_back(int32_t(u));
    }
  }
  for (size_t i = 0; i + 1 < values.size(); i += 2) (*out)[values[i]] = values[i + 1];
  (void)c.commit();
  return true;
}

// Whether the server holds exactly `s` for the tables named in any of `names` (a table
// that `s` does not hold must not be there), its indexes included.
bool holds(NativeClient& c, const State& s, const std::set<std::string>& names, std::string* why) {
  for (const std::string& name : names) {
    std::map<int, int> rows;
    const bool there = read_rows(c, name, &rows);
    auto it = s.find(name);
    if (it == s.end()) {
      if (there) {
        *why = name + " is there";
        return false;
      }
      continue;
    }
    if (!there) {
      *why = name + " is missing";
      return false;
    }
    if (rows != it->second.rows) {
      *why = name + " holds [" + rows_text(rows) + "], expected [" + rows_text(it->second.rows) + "]";
      return false;
    }
  }
  return true;
}

// The server's own checks of every table and index of `s`.
void validate_all(NativeClient& c, const State& s, const std::string& label) {
  for (const auto& [name, t] : s) {
    const Answer v = c.execute("validate table " + name);
    CHECK(!failed(v), label + ": validate table " + name + ": " + show(v));
    (void)c.commit();
    for (const std::string& index : t.indexes) {
      const Answer w = c.execute("validate index " + name + "." + index);
      CHECK(!failed(w), label + ": validate index " + name + "." + index + ": " + show(w));
      (void)c.commit();
    }
  }
}

bool log_in(NativeClient& c, uint16_t port, const std::string& login) {
  return c.open_session(port, login, "rowan-definition-crash-wire");
}

// ---- fixed cases ---------------------------------------------------------------------------

struct FixedCase {
  const char* what;
  std::vector<const char*> statements;
  State expected;  // after the kill and the restart
};

void run_fixed_cases(rowan_test::ScratchServer& server, const std::string& login) {
  // Rows whose long values take pages of their own.
  static const std::string long_rows = "insert into b4 values (1, 1, '" + std::string(6000, 'x') + "'), (3, 3, '" +
                                       std::string(70000, 'y') + "')";
  const std::vector<FixedCase> cases = {
      {"created and filled, committed",
       {"create table a1 (k int primary key, v int)", "insert into a1 values (1, 10), (2, 20), (3, 30)", "commit"},
       {{"a1", {{{1, 10}, {2, 20}, {3, 30}}, {}}}}},
      {"created and filled, not committed",
       {"create table a2 (k int primary key, v int)", "insert into a2 values (1, 10), (2, 20)"},
       {{"a2", {{}, {}}}}},
      {"created and filled inside BEGIN TRANSACTION, committed",
       {"begin transaction", "create table a3 (k int primary key, v int)", "insert into a3 values (5, 50)", "commit"},
       {{"a3", {{{5, 50}}, {}}}}},
      {"created and filled inside BEGIN TRANSACTION, not committed",
       {"begin transaction", "create table a4 (k int primary key, v int)", "insert into a4 values (6, 60)"},
       {{"a4", {{}, {}}}}},
      {"created, filled, indexed and filled again, not committed",
       {"create table a5 (k int primary key, v int)", "insert into a5 values (1, 1), (2, 2)",
        "create index a5_v on a5 (v)", "insert into a5 values (3, 3)", "update a5 set v = v + 100 where k < 3"},
       {{"a5", {{{1, 1}, {2, 2}}, {"a5_v"}}}}},
      {"created, filled, then a checkpoint-free update committed",
       {"create table a6 (k int primary key, v int)", "create index a6_v on a6 (v)",
        "insert into a6 values (1, 1), (2, 2), (3, 3)", "commit", "update a6 set v = v * 7", "delete from a6 where k = 2",
        "commit"},
       {{"a6", {{{1, 7}, {3, 21}}, {"a6_v"}}}}},
      {"TRUNCATE committed",
       {"create table a7 (k int primary key, v int)", "create index a7_v on a7 (v)",
        "insert into a7 values (1, 1), (2, 2)", "commit", "truncate table a7", "commit",
        "insert into a7 values (9, 9)", "commit"},
       {{"a7", {{{9, 9}}, {"a7_v"}}}}},
      {"TRUNCATE without a COMMIT after it (it commits itself)",
       {"create table a8 (k int primary key, v int)", "insert into a8 values (1, 1), (2, 2)", "commit",
        "truncate table a8"},
       {{"a8", {{}, {}}}}},
      {"TRUNCATE commits the open work before it; the rows after it left open",
       {"create table a9 (k int primary key, v int)", "create index a9_v on a9 (v)",
        "insert into a9 values (1, 1), (2, 2)", "commit", "insert into a9 values (3, 3)", "update a9 set v = 5 where k = 1",
        "truncate table a9", "insert into a9 values (4, 4)"},
       {{"a9", {{}, {"a9_v"}}}}},
      {"TRUNCATE inside BEGIN TRANSACTION between changes of another table, then a COMMIT",
       {"create table b1 (k int primary key, v int)", "create table b2 (k int primary key, v int)",
        "insert into b1 values (1, 1), (2, 2)", "commit", "begin transaction", "insert into b2 values (1, 10)",
        "insert into b1 values (3, 3)", "truncate table b1", "insert into b1 values (7, 7)",
        "insert into b2 values (2, 20)", "commit", "delete from b2 where k = 1"},
       {{"b1", {{{7, 7}}, {}}}, {"b2", {{{1, 10}, {2, 20}}, {}}}}},
      // Replay runs a logged TRUNCATE as the user who ran it: a user with ALTER on the
      // table (fast path, logged as that user's statement); one with DELETE alone empties it
      // row by row, inside its transaction.
      {"TRUNCATE by a user granted ALTER, replayed as that user",
       {"create table c1 (k int primary key, v int)", "create index c1_v on c1 (v)",
        "insert into c1 values (1, 1), (2, 2)", "commit", "grant connect to jo identified by 'Jo-Pw-41'",
        "grant alter, insert, select on c1 to jo", "jo> insert into admin.c1 values (3, 3)",
        "jo> truncate table admin.c1", "jo> insert into admin.c1 values (4, 4)", "jo> commit",
        "jo> insert into admin.c1 values (5, 5)"},
       {{"c1", {{{4, 4}}, {"c1_v"}}}}},
      {"TRUNCATE by a user granted DELETE alone is a delete of its transaction",
       {"create table c2 (k int primary key, v int)", "insert into c2 values (1, 1), (2, 2)", "commit",
        "grant connect to di identified by 'Di-Pw-42'", "grant delete, select on c2 to di",
        "di> truncate table admin.c2"},
       {{"c2", {{{1, 1}, {2, 2}}, {}}}}},
      {"TRUNCATE of a table with long values, then new rows",
       {"create table b4 (k int primary key, v int, note long varchar)", long_rows.c_str(), "commit",
        "truncate table b4", "insert into b4 values (2, 2, 'short')", long_rows.c_str(), "commit",
        "truncate table b4", "insert into b4 values (5, 5, 'five')", "commit"},
       {{"b4", {{{5, 5}}, {}}}}},
      {"TRUNCATE twice with rows between, the second left without a COMMIT after it",
       {"create table b3 (k int primary key, v int)", "insert into b3 values (1, 1), (2, 2)", "commit",
        "truncate table b3", "insert into b3 values (5, 5), (6, 6)", "truncate table b3",
        "insert into b3 values (8, 8)", "commit", "insert into b3 values (9, 9)"},
       {{"b3", {{{8, 8}}, {}}}}},
  };
  // The passwords of the users the cases make.
  const std::map<std::string, std::string> passwords = {{"jo", "Jo-Pw-41"}, {"di", "Di-Pw-42"}};
  for (const FixedCase& k : cases) {
    {
      NativeClient c;
      CHECK(log_in(c, server.port(), login), std::string(k.what) + ": log in");
      // A statement "user> text" runs on a session of that user, made on first use.
      std::map<std::string, std::unique_ptr<NativeClient>> users;
      for (const char* statement : k.statements) {
        NativeClient* on = &c;
        std::string sql = statement;
        if (const size_t mark = sql.find("> "); mark != std::string::npos) {
          const std::string user = sql.substr(0, mark);
          sql = sql.substr(mark + 2);
          auto& session = users[user];
          if (session == nullptr) {
            session = std::make_unique<NativeClient>();
            CHECK(log_in(*session, server.port(), "UID=" + user + ";PWD=" + passwords.at(user) + ";DBN=defcrash"),
                  std::string(k.what) + ": log in as " + user);
          }
          on = session.get();
        }
        const Answer a = sql == "commit" ? on->commit() : on->execute(sql);
        CHECK(!failed(a), std::string(k.what) + ": " + statement + ": " + show(a));
      }
      // The connection stays open: its last transaction is killed with the server.
      const bool restarted = server.kill_and_restart();
      CHECK(restarted, std::string(k.what) + ": restart after SIGKILL: " + server.log());
      if (!restarted) return;
    }
    NativeClient c;
    CHECK(log_in(c, server.port(), login), std::string(k.what) + ": log in after the restart");
    std::set<std::string> names;
    for (const auto& [name, t] : k.expected) names.insert(name);
    std::string why;
    CHECK(holds(c, k.expected, names, &why), std::string(k.what) + ": " + why);
    validate_all(c, k.expected, k.what);
    c.disconnect();
  }
}

// ---- random rounds ---------------------------------------------------------------------------

struct Workload {
  std::mt19937 rng;
  State committed;
  State working;
  int next_table = 1;
  int next_index = 1;
  std::set<std::string> names;  // every table name ever used

  explicit Workload(uint32_t seed) : rng(seed) {}
  int pick(int n) { return int(rng() % uint32_t(n)); }
  std::string any_table() {
    auto it = working.begin();
    std::advance(it, pick(int(working.size())));
    return it->first;
  }
};

// One statement of the workload: its text, the working state it leaves and whether it
// commits (a commit or a definition, which commits the open work first).
struct Planned {
  std::string sql;
  bool is_commit = false;
  bool definition = false;
  State after;
};

Planned plan_step(Workload& w) {
  Planned p;
  p.after = w.working;
  const int roll = w.pick(100);
  if (w.working.empty() || (roll < 8 && w.working.size() < 6)) {
    const std::string name = "w" + std::to_string(w.next_table++);
    p.sql = "create table " + name + " (k int primary key, v int)";
    p.definition = true;
    p.after[name] = Table{};
    w.names.insert(name);
    return p;
  }
  const std::string t = w.any_table();
  Table& table = p.after[t];
  if (roll >= 96 && w.working.size() > 2) {
    p.sql = "drop table " + t;
    p.definition = true;
    p.after.erase(t);
  } else if (roll < 15 && table.indexes.size() < 2) {
    const std::string index = "i" + std::to_string(w.next_index++);
    p.sql = "create index " + index + " on " + t + " (v)";
    p.definition = true;
    table.indexes.insert(index);
  } else if (roll < 50) {
    const int count = 1 + w.pick(5);
    p.sql = "insert into " + t + " values ";
    int added = 0;
    for (int i = 0; i < count * 4 && added < count; ++i) {
      const int k = w.pick(400);
      if (table.rows.count(k)) continue;
      const int v = w.pick(1000);
      table.rows[k] = v;
      p.sql += std::string(added == 0 ? "" : ", ") + "(" + std::to_string(k) + ", " + std::to_string(v) + ")";
      ++added;
    }
    if (added == 0) {
      p.sql = "commit";
      p.is_commit = true;
      p.after = w.working;
    }
  } else if (roll < 66) {
    const int from = w.pick(400), span = 1 + w.pick(120), d = 1 + w.pick(9);
    p.sql = "update " + t + " set v = v + " + std::to_string(d) + " where k between " + std::to_string(from) + " and " +
            std::to_string(from + span);
    for (auto& [k, v] : table.rows) {
      if (k >= from && k <= from + span) v += d;
    }
  } else if (roll < 76) {
    const int from = w.pick(400), span = 1 + w.pick(60);
    p.sql = "delete from " + t + " where k between " + std::to_string(from) + " and " + std::to_string(from + span);
    for (auto it = table.rows.begin(); it != table.rows.end();) {
      it = it->first >= from && it->first <= from + span ? table.rows.erase(it) : std::next(it);
    }
  } else if (roll < 81) {
    // A definition: the open work is committed first, then the emptied table.
    p.sql = "truncate table " + t;
    p.definition = true;
    table.rows.clear();
  } else {
    p.sql = "commit";
    p.is_commit = true;
  }
  return p;
}

void run_rounds(rowan_test::ScratchServer& server, const std::string& login, int rounds, uint32_t seed) {
  Workload w(seed);
  for (int round = 1; round <= rounds && g_failures == 0; ++round) {
    const int delay_ms = 30 + w.pick(900);
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      server.kill_now();
      killed = true;
    });
    // The states a crash may recover: the committed one, and a second one while a
    // committing request is on its way. A kill before the login leaves the committed one.
    std::vector<State> candidates{w.committed};
    int steps = 0;
    {
      NativeClient c;
      // A kill before the login ends the round with nothing sent.
      const bool in = log_in(c, server.port(), login);
      if (!in) killer.join();
      CHECK(in || killed, "round " + std::to_string(round) + ": log in");
      while (in && !killed) {
        Planned p = plan_step(w);
        candidates = {w.committed};
        // A definition commits the open work first, then itself.
        if (p.definition) candidates.push_back(w.working);
        if (p.is_commit || p.definition) candidates.push_back(p.after);
        const Answer a = p.is_commit ? c.commit() : c.execute(p.sql);
        if (!a.well_formed || !a.completed) break;  // the server is gone: outcome unknown
        CHECK(!failed(a), "round " + std::to_string(round) + " step " + std::to_string(steps) + ": " + p.sql + ": " +
                              show(a));
        if (failed(a)) break;
        w.working = p.after;
        if (p.is_commit || p.definition) w.committed = w.working;
        candidates = {w.committed};
        ++steps;
      }
    }
    if (killer.joinable()) killer.join();
    // The killed state, for a look when the restart fails.
    const std::string killed_copy = server.dir() + "-killed";
    (void)std::system(("rm -rf '" + killed_copy + "' && cp -r '" + server.dir() + "' '" + killed_copy + "'").c_str());
    const bool restarted = server.start_again();
    CHECK(restarted, "round " + std::to_string(round) + ": restart after SIGKILL: " + server.log());
    if (!restarted) {
      std::fprintf(stderr, "the killed database is kept in %s\n", killed_copy.c_str());
      return;
    }
    NativeClient c;
    CHECK(log_in(c, server.port(), login), "round " + std::to_string(round) + ": log in after the restart");
    std::string why;
    std::string whys;
    bool matched = false;
    for (const State& s : candidates) {
      if (holds(c, s, w.names, &why)) {
        w.committed = s;
        matched = true;
        break;
      }
      whys += " [" + why + "]";
    }
    CHECK(matched, "round " + std::to_string(round) + " (seed " + std::to_string(seed) + ", killed after " +
                       std::to_string(delay_ms) + " ms, " + std::to_string(steps) + " steps): no acknowledged state:" +
                       whys);
    w.working = w.committed;
    validate_all(c, w.committed, "round " + std::to_string(round));
    size_t rows = 0;
    for (const auto& [name, t] : w.committed) rows += t.rows.size();
    std::printf("round %d: killed after %d ms, %d steps acknowledged, %zu tables, %zu rows\n", round, delay_ms, steps,
                w.committed.size(), rows);
    c.disconnect();
    (void)std::system(("rm -rf '" + killed_copy + "'").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_path;
  int rounds = 6;
  uint32_t seed = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("ROWAN_DEFINITION_CRASH_SEED")) seed = uint32_t(std::strtoul(s, nullptr, 10));
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) server_path = argv[++i];
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) seed = uint32_t(std::strtoul(argv[++i], nullptr, 10));
  }
  if (server_path.empty()) {
    std::fprintf(stderr, "usage: rowan-definition-crash-wire --server <rowan-server> [--rounds N] [--seed S]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("seed %u\n", seed);
  rowan_test::ScratchServer server;
  if (!server.start(server_path, "defcrash")) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server.log().c_str());
    return 1;
  }
  const std::string login = "UID=admin;PWD=rowan;DBN=defcrash";
  run_fixed_cases(server, login);
  if (g_failures == 0) run_rounds(server, login, rounds, seed);
  if (server.stop() != 0) {
    std::fprintf(stderr, "the server did not stop cleanly:\n%s\n", server.log().c_str());
    ++g_failures;
  }
  std::printf("%s\n", g_failures == 0 ? "definition_crash_wire: passed" : "definition_crash_wire: failed");
  return g_failures == 0 ? 0 : 1;
}
