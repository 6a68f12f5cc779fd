// Work tables: temporary tables that one plan node owns for the life of the node. Rows a
// node must keep (a materialised input, the groups of a grouping, the partitions of a hash
// operation) are written through the table storage's row operations into the database's
// temporary file and read back through a TableInstance of the table. The definition is a
// temporary TableDef of the current database (catalog/temp_table_defs.h) whose columns
// come from the expressions that produce the rows; an index can be put on it for lookups.
//
// KeyedWorkTable keeps a lookup index on its leading key columns to drop duplicate rows;
// GroupWorkTable (work_table_group.h) groups rows by that key and accumulates aggregates.
//
// Work tables never lock rows (a lock an insert left is released at once: the table is
// private to its node) and write no transaction-log or undo records: their instances name
// no connection and no undo log, and the temporary file is never logged.
//
// Calling order for a node: wt_create with the node; wt_add_columns, wt_new_instance,
// wt_column_nodes once the node knows its input's row; wt_create_index once, on first use;
// per run wt_empty, rows inserted, rows read; wt_destroy with the node.
//
// Thread-safety: a work table belongs to its node and is used by the node's task only.
#pragma once

#include <cstdint>

#include "access/btree_page.h"
#include "access/row_page.h"
#include "access/table_storage.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"

class TableDef;
class StatementContext;
struct TableInstance;
struct NodeVector;
struct ExprNode;
struct StoredTableBinding;
struct RowLayout;
struct BtreeIndex;

// The most indexes one work table keeps (the nodes put at most one on theirs).
inline constexpr uint32_t WT_MAX_INDEXES = 8;

// A work table's column: a ColumnDef with the expression whose values it stores. The
// column has no name, no default and no catalog attributes; flags bits 14 and 15
// (COL_BUILT, COL_SYNTHETIC) are set, bit 0 says whether it accepts NULL.
class WorkTableColumn final : public ColumnDef {
 public:
  ExprNode* source = nullptr;
};

// The record a creator allocates (heap tag 250) and hands to wt_create.
struct WorkTable {
  void* owner = nullptr;                 // the plan object whose heap holds the record
  TableDef* definition = nullptr;        // the temporary definition (one reference)
  StatementContext* statement = nullptr; // the owner's statement (column nullability)
  StoredTableBinding* binding = nullptr; // the row layout, made when the columns are fixed
  BtreeIndex* index_views[WT_MAX_INDEXES] = {};
  uint32_t index_count = 0;
  RowAppendRun* append_run = nullptr;    // the open append run (WtAppendRun), if any
};

// ---- The work table ------------------------------------------------------------------------

// Constructor: a temporary definition of the current database flagged TDEF_WORK_TABLE,
// without indexes. On failure (error recorded) the definition stays null.
void wt_create(WorkTable* wt, void* owner, StatementContext* statement = nullptr);
// One WorkTableColumn per entry of the vector, in order. A nullable column counts towards
// the table's null bitmap (error 145 past the limit; the column is still added). False
// when memory ran out or the columns are fixed already (an instance or index exists).
bool wt_add_columns(WorkTable* wt, NodeVector* expressions);
// A TableInstance of the work table for a statement (its owning statement set, its
// access-cost factor from the row count); null with the error recorded. The instance
// takes no row locks and logs nothing. tinst_destroy ends it.
TableInstance* wt_new_instance(WorkTable* wt, StatementContext* statement);
// A new vector of one node per column, in column order: the nodes the instance reads the
// current row into (see wt_fetch), each with its column's type and the column's source
// expression as its source link (its own source when the expression has one). `flag` 1
// registers the nodes as column nodes of the instance's expression context (output rows
// of nodes), 0 not (partitions, sort runs). wt_free_column_nodes frees vector and nodes.
NodeVector* wt_column_nodes(WorkTable* wt, TableInstance* inst, int flag);
void wt_free_column_nodes(NodeVector* nodes);
// The row layout of the table once its columns are fixed (the storage's view of a row),
// made on first use; null with the error recorded when it cannot be made.
const RowLayout* wt_row_layout(WorkTable* wt);
// Stores one value per column as a new row, with its index entries; the new row becomes
// the instance's current row. ERR_SUCCESS or the failure (the task's error; an index that
// refused leaves neither the row nor the entries made before it).
uint32_t wt_insert_row(WorkTable* wt, TableInstance* inst, NodeVector* values);
// An append run over a work table (rowpg_append): while it is open, wt_insert_row keeps the
// page of the last row pinned, on a table without indexes (an index insert may read the
// table's rows). Only the table's one writer opens one, and ends it (end() or the
// destructor) before the table is read, changed otherwise or indexed; wt_empty and
// wt_destroy end an open run first.
class WtAppendRun {
 public:
  explicit WtAppendRun(WorkTable* wt);
  ~WtAppendRun() { end(); }
  WtAppendRun(const WtAppendRun&) = delete;
  WtAppendRun& operator=(const WtAppendRun&) = delete;
  void end();

 private:
  WorkTable* wt_;
  RowAppendRun run_;
};
// Ends the table's open append run, if any.
void wt_end_append(WorkTable* wt);
// Rewrites the instance's current row with new values and moves the index entries whose
// key columns changed. ERR_SUCCESS or the failure (the old entries are put back).
uint32_t wt_update_row(WorkTable* wt, TableInstance* inst, NodeVector* values);
// An index on the given (column ordinal, ascending) pairs; `mode` is handed to the index
// storage (1 lookup, 0 ordering: both keep equal keys), `index_flags` stored in the
// definition's 16-bit index flags. Null when the storage refuses it (nothing attached).
IndexDef* wt_create_index(WorkTable* wt, const uint32_t* columns, const bool* ascending, uint32_t count, int mode,
                          uint16_t index_flags);
// Deletes every row and index entry; definition, columns and indexes stay. 1, or
// BTREE_CORRUPT with the task's error set.
int wt_empty(WorkTable* wt);
// Drops the rows and every page, then the definition; the caller frees the record.
void wt_destroy(WorkTable* wt);

// Reads of the instance's rows until the scan iterators take them over: the first (or
// next) row in storage order, read into the instance's column nodes. 1 on a row, 0 at the
// end, an error row otherwise.
uint32_t wt_fetch(TableInstance* inst, bool first);
// The row `row` read into the instance's column nodes, which becomes its current row: 1,
// 0 when the id holds no row, an error row otherwise.
uint32_t wt_fetch_row(TableInstance* inst, BtreeRowId row);
// The number of rows stored.
uint64_t wt_row_count(const WorkTable* wt);

// ---- Keyed work tables -----------------------------------------------------------------------

// A work table with a lookup index on its leading key columns, embedded in the node that
// uses it (or on the stack of a node's fallback).
struct KeyedWorkTable {
  void* node = nullptr;            // the owning plan node
  uint32_t key_count = 0;          // leading columns that form the lookup key
  WorkTable* table = nullptr;
  TableInstance* instance = nullptr;
  void* scan = nullptr;            // the scan node that reads the table back, when given
  IndexDef* index = nullptr;       // the lookup index
  NodeVector* input = nullptr;     // the expressions whose values are stored
  NodeVector* columns = nullptr;   // the column nodes (kwt_init) or the node's output row (kwt_set)
  BtreeRowId found{};              // the row a successful lookup found
  bool owns_columns = false;       // the column nodes are this state's (kwt_init)
  bool owns_table = false;         // the work table and instance are this state's (kwt_init)
};

// The lookup index of a keyed work table (mode 1, index flags 64): columns 0 ..
// key_count - 1, ascending, or as many leading ones as an index key can hold; a longer key
// is told apart by its remaining columns, read from the rows (kwt_find).
IndexDef* kwt_create_lookup_index(WorkTable* wt, uint32_t key_count);
// Creates the work table (owner `node`), its columns from the input vector, its instance
// for `statement`, the column nodes (flag 1) and the lookup index (kwt_create_lookup_index);
// answers the column nodes (null on failure, with the error recorded).
NodeVector* kwt_init(KeyedWorkTable* k, void* node, uint32_t key_count, NodeVector* input,
                     StatementContext* statement);
// Frees what kwt_init made (column nodes, instance, work table) and zeroes the state.
void kwt_free(KeyedWorkTable* k);
// 0 when a row with the same key is stored already (nothing stored; k->found names it),
// else the input row is evaluated and stored and 2 is answered; 3 on a failure (the task's
// error).
int kwt_insert_new(KeyedWorkTable* k);
// Zeroes the state.
void kwt_clear(KeyedWorkTable* k);
// Fills the state from parts another node built; the instance is the one given.
void kwt_set(KeyedWorkTable* k, void* node, uint32_t key_count, WorkTable* table, TableInstance* instance,
             void* scan, IndexDef* index, NodeVector* input, NodeVector* output);
// Looks the first key_count values of `key` up: 1 (k->found set), 0, or BTREE_CORRUPT.
int kwt_find(KeyedWorkTable* k, NodeVector* key);
