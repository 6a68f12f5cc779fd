// Creating, referencing and releasing a database object without its definition
// (catalog/database_object.h), for code that only holds database pointers.
//
// Thread-safety: references change atomically; see database_object.h.
#pragma once

#include <cstdint>

struct Database;

// A placeholder holding copies of a path and a name (either may be null), marked
// uninitialised, with the creator's reference.
Database* db_create_placeholder(const char* path, const char* name);
// Drops one reference; the last destroys and frees the database. Answers the count left.
int32_t db_release(Database* db);
