// Dropping a user from the catalog: the refusals first, while nothing has changed, then
// everything the user owns and every row that names the user.
//
// The refusals, in order (the first ends the drop, the catalog unchanged):
//  1. databases of format 20 and later: the user created a type marked usable (a domain
//     row of table 25, a Java class whose current row of table 32 is marked usable, or the
//     table-25 row of such a class), or a user message (table 24): ERR_USER_OWNS_TYPES
//     (264, the user's name);
//  2. with run flag DBRUN_FILL_NEXT_IDS_B: a table of the user that a share item (table 20)
//     names: ERR_TABLE_SHARED (147, the table's name);
//  3. a loaded definition of the user's tables that another holder references:
//     ERR_TABLE_IN_USE (127); one of its foreign keys whose primary table has a trigger
//     whose procedure is running: ERR_RUNNING_PROCEDURE (128, the table's name);
//  4. a cached procedure of the user that is running: ERR_RUNNING_PROCEDURE (128, its name);
//  and, before any change, a user who owns tables while no table drop is installed:
//  "not available" (291).
// Then the rows go, in this order: option settings (12), column grants (11) and table grants
// (10) where the user is grantee or grantor, memberships (13) both ways, EXECUTE grants
// (18); with DBRUN_FILL_NEXT_IDS_B the user's link rows (23, 22, 48) and the database's
// special user id when it is this user; with DBRUN_LOGGED_IDS every procedure of the user
// (table 15) through the procedure cache (pcache_drop_and_delete); every event of the user
// (table 51); every table of the user (table 1) through the installed table drop; the login
// mappings to the user (table 30); and last the user's own row (table 9).
//
// Every row goes through the connection's catalog transaction: a failure part way leaves
// the statement's rollback to restore what went.
//
// Thread-safety: inside the database's exclusive section, on the statement's task.
#pragma once

#include <cstdint>

struct Database;

// What dropping a user asks of the layers above the catalog (installed at start-up; null
// members keep the catalog's own behaviour).
struct UserDropServices {
  // Drops a stored table by id (taken with an exclusive lock) with its rows, definitions
  // and storage: ERR_SUCCESS, or the error row recorded. Without it, a user who owns tables
  // is not dropped ("not available").
  uint32_t (*drop_table)(Database* db, uint32_t table_id) = nullptr;
  // Drops an event by name with its schedules and its in-memory state: ERR_SUCCESS, or the
  // error row recorded (ERR_EVENT_NOT_FOUND when not exactly one row of that name went).
  // Without it, the event's schedule rows and its row go (cat_drop_event_rows): no event
  // is held in memory while the event layer is not installed.
  uint32_t (*drop_event)(Database* db, const char* name) = nullptr;
};
void cat_set_user_drop_services(const UserDropServices* services);

// Drops the user: ERR_SUCCESS, or the error row recorded (see above).
uint32_t cat_drop_user(Database* db, uint32_t user_id);

// The catalog part of dropping an event: the schedule rows (table 52) of the event of that
// name, then its row (cat_delete_event_row): ERR_SUCCESS, or the error row recorded.
uint32_t cat_drop_event_rows(Database* db, const char* name);
