// Table, column and unique-constraint rows: what a table definition's parsed parts become
// in the catalog. The table's SYSTAB_TABLES row (written through the catalog's creation of
// a stored table or of a declared temporary table), the type part of a column's
// SYSTAB_COLUMNS row, and the index a UNIQUE table constraint becomes (its SYSTAB_INDEXES
// row and SYSTAB_INDEX_COLUMNS key rows, built by the catalog).
//
// Nothing is written before the catalog call of each operation; rows and lists are freed
// on every path. The callers run inside the definition bracket (definition_bracket.h),
// whose rollback takes back what the catalog wrote when a later step fails.
//
// Thread-safety: runs on the statement's task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalog/catalog_create.h"
#include "catalog/catalog_row.h"

class Connection;
struct ColumnItem;
struct ListCell;

// Table definition flags (the definition statements' own word).
inline constexpr uint16_t DDL_TABLE_PASS_TO_COLUMNS = 0x01;  // handed to the catalog's column addition
inline constexpr uint16_t DDL_TABLE_SECOND_FORM = 0x02;      // the second constraint form
inline constexpr uint16_t DDL_TABLE_TEMPORARY = 0x04;
inline constexpr uint16_t DDL_TABLE_OPTION_8 = 0x08;         // ON COMMIT DELETE ROWS (table row column 4)
inline constexpr uint16_t DDL_TABLE_OPTION_10 = 0x10;        // global temporary mark (table row column 3)
inline constexpr uint16_t DDL_TABLE_GLOBAL = 0x20;           // with DDL_TABLE_TEMPORARY
inline constexpr uint16_t DDL_TABLE_STANDALONE = 0x40;       // bracket the statement itself
inline constexpr uint16_t DDL_TABLE_PROXY = 0x80;            // proxy of an existing remote table

// A declared temporary table: temporary, not global.
inline constexpr bool ddl_is_declared_temp(uint16_t flags) {
  return (flags & DDL_TABLE_TEMPORARY) != 0 && (flags & DDL_TABLE_GLOBAL) == 0;
}

// The table kinds' 4-character kind texts are the catalog's storage-class texts
// (catalog/system_tables.h: CAT_STORAGE_TEXT_LOCAL, _EXTERNAL, _REMOTE).
const char* ddl_storage_kind_text(int32_t storage_kind);

// The texts of error 416 (the forms a table kind or statement does not allow).
inline constexpr const char* DDL_TEXT_SECOND_FORM = "the second constraint form needs a table kept by a storage extension";
inline constexpr const char* DDL_TEXT_REMOTE_TABLE = "remote tables";
inline constexpr const char* DDL_TEXT_PROXY_TABLE = "proxy tables of existing remote tables";
inline constexpr const char* DDL_TEXT_UNIQUE_LETTER = "index uniqueness letters other than N";
inline constexpr const char* DDL_TEXT_REMOTE_COLUMN = "a remote column name on a table that is not remote";
inline constexpr const char* DDL_TEXT_FOREIGN_KEY = "foreign keys in CREATE TABLE";
inline constexpr const char* DDL_TEXT_TABLE_CHECK = "table check conditions (write the check with its column)";

// A constraint index name's buffer (its fixed texts: catalog/system_tables.h).
inline constexpr size_t DDL_INDEX_NAME_SIZE = 128;

// Writes the table row through the catalog: the owner (the current user for a null or
// empty name) must be the current user unless a DBA acts (425, message 8301); owners 0
// and 2 only for user 0 (425, message 8311); a table of that owner and name must not exist
// (434). The new id is in column 0. 1 on success, 0 with the error recorded.
int ddl_write_table_row(Connection* connection, CatalogRow* row, const char* owner, const char* table_name,
                        uint16_t definition_flags, bool has_definition, int32_t storage_kind);

// The domain of a column, when its type names one: the letters and texts that stand for
// the column's own when it gives none.
struct DdlDomain {
  char null_letter = 0;  // 'Y', 'N', 'U'; 0: no domain
  const char* default_text = nullptr;
  const char* check_text = nullptr;
};
// The type part of a column row: primary-key letter N, nullability, type code, width and
// scale, column 7 0. 473, or 318 for a type the database's format does not have.
uint32_t ddl_fill_column_type(CatalogRow* row, const ColumnItem* column, DdlDomain* out_domain);

// One UNIQUE constraint (columns as a list of name texts; second_form for the constraint
// flag 2) becomes an index of the table with its key rows in the table's column order.
// Error recorded on failure.
void ddl_add_unique_constraint(Connection* connection, uint32_t creator, uint32_t table_id, uint32_t file_number,
                               const ListCell* columns, bool second_form, int32_t free_space, const char* table_name,
                               int32_t storage_kind);
// The name of a constraint's index (at most 127 characters and a NUL).
void ddl_constraint_index_name(const char* const* column_names, size_t count, const char* table_name,
                               char out[DDL_INDEX_NAME_SIZE]);
