// Join members, groups and outer-join links built by hand over a query block: member,
// join and neighbour sets, strategies applying their predicates, the best-plan slots, the
// dependency sets of outer-join links, and the planner rules that need no SQL, as tables of
// cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "optimizer/join_table.h"
#include "optimizer/join_table_services.h"
#include "optimizer/planner.h"
#include "optimizer/predicate_classes.h"
#include "predicate_test_support.h"
#include "sql/query_nodes.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"

namespace join_group_test {

using pred_test::NodePool;
using pred_test::TestPredContext;

// These tests build join members, predicates and outer-join links by hand over a bare query block,
// then compare the sets, flags and figures the planner derives with literal lists. The fixture
// owns the optimizer, one block and a predicate list. Tables are known by their position in the
// block's table list and predicates by their position in the predicate list, so creation order
// decides the numbers in the expectations. A test makes its tables first, then predicates or
// links, prepares the group or link, and only then places members and applies strategies. The
// planner rule tests reuse the optimizer but mostly make planners of their own.
class JoinGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    err_clear();
    // The optimizer receives the addresses of token_ and flags_, so both are fixture members and
    // stay valid for as long as it exists.
    optimizer_ = opt_alloc_optimizer(&token_, nullptr, nullptr, &flags_);
    ASSERT_NE(optimizer_, nullptr);
    block_ = opt_new<QueryBlockPlanner>(optimizer_, PLANNER_QUERY_HEAP_TAG, optimizer_, nullptr, false, true);
    ASSERT_NE(block_, nullptr);
    preds_ = optlist_new(block_, 4, false);
  }
  void TearDown() override {
    // Predicates first (their table sets live over the block's list), then the block.
    for (PredicateNode* p : made_) p->state_flags = 0;
    // Detaches the predicate list before the block is destroyed, because preds_ is the fixture's
    // own and is deleted separately afterwards.
    block_->predicates = nullptr;
    opt_destroy(block_);
    optlist_delete(preds_);
    opt_delete_optimizer(optimizer_);
    err_clear();
  }
  // The first table made in a test takes position 0, the next 1 and so on. Those positions are
  // what predicate() takes and what the table sets report. The correlation name serves order(),
  // which reads it back.
  JoinTable* table(const char* name) {
    JoinTable* t = opt_new_join_table(nullptr, block_, JOIN_REF_ORDINARY, nullptr);
    EXPECT_NE(t, nullptr);
    t->correlation = name;
    return t;
  }
  // A predicate over the given table positions with a selectivity.
  PredicateNode* predicate(std::vector<uint16_t> tables, double selectivity = 0.5) {
    // The IS NULL test over a variable is only a carrier. Which tables the predicate refers to is
    // decided by the reference set filled in below, so an empty argument gives a predicate with an
    // empty set, not a null one.
    PredicateNode* p = pred_new_is_null(&context_, pool_.variable(pred_test::TC_INT));
    EXPECT_NE(p, nullptr);
    p->reference_set = optbits_new(nullptr, block_->tables);
    for (uint16_t t : tables) optbits_add(p->reference_set, t);
    p->estimate.selectivity = selectivity;
    // The position taken here is the predicate's number in every predicate set the tests check.
    optlist_append(preds_, p);
    made_.push_back(p);
    return p;
  }
  static bool applied(const PredicateNode* p) { return (p->state_flags & PRED_STATE_MARK) != 0; }
  // Turns a bit set into a vector so that it can be compared with a literal list. The iterator
  // answers a negative number when it is exhausted, hence the signed loop variable.
  static std::vector<int> members(const OptBitSet* set) {
    std::vector<int> out;
    OptBitIter it;
    optbits_iter_start(&it, set);
    for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) out.push_back(i);
    return out;
  }
  // Names of the members in join order. A negative slot follows the working chain through
  // successor; any other slot starts at the saved first member and must follow that slot's own
  // successor links, since the working links may have changed after the save.
  std::vector<std::string> order(JoinGroup* g, int slot = -1) {
    std::vector<std::string> out;
    JoinMember* m = slot < 0 ? g->working.first : g->best[slot].first;
    for (; m != nullptr; m = slot < 0 ? m->successor : m->slots[slot].successor) {
      // The downcast holds only for groups whose members are plain tables, so a group with nested
      // groups must not be passed to order().
      out.push_back(static_cast<JoinTable*>(m)->correlation);
    }
    return out;
  }

  int token_ = 0;
  uint32_t flags_ = 0;
  QueryOptimizer* optimizer_ = nullptr;
  QueryBlockPlanner* block_ = nullptr;
  OptPtrList* preds_ = nullptr;
  NodePool pool_;
  TestPredContext context_;
  std::vector<PredicateNode*> made_;
};

// Predicates are numbered as they are made: ab is 0, bb is 1, none is 2 and bc is 3. The test
// places a, b and c in turn, saves the order, undoes it and brings it back from the slot.
TEST_F(JoinGroupTest, MemberSetsStrategiesAndSlots) {
  JoinTable* a = table("a");
  JoinTable* b = table("b");
  JoinTable* c = table("c");
  PredicateNode* ab = predicate({0, 1}, 0.1);
  PredicateNode* bb = predicate({1}, 0.5);
  PredicateNode* none = predicate({}, 0.9);
  PredicateNode* bc = predicate({1, 2}, 0.2);
  JoinGroup* g = opt_new_join_group(block_, block_->tables, nullptr, preds_, nullptr, nullptr);
  ASSERT_NE(g, nullptr);
  block_->group = g;
  ASSERT_EQ(opt_prepare_group(g), 1);
  EXPECT_EQ(g->member_count(), 3u);
  EXPECT_EQ(members(a->member_predicates), (std::vector<int>{0}));
  EXPECT_EQ(members(a->join_predicates), (std::vector<int>{0}));
  // Neighbours are the union of the tables of the member's join predicates, so a member appears
  // among its own: ab gives a the set {0, 1}, while b gains table 2 from bc.
  EXPECT_EQ(members(a->neighbours), (std::vector<int>{0, 1}));
  EXPECT_EQ(members(b->member_predicates), (std::vector<int>{0, 1, 3}));
  // Predicate 1 refers to b alone, so it counts as a member predicate but not as a join predicate.
  EXPECT_EQ(members(b->join_predicates), (std::vector<int>{0, 3}));
  EXPECT_EQ(members(b->neighbours), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(members(c->member_predicates), (std::vector<int>{3}));
  EXPECT_EQ(members(g->no_table_predicates), (std::vector<int>{2}));

  // A member predicate whose table set is empty is applied as soon as the member is.
  optbits_add(a->member_predicates, 2);
  join_member_place_after(a, nullptr);
  ASSERT_EQ(opt_apply_strategy(a, nullptr, JOIN_METHOD_NONE), 1);
  EXPECT_TRUE(applied(none));
  // Applying a cannot apply ab, because table 1 is not placed yet.
  EXPECT_FALSE(applied(ab));
  EXPECT_EQ(a->method, JOIN_METHOD_NONE);
  // Scoring counts before b is placed.
  EXPECT_DOUBLE_EQ(opt_sel_product(b), 0.1 * 0.5);
  // Only ab links b with a. The product above likewise leaves out bc, whose table 2 is not placed,
  // and so is 0.1 times 0.5.
  EXPECT_EQ(opt_count_edges(b, a), 1u);
  // The two are ab and bc; bb is unapplied too but is not in the set passed in.
  EXPECT_EQ(opt_count_unapplied(b, b->join_predicates), 2u);
  EXPECT_EQ(opt_count_evaluable(b), 1u);
  join_member_place_after(b, a);
  // The forward link is set by hand here. These links form the chain that is saved below and that
  // order() walks after the restore.
  a->successor = b;
  ASSERT_EQ(opt_apply_strategy(b, nullptr, 1), 1);
  EXPECT_TRUE(applied(ab));
  EXPECT_TRUE(applied(bb));
  EXPECT_FALSE(applied(bc));
  // With b placed, bc is the one predicate of c that can be evaluated, so the product is its
  // selectivity alone.
  EXPECT_DOUBLE_EQ(opt_sel_product(c), 0.2);
  join_member_place_after(c, b);
  b->successor = c;
  ASSERT_EQ(opt_apply_strategy(c, nullptr, 1), 1);
  EXPECT_TRUE(applied(bc));
  EXPECT_EQ(members(g->working.placed), (std::vector<int>{0, 1, 2}));
  join_group_save_best(g);
  EXPECT_EQ(members(g->best[0].order_predicates), (std::vector<int>{0, 1, 2, 3}));

  // Undo the order: nothing placed, nothing applied.
  opt_undo_strategy(c);
  // Strategies are undone from the last member back to the first, the reverse of the order in
  // which they were applied.
  opt_undo_strategy(b);
  opt_undo_strategy(a);
  EXPECT_TRUE(members(g->working.placed).empty());
  for (PredicateNode* p : made_) EXPECT_FALSE(applied(p));
  // UNSET differs from NONE: a was placed with NONE, meaning in the order but without a join
  // method, while an undone member has no decision at all.
  EXPECT_EQ(b->method, JOIN_METHOD_UNSET);

  // A slot made for another outer set is not chosen: the group stays as it is.
  OptBitSet* other = optbits_new(nullptr, block_->tables);
  optbits_add(other, 2);
  EXPECT_EQ(join_group_select_slot(g, other), 0);
  EXPECT_TRUE(members(g->working.placed).empty());
  optbits_delete(other);

  // The saved order comes back with its methods and applied predicates.
  join_group_restore_best(g, 0);
  EXPECT_EQ(order(g), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(members(g->working.placed), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(a->method, JOIN_METHOD_NONE);
  EXPECT_EQ(c->method, 1);
  for (PredicateNode* p : made_) EXPECT_TRUE(applied(p));
  // The slot already current: select only marks its predicates again.
  for (PredicateNode* p : made_) p->state_flags &= ~PRED_STATE_MARK;
  // The marks were cleared by hand just before, so finding them set again shows that selecting the
  // current slot does more than return 1.
  EXPECT_EQ(join_group_select_slot(g, g->best[0].outer), 1);
  for (PredicateNode* p : made_) EXPECT_TRUE(applied(p));
}

// Here ab is predicate 0 and bb is predicate 1. The same placement as in the test above is made
// with code 2, to separate what the strategy itself applied from what the join applied afterwards.
TEST_F(JoinGroupTest, CodesTwoToFourSeeOnlyTheOuterTablesAndTheMember) {
  JoinTable* a = table("a");
  JoinTable* b = table("b");
  PredicateNode* ab = predicate({0, 1});
  PredicateNode* bb = predicate({1});
  JoinGroup* g = opt_new_join_group(block_, block_->tables, nullptr, preds_, nullptr, nullptr);
  block_->group = g;
  ASSERT_EQ(opt_prepare_group(g), 1);
  join_member_place_after(a, nullptr);
  ASSERT_EQ(opt_apply_strategy(a, nullptr, JOIN_METHOD_NONE), 1);
  join_member_place_after(b, a);
  ASSERT_EQ(opt_apply_strategy(b, nullptr, 2), 1);
  // The strategy saw b alone: its local predicate, not the join predicate...
  EXPECT_EQ(members(b->strategy_applied), (std::vector<int>{1}));
  // ...and the join applied the rest once b was placed after a.
  EXPECT_TRUE(applied(ab));
  EXPECT_TRUE(applied(bb));
  // The outer set was lent to the strategy and given back unchanged.
  EXPECT_TRUE(members(g->working.outer).empty());
}

// Outer-join links built by hand: the groups and the dependency sets of each kind.
TEST_F(JoinGroupTest, DependencySetsOfOuterJoinLinks) {
  // The four tables take positions 0 to 3, the numbers used in the sides below.
  table("a");
  table("b");
  table("c");
  table("d");
  struct Side {
    std::vector<uint16_t> first;
    std::vector<uint16_t> second;
    std::vector<uint16_t> outside;
  };
  // Builds one link from table positions. A table's own_link is overwritten by each later call
  // that claims it, so enclosing links must be made before the links nested in them.
  auto make = [&](bool full, const Side& s, OuterJoinLink* enclosing) {
    OuterJoinLink* l = opt_new_outer_join_link(block_, full);
    for (uint16_t t : s.first) {
      optbits_add(l->first_side, t);
      // A full link forms a group for each side, so the first side's tables belong to it as well;
      // with a left link only the second side's do.
      if (full) static_cast<JoinTable*>(optlist_get(block_->tables, t))->own_link = l;
    }
    for (uint16_t t : s.second) {
      optbits_add(l->second_side, t);
      static_cast<JoinTable*>(optlist_get(block_->tables, t))->own_link = l;
    }
    for (uint16_t t : s.outside) optbits_add(l->on_outside, t);
    if (enclosing != nullptr) oj_link_add_nested(enclosing, l);
    return l;
  };
  // a LEFT JOIN (b LEFT JOIN c) : the inner link nested in the outer one; d FULL JOIN
  // with the rest; and the ON of the inner link names d too.
  OuterJoinLink* outer = make(false, {{0}, {1, 2}, {}}, nullptr);
  // Table 2 was claimed by the outer link a moment ago and now passes to the inner one. That
  // leaves the outer group with table 1 as its only direct member.
  OuterJoinLink* inner = make(false, {{1}, {2}, {}}, outer);
  // Only the outer link is prepared; the checks on the inner link's group rely on this call
  // reaching nested links too.
  ASSERT_EQ(opt_prepare_link(outer), 1);
  EXPECT_EQ(members(inner->first_dependency), (std::vector<int>{1}));
  EXPECT_EQ(members(inner->first_group->member_tables), (std::vector<int>{2}));
  EXPECT_EQ(members(outer->first_dependency), (std::vector<int>{0}));
  EXPECT_EQ(members(outer->first_group->member_tables), (std::vector<int>{1}));
  // all_tables includes the tables of nested groups, whereas member_tables stops at the group's
  // own: {1, 2} against {1}.
  EXPECT_EQ(members(outer->first_group->all_tables), (std::vector<int>{1, 2}));
  ASSERT_EQ(optlist_count(outer->first_group->nested), 1u);
  EXPECT_EQ(optlist_get(outer->first_group->nested, 0), inner->first_group);
  EXPECT_EQ(inner->first_group->enclosing, outer->first_group);
  EXPECT_EQ(outer->representing, outer->first_group);
  // The inner group may follow b only; the outer one a only.
  OptBitSet* placed = optbits_new(nullptr, block_->tables);
  EXPECT_FALSE(oj_link_allows(inner, placed));
  EXPECT_FALSE(oj_link_allows(outer, placed));
  // With a placed the outer link's dependency {0} is met, but the inner one still waits for table
  // 1.
  optbits_add(placed, 0);
  EXPECT_TRUE(oj_link_allows(outer, placed));
  EXPECT_FALSE(oj_link_allows(inner, placed));
  optbits_add(placed, 1);
  EXPECT_TRUE(oj_link_allows(inner, placed));
  optbits_delete(placed);

  // A full link over c and d: two side groups, each depending on the other side, and a
  // combining group depending on nothing; a link whose ON names a table outside depends on
  // it too (the table stays outside the group).
  static_cast<JoinTable*>(optlist_get(block_->tables, 2))->own_link = nullptr;
  OuterJoinLink* full = make(true, {{3}, {2}, {}}, nullptr);
  ASSERT_EQ(opt_prepare_link(full), 1);
  // The sides cross over: first_group holds table 2 from the second side and depends on table 3
  // from the first, and second_group is the reverse.
  EXPECT_EQ(members(full->first_group->member_tables), (std::vector<int>{2}));
  EXPECT_EQ(members(full->first_group->dependency()), (std::vector<int>{3}));
  EXPECT_EQ(members(full->second_group->member_tables), (std::vector<int>{3}));
  EXPECT_EQ(members(full->second_group->dependency()), (std::vector<int>{2}));
  // A null dependency set means no restriction, which is why the full link is allowed below with
  // nothing placed.
  EXPECT_EQ(full->representing->dependency(), nullptr);
  EXPECT_NE(full->representing->group_flags & JOIN_GROUP_COMBINES, 0u);
  EXPECT_EQ(members(full->representing->all_tables), (std::vector<int>{2, 3}));
  OptBitSet* none = optbits_new(nullptr, block_->tables);
  EXPECT_TRUE(oj_link_allows(full, none));
  // The full link had claimed table 3. It is released because it is now on the preserved side of a
  // left link, where make() would not reset it.
  static_cast<JoinTable*>(optlist_get(block_->tables, 3))->own_link = nullptr;
  OuterJoinLink* outside = make(false, {{3}, {2}, {0}}, nullptr);
  ASSERT_EQ(opt_prepare_link(outside), 1);
  // The dependency is the first side {3} joined with the outside table {0} named by the ON
  // condition.
  EXPECT_EQ(members(outside->first_dependency), (std::vector<int>{0, 3}));
  EXPECT_EQ(members(outside->first_group->member_tables), (std::vector<int>{2}));
  optbits_delete(none);
  // Groups are the block's to destroy with its links.
}

// ---- planner rules ----------------------------------------------------------------------------

class PlannerRulesTest : public JoinGroupTest {};

// The mode is first chosen in the constructor from the distinct argument and the parse flags, then
// revised by planner_settle_mode from the members. In these cases only the "if asked" mode can
// change, and it survives only when a member asks and its method is not 5.
TEST_F(PlannerRulesTest, DistinctModesAndTheirSettlement) {
  struct Case {
    const char* name;
    bool distinct;
    uint32_t parse_flags;
    int32_t mode;
    uint32_t member_flags;
    int32_t method;
    int32_t settled;
  };
  const Case cases[] = {
      {"no distinct", false, 0x10, PLANNER_MODE_NONE, 0, 1, PLANNER_MODE_NONE},
      {"distinct", true, 0, PLANNER_MODE_DISTINCT, 0, 1, PLANNER_MODE_DISTINCT},
      {"base rows", true, 0x4, PLANNER_MODE_BASE_ROWS, JOIN_TABLE_ALLOWS_METHOD5, 1, PLANNER_MODE_BASE_ROWS},
      {"if asked, nobody asks", true, 0x10, PLANNER_MODE_BASE_IF_ASKED, 0, 1, PLANNER_MODE_NONE},
      {"if asked, a member asks", true, 0x10, PLANNER_MODE_BASE_IF_ASKED, JOIN_TABLE_ALLOWS_METHOD5, 1,
       PLANNER_MODE_BASE_IF_ASKED},
      {"if asked, answered by method 5", true, 0x10, PLANNER_MODE_BASE_IF_ASKED, JOIN_TABLE_ALLOWS_METHOD5, 5,
       PLANNER_MODE_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A whole (empty) query record: the planner reads the block's body, its row limit too.
    QuerySpecNode query{};
    ParseNode& node = query.common.header;
    node.kind = PN_QUERY_SPEC;
    node.flags = c.parse_flags;
    // The node must be filled in before this call, because the mode checked on the next line is
    // already derived from it.
    auto* p = opt_new<QueryBlockPlanner>(optimizer_, PLANNER_QUERY_HEAP_TAG, optimizer_, &node, c.distinct, true);
    EXPECT_EQ(p->mode, c.mode);
    JoinTable* t = opt_new_join_table(nullptr, p, JOIN_REF_ORDINARY, nullptr);
    t->table_flags = c.member_flags;
    t->method = c.method;
    planner_settle_mode(p);
    EXPECT_EQ(p->mode, c.settled);
    // The query record is a local of the loop, so the planner lets go of it before being
    // destroyed.
    p->parse = nullptr;
    opt_destroy(p);
  }
}

// Statistics double: a fixed number of distinct combinations.
class DistinctAnswer final : public JoinSearchServices {
 public:
  // Records how many keys were asked for. asked_keys stays 0 when the planner does not call, which
  // is how the case without GROUP BY shows that no statistics were consulted.
  double distinct_estimate(GroupedBlockPlanner*, uint32_t keys) override {
    asked_keys = keys;
    return answer;
  }
  double answer = DISTINCT_ESTIMATE_NONE;
  uint32_t asked_keys = 0;
};

// Without group items the result is one row. Otherwise it is the smaller of the distinct estimate
// and the input rows, so 900 combinations over 500 rows give 500, and a missing estimate leaves
// the input count.
TEST_F(PlannerRulesTest, GroupedEstimates) {
  DistinctAnswer stats;
  opt_set_join_search_services(&stats);
  struct Case {
    const char* name;
    uint32_t group_items;
    double distinct;
    float input_rows;
    float rows;
    uint32_t keys;
  };
  const Case cases[] = {
      {"no group by: one row", 0, 7.0, 500.0f, 1.0f, 0},
      {"no estimate: the input's", 2, DISTINCT_ESTIMATE_NONE, 500.0f, 500.0f, 2},
      {"fewer combinations than rows", 2, 7.0, 500.0f, 7.0f, 2},
      {"capped at the input", 3, 900.0, 500.0f, 500.0f, 3},
      {"at most five keys asked", 8, 40.0, 500.0f, 40.0f, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* g = opt_new<GroupedBlockPlanner>(optimizer_, PLANNER_GROUPED_HEAP_TAG, optimizer_, nullptr, false);
    g->group_item_count = c.group_items;
    stats.answer = c.distinct;
    stats.asked_keys = 0;
    // rows is both input and output: it holds the input count here and the grouped estimate after
    // the call.
    g->rows = c.input_rows;
    ASSERT_TRUE(planner_grouped_estimate(g, nullptr));
    EXPECT_FLOAT_EQ(g->rows, c.rows);
    // Eight group items still ask for only five keys.
    EXPECT_EQ(stats.asked_keys, c.keys);
    // The block over it takes the grouped member's figures.
    auto* outer = opt_new<QueryBlockPlanner>(optimizer_, PLANNER_QUERY_HEAP_TAG, optimizer_, nullptr, false, true);
    g->cost.cpu_time = 3.5f;
    ASSERT_TRUE(planner_grouped_estimate(outer, g));
    EXPECT_FLOAT_EQ(outer->rows, c.rows);
    EXPECT_FLOAT_EQ(outer->cost.cpu_time, 3.5f);
    EXPECT_DOUBLE_EQ(planner_rows_for_estimators(outer), double(c.rows));
    opt_destroy(outer);
    opt_destroy(g);
  }
  // The double is a local, so it is uninstalled before it goes out of scope.
  opt_set_join_search_services(nullptr);
}

TEST_F(PlannerRulesTest, SecondDistinctArgumentIsRefused) {
  auto* g = opt_new<GroupedBlockPlanner>(optimizer_, PLANNER_GROUPED_HEAP_TAG, optimizer_, nullptr, false);
  ExprNode* x = pool_.variable(pred_test::TC_INT);
  ExprNode* y = pool_.variable(pred_test::TC_INT);
  EXPECT_TRUE(planner_add_distinct_arg(g, x));
  EXPECT_TRUE(planner_add_distinct_arg(g, x));  // a repeat of the same one is ignored
  EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
  EXPECT_FALSE(planner_add_distinct_arg(g, y));
  EXPECT_EQ(err_current_number(), uint32_t(ERR_SECOND_DISTINCT_ARGUMENT));
  // The refused argument leaves the first one in place.
  EXPECT_EQ(g->distinct_argument, x);
  err_clear();
  opt_destroy(g);
}

// A copy is needed when the target's definition is also read by another table planner, unless a
// row limit of exactly one applies; a limit of two still needs it.
TEST_F(PlannerRulesTest, UpdateCopiesOnlyWhenItMust) {
  // Two table planners of the statement read one definition; the first is the target.
  TableDef def;
  TableRefNode ref1{};
  TableRefNode ref2{};
  auto* t1 = opt_new<TablePlanner>(optimizer_, PLANNER_TABLE_HEAP_TAG, optimizer_, &ref1);
  auto* t2 = opt_new<TablePlanner>(optimizer_, PLANNER_TABLE_HEAP_TAG, optimizer_, &ref2);
  t1->table = &def;
  t2->table = &def;
  // Both planners are registered with the optimizer so that the update can find the second reader.
  // The update planner is not registered, so it is destroyed on its own at the end.
  ASSERT_TRUE(opt_add_planner_element(optimizer_, t1));
  ASSERT_TRUE(opt_add_planner_element(optimizer_, t2));
  auto* u = opt_new<UpdatePlanner>(optimizer_, PLANNER_UPDATE_HEAP_TAG, optimizer_, nullptr, false);
  JoinTable* target = opt_new_join_table(t1, u, JOIN_REF_ORDINARY, nullptr);
  target->table_flags |= JOIN_TABLE_CHANGE_TARGET;
  struct Case {
    const char* name;
    int32_t limit_mode;
    int32_t limit_count;
    bool second_read;
    bool copy;
  };
  const Case cases[] = {
      {"target read twice", 0, 1, true, true},
      {"row limit of one", 1, 1, true, false},
      {"row limit of two", 1, 2, true, true},
      {"target read once", 0, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u->limit_mode = c.limit_mode;
    u->limit_count = c.limit_count;
    // Clearing the second planner's table leaves the target as the only reader of the definition.
    t2->table = c.second_read ? &def : nullptr;
    EXPECT_EQ(planner_update_needs_copy(u), c.copy);
    // The settings start at zero, so a 1 in entries 0 and 5 can only come from the adjustment.
    CursorSettings s{{0, 0, 0, 0, 0, 0}};
    u->adjust_cursor_settings(&s);
    EXPECT_EQ(s.s[0], c.copy ? 1 : 0);
    EXPECT_EQ(s.s[5], c.copy ? 1 : 0);
  }
  opt_destroy(u);
  planner_destroy_all(optimizer_);
}

TEST_F(PlannerRulesTest, AssignmentListsOfDifferentLengthsAreRefused) {
  JoinTable* t = table("t");
  ListCell v2{nullptr, nullptr, 0};
  // v1 links to v2, giving a list of two against the single cell n1. The calls pass them both ways
  // round, so a shortage on either side is refused.
  ListCell v1{&v2, nullptr, 0};
  ListCell n1{nullptr, const_cast<char*>("a"), 0};
  EXPECT_FALSE(jt_assign_values(t, optimizer_, nullptr, &n1, &v1));
  EXPECT_EQ(err_current_number(), 417u);
  // The lengths are checked before anything is kept: a refused assignment leaves no column entries
  // on the table.
  EXPECT_EQ(t->by_column, nullptr);
  err_clear();
  EXPECT_FALSE(jt_assign_values(t, optimizer_, nullptr, &v1, &n1));
  EXPECT_EQ(err_current_number(), 417u);
  err_clear();
}

// Each kind of table consults its own switch, the noted one the option and the lettered one the
// setting. The key column cases give the other switch the opposite value, so reading the wrong one
// would fail.
TEST_F(PlannerRulesTest, KeyColumnsOfMarkedTablesAreAssignableOnlyWhenAllowed) {
  struct Case {
    const char* name;
    uint32_t table_flags;
    uint32_t column_flags;
    uint32_t option;
    bool setting;
    uint32_t row;
  };
  const Case cases[] = {
      {"plain table", 0, COL_KEY, 0, false, ERR_SUCCESS},
      {"noted table, key column, option off", TDEF_NOTED_TABLE49, COL_KEY, 0, true, ERR_COLUMN_NOT_ASSIGNABLE},
      {"noted table, key column, option on", TDEF_NOTED_TABLE49, COL_KEY, 1, true, ERR_SUCCESS},
      {"noted table, other column", TDEF_NOTED_TABLE49, 0, 0, false, ERR_SUCCESS},
      {"lettered table, key column, setting off", TDEF_FLAG_LETTER, COL_KEY, 1, false,
       ERR_COLUMN_NOT_ASSIGNABLE_SETTING},
      {"lettered table, key column, setting on", TDEF_FLAG_LETTER, COL_KEY, 0, true, ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableDef table;
    table.set_flag(c.table_flags);
    ColumnDef column;
    column.table = &table;
    column.flags = c.column_flags;
    // The success cases compare the current error number as well, so nothing may be left over from
    // before.
    err_clear();
    EXPECT_EQ(opt_check_assignable(&column, c.option, c.setting), c.row == ERR_SUCCESS);
    EXPECT_EQ(err_current_number(), c.row);
    err_clear();
  }
}

TEST_F(PlannerRulesTest, SearchWithoutTheJoinSearchIsNotAvailable) {
  JoinTable* a = table("a");
  (void)a;
  ASSERT_TRUE(planner_optimise(block_));
  EXPECT_FALSE(planner_search(block_, 100));
  EXPECT_EQ(err_current_number(), uint32_t(ERR_FATAL));  // "not available"
  err_clear();
  // A block without members is searched at once.
  auto* empty = opt_new<QueryBlockPlanner>(optimizer_, PLANNER_QUERY_HEAP_TAG, optimizer_, nullptr, false, true);
  ASSERT_TRUE(planner_search(empty, 100));
  // The test never gave this block a group, so the search itself must have supplied the one it
  // marks as searched.
  EXPECT_NE(empty->group->group_flags & JOIN_GROUP_SEARCHED, 0u);
  opt_destroy(empty);
}

TEST_F(PlannerRulesTest, SetOperationBranchModesAndSums) {
  auto* s = opt_new<SetOperationPlanner>(optimizer_, PLANNER_SET_OPERATION_HEAP_TAG, optimizer_, nullptr, false);
  std::vector<QueryBlockPlanner*> branches;
  for (int i = 0; i < 2; ++i) {
    auto* b = opt_new<QueryBlockPlanner>(optimizer_, PLANNER_QUERY_HEAP_TAG, optimizer_, nullptr, false, true);
    // The branches have 10 and 20 rows and different cost flags, so the sum of 30 and the union of
    // the flags show that both were counted.
    b->rows = float(10 * (i + 1));
    b->cost.read_time = 1.0f;
    b->cost.flags = i == 0 ? PLAN_COST_SORTS : PLAN_COST_MERGE_JOIN;
    auto* t = opt_new<JoinTable>(s, JOIN_TABLE_HEAP_TAG, b, nullptr, JOIN_REF_ORDINARY, nullptr);
    // The list pointer is passed by address because the first call creates the list.
    optlist_add(t, &s->branches, 2, s);
    branches.push_back(b);
  }
  ASSERT_TRUE(setop_sum_costs(s));
  EXPECT_FLOAT_EQ(s->rows, 30.0f);
  EXPECT_FLOAT_EQ(s->cost.read_time, 2.0f);
  EXPECT_EQ(s->cost.flags, PLAN_COST_SORTS | PLAN_COST_MERGE_JOIN);
  // Blocks without a group answer 2; equal answers pass through; duplicates eliminated: 0.
  EXPECT_EQ(setop_branch_mode(s, 0), 2);
  s->mode = PLANNER_MODE_DISTINCT;
  EXPECT_EQ(setop_branch_mode(s, 0), 0);
  // The set operation goes first, since its branch tables refer to the blocks; the blocks
  // themselves are destroyed by the test.
  opt_destroy(s);
  for (QueryBlockPlanner* b : branches) opt_destroy(b);
}

}  // namespace join_group_test
