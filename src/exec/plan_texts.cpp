// The plan text registry: descriptors of the plan classes, the category tables and the
// keyword table (see plan_texts.h and plan_text.h; documented in the folder README).
#include "exec/plan_texts.h"

#include "exec/plan_text.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_kinds.h"
#include "values/plan_kinds.h"

namespace {

// Category indexes.
enum : int32_t {
  // These values are positions in kCategories, and the descriptor rows store them as category. An
  // entry's number and the place of its text have to change together, because nothing ties the two
  // at compile time and a mismatch would only show as wrong text in a plan.
  kCatStatement = 0,
  kCatCursor = 1,
  kCatFilter = 2,
  // Up to here a row's group equals its category, so a lock row carries 3 in both fields. From the
  // next entry on the two numberings differ, and group has to be chosen from kCombined separately.
  kCatLock = 3,
  // Grouping has no single combined entry. Its rows pick one by method: 5 for hash, 6 for ordered,
  // 7 for single-row and 25 for the work table form, while the general grouping row shares 5 with
  // hash.
  kCatGroup = 4,
  // The combined table has no plain group entry before this one, so measurement is 5 here but 4 as
  // a group.
  kCatMeasure = 5,
  // Join rows split by algorithm in the combined table: 10 hash, 11 nested loop, 12 merge, and 28
  // ("other") for the general two-input and key joins. A left outer hash join therefore reads
  // "join" by category and "hash join" by group; only its own names tell that it is outer.
  kCatJoin = 6,
  kCatUnion = 7,
  // As with grouping, the method decides the group: 8 for hash and for the general row, 9 for
  // ordered, 25 for the work table form.
  kCatDistinct = 8,
  // From here to the last entry the group is the category plus 11, so limit is 9 and 20, and sort
  // is 11 and 22. The sub-query value and truth caches are the exception: their category is
  // support, but their group is 19.
  kCatLimit = 9,
  kCatScan = 10,
  kCatSort = 11,
  kCatConstant = 12,
  // The highest index, one less than PLAN_CATEGORY_COUNT. A further category needs a text in
  // kCategories and a larger count, or plan_category_text answers PLAN_TEXT_UNKNOWN for it.
  kCatSupport = 13,
};

// The array is sized by the constant, not by its texts. One text too many fails to compile, but
// one too few leaves a null pointer in the last place, which the range check in plan_category_text
// would let through.
const char* const kCategories[PLAN_CATEGORY_COUNT] = {
    "statement",  "cursor", "filter", "lock",     "group",  "measurement", "join",
    "union",      "distinct", "limit", "table access", "sort", "constant rows", "support",
};

// Entries 0-3: categories 0-3; 4: category 5; 5-19: further texts; 20-24: categories 9-13;
// 25-28: further texts.
const char* const kCombined[PLAN_COMBINED_CATEGORY_COUNT + 1] = {
    "statement", "cursor", "filter", "lock", "measurement",
    "hash group", "ordered group", "single group", "hash distinct", "ordered distinct",
    "hash join", "nested loop join", "merge join", "semi join", "anti join",
    "union", "intersect", "except", "recursive union", "sub-query cache",
    "limit", "table access", "sort", "constant rows", "support",
    "work table", "temporary table", "procedure", "other", nullptr,
};

// Callers address these by bare position, for example 0 for "subquery", 1 for "main" and 13 for
// "UNKNOWN". Inserting or reordering a word changes what existing positions mean, so a new one
// belongs at the end, with PLAN_KEYWORD_COUNT raised.
const char* const kKeywords[PLAN_KEYWORD_COUNT] = {
    "subquery", "main", "OR", "AND", "NOT", "BETWEEN", "LIKE",
    "EXISTS",   "IN",   "IS",  "NULL", "TRUE", "FALSE", "UNKNOWN",
};

// One row per plan class that a printer visits. Classes added later append their rows at
// the end of this table.
const PlanClassDescriptor kDescriptors[] = {
    {PLAN_KIND_STATEMENT, "Statement", "Statement", "Statement", kCatStatement, 0, 0},
    {PLAN_KIND_STATEMENT_SCROLLABLE, "Statement", "Scrollable statement", "Scrollable statement", kCatStatement, 0, 0},
    {PLAN_KIND_STATEMENT_INSERT, "Insert", "Insert", "Insert", kCatStatement, 0, 0},
    {PLAN_KIND_WORK_TABLE_ROOT, "Cursor", "Work table cursor", "Work table cursor", kCatCursor, 1, 0},
    {PLAN_KIND_STATEMENT_UPDATE, "Update", "Update", "Update", kCatStatement, 0, 0},
    {PLAN_KIND_STATEMENT_DELETE, "Delete", "Delete", "Delete", kCatStatement, 0, 0},
    {PLAN_KIND_STATIC_CURSOR, "Static", "Static cursor", "Static cursor", kCatCursor, 1, 0},
    {PLAN_KIND_KEYSET_CURSOR, "Keyset", "Keyset cursor", "Keyset cursor", kCatCursor, 1, 0},
    {PLAN_KIND_FILTER, "Filter", "Filter", "Filter", kCatFilter, 2, 0},
    {PLAN_KIND_GUARD, "Guard", "Guard", "Guard", kCatFilter, 2, 0},
    {PLAN_KIND_ROW_LOCK, "Lock", "Row lock", "Row lock", kCatLock, 3, 0},
    {PLAN_KIND_MEASURE, "Measure", "Measurement", "Measurement", kCatMeasure, 4, 0},
    {PLAN_KIND_LIMIT, "Limit", "Row limit", "Row limit", kCatLimit, 20, 0},
    {PLAN_KIND_TABLE_ACCESS, "Access", "Table access", "Table access", kCatScan, 21, 0},
    {PLAN_KIND_TABLE_SCAN, "Scan", "Table scan", "Table scan", kCatScan, 21, 0},
    {PLAN_KIND_INDEX_SCAN, "Index", "Index scan", "Index scan", kCatScan, 21, 0},
    {PLAN_KIND_SORT, "Sort", "Sort", "Sort", kCatSort, 22, 0},
    {PLAN_KIND_CONST_ROWS, "Rows", "Constant rows", "Constant rows", kCatConstant, 23, 0},
    {PLAN_KIND_CONST_ROW_SET, "RowSet", "Constant row set", "Constant row set", kCatSupport, 24, 0},
    {PLAN_KIND_MERGE_SIDE, "MergeSide", "Merge side", "Merge side", kCatSupport, 24, 0},
    {PLAN_KIND_ROW_COMPANION, "Memory", "Memory monitor", "Memory monitor", kCatSupport, 24, 0},
    {PLAN_KIND_SUBQUERY_CACHE, "Cache", "Sub-query cache", "Sub-query cache", kCatSupport, 24, 0},
    {PLAN_KIND_DISTINCT, "Distinct", "Distinct", "Distinct", kCatDistinct, 8, 0},
    {PLAN_KIND_HASH_DISTINCT, "HashDistinct", "Hash distinct", "Hash distinct", kCatDistinct, 8, 0},
    {PLAN_KIND_SORTED_DISTINCT, "OrderedDistinct", "Ordered distinct", "Ordered distinct", kCatDistinct, 9, 0},
    {PLAN_KIND_WORKTABLE_DISTINCT, "IndexedDistinct", "Indexed distinct", "Indexed distinct", kCatDistinct, 25, 0},
    {PLAN_KIND_GROUPING, "Group", "Grouping", "Grouping", kCatGroup, 5, 0},
    {PLAN_KIND_SORTED_GROUP, "OrderedGroup", "Ordered grouping", "Ordered grouping", kCatGroup, 6, 0},
    {PLAN_KIND_SCALAR_AGGREGATE, "SingleGroup", "Single-row grouping", "Single-row grouping", kCatGroup, 7, 0},
    {PLAN_KIND_HASH_GROUP, "HashGroup", "Hash grouping", "Hash grouping", kCatGroup, 5, 0},
    {PLAN_KIND_WORKTABLE_GROUP, "IndexedGroup", "Indexed grouping", "Indexed grouping", kCatGroup, 25, 0},
    {PLAN_KIND_MULTI_INPUT, "Union", "Multiple inputs", "Multiple inputs", kCatUnion, 15, 0},
    {PLAN_KIND_CONCAT, "UnionAll", "Union all", "Union all", kCatUnion, 15, 0},
    {PLAN_KIND_SORTED_BATCH, "SortedBatch", "Sorted batches", "Sorted batches", kCatSort, 22, 0},
    {PLAN_KIND_ROW_BATCH, "RowBatch", "Row batch", "Row batch", kCatSupport, 24, 0},
    {PLAN_KIND_TWO_INPUT, "Join", "Join", "Join", kCatJoin, 28, 0},
    {PLAN_KIND_KEY_JOIN, "KeyJoin", "Key join", "Key join", kCatJoin, 28, 0},
    {PLAN_KIND_HASH_JOIN, "HashJoin", "Hash join", "Hash join", kCatJoin, 10, 0},
    {PLAN_KIND_HASH_JOIN_INNER, "HashJoin", "Hash join", "Hash join", kCatJoin, 10, 0},
    {PLAN_KIND_HASH_JOIN_OUTER, "LeftHashJoin", "Left outer hash join", "Left outer hash join", kCatJoin, 10, 0},
    {PLAN_KIND_GROUP_JOIN, "GroupJoin", "Group join", "Group join", kCatJoin, 10, 0},
    {PLAN_KIND_GROUP_JOIN_INNER, "GroupJoin", "Group join", "Group join", kCatJoin, 10, 0},
    {PLAN_KIND_GROUP_JOIN_LEFT, "LeftGroupJoin", "Left outer group join", "Left outer group join", kCatJoin, 10, 0},
    {PLAN_KIND_NL_JOIN, "NestedLoopsJoin", "Nested-loop join", "Nested-loop join", kCatJoin, 11, 0},
    {PLAN_KIND_NL_JOIN_INNER, "NestedLoopsJoin", "Nested-loop join", "Nested-loop join", kCatJoin, 11, 0},
    {PLAN_KIND_NL_JOIN_LEFT, "LeftNestedLoopsJoin", "Left outer nested-loop join", "Left outer nested-loop join", kCatJoin, 11, 0},
    {PLAN_KIND_NL_JOIN_FULL, "FullNestedLoopsJoin", "Full outer nested-loop join", "Full outer nested-loop join", kCatJoin, 11, 0},
    {PLAN_KIND_MERGE_JOIN, "MergeJoin", "Merge join", "Merge join", kCatJoin, 12, 0},
    {PLAN_KIND_MERGE_JOIN_INNER, "MergeJoin", "Merge join", "Merge join", kCatJoin, 12, 0},
    {PLAN_KIND_MERGE_JOIN_LEFT, "LeftMergeJoin", "Left outer merge join", "Left outer merge join", kCatJoin, 12, 0},
    {PLAN_KIND_MERGE_JOIN_FULL, "FullMergeJoin", "Full outer merge join", "Full outer merge join", kCatJoin, 12, 0},
    {PLAN_KIND_SIMPLE_JOIN, "Join", "Simple join", "Simple join", kCatJoin, 11, 0},
    {PLAN_KIND_VALUE_CACHE, "Cache", "Sub-query value cache", "Sub-query value cache", kCatSupport, 19, 0},
    {PLAN_KIND_TRUTH_CACHE, "Cache", "Sub-query truth cache", "Sub-query truth cache", kCatSupport, 19, 0},
    {PLAN_KIND_CARRIED_VALUES, "Carry", "Carried values", "Carried values", kCatSupport, 24, 0},
};

// One row per predicate class (by predicate kind): the operator or keyword, the longer
// name, the display name. Predicates are support objects of their plan nodes.
const PlanClassDescriptor kPredicateDescriptors[] = {
    {PRED_KIND_AND, "AND", "Conjunction", "Conjunction", kCatSupport, 24, 0},
    {PRED_KIND_COMPARISON, "=", "Comparison", "Comparison", kCatSupport, 24, 0},
    {PRED_KIND_RANGE, "BETWEEN", "Range test", "Range test", kCatSupport, 24, 0},
    {PRED_KIND_IN_LIST, "IN", "List membership", "List membership", kCatSupport, 24, 0},
    {PRED_KIND_LIKE, "LIKE", "Pattern match", "Pattern match", kCatSupport, 24, 0},
    {PRED_KIND_IS_NULL, "IS NULL", "Null test", "Null test", kCatSupport, 24, 0},
    {PRED_KIND_NOT, "NOT", "Negation", "Negation", kCatSupport, 24, 0},
    {PRED_KIND_IS_TRUE, "IS TRUE", "Truth test", "Truth test", kCatSupport, 24, 0},
    {PRED_KIND_IS_FALSE, "IS FALSE", "Falsity test", "Falsity test", kCatSupport, 24, 0},
    {PRED_KIND_IS_UNKNOWN, "IS UNKNOWN", "Unknown test", "Unknown test", kCatSupport, 24, 0},
    {PRED_KIND_TRUTH_MAP, "truth_map", "Truth map", "Truth map", kCatSupport, 24, 0},
    {PRED_KIND_CONSTANT, "TRUE", "Constant condition", "Constant condition", kCatSupport, 24, 0},
    {PRED_KIND_SUBQUERY, "EXISTS", "Sub-query test", "Sub-query test", kCatSupport, 24, 0},
    {PRED_KIND_OR, "OR", "Disjunction", "Disjunction", kCatSupport, 24, 0},
};

}  // namespace

// Predicate kinds have a table of their own, so a plan kind must not be passed here. The match is
// exact, with no walk to a base kind. The texts are fixed per class: a comparison's row says "="
// whichever operator the predicate uses.
const PlanClassDescriptor* pred_class_descriptor(int predicate_kind) {
  for (const PlanClassDescriptor& d : kPredicateDescriptors)
    if (d.kind == predicate_kind) return &d;
  return nullptr;
}

// A linear search in which the first matching row wins, so a second row for the same kind would
// never be found. The result points into a constant static table: it stays valid for the whole run
// and the caller must not free it.
const PlanClassDescriptor* plan_class_descriptor_of_kind(int kind) {
  for (const PlanClassDescriptor& d : kDescriptors)
    if (d.kind == kind) return &d;
  return nullptr;
}

// The element's own kind is tried first, then each base in turn, so a specific row such as the
// left outer hash join's takes precedence over a more general one.
const PlanClassDescriptor* plan_class_descriptor(const PlanElement* element) {
  // This check lets plan_operator_text pass its argument on unchecked; kind() below needs a real
  // element.
  if (element == nullptr) return nullptr;
  // A class without a row of its own is described by its nearest base (abstract bases such
  // as the plain iterator have none, so a concrete class must have its own or a base's).
  for (int kind = element->kind(); kind >= 0; kind = plan_kind_base(kind)) {
    // The loop ends at the first row found or once plan_kind_base gives a negative number, so
    // every chain of bases has to end in one.
    if (const PlanClassDescriptor* d = plan_class_descriptor_of_kind(kind)) return d;
  }
  return nullptr;
}

const char* plan_operator_text(const PlanElement* element) {
  const PlanClassDescriptor* d = plan_class_descriptor(element);
  // A null element and a class without a row both arrive here as a null descriptor and give the
  // same placeholder, so callers can print the result without a check.
  return d != nullptr ? d->first_text : PLAN_TEXT_UNKNOWN;
}

const char* plan_category_text(int index) {
  // The range test runs before the array is read, so -1 and 14 both give the placeholder and
  // neither reaches the table.
  return index >= 0 && index < PLAN_CATEGORY_COUNT ? kCategories[index] : PLAN_TEXT_UNKNOWN;
}

const char* plan_combined_category_text(int index) {
  // The count is 29 while the array holds 30 entries, the last a null end marker. Index 28 gives
  // "other", and 29 gives the placeholder instead of the null pointer.
  return index >= 0 && index < PLAN_COMBINED_CATEGORY_COUNT ? kCombined[index] : PLAN_TEXT_UNKNOWN;
}

const char* plan_keyword(int index) {
  return index >= 0 && index < PLAN_KEYWORD_COUNT ? kKeywords[index] : PLAN_TEXT_UNKNOWN;
}
