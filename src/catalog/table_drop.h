// Dropping a stored table's catalog rows and its loaded definition (the catalog's half of
// DROP TABLE for stored tables).
//
// Every row goes in the current connection's transaction (logged and undoable), after an
// undo record that reads the definition back (and binds the table again) when the drop is
// rolled back. The table's pages are not given back in the transaction, since a rollback
// must find its rows where they were: they go back once it has committed (page_release.h).
//
// Thread-safety: runs on the connection's task inside the definition statement (the
// database's exclusive section, the table locked exclusively).
#pragma once

#include <cstdint>

struct Database;
class TableDef;

// Deletes the table's rows of the catalog: its column and table privileges, its triggers,
// the foreign keys of other tables that reference it (their tables are read again), its own
// foreign keys, indexes, column statistics, columns and its row of the table of tables;
// then unloads its definition and unbinds it. Its indexes and foreign keys are loaded
// first whatever `load_first` says (their trees go back after the commit, see
// page_release.h). 473; 406 when a temporary table has no row; otherwise the error
// recorded. The caller's reference on `table` stays the caller's.
uint32_t cat_drop_table(TableDef* table, bool load_first);
// The same after clearing the task's error; a null definition is refused (413).
uint32_t cat_drop_table_def(Database* db, TableDef* table, bool also_storage);
