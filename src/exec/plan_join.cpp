// Join plans: left-deep trees of join nodes over the members of a JoinGroup, in the order
// and with the methods the join-order search chose (see plan_join.h).
//
// Predicates the builders make (conjunctions, the simple join's constant true) are made in
// the statement's compile context, which registers each with its scope as it is made; the
// scope goes with the plan's root, so nothing is registered a second time here.
#include "exec/plan_join.h"

#include <algorithm>
#include <vector>

#include <mutex>
#include <new>
#include <unordered_map>

#include "exec/filter_iterators.h"
#include "exec/join_iterators.h"
#include "exec/join_services.h"
#include "exec/plan_block.h"
#include "exec/plan_builder.h"
#include "exec/plan_support.h"
#include "exec/prep_passes.h"
#include "exec/sorted_batch_iterator.h"
#include "exec/statement_plan.h"
#include "optimizer/expr_translate.h"
#include "optimizer/join_methods.h"
#include "optimizer/join_table.h"
#include "optimizer/join_table_services.h"
#include "optimizer/ordering.h"
#include "optimizer/planner.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "optimizer/predicate_kinds.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/heap_tags.h"
#include "runtime/task.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/node_vector.h"

// ---- The choices ----------------------------------------------------------------------------------

std::atomic<bool> g_plan_keyed_join_nodes{true};

JoinNodeChoice plan_join_node_for_method(int32_t method) {
  switch (method) {
    case 1: return {JOIN_NODE_NL_INNER, false};
    case 6: return {JOIN_NODE_NL_LEFT, false};
    case 10: return {JOIN_NODE_NL_FULL, false};
    case 5: return {JOIN_NODE_SIMPLE, false};
    case 2: return {JOIN_NODE_HASH_TABLE, true};
    case 7: return {JOIN_NODE_HASH_TABLE_LEFT, true};
    case 3: return {JOIN_NODE_MERGE_INNER, true};
    case 8: return {JOIN_NODE_MERGE_LEFT, true};
    case 11: return {JOIN_NODE_MERGE_FULL, true};
    case 4: return {JOIN_NODE_HASH_INNER, true};
    case 9: return {JOIN_NODE_HASH_OUTER, true};
    default: return {};
  }
}

int32_t plan_join_unkeyed_of(int32_t code) {
  switch (code) {
    case JOIN_NODE_HASH_TABLE_LEFT:
    case JOIN_NODE_MERGE_LEFT:
    case JOIN_NODE_HASH_OUTER:
    case JOIN_NODE_NL_LEFT: return JOIN_NODE_NL_LEFT;
    case JOIN_NODE_MERGE_FULL:
    case JOIN_NODE_NL_FULL: return JOIN_NODE_NL_FULL;
    case JOIN_NODE_SIMPLE: return JOIN_NODE_SIMPLE;
    case JOIN_NODE_NONE: return JOIN_NODE_NONE;
    default: return JOIN_NODE_NL_INNER;
  }
}

JoinNodeChoice plan_join_choose_node(int32_t method, bool has_join_predicates) {
  JoinNodeChoice c = plan_join_node_for_method(method);
  if (c.keyed && !has_join_predicates) c = {plan_join_unkeyed_of(c.code), false};
  return c;
}

int plan_join_node_kind(int32_t code) {
  switch (code) {
    case JOIN_NODE_NL_INNER: return PLAN_KIND_NL_JOIN_INNER;
    case JOIN_NODE_NL_LEFT: return PLAN_KIND_NL_JOIN_LEFT;
    case JOIN_NODE_NL_FULL: return PLAN_KIND_NL_JOIN_FULL;
    case JOIN_NODE_SIMPLE: return PLAN_KIND_SIMPLE_JOIN;
    case JOIN_NODE_HASH_TABLE: return PLAN_KIND_GROUP_JOIN_INNER;
    case JOIN_NODE_HASH_TABLE_LEFT: return PLAN_KIND_GROUP_JOIN_LEFT;
    case JOIN_NODE_MERGE_INNER: return PLAN_KIND_MERGE_JOIN_INNER;
    case JOIN_NODE_MERGE_LEFT: return PLAN_KIND_MERGE_JOIN_LEFT;
    case JOIN_NODE_MERGE_FULL: return PLAN_KIND_MERGE_JOIN_FULL;
    case JOIN_NODE_HASH_INNER: return PLAN_KIND_HASH_JOIN_INNER;
    case JOIN_NODE_HASH_OUTER: return PLAN_KIND_HASH_JOIN_OUTER;
    default: return -1;
  }
}

bool plan_join_is_outer(int32_t code) {
  switch (code) {
    case JOIN_NODE_NL_LEFT:
    case JOIN_NODE_NL_FULL:
    case JOIN_NODE_MERGE_LEFT:
    case JOIN_NODE_MERGE_FULL:
    case JOIN_NODE_HASH_OUTER:
    case JOIN_NODE_HASH_TABLE_LEFT: return true;
    default: return false;
  }
}

void plan_hash_join_words(uint32_t budget, double build_rows, uint32_t* words) {
  for (uint32_t i = 0; i < JOIN_HASH_PARAMETER_WORDS; ++i) words[i] = 0;
  words[JOIN_WORD_PAGE_LIMIT] = budget;
  const bool large = build_rows > HASH_JOIN_LARGE_ROWS;
  words[JOIN_WORD_FILTER] = large ? 1 : 0;
  words[JOIN_WORD_FILTER_BLOCKS] = large ? HASH_JOIN_LARGE_FILTER_BLOCKS : 0;
  const double clamped = build_rows < 0 ? 0.0 : build_rows > 4294967295.0 ? 4294967295.0 : build_rows;
  words[JOIN_WORD_ROW_ESTIMATE] = uint32_t(clamped);
  words[JOIN_WORD_DIVISOR_A] = HASH_JOIN_SIZING_DIVISOR;
  words[JOIN_WORD_DIVISOR_B] = HASH_JOIN_SIZING_DIVISOR;
}

// ---- What the builders read of the members -------------------------------------------------

namespace {

JoinMethodSet* method_set_of(JoinMember* member) { return static_cast<JoinMethodSet*>(member->method_set); }

// The predicates the member's chosen method carries (the current record's), else the
// member's join predicates.
// Whether the expression names a table of the member.
bool refers_to_member(const ExprNode* e, JoinMember* member, OptPtrList* tables) {
  if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) return opt_expr_refers_to(e, static_cast<JoinTable*>(member));
  auto* g = static_cast<JoinGroup*>(member);
  return g->all_tables != nullptr && !opt_expr_outside(e, g->all_tables, tables);
}

// The side of a key equality that names the member's own tables is the inner key; the
// other is the outer one.
bool key_first_is_outer(CmpPred* p, JoinMember* member, OptPtrList* tables) {
  return !refers_to_member(p->left, member, tables);
}

PredicateNode* predicate_at(OptPtrList* list, uint32_t i);

// Predicates recorded as applied at the first member of an order that name tables placed
// after it: each is evaluated by the first join step after which its tables are all placed
// (above the join, or in it when the step's method carries it), the rest over the group's
// tree. A predicate evaluated on the first member alone would see the later tables' columns
// standing on no row and drop every row.
struct PendingPredicates {
  JoinGroup* group = nullptr;
  OptPtrList* tables = nullptr;   // the block's table list
  OptBitSet* pending = nullptr;   // over the group's predicate list
  OptBitSet* placed = nullptr;    // over the block's table list
  OptBitSet* outside = nullptr;   // tables outside the group holding a row (null: none)
};
// The join build's state belongs to the task building the plan, never to a thread: a task
// waiting inside the build (a page read, a lock) may resume on another thread, where a
// thread's state would be another task's (or point into this task's stack after its scope).
std::mutex g_join_state_mutex;
template <typename T>
T& join_task_state(std::unordered_map<const void*, T>* states) {
  thread_local char thread_key;  // code that runs outside any task: the thread's own state
  const void* task = thr_current_task();
  std::lock_guard<std::mutex> hold(g_join_state_mutex);
  return (*states)[task != nullptr ? task : &thread_key];  // elements keep their address as the map grows
}
std::unordered_map<const void*, PendingPredicates*> g_pending_by_task;
#define t_pending (join_task_state(&g_pending_by_task))

PendingPredicates* pending_for(JoinMember* member) {
  return t_pending != nullptr && member->enclosing == t_pending->group ? t_pending : nullptr;
}

// Whether the predicate's tables all lie in `tables` (a predicate without a table set is
// taken as evaluable anywhere).
bool predicate_within(PredicateNode* p, const OptBitSet* tables) {
  return p->reference_set == nullptr || optbits_is_subset(p->reference_set, tables);
}

void place_member(PendingPredicates* pend, JoinMember* member) {
  if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) {
    optbits_add(pend->placed, static_cast<JoinTable*>(member)->position);
  } else if (auto* g = static_cast<JoinGroup*>(member); g->all_tables != nullptr) {
    optbits_union(pend->placed, g->all_tables);
  }
}

// Moves the pending predicates that became evaluable into `into` (a set over the same list).
void take_evaluable(PendingPredicates* pend, OptPtrList* list, OptBitSet* into) {
  OptBitIter it;
  optbits_iter_start(&it, pend->pending);
  for (int32_t i = optbits_iter_next(&it); i >= 0; i = optbits_iter_next(&it)) {
    PredicateNode* p = predicate_at(list, uint32_t(i));
    if (p == nullptr || !predicate_within(p, pend->placed)) continue;
    optbits_add(into, uint32_t(i));
    optbits_remove(pend->pending, uint32_t(i));
  }
}

// The tables whose columns hold a row while a member's subtree runs: its own, and those
// placed before it when its join method sees them (a nested loop rescans the member for
// each outer row; a full join's sides, a merge or a hash join read it once on its own). A
// predicate naming other tables is no filter inside the subtree: it is the join's (an outer
// join's ON predicate) or waits for a later step. Null: every table.
std::unordered_map<const void*, OptBitSet*> g_allowed_by_task;
#define t_allowed (join_task_state(&g_allowed_by_task))

bool method_sees_outside(int32_t method) {
  const JoinMethodInfo* info = join_method_info(method);
  return info == nullptr || info->sees != JoinMethodSees::nothing;
}

// The allowed set for building `member` of the group whose state is `pend`: a new set
// over the block's tables (null when memory ran out; *unrestricted when nothing restricts).
// `rescanned`: the member is joined by a nested loop whatever its method, which reads it
// again for each row placed before it.
OptBitSet* allowed_for(PendingPredicates* pend, JoinMember* member, bool* unrestricted, bool rescanned = false) {
  *unrestricted = false;
  if (pend == nullptr || pend->tables == nullptr) {
    *unrestricted = true;
    return nullptr;
  }
  OptBitSet* a = optbits_new(nullptr, pend->tables);
  if (a == nullptr) return nullptr;
  if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) {
    optbits_add(a, static_cast<JoinTable*>(member)->position);
  } else if (auto* g = static_cast<JoinGroup*>(member); g->all_tables != nullptr) {
    optbits_union(a, g->all_tables);
  }
  const JoinMethodInfo* info = join_method_info(member->method);
  if (!rescanned && info != nullptr && info->sees == JoinMethodSees::outer_member) {
    // A keyed method reads the member once for all rows placed before it: the member sees
    // only what holds a row from outside the group.
    if (pend->outside != nullptr) optbits_union(a, pend->outside);
  } else if (rescanned || method_sees_outside(member->method)) {
    optbits_union(a, pend->placed);
    // What the group itself may see from outside, its own tables not yet placed excepted.
    if (pend->outside != nullptr) optbits_union(a, pend->outside);
  }
  return a;
}

// The ON predicates of the full joins whose sides are being built: a full join keeps every
// row of both sides, so its condition filters neither side (the join node evaluates it).
// The conditions from inside a side that share the link's list (PRED_STATE_FULL_JOIN_SIDE)
// do filter it.
struct ExcludedPredicates {
  OptPtrList* list;
  ExcludedPredicates* previous;
};
std::unordered_map<const void*, ExcludedPredicates*> g_excluded_by_task;
#define t_excluded (join_task_state(&g_excluded_by_task))

bool excluded_predicate(PredicateNode* p) {
  for (ExcludedPredicates* e = t_excluded; e != nullptr; e = e->previous) {
    if ((p->state_flags & PRED_STATE_FULL_JOIN_SIDE) == 0 && optlist_contains(e->list, p, 0, false)) return true;
  }
  return false;
}

// Whether the group is a side of a full join.
bool full_join_side(JoinGroup* g) {
  OuterJoinLink* link = g->link;
  return link != nullptr && (link->link_flags & OJ_LINK_BOTH_GROUPED) != 0 &&
         (g == link->first_group || g == link->second_group);
}

// While a join step builds its node: the predicates the node evaluates when they are more
// than the method carries (an outer join's ON predicates). Plans are built on one task.
// Also which side of each key predicate names the member (1: the first operand is the outer
// key), taken before the member's subtree is built: building takes the members' column
// vectors, through which a column's table is found.
struct StepPredicates {
  JoinMember* member = nullptr;
  OptBitSet* set = nullptr;
  uint8_t* first_is_outer = nullptr;  // one entry per predicate of the group's list
  // The list `set` is over when it is not the enclosing group's: an outer join's group
  // keyed by its ON equalities, which lie in its link's list (null: the enclosing list).
  OptPtrList* list = nullptr;
};
std::unordered_map<const void*, StepPredicates> g_step_predicates_by_task;
#define t_step_predicates (join_task_state(&g_step_predicates_by_task))

OptBitSet* method_predicates_of(JoinMember* member) {
  if (t_step_predicates.member == member && t_step_predicates.set != nullptr) return t_step_predicates.set;
  if (JoinMethodSet* s = method_set_of(member); s != nullptr && s->current.predicates != nullptr) {
    return s->current.predicates;
  }
  return member->join_predicate_set();
}

// The member's enclosing group's predicate list: the universe of its predicate sets; while
// the step of an outer join's group keyed by its ON predicates builds its node, the link's.
OptPtrList* predicate_list_of(JoinMember* member) {
  if (t_step_predicates.member == member && t_step_predicates.list != nullptr) return t_step_predicates.list;
  return member->enclosing != nullptr ? member->enclosing->predicates : nullptr;
}

PredicateNode* predicate_at(OptPtrList* list, uint32_t i) { return static_cast<PredicateNode*>(optlist_get(list, i)); }

// Whether a column node read by one expression is read by the other too.
void collect_key_columns(const ExprNode* e, std::vector<const ExprNode*>* out, int depth) {
  if (e == nullptr || depth > 200) return;
  if ((e->flags & EXPR_COLUMN_REF) != 0) {
    out->push_back(e);
    return;
  }
  for (uint32_t i = 0; i < e->operand_count; ++i) collect_key_columns(e->operands[i].operand, out, depth + 1);
}
bool sides_share_column(const ExprNode* a, const ExprNode* b) {
  std::vector<const ExprNode*> left, right;
  collect_key_columns(a, &left, 0);
  collect_key_columns(b, &right, 0);
  for (const ExprNode* x : left) {
    if (std::find(right.begin(), right.end(), x) != right.end()) return true;
  }
  return false;
}

// An equality usable as a key of the member's join step: no side that names the member's
// tables names another table of the block (it is computed from the member's rows alone),
// and not both sides name them. An equality with the member's tables on both sides
// (`coalesce(u.s, t.s) = u.s` with member u: one column read by both sides) is no key: a
// keyed node would compute its outer side from a member row not yet read.
bool is_key_predicate(PredicateNode* p, JoinMember* member, OptPtrList* tables) {
  if (p == nullptr || p->kind() != PRED_KIND_COMPARISON) return false;
  auto* c = static_cast<CmpPred*>(p);
  if (c->compare_kind != CMP_KIND_EQ || c->left == nullptr || c->right == nullptr) return false;
  if (sides_share_column(c->left, c->right)) return false;
  const bool left_in = refers_to_member(c->left, member, tables);
  const bool right_in = refers_to_member(c->right, member, tables);
  if (left_in && right_in) return false;
  // Neither side names a column the member delivers (the step's carried rows hand them on):
  // the sides are the step's record's, as before.
  if (!left_in && !right_in) return true;
  return !opt_expr_names_other_than(left_in ? c->left : c->right, member, tables);
}

OptPtrList* block_tables_of(JoinMember* member) { return member->owner != nullptr ? member->owner->tables : nullptr; }

// The positions of `set` less `minus` that conjunction_without joins: those no other
// conjunction holds, no key of `keys_of`, none outside the allowed tables. Null when none is
// left (or, with *failed set, when memory ran out).
OptBitSet* conjunction_positions(OptPtrList* list, const OptBitSet* set, const OptBitSet* minus, JoinMember* keys_of,
                                 bool* failed) {
  if (set == nullptr || optbits_is_empty(set) || list == nullptr) return nullptr;
  OptBitSet* rest = optbits_new(nullptr, list);
  if (rest == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    *failed = true;
    return nullptr;
  }
  optbits_union(rest, set);
  if (minus != nullptr) optbits_minus(rest, minus);
  // A predicate another node's conjunction already holds (an index scan's residual) is
  // evaluated there: a predicate belongs to one conjunction at most.
  OptBitIter it;
  optbits_iter_start(&it, set);
  for (int32_t i = optbits_iter_next(&it); i >= 0; i = optbits_iter_next(&it)) {
    PredicateNode* p = predicate_at(list, uint32_t(i));
    if (p == nullptr || (p->state_flags & PRED_STATE_IN_JUNCTION) != 0 ||
        (keys_of != nullptr && is_key_predicate(p, keys_of, block_tables_of(keys_of))) ||
        (t_allowed != nullptr && p->reference_set != nullptr && !optbits_is_subset(p->reference_set, t_allowed)) ||
        excluded_predicate(p)) {
      optbits_remove(rest, uint32_t(i));
    }
  }
  if (optbits_is_empty(rest)) {
    optbits_delete(rest);
    return nullptr;
  }
  return rest;
}

// The AND of the predicates of `set` not in `minus` (either may be null), without the keys of
// `keys_of`'s step when given; null for none.
PredicateNode* conjunction_without(PlanBuilder* builder, OptPtrList* list, const OptBitSet* set,
                                   const OptBitSet* minus, JoinMember* keys_of, bool* failed) {
  OptBitSet* rest = conjunction_positions(list, set, minus, keys_of, failed);
  if (rest == nullptr) return nullptr;
  // The AND made here holds its members for good (a member joins one junction only): build
  // it only for a node that evaluates it.
  PredicateNode* p = pred_and_of_set(builder->optimizer, rest);
  optbits_delete(rest);
  if (p == nullptr && err_pending()) *failed = true;
  return p;
}

// The cost record of a join planner: a table's planner's; a group has none of its own.
const PlanCost* member_cost(JoinMember* member) {
  if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) {
    auto* t = static_cast<JoinTable*>(member);
    if (t->table_planner != nullptr) return &static_cast<BasePlanner*>(t->table_planner)->cost;
  }
  return nullptr;
}

PlanIterator* measure_running(PlanBuilder* builder, PlanIterator* node, JoinMember* member) {
  if (node == nullptr) return nullptr;
  return plan_add_measure(builder, node, nullptr, member->running_rows);
}

void join_destroy_input(PlanIterator* node) {
  if (node != nullptr) node->destroy(1);
}

// The input under a filter (with `guard`, a guard) of `predicate`: null, with the input
// destroyed, when the node cannot be made.
PlanIterator* over_predicate(PlanBuilder* builder, PlanIterator* input, PredicateNode* predicate, bool guard) {
  NodeSpec shape;
  shape.owner = builder->current_root;
  shape.input = input;
  shape.parameter = predicate;
  PlanIterator* node = guard ? static_cast<PlanIterator*>(it_new_guard(&shape)) : it_new_filter(&shape);
  if (node == nullptr) join_destroy_input(input);
  return node;
}

// Builds a join node from a shape; the inputs go with a node that cannot be made.
template <typename Make>
PlanIterator* make_join(PlanBuilder* builder, JoinShape* j, Make make) {
  NodeSpec shape;
  shape.owner = builder->current_root;
  shape.parameter = j;
  PlanIterator* node = make(&shape);
  if (node == nullptr) {
    join_destroy_input(static_cast<PlanIterator*>(j->left));
    join_destroy_input(static_cast<PlanIterator*>(j->right));
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
  }
  return node;
}

// The hash join's build side, as the cost model priced it: an inner join builds on the
// outer input (the tree so far) when that is expected no larger than the member, else on
// the member; an outer join always builds on the member, so that every row of the
// preserved outer input is probed. Built on the larger side, a join of 100,000 rows to
// 1,000,000 stored the million and searched long chains for every probe.
bool builds_left(int32_t code, JoinMember* member) {
  if (code != JOIN_NODE_HASH_INNER || member->predecessor == nullptr) return false;
  return member->predecessor->running_rows <= member->estimated_rows();
}

// The ON predicates an outer join of a link's group evaluates in its join node when the
// method reads the group once on its own (merge and hash: the group's subtree holds no row
// of the tables placed before it): those of the link's list naming a table outside the
// group. A new set over the link's list, with `*sides` (one entry per predicate of that
// list: 1 when the first operand of a key is the outer one); null when the step cannot be
// keyed so (no ON equality, an equality that is no clean key, a table not placed yet) or
// memory ran out (then `*failed`).
// Whether an outer join nested in the link names a table outside `tables` in its ON
// predicates: read once on its own, the group would hold no row of it.
bool nested_link_names_outside(OuterJoinLink* link, const OptBitSet* tables) {
  OptListIter it;
  optlist_iter_start(&it, link->nested);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* nested = static_cast<OuterJoinLink*>(e);
    if (nested->on_outside != nullptr && !optbits_is_subset(nested->on_outside, tables)) return true;
    if (nested_link_names_outside(nested, tables)) return true;
  }
  return false;
}

OptBitSet* link_join_set(JoinGroup* g, PendingPredicates* pend, uint8_t** sides, bool* failed) {
  *sides = nullptr;
  OuterJoinLink* link = g->link;
  if (link == nullptr || (link->link_flags & OJ_LINK_BOTH_GROUPED) != 0 || g->link_keys == nullptr ||
      optbits_is_empty(g->link_keys) || pend == nullptr || g->all_tables == nullptr || g->predicates == nullptr ||
      nested_link_names_outside(link, g->all_tables)) {
    return nullptr;
  }
  OptPtrList* list = g->predicates;
  OptPtrList* tables = g->owner != nullptr ? g->owner->tables : nullptr;
  const uint32_t n = optlist_count(list);
  for (uint32_t i = 0; i < n; ++i) {
    PredicateNode* p = predicate_at(list, i);
    if (p == nullptr || p->reference_set == nullptr || optbits_is_subset(p->reference_set, g->all_tables)) continue;
    // Every table it names is the group's or placed before it, and an equality among them
    // is a key with one side over the group alone.
    OptBitIter it;
    optbits_iter_start(&it, p->reference_set);
    for (int32_t b = optbits_iter_next(&it); b >= 0; b = optbits_iter_next(&it)) {
      if (!optbits_contains(g->all_tables, uint32_t(b)) && !optbits_contains(pend->placed, uint32_t(b))) return nullptr;
    }
    if (is_key_predicate(p, g, tables) && !optbits_contains(g->link_keys, i)) return nullptr;
  }
  OptBitSet* set = optbits_new(nullptr, list);
  uint8_t* s = static_cast<uint8_t*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, n));
  if (set == nullptr || s == nullptr) {
    optbits_delete(set);
    if (s != nullptr) heap_free(s);
    err_raise(ERR_OUT_OF_MEMORY);
    *failed = true;
    return nullptr;
  }
  for (uint32_t i = 0; i < n; ++i) {
    PredicateNode* p = predicate_at(list, i);
    s[i] = 0;
    if (p == nullptr || p->reference_set == nullptr || optbits_is_subset(p->reference_set, g->all_tables)) continue;
    optbits_add(set, i);
    if (is_key_predicate(p, g, tables)) s[i] = key_first_is_outer(static_cast<CmpPred*>(p), g, tables) ? 1 : 0;
  }
  *sides = s;
  return set;
}


}  // namespace

bool plan_join_scan_may_use(PredicateNode* p) {
  if (p == nullptr) return false;
  if (excluded_predicate(p)) return false;
  return t_allowed == nullptr || p->reference_set == nullptr || optbits_is_subset(p->reference_set, t_allowed);
}

// ---- Trees and steps ------------------------------------------------------------------------------

PlanIterator* plan_build_join_tree(PlanBuilder* builder, JoinMember* member) {
  if (member == nullptr) return nullptr;
  PredicateNode* filter = nullptr;
  PlanIterator* tree = nullptr;
  // The first member of an order is joined to nothing: the predicates applied when it is
  // placed filter its own rows (a later member's are the residual of its join step).
  const bool first_of_order = member->predecessor == nullptr || member->method == JOIN_METHOD_NONE;
  OptBitSet* first_applied = nullptr;
  if (first_of_order && member->enclosing != nullptr) {
    OptBitSet* applied = member->applied;
    if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) {
      auto* t = static_cast<JoinTable*>(member);
      if (t->strategy_applied != nullptr && !optbits_is_empty(t->strategy_applied)) applied = t->strategy_applied;
    }
    first_applied = applied;
  }
  if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) {
    auto* t = static_cast<JoinTable*>(member);
    auto* planner = static_cast<BasePlanner*>(t->table_planner);
    if (planner != nullptr && planner->planner_kind() != PLANNER_KIND_TABLE) {
      // A block's subtree (a grouped block, a derived table) joins its own tables: the
      // sets of this build are over another table list and say nothing there (read there,
      // they dropped the join predicates of a grouped join).
      PendingPredicates* saved_pending = t_pending;
      OptBitSet* saved_allowed = t_allowed;
      ExcludedPredicates* saved_excluded = t_excluded;
      t_pending = nullptr;
      t_allowed = nullptr;
      t_excluded = nullptr;
      tree = plan_build_node(builder, planner, t);
      t_pending = saved_pending;
      t_allowed = saved_allowed;
      t_excluded = saved_excluded;
    } else {
      tree = plan_build_node(builder, planner, t);
    }
    if (tree == nullptr) return nullptr;
  } else {
    auto* g = static_cast<JoinGroup*>(member);
    JoinMember* first = g->working.first;
    if (first == nullptr) return nullptr;
    ExcludedPredicates exclusion{g->link != nullptr ? g->link->predicates : nullptr, t_excluded};
    const bool side = full_join_side(g);
    if (side) t_excluded = &exclusion;
    struct Restore {
      bool on;
      ExcludedPredicates* previous;
      ~Restore() {
        if (on) t_excluded = previous;
      }
    } restore{side, exclusion.previous};
    PendingPredicates pend;
    pend.group = g;
    pend.tables = g->owner != nullptr ? g->owner->tables : nullptr;
    pend.pending = optbits_new(nullptr, g->predicates);
    pend.placed = pend.tables != nullptr ? optbits_new(nullptr, pend.tables) : nullptr;
    if (pend.pending == nullptr || pend.placed == nullptr) {
      optbits_delete(pend.pending);
      optbits_delete(pend.placed);
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    if (t_allowed != nullptr) {
      pend.outside = optbits_new(nullptr, pend.tables);
      if (pend.outside == nullptr) {
        optbits_delete(pend.pending);
        optbits_delete(pend.placed);
        err_raise(ERR_OUT_OF_MEMORY);
        return nullptr;
      }
      optbits_union(pend.outside, t_allowed);
      if (g->all_tables != nullptr) optbits_minus(pend.outside, g->all_tables);
    }
    PendingPredicates* saved = t_pending;
    t_pending = &pend;
    OptBitSet* saved_allowed = t_allowed;
    bool unrestricted = false;
    OptBitSet* first_allowed = allowed_for(&pend, first, &unrestricted);
    if (first_allowed != nullptr || unrestricted) {
      t_allowed = first_allowed;
      tree = plan_build_join_tree(builder, first);
      t_allowed = saved_allowed;
      optbits_delete(first_allowed);
    } else {
      err_raise(ERR_OUT_OF_MEMORY);
    }
    for (JoinMember* m = first->successor; tree != nullptr && m != nullptr; m = m->successor) {
      tree = plan_build_join_step(builder, tree, m);
    }
    t_pending = saved;
    // Whatever is still pending is evaluated over the group's rows.
    bool left_failed = false;
    PredicateNode* left = tree != nullptr ? conjunction_without(builder, g->predicates, pend.pending, nullptr, nullptr,
                                                                &left_failed)
                                          : nullptr;
    optbits_delete(pend.pending);
    optbits_delete(pend.placed);
    optbits_delete(pend.outside);
    if (tree == nullptr) return nullptr;
    if (left_failed) {
      join_destroy_input(tree);
      return nullptr;
    }
    if (left != nullptr) {
      PlanIterator* f = over_predicate(builder, tree, left, false);
      if (f == nullptr) return nullptr;
      tree = plan_add_measure(builder, f, nullptr, g->estimated_rows());
    }
    // Predicates naming no table of the group: a guard over the group's rows.
    bool failed = false;
    PredicateNode* post = conjunction_without(builder, g->predicates, g->no_table_predicates, nullptr, nullptr, &failed);
    if (failed) {
      join_destroy_input(tree);
      return nullptr;
    }
    if (post != nullptr) {
      PlanIterator* guard = over_predicate(builder, tree, post, true);
      if (guard == nullptr) return nullptr;
      tree = plan_add_measure(builder, guard, nullptr, 0.0);
    }
  }
  // After the subtree: a predicate its scan already evaluates is left out.
  if (first_of_order) {
    if (PendingPredicates* pend = pending_for(member); pend != nullptr) place_member(pend, member);
  }
  if (first_applied != nullptr) {
    bool failed = false;
    OptPtrList* list = predicate_list_of(member);
    OptBitSet* later = nullptr;
    if (PendingPredicates* pend = pending_for(member); pend != nullptr && list != nullptr) {
      later = optbits_new(nullptr, list);
      if (later == nullptr) {
        err_raise(ERR_OUT_OF_MEMORY);
        join_destroy_input(tree);
        return nullptr;
      }
      OptBitIter it;
      optbits_iter_start(&it, first_applied);
      for (int32_t i = optbits_iter_next(&it); i >= 0; i = optbits_iter_next(&it)) {
        PredicateNode* p = predicate_at(list, uint32_t(i));
        if (p != nullptr && !predicate_within(p, pend->placed)) {
          optbits_add(later, uint32_t(i));
          optbits_add(pend->pending, uint32_t(i));
        }
      }
    }
    filter = conjunction_without(builder, list, first_applied, later, nullptr, &failed);
    if (later != nullptr) optbits_delete(later);
    if (failed) {
      join_destroy_input(tree);
      return nullptr;
    }
  }
  if (filter != nullptr) {
    tree = over_predicate(builder, tree, filter, false);
    if (tree == nullptr) return nullptr;
  }
  return plan_add_measure(builder, tree, member_cost(member), member->estimated_rows());
}

PlanIterator* plan_build_join_step(PlanBuilder* builder, PlanIterator* tree, JoinMember* member) {
  if (tree == nullptr || member == nullptr) return nullptr;
  OptBitSet* join_predicates = member->join_predicate_set();
  JoinGroup* as_group = member->node_kind() == JOIN_MEMBER_KIND_GROUP ? static_cast<JoinGroup*>(member) : nullptr;
  const bool has_join_predicates = (join_predicates != nullptr && !optbits_is_empty(join_predicates)) ||
                                   (as_group != nullptr && as_group->link_keys != nullptr);
  JoinNodeChoice choice = plan_join_choose_node(member->method, has_join_predicates);
  // The group of a full join that is a member of an enclosing group (`(a full join b) join
  // (c full join d) on ...` inside a further outer join) holds its full join within its own
  // subtree; it joins the members placed before it as an inner join. Every group method is
  // an outer one, whose node would null-extend the earlier rows that no group row matched.
  if (as_group != nullptr && (as_group->group_flags & JOIN_GROUP_COMBINES) != 0 && choice.code != JOIN_NODE_NONE &&
      plan_join_is_outer(choice.code)) {
    choice = {JOIN_NODE_NL_INNER, false};
  }
  if (choice.code == JOIN_NODE_NONE) {
    join_destroy_input(tree);
    return nullptr;
  }
  // A keyed method needs at least one equality among the predicates it carries.
  OptPtrList* list = predicate_list_of(member);
  OptBitSet* carried = method_predicates_of(member);
  // An outer join of a link's group by a method that reads the group once on its own (merge,
  // hash) takes its keys from the link's ON equalities: the join node evaluates the ON
  // predicates naming tables placed before the group, the group's subtree the others.
  uint8_t* link_sides = nullptr;
  OptBitSet* link_set = nullptr;
  if (choice.keyed && as_group != nullptr && plan_join_is_outer(choice.code) && !method_sees_outside(member->method) &&
      g_plan_keyed_join_nodes.load(std::memory_order_relaxed)) {
    bool link_failed = false;
    link_set = link_join_set(as_group, pending_for(member), &link_sides, &link_failed);
    if (link_failed) {
      join_destroy_input(tree);
      return nullptr;
    }
  }
  struct FreeLinkSet {
    OptBitSet** set;
    uint8_t** sides;
    ~FreeLinkSet() {
      optbits_delete(*set);
      if (*sides != nullptr) heap_free(*sides);
    }
  } free_link_set{&link_set, &link_sides};
  if (choice.keyed && link_set == nullptr) {
    bool any_key = false;
    if (carried != nullptr && list != nullptr) {
      OptBitIter it;
      optbits_iter_start(&it, carried);
      for (int32_t i = optbits_iter_next(&it); i >= 0 && !any_key; i = optbits_iter_next(&it)) {
        any_key = is_key_predicate(predicate_at(list, uint32_t(i)), member, block_tables_of(member));
      }
    }
    if (!any_key || !g_plan_keyed_join_nodes.load(std::memory_order_relaxed)) {
      choice = {plan_join_unkeyed_of(choice.code), false};
    }
  }
  // An outer join of a link's group: its ON predicates are the group's own (they name the
  // tables placed before it and filter the group's rows), while what the method carries
  // comes from the enclosing group's list (an inner join's condition or WHERE, which drops
  // the null-extended rows and so is no ON predicate). No keyed node can take its keys from
  // the ON predicates then: the group is joined by the nested loop of the join type, which
  // reads it again for each row placed before it and evaluates the ON predicates there.
  // Keyed by the link's ON equalities (above), the group is read once on its own, and what
  // the method carries from the enclosing list filters above the join all the same.
  OuterJoinLink* outer_link = plan_join_is_outer(choice.code) && member->node_kind() == JOIN_MEMBER_KIND_GROUP
                                  ? static_cast<JoinGroup*>(member)->link
                                  : nullptr;
  const bool link_keyed = choice.keyed && link_set != nullptr;
  const bool one_sided = outer_link != nullptr && (outer_link->link_flags & OJ_LINK_BOTH_GROUPED) == 0;
  // A keyed node the preparation passes never bind (the group joins) is known before the
  // member's subtree is built: it becomes the nested loop of its join type, which reads the
  // member again for each row placed before it. The subtree is then built seeing those rows,
  // as the member's path was costed (a keyed method's path is bound by its join predicates):
  // built for a node that reads it once, its scan would drop the keys that name them, and
  // with them the key columns after them.
  bool fell_back = false;
  if (choice.keyed && !link_keyed && !prep_keyed_code_supported(builder, choice.code)) {
    choice = {plan_join_unkeyed_of(choice.code), false};
    fell_back = choice.code != JOIN_NODE_NL_FULL;
  }
  const bool rescanned = (one_sided && !link_keyed) || fell_back;
  const bool filters_above = one_sided;
  if (rescanned && choice.keyed) choice = {plan_join_unkeyed_of(choice.code), false};
  const uint32_t listed = optlist_count(list);
  uint8_t* sides = listed == 0 ? nullptr : static_cast<uint8_t*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, listed));
  if (listed != 0 && sides == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    join_destroy_input(tree);
    return nullptr;
  }
  OptPtrList* tables = member->owner != nullptr ? member->owner->tables : nullptr;
  for (uint32_t i = 0; i < listed; ++i) {
    PredicateNode* p = predicate_at(list, i);
    sides[i] = is_key_predicate(p, member, tables) ? key_first_is_outer(static_cast<CmpPred*>(p), member, tables) : 0;
  }
  PlanIterator* inner = nullptr;
  {
    OptBitSet* saved_allowed = t_allowed;
    bool unrestricted = false;
    OptBitSet* allowed = allowed_for(pending_for(member), member, &unrestricted, rescanned);
    if (allowed != nullptr || unrestricted) {
      t_allowed = allowed;
      inner = plan_build_join_tree(builder, member);
      t_allowed = saved_allowed;
      optbits_delete(allowed);
    } else {
      err_raise(ERR_OUT_OF_MEMORY);
    }
  }
  if (inner == nullptr) {
    if (sides != nullptr) heap_free(sides);
    join_destroy_input(tree);
    return nullptr;
  }
  // The residual: what is applied at the member and not evaluated by the join node. An
  // outer join evaluates its ON predicates itself: above it they would drop the rows it
  // null-extends.
  bool failed = false;
  OptBitSet* applied = nullptr;
  if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) applied = static_cast<JoinTable*>(member)->strategy_applied;
  if (applied == nullptr || optbits_is_empty(applied)) applied = member->applied;
  OptBitSet* with_pending = nullptr;
  OptBitSet* restricted = nullptr;
  if (PendingPredicates* pend = pending_for(member); pend != nullptr && list != nullptr) {
    place_member(pend, member);
    with_pending = optbits_new(nullptr, list);
    if (with_pending == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      if (sides != nullptr) heap_free(sides);
      join_destroy_input(tree);
      join_destroy_input(inner);
      return nullptr;
    }
    // A predicate applied at the member but naming a table placed after it waits for the
    // step that places that table (evaluated here, it would see that table on no row).
    if (applied != nullptr) {
      OptBitIter it;
      optbits_iter_start(&it, applied);
      for (int32_t i = optbits_iter_next(&it); i >= 0; i = optbits_iter_next(&it)) {
        PredicateNode* p = predicate_at(list, uint32_t(i));
        optbits_add(p == nullptr || predicate_within(p, pend->placed) ? with_pending : pend->pending, uint32_t(i));
      }
    }
    take_evaluable(pend, list, with_pending);
    applied = with_pending;
    // The member's join predicates may name tables placed after it: those wait.
    if (carried != nullptr) {
      restricted = optbits_new(nullptr, list);
      if (restricted == nullptr) {
        err_raise(ERR_OUT_OF_MEMORY);
        failed = true;
      } else {
        OptBitIter it;
        optbits_iter_start(&it, carried);
        for (int32_t i = optbits_iter_next(&it); i >= 0; i = optbits_iter_next(&it)) {
          PredicateNode* p = predicate_at(list, uint32_t(i));
          if (p != nullptr && predicate_within(p, pend->placed)) {
            optbits_add(restricted, uint32_t(i));
          } else {
            optbits_add(pend->pending, uint32_t(i));
          }
        }
        carried = restricted;
      }
    }
  }
  OptBitSet* joined = nullptr;
  if (plan_join_is_outer(choice.code) && applied != nullptr && list != nullptr) {
    OuterJoinLink* link = member->node_kind() == JOIN_MEMBER_KIND_GROUP ? static_cast<JoinGroup*>(member)->link : nullptr;
    joined = optbits_new(nullptr, list);
    if (joined == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      failed = true;
    } else {
      if (carried != nullptr) {
        OptBitIter ci;
        optbits_iter_start(&ci, carried);
        for (int32_t i = optbits_iter_next(&ci); i >= 0; i = optbits_iter_next(&ci)) {
          // Only a link's own predicates are its ON predicates (see above).
          PredicateNode* p = predicate_at(list, uint32_t(i));
          if (!filters_above || optlist_contains(outer_link->predicates, p, 0, false)) optbits_add(joined, uint32_t(i));
        }
      }
      OptBitIter it;
      optbits_iter_start(&it, applied);
      for (int32_t i = optbits_iter_next(&it); i >= 0; i = optbits_iter_next(&it)) {
        PredicateNode* p = predicate_at(list, uint32_t(i));
        if (link == nullptr || optlist_contains(link->predicates, p, 0, false)) optbits_add(joined, uint32_t(i));
      }
      // A full join evaluates its whole condition itself (its sides never filter on it).
      if (link != nullptr && (link->link_flags & OJ_LINK_BOTH_GROUPED) != 0) {
        for (uint32_t i = 0; i < optlist_count(list); ++i) {
          if (optlist_contains(link->predicates, predicate_at(list, i), 0, false)) optbits_add(joined, i);
        }
      }
    }
  }
  // What the method carries that is no ON predicate of the link filters the joined rows.
  OptBitSet* filtered = nullptr;
  if (!failed && filters_above && joined != nullptr && carried != nullptr) {
    filtered = optbits_new(nullptr, list);
    if (filtered == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      failed = true;
    } else {
      if (applied != nullptr) optbits_union(filtered, applied);
      optbits_union(filtered, carried);
      applied = filtered;
    }
  }
  PredicateNode* residual =
      failed ? nullptr : conjunction_without(builder, list, applied, joined != nullptr ? joined : carried, nullptr, &failed);
  if (filtered != nullptr) optbits_delete(filtered);
  if (with_pending != nullptr) optbits_delete(with_pending);
  if (failed) {
    if (restricted != nullptr) optbits_delete(restricted);
    if (joined != nullptr) optbits_delete(joined);
    if (sides != nullptr) heap_free(sides);
    join_destroy_input(tree);
    join_destroy_input(inner);
    return nullptr;
  }
  if (choice.keyed && carried != nullptr && !link_keyed) {
    // Keys come only from the predicates evaluable here.
    bool any_key = false;
    OptBitIter it;
    optbits_iter_start(&it, carried);
    for (int32_t i = optbits_iter_next(&it); i >= 0 && !any_key; i = optbits_iter_next(&it)) {
      any_key = is_key_predicate(predicate_at(list, uint32_t(i)), member, block_tables_of(member));
    }
    if (!any_key) choice = {plan_join_unkeyed_of(choice.code), false};
  }
  // A keyed node the preparation passes cannot bind: the nested loop of its join type.
  if (choice.keyed && !prep_keyed_node_supported(builder, choice.code, tree, inner)) {
    choice = {plan_join_unkeyed_of(choice.code), false};
  }
  // Keyed by the link or its nested loop after all: the node evaluates the ON predicates
  // naming the tables placed before the group (its subtree was built without them).
  t_step_predicates = link_keyed
                          ? StepPredicates{member, link_set, link_sides, as_group->predicates}
                          : StepPredicates{member, joined != nullptr ? joined : restricted, sides, nullptr};
  PlanIterator* node = choice.keyed ? prep_carry_keyed_join(builder, plan_build_keyed_join(builder, choice.code, member,
                                                                                          tree, inner))
                                    : plan_build_unkeyed_join(builder, choice.code, member, tree, inner);
  t_step_predicates = {};
  if (restricted != nullptr) optbits_delete(restricted);
  if (joined != nullptr) optbits_delete(joined);
  if (sides != nullptr) heap_free(sides);
  if (node == nullptr || residual == nullptr) return node;
  PlanIterator* f = over_predicate(builder, node, residual, false);
  return f != nullptr ? measure_running(builder, f, member) : nullptr;
}

// ---- Unkeyed joins ---------------------------------------------------------------------------------

PlanIterator* plan_build_unkeyed_join(PlanBuilder* builder, int32_t code, JoinMember* member, PlanIterator* outer,
                                      PlanIterator* inner) {
  bool failed = false;
  PredicateNode* predicate =
      conjunction_without(builder, predicate_list_of(member), method_predicates_of(member), nullptr, nullptr, &failed);
  if (failed) {
    join_destroy_input(outer);
    join_destroy_input(inner);
    return nullptr;
  }
  JoinShape j;
  j.left = outer;
  j.right = inner;
  j.predicate = predicate;
  PlanIterator* node = nullptr;
  switch (code) {
    case JOIN_NODE_NL_INNER:
    case JOIN_NODE_NL_LEFT:
    case JOIN_NODE_NL_FULL:
      j.outer = code != JOIN_NODE_NL_INNER;
      j.full_outer = code == JOIN_NODE_NL_FULL;
      node = make_join(builder, &j, [](const NodeSpec* s) -> PlanIterator* { return it_new_nl_join(s); });
      break;
    case JOIN_NODE_SIMPLE:
      if (j.predicate == nullptr) {
        ExprNode* one = builder->optimizer->builder()->new_literal_int(1, TYPE_SMALLINT, 0);
        j.predicate = one != nullptr ? pred_new_constant(builder->optimizer, one) : nullptr;
        if (j.predicate == nullptr) {
          if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
          join_destroy_input(outer);
          join_destroy_input(inner);
          return nullptr;
        }
      }
      node = make_join(builder, &j, [](const NodeSpec* s) -> PlanIterator* { return it_new_simple_join(s); });
      break;
    default:
      join_destroy_input(outer);
      join_destroy_input(inner);
      return nullptr;
  }
  return measure_running(builder, node, member);
}

// ---- Keyed joins ----------------------------------------------------------------------------------

bool plan_split_join_keys(PlanBuilder* builder, JoinMember* member, PlanIterator*, PlanIterator*,
                          NodeVector** outer_keys, NodeVector** inner_keys) {
  (void)builder;
  *outer_keys = nullptr;
  *inner_keys = nullptr;
  OptPtrList* list = predicate_list_of(member);
  OptBitSet* carried = method_predicates_of(member);
  if (list == nullptr || carried == nullptr) return true;
  OptPtrList* tables = member->owner != nullptr ? member->owner->tables : nullptr;
  uint32_t n = 0;
  OptBitIter it;
  optbits_iter_start(&it, carried);
  for (int32_t i = optbits_iter_next(&it); i >= 0; i = optbits_iter_next(&it)) {
    if (is_key_predicate(predicate_at(list, uint32_t(i)), member, tables)) ++n;
  }
  if (n == 0) return true;
  NodeVector* o = expr_vector_new(nullptr, n);
  NodeVector* in = expr_vector_new(nullptr, n);
  if (o == nullptr || in == nullptr) {
    expr_vector_free(o);
    expr_vector_free(in);
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  uint32_t k = 0;
  optbits_iter_start(&it, carried);
  for (int32_t i = optbits_iter_next(&it); i >= 0; i = optbits_iter_next(&it)) {
    PredicateNode* p = predicate_at(list, uint32_t(i));
    if (!is_key_predicate(p, member, tables)) continue;
    ExprNode* a = static_cast<CmpPred*>(p)->left;
    ExprNode* b = static_cast<CmpPred*>(p)->right;
    const bool a_outer = t_step_predicates.member == member && t_step_predicates.first_is_outer != nullptr
                             ? t_step_predicates.first_is_outer[i] != 0
                             : key_first_is_outer(static_cast<CmpPred*>(p), member, tables);
    *expr_vector_at(o, k) = a_outer ? a : b;
    *expr_vector_at(in, k) = a_outer ? b : a;
    ++k;
  }
  *outer_keys = o;
  *inner_keys = in;
  return true;
}

PlanIterator* plan_build_keyed_join(PlanBuilder* builder, int32_t code, JoinMember* member, PlanIterator* outer,
                                    PlanIterator* inner) {
  NodeVector* outer_keys = nullptr;
  NodeVector* inner_keys = nullptr;
  if (!plan_split_join_keys(builder, member, outer, inner, &outer_keys, &inner_keys)) {
    join_destroy_input(outer);
    join_destroy_input(inner);
    return nullptr;
  }
  switch (code) {
    case JOIN_NODE_HASH_TABLE:
    case JOIN_NODE_HASH_TABLE_LEFT:
      return plan_build_hash_table_join(builder, code, member, outer, inner, outer_keys, inner_keys);
    case JOIN_NODE_MERGE_INNER:
    case JOIN_NODE_MERGE_LEFT:
    case JOIN_NODE_MERGE_FULL:
      return plan_build_merge_join(builder, code, member, outer, inner, outer_keys, inner_keys);
    case JOIN_NODE_HASH_INNER:
    case JOIN_NODE_HASH_OUTER:
      return plan_build_hash_join(builder, code, member, outer, inner, outer_keys, inner_keys);
    default:
      expr_vector_free(outer_keys);
      expr_vector_free(inner_keys);
      join_destroy_input(outer);
      join_destroy_input(inner);
      return nullptr;
  }
}

namespace {

// The predicates a keyed node evaluates beside its keys (the carried non-equalities).
PredicateNode* keyed_extra_predicate(PlanBuilder* builder, JoinMember* member, bool* failed) {
  PredicateNode* p = conjunction_without(builder, predicate_list_of(member), method_predicates_of(member), nullptr,
                                         member, failed);
  return p;
}

// Whether a keyed node has such predicates, without building their conjunction.
bool keyed_has_extra(JoinMember* member, bool* failed) {
  OptBitSet* rest = conjunction_positions(predicate_list_of(member), method_predicates_of(member), nullptr, member, failed);
  optbits_delete(rest);
  return rest != nullptr;
}

void free_keyed_inputs(PlanIterator* outer, PlanIterator* inner, NodeVector* outer_keys, NodeVector* inner_keys) {
  join_destroy_input(outer);
  join_destroy_input(inner);
  expr_vector_free(outer_keys);
  expr_vector_free(inner_keys);
}

}  // namespace

PlanIterator* plan_build_hash_join(PlanBuilder* builder, int32_t code, JoinMember* member, PlanIterator* outer,
                                   PlanIterator* inner, NodeVector* outer_keys, NodeVector* inner_keys) {
  bool failed = false;
  const bool extra = keyed_has_extra(member, &failed);
  if (failed) {
    free_keyed_inputs(outer, inner, outer_keys, inner_keys);
    return nullptr;
  }
  if (extra) {
    // The hash join pairs rows by their keys alone: the other predicates a method carries
    // are evaluated by a nested loop of the same join type over the same inputs (their
    // conjunction is built there: built here too, its members would belong to it and the
    // nested loop would leave them out).
    expr_vector_free(outer_keys);
    expr_vector_free(inner_keys);
    return plan_build_unkeyed_join(builder, plan_join_unkeyed_of(code), member, outer, inner);
  }
  outer = plan_add_row_lock(builder, outer, nullptr, 0.0);
  inner = plan_add_row_lock(builder, inner, nullptr, 0.0);
  if (outer == nullptr || inner == nullptr) {
    free_keyed_inputs(outer, inner, outer_keys, inner_keys);
    return nullptr;
  }
  PlanWorkBudget budget;
  plan_work_budget(builder, &budget);
  const bool left_builds = builds_left(code, member);
  const double build_rows =
      left_builds ? (member->predecessor != nullptr ? member->predecessor->running_rows : 0.0) : member->estimated_rows();
  JoinShape j;
  j.left = outer;
  j.right = inner;
  j.outer = code == JOIN_NODE_HASH_OUTER;
  j.left_keys = outer_keys;
  j.right_keys = inner_keys;
  j.build_left = left_builds;
  plan_hash_join_words(budget.bytes, build_rows, j.hash_parameters);
  PlanIterator* node = make_join(builder, &j, [](const NodeSpec* s) -> PlanIterator* { return it_new_hash_join(s); });
  if (node == nullptr) {
    expr_vector_free(outer_keys);
    expr_vector_free(inner_keys);
    return nullptr;
  }
  return measure_running(builder, node, member);
}

PlanIterator* plan_build_merge_join(PlanBuilder* builder, int32_t code, JoinMember* member, PlanIterator* outer,
                                    PlanIterator* inner, NodeVector* outer_keys, NodeVector* inner_keys) {
  // Keys are compared by one side's type, and a sorted input's keys are read again from
  // its stored rows: both sides' keys must be columns of one type. Expression keys (t.a + 1)
  // are not re-read from the stored rows yet (the merge finds no pair), so such keys, like
  // keys of different types, are joined by the nested loop of the same join type.
  for (uint32_t i = 0; outer_keys != nullptr && inner_keys != nullptr && i < outer_keys->count; ++i) {
    const ExprNode* a = expr_vector_node(outer_keys, i);
    const ExprNode* b = expr_vector_node(inner_keys, i);
    if (a == nullptr || b == nullptr || a->type.descriptor == nullptr || b->type.descriptor == nullptr ||
        (a->flags & EXPR_COLUMN_REF) == 0 || (b->flags & EXPR_COLUMN_REF) == 0 ||
        a->type.descriptor->type_code() != b->type.descriptor->type_code()) {
      expr_vector_free(outer_keys);
      expr_vector_free(inner_keys);
      return plan_build_unkeyed_join(builder, plan_join_unkeyed_of(code), member, outer, inner);
    }
  }
  // The other carried predicates: built only now that the merge join is the node (a
  // member of this conjunction is left out of the nested loop's).
  bool failed = false;
  PredicateNode* extra = keyed_extra_predicate(builder, member, &failed);
  if (failed) {
    free_keyed_inputs(outer, inner, outer_keys, inner_keys);
    return nullptr;
  }
  // Each input is read in ascending key order: sorted on its keys unless the method says
  // it already comes so (an ordered method without an ordering for that input).
  JoinMethodSet* s = method_set_of(member);
  JoinMethod* method = s != nullptr ? s->current.method : nullptr;
  const bool sort_outer = method == nullptr || method->orderings[1] != nullptr;
  const bool sort_inner = method == nullptr || method->orderings[0] != nullptr;
  // A sorted input's rows come back from the sort's store: a carry puts them back.
  if (sort_outer) outer = prep_carried_sort(builder, outer, outer_keys);
  if (sort_inner && outer != nullptr) inner = prep_carried_sort(builder, inner, inner_keys);
  if (outer == nullptr || inner == nullptr) {
    free_keyed_inputs(outer, inner, outer_keys, inner_keys);
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  JoinShape j;
  j.left = outer;
  j.right = inner;
  j.predicate = extra;
  j.outer = code == JOIN_NODE_MERGE_LEFT || code == JOIN_NODE_MERGE_FULL;
  j.full_outer = code == JOIN_NODE_MERGE_FULL;
  j.left_keys = outer_keys;
  j.right_keys = inner_keys;
  PlanIterator* node = make_join(builder, &j, [](const NodeSpec* sp) -> PlanIterator* { return it_new_merge_join(sp); });
  if (node == nullptr) {
    expr_vector_free(outer_keys);
    expr_vector_free(inner_keys);
    return nullptr;
  }
  return measure_running(builder, node, member);
}

PlanIterator* plan_build_hash_table_join(PlanBuilder* builder, int32_t code, JoinMember* member,
                                         PlanIterator* outer, PlanIterator* inner, NodeVector* outer_keys,
                                         NodeVector* inner_keys) {
  bool failed = false;
  PredicateNode* extra = keyed_extra_predicate(builder, member, &failed);
  if (failed) {
    free_keyed_inputs(outer, inner, outer_keys, inner_keys);
    return nullptr;
  }
  outer = plan_add_row_lock(builder, outer, nullptr, 0.0);
  if (outer == nullptr) {
    free_keyed_inputs(outer, inner, outer_keys, inner_keys);
    return nullptr;
  }
  // The key-group reader over the outer input: runs of equal keys.
  SortedBatchShape hs;
  hs.owner = builder->current_root;
  hs.input = outer;
  hs.key_count = outer_keys != nullptr ? outer_keys->count : 0;
  hs.capacity = SORTED_BATCH_CAPACITY;
  SortedBatchIterator* table = it_new_sorted_batch(&hs);
  if (table == nullptr) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    free_keyed_inputs(outer, inner, outer_keys, inner_keys);
    return nullptr;
  }
  JoinShape j;
  j.left = table;
  j.right = inner;
  j.predicate = extra;
  j.outer = code == JOIN_NODE_HASH_TABLE_LEFT;
  j.left_keys = outer_keys;
  j.right_keys = inner_keys;
  PlanIterator* node = make_join(builder, &j, [](const NodeSpec* s) -> PlanIterator* { return it_new_group_join(s); });
  if (node == nullptr) {
    expr_vector_free(outer_keys);
    expr_vector_free(inner_keys);
    return nullptr;
  }
  return measure_running(builder, node, member);
}

#undef t_pending
#undef t_allowed
#undef t_excluded
#undef t_step_predicates
