// The lock tables of a database, the holder records of connections, their pools, the
// services the lock manager reaches the connection and database objects through, the
// stamp list and the mode spelling of the lock listing.
#include <cstdint>
#include <cstdio>
#include <new>

#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "txn/lock_manager_internal.h"
#include "txn/lock_services.h"

namespace {

// The setters publish with a release store and the readers load with acquire, so a task that sees
// a pointer also sees the object behind it as it was before installation. Only the pointer is kept
// here; nothing in this code deletes the services.
std::atomic<LockDatabaseServices*> g_database_services{nullptr};
std::atomic<LockCatalogServices*> g_catalog_services{nullptr};

// Null has two causes: with no services installed, `routine` is recorded as the unavailable
// operation, while a null database is answered quietly. Callers treat both the same way.
DatabaseLocks* locks_of(Database* database, const char* routine) {
  LockDatabaseServices* s = g_database_services.load(std::memory_order_acquire);
  if (s == nullptr) {
    service_unavailable(routine);
    return nullptr;
  }
  return database != nullptr ? s->database_locks(database) : nullptr;
}

}  // namespace

void lk_set_database_services(LockDatabaseServices* services) {
  g_database_services.store(services, std::memory_order_release);
}
void lk_set_catalog_services(LockCatalogServices* services) {
  g_catalog_services.store(services, std::memory_order_release);
}
LockCatalogServices* lk_catalog_services() { return g_catalog_services.load(std::memory_order_acquire); }
ConnectionServices* lk_connection_services() { return conn_services_installed() ? conn_services() : nullptr; }
LockDatabaseServices* lk_database_services() { return g_database_services.load(std::memory_order_acquire); }

// Goes from the running task to its connection and from there to the lock holder. Missing
// connection services are recorded; a thread without a task, or a task without a connection, just
// gets null.
LockOwner* lk_current_owner() {
  ConnectionServices* s = lk_connection_services();
  if (s == nullptr) {
    service_unavailable("lock holder of the current connection");
    return nullptr;
  }
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr) return nullptr;
  return s->lock_holder(task->connection);
}

namespace {

// The tables' buckets each take cache lines of their own, which the C heap's 16-byte
// alignment would not give them: neighbouring buckets would share a line between the
// processors using them.
template <class Table>
Table* new_line_aligned() {
  // The extra alignof(Table) bytes leave room to move the start up to a boundary. With an
  // alignment of 64, an allocation at 0x1010 puts the table at 0x1040, a shift that is always
  // below 64.
  void* allocation = mem_alloc_zeroed(sizeof(Table) + alignof(Table));
  const uintptr_t at = (reinterpret_cast<uintptr_t>(allocation) + alignof(Table) - 1) & ~(uintptr_t{alignof(Table)} - 1);
  auto* table = new (reinterpret_cast<void*>(at)) Table();
  // The raw pointer must be kept, since mem_free needs it and the aligned address may differ from
  // it.
  table->allocation = allocation;
  return table;
}

}  // namespace

// Has to run before lk_owner_init for any connection of the database, because that copies the
// table pointers into the owner instead of looking them up each time.
uint32_t lk_tables_create(Database* database, bool wide_ids) {
  DatabaseLocks* db = locks_of(database, "lock tables of a database");
  if (db == nullptr) return ERR_FATAL;
  auto* objects = new_line_aligned<ObjectLockTable>();
  auto* rows = new_line_aligned<RowLockTable>();
  objects->database_locks = db;
  rows->database_locks = db;
  for (RowLockBucket& b : rows->buckets) b.table = rows;
  db->database = database;
  db->object_table = objects;
  db->row_table = rows;
  db->table_id_limit = wide_ids ? TABLE_ID_TEMPORARY_FLOOR_WIDE : TABLE_ID_TEMPORARY_FLOOR_NARROW;
  return ERR_SUCCESS;
}

void lk_tables_free(Database* database) {
  DatabaseLocks* db = locks_of(database, "lock tables of a database");
  if (db == nullptr) return;
  if (ObjectLockTable* objects = db->object_table) {
    // Every connection of the database is gone: only the free list holds heads.
    while (LockHead* h = objects->free_heads) {
      objects->free_heads = h->next_in_bucket;
      mem_free(h);
    }
    // The raw pointer lives inside the table, so it is read before the destructor runs. The
    // destructor is called by hand because the table was built with placement new.
    void* allocation = objects->allocation;
    objects->~ObjectLockTable();
    mem_free(allocation);
  }
  if (RowLockTable* rows = db->row_table) {
    for (RowLockBucket& b : rows->buckets) mem_free(b.slots);
    void* allocation = rows->allocation;
    rows->~RowLockTable();
    mem_free(allocation);
  }
  // Cleared pointers make a second call do nothing, and lk_set_row_lock_provider and
  // lk_table_counts test for them.
  db->object_table = nullptr;
  db->row_table = nullptr;
}

void lk_set_row_lock_provider(Database* database, RowLockProvider* provider) {
  DatabaseLocks* db = locks_of(database, "row-lock provider of a database");
  if (db != nullptr && db->row_table != nullptr) db->row_table->provider.store(provider, std::memory_order_release);
}

void lk_owner_init(LockOwner* owner, Connection* connection, Database* database) {
  *owner = LockOwner{};
  owner->connection = connection;
  ConnectionServices* s = lk_connection_services();
  if (s == nullptr) {
    service_unavailable("lock bookkeeping of a connection");
  } else {
    owner->records = s->lock_records(connection);
    // The link back from records to owner lets lk_free_request_pool reach the table's counter and
    // lets the wait code find a blocker's connection.
    owner->records->holder = owner;
  }
  DatabaseLocks* db = locks_of(database, "lock tables of a database");
  if (db != nullptr) {
    owner->database_locks = db;
    owner->object_table = db->object_table;
    owner->row_table = db->row_table;
  }
}

// Run this before lk_tables_free: the owner still holds its own copy of the object table pointer,
// and the allocation counter behind it is lowered for each request freed.
void lk_free_request_pool(Connection* connection) {
  ConnectionServices* s = lk_connection_services();
  if (s == nullptr) {
    service_unavailable("lock bookkeeping of a connection");
    return;
  }
  ConnectionLockRecords* records = s->lock_records(connection);
  LockOwner* owner = records->holder;
  while (LockRequest* r = records->request_pool) {
    records->request_pool = r->next_of_owner;
    if (owner != nullptr && owner->object_table != nullptr) {
      owner->object_table->requests_allocated.fetch_sub(1, std::memory_order_relaxed);
    }
    mem_free(r);
  }
  records->pooled_requests = 0;
  // Also releases the blocker's user name kept in the records.
  lk_free_edge_pool(records);
}

// Each lock is taken and dropped in turn, so the counts are no single snapshot: a head that moves
// between the free list and a bucket meanwhile can be counted twice or missed. Without lock tables
// all counts are zero.
LockTableCounts lk_table_counts(Database* database) {
  LockTableCounts c{};
  DatabaseLocks* db = locks_of(database, "lock tables of a database");
  if (db == nullptr || db->object_table == nullptr) return c;
  ObjectLockTable* objects = db->object_table;
  c.requests_allocated = objects->requests_allocated.load(std::memory_order_relaxed);
  c.heads_allocated = objects->heads_allocated.load(std::memory_order_relaxed);
  {
    QueueLockGuard g(&objects->free_lock);
    c.heads_free = objects->heads_free;
  }
  for (ObjectLockBucket& b : objects->buckets) {
    QueueLockGuard g(&b.lock);
    for (LockHead* h = b.chain; h != nullptr; h = h->next_in_bucket) ++c.heads_in_use;
  }
  for (RowLockBucket& b : db->row_table->buckets) {
    QueueLockGuard g(&b.lock);
    c.row_keys += b.used;
    c.row_locks_attached += b.attached;
    for (PageLatch* l = b.latches; l != nullptr; l = l->next) ++c.latches_held;
  }
  return c;
}

// ---- Stamp list ----------------------------------------------------------------------------

namespace {

DatabaseLocks* current_database_locks() {
  LockOwner* owner = lk_current_owner();
  return owner != nullptr ? owner->database_locks : nullptr;
}

}  // namespace

// The entry itself is linked, not a copy, so it must stay alive until lk_stamp_remove. Both find
// the list through the current connection, so the removal must run on a connection of the same
// database.
void lk_stamp_add(LockStampEntry* entry) {
  DatabaseLocks* db = current_database_locks();
  if (db == nullptr) return;
  LockStampList& list = db->stamps;
  QueueLockGuard g(&list.lock);
  entry->stamp = db->change_stamp.load(std::memory_order_relaxed);
  // Only an entry joining an empty list sets the oldest stamp; later ones take the current stamp,
  // which is not older.
  if (list.first == nullptr) list.oldest = entry->stamp;
  entry->next = list.first;
  list.first = entry;
}

void lk_stamp_remove(LockStampEntry* entry) {
  DatabaseLocks* db = current_database_locks();
  if (db == nullptr) return;
  LockStampList& list = db->stamps;
  QueueLockGuard g(&list.lock);
  LockStampEntry** link = &list.first;
  while (*link != nullptr && *link != entry) link = &(*link)->next;
  // An entry that is not in the list is left alone, so removing twice is harmless.
  if (*link == nullptr) return;
  *link = entry->next;
  entry->next = nullptr;
  // Only the loss of an entry with the oldest stamp can change the minimum, so other removals skip
  // the scan. If another entry shares that stamp, the scan finds the same value again.
  if (entry->stamp != list.oldest) return;
  // Stamps compare by their distance behind the current one, so the counter may wrap.
  const uint32_t now = db->change_stamp.load(std::memory_order_relaxed);
  // Starts at distance zero, so an emptied list leaves the current stamp. With now = 5, stamp 3 is
  // 2 behind and 0xFFFFFFFE is 7 behind, so the latter is the oldest although its number is
  // larger.
  uint32_t oldest = now;
  for (LockStampEntry* e = list.first; e != nullptr; e = e->next) {
    if (now - e->stamp > now - oldest) oldest = e->stamp;
  }
  list.oldest = oldest;
}

// Test `*empty` before using the result: for an empty list the returned stamp belongs to no entry.
uint32_t lk_stamp_oldest(Database* database, bool* empty) {
  DatabaseLocks* db = locks_of(database, "lock tables of a database");
  if (db == nullptr) {
    *empty = true;
    return 0;
  }
  QueueLockGuard g(&db->stamps.lock);
  *empty = db->stamps.first == nullptr;
  return db->stamps.oldest;
}

// ---- Mode text -------------------------------------------------------------------------------

size_t lk_mode_text(LockMode mode, char* text, size_t size) {
  if (size == 0) return 0;
  // Large enough for the longest text: three letters, ten digits of a 32-bit qualifier and
  // snprintf's terminator make 14 bytes.
  char buffer[16];
  size_t n = 0;
  buffer[n++] = (mode & LK_MODE_EXCLUSIVE) != 0 ? 'E' : 'S';
  if ((mode & LK_MODE_QUALIFIED_B) != 0) buffer[n++] = 'P';
  if ((mode & LK_MODE_QUALIFIED_A) != 0) buffer[n++] = 'A';
  if ((mode & LK_MODE_QUALIFIED_ANY) != 0) {
    const uint32_t q = mode & LK_QUALIFIER_MASK;
    if (q == LK_QUALIFIER_ALL) {
      buffer[n++] = '*';
    } else if (q == LK_QUALIFIER_TABLE) {
      buffer[n++] = 'T';
    } else {
      n += static_cast<size_t>(std::snprintf(buffer + n, sizeof buffer - n, "%u", q));
    }
  }
  // Longer text is cut to fit and still terminated: "EP12" with size 3 becomes "EP" and returns 2,
  // the length written rather than the length needed.
  if (n > size - 1) n = size - 1;
  for (size_t i = 0; i < n; ++i) text[i] = buffer[i];
  text[n] = '\0';
  return n;
}
