// The access method over a bit-trie index: the counterpart of IndexAccess for the bit-trie
// form, walking a TrieScan between bounds given as key values, in either direction. The
// position lives in the caller's page handle (the scan uses it as its own), attached to
// the leaf with the entry number as its position; the handle's state bits carry what the
// stored-table instance reads of a move (SCAN_STATE_ON_ROW on a row, SCAN_STATE_END with
// no page past an end). first and last leave no position and the next move in their
// direction reaches the range's first (last) row; a backward move from the end starts
// again from the last row, as IndexAccess does.
//
// Locking: the scan only attaches locks, through the installed StabLockServices: each
// row reached, and the index's object-wide key (root page, 255) when a move asked to lock
// the end finds none. lock_mode answers shared for a unique probe standing on its row,
// else kind B qualified by the index (the index id with 0x4000), as IndexAccess does.
//
// Thread-safety: an access method and its handle belong to one task.
#pragma once

#include <cstdint>

#include "access/stored_table.h"
#include "access/trie_scan.h"

class TrieAccess final : public AccessMethod, private TrieRowLocker {
 public:
  explicit TrieAccess(TrieIndex* index) : index_(index), scan_(index) {
    scan_.set_locker(this);
    scan_.set_row_state(SCAN_STATE_ON_ROW);
  }
  ~TrieAccess() override { scan_.use_handle(nullptr); }
  TrieAccess(const TrieAccess&) = delete;
  TrieAccess& operator=(const TrieAccess&) = delete;

  // As IndexAccess: the upper bound is exclusive exactly when the lower one is.
  void set_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive, ExprNode* const* upper,
                  uint32_t upper_count) override;
  // Each bound with its own exclusiveness.
  void set_range(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive, ExprNode* const* upper,
                 uint32_t upper_count, bool upper_exclusive);
  uint32_t open() override;
  uint32_t stamp() const override;
  bool end_key(uint32_t* page, uint8_t* slot) const override;
  uint32_t lock_mode(bool on_row) const override;
  void first(PageHandle* h) override { edge(h, Pending::First); }
  void last(PageHandle* h) override { edge(h, Pending::Last); }
  void next(PageHandle* h, RowLock* lock, bool lock_end) override { step(h, lock, lock_end, true); }
  void prior(PageHandle* h, RowLock* lock, bool lock_end) override { step(h, lock, lock_end, false); }
  int lock_current(PageHandle* h, RowLock* lock, bool lock_end) override;
  int check_position(PageHandle* h) override;
  void lock_object(RowLock* lock) override;
  // The scan's own state word with the move pending from an edge.
  uint64_t position_state() const override {
    return (scan_.saved_state() & ~(uint64_t{0xff} << 24)) | (uint64_t(pending_) << 24);
  }
  void restore_position_state(uint64_t s) override {
    scan_.restore_state(s & ~(uint64_t{0xff} << 24));
    pending_ = static_cast<Pending>((s >> 24) & 0xff);
  }

  // A unique probe of a key (an empty range is none here, as for IndexAccess).
  bool unique_probe() const {
    return (scan_.flags() & TSCAN_UNIQUE_PROBE) != 0 && (scan_.flags() & TSCAN_EMPTY) == 0;
  }
  const TrieScan& scan() const { return scan_; }

 private:
  enum class Pending { None, First, Last };
  void edge(PageHandle* h, Pending p);
  void step(PageHandle* h, RowLock* lock, bool lock_end, bool forward);
  // The move ran off the range: past its end (forward), or before its start (backward).
  void ended(PageHandle* h, RowLock* lock, bool lock_end, int answer, bool forward = true);
  // TrieRowLocker: the scan hands its rows to the lock of the move under way.
  void attach_row(BtreeRowId row) override;
  void attach_object() override;
  void release() override;

  TrieIndex* index_;
  TrieScan scan_;
  RowLock* lock_ = nullptr;  // the lock of the move under way
  Pending pending_ = Pending::None;
};

// The index storage's create-scan operation for the bit-trie form.
AccessMethod* trie_create_scan(TrieIndex* index);
