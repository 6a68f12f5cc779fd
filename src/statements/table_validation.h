// VALIDATE TABLE and VALIDATE INDEX (statement kind 26): the table check of the storage
// layer (access/table_check.h) run on a table of the current database, as its owner or a
// DBA asks for it.
//
// The table form checks the rows (every value read, long values to their end) and every
// index of the table against them (entries verified against their rows, the tree walked
// from the root, every live row's entry looked up). The index form checks that one index
// against the table's rows. What the check finds is the statement's error: row 292 with
// the finding's message (the table, the index, the page), so a damaged table answers the
// client with an error and the server goes on.
//
// Refusals, in order: the table by name (no privilege needed to name it); the current user
// must own it or be DBA, or hold connection DBA authority (error 425 with message 8313 for a
// table, 9844 for an index); a view or a global temporary table is error 158; an index the
// table does not have is error 376.
//
// Locking: the table is locked shared for the rest of the transaction while the check
// runs, so no writer changes it under the walk (a finding is then a real one).
//
// Thread-safety: runs on the connection's task.
#pragma once

#include <cstdint>

class Connection;
struct StatementRecord;

// Runs the statement; the recorded error row, or success.
uint32_t stmt_validate(Connection* connection, StatementRecord* statement);
