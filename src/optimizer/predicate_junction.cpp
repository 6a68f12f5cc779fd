// NOT, the truth tests, AND and OR, and the analysis operations over predicate trees.
#include <algorithm>

#include "optimizer/opt_bitset.h"
#include "optimizer/predicate_internal.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

// ---- One-operand predicates ------------------------------------------------------------------

int UnaryPred::map(int r) const {
  // NOT keeps UNKNOWN, while the three truth tests turn every input into TRUE or FALSE. The
  // default branch is the truth map, which looks its answer up in the three stored results.
  switch (kind_) {
    case PRED_KIND_NOT: return r == PRED_UNKNOWN ? PRED_UNKNOWN : (r == PRED_TRUE ? PRED_FALSE : PRED_TRUE);
    case PRED_KIND_IS_TRUE: return r == PRED_TRUE ? PRED_TRUE : PRED_FALSE;
    case PRED_KIND_IS_FALSE: return r == PRED_FALSE ? PRED_TRUE : PRED_FALSE;
    case PRED_KIND_IS_UNKNOWN: return r == PRED_UNKNOWN ? PRED_TRUE : PRED_FALSE;
    default: return r == PRED_TRUE ? if_true : (r == PRED_FALSE ? if_false : if_unknown);
  }
}

int UnaryPred::evaluate() {
  // An IS TRUE without operand holds.
  if (operand_pred == nullptr) return kind_ == PRED_KIND_IS_TRUE ? PRED_TRUE : PRED_UNKNOWN;
  return map(pred_evaluate(operand_pred));
}

int UnaryPred::decided() const {
  if (operand_pred == nullptr) return PRED_NOT_DECIDED;
  const int d = operand_pred->decided();
  // PRED_NOT_DECIDED must not reach map(): the NOT branch would turn it into TRUE, as it does with
  // whatever is neither UNKNOWN nor TRUE.
  return d == PRED_NOT_DECIDED ? PRED_NOT_DECIDED : map(d);
}

bool UnaryPred::can_be_unknown() const {
  if (operand_pred == nullptr) return false;
  switch (kind_) {
    case PRED_KIND_NOT: return operand_pred->can_be_unknown();
    case PRED_KIND_TRUTH_MAP:
      // A map that sends TRUE or FALSE to UNKNOWN counts as possibly unknown without asking
      // whether the operand ever gives that result. The if_unknown entry matters only when the
      // operand itself can be unknown.
      return if_true == PRED_UNKNOWN || if_false == PRED_UNKNOWN ||
             (if_unknown == PRED_UNKNOWN && operand_pred->can_be_unknown());
    default: return false;
  }
}

void UnaryPred::set_cost_class() {
  // The test itself adds no cost; the class is the operand's, which must therefore be set before
  // this is called.
  cost_class = operand_pred == nullptr ? PRED_COST_CLASS_CHEAP : operand_pred->cost_class;
}

void UnaryPred::visit_expressions(PredExprVisitor visitor, void* user) {
  if (operand_pred != nullptr) operand_pred->visit_expressions(visitor, user);
}

void UnaryPred::compute_estimate() {
  const int d = decided();
  // A known result overrides the per-kind rules below and also takes away the search argument
  // flag, for a truth map too.
  if (d != PRED_NOT_DECIDED) {
    pred_set_decided_estimate(this, d);
    return;
  }
  switch (kind_) {
    case PRED_KIND_NOT: {
      const double s = operand_pred->estimate.selectivity;
      // The bound keeps the complement from going negative; an operand at 0.06 gives 0.94.
      estimate.selectivity = s >= 1.0 ? 0.0 : 1.0 - s;
      estimate.source = operand_pred->estimate.source;
      break;
    }
    case PRED_KIND_IS_TRUE:
      if (operand_pred == nullptr) {
        estimate.selectivity = 1.0;
        estimate.source = EST_SOURCE_TRUTH_DEFAULT;
      } else {
        // The whole estimate is taken over, usage flags included, because IS TRUE holds for
        // exactly the rows its operand accepts. NOT takes only the selectivity and source.
        estimate = operand_pred->estimate;
      }
      break;
    case PRED_KIND_IS_FALSE:
    case PRED_KIND_IS_UNKNOWN:
      PredicateNode::compute_estimate();
      break;
    default:  // the truth map's estimate is set by its creator
      break;
  }
}

PredicateNode* UnaryPred::copy_into(PredicateContext* c) {
  PredicateNode* op = nullptr;
  if (operand_pred != nullptr) {
    op = operand_pred->copy_into(c);
    // The operand is known to exist here, so null can only mean that its copy failed; the whole
    // copy is then given up.
    if (op == nullptr) return nullptr;
  }
  UnaryPred* p = pred_make<UnaryPred>(c, pred_class_info(kind_)->heap_tag, 0, kind_);
  if (p == nullptr) return nullptr;
  p->operand_pred = op;
  p->if_true = if_true;
  p->if_false = if_false;
  p->if_unknown = if_unknown;
  // Copied rather than recomputed: an undecided truth map has its estimate from its creator, and
  // compute_estimate() could not restore it.
  p->estimate = estimate;
  p->cost_class = cost_class;
  return p;
}

namespace {

UnaryPred* pred_new_unary(PredicateContext* context, int kind, PredicateNode* operand) {
  UnaryPred* p = pred_make<UnaryPred>(context, pred_class_info(kind)->heap_tag, 0, kind);
  if (p == nullptr) return nullptr;
  // The operand has to be attached before the next two calls, which both read it.
  p->operand_pred = operand;
  p->compute_estimate();
  p->set_cost_class();
  return p;
}

// Folds any value other than PRED_TRUE and PRED_FALSE into PRED_UNKNOWN, so that a truth map
// stores nothing but the three truth values.
inline int8_t pred_truth(int v) {
  return int8_t(v == PRED_TRUE ? PRED_TRUE : (v == PRED_FALSE ? PRED_FALSE : PRED_UNKNOWN));
}

}  // namespace

UnaryPred* pred_new_not(PredicateContext* context, PredicateNode* operand) {
  return pred_new_unary(context, PRED_KIND_NOT, operand);
}
// The operand may be null here; the result then holds for each row and is estimated at 1.0.
UnaryPred* pred_new_is_true(PredicateContext* context, PredicateNode* operand) {
  return pred_new_unary(context, PRED_KIND_IS_TRUE, operand);
}
UnaryPred* pred_new_is_false(PredicateContext* context, PredicateNode* operand) {
  return pred_new_unary(context, PRED_KIND_IS_FALSE, operand);
}
UnaryPred* pred_new_is_unknown(PredicateContext* context, PredicateNode* operand) {
  return pred_new_unary(context, PRED_KIND_IS_UNKNOWN, operand);
}

UnaryPred* pred_new_truth_map(PredicateContext* context, PredicateNode* operand, int if_true, int if_false,
                              int if_unknown) {
  UnaryPred* p = pred_make<UnaryPred>(context, HEAP_TAG_PRED_TRUTH_MAP, 0, int(PRED_KIND_TRUTH_MAP));
  if (p == nullptr) return nullptr;
  p->operand_pred = operand;
  p->if_true = pred_truth(if_true);
  p->if_false = pred_truth(if_false);
  p->if_unknown = pred_truth(if_unknown);
  // The three results must be stored by now: a decided operand is sent through map() to find the
  // estimate. With an undecided operand this call leaves the estimate alone.
  p->compute_estimate();
  p->set_cost_class();
  return p;
}

// ---- AND and OR ------------------------------------------------------------------------------

int JunctionPred::evaluate() {
  bool unknown = false;
  // One FALSE settles an AND and one TRUE settles an OR, whatever the remaining operands say, so
  // evaluation stops there.
  const int decisive = is_and() ? PRED_FALSE : PRED_TRUE;
  for (PredicateNode* op = first; op != nullptr; op = op->operand_link) {
    const int r = pred_evaluate(op);
    if (r == decisive) return decisive;
    // UNKNOWN is only remembered, since a later operand may still decide: UNKNOWN AND FALSE is
    // FALSE.
    if (r == PRED_UNKNOWN) unknown = true;
  }
  if (unknown) return PRED_UNKNOWN;
  // Reached when each operand gave the non-decisive value, or when there are none: an empty AND is
  // TRUE, an empty OR is FALSE.
  return is_and() ? PRED_TRUE : PRED_FALSE;
}

void JunctionPred::compute_estimate() {
  // Operands are treated as independent. Selectivities of 0.5 and 0.2 give 0.1 for an AND and 0.7
  // for an OR; 0.6 and 0.7 under an OR are capped at 1.0.
  double s = is_and() ? 1.0 : 0.0;
  uint16_t source = 0;
  for (PredicateNode* op = first; op != nullptr; op = op->operand_link) {
    if (is_and()) {
      s *= op->estimate.selectivity;
    } else {
      s = std::min(1.0, s + op->estimate.selectivity);
    }
    source |= op->estimate.source;
  }
  estimate.selectivity = s;
  // The sources of all operands are combined as bits. An empty junction keeps the source it had.
  if (first != nullptr) estimate.source = source;
}

void JunctionPred::set_cost_class() {
  uint32_t c = PRED_COST_CLASS_CHEAP;
  // A junction is as costly as its costliest operand, and cheap when empty.
  for (PredicateNode* op = first; op != nullptr; op = op->operand_link) c = std::max(c, op->cost_class);
  cost_class = c;
}

void JunctionPred::visit_expressions(PredExprVisitor visitor, void* user) {
  for (PredicateNode* op = first; op != nullptr; op = op->operand_link) op->visit_expressions(visitor, user);
}

bool JunctionPred::can_be_unknown() const {
  for (PredicateNode* op = first; op != nullptr; op = op->operand_link)
    if (op->can_be_unknown()) return true;
  return false;
}

PredicateNode* JunctionPred::copy_into(PredicateContext* c) {
  JunctionPred* p = pred_make<JunctionPred>(c, pred_class_info(kind_)->heap_tag, 0, kind_);
  if (p == nullptr) return nullptr;
  // Operands keep their order: each copy is appended at the end.
  PredicateNode** tail = &p->first;
  // Linked by hand instead of through pred_junction_add, which would sort again and put a copy of
  // equal selectivity in front of the head. The flag and the count that it keeps must therefore be
  // set here.
  for (PredicateNode* op = first; op != nullptr; op = op->operand_link) {
    PredicateNode* copy = op->copy_into(c);
    if (copy == nullptr) return nullptr;
    copy->state_flags |= PRED_STATE_IN_JUNCTION;
    *tail = copy;
    tail = &copy->operand_link;
    ++p->count;
  }
  p->estimate = estimate;
  p->cost_class = cost_class;
  return p;
}

namespace {

bool pred_in_junction(const PredicateNode* p) {
  // The link alone is not enough: the last member of a junction has a null link, and only the flag
  // shows that it is taken.
  return p->operand_link != nullptr || (p->state_flags & PRED_STATE_IN_JUNCTION) != 0;
}

// Raises the error and returns false, so that a caller can refuse and return in one statement.
// Each predicate has a single operand_link, so a second membership would break the first chain.
bool pred_refuse_member() {
  err_raise(ERR_PRED_ALREADY_IN_JUNCTION);
  return false;
}

// Whether `p` goes before `q` in junction j (the head test allows an equal selectivity).
bool pred_goes_before(const JunctionPred* j, const PredicateNode* p, const PredicateNode* q, bool head) {
  // The cheaper cost class goes first whatever the selectivities. Within a class the operand
  // likelier to end the evaluation leads: 0.1 before 0.5 in an AND, 0.5 before 0.1 in an OR.
  if (q->cost_class != p->cost_class) return q->cost_class > p->cost_class;
  const double a = p->estimate.selectivity;
  const double b = q->estimate.selectivity;
  const bool beats = j->is_and() ? a < b : a > b;
  return beats || (head && a == b);
}

JunctionPred* pred_new_junction(PredicateContext* context, int kind, PredicateNode* a, PredicateNode* b) {
  // The test for a == b is needed because neither is in a junction yet, so the membership tests
  // cannot catch the same node given twice. Checking before the allocation leaves both operands
  // untouched on refusal.
  if ((a != nullptr && pred_in_junction(a)) || (b != nullptr && pred_in_junction(b)) || (a != nullptr && a == b)) {
    pred_refuse_member();
    return nullptr;
  }
  JunctionPred* p = pred_make<JunctionPred>(context, pred_class_info(kind)->heap_tag, 0, kind);
  if (p == nullptr) return nullptr;
  if (a != nullptr) pred_junction_add(p, a);
  if (b != nullptr) pred_junction_add(p, b);
  // pred_junction_add keeps the cost class up to date but not the estimate, so it is computed once
  // both operands are in.
  p->compute_estimate();
  return p;
}

}  // namespace

bool pred_junction_add(JunctionPred* j, PredicateNode* p) {
  // A null predicate and the junction itself are refused with the same error as a predicate that
  // is already a member. Nothing has been changed at this point.
  if (p == nullptr || p == j || pred_in_junction(p)) return pred_refuse_member();
  p->state_flags |= PRED_STATE_IN_JUNCTION;
  ++j->count;
  if (j->first == nullptr) {
    j->first = p;
    p->operand_link = nullptr;
    // Assigned, not raised to a maximum: a junction emptied by pred_junction_remove still carries
    // the class of its former members.
    j->cost_class = p->cost_class;
    return true;
  }
  if (j->cost_class < p->cost_class) j->cost_class = p->cost_class;
  // Only this test lets a tie win, so a newcomer equal to the head becomes the new head.
  if (pred_goes_before(j, p, j->first, true)) {
    p->operand_link = j->first;
    j->first = p;
    return true;
  }
  PredicateNode* prev = j->first;
  // Stops in front of the first member that p strictly beats, so p lands behind its equals further
  // down. In an AND of one cost class holding 0.2, 0.5 and 0.7, another 0.5 goes between 0.5 and
  // 0.7.
  while (prev->operand_link != nullptr && !pred_goes_before(j, p, prev->operand_link, false))
    prev = prev->operand_link;
  p->operand_link = prev->operand_link;
  prev->operand_link = p;
  return true;
}

// Returns false without raising an error when p is not a member. The estimate of the junction is
// left as it was.
bool pred_junction_remove(JunctionPred* j, PredicateNode* p) {
  // Walks the links themselves rather than the nodes, so that the head and a middle member are
  // unlinked by the same assignment.
  for (PredicateNode** at = &j->first; *at != nullptr; at = &(*at)->operand_link) {
    if (*at != p) continue;
    *at = p->operand_link;
    p->operand_link = nullptr;
    // Link and flag must both be cleared, or pred_in_junction would keep p from joining another
    // junction.
    p->state_flags &= ~PRED_STATE_IN_JUNCTION;
    --j->count;
    // The removed member may have been the costliest, so the class is worked out again from those
    // that remain.
    if (j->first != nullptr) j->set_cost_class();
    return true;
  }
  return false;
}

bool pred_junction_replace(JunctionPred* j, PredicateNode* p, PredicateNode* replacement) {
  // Since p itself is a member, replacing p by itself is refused here as well.
  if (replacement == nullptr || replacement == j || pred_in_junction(replacement)) return pred_refuse_member();
  for (PredicateNode** at = &j->first; *at != nullptr; at = &(*at)->operand_link) {
    if (*at != p) continue;
    // The replacement takes over p's place in the chain and is not sorted in by cost or
    // selectivity; the count stays the same. p's link must be read before it is cleared below.
    replacement->operand_link = p->operand_link;
    replacement->state_flags |= PRED_STATE_IN_JUNCTION;
    *at = replacement;
    p->operand_link = nullptr;
    p->state_flags &= ~PRED_STATE_IN_JUNCTION;
    j->set_cost_class();
    return true;
  }
  return false;
}

void pred_merge_junction(JunctionPred* j, JunctionPred* other) {
  if (other == nullptr || other == j) return;
  // Each member has to leave the other junction before it is added, because pred_junction_add
  // refuses a predicate that is still flagged. The add sorts it into j by cost and selectivity;
  // j's estimate is not recomputed.
  while (PredicateNode* op = other->first) {
    pred_junction_remove(other, op);
    pred_junction_add(j, op);
  }
}

JunctionPred* pred_new_and(PredicateContext* context, PredicateNode* a, PredicateNode* b) {
  return pred_new_junction(context, PRED_KIND_AND, a, b);
}

JunctionPred* pred_new_or(PredicateContext* context, PredicateNode* a, PredicateNode* b) {
  return pred_new_junction(context, PRED_KIND_OR, a, b);
}

namespace {

// The AND of members[0..n): none, the one member, or a new AND.
PredicateNode* pred_and_of(PredicateContext* context, PredicateNode* const* members, uint32_t n) {
  // All members are checked before anything is allocated or linked. A refusal thus leaves them
  // unchanged, and the adds below cannot fail over membership or a duplicate.
  for (uint32_t i = 0; i < n; ++i)
    if (pred_in_junction(members[i])) {
      pred_refuse_member();
      return nullptr;
    }
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t k = i + 1; k < n; ++k)
      if (members[i] == members[k]) {
        pred_refuse_member();
        return nullptr;
      }
  if (n == 0) return nullptr;
  // A single member comes back as it is, without the junction flag, and is still free to join a
  // junction.
  if (n == 1) return members[0];
  JunctionPred* p = pred_make<JunctionPred>(context, HEAP_TAG_PRED_AND, 0, int(PRED_KIND_AND));
  if (p == nullptr) return nullptr;
  p->estimate = members[0]->estimate;
  for (uint32_t i = 0; i < n; ++i) pred_junction_add(p, members[i]);
  return p;
}

// Collects the non-null predicates of a universe's positions (set) or of a list.
template <typename Next>
PredicateNode* pred_and_collect(PredicateContext* context, Next next) {
  // The first 16 members need no allocation; beyond that the array doubles on the predicate heap
  // to 32, 64 and so on. Null is returned when nothing was collected, and also when memory ran out
  // or a member was refused.
  PredicateNode* small[16] = {};
  PredicateNode** members = small;
  uint32_t n = 0;
  uint32_t capacity = 16;
  void* big = nullptr;
  for (OptElement* e = next(); e != nullptr; e = next()) {
    if (n == capacity) {
      void* grown = plan_alloc(sizeof(PredicateNode*) * capacity * 2, context->predicate_heap(), HEAP_TAG_GENERIC);
      if (grown == nullptr) {
        if (big != nullptr) plan_free(big);
        return nullptr;
      }
      // The members must be copied before the old block is freed, as they may still lie in it.
      std::copy(members, members + n, static_cast<PredicateNode**>(grown));
      if (big != nullptr) plan_free(big);
      big = grown;
      members = static_cast<PredicateNode**>(grown);
      capacity *= 2;
    }
    // The cast is unchecked, so the set's universe or the list must hold predicates at the
    // positions visited.
    members[n++] = static_cast<PredicateNode*>(e);
  }
  PredicateNode* result = pred_and_of(context, members, n);
  // The array was only scratch space: an AND links the predicates through operand_link and keeps
  // no pointer into it.
  if (big != nullptr) plan_free(big);
  return result;
}

}  // namespace

PredicateNode* pred_and_of_set(PredicateContext* context, const OptBitSet* set) {
  if (set == nullptr) return nullptr;
  OptBitIter it;
  optbits_iter_start(&it, set);
  // The iterator lives outside the lambda, so each call goes on where the last one stopped.
  // Positions without an element are skipped inside, because pred_and_collect takes a null as the
  // end.
  return pred_and_collect(context, [&]() -> OptElement* {
    for (int32_t p = optbits_iter_next(&it); p >= 0; p = optbits_iter_next(&it))
      if (OptElement* e = optlist_get(set->universe, uint32_t(p))) return e;
    return nullptr;
  });
}

PredicateNode* pred_and_of_list(PredicateContext* context, const OptPtrList* list) {
  OptListIter it;
  optlist_iter_start(&it, list);
  return pred_and_collect(context, [&]() { return optlist_iter_next(&it); });
}

// ---- Analysis --------------------------------------------------------------------------------

int pred_is_sargable_for(PredicateNode* predicate, const void* instance, ExprNode** column) {
  // The answer comes from the predicate's own class. An IN list of one column, for example, gives
  // CMP_KIND_EQ, or 0 when it cannot serve as a search argument for the instance.
  return predicate->sargable_for(instance, column);
}

void pred_visit_operands(PredicateNode* predicate, PredExprVisitor visitor, void* user) {
  // NOT, the truth tests, AND and OR pass the visitor on to their operands, so it reaches the
  // expressions at the leaves of the tree.
  predicate->visit_expressions(visitor, user);
}

bool pred_refs_add(PredicateNode* predicate, uint32_t position, OptPtrList* universe) {
  // The address of reference_set is passed, not its value, so that the set can be created when the
  // first position is added.
  return optbits_add_lazy(position, &predicate->reference_set, universe, static_cast<OptElement*>(predicate));
}

bool pred_refs_add_all(PredicateNode* predicate, const OptBitSet* set, OptPtrList* universe) {
  return optbits_union_lazy(set, &predicate->reference_set, universe, static_cast<OptElement*>(predicate));
}

bool pred_refs_is_only(const PredicateNode* predicate, uint32_t position) {
  // Membership together with a count of one proves that no other position is referenced.
  return pred_refs_contains(predicate, position) && optbits_count(predicate->reference_set) == 1;
}

bool pred_refs_contains(const PredicateNode* predicate, uint32_t position) {
  return optbits_contains(predicate->reference_set, position);
}

bool pred_refs_intersects(const PredicateNode* predicate, const OptBitSet* set) {
  // A predicate that never had a reference added has a null set, which counts as empty and
  // intersects nothing.
  return predicate->reference_set != nullptr && optbits_intersects(predicate->reference_set, set);
}
