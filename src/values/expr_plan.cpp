// Building evaluation plans of expressions (see expr_plan.h).
#include "values/expr_plan.h"

#include <cstddef>
#include <vector>

#include "runtime/engine_heap.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

// Whether a node evaluates its operands itself (leaves, column references).
bool is_leaf(const ExprNode* n) { return n->operand_count == 0 || (n->flags & (EXPR_LEAF | EXPR_COLUMN_REF)) != 0; }

// Types whose value reset is the base one (flags only): the inline numeric types.
bool has_plain_reset(const ExprNode* n) {
  const TypeDescriptor* d = n->type.descriptor;
  if (d == nullptr) return false;
  switch (d->base_code()) {
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_REAL:
    case TYPE_DOUBLE:
    case TYPE_TINYINT:
    case TYPE_BIGINT:
    case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_SMALLINT:
    case TYPE_UNSIGNED_BIGINT:
    case TYPE_BIT:
    case TYPE_UNSIGNED_INT_ALT:
      return true;
    default:
      return false;
  }
}

bool known_not_null(const ExprNode* n) {
  return (n->flags & (EXPR_NULLABILITY_KNOWN | EXPR_NULLABLE)) == EXPR_NULLABILITY_KNOWN;
}

struct Builder {
  std::vector<ExprNode*> order;
  std::vector<ExprNode*> visited;  // every node seen, in the plan or not
  std::vector<ExprNode*> planned;
  bool refused = false;

  bool seen(ExprNode* n, std::vector<ExprNode*>& list) {
    for (ExprNode* m : list) {
      if (m == n) return true;
    }
    return false;
  }

  // Answers whether `n` depends on a changing leaf (and so is in the plan).
  bool visit(ExprNode* n) {
    if (seen(n, visited)) return seen(n, planned);
    visited.push_back(n);
    bool depends;
    if (is_leaf(n)) {
      // A constant leaf keeps its value; any other leaf is what changes.
      depends = (n->flags & EXPR_CONSTANT) == 0 && n->routine != expr_eval_constant;
    } else {
      // Operands in the order expr_evaluate takes them: the last one first.
      depends = false;
      for (uint32_t i = n->operand_count; i-- > 0;) {
        ExprOperandPair* pair = expr_pair(n, i);
        if (pair->operand == nullptr) {
          refused = true;
          return false;
        }
        if (pair->link == EXPR_NO_VALUE_LINK) {
          // Left out because a later operand was NULL: a leaf is threaded and read now, as
          // every run will. Anything else is an operand evaluated on demand.
          const bool stopped_at_null = (n->flags & (EXPR_NULL | EXPR_NULL_TOLERANT)) == EXPR_NULL;
          if (!stopped_at_null || !is_leaf(pair->operand)) {
            refused = true;
            return false;
          }
          expr_operand(pair);
        }
        depends |= visit(pair->operand);
      }
      // expr_evaluate stops at the first NULL operand and never evaluates the ones before
      // it; the plan evaluates them all. That is the same only when those are leaves
      // (which read their source and nothing else) or do not change.
      if ((n->flags & EXPR_NULL_TOLERANT) == 0) {
        for (uint32_t j = n->operand_count; j-- > 1;) {
          if (known_not_null(expr_pair(n, j)->operand)) continue;
          for (uint32_t i = 0; i < j; ++i) {
            ExprNode* before = expr_pair(n, i)->operand;
            if (!is_leaf(before) && seen(before, planned)) refused = true;
          }
        }
      }
    }
    if (depends) {
      planned.push_back(n);
      order.push_back(n);
    }
    return depends;
  }
};

}  // namespace

ExprPlan* expr_plan_build(ExprNode* root, void* heap) {
  if (root == nullptr) return nullptr;
  expr_evaluate(root);
  Builder b;
  b.visit(root);
  if (b.refused) return nullptr;
  const size_t count = b.order.size();
  const size_t bytes = offsetof(ExprPlan, steps) + sizeof(ExprPlanStep) * (count == 0 ? 1 : count);
  auto* plan = static_cast<ExprPlan*>(heap_alloc(heap, EXPR_NODE_HEAP_TAG, bytes));
  if (plan == nullptr) return nullptr;
  plan->root = root;
  plan->step_count = static_cast<uint32_t>(count);
  plan->reserved = 0;
  for (size_t k = 0; k < count; ++k) {
    ExprNode* n = b.order[k];
    ExprPlanStep& s = plan->steps[k];
    s.node = n;
    s.plain_reset = has_plain_reset(n) ? 1 : 0;
    // NULL operands matter unless the node takes them or none can be NULL; leaves test none.
    uint32_t tested = 0;
    if (!is_leaf(n) && (n->flags & EXPR_NULL_TOLERANT) == 0) {
      for (uint32_t i = 0; i < n->operand_count; ++i) {
        if (!known_not_null(expr_pair(n, i)->operand)) tested = n->operand_count;
      }
    }
    s.operand_count = tested;
  }
  return plan;
}

void expr_plan_free(ExprPlan* plan) {
  if (plan != nullptr) heap_free(plan);
}
