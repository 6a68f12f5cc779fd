// Log page and header page layout (see log_format.h).
#include "txn/log_format.h"

#include <zlib.h>

#include <cstring>

// The page number is read from the page itself, so it must be stored first, while the length comes
// from the argument. `used` is not bounded here and must not exceed the page size.
uint32_t log_page_check(const uint8_t* page, uint16_t used) {
  // The page number and the length are part of the check: a stale page of another place
  // or a length that was torn loose from its bytes never passes.
  uint8_t prefix[6];
  std::memcpy(prefix, page + LOG_OFF_PAGE_NUMBER, 4);
  log_put16(prefix + 4, used);
  uLong crc = crc32(0L, prefix, sizeof prefix);
  // An empty page, with used = 20, has no record bytes, so its check covers the six prefix bytes
  // alone.
  if (used > LOG_FIRST_DATA_OFFSET) {
    crc = crc32(crc, page + LOG_FIRST_DATA_OFFSET, used - LOG_FIRST_DATA_OFFSET);
  }
  return static_cast<uint32_t>(crc);
}

void log_page_init(uint8_t* page, uint32_t page_size, uint32_t page_number) {
  std::memset(page, 0, page_size);
  log_put32(page + LOG_OFF_PAGE_NUMBER, page_number);
  log_put16(page + LOG_OFF_PAGE_TYPE, LOG_PAGE_TYPE_DATA);
  const uint32_t check = log_page_check(page, LOG_FIRST_DATA_OFFSET);
  log_page_stamp(page, LOG_FIRST_DATA_OFFSET, LOG_FIRST_DATA_OFFSET, check);
}

// The old check is overwritten here and cannot be read back afterwards, so the caller supplies the
// one that belongs to `prev_used`.
void log_page_stamp(uint8_t* page, uint16_t used, uint16_t prev_used, uint32_t prev_check) {
  log_put16(page + LOG_OFF_USED, used);
  log_put16(page + LOG_OFF_PREV_USED, prev_used);
  log_put32(page + LOG_OFF_CHECK, log_page_check(page, used));
  log_put32(page + LOG_OFF_PREV_CHECK, prev_check);
}

uint16_t log_page_valid_length(const uint8_t* page, uint32_t page_size, uint32_t page_number) {
  if (log_get32(page + LOG_OFF_PAGE_NUMBER) != page_number) return 0;
  if (log_get16(page + LOG_OFF_PAGE_TYPE) != LOG_PAGE_TYPE_DATA) return 0;
  const uint16_t used = log_get16(page + LOG_OFF_USED);
  const uint16_t prev = log_get16(page + LOG_OFF_PREV_USED);
  // The bounds are tested before the check so that a garbage length cannot make the CRC read past
  // the page.
  if (used >= LOG_FIRST_DATA_OFFSET && used <= page_size && log_page_check(page, used) == log_get32(page + LOG_OFF_CHECK)) {
    return used;
  }
  // With used = 300 and prev = 200, damage in bytes 200 to 299 fails the first check but not this
  // one, and the answer is 200.
  if (prev >= LOG_FIRST_DATA_OFFSET && prev <= page_size && prev <= used &&
      log_page_check(page, prev) == log_get32(page + LOG_OFF_PREV_CHECK)) {
    return prev;
  }
  return 0;
}

void log_header_write(uint8_t* page, uint32_t page_size, const LogHeaderFields& f) {
  std::memset(page, 0, page_size);
  log_put32(page + LOG_OFF_PAGE_NUMBER, LOG_PAGE_BASE);
  log_put16(page + LOG_OFF_PAGE_TYPE, LOG_PAGE_TYPE_HEADER);
  log_put16(page + LOG_HDR_OFF_FORMAT, f.format_version);
  log_put32(page + LOG_HDR_OFF_CAPABILITIES, f.capabilities);
  page[LOG_HDR_OFF_PAGE_SHIFT] = f.page_shift;
  log_put32(page + LOG_HDR_OFF_FLAGS, f.flags);
  log_put64(page + LOG_HDR_OFF_BASE, f.base);
  log_put64(page + LOG_HDR_OFF_CHECKPOINT, f.last_checkpoint);
  // Covers bytes 0 to 35, so the fields before it must already be stored, and a later change to
  // the flags or the checkpoint needs this sum redone.
  log_put32(page + LOG_HDR_OFF_CHECK, static_cast<uint32_t>(crc32(0L, page, LOG_HDR_OFF_CHECK)));
  log_put64(page + LOG_HDR_OFF_MARKED_FIRST, f.marked_first);
  log_put64(page + LOG_HDR_OFF_MARKED_SECOND, f.marked_second);
  log_put32(page + LOG_HDR_OFF_MARKED_CHECK,
            static_cast<uint32_t>(crc32(0L, page + LOG_HDR_OFF_MARKED_FIRST, LOG_HDR_OFF_MARKED_CHECK - LOG_HDR_OFF_MARKED_FIRST)));
}

bool log_header_read(const uint8_t* page, uint32_t page_size, LogHeaderFields* f) {
  if (page_size < LOG_HDR_BYTES) return false;
  if (log_get32(page + LOG_OFF_PAGE_NUMBER) != LOG_PAGE_BASE) return false;
  if (log_get16(page + LOG_OFF_PAGE_TYPE) != LOG_PAGE_TYPE_HEADER) return false;
  if (log_get32(page + LOG_HDR_OFF_CHECK) != static_cast<uint32_t>(crc32(0L, page, LOG_HDR_OFF_CHECK))) return false;
  f->format_version = log_get16(page + LOG_HDR_OFF_FORMAT);
  f->capabilities = log_get32(page + LOG_HDR_OFF_CAPABILITIES);
  f->page_shift = page[LOG_HDR_OFF_PAGE_SHIFT];
  f->flags = log_get32(page + LOG_HDR_OFF_FLAGS);
  f->base = log_get64(page + LOG_HDR_OFF_BASE);
  f->last_checkpoint = log_get64(page + LOG_HDR_OFF_CHECKPOINT);
  // A failed check here only unsets the two marked positions; the header itself can still be
  // valid.
  const bool marked = log_get32(page + LOG_HDR_OFF_MARKED_CHECK) ==
                      static_cast<uint32_t>(crc32(0L, page + LOG_HDR_OFF_MARKED_FIRST,
                                                  LOG_HDR_OFF_MARKED_CHECK - LOG_HDR_OFF_MARKED_FIRST));
  f->marked_first = marked ? log_get64(page + LOG_HDR_OFF_MARKED_FIRST) : ~0ull;
  f->marked_second = marked ? log_get64(page + LOG_HDR_OFF_MARKED_SECOND) : ~0ull;
  // The range test comes first and keeps the shift defined. Shift 12 passes with a 4096-byte page
  // and fails with 8192; by then `f` is already filled, so its contents count only when the result
  // is true.
  return f->page_shift >= 9 && f->page_shift <= 15 && (1u << f->page_shift) == page_size;
}
