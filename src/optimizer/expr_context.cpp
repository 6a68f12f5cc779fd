// Expression-context operations of the optimizer that do not need the planner classes.
#include "optimizer/expr_context.h"

#include <strings.h>

#include "optimizer/opt_list.h"
#include "optimizer/pred_translate.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"

namespace {

// Whether every column the expression reads is one of the outputs.
bool columns_in_outputs(const ExprNode* n, const OrderByBlock* block, int depth) {
  if (depth > 200) return false;
  for (uint32_t i = 0; i < block->output_count; ++i) {
    if (block->outputs[i] == n) return true;
  }
  if ((n->flags & EXPR_COLUMN_REF) != 0) return false;
  for (uint32_t i = 0; i < n->operand_count; ++i) {
    const ExprNode* op = expr_pair(const_cast<ExprNode*>(n), i)->operand;
    if (op != nullptr && !columns_in_outputs(op, block, depth + 1)) return false;
  }
  return true;
}

const char* item_name(ParseNode* item) {
  if (item->kind == PN_NAME) return reinterpret_cast<NameNode*>(item)->name;
  if (item->kind == PN_QUALIFIED_NAME) {
    auto* q = reinterpret_cast<QualifiedNameNode*>(item);
    return q->equivalent != nullptr ? q->equivalent->name : nullptr;
  }
  return nullptr;
}

}  // namespace

bool opt_translate_order_by(XlateContext* context, const OrderByBlock* block, ListCell* items, OrderEntry* out,
                            uint32_t capacity, uint32_t* count) {
  *count = 0;
  for (ListCell* cell = items; cell != nullptr; cell = cell->next) {
    auto* item = static_cast<ParseNode*>(cell->element);
    while (item != nullptr && item->kind == PN_PAREN) item = reinterpret_cast<OperatorNode*>(item)->operand[0];
    if (item == nullptr) continue;
    ExprNode* e = nullptr;
    if (item->kind == PN_INTEGER) {
      const int32_t position = reinterpret_cast<IntegerNode*>(item)->value;
      if (position < 1 || uint32_t(position) > block->output_count) {
        err_set(ERR_INVALID_ORDER_ITEM);
        return false;
      }
      e = block->outputs[position - 1];
    } else if (block->set_operation) {
      err_set(ERR_INVALID_ORDER_ITEM);
      return false;
    } else if (block->duplicate_mode != 2 && block->duplicate_mode != 3) {
      const char* name = item_name(item);
      if (name != nullptr && block->output_names != nullptr) {
        for (uint32_t i = 0; i < block->output_count && e == nullptr; ++i) {
          if (block->output_names[i] != nullptr && strcasecmp(block->output_names[i], name) == 0) e = block->outputs[i];
        }
      }
      if (e == nullptr) {
        e = xlate_node(context->builder(), item);
        if (err_pending()) return false;
        if (!columns_in_outputs(e, block, 0)) {
          if (name != nullptr) err_set1(ERR_AGGREGATE_IN_ORDER_BY, name);
          else err_set(ERR_INVALID_ORDER_ITEM);
          return false;
        }
      }
    } else {
      e = xlate_node(context->builder(), item);
      if (err_pending()) return false;
    }
    if ((e->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0) continue;
    if (*count == capacity) {
      err_set(ERR_STATEMENT_TOO_COMPLEX);
      return false;
    }
    out[(*count)++] = OrderEntry{e, uint8_t(cell->value == 1 ? 1 : (cell->value == 2 ? 2 : 0))};
  }
  return true;
}

PredicateNode* opt_translate_condition(XlateContext* context, ParseNode* condition) {
  CondTranslator t;
  cond_translator_init(&t, context->builder());
  return xlate_condition(&t, condition);
}

PredicateNode* opt_translate_condition_list(XlateContext* context, ListCell* conditions) {
  PredicateNode* all = nullptr;
  for (ListCell* c = conditions; c != nullptr; c = c->next) {
    PredicateNode* p = opt_translate_condition(context, static_cast<ParseNode*>(c->element));
    if (p == nullptr) return nullptr;
    if (all == nullptr) {
      all = p;
      continue;
    }
    PredicateNode* m = pred_merge_junction(PRED_KIND_AND, all, p);
    all = m != nullptr ? m : pred_new_and(context, all, p);
    if (all == nullptr) return nullptr;
  }
  return all;
}
