// The registry of the predicate classes: each class's kind number (what kind() answers),
// its name text (class_name(), shown in plan texts and traces) and the heap tag of its
// blocks (runtime/heap_tags.h, 269 to 283). AND and OR have the fixed kinds 1 and 16; the
// other numbers and every name are ours, chosen here once. Also the optimizer's own
// container tags.
//
// Thread-safety: constant tables.
#pragma once

#include <cstdint>

#include "runtime/heap_tags.h"

enum PredKind : int {
  PRED_KIND_AND_CLASS = 1,
  PRED_KIND_COMPARISON = 2,
  PRED_KIND_RANGE = 3,
  PRED_KIND_IN_LIST = 4,
  PRED_KIND_LIKE = 5,
  PRED_KIND_IS_NULL = 6,
  PRED_KIND_NOT = 7,
  PRED_KIND_IS_TRUE = 8,
  PRED_KIND_IS_FALSE = 9,
  PRED_KIND_IS_UNKNOWN = 10,
  PRED_KIND_TRUTH_MAP = 11,
  PRED_KIND_CONSTANT = 12,
  PRED_KIND_SUBQUERY = 13,
  PRED_KIND_OR_CLASS = 16,
};

struct PredClassInfo {
  int kind;
  const char* name;
  uint16_t heap_tag;
};

// The row of a kind, or null for a number that names no predicate class.
const PredClassInfo* pred_class_info(int kind);
// The name text of a kind ("?" for an unknown one).
const char* pred_kind_name(int kind);
// Every row, in kind order, and their count.
const PredClassInfo* pred_class_table(uint32_t* count);
