// Index scans: an IndexScan walks the leaf entries of one B-tree index forward or backward
// between an optional lower and upper key bound, naming each entry's row, and reads ahead
// the row pages (and the next leaf) it is about to need. Between calls the scan keeps only
// an unpinned page handle on its leaf: writers changing the leaf move the handle through
// the page-handle visitors, so a scan neither skips nor repeats an entry that stays in the
// index while it runs. Also the index storage's look-ups and its tree walk for preloading.
//
// Thread-safety: a scan belongs to one task. Leaves are pinned for reading only inside a
// call; row locks are attached through the IndexRowLocker the owner installs.
#pragma once

#include <cstdint>

#include "access/btree_page.h"
#include "cache/page_cache.h"
#include "runtime/error_codes.h"

// Where a scan hands the rows it names (the lock manager's row-lock attach, installed by
// the stored table). Optional: a scan without one only reports row ids.
class IndexRowLocker {
 public:
  virtual void attach_row(BtreeRowId row) = 0;
  // Serializable scans (isolation level 3): every entry's key is locked before the entry
  // is returned, and so is the key that ends the range (the first entry beyond the bound,
  // or the table's end key), so that insertions into the range wait. A scan whose locker
  // locks keys finds its candidate again after each lock and returns it only when it is
  // the key locked. lock_key answers ERR_SUCCESS or the lock manager's failure.
  virtual bool locks_keys() const { return false; }
  virtual uint32_t lock_key(BtreeRowId row, bool end_key) {
    (void)row;
    (void)end_key;
    return ERR_SUCCESS;
  }

 protected:
  ~IndexRowLocker() = default;
};

// Scan flags.
inline constexpr uint32_t ISCAN_READ_AHEAD = 0x10;
inline constexpr uint32_t ISCAN_BOUNDED = 0x20;
inline constexpr uint32_t ISCAN_EMPTY = 0x02;
inline constexpr uint32_t ISCAN_PROBE = 0x04;
inline constexpr uint32_t ISCAN_UNIQUE_PROBE = 0x08;

// Answers of first/last/next/prior.
inline constexpr int ISCAN_ROW = 1;
inline constexpr int ISCAN_END = 0;
// A key lock failed (lock_status() tells how); the scan is closed.
inline constexpr int ISCAN_LOCK_FAILED = -2;
// BTREE_CORRUPT (-1): a damaged page; the task's error is set.

class IndexScan {
 public:
  explicit IndexScan(BtreeIndex* index) : index_(index) { cache_handle_init(&handle_); }
  ~IndexScan() {
    close();
    if (h_ != &handle_) cache_handle_release(&handle_);
  }
  IndexScan(const IndexScan&) = delete;
  IndexScan& operator=(const IndexScan&) = delete;

  // Bounds from key values in key order (count 0 = no bound). An exclusive bound leaves
  // out entries equal to it. A NULL in a bound value makes the range empty, unless
  // `nulls_match`: then a NULL bounds the entries whose column is NULL (NULL equal to NULL,
  // as the index's own look-up takes it). When both bounds are the same whole key the scan
  // is an equality probe (unique on a unique index).
  void set_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive, ExprNode* const* upper,
                  uint32_t upper_count, bool upper_exclusive, bool nulls_match = false);
  void set_locker(IndexRowLocker* locker) { locker_ = locker; }
  // The scan keeps its position in `h` from now on (null: in its own handle), so that an
  // owner can save, copy and restore the position as a page handle: the stored-table
  // instance keeps its position in its own handle whatever its access path.
  void use_handle(PageHandle* h) { h_ = h != nullptr ? h : &handle_; }
  // Places the position before the first candidate of the range (after the last one,
  // backward) without stepping: ISCAN_ROW when a leaf is held, ISCAN_END for an empty
  // range, BTREE_CORRUPT.
  int position(bool forward) { return position_at(forward); }
  // One step from the position as it stands (see first/next).
  int move(bool forward, BtreeRowId* row) {
    started_ = true;
    return step(forward, row);
  }
  // The entry under the position: 1 with its row when it is an entry of this index (and,
  // with `in_bounds`, inside both bounds); 0 when the position holds no such entry (also
  // past the page's last entry: *at_page_end tells it, with *last_leaf when no leaf
  // follows); BTREE_CORRUPT.
  int entry_here(bool in_bounds, BtreeRowId* row, bool* at_page_end, bool* last_leaf);
  bool has_upper() const { return has_upper_; }

  int first(BtreeRowId* row);
  int last(BtreeRowId* row);
  int next(BtreeRowId* row);
  int prior(BtreeRowId* row);
  void close();

  uint32_t flags() const { return flags_; }
  uint64_t read_ahead_count() const { return read_aheads_; }
  uint32_t lock_status() const { return lock_status_; }

 private:
  int step(bool forward, BtreeRowId* row);
  int position_at(bool forward);
  int descend_edge(bool forward);
  bool check_leaf(CacheFrame* frame, const uint8_t* page, uint32_t number);
  bool beyond(const uint8_t* page, uint32_t entry, bool forward, int* error);
  void read_ahead(const uint8_t* page, uint32_t entry, bool forward);
  bool key_locked(BtreeRowId row, bool end);
  int lock_candidate(BtreeRowId row, bool end, uint16_t step_state);
  bool gap_empty(const uint8_t* page, uint32_t number, uint32_t i, bool forward);
  bool in_start_bound(const uint8_t* page, uint32_t entry, bool forward);

  BtreeIndex* index_;
  PageHandle handle_;
  PageHandle* h_ = &handle_;
  IndexRowLocker* locker_ = nullptr;
  uint32_t flags_ = ISCAN_READ_AHEAD;
  IndexSearchKey lower_{};
  IndexSearchKey upper_{};
  bool has_lower_ = false;
  bool has_upper_ = false;
  bool lower_exclusive_ = false;
  bool upper_exclusive_ = false;
  bool started_ = false;
  bool backward_ = false;
  uint32_t checked_leaf_ = 0;
  uint64_t returned_ = 0;
  uint32_t last_read_ahead_ = 0;
  uint64_t read_aheads_ = 0;
  uint32_t probe_key_offset_ = 0;
  // The key locked for the step under way (found again before the entry is returned).
  bool lock_pending_ = false;
  bool locked_end_ = false;
  BtreeRowId locked_row_{};
  uint32_t lock_status_ = 0;
  bool gap_check_ = false;
  BtreeRowId last_row_{};
};

// The row of the first entry whose key equals the values (row ids (0, 0) as target):
// 1 found, 0 none, BTREE_CORRUPT.
int istore_lookup_row(const BtreeIndex* index, ExprNode* const* values, uint32_t count, BtreeRowId* row);
// Reads the whole tree into the cache level by level (children of each internal page
// handed to the cache's prefetch); 1 when complete.
int istore_preload(const BtreeIndex* index);
