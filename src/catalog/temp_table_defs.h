// Temporary table definitions that plan objects own (work tables): a definition of the
// current database outside every table list, its rows in the temporary file, its columns
// added by the owner; the nullable-column count and its limit; and the set-up of an index
// the owner adds, with its storage object (access/index_storage.h).
//
// Thread-safety: a temporary definition belongs to the plan object that made it and is
// used by that object's task only.
#pragma once

#include <cstdint>

struct Database;
struct RowLayout;
class TableDef;
class IndexDef;

// A temporary definition of `db` (the current database when null): kind 4, storage class
// 1, file 15 (the temporary file) with its first page there, no columns, no indexes, id -1,
// loaded, one reference, in no list; `flags` (TDEF_*) are set on it. Null with the error
// recorded (no database, no first page).
TableDef* cat_new_temp_table_def(Database* db, uint32_t flags);
// Ends a definition made by cat_new_temp_table_def: every index's storage gives its pages
// back and goes, then the definition's reference (columns, indexes, the storage use and
// the definition with it). The rows' pages are the owner's to give back first
// (tstore_clear with drop).
void cat_temp_table_def_free(TableDef* table);
// One more nullable column; records error 145 when the null bitmap the row needs would pass
// the smaller of the database's and the server-wide limit.
void cat_table_add_nullable(TableDef* table);
// Derives the key flags of a new index of a temporary definition whose rows are laid out as
// `layout` and attaches its storage object (not yet created: IndexStorage::create). Key
// columns are read from the index's key entries (the column's position, bit 0 of the entry
// flags for ascending). False with the error recorded (no storage, too many key columns).
bool cat_index_setup(IndexDef* index, const RowLayout* layout);
