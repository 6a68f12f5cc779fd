// Row delete: searched deletes (each row the statement's cursor fetches is deleted in
// place), positioned deletes (the row a cursor stands on), and the deletes the update
// driver makes when it moves a row. The per-row delete reads the whole row, fires the
// before-row triggers, hands the row to the instance's delete (tinst_delete_row: every
// index entry leaves, or none does; the log record and the undo entry are written), and
// fires the after-row triggers and fills the transition tables.
//
// End-of-statement foreign-key checks: while the task's DML_TASK_END_CHECK is set (a bit of
// TaskContext::flags, the one the index layer reads), violations found during the
// statement are counted in the connection's pending list instead of refusing the change;
// the driver that set the flag asks the list once at the end (conn_pending_fk_violation)
// and raises 362 or 366 when a violation remains. So a parent and its children deleted by
// one statement go in any order.
//
// Thread-safety: the statement's task only.
#pragma once

#include <cstdint>

#include "access/btree_page.h"

class StatementContext;
class TableDef;
struct TableInstance;
struct TriggerContext;
struct DmlConnectionState;

// Marks the instances a DELETE (update 0) or UPDATE (update 1) changes with
// TINST_LOCK_ROWS_FOR_UPDATE: the number marked; 0 with 121 raised for a read-only
// database.
uint32_t dml_mark_target_instances(TableInstance* first, int update);
// Column nodes for every column of the instance's table (the whole row is read before a
// delete); false when memory ran out.
bool dml_prepare_delete(TableInstance* inst);
// The per-row core: deletes the instance's current row at `row`. 0 on success (also when an
// INSTEAD OF trigger took the row's place), else the status (the task's error).
uint32_t dml_delete_one_row(StatementContext* context, TriggerContext* triggers, BtreeRowId row,
                            TableInstance* inst, bool alternative_log);
// Positioned delete of the instance's (else the statement target's) current row.
uint32_t dml_delete_row_at(StatementContext* context, TableInstance* inst);
uint32_t dml_delete_current_row(StatementContext* context);
// Searched delete: the rows deleted (0 on failure); `limit` 0 = none.
uint64_t dml_delete_all_rows(StatementContext* context, uint64_t limit);
// Every row, without trigger context.
uint64_t dml_delete_all_rows_fast(StatementContext* context);
// The current row of the instance alone, with an empty trigger context.
uint32_t dml_delete_row_logged_alone(StatementContext* context, TableInstance* inst);

// The connection's pending foreign-key checks after a statement that counted them (the
// index layer's counts for the instance's indexes, then the transaction's list): 0 when
// none remains, else the violation raised and its status: 362 (table, foreign key,
// referencing table) for a key of the instance's table that rows still reference, 366
// (foreign key, table) for a row of it whose key names nothing.
uint32_t conn_pending_fk_violation(DmlConnectionState* conn, TableInstance* inst);
// Forgets the pending checks (the statement's retry gave up, or the transaction ended).
void conn_free_pending_fk_checks(DmlConnectionState* conn);
