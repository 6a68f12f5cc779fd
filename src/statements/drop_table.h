// DROP TABLE (statement kind 7).
//
// A declared temporary table (the connection's own, TDEF_SUPPLIED_TEMP) is dropped outside
// the definition bracket: the open transaction neither commits nor takes the drop back.
// Its index trees and row pages in the temporary file are given back and the definition
// leaves the connection's list, so the name can be declared again; another connection's
// table of the same name is not touched (each connection finds only its own). Changes to
// the table still in the transaction's undo log are passed over by its rollback and
// commit (catalog/table_rollback.h). The connection's cursors were closed before the
// statement ran, as before every definition.
//
// A stored table is dropped by its owner or a DBA (8312 otherwise) inside the definition
// bracket (the connection's open work commits first), locked exclusively with the tables
// that reference it: every catalog row of the table goes, with the foreign keys of other
// tables that reference it, then its definition and binding (catalog/table_drop.h). Its
// pages are not given back yet (they stay taken, unreachable). The same drop serves the
// drop of a user who owns tables (ddl_install_user_drop).
//
// Thread-safety: runs on the statement's task.
#pragma once

#include <cstdint>

struct StatementRecord;

struct Database;
class TableDef;

// 0, or -1 with the error recorded.
int64_t ddl_drop_table(StatementRecord* statement);
// Drops a stored table (the caller's reference is taken over): ERR_SUCCESS or the error
// recorded.
uint32_t ddl_drop_stored_table(Database* db, TableDef* table);
// Installs the stored-table drop as the catalog's drop of a user's tables
// (catalog/user_drop.h); null removes it.
void ddl_install_user_drop(bool on);
