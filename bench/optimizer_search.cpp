// The optimisation of 10-table joins (parse, bind, planner classes and the join-order
// search; nothing runs) over a chain schema and a star schema with indexes on the join
// columns, beside SQLite's sqlite3_prepare_v2 of the same text over the same schema with the
// same indexes in the same run; medians of 5, printed as one line per schema.
// Run: build/release/bench/bench_optimizer_search
#include "optimizer_sql/join_search_test_support.h"
#include "runtime/engine_heap_harness.h"

namespace join_search_test {

// The figures of the optimisation of 10-table joins (parse, bind, planner classes and the
// search; nothing runs) beside SQLite's sqlite3_prepare_v2 of the same text over the same
// schema with the same indexes, medians of 5, printed (no limit asserted: the machine is
// shared). Chain: c0 .. c9 joined b = a; star: fact g with nine indexed keys into s1 .. s9.
TEST_F(JoinSearchTest, TenTableChainAndStar) {
  std::vector<std::string> dim = {"k", "x", "y"};
  for (int i = 4; i <= 9; ++i) {
    const std::string n = "s" + std::to_string(i);
    table(n, dim, 100.0 * i, {{n + "_pk", {0}, true}});
  }
  std::vector<std::string> gcols;
  std::vector<IndexShape> gidx;
  for (int i = 1; i <= 9; ++i) {
    gcols.push_back("d" + std::to_string(i));
    gidx.push_back({"g_d" + std::to_string(i), {i - 1}, false});
  }
  gcols.push_back("v");
  table("g", gcols, 1000000, gidx);
  std::string chain = "select * from c0";
  std::string chain_where;
  for (int i = 1; i < 10; ++i) {
    chain += ", c" + std::to_string(i);
    chain_where += (i > 1 ? " and c" : " where c") + std::to_string(i - 1) + ".b = c" + std::to_string(i) + ".a";
  }
  chain += chain_where + " and c0.a = 5";
  std::string star = "select * from g";
  std::string star_where;
  for (int i = 1; i <= 9; ++i) {
    star += ", s" + std::to_string(i);
    star_where += (i > 1 ? " and g.d" : " where g.d") + std::to_string(i) + " = s" + std::to_string(i) + ".k";
  }
  star += star_where + " and s1.x = 1 and s2.x = 2";

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string ddl;
  for (int i = 0; i < 10; ++i) {
    const std::string n = "c" + std::to_string(i);
    ddl += "create table " + n + " (a int primary key, b int); create index " + n + "_b on " + n + " (b);";
  }
  for (int i = 1; i <= 9; ++i) ddl += "create table s" + std::to_string(i) + " (k int primary key, x int, y int);";
  ddl += "create table g (d1 int, d2 int, d3 int, d4 int, d5 int, d6 int, d7 int, d8 int, d9 int, v int);";
  for (int i = 1; i <= 9; ++i) ddl += "create index g_d" + std::to_string(i) + " on g (d" + std::to_string(i) + ");";
  ASSERT_EQ(sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (const auto& [name, sql] : {std::pair<const char*, std::string>{"chain", chain}, {"star", star}}) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < 5; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      QueryBlockPlanner* b = optimise(sql);
      const auto t1 = std::chrono::steady_clock::now();
      ASSERT_NE(b, nullptr) << name;
      EXPECT_EQ(order(b->group).size(), 10u) << name;
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      sqlite3_stmt* st = nullptr;
      const auto s0 = std::chrono::steady_clock::now();
      ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      const auto s1 = std::chrono::steady_clock::now();
      sqlite3_finalize(st);
      theirs.push_back(std::chrono::duration<double, std::milli>(s1 - s0).count());
    }
    std::printf("optimisation of the 10-table %s join: %.3f ms (SQLite prepare %.3f ms), medians of 5\n", name,
                median(ours), median(theirs));
  }
  sqlite3_close(db);
}

}  // namespace join_search_test

int main(int argc, char** argv) { return run_all_tests_over_engine_heaps(argc, argv, 65536); }
