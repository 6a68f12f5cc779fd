// Expression-context operations of the optimizer that do not need the planner classes.
#include "optimizer/expr_context.h"

#include <strings.h>

#include "optimizer/opt_list.h"
#include "optimizer/pred_translate.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"
#include "values/aggregate_functions.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace {

// Whether every column the expression reads is one of the outputs.
bool columns_in_outputs(const ExprNode* n, const OrderByBlock* block, int depth) {
  // Beyond 200 levels the answer is false, so an ORDER BY item nested that deep is refused instead
  // of recursing on.
  if (depth > 200) return false;
  for (uint32_t i = 0; i < block->output_count; ++i) {
    // Outputs are matched by node address, which relies on equal expressions having been
    // translated to one shared node. The test runs at each level: with outputs a and b, the item a
    // + b passes because both operands match, although the sum itself is no output.
    if (block->outputs[i] == n) return true;
  }
  // A column that matched no output fails the whole item. Nodes without operands that are not
  // columns, such as constants, fall through and pass.
  if ((n->flags & EXPR_COLUMN_REF) != 0) return false;
  for (uint32_t i = 0; i < n->operand_count; ++i) {
    const ExprNode* op = expr_pair(const_cast<ExprNode*>(n), i)->operand;
    if (op != nullptr && !columns_in_outputs(op, block, depth + 1)) return false;
  }
  return true;
}

// Null for an item that is not a plain or resolved qualified name; the caller then skips the match
// by output name and reports errors without a name.
const char* item_name(ParseNode* item) {
  if (item->kind == PN_NAME) return reinterpret_cast<NameNode*>(item)->name;
  if (item->kind == PN_QUALIFIED_NAME) {
    auto* q = reinterpret_cast<QualifiedNameNode*>(item);
    return q->equivalent != nullptr ? q->equivalent->name : nullptr;
  }
  return nullptr;
}

}  // namespace

// Resolves each item in a fixed order: select item by address, position, output name where
// duplicates are eliminated, then full translation. On failure `*count` and `out` may already hold
// the entries of earlier items, so they mean something only when the result is true.
bool opt_translate_order_by(XlateContext* context, const OrderByBlock* block, ListCell* items, OrderEntry* out,
                            uint32_t capacity, uint32_t* count) {
  *count = 0;
  for (ListCell* cell = items; cell != nullptr; cell = cell->next) {
    auto* item = static_cast<ParseNode*>(cell->element);
    while (item != nullptr && item->kind == PN_PAREN) item = reinterpret_cast<OperatorNode*>(item)->operand[0];
    if (item == nullptr) continue;
    ExprNode* e = nullptr;
    if (item->kind == PN_COLUMN_REF && block->output_items != nullptr) {
      const void* target = reinterpret_cast<NameNode*>(item)->target;
      for (uint32_t i = 0; i < block->output_count && e == nullptr; ++i) {
        if (block->output_items[i] != nullptr && block->output_items[i] == target) e = block->outputs[i];
      }
    }
    if (e != nullptr) {
      // a select item named by its alias
    } else if (item->kind == PN_INTEGER) {
      const int32_t position = reinterpret_cast<IntegerNode*>(item)->value;
      // Positions count from 1. The test for values below 1 comes first, because a negative
      // position would turn into a huge unsigned number in the second comparison. With three
      // outputs, 1 to 3 are accepted.
      if (position < 1 || uint32_t(position) > block->output_count) {
        err_set(ERR_INVALID_ORDER_ITEM);
        return false;
      }
      e = block->outputs[position - 1];
    } else if (block->set_operation) {
      // In a set operation only an item matched above, by select item or by position, gets this
      // far without an error; names and expressions are refused.
      err_set(ERR_INVALID_ORDER_ITEM);
      return false;
    } else if (block->duplicate_mode != 2 && block->duplicate_mode != 3) {
      const char* name = item_name(item);
      if (name != nullptr && block->output_names != nullptr) {
        for (uint32_t i = 0; i < block->output_count && e == nullptr; ++i) {
          // Output names are compared without regard to letter case and the first match wins. Only
          // when none matches is the item translated and checked against the outputs.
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
    // A value that is the same for every row cannot change the order. Skipping it before the
    // capacity test means it uses up no entry.
    if ((e->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0) continue;
    if (*count == capacity) {
      err_set(ERR_STATEMENT_TOO_COMPLEX);
      return false;
    }
    out[(*count)++] = OrderEntry{e, uint8_t(cell->value == 1 ? 1 : (cell->value == 2 ? 2 : 0))};
  }
  return true;
}

void opt_eval_outer_reference(ExprNode* node) {
  ExprNode* op = expr_operand(expr_pair(node, 0));
  // The value of the previous evaluation is released before the flags change; otherwise a node
  // evaluated once per outer row would lose track of its old buffer.
  if ((node->flags & EXPR_OWNS_VALUE) != 0) node->type.descriptor->release_value(node);
  node->flags &= ~EXPR_OWNS_VALUE;
  if ((op->flags & EXPR_NULL) != 0) {
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  const TypeDescriptor* d = node->type.descriptor;
  if (d->has_class(TYPE_CLASS_STRING)) {
    // The node gets its own copy of the string, so its value does not hang on the operand's
    // buffer, which may be replaced when the enclosing block moves on.
    ValueBuffer* copy = vbuf_copy_near(val_buffer(op), node);
    val_take_buffer(node, copy);
  } else if (d->has_class(TYPE_CLASS_INLINE)) {
    node->value = op->value;
    node->flags &= ~EXPR_NULL;
  } else {
    d->convert(node, op);
  }
  node->flags |= EXPR_EVALUATED;
}

// Works from the inside out through recursion. For a column of block A read in C, where C lies in
// B and B in A, the call for C first asks B; B makes a node over the column, and C makes its node
// over B's node.
ExprNode* opt_outer_reference(XlateContext* context, OuterRefBlock* referencing, ExprNode* expression,
                              OuterRefBlock* owner) {
  if (referencing == nullptr || expression == nullptr) return nullptr;
  if (referencing == owner || referencing->reads_directly(owner)) return expression;
  OuterRefBlock* around = referencing->enclosing();
  // The outermost block was reached without meeting the owner, so the column is not visible from
  // here.
  if (around == nullptr) {
    err_set(ERR_COLUMN_NOT_FOUND);
    return nullptr;
  }
  ExprNode* outer = opt_outer_reference(context, around, expression, owner);
  if (outer == nullptr) return nullptr;
  uint32_t count = 0;
  ExprNode** list = referencing->outer_references(&count);
  for (uint32_t i = 0; i < count; ++i) {
    // A second use of the same outer expression in this block gets the node made for the first, so
    // the list holds one entry per expression.
    if (list[i] != nullptr && list[i]->operand_count == 1 && expr_pair(list[i], 0)->operand == outer) return list[i];
  }
  // One node per block: never shared with another block's node over the same expression.
  ExprBuilder* b = context->builder();
  const uint32_t saved = b->flags();
  b->set_flags(saved | 1);
  ExprNode* node = b->new_node(1);
  b->set_flags(saved);
  if (node == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  node->operand_count = 1;
  expr_pair(node, 0)->operand = outer;
  node->type = outer->type;
  node->routine = opt_eval_outer_reference;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_NULL_TOLERANT | EXPR_KEEP_NULL;
  // Registration comes before the list insertion: the scope then owns the node and frees it even
  // if the list cannot take it.
  xlate_register_node(context->scope(), node);
  if (!referencing->add_outer_reference(node)) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return node;
}

namespace {

// Copies on demand: a subtree without foreign columns comes back as the same pointer, and the
// caller sees a change by comparing addresses. Null for a non-null input means failure.
ExprNode* substitute(XlateContext* context, OuterRefBlock* current, ExprNode* e, OuterRefOwnerOf owner_of,
                     void* user, int depth) {
  if (e == nullptr || depth > 200) return e;
  if ((e->flags & EXPR_COLUMN_REF) != 0) {
    OuterRefBlock* owner = owner_of(user, e);
    if (owner == nullptr || owner == current) return e;
    return opt_outer_reference(context, current, e, owner);
  }
  // Registered nodes may be shared by other blocks: a node whose operands change is copied.
  ExprNode* copy = nullptr;
  for (uint32_t i = 0; i < e->operand_count; ++i) {
    ExprNode* op = expr_pair(e, i)->operand;
    ExprNode* r = substitute(context, current, op, owner_of, user, depth + 1);
    if (r == nullptr && op != nullptr) return nullptr;
    if (r == op) continue;
    if (copy == nullptr) {
      // The copy is made at the first operand that changed and takes over all operands; later
      // changes go into the same copy. If only operand 2 changes, operands 0 and 1 stay shared
      // with the original.
      copy = context->builder()->new_node(e->operand_count);
      if (copy == nullptr) {
        err_set(ERR_OUT_OF_MEMORY);
        return nullptr;
      }
      const uint32_t mark = copy->flags & EXPR_BUILDER_MARK;
      copy->type = e->type;
      copy->routine = e->routine;
      copy->operand_count = e->operand_count;
      copy->plan_object = e->plan_object;
      copy->source = e->source;
      // The copy is in no scope list and holds no value yet, so the flags for registration,
      // evaluation and value ownership must not come along. With the ownership flag, two nodes
      // would claim one value.
      copy->flags = mark | (e->flags & ~(EXPR_EVALUATED | XLATE_NODE_REGISTERED | EXPR_OWNS_VALUE |
                                         XLATE_NODE_STATEMENT_LIFE | EXPR_CONSTANT)) | EXPR_NULL;
      for (uint32_t k = 0; k < e->operand_count; ++k) {
        expr_pair(copy, k)->link = EXPR_NO_VALUE_LINK;
        expr_pair(copy, k)->operand = expr_pair(e, k)->operand;
      }
    }
    expr_pair(copy, i)->operand = r;
  }
  return copy == nullptr ? e : context->builder()->finish_node(copy);
}

}  // namespace

ExprNode* opt_substitute_outer_refs(XlateContext* context, OuterRefBlock* current, ExprNode* expression,
                                    OuterRefOwnerOf owner_of, void* user, int32_t aggregate_depth) {
  if (aggregate_depth > 0) return expression;
  return substitute(context, current, expression, owner_of, user, 0);
}

PredicateNode* opt_translate_condition(XlateContext* context, ParseNode* condition) {
  CondTranslator t;
  cond_translator_init(&t, context->builder());
  return xlate_condition(&t, condition);
}

// Null also comes back when a condition cannot be translated, so a caller must not take null alone
// as proof of an empty list.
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
    // A new AND is built only when the two conditions cannot be merged into an existing junction,
    // which keeps a long list from becoming a deep chain.
    all = m != nullptr ? m : pred_new_and(context, all, p);
    if (all == nullptr) return nullptr;
  }
  return all;
}
