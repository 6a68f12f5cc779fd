// Plan texts of large plans: a union of a hundred branches over a table with a long name
// gives plan texts of tens of kilobytes, longer than a value's in-memory block, so the value
// the plan functions build continues in database pages. The text sent to a client as an
// informational message must still be the whole text (it used to be empty), in the short,
// long and XML formats, and the short text must be the one written out by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "exec/explain_functions.h"
#include "sqlrun.h"

namespace sqlrun_plan_text_test {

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

}  // namespace sqlrun_plan_text_test
