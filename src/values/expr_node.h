// ExprNode: the one typed value and expression node of the engine. This header holds the
// node record and its flags; the builder, evaluation, invalidation and freeing belong to
// the expression-node module.
//
// Thread-safety: a node belongs to the task that builds and evaluates it; nothing here is
// locked.
#pragma once

#include <cstdint>

#include "values/type_descriptor.h"

struct ExprNode;
using ExprRoutine = void (*)(ExprNode* node);

// Flags of a node.
inline constexpr uint32_t EXPR_NULL = 0x1;
inline constexpr uint32_t EXPR_EVALUATED = 0x2;
inline constexpr uint32_t EXPR_OWNS_VALUE = 0x4;
inline constexpr uint32_t EXPR_COLUMN_REF = 0x8;
inline constexpr uint32_t EXPR_NULL_TOLERANT = 0x10;
inline constexpr uint32_t EXPR_KEEP_NULL = 0x20;
inline constexpr uint32_t EXPR_LEAF = 0x40;
inline constexpr uint32_t EXPR_CONSTANT = 0x100;
inline constexpr uint32_t EXPR_BUILDER_MARK = 0x200;
inline constexpr uint32_t EXPR_CHANGED = 0x1000;
inline constexpr uint32_t EXPR_PER_EXECUTION = 0x2000;
inline constexpr uint32_t EXPR_IMPLICIT_CONVERSION = 0x200000;
inline constexpr uint32_t EXPR_HAS_SOURCE = 0x400000;
inline constexpr uint32_t EXPR_NULLABLE = 0x800000;
inline constexpr uint32_t EXPR_NULLABILITY_KNOWN = 0x1000000;
inline constexpr uint32_t EXPR_DISTINCT = 0x2000000;
inline constexpr uint32_t EXPR_PLAN_HELD = 0x8000000;
inline constexpr uint32_t EXPR_AGGREGATE = 0x10000000;

// Link value of an operand pair not yet threaded into its operand's dependents list.
inline constexpr uintptr_t EXPR_NO_VALUE_LINK = 501;

// An operand pair. The link word holds an address once threaded, so it is pointer-wide.
struct ExprOperandPair {
  uintptr_t link;
  ExprNode* operand;
};

struct ExprNode {
  TypeRef type;
  ValueSlot value;
  uint32_t flags;
  void* source;              // valid with EXPR_HAS_SOURCE
  ExprNode* value_origin;
  void* plan_object;
  ExprNode* next;            // chain of the builder's nodes
  ExprRoutine routine;
  uintptr_t* dependents;     // address of the first dependent's link word; 0 = none
  uint32_t operand_count;
  uint32_t guard_word;       // always 0
  ExprOperandPair operands[2];  // a node block holds max(count, 2) pairs
};

// The generic conversion routine: calls the node's TypeDescriptor::convert with the node
// and its operand.
void expr_eval_conversion(ExprNode* node);
