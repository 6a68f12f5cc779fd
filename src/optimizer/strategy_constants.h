// The constants of access paths, strategies, the join-order search and user-supplied plans,
// each chosen once here with the reason for its value (the README's table repeats them).
#pragma once

#include <cstdint>

#include "optimizer/estimate_constants.h"

// Pairs (access path, join method) a StrategyEnumerator holds. Filling pairs every path with
// every method of a class and can produce more; the enumerator keeps the first 12 in fill
// order (methods in their list order, each with its paths cheapest first), so what is
// dropped is always the most expensive paths of the last methods, and the choice is
// deterministic for a given set of candidates.
inline constexpr uint32_t STRATEGY_MAX_PAIRS = 12;
// With a user-supplied plan more than 12 usable paths are cut to 11 (the rule the search
// follows: the twelfth place stays free for the path without an index).
inline constexpr uint32_t STRATEGY_PLAN_PATHS_CUT = 11;

// A member or an order prefix above this many rows counts as a large input: the enumerator
// then offers the set-oriented methods (class 2, then 1) before nested loops. 10,000 rows is
// where a nested loop's per-row probe overtakes a hash build on the disk model's defaults
// (a few pages per probe against one pass over the inner input).
inline constexpr double STRATEGY_LARGE_ROWS = 10000.0;
// Hash and sort-merge joins (codes 3, 4, 8, 9, 11) whose estimated result reaches this many
// rows are rejected. 2^53, the largest row count a double holds exactly: a smaller limit
// (it was 2^31 - 1) rejects joins of large tables without statistics, whose equality
// estimate (EST_DEFAULT_EQUALITY, 5 %) makes 1,000,000 x 100,000 rows 5e9, and leaves them
// a nested loop over a table scan when no index serves the join, quadratic in the rows.
inline constexpr double JOIN_METHOD_MAX_ROWS = 9007199254740992.0;
// The large-rows constant of hash joins that an ordered first member subtracts from its scan
// cost (so that a path delivering the required order wins against the same scan plus a sort).
inline constexpr double HASH_JOIN_LARGE_ROWS = STRATEGY_LARGE_ROWS;

// Buffers a join is priced with when the statement sets no page budget: 2,000 pages (8 MB of
// 4 KB pages), the cache share one statement gets on a small server.
inline constexpr double STRATEGY_DEFAULT_BUFFERS = 2000.0;

// A table-scan path's cost is twice the sum of its cost record (a scan reads every row;
// the factor lets an index path reading under half the table win).
inline constexpr double AP_SCAN_COST_FACTOR = 2.0;
// Processor cost of one index probe (descending the tree), in the units of
// STATS_ROW_CPU_FACTOR (one row handled = 1): a probe touches a handful of keys per level.
inline constexpr double AP_INDEX_PROBE_CPU = 4.0;
// Processor cost of fetching one row through an index entry, against 1 for a row read in
// table order: the fetch goes through the row's locator.
inline constexpr double AP_INDEX_FETCH_CPU = 1.5;

// Placement scores of the search.
inline constexpr uint32_t SEARCH_SCORE_EMPTY = 100000;    // a member with no rows goes first
inline constexpr uint32_t SEARCH_SCORE_EDGE = 1000;       // each join predicate to the previous member
inline constexpr uint32_t SEARCH_SCORE_EVALUABLE = 100;   // each join predicate that becomes evaluable
inline constexpr uint32_t SEARCH_SCORE_BONUS = 100;       // each unit of the member's bonus count
// Member numbers of nested groups: position + table count + this offset.
inline constexpr int32_t SEARCH_GROUP_NUMBER_OFFSET = 100;

// User-supplied plans: the tags (the root tag is the driver's OPT_USER_PLAN_TAG, "plan").
inline constexpr const char* USER_PLAN_GROUP_TAG = "group";
inline constexpr const char* USER_PLAN_LEVEL_TAG = "level";
inline constexpr const char* USER_PLAN_MEMBER_TAG = "member";
inline constexpr const char* USER_PLAN_NAME_TAG = "name";
inline constexpr const char* USER_PLAN_METHOD_TAG = "method";
inline constexpr const char* USER_PLAN_INDEX_TAG = "index";
// What a strategy's "index name" is when its path reads the table itself, and when it has no
// path at all (a group). Neither can be an index name: both hold a character ("*", "-")
// that the SQL front end never accepts in an unquoted name, and quoted names are compared as
// written, so a quoted index named "*scan*" would still need the exact letters.
inline constexpr const char* USER_PLAN_SCAN_LABEL = "*scan*";
inline constexpr const char* USER_PLAN_NO_PATH = "-";

// Trace texts of the chosen order.
inline constexpr const char* SEARCH_TRACE_OPEN = "join order ";
inline constexpr const char* SEARCH_TRACE_CLOSE = "end of join order\n";
inline constexpr const char* SEARCH_TRACE_SEPARATOR = ",";
