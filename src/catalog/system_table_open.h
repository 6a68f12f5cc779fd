// The definitions of system tables 1..7 at database open: first built from the registry's
// descriptions (the bootstrap catalog, system_tables.h), then rebuilt from their own rows
// in SYSTAB_TABLES and SYSTAB_COLUMNS and installed as the database's system definitions
// (DbDictionary::system_defs), which the catalog uses afterwards.
//
// Thread-safety: these run while the database opens, before any other task uses it.
#pragma once

#include <cstdint>

struct Database;
class TableDef;

// Builds the bootstrap definitions and installs them (outside every list).
void cat_build_bootstrap_tables(Database* db);
// Rebuilds the definitions of tables 1..7 from their rows, loads their columns and
// installs them; the last installed definition, or null when SYSTAB_TABLES holds no row
// for them (nothing installed).
TableDef* cat_load_system_tables(Database* db);
// The columns of the listed definitions of system tables from SYSTAB_COLUMNS.
void cat_load_system_columns(Database* db);
// Installs a definition as the database's system definition of its id (the previous one
// freed), marked TDEF_SYSTEM_DEF, with a reference of its own.
void cat_install_system_table(Database* db, TableDef* table);
// The installed system definition of id n (1..7), or null; no reference taken.
TableDef* cat_system_table_def(Database* db, uint32_t n);
