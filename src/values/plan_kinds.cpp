/*
 * Answers questions about a plan class from its kind number, using one constant table whose rows
 * link each kind to its base kind. plan_kind_info finds the row by a linear search, and the name,
 * base and heap tag lookups each read one field of it, with a fallback for an unregistered number.
 * plan_kind_is climbs the base links through plan_kind_base until it meets the wanted kind or
 * PLAN_KIND_ELEMENT. A new row must therefore have a base chain that ends at PLAN_KIND_ELEMENT, or
 * the climb would not stop.
 */
#include "values/plan_kinds.h"

#include "runtime/heap_tags.h"

namespace {

// Display names are plain English and unique per class.
constexpr PlanKindInfo kPlanKinds[] = {
    {PLAN_KIND_NODE, PLAN_KIND_ELEMENT, 0, "plan node"},
    {PLAN_KIND_ITERATOR, PLAN_KIND_NODE, 0, "iterator"},
    {PLAN_KIND_UNARY, PLAN_KIND_ITERATOR, 0, "single-input iterator"},
    {PLAN_KIND_STATEMENT, PLAN_KIND_ITERATOR, HEAP_TAG_PLAN_ROOT, "statement"},
    {PLAN_KIND_STATEMENT_SCROLLABLE, PLAN_KIND_STATEMENT, HEAP_TAG_PLAN_ROOT_SCROLLABLE, "scrollable query"},
    {PLAN_KIND_STATEMENT_INSERT, PLAN_KIND_STATEMENT, HEAP_TAG_PLAN_ROOT_INSERT, "insert"},
    {PLAN_KIND_WORK_TABLE_ROOT, PLAN_KIND_STATEMENT, 0, "work-table cursor"},
    {PLAN_KIND_STATEMENT_UPDATE, PLAN_KIND_STATEMENT, HEAP_TAG_PLAN_ROOT_UPDATE, "update"},
    {PLAN_KIND_STATEMENT_DELETE, PLAN_KIND_STATEMENT, HEAP_TAG_PLAN_ROOT_DELETE, "delete"},
    {PLAN_KIND_STATIC_CURSOR, PLAN_KIND_WORK_TABLE_ROOT, HEAP_TAG_PLAN_STATIC_CURSOR, "static cursor"},
    {PLAN_KIND_KEYSET_CURSOR, PLAN_KIND_WORK_TABLE_ROOT, HEAP_TAG_PLAN_KEYSET_CURSOR, "keyset cursor"},
    {PLAN_KIND_FILTER, PLAN_KIND_UNARY, HEAP_TAG_PLAN_FILTER, "filter"},
    {PLAN_KIND_GUARD, PLAN_KIND_FILTER, HEAP_TAG_PLAN_GUARD, "guard"},
    {PLAN_KIND_ROW_LOCK, PLAN_KIND_UNARY, HEAP_TAG_PLAN_ROW_LOCK, "row lock"},
    {PLAN_KIND_MEASURE, PLAN_KIND_UNARY, HEAP_TAG_PLAN_MEASURE, "measure"},
    {PLAN_KIND_LIMIT, PLAN_KIND_UNARY, HEAP_TAG_PLAN_LIMIT, "row limit"},
    {PLAN_KIND_TABLE_ACCESS, PLAN_KIND_ITERATOR, 0, "table access"},
    {PLAN_KIND_TABLE_SCAN, PLAN_KIND_TABLE_ACCESS, HEAP_TAG_PLAN_TABLE_SCAN, "table scan"},
    {PLAN_KIND_INDEX_SCAN, PLAN_KIND_TABLE_ACCESS, HEAP_TAG_PLAN_INDEX_SCAN, "index scan"},
    {PLAN_KIND_SORT, PLAN_KIND_TABLE_ACCESS, HEAP_TAG_PLAN_SORT, "sort"},
    {PLAN_KIND_CONST_ROWS, PLAN_KIND_ITERATOR, HEAP_TAG_PLAN_CONST_ROWS, "constant rows"},
    {PLAN_KIND_CONST_ROW_SET, PLAN_KIND_ELEMENT, 0, "constant row set"},
    {PLAN_KIND_MERGE_SIDE, PLAN_KIND_ELEMENT, HEAP_TAG_PLAN_MERGE_SIDE, "merge side"},
    {PLAN_KIND_MEMORY_BUDGET, PLAN_KIND_ELEMENT, 0, "memory budget"},
    {PLAN_KIND_ROW_COMPANION, PLAN_KIND_MEMORY_BUDGET, HEAP_TAG_PLAN_ROW_COMPANION, "memory monitor"},
    {PLAN_KIND_SUBQUERY_CACHE, PLAN_KIND_ELEMENT, HEAP_TAG_PLAN_TRUTH_CACHE, "sub-query result cache"},
    {PLAN_KIND_DISTINCT, PLAN_KIND_UNARY, 0, "distinct"},
    {PLAN_KIND_HASH_DISTINCT, PLAN_KIND_DISTINCT, HEAP_TAG_PLAN_HASH_DISTINCT, "hash distinct"},
    {PLAN_KIND_SORTED_DISTINCT, PLAN_KIND_DISTINCT, HEAP_TAG_PLAN_SORTED_DISTINCT, "ordered distinct"},
    {PLAN_KIND_WORKTABLE_DISTINCT, PLAN_KIND_DISTINCT, HEAP_TAG_PLAN_WORKTABLE_DISTINCT, "indexed distinct"},
    {PLAN_KIND_GROUPING, PLAN_KIND_UNARY, 0, "grouping"},
    {PLAN_KIND_SORTED_GROUP, PLAN_KIND_GROUPING, HEAP_TAG_PLAN_SORTED_GROUP, "ordered grouping"},
    {PLAN_KIND_SCALAR_AGGREGATE, PLAN_KIND_GROUPING, HEAP_TAG_PLAN_SCALAR_AGGREGATE, "single-row grouping"},
    {PLAN_KIND_HASH_GROUP, PLAN_KIND_GROUPING, HEAP_TAG_PLAN_HASH_GROUP, "hash grouping"},
    {PLAN_KIND_WORKTABLE_GROUP, PLAN_KIND_GROUPING, HEAP_TAG_PLAN_WORKTABLE_GROUP, "indexed grouping"},
    {PLAN_KIND_MULTI_INPUT, PLAN_KIND_ITERATOR, 0, "multiple-input iterator"},
    {PLAN_KIND_CONCAT, PLAN_KIND_MULTI_INPUT, HEAP_TAG_PLAN_CONCAT, "union all"},
    {PLAN_KIND_SORTED_BATCH, PLAN_KIND_UNARY, HEAP_TAG_PLAN_SORTED_BATCH, "sorted batches"},
    {PLAN_KIND_ROW_BATCH, PLAN_KIND_ELEMENT, 0, "row batch"},
    {PLAN_KIND_TWO_INPUT, PLAN_KIND_ITERATOR, 0, "join"},
    {PLAN_KIND_KEY_JOIN, PLAN_KIND_TWO_INPUT, 0, "key join"},
    {PLAN_KIND_HASH_JOIN, PLAN_KIND_KEY_JOIN, 0, "hash join"},
    {PLAN_KIND_HASH_JOIN_INNER, PLAN_KIND_HASH_JOIN, HEAP_TAG_PLAN_HASH_JOIN, "hash join"},
    {PLAN_KIND_HASH_JOIN_OUTER, PLAN_KIND_HASH_JOIN, HEAP_TAG_PLAN_HASH_JOIN_OUTER, "left outer hash join"},
    {PLAN_KIND_GROUP_JOIN, PLAN_KIND_KEY_JOIN, 0, "group join"},
    {PLAN_KIND_GROUP_JOIN_INNER, PLAN_KIND_GROUP_JOIN, HEAP_TAG_PLAN_GROUP_JOIN, "group join"},
    {PLAN_KIND_GROUP_JOIN_LEFT, PLAN_KIND_GROUP_JOIN, HEAP_TAG_PLAN_GROUP_JOIN_LEFT, "left outer group join"},
    {PLAN_KIND_NL_JOIN, PLAN_KIND_TWO_INPUT, 0, "nested-loop join"},
    {PLAN_KIND_NL_JOIN_INNER, PLAN_KIND_NL_JOIN, HEAP_TAG_PLAN_NL_JOIN, "nested-loop join"},
    {PLAN_KIND_NL_JOIN_LEFT, PLAN_KIND_NL_JOIN, HEAP_TAG_PLAN_NL_JOIN_LEFT, "left outer nested-loop join"},
    {PLAN_KIND_NL_JOIN_FULL, PLAN_KIND_NL_JOIN, HEAP_TAG_PLAN_NL_JOIN_FULL, "full outer nested-loop join"},
    {PLAN_KIND_MERGE_JOIN, PLAN_KIND_KEY_JOIN, 0, "merge join"},
    {PLAN_KIND_MERGE_JOIN_INNER, PLAN_KIND_MERGE_JOIN, HEAP_TAG_PLAN_MERGE_JOIN, "merge join"},
    {PLAN_KIND_MERGE_JOIN_LEFT, PLAN_KIND_MERGE_JOIN, HEAP_TAG_PLAN_MERGE_JOIN_LEFT, "left outer merge join"},
    {PLAN_KIND_MERGE_JOIN_FULL, PLAN_KIND_MERGE_JOIN, HEAP_TAG_PLAN_MERGE_JOIN_FULL, "full outer merge join"},
    {PLAN_KIND_SIMPLE_JOIN, PLAN_KIND_TWO_INPUT, HEAP_TAG_PLAN_SIMPLE_JOIN, "simple join"},
    {PLAN_KIND_VALUE_CACHE, PLAN_KIND_SUBQUERY_CACHE, HEAP_TAG_PLAN_VALUE_CACHE, "sub-query value cache"},
    {PLAN_KIND_TRUTH_CACHE, PLAN_KIND_SUBQUERY_CACHE, HEAP_TAG_PLAN_TRUTH_CACHE, "sub-query truth cache"},
    {PLAN_KIND_CARRIED_VALUES, PLAN_KIND_UNARY, HEAP_TAG_PLAN_CARRIED_VALUES, "carried values"},
};

}  // namespace

// The table is searched, not indexed, because its rows are not in kind order and the numbers have
// gaps: the row for 39 follows the one for 12, and 45 has no row. The returned pointer goes into
// the constant table, so callers may keep it and must not free it.
const PlanKindInfo* plan_kind_info(int kind) {
  for (const PlanKindInfo& row : kPlanKinds) {
    // The first match wins, so a second row with the same kind would not be reached.
    // PLAN_KIND_MEMORY_MONITOR needs no row of its own, being another name for 66.
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

const char* plan_kind_name(int kind) {
  const PlanKindInfo* row = plan_kind_info(kind);
  // The test is on the row pointer and not on the kind, since 0 is a registered kind: 0 gives
  // "plan node", while 45 gives "plan object".
  return row != nullptr ? row->name : "plan object";
}

int plan_kind_base(int kind) {
  const PlanKindInfo* row = plan_kind_info(kind);
  // An unregistered kind and one directly under PLAN_KIND_ELEMENT both answer -1. This fallback
  // also ends the climb in plan_kind_is for an unknown number.
  return row != nullptr ? row->base_kind : PLAN_KIND_ELEMENT;
}

// Compares before it climbs, so a kind matches itself. For kind 12 and k 2 it visits 12, 11 and 2
// and returns 1; for k 22 it goes on through 1 and 0 to -1 and returns 0. An unregistered number
// matches only itself, and k equal to PLAN_KIND_ELEMENT gives 0 because the loop stops before
// comparing it.
int plan_kind_is(int kind, int k) {
  // The chain is short (at most four steps) and ends at PLAN_KIND_ELEMENT.
  for (int at = kind; at != PLAN_KIND_ELEMENT; at = plan_kind_base(at)) {
    if (at == k) return 1;
  }
  return 0;
}

uint16_t plan_kind_heap_tag(int kind) {
  const PlanKindInfo* row = plan_kind_info(kind);
  // The tag is not inherited: kind 6 answers 0 although its base, kind 3, has a tag. An
  // unregistered kind also answers 0, so 0 does not show whether a kind is known.
  return row != nullptr ? row->heap_tag : 0;
}
