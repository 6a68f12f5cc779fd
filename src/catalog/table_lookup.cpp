// Table lookup by id and by name (see table_lookup.h).
#include "catalog/table_lookup.h"

#include <atomic>
#include <cstring>

#include "catalog/column_def.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/system_tables.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "txn/lock_manager.h"

namespace {

// Searches the bucket for the name's entry and moves it to the front. Bucket lock held.
NameCacheEntry* find_entry_locked(NameCacheBucket* b, const InternedName* name) {
  // Names are compared by address, so the caller passes a canonical name. link is the address of
  // the pointer that leads to the entry, which lets the head and inner entries be unlinked the
  // same way.
  NameCacheEntry** link = &b->head;
  while (*link != nullptr && (*link)->name != name) link = &(*link)->next;
  NameCacheEntry* e = *link;
  // Nothing moves when the entry is missing or already first. With A, B, C and C wanted, link is
  // B's next: B gets null, C points to A and the head to C, giving C, A, B.
  if (e != nullptr && link != &b->head) {
    *link = e->next;
    e->next = b->head;
    b->head = e;
  }
  return e;
}

// The owner's pair of an entry, moved to the front. Bucket lock held.
OwnerTableId* find_pair_locked(NameCacheEntry* e, uint32_t owner) {
  OwnerTableId** link = &e->pairs;
  while (*link != nullptr && (*link)->owner != owner) link = &(*link)->next;
  OwnerTableId* p = *link;
  // Same reordering as for entries. It changes the list even on a plain search, so reading a pair
  // needs the bucket lock too.
  if (p != nullptr && link != &e->pairs) {
    *link = p->next;
    p->next = e->pairs;
    e->pairs = p;
  }
  return p;
}

void free_pairs(NameCacheEntry* e) {
  while (e->pairs != nullptr) {
    OwnerTableId* next = e->pairs->next;
    delete e->pairs;
    e->pairs = next;
  }
}

// The entry must already be unlinked, or not yet linked. Its own reference on the name goes with
// it.
void free_entry(NameCacheEntry* e) {
  free_pairs(e);
  name_release(e->name);
  delete e;
}

// Unlinks an entry. Bucket lock held.
void unlink_entry_locked(NameCacheBucket* b, NameCacheEntry* e) {
  NameCacheEntry** link = &b->head;
  while (*link != nullptr && *link != e) link = &(*link)->next;
  // At the end of the list without a match *link is null, so an entry that is not in the bucket
  // leaves the list as it is.
  if (*link == e) *link = e->next;
}

// Two names are equal under the collation when this gives the same pointer. A name without a
// canonical one stands for itself, and null stays null.
InternedName* canonical_of(InternedName* name) {
  return name == nullptr || name->canonical == nullptr ? name : name->canonical;
}

// Reads the SYSTAB_TABLES rows of the name and adds each owner's table id. True when a
// pair was added. Called without the bucket lock (the entry's flag 0x1 keeps others out).
bool fill_entry(CatalogNameCache* cache, NameCacheBucket* b, NameCacheEntry* e) {
  Database* db = cache->database;
  DbDictionary* d = db_dictionary(db);
  // Without files there is no catalog to scan: a single pair for owner 0 answers instead. Other
  // owners find no pair here and get NAMECACHE_NONE.
  if (d->has_runtime_flag(DB_RUN_NO_FILES)) {
    QueueLockGuard g(&b->lock);
    if (find_pair_locked(e, 0) != nullptr) return false;
    e->pairs = new OwnerTableId{e->pairs, 0, TABLE_ID_BUILTIN_NOFILE};
    return true;
  }
  if (!d->has_runtime_flag(DB_RUN_CATALOG_READABLE)) return false;
  // Relaxed order is enough, as this is a plain count and no other data depends on it.
  cache->fills.fetch_add(1, std::memory_order_relaxed);
  const int name_at = systab_column_position(SYSTAB_TABLES, "table_name", d->capabilities);
  const int owner_at = systab_column_position(SYSTAB_TABLES, "creator", d->capabilities);
  if (name_at < 0 || owner_at < 0) return false;
  bool added = false;
  CatalogCursor c(db, SYSTAB_TABLES);
  if (!c) return false;
  CatalogRow row;
  CatalogRowId row_id;
  // The catalog cursors compare numbers only: the names are compared here, under the
  // database's collation (the canonical names are equal).
  while (tcur_fetch_row(c.get(), &row, &row_id) != 0) {
    uint32_t length = 0;
    const char* text = row.text(static_cast<uint32_t>(name_at), &length);
    if (text == nullptr) continue;
    InternedName* found = name_find(db_name_table(db), text, length);
    if (found == nullptr) continue;
    // The comparison comes before the release, while the reference on the found name is still
    // held.
    const bool same = canonical_of(found) == e->name;
    name_release(found);
    if (!same) continue;
    const uint32_t owner = cat_value_id(d, row.number(static_cast<uint32_t>(owner_at)), false);
    const uint32_t id = cat_value_id(d, row.number(0), true);
    // The lock is taken for one pair at a time, so the bucket stays usable by other tasks while
    // the rows are fetched.
    QueueLockGuard g(&b->lock);
    // A pair that is already there keeps its id and does not count as added. A refill therefore
    // only brings in missing owners; a changed id needs namecache_remove_pair first.
    if (find_pair_locked(e, owner) != nullptr) continue;
    e->pairs = new OwnerTableId{e->pairs, owner, id};
    added = true;
  }
  return added;
}

TableList* connection_tables() { return cat_connection_tables_if_any(); }

std::atomic<LoginUserFn> g_login_user{nullptr};

bool has_temp_tables(TableList* list) { return list != nullptr && list->head != nullptr; }

}  // namespace

// ---- the name cache ----

CatalogNameCache* namecache_create(Database* db) {
  auto* cache = new CatalogNameCache();
  cache->database = db;
  return cache;
}

// Clears before deleting because the buckets hold plain pointers: the entries and their name
// references would otherwise be lost.
void namecache_destroy(CatalogNameCache* cache) {
  if (cache == nullptr) return;
  namecache_clear(cache);
  delete cache;
}

NameCacheBucket* namecache_bucket(CatalogNameCache* cache, const InternedName* name) {
  const InternedName* canonical = name != nullptr && name->canonical != nullptr ? name->canonical : name;
  // The mask equals a modulo only while NAMECACHE_BUCKETS is a power of two. The shift drops bits
  // that are zero in addresses aligned to 8. Address 0x1238 gives 0x247, and its low five bits
  // select bucket 7.
  return &cache->buckets[(reinterpret_cast<uintptr_t>(canonical) >> 3) & (NAMECACHE_BUCKETS - 1)];
}

// Each pass searches afresh under the bucket lock and ends in a wait, an answer, a new spare entry
// or a fill. The bucket must be the one namecache_bucket gives for this name. A call fills at most
// once: after its own fill it still holds the lock, and the next pass finds either the pair or a
// complete entry.
uint32_t namecache_lookup(CatalogNameCache* cache, NameCacheBucket* b, uint32_t owner, InternedName* name) {
  name = canonical_of(name);
  if (name == nullptr) return NAMECACHE_NONE;
  NameCacheEntry* spare = nullptr;
  lock_acquire(&b->lock);
  for (;;) {
    NameCacheEntry* e = find_entry_locked(b, name);
    if (e != nullptr && (e->flags & NAMECACHE_FILLING) != 0) {
      // The entry may have been unlinked and freed by the time this task runs again, so e is not
      // used after the wait and the search starts over.
      cond_wait(&e->waiters, &b->lock);
      continue;
    }
    if (e != nullptr) {
      // A known pair answers even when the entry is not complete, so an invalidated name is
      // scanned again only for an owner it has no pair for.
      if (OwnerTableId* p = find_pair_locked(e, owner)) {
        const uint32_t id = p->table_id;
        lock_release(&b->lock);
        if (spare != nullptr) free_entry(spare);
        return id;
      }
      // Complete without a pair means the owner has no such table. This negative answer saves a
      // catalog scan.
      if ((e->flags & NAMECACHE_COMPLETE) != 0) {
        lock_release(&b->lock);
        if (spare != nullptr) free_entry(spare);
        return NAMECACHE_NONE;
      }
    } else {
      if (spare == nullptr) {
        // Made outside the lock, then searched for again.
        lock_release(&b->lock);
        spare = new NameCacheEntry();
        spare->name = name;
        // The entry needs its own reference, since it can outlive the one the caller holds.
        name_add_ref(name);
        lock_acquire(&b->lock);
        // Another task may have linked the same name while the lock was free. Searching again
        // keeps one entry per name in a bucket; the unused spare is then freed on the way out.
        continue;
      }
      e = spare;
      spare = nullptr;
      e->next = b->head;
      b->head = e;
    }
    // Fill the entry (it stays linked: other tasks wait on its flag).
    e->flags |= NAMECACHE_FILLING;
    // Must be released here: fill_entry takes the same lock itself for the pairs it adds. The
    // filling flag makes other lookups of the name wait meanwhile.
    lock_release(&b->lock);
    const bool added = fill_entry(cache, b, e);
    lock_acquire(&b->lock);
    // Both flags change under the lock and before the wake-up, so a woken task sees a finished
    // entry and does not start another fill.
    e->flags = (e->flags & ~NAMECACHE_FILLING) | NAMECACHE_COMPLETE;
    cond_broadcast_if_waiting(&e->waiters);
    // With nothing added the answer is given at once. Otherwise the loop runs again with the lock
    // held and looks for the owner among the new pairs.
    if (!added) {
      OwnerTableId* p = find_pair_locked(e, owner);
      const uint32_t id = p != nullptr ? p->table_id : NAMECACHE_NONE;
      lock_release(&b->lock);
      if (spare != nullptr) free_entry(spare);
      return id;
    }
  }
}

void namecache_invalidate(NameCacheBucket* b, const InternedName* name) {
  if (name == nullptr) return;
  const InternedName* canonical = name->canonical != nullptr ? name->canonical : name;
  QueueLockGuard g(&b->lock);
  for (NameCacheEntry* e = b->head; e != nullptr; e = e->next) {
    // The pairs stay and keep answering. If owner 5 is known and owner 7 creates a table of this
    // name, a lookup for 5 needs no scan, while one for 7 reads the catalog again.
    if (e->name == canonical) e->flags &= ~NAMECACHE_COMPLETE;
  }
}

void namecache_remove_pair(NameCacheBucket* b, uint32_t owner, const InternedName* name) {
  if (name == nullptr) return;
  const InternedName* canonical = name->canonical != nullptr ? name->canonical : name;
  NameCacheEntry* gone = nullptr;
  {
    QueueLockGuard g(&b->lock);
    NameCacheEntry* e = b->head;
    while (e != nullptr && e->name != canonical) e = e->next;
    if (e == nullptr) return;
    OwnerTableId** link = &e->pairs;
    while (*link != nullptr && (*link)->owner != owner) link = &(*link)->next;
    if (*link != nullptr) {
      OwnerTableId* p = *link;
      *link = p->next;
      delete p;
    }
    // An entry being filled must stay linked even when empty, because the filling task still uses
    // its pointer without the lock.
    if (e->pairs == nullptr && (e->flags & NAMECACHE_FILLING) == 0) {
      unlink_entry_locked(b, e);
      gone = e;
    } else {
      // The catalog may hold more owners of the name: read them again when asked.
      e->flags &= ~NAMECACHE_COMPLETE;
    }
  }
  // Freed after the guard's scope has ended, which keeps the bucket lock short. Once unlinked, no
  // search can reach the entry.
  if (gone != nullptr) free_entry(gone);
}

// Each chain is detached under its lock and freed outside it. Entries are freed whatever their
// flags, so no lookup may be filling or waiting on one at that time.
void namecache_clear(CatalogNameCache* cache) {
  for (NameCacheBucket& b : cache->buckets) {
    NameCacheEntry* list = nullptr;
    {
      QueueLockGuard g(&b.lock);
      list = b.head;
      b.head = nullptr;
    }
    while (list != nullptr) {
      NameCacheEntry* next = list->next;
      free_entry(list);
      list = next;
    }
  }
}

// ---- by id ----

uint32_t cat_temp_id_floor(const DbDictionary* d) {
  return d->wide_ids() ? TABLE_ID_TEMPORARY_FLOOR_WIDE : TABLE_ID_TEMPORARY_FLOOR_NARROW;
}

uint32_t cat_lock_table(uint32_t table_id, LockMode mode) {
  // ERR_SUCCESS here means that the caller may go on, not that a lock is held.
  if (mode == LK_MODE_NONE || table_id_is_system(table_id)) return ERR_SUCCESS;
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr) return ERR_SUCCESS;
  return lk_table_lock(table_id, mode, 0);
}

TableDef* cat_get_loaded_table(Database* db, uint32_t table_id) {
  if (TableList* temps = connection_tables()) {
    if (TableDef* t = cat_find_loaded_table(temps, table_id)) return t;
  }
  DbDictionary* d = db_dictionary(db);
  // Ids from the floor up belong to the connection's own list, which has just been searched, so
  // the database's list is not asked for them.
  if (table_id >= cat_temp_id_floor(d)) return nullptr;
  TableDef* t = cat_find_loaded_table(&d->tables, table_id);
  if (t == nullptr) return nullptr;
  if (d->tables.uses_lock != 0 && !t->has_flag(TDEF_LOADED)) {
    lock_acquire(&t->load_lock);
    // The condition is tested again after every wake-up. The wait also ends when the load state
    // leaves Loading without the flag being set, which is how a failed load shows.
    while (t->load_state == TableLoadState::Loading && !t->has_flag(TDEF_LOADED)) {
      cond_wait(&t->load_waiters, &t->load_lock);
    }
    const bool loaded = t->has_flag(TDEF_LOADED);
    lock_release(&t->load_lock);
    if (!loaded) {
      // The loader gave up: the caller loads it (or meets the same error).
      t->release();
      return nullptr;
    }
  }
  return t;
}

TableDef* cat_load_table_row(Database* db, CatalogRowId row_id, uint32_t* status) {
  int out_flag = 0;
  TableDef* t = cat_table_load_by_row_id(db, row_id, &out_flag, status);
  // An out_flag of 1 ends the load with the definition as it is; otherwise cat_table_complete_load
  // does the second step. On null the status comes from the first step.
  if (t == nullptr || out_flag == 1) return t;
  return cat_table_complete_load(db, t, status);
}

TableDef* cat_load_table_by_id(Database* db, uint32_t table_id, uint32_t* status) {
  *status = ERR_SUCCESS;
  DbDictionary* d = db_dictionary(db);
  if (!d->has_runtime_flag(DB_RUN_CATALOG_READABLE)) {
    *status = ERR_OBJECT_NOT_FOUND;
    return nullptr;
  }
  CatalogRowId row_id;
  {
    // The cursor lives only in this block, so it is gone before the load starts; only the row id
    // is carried out.
    CatalogCursor c(db, SYSTAB_TABLES);
    // A pending error is reported in preference to the plain not-found status, so that a failed
    // read is not taken for a missing table. The fetch below follows the same rule.
    if (!c) {
      *status = err_pending() ? err_current_number() : uint32_t{ERR_OBJECT_NOT_FOUND};
      return nullptr;
    }
    // Column 0 holds the table id, the same column from which fill_entry takes the ids it caches.
    tcur_key_value(c.get(), 0, table_id);
    CatalogRow row;
    if (tcur_fetch_row(c.get(), &row, &row_id) == 0) {
      *status = err_pending() ? err_current_number() : uint32_t{ERR_OBJECT_NOT_FOUND};
      return nullptr;
    }
  }
  return cat_load_table_row(db, row_id, status);
}

TableDef* cat_get_table_status(uint32_t* status, uint32_t table_id, LockMode mode) {
  *status = cat_lock_table(table_id, mode);
  if (*status != ERR_SUCCESS) return nullptr;
  Database* db = db_current();
  if (db == nullptr) {
    *status = ERR_OBJECT_NOT_FOUND;
    return nullptr;
  }
  // Looked for only after the lock is granted, since the definition may have changed or gone while
  // this task waited for it.
  if (TableDef* t = cat_get_loaded_table(db, table_id)) return t;
  if (table_id >= cat_temp_id_floor(db_dictionary(db))) {
    *status = ERR_OBJECT_NOT_FOUND;
    return nullptr;
  }
  return cat_load_table_by_id(db, table_id, status);
}

TableDef* cat_get_table(uint32_t table_id, LockMode mode) {
  uint32_t status = ERR_SUCCESS;
  // The status is dropped, so a null result does not tell a refused lock from a missing table.
  // Callers that need the difference use cat_get_table_status.
  return cat_get_table_status(&status, table_id, mode);
}

// ---- by name ----

TableDef* cat_find_table_by_name_args(const uint32_t* owners, const char* text, size_t length, uint32_t* status) {
  *status = ERR_OBJECT_NOT_FOUND;
  Database* db = db_current();
  // An empty owner list ends here, so the code below can rely on owners[0] being a real owner.
  if (db == nullptr || text == nullptr || owners == nullptr || owners[0] == NAMECACHE_NONE) return nullptr;
  DbDictionary* d = db_dictionary(db);
  // This reference is held to the end, because the cache lookups and the final clean-up both use
  // the name. Each later return must release it.
  InternedName* name = name_table_intern(db_name_table(db), text, length);
  if (name == nullptr) return nullptr;
  TableList* temps = connection_tables();
  TableDef* result = nullptr;
  auto temp_of = [&](uint32_t owner) -> TableDef* {
    return has_temp_tables(temps) ? cat_find_loaded_table_by_name(temps, name, owner) : nullptr;
  };
  // A connection's temporary table hides the catalog's tables of its name.
  result = temp_of(owners[0]);
  // Owner 0 is tried next, ahead of the catalog tables of even the preferred owner.
  if (result == nullptr) result = temp_of(0);
  if (result != nullptr) {
    *status = ERR_SUCCESS;
    name_release(name);
    return result;
  }
  CatalogNameCache* cache = d->name_cache;
  NameCacheBucket* bucket = cache != nullptr ? namecache_bucket(cache, name) : nullptr;
  uint32_t chosen = NAMECACHE_NONE;
  bool ambiguous = false;
  // The first owner wins outright. Later owners are all asked, and two different ids make the name
  // ambiguous. With owners 10, 20, 30 and nothing for 10, ids 500 and 500 give table 500, while
  // 500 and 501 give CAT_LOOKUP_AMBIGUOUS.
  for (size_t i = 0; owners[i] != NAMECACHE_NONE && cache != nullptr; ++i) {
    if (i > 0) {
      // A temporary table of a later owner ends the search and takes precedence over an id already
      // chosen from an earlier one.
      if (TableDef* t = temp_of(owners[i])) {
        result = t;
        break;
      }
    }
    const uint32_t id = namecache_lookup(cache, bucket, owners[i], name);
    if (id == NAMECACHE_NONE) continue;
    if (i == 0) {
      chosen = id;
      break;
    }
    if (chosen != NAMECACHE_NONE && chosen != id) {
      ambiguous = true;
      break;
    }
    chosen = id;
  }
  if (result != nullptr) {
    *status = ERR_SUCCESS;
  } else if (ambiguous) {
    *status = CAT_LOOKUP_AMBIGUOUS;
  } else if (chosen != NAMECACHE_NONE) {
    *status = cat_lock_table(chosen, LK_MODE_SHARED);
    if (*status == ERR_SUCCESS) {
      result = cat_get_loaded_table(db, chosen);
      if (result == nullptr && chosen < cat_temp_id_floor(d)) result = cat_load_table_by_id(db, chosen, status);
      // An id at or above the floor is not loaded, which would leave a success status with no
      // table; it is turned into not found.
      if (result == nullptr && *status == ERR_SUCCESS) *status = ERR_OBJECT_NOT_FOUND;
    }
  }
  // Last resort: a temporary table of the name owned by the connection's login user.
  if (result == nullptr && *status == ERR_OBJECT_NOT_FOUND && !ambiguous && chosen == NAMECACHE_NONE &&
      has_temp_tables(temps) && owners[0] != NAMECACHE_NONE && owners[1] != NAMECACHE_NONE) {
    // Reached only when no owner produced an id. A table that was found but could not be locked or
    // loaded is therefore not replaced by a temporary one.
    const uint32_t login = cat_current_login_user();
    if (login != NAMECACHE_NONE) {
      result = temp_of(login);
      if (result != nullptr) *status = ERR_SUCCESS;
    }
  }
  // An entry the catalog had nothing for is not kept.
  if (bucket != nullptr) {
    NameCacheEntry* gone = nullptr;
    {
      QueueLockGuard g(&bucket->lock);
      InternedName* canonical = canonical_of(name);
      for (NameCacheEntry* e = bucket->head; e != nullptr; e = e->next) {
        // An entry another task is filling is left alone, as it may be about to get pairs and that
        // task still uses it.
        if (e->name == canonical && e->pairs == nullptr && (e->flags & NAMECACHE_FILLING) == 0) {
          unlink_entry_locked(bucket, e);
          gone = e;
          break;
        }
      }
    }
    if (gone != nullptr) free_entry(gone);
  }
  name_release(name);
  return result;
}

TableDef* cat_find_table_by_name(const uint32_t* owners, const char* text, uint32_t* status) {
  return cat_find_table_by_name_args(owners, text, text == nullptr ? 0 : std::strlen(text), status);
}

// ---- database files ----

int cat_open_dbspace_of(Database* db, uint32_t n) {
  DbDictionary* d = db_dictionary(db);
  DictionaryStorage* s = d->storage;
  if (s == nullptr) return 0;
  const int state = s->database_file_state(db, n);
  if (state == DBFILE_STATE_OPEN) return 1;
  // A file known to be unavailable is not tried again; other states go on to look up its name.
  if (state == DBFILE_STATE_UNAVAILABLE) return 0;
  char* file_name = nullptr;
  {
    CatalogCursor c(db, SYSTAB_FILES);
    if (!c) return 0;
    tcur_key_value(c.get(), 0, n);
    CatalogRow row;
    CatalogRowId row_id;
    if (tcur_fetch_row(c.get(), &row, &row_id) == 0) return 0;
    uint32_t length = 0;
    const char* text = row.text(1, &length);
    if (text == nullptr) return 0;
    // The name is used after the cursor and row have gone out of scope, so it is copied, with one
    // more byte for the terminator.
    file_name = new char[length + 1];
    std::memcpy(file_name, text, length);
    file_name[length] = '\0';
  }
  s->open_database_file(db, n, file_name);
  delete[] file_name;
  // The result comes from the file's state read again after the attempt, not from the open call
  // itself.
  return s->database_file_state(db, n) == DBFILE_STATE_OPEN ? 1 : 0;
}

int cat_open_dbspace(uint32_t n) {
  Database* db = db_current();
  return db == nullptr ? 0 : cat_open_dbspace_of(db, n);
}

// ---- names and columns ----

void cat_table_set_name(TableDef* table, const char* text) {
  // The definition holds one reference on its name. The old one is given up before text is read,
  // so text must not point into the old name.
  name_release(table->name);
  table->name = text == nullptr || table->database == nullptr
                    ? nullptr
                    : name_table_intern(db_name_table(table->database), text, std::strlen(text));
}

ColumnDef* cat_table_column_by_name(const TableDef* table, const char* column_name) {
  if (column_name == nullptr || table->database == nullptr) return nullptr;
  // Only looked up, not interned: asking for an unknown column adds no name to the table, and a
  // name not found there ends the search.
  InternedName* wanted = name_find(db_name_table(table->database), column_name, std::strlen(column_name));
  if (wanted == nullptr) return nullptr;
  ColumnDef* found = nullptr;
  for (ColumnDef* c = table->columns; c != nullptr && found == nullptr; c = c->next) {
    // Canonical names are compared by address, so spellings the collation treats as equal match.
    // The first matching column is taken.
    if (c->name != nullptr && canonical_of(c->name) == canonical_of(wanted)) found = c;
  }
  name_release(wanted);
  return found;
}

ColumnDef* cat_column_of_table(uint32_t table_id, const char* column_name) {
  uint32_t status = ERR_SUCCESS;
  TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_SHARED);
  if (t == nullptr) return nullptr;
  ColumnDef* c = cat_table_column_by_name(t, column_name);
  t->release();
  return c;
}

// The release store pairs with the acquire load in cat_current_login_user, so whatever was set up
// before the routine was installed is visible to the task that calls it.
void cat_set_login_user_source(LoginUserFn routine) { g_login_user.store(routine, std::memory_order_release); }

uint32_t cat_current_login_user() {
  // Loaded once into a local, so the pointer tested is the pointer called even if it is replaced
  // meanwhile. An installed routine's answer is final, NAMECACHE_NONE included.
  if (LoginUserFn routine = g_login_user.load(std::memory_order_acquire)) return routine();
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr || !conn_services_installed()) return NAMECACHE_NONE;
  return conn_user_id(task->connection);
}
