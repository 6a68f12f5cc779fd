// Host parameters over the wire: statements prepared once through the project's client
// library and executed many times with changing values (INSERT, UPDATE, DELETE and queries,
// one- and several-row VALUES), against a real server on a new database; the same
// statements run in SQLite with the same values, and the tables must hold the same rows.
// Then a table of faults: a missing value (372), a value that does not convert (390), bytes
// that make no value of their type (392), a multi-row insert whose second row fails (no row
// stays); after each the prepared statement still works.
//
//   rowan-params-wire --server <rowan-server> [--rounds N]
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/native_client.h"
#include "wire/wire_check.h"
#include "common/loopback_port.h"
#include "common/server_process.h"

#ifdef ROWAN_PARAMS_WIRE_CTLIB
#include <ctpublic.h>
#endif

namespace {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::NativeClient;

std::string g_server_path;
using wire_check::g_failures;

// A server on a new database in its own folder; stopped with SIGTERM.
struct Server {
  std::unique_ptr<rowan_test::ServerProcess> process;
  uint16_t port = 0;
  std::string dir, name;
  bool start() {
    char templ[] = "/tmp/rowan-params-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    dir = templ;
    port = rowan_test::free_loopback_port();
    name = "params" + std::to_string(getpid()) + "_" + std::to_string(port);
    process = std::make_unique<rowan_test::ServerProcess>(
        g_server_path, rowan_test::server_arguments(name, port, dir + "/params.db", "64m"), dir);
    if (process->wait_for_output("ready for requests")) return true;
    std::fprintf(stderr, "the server did not start:\n%s\n", process->output().c_str());
    return false;
  }
  ~Server() {
    if (process != nullptr && process->stop() != 0) {
      std::fprintf(stderr, "the server did not stop cleanly:\n%s\n", process->output().c_str());
      ++g_failures;
    }
    process.reset();
    if (!dir.empty() && std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::perror("rm");
  }
};

// ---- Parameter values (native value items) ---------------------------------------------------

// One value as the client sends it: NULL, an INT (item 112), a BIGINT (104), a VARCHAR
// (125) or raw bytes under any item code (for malformed values).
struct Param {
  enum Kind { Null, Int, BigInt, Text, Raw } kind = Null;
  int64_t number = 0;
  std::string text;
  uint8_t code = 0;
  static Param null() { return {}; }
  static Param i32(int64_t v) { return {Int, v, {}, 0}; }
  static Param i64(int64_t v) { return {BigInt, v, {}, 0}; }
  static Param str(std::string s) { return {Text, 0, std::move(s), 0}; }
  static Param raw(uint8_t code, std::string bytes) { return {Raw, 0, std::move(bytes), code}; }
};

Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

Bytes items_of(const std::vector<Param>& params) {
  Bytes items;
  for (const Param& p : params) {
    switch (p.kind) {
      case Param::Null: rowan_client::put_empty(&items, 103); break;
      case Param::Int: rowan_client::put_item(&items, 112, le(uint64_t(p.number), 4)); break;
      case Param::BigInt: rowan_client::put_item(&items, 104, le(uint64_t(p.number), 8)); break;
      case Param::Text: rowan_client::put_item(&items, 125, p.text); break;
      case Param::Raw: rowan_client::put_item(&items, p.code, p.text); break;
    }
  }
  return items;
}

void bind_sqlite(sqlite3_stmt* s, const std::vector<Param>& params) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  for (size_t i = 0; i < params.size(); ++i) {
    const int at = int(i) + 1;
    switch (params[i].kind) {
      case Param::Null: sqlite3_bind_null(s, at); break;
      case Param::Int: case Param::BigInt: sqlite3_bind_int64(s, at, params[i].number); break;
      case Param::Text: case Param::Raw: sqlite3_bind_text(s, at, params[i].text.c_str(), -1, SQLITE_TRANSIENT); break;
    }
  }
}

std::string show(const Answer& a) { return wire_check::answer_text(a); }

// A failure is an error record with a negative code (a positive one is a warning).
bool failed(const Answer& a) { return !a.well_formed || (a.error && a.error->sql_code < 0); }

// ---- The two databases -------------------------------------------------------------------------

struct Both {
  NativeClient rowan;
  sqlite3* lite = nullptr;
  ~Both() {
    if (lite != nullptr) {
      while (sqlite3_stmt* st = sqlite3_next_stmt(lite, nullptr)) sqlite3_finalize(st);
      sqlite3_close(lite);
    }
    if (rowan.is_open()) rowan.disconnect();
  }

  void run(const std::string& sql) {
    const Answer a = rowan.execute(sql);
    CHECK(!failed(a), sql + ": " + show(a));
    char* message = nullptr;
    CHECK(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK,
          sql + " (SQLite): " + (message != nullptr ? message : ""));
    sqlite3_free(message);
    commit();
  }
  void commit() {
    const Answer c = rowan.commit();
    CHECK(!failed(c), "commit: " + show(c));
  }

};

// A prepared statement on both sides.
struct Prepared {
  uint32_t handle = 0;
  sqlite3_stmt* lite = nullptr;
  std::string sql;
};

Prepared prepare(Both& db, const std::string& sql) {
  Prepared p;
  p.sql = sql;
  const Answer a = db.rowan.prepare(sql);
  CHECK(!failed(a) && a.statement_handle && *a.statement_handle != 0, "prepare " + sql + ": " + show(a));
  if (a.statement_handle) p.handle = *a.statement_handle;
  CHECK(sqlite3_prepare_v2(db.lite, sql.c_str(), -1, &p.lite, nullptr) == SQLITE_OK, "SQLite prepare " + sql);
  return p;
}

// Executes a change on both sides with the same values; the two must agree on success.
// Rowan's answer is returned (its error, when any).
Answer change(Both& db, const Prepared& p, const std::vector<Param>& params) {
  const Answer a = db.rowan.execute_prepared(p.handle, 0, items_of(params));
  bind_sqlite(p.lite, params);
  const int rc = sqlite3_step(p.lite);
  const bool lite_ok = rc == SQLITE_DONE;
  CHECK(failed(a) == !lite_ok, p.sql + ": Rowan " + show(a) + ", SQLite " + (lite_ok ? "ok" : sqlite3_errmsg(db.lite)));
  return a;
}

// The values of a query's rows as texts: every value item of the answer until the end of the
// rows (item 101), NULL for item 103. Integer items are read as numbers, VARCHAR as text.
std::vector<std::string> answer_values(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& it : a.items) {
    if (it.code == 101) break;
    auto number = [&](int n) {
      uint64_t v = 0;
      for (int i = 0; i < n; ++i) v |= uint64_t(it.data[size_t(i)]) << (8 * i);
      if (n < 8 && (v >> (8 * n - 1)) != 0) v |= ~uint64_t{0} << (8 * n);
      return std::to_string(int64_t(v));
    };
    switch (it.code) {
      case 103: out.push_back("NULL"); break;  // a NULL value (descriptions carry none)
      case 117: if (it.data.size() == 2) { out.push_back(number(2)); } break;
      case 112: if (it.data.size() == 4) { out.push_back(number(4)); } break;
      case 104: if (it.data.size() == 8) { out.push_back(number(8)); } break;
      case 125: out.push_back(std::string(it.data.begin(), it.data.end())); break;
      default: break;
    }
  }
  return out;
}

std::vector<std::string> lite_values(const Prepared& p, const std::vector<Param>& params) {
  std::vector<std::string> out;
  bind_sqlite(p.lite, params);
  while (sqlite3_step(p.lite) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(p.lite); ++c) {
      const unsigned char* t = sqlite3_column_text(p.lite, c);
      out.push_back(t == nullptr ? "NULL" : reinterpret_cast<const char*>(t));
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : "|") + x;
  return s;
}

// A prepared query on both sides with the same values: the same values in the same order.
void same_query(Both& db, const Prepared& p, const std::vector<Param>& params, const std::string& label) {
  const Answer a = db.rowan.execute_prepared(p.handle, 0, items_of(params));
  CHECK(!failed(a), label + ": " + show(a));
  const std::string got = joined(answer_values(a));
  const std::string want = joined(lite_values(p, params));
  CHECK(got == want, label + ": Rowan [" + got + "], SQLite [" + want + "]");
  db.commit();
}

// Every row of the account table, key by key, through the prepared point query.
void same_accounts(Both& db, const Prepared& point, int keys, const std::string& label) {
  for (int k = 0; k < keys; ++k) same_query(db, point, {Param::i32(k)}, label + " key " + std::to_string(k));
}

// ---- Plans kept by prepared queries -------------------------------------------------------------

// The database's counter of plans taken from a cache (counter 74, which the connection's
// adds to; the test's database serves this connection's prepared queries only).
int64_t plans_reused(Both& db) {
  const Answer a = db.rowan.execute("select db_property(74)");
  const std::vector<std::string> v = answer_values(a);
  CHECK(!failed(a) && v.size() == 1, "db_property(74): " + show(a));
  db.commit();
  return v.size() == 1 ? std::atoll(v[0].c_str()) : -1;
}

// A prepared query runs on the plan of its first execution again, with each execution's
// values in its parameter nodes: every answer as SQLite has it, the counter of reused plans
// rising with every execution; a definition on the table (this connection's or another's),
// an option set, values of another type, a longer text than the plan was made for or a NULL
// at the build never reuse a plan made before.
void plan_reuse(Both& db, uint16_t port) {
  db.run("create table pr (k int primary key, v int, s varchar(30), m decimal(10, 2))");
  Prepared fill = prepare(db, "insert into pr values (?, ?, ?, ?)");
  for (int k = 0; k < 200; ++k) {
    change(db, fill, {Param::i32(k), Param::i32((k * 37) % 50), Param::str("s" + std::to_string(k % 17)),
                      Param::raw(115, std::to_string(k % 9) + "." + std::to_string(k % 100))});
  }
  db.commit();
  Prepared by_range = prepare(db, "select k, v, s from pr where k >= ? and k < ? and v <> ? order by k");
  Prepared by_text = prepare(db, "select k from pr where s = ? order by k");
  Prepared by_decimal = prepare(db, "select k from pr where m > ? and k < ? order by k");
  Prepared counted = prepare(db, "select count(*) from pr where v = ?");
  Prepared no_markers = prepare(db, "select count(*), sum(v) from pr");
  Prepared by_wide_key = prepare(db, "select v, s from pr where k = ?");
  Prepared patterned = prepare(db, "select k from pr where s like ? and k between ? and ? order by k");
  Prepared listed = prepare(db, "select k, s from pr where k in (?, ?, ?) or v in (?, ?) order by k");
  // Markers inside sub-queries and the select list.
  Prepared nested = prepare(db,
                            "select k, v + ? from pr where k < ? and v in (select v from pr where k > ?) "
                            "and exists (select 1 from pr p2 where p2.k = pr.k + ?) order by k");

  // Each statement builds its plan at its first execution; every later one reuses it.
  std::mt19937 random(74);
  constexpr int kRuns = 250;
  struct Reuse {
    const char* label;
    const Prepared* statement;
    std::function<std::vector<Param>()> values;
    int reused;  // of kRuns executions
  };
  const Reuse reuses[] = {
      {"range", &by_range,
       [&] {
         const int low = int(random() % 220) - 10;
         return std::vector<Param>{Param::i32(low), Param::i32(low + int(random() % 30)), Param::i32(int(random() % 50))};
       },
       kRuns - 1},
      // Texts of one length and shorter ones reuse the plan made for the first.
      {"text", &by_text, [&] { return std::vector<Param>{Param::str("s" + std::to_string(10 + int(random() % 7)))}; },
       kRuns - 1},
      // A decimal sent as its text is converted to the column's type: folded in, never kept.
      {"decimal", &by_decimal,
       [&] {
         return std::vector<Param>{Param::raw(115, std::to_string(random() % 9) + ".5"), Param::i32(int(random() % 200))};
       },
       0},
      {"count", &counted, [&] { return std::vector<Param>{Param::i32(int(random() % 60))}; }, kRuns - 1},
      {"no markers", &no_markers, [] { return std::vector<Param>{}; }, kRuns - 1},
      {"like and between", &patterned,
       [&] {
         const int low = int(random() % 200);
         return std::vector<Param>{Param::str("s1" + std::string(random() % 2 ? "%" : "_")), Param::i32(low),
                                   Param::i32(low + int(random() % 80))};
       },
       kRuns - 1},
      {"in lists", &listed,
       [&] {
         return std::vector<Param>{Param::i32(int(random() % 210)), Param::i32(int(random() % 210)),
                                   Param::i32(int(random() % 210)), Param::i32(int(random() % 50)),
                                   Param::i32(int(random() % 50))};
       },
       kRuns - 1},
      {"nested",
       &nested,
       [&] {
         return std::vector<Param>{Param::i32(int(random() % 9)), Param::i32(int(random() % 60)),
                                   Param::i32(int(random() % 200)), Param::i32(int(random() % 3))};
       },
       kRuns - 1},
      // BIGINT values for an INT key, some beyond any INT: converted, folded in.
      {"wide key", &by_wide_key,
       [&] {
         const int64_t k = random() % 3 == 0 ? (int64_t{1} << 40) + int64_t(random() % 5) : int64_t(random() % 210);
         return std::vector<Param>{Param::i64(k)};
       },
       0},
  };
  for (const Reuse& r : reuses) {
    const int64_t before = plans_reused(db);
    for (int i = 0; i < kRuns; ++i) same_query(db, *r.statement, r.values(), std::string(r.label) + " run " + std::to_string(i));
    const int64_t reused = plans_reused(db) - before;
    CHECK(reused == r.reused, std::string(r.label) + ": plans reused over " + std::to_string(kRuns) + " runs: " + std::to_string(reused));
  }

  // Cases after which the next execution builds a new plan (the counter stays), and the one
  // after that reuses it again; the rows are right throughout.
  NativeClient other;
  CHECK(other.open_session(port, "UID=admin;PWD=rowan;DBN=params", "rowan-params-wire-2"), "second connection");
  struct Step {
    const char* label;
    std::function<void()> before;
    std::vector<Param> values;
    bool rebuilt;
  };
  const Prepared& q = by_range;
  const std::vector<Step> steps = {
      {"a warm run", [] {}, {Param::i32(5), Param::i32(40), Param::i32(3)}, false},
      {"an index on the table", [&] { db.run("create index pr_v on pr (v)"); }, {Param::i32(0), Param::i32(90), Param::i32(7)}, true},
      {"after the index", [] {}, {Param::i32(20), Param::i32(60), Param::i32(8)}, false},
      {"rows changed by another connection",
       [&] {
         CHECK(!failed(other.execute("update pr set v = v + 1 where k < 100")), "other update");
         CHECK(!failed(other.commit()), "other commit");
         char* message = nullptr;
         sqlite3_exec(db.lite, "update pr set v = v + 1 where k < 100", nullptr, nullptr, &message);
         sqlite3_free(message);
       },
       {Param::i32(0), Param::i32(100), Param::i32(9)}, false},
      {"an index made by another connection",
       [&] {
         const Answer a = other.execute("create index pr_s on pr (s)");
         CHECK(!failed(a), "other create index: " + show(a));
         other.commit();
       },
       {Param::i32(10), Param::i32(70), Param::i32(4)}, true},
      {"a warm run again", [] {}, {Param::i32(30), Param::i32(80), Param::i32(5)}, false},
      {"an option set", [&] { CHECK(!failed(db.rowan.execute("set temporary option isolation_level = 0")), "set option"); },
       {Param::i32(1), Param::i32(50), Param::i32(6)}, true},
      {"a text where the plan holds an INT", [] {}, {Param::str("12"), Param::i32(50), Param::i32(6)}, true},
      {"an INT again", [] {}, {Param::i32(3), Param::i32(33), Param::i32(2)}, true},
      {"the same types", [] {}, {Param::i32(4), Param::i32(44), Param::i32(2)}, false},
      {"a NULL", [] {}, {Param::null(), Param::i32(44), Param::i32(2)}, false},
  };
  for (const Step& step : steps) {
    step.before();
    const int64_t at = plans_reused(db);
    same_query(db, q, step.values, step.label);
    const int64_t grown = plans_reused(db) - at;
    CHECK(grown == (step.rebuilt ? 0 : 1), std::string(step.label) + ": counter grew by " + std::to_string(grown));
  }
  // A NULL at the build folds: that plan is not kept, the next run builds again.
  {
    Prepared fresh = prepare(db, "select k from pr where v = ? order by k");
    same_query(db, fresh, {Param::null()}, "a NULL at the build");
    const int64_t at = plans_reused(db);
    same_query(db, fresh, {Param::i32(7)}, "after a NULL at the build");
    same_query(db, fresh, {Param::i32(8)}, "reused after a NULL at the build");
    CHECK(plans_reused(db) - at == 1, "a plan built with a NULL is not kept");
    // A longer text than the plan's rebuilds; the same statement dropped and prepared again
    // starts afresh.
    const int64_t t0 = plans_reused(db);
    same_query(db, by_text, {Param::str("s1-but-a-much-longer-text")}, "a longer text");
    CHECK(plans_reused(db) - t0 == 0, "a longer text than the plan's rebuilds it");
  }
  other.disconnect();
}

#ifdef ROWAN_PARAMS_WIRE_CTLIB
// ---- TDS dynamic statements (FreeTDS Client-Library) -------------------------------------------

CS_RETCODE CS_PUBLIC ct_client_message(CS_CONTEXT*, CS_CONNECTION*, CS_CLIENTMSG* m) {
  std::fprintf(stderr, "ct-lib: %s\n", m->msgstring);
  return CS_SUCCEED;
}
std::string g_ct_server_message;
CS_RETCODE CS_PUBLIC ct_server_message(CS_CONTEXT*, CS_CONNECTION*, CS_SERVERMSG* m) {
  g_ct_server_message = m->text;
  return CS_SUCCEED;
}

// Sends the command; the first column of every row as text into *rows. False when a result
// failed.
bool ct_run(CS_COMMAND* cmd, std::vector<std::string>* rows) {
  if (ct_send(cmd) != CS_SUCCEED) return false;
  CS_INT type = 0;
  CS_RETCODE r;
  bool ok = true;
  while ((r = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (type == CS_CMD_FAIL) ok = false;
    if (type != CS_ROW_RESULT) continue;
    CS_DATAFMT f;
    std::memset(&f, 0, sizeof f);
    f.datatype = CS_CHAR_TYPE;
    f.maxlength = 100;
    f.count = 1;
    f.format = CS_FMT_NULLTERM;
    char buffer[101] = {};
    CS_INT length = 0;
    CS_SMALLINT indicator = 0;
    ct_bind(cmd, 1, &f, buffer, &length, &indicator);
    CS_INT fetched = 0;
    while (ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &fetched) == CS_SUCCEED) {
      if (rows != nullptr) rows->push_back(indicator == -1 ? "NULL" : buffer);
    }
  }
  return ok && r == CS_END_RESULTS;
}

bool ct_execute(CS_COMMAND* cmd, const char* id, const std::vector<CS_INT>& values, std::vector<std::string>* rows) {
  ct_dynamic(cmd, CS_EXECUTE, const_cast<CS_CHAR*>(id), CS_NULLTERM, nullptr, CS_UNUSED);
  std::vector<CS_INT> held = values;
  for (CS_INT& v : held) {
    CS_DATAFMT f;
    std::memset(&f, 0, sizeof f);
    f.datatype = CS_INT_TYPE;
    f.maxlength = sizeof(CS_INT);
    f.status = CS_INPUTVALUE;
    ct_param(cmd, &f, &v, sizeof v, 0);
  }
  return ct_run(cmd, rows);
}

// Dynamic statements prepared once and executed with values through TDS: INSERT, UPDATE and
// a query whose rows come back. (A query without rows is left out: Client-Library waits for
// more after its empty result.)
void tds_dynamic(const Server& server) {
  // FreeTDS finds the server by its name (a login naming another server is refused).
  const std::string& name = server.name;
  const std::string conf = server.dir + "/freetds.conf";
  std::ofstream(conf) << "[" << name << "]\n\thost = 127.0.0.1\n\tport = " << server.port << "\n\ttds version = 5.0\n";
  setenv("FREETDSCONF", conf.c_str(), 1);
  CS_CONTEXT* context = nullptr;
  CS_CONNECTION* connection = nullptr;
  CS_COMMAND* cmd = nullptr;
  CHECK(cs_ctx_alloc(CS_VERSION_100, &context) == CS_SUCCEED && ct_init(context, CS_VERSION_100) == CS_SUCCEED,
        "ct-lib set-up");
  ct_callback(context, nullptr, CS_SET, CS_CLIENTMSG_CB, reinterpret_cast<CS_VOID*>(ct_client_message));
  ct_callback(context, nullptr, CS_SET, CS_SERVERMSG_CB, reinterpret_cast<CS_VOID*>(ct_server_message));
  ct_con_alloc(context, &connection);
  ct_con_props(connection, CS_SET, CS_USERNAME, const_cast<char*>("admin"), CS_NULLTERM, nullptr);
  ct_con_props(connection, CS_SET, CS_PASSWORD, const_cast<char*>("rowan"), CS_NULLTERM, nullptr);
  const bool connected = ct_connect(connection, const_cast<char*>(name.c_str()), CS_NULLTERM) == CS_SUCCEED;
  CHECK(connected, "TDS login");
  if (connected && ct_cmd_alloc(connection, &cmd) == CS_SUCCEED) {
    ct_command(cmd, CS_LANG_CMD, const_cast<char*>("create table tds_d (k int primary key, v int)"), CS_NULLTERM,
               CS_UNUSED);
    CHECK(ct_run(cmd, nullptr), "TDS create table: " + g_ct_server_message);
    const char* texts[][2] = {{"ins", "insert into tds_d values (?, ?)"},
                              {"upd", "update tds_d set v = v + ? where k = ?"},
                              {"sel", "select v from tds_d where k = ?"}};
    for (const auto& t : texts) {
      ct_dynamic(cmd, CS_PREPARE, const_cast<char*>(t[0]), CS_NULLTERM, const_cast<char*>(t[1]), CS_NULLTERM);
      ct_run(cmd, nullptr);  // the prepare's answer (its description is not built yet)
    }
    for (CS_INT k = 1; k <= 20; ++k) {
      CHECK(ct_execute(cmd, "ins", {k, k * 100}, nullptr), "TDS insert " + std::to_string(k) + ": " + g_ct_server_message);
    }
    for (CS_INT k = 1; k <= 20; k += 3) {
      CHECK(ct_execute(cmd, "upd", {k, k}, nullptr), "TDS update " + std::to_string(k) + ": " + g_ct_server_message);
    }
    for (CS_INT k = 1; k <= 20; ++k) {
      std::vector<std::string> rows;
      CHECK(ct_execute(cmd, "sel", {k}, &rows), "TDS select " + std::to_string(k) + ": " + g_ct_server_message);
      const std::string want = std::to_string(k * 100 + ((k - 1) % 3 == 0 ? k : 0));
      CHECK(rows.size() == 1 && rows[0] == want,
            "TDS select " + std::to_string(k) + ": " + (rows.empty() ? std::string("no row") : rows[0]) + ", want " + want);
    }
    for (const auto& t : texts) {
      ct_dynamic(cmd, CS_DEALLOC, const_cast<char*>(t[0]), CS_NULLTERM, nullptr, CS_UNUSED);
      ct_run(cmd, nullptr);
    }
    ct_cmd_drop(cmd);
  }
  if (connected) ct_close(connection, CS_UNUSED);
  ct_con_drop(connection);
  ct_exit(context, CS_UNUSED);
  cs_ctx_drop(context);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int rounds = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) g_server_path = argv[++i];
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  if (g_server_path.empty()) {
    std::fprintf(stderr, "usage: rowan-params-wire --server <rowan-server> [--rounds N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Server server;
  if (!server.start()) return 1;
  {
    Both db;
    if (!db.rowan.open_session(server.port, "UID=admin;PWD=rowan;DBN=params", "rowan-params-wire")) {
      std::fprintf(stderr, "cannot log in\n");
      return 1;
    }
    sqlite3_open(":memory:", &db.lite);
    db.run("create table acc (id int primary key, balance int, note varchar(20))");
    db.run("create table hist (account_id int, delta int)");
    constexpr int kKeys = 60;

    // Prepared once, executed many times with changing values.
    Prepared insert = prepare(db, "insert into acc values (?, ?, ?)");
    Prepared insert_two = prepare(db, "insert into acc (id, balance, note) values (?, ?, ?), (?, ?, ?)");
    Prepared update = prepare(db, "update acc set balance = balance + ? where id = ?");
    // (An UPDATE of a text column compares the old and new texts under the database's
    // padding setting: the text columns are written by INSERT here.)
    Prepared set_balance = prepare(db, "update acc set balance = ? where id = ?");
    Prepared remove = prepare(db, "delete from acc where id = ?");
    Prepared history = prepare(db, "insert into hist (account_id, delta) values (?, ?)");
    Prepared point = prepare(db, "select balance, note from acc where id = ?");
    Prepared range = prepare(db, "select id from acc where balance > ? and id < ? order by id");
    Prepared history_of = prepare(db, "select delta from hist where account_id = ? order by delta");

    for (int k = 0; k < kKeys; k += 2) {
      change(db, insert, {Param::i32(k), Param::i32(k * 10), k % 3 == 0 ? Param::null() : Param::str("n" + std::to_string(k))});
      db.commit();
    }
    for (int k = 1; k < kKeys; k += 4) {
      change(db, insert_two, {Param::i32(k), Param::i64(k), Param::str("a"), Param::i32(k + 2), Param::str(std::to_string(k)),
                              Param::null()});
      db.commit();
    }
    std::mt19937 random(7);
    for (int round = 0; round < rounds; ++round) {
      const int key = int(random() % kKeys);
      const int delta = int(random() % 2001) - 1000;
      switch (random() % 6) {
        case 0: case 1: change(db, update, {Param::i32(delta), Param::i32(key)}); break;
        case 2: change(db, history, {Param::i32(key), Param::i32(delta)}); break;
        case 3: change(db, set_balance, {round % 5 == 0 ? Param::null() : Param::str(std::to_string(round)), Param::i32(key)}); break;
        case 4: if (round % 7 == 0) change(db, remove, {Param::i32(key)}); break;
        default: change(db, insert, {Param::i32(key), Param::i32(delta), Param::str("again")}); break;  // often a duplicate
      }
      db.commit();
      if (round % 50 == 0) same_query(db, range, {Param::i32(delta), Param::i32(key)}, "range after round " + std::to_string(round));
    }
    // One statement prepared once and executed 10,000 times (the sanitizer trees scale it by
    // ROWAN_TEST_SCALE) with changing values, the rows changing under it every 100
    // executions: every answer as SQLite computes it.
    {
      int executions = 10000;
      if (const char* scale = std::getenv("ROWAN_TEST_SCALE")) {
        const double f = std::atof(scale);
        if (f > 0 && f < 1) executions = std::max(500, int(executions * f));
      }
      for (int i = 0; i < executions; ++i) {
        if (i % 100 == 99) {
          change(db, update, {Param::i32(int(random() % 201) - 100), Param::i32(int(random() % kKeys))});
          db.commit();
        }
        const int floor = int(random() % 2401) - 1200;
        const int below = int(random() % (kKeys + 5));
        same_query(db, range, {Param::i32(floor), Param::i32(below)}, "execution " + std::to_string(i + 1));
        if (g_failures > 20) break;
      }
    }
    same_accounts(db, point, kKeys, "accounts");
    // Handles: past a connection's own 20, prepared statements take their handles from the
    // database's table (above 20 x 65536) and answer as the others; a dropped one answers 415
    // and a query executed with flag bit 0 (no result wanted) 484.
    {
      std::vector<Prepared> many;
      for (int i = 0; i < 25; ++i) {
        many.push_back(prepare(db, "select balance, note from acc where id = ? - " + std::to_string(i)));
      }
      const Prepared* shared = nullptr;
      for (const Prepared& p : many) {
        if (p.handle > 20u * 65536u) shared = &p;
      }
      CHECK(shared != nullptr, "a statement past the connection's 20 takes a handle above 20 x 65536");
      for (size_t i = 0; i < many.size(); ++i) {
        same_query(db, many[i], {Param::i32(int(i) + 4)}, "statement " + std::to_string(i + 1) + " of 25");
      }
      if (shared != nullptr) {
        const Answer as_change = db.rowan.execute_prepared(shared->handle, 1, items_of({Param::i32(6)}));
        CHECK(as_change.error && as_change.error->sql_code == 484 - 400, "a query executed with flag bit 0: " + show(as_change));
        CHECK(!failed(db.rowan.drop_statement(shared->handle)), "drop");
        const Answer dropped = db.rowan.execute_prepared(shared->handle, 0, items_of({Param::i32(6)}));
        CHECK(dropped.error && dropped.error->sql_code == 415 - 1000, "a dropped statement: " + show(dropped));
        db.commit();
      }
      for (const Prepared& p : many) {
        if (&p != shared) db.rowan.drop_statement(p.handle);
      }
    }
    for (int k = 0; k < kKeys; k += 7) same_query(db, history_of, {Param::i32(k)}, "history of " + std::to_string(k));

    // Values of another type than the column's are converted as the column's type says.
    change(db, insert, {Param::str("1000"), Param::str("-5"), Param::i64(42)});
    db.commit();
    same_query(db, point, {Param::i32(1000)}, "converted values");

    // Dates and decimals come as their texts (items 109 and 115) and compare as values.
    db.run("create table dt (k int primary key, d date, m decimal(10, 2))");
    Prepared dated = prepare(db, "insert into dt values (?, ?, ?)");
    Prepared find_dated = prepare(db, "select k from dt where d = ? and m = ? order by k");
    for (int k = 1; k <= 3; ++k) {
      const std::string day = "2026-12-1" + std::to_string(k);
      change(db, dated, {Param::i32(k), Param::raw(109, day), Param::raw(115, std::to_string(k) + ".50")});
      db.commit();
    }
    same_query(db, find_dated, {Param::raw(109, "2026-12-12"), Param::raw(115, "2.5")}, "a date and a decimal");
    same_query(db, find_dated, {Param::raw(109, "2026-12-12"), Param::raw(115, "2.51")}, "another decimal");

    // ---- Several requests in one message: each is served in order and answered in one
    // message; a request after a prepared execution is not taken for one of its values. A
    // commit riding behind the statement commits it (a rollback afterwards keeps it); after a
    // failing statement the rest of the message is not served.
    {
      auto exec_items = [](uint8_t type, const Prepared& p, const std::vector<Param>& params) {
        Bytes body = le(p.handle, 4);
        body.push_back(0);
        body.push_back(0);
        Bytes items;
        rowan_client::put_item(&items, type, body);
        const Bytes values = items_of(params);
        items.insert(items.end(), values.begin(), values.end());
        rowan_client::put_empty(&items, 0);
        return items;
      };
      Bytes commit_item;
      rowan_client::put_empty(&commit_item, 58);
      auto lite_change = [&](const Prepared& p, const std::vector<Param>& params) {
        bind_sqlite(p.lite, params);
        CHECK(sqlite3_step(p.lite) == SQLITE_DONE, p.sql + " (SQLite)");
      };
      auto request_ends = [](const Answer& a) {
        int n = 0;
        for (const auto& it : a.items) n += it.code == 66 ? 1 : 0;
        return n;
      };
      struct Combined {
        const char* label;
        std::vector<std::pair<const Prepared*, std::vector<Param>>> statements;  // request 24 each
        bool query_first;  // the first is the point query through request 26
        bool with_commit;
        int ends;          // requests answered (item 66 each), 0 when an error ends the message
      };
      const Combined cases[] = {
          {"an update and a commit", {{&update, {Param::i32(7), Param::i32(4)}}}, false, true, 2},
          {"two inserts and a commit",
           {{&insert, {Param::i32(3000), Param::i32(1), Param::null()}},
            {&history, {Param::i32(3000), Param::i32(-4)}}}, false, true, 3},
          {"a query and a commit", {{&point, {Param::i32(4)}}}, true, true, 2},
          {"a statement without its values, then a commit", {{&update, {Param::i32(1)}}}, false, true, 0},
          {"a repeated key, then an update and a commit",
           {{&insert, {Param::i32(4), Param::i32(1), Param::null()}}, {&update, {Param::i32(100), Param::i32(6)}}},
           false, true, 0},
      };
      for (const Combined& c : cases) {
        Bytes items;
        for (size_t i = 0; i < c.statements.size(); ++i) {
          const bool query = i == 0 && c.query_first;
          const Bytes one = exec_items(query ? 26 : 24, *c.statements[i].first, c.statements[i].second);
          items.insert(items.end(), one.begin(), one.end());
        }
        if (c.with_commit) items.insert(items.end(), commit_item.begin(), commit_item.end());
        const Answer a = db.rowan.send_items(items);
        CHECK(a.well_formed && a.completed, std::string(c.label) + ": " + show(a));
        if (c.ends == 0) {
          CHECK(failed(a), std::string(c.label) + ": the error is answered");
        } else {
          CHECK(!failed(a) && request_ends(a) == c.ends,
                std::string(c.label) + ": " + std::to_string(request_ends(a)) + " request ends, want " +
                    std::to_string(c.ends) + " (" + show(a) + ")");
          if (c.query_first) {
            CHECK(joined(answer_values(a)) == joined(lite_values(*c.statements[0].first, c.statements[0].second)),
                  std::string(c.label) + ": the query's row");
          }
          for (size_t i = c.query_first ? 1 : 0; i < c.statements.size(); ++i) {
            lite_change(*c.statements[i].first, c.statements[i].second);
          }
        }
        // Committed work stays; a failed message's work goes.
        db.rowan.rollback();
        const Answer next = db.rowan.execute_prepared(point.handle, 0, items_of({Param::i32(6)}));
        CHECK(!failed(next) && next.completed && request_ends(next) == 1,
              std::string("the request after ") + c.label + ": " + show(next));
        db.commit();
      }
      same_accounts(db, point, kKeys, "accounts after the combined messages");
      same_query(db, point, {Param::i32(3000)}, "the row inserted with a commit behind it");
      same_query(db, history_of, {Param::i32(3000)}, "the history row inserted with a commit behind it");
    }

    // ---- Faults, each followed by a working execution of the same statement ----
    struct Fault {
      const char* label;
      const Prepared* statement;
      std::vector<Param> params;
      int32_t code;
      const char* sqlstate;
    };
    const Fault faults[] = {
        {"a marker without a value", &update, {Param::i32(1)}, -628, "07002"},
        {"no values at all", &point, {}, -628, "07002"},
        {"a text that is no number", &insert, {Param::str("x1"), Param::i32(1), Param::null()}, -610, "22018"},
        {"an INT item of 3 bytes", &update, {Param::raw(112, "abc"), Param::i32(2)}, -608, "07006"},
        {"a date that does not parse", &dated, {Param::i32(9), Param::raw(109, "2026-13-45"), Param::null()}, -608, "07006"},
        {"a decimal that is no number", &dated, {Param::i32(9), Param::null(), Param::raw(115, "1.2.3")}, -608, "07006"},
        {"a multi-row insert whose second row repeats a key", &insert_two,
         {Param::i32(2000), Param::i32(1), Param::null(), Param::i32(2000), Param::i32(2), Param::null()}, 0, "23505"},
        {"a multi-row insert whose second row does not convert", &insert_two,
         {Param::i32(2001), Param::i32(1), Param::null(), Param::i32(2002), Param::str("zz"), Param::null()}, -610, "22018"},
    };
    for (const Fault& f : faults) {
      const Answer a = db.rowan.execute_prepared(f.statement->handle, 0, items_of(f.params));
      CHECK(a.well_formed && a.error && (f.code == 0 || a.error->sql_code == f.code) && a.error->sqlstate == f.sqlstate,
            std::string(f.label) + ": " + show(a));
      db.rowan.rollback();
      const Answer again = db.rowan.execute_prepared(point.handle, 0, items_of({Param::i32(0)}));
      CHECK(!failed(again), std::string("after ") + f.label + ": " + show(again));
      db.commit();
    }
    // Random value items (any value code, any length) for every kind of statement: each
    // answer is well formed, and the connection goes on working.
    std::mt19937 noise(11);
    const Prepared* targets[] = {&insert, &update, &point, &dated, &insert_two};
    for (int round = 0; round < 300; ++round) {
      std::vector<Param> params;
      const int n = int(noise() % 7);
      for (int i = 0; i < n; ++i) {
        std::string bytes(noise() % 24, '\0');
        for (char& c : bytes) c = char(noise() % 256);
        params.push_back(Param::raw(uint8_t(101 + noise() % 27), bytes));
      }
      const Prepared* target = targets[noise() % std::size(targets)];
      const Answer a = db.rowan.execute_prepared(target->handle, 0, items_of(params));
      CHECK(a.well_formed, "random values round " + std::to_string(round) + ": " + show(a));
      db.rowan.rollback();
    }
    {
      const Answer again = db.rowan.execute_prepared(point.handle, 0, items_of({Param::i32(0)}));
      CHECK(!failed(again), "after the random values: " + show(again));
    }

    plan_reuse(db, server.port);

    // The failed multi-row inserts left no row behind.
    for (int k : {2000, 2001, 2002}) same_query(db, point, {Param::i32(k)}, "no row " + std::to_string(k));
    // ... and everything else is as SQLite has it.
    same_accounts(db, point, kKeys, "accounts at the end");
  }
#ifdef ROWAN_PARAMS_WIRE_CTLIB
  tds_dynamic(server);
#endif
  if (g_failures != 0) {
    std::fprintf(stderr, "params over the wire: %d checks failed\n", g_failures);
    return 1;
  }
  std::printf("params over the wire: all checks passed (%d rounds)\n", rounds);
  return 0;
}
