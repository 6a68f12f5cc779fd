// CREATE TABLE (statement kinds 2 and 64), DECLARE LOCAL TEMPORARY TABLE (65 and 66) and
// tables made from a query's result columns (108).
//
// The executor chooses the table's storage kind, writes the table row, its column rows and
// the indexes of its UNIQUE constraints (table_rows.h), and undoes the table when any step
// fails: a stand-alone statement runs in the definition bracket (definition_bracket.h), so
// its rollback takes back every catalog row written; the loaded definition is dropped
// (cat_drop_table_by_id). A declared temporary table changes only the connection's own
// table list, and is unlinked from it on failure.
//
// Refused before anything is written: foreign keys (their statement support is not built:
// ERR_NOT_SUPPORTED naming them), table check conditions (this catalog keeps checks with
// their columns: a column's check must be kept with it by the parse options), remote
// locations (416: no remote-table component exists) and tables kept by a storage extension
// (none exists: "not available").
//
// Thread-safety: runs on the statement's task; the database's exclusive section is held
// from the authority check to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog_row.h"

struct StatementRecord;
class Connection;

// The table id, or -1 with the error recorded. `standalone`: the statement brackets
// itself (a CREATE TABLE of its own; CREATE SCHEMA brackets its items together).
int64_t ddl_create_table(StatementRecord* statement, bool from_procedure, bool standalone = true);

// One result column of a prepared query as its description gives it.
struct DdlResultColumn {
  const char* select_name = nullptr;     // the select list's own name, or null
  const char* described_name = nullptr;  // the described column name, or null
  int32_t type_code = 0;
  int64_t width = 0;
  int32_t scale = 0;
  bool nullable = true;
};

// The names of the result columns, in order: the select list's name, else the described
// name, else the default name (and count: CAT_DEFAULT_COLUMN_NAME).
std::vector<std::string> ddl_result_column_names(const DdlResultColumn* columns, size_t count);

// Adds one column row per result column to a new table (its id in column 0 of
// `table_row`); with an explicit list of names (as many as the result columns, else 430
// and the table dropped), those names. False with the error recorded (the table dropped).
bool ddl_add_result_columns(Connection* connection, const CatalogRow& table_row, const char* const* explicit_names,
                            size_t explicit_count, const DdlResultColumn* columns, size_t count);

// The CREATE TABLE text a table kept by a storage extension is made with: every name a
// quoted identifier (a double quote doubled), so that no name can change the statement.
std::string ddl_create_statement_text(const char* owner, const char* table, const DdlResultColumn* columns,
                                      size_t count);
// A name as a quoted identifier.
std::string ddl_quote_identifier(const char* name);

// CREATE TABLE ... AS / SELECT ... INTO a temporary table: the query's plan is prepared by
// the statement preparation (cur_prepare_query_quiet), which is not reachable from here
// yet: "not available" (291). The table id, or -1.
int64_t ddl_create_table_from_query(StatementRecord* statement, bool from_procedure);

// The executors of this folder by statement kind, for the statement switch that reaches
// them (2 and 64 CREATE TABLE, 65 and 66 declared temporary tables, 3 CREATE INDEX, 108 a
// table made from a query, 13 GRANT and 14 REVOKE): the statement's result (a table or index id, or -1 / 0 with
// the error recorded), or null for a kind this folder does not execute.
using DefinitionExecutor = int64_t (*)(StatementRecord* statement);
DefinitionExecutor stmt_definition_executor(int32_t kind);
