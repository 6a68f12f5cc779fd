// Selectivity and cost estimates of the statistics manager: what share of a table's rows a
// predicate keeps (filling the predicate's SelEstimate) and what a scan, a sort or a join
// costs (filling a PlanCost). Sources of knowledge are tried in a fixed order: key
// properties, column histograms, index statistics, the column's equality selectivity,
// defaults; every answer records its source (EST_SOURCE_*, predicate.h). Page costs come
// from the disk transfer-time model (disk_model.h).
//
// Before a selectivity call the caller puts the mask of the sources it allows into the
// estimate's source field (2 join, 4 keys, 8 histograms, 16 index statistics); the answer
// replaces it. Two rules hold for every answer: a column with fewer than one non-NULL row
// answers 0.0 with source EST_SOURCE_NO_ROWS alone, and an estimate from a histogram, from
// index statistics or from a default that lies strictly between 0.0 and 1 / R (R the
// table's rows) is raised to 1 / R with EST_SOURCE_NO_ROWS added to its source (513, 516,
// 520, 528).
//
// The join-order objects (join tables, groups, join methods) are not seen here: the cost
// operations take the figures they need as plain records (StatsJoinCostInput,
// StatsRunningCostInput, StatsMemberAccessInput) and the conjunction estimate reads its
// member through StatsConjunctionMember. The planner's objects fill them.
//
// None of these operations raises an error; missing figures lead to the defaults of
// estimate_constants.h. Thread-safety: the estimates read the catalog's figures without
// locks (a statement holds its tables) and take a column's statistics lock only inside the
// statistics service; the cost operations work on the caller's records only.
#pragma once

#include <cstdint>

#include "optimizer/plan_cost.h"

#include "optimizer/predicate.h"

struct Database;
struct ExprNode;
class ColumnDef;
class IndexDef;
class PredicateNode;
class SearchBudget;
class TableDef;

// The file number of the temporary file, which prices sort runs and hash spills.
inline constexpr uint16_t TEMP_FILE_NUMBER = 15;


inline void plan_cost_clear(PlanCost* c) { *c = PlanCost{}; }
// The sum of the three cost components.
inline float plan_cost_total(const PlanCost& c) { return c.read_time + c.write_time + c.cpu_time; }
// Copies the five figures and both flag bits.
void plan_cost_copy(PlanCost* target, const PlanCost& source);
// Adds the five figures and ORs both flag bits.
void plan_cost_add(PlanCost* target, const PlanCost& source);

// A predicate's state bit set when the conjunction estimate counted it (PRED_STATE_MARK,
// predicate.h, says it takes part).
inline constexpr uint32_t PRED_STATE_COUNTED = 0x2;
// Slot sources of the conjunction estimate beyond EST_SOURCE_*: a column whose predicate was
// counted before (and not recounted) blocks its slot.
inline constexpr uint16_t EST_SLOT_BLOCKED = 128;

// ---- Table and column figures --------------------------------------------------------------

// R: the table's row estimate (cat_table_row_estimate); 0.0 for none.
double stats_table_rows(const TableDef* table);
// The column's NULL fraction from the manager's service; 0.0 when unknown or when the
// column cannot be NULL.
double stats_null_fraction(ColumnDef* column);
// N = R x (1 - NULL fraction).
double stats_non_null_rows(ColumnDef* column);
// The smallest table whose columns' equality selectivities are trusted: below it an
// unknown selectivity is taken as 1 / rows.
double stats_min_table_rows(Database* db);
// stats_distinct_combinations: distinct value combinations of columns of one table (a null
// entry is no column, columns of another table than the first's, no columns: all
// DISTINCT_ESTIMATE_NONE). The first column caps the product at its non-NULL rows; a unique
// column answers R.
double stats_distinct_combinations(ColumnDef* const* columns, uint32_t count);

// ---- Selectivity estimates -----------------------------------------------------------------

// The rows of both sides of a join comparison (R and N of each column's table).
struct StatsJoinRows {
  double rows = 0.0;           // R
  double non_null_rows = 0.0;  // N
};
StatsJoinRows stats_join_rows_of(ColumnDef* column);

// column = value (CMP_KIND_EQ) or column <> value (CMP_KIND_NE); `fitted` is the value as
// fitted to the column's type (null: the value itself). A value that reads a column makes a
// join estimate (mask 2). A null column answers EST_DEFAULT_NARROW with source 1.
void stats_estimate_equality(ColumnDef* column, ExprNode* value, ExprNode* fitted, int kind, SelEstimate* estimate);
// A comparison of two columns (EQ or NE), each with its table's row figures.
void stats_estimate_join(SelEstimate* estimate, int kind, ColumnDef* left, ColumnDef* right, const StatsJoinRows& l,
                         const StatsJoinRows& r);
// column <kind> value for kinds 1, 3, 4 and 6. A null column (the compared expression reads
// none) answers EST_DEFAULT_NARROW with source 1 and usage bit 0 cleared.
void stats_estimate_comparison(ColumnDef* column, ExprNode* value, int kind, SelEstimate* estimate);
void stats_estimate_between(ColumnDef* column, ExprNode* low, ExprNode* high, bool low_strict, bool high_strict,
                            SelEstimate* estimate);
// column IS NULL (`value` unused beyond the form; null column: the default).
void stats_estimate_is_null(ColumnDef* column, ExprNode* value, SelEstimate* estimate);
// column LIKE pattern.
void stats_estimate_pattern(ColumnDef* column, ExprNode* pattern, SelEstimate* estimate);

// stats_find_column_index: for an evaluated value and a table with usable index statistics,
// the index whose first key column is the column (one without flags 1 and 8 first, then the
// fewest key columns); null when none.
IndexDef* stats_find_column_index(ColumnDef* column, ExprNode* value);

// The display text of an estimate's source: codes without bit 0x200 from the first table,
// codes with it (the estimate was raised to one row, or no rows) from the second.
const char* stat_estimate_source_text(uint32_t source);

// ---- Conjunctions --------------------------------------------------------------------------

// What the conjunction estimate needs of the member the predicates are applied at.
class StatsConjunctionMember {
 public:
  // The stored table the member reads, or null (not a join table of a stored table).
  virtual TableDef* stored_table() = 0;
  // For a comparison predicate of kind CMP_KIND_EQ: the column behind its side on the
  // member; null otherwise.
  virtual ColumnDef* equality_column(PredicateNode* predicate) = 0;

 protected:
  ~StatsConjunctionMember() = default;
};
// The selectivity of the conjunction of the predicates (state flag PRED_STATE_MARK) applied
// at the member; counting sets PRED_STATE_COUNTED, and a predicate counted before is counted
// again only with `recount`. Null or empty set: 1.0.
double stats_conjunction_selectivity(PredicateNode* const* predicates, uint32_t count,
                                     StatsConjunctionMember* member, bool recount);

// ---- Costs ---------------------------------------------------------------------------------

// ceil(n x w / block size).
double stats_pages_for_rows(Database* db, double rows, double width);
// Page reads of n fetches with c pages cached of a table of t pages through b buffers.
double stats_buffered_page_reads(double fetches, double cached, double table_pages, double buffers, bool all_cached);
// disk_model_read_cost of the band over the file's band-0 cost, at least
// STATS_RELATIVE_READ_FLOOR.
double stats_relative_read_cost(Database* db, uint32_t file_number, uint32_t band);
// Adds the cost of sorting n rows from `file_number` with k buffers; nothing for 0 rows.
void stats_sort_cost(Database* db, PlanCost* cost, uint32_t file_number, double rows, double buffers);
// What a plan node adds to a scan's processor time: a statement object reporting a count
// of at least 3, or access kind 3, adds the row estimate x F.
struct StatsScanNode {
  uint32_t statement_count = 0;
  int access_kind = 0;
};
void stats_scan_cost(TableDef* table, PlanCost* cost, const StatsScanNode* node);

// stats_access_info of a member: how it reads its rows.
inline constexpr uint32_t STATS_ACCESS_STORED = 0x1;     // reads a stored table
inline constexpr uint32_t STATS_ACCESS_TABLE = 0x2;      // reads the table itself (no index)
inline constexpr uint32_t STATS_ACCESS_ROW_ORDER = 0x4;  // the storage holds its row-order structure
struct StatsAccessInfo {
  float pages = 0.0f;
  uint16_t file = TEMP_FILE_NUMBER;
  uint32_t flags = 0;
};
// The access information of a join table of a stored table: through `index` (null: the
// table itself). `index_stats_table_pages` is bit 0 of the access statistics' flag byte.
StatsAccessInfo stats_access_info_for_table(TableDef* table, IndexDef* index, float table_pages, float index_pages,
                                            bool index_stats_table_pages);

// The figures of one join method's costing.
struct StatsJoinCostInput {
  int code = 0;                       // JOIN_METHOD
  double result_rows = 0.0;           // E
  double inner_rows = 0.0;            // a: the member being joined
  PlanCost inner_cost;                // the member's own record
  double outer_rows = 0.0;            // o: the order before the member
  PlanCost outer_cost;                // Co
  StatsAccessInfo access;             // the member's stats_access_info
  double keyed_factor = 1.0;          // k, stats_keyed_join_factor (codes 2 and 7)
  bool inner_ordering = false;        // an ordered method holds an ordering for the member's input
  bool outer_ordering = false;        // ... and one for the outer input
  double buffers = 0.0;               // B, the enclosing group's buffer count
};
// Fills `cost` (C); *outer_is_build is set when a hash join of code 4 builds on the outer
// input and cleared otherwise.
void stats_join_cost(Database* db, const StatsJoinCostInput& in, PlanCost* cost, bool* outer_is_build);
// The keyed-join factor from the member-side columns of the method's join predicates, walked
// in order: `walk_complete` says the walk ended because the predicates ran out or five were
// collected (not at a predicate without a column).
double stats_keyed_join_factor(ColumnDef* const* columns, uint32_t count, bool walk_complete);

// The running totals of an order prefix.
struct StatsRunningCostInput {
  const PlanCost* member_cost = nullptr;  // the member's or its join method's record; null: keep C
  bool sort_for_ordering = false;         // complete order of a top group whose ordering needs a sort
  double running_rows = 0.0;
  double buffers = 0.0;
  PredicateNode* const* applied = nullptr;  // the predicates applied at the member, in order
  uint32_t applied_count = 0;
  SearchBudget* budget = nullptr;           // told of the costed plan (null: nobody)
};
void stats_running_cost(Database* db, const StatsRunningCostInput& in, PlanCost* cost);
// The walk of step 3 of the running cost: predicates of cost class 2 or more add
// rows x q x the evaluation factor; q multiplies by each selectivity.
void stats_add_evaluation_cost(PlanCost* cost, double rows, PredicateNode* const* applied, uint32_t count);

// The cost of a join table under its current access path.
struct StatsMemberAccessInput {
  const PlanCost* path_cost = nullptr;
  // The path reads the table itself, the member is the only member of a group nested in
  // another whose rescan word is 0, and the table is stored: read and write time are
  // scaled by the table's relative read cost (and pages per 64 KB without row order).
  bool rescan_pricing = false;
  TableDef* table = nullptr;
  double rows = 0.0;
  PredicateNode* const* applied = nullptr;
  uint32_t applied_count = 0;
};
void stats_member_access_cost(Database* db, const StatsMemberAccessInput& in, PlanCost* cost);
