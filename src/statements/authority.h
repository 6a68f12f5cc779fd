// Authority checks: who may do what in a database. Every executor of a definition,
// security, administration or data statement asks here before acting: DBA and the other
// authority bits, ownership, table, column and procedure privileges. The answers read
// only memory once a user's record is loaded: the record (catalog/user_directory.h) keeps
// its table grants from its load, and builds its group array, effective-id list and
// procedure grants on first use, until the statements of users_and_grants.h drop them.
//
// The current user is the effective user of the task's connection (the connection layer
// answers its id through conn_user_id); a task without a connection has no user and is
// refused everything but what the Parts grant to start-up work.
//
// Thread-safety: any number of tasks check at once. A record's grant lists are read under
// its `lock` held shared; its lazy caches are built under `lock` held exclusively, test,
// lock, test again. The effective ids are collected one record at a time (each record's
// lock alone), so no two record locks are ever held together and a cycle of groups cannot
// deadlock two collecting tasks. Lock order: Database::users_lock before any record lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalog/user_directory.h"
#include "values/table_access_services.h"

struct Database;
struct TableDef;
class Connection;

// Table privilege bits.
inline constexpr uint8_t PRIV_SELECT = 0x1;
inline constexpr uint8_t PRIV_INSERT = 0x2;
inline constexpr uint8_t PRIV_DELETE = 0x4;
inline constexpr uint8_t PRIV_UPDATE = 0x8;
inline constexpr uint8_t PRIV_REFERENCES = 0x10;
inline constexpr uint8_t PRIV_ALTER = 0x20;
inline constexpr uint8_t PRIV_UPDATE_COLUMNS = 0x40;
// Table-level tests leave PRIV_UPDATE_COLUMNS out.
inline constexpr uint8_t PRIV_TABLE_MASK = 0xbf;

// SYSTAB_TABLE_GRANTS: columns 4 to 10 hold the letters of bits 0x1 .. 0x40 in bit order.
inline constexpr uint32_t TABLE_GRANTS_COL_TABLE = 0;
inline constexpr uint32_t TABLE_GRANTS_COL_GRANTEE = 1;
inline constexpr uint32_t TABLE_GRANTS_COL_GRANTOR = 2;
inline constexpr uint32_t TABLE_GRANTS_COL_TABLE_AGAIN = 3;
inline constexpr uint32_t TABLE_GRANTS_FIRST_LETTER = 4;
inline constexpr uint32_t table_grant_letter_column(uint32_t bit_index) { return TABLE_GRANTS_FIRST_LETTER + bit_index; }
// SYSTAB_COLUMN_GRANTS columns.
inline constexpr uint32_t COLUMN_GRANTS_COL_TABLE = 0;
inline constexpr uint32_t COLUMN_GRANTS_COL_COLUMN = 1;
inline constexpr uint32_t COLUMN_GRANTS_COL_GRANTEE = 2;
inline constexpr uint32_t COLUMN_GRANTS_COL_GRANTOR = 3;
inline constexpr uint32_t COLUMN_GRANTS_COL_PRIVILEGE = 4;
inline constexpr uint32_t COLUMN_GRANTS_COL_GRANTABLE = 5;

struct ColumnGrant {
  uint16_t privileges;
  uint16_t grant_options;
  uint16_t column;
};

// A copy of a table grant made by a DBA (or by user 0 on a user table).
struct GrantorGrant {
  GrantorGrant* next;
  uint32_t grantor;
  uint32_t grantee;
  uint32_t table_id;
  uint8_t privileges;
  uint8_t grant_options;
};

struct TableGrant {
  TableGrant* next;
  uint32_t grantor;
  uint32_t grantee;
  uint32_t table_id;
  uint8_t privileges;
  uint8_t grant_options;
  uint32_t column_count;
  GrantorGrant* grantors;
  ColumnGrant* columns;  // column_count entries
};

struct ProcedureGrant {
  ProcedureGrant* next;
  uint32_t procedure_id;
};

// The server-wide rules of the database-file statements and of LOAD/UNLOAD (set by the
// server from start-up options; 0 = DBA only).
extern int g_file_admin_rule;
extern int g_load_unload_rule;

// Installs the authority module's services: the record hooks of the user directory,
// GrantServices and TableAccessServices. Called once at start-up (tests: per fixture).
void auth_install_services();
void auth_remove_services();

// ---- Grant lists -----------------------------------------------------------------------

// Reads the table grants of SYSTAB_TABLE_GRANTS matching the given values (-1: any) and
// pushes them in front of *list. False with the error recorded.
bool grant_load_table_grants(Database* db, int64_t grantor, int64_t grantee, int64_t table_id, TableGrant** list);
void grant_free_list(TableGrant* list);
bool grant_check(UserAuth* user, uint32_t table_id, int32_t column, uint32_t bits, uint32_t grant_bits);
bool grant_has_table_privilege(UserAuth* user, uint32_t table_id, uint32_t bits);
bool grant_has_privilege_of(UserAuth* user, uint32_t table_id, int32_t column, uint32_t bits, uint32_t grant_bits);
bool grant_has_dba_granted(UserAuth* user, uint32_t table_id, uint32_t bits, uint32_t grant_bits);
// The user's group array (loaded once); null-terminated, or null with an error recorded.
CatalogUser** auth_load_groups(UserAuth* user);
// The user's effective ids (the user, then its groups depth-first, each once), ending -1.
// The list is the record's cache: it stays valid only until group memberships change (a
// GRANT or REVOKE of a membership frees it), so callers outside the database's exclusive
// section take a copy with auth_effective_ids_copy.
const int32_t* auth_effective_ids(UserAuth* user);
// A copy of the effective ids (without the ending -1), taken under the record's lock;
// false with the error recorded.
bool auth_effective_ids_copy(UserAuth* user, std::vector<int32_t>* out);

// ---- The current user ------------------------------------------------------------------

// The effective user of the task's connection, referenced (release with user_release);
// null when the task has none.
UserAuth* auth_current_user();
bool auth_conn_is_dba(Connection* connection, bool audit);
// The DBA test of a given user on a connection: AUTH_DBA, or AUTH_CONNECTION_DBA on a
// connection whose flag bit 0 is set. A null user is never DBA.
bool auth_user_is_dba(UserAuth* user, Connection* connection);
bool auth_has_authority(uint32_t bits, bool audit);
bool auth_is_user_or_dba(uint32_t user_id, bool audit);
// The id of a name: the current user's for null or empty; -1 with 407 recorded when unknown.
int64_t auth_user_id_by_name(const char* name);
const char* auth_login_user_name();
// The ids a name reference is resolved against, ending -1: the current user's effective
// ids (no owner), the current user alone (an empty owner) or the named owner; false when a
// named owner is unknown (407 recorded). A copy, since the cached list may go meanwhile.
bool auth_owner_id_list(const TableNameRecord* name, std::vector<int32_t>* out);
bool auth_can_execute_procedure(UserAuth* user, uint32_t procedure_id);
bool auth_check_table_privilege(TableDef* table, uint32_t bits);
bool auth_check_owner_or_privilege(uint32_t owner_id, uint32_t table_id, uint32_t bits);
// The table of a name reference after the privilege check (bits 0: lookup only), with a
// reference the caller releases; null with the error recorded. Status: 473 found, 292
// refused, else the lookup's.
TableDef* auth_open_table(const TableNameRecord* name, uint32_t bits, uint32_t* status);
TableDef* auth_open_table_def_checked(const TableNameRecord* name, uint32_t bits);
bool auth_file_admin_allowed(Connection* connection);
bool auth_load_unload_allowed(Connection* connection);
bool audit_is_on(Database* db);

// The message recorded (through 425) when a privilege is refused on a table, by bit.
struct PrivilegeMessage {
  uint8_t bit;
  uint32_t message;
};
extern const PrivilegeMessage AUTH_PRIVILEGE_MESSAGES[];

// ---- Cache maintenance (users_and_grants.cpp; the database's exclusive section) ----------

void auth_forget_group_lists(Database* db);
bool auth_drop_user_record(Database* db, UserAuth* user);
void auth_free_user_records(Database* db);
void grant_forget_table(Database* db, uint32_t table_id);
bool grant_refresh_table(UserAuth* user, uint32_t table_id);
// Frees one record's table grants and reloads them all (after a user's drop).
bool grant_reload_all(UserAuth* user);
// Every loaded record's authority, password mark and grants read again from the rows, and
// its group lists dropped (after a rollback of changes the records had taken on).
void auth_reload_user_records(Database* db);
// Drops one procedure from the record's cached procedure grants.
void auth_forget_procedure_grant(UserAuth* user, uint32_t procedure_id);
