// Join methods, method sets and the join methods' estimation strategies (see
// join_methods.h).
#include "optimizer/join_methods.h"

#include "optimizer/cost_estimator.h"
#include "optimizer/optimizer.h"
#include "optimizer/row_estimator.h"
#include "optimizer/stats_estimates.h"

namespace {

using Carries = JoinMethodCarries;
using Sees = JoinMethodSees;

// The registry: one row per code, in code order.
const JoinMethodInfo kMethods[JOIN_METHOD_CODES] = {
    {1, "nested loops", false, 0, 19, false, Carries::member_predicates, Sees::placed},
    {2, "keyed nested loops", false, 1, 37, false, Carries::join_predicates, Sees::outer_member},
    {3, "merge join", false, 2, 22, true, Carries::join_predicates, Sees::outer_member},
    {4, "hash join", false, 2, 16, false, Carries::join_predicates, Sees::outer_member},
    {5, "parameterised nested loops", false, 0, 23, false, Carries::member_predicates, Sees::placed},
    {6, "group nested loops", true, 0, 20, false, Carries::member_predicates, Sees::link},
    {7, "group keyed nested loops", true, 1, 38, false, Carries::join_predicates, Sees::link},
    {8, "group merge join", true, 2, 34, true, Carries::join_predicates, Sees::nothing},
    {9, "group hash join", true, 2, 17, false, Carries::join_predicates, Sees::nothing},
    {10, "nested-block nested loops", true, 0, 21, false, Carries::member_predicates, Sees::nothing},
    {11, "nested-block merge join", true, 2, 35, true, Carries::join_predicates, Sees::nothing},
    {12, "first", false, -1, -1, false, Carries::none, Sees::first},
    {13, "not chosen", false, -1, -1, false, Carries::none, Sees::nothing},
};

// ---- The join methods' strategies ----------------------------------------------------------

class MethodRowStrategy final : public RowStrategy {
 public:
  void prepare(OptNode*, void** working) override { *working = nullptr; }
  void compute(OptNode* owner, double* rows) override {
    auto* method = static_cast<JoinMethod*>(owner);
    *rows = method->member != nullptr ? method->member->join_result_rows(method) : 0.0;
  }
  // Reads back the figure kept in the method's row estimator instead of asking the member again; a
  // method without an estimator answers 0.
  double answer(OptNode* owner) override {
    auto* method = static_cast<JoinMethod*>(owner);
    return method->rows != nullptr ? method->rows->rows : 0.0;
  }
};

// A method's cost is the statistics manager's join cost over the member's figures; a
// method delivers no ordering of its own (the member's running totals take the member's).
class MethodCostStrategy final : public CostStrategy {
 public:
  void create(OptNode*, Ordering** delivered, PlanCost* cost) override {
    *delivered = nullptr;
    plan_cost_clear(cost);
  }
  void release(Ordering** delivered) override { *delivered = nullptr; }
  // The member supplies the input figures and the database, and stats_join_cost prices them. A
  // method without a member, or one whose member declines, ends with a cleared cost.
  void compute(OptNode* owner, Ordering**, PlanCost* cost) override {
    auto* method = static_cast<JoinMethod*>(owner);
    StatsJoinCostInput in;
    Database* db = nullptr;
    if (method->member == nullptr || !method->member->join_cost_figures(method, &in, &db)) {
      plan_cost_clear(cost);
      return;
    }
    // Set after the member has filled the input, so the code that is priced is this method's own,
    // whatever join_cost_figures wrote there.
    in.code = method->code;
    bool outer_is_build = false;
    stats_join_cost(db, in, cost, &outer_is_build);
    method->member->set_outer_is_build(outer_is_build);
  }
};

// Neither strategy has fields; both find their method through the owner argument, so one instance
// of each can serve every method add_candidate makes.
MethodRowStrategy g_method_rows;
MethodCostStrategy g_method_cost;

// The set holds positions in the enclosing group's predicate list. A null set, which a record has
// when no candidate carries predicates, marks nothing.
void mark_all(JoinMethodMember* member, const OptBitSet* set, bool applied) {
  if (set == nullptr || member == nullptr) return;
  OptBitIter it;
  optbits_iter_start(&it, set);
  for (int32_t p = optbits_iter_next(&it); p >= 0; p = optbits_iter_next(&it)) {
    member->mark_predicate(static_cast<uint32_t>(p), applied);
  }
}

// Copies the members of `source` into `target` (cleared first; an absent source clears).
void copy_members(OptBitSet* target, const OptBitSet* source) {
  if (target == nullptr) return;
  optbits_clear(target);
  optbits_union(target, source);
}

// Copies the contents of the predicate set, not the pointer, because each record owns its set. Of
// the flags only the reset bit travels: to->flags 0x6 and from.flags 0x1 give 0x7.
void copy_record(JoinMethodRecord* to, const JoinMethodRecord& from) {
  to->code = from.code;
  to->method = from.method;
  to->flags = (to->flags & ~JOIN_RECORD_RESET) | (from.flags & JOIN_RECORD_RESET);
  copy_members(to->predicates, from.predicates);
}

}  // namespace

const JoinMethodInfo* join_method_info(int code) {
  if (code < JOIN_METHOD_FIRST || code > JOIN_METHOD_CODES) return nullptr;
  return &kMethods[code - 1];
}

int join_method_class(int code) {
  const JoinMethodInfo* info = join_method_info(code);
  return info != nullptr ? info->method_class : -1;
}

// Codes 12 and 13 carry switch number -1, which must be caught before it is used as an index. Code
// 4 looks at on[16]; without switches nothing is suppressed.
bool join_method_suppressed(const OptimizerSwitches* switches, int code) {
  const JoinMethodInfo* info = join_method_info(code);
  if (info == nullptr || info->switch_number < 0 || switches == nullptr) return false;
  return switches->on[info->switch_number] != 0;
}

// The brackets are written even for an unknown code: code 4 gives [hash join], code 0 gives [].
void opt_trace_method_name(OptTraceWrite write, void* sink, int code) {
  write(sink, JOIN_METHOD_TRACE_OPEN);
  if (const JoinMethodInfo* info = join_method_info(code)) write(sink, info->name);
  write(sink, JOIN_METHOD_TRACE_CLOSE);
}

// At most five codes result, the size of the array: a table with bit 2 set gets 4, 2, 3, 5, 1. The
// lambda writes without a bounds check, so a further code needs a larger array. With a single
// member count stays 0 and the codes are unset.
JoinMethodCandidates join_method_candidate_codes(bool for_group, bool several, bool two_blocks, bool flag_bit2) {
  JoinMethodCandidates c;
  if (!several) return c;
  auto add = [&c](int code) { c.codes[c.count++] = code; };
  if (!for_group) {
    add(4);
    add(2);
    add(3);
    if (flag_bit2) add(5);
    add(1);
  } else if (two_blocks) {
    add(11);
    add(10);
  } else {
    add(9);
    add(7);
    add(8);
    add(6);
  }
  return c;
}

// ---- JoinMethod ----------------------------------------------------------------------------

JoinMethod::JoinMethod(JoinMethodMember* m, int c, OptBitSet* p) : member(m), code(c), predicates(p) {}

JoinMethod::~JoinMethod() {
  opt_destroy(rows);
  opt_destroy(cost);
  optbits_delete(predicates);
}

bool JoinMethod::ordered() const {
  const JoinMethodInfo* info = join_method_info(code);
  return info != nullptr && info->ordered;
}

void JoinMethod::destroy(uint32_t flags) {
  this->~JoinMethod();
  if ((flags & OPT_DESTROY_FREE) != 0) opt_free(this);
}

// ---- JoinMethodSet -------------------------------------------------------------------------

JoinMethodSet::~JoinMethodSet() {
  if (candidates != nullptr) {
    optlist_clear(candidates, true);
    optlist_delete(candidates);
  }
  optbits_delete(current.predicates);
  optbits_delete(slots[0].predicates);
  optbits_delete(slots[1].predicates);
}

void JoinMethodSet::destroy(uint32_t flags) {
  this->~JoinMethodSet();
  if ((flags & OPT_DESTROY_FREE) != 0) opt_free(this);
}

int JoinMethodSet::choose(JoinMethod* method) {
  if (method == nullptr) {
    // The marks are taken back before the set is cleared, because the set is what tells mark_all
    // which positions to visit.
    mark_all(member, current.predicates, false);
    optbits_clear(current.predicates);
    current.code = JOIN_METHOD_NONE;
    current.method = nullptr;
    current.flags &= ~JOIN_RECORD_RESET;
    return 1;
  }
  current.code = method->code;
  current.method = method;
  current.flags &= ~JOIN_RECORD_RESET;
  // The record is complete before the member applies the method, so apply_method finds code,
  // method and predicates already current.
  copy_members(current.predicates, method->predicates);
  return member->apply_method(method);
}

// Leaves code 13 with the reset flag set, whereas choose(nullptr) leaves code 12 with the flag
// clear: nothing decided yet, as against placed first in the order.
JoinMethod* JoinMethodSet::reset() {
  JoinMethod* previous = current.method;
  mark_all(member, current.predicates, false);
  optbits_clear(current.predicates);
  current.flags |= JOIN_RECORD_RESET;
  current.code = JOIN_METHOD_UNSET;
  current.method = nullptr;
  return previous;
}

// Only the lowest bit of the slot number counts, so 2 would land in slot 0. Saving leaves the
// marks on the predicates as they are.
void JoinMethodSet::save(int slot) { copy_record(&slots[slot & 1], current); }

void JoinMethodSet::restore(int slot) {
  copy_record(&current, slots[slot & 1]);
  // A saved record holds positions, not the marks themselves, so the marks are set again here,
  // before method_restored has the member recompute the method's estimators.
  mark_all(member, current.predicates, true);
  if (current.method != nullptr) member->method_restored(current.method, current.predicates);
}

// Suppressed codes and class-1 or class-2 codes without predicates never became candidates, so the
// answer already reflects both rules. Unlike collect, it does not ask whether a predicate is
// evaluable now.
bool JoinMethodSet::has_class(int method_class) const {
  for (uint32_t i = 0; i < candidate_count(); ++i) {
    if (join_method_class(candidate(i)->code) == method_class) return true;
  }
  return false;
}

uint32_t JoinMethodSet::collect(JoinMethod** out, uint32_t room, const OptBitSet* evaluable, int method_class) const {
  uint32_t n = 0;
  for (uint32_t i = 0; i < candidate_count() && n < room; ++i) {
    JoinMethod* m = candidate(i);
    if (m == nullptr || join_method_class(m->code) != method_class) continue;
    // Class 0 can join without any predicate, so its candidates are offered unconditionally.
    if (method_class != 0) {
      bool usable = false;
      OptBitIter it;
      optbits_iter_start(&it, m->predicates);
      // One usable predicate is enough and ends the scan. With evaluable {1, 2} a predicate over
      // {1, 3} does not qualify but one over {1, 2} does; a predicate without a table set does not
      // count.
      for (int32_t p = optbits_iter_next(&it); p >= 0 && !usable; p = optbits_iter_next(&it)) {
        const OptBitSet* tables = member->predicate_tables(static_cast<uint32_t>(p));
        usable = tables != nullptr && optbits_is_subset(tables, evaluable);
      }
      if (!usable) continue;
    }
    out[n++] = m;
  }
  return n;
}

namespace {

// The adding rule: nothing for a suppressed code, nor for a class-1 or class-2 code without
// predicates; otherwise a method (ordered for codes 3, 8 and 11) with its estimators.
bool add_candidate(JoinMethodSet* set, int code, OptBitSet* predicates, uint32_t still_to_come) {
  JoinMethodMember* member = set->member;
  // Skipping a code returns true just as adding it does; false means an allocation failed and
  // makes join_method_set_create give up the whole set.
  if (join_method_suppressed(member->member_switches(), code)) return true;
  if (join_method_class(code) != 0 && (predicates == nullptr || optbits_is_empty(predicates))) return true;
  const void* owner = member->member_owner();
  OptBitSet* carried = nullptr;
  // The method gets a copy because its destructor deletes the set it carries, and the member's own
  // set must survive that.
  if (predicates != nullptr && !optbits_union_lazy(predicates, &carried, predicates->universe, owner)) return false;
  const bool ordered = join_method_info(code)->ordered;
  JoinMethod* m = opt_new<JoinMethod>(owner, ordered ? JOIN_METHOD_ORDERED_HEAP_TAG : JOIN_METHOD_HEAP_TAG, member,
                                      code, carried);
  if (m == nullptr) {
    optbits_delete(carried);
    return false;
  }
  m->rows = opt_new<RowEstimator>(owner, ROW_ESTIMATOR_HEAP_TAG, static_cast<OptNode*>(m), &g_method_rows);
  m->cost = opt_new<CostEstimator>(owner, COST_ESTIMATOR_HEAP_TAG, static_cast<OptNode*>(m), &g_method_cost, false);
  // Until the list has taken it, m has no other owner, so a failure at any of these three points
  // destroys it here, together with the predicates it carries.
  if (m->rows == nullptr || m->cost == nullptr ||
      optlist_add(m, &set->candidates, still_to_come, owner) == nullptr) {
    opt_destroy(m);
    return false;
  }
  return true;
}

}  // namespace

JoinMethodSet* join_method_set_create(JoinMethodMember* member) {
  const void* owner = member->member_owner();
  JoinMethodSet* set = opt_new<JoinMethodSet>(owner, JOIN_METHOD_SET_HEAP_TAG, member);
  if (set == nullptr) return nullptr;
  const bool group = member->member_is_group();
  const JoinMethodCandidates codes =
      join_method_candidate_codes(group, member->enclosing_has_several_members(),
                                  group && member->enclosing_combines_two_blocks(), !group && member->member_flag_bit2());
  for (uint32_t i = 0; i < codes.count; ++i) {
    const int code = codes.codes[i];
    OptBitSet* p = join_method_info(code)->carries == JoinMethodCarries::join_predicates ? member->member_join_predicates()
                                                                                         : member->member_predicates();
    // The last argument counts this code and those after it: five codes pass 5, 4, 3, 2, 1.
    if (!add_candidate(set, code, p, codes.count - i)) {
      opt_destroy(set);
      return nullptr;
    }
  }
  // The records' sets share the universe of the first candidate that carries predicates.
  for (uint32_t i = 0; i < set->candidate_count(); ++i) {
    OptBitSet* p = set->candidate(i)->predicates;
    if (p == nullptr) continue;
    set->current.predicates = optbits_new(owner, p->universe);
    set->slots[0].predicates = optbits_new(owner, p->universe);
    set->slots[1].predicates = optbits_new(owner, p->universe);
    if (set->current.predicates == nullptr || set->slots[0].predicates == nullptr ||
        set->slots[1].predicates == nullptr) {
      opt_destroy(set);
      return nullptr;
    }
    // One universe is enough, since the predicate sets all range over the enclosing group's list,
    // and stopping here keeps the three sets from being allocated twice. If no candidate carries
    // predicates, the records keep null sets.
    break;
  }
  return set;
}
