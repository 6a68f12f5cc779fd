// TrieScan: the access method that walks the leaf entries of one bit-trie index forward
// or backward between optional bounds (keys built by trie_key_build with a terminator: 0
// before every entry of the key, 192 past them), attaching the caller's row lock to the
// row each entry names and reading row pages ahead on long walks.
//
// State. The scan keeps its state in its own word (TSCAN_*), never in its page handle's
// flags: the handle's low bits belong to the page-handle visitors (HVIS_STATE_MASK), and
// the handle carries only the position and the visitors' notices (HVIS_REMOVED: the entry
// under the position went or moved; HVIS_INSERTED). A notice makes the scan check both
// bounds again at the entry now under its position before it returns it.
//
// Thread-safety: a scan belongs to one task. Between calls it keeps an unpinned handle on
// its leaf, which writers move through the visitors (the leaf changes of the bit-trie form
// notify them), so entries inserted or removed elsewhere neither make it skip nor repeat
// an entry that stays in the index.
#pragma once

#include <cstdint>

#include "access/trie_index.h"
#include "cache/page_cache.h"

// Scan flags.
inline constexpr uint32_t TSCAN_STEPPED = 0x01;
inline constexpr uint32_t TSCAN_EMPTY = 0x02;
inline constexpr uint32_t TSCAN_PROBE = 0x04;
inline constexpr uint32_t TSCAN_UNIQUE_PROBE = 0x08;
inline constexpr uint32_t TSCAN_READ_AHEAD = 0x10;
inline constexpr uint32_t TSCAN_BOUNDED = 0x20;

// Scan states (the scan's own word): 0x02 the entry at the position is within the
// bounds; 0x04 the lower bound must still be checked; 0x01 the upper bound must. 1 is the
// end past the upper bound (or nothing at or after the position), 4 the end past the
// lower bound going backward.
inline constexpr uint16_t TSCAN_CHECK_UPPER = 0x01;
inline constexpr uint16_t TSCAN_INSIDE = 0x02;
inline constexpr uint16_t TSCAN_CHECK_LOWER = 0x04;

// Where the scan hands the rows it names (the lock manager's row-lock attach).
class TrieRowLocker {
 public:
  virtual void attach_row(BtreeRowId row) = 0;
  // The index's object-wide key: an unconditional step off the last leaf.
  virtual void attach_object() = 0;
  // The key attached before (released at the start of every step).
  virtual void release() = 0;

 protected:
  ~TrieRowLocker() = default;
};

// Lock kind B on the index (qualified mode with the index number).
inline constexpr uint32_t TSCAN_LOCK_INDEX_KIND = 0x4000;

class TrieScan {
 public:
  explicit TrieScan(TrieIndex* index) : index_(index) { cache_handle_init(&own_handle_); }
  ~TrieScan() { cache_handle_release(&own_handle_); }
  TrieScan(const TrieScan&) = delete;
  TrieScan& operator=(const TrieScan&) = delete;

  // Bounds: null for none. `probe`: both keys name one whole key (the lower built with
  // terminator 0, the upper with 192); `unique` on a unique index whose key has no NULL
  // makes it a unique probe. `empty`: a bound value was NULL, the range is empty.
  void set_bounds(const TrieSearchKey* lower, const TrieSearchKey* upper, bool probe, bool unique, bool empty);
  void set_locker(TrieRowLocker* locker) { locker_ = locker; }
  // The handle state (HVIS_STATE_MASK bits) written when a step settles on a row, under the
  // same pin (0: none), for an owner whose callers read the move's outcome there.
  void set_row_state(uint16_t state) { row_state_ = state; }
  // Bounds from key values in key order (an access method's bounds): a NULL value makes
  // the range empty; the same vector as both bounds, inclusive, with every key column is a
  // probe (unique on an IDX_UNIQUE index); otherwise each bound's key is built with the
  // terminator that puts it before (inclusive lower, exclusive upper) or past (the
  // others) every entry of its values.
  void set_value_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive, ExprNode* const* upper,
                        uint32_t upper_count, bool upper_exclusive);
  // The scan's position lives in `h` from now on (null: the scan's own handle), as an
  // access method keeps it in its instance's handle; a handle without a page is no
  // position.
  void use_handle(PageHandle* h) {
    h_ = h != nullptr ? h : &own_handle_;
    attached_ = !cache_handle_is_empty(h_);
  }

  // 1 with the row of the first (last) entry of the range, 0 none, BTREE_CORRUPT.
  int first(BtreeRowId* row);
  int last(BtreeRowId* row);
  // One entry on. `unconditional`: the entry is returned without a bound check and the
  // step off the last leaf locks the index's object-wide key.
  int next(BtreeRowId* row, bool unconditional = false);
  int prior(BtreeRowId* row, bool unconditional = false);

  // The lock mode the owner acquires the rows in: 0 for a unique probe asked for a row
  // lock, else the index id with kind B.
  uint32_t lock_mode(bool row_lock) const;
  // The key past the range: (root, 255) when no upper bound is set.
  bool end_key(BtreeRowId* key) const;
  uint32_t flags() const { return flags_; }
  uint16_t state() const { return state_; }
  // The scan's own part of its position (bound-check state, whether it stepped, the
  // read-ahead distance), to be put back with a copy of its handle.
  uint64_t saved_state() const {
    return uint64_t{state_} | (uint64_t{flags_ & TSCAN_STEPPED} << 16) | (uint64_t{uint32_t(steps_)} << 32);
  }
  void restore_state(uint64_t s) {
    state_ = uint16_t(s & 0xffff);
    flags_ = (flags_ & ~TSCAN_STEPPED) | (uint32_t(s >> 16) & TSCAN_STEPPED);
    steps_ = s >> 32;
  }
  bool has_upper() const { return has_upper_; }
  // Read-ahead requests made to the page cache (pages already asked for once in a row are
  // not asked again).
  uint64_t read_ahead_count() const { return read_aheads_; }

 private:
  enum class Dir { Forward, Backward };
  int position_first();
  int position_last();
  int settle(Dir dir, BtreeRowId* row, bool unconditional);
  // 1 when the entry at i of the pinned leaf is inside the bounds (state updated),
  // 0 outside, BTREE_CORRUPT.
  int check_position(const uint8_t* leaf, uint32_t i);
  void read_ahead(const uint8_t* leaf, uint32_t i, Dir dir);
  uint32_t edge_leaf(bool right);
  // Drops the position and any row lock; true when the range is empty (state set to empty_state).
  bool restart(uint16_t empty_state);
  // Searches for key and references the landing position; *code gets the search result code.
  int reference_search(const TrieSearchKey& key, int* code);

  TrieIndex* index_;
  PageHandle own_handle_;
  PageHandle* h_ = &own_handle_;
  TrieRowLocker* locker_ = nullptr;
  uint32_t flags_ = TSCAN_READ_AHEAD;
  uint16_t state_ = 1;
  bool attached_ = false;
  TrieSearchKey lower_{};
  TrieSearchKey upper_{};
  bool has_lower_ = false;
  bool has_upper_ = false;
  uint64_t steps_ = 0;
  uint64_t read_aheads_ = 0;
  uint32_t last_read_ahead_ = 0;
  uint16_t row_state_ = 0;
};
