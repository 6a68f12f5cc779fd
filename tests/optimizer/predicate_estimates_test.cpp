// Estimates, cost classes and operand order of the predicate kinds, the decided
// comparisons of constants (three-valued, also under NOT and the truth tests), building
// ANDs from sets and lists, search arguments, the registry, and the feedback handed to the
// statistics manager after a scan.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <memory>
#include <vector>

#include "catalog/database_object.h"
#include "catalog/database_ref.h"
#include "optimizer/opt_bitset.h"
#include "optimizer/predicate_services.h"
#include "predicate_test_support.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/task.h"
#include "runtime/task_harness.h"
#include "runtime/task_context.h"
#include "values/statistics_services.h"
#include "values/plan_iterator.h"
#include "values/system_functions.h"

namespace predicate_estimates_test {

using namespace pred_test;

bool no_error() {
  const ErrorTableRow* row = err_current_state()->row;
  return row == nullptr || row == err_row(ERR_SUCCESS);
}

// A predicate with a set estimate and cost class, standing in for any operand.
class Fixed final : public PredicateNode {
 public:
  Fixed(double s, uint32_t cls, int result = PRED_TRUE) : result_(result) {
    estimate.selectivity = s;
    estimate.source = EST_SOURCE_FIXED;
    cost_class = cls;
  }
  const char* class_name() const override { return "fixed"; }
  int kind() const override { return 99; }
  int evaluate() override { return result_; }

 private:
  int result_;
};

class PredicateEstimates : public ::testing::Test {
 protected:
  void SetUp() override { err_clear(); }
  void TearDown() override {
    EXPECT_TRUE(no_error());
    err_clear();
  }
  Fixed* fixed(double s, uint32_t cls = 0, int result = PRED_TRUE) {
    void* block = plan_alloc(sizeof(Fixed), nullptr, HEAP_TAG_GENERIC);
    auto* p = new (block) Fixed(s, cls, result);
    ctx.finish_predicate(p);
    return p;
  }
  static std::vector<PredicateNode*> order(const JunctionPred* j) {
    std::vector<PredicateNode*> out;
    for (PredicateNode* p = j->first; p != nullptr; p = p->operand_link) out.push_back(p);
    return out;
  }
  TestPredContext ctx;
  NodePool pool;
};

TEST_F(PredicateEstimates, CombinedSelectivities) {
  struct Case {
    const char* name;
    int kind;  // PRED_KIND_AND, PRED_KIND_OR or PRED_KIND_NOT
    double a, b;
    double want;
  };
  const Case cases[] = {
      {"0.5 AND 0.2", PRED_KIND_AND, 0.5, 0.2, 0.1},
      {"0.7 OR 0.6", PRED_KIND_OR, 0.7, 0.6, 1.0},
      {"0.1 OR 0.2", PRED_KIND_OR, 0.1, 0.2, 0.3},
      {"1.0 AND 1.0", PRED_KIND_AND, 1.0, 1.0, 1.0},
      {"NOT 1.0", PRED_KIND_NOT, 1.0, 0, 0.0},
      {"NOT 0.25", PRED_KIND_NOT, 0.25, 0, 0.75},
  };
  for (const Case& c : cases) {
    PredicateNode* p = nullptr;
    if (c.kind == PRED_KIND_NOT) p = pred_new_not(&ctx, fixed(c.a));
    else if (c.kind == PRED_KIND_AND) p = pred_new_and(&ctx, fixed(c.a), fixed(c.b));
    else p = pred_new_or(&ctx, fixed(c.a), fixed(c.b));
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_NEAR(p->estimate.selectivity, c.want, 1e-12) << c.name;
    EXPECT_EQ(p->estimate.source, EST_SOURCE_FIXED) << c.name;
  }
  // Sources combine by bitwise OR; IS TRUE copies its operand's estimate.
  Fixed* h = fixed(0.3);
  h->estimate.source = EST_SOURCE_HISTOGRAM;
  JunctionPred* j = pred_new_and(&ctx, h, fixed(0.5));
  EXPECT_EQ(j->estimate.source, EST_SOURCE_HISTOGRAM | EST_SOURCE_FIXED);
  EXPECT_EQ(pred_new_is_true(&ctx, fixed(0.4))->estimate.selectivity, 0.4);
  EXPECT_DOUBLE_EQ(pred_new_is_false(&ctx, fixed(0.4))->estimate.selectivity, 0.025);
  UnaryPred* bare = pred_new_is_true(&ctx, nullptr);
  EXPECT_EQ(bare->estimate.selectivity, 1.0);
  EXPECT_EQ(bare->estimate.source, EST_SOURCE_TRUTH_DEFAULT);
  EXPECT_EQ(pred_evaluate(bare), PRED_TRUE);
}

TEST_F(PredicateEstimates, OperandOrderByCostClassThenSelectivity) {
  // AND: cheap classes first, the most selective first within a class; a newcomer equal to
  // the first operand goes first, equal to a later one goes after it.
  Fixed* a = fixed(0.5, 0);
  Fixed* b = fixed(0.5, 0);
  JunctionPred* j = pred_new_and(&ctx, a, b);
  EXPECT_EQ(order(j), (std::vector<PredicateNode*>{b, a}));  // same class and selectivity: first
  Fixed* costly = fixed(0.01, 3);
  Fixed* plan = fixed(0.9, 2);
  Fixed* selective = fixed(0.1, 0);
  Fixed* equal_late = fixed(0.7, 0);
  Fixed* equal_late2 = fixed(0.7, 0);
  for (Fixed* p : {costly, plan, selective, equal_late, equal_late2}) ASSERT_TRUE(pred_junction_add(j, p));
  EXPECT_EQ(order(j), (std::vector<PredicateNode*>{selective, b, a, equal_late, equal_late2, plan, costly}));
  EXPECT_EQ(j->cost_class, 3u);
  EXPECT_EQ(j->count, 7u);
  // OR: the highest selectivity first within a class.
  Fixed* o1 = fixed(0.2, 1);
  Fixed* o2 = fixed(0.6, 1);
  Fixed* o3 = fixed(0.9, 0);
  JunctionPred* o = pred_new_or(&ctx, o1, o2);
  ASSERT_TRUE(pred_junction_add(o, o3));
  EXPECT_EQ(order(o), (std::vector<PredicateNode*>{o3, o2, o1}));
  // Remove, replace and merge keep the list consistent.
  EXPECT_TRUE(pred_junction_remove(j, costly));
  EXPECT_EQ(j->cost_class, 2u);
  EXPECT_EQ(costly->operand_link, nullptr);
  EXPECT_FALSE(pred_junction_remove(j, costly));
  Fixed* fresh = fixed(0.3, 0);
  EXPECT_TRUE(pred_junction_replace(j, plan, fresh));
  EXPECT_EQ(order(j).back(), fresh);
  EXPECT_EQ(j->cost_class, 0u);
  JunctionPred* other = pred_new_and(&ctx, costly, plan);
  pred_merge_junction(j, other);
  EXPECT_EQ(other->first, nullptr);
  EXPECT_EQ(order(j).size(), 8u);
  EXPECT_EQ(order(j).back(), costly);
}

TEST_F(PredicateEstimates, CostClassesOfTheKinds) {
  ExprNode* x = pool.variable(TC_INT);
  ExprNode* c = pool.constant(TC_INT, Datum{false, 1, {}});
  EXPECT_EQ(pred_new_comparison(&ctx, CMP_KIND_EQ, x, c, nullptr, nullptr, nullptr, nullptr)->cost_class, 0u);
  EXPECT_EQ(pred_new_is_null(&ctx, x)->cost_class, 0u);
  EXPECT_EQ(pred_new_subquery(&ctx, nullptr, x)->cost_class, PRED_COST_CLASS_PLAN);
  // An operand computed by a procedure call is costly (3) at any depth; one taken from a
  // plan object is 2.
  ExprNode* call = pool.variable(TC_INT);
  call->routine = bif_procedure_value;
  ExprNode* wrapper = pool.variable(TC_INT);
  wrapper->operand_count = 1;
  wrapper->operands[0] = ExprOperandPair{EXPR_NO_VALUE_LINK, call};
  EXPECT_EQ(pred_expr_cost_class(wrapper), PRED_COST_CLASS_COSTLY);
  ExprNode* sub = pool.variable(TC_INT);
  sub->routine = bif_plan_subquery;
  EXPECT_EQ(pred_expr_cost_class(sub), PRED_COST_CLASS_PLAN);
  CmpPred* costly = pred_new_comparison(&ctx, CMP_KIND_EQ, wrapper, c, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(costly->cost_class, PRED_COST_CLASS_COSTLY);
  EXPECT_EQ(pred_new_not(&ctx, costly)->cost_class, PRED_COST_CLASS_COSTLY);
  wrapper->operand_count = 0;
}

// Comparisons of two constants are decided at construction, in three-valued logic.
TEST_F(PredicateEstimates, DecidedComparisonsOfConstants) {
  struct Case {
    Datum left, right;
    int kind;
    int want;  // the comparison's result
  };
  const Case cases[] = {
      {{false, 1, {}}, {false, 1, {}}, CMP_KIND_EQ, PRED_TRUE},
      {{false, 1, {}}, {false, 2, {}}, CMP_KIND_GE, PRED_FALSE},
      {{false, 3, {}}, {false, 2, {}}, CMP_KIND_NE, PRED_TRUE},
      {{}, {false, 2, {}}, CMP_KIND_EQ, PRED_UNKNOWN},
      {{false, 2, {}}, {}, CMP_KIND_NE, PRED_UNKNOWN},
      {{}, {}, CMP_KIND_EQ, PRED_UNKNOWN},
  };
  for (const Case& c : cases) {
    ExprNode* l = pool.constant(TC_INT, c.left);
    ExprNode* r = pool.constant(TC_INT, c.right);
    CmpPred* p = pred_new_comparison(&ctx, c.kind, l, r, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(p->decided(), c.want);
    EXPECT_EQ(p->estimate.selectivity, c.want == PRED_TRUE ? 1.0 : 0.0);
    EXPECT_EQ(p->estimate.source, EST_SOURCE_FIXED);
    EXPECT_EQ(p->estimate.usage & PRED_USAGE_SEARCH_ARGUMENT, 0u);
    // Evaluation stays three-valued: a filter keeps the row only for true, NOT keeps unknown.
    EXPECT_EQ(pred_evaluate(p), c.want);
    UnaryPred* n = pred_new_not(&ctx, p);
    const int negated = c.want == PRED_UNKNOWN ? PRED_UNKNOWN : (c.want == PRED_TRUE ? PRED_FALSE : PRED_TRUE);
    EXPECT_EQ(pred_evaluate(n), negated);
    EXPECT_EQ(n->decided(), negated);
    EXPECT_EQ(n->estimate.selectivity, negated == PRED_TRUE ? 1.0 : 0.0);
    UnaryPred* u = pred_new_is_unknown(&ctx, p);
    EXPECT_EQ(pred_evaluate(u), c.want == PRED_UNKNOWN ? PRED_TRUE : PRED_FALSE);
    EXPECT_EQ(u->estimate.selectivity, c.want == PRED_UNKNOWN ? 1.0 : 0.0);
    // A constant predicate: 1 is true, anything else false.
    EXPECT_EQ(pred_evaluate(pred_new_constant(&ctx, l)), !c.left.null && c.left.n == 1 ? PRED_TRUE : PRED_FALSE);
  }
  // One side not constant: not decided, the default estimate.
  CmpPred* open = pred_new_comparison(&ctx, CMP_KIND_EQ, pool.variable(TC_INT), pool.constant(TC_INT, {false, 1, {}}),
                                      nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(open->decided(), PRED_NOT_DECIDED);
  EXPECT_DOUBLE_EQ(open->estimate.selectivity, 0.05);
}

TEST_F(PredicateEstimates, AndOfSetsAndLists) {
  OptPtrList* list = optlist_new(nullptr, 0, false);
  Fixed* a = fixed(0.5);
  Fixed* b = fixed(0.2);
  Fixed* c = fixed(0.4);
  EXPECT_EQ(pred_and_of_list(&ctx, list), nullptr);  // none
  optlist_append(list, a);
  EXPECT_EQ(pred_and_of_list(&ctx, list), a);  // one
  optlist_append(list, nullptr);
  optlist_append(list, b);
  PredicateNode* ab = pred_and_of_list(&ctx, list);
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->kind(), PRED_KIND_AND);
  EXPECT_EQ(ab->estimate.selectivity, 0.5);  // copied from the first member
  EXPECT_EQ(order(static_cast<JunctionPred*>(ab)), (std::vector<PredicateNode*>{b, a}));
  // A member of a junction is refused with 151, the last operand too.
  PredicateNode* again = pred_and_of_list(&ctx, list);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(err_current_state()->row, err_row(ERR_PRED_ALREADY_IN_JUNCTION));
  err_clear();
  OptPtrList* last_only = optlist_new(nullptr, 0, false);
  optlist_append(last_only, c);
  optlist_append(last_only, a);  // a is the last operand of ab: its link is null
  EXPECT_EQ(pred_and_of_list(&ctx, last_only), nullptr);
  EXPECT_EQ(err_current_state()->row, err_row(ERR_PRED_ALREADY_IN_JUNCTION));
  err_clear();
  EXPECT_FALSE(pred_junction_add(static_cast<JunctionPred*>(ab), a));
  err_clear();
  EXPECT_EQ(order(static_cast<JunctionPred*>(ab)).size(), 2u);
  // From a set over a list of predicates.
  OptPtrList* universe = optlist_new(nullptr, 0, false);
  Fixed* d = fixed(0.9);
  Fixed* e = fixed(0.3);
  for (PredicateNode* p : {static_cast<PredicateNode*>(c), static_cast<PredicateNode*>(d),
                           static_cast<PredicateNode*>(e)})
    optlist_append(universe, p);
  OptBitSet* set = optbits_new(nullptr, universe);
  optbits_add(set, 0);
  optbits_add(set, 2);
  PredicateNode* ce = pred_and_of_set(&ctx, set);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->estimate.selectivity, 0.4);
  EXPECT_EQ(order(static_cast<JunctionPred*>(ce)), (std::vector<PredicateNode*>{e, c}));
  optbits_delete(set);
  for (OptPtrList* l : {list, last_only, universe}) {
    optlist_clear(l, false);
    optlist_delete(l);
  }
}

TEST_F(PredicateEstimates, RegistryAndRatio) {
  uint32_t n = 0;
  const PredClassInfo* rows = pred_class_table(&n);
  std::set<int> kinds;
  std::set<uint16_t> tags;
  for (uint32_t i = 0; i < n; ++i) {
    kinds.insert(rows[i].kind);
    tags.insert(rows[i].heap_tag);
    EXPECT_GE(rows[i].heap_tag, 269);
    EXPECT_LE(rows[i].heap_tag, 283);
  }
  EXPECT_EQ(kinds.size(), n);
  EXPECT_EQ(tags.size(), n);
  EXPECT_STREQ(pred_kind_name(PRED_KIND_AND), "and");
  EXPECT_STREQ(pred_kind_name(PRED_KIND_OR), "or");
  CmpPred* p = pred_new_comparison(&ctx, CMP_KIND_EQ, pool.variable(TC_INT), pool.variable(TC_INT), nullptr, nullptr,
                                   nullptr, nullptr);
  EXPECT_EQ(heap_block_tag(static_cast<OptElement*>(p)), HEAP_TAG_PRED_COMPARISON);
  EXPECT_STREQ(p->class_name(), "comparison");
  struct Case {
    uint64_t t, n, m;
    double want;
  };
  const Case cases[] = {{0, 10, 10, 0.0}, {5, 10, 0, 0.5}, {5, 10, 20, 0.25}, {10, 10, 4, 1.0}, {12, 10, 4, 1.0}, {1, 0, 4, 0.25}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(pred_ratio(c.t, c.n, c.m), c.want);
}

TEST_F(PredicateEstimates, ReferenceSetsAndExpressionVisits) {
  OptPtrList* tables = optlist_new(nullptr, 0, false);
  for (int i = 0; i < 3; ++i) optlist_append(tables, fixed(1.0));
  ExprNode* x = pool.variable(TC_INT);
  ExprNode* y = pool.variable(TC_INT);
  ExprNode* z = pool.variable(TC_INT);
  CmpPred* cmp = pred_new_comparison(&ctx, CMP_KIND_EQ, x, y, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(pred_refs_contains(cmp, 1));
  ASSERT_TRUE(pred_refs_add(cmp, 1, tables));
  EXPECT_EQ(tables->keep_positions, 1);
  EXPECT_TRUE(pred_refs_is_only(cmp, 1));
  OptBitSet* other = optbits_new(nullptr, tables);
  optbits_add(other, 2);
  EXPECT_FALSE(pred_refs_intersects(cmp, other));
  ASSERT_TRUE(pred_refs_add_all(cmp, other, tables));
  EXPECT_TRUE(pred_refs_intersects(cmp, other));
  EXPECT_FALSE(pred_refs_is_only(cmp, 1));
  optbits_delete(other);
  // Visits reach every expression slot below NOT and AND; a visitor may replace a node.
  IsNullPred* is_null = pred_new_is_null(&ctx, z);
  UnaryPred* root = pred_new_not(&ctx, pred_new_and(&ctx, cmp, is_null));
  struct Visit {
    std::vector<ExprNode*> seen;
    ExprNode* from;
    ExprNode* to;
  } v{{}, x, z};
  pred_visit_operands(root, [](void* user, ExprNode** slot) {
    auto* visit = static_cast<Visit*>(user);
    visit->seen.push_back(*slot);
    if (*slot == visit->from) *slot = visit->to;
  }, &v);
  EXPECT_EQ(v.seen.size(), 3u);
  EXPECT_EQ(cmp->left, z);
  EXPECT_EQ(cmp->operand(0), z);
  optlist_clear(tables, false);
  optlist_delete(tables);
}

// A sub-plan that answers a scripted truth value into the node it is asked to fill.
class ScriptedSubplan final : public PlanIterator {
 public:
  int do_open(int) override { return IT_OK; }
  int do_rewind(int) override { return IT_OK; }
  int do_next(int) override { return IT_NO_ROW; }
  int do_refetch(int) override { return IT_NO_ROW; }
  int do_close() override { return IT_OK; }
  void value(ExprNode* node) override {
    ++asked;
    node->flags |= EXPR_EVALUATED;
    if (answer == PRED_UNKNOWN) {
      node->flags |= EXPR_NULL;
    } else {
      node->flags &= ~EXPR_NULL;
      node->value.i32 = answer == PRED_TRUE ? 7 : 0;
    }
  }
  int answer = PRED_TRUE;
  int asked = 0;
};

TEST_F(PredicateEstimates, SubqueryAsksItsPlan) {
  ScriptedSubplan plan;
  SubqueryPred* p = pred_new_subquery(&ctx, &plan, pool.variable(TC_INT));
  EXPECT_EQ(p->estimate.selectivity, 0.5);
  EXPECT_EQ(p->estimate.source, EST_SOURCE_FIXED);
  EXPECT_TRUE(p->can_be_unknown());
  for (int answer : {PRED_TRUE, PRED_FALSE, PRED_UNKNOWN, PRED_TRUE}) {
    plan.answer = answer;
    EXPECT_EQ(pred_evaluate(p), answer);
  }
  EXPECT_EQ(plan.asked, 4);
  EXPECT_EQ(p->true_count, 2u);
}

// ---- Search arguments and feedback --------------------------------------------------------

// Tables named by these owner records accept search arguments.
class TestTables final : public PredicateTableServices {
 public:
  bool table_accepts_search_arguments(const void* owner) override { return accepting.count(owner) == 1; }
  std::set<const void*> accepting;
};

// Records what the statistics manager is told and answers estimates with a fixed value.
class TestStatistics final : public StatisticsServices {
 public:
  struct Report {
    ExprNode* column;
    int kind;
    ExprNode* value;
    double observed;
  };
  bool estimate_comparison(Database*, ExprNode*, ExprNode*, ExprNode*, int, SelEstimate* e) override {
    e->selectivity = 0.125;
    e->source = EST_SOURCE_HISTOGRAM;
    return true;
  }
  bool estimate_between(Database*, ExprNode*, ExprNode*, ExprNode*, bool, bool, SelEstimate* e) override {
    e->selectivity = 0.0625;
    e->source = EST_SOURCE_INDEX;
    return true;
  }
  bool estimate_is_null(Database*, ExprNode*, SelEstimate*) override { return false; }
  void feedback_comparison(Database*, ExprNode* column, int kind, ExprNode* value, const SelEstimate*,
                           double observed) override {
    reports.push_back({column, kind, value, observed});
  }
  void feedback_between(Database*, ExprNode* column, ExprNode*, ExprNode*, bool, bool, const SelEstimate*,
                        double observed) override {
    reports.push_back({column, CMP_KIND_RANGE, nullptr, observed});
  }
  void feedback_is_null(Database*, ExprNode* column, const SelEstimate*, double observed) override {
    reports.push_back({column, 0, nullptr, observed});
  }
  std::vector<Report> reports;
};

class PredicateFeedback : public PredicateEstimates {
 protected:
  void SetUp() override {
    PredicateEstimates::SetUp();
    pred_set_table_services(&tables_);
    stat_set_services(&stats_);
    tables_.accepting.insert(&table_a_);
    // A column reader's source link: its second word is the owner record (the table instance).
    link_a_[1] = &table_a_;
    link_b_[1] = &table_b_;
  }
  void TearDown() override {
    leave_database();
    pred_set_table_services(nullptr);
    stat_set_services(nullptr);
    PredicateEstimates::TearDown();
  }
  ExprNode* column_of(void** link) {
    ExprNode* n = pool.variable(TC_INT);
    expr_set_source(n, link);
    return n;
  }
  // The task enters a database that has a statistics manager.
  void enter_database() {
    ASSERT_NE(thr_current_task(), nullptr);
    database_ = db_create_placeholder(nullptr, "predicate feedback");
    ASSERT_NE(database_, nullptr);
    database_->statistics = &database_;  // any non-null manager
    database_->max_block_size = g_heap_oversize_limit;
    thr_current_task()->database = database_;
  }
  void leave_database() {
    if (database_ == nullptr) return;
    thr_current_task()->database = nullptr;
    database_->statistics = nullptr;
    db_free(database_);
    database_ = nullptr;
  }
  TestTables tables_;
  TestStatistics stats_;
  int table_a_ = 0;
  int table_b_ = 0;
  void* link_a_[3] = {};
  void* link_b_[3] = {};
  Database* database_ = nullptr;
};

TEST_F(PredicateFeedback, SearchArgumentsFollowTheColumnSide) {
  ExprNode* col_a = column_of(link_a_);
  ExprNode* col_b = column_of(link_b_);
  ExprNode* k = pool.constant(TC_INT, {false, 4, {}});
  ExprNode* out = nullptr;
  // Column on the left of a table that accepts search arguments.
  CmpPred* left = pred_new_comparison(&ctx, CMP_KIND_LT, col_a, k, col_a, nullptr, nullptr, k);
  EXPECT_EQ(left->estimate.usage, PRED_USAGE_SEARCH_ARGUMENT | PRED_USAGE_LEFT_FITTED);
  EXPECT_EQ(pred_is_sargable_for(left, &table_a_, &out), CMP_KIND_LT);
  EXPECT_EQ(out, col_a);
  EXPECT_EQ(pred_is_sargable_for(left, &table_b_, &out), 0);
  // Column on the right: the kind as seen from the column.
  CmpPred* right = pred_new_comparison(&ctx, CMP_KIND_GE, k, col_a, nullptr, col_a, k, nullptr);
  EXPECT_EQ(pred_is_sargable_for(right, &table_a_, &out), CMP_KIND_LE);
  // A table that refuses search arguments, or no fitted value: none.
  CmpPred* refused = pred_new_comparison(&ctx, CMP_KIND_EQ, col_b, k, col_b, nullptr, nullptr, k);
  EXPECT_EQ(refused->estimate.usage & PRED_USAGE_SEARCH_ARGUMENT, 0u);
  CmpPred* unfitted = pred_new_comparison(&ctx, CMP_KIND_EQ, col_a, k, col_a, nullptr, nullptr, nullptr);
  EXPECT_EQ(pred_is_sargable_for(unfitted, &table_a_, &out), 0);
  // IS NULL, a range and a one-column IN list.
  EXPECT_EQ(pred_is_sargable_for(pred_new_is_null(&ctx, col_a), &table_a_, &out), CMP_KIND_EQ);
  RangePred* range = pred_new_range(&ctx, col_a, k, k, col_a, k, k, CMP_KIND_GE, CMP_KIND_LT);
  EXPECT_EQ(pred_is_sargable_for(range, &table_a_, &out), CMP_KIND_RANGE);
  InListPred* in = pred_new_in_list(&ctx, &col_a, 1);
  pred_in_list_add_row(in, &k);
  pred_in_list_finish(in);
  EXPECT_EQ(pred_is_sargable_for(in, &table_a_, &out), CMP_KIND_EQ);
  // No statistics manager here: the defaults, nothing asked.
  EXPECT_DOUBLE_EQ(left->estimate.selectivity, 0.25);
  EXPECT_DOUBLE_EQ(range->estimate.selectivity, 0.06);
}

TEST_F(PredicateFeedback, ObservedSelectivitiesReachTheStatistics) {
  // In a task of its own, which enters a database with a statistics manager; predicates
  // and nodes live in the task's heap and go before it ends.
  run_in_one_task(TaskMode::Fiber, [&] {
    TestPredContext ctx;
    NodePool pool;
    enter_database();
    ASSERT_NE(database_, nullptr);
    auto column_of = [&](void** link) {
      ExprNode* n = pool.variable(TC_INT);
      expr_set_source(n, link);
      return n;
    };
    ExprNode* col_a = column_of(link_a_);
    ExprNode* col_b = column_of(link_b_);
    ExprNode* k = pool.constant(TC_INT, {false, 0, {}});
    ExprNode* lo = pool.constant(TC_INT, {false, -2, {}});
    ExprNode* hi = pool.constant(TC_INT, {false, 2, {}});
    CmpPred* cmp = pred_new_comparison(&ctx, CMP_KIND_GT, k, col_a, nullptr, col_a, k, nullptr);
    EXPECT_EQ(cmp->estimate.selectivity, 0.125);  // from the statistics
    EXPECT_EQ(cmp->estimate.source, EST_SOURCE_HISTOGRAM);
    RangePred* range = pred_new_range(&ctx, col_a, lo, hi, col_a, lo, hi, CMP_KIND_GE, CMP_KIND_LE);
    EXPECT_EQ(range->estimate.selectivity, 0.0625);
    IsNullPred* is_null = pred_new_is_null(&ctx, col_a);
    EXPECT_DOUBLE_EQ(is_null->estimate.selectivity, 0.06);  // no answer: the default
    CmpPred* other_table = pred_new_comparison(&ctx, CMP_KIND_EQ, col_b, k, col_b, nullptr, nullptr, k);
    JunctionPred* all = pred_new_and(&ctx, cmp, range);
    ASSERT_TRUE(pred_junction_add(all, other_table));
    EXPECT_EQ(order(all), (std::vector<PredicateNode*>{range, cmp, other_table}));
    // A scan of 10 rows: values -4..5 (no NULLs).
    for (int v = -4; v <= 5; ++v) {
      NodePool::set(col_a, TC_INT, {false, v, {}});
      NodePool::set(col_b, TC_INT, {false, v, {}});
      pred_evaluate(all);
      pred_evaluate(is_null);
    }
    pred_feedback(all, &table_a_, 10);
    pred_feedback(is_null, &table_a_, 10);
    // The range held for 5 of the 10 rows. The comparison 0 > col, seen from the column as
    // col < 0, ran only where the range held and was true twice: 2 of the 10 scanned rows.
    // IS NULL never held. The other table's comparison reports nothing and keeps its counts.
    std::map<int, double> got;
    for (const auto& r : stats_.reports) {
      EXPECT_EQ(r.column, col_a);
      got[r.kind] = r.observed;
    }
    ASSERT_EQ(stats_.reports.size(), 3u);
    EXPECT_DOUBLE_EQ(got[CMP_KIND_LT], 0.2);
    EXPECT_DOUBLE_EQ(got[CMP_KIND_RANGE], 0.5);
    EXPECT_DOUBLE_EQ(got[0], 0.0);
    EXPECT_EQ(cmp->evaluation_count, 0u);
    EXPECT_EQ(range->true_count, 0u);
    EXPECT_EQ(other_table->evaluation_count, 2u);
    // The IN-list form reports each value's hits against the same total.
    stats_.reports.clear();
    ExprNode* one = pool.constant(TC_INT, {false, 1, {}});
    ExprNode* three = pool.constant(TC_INT, {false, 3, {}});
    InListPred* in = pred_new_in_list(&ctx, &col_a, 1);
    pred_in_list_add_row(in, &three);
    pred_in_list_add_row(in, &one);
    pred_in_list_finish(in);
    for (int v : {1, 1, 3, 7}) {
      NodePool::set(col_a, TC_INT, {false, v, {}});
      pred_evaluate(in);
    }
    pred_feedback(in, &table_a_, 8);
    ASSERT_EQ(stats_.reports.size(), 2u);
    EXPECT_EQ(stats_.reports[0].value, one);
    EXPECT_DOUBLE_EQ(stats_.reports[0].observed, 0.25);
    EXPECT_DOUBLE_EQ(stats_.reports[1].observed, 0.125);
    EXPECT_EQ(*in->hits(0), 0u);
    leave_database();
  });
}

}  // namespace predicate_estimates_test
