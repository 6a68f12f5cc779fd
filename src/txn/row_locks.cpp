// Row locks, page latches and the notifications of a provider's row-lock table.
//
// Each bucket keeps an open-addressing index of its keys (linear probing, at most half
// full, backward-shift deletion), each key with the list of its attached RowLocks, newest
// first. The index grows by doubling; its arrays are allocated and freed with the bucket
// lock released.
#include <algorithm>
#include <new>

#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "txn/lock_manager_internal.h"
#include "txn/lock_services.h"

namespace {

// Internal check: a row lock used while detached.
constexpr uint32_t CHECK_ROW_LOCK_DETACHED = 106401;
// Internal check: an attached row lock missing from its bucket's index.
constexpr uint32_t CHECK_ROW_KEY_MISSING = 106402;

inline uint32_t slot_home(uint64_t key, uint32_t mask) {
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

RowKeySlot* find_slot(RowLockBucket* b, uint64_t key) {
  if (b->capacity == 0) return nullptr;
  const uint32_t mask = b->capacity - 1;
  for (uint32_t i = slot_home(key, mask);; i = (i + 1) & mask) {
    RowKeySlot* s = &b->slots[i];
    if (s->key == key) return s;
    if (s->key == ROW_SLOT_EMPTY) return nullptr;
  }
}

RowKeySlot* insert_slot(RowLockBucket* b, uint64_t key) {
  const uint32_t mask = b->capacity - 1;
  uint32_t i = slot_home(key, mask);
  while (b->slots[i].key != ROW_SLOT_EMPTY) i = (i + 1) & mask;
  b->slots[i].key = key;
  b->slots[i].first = nullptr;
  ++b->used;
  return &b->slots[i];
}

void delete_slot(RowLockBucket* b, RowKeySlot* slot) {
  const uint32_t mask = b->capacity - 1;
  uint32_t i = static_cast<uint32_t>(slot - b->slots);
  uint32_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (b->slots[j].key == ROW_SLOT_EMPTY) break;
    const uint32_t home = slot_home(b->slots[j].key, mask);
    // The entry at j may move to the hole at i unless its home lies cyclically in (i, j].
    const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!stays) {
      b->slots[i] = b->slots[j];
      i = j;
    }
  }
  b->slots[i].key = ROW_SLOT_EMPTY;
  b->slots[i].first = nullptr;
  --b->used;
}

RowKeySlot* new_slot_array(uint32_t capacity) {
  auto* slots = static_cast<RowKeySlot*>(mem_alloc(sizeof(RowKeySlot) * capacity));
  for (uint32_t i = 0; i < capacity; ++i) slots[i] = RowKeySlot{ROW_SLOT_EMPTY, nullptr};
  return slots;
}

// Makes room for one more key. Bucket lock held on entry and on return; released around
// allocation and freeing.
void ensure_room_locked(RowLockBucket* b) {
  RowKeySlot* spare = nullptr;
  uint32_t spare_capacity = 0;
  while ((b->used + 1) * 2 > b->capacity) {
    const uint32_t want = b->capacity != 0 ? b->capacity * 2 : 16;
    if (spare_capacity == want) {
      RowKeySlot* old = b->slots;
      const uint32_t old_capacity = b->capacity;
      b->slots = spare;
      b->capacity = want;
      b->used = 0;
      for (uint32_t i = 0; i < old_capacity; ++i) {
        if (old[i].key != ROW_SLOT_EMPTY) insert_slot(b, old[i].key)->first = old[i].first;
      }
      spare = old;
      spare_capacity = old_capacity;
      continue;
    }
    lock_release(&b->lock);
    mem_free(spare);
    spare = new_slot_array(want);
    spare_capacity = want;
    lock_acquire(&b->lock);
  }
  if (spare != nullptr) {
    lock_release(&b->lock);
    mem_free(spare);
    lock_acquire(&b->lock);
  }
}

RowKeySlot* slot_of_locked(RowLock* lock) {
  RowKeySlot* slot = find_slot(lock->bucket, row_key_word(lock->key1, lock->key2));
  if (slot == nullptr) fatal_internal_error(CHECK_ROW_KEY_MISSING);
  return slot;
}

// The key's slot, or a new empty one for it when the index has room; none when it must
// grow first.
RowKeySlot* find_or_add_slot(RowLockBucket* b, uint64_t key) {
  if (b->capacity == 0) return nullptr;
  const uint32_t mask = b->capacity - 1;
  for (uint32_t i = slot_home(key, mask);; i = (i + 1) & mask) {
    RowKeySlot* s = &b->slots[i];
    if (s->key == key) return s;
    if (s->key == ROW_SLOT_EMPTY) {
      if ((b->used + 1) * 2 > b->capacity) return nullptr;
      s->key = key;
      s->first = nullptr;
      ++b->used;
      return s;
    }
  }
}

// Links the lock at the front of its key's list; answers the key's slot (valid while the
// bucket lock stays held).
RowKeySlot* link_locked(RowLockBucket* b, RowLock* lock) {
  const uint64_t key = row_key_word(lock->key1, lock->key2);
  RowKeySlot* slot = find_or_add_slot(b, key);
  while (slot == nullptr) {
    ensure_room_locked(b);
    slot = find_or_add_slot(b, key);  // another task may have changed the index meanwhile
  }
  lock->next = slot->first;
  slot->first = lock;
  lock->bucket = b;
  ++b->attached;
  return slot;
}

void unlink_locked(RowLock* lock) {
  RowLockBucket* b = lock->bucket;
  RowKeySlot* slot = slot_of_locked(lock);
  RowLock** link = &slot->first;
  while (*link != lock) link = &(*link)->next;
  *link = lock->next;
  lock->next = nullptr;
  if (slot->first == nullptr) delete_slot(b, slot);
  --b->attached;
}

void end_change_locked(RowLockBucket* b, RowLock* lock) {
  lock->flags &= static_cast<uint8_t>(~ROWLOCK_IN_CHANGE);
  if ((lock->flags & ROWLOCK_CHANGE_WAITERS) != 0) {
    lock->flags &= static_cast<uint8_t>(~ROWLOCK_CHANGE_WAITERS);
    cond_broadcast_if_waiting(&b->cond);
  }
}

// Tells the provider of a row-lock change. 473 without a provider or when it agrees; on a
// conflict with a holder, registers `wait` for the holder's connection and answers 277
// (or the registration's refusal); 350 when the provider's table is full.
uint32_t provider_change(RowLockTable* table, RowLock* lock, LockMode requested, LockMode change, LockMode* answer,
                         LockWait* wait) {
  RowLockProvider* provider = table->provider.load(std::memory_order_acquire);
  if (provider == nullptr) return ERR_SUCCESS;
  uint32_t status = ERR_SUCCESS;
  mtx_lock_shared(&table->provider_mutex);
  uint32_t holder = 0;
  const LockMode r = provider->change(lock->owner->connection, lock->key1, lock->key2, requested, change, &holder);
  if (answer != nullptr) *answer = r;
  if (r == LK_PROVIDER_CONFLICT) {
    holder &= 0xffff;
    ConnectionServices* s = lk_connection_services();
    Connection* c = holder != 0 && s != nullptr ? s->connection_by_slot_number(holder) : nullptr;
    if (holder == 0 || wait == nullptr) {
      status = ERR_LOCK_NOT_AVAILABLE;
    } else if (c == nullptr) {
      // The holder ended between its entry and this look-up: try again.
      status = ERR_LOCK_HOLDER_REGISTERED;
    } else {
      lk_wait_add_blocker(wait, s->lock_records(c));
      status = lk_wait_register(wait);
      if (status == ERR_SUCCESS) status = ERR_LOCK_HOLDER_REGISTERED;
    }
  }
  mtx_unlock(&table->provider_mutex);
  return status;
}

void provider_forget(RowLockTable* table, Connection* connection, RowKey key) {
  RowLockProvider* provider = table->provider.load(std::memory_order_acquire);
  if (provider == nullptr) return;
  mtx_lock_shared(&table->provider_mutex);
  uint32_t holder = 0;
  provider->change(connection, key.page, key.slot, LK_MODE_NONE, LK_MODE_NONE | LK_PROVIDER_RELEASE, &holder);
  mtx_unlock(&table->provider_mutex);
}

}  // namespace

void lk_provider_release_all(LockOwner* owner) {
  RowLockTable* table = owner->row_table;
  if (table == nullptr || table->provider.load(std::memory_order_acquire) == nullptr) return;
  if (owner->provider_entries == 0 && owner->provider_release_needed == 0) return;
  mtx_lock(&table->provider_mutex);
  if (owner->provider_entries != 0 || owner->provider_release_needed != 0) {
    table->provider.load(std::memory_order_acquire)->release_all(owner->connection);
  }
  mtx_unlock(&table->provider_mutex);
}

namespace {

// Sets the lock's key for the current connection and takes its bucket's lock; none (291
// recorded, the lock left detached) without a connection. The caller links the lock.
RowLockBucket* prepare_attach(RowLock* lock, RowKey key, uint8_t flags) {
  if (lock->bucket != nullptr) lk_row_release(lock, lock->mode);
  LockOwner* owner = lk_current_owner();
  lock->owner = owner;
  lock->key1 = key.page;
  lock->key2 = key.slot;
  lock->flags = static_cast<uint8_t>(flags | (key.slot == LK_OBJECT_ROW_SLOT ? ROWLOCK_OBJECT_KEY : 0));
  lock->mode = LK_MODE_NONE;
  lock->next = nullptr;
  if (owner == nullptr || owner->row_table == nullptr) return nullptr;
  RowLockBucket* b = &owner->row_table->buckets[lk_row_part_of(key.page, key.slot)];
  lock_acquire(&b->lock);
  return b;
}

uint32_t acquire_locked(RowLock* lock, RowLockBucket* b, LockMode mode, LockMode* answer);

}  // namespace

void lk_row_attach(RowLock* lock, RowKey key, int option1, int option2) {
  const uint8_t flags = static_cast<uint8_t>((option1 != 0 ? ROWLOCK_DELETED_MARK : 0) |
                                             (option2 != 0 ? ROWLOCK_OBJECT_KEY : 0));
  RowLockBucket* b = prepare_attach(lock, key, flags);
  if (b == nullptr) return;
  link_locked(b, lock);
  lock_release(&b->lock);
}

void lk_row_attach_object(RowLock* lock, uint32_t object_number) {
  lk_row_attach(lock, RowKey{object_number, LK_OBJECT_ROW_SLOT}, 0, 1);
}

uint32_t lk_row_attach_owner_object(RowLock* lock, const TableDef* definition) {
  LockCatalogServices* s = lk_catalog_services();
  if (s == nullptr) {
    service_unavailable("lk_row_attach_owner_object");
    return ERR_FATAL;
  }
  lk_row_attach_object(lock, s->table_object_number(definition));
  return ERR_SUCCESS;
}

uint32_t lk_row_attach_acquire(RowLock* lock, RowKey key, LockMode mode, LockMode* answer) {
  // One hold of the bucket lock for both steps when nothing conflicts.
  RowLockBucket* b = prepare_attach(lock, key, 0);
  if (b == nullptr) return ERR_FATAL;
  RowKeySlot* slot = link_locked(b, lock);
  if (mode == LK_MODE_NONE) {
    lock_release(&b->lock);
    return ERR_SUCCESS;
  }
  // The only lock on its key, without a provider to tell: nothing can conflict.
  if (slot->first == lock && lock->next == nullptr && b->table->provider.load(std::memory_order_acquire) == nullptr) {
    lock->mode = lk_mode_combine(LK_MODE_NONE, mode);
    lock_release(&b->lock);
    return ERR_SUCCESS;
  }
  return acquire_locked(lock, b, mode, answer);
}

uint32_t lk_row_acquire(RowLock* lock, LockMode mode, LockMode* answer) {
  RowLockBucket* b = lock->bucket;
  if (b == nullptr) fatal_internal_error(CHECK_ROW_LOCK_DETACHED);
  lock_acquire(&b->lock);
  return acquire_locked(lock, b, mode, answer);
}

namespace {

// The acquisition with the bucket lock held on entry; released on return.
uint32_t acquire_locked(RowLock* lock, RowLockBucket* b, LockMode mode, LockMode* answer) {
  LockOwner* owner = lock->owner;
  RowLockTable* table = b->table;
  const bool has_provider = table->provider.load(std::memory_order_acquire) != nullptr;
  for (;;) {
    const LockMode combined = lk_mode_combine(lock->mode, mode);
    if (combined == lock->mode && !has_provider) {
      lock_release(&b->lock);
      return ERR_SUCCESS;
    }
    // Other connections' locks on the key that the combined mode conflicts with: a
    // holder's mode never conflicts with another holder's.
    uint32_t conflicts = 0;
    bool in_change = false;
    for (RowLock* r = slot_of_locked(lock)->first; r != nullptr; r = r->next) {
      if (r->owner == owner || !lk_modes_conflict(r->mode, combined)) continue;
      if ((r->flags & ROWLOCK_IN_CHANGE) != 0) {
        r->flags |= ROWLOCK_CHANGE_WAITERS;
        in_change = true;
      }
      ++conflicts;
    }
    if (in_change) {
      cond_wait(&b->cond, &b->lock);
      continue;
    }
    if (conflicts != 0) {
      if (owner->records->pooled_edges < conflicts) {
        lock_release(&b->lock);
        lk_wait_reserve_edges(owner->records, conflicts);
        lock_acquire(&b->lock);
        continue;
      }
      LockWait wait;
      lk_wait_begin(&wait, owner, LK_WAIT_ROW, lock->key1, lock->key2);
      for (RowLock* r = slot_of_locked(lock)->first; r != nullptr; r = r->next) {
        if (r->owner == owner || !lk_modes_conflict(r->mode, combined)) continue;
        r->flags |= ROWLOCK_HAS_WAITERS;
        lk_wait_add_blocker(&wait, r->owner->records);
      }
      uint32_t status = lk_wait_register(&wait);
      lock_release(&b->lock);
      if (status == ERR_SUCCESS) status = lk_wait_for_grant(&wait);
      if (status != ERR_SUCCESS) return status;
      lock_acquire(&b->lock);
      continue;
    }
    if (!has_provider) {
      lock->mode = combined;
      lock_release(&b->lock);
      return ERR_SUCCESS;
    }
    // The provider is told with the bucket released; the change flag keeps other tasks
    // off this lock meanwhile.
    const LockMode before = lock->mode;
    lock->flags |= ROWLOCK_IN_CHANGE;
    lock->mode = combined;
    lock_release(&b->lock);
    if (owner->records->pooled_edges < 1) lk_wait_reserve_edges(owner->records, 1);
    LockWait wait;
    lk_wait_begin(&wait, owner, LK_WAIT_ROW, lock->key1, lock->key2);
    uint32_t status = provider_change(table, lock, mode, mode, answer, &wait);
    lock_acquire(&b->lock);
    if (status == ERR_LOCK_HOLDER_REGISTERED) {
      lock->mode = before;
      end_change_locked(b, lock);
      lock_release(&b->lock);
      status = lk_wait_for_grant(&wait);
      if (status != ERR_SUCCESS) return status;
      thr_yield();
      lock_acquire(&b->lock);
      continue;
    }
    if (status != ERR_SUCCESS) lock->mode = before;
    end_change_locked(b, lock);
    lock_release(&b->lock);
    return status;
  }
}

}  // namespace

void lk_row_release(RowLock* lock, LockMode provider_mode) {
  RowLockBucket* b = lock->bucket;
  if (b == nullptr) return;
  LockOwner* owner = lock->owner;
  lock_acquire(&b->lock);
  const LockMode m = lock->mode;
  if (m != LK_MODE_NONE) {
    if (m != provider_mode && (m & LK_LOCAL_ONLY) == 0) {
      const LockMode change =
          provider_mode == LK_MODE_NONE ? (LK_MODE_NONE | LK_PROVIDER_RELEASE) : (provider_mode | LK_PROVIDER_KEEP);
      provider_change(b->table, lock, LK_MODE_NONE, change, nullptr, nullptr);
    }
    if ((lock->flags & ROWLOCK_HAS_WAITERS) != 0) {
      lk_wake_waiters_on_key(owner->database_locks, owner->records, LK_WAIT_ROW, lock->key1, lock->key2);
      lock->flags &= static_cast<uint8_t>(~ROWLOCK_HAS_WAITERS);
    }
    lock->mode = LK_MODE_NONE;
  }
  unlink_locked(lock);
  lock->bucket = nullptr;
  lock_release(&b->lock);
}

void lk_row_release_if_attached(RowLock* lock) {
  if (lock->bucket != nullptr) lk_row_release(lock, lock->mode);
}

void lk_row_transfer(RowLock* from, RowLock* to) {
  lk_row_release_if_attached(to);
  RowLockBucket* b = from->bucket;
  if (b == nullptr) {
    *to = RowLock{};
    return;
  }
  lock_acquire(&b->lock);
  RowLock** link = &slot_of_locked(from)->first;
  while (*link != from) link = &(*link)->next;
  *link = to;
  to->next = from->next;
  to->key1 = from->key1;
  to->key2 = from->key2;
  to->flags = from->flags;
  to->owner = from->owner;
  to->mode = from->mode;
  to->bucket = b;
  from->next = nullptr;
  from->mode = LK_MODE_NONE;
  from->flags = 0;
  from->bucket = nullptr;
  lock_release(&b->lock);
}

uint8_t lk_row_flags(RowLock* lock) {
  RowLockBucket* b = lock->bucket;
  if (b == nullptr) return lock->flags;
  QueueLockGuard g(&b->lock);
  return lock->flags;
}

void lk_row_mark_changed(RowLock* lock) {
  RowLockBucket* b = lock->bucket;
  if (b == nullptr) return;
  QueueLockGuard g(&b->lock);
  lock->flags |= ROWLOCK_PAGE_CHANGED;
  for (RowLock* r = slot_of_locked(lock)->first; r != nullptr; r = r->next) {
    r->flags |= ROWLOCK_PAGE_CHANGED | ROWLOCK_LATCH_CHANGED;
  }
}

void lk_row_forget(RowKey key) {
  LockOwner* owner = lk_current_owner();
  if (owner == nullptr || owner->row_table == nullptr) return;
  provider_forget(owner->row_table, owner->connection, key);
}

void lk_row_forget_key(RowLock* lock, RowKey key) {
  LockOwner* owner = lock->owner != nullptr ? lock->owner : lk_current_owner();
  if (owner == nullptr || owner->row_table == nullptr) return;
  provider_forget(owner->row_table, owner->connection, key);
}

namespace {

struct SeenRowLock {
  uint32_t bucket;
  uint32_t key1;
  uint32_t key2;
  LockMode mode;
  uint32_t slot_number;
};

}  // namespace

// The table is locked in parts while the listing goes bucket by bucket, so each part's
// held locks are copied under its lock and the copies are listed in bucket order; the
// visitor runs with no lock held.
int lk_row_locks_visit(RowLockVisitor visitor, void* cookie) {
  LockOwner* owner = lk_current_owner();
  if (owner == nullptr || owner->row_table == nullptr) return 1;
  ConnectionServices* s = lk_connection_services();
  Database* database = owner->database_locks->database;
  SeenRowLock* seen = nullptr;
  size_t count = 0;
  size_t room = 0;
  for (RowLockBucket& b : owner->row_table->buckets) {
    for (;;) {
      lock_acquire(&b.lock);
      const size_t need = count + static_cast<size_t>(b.attached);
      if (need <= room) break;
      lock_release(&b.lock);
      const size_t want = need * 2 + 64;
      auto* grown = static_cast<SeenRowLock*>(mem_alloc(sizeof(SeenRowLock) * want));
      if (count != 0) std::copy(seen, seen + count, grown);
      mem_free(seen);
      seen = grown;
      room = want;
    }
    for (uint32_t i = 0; i < b.capacity; ++i) {
      for (RowLock* r = b.slots[i].key != ROW_SLOT_EMPTY ? b.slots[i].first : nullptr; r != nullptr; r = r->next) {
        if (r->mode == LK_MODE_NONE) continue;
        const uint32_t slot = s != nullptr ? s->slot_number(r->owner->connection) : 0;
        seen[count++] = SeenRowLock{lk_bucket_of(r->key1, r->key2), r->key1, r->key2, r->mode, slot};
      }
    }
    lock_release(&b.lock);
  }
  std::stable_sort(seen, seen + count,
                   [](const SeenRowLock& x, const SeenRowLock& y) { return x.bucket < y.bucket; });
  int result = 1;
  for (size_t i = 0; i < count && result != 0; ++i) {
    if (visitor(database, cookie, seen[i].key1, seen[i].key2, seen[i].mode, seen[i].slot_number) == 0) result = 0;
  }
  mem_free(seen);
  return result;
}

// ---- Page latches ------------------------------------------------------------------------

PageLatch* lk_latch_acquire(PageLatch* latch, Database* database, RowKey key, int32_t kind) {
  LockDatabaseServices* s = lk_database_services();
  DatabaseLocks* db = s != nullptr && database != nullptr ? s->database_locks(database) : nullptr;
  latch->key1 = key.page;
  latch->key2 = key.slot;
  latch->kind = kind == LATCH_TRY_SHARED ? LATCH_SHARED : kind;
  latch->waiter = 0;
  latch->next = nullptr;
  if (db == nullptr || db->row_table == nullptr) {
    latch->kind = LATCH_NOT_HELD;
    return latch;
  }
  RowLockBucket* b = &db->row_table->buckets[lk_row_part_of(key.page, key.slot)];
  lock_acquire(&b->lock);
  for (;;) {
    PageLatch* holder = b->latches;
    while (holder != nullptr && (holder->key1 != key.page || holder->key2 != key.slot ||
                                 (holder->kind == LATCH_SHARED && latch->kind == LATCH_SHARED))) {
      holder = holder->next;
    }
    if (holder == nullptr) {
      latch->next = b->latches;
      b->latches = latch;
      latch->bucket = b;
      lock_release(&b->lock);
      return latch;
    }
    if (kind == LATCH_TRY_SHARED) {
      latch->kind = LATCH_NOT_HELD;
      lock_release(&b->lock);
      return latch;
    }
    holder->waiter = 1;
    cond_wait(&b->cond, &b->lock);
  }
}

void lk_latch_release(PageLatch* latch) {
  if (latch->kind == LATCH_NOT_HELD || latch->bucket == nullptr) return;
  RowLockBucket* b = latch->bucket;
  lock_acquire(&b->lock);
  PageLatch** link = &b->latches;
  while (*link != latch) link = &(*link)->next;
  *link = latch->next;
  if (latch->kind != LATCH_SHARED) {
    const uint8_t marks = latch->kind == LATCH_EXCLUSIVE_MARK_ALL ? (ROWLOCK_LATCH_CHANGED | ROWLOCK_PAGE_CHANGED)
                                                                   : ROWLOCK_LATCH_CHANGED;
    if (RowKeySlot* slot = find_slot(b, row_key_word(latch->key1, latch->key2))) {
      for (RowLock* r = slot->first; r != nullptr; r = r->next) r->flags |= marks;
    }
  }
  if (latch->waiter != 0) {
    latch->waiter = 0;
    cond_broadcast_if_waiting(&b->cond);
  }
  lock_release(&b->lock);
  latch->next = nullptr;
  latch->bucket = nullptr;
  latch->kind = LATCH_NOT_HELD;
}
