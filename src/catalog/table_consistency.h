// The consistency check of one table: its catalog rows, its loaded definition and its index
// storage must describe the same table. Used after every change of a table's definition
// (and after a reopen) by the tests of the definition changes and by anyone who suspects a
// definition was left apart from its rows.
//
// What is compared:
// - the SYSTAB_TABLES row: exactly one; its name, creator, first page and primary-key root
//   equal the definition's (name, owner, storage's first page, primary index's root);
// - the SYSTAB_COLUMNS rows: one per column of the definition (by column id), none more;
//   name, type (domain, width and scale as the row states them), nullability and key
//   letter equal the column's; the definition's column count and nullable count equal
//   what its column list holds;
// - the SYSTAB_INDEXES rows: one per index of the definition that is neither the primary
//   key nor a foreign key (by index id); name and root page equal, and the
//   SYSTAB_INDEX_COLUMNS rows name the index's key columns in key order;
// - the index storage: every index (primary key included) has storage whose tree root is
//   the definition's root page; the bound table (when the database binds it) has the
//   definition's indexes, in order, and a row layout with the definition's columns.
//
// Thread-safety: reads only; the caller keeps the table's definition from changing (the
// database's exclusive section or no other task at work).
#pragma once

#include <cstdint>
#include <string>

struct Database;

// True when everything agrees; otherwise false with the first difference described in
// *difference (which table, which object, which field, both values). A table without a
// loaded definition is loaded first (and the load's failure reported as the difference).
bool cat_check_table_consistency(Database* db, uint32_t table_id, std::string* difference);
