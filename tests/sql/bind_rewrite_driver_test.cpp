// The driver of the SQLite oracle (tests/sql/rewrite_sqlite_oracle.py): with
// ROWAN_REWRITE_QUERIES naming a file of queries, one per line, each is bound over the
// oracle's tables, finished by the second stage and printed back; the lines "ok <text>"
// or "error <row>" go to the file ROWAN_REWRITE_OUTPUT names. Without the variables the
// case is skipped: the script is what checks the answers.
#include <cstdlib>
#include <fstream>

#include "bind_test_support.h"
#include "sql/bind_rewrite.h"

namespace bind_rewrite_driver_test {

class RewriteDriver : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    options_ = test_options(OPTION_ANSI_NULL_COMPARISON);
    bind_options_ = &options_;
    // The script creates the same tables in SQLite: k is each keyed table's primary key.
    TestTable* t1 = catalog_.add_table("t1", {{"k"}, {"a"}, {"b"}});
    t1->keys_ = {{0}};
    TestTable* t2 = catalog_.add_table("t2", {{"k"}, {"a"}, {"b"}});
    t2->keys_ = {{0}};
    // t2.a references t1.k (the script's fillings keep it so).
    t2->foreign_keys_ = {{t1, "", {{1, 0}}}};
    catalog_.add_table("t3", {{"a"}, {"b"}, {"c"}});
    catalog_.add_view("v1", "select k, a, b from t1 where b <> 1");
    catalog_.add_view("v3", "select a, b + 1 as b, c from t3");
  }
  std::string rewrite(const std::string& sql) {
    BindOutcome o = bind(sql);
    if (o.row != ERR_SUCCESS) return "error " + std::to_string(o.row) + " " + o.text1;
    RecordedError e{};
    ComResult r = finish_bound(o.statement, &e);
    if (r != COM_OK) return "error " + std::to_string(e.row) + " " + e.text1;
    TestPrinted printed = test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0);
    std::string text = printed.text;
    for (char& ch : text) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return text.empty() ? "error print" : "ok " + text;
  }
  ParseOptions options_{};
};

TEST_F(RewriteDriver, PrintsRewrittenQueries) {
  const char* input = std::getenv("ROWAN_REWRITE_QUERIES");
  const char* output = std::getenv("ROWAN_REWRITE_OUTPUT");
  if (input == nullptr || output == nullptr) GTEST_SKIP() << "run by rewrite_sqlite_oracle.py";
  std::ifstream in(input);
  std::ofstream out(output);
  ASSERT_TRUE(in.good() && out.good());
  std::string line;
  while (std::getline(in, line)) out << rewrite(line) << '\n';
}

}  // namespace bind_rewrite_driver_test
