// The tree dumper's primitives and its refusals, without a plan: objects written once and
// referred to by number afterwards, the null text, lists with their counts (an empty list is
// "[" label " 0" and "]"), texts quoted with a backslash before a double quote or backslash,
// addresses with all sixteen hex digits, and the errors of statements that have no plan:
// 129 for a kind the dumper cannot write and for a Java type, 406 for a table that cannot be
// found, 176 for a table whose flags forbid it; the text written before an error stays.
// The constant-rows node writes its row and one list per column of its set, each with that
// column's value in every row, instead of the generic inputs and predicate of a plan node.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "exec/const_row_set.h"
#include "exec/exec_registry.h"
#include "common/task_trace.h"
#include "exec/iter_test_support.h"
#include "exec/limit_iterator.h"
#include "exec/rows_test_support.h"
#include "exec/text_sink.h"
#include "exec/table_instance.h"
#include "exec/tree_dumper.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "values/expr_node.h"
#include "values/table_access_services.h"
#include "values/type_descriptor.h"

namespace tree_dumper_test {

class StringOut final : public TextSink {
 public:
  void write(const char* text, ptrdiff_t length) override { s.append(text, length < 0 ? std::strlen(text) : size_t(length)); }
  void put_char(char c) override { s.push_back(c); }
  std::string s;
};

// Tables by name for TRUNCATE: "gone" is not found, "view" carries flag 0x80, "plain" has id 77.
struct FakeTable {
  uint64_t id;
  uint32_t flags;
};
FakeTable g_view{78, 0x80};
FakeTable g_plain{77, 0};

class TableDouble final : public TableAccessServices {
 public:
  CheckedTable* open_table_checked(const TableNameRecord* name, int) override {
    ++opened;
    if (std::strcmp(name->table, "view") == 0) return reinterpret_cast<CheckedTable*>(&g_view);
    if (std::strcmp(name->table, "plain") == 0) return reinterpret_cast<CheckedTable*>(&g_plain);
    return nullptr;
  }
  uint64_t checked_table_id(const CheckedTable* t) override { return reinterpret_cast<const FakeTable*>(t)->id; }
  uint32_t checked_table_flags(const CheckedTable* t) override { return reinterpret_cast<const FakeTable*>(t)->flags; }
  void checked_table_release(CheckedTable*) override { ++released; }
  int opened = 0;
  int released = 0;
};

class TreeDumperTest : public ::testing::Test {
 protected:
  void SetUp() override { err_clear(); }
  void TearDown() override {
    auth_set_services(nullptr);
    err_clear();
  }
};

TEST_F(TreeDumperTest, ObjectsOnceListsNullsQuotesAndAddresses) {
  StringOut out;
  {
    TreeDumper d(&out, nullptr);
    int a = 0, b = 0;
    ASSERT_TRUE(d.dump_open_node("outer", &a));
    EXPECT_TRUE(d.dump_open_node("inner", &b));
    d.dump_int(7);
    d.dump_close_node();
    EXPECT_FALSE(d.dump_open_node("inner", &b));  // written before: "#1"
    EXPECT_FALSE(d.dump_open_node("outer", &a));  // "#0"
    EXPECT_FALSE(d.dump_open_node("child", nullptr));
    d.dump_list_open("empty", 0);
    d.dump_list_close();
    d.dump_set_open();
    d.dump_truth_line(true);
    d.dump_truth_line(false);
    d.dump_set_close();
    d.dump_quoted_line("say \"hi\" \\ bye\n)\r");
    d.dump_pointer_line(reinterpret_cast<const void*>(uintptr_t(0x7f12345678abcdefULL)));
    d.dump_hex_word(0xbeef);
    out.put_char('\n');
    d.dump_close_node();
    EXPECT_EQ(d.numbered(), 2);
    EXPECT_FALSE(d.failed());
  }
  const std::string want = std::string("(outer\n(inner\n7i\n)\n#1\n#0\n") + DUMP_NULL_TEXT + "child\n[empty 0\n]\n{\n" +
                           DUMP_TRUE_WORD + "\n" + DUMP_FALSE_WORD + "\n}\n\"say \\\"hi\\\" \\\\ bye\\n)\\r\"\n" +
                           "0x7f12345678abcdef\n0x0000beef\n)\n";
  EXPECT_EQ(out.s, want);
}

TEST_F(TreeDumperTest, ManyObjectsKeepTheirNumbersAcrossSeenBlocks) {
  StringOut out;
  std::vector<int> objects(250);
  TreeDumper d(&out, nullptr);
  for (int& o : objects) {
    ASSERT_TRUE(d.dump_open_node("x", &o));
    d.dump_close_node();
  }
  out.s.clear();
  for (int i : {0, 99, 100, 199, 249}) EXPECT_FALSE(d.dump_open_node("x", &objects[size_t(i)]));
  EXPECT_EQ(out.s, "#0\n#99\n#100\n#199\n#249\n");
}

TEST_F(TreeDumperTest, StatementsWithoutPlanAndTheirErrors) {
  TableDouble tables;
  auth_set_services(&tables);
  TableRefNode object{};
  StatementDetail detail{};
  detail.object = &object;
  StatementRecord statement{};
  statement.detail = &detail;
  struct Case {
    const char* what;
    int32_t kind;
    const char* table;
    uint32_t error;       // ERR_SUCCESS: the dump completes
    std::string written;  // the text written, also before an error
  };
  const std::string open_truncate = std::string("(") + DUMP_LABEL_TRUNCATE + "\n";
  for (const Case& c : {
           Case{"truncate of a table", STMT_TRUNCATE, "plain", ERR_SUCCESS, open_truncate + "77i\n)\n"},
           Case{"truncate of a table not found", STMT_TRUNCATE, "gone", ERR_OBJECT_NOT_FOUND, open_truncate},
           Case{"truncate of a flagged table", STMT_TRUNCATE, "view", ERR_TABLE_NOT_DUMPABLE, open_truncate},
           Case{"consolidate", STMT_ALTER_CONSOLIDATE, nullptr, ERR_SUCCESS,
                std::string("(") + DUMP_LABEL_CONSOLIDATE + "\n)\n"},
           Case{"archive", STMT_ALTER_ARCHIVE, nullptr, ERR_SUCCESS, std::string("(") + DUMP_LABEL_ARCHIVE + "\n)\n"},
           Case{"a query has a plan, not a statement dump", STMT_SELECT, nullptr, ERR_CANNOT_DUMP, ""},
       }) {
    TASK_TRACE(c.what);
    err_clear();
    statement.kind = c.kind;
    object.table = c.table;
    StringOut out;
    EXPECT_EQ(dump_statement(&statement, &out), c.error == ERR_SUCCESS ? 1 : 0);
    EXPECT_EQ(err_current_number(), c.error == ERR_SUCCESS ? uint32_t{ERR_SUCCESS} : c.error);
    EXPECT_EQ(out.s, c.written);
  }
  EXPECT_EQ(tables.opened, 3);
  EXPECT_EQ(tables.released, 2);  // every table opened is released, also the refused one
}

TEST_F(TreeDumperTest, AJavaTypeCannotBeDumped) {
  ASSERT_NE(g_type_descriptors[TYPE_JAVA_OBJECT], nullptr);
  ExprNode node{};
  node.type.descriptor = g_type_descriptors[TYPE_JAVA_OBJECT];
  StringOut out;
  TreeDumper d(&out, nullptr);
  d.dump_type(&node);
  EXPECT_TRUE(d.failed());
  EXPECT_EQ(err_current_number(), uint32_t{ERR_CANNOT_DUMP});
  d.dump_int(1);  // nothing more after the error
  EXPECT_EQ(out.s, "");
}

// A table reference without a definition: only the one-row table's name may stand alone
// (its own label, written once and by number afterwards); any other name, also one that
// needs quoting, is error 406 carrying the name, the text before it staying.
TEST_F(TreeDumperTest, TableReferencesWithoutADefinition) {
  struct Case {
    const char* what;
    const char* name;  // null: no instance at all
    uint32_t error;
    std::string written;
  };
  const std::string fixed = std::string("(") + DUMP_LABEL_FIXED_TABLE + "\n)\n";
  for (const Case& c : {
           Case{"no instance", nullptr, ERR_SUCCESS, std::string(DUMP_NULL_TEXT) + DUMP_LABEL_TABLE_REF + "\n"},
           Case{"the one-row table", DUMP_FIXED_TABLE_NAME, ERR_SUCCESS, fixed + "#0\n"},
           Case{"a table not resolved", "orders", ERR_OBJECT_NOT_FOUND, "7i\n"},
           Case{"a name with a quote", "x\"y", ERR_OBJECT_NOT_FOUND, "7i\n"},
       }) {
    TASK_TRACE(c.what);
    err_clear();
    StringOut out;
    TableInstance instance{};
    InternedName* name = c.name != nullptr ? InternedName::create(c.name, uint32_t(std::strlen(c.name)),
                                                                  uint32_t(std::strlen(c.name)))
                                           : nullptr;
    instance.name_ref = name;
    {
      TreeDumper d(&out, nullptr);
      d.dump_int(7);
      out.s.clear();
      if (c.error == ERR_SUCCESS) {
        d.dump_table_ref(c.name != nullptr ? &instance : nullptr);
        if (c.name != nullptr) d.dump_table_ref(&instance);  // the second time by number
      } else {
        out.s = "7i\n";
        d.dump_table_ref(&instance);
        d.dump_int(8);  // nothing after the error
      }
      EXPECT_EQ(d.failed(), c.error != ERR_SUCCESS);
    }
    EXPECT_EQ(err_current_number(), c.error);
    if (c.error != ERR_SUCCESS) {
      EXPECT_NE(std::string(err_current_state()->args).find(c.name), std::string::npos);
    }
    EXPECT_EQ(out.s, c.written);
    instance.name_ref = nullptr;
    std::free(name);
  }
  err_clear();
}

// The lines of a dump with every line that opens an object reduced to "(", every integer
// kept; the shape without the labels of plan classes and expressions.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST_F(TreeDumperTest, ConstantRowsWriteTheirValuesColumnByColumn) {
  rows_test::NoDatabaseInstalled no_database;
  // Two columns, three rows: column 0 holds 10, 20, 30; column 1 holds 1, NULL and 1 again,
  // the last row's node being the first row's (a shared node is written once).
  ConstRowSet* set = rowset_create(nullptr, 2);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(rowset_reserve(set, 3));
  std::vector<NodeVector*> made;
  NodeVector* spare = expr_vector_new(nullptr, 1);
  for (int r = 0; r < 3; ++r) {
    NodeVector* v = iter_test::int_nodes(2);
    iter_test::put(*expr_vector_at(v, 0), 10 * (r + 1));
    if (r != 1) iter_test::put(*expr_vector_at(v, 1), 1);
    for (int c = 0; c < 2; ++c) (*expr_vector_at(v, c))->flags |= EXPR_CONSTANT;  // literals
    if (r == 2) {
      *expr_vector_at(spare, 0) = *expr_vector_at(v, 1);  // freed with `spare`
      *expr_vector_at(v, 1) = *expr_vector_at(made[0], 1);
    }
    rowset_append_row(set, v);
    made.push_back(v);
  }
  NodeSpec shape = iter_test::shape_over(nullptr, set, 0);
  ConstRowsIterator* node = it_new_const_rows(&shape);
  ASSERT_NE(node, nullptr);
  NodeVector* row = iter_test::int_nodes(2);
  int flag = 0;
  node->bind_output(row, &flag);

  StringOut out;
  {
    TreeDumper d(&out, nullptr);
    node->accept(&d);
    EXPECT_FALSE(d.failed()) << err_current_number() << "\n" << out.s;
  }
  const std::vector<std::string> lines = lines_of(out.s);
  ASSERT_GE(lines.size(), 3u) << out.s;
  EXPECT_EQ(lines[0], std::string("(") + node->name_text()) << out.s;
  // No generic items: no inputs list and no predicate.
  EXPECT_EQ(out.s.find(std::string("[") + DUMP_LIST_CHILDREN), std::string::npos) << out.s;
  EXPECT_EQ(out.s.find(DUMP_LABEL_PREDICATE), std::string::npos) << out.s;
  EXPECT_EQ(lines[1], std::string("[") + DUMP_LIST_OUTPUT + " 2") << out.s;
  // The set: two lists of three values, in row order, after the node's row.
  const std::string column_list = std::string("[") + DUMP_LIST_COLUMN_VALUES + " 3";
  const size_t set_at = out.s.find("\n{\n");
  ASSERT_NE(set_at, std::string::npos) << out.s;
  const size_t first = out.s.find(column_list, set_at);
  ASSERT_NE(first, std::string::npos) << out.s;
  const size_t second = out.s.find(column_list, first + 1);
  ASSERT_NE(second, std::string::npos) << out.s;
  EXPECT_EQ(out.s.find(column_list, second + 1), std::string::npos) << out.s;
  const std::string first_column = out.s.substr(first, second - first);
  const size_t v10 = first_column.find("\n10i\n"), v20 = first_column.find("\n20i\n"),
               v30 = first_column.find("\n30i\n");
  ASSERT_NE(v10, std::string::npos) << first_column;
  ASSERT_NE(v20, std::string::npos) << first_column;
  ASSERT_NE(v30, std::string::npos) << first_column;
  EXPECT_LT(v10, v20);
  EXPECT_LT(v20, v30);
  // Column 1: the value 1, a null constant, then "#n" for the node written first.
  const std::string second_column = out.s.substr(second);
  EXPECT_NE(second_column.find("\n1i\n"), std::string::npos) << second_column;
  EXPECT_NE(second_column.find(std::string("(") + DUMP_LABEL_NULL_CONSTANT + "\n"), std::string::npos) << second_column;
  EXPECT_NE(second_column.find("\n#"), std::string::npos) << second_column;
  EXPECT_EQ(out.s.substr(out.s.size() - 6), "]\n}\n)\n") << out.s;

  // Without a set (the one row of a query without FROM): the row and an empty set.
  NodeSpec bare_shape = iter_test::shape_over(nullptr, nullptr, 0);
  ConstRowsIterator* bare = it_new_const_rows(&bare_shape);
  ASSERT_NE(bare, nullptr);
  StringOut bare_out;
  {
    TreeDumper d(&bare_out, nullptr);
    bare->accept(&d);
    EXPECT_FALSE(d.failed());
  }
  EXPECT_EQ(bare_out.s, std::string("(") + bare->name_text() + "\n" + DUMP_NULL_TEXT + DUMP_LIST_OUTPUT + "\n{\n}\n)\n");

  bare->destroy(1);
  node->set_output_row(nullptr);
  node->destroy(1);
  expr_vector_free_with_nodes(row);
  set->destroy(1);
  *expr_vector_at(made[2], 1) = nullptr;  // the first row's node, freed with that row
  for (NodeVector* v : made) expr_vector_free_with_nodes(v);
  expr_vector_free_with_nodes(spare);
}

}  // namespace tree_dumper_test
