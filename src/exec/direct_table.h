// Direct single-table statements and key sources. Simple statements on one table (a query
// by primary key, a one-row INSERT, an UPDATE or DELETE by the complete primary key) may
// skip the optimizer: the optimizer's prepare entries ask direct_*_eligible first and, when
// it answers 1, let direct_*_build give the statement a plan over a table cursor. The same
// machinery gives index builds their sorted key sources.
//
// Built: a query by the full primary key and the search of an UPDATE or DELETE by the full
// primary key (DirectTableServices::query_*, delete_*, update_*).
//
// Thread-safety: g_direct_table_path is read by any task and changed by the diagnostic server
// option at start-up; the services are installed once at start-up.
#pragma once

#include <atomic>
#include <cstdint>

class StatementContext;
struct StatementRecord;
class NodeVector;
class IndexDef;
class ColumnDef;
class QueryOptimizer;
class TableCursor;
struct ListCell;

// The direct paths are used only while this is non-zero.
extern std::atomic<int32_t> g_direct_table_path;
// The counter of the connection and the database that each direct statement built raises.
inline constexpr int CTR_DIRECT_STATEMENTS = 73;
// Direct statements built since the process started (a diagnostic figure).
extern std::atomic<uint64_t> g_direct_statements_built;

// A query block caches its eligibility in its flags word.
inline constexpr uint32_t DIRECT_ANSWERED = 0x80;
inline constexpr uint32_t DIRECT_ELIGIBLE = 0x40;

// A direct query selects at most this many columns and compares at most this many.
inline constexpr uint32_t DIRECT_MAX_ITEMS = 64;
inline constexpr uint32_t DIRECT_MAX_KEYS = 64;

// The sorted key source of an index build: its statement and its output row (the key
// column values, then the row identifier).
struct KeySource {
  StatementContext* statement = nullptr;
  NodeVector* row = nullptr;
  TableCursor* cursor = nullptr;  // the table cursor whose plan sorts the rows
};

class DirectTableServices {
 public:
  virtual ~DirectTableServices() = default;
  // Eligibility of a statement's parse node (0: take the optimizer path).
  virtual int query_eligible(StatementContext* statement, void* query);
  virtual int insert_eligible(StatementContext* statement, void* insert);
  virtual int delete_eligible(StatementContext* statement, void* del);
  virtual int update_eligible(StatementContext* statement, void* update);
  // Builds: 1 with the plan installed, 0 after destroying the statement context with an
  // error pending.
  virtual int query_build(StatementContext* statement, void* query);
  virtual int insert_build(StatementContext* statement, void* insert);
  virtual int delete_build(StatementContext* statement, void* del);
  virtual int update_build(StatementContext* statement, void* update);
  // Key sources.
  virtual bool keysrc_open_index(KeySource* source, IndexDef* index);
  virtual bool keysrc_open_column(KeySource* source, ColumnDef* column);
  virtual NodeVector* keysrc_fetch(KeySource* source);
  virtual void keysrc_close(KeySource* source);
  // The plan cursor's second mode (flag 0x100 of a cursor request).
  virtual void switch_cursor_mode(StatementContext* statement);
};
void direct_set_services(DirectTableServices* services);
DirectTableServices* direct_services();

// A bound query a table cursor answers exactly as the optimizer's plan would: one query
// block over one base table, plain distinct columns selected, no grouping, DISTINCT,
// ordering, INTO, sub-query, parameter or start row (FIRST and TOP n are row limits), and a
// WHERE clause that is a conjunction of column = integer-literal comparisons on 32- and
// 64-bit integer columns, each column once, binding every primary-key column. 1 or 0;
// nothing is raised.
int direct_query_statement_eligible(StatementRecord* record);
// Gives `context` the query's plan over a table cursor (recorded in the context and deleted
// with it): 1, or 0 after destroying the context with the error pending.
int direct_query_statement_build(StatementContext* context, StatementRecord* record);

// The object holding the host parameters' nodes of a direct statement's plan (its values
// are set, or bound with opt_bind_parameter_values, before each run), or null.
QueryOptimizer* direct_parameter_holder(StatementContext* context);

// A searched DELETE (or an UPDATE's search, planned as a DELETE of its target) whose rows a
// table cursor finds exactly as the optimizer's plan would: one base table, no FROM list,
// cursor, row limit or sub-query, and a WHERE clause as for a direct query binding every
// primary-key column. For an UPDATE `update_values` is its SET list: each item assigns a
// column a literal, a parameter, a column of the target, or arithmetic over them. What the
// statement does with the rows (SET values, checks, triggers, foreign keys, index upkeep)
// is the statement code's on either path. 1 or 0; nothing is raised.
int direct_change_statement_eligible(StatementRecord* search, const ListCell* update_values);
// Gives `context` the search's plan over a table cursor: 1, or 0 after destroying the
// context with the error pending.
int direct_change_statement_build(StatementContext* context, StatementRecord* search);
// What direct_update_eligible / direct_update_build take: the search and the SET list.
struct DirectUpdate {
  StatementRecord* search;
  const ListCell* assignments;
};

// The entries the optimizer's prepare entries call first; each eligibility answer is 0 while
// g_direct_table_path is 0.
int direct_query_eligible(StatementContext* statement, void* query);
int direct_query_build(StatementContext* statement, void* query);
int direct_insert_eligible(StatementContext* statement, void* insert);
int direct_insert_build(StatementContext* statement, void* insert);
int direct_delete_eligible(StatementContext* statement, void* del);
int direct_delete_build(StatementContext* statement, void* del);
int direct_update_eligible(StatementContext* statement, void* update);
int direct_update_build(StatementContext* statement, void* update);
// Sorted key sources over every row of a table: over the key columns of an index (each in
// the index's direction, then the row position, which also orders equal keys of an index that
// is not unique), or over one column (ascending, then the row position). The output row
// holds the key values then the row position (TYPE_ROW_ID). Open: false with the error
// raised (nothing to close). Fetch: the output row, its values those of the next row, or null
// at the end or on an error (then pending). Close ends the source (also after a failed open).
bool keysrc_open_index(KeySource* source, IndexDef* index);
bool keysrc_open_column(KeySource* source, ColumnDef* column);
NodeVector* keysrc_fetch(KeySource* source);
void keysrc_close(KeySource* source);

// Cursor flags a direct plan accepts: 0 when `flags` has any bit of 0xC80, or its bits 0x2000
// and 0x200 are 0x2000 alone or both, or `number` is not -1 and differs from the statement's
// cursor number; otherwise 1, after switching the plan cursor's mode when `flags` has 0x100.
int sctx_accepts_cursor_flags(StatementContext* statement, uint32_t flags, int32_t number);
