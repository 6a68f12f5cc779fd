// Table and object locks: requests of LockOwners on heads of the object-lock table, their
// growth with waits, and their release at the end of a transaction and at disconnect.
#include <new>

#include "runtime/memory.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_manager_internal.h"
#include "txn/lock_services.h"

namespace {

// Takes a request from the owner's own pool, which is chained through next_of_owner, and allocates
// one only when the pool is empty. Either way every field set below must be set, since a pooled
// request still carries values from its last use and mem_alloc is not the zeroing variant.
LockRequest* take_request(ObjectLockTable* table, LockOwner* owner) {
  ConnectionLockRecords* records = owner->records;
  LockRequest* r = records->request_pool;
  if (r != nullptr) {
    records->request_pool = r->next_of_owner;
    --records->pooled_requests;
  } else {
    r = static_cast<LockRequest*>(mem_alloc(sizeof(LockRequest)));
    table->requests_allocated.fetch_add(1, std::memory_order_relaxed);
  }
  r->next_on_head = nullptr;
  r->next_of_owner = nullptr;
  r->head = nullptr;
  r->owner = owner;
  r->use_count = 0;
  r->mode = LK_MODE_NONE;
  return r;
}

// The request must already be off both its head and the owner's list, because next_of_owner is
// overwritten here to chain the pool.
void pool_request(LockOwner* owner, LockRequest* r) {
  ConnectionLockRecords* records = owner->records;
  r->head = nullptr;
  r->next_of_owner = records->request_pool;
  records->request_pool = r;
  ++records->pooled_requests;
}

// A recycled head comes back with its old key and bucket still in it, so request_create fills
// these in before linking it. The allocation happens after the guard's scope has ended, so
// free_lock is not held across it.
LockHead* take_spare_head(ObjectLockTable* table) {
  {
    QueueLockGuard g(&table->free_lock);
    if (LockHead* h = table->free_heads) {
      table->free_heads = h->next_in_bucket;
      --table->heads_free;
      return h;
    }
  }
  auto* h = static_cast<LockHead*>(mem_alloc_zeroed(sizeof(LockHead)));
  table->heads_allocated.fetch_add(1, std::memory_order_relaxed);
  return h;
}

void free_head(ObjectLockTable* table, LockHead* h) {
  QueueLockGuard g(&table->free_lock);
  h->requests = nullptr;
  h->next_in_bucket = table->free_heads;
  table->free_heads = h;
  ++table->heads_free;
}

// A new request of `owner` in mode none on the key, linked to its head (created when the
// key has none).
LockRequest* request_create(ObjectLockTable* table, LockOwner* owner, uint32_t key1, uint32_t key2) {
  LockRequest* r = take_request(table, owner);
  const uint32_t index = lk_bucket_of(key1, key2);
  ObjectLockBucket& bucket = table->buckets[index];
  LockHead* spare = nullptr;
  LockHead* head;
  // The loop ends with the bucket lock held and `head` off the chain, whether it was found or new;
  // the code after it then links the head at the front, so recently used keys are found sooner.
  lock_acquire(&bucket.lock);
  for (;;) {
    LockHead** link = &bucket.chain;
    while (*link != nullptr && ((*link)->key1 != key1 || (*link)->key2 != key2)) link = &(*link)->next_in_bucket;
    head = *link;
    if (head != nullptr) {
      *link = head->next_in_bucket;
      break;
    }
    if (spare != nullptr) {
      head = spare;
      spare = nullptr;
      head->key1 = key1;
      head->key2 = key2;
      head->bucket = index;
      head->requests = nullptr;
      break;
    }
    // Another task may create the head meanwhile: search again after taking a spare.
    lock_release(&bucket.lock);
    // The bucket lock is let go first, so free_lock and the allocator are not entered under it.
    // Example: two tasks miss the same key and each takes a spare; the first back links its own,
    // the second then finds that head in its new search and returns its unused spare to the free
    // list at the end.
    spare = take_spare_head(table);
    lock_acquire(&bucket.lock);
  }
  head->next_in_bucket = bucket.chain;
  bucket.chain = head;
  r->next_on_head = head->requests;
  head->requests = r;
  r->head = head;
  lock_release(&bucket.lock);
  if (spare != nullptr) free_head(table, spare);
  return r;
}

// Unlinks the request from its head; a head left without requests leaves its chain in the
// same hold of the bucket lock (so that nobody can reuse it in between) and goes to the
// free list after. The request goes to the owner's pool. The owner's list is the caller's.
void request_release(ObjectLockTable* table, LockOwner* owner, LockRequest* r) {
  // The request must be linked to its head: neither search below checks for the end of its list.
  LockHead* head = r->head;
  ObjectLockBucket& bucket = table->buckets[head->bucket];
  bool retire = false;
  lock_acquire(&bucket.lock);
  LockRequest** link = &head->requests;
  while (*link != r) link = &(*link)->next_on_head;
  *link = r->next_on_head;
  r->mode = LK_MODE_NONE;
  if (head->requests == nullptr) {
    LockHead** h = &bucket.chain;
    while (*h != head) h = &(*h)->next_in_bucket;
    *h = head->next_in_bucket;
    retire = true;
  }
  lock_release(&bucket.lock);
  if (retire) free_head(table, head);
  pool_request(owner, r);
}

// The owner's request on the key, moved to the front of its list; none when it has none.
LockRequest* find_request(LockOwner* owner, uint32_t key1, uint32_t key2) {
  // Walks only the owner's list, without a bucket lock. Moving the hit to the front speeds up
  // repeated use of one key, and lk_owner_release relies on it to unlink the request without a
  // second search.
  LockRequest** link = &owner->requests;
  while (LockRequest* r = *link) {
    if (r->head->key1 == key1 && r->head->key2 == key2) {
      if (link != &owner->requests) {
        *link = r->next_of_owner;
        r->next_of_owner = owner->requests;
        owner->requests = r;
      }
      return r;
    }
    link = &r->next_of_owner;
  }
  return nullptr;
}

LockRequest* find_or_create(LockOwner* owner, uint32_t key1, uint32_t key2) {
  LockRequest* r = find_request(owner, key1, key2);
  if (r != nullptr) return r;
  r = request_create(owner->object_table, owner, key1, key2);
  r->next_of_owner = owner->requests;
  owner->requests = r;
  return r;
}

// Raises the request to `combined`, waiting for every other owner whose request conflicts.
uint32_t request_grow(LockOwner* owner, LockRequest* r, LockMode combined, int32_t count) {
  // The request is already linked to the head, which keeps the head from being retired while this
  // owner waits. On failure the request stays linked with its old mode and use count.
  ObjectLockTable* table = owner->object_table;
  LockHead* head = r->head;
  ObjectLockBucket& bucket = table->buckets[head->bucket];
  lock_acquire(&bucket.lock);
  for (;;) {
    uint32_t conflicts = 0;
    for (LockRequest* q = head->requests; q != nullptr; q = q->next_on_head) {
      if (q->owner != owner && lk_modes_conflict(q->mode, combined)) ++conflicts;
    }
    if (conflicts == 0) {
      r->mode = combined;
      r->use_count += count;
      lock_release(&bucket.lock);
      return ERR_SUCCESS;
    }
    // Edges are reserved with the bucket lock released, so the conflicts must be counted again
    // afterwards. Example: with 2 conflicting requests and 1 pooled edge, the lock is dropped, 2
    // are asked for, and the loop starts over.
    if (owner->records->pooled_edges < conflicts) {
      lock_release(&bucket.lock);
      lk_wait_reserve_edges(owner->records, conflicts);
      lock_acquire(&bucket.lock);
      continue;
    }
    LockWait wait;
    lk_wait_begin(&wait, owner, LK_WAIT_OBJECT, head->key1, head->key2);
    for (LockRequest* q = head->requests; q != nullptr; q = q->next_on_head) {
      if (q->owner != owner && lk_modes_conflict(q->mode, combined)) lk_wait_add_blocker(&wait, q->owner->records);
    }
    // The wait is registered in the same hold of the bucket lock that found the conflicts. A
    // blocker has to take that lock to unlink its request, and wakes waiters only after that, so
    // its wake-up cannot fall between the check and the registration.
    uint32_t status = lk_wait_register(&wait);
    lock_release(&bucket.lock);
    if (status == ERR_SUCCESS) status = lk_wait_for_grant(&wait);
    if (status != ERR_SUCCESS) return status;
    // Being woken grants nothing by itself: another owner may have taken a conflicting mode
    // meanwhile, so the whole conflict check runs again.
    lock_acquire(&bucket.lock);
  }
}

// Releases the owner's requests that may go: with `everything`, all of them (disconnect);
// otherwise those with use count 0 and without LK_KEEP_AT_END.
void release_requests(LockOwner* owner, bool everything) {
  LockRequest** link = &owner->requests;
  while (LockRequest* r = *link) {
    if (!everything && (r->use_count > 0 || (r->mode & LK_KEEP_AT_END) != 0)) {
      link = &r->next_of_owner;
      continue;
    }
    *link = r->next_of_owner;
    // The request is off the owner's list before this call, since pooling it reuses next_of_owner.
    // `link` is not advanced, as it already points at the successor.
    request_release(owner->object_table, owner, r);
  }
}

bool owner_ready(LockOwner* owner) { return owner != nullptr && owner->object_table != nullptr && owner->records != nullptr; }

}  // namespace

// The use count adds up over calls: two calls with count 1 leave it at 2, and two lk_owner_unuse
// calls bring it back to 0, with the mode still held until a release.
uint32_t lk_owner_lock(LockOwner* owner, uint32_t key1, uint32_t key2, LockMode mode, int32_t count) {
  if (!owner_ready(owner)) return ERR_FATAL;
  LockRequest* r = find_or_create(owner, key1, key2);
  const LockMode combined = lk_mode_combine(r->mode, mode);
  if (combined == r->mode) {
    // Already covered: only the use count changes, and no bucket lock is taken.
    r->use_count += count;
    return ERR_SUCCESS;
  }
  return request_grow(owner, r, combined, count);
}

// Ids below TABLE_ID_FIRST_LOCKABLE, or at or above table_id_limit, answer success without any
// request being made. lk_table_unuse applies the same range, so paired calls stay balanced.
uint32_t lk_table_lock(uint32_t table_id, LockMode mode, int32_t count) {
  LockOwner* owner = lk_current_owner();
  if (!owner_ready(owner)) return ERR_FATAL;
  if (table_id < TABLE_ID_FIRST_LOCKABLE || table_id >= owner->database_locks->table_id_limit) return ERR_SUCCESS;
  return lk_owner_lock(owner, table_id, LK_TABLE_KEY, mode, count);
}

void lk_table_unuse(uint32_t table_id) {
  LockOwner* owner = lk_current_owner();
  if (!owner_ready(owner)) return;
  if (table_id < TABLE_ID_FIRST_LOCKABLE || table_id >= owner->database_locks->table_id_limit) return;
  lk_owner_unuse(owner, table_id, LK_TABLE_KEY);
}

// Answers 1 when the mode is held on return and 0 instead of waiting. The use count is left alone,
// so a mode gained here does not by itself keep the request from being released. After a refusal
// the request stays on the owner's list in its former mode.
int lk_owner_try_lock(LockOwner* owner, uint32_t key1, uint32_t key2, LockMode mode) {
  if (!owner_ready(owner)) return 0;
  LockRequest* r = find_or_create(owner, key1, key2);
  const LockMode combined = lk_mode_combine(r->mode, mode);
  if (combined == r->mode) return 1;
  ObjectLockBucket& bucket = owner->object_table->buckets[r->head->bucket];
  // Taken only after find_or_create, which may itself lock this bucket. Check and mode change
  // share one hold, so two owners cannot both pass the check with conflicting modes.
  QueueLockGuard g(&bucket.lock);
  for (LockRequest* q = r->head->requests; q != nullptr; q = q->next_on_head) {
    if (q->owner != owner && lk_modes_conflict(q->mode, combined)) return 0;
  }
  r->mode = combined;
  return 1;
}

int lk_owner_holds(LockOwner* owner, uint32_t key1, uint32_t key2, LockMode mode) {
  if (!owner_ready(owner)) return 0;
  LockRequest* r = find_request(owner, key1, key2);
  // The mode counts as held when combining it with the request's mode changes nothing, so a
  // stronger mode also answers for those it covers.
  return r != nullptr && lk_mode_combine(r->mode, mode) == r->mode ? 1 : 0;
}

// May return a request still in mode none, so a non-null result does not mean that a lock is held.
LockRequest* lk_owner_request(LockOwner* owner, uint32_t key1, uint32_t key2) {
  if (!owner_ready(owner)) return nullptr;
  return find_or_create(owner, key1, key2);
}

// Only lowers the count, never below 0; the lock itself stays until one of the release functions
// takes it.
void lk_owner_unuse(LockOwner* owner, uint32_t key1, uint32_t key2) {
  if (!owner_ready(owner)) return;
  LockRequest* r = find_request(owner, key1, key2);
  if (r != nullptr && r->use_count > 0) --r->use_count;
}

void lk_owner_release(LockOwner* owner, uint32_t key1, uint32_t key2) {
  if (!owner_ready(owner)) return;
  LockRequest* r = find_request(owner, key1, key2);
  if (r == nullptr || r->use_count != 0) return;
  owner->requests = r->next_of_owner;  // find_request moved it to the front
  request_release(owner->object_table, owner, r);
  lk_wake_waiters_on_key(owner->database_locks, owner->records, LK_WAIT_OBJECT, key1, key2);
}

void lk_owner_release_unused(LockOwner* owner) {
  if (!owner_ready(owner)) return;
  release_requests(owner, false);
}

void lk_owner_release_at_end(LockOwner* owner) {
  if (!owner_ready(owner)) return;
  release_requests(owner, false);
  lk_owner_release_kept(owner);
  lk_provider_release_all(owner);
  // Waiters are woken last, so that when they check for conflicts again the requests released
  // above are already gone.
  lk_wake_all_waiters(owner->database_locks, owner->records);
}

void lk_release_at_end() { lk_owner_release_at_end(lk_current_owner()); }

void lk_owner_release_all(LockOwner* owner) {
  if (!owner_ready(owner)) return;
  release_requests(owner, true);
  lk_owner_release_kept(owner);
  lk_wake_all_waiters(owner->database_locks, owner->records);
}

// Answers 0 when the visitor stopped the walk, otherwise 1, also when the current owner is not
// ready. Buckets are locked one at a time, so the result is no snapshot of the whole table. The
// visitor runs under a bucket lock and holds up requests for keys of that bucket while it works.
int lk_table_locks_visit(TableLockVisitor visitor, void* cookie) {
  LockOwner* owner = lk_current_owner();
  if (!owner_ready(owner)) return 1;
  ConnectionServices* s = lk_connection_services();
  for (ObjectLockBucket& bucket : owner->object_table->buckets) {
    QueueLockGuard g(&bucket.lock);
    for (LockHead* h = bucket.chain; h != nullptr; h = h->next_in_bucket) {
      if (h->key2 != LK_TABLE_KEY) continue;
      for (LockRequest* r = h->requests; r != nullptr; r = r->next_on_head) {
        // Requests in mode none hold nothing; they belong, for example, to owners still waiting
        // for their first grant.
        if (r->mode == LK_MODE_NONE) continue;
        const uint32_t slot = s != nullptr ? s->slot_number(r->owner->connection) : 0;
        if (visitor(h->key1, r->mode, slot, cookie) == 0) return 0;
      }
    }
  }
  return 1;
}
