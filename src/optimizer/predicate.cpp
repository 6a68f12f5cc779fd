// The common part of predicates, their evaluation entry and cost classes.
#include "optimizer/predicate.h"

#include <algorithm>
#include <atomic>

#include "optimizer/opt_bitset.h"
#include "optimizer/predicate_services.h"
#include "runtime/service_unavailable.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/plan_iterator.h"
#include "values/system_functions.h"

// Holds the defaults shared by predicate kinds: a new node starts unestimated, with zero counters
// and no reference set, and subclasses override what differs. Evaluation goes through
// pred_evaluate, which runs the virtual evaluate and keeps the counters beside it. Cost class,
// expression visiting and the unknown test all walk the operand slots a subclass exposes.
// Questions about tables and columns go to a replaceable process-wide service object, with a
// built-in fallback while none is installed.
PredicateNode::PredicateNode()
    : cleared_word(0),
      operand_link(nullptr),
      evaluation_count(0),
      true_count(0),
      estimate{1.0, EST_SOURCE_NOT_ESTIMATED, 0, 0, PRED_USAGE_INITIAL},
      cleared_half(0),
      reference_set(nullptr),
      cost_class(PRED_COST_CLASS_INITIAL),
      state_flags(0) {}

PredicateNode::~PredicateNode() { optbits_delete(reference_set); }

// The object is its block's start: PredicateBase (OptElement) is the first base.
void PredicateNode::destroy(uint32_t flags) {
  // The address is taken before the destructor runs, because the object must not be used
  // afterwards.
  void* block = static_cast<OptElement*>(this);
  this->~PredicateNode();
  if ((flags & OPT_DESTROY_FREE) != 0) plan_free(block);
}

int pred_evaluate(PredicateNode* predicate) {
  const int result = predicate->evaluate();
  // Counted only once evaluate has returned; an unknown result raises this count but not the true
  // count, so it lowers the observed ratio just as false does.
  ++predicate->evaluation_count;
  if (result == PRED_TRUE) ++predicate->true_count;
  return result;
}

int PredicateNode::evaluate_counted() { return pred_evaluate(this); }

void PredicateNode::set_cost_class() {
  uint32_t c = PRED_COST_CLASS_CHEAP;
  for (uint32_t i = 0; i < operand_count(); ++i)
    if (ExprNode* n = operand(i)) c = std::max(c, pred_expr_cost_class(n));
  cost_class = c;
}

void PredicateNode::visit_expressions(PredExprVisitor visitor, void* user) {
  for (uint32_t i = 0; i < operand_count(); ++i)
    if (ExprNode** slot = operand_slot(i); slot != nullptr && *slot != nullptr) visitor(user, slot);
}

int PredicateNode::sargable_for(const void*, ExprNode**) { return 0; }

bool PredicateNode::can_be_unknown() const {
  // The operand accessors are not const; the cast only reads through them.
  auto* self = const_cast<PredicateNode*>(this);
  for (uint32_t i = 0; i < self->operand_count(); ++i) {
    const ExprNode* n = self->operand(i);
    if (n == nullptr) continue;
    // NULL now, nullable, or of unknown nullability.
    if ((n->flags & EXPR_NULL) != 0 && (n->flags & EXPR_EVALUATED) != 0) return true;
    if ((n->flags & EXPR_NULLABLE) != 0 || (n->flags & EXPR_NULLABILITY_KNOWN) == 0) {
      // A constant's nullability flags are ignored: only an already evaluated NULL, caught above,
      // makes it count as possibly unknown.
      if ((n->flags & EXPR_CONSTANT) == 0) return true;
    }
  }
  return false;
}

// With 0.025, 1000 input rows are estimated to yield 25.
void PredicateNode::compute_estimate() { estimate.selectivity = 0.025; }

PredicateNode* PredicateNode::copy_into(PredicateContext*) { return nullptr; }

uint32_t pred_expr_cost_class(const ExprNode* node) {
  if (node == nullptr) return PRED_COST_CLASS_CHEAP;
  if (node->routine == bif_procedure_value) return PRED_COST_CLASS_COSTLY;
  uint32_t c = PRED_COST_CLASS_CHEAP;
  if (node->routine == bif_eval_plan_value || node->routine == bif_plan_subquery) c = PRED_COST_CLASS_PLAN;
  // A costly operand at any depth decides, even below a plan-valued node.
  for (uint32_t i = 0; i < node->operand_count && c < PRED_COST_CLASS_COSTLY; ++i) {
    const ExprNode* op = expr_pair(const_cast<ExprNode*>(node), i)->operand;
    // Skipping a node that is its own operand prevents endless recursion. A plan value (2) over a
    // procedure call (3) yields 3, which also ends the loop.
    if (op != nullptr && op != node) c = std::max(c, pred_expr_cost_class(op));
  }
  return c;
}

uint32_t pred_cost_class(uint32_t start, ExprNode* const* operands, uint32_t count) {
  // The start value is a floor: from 1, cheap operands leave 1 and a plan-valued one gives 2.
  uint32_t c = start;
  for (uint32_t i = 0; i < count; ++i) c = std::max(c, pred_expr_cost_class(operands[i]));
  return c;
}

// ---- Table services --------------------------------------------------------------------------

namespace {
PredicateTableServices g_pred_table_unavailable;
std::atomic<PredicateTableServices*> g_pred_table_services{nullptr};
}  // namespace

bool PredicateTableServices::table_accepts_search_arguments(const void*) {
  service_unavailable("pred_table_accepts_search_arguments");
  return false;
}

ColumnDef* PredicateTableServices::column_of(const ExprNode*) {
  service_unavailable("pred_column_of");
  return nullptr;
}

void pred_set_table_services(PredicateTableServices* services) {
  // Release pairs with the acquire in pred_table_services, so a reader that sees the pointer also
  // sees the object's setup. The object is not owned here and must outlive its use; storing null
  // brings the fallback back.
  g_pred_table_services.store(services, std::memory_order_release);
}
PredicateTableServices* pred_table_services() {
  PredicateTableServices* s = g_pred_table_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_pred_table_unavailable;
}
bool pred_table_accepts_search_arguments(const void* owner) {
  return pred_table_services()->table_accepts_search_arguments(owner);
}
