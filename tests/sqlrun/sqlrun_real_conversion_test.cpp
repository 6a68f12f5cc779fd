// Values taken to REAL through SQL, each compared with the single-precision value that
// tests/values/real_oracle.py computes with Python's decimal module: decimal literals,
// typed decimals, the decimals of a table's rows and text, every one rounded once to the
// nearest float. A decimal used to reach REAL down the integer chain; a literal's decimal
// was then read as an int and gave an unrelated number that changed from run to run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "sqlrun.h"
#include "values/real_oracle.h"

namespace sqlrun_real_conversion_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;

// A REAL cell carries the float's bits.
std::string bits_of(const Cell& c) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<uint32_t>(c.number));
  return text;
}

TEST(SqlRunnerRealConversion, DecimalsAndTextRoundOnceToTheNearestFloat) {
  const std::vector<std::string> texts = {
      "1.5",      "-1.5",          "0.1",       "-0.1",           "2.7",
      "123456789.123456789",       "16777217",  "-16777219",      "0.000001",
      "1.0000000596046447754",     "99999999999999999999.999999",  "-0.0000000000000000000000000001",
      "1e-50",    "-3.4e39",       "3.4028234e38"};
  const std::vector<std::string> want = real_oracle(texts);
  ASSERT_EQ(want.size(), texts.size()) << "real_oracle.py";
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    auto r = Runner::open(dir.file("real.db"), true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    ASSERT_TRUE(r->create_table("t", {{"k", ColumnType::INT, 0, false, true}, {"s", ColumnType::VARCHAR, 40, false, false}}, &e))
        << e.text();
    std::vector<Row> rows;
    for (size_t i = 0; i < texts.size(); ++i) rows.push_back({Cell::of(int64_t(i)), Cell::of(texts[i])});
    ASSERT_TRUE(r->load_rows("t", rows, &e)) << e.text();
    ASSERT_TRUE(r->commit(&e)) << e.text();

    auto expect_real = [&](const std::string& sql, const std::string& expect, const std::string& what) {
      std::vector<Row> got;
      RunError err;
      const bool ok = r->run_sql(sql, &got, &err);
      if (expect == "range") {
        EXPECT_FALSE(ok) << what << ": " << sql;
        EXPECT_NE(err.text().find("out of range"), std::string::npos) << what << ": " << err.text();
        return;
      }
      ASSERT_TRUE(ok) << what << ": " << sql << ": " << err.text();
      ASSERT_EQ(got.size(), 1u) << sql;
      ASSERT_EQ(got[0].size(), 1u) << sql;
      EXPECT_EQ(bits_of(got[0][0]), expect) << what << ": " << sql;
    };
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& t = texts[i];
      const bool plain = t.find('e') == std::string::npos;
      // The literal (the parser's own decimal when it has a point), a typed decimal, the
      // row's text as a decimal at run time, and the text itself.
      if (plain) {
        const size_t point = t.find('.');
        const std::string type =
            "decimal(30," + std::to_string(point == std::string::npos ? 0 : t.size() - point - 1) + ")";
        expect_real("select cast(" + t + " as real)", want[i], "literal " + t);
        expect_real("select cast(cast('" + t + "' as " + type + ") as real)", want[i], "decimal " + t);
        expect_real("select cast(cast(s as " + type + ") as real) from t where k = " + std::to_string(i), want[i],
                    "row decimal " + t);
      }
      expect_real("select cast('" + t + "' as real)", want[i], "text " + t);
      expect_real("select cast(s as real) from t where k = " + std::to_string(i), want[i], "row text " + t);
    }
    // The integers on the way: a smallint and an int straight to real, rounded once.
    expect_real("select cast(cast(16777217 as integer) as real)", "4b800000", "int 16777217");
    expect_real("select cast(cast(-3 as smallint) as real)", "c0400000", "smallint -3");
  });
}

}  // namespace sqlrun_real_conversion_test
