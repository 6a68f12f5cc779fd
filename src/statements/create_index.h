// CREATE [UNIQUE] INDEX (statement kind 3): the index row and its key-column rows through
// the catalog, which builds the index from the table's rows bottom-up (catalog_create.h).
//
// The table is found with the REFERENCES privilege and opened for change (locked
// exclusively with its referencing tables, definition_support.h) inside the definition
// bracket, so that a failure at any step (a missing column, a name the table already has
// for an index, duplicate keys of a unique index, a refused page) leaves the catalog and
// the table's pages as they were. A declared temporary table needs no bracket: its index
// lives in memory with the connection's table.
//
// Thread-safety: runs on the statement's task.
#pragma once

#include <cstdint>

struct StatementRecord;

// Reports through the task's error state. The new index id, or 0 on failure.
uint32_t ddl_create_index(StatementRecord* statement);

// Privilege bit of the table lookup (REFERENCES).
inline constexpr uint32_t DDL_INDEX_PRIVILEGE = 0x10;
// The texts of error 416 and of the refused forms.
inline constexpr const char* DDL_TEXT_CLUSTERED_INDEX = "clustered indexes";
