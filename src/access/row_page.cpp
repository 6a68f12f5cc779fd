// Row page format: sizes, the page check, and the changes of one page held with a write pin.
#include "access/row_page.h"

#include <cstring>

#include "runtime/fatal_error.h"

void rowpg_storage_sizes(RowStoreDb* db, uint32_t page_size) {
  db->page_size = page_size;
  db->usable = page_size - PAGE_HEADER_SIZE;
  db->entries4 = (page_size - 24) / 4;
  db->largest_piece = page_size <= 4096 ? page_size - 29 : ROW_LARGE_PAGE_PIECE;
}

namespace {

constexpr uint32_t MARK_WORDS = (32768 - PAGE_HEADER_SIZE + 63) / 64;

// The first empty slot (offset 0) below `slots`, or `slots` when every one holds a piece.
// An appending table fills its page's slots in order, so a search one slot at a time cost
// every insert a walk over all the slots before it: four slot words are tested at once
// (a word holds a zero half when the borrow of subtracting 1 from each half reaches that
// half's top bit while the half's own top bit was clear; the lowest such half is exactly
// the first zero, since a borrow only runs upwards from a zero half).
uint32_t first_empty_slot(const uint8_t* page, uint32_t slots, uint32_t from = 0) {
  const uint8_t* table = page + PAGE_HEADER_SIZE;
  uint32_t s = from;
  for (; s + 4 <= slots; s += 4) {
    uint64_t w;
    std::memcpy(&w, table + 2 * s, sizeof w);
    const uint64_t zero = (w - 0x0001000100010001ULL) & ~w & 0x8000800080008000ULL;
    if (zero != 0) return s + static_cast<uint32_t>(__builtin_ctzll(zero)) / 16;
  }
  for (; s < slots; ++s)
    if (rowpg_slot_offset(page, s) == 0) return s;
  return slots;
}

}  // namespace

bool rowpg_page_is_sound(const uint8_t* page, const RowStoreDb* db) {
  if (page_type(page) != PAGE_TYPE_ROW) return false;
  const uint32_t usable = db->usable;
  const uint32_t slots = rowpg_slot_count(page);
  const uint32_t start = rowpg_data_start(page);
  if (slots > ROW_MAX_SLOTS || start > usable || 2 * slots > start) return false;
  // Walk the packed pieces from the data start to the end, marking where each begins. No
  // piece is shorter than a stub or longer than the largest piece the page allows.
  const uint8_t* area = page + PAGE_HEADER_SIZE;
  const uint32_t most = db->largest_piece + PIECE_HEADER_SIZE + PIECE_LINK_SIZE;
  // Only the words from the data start on are used (a slot below it is refused first).
  uint64_t marks[MARK_WORDS];
  const uint32_t words = (usable + 63) / 64;
  std::memset(marks + start / 64, 0, (words - start / 64) * sizeof(uint64_t));
  uint32_t pieces = 0;
  for (uint32_t at = start; at < usable;) {
    if (usable - at < ROW_STUB_LENGTH) return false;
    uint32_t length = piece_length(area + at);
    if (length < ROW_STUB_LENGTH || length > most || length > usable - at) return false;
    marks[at / 64] |= uint64_t{1} << (at % 64);
    ++pieces;
    at += length;
  }
  // Each piece is named by exactly one slot, and each used slot names a piece.
  uint32_t used = 0;
  for (uint32_t s = 0; s < slots; ++s) {
    uint32_t offset = rowpg_slot_offset(page, s);
    if (offset == 0) continue;
    if (offset < start || offset >= usable) return false;
    uint64_t bit = uint64_t{1} << (offset % 64);
    if ((marks[offset / 64] & bit) == 0) return false;
    marks[offset / 64] &= ~bit;
    ++used;
  }
  return used == pieces;
}

void rowpg_check_page(const uint8_t* page, const RowStoreDb* db) {
  if (page == nullptr) fatal_internal_error(CHECK_ROWPG_NO_DATA);
  if (!rowpg_page_is_sound(page, db)) fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "row page layout");
}

uint8_t* rowpg_piece_at(uint8_t* page, uint32_t slot) {
  if (page_type(page) != PAGE_TYPE_ROW || slot >= rowpg_slot_count(page))
    fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR);
  uint16_t offset = rowpg_slot_offset(page, slot);
  if (offset == 0) fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR);
  return page + PAGE_HEADER_SIZE + offset;
}

void rowpg_format_page(uint8_t* page, const RowStoreDb* db, uint32_t table_id, bool overflow,
                       uint32_t back, uint32_t next) {
  uint16_t word = static_cast<uint16_t>((page_type_word(page) & ~(PAGE_TYPE_MASK | PAGE_FLAG_OVERFLOW_CHAIN)) |
                                        PAGE_TYPE_ROW | (overflow ? PAGE_FLAG_OVERFLOW_CHAIN : 0));
  page_set_type_word(page, word);
  page_set_count(page, 0);
  page_set_area(page, static_cast<uint16_t>(db->usable));
  page_set_back(page, back);
  page_set_next(page, next);
  page_set_owner(page, table_id);
}

uint8_t rowpg_first_free_slot(uint8_t* page) {
  uint32_t slots = rowpg_slot_count(page);
  if (const uint32_t s = first_empty_slot(page, slots); s < slots) return static_cast<uint8_t>(s);
  if (slots >= ROW_MAX_SLOTS) return ROW_SLOT_NONE;
  rowpg_set_slot_offset(page, slots, 0);
  page_set_count(page, static_cast<uint16_t>(slots + 1));
  return static_cast<uint8_t>(slots);
}

uint8_t rowpg_take_free_slot(uint8_t* page, uint32_t size) {
  const uint32_t slots = rowpg_slot_count(page);
  const uint32_t free = rowpg_free_space(page);
  if (const uint32_t s = first_empty_slot(page, slots); s < slots)
    return free >= size ? static_cast<uint8_t>(s) : ROW_SLOT_NONE;
  if (slots >= ROW_MAX_SLOTS || free < size + 2) return ROW_SLOT_NONE;
  rowpg_set_slot_offset(page, slots, 0);
  page_set_count(page, static_cast<uint16_t>(slots + 1));
  return static_cast<uint8_t>(slots);
}

uint8_t rowpg_take_free_slot_after(uint8_t* page, uint32_t size, uint32_t* filled) {
  const uint32_t slots = rowpg_slot_count(page);
  const uint32_t free = rowpg_free_space(page);
  const uint32_t s = first_empty_slot(page, slots, *filled < slots ? *filled : slots);
  uint8_t slot = ROW_SLOT_NONE;
  if (s < slots) {
    if (free >= size) slot = static_cast<uint8_t>(s);
  } else if (slots < ROW_MAX_SLOTS && free >= size + 2) {
    rowpg_set_slot_offset(page, slots, 0);
    page_set_count(page, static_cast<uint16_t>(slots + 1));
    slot = static_cast<uint8_t>(slots);
  }
  *filled = slot != ROW_SLOT_NONE ? uint32_t{slot} + 1 : s;
  return slot;
}

bool rowpg_has_room(const uint8_t* page, uint32_t size) {
  uint32_t slots = rowpg_slot_count(page);
  uint32_t free = rowpg_free_space(page);
  if (first_empty_slot(page, slots) < slots) return free >= size;
  return slots < ROW_MAX_SLOTS && free >= size + 2;
}

uint8_t* rowpg_put_piece(uint8_t* page, uint8_t slot, uint16_t word) {
  uint32_t size = word & PIECE_LENGTH_MASK;
  uint32_t start = rowpg_data_start(page);
  // The caller made the room; a shortfall here would write over the slot table.
  if (slot >= rowpg_slot_count(page) || size > start || start - size < 2u * rowpg_slot_count(page))
    fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "piece without room");
  start -= size;
  page_set_area(page, static_cast<uint16_t>(start));
  rowpg_set_slot_offset(page, slot, static_cast<uint16_t>(start));
  uint8_t* p = page + PAGE_HEADER_SIZE + start;
  le16_put(p, word);
  if (word & PIECE_CONTINUED) piece_set_next(p, 0, ROW_SLOT_NONE);
  return p;
}

void rowpg_compact(uint8_t* page, uint32_t at, int32_t n) {
  uint32_t start = rowpg_data_start(page);
  uint8_t* area = page + PAGE_HEADER_SIZE;
  std::memmove(area + static_cast<int64_t>(start) + n, area + start, at - start);
  page_set_area(page, static_cast<uint16_t>(static_cast<int64_t>(start) + n));
  uint32_t slots = rowpg_slot_count(page);
  for (uint32_t s = 0; s < slots; ++s) {
    uint32_t offset = rowpg_slot_offset(page, s);
    if (offset != 0 && offset < at) rowpg_set_slot_offset(page, s, static_cast<uint16_t>(offset + n));
  }
}

uint16_t rowpg_remove_piece(uint8_t* page, uint8_t slot, uint32_t* next_page, uint8_t* next_slot) {
  uint8_t* p = rowpg_piece_at(page, slot);
  uint16_t word = piece_word(p);
  if (word & PIECE_CONTINUED) {
    *next_page = piece_next_page(p);
    *next_slot = piece_next_slot(p);
  } else {
    *next_page = 0;
    *next_slot = ROW_SLOT_NONE;
  }
  uint32_t offset = rowpg_slot_offset(page, slot);
  uint32_t length = word & PIECE_LENGTH_MASK;
  rowpg_set_slot_offset(page, slot, 0);
  uint32_t slots = rowpg_slot_count(page);
  while (slots > 0 && rowpg_slot_offset(page, slots - 1) == 0) --slots;
  page_set_count(page, static_cast<uint16_t>(slots));
  rowpg_compact(page, offset, static_cast<int32_t>(length));
  return word;
}

uint32_t rowpg_used_slots(const uint8_t* page) {
  uint32_t used = 0;
  uint32_t slots = rowpg_slot_count(page);
  for (uint32_t s = 0; s < slots; ++s) used += rowpg_slot_offset(page, s) != 0;
  return used;
}

void rowpg_page_usage(const uint8_t* page, uint32_t size_value, int32_t* owner, uint32_t* kind,
                      uint32_t* bytes) {
  *kind = page_type(page);
  if (*kind != PAGE_TYPE_ROW && *kind != PAGE_TYPE_INDEX) {
    *owner = -1;
    *bytes = 0;
    return;
  }
  *owner = page_owner(page);
  uint32_t entries = page_count(page);
  uint32_t end = page_area(page);
  int64_t used;
  if (*kind == PAGE_TYPE_ROW) {
    used = int64_t{size_value} + 2 * int64_t{entries} - end + 20;
  } else if (page_has_flag(page, PAGE_FLAG_WIDE_CHILD)) {
    used = int64_t{size_value} + 8 * int64_t{entries} + 28 - end;
  } else {
    used = int64_t{size_value} + 12 * int64_t{entries} + 32 - end;
  }
  *bytes = used < 0 ? 0 : static_cast<uint32_t>(used);
}
