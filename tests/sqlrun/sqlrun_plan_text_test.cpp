// Plan texts of large plans: a union of a hundred branches over a table with a long name
// gives plan texts of tens of kilobytes, longer than a value's in-memory block, so the value
// the plan functions build continues in database pages. The text sent to a client as an
// informational message must still be the whole text (it used to be empty), in the short,
// long and XML formats, and the short text must be the one written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "exec/cursor_prepare.h"
#include "exec/direct_table.h"
#include "exec/explain_functions.h"
#include "optimizer/stats_estimates.h"
#include "runtime/error_codes.h"
#include "sqlrun.h"
#include "values/type_codes.h"

namespace sqlrun_plan_text_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;

TEST(PlanTextTest, LargePlansComeBackWholeAsValueAndAsMessage) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("plan_text.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    const std::string name = "t" + std::string(110, 'x');
    ASSERT_TRUE(runner->create_table(name, {{"k", ColumnType::INT, 0, false, true}}, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();

    struct Case {
      int branches;
      int format;
      size_t at_least;  // bytes the text is known to exceed
    };
    const Case cases[] = {
        {1, EXPLAIN_SHORT, 100},  {1, EXPLAIN_LONG, 100},      {1, EXPLAIN_XML, 500},
        {100, EXPLAIN_SHORT, 11000}, {100, EXPLAIN_LONG, 11000}, {100, EXPLAIN_XML, 32768},
    };
    for (const Case& c : cases) {
      const std::string label = "branches " + std::to_string(c.branches) + ", format " + std::to_string(c.format);
      std::string sql;
      std::string expected_short = "Statement[";
      for (int i = 0; i < c.branches; ++i) {
        sql += (i == 0 ? "select k from " : " union all select k from ") + name;
        expected_short += (i == 0 ? "" : " UnionAll ") + name + "<seq>";
      }
      expected_short += "]";
      std::string value;
      std::string message;
      ASSERT_TRUE(runner->run_sql_plan_texts(sql, c.format, &value, &message, &e)) << label << ": " << e.text();
      EXPECT_GT(value.size(), c.at_least) << label;
      EXPECT_EQ(message.size(), value.size()) << label;
      EXPECT_TRUE(message == value) << label;
      if (c.format == EXPLAIN_SHORT) {
        EXPECT_EQ(value, expected_short) << label;
      }
      if (c.format == EXPLAIN_XML) {
        EXPECT_EQ(value.rfind("<?xml", 0), 0u) << label;
        EXPECT_NE(value.find("</plan>", value.size() - 16), std::string::npos) << label;
      }
    }
  });
}

// The description mode walks the result columns with the declared result types of a
// compile-options record: the declared types describe the columns when their count matches;
// a result column left over gives 372, a declared type left over 320; a code above 30 ends
// the declared types; a record of two typed entries or fewer declares none.
TEST(PlanTextTest, DeclaredResultTypesMustMatchTheResultColumns) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("declared.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    ASSERT_TRUE(runner->create_table("t", {{"k", ColumnType::INT, 0, false, true}, {"v", ColumnType::VARCHAR, 10, true, false}},
                                     &e))
        << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    const int16_t nullable_varchar = static_cast<int16_t>(TYPE_VARCHAR | 0x8000);
    const std::string k_int = "1:" + std::to_string(TYPE_INT);
    struct Case {
      const char* label;
      std::vector<int16_t> codes;  // two leading entries, then the declared result types
      uint32_t from;
      uint32_t error;  // 0: described
      std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no record", {}, 0, 0, {k_int + ":not null:k", "2:" + std::to_string(TYPE_VARCHAR) + ":null:v"}},
        {"two entries only", {TYPE_INT, TYPE_INT}, 2, 0, {k_int + ":not null:k", "2:" + std::to_string(TYPE_VARCHAR) + ":null:v"}},
        {"declared for both", {TYPE_INT, TYPE_INT, TYPE_BIGINT, nullable_varchar}, 2, 0,
         {"1:" + std::to_string(TYPE_BIGINT) + ":not null:k", "2:" + std::to_string(TYPE_VARCHAR) + ":null:v"}},
        {"a code above 30 ends them", {TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_BIGINT, 31, TYPE_INT}, 2, 0,
         {"1:" + std::to_string(TYPE_BIGINT) + ":not null:k", "2:" + std::to_string(TYPE_BIGINT) + ":not null:v"}},
        {"one declared for two columns", {TYPE_INT, TYPE_INT, TYPE_BIGINT}, 2, ERR_PARAMETER_MISSING, {}},
        {"four declared for two columns", {TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT}, 2,
         ERR_DECLARED_TYPES_LEFT, {}},
        {"declared from the fourth entry", {TYPE_INT, TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_BIGINT}, 3, 0,
         {"1:" + std::to_string(TYPE_BIGINT) + ":not null:k", "2:" + std::to_string(TYPE_BIGINT) + ":not null:v"}},
    };
    for (const Case& c : cases) {
      std::vector<int32_t> params(c.codes.size(), 0);
      CurCompileOptions options{0, static_cast<uint32_t>(c.codes.size()), c.codes.data(), params.data(), c.from};
      std::vector<std::string> described;
      const bool ok = runner->describe_declared("select k, v from t", c.codes.empty() ? nullptr : &options, &described, &e);
      if (c.error == 0) {
        ASSERT_TRUE(ok) << c.label << ": " << e.text();
        EXPECT_EQ(described, c.expected) << c.label;
      } else {
        EXPECT_FALSE(ok) << c.label;
        EXPECT_EQ(e.row, c.error) << c.label << ": " << e.text();
        EXPECT_EQ(e.sqlstate, "07002") << c.label;
      }
    }
  });
}

// The XML plan of a real index scan shows the planner's selectivity of its key: the
// percentage, the text of its source and the source code. The scan's estimated rows are the
// table's rows times that selectivity (the planner prices the path so), which the plan's own
// figures must show; a table scan has no key section.
TEST(PlanTextTest, RealIndexScansShowTheirKeySelectivity) {
  ScratchDir dir;
  // The optimizer's estimates are the subject: the lookup by the whole key (k) would
  // otherwise run on a table cursor, which has none.
  struct DirectPathOff {
    DirectPathOff() { g_direct_table_path.store(0); }
    ~DirectPathOff() { g_direct_table_path.store(1); }
  } direct_off;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("key_selectivity.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    ASSERT_TRUE(runner->create_table("t", {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                           {"b", ColumnType::INT, 0, true, false}},
                                     &e))
        << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    std::vector<Row> rows;
    for (int i = 0; i < 2000; ++i) rows.push_back({Cell::of(i), Cell::of(i % 50), Cell::of(i)});
    ASSERT_TRUE(runner->load_rows("t", rows, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    ASSERT_TRUE(runner->create_index("t_a", "t", {"a"}, false, &e)) << e.text();
    ASSERT_TRUE(runner->create_index("t_k", "t", {"k"}, true, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();

    struct Case {
      const char* sql;
      bool index_scan;  // the plan reads an index
      bool unique;      // an equality on a whole unique key: at most one row is estimated
    };
    const Case cases[] = {
        {"select b from t where a = 3", true, false},
        {"select b from t where a = 3 and b > 100", true, false},
        {"select b from t where k = 1500", true, true},
        {"select b from t where b > 100", false, false},
    };
    const std::regex key(R"(<i>Key selectivity</i> ([0-9.eE+-]+)% ([^<(]+) \(source ([0-9]+)\))");
    const std::regex stored(R"(<i>Stored rows</i> ([0-9]+))");
    const std::regex estimated(R"(<h3>Estimates</h3><br/><i>Rows</i> ([0-9.eE+-]+))");
    for (const Case& c : cases) {
      std::string xml;
      std::string message;
      ASSERT_TRUE(runner->run_sql_plan_texts(c.sql, EXPLAIN_XML, &xml, &message, &e)) << c.sql << ": " << e.text();
      // The scan's element is the last node: its details hold the table, key and estimates.
      const std::string scan = xml.substr(xml.rfind("<node"));
      std::smatch k;
      if (!c.index_scan) {
        EXPECT_EQ(scan.find("<h3>Key</h3>"), std::string::npos) << c.sql << "\n" << xml;
        EXPECT_FALSE(std::regex_search(scan, k, key)) << c.sql;
        continue;
      }
      ASSERT_NE(scan.find("Index scan"), std::string::npos) << c.sql << "\n" << xml;
      ASSERT_TRUE(std::regex_search(scan, k, key)) << c.sql << "\n" << scan;
      const double percent = std::stod(k[1].str());
      const uint32_t source = static_cast<uint32_t>(std::stoul(k[3].str()));
      EXPECT_GT(percent, 0.0) << c.sql;
      EXPECT_LT(percent, 100.0) << c.sql;
      EXPECT_NE(source, 0u) << c.sql;
      EXPECT_EQ(k[2].str(), stat_estimate_source_text(source)) << c.sql;
      std::smatch s;
      std::smatch r;
      ASSERT_TRUE(std::regex_search(scan, s, stored)) << c.sql << "\n" << scan;
      ASSERT_TRUE(std::regex_search(scan, r, estimated)) << c.sql << "\n" << scan;
      EXPECT_EQ(std::stod(s[1].str()), 2000.0) << c.sql;
      double expected_rows = percent / 100.0 * 2000.0;
      if (c.unique && expected_rows > 1.0) expected_rows = 1.0;
      EXPECT_NEAR(std::stod(r[1].str()), expected_rows, 1e-4 * expected_rows + 1e-6) << c.sql << "\n" << scan;
    }
  });
}

}  // namespace sqlrun_plan_text_test
