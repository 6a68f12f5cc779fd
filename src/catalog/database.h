// The open database object. Only the few fields the runtime's containers read are declared
// here, as accessors; the object itself comes with the catalog.
//
// Thread-safety: the fields read here change only while the database's exclusive section
// is held (collation change) or before the database admits tasks (block limit).
#pragma once

#include <cstdint>

struct Database;
struct Collation;
struct NameTable;

// The current task's database, nullptr when the task has none.
Database* db_current();
// The largest block of the database's heaps (page size - 52, set by db_set_block_limit).
uint32_t db_block_limit(const Database* db);
// The database's collation (weights and comparisons of its names and texts).
const Collation* db_collation(const Database* db);
// The table of the database's interned names.
NameTable* db_name_table(Database* db);
// The blank-padding flag: string comparisons, keys and hashes pad with blanks when set.
bool db_blank_padding(const Database* db);
// The database's format version.
uint16_t db_format_version(const Database* db);
// The month-name flag: month names written by pictures that begin with F are adjusted from
// the OEM to the ANSI code page (date_fix_month_name_chars).
bool db_month_name_fix(const Database* db);
// Bit 0 of the collation options: LIKE lower key bounds are widened below the prefix.
bool db_like_widen_lower_bound(const Database* db);
// The Java setting of the database (low two bits of its Java state word), creating the
// database's Java state when it has none yet.
uint32_t db_java_setting(Database* db);
