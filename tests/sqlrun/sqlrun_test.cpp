// The runner over a real database file: a new database made, a table created, rows loaded
// in bulk and read back, committed and rolled back, errors reported as row, SQLSTATE and
// message with the database usable after each, and the committed rows found again after
// the file is closed and opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sqlrun.h"

namespace sqlrun_test {

using sqlrun::Cell;
using sqlrun::ColumnShape;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;

const std::vector<ColumnShape> kColumns = {{"k", ColumnType::INT, 0, false, true},
                                           {"name", ColumnType::VARCHAR, 20, true, false},
                                           {"big", ColumnType::BIGINT, 0, true, false}};

std::vector<Row> first_rows() {
  return {{Cell::of(1), Cell::of(std::string("a")), Cell::null_cell()},
          {Cell::of(2), Cell::null_cell(), Cell::of(int64_t(5000000000))},
          {Cell::of(3), Cell::of(std::string("")), Cell::of(-7)}};
}
const char* const kFirstText = "1|a|NULL\n2|NULL|5000000000\n3||-7\n";

std::string rows_text(Runner* r, const std::string& table) {
  std::vector<Row> rows;
  RunError e;
  EXPECT_TRUE(r->read_rows(table, &rows, &e)) << e.text();
  return sqlrun::format_rows(rows);
}

TEST(SqlRunner, LoadReadCommitRollbackAndReopen) {
  ScratchDir dir;
  const std::string file = dir.file("run.db");
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> r = Runner::open(file, true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    ASSERT_TRUE(r->create_table("t", kColumns, &e)) << e.text();
    ASSERT_TRUE(r->commit(&e)) << e.text();
    ASSERT_TRUE(r->load_rows("t", first_rows(), &e)) << e.text();
    EXPECT_EQ(rows_text(r.get(), "t"), kFirstText);
    ASSERT_TRUE(r->commit(&e)) << e.text();
    // Rolled back rows leave.
    ASSERT_TRUE(r->load_rows("t", {{Cell::of(4), Cell::of(std::string("d")), Cell::of(1)}}, &e)) << e.text();
    EXPECT_EQ(rows_text(r.get(), "t"), std::string(kFirstText) + "4|d|1\n");
    ASSERT_TRUE(r->rollback(&e)) << e.text();
    EXPECT_EQ(rows_text(r.get(), "t"), kFirstText);
    r->close();
    r.reset();

    // Opened again: the committed rows, and the file is not made twice.
    EXPECT_EQ(Runner::open(file, true, &e), nullptr);
    EXPECT_EQ(e.row, uint32_t(ERR_FATAL)) << e.text();
    EXPECT_FALSE(err_pending());
    r = Runner::open(file, false, &e);
    ASSERT_NE(r, nullptr) << e.text();
    EXPECT_EQ(rows_text(r.get(), "t"), kFirstText);
  });
}

TEST(SqlRunner, ErrorsAreReportedAndTheDatabaseStaysUsable) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> r = Runner::open(dir.file("errors.db"), true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    ASSERT_TRUE(r->create_table("t", kColumns, &e)) << e.text();
    ASSERT_TRUE(r->commit(&e)) << e.text();
    struct Case {
      const char* name;
      std::function<bool(RunError*)> step;
      uint32_t row;
      const char* in_message;
    };
    std::vector<Row> rows;
    const Case cases[] = {
        {"rows of a missing table", [&](RunError* x) { return r->load_rows("missing", first_rows(), x); },
         ERR_OBJECT_NOT_FOUND, "missing"},
        {"read of a missing table", [&](RunError* x) { return r->read_rows("gone", &rows, x); }, ERR_OBJECT_NOT_FOUND,
         "gone"},
        {"a row of the wrong width", [&](RunError* x) { return r->load_rows("t", {{Cell::of(9)}}, x); }, ERR_FATAL,
         "cell count"},
        {"SQL naming a missing table", [&](RunError* x) { return r->run_sql("select k from nowhere", &rows, x); },
         ERR_TABLE_NOT_FOUND, "nowhere"},
        {"SQL with a syntax error", [&](RunError* x) { return r->run_sql("select k frm t", &rows, x); },
         ERR_SYNTAX, ""},
    };
    for (const Case& c : cases) {
      RunError x;
      EXPECT_FALSE(c.step(&x)) << c.name;
      EXPECT_EQ(x.row, c.row) << c.name << ": " << x.text();
      EXPECT_EQ(x.sqlstate.size(), 5u) << c.name;
      EXPECT_NE(x.message.find(c.in_message), std::string::npos) << c.name << ": " << x.text();
      EXPECT_FALSE(err_pending()) << c.name;
      // Still usable: a row goes in and comes back.
      ASSERT_TRUE(r->load_rows("t", {{Cell::of(7), Cell::null_cell(), Cell::null_cell()}}, &e)) << c.name << e.text();
      EXPECT_EQ(rows_text(r.get(), "t"), "7|NULL|NULL\n") << c.name;
      ASSERT_TRUE(r->rollback(&e)) << e.text();
    }
  });
}

TEST(SqlRunner, RowsInStableTextForm) {
  EXPECT_EQ(sqlrun::format_rows({}), "");
  EXPECT_EQ(sqlrun::format_rows({{Cell::of(-1), Cell::of(std::string("x y")), Cell::null_cell()}, {Cell::of(0)}}),
            "-1|x y|NULL\n0\n");
}

}  // namespace sqlrun_test
