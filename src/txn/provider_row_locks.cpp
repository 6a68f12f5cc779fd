// The provider's row-lock table: the entries' order, the change of one connection's lock on
// one key, the release of a connection's entries at the end of its transaction (markers kept
// or dropped), the watcher, and the readers.
#include "txn/provider_row_locks.h"

#include <cstring>
#include <new>

#include "access/paged_hash_table.h"
#include "cache/page_header.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/heap_tags.h"
#include "txn/lock_services.h"

namespace {

// Keeps one fixed-size entry per row key and connection, plus change markers, in a paged hash
// table. plk_change reads all entries of a key under one exclusive hold, refuses on a conflict,
// and otherwise deletes, rewrites or inserts the caller's entry. plk_release_all later walks the
// bucket pages, drops the connection's entries and turns some exclusive ones into markers, whose
// stamps and flags plk_last_change and plk_changed_while_watched read. The database's change stamp
// orders the changes, and the counters in LockOwner must move together with the entries.
constexpr uint32_t OFF_STAMP = 0, OFF_MODE = 4, OFF_OWNER = 6, OFF_SLOT = 8, OFF_WATCHED = 9;
constexpr uint32_t kTemporaryFileBase = 0xF0000000u;

// The decoded form of a payload. The stamp has a meaning only for exclusive modes; a shared entry
// is inserted with 0, so readers test the mode before they use it.
struct Entry {
  uint32_t stamp = 0;
  uint16_t mode = 0;
  uint16_t owner = 0;
  uint8_t slot = 0;
  uint8_t watched = 0;
};

void encode(const Entry& e, uint8_t* p) {
  le32_put(p + OFF_STAMP, e.stamp);
  le16_put(p + OFF_MODE, e.mode);
  le16_put(p + OFF_OWNER, e.owner);
  p[OFF_SLOT] = e.slot;
  p[OFF_WATCHED] = e.watched;
}

Entry decode(const uint8_t* p) {
  Entry e;
  e.stamp = le32_get(p + OFF_STAMP);
  e.mode = le16_get(p + OFF_MODE);
  e.owner = le16_get(p + OFF_OWNER);
  e.slot = p[OFF_SLOT];
  e.watched = p[OFF_WATCHED];
  return e;
}

bool is_marker(const Entry& e) { return e.mode == LK_CHANGE_MARKER && e.owner == 0; }
bool is_exclusive(uint32_t mode) { return (mode & LK_MODE_EXCLUSIVE) != 0; }

// Order of entries: hash, slot, owner.
bool entry_less(uint32_t ha, uint8_t sa, uint16_t oa, uint32_t hb, uint8_t sb, uint16_t ob) {
  if (ha != hb) return ha < hb;
  if (sa != sb) return sa < sb;
  return oa < ob;
}

// Binary search for the first entry not below the key; on a miss, position is where the key would
// belong, possibly one past the last entry. The key has the payload layout, but only its slot and
// owner are read, so a caller may leave stamp and mode zero. On the page the payload follows the
// 4-byte hash, hence the offsets plus 4.
int search_entry(const PagedHashTable* t, const uint8_t* page, uint32_t hash, const void* key, uint32_t* position) {
  const auto* k = static_cast<const uint8_t*>(key);
  const uint8_t slot = k[OFF_SLOT];
  const uint16_t owner = le16_get(k + OFF_OWNER);
  uint32_t lo = 0, hi = page_count(page);
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const uint8_t* e = pht_entry(t, page, mid);
    if (entry_less(pht_entry_hash(e), e[4 + OFF_SLOT], le16_get(e + 4 + OFF_OWNER), hash, slot, owner)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *position = lo;
  if (lo >= page_count(page)) return 0;
  const uint8_t* e = pht_entry(t, page, lo);
  return pht_entry_hash(e) == hash && e[4 + OFF_SLOT] == slot && le16_get(e + 4 + OFF_OWNER) == owner ? 1 : 0;
}

// The page check: neighbours strictly ascending in the search order.
int check_page_order(const PagedHashTable* t, const uint8_t* page) {
  for (uint32_t i = 1; i < page_count(page); ++i) {
    const uint8_t* a = pht_entry(t, page, i - 1);
    const uint8_t* b = pht_entry(t, page, i);
    if (!entry_less(pht_entry_hash(a), a[4 + OFF_SLOT], le16_get(a + 4 + OFF_OWNER), pht_entry_hash(b),
                    b[4 + OFF_SLOT], le16_get(b + 4 + OFF_OWNER))) {
      return static_cast<int>(CHECK_PLK_PAGE_ORDER);
    }
  }
  return 0;
}

// Cut to 16 bits because that is the width of an entry's owner field.
uint32_t slot_number_of(Connection* c) {
  ConnectionServices* s = lk_connection_services();
  return s != nullptr ? s->slot_number(c) & 0xffff : 0;
}

LockOwner* owner_of(Connection* c) {
  ConnectionServices* s = lk_connection_services();
  return s != nullptr ? s->lock_holder(c) : nullptr;
}

// Stamps compare by their distance behind the current value, so the counter may wrap.
bool newer(uint32_t a, uint32_t b, uint32_t current) { return current - a < current - b; }
// With oldest 90 and current 100, stamp 95 is inside (5 <= 10) and 89 is outside. A stamp ahead of
// current wraps to a huge distance and is outside too.
bool in_range(uint32_t stamp, uint32_t oldest, uint32_t current) { return current - stamp <= current - oldest; }

// fetch_add returns the old value, so 1 is added again: a counter at 41 becomes 42 and the stamp
// is 42.
uint32_t new_stamp(ProviderRowLockTable* t) {
  return t->locks->change_stamp.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// What one release-all's page step needs.
struct ReleaseStep {
  uint16_t me;
  LockOwner* owner;
  bool watcher;
  bool list_nonempty;
  uint32_t oldest;
  uint32_t current;
  uint32_t markers_kept;
  bool noted;
  uint32_t oldest_noted;
};

void note_stamp(ReleaseStep* r, uint32_t stamp) {
  // The arguments ask whether the noted stamp is newer than this one, which makes this one the
  // older. The noted flag marks the first call, since 0 is itself a possible stamp.
  if (!r->noted || newer(r->oldest_noted, stamp, r->current)) r->oldest_noted = stamp;
  r->noted = true;
}

// Compacts one bucket page in place for the release of one connection's entries.
void release_page_step(PagedHashTable* t, uint8_t* page, void*, void* argument) {
  auto* r = static_cast<ReleaseStep*>(argument);
  const uint32_t n = page_count(page);
  const uint32_t size = t->entry_size;
  uint32_t out = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* src = pht_entry(t, page, i);
    Entry e = decode(src + 4);
    bool keep = false;
    bool to_front = false;
    if (is_marker(e)) {
      // A watcher keeps every marker whatever its age. Without one, only markers inside the stamp
      // range survive, and their watched flag is cleared because nobody is left to ask for it.
      if (r->watcher) {
        keep = true;
      } else if (r->list_nonempty && in_range(e.stamp, r->oldest, r->current)) {
        e.watched = 0;
        keep = true;
      }
      if (keep) {
        ++r->markers_kept;
        note_stamp(r, e.stamp);
      }
    } else if (e.owner != r->me) {
      keep = true;
      // Exclusive locks of other connections count towards the oldest stamp, though not towards
      // the number of markers.
      if (is_exclusive(e.mode)) note_stamp(r, e.stamp);
    } else {
      --r->owner->provider_entries;
      if ((e.mode & LK_MODE_QUALIFIED_ANY) != 0) --r->owner->provider_qualified_entries;
      // The marker keeps the stamp of the lock's last exclusive change. With no watcher, a
      // non-empty list, oldest 100 and current 120, a lock stamped 110 leaves a marker and one
      // stamped 90 vanishes; shared entries always vanish.
      if (is_exclusive(e.mode) && (r->watcher || (r->list_nonempty && in_range(e.stamp, r->oldest, r->current)))) {
        e.mode = static_cast<uint16_t>(LK_CHANGE_MARKER);
        e.owner = 0;
        if (r->watcher) e.watched = 1;
        keep = true;
        to_front = true;
        ++r->markers_kept;
        note_stamp(r, e.stamp);
      }
    }
    if (!keep) continue;
    // Taken before any move: when out equals i, shifting the kept entries up by one overwrites
    // src. The payload is already held in e.
    const uint32_t hash = pht_entry_hash(src);
    uint32_t at = out;
    if (to_front) {
      // A marker (owner 0) goes in front of the kept entries of its hash and slot.
      while (at > 0) {
        const uint8_t* prev = pht_entry(t, page, at - 1);
        if (pht_entry_hash(prev) != hash || prev[4 + OFF_SLOT] != e.slot) break;
        --at;
      }
      // If owner 3 of the same key was kept and the caller's entry becomes a marker, appending it
      // would give owners 3, 0. Shifting 3 up by one place gives 0, 3, the order that search_entry
      // relies on.
      std::memmove(pht_entry(t, page, at + 1), pht_entry(t, page, at), static_cast<size_t>(out - at) * size);
    } else if (at != i) {
      std::memmove(pht_entry(t, page, at), src, size);
    }
    uint8_t* dst = pht_entry(t, page, at);
    le32_put(dst, hash);
    encode(e, dst + 4);
    ++out;
  }
  page_set_count(page, static_cast<uint16_t>(out));
}

// The entries of one key, read under the cursor's hold.
struct KeyView {
  bool own = false;
  Entry own_entry;
  bool marker = false;
  Entry marker_entry;
  bool conflict = false;
  uint16_t conflict_owner = 0;
};

// Walks all entries with the hash, since one hash can belong to several keys: page 0 with slot 1
// and page 0x100000 with slot 0 both hash the value 0x100000. The slot tells them apart. Markers
// are sorted out first and so never conflict, and of several conflicting owners only the first met
// is reported.
void read_key(PhtCursor* c, int found, uint8_t slot, uint16_t me, LockMode requested, KeyView* v) {
  for (int r = found; r == 1; r = pht_next(c)) {
    Entry e = decode(c->payload);
    if (e.slot != slot) continue;
    if (is_marker(e)) {
      v->marker = true;
      v->marker_entry = e;
    } else if (e.owner == me) {
      v->own = true;
      v->own_entry = e;
    } else if (!v->conflict && lk_modes_conflict(e.mode, requested)) {
      v->conflict = true;
      v->conflict_owner = e.owner;
    }
  }
}

// The marker was read under the same cursor hold, so failing to find it now means that the table
// is inconsistent, and that is fatal.
void delete_marker(PhtCursor* c, uint32_t hash, const Entry& marker) {
  uint8_t key[PLK_PAYLOAD];
  encode(marker, key);
  if (pht_delete(c, hash, key) != ERR_SUCCESS) fatal_internal_error(CHECK_PLK_MARKER_DELETE);
}

// Callers change only mode, stamp and watched flag; slot and owner stay as they were, so the entry
// keeps its place in the page order.
void rewrite(PhtCursor* c, uint32_t hash, const Entry& e) {
  uint8_t payload[PLK_PAYLOAD];
  encode(e, payload);
  if (pht_update(c, hash, payload) != ERR_SUCCESS) fatal_internal_error(CHECK_PLK_REWRITE_FAILED);
}

}  // namespace

LockMode ProviderRowLockTable::change(Connection* connection, uint32_t page, uint8_t slot, LockMode requested,
                                      LockMode change, uint32_t* holder) {
  return plk_change(this, connection, page, slot, requested, change, holder);
}

void ProviderRowLockTable::release_all(Connection* connection) { plk_release_all(this, connection); }

ProviderRowLockTable* plk_create(Database* database, uint8_t cache_db, uint32_t start_flags, void* heap) {
  if ((start_flags & PLK_START_NO_TABLE) != 0) return nullptr;
  LockDatabaseServices* ds = lk_database_services();
  DatabaseLocks* locks = ds != nullptr ? ds->database_locks(database) : nullptr;
  if (locks == nullptr) return nullptr;
  void* mem = heap_alloc(heap, HEAP_TAG_GENERIC, sizeof(ProviderRowLockTable));
  if (mem == nullptr) return nullptr;
  auto* t = new (mem) ProviderRowLockTable();
  t->database = database;
  t->locks = locks;
  t->table = pht_create(cache_db, kTemporaryFileBase, PLK_PAYLOAD, heap, search_entry, check_page_order,
                        release_page_step);
  if (t->table == nullptr) {
    // The object was built by placement new in engine heap memory, so the destructor is called by
    // hand before the memory is returned.
    t->~ProviderRowLockTable();
    heap_free(t);
    return nullptr;
  }
  t->temp_pages.store(1, std::memory_order_relaxed);  // the first bucket page
  // The counter is attached only after pht_create has made the first page, which is why that page
  // was counted by hand.
  t->table->page_counter = &t->temp_pages;
  // Done last, when every field is set, because from here on the lock manager can call the table.
  lk_set_row_lock_provider(database, t);
  return t;
}

void plk_destroy(ProviderRowLockTable* t) {
  if (t == nullptr) return;
  // Taken out of the lock manager before anything is freed, so that it no longer holds a pointer
  // to the dying table.
  lk_set_row_lock_provider(t->database, nullptr);
  // The table lies in the temporary file: while the database closes (or is closed) that
  // file goes with it, so only the table object is freed.
  const uint32_t state = t->database != nullptr ? db_state(t->database) : 1;
  pht_destroy(t->table, state != 2 && state != 3);
  t->~ProviderRowLockTable();
  heap_free(t);
}

// Tests requested against the other holders and records change, whose flags select release,
// replacement, no action or combination. Returns the connection's mode before the call, or
// LK_PROVIDER_CONFLICT with the blocking owner in holder (0 when no owner is to blame). On success
// holder is not written.
LockMode plk_change(ProviderRowLockTable* t, Connection* connection, uint32_t page, uint8_t slot, LockMode requested,
                    LockMode change, uint32_t* holder) {
  const uint32_t hash = plk_hash(page, slot);
  const uint16_t me = static_cast<uint16_t>(slot_number_of(connection));
  LockOwner* owner = owner_of(connection);
  PhtCursor c;
  // The whole change under the table's exclusive hold: nobody enters between the look at
  // the other holders and the write of this connection's entry.
  const int found = pht_lookup_for_update(t->table, hash, &c);
  if (found == PHT_DAMAGED || owner == nullptr) {
    // The table cannot record the lock (292 recorded): refused as a full table would.
    pht_close(&c);
    *holder = 0;
    return LK_PROVIDER_CONFLICT;
  }
  KeyView v;
  read_key(&c, found, slot, me, requested, &v);
  // Comes before any write and applies to releases too, so a refusal here leaves entries and
  // counters unchanged.
  if (v.conflict) {
    pht_close(&c);
    *holder = v.conflict_owner;
    return LK_PROVIDER_CONFLICT;
  }
  const LockMode before = v.own ? static_cast<LockMode>(v.own_entry.mode) : LK_MODE_NONE;
  // Deletes the entry outright and leaves no marker, even for an exclusive mode; markers arise
  // only in the release of all entries. The key needs just owner and slot, as the search reads
  // nothing else.
  if ((change & LK_PROVIDER_RELEASE) != 0) {
    uint8_t key[PLK_PAYLOAD];
    Entry k;
    k.owner = me;
    k.slot = slot;
    encode(k, key);
    if (!v.own || pht_delete(&c, hash, key) != ERR_SUCCESS) {
      pht_close(&c);
      fatal_internal_error(CHECK_PLK_RELEASE_MISSING);
    }
    --owner->provider_entries;
    if ((before & LK_MODE_QUALIFIED_ANY) != 0) --owner->provider_qualified_entries;
  } else if ((change & LK_PROVIDER_KEEP) != 0) {
    if (v.own && (before & LK_MODE_QUALIFIED_ANY) != 0 && (change & LK_MODE_QUALIFIED_ANY) == 0) {
      --owner->provider_qualified_entries;
    }
    // The low 16 bits replace the mode instead of being combined with it, so this path can also
    // weaken a lock. The stamp stays as it was.
    if ((change & 0xffff) != before) {
      if (!v.own) {
        pht_close(&c);
        fatal_internal_error(CHECK_PLK_REWRITE_FAILED);
      }
      Entry e = v.own_entry;
      e.mode = static_cast<uint16_t>(change & 0xffff);
      rewrite(&c, hash, e);
    }
  } else if ((change & LK_LOCAL_ONLY) != 0) {
    // Not the provider's business.
  } else if (v.own) {
    const LockMode combined = lk_mode_combine(before, change);
    // Asking again for a shared mode already covered writes nothing. An entry that is already
    // exclusive goes on even if the mode stays the same, because an exclusive change must still
    // get a new stamp.
    if (combined != before || is_exclusive(before)) {
      Entry e = v.own_entry;
      if (is_exclusive(change)) {
        e.stamp = new_stamp(t);
        if (v.marker) {
          // The flag moves from the marker to the entry before the marker is deleted; otherwise
          // plk_changed_while_watched would forget the earlier change.
          e.watched = v.marker_entry.watched;
          delete_marker(&c, hash, v.marker_entry);
        }
      }
      if ((combined & LK_MODE_QUALIFIED_ANY) != 0 && (before & LK_MODE_QUALIFIED_ANY) == 0) {
        ++owner->provider_qualified_entries;
      }
      e.mode = static_cast<uint16_t>(combined & 0xffff);
      rewrite(&c, hash, e);
    }
  } else {
    Entry e;
    e.mode = static_cast<uint16_t>(change & 0xffff);
    e.owner = me;
    e.slot = slot;
    if (is_exclusive(change) && v.marker) {
      e.watched = v.marker_entry.watched;
      delete_marker(&c, hash, v.marker_entry);
    }
    // Counted before the insert and taken back if it fails, so the counters match the entries on
    // return. plk_release_all depends on this, as it skips its walk at zero.
    ++owner->provider_entries;
    if (is_exclusive(change)) e.stamp = new_stamp(t);
    const bool qualified = (change & LK_MODE_QUALIFIED_ANY) != 0;
    if (qualified) ++owner->provider_qualified_entries;
    uint8_t payload[PLK_PAYLOAD];
    encode(e, payload);
    const uint32_t st = pht_insert(&c, hash, payload);
    if (st != ERR_SUCCESS) {
      --owner->provider_entries;
      if (qualified) --owner->provider_qualified_entries;
      pht_close(&c);
      // A full bucket page (or one found damaged, 292 recorded) cannot take the lock: the
      // lock manager reports 350.
      if (st == ERR_LOCK_NOT_AVAILABLE || st == PHT_STATUS_DAMAGED || st == ERR_OUT_OF_MEMORY) {
        *holder = 0;
        return LK_PROVIDER_CONFLICT;
      }
      fatal_internal_error(CHECK_PLK_INSERT_FAILED);
    }
  }
  pht_close(&c);
  return before;
}

// Registering again by the same connection succeeds; only a different watcher is refused.
uint32_t plk_watch(ProviderRowLockTable* t, Connection* connection) {
  QueueLockGuard g(&t->locks->stamps.lock);
  if (t->watcher != nullptr && t->watcher != connection) return PLK_STATUS_WATCHED;
  t->watcher = connection;
  return ERR_SUCCESS;
}

Connection* plk_watcher(ProviderRowLockTable* t) {
  QueueLockGuard g(&t->locks->stamps.lock);
  return t->watcher;
}

void plk_unwatch(ProviderRowLockTable* t, Connection* connection) {
  {
    QueueLockGuard g(&t->locks->stamps.lock);
    if (t->watcher == connection) t->watcher = nullptr;
  }
  // Forces the next plk_release_all to walk the pages even if the connection holds no entry. With
  // no watcher left, that walk drops old markers and clears the flags of the others.
  if (LockOwner* owner = owner_of(connection)) owner->provider_release_needed = 1;
}

int plk_changed_while_watched(ProviderRowLockTable* t, uint32_t page, uint8_t slot) {
  const uint32_t hash = plk_hash(page, slot);
  PhtCursor c;
  int result = 0;
  for (int r = pht_lookup(t->table, hash, &c); r == 1; r = pht_next(&c)) {
    Entry e = decode(c.payload);
    if (e.slot == slot && is_exclusive(e.mode) && e.watched != 0) result = 1;
  }
  pht_close(&c);
  return result;
}

LockMode plk_held_mode(ProviderRowLockTable* t, Connection* connection, uint32_t page, uint8_t slot) {
  const uint32_t hash = plk_hash(page, slot);
  const uint16_t me = static_cast<uint16_t>(slot_number_of(connection));
  PhtCursor c;
  LockMode mode = LK_MODE_NONE;
  for (int r = pht_lookup(t->table, hash, &c); r == 1; r = pht_next(&c)) {
    Entry e = decode(c.payload);
    // The marker test matters when the connection's slot number is 0, as it is without connection
    // services: the owner alone would then match a marker.
    if (e.slot == slot && e.owner == me && !is_marker(e)) mode = e.mode;
  }
  pht_close(&c);
  return mode;
}

void plk_release_all(ProviderRowLockTable* t, Connection* connection) {
  LockOwner* owner = owner_of(connection);
  if (t == nullptr || owner == nullptr) return;
  // The walk visits the whole table, so it is skipped when there is neither an entry to drop nor a
  // release asked for by plk_unwatch.
  if (owner->provider_entries == 0 && owner->provider_release_needed == 0) return;
  owner->provider_release_needed = 0;
  ReleaseStep r{};
  r.me = static_cast<uint16_t>(slot_number_of(connection));
  r.owner = owner;
  {
    QueueLockGuard g(&t->locks->stamps.lock);
    r.watcher = t->watcher != nullptr;
    r.list_nonempty = t->locks->stamps.first != nullptr;
    r.oldest = t->locks->stamps.oldest;
  }
  // Read after oldest, so that the range ends at a counter value at least as recent as the list
  // state it is used with.
  r.current = t->locks->change_stamp.load(std::memory_order_acquire);
  pht_visit_pages(t->table, &r);
  t->markers_kept.store(r.markers_kept, std::memory_order_relaxed);
  if (r.markers_kept > PLK_MARKER_LIMIT && r.noted) {
    // Too many markers: later releases drop the older ones.
    const uint32_t raised = r.oldest_noted + PLK_MARKER_STAMP_STEP;
    QueueLockGuard g(&t->locks->stamps.lock);
    const uint32_t current = t->locks->change_stamp.load(std::memory_order_acquire);
    // If the oldest noted stamp is 5000, raised is 15000, and an oldest of 4000 moves up to it
    // once the counter has reached 15000. With the counter at 12000, raised lies ahead, wraps to a
    // huge distance and is not taken. The compare runs under the lock, so a bound already moved
    // further is not set back.
    if (newer(raised, t->locks->stamps.oldest, current)) t->locks->stamps.oldest = raised;
  }
}

uint32_t plk_last_change(ProviderRowLockTable* t, uint32_t page, uint8_t slot, uint32_t floor) {
  const uint32_t hash = plk_hash(page, slot);
  uint32_t oldest;
  {
    QueueLockGuard g(&t->locks->stamps.lock);
    oldest = t->locks->stamps.oldest;
  }
  const uint32_t current = t->locks->change_stamp.load(std::memory_order_acquire);
  uint32_t result = floor;
  PhtCursor c;
  for (int r = pht_lookup(t->table, hash, &c); r == 1; r = pht_next(&c)) {
    Entry e = decode(c.payload);
    if (e.slot == slot && is_exclusive(e.mode) && newer(e.stamp, result, current)) result = e.stamp;
  }
  pht_close(&c);
  // Markers older than oldest may have been dropped, so a result from before it proves nothing and
  // the row is reported as changed just now. With oldest 40 and current 100, floor 50 and a stamp
  // of 70 give 70, while floor 20 and no entry give 100.
  if (!in_range(result, oldest, current)) result = current;
  return result;
}

int plk_visit(ProviderRowLockTable* t,
              int (*callback)(Database*, void*, uint32_t, uint8_t, LockMode, uint32_t), void* user) {
  // The lambda captures nothing, so its state travels through the user pointer.
  struct Walk {
    ProviderRowLockTable* t;
    int (*callback)(Database*, void*, uint32_t, uint8_t, LockMode, uint32_t);
    void* user;
    int go_on;
  } w{t, callback, user, 1};
  pht_visit(
      t->table,
      [](uint32_t hash, const uint8_t* payload, void* u) {
        auto* walk = static_cast<Walk*>(u);
        // The lambda returns nothing and so cannot end pht_visit; after a callback answers 0, the
        // remaining entries are passed over without a call.
        if (walk->go_on == 0) return;
        const Entry e = decode(payload);
        // The multiplication is undone first, then the slot bits: a product of 0x100000 with slot
        // 1 gives page 0, with slot 0 page 0x100000.
        const uint32_t page = plk_page_of(hash, e.slot);
        if (page >= kTemporaryFileBase) return;
        if (walk->callback(walk->t->database, walk->user, page, e.slot, e.mode, e.owner) == 0) walk->go_on = 0;
      },
      &w);
  return w.go_on;
}

// Can exceed the number of calls plk_visit makes, since that leaves out pages from
// kTemporaryFileBase up.
uint32_t plk_entry_count(ProviderRowLockTable* t) { return pht_count(t->table); }
