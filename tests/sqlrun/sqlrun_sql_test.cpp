// SQL text through the runner, checked against SQLite on the same rows: seeded random
// single-table queries (comparisons, BETWEEN, IN lists holding NULLs, LIKE with and without
// escape, NULL tests, AND / OR / NOT), row multisets compared, and ORDER BY compared in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "optimizer_switches.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_sql_test {

using sqlrun::Cell;
using sqlrun::ColumnShape;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;

std::string cell_text(const Cell& c) { return c.null ? "NULL" : (c.is_text ? "'" + c.text + "'" : std::to_string(c.number)); }

// ---- The generator -------------------------------------------------------------------------------

// t (k INT primary key, a INT, b INT, s VARCHAR(8)): small value ranges so that conditions
// meet equal values and NULLs often.
struct Generator {
  explicit Generator(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string text_value() {
    static const char* const words[] = {"", "a", "ab", "abc", "b", "ba", "bab", "c", "ca", "a_c", "a%c", "cab"};
    return words[pick(12)];
  }
  std::vector<Row> rows(int n) {
    std::vector<Row> out;
    for (int k = 1; k <= n; ++k) {
      Row r{Cell::of(k)};
      r.push_back(chance(15) ? Cell::null_cell() : Cell::of(pick(21) - 10));
      r.push_back(chance(15) ? Cell::null_cell() : Cell::of(pick(7)));
      r.push_back(chance(15) ? Cell::null_cell() : Cell::of(text_value()));
      out.push_back(std::move(r));
    }
    return out;
  }
  std::string int_column() {
    static const char* const c[] = {"k", "a", "b"};
    return c[pick(3)];
  }
  std::string int_operand() { return chance(60) ? std::to_string(pick(23) - 11) : int_column(); }
  std::string comparison() {
    static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
    return int_column() + " " + ops[pick(6)] + " " + int_operand();
  }
  std::string atom() {
    switch (pick(9)) {
      case 0: case 1: return comparison();
      case 2: return int_column() + (chance(30) ? " not" : "") + " between " + int_operand() + " and " + int_operand();
      case 3: {
        std::string list;
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) list += (i ? ", " : "") + (chance(20) ? std::string("null") : std::to_string(pick(21) - 10));
        return int_column() + (chance(30) ? " not" : "") + " in (" + list + ")";
      }
      case 4: {
        static const char* const patterns[] = {"a%", "%b", "_b%", "%a%", "a_c", "", "%", "ab"};
        return std::string("s") + (chance(25) ? " not" : "") + " like '" + patterns[pick(8)] + "'";
      }
      case 5: return std::string("s like 'a!_c' escape '!'");
      case 6: return int_column() + (chance(50) ? " is null" : " is not null");
      case 7: return std::string("s") + (chance(50) ? " = " : " < ") + "'" + text_value() + "'";
      default: return comparison();
    }
  }
  std::string condition(int depth = 0) {
    const int r = pick(depth < 2 ? 10 : 6);
    if (r < 6) return atom();
    if (r == 6) return "not (" + condition(depth + 1) + ")";
    return "(" + condition(depth + 1) + (r < 9 ? " and " : " or ") + condition(depth + 1) + ")";
  }
};


struct Fixture {
  std::unique_ptr<Runner> runner;
  SqliteOracle oracle;
};

void load_both(Fixture* f, const std::vector<Row>& rows) {
  RunError e;
  ASSERT_TRUE(f->runner->create_table("t", {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                            {"b", ColumnType::INT, 0, true, false}, {"s", ColumnType::VARCHAR, 8, true, false}},
                                      &e))
      << e.text();
  ASSERT_TRUE(f->runner->commit(&e)) << e.text();
  ASSERT_TRUE(f->runner->load_rows("t", rows, &e)) << e.text();
  ASSERT_TRUE(f->runner->commit(&e)) << e.text();
  f->oracle.exec("create table t (k integer primary key, a integer, b integer, s varchar(8))");
  for (const Row& r : rows) {
    std::string values;
    for (const Cell& c : r) values += (values.empty() ? "" : ", ") + cell_text(c);
    f->oracle.exec("insert into t values (" + values + ")");
  }
}

// Runs `queries` random conditions over each of `fillings` seeded fillings; with `order`
// every query sorts on k (ascending or descending) and rows are compared in order.
void single_table_against_sqlite(const std::string& name, uint32_t base_seed, int fillings, int queries, bool order) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    for (int filling = 0; filling < fillings; ++filling) {
      const uint32_t seed = base_seed + sqlrun::seed_offset() + uint32_t(filling);
      Generator g(seed);
      Fixture f;
      RunError e;
      f.runner = Runner::open(dir.file(name + std::to_string(filling) + ".db"), true, &e);
      ASSERT_NE(f.runner, nullptr) << e.text();
      load_both(&f, g.rows(120 + filling * 90));
      int failures = 0;
      for (int q = 0; q < queries && failures < 5; ++q) {
        std::string sql = "select k, a, b, s from t where " + g.condition();
        if (order) sql += g.chance(50) ? " order by k" : " order by k desc";
        std::vector<Row> got;
        RunError x;
        if (!f.runner->run_sql(sql, &got, &x)) {
          ADD_FAILURE() << "seed " << seed << " query " << q << ": " << sql << "\n" << x.text();
          ++failures;
          continue;
        }
        const std::vector<Row> want = f.oracle.query(sql);
        const bool same = order ? sqlrun::format_rows(got) == sqlrun::format_rows(want)
                                : sqlrun::sorted_row_lines(got) == sqlrun::sorted_row_lines(want);
        if (!same) {
          ADD_FAILURE() << "seed " << seed << " query " << q << ": " << sql << "\nrowan:\n"
                        << sqlrun::format_rows(got) << "sqlite:\n" << sqlrun::format_rows(want);
          ++failures;
        }
      }
    }
  });
}

// SQLRUN_ORACLE_QUERIES sets the queries per filling of the longer runs (default 200).
int oracle_queries() {
  const char* v = std::getenv("SQLRUN_ORACLE_QUERIES");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 200;
}

TEST(SqlRunnerSql, SingleTableQueriesGiveSqliteRows) {
  single_table_against_sqlite("single", 6100, 3, oracle_queries(), false);
}

// Rows through a sort: the sort moves each row's values out of the scan's nodes, and a
// filter below it that compares a text column (`s = 'a'`) must not keep its answer for the
// rows after.
TEST(SqlRunnerSql, OrderedQueriesGiveSqliteOrder) { single_table_against_sqlite("ordered", 6200, 2, oracle_queries(), true); }


// ---- Indexed tables --------------------------------------------------------------------------

// t (k, a, b, s) with a unique index on k and an index on (a, b); the same rows in SQLite.
void load_indexed(Fixture* f, const std::vector<Row>& rows) {
  RunError e;
  ASSERT_TRUE(f->runner->create_table("t", {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                            {"b", ColumnType::INT, 0, true, false}, {"s", ColumnType::VARCHAR, 8, true, false}},
                                      &e))
      << e.text();
  ASSERT_TRUE(f->runner->commit(&e)) << e.text();
  ASSERT_TRUE(f->runner->load_rows("t", rows, &e)) << e.text();
  ASSERT_TRUE(f->runner->commit(&e)) << e.text();
  ASSERT_TRUE(f->runner->create_index("t_k", "t", {"k"}, true, &e)) << e.text();
  ASSERT_TRUE(f->runner->create_index("t_ab", "t", {"a", "b"}, false, &e)) << e.text();
  ASSERT_TRUE(f->runner->commit(&e)) << e.text();
  f->oracle.exec("create table t (k integer primary key, a integer, b integer, s varchar(8))");
  for (const Row& r : rows) {
    std::string values;
    for (const Cell& c : r) values += (values.empty() ? "" : ", ") + cell_text(c);
    f->oracle.exec("insert into t values (" + values + ")");
  }
}

// Plan shapes read from the built plan's nodes, each with SQLite's rows: a key equality is an
// index scan bounded on the whole key; an equality on the first column of (a, b) keeps the
// rows whose b is NULL (the scan does not start after them: no range bounds b); a range on b
// after the equality on a does start after b's NULLs.
// The fixed cases first, then random conditions.
void indexed_table_against_sqlite(bool check_plans) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    const uint32_t seed = 6300 + sqlrun::seed_offset();
    Generator g(seed);
    Fixture f;
    RunError e;
    f.runner = Runner::open(dir.file("indexed.db"), true, &e);
    ASSERT_NE(f.runner, nullptr) << e.text();
    std::vector<Row> rows = g.rows(400);
    // Rows whose b is NULL under a = 5, so the fault case has rows to lose.
    for (int k = 401; k <= 406; ++k) rows.push_back({Cell::of(k), Cell::of(5), Cell::null_cell(), Cell::of(std::string("n"))});
    load_indexed(&f, rows);
    struct Case {
      const char* sql;
      const char* plan_part;  // found in the plan's description
      bool keyed = false;     // joins by nested loops only (hash and merge switched off)
      bool ordered = false;   // rows compared in their order
    };
    const Case cases[] = {
        {"select k, s from t where k = 17", "index scan[t_k prefix 1 lower 1 upper 1]"},
        {"select k, b from t where a = 5", "index scan[t_ab prefix 1 lower 1 upper 1]"},
        // IS NULL and an upper end only are checked per row (no NULL bound values).
        {"select k, b from t where a = 5 and b is null", "index scan[t_ab prefix 1 lower 1 upper 1]"},
        {"select k, b from t where a = 5 and b < 3", "index scan[t_ab prefix 1 lower 1 upper 1]"},
        {"select k, b from t where a = 5 and b > 3", "index scan[t_ab prefix 1 lower 2 upper 1]"},
        {"select k from t where k between 10 and 20", "scan"},
        {"select k, b from t where a is null and b is null", "index scan["},
        // Equality on both columns of (a, b): every row of the key, not only the first.
        {"select k, s from t where a = 6 and b = 6", "index scan[t_ab prefix 2 lower 2 upper 2]"},
        {"select k, s from t where a = 6 and b = a", "index scan[t_ab prefix 2 lower 2 upper 2]"},
        // An IN list on the second key column after an equality on the first: one driver
        // (a constant-row node) re-bounds the scan on both columns for each value; a NULL
        // and a repeated value in the list read no row twice.
        {"select k, s from t where a = 6 and b in (1, 3, 5)",
         "nested-loop join(constant rows, index scan[t_ab prefix 2 lower 2 upper 2])"},
        {"select k, b from t where a = 5 and b in (5, null, 1, 5)",
         "nested-loop join(constant rows, index scan[t_ab prefix 2 lower 2 upper 2])"},
        {"select k, s from t where a = 6 and b in (-40, 40)",
         "nested-loop join(constant rows, index scan[t_ab prefix 2 lower 2 upper 2])"},
        // IN lists on both columns: a chain of two drivers.
        {"select k, a, b from t where a in (-2, 4, 6) and b in (0, 6)",
         "nested-loop join(nested-loop join(constant rows, constant rows), index scan[t_ab prefix 2 lower 2 upper 2])"},
        {"select k, b from t where a in (3, 7) and b > 2", "nested-loop join(constant rows, index scan[t_ab prefix 1 lower 2 upper 1])"},
        {"select k, s from t where k in (17, 400, 9999)", "nested-loop join(constant rows, index scan[t_k prefix 1 lower 1 upper 1])"},
        // The driven scan as the inner side of joins, and read in an order.
        {"select t.k, u.k from t join t u on u.a = t.b where t.a = 6 and u.b in (1, 2)",
         "nested-loop join(constant rows, index scan[t_ab prefix 2 lower 2 upper 2])", true},
        {"select t.k, u.k, u.s from t left join t u on u.a = t.b and u.b in (1, 2, null) where t.a = 6",
         "nested-loop join(constant rows, index scan[t_ab prefix 2 lower 2 upper 2])", true},
        {"select k, b from t where a = 6 and b in (4, 2) order by b desc, k", "index scan[t_ab prefix 2", false, true},
        {"select count(*), sum(b) from t where a = 5 and b in (2, 3, 4)", "index scan[t_ab prefix 2"},
        {"select k from t where a = 5 and b in (null)", ""},
    };
    sqlrun::OptimizerSwitches switches;
    for (const Case& c : cases) {
      // Nested loops only: the hash and merge methods switched off (option 89).
      switches.set(c.keyed ? std::vector<int>{16, 22, 17, 34} : std::vector<int>{});
      std::vector<Row> got;
      std::string plan;
      RunError x;
      ASSERT_TRUE(f.runner->run_sql_plan(c.sql, &got, &plan, &x)) << c.sql << ": " << x.text();
      if (check_plans) {
        EXPECT_NE(plan.find(c.plan_part), std::string::npos) << c.sql << "\nplan: " << plan;
      }
      const std::vector<Row> want = f.oracle.query(c.sql);
      if (c.ordered) {
        EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(want)) << c.sql << "\nplan: " << plan;
      }
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(want)) << c.sql << "\nplan: " << plan;
    }
    switches.set({});
    if (check_plans) {
      // A prepared statement whose scan is driven by an IN list, run again with new values:
      // each run re-reads the list's values into the bounds.
      int id = 0;
      RunError x;
      const char* sql = "select k, b from t where a = ? and b in (1, 3, 5, 6)";
      ASSERT_TRUE(f.runner->prepare(sql, &id, &x, {ColumnType::INT})) << x.text();
      for (int a : {6, 5, -3, 6, 40}) {
        std::vector<Row> got;
        std::string plan;
        ASSERT_TRUE(f.runner->execute(id, {Cell::of(a)}, &got, &x, &plan)) << x.text();
        EXPECT_NE(plan.find("nested-loop join(constant rows, index scan[t_ab prefix 2"), std::string::npos) << plan;
        const std::string bound = "select k, b from t where a = " + std::to_string(a) + " and b in (1, 3, 5, 6)";
        EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(f.oracle.query(bound))) << bound;
      }
      f.runner->drop_prepared(id);
      return;
    }
    int failures = 0;
    for (int q = 0; q < oracle_queries() && failures < 5; ++q) {
      // Conditions that indexes can serve: equalities, ranges and NULL tests on k, a and b
      // first.
      std::string cond = g.pick(3) == 0 ? g.int_column() + " is null" : g.pick(2) == 0 ? "a = " + std::to_string(g.pick(21) - 10) : g.comparison();
      if (g.chance(60)) cond += " and " + g.condition();
      const std::string sql = "select k, a, b, s from t where " + cond;
      std::vector<Row> got;
      std::string plan;
      RunError x;
      if (!f.runner->run_sql_plan(sql, &got, &plan, &x)) {
        ADD_FAILURE() << "seed " << seed << " query " << q << ": " << sql << "\n" << x.text();
        ++failures;
        continue;
      }
      const std::vector<Row> want = f.oracle.query(sql);
      if (sqlrun::sorted_row_lines(got) != sqlrun::sorted_row_lines(want)) {
        ADD_FAILURE() << "seed " << seed << " query " << q << ": " << sql << "\nplan: " << plan << "\nrowan:\n"
                      << sqlrun::format_rows(got) << "sqlite:\n" << sqlrun::format_rows(want);
        ++failures;
      }
    }
  });
}

TEST(SqlRunnerSql, IndexedTableQueriesGiveSqliteRows) { indexed_table_against_sqlite(false); }

// Plan shapes: a key equality is an index scan bounded on the whole key; `a = 5` on (a, b)
// keeps the rows whose b is NULL; the bound rules themselves are checked on hand-made paths
// in tests/exec/plan_index_bounds_test.cpp.
TEST(SqlRunnerSql, IndexScansAndTheirBounds) { indexed_table_against_sqlite(true); }


// Indexes made in an earlier open of the file: the catalog gives the definitions it reads
// back their index storage, so plans use them and rows loaded after the reopen enter them.
// Then a second database with indexes, made in the same process, serves its own rows.
// An ORDER BY that an index path delivers: the block reads the index in that order and
// builds no sort (plan_part found, "sort" absent); rows in SQLite's order. An order no
// index gives (or one a grouped block's ORDER BY asks of its groups) is still sorted.
TEST(SqlRunnerSql, OrderByServedByAnIndexBuildsNoSort) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    Generator g(6350 + sqlrun::seed_offset());
    Fixture f;
    RunError e;
    f.runner = Runner::open(dir.file("ordered.db"), true, &e);
    ASSERT_NE(f.runner, nullptr) << e.text();
    load_indexed(&f, g.rows(400));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    struct Case {
      const char* sql;
      const char* plan_part;  // found in the plan's description
      int sorted;             // the plan holds a sort (1), none (0), either (-1)
    };
    const Case cases[] = {
        {"select k, s from t where k > 380 order by k", "index scan[t_k", 0},
        {"select k, s from t where k >= 370 and k < 390 order by k", "index scan[t_k", 0},
        {"select a, b from t where a > 8 order by a, b", "index scan[t_ab", 0},
        {"select a, b, k from t where a = 7 order by a, b", "index scan[t_ab prefix 1", 0},
        // Descending: the index read backwards.
        {"select k, s from t where k > 380 order by k desc", "index scan[t_k", 0},
        {"select k, s from t where k >= 370 and k < 390 order by k desc", "index scan[t_k", 0},
        {"select a, b from t where a > 8 order by a desc, b desc", "index scan[t_ab", 0},
        {"select a, b from t where a = 7 order by a desc, b desc", "index scan[t_ab prefix 1", 0},
        {"select a, b from t where a < -8 order by a desc, b desc", "index scan[t_ab", 0},
        // Mixed directions: no index order gives them.
        {"select a, b from t where a > 8 order by a, b desc", "", 1},
        // An IN list read by drivers, and joins whose first table reads the index: the
        // order holds (sorted or not, as the plan chose).
        {"select k, s from t where k in (390, 17, 200, 5) order by k desc", "", -1},
        {"select k, s from t where k in (390, 17, 200, 5) order by k", "", -1},
        {"select t.k, u.k from t join t u on u.k = t.a where t.k > 380 order by t.k", "", -1},
        {"select t.k, u.s from t left join t u on u.k = t.b where t.k > 380 order by t.k desc", "", -1},
        // Not served: a column after the index's, another column first, a grouped block.
        {"select a, b, k from t where a > 8 order by a, b, k", "", 1},
        {"select k, s from t where k > 380 order by s, k", "", 1},
        {"select a, count(*) from t where a > 8 group by a order by 2, a", "", 1},
    };
    for (const Case& c : cases) {
      std::vector<Row> got;
      std::string plan;
      RunError x;
      ASSERT_TRUE(f.runner->run_sql_plan(c.sql, &got, &plan, &x)) << c.sql << ": " << x.text();
      EXPECT_NE(plan.find(c.plan_part), std::string::npos) << c.sql << "\nplan: " << plan;
      if (c.sorted >= 0) {
        EXPECT_EQ(plan.find("sort") != std::string::npos, c.sorted == 1) << c.sql << "\nplan: " << plan;
      }
      const std::vector<Row> want = f.oracle.query(c.sql);
      EXPECT_FALSE(want.empty()) << c.sql;
      EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(want)) << c.sql << "\nplan: " << plan;
    }
  });
}

TEST(SqlRunnerSql, IndexesOfAnEarlierOpenServeTheReopenedFile) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    Generator g(6400);
    Fixture f;
    RunError e;
    const std::string file = dir.file("reopened.db");
    f.runner = Runner::open(file, true, &e);
    ASSERT_NE(f.runner, nullptr) << e.text();
    load_indexed(&f, g.rows(300));
    f.runner.reset();
    f.runner = Runner::open(file, false, &e);
    ASSERT_NE(f.runner, nullptr) << e.text();
    std::vector<Row> more;
    for (int k = 301; k <= 340; ++k) more.push_back({Cell::of(k), Cell::of(5), Cell::of(k % 3), Cell::of(std::string("m"))});
    ASSERT_TRUE(f.runner->load_rows("t", more, &e)) << e.text();
    ASSERT_TRUE(f.runner->commit(&e)) << e.text();
    for (const Row& r : more) {
      f.oracle.exec("insert into t values (" + cell_text(r[0]) + ", " + cell_text(r[1]) + ", " + cell_text(r[2]) + ", " +
                    cell_text(r[3]) + ")");
    }
    struct Case {
      const char* sql;
      const char* plan_part;
    };
    const Case cases[] = {
        {"select k, s from t where k = 17", "index scan[t_k prefix 1"},
        {"select k, s from t where k = 320", "index scan[t_k prefix 1"},
        {"select k, b from t where a = 5", "index scan[t_ab prefix 1"},
        {"select k from t where a = 5 and b = 1", "index scan[t_ab prefix 2"},
        {"select k from t where a = -3 and b > 2", "index scan[t_ab prefix 1"},
    };
    for (const Case& c : cases) {
      std::vector<Row> got;
      std::string plan;
      RunError x;
      ASSERT_TRUE(f.runner->run_sql_plan(c.sql, &got, &plan, &x)) << c.sql << ": " << x.text();
      EXPECT_NE(plan.find(c.plan_part), std::string::npos) << c.sql << "\nplan: " << plan;
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(f.oracle.query(c.sql))) << c.sql << "\nplan: " << plan;
    }
    f.runner.reset();

    Generator g2(6401);
    Fixture second;
    second.runner = Runner::open(dir.file("second.db"), true, &e);
    ASSERT_NE(second.runner, nullptr) << e.text();
    load_indexed(&second, g2.rows(200));
    for (const char* sql : {"select k, s from t where k = 17", "select k, b from t where a = 5"}) {
      std::vector<Row> got;
      RunError x;
      ASSERT_TRUE(second.runner->run_sql(sql, &got, &x)) << sql << ": " << x.text();
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(second.oracle.query(sql))) << sql;
    }
  });
}

// Aggregates and row limits through SQL text: built-in function names resolve (COUNT, SUM,
// MIN, MAX), and each query gives SQLite's rows or, while the planners leave an aggregate's
// value open, the "not available" error: never a result short of a column or a row of
// wrong values. Row limits are TOP n (the dialect has no LIMIT clause on queries), compared
// with SQLite's LIMIT n.
TEST(SqlRunnerSql, AggregatesAndRowLimitsGiveSqliteRowsOrSayNotAvailable) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    Generator g(6600);
    Fixture f;
    RunError e;
    f.runner = Runner::open(dir.file("aggregates.db"), true, &e);
    ASSERT_NE(f.runner, nullptr) << e.text();
    load_both(&f, g.rows(80));
    struct Case {
      const char* sql;
      const char* sqlite;  // null: the same text
      bool ordered;
    };
    const Case cases[] = {
        {"select count(*) from t", nullptr, false},
        {"select count(a), sum(b), min(s), max(k) from t where k < 40", nullptr, false},
        {"select a, count(*) from t group by a", nullptr, false},
        {"select b, max(a) from t group by b having count(*) > 3", nullptr, false},
        {"select a from t group by a", nullptr, false},
        {"select b, a from t where k > 10 group by b, a", nullptr, false},
        {"select top 5 k, s from t order by k desc", "select k, s from t order by k desc limit 5", true},
        {"select top 3 k from t where a > 0 order by a, k", "select k from t where a > 0 order by a, k limit 3", true},
        {"select first k from t order by s, k", "select k from t order by s, k limit 1", true},
    };
    for (const Case& c : cases) {
      std::vector<Row> got;
      RunError x;
      const std::string want_sql = c.sqlite != nullptr ? c.sqlite : c.sql;
      if (!f.runner->run_sql(c.sql, &got, &x)) {
        EXPECT_EQ(x.row, uint32_t(ERR_FATAL)) << c.sql << ": " << x.text();
        EXPECT_NE(x.message.find("not available"), std::string::npos) << c.sql << ": " << x.text();
        continue;
      }
      const std::vector<Row> want = f.oracle.query(want_sql);
      if (c.ordered) {
        EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(want)) << c.sql;
      } else {
        EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(want)) << c.sql;
      }
    }
  });
}

// A point lookup prepared once and run again with new parameter values, and a range with
// two parameters (one NULL: no rows), each execution against SQLite with the values
// written in.
TEST(SqlRunnerSql, PreparedStatementsRunAgainWithNewParameters) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    Generator g(6500);
    Fixture f;
    RunError e;
    f.runner = Runner::open(dir.file("prepared.db"), true, &e);
    ASSERT_NE(f.runner, nullptr) << e.text();
    load_both(&f, g.rows(300));
    int point = 0;
    int range = 0;
    ASSERT_TRUE(f.runner->prepare("select k, a, s from t where k = ?", &point, &e, {ColumnType::INT})) << e.text();
    ASSERT_TRUE(f.runner->prepare("select k from t where a between ? and ? and b is not null", &range, &e,
                                  {ColumnType::INT, ColumnType::INT}))
        << e.text();
    for (int i = 0; i < 60; ++i) {
      const int k = g.pick(320) - 10;
      std::vector<Row> got;
      ASSERT_TRUE(f.runner->execute(point, {Cell::of(k)}, &got, &e)) << e.text();
      const std::string sql = "select k, a, s from t where k = " + std::to_string(k);
      EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(f.oracle.query(sql))) << "execution " << i << ": " << sql;
      const int low = g.pick(21) - 10;
      const int high = low + g.pick(8);
      const bool null_low = g.chance(10);
      ASSERT_TRUE(f.runner->execute(range, {null_low ? Cell::null_cell() : Cell::of(low), Cell::of(high)}, &got, &e))
          << e.text();
      const std::string rsql = "select k from t where a between " + (null_low ? std::string("null") : std::to_string(low)) +
                               " and " + std::to_string(high) + " and b is not null";
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(f.oracle.query(rsql))) << "execution " << i << ": " << rsql;
    }
    f.runner->drop_prepared(point);
    f.runner->drop_prepared(range);
    // A dropped statement is gone; the database stays usable.
    std::vector<Row> got;
    RunError x;
    EXPECT_FALSE(f.runner->execute(point, {Cell::of(1)}, &got, &x));
    EXPECT_FALSE(err_pending());
    ASSERT_TRUE(f.runner->run_sql("select k from t where k = 1", &got, &e)) << e.text();
    EXPECT_EQ(sqlrun::format_rows(got), "1\n");
  });
}

}  // namespace sqlrun_sql_test
