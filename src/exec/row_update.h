// Row update: searched and positioned UPDATE. For each row the driver builds the new row
// (assigned values, else the stored ones), detects which columns really change (a column
// assigned its current value changes nothing: a row without a change writes no log record
// and touches no index), maintains only the indexes whose key changes, and hands the row to
// the instance's update (tinst_update_row: old entries out, row changed, new entries in,
// all or nothing; then the log record and the undo entry).
//
// A searched update whose row collides on a unique key (364, 367), fails a check (351), or
// meets a foreign-key refusal (362) while the end check is off, does not fail at once: the
// row's new image is kept in a deferral table (a work table of the table's columns), the
// stored row is deleted, and at the end of the statement the deferred rows are inserted.
// So `UPDATE t SET k = k + 1` on a unique k succeeds whatever the physical order; a row
// that still collides when it is inserted fails the statement with the insert's error.
//
// Undo: every change records its undo entry as the connection's undo target says
// (dml_attach_transaction, row_insert.h), the same rule for the update as for the insert
// and the delete.
//
// Thread-safety: the statement's task; autoincrement maxima under the table definition's
// QueueLock.
#pragma once

#include <cstdint>
#include <vector>

#include "access/btree_page.h"

class StatementContext;
class TableDef;
struct ExprNode;
struct NodeVector;
struct TableInstance;
struct TriggerContext;
struct WorkTable;

// The deferral state of one searched update. The deferral table holds the table's columns
// (the row's new image) and, when the update has after-row or after-statement triggers, one
// more column per assigned column with the row's old value, so that the triggers of a
// deferred row read its old and new values when it goes in at the end.
struct DmlDeferral {
  WorkTable* table = nullptr;  // made on the first deferred row
  uint32_t first_error = 0;    // the first deferred refusal (its error is dropped)
  uint64_t rows = 0;
  std::vector<uint32_t> old_columns;  // the positions whose old values follow the image
};

struct DmlConnectionState;
// The optimistic check of an update: every column with an expected value
// (TableInstance::expected_values) must still hold it (equally NULL, or equal by its type).
// The first difference sets warning 480 (column, table) and answers false; when the
// connection asks for it (DMLCONN_OPTIMISTIC_ALL) the instance is flagged
// TINST_OPTIMISTIC_FAILED | TINST_CHANGE_ALL_VALUES (every assigned value then counts as
// changed). The update itself goes on.
bool dml_compare_expected_values(TableInstance* inst, DmlConnectionState* conn);
// Makes the expected values read again for the next row (constants stay).
void dml_invalidate_expected_values(TableInstance* inst);

// Clears the change marks of every value of the vector (EXPR_CHANGED, DML_VALUE_SAME_KEY);
// with `all_changed` marks every present value changed.
void dml_clear_change_flags(NodeVector* values, bool all_changed);
// Marks each assigned value against the current one: EXPR_CHANGED when it differs in value
// or representation, with DML_VALUE_SAME_KEY when it compares equal. With `null_check` a
// NULL for a column that does not allow NULL raises 365 (column, table). Answers whether
// any value got EXPR_CHANGED (-1 on the 365).
int dml_mark_changed_values(TableInstance* inst, NodeVector* current, NodeVector* assigned, bool null_check);
// Raises the saved maxima of autoincrement columns to the explicit values assigned.
void dml_raise_autoinc_maxima(TableInstance* inst);
// The new row: per column the assigned value, else the current one (column nodes are made
// for every column).
bool dml_build_new_row(TriggerContext* triggers, std::vector<ExprNode*>* out);
// The per-row core at `row`: 0 on success, also when nothing changed or the row was
// deferred; else the status (the task's error).
uint32_t dml_update_one_row(StatementContext* context, TriggerContext* triggers, BtreeRowId row,
                            DmlDeferral* deferral);
// Positioned update of the statement's target (with triggers and default refresh).
uint32_t dml_update_current_row(StatementContext* context);
// The same for a given instance standing on its row (the INSERT that updates an existing
// row). An instance flagged TINST_LOG_ONLY changes nothing in storage: its update writes
// one row-touch record to the log.
uint32_t dml_update_row_at(StatementContext* context, TableInstance* inst);
// Searched update: the rows updated (0 on failure); `limit` 0 = none.
uint64_t dml_update_all_rows(StatementContext* context, uint64_t limit);
// The target's values for the deferral row the work table's column nodes (`nodes`: the
// table's `n` columns, then the old values of deferral->old_columns) stand on: each
// assigned value and the row to store are the deferral row's; each current value is the
// old value where the row kept one, else the deferral row's (the after-row triggers read
// the row as it was changed).
void dml_rebuild_deferred_row(const DmlDeferral* deferral, NodeVector* nodes, uint32_t n, NodeVector* assigned,
                              NodeVector* current, ExprNode** row);
// Inserts the deferred rows into the instance's table and drops the deferral table: 0, or
// the insert's status (the task's error).
uint32_t dml_rebuild_deferred_rows(StatementContext* context, TriggerContext* triggers, DmlDeferral* deferral);
