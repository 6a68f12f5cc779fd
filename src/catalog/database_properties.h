// What the system and property functions need of the catalog: database properties by
// database number, database names and numbers, users by id and by name, and table names
// by id. Declared here until the catalog module lands; that module implements them.
//
// Thread-safety: each call reads under the catalog's own locks; user objects are
// referenced and released by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

struct Database;

// The text of a database property (cut to size - 1 bytes, terminated); false when the
// database is not open.
bool db_property_text(int database_number, int property, char* buffer, size_t size);
// A database's number (0 to 254) and its name text.
int db_number_of(const Database* db);
const char* db_name_text(const Database* db);

// A user of the current database, referenced; released with db_user_release.
struct CatalogUser;
CatalogUser* db_user_by_id(uint32_t id);
CatalogUser* db_user_by_name(const char* name);
const char* db_user_name(const CatalogUser* user);
uint32_t db_user_id_of(const CatalogUser* user);
void db_user_release(CatalogUser* user);

// The name of the table with that id in the current database (cut and terminated); false
// when there is none.
bool db_table_name_by_id(uint32_t table_id, char* buffer, size_t size);

// The name of the character set in effect: the operating system's character set when the
// character-set registry knows it, else the current database collation's name, else the
// server's default; cut to size - 1 bytes and terminated.
void db_charset_name(char* buffer, size_t size);
// A text of the database (NUL-terminated, owned by the database); null when it has none.
const char* db_current_text(const Database* db);
