// The join-order search over real statements: SQL is parsed and bound, the planner classes
// build their members and groups, and the search (access paths, strategies, the budget,
// user-supplied plans, the random start) fills the best-plan slots, which the tests read the
// way plan construction does: the order of slot 0, each member's join-method code and access
// path, and each key column's chosen predicates. The tables carry indexes and row counts.
#include "join_search_test_support.h"

namespace join_search_test {

// ---- Access paths on known schemas --------------------------------------------------------------

TEST_F(JoinSearchTest, PrimaryKeyEqualityUsesTheFullKeyPrefix) {
  QueryBlockPlanner* b = optimise("select * from p2 where p2.a = 1 and p2.b = 2 and p2.c = 3");
  ASSERT_NE(b, nullptr) << error_;
  const std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].method, JOIN_METHOD_NONE) << "a single-member group gets code 12";
  EXPECT_EQ(o[0].path, "p2_pk") << text(o);
  AccessPath* pk = b->group->best[0].first->slots[0].path;
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->accumulator.count, 2u) << "both key columns bound";
  ASSERT_EQ(pk->usage_count(), 2u);
  EXPECT_NE(pk->usage(0)->chosen, nullptr);
  EXPECT_NE(pk->usage(1)->chosen, nullptr);
  EXPECT_LE(pk->rows, 1.0);
  KeyBound bounds[4];
  ASSERT_EQ(ap_key_bounds(pk, bounds, 4), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(bounds[i].key_position, i);
    EXPECT_EQ(bounds[i].kind, CMP_KIND_EQ);
    EXPECT_NE(bounds[i].value, nullptr);
    EXPECT_EQ(bounds[i].column, pk->index->keys[i].column);
  }
  // The unique index bound on all key columns made the other indexed paths unusable.
  JoinTable* t = member(b, "p2");
  ASSERT_NE(path_named(t, "p2_a"), nullptr);
  ASSERT_NE(path_named(t, "p2_c"), nullptr);
  EXPECT_FALSE(path_named(t, "p2_a")->usable());
  EXPECT_FALSE(path_named(t, "p2_c")->usable());
  EXPECT_TRUE(path_named(t, USER_PLAN_SCAN_LABEL)->usable());
}

TEST_F(JoinSearchTest, PathChoicesOnOneTable) {
  struct Case {
    const char* sql;
    const char* path;
    uint32_t bound;  // key columns the chosen path binds
  } cases[] = {
      {"select * from p1 where p1.k = 7", "p1_pk", 1},
      {"select * from p1 where p1.v = 7", USER_PLAN_SCAN_LABEL, 0},
      {"select * from p1", USER_PLAN_SCAN_LABEL, 0},
      // Only the first key column bound: the one-column index on it is as good, the
      // two-column key still bounds a prefix.
      {"select * from p2 where p2.c = 5", "p2_c", 1},
      {"select * from p2 where p2.a > 1 and p2.a < 5", "p2_a", 1},
      // An equality on a and a range on b: the index on a binds all its key columns, which
      // makes the primary key (a bound, b only by a range) unusable when no order is required.
      {"select * from p2 where p2.a = 1 and p2.b > 3", "p2_a", 1},
  };
  for (const Case& c : cases) {
    QueryBlockPlanner* b = optimise(c.sql);
    ASSERT_NE(b, nullptr) << c.sql;
    const std::vector<Step> o = order(b->group);
    ASSERT_EQ(o.size(), 1u) << c.sql;
    if (std::string(c.path) == "p2_a" && std::string(c.sql).find("> 1") != std::string::npos) {
      // Both p2_a and the primary key bound a on a range; either is right, never the scan.
      EXPECT_NE(o[0].path, USER_PLAN_SCAN_LABEL) << c.sql;
    } else {
      EXPECT_EQ(o[0].path, c.path) << c.sql;
    }
    AccessPath* p = b->group->best[0].first->slots[0].path;
    if (p != nullptr && p->index != nullptr) {
      uint32_t bound = 0;
      for (uint32_t i = 0; i < p->usage_count(); ++i) bound += kcu_has_choice(p->usage(i)) ? 1 : 0;
      EXPECT_EQ(bound, c.bound) << c.sql;
    }
  }
}

TEST_F(JoinSearchTest, EqualityChoiceFollowsSelectivityAndSource) {
  // Two equality predicates bound p1.k (through p2.a and p2.b); their estimates are set by
  // the cases, then the key column chooses with p2 available.
  QueryBlockPlanner* b = optimise("select * from p1, p2 where p1.k = p2.a and p1.k = p2.b");
  ASSERT_NE(b, nullptr) << error_;
  JoinTable* t = member(b, "p1");
  AccessPath* pk = path_named(t, "p1_pk");
  ASSERT_NE(pk, nullptr);
  KeyColumnUsage* u = pk->usage(0);
  ASSERT_NE(u->equality, nullptr);
  std::vector<PredicateNode*> eq;
  OptBitIter it;
  optbits_iter_start(&it, u->equality);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    eq.push_back(static_cast<PredicateNode*>(optlist_get(t->enclosing->predicates, uint32_t(i))));
  }
  ASSERT_EQ(eq.size(), 2u);
  OptBitSet* tables = optbits_new(b, b->tables);
  optbits_add(tables, member(b, "p2")->position);
  struct Case {
    const char* name;
    double sel0;
    uint16_t src0;
    double sel1;
    uint16_t src1;
    int chosen;
  } cases[] = {
      {"equal selectivities: the later one", 0.05, EST_SOURCE_FIXED, 0.05, EST_SOURCE_FIXED, 1},
      {"the later one is more selective", 0.05, EST_SOURCE_FIXED, 0.01, EST_SOURCE_FIXED, 1},
      {"the earlier one is more selective", 0.01, EST_SOURCE_FIXED, 0.05, EST_SOURCE_FIXED, 0},
      {"the earlier one from index statistics stays", 0.05, EST_SOURCE_INDEX, 0.01, EST_SOURCE_FIXED, 0},
      {"a histogram estimate ends the walk", 0.2, EST_SOURCE_HISTOGRAM, 0.001, EST_SOURCE_FIXED, 0},
      {"a later histogram estimate wins", 0.001, EST_SOURCE_FIXED, 0.2, EST_SOURCE_HISTOGRAM, 1},
  };
  for (const Case& c : cases) {
    eq[0]->estimate.selectivity = c.sel0;
    eq[0]->estimate.source = c.src0;
    eq[1]->estimate.selectivity = c.sel1;
    eq[1]->estimate.source = c.src1;
    SelectivityAccumulator acc;
    ASSERT_EQ(kcu_choose_equality(u, tables, &acc), 1) << c.name;
    EXPECT_EQ(u->chosen, eq[size_t(c.chosen)]) << c.name;
    EXPECT_DOUBLE_EQ(acc.product, c.chosen == 0 ? c.sel0 : c.sel1) << c.name;
    EXPECT_EQ(acc.count, 1u) << c.name;
    EXPECT_EQ(acc.flags & SEL_ACC_SINGLE_TABLE, 0u) << c.name << ": the choice spans two tables";
  }
  // Without p2 available neither qualifies; evaluable in advance, one does.
  SelectivityAccumulator acc;
  optbits_clear(tables);
  EXPECT_EQ(kcu_choose_equality(u, tables, &acc), 0);
  eq[0]->state_flags |= PRED_STATE_IN_ADVANCE;
  EXPECT_EQ(kcu_choose_equality(u, tables, &acc), 1);
  EXPECT_EQ(u->chosen, eq[0]);
  eq[0]->state_flags &= ~PRED_STATE_IN_ADVANCE;
  kcu_clear(u);
  optbits_delete(tables);
}

TEST_F(JoinSearchTest, RangeBoundsOnOneKeyColumn) {
  struct Case {
    const char* where;
    bool lower, upper;
  } cases[] = {
      {"p2.c > 3 and p2.c < 9", true, true},
      {"p2.c >= 3 and p2.c <= 9", true, true},
      {"p2.c > 3", true, false},
      {"p2.c < 9", false, true},
      {"3 < p2.c and 9 > p2.c", true, true},  // the column on the right: kinds seen from it
  };
  for (const Case& c : cases) {
    QueryBlockPlanner* b = optimise(std::string("select * from p2 where ") + c.where);
    ASSERT_NE(b, nullptr) << c.where;
    AccessPath* p = path_named(member(b, "p2"), "p2_c");
    ASSERT_NE(p, nullptr) << c.where;
    ap_cost_for_tables(nullptr, p);
    ASSERT_TRUE(p->usable()) << c.where;
    PredicateNode* chosen[4];
    const uint32_t n = kcu_chosen_predicates(p->usage(0), chosen, 4);
    EXPECT_EQ(n, uint32_t(c.lower) + uint32_t(c.upper)) << c.where;
    // Without statistics the two bounds' selectivities multiply.
    double expected = 1.0;
    for (uint32_t i = 0; i < n; ++i) expected *= chosen[i]->estimate.selectivity;
    EXPECT_DOUBLE_EQ(p->accumulator.product, expected) << c.where;
    EXPECT_NE(p->accumulator.flags & SEL_ACC_SINGLE_TABLE, 0u) << c.where;
    // As plan construction reads them: lower bounds first-kind GT/GE, upper LT/LE.
    KeyBound kb[4];
    const uint32_t nb = ap_key_bounds(p, kb, 4);
    ASSERT_EQ(nb, n) << c.where;
    int lowers = 0, uppers = 0;
    for (uint32_t i = 0; i < nb; ++i) {
      lowers += kb[i].kind == CMP_KIND_GT || kb[i].kind == CMP_KIND_GE;
      uppers += kb[i].kind == CMP_KIND_LT || kb[i].kind == CMP_KIND_LE;
      EXPECT_NE(kb[i].value, nullptr) << c.where;
    }
    EXPECT_EQ(lowers, int(c.lower)) << c.where;
    EXPECT_EQ(uppers, int(c.upper)) << c.where;
  }
}

TEST_F(JoinSearchTest, CandidateScoresAndOrder) {
  QueryBlockPlanner* b = optimise("select * from s1, s2, s3");
  ASSERT_NE(b, nullptr) << error_;
  JoinGroup* g = b->group;
  JoinTable* t1 = member(b, "s1");
  JoinTable* t2 = member(b, "s2");
  JoinTable* t3 = member(b, "s3");
  optbits_clear(g->working.placed);
  struct Case {
    const char* name;
    double rows[3];
    std::vector<std::string> expected;
  } cases[] = {
      {"equal scores: fewer rows first", {300, 200, 100}, {"s3", "s2", "s1"}},
      {"an empty member scores 100000 and comes first", {300, 0, 100}, {"s2", "s3", "s1"}},
      {"equal rows keep the listing order", {100, 100, 100}, {"s1", "s2", "s3"}},
  };
  for (const Case& c : cases) {
    t1->row_count = c.rows[0];
    t2->row_count = c.rows[1];
    t3->row_count = c.rows[2];
    JoinMember* cand[8];
    uint32_t scores[8];
    const uint16_t k = opt_list_candidates(g, nullptr, cand, 8);
    ASSERT_EQ(k, 3) << c.name << ": unconnected tables are candidates when nothing else is";
    opt_score_candidates(g, cand, nullptr, scores, k);
    opt_sort_candidates(g, cand, nullptr, scores, k);
    std::vector<std::string> got;
    for (uint16_t i = 0; i < k; ++i) got.push_back(static_cast<JoinTable*>(cand[i])->correlation);
    EXPECT_EQ(got, c.expected) << c.name;
    if (c.rows[1] == 0.0) {
      EXPECT_EQ(scores[0], SEARCH_SCORE_EMPTY) << c.name;
    }
  }
}

// ---- Join orders on known schemas ---------------------------------------------------------------

TEST_F(JoinSearchTest, UnconnectedTablesWaitUnlessAPlanIsRead) {
  QueryBlockPlanner* b = optimise("select * from p1, p2, s1 where p1.k = p2.a");
  ASSERT_NE(b, nullptr) << error_;
  JoinGroup* g = b->group;
  JoinTable* p1 = member(b, "p1");
  optbits_clear(g->working.placed);
  join_member_place_after(p1, nullptr);
  auto names = [&](bool plan) {
    TokenReader reader;
    SearchRun run;
    run.plan = plan ? &reader : nullptr;
    run.block = b;
    b->spare = &run;
    JoinMember* cand[8];
    const uint16_t k = opt_list_candidates(g, p1, cand, 8);
    b->spare = nullptr;
    std::vector<std::string> out;
    for (uint16_t i = 0; i < k; ++i) out.push_back(static_cast<JoinTable*>(cand[i])->correlation);
    return out;
  };
  EXPECT_EQ(names(false), std::vector<std::string>({"p2"})) << "s1 joins nothing placed: it waits";
  EXPECT_EQ(names(true), std::vector<std::string>({"p2", "s1"})) << "a plan may place it now";
  opt_undo_strategy(p1);
}

TEST_F(JoinSearchTest, StarJoinPutsTheMostSelectiveDimensionBeforeTheFact) {
  QueryBlockPlanner* b = optimise(
      "select * from f, s1, s2, s3 where f.d1 = s1.k and f.d2 = s2.k and f.d3 = s3.k "
      "and s1.x = 1 and s1.y = 2 and s2.x = 1 and s3.x = 1");
  ASSERT_NE(b, nullptr) << error_;
  const std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_LT(index_of(o, "s1"), index_of(o, "f")) << text(o);
  EXPECT_EQ(o[0].method, JOIN_METHOD_NONE);
  for (size_t i = 1; i < o.size(); ++i) EXPECT_NE(o[i].method, JOIN_METHOD_NONE) << text(o);
}

TEST_F(JoinSearchTest, ChainJoinPlacesConnectedTablesNextToEachOther) {
  std::string sql = "select * from ";
  std::string where = " where ";
  for (int i = 0; i < 6; ++i) sql += (i ? ", c" : "c") + std::to_string(i);
  for (int i = 0; i < 5; ++i) {
    where += (i ? " and c" : "c") + std::to_string(i) + ".b = c" + std::to_string(i + 1) + ".a";
  }
  QueryBlockPlanner* b = optimise(sql + where + " and c0.a = 3");
  ASSERT_NE(b, nullptr) << error_;
  const std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 6u);
  // Every member after the first joins one placed before it (no cross product).
  std::set<int> placed;
  for (size_t i = 0; i < o.size(); ++i) {
    const int n = std::stoi(o[i].table.substr(1));
    if (i > 0) {
      EXPECT_TRUE(placed.count(n - 1) || placed.count(n + 1)) << text(o);
    }
    placed.insert(n);
  }
  // The filtered table is reached through its primary key wherever it stands.
  const int c0 = index_of(o, "c0");
  ASSERT_GE(c0, 0);
  EXPECT_EQ(o[size_t(c0)].path, "c0_pk") << text(o);
}

// ---- Block limits and the strategies offered -----------------------------------------------------

TEST_F(JoinSearchTest, BlockSizeLimitsPathsAndMethods) {
  struct Case {
    int tables;
    uint16_t path_limit;
    int32_t restriction;
  } cases[] = {{1, 4, 0}, {4, 4, 0}, {5, 3, 1}, {9, 3, 1}, {10, 2, 2}};
  for (const Case& c : cases) {
    std::string sql = "select * from ";
    std::string where;
    for (int i = 0; i < c.tables; ++i) {
      sql += (i ? ", c" : "c") + std::to_string(i);
      if (i + 1 < c.tables) where += (i ? " and c" : " where c") + std::to_string(i) + ".b = c" + std::to_string(i + 1) + ".a";
    }
    QueryBlockPlanner* b = optimise(sql + where);
    ASSERT_NE(b, nullptr) << sql;
    EXPECT_EQ(b->path_limit, c.path_limit) << c.tables;
    EXPECT_EQ(b->restriction, c.restriction) << c.tables;
    const std::vector<Step> o = order(b->group);
    ASSERT_EQ(int(o.size()), c.tables);
    for (const Step& s : o) {
      if (c.restriction != 0) {
        EXPECT_TRUE(s.method == 1 || s.method == 4 || s.method == JOIN_METHOD_NONE) << text(o);
      }
    }
    // Every member's enumerator offers at most the block's path limit per method: count the
    // pairs of each member placed first and after its best predecessor.
    OptListIter it;
    optlist_iter_start(&it, b->tables);
    while (OptElement* e = optlist_iter_next(&it)) {
      auto* t = static_cast<JoinTable*>(e);
      std::map<int32_t, int> per_method;
      StrategyEnumerator en;
      strategy_init(&en, t);
      t->predecessor = nullptr;
      while (strategy_next(&en)) ++per_method[en.current_method()];
      for (auto& [code, n] : per_method) EXPECT_LE(n, int(c.path_limit)) << c.tables << " code " << code;
      EXPECT_LE(en.count, int16_t(STRATEGY_MAX_PAIRS));
    }
  }
}

TEST_F(JoinSearchTest, TheEnumeratorKeepsAtMostTwelvePairs) {
  // A user-supplied plan lifts the path limit; a table with many usable indexes and a
  // member with several methods would pair more than 12 times.
  table("wide", {"a", "b", "c", "d", "e", "f", "g", "h"}, 50000,
        {{"w1", {0}, false}, {"w2", {1}, false}, {"w3", {2}, false}, {"w4", {3}, false}, {"w5", {4}, false},
         {"w6", {5}, false}, {"w7", {6}, false}, {"w8", {7}, false}, {"w9", {0, 1}, false}, {"w10", {1, 2}, false},
         {"w11", {2, 3}, false}, {"w12", {3, 4}, false}, {"w13", {4, 5}, false}});
  QueryBlockPlanner* b = optimise(
      "select * from p1, wide where wide.a = p1.k and wide.b = p1.v and wide.c = 1 and wide.d = 1 and wide.e = 1 "
      "and wide.f = 1 and wide.g = 1 and wide.h = 1");
  ASSERT_NE(b, nullptr) << error_;
  JoinTable* w = member(b, "wide");
  JoinTable* p = member(b, "p1");
  ASSERT_NE(w, nullptr);
  EXPECT_GE(optlist_count(w->access_paths), 14u);
  // Place p1, then enumerate wide after it with the search's run published and a plan
  // being read (no path limit): every class stays within 12 pairs, in a fixed order.
  TokenReader reader;
  SearchRun run;
  run.plan = &reader;
  run.block = b;
  b->spare = &run;
  JoinGroup* g = b->group;
  optbits_clear(g->working.placed);
  join_member_place_after(p, nullptr);
  join_member_place_after(w, p);
  std::vector<std::pair<AccessPath*, int32_t>> first, second;
  for (auto* out : {&first, &second}) {
    StrategyEnumerator en;
    strategy_init(&en, w);
    while (strategy_next(&en)) {
      EXPECT_LE(en.count, int16_t(STRATEGY_MAX_PAIRS));
      out->push_back({en.current_path(), en.current_method()});
    }
  }
  EXPECT_EQ(first, second) << "the kept pairs are deterministic";
  {
    // Placed first with a plan being read and p1's table available from outside (as an
    // outer set would make it), wide offers its 14 usable paths with code 12: more than 12
    // usable paths are cut to 11.
    opt_undo_strategy(w);
    w->predecessor = nullptr;
    optbits_clear(g->working.placed);
    optbits_add(g->working.placed, p->position);
    join_member_place_after(w, nullptr);
    StrategyEnumerator en;
    strategy_init(&en, w);
    uint32_t pairs = 0;
    while (strategy_next(&en)) ++pairs;
    EXPECT_EQ(pairs, STRATEGY_PLAN_PATHS_CUT);
    opt_undo_strategy(w);
    optbits_clear(g->working.placed);
    join_member_place_after(p, nullptr);
    join_member_place_after(w, p);
  }
  EXPECT_FALSE(first.empty());
  opt_undo_strategy(w);
  opt_undo_strategy(p);
  b->spare = nullptr;
}

// ---- Budget and search rules ------------------------------------------------------------------

TEST_F(JoinSearchTest, BudgetRulesThroughStatements) {
  const std::string sql =
      "select * from f, s1, s2, s3 where f.d1 = s1.k and f.d2 = s2.k and f.d3 = s3.k and s1.x = 1";
  Observed seen;
  opt_set_search_observer(&Observed::note, &seen);
  // An ample budget: many complete orders.
  g_search_budget.store(100000);
  g_search_reset_period.store(100000);
  g_search_stall_limit.store(100000);
  ASSERT_NE(optimise(sql), nullptr);
  ASSERT_EQ(seen.figures.size(), 1u);
  const SearchFigures ample = seen.figures[0];
  EXPECT_GT(ample.complete_plans, 1);
  const std::string best = text(order(optimizer_ != nullptr ? static_cast<QueryBlockPlanner*>(optimizer_->root_planner)->group : nullptr));

  // Budget 0 tries only the first alternatives: one complete order, one plan per level.
  seen.figures.clear();
  g_search_budget.store(0);
  g_search_reset_period.store(0);
  QueryBlockPlanner* b = optimise(sql);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(seen.figures.size(), 1u);
  EXPECT_EQ(seen.figures[0].complete_plans, 1);
  EXPECT_EQ(seen.figures[0].plans_costed, 4);
  EXPECT_EQ(order(b->group).size(), 4u);

  // The stall limit unwinds the search: far fewer plans than the ample search.
  seen.figures.clear();
  g_search_budget.store(100000);
  g_search_reset_period.store(100000);
  g_search_stall_limit.store(2);
  b = optimise(sql);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(seen.figures.size(), 1u);
  EXPECT_LT(seen.figures[0].plans_costed, ample.plans_costed);
  EXPECT_EQ(order(b->group).size(), 4u);

  // A small budget still costs at least the floor of 3 x levels + 3 plans once a best exists.
  seen.figures.clear();
  g_search_budget.store(16);
  g_search_reset_period.store(16);
  g_search_stall_limit.store(100000);
  b = optimise(sql);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(seen.figures.size(), 1u);
  EXPECT_GE(seen.figures[0].plans_costed, 3 * 4 + 3);
  EXPECT_FALSE(best.empty());
}

TEST_F(JoinSearchTest, ANewBestNeverShrinksTheBudgetBelowTheFloor) {
  // One-row tables: every plan costs a few units, so a new best would shrink the budget to
  // its cost (under one plan per unit); the floor 3 x levels + 3 keeps 15 plans for 4 levels.
  for (int i = 0; i < 4; ++i) table("one" + std::to_string(i), {"a", "b"}, 1, {{"one" + std::to_string(i) + "_pk", {0}, true}});
  Observed seen;
  opt_set_search_observer(&Observed::note, &seen);
  g_search_budget.store(100000);
  g_search_reset_period.store(100000);
  g_search_stall_limit.store(100000);
  QueryBlockPlanner* b =
      optimise("select * from one0, one1, one2, one3 where one0.b = one1.a and one1.b = one2.a and one2.b = one3.a");
  ASSERT_NE(b, nullptr) << error_;
  ASSERT_EQ(seen.figures.size(), 1u);
  EXPECT_GE(seen.figures[0].plans_costed, 3 * 4 + 3);
  EXPECT_LE(seen.figures[0].plans_costed, 3 * 4 + 3 + 4) << "the shrunk budget bounds the search at the floor";
  EXPECT_GE(seen.figures[0].complete_plans, 1);
}

TEST_F(JoinSearchTest, OuterJoinGroupWithAClassTwoMethodIsSearchedTwice) {
  Observed seen;
  opt_set_search_observer(&Observed::note, &seen);
  QueryBlockPlanner* b = optimise("select * from p1 left outer join p2 on p1.k = p2.a where (p1.v = p2.c or p2.c is null)");
  ASSERT_NE(b, nullptr) << error_;
  ASSERT_EQ(optlist_count(b->group->nested), 1u);
  auto* inner = static_cast<JoinGroup*>(optlist_get(b->group->nested, 0));
  EXPECT_NE(inner->best[0].first, nullptr);
  EXPECT_NE(inner->best[1].first, nullptr) << "slot 1: the order that needs no outer table";
  int slot1 = 0;
  for (const SearchFigures& f : seen.figures) slot1 += f.slot == 1 ? 1 : 0;
  EXPECT_EQ(slot1, 1);
  // The top order places the preserved side first.
  const std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].table, "p1");
  EXPECT_EQ(o[1].table, "group");

  // Without a join predicate in the enclosing group, the ON equality keys the inner group:
  // it has the class-2 methods all the same (before, it had none and only the nested loop
  // joined it). An ON condition without an equality gives none.
  seen.figures.clear();
  b = optimise("select * from p1 left outer join p2 on p1.k = p2.a");
  ASSERT_NE(b, nullptr) << error_;
  inner = static_cast<JoinGroup*>(optlist_get(b->group->nested, 0));
  EXPECT_NE(inner->best[1].first, nullptr);
  b = optimise("select * from p1 left outer join p2 on p1.k < p2.a");
  ASSERT_NE(b, nullptr) << error_;
  inner = static_cast<JoinGroup*>(optlist_get(b->group->nested, 0));
  EXPECT_EQ(inner->best[1].first, nullptr);
}

TEST_F(JoinSearchTest, RandomStartStillYieldsCompleteOrders) {
  const std::string sql =
      "select * from c0, c1, c2, c3, c4, c5 where c0.b = c1.a and c1.b = c2.a and c2.b = c3.a and c3.b = c4.a "
      "and c4.b = c5.a";
  std::set<std::string> orders;
  for (int32_t seed = 1; seed <= 12; ++seed) {
    g_opt_random_choice.store(seed);
    QueryBlockPlanner* b = optimise(sql);
    ASSERT_NE(b, nullptr) << seed;
    const std::vector<Step> o = order(b->group);
    ASSERT_EQ(o.size(), 6u) << seed;
    std::set<std::string> names;
    for (const Step& s : o) names.insert(s.table);
    EXPECT_EQ(names.size(), 6u) << text(o);
    orders.insert(text(o));
  }
  g_opt_random_choice.store(0);
  EXPECT_GE(orders.size(), 1u);
}

TEST_F(JoinSearchTest, TraceWritesTheChosenOrder) {
  QueryBlockPlanner* b = optimise("select * from p1, p2 where p1.k = p2.a and p1.v = 4");
  ASSERT_NE(b, nullptr) << error_;
  std::string trace;
  opt_trace_join_order(b->group, [](void* sink, const char* t) { static_cast<std::string*>(sink)->append(t); }, &trace);
  const std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 2u);
  // Opening text, then one line per member in order: number, name, code, path, candidates.
  EXPECT_EQ(trace.rfind(SEARCH_TRACE_OPEN, 0), 0u) << trace;
  const size_t first = trace.find(" " + o[0].table + " 12 " + o[0].path);
  const size_t second = trace.find(" " + o[1].table + " " + std::to_string(o[1].method) + " " + o[1].path);
  EXPECT_NE(first, std::string::npos) << trace;
  EXPECT_NE(second, std::string::npos) << trace;
  EXPECT_LT(first, second) << trace;
  EXPECT_NE(trace.find("p1_pk" + std::string(SEARCH_TRACE_SEPARATOR)), std::string::npos) << trace;
  EXPECT_EQ(trace.substr(trace.size() - std::strlen(SEARCH_TRACE_CLOSE)), SEARCH_TRACE_CLOSE);
}

// ---- User-supplied plans ------------------------------------------------------------------------

std::string level(int number, const std::string& name, int method, const std::string& index) {
  return "<level><member>" + std::to_string(number) + "</member><name>" + name + "</name><method>" +
         std::to_string(method) + "</method><index>" + index + "</index></level>";
}

TEST_F(JoinSearchTest, UserPlansAreObeyedOrRefused) {
  const std::string sql = "select * from p1, p2 where p1.k = p2.a and p1.v = 4";
  // Unforced, p1 (filtered, smaller) comes first.
  QueryBlockPlanner* b = optimise(sql);
  ASSERT_NE(b, nullptr);
  // Forced: p2 first by a scan, then p1 by nested loops through its primary key.
  const std::string forced = "<plan> <group>\n" + level(1, "", 12, USER_PLAN_SCAN_LABEL) + "\n" +
                             level(-1, "P1", 1, "p1_pk") + "</group> </plan>";
  b = optimise(sql, forced);
  ASSERT_NE(b, nullptr) << error_;
  std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(text(o), "p2:12:*scan* p1:1:p1_pk ") << "the plan is obeyed; a correlation name ignores letter case";

  // Nested groups come first: the outer join's group (p2 through its index on the ON column),
  // then the top group with the nested group as member 2 + 100.
  const std::string oj = "select * from p1 left outer join p2 on p1.k = p2.a";
  b = optimise(oj, "<plan><group>" + level(1, "", 12, "p2_a") + "</group><group>" + level(0, "", 12, "*scan*") +
                       level(102, "", 6, USER_PLAN_NO_PATH) + "</group></plan>");
  ASSERT_NE(b, nullptr) << error_;
  o = order(b->group);
  EXPECT_EQ(text(o), "p1:12:*scan* group:6:- ");
  auto* inner = static_cast<JoinGroup*>(optlist_get(b->group->nested, 0));
  EXPECT_EQ(text(order(inner)), "p2:12:p2_a ");
  // The nested group's element names the top group's table: nothing there is a candidate.
  EXPECT_EQ(optimise(oj, "<plan><group>" + level(0, "", 12, "*scan*") + "</group><group>" + level(0, "", 12, "*scan*") +
                             level(102, "", 6, USER_PLAN_NO_PATH) + "</group></plan>"),
            nullptr);
  EXPECT_EQ(error_, uint32_t(ERR_PRED_ALREADY_IN_JUNCTION));

  struct Bad {
    const char* why;
    std::string plan;
  } bad[] = {
      {"index name in another letter case", "<plan><group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) +
                                                level(0, "", 1, "P1_PK") + "</group></plan>"},
      {"member number between tables and groups", "<plan><group>" + level(50, "", 12, USER_PLAN_SCAN_LABEL) +
                                                      level(0, "", 1, "p1_pk") + "</group></plan>"},
      {"unknown correlation name", "<plan><group>" + level(-1, "nope", 12, USER_PLAN_SCAN_LABEL) +
                                       level(0, "", 1, "p1_pk") + "</group></plan>"},
      {"a method the member does not have", "<plan><group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) +
                                                level(0, "", 9, "p1_pk") + "</group></plan>"},
      {"member number not a number", "<plan><group><level><member>x1</member><name></name><method>12</method>"
                                     "<index>*scan*</index></level>" +
                                         level(0, "", 1, "p1_pk") + "</group></plan>"},
      {"a missing close tag", "<plan><group><level><member>1</member><name></name><method>12</method>"
                              "<index>*scan*</index>" +
                                  level(0, "", 1, "p1_pk") + "</group></plan>"},
      {"too few levels", "<plan><group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) + "</group></plan>"},
      {"no root tag", "<group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) + "</group>"},
      {"cut short", "<plan><group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) + "<level><member>0"},
      {"a name longer than 127 characters", "<plan><group>" + level(-1, std::string(200, 'p'), 12, "x") +
                                                "</group></plan>"},
  };
  for (const Bad& c : bad) {
    EXPECT_EQ(optimise(sql, c.plan), nullptr) << c.why;
    EXPECT_EQ(error_, uint32_t(ERR_PRED_ALREADY_IN_JUNCTION)) << c.why;
  }
}

// ---- Concurrent optimisations with the debug log -------------------------------------------------

class JoinSearchConcurrentTest : public JoinSearchTest {};

TEST_F(JoinSearchConcurrentTest, EightOptimisationsWithTheDebugLogWriteWholeLines) {
  // Eight statements bound here, then optimised on eight threads at once with the log on.
  char path[] = "/tmp/rowan_join_search_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::snprintf(g_opt_log_path, sizeof g_opt_log_path, "%s", path);
  g_opt_log_enabled.store(true);
  const std::string sql =
      "select * from f, s1, s2, s3 where f.d1 = s1.k and f.d2 = s2.k and f.d3 = s3.k and s1.x = 1";
  struct Job {
    QueryOptimizer* optimizer = nullptr;
    uint32_t flags = 0;
    int token = 0;
    bool ok = false;
    std::string order;
  };
  // Round 0: the same statement eight times must give one order; round 1 with the random
  // start on (each search draws from its own generator).
  for (int round = 0; round < 2; ++round) {
    g_opt_random_choice.store(round == 0 ? 0 : 17);
    std::vector<Job> jobs(8);
    for (Job& j : jobs) {
      BindOutcome o = bind(sql);
      ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS));
      RecordedError e{};
      finish_bound(o.statement, &e);
      j.optimizer = opt_alloc_optimizer(&j.token, nullptr, o.statement, &j.flags);
      ASSERT_NE(j.optimizer, nullptr);
      j.optimizer->column_resolver = planner_column_node;
    }
    run_in_package(TaskMode::Thread, [&] {
      TaskGroup group(uint32_t(jobs.size()));
      for (Job& j : jobs) {
        group.spawn([&j] {
          SearchBudget driver_budget;
          opt_log_open(&driver_budget);
          BasePlanner* p = opt_new_planner(j.optimizer, opt_top_parse_node(j.optimizer));
          bool ok = p != nullptr;
          if (ok) j.optimizer->root_planner = p;
          for (int i = 0; ok && i < 3; ++i) ok = p->post_selection_check(i);
          ok = ok && p->optimise() && p->enumerate(0) && !err_pending();
          if (ok) j.order = text(order(static_cast<QueryBlockPlanner*>(p)->group));
          j.ok = ok;
          opt_log_close();
        });
      }
      group.wait();
    });
    for (Job& j : jobs) {
      EXPECT_TRUE(j.ok) << round;
      if (round == 0) {
        EXPECT_EQ(j.order, jobs[0].order);
      }
      EXPECT_EQ(std::count(j.order.begin(), j.order.end(), ' '), 4) << "a complete order: " << j.order;
      planner_destroy_all(j.optimizer);
      opt_delete_optimizer(j.optimizer);
    }
  }
  g_opt_random_choice.store(0);
  opt_log_shutdown();
  g_opt_log_enabled.store(false);
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  fclose(f);
  unlink(path);
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n') << "the log ends with a whole line";
  // Every search wrote its header line whole: sixteen searches, sixteen headers.
  size_t headers = 0;
  for (size_t at = 0; (at = all.find(std::string(OPT_LOG_HEADER) + ": levels", at)) != std::string::npos; ++at) {
    EXPECT_TRUE(at == 0 || all[at - 1] == '\n') << "a header starts its own line";
    ++headers;
  }
  EXPECT_EQ(headers, 16u);
}

}  // namespace join_search_test
