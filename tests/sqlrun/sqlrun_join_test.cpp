// Joins and block plans through SQL text, checked against SQLite on the same rows: seeded
// random queries over three tables with nullable integer columns joining on columns full of
// duplicates and NULLs: inner, left, right and full joins (also nested, with ON conditions
// naming one side only, and WHERE conditions over the joined rows), DISTINCT, UNION and
// UNION ALL, and ORDER BY compared in order. A failure prints its seed and SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "optimizer/alt_path_option.h"
#include "optimizer/predicate_rewrite.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_join_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;


struct JoinGenerator {
  JoinGenerator(uint32_t seed, int filling) : rng(seed), suffix(std::to_string(filling)) {}
  std::mt19937 rng;
  std::string suffix;  // the filling's tables are t<n>, u<n>, w<n>, named t, u, w in queries
  std::string table(const std::string& alias) { return alias + suffix + " " + alias; }
  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  // (k primary key, a, b): a and b small and often NULL, so joins meet duplicates and NULLs.
  std::vector<Row> rows(int n, int base) {
    std::vector<Row> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({Cell::of(base + i), chance(15) ? Cell::null_cell() : Cell::of(pick(6)),
                     chance(15) ? Cell::null_cell() : Cell::of(pick(4))});
    }
    return out;
  }
  std::string join_kind() {
    static const char* const kinds[] = {"join", "left join", "right join", "full join", "left outer join"};
    return kinds[pick(5)];
  }
  // An ON condition between x and y: an equality, sometimes with a condition on one side.
  std::string on(const std::string& x, const std::string& y) {
    std::string c = x + "." + (chance(70) ? "a" : "b") + " = " + y + "." + (chance(70) ? "a" : "b");
    if (chance(25)) c += " and " + (chance(50) ? x : y) + ".b " + (chance(50) ? "> " : "<> ") + std::to_string(pick(4));
    if (chance(8)) c = x + ".k < " + y + ".k";
    return c;
  }
  std::string query(bool three_tables) {
    std::string from;
    std::vector<std::string> names = {"t", "u"};
    switch (three_tables ? 3 : pick(3)) {
      case 0: from = table("t") + ", " + table("u"); break;
      case 1:
      case 2: from = table("t") + " " + join_kind() + " " + table("u") + " on " + on("t", "u"); break;
      default:
        names.push_back("w");
        from = table("t") + " " + join_kind() + " " + table("u") + " on " + on("t", "u") + " " + join_kind() + " " +
               table("w") + " on " + on(chance(50) ? "t" : "u", "w");
        break;
    }
    std::string select;
    for (const std::string& n : names) select += (select.empty() ? "" : ", ") + n + ".k, " + n + ".a";
    std::string where;
    if (from == table("t") + ", " + table("u")) where = " where t.a = u.a";
    if (chance(35)) {
      const std::string& n = names[size_t(pick(int(names.size())))];
      const std::string c = chance(50) ? n + ".b is null" : n + ".a >= " + std::to_string(pick(5));
      where += (where.empty() ? " where " : " and ") + c;
    }
    return "select " + std::string(chance(15) ? "distinct " : "") + select + " from " + from + where;
  }
};


// Creates the tables, then loads each.
void load(Runner* runner, SqliteOracle* oracle, const std::vector<std::pair<std::string, std::vector<Row>>>& tables) {
  RunError e;
  for (const auto& [name, rows] : tables) {
    ASSERT_TRUE(runner->create_table(name, {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                            {"b", ColumnType::INT, 0, true, false}},
                                     &e))
        << e.text();
    oracle->exec("create table " + name + " (k integer primary key, a integer, b integer)");
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  for (const auto& [name, rows] : tables) {
    ASSERT_TRUE(runner->load_rows(name, rows, &e)) << e.text();
    for (const Row& r : rows) {
      std::string values;
      for (const Cell& c : r) values += (values.empty() ? "" : ", ") + (c.null ? std::string("NULL") : std::to_string(c.number));
      oracle->exec("insert into " + name + " values (" + values + ")");
    }
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

// Runs `queries` generated queries over each of `fillings` seeded fillings, all in one
// database (each filling's tables under names of their own). Open: more fillings leave
// table definitions behind at the process's end (LeakSanitizer: definitions the catalog
// loads for the runner's lookups after a few tables exist), so the enabled test keeps to
// one filling with more queries.
struct JoinRun {
  Runner* runner;
  SqliteOracle* oracle;
  int next_suffix = 0;
};

void joins_against_sqlite(JoinRun* run, uint32_t base_seed, int fillings, int queries, bool extra_forms,
                          bool three_tables) {
  Runner* runner = run->runner;
  SqliteOracle& oracle = *run->oracle;
  {
    for (int filling = 0; filling < fillings; ++filling) {
      const uint32_t seed = base_seed + sqlrun::seed_offset() + uint32_t(filling);
      JoinGenerator g(seed, run->next_suffix++);
      std::vector<Row> t = g.rows(8 + g.pick(10), 100);
      std::vector<Row> u = g.rows(6 + g.pick(10), 200);
      std::vector<Row> w = g.rows(5 + g.pick(8), 300);
      load(runner, &oracle, {{"t" + g.suffix, t}, {"u" + g.suffix, u}, {"w" + g.suffix, w}});
      int failures = 0;
      for (int q = 0; q < queries && failures < 5; ++q) {
        std::string sql = g.query(three_tables);
        bool ordered = false;
        if (extra_forms) {
          switch (g.pick(10)) {
            case 0: sql = "select a from " + g.table("t") + " union select a from " + g.table("u"); break;
            case 1: sql = "select a, b from " + g.table("t") + " union all select b, a from " + g.table("w"); break;
            case 2:
              sql = "select k, a from " + g.table("t") + " where a is not null order by " +
                    std::string(g.chance(50) ? "a, k" : "a desc, k");
              ordered = true;
              break;
            default: break;
          }
        }
        std::vector<Row> got;
        RunError x;
        if (!runner->run_sql(sql, &got, &x)) {
          ADD_FAILURE() << "seed " << seed << " query " << q << ": " << sql << "\n" << x.text();
          ++failures;
          continue;
        }
        const std::vector<Row> want = oracle.query(sql);
        const bool same = ordered ? sqlrun::format_rows(got) == sqlrun::format_rows(want) : sqlrun::sorted_row_lines(got) == sqlrun::sorted_row_lines(want);
        if (!same) {
          ADD_FAILURE() << "seed " << seed << " query " << q << ": " << sql << "\nrowan:\n"
                        << sqlrun::format_rows(got) << "sqlite:\n" << sqlrun::format_rows(want);
          ++failures;
        }
      }
    }
  }
}

// One database and runner for a test's fillings.
template <typename Body>
void in_join_database(const std::string& name, Body&& body) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file(name + ".db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    JoinRun run{runner.get(), &oracle};
    body(&run);
  });
}

// One test, one runner: the joins of two tables of every kind, with DISTINCT, UNION,
// UNION ALL and ORDER BY among them.
TEST(SqlRunnerJoins, JoinsDistinctUnionAndOrderGiveSqliteRows) {
  in_join_database("joins", [](JoinRun* run) {
    joins_against_sqlite(run, 9100, 1, 300, true, false);
  });
}

// SQLRUN_ORACLE_QUERIES sets the queries per filling of the three-table run (default 60).
int join_queries() {
  const char* v = std::getenv("SQLRUN_ORACLE_QUERIES");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 60;
}

// Three tables, nested joins of every kind. The faults these found: a predicate applied at
// a later member of the order but naming a table placed after it (an outer join the planner
// made inner, `t left join u on t.a = u.a join w on u.a = w.a`) filtered before that table
// stood on a row, so nothing came out; an inner join's ON inside a full join's side was
// taken for the full join's own condition and filtered neither the side (`t join u on
// t.a = u.a full join w on ...` returned t x u); and a full nested loop that ended with its
// left input on the row that matched last showed that row's values where a full join above
// it null-extended it.
TEST(SqlRunnerJoins, ThreeTableJoinsGiveSqliteRows) {
  in_join_database("three", [](JoinRun* run) { joins_against_sqlite(run, 9300, 4, join_queries(), false, true); });
}

// The client description of a column that takes no NULL (k, the key) says nullable where
// an outer join null-extends its table: the null-supplying side of a left or right join,
// both sides of a full join, also under a further join; never on an inner join or the
// preserved side.
TEST(SqlRunnerJoins, OuterJoinSidesDescribeTheirColumnsNullable) {
  in_join_database("describe", [](JoinRun* run) {
    JoinGenerator g(9400, run->next_suffix++);
    load(run->runner, run->oracle,
         {{"t" + g.suffix, g.rows(6, 100)}, {"u" + g.suffix, g.rows(6, 200)}, {"w" + g.suffix, g.rows(4, 300)}});
    struct Case {
      std::string from;
      std::vector<bool> nullable;  // t.k, t.a, u.k, u.a
    };
    const Case cases[] = {
        {g.table("t") + " join " + g.table("u") + " on t.a = u.a", {false, true, false, true}},
        {g.table("t") + " left join " + g.table("u") + " on t.a = u.a", {false, true, true, true}},
        {g.table("t") + " right join " + g.table("u") + " on t.a = u.a", {true, true, false, true}},
        {g.table("t") + " full join " + g.table("u") + " on t.a = u.a", {true, true, true, true}},
        {g.table("t") + " left join " + g.table("u") + " on t.a = u.a join " + g.table("w") + " on t.k < w.k",
         {false, true, true, true}},
        {g.table("w") + " join " + g.table("t") + " on t.k > w.k left join " + g.table("u") + " on u.a = t.a",
         {false, true, true, true}},
    };
    for (const Case& c : cases) {
      const std::string sql = "select t.k, t.a, u.k, u.a from " + c.from;
      std::vector<bool> nullable;
      RunError e;
      ASSERT_TRUE(run->runner->describe_nullable(sql, &nullable, &e)) << sql << ": " << e.text();
      EXPECT_EQ(nullable, c.nullable) << sql;
    }
  });
}

// ---- Queries over three to five tables -------------------------------------------------------

// Tables x1..xn (k primary key, a naming an earlier table's k or NULL, b small or NULL, s a
// short lower-case text or NULL), some with secondary indexes on a, b or s. A query nests
// inner, left, right and full joins (sometimes a parenthesised pair on the right), filters
// with comparisons, BETWEEN, IN lists holding NULLs, LIKE with and without escape, EXISTS
// and scalar sub-queries (correlated or not) and CASE, then selects plainly, DISTINCT,
// grouped (COUNT, SUM, MIN, MAX, COUNT DISTINCT, HAVING), ordered with a row limit, or as a
// UNION / UNION ALL of two such blocks.
struct WideGenerator {
  WideGenerator(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  int tables = 3;
  std::vector<int> sizes;
  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  std::string word() {
    static const char* const words[] = {"a", "ab", "abc", "b", "ba", "a_c", "a%c", "cab", "c", ""};
    return words[pick(10)];
  }
  std::vector<Row> rows(int table) {
    std::vector<Row> out;
    for (int k = 1; k <= sizes[size_t(table)]; ++k) {
      const int parent = table > 0 ? sizes[size_t(table - 1)] : 6;
      out.push_back({Cell::of(k), chance(15) ? Cell::null_cell() : Cell::of(1 + pick(parent + 1)),
                     chance(15) ? Cell::null_cell() : Cell::of(pick(5)),
                     chance(15) ? Cell::null_cell() : Cell::of(word())});
    }
    return out;
  }
  std::string x(int i) { return "x" + std::to_string(i); }
  std::string num_col(int i) { static const char* const c[] = {".k", ".a", ".b"}; return x(i) + c[pick(3)]; }
  std::string kind() {
    static const char* const kinds[] = {"join", "join", "left join", "right join", "full join", "left outer join"};
    return kinds[pick(6)];
  }
  std::string on(int i, int j) {
    std::string c = chance(60) ? x(i) + ".a = " + x(j) + ".k" : chance(50) ? x(i) + ".b = " + x(j) + ".b" : x(i) + ".s = " + x(j) + ".s";
    if (chance(20)) c += " and " + x(chance(50) ? i : j) + ".b " + (chance(50) ? "<> " : "> ") + std::to_string(pick(4));
    return c;
  }
  // The FROM clause over tables first..tables-1 with correlation names x<i>.
  std::string from(const std::string& suffix) {
    auto t = [&](int i) { return "w" + std::to_string(i) + suffix + " " + x(i); };
    std::string f = t(0);
    for (int i = 1; i < tables; ++i) {
      if (i + 1 < tables && chance(20)) {  // a parenthesised pair on the right
        f += " " + kind() + " (" + t(i) + " " + kind() + " " + t(i + 1) + " on " + on(i + 1, i) + ") on " + on(i, pick(i));
        ++i;
      } else {
        f += " " + kind() + " " + t(i) + " on " + on(i, pick(i));
      }
    }
    return f;
  }
  std::string atom(const std::string& suffix) {
    const int i = pick(tables);
    switch (pick(10)) {
      case 0: case 1: {
        static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
        return num_col(i) + " " + ops[pick(6)] + " " + (chance(70) ? std::to_string(pick(7)) : num_col(pick(tables)));
      }
      case 2: return num_col(i) + (chance(30) ? " not" : "") + " between " + std::to_string(pick(4)) + " and " + std::to_string(pick(6));
      case 3: {
        std::string list;
        for (int n = 1 + pick(4), j = 0; j < n; ++j) list += (j ? ", " : "") + (chance(25) ? std::string("null") : std::to_string(pick(6)));
        return num_col(i) + (chance(30) ? " not" : "") + " in (" + list + ")";
      }
      case 4: {
        static const char* const patterns[] = {"a%", "%b", "_b%", "%a%", "a_c", "ab"};
        return x(i) + ".s" + (chance(25) ? " not" : "") + " like '" + patterns[pick(6)] + "'";
      }
      case 5: {
        static const char* const patterns[] = {"a!_c", "a!%c", "%!_%", "a!%%", "!%"};
        return x(i) + ".s" + (chance(25) ? " not" : "") + " like '" + patterns[pick(5)] + "' escape '!'";
      }
      case 6: return x(i) + (chance(50) ? ".a is null" : ".s is not null");
      case 7: {
        const int j = pick(tables);
        return std::string(chance(30) ? "not " : "") + "exists (select 1 from w" + std::to_string(j) + suffix + " z where z.a = " + x(i) +
               ".k" + (chance(50) ? " and z.b > " + std::to_string(pick(4)) : "") + ")";
      }
      case 8: {
        const int j = pick(tables);
        return x(i) + ".b " + (chance(50) ? ">= " : "= ") + "(select " + (chance(50) ? "max" : "min") + "(z.b) from w" + std::to_string(j) +
               suffix + " z" + (chance(60) ? " where z.a = " + x(i) + ".k" : "") + ")";
      }
      default: return "(" + atom(suffix) + " or " + atom(suffix) + ")";
    }
  }
  std::string where(const std::string& suffix) {
    std::string w;
    for (int n = pick(3), j = 0; j < n; ++j) w += (j ? " and " : " where ") + atom(suffix);
    return w;
  }
  // A select item: a text (kind 0, 1) or a number (kind 2 and above).
  std::string item(int kind) {
    const int i = pick(tables);
    switch (kind) {
      case 0: return "case when " + x(i) + ".b > 2 then " + x(i) + ".s when " + x(i) + ".b is null then 'n' else 'z' end";
      case 1: return x(i) + ".s";
      default: return num_col(i);
    }
  }
  // Our text and SQLite's (TOP n against LIMIT n), and whether the rows come in a fixed order.
  struct Query {
    std::string ours, theirs;
    bool ordered = false;
  };
  Query query(const std::string& suffix) {
    std::vector<std::string> items;
    std::vector<int> kinds;
    for (int n = 1 + pick(3), j = 0; j < n; ++j) {
      kinds.push_back(pick(5));
      items.push_back(item(kinds.back()));
    }
    std::string list;
    for (const std::string& s : items) list += (list.empty() ? "" : ", ") + s;
    const std::string body = " from " + from(suffix) + where(suffix);
    switch (pick(6)) {
      case 0: {  // grouped
        const std::string g = items[0];
        const int i = pick(tables);
        static const char* const aggs[] = {"count(*)", "count(distinct ", "sum(", "min(", "max(", "count("};
        std::string a = aggs[pick(6)];
        if (a != "count(*)") a += num_col(i) + ")";
        std::string q = "select " + g + ", " + a + ", count(*)" + body + " group by " + g;
        if (chance(40)) q += " having count(*) > " + std::to_string(pick(3));
        return {q, q, false};
      }
      case 1: {  // ordered on every column, with a row limit
        std::string order;
        for (size_t j = 0; j < items.size(); ++j) order += (j ? ", " : "") + std::to_string(j + 1) + (chance(30) ? " desc" : "");
        const int n = 1 + pick(6);
        return {"select top " + std::to_string(n) + " " + list + body + " order by " + order,
                "select " + list + body + " order by " + order + " limit " + std::to_string(n), true};
      }
      case 2: {  // a union of two blocks of the same width
        std::string other;
        // Each column a text in both branches or a number in both: SQLite keeps a number
        // and a text of one column apart where a column here takes one type.
        for (size_t j = 0; j < items.size(); ++j) other += (j ? ", " : "") + item(kinds[j] < 2 ? pick(2) : 2);
        const std::string q = "select " + list + body + (chance(50) ? " union " : " union all ") + "select " + other +
                              " from " + from(suffix) + where(suffix);
        return {q, q, false};
      }
      case 3: {
        const std::string q = "select distinct " + list + body;
        return {q, q, false};
      }
      default: {
        const std::string q = "select " + list + body;
        return {q, q, false};
      }
    }
  }
};

// SQLRUN_WIDE_QUERIES sets the queries per filling (default 150).
int wide_queries() {
  const char* v = std::getenv("SQLRUN_WIDE_QUERIES");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 150;
}

// How one query of the 3-5-table generator runs: as chosen, with the predicate rewrite
// passes off, and with forced spills of every sort and hash node at a seeded period.
enum class WideRun { plain, no_rewrites, spilling };

// Forced alternative paths at every `period`-th decision point (0: off).
void spill_at(uint32_t period) {
  g_alt_path_period.store(period == 0 ? 1 : period);
  g_alt_path_counter.store(0);
  g_alt_path_enabled.store(period == 0 ? 0 : 1);
}

// Each query runs with the predicate rewrite passes on, again with them off, and again with
// forced spills at a seeded random period.
TEST(SqlRunnerJoins, QueriesOverThreeToFiveTablesGiveSqliteRows) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    for (int filling = 0; filling < 3; ++filling) {
      const uint32_t seed = 9600 + sqlrun::seed_offset() + uint32_t(filling);
      WideGenerator g(seed);
      // Every sort and hash node's alternative path (spill, index fallback) at a period drawn
      // from the seed (1 to 6), printed with it.
      const uint32_t spill_period = 1 + uint32_t(std::mt19937(seed)() % 6);
      std::printf("[ spills   ] period %u (seed %u)\n", spill_period, seed);
      g.tables = 3 + filling % 3;
      for (int i = 0; i < g.tables; ++i) g.sizes.push_back(5 + g.pick(9));
      RunError e;
      std::unique_ptr<Runner> runner = Runner::open(dir.file("wide" + std::to_string(filling) + ".db"), true, &e);
      ASSERT_NE(runner, nullptr) << e.text();
      SqliteOracle oracle;
      const std::string suffix = "_" + std::to_string(filling);
      for (int i = 0; i < g.tables; ++i) {
        const std::string name = "w" + std::to_string(i) + suffix;
        ASSERT_TRUE(runner->create_table(name, {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                                {"b", ColumnType::INT, 0, true, false}, {"s", ColumnType::VARCHAR, 4, true, false}},
                                         &e))
            << e.text();
        oracle.exec("create table " + name + " (k integer primary key, a integer, b integer, s text)");
      }
      ASSERT_TRUE(runner->commit(&e)) << e.text();
      for (int i = 0; i < g.tables; ++i) {
        const std::string name = "w" + std::to_string(i) + suffix;
        const std::vector<Row> rows = g.rows(i);
        ASSERT_TRUE(runner->load_rows(name, rows, &e)) << e.text();
        for (const Row& r : rows) {
          oracle.exec("insert into " + name + " values (" + (r[0].null ? "NULL" : std::to_string(r[0].number)) + ", " +
                      (r[1].null ? "NULL" : std::to_string(r[1].number)) + ", " + (r[2].null ? "NULL" : std::to_string(r[2].number)) +
                      ", " + (r[3].null ? "NULL" : "'" + r[3].text + "'") + ")");
        }
        for (const char* c : {"a", "b", "s"}) {
          if (!g.chance(40)) continue;
          ASSERT_TRUE(runner->create_index(name + "_" + c, name, {c}, false, &e)) << e.text();
        }
      }
      ASSERT_TRUE(runner->commit(&e)) << e.text();
      int failures = 0;
      for (int q = 0; q < wide_queries() && failures < 5; ++q) {
        const WideGenerator::Query query = g.query(suffix);
        const std::vector<Row> want = oracle.query(query.theirs);
        for (const WideRun run : {WideRun::plain, WideRun::no_rewrites, WideRun::spilling}) {
          g_rewrite_or_to_in = g_rewrite_range_merge = g_rewrite_or_union = run != WideRun::no_rewrites;
          if (run == WideRun::spilling) spill_at(spill_period);
          std::vector<Row> got;
          RunError x;
          const bool ran = runner->run_sql(query.ours, &got, &x);
          g_rewrite_or_to_in = g_rewrite_range_merge = g_rewrite_or_union = true;
          spill_at(0);
          const bool same = ran && (query.ordered ? sqlrun::format_rows(got) == sqlrun::format_rows(want)
                                                  : sqlrun::sorted_row_lines(got) == sqlrun::sorted_row_lines(want));
          if (!same) {
            ADD_FAILURE() << "seed " << seed << " query " << q
                          << (run == WideRun::no_rewrites ? " (rewrites off)"
                              : run == WideRun::spilling  ? " (spills at period " + std::to_string(spill_period) + ")"
                                                          : std::string())
                          << ": " << query.ours << "\n"
                          << (ran ? "rowan:\n" + sqlrun::format_rows(got) + "sqlite:\n" + sqlrun::format_rows(want) : x.text());
            ++failures;
            break;
          }
        }
      }
    }
  });
}

}  // namespace sqlrun_join_test
