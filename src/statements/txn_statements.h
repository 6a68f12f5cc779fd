// The transaction statements through SQL text: COMMIT (kind 20), ROLLBACK (19, with a name:
// to that savepoint when one has it), SAVEPOINT (22), RELEASE SAVEPOINT (23), ROLLBACK TO
// SAVEPOINT (24) and BEGIN TRANSACTION (58). They act on the task's catalog transaction
// (cat_current_txn: the connection's undo log and log view); the savepoint statements go
// through definition_bracket.h's savepoint routines (the connection's savepoint list,
// SavepointServices).
//
// COMMIT and ROLLBACK are refused inside an atomic operation (a running data change) with
// the transaction's own errors (txn_commit / txn_rollback: 81, 317, 311). BEGIN TRANSACTION
// raises the connection's nesting level; COMMIT then commits only when the level reaches 0
// (txn_commit_nested).
//
// Thread-safety: the connection's task.
#pragma once

#include <cstdint>

class Connection;
struct StatementRecord;

// Whether `kind` is a transaction statement of this file.
bool stmt_is_transaction_kind(int32_t kind);
// Runs one: ERR_SUCCESS (473), or the error's row with the error recorded.
uint32_t stmt_execute_transaction(Connection* connection, StatementRecord* statement, int32_t kind);
