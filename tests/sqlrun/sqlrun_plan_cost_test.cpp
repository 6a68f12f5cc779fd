// The two cost figures a statement's root is handed (the page total and the time total of the
// chosen plan): the plan cache compares them between executions to decide whether a plan is
// stable, so they must be those of the plan the optimizer chose and follow the data. They
// used to be 0 for every plan, whatever the table's size (the top planner's cost record was
// never filled from the join order the search chose).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "sqlrun.h"

namespace sqlrun_plan_cost_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;

struct Figures {
  float pages = -1;
  float time = -1;
  size_t rows = 0;
};

Figures costs_of(Runner* runner, const std::string& sql) {
  Figures f;
  RunError e;
  std::vector<Row> rows;
  EXPECT_TRUE(runner->run_sql_costs(sql, &rows, &f.pages, &f.time, &e)) << sql << ": " << e.text();
  f.rows = rows.size();
  return f;
}

// Tables (k primary key, v) of 1 and of 65,536 rows; every query shape is costed over both.
TEST(PlanCostTest, RootFiguresAreTheChosenPlansAndGrowWithTheTable) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(2048, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("plan_cost.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    const std::vector<sqlrun::ColumnShape> columns = {{"k", ColumnType::INT, 0, false, true},
                                                      {"v", ColumnType::INT, 0, true, false}};
    constexpr int kBig = 65536;
    for (const char* name : {"one", "big", "other"}) ASSERT_TRUE(runner->create_table(name, columns, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    std::vector<Row> rows;
    for (int k = 1; k <= kBig; ++k) rows.push_back({Cell::of(k), Cell::of(k % 97)});
    ASSERT_TRUE(runner->load_rows("big", rows, &e)) << e.text();
    ASSERT_TRUE(runner->load_rows("one", {{Cell::of(1), Cell::of(5)}}, &e)) << e.text();
    rows.resize(100);
    ASSERT_TRUE(runner->load_rows("other", rows, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();

    struct Case {
      const char* shape;
      std::string sql;  // TABLE stands for the table costed
      size_t one_rows;
      size_t big_rows;  // the join: 65,536 rows, each meeting the rows of `other` of its v
    };
    const Case cases[] = {
        {"scan", "select k, v from TABLE where v >= 0", 1, kBig},
        {"sort", "select k, v from TABLE where v >= 0 order by v, k", 1, kBig},
        {"join", "select a.k, b.k from TABLE a, other b where a.v = b.v", 1, 67564},
        {"grouped", "select v, count(*) from TABLE group by v", 1, 97},
    };
    Figures scan_big;
    for (const Case& c : cases) {
      std::string small_sql = c.sql;
      std::string big_sql = c.sql;
      small_sql.replace(small_sql.find("TABLE"), 5, "one");
      big_sql.replace(big_sql.find("TABLE"), 5, "big");
      const Figures small = costs_of(runner.get(), small_sql);
      const Figures big = costs_of(runner.get(), big_sql);
      SCOPED_TRACE(std::string(c.shape) + ": pages " + std::to_string(small.pages) + " / " + std::to_string(big.pages) +
                   ", time " + std::to_string(small.time) + " / " + std::to_string(big.time));
      EXPECT_EQ(small.rows, c.one_rows);
      EXPECT_EQ(big.rows, c.big_rows);
      EXPECT_GT(small.pages, 0.0f);
      EXPECT_GT(small.time, 0.0f);
      // 65,536 rows take hundreds of pages where one row takes one.
      EXPECT_GT(big.pages, 100.0f * small.pages);
      EXPECT_GT(big.time, 100.0f * small.time);
      std::printf("%s: pages %g / %g, time %g / %g\n", c.shape, double(small.pages), double(big.pages), double(small.time), double(big.time));
      if (std::string(c.shape) == "scan") scan_big = big;
      // Whatever the shape, it reads the whole table at least once.
      EXPECT_GE(big.pages, scan_big.pages);
      EXPECT_GE(big.time, scan_big.time);
    }
  });
}

}  // namespace sqlrun_plan_cost_test
