// The few places where the row layer fixes and pins row pages. Pages are held through the
// cache's page guards, so every path (an internal check's unwinding included) gives its
// fixes up; every fix checks the page before the caller reads an offset or a length from it.
//
// Thread-safety: as the page cache's fixes; a guard belongs to the task that fixed it.
#pragma once

#include <cstdint>

#include "access/row_page.h"
#include "cache/page_cache.h"
#include "cache/page_guard.h"
#include "runtime/fatal_error.h"

class TableStorage;
struct RowLayout;

// Whether bytes the caller holds pinned, just fixed and not changed under that pin, carry
// the check mark (`seen`: the frame's version read under the pin): marked (no write pin
// since), or held under the caller's own write pin (the cache serves temporary pages with
// write pins, reads included) that was granted on marked bytes and is the frame's only pin.
// The grant took the mark away: the owner gives it back, so that the bytes keep it once its
// pin goes (and the scan may look at them without a pin meanwhile).
inline bool rowfix_marked(CacheFrame* frame, uint32_t seen) {
  if ((seen & 1u) != 0) return true;
  if ((seen & 6u) != 6u || static_cast<uint16_t>(frame->pin_count) != 1) return false;
  cache_frame_vouch_checked(frame);
  return true;
}

// Marks bytes the caller found sound under its pin, unchanged since it fixed them: a read
// pin's check is noted; under the caller's own write pin (its only pin) the owner vouches
// for them. A page the task itself holds is then not walked again at its next fix, while a
// page read from the file (a new version, unmarked) is checked once when it is read.
inline void rowfix_note_checked(CacheFrame* frame, uint32_t seen) {
  if ((seen & 4u) == 0) cache_frame_note_checked(frame, seen);
  else cache_frame_vouch_checked(frame);
}

// Checks a row page the caller holds pinned, unless its frame carries the check mark: then
// the page passed the check and its bytes have not changed since (every change of them, a
// write pin included, clears the mark). A page checked under a read pin is marked.
inline void rowfix_check(CacheFrame* frame, const uint8_t* page, const RowStoreDb* db) {
  if (frame == nullptr || page == nullptr) fatal_internal_error(CHECK_ROWPG_NO_DATA);
  const uint32_t seen = cache_frame_version(frame);
  // The type first: a mark is vouched for only on a row page.
  if (page_type(page) == PAGE_TYPE_ROW && rowfix_marked(frame, seen)) return;
  rowpg_check_page(page, db);
  rowfix_note_checked(frame, seen);
}

// Checks a row page the caller holds with a write pin, unless the page carried the check
// mark when the pin was granted (nothing but the owner changed it since).
inline void rowfix_check_update(CacheFrame* frame, const uint8_t* page, const RowStoreDb* db) {
  if (frame == nullptr || page == nullptr) fatal_internal_error(CHECK_ROWPG_NO_DATA);
  if (cache_frame_checked_at_grant(frame) && page_type(page) == PAGE_TYPE_ROW) return;
  rowpg_check_page(page, db);
}

// Vouches for a row page held with a write pin before its pin goes: the page was checked
// when fixed (or made by the caller) and changed since only by the row layer's own steps,
// which keep a page sound (a piece put or written inside its place). The next fix then
// need not check it again.
inline void rowfix_vouch(CacheFrame* frame) {
  if (frame != nullptr) cache_frame_vouch_checked(frame);
}

// Fixes a row page for reading. Temporary pages (never shared) are fixed for writing, as
// the cache serves them; the guard gives either pin up the same way.
inline PageReadGuard rowfix_read(const RowStoreDb* db, uint32_t page) {
  PageCache* c = page_cache();
  PageReadGuard g = page >= FIRST_TEMPORARY_PAGE ? PageReadGuard(c, c->fix_for_write(db->cache_number, page))
                                                 : c->fix_read(db->cache_number, page);
  rowfix_check(g.frame(), g.data(), db);
  return g;
}

// Fixes a row page for update (the before-update hook has run).
inline PageWriteGuard rowfix_update(const RowStoreDb* db, uint32_t page) {
  PageWriteGuard g = page_cache()->fix_update(db->cache_number, page);
  rowfix_check_update(g.frame(), g.data(), db);
  return g;
}

// Damaged file bytes are refused, not stopped at. Whether a row page the caller holds pinned
// is a sound row page (the check mark counts as above; a page checked now is marked).
inline bool rowfix_sound(CacheFrame* frame, const uint8_t* page, const RowStoreDb* db) {
  const uint32_t seen = cache_frame_version(frame);
  if (page_type(page) != PAGE_TYPE_ROW) return false;
  if (rowfix_marked(frame, seen)) return true;
  if (!rowpg_page_is_sound(page, db)) return false;
  rowfix_note_checked(frame, seen);
  return true;
}

// Fixes a row page whose number was read from the file (a chain link, a table's first or
// last page, a row's locator in an index entry or a piece's link) for reading: an empty
// guard when the page lies outside its file, is the header page, holds another page's
// image, is freed, fails the cache's count check or is not a sound row page. The caller
// reports the damage (rowfix_report_damaged) and ends its step with that error.
inline PageReadGuard rowfix_read_linked(const RowStoreDb* db, uint32_t page) {
  PageCache* c = page_cache();
  PageReadGuard g = page >= FIRST_TEMPORARY_PAGE ? PageReadGuard(c, c->fix_for_write_linked(db->cache_number, page))
                                                 : c->fix_read_linked(db->cache_number, page);
  if (g && !rowfix_sound(g.frame(), g.data(), db)) g.release();
  return g;
}

// The same for update (the before-update hook has run on a page that passed).
inline PageWriteGuard rowfix_update_linked(const RowStoreDb* db, uint32_t page) {
  PageCache* c = page_cache();
  PageWriteGuard g(c, c->fix_for_write_linked(db->cache_number, page));
  if (!g) return g;
  if (page_type(g.data()) != PAGE_TYPE_ROW ||
      (!cache_frame_checked_at_grant(g.frame()) && !rowpg_page_is_sound(g.data(), db))) {
    g.release();
    return g;
  }
  g.mark_changed();
  return g;
}


// Records error 292 for a damaged row page of a table (message 9623: the table's name,
// else its number, and the page), marks the database damaged (dbf_mark_damaged) and
// answers ERR_TEXT_GENERATION.
uint32_t rowfix_report_damaged(const RowStoreDb* db, const RowLayout* layout, uint32_t page);
// The same for a page no table layout is at hand for (the header page's list, a page whose
// owner is asked): the table is named by its owner word.
uint32_t rowfix_report_damaged_owner(const RowStoreDb* db, uint32_t owner, uint32_t page);

// The piece of a slot of a checked page (internal error 200601 for an empty slot or one
// beyond the slot count).
inline uint8_t* rowfix_piece_at(const uint8_t* page, uint32_t slot) {
  return rowpg_piece_at(const_cast<uint8_t*>(page), slot);
}

// A walk over one row's pieces under fixes of one kind (rowfix_read_linked, or
// rowfix_update for a row the caller found sound first): the fixed piece, its payload
// bounds and the hops taken. The pieces' links come from the file: a page the fix refuses,
// an empty or missing slot, a broken link, a walk past the caller's limit or a piece of
// another row answers false with nothing fixed (`damaged_page` names the page), and the
// caller reports the damage.
template <class Guard, Guard (*FixPage)(const RowStoreDb*, uint32_t)>
struct RowPieceCursor {
  explicit RowPieceCursor(const RowStoreDb* database) : db(database) {}
  const RowStoreDb* db;
  Guard page;
  uint8_t* pos = nullptr;
  uint8_t* end = nullptr;
  uint16_t word = 0;
  uint32_t hops = 0;
  uint32_t damaged_page = 0;
  // With a value, every piece must lie on a page of this owner (page_owner_encode).
  uint16_t owner = 0;
  bool check_owner = false;

  // Fixes the piece of a slot, whatever its kind.
  [[nodiscard]] bool fix_any(uint32_t number, uint8_t slot) {
    page = FixPage(db, number);
    if (!page || slot >= rowpg_slot_count(page.data()) || rowpg_slot_offset(page.data(), slot) == 0 ||
        (check_owner && page_owner(page.data()) != owner))
      return refuse(number);
    uint8_t* p = rowfix_piece_at(page.data(), slot);
    word = piece_word(p);
    pos = p + piece_payload_offset(p);
    end = p + (word & PIECE_LENGTH_MASK);
    return true;
  }
  // Fixes the piece of a slot, which must be a row's continuation piece or must not be.
  [[nodiscard]] bool fix(uint32_t number, uint8_t slot, bool continuation) {
    if (!fix_any(number, slot)) return false;
    if (continuation != ((word & PIECE_CONTINUATION) != 0)) return refuse(number);
    return true;
  }
  // Moves to the next piece of the row; false when the row has none or the link is
  // damaged (then `damaged_page` is set).
  [[nodiscard]] bool next_piece(uint32_t limit) {
    if (!(word & PIECE_CONTINUED)) return false;
    uint8_t* p = end - (word & PIECE_LENGTH_MASK);
    uint32_t number = piece_next_page(p);
    uint8_t slot = piece_next_slot(p);
    const uint32_t from = page.page();
    page.release();
    if (number == 0 || slot == ROW_SLOT_NONE || ++hops > limit) return refuse(from);
    return fix(number, slot, true);
  }
  bool damaged() const { return damaged_page != 0; }
  void release() { page.release(); }

 private:
  bool refuse(uint32_t number) {
    page.release();
    damaged_page = number != 0 ? number : 1;
    pos = end = nullptr;
    word = 0;
    return false;
  }
};

// Whether a row's pieces hold its values where the row read looks for them (null bitmap,
// every present value inside its piece): the read without its internal checks, for the
// table check, which walked the row's pieces first (their pages sound, their links inside
// the table).
bool rowfix_row_readable(const RowLocator* row, const TableStorage* ts, const RowLayout* layout);

// Whether a row named by a locator read from the file (an index entry's row id) can be read
// without a stop: every piece on a sound page of the table, reached through links that
// hold, with its values where the read looks for them. The walk fixes pages as links.
bool rowfix_row_sound(const RowLocator* row, const TableStorage* ts, const RowLayout* layout);

// Column `column` of such a row read into `node` (EXPR_NULL set, no value held) with the
// checks rowfix_row_sound makes: the pieces walked as links first, then one pass over the
// row that checks every value's place and reads only this one. 0, or ERR_TEXT_GENERATION
// with the damage reported (error 292 naming the row's page; a long value's damaged chain
// by its read); the node holds no value then.
uint32_t rowfix_read_sound_column(const RowLocator* row, const TableStorage* ts, const RowLayout* layout,
                                  uint32_t column, ExprNode* node);

// Pins a page through a handle attached to it while the table lock was held: the pin fails
// (empty guard) when the page was released meanwhile (its handles were sent away). On
// success the before-update hook has run and the page has been checked; the handle is
// released either way.
inline PageWriteGuard rowfix_pin_handle_for_update(PageHandle* handle, const RowStoreDb* db) {
  PageWriteGuard g;
  // The pin is taken and the handle goes under one hold of the bucket lock.
  if (CacheFrame* f = cache_handle_pin_for_update_and_release(handle); f != nullptr) g = PageWriteGuard(page_cache(), f);
  if (g && g.data() == nullptr) g.release();
  if (g) rowfix_check_update(g.frame(), g.data(), db);
  return g;
}
