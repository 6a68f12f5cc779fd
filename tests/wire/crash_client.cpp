// rowan-crash-client: the client side of scripts/server-crash.sh.
//
//   rowan-crash-client setup  --port P --server-name S
//   rowan-crash-client load   --port P --server-name S --ledger DIR --round R
//   rowan-crash-client check  --port P --server-name S --ledger DIR
//
// setup makes the tables: ledger_rows (one row per transaction, primary key and an index on
// its thread) and ledger_count (one row per client thread: how many transactions it
// committed). load first makes the round's own table ledger_round_R with an index (marked
// DIR/made.R once its commit was answered), then runs 8 client connections through the
// project's client library, each doing transactions that insert a row into ledger_rows and
// ledger_round_R and update its thread's count, and appends the transaction's id to
// DIR/acked.<round>.<thread> only after the COMMIT's answer has arrived; it runs until the
// server goes away. check logs in over TDS (DB-Library reads the rows) and verifies: every
// acknowledged id is present; no transaction is present in part (each thread's count equals
// its rows, each round's table holds exactly the round's ids); the indexes agree with their
// tables (rows by thread through the thread indexes, the last round's ids through the
// primary key); and VALIDATE TABLE / VALIDATE INDEX pass where the server runs them. Exit
// status 0 when every check passed, 1 on a failed check, 2 when the server could not be
// reached.
#include <sybdb.h>
#include <sybfront.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "client/native_client.h"

namespace {

constexpr int kClients = 8;
// Transactions of one thread in one round, and ids of one round (ids stay below 2^31 for
// 2,000 rounds).
constexpr long kPerThread = 100000;
constexpr long long kPerRound = 1000000;
int g_port = 0;
std::string g_server_name, g_ledger;
int g_round = 0;

const char* password() {
  const char* p = std::getenv("ROWAN_PASSWORD");
  return p != nullptr ? p : "rowan";
}
const char* user() {
  const char* u = std::getenv("ROWAN_USER");
  return u != nullptr ? u : "admin";
}

// The table a round makes before its load.
std::string round_table(int round) { return "ledger_round_" + std::to_string(round); }

bool native_login(rowan_client::NativeClient* c) {
  rowan_client::ConnectReply reply;
  if (!c->connect("127.0.0.1", uint16_t(g_port)) || !c->negotiate(rowan_client::ConnectRequest{}, &reply) ||
      reply.refusal != 0)
    return false;
  const auto a = c->login(std::string("UID=") + user() + ";PWD=" + password(), "rowan-crash-client");
  return a.well_formed && !a.error && a.success;
}

bool ok(const rowan_client::Answer& a, const char* what) {
  if (a.well_formed && !a.error) return true;
  if (a.error) std::fprintf(stderr, "%s: %d %s %s\n", what, a.error->sql_code, a.error->sqlstate.c_str(), a.error->text.c_str());
  return false;
}

int setup() {
  rowan_client::NativeClient c;
  if (!native_login(&c)) return 2;
  bool good = ok(c.execute("create table ledger_rows (id bigint primary key, thread int not null, round int not null, "
                           "filler varchar(40))"),
                 "create ledger_rows") &&
              ok(c.execute("create index ledger_thread on ledger_rows (thread, round)"), "create ledger_thread") &&
              ok(c.execute("create table ledger_count (thread int primary key, n bigint not null)"), "create ledger_count");
  for (int t = 0; good && t < kClients; ++t)
    good = ok(c.execute("insert into ledger_count values (" + std::to_string(t) + ", 0)"), "insert ledger_count");
  good = good && ok(c.execute("commit"), "commit");
  c.disconnect();
  return good ? 0 : 1;
}

// One client connection: transactions until the server goes away.
void load_client(int thread, std::atomic<long>* committed) {
  rowan_client::NativeClient c;
  if (!native_login(&c)) return;
  const std::string path = g_ledger + "/acked." + std::to_string(g_round) + "." + std::to_string(thread);
  FILE* acked = std::fopen(path.c_str(), "a");
  if (acked == nullptr) return;
  for (long seq = 0;; ++seq) {
    // Ids: round, thread and sequence; unique over the rounds of one database. They stay in
    // the INT range, so the statement's literals are integers whatever the round.
    if (seq >= kPerThread) break;
    const long long id = static_cast<long long>(g_round) * kPerRound + thread * kPerThread + seq;
    // One transaction whatever the connection's commit mode (an error here is ignored: a
    // connection that is in a transaction already stays in it).
    if (!c.execute("begin transaction").well_formed) break;
    const auto ins = c.execute("insert into ledger_rows values (" + std::to_string(id) + ", " + std::to_string(thread) +
                               ", " + std::to_string(g_round) + ", 'filler of a row written before the crash')");
    if (!ins.well_formed) break;  // the server went away
    if (ins.error) {
      c.execute("rollback");
      continue;
    }
    // The round's own table, made after the database's last checkpoint (the round began with
    // a restart, whose open checkpoints): the same id goes there in the same transaction.
    const auto mark = c.execute("insert into " + round_table(g_round) + " values (" + std::to_string(id) + ", " +
                                std::to_string(thread) + ")");
    if (!mark.well_formed) break;
    if (mark.error) {
      c.execute("rollback");
      continue;
    }
    const auto upd = c.execute("update ledger_count set n = n + 1 where thread = " + std::to_string(thread));
    if (!upd.well_formed) break;
    if (upd.error) {
      c.execute("rollback");
      continue;
    }
    const auto commit = c.execute("commit");
    if (!commit.well_formed) break;  // no answer: present or absent, never in part
    if (commit.error) continue;
    // Acknowledged: the answer arrived.
    std::fprintf(acked, "%lld\n", id);
    std::fflush(acked);
    committed->fetch_add(1);
  }
  std::fclose(acked);
}

int load() {
  // The round's table and its index first (definitions after the last checkpoint); marked
  // made in the ledger once the answer of its commit arrived.
  {
    rowan_client::NativeClient c;
    if (!native_login(&c)) return 2;
    const std::string table = round_table(g_round);
    if (!ok(c.execute("create table " + table + " (id bigint primary key, thread int not null)"), "create round table") ||
        !ok(c.execute("create index " + table + "_thread on " + table + " (thread)"), "create round index") ||
        !ok(c.execute("commit"), "commit round table"))
      return 2;
    std::ofstream(g_ledger + "/made." + std::to_string(g_round)) << table << "\n";
    c.disconnect();
  }
  std::atomic<long> committed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) threads.emplace_back(load_client, t, &committed);
  for (auto& t : threads) t.join();
  std::printf("round %d: %ld transactions acknowledged\n", g_round, committed.load());
  return 0;
}

// ---- check, over DB-Library ----------------------------------------------------------------

// Set when the server answered that a statement's service is not available (a statement
// it does not run yet).
bool g_not_available = false;

int tds_message(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
  const bool missing = text != nullptr && std::strstr(text, "service not available") != nullptr;
  if (missing) g_not_available = true;
  if (severity > 10 && !missing) std::fprintf(stderr, "server message %d: %s\n", int(number), text != nullptr ? text : "");
  return 0;
}
int tds_error(DBPROCESS*, int, int, int, char* text, char*) {
  if (g_not_available) return INT_CANCEL;
  std::fprintf(stderr, "client message: %s\n", text != nullptr ? text : "");
  return INT_CANCEL;
}

// Runs a statement; the first column of each row as text into *rows (when given).
bool tds_run(DBPROCESS* p, const std::string& sql, std::vector<std::vector<std::string>>* rows) {
  if (dbcmd(p, sql.c_str()) == FAIL || dbsqlexec(p) == FAIL) return false;
  RETCODE rc;
  while ((rc = dbresults(p)) != NO_MORE_RESULTS) {
    if (rc == FAIL) return false;
    const int columns = dbnumcols(p);
    while (columns > 0 && dbnextrow(p) != NO_MORE_ROWS) {
      std::vector<std::string> row;
      for (int c = 1; c <= columns; ++c) {
        char text[64] = {};
        BYTE* data = dbdata(p, c);
        const DBINT length = dbdatlen(p, c);
        if (data == nullptr) {
          row.push_back("NULL");
          continue;
        }
        dbconvert(p, dbcoltype(p, c), data, length, SYBCHAR, reinterpret_cast<BYTE*>(text), sizeof text - 1);
        row.push_back(text);
      }
      if (rows != nullptr) rows->push_back(row);
    }
  }
  return true;
}

int check() {
  const std::string conf = g_ledger + "/freetds.conf";
  {
    std::ofstream f(conf);
    f << "[" << g_server_name << "]\n\thost = 127.0.0.1\n\tport = " << g_port << "\n\ttds version = 5.0\n";
  }
  setenv("FREETDSCONF", conf.c_str(), 1);
  if (dbinit() == FAIL) return 2;
  dbmsghandle(tds_message);
  dberrhandle(tds_error);
  LOGINREC* login = dblogin();
  DBSETLUSER(login, user());
  DBSETLPWD(login, password());
  DBSETLAPP(login, "rowan-crash-check");
  DBPROCESS* p = dbopen(login, g_server_name.c_str());
  dbloginfree(login);
  if (p == nullptr) return 2;
  int failures = 0;
  // The rows present.
  std::vector<std::vector<std::string>> rows;
  if (!tds_run(p, "select id, thread from ledger_rows", &rows)) {
    std::fprintf(stderr, "cannot read ledger_rows\n");
    return 1;
  }
  std::set<long long> present;
  std::map<int, long> per_thread;
  for (const auto& r : rows) {
    present.insert(std::atoll(r[0].c_str()));
    ++per_thread[std::atoi(r[1].c_str())];
  }
  // Every acknowledged commit is present.
  long acknowledged = 0;
  std::vector<long long> last_round;
  int newest_round = 0;
  if (DIR* d = opendir(g_ledger.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "acked.", 6) != 0) continue;
      std::ifstream in(g_ledger + "/" + e->d_name);
      for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        ++acknowledged;
        const long long id = std::atoll(line.c_str());
        const int round = int(id / kPerRound);
        if (round > newest_round) {
          newest_round = round;
          last_round.clear();
        }
        if (round == newest_round) last_round.push_back(id);
        if (present.count(std::atoll(line.c_str())) == 0) {
          if (++failures <= 10) std::fprintf(stderr, "acknowledged commit %s is missing (%s)\n", line.c_str(), e->d_name);
        }
      }
    }
    closedir(d);
  }
  // No transaction in part: each thread's count equals its rows.
  std::vector<std::vector<std::string>> counts;
  if (!tds_run(p, "select thread, n from ledger_count", &counts)) {
    std::fprintf(stderr, "cannot read ledger_count\n");
    return 1;
  }
  for (const auto& r : counts) {
    const int thread = std::atoi(r[0].c_str());
    const long n = std::atol(r[1].c_str());
    if (n != per_thread[thread]) {
      ++failures;
      std::fprintf(stderr, "thread %d: count %ld but %ld rows (a transaction present in part)\n", thread, n,
                   per_thread[thread]);
    }
  }
  // Each round's table, made after a checkpoint: it holds exactly the ids of that round
  // (inserted in the same transactions), and its index on the thread agrees.
  std::map<int, std::set<long long>> by_round;
  for (long long id : present) by_round[int(id / kPerRound)].insert(id);
  if (DIR* d = opendir(g_ledger.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "made.", 5) != 0) continue;
      const int round = std::atoi(e->d_name + 5);
      std::vector<std::vector<std::string>> ids;
      if (!tds_run(p, "select id, thread from " + round_table(round), &ids)) {
        ++failures;
        std::fprintf(stderr, "round %d: its table cannot be read\n", round);
        continue;
      }
      std::set<long long> held;
      std::map<int, long> held_per_thread;
      for (const auto& r : ids) {
        held.insert(std::atoll(r[0].c_str()));
        ++held_per_thread[std::atoi(r[1].c_str())];
      }
      if (held != by_round[round]) {
        ++failures;
        std::fprintf(stderr, "round %d: its table holds %zu ids, ledger_rows %zu of the round (a transaction in part)\n",
                     round, held.size(), by_round[round].size());
      }
      for (const auto& [thread, n] : held_per_thread) {
        std::vector<std::vector<std::string>> c;
        if (!tds_run(p, "select id from " + round_table(round) + " where thread = " + std::to_string(thread), &c) ||
            static_cast<long>(c.size()) != n) {
          ++failures;
          std::fprintf(stderr, "round %d, thread %d: its index does not give the %ld rows\n", round, thread, n);
        }
      }
    }
    closedir(d);
  }
  // The indexes agree with the table: each thread's rows found through the index on
  // (thread, round) and every acknowledged id of the last round found through the primary
  // key, as many as the scan found.
  for (const auto& [thread, n] : per_thread) {
    std::vector<std::vector<std::string>> c;
    if (!tds_run(p, "select id from ledger_rows where thread = " + std::to_string(thread), &c) ||
        static_cast<long>(c.size()) != n) {
      ++failures;
      std::fprintf(stderr, "thread %d: the index on (thread, round) does not give its %ld rows\n", thread, n);
    }
  }
  long probed = 0;
  for (long long id : last_round) {
    std::vector<std::vector<std::string>> c;
    ++probed;
    if (!tds_run(p, "select id from ledger_rows where id = " + std::to_string(id), &c) || c.size() != 1) {
      if (++failures <= 10) std::fprintf(stderr, "acknowledged commit %lld not found through the primary key\n", id);
    }
  }
  // The server's own table checks (VALIDATE TABLE / VALIDATE INDEX: rows, every index against
  // them, the trees from their roots) over the shared tables and each round's table: any
  // refusal or finding fails the check.
  std::vector<std::string> checks = {"validate table ledger_rows", "validate table ledger_count",
                                     "validate index ledger_rows.ledger_thread"};
  std::vector<int> made;
  if (DIR* d = opendir(g_ledger.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "made.", 5) == 0) made.push_back(std::atoi(e->d_name + 5));
    }
    closedir(d);
  }
  for (const int round : made) {
    checks.push_back("validate table " + round_table(round));
    checks.push_back("validate index " + round_table(round) + "." + round_table(round) + "_thread");
  }
  for (const std::string& sql : checks) {
    if (!tds_run(p, sql, nullptr)) {
      ++failures;
      std::fprintf(stderr, "%s failed%s\n", sql.c_str(), g_not_available ? " (not available)" : "");
    }
  }
  std::printf("check: %zu rows, %ld acknowledged commits, %d failures\n", present.size(), acknowledged, failures);
  dbclose(p);
  dbexit();
  return failures == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "Usage: rowan-crash-client setup|load|check --port P --server-name S [--ledger DIR] [--round R]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--port") g_port = std::atoi(argv[i + 1]);
    else if (a == "--server-name") g_server_name = argv[i + 1];
    else if (a == "--ledger") g_ledger = argv[i + 1];
    else if (a == "--round") g_round = std::atoi(argv[i + 1]);
    else return usage();
  }
  if (g_port <= 0) return usage();
  if (mode == "setup") return setup();
  if (mode == "load" && !g_ledger.empty()) return load();
  if (mode == "check" && !g_ledger.empty() && !g_server_name.empty()) return check();
  return usage();
}
