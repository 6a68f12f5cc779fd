// The catalog rows of procedures, events, schedules, user types, user messages, login
// mappings, share definitions and their items, link users and site entries: removed by key
// when their object goes, and the row of a new share definition.
//
// Every change goes through a logged cursor of the current connection's catalog transaction
// (schema_upkeep.h), so a rollback or a crash before the commit takes it back with the
// other rows of the statement. An operation that must remove exactly one row and finds
// none, or more than one, records its error after the delete: the statement's rollback then
// restores what went. A system table the database file does not store holds no rows.
//
// Status values are error-table rows: ERR_SUCCESS (473), or the error recorded in the task's
// error state.
//
// Thread-safety: on the calling connection's task, inside the database's exclusive section
// (definition statements); the cursors take the catalog's own locks.
#pragma once

#include <cstdint>

struct Database;

// Rows of tables 18 (EXECUTE grants), 16 (parameters) and 15 (the procedure) of a procedure
// id. When the id was the database's highest procedure id, the counter becomes the highest
// id left in table 15 (0 when none is left).
uint32_t cat_delete_procedure_rows(Database* db, uint32_t proc_id);
// Rows of table 17 (triggers) whose id is the procedure id.
uint32_t cat_delete_table17_rows(Database* db, uint32_t proc_id);
// A share definition's rows: its assignments (23), item columns (21), items (20) and its
// own row (19).
uint32_t cat_delete_group19_rows(Database* db, uint32_t share_id);
// The item of a share definition on one table: its columns (21) and the item (20).
uint32_t cat_delete_pair_rows(Database* db, uint32_t share_id, uint32_t table_id);
// A user's assignments (23), link row (22) and link option values (48).
uint32_t cat_delete_user_extra_rows(Database* db, uint32_t user_id);
// The site entries (table 49) of an entry id.
uint32_t cat_delete_table49_rows(Database* db, uint32_t entry_id);
// The event row (table 51) of that name, compared byte for byte; exactly one must go, else
// ERR_EVENT_NOT_FOUND (also when the table cannot be opened).
uint32_t cat_delete_event_row(Database* db, const char* name);
// The schedule row (table 52) of an event; exactly one must go, else ERR_SCHEDULE_NOT_FOUND.
uint32_t cat_delete_schedule_row(Database* db, uint32_t event_id, const char* name);
// The rows of table 52 of an event id.
uint32_t cat_delete_event_schedule_rows(Database* db, uint32_t event_id);
// The user message row (table 24) of a number and a 16-bit language; exactly one must go,
// else ERR_MESSAGE_NOT_FOUND.
uint32_t cat_delete_table24_row(Database* db, uint32_t number, uint32_t language);
// The user type row (table 25) of that name (byte for byte) or of a 16-bit type id; exactly
// one must go, else ERR_JAVA_CLASS_ENTRY_MISSING (265) with the name or the id.
uint32_t cat_delete_type_by_name(Database* db, const char* name);
uint32_t cat_delete_type_by_id(Database* db, uint32_t type_id);
// The login mappings (table 30) of a login name, compared with the database's case rule:
// 1 when any went; 0 with ERR_NO_LOGIN_MAPPING (279, the name) when none did, with
// ERR_LOGIN_MAPPINGS_UNAVAILABLE (330) when the file has no table 30, or with the cursor's
// error.
int cat_delete_table30_rows(Database* db, const char* login);
// Inserts a share definition row (table 19): the next share id (the database's counter
// plus one), the owner and the name, and for formats 41 and later (not 1000..1006) the kind
// text of kind 0, 1 or 2 (CAT_SHARE_KIND_TEXTS). The new id, or -1 with ERR_VARIABLE_DECLARED
// (434, the name) recorded when the insert failed; the counter is then as before.
int64_t cat_add_table19_row(Database* db, uint32_t owner, const char* name, uint32_t kind);
