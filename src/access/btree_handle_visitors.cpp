// Page-handle visitors: where each open handle goes when its page changes. See
// btree_handle_visitors.h.
#include "access/btree_handle_visitors.h"

namespace {

// The count is the one before the change: with 5 entries an unset position means entry 4. A count
// of 0 with an unset position would wrap, so callers must rule it out.
inline uint32_t resolved(const PageHandle* h, uint32_t count) {
  return h->position == HVIS_POSITION_UNSET ? count - 1 : h->position;
}
inline bool skipped(const PageHandle* h) { return (h->flags & HANDLE_ATTACHED_BY_FIX) != 0; }
// The handles visited are other tasks' handles, whose flags their owners read without the
// bucket lock: every change is one atomic store.
inline void visitor_set_state(PageHandle* h, uint16_t state) {
  cache_handle_set_flags(h, static_cast<uint16_t>((h->flags & ~HVIS_STATE_MASK) | (state & HVIS_STATE_MASK)));
}
inline void add_flags(PageHandle* h, uint16_t flags) { cache_handle_set_flags(h, static_cast<uint16_t>(h->flags | flags)); }

}  // namespace

// Handles behind the removed entry slide down with their entries. One on the entry itself goes to
// the neighbour in its scan direction, crossing to another page at either end.
int EntryRemovedVisitor::visit(PageHandle* h) {
  if (skipped(h)) return HANDLE_VISIT_STAY;
  uint32_t p = resolved(h, count_);
  // With 5 entries and entry 2 removed, a handle at 4 goes to 3, and an unset one, resolved to 4,
  // does too.
  if (p > position_) {
    h->position = static_cast<uint16_t>(p - 1);
    return HANDLE_VISIT_STAY;
  }
  if (p < position_) {
    h->position = static_cast<uint16_t>(p);
    return HANDLE_VISIT_STAY;
  }
  add_flags(h, HVIS_REMOVED);
  if (h->flags & HVIS_BACKWARD) {
    // State 1 becomes 7 and 2 becomes 6, while 0 and 4 stay. The forward case mirrors this: 4
    // becomes 7, 2 becomes 3, and 0 and 1 stay.
    if (hvis_state_of(h) & 3) visitor_set_state(h, hvis_state_of(h) | 6);
    // The previous page's entry count is not known here, so the position is left unset to mean its
    // last entry.
    if (position_ == 0) {
      h->position = HVIS_POSITION_UNSET;
      return HANDLE_VISIT_TO_FIRST;
    }
    h->position = static_cast<uint16_t>(p - 1);
    return HANDLE_VISIT_STAY;
  }
  if (hvis_state_of(h) & 6) visitor_set_state(h, hvis_state_of(h) | 3);
  // No entry slid into the gap, so a forward scan goes on at entry 0 of the second page.
  if (position_ + 1 == count_) {
    h->position = 0;
    return HANDLE_VISIT_TO_SECOND;
  }
  h->position = static_cast<uint16_t>(p);
  return HANDLE_VISIT_STAY;
}

// Only marks the handle: its position is a slot number, which stays as it is.
int RowRemovedVisitor::visit(PageHandle* h) {
  if (skipped(h)) return HANDLE_VISIT_STAY;
  if (h->position == slot_) add_flags(h, HVIS_REMOVED);
  return HANDLE_VISIT_STAY;
}

int PageGoneVisitor::visit(PageHandle* h) {
  bool bitmap = (h->flags & HVIS_BITMAP_ORDER) != 0;
  // Only handles of the visitor's own order react; hvis_page_gone passes 0, which selects those
  // without the bitmap flag.
  if (bitmap != (order_ != 0)) return HANDLE_VISIT_STAY;
  // Unlike in the other visitors, such a handle is not passed over silently: it stays but is
  // flagged that the page went.
  if (h->flags & HANDLE_ATTACHED_BY_FIX) {
    add_flags(h, HVIS_PAGE_WENT);
    return HANDLE_VISIT_STAY;
  }
  add_flags(h, HVIS_REMOVED);
  if (h->flags & HVIS_BACKWARD) {
    if (hvis_state_of(h) & 3) visitor_set_state(h, hvis_state_of(h) | 6);
    h->position = HVIS_POSITION_UNSET;
    return HANDLE_VISIT_TO_FIRST;
  }
  if (hvis_state_of(h) & 6) visitor_set_state(h, hvis_state_of(h) | 3);
  h->position = 0;
  return HANDLE_VISIT_TO_SECOND;
}

int EntryInsertedVisitor::visit(PageHandle* h) {
  if (skipped(h)) return HANDLE_VISIT_STAY;
  // Resolving would compute 0 - 1; left unset, the handle simply means the last entry once there
  // is one.
  if (count_ == 0 && h->position == HVIS_POSITION_UNSET) return HANDLE_VISIT_STAY;
  uint32_t p = resolved(h, count_);
  // Inserting at 1 among 3 entries turns positions 0, 1, 2 into 0, 2, 3; only the handle that
  // stood at 1 is marked.
  if (p >= position_) {
    if (p == position_) add_flags(h, HVIS_INSERTED);
    ++p;
  }
  // Storing the resolved number keeps an unset handle on its old entry: after an append to 3
  // entries it holds 2, not the new entry 3.
  h->position = static_cast<uint16_t>(p);
  return HANDLE_VISIT_STAY;
}

int PageSplitVisitor::visit(PageHandle* h) {
  if (skipped(h)) return HANDLE_VISIT_STAY;
  uint32_t p = resolved(h, count_);
  // Entries below the split point leave for the first page. With position 4 and shift 10, a handle
  // at 2 lands there at 12, and one at 6 stays here at 2.
  if (p < position_) {
    h->position = static_cast<uint16_t>(p + shift_);
    return HANDLE_VISIT_TO_FIRST;
  }
  h->position = static_cast<uint16_t>(p - position_);
  return HANDLE_VISIT_STAY;
}

int PageMovedVisitor::visit(PageHandle* h) {
  if (skipped(h)) return HANDLE_VISIT_STAY;
  (void)count_;
  // btree_copy_page copies the whole image, so entry numbers, and an unset position too, hold on
  // the target page.
  return HANDLE_VISIT_TO_FIRST;
}

void hvis_entry_removed(uint8_t database, uint32_t page, uint32_t first_page, uint32_t second_page, uint32_t count,
                        uint32_t position) {
  EntryRemovedVisitor v(count, position);
  page_cache()->move_page_handles(&v, database, page, first_page, second_page);
}

void hvis_row_removed(uint8_t database, uint32_t page, uint32_t slot) {
  RowRemovedVisitor v(slot);
  // The page arguments can be 0 because this visitor never asks for a handle to be moved.
  page_cache()->move_page_handles(&v, database, page, 0, 0);
}

void hvis_page_gone(uint8_t database, uint32_t page, uint32_t previous, uint32_t next) {
  PageGoneVisitor v(0);
  page_cache()->move_page_handles(&v, database, page, previous, next);
}

void hvis_entry_inserted(uint8_t database, uint32_t page, uint32_t count, uint32_t position) {
  EntryInsertedVisitor v(count, position);
  page_cache()->move_page_handles(&v, database, page, 0, 0);
}

void hvis_page_split(uint8_t database, uint32_t page, uint32_t first_page, uint32_t count_and_shift,
                     uint32_t position) {
  PageSplitVisitor v(count_and_shift, position);
  page_cache()->move_page_handles(&v, database, page, first_page, 0);
}

void hvis_page_moved(uint8_t database, uint32_t page, uint32_t first_page, uint32_t count) {
  PageMovedVisitor v(count);
  page_cache()->move_page_handles(&v, database, page, first_page, 0);
}

namespace {

class CacheHandleNotifier final : public BtreeHandleNotifier {
 public:
  void entry_inserted(uint8_t database, uint32_t page, uint32_t count, uint32_t position) override {
    hvis_entry_inserted(database, page, count, position);
  }
  void entry_removed(uint8_t database, uint32_t page, uint32_t previous, uint32_t next, uint32_t count,
                     uint32_t position) override {
    hvis_entry_removed(database, page, previous, next, count, position);
  }
  void page_moved(uint8_t database, uint32_t page, uint32_t target, uint32_t count) override {
    hvis_page_moved(database, page, target, count);
  }
  void page_gone(uint8_t database, uint32_t page, uint32_t previous, uint32_t next) override {
    hvis_page_gone(database, page, previous, next);
  }
  void entries_split(uint8_t database, uint32_t page, uint32_t target, uint32_t count, uint32_t shift,
                     uint32_t position) override {
    // Both values must fit 16 bits: count 40 and shift 10 pack to 655400, which the visitor's
    // constructor splits again.
    hvis_page_split(database, page, target, (count & 0xffff) | (shift << 16), position);
  }
};

// Holds no state of its own, so one object can serve many indexes; callers get a plain pointer and
// must not delete it.
CacheHandleNotifier g_cache_notifier;

}  // namespace

BtreeHandleNotifier* btree_cache_handle_notifier() { return &g_cache_notifier; }
