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
  // The select items the outputs come from (parse nodes, in output order), or null: an
  // item naming a select item by its alias is that output.
  const void* const* output_items = nullptr;
};

// Translates the ORDER BY list into entries (at most `capacity`); false with error 395
// (a position outside 1..outputs, any item of a set operation) or 27 (a column a block that
// eliminates duplicates does not select) recorded. Constant items are skipped.
bool opt_translate_order_by(XlateContext* context, const OrderByBlock* block, ListCell* items, OrderEntry* out,
                            uint32_t capacity, uint32_t* count);
// A query block as outer references see it (the planner classes implement it).
class OuterRefBlock {
 public:
  // The block that contains this one, or null.
  virtual OuterRefBlock* enclosing() = 0;
  // The owner's columns are read here as they are: `owner` is reached through one of this
  // block's members, or this is a grouped block whose own member belongs to it.
  virtual bool reads_directly(OuterRefBlock* owner) = 0;
  // The block's outer-reference list (the nodes through which it reads enclosing blocks).
  virtual ExprNode** outer_references(uint32_t* count) = 0;
  virtual bool add_outer_reference(ExprNode* node) = 0;

 protected:
  ~OuterRefBlock() = default;
};

// The expression of block `owner` as block `referencing` reads it: the expression itself
// when they are one block or the owner is read directly; otherwise the referencing block's
// outer-reference node over the expression as the block around it reads it (so a column
// two blocks out gets a node in each block between). Null with the error recorded.
ExprNode* opt_outer_reference(XlateContext* context, OuterRefBlock* referencing, ExprNode* expression,
                              OuterRefBlock* owner);
// The routine of outer-reference nodes: the value of the enclosing block's expression.
void opt_eval_outer_reference(ExprNode* node);
// The block owning a column reference, as the context knows it (null: the current block).
using OuterRefOwnerOf = OuterRefBlock* (*)(void* user, ExprNode* column);
// Replaces in an expression every column reference that another block owns by its outer
// reference from `current` (nothing while `aggregate_depth` is positive); the result.
ExprNode* opt_substitute_outer_refs(XlateContext* context, OuterRefBlock* current, ExprNode* expression,
                                    OuterRefOwnerOf owner_of, void* user, int32_t aggregate_depth);

// One condition with a temporary condition translator.
PredicateNode* opt_translate_condition(XlateContext* context, ParseNode* condition);
// The AND of a list of conditions (null for an empty list).
PredicateNode* opt_translate_condition_list(XlateContext* context, ListCell* conditions);
