// The values of a table instance as statements see them: the evaluation routines of
// column-reference nodes (the current row's value, the value being assigned or preset),
// the row buffer reset between rows, computed values, the one check path of new rows
// (the table's check, the per-column checks, compiled or not, and the final row check),
// the reporting of index failures, and the rewrite of every stored row when a table's
// column layout changes.
//
// Column-reference nodes: one per column in the instance's current values (created on
// demand, dml_ensure_column_node), with EXPR_COLUMN_REF and a link to the instance's column
// entry. The first read after a reset loads the whole row into every such node and marks
// them cached (DML_NODE_CACHED) while the instance's buffer holds the row
// (TINST_ROW_CACHED); the reset releases the values and invalidates what used them.
//
// Thread-safety: an instance and its nodes belong to the statement's task.
#pragma once

#include <cstdint>

struct ExprNode;
struct NodeVector;
struct TableInstance;
struct TinstColumnEntry;
struct BtreeIndex;
class ColumnDef;
class TableDef;
class IndexDef;
class ExprBuilder;
struct RowLayout;
struct TypeRef;

// Node flag: the node holds a value read from the row in the instance's buffer, released by
// the next reset (a free bit of the node flags; values/expr_node.h owns the word).
inline constexpr uint32_t DML_NODE_CACHED = 0x80;

// Internal check: a compiled column check carries an operator outside 5 to 39.
inline constexpr uint32_t CHECK_DML_BAD_CHECK_OPERATOR = 100800;

// ---- evaluation routines (installed in column-reference nodes) ----
// The column's value in the instance's current row (nothing read while the buffer holds
// it; nothing read when the instance stands on no row, or on a row deleted under it).
void dml_eval_column(ExprNode* node);
// Reads the current stored row into the instance's column nodes now (all of them at once)
// unless the buffer holds it already or no column is wanted: a scan that holds no lock on
// its rows reads a row it answers before another task can take it away. False when the row
// went meanwhile (the instance then on no row, nothing recorded) or is damaged (292).
bool dml_load_current_row(TableInstance* inst);
// The same for a table whose rows come from a provider's remote-access object; without
// one the node keeps its value.
void dml_eval_column_alt(ExprNode* node);
// The value being assigned to the column (resp. preset before the statement's own
// assignments), or the node's own operand when none.
void dml_eval_assigned_column(ExprNode* node);
void dml_eval_preset_column(ExprNode* node);
// The column's value in the row the instance's checks are judging (TinstChecks::row, set
// by dml_check_constraints), else its assigned value, else NULL: what the column names of
// a check condition read, so that a check sees exactly the row about to be stored (an
// insert's, an update's new image, a deferred row put back).
void dml_eval_checked_column(ExprNode* node);
// A node of `builder` reading `column` through dml_eval_checked_column; null with the
// error raised.
ExprNode* dml_new_checked_column_node(TableInstance* inst, ColumnDef* column, ExprBuilder* builder);

// ---- row buffer and values ----
// The column-reference node of a column in the instance's current values (made once;
// null with 417 raised when memory ran out). `for_change` marks the node as read for a
// change.
ExprNode* dml_ensure_column_node(TableInstance* inst, ColumnDef* column, bool for_change = false);
// The same by position in the column list (instances without a TableDef).
ExprNode* dml_ensure_column_node_at(TableInstance* inst, uint32_t position);
// Nodes for every key column of an index (false when memory ran out).
bool dml_ensure_index_key_nodes(TableInstance* inst, const BtreeIndex* index);
// Forgets the row the buffer holds: evaluated nodes are invalidated with their dependents,
// cached values released; TINST_ROW_CACHED is cleared.
void dml_reset_row_buffer(TableInstance* inst);
// Gives every non-NULL buffer-held value (string and long types) that shares its bytes
// with someone else (a lent or borrowed buffer, or one with further references) a copy of
// its own, so that moving or rewriting the row they were read from cannot change them.
// False (417 raised) when memory ran out; the values copied so far stay copied.
bool dml_detach_long_values(ExprNode* const* values, uint32_t count);
bool dml_detach_long_values(NodeVector* values);
// Makes the computed values of a new row stale (their reads of assigned values) and
// computes them again.
void dml_invalidate_computed(TableInstance* inst);

// ---- checks ----
// Checks the new row of the instance: 1 when it passes; 0 with 351 (the constraint's or
// column's name, the table's name) or 246 (the table's name) raised. `values` are the
// row's value nodes in column-list order (an update's assigned columns carry
// EXPR_CHANGED when `update`); null reads the instance's assigned values. NULL passes.
int dml_check_constraints(TableInstance* inst, ExprNode* const* values = nullptr, bool update = false);
// Runs a compiled column check (the catalog's precompiled record) on a value: true when
// the value passes. A malformed record is internal error 100800 and a rejection.
bool dml_check_value_terms(const uint8_t* record, ExprNode* value);

// ---- statuses ----
// An index failure of a row change: 1 to retry (278, 473); else the status is raised (350
// with the table's name; 362 with table, foreign key and referenced table; any other with
// the index's and the table's names) and 0 answered.
int dml_index_error(uint32_t status, const char* table_name, const char* index_name, const char* foreign_key_name,
                    const char* referenced_table_name);

// ---- table rewrite ----
// Whether the rows of `old_def` must be rewritten for `new_def`'s layout.
bool dml_rows_need_rewrite(const TableDef* old_def, const TableDef* new_def);
// The old ordinal of a new column that continues no old column.
inline constexpr uint16_t DML_NO_OLD_ORDINAL = 0xFFFF;
// Rewrites every stored row the instance reads (storage order, the old layout) in
// `new_layout` at the same locator: new column j takes the value of old column
// old_ordinals[j] converted to new_types[j] (DML_NO_OLD_ORDINAL: NULL). 473, or the first
// failure, raised: 390 when a conversion cannot be built or refuses or loses a value that
// was not NULL, 365 for a NULL in a NOT NULL column, 293 when cancelled. The rows
// rewritten before a failure stay rewritten (the caller's rollback owns them).
uint32_t dml_rewrite_rows(TableInstance* inst, const RowLayout* new_layout, const TypeRef* new_types,
                          const uint16_t* old_ordinals, ExprBuilder* builder);
// The same for a table whose definition changed from `old_def` to `new_def` (columns
// matched by column number), when dml_rows_need_rewrite says so (else 473): the rows are
// read through an instance of the old definition and written in `new_layout`, the row
// layout the catalog maintenance built for the new definition.
uint32_t dml_rewrite_table_rows(TableDef* old_def, TableDef* new_def, const RowLayout* new_layout,
                                ExprBuilder* builder);
