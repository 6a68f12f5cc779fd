// Catalog maintenance of a table's columns and names: columns added, changed and dropped,
// key membership changed, tables and columns renamed, and the texts of a column or a table
// replaced. The definition statements do their catalog work here.
//
// How a change is kept whole. Every catalog row is changed in the current connection's
// transaction (logged and undoable, schema_upkeep.h), and an undo record made before the
// first row changes unloads the table's definition again when the transaction (or the
// statement's savepoint) is rolled back: the definition is then read back from the restored
// rows, and a bound table is bound again from them (db_table_definition_changed). So the
// rows, the loaded definition and the binding never stay apart, whichever way the
// transaction ends.
//
// Column changes are checked in full against the table's definition and, when the table
// holds rows and its row layout changes, every row is converted once without writing
// anything, before any catalog row changes: a refused change (or a value that no longer
// fits) leaves the rows, the definition and the storage exactly as they were. Then the
// rows of SYSTAB_COLUMNS change, and a table with rows gets new storage: a fresh first page
// and fresh index roots (their SYSTAB_TABLES and SYSTAB_INDEXES cells changed in the
// transaction), into which every row is copied in the new layout with its index entries.
// The old rows are not touched, so a crash or a rollback at any point finds either the old
// rows under the old rows of the catalog or, once the commit's checkpoint is taken
// (TXN_CONN_DEFINITION_PAGES, txn_end.h), the new ones. The old storage's pages go back
// once the change has committed (page_release.h).
//
// Thread-safety: runs on the connection's task inside the definition statement (the
// database's exclusive section, the table locked exclusively).
#pragma once

#include <cstdint>

#include "catalog/catalog_row.h"

struct Database;
class TableDef;
class ColumnDef;

// Kinds of a column change.
inline constexpr int32_t CAT_CHANGE_ADD_COLUMN = 0;
inline constexpr int32_t CAT_CHANGE_MODIFY_COLUMN = 1;
inline constexpr int32_t CAT_CHANGE_DROP_COLUMN = 2;
inline constexpr int32_t CAT_CHANGE_KEY_MEMBERSHIP = 3;

// One change of a column, described by a row of SYSTAB_COLUMNS (positions of the
// database's layout: 0 table id, 1 column id, 2 key letter 'Y', 'M' or 'N', 3 domain,
// 4 nulls letter 'Y', 'N' or 'U' (unchanged), 5 width, 6 scale, and the column name at its
// position). A modification without a domain (position 3 NULL) changes only nullability.
// Texts in the row are the caller's and must outlive the change.
struct CatalogRowChange {
  uint32_t owns_row = 1;  // the node is freed with its list
  CatalogRow row;
  CatalogRowChange* next = nullptr;
  int32_t kind = CAT_CHANGE_ADD_COLUMN;
  uint16_t extra = 0;  // a 16-bit value for an added column's row (user type), 0: none
};

// Appends a change of `table` (its id at row position 0) to the list; the new node.
CatalogRowChange* cat_change_append(CatalogRowChange** list, const TableDef* table);
// Frees every node of the list.
void cat_free_value_list(CatalogRowChange* list);

// Applies the changes (all of one table) in list order: 473, or the first refusal with
// the error recorded and nothing changed:
// - add: 429 a NOT NULL column to a user table holding rows; 365 a nullable key column;
//   434 the name exists; 262 no column id left. The column gets 1 + the highest id (written
//   to the change's row position 1).
// - modify: 404 missing; 419 a type change of a column in an index that foreign keys
//   reference; 365 a key column made nullable.
// - drop: 404 missing; 419 a column an index (or key) uses; 315 a column that the table's
//   check, or another column's check or computed text, names.
// - key membership: 404 missing; 365 a nullable column. Key columns come first in a
//   definition (and in a row): a change that moves columns rewrites the rows.
// With rows: 390 a stored value the new type cannot hold, 365 a NULL in a column made NOT
// NULL.
uint32_t cat_alter_columns(Database* db, CatalogRowChange* changes);
// One column added (cat_alter_columns with one change of kind add); a key column (key
// letter 'Y' or 'M') also gets the table its primary key when it has none
// (cat_create_primary_key), both undone together when the key cannot be built.
uint32_t cat_add_column_and_key(Database* db, const CatalogRow& row);

// The primary key of a stored table whose columns have key columns but which has no
// primary key yet: a tree rooted in a fresh page named by the table's row (primary_root),
// holding an entry for every row. 473 (also when there is nothing to do); a duplicate key
// refuses with the tree's rule (364 to 367) and leaves the row and the definition as they
// were (the tree's pages stay taken).
uint32_t cat_create_primary_key(TableDef* table);

// Sets the primary key of a stored base table that has none: 432 when it has one; 7 (with
// `refuse_system`) for a system table or a table that is not a plain one; then every change
// (all of this table, usually key membership) is checked as cat_alter_columns checks it and
// a refusal changes nothing. Otherwise `key_flags` becomes the table's index option word
// (its row's index_default, when the database's rows have one: the key's tree takes it),
// the changes are applied (the rows moved when the column order changes: key columns come
// first) and the key is built over the rows (cat_create_primary_key). A duplicate key
// (364 to 367) rolls everything back to before the call. 473.
uint32_t cat_set_primary_key(TableDef* table, CatalogRowChange* changes, uint16_t key_flags, bool refuse_system);
// Drops the primary key: 428 when there is none. The key's root leaves the table's row,
// the foreign keys that reference it are dropped with their rows (their tables read
// again), the key's tree leaves the binding (its pages go back once the drop has
// committed, as for dropped indexes), and every key column becomes an ordinary column (rows moved when the
// column order changes). 473, or the failure with everything rolled back.
uint32_t cat_drop_primary_key(TableDef* table);
// cat_set_primary_key with one key-membership change per named column: letter 'M' (the
// second form) or 'Y' (any other letter). 404 a missing column, 365 a nullable one.
uint32_t cat_set_key_columns(TableDef* table, const char* const* names, uint32_t count, char key_letter,
                             uint16_t key_flags, bool refuse_system);
// Like the renames below, these leave the caller's definition as it was: callers look the
// table up again for the new one.

// Renames a table: 434 when its owner has a table of that name; 201 when a SYSTAB_TRIGGERS
// row names the table (its triggers' texts name it); 473 otherwise.
uint32_t cat_rename_table(TableDef* table, const char* new_name);
// Renames a column: 434 when the new name exists, 404 when the old one does not; 473.
uint32_t cat_rename_column(TableDef* table, const char* old_name, const char* new_name);

// A column's texts, each kept in a cell of its SYSTAB_COLUMNS row:
// - its default (the "default" cell, ordinary letter; flag TDEF_HAS_DEFAULT on the table when
//   one is set);
// - its second default text, the expression a computed column is given (the same "default"
//   cell with the computed letter in "column_type", read back as the column's
//   expression_text with COL_COMPUTED set and COL_TEXTS_CARRIED clear; cleared, the cell is
//   empty and the letter ordinary, both flags clear). One cell holds either the default or
//   the expression: setting one replaces the other. 413 for rows of format 36 or older,
//   which read no computed letter;
// - its check text (the "check" cell, at most the database's page size minus one bytes,
//   else 413), read back as check_text.
// Null clears the text. 404 when the column is missing; 473. Like the renames, these leave
// the caller's definition as it was and load the table again from its changed rows: callers
// look the table up again for the new definition.
uint32_t cat_set_column_default_text(TableDef* table, const char* column_name, const char* text);
uint32_t cat_set_column_default_expr(TableDef* table, const char* column_name, const char* text);
uint32_t cat_set_column_compute_text(TableDef* table, const char* column_name, const char* text);
// The table's check text (null clears it); 473.
uint32_t cat_set_table_check(TableDef* table, const char* text);
// Clears the table's check and, in rows of format 20 and later, every column's check text
// (each column row that held one rewritten); 473. Like the setters above, the caller's
// definition stays as it was: the table is loaded again from its rows.
uint32_t cat_clear_table_checks(TableDef* table);

// The row id of a column's SYSTAB_COLUMNS row; false (the slot CAT_NO_ROW_SLOT) when it
// has none.
inline constexpr uint8_t CAT_NO_ROW_SLOT = 255;
bool cat_column_row_id(Database* db, uint32_t table_id, uint32_t column_id, CatalogRowId* out);
// Whether the column is a key column of a unique constraint (not of a foreign key).
bool cat_column_in_unique_key(const TableDef* table, const ColumnDef* column);
