// The join-order search (see join_search.h).
#include "optimizer/join_search.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "catalog/table_def.h"
#include "optimizer/opt_log.h"
#include "optimizer/optimizer_capture.h"
#include "optimizer/predicate.h"
#include "optimizer/search_budget.h"
#include "optimizer/stats_estimates.h"
#include "optimizer/user_plan.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

// Zero tries the candidates in sorted order from the first; any other value switches on random
// starts and seeds their draws. A user plan overrides it.
std::atomic<int32_t> g_opt_random_choice{0};

namespace {

// Counts the random generators made, so that two searches under the same setting are seeded
// differently.
std::atomic<uint64_t> g_search_sequence{0};
std::atomic<SearchObserver> g_search_observer{nullptr};
std::atomic<void*> g_search_observer_user{nullptr};

// What one group search keeps: the run the strategies see, its budget and generator, and the
// candidate and score arrays of every level (level d uses the slice at d x n).
struct SearchContext : SearchRun {
  SearchBudget search_budget;
  SearchRandom random;
  bool random_start = false;
  uint32_t n = 0;
  JoinMember** candidates = nullptr;
  uint32_t* scores = nullptr;
};

// The statement's capture record, when its search is being captured.
OptcapStatement* js_capture(JoinGroup* g) {
  return g->owner != nullptr ? optcap_record_of(g->owner->optimizer) : nullptr;
}

// The outcome capture records for an order: the second search of an outer join's group
// (best-order slot 1) has outcomes of its own.
int64_t js_capture_outcome(const JoinGroup* g, bool accepted) {
  if (g->working.slot_number == 1) return accepted ? OPTCAP_ORDER_ACCEPTED_ALONE : OPTCAP_ORDER_PRUNED_ALONE;
  return accepted ? OPTCAP_ORDER_ACCEPTED : OPTCAP_ORDER_PRUNED;
}

// The downcast relies on opt_search_group, which stores its SearchContext as the block's current
// run.
SearchContext* js_context(JoinGroup* g) { return static_cast<SearchContext*>(strategy_current_run(g->owner)); }

// An error already pending is kept, so a first cause such as running out of memory is not replaced
// by the missing join order.
void js_fail() {
  if (!err_pending()) err_set(ERR_PRED_ALREADY_IN_JUNCTION);  // row 151: no join order
}

// The log's view of the order under construction.
class OrderLogView final : public SearchBudgetBlock {
 public:
  explicit OrderLogView(JoinGroup* g) : group(g) {}
  uint32_t log_node_count() override {
    uint32_t n = 0;
    for (JoinMember* m = group->working.first; m != nullptr && n < 0xFFFF; m = m->successor) ++n;
    return n;
  }
  // Walks from the head of the order for each node asked for. Past the end the outputs are left as
  // the caller set them.
  void log_node(uint32_t i, int* kind, double* rows, const char** method, double* cost) override {
    JoinMember* m = group->working.first;
    for (uint32_t k = 0; m != nullptr && k < i; ++k) m = m->successor;
    if (m == nullptr) return;
    *kind = m->method;
    *rows = m->running_rows;
    *cost = m->running_cost;
    // The join method's name is the default; a table read through an index reports the name of its
    // access path instead.
    const JoinMethodInfo* info = join_method_info(m->method);
    *method = info != nullptr ? info->name : nullptr;
    if (m->node_kind() == JOIN_MEMBER_KIND_TABLE) {
      auto* t = static_cast<JoinTable*>(m);
      if (t->current_path != nullptr && t->current_path->index != nullptr) *method = ap_plan_name(t->current_path);
    }
  }
  JoinGroup* group;
};

// Whether the group, as a member of its enclosing group, has a class-2 join method.
bool js_has_class2(JoinGroup* g) {
  JoinGroup* e = g->enclosing;
  // Its ON equalities (link keys) key it too; a user plan gives each group's order once, in
  // the order its groups are searched, so no second search reads it.
  const bool user_plan = g->owner != nullptr && g->owner->optimizer != nullptr &&
                         opt_user_plan_reader(g->owner->optimizer) != nullptr;
  const bool joined = (g->join_predicates != nullptr && !optbits_is_empty(g->join_predicates)) ||
                      (!user_plan && g->link_keys != nullptr && !optbits_is_empty(g->link_keys));
  if (e == nullptr || !joined) return false;
  // These are the codes the group would get as a member of its enclosing group. If that group
  // combines two blocks, code 11 is the one class-2 choice; otherwise 9 or 8 will do, and one left
  // unsuppressed is enough.
  const JoinMethodCandidates c =
      join_method_candidate_codes(true, e->member_count() > 1, (e->group_flags & JOIN_GROUP_COMBINES) != 0, false);
  const OptimizerSwitches* sw = g->owner != nullptr && g->owner->optimizer != nullptr ? &g->owner->optimizer->switches : nullptr;
  for (uint32_t i = 0; i < c.count; ++i) {
    if (join_method_class(c.codes[i]) == 2 && !join_method_suppressed(sw, c.codes[i])) return true;
  }
  return false;
}

void js_unmark_clear(JoinGroup* g, OptBitSet* set) {
  if (set == nullptr) return;
  OptBitIter it;
  optbits_iter_start(&it, set);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    if (auto* p = static_cast<PredicateNode*>(optlist_get(g->predicates, uint32_t(i)))) p->state_flags &= ~PRED_STATE_MARK;
  }
  optbits_clear(set);
}

// Steps 4 and 5 of a group's optimisation: the sets and the predicates evaluable at once.
void js_start_state(JoinGroup* g, JoinMember* outer_member, int32_t slot, bool with_dependency) {
  g->working.slot_number = slot;
  g->working.outer_member = outer_member;
  g->working.first = nullptr;
  optbits_clear(g->working.outer);
  optbits_clear(g->working.placed);
  // With the dependency, the search treats the outer tables the group refers to as already
  // available; without it, the order has to stand on the group's own tables.
  if (with_dependency && g->link != nullptr) {
    optbits_union(g->working.outer, g->dependency());
    optbits_union(g->working.placed, g->dependency());
  }
  const uint32_t n = optlist_count(g->predicates);
  for (uint32_t i = 0; i < n; ++i) {
    auto* p = static_cast<PredicateNode*>(optlist_get(g->predicates, i));
    // A predicate marked elsewhere is left out of start_predicates, because js_reset_state would
    // later clear its mark along with the rest.
    if (p == nullptr || (p->state_flags & PRED_STATE_MARK) != 0) continue;
    const OptBitSet* tables = opt_predicate_table_set(p);
    // With group tables {1, 2} and outer {5}, a predicate over {5} is marked at once, one over {1,
    // 5} is left for the search, and one over {7} stays unmarked because 7 is not available.
    if (tables != nullptr && optbits_intersects(tables, g->all_tables)) continue;
    if (tables == nullptr || optbits_is_empty(tables) || optbits_is_subset(tables, g->working.outer)) {
      optbits_add(g->working.start_predicates, i);
      p->state_flags |= PRED_STATE_MARK;
    }
  }
}

void js_reset_state(JoinGroup* g) {
  optbits_clear(g->working.outer);
  optbits_clear(g->working.placed);
  g->working.slot_number = 2;
  // Taking the marks back lets a second search of the same group start with these predicates
  // unapplied again.
  js_unmark_clear(g, g->working.start_predicates);
  js_unmark_clear(g, g->working.order_predicates);
  g->working.first = nullptr;
  g->working.rows = 0.0;
  g->working.cost = 0.0;
  g->working.record.clear();
}

bool js_plan_strategy_matches(const PlanStep& step, JoinMember* m, const StrategyEnumerator& e) {
  const int32_t code = e.current_method();
  // The plan names the first member's method as code 12 while the enumerator may still answer 13,
  // so the two count as equal. Groups, and tables without a path, are compared under
  // USER_PLAN_NO_PATH.
  if ((code == JOIN_METHOD_UNSET ? JOIN_METHOD_NONE : code) != step.method) return false;
  const char* name = m->node_kind() == JOIN_MEMBER_KIND_TABLE ? ap_plan_name(e.current_path()) : USER_PLAN_NO_PATH;
  if (m->node_kind() == JOIN_MEMBER_KIND_TABLE && e.current_path() == nullptr) name = USER_PLAN_NO_PATH;
  return std::strcmp(name, step.index) == 0;
}

}  // namespace

void opt_set_search_observer(SearchObserver observer, void* user) {
  // The user pointer is published before the observer, and opt_search_group loads the two in the
  // opposite order, so a search that sees a newly set observer does not see a user pointer older
  // than it.
  g_search_observer_user.store(user, std::memory_order_release);
  g_search_observer.store(observer, std::memory_order_release);
}

// ---- Random draws --------------------------------------------------------------------------------

uint64_t SearchRandom::next() {
  // A SplitMix64 step: the state advances by a fixed odd constant and the result is a mix of it,
  // so any seed works, 0 included.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint32_t SearchRandom::below(uint32_t n) {
  if (n == 0) return 0;
  // The draw scaled to 0..n (53 bits of the draw as a fraction); n itself counts as n - 1.
  const double f = double(next() >> 11) * (1.0 / 9007199254740992.0);
  // A draw whose upper 53 bits equal 2^52 is the fraction 0.5, and with n = 5 the product 2.5 is
  // cut to 2.
  const uint32_t r = uint32_t(f * double(n));
  return r >= n ? n - 1 : r;
}

SearchRandom search_random_for_run(int32_t setting) {
  SearchRandom r;
  // The setting passes through uint32_t first, so a negative one is not sign-extended into the
  // upper half of the seed.
  r.state = uint64_t(uint32_t(setting)) * 0x100000001B3ull ^
            (g_search_sequence.fetch_add(1, std::memory_order_relaxed) * 0xD6E8FEB86659FD93ull);
  return r;
}

// ---- Candidates --------------------------------------------------------------------------------

uint16_t opt_list_candidates(JoinGroup* g, JoinMember* previous, JoinMember** out, uint32_t capacity) {
  SearchContext* ctx = js_context(g);
  // The result lists tables with two or more edges to the previous member, then nested groups,
  // then connected tables, then unconnected ones. This order still matters after sorting, where it
  // settles full ties.
  const bool plan = ctx != nullptr && ctx->plan != nullptr;
  QueryBlockPlanner* block = g->owner;
  const OptBitSet* placed = g->working.placed;
  uint32_t n = 0;
  // Bands A (connected to what is placed) and B (unconnected) follow the direct candidates.
  JoinMember* band_a[64];
  JoinMember* band_b[64];
  std::unique_ptr<JoinMember*[]> spill_a, spill_b;
  JoinMember** a = band_a;
  JoinMember** b = band_b;
  if (capacity > 64) {
    spill_a.reset(new (std::nothrow) JoinMember*[capacity]);
    spill_b.reset(new (std::nothrow) JoinMember*[capacity]);
    if (spill_a == nullptr || spill_b == nullptr) {
      // The caller takes 0 as having no candidates; the error set here survives because js_fail
      // keeps a pending one.
      err_set(ERR_OUT_OF_MEMORY);
      return 0;
    }
    a = spill_a.get();
    b = spill_b.get();
  }
  uint32_t na = 0, nb = 0;
  OptListIter it;
  optlist_iter_start(&it, block->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    if (!optbits_contains(g->member_tables, t->position) || optbits_contains(placed, t->position)) continue;
    // The direct candidates and both bands share one limit, so appending the bands at the end
    // cannot run past the end of out.
    if (n + na + nb >= capacity) break;
    if (previous != nullptr && opt_count_edges(t, previous) >= 2) {
      out[n++] = t;
    } else if (optbits_intersects(t->neighbours, placed)) {
      a[na++] = t;
    } else {
      b[nb++] = t;
    }
  }
  optlist_iter_start(&it, g->nested);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* ng = static_cast<JoinGroup*>(e);
    if (optbits_intersects(ng->all_tables, placed) || n + na + nb >= capacity) continue;
    const OuterJoinLink* link = ng->link;
    const bool both = link != nullptr && (link->link_flags & OJ_LINK_BOTH_GROUPED) != 0;
    // A group attached by an outer join without the both-grouped flag cannot open an order, and
    // later it waits until its first dependency is entirely placed.
    if (previous == nullptr && link != nullptr && !both) continue;
    if (link == nullptr || both || optbits_is_subset_of(link->first_dependency, placed)) out[n++] = ng;
  }
  for (uint32_t i = 0; i < na; ++i) out[n++] = a[i];
  // Unconnected tables are held back while anything else can come next, which avoids cross
  // products. A user plan gets them too, since its step is looked up among the listed candidates.
  // With nothing placed no table is connected, so in a group of tables alone the first level is
  // filled from here.
  if (plan || n == 0) {
    for (uint32_t i = 0; i < nb; ++i) out[n++] = b[i];
  }
  return uint16_t(n);
}

void opt_score_candidates(JoinGroup*, JoinMember** candidates, JoinMember* previous, uint32_t* scores, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    JoinMember* s = candidates[i];
    // A member expected to deliver no rows, or whose selectivity product is zero, gets a fixed
    // score in place of the weighted sum.
    if (s->estimated_rows() == 0.0) {
      s->sel_product = 0.0;
      scores[i] = SEARCH_SCORE_EMPTY;
      continue;
    }
    if (opt_sel_product(s) == 0.0) {
      scores[i] = SEARCH_SCORE_EMPTY;
      continue;
    }
    uint32_t prerequisites = 0;
    if (const OptBitSet* pre = s->prerequisites()) {
      prerequisites = optbits_count_minus(pre, s->enclosing != nullptr ? s->enclosing->working.placed : nullptr);
    }
    // Unplaced prerequisites and unapplied predicates weigh 1 each. One missing prerequisite, two
    // unapplied predicates and one evaluable predicate give 3 plus SEARCH_SCORE_EVALUABLE, before
    // bonuses and edges.
    uint32_t score = prerequisites + opt_count_unapplied(s, s->member_predicates) +
                     opt_count_unapplied(s, s->join_predicates) + SEARCH_SCORE_EVALUABLE * opt_count_evaluable(s) +
                     SEARCH_SCORE_BONUS * s->bonus_count();
    if (previous != nullptr) score += SEARCH_SCORE_EDGE * opt_count_edges(s, previous);
    scores[i] = score;
  }
}

// A selection sort with the highest score first and fewer rows winning equal scores; the strict
// comparisons keep full ties in list order. Scores 5, 9, 9 with rows 10, 100, 20 end up as third,
// second, first.
uint32_t opt_sort_candidates(JoinGroup*, JoinMember** candidates, JoinMember*, uint32_t* scores, uint32_t count) {
  for (uint32_t i = 0; i + 1 < count; ++i) {
    uint32_t best = i;
    double best_rows = candidates[i]->estimated_rows();
    for (uint32_t j = i + 1; j < count; ++j) {
      const double rows = candidates[j]->estimated_rows();
      if (scores[j] > scores[best] || (scores[j] == scores[best] && rows < best_rows)) {
        best = j;
        best_rows = rows;
      }
    }
    if (best == i) continue;
    // Move the best to the front of the rest, keeping the others in their order.
    JoinMember* m = candidates[best];
    const uint32_t sc = scores[best];
    for (uint32_t k = best; k > i; --k) {
      candidates[k] = candidates[k - 1];
      scores[k] = scores[k - 1];
    }
    candidates[i] = m;
    scores[i] = sc;
  }
  return count;
}

// ---- The search ----------------------------------------------------------------------------------

namespace {

// Class-1 (keyed) codes probe the member by the join predicates evaluable with what is
// placed: while such a strategy is applied they count as evaluable in advance, so its access
// path is costed as bound by them (the same view the enumerator filled the pair with).
uint32_t js_flag_keyed(JoinMember* m, int32_t code, uint32_t* flagged, uint32_t room) {
  if (join_method_class(code) != 1 || m->join_predicates == nullptr) return 0;
  JoinGroup* g = m->enclosing;
  uint32_t n = 0;
  OptBitIter it;
  optbits_iter_start(&it, m->join_predicates);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0 && n < room;) {
    auto* p = static_cast<PredicateNode*>(optlist_get(g->predicates, uint32_t(i)));
    // A predicate already flagged is not recorded, so js_unflag leaves alone a flag that was set
    // before this strategy.
    if (p == nullptr || (p->state_flags & PRED_STATE_IN_ADVANCE) != 0) continue;
    const OptBitSet* tables = opt_predicate_table_set(p);
    // For a member over table 3 with {1} placed, a join predicate over {1, 3} can supply a key and
    // is flagged; one over {2, 3} cannot yet.
    if (tables == nullptr || !optbits_intersects(tables, g->working.placed)) continue;
    p->state_flags |= PRED_STATE_IN_ADVANCE;
    flagged[n++] = uint32_t(i);
  }
  return n;
}

void js_unflag(JoinGroup* g, const uint32_t* flagged, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    static_cast<PredicateNode*>(optlist_get(g->predicates, flagged[i]))->state_flags &= ~PRED_STATE_IN_ADVANCE;
  }
}

// One pass over a level's candidates. With `random` the candidates before the drawn one and
// the strategies before the drawn one are skipped (counted as tried).
bool js_level_pass(SearchContext* ctx, JoinGroup* g, JoinMember* previous, uint32_t remaining, JoinMember** candidates,
                   uint32_t k, const PlanStep& step, bool random) {
  SearchBudget* budget = &ctx->search_budget;
  const uint32_t r = random ? ctx->random.below(k) : 0;
  bool found = false;
  bool tried = false;  // a strategy was tried at this level
  for (uint32_t i = 0; i < k; ++i) {
    // Candidates passed over still count in the budget as choices. A step of a user plan leaves
    // one position to try.
    if ((random && i < r) || (step.present && int32_t(i) != step.position)) {
      budget_next_choice(budget);
      continue;
    }
    JoinMember* c = candidates[i];
    join_member_place_after(c, previous);
    if (previous != nullptr) previous->successor = c;
    StrategyEnumerator e;
    strategy_init(&e, c);
    int16_t index = 0;
    if (random) {
      // The enumerator runs once to count the strategies and again to reach the drawn one. With a
      // total of 4 and a draw of 2, two strategies are passed over, index becomes 2 and the loop
      // below starts at the third.
      uint32_t total = 0;
      while (strategy_next(&e)) ++total;
      const uint32_t t = ctx->random.below(total);
      strategy_init(&e, c);
      for (uint32_t s = 0; s < t && strategy_next(&e); ++s) ++index;
    }
    while (strategy_next(&e)) {
      // The first strategy of a level is always tried: with budget 0 the level check would
      // otherwise stop every level before its first alternative, and no order would exist.
      if (tried && budget_level_exhausted(budget)) break;
      budget_set_value(budget, index++);
      // index has already moved on, so the values given to the budget remain positions in the
      // enumeration even when the plan rejects a strategy.
      if (step.present && !js_plan_strategy_matches(step, c, e)) continue;
      c->successor = nullptr;
      uint32_t flagged[32];
      const uint32_t nf = js_flag_keyed(c, e.current_method(), flagged, 32);
      const int applied = opt_apply_strategy(c, e.current_path(), e.current_method());
      // The flags serve the costing of this one strategy. They are taken back before the next
      // level is searched, where they would make the predicates count as evaluable for other
      // members.
      js_unflag(g, flagged, nf);
      // A strategy that could not be applied does not count as tried, so the budget check above
      // cannot close the level because of it.
      if (!applied) continue;
      tried = true;
      PlanCost cost;
      strategy_running_cost(c, &cost);
      budget_plan_costed(budget, cost);
      // Pruning drops this beginning of an order together with all its continuations, but the
      // strategy has still been costed and counts as tried.
      if (budget_pruned(budget)) {
        if (OptcapStatement* capture = js_capture(g))
          optcap_write_estimates_and_decisions(capture, g, c, js_capture_outcome(g, false));
        continue;
      }
      if (remaining == 1) {
        join_group_save_best(g);
        if (OptcapStatement* capture = js_capture(g))
          optcap_write_estimates_and_decisions(capture, g, c, js_capture_outcome(g, true));
        found = true;
      } else if (opt_search_level(g, c, remaining - 1)) {
        found = true;
      } else if (err_pending() && !found) {
        // A failure below, with no order found yet, ends this candidate's strategies; the undo
        // after the loop still runs.
        break;
      }
    }
    // The undo comes once per candidate, after its last strategy. Clearing the forward link as
    // well makes the previous member the end of the order again.
    opt_undo_strategy(c);
    if (previous != nullptr) previous->successor = nullptr;
    budget_next_choice(budget);
    // The level closes on the budget only after something was tried or found, so a first candidate
    // with no applicable strategy does not end the search.
    if (budget_level_exhausted(budget) && (tried || found)) break;
  }
  return found;
}

}  // namespace

int opt_search_level(JoinGroup* g, JoinMember* previous, uint32_t remaining) {
  SearchContext* ctx = js_context(g);
  if (ctx == nullptr || remaining == 0) return 0;
  SearchBudget* budget = &ctx->search_budget;
  // With n = 4 and 3 members remaining the depth is 1 and the slice covers entries 4 to 7. Levels
  // need separate slices because the deeper ones run while this one is still walking its list.
  const uint32_t depth = ctx->n - remaining;
  JoinMember** candidates = ctx->candidates + size_t(depth) * ctx->n;
  uint32_t* scores = ctx->scores + size_t(depth) * ctx->n;
  const uint32_t k = opt_list_candidates(g, previous, candidates, remaining);
  if (k == 0) {
    js_fail();
    return 0;
  }
  opt_score_candidates(g, candidates, previous, scores, k);
  if (k >= 2) opt_sort_candidates(g, candidates, previous, scores, k);
  PlanStep step;
  // Read after the sort, because the step's position is compared with indexes into the sorted
  // list.
  if (!opt_read_plan_step(ctx->plan, g, candidates, k, &step)) {
    js_fail();
    return 0;
  }
  budget_enter_level(budget, int16_t(k));
  bool found = js_level_pass(ctx, g, previous, remaining, candidates, k, step, ctx->random_start);
  budget_leave_level(budget);
  if (!found && ctx->random_start && !err_pending()) {
    // The drawn start led nowhere (its strategies could not be applied): the level is tried
    // again from its first candidate, so the random start still ends in a complete order.
    budget_enter_level(budget, int16_t(k));
    found = js_level_pass(ctx, g, previous, remaining, candidates, k, step, false);
    budget_leave_level(budget);
  }
  return found ? 1 : 0;
}

int opt_search_group(JoinGroup* g) {
  const uint32_t n = g->member_count();
  if (n == 0) {
    js_fail();
    return 0;
  }
  QueryBlockPlanner* block = g->owner;
  SearchContext ctx;
  ctx.n = n;
  ctx.block = block;
  ctx.budget = &ctx.search_budget;
  ctx.plan = block->optimizer != nullptr ? opt_user_plan_reader(block->optimizer) : nullptr;
  const int32_t setting = g_opt_random_choice.load(std::memory_order_relaxed);
  ctx.random_start = setting != 0 && ctx.plan == nullptr;
  if (ctx.random_start) ctx.random = search_random_for_run(setting);
  std::unique_ptr<JoinMember*[]> candidates(new (std::nothrow) JoinMember*[size_t(n) * n]);
  std::unique_ptr<uint32_t[]> scores(new (std::nothrow) uint32_t[size_t(n) * n]);
  // One block of 3n counters is cut into three arrays for budget_init, at offsets 0, 5 and 10 when
  // n is 5. The owners are locals, so the pointers kept in ctx and the budget are valid until this
  // function returns.
  std::unique_ptr<int16_t[]> counts(new (std::nothrow) int16_t[n * 3]);
  std::unique_ptr<int32_t[]> budgets(new (std::nothrow) int32_t[n]);
  if (!candidates || !scores || !counts || !budgets) {
    err_set(ERR_OUT_OF_MEMORY);
    return 0;
  }
  ctx.candidates = candidates.get();
  ctx.scores = scores.get();
  // The opening tag is read before the search and the closing tag after it. Nested groups are
  // searched earlier by opt_optimize_group, so their parts of the plan come before this one.
  if (ctx.plan != nullptr && (!tok_expect_open(ctx.plan, USER_PLAN_GROUP_TAG))) {
    js_fail();
    return 0;
  }
  ctx.previous = strategy_current_run(block);
  // ctx lives in this stack frame, so the previous run has to be put back before returning; any
  // return added between here and that assignment must restore it too.
  block->spare = static_cast<SearchRun*>(&ctx);
  OrderLogView view(g);
  const bool mode_a = block->evaluation == 0;
  const bool mode_b = block->optimizer != nullptr && (block->optimizer->statement_flags() & (1u << 19)) != 0;
  budget_init(&ctx.search_budget, &view, uint16_t(n), counts.get(), counts.get() + n, counts.get() + 2 * n,
              budgets.get(), mode_a, mode_b);
  const int found = opt_search_level(g, nullptr, n);
  if (SearchObserver observer = g_search_observer.load(std::memory_order_acquire)) {
    SearchFigures f;
    f.levels = n;
    f.plans_costed = ctx.search_budget.plans_costed;
    f.complete_plans = ctx.search_budget.complete_plans;
    f.prunes = ctx.search_budget.prunes;
    f.slot = g->working.slot_number;
    f.found = found != 0;
    observer(g_search_observer_user.load(std::memory_order_acquire), g, f);
  }
  budget_stop(&ctx.search_budget);
  block->spare = ctx.previous;
  if (ctx.plan != nullptr && !tok_expect_close(ctx.plan, USER_PLAN_GROUP_TAG)) {
    js_fail();
    return 0;
  }
  if (!found) {
    js_fail();
    return 0;
  }
  return 1;
}

int opt_optimize_group(JoinGroup* g, JoinMember* outer_member) {
  // A group already searched keeps its best orders, so a repeated call returns at once.
  if ((g->group_flags & JOIN_GROUP_SEARCHED) != 0) return 1;
  if (g->member_count() == 0) {
    js_fail();
    return 0;
  }
  OptListIter it;
  optlist_iter_start(&it, g->nested);
  // Nested groups go first, since the search of this group places them as members that already
  // have an order of their own.
  while (OptElement* e = optlist_iter_next(&it)) {
    if (!opt_optimize_group(static_cast<JoinGroup*>(e), outer_member)) return 0;
  }
  js_start_state(g, outer_member, 0, true);
  if (OptcapStatement* capture = js_capture(g)) {
    if (!optbits_is_empty(g->member_tables) || optlist_count(g->nested) > 1) {
      optcap_write_block_all(capture, g->owner, g->member_tables);
    }
  }
  if (!opt_search_group(g)) return 0;
  js_reset_state(g);
  const OptBitSet* dependency = g->dependency();
  // The first order may lean on outer tables. Merge and hash joins of a group see nothing of the
  // outer side, so they need a second order, found without the dependency; a group inside a
  // combining group gets one as well. With an empty dependency the first order is independent
  // already and one search is enough.
  if (g->link != nullptr && dependency != nullptr && !optbits_is_empty(dependency) &&
      (js_has_class2(g) || (g->enclosing != nullptr && (g->enclosing->group_flags & JOIN_GROUP_COMBINES) != 0))) {
    QueryBlockPlanner* block = g->owner;
    const int32_t saved = block->evaluation;
    // Evaluation 1 applies during the second search and turns off the mode that opt_search_group
    // derives from 0. The saved value is put back on the failing paths too.
    block->evaluation = 1;
    if (!opt_init_search_state(g, &g->best[1])) {
      block->evaluation = saved;
      return 0;
    }
    js_start_state(g, outer_member, 1, false);
    const int ok = opt_search_group(g);
    js_reset_state(g);
    block->evaluation = saved;
    if (!ok) return 0;
  }
  // Set only after the needed searches have succeeded, so a failed group is not taken for a
  // finished one.
  g->group_flags |= JOIN_GROUP_SEARCHED;
  return 1;
}

void opt_trace_join_order(JoinGroup* g, OptTraceWrite write, void* sink) {
  if (write == nullptr) return;
  char buf[64];
  write(sink, SEARCH_TRACE_OPEN);
  // An enclosed group is identified by its member number, the outermost one by the low 32 bits of
  // its block's address.
  if (g->enclosing != nullptr) {
    std::snprintf(buf, sizeof buf, "%d\n", g->member_number());
  } else {
    std::snprintf(buf, sizeof buf, "0x%08x\n", uint32_t(reinterpret_cast<uintptr_t>(g->owner)));
  }
  write(sink, buf);
  // After a search slot_number is 2, which selects the first order here; the second one is traced
  // only while slot 1 is current.
  const uint32_t s = g->working.slot_number == 1 ? 1 : 0;
  for (JoinMember* m = g->best[s].first; m != nullptr; m = m->slots[s].successor) {
    std::snprintf(buf, sizeof buf, "%d ", m->member_number());
    write(sink, buf);
    const bool table = m->node_kind() == JOIN_MEMBER_KIND_TABLE;
    auto* t = static_cast<JoinTable*>(m);
    if (table && t->correlation != nullptr) write(sink, t->correlation);
    std::snprintf(buf, sizeof buf, " %d ", m->slots[s].method);
    write(sink, buf);
    if (table) write(sink, ap_plan_name(m->slots[s].path));
    write(sink, " ");
    int32_t codes[8];
    for (int c = 0; c < 3; ++c) {
      const uint32_t nc = strategy_collect_codes(m, c, nullptr, codes, 8);
      for (uint32_t i = 0; i < nc; ++i) {
        std::snprintf(buf, sizeof buf, "%d", codes[i]);
        write(sink, buf);
        write(sink, SEARCH_TRACE_SEPARATOR);
      }
    }
    if (table) {
      write(sink, " ");
      OptListIter it;
      optlist_iter_start(&it, t->access_paths);
      while (OptElement* e = optlist_iter_next(&it)) {
        write(sink, ap_plan_name(static_cast<AccessPath*>(e)));
        write(sink, SEARCH_TRACE_SEPARATOR);
      }
    }
    write(sink, "\n");
  }
  write(sink, SEARCH_TRACE_CLOSE);
}

// ---- The planner's services ------------------------------------------------------------------------

int JoinSearch::optimize_group(JoinGroup* group, JoinMember* outer_member) {
  return opt_optimize_group(group, outer_member);
}

void JoinSearch::take_best(JoinGroup* group) {
  // The members take the winning order's strategies again (paths, choices, methods).
  if (group->best[0].first != nullptr) join_group_restore_best(group, 0);
}

bool JoinSearch::table_cost(TablePlanner* planner, PlanCost* cost) {
  if (planner->table == nullptr) return false;
  stats_scan_cost(planner->table, cost, nullptr);
  return true;
}

double JoinSearch::table_rows(TableDef* table) {
  const double r = stats_table_rows(table);
  // -1 stands for having no usable row count, so an estimate of 0 rows is also reported as -1 and
  // not as an empty table.
  return r > 0.0 ? r : -1.0;
}

namespace {
JoinSearch g_join_search;
}

// The search and strategy services are installed as a pair and removed as a pair, since the search
// drives the strategies and they look up its current run.
void opt_install_join_search() {
  opt_set_join_search_services(&g_join_search);
  opt_set_join_strategy_services(strategy_services());
}

void opt_remove_join_search() {
  opt_set_join_search_services(nullptr);
  opt_set_join_strategy_services(nullptr);
}
