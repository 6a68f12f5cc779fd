// Join tables, join groups and outer-join links: construction, preparation, strategies and
// the best-plan slots.
#include "optimizer/join_table.h"

#include "optimizer/planner.h"
#include "optimizer/join_table_services.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "optimizer/predicate_kinds.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"
#include "values/node_vector.h"

namespace {

// This default stands in until opt_set_join_strategy_services installs another object. g_strategy
// points at it from the start, so the members below call through the pointer without a null test.
JoinStrategyServices g_base_strategy;
JoinStrategyServices* g_strategy = &g_base_strategy;

// A failed allocation sets the out-of-memory error here, so callers only have to pass the null on
// as their own failure.
OptBitSet* new_set(const void* owner, OptPtrList* universe) {
  OptBitSet* s = optbits_new(owner, universe);
  if (s == nullptr) err_set(ERR_OUT_OF_MEMORY);
  return s;
}

// a := b (both over one universe); b absent empties a.
void assign_set(OptBitSet* a, const OptBitSet* b) {
  // The self-assignment test matters because the set is cleared before the union: with a == b the
  // contents would be lost. JoinTable::restore_from_slot can lead here with both arguments being
  // strategy_available.
  if (a == nullptr || a == b) return;
  optbits_clear(a);
  optbits_union(a, b);
}

PredicateNode* predicate_at(OptPtrList* list, uint32_t i) { return static_cast<PredicateNode*>(optlist_get(list, i)); }

// The mark sits on the predicate node itself, not on a member, so it is visible to whatever else
// examines that node. Whoever sets it records the predicate's position in a bit set, because that
// set is what later tells which marks to take back.
bool is_applied(const PredicateNode* p) { return (p->state_flags & PRED_STATE_MARK) != 0; }
void mark(PredicateNode* p) { p->state_flags |= PRED_STATE_MARK; }
void unmark(PredicateNode* p) { p->state_flags &= ~PRED_STATE_MARK; }

// Every predicate of `set` (positions of `list`) unmarked, and the set cleared.
void unmark_and_clear(OptBitSet* set, OptPtrList* list) {
  // The marks are removed before the set is cleared, since the set is the record of which
  // predicates were marked. A null set means nothing was recorded.
  if (set == nullptr) return;
  OptBitIter it;
  optbits_iter_start(&it, set);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    if (PredicateNode* p = predicate_at(list, uint32_t(i))) unmark(p);
  }
  optbits_clear(set);
}

// Whether every table of `tables` is in `placed` or belongs to `member`.
bool within_placed_plus(const OptBitSet* tables, const OptBitSet* placed, const JoinMember* member) {
  // A predicate without a table set needs no table and passes. For a table at position 3 with
  // placed {1}, the set {1,3} passes, while {1,3,4} fails at 4.
  if (tables == nullptr) return true;
  OptBitIter it;
  optbits_iter_start(&it, tables);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    if (placed != nullptr && optbits_contains(placed, uint32_t(i))) continue;
    if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) {
      if (static_cast<const JoinTable*>(member)->position == uint32_t(i)) continue;
    } else if (optbits_contains(static_cast<const JoinGroup*>(member)->all_tables, uint32_t(i))) {
      continue;
    }
    return false;
  }
  return true;
}

// Applies every member predicate of `member` that is not applied yet and whose table set
// lies within `available`: marked and added to `applied`.
void apply_evaluable(JoinMember* member, const OptBitSet* available, OptBitSet* applied) {
  // Predicates already marked are skipped, so a predicate is credited to the first member and
  // stage that can evaluate it, and its selectivity is not taken a second time through another
  // applied set.
  if (member->enclosing == nullptr || member->member_predicates == nullptr) return;
  OptPtrList* list = member->enclosing->predicates;
  OptBitIter it;
  optbits_iter_start(&it, member->member_predicates);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = predicate_at(list, uint32_t(i));
    if (p == nullptr || is_applied(p)) continue;
    const OptBitSet* tables = opt_predicate_table_set(p);
    if (tables == nullptr || optbits_is_empty(tables) || optbits_is_subset(tables, available)) {
      mark(p);
      if (applied != nullptr) optbits_add(applied, uint32_t(i));
    }
  }
}

OptPtrList* block_tables(QueryBlockPlanner* block) { return block->tables; }

// Member, join and neighbour sets of `m` in group `g`.
bool compute_member_sets(JoinMember* m, JoinGroup* g) {
  OptPtrList* preds = g->predicates;
  // The four sets are created together on the first call. Predicate sets hold positions in the
  // enclosing group's predicate list, and neighbours holds positions in the block's table list;
  // the two kinds must not be mixed.
  if (m->member_predicates == nullptr) {
    m->member_predicates = new_set(m->owner, preds);
    m->join_predicates = new_set(m->owner, preds);
    m->neighbours = new_set(m->owner, block_tables(m->owner));
    m->applied = new_set(m->owner, preds);
    if (m->member_predicates == nullptr || m->join_predicates == nullptr || m->neighbours == nullptr ||
        m->applied == nullptr) {
      return false;
    }
  }
  const uint32_t n = optlist_count(preds);
  for (uint32_t i = 0; i < n; ++i) {
    PredicateNode* p = predicate_at(preds, i);
    if (p == nullptr) continue;
    const OptBitSet* tables = opt_predicate_table_set(p);
    if (tables == nullptr || !m->touches(tables)) continue;
    optbits_add(m->member_predicates, i);
    // A join predicate names at least two tables of the group. In a group over {0,1,2}, for table
    // 1, a predicate on {1} is a member predicate only; one on {1,2} is also a join predicate and
    // adds 1 and 2 to neighbours, so the member's own table is in there too. One on {1,5} shares a
    // single table with the group and is no join predicate.
    if (optbits_count_common(tables, g->all_tables) > 1) {
      optbits_add(m->join_predicates, i);
      optbits_union(m->neighbours, tables);
    }
  }
  return true;
}

// Allocates the sets the first time and afterwards only empties them, so a state can be reset
// repeatedly. The slot number is left alone: opt_init_search_state and join_group_save_best set it
// themselves.
bool init_state_sets(JoinGroup* g, SearchState* s) {
  OptPtrList* tables = block_tables(g->owner);
  if (s->outer == nullptr) {
    s->outer = new_set(g->owner, tables);
    s->placed = new_set(g->owner, tables);
    s->third = new_set(g->owner, tables);
    s->start_predicates = new_set(g->owner, g->predicates);
    s->order_predicates = new_set(g->owner, g->predicates);
    if (s->outer == nullptr || s->placed == nullptr || s->third == nullptr || s->start_predicates == nullptr ||
        s->order_predicates == nullptr) {
      return false;
    }
  }
  optbits_clear(s->outer);
  optbits_clear(s->placed);
  optbits_clear(s->third);
  optbits_clear(s->start_predicates);
  optbits_clear(s->order_predicates);
  s->rows = 0.0;
  s->cost = 0.0;
  s->record.clear();
  s->first = nullptr;
  s->outer_member = nullptr;
  return true;
}

// Resetting the whole state after the deletes leaves no pointer to a freed set behind. It also
// runs on a best-plan slot that was never filled, whose sets are still null.
void free_state_sets(SearchState* s) {
  optbits_delete(s->outer);
  optbits_delete(s->placed);
  optbits_delete(s->third);
  optbits_delete(s->start_predicates);
  optbits_delete(s->order_predicates);
  *s = SearchState{};
}

}  // namespace

// ---- Services ----------------------------------------------------------------------------------

bool JoinStrategyServices::choose_method(JoinMember* member, int32_t code) {
  member->method = code;
  return true;
}
void JoinStrategyServices::save_method(JoinMember* member, uint32_t slot) { member->slots[slot].method = member->method; }
void JoinStrategyServices::restore_method(JoinMember* member, uint32_t slot) { member->method = member->slots[slot].method; }

// Returns the group's live set, not a copy, so a change through the result changes the search
// state. opt_apply_strategy toggles the member in it for codes 2 to 4 alone, which keeps the
// dependency set returned for 6 and 7, cast from const, out of that change.
OptBitSet* JoinStrategyServices::tables_for_code(JoinMember* member, int32_t code) {
  JoinGroup* g = member->enclosing;
  if (g == nullptr) return nullptr;
  switch (code) {
    case 1: case 5: return g->working.placed;
    case 2: case 3: case 4: return g->working.outer;
    case 6: case 7: return const_cast<OptBitSet*>(g->dependency());
    case JOIN_METHOD_NONE: return member->node_kind() == JOIN_MEMBER_KIND_TABLE ? g->working.placed : nullptr;
    default: return nullptr;
  }
}

// The result is used as a factor on row counts and in opt_sel_product, so 1.0 leaves an estimate
// unchanged.
double JoinStrategyServices::selectivity(PredicateNode* predicate) { return predicate->estimate.selectivity; }

// Keeps the pointer without taking ownership; null puts the base services back. The object must
// outlive its use, and since ~JoinMember hands method sets to whichever services are current, a
// switch while members exist means the new services receive sets made by the old ones.
void opt_set_join_strategy_services(JoinStrategyServices* services) {
  g_strategy = services != nullptr ? services : &g_base_strategy;
}
JoinStrategyServices* opt_join_strategy_services() { return g_strategy; }

OptBitSet* opt_predicate_table_set(PredicateNode* predicate) { return predicate->reference_set; }

// ---- JoinMember ----------------------------------------------------------------------------------

JoinMember::JoinMember(QueryBlockPlanner* block) : owner(block) {}

// The method set goes back to the services that manage its kind. By now the JoinTable or JoinGroup
// part of the object has already been destroyed, so the service can rely only on the fields of
// JoinMember.
JoinMember::~JoinMember() {
  if (method_set != nullptr) g_strategy->destroy_method_set(this, method_set);
  optbits_delete(member_predicates);
  optbits_delete(join_predicates);
  optbits_delete(neighbours);
  optbits_delete(applied);
  optbits_delete(available);
  for (JoinSlot& s : slots) optbits_delete(s.available);
}

// Destruction and release are separate steps: without OPT_DESTROY_FREE the destructor runs and the
// memory stays allocated. The memory comes from opt_new, so it is returned with opt_free and not
// with delete.
void JoinMember::destroy(uint32_t flags) {
  this->~JoinMember();
  if ((flags & OPT_DESTROY_FREE) != 0) opt_free(this);
}

// ---- JoinTable ---------------------------------------------------------------------------------

JoinTable::JoinTable(Planner* planner, QueryBlockPlanner* block, int32_t kind, TableRefNode* ref)
    : JoinMember(block), table_planner(planner), reference_kind(kind), reference(ref) {}

JoinTable::~JoinTable() {
  // The vector of delivered column nodes is the table's (the nodes are the scope's).
  expr_vector_free(delivered);
  delivered = nullptr;
  // A change-target descriptor no plan builder took (optimizer/change_target.h).
  opt_free(change_target);
  change_target = nullptr;
  if (access_paths != nullptr) optlist_clear(access_paths, true);  // the paths belong to the table
  optlist_delete(access_paths);
  optbits_delete(index_dependents);
  optbits_delete(usable_join_predicates);
  optbits_delete(strategy_applied);
  optbits_delete(strategy_available);
  // The list holds bit sets stored under the element pointer type, so they are cast back and
  // deleted one by one before the list itself goes.
  if (column_predicate_sets != nullptr) {
    OptListIter it;
    optlist_iter_start(&it, column_predicate_sets);
    while (OptElement* e = optlist_iter_next(&it)) optbits_delete(reinterpret_cast<OptBitSet*>(e));
    optlist_delete(column_predicate_sets);
  }
}

double JoinTable::estimated_rows() {
  double rows = row_count >= 0.0 ? row_count : strategy_rows;
  if (strategy_applied != nullptr && enclosing != nullptr) {
    OptBitIter it;
    optbits_iter_start(&it, strategy_applied);
    for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
      if (PredicateNode* p = predicate_at(enclosing->predicates, uint32_t(i))) rows *= g_strategy->selectivity(p);
    }
  }
  return rows;
}

// The previous strategy is withdrawn first: its marks would otherwise make apply_evaluable skip
// those predicates for the new path. When the services refuse the path, the table is left with no
// current path and no strategy predicates, though strategy_available already holds the new tables.
bool JoinTable::evaluate_strategy(OptBitSet* tables, AccessPath* path) {
  withdraw_strategy();
  if (strategy_available != nullptr) assign_set(strategy_available, tables);
  if (!g_strategy->apply_access_path(this, path, tables)) return false;
  current_path = path;
  apply_evaluable(this, tables, strategy_applied);
  g_strategy->recompute_estimates(this);
  return true;
}

// Undoes only the access stage. The predicates in applied, marked later by opt_apply_strategy, are
// for the caller to unmark, as opt_undo_strategy does.
void JoinTable::withdraw_strategy() {
  current_path = nullptr;
  if (enclosing != nullptr) unmark_and_clear(strategy_applied, enclosing->predicates);
}

// Saves what the search will overwrite when it goes on to other orders: the live successor link,
// the path and the tables it was evaluated with. The table set is copied because
// strategy_available is reused by the next strategy, and the copy's storage is created on the
// first save.
void JoinTable::record_in_slot(uint32_t slot) {
  JoinSlot& s = slots[slot];
  s.choice = slot;
  s.successor = successor;
  s.path = current_path;
  s.used = true;
  if (s.available == nullptr && strategy_available != nullptr) s.available = new_set(owner, block_tables(owner));
  assign_set(s.available, strategy_available);
}

void JoinTable::leave() {
  if (enclosing != nullptr) optbits_remove(enclosing->working.placed, position);
}
void JoinTable::enter() {
  if (enclosing != nullptr) optbits_add(enclosing->working.placed, position);
}

// The saved path is evaluated again instead of copying old results back, which rebuilds the
// predicate marks and the estimates along with it. Without a saved table set the current one is
// used.
void JoinTable::restore_from_slot(uint32_t slot) {
  const JoinSlot& s = slots[slot];
  evaluate_strategy(s.available != nullptr ? s.available : strategy_available, s.path);
}

// Compares node addresses, so an equal expression held in a different node does not count as
// delivered.
bool JoinTable::delivers(const ExprNode* node) const {
  if (delivered == nullptr || node == nullptr) return false;
  for (uint32_t i = 0; i < delivered->count; ++i) {
    if (*expr_vector_at(delivered, i) == node) return true;
  }
  return false;
}

JoinTable* opt_new_join_table(Planner* table_planner, QueryBlockPlanner* block, int32_t reference_kind,
                              TableRefNode* reference) {
  JoinTable* t = opt_new<JoinTable>(block, JOIN_TABLE_HEAP_TAG, table_planner, block, reference_kind, reference);
  if (t == nullptr || optlist_add(t, &block->tables, 8, block) == nullptr) {
    opt_destroy(t);
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The position is the table's index in the block's list and its bit in all sets over that list;
  // the third table added gets 2. Reordering the list or removing an entry would make those sets
  // name the wrong tables.
  t->position = uint16_t(optlist_count(block->tables) - 1);
  if (reference != nullptr) {
    // A reference without a correlation name is known by its table name.
    t->correlation = reference->correlation != nullptr ? reference->correlation : reference->table;
    if ((reference->ref_flags & 0x200) != 0) t->table_flags |= JOIN_TABLE_ALLOWS_METHOD5;
    if ((reference->bound.marks & TREF_MARK_CHANGE_TARGET) != 0) t->table_flags |= JOIN_TABLE_CHANGE_TARGET;
    t->reference_number = uint16_t(reference->bound.range_number);
  }
  if (table_planner != nullptr) static_cast<BasePlanner*>(table_planner)->reached_through = t;
  return t;
}

// ---- JoinGroup ---------------------------------------------------------------------------------

JoinGroup::JoinGroup(QueryBlockPlanner* block, OptPtrList* preds, OuterJoinLink* l)
    : JoinMember(block), predicates(preds), link(l) {}

// The predicate list is not freed here, because groups built for an outer join share the link's
// list, which ~OuterJoinLink deletes. The link itself is borrowed as well.
JoinGroup::~JoinGroup() {
  optbits_delete(member_tables);
  optlist_delete(nested);
  optbits_delete(all_predicates);
  optbits_delete(all_tables);
  optbits_delete(outer_correlated);
  optbits_delete(no_table_predicates);
  optbits_delete(link_keys);
  free_state_sets(&working);
  free_state_sets(&best[0]);
  free_state_sets(&best[1]);
}

// Follows the live successor links to the last placed member, whose running row count covers the
// whole order. An empty order falls back to the rows held in the working state.
double JoinGroup::estimated_rows() {
  JoinMember* last = working.first;
  while (last != nullptr && last->successor != nullptr) last = last->successor;
  return last != nullptr ? last->running_rows : working.rows;
}

// A group has no access path of its own, so both arguments are ignored; its inner order comes from
// its own search and only the estimates need refreshing.
bool JoinGroup::evaluate_strategy(OptBitSet*, AccessPath*) {
  g_strategy->recompute_estimates(this);
  return true;
}

// The parameter is the enclosing group's slot, while choice names this group's own slot whose plan
// is in use. If the enclosing group saves slot 1 while this one works with its slot 0,
// slots[1].choice becomes 0. The fresh state number 2 is also stored as 0.
void JoinGroup::record_in_slot(uint32_t slot) {
  JoinSlot& s = slots[slot];
  s.choice = working.slot_number <= 1 ? uint32_t(working.slot_number) : 0;
  s.successor = successor;
  s.used = true;
}

// Placing or removing a group moves all its tables at once, including those of groups nested
// deeper, so predicates see it as one unit.
void JoinGroup::leave() {
  if (enclosing != nullptr) optbits_minus(enclosing->working.placed, all_tables);
}
void JoinGroup::enter() {
  if (enclosing != nullptr) optbits_union(enclosing->working.placed, all_tables);
}

// Goes through the saved slot's outer set, because join_group_select_slot finds a plan by the
// tables it was made for. That also avoids a rebuild when the plan is already the working one.
void JoinGroup::restore_from_slot(uint32_t slot) { join_group_select_slot(this, best[slots[slot].choice].outer); }

// Numbers nested groups above the tables: in a block of 3 tables the second nested group is 1 +
// 100 + 3 = 104. A group that is not nested gets -1.
int32_t JoinGroup::member_number() const {
  if (enclosing == nullptr) return -1;
  const int32_t i = optlist_find(enclosing->nested, this, 0, false);
  return i < 0 ? -1 : i + 100 + int32_t(optlist_count(owner->tables));
}

// Counts what a search level can place: direct tables plus nested groups, each group as one.
// Tables inside nested groups appear in all_tables but not in member_tables.
uint32_t JoinGroup::member_count() const { return optbits_count(member_tables) + optlist_count(nested); }

const OptBitSet* JoinGroup::dependency() const {
  if (link == nullptr) return nullptr;
  if (this == link->first_group) return link->first_dependency;
  if (this == link->second_group) return link->second_dependency;
  return nullptr;  // the combining group of a full join depends on nothing
}

namespace {

JoinGroup* make_group(QueryBlockPlanner* block, OptPtrList* predicates, OuterJoinLink* link) {
  JoinGroup* g = opt_new<JoinGroup>(block, JOIN_GROUP_HEAP_TAG, block, predicates, link);
  if (g == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  g->member_tables = new_set(block, block->tables);
  g->all_tables = new_set(block, block->tables);
  g->nested = optlist_new(block, 2, false);
  if (g->member_tables == nullptr || g->all_tables == nullptr || g->nested == nullptr) {
    opt_destroy(g);
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return g;
}

// Takes over the inner group's tables as they are now, so the inner group must be complete before
// it is nested; tables it gained later would be missing from the outer set.
void nest(JoinGroup* g, JoinGroup* inner) {
  optlist_append(g->nested, inner);
  optbits_union(g->all_tables, inner->all_tables);
  inner->enclosing = g;
}

}  // namespace

JoinGroup* opt_new_join_group(QueryBlockPlanner* block, OptPtrList* tables, OptPtrList* links, OptPtrList* predicates,
                              const OptBitSet* filter, OuterJoinLink* link) {
  JoinGroup* g = make_group(block, predicates, link);
  if (g == nullptr) return nullptr;
  OptListIter it;
  optlist_iter_start(&it, tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    // Picks tables that belong directly to this link; a null link gathers those belonging to no
    // outer join. Ownership comes from own_link, which oj_link_fill_sides must have set before.
    if (t->reference_kind != JOIN_REF_ORDINARY || t->own_link != link) continue;
    if (filter != nullptr && !optbits_contains(filter, t->position)) continue;
    optbits_add(g->member_tables, t->position);
    optbits_add(g->all_tables, t->position);
    t->enclosing = g;
  }
  optlist_iter_start(&it, links);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* l = static_cast<OuterJoinLink*>(e);
    // A link without a representing group is passed over, so nested links have to go through
    // opt_prepare_link before the group around them is built. Under a filter a nested group is
    // taken only when all its tables lie inside.
    if (l->enclosing != link || l->representing == nullptr) continue;
    if (filter != nullptr && !optbits_is_subset(l->representing->all_tables, filter)) continue;
    nest(g, l->representing);
  }
  return g;
}

// Has no direct tables: its two members are the sides of the join, and its predicates are the
// link's ON predicates.
JoinGroup* opt_new_combining_group(QueryBlockPlanner* block, JoinGroup* first, JoinGroup* second, OuterJoinLink* link) {
  JoinGroup* g = make_group(block, link->predicates, link);
  if (g == nullptr) return nullptr;
  nest(g, first);
  nest(g, second);
  g->group_flags |= JOIN_GROUP_COMBINES;
  return g;
}

bool opt_init_search_state(JoinGroup* group, SearchState* state) {
  if (!init_state_sets(group, state)) return false;
  // The number 2 matches neither best-plan slot, so join_group_select_slot cannot mistake a fresh
  // state for a restored plan, and join_group_save_best files its result under slot 0.
  state->slot_number = 2;
  return true;
}

// Works from the inside out: direct tables, then nested groups, then the group's own sets. The
// prepared flag makes a repeated call return at once; 0 means a step failed.
int opt_prepare_group(JoinGroup* g) {
  if ((g->node_flags & JOIN_MEMBER_PREPARED) != 0) return 1;
  QueryBlockPlanner* block = g->owner;
  OptListIter it;
  optlist_iter_start(&it, block->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    if (optbits_contains(g->member_tables, t->position) && !opt_prepare_table(t, g)) return 0;
  }
  optlist_iter_start(&it, g->nested);
  while (OptElement* e = optlist_iter_next(&it)) {
    if (!opt_prepare_group(static_cast<JoinGroup*>(e))) return 0;
  }
  // As a member, a nested group is described by the enclosing group's predicate list. The sets
  // built below index this group's own list, so equal positions in the two can mean different
  // predicates.
  if (g->enclosing != nullptr && !compute_member_sets(g, g->enclosing)) return 0;
  g->all_predicates = new_set(block, g->predicates);
  g->no_table_predicates = new_set(block, g->predicates);
  if (g->all_predicates == nullptr || g->no_table_predicates == nullptr) return 0;
  const OptBitSet* dependency = g->dependency();
  bool correlated_ok = true;
  const uint32_t n = optlist_count(g->predicates);
  for (uint32_t i = 0; i < n; ++i) {
    PredicateNode* p = predicate_at(g->predicates, i);
    if (p == nullptr) continue;
    optbits_add(g->all_predicates, i);
    const OptBitSet* tables = opt_predicate_table_set(p);
    // Collects predicates that name none of the group's tables, either because they name no table
    // or because they refer only to tables outside.
    if (tables == nullptr || !optbits_intersects(tables, g->all_tables)) optbits_add(g->no_table_predicates, i);
    if (dependency != nullptr && tables != nullptr && optbits_intersects(tables, dependency)) {
      // Outer-correlated: it names the tables the group depends on and nothing beyond them
      // and the group's own tables; one that names anything else drops the whole set.
      bool accepted = true;
      OptBitIter bi;
      optbits_iter_start(&bi, tables);
      for (int32_t b; (b = optbits_iter_next(&bi)) >= 0;) {
        // With dependency {0} and own tables {1,2}, a predicate on {0,1} is accepted. One on {0,3}
        // is not, and from then on later predicates are not collected either, even if they would
        // qualify alone.
        if (!optbits_contains(dependency, uint32_t(b)) && !optbits_contains(g->all_tables, uint32_t(b))) accepted = false;
      }
      if (!accepted) correlated_ok = false;
      if (correlated_ok && g->outer_correlated == nullptr) {
        g->outer_correlated = new_set(block, g->predicates);
        if (g->outer_correlated == nullptr) return 0;
      }
      if (correlated_ok) optbits_add(g->outer_correlated, i);
    }
  }
  if (!correlated_ok) {
    optbits_delete(g->outer_correlated);
    g->outer_correlated = nullptr;
  }
  // A one-sided outer join's group: the ON equalities that can key its join. A full join's
  // sides are joined by the combining group's own methods.
  if (g->link != nullptr && g->enclosing != nullptr && g == g->link->first_group &&
      (g->link->link_flags & OJ_LINK_BOTH_GROUPED) == 0) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!opt_link_key_predicate(g, predicate_at(g->predicates, i))) continue;
      // Created on the first key found, so a null link_keys means the join has none;
      // opt_evaluable_link_keys counts that as 0.
      if (g->link_keys == nullptr && (g->link_keys = new_set(block, g->predicates)) == nullptr) return 0;
      optbits_add(g->link_keys, i);
    }
  }
  // A group that is not nested is joined to nothing and gets no method set.
  if (g->enclosing != nullptr) g->method_set = g_strategy->create_method_set(g);
  // Only slot 0 is made ready here. The sets of slot 1 are created by join_group_save_best when a
  // plan is first saved there.
  if (!opt_init_search_state(g, &g->working) || !opt_init_search_state(g, &g->best[0])) return 0;
  if (g->enclosing != nullptr && g->available == nullptr) {
    g->available = new_set(block, block->tables);
    if (g->available == nullptr) return 0;
  }
  // Set last, so a preparation that stopped halfway is not taken for a finished one.
  g->node_flags |= JOIN_MEMBER_PREPARED;
  return 1;
}

// A table with a planner of its own has that planner optimised before its access paths are built.
// With a null group the table gets access paths only: the predicate sets and the method set
// describe joins inside a group.
int opt_prepare_table(JoinTable* t, JoinGroup* g) {
  if ((t->node_flags & JOIN_MEMBER_PREPARED) != 0) return 1;
  t->enclosing = g;
  if (auto* p = static_cast<BasePlanner*>(t->table_planner)) {
    if (!p->optimise()) return 0;
  }
  if (g != nullptr) {
    if (!compute_member_sets(t, g)) return 0;
    t->method_set = g_strategy->create_method_set(t);
  }
  g_strategy->build_access_paths(t);
  if (g != nullptr) {
    t->strategy_applied = new_set(t->owner, g->predicates);
    t->strategy_available = new_set(t->owner, t->owner->tables);
    t->available = new_set(t->owner, t->owner->tables);
    if (t->strategy_applied == nullptr || t->strategy_available == nullptr || t->available == nullptr) return 0;
  }
  t->node_flags |= JOIN_MEMBER_PREPARED;
  return 1;
}

// ---- OuterJoinLink -----------------------------------------------------------------------------

OuterJoinLink::OuterJoinLink(QueryBlockPlanner* b, bool both) : block(b) {
  if (both) link_flags |= OJ_LINK_BOTH_GROUPED;
}

// The link owns its sets and its two lists. The groups it points to are not destroyed here.
OuterJoinLink::~OuterJoinLink() {
  optbits_delete(first_side);
  optbits_delete(second_side);
  optbits_delete(first_dependency);
  optbits_delete(second_dependency);
  optbits_delete(on_outside);
  optlist_delete(predicates);
  optlist_delete(nested);
}

void OuterJoinLink::destroy(uint32_t flags) {
  this->~OuterJoinLink();
  if ((flags & OPT_DESTROY_FREE) != 0) opt_free(this);
}

OuterJoinLink* opt_new_outer_join_link(QueryBlockPlanner* block, bool both_sides) {
  OuterJoinLink* l = opt_new<OuterJoinLink>(block, OUTER_JOIN_LINK_HEAP_TAG, block, both_sides);
  if (l == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  l->first_side = new_set(block, block->tables);
  l->second_side = new_set(block, block->tables);
  l->on_outside = new_set(block, block->tables);
  l->predicates = optlist_new(block, 5, false);
  if (l->first_side == nullptr || l->second_side == nullptr || l->on_outside == nullptr || l->predicates == nullptr ||
      optlist_add(l, &block->links, 4, block) == nullptr) {
    opt_destroy(l);
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The number is the link's index in the block's list, taken right after the link was added.
  l->number = uint16_t(optlist_count(block->links) - 1);
  return l;
}

bool oj_link_add_nested(OuterJoinLink* link, OuterJoinLink* nested) {
  if (optlist_add(nested, &link->nested, 2, link->block) == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  // Set after the add succeeded, so a failed call does not leave a link pointing to a parent that
  // does not list it.
  nested->enclosing = link;
  return true;
}

bool oj_link_fill_sides(OuterJoinLink* link, const int32_t* first, uint32_t first_count, const int32_t* second,
                        uint32_t second_count, const int32_t* second_own, uint32_t second_own_count) {
  QueryBlockPlanner* block = link->block;
  const bool both = (link->link_flags & OJ_LINK_BOTH_GROUPED) != 0;
  for (uint32_t i = 0; i < first_count; ++i) {
    JoinTable* t = planner_member_by_range(block, first[i]);
    if (t == nullptr) continue;
    optbits_add(link->first_side, t->position);
    // Only a full join groups its first side. In a one-sided join those tables keep their own_link
    // and stay members of the surrounding group.
    if (both) t->own_link = link;
  }
  for (uint32_t i = 0; i < second_count; ++i) {
    JoinTable* t = planner_member_by_range(block, second[i]);
    if (t == nullptr) continue;
    bool own = false;
    // The second list may mix the side's own tables with others that the ON predicates name. With
    // first {1}, second {1,2,3} and second_own {2}, table 2 goes to second_side and 3 to
    // on_outside, while 1 is dropped as part of the first side. That test is why the first side
    // has to be filled before this loop.
    for (uint32_t k = 0; k < second_own_count && !own; ++k) own = second_own[k] == second[i];
    if (own) {
      optbits_add(link->second_side, t->position);
      t->own_link = link;
    } else if (!optbits_contains(link->first_side, t->position)) {
      // A table outside the join that the ON predicates name: the side depends on it.
      optbits_add(link->on_outside, t->position);
    }
  }
  return true;
}

int opt_prepare_link(OuterJoinLink* link) {
  if ((link->link_flags & OJ_LINK_OPTIMISED) != 0) return 1;
  OptListIter it;
  // Nested links come first because their representing groups become members of the groups built
  // below.
  optlist_iter_start(&it, link->nested);
  while (OptElement* e = optlist_iter_next(&it)) {
    if (!opt_prepare_link(static_cast<OuterJoinLink*>(e))) return 0;
  }
  QueryBlockPlanner* block = link->block;
  link->first_dependency = new_set(block, block->tables);
  if (link->first_dependency == nullptr) return 0;
  optbits_union(link->first_dependency, link->first_side);
  optbits_union(link->first_dependency, link->on_outside);
  // The first group holds the tables of the second side and depends on the first side. For A left
  // join B, first_side is {A}, first_group contains B, and first_dependency is {A} plus any
  // outside tables the ON predicates name.
  link->first_group = opt_new_join_group(block, block->tables, block->links, link->predicates, link->second_side, link);
  if (link->first_group == nullptr) return 0;
  if ((link->link_flags & OJ_LINK_BOTH_GROUPED) != 0) {
    link->second_dependency = new_set(block, block->tables);
    if (link->second_dependency == nullptr) return 0;
    optbits_union(link->second_dependency, link->second_side);
    optbits_union(link->second_dependency, link->on_outside);
    link->second_group = opt_new_join_group(block, block->tables, block->links, link->predicates, link->first_side, link);
    if (link->second_group == nullptr) return 0;
    link->representing = opt_new_combining_group(block, link->first_group, link->second_group, link);
    if (link->representing == nullptr) return 0;
  } else {
    // A one-sided join is represented by its single group; the first side's tables are placed by
    // the surrounding group around it.
    link->representing = link->first_group;
  }
  link->link_flags |= OJ_LINK_OPTIMISED;
  return 1;
}

// A one-sided join's group may be placed once the tables it depends on are there: dependency {0,2}
// is refused with placed {0} and accepted with {0,2,4}. The full join needs no such order, as its
// combining group contains both sides.
bool oj_link_allows(const OuterJoinLink* link, const OptBitSet* placed) {
  if ((link->link_flags & OJ_LINK_BOTH_GROUPED) != 0) return true;
  return link->first_dependency == nullptr || optbits_is_subset(link->first_dependency, placed);
}

// ---- Search support ----------------------------------------------------------------------------

void join_member_place_after(JoinMember* member, JoinMember* previous) {
  // Adds the member to the placed set, which later predicate tests read. Only the member's own
  // links are set; the previous member's successor is not touched here, so the caller has to
  // complete the forward chain.
  member->enter();
  if (previous == nullptr && member->enclosing != nullptr) member->enclosing->working.first = member;
  member->predecessor = previous;
  member->successor = nullptr;
}

// Applies predicates in two stages. evaluate_strategy takes those the access can use with the
// code's table set, then apply_evaluable takes those left that the placed tables allow. For table
// 2 with outer {}, placed {0,2} and code 2, a predicate on {2} falls in the first stage and one on
// {0,2} in the second. On a return of 0, marks from the first stage may remain until
// opt_undo_strategy or the next attempt.
int opt_apply_strategy(JoinMember* member, AccessPath* path, int32_t code) {
  JoinGroup* g = member->enclosing;
  if (g == nullptr) return 0;
  member->method = JOIN_METHOD_UNSET;
  unmark_and_clear(member->applied, g->predicates);
  OptBitSet* tables = g_strategy->tables_for_code(member, code);
  // Codes 2 to 4 see the member itself too, only while the strategy is evaluated.
  const bool with_self = code >= 2 && code <= 4 && tables != nullptr && !opt_member_in_set(member, tables);
  if (with_self) opt_member_toggle(member, tables, true);
  const bool ok = member->evaluate_strategy(tables, path);
  // Taken out before the result is checked, so a refused strategy also leaves the group's set as
  // it was. with_self is false when the member was already in the set, which keeps this line from
  // removing it then.
  if (with_self) opt_member_toggle(member, tables, false);
  if (!ok) return 0;
  if (member->available != nullptr) assign_set(member->available, g->working.placed);
  if (!g_strategy->choose_method(member, code)) return 0;
  apply_evaluable(member, member->available, member->applied);
  g_strategy->recompute_estimates(member);
  return 1;
}

bool opt_link_key_predicate(const JoinGroup* g, PredicateNode* p) {
  if (p == nullptr || p->kind() != PRED_KIND_COMPARISON || g->all_tables == nullptr || g->owner == nullptr) return false;
  auto* c = static_cast<CmpPred*>(p);
  if (c->compare_kind != CMP_KIND_EQ || c->left == nullptr || c->right == nullptr) return false;
  const OptBitSet* tables = opt_predicate_table_set(p);
  // The predicate must connect the group with something outside: for a group over {1}, a predicate
  // on {0,1} goes on, while {1} and {0} are both rejected.
  if (tables == nullptr || !optbits_intersects(tables, g->all_tables) || optbits_is_subset(tables, g->all_tables)) {
    return false;
  }
  OptPtrList* block_tables = g->owner->tables;
  auto own = [&](const ExprNode* e) {
    return opt_expr_within(e, g->all_tables, block_tables) && !opt_expr_outside(e, g->all_tables, block_tables);
  };
  auto other = [&](const ExprNode* e) { return opt_expr_outside(e, g->all_tables, block_tables); };
  // The operands may stand in either order, but one must belong to the group alone and the
  // opposite one must reach outside.
  return (own(c->left) && other(c->right)) || (own(c->right) && other(c->left));
}

uint32_t opt_evaluable_link_keys(const JoinMember* m, const OptBitSet* available) {
  if (m->node_kind() != JOIN_MEMBER_KIND_GROUP) return 0;
  auto* g = static_cast<const JoinGroup*>(m);
  if (g->link_keys == nullptr || available == nullptr) return 0;
  uint32_t n = 0;
  OptBitIter it;
  optbits_iter_start(&it, g->link_keys);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = predicate_at(g->predicates, uint32_t(i));
    const OptBitSet* tables = p != nullptr ? opt_predicate_table_set(p) : nullptr;
    if (tables == nullptr) continue;
    // A key counts when the tables it names are in the group or already available. With group {1}
    // and available {0}, a key on {0,1} counts and one on {1,2} does not.
    bool placed = true;
    OptBitIter ti;
    optbits_iter_start(&ti, tables);
    for (int32_t b; placed && (b = optbits_iter_next(&ti)) >= 0;) {
      placed = optbits_contains(g->all_tables, uint32_t(b)) || optbits_contains(available, uint32_t(b));
    }
    if (placed) ++n;
  }
  return n;
}

// Reverses opt_apply_strategy and the placement, so the next candidate starts with the marks and
// the placed set as they were before this member. The chain links are not reset.
void opt_undo_strategy(JoinMember* member) {
  member->withdraw_strategy();
  member->method = JOIN_METHOD_UNSET;
  if (member->enclosing != nullptr) unmark_and_clear(member->applied, member->enclosing->predicates);
  member->leave();
}

void join_group_save_best(JoinGroup* g) {
  // Slot 1 is used only when the working state carries number 1; anything else, including the
  // fresh 2, saves to slot 0.
  const uint32_t s = g->working.slot_number == 1 ? 1 : 0;
  for (JoinMember* m = g->working.first; m != nullptr; m = m->successor) {
    m->record_in_slot(s);
    g_strategy->save_method(m, s);
  }
  BestPlanSlot& slot = g->best[s];
  if (slot.outer == nullptr && !init_state_sets(g, &slot)) return;
  slot.rows = g->working.rows;
  slot.cost = g->working.cost;
  slot.record = g->working.record;
  // From here the saved order is followed through slots[s].successor, not the live successor,
  // which the search goes on changing.
  slot.first = g->working.first;
  slot.slot_number = int32_t(s);
  assign_set(slot.outer, g->working.outer);
  assign_set(slot.placed, g->working.placed);
  assign_set(slot.start_predicates, g->working.start_predicates);
  optbits_clear(slot.order_predicates);
  const uint32_t n = optlist_count(g->predicates);
  for (uint32_t i = 0; i < n; ++i) {
    // Records the marks found on the whole predicate list, whichever member or stage set them, so
    // join_group_select_slot can set them again without rebuilding the plan.
    PredicateNode* p = predicate_at(g->predicates, i);
    if (p != nullptr && is_applied(p)) optbits_add(slot.order_predicates, i);
  }
}

void join_member_restore_slot(JoinMember* member, uint32_t slot) {
  JoinGroup* g = member->enclosing;
  member->withdraw_strategy();
  if (g != nullptr) unmark_and_clear(member->applied, g->predicates);
  // Reads member->predecessor, so the caller must have set it, as join_group_restore_best does.
  // Placement also clears the successor, which is why the saved one is assigned after it.
  join_member_place_after(member, member->predecessor);
  member->successor = member->slots[slot].successor;
  member->restore_from_slot(slot);
  g_strategy->restore_method(member, slot);
  if (g != nullptr && member->available != nullptr) {
    assign_set(member->available, g->working.placed);
    apply_evaluable(member, g->working.placed, member->applied);
  }
  g_strategy->recompute_estimates(member);
}

// Brings the saved state back into the working one, then restores the members in saved order. The
// member loop is needed because paths, methods and predicate marks live on the members and
// predicates, not in the slot.
void join_group_restore_best(JoinGroup* g, uint32_t s) {
  BestPlanSlot& slot = g->best[s];
  if (slot.outer == nullptr) return;
  assign_set(g->working.outer, slot.outer);
  assign_set(g->working.placed, slot.placed);
  assign_set(g->working.start_predicates, slot.start_predicates);
  g->working.first = slot.first;
  g->working.rows = slot.rows;
  g->working.cost = slot.cost;
  g->working.record = slot.record;
  // Records which slot is in use, which join_group_select_slot tests and JoinGroup::record_in_slot
  // saves as its choice.
  g->working.slot_number = int32_t(s);
  JoinMember* previous = nullptr;
  for (JoinMember* m = slot.first; m != nullptr; m = m->slots[s].successor) {
    m->predecessor = previous;
    join_member_restore_slot(m, s);
    previous = m;
  }
}

int join_group_select_slot(JoinGroup* g, const OptBitSet* outer) {
  for (uint32_t s = 0; s < 2; ++s) {
    BestPlanSlot& slot = g->best[s];
    // A slot qualifies only if it holds a plan made for exactly this outer set. With slot 0 made
    // for {0} and slot 1 for {}, asking for {} picks slot 1; if both match, slot 0 wins.
    if (slot.outer == nullptr || slot.first == nullptr || !optbits_equal(slot.outer, outer)) continue;
    if (g->working.slot_number == int32_t(s)) {
      // The plan is already in place, but its marks sit on shared predicate nodes and may have
      // been removed since, so they are set again and nothing is recomputed.
      OptBitIter it;
      optbits_iter_start(&it, slot.order_predicates);
      for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
        if (PredicateNode* p = predicate_at(g->predicates, uint32_t(i))) mark(p);
      }
      return 1;
    }
    join_group_restore_best(g, s);
    return 1;
  }
  return 0;  // neither slot was made for this outer set: the group stays as it is
}

double opt_sel_product(JoinMember* member) {
  JoinGroup* g = member->enclosing;
  if (g == nullptr || member->member_predicates == nullptr) return 1.0;
  double product = 1.0;
  OptBitIter it;
  optbits_iter_start(&it, member->member_predicates);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = predicate_at(g->predicates, uint32_t(i));
    if (p == nullptr || is_applied(p)) continue;
    if (within_placed_plus(opt_predicate_table_set(p), g->working.placed, member)) product *= g_strategy->selectivity(p);
  }
  member->sel_product = product;
  return product;
}

// The set must hold positions in the enclosing group's predicate list, because they are looked up
// there.
uint32_t opt_count_unapplied(JoinMember* member, const OptBitSet* set) {
  JoinGroup* g = member->enclosing;
  if (g == nullptr || set == nullptr) return 0;
  uint32_t n = 0;
  OptBitIter it;
  optbits_iter_start(&it, set);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = predicate_at(g->predicates, uint32_t(i));
    if (p != nullptr && !is_applied(p)) ++n;
  }
  return n;
}

// Counts join predicates that could be evaluated with the member placed now. Unlike
// opt_sel_product it does not skip those already applied.
uint32_t opt_count_evaluable(JoinMember* member) {
  JoinGroup* g = member->enclosing;
  if (g == nullptr || member->join_predicates == nullptr) return 0;
  uint32_t n = 0;
  OptBitIter it;
  optbits_iter_start(&it, member->join_predicates);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = predicate_at(g->predicates, uint32_t(i));
    if (p != nullptr && within_placed_plus(opt_predicate_table_set(p), g->working.placed, member)) ++n;
  }
  return n;
}

// Counts the unapplied join predicates that also touch the member placed just before. They need
// not be evaluable yet: one on {1,2,5} counts between tables 1 and 2 even when 5 is not placed.
uint32_t opt_count_edges(JoinMember* member, JoinMember* previous) {
  JoinGroup* g = member->enclosing;
  if (g == nullptr || previous == nullptr || member->join_predicates == nullptr) return 0;
  uint32_t n = 0;
  OptBitIter it;
  optbits_iter_start(&it, member->join_predicates);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = predicate_at(g->predicates, uint32_t(i));
    if (p == nullptr || is_applied(p)) continue;
    const OptBitSet* tables = opt_predicate_table_set(p);
    if (tables != nullptr && previous->touches(tables)) ++n;
  }
  return n;
}

bool opt_member_in_set(const JoinMember* member, const OptBitSet* tables) { return member->in_table_set(tables); }

void opt_member_toggle(const JoinMember* member, OptBitSet* tables, bool on) {
  if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) {
    const uint16_t p = static_cast<const JoinTable*>(member)->position;
    // The cast to void gives both branches of the conditional the same type, because the result of
    // optbits_add is not needed.
    on ? (void)optbits_add(tables, p) : optbits_remove(tables, p);
  } else {
    const OptBitSet* all = static_cast<const JoinGroup*>(member)->all_tables;
    // Switching off removes all the group's tables, even ones that were in the set before it was
    // switched on, so a caller that wants the old contents back has to check membership first, as
    // opt_apply_strategy does.
    on ? optbits_union(tables, all) : optbits_minus(tables, all);
  }
}
