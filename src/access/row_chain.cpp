// A table's chains of row pages: free-space hints, spare pages, placement of a piece,
// growth (one page or a run of 8), linking, release of emptied pages and the hints seeded
// when a table opens.
//
// The table lock is held only across changes of the in-memory chain figures and the
// attachment of a page handle; every pin is taken after the lock is released, and what the
// lock showed is checked again once the page is pinned.
#include <algorithm>
#include <utility>

#include "access/btree_handle_visitors.h"
#include "access/row_fix_internal.h"
#include "access/table_storage.h"
#include "cache/database_file.h"
#include "cache/page_bitmap.h"
#include "runtime/bitsets.h"
#include "runtime/fatal_error.h"

namespace {

// ---- hints (table lock held) ----

int32_t find_hint_locked(const PageChain* c, uint32_t page) {
  for (uint32_t i = 0; i < c->hint_count; ++i)
    if (c->hints[i].page == page) return static_cast<int32_t>(i);
  return -1;
}

void recompute_least_locked(PageChain* c) {
  c->least_free = 0;
  for (uint32_t i = 1; i < c->hint_count; ++i)
    if (c->hints[i].free < c->hints[c->least_free].free) c->least_free = i;
}

void remove_hint_locked(PageChain* c, uint32_t i) {
  c->hints[i] = c->hints[--c->hint_count];
  recompute_least_locked(c);
}

bool is_spare_locked(const PageChain* c, uint32_t page) {
  for (uint32_t i = 0; i < c->spare_count; ++i)
    if (c->spares[i] == page) return true;
  return false;
}

void remove_spare_locked(PageChain* c, uint32_t page) {
  for (uint32_t i = 0; i < c->spare_count; ++i) {
    if (c->spares[i] == page) {
      std::copy(c->spares + i + 1, c->spares + c->spare_count, c->spares + i);
      --c->spare_count;
      return;
    }
  }
}

bool worth_hint(const PageChain* c, uint32_t free) {
  return static_cast<int32_t>(free) - static_cast<int32_t>(ROW_STUB_LENGTH) >= static_cast<int32_t>(c->reserve);
}

void hint_update_locked(PageChain* c, uint32_t page, uint32_t free) {
  if (is_spare_locked(c, page)) return;
  bool worth = worth_hint(c, free);
  int32_t at = find_hint_locked(c, page);
  if (at >= 0) {
    if (!worth) {
      remove_hint_locked(c, static_cast<uint32_t>(at));
    } else {
      c->hints[at].free = static_cast<uint16_t>(free);
      recompute_least_locked(c);
    }
    return;
  }
  if (!worth) return;
  if (c->hint_count < CHAIN_MAX_HINTS) {
    c->hints[c->hint_count++] = FreeSpaceHint{page, static_cast<uint16_t>(free)};
    recompute_least_locked(c);
  } else if (free > c->hints[c->least_free].free) {
    c->hints[c->least_free] = FreeSpaceHint{page, static_cast<uint16_t>(free)};
    recompute_least_locked(c);
  }
}

// ---- page counts of a chain (table lock held) ----

void chain_count_add_locked(TableStorage* ts, PageChain* c, int32_t n) {
  if (c->page_count != CHAIN_COUNT_UNKNOWN) c->page_count += n;
  if (!ts->db->wide_table_ids) ++ts->chain_change_counter;
  ts->counters_changed = 1;
}

// Whether a pinned page is still a page of this table's chain (a hint may be stale).
bool page_is_ours(const uint8_t* page, const RowLayout* layout, const PageChain* chain, const TableStorage* ts) {
  return page_type(page) == PAGE_TYPE_ROW && page_owner(page) == page_owner_encode(layout->table_id) &&
         rowpg_in_overflow_chain(page) == (chain == &ts->overflow);
}

// The bookkeeping of a page this table's allocation added.
void count_new_page(TableStorage* ts, const RowLayout* layout, PageChain* chain, uint32_t page) {
  if (ts->page_set != nullptr) numset_add(ts->page_set, page);
  if (ts->page_bitmap != nullptr && chain == &ts->primary) {
    ts->page_bitmap->set(page);
    QueueLockGuard g(&ts->lock);
    ts->counters_changed = 1;
  }
  // The cache counts the page for the table once the new page's fix ends (its bytes name
  // the table then); the table's entry is made here, outside the cache's locks.
  if (!layout->temporary) tabpages_ensure(ts->db->page_counts, layout->table_id);
}

// A new page of the table, formatted and fixed for update (links as given).
PageWriteGuard chain_new_page(TableStorage* ts, const RowLayout* layout, PageChain* chain, uint32_t back, uint32_t next) {
  PageWriteGuard g = dbf_new_page(ts->db->cache_number, layout->temporary ? FIRST_TEMPORARY_PAGE : 0);
  rowpg_format_page(g.data(), ts->db, layout->table_id, chain == &ts->overflow, back, next);
  count_new_page(ts, layout, chain, g.page());
  return g;
}

// Page `index` of a run the file gave, formatted and fixed for update (links 0).
PageWriteGuard run_page(TableStorage* ts, const RowLayout* layout, PageChain* chain, DatabaseFile* file,
                        uint32_t index) {
  PageWriteGuard g = dbf_new_page_header(file, index, false);
  rowpg_format_page(g.data(), ts->db, layout->table_id, chain == &ts->overflow, 0, 0);
  count_new_page(ts, layout, chain, g.page());
  return g;
}

// The chain's last page fixed for update, or none when the chain is empty. The lock is
// not held while waiting for the pin; the page is checked to be the last once pinned.
PageWriteGuard fix_chain_last(TableStorage* ts, PageChain* chain) {
  for (;;) {
    PageHandle h;
    cache_handle_init(&h);
    uint32_t last;
    {
      QueueLockGuard g(&ts->lock);
      last = chain->last;
      if (last == 0) return PageWriteGuard();
      cache_handle_reference(&h, ts->db->cache_number, last);
    }
    PageWriteGuard f = rowfix_pin_handle_for_update(&h, ts->db);
    if (!f) continue;
    bool still;
    {
      QueueLockGuard g(&ts->lock);
      still = chain->last == last;
    }
    if (still) return f;
  }
}

// Links a run of n pages (first page fixed, its links inside the run already set) at the
// end of the chain.
void chain_link_pages(TableStorage* ts, PageChain* chain, uint8_t* first, uint32_t last_page, int32_t n,
                const uint32_t* spares, uint32_t spare_count) {
  uint32_t first_page = page_number(first);
  for (;;) {
    PageWriteGuard tail = fix_chain_last(ts, chain);
    QueueLockGuard g(&ts->lock);
    if (!tail) {
      if (chain->last != 0) continue;  // another task made the chain meanwhile
      page_set_back(first, 0);
      chain->first = first_page;
    } else {
      page_set_back(first, tail.page());
      page_set_next(tail.data(), first_page);
    }
    chain->last = last_page;
    chain_count_add_locked(ts, chain, n);
    for (uint32_t i = 0; i < spare_count && chain->spare_count < CHAIN_MAX_SPARES; ++i)
      chain->spares[chain->spare_count++] = spares[i];
    return;
  }
}

// A run of 8 new pages linked at the end of the chain; page 0 is answered fixed, pages 1
// to 7 become spares (page 1 taken first).
PageWriteGuard alloc_run(TableStorage* ts, const RowLayout* layout, PageChain* chain) {
  {
    uint32_t spare = 0;
    {
      QueueLockGuard g(&ts->lock);
      if (chain->spare_count > 0) spare = chain->spares[--chain->spare_count];
    }
    if (spare != 0) {
      // A spare seeded at open was read from the file: a damaged one is left alone.
      PageWriteGuard f = rowfix_update_linked(ts->db, spare);
      if (f && page_is_ours(f.data(), layout, chain, ts) && rowpg_slot_count(f.data()) == 0) return f;
      // No longer a spare of ours: grow instead.
    }
  }
  PageWriteGuard frames[CHAIN_RUN_PAGES];
  uint32_t pages[CHAIN_RUN_PAGES];
  // Consecutive pages when the file can give a whole run, else single pages.
  DatabaseFile* file = layout->temporary ? nullptr : db_file_of_page(ts->db->cache_number, 0);
  const uint32_t run = file != nullptr ? dbf_alloc_run8(file) : 0;
  for (uint32_t i = 0; i < CHAIN_RUN_PAGES; ++i) {
    frames[i] = run != 0 ? run_page(ts, layout, chain, file, run + i) : chain_new_page(ts, layout, chain, 0, 0);
    pages[i] = frames[i].page();
  }
  for (uint32_t i = 0; i < CHAIN_RUN_PAGES; ++i) {
    if (i > 0) page_set_back(frames[i].data(), pages[i - 1]);
    page_set_next(frames[i].data(), i + 1 < CHAIN_RUN_PAGES ? pages[i + 1] : 0);
  }
  for (uint32_t i = 1; i < CHAIN_RUN_PAGES; ++i) frames[i].release();
  uint32_t spares[CHAIN_RUN_PAGES - 1];
  for (uint32_t i = 0; i < CHAIN_RUN_PAGES - 1; ++i) spares[i] = pages[CHAIN_RUN_PAGES - 1 - i];
  chain_link_pages(ts, chain, frames[0].data(), pages[CHAIN_RUN_PAGES - 1], CHAIN_RUN_PAGES, spares, CHAIN_RUN_PAGES - 1);
  return std::move(frames[0]);
}

// A page for a piece when no hint served: a spare, a run or one new page.
PageWriteGuard grow_chain(TableStorage* ts, const RowLayout* layout, PageChain* chain) {
  if (!layout->grow_at_end && rowpg_needs_spare_runs(ts, layout, chain)) return alloc_run(ts, layout, chain);
  PageWriteGuard f = chain_new_page(ts, layout, chain, 0, 0);
  chain_link_pages(ts, chain, f.data(), f.page(), 1, nullptr, 0);
  return f;
}

void put_into(RowLocator* out, PageWriteGuard* held, TableStorage* ts, PageChain* chain, PageWriteGuard f,
              uint8_t slot, uint16_t word, const RowCountChange* counts) {
  out->page = f.page();
  out->slot = slot;
  out->frame = f.frame();
  out->piece = rowpg_put_piece(f.data(), slot, word);
  rowpg_hint_update(ts, chain, out->page, rowpg_free_space(f.data()), counts);
  *held = std::move(f);
}

// Tells the handles of a released page that it is gone: they are left without a page.
class ReleasedPageVisitor final : public PageHandleVisitor {
 public:
  int visit(PageHandle*) override { return HANDLE_VISIT_TO_FIRST; }
};

// The scans' handles on a released page (those with a scan state, chain order): forward
// scans go on at the next page's first slot, backward ones at the previous page's last,
// both told that their row went.
class ScanPageGoneVisitor final : public PageHandleVisitor {
 public:
  int visit(PageHandle* h) override {
    if ((h->flags & HVIS_STATE_MASK) == 0 || (h->flags & (HANDLE_ATTACHED_BY_FIX | HVIS_BITMAP_ORDER)))
      return HANDLE_VISIT_STAY;
    cache_handle_set_flags(h, static_cast<uint16_t>(h->flags | HVIS_REMOVED));  // read by its owner without the lock
    if (h->flags & HVIS_BACKWARD) {
      h->position = HVIS_POSITION_UNSET;
      return HANDLE_VISIT_TO_FIRST;
    }
    h->position = 0;
    return HANDLE_VISIT_TO_SECOND;
  }
};

}  // namespace

bool rowpg_needs_spare_runs(TableStorage* ts, const RowLayout* layout, const PageChain* chain) {
  // The spare and page counts change under the table lock whenever another task links or
  // releases a page of the chain, so they are read under it too.
  uint32_t spares;
  int32_t pages;
  {
    QueueLockGuard g(&ts->lock);
    spares = chain->spare_count;
    pages = chain->page_count;
  }
  if (spares > 0) return true;
  bool big = pages == CHAIN_COUNT_UNKNOWN || pages >= static_cast<int32_t>(CHAIN_RUN_PAGES);
  return big && layout->user_table && ts->db->page_runs;
}

void rowpg_hint_update(TableStorage* ts, PageChain* chain, uint32_t page, uint32_t free, const RowCountChange* counts) {
  QueueLockGuard g(&ts->lock);
  hint_update_locked(chain, page, free);
  if (counts != nullptr) rowpg_apply_counts_locked(ts, *counts);
}

void rowpg_place_piece(RowLocator* out, PageWriteGuard* held, TableStorage* ts, const RowLayout* layout,
                       PageChain* chain, uint16_t flags, uint32_t payload, const RowCountChange* counts) {
  RowStoreDb* db = ts->db;
  if (payload > db->largest_piece) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG);
  const uint32_t size = rowpg_piece_size(payload, flags);
  if (size > PIECE_LENGTH_MASK) fatal_internal_error(CHECK_ROWPG_PIECE_TOO_LONG, "piece length field");
  const uint16_t word = static_cast<uint16_t>(flags | size);
  const int32_t need = static_cast<int32_t>(size + 2);

  if (layout->grow_at_end && chain == &ts->primary) {
    PageWriteGuard f = fix_chain_last(ts, chain);
    if (f) {
      uint32_t free = rowpg_free_space(f.data());
      bool fits = rowpg_slot_count(f.data()) == 0 ||
                  static_cast<int32_t>(free) - need >= static_cast<int32_t>(chain->reserve);
      uint8_t slot = fits ? rowpg_take_free_slot(f.data(), size) : ROW_SLOT_NONE;
      if (slot != ROW_SLOT_NONE) {
        put_into(out, held, ts, chain, std::move(f), slot, word, counts);
        return;
      }
      rowpg_hint_update(ts, chain, f.page(), fits ? 0 : free);
      f.release();
    }
    PageWriteGuard n = chain_new_page(ts, layout, chain, 0, 0);
    chain_link_pages(ts, chain, n.data(), n.page(), 1, nullptr, 0);
    uint8_t slot = rowpg_first_free_slot(n.data());
    put_into(out, held, ts, chain, std::move(n), slot, word, counts);
    return;
  }

  for (;;) {
    PageHandle h;
    cache_handle_init(&h);
    {
      QueueLockGuard g(&ts->lock);
      int32_t chosen = -1;
      for (uint32_t i = 0; i < chain->hint_count;) {
        int32_t f = chain->hints[i].free;
        if (f - static_cast<int32_t>(ROW_STUB_LENGTH) < static_cast<int32_t>(chain->reserve)) {
          remove_hint_locked(chain, i);
          i = 0;
          continue;
        }
        if (static_cast<uint32_t>(f) >= db->usable || f - need >= static_cast<int32_t>(chain->reserve)) {
          chosen = static_cast<int32_t>(i);
          break;
        }
        ++i;
      }
      if (chosen < 0) break;
      uint32_t page = chain->hints[chosen].page;
      remove_hint_locked(chain, static_cast<uint32_t>(chosen));
      cache_handle_reference(&h, db->cache_number, page);
    }
    PageWriteGuard f = rowfix_pin_handle_for_update(&h, db);
    if (!f || !page_is_ours(f.data(), layout, chain, ts)) continue;
    uint32_t free = rowpg_free_space(f.data());
    if (free >= static_cast<uint32_t>(need)) {
      uint8_t slot = rowpg_take_free_slot(f.data(), size);
      if (slot != ROW_SLOT_NONE) {
        put_into(out, held, ts, chain, std::move(f), slot, word, counts);
        return;
      }
    }
    rowpg_hint_update(ts, chain, f.page(), free >= static_cast<uint32_t>(need) ? 0 : free);
  }

  PageWriteGuard f = grow_chain(ts, layout, chain);
  uint8_t slot = rowpg_first_free_slot(f.data());
  put_into(out, held, ts, chain, std::move(f), slot, word, counts);
}

void rowpg_release_page(TableStorage* ts, const RowLayout* layout, PageWriteGuard frame) {
  RowStoreDb* db = ts->db;
  const uint32_t page = frame.page();
  PageWriteGuard next_frame;
  // Pin the next page before the page itself again (pages are pinned right to left), and
  // check both links and the emptiness once both are held: other tasks may have inserted
  // into the page or relinked its neighbours in between. A handle keeps the page in view
  // while it is not pinned: when the page is released meanwhile, the pin fails.
  while (page_next(frame.data()) != 0) {
    uint32_t next = page_next(frame.data());
    PageHandle h;
    cache_handle_init(&h);
    cache_handle_attach_pinned(&h, frame.detach());
    cache_handle_unpin(&h);
    // Links read from the page: a damaged neighbour keeps the emptied page in its chain.
    next_frame = rowfix_update_linked(db, next);
    if (!next_frame) {
      cache_handle_release(&h);
      return;
    }
    frame = rowfix_pin_handle_for_update(&h, db);
    if (!frame) return;
    if (rowpg_slot_count(frame.data()) != 0 ||
        !page_is_ours(frame.data(), layout, tstore_chain_of(ts, frame.data()), ts))
      return;
    if (page_back(next_frame.data()) == page && page_next(frame.data()) == next) break;
    next_frame.release();
  }
  uint8_t* data = frame.data();
  PageChain* chain = tstore_chain_of(ts, data);
  const uint32_t back = page_back(data);
  const uint32_t next = page_next(data);
  PageWriteGuard back_frame;
  if (back != 0) {
    back_frame = rowfix_update_linked(db, back);
    if (!back_frame || page_next(back_frame.data()) != page) return;
  }
  if (next_frame) page_set_back(next_frame.data(), back);
  if (ts->page_set != nullptr) numset_remove(ts->page_set, page);
  if (back_frame) page_set_next(back_frame.data(), next);
  {
    QueueLockGuard g(&ts->lock);
    if (next == 0) chain->last = back;
    if (back == 0) chain->first = next;
    int32_t at = find_hint_locked(chain, page);
    if (at >= 0) remove_hint_locked(chain, static_cast<uint32_t>(at));
    remove_spare_locked(chain, page);
    chain_count_add_locked(ts, chain, -1);
    if (ts->page_bitmap != nullptr && chain == &ts->primary) ts->page_bitmap->clear(page);
  }
  // Scans standing on the page go on at its neighbours (sent to no page they would lose
  // their place); then every other handle (placements waiting to pin it) loses the page,
  // so its pin fails.
  ScanPageGoneVisitor scans;
  page_cache()->move_page_handles(&scans, db->cache_number, page, back, next);
  PageBitmap* bitmap;
  {
    QueueLockGuard g(&ts->lock);
    bitmap = chain == &ts->primary ? ts->page_bitmap : nullptr;
  }
  if (bitmap != nullptr) {
    // Scans in page-number order go on at the set's neighbours of the page.
    PageGoneVisitor in_order(1);
    bitmap->move_handles(&in_order, db->cache_number, page);
  }
  ReleasedPageVisitor gone;
  page_cache()->move_page_handles(&gone, db->cache_number, page, 0, 0);
  DatabaseFile* file = db_file_of_page(db->cache_number, page);
  if (file == nullptr) fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "page without file");
  dbf_free_page(file, std::move(frame));
}

uint32_t rowpg_check_chain_ends(const TableStorage* ts, const RowLayout* layout) {
  for (const PageChain* chain : {&ts->primary, &ts->overflow}) {
    if (chain->damaged_end != 0) return rowfix_report_damaged(ts->db, layout, chain->damaged_end);
  }
  return 0;
}

void rowpg_hints_rebuild(TableStorage* ts, const RowLayout* layout, PageChain* chain) {
  RowStoreDb* db = ts->db;
  uint32_t first, last;
  {
    QueueLockGuard g(&ts->lock);
    chain->hint_count = 0;
    chain->spare_count = 0;
    chain->least_free = 0;
    chain->damaged_end = 0;
    first = chain->first;
    last = chain->last;
    if (last == 0) return;
  }
  // The ends are named by the table's definition: read as links once here, since the
  // placements and the chain's growth fix them plainly. A damaged end is no hint, and
  // nothing is placed on the chain: rowpg_check_chain_ends refuses the change and marks the
  // database damaged when one is asked for.
  for (const uint32_t end : {first, last}) {
    PageReadGuard f = rowfix_read_linked(db, end);
    if (f && page_is_ours(f.data(), layout, chain, ts)) continue;
    f.release();
    QueueLockGuard g(&ts->lock);
    chain->damaged_end = end;
    return;
  }
  {
    QueueLockGuard g(&ts->lock);
    chain->hints[chain->hint_count++] = FreeSpaceHint{first, static_cast<uint16_t>(db->usable)};
    if (last != first) chain->hints[chain->hint_count++] = FreeSpaceHint{last, static_cast<uint16_t>(db->usable)};
  }
  if (!rowpg_needs_spare_runs(ts, layout, chain)) return;
  // The trailing empty pages of a chain that grows by runs are its spares again (never its
  // first page); the last page is taken last.
  uint32_t page = last;
  uint32_t taken = 0;
  while (page != 0 && taken < CHAIN_MAX_SPARES) {
    // A damaged page ends the seeding here: the readers that reach it report it.
    PageReadGuard f = rowfix_read_linked(db, page);
    if (!f) break;
    bool empty = rowpg_slot_count(f.data()) == 0 && page_is_ours(f.data(), layout, chain, ts);
    uint32_t back = page_back(f.data());
    f.release();
    if (!empty || back == 0) break;
    {
      QueueLockGuard g(&ts->lock);
      int32_t at = find_hint_locked(chain, page);
      if (at >= 0) remove_hint_locked(chain, static_cast<uint32_t>(at));
      chain->spares[chain->spare_count++] = page;
    }
    ++taken;
    page = back;
  }
}
