// The next-id record of an open database (Database::next_ids), filled at open from the
// catalog: the highest ids of the system tables whose rows the catalog numbers itself, and
// the id of the fixed internal user (DB_INTERNAL_USER_NAME in SYSTAB_USERS).
//
// Thread-safety: filled by the open inside the database's exclusive section; the table-49
// id changes under the same section (catalog changes).
#pragma once

#include <cstdint>

struct Database;

// The fixed internal user's name.
inline constexpr const char DB_INTERNAL_USER_NAME[] = "rowan_internal";

// special_user_id = -1; with run flags 0x10 and 0x20 both set: the highest ids of system
// tables 19, 27 (16-bit), 49 and 47, and special_user_id from the internal user's row;
// with DBRUN_LOGGED_IDS: the highest ids of tables 15 and 17 (0 in read-only mode 2).
void db_load_next_ids(Database* db);
// A positive value makes the table-49 id value - 1.
void cat_next_id_49(Database* db, int64_t value);
// The table-49 id read again from the table.
uint32_t cat_max_id_49(Database* db);
