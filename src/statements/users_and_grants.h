// GRANT and REVOKE of users, authorities, group memberships, table and column privileges,
// EXECUTE on procedures and login mappings; the verification of logins against
// SYSTAB_USERS; SET USER. Every change is written to the system tables in the current
// connection's transaction (logged and undoable) and then reflected into the loaded
// records of the user directory (statements/authority.h keeps their caches).
//
// Passwords: a statement carries the password text; only its salted digest
// (digest_make_salted over the user name and the password, 36 bytes) is stored, in
// SYSTAB_USERS column 2. A login is checked with digest_check_salted (constant time, no
// case folding). No password is cached, logged or traced; a record keeps at most the fact
// that its user has one.
//
// Thread-safety: the statements run inside the database's exclusive section on the
// connection's task; the record locks protect readers holding references meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "statements/authority.h"

class Connection;
class TableDef;
struct StatementRecord;

// GRANT/REVOKE forms.
enum GrantForm : uint8_t {
  GRANT_FORM_TABLE = 1,
  GRANT_FORM_USERS = 2,
  GRANT_FORM_EXECUTE = 3,
  GRANT_FORM_LOGIN_MAPPING = 6,
};
// Option bits of a GRANT or REVOKE.
inline constexpr uint8_t GRANT_OPT_WITH_GRANT = 0x1;   // WITH GRANT OPTION (letter G)
inline constexpr uint8_t GRANT_OPT_PASSWORDS = 0x2;    // a password list is given
inline constexpr uint8_t GRANT_OPT_BRACKET = 0x8;      // runs in the definition bracket
// The user bits of form 2 (the authority bits, with CONNECT and group membership).
inline constexpr uint8_t GRANT_USER_CONNECT = 0x2;
inline constexpr uint8_t GRANT_USER_MEMBERSHIP = 0x20;

// The reserved login name of login mappings (the mapping used for logins without one of
// their own) and the user names a login may never be mapped to.
inline constexpr const char* LOGIN_DEFAULT_NAME = "default_login";
inline constexpr const char* LOGIN_RESERVED_TARGETS[2] = {USER_NAME_SYSTEM, USER_NAME_PUBLIC};

// One privilege with a column list (UPDATE (a, b), REFERENCES (c), ...).
struct GrantPrivilegeItem {
  uint8_t privilege;
  const char* const* columns;
  uint32_t column_count;
};

// A bound GRANT or REVOKE (built by the binder, or directly by internal callers).
struct GrantStatement {
  uint8_t form = 0;
  uint8_t options = GRANT_OPT_BRACKET;
  // Users (form 2): the user bits, the names, their passwords (same positions; none when
  // password_count is 0) and the groups of a membership grant; the explicit first id of new
  // users (-1 none).
  uint8_t user_bits = 0;
  const char* const* names = nullptr;  // grantees (1, 3), users (2), logins (6)
  uint32_t name_count = 0;
  const char* const* passwords = nullptr;
  uint32_t password_count = 0;
  // The passwords are already salted digests (DIGEST_SIZE bytes each, as the parser makes
  // them from a statement's text, so that no clear password outlives the parse).
  bool passwords_are_digests = false;
  const char* const* groups = nullptr;  // form 2 memberships; form 6 the target user
  uint32_t group_count = 0;
  int64_t first_id = -1;
  // Table privileges (form 1): the table, the table-level bits and the column items.
  TableNameRecord table{nullptr, nullptr};
  uint8_t table_bits = 0;
  const GrantPrivilegeItem* items = nullptr;
  uint32_t item_count = 0;
  // EXECUTE (form 3): the procedure as the procedure cache resolved it (0: not found).
  uint32_t procedure_id = 0;
  uint32_t procedure_owner = 0;
  const char* procedure_name = nullptr;
};

// What statement execution needs of the connection layer (the server installs it): whether
// a user is in use by a live non-internal connection, SET USER, and whether another live
// non-internal connection has a table loaded (a global temporary table it keeps rows of).
// Until installed, the answers are "not available" (291): a user and a table count as in
// use and SET USER is refused.
class UserConnectionServices {
 public:
  virtual ~UserConnectionServices() = default;
  virtual bool user_in_use(Database* db, uint32_t user_id, bool include_current);
  virtual bool set_user(Connection* connection, const char* user_name, bool take_options);
  // Asked inside the database's exclusive section.
  virtual bool table_in_use_elsewhere(Database* db, Connection* connection, TableDef* table);
  // Another live client connection of the database than `connection`: 1 with its login
  // name copied into `user_name` (at most size - 1 bytes), 0 when there is none, -1 with the
  // error recorded.
  virtual int other_client_connection(Database* db, Connection* connection, char* user_name, size_t size);
};
void stmt_set_user_connection_services(UserConnectionServices* services);
// True when no other client connection uses the current database; otherwise false with
// 349 naming that connection's user (or the services' error recorded).
bool stmt_require_sole_connection();
UserConnectionServices* stmt_user_connection_services();

// The statements (kinds 13, 14, 28). Failures are recorded in the task's error state.
void stmt_grant(const GrantStatement& statement);
void stmt_revoke(const GrantStatement& statement);
void stmt_set_user(Connection* connection, const char* user_name, bool take_options);
// A parsed GRANT or REVOKE (statement kinds 13 and 14, the parser's GrantRecord) turned into
// a GrantStatement and run: 0, or -1 with the error recorded. EXECUTE waits for the
// procedure cache's lookup and answers "not available" (291).
int64_t stmt_execute_grant_record(StatementRecord* statement, bool revoke);

// Membership: 1 added; 0 with 424 (a cycle) or 280 (already a member) recorded.
int grant_add_member(uint32_t group_id, uint32_t member_id);
// Removes the (group, member) rows matching (-1 matches every value); false on failure.
bool grant_remove_members(int64_t group_id, int64_t member_id);

// A login: the user's record (referenced) when the name and password match, or, for an
// integrated login without password, when the user has a password; null with 407, 441 or
// 442 recorded.
UserAuth* auth_verify_login(const char* name, const char* password, bool integrated);
// The database user a login maps to: 1 with the name written to `out`, 0 with the error.
int auth_login_mapping_lookup(const char* login, char* out, size_t size);

// A new database's built-in users (SYS, PUBLIC) and their rows.
inline int stmt_create_builtin_users(Database* db) { return users_create_builtin(db); }
