// Expression-context operations of the optimizer that do not need the planner classes:
// ORDER BY lists translated against a block's outputs, and condition lists.
//
// The operations that resolve sub-queries, derived-table columns, outer references and
// aggregates answer through the planners (the QueryOptimizer's context slots), which the
// planner classes provide.
//
// Thread-safety: as expr_translate.h.
#pragma once

#include <cstdint>

#include "optimizer/expr_translate.h"

struct ListCell;
class OptPtrList;

// One entry of a derived ordering: direction 0 none, 1 ascending, 2 descending.
struct OrderEntry {
  ExprNode* expression;
  uint8_t direction;
};

// What ORDER BY translation needs of the block it orders.
struct OrderByBlock {
  ExprNode* const* outputs;
  const char* const* output_names;  // null entries for unnamed outputs
  uint32_t output_count;
  bool set_operation;
  int duplicate_mode;  // 1 and 4 eliminate duplicates, 2 (and 3) do not
};

// Translates the ORDER BY list into entries (at most `capacity`); false with error 395
// (a position outside 1..outputs, any item of a set operation) or 27 (a column a block that
// eliminates duplicates does not select) recorded. Constant items are skipped.
bool opt_translate_order_by(XlateContext* context, const OrderByBlock* block, ListCell* items, OrderEntry* out,
                            uint32_t capacity, uint32_t* count);
// One condition with a temporary condition translator.
PredicateNode* opt_translate_condition(XlateContext* context, ParseNode* condition);
// The AND of a list of conditions (null for an empty list).
PredicateNode* opt_translate_condition_list(XlateContext* context, ListCell* conditions);
