// Definition support: what every data-definition executor shares. Opening a table for a
// definition change (locked exclusively together with every table whose foreign keys
// reference it), the database-format gates, the lookup of a named database file, the
// validation of a column-name list and the test that a global temporary table is free.
// None of these brackets a statement: executors call them inside their own bracket
// (definition_bracket.h) and exclusive section.
//
// Lock order: the table being changed first, then its referencing tables in the order of
// their SYSTAB_FOREIGN_KEYS rows. Two definition changes of tables that reference each
// other can meet in opposite orders; the lock manager detects the cycle and answers the
// deadlock (286) to one of them, which then fails and ends its bracket.
//
// Thread-safety: runs on the statement's task, with its connection's lock owner.
#pragma once

#include <cstdint>

#include "values/table_access_services.h"

struct Database;
struct ExprNode;
class ExprBuilder;
class TableDef;
class Connection;

// The table kinds and file numbers of the definition statements.
inline constexpr int32_t TABLE_STORE_ORDINARY = 1;
inline constexpr int32_t TABLE_STORE_EXTENSION = 2;
inline constexpr int32_t TABLE_STORE_REMOTE = 3;
// The file number answered when a named database file does not exist or cannot be opened.
inline constexpr uint32_t DBSPACE_NONE = 14;

// The table, locked for a change with its referencing tables; null with the error recorded
// (the table released). Tables below the lockable floor (TABLE_ID_FIRST_LOCKABLE, the one
// floor the lock manager and the catalog share) are returned unlocked.
TableDef* ddl_open_for_change(Database* db, TableDef* table);
// By reference with the privilege check; a declared temporary table is refused with 406;
// with `keep`, a table without the storage flag is returned as it is.
TableDef* ddl_open_table_for_change(const TableNameRecord* name, uint32_t privilege_bits, bool keep);
TableDef* ddl_open_table_ref_for_change(const TableNameRecord* name, uint32_t privilege_bits);
TableDef* ddl_open_table_id_for_change(uint32_t table_id);
// Format gates: 318 with messages 9069 / 9070 below formats 20 / 27.
bool ddl_require_format_20();
bool ddl_require_format_27();
// The file number of a named database file and its storage kind; DBSPACE_NONE with 409.
uint32_t ddl_lookup_dbspace(const char* name, int32_t* storage_kind);
// Every name a column of the table, once; NULL-accepting columns only with `allow_nullable`.
bool ddl_check_column_list(TableDef* table, const char* const* names, uint32_t count, bool allow_nullable);
// A compiled condition must be smaller than the database's largest block (416 otherwise).
// The stored form of a condition is its text (the SQL component prints it back), so its
// compiled size is the length of that text.
bool ddl_check_condition_size(Database* db, uint32_t compiled_size);

// Flag of a condition text: written in a form that only tables of a storage extension take.
inline constexpr uint32_t DDL_CONDITION_EXTENSION_FORM = 0x1;
// The fixed text of 416 for that form on an ordinary table.
inline constexpr const char* DDL_TEXT_CONDITION_FORM = "this form of condition on an ordinary table";

// Compiles a CHECK condition of a definition: the text (as written, or as printed back) is
// parsed as an expression with quoted identifiers on and translated through `builder`
// (whose context resolves the condition's column names) as a truth value that is 0 only
// when the condition is false (unknown passes). Without a text, a domain's check text
// becomes a string literal of the builder; without either, null and no error. Refused: the
// extension form on an ordinary table (416), a text longer than a compiled condition may be
// (416), a text that does not parse or translate (the component's own error). Null with the
// error recorded on refusal.
ExprNode* ddl_compile_condition(Database* db, Connection* connection, int32_t storage_kind, const char* text,
                                uint32_t text_flags, const char* domain_check_text, ExprBuilder* builder);
// Whether a definition may change or drop `table`: a global temporary table (a shared
// definition, each connection's rows its own) that another live client connection has
// loaded, keeping rows of it, may not; the table is released and 346 recorded with its
// name (also when the connection layer cannot answer: 291). Every other table passes.
// Asked inside the database's exclusive section, after ddl_open_for_change.
bool ddl_check_global_temp_free(Connection* connection, Database* db, TableDef* table);
