// The user directory of a database: the users (and groups) it has met, loaded on demand
// from SYSTAB_USERS into a list of reference-counted records kept on the Database
// (`users`, guarded by `users_lock`). Connections hold references to their login and
// effective users; the authority checks of statement execution keep their caches (groups,
// effective ids, grants) in the same record, built through the hooks statement execution
// installs (UserAuthHooks).
//
// A record never holds a password: at most the fact that the user's row has a password
// digest (`has_password`), which the login check of an integrated login reads.
//
// `CatalogUser` is the runtime's name of the record (runtime/database_services.h); the
// authority checks call it `UserAuth` and the directory `UserRecord`: one type, three names.
//
// Thread-safety and lock order: `Database::users_lock` (shared to search, upgraded to add,
// exclusive to unlink) is taken before a record's `lock` (its grant caches) or
// `options_lock` (its option sets); a record's two locks are never held together.
// References are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/shared_mutex.h"

struct Database;
struct OptionSet;
struct TableGrant;
struct ProcedureGrant;

// Authority bits of a user (one letter column of its SYSTAB_USERS row each).
inline constexpr uint8_t AUTH_DBA = 0x1;
inline constexpr uint8_t AUTH_RESOURCE = 0x4;
inline constexpr uint8_t AUTH_BIT_8 = 0x8;
inline constexpr uint8_t AUTH_GROUP = 0x10;
inline constexpr uint8_t AUTH_SOLE = 0x40;
inline constexpr uint8_t AUTH_CONNECTION_DBA = 0x80;
// User 0 without a row: DBA, RESOURCE, bit 8 and GROUP.
inline constexpr uint8_t AUTH_BUILTIN_OWNER = AUTH_DBA | AUTH_RESOURCE | AUTH_BIT_8 | AUTH_GROUP;

// Built-in users: 0 owns the system tables; 2 is the group every new user joins.
inline constexpr uint32_t USER_ID_SYSTEM = 0;
inline constexpr uint32_t USER_ID_PUBLIC = 2;
// The names of the built-in users written into a new database's SYSTAB_USERS.
inline constexpr const char* USER_NAME_SYSTEM = "SYS";
inline constexpr const char* USER_NAME_PUBLIC = "PUBLIC";
// The two fixed user names of a database without a file (ids 0 and 1).
inline constexpr const char* NO_FILE_USER_NAMES[2] = {"SYS", "DBA"};

// SYSTAB_USERS column positions.
inline constexpr uint32_t USERS_COL_ID = 0;
inline constexpr uint32_t USERS_COL_NAME = 1;
inline constexpr uint32_t USERS_COL_PASSWORD = 2;
// Letter columns of the authority bits: bit -> column.
struct AuthorityColumn {
  uint8_t bit;
  uint32_t column;
  uint16_t min_format;   // the column exists from this format version on
};
inline constexpr AuthorityColumn USERS_AUTHORITY_COLUMNS[6] = {
    {AUTH_DBA, 4, 0}, {AUTH_RESOURCE, 3, 0}, {AUTH_BIT_8, 5, 0}, {AUTH_GROUP, 6, 0},
    {AUTH_SOLE, 7, 20}, {AUTH_CONNECTION_DBA, 8, 31}};

struct CatalogUser {
  std::atomic<int32_t> refs{0};
  SharedMutexWord lock;                  // the grant caches below
  CatalogUser* next = nullptr;           // Database::users_lock
  std::atomic<uint8_t> authority{0};     // changed inside the database's exclusive section; read by any check
  std::atomic<bool> has_password{false}; // the row has a digest (never the password)
  TableGrant* table_grants = nullptr;    // lock; newest first
  ProcedureGrant* procedure_grants = nullptr;  // lock
  CatalogUser** groups = nullptr;        // lock; null-terminated, each referenced; built on demand
  int32_t* effective_ids = nullptr;      // lock; ends with -1; built on demand
  uint32_t user_id = 0;
  char* name = nullptr;
  Database* db = nullptr;
  SharedMutexWord options_lock;          // the two option sets
  OptionSet* base_options = nullptr;     // options_lock
  OptionSet* merged_options = nullptr;   // options_lock
};
using UserAuth = CatalogUser;
using UserRecord = CatalogUser;

// What statement execution does for a record (installed with user_set_auth_hooks): load
// the user's table grants when the record is built, and free every cache it made. Until
// installed, `load` records "not available" (291) and fails, so no record is handed out
// without its grants.
class UserAuthHooks {
 public:
  virtual ~UserAuthHooks() = default;
  virtual bool load(CatalogUser* user);
  virtual void free_caches(CatalogUser* user);
};
void user_set_auth_hooks(UserAuthHooks* hooks);
UserAuthHooks* user_auth_hooks();

// The loader of a user's own option rows over a copy of the database options (the option
// module installs it; until then "not available", 291).
using UserOptionLoader = bool (*)(OptionSet* set, uint32_t user_id);
void user_set_option_loader(UserOptionLoader loader);

// ---- Lookups (each answer carries one reference, dropped with user_release) --------------

// The record of a user id, loaded from SYSTAB_USERS when not in the list; null when there
// is no such user (no error recorded) or the load failed (error recorded).
CatalogUser* db_user_by_id_in(Database* db, uint32_t user_id);
// The same by name (compared with the database collation).
CatalogUser* db_user_by_name_in(Database* db, const char* name);
// By name, raising 407 with the name when there is none.
CatalogUser* db_user_by_name_required(const char* name);
// A record already in the list (no catalog access), or null.
CatalogUser* db_find_user(Database* db, uint32_t user_id);
CatalogUser* user_add_ref(CatalogUser* user);
void user_release(CatalogUser* user);

// The user's option set: the database options overlaid with the user's rows (a new
// reference); null with the error recorded.
OptionSet* user_effective_options(CatalogUser* user);
void user_drop_cached_options(CatalogUser* user);

// Whether the user's row has a password digest (the row read now); false without a row.
bool user_row_has_password(Database* db, uint32_t user_id);

// Reads the authority byte of a SYSTAB_USERS row (format-gated columns).
uint8_t user_authority_from_row(const struct CatalogRow& row, uint16_t format_version);

// ---- Maintenance (statement execution, under the database's exclusive section) -----------

// Calls `fn` for every loaded record under the list lock held exclusively.
void users_for_each_locked(Database* db, void (*fn)(CatalogUser* user, void* arg), void* arg);
// Unlinks a record (the list's reference dropped); false when another holder still
// references it (after the caller's own reference).
bool users_unlink(Database* db, CatalogUser* user);
// Frees every record at database close.
void users_release(Database* db);

// Writes the rows of the built-in users 0 and 2 into a new database's SYSTAB_USERS and
// makes user 0 a member of nothing; 1 done, 0 with the error recorded.
int users_create_builtin(Database* db);
