// Plan text: descriptors for every registered plan class, the category and keyword tables,
// compare operators, sub-plan paths, and the compact and indented text of small plans built
// from the scan nodes (table and index scans, names that differ or not, sub-plans).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "access/btree_page.h"
#include "exec/plan_text.h"
#include "exec/plan_texts.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "exec/text_sink.h"
#include "exec/xml_plan.h"
#include "runtime/error_state.h"
#include "values/value_buffer.h"
#include "runtime/names.h"
#include "text_output_support.h"
#include "values/expr_node.h"
#include "values/plan_kinds.h"
#include "values/type_codes.h"

namespace plan_text_test {

using text_output_test::CaptureFrame;

// Collects the written text in memory. Text is appended, so outputs that are checked separately
// need a fresh object each.
class StringOut final : public TextSink {
 public:
  // A negative length means the text ends at its zero byte; otherwise exactly that many bytes are
  // taken.
  void write(const char* text, ptrdiff_t length) override {
    out.append(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  }
  void put_char(char c) override { out.push_back(c); }
  std::string out;
};

TEST(PlanTextTest, EveryConcreteRegisteredKindHasADescriptor) {
  // Abstract bases (node, iterator, unary, table access's children are concrete) may lack a
  // row of their own; every other registered kind must be printable.
  int described = 0;
  for (int kind = 0; kind < 256; ++kind) {
    const PlanKindInfo* info = plan_kind_info(kind);
    // Skips codes without a registry row and codes whose lookup gives the row of another kind, so
    // each kind is checked under its own code.
    if (info == nullptr || info->kind != kind) continue;
    if (kind == PLAN_KIND_NODE || kind == PLAN_KIND_ITERATOR || kind == PLAN_KIND_UNARY ||
        kind == PLAN_KIND_MEMORY_BUDGET)
      continue;
    const PlanClassDescriptor* d = plan_class_descriptor_of_kind(kind);
    ASSERT_NE(d, nullptr) << "plan kind " << kind << " (" << info->name << ") has no descriptor";
    EXPECT_STRNE(plan_category_text(d->category), PLAN_TEXT_UNKNOWN) << kind;
    EXPECT_STRNE(plan_combined_category_text(d->group), PLAN_TEXT_UNKNOWN) << kind;
    ++described;
  }
  // Keeps the loop from passing on a nearly empty registry: at least 16 kinds must have been
  // checked.
  EXPECT_GT(described, 15);
}

TEST(PlanTextTest, TablesAndOperators) {
  // The combined table repeats categories 0-3, 5 and 9-13 at fixed places.
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(plan_combined_category_text(i), plan_category_text(i));
  EXPECT_STREQ(plan_combined_category_text(4), plan_category_text(5));
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(plan_combined_category_text(20 + i), plan_category_text(9 + i));
  EXPECT_STREQ(plan_combined_category_text(29), PLAN_TEXT_UNKNOWN);
  EXPECT_STREQ(plan_category_text(-1), PLAN_TEXT_UNKNOWN);
  EXPECT_STREQ(plan_keyword(PLAN_KEYWORD_COUNT), PLAN_TEXT_UNKNOWN);
  // The codes add up as bits: 1 is ">", 2 is "=" and 4 is "<", so 3 gives ">=", 5 gives "<>" and 6
  // gives "<=". With all three bits set, 7 gives an empty text, as do 0 and the codes out of
  // range.
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, ""}, {1, ">"}, {2, "="}, {3, ">="}, {4, "<"}, {5, "<>"}, {6, "<="}, {7, ""}, {-1, ""}, {8, ""}};
  for (const Case& c : cases) {
    StringOut s;
    txt_write_compare_op(&s, c.code);
    EXPECT_EQ(s.out, c.text) << c.code;
  }
}

TEST(PlanTextTest, Literals) {
  // Long enough to be cut: the first 254 characters are kept, then three dots are added inside the
  // quotes.
  std::string long_text(300, 'x');
  long_text[0] = 'a';
  ExprNode* nodes[] = {
      g_default_expr_builder.new_literal_int(-42, TYPE_INT, 0),
      g_default_expr_builder.new_string_literal("it\tis \x7F\xC3\xA9 ok"),
      g_default_expr_builder.new_string_literal(long_text.c_str()),
      g_default_expr_builder.new_null(TYPE_INT),
  };
  // Each literal is written with a leading space. In the second one the replacement goes byte by
  // byte: the tab gives one dot, and 0x7F with the two bytes of the accented letter gives three.
  const std::string expect[] = {" -42", " 'it.is ... ok'", " '" + long_text.substr(0, 254) + "...'", " NULL"};
  for (size_t i = 0; i < 4; ++i) {
    StringOut s;
    txt_write_literal(&s, nodes[i]);
    EXPECT_EQ(s.out, expect[i]) << i;
  }
  StringOut unknown;
  txt_write_literal(&unknown, nullptr);
  EXPECT_EQ(unknown.out, PLAN_TEXT_UNKNOWN_NODE);
  // A node no longer marked as evaluated writes nothing, not even the leading space.
  nodes[0]->flags &= ~EXPR_EVALUATED;
  StringOut none;
  txt_write_literal(&none, nodes[0]);
  EXPECT_EQ(none.out, "");
  for (ExprNode* n : nodes) expr_free(n);
  err_clear();
}

// Names owned by the tests (the engine's name tables belong to a database; the instance
// only counts its references).
InternedName* test_name(const char* text) {
  // Adding to the end of a deque does not move the elements already there, so pointers returned
  // earlier stay valid. Static storage keeps the names alive longer than the plans that use them.
  static std::deque<InternedName> names;
  InternedName& n = names.emplace_back();
  n.refs.store(1);
  n.text = text;
  n.text_len = static_cast<uint16_t>(std::strlen(text));
  return &n;
}

// A scan over a test-made instance (no factory: the node closes and frees it).
TableInstance* make_instance(const char* table, const char* correlation) {
  auto* inst = new TableInstance();
  inst->name_ref = test_name(table);
  if (correlation != nullptr) inst->correlation = test_name(correlation);
  return inst;
}

PlanIterator* table_scan(PlanOwner* owner, const char* table, const char* correlation) {
  AccessScanShape shape;
  shape.owner = owner;
  shape.instance = make_instance(table, correlation);
  return it_new_table_scan(&shape);
}

// The index is passed by pointer to an object on the test's stack, so the plan must be destroyed
// before the test returns. With a null lower vector the scan is written as "(full)".
PlanIterator* index_scan(PlanOwner* owner, const char* table, const char* correlation, BtreeIndex* index,
                         NodeVector* lower) {
  IndexScanShape shape;
  shape.owner = owner;
  shape.instance = make_instance(table, correlation);
  shape.index = index;
  shape.lower = lower;
  return it_new_index_scan(&shape);
}

StatementPlan* make_root() {
  NodeSpec shape;
  return StatementPlan::create(&shape);
}

std::string compact(StatementPlan* plan) {
  CaptureFrame frame(16);
  plan_text_compact(plan, &frame);
  return frame.text();
}

std::string indented(StatementPlan* plan) {
  CaptureFrame frame(16);
  plan_text_indented(plan, &frame);
  return frame.text();
}

TEST(PlanTextTest, ScansAndSubPlans) {
  BtreeIndex index{};
  index.name = "ix_b";
  StatementPlan* top = make_root();
  ASSERT_NE(top, nullptr);
  top->set_input(table_scan(top, "orders", "o"));
  StatementPlan* sub1 = make_root();
  sub1->set_input(index_scan(sub1, "items", nullptr, &index, nullptr));
  StatementPlan* sub2 = make_root();
  BtreeIndex unnamed{};
  sub2->set_input(index_scan(sub2, "t", "t", &unnamed, nullptr));
  // Siblings are chained to each other, and the parent is given only the head of the chain.
  sub1->set_next_sub_plan(sub2);
  top->set_sub_plans(sub1);

  // The compact text takes the correlation name where there is one, "o" for orders, and the table
  // name otherwise. The indented text below gives both names when they differ and "t" once where
  // they are equal.
  EXPECT_EQ(compact(top), "Statement[o<seq>] : Statement[items<ix_b (full)>] : Statement[t<<unknown> (full)>]");
  EXPECT_EQ(indented(top),
            "(main"
            "\n  (Scan (orders o))"
            "\n)"
            "\n(subquery 1"
            "\n  (Index items ix_b (full))"
            "\n)"
            "\n(subquery 2"
            "\n  (Index t <unknown> (full))"
            "\n)"
            "\n");
  StringOut path;
  // Both paths go to one sink, so "2" also shows that the main plan's path is empty.
  plan_write_path(sub2, &path);
  plan_write_path(top, &path);
  EXPECT_EQ(path.out, "2");
  top->destroy(1);
}

// The main plan has one sub-plan, which has two of its own. The path counts from 1 on each level,
// so the last one is 1.2: first below the main plan, second below that.
TEST(PlanTextTest, NestedSubPlanPathIsDotted) {
  StatementPlan* top = make_root();
  top->set_input(table_scan(top, "a", nullptr));
  StatementPlan* mid = make_root();
  mid->set_input(table_scan(mid, "b", nullptr));
  StatementPlan* inner1 = make_root();
  inner1->set_input(table_scan(inner1, "c", nullptr));
  StatementPlan* inner2 = make_root();
  inner2->set_input(table_scan(inner2, "d", "x\"<&"));
  inner1->set_next_sub_plan(inner2);
  mid->set_sub_plans(inner1);
  top->set_sub_plans(mid);
  StringOut path;
  plan_write_path(inner2, &path);
  EXPECT_EQ(path.out, "1.2");
  EXPECT_EQ(plan_first_subplan(top), mid);
  EXPECT_EQ(plan_first_subplan(inner2), nullptr);
  EXPECT_EQ(plan_tree_has_marked_node(top), 0);
  // The limit itself and the smaller values, -1 included, come back unchanged; one above the limit
  // already gives PLAN_ESTIMATE_CLAMPED.
  struct Estimate {
    int32_t rows, shown;
  } estimates[] = {{-1, -1}, {0, 0}, {PLAN_ESTIMATE_CLAMP, PLAN_ESTIMATE_CLAMP},
                   {PLAN_ESTIMATE_CLAMP + 1, PLAN_ESTIMATE_CLAMPED}, {INT32_MAX, PLAN_ESTIMATE_CLAMPED}};
  for (const Estimate& e : estimates) {
    top->set_row_estimate(e.rows);
    EXPECT_EQ(plan_estimate_clamped(top), e.shown) << e.rows;
  }
  EXPECT_EQ(compact(top), "Statement[a<seq>] : Statement[b<seq>] : Statement[c<seq>] : Statement[x\"<&<seq>]");
  EXPECT_EQ(indented(top),
            "(main\n  (Scan a)\n)\n"
            "(subquery 1\n  (Scan b)\n)\n"
            "(subquery 1.1\n  (Scan c)\n)\n"
            "(subquery 1.2\n  (Scan (d x\"<&))\n)\n");
  top->destroy(1);
}

// The XML plan of a plan whose names hold every character that could break a document: an
// independent parser (Python's xml.etree) reads it and gives back the names.
TEST(XmlPlanTest, HostileNamesParseBack) {
  BtreeIndex index{};
  // A raw "]]>" would end a CDATA section early, and a raw quote, "<" or "&" could break an
  // attribute or text.
  index.name = "ix]]>\"<&";
  // XML 1.0 does not allow the character 0x01 even as a reference, while the last two bytes are
  // valid UTF-8 and must survive.
  const char* table = "t\"<&]]>\x01\xC3\xA9";
  const char* corr = "c]]>'\t";
  StatementPlan* top = make_root();
  top->set_input(table_scan(top, table, corr));
  StatementPlan* sub = make_root();
  // The byte 0xFF does not occur in UTF-8, so it must come back replaced.
  sub->set_input(index_scan(sub, "u\xFF", nullptr, &index, nullptr));
  StatementPlan* inner = make_root();
  inner->set_input(table_scan(inner, "v", nullptr));
  sub->set_sub_plans(inner);
  top->set_sub_plans(sub);
  const char* sql = "SELECT * FROM \"t\"\"<&]]>\" WHERE a > ']]>'";
  ValueBuffer* sql_text = vbuf_new_from_cstring(sql, nullptr);
  err_clear();  // the value layer notes its missing spill service without a database
  CaptureFrame frame(16);
  xml_plan_write(sql_text, top, &frame);
  vbuf_release(sql_text);
  EXPECT_FALSE(err_pending());
  top->destroy(1);
  err_clear();
  std::string doc = frame.text();

  // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X
  // characters.
  char path[] = "/tmp/rowan_xmlplan_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  std::fwrite(doc.data(), 1, doc.size(), f);
  // Closing flushes the document, which the parser must find complete, and also closes the
  // descriptor that fdopen took over.
  std::fclose(f);
  // The script sits in single quotes for the shell, so it uses only double quotes itself. Names,
  // details and the SQL are printed as hex, which keeps tabs and line breaks from disturbing the
  // line-by-line result. The error stream joins the output, so a parse failure shows up in the
  // test's message.
  std::string cmd = std::string("python3 -c '\n"
                                "import sys, html, xml.etree.ElementTree as ET\n"
                                "root = ET.parse(sys.argv[1]).getroot()\n"
                                "print(root.tag, root.get(\"version\"))\n"
                                "print(html.unescape(root.find(\"sql\").text).strip().encode().hex())\n"
                                "for q in root.findall(\"query\"):\n"
                                "    print(q.get(\"name\"), q.get(\"type\"))\n"
                                "    for n in q.iter(\"node\"):\n"
                                "        print(n.get(\"class\"), n.get(\"text\"), (n.get(\"name\") or \"\").encode().hex(),\n"
                                "              html.unescape(n.find(\"details\").text.strip(\"\\n\")).encode().hex())\n"
                                "' ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end by now; the status is nonzero when the script stops on a
  // parse error.
  int rc = pclose(p);
  std::remove(path);
  ASSERT_EQ(rc, 0) << out << "\n" << doc;
  // Matches Python's bytes.hex(): two lowercase digits per byte. The loop variable is unsigned
  // because a negative char would widen to ffffffc3, for example, and be cut to "ff" by the small
  // buffer.
  auto hex = [](const std::string& s) {
    std::string h;
    char b[3];
    for (unsigned char ch : s) {
      std::snprintf(b, sizeof b, "%02x", ch);
      h += b;
    }
    return h;
  };
  // UTF-8 form of U+FFFD, expected in place of 0x01 and of 0xFF.
  const std::string repl = "\xEF\xBF\xBD";
  std::string expect = "plan 1.0\n" + hex(sql) + "\n";
  expect += "main statement\n";
  // The top root's details repeat the SQL text.
  expect += "statement Statement " + hex("Statement") + " " + hex(std::string("<h2>Statement</h2><br/>") + sql) + "\n";
  // Each scan's details end with its table section (the names only: the instances have no
  // table definition), an index scan's with its index section too.
  const std::string table_name = "t\"<&]]>" + repl + "\xC3\xA9";
  // The name comes from an attribute, where a parser turns a raw tab into a space. Getting the tab
  // back therefore requires that it was written as a character reference.
  expect += "table access Table scan " + hex("c]]>'\t") + " " +
            hex("<h2>Table scan</h2>" + table_name + " c]]>'\t<h3>Table</h3><br/><i>Table name</i> " + table_name +
                "<br/><i>Correlation name</i> c]]>'\t") +
            "\n";
  expect += "subquery 1 subquery\n";
  expect += "statement Statement " + hex("Statement") + " " + hex("<h2>Statement</h2>") + "\n";
  // There is no correlation here, so the node's name is the table name and the correlation entry
  // is absent. The zeroed index gives 0 key columns.
  expect += "table access Index scan " + hex("u" + repl) + " " +
            hex("<h2>Index scan</h2>u" + repl + " ix]]>\"<&<h3>Table</h3><br/><i>Table name</i> u" + repl +
                "<h3>Index</h3><br/>ix]]>\"<&<br/><i>Key columns</i> 0") +
            "\n";
  expect += "subquery 1.1 subquery\n";
  expect += "statement Statement " + hex("Statement") + " " + hex("<h2>Statement</h2>") + "\n";
  expect += "table access Table scan " + hex("v") + " " +
            hex("<h2>Table scan</h2>v<h3>Table</h3><br/><i>Table name</i> v") + "\n";
  // The whole output is compared at once, so a missing, extra or reordered query or node fails
  // too.
  EXPECT_EQ(out, expect) << doc;
}

}  // namespace plan_text_test
