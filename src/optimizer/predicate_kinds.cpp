// The predicate class registry.
#include "optimizer/predicate_kinds.h"

namespace {

// Ties each predicate kind's number to its name text and heap tag in one constant table, which the
// lookups by kind and the whole-table accessor all read. Rows must stay in ascending kind order,
// as the header promises.
constexpr PredClassInfo kPredClasses[] = {
    {PRED_KIND_AND_CLASS, "and", HEAP_TAG_PRED_AND},
    {PRED_KIND_COMPARISON, "comparison", HEAP_TAG_PRED_COMPARISON},
    {PRED_KIND_RANGE, "range", HEAP_TAG_PRED_RANGE},
    {PRED_KIND_IN_LIST, "in list", HEAP_TAG_PRED_IN_LIST},
    {PRED_KIND_LIKE, "like", HEAP_TAG_PRED_LIKE},
    {PRED_KIND_IS_NULL, "is null", HEAP_TAG_PRED_IS_NULL},
    {PRED_KIND_NOT, "not", HEAP_TAG_PRED_NOT},
    {PRED_KIND_IS_TRUE, "is true", HEAP_TAG_PRED_IS_TRUE},
    {PRED_KIND_IS_FALSE, "is false", HEAP_TAG_PRED_IS_FALSE},
    {PRED_KIND_IS_UNKNOWN, "is unknown", HEAP_TAG_PRED_IS_UNKNOWN},
    {PRED_KIND_TRUTH_MAP, "truth map", HEAP_TAG_PRED_TRUTH_MAP},
    {PRED_KIND_CONSTANT, "constant", HEAP_TAG_PRED_CONSTANT},
    {PRED_KIND_SUBQUERY, "subquery", HEAP_TAG_PRED_SUBQUERY},
    {PRED_KIND_OR_CLASS, "or", HEAP_TAG_PRED_OR},
};

}  // namespace

const PredClassInfo* pred_class_info(int kind) {
  // A kind is no index here: numbers start at 1 and skip 14 and 15, so OR, kind 16, sits at index
  // 13.
  for (const PredClassInfo& row : kPredClasses)
    if (row.kind == kind) return &row;
  return nullptr;
}

const char* pred_kind_name(int kind) {
  const PredClassInfo* row = pred_class_info(kind);
  // Kind 14 has no row and gives "?", so the result is never null.
  return row == nullptr ? "?" : row->name;
}

// The count pointer must not be null.
const PredClassInfo* pred_class_table(uint32_t* count) {
  *count = uint32_t(sizeof kPredClasses / sizeof kPredClasses[0]);
  return kPredClasses;
}
