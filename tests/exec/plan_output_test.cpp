// Plan output with predicates: golden texts of every predicate form (with estimates and
// measured counts, negated forms, nested lists) and of plans that carry them (filters,
// joins, measured nodes, nested sub-plans) in the compact and indented forms; the XML plan of
// a corpus of plans whose names and literals hold every character that could break a
// document, checked by xmllint and read back by Python's xml.etree.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "catalog/index_def.h"
#include "exec/expr_printer.h"
#include "access/btree_page.h"
#include "access/index_flags.h"
#include "exec/filter_iterators.h"
#include "exec/sorted_batch_iterator.h"
#include "exec/grouping_iterators.h"
#include "exec/distinct_iterators.h"
#include "exec/concat_iterator.h"
#include "exec/const_row_set.h"
#include "exec/join_iterators.h"
#include "exec/limit_iterator.h"
#include "exec/plan_text.h"
#include "exec/plan_texts.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "exec/text_sink.h"
#include "exec/xml_plan.h"
#include "optimizer/predicate_classes.h"
#include "catalog/option_descriptors.h"
#include "runtime/connection_services.h"
#include "runtime/error_state.h"
#include "runtime/option_services.h"
#include "runtime/names.h"
#include "text_output_support.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/conversion.h"
#include "values/type_codes.h"

namespace plan_output_test {

using text_output_test::CaptureFrame;

// Gathers everything a printer writes into one string. The golden cases compare that string with
// fixed text, and the corpus test uses it to get the exact literal and row text it then looks for
// in the XML.
class Out final : public TextSink {
 public:
  // A negative length means the text ends at its first NUL and is measured here; otherwise exactly
  // that many bytes are appended, whatever they are.
  void write(const char* text, ptrdiff_t length) override {
    out.append(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  }
  void put_char(char c) override { out.push_back(c); }
  std::string out;
};

// Keeps every predicate built in it and destroys them with itself.
class PredContext final : public PredicateContext {
 public:
  // Goes backwards through the order of registration, so a predicate registered after its
  // operands, such as an AND or a NOT, is destroyed before them.
  ~PredContext() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (*it)->destroy(OPT_DESTROY_FREE);
  }
  void* predicate_heap() override { return nullptr; }
  // A null predicate is dropped here, which is what lets the destructor call destroy on every
  // entry without a check.
  void finish_predicate(PredicateNode* p) override {
    if (p != nullptr) made.push_back(p);
  }
  // Hands the same node back, so predicates point at the test's own literals and columns. One
  // literal can then stand in several predicates, as in the corpus test, and its owner is still
  // Literals or TestTable.
  ExprNode* copy_expression(ExprNode* node) override { return node; }
  std::vector<PredicateNode*> made;
};

// Creates a name outside any shared table. Whoever calls this owns the result and releases it with
// std::free, as the TestTable destructor does.
InternedName* loose_name(const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  return InternedName::create(text.c_str(), n, n);
}

// A loaded table definition with named columns, and an instance of it under a correlation
// name whose column nodes link to the columns (as a scan's delivered columns do).
class TestTable {
 public:
  // Builds three parallel lists with one entry per column: the definition, the link from the
  // instance to it, and the node that stands for it in expressions. Index i means the same column
  // in each, so col(1) of orders_ is qty.
  TestTable(const std::string& name, const std::string& correlation, const std::vector<std::string>& columns) {
    def_.name = loose_name(name);
    def_.flags.store(TDEF_LOADED);
    inst_.table = &def_;
    // The instance borrows the definition's name instead of having its own. The destructor
    // therefore frees it once, through def_, and merely clears this pointer.
    inst_.name_ref = def_.name;
    if (!correlation.empty()) inst_.correlation = loose_name(correlation);
    for (size_t i = 0; i < columns.size(); ++i) {
      auto* c = new ColumnDef();
      // An empty string gives a column with no name at all, which is how the fourth column of
      // orders_ comes to print as an unnamed column.
      c->name = columns[i].empty() ? nullptr : loose_name(columns[i]);
      c->position = static_cast<uint32_t>(i);
      c->table = &def_;
      // The definitions also form a singly linked list whose head goes into def_.columns after the
      // loop, so the order of the list is the order of the columns argument.
      if (!cols_.empty()) cols_.back()->next = c;
      cols_.push_back(c);
      links_.push_back(TinstColumnLink{i, &inst_, c});
      // The node starts as an integer literal and is turned into a column reference by overwriting
      // its flags and source. The destructor undoes exactly this before freeing it.
      ExprNode* n = g_default_expr_builder.new_literal_int(0, TYPE_INT, 0);
      n->flags = EXPR_COLUMN_REF | EXPR_HAS_SOURCE | EXPR_LEAF | EXPR_NULL;
      n->source = &links_.back();
      nodes_.push_back(n);
    }
    def_.columns = cols_.empty() ? nullptr : cols_.front();
    // The corpus test looks for this value as the row width in the scan's table section, so the
    // two must change together.
    def_.row_width = 24;
  }
  ~TestTable() {
    def_.columns = nullptr;  // the columns are the test's
    // Puts back the flags of an evaluated constant and drops the source link, so that expr_free
    // meets the plain literal the constructor made and not a column reference.
    for (ExprNode* n : nodes_) {
      n->flags = EXPR_EVALUATED | EXPR_CONSTANT;
      n->source = nullptr;
      expr_free(n);
    }
    // Names are released and the pointers cleared before each definition is deleted, because they
    // came from loose_name and belong to this class.
    for (ColumnDef* c : cols_) {
      std::free(c->name);
      c->name = nullptr;
      c->table = nullptr;
      delete c;
    }
    std::free(def_.name);
    def_.name = nullptr;
    std::free(inst_.correlation);
    // Already dangling at this point, since it shares the name freed through def_ just above; it
    // is cleared before the members' own destructors run.
    inst_.name_ref = nullptr;
    inst_.correlation = nullptr;
    inst_.table = nullptr;
  }
  ExprNode* col(size_t i) const { return nodes_[i]; }
  TableInstance* instance() { return &inst_; }
  TableDef* def() { return &def_; }

 private:
  TableDef def_;
  TableInstance inst_;
  std::vector<ColumnDef*> cols_;
  // Has to be a deque: each node keeps the address of its link, and push_back on a deque leaves
  // existing elements where they are. A vector would move them as it grew and leave the earlier
  // nodes pointing at freed memory.
  std::deque<TinstColumnLink> links_;
  std::vector<ExprNode*> nodes_;
};

// Literals made for a test, freed with it.
class Literals {
 public:
  // Each node made through this object is freed once, here. Predicates, key vectors and constant
  // rows only refer to the nodes, so a literal may be used in any number of places within one
  // test.
  ~Literals() {
    for (ExprNode* n : made_) expr_free(n);
  }
  ExprNode* i(int32_t v) { return keep(g_default_expr_builder.new_literal_int(v, TYPE_INT, 0)); }
  ExprNode* s(const char* v) { return keep(g_default_expr_builder.new_string_literal(v)); }
  ExprNode* null() { return keep(g_default_expr_builder.new_null(TYPE_INT)); }

 private:
  ExprNode* keep(ExprNode* n) {
    made_.push_back(n);
    return n;
  }
  std::vector<ExprNode*> made_;
};

// Writes the figures straight into the predicate, as if it had been estimated and run. Selectivity
// is a fraction: 0.25 prints as 25%. With 8 evaluations and 3 trues the text adds measured 3/8
// 37.5%; with no evaluations the measured part is left out.
void set_estimate(PredicateNode* p, double selectivity, uint16_t source, uint64_t evaluations = 0,
                  uint64_t trues = 0) {
  p->estimate.selectivity = selectivity;
  p->estimate.source = source;
  p->evaluation_count = evaluations;
  p->true_count = trues;
}

// Prints one predicate by itself, outside a plan. The reset has to come between constructing the
// printer and its first use. The corpus test also calls this to learn what text the XML should
// carry.
std::string predicate_text(PredicateNode* p) {
  Out out;
  ExprPrinter printer(&out);
  expr_printer_reset(&printer, nullptr);
  printer.print_predicate(p);
  return out.out;
}

// Shared material for the plan tests: a context that keeps predicates, a store of literals, and
// two tables to take columns from. Plans destroy their own nodes, but predicates, literals and
// columns belong to the fixture and last until the test ends.
class PlanOutputTest : public ::testing::Test {
 protected:
  // Drops any error a test left pending, so that it cannot show up in the err_pending checks of a
  // later test.
  void TearDown() override { err_clear(); }
  CmpPred* cmp(int kind, ExprNode* l, ExprNode* r) {
    return pred_new_comparison(&ctx_, kind, l, r, nullptr, nullptr, nullptr, nullptr);
  }
  // Builds a list over a single value, so each row is one node passed by address. Finishing must
  // follow the last added row. The finished list prints in ascending order: rows given as 3, 1, 2
  // come out as 1, 2, 3.
  InListPred* in_list(ExprNode* value, std::initializer_list<ExprNode*> rows) {
    InListPred* p = pred_new_in_list(&ctx_, &value, 1);
    for (ExprNode* r : rows) pred_in_list_add_row(p, &r);
    pred_in_list_finish(p);
    return p;
  }
  // Declaration order fixes teardown order: the two tables go first, then the literals, and the
  // predicates held by this context last.
  PredContext ctx_;
  Literals lit_;
  // The two tables differ on purpose. This one has a correlation name, so its columns print as
  // o.qty; items_ has none, so its columns print under the table name, as items.price.
  TestTable orders_{"orders", "o", {"id", "qty", "note", ""}};
  TestTable items_{"items", "", {"id", "price"}};
};

TEST(PlanOutputDescriptors, EveryPredicateClassHasADescriptor) {
  uint32_t count = 0;
  const PredClassInfo* table = pred_class_table(&count);
  // Guards against an empty or truncated class table, with which the loop below would pass without
  // having checked anything.
  ASSERT_GT(count, 10u);
  for (uint32_t i = 0; i < count; ++i) {
    const PlanClassDescriptor* d = pred_class_descriptor(table[i].kind);
    ASSERT_NE(d, nullptr) << "predicate class " << table[i].name << " has no descriptor";
    EXPECT_STRNE(plan_category_text(d->category), PLAN_TEXT_UNKNOWN) << table[i].name;
    EXPECT_STRNE(plan_combined_category_text(d->group), PLAN_TEXT_UNKNOWN) << table[i].name;
  }
  // Kind 0 belongs to no class, so the lookup must answer null for it and not some default
  // descriptor.
  EXPECT_EQ(pred_class_descriptor(0), nullptr);
}

// Every predicate form is built once and compared with its exact text. The forms tested both plain
// and negated use separate objects, such as between and between2, so a negation that changed its
// operand in place could not alter the text expected of the plain one.
TEST_F(PlanOutputTest, PredicateFormsWithEstimatesAndCounts) {
  ExprNode* id = orders_.col(0);
  ExprNode* qty = orders_.col(1);
  ExprNode* note = orders_.col(2);
  ExprNode* unnamed = orders_.col(3);
  ExprNode* price = items_.col(1);

  struct Case {
    PredicateNode* predicate;
    const char* text;
  };
  // Returns the predicate it was given, so that building and estimating fit in one expression. The
  // later statements that ignore the result use it only for its effect.
  auto est = [](PredicateNode* p, double s, uint16_t src, uint64_t e = 0, uint64_t t = 0) {
    set_estimate(p, s, src, e, t);
    return p;
  };
  PredicateNode* a = est(cmp(CMP_KIND_GT, qty, lit_.i(5)), 0.25, EST_SOURCE_HISTOGRAM, 8, 3);
  PredicateNode* b = est(cmp(CMP_KIND_EQ, id, price), 0.01, EST_SOURCE_JOIN);
  // An exclusive lower bound rules out BETWEEN, which includes both ends, so this range prints as
  // two comparisons joined by AND. The next one, with both ends inclusive, prints as BETWEEN.
  RangePred* strict = pred_new_range(&ctx_, qty, lit_.i(1), lit_.i(9), nullptr, nullptr, nullptr, CMP_KIND_GT,
                                     CMP_KIND_LE);
  est(strict, 0.5, EST_SOURCE_FIXED);
  RangePred* between = pred_new_range(&ctx_, qty, lit_.i(1), lit_.i(9), nullptr, nullptr, nullptr, CMP_KIND_GE,
                                      CMP_KIND_LE);
  est(between, 0.06, EST_SOURCE_FIXED, 10, 4);
  RangePred* between2 = pred_new_range(&ctx_, qty, lit_.i(1), lit_.i(9), nullptr, nullptr, nullptr, CMP_KIND_GE,
                                       CMP_KIND_LE);
  est(between2, 0.06, EST_SOURCE_FIXED, 10, 4);
  // The counterpart of between2 for negation: a range with exclusive ends has no NOT BETWEEN form,
  // so its negation is NOT around the two comparisons. Its estimate of 0.5 stays 50% when negated.
  RangePred* strict2 = pred_new_range(&ctx_, qty, lit_.i(1), lit_.i(9), nullptr, nullptr, nullptr, CMP_KIND_GT,
                                      CMP_KIND_LT);
  est(strict2, 0.5, EST_SOURCE_FIXED);
  // Given out of order to show that the printed list is sorted.
  InListPred* in = in_list(id, {lit_.i(3), lit_.i(1), lit_.i(2)});
  est(in, 0.15, EST_SOURCE_INDEX, 20, 5);
  InListPred* in2 = in_list(id, {lit_.i(7)});
  est(in2, 0.05, EST_SOURCE_INDEX, 20, 5);
  LikePred* like = pred_new_like(&ctx_, note, lit_.s("a%"), lit_.s("a%"));
  est(like, 0.5, EST_SOURCE_FIXED);
  // The quote inside the pattern must be doubled in the text. Negating also turns the counts
  // round: 1 true of 4 evaluations prints as 3/4 75%.
  LikePred* like2 = pred_new_like(&ctx_, note, lit_.s("it's%"), lit_.s("it's%"));
  est(like2, 0.5, EST_SOURCE_FIXED, 4, 1);
  IsNullPred* isnull = pred_new_is_null(&ctx_, note);
  est(isnull, 0.06, EST_SOURCE_FIXED);
  IsNullPred* isnull2 = pred_new_is_null(&ctx_, unnamed);
  // True on all 5 evaluations, so the negated form measures 0/5. A zero result is still printed,
  // because the number of evaluations decides whether the measured part appears.
  est(isnull2, 0.06, EST_SOURCE_FIXED, 5, 5);
  // The source is set although the selectivity is zero, so the text says 0% default instead of
  // leaving the estimate out.
  PredicateNode* c = est(cmp(CMP_KIND_LE, price, lit_.null()), 0.0, EST_SOURCE_FIXED);
  PredicateNode* d = est(cmp(CMP_KIND_NE, note, lit_.s("x")), 0.9, EST_SOURCE_FIXED, 2, 0);
  // Printed order is not argument order here: this AND shows b before a, and the OR below shows d
  // before c. The expected texts pin that down. No estimate is set on this AND, so nothing follows
  // its closing parenthesis, while the OR has its own figures after its operands.
  JunctionPred* both = pred_new_and(&ctx_, a, b);
  JunctionPred* either = pred_new_or(&ctx_, c, d);
  est(either, 0.9, EST_SOURCE_FIXED, 4, 2);
  PredicateNode* e = est(cmp(CMP_KIND_LT, qty, lit_.i(-2)), 0.3, EST_SOURCE_FIXED);
  PredicateNode* f = est(cmp(CMP_KIND_GE, qty, lit_.i(100)), 0.3, EST_SOURCE_FIXED);
  JunctionPred* pair = pred_new_and(&ctx_, e, f);
  PredicateNode* g = est(cmp(CMP_KIND_EQ, id, lit_.i(1)), 0.05, EST_SOURCE_FIXED);
  PredicateNode* h = est(cmp(CMP_KIND_EQ, id, lit_.i(2)), 0.05, EST_SOURCE_FIXED);
  PredicateNode* t1 = est(cmp(CMP_KIND_EQ, qty, lit_.i(0)), 0.05, EST_SOURCE_FIXED);
  PredicateNode* t2 = est(cmp(CMP_KIND_EQ, qty, lit_.i(1)), 0.05, EST_SOURCE_FIXED);
  PredicateNode* t3 = est(cmp(CMP_KIND_EQ, qty, lit_.i(2)), 0.05, EST_SOURCE_FIXED);
  PredicateNode* t4 = est(cmp(CMP_KIND_EQ, qty, lit_.i(3)), 0.05, EST_SOURCE_FIXED);

  // Spacing in the expected texts is exact. A literal prints with a leading space of its own, so
  // an operator followed by a literal shows two spaces, while one followed by a column shows one.
  const Case cases[] = {
      {a, "o.qty >  5 /* 25% column statistics, measured 3/8 37.5% */"},
      {b, "o.id = items.price /* 1% join */"},
      {strict, "(o.qty >  1 AND o.qty <=  9) /* 50% default */"},
      {between, "o.qty BETWEEN  1 AND  9 /* 6% default, measured 4/10 40% */"},
      {pred_new_not(&ctx_, between2), "o.qty NOT BETWEEN  1 AND  9 /* 94% default, measured 6/10 60% */"},
      {pred_new_not(&ctx_, strict2), "NOT (o.qty >  1 AND o.qty <  9) /* 50% default */"},
      {in, "o.id IN ( 1,  2,  3) /* 15% index, measured 5/20 25% */"},
      {pred_new_not(&ctx_, in2), "o.id NOT IN ( 7) /* 95% index, measured 15/20 75% */"},
      {like, "o.note LIKE  'a%' /* 50% default */"},
      {pred_new_not(&ctx_, like2), "o.note NOT LIKE  'it''s%' /* 50% default, measured 3/4 75% */"},
      {isnull, "o.note IS NULL /* 6% default */"},
      {pred_new_not(&ctx_, isnull2), "o.<unnamed column> IS NOT NULL /* 94% default, measured 0/5 0% */"},
      {both, "(o.id = items.price /* 1% join */) AND (o.qty >  5 /* 25% column statistics, measured 3/8 37.5% */)"},
      {either, "(o.note <>  'x' /* 90% default, measured 0/2 0% */) OR (items.price <=  NULL /* 0% default */) "
       "/* 90% default, measured 2/4 50% */"},
      {pred_new_not(&ctx_, pair), "NOT ((o.qty >=  100 /* 30% default */) AND (o.qty <  -2 /* 30% default */))"},
      {pred_new_is_true(&ctx_, g), "(o.id =  1 /* 5% default */) IS TRUE"},
      {pred_new_not(&ctx_, pred_new_is_false(&ctx_, h)), "(o.id =  2 /* 5% default */) IS NOT FALSE"},
      {pred_new_is_unknown(&ctx_, t1), "(o.qty =  0 /* 5% default */) IS UNKNOWN"},
      {pred_new_not(&ctx_, t2), "NOT o.qty =  1 /* 5% default */"},
      {pred_new_truth_map(&ctx_, t3, PRED_TRUE, PRED_TRUE, PRED_FALSE), "truth_map(o.qty =  2 /* 5% default */) /* 100% not estimated */"},
      {pred_new_constant(&ctx_, lit_.i(1)), "TRUE"},
      {pred_new_constant(&ctx_, lit_.i(0)), "FALSE"},
      {pred_new_subquery(&ctx_, nullptr, lit_.i(1)), "EXISTS()"},
      {t4, "o.qty =  3 /* 5% default */"},
  };
  for (const Case& k : cases) {
    // Stops at a predicate that could not be built, naming the expected text, before the printer
    // would follow a null pointer.
    ASSERT_NE(k.predicate, nullptr) << k.text;
    std::string got = predicate_text(k.predicate);
    EXPECT_EQ(got, k.text);
  }
}

// ---- Plans ----

// Names owned by the tests (a scan's instance only counts its references).
InternedName* scan_name(const std::string& text) {
  // Both containers are static deques, so names and their characters stay at fixed addresses until
  // the program ends. A name points into the kept string, which is why the string is stored first
  // and never moved.
  static std::deque<std::string> texts;
  static std::deque<InternedName> names;
  const std::string& kept = texts.emplace_back(text);
  InternedName& n = names.emplace_back();
  n.refs.store(1);
  n.text = kept.c_str();
  // The length field is 16 bits wide, so names given here must stay below 65536 bytes.
  n.text_len = static_cast<uint16_t>(kept.size());
  return &n;
}

// The scans free their instances: the instance names only the table.
TableInstance* scan_instance(const std::string& table, const std::string& correlation, TableDef* def = nullptr) {
  auto* inst = new TableInstance();
  inst->table = def;
  inst->name_ref = scan_name(table);
  // Without a correlation name the field stays unset and the plan text shows the bare table: Scan
  // notes, where one with a correlation shows Scan (orders o).
  if (!correlation.empty()) inst->correlation = scan_name(correlation);
  return inst;
}

// The definition is optional: the text forms get by with the names alone. The corpus test passes
// one because it checks the table section of the XML, which reports figures such as the row width
// from it.
PlanIterator* table_scan(PlanOwner* owner, const std::string& table, const std::string& correlation,
                         TableDef* def = nullptr) {
  AccessScanShape shape;
  shape.owner = owner;
  shape.instance = scan_instance(table, correlation, def);
  return it_new_table_scan(&shape);
}

// With no bounds the scan covers the whole index and prints as full. The equality prefix counts
// the leading key columns fixed to one value; bounds beyond it form a range. With a prefix of 1,
// two lower values and one upper value, column one is an equality and column two is open above.
PlanIterator* index_scan(PlanOwner* owner, const std::string& table, BtreeIndex* index, TableDef* def = nullptr,
                         int32_t equality_prefix = 0, NodeVector* lower = nullptr, NodeVector* upper = nullptr,
                         bool lower_exclusive = false) {
  IndexScanShape shape;
  shape.owner = owner;
  shape.instance = scan_instance(table, "", def);
  shape.index = index;
  shape.equality_prefix = equality_prefix;
  shape.lower = lower;
  shape.upper = upper;
  shape.lower_exclusive = lower_exclusive;
  return it_new_index_scan(&shape);
}

// A null predicate is accepted: the filter then has no predicate text, which the test of node
// expressions relies on.
PlanIterator* filter(PlanOwner* owner, PlanIterator* input, PredicateNode* predicate) {
  NodeSpec shape;
  shape.owner = owner;
  shape.input = static_cast<PlanNode*>(input);
  shape.parameter = predicate;
  return it_new_filter(&shape);
}

// Both shapes are locals, and the join shape travels as an untyped pointer, so the builder has to
// take what it needs before it returns. The outer flags keep their defaults, which gives an inner
// join.
PlanIterator* nl_join(PlanOwner* owner, PlanIterator* left, PlanIterator* right, PredicateNode* predicate) {
  JoinShape join;
  join.left = left;
  join.right = right;
  join.predicate = predicate;
  NodeSpec shape;
  shape.owner = owner;
  shape.parameter = &join;
  return it_new_nl_join(&shape);
}

// Wraps a node so that output shows planned figures for it. The wrapper is not a line of its own
// in the text forms or an element in the XML; its figures appear on the nodes beneath it.
PlanIterator* measure(PlanOwner* owner, PlanIterator* input, const MeasureCostRecord* cost, double rows,
                      const MeasureEstimateRecord* estimate = nullptr) {
  NodeSpec shape;
  shape.owner = owner;
  shape.input = static_cast<PlanNode*>(input);
  shape.parameter = const_cast<MeasureCostRecord*>(cost);
  // The words are plain integers, so the estimate record goes in as an address and may be null.
  shape.words[0] = reinterpret_cast<uintptr_t>(estimate);
  // Copies the bit pattern of the row count. Assigning it would convert the value, and 12.5 would
  // lose its fraction.
  std::memcpy(&shape.words[1], &rows, sizeof rows);
  return it_new_measure(&shape);
}

// A root with no statement behind it. The options test builds its top root by hand instead,
// because it needs a statement context as input.
StatementPlan* make_root() {
  NodeSpec shape;
  return StatementPlan::create(&shape);
}

// Returns the one-line form, in which sub-plans follow the main plan one after another, separated
// by colons, with no sign of nesting. The indented form below numbers them.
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

TEST_F(PlanOutputTest, GoldenPlanTexts) {
  BtreeIndex index{};
  index.name = "items_by_price";
  MeasureCostRecord cost;
  // Cost figures are kept as the bits of floats in integer words, so they are stored by bit_cast;
  // a plain assignment would store the integer 10, which reads back as a different float.
  cost.words[0] = std::bit_cast<uint32_t>(10.0f);
  cost.words[1] = std::bit_cast<uint32_t>(20.0f);
  cost.words[2] = std::bit_cast<uint32_t>(30.0f);

  // Top: a measured nested-loop join of a filtered scan and an index scan, with a sub-plan
  // tested by EXISTS and a second sub-plan nested in the first.
  StatementPlan* top = make_root();
  StatementPlan* sub = make_root();
  StatementPlan* inner = make_root();
  ASSERT_TRUE(top != nullptr && sub != nullptr && inner != nullptr);
  PredicateNode* qty = cmp(CMP_KIND_GT, orders_.col(1), lit_.i(5));
  set_estimate(qty, 0.25, EST_SOURCE_HISTOGRAM, 8, 3);
  // The predicate names the sub-plan, but the sub-plan must also be linked under top further down.
  // That link gives it the number printed here as subquery 1 and gets its own tree printed.
  PredicateNode* exists = pred_new_subquery(&ctx_, sub, lit_.i(1));
  // Not visible in the output: the EXISTS form prints only its subquery number, as the expected
  // text shows.
  set_estimate(exists, 0.5, EST_SOURCE_FIXED);
  PredicateNode* where = pred_new_and(&ctx_, qty, exists);
  PredicateNode* on = cmp(CMP_KIND_EQ, orders_.col(0), items_.col(0));
  set_estimate(on, 0.01, EST_SOURCE_JOIN, 40, 4);
  // The tree is built from the leaves up, since each builder takes finished inputs. Every node
  // gets as owner the root it ends up under.
  PlanIterator* left = filter(top, table_scan(top, "orders", "o"), where);
  PlanIterator* join = nl_join(top, left, index_scan(top, "items", &index), on);
  top->set_input(measure(top, join, &cost, 42.0));

  LikePred* like = pred_new_like(&ctx_, items_.col(1), lit_.s("9%"), lit_.s("9%"));
  set_estimate(like, 0.5, EST_SOURCE_FIXED);
  sub->set_input(filter(sub, table_scan(sub, "items", "i2"), like));
  IsNullPred* null_test = pred_new_is_null(&ctx_, orders_.col(2));
  set_estimate(null_test, 0.06, EST_SOURCE_FIXED, 3, 0);
  // Zero trues in 3 evaluations of the plain test become 3/3 100% once negated, and the estimate
  // of 6% becomes 94%.
  inner->set_input(filter(inner, table_scan(inner, "notes", ""), pred_new_not(&ctx_, null_test)));
  // Linking under sub, not beside it, is what yields the number 1.1. A sub-plan added with
  // set_next_sub_plan would be numbered 2.
  sub->set_sub_plans(inner);
  top->set_sub_plans(sub);

  EXPECT_EQ(compact(top),
            "Statement[Filter[o<seq>] NestedLoopsJoin items<items_by_price (full)>] : Statement[Filter[i2<seq>]] : "
            "Statement[Filter[notes<seq>]]");
  EXPECT_EQ(indented(top),
            "(main"
            "\n  (NestedLoopsJoin [o.id = items.id /* 1% join, measured 4/40 10% */]"
            "\n    (Filter [(o.qty >  5 /* 25% column statistics, measured 3/8 37.5% */) AND (EXISTS(subquery 1))]"
            "\n      (Scan (orders o))"
            "\n    )"
            "\n    (Index items items_by_price (full))"
            "\n  )"
            "\n)"
            "\n(subquery 1"
            "\n  (Filter [items.price LIKE  '9%' /* 50% default */]"
            "\n    (Scan (items i2))"
            "\n  )"
            "\n)"
            "\n(subquery 1.1"
            "\n  (Filter [o.note IS NOT NULL /* 94% default, measured 3/3 100% */]"
            "\n    (Scan notes)"
            "\n  )"
            "\n)"
            "\n");
  // The two trees differ in the measure node: top has one over its join, while neither sub nor the
  // plan nested in it has any.
  EXPECT_EQ(plan_tree_has_marked_node(top), 1);
  EXPECT_EQ(plan_tree_has_marked_node(sub), 0);
  // The sub-plans hang off top, so they are not destroyed separately. The predicates are, since
  // the fixture's context keeps them.
  top->destroy(1);
}

// A hash join shows the input it builds its table from: its marker after the join's text
// for the right input, before it for the left; other joins carry no marker.
TEST_F(PlanOutputTest, HashJoinTextMarksTheBuildSide) {
  // Passes both flags through unchanged, so the four combinations of inner or left outer with
  // either build side come from one builder.
  auto hash_join = [](PlanOwner* owner, PlanIterator* left, PlanIterator* right, PredicateNode* p, bool outer,
                      bool build_left) {
    JoinShape join;
    join.left = left;
    join.right = right;
    join.predicate = p;
    join.outer = outer;
    join.build_left = build_left;
    NodeSpec shape;
    shape.owner = owner;
    shape.parameter = &join;
    return static_cast<PlanIterator*>(it_new_hash_join(&shape));
  };
  struct Case {
    bool outer, build_left;
    const char* compact;
    const char* indented;
  };
  const Case cases[] = {
      {false, false, "Statement[o<seq> HashJoin* i<seq>]",
       "(main\n  (HashJoin* [o.id = items.id /* 1% join */]\n    (Scan (orders o))\n    (Scan (items i))\n  )\n)\n"},
      {false, true, "Statement[o<seq> *HashJoin i<seq>]",
       "(main\n  (*HashJoin [o.id = items.id /* 1% join */]\n    (Scan (orders o))\n    (Scan (items i))\n  )\n)\n"},
      {true, false, "Statement[o<seq> LeftHashJoin* i<seq>]",
       "(main\n  (LeftHashJoin* [o.id = items.id /* 1% join */]\n    (Scan (orders o))\n    (Scan (items i))\n  )\n)\n"},
      {true, true, "Statement[o<seq> *LeftHashJoin i<seq>]",
       "(main\n  (*LeftHashJoin [o.id = items.id /* 1% join */]\n    (Scan (orders o))\n    (Scan (items i))\n  )\n)\n"},
  };
  for (const Case& k : cases) {
    // Each case gets a new plan and a new predicate, as the earlier plan is destroyed at the end
    // of its round.
    StatementPlan* top = make_root();
    ASSERT_NE(top, nullptr);
    PredicateNode* on = cmp(CMP_KIND_EQ, orders_.col(0), items_.col(0));
    set_estimate(on, 0.01, EST_SOURCE_JOIN);
    top->set_input(hash_join(top, table_scan(top, "orders", "o"), table_scan(top, "items", "i"), on, k.outer,
                             k.build_left));
    EXPECT_EQ(compact(top), k.compact);
    EXPECT_EQ(indented(top), k.indented);
    top->destroy(1);
  }
  // A nested-loop join has no marker whatever its flags.
  StatementPlan* top = make_root();
  ASSERT_NE(top, nullptr);
  top->set_input(nl_join(top, table_scan(top, "orders", "o"), table_scan(top, "items", "i"), nullptr));
  EXPECT_EQ(compact(top), "Statement[o<seq> NestedLoopsJoin i<seq>]");
  top->destroy(1);
}

// Every node family in both forms: single-input operators bracket their input, two-input
// joins put their text between their inputs (a right input with two inputs of its own in
// parentheses), a node of n inputs joins them with its text.
TEST_F(PlanOutputTest, GoldenTextsOfEveryNodeFamily) {
  StatementPlan* top = make_root();
  ASSERT_NE(top, nullptr);
  auto scan = [&](const char* table) { return table_scan(top, table, ""); };
  // Takes the builder as a plain function pointer, which works because the lambdas given to it
  // capture nothing. A builder that needed a captured value could not be passed here.
  auto join = [&](PlanIterator* (*make)(const NodeSpec*), PlanIterator* left, PlanIterator* right) {
    JoinShape j;
    j.left = left;
    j.right = right;
    NodeSpec shape;
    shape.owner = top;
    shape.parameter = &j;
    return make(&shape);
  };
  auto merge = [](const NodeSpec* s) -> PlanIterator* { return it_new_merge_join(s); };
  auto simple = [](const NodeSpec* s) -> PlanIterator* { return it_new_simple_join(s); };
  // Gives every one-input node the same call. The adapters below copy owner and input from the
  // common shape into the shape their family expects. The extra word serves the limit node, which
  // reads its row count from it.
  auto unary = [&](PlanIterator* input, PlanIterator* (*make)(NodeSpec*), uint64_t word = 0) {
    NodeSpec shape;
    shape.owner = top;
    shape.input = static_cast<PlanNode*>(input);
    shape.words[0] = word;
    return make(&shape);
  };
  auto limit = [](NodeSpec* s) -> PlanIterator* { return it_new_limit(s); };
  auto distinct = [](NodeSpec* s) -> PlanIterator* {
    DistinctShape d;
    d.owner = s->owner;
    d.input = s->input;
    return it_new_sorted_distinct(&d);
  };
  auto grouped = [](NodeSpec* s) -> PlanIterator* {
    GroupingShape g;
    g.owner = s->owner;
    g.input = s->input;
    return it_new_sorted_group(&g);
  };
  auto scalar = [](NodeSpec* s) -> PlanIterator* {
    GroupingShape g;
    g.owner = s->owner;
    g.input = s->input;
    return it_new_scalar_aggregate(&g);
  };
  auto batch = [](NodeSpec* s) -> PlanIterator* {
    SortedBatchShape b;
    b.owner = s->owner;
    b.input = s->input;
    return it_new_sorted_batch(&b);
  };
  // The third input is itself a join, to show that the one-line form puts an input with two inputs
  // of its own in parentheses: a and b stand bare, c Join d does not.
  PlanNode* parts[3] = {scan("a"), scan("b"), join(simple, scan("c"), scan("d"))};
  // One row per input, each with no columns: only the text is under test, so nothing will be read
  // through them.
  NodeVector* rows[3] = {expr_vector_new(nullptr, 0), expr_vector_new(nullptr, 0), expr_vector_new(nullptr, 0)};
  ConcatShape c;
  c.owner = top;
  c.input_count = 3;
  c.inputs = parts;
  c.rows = rows;
  PlanIterator* all = it_new_concat(&c);
  ASSERT_NE(all, nullptr);
  // (The sort and the hash nodes need a database's temporary storage: tests/exec_storage.)
  PlanIterator* left = unary(unary(scan("e"), distinct), limit, 10);
  PlanIterator* right = join(merge, unary(scan("f"), grouped), unary(unary(scan("g"), batch), scalar));
  // Places a join on the left of the outer merge join and a union on its right. In the one-line
  // form the left one needs no parentheses while the right one gets them, so both rules show in a
  // single plan.
  top->set_input(join(merge, join(simple, left, right), all));

  EXPECT_EQ(compact(top),
            "Statement[Limit[OrderedDistinct[e<seq>]] Join (OrderedGroup[f<seq>] MergeJoin SingleGroup[SortedBatch[g<seq>]]) "
            "MergeJoin (a<seq> UnionAll b<seq> UnionAll (c<seq> Join d<seq>))]");
  EXPECT_EQ(indented(top),
            "(main"
            "\n  (MergeJoin"
            "\n    (Join"
            "\n      (Limit"
            "\n        (OrderedDistinct"
            "\n          (Scan e)"
            "\n        )"
            "\n      )"
            "\n      (MergeJoin"
            "\n        (OrderedGroup"
            "\n          (Scan f)"
            "\n        )"
            "\n        (SingleGroup"
            "\n          (SortedBatch"
            "\n            (Scan g)"
            "\n          )"
            "\n        )"
            "\n      )"
            "\n    )"
            "\n    (UnionAll"
            "\n      (Scan a)"
            "\n      (Scan b)"
            "\n      (Join"
            "\n        (Scan c)"
            "\n        (Scan d)"
            "\n      )"
            "\n    )"
            "\n  )"
            "\n)\n");
  top->destroy(1);
}

// Packs the planner's figures in the order the records use: read, write and CPU time, then pages
// read. A node's shown cost is the sum of the first three; pages are listed but not added. Figures
// of 2, 3 and 5 with 9 pages give cost 10.
MeasureCostRecord cost_record(float read, float write, float cpu, float pages_read = 0) {
  MeasureCostRecord r;
  r.words[0] = std::bit_cast<uint32_t>(read);
  r.words[1] = std::bit_cast<uint32_t>(write);
  r.words[2] = std::bit_cast<uint32_t>(cpu);
  r.words[3] = std::bit_cast<uint32_t>(pages_read);
  return r;
}

// A root the planner gave cost figures opens with their sum as a whole number; sub-plan roots
// too; a root without figures shows none (GoldenPlanTexts). The compact form has no figures.
TEST_F(PlanOutputTest, RootsShowThePlannersCostFigure) {
  StatementPlan* top = make_root();
  StatementPlan* sub = make_root();
  StatementPlan* zero = make_root();
  ASSERT_TRUE(top != nullptr && sub != nullptr && zero != nullptr);
  // The sum is cut, not rounded: 10.5 + 2.75 is 13.25 and shows 13, while 1.0 + 2.9 is 3.9 and
  // shows 3.
  top->set_cost_figures(10.5f, 2.75f);
  sub->set_cost_figures(1.0f, 2.9f);
  // Figures that add up to zero still count as given, so this root shows cost 0, unlike a root on
  // which none were set.
  zero->set_cost_figures(0.0f, 0.0f);
  top->set_input(table_scan(top, "orders", "o"));
  sub->set_input(table_scan(sub, "items", ""));
  zero->set_input(table_scan(zero, "notes", "n"));
  // Linked as a sibling of sub and not beneath it, hence subquery 2.
  sub->set_next_sub_plan(zero);
  top->set_sub_plans(sub);
  EXPECT_EQ(indented(top),
            "(main [cost 13]\n  (Scan (orders o))\n)"
            "\n(subquery 1 [cost 3]\n  (Scan items)\n)"
            "\n(subquery 2 [cost 0]\n  (Scan (notes n))\n)\n");
  EXPECT_EQ(compact(top), "Statement[o<seq>] : Statement[items<seq>] : Statement[n<seq>]");
  top->destroy(1);

  // Planner figures are floats: infinite and out-of-range sums stop at the 64-bit limits.
  const struct {
    double value;
    int64_t whole;
  } cases[] = {{13.25, 13},
               {-3.9, -3},
               {0.999, 0},
               {1e30, INT64_MAX},
               {-1e30, INT64_MIN},
               {static_cast<double>(INFINITY), INT64_MAX},
               {static_cast<double>(NAN), 0}};
  // Fractions are dropped towards zero, so -3.9 gives -3. The limits need explicit handling, since
  // C++ leaves the conversion of an out-of-range or NaN double to an integer undefined; NaN is
  // expected as 0.
  for (const auto& k : cases) EXPECT_EQ(plan_truncated_figure(k.value), k.whole) << k.value;
}

// The XML plan of a planned statement: the root shows the planner's estimates of the whole
// (no measured counters: a root counts nothing itself), every measured node its share of the
// statement's cost; an index scan shows its index's current statistics, the key's
// selectivity with its source and the scan's direction.
TEST_F(PlanOutputTest, XmlPlanShowsRootEstimatesSharesAndIndexStatistics) {
  auto* def = new IndexDef();
  // Statistics are found by matching this number with the index_id of the index being scanned. The
  // last part of the test changes the scanned index to 8, and the figures disappear.
  def->index_id = 7;
  def->flags = IDX_UNIQUE | IDX_STATS_CACHED;
  def->entry_estimate = 1234.5;
  def->growth_factor = 3.25f;
  orders_.def()->indexes = def;
  BtreeIndex index{};
  index.name = "by_qty";
  index.index_id = 7;
  index.index_flags = IDX_UNIQUE;
  // Key order is not table order: the first key column is table column 1 (qty), the second is
  // column 0 (id). The key section must therefore list qty before id.
  index.key_columns = 2;
  index.columns[0].row_column = 1;
  index.columns[1].row_column = 0;

  // Changes the shared definition and index before it builds the plan, so each call sees just the
  // state it asked for. The finished text does not depend on the plan, which is destroyed first.
  auto plan_with = [&](bool stats_current, uint32_t index_id) {
    def->flags = IDX_UNIQUE | (stats_current ? IDX_STATS_CACHED : 0);
    index.index_id = static_cast<uint16_t>(index_id);
    StatementPlan* top = make_root();
    EXPECT_NE(top, nullptr);
    const MeasureCostRecord root_cost = cost_record(2.0f, 3.0f, 5.0f, 9.0f);
    // The root's figures cover the whole statement: 2 + 3 + 5 is 10, the base for the shares of
    // the nodes below.
    top->set_cost_record(root_cost.words, 0);
    top->set_row_estimate(40);
    NodeVector* key = expr_vector_new(nullptr, 1);
    EXPECT_NE(key, nullptr);
    *expr_vector_at(key, 0) = lit_.i(5);
    IndexScanShape shape;
    shape.owner = top;
    shape.instance = scan_instance("orders", "o", orders_.def());
    shape.index = &index;
    // Affects the scan's direction only: the output says backward, yet both key columns are still
    // listed as ascending, because that is how the index stores them.
    shape.descending = true;
    shape.equality_prefix = 1;
    // One vector serves as both bounds, and the prefix of 1 covers its single value, so the key
    // prints as an equality on qty, not as a range.
    shape.lower = key;
    shape.upper = key;
    // Adds up to 6.5, which against the root's 10 is the expected share of 65.
    const MeasureCostRecord node_cost = cost_record(1.0f, 2.0f, 3.5f);
    MeasureEstimateRecord estimate;
    estimate.cost = cost_record(1.0f, 0.0f, 0.0f);
    // The key's selectivity as a fraction, shown as 12.5%. The field after it holds the code of
    // the estimate's source, printed both as words and as a number.
    estimate.factor = 0.125;
    estimate.count = EST_SOURCE_HISTOGRAM;
    top->set_input(measure(top, it_new_index_scan(&shape), &node_cost, 12.5, &estimate));
    CaptureFrame frame(16);
    xml_plan_write(nullptr, top, &frame, true);
    top->destroy(1);
    return frame.text();
  };

  const std::string xml = plan_with(true, 7);
  // The root: the planner's estimates, its share the whole; no measured section.
  const size_t first_child = xml.find("<node", xml.find("<node") + 1);
  ASSERT_NE(first_child, std::string::npos) << xml;
  // Everything before the second node element belongs to the root. Splitting there keeps a match
  // in the scan's details from passing as one in the root's.
  const std::string root = xml.substr(0, first_child);
  const std::string scan = xml.substr(first_child);
  EXPECT_NE(root.find("<i>Share of cost %</i> 100 <i>Rows</i> 40 <i>Cost</i> 10]]>"), std::string::npos) << root;
  EXPECT_NE(root.find("<h3>Estimates</h3><br/><i>Rows</i> 40<br/><i>Cost</i> 10<br/><i>Pages read</i> 9"),
            std::string::npos)
      << root;
  EXPECT_EQ(root.find("<h3>Measured</h3>"), std::string::npos) << root;
  // The measured index scan: 6.5 of 10 is a share of 65; its index and key sections.
  EXPECT_NE(scan.find("<i>Share of cost %</i> 65 <i>Rows</i> 12.5 <i>Cost</i> 6.5"), std::string::npos) << scan;
  EXPECT_NE(scan.find("<h3>Measured</h3>"), std::string::npos) << scan;
  EXPECT_NE(scan.find("<h3>Index</h3><br/>by_qty<br/><i>Index kind</i> unique index<br/><i>Index entries</i> 1234.5"
                      "<br/><i>Key columns</i> 2<br/><i>Growth factor</i> 3.25<h3>Key</h3>"
                      "<br/><i>Key selectivity</i> 12.5% column statistics (source 8)"
                      "<br/><i>Direction</i> backward<br/>qty =  5 ascending<br/>id ascending"),
            std::string::npos)
      << scan;

  // Statistics that are not current, or an index the table does not hold, show none.
  for (const auto& [current, id] : {std::pair{false, 7u}, std::pair{true, 8u}}) {
    const std::string other = plan_with(current, id);
    // The kind is followed directly by the key columns, so only the two statistics lines have
    // gone. For number 8 no definition matches at all, which shows that the kind is taken from the
    // scanned index itself.
    EXPECT_NE(other.find("<i>Index kind</i> unique index<br/><i>Key columns</i> 2<h3>Key</h3>"), std::string::npos)
        << other;
    EXPECT_EQ(other.find("Index entries"), std::string::npos);
    EXPECT_EQ(other.find("Growth factor"), std::string::npos);
  }
  // Detached before it is deleted, so that the table definition, which lives until the fixture
  // ends, is not left pointing at freed memory.
  orders_.def()->indexes = nullptr;
  delete def;
}

// A join's summary and title name its variant (the outer-join query of its family), and its
// details list its predicates before its measurements (every other node: after them).
TEST_F(PlanOutputTest, XmlJoinsNameTheirVariantAndListPredicatesFirst) {
  // The two join families word their variants differently. The nested loop says just outer for
  // both left and full joins, and the merge join tells left outer from full outer. A full join
  // sets both flags.
  struct Case {
    const char* label;
    bool merge;
    bool outer;
    bool full_outer;
    const char* name;
    const char* variant;
  };
  const Case cases[] = {
      {"inner nested loop", false, false, false, "Nested-loop join", "inner"},
      {"left nested loop", false, true, false, "Left outer nested-loop join", "outer"},
      {"full nested loop", false, true, true, "Full outer nested-loop join", "outer"},
      {"inner merge", true, false, false, "Merge join", "inner"},
      {"left merge", true, true, false, "Left outer merge join", "left outer"},
      {"full merge", true, true, true, "Full outer merge join", "full outer"},
  };
  for (const Case& c : cases) {
    StatementPlan* top = make_root();
    ASSERT_NE(top, nullptr) << c.label;
    PredicateNode* on = cmp(CMP_KIND_EQ, orders_.col(0), items_.col(0));
    set_estimate(on, 0.01, EST_SOURCE_JOIN, 40, 4);
    JoinShape j;
    j.left = table_scan(top, "orders", "o");
    j.right = table_scan(top, "items", "i");
    j.predicate = on;
    j.outer = c.outer;
    j.full_outer = c.full_outer;
    NodeSpec shape;
    shape.owner = top;
    shape.parameter = &j;
    // The cast gives both branches of the conditional one pointer type; the merge-join builder's
    // own return type differs.
    PlanIterator* join = c.merge ? static_cast<PlanIterator*>(it_new_merge_join(&shape)) : it_new_nl_join(&shape);
    ASSERT_NE(join, nullptr) << c.label;
    const MeasureCostRecord cost = cost_record(1.0f, 0.0f, 2.0f);
    // The measure node is needed for the comparison of order: without it the join would have no
    // Estimates section to compare with.
    top->set_input(measure(top, join, &cost, 7.0));
    CaptureFrame frame(16);
    xml_plan_write(nullptr, top, &frame);
    top->destroy(1);
    const std::string xml = frame.text();
    const std::string variant = std::string(" (") + c.variant + ")";
    EXPECT_NE(xml.find(std::string("<![CDATA[<b>") + c.name + "</b>" + variant + " <i>Rows</i> 7"), std::string::npos)
        << c.label << "\n" << xml;
    // The later searches start from the join's title, so a section in the root's details, which
    // come earlier in the document, cannot satisfy them.
    const size_t title = xml.find(std::string("<h2>") + c.name + variant + "</h2>");
    ASSERT_NE(title, std::string::npos) << c.label << "\n" << xml;
    const size_t predicates = xml.find("<h3>Predicates</h3>", title);
    const size_t estimates = xml.find("<h3>Estimates</h3>", title);
    ASSERT_TRUE(predicates != std::string::npos && estimates != std::string::npos) << c.label << "\n" << xml;
    // Checks order alone; the sections' contents are covered by other tests.
    EXPECT_LT(predicates, estimates) << c.label;
  }
}

// A statement plan lists its result columns, each with its type's name (with the length of
// a string type), and a node that evaluates expressions on every call lists them; values
// are data, so markup in them is escaped.
TEST_F(PlanOutputTest, XmlPlansListResultColumnsAndNodeExpressions) {
  StatementPlan* top = make_root();
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(top->add_result_column(orders_.col(1), nullptr));
  // Contains a less-than sign, so the output list must show it escaped while still giving the type
  // the length of the original three characters.
  ASSERT_TRUE(top->add_result_column(lit_.s("a<b"), nullptr));
  // No predicate, so the filter's details go straight from its title to its expressions, which the
  // expected text depends on.
  PlanIterator* node = filter(top, table_scan(top, "orders", "o"), nullptr);
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->add_expression(lit_.i(7)));
  ASSERT_TRUE(node->add_expression(orders_.col(0)));
  top->set_input(node);
  CaptureFrame frame(16);
  xml_plan_write(nullptr, top, &frame);
  top->destroy(1);
  const std::string xml = frame.text();
  char string_type[64];
  // The expected type name comes from the formatter itself, so this test does not fix its
  // spelling. The next check only makes sure that the length, (3), is part of it.
  type_format_name(&lit_.s("a<b")->type, string_type, sizeof string_type, true);
  EXPECT_NE(std::string(string_type).find("(3)"), std::string::npos) << string_type;
  EXPECT_NE(xml.find("<h2>Statement</h2><h3>Output</h3><br/>o.qty integer<br/> 'a&lt;b' " + std::string(string_type) + "]]>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<h2>Filter</h2><h3>Expressions</h3><br/> 7<br/>o.id]]>"), std::string::npos) << xml;
}

// A row-lock node lists the tables whose rows it locks: the name, the correlation name when
// it differs, and the instance's number among the statement's instances (none for an
// instance the statement does not list).
TEST_F(PlanOutputTest, XmlRowLocksListTheirTables) {
  StatementPlan* top = make_root();
  ASSERT_NE(top, nullptr);
  PlanIterator* left = table_scan(top, "orders", "o");
  PlanIterator* right = table_scan(top, "items", "");
  // Taken from the scans, so that the lock entries name the very instances the plan reads from and
  // not copies with the same names.
  TableInstance* orders = static_cast<TableAccessIterator*>(left)->instance();
  TableInstance* items = static_cast<TableAccessIterator*>(right)->instance();
  PlanIterator* join = nl_join(top, left, right, nullptr);
  // Built back to front, because each entry is given its successor when it is made. The list
  // therefore starts with orders and ends with items.
  RowLockEntry* second = row_lock_entry_new(top, items, nullptr);
  RowLockEntry* first = row_lock_entry_new(top, orders, second);
  ASSERT_TRUE(join != nullptr && first != nullptr && second != nullptr);
  NodeSpec shape;
  shape.owner = top;
  shape.input = static_cast<PlanNode*>(join);
  shape.parameter = first;
  PlanIterator* lock = it_new_row_lock(&shape);
  ASSERT_NE(lock, nullptr);
  top->set_input(lock);
  // Only orders is listed with the statement, so it is numbered 1. Nothing links items to it, and
  // items is expected with no number.
  top->set_table_instances(orders);
  CaptureFrame frame(16);
  xml_plan_write(nullptr, top, &frame);
  // Taken off again before the plan goes, because the scan frees the instance and the statement
  // must not still list it.
  top->set_table_instances(nullptr);
  top->destroy(1);
  const std::string xml = frame.text();
  EXPECT_NE(xml.find("<h2>Row lock</h2><h3>Tables</h3><br/>orders o #1<br/>items]]>"), std::string::npos) << xml;
}

// ---- The connection's options in the top root ----

// A connection whose database is known and whose option values the test sets, installed
// through the connection and option seams for one test.
class OptionConnection final : public ConnectionServices, public OptionServices {
 public:
  // Remembers what was installed before replacing it, with null standing for nothing. Both are
  // saved before either is replaced, as initializers run ahead of the body.
  OptionConnection()
      : previous_connection_(conn_services_installed() ? conn_services() : nullptr),
        previous_options_(dbopt_services_installed() ? dbopt_services() : nullptr) {
    conn_set_services(this);
    dbopt_set_services(this);
  }
  // Puts back the earlier services, so the replacement lasts exactly as long as this object. It
  // must therefore outlive every plan written through it.
  ~OptionConnection() override {
    conn_set_services(previous_connection_);
    dbopt_set_services(previous_options_);
  }
  // The handle is the address of a single byte. It can be passed around and compared, but must
  // never be read as a real connection; the database and option-set handles work the same way.
  Connection* connection() { return reinterpret_cast<Connection*>(&connection_byte_); }

  // Answering null is how a test says that the database is unknown, in which case the plan leaves
  // the options out.
  Database* database(const Connection*) override { return known_ ? reinterpret_cast<Database*>(&database_byte_) : nullptr; }
  OptionSet* option_set(const Connection*) override { return reinterpret_cast<OptionSet*>(&set_byte_); }
  // Option numbers come in pairs that share one slot, so the number is halved: 6 and 7 both read
  // slot 3. The tests fill the slots by the halved number, using the BOPT constants.
  uint32_t value_word(const OptionSet*, int n) override { return words_[n / 2]; }
  // An option that holds a name gives its stored text. Any other gives the keyword for its word
  // or, when the word has none, the word as a signed number, so that a stored -7 reads back as -7
  // and not as a large unsigned value.
  bool value_text(Connection*, int n, char* buffer, size_t size) override {
    const int i = n / 2;
    const OptionDescriptor* d = dbopt_builtin_descriptor(i);
    std::string text = texts_[i];
    if (d != nullptr && !opttype_holds_name(d->type)) {
      const char* keyword = dbopt_keyword_text(d->type, words_[i]);
      text = keyword != nullptr ? keyword : std::to_string(static_cast<int32_t>(words_[i]));
    }
    // Cuts text that does not fit and still ends it with a NUL.
    std::snprintf(buffer, size, "%s", text.c_str());
    return true;
  }

  bool known_ = true;
  uint32_t words_[BUILTIN_OPTION_COUNT] = {};
  std::string texts_[BUILTIN_OPTION_COUNT];

 private:
  ConnectionServices* previous_connection_;
  OptionServices* previous_options_;
  char connection_byte_ = 0;
  char database_byte_ = 0;
  char set_byte_ = 0;
};

// The top root's details show the connection's plan options after its title: a keyword
// option by its keyword for the codes the plan shows, a text option when not empty, an
// integer option always; nothing without a known database. A sub-plan's root shows none.
TEST_F(PlanOutputTest, TheTopRootShowsTheConnectionsPlanOptions) {
  OptionConnection services;
  StatementContext statement;
  statement.connection = services.connection();
  // Option names are read from the descriptors instead of being spelled out, so the expected
  // sections follow the table if a name changes.
  const std::string dbspace = dbopt_builtin_descriptor(BOPT_DEFAULT_DBSPACE)->name;
  const std::string cursor = dbopt_builtin_descriptor(BOPT_CURSOR_UPDATE_MODE)->name;
  const std::string switches = dbopt_builtin_descriptor(BOPT_OPTIMIZER_SWITCHES)->name;
  const std::string truncation = dbopt_builtin_descriptor(BOPT_RTRUNCATION_LEVEL)->name;
  // Builds a new top root on the shared statement context each time, with a sub-plan that has no
  // context. The settings in force at the moment of the call are the ones shown.
  auto xml_of = [&]() {
    NodeSpec shape;
    shape.input = &statement;
    StatementPlan* top = StatementPlan::create(&shape);
    StatementPlan* sub = make_root();
    EXPECT_TRUE(top != nullptr && sub != nullptr);
    top->set_sub_plans(sub);
    CaptureFrame frame(16);
    xml_plan_write(nullptr, top, &frame);
    top->destroy(1);
    return frame.text();
  };
  struct Case {
    const char* label;
    uint32_t cursor_mode;
    const char* dbspace_text;
    const char* switches_text;
    int32_t truncation_level;
    bool known;
    std::string expected;  // the options section ("" none)
  };
  // In order: text options left empty are skipped while the integer 0 is shown; markup in values
  // is escaped; a cursor mode of 3 hides that option but not the integer; and an unknown database
  // hides even options that have values.
  const Case cases[] = {
      {"defaults", 0, "", "", 0, true,
       "<h3>Options</h3><br/><i>" + cursor + "</i> Default<br/><i>" + truncation + "</i> 0"},
      {"every value", 2, "space <1>", "1&0", -7, true,
       "<h3>Options</h3><br/><i>" + dbspace + "</i> space &lt;1&gt;<br/><i>" + cursor + "</i> Updatable<br/><i>" +
           switches + "</i> 1&amp;0<br/><i>" + truncation + "</i> -7"},
      {"a cursor mode the plan does not show", 3, "", "", 1, true,
       "<h3>Options</h3><br/><i>" + truncation + "</i> 1"},
      {"no database", 1, "d", "1", 1, false, ""},
  };
  for (const Case& c : cases) {
    services.words_[BOPT_CURSOR_UPDATE_MODE] = c.cursor_mode;
    services.texts_[BOPT_DEFAULT_DBSPACE] = c.dbspace_text;
    services.texts_[BOPT_OPTIMIZER_SWITCHES] = c.switches_text;
    // A negative level goes through the unsigned word and comes back by the signed conversion in
    // value_text, so -7 survives.
    services.words_[BOPT_RTRUNCATION_LEVEL] = static_cast<uint32_t>(c.truncation_level);
    services.known_ = c.known;
    const std::string xml = xml_of();
    EXPECT_FALSE(err_pending()) << c.label;
    // The closing marker is part of the search text, so the options must be the only thing after
    // the title. With nothing expected, the details must end right after it.
    const std::string top_details = "<![CDATA[<h2>Statement</h2>" + c.expected + "]]>";
    EXPECT_NE(xml.find(top_details), std::string::npos) << c.label << "\n" << xml;
    // Once only: the sub-plan's root has none.
    const size_t first = xml.find("<h3>Options</h3>");
    if (c.expected.empty()) {
      EXPECT_EQ(first, std::string::npos) << c.label;
    } else {
      // Looks for a second occurrence after the first. The sub-plan's root comes later in the
      // document, so this is where its options would turn up.
      EXPECT_EQ(xml.find("<h3>Options</h3>", first + 1), std::string::npos) << c.label;
    }
  }
}

// ---- The XML plan of a corpus of hostile names ----

// Runs a shell command; its output, and whether it exited with 0.
std::string run(const std::string& command, bool* ok) {
  std::string out;
  // Error output is merged into the result, so a parser's complaint ends up in the message of the
  // failed check.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *ok = pclose(p) == 0;
  return out;
}

// Creates a new file under a unique name and returns its path, or an empty string if that fails.
// The file is written in binary so that odd bytes arrive unchanged. The caller has to remove it.
std::string write_temp(const std::string& text) {
  char path[] = "/tmp/rowan_plan_output_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* f = fdopen(fd, "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

// Turns two digits into one byte, so c3a6 becomes the bytes C3 and A6. The script sends values in
// hex because they may contain line breaks, which would upset its output of one value per line.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// What a parser gives back of text the XML writer received: bytes that are not valid UTF-8
// and control characters XML does not allow become U+FFFD; in element text a carriage
// return arrives as a line feed (the parser's line-end rule).
std::string as_parsed(const std::string& text, bool element_text) {
  const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Length of the sequence as told by its first byte. Zero marks bytes that cannot start one:
    // continuation bytes, C0, C1 and anything above F4.
    size_t n = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    // A sequence cut off by the end of the text is invalid too: the column name that ends in C3
    // needs two bytes and has one.
    bool valid = n > 0 && i + n <= text.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out += replacement;
      // Steps over one byte only, so each bad byte gets its own replacement: FF FE becomes two.
      ++i;
      continue;
    }
    // Tab, line feed and carriage return are the control characters XML allows. The carriage
    // return alone depends on where it stands: an attribute keeps it, element text does not.
    if (n == 1 && b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
      out += replacement;
    } else if (n == 1 && b == '\r' && element_text) {
      out += '\n';
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

TEST_F(PlanOutputTest, XmlPlanOfHostileNamesIsWellFormedAndReadsBack) {
  struct Names {
    const char* table;
    const char* correlation;
    const char* column;
    const char* literal;
  };
  // The entries cover, in order, plain names, markup characters, the end marker of a CDATA
  // section, control characters, multi-byte letters, and broken UTF-8. One string is split before
  // its b because a hex escape takes every hex digit that follows it.
  const Names corpus[] = {
      {"orders", "o", "qty", "abc"},
      {"t\"<&", "c\"<&>", "col\"<&", "a\"<&b"},
      {"x]]>y", "]]>", "]]]>", "]]>"},
      {"t\x01\x1f", "c\t\n\r", "k\x02", "l\x03"},
      {"t\xC3\xA6" "ble", "\xC3\xA7", "\xCE\xBA\xCE\xBF\xCE\xBB", "\xC3\xBC" "n"},
      {"bad\xFF\xFE", "", "c\xC3", "it's"},
  };
  // One run of each tool over every document: '#' starts a document's lines.
  const char* script = R"PY(
import sys, html, xml.etree.ElementTree as ET
for path in sys.argv[1:]:
    print('#')
    root = ET.parse(path).getroot()
    assert root.tag == 'plan' and root.get('version')
    for n in root.iter('node'):
        for key in ('name', 'label'):
            if n.get(key) is not None: print('A', n.get(key).encode().hex())
        d = n.find('details')
        print('D', html.unescape(d.text or '').encode().hex())
        print('S', html.unescape(n.find('summary').text or '').encode().hex())
)PY";
  // What must outlast the plan: the written text and its path, and the pieces the printer produced
  // for the expected details. The names pointer refers to the corpus array, which stays in scope
  // until the end of the test.
  struct Document {
    std::string label, path, text, predicate, row, literal;
    const Names* names;
  };
  std::vector<Document> docs;
  for (const Names& names : corpus) {
    Document doc;
    doc.names = &names;
    doc.label = std::string("corpus entry with table ") + names.table;
    TestTable table(names.table, names.correlation, {names.column});
    StatementPlan* top = make_root();
    StatementPlan* sub = make_root();
    ASSERT_TRUE(top != nullptr && sub != nullptr);
    // One node serves both predicates, both key bounds and the constant rows. Each place must show
    // it the same way, so it is printed once and compared several times.
    ExprNode* literal = lit_.s(names.literal);
    PredicateNode* eq = cmp(CMP_KIND_EQ, table.col(0), literal);
    set_estimate(eq, 0.05, EST_SOURCE_INDEX, 7, 2);
    PredicateNode* like = pred_new_like(&ctx_, table.col(0), literal, literal);
    set_estimate(like, 0.5, EST_SOURCE_FIXED);
    PredicateNode* both = pred_new_and(&ctx_, eq, like);
    MeasureCostRecord cost;
    // The planner's figures are floats kept as their bits.
    cost.words[0] = std::bit_cast<uint32_t>(1.0f);
    cost.words[1] = std::bit_cast<uint32_t>(2.0f);
    cost.words[2] = std::bit_cast<uint32_t>(3.5f);
    cost.words[3] = std::bit_cast<uint32_t>(4.25f);
    PlanIterator* scan = table_scan(top, names.table, names.correlation, table.def());
    // The measure node sits above the filter, and its figures appear on the filter and on the scan
    // below. The cost is 1 + 2 + 3.5 = 6.5; the 4.25 pages stay out of it.
    top->set_input(measure(top, filter(top, scan, both), &cost, 12.5));
    // An index of three key columns (the column, then two more read at their key
    // positions): the first matched by equality with the literal, the second between the
    // literal (exclusive) and no upper bound, the third descending.
    BtreeIndex index{};
    index.name = names.column;
    index.index_flags = IDX_UNIQUE;
    index.key_columns = 3;
    index.columns[0].row_column = 0;
    index.columns[2].ascending = false;
    NodeVector* low = expr_vector_new(nullptr, 2);
    NodeVector* high = expr_vector_new(nullptr, 1);
    ASSERT_TRUE(low != nullptr && high != nullptr);
    *expr_vector_at(low, 0) = literal;
    *expr_vector_at(low, 1) = literal;
    *expr_vector_at(high, 0) = literal;
    // The first value of both vectors falls under the equality prefix of 1. The second lower value
    // has no upper partner, which leaves the range open at the top, and the last argument makes
    // its lower end exclusive.
    sub->set_input(index_scan(sub, names.table, &index, table.def(), 1, low, high, true));
    // A second sub-plan: constant rows holding the literal and a column.
    StatementPlan* values = make_root();
    ASSERT_NE(values, nullptr);
    ConstRowSet* set = rowset_create(nullptr, 2);
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(rowset_reserve(set, 2));
    NodeVector* row = expr_vector_new(nullptr, 2);
    ASSERT_NE(row, nullptr);
    *expr_vector_at(row, 0) = literal;
    *expr_vector_at(row, 1) = table.col(0);
    // The same vector is changed and appended again below, yet the first row is expected to show
    // the literal and not 7, so appending has to keep the values and not the vector.
    rowset_append_row(set, row);
    *expr_vector_at(row, 0) = lit_.i(7);
    rowset_append_row(set, row);
    *expr_vector_at(row, 0) = literal;
    NodeSpec rows_shape;
    rows_shape.owner = values;
    rows_shape.parameter = set;
    PlanIterator* rows_node = it_new_const_rows(&rows_shape);
    ASSERT_NE(rows_node, nullptr);
    // By now the first slot holds the literal again, since this vector is also shown as the node's
    // own row and is compared with the literal below.
    rows_node->set_output_row(row);  // the node frees it
    values->set_input(rows_node);
    sub->set_next_sub_plan(values);
    top->set_sub_plans(sub);
    {
      Out out;
      ExprPrinter printer(&out);
      expr_printer_reset(&printer, nullptr);
      printer.print_expression(literal);
      out.out += ", ";
      printer.print_expression(table.col(0));
      // The break tags at both ends make the match cover a whole row, so a row with further
      // columns would not pass.
      doc.row = "<br/>" + out.out + "<br/>";
    }

    doc.predicate = predicate_text(eq);
    {
      Out out;
      ExprPrinter printer(&out);
      expr_printer_reset(&printer, nullptr);
      printer.print_expression(literal);
      doc.literal = out.out;
    }
    err_clear();  // building the literals notes the value layer's missing spill service
    CaptureFrame frame(16);
    xml_plan_write(nullptr, top, &frame, true);
    // Plan output records no error.
    EXPECT_FALSE(err_pending()) << doc.label << ": " << err_current_number();
    top->destroy(1);
    set->destroy(1);  // the node names the set; its row vector went with the node
    doc.text = frame.text();
    doc.path = write_temp(doc.text);
    ASSERT_FALSE(doc.path.empty());
    docs.push_back(doc);
  }
  std::string paths;
  // The generated paths have no spaces or quotes, so they can be joined into a command line as
  // they are. Their order is that of docs, which the parsing below counts on.
  for (const Document& d : docs) paths += " " + d.path;
  bool have_xmllint = false;
  run("command -v xmllint", &have_xmllint);
  // Without the tool only this check is left out; the reading back by Python still runs.
  if (have_xmllint) {
    bool lint_ok = false;
    const std::string lint = run("xmllint --noout" + paths, &lint_ok);
    EXPECT_TRUE(lint_ok) << lint;
    if (!lint_ok) {
      for (const Document& d : docs) ADD_FAILURE() << d.label << "\n" << d.text;
    }
  }
  const std::string script_path = write_temp(script);
  bool ok = false;
  const std::string parsed = run("python3 " + script_path + paths, &ok);
  // All temporary files are removed before the result is asserted, so a failed parse leaves none
  // behind.
  std::remove(script_path.c_str());
  for (const Document& d : docs) std::remove(d.path.c_str());
  ASSERT_TRUE(ok) << parsed;

  std::vector<std::vector<std::string>> attributes, details, summaries;
  size_t pos = 0;
  while (pos < parsed.size()) {
    size_t end = parsed.find('\n', pos);
    if (end == std::string::npos) end = parsed.size();
    const std::string line = parsed.substr(pos, end - pos);
    pos = end + 1;
    // Each marker line opens a new group in all three lists, so group i belongs to document i.
    // Other lines start with a letter for their list and carry a value in hex. A line with an
    // empty value is skipped, which the count of 7 further down would reveal.
    if (line == "#") {
      attributes.emplace_back();
      details.emplace_back();
      summaries.emplace_back();
    } else if (line.size() > 2 && !attributes.empty()) {
      (line[0] == 'A' ? attributes : line[0] == 'D' ? details : summaries).back().push_back(unhex(line.substr(2)));
    }
  }
  // Without this check a missing document would shift the groups, or make the loop below read past
  // the end.
  ASSERT_EQ(attributes.size(), docs.size()) << parsed;
  auto any_has = [](const std::vector<std::string>& list, const std::string& needle) {
    for (const std::string& s : list)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    const Document& d = docs[i];
    const Names& names = *d.names;
    // A node is labelled with its correlation name if it has one and with its table otherwise, as
    // in the last entry of the corpus.
    const std::string shown = *names.correlation != '\0' ? names.correlation : names.table;
    EXPECT_TRUE(any_has(attributes[i], as_parsed(shown, false))) << d.label << "\n" << d.text;
    // The predicate text arrives whole: names as written, the literal as plan text shows it.
    EXPECT_TRUE(any_has(details[i], as_parsed(d.predicate, true))) << d.label << ": " << d.predicate << "\n" << d.text;
    // The measured filter and the scan below it show measurements; the sub-plans (the four
    // nodes after them) do not inherit them.
    ASSERT_EQ(details[i].size(), 7u) << d.label;
    ASSERT_EQ(summaries[i].size(), 7u) << d.label;
    // Node order is the root, the filter, the scan, the first sub-plan's root and its index scan,
    // then the second sub-plan's root and its constant rows. Each comparison works both ways: the
    // figures must be present on nodes 1 and 2 and absent from the other five.
    for (size_t n = 0; n < 7; ++n) {
      const bool measured = n == 1 || n == 2;
      EXPECT_EQ(summaries[i][n].find(" <i>Rows</i> 12.5 <i>Cost</i> 6.5") != std::string::npos, measured)
          << d.label << " node " << n << ": " << summaries[i][n];
      EXPECT_EQ(details[i][n].find("<h3>Estimates</h3>") != std::string::npos, measured) << d.label << " node " << n;
      EXPECT_EQ(details[i][n].find("<i>Pages read</i> 4.25<br/><i>Pages written</i> 0<br/><i>Read time</i> 1<br/>"
                                   "<i>Write time</i> 2<br/><i>CPU time</i> 3.5") != std::string::npos,
                measured)
          << d.label << " node " << n << ": " << details[i][n];
      EXPECT_EQ(details[i][n].find("<h3>Measured</h3>") != std::string::npos, measured) << d.label << " node " << n;
    }
    EXPECT_TRUE(any_has(details[i], as_parsed(std::string(names.table), true))) << d.label;
    EXPECT_TRUE(any_has(details[i], as_parsed(std::string(names.column), true))) << d.label;
    // The table section of the scan; the index scan's index and key sections (key column
    // names from the table, the equality value, the range with its open bound, the orders).
    const std::string table_section = "<h3>Table</h3><br/><i>Table name</i> " + std::string(names.table);
    EXPECT_NE(details[i][2].find(as_parsed(table_section, true)), std::string::npos) << d.label << "\n" << details[i][2];
    EXPECT_NE(details[i][2].find("<i>Stored rows</i> 0<br/><i>Pages</i> "), std::string::npos) << details[i][2];
    EXPECT_NE(details[i][2].find("<br/><i>Row width</i> 24<br/><i>Table lifetime</i> permanent"), std::string::npos)
        << details[i][2];
    // The test table has a single column, so only the first key column has a name to show. The
    // other two lines begin with a space where the name would be.
    const std::string key = "<h3>Index</h3><br/>" + std::string(names.column) +
                            "<br/><i>Index kind</i> unique index<br/><i>Key columns</i> 3<h3>Key</h3>"
                            "<br/><i>Direction</i> forward<br/>" +
                            names.column + " = " + d.literal + " ascending<br/> (" + d.literal +
                            ", *] ascending<br/> descending";
    EXPECT_NE(details[i][4].find(as_parsed(key, true)), std::string::npos)
        << d.label << "\n" << key << "\n" << details[i][4];
    // The constant-row node: its row's first value, then each row as one item.
    EXPECT_NE(details[i][6].find("<h3>Rows</h3>" + as_parsed(d.row, true)), std::string::npos)
        << d.label << ": " << d.row << "\n" << details[i][6];
    // Cuts the first value out of the expected row: 5 is the length of the leading break tag, and
    // the value ends at the first comma and space. This works as long as no corpus literal
    // contains that pair.
    EXPECT_NE(details[i][6].find("<h3>Row</h3><br/>" + as_parsed(d.row.substr(5, d.row.find(", ") - 5), true)),
              std::string::npos)
        << d.label << "\n" << details[i][6];
  }
  // Placed last, so that every other check has run by the time the test is reported as skipped.
  if (!have_xmllint) GTEST_SKIP() << "xmllint is not installed (scripts/install-deps.sh installs it)";
}

}  // namespace plan_output_test
