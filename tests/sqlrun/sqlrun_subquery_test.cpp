// Sub-queries through SQL text, checked against SQLite on the same rows: seeded random
// queries over three tables with small nullable integer columns, with IN and NOT IN (NULLs
// on either side: three-valued), EXISTS and NOT EXISTS, scalar sub-queries in conditions
// and select items, ANY and ALL (written for SQLite as the CASE they mean), correlated and
// not, over the queried table itself, nested two deep, under NOT, OR and CASE, in derived
// tables and over UNION. A failure prints its seed and SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "exec/exec_registry.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_subquery_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;


void load(Runner* runner, SqliteOracle* oracle, const std::string& name, const std::vector<Row>& rows) {
  RunError e;
  ASSERT_TRUE(runner->create_table(name, {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                          {"b", ColumnType::INT, 0, true, false}},
                                   &e))
      << e.text();
  oracle->exec("create table " + name + " (k integer primary key, a integer, b integer)");
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  ASSERT_TRUE(runner->load_rows(name, rows, &e)) << e.text();
  for (const Row& r : rows) {
    std::string values;
    for (const Cell& c : r) values += (values.empty() ? "" : ", ") + (c.null ? std::string("NULL") : std::to_string(c.number));
    oracle->exec("insert into " + name + " values (" + values + ")");
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

Row row(int k, int a, int b) {
  return {Cell::of(k), a < 0 ? Cell::null_cell() : Cell::of(a), b < 0 ? Cell::null_cell() : Cell::of(b)};
}


// Three tables t, u, w of (k primary key, a, b): a and b in 0..4 with NULLs.
struct Generator {
  explicit Generator(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::vector<Row> rows(int n, int base) {
    std::vector<Row> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({Cell::of(base + i), chance(20) ? Cell::null_cell() : Cell::of(pick(5)),
                     chance(20) ? Cell::null_cell() : Cell::of(pick(5))});
    }
    return out;
  }

  // The same condition for both engines: ours, and SQLite's where it lacks the form.
  struct Text {
    std::string ours;
    std::string theirs;
  };
  static Text same(const std::string& s) { return {s, s}; }

  std::string column(const std::string& table) { return table + "." + (chance(50) ? "a" : "b"); }
  // An outer operand; `null_literal` allows NULL itself (where the comparison is a
  // quantified one: a plain `x = NULL` is an IS NULL test under the default options).
  std::string operand(const std::string& outer, bool null_literal = false) {
    switch (pick(6)) {
      case 0: return std::to_string(pick(5));
      case 1: return outer + ".a + 1";
      case 2: return null_literal ? "NULL" : outer + ".b";
      default: return column(outer);
    }
  }
  std::string comparison() {
    static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
    return ops[pick(6)];
  }

  // A sub-query's FROM and WHERE over an inner table (u, w, or the outer table again),
  // correlated with the outer table or not, sometimes with a nested sub-query.
  struct Inner {
    std::string alias;
    std::string from_where;  // "from <table> <alias> [where ...]"
  };
  Inner inner(const std::string& outer, int depth) {
    static const char* const tables[] = {"u", "w", "t"};
    const std::string table = tables[pick(3)];
    const std::string alias = "i" + std::to_string(depth);
    std::vector<std::string> conditions;
    if (chance(55)) conditions.push_back(column(alias) + " " + comparison() + " " + column(outer));
    if (chance(30)) conditions.push_back(column(alias) + (chance(50) ? " is not null" : " < " + std::to_string(pick(5))));
    if (chance(15)) conditions.push_back(alias + ".k <> " + outer + ".k");
    if (depth < 2 && chance(15)) {
      Inner nested = inner(alias, depth + 1);
      // Nested: correlated with this block, and sometimes with the outermost one too.
      std::string c = "exists (select 1 " + nested.from_where;
      if (chance(50)) {
        c += (nested.from_where.find(" where ") == std::string::npos ? " where " : " and ") + nested.alias + ".k > t.k";
      }
      c += ")";
      conditions.push_back(c);
    }
    std::string where;
    for (const std::string& c : conditions) where += (where.empty() ? " where " : " and ") + c;
    return {alias, "from " + table + " " + alias + where};
  }

  Text condition(const std::string& outer, int depth) {
    switch (pick(9)) {
      case 0:
      case 1: {
        Inner i = inner(outer, depth);
        const std::string s = operand(outer, true) + (chance(40) ? " not in " : " in ") + "(select " + column(i.alias) + " " +
                              i.from_where + ")";
        return same(s);
      }
      case 2: {
        Inner i = inner(outer, depth);
        return same((chance(40) ? "not exists " : "exists ") + std::string("(select 1 ") + i.from_where + ")");
      }
      case 3: {
        // A scalar sub-query: at most one row (the inner key is compared with an equality).
        const std::string sub = "(select v.b from u v where v.k = " + outer + ".a + " + std::to_string(200 + pick(3)) + ")";
        return same(operand(outer) + " " + comparison() + " " + sub);
      }
      case 4: {
        // x op ANY / ALL (S): SQLite has neither; the CASE says what they mean (ALL is
        // NOT (x op' ANY S)).
        Inner i = inner(outer, depth);
        const bool all = chance(50);
        const std::string op = comparison();
        const std::string x = operand(outer, true);
        const std::string c = column(i.alias);
        const std::string ours = x + " " + op + (all ? " all " : " any ") + "(select " + c + " " + i.from_where + ")";
        static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
        static const char* const complements[] = {"<>", "=", ">=", ">", "<=", "<"};
        std::string used = op;
        if (all) {
          for (int k = 0; k < 6; ++k) {
            if (op == ops[k]) used = complements[k];
          }
        }
        const std::string join = i.from_where.find(" where ") == std::string::npos ? " where " : " and ";
        const std::string cmp = "(" + x + " " + used + " " + c + ")";
        std::string any = "(case when exists (select 1 " + i.from_where + join + cmp + ") then 1 when exists (select 1 " +
                          i.from_where + join + cmp + " is null) then null else 0 end) = 1";
        return {ours, all ? "not (" + any + ")" : any};
      }
      case 5: {
        Text l = condition(outer, depth);
        Text r = condition(outer, depth);
        const char* j = chance(50) ? " and " : " or ";
        return {"(" + l.ours + j + r.ours + ")", "(" + l.theirs + j + r.theirs + ")"};
      }
      case 6: {
        Text c = condition(outer, depth);
        return {"not (" + c.ours + ")", "not (" + c.theirs + ")"};
      }
      case 7: {
        Inner i = inner(outer, depth);
        return same(operand(outer, true) + " in (select " + column(i.alias) + " " + i.from_where + " union select w2.a from w w2 where w2.b = " +
                    std::to_string(pick(5)) + ")");
      }
      default: return same(column(outer) + " " + comparison() + " " + std::to_string(pick(5)));
    }
  }

  // A query and whether its rows come in a fixed order.
  Text query() {
    Text where = condition("t", 0);
    std::string items = "t.k, t.a";
    std::string their_items = items;
    if (chance(30)) {
      const std::string sub = ", (select v.a from u v where v.k = t.b + 200)";
      items += sub;
      their_items += sub;
    }
    if (chance(20)) {
      Text c = condition("t", 0);
      items += ", case when " + c.ours + " then 1 else 0 end";
      their_items += ", case when " + c.theirs + " then 1 else 0 end";
    }
    if (chance(15)) {
      // A derived table holding the condition, read by an outer block.
      return {"select x.k, x.a from (select t.k, t.a, t.b from t t where " + where.ours + ") x where x.k > 100",
              "select x.k, x.a from (select t.k, t.a, t.b from t t where " + where.theirs + ") x where x.k > 100"};
    }
    return {"select " + items + " from t t where " + where.ours, "select " + their_items + " from t t where " + where.theirs};
  }
};

// One database for a test: the tables t (keys 100..), u (200..) and w (300..) of a seed.
template <typename Body>
void in_database(const std::string& name, uint32_t seed, Body&& body) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file(name + ".db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    Generator g(seed);
    load(runner.get(), &oracle, "t", g.rows(12, 100));
    load(runner.get(), &oracle, "u", g.rows(8 + g.pick(4), 200));
    load(runner.get(), &oracle, "w", g.rows(6 + g.pick(4), 300));
    body(runner.get(), &oracle, &g);
  });
}

// SQLRUN_SUBQUERY_QUERIES sets the queries of the random run (default 400).
int query_count() {
  const char* v = std::getenv("SQLRUN_SUBQUERY_QUERIES");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 400;
}

TEST(SqlRunnerSubqueries, RandomSubqueriesGiveSqliteRows) {
  const uint32_t seed = 7100 + sqlrun::seed_offset();
  in_database("random", seed, [&](Runner* runner, SqliteOracle* oracle, Generator* g) {
    int failures = 0;
    const int n = query_count();
    const uint32_t saved = g_subplan_result_cache.load();
    for (int q = 0; q < n && failures < 5; ++q) {
      const Generator::Text sql = g->query();
      const std::vector<Row> want = oracle->query(sql.theirs);
      // Every query with the sub-query result cache on and again off.
      for (const uint32_t cache : {1u, 0u}) {
        g_subplan_result_cache.store(cache);
        std::vector<Row> got;
        RunError x;
        const bool ran = runner->run_sql(sql.ours, &got, &x);
        g_subplan_result_cache.store(saved);
        const char* mode = cache != 0 ? " (cache on)" : " (cache off)";
        if (!ran) {
          ADD_FAILURE() << "seed " << seed << " query " << q << mode << ": " << sql.ours << "\n" << x.text();
          ++failures;
          break;
        }
        if (sqlrun::sorted_row_lines(got) != sqlrun::sorted_row_lines(want)) {
          ADD_FAILURE() << "seed " << seed << " query " << q << mode << ": " << sql.ours << "\nsqlite: " << sql.theirs
                        << "\nrowan:\n" << sqlrun::format_rows(got) << "sqlite:\n" << sqlrun::format_rows(want);
          ++failures;
          break;
        }
      }
    }
  });
}


// The sub-query result cache answers repeated correlation values: every query gives the
// same rows with the cache off and on (and SQLite's), and the cache's hits are counted
// while it is on (t.a and t.b repeat over t's rows).
TEST(SqlRunnerSubqueries, ResultCacheKeepsTheRows) {
  in_database("cache", 7200, [&](Runner* runner, SqliteOracle* oracle, Generator*) {
    const char* queries[] = {
        "select t.k from t t where exists (select 1 from u v where v.a = t.a)",
        "select t.k from t t where not exists (select 1 from w x where x.b = t.b and x.a > 1)",
        "select t.k, (select v.b from u v where v.k = t.a + 200) from t t",
        "select t.k from t t where t.b in (select v.a from u v where v.b >= t.a)",
        "select t.k from t t where exists (select 1 from t x where x.a = t.b and x.k <> t.k)",
    };
    const uint32_t saved = g_subplan_result_cache.load();
    uint32_t hits_before = 0;
    const bool counted = ctr_get_database(db_current(), CTR_SUBQUERY_CACHE_HITS, &hits_before);
    for (const char* q : queries) {
      std::vector<Row> off;
      std::vector<Row> on;
      RunError x;
      g_subplan_result_cache.store(0);
      ASSERT_TRUE(runner->run_sql(q, &off, &x)) << q << ": " << x.text();
      g_subplan_result_cache.store(1);
      ASSERT_TRUE(runner->run_sql(q, &on, &x)) << q << ": " << x.text();
      EXPECT_EQ(sqlrun::sorted_row_lines(on), sqlrun::sorted_row_lines(off)) << q;
      EXPECT_EQ(sqlrun::sorted_row_lines(on), sqlrun::sorted_row_lines(oracle->query(q))) << q;
    }
    g_subplan_result_cache.store(saved);
    uint32_t hits_after = 0;
    if (counted && ctr_get_database(db_current(), CTR_SUBQUERY_CACHE_HITS, &hits_after)) {
      EXPECT_GT(hits_after, hits_before);
    }
  });
}

// A prepared statement run again with new parameter values: a sub-query that reads a
// parameter, or rows loaded between runs, answers for the run, not for the first one.
TEST(SqlRunnerSubqueries, PreparedSubqueriesAnswerEveryRun) {
  in_database("prepared", 7300, [&](Runner* runner, SqliteOracle* oracle, Generator*) {
    struct Query {
      const char* ours;    // with ? markers
      const char* theirs;  // with %d for the parameter
    };
    const Query queries[] = {
        {"select t.k from t t where t.a = (select v.b from u v where v.k = ?)",
         "select t.k from t t where t.a = (select v.b from u v where v.k = %d)"},
        {"select t.k, (select v.a from u v where v.k = ?) from t t", "select t.k, (select v.a from u v where v.k = %d) from t t"},
        {"select t.k from t t where exists (select 1 from u v where v.a = t.a and v.k < ?)",
         "select t.k from t t where exists (select 1 from u v where v.a = t.a and v.k < %d)"},
        {"select t.k from t t where t.b in (select v.a from u v where v.k >= ?)",
         "select t.k from t t where t.b in (select v.a from u v where v.k >= %d)"},
    };
    for (const Query& q : queries) {
      int id = 0;
      RunError e;
      ASSERT_TRUE(runner->prepare(q.ours, &id, &e, {ColumnType::INT})) << q.ours << ": " << e.text();
      for (int run = 0; run < 6; ++run) {
        const int p = 200 + (run * 3) % 9;
        if (run == 3) {
          // Rows loaded between runs are seen by the next run.
          ASSERT_TRUE(runner->load_rows("u", {{Cell::of(290 + int(&q - queries)), Cell::of(run % 5), Cell::of(1)}}, &e))
              << e.text();
          oracle->exec("insert into u values (" + std::to_string(290 + int(&q - queries)) + ", " + std::to_string(run % 5) +
                       ", 1)");
        }
        std::vector<Row> got;
        ASSERT_TRUE(runner->execute(id, {Cell::of(p)}, &got, &e)) << q.ours << ": " << e.text();
        char theirs[256];
        std::snprintf(theirs, sizeof theirs, q.theirs, p);
        EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(oracle->query(theirs))) << q.ours << " with " << p << " (run " << run << ")";
      }
      runner->drop_prepared(id);
    }
  });
}

// A sub-query's own row limit holds: TOP 1 compares with one row, a scalar sub-query with
// TOP 1 over several rows answers one of them (SQLite: LIMIT); a derived table keeps its
// TOP.
TEST(SqlRunnerSubqueries, RowLimitsOfSubqueriesHold) {
  in_database("limits", 7400, [&](Runner* runner, SqliteOracle* oracle, Generator*) {
    struct Case {
      const char* ours;
      const char* theirs;
    };
    const Case cases[] = {
        {"select t.k from t t where t.a in (select top 1 v.a from u v where v.a = 2)",
         "select t.k from t t where t.a in (select v.a from u v where v.a = 2 limit 1)"},
        {"select t.k, (select top 1 v.b from u v where v.b = t.a) from t t",
         "select t.k, (select v.b from u v where v.b = t.a limit 1) from t t"},
        {"select t.k from t t where exists (select top 1 v.k from u v where v.a = t.a)",
         "select t.k from t t where exists (select v.k from u v where v.a = t.a limit 1)"},
        {"select x.k from (select top 3 t.k from t t where t.k < 104) x", "select t.k from t t where t.k < 103"},
    };
    for (const Case& c : cases) {
      std::vector<Row> got;
      RunError x;
      ASSERT_TRUE(runner->run_sql(c.ours, &got, &x)) << c.ours << ": " << x.text();
      if (std::string(c.ours).find("top 3") != std::string::npos) {
        EXPECT_EQ(got.size(), 3u) << c.ours;  // which three is the plan's choice
        continue;
      }
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(oracle->query(c.theirs))) << c.ours;
    }
  });
}

// A query without FROM builds the plans of the sub-queries its select list reads: their
// values are SQLite's (they were NULL), and a scalar sub-query with two rows is refused with
// 374 as it is under FROM. The runner stays usable after each error.
TEST(SqlRunnerSubqueries, SubqueriesOfAQueryWithoutFrom) {
  in_database("no_from", 7500, [&](Runner* runner, SqliteOracle* oracle, Generator*) {
    const char* const queries[] = {
        "select (select max(k) from t)",
        "select (select k from t where k = 105), (select a from u where k = 203)",
        "select (select k from t where k = 999)",
        "select 1 + (select count(*) from u where a is not null), (select min(b) from w) * 2",
        "select case when exists (select 1 from t where a = 2) then 'y' else 'n' end",
        "select (select count(*) from t where t.a in (select a from u))",
        "select coalesce((select max(b) from w where b > 100), -1)",
    };
    for (const char* sql : queries) {
      std::vector<Row> got;
      RunError x;
      ASSERT_TRUE(runner->run_sql(sql, &got, &x)) << sql << ": " << x.text();
      EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(oracle->query(sql))) << sql;
    }
    const char* const two_rows[] = {
        "select (select k from t)",
        "select 5 + (select k from u where k < 202)",
        "select (select k from t) from u",  // the same under FROM
    };
    for (const char* sql : two_rows) {
      std::vector<Row> got;
      RunError x;
      EXPECT_FALSE(runner->run_sql(sql, &got, &x)) << sql;
      EXPECT_EQ(x.row, uint32_t{374}) << sql << ": " << x.text();
      EXPECT_TRUE(runner->run_sql("select count(*) from t", &got, &x)) << x.text();
    }
  });
}

// An ORDER BY item of a DISTINCT query must be selected: a column gives 27 naming it (its
// text speaks of the select list, not of aggregates, also inside an expression), a
// sub-query 395.
TEST(SqlRunnerSubqueries, DistinctOrderByItemsMustBeSelected) {
  in_database("distinct_order", 7600, [&](Runner* runner, SqliteOracle*, Generator*) {
    struct Case {
      const char* sql;
      uint32_t row;
      const char* text;
    };
    const Case cases[] = {
        {"select distinct k, a + 1 from t order by a", 27, "'a'"},
        {"select distinct a + 1 from t order by k", 27, "'k'"},
        {"select distinct a from t order by a + b", 27, "'b'"},  // the column not selected
        {"select distinct a from t order by (select max(a) from u)", 395, ""},
        {"select distinct k, a + 1 from t order by k desc", 0, ""},
        {"select distinct a + 1 from t order by a + 1", 0, ""},
    };
    for (const Case& c : cases) {
      std::vector<Row> got;
      RunError x;
      const bool ran = runner->run_sql(c.sql, &got, &x);
      if (c.row == 0) {
        EXPECT_TRUE(ran) << c.sql << ": " << x.text();
        continue;
      }
      EXPECT_FALSE(ran) << c.sql;
      EXPECT_EQ(x.row, c.row) << c.sql << ": " << x.text();
      EXPECT_NE(x.message.find(c.text), std::string::npos) << c.sql << ": " << x.text();
      if (c.row == 27) {
        EXPECT_EQ(x.message.find("ggregate"), std::string::npos) << c.sql << ": " << x.text();
      }
    }
  });
}

// A scalar sub-query read twice (its select item again by ORDER BY through its alias or its
// position, its value under BETWEEN, an IN list, NULLIF or a simple CASE), correlated or
// not, gives SQLite's rows in SQLite's order.
TEST(SqlRunnerSubqueries, AScalarSubqueryReadTwiceGivesItsRows) {
  in_database("read_twice", 7700, [&](Runner* runner, SqliteOracle* oracle, Generator*) {
    const char* const queries[] = {
        "select t.k, (select max(v.a) from u v) as m from t t order by m, t.k",
        "select t.k, (select max(v.a) from u v) as m from t t order by 2, 1",
        "select t.k, (select count(*) from u v where v.a = t.a) as m from t t order by m desc, t.k",
        "select t.k, (select min(v.b) from u v where v.b > t.b) as m from t t order by 2, 1",
        "select t.k from t t where (select max(v.a) from u v where v.b <= t.b) between t.a and t.a + 1 order by t.k",
        "select t.k from t t where (select min(v.b) from u v) in (t.a, t.b, t.k) order by t.k",
        "select t.k, nullif((select count(*) from u v where v.a = t.a), 1) from t t order by t.k",
        "select t.k, case (select max(v.a) from u v where v.b = t.b) when 1 then 'a' when 2 then 'b' end from t t order by t.k",
    };
    for (const char* sql : queries) {
      std::vector<Row> got;
      RunError x;
      ASSERT_TRUE(runner->run_sql(sql, &got, &x)) << sql << ": " << x.text();
      EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(oracle->query(sql))) << sql;
    }
  });
}

}  // namespace sqlrun_subquery_test
