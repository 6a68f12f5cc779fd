// B-tree index entry operations: the insertion and removal of one row's entry in an index,
// with the index's rules around the page operations: keys with NULL columns, unique keys,
// foreign keys whose referenced key must exist, referenced keys that must not disappear
// while immediate foreign keys still use them, the instant key-range locks that keep
// serializable scans free of phantoms, the connection's pending foreign-key violation
// counts and, in shared trees, the placeholder rows that carry an orphan foreign key's key.
//
// The lock manager, the connection's flags and pending counts (txn and above) and the rows
// of tables (the stored table) lie above this folder: they are reached through
// BtreeEntryServices, which the transaction layer installs at start-up. An operation that
// needs a service that is not installed records "service not available" (291) and fails.
//
// Thread-safety: any task may run the operations on any index at once. Every lock wait may
// let other tasks change the index; the operations compare the index's change count after
// each wait and start over when it moved. Page-level exclusion is that of the index pages
// and the splits (cache fixes, neighbour leaves right to left).
#pragma once

#include <cstdint>

#include "access/btree_page.h"
#include "access/index_flags.h"

struct TaskContext;

// Opaque storage for the lock manager's row lock an operation uses; the transaction layer
// builds its row lock inside (it checks at compile time that it fits).
struct IndexKeyLock {
  alignas(8) unsigned char storage[48];
  bool constructed = false;
};

// Row-lock flags the entry operations read (the lock manager's RowLock flags).
inline constexpr uint32_t IKLOCK_MISSING_MARK = 2;  // the referenced key itself is missing
inline constexpr uint32_t IKLOCK_CHANGED = 4;       // the key's page changed while waiting

// Lock modes the entry operations ask for (the lock manager's mode word).
inline constexpr uint32_t IKLOCK_SHARED = 0;
inline constexpr uint32_t IKLOCK_RANGE = 0x6000;          // qualified kinds A and B
inline constexpr uint32_t IKLOCK_NEXT_KEY_FK = 0x46000;   // A, B, not reported to the provider
inline constexpr uint32_t IKLOCK_INCOMPLETE_REF = 0x48000;
inline constexpr uint32_t IKLOCK_INCOMPLETE_RANGE = 0x46000;
inline constexpr uint32_t IKLOCK_EXCLUSIVE = 0x8000;
inline constexpr uint32_t IKLOCK_QUALIFIER_ALL = 0x1fff;
inline constexpr uint32_t IKLOCK_QUALIFIER_MASK = 0x1fff;

// Task flag: the task puts index entries back (the repair of a refused change, a rollback),
// so the entry operations take no key-range locks for it: a put-back must not wait, since
// a wait can end in a deadlock or a time-out and a put-back that fails can only stop the
// server. The row it puts back is the task's own (its connection holds the row's lock or
// made the row), and the instant key-range locks only keep concurrent scans from meeting
// a phantom; a rollback that brings a deleted key back into a gap that a serializable scan
// has read is the one such phantom left.
inline constexpr uint32_t TASK_FLAG_NO_KEY_RANGE_LOCKS = 0x8;

// Sets TASK_FLAG_NO_KEY_RANGE_LOCKS on the current task (if any) for its scope, restoring
// the flag's earlier value after.
class BtreePutBackScope {
 public:
  BtreePutBackScope();
  ~BtreePutBackScope();
  BtreePutBackScope(const BtreePutBackScope&) = delete;
  BtreePutBackScope& operator=(const BtreePutBackScope&) = delete;

 private:
  TaskContext* task_;
  uint32_t earlier_;
};

// What the entry operations need from the layers above access. The transaction layer
// installs one implementation (btree_set_entry_services); every operation acts for the
// connection the calling task serves.
class BtreeEntryServices {
 public:
  virtual ~BtreeEntryServices() = default;

  // Key-range locking applies: the connection does not have flag 8 and the table uses
  // key-range locking (its flag 0x10, mirrored in BtreeIndex::key_range_locking).
  virtual bool locking_applies(const BtreeIndex* index) = 0;
  // The connection can take the index-wide lock of kind A on (table id, index id + 257)
  // without waiting.
  virtual bool index_lock_free(const BtreeIndex* index) = 0;
  // Immediate foreign-key checks are on (task flag 0x40 clear and connection flag 8 clear).
  virtual bool immediate_fk_checks() = 0;
  // The connection's lock owner holds the table exclusively.
  virtual bool holds_table_exclusive(uint32_t table_id) = 0;
  // The database's file provider reports a qualified lock on this index (or on every
  // index) for the row; false when there is no provider.
  virtual bool provider_qualified(const BtreeIndex* index, BtreeRowId row) = 0;

  // Row locks held in IndexKeyLock storage. attach releases an old key first; an end key
  // is the table's object-wide key (object number, slot 255).
  virtual void lock_attach(IndexKeyLock* lock, BtreeRowId row, bool missing_mark) = 0;
  virtual void lock_attach_end(IndexKeyLock* lock, uint32_t table_id, bool missing_mark) = 0;
  // ERR_SUCCESS or the lock manager's failure (time-out, deadlock, interruption);
  // *answer: the provider's answer word (0x10000 when there is none). Without `wait` a
  // conflicting holder answers ERR_LOCK_NOT_AVAILABLE at once (the caller holds a page).
  virtual uint32_t lock_acquire(IndexKeyLock* lock, uint32_t mode, uint32_t* answer, bool wait) = 0;
  virtual uint32_t lock_flags(const IndexKeyLock* lock) = 0;
  virtual BtreeRowId lock_row(const IndexKeyLock* lock) = 0;
  // Releases and detaches (an instant lock's end); a detached lock is left alone.
  virtual void lock_release(IndexKeyLock* lock) = 0;
  // The lock stays held with the connection's other row locks until its transaction
  // ends; the storage is left detached.
  virtual void lock_keep(IndexKeyLock* lock) = 0;
  // A deleted row's locks are forgotten (a placeholder row that went).
  virtual void lock_forget(BtreeRowId row) = 0;

  // The connection's pending foreign-key violations (read by the commit check).
  virtual void adjust_pending_ri(const BtreeIndex* foreign_key, int64_t delta) = 0;
  virtual int64_t pending_ri(const BtreeIndex* foreign_key) = 0;
  // The foreign keys with pending violations that reference `referenced`, at most `limit`
  // of them written to `out`; answers how many there are.
  virtual uint32_t pending_ri_referencing(const BtreeIndex* referenced, const BtreeIndex** out, uint32_t limit) = 0;

  // Placeholder rows of shared trees: a row of the referenced table built from the key
  // values alone. ERR_SUCCESS or the row layer's failure.
  virtual uint32_t placeholder_build(const BtreeIndex* referenced, ExprNode* const* values, uint32_t count,
                                     BtreeRowId* row) = 0;
  virtual void placeholder_delete(const BtreeIndex* referenced, BtreeRowId row) = 0;
};

// Installs (or, with nullptr, removes) the services; set once at start-up.
void btree_set_entry_services(BtreeEntryServices* services);
BtreeEntryServices* btree_entry_services();

// ---- the access methods' calls ----

// Inserts the entry of row `row` whose column values are `row_values` (the table's columns
// in order; BtreeKeyColumn::row_column picks each key column). ERR_SUCCESS,
// ERR_DUPLICATE_UNIQUE, ERR_NULL_KEY_REFUSED, ERR_FK_NO_PARENT, ERR_DUPLICATE_KEY, a lock
// failure, or the task's error (a damaged page, ERR_TEXT_GENERATION).
uint32_t btree_insert_row_key(BtreeIndex* index, ExprNode* const* row_values, uint32_t row_value_count,
                              BtreeRowId row);
// Removes that entry. ERR_SUCCESS, ERR_FK_RESTRICT (*out_index: the foreign key),
// ERR_INDEX_ENTRY_MISSING, a lock failure or the task's error. *out_index (when given)
// names the foreign key of a 362, or a foreign key's referenced index.
uint32_t btree_delete_row_key(BtreeIndex* index, ExprNode* const* row_values, uint32_t row_value_count,
                              BtreeRowId row, BtreeIndex** out_index);

// ---- the entry operations ----

// Builds the key values of `index` from a row's values (pointers into row_values).
void ikey_values_from_row(const BtreeIndex* index, ExprNode* const* row_values, uint32_t row_value_count,
                          ExprNode** key_values);

uint32_t btree_insert_entry(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row);
uint32_t btree_delete_entry(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, BtreeIndex** out_index);

// Inserts at a kept position when the leaf has room (else through the splits). `handle`
// is the position's leaf handle (position = entry position); `caller` (or none) a handle
// whose caller flag 0x1000 stops the insertion: 1 inserted, 0 stopped, BTREE_CORRUPT.
int btree_insert_at(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, PageHandle* handle, bool orphan,
                    PageHandle* caller);
// Removes the entry of `row` at the handle's position. 1 removed, 0 missing, BTREE_CORRUPT.
int btree_remove_at(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, PageHandle* handle);

// Finds the key in the foreign key's referenced index and locks it: the lock ends
// attached to the referenced row (IKLOCK_MISSING_MARK when the key is missing) or to the
// next key. `handle` ends at the key's position. ERR_SUCCESS or a lock failure.
uint32_t btree_lock_referenced_key(BtreeIndex* foreign_key, IndexSearchKey* key, PageHandle* handle,
                                   IndexKeyLock* lock);
// ---- the foreign-key rules, for the bit-trie form's entry operations ----
// The same rules as btree_insert_entry / btree_delete_entry apply, without shared trees;
// keys are given by their values (`complete`: no column NULL or missing), and the other
// index of each foreign key (referenced or referencing) is read in its own form. The
// services must be installed when the index is a foreign key or a referenced key.
//
// Before a foreign key's entry goes in: its referenced key is looked up and, under
// key-range locking, locked in `lock` (the caller's storage). ERR_SUCCESS with *missing
// (a complete key its referenced index lacks, accepted because the checks are deferred or
// the key is counted at commit), ERR_FK_NO_PARENT, or a lock, damage or service failure.
uint32_t fk_rules_before_insert(BtreeIndex* index, ExprNode* const* values, uint32_t count, bool complete,
                                IndexKeyLock* lock, bool* missing);
// After the entry went in: a missing key is one more pending violation of the foreign key,
// a found one's lock is kept to the transaction's end; a referenced key's arrival takes
// the foreign keys' entries with it off their pending violations. ERR_SUCCESS or damage.
uint32_t fk_rules_after_insert(BtreeIndex* index, ExprNode* const* values, uint32_t count, bool complete,
                               IndexKeyLock* lock, bool missing);
// Before an entry goes: a foreign key's entry whose referenced key is missing gives
// *pending_delta -1 (applied by fk_rules_after_delete once it went); a referenced key's
// entry is refused with ERR_FK_RESTRICT while a foreign key checked at once has the key
// (*out_index names it), or adds the foreign keys' entries to their pending violations.
uint32_t fk_rules_before_delete(BtreeIndex* index, ExprNode* const* values, uint32_t count, bool complete,
                                int64_t* pending_delta, BtreeIndex** out_index);
void fk_rules_after_delete(BtreeIndex* index, int64_t pending_delta);

// Writes `row` as the leading row id of the shared key at the handle's run and flips the
// orphan flags of the run's foreign-key entries (their pending counts follow).
int btree_set_referenced_row(BtreeIndex* referenced, IndexSearchKey* key, PageHandle* handle, BtreeRowId row);
// The entries of the key's run from the handle's position, counted up to limit + 1
// (limit 0: no limit). The handle moves along the leaves.
// A row the comparison cannot read ends the count with *error (when given) BTREE_CORRUPT,
// the row's error set.
uint32_t btree_count_key_run(BtreeIndex* index, PageHandle* handle, IndexSearchKey* key, uint32_t limit,
                             int* error = nullptr);
// The index among the referenced index and its foreign keys whose id is `id`; an id that
// names none of them is an internal error.
BtreeIndex* btree_index_by_id(BtreeIndex* referenced, uint32_t id);
