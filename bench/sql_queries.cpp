// SQL text end to end through the in-process SQL runner (tests/sqlrun: parse, bind, plan and
// run over a real database file in the page cache), beside SQLite on the same rows in the same
// run. Both are warm (every statement runs once before it is timed; SQLite's file is read
// into its cache, which holds it whole, and held in exclusive locking mode, as Rowan's
// database is its process's alone) and SQLite runs prepared statements. Every case is
// timed 5 times (ROWAN_BENCH_RUNS) and the medians are printed, wall time and the process's
// processor time (the steadier figure on a loaded machine), with the ratio Rowan / SQLite.
// Every answer is checked against SQLite's.
//
// Tables: t1 (id INT key, g INT, v BIGINT, k INT) with 1,000,000 rows (ROWAN_BENCH_ROWS; g in
// 0..999, v in 0..999,999, k in 0..99,999, all uniform) and a unique index on id; t2 (id INT
// key, k INT, w INT) with 100,000 rows (a tenth of t1's), k a permutation of 0..99,999 and no
// index on k (t1.k has none either). Rows are loaded in bulk through table instances.
//
// Cases:
// - scan: COUNT, SUM and MIN under a 30 % range filter on v; GROUP BY g into 1,000 groups.
// - lookup: a point query by the unique key, prepared once and run 1,000,000 times
//   (ROWAN_BENCH_LOOKUPS) with new parameter values, the direct single-table path off.
// - join: t1 join t2 on k (one match per t1 row), COUNT and SUM over it, once with the
//   hash join forced and once with the merge join forced (the optimizer switches).
// - direct: the same point query with the direct single-table path on, prepared once, and as
//   a new statement per call (its text with the key written in; SQLite prepares each call
//   too; ROWAN_BENCH_TEXT_LOOKUPS calls, default 100,000).
//
// Run: uptime; taskset -c 2-7 build/release/bench/bench_sql_queries [case ...]
// (cases: scan lookup join direct, and join-default: the join in the method the optimizer
// chooses, which is not run unless named; none: the four others; ROWAN_BENCH_PLANS=1 prints the plans). ROWAN_BENCH_DIR sets the folder of the two
// database files (default: a new folder under /tmp, removed at the end).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "exec/direct_table.h"
#include "optimizer_switches.h"
#include "sqlrun.h"

namespace {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using Clock = std::chrono::steady_clock;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* s = std::getenv(name);
  return s != nullptr && *s != '\0' ? std::strtoull(s, nullptr, 10) : fallback;
}

using bench::Times;

// The median of `runs` timed calls.
Times median_of(int runs, const std::function<void()>& body) { return bench::median_ms(runs, body); }

void report(const char* issue, const char* name, const Times& rowan, const Times& sqlite, const char* goal,
            double goal_ratio, const char* unit = "ms", double per = 1.0) {
  const double ratio = rowan.wall_ms / sqlite.wall_ms;
  const double cpu_ratio = rowan.cpu_ms / sqlite.cpu_ms;
  std::printf("%-5s %-34s %10.3f %s (cpu %10.3f) | sqlite %10.3f %s (cpu %10.3f) | ratio %5.2f (cpu %5.2f) | %s: %s\n",
              issue, name, rowan.wall_ms * per, unit, rowan.cpu_ms * per, sqlite.wall_ms * per, unit,
              sqlite.cpu_ms * per, ratio, cpu_ratio, goal, ratio <= goal_ratio ? "met" : "not met");
  std::fflush(stdout);
}

// ---- SQLite -----------------------------------------------------------------------------------

void sqlite_exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, message != nullptr ? message : "");
    std::exit(1);
  }
}

sqlite3_stmt* sqlite_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  return st;
}

// Steps a prepared statement to its end; the rows in the runner's cell form.
void sqlite_rows(sqlite3_stmt* st, std::vector<Row>* rows) {
  rows->clear();
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    for (int i = 0; i < sqlite3_column_count(st); ++i)
      r.push_back(sqlite3_column_type(st, i) == SQLITE_NULL ? Cell::null_cell()
                                                            : Cell::of(int64_t(sqlite3_column_int64(st, i))));
    rows->push_back(std::move(r));
  }
  sqlite3_reset(st);
}

// ---- The rows ---------------------------------------------------------------------------------

struct Data {
  std::vector<int32_t> g, v, k;  // t1, row i has id i + 1
  std::vector<int32_t> k2, w2;   // t2, row i has id i + 1
};

Data make_data(uint64_t rows) {
  Data d;
  std::mt19937_64 rng(61);
  const uint64_t rows2 = std::max<uint64_t>(1, rows / 10);
  for (uint64_t i = 0; i < rows; ++i) {
    d.g.push_back(int32_t(rng() % 1000));
    d.v.push_back(int32_t(rng() % 1000000));
    d.k.push_back(int32_t(rng() % rows2));
  }
  d.k2.resize(rows2);
  std::iota(d.k2.begin(), d.k2.end(), 0);
  std::shuffle(d.k2.begin(), d.k2.end(), rng);
  for (uint64_t i = 0; i < rows2; ++i) d.w2.push_back(int32_t(rng() % 1000));
  return d;
}

bool load_rowan(Runner* r, const Data& d, RunError* e) {
  const auto col = [](const char* name, bool key, ColumnType type = ColumnType::INT) {
    return sqlrun::ColumnShape{name, type, 0, !key, key};
  };
  // v is a BIGINT: the SUM of an INT column is an INT, which 300,000 values of v overflow.
  if (!r->create_table("t1", {col("id", true), col("g", false), col("v", false, ColumnType::BIGINT), col("k", false)},
                       e) ||
      !r->create_table("t2", {col("id", true), col("k", false), col("w", false)}, e) || !r->commit(e))
    return false;
  // In batches, so the cells in memory stay a small part of the load.
  constexpr size_t kBatch = 50000;
  std::vector<Row> batch;
  for (size_t i = 0; i < d.g.size(); ++i) {
    batch.push_back({Cell::of(int64_t(i + 1)), Cell::of(d.g[i]), Cell::of(d.v[i]), Cell::of(d.k[i])});
    if (batch.size() == kBatch || i + 1 == d.g.size()) {
      if (!r->load_rows("t1", batch, e)) return false;
      batch.clear();
    }
  }
  for (size_t i = 0; i < d.k2.size(); ++i) batch.push_back({Cell::of(int64_t(i + 1)), Cell::of(d.k2[i]), Cell::of(d.w2[i])});
  if (!r->load_rows("t2", batch, e) || !r->commit(e)) return false;
  return r->create_index("t1_id", "t1", {"id"}, true, e) && r->create_index("t2_id", "t2", {"id"}, true, e) &&
         r->commit(e);
}

void load_sqlite(sqlite3* db, const Data& d) {
  // The file held by this process alone, as Rowan's server holds its database: no file lock
  // taken and no header read again at every statement.
  sqlite_exec(db, "pragma locking_mode = exclusive; pragma journal_mode = off; pragma synchronous = off;"
                  "pragma cache_size = -1000000");
  sqlite_exec(db, "create table t1 (id integer primary key, g int, v int, k int);"
                  "create table t2 (id integer primary key, k int, w int)");
  sqlite_exec(db, "begin");
  sqlite3_stmt* a = sqlite_prepare(db, "insert into t1 values (?, ?, ?, ?)");
  for (size_t i = 0; i < d.g.size(); ++i) {
    sqlite3_bind_int64(a, 1, int64_t(i + 1));
    sqlite3_bind_int(a, 2, d.g[i]);
    sqlite3_bind_int(a, 3, d.v[i]);
    sqlite3_bind_int(a, 4, d.k[i]);
    sqlite3_step(a);
    sqlite3_reset(a);
  }
  sqlite3_finalize(a);
  sqlite3_stmt* b = sqlite_prepare(db, "insert into t2 values (?, ?, ?)");
  for (size_t i = 0; i < d.k2.size(); ++i) {
    sqlite3_bind_int64(b, 1, int64_t(i + 1));
    sqlite3_bind_int(b, 2, d.k2[i]);
    sqlite3_bind_int(b, 3, d.w2[i]);
    sqlite3_step(b);
    sqlite3_reset(b);
  }
  sqlite3_finalize(b);
  sqlite_exec(db, "commit; analyze");
}

// ---- The cases --------------------------------------------------------------------------------

struct Bench {
  Runner* rowan;
  sqlite3* sqlite;
  const Data* data;
  int runs;
  int failures = 0;

  void check(const char* name, const std::vector<Row>& got, const std::vector<Row>& want) {
    if (sqlrun::sorted_row_lines(got) == sqlrun::sorted_row_lines(want)) return;
    ++failures;
    const std::string a = sqlrun::format_rows(got), b = sqlrun::format_rows(want);
    std::printf("MISMATCH %s\nrowan:\n%.400s\nsqlite:\n%.400s\n", name, a.c_str(), b.c_str());
  }

  bool fail(const char* name, const RunError& e) {
    ++failures;
    std::printf("ERROR %s: %s\n", name, e.text().c_str());
    return false;
  }

  // One query text through both, answers compared, then both timed. `plan_part`, when given,
  // must be in the Rowan plan's description (the forced method was used).
  void query(const char* issue, const char* name, const std::string& sql, const char* plan_part = nullptr) {
    RunError e;
    std::vector<Row> got, want;
    std::string plan;
    if (!rowan->run_sql_plan(sql, &got, &plan, &e)) {
      fail(name, e);
      return;
    }
    if (std::getenv("ROWAN_BENCH_PLANS") != nullptr) std::printf("plan of %s: %s\n", name, plan.c_str());
    if (plan_part != nullptr && plan.find(plan_part) == std::string::npos) {
      ++failures;
      std::printf("PLAN %s: no %s in %s\n", name, plan_part, plan.c_str());
    }
    sqlite3_stmt* st = sqlite_prepare(sqlite, sql);
    sqlite_rows(st, &want);
    check(name, got, want);
    bool ok = true;
    const Times r = median_of(runs, [&] { ok = rowan->run_sql(sql, &got, &e) && ok; });
    if (!ok) fail(name, e);
    const Times s = median_of(runs, [&] { sqlite_rows(st, &want); });
    sqlite3_finalize(st);
    report(issue, name, r, s, "goal faster", 1.0);
  }

  std::vector<int64_t> keys(uint64_t count) const {
    std::mt19937_64 rng(67);
    std::vector<int64_t> out(count);
    for (auto& k : out) k = int64_t(rng() % data->g.size()) + 1;
    return out;
  }

  // The expected sum of v over the keys' rows.
  int64_t v_sum(const std::vector<int64_t>& ks) const {
    int64_t sum = 0;
    for (int64_t k : ks) sum += data->v[size_t(k - 1)];
    return sum;
  }

  // The point query prepared once and run with each key in turn.
  void prepared_lookup(const char* issue, const char* name, uint64_t count) {
    const std::vector<int64_t> ks = keys(count);
    const int64_t expected = v_sum(ks);
    RunError e;
    int id = 0;
    if (!rowan->prepare("select v from t1 where id = ?", &id, &e, {ColumnType::INT})) {
      fail(name, e);
      return;
    }
    std::vector<Row> rows;
    Row parameter{Cell::of(int64_t(0))};
    bool ok = true;
    const auto rowan_pass = [&] {
      int64_t sum = 0;
      for (int64_t k : ks) {
        parameter[0].number = k;
        if (!rowan->execute(id, parameter, &rows, &e) || rows.size() != 1) {
          ok = false;
          return;
        }
        sum += rows[0][0].number;
      }
      ok = ok && sum == expected;
    };
    sqlite3_stmt* st = sqlite_prepare(sqlite, "select v from t1 where id = ?");
    bool sqlite_ok = true;
    const auto sqlite_pass = [&] {
      int64_t sum = 0;
      for (int64_t k : ks) {
        sqlite3_bind_int64(st, 1, k);
        if (sqlite3_step(st) != SQLITE_ROW) sqlite_ok = false;
        else sum += sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
      }
      sqlite_ok = sqlite_ok && sum == expected;
    };
    time_lookups(issue, name, count, rowan_pass, sqlite_pass, ok, e, sqlite_ok);
    sqlite3_finalize(st);
    rowan->drop_prepared(id);
  }

  // Both passes once untimed, then timed; the medians per lookup in microseconds.
  void time_lookups(const char* issue, const char* name, uint64_t count, const std::function<void()>& rowan_pass,
                    const std::function<void()>& sqlite_pass, const bool& ok, const RunError& e,
                    const bool& sqlite_ok) {
    rowan_pass();
    sqlite_pass();
    const Times r = median_of(runs, rowan_pass);
    const Times s = median_of(runs, sqlite_pass);
    if (!ok) fail(name, e);
    if (!sqlite_ok) std::printf("ERROR %s: SQLite's answer differs\n", name), ++failures;
    report(issue, name, r, s, "goal within 1.5x", 1.5, "us", 1000.0 / double(count));
  }

  // A new statement per call: the key written into the text, prepared, run and ended.
  void text_lookup(const char* issue, const char* name, uint64_t count) {
    const std::vector<int64_t> ks = keys(count);
    const int64_t expected = v_sum(ks);
    std::vector<std::string> texts;
    for (int64_t k : ks) texts.push_back("select v from t1 where id = " + std::to_string(k));
    RunError e;
    std::vector<Row> rows;
    bool ok = true;
    const auto rowan_pass = [&] {
      int64_t sum = 0;
      for (const std::string& t : texts) {
        if (!rowan->run_sql(t, &rows, &e) || rows.size() != 1) {
          ok = false;
          return;
        }
        sum += rows[0][0].number;
      }
      ok = ok && sum == expected;
    };
    bool sqlite_ok = true;
    const auto sqlite_pass = [&] {
      int64_t sum = 0;
      for (const std::string& t : texts) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(sqlite, t.c_str(), int(t.size()), &st, nullptr);
        if (sqlite3_step(st) != SQLITE_ROW) sqlite_ok = false;
        else sum += sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
      }
      sqlite_ok = sqlite_ok && sum == expected;
    };
    time_lookups(issue, name, count, rowan_pass, sqlite_pass, ok, e, sqlite_ok);
  }
};

// Every case but the join in the optimizer's own choice of method when none is named.
bool wanted(const std::vector<std::string>& cases, const char* name) {
  if (cases.empty()) return std::strcmp(name, "join-default") != 0;
  return std::find(cases.begin(), cases.end(), name) != cases.end();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases(argv + 1, argv + argc);
  const uint64_t rows = env_number("ROWAN_BENCH_ROWS", 1000000);
  const uint64_t lookups = env_number("ROWAN_BENCH_LOOKUPS", 1000000);
  const uint64_t text_lookups = env_number("ROWAN_BENCH_TEXT_LOOKUPS", 100000);
  const int runs = int(std::max<uint64_t>(1, env_number("ROWAN_BENCH_RUNS", 5)));
  std::string dir;
  bool remove_dir = false;
  if (const char* d = std::getenv("ROWAN_BENCH_DIR"); d != nullptr && *d != '\0') {
    dir = d;
  } else {
    char name[] = "/tmp/rowan_sql_queries_XXXXXX";
    if (mkdtemp(name) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = name;
    remove_dir = true;
  }
  // The runner's task harness gives up waiting for its task after ROWAN_TEST_WAIT_S (240 s by
  // default); a whole run takes longer.
  setenv("ROWAN_TEST_WAIT_S", "86400", 0);
  const Data data = make_data(rows);
  sqlite3* sqlite = nullptr;
  const std::string sqlite_file = dir + "/sqlite.db";
  std::filesystem::remove(sqlite_file);
  if (sqlite3_open(sqlite_file.c_str(), &sqlite) != SQLITE_OK) return 1;
  auto t0 = Clock::now();
  load_sqlite(sqlite, data);
  std::printf("rows %llu x %llu, runs %d; SQLite loaded in %.0f ms\n", (unsigned long long)rows,
              (unsigned long long)data.k2.size(), runs,
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  // 1 GiB of 4 KiB pages: both tables, their indexes and the join's work stay in memory.
  const uint32_t cache_pages = uint32_t(env_number("ROWAN_BENCH_CACHE_PAGES", 262144));
  int status = sqlrun::sqlrun_run_in_engine(cache_pages, [&]() -> int {
    RunError e;
    const std::string file = dir + "/rowan.db";
    std::filesystem::remove(file);
    auto runner = Runner::open(file, true, &e);
    if (runner == nullptr) {
      std::printf("ERROR open: %s\n", e.text().c_str());
      return 1;
    }
    const auto l0 = Clock::now();
    if (!load_rowan(runner.get(), data, &e)) {
      std::printf("ERROR load: %s\n", e.text().c_str());
      return 1;
    }
    std::printf("Rowan loaded in %.0f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - l0).count());
    std::printf("%-5s %-34s %-28s | %-28s | ratio wall (cpu)\n", "issue", "case", "Rowan median", "SQLite median");
    Bench b{runner.get(), sqlite, &data, runs};
    const int32_t direct_was = g_direct_table_path.load();
    if (wanted(cases, "scan")) {
      g_direct_table_path.store(0);
      b.query("61", "count/sum/min, 30% range filter",
              "select count(*), sum(v), min(v) from t1 where v between 200000 and 499999");
      b.query("61", "group by into 1,000 groups", "select g, count(*), sum(v) from t1 group by g");
    }
    if (wanted(cases, "lookup")) {
      g_direct_table_path.store(0);
      b.prepared_lookup("61", "point lookup, prepared (per call)", lookups);
    }
    if (wanted(cases, "join") || wanted(cases, "join-default")) {
      const bool forced = wanted(cases, "join");
      g_direct_table_path.store(0);
      sqlrun::OptimizerSwitches sw;
      const std::string join = "select count(*), sum(t2.w) from t1 join t2 on t1.k = t2.k";
      if (wanted(cases, "join-default")) b.query("61", "join 1M x 100k, optimizer's choice", join);
      if (forced) sw.set({19, 37, 22, 23});
      if (forced) b.query("61", "join 1M x 100k, hash join", join, "hash join");
      if (forced) sw.set({19, 37, 16, 23});
      if (forced) b.query("61", "join 1M x 100k, merge join", join, "merge join");
      sw.set({});
    }
    if (wanted(cases, "direct")) {
      g_direct_table_path.store(1);
      b.prepared_lookup("67", "direct path lookup, prepared", lookups);
      b.text_lookup("67", "direct path lookup, new statement", text_lookups);
    }
    g_direct_table_path.store(direct_was);
    runner->close();
    return b.failures == 0 ? 0 : 1;
  });
  sqlite3_close(sqlite);
  if (remove_dir) std::filesystem::remove_all(dir);
  return status;
}
