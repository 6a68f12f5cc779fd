// The access method over an index: the stored-table instance walks the rows an index names
// between key bounds, in either direction, exactly as it walks a table's pages. The
// position lives in the instance's page handle, attached to the index leaf with the entry
// number as its position, so that the writers' page-handle visitors keep it on the right
// entry and the instance can save and restore it for its serializable retry loop. Each row
// reached is named by its locator (the entry's row id): the row lock is attached to it, and
// the instance reads the row's values through it.
//
// Locking: the scan only attaches locks. At isolation level 3 the instance acquires each
// row in the mode lock_mode gives (kind B qualified by the index: the index id with 0x4000,
// or shared for a unique probe standing on its row) and moves again when the index gained
// entries (its insertion count is the change stamp) or the entry under the position went
// while it waited. The object-wide key of an index, and its end key when the range has no
// upper bound, is (root page, 255). A unique probe standing on its row ends at the next
// move (at level 3 going backward it moves) without touching the index again.
//
// Thread-safety: a scan and its instance belong to one task; between calls only an
// unpinned handle stays on the leaf.
#pragma once

#include <cstdint>

#include "access/index_scan.h"
#include "access/stored_table.h"

// Row-lock mode of a serializable index scan: kinds B qualified by the index.
inline constexpr uint32_t STAB_MODE_INDEX_RANGE = 0x4000;

class IndexAccess final : public AccessMethod {
 public:
  explicit IndexAccess(BtreeIndex* index) : index_(index), scan_(index) {}
  ~IndexAccess() override { scan_.use_handle(nullptr); }

  // Key values in key order. The upper bound is exclusive exactly when the lower one is
  // (a range is [lower, upper] or (lower, upper)); the same vector given as both bounds
  // with every key column is an equality probe (unique on a unique index).
  void set_bounds(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive, ExprNode* const* upper,
                  uint32_t upper_count) override;
  uint32_t open() override;
  uint32_t stamp() const override;
  bool end_key(uint32_t* page, uint8_t* slot) const override;
  uint32_t lock_mode(bool on_row) const override;
  void first(PageHandle* h) override { position_edge(h, true); }
  void last(PageHandle* h) override { position_edge(h, false); }
  void next(PageHandle* h, RowLock* lock, bool lock_end) override { step(h, lock, lock_end, true); }
  void prior(PageHandle* h, RowLock* lock, bool lock_end) override { step(h, lock, lock_end, false); }
  int lock_current(PageHandle* h, RowLock* lock, bool lock_end) override;
  int check_position(PageHandle* h) override;
  void lock_object(RowLock* lock) override;

  // The same with each bound's own exclusiveness.
  void set_range(ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive, ExprNode* const* upper,
                 uint32_t upper_count, bool upper_exclusive) {
    scan_.set_bounds(lower, lower_count, lower_exclusive, upper, upper_count, upper_exclusive);
  }
  bool unique_probe() const { return (scan_.flags() & ISCAN_UNIQUE_PROBE) != 0; }
  const IndexScan& scan() const { return scan_; }

 private:
  void position_edge(PageHandle* h, bool forward);
  void step(PageHandle* h, RowLock* lock, bool lock_end, bool forward);
  void attach(RowLock* lock, BtreeRowId row);
  // The move ran off the range: past its end (forward), or before its start (backward).
  void ended(PageHandle* h, RowLock* lock, bool lock_end, int answer, bool forward = true);

  BtreeIndex* index_;
  IndexScan scan_;
};

// The index storage's create-scan operation: an index access method over `index`.
AccessMethod* istore_create_scan(BtreeIndex* index);

// Builds the instance's access method when it has none, sets its bounds (see
// IndexAccess::set_bounds; a table scan takes none) and resets the position: the handle
// and the row lock are let go, so that the next first or last starts afresh. Marks the
// instance a unique probe (TINST_UNIQUE_PROBE) when the bounds make one. The scan keeps
// the value arrays (not copies): they must stay valid while the range is open.
uint32_t stab_set_bounds(StabInstance* inst, ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                         ExprNode* const* upper, uint32_t upper_count);
// The same with the upper bound's own exclusiveness (plan scans: [lower, upper),
// (lower, upper] and the like).
uint32_t stab_set_range(StabInstance* inst, ExprNode* const* lower, uint32_t lower_count, bool lower_exclusive,
                        ExprNode* const* upper, uint32_t upper_count, bool upper_exclusive);
