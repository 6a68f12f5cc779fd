// The connection's plan cache driven with nonzero keys, as the statements of procedures will
// drive it, over real plans of a real database file: the whole server runs in this process
// (a death-test child, so that its process-wide state never meets another test) on a new
// database, and clients log in over loopback. Nothing in the engine calls the cache with a
// nonzero key yet, so the test plays the procedure interpreter's part: a statement service
// wrapped around the engine's takes a query text beginning with "/*proc N*/" as statement N
// of a procedure, looks its key up, runs the query on the plan found (or on a new one, marked
// as coming from the lookup when the lookup answered stable) and offers the plan to the
// store afterwards. Everything else goes to the engine's own services unchanged.
//
// Cases: a plan is kept after the stability sequence and the check interval doubles from 10
// to 640 while the rows stay those of a fresh plan; while the table under a statement doubles
// between runs the plans' costs grow with it and no plan is kept, and a plan is kept once the
// table stays;
// CREATE INDEX by another connection and by this one invalidates a kept plan; a plan over
// a declared temporary table is never kept; the list's length follows max_plans_cached.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/native_client.h"
#include "common/loopback_port.h"
#include "common/scale_test_support.h"
#include "common/server_process.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "runtime/error_state.h"
#include "server/connection.h"
#include "server/plan_cache.h"
#include "server/statement_entry.h"
#include "statements/statement_execution.h"

extern "C" int svc_win_main(void* instance, void* previous, const char* command_line, int show);

namespace plan_cache_driven_test {

using rowan_client::NativeClient;
using rowan_client::query_rows;

// The key word the "procedure" of this test gives its statements.
constexpr uint32_t kProcedure = 0x7072;

// What one driven execution saw, recorded on the connection's task.
struct DrivenRun {
  uint32_t statement = 0;
  uint32_t result = 0;
  bool from_cache = false;     // the lookup answered a kept plan
  bool stable_lookup = false;  // the lookup answered "stable"
  float cost = 0;
  float time_cost = 0;         // the plan's second cost figure (time)
  bool entry = false;          // the key has an entry after the store
  bool stable = false;         // its stable flag
  bool kept = false;           // it keeps a plan after the store
  uint16_t threshold = 0;
  uint32_t length = 0;         // the cache's entries after the store
};

class ProcedureDriver final : public StatementEntryServices {
 public:
  explicit ProcedureDriver(StatementEntryServices* engine) : engine_(engine) {}

  StatementRecord* parse(Connection* connection, const char* text, uint32_t length, int32_t syntax_mode) override {
    StatementRecord* statement = engine_->parse(connection, text, length, syntax_mode);
    unsigned number = 0;
    if (statement == nullptr) return nullptr;
    if (std::sscanf(std::string(text, length).c_str(), "/*proc %u*/", &number) != 1) number = 0;
    std::lock_guard<std::mutex> g(mutex_);
    // A record freed elsewhere may come back at the same address: only this text decides.
    if (number != 0) {
      numbers_[statement] = number;
    } else {
      numbers_.erase(statement);
    }
    return statement;
  }
  void free_statement(StatementRecord* statement) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      numbers_.erase(statement);
    }
    engine_->free_statement(statement);
  }
  uint32_t execute(Connection* connection, StatementRecord* statement, int32_t kind, uint32_t key,
                   int answer) override {
    uint32_t number = 0;
    {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = numbers_.find(statement);
      if (it != numbers_.end()) number = it->second;
    }
    if (kind != 17 || number == 0 || connection == nullptr) return engine_->execute(connection, statement, kind, key, answer);
    // As the procedure interpreter runs a statement of a procedure.
    const PlanCacheKey plan_key{kProcedure, number};
    DrivenRun run;
    run.statement = number;
    bool stable = false;
    StatementContext* plan = req_plan_cache_lookup(connection, plan_key, &stable);
    run.from_cache = plan != nullptr;
    run.stable_lookup = stable;
    // The plan found is reset for a new run; the interpreter opens it.
    if (plan != nullptr && static_cast<StatementPlan*>(plan->cursor)->open_cursor() == 0) {
      req_plan_cache_free_plan(plan);
      plan = nullptr;
      run.result = err_pending() ? err_current_number() : 0;
      std::lock_guard<std::mutex> g(mutex_);
      runs_.push_back(run);
      return run.result;
    }
    run.result = stmt_exec_run_query_plan(connection, statement, &plan);
    PlanCacheServices* services = req_plan_cache_services();
    if (plan != nullptr) {
      run.cost = services->estimated_cost(plan);
      if (auto* root = dynamic_cast<StatementPlan*>(plan->cursor)) run.time_cost = root->second_cost();
      if (stable && !services->from_lookup(plan)) services->mark_from_lookup(plan);
      req_plan_cache_store(connection, plan, plan_key);
    }
    for (PlanCacheEntry* e = connection->plan_cache; e != nullptr; e = e->next) {
      if (e->key.context != plan_key.context || e->key.statement != plan_key.statement) continue;
      run.entry = true;
      run.stable = (e->flags & PLAN_ENTRY_STABLE) != 0;
      run.kept = e->plan != nullptr;
      run.threshold = e->threshold;
    }
    run.length = req_plan_cache_length(connection);
    std::lock_guard<std::mutex> g(mutex_);
    runs_.push_back(run);
    return run.result;
  }
  bool start_result(Connection* connection) override { return engine_->start_result(connection); }
  bool ends_own_transaction(int32_t kind) override { return engine_->ends_own_transaction(kind); }

  // The runs recorded since the last call.
  std::vector<DrivenRun> take_runs() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<DrivenRun> out;
    out.swap(runs_);
    return out;
  }

 private:
  StatementEntryServices* engine_;
  std::mutex mutex_;
  std::map<StatementRecord*, uint32_t> numbers_;
  std::vector<DrivenRun> runs_;
};

// Failures of the child, written to its standard error.
int g_failures = 0;
void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("FAILED: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  ++g_failures;
}
#define CHECK_THAT(cond, ...) \
  do {                        \
    if (!(cond)) fail(__VA_ARGS__); \
  } while (0)

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + ";";
  return s;
}

bool ok(NativeClient& client, const std::string& sql) {
  const rowan_client::Answer a = client.execute(sql);
  const bool good = a.well_formed && a.completed && (!a.error || a.error->sql_code > 0);
  if (!good) fail("'%s': %s", sql.c_str(), a.error ? a.error->text.c_str() : "no whole answer");
  return good;
}

// One driven execution: its rows and what the driver saw.
struct Driven {
  std::vector<std::string> rows;
  DrivenRun run;
};
Driven drive(NativeClient& client, ProcedureDriver& driver, uint32_t number, const std::string& query) {
  Driven d;
  d.rows = query_rows(&client, "/*proc " + std::to_string(number) + "*/ " + query);
  std::vector<DrivenRun> runs = driver.take_runs();
  if (runs.size() != 1) {
    fail("statement %u: %zu driven runs for one execution (%s)", number, runs.size(), joined(d.rows).c_str());
    return d;
  }
  d.run = runs[0];
  CHECK_THAT(d.run.result == 473, "statement %u ended with row %u", number, d.run.result);
  return d;
}

float driver_cost(ProcedureDriver& driver, NativeClient& client, const std::string& query);

// A section's start, with the seconds since the scenario began (the child's output shows
// where a slow run spent its time).
void section(const char* name) {
  static const auto start = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[%.1f s] %s\n", seconds, name);
  std::fflush(stdout);
}

void scenario(uint16_t port, const std::string& database) {
  section("logins");
  StatementEntryServices* engine = req_statement_services();
  ProcedureDriver driver(engine);
  req_set_statement_services(&driver);

  NativeClient client;
  NativeClient other;
  CHECK_THAT(rowan_client::open_test_session(&client, port, database, "procedure"), "login");
  CHECK_THAT(rowan_client::open_test_session(&other, port, database, "other"), "second login");
  if (g_failures != 0) return;

  ok(client, "CREATE TABLE t (k INT PRIMARY KEY, v INT)");
  std::string values;
  for (int k = 1; k <= 200; ++k) values += (k == 1 ? "(" : ", (") + std::to_string(k) + ", " + std::to_string(k * 7 % 13) + ")";
  ok(client, "INSERT INTO t VALUES " + values);
  ok(client, "COMMIT");

  section("the stability sequence");
  // ---- The stability sequence: kept after ten stable runs, checked at 10, 20, ... 640 --------
  const std::string range = "SELECT k, v FROM t WHERE k BETWEEN 10 AND 20 ORDER BY k";
  std::vector<uint16_t> thresholds;
  int from_cache = 0;
  int first_kept = 0;
  // 1,500 runs see the interval stay at 640; the sanitizer trees run 700, which reach it.
  const int runs = int(rowan_test::scaled(1500, 700));
  for (int i = 1; i <= runs; ++i) {
    if (i % 100 == 0) ok(other, "UPDATE t SET v = v + 1 WHERE k = 15");
    const Driven d = drive(client, driver, 1, range);
    if (i % 50 == 0 || i <= 13) {
      // The rows are those a fresh plan reads now.
      const std::vector<std::string> fresh = query_rows(&client, range);
      CHECK_THAT(d.rows == fresh && fresh.size() == 11, "run %d: rows %s, a fresh plan's %s", i, joined(d.rows).c_str(),
                 joined(fresh).c_str());
    }
    from_cache += d.run.from_cache;
    if (d.run.kept && first_kept == 0) first_kept = i;
    if (thresholds.empty() || thresholds.back() != d.run.threshold) thresholds.push_back(d.run.threshold);
    if (i <= 11) CHECK_THAT(!d.run.from_cache, "run %d came from the cache before the sequence", i);
    if (i == 10) CHECK_THAT(d.run.stable && !d.run.kept, "run 10: stable %d kept %d", d.run.stable, d.run.kept);
    if (i == 12) CHECK_THAT(d.run.from_cache, "run 12 did not take the kept plan");
  }
  CHECK_THAT(first_kept == 11, "the plan was first kept at run %d (11 expected)", first_kept);
  const std::vector<uint16_t> doubling{10, 20, 40, 80, 160, 320, 640};
  std::string seen;
  for (uint16_t t : thresholds) seen += std::to_string(t) + " ";
  CHECK_THAT(thresholds == doubling, "thresholds seen: %s", seen.c_str());
  CHECK_THAT(from_cache > runs - 100, "only %d of %d runs took the kept plan", from_cache, runs);
  std::fprintf(stderr, "stability: %d of %d runs from the cache, thresholds %s, cost %g\n", from_cache, runs, seen.c_str(),
               double(driver_cost(driver, client, range)));

  section("CREATE INDEX");
  // ---- CREATE INDEX by another connection, then by this one, invalidates the kept plan -------
  {
    Driven d = drive(client, driver, 1, range);
    CHECK_THAT(d.run.kept, "a plan is kept before the index");
    ok(client, "COMMIT");
    ok(other, "CREATE INDEX t_v ON t (v)");
    d = drive(client, driver, 1, range);
    CHECK_THAT(!d.run.from_cache, "the kept plan was used after another connection's CREATE INDEX");
    CHECK_THAT(d.rows == query_rows(&client, range), "rows after another connection's CREATE INDEX");
    for (int i = 0; i < 11; ++i) d = drive(client, driver, 1, range);
    CHECK_THAT(d.run.kept, "kept again after the sequence");
    ok(client, "CREATE INDEX t_kv ON t (k, v)");
    d = drive(client, driver, 1, range);
    CHECK_THAT(!d.run.from_cache, "the kept plan was used after this connection's CREATE INDEX");
    CHECK_THAT(d.rows == query_rows(&client, range), "rows after this connection's CREATE INDEX");
  }

  section("costs");
  // ---- Costs that vary: the table under the statement doubles between runs -------------------
  {
    ok(client, "CREATE TABLE g (k INT PRIMARY KEY, v INT)");
    ok(client, "INSERT INTO g VALUES (1, 5)");
    ok(client, "COMMIT");
    // A sort: its first row costs the whole table.
    const std::string count = "SELECT k, v FROM g WHERE v >= 0 ORDER BY v, k";
    std::string costs;
    std::vector<Driven> runs;
    int rows = 1;
    // Up to 65,536 rows (4,096 in the sanitizer trees).
    const int doublings = int(rowan_test::scaled(16, 12));
    for (int i = 0; i < doublings; ++i) {
      runs.push_back(drive(client, driver, 2, count));
      const Driven& d = runs.back();
      costs += std::to_string(d.run.cost) + " ";
      CHECK_THAT(int(d.rows.size()) == rows && d.rows.back() == std::to_string(rows) + "|5", "doubling run %d: %zu rows",
                 i, d.rows.size());
      ok(client, "INSERT INTO g SELECT k + " + std::to_string(rows) + ", v FROM g");
      ok(client, "COMMIT");
      rows *= 2;
    }
    // The plans' costs follow the table (a real plan's figures grow with its rows), and costs
    // that vary at every check keep no plan.
    for (size_t i = 1; i < runs.size(); ++i) {
      CHECK_THAT(runs[i].run.cost >= runs[i - 1].run.cost && runs[i].run.time_cost >= runs[i - 1].run.time_cost,
                 "doubling run %zu: costs %g %g after %g %g", i, double(runs[i].run.cost), double(runs[i].run.time_cost),
                 double(runs[i - 1].run.cost), double(runs[i - 1].run.time_cost));
    }
    CHECK_THAT(runs[0].run.cost > 0 && runs.back().run.cost > 4 * runs[0].run.cost &&
                   runs.back().run.time_cost > 100 * runs[0].run.time_cost,
               "costs while the table doubles: %s(times %g to %g)", costs.c_str(), double(runs[0].run.time_cost),
               double(runs.back().run.time_cost));
    for (size_t i = 0; i < runs.size(); ++i) {
      const DrivenRun& r = runs[i].run;
      CHECK_THAT(!r.from_cache && !r.kept, "doubling run %zu with varying costs: from cache %d kept %d", i, r.from_cache,
                 r.kept);
    }
    std::fprintf(stderr, "costs while the table doubles: %s\n", costs.c_str());
    // Once the table stays, the same statement proves stable and is kept: within the ten runs
    // that end the entry's last check of varying costs, ten more of equal costs, and the run
    // that keeps the plan.
    int first_cached = 0;
    float settled_cost = -1;
    for (int i = 1; i <= 22 && first_cached == 0; ++i) {
      const Driven d = drive(client, driver, 2, count);
      CHECK_THAT(int(d.rows.size()) == rows, "settled run %d: %zu rows", i, d.rows.size());
      CHECK_THAT(settled_cost < 0 || d.run.cost == settled_cost, "settled run %d: cost %g after %g", i, double(d.run.cost),
                 double(settled_cost));
      settled_cost = d.run.cost;
      if (d.run.from_cache) first_cached = i;
    }
    CHECK_THAT(first_cached != 0, "the statement over the settled table takes a kept plan");
    std::fprintf(stderr, "settled table: cost %g, first run from the cache %d\n", double(settled_cost), first_cached);
  }

  section("temporary table");
  // ---- A plan over a declared temporary table is never kept ---------------------------------
  {
    ok(client, "DECLARE LOCAL TEMPORARY TABLE tmp (k INT PRIMARY KEY)");
    ok(client, "INSERT INTO tmp VALUES (3), (1), (2)");
    for (int i = 0; i < 30; ++i) {
      const Driven d = drive(client, driver, 3, "SELECT k FROM tmp ORDER BY k");
      CHECK_THAT(joined(d.rows) == "1;2;3;", "temporary run %d: %s", i, joined(d.rows).c_str());
      CHECK_THAT(!d.run.from_cache && !d.run.entry, "temporary run %d: from cache %d, entry %d", i, d.run.from_cache,
                 d.run.entry);
    }
    // The same statement over a permanent table is kept: the table is what keeps it out.
    ok(client, "CREATE TABLE perm (k INT PRIMARY KEY)");
    ok(client, "INSERT INTO perm VALUES (3), (1), (2)");
    ok(client, "COMMIT");
    Driven d;
    for (int i = 0; i < 12; ++i) d = drive(client, driver, 4, "SELECT k FROM perm ORDER BY k");
    CHECK_THAT(joined(d.rows) == "1;2;3;" && d.run.from_cache, "over a permanent table: %s, from cache %d",
               joined(d.rows).c_str(), d.run.from_cache);
  }

  section("max_plans_cached");
  // ---- The list's length follows max_plans_cached ------------------------------------------
  // Ranges rather than key equalities: a lookup by the whole primary key takes the direct
  // single-table path, which keeps no plan.
  {
    ok(client, "SET TEMPORARY OPTION max_plans_cached = 2");
    uint32_t longest = 0;
    for (int round = 0; round < 12; ++round) {
      for (uint32_t n = 10; n < 13; ++n) {
        const Driven d =
            drive(client, driver, n, "SELECT k FROM t WHERE k BETWEEN " + std::to_string(n) + " AND " + std::to_string(n));
        longest = std::max(longest, d.run.length);
      }
    }
    CHECK_THAT(longest == 2, "with max_plans_cached 2 the list held up to %u entries", longest);
    // Two statements alone fit: their plans are kept and taken again.
    Driven d;
    for (int i = 0; i < 13; ++i) {
      d = drive(client, driver, 20, "SELECT v FROM t WHERE k BETWEEN 3 AND 3");
      drive(client, driver, 21, "SELECT v FROM t WHERE k BETWEEN 4 AND 4");
    }
    CHECK_THAT(d.run.from_cache && d.run.length == 2, "two statements within the limit: from cache %d, length %u",
               d.run.from_cache, d.run.length);
    ok(client, "SET TEMPORARY OPTION max_plans_cached = 0");
    for (int i = 0; i < 15; ++i) {
      d = drive(client, driver, 20, "SELECT v FROM t WHERE k BETWEEN 3 AND 3");
      CHECK_THAT(!d.run.from_cache && d.run.length == 0, "max_plans_cached 0, run %d: from cache %d, length %u", i,
                 d.run.from_cache, d.run.length);
    }
  }

  client.disconnect();
  other.disconnect();
  client.close();
  other.close();
}

float driver_cost(ProcedureDriver& driver, NativeClient& client, const std::string& query) {
  return drive(client, driver, 1, query).run.cost;
}

// The child: the server on a new database file in a folder of its own, the scenario, and an
// exit with the failures' count.
[[noreturn]] void serve_and_drive() {
  char pattern[] = "/tmp/rowan-plans-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::fputs("no folder\n", stderr);
    _exit(2);
  }
  const std::string dir = pattern;
  if (chdir(pattern) != 0) _exit(2);
  // As the test servers run: their run folder and temporary files in the test's folder, the
  // administrator's default password.
  setenv("ROWAN_RUN_DIR", pattern, 1);
  setenv("TMPDIR", pattern, 1);
  unsetenv("ROWAN_ADMIN_USER");
  unsetenv("ROWAN_ADMIN_PASSWORD");
  unsetenv("ROWAN_ADMIN_PASSWORD_FILE");
  const uint16_t port = rowan_test::free_loopback_port();
  const std::string server_name = "plans" + std::to_string(getpid());
  const std::string database = "plans";  // the file's name
  // The test executable laid its engine heaps out on 4 KB pages before this test: the
  // server's cache pages must be of that size too.
  const std::string line = "-n " + server_name + " -gp 4096 -ch 32m -x " + rowan_test::loopback_links(port) + " " + dir +
                           "/plans.db -cr";
  // The server runs on this thread, as in its own process; the clients on another, which
  // ends the process when the scenario is over.
  std::thread clients([port, database, dir] {
    // Ready once a login is served.
    bool ready = false;
    // The link first (a login cut short by a client that gave up would hold its session
    // until the server's idle limit), then one login with the usual time-out.
    for (int i = 0; i < 600 && !ready; ++i) {
      NativeClient probe;
      ready = probe.connect("127.0.0.1", port, 200);
      probe.close();
      if (!ready) usleep(100 * 1000);
    }
    if (ready) {
      NativeClient probe;
      ready = rowan_client::open_test_session(&probe, port, database, "probe");
      if (ready) probe.disconnect();
      probe.close();
    }
    if (!ready) {
      NativeClient probe;
      rowan_client::ConnectReply reply;
      const bool linked = probe.connect("127.0.0.1", port, 1000) && probe.negotiate(rowan_client::ConnectRequest{}, &reply);
      const rowan_client::Answer login = probe.login("UID=admin;PWD=rowan;DBN=" + database, "probe");
      fail("the server did not serve a login (link %d, refusal %d, login: %s)", linked, int(reply.refusal),
           login.error ? login.error->text.c_str() : "no error");
    } else {
      scenario(port, database);
    }
    if (chdir("/") != 0) {}
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    std::fprintf(stderr, g_failures == 0 ? "plan cache driven: ok\n" : "plan cache driven: %d failures\n", g_failures);
    std::fflush(nullptr);
    _exit(g_failures == 0 ? 0 : 1);
  });
  clients.detach();
  const int status = svc_win_main(nullptr, nullptr, line.c_str(), 0);
  fail("the server ended with %d before the scenario did", status);
  std::fflush(nullptr);
  _exit(3);
}

TEST(PlanCacheDriven, ProcedureStatementsKeepStablePlansOverARealDatabase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_and_drive(), testing::ExitedWithCode(0), "plan cache driven: ok");
}

}  // namespace plan_cache_driven_test
