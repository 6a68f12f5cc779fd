// Estimate caches: opening from (or creating into) the header page, recording with the
// replace rules, reading, and pruning above the entry limit.
#include "access/estimate_cache.h"

#include <cmath>
#include <cstring>

#include "access/paged_hash_table.h"
#include "cache/db_header.h"
#include "cache/page_cache.h"
#include "cache/page_guard.h"
#include "cache/page_header.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace {

// Keeps learned selectivity fractions in a hash table inside the database's own pages, with page 0
// holding what is needed to find that table again. A note hashes table, column and value, weighs
// the fraction against a lower bound and then stores or removes an entry through a table cursor. A
// read builds the same hash and turns the scaled number back into a fraction. Open and reset meet
// in open_cache, which continues the saved table or falls back to create_new. est_save has to run
// before est_close, which writes nothing to the header.
constexpr uint32_t OFF_KIND = 0, OFF_ZERO = 1, OFF_VALUE = 2, OFF_SEQUENCE = 4;

// Binary search for the first entry not below (hash, kind). On a miss the position is where an
// insert keeps the order: with entries (5,0), (5,2), (9,1), a search for (5,1) probes index 1,
// then 0, and returns 0 with position 1.
int search_kind(const PagedHashTable* t, const uint8_t* page, uint32_t hash, const void* key, uint32_t* position) {
  const uint8_t kind = static_cast<const uint8_t*>(key)[OFF_KIND];
  uint32_t lo = 0, hi = page_count(page);
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const uint8_t* e = pht_entry(t, page, mid);
    const uint32_t h = pht_entry_hash(e);
    if (h < hash || (h == hash && e[4 + OFF_KIND] < kind)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *position = lo;
  // Past the last entry there is nothing to compare; this also covers an empty page.
  if (lo >= page_count(page)) return 0;
  const uint8_t* e = pht_entry(t, page, lo);
  return pht_entry_hash(e) == hash && e[4 + OFF_KIND] == kind ? 1 : 0;
}

struct PruneStep {
  uint32_t sequence;
  uint32_t floor;
};

// Keeps an entry of the last EST_KEEP_INSERTIONS insertions whose value is not below the
// threshold; compacts the page.
void prune_page(PagedHashTable* t, uint8_t* page, void*, void* argument) {
  const auto* p = static_cast<const PruneStep*>(argument);
  const uint32_t n = page_count(page);
  uint32_t out = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = pht_entry(t, page, i);
    // The signed difference stays right when the counter wraps, and an entry numbered ahead of the
    // counter gets a negative age and stays. At sequence 20000, entry 5000 has age 15000 and is
    // kept, while entry 4999 goes.
    const int32_t age = static_cast<int32_t>(p->sequence - le32_get(e + 4 + OFF_SEQUENCE));
    if (age > EST_KEEP_INSERTIONS || le16_get(e + 4 + OFF_VALUE) < p->floor) continue;
    // out never passes i, so moving down overwrites only slots already examined and keeps the
    // order the search needs.
    if (out != i) std::memmove(pht_entry(t, page, out), e, t->entry_size);
    ++out;
  }
  page_set_count(page, static_cast<uint16_t>(out));
}

// The caller holds the cache lock exclusively. The threshold is scaled once so that pages compare
// whole numbers: the default gives 10, so a stored 9 goes and a 10 stays.
void prune(EstimateCache* c) {
  PruneStep step{c->sequence.load(std::memory_order_acquire), est_scaled(c->threshold)};
  pht_visit_pages(c->table, &step);
  c->prunes.fetch_add(1, std::memory_order_relaxed);
}

double read_scaled(uint16_t n) { return n / EST_SCALE; }

// The stored value of (hash, kind), or -1 when none.
int32_t lookup(EstimateCache* c, uint32_t hash, uint8_t kind) {
  PhtCursor cur;
  // Wider than the stored 16 bits, so -1 cannot be mistaken for a value from 0 to 65535.
  int32_t result = -1;
  for (int r = pht_lookup(c->table, hash, &cur); r == 1; r = pht_next(&cur)) {
    if (cur.payload[OFF_KIND] == kind) {
      result = le16_get(cur.payload + OFF_VALUE);
      break;
    }
  }
  pht_close(&cur);
  return result;
}

void remove_entry(EstimateCache* c, uint32_t hash, uint8_t kind) {
  // search_kind looks only at the hash and the kind byte, so the rest of the key can stay zero.
  uint8_t key[EST_PAYLOAD] = {};
  key[OFF_KIND] = kind;
  PhtCursor cur;
  // No lookup has prepared this cursor, so it is given its table by hand.
  cur.table = c->table;
  pht_delete(&cur, hash, key);  // absent: nothing to do
  pht_close(&cur);
}

// Storing with the caller's shared hold of the cache lock.
void store(EstimateCache* c, uint32_t hash, uint8_t kind, double f, bool replace) {
  const uint16_t n = est_scaled(f);
  PhtCursor cur;
  // Read, decide and write under one exclusive hold of the table.
  int r = pht_lookup_for_update(c->table, hash, &cur);
  bool found = false;
  for (; r == 1; r = pht_next(&cur)) {
    if (cur.payload[OFF_KIND] != kind) continue;
    found = true;
    const uint16_t stored = le16_get(cur.payload + OFF_VALUE);
    // A higher value always wins, a lower one only with replace, and an equal one writes nothing.
    // With 20 stored, 25 is written either way and 15 only when replace is true.
    if (n > stored || (n < stored && replace)) {
      uint8_t payload[EST_PAYLOAD];
      // The copy carries the old sequence number along, so an update does not make the entry
      // younger for pruning.
      std::memcpy(payload, cur.payload, EST_PAYLOAD);
      le16_put(payload + OFF_VALUE, n);
      pht_update(&cur, hash, payload);
    }
    break;
  }
  // After damage nothing is inserted, since the walk could not show that the entry is absent.
  if (!found && r != PHT_DAMAGED) {
    uint8_t payload[EST_PAYLOAD];
    payload[OFF_KIND] = kind;
    payload[OFF_ZERO] = 0;
    le16_put(payload + OFF_VALUE, n);
    // fetch_add returns the old count, so the first entry of a new cache gets number 1 and the
    // counter equals the last number handed out.
    le32_put(payload + OFF_SEQUENCE, c->sequence.fetch_add(1, std::memory_order_acq_rel) + 1);
    pht_insert(&cur, hash, payload);  // a failed insert is no loss: the cache may forget
  }
  pht_close(&cur);
  if (pht_count(c->table) > EST_PRUNE_ABOVE) {
    if (mtx_upgrade(&c->lock) != 0 || pht_count(c->table) > EST_PRUNE_ABOVE) prune(c);
    // The caller's guard will release a shared hold, so the lock goes back to shared whether or
    // not pruning ran.
    mtx_downgrade(&c->lock);
  }
}

// Writes the header fields of a new, empty cache.
uint32_t create_new(EstimateCache* c) {
  PagedHashTable* t = pht_create(c->database, 0, EST_PAYLOAD, c->heap, search_kind, nullptr, prune_page);
  if (t == nullptr) return ERR_OUT_OF_MEMORY;
  c->table = t;
  c->threshold = EST_DEFAULT_THRESHOLD;
  c->sequence.store(0, std::memory_order_release);
  c->cleared_words[0] = c->cleared_words[1] = 0;
  PageWriteGuard h = page_cache()->fix_update(c->database, 0);
  uint8_t* p = h.data();
  le32_put(p + EST_HDR_OFF_ROOT, pht_root(t));
  le32_put(p + EST_HDR_OFF_SEQUENCE, 0);
  // Stored as 10, which reads back as about 0.0003846, slightly under the default. Scaling that
  // gives 10 again, so repeated saves and opens do not let it drift.
  le16_put(p + EST_HDR_OFF_THRESHOLD, est_scaled(EST_DEFAULT_THRESHOLD));
  le16_put(p + EST_HDR_OFF_VALID, 1);
  le32_put(p + HDR_OFF_FEATURES, le32_get(p + HDR_OFF_FEATURES) | EST_HDR_FEATURE_BIT);
  return ERR_SUCCESS;
}

uint32_t open_cache(EstimateCache* c, bool reset) {
  uint32_t features, root, saved_sequence;
  uint16_t saved_threshold, valid;
  {
    // This read hold has to end with the block, because create_new takes the same page for update.
    PageReadGuard h = page_cache()->fix_read(c->database, 0);
    const uint8_t* p = h.data();
    features = le32_get(p + HDR_OFF_FEATURES);
    root = le32_get(p + EST_HDR_OFF_ROOT);
    saved_sequence = le32_get(p + EST_HDR_OFF_SEQUENCE);
    saved_threshold = le16_get(p + EST_HDR_OFF_THRESHOLD);
    valid = le16_get(p + EST_HDR_OFF_VALID);
  }
  if ((features & EST_HDR_FEATURE_BIT) == 0 || (c->server_start_flags & EST_SERVER_START_NEW_CACHE) != 0) {
    if (c->table != nullptr) {
      pht_destroy(c->table, false);
      c->table = nullptr;
    }
    return create_new(c);
  }
  // A reset can arrive with the table closed; it is opened even then, so that the destroy below
  // has a table to work on.
  if (c->table == nullptr) {
    // A damaged table is left where it lies and a new one made: the cache only forgets. The
    // damage the open recorded (292) is dealt with, so it does not fail the caller.
    const bool clean = err_current_number() == ERR_SUCCESS;
    c->table = pht_open(c->database, root, EST_PAYLOAD, c->heap, search_kind, nullptr, prune_page);
    if (c->table == nullptr) {
      // An error that already stood before the open is not cleared, so the caller still sees it.
      if (clean) err_clear();
      return create_new(c);
    }
  }
  if (!reset && valid == 1) {
    c->threshold = saved_threshold / EST_SCALE;
    c->sequence.store(saved_sequence, std::memory_order_release);
    c->cleared_words[0] = c->cleared_words[1] = 0;
    for (uint32_t& w : c->table->user_words) w = 0;
    return ERR_SUCCESS;
  }
  pht_destroy(c->table, true);
  c->table = nullptr;
  return create_new(c);
}

bool value_usable(const EstValue* v) { return v != nullptr && (v->flags & EST_VALUE_KEYED) != 0; }

}  // namespace

uint32_t est_key_hash(uint32_t table_id, uint32_t column, const EstValue* value) {
  // These hashes are stored in the database, so changing a constant would make existing entries
  // impossible to find. A value whose hash is 0 gives the same result as the column itself; the
  // kind byte keeps those two entries apart.
  uint32_t h = column * 1056446843u + table_id * 427491328u;
  if (value != nullptr) h ^= value->is_null ? 0x2A898F8Au : value->hash * 1129651443u;
  return h;
}

uint16_t est_scaled(double f) {
  // A small allowance: n / S read back and scaled again gives n, not n - 1.
  const double n = std::floor(f * EST_SCALE + 1e-7);
  // The negated test sends NaN to 0 along with zero and negative numbers.
  if (!(n > 0)) return 0;
  return n >= 65535.0 ? uint16_t(65535) : static_cast<uint16_t>(n);
}

uint32_t est_open(EstimateCache* c) {
  SharedMutexLock hold(&c->lock);
  return open_cache(c, false);
}

void est_close(EstimateCache* c) {
  SharedMutexLock hold(&c->lock);
  pht_destroy(c->table, false);
  c->table = nullptr;
}

void est_save(EstimateCache* c) {
  // Shared is enough here: notes may go on raising the counter, and the header gets its value of
  // this moment.
  SharedMutexSharedLock hold(&c->lock);
  if (c->table == nullptr) return;
  PageWriteGuard h = page_cache()->fix_update(c->database, 0);
  le16_put(h.data() + EST_HDR_OFF_THRESHOLD, est_scaled(c->threshold));
  le32_put(h.data() + EST_HDR_OFF_SEQUENCE, c->sequence.load(std::memory_order_acquire));
}

uint32_t est_reset(EstimateCache* c) {
  SharedMutexLock hold(&c->lock);
  return open_cache(c, true);
}

void est_note_column(EstimateCache* c, uint32_t table_id, uint32_t column, uint32_t column_flags, double f) {
  if ((column_flags & EST_COLUMN_NO_ESTIMATES) != 0 || f == EST_UNKNOWN) return;
  SharedMutexSharedLock hold(&c->lock);
  if (c->table == nullptr) return;
  store(c, est_key_hash(table_id, column, nullptr), EST_KIND_COLUMN, f, true);
}

void est_note_value(EstimateCache* c, uint32_t table_id, uint32_t column, uint32_t column_flags,
                    const EstValue* value, int op, double f, bool lower, const double* statistics_lower) {
  if ((c->database_start_flags & EST_DATABASE_START_NO_NOTES) != 0 || !value_usable(value) || op != EST_OP_EQUAL ||
      (column_flags & EST_COLUMN_NO_ESTIMATES) != 0) {
    return;
  }
  SharedMutexSharedLock hold(&c->lock);
  if (c->table == nullptr) return;
  const double l = statistics_lower != nullptr ? *statistics_lower : c->threshold;
  const uint32_t hash = est_key_hash(table_id, column, value);
  if (f < l && lower) {
    remove_entry(c, hash, EST_KIND_VALUE);
    return;
  }
  const bool loose = (value->flags & (EST_VALUE_LOOSE_A | EST_VALUE_LOOSE_B)) != 0;
  // Between one and two times the bound only loose values are stored; otherwise an existing entry
  // stays as it is. With the bound at 0.000390625, a fraction of 0.0005 needs a loose flag and
  // 0.0008 does not.
  if ((loose && f >= l) || f >= 2 * l) store(c, hash, EST_KIND_VALUE, f, lower);
}

void est_note_value2(EstimateCache* c, uint32_t table_id, uint32_t column, uint32_t column_flags,
                     const EstValue* value, double f, bool lower, const double* statistics_lower) {
  (void)column_flags;
  if (!value_usable(value)) return;
  SharedMutexSharedLock hold(&c->lock);
  if (c->table == nullptr) return;
  const double l = statistics_lower != nullptr ? *statistics_lower : c->threshold;
  const uint32_t hash = est_key_hash(table_id, column, value);
  if (f < l && lower) {
    remove_entry(c, hash, EST_KIND_VALUE2);
  } else if (f > l) {
    store(c, hash, EST_KIND_VALUE2, f, lower);
  }
}

double est_get(EstimateCache* c, uint32_t table_id, uint32_t column, int op, const EstValue* value) {
  if ((op != EST_OP_EQUAL && op != EST_OP_NOT_EQUAL) || !value_usable(value)) return EST_UNKNOWN;
  SharedMutexSharedLock hold(&c->lock);
  if (c->table == nullptr) return EST_UNKNOWN;
  const int32_t n = lookup(c, est_key_hash(table_id, column, value), EST_KIND_VALUE);
  if (n < 0) return EST_UNKNOWN;
  const double v = read_scaled(static_cast<uint16_t>(n));
  if (op == EST_OP_EQUAL) return v;
  // The complement must stay above zero to be an answer. A stored 6500 reads as 0.25 and answers
  // 0.75 for not-equal, while 26000 reads as 1.0 and gives unknown.
  if (v >= 1.0 || 1.0 - v == 0.0) return EST_UNKNOWN;
  return 1.0 - v;
}

double est_get2(EstimateCache* c, uint32_t table_id, uint32_t column, const EstValue* value) {
  if (!value_usable(value)) return EST_UNKNOWN;
  SharedMutexSharedLock hold(&c->lock);
  if (c->table == nullptr) return EST_UNKNOWN;
  const int32_t n = lookup(c, est_key_hash(table_id, column, value), EST_KIND_VALUE2);
  return n < 0 ? EST_UNKNOWN : read_scaled(static_cast<uint16_t>(n));
}

double est_get_column(EstimateCache* c, uint32_t table_id, uint32_t column) {
  SharedMutexSharedLock hold(&c->lock);
  if (c->table == nullptr) return EST_UNKNOWN;
  const int32_t n = lookup(c, est_key_hash(table_id, column, nullptr), EST_KIND_COLUMN);
  // Unlike est_get, a stored 0 also counts as unknown here; a column fraction of 0.00003 scales to
  // 0 and so is not reported.
  return n <= 0 ? EST_UNKNOWN : read_scaled(static_cast<uint16_t>(n));
}

double est_threshold(EstimateCache* c) {
  SharedMutexSharedLock hold(&c->lock);
  if (c->table == nullptr) return EST_UNKNOWN;
  // The default gives about 0.000352. Without the margin, a fraction stored as 10 would read back
  // as 0.0003846 and fall below the threshold it had met.
  return c->threshold - EST_THRESHOLD_MARGIN;
}

double est_threshold_for(EstimateCache* c, const EstValue* value) {
  // Decided before the lock is taken, so this answer comes even when the cache is closed.
  if (!value_usable(value)) return EST_THRESHOLD_UNKEYED;
  return est_threshold(c);
}

uint32_t est_count(EstimateCache* c) {
  SharedMutexSharedLock hold(&c->lock);
  return c->table != nullptr ? pht_count(c->table) : 0;
}
