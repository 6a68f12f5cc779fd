// The few places where the row layer fixes, pins and unfixes row pages. Every fix checks
// the page before the caller reads an offset or a length from it.
//
// Thread-safety: as the page cache's fixes; the caller owns the pin it gets.
#pragma once

#include <cstdint>

#include "access/row_page.h"
#include "cache/page_cache.h"
#include "runtime/fatal_error.h"

// Checks a fixed page; a page that fails gives its pin back before the check ends the task,
// so that the unwinding leaves no page pinned.
inline void rowfix_check(CacheFrame* f, const RowStoreDb* db) {
  if (f->data != nullptr && rowpg_page_is_sound(f->data, db)) return;
  page_cache()->unfix(f);
  rowpg_check_page(f->data, db);
  fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE);
}

// The piece of a slot of a fixed, checked page (internal error 200601, pin given back).
inline uint8_t* rowfix_piece_at(CacheFrame* f, uint32_t slot) {
  uint8_t* page = f->data;
  if (slot < rowpg_slot_count(page) && rowpg_slot_offset(page, slot) != 0) return rowpg_piece_at(page, slot);
  page_cache()->unfix(f);
  fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR);
}

// Fixes a row page for reading (temporary pages, which are never shared, for writing).
inline CacheFrame* rowfix_read(const RowStoreDb* db, uint32_t page) {
  PageCache* c = page_cache();
  CacheFrame* f = page >= FIRST_TEMPORARY_PAGE ? c->fix_for_write(db->cache_number, page)
                                               : c->fix_for_read(db->cache_number, page);
  rowfix_check(f, db);
  return f;
}

// Fixes a row page for update (the before-update hook has run).
inline CacheFrame* rowfix_update(const RowStoreDb* db, uint32_t page) {
  CacheFrame* f = page_cache()->fix_for_update(db->cache_number, page);
  rowfix_check(f, db);
  return f;
}

inline void rowfix_unfix(CacheFrame* f) { page_cache()->unfix(f); }

// Pins a page through a handle attached to it while the table lock was held: the pin fails
// (nullptr) when the page was released meanwhile (its handles were sent away). On success
// the before-update hook has run, the pin is the caller's and the handle is released.
inline CacheFrame* rowfix_pin_handle_for_update(PageHandle* handle) {
  if (cache_handle_pin(handle, PIN_WRITE) == nullptr) {
    cache_handle_release(handle);
    return nullptr;
  }
  CacheFrame* f = handle->frame;
  if (f->data == nullptr) {
    cache_handle_release(handle);
    return nullptr;
  }
  cache_handle_before_update(handle);
  // Take the pin from the handle, then let the handle go.
  handle->flags &= static_cast<uint16_t>(~HANDLE_PINNED);
  cache_handle_release(handle);
  return f;
}
