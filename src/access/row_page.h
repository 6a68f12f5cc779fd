// Row pages and row pieces: the stored form of table rows. A row page (page type 2) holds,
// after the 20-byte page header, a slot table of u16 offsets growing up and the pieces
// packed without gaps from the data start to the end of the page. A piece starts with a
// u16 header word (12-bit length, four flags); a continued piece carries the page and slot
// of the next piece. Everything here is little-endian and read field by field.
//
// Every page the row layer fixes is checked before any offset or length read from it is
// used (rowpg_check_page): a corrupt page is internal error 200604 (layout) or 200601
// (locator), never a read or write outside the page.
//
// The piece length is a 12-bit field: it cannot describe a piece longer than 4095 bytes.
// Pages above 4 KB therefore cap a piece's payload at 4067 bytes (rowpg_storage_sizes),
// and every piece put on a page is checked against the field (internal error 200605).
//
// Thread-safety: the functions over page bytes need the caller to hold the page (a read
// pin to read, a write pin to change it); RowStoreDb is written once when the database's
// page size is known and read without a lock afterwards.
#pragma once

#include <cstdint>

#include "cache/page_header.h"

struct CacheFrame;
struct DbFileInfo;
struct DbFileSet;
struct TablePageCounts;
struct LongValueRegistry;

// Flags of the page type word.
constexpr uint16_t PAGE_FLAG_OVERFLOW_CHAIN = 0x0200;

// The piece header word.
constexpr uint16_t PIECE_LENGTH_MASK = 0x0FFF;
constexpr uint16_t PIECE_DELETED = 0x1000;
constexpr uint16_t PIECE_HIDDEN = 0x2000;
constexpr uint16_t PIECE_CONTINUED = 0x4000;
constexpr uint16_t PIECE_CONTINUATION = 0x8000;
constexpr uint16_t PIECE_FLAGS = 0xF000;

// Sizes of the piece format.
constexpr uint32_t PIECE_HEADER_SIZE = 2;        // the header word
constexpr uint32_t PIECE_LINK_SIZE = 5;          // next page (u32) and slot (u8)
constexpr uint32_t PIECE_MIN_PAYLOAD = 5;        // so that any piece can become a stub
constexpr uint32_t ROW_STUB_LENGTH = 7;          // the smallest piece; a forwarding stub
constexpr uint16_t ROW_STUB_WORD = PIECE_CONTINUED | ROW_STUB_LENGTH;
constexpr uint32_t ROW_MAX_SLOTS = 255;          // slot numbers 0 to 254
constexpr uint8_t ROW_SLOT_NONE = 255;
// The largest piece payload of pages above 4 KB: the 12-bit length field holds the piece
// (payload, link and header word) only up to 4095 bytes.
constexpr uint32_t ROW_LARGE_PAGE_PIECE = 4067;
// A long value's reference inside a row (first byte 255).
constexpr uint32_t ROW_LONG_REFERENCE_SIZE = 268;

// Internal-error numbers of the row pages.
constexpr uint32_t CHECK_ROWPG_NO_DATA = 200600;
constexpr uint32_t CHECK_ROWPG_BAD_LOCATOR = 200601;
constexpr uint32_t CHECK_ROWPG_CORRUPT_PAGE = 200604;  // offsets or lengths do not fit the page
constexpr uint32_t CHECK_ROWPG_PIECE_TOO_LONG = 200605;
constexpr uint32_t CHECK_ROWPG_STUB_TOO_SHORT = 200606;  // a rewrite's first piece below 7 bytes
constexpr uint32_t CHECK_ROWPG_TRUNCATE_COUNT = 200602;  // freed and kept pages against the count
constexpr uint32_t CHECK_ROWPG_TRUNCATE_EMPTY = 200603;  // pages exist while both chains count 0
constexpr uint32_t CHECK_ROWPG_VALUE_STATE = 200000;   // a read's destination node not fresh

// What the row layer needs of its database; the database owns one and fills it with
// rowpg_storage_sizes when its page size is known.
struct RowStoreDb {
  uint8_t cache_number = 0;        // the database's number in the page cache
  DbFileSet* files = nullptr;      // where new pages come from
  uint32_t page_size = 0;
  uint32_t usable = 0;             // page size - 20
  uint32_t entries4 = 0;           // (page size - 24) / 4
  uint32_t largest_piece = 0;      // the largest payload of one piece
  bool wide_table_ids = false;     // capability bits 0x2 and 0x8: 32-bit table ids
  bool page_runs = false;          // capability bit 0x100: tables grow by runs of 8 pages
  bool saved_autonumber = false;   // capability bit 0x10: system table 2 has its 15th column
  bool page_order_scans = false;   // capability bit 0x80: table scans may follow page bitmaps
  TablePageCounts* page_counts = nullptr;  // none: new pages are not counted
  uint32_t header_page = 0;        // the header page: 0, or 0xE0000000 in the overlay form
  LongValueRegistry* long_values = nullptr;  // the chain registry (lv_registry_create)
};

// Sets the per-database row-storage sizes for a page size (1024 to 32768).
void rowpg_storage_sizes(RowStoreDb* db, uint32_t page_size);

// Installs the row layer's RowServices (values/row_frame.h) for the value types; once at
// start-up.
void rowpg_install_row_services();

// A row's position: page and slot; while the page is fixed, its frame and the piece.
struct RowLocator {
  uint32_t page = 0;
  uint8_t slot = ROW_SLOT_NONE;
  CacheFrame* frame = nullptr;
  uint8_t* piece = nullptr;

  bool is_none() const { return slot == ROW_SLOT_NONE; }
  void clear() {
    page = 0;
    slot = ROW_SLOT_NONE;
    frame = nullptr;
    piece = nullptr;
  }
};

// ---- page fields ----
inline uint8_t* rowpg_slot_table(uint8_t* page) { return page + PAGE_HEADER_SIZE; }
inline uint16_t rowpg_slot_count(const uint8_t* page) { return page_count(page); }
inline uint16_t rowpg_data_start(const uint8_t* page) { return page_area(page); }
inline uint16_t rowpg_slot_offset(const uint8_t* page, uint32_t slot) {
  return le16_get(page + PAGE_HEADER_SIZE + 2 * slot);
}
inline void rowpg_set_slot_offset(uint8_t* page, uint32_t slot, uint16_t offset) {
  le16_put(page + PAGE_HEADER_SIZE + 2 * slot, offset);
}
// Free bytes between the slot table and the data start (the page must have passed the
// check, so the subtraction cannot wrap).
inline uint32_t rowpg_free_space(const uint8_t* page) {
  return static_cast<uint32_t>(rowpg_data_start(page)) - 2u * rowpg_slot_count(page);
}
inline bool rowpg_in_overflow_chain(const uint8_t* page) { return page_has_flag(page, PAGE_FLAG_OVERFLOW_CHAIN); }

// ---- piece fields (p = page + 20 + slot offset) ----
inline uint16_t piece_word(const uint8_t* p) { return le16_get(p); }
inline uint32_t piece_length(const uint8_t* p) { return piece_word(p) & PIECE_LENGTH_MASK; }
inline bool piece_has(const uint8_t* p, uint16_t flag) { return (piece_word(p) & flag) != 0; }
inline uint32_t piece_payload_offset(const uint8_t* p) {
  return piece_has(p, PIECE_CONTINUED) ? PIECE_HEADER_SIZE + PIECE_LINK_SIZE : PIECE_HEADER_SIZE;
}
inline uint32_t piece_next_page(const uint8_t* p) { return le32_get(p + 2); }
inline uint8_t piece_next_slot(const uint8_t* p) { return p[6]; }
inline void piece_set_next(uint8_t* p, uint32_t page, uint8_t slot) {
  le32_put(p + 2, page);
  p[6] = slot;
}
inline bool piece_is_stub(const uint8_t* p) {
  return piece_has(p, PIECE_CONTINUED) && piece_length(p) == ROW_STUB_LENGTH &&
         !piece_has(p, PIECE_CONTINUATION);
}

// The piece length for a payload of `payload` bytes with the given flags (a piece without
// PIECE_CONTINUED keeps at least 5 payload bytes).
inline uint32_t rowpg_piece_size(uint32_t payload, uint16_t flags) {
  if (flags & PIECE_CONTINUED) return PIECE_HEADER_SIZE + PIECE_LINK_SIZE + payload;
  return PIECE_HEADER_SIZE + (payload < PIECE_MIN_PAYLOAD ? PIECE_MIN_PAYLOAD : payload);
}

// ---- checks ----
// Checks a page the row layer fixed: a row page whose slot count, data start, slot
// offsets and piece lengths fit the page, whose pieces lie packed from the data start to
// the end without overlapping, each named by exactly one slot. True when it passes.
bool rowpg_page_is_sound(const uint8_t* page, const RowStoreDb* db);
// The same, ending in internal error 200604 (200600 for a frame without data).
void rowpg_check_page(const uint8_t* page, const RowStoreDb* db);
// The piece of a slot of a checked page; internal error 200601 when the page is not a row
// page, the slot is not below the slot count or the slot is empty.
uint8_t* rowpg_piece_at(uint8_t* page, uint32_t slot);

// ---- locators ----
// Fixes the locator's page for reading (temporary pages for writing, as the cache serves
// them) or for update, checks it and stores the frame and the piece in the locator
// (200601 when the slot is empty or beyond the slot count); rowpg_unfix gives the fix up.
void rowpg_fix_read(RowLocator* row, const RowStoreDb* db);
void rowpg_fix_update(RowLocator* row, const RowStoreDb* db);
void rowpg_unfix(RowLocator* row);

// ---- changes of a page held with a write pin ----
// Formats a fixed new page as an empty row page of a table: owner word, type 2 (with the
// overflow flag for the overflow chain), links, no slots.
void rowpg_format_page(uint8_t* page, const RowStoreDb* db, uint32_t table_id, bool overflow,
                       uint32_t back, uint32_t next);
// The lowest empty slot, or a new slot appended while the page has at most 254 slots
// (the slot table then grows by one entry: the caller must have checked the room);
// ROW_SLOT_NONE when none.
uint8_t rowpg_first_free_slot(uint8_t* page);
// Whether a new piece of `size` bytes could be put on the page (room for it and, when no
// empty slot exists, a new slot entry) and a slot exists for it.
bool rowpg_has_room(const uint8_t* page, uint32_t size);
// rowpg_has_room and rowpg_first_free_slot in one pass over the slot table: the slot a new
// piece of `size` bytes goes into (a new slot entry appended when no empty slot exists),
// or ROW_SLOT_NONE (the page unchanged) when the piece has no room or no slot.
uint8_t rowpg_take_free_slot(uint8_t* page, uint32_t size);
// The same, for a caller that knows slots [0, *filled) hold pieces (a writer holding the
// page since it last looked): the search for an empty slot starts there, and *filled
// covers the slot answered.
uint8_t rowpg_take_free_slot_after(uint8_t* page, uint32_t size, uint32_t* filled);
// Puts a piece of `size` bytes with header word `word` (flags | size) into `slot`; a
// continued piece's next reference is set to (0, 255). Answers the piece.
uint8_t* rowpg_put_piece(uint8_t* page, uint8_t slot, uint16_t word);
// Moves the bytes from the data start up to `at` (an offset from byte 20) by n (negative
// moves them down) and fixes the data start and every slot offset below `at`.
void rowpg_compact(uint8_t* page, uint32_t at, int32_t n);
// Empties a slot and gives its piece's bytes back; trailing empty slots are dropped.
// Answers the removed piece's header word; its next reference is copied out when continued.
uint16_t rowpg_remove_piece(uint8_t* page, uint8_t slot, uint32_t* next_page, uint8_t* next_slot);
// Number of slots that hold a piece.
uint32_t rowpg_used_slots(const uint8_t* page);

// ---- page inspection ----
// The page kind (type bits 0-2) and, for row and index pages, the owning table id and the
// bytes in use from the caller's size value; other kinds give owner -1 and 0 bytes.
void rowpg_page_usage(const uint8_t* page, uint32_t size_value, int32_t* owner, uint32_t* kind,
                      uint32_t* bytes);
// The owner word of a page (table id & 0x7FFF, bit 15 for ids above 0x7FFF).
inline uint16_t rowpg_owner_word(const uint8_t* page) { return page_owner(page); }
// The owning table word of a row or index page, -1 for other kinds; -1 with error 292
// recorded when the page cannot be fixed as a link (outside the file, freed, the header).
int32_t rowpg_owner_of_page(const RowStoreDb* db, uint32_t page);
// Links a page in front of a chain head: its previous link 0, its next link the old head,
// the old head's previous link the page (both held for update).
void rowpg_chain_link_head(uint8_t* page, uint8_t* old_head);

// ---- the header page's page list ----
// The header page is the sentinel of a circular list of runs of pages of one owning table,
// linked through the page headers' links (a link 0 names the header page): its next link
// holds the first page, its previous link the last.
// The list's links come from the file: every page a change reaches through them is fixed
// as a link and found to be a row or index page first. A damaged list (a link outside the
// file, to a freed page or a page of another kind, a cycle) changes nothing and answers
// ERR_TEXT_GENERATION with error 292 recorded (message 9623 naming the owner word and the
// page), the database marked damaged; otherwise 0.
// Appends an already linked run at the end.
uint32_t rowpg_list_append(const RowStoreDb* db, uint32_t first, uint32_t last);
// Unlinks a run from the head of the list.
uint32_t rowpg_list_remove(const RowStoreDb* db, uint32_t first, uint32_t last);
// Unlinks the leading run of pages with the first page's owner: answers its first page and
// the owner word (0 when the list is empty or damaged); *status is 0 or the damage above.
uint32_t rowpg_list_take_table(const RowStoreDb* db, uint32_t* table_id, uint32_t* status);
void rowpg_list_clear(const RowStoreDb* db);
// File format versions up to 20 keep the log position in 32 bits at +38: copied into the
// 64-bit position at +182 (high word 0).
void rowpg_header_legacy_logpos(uint8_t* header);
// Writes the database's current header values into a header buffer: the two engine words
// (u32 at +32, u16 at +36), the 64-bit log position at +182 and its low word again at +38,
// and the values kept in info (+172, +176, +180, +190, +194, +212, +216, +352, +356).
void rowpg_header_store_values(const DbFileInfo* info, uint8_t* header, uint32_t value, uint16_t word);

// The page end word (offset 8) minus 20, and adding n to it.
inline int32_t rowpg_page_end(const uint8_t* page) { return static_cast<int32_t>(page_area(page)) - 20; }
inline void rowpg_page_end_add(uint8_t* page, int32_t n) {
  page_set_area(page, static_cast<uint16_t>(page_area(page) + n));
}
