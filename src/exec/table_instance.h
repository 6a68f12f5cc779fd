// TableInstance: a table as a statement uses it. For a table kept in row pages the
// instance embeds the stored-table part (access/stored_table.h: position, access method,
// isolation level, current row) and the two row locks it holds, and runs the per-row
// insert, update and delete with their index upkeep in the order the storage requires:
// an insert reaches the row page first, then the indexes; an update removes the old index
// entries, changes the row, inserts the new entries; a delete removes the index entries
// and changes the row page last. Each change of a logged instance writes its transaction
// log record after the row and its entries are in place (a delete's before its row page
// changes; access/stored_table.h). The connection's undo log joins this order when
// statements run end to end. A change refused for a lock status that asks for a retry
// (dml_lock_failure) is made again after the wait.
//
// Thread-safety: an instance belongs to the statement that opened it and is driven by one
// task.
#pragma once

#include <cstdint>

#include "access/stored_table.h"
#include "txn/lock_manager.h"

class StatementContext;

// Flags of the instance (the stored part reads the same word).
inline constexpr uint32_t TINST_FLAG_FOR_UPDATE = TINST_FOR_UPDATE;
inline constexpr uint32_t TINST_FLAG_UNIQUE_PROBE = TINST_UNIQUE_PROBE;

struct TableInstance {
  StatementContext* statement = nullptr;
  uint32_t table_id = 0;
  StabInstance stored;
  RowLockHolder row_lock;    // the position's lock
  RowLockHolder spare_lock;  // the serializable retry's second lock
};

// Opens the instance over a table's storage and indexes at an isolation level (0 to 3).
void tinst_open(TableInstance* inst, TableStorage* storage, const RowLayout* layout, BtreeIndex* const* indexes,
                uint32_t index_count, uint32_t object_number, uint8_t isolation, uint32_t flags);
// Drops the access method and lets the row locks go (held modes stay with the connection).
void tinst_close(TableInstance* inst);
// Names the connection whose transaction log records the instance's row changes and the
// table's log description (null connection: not logged).
void tinst_set_log(TableInstance* inst, TxnConnection* connection, LogTable* table);
// The lock-failure decision of a row change: 1 to make the change again (the status asked
// for a wait, which the task has made), 0 to give it up; the status is then the task's
// error (ERR_LOCK_NOT_AVAILABLE with the table's name, others as they are).
int dml_lock_failure(uint32_t status, const char* table_name);

// The per-row changes (ERR_SUCCESS or the failing status; everything is put back on a
// failure). `values` are the table's columns in column-list order; an update's new values
// carry EXPR_CHANGED on the assigned columns.
uint32_t dml_insert_row(TableInstance* inst, ExprNode* const* values);
uint32_t dml_update_row(TableInstance* inst, BtreeRowId row, ExprNode* const* old_values, ExprNode* const* new_values);
uint32_t dml_delete_row(TableInstance* inst, BtreeRowId row, ExprNode* const* old_values);
// 1 when a key column of the index carries the changed flag in the new values.
int dml_index_key_changed(ExprNode* const* values, const BtreeIndex* index);
