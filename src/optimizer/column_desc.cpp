// Column descriptors and value binding for the plan builders.
#include "optimizer/column_desc.h"

#include <cstring>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "optimizer/pred_translate.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"
#include "values/aggregate_functions.h"
#include "values/type_codes.h"

OptPtrList* opt_column_descriptor_set(const void* owner, const TableDef* table, const uint32_t* key_columns,
                                      uint32_t key_count) {
  // One entry more than the table has columns, for the row identifier that leads the list.
  OptPtrList* list = optlist_new(owner, table->column_count + 1, false);
  if (list == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto* row_id = opt_new<ColumnDescriptor>(owner, COLUMN_DESC_HEAP_TAG);
  if (row_id == nullptr) {
    // Nothing has been appended yet, so deleting the empty list is enough; later failures must
    // also release the descriptors in it.
    optlist_delete(list);
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  val_init_type(&row_id->type, TYPE_ROW_ID, 0);
  row_id->flags = COLDESC_ROW_ID;
  optlist_append(list, row_id);
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    auto* d = opt_new<ColumnDescriptor>(owner, COLUMN_DESC_HEAP_TAG);
    if (d == nullptr) {
      opt_column_descriptor_set_delete(list);
      err_set(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    d->type = c->type;
    d->column = c;
    d->column_number = int32_t(c->column_number);
    if ((c->flags & COL_NULLABLE) != 0) d->flags |= COLDESC_NULLABLE;
    // key_columns is read only when key_count is above zero, which is why it may be null for a
    // table without such an index.
    for (uint32_t k = 0; k < key_count; ++k) {
      if (key_columns[k] == c->column_number) d->flags |= COLDESC_KEY;
    }
    optlist_append(list, d);
  }
  return list;
}

void opt_column_descriptor_set_delete(OptPtrList* list) {
  if (list == nullptr) return;
  optlist_clear(list, true);
  optlist_delete(list);
}

ColumnDescriptor* opt_find_descriptor(const OptPtrList* list, int32_t column_number) {
  for (uint32_t i = 0; i < optlist_count(list); ++i) {
    auto* d = static_cast<ColumnDescriptor*>(optlist_get(list, i));
    // The row identifier's descriptor carries -1, so the test for a non-negative number keeps a
    // search for -1 from returning it.
    if (d != nullptr && d->column_number == column_number && column_number >= 0) return d;
  }
  return nullptr;
}

ExprNode* opt_new_value_node(XlateContext* context, ColumnDescriptor* descriptor, ValueLink** links, ExprNode* node) {
  // A node passed in is just bound to the descriptor; the node creation, link and registration
  // below are for a null argument.
  if (node == nullptr) {
    ExprBuilder* b = context->builder();
    node = b->new_node(0);
    if (node == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    node->type = descriptor->type;
    node->routine = bif_eval_nothing;
    // The builder's own mark is kept and other flags are dropped; the node reads as NULL until a
    // value is written into it.
    node->flags = (node->flags & EXPR_BUILDER_MARK) | EXPR_NULL;
    if ((descriptor->flags & COLDESC_NULLABLE) != 0) node->flags |= EXPR_KEEP_NULL;
    auto* link = static_cast<ValueLink*>(heap_alloc(context->scope(), VALUE_LINK_HEAP_TAG, sizeof(ValueLink)));
    if (link == nullptr) {
      // The node is not registered yet, so it is released here.
      heap_free(node);
      err_set(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    link->owner = context;
    link->descriptor = descriptor;
    link->next = *links;
    *links = link;
    node->source = link;
    node->flags |= EXPR_HAS_SOURCE;
    xlate_register_node(context->scope(), node);
  }
  descriptor->bound = node;
  return node;
}

PredicateNode* opt_new_comparison(XlateContext* context, ExprNode* left, ExprNode* right, int kind) {
  return xlate_comparison_nodes(context->builder(), left, right, kind);
}

int opt_map_insert_values(XlateContext* context, InsertMapping* m, const OptPtrList* descriptors, ExprNode*** out) {
  *out = nullptr;
  m->check_predicates = nullptr;
  const uint32_t slots = optlist_count(descriptors);
  if (slots == 0) return 0;
  auto* vector = static_cast<ExprNode**>(heap_alloc(context->scope(), HEAP_TAG_GENERIC, sizeof(ExprNode*) * slots));
  if (vector == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return 0;
  }
  std::memset(vector, 0, sizeof(ExprNode*) * slots);
  ListCell* value = m->values;
  uint32_t served = 0;
  bool failed = false;
  for (uint32_t i = 0; i < m->position_count && !failed; ++i) {
    if (value == nullptr) break;  // values used up: counted below
    auto* parse = static_cast<ParseNode*>(value->element);
    value = value->next;
    ExprNode* v = nullptr;
    // DEFAULT leaves v null, but the position still counts as served.
    if (parse != nullptr && parse->kind != PN_DEFAULT) {
      v = xlate_node(context->builder(), parse);
      if (err_pending()) {
        failed = true;
        break;
      }
    }
    // The value slots, one past the last index, stands for not found.
    uint32_t slot = slots;
    for (uint32_t k = 0; k < slots; ++k) {
      auto* d = static_cast<ColumnDescriptor*>(optlist_get(descriptors, k));
      if (d != nullptr && d->column_number == m->positions[i] && m->positions[i] >= 0) {
        slot = k;
        break;
      }
    }
    if (slot == slots) {
      err_set1(ERR_COLUMN_NOT_FOUND, std::to_string(m->positions[i]).c_str());
      failed = true;
      break;
    }
    auto* d = static_cast<ColumnDescriptor*>(optlist_get(descriptors, slot));
    // Two bits give the rule for a repeated column: 1 lets the later value replace the earlier
    // one, 2 keeps the earlier one, and other settings raise the error. Flags 0x2000, for example,
    // shift down to 2.
    const uint32_t assignment =
        d->column != nullptr ? (d->column->flags & COLDESC_ASSIGNMENT_MASK) >> COLDESC_ASSIGNMENT_SHIFT : 0;
    if (vector[slot] == nullptr || assignment == 1) {
      ExprNode* previous = vector[slot];
      vector[slot] = v;
      // Two values given to one key column must agree, so an equality check between the replaced
      // value and the new one is added to check_predicates.
      if (m->checks && (d->flags & COLDESC_KEY) != 0 && previous != nullptr && v != nullptr) {
        PredicateNode* eq = opt_new_comparison(context, previous, v, CMP_KIND_EQ);
        if (eq == nullptr) {
          failed = true;
          break;
        }
        if (m->check_predicates == nullptr) {
          m->check_predicates = eq;
        } else {
          // The merge is tried first; when it gives null, a new AND node joins the checks.
          PredicateNode* j = pred_merge_junction(PRED_KIND_AND, m->check_predicates, eq);
          m->check_predicates = j != nullptr ? j : pred_new_and(context, m->check_predicates, eq);
          if (m->check_predicates == nullptr) failed = true;
        }
      }
    } else if (assignment != 2) {
      err_set(ERR_INSERT_COLUMN_TWICE);
      failed = true;
      break;
    }
    ++served;
  }
  // Left-over values and too few values both end here: with three positions and two values, served
  // stops at 2 and differs from 3.
  if (!failed && (value != nullptr || served != m->position_count)) {
    err_set(ERR_INSERT_VALUE_COUNT);
    failed = true;
  }
  if (failed) {
    // Only the vector is freed; the translated nodes are left alone.
    heap_free(vector);
    return 0;
  }
  *out = vector;
  return 1;
}
