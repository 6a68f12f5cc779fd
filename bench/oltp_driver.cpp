// The OLTP driver of scripts/bench-oltp.sh: the same small transaction mix against PostgreSQL
// (libpq) and Rowan (the project's native-protocol client), one thread per connection, over
// TCP on loopback.
//
// The mix: a point select of one account by random key, an update of one account's balance by
// random key, an insert of one history row; each is its own transaction, committed durably
// before the next starts (PostgreSQL: an autocommit statement with synchronous_commit on;
// Rowan: the prepared statement's request and the commit request in one message, answered in
// one message after the commit's log record is synced). Every statement is prepared once per
// connection. Each run has a warm-up, then a fixed measured time; runs alternate the servers
// at each connection count and the median of the runs is reported with the ratio
// Rowan / PostgreSQL.
//
// Answers are checked on both servers after every run: the accounts table keeps its row
// count, the history table holds one row per acknowledged insert, and the sum of balances
// equals the initial sum plus the deltas of every acknowledged update.
//
// A failing step (connect, login, load, prepare, execute, commit, check) is reported with the
// server, the connection and the server's error, and that server leaves the benchmark; the
// other one goes on. The Rowan password comes from ROWAN_ADMIN_PASSWORD, else the file
// ROWAN_ADMIN_PASSWORD_FILE names, else the default; it is never printed.
//
// Usage: bench_oltp_driver --pg "<libpq conninfo>" --rowan-port N [--rowan-host H]
//          [--rowan-user U] [--rowan-db NAME] [--rows 100000] [--clients 1,8,64]
//          [--warmup S] [--seconds S] [--runs 3] [--servers pg,rowan] [--no-load]
//          [--rowan-unprepared]
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/native_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kInitialBalance = 1000;
constexpr int kFillerLength = 80;

// ---- Settings -----------------------------------------------------------------------------

struct Settings {
  std::string pg_conninfo;
  std::string rowan_host = "127.0.0.1";
  uint16_t rowan_port = 0;
  std::string rowan_user = "admin";
  std::string rowan_db = "bench";
  int64_t rows = 100000;
  std::vector<int> clients = {1, 8, 64};
  double warmup_s = 5;
  double seconds = 20;
  int runs = 3;
  bool use_pg = true;
  bool use_rowan = true;
  bool load = true;
  // Rowan runs the mix as texts with the values written in (request 25), not prepared: a
  // stop-gap while its prepared statements cannot take parameter values, reported as such.
  bool rowan_unprepared = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "bench_oltp_driver: %s\n", why);
  std::fprintf(stderr,
               "usage: bench_oltp_driver --pg CONNINFO --rowan-port N [--rowan-host H] [--rowan-user U]\n"
               "         [--rowan-db NAME] [--rows N] [--clients 1,8,64] [--warmup S] [--seconds S]\n"
               "         [--runs N] [--servers pg,rowan] [--no-load] [--rowan-unprepared]\n");
  std::exit(2);
}

Settings parse_arguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value of " + a).c_str());
      return argv[++i];
    };
    if (a == "--pg") {
      s.pg_conninfo = value();
    } else if (a == "--rowan-host") {
      s.rowan_host = value();
    } else if (a == "--rowan-port") {
      const long port = std::strtol(value().c_str(), nullptr, 10);
      if (port < 0 || port > 65535) usage("bad --rowan-port");
      s.rowan_port = static_cast<uint16_t>(port);
    } else if (a == "--rowan-user") {
      s.rowan_user = value();
    } else if (a == "--rowan-db") {
      s.rowan_db = value();
    } else if (a == "--rows") {
      s.rows = std::strtoll(value().c_str(), nullptr, 10);
      if (s.rows < 1 || s.rows > 100000000) usage("bad --rows");
    } else if (a == "--clients") {
      s.clients.clear();
      std::stringstream list(value());
      std::string item;
      while (std::getline(list, item, ',')) {
        const int n = std::atoi(item.c_str());
        if (n < 1 || n > 1024) usage("bad --clients");
        s.clients.push_back(n);
      }
      if (s.clients.empty()) usage("empty --clients");
    } else if (a == "--warmup") {
      s.warmup_s = std::strtod(value().c_str(), nullptr);
    } else if (a == "--seconds") {
      s.seconds = std::strtod(value().c_str(), nullptr);
      if (s.seconds <= 0) usage("bad --seconds");
    } else if (a == "--runs") {
      s.runs = std::atoi(value().c_str());
      if (s.runs < 1 || s.runs > 99) usage("bad --runs");
    } else if (a == "--servers") {
      const std::string v = value();
      s.use_pg = v.find("pg") != std::string::npos;
      s.use_rowan = v.find("rowan") != std::string::npos;
    } else if (a == "--rowan-unprepared") {
      s.rowan_unprepared = true;
    } else if (a == "--no-load") {
      s.load = false;
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (s.use_pg && s.pg_conninfo.empty()) usage("--pg is required for PostgreSQL");
  if (s.use_rowan && s.rowan_port == 0) usage("--rowan-port is required for Rowan");
  return s;
}

// The administrator's password, read as the server reads it; never printed.
std::string rowan_password() {
  if (const char* p = std::getenv("ROWAN_ADMIN_PASSWORD"); p != nullptr && *p != 0) return p;
  if (const char* f = std::getenv("ROWAN_ADMIN_PASSWORD_FILE"); f != nullptr && *f != 0) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty()) return text;
  }
  return "rowan";
}

std::string filler_of(int64_t key) {
  std::string f(kFillerLength, 'x');
  const std::string k = std::to_string(key);
  std::copy(k.begin(), k.end(), f.begin());
  return f;
}

// ---- One connection of either server ----------------------------------------------------------

// The outcome of one step; `error` names what failed, with the server's own text.
struct Step {
  bool ok = true;
  std::string error;
  static Step fail(std::string text) { return Step{false, std::move(text)}; }
};

class Session {
 public:
  virtual ~Session() = default;
  virtual Step open() = 0;
  virtual Step prepare_mix() = 0;
  // One transaction each, committed before returning. `found` is the selected row's balance.
  virtual Step point_select(int64_t key, std::optional<int64_t>* found) = 0;
  virtual Step update_balance(int64_t key, int64_t delta) = 0;
  virtual Step insert_history(int64_t key, int64_t delta) = 0;
  // Runs a statement that answers no rows, in its own committed transaction.
  virtual Step run(const std::string& sql) = 0;
  // Runs a query of one integer column and commits: its row count and the column's sum (the
  // checks add up on the client, so they need no aggregate of the server's).
  virtual Step column_totals(const std::string& sql, int64_t* rows, int64_t* sum) = 0;
};

// ---- PostgreSQL -------------------------------------------------------------------------------

class PgSession final : public Session {
 public:
  explicit PgSession(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~PgSession() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  Step open() override {
    conn_ = PQconnectdb(conninfo_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) return Step::fail("connect: " + error_text());
    return {};
  }

  Step prepare_mix() override {
    const char* texts[3] = {"SELECT balance FROM accounts WHERE id = $1",
                            "UPDATE accounts SET balance = balance + $2 WHERE id = $1",
                            "INSERT INTO history (account_id, delta) VALUES ($1, $2)"};
    const char* names[3] = {"sel", "upd", "ins"};
    for (int i = 0; i < 3; ++i) {
      PGresult* r = PQprepare(conn_, names[i], texts[i], 0, nullptr);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) return Step::fail(std::string("prepare ") + names[i] + ": " + error_text());
    }
    return {};
  }

  Step point_select(int64_t key, std::optional<int64_t>* found) override {
    PGresult* r = exec_prepared("sel", key, std::nullopt);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) return failed(r, "point select");
    found->reset();
    if (PQntuples(r) == 1) *found = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
    PQclear(r);
    return {};
  }

  Step update_balance(int64_t key, int64_t delta) override {
    PGresult* r = exec_prepared("upd", key, delta);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) return failed(r, "update");
    const bool one = std::strcmp(PQcmdTuples(r), "1") == 0;
    PQclear(r);
    if (!one) return Step::fail("update: not exactly one row changed");
    return {};
  }

  Step insert_history(int64_t key, int64_t delta) override {
    PGresult* r = exec_prepared("ins", key, delta);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) return failed(r, "insert");
    PQclear(r);
    return {};
  }

  Step run(const std::string& sql) override {
    PGresult* r = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failed(r, "statement");
    PQclear(r);
    return {};
  }

  Step column_totals(const std::string& sql, int64_t* rows, int64_t* sum) override {
    PGresult* r = PQexec(conn_, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) return failed(r, "query");
    if (PQnfields(r) != 1) {
      PQclear(r);
      return Step::fail("query: not one column answered");
    }
    *rows = PQntuples(r);
    *sum = 0;
    for (int i = 0; i < PQntuples(r); ++i) *sum += std::strtoll(PQgetvalue(r, i, 0), nullptr, 10);
    PQclear(r);
    return {};
  }

  // The server's durability settings, one per line.
  std::string settings_text() {
    std::string out;
    for (const char* name : {"fsync", "synchronous_commit", "wal_sync_method", "full_page_writes", "commit_delay",
                             "commit_siblings", "shared_buffers", "max_connections"}) {
      PGresult* r = PQexec(conn_, ("SHOW " + std::string(name)).c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        out += std::string("  ") + name + " = " + PQgetvalue(r, 0, 0) + "\n";
      }
      PQclear(r);
    }
    return out;
  }

 private:
  PGresult* exec_prepared(const char* name, int64_t key, std::optional<int64_t> delta) {
    char a[24];
    char b[24];
    std::snprintf(a, sizeof a, "%" PRId64, key);
    if (delta) std::snprintf(b, sizeof b, "%" PRId64, *delta);
    const char* values[2] = {a, b};
    return PQexecPrepared(conn_, name, delta ? 2 : 1, values, nullptr, nullptr, 0);
  }
  Step failed(PGresult* r, const char* what) {
    std::string text = what;
    text += ": ";
    const char* e = PQresultErrorMessage(r);
    text += (e != nullptr && *e != 0) ? e : error_text();
    PQclear(r);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return Step::fail(text);
  }
  std::string error_text() const {
    std::string e = conn_ != nullptr ? PQerrorMessage(conn_) : "no connection";
    while (!e.empty() && e.back() == '\n') e.pop_back();
    return e;
  }

  std::string conninfo_;
  PGconn* conn_ = nullptr;
};

// ---- Rowan ------------------------------------------------------------------------------------

using rowan_client::Answer;
using rowan_client::Bytes;

// A parameter value of type INT: item 112, 4 bytes little-endian.
void put_int_value(Bytes* items, int64_t value) {
  rowan_client::put_item(items, 112, rowan_client::NativeClient::le32(static_cast<uint32_t>(static_cast<int32_t>(value))));
}

int64_t le_signed(const Bytes& d) {
  uint64_t v = 0;
  for (size_t i = 0; i < d.size(); ++i) v |= static_cast<uint64_t>(d[i]) << (8 * i);
  if (d.size() < 8 && !d.empty() && (d.back() & 0x80) != 0) v |= ~uint64_t{0} << (8 * d.size());
  return static_cast<int64_t>(v);
}

// The first integer value of an answer's rows: items 117 (16-bit), 112 (32-bit), 104 (64-bit),
// or a decimal's text (115).
std::optional<int64_t> first_integer_value(const Answer& a) {
  for (const auto& it : a.items) {
    if (it.code == 101) break;  // the rows ended
    switch (it.code) {
      case 117:
        if (it.data.size() == 2) return le_signed(it.data);
        break;
      case 112:
        if (it.data.size() == 4) return le_signed(it.data);
        break;
      case 104:
        if (it.data.size() == 8) return le_signed(it.data);
        break;
      case 115: {
        const std::string text(it.data.begin(), it.data.end());
        char* end = nullptr;
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (end != text.c_str()) return v;
        break;
      }
      default: break;
    }
  }
  return std::nullopt;
}

std::string describe(const Answer& a) {
  if (a.items.empty()) return "no answer (connection closed or timed out)";
  if (a.error) {
    return "error " + std::to_string(a.error->sql_code) + " (" + a.error->sqlstate + "): " + a.error->text;
  }
  if (a.failure != Answer::Failure::none || !a.well_formed) return rowan_client::failure_text(a.failure);
  return "answer without error";
}

class RowanSession final : public Session {
 public:
  RowanSession(const Settings& s, std::string password) : settings_(s), password_(std::move(password)) {}
  ~RowanSession() override {
    if (client_.is_open()) {
      for (uint32_t h : handles_) {
        if (h != 0) client_.drop_statement(h);
      }
      client_.disconnect();
      client_.close();
    }
  }

  Step open() override {
    if (!client_.connect(settings_.rowan_host, settings_.rowan_port)) return Step::fail("connect: TCP connection refused");
    rowan_client::ConnectReply reply;
    if (!client_.negotiate(rowan_client::ConnectRequest{}, &reply)) return Step::fail("connect: no connection reply");
    if (reply.refusal != 0) return Step::fail("connect: refused, reason " + std::to_string(reply.refusal));
    // The connection string holds the password: it is never printed.
    const Answer a = client_.login("UID=" + settings_.rowan_user + ";PWD=" + password_ + ";DBN=" + settings_.rowan_db,
                                   "oltp-driver");
    if (a.error || !a.success) return Step::fail("login: " + describe(a));
    return {};
  }

  Step prepare_mix() override {
    if (settings_.rowan_unprepared) return {};
    const char* texts[3] = {"SELECT balance FROM accounts WHERE id = ?",
                            "UPDATE accounts SET balance = balance + ? WHERE id = ?",
                            "INSERT INTO history (account_id, delta) VALUES (?, ?)"};
    const char* names[3] = {"point select", "update", "insert"};
    // Every statement is tried, so that a failure report names all that fail.
    Step result;
    for (int i = 0; i < 3; ++i) {
      const Answer a = client_.prepare(texts[i]);
      if (a.error || !a.statement_handle || *a.statement_handle == 0) {
        result.ok = false;
        result.error += std::string(result.error.empty() ? "" : "; ") + "prepare " + names[i] + ": " + describe(a);
        continue;
      }
      handles_[i] = *a.statement_handle;
    }
    return result;
  }

  Step point_select(int64_t key, std::optional<int64_t>* found) override {
    if (settings_.rowan_unprepared) {
      const Answer a = client_.execute("SELECT balance FROM accounts WHERE id = " + std::to_string(key));
      if (a.error || !a.completed) return Step::fail("point select: " + describe(a));
      *found = first_integer_value(a);
      return commit("point select");
    }
    if (handles_[0] == 0) return Step::fail("point select: the statement is not prepared");
    Bytes values;
    put_int_value(&values, key);
    const Answer a = execute_and_commit(26, handles_[0], 0, values);
    if (a.error || !a.completed) return Step::fail("point select: " + describe(a));
    *found = first_integer_value(a);
    return committed(a, "point select");
  }

  Step update_balance(int64_t key, int64_t delta) override {
    if (settings_.rowan_unprepared) {
      return run("UPDATE accounts SET balance = balance + " + std::to_string(delta) + " WHERE id = " +
                 std::to_string(key));
    }
    if (handles_[1] == 0) return Step::fail("update: the statement is not prepared");
    Bytes values;
    put_int_value(&values, delta);
    put_int_value(&values, key);
    const Answer a = execute_and_commit(24, handles_[1], 1, values);
    if (a.error || !a.completed) return Step::fail("update: " + describe(a));
    return committed(a, "update");
  }

  Step insert_history(int64_t key, int64_t delta) override {
    if (settings_.rowan_unprepared) {
      return run("INSERT INTO history (account_id, delta) VALUES (" + std::to_string(key) + ", " +
                 std::to_string(delta) + ")");
    }
    if (handles_[2] == 0) return Step::fail("insert: the statement is not prepared");
    Bytes values;
    put_int_value(&values, key);
    put_int_value(&values, delta);
    const Answer a = execute_and_commit(24, handles_[2], 1, values);
    if (a.error || !a.completed) return Step::fail("insert: " + describe(a));
    return committed(a, "insert");
  }

  Step run(const std::string& sql) override {
    const Answer a = client_.execute(sql);
    if (a.error || !a.completed) return Step::fail("statement: " + describe(a));
    return commit("statement");
  }

  Step column_totals(const std::string& sql, int64_t* rows, int64_t* sum) override {
    const Answer a = client_.execute(sql);
    if (a.error || !a.completed) return Step::fail("query: " + describe(a));
    // The column's description (a describe item, then its name), the rows' values, item 101.
    *rows = 0;
    *sum = 0;
    bool ended = false;
    for (const auto& it : a.items) {
      if (it.code == 101) {
        ended = true;
        break;
      }
      if (it.code == 103) return Step::fail("query: a NULL value");
      if (it.code == 112 || it.code == 104 || it.code == 117) {
        ++*rows;
        *sum += le_signed(it.data);
      }
    }
    if (!ended) return Step::fail("query: the rows did not end with item 101");
    return commit("query");
  }

 private:
  // One message of two requests: the prepared statement's execution (24, or 26 for the query,
  // whose rows come with its answer) and the commit (58). The server serves the requests of a
  // message in order and answers them in one message, so the transaction costs one round trip;
  // it reads the commit only when the statement ended without an error, and the answer leaves
  // only after the commit's log record is synced (the commit runs before the answer is sent).
  Answer execute_and_commit(uint8_t type, uint32_t handle, uint16_t flags, const Bytes& values) {
    Bytes body = rowan_client::NativeClient::le32(handle);
    body.push_back(static_cast<uint8_t>(flags & 0xff));
    body.push_back(static_cast<uint8_t>(flags >> 8));
    Bytes items;
    rowan_client::put_item(&items, type, body);
    items.insert(items.end(), values.begin(), values.end());
    rowan_client::put_empty(&items, 0);
    rowan_client::put_empty(&items, 58);
    return client_.send_items(items);
  }
  // The commit's part of a combined answer: each request's end carries its status, item 66
  // (success) or an error record; the statement's is the first item 66, the commit's the
  // second. Without an error the commit ran and its log record was synced before the answer.
  Step committed(const Answer& a, const char* after) {
    int successes = 0;
    for (const auto& it : a.items) successes += it.code == 66 ? 1 : 0;
    if (successes == 2) return {};
    return Step::fail(std::string("commit after ") + after + ": the answer carries " + std::to_string(successes) +
                      " request ends, not 2");
  }

  Step commit(const char* after) {
    const Answer c = client_.commit();
    if (c.error || !c.completed) return Step::fail(std::string("commit after ") + after + ": " + describe(c));
    return {};
  }

  const Settings& settings_;
  std::string password_;
  rowan_client::NativeClient client_;
  uint32_t handles_[3] = {0, 0, 0};
};

// ---- Servers -----------------------------------------------------------------------------------

enum class Kind { kPg, kRowan };
const char* kind_name(Kind k) { return k == Kind::kPg ? "PostgreSQL" : "Rowan"; }

struct ServerState {
  Kind kind;
  bool failed = false;
  std::string failure;              // the first failure, with its step
  int64_t applied_delta = 0;        // deltas of acknowledged updates, all runs
  int64_t history_rows = 0;         // acknowledged history inserts, all runs
  std::vector<std::vector<double>> tps;  // per connection count, per run
};

std::unique_ptr<Session> make_session(Kind kind, const Settings& s, const std::string& password) {
  if (kind == Kind::kPg) return std::make_unique<PgSession>(s.pg_conninfo);
  return std::make_unique<RowanSession>(s, password);
}

void fail(ServerState* server, const std::string& step) {
  if (!server->failed) {
    server->failed = true;
    server->failure = step;
  }
  std::fprintf(stderr, "%s FAILED: %s\n", kind_name(server->kind), step.c_str());
}

// Makes the two tables and loads the accounts: the same rows on both servers.
bool load(ServerState* server, const Settings& s, const std::string& password) {
  std::unique_ptr<Session> session = make_session(server->kind, s, password);
  Step st = session->open();
  if (!st.ok) {
    fail(server, "load, " + st.error);
    return false;
  }
  const char* filler_type = "CHAR(80)";
  const std::string statements[] = {
      "DROP TABLE IF EXISTS history",
      "DROP TABLE IF EXISTS accounts",
      std::string("CREATE TABLE accounts (id INTEGER NOT NULL PRIMARY KEY, balance INTEGER NOT NULL, filler ") +
          filler_type + " NOT NULL)",
      "CREATE TABLE history (account_id INTEGER NOT NULL, delta INTEGER NOT NULL)"};
  for (size_t i = 0; i < std::size(statements); ++i) {
    // Rowan has no DROP TABLE yet: its tables are made on a new database, so the drops are
    // PostgreSQL's only.
    if (server->kind == Kind::kRowan && i < 2) continue;
    st = session->run(statements[i]);
    if (!st.ok) {
      fail(server, "load, " + statements[i] + ": " + st.error);
      return false;
    }
  }
  const auto start = Clock::now();
  // Both load by VALUES lists of 500 rows; the load is not measured.
  const int64_t kBatch = 500;
  for (int64_t first = 1; first <= s.rows; first += kBatch) {
    std::string sql = "INSERT INTO accounts (id, balance, filler) VALUES ";
    const int64_t last = std::min(s.rows, first + kBatch - 1);
    for (int64_t k = first; k <= last; ++k) {
      if (k != first) sql += ',';
      sql += '(' + std::to_string(k) + ',' + std::to_string(kInitialBalance) + ",'" + filler_of(k) + "')";
    }
    st = session->run(sql);
    if (!st.ok) {
      fail(server, "load, insert of accounts " + std::to_string(first) + ".." + std::to_string(last) + ": " + st.error);
      return false;
    }
  }
  if (server->kind == Kind::kPg) {
    st = session->run("VACUUM ANALYZE accounts");
    if (!st.ok) {
      fail(server, "load, VACUUM ANALYZE: " + st.error);
      return false;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s: loaded %" PRId64 " accounts in %.1f s\n", kind_name(server->kind), s.rows, secs);
  return true;
}

// After a failure: each step of the benchmark once, on a connection of its own, each step's
// outcome printed, so that the report shows how far the server goes.
void probe(const ServerState& server, const Settings& s, const std::string& password) {
  std::printf("%s, each step once:\n", kind_name(server.kind));
  auto show = [](const char* what, const Step& st) {
    std::printf("  %-34s %s\n", what, st.ok ? "ok" : st.error.c_str());
  };
  std::unique_ptr<Session> session = make_session(server.kind, s, password);
  Step st = session->open();
  show("connect and log in", st);
  if (!st.ok) return;
  show("prepare the mix", session->prepare_mix());
  std::optional<int64_t> found;
  st = session->point_select(1, &found);
  if (st.ok && !found) st = Step::fail("no row answered");
  show("point select of account 1", st);
  show("update of account 1 (delta 0)", session->update_balance(1, 0));
  int64_t count = 0;
  int64_t sum = 0;
  st = session->column_totals("SELECT balance FROM accounts", &count, &sum);
  if (st.ok) st.error = "ok, " + std::to_string(count) + " rows";
  show("balances of the accounts", st);
}

// The checks after a run: row counts and the sum of balances.
bool check(ServerState* server, const Settings& s, const std::string& password) {
  std::unique_ptr<Session> session = make_session(server->kind, s, password);
  Step st = session->open();
  if (!st.ok) {
    fail(server, "check, " + st.error);
    return false;
  }
  struct Expect {
    const char* what;
    const char* sql;
    bool of_sum;
    int64_t want;
  };
  const Expect expects[] = {
      {"accounts", "SELECT balance FROM accounts", false, s.rows},
      {"sum of balances", "SELECT balance FROM accounts", true, s.rows * kInitialBalance + server->applied_delta},
      {"history rows", "SELECT delta FROM history", false, server->history_rows},
  };
  for (const Expect& e : expects) {
    int64_t rows = 0;
    int64_t sum = 0;
    st = session->column_totals(e.sql, &rows, &sum);
    if (!st.ok) {
      fail(server, std::string("check, ") + e.sql + ": " + st.error);
      return false;
    }
    const int64_t got = e.of_sum ? sum : rows;
    if (got != e.want) {
      fail(server, std::string("check, ") + e.what + ": " + std::to_string(got) + ", expected " + std::to_string(e.want));
      return false;
    }
  }
  return true;
}

// One timed run at `clients` connections; returns the measured transactions per second, or
// nothing when a step failed.
std::optional<double> run_once(ServerState* server, const Settings& s, const std::string& password, int clients,
                               uint64_t seed) {
  std::atomic<int> ready{0};
  std::atomic<int> phase{0};  // 0 warm-up, 1 measured, 2 stop
  std::atomic<bool> any_failed{false};
  std::mutex failure_lock;
  std::string first_failure;
  std::atomic<int64_t> measured{0};
  std::atomic<int64_t> delta_sum{0};
  std::atomic<int64_t> inserts{0};
  std::atomic<int64_t> missing_rows{0};

  auto worker = [&](int index) {
    auto report = [&](const std::string& step) {
      any_failed.store(true);
      std::lock_guard<std::mutex> guard(failure_lock);
      if (first_failure.empty()) first_failure = "connection " + std::to_string(index) + ", " + step;
    };
    std::unique_ptr<Session> session = make_session(server->kind, s, password);
    Step st = session->open();
    if (st.ok) st = session->prepare_mix();
    ready.fetch_add(1);
    if (!st.ok) {
      report(st.error);
      return;
    }
    while (phase.load(std::memory_order_acquire) == 0 && !any_failed.load() && ready.load() < clients) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::mt19937_64 rng(seed * 1000003u + static_cast<uint64_t>(index));
    std::uniform_int_distribution<int64_t> key_of(1, s.rows);
    std::uniform_int_distribution<int> kind_of(0, 2);
    std::uniform_int_distribution<int64_t> delta_of(-9, 9);
    int64_t count = 0;
    while (!any_failed.load(std::memory_order_relaxed)) {
      const int p = phase.load(std::memory_order_acquire);
      if (p == 2) break;
      const int64_t key = key_of(rng);
      const int kind = kind_of(rng);
      if (kind == 0) {
        std::optional<int64_t> found;
        st = session->point_select(key, &found);
        if (st.ok && !found) missing_rows.fetch_add(1);
      } else if (kind == 1) {
        const int64_t delta = delta_of(rng);
        st = session->update_balance(key, delta);
        // Acknowledged: the commit's answer arrived.
        if (st.ok) delta_sum.fetch_add(delta);
      } else {
        st = session->insert_history(key, delta_of(rng));
        if (st.ok) inserts.fetch_add(1);
      }
      if (!st.ok) {
        report(st.error);
        break;
      }
      if (p == 1 && phase.load(std::memory_order_acquire) == 1) ++count;
    }
    measured.fetch_add(count);
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) threads.emplace_back(worker, i);
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto sleep_or_fail = [&](double seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until && !any_failed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  sleep_or_fail(s.warmup_s);
  const auto start = Clock::now();
  phase.store(1, std::memory_order_release);
  sleep_or_fail(s.seconds);
  phase.store(2, std::memory_order_release);
  const auto end = Clock::now();
  for (auto& t : threads) t.join();

  server->applied_delta += delta_sum.load();
  server->history_rows += inserts.load();
  if (any_failed.load()) {
    fail(server, "run at " + std::to_string(clients) + " connections, " + first_failure);
    return std::nullopt;
  }
  if (missing_rows.load() != 0) {
    fail(server, "run at " + std::to_string(clients) + " connections: " + std::to_string(missing_rows.load()) +
                     " point selects found no row");
    return std::nullopt;
  }
  const double secs = std::chrono::duration<double>(end - start).count();
  return static_cast<double>(measured.load()) / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parse_arguments(argc, argv);
  const std::string password = rowan_password();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<ServerState> servers;
  if (s.use_pg) servers.push_back(ServerState{Kind::kPg});
  if (s.use_rowan) servers.push_back(ServerState{Kind::kRowan});
  for (auto& server : servers) server.tps.assign(s.clients.size(), {});

  if (s.use_pg) {
    PgSession probe(s.pg_conninfo);
    if (probe.open().ok) std::printf("PostgreSQL durability settings:\n%s", probe.settings_text().c_str());
  }
  if (s.use_rowan) {
    std::printf(
        "Rowan durability settings (the defaults of the new database):\n"
        "  delayed_commits = Off (a commit is answered after its log record is synced)\n"
        "  group commit: one log sync covers every commit waiting for it\n");
    if (s.rowan_unprepared) {
      std::printf("Rowan runs the mix UNPREPARED (texts with the values written in): not the same test\n");
    }
  }

  for (auto& server : servers) {
    if (s.load && !load(&server, s, password)) continue;
    if (!check(&server, s, password)) continue;
  }

  // Runs alternate the servers: at each connection count, run r of every server before run r + 1.
  for (size_t c = 0; c < s.clients.size(); ++c) {
    for (int r = 0; r < s.runs; ++r) {
      for (size_t i = 0; i < servers.size(); ++i) {
        // The first server of a pair alternates run by run, so neither always runs first.
        ServerState& server = servers[(i + static_cast<size_t>(r)) % servers.size()];
        if (server.failed) continue;
        const std::optional<double> tps =
            run_once(&server, s, password, s.clients[c], static_cast<uint64_t>(c * 100 + r + 1));
        if (!tps) continue;
        if (!check(&server, s, password)) continue;
        server.tps[c].push_back(*tps);
        std::printf("%-10s connections %3d run %d: %10.1f tx/s\n", kind_name(server.kind), s.clients[c], r + 1, *tps);
      }
    }
  }

  std::printf("\n%-12s %14s %14s %10s\n", "connections", "PostgreSQL", s.rowan_unprepared ? "Rowan(unprep)" : "Rowan",
              "ratio");
  for (size_t c = 0; c < s.clients.size(); ++c) {
    std::optional<double> pg;
    std::optional<double> rowan;
    for (const auto& server : servers) {
      if (static_cast<int>(server.tps[c].size()) != s.runs) continue;
      (server.kind == Kind::kPg ? pg : rowan) = median(server.tps[c]);
    }
    auto cell = [](std::optional<double> v) {
      char b[32];
      if (v) std::snprintf(b, sizeof b, "%.1f", *v); else std::snprintf(b, sizeof b, "-");
      return std::string(b);
    };
    std::string ratio = "-";
    if (pg && rowan && *pg > 0) ratio = cell(*rowan / *pg);
    std::printf("%-12d %14s %14s %10s\n", s.clients[c], cell(pg).c_str(), cell(rowan).c_str(), ratio.c_str());
  }
  int status = 0;
  for (const auto& server : servers) {
    if (server.failed) {
      std::printf("%s did not finish: %s\n", kind_name(server.kind), server.failure.c_str());
      probe(server, s, password);
      status = 1;
    } else {
      std::printf("%s: every check passed (%" PRId64 " acknowledged history rows, balance delta %" PRId64 ")\n",
                  kind_name(server.kind), server.history_rows, server.applied_delta);
    }
  }
  return status;
}
