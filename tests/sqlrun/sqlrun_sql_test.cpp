// SQL text through the runner against SQLite on the same rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "sqlrun.h"

namespace sqlrun_sql_test {

using sqlrun::Cell;
using sqlrun::ColumnShape;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;

TEST(SqlRunnerSql, Probe) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> r = Runner::open(dir.file("q.db"), true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    ASSERT_TRUE(r->create_table("t", {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                      {"s", ColumnType::VARCHAR, 10, true, false}}, &e)) << e.text();
    ASSERT_TRUE(r->commit(&e)) << e.text();
    ASSERT_TRUE(r->load_rows("t", {{Cell::of(1), Cell::of(10), Cell::of(std::string("x"))},
                                   {Cell::of(2), Cell::null_cell(), Cell::of(std::string("y"))},
                                   {Cell::of(3), Cell::of(30), Cell::null_cell()}}, &e)) << e.text();
    ASSERT_TRUE(r->commit(&e)) << e.text();
    std::vector<Row> rows;
    for (const char* q : {"select k, a, s from t", "select k from t where a > 15", "select s, k from t where k between 2 and 3"}) {
      bool ok = r->run_sql(q, &rows, &e);
      std::printf("%s -> %s\n%s", q, ok ? "ok" : e.text().c_str(), sqlrun::format_rows(rows).c_str());
    }
  });
}

}  // namespace sqlrun_sql_test
