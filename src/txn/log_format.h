// The transaction log's on-disk format: log positions, the log header page and the log data
// page header, and the check that lets a reader find the torn end of the log.
//
// Log pages are numbered from LOG_PAGE_BASE (page index 0 is the log header page, data
// pages start at index 1). Records are a plain byte stream over the data pages: a record that
// does not fit continues at the first data offset of the next page. All integers are
// little-endian and read and written byte by byte.
//
// Torn tail: the page being filled is rewritten in place at every flush. Appends never change
// a byte below the page's previous used length, so a rewrite changes only the header (in the
// first sector, written whole) and the bytes appended since. The header therefore carries two
// checks: a CRC-32 of the record bytes up to the used length, and the previous used length
// with a CRC-32 of the record bytes up to it (the image the previous flush made durable).
// A reader takes the used length when its check holds, else the previous used length when
// that check holds (the new bytes were torn; they were never acknowledged), else the page is
// the end of the log. So garbage is never taken for records and nothing made durable by an
// earlier flush is lost to a torn rewrite.
//
// Thread-safety: pure functions over a caller's buffer.
#pragma once

#include <cstdint>

// A position in a database's continuous log space (the same type the page cache uses).
#include "cache/page_log_flush.h"

constexpr uint32_t LOG_PAGE_BASE = 0xD0000000u;
// Added to a log page number, modulo 2^32, to get its page index.
constexpr uint32_t LOG_PAGE_INDEX_BIAS = 0x30000000u;
constexpr uint32_t LOG_WRITE_BEHIND_BYTES = 65536;
constexpr uint32_t LOG_GROWTH_MIN_PAGES = 32;
constexpr int LOG_RECORD_KINDS = 50;

// Data page header.
constexpr uint32_t LOG_OFF_PAGE_NUMBER = 0;   // u32
constexpr uint32_t LOG_OFF_PAGE_TYPE = 4;     // u16, LOG_PAGE_TYPE_DATA
constexpr uint32_t LOG_OFF_USED = 6;          // u16: end of the record bytes
constexpr uint32_t LOG_OFF_PREV_USED = 8;     // u16: used length at the previous write
constexpr uint32_t LOG_OFF_CHECK = 10;        // u32: CRC-32 of number, used and bytes to used
constexpr uint32_t LOG_OFF_PREV_CHECK = 14;   // u32: the same up to the previous used length
constexpr uint32_t LOG_FIRST_DATA_OFFSET = 20;
constexpr uint16_t LOG_PAGE_TYPE_DATA = 0x4C44;  // "DL"

// Header page (index 0), after the page number and type.
constexpr uint16_t LOG_PAGE_TYPE_HEADER = 0x484C;  // "LH"
constexpr uint32_t LOG_HDR_OFF_FORMAT = 8;        // u16 log format version
constexpr uint32_t LOG_HDR_OFF_CAPABILITIES = 10; // u32 capability bits
constexpr uint32_t LOG_HDR_OFF_PAGE_SHIFT = 14;   // u8 page-size exponent
constexpr uint32_t LOG_HDR_OFF_FLAGS = 16;        // u32 header flags
constexpr uint32_t LOG_HDR_OFF_BASE = 20;         // u64 log base position
constexpr uint32_t LOG_HDR_OFF_CHECKPOINT = 28;   // u64 last checkpoint position
constexpr uint32_t LOG_HDR_OFF_CHECK = 36;        // u32 CRC-32 of bytes 0 to 36
// The marked positions (first, second; all ones = unset) with their own check, so that a
// header written before they existed reads them as unset.
constexpr uint32_t LOG_HDR_OFF_MARKED_FIRST = 40;   // u64
constexpr uint32_t LOG_HDR_OFF_MARKED_SECOND = 48;  // u64
constexpr uint32_t LOG_HDR_OFF_MARKED_CHECK = 56;   // u32 CRC-32 of bytes 40 to 56
constexpr uint32_t LOG_HDR_BYTES = 60;
constexpr uint32_t LOG_HEADER_FLAG_IN_USE = 0x1;
constexpr uint32_t LOG_HEADER_FLAG_SHARED = 0x200;
// Capability bits 1 and 3: table ids in the log are 4 bytes wide.
constexpr uint32_t LOG_CAP_WIDE_IDS = 0xa;
// Capability bit 12: procedure ids are 4 bytes wide.
constexpr uint32_t LOG_CAP_WIDE_PROC_IDS = 0x1000;

inline uint32_t log_page_index(uint32_t page_number) { return page_number + LOG_PAGE_INDEX_BIAS; }

// The position of byte `offset` of log page `page_number`.
inline LogPosition log_position_of(uint32_t page_number, uint32_t offset, uint32_t page_shift,
                                   LogPosition base) {
  return (static_cast<LogPosition>(log_page_index(page_number)) << page_shift) + offset + base;
}
// Where a record starting at (page, offset) begins: a full page's records begin at the next
// page's first data offset.
inline LogPosition log_record_position(uint32_t page_number, uint32_t offset, uint32_t page_shift,
                                       LogPosition base) {
  if (offset >= (1u << page_shift)) return log_position_of(page_number + 1, LOG_FIRST_DATA_OFFSET, page_shift, base);
  return log_position_of(page_number, offset, page_shift, base);
}

// Little-endian byte access for the log's fields.
inline void log_put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
inline void log_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void log_put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t log_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t log_get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t log_get64(const uint8_t* p) {
  return static_cast<uint64_t>(log_get32(p)) | static_cast<uint64_t>(log_get32(p + 4)) << 32;
}

// An empty data page numbered `page_number` (used = previous used = first data offset).
void log_page_init(uint8_t* page, uint32_t page_size, uint32_t page_number);
// Stamps the used length and its check; the current checks become the previous ones.
// `prev_used` is the used length the durable image of the page had (first data offset for
// a page never written).
void log_page_stamp(uint8_t* page, uint16_t used, uint16_t prev_used, uint32_t prev_check);
// The check of a page's first `used` bytes as the stamp computes it.
uint32_t log_page_check(const uint8_t* page, uint16_t used);
// The reader's view of a data page read from disk: the used length whose check holds
// (the full one, else the previous one), or 0 when the page is not a valid data page
// numbered `page_number` of a `page_size` page.
uint16_t log_page_valid_length(const uint8_t* page, uint32_t page_size, uint32_t page_number);

// The header page.
struct LogHeaderFields {
  uint16_t format_version = 41;
  uint32_t capabilities = 0;
  uint8_t page_shift = 12;
  uint32_t flags = 0;
  LogPosition base = 0;
  LogPosition last_checkpoint = ~0ull;
  LogPosition marked_first = ~0ull;
  LogPosition marked_second = ~0ull;
};
void log_header_write(uint8_t* page, uint32_t page_size, const LogHeaderFields& fields);
// False when the page is not a valid header page.
bool log_header_read(const uint8_t* page, uint32_t page_size, LogHeaderFields* fields);
