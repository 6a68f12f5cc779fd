// Sorts under SQL text, checked against SQLite on the same rows: the values a sort stores
// for the nodes above it (ORDER BY a column that is not selected, or that is only read
// inside select expressions, with DESC and TOP), sorts over outer joins whose inner side
// reads an index, and a seeded sweep of joins with ORDER BY, GROUP BY and DISTINCT over
// small tables full of NULLs and duplicates. Ordered queries are compared in order: their
// keys end with a unique column, or the rows within equal keys are compared as multisets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "optimizer/alt_path_option.h"
#include "optimizer_switches.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_sort_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;


// (name, rows, indexed columns): a table (k int primary key, a int, b int), or (k, a) when
// its rows have two cells.
struct TableRows {
  std::string name;
  std::vector<Row> rows;
  std::vector<std::string> indexed;
};

void load(Runner* runner, SqliteOracle* oracle, const std::vector<TableRows>& tables) {
  RunError e;
  for (const TableRows& t : tables) {
    std::vector<sqlrun::ColumnShape> columns = {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false}};
    const bool two = !t.rows.empty() && t.rows[0].size() == 2;
    if (!two) columns.push_back({"b", ColumnType::INT, 0, true, false});
    ASSERT_TRUE(runner->create_table(t.name, columns, &e)) << e.text();
    oracle->exec("create table " + t.name + (two ? " (k integer primary key, a integer)" : " (k integer primary key, a integer, b integer)"));
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  for (const TableRows& t : tables) {
    ASSERT_TRUE(runner->load_rows(t.name, t.rows, &e)) << e.text();
    for (const Row& r : t.rows) {
      std::string values;
      for (const Cell& c : r) values += (values.empty() ? "" : ", ") + (c.null ? std::string("NULL") : std::to_string(c.number));
      oracle->exec("insert into " + t.name + " values (" + values + ")");
    }
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  for (const TableRows& t : tables) {
    for (const std::string& c : t.indexed) ASSERT_TRUE(runner->create_index(t.name + "_" + c, t.name, {c}, false, &e)) << e.text();
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

template <typename Body>
void in_database(const std::string& name, Body&& body) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file(name + ".db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    body(runner.get(), &oracle);
  });
}

Row row3(int64_t k, const Cell& a, const Cell& b) { return {Cell::of(k), a, b}; }
Cell n(int64_t v) { return Cell::of(v); }
Cell null() { return Cell::null_cell(); }

// A query and how its rows are compared: `ordered` in order (its keys order every row),
// otherwise as multisets. `sqlite` is the same query in SQLite's words where they differ
// (TOP n becomes LIMIT n).
struct Query {
  std::string sql;
  bool ordered;
  std::string sqlite;
};

void check(Runner* runner, SqliteOracle* oracle, const Query& q) {
  std::vector<Row> got;
  RunError e;
  ASSERT_TRUE(runner->run_sql(q.sql, &got, &e)) << q.sql << ": " << e.text();
  const std::vector<Row> want = oracle->query(q.sqlite.empty() ? q.sql : q.sqlite);
  if (q.ordered) {
    EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(want)) << q.sql;
  } else {
    EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(want)) << q.sql;
  }
}

// The sort stores the values the nodes above it read: a sort key that is no select item,
// select expressions over columns the sort does not deliver otherwise, DESC and TOP.
// These gave NULLs where a select expression read a column only the sort key named.
TEST(SqlRunnerSort, SortKeepsTheColumnsTheSelectListReads) {
  in_database("carried", [](Runner* runner, SqliteOracle* oracle) {
    // a unique apart from one NULL, so ORDER BY a orders every row.
    load(runner, oracle,
         {{"t",
           {row3(1, n(30), n(7)), row3(2, n(10), null()), row3(3, n(20), n(5)), row3(4, null(), n(9)),
            row3(5, n(40), n(5)), row3(6, n(-5), n(1))},
           {}}});
    const Query cases[] = {
        {"select k, a + 1 from t order by a", true, ""},
        {"select k, a + 1 from t order by a desc", true, ""},
        {"select k from t order by a", true, ""},
        {"select k from t order by a desc", true, ""},
        {"select k * 2, b from t order by a", true, ""},
        {"select b + k from t order by a", true, ""},
        {"select k, a + b from t order by a", true, ""},
        {"select a * 2 - b from t order by k desc", true, ""},
        {"select k + 100 from t order by a + b, k", true, ""},
        {"select k from t order by b - a, k desc", true, ""},
        {"select b, k from t order by b desc, a", true, ""},
        {"select a + 1, k from t where b is not null order by a", true, ""},
        {"select top 2 k, a + 1 from t order by a desc", true, "select k, a + 1 from t order by a desc limit 2"},
        {"select top 3 b * 10 from t order by a", true, "select b * 10 from t order by a limit 3"},
        {"select top 4 k from t order by b desc, a", true, "select k from t order by b desc, a limit 4"},
        {"select distinct b + 1 from t order by b + 1", true, ""},
    };
    for (const Query& q : cases) check(runner, oracle, q);
    // The two-column table of the first report, also with an index on the sort key.
    load(runner, oracle, {{"p", {{n(1), n(30)}, {n(2), n(10)}, {n(3), n(20)}, {n(4), null()}}, {}},
                          {"q", {{n(1), n(30)}, {n(2), n(10)}, {n(3), n(20)}, {n(4), null()}}, {"a"}}});
    for (const char* name : {"p", "q"}) {
      const std::string p = name;
      const Query two[] = {
          {"select k, a + 1 from " + p + " order by a", true, ""},
          {"select k, a + 1 from " + p + " order by a desc", true, ""},
          {"select a + 1 from " + p + " order by a", true, ""},
          {"select k from " + p + " order by a desc", true, ""},
          {"select top 2 k, a + 1 from " + p + " order by a", true, "select k, a + 1 from " + p + " order by a limit 2"},
      };
      for (const Query& q : two) check(runner, oracle, q);
    }
  });
}

}  // namespace sqlrun_sort_test

namespace sqlrun_sort_test {

// Small tables full of NULLs and duplicates.
struct SortGenerator {
  explicit SortGenerator(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  std::vector<Row> rows(int count, int base) {
    std::vector<Row> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(row3(base + i, chance(20) ? null() : n(pick(6)), chance(20) ? null() : n(pick(4))));
    }
    return out;
  }
};

// Left joins whose inner side reads an index on its join column, sorted on columns of both
// sides: the sort must store each joined row as the join delivered it (NULL-extended rows
// with NULLs, matched rows with the inner row they matched, never an inner row left over
// from an earlier outer row).
TEST(SqlRunnerSort, SortOverLeftJoinWithIndexedInnerSide) {
  in_database("leftjoin", [](Runner* runner, SqliteOracle* oracle) {
    SortGenerator g(7100);
    load(runner, oracle, {{"t", g.rows(14, 100), {}}, {"u", g.rows(12, 200), {"a", "b"}}, {"w", g.rows(9, 300), {"a"}}});
    const std::string lj = "t left join u on t.a = u.a";
    const Query cases[] = {
        {"select t.k, u.k, u.b from " + lj + " order by t.k, u.k", true, ""},
        {"select t.k, u.k, u.b from " + lj + " order by u.b, t.k, u.k", true, ""},
        {"select t.k, u.k from " + lj + " order by u.k desc, t.k", true, ""},
        {"select u.b + t.b, t.k, u.k from " + lj + " order by t.b desc, t.k, u.k", true, ""},
        {"select t.k, u.a from " + lj + " order by u.k, t.k", true, ""},
        {"select t.k, u.k from t left join u on t.a = u.a and u.b > 1 order by u.b, t.k, u.k", true, ""},
        {"select t.k, u.k from t left join u on t.b = u.b order by u.a desc, t.k, u.k", true, ""},
        {"select t.k, u.k from " + lj + " where t.b is not null order by u.a, t.k, u.k", true, ""},
        {"select t.k, u.k, w.k from " + lj + " left join w on u.b = w.a order by w.b, t.k, u.k, w.k", true, ""},
        {"select t.k, u.k, w.k from " + lj + " left join w on t.b = w.a order by u.b desc, w.k, t.k, u.k", true, ""},
        {"select top 5 t.k, u.k from " + lj + " order by u.b desc, t.k, u.k", true,
         "select t.k, u.k from " + lj + " order by u.b desc, t.k, u.k limit 5"},
        {"select distinct t.a, u.b from " + lj + " order by u.b, t.a", true, ""},
        {"select u.b, count(*) from " + lj + " group by u.b order by u.b", true, ""},
    };
    for (const Query& q : cases) check(runner, oracle, q);
  });
}

// A seeded sweep: joins of two and three tables (inner, left, right; with and without
// indexes on the join columns) under ORDER BY keys of every side (columns, expressions that
// are no select item, aggregates), GROUP BY and DISTINCT, and grouped derived tables (also
// over grouped joins) joined again, against SQLite. SQLRUN_SORT_QUERIES sets the number of queries (default 300).
int sweep_queries() {
  const char* v = std::getenv("SQLRUN_SORT_QUERIES");
  const int count = v != nullptr ? std::atoi(v) : 0;
  return count > 0 ? count : 300;
}

// How a sweep runs: forced spills and fallbacks (every `alt_period`-th decision point takes
// its alternative path: sorts through the index path, hash nodes with a page limit of 1) and
// join methods switched off (optimizer switches).
struct SweepVariant {
  const char* name;
  uint32_t alt_period;  // 0: off
  std::vector<int> switches;
};

// The alternative-path setting for a scope.
struct AltPaths {
  explicit AltPaths(uint32_t period) {
    g_alt_path_period.store(period == 0 ? 1 : period);
    g_alt_path_counter.store(0);
    g_alt_path_enabled.store(period == 0 ? 0 : 1);
  }
  ~AltPaths() { g_alt_path_enabled.store(0); }
};

void sweep(Runner* runner, SqliteOracle* oracle, SortGenerator& g, uint32_t seed, const SweepVariant& variant, int count) {
  AltPaths alt(variant.alt_period);
  sqlrun::OptimizerSwitches switches;
  switches.set(variant.switches);
  int failures = 0;
  {
    for (int i = 0; i < count && failures < 5; ++i) {
      const bool indexed = g.chance(60);
      const std::string ts = indexed ? "ti t" : "t t", us = indexed ? "ui u" : "u u", ws = indexed ? "wi w" : "w w";
      static const char* const kinds[] = {"join", "left join", "left join", "right join"};
      auto col = [&](const std::string& x) { return x + (g.chance(50) ? ".a" : ".b"); };
      const bool three = g.chance(40);
      std::vector<std::string> names = {"t", "u"};
      std::string from = ts + " " + kinds[g.pick(4)] + " " + us + " on " + col("t") + " = " + col("u");
      if (g.chance(20)) from += " and u.b " + std::string(g.chance(50) ? "> " : "<> ") + std::to_string(g.pick(4));
      if (three) {
        names.push_back("w");
        from += std::string(" ") + kinds[g.pick(3)] + " " + ws + " on " + col(g.chance(50) ? "t" : "u") + " = " + col("w");
      }
      std::string where;
      if (g.chance(25)) where = " where " + col(names[size_t(g.pick(int(names.size())))]) + (g.chance(50) ? " is null" : " >= 2");
      auto any_col = [&] { return col(names[size_t(g.pick(int(names.size())))]); };
      Query q;
      q.ordered = true;
      auto dir = [&] { return std::string(g.chance(50) ? " desc" : ""); };
      std::string keys;  // every member's key: one order for every row
      for (const std::string& x : names) keys += ", " + x + ".k";
      switch (g.pick(11)) {
        case 0:
        case 1: {
          // ORDER BY columns of any side, then every key: one order for every row.
          std::string select, order;
          for (const std::string& x : names) select += (select.empty() ? "" : ", ") + x + ".k";
          if (g.chance(50)) select += ", " + any_col() + " + " + any_col();
          else select += ", " + any_col();
          const int keys = 1 + g.pick(2);
          for (int k = 0; k < keys; ++k) order += (order.empty() ? "" : ", ") + any_col() + (g.chance(40) ? " desc" : "");
          for (const std::string& x : names) order += ", " + x + ".k" + (g.chance(30) ? " desc" : "");
          q.sql = "select " + select + " from " + from + where + " order by " + order;
          q.ordered = true;
          if (g.chance(25)) {
            const std::string top = std::to_string(1 + g.pick(6));
            q.sqlite = q.sql + " limit " + top;
            q.sql = "select top " + top + " " + q.sql.substr(7);
          }
          break;
        }
        case 2: {
          const std::string c1 = any_col(), c2 = any_col();
          const bool ordered = g.chance(60);
          q.sql = "select " + c1 + ", count(*), sum(" + c2 + "), max(" + any_col() + ") from " + from + where + " group by " + c1 +
                  (ordered ? " order by " + c1 + (g.chance(50) ? " desc" : "") : "");
          q.ordered = ordered;
          break;
        }
        case 4: {
          // A grouped derived table joined to a table.
          const std::string gc = g.chance(50) ? "a" : "b";
          const std::string d = "(select " + gc + " g, count(*) c, sum(k) s from " + (indexed ? "ti" : "t") + " group by " + gc + ") d";
          const std::string x = std::string(indexed ? "ui" : "u") + " x on d.g = x." + (g.chance(50) ? "a" : "b");
          const std::string j = g.chance(50) ? " join " : " left join ";
          q.sql = g.chance(50) ? "select d.g, d.c, d.s, x.k from " + d + j + x + " order by d.g, x.k"
                               : "select d.g, count(*), sum(x.k) from " + d + j + x + " group by d.g order by d.g";
          break;
        }
        case 5: {
          const std::string c1 = any_col();
          q.sql = "select " + c1 + ", count(*), sum(" + any_col() + ") from " + from + where + " group by " + c1 +
                  " order by count(*)" + dir() + ", " + c1;
          break;
        }
        case 6:
          // An expression that is no select item.
          q.sql = "select " + keys.substr(2) + " from " + from + where + " order by " + any_col() + " + " + any_col() + dir() + keys;
          break;
        case 7: {
          const std::string c1 = any_col();
          q.sql = "select " + c1 + " + 1, count(*) from " + from + where + " group by " + c1 + " order by " + c1 + dir();
          break;
        }
        case 8: {
          const std::string c1 = any_col(), c2 = any_col();
          q.sql = "select " + c1 + ", " + c2 + ", count(*) from " + from + where + " group by " + c1 + ", " + c2 + " order by " +
                  c2 + dir() + ", " + c1 + dir();
          q.ordered = c1 != c2;
          break;
        }
        case 9: {
          // A grouped join inside a derived table, joined again.
          const std::string jc = g.chance(50) ? "a" : "b";
          const std::string d = std::string("(select t.a g, t.b h, count(*) c from ") + ts + " join " + us + " on t.a = u." + jc +
                                " group by t.a, t.b) d";
          q.sql = "select d.g, d.h, d.c, w.k from " + d + (g.chance(50) ? " join " : " left join ") + ws +
                  " on d.g = w.a order by d.g, d.h, w.k";
          break;
        }
        default: {
          const std::string c1 = any_col(), c2 = any_col();
          const bool ordered = g.chance(60) && c1 != c2;
          q.sql = "select distinct " + c1 + ", " + c2 + " from " + from + where +
                  (ordered ? " order by " + c2 + (g.chance(50) ? " desc" : "") + ", " + c1 : "");
          q.ordered = ordered;
          break;
        }
      }
      std::vector<Row> got;
      RunError e;
      if (!runner->run_sql(q.sql, &got, &e)) {
        ADD_FAILURE() << variant.name << " seed " << seed << " query " << i << ": " << q.sql << "\n" << e.text();
        ++failures;
        continue;
      }
      const std::vector<Row> want = oracle->query(q.sqlite.empty() ? q.sql : q.sqlite);
      const bool same = q.ordered ? sqlrun::format_rows(got) == sqlrun::format_rows(want) : sqlrun::sorted_row_lines(got) == sqlrun::sorted_row_lines(want);
      if (!same) {
        ADD_FAILURE() << variant.name << " seed " << seed << " query " << i << ": " << q.sql << "\nrowan:\n"
                      << sqlrun::format_rows(got) << "sqlite:\n" << sqlrun::format_rows(want);
        ++failures;
      }
    }
  }
}

// SQLRUN_SORT_ROWS sets the rows of every table (default 7 to 24, seeded).
int sweep_rows(SortGenerator& g, int base) {
  const char* v = std::getenv("SQLRUN_SORT_ROWS");
  const int count = v != nullptr ? std::atoi(v) : 0;
  const int seeded = base + g.pick(8);
  return count > 0 ? count : seeded;
}

TEST(SqlRunnerSort, JoinsOrderingGroupingAndDistinctGiveSqliteRows) {
  // Join switches (see sqlrun_keyed_join_test.cpp): 19 nested loops, 37 keyed nested loops,
  // 22 merge, 16 hash, 23 parameterised nested loops.
  const SweepVariant variants[] = {
      {"default", 0, {}},        {"spill every time", 1, {}}, {"spill every third", 3, {}},
      {"hash joins", 0, {19, 37, 22, 23}}, {"merge joins", 0, {19, 37, 16, 23}},
      {"hash joins spilling", 2, {19, 37, 22, 23}},
  };
  in_database("sweep", [&](Runner* runner, SqliteOracle* oracle) {
    const uint32_t seed = 7200 + sqlrun::seed_offset();
    SortGenerator g(seed);
    // Spills at a period drawn from the seed as well (2 to 9), printed with it.
    const uint32_t random_period = 2 + uint32_t(std::mt19937(seed)() % 8);
    std::printf("[ spills   ] random period %u (seed %u)\n", random_period, seed);
    const SweepVariant spilling[] = {{"spill at the random period", random_period, {}},
                                     {"hash joins spilling at the random period", random_period, {19, 37, 22, 23}}};
    load(runner, oracle,
         {{"t", g.rows(sweep_rows(g, 10), 1000), {}},
          {"u", g.rows(sweep_rows(g, 9), 2000), {}},
          {"w", g.rows(sweep_rows(g, 7), 3000), {}},
          {"ti", g.rows(sweep_rows(g, 10), 4000), {"a", "b"}},
          {"ui", g.rows(sweep_rows(g, 9), 5000), {"a", "b"}},
          {"wi", g.rows(sweep_rows(g, 7), 6000), {"a"}}});
    for (const SweepVariant& v : variants) {
      SortGenerator queries(seed + 1);
      sweep(runner, oracle, queries, seed + 1, v, sweep_queries());
    }
    for (const SweepVariant& v : spilling) {
      SortGenerator queries(seed + 1);
      sweep(runner, oracle, queries, seed + 1, v, sweep_queries());
    }
  });
}

}  // namespace sqlrun_sort_test

namespace sqlrun_sort_test {

// A grouped join inside a derived table, joined again to a table read through an index on
// its join column, sorted: over a few hundred joined rows.
TEST(SqlRunnerSort, GroupedJoinInDerivedTableJoinedAgain) {
  in_database("derived", [](Runner* runner, SqliteOracle* oracle) {
    SortGenerator g(7300);
    load(runner, oracle, {{"ti", g.rows(150, 1000), {"a", "b"}}, {"u", g.rows(150, 2000), {}}, {"wi", g.rows(150, 3000), {"a"}}});
    const std::string d = "(select ti.a g, ti.b h, count(*) c from ti join u x on ti.a = x.b group by ti.a, ti.b) d";
    const Query cases[] = {
        {"select d.g, d.h, d.c, w.k from " + d + " left join wi w on d.g = w.a order by d.g, d.h, w.k", true, ""},
        {"select d.g, d.h, d.c, w.k from " + d + " join wi w on d.g = w.a order by d.g, d.h, w.k", true, ""},
        {"select d.g, count(*), sum(w.k) from " + d + " left join wi w on d.g = w.a group by d.g order by d.g", true, ""},
    };
    for (const Query& q : cases) check(runner, oracle, q);
  });
}

}  // namespace sqlrun_sort_test
