// The 20-byte header at the start of every page of every database file, and the on-disk
// page transform (page check, cipher, exchange of the first and last six bytes) that a page
// goes through between the cache and the file. Fields are little-endian and read and
// written byte by byte, so the layout holds whatever the host.
//
// Thread-safety: pure functions over a caller's buffer; the caller holds the page (a pin,
// or a private buffer).
#pragma once

#include <cstdint>
#include <cstring>

class PageCipher;

constexpr uint32_t PAGE_HEADER_SIZE = 20;

// Field offsets.
constexpr uint32_t PAGE_OFF_NUMBER = 0;
constexpr uint32_t PAGE_OFF_TYPE = 4;
constexpr uint32_t PAGE_OFF_COUNT = 6;
constexpr uint32_t PAGE_OFF_AREA = 8;
constexpr uint32_t PAGE_OFF_BACK = 10;
constexpr uint32_t PAGE_OFF_NEXT = 14;
constexpr uint32_t PAGE_OFF_OWNER = 18;

// Page types (bits 0-2 of the type word).
constexpr uint16_t PAGE_TYPE_FREE_LIST = 0;
constexpr uint16_t PAGE_TYPE_HEADER = 1;
constexpr uint16_t PAGE_TYPE_ROW = 2;
constexpr uint16_t PAGE_TYPE_INDEX = 3;
constexpr uint16_t PAGE_TYPE_WORK = 4;
constexpr uint16_t PAGE_TYPE_DIRECTORY = 5;
constexpr uint16_t PAGE_TYPE_HASH_BUCKET = 6;
constexpr uint16_t PAGE_TYPE_SPECIAL = 7;
constexpr uint16_t PAGE_TYPE_MASK = 0x0007;

// Flags of the type word.
constexpr uint16_t PAGE_FLAG_ALT = 0x0008;         // alternates between checkpoint-copy generations
constexpr uint16_t PAGE_FLAG_WIDE_CHILD = 0x0020;  // index page with 5-byte child entries
constexpr uint16_t PAGE_FLAG_NEW = 0x0040;
constexpr uint16_t PAGE_FLAG_FREED = 0x0080;       // freed page, or a checkpoint copy
constexpr uint16_t PAGE_FLAG_ATTRIBUTE = 0x0200;   // reported inverted by the provider

// Bytes exchanged between the front and the end of a page on disk.
constexpr uint32_t PAGE_SWAP_BYTES = 6;

// Little-endian field access.
inline uint16_t le16_get(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32_get(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void le16_put(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void le32_put(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The header decoded.
struct PageHeader {
  uint32_t number;
  uint16_t type_word;
  uint16_t count;
  uint16_t area;
  uint32_t back;
  uint32_t next;
  uint16_t owner;  // as stored: ids above 32767 keep bit 15 plus their low 15 bits
};

void page_header_decode(const uint8_t* page, PageHeader* out);
void page_header_encode(uint8_t* page, const PageHeader& header);

// Field accessors.
inline uint32_t page_number(const uint8_t* p) { return le32_get(p + PAGE_OFF_NUMBER); }
inline void page_set_number(uint8_t* p, uint32_t v) { le32_put(p + PAGE_OFF_NUMBER, v); }
inline uint16_t page_type_word(const uint8_t* p) { return le16_get(p + PAGE_OFF_TYPE); }
inline void page_set_type_word(uint8_t* p, uint16_t v) { le16_put(p + PAGE_OFF_TYPE, v); }
inline uint16_t page_type(const uint8_t* p) { return page_type_word(p) & PAGE_TYPE_MASK; }
inline bool page_has_flag(const uint8_t* p, uint16_t flag) { return (page_type_word(p) & flag) != 0; }
inline void page_set_flag(uint8_t* p, uint16_t flag, bool on) {
  uint16_t w = page_type_word(p);
  page_set_type_word(p, static_cast<uint16_t>(on ? (w | flag) : (w & ~flag)));
}
inline uint16_t page_count(const uint8_t* p) { return le16_get(p + PAGE_OFF_COUNT); }
inline void page_set_count(uint8_t* p, uint16_t v) { le16_put(p + PAGE_OFF_COUNT, v); }
inline uint16_t page_area(const uint8_t* p) { return le16_get(p + PAGE_OFF_AREA); }
inline void page_set_area(uint8_t* p, uint16_t v) { le16_put(p + PAGE_OFF_AREA, v); }
inline uint32_t page_back(const uint8_t* p) { return le32_get(p + PAGE_OFF_BACK); }
inline void page_set_back(uint8_t* p, uint32_t v) { le32_put(p + PAGE_OFF_BACK, v); }
inline uint32_t page_next(const uint8_t* p) { return le32_get(p + PAGE_OFF_NEXT); }
inline void page_set_next(uint8_t* p, uint32_t v) { le32_put(p + PAGE_OFF_NEXT, v); }
inline uint16_t page_owner(const uint8_t* p) { return le16_get(p + PAGE_OFF_OWNER); }
// Stores a table id: ids above 32767 as bit 15 plus their low 15 bits.
inline uint16_t page_owner_encode(uint32_t table_id) {
  return table_id > 0x7FFF ? static_cast<uint16_t>(0x8000 | (table_id & 0x7FFF))
                           : static_cast<uint16_t>(table_id);
}
inline void page_set_owner(uint8_t* p, uint32_t table_id) {
  le16_put(p + PAGE_OFF_OWNER, page_owner_encode(table_id));
}
// A fresh header: zeroed, page number, type word (0x40, or 0x48 with the alternate flag),
// area word = usable size.
void page_init_new(uint8_t* page, uint32_t number, bool alternate, uint32_t usable_size);

// The sanity check applied to every page on write and on read: free-list pages must keep
// their area word within the usable size and their count within area / 4, row pages
// within area / 2. 1 when the page passes; a failure is reported as internal error
// 201425 (free list) or 201417 (row page) by the caller.
int page_check_counts(const uint8_t* page, uint32_t usable_size, bool reading);
constexpr uint32_t CHECK_PAGE_FREE_LIST_COUNTS = 201425;
constexpr uint32_t CHECK_PAGE_ROW_COUNTS = 201417;

// The transform of one database: page size, cipher (none when not enciphered) and the
// cipher's block size (0 for the scrambler, else 16).
struct PageTransform {
  uint32_t page_size;
  PageCipher* cipher;
  uint32_t cipher_block;
  bool enciphered;  // the database says so, whether or not a cipher is present
};

// Turns a page image (index in its file not 0) into its on-disk form in `out` (may equal
// `page`): check, cipher with the page index, exchange of the first and last six bytes.
// Internal error 201301 when an enciphered database has no cipher.
void page_transform_for_write(const PageTransform& t, const uint8_t* page, uint8_t* out,
                              uint32_t page_index);
// Undoes it in place, in reverse order (exchange, decipher, check). 201300 without cipher.
void page_transform_after_read(const PageTransform& t, uint8_t* page, uint32_t page_index);
