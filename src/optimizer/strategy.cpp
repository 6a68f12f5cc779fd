// Strategies of join-order members: the enumerator, the join-method operations and the
// strategies of join tables, groups and access paths (see strategy.h).
#include "optimizer/strategy.h"

#include <cfloat>
#include <initializer_list>

#include "catalog/table_def.h"
#include "catalog/table_interface.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "optimizer/search_budget.h"
#include "optimizer/stats_estimates.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace {

StrategyServices g_strategy_services;

PredicateNode* st_predicate_at(JoinGroup* g, uint32_t i) { return static_cast<PredicateNode*>(optlist_get(g->predicates, i)); }

bool st_is_table(const JoinMember* m) { return m->node_kind() == JOIN_MEMBER_KIND_TABLE; }

// Whether every table of `tables` is in `available` or belongs to the member, and at least
// one lies outside the member.
bool st_joins_with(const JoinMember* m, const OptBitSet* tables, const OptBitSet* available) {
  if (tables == nullptr) return false;
  bool outside = false;
  OptBitIter it;
  optbits_iter_start(&it, tables);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    const bool own = st_is_table(m) ? static_cast<const JoinTable*>(m)->position == uint32_t(i)
                                    : optbits_contains(static_cast<const JoinGroup*>(m)->all_tables, uint32_t(i));
    if (own) continue;
    outside = true;
    if (available == nullptr || !optbits_contains(available, uint32_t(i))) return false;
  }
  return outside;
}

uint32_t st_evaluable_joins(const JoinMember* m, const OptBitSet* available) {
  JoinGroup* g = m->enclosing;
  if (g == nullptr) return 0;
  // An outer join's group is joined by its ON equalities, which lie in its own list.
  uint32_t n = opt_evaluable_link_keys(m, available);
  if (m->join_predicates == nullptr) return n;
  OptBitIter it;
  optbits_iter_start(&it, m->join_predicates);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = st_predicate_at(g, uint32_t(i));
    if (p != nullptr && st_joins_with(m, opt_predicate_table_set(p), available)) ++n;
  }
  return n;
}

bool st_plan_read(const JoinMember* m) {
  const SearchRun* run = strategy_current_run(m->owner);
  return run != nullptr && run->plan != nullptr;
}

const OptimizerSwitches* st_switches(const JoinMember* m) {
  return m->owner != nullptr && m->owner->optimizer != nullptr ? &m->owner->optimizer->switches : nullptr;
}

uint32_t st_statement_flags(const JoinMember* m) {
  return m->owner != nullptr && m->owner->optimizer != nullptr ? m->owner->optimizer->statement_flags() : 0;
}

// Adds one pair unless the enumerator is full.
void st_add_pair(StrategyEnumerator* e, AccessPath* path, int32_t code) {
  if (e->count >= int16_t(STRATEGY_MAX_PAIRS)) {
    e->truncated = true;
    return;
  }
  e->paths[e->count] = path;
  e->methods[e->count] = code;
  ++e->count;
}

int st_fill_class(StrategyEnumerator* e, int method_class) {
  JoinMember* m = e->member;
  JoinGroup* g = m->enclosing;
  int32_t codes[8];
  if (method_class == 1) return strategy_fill_hash_table(e);
  const uint32_t n = strategy_collect_codes(m, method_class, g->working.placed, codes, 8);
  if (n == 0) return 0;
  const OptBitSet* tables = method_class == 2 ? g->working.outer : g->working.placed;
  if (!strategy_fill(e, tables, codes, n)) return 0;
  e->phase = int16_t(method_class);
  return 1;
}

// The order in which a mode offers the classes.
int st_class_at(int16_t mode, int16_t step) {
  static const int small[3] = {0, 1, 2};
  static const int large[3] = {2, 1, 0};
  return mode == STRATEGY_MODE_LARGE ? large[step] : small[step];
}

Database* st_database(JoinMember* m) {
  if (!st_is_table(m)) return nullptr;
  auto* p = static_cast<BasePlanner*>(static_cast<JoinTable*>(m)->table_planner);
  if (p == nullptr || p->planner_kind() != PLANNER_KIND_TABLE) return nullptr;
  TableDef* t = static_cast<TablePlanner*>(p)->table;
  return t != nullptr ? t->database : nullptr;
}

TableDef* st_table(JoinMember* m) {
  if (!st_is_table(m)) return nullptr;
  auto* p = static_cast<BasePlanner*>(static_cast<JoinTable*>(m)->table_planner);
  if (p == nullptr || p->planner_kind() != PLANNER_KIND_TABLE) return nullptr;
  return static_cast<TablePlanner*>(p)->table;
}

const BestPlanSlot* st_group_slot(const JoinGroup* g) {
  if (g->best[0].first != nullptr) return &g->best[0];
  if (g->best[1].first != nullptr) return &g->best[1];
  return nullptr;
}

double st_buffers(const JoinMember* m) {
  const uint32_t pages = m->owner != nullptr && m->owner->optimizer != nullptr ? m->owner->optimizer->budget_pages : 0;
  return pages > 0 ? double(pages) : STRATEGY_DEFAULT_BUFFERS;
}

}  // namespace

SearchRun* strategy_current_run(const QueryBlockPlanner* block) {
  return block != nullptr ? static_cast<SearchRun*>(block->spare) : nullptr;
}

StrategyServices* strategy_services() { return &g_strategy_services; }

// ---- Codes ---------------------------------------------------------------------------------------

uint32_t strategy_collect_codes(JoinMember* m, int method_class, const OptBitSet* evaluable, int32_t* out, uint32_t room) {
  JoinGroup* g = m->enclosing;
  if (g == nullptr) return 0;
  const bool table = st_is_table(m);
  const bool flag_bit2 = table && (static_cast<JoinTable*>(m)->table_flags & JOIN_TABLE_ALLOWS_METHOD5) != 0;
  const JoinMethodCandidates c = join_method_candidate_codes(!table, g->member_count() > 1,
                                                             (g->group_flags & JOIN_GROUP_COMBINES) != 0, flag_bit2);
  const bool joins = method_class == 0 || st_evaluable_joins(m, evaluable) > 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < c.count && n < room; ++i) {
    const int code = c.codes[i];
    if (join_method_class(code) != method_class || !joins) continue;
    if (join_method_suppressed(st_switches(m), code)) continue;
    out[n++] = code;
  }
  return n;
}

// ---- The enumerator ------------------------------------------------------------------------------

void strategy_init(StrategyEnumerator* e, JoinMember* member) {
  *e = StrategyEnumerator{};
  e->member = member;
}

uint32_t strategy_rank_paths(StrategyEnumerator* e, OptPtrList* paths, OptListVisitor cost, const OptBitSet* tables,
                             OptListComparator compare) {
  optlist_for_each(paths, cost, const_cast<OptBitSet*>(tables));
  const uint32_t n = optlist_count(paths);
  if (!st_plan_read(e->member)) {
    auto at = [paths](uint32_t i) { return static_cast<AccessPath*>(optlist_get(paths, i)); };
    auto exempt = [](const AccessPath* p) { return (p->ordering_flags & AP_DELIVERS_ORDER) != 0 && p->usage_count() == 0; };
    // A unique index bound on every key column makes the other indexed paths unusable.
    AccessPath* unique = nullptr;
    bool some_full = false;
    for (uint32_t i = 0; i < n; ++i) {
      AccessPath* p = at(i);
      if (p == nullptr || p->index == nullptr || !p->usable()) continue;
      const bool full = ap_binds_all_keys(p);
      some_full = some_full || full;
      if (unique == nullptr && full && ap_index_unique(p->index)) unique = p;
    }
    const bool ordering_required = e->member->owner != nullptr && e->member->owner->ordering != nullptr &&
                                   e->member->owner->ordering->count > 0;
    if (unique != nullptr || (some_full && !ordering_required)) {
      for (uint32_t i = 0; i < n; ++i) {
        AccessPath* p = at(i);
        if (p == nullptr || p == unique || p->index == nullptr || !p->usable() || exempt(p)) continue;
        if (unique != nullptr || !ap_binds_all_keys(p)) p->flags &= ~AP_USABLE;
      }
    }
  }
  optlist_sort(paths, compare);
  uint32_t usable = 0;
  while (usable < n) {
    auto* p = static_cast<AccessPath*>(optlist_get(paths, usable));
    if (p == nullptr || !p->usable()) break;
    ++usable;
  }
  return usable;
}

int strategy_fill(StrategyEnumerator* e, const OptBitSet* tables, const int32_t* codes, uint32_t count) {
  JoinMember* m = e->member;
  e->count = 0;
  e->position = 0;
  e->truncated = false;
  const bool plan = st_plan_read(m);
  uint32_t n = 0;
  OptPtrList* paths = nullptr;
  if (st_is_table(m)) {
    paths = static_cast<JoinTable*>(m)->access_paths;
    n = strategy_rank_paths(e, paths, ap_cost_for_tables, tables, ap_compare_cost);
    if (!plan) {
      const uint32_t limit = m->owner != nullptr ? m->owner->path_limit : STRATEGY_MAX_PAIRS;
      if (n > limit) n = limit;
    } else if (n > STRATEGY_MAX_PAIRS) {
      n = STRATEGY_PLAN_PATHS_CUT;
    }
  }
  // A block of five tables or more offers only codes 1 and 4. Those join a table: a member
  // that is a join group (a side of an outer join) has none of them, and restricted it
  // would have no method at all, so that no join order exists and the statement fails. The
  // restriction narrows the methods of table members only.
  const int32_t restriction = m->owner != nullptr && st_is_table(m) ? m->owner->restriction : 0;
  const bool no_evaluation = (st_statement_flags(m) & SCTX_NO_EVALUATION) != 0;
  bool skip_scans = false;
  for (uint32_t c = 0; c < count; ++c) {
    const int32_t code = codes[c];
    if (!plan && (restriction == 1 || restriction == 2) && code != 1 && code != 4 && code != JOIN_METHOD_NONE) continue;
    // From the first keyed code on, a member that also has nested loops leaves its table
    // scans to them (a keyed join over a scan is the nested loop priced higher).
    if (!plan && code == 2 && !skip_scans) {
      int32_t class0[8];
      skip_scans = strategy_collect_codes(m, 0, nullptr, class0, 8) > 0;
    }
    if (n == 0) {
      st_add_pair(e, nullptr, code);
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) {
      auto* p = static_cast<AccessPath*>(optlist_get(paths, i));
      if (p->index == nullptr && ((no_evaluation && n > 1) || skip_scans)) continue;
      st_add_pair(e, p, code);
    }
  }
  return e->count > 0 ? 1 : 0;
}

int strategy_fill_hash_table(StrategyEnumerator* e) {
  JoinMember* m = e->member;
  JoinGroup* g = m->enclosing;
  int32_t codes[4];
  const uint32_t n = strategy_collect_codes(m, 1, g->working.placed, codes, 4);
  if (n == 0) return 0;
  // The join predicates evaluable with the placed set count as evaluable in advance while
  // the pairs are filled, so the paths are costed as if they bound them.
  uint32_t flagged[64];
  uint32_t nf = 0;
  if (m->join_predicates != nullptr) {
    OptBitIter it;
    optbits_iter_start(&it, m->join_predicates);
    for (int32_t i; (i = optbits_iter_next(&it)) >= 0 && nf < 64;) {
      PredicateNode* p = st_predicate_at(g, uint32_t(i));
      if (p == nullptr || (p->state_flags & PRED_STATE_IN_ADVANCE) != 0) continue;
      if (!st_joins_with(m, opt_predicate_table_set(p), g->working.placed)) continue;
      p->state_flags |= PRED_STATE_IN_ADVANCE;
      flagged[nf++] = uint32_t(i);
    }
  }
  const int ok = strategy_fill(e, g->working.outer, codes, n);
  for (uint32_t i = 0; i < nf; ++i) st_predicate_at(g, flagged[i])->state_flags &= ~PRED_STATE_IN_ADVANCE;
  if (ok) e->phase = STRATEGY_PHASE_CLASS1;
  return ok;
}

int strategy_next(StrategyEnumerator* e) {
  JoinMember* m = e->member;
  if (m == nullptr || m->enclosing == nullptr) return 0;
  if (e->phase == STRATEGY_PHASE_DONE) return 0;
  if (e->position < 0) {
    if (m->predecessor == nullptr) {
      e->mode = STRATEGY_MODE_FIRST;
      const int32_t code = JOIN_METHOD_NONE;
      if (!strategy_fill(e, m->enclosing->working.placed, &code, 1)) {
        e->phase = STRATEGY_PHASE_DONE;
        return 0;
      }
      e->phase = STRATEGY_PHASE_FIRST;
      return 1;
    }
    const SearchRun* run = strategy_current_run(m->owner);
    const bool mode_a = run != nullptr && run->budget != nullptr && (run->budget->flags & BUDGET_MODE_A) != 0;
    const double rows = m->estimated_rows();
    const double before = m->predecessor->running_rows;
    const bool large = (rows > STRATEGY_LARGE_ROWS || before > STRATEGY_LARGE_ROWS) &&
                       rows != double(OPT_NO_ESTIMATE) && before != double(OPT_NO_ESTIMATE);
    e->mode = !mode_a && large ? STRATEGY_MODE_LARGE : STRATEGY_MODE_SMALL;
    e->classes_done = 0;
  } else {
    ++e->position;
    if (e->position < e->count) return 1;
    if (e->phase == STRATEGY_PHASE_FIRST) {
      e->phase = STRATEGY_PHASE_DONE;
      return 0;
    }
  }
  while (e->classes_done < 3) {
    const int c = st_class_at(e->mode, e->classes_done++);
    if (st_fill_class(e, c)) return 1;
  }
  e->phase = STRATEGY_PHASE_DONE;
  e->count = 0;
  return 0;
}

// ---- Join-method operations ------------------------------------------------------------------

PredicateNode* join_method_predicate(JoinMember* m, int32_t code) {
  const JoinMethodInfo* info = join_method_info(code);
  if (info == nullptr || m->enclosing == nullptr || m->owner == nullptr || m->owner->optimizer == nullptr) return nullptr;
  const OptBitSet* set = info->carries == JoinMethodCarries::member_predicates ? m->member_predicates
                         : info->carries == JoinMethodCarries::join_predicates  ? m->join_predicates
                                                                                : nullptr;
  if (set == nullptr || optbits_is_empty(set)) return nullptr;
  return pred_and_of_set(m->owner->optimizer, set);
}

int join_method_apply(JoinMember* m, int32_t code) {
  JoinGroup* g = m->enclosing;
  if (g == nullptr) return 0;
  if (code == JOIN_METHOD_NONE) return 1;
  // Code 5 needs every neighbour available.
  if (code == 5 && !optbits_is_subset_of(m->neighbours, g->working.placed)) return 0;
  const int c = join_method_class(code);
  // Keyed, merge and hash codes need a join predicate evaluable with what is placed.
  if ((c == 1 || c == 2) && st_evaluable_joins(m, g->working.placed) == 0) return 0;
  if (code == 3 || code == 4 || code == 8 || code == 9 || code == 11) {
    // The limit is on the rows the join gives: the rows so far times the member's, narrowed
    // by the join predicates the method applies. (The bare product of the two inputs refused
    // every hash and merge join of a large table to a table of a few thousand rows, which
    // left only nested loops over scans for them.)
    const double before = m->predecessor != nullptr ? m->predecessor->running_rows : 1.0;
    double filter = 1.0;
    if (m->join_predicates != nullptr) {
      OptBitIter it;
      optbits_iter_start(&it, m->join_predicates);
      for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
        PredicateNode* p = st_predicate_at(g, uint32_t(i));
        if (p != nullptr && st_joins_with(m, opt_predicate_table_set(p), g->working.placed))
          filter *= opt_join_strategy_services()->selectivity(p);
      }
    }
    if (before * strategy_member_rows(m) * filter >= JOIN_METHOD_MAX_ROWS) return 0;
  }
  return 1;
}

// ---- Strategies of members -------------------------------------------------------------------

bool StrategyServices::choose_method(JoinMember* m, int32_t code) {
  if (!join_method_apply(m, code)) {
    m->method = JOIN_METHOD_UNSET;
    return false;
  }
  m->method = code;
  return true;
}

void StrategyServices::save_method(JoinMember* m, uint32_t slot) {
  m->slots[slot & 1].method = m->method;
  if (st_is_table(m)) {
    auto* t = static_cast<JoinTable*>(m);
    if (t->current_path != nullptr) ap_save_choices(t->current_path, slot);
  }
}

void StrategyServices::restore_method(JoinMember* m, uint32_t slot) {
  m->method = m->slots[slot & 1].method;
  if (st_is_table(m)) {
    // The slot's path takes its saved choices back even when re-costing it for the slot's
    // tables alone found it unusable (a keyed strategy's path is bound by join predicates
    // counted in advance while it was chosen).
    auto* t = static_cast<JoinTable*>(m);
    AccessPath* p = t->slots[slot & 1].path;
    if (p != nullptr) {
      ap_restore_choices(p, slot);
      t->current_path = p;
    }
  }
}

bool StrategyServices::apply_access_path(JoinTable* t, AccessPath* path, OptBitSet* tables) {
  if (path == nullptr) path = t->default_path;
  if (path == nullptr) return true;  // a member without paths (not a stored table's)
  ap_cost_for_tables(tables, path);
  return path->usable();
}

void StrategyServices::build_access_paths(JoinTable* t) {
  if (t->enclosing == nullptr) return;
  if (!ap_build_for_table(t)) err_set(ERR_OUT_OF_MEMORY);
}

void StrategyServices::recompute_estimates(JoinMember* m) {
  PlanCost c;
  strategy_running_cost(m, &c);
}

double strategy_member_rows(JoinMember* m) {
  if (st_is_table(m)) {
    auto* t = static_cast<JoinTable*>(m);
    const double rows = t->estimated_rows();
    return rows < 0.0 ? 0.0 : rows;
  }
  const BestPlanSlot* s = st_group_slot(static_cast<JoinGroup*>(m));
  return s != nullptr ? s->rows : double(OPT_NO_ESTIMATE);
}

namespace {

// The search compares orders by the time total alone, and hands the predecessor's totals on
// as processor time (`running_cost`); the record kept beside it carries the predecessor's
// own time split and its pages, so that the chosen order's record (and the statement's
// page and time figures read from it) is whole. `out` stays as the search priced it.
void strategy_keep_running_record(JoinMember* m, const JoinMember* prev, const PlanCost& out) {
  PlanCost& r = m->running_record;
  r = out;
  if (!st_is_table(m)) {
    // A nested group was priced by its time total: its pages come from its own record.
    if (const BestPlanSlot* s = st_group_slot(static_cast<JoinGroup*>(m))) {
      r.pages_read += s->record.pages_read;
      r.pages_written += s->record.pages_written;
    }
  }
  if (prev != nullptr) {
    const PlanCost& before = prev->running_record;
    if (r.cpu_time < FLT_MAX) {
      const float own_cpu = r.cpu_time - float(prev->running_cost);
      r.cpu_time = (own_cpu > 0.0f ? own_cpu : 0.0f) + before.cpu_time;
      r.read_time += before.read_time;
      r.write_time += before.write_time;
    }
    r.pages_read += before.pages_read;
    r.pages_written += before.pages_written;
    r.flags |= before.flags & PLAN_COST_FLAG_MASK;
  }
  for (float* f : {&r.read_time, &r.write_time, &r.cpu_time, &r.pages_read, &r.pages_written}) {
    if (!(*f <= FLT_MAX)) *f = FLT_MAX;
  }
}

}  // namespace

void strategy_running_cost(JoinMember* m, PlanCost* out) {
  out->clear();
  JoinGroup* g = m->enclosing;
  JoinMember* prev = m->predecessor;
  const double o = prev != nullptr ? prev->running_rows : 1.0;
  const double a = strategy_member_rows(m);
  // The predicates applied at the member beyond its strategy's (the join's own filter).
  double filter = 1.0;
  if (g != nullptr && m->applied != nullptr) {
    OptBitIter it;
    optbits_iter_start(&it, m->applied);
    for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
      if (PredicateNode* p = st_predicate_at(g, uint32_t(i))) filter *= opt_join_strategy_services()->selectivity(p);
    }
  }
  PlanCost inner;
  AccessPath* path = nullptr;
  if (st_is_table(m)) {
    auto* t = static_cast<JoinTable*>(m);
    path = t->current_path != nullptr ? t->current_path : t->default_path;
    if (path != nullptr) inner = path->record;
    else inner.cpu_time = float(a);
  } else {
    const BestPlanSlot* s = st_group_slot(static_cast<JoinGroup*>(m));
    inner.cpu_time = float(s != nullptr ? s->cost : a);
  }
  const double result = o * a * filter;
  const int32_t code = m->method;
  if (prev == nullptr || code == JOIN_METHOD_NONE || code == JOIN_METHOD_UNSET) {
    *out = inner;
    if (prev != nullptr) {
      PlanCost before;
      before.cpu_time = float(prev->running_cost);
      out->add(before);
    }
  } else {
    StatsJoinCostInput in;
    in.code = code;
    in.result_rows = result;
    in.inner_rows = a;
    in.inner_cost = inner;
    in.outer_rows = o;
    in.outer_cost.cpu_time = float(prev->running_cost);
    in.outer_cost.flags = (prev->node_flags & JOIN_MEMBER_RUNNING_SORTS) != 0 ? PLAN_COST_SORTS : 0;
    TableDef* table = st_table(m);
    if (table != nullptr) {
      const float pages = cat_table_page_estimate(table);
      in.access = stats_access_info_for_table(table, path != nullptr ? path->index : nullptr, pages, pages, false);
    }
    in.inner_ordering = in.outer_ordering = join_method_info(code) != nullptr && join_method_info(code)->ordered;
    in.buffers = st_buffers(m);
    bool outer_is_build = false;
    stats_join_cost(st_database(m), in, out, &outer_is_build);
  }
  m->running_rows = result;
  m->running_cost = double(out->cost_sum());
  strategy_keep_running_record(m, prev, *out);
  if ((out->flags & PLAN_COST_SORTS) != 0) {
    m->node_flags |= JOIN_MEMBER_RUNNING_SORTS;
  } else {
    m->node_flags &= ~JOIN_MEMBER_RUNNING_SORTS;
  }
  if (g != nullptr) {
    g->working.rows = result;
    g->working.cost = m->running_cost;
    g->working.record = m->running_record;
  }
}
