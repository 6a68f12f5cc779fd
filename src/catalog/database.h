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
class HashTable;
class OrderedMap;

// The current task's database, nullptr when the task has none.
Database* db_current();
// The largest block of the database's heaps (page size - 52, set by db_set_block_limit).
uint32_t db_block_limit(const Database* db);
// The database's collation (weights and comparisons of its names and texts).
const Collation* db_collation(const Database* db);
// The table of the database's interned names.
NameTable* db_name_table(Database* db);
// The database's user types by name (keys are UserTypeKey, values UserType pointers) and
// by 16-bit type id; null while the database has none.
HashTable* db_type_hash(Database* db);
OrderedMap* db_user_type_tree(Database* db);
// The blank-padding flag: string comparisons, keys and hashes pad with blanks when set.
bool db_blank_padding(const Database* db);
// The database's format version.
uint16_t db_format_version(const Database* db);
