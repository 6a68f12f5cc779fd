// The tuning constants of the optimizer's selectivity and cost estimates (stats_estimates.h),
// of the join search budget (search_budget.h) and of the join methods (join_methods.h), each
// written once here with the reason for its value. The folder's README lists them.
//
// Units: costs are in microseconds, the unit of the disk model's page costs
// (statistics_constants.h: DISK_MODEL_READ_TIME_SCALE), so that read, write and processor
// time add up to one comparable figure.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

// ---- Selectivity defaults ------------------------------------------------------------------

// The defaults the estimates start from before any statistics answer.
inline constexpr double EST_DEFAULT_EQUALITY = 0.05;
inline constexpr double EST_DEFAULT_RANGE = 0.25;
// IS NULL, a two-sided range and a column the estimate cannot resolve.
inline constexpr double EST_DEFAULT_NARROW = 0.06;
inline constexpr double EST_DEFAULT_PATTERN = 0.5;

// Row estimate of a table whose storage reports no row count: a moderate table, so that
// neither a scan nor an index is favoured by a made-up extreme.
inline constexpr float OPT_NO_ESTIMATE = 1000.0f;
// What the estimates answer when they cannot tell a number of distinct combinations (no
// statistics for the keys, columns of two tables); never a real count.
inline constexpr double DISTINCT_ESTIMATE_NONE = -1.0;

// ---- Cost factors --------------------------------------------------------------------------

// F: bytes an intermediate row is taken to occupy when rows become pages (sort runs, hash
// partitions, materialised join results) and the processor time of moving one such row
// through a spill. 64 bytes is a row of a handful of key and payload columns, which is what
// joins and sorts usually carry once the projection dropped the rest; a larger figure would
// make every spill look expensive for narrow rows.
inline constexpr double STATS_ROW_SIZE_FACTOR = 64.0;
// G: processor time (microseconds) of producing one row: reading it from a page, evaluating
// its cheap predicates and passing it up. One microsecond against 35 to 200 for a page read
// keeps a full scan of a cached 100-row page at about the price of one read, which is what
// the engine measures for in-memory scans.
inline constexpr double STATS_ROW_CPU_FACTOR = 1.0;
// The final merge of a sort reads its runs in a band of this share of the sorted pages: the
// runs are read one after the other, each from its start, so the head moves within about
// half the file on average.
inline constexpr double STATS_SORT_FINAL_MERGE_BAND = 0.5;
// Processor time per row of building or probing a hash table: a hash computation and a
// bucket search, about twice the work of passing a row on.
inline constexpr double STATS_HASH_ROW_FACTOR = 2.0;
// Processor time per outer row of a keyed join (codes 2 and 7): building the key and
// descending the index once per outer row, beyond the rows it finds.
inline constexpr double STATS_KEYED_ROW_FACTOR = 4.0;
// Join code 5 repeats the member's plan with the outer values as parameters; its read,
// write and processor figures are those of code 1 raised by a fifth for setting the
// parameters and reopening the member's plan every time.
inline constexpr double STATS_CODE5_FACTOR = 1.2;
// Sort-merge and hash joins whose inputs (and result) exceed this many pages are priced out
// (processor time becomes the largest float): 4,000,000 pages of 64-byte rows is far beyond
// what the work memory of one statement spills sensibly, where a nested loop through an
// index always wins.
inline constexpr double STATS_JOIN_PAGE_LIMIT = 4000000.0;
// Floor of stats_relative_read_cost: a read within a wide band never counts as cheaper than
// a read of neighbouring pages (the band-0 cost the ratio is taken against). The member
// access cost uses the same floor (1.0); one value keeps both prices consistent.
inline constexpr double STATS_RELATIVE_READ_FLOOR = 1.0;
// stats_keyed_join_factor answers ceil(this / distinct key combinations): the number of
// outer rows after which a keyed join has touched every key value once and the index pages
// it needs are cached. A thousand keeps the factor at 1 for keys with a thousand or more
// distinct values, where caching helps little.
inline constexpr double STATS_KEYED_JOIN_CONSTANT = 1000.0;
// Processor time per row of evaluating one predicate of cost class 2 or more (a sub-plan or
// a procedure call) in stats_running_cost, in microseconds: such a predicate costs tens of
// row productions; 25 puts one evaluation at about a quarter of a page read.
inline constexpr double STATS_EVALUATION_FACTOR = 25.0;

// ---- Search budget -------------------------------------------------------------------------

// Mode A without mode B: a plan costing at least this multiple of the best counts as having
// the property. A tenth more is beyond the noise of the estimates, so such a plan is worse
// in earnest.
inline constexpr double BUDGET_MODE_A_FACTOR = 1.1;
// A partial order is pruned when the plans costed since the best exceed this share of the
// remaining budget and its gain over the best is small: half the budget spent without
// improvement says the rest of this branch is unlikely to do better.
inline constexpr double BUDGET_STALL_FRACTION = 0.5;
// After a new best the remaining budget becomes at most best cost x this factor (plans):
// costing one plan takes about a microsecond, so a query whose best plan costs c
// microseconds is worth at most c more plans of search (never below 3 x levels + 3).
inline constexpr double BUDGET_SHRINK_FACTOR = 1.0;
// Initial values of the server settings of the search.
inline constexpr int32_t SEARCH_BUDGET_DEFAULT = 1000;
// Plans costed without a new best after which the search unwinds: half the default budget,
// so a search that found its best early stops instead of spending the rest.
inline constexpr int32_t SEARCH_STALL_LIMIT_DEFAULT = 500;
