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

// Two databases started at once through the server's start (each its own file, object,
// catalog and log), changed in turns, closed with their final checkpoints and started
// again: each has its own rows, tables and index, and neither sees the other's table.
TEST(SqlRunner, TwoDatabasesOpenAtOnceKeepTheirRowsAndCatalogsAcrossAReopen) {
  ScratchDir dir;
  const std::string file_a = dir.file("first.db");
  const std::string file_b = dir.file("second.db");
  const std::vector<ColumnShape> counts = {{"id", ColumnType::INT, 0, false, true},
                                           {"v", ColumnType::BIGINT, 0, true, false}};
  std::vector<Row> many;
  for (int i = 0; i < 300; ++i) many.push_back({Cell::of(i), Cell::of(int64_t(i) * 3)});
  auto query = [](Runner* r, const std::string& sql) {
    std::vector<Row> rows;
    RunError e;
    EXPECT_TRUE(r->run_sql(sql, &rows, &e)) << sql << ": " << e.text();
    return sqlrun::format_rows(rows);
  };
  auto check = [&](Runner* a, Runner* b) {
    EXPECT_EQ(rows_text(a, "t"), kFirstText);
    EXPECT_EQ(query(a, "select k from t where name = 'a'"), "1\n");
    EXPECT_EQ(query(b, "select count(*), sum(v) from u"), "300|134550\n");
    EXPECT_EQ(query(b, "select v from u where id = 299"), "897\n");
    // Each catalog holds its own table only.
    std::vector<Row> rows;
    RunError e;
    EXPECT_FALSE(a->read_rows("u", &rows, &e));
    EXPECT_EQ(e.row, uint32_t(ERR_OBJECT_NOT_FOUND)) << e.text();
    EXPECT_FALSE(b->run_sql("select k from t", &rows, &e));
    EXPECT_FALSE(err_pending());
  };
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> a = Runner::open(file_a, true, &e);
    ASSERT_NE(a, nullptr) << e.text();
    std::unique_ptr<Runner> b = Runner::open(file_b, true, &e);
    ASSERT_NE(b, nullptr) << e.text();
    ASSERT_TRUE(a->create_table("t", kColumns, &e)) << e.text();
    ASSERT_TRUE(b->create_table("u", counts, &e)) << e.text();
    ASSERT_TRUE(a->commit(&e)) << e.text();
    ASSERT_TRUE(b->commit(&e)) << e.text();
    ASSERT_TRUE(a->load_rows("t", first_rows(), &e)) << e.text();
    ASSERT_TRUE(b->load_rows("u", many, &e)) << e.text();
    ASSERT_TRUE(b->commit(&e)) << e.text();
    ASSERT_TRUE(a->commit(&e)) << e.text();
    ASSERT_TRUE(a->create_index("t_name", "t", {"name"}, false, &e)) << e.text();
    ASSERT_TRUE(a->commit(&e)) << e.text();
    // Rows rolled back in one database leave the other's alone.
    ASSERT_TRUE(b->load_rows("u", {{Cell::of(1000), Cell::of(1)}}, &e)) << e.text();
    ASSERT_TRUE(a->load_rows("t", {{Cell::of(9), Cell::of(std::string("z")), Cell::of(1)}}, &e)) << e.text();
    ASSERT_TRUE(b->rollback(&e)) << e.text();
    ASSERT_TRUE(a->rollback(&e)) << e.text();
    check(a.get(), b.get());
    a->close();
    b->close();
    a.reset();
    b.reset();
    // Started again in the other order.
    b = Runner::open(file_b, false, &e);
    ASSERT_NE(b, nullptr) << e.text();
    a = Runner::open(file_a, false, &e);
    ASSERT_NE(a, nullptr) << e.text();
    check(a.get(), b.get());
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
