// Column checks: the precompiler's records for each check shape it takes (and the shapes
// it leaves to expressions), the compiled form's answers against the general expression
// evaluation of the same check on random values of each column type class, and the one
// check path of a new row: a NULL check passes, a false table check raises 351 with the
// failing constraint's name, a false column check 351 with the column's name, a false row
// check 246; index failures are reported with their names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "exec/column_check_support.h"
#include "catalog/column_check.h"
#include "catalog/column_def.h"
#include "exec/dml_columns.h"
#include "exec/table_instance.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "sql/parse_nodes.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/operator_tables.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace column_checks_test {

using namespace column_check_support;

// Runs a test body (the executable runs each test in a task over the engine heaps).
void with_database(const std::function<void()>& body) {
  body();
  err_clear();
}

// For random values, the compiled form of each shape accepts exactly what the general
// evaluation of the same check accepts, for every type class the precompiler takes.
TEST(ColumnChecks, CompiledChecksAcceptWhatGeneralEvaluationAccepts) {
  with_database([&] {
  std::vector<std::string> ints, strings;
  for (int i = -12; i <= 12; ++i) ints.push_back(std::to_string(i));
  for (const char* s : {"", "a", "ab", "b", "m", "ma", "n", "z", "zz", "B"}) strings.push_back(s);
  const std::vector<TypeCase> types = {
      {"smallint", TYPE_SMALLINT, 0, false, ints},  {"int", TYPE_INT, 0, false, ints},
      {"real", TYPE_REAL, 0, false, ints},          {"double", TYPE_DOUBLE, 0, false, ints},
      {"decimal", TYPE_DECIMAL, 0x020A, false, ints},
  };
  // Character and binary columns take their constants as string literals, which need a
  // database (its collation and character set); this executable has none, so they are
  // left out here.
  (void)strings;
  int compiled = 0;
  check_shapes_against_evaluation(types, 42, &compiled);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(compiled, 5 * 24);
  });
}

// Records of the simple shapes, and the shapes left to expressions.
TEST(ColumnChecks, RecordsOfTheShapesAndTheRefusals) {
  with_database([&] {
  {
    // An INT column compared with -5: one constant, -5.
    Column col("c", TYPE_INT);
    Tree tree;
    ASSERT_EQ(col_precompile_check(&col.def, &builder(), tree.op(PN_GT, tree.name("c"), tree.number(-5))), 1);
    const uint8_t* r = col.def.check_record;
    EXPECT_EQ(r[0], COLCHK_GREATER + 5 * COLCHK_CLASS_INT);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[2] | (r[3] << 8), 1);
    int32_t k;
    std::memcpy(&k, r + COLCHK_HEADER_SIZE, 4);
    EXPECT_EQ(k, -5);
  }
  {
    // Three allowed values of an INT column, qualified by the table: byte 0 = 0, byte 1 =
    // 10 (the INT class's equality), count 3.
    Column col("c", TYPE_INT);
    Tree tree;
    ASSERT_EQ(col_precompile_check(&col.def, &builder(),
                                   tree.in_list(tree.name("c", "t"), {tree.integer(1), tree.integer(2), tree.integer(3)}),
                                   "t"),
              1);
    const uint8_t* r = col.def.check_record;
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 10);
    EXPECT_EQ(r[2] | (r[3] << 8), 3);
    EXPECT_EQ(colchk_class_of_type(TYPE_VARCHAR) * 5, 35u);
  }
  struct Refused {
    const char* name;
    std::function<ParseNode*(Tree&)> check;
    int type_code;
  };
  const std::vector<Refused> refused = {
      {"the column compared with another column", [](Tree& t) { return t.op(PN_GT, t.name("c"), t.name("d")); }, TYPE_INT},
      {"another column on the left", [](Tree& t) { return t.op(PN_GT, t.name("d"), t.integer(1)); }, TYPE_INT},
      {"another table's qualifier", [](Tree& t) { return t.op(PN_GT, t.name("c", "u"), t.integer(1)); }, TYPE_INT},
      {"an OR", [](Tree& t) { return t.op(PN_OR, t.op(PN_GT, t.name("c"), t.integer(1)), t.op(PN_LT, t.name("c"), t.integer(0))); }, TYPE_INT},
      {"an equality", [](Tree& t) { return t.op(PN_EQ, t.name("c"), t.integer(1)); }, TYPE_INT},
      {"a string for an INT column", [](Tree& t) { return t.op(PN_GT, t.name("c"), t.text("1")); }, TYPE_INT},
      {"a negated string", [](Tree& t) { return t.op(PN_GT, t.name("c"), t.op(PN_NEGATE, t.text("a"))); }, TYPE_VARCHAR},
      {"a type never precompiled", [](Tree& t) { return t.op(PN_GT, t.name("c"), t.integer(1)); }, TYPE_BIGINT},
      {"an AND over another column", [](Tree& t) { return t.op(PN_AND, t.op(PN_GT, t.name("c"), t.integer(1)), t.op(PN_LT, t.name("d"), t.integer(9))); }, TYPE_INT},
  };
  for (const Refused& c : refused) {
    Column col("c", c.type_code, c.type_code == TYPE_VARCHAR ? 10 : 0);
    Tree tree;
    EXPECT_EQ(col_precompile_check(&col.def, &builder(), c.check(tree), "t"), 0) << c.name;
    EXPECT_EQ(col.def.check_record, nullptr) << c.name;
    EXPECT_FALSE(err_pending()) << c.name;
  }
  });
}

// Compiled records written by hand: an IN list, a two-sided range, a bad operator.
TEST(ColumnChecks, HandWrittenRecordsAndAMalformedOne) {
  with_database([&] {
  auto record = [](uint8_t b0, uint8_t b1, std::vector<int32_t> ks) {
    std::vector<uint8_t> r(COLCHK_HEADER_SIZE + 4 * ks.size());
    r[0] = b0;
    r[1] = b1;
    r[2] = static_cast<uint8_t>(ks.size());
    for (size_t i = 0; i < ks.size(); ++i) std::memcpy(&r[COLCHK_HEADER_SIZE + 4 * i], &ks[i], 4);
    return r;
  };
  ExprNode* v = builder().new_literal_int(0, TYPE_INT, 0);
  auto with = [&](int32_t x) {
    v->value.i32 = x;
    return v;
  };
  const std::vector<uint8_t> in123 = record(0, 10, {1, 2, 3});
  EXPECT_TRUE(dml_check_value_terms(in123.data(), with(2)));
  EXPECT_FALSE(dml_check_value_terms(in123.data(), with(4)));
  const std::vector<uint8_t> range = record(11, 14, {5, 9});  // > 5 and <= 9
  EXPECT_TRUE(dml_check_value_terms(range.data(), with(9)));
  EXPECT_FALSE(dml_check_value_terms(range.data(), with(5)));
  EXPECT_FALSE(dml_check_value_terms(range.data(), with(10)));
  const std::vector<uint8_t> bad = record(41, 0, {1});
  EXPECT_FALSE(dml_check_value_terms(bad.data(), with(1)));
  // An internal error (row 291), not a fatal stop: the row is refused.
  EXPECT_EQ(err_current_number(), uint32_t(ERR_FATAL));
  err_clear();
  });
}

// The one check path of a new row.
TEST(ColumnChecks, ConstraintChecksOfANewRow) {
  with_database([&] {
  RowColumn cols[2];
  for (auto& c : cols) c.type = type_descriptor_for(TYPE_INT);
  RowLayout layout;
  layout.column_count = 2;
  layout.columns = cols;
  TableInstance inst;
  inst.stored.layout = &layout;
  inst.table_name = "t";
  ExprNode* a = builder().new_literal_int(0, TYPE_INT, 0);
  ExprNode* b = builder().new_literal_int(0, TYPE_INT, 0);
  ExprNode* values[2] = {a, b};
  // Table check: (a > 0 named "a_positive") AND (b < 100 named "b_small").
  ExprNode* a_pos = compare(1, a, builder().new_literal_int(0, TYPE_INT, 0));
  ExprNode* b_small = compare(4, b, builder().new_literal_int(100, TYPE_INT, 0));
  ExprNode* table_check = builder().new_binary_operator(&g_op_and, a_pos, b_small);
  const TinstNamedCheck named[2] = {{a_pos, "a_positive"}, {b_small, "b_small"}};
  inst.checks.table_check = table_check;
  inst.checks.named_checks = named;
  inst.checks.named_check_count = 2;
  // Column b: compiled, b <> 13 as "not in (13)" is no shape; b >= 10 instead.
  std::vector<uint8_t> b_record(COLCHK_HEADER_SIZE + 4);
  b_record[0] = COLCHK_GREATER_EQUAL + 5 * COLCHK_CLASS_INT;
  b_record[2] = 1;
  const int32_t ten = 10;
  std::memcpy(&b_record[COLCHK_HEADER_SIZE], &ten, 4);
  const uint8_t* records[2] = {nullptr, b_record.data()};
  inst.checks.column_check_records = records;
  const char* names[2] = {"a", "b"};
  inst.checks.column_names = names;
  auto set = [](ExprNode* n, int32_t v) {
    if (v == INT32_MIN) {
      n->flags |= EXPR_NULL;
    } else {
      n->flags &= ~EXPR_NULL;
      n->value.i32 = v;
    }
    n->flags |= EXPR_EVALUATED;
    expr_invalidate_dependents(n);
  };
  struct Case {
    int32_t a, b;
    uint32_t error;
    const char* first_arg;
  };
  const Case cases[] = {
      {1, 50, ERR_SUCCESS, nullptr},             // passes
      {INT32_MIN, 50, ERR_SUCCESS, nullptr},     // the table check is NULL: passes
      {-1, 50, ERR_CHECK_VIOLATED, "a_positive"},
      {1, 200, ERR_CHECK_VIOLATED, "b_small"},
      {1, 5, ERR_CHECK_VIOLATED, "b"},           // the compiled column check
      {1, INT32_MIN, ERR_SUCCESS, nullptr},      // NULL passes the column check
  };
  for (const Case& c : cases) {
    set(a, c.a);
    set(b, c.b);
    const int r = dml_check_constraints(&inst, values);
    EXPECT_EQ(r, c.error == ERR_SUCCESS ? 1 : 0) << c.a << " " << c.b;
    EXPECT_EQ(err_current_number(), c.error);
    if (c.first_arg != nullptr) {
      char buffer[256];
      err_format_text(err_current_state(), buffer, sizeof buffer);
      EXPECT_NE(std::string(buffer).find(c.first_arg), std::string::npos) << buffer;
      EXPECT_NE(std::string(buffer).find("'t'"), std::string::npos) << buffer;
    }
    err_clear();
  }
  // The final row check: false gives 246 with the table's name.
  ExprNode* row_check = compare(2, a, builder().new_literal_int(7, TYPE_INT, 0));
  inst.checks.row_check = row_check;
  set(a, 8);
  set(b, 50);
  EXPECT_EQ(dml_check_constraints(&inst, values), 0);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_ROW_CHECK_FAILED));
  err_clear();
  inst.checks = TinstChecks{};
  inst.stored.layout = nullptr;
  });
}

// Index failures: retry statuses, 350 with the table, 362 with three names, any other
// status with the index and the table.
TEST(ColumnChecks, IndexErrorsCarryTheirNames) {
  with_database([&] {
  EXPECT_EQ(dml_index_error(ERR_LOCK_WAIT_GATE, "t", "i", nullptr, nullptr), 1);
  EXPECT_EQ(dml_index_error(473, "t", "i", nullptr, nullptr), 1);
  EXPECT_FALSE(err_pending());
  EXPECT_EQ(dml_index_error(ERR_LOCK_NOT_AVAILABLE, "t", "i", nullptr, nullptr), 0);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_LOCK_NOT_AVAILABLE));
  err_clear();
  EXPECT_EQ(dml_index_error(ERR_FK_RESTRICT, "t", "i", "fk", "parent"), 0);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_FK_RESTRICT));
  err_clear();
  EXPECT_EQ(dml_index_error(ERR_NULL_KEY_REFUSED, "t", "i", nullptr, nullptr), 0);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_NULL_KEY_REFUSED));
  err_clear();
  });
}

}  // namespace column_checks_test
