// Prepared searched UPDATE and DELETE over the wire keep their plans between executions: a
// statement prepared once through the project's client library and executed many times with
// random values is optimized once (the database's counter 74 grows by one per execution
// after the first), and the table equals SQLite's after every execution. Then a table of
// steps after which the next execution must plan again (an index made here or by another
// connection, the table dropped and made again, an option set, values of another type, a
// failed execution: a duplicate key, a check, a NULL for a NOT NULL column, a string too long
// for its column) or may run the kept plan (a commit, a rollback, rows changed elsewhere),
// with the table checked against SQLite after each.
//
//   rowan-kept-change-wire --server <rowan-server> [--rounds N]   (300 executions by default)
#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "wire/wire_check.h"
#include "common/loopback_port.h"
#include "common/server_process.h"

namespace {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::Item;
using rowan_client::NativeClient;

std::string g_server_path;
uint16_t g_port = 0;
using wire_check::g_failures;

// The scratch server of the run; a server that does not stop cleanly fails the run.
struct KeptServer {
  rowan_test::ScratchServer scratch;
  uint16_t port = 0;
  bool start() {
    if (!scratch.start(g_server_path, "kept")) {
      std::fprintf(stderr, "the server did not start:\n%s\n", scratch.log().c_str());
      return false;
    }
    port = scratch.port();
    return true;
  }
  ~KeptServer() {
    if (g_failures != 0 && std::getenv("ROWAN_SHOW_SERVER_OUTPUT") != nullptr) {
      std::fprintf(stderr, "the server's output:\n%s\n", scratch.log().c_str());
    }
    const std::string output = scratch.log();
    if (port != 0 && scratch.stop() != 0) {
      std::fprintf(stderr, "the server did not stop cleanly:\n%s\n", output.c_str());
      ++g_failures;
    }
  }
};

Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

std::string show(const Answer& a) {
  std::string s = "items:";
  for (const Item& i : a.items) s += " " + std::to_string(i.code);
  if (a.error) s += " error " + std::to_string(a.error->sql_code) + " '" + a.error->text + "'";
  return s;
}

bool failed(const Answer& a) { return !a.well_formed || (a.error && a.error->sql_code < 0); }

using Row = std::vector<std::string>;

std::string show_rows(const std::vector<Row>& rows) {
  std::string s;
  for (const Row& r : rows) {
    s += "(";
    for (size_t i = 0; i < r.size(); ++i) s += (i ? "," : "") + r[i];
    s += ")";
  }
  return s;
}

struct Value {
  enum Kind { kInt, kText, kNull } kind = kInt;
  int32_t i = 0;
  std::string t;
  static Value n(int32_t v) { return Value{kInt, v, {}}; }
  static Value text(std::string v) { return Value{kText, 0, std::move(v)}; }
  static Value null() { return Value{kNull, 0, {}}; }
};

Bytes value_items(const std::vector<Value>& values) {
  Bytes items;
  for (const Value& v : values) {
    if (v.kind == Value::kInt) rowan_client::put_item(&items, 112, le(uint32_t(v.i), 4));
    if (v.kind == Value::kText) rowan_client::put_item(&items, 125, v.t);
    if (v.kind == Value::kNull) rowan_client::put_empty(&items, 103);
  }
  return items;
}

std::string show_values(const std::vector<Value>& values) {
  std::string s = "[";
  for (const Value& v : values) {
    s += s.size() > 1 ? ", " : "";
    s += v.kind == Value::kInt ? std::to_string(v.i) : v.kind == Value::kText ? "'" + v.t + "'" : "NULL";
  }
  return s + "]";
}

struct Session {
  NativeClient rowan;
  sqlite3* lite = nullptr;
  ~Session() {
    if (lite != nullptr) sqlite3_close(lite);
    if (rowan.is_open()) rowan.disconnect();
  }
  void run(const std::string& sql) {
    const Answer a = rowan.execute(sql);
    CHECK(!failed(a), sql + ": " + show(a));
    lite_run(sql);
  }
  void lite_run(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, &message);
    CHECK(rc == SQLITE_OK, sql + " (SQLite): " + (message != nullptr ? message : ""));
    sqlite3_free(message);
  }
  uint32_t prepare(const std::string& sql) {
    const Answer a = rowan.prepare(sql);
    CHECK(a.statement_handle && *a.statement_handle >= 65536, "prepare " + sql + ": " + show(a));
    return a.statement_handle.value_or(0);
  }
  void commit() {
    CHECK(!rowan.commit().error, "commit");
  }
};

std::vector<Row> query_rows(Session& s, const std::string& sql) {
  const Answer a = s.rowan.execute(sql);
  rowan_client::ResultSet result;
  std::vector<Row> out;
  CHECK(a.well_formed && !a.error && rowan_client::decode_result(a.items, &result), sql + ": " + show(a));
  for (const auto& r : result.rows) {
    Row row;
    for (const auto& v : r) row.push_back(rowan_client::value_text(v).value_or("NULL"));
    out.push_back(row);
  }
  return out;
}

std::vector<Row> lite_rows(sqlite3* lite, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::vector<Row> out;
  CHECK(sqlite3_prepare_v2(lite, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "SQLite prepares " + sql);
  if (st == nullptr) return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      r.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(r);
  }
  sqlite3_finalize(st);
  return out;
}

// Runs the statement in SQLite with the values: whether it succeeded.
bool lite_change(sqlite3* lite, const std::string& sql, const std::vector<Value>& values) {
  sqlite3_stmt* st = nullptr;
  CHECK(sqlite3_prepare_v2(lite, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "SQLite prepares " + sql);
  if (st == nullptr) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    if (v.kind == Value::kInt) sqlite3_bind_int(st, int(i) + 1, v.i);
    if (v.kind == Value::kText) sqlite3_bind_text(st, int(i) + 1, v.t.c_str(), int(v.t.size()), SQLITE_TRANSIENT);
    if (v.kind == Value::kNull) sqlite3_bind_null(st, int(i) + 1);
  }
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

// The database's counter of plans taken again (counter 74, to which each connection adds).
int64_t plans_reused(Session& s) {
  const std::vector<Row> r = query_rows(s, "select db_property(74)");
  s.commit();
  CHECK(r.size() == 1 && r[0].size() == 1, "db_property(74): " + show_rows(r));
  return r.size() == 1 && r[0].size() == 1 ? std::atoll(r[0][0].c_str()) : -1;
}

const char* kTable =
    "create table acc (id int primary key, bal int not null, note varchar(12), check (bal > -1000))";
const char* kRows = "select id, bal, note from acc order by id";

void load_rows(Session& s) {
  std::string sql = "insert into acc values ";
  for (int id = 1; id <= 120; ++id) {
    sql += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id * 7 % 50) + ", " +
           (id % 11 == 0 ? std::string("NULL") : "'n" + std::to_string(id % 9) + "'") + ")";
  }
  s.run(sql);
  s.commit();
}

void same_rows(Session& s, const std::string& label) {
  const std::vector<Row> got = query_rows(s, kRows);
  const std::vector<Row> want = lite_rows(s.lite, kRows);
  CHECK(got == want, label + ": the table differs from SQLite's: " + show_rows(got) + " against " + show_rows(want));
}

// One execution in both: the outcome (success or error) and then the whole table agree.
// Answers whether Rowan's execution succeeded.
bool execute_both(Session& s, uint32_t statement, const std::string& sql, const std::vector<Value>& values,
                  const std::string& label, bool lite_too = true) {
  const Answer a = s.rowan.execute_prepared(statement, 0, value_items(values));
  const bool ours = a.well_formed && !(a.error && a.error->sql_code < 0);
  CHECK(a.well_formed, label + ": the answer: " + show(a));
  if (lite_too) {
    const bool theirs = lite_change(s.lite, sql, values);
    CHECK(ours == theirs, label + " " + show_values(values) + ": Rowan " + (ours ? "succeeded" : show(a)) + ", SQLite " +
                              (theirs ? "succeeded" : "failed"));
  }
  s.commit();
  same_rows(s, label + " " + show_values(values));
  return ours;
}

// Each statement executed `rounds` times with random values: every execution's table is
// SQLite's, and every execution after the first runs the plan of the first (or, for a
// statement whose plan cannot hold its values, none does).
void plans_kept_over_executions(Session& s, int rounds) {
  std::mt19937 random(2026);
  auto any = [&](int n) { return int32_t(random() % uint32_t(n)); };
  struct Kept {
    const char* label;
    const char* sql;
    std::function<std::vector<Value>()> values;
    bool kept;  // whether executions after the first reuse the plan
  };
  const std::vector<Kept> statements = {
      {"an increment by key", "update acc set bal = bal + ? where id = ?",
       [&] { return std::vector<Value>{Value::n(any(21) - 10), Value::n(any(130))}; }, true},
      {"two columns over a key range", "update acc set note = ?, bal = ? where id > ? and id <= ?",
       [&] {
         const int32_t low = any(125);
         return std::vector<Value>{Value::text("t" + std::to_string(any(1000))), Value::n(any(500)), Value::n(low),
                                   Value::n(low + any(6))};
       },
       true},
      {"a search on a column without an index", "update acc set bal = bal * 2 - ? where bal between ? and ?",
       [&] {
         const int32_t low = any(60);
         return std::vector<Value>{Value::n(low), Value::n(low), Value::n(low + 3)};
       },
       true},
      {"a sub-query with a marker in the SET list",
       "update acc set bal = (select max(a2.bal) from acc a2 where a2.id < ?) where id = ?",
       // The sub-query always finds a row: a NULL would fail the NOT NULL column (and that
       // failed execution would keep no plan).
       [&] { return std::vector<Value>{Value::n(3 + any(128)), Value::n(1 + any(130))}; }, true},
      {"values from another table (UPDATE ... FROM)",
       "update acc set bal = upd.w + ? from upd where acc.id = upd.k and upd.k > ? and upd.k <= ?",
       [&] {
         const int32_t low = any(130);
         return std::vector<Value>{Value::n(any(9)), Value::n(low), Value::n(low + any(4))};
       },
       true},
      {"a SET value over a marker into a string column", "update acc set note = ? || 'x' where id = ?",
       [&] { return std::vector<Value>{Value::text("c" + std::to_string(any(100))), Value::n(any(130))}; }, false},
      {"no markers", "update acc set bal = bal + 1 where id = 7", [] { return std::vector<Value>{}; }, true},
      {"a delete by key", "delete from acc where id = ?", [&] { return std::vector<Value>{Value::n(any(130))}; }, true},
  };
  for (const Kept& k : statements) {
    const uint32_t statement = s.prepare(k.sql);
    const int64_t before = plans_reused(s);
    for (int round = 0; round < rounds; ++round) {
      const std::vector<Value> values = k.values();
      execute_both(s, statement, k.sql, values, std::string(k.label) + " round " + std::to_string(round));
      // Deleted rows come back now and then so that later deletes still find rows.
      if (round % 40 == 39 && std::strncmp(k.sql, "delete", 6) == 0) {
        s.run("delete from acc");
        s.commit();
        load_rows(s);
      }
    }
    const int64_t reused = plans_reused(s) - before;
    const int64_t expected = k.kept ? rounds - 1 : 0;
    CHECK(reused == expected, std::string(k.label) + ": plans reused over " + std::to_string(rounds) +
                                  " executions: " + std::to_string(reused) + ", expected " + std::to_string(expected));
    s.rowan.drop_statement(statement);
  }
}

// Steps after which the next execution of a kept UPDATE or DELETE plans again (rebuilt) or
// runs the kept plan; the table is SQLite's after each.
void steps_that_rebuild(Session& s) {
  NativeClient other;
  CHECK(other.open_session(g_port, "UID=admin;PWD=rowan;DBN=kept", "rowan-kept-change-wire-2"), "a second connection");
  auto theirs = [&](const std::string& change) {
    const Answer a = other.execute(change);
    CHECK(!failed(a), "the other connection: " + change + ": " + show(a));
    CHECK(!other.commit().error, "the other connection commits");
  };
  const std::string inc = "update acc set bal = bal + ? where id = ?";
  const std::string note = "update acc set note = ? where id = ?";
  const std::string del = "delete from acc where id = ? and bal < ?";
  const std::string rekey = "update acc set id = ? where id = ?";
  const std::string set_bal = "update acc set bal = ? where id = ?";
  uint32_t handles[5] = {s.prepare(inc), s.prepare(note), s.prepare(del), s.prepare(rekey), s.prepare(set_bal)};
  const std::string* texts[5] = {&inc, &note, &del, &rekey, &set_bal};
  enum { kInc, kNote, kDel, kRekey, kSetBal };
  struct Step {
    const char* label;
    std::function<void()> before;
    int statement;
    std::vector<Value> values;
    bool rebuilt;
    bool succeeds;
    bool model = true;  // SQLite runs it too (it stores what Rowan refuses in some steps)
  };
  auto nothing = [] {};
  // Every key of the steps is there to begin with.
  s.run("delete from acc");
  s.commit();
  load_rows(s);
  const std::vector<Step> steps = {
      {"the first increment", nothing, kInc, {Value::n(3), Value::n(10)}, true, true},
      {"a warm increment", nothing, kInc, {Value::n(4), Value::n(11)}, false, true},
      {"an index made here", [&] { s.run("create index acc_bal on acc (bal)"); }, kInc, {Value::n(5), Value::n(12)}, true,
       true},
      {"after the index", nothing, kInc, {Value::n(6), Value::n(13)}, false, true},
      {"rows changed by another connection",
       [&] {
         theirs("update acc set bal = bal + 1 where id < 60");
         s.lite_run("update acc set bal = bal + 1 where id < 60");
       },
       kInc, {Value::n(7), Value::n(14)}, false, true},
      {"an index made by another connection", [&] { theirs("create index acc_note on acc (note)"); }, kInc,
       {Value::n(8), Value::n(15)}, true, true},
      {"warm again", nothing, kInc, {Value::n(9), Value::n(16)}, false, true},
      {"a key given as a text", nothing, kInc, {Value::n(2), Value::text("17")}, true, true},
      {"a key given as a text again", nothing, kInc, {Value::n(2), Value::text("18")}, true, true},
      {"a key given as an integer again", nothing, kInc, {Value::n(1), Value::n(19)}, true, true},
      {"warm after the types changed back", nothing, kInc, {Value::n(1), Value::n(20)}, false, true},
      {"a check refuses the row", nothing, kInc, {Value::n(-100000), Value::n(21)}, false, false},
      {"after the refused check", nothing, kInc, {Value::n(1), Value::n(21)}, true, true},
      {"warm after the refusal", nothing, kInc, {Value::n(1), Value::n(22)}, false, true},
      {"a NULL for a NOT NULL column", nothing, kInc, {Value::null(), Value::n(23)}, false, false},
      {"after the NULL", nothing, kInc, {Value::n(2), Value::n(23)}, true, true},
      {"a commit between executions", [&] { s.commit(); }, kInc, {Value::n(3), Value::n(24)}, false, true},
      {"an option set", [&] {
         const Answer a = s.rowan.execute("set temporary option max_plans_cached = 20");
         CHECK(!failed(a), "set an option: " + show(a));
       }, kInc, {Value::n(3), Value::n(25)},
       true, true},
      {"the first note", nothing, kNote, {Value::text("short"), Value::n(30)}, true, true},
      {"a warm note", nothing, kNote, {Value::text("other"), Value::n(31)}, false, true},
      // Rowan refuses a string its column cannot hold (240); SQLite keeps it, so the model
      // is not run for this one.
      {"a note too long for its column", nothing, kNote, {Value::text("far too long a note"), Value::n(32)}, true,
       false, false},
      // Trailing blanks past the column's length are no cut: the plan's node holds 16
      // characters. A value of 16 characters then fits the node and must still be refused
      // when it is bound, before the kept plan runs (so the counter stays); no row has the
      // key: SQLite changes nothing either way.
      {"a note with trailing blanks", nothing, kNote, {Value::text("blank           "), Value::n(9999)}, true, true},
      {"a note of the node's length", nothing, kNote, {Value::text("sixteen chars ok"), Value::n(9999)}, true,
       false, false},
      // A text for an integer column is converted; one that is no number fails the statement
      // before any row, as the folded constant of a new plan does, also with the kept plan
      // (its node holds any text of up to five characters) and no row to change.
      {"a balance given as a text, for no row", nothing, kSetBal, {Value::text("55555"), Value::n(9999)}, true, true},
      {"a balance given as a text", nothing, kSetBal, {Value::text("4242"), Value::n(35)}, false, true},
      {"a text that is no number, for no row", nothing, kSetBal, {Value::text("abc"), Value::n(9999)}, false, false,
       false},
      {"a number for the balance", nothing, kSetBal, {Value::n(7), Value::n(36)}, true, true},
      {"a short note", nothing, kNote, {Value::text("short"), Value::n(33)}, true, true},
      {"a note after the short one", nothing, kNote, {Value::text("fits"), Value::n(32)}, false, true},
      {"the first rekey", nothing, kRekey, {Value::n(1000), Value::n(40)}, true, true},
      {"a rekey onto a key in use", nothing, kRekey, {Value::n(41), Value::n(1000)}, false, false},
      {"a rekey after the duplicate", nothing, kRekey, {Value::n(1001), Value::n(1000)}, true, true},
      {"a warm rekey", nothing, kRekey, {Value::n(1002), Value::n(1001)}, false, true},
      {"the first delete", nothing, kDel, {Value::n(50), Value::n(100)}, true, true},
      {"a warm delete", nothing, kDel, {Value::n(51), Value::n(100)}, false, true},
      {"the table dropped and made again",
       [&] {
         s.run("drop table acc");
         s.run(kTable);
         load_rows(s);
       },
       kDel, {Value::n(52), Value::n(100)}, true, true},
      {"a warm delete on the new table", nothing, kDel, {Value::n(53), Value::n(100)}, false, true},
      {"an increment on the new table", nothing, kInc, {Value::n(3), Value::n(54)}, true, true},
      {"a warm increment on the new table", nothing, kInc, {Value::n(3), Value::n(55)}, false, true},
      {"the table dropped and made again by another connection",
       [&] {
         theirs("drop table acc");
         theirs(kTable);
         s.lite_run("drop table acc");
         s.lite_run(kTable);
         std::string sql = "insert into acc values ";
         for (int id = 1; id <= 120; ++id) {
           sql += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 50) + ", 'b')";
         }
         theirs(sql);
         s.lite_run(sql);
       },
       kInc, {Value::n(4), Value::n(56)}, true, true},
      {"warm after the other connection's table", nothing, kInc, {Value::n(4), Value::n(57)}, false, true},
  };
  for (const Step& step : steps) {
    step.before();
    const int64_t at = plans_reused(s);
    const std::string& sql = *texts[step.statement];
    const bool lite_too = step.model;
    const bool ok = execute_both(s, handles[step.statement], sql, step.values, step.label, lite_too);
    CHECK(ok == step.succeeds, std::string(step.label) + ": the execution " + (ok ? "succeeded" : "failed"));
    const int64_t grown = plans_reused(s) - at;
    CHECK(grown == (step.rebuilt ? 0 : 1), std::string(step.label) + ": counter grew by " + std::to_string(grown));
  }
  // A rollback takes back what the kept plan changed; the plan runs again after it.
  {
    const int64_t at = plans_reused(s);
    const Answer a = s.rowan.execute_prepared(handles[kInc], 0, value_items({Value::n(500), Value::n(60)}));
    CHECK(!failed(a), "an increment rolled back: " + show(a));
    CHECK(!s.rowan.rollback().error, "rollback");
    same_rows(s, "after the rollback");
    execute_both(s, handles[kInc], inc, {Value::n(5), Value::n(60)}, "after the rollback");
    CHECK(plans_reused(s) - at == 2, "the plan ran across the rollback: " + std::to_string(plans_reused(s) - at));
  }
  for (uint32_t h : handles) s.rowan.drop_statement(h);
  other.disconnect();
}

// A kept plan over a declared temporary table is never kept; a statement dropped while it
// holds a plan frees it (the server's end checks for leaks under the sanitizers).
void temporary_and_dropped(Session& s) {
  CHECK(!failed(s.rowan.execute("declare local temporary table tt (a int primary key, b int)")), "declare tt");
  s.lite_run("create temporary table tt (a int primary key, b int)");
  s.run("insert into tt values (1, 10), (2, 20), (3, 30)");
  const char* sql = "update tt set b = b + ? where a = ?";
  const uint32_t t = s.prepare(sql);
  const int64_t at = plans_reused(s);
  for (int i = 0; i < 4; ++i) {
    const Answer a = s.rowan.execute_prepared(t, 0, value_items({Value::n(i), Value::n(1 + i % 3)}));
    CHECK(!failed(a), "over a temporary table: " + show(a));
    lite_change(s.lite, sql, {Value::n(i), Value::n(1 + i % 3)});
  }
  s.commit();
  CHECK(query_rows(s, "select a, b from tt order by a") == lite_rows(s.lite, "select a, b from tt order by a"),
        "the temporary table is SQLite's");
  CHECK(plans_reused(s) == at, "plans over a temporary table are not kept: " + std::to_string(plans_reused(s) - at));
  s.rowan.drop_statement(t);
  // Left holding a plan: the connection's end frees it.
  const uint32_t left = s.prepare("update acc set bal = bal + ? where id = ?");
  execute_both(s, left, "update acc set bal = bal + ? where id = ?", {Value::n(1), Value::n(5)}, "left holding a plan");
  execute_both(s, left, "update acc set bal = bal + ? where id = ?", {Value::n(1), Value::n(6)}, "left holding a plan");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 300;
  if (const char* scale = std::getenv("ROWAN_TEST_SCALE")) {
    const double f = std::atof(scale);
    if (f > 0 && f < 1) rounds = std::max(50, int(rounds * f));
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) g_server_path = argv[++i];
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  if (g_server_path.empty()) {
    std::fprintf(stderr, "usage: rowan-kept-change-wire --server <rowan-server> [--rounds N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  KeptServer server;
  if (!server.start()) return 1;
  g_port = server.port;
  {
    Session s;
    if (!s.rowan.open_session(server.port, "UID=admin;PWD=rowan;DBN=kept", "rowan-kept-change-wire")) {
      std::fprintf(stderr, "cannot log in\n");
      return 1;
    }
    sqlite3_open(":memory:", &s.lite);
    s.run(kTable);
    load_rows(s);
    s.run("create table upd (k int primary key, w int)");
    std::string sql = "insert into upd values ";
    for (int k = 1; k <= 130; ++k) sql += (k > 1 ? ", (" : "(") + std::to_string(k) + ", " + std::to_string(k * 3 % 17) + ")";
    s.run(sql);
    s.commit();
    plans_kept_over_executions(s, rounds);
    steps_that_rebuild(s);
    temporary_and_dropped(s);
  }
  if (g_failures != 0) {
    std::fprintf(stderr, "%d checks failed\n", g_failures);
    return 1;
  }
  std::printf("kept change wire: every check passed\n");
  return 0;
}
