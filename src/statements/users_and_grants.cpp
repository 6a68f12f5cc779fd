/*
 * Runs GRANT and REVOKE against the user, group, login-mapping and privilege rows of the system
 * tables, and keeps loaded user records in step with those rows. stmt_execute_grant_record turns a
 * parsed statement into a GrantStatement; stmt_grant or stmt_revoke then picks by its form the
 * function that works through the names in order. Both go through run_statement, which opens the
 * optional definition bracket, enters the engine, runs the body and, after a failure inside a
 * bracket, reloads the user records. The bodies report failure through the error state, not a
 * return value. The login check and login-mapping lookup read the same rows, and questions about
 * other connections go to a replaceable UserConnectionServices object.
 */
#include "statements/users_and_grants.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "catalog/audit_records.h"
#include "catalog/catalog_object_rows.h"
#include "catalog/catalog_row.h"
#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/user_drop.h"
#include "runtime/database_services.h"
#include "runtime/digest.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "runtime/names.h"
#include "runtime/properties.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "statements/definition_bracket.h"
#include "values/table_cursor_services.h"

namespace {

// In force until stmt_set_user_connection_services installs another object, and again when that is
// called with null, so the pointer below is never null.
UserConnectionServices g_default_connection_services;
std::atomic<UserConnectionServices*> g_connection_services{&g_default_connection_services};

// Terminated one-character strings, so they can be handed over as text; the writers pass length 1,
// which keeps the terminator out of the stored cell.
constexpr char kLetterNo[2] = {CAT_LETTER_NO, 0};
constexpr char kLetterYes[2] = {CAT_LETTER_YES, 0};
constexpr char kLetterGrant[2] = {CAT_LETTER_GRANT, 0};

// The id limit of new users: 0x8000 with 16-bit catalog ids, 0xFFFFFFF0 with 32-bit ones.
uint32_t user_id_limit(Database* db) { return dbcap_wide_ids(db->capability_word()) ? 0xFFFFFFF0u : 0x8000u; }

Database* current_db() { return db_current(); }

// One column condition of a row search. find_row uses the value as it stands, while delete_rows
// reads a negative value as "no condition on this column".
struct Key {
  uint32_t column;
  int64_t value;
};

// The first row of a system table matching the keys: 1 found (row and id), 0 none, -1 failed.
int find_row(Database* db, uint32_t table, std::initializer_list<Key> keys, CatalogRow* row, CatalogRowId* at) {
  CatalogRead* c = tcur_open_catalog(db, table);
  if (c == nullptr) return -1;
  for (const Key& k : keys) tcur_key_value(c, k.column, k.value);
  const int found = tcur_fetch_row(c, row, at);
  tcur_close(c);
  // A fetch result other than 1 can mean the end of the rows or a failure; only the pending error
  // tells them apart. The cursor is already closed by then, so both ways out leave nothing open.
  if (found != 1 && err_pending()) return -1;
  return found == 1 ? 1 : 0;
}

// Deletes the rows matching the keys (a negative value matches every value); the count,
// or -1 with the error recorded. Logged and undoable, as every catalog change.
int32_t delete_rows(Database* db, uint32_t table, std::initializer_list<Key> keys) {
  CatalogStore* store = cat_store_of(db);
  if (store == nullptr || cat_store_table(store, table) == nullptr) {
    service_unavailable("rows of a system table the database does not store");
    return -1;
  }
  // Room for eight real conditions. Wildcards are skipped before the count is tested, so they take
  // no slot: {{0, 7}, {1, -1}} leaves one condition and matches each row with 7 in column 0.
  CatRowKey matching[8];
  uint32_t count = 0;
  for (const Key& k : keys) {
    if (k.value < 0) continue;
    if (count == 8) {
      err_set(ERR_FATAL);
      return -1;
    }
    matching[count++] = CatRowKey{k.column, k.value};
  }
  return cat_delete_rows_matching(db, table, matching, count);
}

bool set_cell_text(Database* db, CatalogRowId at, uint32_t table, uint32_t column, const char* text, uint32_t length) {
  // The cell only points at the caller's text, which must stay valid until cat_row_set_column
  // returns.
  CatalogCell cell{false, 0, text, length};
  return cat_row_set_column(db, at, table, column, &cell);
}

bool set_letter(Database* db, CatalogRowId at, uint32_t table, uint32_t column, const char* letter) {
  return set_cell_text(db, at, table, column, letter, 1);
}

// The text of a row's cell copied into a buffer (terminated, cut to size - 1).
void cell_text(const CatalogRow& row, uint32_t column, char* out, size_t size) {
  uint32_t length = 0;
  const char* text = row.text(column, &length);
  // size must be at least 1, or size - 1 would wrap around. A 129-byte buffer takes up to 128
  // bytes of text, and a cell without text gives an empty string.
  const size_t n = text == nullptr ? 0 : (length < size - 1 ? length : size - 1);
  if (n != 0) std::memcpy(out, text, n);
  out[n] = '\0';
}

// ---- Users ------------------------------------------------------------------------------

// The lowest free user id from `from` upward (ids in SYSTAB_USERS order); 0 when none is
// left below the limit.
uint32_t free_user_id(Database* db, uint32_t from) {
  // Collects the ids in use first and then tries candidates upward, which fills gaps: with 101,
  // 102 and 104 used and from = 101 the answer is 103.
  std::vector<uint32_t> used;
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_USERS);
  if (c == nullptr) return 0;
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(c, &row, &at) == 1) used.push_back(static_cast<uint32_t>(row.number(USERS_COL_ID)));
  tcur_close(c);
  // An interrupted scan would leave ids out of the list and could hand out one that is taken. The
  // result 0 therefore stands for both a failure and a full range, and the caller asks err_pending
  // which it was.
  if (err_pending()) return 0;
  const uint32_t limit = user_id_limit(db);
  for (uint32_t id = from; id < limit; ++id) {
    bool taken = false;
    for (uint32_t u : used) taken = taken || u == id;
    if (!taken) return id;
  }
  return 0;
}

// The user name goes into the digest together with the password, so a later check must supply
// exactly the same name text. Callers pass the name as stored in the user row.
bool make_digest(const char* user_name, const char* password, uint8_t digest[DIGEST_SIZE]) {
  if (!digest_make_salted(digest, user_name, std::strlen(user_name), password, std::strlen(password), false)) {
    service_unavailable("random salt");
    return false;
  }
  return true;
}

// Inserts the row of a new user: id, name, no password, LETTER_NO in every letter column.
bool insert_user_row(Database* db, uint32_t id, const char* name) {
  CatalogRow row;
  row.set_number(USERS_COL_ID, id);
  row.set_text(USERS_COL_NAME, name);
  row.set_null(USERS_COL_PASSWORD);
  const uint16_t format = db_format_version(db);
  for (const AuthorityColumn& a : USERS_AUTHORITY_COLUMNS) {
    // Letter columns newer than the database's format are left out of the row; the grant and
    // revoke loops apply the same test before they write one.
    if (format >= a.min_format) row.set_text(a.column, kLetterNo, 1);
  }
  CatalogRowId at;
  return cat_insert_system_row(db, &at, SYSTAB_USERS, row, true) == 1;
}

// The SOLE authority's holder: the database records one user (special_user_id).
bool take_sole_authority(Database* db, uint32_t user_id) {
  // A recorded holder blocks the grant only while that user still exists. With 105 recorded, a
  // grant to 105 passes again, a grant to 107 is refused with the name of 105, and if 105 is gone
  // 107 takes over. A negative value means nobody holds it.
  if (db->special_user_id >= 0 && static_cast<uint32_t>(db->special_user_id) != user_id) {
    CatalogUser* holder = db_user_by_id_in(db, static_cast<uint32_t>(db->special_user_id));
    if (holder != nullptr) {
      err_raise1(ERR_SOLE_AUTHORITY_HELD, holder->name);
      user_release(holder);
      return false;
    }
  }
  db->special_user_id = static_cast<int32_t>(user_id);
  return true;
}

bool user_in_use(Database* db, uint32_t id, bool include_current) {
  // The default services answer true here, so until real ones are installed the statements that
  // ask are refused.
  return stmt_user_connection_services()->user_in_use(db, id, include_current);
}

// One user of GRANT CONNECT / authorities / membership.
bool grant_one_user(Database* db, const GrantStatement& s, uint32_t index, uint32_t* next_explicit_id,
                    bool* dba_changed) {
  // The order is: check the right to grant, find or create the user row, read it back for its row
  // id, write letters, password and memberships, and only then update the loaded record. A failure
  // on the way leaves that record's bits as they were. For a new user the record pointer stays
  // null throughout, so only rows are written.
  const char* name = s.names[index];
  // The password list may be shorter than the name list. A name beyond its end has no password
  // here and keeps the stored one, because clearing needs an entirely empty list.
  const char* password = s.password_count > index ? s.passwords[index] : nullptr;
  CatalogUser* user = db_user_by_name_in(db, name);
  if (user == nullptr && err_pending()) return false;
  // A user may change its own password with CONNECT alone; everything else needs DBA.
  UserAuth* me = auth_current_user();
  // The comparison is for equality, not a bit test: CONNECT combined with another authority or
  // with membership is no longer a mere change of one's own password and needs DBA.
  const bool self = user != nullptr && me != nullptr && me->user_id == user->user_id && s.user_bits == GRANT_USER_CONNECT;
  user_release(me);
  if (!auth_has_authority(AUTH_DBA, true) && !self) {
    user_release(user);
    err_raise_message(MSG_GRANT_NOT_ALLOWED, name);
    return false;
  }
  uint32_t id;
  if (user != nullptr) {
    id = user->user_id;
    // A plain CONNECT, such as a password change, is allowed while the user is connected;
    // authority and membership changes are not.
    if (s.user_bits != GRANT_USER_CONNECT && user_in_use(db, id, false)) {
      err_raise1(ERR_USER_IN_USE, name);
      user_release(user);
      return false;
    }
  } else {
    // Only CONNECT creates a user. Granting DBA or a membership to an unknown name ends here as
    // not found.
    if ((s.user_bits & GRANT_USER_CONNECT) == 0) {
      err_raise1(ERR_QUALIFIER_NOT_FOUND, name);
      return false;
    }
    // The counter is shared by the names of the statement and moves only for new users: a first id
    // of 200 with three new names gives 200, 201 and 202, and an existing name in between uses up
    // none. Zero means no id was requested.
    if (*next_explicit_id != 0) {
      id = (*next_explicit_id)++;
    } else {
      // In either of the two run modes tested the search starts at 3. Otherwise it starts at 101,
      // so an automatic choice leaves 3 to 100 alone.
      const uint32_t start = (db->run_flags.load(std::memory_order_relaxed) & (DBRUN_READONLY_MODE | DBRUN_MODE3)) != 0
                                 ? 3u
                                 : 101u;
      id = free_user_id(db, start);
      if (id == 0) {
        // No id is left below the limit: refused (never a reuse of a built-in id).
        if (!err_pending()) err_raise1(ERR_VALUE_OUT_OF_RANGE, name);
        return false;
      }
    }
    // Needed for explicitly requested ids, since the search above already stays below the limit.
    // With 16-bit catalog ids 32767 is the last one accepted and 32768 is refused.
    if (id >= user_id_limit(db)) {
      err_raise1(ERR_VALUE_OUT_OF_RANGE, name);
      return false;
    }
    if (!insert_user_row(db, id, name)) return false;
    // Each new user joins PUBLIC at once, which is how it comes by whatever is granted to PUBLIC.
    if (grant_add_member(USER_ID_PUBLIC, id) == 0) return false;
  }
  CatalogRow row;
  CatalogRowId at;
  // Looks the row up again even if it was just inserted, because the column writes below need its
  // row id and the digest needs the stored name.
  if (find_row(db, SYSTAB_USERS, {{USERS_COL_ID, id}}, &row, &at) != 1) {
    user_release(user);
    if (!err_pending()) err_raise1(ERR_QUALIFIER_NOT_FOUND, name);
    return false;
  }
  char row_name[129];
  // The digest is made with the name as stored, not as typed in the statement. auth_verify_login
  // also takes it from the row; if the two texts differed, the right password would not match.
  cell_text(row, USERS_COL_NAME, row_name, sizeof(row_name));
  if (password != nullptr && (id == USER_ID_SYSTEM || id == USER_ID_PUBLIC)) {
    user_release(user);
    err_raise_message(MSG_BUILTIN_USER_PASSWORD, name);
    return false;
  }
  const char* letter = (s.options & GRANT_OPT_WITH_GRANT) != 0 ? kLetterGrant : kLetterYes;
  const uint16_t format = db_format_version(db);
  uint8_t granted = 0;
  for (const AuthorityColumn& a : USERS_AUTHORITY_COLUMNS) {
    // An authority the database's format has no column for is passed over without an error and
    // stays out of granted, so the loaded record does not claim it either.
    if ((s.user_bits & a.bit) == 0 || format < a.min_format) continue;
    // The claim on the database comes before the letter is written, so a refusal leaves this
    // user's SOLE letter unchanged.
    if (a.bit == AUTH_SOLE && !take_sole_authority(db, id)) {
      user_release(user);
      return false;
    }
    if (!set_letter(db, at, SYSTAB_USERS, a.column, letter)) {
      user_release(user);
      return false;
    }
    granted |= a.bit;
  }
  if (password != nullptr) {
    uint8_t digest[DIGEST_SIZE];
    // Copies exactly DIGEST_SIZE bytes, so whoever sets passwords_are_digests must have checked
    // the length; stmt_execute_grant_record does so for parsed statements.
    if (s.passwords_are_digests) std::memcpy(digest, password, DIGEST_SIZE);
    if ((!s.passwords_are_digests && !make_digest(row_name, password, digest)) ||
        !set_cell_text(db, at, SYSTAB_USERS, USERS_COL_PASSWORD, reinterpret_cast<const char*>(digest), DIGEST_SIZE)) {
      user_release(user);
      return false;
    }
  } else if ((s.user_bits & GRANT_USER_CONNECT) != 0 && s.password_count == 0) {
    // CONNECT with no password list at all removes a stored password. The null cell makes a later
    // login with a password fail, as auth_verify_login refuses a row without one.
    if (!cat_row_set_column(db, at, SYSTAB_USERS, USERS_COL_PASSWORD, nullptr)) {
      user_release(user);
      return false;
    }
  }
  if ((s.user_bits & GRANT_USER_MEMBERSHIP) != 0) {
    for (uint32_t g = 0; g < s.group_count; ++g) {
      CatalogUser* group = db_user_by_name_in(db, s.groups[g]);
      if (group == nullptr) {
        err_raise1(ERR_QUALIFIER_NOT_FOUND, s.groups[g]);
        user_release(user);
        return false;
      }
      // The flag and the id are copied out so that the group's reference can be released before
      // the checks, whose error paths then only have the user left to release.
      const bool is_group = (group->authority & AUTH_GROUP) != 0;
      const uint32_t group_id = group->user_id;
      user_release(group);
      if (!is_group) {
        err_raise1(ERR_NOT_A_GROUP, s.groups[g]);
        user_release(user);
        return false;
      }
      if (grant_add_member(group_id, id) == 0) {
        user_release(user);
        return false;
      }
    }
  }
  // Set only when the user becomes DBA through this statement; granting DBA to someone who already
  // has it causes no reload.
  if ((granted & AUTH_DBA) != 0 && (user == nullptr || (user->authority & AUTH_DBA) == 0)) *dba_changed = true;
  if (user != nullptr) {
    // Reached only after the rows were written. The password flag follows the same two cases as
    // the password cell: set with a new password, cleared by CONNECT without a list, otherwise
    // unchanged.
    user->authority |= granted;
    if (password != nullptr) user->has_password.store(true, std::memory_order_relaxed);
    else if ((s.user_bits & GRANT_USER_CONNECT) != 0 && s.password_count == 0)
      user->has_password.store(false, std::memory_order_relaxed);
    user_release(user);
  }
  return true;
}

void reload_all_grants(Database* db) {
  // Works in two passes: the walk only collects the records, taking a reference to each, and the
  // reloads run after it has ended. The references keep the records alive in between and are given
  // back one by one.
  std::vector<CatalogUser*> records;
  users_for_each_locked(
      db, [](CatalogUser* u, void* arg) { static_cast<std::vector<CatalogUser*>*>(arg)->push_back(user_add_ref(u)); },
      &records);
  for (CatalogUser* u : records) {
    grant_reload_all(u);
    user_release(u);
  }
}

void grant_users(Database* db, const GrantStatement& s) {
  // Zero or a negative first id means none was requested, and grant_one_user then searches for a
  // free one.
  uint32_t next_id = s.first_id > 0 ? static_cast<uint32_t>(s.first_id) : 0;
  bool dba_changed = false;
  for (uint32_t i = 0; i < s.name_count; ++i) {
    // The first name that fails ends the statement. Rows written for earlier names are not undone
    // here; that is left to the bracket in run_statement.
    if (!grant_one_user(db, s, i, &next_id, &dba_changed)) break;
  }
  // The loaded grants keep copies of those made by DBAs (grant_has_dba_granted): a user
  // who became DBA makes its earlier grants count there.
  if (dba_changed && !err_pending()) reload_all_grants(db);
}

void revoke_users(Database* db, const GrantStatement& s) {
  for (uint32_t i = 0; i < s.name_count; ++i) {
    const char* name = s.names[i];
    if (!auth_has_authority(AUTH_DBA, true)) {
      err_raise_message(MSG_REVOKE_NOT_ALLOWED, name);
      return;
    }
    CatalogUser* user = db_user_by_name_in(db, name);
    if (user == nullptr) {
      err_raise1(ERR_QUALIFIER_NOT_FOUND, name);
      return;
    }
    const uint32_t id = user->user_id;
    // Revoking CONNECT drops the user altogether. The branch below ends with continue, so other
    // bits in the same statement need no separate handling.
    const bool connect = (s.user_bits & GRANT_USER_CONNECT) != 0;
    if (connect && (id == USER_ID_SYSTEM || id == USER_ID_PUBLIC)) {
      user_release(user);
      err_raise_message(MSG_REVOKE_NOT_ALLOWED, name);
      return;
    }
    // A drop asks with include_current set, a lesser revoke without it.
    if (user_in_use(db, id, connect)) {
      user_release(user);
      err_raise1(ERR_USER_IN_USE, name);
      return;
    }
    if (connect) {
      // The user's rows and everything the user owns (catalog/user_drop.h).
      if (cat_drop_user(db, id) != ERR_SUCCESS) {
        user_release(user);
        return;
      }
      // Keeps the database from recording a dropped user as the SOLE holder.
      if (db->special_user_id == static_cast<int32_t>(id)) db->special_user_id = -1;
      // The order matters: the record is taken out of the database's set while our reference still
      // holds it, then released, and only then are the remaining records reloaded, so the reload
      // does not meet the dropped one.
      auth_drop_user_record(db, user);
      user_release(user);  // the last reference: the record goes
      // The dropped user may have granted privileges to others, so the remaining records are read
      // again from the rows that are left.
      reload_all_grants(db);
      continue;
    }
    CatalogRow row;
    CatalogRowId at;
    if (find_row(db, SYSTAB_USERS, {{USERS_COL_ID, id}}, &row, &at) != 1) {
      user_release(user);
      if (!err_pending()) err_raise1(ERR_QUALIFIER_NOT_FOUND, name);
      return;
    }
    const uint16_t format = db_format_version(db);
    for (const AuthorityColumn& a : USERS_AUTHORITY_COLUMNS) {
      if ((s.user_bits & a.bit) == 0 || format < a.min_format) continue;
      if (!set_letter(db, at, SYSTAB_USERS, a.column, kLetterNo)) {
        user_release(user);
        return;
      }
      // The -1 matches any member: a user that stops being a group loses its whole member list,
      // not just the flag.
      if (a.bit == AUTH_GROUP && !grant_remove_members(id, -1)) {
        user_release(user);
        return;
      }
      if (a.bit == AUTH_SOLE && db->special_user_id == static_cast<int32_t>(id)) db->special_user_id = -1;
    }
    if ((s.user_bits & GRANT_USER_MEMBERSHIP) != 0) {
      for (uint32_t g = 0; g < s.group_count; ++g) {
        const int64_t group_id = auth_user_id_by_name(s.groups[g]);
        // Taking out someone who is not a member is no error here: no row matches, the count is 0,
        // and only a negative count is a failure.
        if (group_id < 0 || !grant_remove_members(group_id, id)) {
          user_release(user);
          return;
        }
      }
    }
    // Must be read before the next statement clears the bit, or the reload below would never run.
    const bool was_dba = (user->authority & AUTH_DBA) != 0;
    // CONNECT and MEMBERSHIP are kinds of statement, not authorities, so they are masked out
    // before the complement. For a revoke of MEMBERSHIP alone the inner value is 0, the complement
    // keeps each bit, and the authority stays as it was.
    user->authority &= static_cast<uint8_t>(~(s.user_bits & ~(GRANT_USER_CONNECT | GRANT_USER_MEMBERSHIP)));
    user_release(user);
    // The copies of grants made by DBAs go with the authority (grant_has_dba_granted).
    if (was_dba && (s.user_bits & AUTH_DBA) != 0) reload_all_grants(db);
  }
}

// ---- Login mappings ------------------------------------------------------------------------

bool same_name(Database* db, const char* a, const char* b) { return cset_compare_names(a, b, db_collation(db)) == 0; }

// The mapping row of a login: 1 found, 0 none, -1 failed (330 when the table is unavailable).
int find_mapping(Database* db, const char* login, CatalogRow* row, CatalogRowId* at, char* found_name, size_t size) {
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_LOGIN_MAPPINGS);
  if (c == nullptr) {
    err_set(ERR_LOGIN_MAPPINGS_UNAVAILABLE);
    return -1;
  }
  int found = 0;
  // Walks the rows and compares under the database's collation, so a login matches whenever the
  // collation treats the two names as equal, even if the bytes differ.
  while (tcur_fetch_row(c, row, at) == 1) {
    // Rows that do not match overwrite the caller's row, position and name as well, so these
    // outputs mean something only when the result is 1.
    cell_text(*row, 0, found_name, size);
    if (same_name(db, found_name, login)) {
      found = 1;
      break;
    }
  }
  tcur_close(c);
  if (found == 0 && err_pending()) return -1;
  return found;
}

bool map_login(Database* db, const char* login, const char* target) {
  // The default login may be mapped only to the user of that same name; with another target it is
  // refused before any row is read.
  if (same_name(db, login, LOGIN_DEFAULT_NAME) && !same_name(db, target, LOGIN_DEFAULT_NAME)) {
    err_raise(ERR_DEFAULT_LOGIN_MAPPING);
    return false;
  }
  for (const char* reserved : LOGIN_RESERVED_TARGETS) {
    if (same_name(db, target, reserved)) {
      err_raise1(ERR_LOGIN_TARGET_RESERVED, target);
      return false;
    }
  }
  CatalogRow row;
  CatalogRowId at;
  char found[129];
  const int present = find_mapping(db, login, &row, &at, found, sizeof(found));
  if (present < 0) return false;
  // An existing row blocks the mapping only while it points to a user that still exists. A row
  // with a null user, or one whose user is gone, is reused by the update at the end.
  if (present == 1 && !row.is_null(1)) {
    CatalogUser* mapped = db_user_by_id_in(db, static_cast<uint32_t>(row.number(1)));
    if (mapped != nullptr) {
      err_raise2(ERR_LOGIN_ALREADY_MAPPED, login, mapped->name);
      user_release(mapped);
      return false;
    }
  }
  CatalogUser* user = db_user_by_name_in(db, target);
  if (user == nullptr) {
    err_raise1(ERR_QUALIFIER_NOT_FOUND, target);
    return false;
  }
  // Serves both endings: the whole row is inserted for a new login, while for an existing row only
  // its cell 1, the user id, is written over the old value.
  CatalogRow fresh;
  fresh.set_text(0, login);
  fresh.set_number(1, user->user_id);
  user_release(user);
  if (present == 1) return cat_row_set_column(db, at, SYSTAB_LOGIN_MAPPINGS, 1, &fresh.cells[1]);
  return cat_insert_system_row(db, &at, SYSTAB_LOGIN_MAPPINGS, fresh, true) == 1;
}

void grant_login_mappings(Database* db, const GrantStatement& s) {
  for (uint32_t i = 0; i < s.name_count; ++i) {
    if (!auth_has_authority(AUTH_DBA, true)) {
      err_raise_message(MSG_GRANT_NOT_ALLOWED, s.names[i]);
      return;
    }
    // Without a target the login is mapped to the user of the same name. With one, the first
    // target serves each login in the statement.
    const char* target = s.group_count > 0 ? s.groups[0] : s.names[i];
    if (!map_login(db, s.names[i], target)) return;
  }
}

void revoke_login_mappings(Database* db, const GrantStatement& s) {
  for (uint32_t i = 0; i < s.name_count; ++i) {
    if (!auth_has_authority(AUTH_DBA, true)) {
      err_raise_message(MSG_REVOKE_NOT_ALLOWED, s.names[i]);
      return;
    }
    // Every row of this login goes, names that differ in letter case only included
    // (catalog/catalog_object_rows.h: 279 when none, 330 without the table).
    if (cat_delete_table30_rows(db, s.names[i]) == 0) return;
  }
}

// ---- Table privileges ------------------------------------------------------------------------

const ColumnDef* column_by_name(const TableDef* table, const char* name) {
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    // Compares under the collation of the table's own database, so the spelling in the statement
    // need not match the stored one byte for byte.
    if (cset_compare_names(c->name_text(), name, db_collation(table->database)) == 0) return c;
  }
  return nullptr;
}

bool has_update_columns(const GrantStatement& s) {
  for (uint32_t i = 0; i < s.item_count; ++i) {
    // An UPDATE item without columns does not count, as it adds no column rows that the
    // table-level row would have to announce.
    if (s.items[i].privilege == PRIV_UPDATE && s.items[i].column_count > 0) return true;
  }
  return false;
}

// The table-level row (table, grantee, grantor): new, or the granted bits' letters set.
bool write_table_grant_row(Database* db, uint32_t table_id, uint32_t grantee, uint32_t grantor, uint8_t bits,
                           bool with_grant) {
  const char* letter = with_grant ? kLetterGrant : kLetterYes;
  CatalogRow row;
  CatalogRowId at;
  // The grantor is part of the key, so the same privilege granted by two users lives in two rows,
  // and revoking one leaves the other in force.
  const int present = find_row(db, SYSTAB_TABLE_GRANTS,
                               {{TABLE_GRANTS_COL_TABLE, table_id}, {TABLE_GRANTS_COL_GRANTEE, grantee},
                                {TABLE_GRANTS_COL_GRANTOR, grantor}},
                               &row, &at);
  if (present < 0) return false;
  if (present == 1) {
    for (uint32_t i = 0; i < 7; ++i) {
      // Only letters of the granted bits are touched: granting INSERT on a row that already shows
      // SELECT leaves the SELECT letter alone.
      if ((bits & (1u << i)) != 0 && !set_letter(db, at, SYSTAB_TABLE_GRANTS, table_grant_letter_column(i), letter))
        return false;
    }
    return true;
  }
  CatalogRow fresh;
  fresh.set_number(TABLE_GRANTS_COL_TABLE, table_id);
  fresh.set_number(TABLE_GRANTS_COL_GRANTEE, grantee);
  fresh.set_number(TABLE_GRANTS_COL_GRANTOR, grantor);
  fresh.set_number(TABLE_GRANTS_COL_TABLE_AGAIN, table_id);
  // Bit i belongs to letter column i for the seven values of i. With bits 0b0000101 columns 0 and
  // 2 get the granted letter and the other five the "no" letter.
  for (uint32_t i = 0; i < 7; ++i) fresh.set_text(table_grant_letter_column(i), (bits & (1u << i)) != 0 ? letter : kLetterNo, 1);
  return cat_insert_system_row(db, &at, SYSTAB_TABLE_GRANTS, fresh, true) == 1;
}

bool write_column_grant_row(Database* db, uint32_t table_id, uint32_t column, uint32_t grantee, uint32_t grantor,
                            uint8_t privilege, bool with_grant) {
  CatalogRow row;
  CatalogRowId at;
  // The privilege is part of the key too, so SELECT and UPDATE on the same column are separate
  // rows, each with its own grantable letter.
  const int present = find_row(db, SYSTAB_COLUMN_GRANTS,
                               {{COLUMN_GRANTS_COL_TABLE, table_id}, {COLUMN_GRANTS_COL_COLUMN, column},
                                {COLUMN_GRANTS_COL_GRANTEE, grantee}, {COLUMN_GRANTS_COL_GRANTOR, grantor},
                                {COLUMN_GRANTS_COL_PRIVILEGE, privilege}},
                               &row, &at);
  if (present < 0) return false;
  // A yes/no answer to whether the grantee may pass it on. That the row exists is the grant
  // itself, unlike the table-level letters, which carry "no", "granted" and "with grant option" in
  // one cell.
  const char* grantable = with_grant ? kLetterYes : kLetterNo;
  if (present == 1) return set_letter(db, at, SYSTAB_COLUMN_GRANTS, COLUMN_GRANTS_COL_GRANTABLE, grantable);
  CatalogRow fresh;
  fresh.set_number(COLUMN_GRANTS_COL_TABLE, table_id);
  fresh.set_number(COLUMN_GRANTS_COL_COLUMN, column);
  fresh.set_number(COLUMN_GRANTS_COL_GRANTEE, grantee);
  fresh.set_number(COLUMN_GRANTS_COL_GRANTOR, grantor);
  fresh.set_number(COLUMN_GRANTS_COL_PRIVILEGE, privilege);
  fresh.set_text(COLUMN_GRANTS_COL_GRANTABLE, grantable, 1);
  return cat_insert_system_row(db, &at, SYSTAB_COLUMN_GRANTS, fresh, true) == 1;
}

// Whether the current user may pass the bits on (for a column, or the table with -1).
bool may_grant(UserAuth* me, TableDef* table, int32_t column, uint8_t bits) {
  // me must not be null; grant_table checks that before it calls. The owner and a DBA are answered
  // early, so the audit below covers only users who rely on a grant option, with the outcome
  // either way.
  if (table->owner == me->user_id) return true;
  if (auth_has_authority(AUTH_DBA, false)) {
    // A DBA grants anything on user tables, and only SELECT on system tables.
    return !table_id_is_system(table->id()) || (bits & ~PRIV_SELECT) == 0;
  }
  // A grant option on the whole table covers each of its columns; a column check alone
  // reads the column grants only.
  const bool ok = grant_check(me, table->id(), column, 0, bits) ||
                  (column >= 0 && grant_check(me, table->id(), -1, 0, bits));
  if (audit_is_on(nullptr)) {
    if (column < 0) audit_grant_privileges(table, bits, ok, nullptr);
    else audit_grant_column_privileges(table, column, bits, ok, nullptr);
  }
  return ok;
}

void grant_table(Database* db, const GrantStatement& s) {
  uint8_t bits = s.table_bits;
  // The definition comes back with a reference that each way out of this function must release,
  // which is why the loop below leaves by break and not by return.
  TableDef* table = auth_open_table_def_checked(&s.table, bits);
  if (table == nullptr) return;
  // REFERENCES and ALTER on a view are dropped without an error; the remaining privileges are
  // still granted.
  if (table->kind == TABLE_KIND_VIEW) bits &= static_cast<uint8_t>(~(PRIV_REFERENCES | PRIV_ALTER));
  UserAuth* me = auth_current_user();
  if (me == nullptr) {
    err_raise_message(MSG_NO_GRANT_OPTION, name_text(table->name));
    table->release();
    return;
  }
  const bool with_grant = (s.options & GRANT_OPT_WITH_GRANT) != 0;
  const char* table_name = name_text(table->name);
  for (uint32_t n = 0; n < s.name_count; ++n) {
    CatalogUser* grantee = db_user_by_name_in(db, s.names[n]);
    if (grantee == nullptr) {
      err_raise1(ERR_QUALIFIER_NOT_FOUND, s.names[n]);
      break;
    }
    bool ok = true;
    // Tested only for WITH GRANT OPTION, and only for privileges on the whole table. A repeated
    // grant without the option goes on and rewrites the letters.
    if (with_grant && bits != 0 && grant_check(grantee, table->id(), -1, 0, bits)) {
      err_raise1(ERR_ALREADY_GRANTED, s.names[n]);
      ok = false;
    }
    // The extra bit marks in the table-level row that UPDATE column grants exist. It is kept out
    // of bits, because the permission check below concerns real privileges only.
    uint8_t row_bits = bits;
    if (has_update_columns(s)) row_bits |= PRIV_UPDATE_COLUMNS;
    // The table-level row is written even when only columns are granted: column grants
    // are loaded through it and revoked by its scan, so without it they would not count.
    if (ok && (row_bits != 0 || s.item_count != 0)) {
      if (table->owner == me->user_id) {
        if (audit_is_on(nullptr)) audit_user(me->user_id, 1, nullptr);
      } else if (!may_grant(me, table, -1, bits)) {
        err_raise_message(MSG_NO_GRANT_OPTION, table_name);
        ok = false;
      }
      ok = ok && write_table_grant_row(db, table->id(), grantee->user_id, me->user_id, row_bits, with_grant);
    }
    for (uint32_t i = 0; ok && i < s.item_count; ++i) {
      uint8_t privilege = s.items[i].privilege;
      if (table->kind == TABLE_KIND_VIEW) {
        if (privilege != PRIV_UPDATE) {
          err_raise1(ERR_VIEW_COLUMN_PRIVILEGE, table_name);  // only UPDATE names columns of a view
          ok = false;
          break;
        }
      }
      // In formats up to 32 only UPDATE gets column rows. Other privileges named with columns are
      // skipped without an error, though the table-level row has already been written.
      if (db_format_version(db) <= 32 && privilege != PRIV_UPDATE) continue;
      for (uint32_t k = 0; ok && k < s.items[i].column_count; ++k) {
        const ColumnDef* column = column_by_name(table, s.items[i].columns[k]);
        if (column == nullptr) {
          err_raise1(ERR_COLUMN_NOT_FOUND, s.items[i].columns[k]);
          ok = false;
          break;
        }
        // Each column is checked separately, since a user may hold the grant option on one column
        // and not on the next.
        if (!may_grant(me, table, static_cast<int32_t>(column->number()), privilege)) {
          err_raise_message(MSG_NO_GRANT_OPTION, table_name);
          ok = false;
          break;
        }
        ok = write_column_grant_row(db, table->id(), column->number(), grantee->user_id, me->user_id, privilege,
                                    with_grant);
      }
    }
    // The loaded record is refreshed only once the rows for this grantee are complete; after a
    // failure it keeps its former state.
    if (ok) ok = grant_refresh_table(grantee, table->id());
    user_release(grantee);
    if (!ok) break;
  }
  user_release(me);
  table->release();
}

// One revoke of table privileges: grantor -1 = any; columns named by the statement.
struct RevokeDescriptor {
  int64_t grantee;       // -1: any
  // revoke_table also uses -2, for a statement without a current user; that descriptor is turned
  // away before any row changes.
  int64_t grantor;       // -1: any
  // Privileges to take for the whole table. Column grants of the same privileges go with them.
  uint8_t bits;
  std::vector<std::pair<uint32_t, uint8_t>> columns;  // (column, privilege) named
};

// The column grants of one table-grant row for the descriptor; `cascade` receives what was
// grantable. Reports whether column grants remain and whether the last UPDATE one went.
bool revoke_column_grants(Database* db, uint32_t table_id, uint32_t grantee, uint32_t grantor,
                          const RevokeDescriptor& d, RevokeDescriptor* cascade, bool* remain, bool* update_gone,
                          bool* deleted) {
  struct ColRow {
    uint32_t column;
    uint8_t privilege;
    bool grantable;
  };
  // The rows are copied and the cursor closed before anything is deleted, so no scan is open over
  // the table while it changes.
  std::vector<ColRow> rows;
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_COLUMN_GRANTS);
  if (c == nullptr) return false;
  tcur_key_value(c, COLUMN_GRANTS_COL_TABLE, table_id);
  tcur_key_value(c, COLUMN_GRANTS_COL_GRANTEE, grantee);
  tcur_key_value(c, COLUMN_GRANTS_COL_GRANTOR, grantor);
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(c, &row, &at) == 1) {
    rows.push_back(ColRow{static_cast<uint32_t>(row.number(COLUMN_GRANTS_COL_COLUMN)),
                          static_cast<uint8_t>(row.number(COLUMN_GRANTS_COL_PRIVILEGE)),
                          cat_letter_code(row.letter(COLUMN_GRANTS_COL_GRANTABLE)) == 1});
  }
  tcur_close(c);
  if (err_pending()) return false;
  bool had_update = false;
  bool deleted_any = false;
  std::vector<bool> gone(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    had_update = had_update || rows[i].privilege == PRIV_UPDATE;
    bool take = (d.bits & rows[i].privilege) != 0;
    // A column grant goes if its privilege is revoked for the whole table, or if exactly this
    // column and privilege were named. REVOKE UPDATE (a) therefore leaves UPDATE on b and SELECT
    // on a alone.
    for (const auto& named : d.columns) take = take || (named.first == rows[i].column && named.second == rows[i].privilege);
    if (!take) continue;
    if (delete_rows(db, SYSTAB_COLUMN_GRANTS,
                    {{COLUMN_GRANTS_COL_TABLE, table_id}, {COLUMN_GRANTS_COL_COLUMN, rows[i].column},
                     {COLUMN_GRANTS_COL_GRANTEE, grantee}, {COLUMN_GRANTS_COL_GRANTOR, grantor},
                     {COLUMN_GRANTS_COL_PRIVILEGE, rows[i].privilege}}) < 0)
      return false;
    gone[i] = true;
    deleted_any = true;
    // Only a grantable column grant can have been passed on, so only those continue in the
    // cascade.
    if (rows[i].grantable) cascade->columns.emplace_back(rows[i].column, rows[i].privilege);
  }
  *deleted = *deleted || deleted_any;
  *remain = false;
  // Looks at what is left. With UPDATE on columns 2 and 3, revoking column 2 leaves one and
  // update_gone is false; revoking both makes it true, and the caller then clears the
  // UPDATE-columns mark in the table-level row.
  bool update_left = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (gone[i]) continue;
    *remain = true;
    update_left = update_left || rows[i].privilege == PRIV_UPDATE;
  }
  *update_gone = had_update && !update_left;
  return true;
}

bool revoke_table_row(Database* db, uint32_t table_id, const CatalogRow& row, CatalogRowId at,
                      const RevokeDescriptor& d, std::vector<RevokeDescriptor>* chain, size_t position,
                      bool* deleted) {
  const uint32_t grantee = static_cast<uint32_t>(row.number(TABLE_GRANTS_COL_GRANTEE));
  const uint32_t grantor = static_cast<uint32_t>(row.number(TABLE_GRANTS_COL_GRANTOR));
  // The next link of the chain: whatever this row's grantee granted on, to anyone. Its bits and
  // columns are filled in below with what was both revoked and grantable.
  RevokeDescriptor cascade{-1, grantee, 0, {}};
  bool remain = false, update_gone = false;
  if (!revoke_column_grants(db, table_id, grantee, grantor, d, &cascade, &remain, &update_gone, deleted))
    return false;
  uint8_t held = 0, grantable = 0;
  for (uint32_t i = 0; i < 7; ++i) {
    // Letter code 0 is not granted, and 2 is granted with the grant option; any other code counts
    // as held but not as passable.
    const int code = cat_letter_code(row.letter(table_grant_letter_column(i)));
    if (code != 0) held |= static_cast<uint8_t>(1u << i);
    if (code == 2) grantable |= static_cast<uint8_t>(1u << i);
  }
  uint8_t revoked = d.bits;
  if (update_gone) revoked |= PRIV_UPDATE_COLUMNS;
  // With SELECT and INSERT held, revoking SELECT leaves INSERT, so the row stays and one letter
  // changes. Revoking both leaves 0, and the row is deleted unless column grants remain, as those
  // are loaded through it.
  const uint8_t stays = static_cast<uint8_t>(held & ~revoked);
  if (stays != 0 || remain) {
    for (uint32_t i = 0; i < 7; ++i) {
      // Only letters that are both held and revoked are written; the others already have the right
      // value.
      if ((revoked & held & (1u << i)) != 0 &&
          !set_letter(db, at, SYSTAB_TABLE_GRANTS, table_grant_letter_column(i), kLetterNo))
        return false;
    }
  } else if (delete_rows(db, SYSTAB_TABLE_GRANTS,
                         {{TABLE_GRANTS_COL_TABLE, table_id}, {TABLE_GRANTS_COL_GRANTEE, grantee},
                          {TABLE_GRANTS_COL_GRANTOR, grantor}}) < 0) {
    return false;
  }
  // A privilege held without the grant option could not be passed on, so it stops the cascade
  // here.
  cascade.bits = static_cast<uint8_t>(d.bits & grantable & PRIV_TABLE_MASK);
  CatalogUser* record = db_find_user(db, grantee);
  if (record != nullptr) {
    ErrorState saved;
    // An error that is already pending is set aside during the refresh and put back afterwards, so
    // the refresh starts with a clear error state and the earlier error is not lost.
    const bool pending = err_pending();
    if (pending) {
      err_save_state(&saved);
      err_clear();
    }
    grant_refresh_table(record, table_id);
    if (pending) {
      err_restore_state(&saved);
      err_free_saved(&saved);
    }
    user_release(record);
  }
  // What the grantee passed on goes from everyone it granted it to.
  if (cascade.bits != 0 || !cascade.columns.empty()) chain->insert(chain->begin() + position + 1, cascade);
  return true;
}

void revoke_table(Database* db, const GrantStatement& s) {
  TableDef* table = auth_open_table_def_checked(&s.table, s.table_bits);
  if (table == nullptr) return;
  const char* table_name = name_text(table->name);
  UserAuth* me = auth_current_user();
  const bool dba = auth_has_authority(AUTH_DBA, true);
  for (uint32_t n = 0; n < s.name_count && !err_pending(); ++n) {
    const int64_t grantee = auth_user_id_by_name(s.names[n]);
    // An unknown name ends the statement; a negative value must not reach the descriptor, where -1
    // would mean any grantee.
    if (grantee < 0) break;
    if (user_in_use(db, static_cast<uint32_t>(grantee), false)) {
      err_raise1(ERR_USER_IN_USE, s.names[n]);
      break;
    }
    // A DBA takes the privilege away whoever granted it, another user only what that user granted.
    RevokeDescriptor first{grantee, dba ? -1 : (me != nullptr ? int64_t{me->user_id} : -2), s.table_bits, {}};
    // Revoking UPDATE on the whole table also takes the UPDATE column grants, so their mark in the
    // table-level row has to go as well.
    if ((first.bits & PRIV_UPDATE) != 0) first.bits |= PRIV_UPDATE_COLUMNS;
    bool ok = true;
    for (uint32_t i = 0; ok && i < s.item_count; ++i) {
      for (uint32_t k = 0; k < s.items[i].column_count; ++k) {
        const ColumnDef* column = column_by_name(table, s.items[i].columns[k]);
        if (column == nullptr) {
          err_raise1(ERR_COLUMN_NOT_FOUND, s.items[i].columns[k]);
          ok = false;
          break;
        }
        // The named columns are resolved before the first row is touched, so a misspelt one is
        // refused while this grantee's grants are still whole.
        first.columns.emplace_back(column->number(), s.items[i].privilege);
      }
    }
    if (!ok) break;
    // A work list that starts with the statement's own revoke and grows as grants turn out to have
    // been passed on. If A granted to B and B back to A, revoking from B queues "granted by B",
    // which removes A's row and queues "granted by A"; that finds nothing more and the chain ends.
    std::vector<RevokeDescriptor> chain{first};
    for (size_t position = 0; ok && position < chain.size(); ++position) {
      // A copy, not a reference: revoke_table_row inserts into chain, and inserting into a vector
      // can move its elements.
      const RevokeDescriptor d = chain[position];
      // The matching rows are gathered before any is changed, since handling one deletes rows from
      // the table being scanned.
      std::vector<std::pair<CatalogRow, CatalogRowId>> rows;
      CatalogRead* c = tcur_open_catalog(db, SYSTAB_TABLE_GRANTS);
      if (c == nullptr) {
        ok = false;
        break;
      }
      tcur_key_value(c, TABLE_GRANTS_COL_TABLE, table->id());
      if (d.grantee >= 0) tcur_key_value(c, TABLE_GRANTS_COL_GRANTEE, d.grantee);
      if (d.grantor >= 0) tcur_key_value(c, TABLE_GRANTS_COL_GRANTOR, d.grantor);
      CatalogRow row;
      CatalogRowId at;
      while (tcur_fetch_row(c, &row, &at) == 1) rows.emplace_back(row, at);
      tcur_close(c);
      // Without a current user the grantor was no search condition, so the rows found may belong
      // to any grantor. Stopping here keeps them untouched.
      if (err_pending() || d.grantor == -2) {
        ok = false;
        break;
      }
      // Finding nothing is an error only for the revoke the user asked for. Later links often find
      // nothing, because the grantee may never have passed the privilege on.
      if (rows.empty() && position == 0) {
        err_raise_message(MSG_NO_SUCH_GRANT, table_name);
        ok = false;
        break;
      }
      bool deleted = false;
      for (auto& r : rows) {
        if (!revoke_table_row(db, table->id(), r.first, r.second, d, &chain, position, &deleted)) {
          ok = false;
          break;
        }
      }
      // Columns the statement named that none of the grantee's grants held (a revoke passed
      // on to the grantee's grantees names columns too, but those need not hold them all).
      if (ok && position == 0 && !d.columns.empty() && !deleted) {
        err_raise_message(MSG_NO_SUCH_GRANT, table_name);
        ok = false;
      }
    }
    if (!ok) break;
  }
  user_release(me);
  table->release();
}

// ---- EXECUTE -----------------------------------------------------------------------------------

void grant_execute(Database* db, const GrantStatement& s, bool revoke) {
  (void)db;
  if (!db_check_capability_bit()) return;  // 318 with message 9063
  const char* proc = s.procedure_name != nullptr ? s.procedure_name : "";
  // The id is resolved before this point; 0 means the procedure was not found, and the name is
  // used only for messages and the audit record.
  if (s.procedure_id == 0) {
    err_raise1(ERR_ROUTINE_NOT_FOUND, proc);
    return;
  }
  const bool allowed = auth_is_user_or_dba(s.procedure_owner, false);
  // The audit record is written before the refusal, so denied attempts are recorded too.
  if (audit_is_on(nullptr)) audit_procedure_permission(s.procedure_owner, proc, allowed, nullptr);
  if (!allowed) {
    err_raise_message(revoke ? MSG_REVOKE_NOT_ALLOWED : MSG_NO_GRANT_OPTION, proc);
    return;
  }
  for (uint32_t n = 0; n < s.name_count; ++n) {
    const int64_t id = auth_user_id_by_name(s.names[n]);
    if (id < 0) return;
    CatalogRow row;
    CatalogRowId at;
    // Column 0 holds the procedure and column 1 the user. A second grant and a revoke of something
    // not granted are both refused, so the outcome depends on whether this row exists.
    const int present = find_row(db, SYSTAB_PROCEDURE_GRANTS, {{0, s.procedure_id}, {1, id}}, &row, &at);
    if (present < 0) return;
    if (!revoke) {
      if (present == 1) {
        err_raise1(ERR_ALREADY_GRANTED, s.names[n]);
        return;
      }
      CatalogRow fresh;
      fresh.set_number(0, s.procedure_id);
      fresh.set_number(1, id);
      if (cat_insert_system_row(db, &at, SYSTAB_PROCEDURE_GRANTS, fresh, true) != 1) return;
      continue;
    }
    if (present == 0) {
      err_raise_message(MSG_REVOKE_NOT_ALLOWED, s.names[n]);
      return;
    }
    if (delete_rows(db, SYSTAB_PROCEDURE_GRANTS, {{0, s.procedure_id}, {1, id}}) < 0) return;
    // With the row deleted, the user's loaded record, if there is one, must drop its copy too, or
    // the revoked right would go on counting there.
    if (CatalogUser* u = db_find_user(db, static_cast<uint32_t>(id))) {
      auth_forget_procedure_grant(u, s.procedure_id);
      user_release(u);
    }
  }
}

// The shared frame of GRANT and REVOKE: the bracket, the exclusive section, the form.
template <class Body>
void run_statement(const GrantStatement& s, Body body) {
  Database* db = current_db();
  if (db == nullptr) {
    service_unavailable("GRANT without a database");
    return;
  }
  // The bracket is optional. If it cannot be opened the function returns before entering the
  // engine, so the enter and leave calls stay paired.
  const bool bracket = (s.options & GRANT_OPT_BRACKET) != 0;
  if (bracket && !stmt_begin_definition()) return;
  TaskContext* task = thr_current_task();
  sched_enter_engine(task, 0, 0);
  body(db);
  // Taken before the bracket is ended, so the reload below depends on how the body went and not on
  // what ending the bracket does to the error state.
  const bool failed = err_pending();
  if (bracket) stmt_end_definition();
  // A rolled-back statement leaves the rows as they were, and so the loaded records: what
  // the statement put into them (authority bits, grants, memberships) is read again.
  if (failed && bracket) auth_reload_user_records(db);
  sched_leave_engine(task);
}

}  // namespace

// Each default records the service as unavailable and gives the answer that stops its caller: in
// use, not changed, or -1 for failed.
bool UserConnectionServices::user_in_use(Database*, uint32_t, bool) {
  service_unavailable("conn_user_in_use");
  return true;
}
bool UserConnectionServices::set_user(Connection*, const char*, bool) {
  service_unavailable("conn_set_user");
  return false;
}
bool UserConnectionServices::table_in_use_elsewhere(Database*, Connection*, TableDef*) {
  service_unavailable("conn_table_in_use_elsewhere");
  return true;
}
int UserConnectionServices::other_client_connection(Database*, Connection*, char*, size_t) {
  service_unavailable("conn_other_user_in_database");
  return -1;
}
bool stmt_require_sole_connection() {
  TaskContext* task = thr_current_task();
  // Starts out empty so that the message below has a terminated string even if the service fills
  // in no name.
  char user_name[129] = "";
  const int other = stmt_user_connection_services()->other_client_connection(
      current_db(), task != nullptr ? task->connection : nullptr, user_name, sizeof user_name);
  // Three outcomes: negative is a failure, positive means another connection was found and its
  // user is named in the error, and 0 lets the statement go on.
  if (other < 0) return false;
  if (other > 0) {
    err_raise1(ERR_USER_IN_USE, user_name);
    return false;
  }
  return true;
}
void stmt_set_user_connection_services(UserConnectionServices* services) {
  // The object is stored by pointer and not owned here, so it must outlive its use. The store
  // pairs with the acquire load in the getter: a thread that sees the pointer also sees the object
  // as it was set up before.
  g_connection_services.store(services != nullptr ? services : &g_default_connection_services);
}
UserConnectionServices* stmt_user_connection_services() { return g_connection_services.load(std::memory_order_acquire); }

void stmt_grant(const GrantStatement& s) {
  run_statement(s, [&](Database* db) {
    switch (s.form) {
      case GRANT_FORM_USERS: grant_users(db, s); break;
      case GRANT_FORM_LOGIN_MAPPING: grant_login_mappings(db, s); break;
      case GRANT_FORM_TABLE: grant_table(db, s); break;
      case GRANT_FORM_EXECUTE: grant_execute(db, s, false); break;
      default: err_raise_416("GRANT"); break;
    }
  });
}

void stmt_revoke(const GrantStatement& s) {
  run_statement(s, [&](Database* db) {
    switch (s.form) {
      case GRANT_FORM_USERS: revoke_users(db, s); break;
      case GRANT_FORM_LOGIN_MAPPING: revoke_login_mappings(db, s); break;
      case GRANT_FORM_TABLE: revoke_table(db, s); break;
      // EXECUTE shares one function for both directions; the last argument turns the insert into a
      // delete.
      case GRANT_FORM_EXECUTE: grant_execute(db, s, true); break;
      default: err_raise_416("REVOKE"); break;
    }
  });
}

void stmt_set_user(Connection* connection, const char* user_name, bool take_options) {
  stmt_user_connection_services()->set_user(connection, user_name, take_options);
}

int grant_add_member(uint32_t group_id, uint32_t member_id) {
  Database* db = current_db();
  if (db == nullptr) return 0;
  // A group may not join itself, nor one of its own members (directly or through groups).
  if (group_id == member_id) {
    // The list built below comes from the group's memberships, so joining a group to itself is
    // refused on its own beforehand.
    err_raise(ERR_GROUP_CYCLE);
    return 0;
  }
  if (CatalogUser* group = db_user_by_id_in(db, group_id)) {
    std::vector<int32_t> ids;
    // These are the ids the group acts under, including groups it belongs to through other groups.
    // If B is a member of A, adding A to B finds A among B's ids and is refused, since each would
    // then contain the other.
    auth_effective_ids_copy(group, &ids);
    bool cycle = false;
    for (int32_t id : ids) cycle = cycle || static_cast<uint32_t>(id) == member_id;
    user_release(group);
    if (cycle) {
      err_raise(ERR_GROUP_CYCLE);
      return 0;
    }
  }
  CatalogRow row;
  CatalogRowId at;
  const int present = find_row(db, SYSTAB_GROUP_MEMBERS, {{0, group_id}, {1, member_id}}, &row, &at);
  if (present < 0) return 0;
  if (present == 1) {
    CatalogUser* member = db_user_by_id_in(db, member_id);
    CatalogUser* group = db_user_by_id_in(db, group_id);
    // Either record may be missing, and the message then carries an empty name in its place.
    err_raise2(ERR_ALREADY_MEMBER, member != nullptr ? member->name : "", group != nullptr ? group->name : "");
    user_release(member);
    user_release(group);
    return 0;
  }
  CatalogRow fresh;
  fresh.set_number(0, group_id);
  fresh.set_number(1, member_id);
  if (cat_insert_system_row(db, &at, SYSTAB_GROUP_MEMBERS, fresh, true) != 1) return 0;
  // With nested groups one new row can change what many users belong to, so the remembered lists
  // are dropped and not patched.
  auth_forget_group_lists(db);
  return 1;
}

bool grant_remove_members(int64_t group_id, int64_t member_id) {
  Database* db = current_db();
  if (db == nullptr) return false;
  // A negative id matches any: (group, -1) empties a group, (group, user) removes one membership.
  // Matching no row still counts as success.
  if (delete_rows(db, SYSTAB_GROUP_MEMBERS, {{0, group_id}, {1, member_id}}) < 0) return false;
  auth_forget_group_lists(db);
  return true;
}

// On success the caller receives the user record with a reference it must release; each refusal
// returns null with an error recorded.
UserAuth* auth_verify_login(const char* name, const char* password, bool integrated) {
  Database* db = current_db();
  if (name == nullptr || *name == '\0') {
    err_raise1(ERR_QUALIFIER_NOT_FOUND, "");
    return nullptr;
  }
  if (db == nullptr) {
    service_unavailable("a login without a database");
    return nullptr;
  }
  UserAuth* user = db_user_by_name_in(db, name);
  if (user == nullptr) {
    if (!err_pending()) err_raise(ERR_LOGIN_INVALID);
    return nullptr;
  }
  // Stays false unless a branch below proves the login. A missing row, a null password or a digest
  // of another length therefore all end in refusal without code of their own.
  bool ok = false;
  if (!db->has_file()) {
    // The built-in database keeps no password digest of its own yet: its fixed users are
    // never admitted by name alone.
    ok = false;
  } else if (integrated && password == nullptr) {
    // Read from the row, never from a cache.
    ok = user_row_has_password(db, user->user_id);
  } else if (password != nullptr) {
    CatalogRow row;
    CatalogRowId at;
    if (find_row(db, SYSTAB_USERS, {{USERS_COL_ID, user->user_id}}, &row, &at) == 1 &&
        !row.is_null(USERS_COL_PASSWORD)) {
      uint32_t length = 0;
      const char* stored = row.text(USERS_COL_PASSWORD, &length);
      char row_name[129];
      // Taken from the row because the digest was made with the stored name, which can differ from
      // the one given at login.
      cell_text(row, USERS_COL_NAME, row_name, sizeof(row_name));
      if (db_format_version(db) < 26) {
        // Older formats keep the password text itself: compared exactly, in constant time.
        const size_t given = std::strlen(password);
        uint8_t diff = static_cast<uint8_t>(given != length);
        // Runs over the full stored length without stopping at a difference. Past the end of the
        // given password it reads element 0, which exists even for an empty one, its terminator.
        // With "abcd" stored and "ab" given, diff already starts at 1 from the lengths, so a match
        // is ruled out whatever the bytes are.
        for (uint32_t i = 0; i < length; ++i) diff |= static_cast<uint8_t>(stored[i] ^ password[i < given ? i : 0]);
        ok = diff == 0;
      } else if (length == DIGEST_SIZE) {
        ok = digest_check_salted(reinterpret_cast<const uint8_t*>(stored), row_name, password, false);
      }
    }
  }
  if (!ok) {
    user_release(user);
    err_raise(ERR_LOGIN_REFUSED);
    return nullptr;
  }
  if (password != nullptr) user->has_password.store(true, std::memory_order_relaxed);
  return user;
}

int auth_login_mapping_lookup(const char* login, char* out, size_t size) {
  Database* db = current_db();
  // These two cases return 0 without recording an error; the other failures below leave one.
  if (db == nullptr || size == 0) return 0;
  CatalogRow row;
  CatalogRowId at;
  char found[129];
  int present = find_mapping(db, login, &row, &at, found, sizeof(found));
  if (present < 0) return 0;
  if (present == 0 || row.is_null(1)) {
    // The login has no mapping, or one without a user, so the default entry is tried. It
    // overwrites row and found, and the code below works the same for whichever entry was used.
    present = find_mapping(db, LOGIN_DEFAULT_NAME, &row, &at, found, sizeof(found));
    if (present < 0) return 0;
    if (present == 0 || row.is_null(1)) {
      err_raise1(ERR_QUALIFIER_NOT_FOUND, LOGIN_DEFAULT_NAME);
      return 0;
    }
  }
  CatalogUser* user = db_user_by_id_in(db, static_cast<uint32_t>(row.number(1)));
  // A mapping whose user no longer exists is an error and does not fall back to the default entry.
  if (user == nullptr) {
    err_raise1(ERR_QUALIFIER_NOT_FOUND, found);
    return 0;
  }
  // Cuts a long name to size - 1 characters and always terminates it.
  std::snprintf(out, size, "%s", user->name);
  user_release(user);
  return 1;
}

// ---- Parsed statements ---------------------------------------------------------------------

namespace {

// The pointers are borrowed from the parse tree and keep the list's order, which is what pairs
// each secret with its grantee. A null list gives an empty vector.
std::vector<const char*> grant_texts_of(const ListCell* list) {
  std::vector<const char*> out;
  for (const ListCell* cell = list; cell != nullptr; cell = cell->next) out.push_back(static_cast<const char*>(cell->element));
  return out;
}

// The parser's privilege bits in the order of the grant rows (ALTER and REFERENCES differ).
uint8_t grant_table_bits_of(uint32_t sql_bits) {
  static constexpr struct {
    uint32_t sql;
    uint8_t bit;
  } kMap[] = {{SQL_GRANT_PRIV_SELECT, PRIV_SELECT}, {SQL_GRANT_PRIV_INSERT, PRIV_INSERT},
              {SQL_GRANT_PRIV_DELETE, PRIV_DELETE}, {SQL_GRANT_PRIV_UPDATE, PRIV_UPDATE},
              {SQL_GRANT_PRIV_ALTER, PRIV_ALTER},   {SQL_GRANT_PRIV_REFERENCES, PRIV_REFERENCES}};
  uint8_t bits = 0;
  for (const auto& m : kMap) {
    // Parser bits without an entry in the table are dropped.
    if ((sql_bits & m.sql) != 0) bits |= m.bit;
  }
  return bits;
}

uint8_t grant_authority_bits_of(uint32_t sql_bits) {
  uint8_t bits = 0;
  // Only DBA and RESOURCE are translated; GROUP and membership come as statement forms of their
  // own.
  if ((sql_bits & AUTHORITY_DBA) != 0) bits |= AUTH_DBA;
  if ((sql_bits & AUTHORITY_RESOURCE) != 0) bits |= AUTH_RESOURCE;
  return bits;
}

}  // namespace

int64_t stmt_execute_grant_record(StatementRecord* statement, bool revoke) {
  const auto* g = statement != nullptr ? static_cast<const GrantRecord*>(statement->detail) : nullptr;
  if (g == nullptr || g->grantees == nullptr) {
    err_raise(ERR_SYNTAX);
    return -1;
  }
  // These vectors own the arrays that the GrantStatement points into, as do update_columns and
  // group_name below, so they must live until stmt_grant or stmt_revoke returns.
  const std::vector<const char*> names = grant_texts_of(g->grantees);
  const std::vector<const char*> passwords = grant_texts_of(g->secrets);
  const std::vector<const char*> columns = grant_texts_of(g->columns);
  GrantStatement s;
  s.names = names.data();
  s.name_count = static_cast<uint32_t>(names.size());
  if ((g->flags & 0x1) != 0) s.options |= GRANT_OPT_WITH_GRANT;
  // Prepared for each form but attached only when a table statement names columns.
  GrantPrivilegeItem update_columns{PRIV_UPDATE, columns.data(), static_cast<uint32_t>(columns.size())};
  const char* group_name = nullptr;
  switch (g->form) {
    case 0:  // privileges ON table
      if (g->object == nullptr) {
        err_raise(ERR_SYNTAX);
        return -1;
      }
      s.form = GRANT_FORM_TABLE;
      s.table = TableNameRecord{g->object->owner, g->object->table};
      s.table_bits = grant_table_bits_of(g->privileges);
      // GRANT SELECT, UPDATE (a, b) becomes table_bits with SELECT alone plus one UPDATE item of
      // two columns.
      if (!columns.empty()) {
        // UPDATE (columns): the columns only, not the whole table.
        s.table_bits = static_cast<uint8_t>(s.table_bits & ~PRIV_UPDATE);
        s.items = &update_columns;
        s.item_count = 1;
      }
      break;
    case 1:  // CONNECT [IDENTIFIED BY]
      // Either no password at all or one for each name; with unequal counts the pairing by
      // position would give passwords to the wrong users.
      if (!passwords.empty() && passwords.size() != names.size()) {
        err_raise(ERR_SYNTAX);
        return -1;
      }
      // The parser keeps a secret only as its salted digest (flag 0x2): every one must be
      // exactly a digest's size, never a text taken for one.
      if ((g->flags & 0x2) != 0) {
        for (const char* p : passwords) {
          // The length comes from the text node, because a digest is binary and may contain a zero
          // byte, where strlen would stop early.
          if (text_node_of(p)->length != DIGEST_SIZE) {
            err_raise(ERR_SYNTAX);
            return -1;
          }
        }
        s.passwords_are_digests = true;
      }
      s.form = GRANT_FORM_USERS;
      s.user_bits = GRANT_USER_CONNECT;
      s.passwords = passwords.data();
      s.password_count = static_cast<uint32_t>(passwords.size());
      if (s.password_count != 0) s.options |= GRANT_OPT_PASSWORDS;
      break;
    case 2:  // DBA, RESOURCE
      s.form = GRANT_FORM_USERS;
      s.user_bits = grant_authority_bits_of(g->privileges);
      break;
    case 4:  // MEMBERSHIP IN GROUP name
      if (g->object == nullptr || g->object->table == nullptr) {
        err_raise(ERR_SYNTAX);
        return -1;
      }
      // The parser delivers the group name in the place of a table name. It is copied to a local
      // because groups needs the address of an array, here of one element.
      group_name = g->object->table;
      s.form = GRANT_FORM_USERS;
      s.user_bits = GRANT_USER_MEMBERSHIP;
      s.groups = &group_name;
      s.group_count = 1;
      break;
    case 5:  // GROUP
      s.form = GRANT_FORM_USERS;
      s.user_bits = AUTH_GROUP;
      break;
    case 3:  // EXECUTE ON procedure
      service_unavailable("procedure lookup of GRANT EXECUTE");
      return -1;
    default:
      err_raise_416(revoke ? "REVOKE" : "GRANT");
      return -1;
  }
  if (revoke) stmt_revoke(s);
  else stmt_grant(s);
  // stmt_grant and stmt_revoke return nothing, so the pending error is the only sign of how they
  // went.
  return err_pending() ? -1 : 0;
}
