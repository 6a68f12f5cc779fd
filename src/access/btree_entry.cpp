// B-tree entry operations: one row's entry inserted or removed with the index's rules.
//
// The checks and the change they guard run under one exclusive fix of the key's leaf: a
// uniqueness test and the insertion that follows see the same leaf, so two tasks
// inserting equal keys into a unique index cannot both pass; the next-key lock is tried
// without waiting under that same fix, so a serializable scan that locked the next key
// before the insertion is always seen (the scan locks and then checks the entry before
// the key it locked, see index_scan.cpp). A granted next-key lock is held until the
// entry is in, because an insertion into a full leaf lets the fix go for the split. A lock
// that has to be waited for is waited for with no page fixed, released at once (the
// key-range locks are instant) and the checks start again.
//
// Fix order: a leaf's next leaf is fixed for reading before the leaf itself is fixed for
// update (right to left); an operation on a referenced index reads its foreign keys' trees
// only with no page of its own fixed, and a foreign key's operation reads the referenced
// tree before it fixes its own leaf.
#include "access/btree_entry.h"

#include <cstring>

#include "access/btree_handle_visitors.h"
#include "access/btree_split.h"
#include "access/trie_index.h"
#include "cache/page_cache.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

namespace {

BtreeEntryServices* g_btree_entry_services = nullptr;

constexpr int EQUAL_KEY = IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX;
// The row id of the table's end key (its object-wide key).
constexpr BtreeRowId NO_ROW{0, 0};

// A damaged page met on the way: the page code set the task's error.
constexpr uint32_t CORRUPT_STATUS = ERR_TEXT_GENERATION;
// An internal error (a service missing, a broken link between indexes).
constexpr uint32_t INTERNAL_STATUS = ERR_FATAL;
// An internal check: an entry of a shared tree whose index id names neither the
// referenced index nor one of its foreign keys.
constexpr uint32_t CHECK_INDEX_ID_UNKNOWN = 200701;

bool key_complete(const IndexSearchKey* key) { return (key->flags & IKEY_INCOMPLETE) == 0; }
bool shared_tree(const BtreeIndex* index) { return (index->index_flags & IDX_OLD_FORMAT) != 0; }
bool is_foreign_key(const BtreeIndex* index) { return (index->index_flags & IDX_FOREIGN_KEY) != 0; }
bool is_referenced(const BtreeIndex* index) { return (index->index_flags & IDX_UNIQUE_CONSTRAINT) != 0; }
bool counted_fk(const BtreeIndex* fk) { return (fk->index_flags & IDX_FK_LETTER_4) != 0; }

BtreeEntryServices* need_services(const char* routine) {
  if (g_btree_entry_services == nullptr) service_unavailable(routine);
  return g_btree_entry_services;
}

// The operation's row lock: released (and so detached) when the scope ends, unless kept.
class KeyLock {
 public:
  explicit KeyLock(BtreeEntryServices* s) : s_(s) {}
  ~KeyLock() { release(); }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  IndexKeyLock* get() { return &lock_; }
  void release() {
    if (s_ != nullptr && lock_.constructed) s_->lock_release(&lock_);
  }
  void keep() {
    if (s_ != nullptr && lock_.constructed) s_->lock_keep(&lock_);
  }

 private:
  BtreeEntryServices* s_;
  IndexKeyLock lock_{};
};

// The row id an entry names for its key: in a shared tree the key's leading row id.
BtreeRowId key_row_at(const BtreeIndex* index, const uint8_t* page, uint32_t i) {
  const uint8_t* e = btree_entry(page, i);
  if (shared_tree(index)) {
    uint32_t k = btree_entry_key_offset(e, index->wide);
    if (k + BTREE_ROW_ID_BYTES <= btree_key_end(index)) {
      const uint8_t* key = page + BTREE_HEADER_SIZE + k;
      return BtreeRowId{btree_get32(key), key[4]};
    }
  }
  return btree_entry_row(e);
}

void set_leading_row(IndexSearchKey* key, BtreeRowId row) {
  btree_put32(key->area, row.page);
  key->area[4] = row.slot;
}

// Locking applies to the index for the current connection.
bool locking_applies(const BtreeIndex* index, BtreeEntryServices* s) {
  return index->key_range_locking && s != nullptr && s->locking_applies(index);
}

// Inserts at the leaf the caller holds fixed for update, searched with the row as target;
// through the splits when the leaf is full.
int insert_fixed(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, IndexSearchPos* pos, PageWriteGuard* leaf,
                 bool orphan) {
  index->changes.fetch_add(1, std::memory_order_relaxed);
  index->leaf_insertions.fetch_add(1, std::memory_order_relaxed);
  int r = btree_leaf_insert(index, key, pos, leaf, orphan);
  if (r != 0) return r;
  leaf->release();
  return btree_insert_split(index, key, row, orphan);
}

// Removes entry `i` of the fixed leaf, through the structural removal when it is the
// leaf's last entry and the leaf has a next leaf, or its only one.
int remove_fixed(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, uint32_t i, PageWriteGuard* leaf) {
  index->changes.fetch_add(1, std::memory_order_relaxed);
  const uint8_t* page = leaf->data();
  const uint32_t n = btree_count(page);
  if (i + 1 < n || (btree_next_leaf(page) == 0 && n > 1)) return btree_leaf_remove_entry(index, leaf, i);
  leaf->release();
  return btree_remove_last_entry(index, key, row);
}

// The key's leaf fixed for update at the position of `target`, and, when the position is
// the leaf's end and a next leaf follows, that leaf fixed for reading (fixed first: right
// to left). *next_row: the row of the entry that follows the position (the end key when
// none follows).
struct FixedPosition {
  IndexSearchPos pos;
  PageReadGuard next;
  PageWriteGuard leaf;
  BtreeRowId next_row;
  bool next_is_end = false;
  int code = 0;
};

int fix_position(const BtreeIndex* index, const IndexSearchKey* key, BtreeRowId target, bool want_next,
                 FixedPosition* f) {
  for (int round = 0;; ++round) {
    if (round > 1000) return btree_report_corrupt(index, index->root);
    f->next.release();
    f->pos = IndexSearchPos{};
    f->pos.target = target;
    f->code = btree_search_for_update(index, key, &f->pos, &f->leaf);
    if (f->code == BTREE_CORRUPT) return BTREE_CORRUPT;
    if (!want_next) return f->code;
    const uint8_t* page = f->leaf.data();
    const uint32_t n = btree_count(page);
    if (f->pos.position < n) {
      f->next_row = key_row_at(index, page, f->pos.position);
      f->next_is_end = false;
      return f->code;
    }
    const uint32_t link = btree_next_leaf(page);
    if (link == 0) {
      f->next_row = NO_ROW;
      f->next_is_end = true;
      return f->code;
    }
    // The next entry lies on the next leaf: fix it first, then this leaf again, and trust
    // the pair only when this leaf still ends at the position and still links to it.
    const uint32_t this_leaf = f->leaf.page();
    f->leaf.release();
    f->next = page_cache()->fix_read_linked(index->database, link);
    const uint8_t* np = f->next.data();
    if (!f->next || !btree_page_sound(np, index->page_size, index->wide) || !btree_is_leaf(np) ||
        btree_prev_leaf(np) != this_leaf) {
      continue;
    }
    const bool next_empty = btree_count(np) == 0;
    const BtreeRowId first = next_empty ? NO_ROW : key_row_at(index, np, 0);
    f->code = btree_search_for_update(index, key, &f->pos, &f->leaf);
    if (f->code == BTREE_CORRUPT) return BTREE_CORRUPT;
    if (f->leaf.page() != this_leaf || btree_next_leaf(f->leaf.data()) != link ||
        f->pos.position != btree_count(f->leaf.data()) || next_empty) {
      f->leaf.release();
      continue;
    }
    f->next_row = first;
    f->next_is_end = false;
    return f->code;
  }
}

// Tries a lock on the next key under the caller's fixes. ERR_SUCCESS: granted (and
// released: instant, unless `hold`: then the caller releases it once its change is in);
// ERR_LOCK_NOT_AVAILABLE: the caller must unfix and wait with wait_for_key; other: a
// failure.
uint32_t try_key(BtreeEntryServices* s, const BtreeIndex* index, IndexKeyLock* lock, BtreeRowId row, bool end,
                 uint32_t mode, uint32_t* answer, bool hold = false) {
  if (end) s->lock_attach_end(lock, index->table_id, false);
  else s->lock_attach(lock, row, false);
  uint32_t st = s->lock_acquire(lock, mode, answer, false);
  if (st != ERR_SUCCESS || !hold) s->lock_release(lock);
  return st;
}

uint32_t wait_for_key(BtreeEntryServices* s, const BtreeIndex* index, IndexKeyLock* lock, BtreeRowId row, bool end,
                      uint32_t mode) {
  if (end) s->lock_attach_end(lock, index->table_id, false);
  else s->lock_attach(lock, row, false);
  uint32_t answer = 0;
  uint32_t st = s->lock_acquire(lock, mode, &answer, true);
  s->lock_release(lock);
  return st;
}

// The entries equal to the key in `index` (target (0, 0)), counted up to limit + 1; with
// `any_index` the whole run of a shared tree (every index's entries with the key).
uint32_t count_equal(BtreeIndex* index, IndexSearchKey* key, uint32_t limit, int* error, bool any_index = false) {
  if (index->root == 0) return 0;
  IndexSearchPos pos;
  pos.target = NO_ROW;
  int code = btree_search(index, key, &pos);
  if (code == BTREE_CORRUPT) {
    *error = BTREE_CORRUPT;
    return 0;
  }
  if ((code & (any_index ? IDXPOS_KEY_EQUAL : EQUAL_KEY)) != (any_index ? IDXPOS_KEY_EQUAL : EQUAL_KEY)) return 0;
  if (pos.position >= btree_count(pos.leaf.data())) return 0;
  PageHandle h;
  cache_handle_init(&h);
  cache_handle_attach(&h, pos.leaf.detach(), static_cast<uint16_t>(pos.position));
  cache_handle_unpin(&h);
  uint32_t n = btree_count_key_run(index, &h, key, limit, error);
  cache_handle_release(&h);
  return n;
}

// A foreign key's index with the key rebuilt for it when its stored prefix differs.
void key_for(const BtreeIndex* index, const IndexSearchKey* from, IndexSearchKey* to) {
  ikey_build(to, index, from->values, from->value_count, false);
}

// The referenced key's state found by lock_referenced.
struct ReferencedKey {
  bool missing = false;     // the key itself is not in the referenced index
  bool equal_found = false; // an equal key (possibly of a foreign key) was met
  BtreeRowId row;           // the referenced row, or the next key's row
};

// lock_and_confirm's answer when the referenced index changed before the lock was granted:
// the lock is let go and the key looked up again.
constexpr uint32_t LOCK_MOVED = 0xffffffffu;

// Waits for the lock on the referenced row (or the next key, or the end key) with no page
// fixed; ERR_SUCCESS when the index did not change meanwhile, LOCK_MOVED when it did, or
// the lock manager's failure.
uint32_t lock_and_confirm(BtreeEntryServices* s, const BtreeIndex* ref, IndexKeyLock* lock, const ReferencedKey* out,
                          bool end, uint32_t mode, uint64_t changes) {
  if (end) s->lock_attach_end(lock, ref->table_id, out->missing);
  else s->lock_attach(lock, out->row, out->missing);
  uint32_t answer = 0;
  uint32_t st = s->lock_acquire(lock, mode, &answer, true);
  if (st != ERR_SUCCESS) {
    s->lock_release(lock);
    return st;
  }
  if (ref->changes.load(std::memory_order_acquire) == changes && (s->lock_flags(lock) & IKLOCK_CHANGED) == 0)
    return ERR_SUCCESS;
  s->lock_release(lock);
  return LOCK_MOVED;
}

// Finds the foreign key's key in its referenced index, in that index's own form, and
// under key-range locking locks it (see btree_lock_referenced_key).
uint32_t lock_referenced(BtreeIndex* fk, IndexSearchKey* key, PageHandle* handle, IndexKeyLock* lock,
                         ReferencedKey* out) {
  BtreeIndex* ref = fk->referenced;
  if (ref == nullptr || ref->root == 0) {
    service_unavailable("btree_lock_referenced_key");
    return INTERNAL_STATUS;
  }
  BtreeEntryServices* s = g_btree_entry_services;
  bool locking = ref->key_range_locking;
  if (locking) {
    s = need_services("btree_lock_referenced_key");
    if (s == nullptr) return INTERNAL_STATUS;
    locking = s->locking_applies(ref) && !s->holds_table_exclusive(ref->table_id);
  }
  IndexSearchKey rebuilt;
  // A key of the foreign-key rules of the bit-trie form carries only its values (no key
  // bytes); a bit-trie referenced index reads only those.
  const bool same_layout = key->key != nullptr && ref->prefix_columns == fk->prefix_columns &&
                           ref->key_width == fk->key_width && ref->last_column_bytes == fk->last_column_bytes &&
                           ref->old_format == fk->old_format;
  IndexSearchKey* k = key;
  if (!same_layout && ref->trie == nullptr) {
    key_for(ref, key, &rebuilt);
    k = &rebuilt;
  }
  if (ref->trie != nullptr && trie_ready_root(ref->trie) != 1) return CORRUPT_STATUS;
  const bool complete = key_complete(key);
  for (int round = 0;; ++round) {
    if (round > 10000) {
      service_unavailable("btree_lock_referenced_key: no stable referenced key");
      return INTERNAL_STATUS;
    }
    const uint64_t changes = ref->changes.load(std::memory_order_acquire);
    uint32_t mode;
    bool end = false;
    if (ref->trie != nullptr) {
      // The bit-trie form keeps no foreign-key entries: an equal key is the referenced key.
      bool found = false;
      if (trie_find_key(ref->trie, key->values, key->value_count, &found, &out->row, &end) != 1)
        return CORRUPT_STATUS;
      out->equal_found = found;
      out->missing = !found;
      if (end) out->row = NO_ROW;
      mode = found ? (complete ? IKLOCK_SHARED : IKLOCK_INCOMPLETE_REF)
                   : ref->index_id | (complete ? IKLOCK_RANGE : IKLOCK_INCOMPLETE_RANGE);
      if (handle != nullptr) cache_handle_release(handle);
      if (!locking) return ERR_SUCCESS;
      const uint32_t st = lock_and_confirm(s, ref, lock, out, end, mode, changes);
      if (st != LOCK_MOVED) return st;
      continue;
    }
    IndexSearchPos pos;
    pos.target = NO_ROW;
    int code = btree_search(ref, k, &pos);
    if (code == BTREE_CORRUPT) return CORRUPT_STATUS;
    const uint8_t* page = pos.leaf.data();
    const uint32_t n = btree_count(page);
    out->equal_found = (code & IDXPOS_KEY_EQUAL) != 0 && pos.position < n;
    if (out->equal_found) {
      out->row = key_row_at(ref, page, pos.position);
      out->missing = (code & IDXPOS_SAME_INDEX) == 0;
      mode = complete ? IKLOCK_SHARED : IKLOCK_INCOMPLETE_REF;
    } else {
      out->missing = true;
      if (pos.position < n) {
        out->row = key_row_at(ref, page, pos.position);
      } else {
        out->row = NO_ROW;
        end = true;
      }
      mode = ref->index_id | (complete ? IKLOCK_RANGE : IKLOCK_INCOMPLETE_RANGE);
    }
    if (handle != nullptr) {
      cache_handle_release(handle);
      cache_handle_attach(handle, pos.leaf.detach(), static_cast<uint16_t>(pos.position));
      cache_handle_unpin(handle);
    }
    pos.leaf.release();
    if (!locking) return ERR_SUCCESS;
    const uint32_t st = lock_and_confirm(s, ref, lock, out, end, mode, changes);
    if (st != LOCK_MOVED) return st;
  }
}

// A foreign key's entries with the key's values, in the foreign key's own form: counted up
// to limit + 1 for a B-tree (0: all), all of them for a bit-trie.
uint32_t count_fk_entries(BtreeIndex* fk, const IndexSearchKey* key, uint32_t limit, int* error) {
  if (fk->trie != nullptr) {
    uint64_t n = 0;
    if (fk->root == 0) return 0;
    if (trie_ready_root(fk->trie) != 1 || trie_count_key_run(fk->trie, key->values, key->value_count, &n) != 1) {
      *error = BTREE_CORRUPT;
      return 0;
    }
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
  }
  IndexSearchKey k;
  key_for(fk, key, &k);
  return count_equal(fk, &k, limit, error);
}

// The foreign keys of a referenced index: adds `sign` times the count of each one's
// entries with the key to its pending violations (counted ones only, or all).
uint32_t add_fk_counts(BtreeIndex* referenced, IndexSearchKey* key, int64_t sign, bool counted_only,
                       BtreeEntryServices* s) {
  for (BtreeIndex* fk = referenced->referencing_head; fk != nullptr; fk = fk->next_referencing) {
    if (counted_only && !counted_fk(fk)) continue;
    int error = 0;
    uint32_t n = count_fk_entries(fk, key, 0, &error);
    if (error != 0) return CORRUPT_STATUS;
    if (n != 0) s->adjust_pending_ri(fk, sign * int64_t(n));
  }
  return ERR_SUCCESS;
}

// Inserting a referenced key without a shared tree: the pending violations of the
// foreign keys that use the key go down by their entries with it.
uint32_t settle_pending(BtreeIndex* index, IndexSearchKey* key, BtreeEntryServices* s) {
  const BtreeIndex* pending[16];
  uint32_t count = s->pending_ri_referencing(index, pending, 16);
  if (count == 0) return ERR_SUCCESS;
  for (BtreeIndex* fk = index->referencing_head; fk != nullptr; fk = fk->next_referencing) {
    bool listed = count > 16;
    for (uint32_t i = 0; i < count && i < 16 && !listed; ++i) listed = pending[i] == fk;
    if (!listed) continue;
    int error = 0;
    uint32_t n = count_fk_entries(fk, key, 0, &error);
    if (error != 0) return CORRUPT_STATUS;
    if (n != 0) s->adjust_pending_ri(fk, -int64_t(n));
  }
  return ERR_SUCCESS;
}

// A referenced key's entry is about to go (no shared tree): with deferred checks every
// foreign key's entries with the key become pending violations; with immediate ones a
// foreign key checked at once that has the key refuses (362, *out_index naming it) and
// the counted ones' entries become pending.
uint32_t referenced_key_going(BtreeIndex* index, IndexSearchKey* key, BtreeEntryServices* s, BtreeIndex** out_index) {
  if (!s->immediate_fk_checks()) return add_fk_counts(index, key, 1, false, s);
  for (BtreeIndex* f = index->referencing_head; f != nullptr; f = f->next_referencing) {
    if (counted_fk(f)) continue;
    int error = 0;
    uint32_t n = count_fk_entries(f, key, 1, &error);
    if (error != 0) return CORRUPT_STATUS;
    if (n != 0) {
      if (out_index != nullptr) *out_index = f;
      return ERR_FK_RESTRICT;
    }
  }
  return add_fk_counts(index, key, 1, true, s);
}

// A key that carries only its values (the foreign-key rules of the bit-trie form).
void values_only_key(IndexSearchKey* key, ExprNode* const* values, uint32_t count, bool complete) {
  key->values = values;
  key->value_count = count;
  key->key = nullptr;
  key->length = 0;
  key->flags = complete ? 0 : IKEY_INCOMPLETE;
}

}  // namespace

uint32_t fk_rules_before_insert(BtreeIndex* index, ExprNode* const* values, uint32_t count, bool complete,
                                IndexKeyLock* lock, bool* missing) {
  *missing = false;
  const bool referenced = is_referenced(index) && index->referencing_head != nullptr;
  if (!is_foreign_key(index) && !referenced) return ERR_SUCCESS;
  BtreeEntryServices* s = need_services("foreign key rules");
  if (s == nullptr) return INTERNAL_STATUS;
  if (!is_foreign_key(index)) return ERR_SUCCESS;
  IndexSearchKey key;
  values_only_key(&key, values, count, complete);
  ReferencedKey refkey;
  const uint32_t st = lock_referenced(index, &key, nullptr, lock, &refkey);
  if (st != ERR_SUCCESS) return st;
  *missing = refkey.missing && complete;
  if (*missing && !counted_fk(index) && s->immediate_fk_checks()) {
    if (lock->constructed) s->lock_release(lock);
    return ERR_FK_NO_PARENT;
  }
  return ERR_SUCCESS;
}

uint32_t fk_rules_after_insert(BtreeIndex* index, ExprNode* const* values, uint32_t count, bool complete,
                               IndexKeyLock* lock, bool missing) {
  BtreeEntryServices* s = g_btree_entry_services;
  if (s == nullptr) return ERR_SUCCESS;
  if (is_foreign_key(index)) {
    if (missing) s->adjust_pending_ri(index, 1);
    else if (lock->constructed) s->lock_keep(lock);
  }
  if (is_referenced(index) && index->referencing_head != nullptr && complete) {
    IndexSearchKey key;
    values_only_key(&key, values, count, complete);
    return settle_pending(index, &key, s);
  }
  return ERR_SUCCESS;
}

uint32_t fk_rules_before_delete(BtreeIndex* index, ExprNode* const* values, uint32_t count, bool complete,
                                int64_t* pending_delta, BtreeIndex** out_index) {
  *pending_delta = 0;
  const bool fk = is_foreign_key(index);
  const bool referenced = is_referenced(index) && index->referencing_head != nullptr;
  if (!fk && !referenced) return ERR_SUCCESS;
  BtreeEntryServices* s = need_services("foreign key rules");
  if (s == nullptr) return INTERNAL_STATUS;
  IndexSearchKey key;
  values_only_key(&key, values, count, complete);
  if (fk) {
    if (out_index != nullptr) *out_index = index->referenced;
    KeyLock ref_lock(s);
    ReferencedKey refkey;
    const uint32_t st = lock_referenced(index, &key, nullptr, ref_lock.get(), &refkey);
    if (st != ERR_SUCCESS) return st;
    if (complete && refkey.missing) *pending_delta = -1;
  }
  if (referenced && complete) return referenced_key_going(index, &key, s, out_index);
  return ERR_SUCCESS;
}

void fk_rules_after_delete(BtreeIndex* index, int64_t pending_delta) {
  if (pending_delta != 0 && g_btree_entry_services != nullptr) g_btree_entry_services->adjust_pending_ri(index, pending_delta);
}

void btree_set_entry_services(BtreeEntryServices* services) { g_btree_entry_services = services; }

BtreePutBackScope::BtreePutBackScope() : task_(thr_current_task()), earlier_(0) {
  if (task_ == nullptr) return;
  earlier_ = task_->flags & TASK_FLAG_NO_KEY_RANGE_LOCKS;
  task_->flags |= TASK_FLAG_NO_KEY_RANGE_LOCKS;
}

BtreePutBackScope::~BtreePutBackScope() {
  if (task_ != nullptr) task_->flags = (task_->flags & ~TASK_FLAG_NO_KEY_RANGE_LOCKS) | earlier_;
}
BtreeEntryServices* btree_entry_services() { return g_btree_entry_services; }

void ikey_values_from_row(const BtreeIndex* index, ExprNode* const* row_values, uint32_t row_value_count,
                          ExprNode** key_values) {
  for (uint32_t c = 0; c < index->key_columns && c < BTREE_MAX_KEY_COLUMNS; ++c) {
    uint32_t column = index->columns[c].row_column == BTREE_ROW_COLUMN_AT_KEY ? c : index->columns[c].row_column;
    key_values[c] = column < row_value_count ? row_values[column] : nullptr;
  }
}

BtreeIndex* btree_index_by_id(BtreeIndex* referenced, uint32_t id) {
  if (referenced->index_id == id) return referenced;
  for (BtreeIndex* fk = referenced->referencing_head; fk != nullptr; fk = fk->next_referencing)
    if (fk->index_id == id) return fk;
  fatal_internal_error(CHECK_INDEX_ID_UNKNOWN);
}

uint32_t btree_lock_referenced_key(BtreeIndex* foreign_key, IndexSearchKey* key, PageHandle* handle,
                                   IndexKeyLock* lock) {
  ReferencedKey found;
  return lock_referenced(foreign_key, key, handle, lock, &found);
}

uint32_t btree_count_key_run(BtreeIndex* index, PageHandle* handle, IndexSearchKey* key, uint32_t limit,
                             int* error) {
  uint32_t count = 0;
  for (int leaves = 0;; ++leaves) {
    if (cache_handle_pin(handle, PIN_READ) == nullptr) return count;
    const uint8_t* page = static_cast<const uint8_t*>(cache_handle_data(handle));
    if (!btree_page_sound(page, index->page_size, index->wide) || !btree_is_leaf(page)) {
      cache_handle_unpin(handle);
      btree_report_corrupt(index, cache_handle_page(handle));
      return count;
    }
    const uint32_t n = btree_count(page);
    for (uint32_t i = handle->position; i < n; ++i) {
      int r = iscan_compare_bound(index, key, page, i);
      if (r < 0 || (r & IDXPOS_EQUAL) == 0) {
        if (r == BTREE_ROW_FAILED && error != nullptr) *error = BTREE_CORRUPT;
        cache_handle_unpin(handle);
        return count;
      }
      ++count;
      if (limit != 0 && count > limit) {
        cache_handle_unpin(handle);
        return count;
      }
    }
    const uint32_t link = btree_next_leaf(page);
    cache_handle_unpin(handle);
    if (link == 0 || leaves > (1 << 24)) return count;
    cache_handle_move(handle, link, 0);
  }
}

namespace {

// Writes the row id into the leading bytes of the internal entries on the path that copy
// the leaf entry (row, index id) with this key.
void set_separator_rows(BtreeIndex* index, IndexSearchKey* key, BtreeRowId entry_row, uint32_t entry_index,
                        BtreeRowId row) {
  IndexSearchPos pos;
  pos.target = entry_row;
  PageWriteGuard cur = page_cache()->fix_update_linked(index->database, index->root);
  const uint32_t s = btree_internal_slot(index);
  for (int depth = 0; cur && depth < 64; ++depth) {
    uint8_t* d = cur.data();
    if (!btree_page_sound(d, index->page_size, index->wide) || btree_is_leaf(d)) return;
    pos.equal_row_valid = false;
    if (btree_page_search(index, key, &pos, d) < 0) return;
    const uint32_t n = btree_count(d);
    if (pos.position < n) {
      uint8_t* e = btree_entry(d, pos.position);
      BtreeEntryWord w = btree_entry_unpack(e, index->wide);
      if (btree_entry_row(e) == entry_row && w.index_id == entry_index && w.key_offset + s <= btree_key_end(index) &&
          w.key_offset >= btree_heap_start(d)) {
        cur.mark_changed();
        uint8_t* k = d + BTREE_HEADER_SIZE + w.key_offset;
        btree_put32(k, row.page);
        k[4] = row.slot;
      }
    }
    uint32_t child = btree_child_at(d, pos.position);
    PageWriteGuard next = page_cache()->fix_update_linked(index->database, child);
    cur = std::move(next);
  }
}

}  // namespace

int btree_set_referenced_row(BtreeIndex* referenced, IndexSearchKey* key, PageHandle* handle, BtreeRowId row) {
  BtreeEntryServices* s = g_btree_entry_services;
  const bool complete = key_complete(key);
  BtreeIndex* counted = nullptr;
  int64_t accumulated = 0;
  auto flush = [&] {
    if (counted != nullptr && accumulated != 0 && is_foreign_key(counted) && s != nullptr)
      s->adjust_pending_ri(counted, accumulated);
    accumulated = 0;
  };
  for (int leaves = 0; leaves < (1 << 24); ++leaves) {
    if (cache_handle_pin_for_update(handle) == nullptr) break;
    uint8_t* page = static_cast<uint8_t*>(cache_handle_data(handle));
    if (!btree_page_sound(page, referenced->page_size, referenced->wide) || !btree_is_leaf(page)) {
      cache_handle_unpin(handle);
      flush();
      return btree_report_corrupt(referenced, cache_handle_page(handle));
    }
    const uint32_t n = btree_count(page);
    uint32_t i = handle->position;
    uint32_t last_key = UINT32_MAX;
    bool run_to_end = true;
    BtreeRowId last_row;
    uint32_t last_index = 0;
    for (; i < n; ++i) {
      int r = iscan_compare_bound(referenced, key, page, i);
      if (r == BTREE_ROW_FAILED) {
        cache_handle_unpin(handle);
        flush();
        cache_handle_release(handle);
        return BTREE_CORRUPT;
      }
      if (r == BTREE_CORRUPT || (r & IDXPOS_EQUAL) == 0) {
        run_to_end = false;
        break;
      }
      uint8_t* e = btree_entry(page, i);
      BtreeEntryWord w = btree_entry_unpack(e, referenced->wide);
      if (w.key_offset != last_key && w.key_offset + BTREE_ROW_ID_BYTES <= btree_key_end(referenced)) {
        uint8_t* k = page + BTREE_HEADER_SIZE + w.key_offset;
        btree_put32(k, row.page);
        k[4] = row.slot;
        last_key = w.key_offset;
      }
      if (complete) {
        BtreeIndex* owner = btree_index_by_id(referenced, w.index_id);
        if (owner != counted) {
          flush();
          counted = owner;
        }
        if (owner != referenced) {
          w.orphan = !w.orphan;
          accumulated += w.orphan ? 1 : -1;
          btree_entry_pack(e, referenced->wide, w);
        }
      }
      last_row = btree_entry_row(e);
      last_index = w.index_id;
    }
    const uint32_t link = btree_next_leaf(page);
    cache_handle_unpin(handle);
    if (!run_to_end || link == 0 || n == 0) break;
    // The separator that copies this leaf's last entry holds the key too.
    set_separator_rows(referenced, key, last_row, last_index, row);
    cache_handle_move(handle, link, 0);
  }
  flush();
  cache_handle_release(handle);
  return 1;
}

int btree_insert_at(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, PageHandle* handle, bool orphan,
                    PageHandle* caller) {
  index->changes.fetch_add(1, std::memory_order_relaxed);
  if ((handle->flags & (HVIS_REMOVED | HVIS_INSERTED)) == 0 &&
      cache_handle_pin_for_update(handle) != nullptr) {
    if (caller != nullptr && (caller->flags & HVIS_REMOVED) != 0) {
      cache_handle_unpin(handle);
      return 0;
    }
    PageWriteGuard leaf(page_cache(), cache_handle_take_pin(handle));
    IndexSearchPos pos;
    pos.target = row;
    pos.position = handle->position;
    pos.run_offset = 0xffff;
    if (pos.position <= btree_count(leaf.data())) {
      int r = btree_leaf_insert(index, key, &pos, &leaf, orphan);
      if (r != 0) {
        leaf.release();
        cache_handle_release(handle);
        return r;
      }
    }
  }
  cache_handle_release(handle);
  if (caller != nullptr && (caller->flags & HVIS_REMOVED) != 0) return 0;
  return btree_insert_split(index, key, row, orphan);
}

int btree_remove_at(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, PageHandle* handle) {
  if ((handle->flags & (HVIS_REMOVED | HVIS_INSERTED)) == 0 &&
      cache_handle_pin_for_update(handle) != nullptr) {
    PageWriteGuard leaf(page_cache(), cache_handle_take_pin(handle));
    const uint32_t i = handle->position;
    cache_handle_release(handle);
    const uint8_t* page = leaf.data();
    if (i < btree_count(page) && btree_entry_row(btree_entry(page, i)) == row)
      return remove_fixed(index, key, row, i, &leaf);
    leaf.release();
  } else {
    cache_handle_release(handle);
  }
  // The handle's page changed: find the entry again.
  IndexSearchPos pos;
  pos.target = row;
  PageWriteGuard leaf;
  int code = btree_search_for_update(index, key, &pos, &leaf);
  if (code == BTREE_CORRUPT) return code;
  if (code != IDXPOS_FOUND) return 0;
  return remove_fixed(index, key, row, pos.position, &leaf);
}

uint32_t btree_insert_entry(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row) {
  // A key with a NULL or missing column is refused before anything is searched or locked.
  if (!key_complete(key) && (index->index_flags & IDX_DUPLICATES) == 0) return ERR_NULL_KEY_REFUSED;
  const bool complete = key_complete(key);
  const bool unique_probe = index->unique && complete;
  const bool fk = is_foreign_key(index);
  const bool referenced = is_referenced(index) && index->referencing_head != nullptr;
  BtreeEntryServices* s = g_btree_entry_services;
  if (index->key_range_locking || fk || referenced) {
    s = need_services("btree_insert_entry");
    if (s == nullptr) return INTERNAL_STATUS;
  }
  const bool locking = locking_applies(index, s);
  const bool next_key = locking && (index->unique || !s->index_lock_free(index));
  // An ordinary index's next-key mode carries "none", which the lock manager grants
  // against every holder: a serializable scan's keys would not stop the insertion. The
  // foreign keys' mode (kinds A and B, instant) is used for every index.
  const uint32_t next_mode = IKLOCK_NEXT_KEY_FK | index->index_id;

  KeyLock ref_lock(s);
  KeyLock placeholder_lock(s);
  KeyLock next_lock(s);
  KeyLock row_check_lock(s);
  ReferencedKey refkey;
  BtreeRowId placeholder = NO_ROW;
  bool placeholder_made = false;
  auto drop_placeholder = [&] {
    if (placeholder_made) {
      placeholder_lock.release();
      s->placeholder_delete(index->referenced, placeholder);
      s->lock_forget(placeholder);
      placeholder_made = false;
    }
  };

  if (fk) {
    // The referenced key first, with no page of this index fixed.
    uint32_t st = lock_referenced(index, key, nullptr, ref_lock.get(), &refkey);
    if (st != ERR_SUCCESS) return st;
    const bool missing = refkey.missing && complete;
    if (missing && !counted_fk(index) && s->immediate_fk_checks()) return ERR_FK_NO_PARENT;
    if (shared_tree(index)) {
      if (refkey.equal_found) {
        set_leading_row(key, refkey.row);
      } else {
        // The key's row for full comparisons: a placeholder row built from its values.
        st = s->placeholder_build(index->referenced, key->values, key->value_count, &placeholder);
        if (st != ERR_SUCCESS) return st;
        placeholder_made = true;
        if (locking_applies(index->referenced, s)) {
          s->lock_attach(placeholder_lock.get(), placeholder, false);
          uint32_t answer = 0;
          st = s->lock_acquire(placeholder_lock.get(), complete ? IKLOCK_EXCLUSIVE : IKLOCK_INCOMPLETE_REF, &answer,
                               true);
          if (st != ERR_SUCCESS) {
            drop_placeholder();
            return st;
          }
        }
        set_leading_row(key, placeholder);
      }
    }
  }

  BtreeRowId old_placeholder = NO_ROW;
  bool shared_run = false;
  for (int round = 0;; ++round) {
    if (round > 100000) {
      drop_placeholder();
      service_unavailable("btree_insert_entry: no stable position");
      return INTERNAL_STATUS;
    }
    FixedPosition f;
    int code = fix_position(index, key, unique_probe ? NO_ROW : row, next_key, &f);
    if (code == BTREE_CORRUPT) {
      drop_placeholder();
      return CORRUPT_STATUS;
    }
    if ((code & EQUAL_KEY) == EQUAL_KEY) {
      if (index->index_flags & IDX_PRIMARY_KEY) {
        drop_placeholder();
        return ERR_DUPLICATE_KEY;
      }
      if (unique_probe) {
        drop_placeholder();
        return ERR_DUPLICATE_UNIQUE;
      }
    }
    if (next_key) {
      uint32_t answer = 0;
      // The next key's lock stays held until the entry is in: a full leaf is split with
      // its fix let go, and a serializable scan must not lock that key and find the gap
      // before it empty meanwhile.
      uint32_t st = try_key(s, index, next_lock.get(), f.next_row, f.next_is_end, next_mode, &answer, true);
      if (st == ERR_SUCCESS && !fk && (answer & IKLOCK_RANGE) != 0 &&
          ((answer & IKLOCK_QUALIFIER_MASK) == index->index_id ||
           (answer & IKLOCK_QUALIFIER_MASK) == IKLOCK_QUALIFIER_ALL)) {
        // Someone holds a qualified lock on this index in the provider: the new row's own
        // key is checked too.
        st = try_key(s, index, row_check_lock.get(), row, false, IKLOCK_RANGE | index->index_id, &answer);
        if (st == ERR_LOCK_NOT_AVAILABLE) {
          next_lock.release();
          f.leaf.release();
          f.next.release();
          st = wait_for_key(s, index, row_check_lock.get(), row, false, IKLOCK_RANGE | index->index_id);
          if (st != ERR_SUCCESS) {
            drop_placeholder();
            return st;
          }
          continue;
        }
      }
      if (st == ERR_LOCK_NOT_AVAILABLE) {
        // A holder: wait for it with nothing fixed, then check everything again.
        f.leaf.release();
        f.next.release();
        st = wait_for_key(s, index, next_lock.get(), f.next_row, f.next_is_end, next_mode);
        if (st != ERR_SUCCESS) {
          drop_placeholder();
          return st;
        }
        continue;
      }
      if (st != ERR_SUCCESS) {
        drop_placeholder();
        return st;
      }
    }
    f.next.release();
    if (referenced && shared_tree(index)) {
      // The key's leading row id becomes the new row; foreign-key entries that already
      // carry the key lose their placeholder row.
      set_leading_row(key, row);
      if ((code & IDXPOS_KEY_EQUAL) != 0 && f.pos.position < btree_count(f.leaf.data()) && !shared_run) {
        old_placeholder = key_row_at(index, f.leaf.data(), f.pos.position);
        PageHandle h;
        cache_handle_init(&h);
        cache_handle_attach(&h, f.leaf.detach(), static_cast<uint16_t>(f.pos.position));
        cache_handle_unpin(&h);
        btree_set_referenced_row(index, key, &h, row);
        shared_run = true;
        next_lock.release();
        continue;  // the position is found again under a fresh fix
      }
    }
    if (unique_probe) {
      f.pos.target = row;
      f.pos.equal_row_valid = false;
      const int found = btree_page_search(index, key, &f.pos, f.leaf.data());
      if (found < 0) {
        if (found == BTREE_CORRUPT) btree_report_corrupt(index, f.leaf.page());
        drop_placeholder();
        return CORRUPT_STATUS;
      }
    }
    const bool orphan = fk && refkey.missing && complete;
    if (insert_fixed(index, key, row, &f.pos, &f.leaf, orphan) == BTREE_CORRUPT) {
      drop_placeholder();
      return CORRUPT_STATUS;
    }
    next_lock.release();
    break;
  }
  // Changes that follow the insertion: counts, rows and the locks kept.
  if (fk) {
    if (refkey.missing && complete) s->adjust_pending_ri(index, 1);
    if (!refkey.missing) ref_lock.keep();
    placeholder_lock.keep();
  }
  if (shared_run && old_placeholder.page != 0) {
    s->placeholder_delete(index, old_placeholder);
    if (locking) s->lock_forget(old_placeholder);
  }
  if (referenced && !shared_tree(index) && complete) {
    uint32_t st = settle_pending(index, key, s);
    if (st != ERR_SUCCESS) return st;
  }
  return ERR_SUCCESS;
}

uint32_t btree_delete_entry(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, BtreeIndex** out_index) {
  if (out_index != nullptr) *out_index = nullptr;
  const bool complete = key_complete(key);
  const bool fk = is_foreign_key(index);
  const bool referenced = is_referenced(index) && index->referencing_head != nullptr;
  BtreeEntryServices* s = g_btree_entry_services;
  if (index->key_range_locking || fk || referenced) {
    s = need_services("btree_delete_entry");
    if (s == nullptr) return INTERNAL_STATUS;
  }
  // The entry must be there.
  {
    IndexSearchPos pos;
    pos.target = row;
    int code = btree_search(index, key, &pos);
    if (code == BTREE_CORRUPT) return CORRUPT_STATUS;
    if (code != IDXPOS_FOUND) return ERR_INDEX_ENTRY_MISSING;
    if (shared_tree(index)) {
      // The key's leading row id (the referenced or placeholder row) takes part in the
      // comparisons from here on.
      BtreeRowId lead = key_row_at(index, pos.leaf.data(), pos.position);
      set_leading_row(key, lead);
    }
  }
  const bool locking = locking_applies(index, s);
  uint32_t range_mode = 0;
  if (locking && (s->provider_qualified(index, row) || index->unique || !s->index_lock_free(index)))
    range_mode = IKLOCK_RANGE | index->index_id;

  KeyLock ref_lock(s);
  KeyLock next_lock(s);
  int64_t pending_delta = 0;
  bool remove_placeholder = false;
  BtreeRowId placeholder = NO_ROW;
  if (fk) {
    if (out_index != nullptr) *out_index = index->referenced;
    ReferencedKey refkey;
    uint32_t st = lock_referenced(index, key, nullptr, ref_lock.get(), &refkey);
    if (st != ERR_SUCCESS) return st;
    ref_lock.release();
    if (complete && refkey.missing) pending_delta = -1;
    if (shared_tree(index)) {
      int error = 0;
      if (count_equal(index->referenced, key, 2, &error, true) == 1) {
        remove_placeholder = true;
        IndexSearchPos pos;
        pos.target = row;
        if (btree_search(index, key, &pos) == IDXPOS_FOUND) placeholder = key_row_at(index, pos.leaf.data(), pos.position);
      }
      if (error != 0) return CORRUPT_STATUS;
    }
  }
  if (referenced && !shared_tree(index)) {
    uint32_t st = referenced_key_going(index, key, s, out_index);
    if (st != ERR_SUCCESS) return st;
  }
  bool make_orphans = false;
  if (referenced && shared_tree(index) && complete) {
    // The key's run: entries of immediate foreign keys refuse the removal.
    IndexSearchPos pos;
    pos.target = NO_ROW;
    int code = btree_search(index, key, &pos);
    if (code == BTREE_CORRUPT) return CORRUPT_STATUS;
    PageHandle h;
    cache_handle_init(&h);
    cache_handle_attach(&h, pos.leaf.detach(), static_cast<uint16_t>(pos.position));
    cache_handle_unpin(&h);
    uint32_t run = 0;
    const bool immediate = s->immediate_fk_checks();
    for (int leaves = 0; leaves < (1 << 24); ++leaves) {
      if (cache_handle_pin(&h, PIN_READ) == nullptr) break;
      const uint8_t* page = static_cast<const uint8_t*>(cache_handle_data(&h));
      const uint32_t n = btree_count(page);
      bool ended = false;
      for (uint32_t i = h.position; i < n; ++i) {
        int r = iscan_compare_bound(index, key, page, i);
        if (r == BTREE_ROW_FAILED) {
          cache_handle_release(&h);
          return CORRUPT_STATUS;
        }
        if (r == BTREE_CORRUPT || (r & IDXPOS_EQUAL) == 0) {
          ended = true;
          break;
        }
        ++run;
        BtreeIndex* owner = btree_index_by_id(index, btree_entry_unpack(btree_entry(page, i), index->wide).index_id);
        if (immediate && owner != index && !counted_fk(owner)) {
          cache_handle_release(&h);
          if (out_index != nullptr) *out_index = owner;
          return ERR_FK_RESTRICT;
        }
      }
      const uint32_t link = btree_next_leaf(page);
      cache_handle_unpin(&h);
      if (ended || link == 0) break;
      cache_handle_move(&h, link, 0);
    }
    cache_handle_release(&h);
    make_orphans = run > 1;
  }
  if (make_orphans) {
    BtreeRowId p;
    uint32_t st = s->placeholder_build(index, key->values, key->value_count, &p);
    if (st != ERR_SUCCESS) return st;
    KeyLock plock(s);
    if (locking) {
      s->lock_attach(plock.get(), p, false);
      uint32_t answer = 0;
      st = s->lock_acquire(plock.get(), IKLOCK_EXCLUSIVE, &answer, true);
      if (st != ERR_SUCCESS) {
        plock.release();
        s->placeholder_delete(index, p);
        s->lock_forget(p);
        return st;
      }
      plock.keep();
    }
    IndexSearchPos pos;
    pos.target = NO_ROW;
    if (btree_search(index, key, &pos) == BTREE_CORRUPT) return CORRUPT_STATUS;
    PageHandle h;
    cache_handle_init(&h);
    cache_handle_attach(&h, pos.leaf.detach(), static_cast<uint16_t>(pos.position));
    cache_handle_unpin(&h);
    btree_set_referenced_row(index, key, &h, p);
    set_leading_row(key, p);
  }

  for (int round = 0;; ++round) {
    if (round > 100000) {
      service_unavailable("btree_delete_entry: no stable position");
      return INTERNAL_STATUS;
    }
    FixedPosition f;
    int code = fix_position(index, key, row, range_mode != 0, &f);
    if (code == BTREE_CORRUPT) return CORRUPT_STATUS;
    if (code != IDXPOS_FOUND) return ERR_INDEX_ENTRY_MISSING;
    if (range_mode != 0) {
      // The entry after this one (the position is this entry's: the next is one further).
      BtreeRowId next_row = NO_ROW;
      bool end = false;
      const uint8_t* page = f.leaf.data();
      const uint32_t n = btree_count(page);
      if (f.pos.position + 1 < n) {
        next_row = key_row_at(index, page, f.pos.position + 1);
      } else if (btree_next_leaf(page) == 0) {
        end = true;
      } else {
        // The next key is on the next leaf: wait for its holders with nothing fixed, then
        // remove (a scan that locks it later has read this entry and meets the row's own
        // lock).
        const uint32_t link = btree_next_leaf(page);
        f.leaf.release();
        PageReadGuard g = page_cache()->fix_read_linked(index->database, link);
        if (!g || !btree_page_sound(g.data(), index->page_size, index->wide) || btree_count(g.data()) == 0) continue;
        next_row = key_row_at(index, g.data(), 0);
        g.release();
        uint32_t st = wait_for_key(s, index, next_lock.get(), next_row, false, range_mode);
        if (st != ERR_SUCCESS) return st;
        range_mode = 0;  // checked: the removal itself follows
        continue;
      }
      uint32_t answer = 0;
      uint32_t st = try_key(s, index, next_lock.get(), next_row, end, range_mode, &answer);
      if (st == ERR_LOCK_NOT_AVAILABLE) {
        f.leaf.release();
        st = wait_for_key(s, index, next_lock.get(), next_row, end, range_mode);
        if (st != ERR_SUCCESS) return st;
        continue;
      }
      if (st != ERR_SUCCESS) return st;
    }
    if (remove_fixed(index, key, row, f.pos.position, &f.leaf) == BTREE_CORRUPT) return CORRUPT_STATUS;
    break;
  }
  if (pending_delta != 0) s->adjust_pending_ri(index, pending_delta);
  if (remove_placeholder && placeholder.page != 0) {
    s->placeholder_delete(index->referenced, placeholder);
    if (locking) s->lock_forget(placeholder);
  }
  return ERR_SUCCESS;
}

uint32_t btree_insert_row_key(BtreeIndex* index, ExprNode* const* row_values, uint32_t row_value_count,
                              BtreeRowId row) {
  if (index->root == 0) {
    btree_report_corrupt(index, 0);
    return CORRUPT_STATUS;
  }
  ExprNode* values[BTREE_MAX_KEY_COLUMNS];
  ikey_values_from_row(index, row_values, row_value_count, values);
  if (index->trie != nullptr) {
    if (trie_ready_root(index->trie) != 1) return CORRUPT_STATUS;
    const uint32_t st = trie_insert_entry(index->trie, values, row);
    return st == uint32_t(BTREE_CORRUPT) ? CORRUPT_STATUS : st;
  }
  IndexSearchKey key;
  ikey_init_from_values(&key, index, values, index->key_columns, false);
  // Without key-range locking and without a rule to enforce, the entry goes straight in.
  // (Foreign keys always take the checks: their rule holds whatever the locking.)
  if (!index->key_range_locking && (index->index_flags & (IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT | IDX_FOREIGN_KEY |
                                                          IDX_PRIMARY_KEY)) == 0 && !index->unique) {
    if (!key_complete(&key) && (index->index_flags & IDX_DUPLICATES) == 0) return ERR_NULL_KEY_REFUSED;
    IndexSearchPos pos;
    pos.target = row;
    PageWriteGuard leaf;
    if (btree_search_for_update(index, &key, &pos, &leaf) == BTREE_CORRUPT) return CORRUPT_STATUS;
    if (insert_fixed(index, &key, row, &pos, &leaf, false) == BTREE_CORRUPT) return CORRUPT_STATUS;
    return ERR_SUCCESS;
  }
  return btree_insert_entry(index, &key, row);
}

uint32_t btree_delete_row_key(BtreeIndex* index, ExprNode* const* row_values, uint32_t row_value_count,
                              BtreeRowId row, BtreeIndex** out_index) {
  if (out_index != nullptr) *out_index = nullptr;
  if (index->root == 0) return ERR_INDEX_ENTRY_MISSING;
  ExprNode* values[BTREE_MAX_KEY_COLUMNS];
  ikey_values_from_row(index, row_values, row_value_count, values);
  if (index->trie != nullptr) {
    if (trie_ready_root(index->trie) != 1) return CORRUPT_STATUS;
    const uint32_t st = trie_delete_entry(index->trie, values, row, out_index);
    return st == uint32_t(BTREE_CORRUPT) ? CORRUPT_STATUS : st;
  }
  IndexSearchKey key;
  ikey_init_from_values(&key, index, values, index->key_columns, false);
  return btree_delete_entry(index, &key, row, out_index);
}
