// The tree dump of compiled plans (explain format 1, exec/tree_dumper.h) over real plans:
// a seeded corpus of joins (inner, left, right and full, with filters and orderings),
// groupings, DISTINCT, unions and sub-queries dumps without error into well-formed text
// (balanced objects, lists and sets; every back reference names an object written before);
// an object reached twice is written once and as "#n" afterwards; a text with a double
// quote gets a backslash; a plan node without inputs writes its list as "[" label " 0" and
// "]".
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "exec/exec_registry.h"
#include "sqlrun.h"

namespace sqlrun_tree_dump_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;

// Checks the grammar of a dump; an empty answer when it holds, else what is wrong.
std::string check_well_formed(const std::string& dump) {
  std::istringstream in(dump);
  std::string line;
  std::vector<char> open;
  long objects = 0;
  while (std::getline(in, line)) {
    if (line.empty()) return "an empty line";
    switch (line[0]) {
      case '(':
        ++objects;
        open.push_back('(');
        break;
      case '[':
        if (line.find(' ') == std::string::npos) return "a list without its count: " + line;
        open.push_back('[');
        break;
      case '{':
        open.push_back('{');
        break;
      case ')':
      case ']':
      case '}': {
        const char want = line[0] == ')' ? '(' : line[0] == ']' ? '[' : '{';
        if (open.empty() || open.back() != want) return "an unbalanced " + line;
        open.pop_back();
        break;
      }
      case '#': {
        const long n = std::stol(line.substr(1));
        if (n < 0 || n >= objects) return "a back reference to an object not written: " + line;
        break;
      }
      default:
        break;
    }
  }
  if (!open.empty()) return "objects left open";
  if (objects == 0) return "nothing written";
  return "";
}

// The label of object number n (0-based, in order of first writing).
std::string object_label(const std::string& dump, long n) {
  std::istringstream in(dump);
  std::string line;
  long seen = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '(') continue;
    if (seen++ == n) return line.substr(1);
  }
  return "";
}

struct Generator {
  explicit Generator(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string join_query() {
    static const char* const names[] = {"t", "u", "w"};
    static const char* const kinds[] = {"join", "left join", "right join", "full join"};
    const int tables = 1 + pick(3);
    std::string from = "t";
    for (int i = 1; i < tables; ++i) {
      from += std::string(" ") + kinds[pick(4)] + " " + names[i] + " on " + names[pick(i)] + "." +
              (chance(50) ? "a" : "b") + " = " + names[i] + "." + (chance(50) ? "a" : "b");
    }
    std::string select;
    for (int i = 0; i < tables; ++i) select += std::string(select.empty() ? "" : ", ") + names[i] + ".k, " + names[i] + ".s";
    std::string where;
    switch (pick(6)) {
      case 0: where = " where t.a >= " + std::to_string(pick(5)); break;
      case 1: where = " where t.s like 'a%'"; break;
      case 2: where = " where t.b in (1, 2, 3)"; break;
      case 3: where = " where t.a between 1 and 3 or t.b is null"; break;
      case 4: where = " where not (t.a = 2)"; break;
      default: break;
    }
    std::string order = chance(60) ? " order by t.k" + std::string(chance(50) ? " desc" : "") : "";
    return "select " + select + " from " + from + where + order;
  }
};

const std::vector<std::string>& fixed_queries() {
  static const std::vector<std::string> queries = {
      "select k from t",
      "select t.a, t.a + 1 from t",
      "select a, count(*), sum(b) from t group by a",
      "select distinct s from t order by s",
      "select k from t where a in (select a from u)",
      "select k from t where exists (select 1 from u where u.a = t.a)",
      "select k, (select max(b) from u where u.a = t.a) from t",
      "select k from t union select k from u",
      "select k from t where s = 'x\"y'",
      "select a, count(*) from t group by a having count(*) > 1",
      "select k from t where a = 1 and b = 2 and s is not null",
      "select upper(s), length(s) from t where k > 3 order by 1",
  };
  return queries;
}

class TreeDumpTest : public ::testing::Test {
 protected:
  template <typename Body>
  void in_database(Body&& body) {
    ScratchDir dir;
    sqlrun::sqlrun_run_with_cache(1024, [&] {
      RunError e;
      std::unique_ptr<Runner> runner = Runner::open(dir.file("dump.db"), true, &e);
      ASSERT_NE(runner, nullptr) << e.text();
      std::mt19937 rng(82);
      for (const char* name : {"t", "u", "w"}) {
        ASSERT_TRUE(runner->create_table(name, {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                                {"b", ColumnType::INT, 0, true, false},
                                                {"s", ColumnType::VARCHAR, 8, true, false}},
                                         &e))
            << e.text();
      }
      ASSERT_TRUE(runner->commit(&e)) << e.text();
      for (const char* name : {"t", "u", "w"}) {
        std::vector<Row> rows;
        // u is large enough that a selective condition on its index reads the index.
        const int count = std::string(name) == "u" ? 600 : 12;
        for (int i = 0; i < count; ++i)
          rows.push_back({Cell::of(i), Cell::of(int(rng() % (count > 12 ? 300 : 5))), rng() % 4 == 0 ? Cell::null_cell() : Cell::of(int(rng() % 3)),
                          Cell::of(std::string(1, char('a' + rng() % 4)) + "x")});
        ASSERT_TRUE(runner->load_rows(name, rows, &e)) << e.text();
      }
      ASSERT_TRUE(runner->commit(&e)) << e.text();
      // An index, so that index scans and keyed joins are among the plans.
      ASSERT_TRUE(runner->create_index("u_a", "u", {"a"}, false, &e)) << e.text();
      ASSERT_TRUE(runner->commit(&e)) << e.text();
      body(runner.get());
    });
  }
};

TEST_F(TreeDumpTest, EveryPlanOfTheCorpusDumpsIntoWellFormedText) {
  in_database([&](Runner* runner) {
    std::vector<std::string> corpus = fixed_queries();
    Generator g(1282);
    for (int i = 0; i < 120; ++i) corpus.push_back(g.join_query());
    int failures = 0;
    for (const std::string& sql : corpus) {
      std::vector<Row> rows;
      std::string dump;
      RunError e;
      if (!runner->run_sql_dump(sql, &rows, &dump, &e)) {
        if (++failures <= 5) ADD_FAILURE() << sql << ": " << e.text() << "\n" << dump.substr(0, 2000);
        continue;
      }
      const std::string fault = check_well_formed(dump);
      if (!fault.empty() && ++failures <= 5) ADD_FAILURE() << sql << ": " << fault << "\n" << dump.substr(0, 2000);
    }
    EXPECT_EQ(failures, 0);
  });
}

TEST_F(TreeDumpTest, SharedObjectsQuotesAndEmptyLists) {
  in_database([&](Runner* runner) {
    std::vector<Row> rows;
    std::string dump;
    RunError e;
    // t.a is one column node, read by the first result and inside the second.
    ASSERT_TRUE(runner->run_sql_dump("select t.a, t.a + 1 from t", &rows, &dump, &e)) << e.text();
    EXPECT_EQ(check_well_formed(dump), "");
    std::istringstream in(dump);
    std::string line;
    bool column_referenced = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] != '#') continue;
      if (object_label(dump, std::stol(line.substr(1))) == DUMP_LABEL_COLUMN) column_referenced = true;
    }
    EXPECT_TRUE(column_referenced) << dump;
    // A scan has no inputs: its list is "[inputs 0" and "]".
    EXPECT_NE(dump.find(std::string("[") + DUMP_LIST_CHILDREN + " 0\n]\n"), std::string::npos) << dump;

    // An index scan writes its bounds, their exclusive words and the prefix.
    ASSERT_TRUE(runner->run_sql_dump("select k from u where a = 3", &rows, &dump, &e)) << e.text();
    EXPECT_NE(dump.find(std::string("[") + DUMP_LIST_LOWER_BOUND + " 1\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(std::string("[") + DUMP_LIST_UPPER_BOUND + " 1\n"), std::string::npos) << dump;
    EXPECT_EQ(check_well_formed(dump), "");

    // The SQL text holds x"y\z: the quote and the backslash each get a backslash.
    ASSERT_TRUE(runner->run_sql_dump("select k from t where s = 'x\"y\\z'", &rows, &dump, &e)) << e.text();
    EXPECT_NE(dump.find("\"x\\\"y\\\\z\"\n"), std::string::npos) << dump;
    EXPECT_EQ(check_well_formed(dump), "");
  });
}

// A statement plan ends with its main table (the table it changes, else the null text) and
// the list of its correlation parameters (a correlated sub-plan's reads of the outer row,
// the outer plan's column nodes written once and referred to by number here).
TEST_F(TreeDumpTest, AStatementPlanEndsWithItsMainTableAndCorrelationParameters) {
  in_database([&](Runner* runner) {
    const std::string none_main = std::string(DUMP_NULL_TEXT) + DUMP_LABEL_TABLE_REF + "\n";
    const std::string no_parameters = std::string("[") + DUMP_LIST_CORRELATION + " 0\n]\n";
    std::vector<Row> rows;
    std::string dump;
    RunError e;
    ASSERT_TRUE(runner->run_sql_dump("select k from t", &rows, &dump, &e)) << e.text();
    EXPECT_EQ(check_well_formed(dump), "");
    const std::string tail = "}\n" + none_main + no_parameters + ")\n";
    ASSERT_GE(dump.size(), tail.size());
    EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail) << dump;

    // The line after the set of table instances names the changed table: the table
    // reference written in the set, by number.
    for (const char* sql : {"delete from t where k = 1000", "update t set a = a + 1 where k = 1000"}) {
      ASSERT_TRUE(runner->run_sql_dump(sql, &rows, &dump, &e)) << sql << ": " << e.text();
      EXPECT_EQ(check_well_formed(dump), "") << sql;
      const size_t set_end = dump.rfind("}\n");
      ASSERT_NE(set_end, std::string::npos) << dump;
      const size_t at = set_end + 2;
      ASSERT_LT(at, dump.size());
      ASSERT_EQ(dump[at], '#') << sql << "\n" << dump.substr(at);
      EXPECT_EQ(object_label(dump, std::stol(dump.substr(at + 1))), DUMP_LABEL_TABLE_REF) << sql;
      EXPECT_EQ(dump.compare(dump.find('\n', at) + 1, no_parameters.size() + 2, no_parameters + ")\n"), 0)
          << sql << "\n" << dump.substr(at);
    }

    // The correlated sub-plan lists one parameter: the outer t.a, a column node written
    // before; the outer plan lists none.
    ASSERT_TRUE(runner->run_sql_dump("select k from t where exists (select 1 from u where u.a = t.a)", &rows, &dump,
                                     &e))
        << e.text();
    EXPECT_EQ(check_well_formed(dump), "");
    const std::string one = std::string("[") + DUMP_LIST_CORRELATION + " 1\n";
    const size_t at = dump.find(one);
    ASSERT_NE(at, std::string::npos) << dump;
    EXPECT_EQ(dump.find(one, at + 1), std::string::npos) << dump;
    const size_t item = at + one.size();
    ASSERT_EQ(dump[item], '#') << dump.substr(at);
    EXPECT_EQ(object_label(dump, std::stol(dump.substr(item + 1))), DUMP_LABEL_COLUMN) << dump;
    EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail) << dump;
  });
}

}  // namespace sqlrun_tree_dump_test
