// Query execution's registry of the values that are ours to choose: each constant is chosen
// once, here, and documented in src/exec/README.md; nothing keeps a private copy. The plan
// kinds, with the display texts of the plan classes, are in values/plan_kinds.h (the plan
// class tree is declared in the values folder, which cannot reach this one); the heap tags
// of plan objects are rows of the one heap-tag registry, runtime/heap_tags.h. Append new
// constants at the end of their group.
//
// Thread-safety: constants; the caching switch is an atomic read.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/component_host.h"
#include "runtime/heap_tags.h"
#include "values/plan_kinds.h"

// ---- Statement plans --------------------------------------------------------------------

// The engine-wide switch that enables sub-plan result caching (StatementPlan::
// attach_result_cache): 1 on (the default), 0 off. Read when a sub-plan is attached.
extern std::atomic<uint32_t> g_subplan_result_cache;

// Cursor move results (StatementPlan::move_relative and friends).
inline constexpr int CURSOR_ROW = 0;           // positioned on a valid row
inline constexpr int CURSOR_ROW_UPDATED = 1;   // on a row updated since it was read
inline constexpr int CURSOR_ROW_DELETED = 2;   // on a row that was deleted (or changed)
inline constexpr int CURSOR_NO_ROW = 3;        // an end was passed, or no row to stay on
inline constexpr int CURSOR_FAILED = 4;

// The status rows the client is sent for the first four move results.
inline constexpr uint16_t CURSOR_STATUS_ROWS[4] = {473, 478, 363, 474};
inline uint16_t cursor_status_row(int move_result) {
  return move_result >= 0 && move_result < 4 ? CURSOR_STATUS_ROWS[move_result] : 0;
}

// Flags of StatementPlan's flags word (bits 0 to 3 belong to the plan builders).
inline constexpr uint32_t SPLAN_FLAG_BUILDER_MASK = 0xF;
inline constexpr uint32_t SPLAN_FLAG_DEFAULT = 0x4;      // set at construction
inline constexpr uint32_t SPLAN_FLAG_READ_ONLY = 0x10;   // no positioned change

// Change-target record flags.
inline constexpr uint32_t TARGET_EXCLUDED = 0x1;
inline constexpr uint32_t TARGET_NO_INSERT = 0x2;          // definition forbids cursor inserts
inline constexpr uint32_t TARGET_USABLE = 0x4;
inline constexpr uint32_t TARGET_DELETE_UNCHECKED = 0x8;   // deletes without a privilege check
inline constexpr uint32_t TARGET_INSERT_UNCHECKED = 0x10;  // inserts without a privilege check
inline constexpr uint32_t TARGET_POSITIONED = 0x20;        // positioned in this statement
inline constexpr uint32_t TARGET_ROW_DELETED = 0x40;       // its current row was deleted through the cursor

// ---- Access-cost factor of a new table instance ----------------------------------------
// A table of n rows (the row-count estimate) gets factor K^log10(n) / n: the cost of one
// row read grows with the table's size the way a lookup through a B-tree of fan-out
// about 10 grows (one more level per decade), so that a factor of 1.0 at one row falls
// smoothly for larger tables. K is TINST_ACCESS_COST_BASE. A table whose estimate equals
// TINST_ACCESS_COST_NO_ESTIMATE (an empty or unknown table: 0 rows) takes the default
// factor of its statistics record instead, since log10(0) has no value.
inline constexpr double TINST_ACCESS_COST_BASE = 2.0;
inline constexpr double TINST_ACCESS_COST_NO_ESTIMATE = 0.0;
// The default factor of a table without a statistics record of its own.
inline constexpr double TINST_ACCESS_COST_DEFAULT = 1.0;

// ---- The statement API ------------------------------------------------------------------
// Interface id of StatementApi. It follows the numbering of the component interfaces
// (runtime/component_host.h: first word "ROWN", second the interface number); the
// execution folder's interfaces are numbered from 0x0100 so that they never meet the
// component host's.
inline constexpr InterfaceId IID_STATEMENT_API = {{0x524F574Eu, 0x0100u, 0x2600u, 0x1u, 0x0u}};

// Slot order of the StatementApi interface (slot 0 is its destructor in the C++ table and
// is not counted). The places fixed for every implementer are query_interface (1), add_ref
// (2), release (3), reading and setting the result table (12, 13) and destroy (16); the
// others are ours and table providers bind to this order.
enum StatementApiSlot : uint32_t {
  SAPI_SLOT_QUERY_INTERFACE = 1,
  SAPI_SLOT_ADD_REF = 2,
  SAPI_SLOT_RELEASE = 3,
  SAPI_SLOT_DESCRIBE_PARAMETER = 4,
  SAPI_SLOT_PARAMETER_DATA = 5,
  SAPI_SLOT_READ_PARAMETER_PIECE = 6,
  SAPI_SLOT_SET_USER_DATA = 7,
  SAPI_SLOT_USER_DATA = 8,
  SAPI_SLOT_PROVIDER_HANDLE = 9,
  SAPI_SLOT_CAPTURE_ROW = 10,
  SAPI_SLOT_CAPTURE_END = 11,
  SAPI_SLOT_RESULT_TABLE = 12,
  SAPI_SLOT_SET_RESULT_TABLE = 13,
  SAPI_SLOT_PARAMETER_COUNT = 14,
  SAPI_SLOT_STATEMENT_CONTEXT = 15,
  SAPI_SLOT_DESTROY = 16,
};

// Long parameter values cross the API in pieces of this many bytes (the transfer buffer's
// size).
inline constexpr uint32_t SAPI_PIECE_BYTES = 510;

// ---- Binding lists ---------------------------------------------------------------------------
// The highest entry number a binding list takes. Entry numbers come from clients (result
// column numbers, parameter pieces); a larger one is refused (389) rather than making the
// server allocate chunks up to it. 65,536 entries are 2,048 chunks (about 540 KB).
inline constexpr uint32_t SCTX_MAX_BINDING_ENTRY = 65535;

// ---- The statement memory monitor (exec/memory_monitor.h) --------------------------------
// The page threshold a new monitor starts with, and the two further settings set with it.
// A statement root arms its monitor with these at every open: threshold 0 puts every task
// under the fair-share test from its first heap page, since a statement cannot tell ahead of
// time how much of the cache the other statements will want; the two further settings are
// not read by the test and keep the plan builder's values (4000 pages each).
inline constexpr uint32_t MEMMON_DEFAULT_PAGE_THRESHOLD = 0;
inline constexpr uint32_t MEMMON_DEFAULT_SECOND_SETTING = 4000;
inline constexpr uint32_t MEMMON_DEFAULT_THIRD_SETTING = 4000;
// Usable cache pages at or below which every monitor says stop, and the pages kept out of
// the fair share.
inline constexpr uint32_t MEMMON_MIN_USABLE_PAGES = 101;
inline constexpr uint32_t MEMMON_RESERVED_PAGES = 100;

// ---- Hash operators (exec/hash_operators.h, exec/hash_join.h) --------------------------------
// The page limit of a hash operator's private heap when the plan builder sets none that
// forces the fallback (the memory monitor is then what stops a build).
inline constexpr uint32_t HASH_PAGE_LIMIT_DEFAULT = 1000000000u;
// (row threshold, bucket count) pairs, both decreasing: the first entry whose threshold is
// at or below the row estimate (and whose count fits the bucket array) gives the count.
// Counts are about one bucket per expected row, so a chain is mostly one 7-entry block;
// they are primes (none a multiple of the 11 partitions), so that a partition index taken
// as bucket index mod 11 spreads keys evenly at every salt. The last threshold is 0.
struct HashBucketChoice {
  double rows;
  uint32_t buckets;
};
inline constexpr HashBucketChoice HASH_BUCKET_TABLE[] = {
    {2000000, 2097143}, {500000, 524287}, {120000, 131071}, {30000, 32749}, {8000, 8191}, {0, 2039},
};
// The join's bit filter: the ratio rows / divisor is at least HASH_FILTER_MIN_RATIO; the
// filter takes ratio x HASH_FILTER_FACTOR bits (about 8 bits per expected key: one bit set
// per build key leaves about 12% of the bits set, so a probe row whose key is absent is
// rejected 7 times in 8), and is made only when that gives at least twice the ratio.
inline constexpr double HASH_FILTER_MIN_RATIO = 64.0;
inline constexpr double HASH_FILTER_FACTOR = 8.0;
// The plan builder sets the filter flag only when the expected build rows reach this many:
// below it the whole build fits in a few pages and the table lookup is as cheap as the bit.
inline constexpr double HASH_FILTER_MIN_BUILD_ROWS = 4096.0;
// Rows a sorted batch holds (NodeSpec word 5 as the plan builder gives it).
inline constexpr uint32_t SORTED_BATCH_CAPACITY = 1000;
// Ranges of at most this many rows are left to the batch sort's final insertion pass.
inline constexpr uint32_t SORTED_BATCH_INSERTION_LIMIT = 21;
// ---- Sorts, joins, the sub-query result cache: engine counters they add to ----------------
// Counter numbers (runtime/counters.h numbering; 54 to 71 exist per database and per
// connection, and ctr_add adds to both).
inline constexpr int CTR_SUBQUERY_CACHE_ACTIVATED = 54;   // a cache began caching
inline constexpr int CTR_SUBQUERY_CACHE_PROBES = 55;
inline constexpr int CTR_SUBQUERY_CACHE_HITS = 56;
inline constexpr int CTR_SUBQUERY_CACHE_STORES = 57;
inline constexpr int CTR_SUBQUERY_CACHE_EVICTIONS = 58;
inline constexpr int CTR_SUBQUERY_CACHE_LOOKUP_ONLY = 59;  // went from storing to lookups only
inline constexpr int CTR_SUBQUERY_CACHE_STORING = 60;      // went from lookups only to storing
inline constexpr int CTR_SUBQUERY_CACHE_DROPPED = 61;
inline constexpr int CTR_SORT_PASSES = 65;
inline constexpr int CTR_SORT_ROWS_WRITTEN = 66;
inline constexpr int CTR_SORT_BATCHES = 67;
inline constexpr int CTR_SORT_RUNS = 68;
inline constexpr int CTR_INDEXED_FALLBACK = 71;  // sorts and hash joins done through an index

// ---- The measure node's counters (filter_iterators.h, MeasureBlock) ----------------------
// The 13 engine counters a measured plan node accumulates. All are read per connection:
// a plan runs on its connection's task, so the connection's counters grow by exactly the
// node's own work, while the database's would add every other connection's work done in
// the same interval. They are the counters a plan node's work moves: page cache use and
// reads (36, 37, 38), row, wide index and index pages read (42, 43, 44), pages written
// (45), sort passes, rows, batches and runs (65 to 68), the temporary pages held (70) and
// the indexed fallbacks (71).
struct MeasuredCounter {
  int number;
  bool connection;  // read from the connection's array (else the database's)
};
inline constexpr MeasuredCounter MEASURED_COUNTERS[13] = {
    {36, true}, {37, true}, {38, true}, {42, true}, {43, true}, {44, true}, {45, true},
    {65, true}, {66, true}, {67, true}, {68, true}, {70, true}, {71, true},
};

// ---- The sort (sort_iterator.h) ------------------------------------------------------------
// Partitions of at most this many entries are left to insertion sort after quicksort.
inline constexpr uint32_t SORT_INSERTION_LIMIT = 20;
// At most this many runs are merged at once by one merge pass.
inline constexpr uint32_t SORT_MERGE_FAN_IN = 64;
// Every N-th sort and hash join takes its indexed path while the alternative-path test
// option is on (optimizer/alt_path_option.h: opt_take_alt_path).

// ---- The sub-query result cache (subquery_cache.h) ---------------------------------------
// Probes made before the cache judges its hit ratio, and the three thresholds of the ratio
// hits / probes. A hit saves a whole sub-query run while a stored entry costs a copy of its
// keys, so storing pays above a modest ratio: at 1/2 (SQC_STORE_RATIO) a cache that only
// looks up goes back to storing; below 1/10 (SQC_DROP_RATIO) the table costs more than it
// saves and is dropped; a storing cache whose ratio falls below 1/4 (SQC_LOOKUP_ONLY_RATIO)
// stops adding entries (its hits come from what it holds) but keeps looking up. The gap
// between 1/4 and 1/2 keeps a cache near one threshold from switching at every store.
inline constexpr uint32_t SQC_JUDGE_PROBES = 200;
inline constexpr double SQC_STORE_RATIO = 0.5;
inline constexpr double SQC_DROP_RATIO = 0.1;
inline constexpr double SQC_LOOKUP_ONLY_RATIO = 0.25;
inline constexpr uint32_t SQC_WARM_UP = 3;
inline constexpr uint32_t SQC_MAX_ENTRIES = 500;
inline constexpr uint32_t SQC_BUCKETS = 53;
// Key bytes above which a cache never caches; a single key of SQC_LONG_VALUE bytes or more
// counts as SQC_MAX_KEY_BYTES (a long value is not worth a copy per entry).
inline constexpr uint32_t SQC_MAX_KEY_BYTES = 2559;
inline constexpr uint32_t SQC_LONG_VALUE = 256;

// ---- Error rows raised by the join iterators ----------------------------------------------
inline constexpr uint32_t ERR_MERGE_JOIN_BACKWARD = 373;  // a merge join fetched backward

// ---- Statement preparation, client cursors, result description and explain functions ------
// (src/exec/README.md, "Values chosen for preparation, description and explain")
// The name of a result column that has no name of its own and no SQL text.
inline constexpr char DESC_DEFAULT_COLUMN_NAME[] = "expression";
// Characters of an unaliased expression's SQL text kept as its column name.
inline constexpr uint32_t DESC_NAME_TEXT_LIMIT = 255;
// The nullable texts written into catalog rows describing result columns.
inline constexpr char DESC_NULLABLE_TEXT[] = "Y";
inline constexpr char DESC_NOT_NULLABLE_TEXT[] = "N";
// Value positions of a system-table row describing a type or a result column.
inline constexpr uint32_t DESC_ROW_TYPE = 3;
inline constexpr uint32_t DESC_ROW_NULLABLE = 4;
inline constexpr uint32_t DESC_ROW_LENGTH = 5;
inline constexpr uint32_t DESC_ROW_SCALE = 6;
inline constexpr uint32_t DESC_ROW_USER_TYPE = 12;
inline constexpr uint32_t DESC_ROW_USER_TYPE_WIDE = 13;  // databases with format flag 0x10
// The statement text of a provider query of kinds 97 and 99: this prefix, then the name of
// the first part's result table.
inline constexpr char PREP_PROVIDER_QUERY_PREFIX[] = "SELECT * FROM ";
// Costs above this figure are reported as PREP_COST_SATURATED.
inline constexpr double PREP_COST_LIMIT = 2.0e9;
inline constexpr int32_t PREP_COST_SATURATED = static_cast<int32_t>(0x80000001u);
// The text an explain function returns for a statement that does not parse, followed by the
// error position in decimal (nothing for the XML format).
inline constexpr char EXPLAIN_SYNTAX_ERROR_PREFIX[] = "Syntax error at position ";
// The option text that binds a statement to be qualified in its special mode.
inline constexpr char QUALIFY_OPTION_KEYWORD[] = "expand";
// Generated correlation names: the table name, '_', the running number (1 to 9999), in a
// block of name length + 6 bytes.
inline constexpr char QUALIFY_NAME_PATTERN[] = "%s_%u";
inline constexpr uint32_t QUALIFY_MAX_NUMBER = 9999;
// The two texts of the statement-class function: a statement whose property word is zero,
// and one whose word is set.
inline constexpr char STATEMENT_CLASS_PLAIN[] = "statement";
inline constexpr char STATEMENT_CLASS_FLAGGED[] = "flagged statement";

// ---- The tree dumper's fixed texts (exec/tree_dumper.h) -----------------------------------
// Plan nodes are labelled with their class's display name (the plan-kind registry's) and
// predicates with their kind's name, except the two shared labels below.
inline constexpr char DUMP_NULL_TEXT[] = "none ";        // then the label of the absent object
inline constexpr char DUMP_TRUE_WORD[] = "true";
inline constexpr char DUMP_FALSE_WORD[] = "false";
inline constexpr char DUMP_HEX_PREFIX[] = "0x";
inline constexpr char DUMP_BACK_REFERENCE[] = "#";
inline constexpr char DUMP_INTEGER_SUFFIX[] = "i";
inline constexpr char DUMP_DOUBLE_PREFIX[] = "D";
// Statement kind words of a statement plan (DELETE, INSERT into a table or of rows, SELECT,
// UPDATE).
inline constexpr char DUMP_KIND_DELETE[] = "delete";
inline constexpr char DUMP_KIND_INSERT_TABLE[] = "insert into table";
inline constexpr char DUMP_KIND_INSERT_ROWS[] = "insert rows";
inline constexpr char DUMP_KIND_SELECT[] = "select";
inline constexpr char DUMP_KIND_UPDATE[] = "update";
// Object labels.
inline constexpr char DUMP_LABEL_STATEMENT[] = "statement";
inline constexpr char DUMP_LABEL_STATEMENT_PLAN[] = "statement plan";
inline constexpr char DUMP_LABEL_TRUNCATE[] = "truncate";
inline constexpr char DUMP_LABEL_CONSOLIDATE[] = "consolidate delete";
inline constexpr char DUMP_LABEL_ARCHIVE[] = "archive delete";
inline constexpr char DUMP_LABEL_NULL_CONSTANT[] = "null constant";
inline constexpr char DUMP_LABEL_CONSTANT[] = "constant";
inline constexpr char DUMP_LABEL_COLUMN[] = "column";
inline constexpr char DUMP_LABEL_CALL[] = "call";
inline constexpr char DUMP_LABEL_PLAN_VALUE[] = "plan value";
inline constexpr char DUMP_LABEL_EXPRESSION[] = "expression";
inline constexpr char DUMP_LABEL_PREDICATE[] = "predicate";
inline constexpr char DUMP_LABEL_TRUTH_TEST[] = "truth test";  // IS TRUE, IS FALSE, IS UNKNOWN
inline constexpr char DUMP_LABEL_JUNCTION[] = "junction";      // AND, OR
inline constexpr char DUMP_LABEL_TABLE_REF[] = "table reference";
// The one table a reference may name without a definition (the one-row table), and its label.
inline constexpr char DUMP_FIXED_TABLE_NAME[] = "dummy";
inline constexpr char DUMP_LABEL_FIXED_TABLE[] = "one-row table";
inline constexpr char DUMP_LABEL_TABLE[] = "table";
inline constexpr char DUMP_LABEL_COLUMN_DEF[] = "column definition";
inline constexpr char DUMP_LABEL_TYPE[] = "type";
inline constexpr char DUMP_LABEL_PLAN[] = "plan";
// List labels.
inline constexpr char DUMP_LIST_RESULTS[] = "results";
inline constexpr char DUMP_LIST_OPERANDS[] = "operands";
inline constexpr char DUMP_LIST_OUTPUT[] = "output";
inline constexpr char DUMP_LIST_COLUMNS[] = "columns";
inline constexpr char DUMP_LIST_LOWER_BOUND[] = "lower bound";
inline constexpr char DUMP_LIST_UPPER_BOUND[] = "upper bound";
inline constexpr char DUMP_LIST_CHILDREN[] = "inputs";
inline constexpr char DUMP_LIST_COLUMN_VALUES[] = "column values";  // a constant-row column, row by row
inline constexpr char DUMP_LIST_CORRELATION[] = "correlation parameters";  // a sub-plan's outer-row nodes
inline constexpr char DUMP_LIST_SCAN_ENTRIES[] = "base-table scans";  // a keyset cursor's base tables
inline constexpr char DUMP_LABEL_SCAN_ENTRY[] = "base-table scan";
inline constexpr char DUMP_LIST_KEY_VALUES[] = "key values";  // a base row's unique key, stored or current
// The operator display table: the display name of each operator's routines (functions are
// shown by their SQL name, conversions by this name).
inline constexpr char DUMP_CONVERSION_NAME[] = "convert";
inline constexpr char DUMP_AGGREGATE_NAME[] = "aggregate";  // an accumulator no table names
// Routines that translation and planning set directly.
inline constexpr char DUMP_CONCAT_NAME[] = "||";
inline constexpr char DUMP_CASE_POSITION_NAME[] = "case position";
inline constexpr char DUMP_NOTHING_NAME[] = "nothing";
inline constexpr char DUMP_GROUPED_VALUE_NAME[] = "grouped value";
inline constexpr char DUMP_OPERATOR_NAMES[][12] = {"+", "-", "*", "/", "compare", "and", "or", "not",
                                                  "&", "|", "^", "~", "round", "truncate"};
