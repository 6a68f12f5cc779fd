// Optimizer capture over a real database file: with the capture switch on, optimised
// statements write rows into the capture tables 53 to 58, numbered from 1; every join order
// the search reports is described as table-58 rows whose parent links form a tree and as an
// XML document that xmllint (libxml2) finds well formed, with one join node per join step and
// the members in the order the rows describe. Also: emptying the tables under a statement
// abandons its further rows, reaching the statement limit turns the switch off and prints
// the console line once, a statement value repeats no expression text, and rows inserted and
// deleted in one transaction over many pages commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "catalog/catalog_interface.h"
#include "catalog/catalog_row.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/option_descriptors.h"
#include "catalog/system_tables.h"
#include "common/task_trace.h"
#include "optimizer/optimizer_capture.h"
#include "runtime/console_services.h"
#include "runtime/task.h"
#include "capture_checks.h"
#include "optimizer_switches.h"
#include "sqlrun.h"

namespace sqlrun_capture_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;

using capture_checks::TestCaptureConnection;

class TestConsole final : public ConsoleServices {
 public:
  void write(const char* text, int) override { lines.emplace_back(text); }
  void write_line(const char* text) override { lines.emplace_back(text); }
  void print_line_and_blank(const char* text) override { lines.emplace_back(text); }
  void error_box(const char*, unsigned) override {}
  std::vector<std::string> lines;
};

struct Installed {
  TestCaptureConnection connection;
  TestConsole console;
  Installed() {
    optcap_set_connection_services(&connection);
    console_set_services(&console);
  }
  ~Installed() {
    optcap_set_connection_services(nullptr);
    console_set_services(nullptr);
  }
};

Database* current_database() { return thr_current_task()->database; }

void enable_capture_tables() { current_database()->header.capabilities[0] |= DBCAP_CAPTURE; }

// Every row of a capture table.
std::vector<CatalogRow> rows_of(uint32_t table) {
  bool usable = false;
  std::vector<CatalogRow> out = capture_checks::rows_of(current_database(), table, &usable);
  EXPECT_TRUE(usable);
  return out;
}

using capture_checks::text_of;

// t0..t4 (k primary key, a, b, s), each with an index on a; 12 to 30 rows.
void load_tables(Runner* runner, std::mt19937* rng) {
  RunError e;
  const std::vector<sqlrun::ColumnShape> columns = {{"k", ColumnType::INT, 0, false, true},
                                                    {"a", ColumnType::INT, 0, true, false},
                                                    {"b", ColumnType::INT, 0, true, false},
                                                    {"s", ColumnType::VARCHAR, 10, true, false}};
  for (int i = 0; i < 5; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_TRUE(runner->create_table(name, columns, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    std::vector<Row> rows;
    const int n = 12 + int((*rng)() % 19);
    for (int k = 1; k <= n; ++k) {
      rows.push_back({Cell::of(k), Cell::of(int64_t((*rng)() % 6)), Cell::of(int64_t((*rng)() % 4)),
                      Cell::of(std::string(k % 2 ? "ab" : "cd"))});
    }
    ASSERT_TRUE(runner->load_rows(name, rows, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    ASSERT_TRUE(runner->create_index(name + "_a", name, {"a"}, false, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
  }
}

// A join of three to five tables (inner joins; of three tables the last sometimes a left,
// right or full join, as in the SQLite-checked join corpus; some WHERE conditions);
// correlation names hold XML's special characters now and then.
std::string generated_join(std::mt19937* rng) {
  auto pick = [rng](int n) { return int((*rng)() % uint32_t(n)); };
  const int n = 3 + pick(3);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(pick(4) == 0 ? "[c<" + std::to_string(i) + "&x>]" : "c" + std::to_string(i));
  std::string from = "t0 as " + names[0];
  bool left = false;
  for (int i = 1; i < n; ++i) {
    static const char* const outer[] = {" left join ", " right join ", " full join "};
    left = n == 3 && i == 2 && pick(2) == 0;  // an outer join only in a join of three
    const std::string& other = left ? names[0] : names[size_t(pick(i))];
    from += std::string(left ? outer[pick(3)] : " join ") + "t" + std::to_string(i) + " as " + names[i] +
            " on " + names[i] + (pick(2) ? ".a" : ".b") + " = " + other + (pick(2) ? ".b" : ".a");
  }
  std::string where = pick(2) ? " where " + names[0] + ".b < 3" : "";
  return "select " + names[0] + ".k from " + from + where;
}

// Runs xmllint on a file; its output (a count for an XPath expression) and whether it ran.
bool xmllint(const std::string& arguments, std::string* out) {
  FILE* p = popen(("xmllint " + arguments + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  char buffer[4096];
  size_t got;
  out->clear();
  while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out->append(buffer, got);
  return pclose(p) == 0;
}

bool xmllint_present() { return std::system("xmllint --version > /dev/null 2>&1") == 0; }

TEST(OptimizerCapture, GeneratedJoinsWriteNumberedRowsAndAWellFormedTreePerOrder) {
  if (!xmllint_present()) GTEST_SKIP() << "xmllint (libxml2) is not installed";
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("capture.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    std::mt19937 rng(8200);
    load_tables(runner.get(), &rng);
    enable_capture_tables();
    Installed installed;
    const int statements = 40;
    for (int q = 0; q < statements; ++q) {
      std::vector<Row> rows;
      const std::string sql = generated_join(&rng);
      ASSERT_TRUE(runner->run_sql(sql, &rows, &e)) << sql << "\n" << e.text();
      ASSERT_TRUE(runner->commit(&e)) << e.text();
    }
    // Table 53: one row per statement, numbered 1..n, with its text.
    const std::vector<CatalogRow> stmts = rows_of(SYSTAB_CAPTURE_STATEMENTS);
    ASSERT_EQ(stmts.size(), size_t(statements));
    std::set<int64_t> ids;
    for (const CatalogRow& r : stmts) {
      ids.insert(r.number(0));
      EXPECT_EQ(r.number(3), 7);
      EXPECT_NE(text_of(r, 7).find("t0"), std::string::npos) << "plan text";
      EXPECT_NE(text_of(r, 8).find("<?xml"), std::string::npos) << "plan XML";
    }
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), statements);
    // Tables 55 and 56 refer to rows that exist.
    std::set<int64_t> blocks;
    for (const CatalogRow& r : rows_of(SYSTAB_CAPTURE_BLOCKS)) {
      EXPECT_TRUE(ids.count(r.number(1))) << "block of an unknown statement";
      blocks.insert(r.number(0));
    }
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(*blocks.begin(), 1);
    const std::vector<CatalogRow> estimates = rows_of(SYSTAB_CAPTURE_ESTIMATES);
    ASSERT_FALSE(estimates.empty());
    // Every table numbers its rows 1, 2, 3 ... with no gap (table 54 per statement, in its
    // column 1); table 57's rows belong to blocks that exist.
    for (const uint32_t table : {SYSTAB_CAPTURE_STATEMENTS, SYSTAB_CAPTURE_BLOCKS, SYSTAB_CAPTURE_ESTIMATES,
                                 SYSTAB_CAPTURE_BLOCK_TABLES, SYSTAB_CAPTURE_ORDERS, SYSTAB_CAPTURE_VALUES}) {
      const bool values = table == SYSTAB_CAPTURE_VALUES;
      std::map<int64_t, std::set<int64_t>> numbered;  // by statement for table 54, else one set
      for (const CatalogRow& r : rows_of(table)) {
        EXPECT_TRUE(numbered[values ? r.number(0) : 0].insert(r.number(values ? 1 : 0)).second) << "table " << table;
        if (table == SYSTAB_CAPTURE_BLOCK_TABLES) {
          EXPECT_TRUE(blocks.count(r.number(1))) << "a table of an unknown block";
        }
      }
      if (!values) {
        EXPECT_FALSE(numbered[0].empty()) << "table " << table;
      }
      for (const auto& [statement, set] : numbered) {
        if (set.empty()) continue;
        EXPECT_EQ(*set.begin(), 1) << "table " << table << " statement " << statement;
        EXPECT_EQ(*set.rbegin(), int64_t(set.size())) << "table " << table << " statement " << statement;
      }
    }
    // Every reported order (capture_checks.h): its table-58 rows form one tree, its XML is
    // well formed under libxml2 with one join node per join row and its member nodes in the
    // order of the member rows; the plan's tables are in the order of the statement's best
    // (last accepted) order, where that order holds every table of the plan.
    capture_checks::OrderCheckCounts counts;
    for (const std::string& fault : capture_checks::check_captured_orders(current_database(), &counts)) {
      ADD_FAILURE() << fault;
    }
    EXPECT_EQ(counts.statements, statements);
    EXPECT_EQ(counts.orders, int(estimates.size())) << "an order without rows";
    EXPECT_EQ(counts.no_accepted, 0) << "a statement without an accepted order";
    // Every statement's plan order is compared, the outer joins' (a block per nested group)
    // too; each table appears in one block only, so each comparison is exact.
    EXPECT_EQ(counts.compared, statements);
    EXPECT_GT(counts.several_blocks, 0);
  });
}

// The plan-order comparison of the capture checks: the plan's table names must be each query
// block's best order (one of a group's two searches) interleaved, every name taken once.
TEST(OptimizerCapture, ThePlanOrderCheckTakesEachBlocksBestOrderInterleaved) {
  using capture_checks::BlockOrder;
  using capture_checks::OrderTable;
  auto block = [](std::vector<std::vector<std::string>> searches) {
    BlockOrder b{0, {}};
    for (const auto& search : searches) {
      b.searches.emplace_back();
      for (const std::string& name : search) {
        const size_t colon = name.find(':');  // "table:correlation"
        b.searches.back().push_back(colon == std::string::npos ? OrderTable{name, ""}
                                                               : OrderTable{name.substr(0, colon), name.substr(colon + 1)});
      }
    }
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::string> plan;
    std::vector<BlockOrder> blocks;
    bool matches;
    bool forced;
  };
  const std::vector<Case> cases = {
      {"one block in order", {"a", "b", "c"}, {block({{"a", "b", "c"}})}, true, true},
      {"one block out of order", {"a", "c", "b"}, {block({{"a", "b", "c"}})}, false, true},
      {"a sub-query's tables among the outer ones", {"x", "a", "y", "b"}, {block({{"a", "b"}}), block({{"x", "y"}})}, true, true},
      {"a block's order reversed in the plan", {"x", "b", "y", "a"}, {block({{"a", "b"}}), block({{"x", "y"}})}, false, true},
      {"a table of the plan in no block", {"a", "b", "z"}, {block({{"a", "b"}})}, false, true},
      {"a block's table missing from the plan", {"a"}, {block({{"a"}}), block({{"b"}})}, false, true},
      {"correlation names", {"c0", "c1"}, {block({{"t0:c0", "t1:c1"}})}, true, true},
      {"correlation names out of order", {"c1", "c0"}, {block({{"t0:c0", "t1:c1"}})}, false, true},
      {"one table in two blocks", {"t", "u", "t"}, {block({{"t", "u"}}), block({{"t"}})}, true, false},
      {"one table in two blocks, no interleaving", {"u", "u", "t"}, {block({{"t", "u"}}), block({{"u"}})}, false, false},
      {"one table in blocks of one table each", {"t", "u", "t"}, {block({{"t"}}), block({{"u"}}), block({{"t"}})}, true, true},
      {"the second search's order", {"w", "u", "t"}, {block({{"t", "u"}, {"u", "t"}}), block({{"w"}})}, true, true},
      {"neither search's order", {"w", "u", "t"}, {block({{"t", "u"}}), block({{"w"}})}, false, true},
  };
  for (const Case& c : cases) {
    bool forced = false;
    bool known = false;
    EXPECT_EQ(capture_checks::plan_interleaves_block_orders(c.plan, c.blocks, &forced, &known), c.matches) << c.what;
    EXPECT_TRUE(known) << c.what;
    EXPECT_EQ(forced, c.forced) << c.what;
  }
}

// Statements of several query blocks (sub-queries, a derived table, a union, outer joins'
// nested groups): each block's best order is compared with the plan, and a left join whose
// group is searched a second time (its ON equality offers the hash and keyed outer methods)
// reports that search's orders with their own outcome.
TEST(OptimizerCapture, EachQueryBlocksBestOrderIsThePlansOrderForItsTables) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("blocks.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    std::mt19937 rng(8203);
    load_tables(runner.get(), &rng);
    enable_capture_tables();
    Installed installed;
    const std::vector<std::string> statements = {
        "select t0.k from t0 join t1 on t1.a = t0.b where t0.k in (select t2.a from t2 join t3 on t3.b = t2.b)",
        "select d.a from (select distinct t1.a from t1 join t2 on t2.b = t1.a) as d join t3 on t3.a = d.a",
        "select t0.k from t0 join t1 on t1.a = t0.a union select t2.k from t2 join t3 on t3.b = t2.a",
        "select t0.k from t0 left join (t1 join t2 on t2.a = t1.b) on t1.a = t0.b",
        "select t0.k from t0 left join t1 on t1.a = t0.b left join t2 on t2.b = t1.a",
        "select t0.k from t0 where exists (select 1 from t1 left join t2 on t2.a = t1.b where t1.k = t0.a)",
    };
    for (const std::string& sql : statements) {
      std::vector<Row> rows;
      ASSERT_TRUE(runner->run_sql(sql, &rows, &e)) << sql << "\n" << e.text();
      ASSERT_TRUE(runner->commit(&e)) << e.text();
    }
    capture_checks::OrderCheckCounts counts;
    for (const std::string& fault : capture_checks::check_captured_orders(current_database(), &counts)) {
      ADD_FAILURE() << fault;
    }
    EXPECT_EQ(counts.statements, int(statements.size()));
    EXPECT_EQ(counts.compared, int(statements.size()));
    EXPECT_EQ(counts.several_blocks, int(statements.size()));
    int second_search = 0;
    for (const CatalogRow& est : rows_of(SYSTAB_CAPTURE_ESTIMATES)) {
      second_search += est.number(2) == OPTCAP_ORDER_ACCEPTED_ALONE;
    }
    EXPECT_GT(second_search, 0) << "no order of a group's second search";
  });
}

// The merge join's orderings are made by the members' ordering code, which leaves them empty
// today: an ordered method with both orderings empty has no sort node.
TEST(OptimizerCapture, AMergeJoinWithoutOrderingsHasNoSortNode) {
  if (!xmllint_present()) GTEST_SKIP() << "xmllint (libxml2) is not installed";
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("merge.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    std::mt19937 rng(8202);
    load_tables(runner.get(), &rng);
    enable_capture_tables();
    Installed installed;
    // Hash joins and the nested-loop methods off: the merge join (code 3) is left.
    sqlrun::OptimizerSwitches switches;
    switches.set({16, 19, 23, 37});
    std::vector<Row> rows;
    ASSERT_TRUE(runner->run_sql("select c0.k from t0 as c0 join t1 as c1 on c1.b = c0.b", &rows, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    int merges = 0;
    for (const CatalogRow& est : rows_of(SYSTAB_CAPTURE_ESTIMATES)) {
      const std::string xml = text_of(est, 8);
      if (xml.find("merge join") == std::string::npos) continue;
      ++merges;
      const std::string file = dir.file("merge" + std::to_string(est.number(0)) + ".xml");
      std::ofstream(file) << xml;
      std::string out;
      ASSERT_TRUE(xmllint("--noout " + file, &out)) << out << "\n" << xml;
      ASSERT_TRUE(xmllint("--xpath \"count(//node[@kind='join'][@label='merge join'])\" " + file, &out)) << out;
      EXPECT_EQ(std::stoi(out), 1) << xml;
      ASSERT_TRUE(xmllint("--xpath \"count(//node[@kind='sort'])\" " + file, &out)) << out;
      EXPECT_EQ(std::stoi(out), 0) << xml;
    }
    EXPECT_GT(merges, 0);
  });
}

// The text of every details element of the documents, as a reader gets it back: xml.etree
// parses each document, then the marked-up CDATA content of each details element; one line
// per text line. Empty with a note in *out when Python could not run.
bool details_lines(const std::vector<std::string>& files, std::vector<std::string>* lines, std::string* out) {
  static const char* const script =
      "import sys, xml.etree.ElementTree as ET\n"
      "for f in sys.argv[1:]:\n"
      "    for d in ET.parse(f).getroot().iter('details'):\n"
      "        inner = ET.fromstring('<d>' + (d.text or '') + '</d>')\n"
      "        for line in ''.join(inner.itertext()).split('\\n'):\n"
      "            sys.stdout.buffer.write(line.encode('utf-8') + b'\\n')\n";
  std::string command = "python3 -c \"$ROWAN_DETAILS_SCRIPT\"";
  for (const std::string& f : files) command += " " + f;
  setenv("ROWAN_DETAILS_SCRIPT", script, 1);
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  char buffer[4096];
  size_t got;
  out->clear();
  while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out->append(buffer, got);
  const bool ran = pclose(p) == 0;
  lines->clear();
  for (size_t at = 0; at < out->size();) {
    const size_t end = out->find('\n', at);
    lines->push_back(out->substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? out->size() : end + 1;
  }
  return ran;
}

bool python_present() { return std::system("python3 -c 'import xml.etree.ElementTree' > /dev/null 2>&1") == 0; }

// Predicates appear in the decision XML as SQL text with their estimate comment: join
// predicates in the join step's details, a table's estimate predicates in a filter node
// around its table node. A literal holding < & " ' and "]]>" goes through the writer's
// escaping and reads back unchanged (xmllint: well formed; xml.etree: the text). A sub-query
// compared with a column prints while its plan is not built yet.
TEST(OptimizerCapture, PredicateTextsReadBackFromTheDecisionXml) {
  if (!xmllint_present()) GTEST_SKIP() << "xmllint (libxml2) is not installed";
  if (!python_present()) GTEST_SKIP() << "python3 with xml.etree is not installed";
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("predicates.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    std::mt19937 rng(8203);
    load_tables(runner.get(), &rng);
    enable_capture_tables();
    Installed installed;
    std::vector<Row> rows;
    const std::string sql =
        "select c0.k from t0 as c0 join t1 as [c<1&] on [c<1&].a = c0.a "
        "where c0.s <> 'x<&\"''y]]>z' and c0.b < 3 and c0.a > (select max(t4.b) from t4)";
    ASSERT_TRUE(runner->run_sql(sql, &rows, &e)) << sql << "\n" << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    std::vector<std::string> files;
    for (const CatalogRow& est : rows_of(SYSTAB_CAPTURE_ESTIMATES)) {
      const std::string xml = text_of(est, 8);
      if (xml.empty()) continue;
      const std::string file = dir.file("pred" + std::to_string(est.number(0)) + ".xml");
      std::ofstream(file) << xml;
      std::string out;
      ASSERT_TRUE(xmllint("--noout " + file, &out)) << out << "\n" << xml;
      files.push_back(file);
    }
    ASSERT_FALSE(files.empty());
    std::vector<std::string> lines;
    std::string out;
    ASSERT_TRUE(details_lines(files, &lines, &out)) << out;
    // Each predicate in some order: the operator and the value side as SQL (the literal as
    // written, its quote doubled), then the estimate comment. Runs of blanks count as one.
    // (The column side is named once the plan links its columns, and a sub-query's value
    // once its plan exists; while the search runs neither is there yet.)
    auto squeezed = [](const std::string& text) {
      std::string s;
      for (char c : text)
        if (c != ' ' || s.empty() || s.back() != ' ') s += c;
      return s;
    };
    const std::vector<std::string> expected = {" <> 'x<&\"''y]]>z' /* ", " < 3 /* ", " = ", " > "};
    for (const std::string& want : expected) {
      int found = 0;
      for (const std::string& line : lines) {
        const std::string s = squeezed(line);
        const size_t at = s.find(want);
        if (at != std::string::npos && at > 0 && s.size() > 3 && s.compare(s.size() - 3, 3, " */") == 0) ++found;
      }
      EXPECT_GT(found, 0) << want << "\n" << out;
    }
    // The filter nodes: c0's predicates sit in one, around the table node of c0, in every
    // order of the outer block (the sub-query's block has orders of its own).
    int outer_orders = 0;
    for (const std::string& file : files) {
      std::string xpath_out;
      ASSERT_TRUE(xmllint("--xpath \"count(//node[@kind='table'][@value2='c0'])\" " + file, &xpath_out)) << xpath_out;
      if (std::stoi(xpath_out) == 0) continue;
      ++outer_orders;
      ASSERT_TRUE(xmllint("--xpath \"count(//node[@kind='predicates']/node[@kind='table'][@value2='c0'])\" " + file,
                          &xpath_out))
          << xpath_out;
      EXPECT_EQ(std::stoi(xpath_out), 1) << file;
    }
    EXPECT_GT(outer_orders, 0);
  });
}

// The predicates of the decision XML name their columns as the statement does, though the
// search prints them before plan construction links the columns to table instances: a base
// table's column by its correlation name (or table name). The test takes every predicate line of every
// reported order (a line ending in its estimate comment), drops the comment, and compares
// the set with the exact texts the statement's conditions give.
TEST(OptimizerCapture, PredicatesOfTheDecisionXmlNameTheirColumns) {
  if (!xmllint_present()) GTEST_SKIP() << "xmllint (libxml2) is not installed";
  if (!python_present()) GTEST_SKIP() << "python3 with xml.etree is not installed";
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("names.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    std::mt19937 rng(8204);
    load_tables(runner.get(), &rng);
    enable_capture_tables();
    Installed installed;
    struct Case {
      std::string sql;
      std::set<std::string> predicates;
    };
    // The derived tables' columns are not named yet (optimizer_describe.cpp says why): the
    // cases pin that they print as the unknown-column text rather than as another column.
    const std::vector<Case> cases = {
        {"select c0.k from t0 as c0 join t1 as [c<1&] on [c<1&].a = c0.b where c0.s <> 'q' and [c<1&].b < 3",
         {"c0.s <> 'q'", "c<1&.a = c0.b", "c<1&.b < 3"}},
        {"select t2.k from t2, t3 where t2.a = t3.b and t3.s = 'ab'", {"t2.a = t3.b", "t3.s = 'ab'"}},
        {"select c0.k, d.x from t0 as c0 join (select a as x, count(*) as n from t4 group by a) as d "
         "on d.x = c0.a where c0.b = 2",
         {"c0.b = 2", "<unknown column> = c0.a"}},
        {"select c0.k, u.x from t0 as c0 join (select a as x from t4 union select b from t3) as u on u.x = c0.a",
         {"<unknown column> = c0.a"}},
    };
    int number = 0;
    for (const Case& c : cases) {
      TASK_TRACE(c.sql);
      ASSERT_TRUE(runner->commit(&e)) << e.text();
      ASSERT_TRUE(optcap_clear_tables(current_database()));
      std::vector<Row> rows;
      ASSERT_TRUE(runner->run_sql(c.sql, &rows, &e)) << c.sql << "\n" << e.text();
      ASSERT_TRUE(runner->commit(&e)) << e.text();
      std::vector<std::string> files;
      for (const CatalogRow& est : rows_of(SYSTAB_CAPTURE_ESTIMATES)) {
        const std::string xml = text_of(est, 8);
        if (xml.empty()) continue;
        const std::string file = dir.file("names" + std::to_string(++number) + ".xml");
        std::ofstream(file) << xml;
        std::string out;
        ASSERT_TRUE(xmllint("--noout " + file, &out)) << out << "\n" << xml;
        files.push_back(file);
      }
      ASSERT_FALSE(files.empty());
      std::vector<std::string> lines;
      std::string out;
      ASSERT_TRUE(details_lines(files, &lines, &out)) << out;
      std::set<std::string> predicates;
      for (const std::string& line : lines) {
        const size_t comment = line.rfind(" /* ");
        if (comment == std::string::npos || line.size() < 3 || line.compare(line.size() - 3, 3, " */") != 0) continue;
        std::string text;
        for (char ch : line.substr(0, comment))
          if (ch != ' ' || text.empty() || text.back() != ' ') text += ch;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        predicates.insert(text);
      }
      std::string seen;
      for (const std::string& p : predicates) seen += "[" + p + "]\n";
      EXPECT_EQ(predicates, c.predicates) << seen;
    }
  });
}

TEST(OptimizerCapture, EmptyingTheTablesAbandonsTheStatementBeingCaptured) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("clear.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    enable_capture_tables();
    Installed installed;
    OptcapStatement first;
    optcap_statement_init(&first, installed.connection.own_session());
    optcap_write_statement(&first, nullptr);
    optcap_write_value(&first, 5);
    EXPECT_EQ(first.statement_id, 1u);
    ASSERT_TRUE(optcap_clear_tables(current_database()));
    // The first record's further rows disappear; a new record starts again at 1.
    optcap_write_value(&first, 6);
    optcap_write_expression(&first, 7, "a + b");
    EXPECT_TRUE(first.abandoned);
    EXPECT_TRUE(rows_of(SYSTAB_CAPTURE_STATEMENTS).empty());
    EXPECT_TRUE(rows_of(SYSTAB_CAPTURE_VALUES).empty());
    OptcapStatement second;
    optcap_statement_init(&second, installed.connection.own_session());
    optcap_write_statement(&second, nullptr);
    EXPECT_FALSE(second.abandoned);
    EXPECT_EQ(second.statement_id, 1u);
    const std::vector<CatalogRow> rows = rows_of(SYSTAB_CAPTURE_STATEMENTS);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].number(0), 1);
    ASSERT_TRUE(runner->commit(&e)) << e.text();
  });
}

// Rows inserted and then deleted in one transaction, over more pages than a table keeps when
// it is emptied: the commit purges the deleted rows first (newest records first), freeing the
// emptied pages, and then meets the insert records of those rows. The commit must not look
// for their table on the freed pages (it stopped the database). Both the capture tables,
// emptied by optcap_clear_tables, and a user table emptied row by row.
TEST(OptimizerCapture, RowsInsertedAndDeletedInOneTransactionOverManyPagesCommit) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("emptied.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    enable_capture_tables();
    const std::vector<sqlrun::ColumnShape> columns = {{"k", ColumnType::INT, 0, false, true},
                                                      {"s", ColumnType::VARCHAR, 200, true, false}};
    ASSERT_TRUE(runner->create_table("t", columns, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    {
      Installed installed;
      for (int round = 0; round < 2; ++round) {
        for (int q = 0; q < 400; ++q) {
          OptcapStatement st;
          optcap_statement_init(&st, installed.connection.own_session());
          optcap_write_statement(&st, nullptr);
          for (int v = 0; v < 4; ++v) optcap_write_value(&st, q * 10 + v);
        }
        ASSERT_GT(rows_of(SYSTAB_CAPTURE_VALUES).size(), 1000u);
        ASSERT_TRUE(optcap_clear_tables(current_database()));
        ASSERT_TRUE(runner->commit(&e)) << e.text();
        EXPECT_TRUE(rows_of(SYSTAB_CAPTURE_STATEMENTS).empty());
        EXPECT_TRUE(rows_of(SYSTAB_CAPTURE_VALUES).empty());
      }
    }
    std::vector<Row> rows;
    for (int64_t k = 0; k < 2000; ++k) rows.push_back(Row{Cell::of(k), Cell::of(std::string(150, char('a' + k % 26)))});
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(runner->load_rows("t", rows, &e)) << e.text();
      for (int64_t k = 0; k < 2000; ++k) ASSERT_TRUE(runner->delete_row("t", k, &e)) << k << " " << e.text();
      ASSERT_TRUE(runner->commit(&e)) << e.text();
      std::vector<Row> left;
      ASSERT_TRUE(runner->read_rows("t", &left, &e)) << e.text();
      EXPECT_TRUE(left.empty());
      EXPECT_TRUE(runner->check_table("t", &e)) << e.text();
    }
  });
}

TEST(OptimizerCapture, TheLimitTurnsTheSwitchOffAndPrintsTheLineOnce) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("limit.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    std::mt19937 rng(8201);
    load_tables(runner.get(), &rng);
    enable_capture_tables();
    Installed installed;
    installed.connection.options[BOPT_CAPTURE_STATEMENT_LIMIT] = 3;
    for (int q = 0; q < 6; ++q) {
      std::vector<Row> rows;
      ASSERT_TRUE(runner->run_sql("select t0.k from t0 join t1 on t1.a = t0.b", &rows, &e)) << e.text();
      ASSERT_TRUE(runner->commit(&e)) << e.text();
    }
    EXPECT_EQ(rows_of(SYSTAB_CAPTURE_STATEMENTS).size(), 3u);
    EXPECT_EQ(installed.connection.options[BOPT_OPTIMIZER_CAPTURE], 0u);
    EXPECT_EQ(installed.connection.option_changes, 1);
    ASSERT_EQ(installed.console.lines.size(), 1u);
    EXPECT_NE(installed.console.lines[0].find("limit (3)"), std::string::npos) << installed.console.lines[0];
  });
}

TEST(OptimizerCapture, AnExpressionTextIsWrittenOnlyWhenItDiffersFromThePreviousOne) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("values.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    enable_capture_tables();
    Installed installed;
    OptcapStatement record;
    optcap_statement_init(&record, installed.connection.own_session());
    optcap_write_statement(&record, nullptr);
    struct Step {
      const char* text;
      const char* written;
    };
    const Step steps[] = {{"a + b", "a + b"}, {"a + b", nullptr}, {"c", "c"}, {nullptr, nullptr},
                          {"c", nullptr},     {"a + b", "a + b"}, {"", ""}};
    for (size_t i = 0; i < std::size(steps); ++i) optcap_write_expression(&record, int64_t(i * 10), steps[i].text);
    std::vector<CatalogRow> rows = rows_of(SYSTAB_CAPTURE_VALUES);
    ASSERT_EQ(rows.size(), std::size(steps));
    std::sort(rows.begin(), rows.end(), [](const CatalogRow& x, const CatalogRow& y) { return x.number(1) < y.number(1); });
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].number(0), 1) << i;
      EXPECT_EQ(rows[i].number(1), int64_t(i + 1)) << i;
      EXPECT_EQ(rows[i].number(2), int64_t(i * 10)) << i;
      if (steps[i].written == nullptr) {
        EXPECT_TRUE(rows[i].is_null(3)) << i;
      } else {
        EXPECT_EQ(text_of(rows[i], 3), steps[i].written) << i;
      }
    }
    ASSERT_TRUE(runner->commit(&e)) << e.text();
  });
}

TEST(OptimizerCapture, TheTextHashFoldsCaseAndSkipsAllButLettersAndDigits) {
  // h = xor of the i-th letter or digit (upper case) shifted left by (i + 1) mod 24.
  auto model = [](const std::string& s) {
    uint32_t h = 0;
    uint32_t i = 0;
    for (unsigned char c : s) {
      if (!std::isalnum(c)) continue;
      h ^= uint32_t(std::toupper(c)) << ((i + 1) % 24);
      ++i;
    }
    return h;
  };
  const std::string cases[] = {"", "select 1", "SELECT a FROM t", "select a from T where b=1 -- x",
                               std::string(60, 'q') + "0123456789", "!!! ???"};
  for (const std::string& s : cases) EXPECT_EQ(optcap_text_hash(s.data(), s.size(), nullptr), model(s)) << s;
  EXPECT_EQ(optcap_text_hash("Select A", 8, nullptr), optcap_text_hash("SELECT a", 8, nullptr));
}

}  // namespace sqlrun_capture_test
