/*
 * Finds, builds and shares the user records of a database. A lookup searches the list under
 * users_lock and, on a miss, reads the user's catalog row, fills a record, has the installed hooks
 * load its grants and links it. Records are reference-counted: the list holds one reference and a
 * lookup's answer carries another, and the last user_release frees the record. A record also
 * caches the database options merged with the user's own, under a separate lock. Hooks and option
 * loader must be installed before listed records can be built or options merged.
 */
#include "catalog/user_directory.h"

#include <cstring>
#include <new>

#include "catalog/catalog_row.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "values/table_cursor_services.h"

namespace {

UserAuthHooks g_default_hooks;
std::atomic<UserAuthHooks*> g_user_directory_hooks{&g_default_hooks};
std::atomic<UserOptionLoader> g_option_loader{nullptr};

// Views the users field of the database as a typed list head. It returns a reference, so callers
// can relink the list through it; they hold users_lock while they do.
CatalogUser*& list_head(Database* db) { return *reinterpret_cast<CatalogUser**>(&db->users); }

char* user_copy_text(const char* text, size_t length) {
  char* out = static_cast<char*>(mem_alloc(length + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return out;
}

// Runs when the last reference goes, or directly on a record whose grants failed to load. The
// caches and option sets go first, while the record they hang on is still whole.
void free_record(CatalogUser* user) {
  user_auth_hooks()->free_caches(user);
  user_drop_cached_options(user);
  mem_free(user->name);
  delete user;
}

// The record comes back with a count of 0 and in no list. The caller sets the count to match who
// will hold it, or frees the record with free_record.
CatalogUser* new_record(Database* db, uint32_t id, const char* name, size_t length, uint8_t authority) {
  auto* user = new (std::nothrow) CatalogUser;
  if (user == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  user->name = user_copy_text(name, length);
  if (user->name == nullptr) {
    delete user;
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  user->user_id = id;
  user->authority = authority;
  user->db = db;
  return user;
}

// Names compare under the database collation (at most 128 characters).
bool user_same_name(Database* db, const char* a, const char* b) { return cset_compare_names(a, b, db_collation(db)) == 0; }

// The reference is taken while the caller still holds users_lock, so the record cannot be unlinked
// and freed between the match and the count.
CatalogUser* scan_by_id_locked(Database* db, uint32_t id) {
  for (CatalogUser* u = list_head(db); u != nullptr; u = u->next) {
    if (u->user_id == id) return user_add_ref(u);
  }
  return nullptr;
}

CatalogUser* scan_by_name_locked(Database* db, const char* name) {
  for (CatalogUser* u = list_head(db); u != nullptr; u = u->next) {
    if (user_same_name(db, u->name, name)) return user_add_ref(u);
  }
  return nullptr;
}

// The user's row of SYSTAB_USERS by id, or (id < 0) by name. 1 found, 0 none, -1 failed.
int read_user_row(Database* db, int64_t id, const char* name, CatalogRow* row) {
  CatalogRead* c = tcur_open_catalog(db, SYSTAB_USERS);
  if (c == nullptr) return -1;
  // An id narrows the read by key, and the first row fetched is the answer. A search by name sets
  // no key and compares row after row, since equality depends on the collation.
  if (id >= 0) tcur_key_value(c, USERS_COL_ID, id);
  int found = 0;
  CatalogRowId at;
  while (tcur_fetch_row(c, row, &at) == 1) {
    if (id >= 0) {
      found = 1;
      break;
    }
    uint32_t length = 0;
    const char* text = row->text(USERS_COL_NAME, &length);
    // The limit keeps the copy inside the buffer: 128 characters plus the terminating zero fill
    // its 129 bytes. Rows with a longer or null name are passed over.
    if (text == nullptr || length > 128) continue;
    char buffer[129];
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    if (user_same_name(db, buffer, name)) {
      found = 1;
      break;
    }
  }
  tcur_close(c);
  // The fetch loop ends the same way for no more rows and for a failure. The pending error tells
  // them apart, so callers do not take an unreadable table for a missing user.
  if (found == 0 && err_pending()) return -1;
  return found;
}

// Builds a record from a row, links it first (the list's reference) and loads its grants.
// Called with users_lock held exclusively.
CatalogUser* build_from_row_locked(Database* db, const CatalogRow& row) {
  uint32_t length = 0;
  const char* text = row.text(USERS_COL_NAME, &length);
  CatalogUser* user = new_record(db, static_cast<uint32_t>(row.number(USERS_COL_ID)), text != nullptr ? text : "",
                                 text != nullptr ? length : 0, user_authority_from_row(row, db_format_version(db)));
  if (user == nullptr) return nullptr;
  user->has_password.store(!row.is_null(USERS_COL_PASSWORD), std::memory_order_relaxed);
  // Grants are loaded before the record is linked, so other tasks never find one without them. On
  // failure the record is still unshared and can be freed directly.
  if (!user_auth_hooks()->load(user)) {
    free_record(user);
    return nullptr;
  }
  user->refs.store(2, std::memory_order_relaxed);  // the list's and the caller's
  user->next = list_head(db);
  list_head(db) = user;
  return user;
}

// A user 0 without a row: the built-in owner of the system tables.
CatalogUser* build_owner_locked(Database* db) {
  CatalogUser* user = new_record(db, USER_ID_SYSTEM, USER_NAME_SYSTEM, std::strlen(USER_NAME_SYSTEM),
                                 AUTH_BUILTIN_OWNER);
  if (user == nullptr) return nullptr;
  if (!user_auth_hooks()->load(user)) {
    free_record(user);
    return nullptr;
  }
  user->refs.store(2, std::memory_order_relaxed);
  user->next = list_head(db);
  list_head(db) = user;
  return user;
}

// A database without a file knows only its two fixed names; a record is built for each
// lookup and is in no list (its one reference is the caller's).
CatalogUser* no_file_user(Database* db, const char* name) {
  for (uint32_t i = 0; i < 2; ++i) {
    // The index doubles as the user id: a match on the second name gives id 1.
    if (!user_same_name(db, name, NO_FILE_USER_NAMES[i])) continue;
    CatalogUser* user = new_record(db, i, NO_FILE_USER_NAMES[i], std::strlen(NO_FILE_USER_NAMES[i]), AUTH_DBA);
    if (user == nullptr) return nullptr;
    user->refs.store(1, std::memory_order_relaxed);
    return user;
  }
  return nullptr;
}

// The search, the upgrade and the load of both lookups.
template <class Scan, class Read>
CatalogUser* lookup(Database* db, Scan scan, Read read) {
  // Hits need only the shared lock, so searches for loaded users do not block each other.
  mtx_lock_shared(&db->users_lock);
  if (CatalogUser* hit = scan()) {
    mtx_unlock(&db->users_lock);
    return hit;
  }
  // On an answer of 0 the list is searched again, because another task may have linked the same
  // user in the meantime. Without the second search the user could end up in the list twice.
  if (mtx_upgrade(&db->users_lock) == 0) {
    if (CatalogUser* hit = scan()) {
      mtx_unlock(&db->users_lock);
      return hit;
    }
  }
  // The row is read and the record linked with the lock still held, so other tasks see the user
  // either absent or complete.
  CatalogUser* user = read();
  mtx_unlock(&db->users_lock);
  return user;
}

}  // namespace

bool UserAuthHooks::load(CatalogUser*) {
  service_unavailable("grant_load_table_grants");
  return false;
}
void UserAuthHooks::free_caches(CatalogUser*) {}

// Null puts the default hooks back, so user_auth_hooks never returns null and callers use it
// unchecked.
void user_set_auth_hooks(UserAuthHooks* hooks) { g_user_directory_hooks.store(hooks != nullptr ? hooks : &g_default_hooks); }
UserAuthHooks* user_auth_hooks() { return g_user_directory_hooks.load(std::memory_order_acquire); }
void user_set_option_loader(UserOptionLoader loader) { g_option_loader.store(loader); }

// Columns newer than the database format are skipped, not read. At format 25 column 7 (from 20)
// counts and column 8 (from 31) does not; nonzero codes in columns 4 and 6 alone give 0x1 | 0x10 =
// 0x11.
uint8_t user_authority_from_row(const CatalogRow& row, uint16_t format_version) {
  uint8_t bits = 0;
  for (const AuthorityColumn& a : USERS_AUTHORITY_COLUMNS) {
    if (format_version < a.min_format) continue;
    if (cat_letter_code(row.letter(a.column)) != 0) bits |= a.bit;
  }
  return bits;
}

CatalogUser* user_add_ref(CatalogUser* user) {
  if (user != nullptr) user->refs.fetch_add(1, std::memory_order_relaxed);
  return user;
}

void user_release(CatalogUser* user) {
  if (user == nullptr) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other holders' earlier writes visible before the record is freed.
  if (user->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_record(user);
}

CatalogUser* db_find_user(Database* db, uint32_t user_id) {
  if (db == nullptr) return nullptr;
  SharedMutexSharedLock guard(&db->users_lock);
  return scan_by_id_locked(db, user_id);
}

CatalogUser* db_user_by_id_in(Database* db, uint32_t user_id) {
  if (db == nullptr) return nullptr;
  if (!db->has_file()) {
    // Keeps the id inside the two-entry name array read next.
    if (user_id > 1) return nullptr;
    return no_file_user(db, NO_FILE_USER_NAMES[user_id]);
  }
  return lookup(
      db, [&] { return scan_by_id_locked(db, user_id); },
      [&]() -> CatalogUser* {
        CatalogRow row;
        const int found = read_user_row(db, user_id, nullptr, &row);
        if (found == 1) return build_from_row_locked(db, row);
        // Only a read that succeeded and found no row leads to the built-in owner. A failed read
        // (-1) gives null, so an error never yields this authority.
        if (found == 0 && user_id == USER_ID_SYSTEM) return build_owner_locked(db);
        return nullptr;
      });
}

CatalogUser* db_user_by_name_in(Database* db, const char* name) {
  if (db == nullptr || name == nullptr) return nullptr;
  if (!db->has_file()) return no_file_user(db, name);
  return lookup(
      db, [&] { return scan_by_name_locked(db, name); },
      [&]() -> CatalogUser* {
        CatalogRow row;
        // Open mode 2 with an unreadable SYSTAB_USERS gets no record: a login is refused
        // rather than admitted with invented authority.
        const int found = read_user_row(db, -1, name, &row);
        return found == 1 ? build_from_row_locked(db, row) : nullptr;
      });
}

CatalogUser* db_user_by_name_required(const char* name) {
  CatalogUser* user = db_user_by_name_in(db_current(), name);
  if (user == nullptr) err_raise1(ERR_QUALIFIER_NOT_FOUND, name != nullptr ? name : "");
  return user;
}

bool user_row_has_password(Database* db, uint32_t user_id) {
  CatalogRow row;
  // A failed read answers false just like a missing row; only the pending error sets them apart.
  return read_user_row(db, user_id, nullptr, &row) == 1 && !row.is_null(USERS_COL_PASSWORD);
}

// Answers from the cached merge while it was built from the current database options, otherwise
// merges again. No lock is held during the merge, so two tasks may both build one; the later finds
// the first's result and drops its own.
OptionSet* user_effective_options(CatalogUser* user) {
  Database* db = user->db;
  OptionSet* base = nullptr;
  {
    SharedMutexSharedLock guard(&db->options_lock);
    base = db->options;
    if (base != nullptr) base->refs.fetch_add(1, std::memory_order_relaxed);
  }
  if (base == nullptr) {
    service_unavailable("user_effective_options without database options");
    return nullptr;
  }
  {
    SharedMutexSharedLock guard(&user->options_lock);
    // Comparing pointers is enough: the record holds a reference on its base set, so that address
    // cannot be reused for another set while it is cached.
    if (user->base_options == base && user->merged_options != nullptr) {
      OptionSet* merged = user->merged_options;
      merged->refs.fetch_add(1, std::memory_order_relaxed);
      dbopt_set_drop(base);
      return merged;
    }
  }
  UserOptionLoader loader = g_option_loader.load(std::memory_order_acquire);
  if (loader == nullptr) {
    dbopt_set_drop(base);
    service_unavailable("dbopt_load_user_settings");
    return nullptr;
  }
  auto* merged = static_cast<OptionSet*>(mem_alloc(sizeof(OptionSet)));
  if (merged == nullptr || !dbopt_set_copy(merged, base)) {
    mem_free(merged);
    dbopt_set_drop(base);
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  if (!loader(merged, user->user_id)) {
    dbopt_set_drop(merged);
    dbopt_set_drop(base);
    return nullptr;
  }
  SharedMutexLock guard(&user->options_lock);
  if (user->base_options == base && user->merged_options != nullptr) {
    dbopt_set_drop(merged);
    dbopt_set_drop(base);
    merged = user->merged_options;
  } else {
    dbopt_set_drop(user->base_options);
    dbopt_set_drop(user->merged_options);
    // The reference on base taken at the top passes to the record here, which is why this branch
    // does not drop it.
    user->base_options = base;
    user->merged_options = merged;
  }
  // One more reference for the caller, taken under the lock so that user_drop_cached_options
  // cannot free the set first.
  merged->refs.fetch_add(1, std::memory_order_relaxed);
  return merged;
}

// Gives up only the record's own references; a task still using a merged set keeps it through its
// own. The next user_effective_options builds a new one.
void user_drop_cached_options(CatalogUser* user) {
  SharedMutexLock guard(&user->options_lock);
  dbopt_set_drop(user->base_options);
  dbopt_set_drop(user->merged_options);
  user->base_options = nullptr;
  user->merged_options = nullptr;
}

// The callback runs with users_lock held, so it must not look up users of this database. It may
// take a record's own locks, which come later in the lock order.
void users_for_each_locked(Database* db, void (*fn)(CatalogUser* user, void* arg), void* arg) {
  SharedMutexLock guard(&db->users_lock);
  for (CatalogUser* u = list_head(db); u != nullptr; u = u->next) fn(u, arg);
}

// The caller must hold a reference of its own. A count of 2 before the decrement means list and
// caller were the only holders, hence true; 3 means someone else remains. A record not in the list
// also answers true, with its count untouched.
bool users_unlink(Database* db, CatalogUser* user) {
  SharedMutexLock guard(&db->users_lock);
  CatalogUser** link = &list_head(db);
  while (*link != nullptr && *link != user) link = &(*link)->next;
  if (*link == nullptr) return true;
  *link = user->next;
  user->next = nullptr;
  // The list's reference; the caller still holds its own.
  return user->refs.fetch_sub(1, std::memory_order_acq_rel) == 2;
}

void users_release(Database* db) {
  CatalogUser* u = nullptr;
  {
    SharedMutexLock guard(&db->users_lock);
    u = list_head(db);
    list_head(db) = nullptr;
  }
  // The caches go first: a record's group array holds references on its groups, and groups
  // that are members of each other (a cycle a database may hold) would keep one another.
  for (CatalogUser* c = u; c != nullptr; c = c->next) user_auth_hooks()->free_caches(c);
  while (u != nullptr) {
    // Read before the release, which may delete the record.
    CatalogUser* next = u->next;
    u->next = nullptr;
    user_release(u);
    u = next;
  }
}

int users_create_builtin(Database* db) {
  const uint16_t format = db_format_version(db);
  auto row_of = [&](uint32_t id, const char* name, uint8_t bits) {
    CatalogRow row;
    row.set_number(USERS_COL_ID, id);
    row.set_text(USERS_COL_NAME, name);
    row.set_null(USERS_COL_PASSWORD);
    static const char kYes[2] = {CAT_LETTER_YES, 0};
    static const char kNo[2] = {CAT_LETTER_NO, 0};
    // Writes the same format-gated columns that user_authority_from_row reads. The PUBLIC row,
    // given AUTH_GROUP alone, gets the yes letter in column 6 and the no letter in the others its
    // format has.
    for (const AuthorityColumn& a : USERS_AUTHORITY_COLUMNS) {
      if (format < a.min_format) continue;
      row.set_text(a.column, (bits & a.bit) != 0 ? kYes : kNo, 1);
    }
    return row;
  };
  CatalogRowId at;
  // Any answer but 1 for the first row stops here, so the PUBLIC row is not tried after a failure.
  if (cat_insert_system_row(db, &at, SYSTAB_USERS, row_of(USER_ID_SYSTEM, USER_NAME_SYSTEM, AUTH_BUILTIN_OWNER), true) !=
      1)
    return 0;
  return cat_insert_system_row(db, &at, SYSTAB_USERS, row_of(USER_ID_PUBLIC, USER_NAME_PUBLIC, AUTH_GROUP), true);
}
