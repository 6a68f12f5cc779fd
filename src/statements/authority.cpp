/*
 * Decides whether a user may act on a table, column or procedure, and keeps the per-user caches
 * those answers come from. Catalog rows are loaded into grant lists hanging off the user record; a
 * check looks at the user's own grants first and then at those of its groups, found through a
 * cached list of effective ids. The record's lock guards these lists, and catalog reads for tables
 * and groups are done before it is taken. auth_install_services hooks the code into the user
 * directory and the grant and table access interfaces. When grants or memberships change, the
 * forget, refresh and reload functions must be called, because checks otherwise keep using the
 * cached lists.
 */
#include "statements/authority.h"

#include <cstring>
#include <new>
#include <vector>

#include "catalog/audit_records.h"
#include "catalog/catalog_row.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "catalog/option_settings.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/grant_services.h"
#include "runtime/memory.h"
#include "runtime/message_numbers.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/table_cursor_services.h"
#include "values/operator_environment.h"

// Picks the case in auth_file_admin_allowed. The initial 0 asks for a DBA, and a value without a
// case there, such as 1, refuses everyone.
int g_file_admin_rule = 0;
// Picks the case in auth_load_unload_allowed. Value 3 has no case there and refuses, although the
// file administration rule accepts it.
int g_load_unload_rule = 0;

// auth_open_table scans this array in order and stops at the first requested bit, so the order
// decides which refusal text is raised. The zero entry ends the scan and has to stay last.
const PrivilegeMessage AUTH_PRIVILEGE_MESSAGES[] = {
    {PRIV_SELECT, MSG_NO_SELECT_PERMISSION},         {PRIV_INSERT, MSG_NO_INSERT_PERMISSION},
    {PRIV_DELETE, MSG_NO_DELETE_PERMISSION},         {PRIV_UPDATE, MSG_NO_UPDATE_PERMISSION},
    {PRIV_REFERENCES, MSG_NO_REFERENCES_PERMISSION}, {PRIV_ALTER, MSG_NO_ALTER_PERMISSION},
    {0, 0}};

namespace {

// Connection flag bit 0: the connection lets a user with AUTH_CONNECTION_DBA act as DBA.
constexpr uint32_t CONN_FLAG_CONNECTION_DBA = 0x1;

bool table_is_system(uint32_t table_id) { return table_id_is_system(table_id); }

// The privilege and grant-option bits of a grant row's letters.
void row_bits(const CatalogRow& row, uint32_t table_id, uint8_t* privileges, uint8_t* grant_options) {
  // Grant column i maps to bit i. Any nonzero letter code gives the privilege, and code 2 gives
  // the grant option as well. Codes 1, 0, 2 in the first three columns and 0 in the rest yield
  // privileges 0x5 and grant options 0x4.
  uint8_t p = 0, g = 0;
  for (uint32_t i = 0; i < 7; ++i) {
    const int code = cat_letter_code(row.letter(table_grant_letter_column(i)));
    if (code != 0) p |= static_cast<uint8_t>(1u << i);
    if (code == 2) g |= static_cast<uint8_t>(1u << i);
  }
  // A grant on a system table carries SELECT alone.
  if (table_is_system(table_id)) {
    p &= PRIV_SELECT;
    g &= PRIV_SELECT;
  }
  *privileges = p;
  *grant_options = g;
}

bool load_column_grants(Database* db, TableGrant* grant) {
  // The three keys limit the read to the rows that belong to one table grant: same table, grantee
  // and grantor. Rows are gathered in a vector first because their number is unknown until the
  // cursor ends, and the grant then gets one array of the exact size. Without rows, columns stays
  // null and column_count stays 0.
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_COLUMN_GRANTS);
  if (c == nullptr) return false;
  tcur_key_value(c, COLUMN_GRANTS_COL_TABLE, grant->table_id);
  tcur_key_value(c, COLUMN_GRANTS_COL_GRANTEE, grant->grantee);
  tcur_key_value(c, COLUMN_GRANTS_COL_GRANTOR, grant->grantor);
  std::vector<ColumnGrant> found;
  CatalogRow row;
  CatalogRowId at;
  const bool old_format = db_format_version(db) <= 32;
  while (tcur_fetch_row(c, &row, &at) == 1) {
    ColumnGrant g{};
    g.column = static_cast<uint16_t>(row.number(COLUMN_GRANTS_COL_COLUMN));
    // Up to format version 32 the privilege column is not read: the row alone stands for UPDATE,
    // and grant_options keeps the 0 from the initialization.
    if (old_format) {
      g.privileges = PRIV_UPDATE;
    } else {
      g.privileges = static_cast<uint16_t>(row.number(COLUMN_GRANTS_COL_PRIVILEGE));
      // Code 1 marks the grant option here, whereas row_bits looks for code 2, so the two tests
      // cannot be shared. The option covers exactly the privileges of its row.
      g.grant_options = cat_letter_code(row.letter(COLUMN_GRANTS_COL_GRANTABLE)) == 1 ? g.privileges : 0;
    }
    found.push_back(g);
  }
  tcur_close(c);
  // The fetch loop ends on anything but 1, so an error would look like the end of the rows.
  // Without this test a partial set of column grants would be taken as complete.
  if (err_pending()) return false;
  if (found.empty()) return true;
  grant->columns = static_cast<ColumnGrant*>(mem_alloc(found.size() * sizeof(ColumnGrant)));
  if (grant->columns == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  std::memcpy(grant->columns, found.data(), found.size() * sizeof(ColumnGrant));
  grant->column_count = static_cast<uint32_t>(found.size());
  return true;
}

// The authority byte of a user id read from its row (no record built: the loader runs
// while the directory's list lock is held).
uint8_t authority_of_row(Database* db, uint32_t user_id) {
  // Reads the row directly instead of going through db_user_by_id_in, which may load a record and
  // so need the list lock that is already held. A user without a row gets 0, except the system
  // user, which keeps its built-in authority.
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_USERS);
  if (c == nullptr) return 0;
  tcur_key_value(c, USERS_COL_ID, user_id);
  CatalogRow row;
  CatalogRowId at;
  uint8_t bits = 0;
  if (tcur_fetch_row(c, &row, &at) == 1) bits = user_authority_from_row(row, db_format_version(db));
  else if (user_id == USER_ID_SYSTEM) bits = AUTH_BUILTIN_OWNER;
  tcur_close(c);
  return bits;
}

// The grant owns its grantor copies and its column array, and all go with it. Callers must unlink
// the grant or save its next pointer beforehand.
void free_grant(TableGrant* g) {
  while (GrantorGrant* gg = g->grantors) {
    g->grantors = gg->next;
    mem_free(gg);
  }
  mem_free(g->columns);
  mem_free(g);
}

// The caller holds the user's lock exclusively. An empty list is a valid state: procedure_grant_in
// reads the catalog again on its reload pass.
void free_procedure_grants_locked(UserAuth* user) {
  while (ProcedureGrant* p = user->procedure_grants) {
    user->procedure_grants = p->next;
    mem_free(p);
  }
}

class AuthHooks final : public UserAuthHooks {
 public:
  bool load(CatalogUser* user) override {
    // The -1 for grantor and table leaves those keys out, so the record gets its grants from all
    // grantors on all tables.
    return grant_load_table_grants(user->db, -1, user->user_id, -1, &user->table_grants);
  }
  void free_caches(CatalogUser* user) override {
    mtx_lock(&user->lock);
    grant_free_list(user->table_grants);
    user->table_grants = nullptr;
    free_procedure_grants_locked(user);
    CatalogUser** groups = user->groups;
    user->groups = nullptr;
    // The id list is computed from the group arrays, so the two are dropped together. An id list
    // left behind would go on granting privileges through old memberships.
    mem_free(user->effective_ids);
    user->effective_ids = nullptr;
    mtx_unlock(&user->lock);
    // Group references are released outside the lock (a release may free a record).
    if (groups != nullptr) {
      for (CatalogUser** g = groups; *g != nullptr; ++g) user_release(*g);
      mem_free(groups);
    }
  }
};

class AuthGrantServices final : public GrantServices {
 public:
  // `user` is a CatalogUser; `table` the table id in a pointer-sized word.
  int has_privilege(const void* user, const void* table, int32_t column, uint32_t bits, uint32_t grant_bits) override {
    // The interface hands over a const user, but the check locks the record and may build its
    // cached id list, so the const has to be cast away.
    return grant_has_privilege_of(const_cast<UserAuth*>(static_cast<const UserAuth*>(user)),
                                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table)), column, bits, grant_bits)
               ? 1
               : 0;
  }
};

class AuthTableAccess final : public TableAccessServices {
 public:
  CheckedTable* open_table_checked(const TableNameRecord* name, int flags) override {
    // A CheckedTable is just a TableDef pointer under another type. It carries the reference taken
    // by the open, which checked_table_release gives back.
    return reinterpret_cast<CheckedTable*>(auth_open_table_def_checked(name, static_cast<uint32_t>(flags)));
  }
  uint64_t checked_table_id(const CheckedTable* table) override {
    return reinterpret_cast<const TableDef*>(table)->id();
  }
  uint32_t checked_table_flags(const CheckedTable* table) override {
    return reinterpret_cast<const TableDef*>(table)->flags.load(std::memory_order_acquire);
  }
  void checked_table_release(CheckedTable* table) override {
    if (table != nullptr) reinterpret_cast<TableDef*>(table)->release();
  }
};

AuthHooks g_authority_hooks;
AuthGrantServices g_grant_services;
AuthTableAccess g_table_access;


Database* current_database() { return db_current(); }

// The DBA test of a user on a connection.
bool dba_test(UserAuth* user, Connection* connection) {
  if (user == nullptr) return false;
  if ((user->authority & AUTH_DBA) != 0) return true;
  // AUTH_CONNECTION_DBA counts only together with the connection's flag, so the same user can be
  // DBA on one connection and not on another. With a null connection, AUTH_DBA alone decides.
  return (user->authority & AUTH_CONNECTION_DBA) != 0 && connection != nullptr &&
         (conn_flags_word(connection) & CONN_FLAG_CONNECTION_DBA) != 0;
}

// The search of one record's procedure grants; with reload, a miss reads SYSTAB_PROCEDURE_GRANTS.
bool procedure_grant_in(UserAuth* user, uint32_t procedure_id, bool reload) {
  // The first pass needs only a shared lock because it changes nothing, which lets checks of the
  // same user run side by side.
  if (!reload) {
    SharedMutexSharedLock guard(&user->lock);
    for (ProcedureGrant* p = user->procedure_grants; p != nullptr; p = p->next) {
      if (p->procedure_id == procedure_id) return true;
    }
    return false;
  }
  // The list is searched again under the exclusive lock, since another task may have added the
  // grant after the first pass. Without this a procedure could be listed twice.
  SharedMutexLock guard(&user->lock);
  for (ProcedureGrant* p = user->procedure_grants; p != nullptr; p = p->next) {
    if (p->procedure_id == procedure_id) return true;
  }
  CatalogRead* c = tcur_open_catalog(user->db, SYSTAB_PROCEDURE_GRANTS);
  if (c == nullptr) return false;
  tcur_key_value(c, 0, procedure_id);
  tcur_key_value(c, 1, user->user_id);
  CatalogRow row;
  CatalogRowId at;
  const bool found = tcur_fetch_row(c, &row, &at) == 1;
  tcur_close(c);
  // A miss is not cached, so a refused procedure costs a catalog read for each effective id at
  // every check. In return, a new grant is found without any call to refresh the cache.
  if (!found) return false;
  auto* p = static_cast<ProcedureGrant*>(mem_alloc(sizeof(ProcedureGrant)));
  if (p == nullptr) return true;  // the grant exists; only its cache entry is missing
  p->procedure_id = procedure_id;
  p->next = user->procedure_grants;
  user->procedure_grants = p;
  return true;
}

// Walks the user and every group of its effective ids; `fn` answers for one record.
template <class Fn>
bool any_effective(UserAuth* user, Fn fn) {
  std::vector<int32_t> ids;
  // If the id list cannot be built, the user's own record is still asked, so its direct grants
  // keep working while those of its groups do not count.
  if (!auth_effective_ids_copy(user, &ids)) return fn(user);
  for (int32_t id : ids) {
    if (static_cast<uint32_t>(id) == user->user_id) {
      if (fn(user)) return true;
      continue;
    }
    // The group's reference lasts only for the call of fn, so fn must not keep the pointer. An id
    // whose record is not found is skipped and the walk goes on.
    CatalogUser* g = db_user_by_id_in(user->db, static_cast<uint32_t>(id));
    if (g == nullptr) continue;
    const bool ok = fn(g);
    user_release(g);
    if (ok) return true;
  }
  return false;
}

// The privileges and grant options the record itself holds on a table (column -1) or on
// one column, each the union over all its grants of that table: privileges granted by
// several grantors add up.
void own_bits(UserAuth* user, uint32_t table_id, int32_t column, uint32_t* privileges, uint32_t* grant_options) {
  uint32_t p = 0, o = 0;
  SharedMutexSharedLock guard(&user->lock);
  for (TableGrant* g = user->table_grants; g != nullptr; g = g->next) {
    // A user can have several entries for one table, one for each grantor, so the loop must not
    // stop at the first match.
    if (g->table_id != table_id) continue;
    if (column == -1) {
      p |= g->privileges;
      o |= g->grant_options;
      continue;
    }
    // A column check reads the column grants only; callers test the table level first.
    for (uint32_t i = 0; i < g->column_count; ++i) {
      if (g->columns[i].column != static_cast<uint32_t>(column)) continue;
      p |= g->columns[i].privileges;
      o |= g->columns[i].grant_options;
    }
  }
  *privileges = p;
  *grant_options = o;
}

// A user's own option rows over its fresh copy of the database options. The copy is the
// caller's alone (one reference), so the rows are applied in place; a shared set would be
// replaced by a copy the caller never sees, and is refused.
bool load_user_options(OptionSet* set, uint32_t user_id) {
  if (set == nullptr || set->refs.load(std::memory_order_acquire) != 1) {
    service_unavailable("user options over a shared set");
    return false;
  }
  // The loader takes the address of the pointer and could put another set there. Comparing slot
  // with set afterwards confirms that the rows went into the caller's copy.
  OptionSet* slot = set;
  return dbopt_load_user_settings(&slot, user_id, OPTLEVEL_USER, false) >= 0 && slot == set;
}

}  // namespace

void auth_install_services() {
  user_set_auth_hooks(&g_authority_hooks);
  user_set_option_loader(&load_user_options);
  grant_set_services(&g_grant_services);
  auth_set_services(&g_table_access);
}

void auth_remove_services() {
  user_set_auth_hooks(nullptr);
  user_set_option_loader(nullptr);
  grant_set_services(nullptr);
  auth_set_services(nullptr);
}

// ---- Grant lists ---------------------------------------------------------------------------

bool grant_load_table_grants(Database* db, int64_t grantor, int64_t grantee, int64_t table_id, TableGrant** list) {
  // Everything is built in `made` before *list is touched, so a failure leaves the caller's list
  // as it was. New grants go in front of whatever *list already holds; a caller that wants a
  // replacement passes an empty list, as grant_reload_all does. A negative key means no
  // restriction on that column.
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_TABLE_GRANTS);
  if (c == nullptr) return false;
  if (grantor >= 0) tcur_key_value(c, TABLE_GRANTS_COL_GRANTOR, grantor);
  if (grantee >= 0) tcur_key_value(c, TABLE_GRANTS_COL_GRANTEE, grantee);
  if (table_id >= 0) tcur_key_value(c, TABLE_GRANTS_COL_TABLE, table_id);
  std::vector<TableGrant*> made;
  CatalogRow row;
  CatalogRowId at;
  bool ok = true;
  while (ok && tcur_fetch_row(c, &row, &at) == 1) {
    // Zeroed memory leaves the column and grantor pointers null, so free_grant can take a grant
    // whose later loading steps failed or were not reached.
    auto* g = static_cast<TableGrant*>(mem_alloc_zeroed(sizeof(TableGrant)));
    if (g == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      ok = false;
      break;
    }
    g->grantor = static_cast<uint32_t>(row.number(TABLE_GRANTS_COL_GRANTOR));
    g->grantee = static_cast<uint32_t>(row.number(TABLE_GRANTS_COL_GRANTEE));
    g->table_id = static_cast<uint32_t>(row.number(TABLE_GRANTS_COL_TABLE));
    row_bits(row, g->table_id, &g->privileges, &g->grant_options);
    made.push_back(g);
  }
  tcur_close(c);
  if (ok && err_pending()) ok = false;
  // Column grants and grantor copies are read once the cursor is closed.
  for (TableGrant* g : made) {
    if (!ok) break;
    ok = load_column_grants(db, g);
    // A copy is kept for grants made by a DBA, and for those of the system user on tables that are
    // not system tables. grant_has_dba_granted reads these copies alone. The grantor's authority
    // is looked up now, so a later change to it shows only after the grants are loaded again.
    const bool kept = g->grantor == USER_ID_SYSTEM ? !table_is_system(g->table_id)
                                                   : (authority_of_row(db, g->grantor) & AUTH_DBA) != 0;
    if (ok && kept) {
      auto* gg = static_cast<GrantorGrant*>(mem_alloc(sizeof(GrantorGrant)));
      if (gg == nullptr) {
        err_set(ERR_OUT_OF_MEMORY);
        ok = false;
        break;
      }
      *gg = GrantorGrant{nullptr, g->grantor, g->grantee, g->table_id, g->privileges, g->grant_options};
      g->grantors = gg;
    }
  }
  if (!ok) {
    for (TableGrant* g : made) free_grant(g);
    return false;
  }
  for (TableGrant* g : made) {
    g->next = *list;
    *list = g;
  }
  return true;
}

void grant_free_list(TableGrant* list) {
  while (list != nullptr) {
    TableGrant* next = list->next;
    free_grant(list);
    list = next;
  }
}

CatalogUser** auth_load_groups(UserAuth* user) {
  {
    // The returned array belongs to the record, and so do the references in it; callers must not
    // free either. Null means the load failed, not that the user has no groups.
    SharedMutexSharedLock guard(&user->lock);
    if (user->groups != nullptr) return user->groups;
  }
  // Group ids are read and their records found before the record's lock is taken: a
  // lookup may load a record, which takes the directory's list lock.
  std::vector<uint32_t> ids;
  CatalogRead* c = tcur_open_catalog(user->db, SYSTAB_GROUP_MEMBERS);
  if (c == nullptr) return nullptr;
  tcur_key_value(c, 1, user->user_id);
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(c, &row, &at) == 1) ids.push_back(static_cast<uint32_t>(row.number(0)));
  tcur_close(c);
  if (err_pending()) return nullptr;
  // The extra slot holds the null that ends the array: three ids take four pointers. A user
  // without groups still gets a one-slot array, which tells "loaded, none" from "not loaded" and
  // avoids reading the catalog each time.
  auto** groups = static_cast<CatalogUser**>(mem_alloc_zeroed((ids.size() + 1) * sizeof(CatalogUser*)));
  if (groups == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  size_t n = 0;
  for (uint32_t id : ids) {
    CatalogUser* g = db_user_by_id_in(user->db, id);
    if (g == nullptr) break;  // the groups before it still count
    groups[n++] = g;
  }
  groups[n] = nullptr;
  SharedMutexLock guard(&user->lock);
  // Another task may have stored its array while this one read the catalog without the lock. The
  // first array stored stays, because others may already be using it, and this one gives back its
  // references and memory.
  if (user->groups != nullptr) {
    for (CatalogUser** g = groups; *g != nullptr; ++g) user_release(*g);
    mem_free(groups);
    return user->groups;
  }
  user->groups = groups;
  return groups;
}

const int32_t* auth_effective_ids(UserAuth* user) {
  {
    // The record keeps ownership of the returned list, and a membership change can free it once
    // the lock is gone. Code that walks the ids should use auth_effective_ids_copy.
    SharedMutexSharedLock guard(&user->lock);
    if (user->effective_ids != nullptr) return user->effective_ids;
  }
  // Depth-first: the user, its first group, that group's groups, then the next group; an
  // id met again is not followed (this ends cycles).
  std::vector<int32_t> ids;
  std::vector<CatalogUser*> held;  // references taken for the walk
  bool failed = false;
  // Say user 7 is in groups 3 and 5, and group 3 is also in 5. The walk adds 7, then 3, then 5
  // through 3; the second visit to 5 returns at once. The stored list is 7, 3, 5, -1.
  auto collect = [&](auto&& self, UserAuth* u) -> void {
    for (int32_t id : ids) {
      if (static_cast<uint32_t>(id) == u->user_id) return;
    }
    ids.push_back(static_cast<int32_t>(u->user_id));
    CatalogUser** groups = auth_load_groups(u);
    // A failed load anywhere in the walk discards the whole result, so a list lacking that branch
    // is not cached and the next call tries again.
    if (groups == nullptr) {
      failed = true;
      return;
    }
    // The array stays while `u` is referenced; copy it (another task may drop it after
    // a membership change).
    std::vector<CatalogUser*> copy;
    {
      SharedMutexSharedLock guard(&u->lock);
      if (u->groups != nullptr) {
        for (CatalogUser** g = u->groups; *g != nullptr; ++g) copy.push_back(user_add_ref(*g));
      }
    }
    // The references stay in `held` until the recursion is over, because deeper calls still use
    // these records after their owner's array may have been dropped.
    for (CatalogUser* g : copy) held.push_back(g);
    for (CatalogUser* g : copy) self(self, g);
  };
  collect(collect, user);
  for (CatalogUser* g : held) user_release(g);
  if (failed) return nullptr;
  ids.push_back(-1);
  auto* list = static_cast<int32_t*>(mem_alloc(ids.size() * sizeof(int32_t)));
  if (list == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  std::memcpy(list, ids.data(), ids.size() * sizeof(int32_t));
  SharedMutexLock guard(&user->lock);
  // As in auth_load_groups, the list stored first wins, so a pointer already handed out stays
  // valid.
  if (user->effective_ids != nullptr) {
    mem_free(list);
    return user->effective_ids;
  }
  user->effective_ids = list;
  return list;
}

// Gives the caller its own copy to walk with no lock held, which any_effective needs because it
// locks other records on the way. The -1 at the end is not copied, and the vector is empty when
// the result is false.
bool auth_effective_ids_copy(UserAuth* user, std::vector<int32_t>* out) {
  out->clear();
  for (;;) {
    if (auth_effective_ids(user) == nullptr) return false;
    SharedMutexSharedLock guard(&user->lock);
    // A membership change may have dropped the list between the build and this lock.
    if (user->effective_ids == nullptr) continue;
    for (const int32_t* id = user->effective_ids; *id != -1; ++id) out->push_back(*id);
    return true;
  }
}

// Tests the user's own grants first and adds those of its groups only if they fall short.
// Privileges may come from different places: SELECT of its own and INSERT from a group together
// satisfy a request for both. A request without bits succeeds for any non-null user.
bool grant_check(UserAuth* user, uint32_t table_id, int32_t column, uint32_t bits, uint32_t grant_bits) {
  if (user == nullptr) return false;
  // Table-level tests leave the UPDATE-with-columns marker out; column tests take all bits.
  const uint32_t mask = column == -1 ? PRIV_TABLE_MASK : 0xFFFFu;
  bits &= mask;
  grant_bits &= mask;
  uint32_t p = 0, o = 0;
  own_bits(user, table_id, column, &p, &o);
  // With bits 0x3 and p 0x1, bits & ~p leaves 0x2, the part still missing, so the check moves on
  // to the groups.
  if ((bits & ~p) == 0 && (grant_bits & ~o) == 0) return true;
  // A grant option is never inherited from a group; a privilege is.
  if (grant_bits != 0) return false;
  uint32_t all = p;
  // The callback returns true once the union covers the request, which ends the walk early. The
  // answer is taken from `all`, so the walk's own result is not needed.
  any_effective(user, [&](UserAuth* u) {
    if (u != user) {
      uint32_t gp = 0, go = 0;
      own_bits(u, table_id, column, &gp, &go);
      all |= gp;
    }
    return (bits & ~all) == 0;
  });
  return (bits & ~all) == 0;
}

bool grant_has_table_privilege(UserAuth* user, uint32_t table_id, uint32_t bits) {
  return grant_check(user, table_id, -1, bits, 0);
}

bool grant_has_privilege_of(UserAuth* user, uint32_t table_id, int32_t column, uint32_t bits, uint32_t grant_bits) {
  return grant_check(user, table_id, column, bits, grant_bits);
}

// Follows the same two steps as grant_check, at table level only, but counts just the grantor
// copies kept at load time. A privilege that comes solely from an ordinary user's grant does not
// count here.
bool grant_has_dba_granted(UserAuth* user, uint32_t table_id, uint32_t bits, uint32_t grant_bits) {
  if (user == nullptr) return false;
  bits &= PRIV_TABLE_MASK;
  grant_bits &= PRIV_TABLE_MASK;
  auto own = [&](UserAuth* u, uint32_t* p, uint32_t* o) {
    SharedMutexSharedLock guard(&u->lock);
    for (TableGrant* g = u->table_grants; g != nullptr; g = g->next) {
      if (g->table_id != table_id) continue;
      for (GrantorGrant* gg = g->grantors; gg != nullptr; gg = gg->next) {
        *p |= gg->privileges;
        *o |= gg->grant_options;
      }
    }
  };
  uint32_t p = 0, o = 0;
  own(user, &p, &o);
  if ((bits & ~p) == 0 && (grant_bits & ~o) == 0) return true;
  if (grant_bits != 0) return false;
  uint32_t all = p;
  any_effective(user, [&](UserAuth* u) {
    if (u != user) {
      uint32_t gp = 0, go = 0;
      own(u, &gp, &go);
      all |= gp;
    }
    return (bits & ~all) == 0;
  });
  return (bits & ~all) == 0;
}

// ---- The current user ------------------------------------------------------------------------

UserAuth* auth_current_user() {
  // The result is a reference that the caller must hand to user_release. It is null when there is
  // no connection, no database or no record, so callers test it before reading fields.
  Connection* connection = op_current_connection();
  Database* db = current_database();
  if (connection == nullptr || db == nullptr) return nullptr;
  // The caller's error state is set aside so that err_pending below reflects conn_user_id alone,
  // and it is put back afterwards. Errors from the lookup therefore do not reach the caller; a
  // null result is the only sign.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  const uint32_t id = conn_user_id(connection);
  UserAuth* user = err_pending() ? nullptr : db_user_by_id_in(db, id);
  err_restore_state(&saved);
  err_free_saved(&saved);
  return user;
}

// A null db stands for the current database. Tasks flagged as privileged are not audited, while a
// thread without a task context is.
bool audit_is_on(Database* db) {
  if (db == nullptr) db = current_database();
  if (db == nullptr || (db->run_flags.load(std::memory_order_acquire) & DBRUN_AUDIT) == 0) return false;
  TaskContext* task = thr_current_task();
  return task == nullptr || (task->flags & TASK_FLAG_PRIVILEGED) == 0;
}

bool auth_user_is_dba(UserAuth* user, Connection* connection) { return dba_test(user, connection); }

bool auth_conn_is_dba(Connection* connection, bool audit) {
  Database* db = current_database();
  UserAuth* user = nullptr;
  if (connection != nullptr && db != nullptr) {
    // Uses the given connection's user, not the current one, and does not set errors aside as
    // auth_current_user does. The DBA test must precede user_release, which may free the record.
    const uint32_t id = conn_user_id(connection);
    user = db_user_by_id_in(db, id);
  }
  const bool dba = dba_test(user, connection);
  user_release(user);
  if (audit && audit_is_on(db)) audit_permission_check(AUTH_DBA, dba, db);
  return dba;
}

bool auth_has_authority(uint32_t bits, bool audit) {
  UserAuth* user = auth_current_user();
  // One matching bit is enough: the test looks for any overlap with the requested bits, not for
  // all of them. A DBA passes whatever the bits are.
  const bool ok = dba_test(user, op_current_connection()) || (user != nullptr && (user->authority & bits) != 0);
  user_release(user);
  if (audit && audit_is_on(nullptr)) audit_permission_check(bits, ok, nullptr);
  return ok;
}

bool auth_is_user_or_dba(uint32_t user_id, bool audit) {
  UserAuth* user = auth_current_user();
  // A DBA passes for any user id and is audited as a DBA check. Otherwise the audit entry is about
  // the id comparison, and the failed DBA test gets no entry of its own.
  if (dba_test(user, op_current_connection())) {
    user_release(user);
    if (audit && audit_is_on(nullptr)) audit_permission_check(AUTH_DBA, true, nullptr);
    return true;
  }
  const bool same = user != nullptr && user->user_id == user_id;
  user_release(user);
  if (audit && audit_is_on(nullptr)) audit_user(user_id, same ? 1 : 0, nullptr);
  return same;
}

int64_t auth_user_id_by_name(const char* name) {
  if (name == nullptr || *name == '\0') {
    UserAuth* user = auth_current_user();
    const int64_t id = user != nullptr ? user->user_id : -1;
    user_release(user);
    return id;
  }
  UserAuth* user = db_user_by_name_in(current_database(), name);
  if (user == nullptr) {
    err_raise1(ERR_QUALIFIER_NOT_FOUND, name);
    return -1;
  }
  // The id is copied out first, because the release may free the record.
  const int64_t id = user->user_id;
  user_release(user);
  return id;
}

const char* auth_login_user_name() {
  Connection* connection = op_current_connection();
  return connection != nullptr ? conn_login_user_name(connection) : "";
}

// Fills the list of owner ids to search, ended by -1. Without an owner in the name, a user 7
// belonging to group 3 gives 7, 3, -1; a named owner gives that single id and -1. With no current
// user the list is just -1, so nothing can match. False comes back only when the named owner
// yields no record.
bool auth_owner_id_list(const TableNameRecord* name, std::vector<int32_t>* out) {
  out->clear();
  if (name->owner == nullptr) {
    UserAuth* user = auth_current_user();
    if (user != nullptr) auth_effective_ids_copy(user, out);
    user_release(user);
    out->push_back(-1);
    return true;
  }
  if (*name->owner == '\0') {
    // An empty owner resolves against the current user only, not its groups.
    UserAuth* user = auth_current_user();
    if (user != nullptr) out->push_back(static_cast<int32_t>(user->user_id));
    user_release(user);
    out->push_back(-1);
    return true;
  }
  UserAuth* owner = db_user_by_name_required(name->owner);
  if (owner == nullptr) return false;
  out->push_back(static_cast<int32_t>(owner->user_id));
  out->push_back(-1);
  user_release(owner);
  return true;
}

bool auth_can_execute_procedure(UserAuth* user, uint32_t procedure_id) {
  if (user == nullptr) return false;
  // The first pass asks the caches of the user and all its groups, and the catalog is read only if
  // every one of them misses. A cached grant of the last group thus spares the reads for the ids
  // before it.
  for (bool reload : {false, true}) {
    if (any_effective(user, [&](UserAuth* u) { return procedure_grant_in(u, procedure_id, reload); })) return true;
  }
  return false;
}

bool auth_check_table_privilege(TableDef* table, uint32_t bits) {
  UserAuth* user = auth_current_user();
  const bool dba = dba_test(user, op_current_connection());
  if (audit_is_on(nullptr)) audit_permission_check(AUTH_DBA, dba, nullptr);
  bool ok;
  if (dba) {
    // Even a DBA gets only SELECT on tables owned by the system user: SELECT alone passes, SELECT
    // with UPDATE fails. Ownership is not considered in this function;
    // auth_check_owner_or_privilege does that.
    ok = !(table->owner == USER_ID_SYSTEM && (bits & ~uint32_t{PRIV_SELECT}) != 0);
  } else {
    ok = grant_has_table_privilege(user, table->id(), bits);
  }
  user_release(user);
  return ok;
}

bool auth_check_owner_or_privilege(uint32_t owner_id, uint32_t table_id, uint32_t bits) {
  UserAuth* user = auth_current_user();
  // An owner, or a request with nothing in the low byte, passes before the DBA test and leaves no
  // audit entry. Because this comes first, the system user is not held to the SELECT limit on its
  // own tables.
  if ((bits & 0xFF) == 0 || (user != nullptr && user->user_id == owner_id)) {
    user_release(user);
    return true;
  }
  const bool dba = dba_test(user, op_current_connection());
  if (audit_is_on(nullptr)) audit_permission_check(AUTH_DBA, dba, nullptr);
  const bool ok = dba ? !(owner_id == USER_ID_SYSTEM && (bits & ~uint32_t{PRIV_SELECT}) != 0)
                      : grant_has_table_privilege(user, table_id, bits);
  user_release(user);
  return ok;
}

TableDef* auth_open_table(const TableNameRecord* name, uint32_t bits, uint32_t* status) {
  std::vector<int32_t> owners;
  // A null result with ERR_SUCCESS in *status means that the owner did not resolve. Callers must
  // therefore test the pointer, not the status alone.
  if (!auth_owner_id_list(name, &owners)) {
    *status = ERR_SUCCESS;
    return nullptr;
  }
  uint32_t lookup = ERR_SUCCESS;
  // The signed list is passed as unsigned, so its -1 end mark arrives as 0xFFFFFFFF.
  TableDef* table = cat_find_table_by_name(reinterpret_cast<const uint32_t*>(owners.data()), name->table, &lookup);
  if (table == nullptr) {
    // The lookup's own error is preferred; "table not found" stands in when it gave none.
    err_raise_for_object(lookup != ERR_SUCCESS ? lookup : uint32_t{ERR_TABLE_NOT_FOUND}, name->table);
    *status = lookup != ERR_SUCCESS ? lookup : uint32_t{ERR_TABLE_NOT_FOUND};
    return nullptr;
  }
  // On a view, a request whose low byte holds nothing but 0x10 or 0x20 is answered as if the
  // object did not exist. With another bit added, as in 0x31, the normal privilege test runs
  // instead.
  if (table->kind == TABLE_KIND_VIEW && (bits & 0x30) != 0 && (bits & 0xcf) == 0) {
    err_raise1(ERR_OBJECT_NOT_FOUND, name->table);
    table->release();
    *status = ERR_OBJECT_NOT_FOUND;
    return nullptr;
  }
  UserAuth* user = auth_current_user();
  bool allowed = true;
  // The order is the same as in auth_check_owner_or_privilege: owner, then DBA, then grants. A
  // change to the rule has to be made in both places.
  if ((bits & 0xFF) != 0 && (user == nullptr || table->owner != user->user_id)) {
    const bool dba = dba_test(user, op_current_connection());
    if (audit_is_on(nullptr)) audit_permission_check(AUTH_DBA, dba, nullptr);
    allowed = dba ? !(table->owner == USER_ID_SYSTEM && (bits & ~uint32_t{PRIV_SELECT}) != 0)
                  : grant_has_table_privilege(user, table->id(), bits);
  }
  user_release(user);
  // Both outcomes are recorded, and this must come before the release in the refused case because
  // the audit call is given the table.
  if (audit_is_on(nullptr)) audit_table_privileges(table, bits, allowed);
  if (allowed) {
    *status = ERR_SUCCESS;
    return table;
  }
  // The message names the first requested privilege in array order, not necessarily the missing
  // one: a refused request for SELECT and UPDATE reports SELECT even if only UPDATE is lacking.
  for (const PrivilegeMessage* m = AUTH_PRIVILEGE_MESSAGES; m->bit != 0; ++m) {
    if ((bits & m->bit) != 0) {
      err_raise_message(m->message, name->table);
      break;
    }
  }
  *status = ERR_TEXT_GENERATION;  // 292: refused
  table->release();
  return nullptr;
}

TableDef* auth_open_table_def_checked(const TableNameRecord* name, uint32_t bits) {
  // The status is dropped here, so callers learn the reason for a null only from the error raised
  // on the way.
  uint32_t status = ERR_SUCCESS;
  return auth_open_table(name, bits, &status);
}

bool auth_file_admin_allowed(Connection* connection) {
  switch (g_file_admin_rule) {
    case 0: return auth_conn_is_dba(connection, true);
    case 2: return true;
    case 3: {
      Database* db = current_database();
      // Rule 3 passes only while the current database has no file; without a current database it
      // refuses.
      return db != nullptr && !db->has_file();
    }
    default: return false;
  }
}

bool auth_load_unload_allowed(Connection* connection) {
  switch (g_load_unload_rule) {
    case 0: return auth_conn_is_dba(connection, true);
    case 2: return true;
    default: return false;
  }
}

// ---- Cache maintenance -------------------------------------------------------------------------

void auth_forget_group_lists(Database* db) {
  // The arrays are taken out under the list lock and released after it: a release may
  // free a record, which must not happen under the lock.
  std::vector<CatalogUser**> arrays;
  // The record's lock is taken inside the list lock. Code that holds a record's lock must
  // therefore not ask for the list lock, or two tasks could block each other.
  users_for_each_locked(
      db,
      [](CatalogUser* u, void* arg) {
        SharedMutexLock guard(&u->lock);
        if (u->groups != nullptr) static_cast<std::vector<CatalogUser**>*>(arg)->push_back(u->groups);
        u->groups = nullptr;
        mem_free(u->effective_ids);
        u->effective_ids = nullptr;
      },
      &arrays);
  for (CatalogUser** groups : arrays) {
    for (CatalogUser** g = groups; *g != nullptr; ++g) user_release(*g);
    mem_free(groups);
  }
}

bool auth_drop_user_record(Database* db, UserAuth* user) {
  // Group arrays hold references to user records. Dropping them first matters because a dropped
  // group would otherwise still be referenced by its members, and users_unlink would fail into the
  // fatal error.
  auth_forget_group_lists(db);
  if (!users_unlink(db, user)) {
    // Another holder still uses the record: the drop of a user in use is refused before
    // this point (349), so a reference here is an engine fault.
    fatal_internal_error(104301);
  }
  return true;
}

void auth_free_user_records(Database* db) {
  // Cached group arrays keep records referenced by one another, so they go before the directory
  // releases its records.
  auth_forget_group_lists(db);
  users_release(db);
}

void grant_forget_table(Database* db, uint32_t table_id) {
  users_for_each_locked(
      db,
      [](CatalogUser* u, void* arg) {
        const uint32_t id = *static_cast<uint32_t*>(arg);
        SharedMutexLock guard(&u->lock);
        // link addresses the pointer that leads to the current grant, so the head needs no special
        // case. After a removal it stays put, since *link is already the next entry, and the loop
        // goes on to catch grants of the same table from other grantors.
        TableGrant** link = &u->table_grants;
        while (*link != nullptr) {
          if ((*link)->table_id == id) {
            TableGrant* dead = *link;
            *link = dead->next;
            free_grant(dead);
          } else {
            link = &(*link)->next;
          }
        }
      },
      &table_id);
}

bool grant_refresh_table(UserAuth* user, uint32_t table_id) {
  TableGrant* fresh = nullptr;
  // The catalog is read before the lock is taken, and old and new entries are exchanged under one
  // lock, so checks see either set but no gap. If the load fails, the cached grants stay
  // unchanged.
  if (!grant_load_table_grants(user->db, -1, user->user_id, table_id, &fresh)) return false;
  SharedMutexLock guard(&user->lock);
  TableGrant** link = &user->table_grants;
  while (*link != nullptr) {
    if ((*link)->table_id == table_id) {
      TableGrant* dead = *link;
      *link = dead->next;
      free_grant(dead);
    } else {
      link = &(*link)->next;
    }
  }
  while (fresh != nullptr) {
    TableGrant* next = fresh->next;
    fresh->next = user->table_grants;
    user->table_grants = fresh;
    fresh = next;
  }
  return true;
}

bool grant_reload_all(UserAuth* user) {
  TableGrant* fresh = nullptr;
  // The old list is freed only after the new one is complete, so a failed load keeps it in place.
  if (!grant_load_table_grants(user->db, -1, user->user_id, -1, &fresh)) return false;
  SharedMutexLock guard(&user->lock);
  grant_free_list(user->table_grants);
  user->table_grants = fresh;
  return true;
}

void auth_forget_procedure_grant(UserAuth* user, uint32_t procedure_id) {
  // Only this record's cache entry goes. If the catalog row still exists, the next reload pass
  // that reaches this user puts the entry back.
  SharedMutexLock guard(&user->lock);
  ProcedureGrant** link = &user->procedure_grants;
  while (*link != nullptr) {
    if ((*link)->procedure_id == procedure_id) {
      ProcedureGrant* dead = *link;
      *link = dead->next;
      mem_free(dead);
    } else {
      link = &(*link)->next;
    }
  }
}

// Brings the records in memory into line with the catalog. The loaders treat a pending error as
// their own failure, so the caller's error state is set aside for the duration and restored at the
// end.
void auth_reload_user_records(Database* db) {
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  std::vector<CatalogUser*> records;
  // Only pointers are collected under the list lock, each with a reference that keeps the record
  // alive, so that the catalog reads below run without that lock.
  users_for_each_locked(
      db, [](CatalogUser* u, void* arg) { static_cast<std::vector<CatalogUser*>*>(arg)->push_back(user_add_ref(u)); },
      &records);
  auth_forget_group_lists(db);
  for (CatalogUser* u : records) {
    CatalogRead* c = tcur_open_catalog(db, SYSTAB_USERS);
    if (c != nullptr) {
      tcur_key_value(c, USERS_COL_ID, u->user_id);
      CatalogRow row;
      CatalogRowId at;
      if (tcur_fetch_row(c, &row, &at) == 1) {
        u->authority = user_authority_from_row(row, db_format_version(db));
        u->has_password.store(!row.is_null(USERS_COL_PASSWORD), std::memory_order_relaxed);
      } else {
        // No row (any more): no authority but the built-in owner's.
        u->authority = u->user_id == USER_ID_SYSTEM ? AUTH_BUILTIN_OWNER : 0;
        u->has_password.store(false, std::memory_order_relaxed);
      }
      tcur_close(c);
    }
    grant_reload_all(u);
    mtx_lock(&u->lock);
    // Procedure grants are only dropped, not read again, since the next check loads them on
    // demand.
    free_procedure_grants_locked(u);
    mtx_unlock(&u->lock);
    // This gives back the reference taken while collecting and must stay the last use of u, as it
    // may free the record.
    user_release(u);
  }
  err_restore_state(&saved);
  err_free_saved(&saved);
}
