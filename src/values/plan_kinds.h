// The plan-kind registry: the kind number of every class of the plan class tree
// (values/plan_iterator.h), with the class's display name, the kind of its base class (the
// kind test and the visitor's defaults follow it) and its heap tag. Plan classes answer
// their kind, kind test and display name from here, so a class's identity is written once.
// Kinds are added here as their classes are built, never in a private copy.
//
// Thread-safety: constant data.
#pragma once

#include <cstdint>

enum PlanKind : int {
  PLAN_KIND_NODE = 0,                // PlanNode (abstract)
  PLAN_KIND_ITERATOR = 1,            // PlanIterator (abstract)
  PLAN_KIND_UNARY = 2,               // UnaryIterator (abstract)
  PLAN_KIND_STATEMENT = 3,           // StatementPlan: generic statement root
  PLAN_KIND_STATEMENT_SCROLLABLE = 4,  // root of a query wrapped by a scrollable cursor
  PLAN_KIND_STATEMENT_INSERT = 5,    // INSERT root
  PLAN_KIND_WORK_TABLE_ROOT = 6,     // abstract base of the work-table cursors
  PLAN_KIND_STATEMENT_UPDATE = 7,    // UPDATE root
  PLAN_KIND_STATEMENT_DELETE = 8,    // DELETE root
  PLAN_KIND_STATIC_CURSOR = 9,
  PLAN_KIND_KEYSET_CURSOR = 10,
  PLAN_KIND_FILTER = 11,
  PLAN_KIND_GUARD = 12,
  PLAN_KIND_ROW_LOCK = 39,
  PLAN_KIND_MEASURE = 40,
  PLAN_KIND_LIMIT = 41,
  PLAN_KIND_TABLE_ACCESS = 42,
  PLAN_KIND_TABLE_SCAN = 43,
  PLAN_KIND_INDEX_SCAN = 44,
  PLAN_KIND_SORT = 46,
  PLAN_KIND_CONST_ROWS = 47,
  PLAN_KIND_CONST_ROW_SET = 51,      // ConstRowSet: constant rows and value lists (a PlanElement)
  PLAN_KIND_MERGE_SIDE = 57,         // auxiliary object of merge joins (directly a PlanElement)
  PLAN_KIND_MEMORY_BUDGET = 64,      // abstract base of the statement memory monitor
  PLAN_KIND_ROW_COMPANION = 66,      // a statement root's memory monitor (MemoryMonitor)
  PLAN_KIND_MEMORY_MONITOR = PLAN_KIND_ROW_COMPANION,
  PLAN_KIND_SUBQUERY_CACHE = 68,     // a sub-plan's result cache (directly a PlanElement)
  // Duplicate elimination, grouping, concatenation, sorted batches (exec/).
  PLAN_KIND_DISTINCT = 13,           // DistinctIterator (abstract)
  PLAN_KIND_HASH_DISTINCT = 14,
  PLAN_KIND_SORTED_DISTINCT = 15,
  PLAN_KIND_WORKTABLE_DISTINCT = 16,
  PLAN_KIND_GROUPING = 17,           // GroupingIterator (abstract)
  PLAN_KIND_SORTED_GROUP = 18,
  PLAN_KIND_SCALAR_AGGREGATE = 19,
  PLAN_KIND_HASH_GROUP = 20,
  PLAN_KIND_WORKTABLE_GROUP = 21,
  PLAN_KIND_MULTI_INPUT = 48,        // MultiInputIterator (abstract)
  PLAN_KIND_CONCAT = 49,
  PLAN_KIND_SORTED_BATCH = 50,
  PLAN_KIND_ROW_BATCH = 60,          // RowBatch (directly a PlanElement)
  // Join iterators: the abstract classes 22, 23, 24, 27, 30, 34 and their built kinds.
  PLAN_KIND_TWO_INPUT = 22,
  PLAN_KIND_KEY_JOIN = 23,
  PLAN_KIND_HASH_JOIN = 24,
  PLAN_KIND_HASH_JOIN_INNER = 25,
  PLAN_KIND_HASH_JOIN_OUTER = 26,
  PLAN_KIND_GROUP_JOIN = 27,
  PLAN_KIND_GROUP_JOIN_INNER = 28,
  PLAN_KIND_GROUP_JOIN_LEFT = 29,
  PLAN_KIND_NL_JOIN = 30,
  PLAN_KIND_NL_JOIN_INNER = 31,
  PLAN_KIND_NL_JOIN_LEFT = 32,
  PLAN_KIND_NL_JOIN_FULL = 33,
  PLAN_KIND_MERGE_JOIN = 34,
  PLAN_KIND_MERGE_JOIN_INNER = 35,
  PLAN_KIND_MERGE_JOIN_LEFT = 36,
  PLAN_KIND_MERGE_JOIN_FULL = 37,
  PLAN_KIND_SIMPLE_JOIN = 38,
  // Sub-query result caches over kind 68: a value cache and a sub-plan's truth cache.
  PLAN_KIND_VALUE_CACHE = 58,
  PLAN_KIND_TRUTH_CACHE = 59,
  // Puts a storing node's rows back into the column nodes they came from (exec/prep_passes.h).
  PLAN_KIND_CARRIED_VALUES = 70,
};

// The answer of the root class's kind test and the "no base" entry of the table.
inline constexpr int PLAN_KIND_ELEMENT = -1;

struct PlanKindInfo {
  int kind;
  int base_kind;        // PLAN_KIND_ELEMENT for classes directly over PlanElement
  uint16_t heap_tag;    // 0 for abstract classes and classes allocated inside another
  const char* name;     // display name (plan printers, tree dumper)
};

// The registry row of a kind, or null for a kind nobody registered.
const PlanKindInfo* plan_kind_info(int kind);
// The display name of a kind ("plan object" for an unknown kind).
const char* plan_kind_name(int kind);
// The base kind of a kind (PLAN_KIND_ELEMENT when none or unknown).
int plan_kind_base(int kind);
// 1 when `kind` is k or derives from k along the registry's base kinds, else 0 (the kind
// test of every plan class).
int plan_kind_is(int kind, int k);
// The heap tag of a kind's objects (0 when it has none of its own).
uint16_t plan_kind_heap_tag(int kind);
