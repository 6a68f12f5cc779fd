// Page-handle visitors of index and row pages: one small visitor per kind of page change,
// built on the changing task's stack and run by PageCache::move_page_handles, so that the
// open scans' handles follow their entry when entries are inserted, removed, split off or
// moved, and when a page empties or is freed. Also the cache-backed BtreeHandleNotifier
// that the B-tree leaf changes call.
//
// Handle fields used: the 16-bit position (HVIS_POSITION_UNSET = the page's last entry,
// resolved when next used) and the flag bits below. Handles attached by the changing
// task's own fix (HANDLE_ATTACHED_BY_FIX) are left alone.
//
// Thread-safety: visit() runs under the page's bucket lock on the changing task, which
// holds the page exclusively; it touches only the handle's position and flags.
#pragma once

#include <cstdint>

#include "access/btree_page.h"
#include "cache/page_cache.h"

inline constexpr uint16_t HVIS_POSITION_UNSET = 0xffff;
inline constexpr uint16_t HVIS_STATE_MASK = 0x7;
inline constexpr uint16_t HVIS_PAGE_WENT = 0x200;
inline constexpr uint16_t HVIS_BACKWARD = 0x400;
inline constexpr uint16_t HVIS_BITMAP_ORDER = 0x800;
inline constexpr uint16_t HVIS_REMOVED = 0x1000;
inline constexpr uint16_t HVIS_INSERTED = 0x2000;

// The scan state a handle keeps in its low flag bits.
inline uint16_t hvis_state_of(const PageHandle* h) { return h->flags & HVIS_STATE_MASK; }

class EntryRemovedVisitor final : public PageHandleVisitor {
 public:
  EntryRemovedVisitor(uint32_t count, uint32_t position) : count_(count), position_(position) {}
  int visit(PageHandle* handle) override;

 private:
  uint32_t count_;
  uint32_t position_;
};

class RowRemovedVisitor final : public PageHandleVisitor {
 public:
  explicit RowRemovedVisitor(uint32_t slot) : slot_(slot) {}
  int visit(PageHandle* handle) override;

 private:
  uint32_t slot_;
};

class PageGoneVisitor final : public PageHandleVisitor {
 public:
  explicit PageGoneVisitor(uint32_t order) : order_(order) {}
  int visit(PageHandle* handle) override;

 private:
  uint32_t order_;
};

class EntryInsertedVisitor final : public PageHandleVisitor {
 public:
  EntryInsertedVisitor(uint32_t count, uint32_t position) : count_(count), position_(position) {}
  int visit(PageHandle* handle) override;

 private:
  uint32_t count_;
  uint32_t position_;
};

class PageSplitVisitor final : public PageHandleVisitor {
 public:
  // count_and_shift: the entry count in the low 16 bits, the shift in the high 16 bits.
  PageSplitVisitor(uint32_t count_and_shift, uint32_t position)
      : count_(count_and_shift & 0xffff), shift_(count_and_shift >> 16), position_(position) {}
  int visit(PageHandle* handle) override;

 private:
  uint32_t count_;
  uint32_t shift_;
  uint32_t position_;
};

class PageMovedVisitor final : public PageHandleVisitor {
 public:
  explicit PageMovedVisitor(uint32_t count) : count_(count) {}
  int visit(PageHandle* handle) override;

 private:
  uint32_t count_;
};

// Builders: each runs its visitor over the handles of (database, page).
void hvis_entry_removed(uint8_t database, uint32_t page, uint32_t first_page, uint32_t second_page, uint32_t count,
                        uint32_t position);
void hvis_row_removed(uint8_t database, uint32_t page, uint32_t slot);
// A page emptied or freed in chain order: handles go to its previous or next page.
void hvis_page_gone(uint8_t database, uint32_t page, uint32_t previous, uint32_t next);
void hvis_entry_inserted(uint8_t database, uint32_t page, uint32_t count, uint32_t position);
void hvis_page_split(uint8_t database, uint32_t page, uint32_t first_page, uint32_t count_and_shift,
                     uint32_t position);
void hvis_page_moved(uint8_t database, uint32_t page, uint32_t first_page, uint32_t count);

// The notifier the B-tree leaf changes use in the server: it runs the builders above.
BtreeHandleNotifier* btree_cache_handle_notifier();
